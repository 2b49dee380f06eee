#include "host/png/png_splice_tokens.h"

#include <algorithm>
#include <cstring>

// The longest code deflate has, and the bits a table is indexed by.
static const int kMaxBits = 15;
// The code-length code's codes are at most 7 bits long.
static const int kLengthCodeBits = 7;
// Compressed bytes read from the file at a time.
static const size_t kReadBytes = 1 << 16;

// Length symbols 257 to 285 and distance symbols 0 to 29: the least value
// of each and its extra bits (RFC 1951, 3.2.5).
static const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order the code-length code's lengths are sent in.
static const uint8_t kLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The stream's bits, least significant first, read from the IDAT chunks
// as they are needed. Past the stream's end (or a read that fails) there
// are no more bits, and taking one fails.
class BitInput {
  public:
    BitInput(FILE *file, const std::vector<IdatPiece> &pieces) : file_(file), pieces_(pieces), buffer_(kReadBytes) {
        const IdatPiece &last = pieces.back();
        end_ = last.streamOffset + last.length;
    }
    // The stream bit the next bit taken is.
    uint64_t Position() const { return next_ * 8 - have_; }
    bool Seek(uint64_t bit) {
        next_ = bit / 8;
        hold_ = 0;
        have_ = 0;
        return Take(static_cast<int>(bit & 7));
    }
    // The next count bits (up to 32), not taken; those past the end read as 0.
    uint32_t Peek(int count) {
        if (have_ < count) Fill();
        return static_cast<uint32_t>(hold_ & ((uint64_t{1} << count) - 1));
    }
    bool Take(int count) {
        if (have_ < count) Fill();
        if (have_ < count) return false;
        hold_ >>= count;
        have_ -= count;
        return true;
    }
    bool Get(int count, uint32_t *value) {
        *value = Peek(count);
        return Take(count);
    }

  private:
    void Fill() {
        while (have_ <= 56) {
            if (next_ < base_ || next_ >= base_ + held_) {
                if (!Load()) return;
            }
            hold_ |= static_cast<uint64_t>(buffer_[next_ - base_]) << have_;
            have_ += 8;
            next_++;
        }
    }
    bool Load() {
        if (next_ >= end_) return false;
        size_t count = static_cast<size_t>(std::min<uint64_t>(end_ - next_, buffer_.size()));
        held_ = 0;
        if (!ReadStreamBytes(file_, pieces_, next_, count, buffer_.data())) return false;
        base_ = next_;
        held_ = count;
        return true;
    }

    FILE *file_;
    const std::vector<IdatPiece> &pieces_;
    std::vector<unsigned char> buffer_;
    uint64_t base_ = 0, end_;  // the stream offset of buffer_[0], and the stream's length
    size_t held_ = 0;          // bytes in buffer_
    uint64_t next_ = 0;        // the stream byte that goes into hold_ next
    uint64_t hold_ = 0;
    int have_ = 0;  // bits in hold_
};

// A prefix code as a table indexed by the stream's next bits: each entry is
// the symbol whose code those bits begin with, times 16, plus the code's
// length; 0 where no code begins so (an incomplete code). The codes
// themselves, first bit most significant, are kept for symbol 256.
struct PrefixCode {
    std::vector<uint16_t> table;
    int bits = kMaxBits;
    uint32_t endOfBlock = 0;
    int endOfBlockLength = 0;
};

static uint32_t Reversed(uint32_t code, int length) {
    uint32_t out = 0;
    for (int i = 0; i < length; i++) out = out << 1 | (code >> i & 1);
    return out;
}

// The canonical code of count symbols' code lengths (RFC 1951, 3.2.2); false
// for one whose codes are more than the lengths allow (over-subscribed).
static bool BuildCode(const uint8_t *lengths, int count, int bits, PrefixCode *code) {
    int counts[kMaxBits + 1] = {};
    for (int symbol = 0; symbol < count; symbol++) {
        if (lengths[symbol] > bits) return false;
        counts[lengths[symbol]]++;
    }
    int left = 1;
    for (int length = 1; length <= bits; length++) {
        left = 2 * left - counts[length];
        if (left < 0) return false;
    }
    uint32_t next[kMaxBits + 2] = {};
    for (int length = 1; length < bits; length++) next[length + 1] = (next[length] + counts[length]) << 1;
    code->bits = bits;
    code->table.assign(size_t{1} << bits, 0);
    for (int symbol = 0; symbol < count; symbol++) {
        int length = lengths[symbol];
        if (length == 0) continue;
        uint32_t value = next[length]++;
        if (symbol == 256) {
            code->endOfBlock = value;
            code->endOfBlockLength = length;
        }
        for (uint32_t index = Reversed(value, length); index < code->table.size(); index += uint32_t{1} << length)
            code->table[index] = static_cast<uint16_t>(symbol << 4 | length);
    }
    return true;
}

static bool Decode(BitInput &in, const PrefixCode &code, int *symbol) {
    uint16_t entry = code.table[in.Peek(code.bits)];
    if (entry == 0 || !in.Take(entry & 15)) return false;
    *symbol = entry >> 4;
    return true;
}

// A block's two codes.
struct BlockCodes {
    PrefixCode literals, distances;
};

static bool FixedCodes(BlockCodes *codes) {
    uint8_t lengths[288 + 30];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 112);
    memset(lengths + 256, 7, 24);
    memset(lengths + 280, 8, 8);
    memset(lengths + 288, 5, 30);
    return BuildCode(lengths, 288, kMaxBits, &codes->literals) && BuildCode(lengths + 288, 30, kMaxBits, &codes->distances);
}

// A dynamic block's header after its first three bits (RFC 1951, 3.2.7).
static bool DynamicCodes(BitInput &in, BlockCodes *codes) {
    uint32_t literalCount, distanceCount, lengthCodeCount;
    if (!in.Get(5, &literalCount) || !in.Get(5, &distanceCount) || !in.Get(4, &lengthCodeCount)) return false;
    literalCount += 257;
    distanceCount += 1;
    lengthCodeCount += 4;
    if (literalCount > 286 || distanceCount > 30) return false;
    uint8_t lengths[286 + 30] = {};
    for (uint32_t i = 0; i < lengthCodeCount; i++) {
        uint32_t length;
        if (!in.Get(3, &length)) return false;
        lengths[kLengthOrder[i]] = static_cast<uint8_t>(length);
    }
    PrefixCode lengthCode;
    if (!BuildCode(lengths, 19, kLengthCodeBits, &lengthCode)) return false;
    uint32_t total = literalCount + distanceCount;
    memset(lengths, 0, sizeof lengths);
    for (uint32_t at = 0; at < total;) {
        int symbol;
        if (!Decode(in, lengthCode, &symbol)) return false;
        if (symbol < 16) {
            lengths[at++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint32_t repeat, value = 0;
        if (symbol == 16) {
            if (at == 0 || !in.Get(2, &repeat)) return false;
            value = lengths[at - 1];
            repeat += 3;
        } else if (symbol == 17) {
            if (!in.Get(3, &repeat)) return false;
            repeat += 3;
        } else {
            if (!in.Get(7, &repeat)) return false;
            repeat += 11;
        }
        if (at + repeat > total) return false;
        memset(lengths + at, static_cast<int>(value), repeat);
        at += repeat;
    }
    return lengths[256] != 0 && BuildCode(lengths, static_cast<int>(literalCount), kMaxBits, &codes->literals) &&
           BuildCode(lengths + literalCount, static_cast<int>(distanceCount), kMaxBits, &codes->distances);
}

// The known byte at uncompressed offset at, or null.
static const unsigned char *KnownByte(const KnownRows (&known)[2], uint64_t at) {
    for (const KnownRows &rows : known)
        if (at >= rows.offset && at - rows.offset < rows.size) return rows.data + (at - rows.offset);
    return nullptr;
}

// A token's bytes, at offset, agree with the known rows: a literal's byte,
// or a match's copies of the bytes distance before them.
static bool AgreesWithKnown(const KnownRows (&known)[2], uint64_t offset, int literal, uint32_t length,
                            uint32_t distance) {
    bool near = false;
    for (const KnownRows &rows : known)
        near = near || (offset + length > rows.offset && offset < rows.offset + rows.size);
    if (!near) return true;
    if (distance == 0) {
        const unsigned char *byte = KnownByte(known, offset);
        return byte == nullptr || *byte == literal;
    }
    for (uint32_t i = 0; i < length; i++) {
        const unsigned char *copy = KnownByte(known, offset + i), *source = KnownByte(known, offset + i - distance);
        if (copy != nullptr && source != nullptr && *copy != *source) return false;
    }
    return true;
}

// The header bits from bit first to end, the first (the last-block mark) cleared.
static bool CopyHeader(FILE *file, const std::vector<IdatPiece> &pieces, uint64_t first, uint64_t end,
                       BitWriter *header) {
    header->Put(0, 1);
    for (uint64_t bit = first + 1; bit < end;) {
        int count = static_cast<int>(std::min<uint64_t>(8, end - bit)), value;
        if (!ReadStreamBits(file, pieces, bit, count, &value)) return false;
        header->Put(static_cast<uint32_t>(value), count);
        bit += count;
    }
    return true;
}

// Where the walk stands between tokens.
struct Walk {
    uint64_t offset;
    bool started = false;
    uint64_t startBlock = kNoBlock;
};

// A known boundary at stream bit bit must be at the walk's offset.
static bool AgreesWithBoundaries(const std::vector<BlockBoundary> &boundaries, uint64_t bit, uint64_t offset) {
    auto found = std::lower_bound(boundaries.begin(), boundaries.end(), bit,
                                  [](const BlockBoundary &b, uint64_t value) { return b.bit < value; });
    for (; found != boundaries.end() && found->bit == bit; ++found)
        if (found->offset != offset) return false;
    return true;
}

bool FindTokenCut(FILE *file, const std::vector<IdatPiece> &pieces, const std::vector<BlockBoundary> &boundaries,
                  uint64_t from, uint64_t to, const KnownRows (&known)[2], TokenCut *cut) {
    auto first = std::upper_bound(boundaries.begin(), boundaries.end(), from,
                                  [](uint64_t value, const BlockBoundary &b) { return value < b.offset; });
    if (first == boundaries.begin() || pieces.empty() || from > to) return false;
    --first;
    BitInput in(file, pieces);
    if (!in.Seek(first->bit)) return false;
    Walk walk = {first->offset};
    BlockCodes fixed;
    if (!FixedCodes(&fixed)) return false;
    BlockCodes dynamic;
    for (;;) {
        uint64_t blockBit = in.Position();
        uint32_t last, type;
        if (!AgreesWithBoundaries(boundaries, blockBit, walk.offset) || !in.Get(1, &last) || !in.Get(2, &type))
            return false;
        if (type == 0) {
            // Stored: passed over, when it ends before the copy must start or end.
            uint32_t length, complement;
            if (!in.Take(static_cast<int>((8 - in.Position() % 8) % 8)) || !in.Get(16, &length) ||
                !in.Get(16, &complement) || (length ^ 0xFFFF) != complement ||
                walk.offset + length > (walk.started ? to : from) || !in.Seek(in.Position() + 8 * uint64_t{length}))
                return false;
            walk.offset += length;
        } else {
            if (type == 3 || (type == 2 && !DynamicCodes(in, &dynamic))) return false;
            const BlockCodes &codes = type == 1 ? fixed : dynamic;
            uint64_t headerEnd = in.Position();
            for (;;) {
                uint64_t tokenBit = in.Position();
                int symbol;
                if (!Decode(in, codes.literals, &symbol)) return false;
                if (!walk.started && walk.offset >= from) {
                    walk.started = true;
                    walk.startBlock = blockBit;
                    cut->start = {walk.offset, tokenBit};
                    if (!CopyHeader(file, pieces, blockBit, headerEnd, &cut->header)) return false;
                }
                if (symbol == 256) break;
                uint32_t length = 1, distance = 0;
                if (symbol > 256) {
                    uint32_t extra;
                    int index = symbol - 257;
                    if (index >= 29 || !in.Get(kLengthExtra[index], &extra)) return false;
                    length = kLengthBase[index] + extra;
                    if (!Decode(in, codes.distances, &index) || index >= 30 || !in.Get(kDistanceExtra[index], &extra))
                        return false;
                    distance = kDistanceBase[index] + extra;
                    if (distance > walk.offset) return false;
                }
                if (walk.started && walk.offset + length > to) {
                    cut->end = {walk.offset, tokenBit};
                    cut->endOfBlock = codes.literals.endOfBlock;
                    cut->endOfBlockLength = codes.literals.endOfBlockLength;
                    if (last && blockBit != walk.startBlock) cut->lastBlockBit = blockBit;
                    return true;
                }
                if (!AgreesWithKnown(known, walk.offset, symbol, length, distance)) return false;
                walk.offset += length;
            }
        }
        if (last) return false;  // the stream ends before the copy does
        if (!walk.started) continue;
        // On to the block the copy ends in, if inflating found where it begins.
        auto end = std::upper_bound(boundaries.begin(), boundaries.end(), to,
                                    [](uint64_t value, const BlockBoundary &b) { return value < b.offset; });
        if (end != boundaries.begin() && (end - 1)->bit > in.Position()) {
            --end;
            if (end->offset < walk.offset || !in.Seek(end->bit)) return false;
            walk.offset = end->offset;
        }
    }
}

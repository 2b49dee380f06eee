#include "host/jpeg/jpeg_scan_copy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "host/jpeg/jpeg_library.h"
#include "host/memory_budget.h"

namespace {

// The zigzag order of the coded coefficients, as indices into a block in
// natural (row by row) order.
const int kNaturalOrder[DCTSIZE2] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Huffman coding keeps an 8-bit JPEG's AC coefficients to 10 bits and its DC
// differences to 11; libjpeg refuses to code more, and a file that holds more
// takes another path. DC coefficients from -1024 (a black block at a
// quantisation value of 1) to 1023 differ by 11 bits at most.
const int kMaxCoefficient = 1023;
const int kMaxDcBits = 11, kMaxAcBits = 10;

int Extend(int value, int bits) { return value < (1 << (bits - 1)) ? value - (1 << bits) + 1 : value; }

// Decoding looks up the next kFastBits bits of the data at once: most codes
// and their extra bits fit in them together, so that one look-up passes over
// a coefficient.
const int kFastBits = 10;

// An entry of the look-up, for a code of kFastBits bits or fewer:
// - with its extra bits within the kFastBits ("whole"): bits 0-5 their
//   total length, bits 6-18 the code's move (AC tables, see AcMove), bits
//   19-31 the value of the extra bits, sign-extended (0 for none);
// - else: bits 0-5 zero, bits 8-11 the code's length, bits 16-23 its symbol.
// Zero when the bits start a longer code, or none. The length is the low
// bits alone so that dropping them from the reader takes no masking (a
// shift's count is taken modulo 64).
int WholeLength(uint32_t entry) { return static_cast<int>(entry & 63); }
uint32_t WholeMove(uint32_t entry) { return entry >> 6 & 0x1FFF; }
int WholeValue(uint32_t entry) { return static_cast<int32_t>(entry) >> 19; }
int CodeLength(uint32_t entry) { return static_cast<int>(entry >> 8 & 15); }
int CodeSymbol(uint32_t entry) { return static_cast<int>(entry >> 16 & 0xFF); }

// How an AC symbol moves along the block in zigzag order, packed: bits 0-6
// advance, the coefficients it covers (64: the end of the block, any symbol
// of zero length but ZRL's); bits 7-12 reach, such that the symbol at
// coefficient k is refused when k + reach > 64: a value past the block's
// last coefficient, or zeros up to or past it (odd, left to libjpeg).
uint32_t AcMove(int symbol) {
    uint32_t run = static_cast<uint32_t>(symbol) >> 4;
    if ((symbol & 15) != 0) return (run + 1) | (run + 1) << 7;
    if (run == 15) return 16 | 17u << 7;
    return DCTSIZE2;
}
int MoveAdvance(uint32_t move) { return static_cast<int>(move & 127); }
int MoveReach(uint32_t move) { return static_cast<int>(move >> 7 & 63); }

// One Huffman table of the input, for decoding and for coding.
struct HuffmanTable {
    bool defined = false;
    std::vector<uint32_t> fast;  // the look-up, by the next kFastBits bits
    // AC tables: the look-up for passing over coefficients, whose whole
    // entries are of two symbols where both fit (see PairSkips).
    std::vector<uint32_t> skip;
    int maxCode[18] = {};     // the largest code of each length, -1 for none
    int valueOffset[18] = {};
    unsigned char values[256] = {};
    unsigned short code[256] = {};
    unsigned char size[256] = {};  // 0: the symbol has no code
};

// The look-up entries of a code of length bits at most kFastBits.
void FillFastEntries(HuffmanTable *out, bool dc, unsigned code, int length, int symbol) {
    int shift = kFastBits - length;
    int extra = dc ? symbol : symbol & 15;
    bool whole = extra <= (dc ? kMaxDcBits : kMaxAcBits) && length + extra <= kFastBits;
    uint32_t move = dc ? 0 : AcMove(symbol);
    for (unsigned fill = 0; fill < (1u << shift); fill++) {
        uint32_t entry = static_cast<uint32_t>(length) << 8 | static_cast<uint32_t>(symbol) << 16;
        if (whole) {
            int value = extra == 0 ? 0 : Extend(static_cast<int>(fill >> (shift - extra)), extra);
            entry = static_cast<uint32_t>(length + extra) | move << 6 | static_cast<uint32_t>(value) << 19;
        }
        out->fast[(code << shift) | fill] = entry;
    }
}

// An AC table's look-up for passing over coefficients: fast's, but where
// two whole symbols fit in the kFastBits, the first not the end of the
// block, one entry for both. Its reach makes sure that the second is in the
// block too (past the first, one coefficient at least, even for the end of
// the block); a pair that would pass the block's end is taken one symbol at
// a time, which refuses what must be refused.
void PairSkips(HuffmanTable *out) {
    const std::vector<uint32_t> &fast = out->fast;
    out->skip = fast;
    for (unsigned i = 0; i < fast.size(); i++) {
        uint32_t first = fast[i];
        int length = WholeLength(first);
        if (length == 0 || MoveAdvance(WholeMove(first)) == DCTSIZE2) continue;
        uint32_t second = fast[(i << length) & ((1u << kFastBits) - 1)];
        if (WholeLength(second) == 0 || length + WholeLength(second) > kFastBits) continue;
        int advance = MoveAdvance(WholeMove(first)), reach = MoveReach(WholeMove(first));
        int secondReach = advance + std::max(MoveReach(WholeMove(second)), 1);
        uint32_t move = static_cast<uint32_t>(advance + MoveAdvance(WholeMove(second))) |
                        static_cast<uint32_t>(std::max(reach, secondReach)) << 7;
        out->skip[i] = static_cast<uint32_t>(length + WholeLength(second)) | move << 6;
    }
}

// Builds the codes as JPEG's Annex C assigns them; false for a table libjpeg
// refuses to decode with: counts that overflow the code space, or a DC table
// with a symbol above 15.
bool BuildHuffmanTable(const JHUFF_TBL &table, bool dc, HuffmanTable *out) {
    int count = 0;
    for (int length = 1; length <= 16; length++) count += table.bits[length];
    if (count > 256) return false;
    for (int i = 0; dc && i < count; i++)
        if (table.huffval[i] > 15) return false;
    memcpy(out->values, table.huffval, 256);
    out->fast.assign(1u << kFastBits, 0);
    int p = 0;
    unsigned code = 0;
    for (int length = 1; length <= 16; length++) {
        out->maxCode[length] = -1;
        out->valueOffset[length] = p - static_cast<int>(code);
        for (int i = 0; i < table.bits[length]; i++, p++, code++) {
            // A code of all ones may not be used: it is what padding looks
            // like (libjpeg refuses such a table too).
            if (code + 1 >= (1u << length)) return false;
            unsigned char symbol = table.huffval[p];
            if (out->size[symbol] == 0) {
                out->code[symbol] = static_cast<unsigned short>(code);
                out->size[symbol] = static_cast<unsigned char>(length);
            }
            if (length <= kFastBits) FillFastEntries(out, dc, code, length, symbol);
            out->maxCode[length] = static_cast<int>(code);
        }
        code <<= 1;
    }
    out->maxCode[17] = 0x7FFFFFFF;
    if (!dc) PairSkips(out);
    out->defined = true;
    return true;
}

struct BitPosition {
    int64_t offset = 0;  // of the data byte in the file (a stuffed 0xFF: its first byte)
    int bit = 0;         // 0 to 7, from the most significant
};

// Buffered reading of the file from any offset.
class ByteSource {
  public:
    explicit ByteSource(FILE *file) : file_(file), buffer_(1 << 16) {}
    bool Seek(int64_t offset) {
        start_ = offset;
        length_ = position_ = 0;
        return fseeko(file_, offset, SEEK_SET) == 0;
    }
    int64_t Offset() const { return start_ + static_cast<int64_t>(position_); }
    // Up to limit bytes from the offset on, as they are in the buffer (at
    // least one unless at the end); Skip passes over them.
    size_t Span(const unsigned char **bytes, size_t limit) {
        if (position_ == length_ && !Refill()) return 0;
        *bytes = buffer_.data() + position_;
        size_t count = length_ - position_;
        return count < limit ? count : limit;
    }
    void Skip(size_t count) { position_ += count; }
    // The next byte, or -1 at the end of the file.
    int Next() {
        if (position_ == length_ && !Refill()) return -1;
        return buffer_[position_++];
    }

  private:
    bool Refill() {
        start_ += static_cast<int64_t>(length_);
        position_ = 0;
        length_ = fread(buffer_.data(), 1, buffer_.size(), file_);
        return length_ > 0;
    }
    FILE *file_;
    std::vector<unsigned char> buffer_;
    int64_t start_ = 0;
    size_t length_ = 0, position_ = 0;
};

// Reads the next data byte of entropy-coded data at source's offset: a
// stuffed 0xFF 0x00 (fill bytes 0xFF before it included) is one 0xFF. -1 when
// a marker or the end of the file comes instead; *marker then holds its code
// (-1 at the end), and markerOffset its first byte.
int NextDataByte(ByteSource &source, int *marker, int64_t *markerOffset) {
    int64_t offset = source.Offset();
    int b = source.Next();
    if (b < 0) {
        *marker = -1;
        *markerOffset = offset;
        return -1;
    }
    if (b != 0xFF) return b;
    int c;
    do c = source.Next();
    while (c == 0xFF);
    if (c == 0) return 0xFF;
    *marker = c;
    *markerOffset = offset;
    return -1;
}

// The entropy-coded data as bits, as libjpeg reads it: past a marker, zeros
// (which a complete MCU never needs: that is checked).
class ScanReader {
  public:
    explicit ScanReader(FILE *file) : source_(file) {}
    bool Start(int64_t offset) {
        acc_ = 0;
        bits_ = 0;
        dataBytes_ = zeroBytes_ = 0;
        runs_ = 0;
        marker_ = 0;
        NoteOffset(offset);
        return source_.Seek(offset);
    }
    // The next kFastBits bits, left in place.
    unsigned Peek() {
        if (bits_ < kFastBits) Fill();
        return static_cast<unsigned>(acc_ >> (64 - kFastBits));
    }
    // Passes over count bits of those Peek gave (0 to 63).
    void Drop(int count) {
        acc_ <<= count & 63;
        bits_ -= count;
    }
    // The symbol of the next code, for one whose look-up entry is not whole;
    // -1 for bits that start no code.
    int DecodeSymbol(const HuffmanTable &table) {
        if (bits_ < 16) Fill();
        unsigned peek = static_cast<unsigned>(acc_ >> 48);
        uint32_t entry = table.fast[peek >> (16 - kFastBits)];
        int length = CodeLength(entry);
        if (length != 0) {
            Drop(length);
            return CodeSymbol(entry);
        }
        for (length = kFastBits + 1; length <= 16; length++) {
            int code = static_cast<int>(peek >> (16 - length));
            if (code <= table.maxCode[length]) {
                Drop(length);
                return table.values[(table.valueOffset[length] + code) & 0xFF];
            }
        }
        return -1;
    }
    // The next count bits (1 to 16) as a number.
    int Bits(int count) {
        if (bits_ < count) Fill();
        int value = static_cast<int>(acc_ >> (64 - count));
        Drop(count);
        return value;
    }
    void Skip(int count) {
        if (bits_ < count) Fill();
        Drop(count);
    }
    // Whether no bit read so far came from past the data.
    bool WithinData() const { return Consumed() <= 8 * dataBytes_; }
    BitPosition Position() const {
        uint64_t consumed = Consumed();
        uint64_t index = consumed / 8;
        BitPosition position;
        position.offset = index >= dataBytes_ ? NextDataOffset() : DataOffset(index);
        position.bit = static_cast<int>(consumed % 8);
        return position;
    }
    // Passes over the padding to the marker that must end the data here;
    // true when it comes at once and is expected, and the reader then stands
    // after it.
    bool PassMarker(int expected) {
        Fill();
        if (marker_ != expected || (Consumed() + 7) / 8 != dataBytes_) return false;
        return Start(source_.Offset());
    }

  private:
    // Data bytes that follow one another in the file, from the one of index
    // first on: byte first + i is at offset first + shift + i. A stuffed 0xFF
    // ends a run, so that only bytes read one at a time start one.
    struct Run {
        uint64_t first;
        int64_t shift;
    };
    // The accumulator holds the last 8 data bytes at most, so that the runs
    // that start after the first of them are fewer than 8.
    static const int kRuns = 16;
    uint64_t Consumed() const { return 8 * (dataBytes_ + zeroBytes_) - static_cast<uint64_t>(bits_); }
    int64_t NextDataOffset() const { return marker_ != 0 ? markerOffset_ : source_.Offset(); }
    // The file offset of data byte index, among the last 8 read.
    int64_t DataOffset(uint64_t index) const {
        uint64_t run = runs_ - 1;
        while (run > 0 && run_[run % kRuns].first > index) run--;
        return static_cast<int64_t>(index) + run_[run % kRuns].shift;
    }
    // Notes that data byte dataBytes_ is at offset.
    void NoteOffset(int64_t offset) {
        int64_t shift = offset - static_cast<int64_t>(dataBytes_);
        if (runs_ > 0 && run_[(runs_ - 1) % kRuns].shift == shift) return;
        run_[runs_++ % kRuns] = {dataBytes_, shift};
    }
    // Fills the accumulator up to 57 bits or more, zeros past the data: most
    // often at once from eight plain bytes.
    void Fill() {
        if (bits_ > 56) return;
        if (marker_ == 0 && FillPlainBytes() && bits_ > 56) return;
        FillBytes();
    }
    // One byte at a time where FillPlainBytes cannot: a 0xFF, past the data.
    void FillBytes() {
        while (bits_ <= 56) {
            if (marker_ == 0 && FillPlainBytes()) continue;
            int b = -1;
            int64_t offset = source_.Offset();
            if (marker_ == 0) b = NextDataByte(source_, &marker_, &markerOffset_);
            if (b < 0) {
                zeroBytes_++;
            } else {
                NoteOffset(offset);
                dataBytes_++;
                NoteOffset(source_.Offset());
                acc_ |= static_cast<uint64_t>(b) << (56 - bits_);
            }
            bits_ += 8;
        }
    }
    // The bytes before the next 0xFF, straight from the buffer, as many as
    // the accumulator has room for: most of the data, which needs no
    // unstuffing. Eight at a time where the buffer holds them. False when
    // none comes next.
    bool FillPlainBytes() {
        const unsigned char *bytes = nullptr;
        size_t count = source_.Span(&bytes, 8);
        size_t room = static_cast<size_t>(64 - bits_) / 8;
        size_t plain = 0;
        if (count == 8) {
            uint64_t word;
            memcpy(&word, bytes, 8);
            word = __builtin_bswap64(word);
            // The high bit of each byte that is 0xFF (zero in ~word).
            const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
            uint64_t inverse = ~word;
            uint64_t ones = ~(((inverse & low7) + low7) | inverse | low7);
            plain = ones == 0 ? 8 : static_cast<size_t>(__builtin_clzll(ones)) / 8;
            if (plain > room) plain = room;
            if (plain == 0) return false;
            if (plain < 8) word &= ~(~uint64_t{0} >> (8 * plain));
            acc_ |= word >> bits_;
        } else {
            for (; plain < count && plain < room && bytes[plain] != 0xFF; plain++)
                acc_ |= static_cast<uint64_t>(bytes[plain]) << (56 - bits_ - 8 * static_cast<int>(plain));
            if (plain == 0) return false;
        }
        dataBytes_ += plain;
        bits_ += static_cast<int>(8 * plain);
        source_.Skip(plain);
        return true;
    }
    ByteSource source_;
    uint64_t acc_ = 0;
    int bits_ = 0;
    uint64_t dataBytes_ = 0, zeroBytes_ = 0;
    Run run_[kRuns] = {};
    uint64_t runs_ = 0;  // noted since the start
    int marker_ = 0;
    int64_t markerOffset_ = 0;
};

// Coded data written out, with byte stuffing. Bits gather in a word and
// leave four bytes at a time.
class ScanWriter {
  public:
    explicit ScanWriter(FILE *file) : file_(file), out_(kBuffer + 8) {}
    void Put(unsigned value, int count) {
        acc_ = (acc_ << count) | (value & ((1u << count) - 1));
        bits_ += count;
        if (bits_ >= 32) Word();
    }
    // 32 bits at once (Put takes fewer).
    void PutWord(uint32_t word) {
        acc_ = (acc_ << 32) | word;
        bits_ += 32;
        Word();
    }
    bool PutCode(const HuffmanTable &table, int symbol) {
        if (table.size[symbol] == 0) return false;
        Put(table.code[symbol], table.size[symbol]);
        return true;
    }
    // Whether the next bit starts a byte.
    bool Aligned() const { return bits_ % 8 == 0; }
    // Pads the last byte with ones, as a marker or the end needs.
    void Pad() {
        if (bits_ % 8 != 0) Put(0x7F, 8 - bits_ % 8);
    }
    void Marker(int code) {
        Pad();
        WholeBytes();
        Byte(0xFF);
        Byte(static_cast<unsigned char>(code));
    }
    // Bytes already stuffed, at a byte boundary.
    void Raw(const unsigned char *bytes, size_t count) {
        WholeBytes();
        while (count > 0) {
            size_t room = kBuffer - used_;
            size_t step = count < room ? count : room;
            memcpy(out_.data() + used_, bytes, step);
            used_ += step;
            bytes += step;
            count -= step;
            if (used_ >= kBuffer) WriteBuffer();
        }
    }
    bool Flush() {
        WholeBytes();
        WriteBuffer();
        return !failed_;
    }

  private:
    static const size_t kBuffer = 1 << 16;
    void Word() {
        bits_ -= 32;
        uint32_t word = static_cast<uint32_t>(acc_ >> bits_);
        uint32_t inverse = ~word;
        // No byte of 0xFF (none of ~word is zero): the four bytes as they are.
        if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
            unsigned char *at = out_.data() + used_;
            at[0] = static_cast<unsigned char>(word >> 24);
            at[1] = static_cast<unsigned char>(word >> 16);
            at[2] = static_cast<unsigned char>(word >> 8);
            at[3] = static_cast<unsigned char>(word);
            used_ += 4;
            if (used_ >= kBuffer) WriteBuffer();
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) Stuffed(static_cast<unsigned char>(word >> shift));
    }
    void WholeBytes() {
        while (bits_ >= 8) {
            bits_ -= 8;
            Stuffed(static_cast<unsigned char>(acc_ >> bits_));
        }
    }
    void Stuffed(unsigned char b) {
        Byte(b);
        if (b == 0xFF) Byte(0);
    }
    // Only the bytes in the buffer: the bits still in the word come after
    // the rest of the word being written, and after its stuffed zero.
    void Byte(unsigned char b) {
        out_[used_++] = b;
        if (used_ >= kBuffer) WriteBuffer();
    }
    void WriteBuffer() {
        if (used_ > 0 && fwrite(out_.data(), 1, used_, file_) != used_) failed_ = true;
        used_ = 0;
    }
    FILE *file_;
    std::vector<unsigned char> out_;
    size_t used_ = 0;
    uint64_t acc_ = 0;
    int bits_ = 0;
    bool failed_ = false;
};

// Only whether every symbol of the coding has a code: what the coded rows
// are checked against before a file is written, without the cost of putting
// their bits anywhere (they are coded again as the file is written).
class CodeCheck {
  public:
    void Put(unsigned, int) {}
    bool PutCode(const HuffmanTable &table, int symbol) const { return table.size[symbol] != 0; }
    void Marker(int) {}
};

// A segment's coded data, kept from the check that every symbol has a code
// to the writing of the file, so that its blocks are coded once: whole
// 32-bit words of bits, and where a restart marker comes, the bits before it.
class CodedBits {
  public:
    void Put(unsigned value, int count) {
        acc_ = (acc_ << count) | (value & ((1u << count) - 1));
        bits_ += count;
        if (bits_ >= 32) {
            bits_ -= 32;
            words_.push_back(static_cast<uint32_t>(acc_ >> bits_));
        }
    }
    bool PutCode(const HuffmanTable &table, int symbol) {
        if (table.size[symbol] == 0) return false;
        Put(table.code[symbol], table.size[symbol]);
        return true;
    }
    void Marker(int code) {
        marks_.push_back({words_.size(), static_cast<unsigned>(acc_ & ((1u << bits_) - 1)), bits_, code});
        bits_ = 0;
    }
    // The bits as the writer takes them, at its bit position.
    void WriteTo(ScanWriter &writer) const {
        size_t word = 0;
        for (const Mark &mark : marks_) {
            PutWords(writer, word, mark.words);
            word = mark.words;
            if (mark.bits > 0) writer.Put(mark.tail, mark.bits);
            writer.Marker(mark.code);
        }
        PutWords(writer, word, words_.size());
        if (bits_ > 0) writer.Put(static_cast<unsigned>(acc_), bits_);
    }
    // At most what one block's coded data takes: the longest DC code and its
    // 11 bits, and 63 of the longest AC codes with 10 bits each.
    static const size_t kMostBytesPerBlock = (16 + 11 + 63 * (16 + 10) + 7) / 8;

  private:
    struct Mark {
        size_t words;       // the words before the marker
        unsigned tail;      // and the bits after them
        int bits;
        int code;
    };
    void PutWords(ScanWriter &writer, size_t from, size_t end) const {
        for (size_t i = from; i < end; i++) writer.PutWord(words_[i]);
    }
    std::vector<uint32_t> words_;
    std::vector<Mark> marks_;
    uint64_t acc_ = 0;
    int bits_ = 0;
};

int BitLength(int magnitude) { return magnitude == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(magnitude)); }

// For each byte of a block's nonzero flags in natural order (those of
// coefficients 8 * byte to 8 * byte + 7), the same flags in zigzag order:
// eight lookups put a block's flags in coding order.
struct ZigzagFlags {
    uint64_t ofByte[8][256];
    ZigzagFlags() {
        int zigzag[DCTSIZE2];
        for (int k = 0; k < DCTSIZE2; k++) zigzag[kNaturalOrder[k]] = k;
        for (int byte = 0; byte < 8; byte++)
            for (int flags = 0; flags < 256; flags++) {
                uint64_t out = 0;
                for (int bit = 0; bit < 8; bit++)
                    if (flags >> bit & 1) out |= uint64_t{1} << zigzag[8 * byte + bit];
                ofByte[byte][flags] = out;
            }
    }
};
const ZigzagFlags kZigzagFlags;

// One bit for each nonzero coefficient of a block, in zigzag order.
inline uint64_t NonzeroInZigzagOrder(const JCOEF *block) {
    uint64_t natural = 0;
#ifdef __SSE2__
    static_assert(sizeof(JCOEF) == 2, "16-bit coefficients");
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4; i++) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i + 8));
        __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
        natural |= static_cast<uint64_t>(~_mm_movemask_epi8(zeros) & 0xFFFF) << (16 * i);
    }
#else
    for (int k = 0; k < DCTSIZE2; k++) natural |= static_cast<uint64_t>(block[k] != 0) << k;
#endif
    uint64_t zigzag = 0;
    for (int byte = 0; byte < 8; byte++) zigzag |= kZigzagFlags.ofByte[byte][natural >> (8 * byte) & 0xFF];
    return zigzag;
}

// A symbol's code and the bits of a value, as one Put (at most 16 + 15
// bits): half as many as the code and the value apart.
template <class Writer>
void PutCoded(Writer &writer, const HuffmanTable &table, int symbol, int value, int bits) {
    unsigned low = static_cast<unsigned>(value < 0 ? value - 1 : value) & ((1u << bits) - 1);
    writer.Put(static_cast<unsigned>(table.code[symbol]) << bits | low, table.size[symbol] + bits);
}

// Codes one block as libjpeg's Huffman encoder does; false when a symbol it
// needs has no code. Writer: a ScanWriter, or a CodeCheck.
template <class Writer>
bool CodeBlock(Writer &writer, const JCOEF *block, int *predictor, const HuffmanTable &dc,
               const HuffmanTable &ac) {
    int difference = block[0] - *predictor;
    *predictor = block[0];
    int bits = BitLength(abs(difference));
    if (dc.size[bits] == 0) return false;
    PutCoded(writer, dc, bits, difference, bits);
    // The nonzero AC coefficients, one bit each in zigzag order, visited in
    // turn: most of a block is zeros, and a test of each costs more than
    // this.
    uint64_t nonzero = NonzeroInZigzagOrder(block) & ~uint64_t{1};
    int last = 0;
    while (nonzero != 0) {
        int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        int run = k - last - 1;
        last = k;
        for (; run > 15; run -= 16)
            if (!writer.PutCode(ac, 0xF0)) return false;
        int value = block[kNaturalOrder[k]];
        bits = BitLength(abs(value));
        int symbol = (run << 4) | bits;
        if (bits > 15 || ac.size[symbol] == 0) return false;
        PutCoded(writer, ac, symbol, value, bits);
    }
    return last == DCTSIZE2 - 1 || writer.PutCode(ac, 0x00);
}

// Passes over a block's AC coefficients, which only their codes' and
// values' lengths are needed of: most blocks of a file are not held. The
// same checks as decoding them (a value of 10 bits or fewer always fits).
bool SkipAcCoefficients(ScanReader &reader, const HuffmanTable &ac) {
    const uint32_t *fast = ac.fast.data(), *skip = ac.skip.data();
    for (int k = 1; k < DCTSIZE2;) {
        unsigned peek = reader.Peek();
        uint32_t entry = skip[peek];
        if (k + MoveReach(WholeMove(entry)) > DCTSIZE2) entry = fast[peek];
        uint32_t move;
        if (WholeLength(entry) != 0) {
            reader.Drop(WholeLength(entry));
            move = WholeMove(entry);
        } else {
            int symbol = reader.DecodeSymbol(ac);
            if (symbol < 0 || (symbol & 15) > kMaxAcBits) return false;
            move = AcMove(symbol);
            reader.Skip(symbol & 15);
        }
        if (k + MoveReach(move) > DCTSIZE2) return false;
        k += MoveAdvance(move);
    }
    return true;
}

// Decodes one block, into block when it is not null (zeroed beforehand);
// false on a code or a value the coding cannot hold.
bool DecodeBlock(ScanReader &reader, JCOEF *block, int *predictor, const HuffmanTable &dc, const HuffmanTable &ac) {
    uint32_t entry = dc.fast[reader.Peek()];
    int difference;
    if (WholeLength(entry) != 0) {
        reader.Drop(WholeLength(entry));
        difference = WholeValue(entry);
    } else {
        int bits = reader.DecodeSymbol(dc);
        if (bits < 0 || bits > kMaxDcBits) return false;
        difference = bits > 0 ? Extend(reader.Bits(bits), bits) : 0;
    }
    int value = *predictor + difference;
    if (value > kMaxCoefficient || value < -kMaxCoefficient - 1) return false;
    *predictor = value;
    if (block == nullptr) return SkipAcCoefficients(reader, ac);
    block[0] = static_cast<JCOEF>(value);
    const uint32_t *fast = ac.fast.data();
    for (int k = 1; k < DCTSIZE2;) {
        entry = fast[reader.Peek()];
        uint32_t move;
        if (WholeLength(entry) != 0) {
            reader.Drop(WholeLength(entry));
            move = WholeMove(entry);
            value = WholeValue(entry);
        } else {
            int symbol = reader.DecodeSymbol(ac);
            int bits = symbol & 15;
            if (symbol < 0 || bits > kMaxAcBits) return false;
            move = AcMove(symbol);
            value = bits > 0 ? Extend(reader.Bits(bits), bits) : 0;
        }
        if (k + MoveReach(move) > DCTSIZE2) return false;
        if (MoveAdvance(move) == DCTSIZE2) break;  // the end of the block
        k += MoveAdvance(move);
        // The last coefficient the symbol covers: its value, or ZRL's zero.
        block[kNaturalOrder[k - 1]] = static_cast<JCOEF>(value);
    }
    return true;
}

// A block of quantised coefficients, in natural order.
struct Block {
    JCOEF coefficients[DCTSIZE2];
};

// A component of the scan: its sampling, its tables, its blocks a row.
struct ScanComponent {
    int index = 0;    // in the frame (comp_info)
    int h = 1, v = 1;
    int columns = 0;  // blocks in a row of whole MCUs
    const HuffmanTable *dc = nullptr, *ac = nullptr;
};

// The blocks of consecutive iMCU rows, the whole width of each: iMCU rows
// first to end - 1, the last whole or not.
struct BlockRows {
    int first = 0, end = 0;
    std::vector<std::vector<Block>> blocks;  // per frame component, rows of whole MCUs
    JCOEF *At(const ScanComponent &component, int mcuRow, int mcuColumn, int y, int x) {
        size_t row = static_cast<size_t>(mcuRow - first) * component.v + y;
        return blocks[component.index][row * component.columns + mcuColumn * component.h + x].coefficients;
    }
};

// Where an iMCU row's coded data starts in the input (past a restart marker
// before it), and the DC predictors there: what decoding the row again
// needs.
struct RowStart {
    BitPosition position;
    int predictors[MAX_COMPS_IN_SCAN] = {};
};

// The iMCU rows of the band: firstMcuRow to endMcuRow - 1 are coded anew.
// Their blocks are not held: they are decoded again from the input a few
// iMCU rows at a time, when their pixels are decoded and when they are coded
// anew, so that what is held grows with the width, not with the radius; but
// a small band's are kept from the scan's first reading on, which costs less
// time than decoding them again and little memory.
// Their neighbours take part: one iMCU row above and below where the image
// has one, which decoding their pixels needs (chroma upsampling looks at the
// next rows) and which give the DC coefficients that come before and after.
struct HeldStretch {
    int firstMcuRow = 0, endMcuRow = 0;
    int heldFirst = 0, heldEnd = 0;
    int firstRow = 0, rows = 0;      // image rows of firstMcuRow to endMcuRow - 1
    std::vector<RowStart> starts;    // of iMCU rows heldFirst to heldEnd - 1
    // The stretch's decoded rows that the band does not hold (the rest of
    // the iMCU rows around its held rows), top to bottom.
    std::vector<unsigned char> unheld;
    // A small band (JpegScanCopy::keepBlocks): the blocks of iMCU rows
    // heldFirst to heldEnd - 1, decoded once and kept for both passes; the
    // changed ones are replaced in them as they are coded anew, each time
    // with the same blocks.
    BlockRows blocks;
    // A gray file gaining colour: the blocks of iMCU rows heldFirst to
    // heldEnd - 1, and their chroma blocks, zero (neutral) but in the
    // changed blocks.
    BlockRows held;
    std::vector<Block> cb, cr;
};

// A stretch of MCUs of the output: coded anew from a held stretch, or copied.
struct Segment {
    int first = 0, end = 0;  // MCUs
    int stretch = -1;        // the held stretch coded anew; -1 for a copy
    // A stretch coded anew: its coded data, when the memory budget had room
    // for it (else it is coded again as the file is written).
    std::unique_ptr<CodedBits> coded;
};

// Where an MCU's coded data starts in the input, and where the data of the
// MCU before it ends (before the padding and marker of a restart).
struct McuMark {
    int mcu = 0;
    BitPosition start, endBefore;
};

// libjpeg objects on the heap, so that a function with a jump point holds
// nothing with a destructor.
template <class Info, void (*Destroy)(Info *)>
struct LibjpegObject {
    Info info;
    JpegErrorManager error;
    bool created = false;
    LibjpegObject() {
        info.err = &error.manager;
        InitJpegErrors(error);
    }
    ~LibjpegObject() {
        if (created) Destroy(&info);
    }
};
using LibjpegWriter = LibjpegObject<jpeg_compress_struct, jpeg_destroy_compress>;
using LibjpegReader = LibjpegObject<jpeg_decompress_struct, jpeg_destroy_decompress>;

struct MemoryJpeg {
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    ~MemoryJpeg() { free(bytes); }
};

}  // namespace

struct JpegScanCopy {
    FILE *file = nullptr;
    int64_t fileSize = 0;
    jpeg_decompress_struct info;  // the header, for libjpeg's coding of the changed rows
    JpegErrorManager error;
    bool created = false;
    int64_t scanStart = 0;  // the first byte of the entropy-coded data
    std::vector<JpegMarker> markers;  // as the header's markers are read
    HuffmanTable dcTables[NUM_HUFF_TBLS], acTables[NUM_HUFF_TBLS];
    std::vector<ScanComponent> components;  // in the scan's order
    int mcusPerRow = 0, mcuRowCount = 0, mcuCount = 0;
    int mcuRows = 8;  // image rows of an iMCU row
    int restartInterval = 0;
    std::vector<HeldStretch> stretches;
    // The band's blocks are few enough to be decoded once and kept (each
    // stretch's blocks), not decoded again a few iMCU rows at a time.
    bool keepBlocks = false;
    std::vector<Segment> segments;
    MemoryReservation codedMemory;  // the segments' coded data, at most
    std::vector<McuMark> marks;
    BitPosition scanEnd;  // where the last MCU's data ends
    // A gray file written as colour: libjpeg's standard chroma tables.
    bool colour = false;
    JHUFF_TBL chromaDc, chromaAc;
    HuffmanTable chromaDcTable, chromaAcTable;

    ~JpegScanCopy() {
        if (created) jpeg_destroy_decompress(&info);
        if (file != nullptr) fclose(file);
    }
};

void JpegScanCopyDeleter::operator()(JpegScanCopy *copy) const { delete copy; }

static bool ReadHeader(JpegScanCopy *kept) {
    jpeg_decompress_struct &info = kept->info;
    if (setjmp(kept->error.jump)) return false;
    jpeg_create_decompress(&info);
    kept->created = true;
    jpeg_stdio_src(&info, kept->file);
    KeepCopiedJpegMarkers(info, &kept->markers);
    return jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
}

// One scan of every component, sequential and Huffman-coded, 8 bits, of a
// colour space roundcorners codes again; tables the coding can use.
static bool CopyableCoding(const jpeg_decompress_struct &info) {
    if (info.progressive_mode || info.arith_code || info.data_precision != 8) return false;
    if (info.comps_in_scan != info.num_components || info.Ss != 0 || info.Se != DCTSIZE2 - 1 || info.Ah != 0 ||
        info.Al != 0)
        return false;
    if (info.num_components == 1)
        return info.jpeg_color_space == JCS_GRAYSCALE && info.comp_info[0].h_samp_factor == 1 &&
               info.comp_info[0].v_samp_factor == 1;
    if (info.num_components != 3 || (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB))
        return false;
    int blocks = 0;
    for (int c = 0; c < 3; c++) blocks += info.comp_info[c].h_samp_factor * info.comp_info[c].v_samp_factor;
    return blocks <= 10;
}

static bool PlanScan(JpegScanCopy *kept) {
    jpeg_decompress_struct &info = kept->info;
    int maxH = info.max_h_samp_factor, maxV = info.max_v_samp_factor;
    int width = static_cast<int>(info.image_width), height = static_cast<int>(info.image_height);
    kept->mcuRows = maxV * DCTSIZE;
    kept->mcusPerRow = (width + maxH * DCTSIZE - 1) / (maxH * DCTSIZE);
    kept->mcuRowCount = (height + kept->mcuRows - 1) / kept->mcuRows;
    if (static_cast<int64_t>(kept->mcusPerRow) * kept->mcuRowCount > 0x7FFFFFFF) return false;
    kept->mcuCount = kept->mcusPerRow * kept->mcuRowCount;
    kept->restartInterval = static_cast<int>(info.restart_interval);
    for (int i = 0; i < info.comps_in_scan; i++) {
        const jpeg_component_info *component = info.cur_comp_info[i];
        ScanComponent scan;
        scan.index = static_cast<int>(component - info.comp_info);
        scan.h = component->h_samp_factor;
        scan.v = component->v_samp_factor;
        scan.columns = kept->mcusPerRow * scan.h;
        int dc = component->dc_tbl_no, ac = component->ac_tbl_no;
        if (dc < 0 || dc >= NUM_HUFF_TBLS || ac < 0 || ac >= NUM_HUFF_TBLS) return false;
        if (info.dc_huff_tbl_ptrs[dc] == nullptr || info.ac_huff_tbl_ptrs[ac] == nullptr) return false;
        if (!kept->dcTables[dc].defined && !BuildHuffmanTable(*info.dc_huff_tbl_ptrs[dc], true, &kept->dcTables[dc]))
            return false;
        if (!kept->acTables[ac].defined && !BuildHuffmanTable(*info.ac_huff_tbl_ptrs[ac], false, &kept->acTables[ac]))
            return false;
        scan.dc = &kept->dcTables[dc];
        scan.ac = &kept->acTables[ac];
        kept->components.push_back(scan);
    }
    return true;
}

// The stretches of iMCU rows that hold the band's rows, as one for the top
// rows and one for the bottom rows, or one for both when they meet; then the
// output's segments: each stretch and the MCU after it coded anew (its DC
// difference is against a block that may change), the MCUs between copied.
static void PlanStretches(JpegScanCopy *kept, const RowBand &band) {
    int m = kept->mcuRows;
    std::vector<HeldStretch> &stretches = kept->stretches;
    if (band.topRows > 0) {
        stretches.emplace_back();
        stretches.back().endMcuRow = (band.topRows + m - 1) / m;
    }
    if (band.bottomStart < band.height) {
        int first = band.bottomStart / m;
        if (stretches.empty() || first > stretches.back().endMcuRow) stretches.emplace_back();
        else first = stretches.back().firstMcuRow;
        stretches.back().firstMcuRow = first;
        stretches.back().endMcuRow = kept->mcuRowCount;
    }
    int height = static_cast<int>(kept->info.image_height);
    int at = 0;
    for (size_t s = 0; s < stretches.size(); s++) {
        HeldStretch &stretch = stretches[s];
        stretch.heldFirst = stretch.firstMcuRow > 0 ? stretch.firstMcuRow - 1 : 0;
        stretch.heldEnd = stretch.endMcuRow < kept->mcuRowCount ? stretch.endMcuRow + 1 : kept->mcuRowCount;
        stretch.firstRow = stretch.firstMcuRow * m;
        stretch.rows = (stretch.endMcuRow * m < height ? stretch.endMcuRow * m : height) - stretch.firstRow;
        int first = stretch.firstMcuRow * kept->mcusPerRow;
        int end = stretch.endMcuRow * kept->mcusPerRow + 1;
        if (end > kept->mcuCount) end = kept->mcuCount;
        if (first > at) kept->segments.push_back({at, first, -1, nullptr});
        kept->segments.push_back({first, end, static_cast<int>(s), nullptr});
        at = end;
    }
    if (at < kept->mcuCount) kept->segments.push_back({at, kept->mcuCount, -1, nullptr});
}

static bool RestartBefore(const JpegScanCopy *kept, int mcu) {
    return kept->restartInterval > 0 && mcu > 0 && mcu % kept->restartInterval == 0;
}

static int RestartMarker(const JpegScanCopy *kept, int mcu) {
    return JPEG_RST0 + ((mcu / kept->restartInterval - 1) & 7);
}

// The first restart inside a copied segment, or its end when none.
static int FirstRestartWithin(const JpegScanCopy *kept, const Segment &segment) {
    if (kept->restartInterval == 0) return segment.end;
    int next = (segment.first / kept->restartInterval + 1) * kept->restartInterval;
    return next < segment.end ? next : segment.end;
}

// The MCUs whose positions the copy needs: each copied segment's start, its
// first restart and its end.
static void PlanMarks(JpegScanCopy *kept) {
    for (const Segment &segment : kept->segments) {
        if (segment.stretch >= 0) continue;
        for (int mcu : {segment.first, FirstRestartWithin(kept, segment), segment.end})
            if (kept->marks.empty() || kept->marks.back().mcu != mcu) kept->marks.push_back({mcu, {}, {}});
    }
}

static const McuMark &MarkOf(const JpegScanCopy *kept, int mcu) {
    for (const McuMark &mark : kept->marks)
        if (mark.mcu == mcu) return mark;
    return kept->marks.front();  // planned: never reached
}

// Empties rows, keeping their memory, to hold iMCU rows from first on.
static void StartBlockRows(const JpegScanCopy *kept, BlockRows &rows, int first) {
    rows.first = rows.end = first;
    rows.blocks.resize(kept->info.num_components);
    for (std::vector<Block> &blocks : rows.blocks) blocks.clear();
}

// Makes rows hold iMCU rows up to endRow - 1, the new blocks zero.
static void GrowBlockRows(const JpegScanCopy *kept, BlockRows &rows, int endRow) {
    for (const ScanComponent &component : kept->components)
        rows.blocks[component.index].resize(static_cast<size_t>(endRow - rows.first) * component.v *
                                            component.columns);
    rows.end = endRow;
}

// Notes where each held iMCU row of the stretches starts, at the first MCU
// of iMCU row mcuRow.
static void NoteRowStart(JpegScanCopy *kept, int mcuRow, const ScanReader &reader, const int *predictors) {
    for (HeldStretch &stretch : kept->stretches) {
        if (mcuRow < stretch.heldFirst || mcuRow >= stretch.heldEnd) continue;
        RowStart &start = stretch.starts[mcuRow - stretch.heldFirst];
        start.position = reader.Position();
        memcpy(start.predictors, predictors, sizeof start.predictors);
    }
}

// Decodes every MCU of the scan, to check it and to find where its parts
// are: notes the marks and where each held iMCU row starts, and keeps the
// stretches' blocks when they are kept. The scan must end with the file's
// EOI right after its last MCU.
static bool DecodeScan(JpegScanCopy *kept) {
    ScanReader reader(kept->file);
    if (!reader.Start(kept->scanStart)) return false;
    int predictors[MAX_COMPS_IN_SCAN] = {};
    size_t nextMark = 0;
    if (kept->keepBlocks)
        for (HeldStretch &stretch : kept->stretches) {
            StartBlockRows(kept, stretch.blocks, stretch.heldFirst);
            GrowBlockRows(kept, stretch.blocks, stretch.heldEnd);
        }
    // The kept blocks of the MCU's row: a row may be held by two stretches
    // (the last held row of one is the first of the next).
    BlockRows *into = nullptr, *also = nullptr;
    for (int mcu = 0; mcu < kept->mcuCount; mcu++) {
        bool mark = nextMark < kept->marks.size() && kept->marks[nextMark].mcu == mcu;
        if (mark) kept->marks[nextMark].endBefore = reader.Position();
        if (RestartBefore(kept, mcu)) {
            if (!reader.PassMarker(RestartMarker(kept, mcu))) return false;
            memset(predictors, 0, sizeof predictors);
        }
        if (mark) kept->marks[nextMark++].start = reader.Position();
        int mcuRow = mcu / kept->mcusPerRow, mcuColumn = mcu % kept->mcusPerRow;
        if (mcuColumn == 0) {
            NoteRowStart(kept, mcuRow, reader, predictors);
            into = also = nullptr;
            for (HeldStretch &stretch : kept->stretches)
                if (kept->keepBlocks && mcuRow >= stretch.heldFirst && mcuRow < stretch.heldEnd)
                    (into == nullptr ? into : also) = &stretch.blocks;
        }
        for (size_t i = 0; i < kept->components.size(); i++) {
            const ScanComponent &component = kept->components[i];
            for (int y = 0; y < component.v; y++)
                for (int x = 0; x < component.h; x++) {
                    JCOEF *block = into != nullptr ? into->At(component, mcuRow, mcuColumn, y, x) : nullptr;
                    if (!DecodeBlock(reader, block, &predictors[i], *component.dc, *component.ac)) return false;
                    if (also != nullptr)
                        memcpy(also->At(component, mcuRow, mcuColumn, y, x), block, sizeof(Block));
                }
        }
        if (!reader.WithinData()) return false;
    }
    kept->scanEnd = reader.Position();
    if (nextMark < kept->marks.size() && kept->marks[nextMark].mcu == kept->mcuCount)
        kept->marks[nextMark].endBefore = kept->scanEnd;
    return reader.PassMarker(JPEG_EOI);
}

// Drops the whole rows before iMCU row first, which rows holds.
static void DropBlockRowsBefore(const JpegScanCopy *kept, BlockRows &rows, int first) {
    for (const ScanComponent &component : kept->components) {
        std::vector<Block> &blocks = rows.blocks[component.index];
        blocks.erase(blocks.begin(), blocks.begin() + static_cast<ptrdiff_t>(first - rows.first) * component.v *
                                                          component.columns);
    }
    rows.first = first;
}

// Decodes the input's MCUs again, from the first of held iMCU row rows.end
// to endMcu - 1, into rows after those it holds. False when the data is no
// longer what DecodeScan found.
static bool DecodeMcus(JpegScanCopy *kept, const HeldStretch &stretch, int endMcu, BlockRows &rows) {
    int first = rows.end;
    GrowBlockRows(kept, rows, (endMcu + kept->mcusPerRow - 1) / kept->mcusPerRow);
    if (first * kept->mcusPerRow >= endMcu) return true;  // held already
    const RowStart &start = stretch.starts[first - stretch.heldFirst];
    ScanReader reader(kept->file);
    if (!reader.Start(start.position.offset)) return false;
    reader.Skip(start.position.bit);
    int predictors[MAX_COMPS_IN_SCAN];
    memcpy(predictors, start.predictors, sizeof predictors);
    for (int mcu = first * kept->mcusPerRow; mcu < endMcu; mcu++) {
        // The first MCU's restart marker lies before its start.
        if (mcu > first * kept->mcusPerRow && RestartBefore(kept, mcu)) {
            if (!reader.PassMarker(RestartMarker(kept, mcu))) return false;
            memset(predictors, 0, sizeof predictors);
        }
        int mcuRow = mcu / kept->mcusPerRow, mcuColumn = mcu % kept->mcusPerRow;
        for (size_t i = 0; i < kept->components.size(); i++) {
            const ScanComponent &component = kept->components[i];
            for (int y = 0; y < component.v; y++)
                for (int x = 0; x < component.h; x++)
                    if (!DecodeBlock(reader, rows.At(component, mcuRow, mcuColumn, y, x), &predictors[i],
                                     *component.dc, *component.ac))
                        return false;
        }
        if (!reader.WithinData()) return false;
    }
    return true;
}

// The blocks of rows up to iMCU row endRow - 1 as a JPEG of their own, with
// the input's tables, sampling and colour space, the rows below cut off.
static bool BlockRowsToJpeg(LibjpegWriter *writer, JpegScanCopy *kept, const BlockRows &rows, int endRow,
                            MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    jpeg_decompress_struct &in = kept->info;
    if (setjmp(writer->error.jump)) return false;
    jpeg_create_compress(&out);
    writer->created = true;
    jpeg_mem_dest(&out, &jpeg->bytes, &jpeg->size);
    jpeg_copy_critical_parameters(&in, &out);
    int height = static_cast<int>(in.image_height);
    int end = endRow * kept->mcuRows < height ? endRow * kept->mcuRows : height;
    out.image_height = static_cast<JDIMENSION>(end - rows.first * kept->mcuRows);
    jvirt_barray_ptr arrays[MAX_COMPONENTS];
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&out);
    int mcuRows = endRow - rows.first;
    for (const ScanComponent &component : kept->components)
        arrays[component.index] = (*out.mem->request_virt_barray)(
            common, JPOOL_IMAGE, FALSE, static_cast<JDIMENSION>(component.columns),
            static_cast<JDIMENSION>(mcuRows * component.v), static_cast<JDIMENSION>(component.v));
    jpeg_write_coefficients(&out, arrays);
    for (const ScanComponent &component : kept->components)
        for (int row = 0; row < mcuRows * component.v; row++) {
            JBLOCKROW to = (*out.mem->access_virt_barray)(common, arrays[component.index],
                                                          static_cast<JDIMENSION>(row), 1, TRUE)[0];
            memcpy(to, &rows.blocks[component.index][static_cast<size_t>(row) * component.columns],
                   component.columns * sizeof(Block));
        }
    jpeg_finish_compress(&out);
    return true;
}

// Decodes a JPEG, in memory or else the file from its start, as the row
// codec decodes a file, passing over its first skip rows and keeping the
// next count, each where rows points.
static bool DecodeJpegRows(LibjpegReader *reader, const MemoryJpeg *jpeg, FILE *file, int skip, int count,
                           size_t rowBytes, unsigned char *const *rows, unsigned char *scratch) {
    jpeg_decompress_struct &info = reader->info;
    if (setjmp(reader->error.jump)) return false;
    jpeg_create_decompress(&info);
    reader->created = true;
    if (jpeg != nullptr) jpeg_mem_src(&info, jpeg->bytes, jpeg->size);
    else jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    SetJpegDecodeSettings(info);
    jpeg_start_decompress(&info);
    if (static_cast<size_t>(info.output_width) * info.output_components != rowBytes) return false;
    for (int y = 0; y < skip + count; y++) {
        JSAMPROW row = y < skip ? scratch : rows[y - skip];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_abort_decompress(&info);
    return true;
}

// The stretch's iMCU rows are decoded and coded anew this many at a time,
// so that their blocks, and libjpeg's copy of them, are a few rows', not the
// stretch's.
static const int kChunkMcuRows = 4;

// Decodes the stretch's rows into the band's held rows, and the others into
// the stretch: the top stretch's from the input; any other's a few iMCU
// rows at a time (all at once from the blocks DecodeScan kept, when they are
// kept), each with the iMCU row above and below it where the stretch holds
// them, which its chroma's upsampling looks at, so that its pixels are
// those of the whole stretch's decode.
static bool DecodeStretch(JpegScanCopy *kept, HeldStretch &stretch, RowBand &band) {
    size_t rowBytes = band.rawBytes, unheld = 0;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++)
        if (HeldRowIndex(band, y) < 0) unheld++;
    stretch.unheld.resize(unheld * rowBytes);
    std::vector<unsigned char *> rows;
    unheld = 0;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        int index = HeldRowIndex(band, y);
        rows.push_back(index >= 0 ? HeldRawRow(band, index) : stretch.unheld.data() + unheld++ * rowBytes);
    }
    std::vector<unsigned char> scratch(rowBytes);
    if (stretch.firstMcuRow == 0) {
        // The image's first rows: libjpeg decodes them from the input itself,
        // as far as they go, which is the full decode's start, at no cost of
        // coding their blocks for it first.
        if (fseeko(kept->file, 0, SEEK_SET) != 0) return false;
        LibjpegReader reader;
        return DecodeJpegRows(&reader, nullptr, kept->file, 0, stretch.rows, rowBytes, rows.data(), scratch.data());
    }
    BlockRows window;
    BlockRows &blocks = kept->keepBlocks ? stretch.blocks : window;
    int step = kept->keepBlocks ? stretch.endMcuRow - stretch.firstMcuRow : kChunkMcuRows;
    for (int first = stretch.firstMcuRow; first < stretch.endMcuRow; first += step) {
        int end = std::min(first + step, stretch.endMcuRow);
        int above = std::max(first - 1, stretch.heldFirst), below = std::min(end + 1, stretch.heldEnd);
        // The window's first two rows are the last two of the one before.
        if (above >= blocks.first && above < blocks.end) DropBlockRowsBefore(kept, blocks, above);
        else StartBlockRows(kept, blocks, above);
        if (!DecodeMcus(kept, stretch, below * kept->mcusPerRow, blocks)) return false;
        MemoryJpeg jpeg;
        {
            LibjpegWriter writer;
            if (!BlockRowsToJpeg(&writer, kept, blocks, below, &jpeg)) return false;
        }
        int top = (first - stretch.firstMcuRow) * kept->mcuRows;
        int count = std::min(end * kept->mcuRows, stretch.firstRow + stretch.rows) - first * kept->mcuRows;
        LibjpegReader reader;
        if (!DecodeJpegRows(&reader, &jpeg, nullptr, (first - above) * kept->mcuRows, count, rowBytes,
                            rows.data() + top, scratch.data()))
            return false;
    }
    return true;
}

static void DescribeHeader(JpegScanCopy *kept, JpegHeader *header, JpegMetadata *metadata) {
    const jpeg_decompress_struct &info = kept->info;
    header->width = static_cast<int>(info.image_width);
    header->height = static_cast<int>(info.image_height);
    header->format = MakePixelFormat(info.num_components == 1 ? MODEL_GRAY : MODEL_RGB, 8);
    header->cmyk = false;
    header->tooLarge = false;
    header->overLimit = false;
    CollectJpegMetadata(info, kept->markers, metadata);
}

// A band whose blocks take at most this many bytes keeps them from its
// first decode on: decoding them again a few iMCU rows at a time costs more
// than they take, for a small image.
static size_t wholeBandBlockBytes = kWholeBandBlockBytes;

void SetJpegScanCopyWholeBandBlockBytes(size_t bytes) { wholeBandBlockBytes = bytes; }

// The image rows of the band's stretches, at most.
static size_t BandRows(const JpegScanCopy *kept, int radius, bool wholeImage) {
    size_t height = kept->info.image_height;
    size_t rows = wholeImage ? height : 2 * static_cast<size_t>(radius < 0 ? 0 : radius) + 2 * kept->mcuRows;
    return rows < height ? rows : height;
}

// The iMCU rows the band's stretches span with their neighbours, at most.
static size_t BandMcuRows(const JpegScanCopy *kept, int radius, bool wholeImage) {
    size_t mcuRows = BandRows(kept, radius, wholeImage) / kept->mcuRows + 4;
    return mcuRows < static_cast<size_t>(kept->mcuRowCount) ? mcuRows : kept->mcuRowCount;
}

static size_t BlockBytesPerMcuRow(const JpegScanCopy *kept) {
    size_t blocks = 0;
    for (const ScanComponent &component : kept->components)
        blocks += static_cast<size_t>(component.columns) * component.v;
    return blocks * sizeof(Block);
}

// What the job holds besides the band's rows: the blocks of a few iMCU rows
// and libjpeg's copy of them, or the band's blocks kept and libjpeg's copy of
// a stretch's, or for a gray file (which may gain colour) the stretches'
// blocks with their chroma; the decoded stretches with a copy of one while
// it is coded anew; and the markers carried over.
static size_t HeldBytes(const JpegScanCopy *kept, int radius, bool wholeImage, size_t rawBytes,
                        const JpegMetadata &metadata) {
    size_t mcuRows = BandMcuRows(kept, radius, wholeImage);
    size_t blockRows = kept->info.num_components == 1 ? 3 * mcuRows
                       : kept->keepBlocks             ? 2 * mcuRows
                                                      : 2 * std::min<size_t>(mcuRows, kChunkMcuRows + 2);
    size_t markerBytes = 0;
    for (const JpegMarker &marker : metadata.markers) markerBytes += marker.data.size() + sizeof marker;
    return blockRows * BlockBytesPerMcuRow(kept) + 2 * BandRows(kept, radius, wholeImage) * rawBytes + markerBytes;
}

static JpegScanCopyRead ReadKept(JpegScanCopy *kept, int radius, bool wholeImage, long long maxPixels,
                                 RowBand &band, JpegHeader *header, JpegMetadata *metadata) {
    if (!ReadHeader(kept) || !CopyableCoding(kept->info) || !JpegQuantTablesCodable(kept->info) || !PlanScan(kept))
        return JPEG_SCAN_COPY_NOT_KEPT;
    jpeg_decompress_struct &info = kept->info;
    if (maxPixels > 0 && static_cast<long long>(info.image_width) * info.image_height > maxPixels)
        return JPEG_SCAN_COPY_NOT_KEPT;  // refused by the usual read
    kept->scanStart = ftello(kept->file) - static_cast<int64_t>(info.src->bytes_in_buffer);
    DescribeHeader(kept, header, metadata);
    size_t rawBytes = RawRowBytes(header->format, header->width);
    // A small band keeps its blocks, unless the memory budget has room
    // only for decoding them again a few iMCU rows at a time.
    kept->keepBlocks = BandMcuRows(kept, radius, wholeImage) * BlockBytesPerMcuRow(kept) <= wholeBandBlockBytes;
    if (kept->keepBlocks && !InitRowBand(band, header->width, header->height, header->format, radius, wholeImage,
                                         HeldBytes(kept, radius, wholeImage, rawBytes, *metadata)))
        kept->keepBlocks = false;
    if (!kept->keepBlocks && !InitRowBand(band, header->width, header->height, header->format, radius, wholeImage,
                                          HeldBytes(kept, radius, wholeImage, rawBytes, *metadata)))
        return JPEG_SCAN_COPY_TOO_LARGE;
    PlanStretches(kept, band);
    PlanMarks(kept);
    for (HeldStretch &stretch : kept->stretches) stretch.starts.resize(stretch.heldEnd - stretch.heldFirst);
    if (!DecodeScan(kept)) return JPEG_SCAN_COPY_NOT_KEPT;
    for (HeldStretch &stretch : kept->stretches)
        if (!DecodeStretch(kept, stretch, band)) return JPEG_SCAN_COPY_NOT_KEPT;
    return JPEG_SCAN_COPY_HELD;
}

JpegScanCopyRead ReadJpegScanCopy(const std::string &path, int radius, bool wholeImage, long long maxPixels,
                                  RowBand &band, JpegHeader *header, JpegMetadata *metadata, JpegScanCopyPtr *kept) {
    kept->reset();
    JpegScanCopyPtr copy(new JpegScanCopy());
    copy->info.err = &copy->error.manager;
    InitJpegErrors(copy->error);
    copy->file = fopen(path.c_str(), "rb");
    if (copy->file == nullptr) return JPEG_SCAN_COPY_NOT_KEPT;
    struct stat status;
    if (fstat(fileno(copy->file), &status) != 0) return JPEG_SCAN_COPY_NOT_KEPT;
    copy->fileSize = status.st_size;
    JpegScanCopyRead read = ReadKept(copy.get(), radius, wholeImage, maxPixels, band, header, metadata);
    if (read == JPEG_SCAN_COPY_HELD) *kept = std::move(copy);
    return read;
}

// Per frame component, one flag per block of a stretch's iMCU rows
// heldFirst to heldEnd - 1: whether the block covers a pixel the plug-in
// changed (a pixel of the band whose colour differs).
static std::vector<std::vector<unsigned char>> ChangedBlocks(const JpegScanCopy *kept, const HeldStretch &stretch,
                                                             const RowBand &band, bool *any) {
    const jpeg_decompress_struct &info = kept->info;
    std::vector<std::vector<unsigned char>> changed(info.num_components);
    for (const ScanComponent &component : kept->components)
        changed[component.index].assign(
            static_cast<size_t>(stretch.heldEnd - stretch.heldFirst) * component.v * component.columns, 0);
    *any = false;
    size_t bgrBytes = 3 * static_cast<size_t>(band.width);
    std::vector<unsigned char> lent(bgrBytes);
    int heldTop = stretch.heldFirst * kept->mcuRows;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        int index = HeldRowIndex(band, y);
        if (index < 0) continue;
        LentRow(band, index, lent.data());
        const unsigned char *before = lent.data();
        const unsigned char *after = band.after.data() + index * bgrBytes;
        // Most pixels are the same: they are compared a span at a time.
        const int kSpan = 8;
        for (int first = 0; first < band.width; first += kSpan) {
            int end = std::min(first + kSpan, band.width);
            if (end - first == kSpan && memcmp(before + 3 * first, after + 3 * first, 3 * kSpan) == 0) continue;
            for (int x = first; x < end; x++) {
                if (memcmp(before + 3 * x, after + 3 * x, 3) == 0) continue;
                *any = true;
                for (const ScanComponent &component : kept->components) {
                    int column = x * component.h / info.max_h_samp_factor / DCTSIZE;
                    int row = (y - heldTop) * component.v / info.max_v_samp_factor / DCTSIZE;
                    changed[component.index][static_cast<size_t>(row) * component.columns + column] = 1;
                }
            }
        }
    }
    return changed;
}

// A run of MCU columns, first to end - 1.
struct McuColumns {
    int first, end;
};

// The runs of MCU columns that hold a changed block in iMCU rows first to
// end - 1, left to right.
static std::vector<McuColumns> ChangedMcuColumns(const JpegScanCopy *kept, const HeldStretch &stretch,
                                                 const std::vector<std::vector<unsigned char>> &changed, int first,
                                                 int end) {
    std::vector<unsigned char> columns(kept->mcusPerRow, 0);
    for (const ScanComponent &component : kept->components) {
        const std::vector<unsigned char> &flags = changed[component.index];
        size_t from = static_cast<size_t>(first - stretch.heldFirst) * component.v * component.columns;
        size_t to = static_cast<size_t>(end - stretch.heldFirst) * component.v * component.columns;
        for (size_t i = from; i < to; i++)
            if (flags[i]) columns[(i % component.columns) / component.h] = 1;
    }
    std::vector<McuColumns> runs;
    for (int column = 0; column < kept->mcusPerRow; column++) {
        if (!columns[column]) continue;
        if (!runs.empty() && runs.back().end == column) runs.back().end++;
        else runs.push_back({column, column + 1});
    }
    return runs;
}

// The pixel columns of a run of MCU columns: first to end - 1.
static void RunPixels(const JpegScanCopy *kept, const McuColumns &run, int *first, int *end) {
    int width = static_cast<int>(kept->info.image_width), mcuWidth = kept->info.max_h_samp_factor * DCTSIZE;
    *first = run.first * mcuWidth;
    *end = std::min(run.end * mcuWidth, width);
}

// Codes the columns of runs of the stretch's rows as the plug-in left them
// (composed one at a time into scratch), side by side, as the input would
// code them: its colour transform, its downsampling, libjpeg's forward DCT
// and its own quantisation tables. Each of its blocks is then the block of
// the whole row's coding: libjpeg converts and downsamples each pixel, or
// each group of pixels that whole MCUs hold, on its own, and transforms each
// block on its own; every run but one that reaches the right edge is whole
// MCUs wide, so that only where the image ends are the rows widened, as
// they would be anyway.
static bool CodeRowsAsJpeg(LibjpegWriter *writer, JpegScanCopy *kept, const HeldStretch &stretch,
                           const RowBand &band, const std::vector<McuColumns> &runs, int firstRow, int rowCount,
                           size_t unheldOffset, unsigned char *scratch, MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    if (setjmp(writer->error.jump)) return false;
    jpeg_create_compress(&out);
    writer->created = true;
    jpeg_mem_dest(&out, &jpeg->bytes, &jpeg->size);
    jpeg_copy_critical_parameters(&kept->info, &out);
    bool gray = kept->info.num_components == 1;
    out.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    out.input_components = gray ? 1 : 3;
    int width = 0;
    for (const McuColumns &run : runs) {
        int first, end;
        RunPixels(kept, run, &first, &end);
        width += end - first;
    }
    out.image_width = static_cast<JDIMENSION>(width);
    out.image_height = static_cast<JDIMENSION>(rowCount);
    jpeg_start_compress(&out, TRUE);
    size_t unheld = unheldOffset;
    for (int y = firstRow; y < firstRow + rowCount; y++) {
        int index = HeldRowIndex(band, y);
        unsigned char *at = scratch;
        for (const McuColumns &run : runs) {
            int first, end;
            RunPixels(kept, run, &first, &end);
            size_t bytes = RawRowBytes(band.format, end - first);
            if (index >= 0)
                ComposeHeldColumns(band, index, first, end - first, band.format, at);
            else
                memcpy(at, stretch.unheld.data() + unheld + RawRowBytes(band.format, first), bytes);
            at += bytes;
        }
        if (index < 0) unheld += band.rawBytes;
        JSAMPROW row = scratch;
        jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    return true;
}

// Reads the coded runs' coefficients back (iMCU rows first to end - 1) and
// puts those of the changed blocks in place of the input's in rows.
static bool ReplaceBlocks(LibjpegReader *reader, JpegScanCopy *kept, const MemoryJpeg &jpeg,
                          const HeldStretch &stretch, const std::vector<McuColumns> &runs, int first, int end,
                          const std::vector<std::vector<unsigned char>> &changed, BlockRows &rows) {
    jpeg_decompress_struct &coded = reader->info;
    if (setjmp(reader->error.jump)) return false;
    jpeg_create_decompress(&coded);
    reader->created = true;
    jpeg_mem_src(&coded, jpeg.bytes, jpeg.size);
    jpeg_read_header(&coded, TRUE);
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&coded);
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&coded);
    for (const ScanComponent &component : kept->components) {
        int c = component.index;
        const jpeg_component_info &info = coded.comp_info[c];
        int width = static_cast<int>(info.width_in_blocks), runBlocks = 0;
        for (const McuColumns &run : runs) runBlocks += (run.end - run.first) * component.h;
        if (width > runBlocks) return false;
        int skip = (first - stretch.heldFirst) * component.v;
        int count = (end - first) * component.v;
        size_t at = static_cast<size_t>(first - rows.first) * component.v;
        for (int row = 0; row < count && row < static_cast<int>(info.height_in_blocks); row++) {
            JBLOCKROW from = (*coded.mem->access_virt_barray)(common, arrays[c], static_cast<JDIMENSION>(row), 1,
                                                              FALSE)[0];
            const unsigned char *flags = changed[c].data() + static_cast<size_t>(skip + row) * component.columns;
            Block *to = rows.blocks[c].data() + (at + row) * component.columns;
            // Block column of the coded runs, and of the input.
            int column = 0;
            for (const McuColumns &run : runs)
                for (int in = run.first * component.h; in < run.end * component.h && column < width; in++, column++)
                    if (flags[in]) memcpy(to[in].coefficients, from[column], sizeof(JBLOCK));
        }
    }
    return true;
}

// Codes MCUs first to end - 1 of rows, with the restarts before them.
template <class Writer>
static bool CodeMcus(JpegScanCopy *kept, BlockRows &rows, int first, int end, int *predictors, Writer &writer) {
    for (int mcu = first; mcu < end; mcu++) {
        if (RestartBefore(kept, mcu)) {
            writer.Marker(RestartMarker(kept, mcu));
            memset(predictors, 0, MAX_COMPS_IN_SCAN * sizeof *predictors);
        }
        int mcuRow = mcu / kept->mcusPerRow, mcuColumn = mcu % kept->mcusPerRow;
        for (size_t i = 0; i < kept->components.size(); i++) {
            const ScanComponent &component = kept->components[i];
            for (int y = 0; y < component.v; y++)
                for (int x = 0; x < component.h; x++)
                    if (!CodeBlock(writer, rows.At(component, mcuRow, mcuColumn, y, x), &predictors[i],
                                   *component.dc, *component.ac))
                        return false;
        }
    }
    return true;
}

// Codes a stretch's segment a few iMCU rows at a time: their blocks are
// decoded again from the input (or are those kept), those that cover a
// changed pixel are replaced by those of the rows as the plug-in left them
// (CodeRowsAsJpeg, of the MCU columns that hold them), and all are coded; then the MCU after the stretch, whose DC difference is
// against a block that may have changed. libjpeg downsamples and transforms
// each iMCU row on its own, so the blocks of a few rows are those of the
// whole stretch's. The DC predictors start as the input's at the segment's
// first MCU, and the restarts inside it are written.
template <class Writer>
static bool CodeStretch(JpegScanCopy *kept, const Segment &segment, const RowBand &band, Writer &writer) {
    HeldStretch &stretch = kept->stretches[segment.stretch];
    bool any = false;
    std::vector<std::vector<unsigned char>> changed = ChangedBlocks(kept, stretch, band, &any);
    std::vector<unsigned char> scratch(band.rawBytes);
    int predictors[MAX_COMPS_IN_SCAN];
    memcpy(predictors, stretch.starts[stretch.firstMcuRow - stretch.heldFirst].predictors, sizeof predictors);
    size_t unheld = 0;
    BlockRows chunk;
    BlockRows &rows = kept->keepBlocks ? stretch.blocks : chunk;
    for (int first = stretch.firstMcuRow; first < stretch.endMcuRow; first += kChunkMcuRows) {
        int end = std::min(first + kChunkMcuRows, stretch.endMcuRow);
        int endMcu = end == stretch.endMcuRow ? segment.end : end * kept->mcusPerRow;
        int firstRow = first * kept->mcuRows;
        int count = std::min(end * kept->mcuRows, stretch.firstRow + stretch.rows) - firstRow;
        if (!kept->keepBlocks) {
            StartBlockRows(kept, rows, first);
            if (!DecodeMcus(kept, stretch, endMcu, rows)) return false;
        }
        std::vector<McuColumns> runs;
        if (any) runs = ChangedMcuColumns(kept, stretch, changed, first, end);
        if (!runs.empty()) {
            MemoryJpeg jpeg;
            {
                LibjpegWriter coder;
                if (!CodeRowsAsJpeg(&coder, kept, stretch, band, runs, firstRow, count, unheld, scratch.data(),
                                    &jpeg))
                    return false;
            }
            LibjpegReader reader;
            if (!ReplaceBlocks(&reader, kept, jpeg, stretch, runs, first, end, changed, rows)) return false;
        }
        for (int y = firstRow; y < firstRow + count; y++)
            if (HeldRowIndex(band, y) < 0) unheld += band.rawBytes;
        if (!CodeMcus(kept, rows, first * kept->mcusPerRow, endMcu, predictors, writer)) return false;
    }
    return true;
}

static bool RecodeColour(JpegScanCopy *kept, const RowBand &band);

// Room in the memory budget for the coded segments at their largest, taken
// without waiting (the job holds its rows already); false when there is none.
static bool ReserveCodedBits(JpegScanCopy *kept) {
    ReleaseImageMemory(kept->codedMemory.bytes);
    kept->codedMemory.bytes = 0;
    size_t blocksPerMcu = 0;
    for (const ScanComponent &component : kept->components)
        blocksPerMcu += static_cast<size_t>(component.h) * component.v;
    size_t mcus = 0;
    for (const Segment &segment : kept->segments)
        if (segment.stretch >= 0) mcus += static_cast<size_t>(segment.end - segment.first);
    size_t bytes = mcus * blocksPerMcu * CodedBits::kMostBytesPerBlock;
    if (!TryReserveImageMemory(bytes)) return false;
    kept->codedMemory.bytes = bytes;
    return true;
}

bool RecodeJpegScanCopy(JpegScanCopy *kept, const RowBand &band, bool colour) {
    kept->colour = colour;
    if (colour) return RecodeColour(kept, band);
    bool keep = ReserveCodedBits(kept);
    CodeCheck check;
    for (Segment &segment : kept->segments) {
        if (segment.stretch < 0) continue;
        if (!keep) {
            if (!CodeStretch(kept, segment, band, check)) return false;
            continue;
        }
        segment.coded.reset(new CodedBits);
        if (!CodeStretch(kept, segment, band, *segment.coded)) return false;
    }
    return true;
}

// Copies the input's coded data from from to to, no marker between them, at
// the writer's bit position.
static bool CopyBits(ByteSource &source, BitPosition from, BitPosition to, ScanWriter &writer) {
    if (!source.Seek(from.offset)) return false;
    int marker = 0;
    int64_t markerOffset = 0;
    if (from.offset == to.offset) {
        if (to.bit == from.bit) return true;
        int b = NextDataByte(source, &marker, &markerOffset);
        if (b < 0) return false;
        writer.Put(static_cast<unsigned>(b >> (8 - to.bit)), to.bit - from.bit);
        return true;
    }
    int b = NextDataByte(source, &marker, &markerOffset);
    if (b < 0) return false;
    writer.Put(static_cast<unsigned>(b), 8 - from.bit);
    // In step with the input: the stuffed bytes themselves.
    const unsigned char *bytes = nullptr;
    if (writer.Aligned()) {
        while (source.Offset() < to.offset) {
            size_t count = source.Span(&bytes, static_cast<size_t>(to.offset - source.Offset()));
            if (count == 0) return false;
            writer.Raw(bytes, count);
            source.Skip(count);
        }
    } else {
        while (source.Offset() < to.offset) {
            size_t count = source.Span(&bytes, static_cast<size_t>(to.offset - source.Offset()));
            if (count == 0) return false;
            size_t i = 0;
            // Four bytes at a time while none is 0xFF.
            for (; i + 4 <= count; i += 4) {
                uint32_t word = static_cast<uint32_t>(bytes[i]) << 24 | static_cast<uint32_t>(bytes[i + 1]) << 16 |
                                static_cast<uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
                uint32_t inverse = ~word;
                if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) != 0) break;
                writer.PutWord(word);
            }
            for (; i < count && bytes[i] != 0xFF; i++) writer.Put(bytes[i], 8);
            source.Skip(i);
            if (i < count) {
                b = NextDataByte(source, &marker, &markerOffset);
                if (b < 0) return false;
                writer.Put(static_cast<unsigned>(b), 8);
            }
        }
    }
    if (source.Offset() != to.offset) return false;
    if (to.bit == 0) return true;
    b = NextDataByte(source, &marker, &markerOffset);
    if (b < 0) return false;
    writer.Put(static_cast<unsigned>(b >> (8 - to.bit)), to.bit);
    return true;
}

// Copies a segment's MCUs. Up to its first restart the data is moved to the
// writer's bit position; from there on input and output are in step (both
// start at a byte boundary after the marker), and the rest, restart markers
// included, is copied byte for byte.
static bool CopySegment(JpegScanCopy *kept, const Segment &segment, ByteSource &source, ScanWriter &writer) {
    if (RestartBefore(kept, segment.first)) writer.Marker(RestartMarker(kept, segment.first));
    int restart = FirstRestartWithin(kept, segment);
    const McuMark &start = MarkOf(kept, segment.first), &end = MarkOf(kept, segment.end);
    if (restart == segment.end) return CopyBits(source, start.start, end.endBefore, writer);
    const McuMark &middle = MarkOf(kept, restart);
    if (!CopyBits(source, start.start, middle.endBefore, writer)) return false;
    writer.Marker(RestartMarker(kept, restart));
    return CopyBits(source, middle.start, end.endBefore, writer);
}

static bool CopyHeader(JpegScanCopy *kept, FILE *file) {
    ByteSource source(kept->file);
    if (!source.Seek(0)) return false;
    std::vector<unsigned char> buffer(1 << 16);
    int64_t left = kept->scanStart;
    while (left > 0) {
        size_t count = left < static_cast<int64_t>(buffer.size()) ? static_cast<size_t>(left) : buffer.size();
        for (size_t i = 0; i < count; i++) {
            int b = source.Next();
            if (b < 0) return false;
            buffer[i] = static_cast<unsigned char>(b);
        }
        if (fwrite(buffer.data(), 1, count, file) != count) return false;
        left -= static_cast<int64_t>(count);
    }
    return true;
}

static bool WriteColour(JpegScanCopy *kept, FILE *file, std::string *error);

bool WriteJpegScanCopy(JpegScanCopy *kept, const RowBand &band, FILE *file, std::string *error) {
    struct stat status;
    if (fstat(fileno(kept->file), &status) != 0 || status.st_size != kept->fileSize) {
        *error = "the file changed while it was read";
        return false;
    }
    if (kept->colour) return WriteColour(kept, file, error);
    if (!CopyHeader(kept, file)) {
        *error = ferror(file) ? strerror(errno) : "the file changed while it was read";
        return false;
    }
    ScanWriter writer(file);
    ByteSource source(kept->file);
    for (const Segment &segment : kept->segments) {
        if (segment.coded != nullptr) {
            segment.coded->WriteTo(writer);
            continue;
        }
        bool done = segment.stretch >= 0 ? CodeStretch(kept, segment, band, writer)
                                         : CopySegment(kept, segment, source, writer);
        if (!done) {
            *error = segment.stretch >= 0 ? "cannot code the changed blocks" : "the file changed while it was read";
            return false;
        }
    }
    writer.Marker(JPEG_EOI);
    if (!writer.Flush()) {
        *error = strerror(errno);
        return false;
    }
    return true;
}

// ---- A gray file gaining colour ----
// Its result is written as YCbCr with every component sampled 1 x 1: the luma
// blocks are the gray file's (coded again with its own Huffman tables, so
// with the same codes), the chroma blocks are zero, which decodes to Cb = Cr
// = 128 and so to exactly the gray the file had, except in the changed
// blocks, which are coded from the result's colour with the gray's
// quantisation table for all three components.

// The changed rows coded as colour, as CodeRowsAsJpeg codes them as gray.
static bool CodeColourRowsAsJpeg(LibjpegWriter *writer, JpegScanCopy *kept, const HeldStretch &stretch,
                                 const RowBand &band, unsigned char *scratch, MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    if (setjmp(writer->error.jump)) return false;
    jpeg_create_compress(&out);
    writer->created = true;
    jpeg_mem_dest(&out, &jpeg->bytes, &jpeg->size);
    out.image_width = kept->info.image_width;
    out.image_height = static_cast<JDIMENSION>(stretch.rows);
    out.input_components = 3;
    out.in_color_space = JCS_RGB;
    jpeg_set_defaults(&out);
    const JQUANT_TBL *gray = kept->info.quant_tbl_ptrs[kept->info.comp_info[0].quant_tbl_no];
    unsigned int values[DCTSIZE2];
    for (int k = 0; k < DCTSIZE2; k++) values[k] = gray->quantval[k];
    jpeg_add_quant_table(&out, 0, values, 100, TRUE);
    jpeg_add_quant_table(&out, 1, values, 100, TRUE);
    for (int c = 0; c < 3; c++) out.comp_info[c].h_samp_factor = out.comp_info[c].v_samp_factor = 1;
    kept->chromaDc = *out.dc_huff_tbl_ptrs[1];
    kept->chromaAc = *out.ac_huff_tbl_ptrs[1];
    jpeg_start_compress(&out, TRUE);
    PixelFormat rgb = MakePixelFormat(MODEL_RGB, 8);
    size_t unheld = 0;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        int index = HeldRowIndex(band, y);
        if (index >= 0) {
            ComposeHeldRow(band, index, rgb, scratch);
        } else {
            const unsigned char *row = stretch.unheld.data() + unheld;
            for (int x = 0; x < band.width; x++) scratch[3 * x] = scratch[3 * x + 1] = scratch[3 * x + 2] = row[x];
            unheld += band.rawBytes;
        }
        JSAMPROW row = scratch;
        jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    return true;
}

// Puts the changed blocks of the coded rows in place: luma into the held
// blocks, chroma into the stretch's chroma.
static bool ReplaceColourBlocks(LibjpegReader *reader, JpegScanCopy *kept, const MemoryJpeg &jpeg,
                                HeldStretch &stretch, const std::vector<unsigned char> &changed) {
    jpeg_decompress_struct &coded = reader->info;
    if (setjmp(reader->error.jump)) return false;
    jpeg_create_decompress(&coded);
    reader->created = true;
    jpeg_mem_src(&coded, jpeg.bytes, jpeg.size);
    jpeg_read_header(&coded, TRUE);
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&coded);
    if (coded.num_components != 3) return false;
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&coded);
    int columns = kept->components[0].columns;
    int skip = stretch.firstMcuRow - stretch.heldFirst;
    std::vector<Block> *to[3] = {&stretch.held.blocks[0], &stretch.cb, &stretch.cr};
    for (int c = 0; c < 3; c++) {
        const jpeg_component_info &info = coded.comp_info[c];
        if (static_cast<int>(info.width_in_blocks) > columns) return false;
        int rows = stretch.endMcuRow - stretch.firstMcuRow;
        for (int row = 0; row < rows && row < static_cast<int>(info.height_in_blocks); row++) {
            JBLOCKROW from = (*coded.mem->access_virt_barray)(common, arrays[c], static_cast<JDIMENSION>(row), 1,
                                                              FALSE)[0];
            size_t at = static_cast<size_t>(skip + row) * columns;
            for (int column = 0; column < static_cast<int>(info.width_in_blocks); column++)
                if (changed[at + column]) memcpy((*to[c])[at + column].coefficients, from[column], sizeof(JBLOCK));
        }
    }
    return true;
}

// The three blocks of an MCU of the colour output, from the held stretch
// holding it as coded anew, else the gray block with neutral chroma.
static void ColourMcu(JpegScanCopy *kept, int mcu, const JCOEF *gray, const JCOEF *blocks[3]) {
    static const Block kNeutral = {};
    int mcuRow = mcu / kept->mcusPerRow, mcuColumn = mcu % kept->mcusPerRow;
    blocks[0] = gray;
    blocks[1] = blocks[2] = kNeutral.coefficients;
    for (HeldStretch &stretch : kept->stretches) {
        if (mcuRow < stretch.firstMcuRow || mcuRow >= stretch.endMcuRow) continue;
        size_t at = static_cast<size_t>(mcuRow - stretch.heldFirst) * kept->components[0].columns + mcuColumn;
        blocks[0] = stretch.held.blocks[0][at].coefficients;
        blocks[1] = stretch.cb[at].coefficients;
        blocks[2] = stretch.cr[at].coefficients;
    }
}

template <class Writer>
static bool CodeColourMcu(JpegScanCopy *kept, Writer &writer, const JCOEF *blocks[3], int predictors[3]) {
    const ScanComponent &gray = kept->components[0];
    return CodeBlock(writer, blocks[0], &predictors[0], *gray.dc, *gray.ac) &&
           CodeBlock(writer, blocks[1], &predictors[1], kept->chromaDcTable, kept->chromaAcTable) &&
           CodeBlock(writer, blocks[2], &predictors[2], kept->chromaDcTable, kept->chromaAcTable);
}

// Whether the tables hold every code the coded rows and the MCU after each
// need, their DC differences taken from the MCU before.
static bool ColourCodable(JpegScanCopy *kept) {
    CodeCheck check;
    for (HeldStretch &stretch : kept->stretches) {
        int first = stretch.firstMcuRow * kept->mcusPerRow;
        int end = stretch.endMcuRow * kept->mcusPerRow + 1;
        if (end > kept->mcuCount) end = kept->mcuCount;
        int predictors[3] = {};
        const JCOEF *blocks[3];
        if (first > 0 && !RestartBefore(kept, first)) {
            size_t at = static_cast<size_t>(stretch.firstMcuRow - 1 - stretch.heldFirst) *
                            kept->components[0].columns + kept->mcusPerRow - 1;
            predictors[0] = stretch.held.blocks[0][at].coefficients[0];
        }
        for (int mcu = first; mcu < end; mcu++) {
            if (RestartBefore(kept, mcu)) memset(predictors, 0, sizeof predictors);
            int mcuRow = mcu / kept->mcusPerRow, mcuColumn = mcu % kept->mcusPerRow;
            size_t at = static_cast<size_t>(mcuRow - stretch.heldFirst) * kept->components[0].columns + mcuColumn;
            ColourMcu(kept, mcu, stretch.held.blocks[0][at].coefficients, blocks);
            if (!CodeColourMcu(kept, check, blocks, predictors)) return false;
        }
    }
    return true;
}

static bool RecodeColour(JpegScanCopy *kept, const RowBand &band) {
    if (kept->info.num_components != 1) return false;
    for (HeldStretch &stretch : kept->stretches) {
        if (kept->keepBlocks) {
            stretch.held = std::move(stretch.blocks);
        } else {
            StartBlockRows(kept, stretch.held, stretch.heldFirst);
            if (!DecodeMcus(kept, stretch, stretch.heldEnd * kept->mcusPerRow, stretch.held)) return false;
        }
        stretch.cb.assign(stretch.held.blocks[0].size(), Block{});
        stretch.cr.assign(stretch.held.blocks[0].size(), Block{});
        bool any = false;
        std::vector<std::vector<unsigned char>> changed = ChangedBlocks(kept, stretch, band, &any);
        std::vector<unsigned char> scratch(3 * static_cast<size_t>(band.width));
        MemoryJpeg jpeg;
        {
            LibjpegWriter writer;
            if (!CodeColourRowsAsJpeg(&writer, kept, stretch, band, scratch.data(), &jpeg)) return false;
        }
        LibjpegReader reader;
        if (!ReplaceColourBlocks(&reader, kept, jpeg, stretch, changed[0])) return false;
    }
    if (kept->stretches.empty() || !BuildHuffmanTable(kept->chromaDc, true, &kept->chromaDcTable) ||
        !BuildHuffmanTable(kept->chromaAc, false, &kept->chromaAcTable))
        return false;
    return ColourCodable(kept);
}

const int kStartOfScan = 0xDA;

static void PutSegment(std::string &out, int marker, const std::string &body) {
    out += static_cast<char>(0xFF);
    out += static_cast<char>(marker);
    out += static_cast<char>((body.size() + 2) >> 8);
    out += static_cast<char>((body.size() + 2) & 0xFF);
    out += body;
}

static std::string HuffmanSegmentBody(int tableClass, int id, const JHUFF_TBL &table) {
    std::string body(1, static_cast<char>(tableClass << 4 | id));
    int count = 0;
    for (int length = 1; length <= 16; length++) {
        body += static_cast<char>(table.bits[length]);
        count += table.bits[length];
    }
    body.append(reinterpret_cast<const char *>(table.huffval), static_cast<size_t>(count));
    return body;
}

// The input's markers but its frame, tables, restart interval and Adobe
// APP14 (whose colour transform would describe the gray coding), then those
// of the colour coding.
static bool WriteColourHeader(JpegScanCopy *kept, FILE *file) {
    ByteSource source(kept->file);
    if (!source.Seek(0)) return false;
    std::string in;
    for (int64_t i = 0; i < kept->scanStart; i++) {
        int b = source.Next();
        if (b < 0) return false;
        in += static_cast<char>(b);
    }
    std::string out = in.substr(0, 2);
    size_t at = 2;
    for (;;) {
        while (at < in.size() && static_cast<unsigned char>(in[at]) == 0xFF && at + 1 < in.size() &&
               static_cast<unsigned char>(in[at + 1]) == 0xFF)
            at++;
        if (at + 4 > in.size() || static_cast<unsigned char>(in[at]) != 0xFF) return false;
        int marker = static_cast<unsigned char>(in[at + 1]);
        if (marker == kStartOfScan) break;
        size_t length = static_cast<unsigned char>(in[at + 2]) * 256u + static_cast<unsigned char>(in[at + 3]);
        if (at + 2 + length > in.size()) return false;
        bool adobe = marker == JPEG_APP0 + 14 && length >= 7 && in.compare(at + 4, 5, "Adobe") == 0;
        bool dropped = marker == 0xC0 || marker == 0xC1 || marker == 0xC4 || marker == 0xDB || marker == 0xDD || adobe;
        if (!dropped) out.append(in, at, 2 + length);
        at += 2 + length;
    }
    const JQUANT_TBL *gray = kept->info.quant_tbl_ptrs[kept->info.comp_info[0].quant_tbl_no];
    std::string quant;
    for (int id = 0; id < 2; id++) {
        quant += static_cast<char>(id);
        for (int k = 0; k < DCTSIZE2; k++) quant += static_cast<char>(gray->quantval[kNaturalOrder[k]]);
    }
    PutSegment(out, 0xDB, quant);
    jpeg_decompress_struct &info = kept->info;
    std::string frame = {8, static_cast<char>(info.image_height >> 8), static_cast<char>(info.image_height & 0xFF),
                         static_cast<char>(info.image_width >> 8), static_cast<char>(info.image_width & 0xFF), 3};
    for (int c = 0; c < 3; c++) frame += std::string{static_cast<char>(c + 1), 0x11, static_cast<char>(c > 0)};
    PutSegment(out, 0xC0, frame);
    const jpeg_component_info &component = info.comp_info[0];
    PutSegment(out, 0xC4,
               HuffmanSegmentBody(0, 0, *info.dc_huff_tbl_ptrs[component.dc_tbl_no]) +
                   HuffmanSegmentBody(1, 0, *info.ac_huff_tbl_ptrs[component.ac_tbl_no]) +
                   HuffmanSegmentBody(0, 1, kept->chromaDc) + HuffmanSegmentBody(1, 1, kept->chromaAc));
    if (kept->restartInterval > 0)
        PutSegment(out, 0xDD, std::string{static_cast<char>(kept->restartInterval >> 8),
                                          static_cast<char>(kept->restartInterval & 0xFF)});
    PutSegment(out, kStartOfScan, std::string{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
    return fwrite(out.data(), 1, out.size(), file) == out.size();
}

// Every MCU of the input decoded again and coded as colour, with the same
// restarts.
static bool WriteColourScan(JpegScanCopy *kept, FILE *file) {
    ScanReader reader(kept->file);
    if (!reader.Start(kept->scanStart)) return false;
    ScanWriter writer(file);
    const ScanComponent &gray = kept->components[0];
    int grayPredictor = 0, predictors[3] = {};
    Block block;
    const JCOEF *blocks[3];
    for (int mcu = 0; mcu < kept->mcuCount; mcu++) {
        if (RestartBefore(kept, mcu)) {
            if (!reader.PassMarker(RestartMarker(kept, mcu))) return false;
            writer.Marker(RestartMarker(kept, mcu));
            grayPredictor = 0;
            memset(predictors, 0, sizeof predictors);
        }
        block = Block{};
        if (!DecodeBlock(reader, block.coefficients, &grayPredictor, *gray.dc, *gray.ac) || !reader.WithinData())
            return false;
        ColourMcu(kept, mcu, block.coefficients, blocks);
        if (!CodeColourMcu(kept, writer, blocks, predictors)) return false;
    }
    if (!reader.PassMarker(JPEG_EOI)) return false;
    writer.Marker(JPEG_EOI);
    return writer.Flush();
}

static bool WriteColour(JpegScanCopy *kept, FILE *file, std::string *error) {
    if (!WriteColourHeader(kept, file) || !WriteColourScan(kept, file)) {
        *error = ferror(file) ? strerror(errno) : "the file changed while it was read";
        return false;
    }
    return true;
}

// Coding a JPEG scan's entropy-coded data: the block coder, and what it codes
// into: the file (with byte stuffing), a check that every symbol has a code,
// or coded bits kept for the file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "host/jpeg/jpeg_huffman.h"

namespace scan_copy {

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

// Ends the file with EOI and writes out what is left; false, with the
// system's reason in *error, when the output takes no more.
inline bool EndJpegFile(ScanWriter &writer, std::string *error) {
    writer.Marker(JPEG_EOI);
    if (writer.Flush()) return true;
    *error = strerror(errno);
    return false;
}

inline int BitLength(int magnitude) {
    return magnitude == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(magnitude));
}

// For each byte of a block's nonzero flags in natural order (those of
// coefficients 8 * byte to 8 * byte + 7), the same flags in zigzag order:
// eight lookups put a block's flags in coding order. Made when the program
// is compiled: made at start-up, it would cost every run, JPEG or not.
struct ZigzagFlags {
    uint64_t ofByte[8][256]{};
    constexpr ZigzagFlags() {
        int zigzag[DCTSIZE2]{};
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
inline constexpr ZigzagFlags kZigzagFlags;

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

}  // namespace scan_copy

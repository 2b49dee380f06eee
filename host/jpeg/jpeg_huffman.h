// The Huffman tables of a sequential JPEG scan as the scan copy reads and
// writes its coded data: each built once, with a look-up of the next few bits
// for decoding and each symbol's code for coding.
#pragma once

#include <cstdint>
#include <vector>

#include "host/jpeg/jpeg_library.h"

namespace scan_copy {

// The zigzag order of the coded coefficients, as indices into a block in
// natural (row by row) order; constexpr, for the tables made from it when
// the program is compiled (jpeg_scan_writer.h).
inline constexpr int kNaturalOrder[DCTSIZE2] = {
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

inline int Extend(int value, int bits) { return value < (1 << (bits - 1)) ? value - (1 << bits) + 1 : value; }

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
inline int WholeLength(uint32_t entry) { return static_cast<int>(entry & 63); }
inline uint32_t WholeMove(uint32_t entry) { return entry >> 6 & 0x1FFF; }
inline int WholeValue(uint32_t entry) { return static_cast<int32_t>(entry) >> 19; }
inline int CodeLength(uint32_t entry) { return static_cast<int>(entry >> 8 & 15); }
inline int CodeSymbol(uint32_t entry) { return static_cast<int>(entry >> 16 & 0xFF); }

// How an AC symbol moves along the block in zigzag order, packed: bits 0-6
// advance, the coefficients it covers (64: the end of the block, any symbol
// of zero length but ZRL's); bits 7-12 reach, such that the symbol at
// coefficient k is refused when k + reach > 64: a value past the block's
// last coefficient, or zeros up to or past it (odd, left to libjpeg).
inline uint32_t AcMove(int symbol) {
    uint32_t run = static_cast<uint32_t>(symbol) >> 4;
    if ((symbol & 15) != 0) return (run + 1) | (run + 1) << 7;
    if (run == 15) return 16 | 17u << 7;
    return DCTSIZE2;
}
inline int MoveAdvance(uint32_t move) { return static_cast<int>(move & 127); }
inline int MoveReach(uint32_t move) { return static_cast<int>(move >> 7 & 63); }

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

// Builds the codes as JPEG's Annex C assigns them; false for a table libjpeg
// refuses to decode with: counts that overflow the code space, or a DC table
// with a symbol above 15.
bool BuildHuffmanTable(const JHUFF_TBL &table, bool dc, HuffmanTable *out);

}  // namespace scan_copy

// The token walk of the PNG splice (host/png/png_splice.h): where no deflate
// block boundary lies near the changed rows (a flat screenshot's few long
// blocks, each of megabytes), the copy of the input's compressed rows starts
// and ends inside a block, at a token. The literal/length and distance codes
// of the blocks where the copy starts and ends are decoded, as zlib's puff.c
// decodes them but with a table for each code, and the uncompressed bytes
// only counted, not made.
//
// The copy then starts with a block header that repeats the header of the
// block it starts in, and ends with that block's end-of-block code: every
// block's literal/length code has one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "host/png/png_splice_idat.h"

// Where a deflate block (or a token) begins: after offset bytes of the
// uncompressed rows, at bit of the zlib stream (its header's bytes counted).
struct BlockBoundary {
    uint64_t offset = 0, bit = 0;
};

constexpr uint64_t kNoBlock = UINT64_MAX;

// Bits written least significant first, as deflate packs them.
struct BitWriter {
    std::vector<unsigned char> bytes;
    int used = 0;  // bits of the last byte; 0 when it is full
    void Put(uint32_t value, int count) {
        for (int i = 0; i < count; i++) {
            if (used == 0) bytes.push_back(0);
            bytes.back() = static_cast<unsigned char>(bytes.back() | ((value >> i) & 1) << used);
            used = (used + 1) & 7;
        }
    }
    // A Huffman code, its first bit the most significant.
    void PutCode(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; i--) Put(code >> i & 1, 1);
    }
    uint64_t Bits() const { return bytes.size() * 8 - (used == 0 ? 0 : 8 - used); }
    void Append(const BitWriter &other) {
        for (uint64_t i = 0; i < other.Bits(); i++) Put(other.bytes[i / 8] >> (i & 7) & 1, 1);
    }
};

// Stretches of the input's uncompressed rows the scan already inflated: the
// walk checks the bytes its tokens make there against them.
struct KnownRows {
    uint64_t offset = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
};

// Where the copy starts and ends inside blocks.
struct TokenCut {
    BlockBoundary start;       // the first token at or after the offset asked for
    BitWriter header;          // the header of start's block, marked not the last
    BlockBoundary end;         // the last token boundary at or before the offset asked for
    uint32_t endOfBlock = 0;   // the code of symbol 256 in end's block
    int endOfBlockLength = 0;
    // The bit that marks end's block the last one, when it is not start's
    // block: the copy clears it, as the stream goes on after the copy.
    uint64_t lastBlockBit = kNoBlock;
};

// Walks the input's deflate data (the stream of pieces, in file) from the
// last of boundaries (block beginnings found by inflating it, in stream
// order) at or before offset from: the first token at or after from starts
// the copy, the last token boundary at or before to ends it. From a block
// after the first, the walk moves on to the last of boundaries before to.
// False on anything odd: a stored block where the copy starts or ends, a
// code that decodes nothing, bytes unlike known's, a boundary at another
// offset than the walk's, the stream's end.
bool FindTokenCut(FILE *file, const std::vector<IdatPiece> &pieces, const std::vector<BlockBoundary> &boundaries,
                  uint64_t from, uint64_t to, const KnownRows (&known)[2], TokenCut *cut);

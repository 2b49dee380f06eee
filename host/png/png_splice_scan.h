// The scan of the PNG splice (host/png/png_splice.h): the input's zlib stream
// inflated once, with zlib's Z_BLOCK, to learn where its deflate blocks
// begin, and what the splice needs of it returned as one value, as zran.c
// returns its index. It runs beside pass 1 and shares nothing with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "host/pixel_format.h"
#include "host/png/png_splice_idat.h"

// The image as pass 1 reads it: size, the held (changed) rows, format.
struct SpliceImage {
    int width = 0, height = 0;
    int topRows = 0;      // rows 0 to topRows - 1 change
    int bottomStart = 0;  // rows bottomStart to height - 1 change
    PixelFormat format;
};

// Where a deflate block begins: after offset bytes of the uncompressed rows,
// at bit of the zlib stream (its header's bytes counted).
struct BlockBoundary {
    uint64_t offset = 0, bit = 0;
};

constexpr uint64_t kNoBlock = UINT64_MAX;

// What the scan found, all the writing needs of the input's stream.
struct StreamScan {
    std::vector<IdatPiece> pieces;  // where the stream lies in the file
    // The middle: the input's blocks copied as they are, from one boundary
    // at least 32 KiB past the row after the changed top rows (a copied block
    // may refer back that far) to the last boundary before the changed
    // bottom rows.
    BlockBoundary start, end;
    uint32_t middleAdler = 1;  // of the rows' bytes start to end
    // The copy shifts the middle's bits to the output's byte boundary. A
    // stored block's data must begin on a byte boundary, so the first stored
    // block's header is padded anew: its bit, kNoBlock when the copy is not
    // shifted or holds no stored block. After it the bits keep the input's
    // alignment.
    uint64_t repadBit = kNoBlock;
    // The middle's last bits as the output has them, which do not fill a
    // byte: the tail's deflate stream begins with them.
    int primeBits = 0, primeValue = 0;
    std::vector<unsigned char> head;        // the input's filtered rows from row topRows to start
    std::vector<unsigned char> tail;        // the input's filtered rows from end to row bottomStart
    std::vector<unsigned char> dictionary;  // the 32 KiB of rows before end (or all of them)
    // The input's filter type of each changed row: rows 0 to topRows - 1,
    // then bottomStart to height - 1.
    std::vector<unsigned char> filters;
    // The zlib level for the head and the tail, from the level the input's
    // zlib header says it was compressed at.
    int level = 3;
};

// A stored block's header is followed by padding to a byte boundary, then
// its length and the length's complement, two bytes each, then its data.
inline uint64_t StoredLengthBit(uint64_t headerBit) { return (headerBit + 3 + 7) / 8 * 8; }

// Reads the PNG file's header and image data (file is borrowed, and read
// from its start). Nothing when no splice can apply: another image than
// pass 1 reads, a damaged or odd stream, no block boundary where one is
// needed, blocks so long that more than the head, tail and slack would be
// held. Out of memory throws.
std::optional<StreamScan> ScanPngStream(FILE *file, const SpliceImage &image);

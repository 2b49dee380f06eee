// The IDAT chunks of the PNG splice (host/png/png_splice.h): the input's
// read as one zlib stream, their CRCs checked, and where each lies noted so
// that any stretch of the stream can be read again; the output's written
// from the pieces of its stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "host/pixel_format.h"

uint32_t Big32(const unsigned char *p);
void PutBig32(unsigned char *p, uint32_t value);

// Where an IDAT chunk's data lies in the file and in the zlib stream (the
// chunks' data, one after another).
struct IdatPiece {
    long fileOffset;
    uint64_t streamOffset;
    uint32_t length;
};

// The input's IDAT chunks as one stream; file is borrowed.
struct IdatReader {
    FILE *file;
    std::vector<IdatPiece> *pieces;  // each chunk begun, noted
    uint32_t left = 0;               // data bytes left in the current chunk
    uint32_t crc = 0;
    uint64_t streamOffset = 0;
    bool ended = false;  // the chunk after the last IDAT was reached
    long nextChunk = -1; // once ended: where that chunk begins in the file
    bool bad = false;    // a CRC is wrong, or the file ends or cannot be read
};

// Reads the file from its signature up to the first IDAT's data: the image
// must be the one pass 1 reads (width, height, format), not interlaced.
bool ReachImageData(IdatReader &reader, int width, int height, const PixelFormat &format);
// Up to most bytes of the stream; 0 at its end or on a fault (reader.bad).
size_t ReadIdatData(IdatReader &reader, unsigned char *buffer, size_t most);

// Bytes offset to offset + bytes of the stream whose chunks are pieces, read
// again from file.
bool ReadStreamBytes(FILE *file, const std::vector<IdatPiece> &pieces, uint64_t offset, size_t bytes,
                     unsigned char *buffer);
// The stream's bits from to from + count (8 at most), the first the lowest.
bool ReadStreamBits(FILE *file, const std::vector<IdatPiece> &pieces, uint64_t from, int count, int *value);

// The output's IDAT chunks, each full one written as it fills; file is borrowed.
struct IdatWriter {
    FILE *file;
    std::vector<unsigned char> data;  // the chunk being filled
    bool ok = true;                   // every write so far succeeded
};

void PutIdatBytes(IdatWriter &writer, const unsigned char *bytes, size_t count);
// Moves compressed blocks into the chunks, leaving none behind.
void PutIdatBlocks(IdatWriter &writer, std::vector<std::vector<unsigned char>> &blocks);
// Writes the last IDAT chunk, then IEND.
void EndIdatChunks(IdatWriter &writer);

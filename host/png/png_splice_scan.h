// The scan of the PNG splice (host/png/png_splice.h): the input's zlib stream
// inflated once, giving pass 1 its held rows and the splice where the deflate
// blocks begin, and what the splice needs of it returned as one value, as
// zran.c returns its index.
//
// zlib's inflate stops at every block boundary (Z_BLOCK) but is slow; ISA-L's
// is more than twice as fast but passes over them. So zlib inflates the start
// of the stream up to the first boundary the middle can start at, ISA-L the
// middle, and zlib again from a boundary shortly before the changed bottom
// rows to the end. ISA-L shows a boundary only when it stops inside the next
// block's header for want of input, so shortly before the bottom rows it is
// fed a byte at a time until it does, and zlib takes over there, primed with
// the window and the bits of the boundary's byte (as zran.c primes an access
// point).
//
// A large image's middle can also be cut inside blocks
// (host/png/png_splice_tokens.h), which needs no boundary past the one
// before the middle's start: once no boundary splice can apply inside a
// long block, ISA-L inflates the stream again from its start when its
// compressed bytes are still held (a flat image's), the bytes already
// scanned passed over.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "host/pixel_format.h"
#include "host/plugin_host.h"
#include "host/png/png_splice_idat.h"
#include "host/png/png_splice_tokens.h"

// The image as pass 1 reads it: size, the held (changed) rows, format.
struct SpliceImage {
    int width = 0, height = 0;
    int topRows = 0;      // rows 0 to topRows - 1 change
    int bottomStart = 0;  // rows bottomStart to height - 1 change
    PixelFormat format;
};

// The rows' bytes from which an input whose blocks leave no middle is
// spliced inside its blocks (host/png/png_splice_tokens.h) or compressed
// anew, rather than encoded in full by libpng: a small one's full encode
// costs little, and chooses each row's filter.
constexpr uint64_t kLargeRows = 1 << 20;

// What the scan found, all the writing needs of the input's stream.
struct StreamScan {
    std::vector<IdatPiece> pieces;  // where the stream lies in the file
    // The middle: the input's blocks copied as they are, from one boundary
    // at least 32 KiB past the row after the changed top rows (a copied block
    // may refer back that far) to the last boundary before the changed
    // bottom rows. Or, for a large image whose blocks have no boundary
    // there (cut), from the first token at least 32 KiB past that row to
    // the last token boundary before the changed bottom rows.
    BlockBoundary start, end;
    // A cut inside blocks: the middle begins with cutHeader (the header of
    // the block start lies in, not marked the last), its copy clears the bit
    // lastBlockBit (kNoBlock: none) that marks the block it ends in the last,
    // and it ends with cutEnd: its bits before end in their byte, then the
    // end-of-block code of end's block, as far as they fill bytes.
    bool cut = false;
    BitWriter cutHeader;
    uint64_t lastBlockBit = kNoBlock;
    std::vector<unsigned char> cutEnd;
    uint32_t middleAdler = 1;  // of the rows' bytes start to end
    // The middle's bits keep the input's alignment in a byte (the head ends
    // with an empty block of the length that makes it so), so that stored
    // blocks in it stay stored blocks. Its last bits (a cut's end-of-block
    // code's among them), which do not fill a byte, begin the tail's deflate
    // stream.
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
    // False when the rows were read but no splice can apply (no block
    // boundary where one is needed, blocks too long to hold).
    bool spliceable = false;
    uint64_t total = 0;        // the rows' bytes
    uint32_t totalAdler = 1;   // their Adler-32
    long nextChunk = -1;    // the file offset of the chunk after the image data
    int highestIndex = -1;  // a palette image's highest index in the rows not held
};

// Reads the PNG file's header and image data (file is borrowed, and read
// from its start), the held rows into band (InitRowBand has set its size,
// held rows and format; not interlaced, not whole). Nothing when the rows
// were not read: another image than band's, or a stream that is damaged or
// odd in any way (libpng then reads them and says what is wrong). Out of
// memory throws.
std::optional<StreamScan> ScanPngStream(FILE *file, RowBand &band);

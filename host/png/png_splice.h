// PNG output that keeps the input's own compressed rows: the filter changes
// only the top and bottom rows, so the deflate blocks of the rows between
// them are copied from the input bit for bit, and only the rows around the
// changes are filtered and compressed anew.
//
// The output's zlib stream is three pieces: the head (the changed top rows,
// the row after them, whose filter refers to the row above it, and the
// input's own filtered bytes up to a deflate block boundary at least 32 KiB
// further on, as a copied block may refer back that far), the middle (the
// input's blocks, copied as bytes: the head ends with an empty block of the
// length that puts the middle's first bit where it lies in the input's byte,
// so that stored blocks, whose data lies on byte boundaries, stay right)
// and the tail (from the last block boundary before the changed bottom rows
// to the end, compressed with the 32 KiB before it as its dictionary).
//
// Where the input's blocks leave no boundary there (a flat screenshot's few
// long blocks), a large image's middle is cut inside them
// (host/png/png_splice_tokens.h): from a token at least 32 KiB past the
// head's changed rows, behind a copy of its block's header, to the last
// token boundary before the changed bottom rows, ended with its block's
// end-of-block code. Failing that, the whole stream is compressed anew.
//
// Pass 1 reads the rows through the splice's scan, which inflates the
// input's stream once (host/png/png_splice_scan.h) for the held rows and the
// block boundaries; libpng reads the chunks around the image data. Whenever
// anything is doubtful (an interlaced file, a format the output does not
// keep, no block boundary where one is needed, an odd stream) there is no
// plan, and the caller encodes every row as before; a damaged or odd stream
// is read again by libpng, which says what is wrong. Memory is the head and
// the tail, never the image.
//
// The parts: png_splice_rows.h (rows and filters), png_splice_idat.h (the
// IDAT chunks read and written), png_splice_scan.h (the scan, which returns
// what it found as one value), png_splice_tokens.h (the token walk that
// cuts inside blocks); png_splice.cpp plans and writes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/failure.h"
#include "host/pixel_format.h"
#include "host/plugin_host.h"

struct PngSplicePlan;

// One splice, from the reading of the input's compressed rows to the writing
// of the output's: it owns the input file read, what the scan found and the
// thread that compresses the tail, and its destructor waits for that thread
// before it releases them.
class PngSplice {
  public:
    // Reads the held rows of the PNG file at path into band (InitRowBand has
    // set its size, held rows and format; not interlaced), inflating its
    // image data once. Null when they were not read so: the caller reads
    // them with libpng. Otherwise *nextChunk is the file offset of the chunk
    // after the image data, and *highestIndex a palette image's highest
    // index in the rows not held (-1).
    static std::unique_ptr<PngSplice> ReadRows(const std::string &path, RowBand &band, long *nextChunk,
                                               int *highestIndex);
    ~PngSplice();
    PngSplice(const PngSplice &) = delete;
    PngSplice &operator=(const PngSplice &) = delete;

    // Once the plug-in has run on band: tells whether the result in format
    // out can be written as a splice; if so, the tail is being compressed on
    // a second thread. Nothing is written either way. band must outlive the splice.
    bool Plan(const RowBand &band, const PixelFormat &out);
    // Appends the IDAT chunks and IEND to file, which holds the PNG signature
    // and the chunks before the image data (name is its name in messages).
    // False with *failure when the file cannot be written, or the input cannot
    // be read again as it was planned.
    bool Write(FILE *file, const std::string &name, Failure *failure);

  private:
    explicit PngSplice(std::unique_ptr<PngSplicePlan> plan);
    std::unique_ptr<PngSplicePlan> plan_;
};

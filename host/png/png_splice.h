// PNG output that keeps the input's own compressed rows: the filter changes
// only the top and bottom rows, so the deflate blocks of the rows between
// them are copied from the input bit for bit, and only the rows around the
// changes are filtered and compressed anew.
//
// The output's zlib stream is three pieces: the head (the changed top rows,
// the row after them, whose filter refers to the row above it, and the
// input's own filtered bytes up to a deflate block boundary at least 32 KiB
// further on, as a copied block may refer back that far), the middle (the
// input's blocks, shifted to the output's bit position; a stored block's
// data lies on a byte boundary, so the first stored block's header, shifted,
// is padded anew, and after it the input's bytes are copied as they are)
// and the tail (from the last block boundary before the changed bottom rows
// to the end, compressed with the 32 KiB before it as its dictionary).
//
// The input's compressed stream is read on a second thread while pass 1
// reads the same file for the held rows, inflating it with zlib's Z_BLOCK to
// learn where the blocks start. Whenever anything is doubtful (an interlaced
// file, a format the output does not keep, no block boundary where one is
// needed, an odd stream) there is no plan, and the caller encodes every row
// as before. Memory is the head and the tail, never the image.
//
// The parts: png_splice_rows.h (rows and filters), png_splice_idat.h (the
// IDAT chunks read and written), png_splice_scan.h (the scan, which returns
// what it found as one value); png_splice.cpp plans and writes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/pixel_format.h"
#include "host/plugin_host.h"

struct PngSplicePlan;

// One splice, from the reading of the input's compressed rows to the writing
// of the output's: it owns the input file read, the reading and compressing
// threads and what they found, and its destructor waits for any work still
// running before it releases them.
class PngSplice {
  public:
    // Begins reading the compressed rows of the PNG file at path, which pass
    // 1 is about to read into band (InitRowBand has set its size, held rows
    // and format; not interlaced). Null when no splice can apply.
    static std::unique_ptr<PngSplice> Start(const std::string &path, const RowBand &band);
    ~PngSplice();
    PngSplice(const PngSplice &) = delete;
    PngSplice &operator=(const PngSplice &) = delete;

    // Once the plug-in has run on band: waits for the reading to end, and
    // tells whether the result in format out can be written as a splice; if
    // so, the tail is being compressed on a second thread. Nothing is written
    // either way. band must outlive the splice.
    bool Plan(const RowBand &band, const PixelFormat &out);
    // Appends the IDAT chunks and IEND to file, which holds the PNG signature
    // and the chunks before the image data (name is its name in messages).
    // False with *error when the file cannot be written, or the input cannot
    // be read again as it was planned.
    bool Write(FILE *file, const std::string &name, std::string *error);

  private:
    explicit PngSplice(std::unique_ptr<PngSplicePlan> plan);
    std::unique_ptr<PngSplicePlan> plan_;
};

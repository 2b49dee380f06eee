// A JPEG written again from its own quantised coefficients. They are read
// once, whole; the rows the plug-in may touch are decoded from them; after its
// run only the 8 x 8 blocks (of each component, after its subsampling) that
// cover a changed pixel are coded anew, and every other block is written back
// bit for bit, with the input's quantisation tables, sampling, colour space,
// progression and restart interval.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/jpeg/jpeg_codec.h"
#include "host/plugin_host.h"

struct JpegCoefficients;

enum JpegCoefficientsRead {
    JPEG_COEFFICIENTS_HELD,       // held, and the band's rows decoded from them
    JPEG_COEFFICIENTS_NOT_KEPT,   // a file they are not kept for, or one that failed: read it the usual way
    JPEG_COEFFICIENTS_TOO_LARGE,  // they would pass the memory budget with the band
    JPEG_COEFFICIENTS_NOT_CODABLE,  // values its coding cannot hold, or a quantisation value of 0: encode it whole
};

// Reads the JPEG file path's coefficients and fills band (as InitRowBand's
// radius and wholeImage say) with the held rows, exactly as libjpeg's full
// decode gives them; header and metadata as OpenJpegDecoder gives them. Kept
// for 8-bit gray, YCbCr or RGB files, Huffman or arithmetic coded, sequential
// or progressive, with quantisation tables of 8 or 16 bits and any sampling
// libjpeg reads; NOT_CODABLE when a coefficient is past what the file's
// coding holds (Huffman: DC -1024 to 1023, AC -1023 to 1023, 8-bit samples
// give no others) or a quantisation value is 0, which only a made-up file
// has. A damaged file is not kept, and its usual read says what is wrong with
// it, as it does for an image of more than maxPixels pixels (0: no limit). On
// HELD, *kept holds them until CloseJpegCoefficients.
JpegCoefficientsRead ReadJpegCoefficients(const std::string &path, int radius, bool wholeImage, long long maxPixels,
                                          RowBand &band, JpegHeader *header, JpegMetadata *metadata,
                                          JpegCoefficients **kept);

enum JpegCoefficientsRecode {
    JPEG_COEFFICIENTS_RECODED,      // ready to be written
    JPEG_COEFFICIENTS_UNCODABLE,    // a changed block past what the coding holds: encode the file whole
    JPEG_COEFFICIENTS_RECODE_FAILED,
};

// Codes anew the blocks that cover a pixel the plug-in changed in band (rows
// in the input's format) with the input's own quantisation tables. colour: a
// gray file whose result has colour, written as YCbCr sampled 1 x 1 whose
// luma is the gray file's, block for block, and whose chroma is zero (neutral)
// outside the changed blocks, every component with the gray's table.
JpegCoefficientsRecode RecodeJpegCoefficients(JpegCoefficients *kept, const RowBand &band, bool colour);
// Writes the whole file to file with metadata's markers, after
// RecodeJpegCoefficients: the input's quantisation tables, sampling, colour
// space (or YCbCr, as above), restart interval, arithmetic or Huffman coding
// (tables made for the image), progressive if it was.
bool WriteJpegCoefficients(JpegCoefficients *kept, const JpegMetadata &metadata, FILE *file, std::string *error);
void CloseJpegCoefficients(JpegCoefficients *kept);

// An owner that closes them (CloseJpegCoefficients) whatever ends its scope.
struct JpegCoefficientsDeleter {
    void operator()(JpegCoefficients *kept) const;
};
using JpegCoefficientsPtr = std::unique_ptr<JpegCoefficients, JpegCoefficientsDeleter>;

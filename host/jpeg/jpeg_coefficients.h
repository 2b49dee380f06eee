// A JPEG written again from its own quantised coefficients. They are read
// once, whole; the rows the plug-in may touch are decoded from them; after its
// run only the 8 x 8 blocks (of each component, after its subsampling) that
// cover a changed pixel are coded anew, and every other block is written back
// bit for bit, with the input's quantisation tables, sampling, colour space,
// progression and restart interval.
#pragma once

#include <cstdio>
#include <string>

#include "host/jpeg/jpeg_codec.h"
#include "host/plugin_host.h"

struct JpegCoefficients;

enum JpegCoefficientsRead {
    JPEG_COEFFICIENTS_HELD,       // held, and the band's rows decoded from them
    JPEG_COEFFICIENTS_NOT_KEPT,   // a file they are not kept for, or one that failed: read it the usual way
    JPEG_COEFFICIENTS_TOO_LARGE,  // they would pass the memory budget with the band
};

// Reads the JPEG file path's coefficients and fills band (as InitRowBand's
// radius and wholeImage say) with the held rows, exactly as libjpeg's full
// decode gives them; header and metadata as OpenJpegDecoder gives them. Kept
// only for 8-bit gray, YCbCr or RGB files whose coefficients any JPEG encoder
// can code again; a damaged file is not kept, and its usual read says what is
// wrong with it, as it does for an image of more than maxPixels pixels (0: no
// limit). On HELD, *kept holds them until CloseJpegCoefficients.
JpegCoefficientsRead ReadJpegCoefficients(const std::string &path, int radius, bool wholeImage, long long maxPixels,
                                          RowBand &band, JpegHeader *header, JpegMetadata *metadata,
                                          JpegCoefficients **kept);

// Codes anew the blocks that cover a pixel the plug-in changed in band (whose
// rows keep the input's format: gray stays gray) and writes the whole file to
// file with metadata's markers.
bool WriteJpegCoefficients(JpegCoefficients *kept, const RowBand &band, const JpegMetadata &metadata, FILE *file,
                           std::string *error);
void CloseJpegCoefficients(JpegCoefficients *kept);

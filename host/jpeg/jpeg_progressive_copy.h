// A progressive Huffman-coded JPEG written again scan by scan, as the scan
// copy (host/jpeg/jpeg_scan_copy.h) writes a sequential one: every scan is
// decoded once, to check it, to keep the blocks of the iMCU rows around the
// band (from which the band's rows are decoded) and to find the bit where the
// data of each stretch around the band starts and ends. After the plug-in's
// run, the blocks that cover a changed pixel are coded by libjpeg from its
// result with the input's quantisation tables, and in every scan the units of
// each stretch are coded anew from the held blocks with the scan's own
// Huffman tables; the coded data of every other unit is copied, moved to its
// new bit position. A scan whose tables (made for the input's own data) lack
// a code the new blocks need is coded anew whole with tables made for it
// (host/jpeg/jpeg_progressive_whole.h). The markers are the input's, byte for
// byte, its scans in its order. What is held: the band's rows, the blocks of
// the stretches, and a bit for each coefficient of the image (which
// coefficients the scans so far made nonzero: what a refinement scan's data
// means), as it was before each refinement scan.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/jpeg/jpeg_codec.h"
#include "host/plugin_host.h"

struct JpegProgressiveCopy;
struct JpegProgressiveCopyDeleter {
    void operator()(JpegProgressiveCopy *copy) const;
};
using JpegProgressiveCopyPtr = std::unique_ptr<JpegProgressiveCopy, JpegProgressiveCopyDeleter>;

enum JpegProgressiveCopyRead {
    JPEG_PROGRESSIVE_COPY_HELD,       // held, and the band's rows decoded
    JPEG_PROGRESSIVE_COPY_NOT_KEPT,   // not such a file, or anything odd in it: read it another way
    JPEG_PROGRESSIVE_COPY_TOO_LARGE,  // what it holds would pass the memory budget
};

// Reads the JPEG file path: a progressive Huffman-coded file of 8-bit gray
// (unsampled) or YCbCr/RGB whose scans send every coefficient's every bit,
// with tables of 8 bits, and nothing after its scans but EOI. Fills band (as
// InitRowBand's radius and wholeImage say) with the held rows, exactly as
// libjpeg's full decode gives them; header and metadata as OpenJpegDecoder
// gives them. A file with anything unexpected, or of more than maxPixels
// pixels (0: no limit), is NOT_KEPT, and its other reads say what is wrong
// with it.
JpegProgressiveCopyRead ReadJpegProgressiveCopy(const std::string &path, int radius, bool wholeImage,
                                                long long maxPixels, RowBand &band, JpegHeader *header,
                                                JpegMetadata *metadata, JpegProgressiveCopyPtr *kept);

// Codes anew the blocks that cover a pixel the plug-in changed in band (rows
// in the input's format), and every scan's stretches (or the whole scan).
// False when a changed block is past what Huffman coding holds: the file is
// then written another way.
bool RecodeJpegProgressiveCopy(JpegProgressiveCopy *kept, const RowBand &band);

// Writes the file: the input's markers, each scan's copied data and its
// stretches coded anew.
bool WriteJpegProgressiveCopy(JpegProgressiveCopy *kept, FILE *file, std::string *error);

// For tests: whether progressive files are kept scan by scan (else they
// take the coefficient road, as a file this copy declines does).
void SetJpegProgressiveCopyEnabled(bool enabled);
bool JpegProgressiveCopyEnabled();

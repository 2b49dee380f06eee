// A sequential Huffman-coded JPEG written again by copying its entropy-coded
// data. Only the iMCU rows the plug-in may touch are decoded to coefficients
// (and from them to the held rows); after its run, those rows are coded anew
// with the input's own Huffman tables, their changed blocks replaced, and the
// coded data of every other MCU is copied as it is, moved to its new bit
// position, with its byte stuffing redone (as zlib's gzjoin.c moves deflate
// data). The header up to the scan is the input's, byte for byte. What is held
// is the band's rows; their coefficients are decoded again from the input a
// few iMCU rows at a time whenever they are needed, not held beside them,
// unless they are few (a small image's): then they are kept from the scan's
// first reading on.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "host/jpeg/jpeg_codec.h"
#include "host/plugin_host.h"

struct JpegScanCopy;
struct JpegScanCopyDeleter {
    void operator()(JpegScanCopy *copy) const;
};
using JpegScanCopyPtr = std::unique_ptr<JpegScanCopy, JpegScanCopyDeleter>;

enum JpegScanCopyRead {
    JPEG_SCAN_COPY_HELD,       // held, and the band's rows decoded
    JPEG_SCAN_COPY_NOT_KEPT,   // not such a file, or anything odd in it: read it another way
    JPEG_SCAN_COPY_TOO_LARGE,  // the held rows would pass the memory budget
};

// Reads the JPEG file path: one interleaved baseline or extended sequential
// Huffman scan of 8-bit gray (unsampled) or YCbCr/RGB, followed by EOI.
// Fills band (as InitRowBand's radius and wholeImage say) with the held rows,
// exactly as libjpeg's full decode gives them; header and metadata as
// OpenJpegDecoder gives them. Every MCU of the scan is decoded once to check
// it and to find where each copied stretch begins; a file with anything
// unexpected, or of more than maxPixels pixels (0: no limit), is NOT_KEPT,
// and its other reads say what is wrong with it.
JpegScanCopyRead ReadJpegScanCopy(const std::string &path, int radius, bool wholeImage, long long maxPixels,
                                  RowBand &band, JpegHeader *header, JpegMetadata *metadata, JpegScanCopyPtr *kept);

// Codes anew the blocks that cover a pixel the plug-in changed in band (rows
// in the input's format). False when the input's Huffman tables lack a code
// the coded rows need: the file is then written another way. colour: a gray
// file whose result has colour, written as YCbCr whose luma is the gray
// file's and whose chroma is neutral outside the changed blocks.
bool RecodeJpegScanCopy(JpegScanCopy *kept, const RowBand &band, bool colour);

// A band whose blocks take at most this many bytes (as for a small image)
// keeps them from the first decode to the coding: larger ones are decoded
// again from the input a few iMCU rows at a time. Tests set it to 0 to take
// the second way with small images.
const size_t kWholeBandBlockBytes = 2 << 20;
void SetJpegScanCopyWholeBandBlockBytes(size_t bytes);

// Writes the file: the input's header, the coded rows and the copied data.
// band: as RecodeJpegScanCopy had it (the rows are coded again when the
// memory budget had no room to keep them coded).
bool WriteJpegScanCopy(JpegScanCopy *kept, const RowBand &band, FILE *file, std::string *error);

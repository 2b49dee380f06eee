// Rows as a PNG stores them, for the splice (host/png/png_splice.h): samples
// packed big-endian at the file's depth, behind a filter-type byte, and
// PNG's five filters over them.
#pragma once

#include <cstddef>

#include "host/pixel_format.h"

// One filtered row of a format and width: stride bytes (the filter type and
// the packed samples), and the bytes per pixel the filters count (at least 1).
struct PngRowSize {
    size_t stride;
    int bpp;
};

PngRowSize PngRowSizeOf(const PixelFormat &format, int width);

// Packs width pixels of raw samples (one byte per sample below 16 bits, two
// native-endian at 16) as the file stores them.
void PackPngRow(const PixelFormat &format, const unsigned char *raw, int width, unsigned char *packed);

// Unpacks a row as the file stores it into width pixels of raw samples, as
// libpng gives them with its packing and (on a little-endian host) swapping
// transforms: the inverse of PackPngRow.
void UnpackPngRow(const PixelFormat &format, const unsigned char *packed, int width, unsigned char *raw);

// Undoes filter type (0 to 4) on bytes of row in place, above being the row
// above it unfiltered.
void UnfilterPngRow(int type, unsigned char *row, const unsigned char *above, size_t bytes, int bpp);
// The same into out (which may be neither filtered nor above): the rows of
// a whole image go through here, so each filter has its own loop.
void UnfilterPngRowInto(int type, const unsigned char *filtered, const unsigned char *above, unsigned char *out,
                        size_t bytes, int bpp);

// Filters bytes of row with type against above into filtered, which takes
// the type byte first.
void FilterPngRow(int type, const unsigned char *row, const unsigned char *above, size_t bytes, int bpp,
                  unsigned char *filtered);

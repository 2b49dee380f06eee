// How the command-line host keeps a decoded row of an image file, how it turns
// such a row into the plug-in's blue, green, red row, and how it writes the
// plug-in's result back into the file's own kind of row.
#pragma once

#include <cstddef>
#include <cstdint>

enum ColourModel { MODEL_GRAY, MODEL_GRAY_ALPHA, MODEL_RGB, MODEL_RGBA, MODEL_PALETTE };

struct PaletteEntry {
    unsigned char red, green, blue, alpha;
};

// A raw row holds one sample per channel and pixel: one byte each up to 8 bits
// (values 0 to 2^depth - 1, not scaled), two bytes in host order at 16 bits.
// A palette row holds one index per pixel, one byte each.
struct PixelFormat {
    ColourModel model;
    int depth;          // bits per sample, or per index for a palette: 1, 2, 4, 8 or 16
    bool keyed;         // gray and RGB only: pixels of the key colour are transparent
    uint16_t key[3];    // red, green, blue of the key at depth (gray: its value three times)
    int paletteSize;    // entries in use, 1 to 256
    PaletteEntry palette[256];
};

// How decoders show a pixel whose index lies past the end of the palette
// (libpng keeps the palette zeroed beyond its last entry, and indices past the
// end of tRNS are opaque).
const PaletteEntry kPastPaletteEnd = {0, 0, 0, 255};

PixelFormat MakePixelFormat(ColourModel model, int depth);
int ChannelCount(ColourModel model);
// Bytes of one raw row of width pixels.
size_t RawRowBytes(const PixelFormat &format, int width);

// The plug-in's view of a raw row: 3 bytes a pixel, blue, green, red, 8 bits
// each (16-bit samples rounded to the nearest 8-bit value). Alpha and
// transparency are not part of it.
void RawRowToBgr(const PixelFormat &format, const unsigned char *raw, int width, unsigned char *bgr);

// The highest index among count palette indices of raw rows (-1 for none).
int HighestIndex(const unsigned char *raw, size_t count);
// Some palette images use indices past the end of their palette. Gives format
// entries up to highestIndex, each showing what decoders show for such pixels,
// so that a colour appended to the palette later never takes an index the
// image already uses and the output decodes as the input did.
void CoverPaletteIndices(PixelFormat &format, int highestIndex);

// The format the output needs, given the input's and the rows the plug-in
// changed (rows of raw and after, row after row, width pixels each; what
// the plug-in was lent is the raw row in blue, green, red, RawRowToBgr):
// the input's own format wherever it can hold every changed pixel exactly,
// otherwise the nearest richer one (gray to RGB, fewer than 8 bits to 8, a
// full palette to RGB or RGBA, a colour key that a new colour would hit to a
// real alpha channel). coverage, when given, holds each pixel's share of
// image (255: all image) for transparent corners, width bytes a row: a
// pixel left less than opaque needs alpha (palette entries with alpha, or an
// alpha channel of 8 bits at least, instead of a colour key).
PixelFormat PlanOutputFormat(const PixelFormat &in, const unsigned char *raw, const unsigned char *after, int width,
                             int rows,
                             const unsigned char *coverage = nullptr);

// 8-bit RGB with no colour key: such a row is lent to the plug-in as its
// samples swapped (SwapRedAndBlue), and back.
bool IsPlainRgb8(const PixelFormat &format);
// Three-byte pixels with their first and third bytes swapped, from one row
// to another (not the same).
void SwapRedAndBlue(const unsigned char *from, int width, unsigned char *to);

// Writes one output row: pixels whose blue, green, red differ between before
// and after take the new colour (at 16 bits v * 257) and keep their alpha;
// every other pixel keeps its exact samples, only carried over into out's
// format. before and after may be null: then no pixel of the row changed.
// With coverage (as above) a pixel whose coverage is below 255 has changed
// too, and a changed pixel's alpha is its own times its coverage / 255.
void ComposeRow(const PixelFormat &in, const PixelFormat &out, const unsigned char *raw, const unsigned char *before,
                const unsigned char *after, int width, unsigned char *outRaw,
                const unsigned char *coverage = nullptr);

// Whether the format can describe a pixel that is not fully opaque: an alpha
// channel, a colour key or a palette entry with alpha.
bool FormatMayBeTransparent(const PixelFormat &format);
// Whether every pixel of the raw row is fully opaque.
bool RowIsOpaque(const PixelFormat &format, const unsigned char *raw, int width);

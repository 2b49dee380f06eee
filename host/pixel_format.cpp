#include "host/pixel_format.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// One pixel's samples at one depth; alpha is the full value when the format
// has none.
struct Pixel {
    unsigned red, green, blue, alpha;
};

PixelFormat MakePixelFormat(ColourModel model, int depth) {
    PixelFormat format;
    memset(&format, 0, sizeof format);
    format.model = model;
    format.depth = depth;
    return format;
}

int ChannelCount(ColourModel model) {
    switch (model) {
    case MODEL_GRAY_ALPHA: return 2;
    case MODEL_RGB: return 3;
    case MODEL_RGBA: return 4;
    default: return 1;
    }
}

static int SampleBytes(const PixelFormat &format) { return format.depth == 16 ? 2 : 1; }

size_t RawRowBytes(const PixelFormat &format, int width) {
    return static_cast<size_t>(width) * ChannelCount(format.model) * SampleBytes(format);
}

static bool HasAlpha(ColourModel model) { return model == MODEL_GRAY_ALPHA || model == MODEL_RGBA; }
static bool IsGray(ColourModel model) { return model == MODEL_GRAY || model == MODEL_GRAY_ALPHA; }

// Palette colours are 8-bit whatever the index depth.
static int SampleDepth(const PixelFormat &format) { return format.model == MODEL_PALETTE ? 8 : format.depth; }

static unsigned MaxSample(int depth) { return (1u << depth) - 1; }

static unsigned ReadSample(const PixelFormat &format, const unsigned char *raw, size_t i) {
    if (format.depth != 16) return raw[i];
    uint16_t value;
    memcpy(&value, raw + 2 * i, 2);
    return value;
}

static void WriteSample(const PixelFormat &format, unsigned char *raw, size_t i, unsigned value) {
    if (format.depth != 16) {
        raw[i] = static_cast<unsigned char>(value);
        return;
    }
    uint16_t sample = static_cast<uint16_t>(value);
    memcpy(raw + 2 * i, &sample, 2);
}

// A sample of depth bits as the nearest 8-bit value; below 8 bits the scaling
// is exact (1 bit: 0 or 255, 2 bits: steps of 85, 4 bits: steps of 17).
static unsigned SampleTo8(unsigned value, int depth) {
    if (depth == 16) return (value * 255 + 32767) / 65535;
    if (depth == 8) return value;
    return value * 255 / MaxSample(depth);
}

// An 8-bit value at depth bits; below 8 bits only for values that fit exactly
// (ExactAtDepth), which the output plan ensures.
static unsigned SampleFrom8(unsigned value, int depth) {
    if (depth == 16) return value * 257;
    if (depth == 8) return value;
    return value / (255 / MaxSample(depth));
}

static bool ExactAtDepth(unsigned value8, int depth) { return depth >= 8 || value8 % (255 / MaxSample(depth)) == 0; }

// Carries a sample to a depth at least as deep. Formats only ever grow from
// below 8 bits to 8, so this is the exact 8-bit scaling or nothing.
static unsigned WidenSample(unsigned value, int from, int to) { return from == to ? value : SampleTo8(value, from); }

static bool IsKey(const PixelFormat &format, unsigned red, unsigned green, unsigned blue) {
    return format.keyed && red == format.key[0] && green == format.key[1] && blue == format.key[2];
}

static Pixel ReadPixel(const PixelFormat &format, const unsigned char *raw, int x) {
    size_t i = static_cast<size_t>(x) * ChannelCount(format.model);
    unsigned full = MaxSample(SampleDepth(format));
    Pixel pixel;
    switch (format.model) {
    case MODEL_GRAY:
    case MODEL_GRAY_ALPHA:
        pixel.red = pixel.green = pixel.blue = ReadSample(format, raw, i);
        pixel.alpha = format.model == MODEL_GRAY_ALPHA ? ReadSample(format, raw, i + 1) : full;
        break;
    case MODEL_RGB:
    case MODEL_RGBA:
        pixel.red = ReadSample(format, raw, i);
        pixel.green = ReadSample(format, raw, i + 1);
        pixel.blue = ReadSample(format, raw, i + 2);
        pixel.alpha = format.model == MODEL_RGBA ? ReadSample(format, raw, i + 3) : full;
        break;
    case MODEL_PALETTE: {
        const PaletteEntry &entry = raw[i] < format.paletteSize ? format.palette[raw[i]] : kPastPaletteEnd;
        pixel = {entry.red, entry.green, entry.blue, entry.alpha};
        break;
    }
    }
    if (IsKey(format, pixel.red, pixel.green, pixel.blue)) pixel.alpha = 0;
    return pixel;
}

static Pixel WidenPixel(Pixel pixel, int from, int to) {
    return {WidenSample(pixel.red, from, to), WidenSample(pixel.green, from, to), WidenSample(pixel.blue, from, to),
            WidenSample(pixel.alpha, from, to)};
}

static int FindPaletteEntry(const PixelFormat &format, Pixel pixel) {
    for (int i = 0; i < format.paletteSize; i++) {
        const PaletteEntry &entry = format.palette[i];
        if (entry.red == pixel.red && entry.green == pixel.green && entry.blue == pixel.blue &&
            entry.alpha == pixel.alpha)
            return i;
    }
    return -1;
}

// pixel at out's sample depth. A palette pixel is written as the index of its
// entry, which the output plan has put there.
static void WritePixel(const PixelFormat &format, unsigned char *raw, int x, Pixel pixel) {
    size_t i = static_cast<size_t>(x) * ChannelCount(format.model);
    switch (format.model) {
    case MODEL_GRAY_ALPHA: WriteSample(format, raw, i + 1, pixel.alpha); [[fallthrough]];
    case MODEL_GRAY: WriteSample(format, raw, i, pixel.red); break;
    case MODEL_RGBA: WriteSample(format, raw, i + 3, pixel.alpha); [[fallthrough]];
    case MODEL_RGB:
        WriteSample(format, raw, i, pixel.red);
        WriteSample(format, raw, i + 1, pixel.green);
        WriteSample(format, raw, i + 2, pixel.blue);
        break;
    case MODEL_PALETTE: {
        int index = FindPaletteEntry(format, pixel);
        raw[i] = static_cast<unsigned char>(index < 0 ? 0 : index);
        break;
    }
    }
}

// RGB to BGR, five pixels at a time with one byte shuffle where the processor
// has one, for as many pixels as that reaches without reading or writing past
// the row's end; returns the pixels done.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) static int SwapRedAndBlueSsse3(const unsigned char *raw, int width,
                                                                 unsigned char *bgr) {
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    int x = 0;
    // 16 bytes are read and written for the 15 of five pixels: the 16th is
    // the next step's (or the tail's) to write.
    for (; 3 * static_cast<size_t>(x) + 16 <= 3 * static_cast<size_t>(width); x += 5) {
        __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + 3 * static_cast<size_t>(x)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bgr + 3 * static_cast<size_t>(x)),
                         _mm_shuffle_epi8(pixels, swap));
    }
    return x;
}

// Asked once, when first needed: __builtin_cpu_supports would link
// libgcc's processor survey, which runs before main in every run and asks
// the processor its questions (each a trap to the hypervisor on a
// virtual machine).
static bool HasSsse3(void) {
    static const bool has = [] {
        unsigned eax, ebx, ecx, edx;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
    }();
    return has;
}

static int SwapRedAndBlueFast(const unsigned char *raw, int width, unsigned char *bgr) {
    return HasSsse3() ? SwapRedAndBlueSsse3(raw, width, bgr) : 0;
}
#else
static int SwapRedAndBlueFast(const unsigned char *, int, unsigned char *) { return 0; }
#endif

void SwapRedAndBlue(const unsigned char *from, int width, unsigned char *to) {
    int x = SwapRedAndBlueFast(from, width, to);
    for (; x < width; x++) {
        to[3 * x] = from[3 * x + 2];
        to[3 * x + 1] = from[3 * x + 1];
        to[3 * x + 2] = from[3 * x];
    }
}

// 8-bit gray or colour, the samples as they are: the rows of nearly every
// photo, lent and compared several times a run, so spared the pixel-by-pixel
// reading of every other format. Alpha is no part of the plug-in's view.
static void Raw8RowToBgr(const PixelFormat &format, const unsigned char *raw, int width, unsigned char *bgr) {
    int channels = ChannelCount(format.model);
    if (IsGray(format.model)) {
        for (int x = 0; x < width; x++, raw += channels, bgr += 3) bgr[0] = bgr[1] = bgr[2] = raw[0];
        return;
    }
    if (channels == 3) return SwapRedAndBlue(raw, width, bgr);
    for (int x = 0; x < width; x++, raw += channels, bgr += 3) {
        bgr[0] = raw[2];
        bgr[1] = raw[1];
        bgr[2] = raw[0];
    }
}

void RawRowToBgr(const PixelFormat &format, const unsigned char *raw, int width, unsigned char *bgr) {
    if (format.depth == 8 && format.model != MODEL_PALETTE) return Raw8RowToBgr(format, raw, width, bgr);
    int depth = SampleDepth(format);
    for (int x = 0; x < width; x++) {
        Pixel pixel = ReadPixel(format, raw, x);
        bgr[3 * x] = static_cast<unsigned char>(SampleTo8(pixel.blue, depth));
        bgr[3 * x + 1] = static_cast<unsigned char>(SampleTo8(pixel.green, depth));
        bgr[3 * x + 2] = static_cast<unsigned char>(SampleTo8(pixel.red, depth));
    }
}

int HighestIndex(const unsigned char *raw, size_t count) {
    int highest = -1;
    for (size_t i = 0; i < count; i++)
        if (raw[i] > highest) highest = raw[i];
    return highest;
}

void CoverPaletteIndices(PixelFormat &format, int highestIndex) {
    if (format.model != MODEL_PALETTE) return;
    for (; format.paletteSize <= highestIndex && format.paletteSize < 256; format.paletteSize++)
        format.palette[format.paletteSize] = kPastPaletteEnd;
}

// A pixel whose coverage is below full changed even where its colour is the
// same.
static bool PixelChanged(const unsigned char *before, const unsigned char *after, const unsigned char *coverage,
                         int x) {
    if (before == nullptr) return false;
    return memcmp(before + 3 * x, after + 3 * x, 3) != 0 || (coverage != nullptr && coverage[x] != 255);
}

// The pixel's own alpha (at any depth) times its coverage out of 255, rounded.
static unsigned CoveredAlpha(unsigned alpha, const unsigned char *coverage, int x) {
    if (coverage == nullptr) return alpha;
    return (alpha * coverage[x] + 127) / 255;
}

// The changed pixel's new colour at depth bits, with its old alpha carried
// from the input's depth and taken times its coverage.
static Pixel NewPixel(const unsigned char *after, const unsigned char *coverage, int x, Pixel old, int oldDepth,
                      int depth) {
    const unsigned char *bgr = after + 3 * x;
    return {SampleFrom8(bgr[2], depth), SampleFrom8(bgr[1], depth), SampleFrom8(bgr[0], depth),
            CoveredAlpha(WidenSample(old.alpha, oldDepth, depth), coverage, x)};
}

// Keyed formats keep a transparent pixel as it is even when the plug-in
// painted it: its colour is what makes it transparent, and alpha is kept.
static bool KeepsKeyedPixel(const PixelFormat &in, const PixelFormat &out, Pixel old) {
    return in.keyed && out.keyed && old.alpha == 0;
}

// 8-bit RGB in and out, with no colour key and no coverage (a photo kept in
// its format): each pixel its own samples, or the plug-in's colour where it
// changed, as the general road below gives them.
bool IsPlainRgb8(const PixelFormat &format) {
    return format.model == MODEL_RGB && format.depth == 8 && !format.keyed;
}

static void ComposeRgb8Row(const unsigned char *raw, const unsigned char *before, const unsigned char *after,
                           int width, unsigned char *outRaw) {
    size_t bytes = 3 * static_cast<size_t>(width);
    memcpy(outRaw, raw, bytes);
    if (before == nullptr) return;
    for (size_t i = 0; i < bytes; i += 3) {
        if (before[i] == after[i] && before[i + 1] == after[i + 1] && before[i + 2] == after[i + 2]) continue;
        outRaw[i] = after[i + 2];
        outRaw[i + 1] = after[i + 1];
        outRaw[i + 2] = after[i];
    }
}

void ComposeRow(const PixelFormat &in, const PixelFormat &out, const unsigned char *raw, const unsigned char *before,
                const unsigned char *after, int width, unsigned char *outRaw, const unsigned char *coverage) {
    if (coverage == nullptr && IsPlainRgb8(in) && IsPlainRgb8(out))
        return ComposeRgb8Row(raw, before, after, width, outRaw);
    int inDepth = SampleDepth(in);
    int outDepth = SampleDepth(out);
    for (int x = 0; x < width; x++) {
        bool changed = PixelChanged(before, after, coverage, x);
        if (!changed && in.model == MODEL_PALETTE && out.model == MODEL_PALETTE) {
            outRaw[x] = raw[x];  // the output palette starts with the input's entries
            continue;
        }
        Pixel old = ReadPixel(in, raw, x);
        if (changed && !KeepsKeyedPixel(in, out, old))
            WritePixel(out, outRaw, x, NewPixel(after, coverage, x, old, inDepth, outDepth));
        else
            WritePixel(out, outRaw, x, WidenPixel(old, inDepth, outDepth));
    }
}

static int IndexDepthFor(int entries) {
    if (entries <= 2) return 1;
    if (entries <= 4) return 2;
    if (entries <= 16) return 4;
    return 8;
}

static bool PaletteHasAlpha(const PixelFormat &format) {
    for (int i = 0; i < format.paletteSize; i++)
        if (format.palette[i].alpha != 255) return true;
    return false;
}

// Adds the changed pixel's colour, with its old alpha, to out's palette.
// Returns false when the palette has no room left.
static bool AddPaletteEntry(PixelFormat &out, Pixel pixel) {
    if (FindPaletteEntry(out, pixel) >= 0) return true;
    if (out.paletteSize == 256) return false;
    out.palette[out.paletteSize++] = {static_cast<unsigned char>(pixel.red), static_cast<unsigned char>(pixel.green),
                                      static_cast<unsigned char>(pixel.blue), static_cast<unsigned char>(pixel.alpha)};
    return true;
}

static ColourModel WithAlpha(ColourModel model) { return IsGray(model) ? MODEL_GRAY_ALPHA : MODEL_RGBA; }

// What the changed pixels ask of the format, apart from the colour key.
struct ChangeNeeds {
    bool colour;        // a changed pixel is not gray
    bool inexactGray;   // a changed gray value is not exact below 8 bits
    bool paletteFull;   // the new colours do not fit in 256 palette entries
    bool alpha;         // a changed pixel's coverage leaves it less opaque than it was
};

static void NoteChangedPixel(const PixelFormat &in, PixelFormat &out, Pixel old, const unsigned char *bgr,
                             const unsigned char *coverage, int x, ChangeNeeds &needs) {
    if (bgr[0] != bgr[1] || bgr[1] != bgr[2]) needs.colour = true;
    if (!ExactAtDepth(bgr[0], in.depth)) needs.inexactGray = true;
    unsigned alpha = CoveredAlpha(old.alpha, coverage, x);
    // Judged by the coverage, not by the alpha at the input's depth: an
    // opaque pixel of a 1-bit gray image (alpha 1) covered 178/255 rounds
    // back to 1 there, yet is less opaque, which only 8 bits can show.
    if (alpha != old.alpha || (coverage != nullptr && coverage[x] != 255 && old.alpha != 0)) needs.alpha = true;
    if (in.model == MODEL_PALETTE && !needs.paletteFull)
        needs.paletteFull = !AddPaletteEntry(out, {bgr[2], bgr[1], bgr[0], alpha});
}

static void ApplyChangeNeeds(const PixelFormat &in, PixelFormat &out, const ChangeNeeds &needs) {
    if (in.model == MODEL_PALETTE) {
        if (needs.paletteFull) {
            out.model = PaletteHasAlpha(out) ? MODEL_RGBA : MODEL_RGB;
            out.depth = 8;
        } else if (IndexDepthFor(out.paletteSize) > out.depth) {
            out.depth = IndexDepthFor(out.paletteSize);
        }
        return;
    }
    if (!IsGray(in.model)) return;
    if (needs.colour) out.model = HasAlpha(in.model) ? MODEL_RGBA : MODEL_RGB;
    if (out.depth < 8 && (needs.colour || needs.inexactGray)) out.depth = 8;
    for (int c = 0; c < 3; c++) out.key[c] = static_cast<uint16_t>(WidenSample(in.key[c], in.depth, out.depth));
}

// A changed pixel that stays opaque must not take the key colour, or it would
// turn transparent; then the output gets a real alpha channel instead.
static bool NewColourHitsKey(const PixelFormat &out, Pixel old, const unsigned char *bgr) {
    if (old.alpha == 0) return false;
    return IsKey(out, SampleFrom8(bgr[2], out.depth), SampleFrom8(bgr[1], out.depth), SampleFrom8(bgr[0], out.depth));
}

static const unsigned char *CoverageRow(const unsigned char *coverage, int width, int r) {
    return coverage == nullptr ? nullptr : coverage + static_cast<size_t>(r) * width;
}

// Pixels that turn (partly) transparent need an alpha channel: a palette
// holds it in its entries, other formats get one, 8 bits at least, and a
// colour key gives way to it (key-coloured pixels keep alpha 0).
static void ApplyAlphaNeed(PixelFormat &out, const ChangeNeeds &needs) {
    if (!needs.alpha || out.model == MODEL_PALETTE || HasAlpha(out.model)) return;
    out.model = WithAlpha(out.model);
    if (out.depth < 8) out.depth = 8;
    out.keyed = false;
    memset(out.key, 0, sizeof out.key);
}

PixelFormat PlanOutputFormat(const PixelFormat &in, const unsigned char *raw, const unsigned char *after, int width,
                             int rows, const unsigned char *coverage) {
    PixelFormat out = in;
    // Colour without a key, and no coverage: a changed pixel asks nothing of
    // the format (no gray to leave, no palette, no alpha to add), so the
    // rows need not be looked at.
    bool colour = in.model == MODEL_RGB || in.model == MODEL_RGBA;
    if (colour && !in.keyed && coverage == nullptr) return out;
    ChangeNeeds needs = {false, false, false, false};
    size_t rawBytes = RawRowBytes(in, width);
    size_t bgrBytes = 3 * static_cast<size_t>(width);
    std::vector<unsigned char> before(bgrBytes);
    for (int r = 0; r < rows; r++) {
        RawRowToBgr(in, raw + r * rawBytes, width, before.data());
        for (int x = 0; x < width; x++)
            if (PixelChanged(before.data(), after + r * bgrBytes, CoverageRow(coverage, width, r), x))
                NoteChangedPixel(in, out, ReadPixel(in, raw + r * rawBytes, x), after + r * bgrBytes + 3 * x,
                                 CoverageRow(coverage, width, r), x, needs);
    }
    ApplyChangeNeeds(in, out, needs);
    ApplyAlphaNeed(out, needs);
    if (!out.keyed) return out;
    for (int r = 0; r < rows; r++) {
        RawRowToBgr(in, raw + r * rawBytes, width, before.data());
        for (int x = 0; x < width; x++) {
            const unsigned char *rowCoverage = CoverageRow(coverage, width, r);
            if (!PixelChanged(before.data(), after + r * bgrBytes, rowCoverage, x)) continue;
            if (!NewColourHitsKey(out, ReadPixel(in, raw + r * rawBytes, x), after + r * bgrBytes + 3 * x)) continue;
            // Gray with alpha has no depth below 8 bits.
            out.model = WithAlpha(out.model);
            out.keyed = false;
            if (out.depth < 8) out.depth = 8;
            return out;
        }
    }
    return out;
}

bool FormatMayBeTransparent(const PixelFormat &format) {
    return HasAlpha(format.model) || format.keyed || (format.model == MODEL_PALETTE && PaletteHasAlpha(format));
}

bool RowIsOpaque(const PixelFormat &format, const unsigned char *raw, int width) {
    unsigned full = MaxSample(SampleDepth(format));
    for (int x = 0; x < width; x++)
        if (ReadPixel(format, raw, x).alpha != full) return false;
    return true;
}

/*
 * Converts PNG rows between the file's stored form and raw samples, and applies or undoes PNG's
 * per-row filters. PngRowSizeOf gives the stride and the filter bpp that the other functions take.
 * FilterPngRow and UnfilterPngRow share Predict, so a row filtered and then unfiltered against the
 * same unfiltered row above comes back unchanged. UnfilterPngRowInto gives the same result as
 * UnfilterPngRow, with one loop per filter type and the bpp fixed at compile time for the common
 * values.
 */
#include "host/png/png_splice_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

PngRowSize PngRowSizeOf(const PixelFormat &format, int width) {
    int bits = ChannelCount(format.model) * format.depth;
    // For example, three channels at depth 8 and width 10 give bits 24, stride 1 + 30 = 31 and bpp
    // 3; one channel at depth 1 gives stride 1 + 2 = 3 and bpp 1, because sub-byte pixels are
    // filtered a byte at a time.
    return {1 + (static_cast<size_t>(width) * bits + 7) / 8, std::max(1, bits / 8)};
}

void PackPngRow(const PixelFormat &format, const unsigned char *raw, int width, unsigned char *packed) {
    size_t samples = static_cast<size_t>(width) * ChannelCount(format.model);
    if (format.depth == 8) {
        memcpy(packed, raw, samples);
    } else if (format.depth == 16) {
        for (size_t i = 0; i < samples; i++) {
            uint16_t value;
            // memcpy reads the native-endian sample without an aligned load; the high byte is then
            // written first.
            memcpy(&value, raw + 2 * i, 2);
            packed[2 * i] = static_cast<unsigned char>(value >> 8);
            packed[2 * i + 1] = static_cast<unsigned char>(value);
        }
    } else {
        size_t bytes = (samples * format.depth + 7) / 8;
        // Cleared first because the samples are OR-ed in.
        memset(packed, 0, bytes);
        for (size_t i = 0; i < samples; i++) {
            size_t bit = i * format.depth;
            // The first sample takes the byte's most significant bits: at depth 2, sample 5 has
            // bit 10, so it goes to byte 1 shifted left by 4.
            packed[bit / 8] |= static_cast<unsigned char>(raw[i] << (8 - format.depth - bit % 8));
        }
    }
}

void UnpackPngRow(const PixelFormat &format, const unsigned char *packed, int width, unsigned char *raw) {
    size_t samples = static_cast<size_t>(width) * ChannelCount(format.model);
    if (format.depth == 8) {
        memcpy(raw, packed, samples);
    } else if (format.depth == 16) {
        for (size_t i = 0; i < samples; i++) {
            uint16_t value = static_cast<uint16_t>(packed[2 * i] << 8 | packed[2 * i + 1]);
            memcpy(raw + 2 * i, &value, 2);
        }
    } else {
        // At depth 4, for example, the mask is 0x0F.
        unsigned mask = (1u << format.depth) - 1;
        for (size_t i = 0; i < samples; i++) {
            size_t bit = i * format.depth;
            raw[i] = static_cast<unsigned char>(packed[bit / 8] >> (8 - format.depth - bit % 8) & mask);
        }
    }
}

static unsigned char Paeth(int left, int up, int upLeft) {
    // p is compared with each neighbour; ties go to left, then to up.
    int p = left + up - upLeft;
    int pa = abs(p - left), pb = abs(p - up), pc = abs(p - upLeft);
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(left);
    return static_cast<unsigned char>(pb <= pc ? up : upLeft);
}

// What filter type predicts for byte i of a row from the unfiltered bytes.
static int Predict(int type, const unsigned char *row, const unsigned char *above, size_t i, int bpp) {
    // Bytes in the first pixel have no left neighbour, so left and upLeft count as 0.
    int left = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0;
    int upLeft = i >= static_cast<size_t>(bpp) ? above[i - bpp] : 0;
    switch (type) {
    case 1: return left;
    case 2: return above[i];
    // The sum is floored when halved.
    case 3: return (left + above[i]) / 2;
    case 4: return Paeth(left, above[i], upLeft);
    default: return 0;
    }
}

void UnfilterPngRow(int type, unsigned char *row, const unsigned char *above, size_t bytes, int bpp) {
    // The loop runs forward, so row[i - bpp] is already unfiltered when Predict reads it; this is
    // what lets the row be undone in place.
    for (size_t i = 0; i < bytes; i++) row[i] = static_cast<unsigned char>(row[i] + Predict(type, row, above, i, bpp));
}

void FilterPngRow(int type, const unsigned char *row, const unsigned char *above, size_t bytes, int bpp,
                  unsigned char *filtered) {
    // The output is one byte longer than bytes, because the type byte comes first.
    filtered[0] = static_cast<unsigned char>(type);
    for (size_t i = 0; i < bytes; i++)
        filtered[1 + i] = static_cast<unsigned char>(row[i] - Predict(type, row, above, i, bpp));
}

// Paeth's predictor without branches the compiler cannot turn into selects.
static inline int PaethFast(int a, int b, int c) {
    // With a = left, b = up and c = upLeft, these equal Paeth's |p - a|, |p - b| and |p - c|, so
    // the result is the same.
    int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    int nearer = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : nearer;
}

template <int Bpp>
static void UnfilterWithBpp(int type, const unsigned char *f, const unsigned char *up, unsigned char *out,
                            size_t bytes, int runtimeBpp) {
    // Bpp 0 selects the value passed at run time.
    const size_t bpp = Bpp > 0 ? static_cast<size_t>(Bpp) : static_cast<size_t>(runtimeBpp);
    // For bytes before first, left and upLeft are 0, so Average adds up >> 1 and Paeth picks up.
    size_t first = std::min(bpp, bytes);
    switch (type) {
    case 1:
        memcpy(out, f, first);
        // out[i - bpp] has already been written, so out must not overlap f.
        for (size_t i = bpp; i < bytes; i++) out[i] = static_cast<unsigned char>(f[i] + out[i - bpp]);
        break;
    case 2:
        for (size_t i = 0; i < bytes; i++) out[i] = static_cast<unsigned char>(f[i] + up[i]);
        break;
    case 3:
        for (size_t i = 0; i < first; i++) out[i] = static_cast<unsigned char>(f[i] + (up[i] >> 1));
        for (size_t i = bpp; i < bytes; i++) out[i] = static_cast<unsigned char>(f[i] + ((out[i - bpp] + up[i]) >> 1));
        break;
    case 4:
        for (size_t i = 0; i < first; i++) out[i] = static_cast<unsigned char>(f[i] + up[i]);
        for (size_t i = bpp; i < bytes; i++)
            out[i] = static_cast<unsigned char>(f[i] + PaethFast(out[i - bpp], up[i], up[i - bpp]));
        break;
    default:
        // Any type past 4 is copied as if it were type 0.
        memcpy(out, f, bytes);
        break;
    }
}

void UnfilterPngRowInto(int type, const unsigned char *filtered, const unsigned char *above, unsigned char *out,
                        size_t bytes, int bpp) {
    // Six bpp values get a constant Bpp; any other bpp takes the runtime path.
    switch (bpp) {
    case 1: UnfilterWithBpp<1>(type, filtered, above, out, bytes, bpp); break;
    case 2: UnfilterWithBpp<2>(type, filtered, above, out, bytes, bpp); break;
    case 3: UnfilterWithBpp<3>(type, filtered, above, out, bytes, bpp); break;
    case 4: UnfilterWithBpp<4>(type, filtered, above, out, bytes, bpp); break;
    case 6: UnfilterWithBpp<6>(type, filtered, above, out, bytes, bpp); break;
    case 8: UnfilterWithBpp<8>(type, filtered, above, out, bytes, bpp); break;
    default: UnfilterWithBpp<0>(type, filtered, above, out, bytes, bpp); break;
    }
}

#include "host/png/png_splice_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

PngRowSize PngRowSizeOf(const PixelFormat &format, int width) {
    int bits = ChannelCount(format.model) * format.depth;
    return {1 + (static_cast<size_t>(width) * bits + 7) / 8, std::max(1, bits / 8)};
}

void PackPngRow(const PixelFormat &format, const unsigned char *raw, int width, unsigned char *packed) {
    size_t samples = static_cast<size_t>(width) * ChannelCount(format.model);
    if (format.depth == 8) {
        memcpy(packed, raw, samples);
    } else if (format.depth == 16) {
        for (size_t i = 0; i < samples; i++) {
            uint16_t value;
            memcpy(&value, raw + 2 * i, 2);
            packed[2 * i] = static_cast<unsigned char>(value >> 8);
            packed[2 * i + 1] = static_cast<unsigned char>(value);
        }
    } else {
        size_t bytes = (samples * format.depth + 7) / 8;
        memset(packed, 0, bytes);
        for (size_t i = 0; i < samples; i++) {
            size_t bit = i * format.depth;
            packed[bit / 8] |= static_cast<unsigned char>(raw[i] << (8 - format.depth - bit % 8));
        }
    }
}

static unsigned char Paeth(int left, int up, int upLeft) {
    int p = left + up - upLeft;
    int pa = abs(p - left), pb = abs(p - up), pc = abs(p - upLeft);
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(left);
    return static_cast<unsigned char>(pb <= pc ? up : upLeft);
}

// What filter type predicts for byte i of a row from the unfiltered bytes.
static int Predict(int type, const unsigned char *row, const unsigned char *above, size_t i, int bpp) {
    int left = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0;
    int upLeft = i >= static_cast<size_t>(bpp) ? above[i - bpp] : 0;
    switch (type) {
    case 1: return left;
    case 2: return above[i];
    case 3: return (left + above[i]) / 2;
    case 4: return Paeth(left, above[i], upLeft);
    default: return 0;
    }
}

void UnfilterPngRow(int type, unsigned char *row, const unsigned char *above, size_t bytes, int bpp) {
    for (size_t i = 0; i < bytes; i++) row[i] = static_cast<unsigned char>(row[i] + Predict(type, row, above, i, bpp));
}

void FilterPngRow(int type, const unsigned char *row, const unsigned char *above, size_t bytes, int bpp,
                  unsigned char *filtered) {
    filtered[0] = static_cast<unsigned char>(type);
    for (size_t i = 0; i < bytes; i++)
        filtered[1 + i] = static_cast<unsigned char>(row[i] - Predict(type, row, above, i, bpp));
}

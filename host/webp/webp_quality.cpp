#include "host/webp/webp_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// VP8's boolean entropy decoder (RFC 6386, section 7), enough for the
// frame header's first fields.
class BoolReader {
  public:
    BoolReader(const unsigned char *data, size_t size) : next_(data), end_(data + size) {
        value_ = Byte() << 8;
        value_ |= Byte();
    }
    int Bit(unsigned probability) {
        unsigned split = 1 + (((range_ - 1) * probability) >> 8);
        int bit = value_ >= split << 8;
        if (bit) {
            range_ -= split;
            value_ -= split << 8;
        } else {
            range_ = split;
        }
        while (range_ < 128) {
            value_ = (value_ << 1) & 0xFFFF;
            range_ <<= 1;
            if (++bits_ == 8) {
                bits_ = 0;
                value_ |= Byte();
            }
        }
        return bit;
    }
    int Literal(int bits) {
        int value = 0;
        while (bits-- > 0) value = value << 1 | Bit(128);
        return value;
    }
    // A flag, then, when it is set, a magnitude and its sign.
    int OptionalSigned(int bits) {
        if (!Bit(128)) return 0;
        int value = Literal(bits);
        return Bit(128) ? -value : value;
    }
    bool Overrun() const { return overrun_; }

  private:
    unsigned Byte() {
        if (next_ < end_) return *next_++;
        overrun_ = true;
        return 0;
    }
    const unsigned char *next_, *end_;
    unsigned value_ = 0, range_ = 255;
    int bits_ = 0;
    bool overrun_ = false;
};

// libwebp's encoder (src/enc/quant_enc.c, VP8SetSegmentParams): a quality
// becomes a compression factor c; a segment of susceptibility alpha (-127 to
// 127; 0 when the picture is one segment) is quantized at
// 127 (1 - c^(1 - amp alpha)), amp from the spatial noise shaping's strength,
// 50 by default. Its coarsest segment has alpha -127 (the susceptibilities
// are spread over the full range and clipped).
double QualityToCompression(double quality) {
    double linear = quality < 0.75 ? quality * (2. / 3.) : 2. * quality - 1.;
    return std::pow(linear, 1. / 3.);
}

int Quantizer(int quality, int alpha) {
    const double amp = 0.9 * 50 / 100. / 128.;
    double c = std::pow(QualityToCompression(quality / 100.), 1. - amp * alpha);
    return std::min(127, std::max(0, static_cast<int>(127. * (1. - c))));
}

// The highest quality whose quantizer for alpha is q (several qualities
// share one); else the nearest.
int QualityOf(int q, int alpha) {
    int best = 100;
    for (int quality = 100; quality >= 1; quality--) {
        int miss = std::abs(Quantizer(quality, alpha) - q), bestMiss = std::abs(Quantizer(best, alpha) - q);
        if (miss < bestMiss) best = quality;
    }
    return best;
}

}  // namespace

int EstimateVp8Quality(const unsigned char *vp8, size_t size) {
    // A key frame's tag (bit 0 clear), its start code, its size; then the
    // header, coded.
    if (size < 10 || (vp8[0] & 1) != 0 || vp8[3] != 0x9D || vp8[4] != 0x01 || vp8[5] != 0x2A) return -1;
    BoolReader header(vp8 + 10, size - 10);
    header.Literal(2);  // colour space, clamping
    int segments[4] = {0, 0, 0, 0};
    bool segmented = false, absolute = false;
    if (header.Bit(128)) {
        bool updateMap = header.Bit(128), updateData = header.Bit(128);
        if (updateData) {
            segmented = true;
            absolute = header.Bit(128);
            for (int &segment : segments) segment = header.OptionalSigned(7);
            for (int i = 0; i < 4; i++) header.OptionalSigned(6);  // loop filter levels
        }
        if (updateMap)
            for (int i = 0; i < 3; i++)
                if (header.Bit(128)) header.Literal(8);
    }
    header.Literal(1 + 6 + 3);  // filter type, level, sharpness
    if (header.Bit(128) && header.Bit(128))
        for (int i = 0; i < 8; i++) header.OptionalSigned(6);  // loop filter deltas
    header.Literal(2);  // partitions
    int base = header.Literal(7);
    if (header.Overrun()) return -1;
    if (!segmented) return QualityOf(base, 0);
    int coarsest = 0;
    for (int segment : segments) coarsest = std::max(coarsest, std::min(127, absolute ? segment : base + segment));
    return QualityOf(coarsest, -127);
}

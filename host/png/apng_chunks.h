// The animation chunks of a PNG as this room reads and writes them: acTL
// (how many frames, how many plays), fcTL (one frame's rectangle, delay and
// how it is laid on the canvas) and fdAT (a frame's compressed rows after a
// sequence number). libpng knows none of them; the frames' pixels are
// libpng's, each frame's rows handed to it as the image data of a PNG of the
// frame's own size.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

inline uint32_t ApngRead32(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

inline void ApngPut32(unsigned char *bytes, uint32_t value) {
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

// A chunk's CRC: over its type and its data.
inline uint32_t ApngChunkCrc(const char *type, const unsigned char *data, size_t length) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    if (length > 0) crc = crc32(crc, data, static_cast<uInt>(length));
    return static_cast<uint32_t>(crc);
}

// A whole chunk (length, type, data, CRC) appended to out.
inline void ApngAppendChunk(std::string &out, const char *type, const unsigned char *data, size_t length) {
    unsigned char word[4];
    ApngPut32(word, static_cast<uint32_t>(length));
    out.append(reinterpret_cast<const char *>(word), 4);
    out.append(type, 4);
    if (length > 0) out.append(reinterpret_cast<const char *>(data), length);
    ApngPut32(word, ApngChunkCrc(type, data, length));
    out.append(reinterpret_cast<const char *>(word), 4);
}

enum { kApngAnimationControlBytes = 8, kApngFrameControlBytes = 26 };

// How a frame's rectangle is left before the next frame is drawn.
enum ApngDispose { APNG_DISPOSE_NONE = 0, APNG_DISPOSE_BACKGROUND = 1, APNG_DISPOSE_PREVIOUS = 2 };
// How a frame's pixels meet the canvas: replacing it, or over it by alpha.
enum ApngBlend { APNG_BLEND_SOURCE = 0, APNG_BLEND_OVER = 1 };

struct ApngFrameControl {
    uint32_t sequence = 0;
    uint32_t width = 0, height = 0, x = 0, y = 0;
    uint16_t delayNumerator = 0, delayDenominator = 0;  // seconds; a denominator of 0 means 100
    unsigned char dispose = APNG_DISPOSE_NONE, blend = APNG_BLEND_SOURCE;
};

inline ApngFrameControl DecodeFrameControl(const unsigned char *data) {
    ApngFrameControl control;
    control.sequence = ApngRead32(data);
    control.width = ApngRead32(data + 4);
    control.height = ApngRead32(data + 8);
    control.x = ApngRead32(data + 12);
    control.y = ApngRead32(data + 16);
    control.delayNumerator = static_cast<uint16_t>(data[20] << 8 | data[21]);
    control.delayDenominator = static_cast<uint16_t>(data[22] << 8 | data[23]);
    control.dispose = data[24];
    control.blend = data[25];
    return control;
}

inline void EncodeFrameControl(const ApngFrameControl &control, unsigned char *data) {
    ApngPut32(data, control.sequence);
    ApngPut32(data + 4, control.width);
    ApngPut32(data + 8, control.height);
    ApngPut32(data + 12, control.x);
    ApngPut32(data + 16, control.y);
    data[20] = static_cast<unsigned char>(control.delayNumerator >> 8);
    data[21] = static_cast<unsigned char>(control.delayNumerator);
    data[22] = static_cast<unsigned char>(control.delayDenominator >> 8);
    data[23] = static_cast<unsigned char>(control.delayDenominator);
    data[24] = control.dispose;
    data[25] = control.blend;
}

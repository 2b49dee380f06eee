// Rows of an animation's canvas as the still road's raw rows, and back. The
// canvas's two-byte samples are big-endian (host/animation/animation.h), a
// raw row's in host order (host/pixel_format.h); one-byte samples are the
// same in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline void CanvasRowToRaw(const unsigned char *canvas, size_t bytes, int sampleBytes, unsigned char *raw) {
    if (sampleBytes == 1) {
        memcpy(raw, canvas, bytes);
        return;
    }
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t sample = static_cast<uint16_t>(canvas[i] << 8 | canvas[i + 1]);
        memcpy(raw + i, &sample, 2);
    }
}

inline void RawRowToCanvas(const unsigned char *raw, size_t bytes, int sampleBytes, unsigned char *canvas) {
    if (sampleBytes == 1) {
        memcpy(canvas, raw, bytes);
        return;
    }
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t sample;
        memcpy(&sample, raw + i, 2);
        canvas[i] = static_cast<unsigned char>(sample >> 8);
        canvas[i + 1] = static_cast<unsigned char>(sample & 0xFF);
    }
}

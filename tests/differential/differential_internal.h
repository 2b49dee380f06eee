// What the generator and the checker of the differential check share
// beyond differential.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/differential/differential.h"

// A picture as RGBA, every sample scaled to 16 bits (v * 65535 / (2^depth - 1)),
// so that the same colour compares equal at any depth or colour type.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint16_t> rgba;
    uint16_t *At(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint16_t *At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

Picture MakePicture(const DifferentialCase &c, Choices &choices);
bool EncodeJpeg(const Picture &picture, const JpegParams &p, Choices &choices, std::vector<unsigned char> *file,
                std::string *error);
bool EncodePng(const Picture &picture, const PngParams &p, Choices &choices, std::vector<unsigned char> *file,
               std::string *error);

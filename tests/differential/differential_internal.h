// What the generator and the checker of the differential check share
// beyond differential.h.
#pragma once

#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>

#include <csetjmp>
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

// libjpeg's failures, for the generator's encoder and the checker's
// decoders alike: the message kept, and a jump back to the caller's setjmp.
struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

inline void JpegErrorExit(j_common_ptr cinfo) {
    JpegError *error = reinterpret_cast<JpegError *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, error->message);
    longjmp(error->jump, 1);
}

Picture MakePicture(const DifferentialCase &c, Choices &choices);
bool EncodeJpeg(const Picture &picture, const JpegParams &p, Choices &choices, std::vector<unsigned char> *file,
                std::string *error);
bool EncodePng(const Picture &picture, const PngParams &p, Choices &choices, std::vector<unsigned char> *file,
               std::string *error);

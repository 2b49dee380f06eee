// Animated WebP, frame by frame (host/animation/animation.h). The reader
// holds the file's bytes and libwebp's animation decoder, which composes
// each frame on its canvas (and keeps the canvas a frame disposes back to);
// a lossy file's quality is read back from its frames' headers
// (webp_quality.h). The writer codes each frame as the rectangle that
// changed (lossless, by libwebp's animation encoder; lossy, itself, frames
// coded on worker threads: webp_frame_coder.h) and puts
// the file together with libwebpmux: one frame for each canvas given, with
// its delay, the loop count, the background colour and the ICC, EXIF and XMP
// chunks. An animation of one frame is written as a still picture. Both
// open libwebp on first use (webp_library.h).
#pragma once

#include <memory>

#include "host/animation/animation.h"

std::unique_ptr<AnimationReader> NewWebpAnimationReader();
std::unique_ptr<AnimationWriter> NewWebpAnimationWriter();

// Whether the file's first got bytes are a WebP whose extended header says
// it is an animation.
bool IsAnimatedWebp(const unsigned char *start, size_t got);

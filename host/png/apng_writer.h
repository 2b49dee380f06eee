// Animated PNGs written frame by frame (host/animation/animation.h), every
// pixel kept. The first frame is the whole canvas as the file's image data,
// so that a viewer that knows no animation shows it; each later frame is the
// rectangle of pixels that differ from what is shown before it (one pixel
// when none does, so that every frame keeps its delay), replacing what lies
// there and left in place. The still writer (host/png/png_codec.h) writes the
// header, the metadata, the first frame's rows and the end; the rectangles
// are compressed by libpng as PNGs of their own, whose image data becomes
// the fdAT chunks.
#pragma once

#include <cstdint>
#include <memory>

#include "host/animation/animation.h"

std::unique_ptr<AnimationWriter> NewApngWriter();

// A frame's delay as APNG holds it, a numerator and a denominator of 16 bits:
// the delay's own fraction, reduced, when it fits, else the nearest that does
// (at most 65535 seconds).
void ApngDelayOf(const FrameDelay &delay, uint16_t *numerator, uint16_t *denominator);

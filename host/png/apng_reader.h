// Animated PNGs read frame by frame (host/animation/animation.h). The
// animation chunks are read here; each frame's pixels are libpng's, its rows
// handed to libpng as the image data of a PNG of the frame's own size, so
// that every frame meets the checks a still PNG's rows meet. The chunks
// libpng reads itself (the header, the palette, the metadata) go through the
// still reader (host/png/png_codec.h), with its caps and its CRC checks.
#pragma once

#include <cstdio>
#include <memory>

#include "host/animation/animation.h"

std::unique_ptr<AnimationReader> NewApngReader();

// Whether a PNG file has an acTL chunk before its image data, which makes it
// an animation; reads chunk headers only, and puts the file back at its start.
bool PngHasAnimationControl(FILE *file);

// The quality a lossy WebP frame was coded at, read back from its VP8
// header. WebP stores no quality; but libwebp's encoder, which is what makes
// WebP files almost everywhere, turns its quality setting into each
// segment's quantizer index by one formula, which is turned back here.
#pragma once

#include <cstddef>

// The quality (1 to 100) that libwebp, at its default spatial noise shaping,
// codes the VP8 bitstream vp8 (a "VP8 " chunk's payload) with: its coarsest
// segment's quantizer is that of the quality's most compressible segment.
// Exact but for a point, here and there, for such files; a file coded with
// more shaping (cwebp's photo and picture presets) reads a few points low.
// -1 when the header cannot be read.
int EstimateVp8Quality(const unsigned char *vp8, size_t size);

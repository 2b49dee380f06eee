// WebP's row of the codec table (host/codec_table.h): libwebp's pictures
// (host/webp/webp_codec.h) behind the table's decoder and encoder.
#pragma once

#include "host/codec_table.h"

extern const CodecRow kWebpCodec;
// Animated WebP, frame by frame (host/webp/webp_animation.h).
extern const AnimationRoad kWebpAnimationRoad;

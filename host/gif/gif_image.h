// GIF's row of the codec table (host/codec_table.h) and its animation road
// (host/animation/animation.h): giflib's frames (host/gif/gif_codec.h); a
// still GIF is the first frame of one.
#pragma once

#include "host/animation/animation.h"
#include "host/codec_table.h"

extern const AnimationRoad kGifAnimationRoad;
extern const CodecRow kGifCodec;

// PNG's row of the codec table (host/codec_table.h): libpng's rows
// (host/png/png_codec.h) behind the table's decoder and encoder.
#pragma once

#include "host/codec_table.h"

extern const CodecRow kPngCodec;
extern const AnimationRoad kApngAnimationRoad;

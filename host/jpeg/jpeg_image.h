// JPEG's row of the codec table (host/codec_table.h): libjpeg's rows
// (host/jpeg/jpeg_codec.h) behind the table's decoder and encoder.
#pragma once

#include "host/codec_table.h"

extern const CodecRow kJpegCodec;

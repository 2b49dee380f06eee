// AVIF's and HEIC's rows of the codec table (host/codec_table.h): libheif's
// pictures (host/heif/heif_codec.h) behind the table's decoder and encoder.
// HEIC is read, never written.
#pragma once

#include "host/codec_table.h"

extern const CodecRow kAvifCodec;
extern const CodecRow kHeicCodec;

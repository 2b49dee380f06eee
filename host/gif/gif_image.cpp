#include "host/gif/gif_image.h"

#include <cstring>

#include "host/gif/gif_codec.h"

namespace {

bool BeginsGif(const unsigned char *start, size_t got) {
    return got >= 6 && (memcmp(start, "GIF87a", 6) == 0 || memcmp(start, "GIF89a", 6) == 0);
}

// Every GIF goes the animation's road, one frame or many.
bool GifIsAnimated(FILE *, const unsigned char *, size_t) { return true; }

std::unique_ptr<RoomDecoder> NewGifDecoder() { return FirstFrameDecoder(NewGifReader()); }
std::unique_ptr<RoomEncoder> NewGifEncoder() { return OneFrameEncoder(NewGifWriter()); }

const char *const kGifNames[] = {"gif", nullptr};

}  // namespace

const AnimationRoad kGifAnimationRoad = {NewGifReader, NewGifWriter, GifIsAnimated};

// Lossless it is not: a frame holds 256 colours and pixels either opaque or
// transparent, so --lossless, a promise for every pixel of any input, is
// refused for it. A GIF rounded into a GIF keeps every index outside the
// corners all the same.
const CodecRow kGifCodec = {IMAGE_GIF, "GIF",         kGifNames,     ".gif",  "image/gif",
                            BeginsGif, NewGifDecoder, NewGifEncoder, nullptr, true,
                            false,     65535,         &kGifAnimationRoad};

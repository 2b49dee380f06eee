/*
 * Joins WebP to the program's codec table: a row decoder and encoder over webp_codec's functions,
 * a check of the RIFF/WEBP signature, and an animation road to webp_animation's reader and writer.
 * The decoder refuses animated files and any whose picture does not fit, and hands over at Finish
 * the metadata read when the file was opened. The encoder builds a header from the image info and
 * passes the lossless flag and chunks from ImageMetadata to the file.
 */
#include "host/webp/webp_image.h"

#include <webp/encode.h>

#include <cstring>

#include "host/animation/animation.h"
#include "host/webp/webp_animation.h"

namespace {

// "RIFF", the chunk's size, then "WEBP".
bool BeginsWebp(const unsigned char *start, size_t got) {
    // Bytes 4 to 7 hold the RIFF size and are not checked; fewer than 12 bytes never match.
    return got >= 12 && memcmp(start, "RIFF", 4) == 0 && memcmp(start + 8, "WEBP", 4) == 0;
}

// Lets unique_ptr release through the codec's close functions.
struct WebpDecoderCloser {
    void operator()(WebpDecoder *decoder) const { CloseWebpDecoder(decoder); }
};
struct WebpEncoderCloser {
    void operator()(WebpEncoder *encoder) const { CloseWebpEncoder(encoder); }
};

class WebpRoomDecoder : public RoomDecoder {
  public:
    bool Open(FILE *file, ImageKind kind, long long maxPixels, ImageInfo *info, Failure *failure) override {
        WebpHeader header;
        // On failure webp_ stays null and *failure is already set.
        webp_.reset(OpenWebpDecoder(file, &header, &metadata_, failure));
        if (webp_ == nullptr) return false;
        // The size is checked before the animation flag, so an animated file too large to hold is
        // refused here.
        if (!WholePictureFits(header.tooLarge, header.width, header.height, maxPixels, failure)) return false;
        if (header.animated)
            return Fail(failure, FAILURE_UNSUPPORTED,
                        "animated WebP images are not supported (only the first frame would be kept)");
        *info = {kind, header.width, header.height, header.format, false, 1};
        return true;
    }
    size_t HeldMetadataBytes() const override {
        return metadata_.icc.size() + metadata_.exif.size() + metadata_.xmp.size();
    }
    bool ReadRow(unsigned char *raw, Failure *failure) override { return ReadWebpRow(webp_.get(), raw, failure); }
    // The file was read whole when it was opened, and decoded whole with its
    // first row.
    bool Finish(ImageMetadata *metadata, Failure *) override {
        metadata->webp = metadata_;
        return true;
    }

  private:
    std::unique_ptr<WebpDecoder, WebpDecoderCloser> webp_;
    WebpMetadata metadata_;  // read with the header, handed over at the end
};

class WebpRoomEncoder : public RoomEncoder {
  public:
    bool Open(FILE *file, const ImageInfo &info, const ImageMetadata &metadata, int quality,
              Failure *failure) override {
        // A new file is never written as animated or too large; lossless comes from the metadata
        // read in.
        WebpHeader header = {info.width, info.height, info.format, false, false, metadata.webp.lossless};
        webp_.reset(OpenWebpEncoder(file, header, metadata.webp, quality, failure));
        return webp_ != nullptr;
    }
    bool WriteRow(const unsigned char *raw, Failure *failure) override {
        return WriteWebpRow(webp_.get(), raw, failure);
    }
    bool Finish(Failure *failure) override { return FinishWebpEncoding(webp_.get(), failure); }

  private:
    std::unique_ptr<WebpEncoder, WebpEncoderCloser> webp_;
};

std::unique_ptr<RoomDecoder> NewWebpDecoder() { return std::make_unique<WebpRoomDecoder>(); }
std::unique_ptr<RoomEncoder> NewWebpEncoder() { return std::make_unique<WebpRoomEncoder>(); }

// The list ends with a null.
const char *const kWebpNames[] = {"webp", nullptr};

// The extended header's animation flag is in the first bytes: nothing more
// of the file is read.
bool WebpIsAnimated(FILE *, const unsigned char *start, size_t got) { return IsAnimatedWebp(start, got); }

}  // namespace

const AnimationRoad kWebpAnimationRoad = {NewWebpAnimationReader, NewWebpAnimationWriter, WebpIsAnimated};

const CodecRow kWebpCodec = {IMAGE_WEBP, "WebP",         kWebpNames,     ".webp",         "image/webp",
                             BeginsWebp, NewWebpDecoder, NewWebpEncoder, nullptr,
                             true,       true,           WEBP_MAX_DIMENSION, &kWebpAnimationRoad};

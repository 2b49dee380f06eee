/*
 * Wires libpng's row functions (png_codec.h) into the codec table. PngRoomDecoder opens a decoder,
 * checks the pixel limit, refuses animated files and then passes rows and metadata straight
 * through. PngRoomEncoder builds a header from the image info and writes rows. Each keeps its
 * libpng handle in a unique_ptr whose deleter closes it, so a failed Open or an early return still
 * frees it. kPngCodec registers the signature test, the factories and the keeper and APNG roads.
 */
#include "host/png/png_image.h"

#include "host/animation/animation.h"
#include "host/png/apng_reader.h"
#include "host/png/apng_writer.h"
#include "host/png/png_splice_keeper.h"

#include <cstring>

namespace {

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool BeginsPng(const unsigned char *start, size_t got) {
    // The length test comes first, so memcmp never reads past the got bytes that were read.
    return got >= sizeof kPngSignature && memcmp(start, kPngSignature, sizeof kPngSignature) == 0;
}

struct PngDecoderCloser {
    void operator()(PngDecoder *decoder) const { ClosePngDecoder(decoder); }
};
struct PngEncoderCloser {
    void operator()(PngEncoder *encoder) const { ClosePngEncoder(encoder); }
};

class PngRoomDecoder : public RoomDecoder {
  public:
    bool Open(FILE *file, ImageKind kind, long long maxPixels, ImageInfo *info, Failure *failure) override {
        PngHeader header;
        png_.reset(OpenPngDecoder(file, &header, failure));
        if (png_ == nullptr) return false;
        // The limit is checked before animation, so an animated file over the limit fails with the
        // limit's failure rather than as unsupported.
        if (!WithinPixelLimit(header.width, header.height, maxPixels, failure)) return false;
        if (header.animated)
            return Fail(failure, FAILURE_UNSUPPORTED,
                        "animated PNG images are not supported (only the first frame would be kept)");
        *info = {kind, header.width, header.height, header.format, header.interlaced, header.passes};
        return true;
    }
    size_t HeldMetadataBytes() const override { return PngHeldMetadataBytes(png_.get()); }
    bool ReadRow(unsigned char *raw, Failure *failure) override { return ReadPngRow(png_.get(), raw, failure); }
    bool Finish(ImageMetadata *metadata, Failure *failure) override {
        return FinishPngDecoding(png_.get(), &metadata->png, failure);
    }
    // Lends the decoder without giving up ownership; the pointer is valid only while this object
    // lives.
    PngDecoder *PngReader() override { return png_.get(); }

  private:
    std::unique_ptr<PngDecoder, PngDecoderCloser> png_;
};

class PngRoomEncoder : public RoomEncoder {
  public:
    bool Open(FILE *file, const ImageInfo &info, const ImageMetadata &metadata, int, Failure *failure) override {
        // animated is false, so the header describes a single still image.
        PngHeader header = {info.width, info.height, info.format, info.interlaced, info.passes, false};
        png_.reset(OpenPngEncoder(file, header, metadata.png, failure));
        return png_ != nullptr;
    }
    bool WriteRow(const unsigned char *raw, Failure *failure) override { return WritePngRow(png_.get(), raw, failure); }
    bool Finish(Failure *failure) override { return FinishPngEncoding(png_.get(), failure); }

  private:
    std::unique_ptr<PngEncoder, PngEncoderCloser> png_;
};

std::unique_ptr<RoomDecoder> NewPngDecoder() { return std::make_unique<PngRoomDecoder>(); }
std::unique_ptr<RoomEncoder> NewPngEncoder() { return std::make_unique<PngRoomEncoder>(); }

const char *const kPngNames[] = {"png", nullptr};

bool PngIsAnimated(FILE *file, const unsigned char *start, size_t got) {
    // The signature is checked first, so PngHasAnimationControl only reads files that begin as
    // PNG.
    return BeginsPng(start, got) && PngHasAnimationControl(file);
}

}  // namespace

// A PNG with an acTL chunk before its image data is read frame by frame
// (host/png/apng_reader.h), and an animation written as one.
const AnimationRoad kApngAnimationRoad = {NewApngReader, NewApngWriter, PngIsAnimated};

const CodecRow kPngCodec = {IMAGE_PNG,     "PNG",         kPngNames,     ".png",         "image/png",
                            BeginsPng,     NewPngDecoder, NewPngEncoder, &kPngKeeperRoad,
                            true,          true,          0,          &kApngAnimationRoad};

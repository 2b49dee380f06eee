// Stands in for the animation road's limit and adapters
// (host/animation/animation.h) until that road is built beside the GIF
// room: the first frame as rows, one frame from rows. The road's own
// implementation replaces this file.
#include <cstring>
#include <vector>

#include "host/animation/animation.h"

// True when maxAnimationPixels is 0 or below, or when frames times width times height is within
// it. For example, 10 frames of 100 x 50 make 50000 pixels, which a limit of 50000 allows and a
// limit of 49999 refuses with FAILURE_TOO_LARGE.
bool WithinAnimationLimit(long long frames, long long width, long long height, long long maxAnimationPixels,
                          Failure *failure) {
    if (maxAnimationPixels <= 0 || frames * width * height <= maxAnimationPixels) return true;
    return Fail(failure, FAILURE_TOO_LARGE,
                std::to_string(frames) + " frames of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels are more than --max-animation-pixels " + std::to_string(maxAnimationPixels) + " allows");
}

namespace {

// A RoomDecoder over an AnimationReader. It decodes the first frame at Open and then hands that
// canvas out row by row, so later frames are never read.
class FirstFrame : public RoomDecoder {
  public:
    explicit FirstFrame(std::unique_ptr<AnimationReader> reader) : reader_(std::move(reader)) {}
    bool Open(FILE *file, ImageKind kind, long long maxPixels, ImageInfo *info, Failure *failure) override {
        // Only maxPixels is passed on; the animation limit is given as 0.
        if (!reader_->Open(file, maxPixels, 0, &info_, failure)) return false;
        FrameDelay delay;
        FrameSource source;
        bool end = false;
        // A false return with end set means the animation had no frame, which is reported as bad
        // input. Any other false keeps the reader's own failure.
        if (!reader_->NextFrame(&canvas_, &delay, &source, &end, failure))
            return end ? Fail(failure, FAILURE_BAD_INPUT, "the file has no frame") : false;
        *info = {kind, info_.width, info_.height, MakePixelFormat(MODEL_RGBA, 8 * info_.sampleBytes), false, 1};
        return true;
    }
    size_t HeldMetadataBytes() const override { return 0; }
    // Each call copies the next canvas row, from row 0 down. A row is width x 4 x sampleBytes
    // bytes, for example 800 for a 100-pixel row of 2-byte samples.
    bool ReadRow(unsigned char *raw, Failure *) override {
        size_t bytes = static_cast<size_t>(info_.width) * 4 * info_.sampleBytes;
        memcpy(raw, canvas_ + bytes * row_++, bytes);
        return true;
    }
    bool Finish(ImageMetadata *metadata, Failure *failure) override { return reader_->Finish(metadata, failure); }

  private:
    std::unique_ptr<AnimationReader> reader_;
    AnimationInfo info_;
    const unsigned char *canvas_ = nullptr;
    size_t row_ = 0;
};

// The rows are 8-bit RGBA, as FormatForKind gives an animated kind.
class OneFrame : public RoomEncoder {
  public:
    explicit OneFrame(std::unique_ptr<AnimationWriter> writer) : writer_(std::move(writer)) {}
    // Describes a single frame that loops once and has alpha. The canvas is sized to width x 4
    // bytes per row, and the writer is opened lossy.
    bool Open(FILE *file, const ImageInfo &info, const ImageMetadata &metadata, int quality,
              Failure *failure) override {
        AnimationInfo animation;
        animation.kind = info.kind;
        animation.width = info.width;
        animation.height = info.height;
        animation.frameCount = 1;
        animation.loopCount = 1;
        animation.hasAlpha = true;
        rowBytes_ = static_cast<size_t>(info.width) * 4;
        canvas_.resize(rowBytes_ * info.height);
        return writer_->Open(file, animation, metadata, quality, false, failure);
    }
    bool WriteRow(const unsigned char *raw, Failure *) override {
        memcpy(&canvas_[rowBytes_ * row_++], raw, rowBytes_);
        return true;
    }
    // The whole canvas is added only here, as the only frame, with a default delay and no source.
    // Every row must be written first.
    bool Finish(Failure *failure) override {
        return writer_->AddFrame(canvas_.data(), FrameDelay(), nullptr, failure) && writer_->Finish(failure);
    }

  private:
    std::unique_ptr<AnimationWriter> writer_;
    std::vector<unsigned char> canvas_;
    size_t rowBytes_ = 0, row_ = 0;
};

}  // namespace

std::unique_ptr<RoomDecoder> FirstFrameDecoder(std::unique_ptr<AnimationReader> reader) {
    return std::make_unique<FirstFrame>(std::move(reader));
}
std::unique_ptr<RoomEncoder> OneFrameEncoder(std::unique_ptr<AnimationWriter> writer) {
    return std::make_unique<OneFrame>(std::move(writer));
}

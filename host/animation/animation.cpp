#include "host/animation/animation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/animation/canvas_rows.h"
#include "host/pixel_format.h"

bool WithinAnimationLimit(long long frames, long long width, long long height, long long maxAnimationPixels,
                          Failure *failure) {
    if (maxAnimationPixels <= 0 || width <= 0 || height <= 0) return true;
    // frames x width x height may pass what a long long holds; the division
    // does not.
    if (frames <= maxAnimationPixels / width / height) return true;
    return Fail(failure, FAILURE_TOO_LARGE,
                "the animation reaches " + std::to_string(frames) + " frames of " + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels, more than --max-animation-pixels " +
                    std::to_string(maxAnimationPixels) + " allows");
}

// The words for a canvas past the budget.
static bool CanvasPastBudget(int width, int height, Failure *failure) {
    return Fail(failure, FAILURE_TOO_LARGE,
                "the animation's " + std::to_string(width) + " x " + std::to_string(height) +
                    " canvas needs more than the memory budget (" + std::to_string(ImageMemoryBudget()) + " bytes)");
}

size_t CanvasesBytes(int width, int height, size_t pixelBytes, int copies) {
    size_t canvases = pixelBytes * static_cast<size_t>(copies);
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (canvases != 0 && pixels > SIZE_MAX / canvases) return SIZE_MAX;
    return pixels * canvases;
}

bool ReserveCanvases(MemoryReservation *reservation, int width, int height, size_t pixelBytes, int copies,
                     Failure *failure) {
    size_t bytes = CanvasesBytes(width, height, pixelBytes, copies);
    if (!ReserveImageMemory(bytes)) return CanvasPastBudget(width, height, failure);
    reservation->bytes = bytes;
    return true;
}

bool ReserveAnimationJob(MemoryGrant *grant, int width, int height, size_t bytes, Failure *failure) {
    return grant->Reserve(bytes) || CanvasPastBudget(width, height, failure);
}

CanvasBox ChangedBox(const unsigned char *shown, const unsigned char *canvas, int width, int height,
                     size_t pixelBytes) {
    size_t rowBytes = static_cast<size_t>(width) * pixelBytes;
    int left = width, right = -1, top = -1, bottom = -1;
    for (int y = 0; y < height; y++) {
        const unsigned char *before = shown + rowBytes * y, *now = canvas + rowBytes * y;
        if (memcmp(before, now, rowBytes) == 0) continue;
        if (top < 0) top = y;
        bottom = y;
        int first = 0, last = width - 1;
        while (memcmp(before + first * pixelBytes, now + first * pixelBytes, pixelBytes) == 0) first++;
        while (memcmp(before + last * pixelBytes, now + last * pixelBytes, pixelBytes) == 0) last--;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    CanvasBox box;
    if (top < 0) return box;
    box.x = left;
    box.y = top;
    box.width = right - left + 1;
    box.height = bottom - top + 1;
    return box;
}

namespace {

// A still picture of an animated kind is its first frame. The rest of the
// file is still read through by Finish, frame by frame, so that damage
// anywhere fails the file as it does a still one, and the metadata that
// follows the frames is found. The animation's size is bounded by the road
// before the file comes here (no frames x canvas limit of its own).
class FirstFrame : public RoomDecoder {
  public:
    explicit FirstFrame(std::unique_ptr<AnimationReader> reader) : reader_(std::move(reader)) {}

    bool Open(FILE *file, ImageKind kind, long long maxPixels, ImageInfo *info, Failure *failure) override {
        if (!reader_->Open(file, maxPixels, 0, &animation_, failure)) return false;
        info->kind = kind;
        info->width = animation_.width;
        info->height = animation_.height;
        info->format = MakePixelFormat(MODEL_RGBA, animation_.sampleBytes == 2 ? 16 : 8);
        info->interlaced = false;
        info->passes = 1;
        rowBytes_ = static_cast<size_t>(animation_.width) * 4 * animation_.sampleBytes;
        return true;
    }

    // The reader's canvas, which it holds as long as the decoder.
    size_t HeldMetadataBytes() const override { return rowBytes_ * animation_.height; }

    bool ReadRow(unsigned char *raw, Failure *failure) override {
        if (canvas_ == nullptr && !NextFrame(&canvas_, failure)) return false;
        if (row_ >= animation_.height) return Fail(failure, FAILURE_BAD_INPUT, "a row past the picture's last");
        CanvasRowToRaw(canvas_ + rowBytes_ * row_++, rowBytes_, animation_.sampleBytes, raw);
        return true;
    }

    bool Finish(ImageMetadata *metadata, Failure *failure) override {
        const unsigned char *canvas = nullptr;
        if (canvas_ == nullptr && !NextFrame(&canvas, failure)) return false;
        for (;;) {
            FrameDelay delay;
            FrameSource source;
            bool end = false;
            if (reader_->NextFrame(&canvas, &delay, &source, &end, failure)) continue;
            if (!end) return false;
            break;
        }
        canvas_ = nullptr;
        return reader_->Finish(metadata, failure);
    }

  private:
    // The first frame; a file with none is damaged.
    bool NextFrame(const unsigned char **canvas, Failure *failure) {
        FrameDelay delay;
        FrameSource source;
        bool end = false;
        if (reader_->NextFrame(canvas, &delay, &source, &end, failure)) return true;
        if (end) Fail(failure, FAILURE_BAD_INPUT, "no frame");
        return false;
    }

    std::unique_ptr<AnimationReader> reader_;
    AnimationInfo animation_;
    const unsigned char *canvas_ = nullptr;  // the first frame, once read
    size_t rowBytes_ = 0;
    int row_ = 0;
};

// A still picture written as a file of one frame: its rows gathered on a
// canvas of 8-bit RGBA, handed to the writer whole.
class OneFrame : public RoomEncoder {
  public:
    explicit OneFrame(std::unique_ptr<AnimationWriter> writer) : writer_(std::move(writer)) {}

    bool Open(FILE *file, const ImageInfo &info, const ImageMetadata &metadata, int quality,
              Failure *failure) override {
        format_ = info.format;
        width_ = info.width;
        rowBytes_ = static_cast<size_t>(info.width) * 4;
        canvas_.assign(rowBytes_ * info.height, 0);
        AnimationInfo animation;
        animation.kind = info.kind;
        animation.width = info.width;
        animation.height = info.height;
        animation.frameCount = 1;
        animation.hasAlpha = FormatMayBeTransparent(info.format);
        // Only WebP is ever lossy among the animated kinds.
        bool lossless = info.kind != IMAGE_WEBP || metadata.webp.lossless;
        return writer_->Open(file, animation, metadata, quality, lossless, failure);
    }

    bool WriteRow(const unsigned char *raw, Failure *failure) override {
        if (next_ >= canvas_.size()) return Fail(failure, FAILURE_CANNOT_WRITE, "a row past the picture's last");
        ComposeRow(format_, MakePixelFormat(MODEL_RGBA, 8), raw, nullptr, nullptr, width_, canvas_.data() + next_);
        next_ += rowBytes_;
        return true;
    }

    bool Finish(Failure *failure) override {
        FrameDelay still;
        return writer_->AddFrame(canvas_.data(), still, nullptr, failure) && writer_->Finish(failure);
    }

  private:
    std::unique_ptr<AnimationWriter> writer_;
    PixelFormat format_ = {};
    int width_ = 0;
    size_t rowBytes_ = 0;
    std::vector<unsigned char> canvas_;
    size_t next_ = 0;
};

}  // namespace

std::unique_ptr<RoomDecoder> FirstFrameDecoder(std::unique_ptr<AnimationReader> reader) {
    return std::make_unique<FirstFrame>(std::move(reader));
}

std::unique_ptr<RoomEncoder> OneFrameEncoder(std::unique_ptr<AnimationWriter> writer) {
    return std::make_unique<OneFrame>(std::move(writer));
}

#include "host/png/apng_writer.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "host/memory_budget.h"
#include "host/png/apng_chunks.h"
#include "host/png/png_codec.h"

void ApngDelayOf(const FrameDelay &delay, uint16_t *numerator, uint16_t *denominator) {
    // A denominator of 0 means hundredths, as in the file.
    long long n = std::max(delay.numerator, 0), d = delay.denominator > 0 ? delay.denominator : 100;
    long long common = std::gcd(n, d);
    if (common > 0) {
        n /= common;
        d /= common;
    }
    if (n > 65535 || d > 65535) {
        // The last convergent of n / d's continued fraction within 16 bits.
        long long p0 = 0, q0 = 1, p1 = 1, q1 = 0, a = n, b = d;
        while (b != 0) {
            long long t = a / b, p2 = t * p1 + p0, q2 = t * q1 + q0;
            if (p2 > 65535 || q2 > 65535) break;
            p0 = p1, q0 = q1, p1 = p2, q1 = q2;
            long long r = a - t * b;
            a = b, b = r;
        }
        if (q1 == 0) p1 = 65535, q1 = 1;  // longer than 65535 seconds
        n = p1, d = q1;
    }
    *numerator = static_cast<uint16_t>(n);
    *denominator = static_cast<uint16_t>(d);
}

namespace {

// libpng's writer of one frame's rectangle, as a PNG in memory. Its errors
// keep their message and jump back to the setjmp of the call that failed;
// the functions that set one hold nothing with a destructor.
struct RectPng {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorText error;  // libpng's error pointer
    std::string bytes;  // the PNG written
    ~RectPng() { png_destroy_write_struct(&png, &info); }
};

void WriteRectBytes(png_structp png, png_bytep data, size_t length) {
    RectPng *rect = static_cast<RectPng *>(png_get_io_ptr(png));
    try {
        rect->bytes.append(reinterpret_cast<const char *>(data), length);
    } catch (const std::bad_alloc &) {
        png_error(png, kOutOfMemory);
    }
}

void FlushRectBytes(png_structp) {}

struct Rectangle {
    int x = 0, y = 0, width = 1, height = 1;
};

// The rectangle's rows compressed as libpng compresses a PNG's, with the
// still writer's settings; rows are big-endian at 16 bits, as libpng takes them.
bool CompressRectangle(RectPng *rect, const unsigned char *canvas, int canvasWidth, int sampleBytes,
                       const Rectangle &r, Failure *failure) {
    png_structp png = rect->png;
    if (setjmp(png_jmpbuf(png))) return PngFailed(rect->error, FAILURE_CANNOT_WRITE, failure);
    png_set_write_fn(png, rect, WriteRectBytes, FlushRectBytes);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, rect->info, r.width, r.height, 8 * sampleBytes, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, rect->info);
    size_t pixelBytes = 4 * static_cast<size_t>(sampleBytes);
    for (int y = 0; y < r.height; y++)
        png_write_row(png, canvas + ((static_cast<size_t>(r.y) + y) * canvasWidth + r.x) * pixelBytes);
    png_write_end(png, nullptr);
    return PngNoAllocationFailed(rect->error, failure);
}

struct PngEncoderCloser {
    void operator()(PngEncoder *encoder) const { ClosePngEncoder(encoder); }
};

class ApngWriter : public AnimationWriter {
  public:
    bool Open(FILE *file, const AnimationInfo &info, const ImageMetadata &metadata, int quality, bool lossless,
              Failure *failure) override;
    bool AddFrame(const unsigned char *canvas, const FrameDelay &delay, const FrameSource *source,
                  Failure *failure) override;
    bool Finish(Failure *failure) override;
    size_t CanvasBytes(const AnimationInfo &info) const override {
        return CanvasesBytes(info.width, info.height, 4 * static_cast<size_t>(info.sampleBytes), kCanvases);
    }

  private:
    // The canvas shown, and a frame's rectangle compressed, at most about as
    // large.
    static const int kCanvases = 2;
    bool WriteAnimationControl(uint32_t frames, Failure *failure);
    bool WriteFrameControl(const Rectangle &r, const FrameDelay &delay, Failure *failure);
    bool WriteFirstFrame(const unsigned char *canvas, Failure *failure);
    bool WriteLaterFrame(const unsigned char *canvas, const Rectangle &r, Failure *failure);
    Rectangle ChangedRectangle(const unsigned char *canvas) const;
    bool PatchFrameCount(Failure *failure);

    FILE *file_ = nullptr;
    std::unique_ptr<PngEncoder, PngEncoderCloser> png_;
    int width_ = 0, height_ = 0, sampleBytes_ = 1;
    uint32_t declared_ = 0;  // frames the acTL says, before Finish
    uint32_t plays_ = 0;
    long long animationControl_ = -1;  // where the acTL chunk starts
    uint32_t sequence_ = 0;
    uint32_t frames_ = 0;
    MemoryReservation memory_;
    std::vector<unsigned char> shown_;  // the canvas as a viewer shows it after the last frame
};

bool ApngWriter::Open(FILE *file, const AnimationInfo &info, const ImageMetadata &metadata, int, bool,
                      Failure *failure) {
    if (info.sampleBytes != 1 && info.sampleBytes != 2)
        return Fail(failure, FAILURE_UNSUPPORTED, "an animated PNG holds 8- or 16-bit samples");
    file_ = file;
    width_ = info.width;
    height_ = info.height;
    sampleBytes_ = info.sampleBytes;
    plays_ = static_cast<uint32_t>(std::max(info.loopCount, 0));
    declared_ = static_cast<uint32_t>(std::max(info.frameCount, 0));
    // An animation whose frames are counted as they come gets its count
    // once they have; the acTL before them is written again then, in place.
    if (declared_ == 0 && (ftell(file) < 0 || fseek(file, 0, SEEK_CUR) != 0))
        return Fail(failure, FAILURE_UNSUPPORTED,
                    "an animated PNG whose frame count is not known before its frames is written only to a "
                    "file that can be rewound");
    if (!ReserveCanvases(&memory_, width_, height_, 4 * static_cast<size_t>(sampleBytes_), kCanvases, failure))
        return false;
    PngHeader header = {width_, height_, MakePixelFormat(MODEL_RGBA, 8 * sampleBytes_), false, 1, false};
    png_.reset(OpenPngEncoder(file, header, metadata.png, failure));
    if (png_ == nullptr) return false;
    animationControl_ = ftell(file);
    return WriteAnimationControl(declared_ > 0 ? declared_ : 1, failure);
}

bool ApngWriter::WriteAnimationControl(uint32_t frames, Failure *failure) {
    unsigned char data[kApngAnimationControlBytes];
    ApngPut32(data, frames);
    ApngPut32(data + 4, plays_);
    return WritePngChunk(png_.get(), "acTL", data, sizeof data, failure);
}

bool ApngWriter::WriteFrameControl(const Rectangle &r, const FrameDelay &delay, Failure *failure) {
    ApngFrameControl control;
    control.sequence = sequence_++;
    control.width = static_cast<uint32_t>(r.width);
    control.height = static_cast<uint32_t>(r.height);
    control.x = static_cast<uint32_t>(r.x);
    control.y = static_cast<uint32_t>(r.y);
    ApngDelayOf(delay, &control.delayNumerator, &control.delayDenominator);
    control.dispose = APNG_DISPOSE_NONE;
    control.blend = APNG_BLEND_SOURCE;
    unsigned char data[kApngFrameControlBytes];
    EncodeFrameControl(control, data);
    return WritePngChunk(png_.get(), "fcTL", data, sizeof data, failure);
}

bool ApngWriter::AddFrame(const unsigned char *canvas, const FrameDelay &delay, const FrameSource *,
                          Failure *failure) {
    Rectangle r;
    if (frames_ == 0) {
        r.width = width_;
        r.height = height_;
    } else {
        r = ChangedRectangle(canvas);
    }
    if (!WriteFrameControl(r, delay, failure)) return false;
    if (!(frames_ == 0 ? WriteFirstFrame(canvas, failure) : WriteLaterFrame(canvas, r, failure))) return false;
    shown_.assign(canvas, canvas + static_cast<size_t>(width_) * height_ * 4 * sampleBytes_);
    frames_++;
    return true;
}

// The whole canvas through the still writer, as the file's image data; its
// rows take 16-bit samples in host order.
bool ApngWriter::WriteFirstFrame(const unsigned char *canvas, Failure *failure) {
    size_t rowBytes = static_cast<size_t>(width_) * 4 * sampleBytes_;
    std::vector<unsigned char> row(rowBytes);
    bool swap = sampleBytes_ == 2 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    for (int y = 0; y < height_; y++) {
        const unsigned char *in = canvas + y * rowBytes;
        if (swap)
            for (size_t i = 0; i < rowBytes; i += 2) row[i] = in[i + 1], row[i + 1] = in[i];
        else
            memcpy(row.data(), in, rowBytes);
        if (!WritePngRow(png_.get(), row.data(), failure)) return false;
    }
    return true;
}

// The smallest rectangle that holds every pixel that differs from what is
// shown; one pixel at the origin when none does: a frame that changes
// nothing is still a frame, so that its delay holds.
Rectangle ApngWriter::ChangedRectangle(const unsigned char *canvas) const {
    CanvasBox box = ChangedBox(shown_.data(), canvas, width_, height_, 4 * static_cast<size_t>(sampleBytes_));
    Rectangle r;
    if (box.width == 0) return r;
    r.x = box.x;
    r.y = box.y;
    r.width = box.width;
    r.height = box.height;
    return r;
}

// The rectangle compressed as a PNG of its own, whose IDAT chunks become
// this frame's fdAT chunks, each after its sequence number.
bool ApngWriter::WriteLaterFrame(const unsigned char *canvas, const Rectangle &r, Failure *failure) {
    RectPng rect;
    rect.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &rect.error, PngFail, PngWarn);
    if (rect.png != nullptr) rect.info = png_create_info_struct(rect.png);
    if (rect.info == nullptr) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    if (!CompressRectangle(&rect, canvas, width_, sampleBytes_, r, failure)) return false;
    const std::string &bytes = rect.bytes;
    std::string chunk;
    for (size_t at = 8; at + 12 <= bytes.size();) {
        uint32_t length = ApngRead32(reinterpret_cast<const unsigned char *>(bytes.data() + at));
        if (bytes.compare(at + 4, 4, "IDAT") == 0) {
            unsigned char sequence[4];
            ApngPut32(sequence, sequence_++);
            chunk.assign(reinterpret_cast<const char *>(sequence), 4);
            chunk.append(bytes, at + 8, length);
            if (!WritePngChunk(png_.get(), "fdAT", reinterpret_cast<const unsigned char *>(chunk.data()),
                               chunk.size(), failure))
                return false;
        }
        at += 12 + static_cast<size_t>(length);
    }
    return true;
}

// The acTL written again with the frames there are.
bool ApngWriter::PatchFrameCount(Failure *failure) {
    unsigned char chunk[8 + kApngAnimationControlBytes + 4];
    ApngPut32(chunk, kApngAnimationControlBytes);
    memcpy(chunk + 4, "acTL", 4);
    ApngPut32(chunk + 8, frames_);
    ApngPut32(chunk + 12, plays_);
    ApngPut32(chunk + 16, ApngChunkCrc("acTL", chunk + 8, kApngAnimationControlBytes));
    if (fflush(file_) != 0 || fseek(file_, static_cast<long>(animationControl_), SEEK_SET) != 0 ||
        fwrite(chunk, 1, sizeof chunk, file_) != sizeof chunk || fseek(file_, 0, SEEK_END) != 0)
        return Fail(failure, FAILURE_CANNOT_WRITE, "cannot write the animation's frame count in place");
    return true;
}

bool ApngWriter::Finish(Failure *failure) {
    if (frames_ == 0) return Fail(failure, FAILURE_CANNOT_WRITE, "the animation has no frame");
    if (!FinishPngEncoding(png_.get(), failure)) return false;
    if (frames_ == declared_) return true;
    if (declared_ > 0 && (ftell(file_) < 0 || fseek(file_, 0, SEEK_CUR) != 0))
        return Fail(failure, FAILURE_CANNOT_WRITE,
                    "the animation has " + std::to_string(frames_) + " frames where " +
                        std::to_string(declared_) + " were announced");
    return PatchFrameCount(failure);
}

}  // namespace

std::unique_ptr<AnimationWriter> NewApngWriter() { return std::make_unique<ApngWriter>(); }

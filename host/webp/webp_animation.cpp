#include "host/webp/webp_animation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/memory_budget.h"
#include "host/webp/webp_codec.h"
#include "host/webp/webp_frame_coder.h"
#include "host/webp/webp_library.h"
#include "host/webp/webp_quality.h"

namespace {

struct DemuxerDeleter {
    void operator()(WebPDemuxer *demuxer) const { Webp().DemuxDelete(demuxer); }
};
struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder *decoder) const { Webp().AnimDecoderDelete(decoder); }
};
struct AnimEncoderDeleter {
    void operator()(WebPAnimEncoder *encoder) const { Webp().AnimEncoderDelete(encoder); }
};
struct MuxDeleter {
    void operator()(WebPMux *mux) const { Webp().MuxDelete(mux); }
};
using Demuxer = std::unique_ptr<WebPDemuxer, DemuxerDeleter>;
using AnimDecoder = std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter>;
using AnimEncoder = std::unique_ptr<WebPAnimEncoder, AnimEncoderDeleter>;
using Mux = std::unique_ptr<WebPMux, MuxDeleter>;

// Zeroed, so that it is released safely even when WebPPictureInit refused
// it (a libwebp of another ABI).
struct OwnedPicture {
    WebPPicture picture{};
    OwnedPicture() = default;
    OwnedPicture(const OwnedPicture &) = delete;
    OwnedPicture &operator=(const OwnedPicture &) = delete;
    ~OwnedPicture() { Webp().PictureFree(&picture); }
};

const char kWrongVersion[] = "libwebp is not the version this program was built with";

uint32_t Le24(const unsigned char *p) { return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16; }
uint32_t Le32(const unsigned char *p) { return Le24(p) | static_cast<uint32_t>(p[3]) << 24; }

// The first frame whose rectangle (an ANMF chunk's) passes the canvas's
// edge (the VP8X chunk's), said as the user reads it; empty when none does.
// The demuxer refuses such a file without saying why.
std::string FrameOutsideCanvas(const std::vector<unsigned char> &bytes) {
    const unsigned char *b = bytes.data();
    if (bytes.size() < 30 || memcmp(b + 12, "VP8X", 4) != 0) return "";
    long long canvasWidth = 1LL + Le24(b + 24), canvasHeight = 1LL + Le24(b + 27);
    int frame = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        size_t size = Le32(b + at + 4);
        if (memcmp(b + at, "ANMF", 4) == 0 && at + 8 + 12 <= bytes.size()) {
            frame++;
            const unsigned char *p = b + at + 8;
            long long x = 2LL * Le24(p), y = 2LL * Le24(p + 3);
            long long width = 1LL + Le24(p + 6), height = 1LL + Le24(p + 9);
            if (x + width > canvasWidth || y + height > canvasHeight)
                return "frame " + std::to_string(frame) + " (" + std::to_string(width) + " x " +
                       std::to_string(height) + " at " + std::to_string(x) + ", " + std::to_string(y) +
                       ") lies outside the " + std::to_string(canvasWidth) + " x " + std::to_string(canvasHeight) +
                       " canvas";
        }
        at += 8 + size + (size & 1);
    }
    return "";
}

// Why the demuxer refused the file's bytes: damage, said as precisely as
// can be; or memory, when a demuxer that reads as far as it can finds the
// file whole.
bool DemuxRefused(const std::vector<unsigned char> &bytes, Failure *failure) {
    std::string outside = FrameOutsideCanvas(bytes);
    if (!outside.empty()) return Fail(failure, FAILURE_BAD_INPUT, outside);
    WebPData data = {bytes.data(), bytes.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    Demuxer partial(Webp().DemuxPartial(&data, &state));
    if (partial != nullptr && state == WEBP_DEMUX_DONE) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    if (partial != nullptr) return Fail(failure, FAILURE_BAD_INPUT, "the file ends too soon (truncated)");
    return Fail(failure, FAILURE_BAD_INPUT, "the file's chunks are malformed (not a valid WebP animation)");
}

// A frame's data (its chunks: ALPH then VP8, or VP8L) when it is coded
// lossily: the VP8 chunk's payload and its size (within the fragment);
// else null.
const unsigned char *LossyBitstream(const WebPData &fragment, size_t *size) {
    for (size_t at = 0; at + 8 <= fragment.size;) {
        size_t chunk = Le32(fragment.bytes + at + 4);
        if (memcmp(fragment.bytes + at, "VP8 ", 4) == 0) {
            *size = std::min(chunk, fragment.size - at - 8);
            return fragment.bytes + at + 8;
        }
        at += 8 + chunk + (chunk & 1);
    }
    return nullptr;
}

std::string ChunkOf(WebPDemuxer *demuxer, const char *fourcc) {
    WebPChunkIterator chunk;
    std::string data;
    if (Webp().DemuxGetChunk(demuxer, fourcc, 1, &chunk))
        data.assign(reinterpret_cast<const char *>(chunk.chunk.bytes), chunk.chunk.size);
    Webp().DemuxReleaseChunkIterator(&chunk);
    return data;
}

// What decoding one frame's data alone says, for a frame the animation
// decoder could not compose: it says no more than that it failed.
VP8StatusCode DecodeAlone(const WebPData &fragment) {
    WebPDecoderConfig config;
    if (!Webp().InitDecoderConfig(&config)) return VP8_STATUS_UNSUPPORTED_FEATURE;
    config.output.colorspace = MODE_RGBA;
    VP8StatusCode status = Webp().Decode(fragment.bytes, fragment.size, &config);
    Webp().FreeDecBuffer(&config.output);
    return status;
}

class WebpAnimationReader : public AnimationReader {
  public:
    bool Open(FILE *file, long long maxPixels, long long maxAnimationPixels, AnimationInfo *info,
              Failure *failure) override;
    bool NextFrame(const unsigned char **canvas, FrameDelay *delay, FrameSource *source, bool *end,
                   Failure *failure) override;
    bool Finish(ImageMetadata *metadata, Failure *) override {
        metadata->webp = metadata_;
        return true;
    }
    // The demuxer read every chunk at Open: the metadata, and the frames'
    // count and headers, are known before any frame is decoded.
    bool MetadataBeforeFrames(ImageMetadata *metadata) override {
        metadata->webp = metadata_;
        return true;
    }

  private:
    bool DescribeFrames(int frames, AnimationInfo *info, Failure *failure);
    bool FrameFailed(Failure *failure) const;

    std::vector<unsigned char> bytes_;  // the file, which the demuxer and the decoder read in place
    Demuxer demuxer_;                   // declared after the bytes, so that it goes first
    AnimDecoder decoder_;
    WebpMetadata metadata_;
    int frame_ = 0;  // the frames given so far
};

bool WebpAnimationReader::Open(FILE *file, long long maxPixels, long long maxAnimationPixels, AnimationInfo *info,
                               Failure *failure) {
    if (LoadWebpLibrary("read", failure) == nullptr) return false;
    bool tooLarge = false;
    if (!ReadWholeWebpFile(file, &bytes_, &tooLarge, failure)) return false;
    if (tooLarge) return WholePictureFits(true, 0, 0, maxPixels, failure);
    WebPData data = {bytes_.data(), bytes_.size()};
    demuxer_.reset(Webp().Demux(&data));
    if (demuxer_ == nullptr) return DemuxRefused(bytes_, failure);
    WebPDemuxer *demuxer = demuxer_.get();
    int width = static_cast<int>(Webp().DemuxGetI(demuxer, WEBP_FF_CANVAS_WIDTH));
    int height = static_cast<int>(Webp().DemuxGetI(demuxer, WEBP_FF_CANVAS_HEIGHT));
    int frames = static_cast<int>(Webp().DemuxGetI(demuxer, WEBP_FF_FRAME_COUNT));
    // libwebp's decoder holds the canvas and the one a frame disposes back
    // to, besides the file; refused before it allocates them.
    size_t canvasBytes = static_cast<size_t>(width) * height * 4;
    tooLarge = bytes_.size() + 2 * canvasBytes > ImageMemoryBudget();
    if (!WholePictureFits(tooLarge, width, height, maxPixels, failure)) return false;
    if (!WithinAnimationLimit(frames, width, height, maxAnimationPixels, failure)) return false;
    *info = AnimationInfo();
    info->kind = IMAGE_WEBP;
    info->width = width;
    info->height = height;
    info->frameCount = frames;
    info->loopCount = static_cast<int>(Webp().DemuxGetI(demuxer, WEBP_FF_LOOP_COUNT));
    info->background = Webp().DemuxGetI(demuxer, WEBP_FF_BACKGROUND_COLOR);
    info->hasAlpha = (Webp().DemuxGetI(demuxer, WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG) != 0;
    if (!DescribeFrames(frames, info, failure)) return false;
    metadata_.lossless = !info->lossy;
    metadata_.icc = ChunkOf(demuxer, "ICCP");
    metadata_.exif = ChunkOf(demuxer, "EXIF");
    metadata_.xmp = ChunkOf(demuxer, "XMP ");
    WebPAnimDecoderOptions options;
    if (!Webp().AnimDecoderOptionsInit(&options)) return Fail(failure, FAILURE_UNSUPPORTED, kWrongVersion);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // The file was demuxed whole just now: only memory can fail here.
    decoder_.reset(Webp().AnimDecoderNew(&data, &options));
    if (decoder_ == nullptr) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    return true;
}

// What the frames' headers say before any is decoded: whether any is lossy,
// and the quality of the best coded (webp_quality.h: an estimate; frames
// may differ, and the best is kept as good); whether any pixel of the canvas
// may be less than opaque (a frame with alpha, a first frame short of the
// canvas, which starts transparent, or a frame disposed back to it).
bool WebpAnimationReader::DescribeFrames(int frames, AnimationInfo *info, Failure *failure) {
    for (int n = 1; n <= frames; n++) {
        WebPIterator frame;
        bool got = Webp().DemuxGetFrame(demuxer_.get(), n, &frame) != 0;
        size_t size = 0;
        const unsigned char *lossy = got ? LossyBitstream(frame.fragment, &size) : nullptr;
        if (lossy != nullptr) {
            info->lossy = true;
            info->quality = std::max(info->quality, EstimateVp8Quality(lossy, size));
        }
        if (got) {
            bool shortOfCanvas = n == 1 && (frame.width != info->width || frame.height != info->height);
            info->hasAlpha = info->hasAlpha || frame.has_alpha || shortOfCanvas ||
                             frame.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND;
        }
        Webp().DemuxReleaseIterator(&frame);
        if (!got) return Fail(failure, FAILURE_BAD_INPUT, "frame " + std::to_string(n) + " cannot be read");
    }
    return true;
}

bool WebpAnimationReader::FrameFailed(Failure *failure) const {
    WebPIterator frame;
    VP8StatusCode status = VP8_STATUS_BITSTREAM_ERROR;
    if (Webp().DemuxGetFrame(demuxer_.get(), frame_, &frame)) status = DecodeAlone(frame.fragment);
    Webp().DemuxReleaseIterator(&frame);
    // A frame that decodes alone failed for want of memory in the decoder.
    if (status == VP8_STATUS_OK || status == VP8_STATUS_OUT_OF_MEMORY)
        return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    std::string why = status == VP8_STATUS_NOT_ENOUGH_DATA ? "its data ends too soon (truncated)" : "bad bitstream";
    return Fail(failure, FAILURE_BAD_INPUT, "frame " + std::to_string(frame_) + " cannot be decoded: " + why);
}

bool WebpAnimationReader::NextFrame(const unsigned char **canvas, FrameDelay *delay, FrameSource *source, bool *end,
                                    Failure *failure) {
    *end = !Webp().AnimDecoderHasMoreFrames(decoder_.get());
    if (*end) return false;
    frame_++;
    uint8_t *pixels = nullptr;
    int timestamp = 0;
    if (!Webp().AnimDecoderGetNext(decoder_.get(), &pixels, &timestamp)) return FrameFailed(failure);
    WebPIterator frame;
    bool got = Webp().DemuxGetFrame(demuxer_.get(), frame_, &frame) != 0;
    if (got) {
        *delay = FrameDelay{frame.duration, 1000};
        *source = FrameSource();
        source->kind = IMAGE_WEBP;
        source->x = frame.x_offset;
        source->y = frame.y_offset;
        source->width = frame.width;
        source->height = frame.height;
        source->disposal = frame.dispose_method;
        source->blend = frame.blend_method;
    }
    Webp().DemuxReleaseIterator(&frame);
    if (!got) return Fail(failure, FAILURE_BAD_INPUT, "frame " + std::to_string(frame_) + " cannot be read");
    *canvas = pixels;
    return true;
}

// WebP's delays are whole milliseconds, at most 2^24 - 1.
int Milliseconds(const FrameDelay &delay) {
    if (delay.denominator <= 0 || delay.numerator <= 0) return 0;
    long long ms = (1000LL * delay.numerator + delay.denominator / 2) / delay.denominator;
    return static_cast<int>(ms < 0xFFFFFF ? ms : 0xFFFFFF);
}

bool MuxFailed(WebPMuxError error, Failure *failure) {
    if (error == WEBP_MUX_MEMORY_ERROR) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    return Fail(failure, FAILURE_CANNOT_WRITE, "libwebpmux could not put the animation together");
}

// One frame as libwebpmux hands it over, released with its bitstream.
struct MuxFrame {
    WebPMuxFrameInfo info;
    MuxFrame() { memset(&info, 0, sizeof info); }
    MuxFrame(const MuxFrame &) = delete;
    MuxFrame &operator=(const MuxFrame &) = delete;
    ~MuxFrame() { Webp().DataClear(&info.bitstream); }
};

struct Rectangle {
    int x = 0, y = 0, width = 0, height = 0;
};

// The smallest rectangle that holds every pixel of canvas that differs from
// previous (both width x height RGBA), its corner moved up and left to even
// coordinates, where a WebP frame may start; empty (width 0) when none
// differs.
Rectangle ChangedRectangle(const unsigned char *previous, const unsigned char *canvas, int width, int height) {
    CanvasBox box = ChangedBox(previous, canvas, width, height, 4);
    Rectangle changed;
    if (box.width == 0) return changed;
    changed.x = box.x & ~1;
    changed.y = box.y & ~1;
    changed.width = box.x + box.width - changed.x;
    changed.height = box.y + box.height - changed.y;
    return changed;
}

// Lossless animations are coded by libwebp's animation encoder, which tries
// disposing of each frame's rectangle and blending the next over what did
// not change, and keeps whichever codes smaller; every pixel comes back
// exactly. Lossy ones are coded here, each frame the rectangle that changed
// since the canvas before, replacing what was there: libwebp's animation
// encoder (1.2, and since) blends a lossy frame's partly transparent pixels
// over themselves where they did not change, so that they grow more opaque
// frame after frame, and corners made transparent on every frame are such
// pixels. The lossy road holds the canvas before, to see what changed, and
// has its frames coded by workers (webp_frame_coder.h) while the next ones
// are read and painted.
class WebpAnimationWriter : public AnimationWriter {
  public:
    bool Open(FILE *file, const AnimationInfo &info, const ImageMetadata &metadata, int quality, bool lossless,
              Failure *failure) override;
    bool AddFrame(const unsigned char *canvas, const FrameDelay &delay, const FrameSource *source,
                  Failure *failure) override;
    bool Finish(Failure *failure) override;
    // libwebp holds its canvases itself; nothing of the writer's own is
    // reserved.
    size_t CanvasBytes(const AnimationInfo &) const override { return 0; }

  private:
    bool EncoderFailed(WebPEncodingError error, int frame, Failure *failure);
    bool AddLossyFrame(const unsigned char *canvas, int delay, Failure *failure);
    bool PushCoded(bool wait, Failure *failure);
    bool PushLossyFrame(WebpFrameWork &work, Failure *failure);
    bool TakeEncoded(Failure *failure);
    bool TakeFrames(WebPMux *from, bool animated, Failure *failure);
    bool Blank(int width, int height, WebPData *blank, Failure *failure);
    bool Assemble(WebPData *file, Failure *failure);

    FILE *file_ = nullptr;
    AnimationInfo info_;
    WebpMetadata metadata_;
    WebPConfig config_;
    AnimEncoder encoder_;  // lossless
    Mux frames_;           // the frames as they are written
    std::vector<int> delays_;  // each frame's, in milliseconds
    std::vector<unsigned char> previous_;  // lossy: the canvas before
    std::unique_ptr<WebpFrameCoder> coder_;  // lossy; after config_, which it reads
    // The last blank frame made (see Blank), and its size.
    std::vector<unsigned char> blank_;
    int blankWidth_ = 0, blankHeight_ = 0;
};

bool WebpAnimationWriter::Open(FILE *file, const AnimationInfo &info, const ImageMetadata &metadata, int quality,
                               bool lossless, Failure *failure) {
    if (LoadWebpLibrary("written", failure) == nullptr) return false;
    if (info.width > WEBP_MAX_DIMENSION || info.height > WEBP_MAX_DIMENSION)
        return Fail(failure, FAILURE_CANNOT_WRITE,
                    "WebP holds at most " + std::to_string(WEBP_MAX_DIMENSION) + " x " +
                        std::to_string(WEBP_MAX_DIMENSION) + " pixels");
    if (info.sampleBytes != 1) return Fail(failure, FAILURE_CANNOT_WRITE, "WebP holds 8-bit samples only");
    // libwebp's animation encoder holds three canvases of its own (the
    // frame, the one before, that one disposed), the frame imported, and
    // what coding a frame's rectangle takes: some eight canvases, about.
    // The lossy road holds fewer: the canvas before and one frame's coding.
    size_t canvasBytes = static_cast<size_t>(info.width) * info.height * 4;
    if (8 * canvasBytes > ImageMemoryBudget())
        return Fail(failure, FAILURE_CANNOT_WRITE, "the image is too large to hold in memory");
    WebPAnimEncoderOptions options;
    if (!Webp().AnimEncoderOptionsInit(&options) || !Webp().ConfigInit(&config_))
        return Fail(failure, FAILURE_CANNOT_WRITE, kWrongVersion);
    frames_.reset(Webp().MuxNew());
    if (frames_ == nullptr) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    file_ = file;
    info_ = info;
    metadata_ = metadata.webp;
    if (!lossless) {
        config_.quality = static_cast<float>(quality);
        int workers = WebpFrameCoder::WorkersFor(canvasBytes, ImageMemoryBudget());
        coder_ = std::make_unique<WebpFrameCoder>(&config_, workers);
        return true;
    }
    config_.lossless = 1;
    config_.exact = 1;
    // Every frame is coded as the rectangle that changed since the one
    // before: no key frames (kmax 0 turns them off), which would code whole
    // canvases; and every frame lossless.
    options.kmin = 0;
    options.kmax = 0;
    options.allow_mixed = 0;
    options.minimize_size = 0;
    encoder_.reset(Webp().AnimEncoderNew(info.width, info.height, &options));
    if (encoder_ == nullptr) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    return true;
}

bool WebpAnimationWriter::EncoderFailed(WebPEncodingError error, int frame, Failure *failure) {
    if (error == VP8_ENC_ERROR_OUT_OF_MEMORY || error == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
        return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    const char *why = encoder_ != nullptr ? Webp().AnimEncoderGetError(encoder_.get()) : nullptr;
    return Fail(failure, FAILURE_CANNOT_WRITE,
                std::string("libwebp could not encode frame ") + std::to_string(frame) +
                    (why != nullptr && *why != '\0' ? std::string(": ") + why : std::string()));
}

// A lossless frame goes to the encoder 1 ms after the one before, whatever
// its delay: see TakeFrames.
bool WebpAnimationWriter::AddFrame(const unsigned char *canvas, const FrameDelay &delay, const FrameSource *,
                                   Failure *failure) {
    if (encoder_ == nullptr) return AddLossyFrame(canvas, Milliseconds(delay), failure);
    OwnedPicture frame;
    WebPPicture &picture = frame.picture;
    if (!Webp().PictureInit(&picture)) return Fail(failure, FAILURE_CANNOT_WRITE, kWrongVersion);
    picture.width = info_.width;
    picture.height = info_.height;
    picture.use_argb = 1;
    if (!Webp().PictureImportRGBA(&picture, canvas, info_.width * 4))
        return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    int timestamp = static_cast<int>(delays_.size());
    if (!Webp().AnimEncoderAdd(encoder_.get(), &picture, timestamp, &config_))
        return EncoderFailed(picture.error_code, static_cast<int>(delays_.size()) + 1, failure);
    delays_.push_back(Milliseconds(delay));
    return true;
}

// The rectangle of canvas (width pixels a row) into *pixels, each pixel
// that did not change since previous made fully transparent, so that,
// blended, the frame leaves it as it is shown (the pixel coded before, not
// coded again); false when some pixel that changed is less than opaque,
// which blending would mix with the one before (libwebp's decoder leaves an
// opaque pixel as it is, and only such a pixel).
bool SeeThrough(const unsigned char *previous, const unsigned char *canvas, int width, const Rectangle &rectangle,
                std::vector<unsigned char> *pixels) {
    pixels->resize(static_cast<size_t>(rectangle.width) * rectangle.height * 4);
    unsigned char *out = pixels->data();
    for (int y = rectangle.y; y < rectangle.y + rectangle.height; y++) {
        size_t at = (static_cast<size_t>(y) * width + rectangle.x) * 4;
        for (int x = 0; x < rectangle.width; x++, at += 4, out += 4) {
            memcpy(out, canvas + at, 4);
            if (memcmp(previous + at, canvas + at, 4) == 0) out[3] = 0;
            else if (canvas[at + 3] != 255) return false;
        }
    }
    return true;
}

// The rectangle of canvas (width pixels a row) into *pixels.
void CopyRectangle(const unsigned char *canvas, int width, const Rectangle &rectangle,
                   std::vector<unsigned char> *pixels) {
    size_t rowBytes = static_cast<size_t>(rectangle.width) * 4;
    pixels->resize(rowBytes * rectangle.height);
    for (int y = 0; y < rectangle.height; y++)
        memcpy(pixels->data() + rowBytes * y,
               canvas + (static_cast<size_t>(rectangle.y + y) * width + rectangle.x) * 4, rowBytes);
}

// The rectangle that changed, coded lossily: blended over the canvas, what
// did not change in it transparent (see SeeThrough), or else replacing what
// was there. When nothing changed, one transparent pixel blended over the
// canvas, so that the frame stays a frame with its delay. The frame goes to
// the coder; those it has coded go into the file, in order, waiting for the
// oldest when it holds as many as it should.
bool WebpAnimationWriter::AddLossyFrame(const unsigned char *canvas, int delay, Failure *failure) {
    Rectangle changed;
    if (previous_.empty()) changed = Rectangle{0, 0, info_.width, info_.height};
    else changed = ChangedRectangle(previous_.data(), canvas, info_.width, info_.height);
    auto work = std::make_unique<WebpFrameWork>();
    WebPMuxFrameInfo &frame = work->info;
    frame.id = WEBP_CHUNK_ANMF;
    frame.duration = delay;
    frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
    frame.x_offset = changed.x;
    frame.y_offset = changed.y;
    frame.blend_method = WEBP_MUX_BLEND;
    if (changed.width > 0) {
        bool blend = !previous_.empty() && SeeThrough(previous_.data(), canvas, info_.width, changed, &work->pixels);
        if (!blend) CopyRectangle(canvas, info_.width, changed, &work->pixels);
        frame.blend_method = blend ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
        work->width = changed.width;
        work->height = changed.height;
    }
    delays_.push_back(delay);
    work->number = static_cast<int>(delays_.size());
    previous_.assign(canvas, canvas + static_cast<size_t>(info_.width) * info_.height * 4);
    coder_->Give(std::move(work));
    return PushCoded(coder_->Held() >= coder_->MostHeld(), failure);
}

// The frames coded, oldest first, into frames_, up to one still being
// coded; with wait, the oldest at least, waiting for it.
bool WebpAnimationWriter::PushCoded(bool wait, Failure *failure) {
    while (std::unique_ptr<WebpFrameWork> work = coder_->Take(wait)) {
        wait = false;
        if (!PushLossyFrame(*work, failure)) return false;
    }
    return true;
}

bool WebpAnimationWriter::PushLossyFrame(WebpFrameWork &work, Failure *failure) {
    WebPMuxFrameInfo frame = work.info;
    if (work.pixels.empty()) {
        if (!Blank(1, 1, &frame.bitstream, failure)) return false;
    } else if (!work.encoded) {
        return EncoderFailed(work.error, work.number, failure);
    }
    WebPMuxError error = Webp().MuxPushFrame(frames_.get(), &frame, 1);
    return error == WEBP_MUX_OK || MuxFailed(error, failure);
}

bool WebpAnimationWriter::Finish(Failure *failure) {
    if (delays_.empty()) return Fail(failure, FAILURE_CANNOT_WRITE, "an animation needs at least one frame");
    if (encoder_ != nullptr && !TakeEncoded(failure)) return false;
    while (coder_ != nullptr && coder_->Held() > 0)
        if (!PushCoded(true, failure)) return false;
    OwnedWebpData file;
    if (!Assemble(&file.data, failure)) return false;
    if (fwrite(file.data.bytes, 1, file.data.size, file_) != file.data.size)
        return Fail(failure, FAILURE_CANNOT_WRITE, strerror(errno));
    return true;
}

// The lossless frames, from libwebp's animation encoder into frames_.
bool WebpAnimationWriter::TakeEncoded(Failure *failure) {
    OwnedWebpData encoded;
    bool assembled = Webp().AnimEncoderAdd(encoder_.get(), nullptr, static_cast<int>(delays_.size()), nullptr) &&
                     Webp().AnimEncoderAssemble(encoder_.get(), &encoded.data);
    // The frames being coded already, only memory can fail here.
    if (!assembled) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    encoder_.reset();  // its copy of the frames is no longer needed
    Mux from(Webp().MuxCreate(&encoded.data));
    if (from == nullptr) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    uint32_t flags = 0;
    WebPMuxError error = Webp().MuxGetFeatures(from.get(), &flags);
    if (error != WEBP_MUX_OK) return MuxFailed(error, failure);
    return TakeFrames(from.get(), (flags & ANIMATION_FLAG) != 0, failure);
}

// libwebp's animation encoder leaves out a frame that changes nothing,
// lengthening the one before instead. So that every frame given stays a
// frame, with its own delay, each was given 1 ms after the one before: an
// encoded frame n ms long stands for n of them. It is taken with the first
// one's delay, and each of the others becomes a blank frame over its
// rectangle, changing nothing; the last of them disposes of the rectangle
// as the encoded frame did.
bool WebpAnimationWriter::TakeFrames(WebPMux *from, bool animated, Failure *failure) {
    int count = 1;
    WebPMuxError error = animated ? Webp().MuxNumChunks(from, WEBP_CHUNK_ANMF, &count) : WEBP_MUX_OK;
    size_t given = 0;
    for (int n = 1; n <= count && error == WEBP_MUX_OK; n++) {
        MuxFrame frame;
        error = Webp().MuxGetFrame(from, static_cast<uint32_t>(n), &frame.info);
        if (error != WEBP_MUX_OK) break;
        // A still picture (the encoder's choice for an animation that never
        // changes) stands for every frame.
        size_t stands = animated ? static_cast<size_t>(frame.info.duration) : delays_.size();
        if (stands < 1 || given + stands > delays_.size()) break;
        WebPMuxAnimDispose dispose = frame.info.dispose_method;
        frame.info.id = WEBP_CHUNK_ANMF;
        frame.info.duration = delays_[given];
        frame.info.dispose_method = stands > 1 ? WEBP_MUX_DISPOSE_NONE : dispose;
        error = Webp().MuxPushFrame(frames_.get(), &frame.info, 1);
        WebPMuxFrameInfo blank = frame.info;
        WebPBitstreamFeatures features;
        if (stands > 1 && error == WEBP_MUX_OK) {
            if (Webp().GetFeatures(frame.info.bitstream.bytes, frame.info.bitstream.size, &features) != VP8_STATUS_OK)
                return Fail(failure, FAILURE_CANNOT_WRITE,
                            "libwebp's animation encoder gave a frame that does not decode");
            if (!Blank(features.width, features.height, &blank.bitstream, failure)) return false;
        }
        blank.blend_method = WEBP_MUX_BLEND;
        for (size_t k = 1; k < stands && error == WEBP_MUX_OK; k++) {
            blank.duration = delays_[given + k];
            blank.dispose_method = k + 1 == stands ? dispose : WEBP_MUX_DISPOSE_NONE;
            error = Webp().MuxPushFrame(frames_.get(), &blank, 1);
        }
        given += stands;
    }
    if (error != WEBP_MUX_OK) return MuxFailed(error, failure);
    if (given != delays_.size())
        return Fail(failure, FAILURE_CANNOT_WRITE,
                    "libwebp's animation encoder gave frames that do not match those it was given");
    return true;
}

// A fully transparent lossless picture of width x height pixels, into
// *blank (held by the writer until the next of another size).
bool WebpAnimationWriter::Blank(int width, int height, WebPData *blank, Failure *failure) {
    if (width != blankWidth_ || height != blankHeight_) {
        WebPConfig config;
        OwnedPicture owned;
        WebPPicture &picture = owned.picture;
        if (!Webp().ConfigInit(&config) || !Webp().PictureInit(&picture))
            return Fail(failure, FAILURE_CANNOT_WRITE, kWrongVersion);
        config.lossless = 1;
        picture.use_argb = 1;
        picture.width = width;
        picture.height = height;
        std::vector<unsigned char> clear(static_cast<size_t>(width) * height * 4, 0);
        OwnedWebpWriter coded;
        picture.writer = Webp().MemoryWrite;
        picture.custom_ptr = &coded.writer;
        bool encoded =
            Webp().PictureImportRGBA(&picture, clear.data(), width * 4) && Webp().Encode(&config, &picture);
        if (!encoded) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        blank_.assign(coded.writer.mem, coded.writer.mem + coded.writer.size);
        blankWidth_ = width;
        blankHeight_ = height;
    }
    *blank = WebPData{blank_.data(), blank_.size()};
    return true;
}

// The file: the frames on the canvas (else libwebpmux makes it as large as
// the frames reach, which may fall short of its edges), the loop count, the
// background colour and the metadata chunks.
bool WebpAnimationWriter::Assemble(WebPData *file, Failure *failure) {
    uint32_t loops = static_cast<uint32_t>(info_.loopCount);
    WebPMuxAnimParams animation = {info_.background, static_cast<int>(loops < 65535 ? loops : 65535)};
    WebPMuxError error = Webp().MuxSetCanvasSize(frames_.get(), info_.width, info_.height);
    if (error == WEBP_MUX_OK) error = Webp().MuxSetAnimationParams(frames_.get(), &animation);
    if (error == WEBP_MUX_OK) error = AddWebpChunk(frames_.get(), "ICCP", metadata_.icc);
    if (error == WEBP_MUX_OK) error = AddWebpChunk(frames_.get(), "EXIF", metadata_.exif);
    if (error == WEBP_MUX_OK) error = AddWebpChunk(frames_.get(), "XMP ", metadata_.xmp);
    if (error == WEBP_MUX_OK) error = Webp().MuxAssemble(frames_.get(), file);
    return error == WEBP_MUX_OK || MuxFailed(error, failure);
}

}  // namespace

bool IsAnimatedWebp(const unsigned char *start, size_t got) {
    return got >= 21 && memcmp(start, "RIFF", 4) == 0 && memcmp(start + 8, "WEBP", 4) == 0 &&
           memcmp(start + 12, "VP8X", 4) == 0 && (start[20] & ANIMATION_FLAG) != 0;
}

std::unique_ptr<AnimationReader> NewWebpAnimationReader() { return std::make_unique<WebpAnimationReader>(); }
std::unique_ptr<AnimationWriter> NewWebpAnimationWriter() { return std::make_unique<WebpAnimationWriter>(); }

// The GIF reader (gif_codec.h); the writer is in gif_writer.cpp.
#include "host/gif/gif_codec.h"

#include <gif_lib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "host/gif/gif_format.h"
#include "host/gif/giflib_functions.h"
#include "host/gif/gif_lzw.h"
#include "host/memory_budget.h"

void GifPixelOver(const GifFrame &frame, unsigned char index, const unsigned char *beneath, unsigned char *out) {
    if (index == frame.transparent) {
        memcpy(out, beneath, 4);
        return;
    }
    GifColour colour = index < frame.palette.size() ? frame.palette[index] : GifColour();
    out[0] = colour.red;
    out[1] = colour.green;
    out[2] = colour.blue;
    out[3] = 255;
}

namespace {

// What went wrong under giflib's read function, which giflib only sees as a
// short read.
struct ReadState {
    FILE *file = nullptr;
    bool systemFailed = false;  // the system failed a read
};

int ReadFromFile(GifFileType *gif, GifByteType *bytes, int count) {
    ReadState *state = static_cast<ReadState *>(gif->UserData);
    size_t got = fread(bytes, 1, static_cast<size_t>(count), state->file);
    if (got < static_cast<size_t>(count) && ferror(state->file)) state->systemFailed = true;
    return static_cast<int>(got);
}

struct GifCloser {
    void operator()(GifFileType *gif) const { Giflib().DGifCloseFile(gif, nullptr); }
};

std::vector<GifColour> PaletteOf(const ColorMapObject *map) {
    std::vector<GifColour> palette;
    if (map == nullptr) return palette;
    for (int i = 0; i < map->ColorCount; i++)
        palette.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
    return palette;
}

class GifReader : public AnimationReader {
  public:
    bool Open(FILE *file, long long maxPixels, long long maxAnimationPixels, AnimationInfo *info,
              Failure *failure) override {
        if (LoadGiflib("read", failure) == nullptr) return false;
        state_.file = file;
        maxAnimationPixels_ = maxAnimationPixels;
        int error = 0;
        gif_.reset(Giflib().DGifOpen(&state_, ReadFromFile, &error));
        if (gif_ == nullptr) return GifFailed(error, failure);
        width_ = gif_->SWidth;
        height_ = gif_->SHeight;
        if (width_ <= 0 || height_ <= 0) return Fail(failure, FAILURE_BAD_INPUT, "the canvas is empty");
        if (!WithinPixelLimit(width_, height_, maxPixels, failure)) return false;
        screen_.palette = PaletteOf(gif_->SColorMap);
        screen_.background = gif_->SBackGroundColor;
        // The canvas, and what lies under a frame that is put back afterwards.
        // Made with the first frame: opening the file reads its header only.
        if (!ReserveCanvases(&memory_, width_, height_, 4, kCanvases, failure)) return false;
        // The loop count and what else comes before the first frame.
        bool end = false;
        if (!ReadToFrame(&end, failure)) return false;
        if (end) return Fail(failure, FAILURE_BAD_INPUT, "the file has no frame");
        info->kind = IMAGE_GIF;
        info->width = width_;
        info->height = height_;
        info->sampleBytes = 1;
        info->frameCount = 0;
        info->loopCount = loopCount_;
        // The canvas starts transparent and any frame may leave a pixel so.
        info->hasAlpha = true;
        info->lossy = false;
        info->quality = -1;
        info->readerBytes = memory_.bytes;
        info->background = 0;
        if (screen_.background < static_cast<int>(screen_.palette.size())) {
            const GifColour &colour = screen_.palette[screen_.background];
            info->background = 0xFF000000u | colour.red << 16 | colour.green << 8 | colour.blue;
        }
        return true;
    }

    bool NextFrame(const unsigned char **canvas, FrameDelay *delay, FrameSource *source, bool *end,
                   Failure *failure) override {
        *end = false;
        if (!frameAhead_ && !ReadToFrame(end, failure)) return false;
        if (*end) return false;
        frameAhead_ = false;
        frames_++;
        if (!WithinAnimationLimit(frames_, width_, height_, maxAnimationPixels_, failure)) return false;
        if (canvas_.empty()) canvas_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
        DisposePrevious();
        if (!ReadFrame(failure)) return false;
        DrawFrame();
        *canvas = canvas_.data();
        *delay = {frame_.delay, 100};
        source->kind = IMAGE_GIF;
        source->x = frame_.x;
        source->y = frame_.y;
        source->width = frame_.width;
        source->height = frame_.height;
        source->disposal = frame_.disposal;
        source->blend = 0;
        source->native = &frame_;
        return true;
    }

    // Frames not asked for are still read, so that damage in them is
    // found and the metadata after them kept.
    bool Finish(ImageMetadata *metadata, Failure *failure) override {
        for (;;) {
            const unsigned char *canvas;
            FrameDelay delay;
            FrameSource source;
            bool end = false;
            if (!NextFrame(&canvas, &delay, &source, &end, failure)) {
                if (!end) return false;
                break;
            }
        }
        metadata->gif = metadata_;
        return true;
    }

  private:
    // The canvas, and what lies under a frame that is put back afterwards.
    static const int kCanvases = 2;
    // Out of memory as such; any other error of giflib's is damage, or the
    // system's failed read.
    bool GifFailed(int error, Failure *failure) {
        if (error == D_GIF_ERR_NOT_ENOUGH_MEM) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        if (state_.systemFailed) return Fail(failure, FAILURE_CANNOT_READ, strerror(EIO));
        if (error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON || feof(state_.file))
            return Fail(failure, FAILURE_BAD_INPUT, "the file ends too soon");
        if (error == D_GIF_ERR_IMAGE_DEFECT)
            return Fail(failure, FAILURE_BAD_INPUT, "bad LZW code in frame " + std::to_string(frames_));
        if (error == D_GIF_ERR_WRONG_RECORD) return Fail(failure, FAILURE_BAD_INPUT, "a record of no known kind");
        // giflib's words, begun in lower case as the messages around them.
        std::string text = Giflib().GifErrorString(error) != nullptr ? Giflib().GifErrorString(error) : "unreadable data";
        text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
        return Fail(failure, FAILURE_BAD_INPUT, text);
    }
    bool GifFailed(Failure *failure) { return GifFailed(gif_->Error, failure); }

    // Reads records up to the next frame's descriptor, taking in the
    // extensions on the way; *end when the file's trailer comes first. A
    // file that ends where a record would begin has lost only its trailer,
    // which browsers forgive: that is its end too.
    bool ReadToFrame(bool *end, Failure *failure) {
        *end = false;
        if (ended_) {
            *end = true;
            return true;
        }
        for (;;) {
            GifRecordType type;
            long before = ftell(state_.file);
            if (Giflib().DGifGetRecordType(gif_.get(), &type) == GIF_ERROR) {
                if (!state_.systemFailed && feof(state_.file) && ftell(state_.file) == before && frames_ > 0)
                    return *end = ended_ = true;
                return GifFailed(failure);
            }
            switch (type) {
            case IMAGE_DESC_RECORD_TYPE:
                if (Giflib().DGifGetImageDesc(gif_.get()) == GIF_ERROR) return GifFailed(failure);
                frameAhead_ = true;
                return true;
            case EXTENSION_RECORD_TYPE:
                if (!ReadExtension(failure)) return false;
                break;
            case TERMINATE_RECORD_TYPE: return *end = ended_ = true;
            case UNDEFINED_RECORD_TYPE:
            case SCREEN_DESC_RECORD_TYPE: return Fail(failure, FAILURE_BAD_INPUT, "an unknown record");
            }
        }
    }

    // One extension, its sub-blocks gathered: the graphics control block
    // for the next frame, comments, and the application extensions kept.
    bool ReadExtension(Failure *failure) {
        int code = 0;
        GifByteType *block = nullptr;
        if (Giflib().DGifGetExtension(gif_.get(), &code, &block) == GIF_ERROR) return GifFailed(failure);
        std::vector<std::string> blocks;
        while (block != nullptr) {
            blocks.emplace_back(reinterpret_cast<const char *>(block + 1), block[0]);
            if (Giflib().DGifGetExtensionNext(gif_.get(), &block) == GIF_ERROR) return GifFailed(failure);
        }
        if (code == GRAPHICS_EXT_FUNC_CODE && !blocks.empty()) {
            GraphicsControlBlock control;
            const std::string &data = blocks[0];
            if (data.size() >= 4 &&
                Giflib().DGifExtensionToGCB(data.size(), reinterpret_cast<const GifByteType *>(data.data()), &control) ==
                    GIF_OK) {
                control_ = control;
                hasControl_ = true;
            }
        } else if (code == COMMENT_EXT_FUNC_CODE) {
            std::string text;
            for (const std::string &part : blocks) text += part;
            metadata_.comments.push_back(text);
        } else if (code == APPLICATION_EXT_FUNC_CODE && !blocks.empty()) {
            ReadApplicationExtension(blocks);
        }
        return true;
    }

    void ReadApplicationExtension(const std::vector<std::string> &blocks) {
        const std::string &name = blocks[0];
        if (name == kGifLoopName || name == kGifLoopOtherName) {
            if (blocks.size() >= 2 && blocks[1].size() >= 3 && blocks[1][0] == 1) {
                int repeats = static_cast<unsigned char>(blocks[1][1]) | static_cast<unsigned char>(blocks[1][2]) << 8;
                loopCount_ = repeats == 0 ? 0 : repeats + 1;
            }
        } else if (name == kGifXmpName) {
            metadata_.xmp = XmpFromGifBlocks(blocks);
        } else if (name == kGifIccName) {
            std::string profile;
            for (size_t i = 1; i < blocks.size(); i++) profile += blocks[i];
            metadata_.icc = profile;
        }
    }

    // The frame before this one leaves the canvas as its disposal says.
    void DisposePrevious() {
        if (frames_ == 1) return;
        if (previous_.disposal == 2) {
            for (int row = 0; row < previous_.height; row++)
                memset(&canvas_[(static_cast<size_t>(previous_.y + row) * width_ + previous_.x) * 4], 0,
                       static_cast<size_t>(previous_.width) * 4);
        } else if (previous_.disposal == 3) {
            canvas_.swap(beneath_);
        }
    }

    // The descriptor giflib has read, then the frame's indices. A frame that
    // passes the canvas's edge is refused: it is damage, whatever viewers
    // make of it.
    bool ReadFrame(Failure *failure) {
        const GifImageDesc &desc = gif_->Image;
        frame_.x = desc.Left;
        frame_.y = desc.Top;
        frame_.width = desc.Width;
        frame_.height = desc.Height;
        frame_.interlaced = desc.Interlace;
        frame_.disposal = hasControl_ ? control_.DisposalMode & 3 : 0;
        frame_.delay = hasControl_ ? control_.DelayTime : 0;
        frame_.transparent = hasControl_ ? control_.TransparentColor : -1;
        hasControl_ = false;
        if (frame_.x < 0 || frame_.y < 0 || frame_.width < 0 || frame_.height < 0 ||
            static_cast<long long>(frame_.x) + frame_.width > width_ ||
            static_cast<long long>(frame_.y) + frame_.height > height_)
            return Fail(failure, FAILURE_BAD_INPUT,
                        "frame " + std::to_string(frames_) + " lies outside the canvas (" +
                            std::to_string(frame_.width) + " x " + std::to_string(frame_.height) + " at " +
                            std::to_string(frame_.x) + "," + std::to_string(frame_.y) + " on " +
                            std::to_string(width_) + " x " + std::to_string(height_) + ")");
        frame_.localPalette = desc.ColorMap != nullptr;
        frame_.palette = frame_.localPalette ? PaletteOf(desc.ColorMap) : screen_.palette;
        if (frame_.palette.empty())
            return Fail(failure, FAILURE_BAD_INPUT, "frame " + std::to_string(frames_) + " has no palette");
        frame_.screen = &screen_;
        frame_.indices.resize(static_cast<size_t>(frame_.width) * frame_.height);
        if (!frame_.interlaced || frame_.indices.empty()) return DecodeIndices(frame_.indices.data(), failure);
        fileOrder_.resize(frame_.indices.size());
        if (!DecodeIndices(fileOrder_.data(), failure)) return false;
        for (int order = 0; order < frame_.height; order++)
            memcpy(&frame_.indices[static_cast<size_t>(InterlacedRow(order, frame_.height)) * frame_.width],
                   &fileOrder_[static_cast<size_t>(order) * frame_.width], frame_.width);
        return true;
    }

    // The frame's LZW data, sub-block by sub-block, into its indices in the
    // file's order (giflib gives the blocks, our decoder checks each code).
    bool DecodeIndices(unsigned char *out, Failure *failure) {
        int codeSize = 0;
        GifByteType *block = nullptr;
        if (Giflib().DGifGetCode(gif_.get(), &codeSize, &block) == GIF_ERROR) return GifFailed(failure);
        if (codeSize < 1 || codeSize > 8)
            return Fail(failure, FAILURE_BAD_INPUT, "frame " + std::to_string(frames_) + " has a bad LZW code size");
        if (lzw_ == nullptr) lzw_ = std::make_unique<GifLzwDecoder>();
        lzw_->Start(codeSize, out, frame_.indices.size());
        while (block != nullptr) {
            if (!lzw_->Feed(block + 1, block[0]))
                return Fail(failure, FAILURE_BAD_INPUT, "bad LZW code in frame " + std::to_string(frames_));
            if (Giflib().DGifGetCodeNext(gif_.get(), &block) == GIF_ERROR) return GifFailed(failure);
        }
        if (!lzw_->Full())
            return Fail(failure, FAILURE_BAD_INPUT,
                        "frame " + std::to_string(frames_) + "'s data ends before its last pixel");
        return true;
    }

    void DrawFrame() {
        if (frame_.disposal == 3) beneath_ = canvas_;
        for (int row = 0; row < frame_.height && !frame_.indices.empty(); row++) {
            unsigned char *out = &canvas_[(static_cast<size_t>(frame_.y + row) * width_ + frame_.x) * 4];
            const unsigned char *indices = &frame_.indices[static_cast<size_t>(row) * frame_.width];
            for (int column = 0; column < frame_.width; column++, out += 4)
                GifPixelOver(frame_, indices[column], out, out);
        }
        previous_ = {frame_.x, frame_.y, frame_.width, frame_.height, frame_.disposal};
        // giflib keeps every descriptor it reads (for DGifSlurp): let go of
        // them, so that a file of many frames costs no more than one of few.
        Giflib().GifFreeSavedImages(gif_.get());
        gif_->ImageCount = 0;
    }

    ReadState state_;
    std::unique_ptr<GifFileType, GifCloser> gif_;
    long long maxAnimationPixels_ = 0;
    int width_ = 0, height_ = 0;
    GifScreen screen_;
    int loopCount_ = 1;  // no loop extension: once
    GifMetadata metadata_;
    GraphicsControlBlock control_ = {};
    bool hasControl_ = false;
    bool frameAhead_ = false;  // a frame's descriptor is read, its data not
    bool ended_ = false;
    long long frames_ = 0;  // frames begun
    GifFrame frame_;
    struct {
        int x, y, width, height, disposal;
    } previous_ = {};
    MemoryReservation memory_;  // declared before the canvases it counts, so released after them
    std::vector<unsigned char> canvas_;
    std::vector<unsigned char> beneath_;  // the canvas before a frame that restores it
    std::vector<unsigned char> fileOrder_;  // an interlaced frame's rows as the file gives them
    std::unique_ptr<GifLzwDecoder> lzw_;   // its table is large: made once
};

}  // namespace

std::unique_ptr<AnimationReader> NewGifReader() { return std::make_unique<GifReader>(); }

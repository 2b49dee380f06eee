#include "host/png/apng_reader.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/memory_budget.h"
#include "host/png/apng_chunks.h"
#include "host/png/png_codec.h"

namespace {

const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct ChunkHeader {
    uint32_t length = 0;
    char type[5] = {};
    long long start = 0;  // the file offset of its length
    bool Is(const char *name) const { return memcmp(type, name, 4) == 0; }
    long long End() const { return start + 12 + static_cast<long long>(length); }
};


// The file read chunk by chunk, its position followed here rather than asked
// of the file.
class ChunkFile {
  public:
    void Attach(FILE *file, long long fileBytes) {
        file_ = file;
        fileBytes_ = fileBytes;
    }
    bool SeekTo(long long offset, Failure *failure) {
        if (fseek(file_, static_cast<long>(offset), SEEK_SET) != 0)
            return Fail(failure, FAILURE_BAD_INPUT, "cannot read the file");
        position_ = offset;
        return true;
    }
    bool ReadExactly(unsigned char *data, size_t length, Failure *failure) {
        if (length > 0 && fread(data, 1, length, file_) != length)
            return Fail(failure, FAILURE_BAD_INPUT,
                        ferror(file_) ? "cannot read the file" : "the file ends too soon (truncated)");
        position_ += static_cast<long long>(length);
        return true;
    }
    // A chunk's length and type; a claim past the end of a file of known
    // size is a truncation, said before any of the chunk is read.
    bool ReadHeader(ChunkHeader *header, Failure *failure) {
        unsigned char bytes[8];
        header->start = position_;
        if (!ReadExactly(bytes, sizeof bytes, failure)) return false;
        header->length = ApngRead32(bytes);
        memcpy(header->type, bytes + 4, 4);
        for (int i = 0; i < 4; i++) {
            char c = header->type[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                return Fail(failure, FAILURE_BAD_INPUT, "a chunk at byte " + std::to_string(header->start) +
                                                            " has no valid type");
        }
        if (header->length > PNG_UINT_31_MAX)
            return Fail(failure, FAILURE_BAD_INPUT,
                        std::string("its ") + header->type + " chunk claims more bytes than a chunk may hold");
        if (fileBytes_ >= 0 && header->End() > fileBytes_) {
            long long remain = fileBytes_ - header->start - 8;
            return Fail(failure, FAILURE_BAD_INPUT,
                        std::string("the file ends too soon (truncated): its ") + header->type + " chunk claims " +
                            std::to_string(header->length) + " bytes, and " +
                            std::to_string(remain > 0 ? remain : 0) + " remain");
        }
        return true;
    }
    // A small chunk's data whole, its CRC checked.
    bool ReadBody(const ChunkHeader &header, unsigned char *data, Failure *failure) {
        unsigned char crc[4];
        if (!ReadExactly(data, header.length, failure) || !ReadExactly(crc, 4, failure)) return false;
        if (ApngRead32(crc) == ApngChunkCrc(header.type, data, header.length)) return true;
        return Fail(failure, FAILURE_BAD_INPUT, std::string("its ") + header.type + " chunk at byte " +
                                                    std::to_string(header.start) + " fails its CRC check");
    }
    // Past a chunk this reader leaves to libpng, which checks it when the
    // still reader goes over the rest of the file (Finish).
    bool Skip(const ChunkHeader &header, Failure *failure) { return SeekTo(header.End(), failure); }
    long long Position() const { return position_; }

  private:
    FILE *file_ = nullptr;
    long long fileBytes_ = -1;  // -1 when it cannot be known
    long long position_ = 0;
};

// One frame's bytes as libpng reads them: a PNG of the frame's size (the
// file's IHDR with the frame's width and height, its PLTE and tRNS), whose
// image data is the frame's IDAT or fdAT chunks as IDAT chunks, then IEND.
// The file's chunks are read as libpng asks for them, so that a frame's
// compressed rows are never held whole; each one's CRC is checked as it
// ends, and the chunk that follows the frame's data is kept for the reader.
class FrameStream {
  public:
    FrameStream(ChunkFile *chunks, std::string head, const char *dataType, uint32_t *nextSequence)
        : chunks_(chunks), head_(std::move(head)), dataType_(dataType), nextSequence_(nextSequence) {}

    // The frame's first data chunk, whose header the reader has read.
    bool Begin(const ChunkHeader &first, Failure *failure) { return StartChunk(first, failure); }

    // Fills data with the next length bytes of the stream.
    bool Give(unsigned char *data, size_t length, Failure *failure) {
        while (length > 0) {
            size_t n = 0;
            if (headAt_ < head_.size()) {
                n = std::min(length, head_.size() - headAt_);
                memcpy(data, head_.data() + headAt_, n);
                headAt_ += n;
            } else if (givenAt_ < givenBytes_) {
                n = std::min(length, givenBytes_ - givenAt_);
                memcpy(data, given_ + givenAt_, n);
                givenAt_ += n;
            } else if (remaining_ > 0) {
                n = std::min<size_t>(length, remaining_);
                if (!chunks_->ReadExactly(data, n, failure)) return false;
                sourceCrc_ = crc32(sourceCrc_, data, static_cast<uInt>(n));
                givenCrc_ = crc32(givenCrc_, data, static_cast<uInt>(n));
                remaining_ -= static_cast<uint32_t>(n);
            } else if (!NextPiece(failure)) {
                return false;
            }
            data += n;
            length -= n;
        }
        return true;
    }

    // The first chunk past the frame's data, once libpng has read to the end.
    const ChunkHeader &After() const { return after_; }
    bool Ended() const { return ended_; }

  private:
    // After the current chunk's data: its CRC, then the next chunk, which
    // goes on with the frame's data or ends it.
    bool NextPiece(Failure *failure) {
        if (ended_) return Fail(failure, FAILURE_BAD_INPUT, "the frame's data is read past its end");
        if (inChunk_) {
            unsigned char crc[4];
            if (!chunks_->ReadExactly(crc, 4, failure)) return false;
            if (ApngRead32(crc) != static_cast<uint32_t>(sourceCrc_))
                return Fail(failure, FAILURE_BAD_INPUT, std::string("its ") + current_.type + " chunk at byte " +
                                                            std::to_string(current_.start) +
                                                            " fails its CRC check");
            inChunk_ = false;
            Give32(static_cast<uint32_t>(givenCrc_));
            return true;
        }
        ChunkHeader next;
        if (!chunks_->ReadHeader(&next, failure)) return false;
        if (next.Is(dataType_)) return StartChunk(next, failure);
        after_ = next;
        ended_ = true;
        static const unsigned char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        memcpy(given_, kEnd, sizeof kEnd);
        givenAt_ = 0;
        givenBytes_ = sizeof kEnd;
        return true;
    }

    bool StartChunk(const ChunkHeader &header, Failure *failure) {
        current_ = header;
        sourceCrc_ = crc32(0, reinterpret_cast<const Bytef *>(header.type), 4);
        remaining_ = header.length;
        if (header.Is("fdAT")) {
            unsigned char sequence[4];
            if (header.length < 4)
                return Fail(failure, FAILURE_BAD_INPUT, "an fdAT chunk at byte " + std::to_string(header.start) +
                                                            " is too short to hold its sequence number");
            if (!chunks_->ReadExactly(sequence, 4, failure)) return false;
            sourceCrc_ = crc32(sourceCrc_, sequence, 4);
            uint32_t number = ApngRead32(sequence);
            if (number != *nextSequence_)
                return Fail(failure, FAILURE_BAD_INPUT,
                            "an fdAT chunk is out of sequence: number " + std::to_string(number) + " where " +
                                std::to_string(*nextSequence_) + " was due");
            ++*nextSequence_;
            remaining_ -= 4;
        }
        inChunk_ = true;
        givenCrc_ = crc32(0, reinterpret_cast<const Bytef *>("IDAT"), 4);
        ApngPut32(given_, remaining_);
        memcpy(given_ + 4, "IDAT", 4);
        givenAt_ = 0;
        givenBytes_ = 8;
        return true;
    }

    void Give32(uint32_t value) {
        ApngPut32(given_, value);
        givenAt_ = 0;
        givenBytes_ = 4;
    }

    ChunkFile *chunks_;
    std::string head_;
    size_t headAt_ = 0;
    const char *dataType_;
    uint32_t *nextSequence_;
    ChunkHeader current_, after_;
    bool inChunk_ = false, ended_ = false;
    uint32_t remaining_ = 0;          // of the current chunk's data, still to give
    uLong sourceCrc_ = 0, givenCrc_ = 0;  // of the chunk as the file has it, and as libpng is given it
    unsigned char given_[12] = {};    // a made chunk header, CRC or IEND, given before anything else
    size_t givenAt_ = 0, givenBytes_ = 0;
};

// libpng's reader of one frame. Its errors keep their message and jump back
// to the setjmp of the call that failed; the functions that set one hold
// nothing with a destructor.
struct FramePng {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorText error;  // libpng's error pointer
    FrameStream *stream = nullptr;
    Failure streamFailure;  // why the stream stopped, when it did
    ~FramePng() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Called by libpng: nothing may be thrown through it, so a failed
// allocation (of a failure's message) becomes libpng's own error.
void ReadFrameBytes(png_structp png, png_bytep data, size_t length) {
    FramePng *frame = static_cast<FramePng *>(png_get_io_ptr(png));
    try {
        if (frame->stream->Give(data, length, &frame->streamFailure)) return;
    } catch (const std::bad_alloc &) {
        frame->error.outOfMemory = true;
        png_error(png, kOutOfMemory);
    }
    png_error(png, frame->streamFailure.message.c_str());
}

// Where a frame's rows go: the canvas, each row laid on it as the frame's
// blend says.
struct FrameTarget {
    unsigned char *canvas;
    int canvasWidth;
    int sampleBytes;
    ApngFrameControl control;
    unsigned char *rows;  // one row, or the whole frame when it is interlaced
    size_t rowBytes;
};

// Over: the frame's pixel laid on the canvas's by its alpha, in integers as
// the format's own description of blending does it (8 bits).
void BlendOver8(unsigned char *dest, const unsigned char *source, int pixels) {
    for (int i = 0; i < pixels; i++, dest += 4, source += 4) {
        unsigned a = source[3];
        if (a == 0) continue;
        if (a == 255 || dest[3] == 0) {
            memcpy(dest, source, 4);
            continue;
        }
        unsigned u = a * 255, v = (255 - a) * dest[3], al = u + v;
        for (int c = 0; c < 3; c++) dest[c] = static_cast<unsigned char>((source[c] * u + dest[c] * v) / al);
        dest[3] = static_cast<unsigned char>(al / 255);
    }
}

// The same at 16 bits, samples big-endian.
void BlendOver16(unsigned char *dest, const unsigned char *source, int pixels) {
    auto sample = [](const unsigned char *p, int c) { return static_cast<uint64_t>(p[2 * c] << 8 | p[2 * c + 1]); };
    for (int i = 0; i < pixels; i++, dest += 8, source += 8) {
        uint64_t a = sample(source, 3);
        if (a == 0) continue;
        if (a == 65535 || sample(dest, 3) == 0) {
            memcpy(dest, source, 8);
            continue;
        }
        uint64_t u = a * 65535, v = (65535 - a) * sample(dest, 3), al = u + v;
        for (int c = 0; c < 4; c++) {
            uint64_t value = c < 3 ? (sample(source, c) * u + sample(dest, c) * v) / al : al / 65535;
            dest[2 * c] = static_cast<unsigned char>(value >> 8);
            dest[2 * c + 1] = static_cast<unsigned char>(value);
        }
    }
}

void LayRow(const FrameTarget &target, int y, const unsigned char *row) {
    const ApngFrameControl &c = target.control;
    size_t pixelBytes = 4 * static_cast<size_t>(target.sampleBytes);
    unsigned char *dest =
        target.canvas + ((static_cast<size_t>(c.y) + y) * target.canvasWidth + c.x) * pixelBytes;
    int width = static_cast<int>(c.width);
    if (c.blend == APNG_BLEND_SOURCE)
        memcpy(dest, row, width * pixelBytes);
    else if (target.sampleBytes == 1)
        BlendOver8(dest, row, width);
    else
        BlendOver16(dest, row, width);
}

bool FrameFailed(const FramePng &frame, Failure *failure) {
    if (!frame.error.outOfMemory && !frame.streamFailure.message.empty()) {
        *failure = frame.streamFailure;
        return false;
    }
    return PngFailed(frame.error, FAILURE_BAD_INPUT, failure);
}

// libpng reads the frame's PNG, its rows made RGBA at the file's depth
// (palette, gray and colour keys expanded, opaque alpha added), and lays
// them on the canvas.
bool ReadFrameRows(FramePng *frame, const FrameTarget &target, Failure *failure) {
    png_structp png = frame->png;
    png_infop info = frame->info;
    if (setjmp(png_jmpbuf(png))) return FrameFailed(*frame, failure);
    png_set_read_fn(png, frame, ReadFrameBytes);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    int colourType = png_get_color_type(png, info);
    if ((colourType & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(png, info, PNG_INFO_tRNS) == 0)
        png_set_add_alpha(png, target.sampleBytes == 2 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != target.rowBytes) png_error(png, "the frame's rows are not RGBA");
    int height = static_cast<int>(target.control.height);
    bool whole = passes > 1;
    for (int pass = 0; pass < passes; pass++)
        for (int y = 0; y < height; y++) {
            unsigned char *row = target.rows + (whole ? y * target.rowBytes : 0);
            png_read_row(png, row, nullptr);
            if (!whole) LayRow(target, y, row);
        }
    if (whole)
        for (int y = 0; y < height; y++) LayRow(target, y, target.rows + y * target.rowBytes);
    png_read_end(png, nullptr);
    return PngNoAllocationFailed(frame->error, failure);
}

struct PngDecoderCloser {
    void operator()(PngDecoder *decoder) const { ClosePngDecoder(decoder); }
};

class ApngReader : public AnimationReader {
  public:
    bool Open(FILE *file, long long maxPixels, long long maxAnimationPixels, AnimationInfo *info,
              Failure *failure) override;
    bool NextFrame(const unsigned char **canvas, FrameDelay *delay, FrameSource *source, bool *end,
                   Failure *failure) override;
    bool Finish(ImageMetadata *metadata, Failure *failure) override;

  private:
    bool ReadChunksBeforeImageData(long long imageData, Failure *failure);
    bool ReadAnimationControl(const ChunkHeader &header, Failure *failure);
    bool ReadFrameControl(const ChunkHeader &header, ApngFrameControl *control, Failure *failure);
    bool CheckFrameControl(const ApngFrameControl &control, Failure *failure) const;
    bool ReserveCanvas(Failure *failure);
    bool FramesMayClear();
    bool NextChunk(ChunkHeader *header, Failure *failure);
    bool PassOverImageData(const ChunkHeader &first, Failure *failure);
    bool FindFrameData(ChunkHeader *data, Failure *failure);
    bool DrawFrame(const ApngFrameControl &control, const ChunkHeader &firstData, Failure *failure);
    void DisposeLastFrame();
    void SaveUnderFrame(const ApngFrameControl &control);
    std::string FrameHead(const ApngFrameControl &control) const;
    std::string FrameName() const { return "frame " + std::to_string(framesRead_ + 1); }

    std::unique_ptr<PngDecoder, PngDecoderCloser> still_;  // the header, the metadata, every chunk's CRC
    ChunkFile chunks_;
    unsigned char ihdr_[13] = {};
    std::string palette_, transparency_;  // the PLTE and tRNS chunks whole, for each frame's PNG
    int width_ = 0, height_ = 0, sampleBytes_ = 1;
    bool interlaced_ = false;
    bool animated_ = false;       // an acTL came before the image data
    uint32_t frameCount_ = 1, plays_ = 0;
    bool imageDataIsFrame_ = false;  // an fcTL came before the image data
    ApngFrameControl firstControl_;
    long long imageData_ = 0;        // where the first IDAT chunk starts
    long long afterImageData_ = -1;  // where the chunk after the last IDAT chunk starts
    uint32_t nextSequence_ = 0;
    uint32_t framesRead_ = 0;
    enum Stage { AT_IMAGE_DATA, IN_FRAMES, AT_END } stage_ = AT_IMAGE_DATA;
    bool havePending_ = false;
    ChunkHeader pending_;  // read, not yet acted on
    bool haveLast_ = false;
    ApngFrameControl last_;  // the frame on the canvas, its disposal yet to come
    MemoryReservation memory_;
    std::vector<unsigned char> canvas_, previous_, rows_;
};

bool ApngReader::Open(FILE *file, long long maxPixels, long long maxAnimationPixels, AnimationInfo *info,
                      Failure *failure) {
    struct stat status;
    long long fileBytes = -1;
    if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) fileBytes = status.st_size;
    PngHeader header;
    still_.reset(OpenPngDecoder(file, &header, failure));
    if (still_ == nullptr) return false;
    // libpng has read as far as the first IDAT chunk's header.
    imageData_ = static_cast<long long>(ftell(file)) - 8;
    if (!WithinPixelLimit(header.width, header.height, maxPixels, failure)) return false;
    width_ = header.width;
    height_ = header.height;
    sampleBytes_ = header.format.depth == 16 ? 2 : 1;
    interlaced_ = header.interlaced;
    chunks_.Attach(file, fileBytes);
    if (!chunks_.SeekTo(8, failure) || !ReadChunksBeforeImageData(imageData_, failure)) return false;
    if (!WithinAnimationLimit(frameCount_, width_, height_, maxAnimationPixels, failure)) return false;
    if (!ReserveCanvas(failure)) return false;
    *info = AnimationInfo();
    info->kind = IMAGE_PNG;
    info->width = width_;
    info->height = height_;
    info->sampleBytes = sampleBytes_;
    info->readerBytes = memory_.bytes;
    info->frameCount = static_cast<int>(frameCount_);
    info->loopCount = static_cast<int>(std::min<uint32_t>(plays_, INT32_MAX));
    bool alpha = header.format.model == MODEL_RGBA || header.format.model == MODEL_GRAY_ALPHA ||
                 header.format.keyed || !transparency_.empty();
    info->hasAlpha = alpha || FramesMayClear();
    return true;
}

// Whether frames of opaque pixels may still leave the canvas transparent
// somewhere: a first frame smaller than the canvas, or one cleared when it
// is done with. Only the frame controls say, read here chunk header after
// chunk header; a file too odd to follow is taken to.
bool ApngReader::FramesMayClear() {
    if (!animated_) return false;
    bool first = true;
    bool clears = imageDataIsFrame_ && firstControl_.dispose != APNG_DISPOSE_NONE;
    Failure ignored;
    ChunkHeader header;
    bool followed = chunks_.SeekTo(imageData_, &ignored);
    while (followed && !clears && chunks_.ReadHeader(&header, &ignored) && !header.Is("IEND")) {
        if (header.Is("fcTL") && header.length == kApngFrameControlBytes) {
            unsigned char data[kApngFrameControlBytes];
            if (!chunks_.ReadBody(header, data, &ignored)) return true;
            ApngFrameControl c = DecodeFrameControl(data);
            clears = c.dispose == APNG_DISPOSE_BACKGROUND ||
                     (first && !imageDataIsFrame_ &&
                      (c.x != 0 || c.y != 0 || c.width != static_cast<uint32_t>(width_) ||
                       c.height != static_cast<uint32_t>(height_) || c.dispose != APNG_DISPOSE_NONE));
            first = false;
        } else {
            followed = chunks_.Skip(header, &ignored);
        }
    }
    return clears || !followed || !header.Is("IEND");
}

// The chunks libpng has gone through: the header, palette and colour key
// each frame's PNG takes, the acTL, and an fcTL that makes the image data
// the first frame.
bool ApngReader::ReadChunksBeforeImageData(long long imageData, Failure *failure) {
    bool haveFrameControl = false;
    while (chunks_.Position() < imageData) {
        ChunkHeader header;
        if (!chunks_.ReadHeader(&header, failure)) return false;
        if (header.Is("IHDR") && header.length == sizeof ihdr_) {
            if (!chunks_.ReadBody(header, ihdr_, failure)) return false;
        } else if ((header.Is("PLTE") || header.Is("tRNS")) && header.length <= 1024) {
            unsigned char data[1024];
            if (!chunks_.ReadBody(header, data, failure)) return false;
            ApngAppendChunk(header.Is("PLTE") ? palette_ : transparency_, header.type, data, header.length);
        } else if (header.Is("acTL")) {
            if (!ReadAnimationControl(header, failure)) return false;
        } else if (header.Is("fcTL") && header.length == kApngFrameControlBytes) {
            if (haveFrameControl)
                return Fail(failure, FAILURE_BAD_INPUT, "two fcTL chunks come before the image data");
            unsigned char data[kApngFrameControlBytes];
            if (!chunks_.ReadBody(header, data, failure)) return false;
            firstControl_ = DecodeFrameControl(data);
            haveFrameControl = true;
        } else if (header.Is("fdAT")) {
            return Fail(failure, FAILURE_BAD_INPUT, "an fdAT chunk comes before the image data");
        } else if (!chunks_.Skip(header, failure)) {
            return false;
        }
    }
    // Without an acTL before the image data, frame controls are no
    // animation's: the file is a still picture, its image data one frame.
    imageDataIsFrame_ = !animated_ || haveFrameControl;
    if (!animated_) {
        firstControl_ = ApngFrameControl();
        firstControl_.width = width_;
        firstControl_.height = height_;
        nextSequence_ = 0;
        return true;
    }
    if (haveFrameControl && firstControl_.sequence != 0)
        return Fail(failure, FAILURE_BAD_INPUT,
                    "the first fcTL chunk is out of sequence: number " + std::to_string(firstControl_.sequence) +
                        " where 0 was due");
    nextSequence_ = haveFrameControl ? 1 : 0;
    if (haveFrameControl && (firstControl_.x != 0 || firstControl_.y != 0 ||
                             firstControl_.width != static_cast<uint32_t>(width_) ||
                             firstControl_.height != static_cast<uint32_t>(height_)))
        return Fail(failure, FAILURE_BAD_INPUT,
                    "the first frame, which is the image data, is not the whole " + std::to_string(width_) + " x " +
                        std::to_string(height_) + " picture");
    return !haveFrameControl || CheckFrameControl(firstControl_, failure);
}

bool ApngReader::ReadAnimationControl(const ChunkHeader &header, Failure *failure) {
    if (animated_) return Fail(failure, FAILURE_BAD_INPUT, "it has two acTL chunks");
    if (header.length != kApngAnimationControlBytes)
        return Fail(failure, FAILURE_BAD_INPUT, "its acTL chunk is " + std::to_string(header.length) +
                                                    " bytes long, not 8");
    unsigned char data[kApngAnimationControlBytes];
    if (!chunks_.ReadBody(header, data, failure)) return false;
    frameCount_ = ApngRead32(data);
    plays_ = ApngRead32(data + 4);
    if (frameCount_ == 0 || frameCount_ > PNG_UINT_31_MAX)
        return Fail(failure, FAILURE_BAD_INPUT,
                    "its acTL chunk declares " + std::to_string(frameCount_) + " frames");
    animated_ = true;
    return true;
}

// An fcTL's data, in its place in the sequence.
bool ApngReader::ReadFrameControl(const ChunkHeader &header, ApngFrameControl *control, Failure *failure) {
    if (header.length != kApngFrameControlBytes)
        return Fail(failure, FAILURE_BAD_INPUT, "an fcTL chunk is " + std::to_string(header.length) +
                                                    " bytes long, not 26");
    unsigned char data[kApngFrameControlBytes];
    if (!chunks_.ReadBody(header, data, failure)) return false;
    *control = DecodeFrameControl(data);
    if (control->sequence != nextSequence_)
        return Fail(failure, FAILURE_BAD_INPUT,
                    "an fcTL chunk is out of sequence: number " + std::to_string(control->sequence) + " where " +
                        std::to_string(nextSequence_) + " was due");
    nextSequence_++;
    return true;
}

bool ApngReader::CheckFrameControl(const ApngFrameControl &c, Failure *failure) const {
    if (c.width == 0 || c.height == 0 || static_cast<uint64_t>(c.x) + c.width > static_cast<uint64_t>(width_) ||
        static_cast<uint64_t>(c.y) + c.height > static_cast<uint64_t>(height_))
        return Fail(failure, FAILURE_BAD_INPUT,
                    FrameName() + " (" + std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                        std::to_string(c.x) + ", " + std::to_string(c.y) + ") lies outside the " +
                        std::to_string(width_) + " x " + std::to_string(height_) + " canvas");
    if (c.dispose > APNG_DISPOSE_PREVIOUS || c.blend > APNG_BLEND_OVER)
        return Fail(failure, FAILURE_BAD_INPUT,
                    FrameName() + " has an unknown disposal (" + std::to_string(c.dispose) + ") or blending (" +
                        std::to_string(c.blend) + ")");
    return true;
}

// The canvas, what lies under a frame that is put back afterwards, and an
// interlaced frame's rows, against the memory budget.
bool ApngReader::ReserveCanvas(Failure *failure) {
    size_t pixelBytes = 4 * static_cast<size_t>(sampleBytes_);
    // Made with the first frame: opening the file reads its header only.
    return ReserveCanvases(&memory_, width_, height_, pixelBytes, interlaced_ ? 3 : 2, failure);
}

bool ApngReader::NextChunk(ChunkHeader *header, Failure *failure) {
    if (!havePending_) return chunks_.ReadHeader(header, failure);
    *header = pending_;
    havePending_ = false;
    return true;
}

// A default image that is no frame of the animation: its chunks are passed
// over here, and their CRCs checked with the rest of the file's in Finish.
bool ApngReader::PassOverImageData(const ChunkHeader &first, Failure *failure) {
    ChunkHeader header = first;
    while (header.Is("IDAT"))
        if (!chunks_.Skip(header, failure) || !chunks_.ReadHeader(&header, failure)) return false;
    afterImageData_ = header.start;
    pending_ = header;
    havePending_ = true;
    return true;
}

// The fdAT that begins the frame whose fcTL has just been read; other
// chunks may come between.
bool ApngReader::FindFrameData(ChunkHeader *data, Failure *failure) {
    for (;;) {
        if (!NextChunk(data, failure)) return false;
        if (data->Is("fdAT")) return true;
        if (data->Is("fcTL") || data->Is("IEND") || data->Is("IDAT"))
            return Fail(failure, FAILURE_BAD_INPUT, FrameName() + " has no fdAT chunk");
        if (!chunks_.Skip(*data, failure)) return false;
    }
}

bool ApngReader::NextFrame(const unsigned char **canvas, FrameDelay *delay, FrameSource *source, bool *end,
                           Failure *failure) {
    *end = false;
    if (stage_ == AT_END) {
        *end = framesRead_ == frameCount_;
        return *end || Fail(failure, FAILURE_BAD_INPUT, "the file has no more frames");
    }
    if (canvas_.empty()) canvas_.assign(static_cast<size_t>(width_) * height_ * 4 * sampleBytes_, 0);
    ApngFrameControl control = firstControl_;
    ChunkHeader data;
    bool haveData = false;
    if (stage_ == AT_IMAGE_DATA) {
        stage_ = IN_FRAMES;
        if (!chunks_.SeekTo(imageData_, failure) || !chunks_.ReadHeader(&data, failure)) return false;
        haveData = imageDataIsFrame_;
        if (!haveData && !PassOverImageData(data, failure)) return false;
    }
    if (!haveData) {
        // The next fcTL, passing over what is no frame's.
        for (;;) {
            ChunkHeader header;
            if (!NextChunk(&header, failure)) return false;
            if (header.Is("IEND")) {
                stage_ = AT_END;
                *end = framesRead_ == frameCount_;
                if (*end) return false;
                return Fail(failure, FAILURE_BAD_INPUT,
                            "it has " + std::to_string(framesRead_) + " frames where its acTL chunk declares " +
                                std::to_string(frameCount_));
            }
            if (header.Is("IDAT"))
                return Fail(failure, FAILURE_BAD_INPUT, "an IDAT chunk comes after the animation's frames");
            if (animated_ && header.Is("fdAT"))
                return Fail(failure, FAILURE_BAD_INPUT, "an fdAT chunk at byte " + std::to_string(header.start) +
                                                            " follows no fcTL chunk");
            if (!animated_ || !header.Is("fcTL")) {
                if (!chunks_.Skip(header, failure)) return false;
                continue;
            }
            if (framesRead_ == frameCount_)
                return Fail(failure, FAILURE_BAD_INPUT,
                            "it has more frames than the " + std::to_string(frameCount_) + " its acTL chunk declares");
            if (!ReadFrameControl(header, &control, failure) || !CheckFrameControl(control, failure) ||
                !FindFrameData(&data, failure))
                return false;
            break;
        }
    }
    if (!DrawFrame(control, data, failure)) return false;
    *canvas = canvas_.data();
    delay->numerator = control.delayNumerator;
    delay->denominator = control.delayDenominator == 0 ? 100 : control.delayDenominator;
    *source = FrameSource();
    source->kind = IMAGE_PNG;
    source->x = static_cast<int>(control.x);
    source->y = static_cast<int>(control.y);
    source->width = static_cast<int>(control.width);
    source->height = static_cast<int>(control.height);
    source->disposal = last_.dispose;
    source->blend = control.blend;
    return true;
}

// The PNG libpng reads the frame from, up to its image data.
std::string ApngReader::FrameHead(const ApngFrameControl &control) const {
    std::string head(reinterpret_cast<const char *>(kSignature), sizeof kSignature);
    unsigned char ihdr[sizeof ihdr_];
    memcpy(ihdr, ihdr_, sizeof ihdr);
    ApngPut32(ihdr, control.width);
    ApngPut32(ihdr + 4, control.height);
    ApngAppendChunk(head, "IHDR", ihdr, sizeof ihdr);
    return head + palette_ + transparency_;
}

void ApngReader::DisposeLastFrame() {
    if (!haveLast_ || last_.dispose == APNG_DISPOSE_NONE) return;
    size_t pixelBytes = 4 * static_cast<size_t>(sampleBytes_);
    size_t rowBytes = last_.width * pixelBytes;
    for (uint32_t y = 0; y < last_.height; y++) {
        unsigned char *row = canvas_.data() + ((static_cast<size_t>(last_.y) + y) * width_ + last_.x) * pixelBytes;
        if (last_.dispose == APNG_DISPOSE_BACKGROUND)
            memset(row, 0, rowBytes);
        else
            memcpy(row, previous_.data() + y * rowBytes, rowBytes);
    }
}

void ApngReader::SaveUnderFrame(const ApngFrameControl &control) {
    size_t pixelBytes = 4 * static_cast<size_t>(sampleBytes_);
    size_t rowBytes = control.width * pixelBytes;
    previous_.resize(rowBytes * control.height);
    for (uint32_t y = 0; y < control.height; y++)
        memcpy(previous_.data() + y * rowBytes,
               canvas_.data() + ((static_cast<size_t>(control.y) + y) * width_ + control.x) * pixelBytes, rowBytes);
}

// Disposes of the frame before, lays this one on the canvas, and keeps
// what its own disposal will need.
bool ApngReader::DrawFrame(const ApngFrameControl &control, const ChunkHeader &firstData, Failure *failure) {
    DisposeLastFrame();
    ApngFrameControl drawn = control;
    // A first frame to be put back leaves the canvas as it began: cleared.
    if (drawn.dispose == APNG_DISPOSE_PREVIOUS && !haveLast_) drawn.dispose = APNG_DISPOSE_BACKGROUND;
    if (drawn.dispose == APNG_DISPOSE_PREVIOUS) SaveUnderFrame(drawn);
    FrameTarget target;
    target.canvas = canvas_.data();
    target.canvasWidth = width_;
    target.sampleBytes = sampleBytes_;
    target.control = drawn;
    target.rowBytes = drawn.width * 4 * static_cast<size_t>(sampleBytes_);
    rows_.resize(target.rowBytes * (interlaced_ ? drawn.height : 1));
    target.rows = rows_.data();
    FrameStream stream(&chunks_, FrameHead(drawn), firstData.Is("IDAT") ? "IDAT" : "fdAT", &nextSequence_);
    FramePng frame;
    frame.stream = &stream;
    frame.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &frame.error, PngFail, PngWarn);
    if (frame.png != nullptr) frame.info = png_create_info_struct(frame.png);
    if (frame.info == nullptr) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    if (!stream.Begin(firstData, failure) || !ReadFrameRows(&frame, target, failure)) {
        if (failure->kind == FAILURE_BAD_INPUT) failure->message = FrameName() + ": " + failure->message;
        return false;
    }
    if (firstData.Is("IDAT")) afterImageData_ = stream.After().start;
    pending_ = stream.After();
    havePending_ = true;
    last_ = drawn;
    haveLast_ = true;
    framesRead_++;
    return true;
}

bool ApngReader::Finish(ImageMetadata *metadata, Failure *failure) {
    if (stage_ != AT_END || afterImageData_ < 0)
        return Fail(failure, FAILURE_BAD_INPUT, "the file is finished before its last frame is read");
    if (!PassOverPngImageData(still_.get(), static_cast<long>(afterImageData_)))
        return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    return FinishPngDecoding(still_.get(), &metadata->png, failure);
}

}  // namespace

std::unique_ptr<AnimationReader> NewApngReader() { return std::make_unique<ApngReader>(); }

bool PngHasAnimationControl(FILE *file) {
    bool animated = false;
    if (fseek(file, 8, SEEK_SET) == 0) {
        unsigned char header[8];
        while (fread(header, 1, sizeof header, file) == sizeof header) {
            uint32_t length = ApngRead32(header);
            if (memcmp(header + 4, "acTL", 4) == 0) animated = true;
            if (animated || memcmp(header + 4, "IDAT", 4) == 0 || memcmp(header + 4, "IEND", 4) == 0 ||
                length > PNG_UINT_31_MAX || fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0)
                break;
        }
    }
    fseek(file, 0, SEEK_SET);
    return animated;
}

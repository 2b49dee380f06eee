/*
 * Registers JPEG with the codec table: a signature check, and factories for a row decoder and a
 * row encoder that wrap the JpegDecoder and JpegEncoder calls. The decoder's Open reads the header
 * and metadata and refuses CMYK or over-large images. ReadRow or SkipRows then stream the rows,
 * and Finish hands the metadata on. The encoder takes Open, a WriteRow for each row, then Finish.
 */
#include "host/jpeg/jpeg_image.h"

#include "host/jpeg/jpeg_keepers.h"

#include <cstring>

namespace {

const unsigned char kJpegStart[3] = {0xFF, 0xD8, 0xFF};

// Fewer than three bytes never match, so a short or empty file is not taken for a JPEG.
bool BeginsJpeg(const unsigned char *start, size_t got) {
    return got >= sizeof kJpegStart && memcmp(start, kJpegStart, sizeof kJpegStart) == 0;
}

struct JpegDecoderCloser {
    void operator()(JpegDecoder *decoder) const { CloseJpegDecoder(decoder); }
};
struct JpegEncoderCloser {
    void operator()(JpegEncoder *encoder) const { CloseJpegEncoder(encoder); }
};

class JpegRoomDecoder : public RoomDecoder {
  public:
    bool Open(FILE *file, ImageKind kind, long long maxPixels, ImageInfo *info, Failure *failure) override {
        JpegHeader header;
        jpeg_.reset(OpenJpegDecoder(file, maxPixels, &header, &metadata_, failure));
        if (jpeg_ == nullptr) return false;
        // The header's size is checked against maxPixels before any row is read, and a failure is
        // reported through failure.
        if (!WithinPixelLimit(header.width, header.height, maxPixels, failure)) return false;
        // The checks run in order, so an image that is both CMYK and too large is reported as
        // CMYK.
        if (header.cmyk) return Fail(failure, FAILURE_UNSUPPORTED, "CMYK JPEG images are not supported");
        if (header.tooLarge) return Fail(failure, FAILURE_TOO_LARGE, "the image is too large to hold in memory");
        *info = {kind, header.width, header.height, header.format, false, 1};
        return true;
    }
    // Counts each marker's payload plus the marker struct itself, as an estimate of what the
    // metadata holds in memory.
    size_t HeldMetadataBytes() const override {
        size_t bytes = 0;
        for (const JpegMarker &marker : metadata_.markers) bytes += marker.data.size() + sizeof marker;
        return bytes;
    }
    bool ReadRow(unsigned char *raw, Failure *failure) override { return ReadJpegRow(jpeg_.get(), raw, failure); }
    // libjpeg passes over rows mostly without producing their pixels.
    bool SkipRows(int count, unsigned char *scratch, Failure *failure) override {
        return SkipJpegRows(jpeg_.get(), count, scratch, failure);
    }
    bool Finish(ImageMetadata *metadata, Failure *failure) override {
        if (!FinishJpegDecoding(jpeg_.get(), &metadata_, failure)) return false;
        metadata->jpeg = metadata_;
        return true;
    }

  private:
    // The closer runs CloseJpegDecoder on reset or destruction, so a decoder opened before a
    // refused check is still closed.
    std::unique_ptr<JpegDecoder, JpegDecoderCloser> jpeg_;
    JpegMetadata metadata_;  // read with the header, handed over at the end
};

class JpegRoomEncoder : public RoomEncoder {
  public:
    bool Open(FILE *file, const ImageInfo &info, const ImageMetadata &metadata, int quality,
              Failure *failure) override {
        JpegHeader header = {info.width, info.height, info.format, false, false, false, false};
        jpeg_.reset(OpenJpegEncoder(file, header, metadata.jpeg, quality, failure));
        return jpeg_ != nullptr;
    }
    bool WriteRow(const unsigned char *raw, Failure *failure) override {
        return WriteJpegRow(jpeg_.get(), raw, failure);
    }
    bool Finish(Failure *failure) override { return FinishJpegEncoding(jpeg_.get(), failure); }

  private:
    std::unique_ptr<JpegEncoder, JpegEncoderCloser> jpeg_;
};

std::unique_ptr<RoomDecoder> NewJpegDecoder() { return std::make_unique<JpegRoomDecoder>(); }
std::unique_ptr<RoomEncoder> NewJpegEncoder() { return std::make_unique<JpegRoomEncoder>(); }

const char *const kJpegNames[] = {"jpeg", "jpg", nullptr};

}  // namespace

const CodecRow kJpegCodec = {IMAGE_JPEG, "JPEG",         kJpegNames,     ".jpg",          "image/jpeg",
                             BeginsJpeg, NewJpegDecoder, NewJpegEncoder, &kJpegKeeperRoad,
                             false,      false,          0,          nullptr};

/*
 * Plugs libheif's whole-picture reader and writer into the codec table. The AVIF and HEIC rows
 * share one decoder class, and only the AVIF row has an encoder. Each room object holds its
 * libheif handle in a unique_ptr whose deleter calls the matching Close function, so the handle is
 * closed when the object goes away or the pointer is reset. The decoder's Open reads the header
 * and metadata and refuses what it cannot deliver; ReadRow then pulls the rows, and Finish hands
 * the metadata on.
 */
#include "host/heif/heif_image.h"

namespace {

// IsHeifStart recognizes both kinds, and its flag splits them so each table row claims only its
// own files.
bool BeginsAvif(const unsigned char *start, size_t got) {
    bool avif = false;
    return IsHeifStart(start, got, &avif) && avif;
}

bool BeginsHeic(const unsigned char *start, size_t got) {
    bool avif = false;
    return IsHeifStart(start, got, &avif) && !avif;
}

// std::unique_ptr calls its deleter only for a non-null pointer, so the Close functions are never
// handed null from here.
struct HeifDecoderCloser {
    void operator()(HeifDecoder *decoder) const { CloseHeifDecoder(decoder); }
};
struct HeifEncoderCloser {
    void operator()(HeifEncoder *encoder) const { CloseHeifEncoder(encoder); }
};

class HeifRoomDecoder : public RoomDecoder {
  public:
    bool Open(FILE *file, ImageKind kind, long long maxPixels, ImageInfo *info, Failure *failure) override {
        HeifHeader header;
        // reset takes the result before it is checked, so a failed open leaves heif_ null;
        // metadata_ is filled by this same call.
        heif_.reset(OpenHeifDecoder(file, &header, &metadata_, failure));
        if (heif_ == nullptr) return false;
        // The size check comes before the sequence and unsupported checks, so an oversized
        // sequence fails here rather than as unsupported.
        if (!WholePictureFits(header.tooLarge, header.width, header.height, maxPixels, failure)) return false;
        std::string name = CodecOf(kind).name;
        if (header.sequence)
            return Fail(failure, FAILURE_UNSUPPORTED,
                        name + " image sequences (animations) are not supported (only the first frame would be kept)");
        // The decoder's text follows the kind's name, giving a message such as "AVIF " plus that
        // text.
        if (header.unsupported != nullptr) return Fail(failure, FAILURE_UNSUPPORTED, name + " " + header.unsupported);
        *info = {kind, header.width, header.height, header.format, false, 1};
        return true;
    }
    // The metadata is held in the file, read whole when it was opened.
    size_t HeldMetadataBytes() const override { return 0; }
    // The first call decodes the whole picture; later calls only copy rows out of it.
    bool ReadRow(unsigned char *raw, Failure *failure) override { return ReadHeifRow(heif_.get(), raw, failure); }
    // The file was read whole when it was opened, and decoded whole with its
    // first row.
    bool Finish(ImageMetadata *metadata, Failure *) override {
        // A copy, so this room still holds its own metadata afterwards.
        metadata->heif = metadata_;
        return true;
    }

  private:
    std::unique_ptr<HeifDecoder, HeifDecoderCloser> heif_;
    HeifMetadata metadata_;  // read with the header, handed over at the end
};

// AVIF only.
class HeifRoomEncoder : public RoomEncoder {
  public:
    bool Open(FILE *file, const ImageInfo &info, const ImageMetadata &metadata, int quality,
              Failure *failure) override {
        // Positional: avif true, sequence and tooLarge false, while unsupported keeps its null
        // default.
        HeifHeader header = {info.width, info.height, info.format, true, false, false};
        heif_.reset(OpenHeifEncoder(file, header, metadata.heif, quality, failure));
        return heif_ != nullptr;
    }
    bool WriteRow(const unsigned char *raw, Failure *failure) override {
        return WriteHeifRow(heif_.get(), raw, failure);
    }
    bool Finish(Failure *failure) override { return FinishHeifEncoding(heif_.get(), failure); }

  private:
    std::unique_ptr<HeifEncoder, HeifEncoderCloser> heif_;
};

std::unique_ptr<RoomDecoder> NewHeifDecoder() { return std::make_unique<HeifRoomDecoder>(); }
std::unique_ptr<RoomEncoder> NewAvifEncoder() { return std::make_unique<HeifRoomEncoder>(); }

// Null-terminated name lists for the table rows.
const char *const kAvifNames[] = {"avif", nullptr};
const char *const kHeicNames[] = {"heic", "heif", nullptr};

}  // namespace

const CodecRow kAvifCodec = {IMAGE_AVIF, "AVIF",         kAvifNames,     ".avif",         "image/avif",
                             BeginsAvif, NewHeifDecoder, NewAvifEncoder, nullptr,
                             true,       true,           0,          nullptr};
// Differs from kAvifCodec in passing nullptr in the encoder factory's place, so HEIC cannot be
// chosen as an output.
const CodecRow kHeicCodec = {IMAGE_HEIC, "HEIC",         kHeicNames, ".heic",   "image/heic",
                             BeginsHeic, NewHeifDecoder, nullptr,    nullptr,
                             true,       false,          0,          nullptr};

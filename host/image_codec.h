// Image files as rows: a decoder and an encoder for each kind of file the
// command-line host reads, chosen by the file's first bytes, not its name.
// The encoder writes the kind its ImageInfo names, which may differ from the
// input's (host/output_format.h).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/failure.h"
#include "host/gif/gif_metadata.h"
#include "host/heif/heif_codec.h"
#include "host/jpeg/jpeg_codec.h"
#include "host/pixel_format.h"
#include "host/png/png_codec.h"
#include "host/webp/webp_codec.h"

// HEIC is read only.
enum ImageKind { IMAGE_PNG, IMAGE_JPEG, IMAGE_WEBP, IMAGE_AVIF, IMAGE_HEIC, IMAGE_GIF };

struct ImageInfo {
    ImageKind kind;
    int width, height;   // pixels
    PixelFormat format;  // of the raw rows
    bool interlaced;     // rows come in passes over the whole image (PNG Adam7)
    int passes;          // 1, or 7 when interlaced
};

// Whatever besides the pixels the output carries over from the input.
struct ImageMetadata {
    PngMetadata png;
    JpegMetadata jpeg;
    WebpMetadata webp;
    HeifMetadata heif;  // AVIF and HEIC
    GifMetadata gif;
};

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

// One kind's reader of one file, made by its row of the codec table
// (host/codec_table.h). A failure says its kind: FAILURE_BAD_INPUT for
// damage, which the caller names as such with the kind's name, and
// FAILURE_OUT_OF_MEMORY, which the caller throws as std::bad_alloc; any
// other is said as it is.
class RoomDecoder {
  public:
    virtual ~RoomDecoder() = default;
    // Reads the header from file, positioned at its start; the file stays
    // open until the decoder is gone. kind is what the file's first bytes
    // said (one room may read more than one kind).
    virtual bool Open(FILE *file, ImageKind kind, long long maxPixels, ImageInfo *info, Failure *failure) = 0;
    // Bytes of the metadata held so far.
    virtual size_t HeldMetadataBytes() const = 0;
    virtual bool ReadRow(unsigned char *raw, Failure *failure) = 0;
    // Passes over count rows; those that can pass over rows without
    // decoding them do.
    virtual bool SkipRows(int count, unsigned char *scratch, Failure *failure);
    // Reads and checks the rest of the file; hands over the metadata.
    virtual bool Finish(ImageMetadata *metadata, Failure *failure) = 0;
    // libpng's decoder, for the PNG splice, which reads the image data itself;
    // null for every other kind.
    virtual PngDecoder *PngReader() { return nullptr; }
};

// One kind's writer of one file. Any failure but out of memory is the
// caller's "cannot write", naming the file.
class RoomEncoder {
  public:
    virtual ~RoomEncoder() = default;
    virtual bool Open(FILE *file, const ImageInfo &info, const ImageMetadata &metadata, int quality,
                      Failure *failure) = 0;
    virtual bool WriteRow(const unsigned char *raw, Failure *failure) = 0;
    virtual bool Finish(Failure *failure) = 0;
};

// The file is declared first, so that it is closed after the decoder that
// reads it.
struct ImageDecoder {
    OwnedFile file;
    ImageKind kind = IMAGE_PNG;
    std::unique_ptr<RoomDecoder> room;
};

// The file written belongs to the caller, who commits or removes it after
// the encoder is gone.
struct ImageEncoder {
    std::string name;  // the file written, for messages
    ImageKind kind = IMAGE_PNG;
    std::unique_ptr<RoomEncoder> room;
};

// "PNG", "JPEG", "WebP", "GIF", "AVIF" or "HEIC", for messages.
const char *KindName(ImageKind kind);

// The first bytes that say an image's kind, and the kind they say: false when
// got bytes (fewer when the data is shorter) begin no kind read here.
enum { kImageStartBytes = 64 }; // a HEIF file's brands follow its ftyp box's header
bool KindOfStart(const unsigned char *start, size_t got, ImageKind *kind);
// The kind of image path holds, from its first bytes; false when it is none
// read here or cannot be read.
bool ReadImageKind(const std::string &path, ImageKind *kind);

// The most pixels an image may have unless --max-pixels says otherwise:
// 16383 x 16383, the most WebP holds.
const long long kDefaultMaxPixels = 268402689;

// Opens path and reads its header. On failure *failure says what is wrong and
// nothing stays open. An image of more than maxPixels pixels (0: no limit)
// is refused from its header, before any of its data is decoded. Out of
// memory, however libpng, libjpeg, libwebp or libheif report it, throws
// std::bad_alloc here and in the functions below, so that a file short of
// memory is never called damaged.
bool OpenImageDecoder(const std::string &path, ImageDecoder &decoder, ImageInfo *info, Failure *failure,
                      long long maxPixels = 0);
// Whether an image of width x height pixels is within maxPixels (0: no
// limit); if not, *failure says so, naming --max-pixels.
bool WithinPixelLimit(long long width, long long height, long long maxPixels, Failure *failure);
// For a room that holds the whole picture: false with *failure when it would
// pass the memory budget (tooLarge; its size is then not known) or, as
// WithinPixelLimit says, maxPixels.
bool WholePictureFits(bool tooLarge, long long width, long long height, long long maxPixels, Failure *failure);
// Bytes of the metadata the decoder holds so far (for a PNG, the chunks
// before the image data), which a job reserves with its rows.
size_t HeldMetadataBytes(const ImageDecoder &decoder);
// Rows come top to bottom, pass after pass for an interlaced file.
bool DecodeRow(ImageDecoder &decoder, unsigned char *raw, Failure *failure);
// Passes over count rows of a file that is not interlaced; scratch holds one raw row.
bool SkipRows(ImageDecoder &decoder, int count, unsigned char *scratch, Failure *failure);
// Reads and checks the rest of the file after the last row.
bool FinishDecoding(ImageDecoder &decoder, ImageMetadata *metadata, Failure *failure);
// Closes the decoder and its file before the decoder itself goes.
void CloseImageDecoder(ImageDecoder &decoder);

// Writes an image of info's kind, size, format and interlacing to file, which
// messages call name. quality applies to JPEG, lossy WebP and lossy AVIF.
bool OpenImageEncoder(FILE *file, const std::string &name, const ImageInfo &info, const ImageMetadata &metadata, int quality,
                      ImageEncoder &encoder, Failure *failure);
bool EncodeRow(ImageEncoder &encoder, const unsigned char *raw, Failure *failure);
bool FinishEncoding(ImageEncoder &encoder, Failure *failure);
void CloseImageEncoder(ImageEncoder &encoder);

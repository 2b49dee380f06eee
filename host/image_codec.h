// Image files as rows: a decoder and an encoder for each kind of file the
// command-line host reads, chosen by the file's first bytes, not its name.
// The encoder writes the kind its ImageInfo names, which may differ from the
// input's (host/output_format.h).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/heif/heif_codec.h"
#include "host/jpeg/jpeg_codec.h"
#include "host/pixel_format.h"
#include "host/png/png_codec.h"
#include "host/webp/webp_codec.h"

// HEIC is read only.
enum ImageKind { IMAGE_PNG, IMAGE_JPEG, IMAGE_WEBP, IMAGE_AVIF, IMAGE_HEIC };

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
};

// Each part released by its own kind's function, so that whatever ends a
// file's road, a failure or an exception, closes what it opened.
struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
struct PngDecoderCloser {
    void operator()(PngDecoder *decoder) const { ClosePngDecoder(decoder); }
};
struct JpegDecoderCloser {
    void operator()(JpegDecoder *decoder) const { CloseJpegDecoder(decoder); }
};
struct WebpDecoderCloser {
    void operator()(WebpDecoder *decoder) const { CloseWebpDecoder(decoder); }
};
struct PngEncoderCloser {
    void operator()(PngEncoder *encoder) const { ClosePngEncoder(encoder); }
};
struct JpegEncoderCloser {
    void operator()(JpegEncoder *encoder) const { CloseJpegEncoder(encoder); }
};
struct WebpEncoderCloser {
    void operator()(WebpEncoder *encoder) const { CloseWebpEncoder(encoder); }
};
struct HeifDecoderCloser {
    void operator()(HeifDecoder *decoder) const { CloseHeifDecoder(decoder); }
};
struct HeifEncoderCloser {
    void operator()(HeifEncoder *encoder) const { CloseHeifEncoder(encoder); }
};
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

// The file is declared first, so that it is closed after the decoder that
// reads it.
struct ImageDecoder {
    OwnedFile file;
    ImageKind kind = IMAGE_PNG;
    std::unique_ptr<PngDecoder, PngDecoderCloser> png;
    std::unique_ptr<JpegDecoder, JpegDecoderCloser> jpeg;
    std::unique_ptr<WebpDecoder, WebpDecoderCloser> webp;
    std::unique_ptr<HeifDecoder, HeifDecoderCloser> heif;
    JpegMetadata jpegMetadata;  // read with the header, handed over at the end
    WebpMetadata webpMetadata;  // likewise
    HeifMetadata heifMetadata;  // likewise
};

// The file written belongs to the caller, who commits or removes it after
// the encoder is gone.
struct ImageEncoder {
    std::string name;  // the file written, for messages
    ImageKind kind = IMAGE_PNG;
    std::unique_ptr<PngEncoder, PngEncoderCloser> png;
    std::unique_ptr<JpegEncoder, JpegEncoderCloser> jpeg;
    std::unique_ptr<WebpEncoder, WebpEncoderCloser> webp;
    std::unique_ptr<HeifEncoder, HeifEncoderCloser> heif;
};

// "PNG", "JPEG", "WebP", "AVIF" or "HEIC", for messages.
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

// Opens path and reads its header. On failure *error says what is wrong and
// nothing stays open. An image of more than maxPixels pixels (0: no limit)
// is refused from its header, before any of its data is decoded. Out of
// memory, however libpng, libjpeg, libwebp or libheif report it, throws
// std::bad_alloc here and in the functions below, so that a file short of
// memory is never called damaged.
bool OpenImageDecoder(const std::string &path, ImageDecoder &decoder, ImageInfo *info, std::string *error,
                      long long maxPixels = 0);
// Whether an image of width x height pixels is within maxPixels (0: no
// limit); if not, *error says so, naming --max-pixels.
bool WithinPixelLimit(long long width, long long height, long long maxPixels, std::string *error);
// Bytes of the metadata the decoder holds so far (for a PNG, the chunks
// before the image data), which a job reserves with its rows.
size_t HeldMetadataBytes(const ImageDecoder &decoder);
// Rows come top to bottom, pass after pass for an interlaced file.
bool DecodeRow(ImageDecoder &decoder, unsigned char *raw, std::string *error);
// Passes over count rows of a file that is not interlaced; scratch holds one raw row.
bool SkipRows(ImageDecoder &decoder, int count, unsigned char *scratch, std::string *error);
// Reads and checks the rest of the file after the last row.
bool FinishDecoding(ImageDecoder &decoder, ImageMetadata *metadata, std::string *error);
// Closes the decoder and its file before the decoder itself goes.
void CloseImageDecoder(ImageDecoder &decoder);

// Writes an image of info's kind, size, format and interlacing to file, which
// messages call name. quality applies to JPEG, lossy WebP and lossy AVIF.
bool OpenImageEncoder(FILE *file, const std::string &name, const ImageInfo &info, const ImageMetadata &metadata, int quality,
                      ImageEncoder &encoder, std::string *error);
bool EncodeRow(ImageEncoder &encoder, const unsigned char *raw, std::string *error);
bool FinishEncoding(ImageEncoder &encoder, std::string *error);
void CloseImageEncoder(ImageEncoder &encoder);

#include "host/image_codec.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "host/memory_budget.h"

static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
static const unsigned char kJpegStart[3] = {0xFF, 0xD8, 0xFF};

// "RIFF", the chunk's size, then "WEBP".
static bool IsWebpStart(const unsigned char *start, size_t got) {
    return got >= 12 && memcmp(start, "RIFF", 4) == 0 && memcmp(start + 8, "WEBP", 4) == 0;
}

bool KindOfStart(const unsigned char *start, size_t got, ImageKind *kind) {
    if (got >= sizeof kPngSignature && memcmp(start, kPngSignature, sizeof kPngSignature) == 0) {
        *kind = IMAGE_PNG;
        return true;
    }
    if (got >= sizeof kJpegStart && memcmp(start, kJpegStart, sizeof kJpegStart) == 0) {
        *kind = IMAGE_JPEG;
        return true;
    }
    if (IsWebpStart(start, got)) {
        *kind = IMAGE_WEBP;
        return true;
    }
    bool avif = false;
    if (!IsHeifStart(start, got, &avif)) return false;
    *kind = avif ? IMAGE_AVIF : IMAGE_HEIC;
    return true;
}

// The kind from the first bytes; false when they are no kind read here.
static bool SniffKind(FILE *file, ImageKind *kind) {
    unsigned char start[kImageStartBytes] = {};
    size_t got = fread(start, 1, sizeof start, file);
    rewind(file);
    return KindOfStart(start, got, kind);
}

bool ReadImageKind(const std::string &path, ImageKind *kind) {
    OwnedFile file(fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return false;
    }
    return SniffKind(file.get(), kind);
}

const char *KindName(ImageKind kind) {
    switch (kind) {
    case IMAGE_JPEG: return "JPEG";
    case IMAGE_WEBP: return "WebP";
    case IMAGE_AVIF: return "AVIF";
    case IMAGE_HEIC: return "HEIC";
    default: return "PNG";
    }
}

// The codecs say "out of memory" for libpng's, libjpeg's and libwebp's
// failed allocations; it becomes the exception every other allocation
// throws, caught once per file.
static void ThrowIfOutOfMemory(const std::string &error) {
    if (error == kOutOfMemory) throw std::bad_alloc();
}

static bool Damaged(const ImageDecoder &decoder, std::string *error) {
    ThrowIfOutOfMemory(*error);
    if (PngReadStoppedAtLimit(decoder.png.get())) return false;
    *error = "damaged " + std::string(KindName(decoder.kind)) + ": " + *error;
    return false;
}

bool WithinPixelLimit(long long width, long long height, long long maxPixels, std::string *error) {
    if (maxPixels <= 0 || width * height <= maxPixels) return true;
    *error = "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than --max-pixels " +
             std::to_string(maxPixels) + " allows";
    return false;
}

static bool OpenPng(ImageDecoder &decoder, ImageInfo *info, long long maxPixels, std::string *error) {
    PngHeader header;
    decoder.png.reset(OpenPngDecoder(decoder.file.get(), &header, error));
    if (decoder.png == nullptr) return header.stoppedAtLimit ? false : Damaged(decoder, error);
    if (!WithinPixelLimit(header.width, header.height, maxPixels, error)) return false;
    if (header.animated) {
        *error = "animated PNG images are not supported (only the first frame would be kept)";
        return false;
    }
    info->width = header.width;
    info->height = header.height;
    info->format = header.format;
    info->interlaced = header.interlaced;
    info->passes = header.passes;
    return true;
}

static bool OpenJpeg(ImageDecoder &decoder, ImageInfo *info, long long maxPixels, std::string *error) {
    JpegHeader header;
    decoder.jpeg.reset(OpenJpegDecoder(decoder.file.get(), maxPixels, &header, &decoder.jpegMetadata, error));
    if (decoder.jpeg == nullptr) return header.unsupported ? false : Damaged(decoder, error);
    if (!WithinPixelLimit(header.width, header.height, maxPixels, error)) return false;
    if (header.cmyk) {
        *error = "CMYK JPEG images are not supported";
        return false;
    }
    if (header.tooLarge) {
        *error = "the image is too large to hold in memory";
        return false;
    }
    info->width = header.width;
    info->height = header.height;
    info->format = header.format;
    info->interlaced = false;
    info->passes = 1;
    return true;
}

static bool OpenWebp(ImageDecoder &decoder, ImageInfo *info, long long maxPixels, std::string *error) {
    WebpHeader header;
    decoder.webp.reset(OpenWebpDecoder(decoder.file.get(), &header, &decoder.webpMetadata, error));
    if (decoder.webp == nullptr) return Damaged(decoder, error);
    if (!header.tooLarge && !WithinPixelLimit(header.width, header.height, maxPixels, error)) return false;
    if (header.tooLarge) {
        *error = "the image is too large to hold in memory";
        return false;
    }
    if (header.animated) {
        *error = "animated WebP images are not supported (only the first frame would be kept)";
        return false;
    }
    info->width = header.width;
    info->height = header.height;
    info->format = header.format;
    info->interlaced = false;
    info->passes = 1;
    return true;
}

static bool OpenHeif(ImageDecoder &decoder, ImageInfo *info, long long maxPixels, std::string *error) {
    HeifHeader header;
    decoder.heif.reset(OpenHeifDecoder(decoder.file.get(), &header, &decoder.heifMetadata, error));
    if (decoder.heif == nullptr) return Damaged(decoder, error);
    if (!header.tooLarge && !WithinPixelLimit(header.width, header.height, maxPixels, error)) return false;
    if (header.tooLarge) {
        *error = "the image is too large to hold in memory";
        return false;
    }
    if (header.sequence) {
        *error = std::string(KindName(decoder.kind)) +
                 " image sequences (animations) are not supported (only the first frame would be kept)";
        return false;
    }
    if (header.unsupported != nullptr) {
        *error = std::string(KindName(decoder.kind)) + " " + header.unsupported;
        return false;
    }
    info->width = header.width;
    info->height = header.height;
    info->format = header.format;
    info->interlaced = false;
    info->passes = 1;
    return true;
}

static bool OpenByKind(ImageDecoder &decoder, ImageInfo *info, long long maxPixels, std::string *error) {
    switch (decoder.kind) {
    case IMAGE_JPEG: return OpenJpeg(decoder, info, maxPixels, error);
    case IMAGE_WEBP: return OpenWebp(decoder, info, maxPixels, error);
    case IMAGE_AVIF:
    case IMAGE_HEIC: return OpenHeif(decoder, info, maxPixels, error);
    default: return OpenPng(decoder, info, maxPixels, error);
    }
}

bool OpenImageDecoder(const std::string &path, ImageDecoder &decoder, ImageInfo *info, std::string *error,
                      long long maxPixels) {
    decoder.file.reset(fopen(path.c_str(), "rb"));
    if (decoder.file == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        *error = strerror(errno);
        return false;
    }
    if (!SniffKind(decoder.file.get(), &decoder.kind)) {
        *error = "not a PNG, JPEG, WebP, AVIF or HEIC image";
        CloseImageDecoder(decoder);
        return false;
    }
    info->kind = decoder.kind;
    bool opened = OpenByKind(decoder, info, maxPixels, error);
    if (!opened) CloseImageDecoder(decoder);
    return opened;
}

size_t HeldMetadataBytes(const ImageDecoder &decoder) {
    if (decoder.png != nullptr) return PngHeldMetadataBytes(decoder.png.get());
    size_t bytes = decoder.webpMetadata.icc.size() + decoder.webpMetadata.exif.size() + decoder.webpMetadata.xmp.size();
    for (const JpegMarker &marker : decoder.jpegMetadata.markers) bytes += marker.data.size() + sizeof marker;
    return bytes;
}

bool DecodeRow(ImageDecoder &decoder, unsigned char *raw, std::string *error) {
    bool read = decoder.kind == IMAGE_PNG    ? ReadPngRow(decoder.png.get(), raw, error)
                : decoder.kind == IMAGE_JPEG ? ReadJpegRow(decoder.jpeg.get(), raw, error)
                : decoder.kind == IMAGE_WEBP ? ReadWebpRow(decoder.webp.get(), raw, error)
                                             : ReadHeifRow(decoder.heif.get(), raw, error);
    return read || Damaged(decoder, error);
}

bool SkipRows(ImageDecoder &decoder, int count, unsigned char *scratch, std::string *error) {
    if (decoder.kind == IMAGE_JPEG)
        return SkipJpegRows(decoder.jpeg.get(), count, scratch, error) || Damaged(decoder, error);
    for (int i = 0; i < count; i++)
        if (!DecodeRow(decoder, scratch, error)) return false;
    return true;
}

bool FinishDecoding(ImageDecoder &decoder, ImageMetadata *metadata, std::string *error) {
    // A WebP, AVIF or HEIC file was read whole when it was opened, and
    // decoded whole with its first row.
    bool finished = decoder.kind == IMAGE_PNG    ? FinishPngDecoding(decoder.png.get(), &metadata->png, error)
                    : decoder.kind == IMAGE_JPEG ? FinishJpegDecoding(decoder.jpeg.get(), &decoder.jpegMetadata, error)
                                                 : true;
    if (!finished) return Damaged(decoder, error);
    if (decoder.kind == IMAGE_JPEG) metadata->jpeg = decoder.jpegMetadata;
    if (decoder.kind == IMAGE_WEBP) metadata->webp = decoder.webpMetadata;
    if (decoder.kind == IMAGE_AVIF || decoder.kind == IMAGE_HEIC) metadata->heif = decoder.heifMetadata;
    return true;
}

void CloseImageDecoder(ImageDecoder &decoder) {
    decoder.png.reset();
    decoder.jpeg.reset();
    decoder.webp.reset();
    decoder.heif.reset();
    decoder.file.reset();
}

static bool CannotWrite(const ImageEncoder &encoder, std::string *error) {
    ThrowIfOutOfMemory(*error);
    *error = "cannot write '" + encoder.name + "': " + *error;
    return false;
}

bool OpenImageEncoder(FILE *file, const std::string &name, const ImageInfo &info, const ImageMetadata &metadata,
                      int quality, ImageEncoder &encoder, std::string *error) {
    encoder.name = name;
    encoder.kind = info.kind;
    if (info.kind == IMAGE_JPEG) {
        JpegHeader header = {info.width, info.height, info.format, false, false, false, false};
        encoder.jpeg.reset(OpenJpegEncoder(file, header, metadata.jpeg, quality, error));
        return encoder.jpeg != nullptr || CannotWrite(encoder, error);
    }
    if (info.kind == IMAGE_WEBP) {
        WebpHeader header = {info.width, info.height, info.format, false, false, metadata.webp.lossless};
        encoder.webp.reset(OpenWebpEncoder(file, header, metadata.webp, quality, error));
        return encoder.webp != nullptr || CannotWrite(encoder, error);
    }
    if (info.kind == IMAGE_AVIF) {
        HeifHeader header = {info.width, info.height, info.format, true, false, false};
        encoder.heif.reset(OpenHeifEncoder(file, header, metadata.heif, quality, error));
        return encoder.heif != nullptr || CannotWrite(encoder, error);
    }
    PngHeader header = {info.width, info.height, info.format, info.interlaced, info.passes, false, false};
    encoder.png.reset(OpenPngEncoder(file, header, metadata.png, error));
    return encoder.png != nullptr || CannotWrite(encoder, error);
}

bool EncodeRow(ImageEncoder &encoder, const unsigned char *raw, std::string *error) {
    bool written = encoder.kind == IMAGE_PNG    ? WritePngRow(encoder.png.get(), raw, error)
                   : encoder.kind == IMAGE_JPEG ? WriteJpegRow(encoder.jpeg.get(), raw, error)
                   : encoder.kind == IMAGE_WEBP ? WriteWebpRow(encoder.webp.get(), raw, error)
                                                : WriteHeifRow(encoder.heif.get(), raw, error);
    return written || CannotWrite(encoder, error);
}

bool FinishEncoding(ImageEncoder &encoder, std::string *error) {
    bool finished = encoder.kind == IMAGE_PNG    ? FinishPngEncoding(encoder.png.get(), error)
                    : encoder.kind == IMAGE_JPEG ? FinishJpegEncoding(encoder.jpeg.get(), error)
                    : encoder.kind == IMAGE_WEBP ? FinishWebpEncoding(encoder.webp.get(), error)
                                                 : FinishHeifEncoding(encoder.heif.get(), error);
    return finished || CannotWrite(encoder, error);
}

void CloseImageEncoder(ImageEncoder &encoder) {
    encoder.png.reset();
    encoder.jpeg.reset();
    encoder.webp.reset();
    encoder.heif.reset();
}

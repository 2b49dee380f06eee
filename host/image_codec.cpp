/*
 * Routes each image file to the codec-table row its first bytes match, and wraps that row's
 * RoomDecoder or RoomEncoder behind one set of free functions. OpenImageDecoder opens the file,
 * sniffs its kind, picks a still or first-frame room and reads the header. DecodeRow, SkipRows and
 * FinishDecoding then drive that room, and CloseImageDecoder drops the room before the file.
 * Encoding follows the same order: open, rows, finish, close. Each room failure passes through
 * RoomFailed or CannotWrite, which throw std::bad_alloc for out of memory and otherwise prefix the
 * message with the kind or the file's name.
 */
#include "host/image_codec.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "host/animation/animation.h"
#include "host/codec_table.h"

bool KindOfStart(const unsigned char *start, size_t got, ImageKind *kind) {
    // A null row means no kind matched; *kind is then left as it was.
    const CodecRow *row = CodecOfStart(start, got);
    if (row == nullptr) return false;
    *kind = row->kind;
    return true;
}

// The kind from the first bytes; false when they are no kind read here.
// *animated, when given, says whether the kind's animation road reads the
// file as an animation.
static bool SniffKind(FILE *file, ImageKind *kind, bool *animated = nullptr) {
    unsigned char start[kImageStartBytes] = {};
    size_t got = fread(start, 1, sizeof start, file);
    // The room's Open expects the file at its start, so the sniffed bytes are read again from
    // there; isAnimated gets both the rewound file and the bytes already read.
    rewind(file);
    if (!KindOfStart(start, got, kind)) return false;
    const AnimationRoad *road = CodecOf(*kind).animates;
    if (animated != nullptr)
        *animated = road != nullptr && road->newReader != nullptr && road->isAnimated(file, start, got);
    return true;
}

bool ReadImageKind(const std::string &path, ImageKind *kind) {
    OwnedFile file(fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        // An fopen that fails for lack of memory throws like any allocation, rather than reporting
        // an unreadable file.
        if (errno == ENOMEM) throw std::bad_alloc();
        return false;
    }
    return SniffKind(file.get(), kind);
}

const char *KindName(ImageKind kind) { return CodecOf(kind).name; }

// Out of memory becomes the exception every other allocation throws, caught
// once per file; damage is said with the kind's name.
static bool RoomFailed(ImageKind kind, Failure *failure) {
    // Always returns false or throws, so callers can write `ok || RoomFailed(...)`. For example,
    // "bad CRC" from a PNG room becomes "damaged PNG: bad CRC".
    if (failure->kind == FAILURE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (failure->kind == FAILURE_BAD_INPUT)
        failure->message = "damaged " + std::string(KindName(kind)) + ": " + failure->message;
    return false;
}

bool RoomDecoder::SkipRows(int count, unsigned char *scratch, Failure *failure) {
    // Each row is fully decoded into scratch, overwriting the previous one; a count of zero or
    // less reads nothing.
    for (int i = 0; i < count; i++)
        if (!ReadRow(scratch, failure)) return false;
    return true;
}

bool WithinPixelLimit(long long width, long long height, long long maxPixels, Failure *failure) {
    // A maxPixels of zero or less turns the check off. For example, 20000 x 20000 = 400000000 is
    // over kDefaultMaxPixels (268402689), so it fails.
    if (maxPixels <= 0 || width * height <= maxPixels) return true;
    return Fail(failure, FAILURE_TOO_LARGE,
                "the image is " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels, more than --max-pixels " + std::to_string(maxPixels) + " allows");
}

bool WholePictureFits(bool tooLarge, long long width, long long height, long long maxPixels, Failure *failure) {
    // tooLarge is checked first because its size is then unknown, and the pixel-count message
    // would mean nothing.
    if (tooLarge) return Fail(failure, FAILURE_TOO_LARGE, "the image is too large to hold in memory");
    return WithinPixelLimit(width, height, maxPixels, failure);
}

bool OpenImageDecoder(const std::string &path, ImageDecoder &decoder, ImageInfo *info, Failure *failure,
                      long long maxPixels) {
    decoder.file.reset(fopen(path.c_str(), "rb"));
    if (decoder.file == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return Fail(failure, FAILURE_NO_INPUT, strerror(errno));
    }
    bool animated = false;
    if (!SniffKind(decoder.file.get(), &decoder.kind, &animated)) {
        // Closing here keeps the promise that nothing stays open on failure.
        CloseImageDecoder(decoder);
        return Fail(failure, FAILURE_NOT_AN_IMAGE, NotAnImageText());
    }
    info->kind = decoder.kind;
    // A still picture of an animation is its first frame, as a viewer shows it.
    const CodecRow &row = CodecOf(decoder.kind);
    decoder.room = animated ? FirstFrameDecoder(row.animates->newReader()) : row.newDecoder();
    bool opened = decoder.room->Open(decoder.file.get(), decoder.kind, maxPixels, info, failure);
    if (!opened) {
        CloseImageDecoder(decoder);
        return RoomFailed(info->kind, failure);
    }
    return true;
}

size_t HeldMetadataBytes(const ImageDecoder &decoder) { return decoder.room->HeldMetadataBytes(); }

bool DecodeRow(ImageDecoder &decoder, unsigned char *raw, Failure *failure) {
    return decoder.room->ReadRow(raw, failure) || RoomFailed(decoder.kind, failure);
}

bool SkipRows(ImageDecoder &decoder, int count, unsigned char *scratch, Failure *failure) {
    return decoder.room->SkipRows(count, scratch, failure) || RoomFailed(decoder.kind, failure);
}

bool FinishDecoding(ImageDecoder &decoder, ImageMetadata *metadata, Failure *failure) {
    return decoder.room->Finish(metadata, failure) || RoomFailed(decoder.kind, failure);
}

void CloseImageDecoder(ImageDecoder &decoder) {
    // The room reads through the FILE, so it must go first.
    decoder.room.reset();
    decoder.file.reset();
}

// Out of memory is thrown; any other failure is the file's that cannot be
// written, named.
static bool CannotWrite(const ImageEncoder &encoder, Failure *failure) {
    if (failure->kind == FAILURE_OUT_OF_MEMORY) throw std::bad_alloc();
    // For example: "cannot write 'out.png': disk full".
    return Fail(failure, FAILURE_CANNOT_WRITE, "cannot write '" + encoder.name + "': " + failure->message);
}

bool OpenImageEncoder(FILE *file, const std::string &name, const ImageInfo &info, const ImageMetadata &metadata,
                      int quality, ImageEncoder &encoder, Failure *failure) {
    encoder.name = name;
    encoder.kind = info.kind;
    const CodecRow &row = CodecOf(info.kind);
    // The road refuses a kind that is not written before it opens an encoder.
    if (row.newEncoder == nullptr)
        return Fail(failure, FAILURE_UNSUPPORTED, std::string(row.name) + " is read, not written");
    encoder.room = row.newEncoder();
    // name and kind are stored before Open, so CannotWrite can name the file even when Open itself
    // fails.
    return encoder.room->Open(file, info, metadata, quality, failure) || CannotWrite(encoder, failure);
}

bool EncodeRow(ImageEncoder &encoder, const unsigned char *raw, Failure *failure) {
    return encoder.room->WriteRow(raw, failure) || CannotWrite(encoder, failure);
}

bool FinishEncoding(ImageEncoder &encoder, Failure *failure) {
    return encoder.room->Finish(failure) || CannotWrite(encoder, failure);
}

// The FILE is not closed here; the caller owns it.
void CloseImageEncoder(ImageEncoder &encoder) { encoder.room.reset(); }

// Pictures of several frames (GIF, APNG, animated WebP), read and written
// one frame at a time. A reader composes each frame on the canvas as a
// viewer shows it (offsets, disposal, blending); the road paints the corners
// on that canvas; a writer is handed the canvas as it must be shown and
// writes a frame that changes only what it must. Only the canvas and what
// the kind needs to compose the next one are held, never the whole
// animation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "host/failure.h"
#include "host/image_codec.h"
#include "host/memory_budget.h"

// How long a frame stays on screen, as the file gives it:
// numerator / denominator seconds. GIF counts hundredths (n / 100), WebP
// milliseconds (n / 1000), APNG its own fraction. A writer of another kind
// rounds it to its own unit; one of the same kind keeps it exactly.
struct FrameDelay {
    int numerator = 0;
    int denominator = 100;
};

// How the file laid one frame on the canvas, for a writer of the same kind
// that keeps what it can of it. The terms are the kind's own (GIF's disposal
// methods, APNG's dispose_op and blend_op, WebP's); native, when not null,
// points at what that kind's room reads for the frame (GIF: its indices,
// palette and transparent index, host/gif/gif_codec.h) and lives until the
// next NextFrame.
struct FrameSource {
    ImageKind kind = IMAGE_PNG;
    int x = 0, y = 0, width = 0, height = 0;  // the frame's rectangle on the canvas
    int disposal = 0;
    int blend = 0;
    const void *native = nullptr;
};

// The canvas: width x height pixels, red, green, blue, alpha each, not
// premultiplied; one byte a sample, or two (big-endian) when sampleBytes is
// 2 (a 16-bit APNG only: the road hands writers of other kinds 8-bit
// canvases). Rows follow each other with no padding.
struct AnimationInfo {
    ImageKind kind = IMAGE_PNG;
    int width = 0, height = 0;
    int sampleBytes = 1;
    // As the file declares them; 0 when it does not say before its frames
    // are read (GIF counts as it reads).
    int frameCount = 0;
    int loopCount = 0;          // 0: for ever
    bool hasAlpha = false;      // some pixel of some frame may be less than opaque
    bool lossy = false;         // some frame is coded lossily (WebP's VP8)
    int quality = -1;           // the input's quality where it can be read, else -1
    uint32_t background = 0;    // the file's background colour, 0xAARRGGBB, where it has one
    // The bytes of the canvases the reader reserves as it reads (its
    // ReserveCanvases), known from the header: part of a job's one
    // reservation (ReserveAnimationJob).
    size_t readerBytes = 0;
};

// One kind's reader of one animated (or one-frame) file.
class AnimationReader {
  public:
    virtual ~AnimationReader() = default;
    // Reads the header from file, positioned at its start; the file stays
    // open until the reader is gone. A canvas of more than maxPixels pixels
    // is refused here (FAILURE_TOO_LARGE, as WithinPixelLimit says it);
    // frames x canvas pixels past maxAnimationPixels (0: no limit) are
    // refused as soon as they are known, here when the file declares its
    // frame count, else when the frame that passes it is reached
    // (WithinAnimationLimit). Failures as RoomDecoder's.
    virtual bool Open(FILE *file, long long maxPixels, long long maxAnimationPixels, AnimationInfo *info,
                      Failure *failure) = 0;
    // The next frame, composed on the canvas: *canvas points at the reader's
    // own canvas (as AnimationInfo says), valid until the next call. False
    // with *end set after the last frame; false with *end clear on failure.
    virtual bool NextFrame(const unsigned char **canvas, FrameDelay *delay, FrameSource *source, bool *end,
                           Failure *failure) = 0;
    // After the last frame: reads and checks the rest of the file and hands
    // over its metadata (comments, XMP, ICC, Exif) in its kind's terms.
    virtual bool Finish(ImageMetadata *metadata, Failure *failure) = 0;
    // Called after Open, before any frame: true when Open already knows
    // what Finish will hand over and AnimationInfo::frameCount is the number
    // of frames NextFrame will give (the kind holds its metadata before its
    // frames and declares their number, and Open checked the file's
    // structure through to its end), with *metadata set to it. The road
    // then writes as it reads, without reading the file through first; a
    // frame found damaged later still leaves no output, since the output is
    // kept only once whole. False (the default): known only at Finish.
    virtual bool MetadataBeforeFrames(ImageMetadata *) { return false; }
};

// One kind's writer of one animated (or one-frame) file.
class AnimationWriter {
  public:
    virtual ~AnimationWriter() = default;
    // info describes the canvases AddFrame is given (its kind: the
    // output's); metadata is already in the output kind's terms. lossless:
    // every pixel must come back exactly (WebP); else quality applies.
    virtual bool Open(FILE *file, const AnimationInfo &info, const ImageMetadata &metadata, int quality,
                      bool lossless, Failure *failure) = 0;
    // canvas: the whole frame as it must be shown. source: how the input laid
    // it (null when the input was a still picture); a writer of the same kind
    // keeps what of it still holds (GIF: the frame's rectangle, palette and
    // every index whose pixel did not change).
    virtual bool AddFrame(const unsigned char *canvas, const FrameDelay &delay, const FrameSource *source,
                          Failure *failure) = 0;
    virtual bool Finish(Failure *failure) = 0;
    // The bytes of the canvases Open reserves (its ReserveCanvases) for
    // canvases as info describes; called before Open, for a job's one
    // reservation (ReserveAnimationJob).
    virtual size_t CanvasBytes(const AnimationInfo &info) const = 0;
};

// Each animated kind's room gives these (null: the kind is not written).
struct AnimationRoad {
    std::unique_ptr<AnimationReader> (*newReader)();
    std::unique_ptr<AnimationWriter> (*newWriter)();
    // Whether the file, whose first got bytes are start, is read as an
    // animation: always for GIF; for PNG and WebP when it has an animation
    // chunk (acTL before IDAT; VP8X's animation flag). A room may read
    // further into file and puts it back at its start.
    bool (*isAnimated)(FILE *file, const unsigned char *start, size_t got);
};

// The most frames x canvas pixels an animation may have unless
// --max-animation-pixels says otherwise: 1,000 frames of 1920 x 1080, about.
const long long kDefaultMaxAnimationPixels = 2147483648LL;

// Whether frames frames of width x height pixels are within
// maxAnimationPixels (0: no limit); if not, *failure says so, naming
// --max-animation-pixels.
bool WithinAnimationLimit(long long frames, long long width, long long height, long long maxAnimationPixels,
                          Failure *failure);

// Reserves copies canvases of width x height pixels of pixelBytes bytes each
// against the memory budget, held until *reservation goes: every canvas a
// reader, the road or a writer holds is counted, since a few bytes of GIF can
// ask for a canvas of gigabytes. False, with *failure saying so
// (FAILURE_TOO_LARGE), when they would pass the budget.
bool ReserveCanvases(MemoryReservation *reservation, int width, int height, size_t pixelBytes, int copies,
                     Failure *failure);
// The bytes of copies canvases of width x height pixels of pixelBytes
// bytes each; SIZE_MAX when they pass what a size_t holds.
size_t CanvasesBytes(int width, int height, size_t pixelBytes, int copies);
// What a job rounding an animation of a canvas of width x height holds at
// once (its reader's, painter's and writer's canvases and the band, bytes
// in all), reserved together as grant, so that the job never waits for
// memory while holding some (host/memory_budget.h). False, with *failure
// saying so as ReserveCanvases does, when it passes the budget.
bool ReserveAnimationJob(MemoryGrant *grant, int width, int height, size_t bytes, Failure *failure);

// The smallest box that holds every pixel differing between two canvases of
// width x height pixels, pixelBytes bytes each: what a frame written after
// the one shown must cover. Width 0 when none differs.
struct CanvasBox {
    int x = 0, y = 0, width = 0, height = 0;
};
CanvasBox ChangedBox(const unsigned char *shown, const unsigned char *canvas, int width, int height,
                     size_t pixelBytes);

// For a kind's CodecRow: a still picture of an animated kind is its first
// frame. These adapt a reader and a writer to the still road's RoomDecoder
// (the first frame's rows, 8-bit RGBA; or 16-bit for a 16-bit APNG) and
// RoomEncoder (a one-frame file), so that a one-frame GIF and a conversion
// to or from a still kind need nothing of their own.
std::unique_ptr<RoomDecoder> FirstFrameDecoder(std::unique_ptr<AnimationReader> reader);
std::unique_ptr<RoomEncoder> OneFrameEncoder(std::unique_ptr<AnimationWriter> writer);

#include "host/animation/animation_road.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "host/animation/canvas_rows.h"
#include "host/band_painting.h"
#include "host/keeper.h"
#include "host/output_file.h"
#include "host/output_format.h"
#include "host/pixel_format.h"
#include "host/plugin_host.h"

const CodecRow *AnimatedKindOf(const std::string &path) {
    OwnedFile file(fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return nullptr;
    }
    unsigned char start[kImageStartBytes];
    size_t got = fread(start, 1, sizeof start, file.get());
    rewind(file.get());
    const CodecRow *row = CodecOfStart(start, got);
    if (row == nullptr || row->animates == nullptr || row->animates->newReader == nullptr) return nullptr;
    return row->animates->isAnimated(file.get(), start, got) ? row : nullptr;
}

bool WritesAnimations(ImageKind kind) {
    const AnimationRoad *road = CodecOf(kind).animates;
    return road != nullptr && road->newWriter != nullptr;
}

// Out of memory becomes the exception every other allocation throws, caught
// once per file; damage is said with the kind's name, as the still road
// says it.
static bool ReadFailed(ImageKind kind, Failure *failure) {
    if (failure->kind == FAILURE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (failure->kind == FAILURE_BAD_INPUT)
        failure->message = "damaged " + std::string(KindName(kind)) + ": " + failure->message;
    return false;
}

static bool WriteFailed(const RoundJob &job, Failure *failure) {
    if (failure->kind == FAILURE_OUT_OF_MEMORY) throw std::bad_alloc();
    // A canvas past the memory budget is the picture's size, not the output's fault.
    if (failure->kind == FAILURE_TOO_LARGE) return false;
    return Fail(failure, FAILURE_CANNOT_WRITE, "cannot write " + QuotedName(job.output) + ": " + failure->message);
}

static bool OpenReader(const RoundJob &job, const CodecRow &row, OpenAnimation *open, AnimationInfo *info,
                       Failure *failure) {
    open->file.reset(fopen(job.input.c_str(), "rb"));
    if (open->file == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return Fail(failure, FAILURE_NO_INPUT, strerror(errno));
    }
    open->reader = row.animates->newReader();
    return open->reader->Open(open->file.get(), job.maxPixels, job.maxAnimationPixels, info, failure) ||
           ReadFailed(row.kind, failure);
}

// The next frame; false with *end set after the last.
static bool ReadFrame(OpenAnimation &open, ImageKind kind, const unsigned char **canvas, FrameDelay *delay,
                      FrameSource *source, bool *end, Failure *failure) {
    *end = false;
    if (open.reader->NextFrame(canvas, delay, source, end, failure)) return true;
    return *end || ReadFailed(kind, failure);
}

bool ScanAnimation(const RoundJob &job, const CodecRow &row, AnimationScan *scan, Failure *failure) {
    OpenAnimation open;
    if (!OpenReader(job, row, &open, &scan->info, failure)) return false;
    if (scan->info.frameCount > 0 && open.reader->MetadataBeforeFrames(&scan->metadata)) {
        scan->frames = scan->info.frameCount;
        scan->open = std::move(open);
        return true;
    }
    scan->frames = 0;
    for (;;) {
        const unsigned char *canvas;
        FrameDelay delay;
        FrameSource source;
        bool end;
        if (!ReadFrame(open, row.kind, &canvas, &delay, &source, &end, failure)) return false;
        if (end) break;
        scan->frames++;
    }
    if (scan->frames == 0) return Fail(failure, FAILURE_BAD_INPUT, std::string("damaged ") + row.name + ": no frame");
    return open.reader->Finish(&scan->metadata, failure) || ReadFailed(row.kind, failure);
}

// Each frame's corners, painted in a band of the canvas's rows as the still
// road paints a picture of its size: the top and bottom radius rows, or
// every row once the plug-in has asked for one outside them.
class FramePainter {
  public:
    FramePainter(const RoundJob &job, const AnimationInfo &info, int outSampleBytes)
        : info_(info), outSampleBytes_(outSampleBytes) {
        SizeCorners(job, info.width, info.height, &job_, &corners_);
        format_ = MakePixelFormat(MODEL_RGBA, info.sampleBytes == 2 ? 16 : 8);
        outFormat_ = MakePixelFormat(MODEL_RGBA, outSampleBytes == 2 ? 16 : 8);
        canvasRowBytes_ = static_cast<size_t>(info.width) * 4 * info.sampleBytes;
        outRowBytes_ = static_cast<size_t>(info.width) * 4 * outSampleBytes;
        raw_.resize(RawRowBytes(outFormat_, info.width) > RawRowBytes(format_, info.width)
                        ? RawRowBytes(outFormat_, info.width)
                        : RawRowBytes(format_, info.width));
    }

    bool Begin(Failure *failure) {
        if (!ReserveCanvases(&memory_, info_.width, info_.height, 4 * static_cast<size_t>(outSampleBytes_), 1,
                             failure))
            return false;
        shown_.resize(outRowBytes_ * info_.height);
        return Hold(job_.wholeImage, failure);
    }

    // The frame as it must be shown, at shown(); *changed is set when its
    // corners changed a pixel.
    bool Paint(const unsigned char *canvas, bool *changed, Failure *failure) {
        BandPainting painted = PaintHeld(canvas, failure);
        if (painted == BAND_WANTS_EVERY_ROW) {
            if (!Hold(true, failure)) return false;
            painted = PaintHeld(canvas, failure);
        }
        if (painted != BAND_PAINTED) return false;
        if (BandChanged(band_)) *changed = true;
        Show(canvas);
        return true;
    }

    const unsigned char *shown() const { return shown_.data(); }

    // The most it holds: the frame as painted, and a band of every row.
    size_t HeldBytes() const {
        size_t painted = CanvasesBytes(info_.width, info_.height, 4 * static_cast<size_t>(outSampleBytes_), 1);
        size_t band = WholeRowBandBytes(info_.width, info_.height, format_);
        return painted > SIZE_MAX - band ? SIZE_MAX : painted + band;
    }

  private:
    bool Hold(bool everyRow, Failure *failure) {
        if (InitRowBand(band_, info_.width, info_.height, format_, job_.radius, everyRow)) return true;
        return Fail(failure, FAILURE_TOO_LARGE, "the image is too large to hold in memory");
    }

    BandPainting PaintHeld(const unsigned char *canvas, Failure *failure) {
        for (int y = 0; y < info_.height; y++) {
            int index = HeldRowIndex(band_, y);
            if (index >= 0)
                CanvasRowToRaw(canvas + canvasRowBytes_ * y, canvasRowBytes_, info_.sampleBytes,
                               HeldRawRow(band_, index));
        }
        band_.missedRow = -1;
        band_.coverage.clear();
        LendHeldRows(band_);
        return PaintBand(job_, corners_, band_, failure);
    }

    // The held rows as painted, the others as the canvas has them, at the
    // output's sample size.
    void Show(const unsigned char *canvas) {
        for (int y = 0; y < info_.height; y++) {
            unsigned char *to = shown_.data() + outRowBytes_ * y;
            int index = HeldRowIndex(band_, y);
            const unsigned char *from = canvas + canvasRowBytes_ * y;
            if (index >= 0) {
                ComposeHeldRow(band_, index, outFormat_, raw_.data());
                RawRowToCanvas(raw_.data(), outRowBytes_, outSampleBytes_, to);
            } else if (info_.sampleBytes == outSampleBytes_) {
                memcpy(to, from, outRowBytes_);
            } else {
                CanvasRowToRaw(from, canvasRowBytes_, info_.sampleBytes, raw_.data());
                ComposeRow(format_, outFormat_, raw_.data(), nullptr, nullptr, info_.width, to);
            }
        }
    }

    RoundJob job_;
    SizedCorners corners_;
    const AnimationInfo &info_;
    int outSampleBytes_;
    PixelFormat format_ = {}, outFormat_ = {};
    size_t canvasRowBytes_ = 0, outRowBytes_ = 0;
    RowBand band_;
    MemoryReservation memory_;  // the frame as painted, shown_
    std::vector<unsigned char> shown_, raw_;
};

// The input's quality where it can be read, unless the command asked for
// one; lossless stays lossless.
static int FrameQuality(const RoundJob &job, const AnimationInfo &info) {
    if (job.qualityGiven || info.quality < 1 || info.quality > 100) return job.quality;
    return info.quality;
}

bool RoundAnimation(const RoundJob &job, const CodecRow &row, AnimationScan *scanned, ImageKind out,
                    bool *unchanged, Failure *failure) {
    *unchanged = false;
    const AnimationScan &scan = *scanned;
    // Read through already: read again, the frames now written as they come.
    bool readAgain = scanned->open.reader == nullptr;
    OpenAnimation open = std::move(scanned->open);
    AnimationInfo info = scan.info;
    // Frames other than those counted: the file changed between the reads,
    // or, counted from its header, it is damaged.
    auto miscounted = [&] {
        if (readAgain) return Fail(failure, FAILURE_BAD_INPUT, "the file changed while it was read");
        Fail(failure, FAILURE_BAD_INPUT, "its frames are not as many as it declares");
        return ReadFailed(row.kind, failure);
    };
    // Only PNG holds the 16-bit canvas of a 16-bit APNG.
    int outSampleBytes = out == IMAGE_PNG ? info.sampleBytes : 1;
    FramePainter painter(job, info, outSampleBytes);
    AnimationInfo outInfo = info;
    outInfo.kind = out;
    outInfo.sampleBytes = outSampleBytes;
    outInfo.frameCount = scan.frames;
    outInfo.hasAlpha = info.hasAlpha || job.transparent;
    int quality = FrameQuality(job, info);
    bool lossless = job.lossless || !info.lossy;
    ImageMetadata outMetadata = MetadataForKind(scan.metadata, row.kind, out,
                                                MakePixelFormat(MODEL_RGBA, outSampleBytes == 2 ? 16 : 8), quality);
    // Before the writer, which writes into it until the writer goes.
    OutputFile output(job.durable);
    std::unique_ptr<AnimationWriter> writer = CodecOf(out).animates->newWriter();
    // The reader's canvases (of the same header the first read had; a
    // reader kept from the first read holds its own already), the frame as
    // painted with its band and the writer's canvases, reserved together
    // before any of them.
    MemoryGrant grant;
    size_t need = readAgain ? info.readerBytes : 0;
    for (size_t part : {painter.HeldBytes(), writer->CanvasBytes(outInfo)})
        need = part > SIZE_MAX - need ? SIZE_MAX : need + part;
    if (!ReserveAnimationJob(&grant, info.width, info.height, need, failure)) return false;
    if (readAgain) {
        if (!OpenReader(job, row, &open, &info, failure)) return false;
        // All above was sized by the first read's header.
        if (info.width != scan.info.width || info.height != scan.info.height ||
            info.sampleBytes != scan.info.sampleBytes)
            return Fail(failure, FAILURE_BAD_INPUT, "the file changed while it was read");
    }
    if (!painter.Begin(failure)) return false;
    if (!output.Open(job.output, failure)) return false;
    if (!writer->Open(output.file(), outInfo, outMetadata, quality, lossless, failure))
        return WriteFailed(job, failure);

    bool changed = false;
    int frames = 0;
    for (;;) {
        const unsigned char *canvas;
        FrameDelay delay;
        FrameSource source;
        bool end;
        if (!ReadFrame(open, row.kind, &canvas, &delay, &source, &end, failure)) return false;
        if (end) break;
        if (++frames > scan.frames) return miscounted();
        if (!painter.Paint(canvas, &changed, failure)) return false;
        if (!writer->AddFrame(painter.shown(), delay, &source, failure)) return WriteFailed(job, failure);
    }
    ImageMetadata again;
    if (frames != scan.frames) return miscounted();
    if (!open.reader->Finish(&again, failure)) return ReadFailed(row.kind, failure);
    // Nothing painted: the output is not committed, and the caller decides.
    if (!changed && out == row.kind) {
        *unchanged = true;
        return true;
    }
    return (writer->Finish(failure) || WriteFailed(job, failure)) && output.Commit(failure);
}

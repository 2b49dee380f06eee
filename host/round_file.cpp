#include "host/round_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "host/animation/animation_road.h"
#include "host/band_painting.h"
#include "host/codec_table.h"
#include "host/image_codec.h"
#include "host/keeper.h"
#include "host/output_file.h"
#include "host/output_format.h"
#include "host/plugin_host.h"
#include "host/row_prefetch.h"

// A call that failed for want of memory fails the file as out of memory.
static bool SystemError(FailureKind kind, const std::string &what, const std::string &path, Failure *failure) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return Fail(failure, kind, what + " " + QuotedName(path) + ": " + strerror(errno));
}

static bool CheckInput(const RoundJob &job, Failure *failure) {
    struct stat input;
    if (stat(job.input.c_str(), &input) != 0) return Fail(failure, FAILURE_NO_INPUT, strerror(errno));
    if (!S_ISREG(input.st_mode))
        return Fail(failure, FAILURE_NO_INPUT,
                    S_ISDIR(input.st_mode) ? "is a folder, not an image" : "is not a regular file");
    struct stat output;
    if (!job.inPlace && stat(job.output.c_str(), &output) == 0 && output.st_dev == input.st_dev &&
        output.st_ino == input.st_ino)
        return Fail(failure, FAILURE_BAD_OUTPUT,
                    "the output " + QuotedName(job.output) + " is the input itself (use --in-place to replace it)");
    return true;
}

// Passes over count rows. A palette image's rows are decoded all the same,
// which passing over them costs anyway, for the highest index they use.
// Decodes count rows, each stride bytes after the one before (0: all into
// the same row), noting a palette image's highest index.
static bool DecodeRowsInto(ImageDecoder &decoder, const RowBand &band, int count, unsigned char *rows, size_t stride,
                           int *highestIndex, Failure *failure) {
    for (int i = 0; i < count; i++) {
        unsigned char *row = rows + i * stride;
        if (!DecodeRow(decoder, row, failure)) return false;
        if (band.format.model == MODEL_PALETTE)
            *highestIndex = std::max(*highestIndex, HighestIndex(row, band.rawBytes));
    }
    return true;
}

static bool PassOverRows(ImageDecoder &decoder, const RowBand &band, int count, std::vector<unsigned char> &scratch,
                         int *highestIndex, Failure *failure) {
    if (band.format.model != MODEL_PALETTE) return SkipRows(decoder, count, scratch.data(), failure);
    return DecodeRowsInto(decoder, band, count, scratch.data(), 0, highestIndex, failure);
}

// A palette covers every index the whole image uses: the held rows' and
// highestIndex, the highest of the others.
static void CoverBandPalette(RowBand &band, int highestIndex) {
    if (band.format.model != MODEL_PALETTE) return;
    int held = HighestIndex(band.raw.data(), band.raw.size());
    CoverPaletteIndices(band.format, held > highestIndex ? held : highestIndex);
}

// A small picture's rows between the held ones, kept as pass 1 decodes
// them: a result encoded whole then takes them from here, where it would
// open and decode the file again, which costs a tiny picture as much as its
// rows' compression. Kept only when the budget has the bytes free at once.
struct BetweenRows {
    std::vector<unsigned char> raw;  // rows topRows to bottomStart - 1; empty when not kept
    MemoryReservation memory;
    void Forget() {
        std::vector<unsigned char>().swap(raw);
        ReleaseImageMemory(memory.bytes);
        memory.bytes = 0;
    }
};
static const size_t kMostBetweenBytes = 1 << 20;

// Whether count rows between the held ones are few enough to keep and the
// budget has them free at once; if so, they are reserved and made room for.
static bool MayKeepBetweenRows(const RowBand &band, int count, BetweenRows &between) {
    size_t bytes = band.rawBytes * static_cast<size_t>(count);
    if (count <= 0 || bytes > kMostBetweenBytes || !TryReserveImageMemory(bytes)) return false;
    between.memory.bytes = bytes;
    between.raw.resize(bytes);
    return true;
}

// Pass 1 reads the held rows, passing over the others (or keeping them, in
// between), and the rest of the file, so that a damaged file fails before
// any output exists. The palette then covers every index the whole image
// uses, held or not.
static bool ReadBandRows(ImageDecoder &decoder, const ImageInfo &info, RowBand &band, BetweenRows &between,
                         Failure *failure) {
    std::vector<unsigned char> scratch(band.rawBytes);
    int highestIndex = -1;
    int count = band.bottomStart - band.topRows;
    for (int pass = 0; pass < info.passes; pass++) {
        for (int y = 0; y < band.topRows; y++)
            if (!DecodeRow(decoder, HeldRawRow(band, y), failure)) return false;
        bool read = info.passes == 1 && MayKeepBetweenRows(band, count, between)
                        ? DecodeRowsInto(decoder, band, count, between.raw.data(), band.rawBytes, &highestIndex,
                                         failure)
                        : PassOverRows(decoder, band, count, scratch, &highestIndex, failure);
        if (!read) return false;
        for (int y = band.bottomStart; y < band.height; y++)
            if (!DecodeRow(decoder, HeldRawRow(band, HeldRowIndex(band, y)), failure)) return false;
    }
    CoverBandPalette(band, highestIndex);
    return true;
}

// What the output may keep of its input (host/keeper.h), and why a JPEG kept
// as JPEG is encoded whole after all, when it is.
struct KeptInput {
    std::unique_ptr<Keeper> keeper;
    KeeperMiss miss = KEEPER_MISS_NONE;
    void Forget() {
        keeper.reset();
        miss = KEEPER_MISS_NONE;
    }
};

// What one file's run carries from reading to writing. Members are destroyed
// in the reverse of their order here, and that order matters: what is kept
// of the input goes before the held rows, because the splice compresses the
// PNG's tail on a thread that reads them.
struct FileRun {
    const RoundJob &job;
    ImageInfo info = {};     // the input's kind, size, format and interlacing
    ImageMetadata metadata;  // what the output carries over besides the pixels
    RowBand band;            // the held rows, lent to the plug-in, and its result
    BetweenRows between;     // the rows between them, for a small picture
    KeptInput kept;          // after band: stopped and freed before it
    SizedCorners corners;    // what the job paints on a picture of this size
    FileRun(const RoundJob &j, const SizedCorners &c) : job(j), corners(c) {}
    FileRun(const FileRun &) = delete;
    FileRun &operator=(const FileRun &) = delete;
};

static KeepAsk AskOf(const RoundJob &job, bool interlaced) {
    return {job.outputKind, job.recompress, job.qualityGiven, job.transparent, interlaced};
}

// The held rows read by a keeper in place of the decoder (a JPEG's, from its
// own coded data or coefficients), once; false when none reads them, and the
// file is read the usual way. The file's kind is read only when some keeper
// may keep it.
static bool LoadKeptBand(FileRun &run, bool wholeImage) {
    const RoundJob &job = run.job;
    for (const CodecRow *row : AllCodecs()) {
        const KeeperRoad *road = row->keeps;
        if (road == nullptr || road->readBand == nullptr || !road->mayKeep(AskOf(job, false))) continue;
        ImageKind kind;
        if (!ReadImageKind(job.input, &kind) || kind != row->kind) continue;
        KeptRead read = road->readBand(job.input, job.radius, wholeImage, job.maxPixels, run.band, &run.info,
                                       &run.metadata);
        run.kept.keeper = std::move(read.keeper);
        run.kept.miss = read.miss;
        if (!read.held) return false;
        LendHeldRows(run.band);
        return true;
    }
    return false;
}

// The held rows read by the kind's keeper beside the decoder (a PNG's, by
// the splice's scan); false when it does not read them, and the decoder does.
static bool ReadKeptRows(FileRun &run, ImageDecoder &decoder) {
    const KeeperRoad *road = CodecOf(run.info.kind).keeps;
    if (road == nullptr || road->readRows == nullptr || !road->mayKeep(AskOf(run.job, run.info.interlaced)))
        return false;
    KeptRead read = road->readRows(run.job.input, run.band, decoder);
    if (!read.held) return false;
    run.kept.keeper = std::move(read.keeper);
    CoverBandPalette(run.band, read.highestIndex);
    return true;
}

// An interlaced file has its rows spread over passes through the whole
// image, so it is always held whole.
static bool LoadBand(FileRun &run, bool wholeImage, Failure *failure) {
    const RoundJob &job = run.job;
    ImageInfo &info = run.info;
    RowBand &band = run.band;
    run.kept.Forget();
    run.between.Forget();
    if (LoadKeptBand(run, wholeImage)) return true;
    ImageDecoder decoder;
    if (!OpenImageDecoder(job.input, decoder, &info, failure, job.maxPixels)) return false;
    bool loaded = InitRowBand(band, info.width, info.height, info.format, job.radius, wholeImage || info.interlaced,
                              HeldMetadataBytes(decoder));
    if (!loaded) Fail(failure, FAILURE_TOO_LARGE, "the image is too large to hold in memory");
    loaded = loaded && (ReadKeptRows(run, decoder) || ReadBandRows(decoder, info, band, run.between, failure)) &&
             FinishDecoding(decoder, &run.metadata, failure);
    CloseImageDecoder(decoder);
    if (loaded) LendHeldRows(band);
    return loaded;
}

// Whether a pixel of the image is less than opaque. A band holding the whole
// image has every row (an interlaced file only comes whole), and with the
// rows kept between its own, so has a small picture's; otherwise the file is
// read through again, row by row.
static bool ImageIsOpaque(const FileRun &run, bool *opaque, Failure *failure) {
    const RowBand &band = run.band;
    *opaque = true;
    const std::vector<unsigned char> &between = run.between.raw;
    if (HoldsWholeImage(band) || !between.empty()) {
        for (int i = 0; *opaque && i < HeldRowCount(band); i++)
            *opaque = RowIsOpaque(band.format, band.raw.data() + i * band.rawBytes, band.width);
        for (size_t at = 0; *opaque && at < between.size(); at += band.rawBytes)
            *opaque = RowIsOpaque(band.format, between.data() + at, band.width);
        return true;
    }
    ImageDecoder decoder;
    ImageInfo info;
    if (!OpenImageDecoder(run.job.input, decoder, &info, failure)) return false;
    std::vector<unsigned char> row(RawRowBytes(info.format, info.width));
    bool read = true;
    for (int y = 0; read && *opaque && y < info.height; y++) {
        read = DecodeRow(decoder, row.data(), failure);
        *opaque = !read || RowIsOpaque(info.format, row.data(), info.width);
    }
    return read;
}

static bool InPlaceRefused(ImageKind in, ImageKind out, Failure *failure) {
    return Fail(failure, FAILURE_UNSUPPORTED,
                std::string("--in-place keeps each file's format, and this file is ") + KindName(in) + "; write " +
                    KindName(out) + " with -o or --out-dir");
}

// Whether the kind's header can give a picture of width x height pixels.
static bool FitsKind(const CodecRow &codec, int width, int height, Failure *failure) {
    if (codec.maxSide <= 0 || (width <= codec.maxSide && height <= codec.maxSide)) return true;
    return Fail(failure, FAILURE_TOO_LARGE,
                std::string(codec.name) + " holds at most " + std::to_string(codec.maxSide) + " x " +
                    std::to_string(codec.maxSide) + " pixels: write PNG or JPEG");
}

// The kind the job writes for an input of kind in; false with *failure when
// it cannot: in place in another kind, HEIC (read only), or transparency in JPEG. A conversion
// to JPEG of an image with transparent pixels is refused too (band's rows
// show them when it holds the whole image; otherwise the input is read
// through once more).
static bool ChooseOutputKind(const FileRun &run, ImageKind *out, Failure *failure) {
    const RoundJob &job = run.job;
    const ImageInfo &in = run.info;
    *out = job.outputKind < 0 ? in.kind : static_cast<ImageKind>(job.outputKind);
    if (job.inPlace && *out != in.kind) return InPlaceRefused(in.kind, *out, failure);
    if (CodecOf(*out).newEncoder == nullptr)
        return Fail(failure, FAILURE_UNSUPPORTED,
                    std::string(KindName(*out)) +
                        " is read, not written: write JPEG, PNG, WebP or AVIF (-o NAME.jpg, or --format jpeg)");
    const CodecRow &codec = CodecOf(*out);
    if (!FitsKind(codec, in.width, in.height, failure)) return false;
    if (codec.holdsTransparency) return true;
    if (job.transparent)
        return Fail(failure, FAILURE_UNSUPPORTED,
                    std::string(codec.name) + " cannot hold transparent corners: write PNG or WebP (-o NAME.png, or " +
                        (job.inPlace ? "--out-dir DIR --format png)" : "--format png)"));
    if (!FormatMayBeTransparent(in.format)) return true;
    bool opaque = true;
    if (!ImageIsOpaque(run, &opaque, failure)) return false;
    if (!opaque)
        Fail(failure, FAILURE_UNSUPPORTED,
             std::string("the image has transparent pixels, which ") + codec.name +
                 " cannot hold: write PNG or WebP (-o NAME.png)");
    return opaque;
}

// A band painted again over every row, when the plug-in asked for one
// outside the top and bottom radius rows.
static bool FilterBand(FileRun &run, Failure *failure) {
    BandPainting painted = PaintBand(run.job, run.corners, run.band, failure);
    if (painted == BAND_WANTS_EVERY_ROW) {
        if (!LoadBand(run, true, failure)) return false;
        painted = PaintBand(run.job, run.corners, run.band, failure);
    }
    return painted == BAND_PAINTED;
}

// Nothing changed: the output is the input, byte for byte.
static bool CopyInput(const RoundJob &job, Failure *failure) {
    OwnedFile in(fopen(job.input.c_str(), "rb"));
    if (in == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return Fail(failure, FAILURE_NO_INPUT, strerror(errno));
    }
    OutputFile output(job.durable);
    if (!output.Open(job.output, failure)) return false;
    char buffer[65536];
    bool copied = true;
    size_t got;
    while (copied && (got = fread(buffer, 1, sizeof buffer, in.get())) > 0)
        copied = fwrite(buffer, 1, got, output.file()) == got;
    if (!copied) SystemError(FAILURE_CANNOT_WRITE, "cannot write", job.output, failure);
    if (copied && ferror(in.get())) copied = SystemError(FAILURE_CANNOT_READ, "cannot read", job.input, failure);
    in.reset();
    return copied && output.Commit(failure);
}

static bool EncodeHeldRow(ImageEncoder &encoder, const RowBand &band, int y, const PixelFormat &out,
                          std::vector<unsigned char> &row, Failure *failure) {
    ComposeHeldRow(band, HeldRowIndex(band, y), out, row.data());
    return EncodeRow(encoder, row.data(), failure);
}

// Passes as the output has them: a converted interlaced PNG is written once.
static bool EncodeWholeBand(ImageEncoder &encoder, const ImageInfo &outInfo, const RowBand &band,
                            const PixelFormat &out, Failure *failure) {
    std::vector<unsigned char> row(RawRowBytes(out, band.width));
    for (int pass = 0; pass < outInfo.passes; pass++)
        for (int y = 0; y < band.height; y++)
            if (!EncodeHeldRow(encoder, band, y, out, row, failure)) return false;
    return true;
}

static bool SameImage(const ImageInfo &a, const ImageInfo &b) {
    const PixelFormat &f = a.format, &g = b.format;
    if (a.kind != b.kind || a.width != b.width || a.height != b.height || a.passes != b.passes) return false;
    if (f.model != g.model || f.depth != g.depth || f.keyed != g.keyed || f.paletteSize != g.paletteSize) return false;
    if (memcmp(f.key, g.key, sizeof f.key) != 0) return false;
    return memcmp(f.palette, g.palette, sizeof f.palette) == 0;
}

// Pass 2 for a small picture: the held rows come from the band, the rows
// between them from what pass 1 kept of them, carried over unchanged.
static bool EncodeKeptBetween(const FileRun &run, ImageEncoder &encoder, const PixelFormat &out, Failure *failure) {
    const RowBand &band = run.band;
    std::vector<unsigned char> row(RawRowBytes(out, band.width));
    bool ok = true;
    for (int y = 0; ok && y < band.topRows; y++) ok = EncodeHeldRow(encoder, band, y, out, row, failure);
    for (int y = band.topRows; ok && y < band.bottomStart; y++) {
        const unsigned char *raw = run.between.raw.data() + (y - band.topRows) * band.rawBytes;
        ComposeRow(band.format, out, raw, nullptr, nullptr, band.width, row.data());
        ok = EncodeRow(encoder, row.data(), failure);
    }
    for (int y = band.bottomStart; ok && y < band.height; y++) ok = EncodeHeldRow(encoder, band, y, out, row, failure);
    return ok;
}

// Pass 2: the held rows come from the band, the rows between them are read
// again (on a second thread, while the rows before them are encoded) and
// carried over unchanged, unless pass 1 kept them.
static bool EncodeStreaming(const FileRun &run, ImageEncoder &encoder, const PixelFormat &out, Failure *failure) {
    const RowBand &band = run.band;
    if (!run.between.raw.empty()) return EncodeKeptBetween(run, encoder, out, failure);
    ImageDecoder decoder;
    ImageInfo again;
    if (!OpenImageDecoder(run.job.input, decoder, &again, failure)) return false;
    bool ok = SameImage(run.info, again);
    if (!ok) Fail(failure, FAILURE_BAD_INPUT, "the file changed while it was read");
    std::vector<unsigned char> row(RawRowBytes(out, band.width));
    int between = band.bottomStart - band.topRows;
    OwnedRowPrefetch prefetch;  // stopped before the decoder it reads from is closed
    if (ok) prefetch = StartRowPrefetch(decoder, band.topRows, between, band.format, out, band.width);
    for (int y = 0; ok && y < band.topRows; y++) ok = EncodeHeldRow(encoder, band, y, out, row, failure);
    for (int y = band.topRows; ok && y < band.bottomStart; y++) {
        const unsigned char *next = NextPrefetchedRow(prefetch.get(), failure);
        ok = next != nullptr && EncodeRow(encoder, next, failure);
    }
    prefetch.reset();
    CloseImageDecoder(decoder);
    for (int y = band.bottomStart; ok && y < band.height; y++) ok = EncodeHeldRow(encoder, band, y, out, row, failure);
    return ok;
}

// The output's kind, size and format; another kind than the input's is
// written without interlacing.
static ImageInfo OutputInfo(const ImageInfo &info, ImageKind kind, const RowBand &band) {
    ImageInfo outInfo = info;
    PixelFormat planned = PlanOutputFormat(band.format, band.raw.data(), band.after.data(),
                                           band.width, HeldRowCount(band),
                                           band.coverage.empty() ? nullptr : band.coverage.data());
    outInfo.kind = kind;
    outInfo.format = FormatForKind(planned, kind);
    if (kind != info.kind) {
        outInfo.interlaced = false;
        outInfo.passes = 1;
    }
    return outInfo;
}

// The result from what a keeper kept of the input.
static bool WriteKept(const RoundJob &job, Keeper &keeper, const KeptOutput &out, Failure *failure) {
    OutputFile output(job.durable);
    if (!output.Open(job.output, failure)) return false;
    return keeper.Write(out, output.file(), failure) && output.Commit(failure);
}

// Every pixel encoded again, the rows between the held ones read again from
// the input unless the band holds them all.
static bool EncodeWhole(const FileRun &run, const ImageInfo &outInfo, const ImageMetadata &outMetadata,
                        Failure *failure) {
    const RoundJob &job = run.job;
    OutputFile output(job.durable);
    if (!output.Open(job.output, failure)) return false;
    ImageEncoder encoder;
    bool written =
        OpenImageEncoder(output.file(), job.output, outInfo, outMetadata, job.quality, encoder, failure) &&
        (HoldsWholeImage(run.band) ? EncodeWholeBand(encoder, outInfo, run.band, outInfo.format, failure)
                                   : EncodeStreaming(run, encoder, outInfo.format, failure)) &&
        FinishEncoding(encoder, failure);
    CloseImageEncoder(encoder);
    return written && output.Commit(failure);
}

// The keeper of what the input kept writes the result when it can; one that
// declines hands over to its successor, and with none left the result is
// encoded whole.
static bool WriteResult(FileRun &run, ImageKind kind, Failure *failure) {
    const RoundJob &job = run.job;
    const RowBand &band = run.band;
    KeptInput &kept = run.kept;
    ImageInfo outInfo = OutputInfo(run.info, kind, band);
    ImageMetadata outMetadata = MetadataForKind(run.metadata, run.info.kind, kind, outInfo.format, job.quality);
    outMetadata.webp.lossless = outMetadata.webp.lossless || job.lossless;
    outMetadata.heif.lossless = outMetadata.heif.lossless || job.lossless;
    // Gray that turns colour keeps its gray as luma.
    bool colour = outInfo.format.model != band.format.model;
    KeptOutput out = {job.input, job.output, job.radius, job.maxPixels, band, outInfo, run.metadata, outMetadata,
                      job.quality, colour};
    while (kept.keeper != nullptr && kept.keeper->Writes() == kind) {
        KeeperPlan plan = kept.keeper->Plan(out, failure);
        if (plan == KEEPER_PLANNED) return WriteKept(job, *kept.keeper, out, failure);
        if (plan == KEEPER_FAILED) return false;
        std::unique_ptr<Keeper> successor = kept.keeper->Successor(out, &kept.miss);
        if (successor == nullptr) break;  // the declined keeper stays until the file is done
        kept.keeper = std::move(successor);
    }
    return EncodeWhole(run, outInfo, outMetadata, failure);
}

// Said when a JPEG is encoded whole only because its coefficients would not
// fit in memory beside its rows, or hold values (or the changed blocks would)
// past what its coding holds, or a quantisation value of 0: made-up files.
static std::string WholeEncodeNote(const RoundJob &job, const KeptInput &kept) {
    std::string why = kept.miss == KEEPER_MISS_TOO_LARGE ? "its JPEG coefficients would pass the memory budget"
                                    : "its JPEG coefficients cannot all be coded again with its own tables and coding";
    return why + ": every pixel encoded again at quality " + std::to_string(job.quality);
}

// The radii of the job's runs on this image; a list's largest is the job's
// radius, which decides the rows held. max and N% need the image's size
// first, from its header, and CSS's corners always do (they are scaled down
// to the sides, whatever their units).
static bool SizeRadii(const RoundJob &job, RoundJob *sized, SizedCorners *corners, Failure *failure) {
    ImageInfo info = {};
    if (RadiiDependOnSize(job.radii) || job.painter == PAINT_AS_CSS) {
        ImageDecoder decoder;
        if (!OpenImageDecoder(job.input, decoder, &info, failure)) return false;
        CloseImageDecoder(decoder);
    }
    SizeCorners(job, info.width, info.height, sized, corners);
    return true;
}

enum AnimationOutcome { ANIMATION_WRITTEN, ANIMATION_AS_STILL, ANIMATION_FAILED };

// An animation goes its own road when the output's kind writes animations
// (one frame, as one, only to its own kind: a one-frame GIF converted is a
// still picture). A still kind takes the first frame, on the still road, and
// *stillNote says so.
static AnimationOutcome RoundAnimatedInput(const RoundJob &job, const CodecRow &row, std::string *stillNote,
                                           Failure *failure) {
    ImageKind out = job.outputKind < 0 ? row.kind : static_cast<ImageKind>(job.outputKind);
    if (job.inPlace && out != row.kind) {
        InPlaceRefused(row.kind, out, failure);
        return ANIMATION_FAILED;
    }
    AnimationScan scan;
    if (!ScanAnimation(job, row, &scan, failure)) return ANIMATION_FAILED;
    if (!WritesAnimations(out) || (scan.frames == 1 && out != row.kind)) {
        if (scan.frames > 1)
            *stillNote = "an animation of " + std::to_string(scan.frames) +
                         " frames: only its first frame is written as " + KindName(out);
        return ANIMATION_AS_STILL;
    }
    if (!FitsKind(CodecOf(out), scan.info.width, scan.info.height, failure)) return ANIMATION_FAILED;
    bool unchanged = false;
    if (!RoundAnimation(job, row, &scan, out, &unchanged, failure)) return ANIMATION_FAILED;
    // Nothing changed: the input itself is the result.
    if (unchanged && !job.inPlace && !CopyInput(job, failure)) return ANIMATION_FAILED;
    return ANIMATION_WRITTEN;
}

bool RoundFile(const RoundJob &asked, Failure *failure, std::string *note) {
    if (note != nullptr) note->clear();
    if (!CheckInput(asked, failure)) return false;
    std::string stillNote;
    if (const CodecRow *animated = AnimatedKindOf(asked.input)) {
        AnimationOutcome outcome = RoundAnimatedInput(asked, *animated, &stillNote, failure);
        if (outcome != ANIMATION_AS_STILL) return outcome == ANIMATION_WRITTEN;
    }
    RoundJob job;
    SizedCorners corners;
    if (!SizeRadii(asked, &job, &corners, failure)) return false;
    FileRun run(job, corners);
    if (!LoadBand(run, job.wholeImage, failure)) return false;
    ImageKind kind;
    if (!ChooseOutputKind(run, &kind, failure)) return false;
    if (!FilterBand(run, failure)) return false;
    // Unchanged and of the same kind: the input itself is the result.
    if (!BandChanged(run.band) && kind == run.info.kind) return job.inPlace || CopyInput(job, failure);
    if (!WriteResult(run, kind, failure)) return false;
    if (note == nullptr || job.quiet) return true;
    if (run.kept.miss != KEEPER_MISS_NONE && kind == IMAGE_JPEG) *note = WholeEncodeNote(job, run.kept);
    if (!stillNote.empty()) *note = note->empty() ? stillNote : stillNote + "; " + *note;
    return true;
}

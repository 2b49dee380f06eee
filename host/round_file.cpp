#include "host/round_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/image_codec.h"
#include "host/jpeg/jpeg_coefficients.h"
#include "host/jpeg/jpeg_scan_copy.h"
#include "host/output_file.h"
#include "host/output_format.h"
#include "host/plugin_host.h"
#include "host/png/png_splice.h"
#include "host/row_prefetch.h"
#include "host/transparent.h"

static std::string Quoted(const std::string &path) { return "'" + path + "'"; }

static bool SystemError(const std::string &what, const std::string &path, std::string *error) {
    *error = what + " " + Quoted(path) + ": " + strerror(errno);
    return false;
}

static bool CheckInput(const RoundJob &job, std::string *error) {
    struct stat input;
    if (stat(job.input.c_str(), &input) != 0) {
        *error = strerror(errno);
        return false;
    }
    if (!S_ISREG(input.st_mode)) {
        *error = S_ISDIR(input.st_mode) ? "is a folder, not an image" : "is not a regular file";
        return false;
    }
    struct stat output;
    if (!job.inPlace && stat(job.output.c_str(), &output) == 0 && output.st_dev == input.st_dev &&
        output.st_ino == input.st_ino) {
        *error = "the output " + Quoted(job.output) + " is the input itself (use --in-place to replace it)";
        return false;
    }
    return true;
}

// Passes over count rows. A palette image's rows are decoded all the same,
// which passing over them costs anyway, for the highest index they use.
static bool PassOverRows(ImageDecoder &decoder, const RowBand &band, int count, std::vector<unsigned char> &scratch,
                         int *highestIndex, std::string *error) {
    if (band.format.model != MODEL_PALETTE) return SkipRows(decoder, count, scratch.data(), error);
    for (int i = 0; i < count; i++) {
        if (!DecodeRow(decoder, scratch.data(), error)) return false;
        int highest = HighestIndex(scratch.data(), band.rawBytes);
        if (highest > *highestIndex) *highestIndex = highest;
    }
    return true;
}

// Pass 1 reads the held rows, passing over the others, and the rest of the
// file, so that a damaged file fails before any output exists. The palette
// then covers every index the whole image uses, held or not.
static bool ReadBandRows(ImageDecoder &decoder, const ImageInfo &info, RowBand &band, std::string *error) {
    std::vector<unsigned char> scratch(band.rawBytes);
    int highestIndex = -1;
    for (int pass = 0; pass < info.passes; pass++) {
        for (int y = 0; y < band.topRows; y++)
            if (!DecodeRow(decoder, HeldRawRow(band, y), error)) return false;
        if (!PassOverRows(decoder, band, band.bottomStart - band.topRows, scratch, &highestIndex, error)) return false;
        for (int y = band.bottomStart; y < band.height; y++)
            if (!DecodeRow(decoder, HeldRawRow(band, HeldRowIndex(band, y)), error)) return false;
    }
    if (band.format.model != MODEL_PALETTE) return true;
    int held = HighestIndex(band.raw.data(), band.raw.size());
    CoverPaletteIndices(band.format, held > highestIndex ? held : highestIndex);
    return true;
}

// What the output may keep of its input: a baseline JPEG's coded data
// (host/jpeg/jpeg_scan_copy.h), a JPEG's coefficients
// (host/jpeg/jpeg_coefficients.h), or whether they would have passed the memory
// budget; the reading of a PNG's compressed rows, begun beside pass 1
// (host/png/png_splice.h).
struct KeptInput {
    JpegScanCopyPtr scanCopy;
    JpegCoefficients *coefficients = nullptr;
    bool tooLarge = false;
    PngSplicePlan *splice = nullptr;
    KeptInput() = default;
    KeptInput(const KeptInput &) = delete;
    KeptInput &operator=(const KeptInput &) = delete;
    ~KeptInput() { Forget(); }
    void Forget() {
        scanCopy.reset();
        CloseJpegCoefficients(coefficients);
        coefficients = nullptr;
        tooLarge = false;
        FreePngSplicePlan(splice);
        splice = nullptr;
    }
};

// A JPEG keeps its own coefficients unless the output is another kind,
// transparent (refused as JPEG anyway) or asked to be encoded whole.
static bool MayKeepJpegCoefficients(const RoundJob &job) {
    return !job.recompress && !job.qualityGiven && !job.transparent &&
           (job.outputKind < 0 || job.outputKind == IMAGE_JPEG);
}

// Whether a PNG result may splice the input's compressed rows.
static bool MaySplice(const RoundJob &job, const ImageInfo &info) {
    return info.kind == IMAGE_PNG && !info.interlaced && !job.recompress &&
           (job.outputKind < 0 || job.outputKind == IMAGE_PNG);
}

// The held rows decoded from the input's coefficients, read once; false
// when they are not kept, and the file is to be read the usual way.
static bool LoadJpegBand(const RoundJob &job, bool wholeImage, RowBand &band, ImageInfo *info,
                         ImageMetadata *metadata, KeptInput &kept) {
    ImageKind kind;
    if (!MayKeepJpegCoefficients(job) || !ReadImageKind(job.input, &kind) || kind != IMAGE_JPEG) return false;
    JpegHeader header;
    JpegScanCopyRead copy = ReadJpegScanCopy(job.input, job.radius, wholeImage, job.maxPixels, band, &header,
                                             &metadata->jpeg, &kept.scanCopy);
    JpegCoefficientsRead read = JPEG_COEFFICIENTS_HELD;
    if (copy == JPEG_SCAN_COPY_TOO_LARGE) read = JPEG_COEFFICIENTS_TOO_LARGE;
    else if (copy == JPEG_SCAN_COPY_NOT_KEPT)
        read = ReadJpegCoefficients(job.input, job.radius, wholeImage, job.maxPixels, band, &header, &metadata->jpeg,
                                    &kept.coefficients);
    kept.tooLarge = read == JPEG_COEFFICIENTS_TOO_LARGE;
    if (read != JPEG_COEFFICIENTS_HELD) return false;
    *info = {IMAGE_JPEG, header.width, header.height, header.format, false, 1};
    LendHeldRows(band);
    return true;
}

// An interlaced file has its rows spread over passes through the whole
// image, so it is always held whole.
static bool LoadBand(const RoundJob &job, bool wholeImage, RowBand &band, ImageInfo *info, ImageMetadata *metadata,
                     KeptInput &kept, std::string *error) {
    kept.Forget();
    if (LoadJpegBand(job, wholeImage, band, info, metadata, kept)) return true;
    ImageDecoder decoder;
    if (!OpenImageDecoder(job.input, decoder, info, error, job.maxPixels)) return false;
    bool loaded = InitRowBand(band, info->width, info->height, info->format, job.radius,
                              wholeImage || info->interlaced, HeldMetadataBytes(decoder));
    if (!loaded) *error = "the image is too large to hold in memory";
    if (loaded && MaySplice(job, *info)) kept.splice = StartPngSplice(job.input, band);
    loaded = loaded && ReadBandRows(decoder, *info, band, error) && FinishDecoding(decoder, metadata, error);
    CloseImageDecoder(decoder);
    if (loaded) LendHeldRows(band);
    return loaded;
}

// The plug-in's message box text is two lines for a dialog; on one line of
// stderr it reads as one, followed by the numbers it is about.
static std::string RefusalText(int radius, const RowBand &band, std::string message) {
    std::string line;
    for (char c : message)
        if (c != '\n') line += c;
    return line + " (radius " + std::to_string(radius) + ", image " + std::to_string(band.width) + " x " +
           std::to_string(band.height) + ")";
}

// One run of the plug-in over the band at radius, and the second one that
// transparent corners need. A run that asked for a row the band does not
// hold stops there: its caller holds them all and runs again.
static int RunOnce(const RoundJob &job, RowBand &band, int radius, std::string *message) {
    int result = RunPluginOnBand(band, job.settingsDir, message, radius);
    if (result == 1 && job.transparent && band.missedRow < 0)
        result = RunPluginForCoverage(band, job.whiteSettingsDir, message, radius);
    return result;
}

// One run per distinct radius, from the largest down (a refusal comes before
// any work), over the rows as lent, and each corner taken from its own
// radius's run. Below 2 the plug-in changes nothing (its one step lies
// outside the area) and no image is too small for it, so such a corner
// keeps its rows as lent without a run. *runRadius is the radius of the last
// run, for a refusal's message.
static int RunPerCorner(const RoundJob &job, const CornerRadii &corners, RowBand &band, std::string *message,
                        int *runRadius) {
    std::vector<unsigned char> after = band.after;
    std::vector<unsigned char> coverage(job.transparent ? band.after.size() / 3 : 0, 255);
    for (int radius = LargestRadius(corners); radius >= 2; radius = NextRadiusBelow(corners, radius)) {
        *runRadius = radius;
        LendHeldRows(band);
        int result = RunOnce(job, band, radius, message);
        if (result != 1 || band.missedRow >= 0) return result;
        for (int c = 0; c < 4; c++)
            if (corners.radius[c] == radius) TakeCorner(band, static_cast<Corner>(c), after, coverage);
    }
    band.after.swap(after);
    band.coverage.swap(coverage);
    return 1;
}

// corners holds kStoredRadius everywhere for a job without a radius list.
static int RunPlugin(const RoundJob &job, const CornerRadii &corners, RowBand &band, std::string *message,
                     int *runRadius) {
    *runRadius = corners.radius[0] == kStoredRadius ? job.radius : corners.radius[0];
    if (!SameInEveryCorner(corners)) return RunPerCorner(job, corners, band, message, runRadius);
    return RunOnce(job, band, corners.radius[0], message);
}

static bool FilterBand(const RoundJob &job, const CornerRadii &corners, RowBand &band, ImageInfo *info,
                       ImageMetadata *metadata, KeptInput &kept, std::string *error) {
    std::string message;
    int radius = 0;
    int result = RunPlugin(job, corners, band, &message, &radius);
    if (band.missedRow >= 0 && !HoldsWholeImage(band)) {
        // The plug-in asked for a row outside the top and bottom radius rows:
        // hold them all and run again, so that the result is still right.
        if (!LoadBand(job, true, band, info, metadata, kept, error)) return false;
        result = RunPlugin(job, corners, band, &message, &radius);
    }
    if (result == 1) return true;
    *error = message.empty() ? "the filter failed (out of memory)" : RefusalText(radius, band, message);
    return false;
}

// Nothing changed: the output is the input, byte for byte.
static bool CopyInput(const RoundJob &job, std::string *error) {
    FILE *in = fopen(job.input.c_str(), "rb");
    if (in == nullptr) {
        *error = strerror(errno);
        return false;
    }
    OutputFile output;
    if (!output.Open(job.output, error)) {
        fclose(in);
        return false;
    }
    char buffer[65536];
    bool copied = true;
    size_t got;
    while (copied && (got = fread(buffer, 1, sizeof buffer, in)) > 0)
        copied = fwrite(buffer, 1, got, output.file()) == got;
    if (!copied) SystemError("cannot write", job.output, error);
    if (copied && ferror(in)) copied = SystemError("cannot read", job.input, error);
    fclose(in);
    return copied && output.Commit(error);
}

static bool EncodeHeldRow(ImageEncoder &encoder, const RowBand &band, int y, const PixelFormat &out,
                          std::vector<unsigned char> &row, std::string *error) {
    ComposeHeldRow(band, HeldRowIndex(band, y), out, row.data());
    return EncodeRow(encoder, row.data(), error);
}

// Passes as the output has them: a converted interlaced PNG is written once.
static bool EncodeWholeBand(ImageEncoder &encoder, const ImageInfo &outInfo, const RowBand &band,
                            const PixelFormat &out, std::string *error) {
    std::vector<unsigned char> row(RawRowBytes(out, band.width));
    for (int pass = 0; pass < outInfo.passes; pass++)
        for (int y = 0; y < band.height; y++)
            if (!EncodeHeldRow(encoder, band, y, out, row, error)) return false;
    return true;
}

static bool SameImage(const ImageInfo &a, const ImageInfo &b) {
    const PixelFormat &f = a.format, &g = b.format;
    if (a.kind != b.kind || a.width != b.width || a.height != b.height || a.passes != b.passes) return false;
    if (f.model != g.model || f.depth != g.depth || f.keyed != g.keyed || f.paletteSize != g.paletteSize) return false;
    if (memcmp(f.key, g.key, sizeof f.key) != 0) return false;
    return memcmp(f.palette, g.palette, sizeof f.palette) == 0;
}

// Pass 2: the held rows come from the band, the rows between them are read
// again (on a second thread, while the rows before them are encoded) and
// carried over unchanged.
static bool EncodeStreaming(const RoundJob &job, ImageEncoder &encoder, const ImageInfo &info, const RowBand &band,
                            const PixelFormat &out, std::string *error) {
    ImageDecoder decoder;
    ImageInfo again;
    if (!OpenImageDecoder(job.input, decoder, &again, error)) return false;
    bool ok = SameImage(info, again);
    if (!ok) *error = "the file changed while it was read";
    std::vector<unsigned char> row(RawRowBytes(out, band.width));
    int between = band.bottomStart - band.topRows;
    RowPrefetch *prefetch = nullptr;
    if (ok) prefetch = StartRowPrefetch(decoder, band.topRows, between, band.format, out, band.width);
    for (int y = 0; ok && y < band.topRows; y++) ok = EncodeHeldRow(encoder, band, y, out, row, error);
    for (int y = band.topRows; ok && y < band.bottomStart; y++) {
        const unsigned char *next = NextPrefetchedRow(prefetch, error);
        ok = next != nullptr && EncodeRow(encoder, next, error);
    }
    if (prefetch != nullptr) StopRowPrefetch(prefetch);
    CloseImageDecoder(decoder);
    for (int y = band.bottomStart; ok && y < band.height; y++) ok = EncodeHeldRow(encoder, band, y, out, row, error);
    return ok;
}

// A PNG whose unchanged rows keep their filtered bytes: their compressed
// data is copied from the input, and only the rows around the changes are
// compressed anew (host/png/png_splice.h). The chunks before the image data are
// the ones the full encode writes.
static bool WriteSpliced(const RoundJob &job, const ImageInfo &outInfo, const ImageMetadata &metadata,
                         PngSplicePlan *plan, std::string *error) {
    OutputFile output;
    if (!output.Open(job.output, error)) return false;
    ImageEncoder encoder;
    bool written = OpenImageEncoder(output.file(), job.output, outInfo, metadata, job.quality, encoder, error) &&
                   WritePngSplice(plan, output.file(), job.output, error);
    CloseImageEncoder(encoder);
    return written && output.Commit(error);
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

// A JPEG from its own coefficients, only the blocks around the changes coded
// anew (host/jpeg/jpeg_coefficients.h).
static bool WriteFromCoefficients(const RoundJob &job, const ImageMetadata &metadata, const RowBand &band,
                                  JpegCoefficients *coefficients, std::string *error) {
    OutputFile output;
    if (!output.Open(job.output, error)) return false;
    bool written = WriteJpegCoefficients(coefficients, band, metadata.jpeg, output.file(), error);
    if (!written) *error = "cannot write " + Quoted(job.output) + ": " + *error;
    return written && output.Commit(error);
}

// A baseline JPEG written from its own coded data, only the MCU rows around
// the changes coded anew (host/jpeg/jpeg_scan_copy.h).
static bool WriteFromScanCopy(const RoundJob &job, JpegScanCopy *copy, std::string *error) {
    OutputFile output;
    if (!output.Open(job.output, error)) return false;
    bool written = WriteJpegScanCopy(copy, output.file(), error);
    if (!written) *error = "cannot write " + Quoted(job.output) + ": " + *error;
    return written && output.Commit(error);
}

// When the input's Huffman tables cannot code the changed blocks, the
// coefficients are read after all (the band's rows are the same), or found
// too large for the memory budget.
static void ReadCoefficientsAfterAll(const RoundJob &job, const RowBand &band, KeptInput &kept) {
    kept.scanCopy.reset();
    RowBand again;
    JpegHeader header;
    JpegMetadata metadata;
    JpegCoefficientsRead read = ReadJpegCoefficients(job.input, job.radius, HoldsWholeImage(band), job.maxPixels,
                                                     again, &header, &metadata, &kept.coefficients);
    kept.tooLarge = read == JPEG_COEFFICIENTS_TOO_LARGE;
}

static bool WriteResult(const RoundJob &job, const ImageInfo &info, ImageKind kind, const ImageMetadata &metadata,
                        const RowBand &band, KeptInput &kept, std::string *error) {
    ImageInfo outInfo = OutputInfo(info, kind, band);
    if (kept.scanCopy != nullptr && kind == IMAGE_JPEG) {
        // Gray that turns colour keeps its gray as luma where it can;
        // otherwise it is encoded whole, as colour.
        bool colour = outInfo.format.model != band.format.model;
        if (RecodeJpegScanCopy(kept.scanCopy.get(), band, colour))
            return WriteFromScanCopy(job, kept.scanCopy.get(), error);
        if (!colour) ReadCoefficientsAfterAll(job, band, kept);
    }
    // Gray that turns colour is encoded whole, as colour.
    if (kept.coefficients != nullptr && kind == IMAGE_JPEG && outInfo.format.model == band.format.model)
        return WriteFromCoefficients(job, metadata, band, kept.coefficients, error);
    ImageMetadata outMetadata = MetadataForKind(metadata, info.kind, kind, outInfo.format, job.quality);
    outMetadata.webp.lossless = outMetadata.webp.lossless || job.lossless;
    outMetadata.heif.lossless = outMetadata.heif.lossless || job.lossless;
    if (kept.splice != nullptr && kind == IMAGE_PNG && PlanPngSplice(kept.splice, band, outInfo.format))
        return WriteSpliced(job, outInfo, outMetadata, kept.splice, error);
    OutputFile output;
    if (!output.Open(job.output, error)) return false;
    ImageEncoder encoder;
    bool written =
        OpenImageEncoder(output.file(), job.output, outInfo, outMetadata, job.quality, encoder, error) &&
        (HoldsWholeImage(band) ? EncodeWholeBand(encoder, outInfo, band, outInfo.format, error)
                               : EncodeStreaming(job, encoder, info, band, outInfo.format, error)) &&
        FinishEncoding(encoder, error);
    CloseImageEncoder(encoder);
    return written && output.Commit(error);
}

// Said when a JPEG is encoded whole only because its coefficients would not
// fit in memory beside its rows.
static std::string TooLargeNote(const RoundJob &job) {
    return "its JPEG coefficients would pass the memory budget: every pixel encoded again at quality " +
           std::to_string(job.quality);
}

// The radii of the job's runs on this image; a list's largest is the job's
// radius, which decides the rows held. max and N% need the image's size
// first, from its header.
static bool SizeRadii(const RoundJob &job, RoundJob *sized, CornerRadii *corners, std::string *error) {
    *sized = job;
    for (int &radius : corners->radius) radius = kStoredRadius;
    if (job.radii.count == 0) return true;
    ImageInfo info = {};
    if (RadiiDependOnSize(job.radii)) {
        ImageDecoder decoder;
        if (!OpenImageDecoder(job.input, decoder, &info, error)) return false;
        CloseImageDecoder(decoder);
    }
    *corners = ResolveRadii(job.radii, info.width, info.height);
    sized->radius = LargestRadius(*corners);
    return true;
}

bool RoundFile(const RoundJob &asked, std::string *error, std::string *note) {
    if (note != nullptr) note->clear();
    if (!CheckInput(asked, error)) return false;
    RoundJob job;
    CornerRadii corners;
    if (!SizeRadii(asked, &job, &corners, error)) return false;
    RowBand band;
    ImageInfo info;
    ImageMetadata metadata;
    KeptInput kept;
    if (!LoadBand(job, job.wholeImage, band, &info, &metadata, kept, error)) return false;
    ImageKind kind;
    if (!ChooseOutputKind(job, info, band, &kind, error)) return false;
    if (!FilterBand(job, corners, band, &info, &metadata, kept, error)) return false;
    // Unchanged and of the same kind: the input itself is the result.
    if (!BandChanged(band) && kind == info.kind) return job.inPlace || CopyInput(job, error);
    if (!WriteResult(job, info, kind, metadata, band, kept, error)) return false;
    if (kept.tooLarge && kind == IMAGE_JPEG && note != nullptr && !job.quiet) *note = TooLargeNote(job);
    return true;
}

// Animated WebP through the WebP room's reader and writer
// (host/webp/webp_animation.h). Inputs are made here with libwebp directly
// (frames placed by hand with libwebpmux, or by its animation encoder) or by
// img2webp and gif2webp (fixtures/, made by fixtures/make_webp_animations.sh);
// what the reader gives is checked against PIL, which composes an animation
// frame by frame, and webpmux's account of each frame; what the writer makes
// is read back by PIL and webpmux.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "host/webp/webp_animation.h"
#include "host/webp/webp_image.h"
#include "host/webp/webp_quality.h"
#include "tests/host/webp_files.h"
#include "tests/native/test_dir.h"

namespace {

const std::string kFixtures = ROUNDCORNERS_SOURCE_DIR "/tests/host/fixtures/";

// One frame as a viewer shows it: the whole canvas, RGBA.
struct Shown {
    std::vector<unsigned char> rgba;
    int delay = 0;  // milliseconds
};

struct Shows {
    int width = 0, height = 0, loop = -1;
    std::vector<Shown> frames;
};

const char kPilFrames[] = R"(
import sys
from PIL import Image, ImageSequence
im = Image.open(sys.argv[1])
with open(sys.argv[2], "wb") as raw, open(sys.argv[3], "w") as text:
    text.write("%d %d %d\n" % (im.size[0], im.size[1], im.info.get("loop", -1)))
    for frame in ImageSequence.Iterator(im):
        rgba = frame.convert("RGBA")  # loads the frame, which sets its duration
        text.write("%d\n" % frame.info.get("duration", -1))
        raw.write(rgba.tobytes())
)";

// What PIL shows of the animation at path.
Shows PilShows(const std::string &path) {
    WriteBytes(path + ".py", kPilFrames);
    std::string command = "/usr/bin/python3 '" + path + ".py' '" + path + "' '" + path + ".raw' '" + path + ".txt'";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    Shows shows;
    std::istringstream text(ReadBytes(path + ".txt"));
    std::string raw = ReadBytes(path + ".raw");
    text >> shows.width >> shows.height >> shows.loop;
    size_t canvas = static_cast<size_t>(shows.width) * shows.height * 4;
    int delay;
    for (size_t at = 0; text >> delay && at + canvas <= raw.size(); at += canvas) {
        Shown frame;
        frame.delay = delay;
        frame.rgba.assign(raw.begin() + at, raw.begin() + at + canvas);
        shows.frames.push_back(frame);
    }
    return shows;
}

// webpmux -info's account of a file: its header line and a row a frame.
struct MuxRow {
    int width = 0, height = 0, x = 0, y = 0, duration = 0;
    std::string dispose, blend, compression;
};
struct MuxInfo {
    unsigned background = 0;
    int loop = -1;
    std::vector<MuxRow> frames;
};

MuxInfo WebpmuxInfo(const std::string &path) {
    MuxInfo info;
    FILE *pipe = popen(("webpmux -info '" + path + "'").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return info;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        MuxRow row;
        char alpha[8], dispose[16], blend[8], compression[16];
        int number, size;
        sscanf(line, "Background color : 0x%X Loop Count : %d", &info.background, &info.loop);
        if (sscanf(line, " %d: %d %d %7s %d %d %d %15s %7s %d %15s", &number, &row.width, &row.height, alpha, &row.x,
                   &row.y, &row.duration, dispose, blend, &size, compression) == 11) {
            row.dispose = dispose;
            row.blend = blend;
            row.compression = compression;
            info.frames.push_back(row);
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << path;
    return info;
}

// What our reader gives.
struct ReadBack {
    bool ok = false;
    Failure failure;
    AnimationInfo info;
    std::vector<Shown> frames;
    std::vector<FrameSource> sources;
    ImageMetadata metadata;
};

ReadBack ReadOurs(const std::string &path, long long maxPixels = 0, long long maxAnimationPixels = 0) {
    ReadBack back;
    OwnedFile file(fopen(path.c_str(), "rb"));
    EXPECT_NE(file, nullptr) << path;
    std::unique_ptr<AnimationReader> reader = NewWebpAnimationReader();
    back.ok = reader->Open(file.get(), maxPixels, maxAnimationPixels, &back.info, &back.failure);
    size_t canvas = static_cast<size_t>(back.info.width) * back.info.height * 4;
    while (back.ok) {
        const unsigned char *pixels = nullptr;
        FrameDelay delay;
        FrameSource source;
        bool end = false;
        if (!reader->NextFrame(&pixels, &delay, &source, &end, &back.failure)) {
            back.ok = end;
            break;
        }
        EXPECT_EQ(delay.denominator, 1000);
        Shown frame;
        frame.rgba.assign(pixels, pixels + canvas);
        frame.delay = delay.numerator;
        back.frames.push_back(frame);
        back.sources.push_back(source);
    }
    if (back.ok) back.ok = reader->Finish(&back.metadata, &back.failure);
    return back;
}

// An animation to write: canvases as they must be shown.
struct Made {
    int width = 0, height = 0, loop = 0;
    uint32_t background = 0;
    std::vector<Shown> frames;
    WebpMetadata metadata;
};

bool WriteOurs(const std::string &path, const Made &made, bool lossless, int quality, Failure *failure) {
    OwnedFile file(fopen(path.c_str(), "wb"));
    AnimationInfo info;
    info.kind = IMAGE_WEBP;
    info.width = made.width;
    info.height = made.height;
    info.frameCount = static_cast<int>(made.frames.size());
    info.loopCount = made.loop;
    info.background = made.background;
    info.hasAlpha = true;
    info.lossy = !lossless;
    ImageMetadata metadata;
    metadata.webp = made.metadata;
    std::unique_ptr<AnimationWriter> writer = NewWebpAnimationWriter();
    bool ok = writer->Open(file.get(), info, metadata, quality, lossless, failure);
    for (const Shown &frame : made.frames)
        ok = ok && writer->AddFrame(frame.rgba.data(), FrameDelay{frame.delay, 1000}, nullptr, failure);
    return ok && writer->Finish(failure);
}

// The first pixel where two canvases differ, as text; empty when none does.
std::string FirstDifference(const std::vector<unsigned char> &expected, const std::vector<unsigned char> &actual,
                            int width) {
    if (expected.size() != actual.size()) return "sizes differ";
    for (size_t i = 0; i < expected.size(); i += 4)
        if (memcmp(&expected[i], &actual[i], 4) != 0) {
            std::ostringstream text;
            size_t pixel = i / 4;
            text << "pixel (" << pixel % width << ", " << pixel / width << "): expected " << int(expected[i]) << ","
                 << int(expected[i + 1]) << "," << int(expected[i + 2]) << "," << int(expected[i + 3]) << " got "
                 << int(actual[i]) << "," << int(actual[i + 1]) << "," << int(actual[i + 2]) << ","
                 << int(actual[i + 3]);
            return text.str();
        }
    return "";
}

// A frame's pixels: a gradient that depends on seed, its alpha as given
// (below 255: a transparent band along the top and a partly transparent
// one below it, as corners made transparent leave).
WebpImage FramePicture(int width, int height, int seed, int alpha, bool lossless) {
    WebpImage image;
    image.width = width;
    image.height = height;
    image.alpha = true;
    image.lossless = lossless;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            int a = alpha == 255 || y >= 4 ? 255 : y < 2 ? 0 : alpha;
            image.samples.insert(image.samples.end(), {static_cast<unsigned char>(seed * 40 + x * 7),
                                                       static_cast<unsigned char>(seed * 90 + y * 11),
                                                       static_cast<unsigned char>(255 - seed * 30 - x * 3),
                                                       static_cast<unsigned char>(a)});
        }
    return image;
}

// One frame of an animation placed by hand.
struct Placed {
    int x, y, width, height;
    int alpha;  // 255: opaque
    bool lossy;
    WebPMuxAnimDispose dispose;
    WebPMuxAnimBlend blend;
    int duration;
};

// An animation of the frames as placed, put together with libwebpmux.
void WritePlaced(const std::string &path, int width, int height, const std::vector<Placed> &frames, int loop,
                 uint32_t background, const WebpMetadata &metadata) {
    WebPMux *mux = WebPMuxNew();
    for (size_t i = 0; i < frames.size(); i++) {
        const Placed &p = frames[i];
        std::string bitstream = EncodeWebp(FramePicture(p.width, p.height, static_cast<int>(i), p.alpha, !p.lossy), 80);
        WebPMuxFrameInfo frame = {};
        frame.bitstream = {reinterpret_cast<const uint8_t *>(bitstream.data()), bitstream.size()};
        frame.x_offset = p.x;
        frame.y_offset = p.y;
        frame.duration = p.duration;
        frame.id = WEBP_CHUNK_ANMF;
        frame.dispose_method = p.dispose;
        frame.blend_method = p.blend;
        ASSERT_EQ(WebPMuxPushFrame(mux, &frame, 1), WEBP_MUX_OK) << i;
    }
    WebPMuxAnimParams animation = {background, loop};
    ASSERT_EQ(WebPMuxSetCanvasSize(mux, width, height), WEBP_MUX_OK);
    ASSERT_EQ(WebPMuxSetAnimationParams(mux, &animation), WEBP_MUX_OK);
    SetWebpChunk(mux, "ICCP", metadata.icc);
    SetWebpChunk(mux, "EXIF", metadata.exif);
    SetWebpChunk(mux, "XMP ", metadata.xmp);
    WebPData file = {nullptr, 0};
    ASSERT_EQ(WebPMuxAssemble(mux, &file), WEBP_MUX_OK);
    WriteBytes(path, std::string(reinterpret_cast<const char *>(file.bytes), file.size));
    WebPDataClear(&file);
    WebPMuxDelete(mux);
}

WebpMetadata SomeMetadata() {
    WebpMetadata metadata;
    metadata.icc = TestIccProfile("RGB ");
    metadata.exif = std::string("MM\0*\0\0\0\x08\0\0", 10);
    metadata.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    return metadata;
}

// Lossless frames: dispose to the background, blending and not, a frame
// that shows for no time, a frame placed off the corner.
const std::vector<Placed> kLosslessPlaced = {
    {0, 0, 30, 20, 255, false, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_NO_BLEND, 70},
    {4, 2, 12, 10, 128, false, WEBP_MUX_DISPOSE_BACKGROUND, WEBP_MUX_BLEND, 0},
    {8, 6, 16, 12, 128, false, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_NO_BLEND, 1234},
    {10, 8, 20, 12, 200, false, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_BLEND, 30},
};
// The same with lossy frames among them, the first short of the canvas.
const std::vector<Placed> kMixedPlaced = {
    {2, 2, 26, 16, 255, true, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_NO_BLEND, 100},
    {4, 2, 12, 10, 128, true, WEBP_MUX_DISPOSE_BACKGROUND, WEBP_MUX_BLEND, 50},
    {8, 6, 16, 12, 255, false, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_BLEND, 60},
};

struct ReaderCase {
    const char *name;
    const char *fixture;  // or null: made from placed
    const std::vector<Placed> *placed;
    bool withMetadata;
    int quality;  // the best its lossy frames were coded at; -1: none is lossy
};
void PrintTo(const ReaderCase &c, std::ostream *out) { *out << c.name; }

const ReaderCase kReaderCases[] = {
    {"lossless_placed", nullptr, &kLosslessPlaced, true, -1},
    {"mixed_placed", nullptr, &kMixedPlaced, false, 80},
    {"img2webp_mixed", "img2webp_mixed.webp", nullptr, false, 70},  // frames at 70 and 40
    {"gif2webp_lossy", "gif2webp_lossy.webp", nullptr, false, 60},
};

class WebpAnimationReaderTest : public SettingsDirTest, public ::testing::WithParamInterface<ReaderCase> {};

// Every canvas as PIL shows it, each delay, and each frame's rectangle,
// disposal and blending as webpmux lists them; the loop count, background
// colour, lossiness and metadata as the file has them.
TEST_P(WebpAnimationReaderTest, GivesWhatOtherDecodersShow) {
    const ReaderCase &c = GetParam();
    std::string path = dir + "in.webp";
    WebpMetadata metadata = c.withMetadata ? SomeMetadata() : WebpMetadata();
    if (c.fixture != nullptr) WriteBytes(path, ReadBytes(kFixtures + c.fixture));
    else WritePlaced(path, 30, 20, *c.placed, 3, 0xFF204060, metadata);
    Shows pil = PilShows(path);
    MuxInfo mux = WebpmuxInfo(path);
    ReadBack ours = ReadOurs(path);
    ASSERT_TRUE(ours.ok) << ours.failure.message;
    EXPECT_EQ(ours.info.width, pil.width);
    EXPECT_EQ(ours.info.height, pil.height);
    EXPECT_EQ(ours.info.loopCount, mux.loop);
    EXPECT_EQ(ours.info.background, mux.background);
    ASSERT_EQ(ours.info.frameCount, static_cast<int>(mux.frames.size()));
    ASSERT_EQ(ours.frames.size(), pil.frames.size());
    ASSERT_EQ(ours.frames.size(), mux.frames.size());
    bool lossy = false;
    for (size_t i = 0; i < ours.frames.size(); i++) {
        const MuxRow &row = mux.frames[i];
        const FrameSource &source = ours.sources[i];
        lossy = lossy || row.compression == "lossy";
        EXPECT_EQ(FirstDifference(pil.frames[i].rgba, ours.frames[i].rgba, pil.width), "") << "frame " << i + 1;
        EXPECT_EQ(ours.frames[i].delay, row.duration) << "frame " << i + 1;
        EXPECT_EQ(ours.frames[i].delay, pil.frames[i].delay) << "frame " << i + 1;
        EXPECT_EQ(source.kind, IMAGE_WEBP);
        EXPECT_EQ(std::vector<int>({source.x, source.y, source.width, source.height}),
                  std::vector<int>({row.x, row.y, row.width, row.height}))
            << "frame " << i + 1;
        EXPECT_EQ(source.disposal == WEBP_MUX_DISPOSE_BACKGROUND, row.dispose == "background") << "frame " << i + 1;
        EXPECT_EQ(source.blend == WEBP_MUX_BLEND, row.blend == "yes") << "frame " << i + 1;
    }
    EXPECT_EQ(ours.info.lossy, lossy);
    EXPECT_EQ(ours.info.quality, c.quality);
    EXPECT_EQ(ours.metadata.webp.lossless, !lossy);
    EXPECT_EQ(ours.metadata.webp.icc, metadata.icc);
    EXPECT_EQ(ours.metadata.webp.exif, metadata.exif);
    EXPECT_EQ(ours.metadata.webp.xmp, metadata.xmp);
}

INSTANTIATE_TEST_SUITE_P(Files, WebpAnimationReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase> &info) { return info.param.name; });

const int kWidth = 40, kHeight = 24;

// Canvas number id, as the road hands one to a writer: a square that moves
// with id (id % 10) over a gradient whose edge is transparent (its colour
// left as it was) inside a partly transparent band; from 10 on, over nothing
// (transparent black); from 20 on, the band's colour changing with id too.
Shown Canvas(int id, int delay) {
    Shown shown;
    shown.delay = delay;
    int at = id % 10;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            bool square = x >= 3 + at * 4 && x < 9 + at * 4 && y >= 2 + at * 2 && y < 8 + at * 2;
            int edge = std::max(std::abs(2 * x - kWidth + 1) - (kWidth - 8),
                                std::abs(2 * y - kHeight + 1) - (kHeight - 8));
            unsigned char alpha = square ? 255 : id >= 10 || edge > 2 ? 0 : edge > 0 ? 128 : 255;
            if (!square && id >= 10) {
                shown.rgba.insert(shown.rgba.end(), {0, 0, 0, 0});
                continue;
            }
            int shift = id >= 20 && alpha == 128 ? id * 7 : 0;
            shown.rgba.insert(shown.rgba.end(), {static_cast<unsigned char>(square ? 250 - at * 50 : x * 6 + shift),
                                                 static_cast<unsigned char>(square ? at * 60 : y * 10),
                                                 static_cast<unsigned char>(square ? 30 : 128 + x), alpha});
        }
    return shown;
}

struct WriterCase {
    const char *name;
    std::vector<int> canvases;  // Canvas's ids, in order
    std::vector<int> delays;
    bool lossless;
};
void PrintTo(const WriterCase &c, std::ostream *out) { *out << c.name; }

const WriterCase kWriterCases[] = {
    {"lossless_moving", {0, 1, 2, 3}, {40, 0, 100, 2000}, true},
    // Frames that change nothing stay frames, each with its own delay.
    {"lossless_repeats", {0, 0, 1, 1, 1, 2, 0}, {10, 20, 30, 40, 50, 60, 70}, true},
    // A square alone that moves: the encoder disposes of a frame's rectangle
    // rather than code the transparency it leaves, also for one that stands
    // for frames that change nothing.
    {"lossless_repeats_over_nothing", {10, 10, 11, 11, 13, 13}, {10, 20, 30, 40, 50, 60}, true},
    {"lossless_never_changes", {4, 4, 4}, {100, 0, 300}, true},
    {"lossless_one_frame", {2}, {500}, true},
    {"lossy_moving", {0, 1, 2, 3}, {40, 0, 100, 2000}, false},
    {"lossy_repeats", {0, 0, 1, 1, 1, 2, 0}, {10, 20, 30, 40, 50, 60, 70}, false},
    // Partly transparent pixels that change: blended, they would mix with
    // those before.
    {"lossy_band_changes", {20, 21, 22}, {30, 30, 30}, false},
    {"lossy_over_nothing", {10, 11, 13, 13}, {10, 20, 30, 40}, false},
    // More frames than the writer holds while they are coded, frames that
    // change nothing among them: each comes back in its place.
    {"lossy_many_frames",
     {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 2, 3, 1, 0, 3, 1, 2, 2, 3, 0, 1, 3, 2, 0, 1, 2, 3, 3, 1, 2},
     {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150,
      160, 170, 180, 190, 200, 210, 220, 230, 240, 250, 260, 270, 280, 290, 300},
     false},
};

class WebpAnimationWriterTest : public SettingsDirTest, public ::testing::WithParamInterface<WriterCase> {};

// As PIL and webpmux read the file written: one frame for each canvas, with
// its delay; the loop count, background colour and metadata; every pixel
// exact when lossless (the colour under full transparency too), close and
// its alpha exact when lossy; each frame after the first only the rectangle
// that changed.
TEST_P(WebpAnimationWriterTest, WritesEveryFrameAsGiven) {
    const WriterCase &c = GetParam();
    Made made;
    made.width = kWidth;
    made.height = kHeight;
    made.loop = 7;
    made.background = 0x80112233;
    made.metadata = SomeMetadata();
    for (size_t i = 0; i < c.canvases.size(); i++) made.frames.push_back(Canvas(c.canvases[i], c.delays[i]));
    std::string path = dir + "out.webp";
    Failure failure;
    ASSERT_TRUE(WriteOurs(path, made, c.lossless, 75, &failure)) << failure.message;
    Shows pil = PilShows(path);
    MuxInfo mux = WebpmuxInfo(path);
    EXPECT_EQ(pil.width, kWidth);
    EXPECT_EQ(pil.height, kHeight);
    ASSERT_EQ(pil.frames.size(), made.frames.size());
    // libwebpmux writes an animation of one frame as a still picture, which
    // has no delay, loop count or background colour.
    bool still = made.frames.size() == 1;
    if (!still) {
        EXPECT_EQ(pil.loop, 7);
        EXPECT_EQ(mux.loop, 7);
        EXPECT_EQ(mux.background, 0x80112233u);
        ASSERT_EQ(mux.frames.size(), made.frames.size());
    }
    for (size_t i = 0; i < made.frames.size(); i++) {
        const std::vector<unsigned char> &expected = made.frames[i].rgba, &got = pil.frames[i].rgba;
        if (!still) {
            EXPECT_EQ(pil.frames[i].delay, made.frames[i].delay) << "frame " << i + 1;
        }
        if (c.lossless) {
            EXPECT_EQ(FirstDifference(expected, got, kWidth), "") << "frame " << i + 1;
        }
        long long total = 0;
        int largest = 0;
        for (size_t s = 0; s < expected.size(); s++) {
            if (s % 4 == 3) {
                ASSERT_EQ(got[s], expected[s]) << "frame " << i + 1 << " alpha of pixel " << s / 4;
                continue;
            }
            // A colour counts as much as it shows.
            int difference = std::abs(got[s] - expected[s]) * expected[s - s % 4 + 3] / 255;
            total += difference;
            largest = std::max(largest, difference);
        }
        // Lossy: the square's sharp edges cost the most (chroma is coded at
        // half resolution), but a frame out of place would cost far more.
        EXPECT_LE(total, static_cast<long long>(expected.size()) * 3 / 4 * 3)
            << "frame " << i + 1 << ": mean error past 3";
        EXPECT_LE(largest, 128) << "frame " << i + 1;
        if (i > 0 && c.canvases[i] != c.canvases[i - 1]) {
            const MuxRow &row = mux.frames[i];
            EXPECT_LT(row.width * row.height, kWidth * kHeight) << "frame " << i + 1 << " codes the whole canvas";
        }
    }
    std::string bytes = ReadBytes(path);
    WebPData data = {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
    WebPDemuxer *demuxer = WebPDemux(&data);
    ASSERT_NE(demuxer, nullptr);
    EXPECT_EQ(WebpChunk(demuxer, "ICCP"), made.metadata.icc);
    EXPECT_EQ(WebpChunk(demuxer, "EXIF"), made.metadata.exif);
    EXPECT_EQ(WebpChunk(demuxer, "XMP "), made.metadata.xmp);
    WebPDemuxDelete(demuxer);
}

INSTANTIATE_TEST_SUITE_P(Animations, WebpAnimationWriterTest, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase> &info) { return info.param.name; });

// An animation read and written again, as a run that paints nothing does:
// lossless, every canvas comes back exactly, with its delay, the loop count,
// background colour and metadata; lossy, the frames and their delays.
class WebpAnimationSecondPassTest : public SettingsDirTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(WebpAnimationSecondPassTest, KeepsEveryFrame) {
    const ReaderCase &c = GetParam();
    std::string in = dir + "in.webp";
    if (c.fixture != nullptr) WriteBytes(in, ReadBytes(kFixtures + c.fixture));
    else WritePlaced(in, 30, 20, *c.placed, 3, 0xFF204060, SomeMetadata());
    ReadBack first = ReadOurs(in);
    ASSERT_TRUE(first.ok) << first.failure.message;
    for (bool lossless : {true, false}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        std::string out = dir + (lossless ? "lossless.webp" : "lossy.webp");
        Made made;
        made.width = first.info.width;
        made.height = first.info.height;
        made.loop = first.info.loopCount;
        made.background = first.info.background;
        made.frames = first.frames;
        made.metadata = first.metadata.webp;
        Failure failure;
        ASSERT_TRUE(WriteOurs(out, made, lossless, 75, &failure)) << failure.message;
        Shows pil = PilShows(out);
        ReadBack second = ReadOurs(out);
        ASSERT_TRUE(second.ok) << second.failure.message;
        ASSERT_EQ(pil.frames.size(), first.frames.size());
        ASSERT_EQ(second.frames.size(), first.frames.size());
        EXPECT_EQ(second.info.loopCount, first.info.loopCount);
        EXPECT_EQ(second.info.background, first.info.background);
        EXPECT_EQ(second.info.lossy, !lossless);
        EXPECT_EQ(second.metadata.webp.icc, first.metadata.webp.icc);
        EXPECT_EQ(second.metadata.webp.exif, first.metadata.webp.exif);
        EXPECT_EQ(second.metadata.webp.xmp, first.metadata.webp.xmp);
        for (size_t i = 0; i < first.frames.size(); i++) {
            EXPECT_EQ(pil.frames[i].delay, first.frames[i].delay) << "frame " << i + 1;
            EXPECT_EQ(second.frames[i].delay, first.frames[i].delay) << "frame " << i + 1;
            if (lossless) {
                EXPECT_EQ(FirstDifference(first.frames[i].rgba, pil.frames[i].rgba, made.width), "")
                    << "frame " << i + 1;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, WebpAnimationSecondPassTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase> &info) { return info.param.name; });

// Where the payload of the nth chunk named fourcc begins, among the chunks
// from offset from (the file's top level unless said); 0 when there is none.
size_t ChunkPayload(const std::string &bytes, const char *fourcc, int nth, size_t from = 12) {
    for (size_t at = from; at + 8 <= bytes.size();) {
        uint32_t size = static_cast<unsigned char>(bytes[at + 4]) | static_cast<unsigned char>(bytes[at + 5]) << 8 |
                        static_cast<unsigned char>(bytes[at + 6]) << 16 |
                        static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 7])) << 24;
        if (bytes.compare(at, 4, fourcc) == 0 && --nth == 0) return at + 8;
        at += 8 + size + (size & 1);
    }
    return 0;
}

struct DamageCase {
    const char *name;
    void (*damage)(std::string &bytes);
    const char *message;  // what the failure says, in part
};
void PrintTo(const DamageCase &c, std::ostream *out) { *out << c.name; }

const DamageCase kDamageCases[] = {
    {"truncated_mid_frame", [](std::string &bytes) { bytes.resize(bytes.size() * 6 / 10); },
     "the file ends too soon (truncated)"},
    // Frame 2, 12 x 10, moved to x = 20 on a canvas 30 wide.
    {"frame_outside_canvas", [](std::string &bytes) { bytes[ChunkPayload(bytes, "ANMF", 2)] = 10; },
     "frame 2 (12 x 10 at 20, 2) lies outside the 30 x 20 canvas"},
    // Frame 3's lossless bitstream, its header kept, its codes made nonsense.
    {"bad_frame_data",
     [](std::string &bytes) {
         size_t frame = ChunkPayload(bytes, "ANMF", 3);
         size_t data = ChunkPayload(bytes, "VP8L", 1, frame + 16);
         for (size_t i = data + 5; i < data + 40; i++) bytes[i] = static_cast<char>(0xFF);
     },
     "frame 3 cannot be decoded: bad bitstream"},
    // A chunk whose size runs past the end of the file.
    {"chunk_past_the_end",
     [](std::string &bytes) {
         size_t anim = ChunkPayload(bytes, "ANIM", 1);
         bytes[anim - 2] = 0x7F;
     },
     "the file's chunks are malformed"},
};

class WebpAnimationDamageTest : public SettingsDirTest, public ::testing::WithParamInterface<DamageCase> {};

// Damage is refused as such, with what is wrong, whether the header shows
// it or a frame's data.
TEST_P(WebpAnimationDamageTest, IsRefused) {
    const DamageCase &c = GetParam();
    std::string path = dir + "in.webp";
    WritePlaced(path, 30, 20, kLosslessPlaced, 3, 0xFF204060, WebpMetadata());
    std::string bytes = ReadBytes(path);
    c.damage(bytes);
    WriteBytes(path, bytes);
    ReadBack ours = ReadOurs(path);
    EXPECT_FALSE(ours.ok);
    EXPECT_EQ(ours.failure.kind, FAILURE_BAD_INPUT);
    EXPECT_NE(ours.failure.message.find(c.message), std::string::npos) << ours.failure.message;
}

INSTANTIATE_TEST_SUITE_P(Files, WebpAnimationDamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase> &info) { return info.param.name; });

// The canvas against --max-pixels, frames x canvas against
// --max-animation-pixels: refused before any frame is decoded; at the limit,
// read.
class WebpAnimationFileTest : public SettingsDirTest {};

TEST_F(WebpAnimationFileTest, RefusesPastTheLimits) {
    struct {
        long long maxPixels, maxAnimationPixels;
        const char *message;  // null: read
    } cases[] = {
        {599, 0, "--max-pixels"},
        {600, 0, nullptr},
        {0, 4 * 600 - 1, "--max-animation-pixels"},
        {0, 4 * 600, nullptr},
    };
    std::string path = dir + "in.webp";
    WritePlaced(path, 30, 20, kLosslessPlaced, 0, 0, WebpMetadata());
    for (const auto &c : cases) {
        ReadBack ours = ReadOurs(path, c.maxPixels, c.maxAnimationPixels);
        if (c.message == nullptr) {
            EXPECT_TRUE(ours.ok) << ours.failure.message;
            EXPECT_EQ(ours.frames.size(), 4u);
            continue;
        }
        EXPECT_FALSE(ours.ok);
        EXPECT_EQ(ours.failure.kind, FAILURE_TOO_LARGE);
        EXPECT_NE(ours.failure.message.find(c.message), std::string::npos) << ours.failure.message;
        EXPECT_TRUE(ours.frames.empty());
    }
}

// Only a WebP whose extended header says so is read as an animation.
TEST_F(WebpAnimationFileTest, TellsAnimationsFromStills) {
    WebpImage still = FramePicture(8, 6, 0, 255, true);
    WebpImage withProfile = still;
    withProfile.icc = TestIccProfile("RGB ");
    WriteWebp(dir + "still.webp", still);
    WriteWebp(dir + "profile.webp", withProfile);
    WritePlaced(dir + "animated.webp", 30, 20, kLosslessPlaced, 0, 0, WebpMetadata());
    struct {
        const char *file;
        size_t got;  // of its first bytes, at most
        bool animated;
    } cases[] = {
        {"still.webp", 64, false},    // VP8L, no extended header
        {"profile.webp", 64, false},  // VP8X without the animation flag
        {"animated.webp", 64, true},
        {"animated.webp", 20, false},  // too short to say
    };
    for (const auto &c : cases) {
        std::string bytes = ReadBytes(dir + c.file);
        size_t got = std::min(bytes.size(), c.got);
        EXPECT_EQ(kWebpAnimationRoad.isAnimated(nullptr, reinterpret_cast<const unsigned char *>(bytes.data()), got),
                  c.animated)
            << c.file << ", " << got << " bytes";
    }
}

// The quality read back from a lossy frame's header, for frames coded by
// libwebp at its defaults: pictures in segments (the larger, noisy or
// smooth) and one too small to be; a header cut short reads as none.
TEST(WebpQualityTest, ReadsBackTheQualityCodedAt) {
    for (int width : {96, 64, 16})
        for (int quality : {5, 30, 50, 75, 90, 100}) {
            WebpImage image;
            image.width = width;
            image.height = width * 2 / 3;
            image.lossless = false;
            for (unsigned i = 0; i < static_cast<unsigned>(image.width * image.height * 3); i++) {
                unsigned x = i / 3 % image.width, y = i / 3 / image.width;
                bool noisy = width == 96;
                unsigned sample = noisy ? (i * 2654435761u) >> 24 : x * 4 + y * 3 + i % 3 * 40;
                image.samples.push_back(static_cast<unsigned char>(sample));
            }
            std::string file = EncodeWebp(image, quality);
            size_t at = file.find("VP8 ");
            ASSERT_NE(at, std::string::npos);
            const unsigned char *vp8 = reinterpret_cast<const unsigned char *>(file.data()) + at + 8;
            size_t size = file.size() - at - 8;
            EXPECT_NEAR(EstimateVp8Quality(vp8, size), quality, 1) << width << " wide at " << quality;
            EXPECT_EQ(EstimateVp8Quality(vp8, 11), -1) << width << " wide at " << quality;
        }
}

}  // namespace

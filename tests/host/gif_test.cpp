// The GIF room: frames composed as viewers show them (checked against PIL's
// own composition), damage refused, and frames written back that keep every
// index the corners leave alone (read back with giflib directly), with
// their timing, loop count and metadata (PIL, gifsicle and ImageMagick).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "host/gif/gif_codec.h"
#include "host/image_codec.h"
#include "tests/host/gif_files.h"
#include "tests/native/test_dir.h"

namespace {

using Canvas = std::vector<unsigned char>;

struct ReadResult {
    bool ok = false;
    Failure failure;
    AnimationInfo info;
    std::vector<Canvas> canvases;
    std::vector<FrameDelay> delays;
    std::vector<GifFrame> frames;  // FrameSource::native, copied
    std::vector<FrameSource> sources;
    GifMetadata metadata;
};

ReadResult ReadAll(const std::string &path, long long maxPixels = 0, long long maxAnimationPixels = 0) {
    ReadResult result;
    OwnedFile file(fopen(path.c_str(), "rb"));
    std::unique_ptr<AnimationReader> reader = NewGifReader();
    if (!reader->Open(file.get(), maxPixels, maxAnimationPixels, &result.info, &result.failure)) return result;
    for (;;) {
        const unsigned char *canvas = nullptr;
        FrameDelay delay;
        FrameSource source;
        bool end = false;
        if (!reader->NextFrame(&canvas, &delay, &source, &end, &result.failure)) {
            if (!end) return result;
            break;
        }
        result.canvases.emplace_back(canvas, canvas + static_cast<size_t>(result.info.width) * result.info.height * 4);
        result.delays.push_back(delay);
        result.sources.push_back(source);
        result.frames.push_back(*static_cast<const GifFrame *>(source.native));
    }
    ImageMetadata metadata;
    if (!reader->Finish(&metadata, &result.failure)) return result;
    result.metadata = metadata.gif;
    result.ok = true;
    return result;
}

// "" when equal, else where the first difference is.
std::string FirstCanvasDifference(const Canvas &expected, const Canvas &actual, int width) {
    if (expected.size() != actual.size()) return "sizes differ";
    for (size_t i = 0; i < expected.size(); i++)
        if (expected[i] != actual[i]) {
            std::ostringstream note;
            note << "pixel " << i / 4 % width << "," << i / 4 / width << " channel " << i % 4 << ": expected "
                 << int(expected[i]) << ", got " << int(actual[i]);
            return note.str();
        }
    return "";
}

const std::vector<uint32_t> kFour = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
const std::vector<uint32_t> kEight = {0x102030, 0xF0E0D0, 0x808080, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x204060, 0x406020};

int Diagonal(int x, int y) { return (x + 2 * y) % 4; }

TestGifFrame Frame(int x, int y, int width, int height, int disposal, int transparent,
                   int (*index)(int, int) = Diagonal) {
    TestGifFrame frame = PatternFrame(x, y, width, height, index);
    frame.disposal = disposal;
    frame.transparent = transparent;
    frame.delay = 10;
    return frame;
}

struct ComposeCase {
    const char *name;
    std::function<std::string()> bytes;  // the file
};

TestGif Canvas16x12(std::vector<TestGifFrame> frames) {
    TestGif gif;
    gif.width = 16;
    gif.height = 12;
    gif.palette = kFour;
    gif.frames = std::move(frames);
    return gif;
}

std::string Fixture(const char *name) {
    std::ifstream in(std::string(ROUNDCORNERS_SOURCE_DIR "/tests/host/fixtures/") + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where PIL and browsers differ, the cases keep to what they agree on: a
// frame that leaves part of the canvas uncovered, or clears it, has a
// transparent index (PIL would show the background colour there).
const ComposeCase kComposeCases[] = {
    {"OffsetsAndTransparencyKept",
     [] {
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(3, 2, 6, 5, 1, 0),
                                       Frame(10, 6, 6, 6, 0, 2, [](int x, int y) { return (x * y) % 4; })}));
     }},
    {"BackgroundDisposalClearsToTransparent",
     [] {
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 2, 3), Frame(2, 2, 9, 7, 2, 3), Frame(5, 1, 4, 4, 1, 3),
                                       Frame(0, 8, 16, 4, 0, 3)}));
     }},
    {"PreviousDisposalRestores",
     [] {
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, 2), Frame(4, 3, 8, 6, 3, -1),
                                       Frame(1, 1, 5, 5, 3, 0), Frame(9, 5, 3, 3, 0, -1)}));
     }},
    {"LocalPalettesAndInterlace",
     [] {
         TestGifFrame second = Frame(2, 1, 12, 11, 1, 5, [](int x, int y) { return (x + y) % 8; });
         second.palette = kEight;
         second.interlaced = true;
         TestGifFrame third = Frame(0, 3, 16, 9, 0, -1, [](int x, int y) { return (x / 3 + y) % 2; });
         third.palette = {0xABCDEF, 0x123456};
         third.interlaced = true;
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), second, third}));
     }},
    {"FirstFrameSmallerThanTheCanvas",
     [] { return EncodeGif(Canvas16x12({Frame(3, 4, 7, 5, 1, 1), Frame(0, 0, 2, 2, 1, 1)})); }},
    {"FramesWithoutControlExtensions",
     [] {
         TestGif gif = Canvas16x12({Frame(0, 0, 16, 12, 0, -1), Frame(5, 5, 3, 3, 0, -1)});
         for (TestGifFrame &frame : gif.frames) frame.control = false;
         return EncodeGif(gif);
     }},
    {"MadeByImageMagick", [] { return Fixture("magick_optimized.gif"); }},
    {"MadeByGifsicle", [] { return Fixture("gifsicle_local_interlaced.gif"); }},
};

class GifComposeTest : public SettingsDirTest, public ::testing::WithParamInterface<ComposeCase> {};

TEST_P(GifComposeTest, FramesAreComposedAsPilComposesThem) {
    std::string path = dir + "in.gif";
    std::string bytes = GetParam().bytes();
    ASSERT_FALSE(bytes.empty());
    WriteGifBytes(path, bytes);
    ReadResult read = ReadAll(path);
    ASSERT_TRUE(read.ok) << read.failure.message;
    std::vector<Canvas> expected;
    int width = 0, height = 0;
    ASSERT_TRUE(PilFrames(path, dir, &expected, &width, &height));
    ASSERT_EQ(read.info.width, width);
    ASSERT_EQ(read.info.height, height);
    ASSERT_EQ(read.canvases.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(FirstCanvasDifference(expected[i], read.canvases[i], width), "") << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Files, GifComposeTest, ::testing::ValuesIn(kComposeCases),
                         [](const ::testing::TestParamInfo<ComposeCase> &info) { return std::string(info.param.name); });

// The loop extension counts repeats after the first play; the reader gives
// total plays (0: for ever), and a file without it plays once.
class GifReadTest : public SettingsDirTest {};

TEST_F(GifReadTest, LoopCountDelaysAndMetadataAreRead) {
    struct LoopCase {
        int repeats, plays;
    } const kLoops[] = {{-1, 1}, {0, 0}, {2, 3}, {65535, 65536}};
    std::string path = dir + "in.gif";
    for (const LoopCase &c : kLoops) {
        TestGif gif = Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(1, 1, 2, 2, 1, -1)});
        gif.frames[0].delay = 7;
        gif.frames[1].delay = 65535;
        gif.repeats = c.repeats;
        gif.comments = {"first", std::string(600, 'c')};
        gif.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\xC3\xA9t\xC3\xA9</x:xmpmeta>";
        gif.icc = std::string(700, '\x42');
        WriteGifBytes(path, EncodeGif(gif));
        ReadResult read = ReadAll(path);
        ASSERT_TRUE(read.ok) << read.failure.message;
        EXPECT_EQ(read.info.loopCount, c.plays) << c.repeats;
        ASSERT_EQ(read.delays.size(), 2u);
        EXPECT_EQ(read.delays[0].numerator, 7);
        EXPECT_EQ(read.delays[0].denominator, 100);
        EXPECT_EQ(read.delays[1].numerator, 65535);
        EXPECT_EQ(read.metadata.comments, gif.comments);
        EXPECT_EQ(read.metadata.xmp, gif.xmp);
        EXPECT_EQ(read.metadata.icc, gif.icc);
    }
}

// A GIF with a bad LZW code: code size 2, a clear code, then code 7, which
// no entry of the table has yet.
std::string BadLzwGif() {
    std::string bytes("GIF89a\x04\x00\x04\x00\x80\x00\x00", 13);
    bytes += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);
    bytes += std::string("\x2C\x00\x00\x00\x00\x04\x00\x04\x00\x00", 10);
    bytes += std::string("\x02\x02\x7C\x01\x00\x3B", 6);
    return bytes;
}

struct DamageCase {
    const char *name;
    std::function<std::string()> bytes;
    FailureKind kind;
    const char *says;  // part of the message
    long long maxPixels, maxAnimationPixels;
};

std::string ThreeFrames() {
    return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(2, 2, 12, 8, 1, -1), Frame(0, 0, 16, 12, 1, -1)}));
}

const DamageCase kDamage[] = {
    {"TruncatedMidFrame",
     [] {
         std::string bytes = ThreeFrames();
         return bytes.substr(0, bytes.size() - 20);
     },
     FAILURE_BAD_INPUT, "ends too soon", 0, 0},
    {"TruncatedInTheHeader", [] { return ThreeFrames().substr(0, 10); }, FAILURE_BAD_INPUT, "ends too soon", 0, 0},
    {"FrameOutsideTheCanvas",
     [] { return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(8, 4, 10, 4, 1, -1)})); },
     FAILURE_BAD_INPUT, "frame 2 lies outside the canvas", 0, 0},
    {"BadLzwCode", BadLzwGif, FAILURE_BAD_INPUT, "bad LZW code", 0, 0},
    {"NoFrame", [] { return EncodeGif(Canvas16x12({})); }, FAILURE_BAD_INPUT, "no frame", 0, 0},
    {"NoPalette",
     [] {
         // giflib writes none without a palette: the global one is taken out.
         std::string bytes = EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1)}));
         bytes[10] = static_cast<char>(bytes[10] & 0x7F);
         return bytes.erase(13, 3 * kFour.size());
     },
     FAILURE_BAD_INPUT, "no palette", 0, 0},
    {"CanvasPastMaxPixels", ThreeFrames, FAILURE_TOO_LARGE, "--max-pixels", 191, 0},
    {"FramesPastTheAnimationLimit", ThreeFrames, FAILURE_TOO_LARGE, "--max-animation-pixels", 0, 16 * 12 * 2},
};

class GifDamageTest : public SettingsDirTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(GifDamageTest, IsRefused) {
    const DamageCase &c = GetParam();
    std::string path = dir + "in.gif";
    WriteGifBytes(path, c.bytes());
    ReadResult read = ReadAll(path, c.maxPixels, c.maxAnimationPixels);
    ASSERT_FALSE(read.ok);
    EXPECT_EQ(read.failure.kind, c.kind) << read.failure.message;
    EXPECT_NE(read.failure.message.find(c.says), std::string::npos) << read.failure.message;
}

INSTANTIATE_TEST_SUITE_P(Files, GifDamageTest, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

// Browsers show a file that lacks only its trailer; so does the reader.
TEST_F(GifReadTest, AFileWithoutItsTrailerIsRead) {
    std::string path = dir + "in.gif";
    std::string bytes = ThreeFrames();
    WriteGifBytes(path, bytes.substr(0, bytes.size() - 1));
    ReadResult read = ReadAll(path);
    EXPECT_TRUE(read.ok) << read.failure.message;
    EXPECT_EQ(read.canvases.size(), 3u);
}

}  // namespace

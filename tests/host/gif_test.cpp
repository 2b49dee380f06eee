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
#include "tests/host/image_files.h"
#include "tests/native/test_dir.h"

namespace {

using Canvas = std::vector<unsigned char>;

// What ReadAll gathered from one file; ok becomes true only after Finish succeeds, so a failure at
// any step leaves it false with failure filled in.
struct ReadResult {
    bool ok = false;
    Failure failure;
    AnimationInfo info;
    std::vector<Canvas> canvases;
    std::vector<FrameDelay> delays;
    std::vector<GifFrame> frames;  // FrameSource::native, copied, pointing at screen
    std::shared_ptr<GifScreen> screen;
    std::vector<FrameSource> sources;
    GifMetadata metadata;
};

// Drives the reader in its order: Open, NextFrame until it reports the end, then Finish for the
// metadata. Zero limits are passed on unchanged to Open.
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
        // NextFrame returning false with end set is the normal stop; false without end is a read
        // failure.
        if (!reader->NextFrame(&canvas, &delay, &source, &end, &result.failure)) {
            if (!end) return result;
            break;
        }
        // Each canvas is copied out as width x height RGBA bytes.
        result.canvases.emplace_back(canvas, canvas + static_cast<size_t>(result.info.width) * result.info.height * 4);
        result.delays.push_back(delay);
        result.sources.push_back(source);
        // The frame behind the source is copied; the first frame's screen is copied into a shared
        // GifScreen and every frame is pointed at that copy, so the frames point at a screen this
        // result owns and not one reached through the reader, which is destroyed when ReadAll
        // returns.
        result.frames.push_back(*static_cast<const GifFrame *>(source.native));
        if (result.screen == nullptr) result.screen = std::make_shared<GifScreen>(*result.frames.back().screen);
        result.frames.back().screen = result.screen.get();
    }
    ImageMetadata metadata;
    // Metadata is read only after the last frame; a failure here still leaves ok false even though
    // the canvases are filled.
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

// Palettes for the synthetic files: kFour is the global one, and kEight serves as a local palette.
const std::vector<uint32_t> kFour = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
const std::vector<uint32_t> kEight = {0x102030, 0xF0E0D0, 0x808080, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x204060, 0x406020};

// Indices 0 to 3, fitting kFour: (1, 1) gives 3, (2, 1) gives 0.
int Diagonal(int x, int y) { return (x + 2 * y) % 4; }

// A frame with the given disposal and transparent index (-1 for none) and a delay of 10
// hundredths.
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

// A 16 x 12 screen with kFour as the global palette, so frames without a local palette must use
// indices 0 to 3.
TestGif Canvas16x12(std::vector<TestGifFrame> frames) {
    TestGif gif;
    gif.width = 16;
    gif.height = 12;
    gif.palette = kFour;
    gif.frames = std::move(frames);
    return gif;
}

// Reads a stored fixture from the source tree; a missing file gives an empty string, which the
// tests reject before reading it.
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
         // A full first frame, then two smaller ones at offsets with transparent indices 0 and 2.
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(3, 2, 6, 5, 1, 0),
                                       Frame(10, 6, 6, 6, 0, 2, [](int x, int y) { return (x * y) % 4; })}));
     }},
    {"BackgroundDisposalClearsToTransparent",
     [] {
         // Every frame but the last is disposed to background, and each has transparent index 3,
         // so cleared areas must show as transparent.
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 2, 3), Frame(2, 2, 9, 7, 2, 3), Frame(5, 1, 4, 4, 1, 3),
                                       Frame(0, 8, 16, 4, 0, 3)}));
     }},
    {"PreviousDisposalRestores",
     [] {
         // Disposal 3 on the middle frames: the canvas must return to how it was before them.
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, 2), Frame(4, 3, 8, 6, 3, -1),
                                       Frame(1, 1, 5, 5, 3, 0), Frame(9, 5, 3, 3, 0, -1)}));
     }},
    {"LocalPalettesAndInterlace",
     [] {
         // Indices 0 to 7 need the local eight-colour palette; interlaced, the rows arrive in
         // passes.
         TestGifFrame second = Frame(2, 1, 12, 11, 1, 5, [](int x, int y) { return (x + y) % 8; });
         second.palette = kEight;
         second.interlaced = true;
         // Indices 0 and 1 only, matching the two-entry local palette.
         TestGifFrame third = Frame(0, 3, 16, 9, 0, -1, [](int x, int y) { return (x / 3 + y) % 2; });
         third.palette = {0xABCDEF, 0x123456};
         third.interlaced = true;
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), second, third}));
     }},
    {"FirstFrameSmallerThanTheCanvas",
     [] { return EncodeGif(Canvas16x12({Frame(3, 4, 7, 5, 1, 1), Frame(0, 0, 2, 2, 1, 1)})); }},
    {"FramesWithoutControlExtensions",
     [] {
         // Without a control extension a frame has no transparency, delay or disposal.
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
    // Read with no pixel limits.
    ReadResult read = ReadAll(path);
    ASSERT_TRUE(read.ok) << read.failure.message;
    std::vector<Canvas> expected;
    int width = 0, height = 0;
    // PIL's frames are the reference for size, frame count and every byte.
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

// Each row pairs the repeats written with the total plays expected: no extension plays once, 0
// plays for ever, 2 repeats give 3 plays, and 65535, the largest 16-bit count, gives 65536.
TEST_F(GifReadTest, LoopCountDelaysAndMetadataAreRead) {
    struct LoopCase {
        int repeats, plays;
    } const kLoops[] = {{-1, 1}, {0, 0}, {2, 3}, {65535, 65536}};
    std::string path = dir + "in.gif";
    for (const LoopCase &c : kLoops) {
        TestGif gif = Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(1, 1, 2, 2, 1, -1)});
        gif.frames[0].delay = 7;
        // The largest delay a 16-bit field holds.
        gif.frames[1].delay = 65535;
        gif.repeats = c.repeats;
        // A 600-byte comment and a 700-byte profile each span several 255-byte sub-blocks, so the
        // reader must join them.
        gif.comments = {"first", std::string(600, 'c')};
        // The XMP packet holds non-ASCII bytes, which must come back unchanged.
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

// A 4 x 4 GIF of one frame whose LZW data (code size 2: codes of 3 bits,
// clear 4, end 5, the first free entry 6) is the two bytes given.
std::string LzwGif(unsigned char first, unsigned char second) {
    // The header and logical screen for a 4 x 4 image with a global colour table.
    std::string bytes("GIF89a\x04\x00\x04\x00\x80\x00\x00", 13);
    // Two entries of three bytes each.
    bytes += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);
    // An image descriptor at (0, 0), 4 x 4, with no local palette and no interlace.
    bytes += std::string("\x2C\x00\x00\x00\x00\x04\x00\x04\x00\x00", 10);
    // LZW minimum code size 2, then one sub-block of length 2 holding the given bytes.
    bytes += std::string("\x02\x02", 2) + static_cast<char>(first) + static_cast<char>(second);
    // The block terminator, then the GIF trailer.
    return bytes + std::string("\x00\x3B", 2);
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

// The limit cases use ThreeFrames, whose canvas is 16 x 12 = 192 pixels: 191 is one short of it,
// and 384 allows only two full canvases of pixels, less than three frames hold.
const DamageCase kDamage[] = {
    {"TruncatedMidFrame",
     [] {
         std::string bytes = ThreeFrames();
         // Twenty bytes off the end cut into the last frame's data.
         return bytes.substr(0, bytes.size() - 20);
     },
     FAILURE_BAD_INPUT, "ends too soon", 0, 0},
    {"TruncatedInTheHeader", [] { return ThreeFrames().substr(0, 10); }, FAILURE_BAD_INPUT, "ends too soon", 0, 0},
    {"FrameOutsideTheCanvas",
     [] { return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(8, 4, 10, 4, 1, -1)})); },
     FAILURE_BAD_INPUT, "frame 2 lies outside the canvas", 0, 0},
    // Clear, then 7: a string of no entry.
    {"BadLzwCode", [] { return LzwGif(0x7C, 0x01); }, FAILURE_BAD_INPUT, "bad LZW code in frame 1", 0, 0},
    // Clear, 0, then 7 where 6 is the next entry (giflib reads it as
    // something; browsers refuse it).
    {"LzwCodePastTheNextEntry", [] { return LzwGif(0xC4, 0x0B); }, FAILURE_BAD_INPUT, "bad LZW code in frame 1",
     0, 0},
    // Clear, 0, end: one pixel of sixteen.
    {"LzwDataEndingEarly", [] { return LzwGif(0x44, 0x01); }, FAILURE_BAD_INPUT, "ends before its last pixel", 0,
     0},
    {"NoFrame", [] { return EncodeGif(Canvas16x12({})); }, FAILURE_BAD_INPUT, "no frame", 0, 0},
    {"NoPalette",
     [] {
         // giflib writes none without a palette: the global one is taken out.
         std::string bytes = EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1)}));
         // Byte 10, after the 6-byte signature and the 4 bytes of size, holds the global colour
         // table flag in its top bit; clearing it declares no table.
         bytes[10] = static_cast<char>(bytes[10] & 0x7F);
         // The table starts after the 13-byte header and screen descriptor and is 3 x 4 = 12
         // bytes.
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
    // The kind must match exactly; the message need only contain the expected words.
    EXPECT_EQ(read.failure.kind, c.kind) << read.failure.message;
    EXPECT_NE(read.failure.message.find(c.says), std::string::npos) << read.failure.message;
}

INSTANTIATE_TEST_SUITE_P(Files, GifDamageTest, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

// Browsers show a file that lacks only its trailer; so does the reader.
TEST_F(GifReadTest, AFileWithoutItsTrailerIsRead) {
    std::string path = dir + "in.gif";
    std::string bytes = ThreeFrames();
    // Only the final byte, the trailer, is removed.
    WriteGifBytes(path, bytes.substr(0, bytes.size() - 1));
    ReadResult read = ReadAll(path);
    EXPECT_TRUE(read.ok) << read.failure.message;
    EXPECT_EQ(read.canvases.size(), 3u);
}

}  // namespace

namespace {

// Within size pixels of a corner, by the sum of the distances to its two
// edges: the pixels the tests paint as the road paints rounded corners.
bool InCorner(int x, int y, int width, int height, int size) {
    // The distance to the nearest vertical edge plus that to the nearest horizontal one, so the
    // cut is diagonal and covers all four corners. With size 4, (1, 2) is in (1 + 2 = 3) and (2,
    // 2) is not.
    int dx = std::min(x, width - 1 - x), dy = std::min(y, height - 1 - y);
    return dx + dy < size;
}

// Writes RGBA bytes from a 0xAARRGGBB value; a fully transparent pixel becomes four zeros, which
// is how PilFrames reports transparency, so painted canvases compare directly with PIL's.
void PaintCorners(Canvas *canvas, int width, int height, int size, uint32_t argb) {
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            if (!InCorner(x, y, width, height, size)) continue;
            unsigned char *pixel = &(*canvas)[(static_cast<size_t>(y) * width + x) * 4];
            pixel[0] = static_cast<unsigned char>(argb >> 16);
            pixel[1] = static_cast<unsigned char>(argb >> 8);
            pixel[2] = static_cast<unsigned char>(argb);
            pixel[3] = static_cast<unsigned char>(argb >> 24);
            if (pixel[3] == 0) memset(pixel, 0, 4);
        }
}

// source is null for canvases that come from no GIF frame.
struct WrittenFrame {
    Canvas canvas;
    FrameDelay delay;
    const FrameSource *source;
};

// Opens the writer with the image's info and metadata, adds every frame in order and finishes; the
// first step that fails stops it and leaves its reason in failure.
bool WriteAll(const std::string &path, const AnimationInfo &info, const ImageMetadata &metadata,
              const std::vector<WrittenFrame> &frames, Failure *failure) {
    OwnedFile file(fopen(path.c_str(), "wb"));
    std::unique_ptr<AnimationWriter> writer = NewGifWriter();
    if (!writer->Open(file.get(), info, metadata, 90, false, failure)) return false;
    for (const WrittenFrame &frame : frames)
        if (!writer->AddFrame(frame.canvas.data(), frame.delay, frame.source, failure)) return false;
    return writer->Finish(failure);
}

std::string ReadGifFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// -1 when the file cannot be opened, because tellg fails then.
long FileSize(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<long>(in.tellg());
}

// One case of reading a GIF, painting corners and writing it back.
struct KeepCase {
    const char *name;
    std::function<std::string()> bytes;
    int size;        // of the corners painted
    uint32_t paint;  // 0xAARRGGBB; alpha 0: transparent corners
    uint32_t shown;  // what a viewer shows in the corners, when the palette cannot hold paint
};

// 256 grays with the last entry 0xFEFEFE instead of white, so white is missing from a full palette
// and the nearest entry stands in for it.
std::vector<uint32_t> Grays() {
    std::vector<uint32_t> grays;
    for (uint32_t i = 0; i < 256; i++) grays.push_back(i == 255 ? 0xFEFEFE : i * 0x010101);
    return grays;
}

const KeepCase kKeepCases[] = {
    {"CornerColourAddedToThePalette",
     [] {
         // Frames at offsets, one of them a band across the top with transparent index 2.
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(3, 2, 6, 5, 1, 0), Frame(0, 0, 16, 4, 0, 2),
                                       Frame(10, 6, 6, 6, 1, -1)}));
     },
     4, 0xFFFFFFFF, 0},
    {"CornerColourInThePalette",
     [] { return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(0, 8, 16, 4, 1, 3)})); }, 3, 0xFF00FF00, 0},
    {"FullPaletteGivesTheNearest",
     [] {
         // Indices up to 15 * 16 + 11 = 251 in the first frame; 255 - x - y in the second.
         TestGif gif = Canvas16x12({Frame(0, 0, 16, 12, 1, -1, [](int x, int y) { return x * 16 + y; }),
                                    Frame(2, 0, 12, 12, 1, -1, [](int x, int y) { return 255 - x - y; })});
         gif.palette = Grays();
         return EncodeGif(gif);
     },
     4, 0xFFFFFFFF, 0xFFFEFEFE},
    // Every entry of 256 used, none transparent: the entry used least (in
    // the corner only) gives way.
    {"FullPaletteTransparentCorners",
     [] {
         // A 16 x 16 frame with index y * 16 + x uses each of the 256 entries exactly once.
         TestGif gif;
         gif.width = gif.height = 16;
         gif.palette = Grays();
         gif.frames.push_back(Frame(0, 0, 16, 16, 1, -1, [](int x, int y) { return y * 16 + x; }));
         return EncodeGif(gif);
     },
     3, 0x00000000, 0},
    {"TransparentCorners",
     [] {
         // A mix of disposals (1, 0, 3, 2) and transparent indices, so painting transparent
         // corners has to hold through every kind of change.
         return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 1, -1), Frame(0, 0, 16, 12, 1, 1), Frame(4, 0, 8, 12, 0, -1),
                                       Frame(0, 0, 16, 12, 3, 2), Frame(0, 6, 16, 6, 2, -1),
                                       Frame(0, 0, 16, 12, 1, -1)}));
     },
     4, 0x00000000, 0},
    // The corners a frame clears (disposal 2) are painted again by the
    // next, whose rectangle grows to reach them.
    {"ClearedCornersArePaintedAgain",
     [] { return EncodeGif(Canvas16x12({Frame(0, 0, 16, 12, 2, 3), Frame(5, 4, 6, 4, 1, 3)})); }, 3, 0xFF123456, 0},
    {"MadeByImageMagick", [] { return Fixture("magick_optimized.gif"); }, 6, 0xFFFFFFFF, 0},
    {"MadeByImageMagickTransparent", [] { return Fixture("magick_optimized.gif"); }, 6, 0x00000000, 0},
    {"MadeByGifsicle", [] { return Fixture("gifsicle_local_interlaced.gif"); }, 5, 0xFF000000, 0},
    {"MadeByGifsicleTransparent", [] { return Fixture("gifsicle_local_interlaced.gif"); }, 5, 0x00000000, 0},
};

class GifKeepTest : public SettingsDirTest, public ::testing::WithParamInterface<KeepCase> {};

// The input read, its corners painted on every frame, written back: a
// viewer (PIL) shows exactly the painted frames, and every frame keeps its
// rectangle (grown only where it must), disposal, delay and each index
// outside the corners (giflib).
TEST_P(GifKeepTest, EveryIndexOutsideTheCornersIsKept) {
    // Read, paint the corners on every frame, write, then check three things: PIL's view, giflib's
    // indices, and that a second pass gives the same bytes.
    const KeepCase &c = GetParam();
    std::string in = dir + "in.gif", out = dir + "out.gif";
    WriteGifBytes(in, c.bytes());
    ReadResult read = ReadAll(in);
    ASSERT_TRUE(read.ok) << read.failure.message;
    int width = read.info.width, height = read.info.height;
    std::vector<WrittenFrame> frames;
    std::vector<Canvas> expected;
    for (size_t i = 0; i < read.canvases.size(); i++) {
        Canvas canvas = read.canvases[i];
        // What is written carries the colour asked for.
        PaintCorners(&canvas, width, height, c.size, c.paint);
        frames.push_back({canvas, read.delays[i], &read.sources[i]});
        // Each source is pointed at the copied frame this test owns; the written frame keeps a
        // pointer to the same source, so it sees the change.
        read.sources[i].native = &read.frames[i];
        // The expected view uses the colour a viewer shows when the palette cannot hold the one
        // painted.
        PaintCorners(&canvas, width, height, c.size, c.shown != 0 ? c.shown : c.paint);
        expected.push_back(canvas);
    }
    Failure failure;
    ImageMetadata metadata;
    metadata.gif = read.metadata;
    // The metadata read is written back with the frames.
    ASSERT_TRUE(WriteAll(out, read.info, metadata, frames, &failure)) << failure.message;

    std::vector<Canvas> shown;
    int shownWidth = 0, shownHeight = 0;
    ASSERT_TRUE(PilFrames(out, dir, &shown, &shownWidth, &shownHeight));
    ASSERT_EQ(shownWidth, width);
    ASSERT_EQ(shownHeight, height);
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(FirstCanvasDifference(expected[i], shown[i], width), "") << "frame " << i;

    std::vector<SlurpedFrame> written;
    std::string error;
    ASSERT_TRUE(SlurpGif(out, &written, &error)) << error;
    ASSERT_EQ(written.size(), read.frames.size());
    for (size_t i = 0; i < written.size(); i++) {
        const GifFrame &before = read.frames[i];
        const SlurpedFrame &after = written[i];
        // A rectangle may only grow, never shrink or move inward.
        EXPECT_LE(after.x, before.x);
        EXPECT_LE(after.y, before.y);
        EXPECT_GE(after.x + after.width, before.x + before.width);
        EXPECT_GE(after.y + after.height, before.y + before.height);
        EXPECT_EQ(after.interlaced, before.interlaced);
        EXPECT_EQ(after.control.DelayTime, before.delay);
        int changed = 0;
        for (int y = before.y; y < before.y + before.height; y++)
            for (int x = before.x; x < before.x + before.width; x++) {
                if (InCorner(x, y, width, height, c.size)) continue;
                // Both frames' indices are taken relative to their own rectangles, since the
                // written rectangle may start further up or left.
                unsigned char kept = before.indices[static_cast<size_t>(y - before.y) * before.width + x - before.x];
                changed += after.indices[static_cast<size_t>(y - after.y) * after.width + x - after.x] != kept;
            }
        EXPECT_EQ(changed, 0) << "frame " << i;
    }

    // A second pass over the output, painting the same corners, has
    // nothing left to change: the same file again.
    ReadResult second = ReadAll(out);
    ASSERT_TRUE(second.ok) << second.failure.message;
    std::vector<WrittenFrame> again;
    for (size_t i = 0; i < second.canvases.size(); i++) {
        PaintCorners(&second.canvases[i], width, height, c.size, c.paint);
        again.push_back({second.canvases[i], second.delays[i], &second.sources[i]});
        // Pointed at this result's own frame copies, as in the first pass.
        second.sources[i].native = &second.frames[i];
    }
    std::string twice = dir + "twice.gif";
    ASSERT_TRUE(WriteAll(twice, second.info, metadata, again, &failure)) << failure.message;
    EXPECT_EQ(ReadGifFile(twice), ReadGifFile(out));
}

INSTANTIATE_TEST_SUITE_P(Files, GifKeepTest, ::testing::ValuesIn(kKeepCases),
                         [](const ::testing::TestParamInfo<KeepCase> &info) { return std::string(info.param.name); });

// Canvases from another kind (no GIF frame behind them).
struct ConvertCase {
    // Builds the frames for a given canvas size.
    const char *name;
    std::vector<Canvas> (*canvases)(int width, int height);
    int tolerance;  // in any colour channel: 0 when the colours fit a palette
};

// Size width + height exceeds every pixel's dx + dy, so PaintCorners fills the whole canvas.
Canvas Solid(int width, int height, uint32_t argb) {
    Canvas canvas(static_cast<size_t>(width) * height * 4);
    PaintCorners(&canvas, width, height, width + height, argb);
    return canvas;
}

// The same RGBA layout and zeroing of transparent pixels as PaintCorners, for one pixel.
void SetPixel(Canvas *canvas, int width, int x, int y, uint32_t argb) {
    unsigned char *pixel = &(*canvas)[(static_cast<size_t>(y) * width + x) * 4];
    pixel[0] = static_cast<unsigned char>(argb >> 16);
    pixel[1] = static_cast<unsigned char>(argb >> 8);
    pixel[2] = static_cast<unsigned char>(argb);
    pixel[3] = static_cast<unsigned char>(argb >> 24);
    if (pixel[3] == 0) memset(pixel, 0, 4);
}

const ConvertCase kConvertCases[] = {
    // Pixels that turn transparent after being shown opaque: the frame
    // before clears what it covered.
    {"OpaqueThenTransparent",
     [](int width, int height) {
         // An opaque canvas with transparent corners; the second frame clears five pixels and adds
         // a white one, the third clears all but one.
         Canvas first = Solid(width, height, 0xFF204080);
         PaintCorners(&first, width, height, 3, 0);
         Canvas second = first;
         for (int x = 4; x < 9; x++) SetPixel(&second, width, x, 5, 0);
         SetPixel(&second, width, 12, 9, 0xFFFFFFFF);
         Canvas third = Solid(width, height, 0x00000000);
         SetPixel(&third, width, 7, 7, 0xFF00FF00);
         return std::vector<Canvas>{first, second, first, third};
     },
     0},
    {"UnchangedFramesAreKept",
     [](int width, int height) {
         Canvas canvas = Solid(width, height, 0xFF808080);
         return std::vector<Canvas>{canvas, canvas, canvas};
     },
     0},
    // Half-transparent pixels are opaque from half on.
    {"PartlyTransparentPixels",
     [](int width, int height) {
         // Alpha 0x7F (127) must come out transparent and 0x80 (128) opaque, the 128 threshold the
         // test checks.
         Canvas canvas = Solid(width, height, 0x7F112233);
         for (int x = 0; x < width; x++) SetPixel(&canvas, width, x, 0, 0x80445566);
         return std::vector<Canvas>{canvas};
     },
     0},
    {"MoreColoursThanAPalette",
     [](int width, int height) {
         // Each pixel's colour comes from its position (red from x, green from y, blue from x *
         // y), and the second frame changes row 3; the case allows a difference of up to 24 per
         // channel.
         Canvas first(static_cast<size_t>(width) * height * 4), second;
         for (int y = 0; y < height; y++)
             for (int x = 0; x < width; x++)
                 SetPixel(&first, width, x, y, 0xFF000000u | (x * 16) << 16 | (y * 20) << 8 | ((x * y) & 0xFF));
         second = first;
         for (int x = 0; x < width; x++) SetPixel(&second, width, x, 3, 0xFF000000u | x << 18 | 0x40);
         return std::vector<Canvas>{first, second};
     },
     24},
};

class GifConvertTest : public SettingsDirTest, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(GifConvertTest, FramesShowTheCanvases) {
    const ConvertCase &c = GetParam();
    const int width = 16, height = 12;
    std::vector<Canvas> canvases = c.canvases(width, height);
    std::vector<WrittenFrame> frames;
    // 40 / 1000 of a second is 4 hundredths, the delay checked at the end.
    for (const Canvas &canvas : canvases) frames.push_back({canvas, {40, 1000}, nullptr});
    AnimationInfo info;
    // Without a GIF source the writer has only the info given here.
    info.kind = IMAGE_GIF;
    info.width = width;
    info.height = height;
    info.frameCount = static_cast<int>(canvases.size());
    std::string out = dir + "out.gif";
    Failure failure;
    ASSERT_TRUE(WriteAll(out, info, ImageMetadata(), frames, &failure)) << failure.message;
    std::vector<Canvas> shown;
    int shownWidth = 0, shownHeight = 0;
    ASSERT_TRUE(PilFrames(out, dir, &shown, &shownWidth, &shownHeight));
    ASSERT_EQ(shown.size(), canvases.size());
    for (size_t i = 0; i < shown.size(); i++)
        for (size_t p = 0; p < shown[i].size(); p += 4) {
            const unsigned char *want = &canvases[i][p], *got = &shown[i][p];
            // Only full transparency or full opacity can come out: alpha 128 and up must read 255,
            // below 128 it must read 0.
            bool opaque = want[3] >= 128;
            ASSERT_EQ(got[3], opaque ? 255 : 0) << "frame " << i << " pixel " << p / 4;
            for (int channel = 0; opaque && channel < 3; channel++)
                ASSERT_LE(abs(got[channel] - want[channel]), c.tolerance)
                    << "frame " << i << " pixel " << p / 4 << " channel " << channel;
        }
    std::vector<SlurpedFrame> written;
    std::string error;
    ASSERT_TRUE(SlurpGif(out, &written, &error)) << error;
    // Every frame's delay is 40 ms, stored as 4.
    for (const SlurpedFrame &frame : written) EXPECT_EQ(frame.control.DelayTime, 4);
}

INSTANTIATE_TEST_SUITE_P(Canvases, GifConvertTest, ::testing::ValuesIn(kConvertCases),
                         [](const ::testing::TestParamInfo<ConvertCase> &info) { return std::string(info.param.name); });

class GifWriteTest : public SettingsDirTest {};

// Delays in other units round to hundredths; the loop count, comments,
// XMP (with its trailer, as giflib reads the raw extension) and ICC profile
// are written as gifsicle and giflib read them.
TEST_F(GifWriteTest, TimingLoopAndMetadataAreWritten) {
    // plays counts total plays, so 5 plays is written as 4 repeats; 1 play must write no loop
    // extension at all.
    struct LoopCase {
        int plays;
        const char *gifsicleSays;  // "" when the file has no loop extension
    } const kLoops[] = {{1, ""}, {0, "loop forever"}, {5, "loop count 4"}};
    // Rounding to hundredths: 33 ms is 3.3, giving 3; 1/3 s is 33.3, giving 33; 7/100 stays 7; 0
    // stays 0.
    const FrameDelay kDelays[] = {{33, 1000}, {1, 3}, {7, 100}, {0, 1}};
    const int kHundredths[] = {3, 33, 7, 0};
    for (const LoopCase &c : kLoops) {
        AnimationInfo info;
        info.kind = IMAGE_GIF;
        info.width = 6;
        info.height = 5;
        info.loopCount = c.plays;
        ImageMetadata metadata;
        metadata.gif.comments = {"one", std::string(300, 'x')};
        metadata.gif.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
        metadata.gif.icc = std::string(600, '\x07');
        std::vector<WrittenFrame> frames;
        // Four solid frames of different blue values.
        for (int i = 0; i < 4; i++) frames.push_back({Solid(6, 5, 0xFF000000u | i * 0x30), kDelays[i], nullptr});
        std::string out = dir + "out.gif";
        Failure failure;
        ASSERT_TRUE(WriteAll(out, info, metadata, frames, &failure)) << failure.message;

        // gifsicle must be installed; its -I report is searched for the loop count, frame count
        // and first comment.
        std::string said = CommandOutput("gifsicle -I '" + out + "'");
        if (*c.gifsicleSays != '\0')
            EXPECT_NE(said.find(c.gifsicleSays), std::string::npos) << said;
        else
            EXPECT_EQ(said.find("loop"), std::string::npos) << said;
        EXPECT_NE(said.find("4 images"), std::string::npos) << said;
        EXPECT_NE(said.find("comment one"), std::string::npos) << said;

        int code = 0;
        GifFileType *gif = DGifOpenFileName(out.c_str(), &code);
        ASSERT_NE(gif, nullptr);
        ASSERT_EQ(DGifSlurp(gif), GIF_OK);
        for (int i = 0; i < 4; i++) {
            GraphicsControlBlock control;
            ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &control), GIF_OK);
            EXPECT_EQ(control.DelayTime, kHundredths[i]) << i;
        }
        // The extensions before the first frame: an application
        // extension's blocks follow its name, each a length and its bytes.
        std::string xmp, icc, *into = nullptr;
        std::vector<std::string> comments;
        const SavedImage &first = gif->SavedImages[0];
        for (int i = 0; i < first.ExtensionBlockCount; i++) {
            const ExtensionBlock &block = first.ExtensionBlocks[i];
            std::string data(reinterpret_cast<const char *>(block.Bytes), block.ByteCount);
            // An application extension's first block is its 11-byte name.
            if (block.Function == APPLICATION_EXT_FUNC_CODE)
                into = data == "XMP DataXMP" ? &xmp : data == "ICCRGBG1012" ? &icc : nullptr;
            else if (block.Function == COMMENT_EXT_FUNC_CODE)
                comments.push_back(data), into = &comments.back();
            else if (block.Function == CONTINUE_EXT_FUNC_CODE && into == &xmp)
                xmp += static_cast<char>(block.ByteCount) + data;
            else if (block.Function == CONTINUE_EXT_FUNC_CODE && into != nullptr)
                *into += data;
        }
        DGifCloseFile(gif, &code);
        // The 257-byte trailer EncodeGif also writes: 0x01, then 0xFF down to 0x00.
        std::string trailer(1, '\x01');
        for (int value = 0xFF; value >= 0; value--) trailer += static_cast<char>(value);
        EXPECT_EQ(xmp, metadata.gif.xmp + trailer);
        EXPECT_EQ(icc, metadata.gif.icc);
        EXPECT_EQ(comments, metadata.gif.comments);
    }
}

}  // namespace

namespace {

// A picture of the kind rounded most: 256 colours in one global palette (a
// colour cube and a ramp of grays, the last entry kept for transparency), a
// first frame of gradients with grain, then frames that change a moving
// block only, the rest of their rectangle transparent.
std::string PhotoLikeGif(int width, int height, int frames) {
    // 6 x 7 x 6 = 252 cube entries, then grays for the remaining four; entry 255 is the
    // transparent index of the later frames.
    TestGif gif;
    gif.width = width;
    gif.height = height;
    for (int r = 0; r < 6; r++)
        for (int g = 0; g < 7; g++)
            for (int b = 0; b < 6; b++) gif.palette.push_back(uint32_t(r * 51) << 16 | uint32_t(g * 42) << 8 | b * 51);
    while (gif.palette.size() < 256) gif.palette.push_back(0x111111u * (gif.palette.size() - 252));
    gif.repeats = 0;
    auto colour = [&](int x, int y, int t) {
        // Noise 0 to 2 shifts the red step, giving grain that raises the LZW data's size.
        unsigned noise = (x * 7919u + y * 104729u + t * 31u) % 3;
        int r = std::min(5, (x * 6 / width + static_cast<int>(noise)) % 6), g = (y * 7 / height + t / 4) % 7,
            b = ((x + y + t) * 6 / (width + height)) % 6;
        // Index up to (5 * 7 + 6) * 6 + 5 = 251, always within the cube.
        return (r * 7 + g) * 6 + b;
    };
    TestGifFrame first = PatternFrame(0, 0, width, height, [&](int x, int y) { return colour(x, y, 0); });
    first.delay = 4;
    first.disposal = 1;
    gif.frames.push_back(first);
    for (int t = 1; t < frames; t++) {
        // The 40 x 30 block moves with t and stays on the canvas, which must be wider than 40 and
        // taller than 30.
        int bx = (t * 9) % (width - 40), by = (t * 5) % (height - 30);
        TestGifFrame frame = PatternFrame(bx, by, 40, 30, [&](int x, int y) {
            // Every pixel with (x + y) % 5 == 0 is index 255, transparent, so the canvas shows
            // through.
            return (x + y) % 5 == 0 ? 255 : colour(bx + x, by + y, t);
        });
        frame.transparent = 255;
        frame.delay = 4;
        frame.disposal = 1;
        gif.frames.push_back(frame);
    }
    return EncodeGif(gif);
}

class GifSizeTest : public SettingsDirTest, public ::testing::WithParamInterface<uint32_t> {};

// Corners painted (opaque, the nearest entry standing for a colour the
// palette lacks; or transparent) cost the file little: at most 5% more.
TEST_P(GifSizeTest, AKeptGifGrowsLittle) {
    std::string in = dir + "in.gif", out = dir + "out.gif";
    WriteGifBytes(in, PhotoLikeGif(160, 90, 30));
    ReadResult read = ReadAll(in);
    ASSERT_TRUE(read.ok) << read.failure.message;
    std::vector<WrittenFrame> frames;
    for (size_t i = 0; i < read.canvases.size(); i++) {
        // The canvases are painted in place, so after writing they are also the expected view.
        PaintCorners(&read.canvases[i], 160, 90, 12, GetParam());
        frames.push_back({read.canvases[i], read.delays[i], &read.sources[i]});
        read.sources[i].native = &read.frames[i];
    }
    Failure failure;
    ImageMetadata metadata;
    ASSERT_TRUE(WriteAll(out, read.info, metadata, frames, &failure)) << failure.message;
    // Integer arithmetic: the output may be at most 105 / 100 of the input's size, rounded down.
    EXPECT_LE(FileSize(out), FileSize(in) * 105 / 100) << "input " << FileSize(in);
    std::vector<Canvas> shown;
    int width = 0, height = 0;
    ASSERT_TRUE(PilFrames(out, dir, &shown, &width, &height));
    ASSERT_EQ(shown.size(), read.canvases.size());
    // Away from the corners, every frame as it was.
    for (size_t i = 0; i < shown.size(); i++)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                if (InCorner(x, y, width, height, 12)) continue;
                size_t at = (static_cast<size_t>(y) * width + x) * 4;
                // Outside the corners PIL's view must equal the painted canvas, which there holds
                // the input's own pixels.
                ASSERT_EQ(memcmp(&shown[i][at], &read.canvases[i][at], 4), 0) << "frame " << i << " at " << x << "," << y;
            }
}

// Opaque white, absent from this palette, and fully transparent.
INSTANTIATE_TEST_SUITE_P(Corners, GifSizeTest, ::testing::Values(0xFFFFFFFFu, 0x00000000u));

}  // namespace

// AVIF in and out, HEIC in: every pixel the plug-in did not change comes out
// as libheif decodes the input (exactly, where the output is lossless or
// PNG), 10 bits stay 10 in AVIF and become 16 in PNG, alpha and the ICC
// profile, EXIF and XMP are kept, and sequences, damaged files and HEIC output
// are refused with nothing written.
#include "tests/host/heif_files.h"
#include "tests/host/webp_files.h"
#include "tests/native/test_dir.h"

// x265, which only the tests use (to make HEIC files), keeps a block for
// the life of the process; LeakSanitizer would count it as the tests'.
extern "C" const char *__lsan_default_suppressions(void) { return "leak:libx265\n"; }

static const int kWidth = 32, kHeight = 24, kRadius = 6;
// A TIFF header and one entry: the orientation, turned a quarter (6), or as
// stored (1).
static const std::string kExifTurned = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
static const std::string kExifUpright = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x01\0\0\0\0\0\0", 26);
static const std::string kXmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";

static HeifImage HeifFixture(bool alpha, int bits) {
    HeifImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.alpha = alpha;
    image.bits = bits;
    unsigned full = (1u << bits) - 1;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            for (int c = 0; c < 3; c++) image.samples.push_back((x * 37 + y * 23 + c * 301) % (full + 1));
            if (alpha) image.samples.push_back(x < kWidth / 2 ? full : (x * 97 + y * 13) % (full + 1));
        }
    return image;
}

static std::string KindOfBytes(const std::string &bytes) {
    if (bytes.compare(0, 4, "\x89PNG") == 0) return "png";
    if (bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) return "jpeg";
    if (bytes.size() >= 12 && bytes.compare(4, 8, "ftypavif") == 0) return "avif";
    return "?";
}

struct HeifCase {
    const char *name;
    const char *input;  // "avif" (lossless), "avif-lossy", "heic"
    bool alpha;
    int bits;
    const char *output;      // the output's extension
    bool losslessAsked;      // --lossless
    bool exact;              // every pixel outside the corners as libheif decodes the input
    int outBits;             // AVIF output: its bit depth; PNG: its sample depth
};

static void PrintTo(const HeifCase &c, std::ostream *out) { *out << c.name; }

static const HeifCase kCases[] = {
    {"lossless_avif_stays_lossless", "avif", false, 8, "avif", false, true, 8},
    {"lossless_avif_alpha", "avif", true, 8, "avif", false, true, 8},
    // libaom codes 4:4:4 above 8 bits only at 12: lossless 10 bits is written so.
    {"avif_10_bits_made_lossless_at_12", "avif-lossy", false, 10, "avif", true, true, 12},
    {"avif_10_bits_to_png_16", "avif-lossy", false, 10, "png", false, true, 16},
    {"avif_12_bits_alpha_to_png_16", "avif", true, 12, "png", false, true, 16},
    {"avif_12_bits_alpha_stays_12", "avif", true, 12, "avif", false, true, 12},
    {"avif_to_png", "avif", false, 8, "png", false, true, 8},
    {"lossy_avif_stays_lossy", "avif-lossy", false, 8, "avif", false, false, 8},
    {"lossy_avif_made_lossless", "avif-lossy", true, 8, "avif", true, true, 8},
    {"lossy_10_bits_stays_10", "avif-lossy", false, 10, "avif", false, false, 10},
    {"heic_to_png", "heic", false, 8, "png", false, true, 8},
    {"heic_to_lossless_avif", "heic", false, 8, "avif", true, true, 8},
    {"heic_to_jpeg", "heic", false, 8, "jpg", false, false, 8},
};

// A sample of the output at the input's depth: a 16-bit PNG sample or a
// 12-bit AVIF one scaled back.
static unsigned AtInputDepth(unsigned sample, int outBits, int inBits) {
    unsigned fullIn = (1u << inBits) - 1, fullOut = (1u << outBits) - 1;
    return (sample * fullIn + fullOut / 2) / fullOut;
}

class HeifTest : public SettingsDirTest, public ::testing::WithParamInterface<HeifCase> {};

TEST_P(HeifTest, TheOutputKeepsEveryPixelTheFilterDidNotChange) {
    const HeifCase &c = GetParam();
    std::string input = dir + "in." + (std::string(c.input) == "heic" ? "heic" : "avif");
    WriteHeif(input, HeifFixture(c.alpha, c.bits), std::string(c.input) != "heic", std::string(c.input) == "avif", 60);
    HeifImage decoded = ReadHeif(input);
    ASSERT_EQ(decoded.bits, c.bits);
    std::string output = dir + "out." + c.output;
    std::vector<std::string> arguments = {input, "-o", output, "--radius", std::to_string(kRadius), "--no-smooth",
                                          "--background", "#000000", "--settings-dir", dir};
    if (c.losslessAsked) arguments.push_back("--lossless");
    CommandResult run = RunRoundCorners(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string kind = KindOfBytes(ReadBytes(output));
    ASSERT_EQ(kind, std::string(c.output) == "jpg" ? "jpeg" : c.output);
    // The output's samples at the input's depth, channels as the input has them.
    HeifImage got = decoded;
    if (kind == "avif") {
        bool lossless = false;
        HeifImage avif = ReadHeif(output, &lossless);
        EXPECT_EQ(avif.bits, c.outBits);
        EXPECT_EQ(avif.alpha, c.alpha);
        EXPECT_EQ(lossless, c.exact);
        for (size_t i = 0; i < got.samples.size() && i < avif.samples.size(); i++)
            got.samples[i] = AtInputDepth(avif.samples[i], c.outBits, c.bits);
        got.width = avif.width;
        got.height = avif.height;
    } else if (kind == "png") {
        PngImage png = ReadPng(output);
        EXPECT_EQ(png.bitDepth, c.outBits);
        EXPECT_EQ(png.colourType, c.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                for (int ch = 0; ch < HeifChannels(got); ch++)
                    HeifSample(got, x, y, ch) = AtInputDepth(SampleAt(png, x, y, ch), c.outBits, c.bits);
        if (c.bits > 8) {
            unsigned deep = HeifSample(decoded, 1, kHeight / 2, 0), full = (1u << c.bits) - 1;
            EXPECT_EQ(SampleAt(png, 1, kHeight / 2, 0), (deep * 65535 + full / 2) / full);
        }
    } else {
        JpegImage jpeg = ReadJpeg(output);
        EXPECT_EQ(jpeg.width, kWidth);
        EXPECT_EQ(jpeg.height, kHeight);
        return;
    }
    ASSERT_EQ(got.width, kWidth);
    ASSERT_EQ(got.height, kHeight);
    int worst = 0;
    for (int y = kRadius - 1; y < kHeight - kRadius + 1; y++)
        for (int x = 0; x < kWidth; x++)
            for (int ch = 0; ch < HeifChannels(got); ch++) {
                int difference = std::abs(static_cast<int>(HeifSample(got, x, y, ch)) -
                                          static_cast<int>(HeifSample(decoded, x, y, ch)));
                if (c.exact) {
                    ASSERT_EQ(difference, 0) << "row " << y << ", column " << x << ", channel " << ch;
                }
                worst = std::max(worst, difference);
            }
    EXPECT_LT(worst, 1 << (c.bits - 3)) << "a lossy output far from its input";
    // The very corner takes the black background, and keeps its alpha.
    if (!c.exact) return;
    for (int ch = 0; ch < 3; ch++) EXPECT_EQ(HeifSample(got, 0, 0, ch), 0u) << "channel " << ch;
    if (c.alpha) {
        EXPECT_EQ(HeifSample(got, 0, 0, 3), HeifSample(decoded, 0, 0, 3));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeifTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HeifCase> &info) { return info.param.name; });

// AVIF files rotated and mirrored as libavif writes them (avifenc): irot and
// imir on the picture only, not on its alpha item, which libavif and
// browsers turn with the picture. libheif's own encoder cannot make them (it
// puts the transforms on the alpha item too). The output is checked against
// avifdec's decode, which applies no transform: turned here, as the file
// asks, every pixel outside the corners equal.
struct TurnedCase {
    const char *name;
    int bits;
    bool alpha;
    const char *transforms;  // avifenc's options, irot then imir as the file lists them
    int quarterTurns;        // anti-clockwise
    int mirrorAxis;          // -1 none, 0 top to bottom, 1 left to right (after the turn)
};

static void PrintTo(const TurnedCase &c, std::ostream *out) { *out << c.name; }

static const TurnedCase kTurnedCases[] = {
    // The alpha was lost, or merged unturned, and JPEG output taken.
    {"alpha_a_quarter_turn", 8, true, "--irot 1", 1, -1},
    {"alpha_half_a_turn", 8, true, "--irot 2", 2, -1},
    {"alpha_three_quarter_turns", 8, true, "--irot 3", 3, -1},
    {"alpha_mirrored", 8, true, "--imir 0", 0, 0},
    // libheif mirrors 8 bits only: these were called damaged.
    {"10_bits_mirrored", 10, false, "--imir 0", 0, 0},
    {"10_bits_alpha_mirrored", 10, true, "--imir 1", 0, 1},
    {"12_bits_mirrored", 12, false, "--imir 1", 0, 1},
    {"10_bits_alpha_turned_and_mirrored", 10, true, "--irot 1 --imir 0", 1, 0},
    {"10_bits_a_quarter_turn", 10, false, "--irot 3", 3, -1},
};

// The image turned and mirrored as the case says.
static PngImage Turned(const PngImage &in, const TurnedCase &c) {
    PngImage out = in;
    int channels = PngChannels(in.colourType);
    bool quarter = c.quarterTurns % 2 == 1;
    out.width = quarter ? in.height : in.width;
    out.height = quarter ? in.width : in.height;
    for (int y = 0; y < out.height; y++)
        for (int x = 0; x < out.width; x++) {
            int mx = c.mirrorAxis == 1 ? out.width - 1 - x : x, my = c.mirrorAxis == 0 ? out.height - 1 - y : y;
            int inX = mx, inY = my;  // anti-clockwise: the top row comes from the right-hand column
            if (c.quarterTurns == 1) inX = in.width - 1 - my, inY = mx;
            if (c.quarterTurns == 2) inX = in.width - 1 - mx, inY = in.height - 1 - my;
            if (c.quarterTurns == 3) inX = my, inY = in.height - 1 - mx;
            for (int ch = 0; ch < channels; ch++) SampleAt(out, x, y, ch) = SampleAt(in, inX, inY, ch);
        }
    return out;
}

class TurnedAvifTest : public SettingsDirTest, public ::testing::WithParamInterface<TurnedCase> {};

TEST_P(TurnedAvifTest, TheTransformsApplyToColourAndAlphaAlike) {
    const TurnedCase &c = GetParam();
    const int width = 20, height = 12, radius = 3;
    PngImage png;
    png.width = width;
    png.height = height;
    png.colourType = c.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    png.bitDepth = c.bits > 8 ? 16 : 8;
    unsigned full = (1u << png.bitDepth) - 1;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            for (int ch = 0; ch < 3; ch++) png.samples.push_back((x * 3301 + y * 1237 + ch * 7919) % (full + 1));
            if (c.alpha) png.samples.push_back(x < 2 ? full : (x * 4099 + y * 911) % (full + 1));
        }
    WritePng(dir + "in.png", png);
    std::string quiet = " >/dev/null 2>&1";
    ASSERT_EQ(system(("avifenc -l --depth " + std::to_string(c.bits) + " " + c.transforms + " '" + dir + "in.png' '" +
                      dir + "in.avif'" + quiet).c_str()),
              0);
    ASSERT_EQ(system(("avifdec --depth " + std::to_string(png.bitDepth) + " '" + dir + "in.avif' '" + dir +
                      "stored.png'" + quiet).c_str()),
              0);
    PngImage expected = Turned(ReadPng(dir + "stored.png"), c);
    CommandResult run = RunRoundCorners({dir + "in.avif", "-o", dir + "out.png", "--radius", std::to_string(radius),
                                         "--no-smooth", "--background", "#000000", "--settings-dir", dir});
    ASSERT_EQ(run.status, 0) << run.err;
    PngImage got = ReadPng(dir + "out.png");
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    ASSERT_EQ(got.colourType, expected.colourType);
    ASSERT_EQ(got.bitDepth, png.bitDepth);
    // 16-bit samples compared at the file's depth: avifdec and we may scale
    // up by a different rounding.
    for (int y = radius; y < got.height - radius; y++)
        for (int x = 0; x < got.width; x++)
            for (int ch = 0; ch < PngChannels(got.colourType); ch++) {
                unsigned a = SampleAt(got, x, y, ch), b = SampleAt(expected, x, y, ch);
                if (png.bitDepth == 16) a = AtInputDepth(a, 16, c.bits), b = AtInputDepth(b, 16, c.bits);
                ASSERT_EQ(a, b) << "row " << y << ", column " << x << ", channel " << ch;
            }
    if (!c.alpha) return;
    // The alpha is there before JPEG is asked for, as for the file unturned.
    run = RunRoundCorners({dir + "in.avif", "-o", dir + "out.jpg", "--settings-dir", dir});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the image has transparent pixels, which JPEG cannot hold"), std::string::npos) << run.err;
    EXPECT_FALSE(FileExists(dir + "out.jpg"));
}

INSTANTIATE_TEST_SUITE_P(Transforms, TurnedAvifTest, ::testing::ValuesIn(kTurnedCases),
                         [](const ::testing::TestParamInfo<TurnedCase> &info) { return info.param.name; });

class HeifFileTest : public SettingsDirTest {
  protected:
    CommandResult Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--settings-dir", dir});
        return RunRoundCorners(arguments);
    }
};

// The EXIF orientation is made 1: libheif has applied the file's own rotation.
TEST_F(HeifFileTest, IccExifAndXmpAreKeptInEveryDirection) {
    HeifImage heif = HeifFixture(false, 8);
    heif.icc = TestIccProfile("RGB ");
    heif.exif = kExifTurned;
    heif.xmp = kXmp;
    WriteHeif(dir + "in.avif", heif, true, false);
    WriteHeif(dir + "in.heic", heif, false, false);
    for (const char *in : {"in.avif", "in.heic"}) {
        SCOPED_TRACE(in);
        ASSERT_EQ(Run({dir + in, "-o", dir + "out.avif"}).status, 0);
        HeifImage avif = ReadHeif(dir + "out.avif");
        EXPECT_EQ(avif.icc, heif.icc);
        EXPECT_EQ(avif.exif, kExifUpright);
        EXPECT_EQ(avif.xmp, kXmp);
        ASSERT_EQ(Run({dir + in, "-o", dir + "out.png"}).status, 0);
        PngImage png = ReadPng(dir + "out.png");
        EXPECT_EQ(png.icc, heif.icc);
        EXPECT_EQ(png.exif, kExifUpright);
        EXPECT_EQ(png.xmp, kXmp);
    }
    // And from PNG into AVIF.
    ASSERT_EQ(Run({dir + "out.png", "-o", dir + "again.avif"}).status, 0);
    HeifImage again = ReadHeif(dir + "again.avif");
    EXPECT_EQ(again.icc, heif.icc);
    EXPECT_EQ(again.exif, kExifUpright);
    EXPECT_EQ(again.xmp, kXmp);
}

TEST_F(HeifFileTest, TransparentCornersAndFormatNameTheAvifOutput) {
    PngImage png;
    png.width = kWidth;
    png.height = kHeight;
    for (int i = 0; i < kWidth * kHeight * 3; i++) png.samples.push_back((i * 7) & 0xFF);
    WritePng(dir + "in.png", png);
    ASSERT_EQ(Run({dir + "in.png", "--out-dir", dir + "web", "--format", "avif", "--transparent", "--lossless"}).status,
              0);
    HeifImage avif = ReadHeif(dir + "web/in.avif");
    ASSERT_TRUE(avif.alpha);
    EXPECT_EQ(HeifSample(avif, 0, 0, 3), 0u);
    EXPECT_EQ(HeifSample(avif, kWidth / 2, kHeight / 2, 3), 255u);
    EXPECT_EQ(HeifSample(avif, kWidth / 2, kHeight / 2, 0), SampleAt(png, kWidth / 2, kHeight / 2, 0));
}

// The file with its items' coded bytes taken away: every extent length in
// iloc (version 0 or 1, as libheif writes it) made 0, the boxes' sizes kept.
static std::string WithoutItemData(std::string file) {
    size_t at = file.find("iloc");
    EXPECT_NE(at, std::string::npos);
    at += 4;
    auto read = [&](int bytes) {
        unsigned long long value = 0;
        for (int i = 0; i < bytes; i++) value = value << 8 | static_cast<unsigned char>(file.at(at++));
        return value;
    };
    int version = static_cast<int>(read(1));
    at += 3;
    int sizes = static_cast<int>(read(1)), more = static_cast<int>(read(1));
    int index = version == 0 ? 0 : more & 15;
    unsigned long long items = read(2);
    for (unsigned long long i = 0; i < items; i++) {
        at += 2 + (version > 0 ? 2 : 0) + 2 + (more >> 4);  // id, construction method, data reference, base offset
        unsigned long long extents = read(2);
        for (unsigned long long e = 0; e < extents; e++) {
            at += index + (sizes >> 4);
            file.replace(at, sizes & 15, std::string(sizes & 15, '\0'));
            at += sizes & 15;
        }
    }
    return file;
}

TEST_F(HeifFileTest, RefusalsSayWhyAndWriteNothing) {
    std::string avif = EncodeHeif(HeifFixture(false, 8), true, true);
    std::string heic = EncodeHeif(HeifFixture(false, 8), false, false);
    WriteBytes(dir + "in.heic", heic);
    WriteBytes(dir + "truncated.avif", avif.substr(0, avif.size() * 2 / 3));
    WriteBytes(dir + "truncated.heic", heic.substr(0, heic.size() * 2 / 3));
    // The picture and its alpha without a byte of coded data, which libheif
    // would hand to its AV1 decoder as they are.
    WriteBytes(dir + "empty.avif", WithoutItemData(EncodeHeif(HeifFixture(true, 8), true, true)));
    // A sequence's file names its kind in its ftyp box: the major brand avis.
    std::string sequence = avif;
    sequence.replace(8, 4, "avis");
    WriteBytes(dir + "sequence.avif", sequence);
    // Mirrored above 8 bits with an alpha item that carries the mirroring
    // too (as libheif writes it): libheif mirrors that alpha itself, and
    // cannot above 8 bits.
    HeifImage mirrored = HeifFixture(true, 12);
    mirrored.orientation = heif_orientation_flip_vertically;
    WriteHeif(dir + "mirrored.avif", mirrored, true, true);
    struct Row {
        std::vector<std::string> arguments;
        int status;
        const char *message;  // the start of the message after "roundcorners: "
    } const rows[] = {
        {{"@truncated.avif", "-o", "@out.png"}, 1, "@truncated.avif: damaged AVIF: "},
        {{"@truncated.heic", "-o", "@out.png"}, 1, "@truncated.heic: damaged HEIC: "},
        {{"@empty.avif", "-o", "@out.png"}, 1, "@empty.avif: damaged AVIF: a picture item has no coded data"},
        {{"@sequence.avif", "-o", "@out.avif"}, 1,
         "@sequence.avif: AVIF image sequences (animations) are not supported (only the first frame would be kept)"},
        {{"@mirrored.avif", "-o", "@out.png"}, 1,
         "@mirrored.avif: AVIF files mirrored (imir) deeper than 8 bits with an alpha mirrored with them are not "
         "supported"},
        {{"@in.heic", "--out-dir", "@out"}, 1, "@in.heic: HEIC is read, not written: write JPEG, PNG, WebP or AVIF"},
        {{"@in.heic", "--in-place"}, 1, "@in.heic: HEIC is read, not written"},
        {{"@in.heic", "-o", "@out.heic"}, 2, "HEIC is read, not written: write JPEG, PNG, WebP or AVIF"},
        {{"@in.heic", "-o", "@out.jpg", "--lossless"}, 2, "JPEG cannot be lossless: write PNG, WebP or AVIF"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> arguments;
        for (const std::string &argument : row.arguments)
            arguments.push_back(argument[0] == '@' ? dir + argument.substr(1) : argument);
        std::string message = row.message[0] == '@' ? dir + (row.message + 1) : row.message;
        CommandResult run = Run(arguments);
        EXPECT_EQ(run.status, row.status) << message;
        EXPECT_EQ(run.err.rfind("roundcorners: " + message, 0), 0u) << run.err;
        EXPECT_FALSE(FileExists(dir + "out.png") || FileExists(dir + "out.avif") || FileExists(dir + "out/in.heic") ||
                     FileExists(dir + "out.heic") || FileExists(dir + "out.jpg"))
            << message;
    }
    EXPECT_EQ(ReadBytes(dir + "in.heic"), heic);
}

// Transparent corners: every pixel the plug-in blends with the background
// comes out with the share of image as its alpha, such that laid over black
// and over white it gives back what the plug-in itself draws with those
// backgrounds (checked against the in-memory test host running FilterProc
// twice); every other pixel keeps its exact samples and its own alpha.
#include "host/transparent.h"
#include "plugin/host_interface.h"
#include "tests/host/image_files.h"
#include "tests/host/webp_files.h"
#include "tests/native/test_dir.h"

static const int kWidth = 23, kHeight = 17, kRadius = 6;

static const int G = PNG_COLOR_TYPE_GRAY, GA = PNG_COLOR_TYPE_GRAY_ALPHA, RGB = PNG_COLOR_TYPE_RGB,
                 RGBA = PNG_COLOR_TYPE_RGB_ALPHA, PAL = PNG_COLOR_TYPE_PALETTE;

struct TransparentCase {
    const char *name;
    int colourType, bitDepth;
    int paletteSize;  // palette images
    bool key;         // a tRNS colour key on some corner pixels
    int smooth;
    const char *output;  // the output's extension
    int outColourType, outBitDepth;  // PNG output
};

static void PrintTo(const TransparentCase &c, std::ostream *out) { *out << c.name; }

static const TransparentCase kCases[] = {
    {"gray1_to_gray_alpha8", G, 1, 0, false, 1, "png", GA, 8},
    {"gray1_unsmoothed", G, 1, 0, false, 0, "png", GA, 8},
    {"gray8", G, 8, 0, false, 1, "png", GA, 8},
    {"gray16", G, 16, 0, false, 1, "png", GA, 16},
    {"gray_alpha8_alpha_combined", GA, 8, 0, false, 1, "png", GA, 8},
    {"rgb8", RGB, 8, 0, false, 1, "png", RGBA, 8},
    {"rgb8_unsmoothed", RGB, 8, 0, false, 0, "png", RGBA, 8},
    {"rgb16", RGB, 16, 0, false, 1, "png", RGBA, 16},
    {"rgb8_key_becomes_alpha", RGB, 8, 0, true, 1, "png", RGBA, 8},
    {"rgba8_alpha_combined", RGBA, 8, 0, false, 1, "png", RGBA, 8},
    {"rgba16_alpha_combined", RGBA, 16, 0, false, 0, "png", RGBA, 16},
    {"palette4_entries_with_alpha", PAL, 4, 16, false, 1, "png", PAL, 8},
    {"palette2_unsmoothed", PAL, 2, 3, false, 0, "png", PAL, 2},
    {"palette8_full_becomes_rgba", PAL, 8, 256, false, 1, "png", RGBA, 8},
    {"rgb8_to_webp", RGB, 8, 0, false, 1, "webp", 0, 0},
    {"gray_alpha8_to_webp", GA, 8, 0, false, 0, "webp", 0, 0},
};

static unsigned FixtureSample(const TransparentCase &c, int x, int y, int channel) {
    if (c.colourType == PAL) return (x * 5 + y * 3) % c.paletteSize;
    unsigned full = (1u << c.bitDepth) - 1;
    bool alphaChannel = (c.colourType == GA && channel == 1) || (c.colourType == RGBA && channel == 3);
    // Alpha from clear to opaque across the image, fully opaque in the middle.
    if (alphaChannel) return x > kWidth / 3 && x < 2 * kWidth / 3 ? full : full * ((x + y) % 5) / 4;
    return (x * 37 + y * 91 + channel * 53) % (full + 1);
}

static PngImage Fixture(const TransparentCase &c) {
    PngImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.colourType = c.colourType;
    image.bitDepth = c.bitDepth;
    for (int i = 0; i < c.paletteSize; i++)
        image.palette.push_back({static_cast<png_byte>(i * 67), static_cast<png_byte>(i * 131 + 40),
                                 static_cast<png_byte>(i * 29 + 7)});
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            for (int ch = 0; ch < PngChannels(c.colourType); ch++) image.samples.push_back(FixtureSample(c, x, y, ch));
    if (c.key) {
        image.hasKey = true;
        image.key.red = 7;
        image.key.green = 8;
        image.key.blue = 9;
        int spots[][2] = {{0, 0}, {1, 1}, {kWidth - 1, 0}, {kWidth / 2, kHeight / 2}};
        for (auto &spot : spots)
            for (int ch = 0; ch < 3; ch++) SampleAt(image, spot[0], spot[1], ch) = 7 + ch;
    }
    return image;
}

// The output as colours, whichever kind it is.
static Colour OutputColour(const std::string &kind, const PngImage &png, const WebpImage &webp, int x, int y) {
    if (kind == "png") return ColourAt(png, x, y);
    const unsigned char *p = WebpPixel(webp, x, y);
    return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, webp.alpha ? p[3] / 255.0 : 1.0};
}

// "" when the pixel is right. A pixel blended with the background has, as
// its coverage, 255 less the background's share the two runs show (the mean
// of the three channels' differences); laid over black and over white with
// that coverage its colour gives back the two runs' results within rounding,
// and its alpha is its own times the coverage. Any other pixel is as it was.
static std::string CheckPixel(Colour in, Colour got, const unsigned char *before, const unsigned char *black,
                              const unsigned char *white, int outDepth) {
    std::ostringstream note;
    bool alone = memcmp(black, before, 3) == 0 && memcmp(white, before, 3) == 0;
    if (alone) {
        if (!(got == in)) note << "left alone: expected " << in << ", got " << got;
        return note.str();
    }
    int share = ((white[0] - black[0]) + (white[1] - black[1]) + (white[2] - black[2]) + 1) / 3;
    int coverage = 255 - share;
    double full = (1u << outDepth) - 1;
    double alpha = std::floor((std::lround(in.alpha * full) * coverage + 127) / 255) / full;
    if (got.alpha != alpha) note << "alpha " << got.alpha * 255 << " instead of " << alpha * 255 << "; ";
    double colour[3] = {got.blue * 255, got.green * 255, got.red * 255};
    for (int c = 0; c < 3; c++) {
        double overBlack = colour[c] * coverage / 255, overWhite = overBlack + 255 - coverage;
        if (std::fabs(overBlack - black[c]) > 1.5 || std::fabs(overWhite - white[c]) > 1.5)
            note << "channel " << c << ": " << colour[c] << " at coverage " << coverage << " gives " << overBlack
                 << " and " << overWhite << " for " << int(black[c]) << " and " << int(white[c]) << "; ";
    }
    return note.str();
}

class TransparentTest : public SettingsDirTest, public ::testing::WithParamInterface<TransparentCase> {
  protected:
    // The plug-in's result on the image with the given background.
    Image FilterResult(const Image &image, COLORREF background, int smooth) {
        WriteSettings(SettingsWith(kRadius, smooth, background));
        MemoryHost host;
        host.image = image;
        EXPECT_EQ(RunFilterOn(FilterProc, host, reinterpret_cast<HWND>(1), dir), 1);
        return host.image;
    }
};

TEST_P(TransparentTest, BlendedPixelsTakeTheImageShareAsAlphaAndTheOthersStay) {
    const TransparentCase &c = GetParam();
    PngImage input = Fixture(c);
    WritePng(dir + "in.png", input);
    Image before = BgrOf(input);
    Image black = FilterResult(before, 0x000000, c.smooth);
    Image white = FilterResult(before, 0xFFFFFF, c.smooth);
    // The stored background is neither: the two runs make their own.
    WriteSettings(SettingsWith(kRadius, c.smooth, 0x336699));
    std::string out = dir + "out." + c.output;

    CommandResult run = RunRoundCorners({dir + "in.png", "--transparent", "-o", out, "--settings-dir", dir});
    ASSERT_EQ(run.status, 0) << run.err;
    PngImage png;
    WebpImage webp;
    int outDepth = 8;
    if (std::string(c.output) == "png") {
        png = ReadPng(out);
        EXPECT_EQ(png.colourType, c.outColourType);
        EXPECT_EQ(png.bitDepth, c.outBitDepth);
        EXPECT_FALSE(png.hasKey);
        outDepth = png.colourType == PAL ? 8 : png.bitDepth;
    } else {
        webp = ReadWebp(out);
        EXPECT_TRUE(webp.alpha);
        EXPECT_TRUE(webp.lossless);
    }
    int blended = 0;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            std::string wrong = CheckPixel(ColourAt(input, x, y), OutputColour(c.output, png, webp, x, y),
                                           before.Pixel(x, y), black.Pixel(x, y), white.Pixel(x, y), outDepth);
            ASSERT_EQ(wrong, "") << "row " << y << ", column " << x;
            blended += memcmp(black.Pixel(x, y), white.Pixel(x, y), 3) != 0;
        }
    EXPECT_GE(blended, 4 * 4);
    // See-through in the very corners (smoothing leaves a little there).
    EXPECT_LT(OutputColour(c.output, png, webp, 0, kHeight - 1).alpha, 0.2);
    EXPECT_EQ(OutputColour(c.output, png, webp, kWidth / 2, kHeight / 2), ColourAt(input, kWidth / 2, kHeight / 2));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransparentTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TransparentCase> &info) { return info.param.name; });

// The separation on single pixels (blue, green, red): the three channels'
// differences may disagree by the plug-in's rounding.
TEST(SeparateCoverageTest, AlphaIsTheImageShareAndColourTheBlackResultOverIt) {
    struct Row {
        unsigned char before[3], black[3], white[3];
        unsigned char colour[3], coverage;
    } rows[] = {
        {{10, 20, 30}, {10, 20, 30}, {10, 20, 30}, {10, 20, 30}, 255},      // left alone
        {{10, 20, 30}, {0, 0, 0}, {255, 255, 255}, {0, 0, 0}, 0},           // all background
        {{200, 100, 50}, {100, 50, 25}, {227, 177, 152}, {199, 100, 50}, 128},  // half and half
        {{200, 100, 50}, {100, 50, 25}, {227, 178, 153}, {201, 100, 50}, 127},  // differences 127, 128, 128
        {{0, 0, 0}, {0, 0, 0}, {64, 64, 64}, {0, 0, 0}, 191},               // black image: only white shows it
        {{9, 9, 9}, {12, 12, 12}, {12, 12, 12}, {12, 12, 12}, 255},         // smoothed inside: opaque, new colour
    };
    for (const Row &row : rows) {
        unsigned char colour[3], coverage;
        SeparateCoverage(row.before, row.black, row.white, 1, colour, &coverage);
        EXPECT_EQ(coverage, row.coverage) << int(row.white[0]);
        EXPECT_EQ(std::vector<int>(colour, colour + 3), std::vector<int>(row.colour, row.colour + 3))
            << int(row.white[0]);
    }
}

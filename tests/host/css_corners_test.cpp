// Corners drawn as CSS draws them, through the whole road of the command:
// each corner pixel against its exact share inside the shape, worked out
// here in closed form (bevel and notch), the pixels outside every corner's
// box left alone, a JPEG's blocks outside the boxes kept as they were coded
// (read with libjpeg), and the combinations the command refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "tests/host/heif_files.h"
#include "tests/host/image_files.h"
#include "tests/host/test_files.h"
#include "tests/host/webp_files.h"
#include "tests/native/test_dir.h"

namespace {

enum Shape { BEVEL, NOTCH, SQUARE };

// The share of pixel (i, j) of a corner's frame (columns and rows counted
// from the corner inward) inside a corner of radius r: a bevel cuts along
// x + y = r, a notch cuts the whole box, a square nothing.
double Inside(Shape shape, double r, int i, int j) {
    if (i >= r || j >= r || shape == SQUARE) return 1;
    if (shape == NOTCH) return 1 - std::min(1.0, r - i) * std::min(1.0, r - j);
    double s = r - i - j;  // how far the cut line passes beyond the pixel's outer corner
    double cut = s <= 0 ? 0 : s <= 1 ? s * s / 2 : s <= 2 ? 1 - (2 - s) * (2 - s) / 2 : 1;
    return 1 - cut;
}

struct PaintCase {
    const char *name;
    int width, height;
    const char *radius, *shape;
    double r[4];      // each corner's radius in pixels, top-left, top-right, bottom-right, bottom-left
    Shape shapes[4];
    bool transparent;
    unsigned background;  // 0xRRGGBB, when not transparent
};

void PrintTo(const PaintCase &c, std::ostream *out) { *out << c.name; }

const PaintCase kPaintCases[] = {
    {"bevel_over_background", 40, 30, "12", "bevel", {12, 12, 12, 12}, {BEVEL, BEVEL, BEVEL, BEVEL}, false, 0x203040},
    {"bevel_transparent", 40, 30, "12", "bevel", {12, 12, 12, 12}, {BEVEL, BEVEL, BEVEL, BEVEL}, true, 0},
    {"mix_over_background", 48, 36, "10 14 8 6", "bevel notch square bevel", {10, 14, 8, 6},
     {BEVEL, NOTCH, SQUARE, BEVEL}, false, 0x9060C0},
    {"mix_transparent", 48, 36, "10 14 8 6", "bevel notch square bevel", {10, 14, 8, 6},
     {BEVEL, NOTCH, SQUARE, BEVEL}, true, 0},
    // CSS's percentages: 25% of the width and 37.5% of the height are both
    // 12 (of the shorter side, the first would be 8).
    {"percent_of_each_side", 48, 32, "25% / 37.5%", "bevel", {12, 12, 12, 12}, {BEVEL, BEVEL, BEVEL, BEVEL}, false,
     0xFFFFFF},
    {"max_notch_transparent", 30, 20, "max", "notch", {10, 10, 10, 10}, {NOTCH, NOTCH, NOTCH, NOTCH}, true, 0},
    // Fractions: the boxes' last row and column are cut in part, and held.
    {"fractions_over_background", 40, 30, "10.5 7.25", "bevel notch", {10.5, 7.25, 10.5, 7.25},
     {BEVEL, NOTCH, BEVEL, NOTCH}, false, 0x0A0B0C},
    {"fractions_transparent", 40, 30, "10.5 7.25", "bevel notch", {10.5, 7.25, 10.5, 7.25},
     {BEVEL, NOTCH, BEVEL, NOTCH}, true, 0},
};

// Which corner's frame pixel (x, y) lies in, and its place there; -1 when it
// lies in no corner's box.
int CornerOf(const PaintCase &c, int x, int y, int *i, int *j) {
    for (int corner = 0; corner < 4; corner++) {
        bool left = corner == 0 || corner == 3, top = corner < 2;
        *i = left ? x : c.width - 1 - x;
        *j = top ? y : c.height - 1 - y;
        if (*i < c.r[corner] && *j < c.r[corner]) return corner;
    }
    return -1;
}

// A value rounded to nearest, either way at a tie (the share's last bits
// decide which).
bool RoundedFrom(double exact, double got) { return std::fabs(got - exact) <= 0.5 + 1e-9; }

// "" when the output pixel is what a browser composites from the input's
// and the share inside.
std::string CheckPixel(const PaintCase &c, double inside, const PngImage &in, const PngImage &out, int x, int y) {
    std::ostringstream why;
    for (int channel = 0; channel < 3; channel++) {
        double p = SampleAt(in, x, y, channel);
        double background = c.background >> (16 - 8 * channel) & 0xFF;
        double exact = c.transparent ? p : inside * p + (1 - inside) * background;
        // A wholly transparent pixel's colour says nothing.
        bool shown = !c.transparent || inside > 0;
        if (shown && !RoundedFrom(exact, SampleAt(out, x, y, channel)))
            why << "channel " << channel << " " << SampleAt(out, x, y, channel) << " for " << exact << "; ";
    }
    if (c.transparent && !RoundedFrom(255 * inside, SampleAt(out, x, y, 3)))
        why << "alpha " << SampleAt(out, x, y, 3) << " for " << 255 * inside;
    return why.str();
}

class CssPaintTest : public SettingsDirTest, public ::testing::WithParamInterface<PaintCase> {};

TEST_P(CssPaintTest, EachCornerPixelTakesItsExactShareAndTheRestStays) {
    const PaintCase &c = GetParam();
    PngImage input = PatternPng(c.width, c.height);
    WritePng(dir + "in.png", input);
    char background[8];
    snprintf(background, sizeof background, "%06X", c.background);
    std::vector<std::string> args = {dir + "in.png", "-o", dir + "out.png", "--settings-dir", dir,
                                     "--radius", c.radius, "--corner-shape", c.shape, "--background", background};
    if (c.transparent) args.push_back("--transparent");
    CommandResult run = RunRoundCorners(args);
    ASSERT_EQ(run.status, 0) << run.err;
    PngImage out = ReadPng(dir + "out.png");
    ASSERT_EQ(out.colourType, c.transparent ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    int wrong = 0;
    for (int y = 0; y < c.height; y++)
        for (int x = 0; x < c.width; x++) {
            int i, j;
            int corner = CornerOf(c, x, y, &i, &j);
            double inside = corner < 0 ? 1 : Inside(c.shapes[corner], c.r[corner], i, j);
            std::string why = CheckPixel(c, inside, input, out, x, y);
            if (!why.empty() && wrong++ < 5) ADD_FAILURE() << "(" << x << ", " << y << "): " << why;
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CssPaintTest, ::testing::ValuesIn(kPaintCases),
                         [](const ::testing::TestParamInfo<PaintCase> &info) { return std::string(info.param.name); });

struct JpegCase {
    const char *name;
    int width, height;
    const char *radius, *shape;  // shape null: --edge css
    int boxWidth[4], boxHeight[4];  // each corner's box in whole pixels, as CSS resolves the radii
    bool subsampled;
};

void PrintTo(const JpegCase &c, std::ostream *out) { *out << c.name; }

const JpegCase kJpegCases[] = {
    {"bevel_elliptic_420", 200, 120, "48 / 24", "bevel", {48, 48, 48, 48}, {24, 24, 24, 24}, true},
    {"four_shapes_444", 160, 144, "30 20 40 10 / 16 30 20 40", "scoop round notch squircle", {30, 20, 40, 10},
     {16, 30, 20, 40}, false},
    // 25% of 203 is 50.75 and of 101 25.25: boxes of 51 x 26.
    {"percent_superellipse_420", 203, 101, "25%", "superellipse(3)", {51, 51, 51, 51}, {26, 26, 26, 26}, true},
    {"edge_css_plain_444", 120, 88, "20", nullptr, {20, 20, 20, 20}, {20, 20, 20, 20}, false},
};

// Whether the rectangle of pixels [x0, x1) x [y0, y1) meets a corner's box.
bool MeetsACorner(const JpegCase &c, int x0, int y0, int x1, int y1) {
    for (int corner = 0; corner < 4; corner++) {
        bool left = corner == 0 || corner == 3, top = corner < 2;
        int bx0 = left ? 0 : c.width - c.boxWidth[corner], bx1 = left ? c.boxWidth[corner] : c.width;
        int by0 = top ? 0 : c.height - c.boxHeight[corner], by1 = top ? c.boxHeight[corner] : c.height;
        if (x0 < bx1 && bx0 < x1 && y0 < by1 && by0 < y1) return true;
    }
    return false;
}

// The MCU's blocks of every component, equal in both files.
bool SameMcu(const JpegBlocks &a, const JpegBlocks &b, int mx, int my) {
    for (size_t k = 0; k < a.components.size(); k++) {
        const JpegBlocks::Component &p = a.components[k], &q = b.components[k];
        for (int by = my * p.v; by < (my + 1) * p.v && by < p.rows; by++)
            for (int bx = mx * p.h; bx < (mx + 1) * p.h && bx < p.columns; bx++)
                if (memcmp(p.Block(bx, by), q.Block(bx, by), DCTSIZE2 * sizeof(JCOEF)) != 0) return false;
    }
    return true;
}

class CssJpegTest : public SettingsDirTest, public ::testing::WithParamInterface<JpegCase> {};

TEST_P(CssJpegTest, EveryMcuOutsideTheCornersKeepsItsCoefficients) {
    const JpegCase &c = GetParam();
    WriteJpeg(dir + "in.jpg", PatternJpeg(c.width, c.height), 90, c.subsampled);
    std::vector<std::string> args = {dir + "in.jpg", "-o", dir + "out.jpg", "--settings-dir", dir, "--radius",
                                     c.radius};
    if (c.shape != nullptr) args.insert(args.end(), {"--corner-shape", c.shape});
    else args.insert(args.end(), {"--edge", "css"});
    CommandResult run = RunRoundCorners(args);
    ASSERT_EQ(run.status, 0) << run.err;
    JpegBlocks in = ReadJpegBlocks(dir + "in.jpg"), out = ReadJpegBlocks(dir + "out.jpg");
    ASSERT_EQ(in.components.size(), out.components.size());
    int mcu = 8 * in.maxH, mcuRows = (c.height + mcu - 1) / mcu, mcuColumns = (c.width + mcu - 1) / mcu;
    int changed = 0;
    for (int my = 0; my < mcuRows; my++)
        for (int mx = 0; mx < mcuColumns; mx++) {
            bool same = SameMcu(in, out, mx, my);
            changed += !same;
            bool outside = !MeetsACorner(c, mx * mcu, my * mcu, (mx + 1) * mcu, (my + 1) * mcu);
            EXPECT_TRUE(same || !outside) << "MCU (" << mx << ", " << my << ") lies outside every corner and changed";
        }
    EXPECT_GT(changed, 0) << "no corner was painted";
    // The outermost pixel of each corner is background (white) after decoding.
    JpegImage decoded = ReadJpeg(dir + "out.jpg");
    int corners[4][2] = {{0, 0}, {c.width - 1, 0}, {c.width - 1, c.height - 1}, {0, c.height - 1}};
    for (auto &at : corners)
        for (int channel = 0; channel < 3; channel++)
            EXPECT_GE(decoded.samples[(static_cast<size_t>(at[1]) * c.width + at[0]) * 3 + channel], 200)
                << at[0] << ", " << at[1];
}

INSTANTIATE_TEST_SUITE_P(Shapes, CssJpegTest, ::testing::ValuesIn(kJpegCases),
                         [](const ::testing::TestParamInfo<JpegCase> &info) { return std::string(info.param.name); });

class CssOptionsTest : public SettingsDirTest {};

// The same picture rounded two ways gives the same bytes, or not: the
// painters are chosen as the help says.
TEST_F(CssOptionsTest, ThePainterIsChosenAsTheHelpSays) {
    WritePng(dir + "in.png", PatternPng(50, 40));
    const struct {
        std::vector<std::string> a, b;
        bool same;
    } rows[] = {
        {{"--radius", "12", "--edge", "css"}, {"--radius", "12", "--corner-shape", "round"}, true},
        {{"--radius", "12", "--corner-shape", "bevel", "--no-smooth"}, {"--radius", "12", "--corner-shape", "bevel"},
         true},
        {{"--radius", "12 / 12"}, {"--radius", "12", "--edge", "css"}, true},
        {{"--radius", "12,0", "--edge", "css"}, {"--radius", "12 0 12 0", "--corner-shape", "round"}, true},
        {{"--radius", "12"}, {"--radius", "12", "--edge", "plugin"}, true},
        {{"--radius", "12"}, {"--radius", "12", "--edge", "css"}, false},
        {{"--radius", "10%", "--edge", "css"}, {"--radius", "5 / 4", "--edge", "css"}, true},
    };
    for (const auto &row : rows) {
        std::string outputs[2];
        int n = 0;
        for (const auto *args : {&row.a, &row.b}) {
            outputs[n] = dir + "out" + std::to_string(n) + ".png";
            std::vector<std::string> all = {dir + "in.png", "-o", outputs[n++], "--settings-dir", dir};
            all.insert(all.end(), args->begin(), args->end());
            CommandResult run = RunRoundCorners(all);
            ASSERT_EQ(run.status, 0) << run.err;
        }
        EXPECT_EQ(ReadBytes(outputs[0]) == ReadBytes(outputs[1]), row.same) << row.a[1] << " " << row.a.back();
    }
}

// A lossless output, read by its own library.
struct Decoded {
    std::string kind;
    PngImage png;
    WebpImage webp;
    HeifImage heif;
    Decoded(const std::string &path, const std::string &k) : kind(k) {
        if (kind == "png") png = ReadPng(path);
        if (kind == "webp") webp = ReadWebp(path);
        if (kind == "avif") heif = ReadHeif(path);
    }
    unsigned Sample(int x, int y, int c) const {
        if (kind == "png") return SampleAt(png, x, y, c);
        if (kind == "webp") return WebpPixel(webp, x, y)[c];
        return HeifSample(heif, x, y, c);
    }
};

// Every lossless road carries the painted corners as the PNG splice does:
// WebP and AVIF encoded whole, and PNG compressed anew.
TEST_F(CssOptionsTest, EveryLosslessOutputHoldsThePngsPixels) {
    const int width = 48, height = 36;
    WritePng(dir + "in.png", PatternPng(width, height));
    const struct {
        const char *kind;
        std::vector<std::string> args;
        bool transparent;
    } rows[] = {
        {"webp", {"--lossless"}, false},
        {"webp", {"--lossless", "--transparent"}, true},
        {"avif", {"--lossless"}, false},
        {"png", {"--recompress"}, false},
        {"png", {"--recompress", "--transparent"}, true},
    };
    for (const auto &row : rows) {
        std::vector<std::string> common = {dir + "in.png", "--settings-dir", dir, "--radius", "10 14 8 6 / 12",
                                           "--corner-shape", "bevel notch squircle scoop"};
        if (row.transparent) common.push_back("--transparent");
        std::vector<std::string> reference = common, other = common;
        reference.insert(reference.end(), {"-o", dir + "reference.png"});
        std::string path = dir + "out." + row.kind + std::to_string(&row - rows);
        other.insert(other.end(), {"-o", path, "--format", row.kind});
        other.insert(other.end(), row.args.begin(), row.args.end());
        for (const auto &args : {reference, other}) {
            CommandResult run = RunRoundCorners(args);
            ASSERT_EQ(run.status, 0) << run.err;
        }
        Decoded want(dir + "reference.png", "png"), got(path, row.kind);
        int mismatches = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                for (int c = 0; c < (row.transparent ? 4 : 3); c++) {
                    // A wholly transparent pixel's colour is the encoder's to drop.
                    bool hidden = row.transparent && c < 3 && want.Sample(x, y, 3) == 0;
                    if (want.Sample(x, y, c) != got.Sample(x, y, c) && !hidden && mismatches++ < 5)
                        ADD_FAILURE() << row.kind << " " << row.args.back() << " (" << x << ", " << y << ") channel "
                                      << c << ": " << got.Sample(x, y, c) << " instead of " << want.Sample(x, y, c);
                }
    }
}

TEST_F(CssOptionsTest, BadValuesAndCombinationsAreRefusedWithTheirReason) {
    WritePng(dir + "in.png", PatternPng(20, 20));
    const struct {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"--radius", "10/5/2", "--corner-shape", "round"},
         "--radius wants at most one '/' between horizontal and vertical radii, not '10/5/2'"},
        {{"--radius", "10 20 30 40 50 / 5"}, "--radius wants 1 to 4 values before '/', not 5"},
        {{"--radius", "10 / -5"}, "--radius wants each value as pixels, a percentage or max"},
        {{"--radius", "10.5"},
         "--radius wants 1 to 4 values, each pixels, max or N% up to 100% (40, 40,0 or max,max,0,0), not '10.5'"},
        {{"--radius", "150%", "--edge", "plugin"}, "--radius wants 1 to 4 values"},
        {{"--corner-shape", "oval"},
         "--corner-shape wants round, squircle, bevel, scoop, notch, square or superellipse(K), not 'oval'"},
        {{"--corner-shape", "superellipse(1"}, "--corner-shape wants a ')' to close 'superellipse(1'"},
        {{"--edge", "round"}, "--edge wants plugin or css, not 'round'"},
        {{"--save", "--corner-shape", "bevel"}, "--save stores the filter's settings"},
        {{"--save", "--radius", "40 / 20"}, "--save stores the filter's settings"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> all = {dir + "in.png", "-o", dir + "out.png", "--settings-dir", dir};
        all.insert(all.end(), row.args.begin(), row.args.end());
        CommandResult run = RunRoundCorners(all);
        EXPECT_EQ(run.status, 2) << row.args[1];
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_FALSE(FileExists(dir + "out.png")) << row.args[1];
    }
    // Fractions and percentages past 100 are CSS's to draw, when asked for.
    CommandResult taken = RunRoundCorners({dir + "in.png", "-o", dir + "out.png", "--settings-dir", dir, "--radius",
                                           "7.5 150%", "--edge", "css"});
    EXPECT_EQ(taken.status, 0) << taken.err;
}

}  // namespace

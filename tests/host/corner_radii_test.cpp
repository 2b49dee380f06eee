// A radius per corner, max and percentages: each corner of the result is
// exactly that corner of a run with its own radius, every other pixel is the
// input's, and the size-dependent radii come out as the numbers they stand for.
#include "host/corner_radii.h"
#include "tests/host/image_files.h"
#include "tests/native/test_dir.h"

static PngImage Picture(int width, int height) {
    PngImage image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < 3; c++) image.samples.push_back((x * 29 + y * 13 + c * 70) & 0xFF);
    return image;
}

static JpegImage JpegPicture(int width, int height) {
    JpegImage image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < 3; c++) image.samples.push_back(static_cast<unsigned char>((x * 3 + y * 5 + c * 70) & 0xFF));
    return image;
}

// A failed parse is reported through EXPECT_TRUE but does not stop the test, so the caller still
// gets whatever list the failed parse left behind.
static RadiusList ParsedList(const char *text) {
    RadiusList list;
    std::string error;
    EXPECT_TRUE(ParseRadiusList(text, &list, &error)) << error;
    return list;
}

// One parameterised case: the image size, the radius list as it is passed to --radius (one to four
// comma-separated values), and the input format.
struct PerCornerCase {
    const char *name;
    int width, height;
    const char *radii;
    const char *kind;  // "png", or "jpeg": its own coefficients kept, only changed blocks coded anew
};

// The sizes put radii at or near half a side, or equal to a whole side. Some sides are odd, and
// one tall band leaves untouched rows between the top and bottom corners.
static const PerCornerCase kPerCornerCases[] = {
    {"square_top_two", 24, 24, "8,8,0,0", "png"},
    {"square_two_values", 24, 24, "9,3", "png"},
    {"wide_three_values", 40, 18, "9,0,5", "png"},
    {"tall_four_values", 16, 37, "2,7,0,8", "png"},
    {"odd_sides_near_half", 15, 11, "7,5,6,4", "png"},
    {"radius_equal_to_the_height", 30, 12, "12,0,3,0", "png"},
    {"radius_equal_to_the_width", 12, 30, "0,12", "png"},
    {"tall_band_with_rows_between", 20, 90, "6,0,0,9", "png"},
    {"jpeg_kept_coefficients", 64, 48, "16,0,8,4", "jpeg"},
};

// This lets gtest print the case's name instead of its bytes in failure messages.
static void PrintTo(const PerCornerCase &c, std::ostream *out) { *out << c.name; }

// Which corner (host/corner_radii.h) the pixel's quadrant is; the middle
// column and row of odd sides go left and up.
static Corner CornerOf(int x, int y, int width, int height) {
    // (width + 1) / 2 puts the middle column of an odd side on the left. For example, width 15
    // gives 8, so columns 0 to 7 are left and 8 to 14 are right.
    bool left = x < (width + 1) / 2, top = y < (height + 1) / 2;
    return top ? (left ? CORNER_TOP_LEFT : CORNER_TOP_RIGHT) : (left ? CORNER_BOTTOM_LEFT : CORNER_BOTTOM_RIGHT);
}

// This runs the tool on the case's input once with the whole list and once per corner with that
// corner's radius alone. `input` must be set before Round is called.
class PerCornerTest : public SettingsDirTest, public ::testing::WithParamInterface<PerCornerCase> {
  protected:
    // The output's pixels, as colours with alpha.
    std::vector<Colour> Round(const std::string &radius, int smooth, bool transparent, const std::string &name) {
        const PerCornerCase &c = GetParam();
        // A transparent run always writes PNG. Otherwise the output keeps the input's format.
        std::string out = dir + name + (transparent ? ".png" : std::string(".") + c.kind);
        std::vector<std::string> arguments = {input, "-o", out, "--radius", radius, "--settings-dir", dir,
                                              smooth ? "--smooth" : "--no-smooth"};
        if (transparent) arguments.push_back("--transparent");
        CommandResult run = RunRoundCorners(arguments);
        EXPECT_EQ(run.status, 0) << radius << ": " << run.err;
        return Colours(out, transparent || std::string(c.kind) == "png");
    }
    // PNGs are read with their alpha. JPEG pixels are converted through BgrOf and get 1.0 as the
    // last argument of ColourOf.
    std::vector<Colour> Colours(const std::string &path, bool png) {
        std::vector<Colour> colours;
        if (png) {
            PngImage image = ReadPng(path);
            for (int y = 0; y < image.height; y++)
                for (int x = 0; x < image.width; x++) colours.push_back(ColourAt(image, x, y));
            return colours;
        }
        Image image = BgrOf(ReadJpeg(path));
        for (int y = 0; y < image.height; y++)
            for (int x = 0; x < image.width; x++) colours.push_back(ColourOf(image, x, y, 1.0));
        return colours;
    }
    std::string input;
};

TEST_P(PerCornerTest, EachCornerIsItsOwnRadiussRunAndTheRestIsTheInput) {
    const PerCornerCase &c = GetParam();
    // The input's extension follows the case's kind, and so does the format the tool reads.
    input = dir + "in." + c.kind;
    if (std::string(c.kind) == "png") WritePng(input, Picture(c.width, c.height));
    else WriteJpeg(input, JpegPicture(c.width, c.height), 90, false, false);
    RadiusList list;
    std::string error;
    ASSERT_TRUE(ParseRadiusList(c.radii, &list, &error)) << error;
    // These are the pixel radii the list stands for at this size. Each one is run alone below as a
    // single-value --radius.
    CornerRadii corners = ResolveRadii(list, c.width, c.height);
    // The settings file is written once before every run of this test, so the list run and the
    // single-radius runs all use the same settings.
    WriteSettings(SettingsWith(20, 1, 0x00306090));
    // These are the input's pixels, used to tell which output pixels the tool changed.
    std::vector<Colour> before = Colours(input, std::string(c.kind) == "png");
    for (int smooth = 0; smooth <= 1; smooth++)
        for (bool transparent : {false, true}) {
            // JPEG cases are checked only without --transparent.
            if (transparent && std::string(c.kind) == "jpeg") continue;
            SCOPED_TRACE(std::string("smooth ") + std::to_string(smooth) + (transparent ? ", transparent" : ""));
            std::vector<Colour> got = Round(c.radii, smooth, transparent, "corners");
            // byRadius[i] holds the output of the run with corner i's radius on every corner. Each
            // run gets its own file name, so none overwrites another.
            std::vector<Colour> byRadius[4];
            for (int corner = 0; corner < 4; corner++)
                byRadius[corner] = Round(std::to_string(corners.radius[corner]), smooth, transparent,
                                         "one" + std::to_string(corner));
            ASSERT_EQ(got.size(), before.size());
            int changed = 0;
            for (int y = 0; y < c.height; y++)
                for (int x = 0; x < c.width; x++) {
                    size_t i = static_cast<size_t>(y) * c.width + x;
                    Corner corner = CornerOf(x, y, c.width, c.height);
                    // Each pixel of the list run must equal the same pixel of the run whose single
                    // radius is that pixel's corner radius.
                    ASSERT_EQ(got[i], byRadius[corner][i]) << "row " << y << ", column " << x;
                    if (got[i] == before[i]) continue;
                    changed++;
                    // The plug-in writes rows 0 to R - 2 and H - R + 1 to H - 1;
                    // a JPEG codes the 8 x 8 blocks around them anew.
                    int radius = corners.radius[corner], block = std::string(c.kind) == "jpeg" ? 8 : 1;
                    bool top = corner == CORNER_TOP_LEFT || corner == CORNER_TOP_RIGHT;
                    // For a PNG, block is 1. Radius 8 gives end 7 (rows 0 to 6), and on height 24
                    // it gives start 17 (rows 17 to 23). For a JPEG, both bounds widen to 8-row
                    // blocks. Radius 16 gives end (15 + 7) / 8 * 8 = 16. Radius 4 on height 48
                    // gives start 45 / 8 * 8 = 40. A radius of 0 leaves no row that passes, so any
                    // changed pixel in such a corner fails.
                    int end = (radius - 1 + block - 1) / block * block, start = (c.height - radius + 1) / block * block;
                    ASSERT_TRUE(top ? y < end : y >= start) << "row " << y << ", column " << x;
                }
            // At least one pixel must differ from the input, so a run that left everything alone
            // cannot pass.
            EXPECT_GT(changed, 0);
        }
}

// The generator turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Lists, PerCornerTest, ::testing::ValuesIn(kPerCornerCases),
                         [](const ::testing::TestParamInfo<PerCornerCase> &info) { return info.param.name; });

class RadiusCommandTest : public SettingsDirTest {
  protected:
    // Every run gets --settings-dir appended, so it reads and writes only this test's settings
    // file.
    CommandResult Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--settings-dir", dir});
        return RunRoundCorners(arguments);
    }
};

// max and N% give exactly what their number of pixels gives; below 2 the
// image is left as it was, byte for byte.
TEST_F(RadiusCommandTest, MaxAndPercentagesAreTheirPixels) {
    // `same` is the pixel list that `radii` should resolve to. max is half the shorter side,
    // rounded down: 9 x 7 gives 3 and 13 x 9 gives 4. A percentage is taken of the shorter side
    // and rounded down: 33% of 30 is 9.9, giving 9, and 25% of 9 is 2.25, giving 2.
    struct Row {
        int width, height;
        const char *radii, *same;
    } static const rows[] = {
        {1, 1, "max", "0"},           {2, 2, "max", "1"},         {3, 3, "max", "1"},
        {9, 7, "max", "3"},           {10, 14, "max", "5"},       {40, 30, "max", "15"},
        {9, 7, "50%", "3"},           {40, 30, "10%", "3"},       {40, 30, "33%", "9"},
        {40, 30, "100%", "30"},       {40, 30, "0%", "0"},        {1, 1, "100%", "1"},
        {40, 30, "max,max,0,0", "15,15,0,0"}, {13, 9, "max,25%,3", "4,2,3"}, {2, 2, "100%,max", "2,1"},
    };
    WriteSettings(SettingsWith(20, 1, 0x00000000));
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.radii) + " on " + std::to_string(row.width) + " x " + std::to_string(row.height));
        std::string in = dir + "in.png";
        WritePng(in, Picture(row.width, row.height));
        ASSERT_EQ(Run({in, "-o", dir + "asked.png", "--radius", row.radii}).status, 0);
        ASSERT_EQ(Run({in, "-o", dir + "same.png", "--radius", row.same}).status, 0);
        // The two output files must be identical byte for byte, not just in their pixels.
        EXPECT_EQ(ReadBytes(dir + "asked.png"), ReadBytes(dir + "same.png"));
    }
    // One batch: each image its own max.
    WritePng(dir + "a.png", Picture(12, 20));
    WritePng(dir + "b.png", Picture(30, 16));
    // With --out-dir, each output keeps its input's file name inside that directory, which is what
    // the comparisons below read.
    ASSERT_EQ(Run({dir + "a.png", dir + "b.png", "--out-dir", dir + "max", "--radius", "max", "-j", "2"}).status, 0);
    ASSERT_EQ(Run({dir + "a.png", "-o", dir + "a6.png", "--radius", "6"}).status, 0);
    ASSERT_EQ(Run({dir + "b.png", "-o", dir + "b8.png", "--radius", "8"}).status, 0);
    EXPECT_EQ(ReadBytes(dir + "max/a.png"), ReadBytes(dir + "a6.png"));
    EXPECT_EQ(ReadBytes(dir + "max/b.png"), ReadBytes(dir + "b8.png"));
}

TEST_F(RadiusCommandTest, AnyCornerTooLargeIsThePlugInsRefusal) {
    std::string in = dir + "in.png";
    WritePng(in, Picture(20, 12));
    // The second value, 13, exceeds the height 12, while 3 and 0 fit. One corner too large is
    // enough to refuse the whole run.
    CommandResult run = Run({in, "-o", dir + "out.png", "--radius", "3,13,0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "roundcorners: " + in +
                           ": フィルタを適用する範囲が小さすぎます。または、半径が大きすぎます。 (radius 13, image 20 x 12)\n");
    // The refused run leaves no output file behind.
    EXPECT_FALSE(FileExists(dir + "out.png"));
}

TEST_F(RadiusCommandTest, ListsParseAsCssWritesThemAndMistakesAreNamed) {
    struct Row {
        const char *text, *shown;  // shown: "" when refused
    } static const rows[] = {
        {"40", "40"},          {"40,0", "40,0"},       {"40 0 20", "40,0,20"}, {"40px, 0px", "40,0"},
        {"max,max,0,0", "max,max,0,0"}, {"10%,max", "10%,max"}, {"100%", "100%"},
        {"", ""},             {"40,", ""},            {",40", ""},             {"40,,0", ""},
        {"1,2,3,4,5", ""},    {"-3", ""},             {"abc", ""},            {"101%", ""},
        {"99999999999", ""},  {"MAX", ""},            {"4.5", ""},            {"40em", ""},
    };
    for (const Row &row : rows) {
        RadiusList list;
        std::string error;
        bool parsed = ParseRadiusList(row.text, &list, &error);
        // A non-empty `shown` means the text must parse, and an empty one means it must be
        // refused.
        EXPECT_EQ(parsed, *row.shown != '\0') << "'" << row.text << "': " << error;
        // RadiusListText writes the list back with commas and without px. For example, "40 0 20"
        // comes back as "40,0,20", and "40px, 0px" as "40,0".
        if (parsed) EXPECT_EQ(RadiusListText(list), row.shown);
        else EXPECT_NE(error.find(std::string("not '") + row.text + "'"), std::string::npos) << error;
    }
    CornerRadii corners = ResolveRadii(ParsedList("40,0,20"), 100, 100);
    // With three values the fourth corner takes the second's radius, so 40,0,20 resolves to
    // 40,0,20,0.
    EXPECT_EQ(std::vector<int>(corners.radius, corners.radius + 4), (std::vector<int>{40, 0, 20, 0}));
}

TEST_F(RadiusCommandTest, SaveRefusesWhatTheSettingsFileCannotHold) {
    struct Row {
        const char *radii, *why;
    } static const rows[] = {
        {"40,0", "40,0 is a radius for each corner"},
        {"20,20,20,20", "20,20,20,20 is a radius for each corner"},
        {"max", "max is a radius that depends on each image's size"},
        {"10%", "10% is a radius that depends on each image's size"},
    };
    WriteSettings(SettingsWith(7, 1, 0x00112233));
    // These are the settings bytes before any --save. Each refused save is checked against them.
    std::string stored = ReadSettingsBytes();
    for (const Row &row : rows) {
        CommandResult run = Run({"--radius", row.radii, "--save"});
        // Status 2 goes with the usage message and its --help hint, as opposed to status 1 for a
        // refused image.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, std::string("roundcorners: --save stores one radius in pixels, all the settings file "
                                       "holds, and --radius ") +
                               row.why + ": use it without --save\nTry 'roundcorners --help'.\n");
        EXPECT_EQ(ReadSettingsBytes(), stored);
    }
    CommandResult show = Run({"--radius", "max,0", "--show-settings"});
    EXPECT_EQ(show.status, 0);
    // A list the settings file cannot store can still be used for one run, and --show-settings
    // marks it as "(this run)".
    EXPECT_NE(show.out.find("\nradius: max,0 (this run)\n"), std::string::npos) << show.out;
}

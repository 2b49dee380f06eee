// WebP through roundcorners, and conversions between PNG, JPEG and WebP by
// the output's name or --format: the output is of the kind asked, holds the
// plug-in's result (exactly where both sides are lossless), carries the ICC
// profile, EXIF and XMP over, and what a kind cannot hold is refused before
// anything is written.

#include <algorithm>

#include "host/pixel_format.h"
#include "plugin/host_interface.h"
#include "tests/host/test_files.h"
#include "tests/host/webp_files.h"
#include "tests/native/test_dir.h"

// Fixture size and corner radius; kRadius goes into the settings that SetUp writes, so the command
// and Filtered round the same corners.
static const int kWidth = 40, kHeight = 30, kRadius = 7;
// The third value given to SettingsWith in SetUp, written with the radius before every FormatTest.
static const COLORREF kBackground = 0x336699;

static const std::string kExif = std::string("MM\0*\0\0\0\x08\0\0", 10);  // a TIFF header, no entries
static const std::string kXmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";

// Names a file's kind by its leading signature bytes, never by its name, so outputs called
// "out.img" or "out" can still be checked; anything else gives "?". The size check before the WebP
// test is needed because std::string::compare throws std::out_of_range when its position, 8 here,
// lies past the end of a shorter string.
static std::string KindOfBytes(const std::string &bytes) {
    if (bytes.compare(0, 4, "\x89PNG") == 0) return "png";
    if (bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) return "jpeg";
    if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0) return "webp";
    return "?";
}

// A gradient that differs per channel by 30, so swapped or shifted channels show as large
// differences. The cast wraps modulo 256 near the far corner: (39, 29, channel 2) gives 40 + 156 +
// 87 + 60 = 343, stored as 87.
static unsigned char FixtureSample(int x, int y, int channel) {
    return static_cast<unsigned char>(40 + x * 4 + y * 3 + channel * 30);
}

// Interleaved samples, row-major: three per pixel, or four when alpha is set.
static WebpImage WebpFixture(bool alpha, bool lossless) {
    WebpImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.alpha = alpha;
    image.lossless = lossless;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            // The alpha pushed next is 0 where (x + y) % 7 == 0, for example at (7, 0), and 255 -
            // 2x elsewhere, so (39, 1) has alpha 177.
            for (int c = 0; c < 3; c++) image.samples.push_back(FixtureSample(x, y, c));
            // Some pixels fully transparent, with a colour of their own under.
            if (alpha) image.samples.push_back(static_cast<unsigned char>((x + y) % 7 == 0 ? 0 : 255 - x * 2));
        }
    return image;
}

// The fourth channel (c == 3) is always 255, so an RGBA fixture is fully opaque; the --out-dir
// test relies on that when it converts a.png to JPEG.
static PngImage PngFixture(int colourType) {
    PngImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.colourType = colourType;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            for (int c = 0; c < PngChannels(colourType); c++)
                image.samples.push_back(c == 3 ? 255 : FixtureSample(x, y, c));
    return image;
}

// Holds the same samples as PngFixture's RGB image, so every input kind starts from the same
// picture.
static JpegImage JpegFixture(void) {
    JpegImage image;
    image.width = kWidth;
    image.height = kHeight;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            for (int c = 0; c < 3; c++) image.samples.push_back(FixtureSample(x, y, c));
    return image;
}

// The ICC-in-JPEG segment layout: the "ICC_PROFILE" name and its NUL, then sequence number 1 of a
// count of 1, so the whole profile sits in one APP2 segment.
static std::string JpegIccSegment(const std::string &profile) { return std::string("ICC_PROFILE\0\1\1", 14) + profile; }

// Metadata as a JPEG file's markers hold them.
static void AddJpegMetadata(JpegImage &image) {
    // APP1 with the "Exif" identifier and its two NULs ahead of the TIFF data; ExpectMetadata
    // looks for this exact payload in a JPEG output.
    image.markers.push_back({JPEG_APP0 + 1, std::string("Exif\0\0", 6) + kExif});
    // XMP goes into a second APP1, told apart from EXIF by its namespace header and the header's
    // NUL (29 bytes in all).
    image.markers.push_back({JPEG_APP0 + 1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + kXmp});
    image.markers.push_back({JPEG_APP0 + 2, JpegIccSegment(TestIccProfile("RGB "))});
}

// True only when one marker matches both the code and the whole payload; a marker whose payload is
// longer or shorter does not count.
static bool HasMarker(const JpegImage &image, int code, const std::string &data) {
    for (const auto &marker : image.markers)
        if (marker.first == code && marker.second == data) return true;
    return false;
}

// The mean difference of the channels: lossy coding strays far on a sharp
// corner's few pixels, so its bound is on the mean. (Swapped or shifted
// channels would make it 40 or more on the fixtures here; lossy WebP on
// these small pictures comes to about 3 to 7.)
static double MeanDifference(const Image &a, const Image &b) {
    // A size mismatch or an empty image gives 256, above every tolerance used here (10 at most),
    // so that case always fails the bound.
    if (a.bgr.size() != b.bgr.size() || a.bgr.empty()) return 256;
    double sum = 0;
    for (size_t i = 0; i < a.bgr.size(); i++) sum += std::abs(a.bgr[i] - b.bgr[i]);
    return sum / a.bgr.size();
}

// Each test gets a settings folder in dir that both the command under test and Filtered read.
class FormatTest : public SettingsDirTest {
  protected:
    void SetUp() override {
        SettingsDirTest::SetUp();
        WriteSettings(SettingsWith(kRadius, 1, kBackground));
    }
    // Adds --settings-dir after the caller's arguments, so the command reads the settings from
    // SetUp and not a user's.
    CommandResult Run(std::vector<std::string> arguments) {
        arguments.push_back("--settings-dir");
        arguments.push_back(dir);
        return RunRoundCorners(arguments);
    }
    // The plug-in's result on the image as a host lends it.
    Image Filtered(const Image &image) {
        MemoryHost host;
        host.image = image;
        EXPECT_EQ(RunFilterOn(FilterProc, host, reinterpret_cast<HWND>(1), dir), 1);
        return host.image;
    }
    // The output's pixels, decoded with the libraries directly.
    Image Decoded(const std::string &path) {
        // Chooses the decoder from the file's signature; anything not PNG or JPEG, "?" included,
        // is read as WebP.
        std::string kind = KindOfBytes(ReadBytes(path));
        if (kind == "png") return BgrOf(ReadPng(path));
        if (kind == "jpeg") return BgrOf(ReadJpeg(path));
        return BgrOf(ReadWebp(path));
    }
    // The folder's entries minus dot names and the settings file, so before and after listings
    // compare only the test's own files.
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (const std::string &name : Listing(dir))
            if (name[0] != '.' && name != SETTINGS_FILE_NAME) names.push_back(name);
        return names;
    }
};

// Lossless WebP stays lossless and exact: the changed pixels take the
// plug-in's result, every other one its exact samples, alpha included (and
// the colour under full transparency).
TEST_F(FormatTest, LosslessWebpStaysLosslessAndExact) {
    for (bool alpha : {false, true}) {
        WebpImage input = WebpFixture(alpha, true);
        WriteWebp(dir + "in.webp", input);
        // The expected result comes from the input's own pixels, before the command runs on the
        // file.
        Image expected = Filtered(BgrOf(input));
        CommandResult run = Run({dir + "in.webp", "-o", dir + "out.webp"});
        ASSERT_EQ(run.status, 0) << run.err;
        WebpImage output = ReadWebp(dir + "out.webp");
        EXPECT_TRUE(output.lossless);
        EXPECT_EQ(output.alpha, alpha);
        EXPECT_EQ(FirstDifference(expected, BgrOf(output)), "") << alpha;
        // With alpha false the condition ends the loop before its first row; with alpha true every
        // pixel's alpha must match the input exactly.
        for (int y = 0; alpha && y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                ASSERT_EQ(WebpPixel(output, x, y)[3], WebpPixel(input, x, y)[3]) << x << ", " << y;
        // (7 + 0) % 7 == 0, so this fixture pixel has alpha 0; its red sample, FixtureSample(7, 0,
        // 0) = 68, must come through.
        EXPECT_EQ(WebpPixel(output, 7, 0)[0], WebpPixel(input, 7, 0)[0]);  // under alpha 0, untouched
    }
}

// Lossy WebP is coded lossy again, at --quality; its alpha is kept exactly.
TEST_F(FormatTest, LossyWebpStaysLossyWithItsAlpha) {
    for (bool alpha : {false, true}) {
        WebpImage input = WebpFixture(alpha, false);
        WriteWebp(dir + "in.webp", input, 80);
        // The input is decoded again because quality 80 coding has already changed it; Filtered
        // must start from what the command will read.
        WebpImage decoded = ReadWebp(dir + "in.webp");
        Image expected = Filtered(BgrOf(decoded));
        CommandResult run = Run({dir + "in.webp", "-o", dir + "out.webp", "--quality", "95"});
        ASSERT_EQ(run.status, 0) << run.err;
        WebpImage output = ReadWebp(dir + "out.webp");
        EXPECT_FALSE(output.lossless);
        EXPECT_EQ(output.alpha, alpha);
        // Lossy output is only near the result, so the bound is on the mean difference (see
        // MeanDifference).
        EXPECT_LE(MeanDifference(BgrOf(output), expected), 10) << alpha;
        // Index 3, then every fourth sample, is each pixel's alpha. On failure, i = 167 is pixel
        // 41: row 41 / 40 = 1, column 41 % 40 = 1.
        for (int i = 3; alpha && i < static_cast<int>(output.samples.size()); i += 4)
            ASSERT_EQ(output.samples[i], decoded.samples[i])
                << "alpha of row " << i / 4 / output.width << ", column " << i / 4 % output.width;
    }
}

// A lossless WebP to WebP run must keep the ICC profile, EXIF and XMP chunks byte for byte.
TEST_F(FormatTest, WebpKeepsItsIccExifAndXmp) {
    WebpImage input = WebpFixture(false, true);
    input.icc = TestIccProfile("RGB ");
    input.exif = kExif;
    input.xmp = kXmp;
    WriteWebp(dir + "in.webp", input);
    CommandResult run = Run({dir + "in.webp", "-o", dir + "out.webp"});
    ASSERT_EQ(run.status, 0) << run.err;
    WebpImage output = ReadWebp(dir + "out.webp");
    EXPECT_EQ(output.icc, input.icc);
    EXPECT_EQ(output.exif, kExif);
    EXPECT_EQ(output.xmp, kXmp);
}

// One row of the conversion table; the output kind is checked by signature, so outName may carry
// any extension or none.
struct ConversionCase {
    const char *name;
    const char *from;      // "png", "jpeg", "webp" (lossless) or "webp-lossy"
    const char *outName;   // the -o name
    const char *kind;      // of the output
    double tolerance;      // mean difference from the plug-in's result on the decoded input; 0: exact
    bool webpLossless;     // for a WebP output
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
static void PrintTo(const ConversionCase &c, std::ostream *out) { *out << c.name; }

// Extensions are matched without regard to case ("OUT.WEBP", "out.Png"). An unknown extension or
// none keeps the input's kind. JPEG outputs are held to a mean of 3 and lossy WebP to 10.
static const ConversionCase kConversions[] = {
    {"png_stays_png", "png", "out.png", "png", 0, false},
    {"png_to_jpeg", "png", "out.jpg", "jpeg", 3, false},
    {"png_to_webp_lossless", "png", "out.webp", "webp", 0, true},
    {"jpeg_to_png", "jpeg", "out.png", "png", 0, false},
    {"jpeg_to_webp_lossy", "jpeg", "OUT.WEBP", "webp", 10, false},
    {"webp_to_png", "webp", "out.Png", "png", 0, false},
    {"webp_to_jpeg", "webp", "out.jpeg", "jpeg", 3, false},
    {"lossy_webp_to_png", "webp-lossy", "out.png", "png", 0, false},
    {"unknown_extension_keeps_the_kind", "jpeg", "out.img", "jpeg", 3, false},
    {"no_extension_keeps_the_kind", "webp", "out", "webp", 0, true},
};

class ConversionTest : public FormatTest, public ::testing::WithParamInterface<ConversionCase> {
  protected:
    // The input with an ICC profile, EXIF and XMP, as its kind holds them.
    std::string WriteInput(const std::string &from) {
        // Each branch writes its own file name and returns its path; anything other than "png" or
        // "jpeg" falls through to WebP.
        if (from == "png") {
            PngImage image = PngFixture(PNG_COLOR_TYPE_RGB);
            image.icc = TestIccProfile("RGB ");
            image.exif = kExif;
            image.xmp = kXmp;
            WritePng(dir + "in.png", image);
            return dir + "in.png";
        }
        if (from == "jpeg") {
            JpegImage image = JpegFixture();
            AddJpegMetadata(image);
            WriteJpeg(dir + "in.jpg", image, 90, false);
            return dir + "in.jpg";
        }
        // Only from == "webp" is lossless; "webp-lossy" gives a lossy file coded at quality 80.
        WebpImage image = WebpFixture(false, from == "webp");
        image.icc = TestIccProfile("RGB ");
        image.exif = kExif;
        image.xmp = kXmp;
        WriteWebp(dir + "in.webp", image, 80);
        return dir + "in.webp";
    }
    // PNG and WebP are compared field by field; JPEG is checked by searching its markers for the
    // same three payloads AddJpegMetadata writes.
    void ExpectMetadata(const std::string &path, const std::string &kind) {
        std::string icc = TestIccProfile("RGB ");
        if (kind == "png") {
            PngImage image = ReadPng(path);
            EXPECT_EQ(image.icc, icc);
            EXPECT_EQ(image.exif, kExif);
            EXPECT_EQ(image.xmp, kXmp);
        } else if (kind == "jpeg") {
            JpegImage image = ReadJpeg(path);
            EXPECT_TRUE(HasMarker(image, JPEG_APP0 + 2, JpegIccSegment(icc)));
            EXPECT_TRUE(HasMarker(image, JPEG_APP0 + 1, std::string("Exif\0\0", 6) + kExif));
            EXPECT_TRUE(HasMarker(image, JPEG_APP0 + 1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + kXmp));
        } else {
            WebpImage image = ReadWebp(path);
            EXPECT_EQ(image.icc, icc);
            EXPECT_EQ(image.exif, kExif);
            EXPECT_EQ(image.xmp, kXmp);
        }
    }
};

TEST_P(ConversionTest, TheOutputIsOfTheKindAskedWithTheResultAndTheMetadata) {
    const ConversionCase &c = GetParam();
    std::string input = WriteInput(c.from);
    std::string inputBytes = ReadBytes(input);
    // The expected image starts from the decoded input, so losses already in a JPEG or lossy WebP
    // input are not counted against the output.
    Image expected = Filtered(Decoded(input));
    std::string output = dir + c.outName;
    CommandResult run = Run({input, "-o", output});
    ASSERT_EQ(run.status, 0) << run.err;
    // Anything on stderr fails the case, even when the status is 0.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(KindOfBytes(ReadBytes(output)), c.kind);
    // A tolerance of 0 asks for an exact match, reported as the first differing pixel.
    if (c.tolerance == 0) EXPECT_EQ(FirstDifference(expected, Decoded(output)), "");
    else EXPECT_LE(MeanDifference(Decoded(output), expected), c.tolerance);
    if (std::string(c.kind) == "webp") {
        EXPECT_EQ(ReadWebp(output).lossless, c.webpLossless);
    }
    ExpectMetadata(output, c.kind);
    // The input file must keep its bytes after the run.
    EXPECT_EQ(ReadBytes(input), inputBytes);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ConversionTest, ::testing::ValuesIn(kConversions),
                         [](const ::testing::TestParamInfo<ConversionCase> &info) { return info.param.name; });

// The plug-in changing nothing is no reason to copy the input's bytes when
// another kind is asked for.
TEST_F(FormatTest, AnUnchangedImageIsStillConverted) {
    // Settings for this test only, replacing SetUp's: the image is all white, so the plug-in
    // changes no pixel.
    WriteSettings(SettingsWith(kRadius, 0, 0xFFFFFF));
    PngImage white = PngFixture(PNG_COLOR_TYPE_RGB);
    // Every sample, and so every pixel, becomes 255.
    std::fill(white.samples.begin(), white.samples.end(), 255u);
    WritePng(dir + "in.png", white);
    ASSERT_EQ(Run({dir + "in.png", "-o", dir + "out.webp"}).status, 0);
    // The same kind with no change: the output is checked below to be the input's bytes exactly,
    // while the WebP output must still be a real WebP file.
    ASSERT_EQ(Run({dir + "in.png", "-o", dir + "same.png"}).status, 0);
    EXPECT_EQ(KindOfBytes(ReadBytes(dir + "out.webp")), "webp");
    EXPECT_EQ(FirstDifference(BgrOf(white), BgrOf(ReadWebp(dir + "out.webp"))), "");
    EXPECT_EQ(ReadBytes(dir + "same.png"), ReadBytes(dir + "in.png"));
}

// --out-dir with --format gives each output the format's extension; an
// opaque RGBA PNG may become JPEG; a 16-bit PNG becomes 8 bits, rounded.
TEST_F(FormatTest, OutDirWithFormatRenamesAndConvertsEveryFile) {
    // Opaque RGBA (alpha 255 everywhere) must be accepted for JPEG, unlike the refusal cases with
    // any alpha below 255.
    WritePng(dir + "a.png", PngFixture(PNG_COLOR_TYPE_RGB_ALPHA));
    PngImage deep = PngFixture(PNG_COLOR_TYPE_RGB);
    deep.bitDepth = 16;
    // Times 257 maps 8 bits onto 16 exactly; adding 100 leaves it just above that. For example, 40
    // becomes 10380, and 10380 / 257 = 40.39, which rounds back to 40. 255 gets no extra because
    // 65535 is the ceiling.
    for (unsigned &sample : deep.samples) sample = sample * 257 + (sample < 255 ? 100 : 0);  // rounds to sample
    // An upper-case extension must still be taken as PNG; "c" below has no extension at all.
    WritePng(dir + "deep.PNG", deep);
    WriteJpeg(dir + "b.jpeg", JpegFixture(), 90, false);
    WriteWebp(dir + "c", WebpFixture(false, true));
    // "JPEG" in upper case must be accepted as a --format value.
    CommandResult run = Run({dir + "a.png", dir + "deep.PNG", dir + "b.jpeg", dir + "c", "--out-dir",
                             dir + "out", "--format", "JPEG"});
    ASSERT_EQ(run.status, 0) << run.err;
    // b.jpeg keeps its own .jpeg extension, since it is already JPEG; the others, deep.PNG and c
    // included, get .jpg.
    for (const char *name : {"a.jpg", "deep.jpg", "b.jpeg", "c.jpg"})
        EXPECT_EQ(KindOfBytes(ReadBytes(dir + "out/" + name)), "jpeg") << name;
    // The 16-bit file must come out as the 8-bit fixture, so its expected result is the plain
    // fixture filtered.
    Image rounded = Filtered(BgrOf(PngFixture(PNG_COLOR_TYPE_RGB)));
    EXPECT_LE(MeanDifference(Decoded(dir + "out/deep.jpg"), rounded), 3);
}

// One way the command must refuse; status 2 cases expect the usage form of the message, others the
// per-file form (see SaysWhyAndWritesNothing).
struct RefusalCase {
    const char *name;
    std::vector<std::string> arguments;  // "@NAME": the file NAME in the test's folder; the first is the input
    int status;
    const char *message;  // after "roundcorners: " (and the file's name, for a file's failure)
};

static void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

static const char kJpegNoAlpha[] =
    "the image has transparent pixels, which JPEG cannot hold: write PNG or WebP (-o NAME.png)";
static const char kJpegNoCorners[] =
    "JPEG cannot hold transparent corners: write PNG or WebP (-o NAME.png, or --format png)";

// Whatever the case, no file may be written and the input must keep its bytes.
static const RefusalCase kRefusals[] = {
    {"alpha_to_jpeg", {"@rgba.png", "-o", "@out.jpg"}, 1, kJpegNoAlpha},
    {"alpha_in_unheld_rows_to_jpeg", {"@tall.png", "-o", "@out.jpg"}, 1, kJpegNoAlpha},
    {"colour_key_to_jpeg", {"@key.png", "--out-dir", "@out", "--format", "jpeg"}, 1, kJpegNoAlpha},
    {"palette_alpha_to_jpeg", {"@palette.png", "-o", "@out.jpeg"}, 1, kJpegNoAlpha},
    {"webp_alpha_to_jpeg", {"@alpha.webp", "-o", "@out.jpg"}, 1, kJpegNoAlpha},
    {"transparent_to_jpeg_name", {"@rgba.png", "--transparent", "-o", "@out.jpg"}, 2, kJpegNoCorners},
    {"transparent_to_jpeg_format", {"@rgba.png", "--transparent", "--out-dir", "@out", "--format", "jpg"}, 2,
     kJpegNoCorners},
    {"transparent_jpeg_input_kept_as_jpeg", {"@in.jpg", "--transparent", "--out-dir", "@out"}, 1, kJpegNoCorners},
    {"transparent_jpeg_in_place", {"@in.jpg", "--transparent", "--in-place"}, 1,
     "JPEG cannot hold transparent corners: write PNG or WebP (-o NAME.png, or --out-dir DIR --format png)"},
    {"in_place_in_another_format", {"@rgba.png", "--in-place", "--format", "webp"}, 1,
     "--in-place keeps each file's format, and this file is PNG; write WebP with -o or --out-dir"},
    {"unknown_format", {"@rgba.png", "-o", "@out.png", "--format", "bmp"}, 2,
     "--format wants png, jpeg, webp, gif or avif, not 'bmp'"},
    {"format_against_name", {"@rgba.png", "-o", "@out.png", "--format", "jpeg"}, 2,
     "--format jpeg does not match the output's name, which ends in .png"},
    {"animated_webp", {"@animated.webp", "-o", "@out.webp"}, 1,
     "animated WebP images are not supported (only the first frame would be kept)"},
    {"truncated_webp", {"@truncated.webp", "-o", "@out.png"}, 1, "damaged WebP: the file ends too soon (truncated)"},
};

class RefusalTest : public FormatTest, public ::testing::WithParamInterface<RefusalCase> {
  protected:
    void WriteInputs() {
        PngImage rgba = PngFixture(PNG_COLOR_TYPE_RGB_ALPHA);
        // One pixel with alpha 254 is enough to count as transparent for JPEG.
        SampleAt(rgba, 20, 0, 3) = 254;
        WritePng(dir + "rgba.png", rgba);
        PngImage tall = PngFixture(PNG_COLOR_TYPE_RGB_ALPHA);
        // Tripled height; resize fills the new rows with 255, so the only transparent pixel is at
        // row 35, past the first 30 rows.
        tall.height = 3 * kHeight;
        tall.samples.resize(static_cast<size_t>(4) * kWidth * tall.height, 255);
        SampleAt(tall, 20, kHeight + 5, 3) = 0;
        WritePng(dir + "tall.png", tall);
        // A colour key equal to pixel (20, 15), so that pixel counts as transparent though the
        // image has no alpha channel.
        PngImage key = PngFixture(PNG_COLOR_TYPE_RGB);
        key.hasKey = true;
        key.key.red = static_cast<png_uint_16>(SampleAt(key, 20, 15, 0));
        key.key.green = static_cast<png_uint_16>(SampleAt(key, 20, 15, 1));
        key.key.blue = static_cast<png_uint_16>(SampleAt(key, 20, 15, 2));
        WritePng(dir + "key.png", key);
        PngImage palette = PngFixture(PNG_COLOR_TYPE_PALETTE);
        // Two palette entries, the second with alpha 128.
        palette.palette = {{1, 2, 3}, {200, 100, 50}};
        palette.paletteAlpha = {255, 128};
        // Every index is 0 except sample 300, which is pixel (20, 7) at width 40 and takes the
        // half-transparent entry 1.
        for (size_t i = 0; i < palette.samples.size(); i++) palette.samples[i] = i == 300;
        WritePng(dir + "palette.png", palette);
        WriteWebp(dir + "alpha.webp", WebpFixture(true, true));
        WriteAnimatedWebp(dir + "animated.webp", WebpFixture(false, true));
        std::string webp = EncodeWebp(WebpFixture(false, true));
        // Keeps the first half of a valid file's bytes, so the data ends too soon.
        WriteBytes(dir + "truncated.webp", webp.substr(0, webp.size() / 2));
        WriteJpeg(dir + "in.jpg", JpegFixture(), 90, false);
    }
};

TEST_P(RefusalTest, SaysWhyAndWritesNothing) {
    const RefusalCase &c = GetParam();
    WriteInputs();
    std::vector<std::string> before = Files();
    std::vector<std::string> arguments;
    // "@NAME" becomes the file's path in dir; other arguments pass unchanged.
    for (const std::string &argument : c.arguments)
        arguments.push_back(argument[0] == '@' ? dir + argument.substr(1) : argument);
    std::string input = arguments[0];
    std::string inputBytes = ReadBytes(input);
    CommandResult run = Run(arguments);
    EXPECT_EQ(run.status, c.status);
    // Status 2 expects the message plus a --help hint; other statuses expect the input path before
    // the message and no hint.
    std::string expected = c.status == 2 ? std::string("roundcorners: ") + c.message + "\nTry 'roundcorners --help'.\n"
                                         : "roundcorners: " + input + ": " + c.message + "\n";
    EXPECT_EQ(run.err, expected);
    std::vector<std::string> after = Files();
    // "out" is taken out of the after listing because the folder itself may exist; its contents
    // are checked below.
    after.erase(std::remove(after.begin(), after.end(), "out"), after.end());
    EXPECT_EQ(after, before);
    std::string outDir = dir + "out";
    // opendir gives null when "out" does not exist, which leaves the count at 0.
    DIR *listing = opendir(outDir.c_str());
    int outputs = 0;
    while (listing != nullptr && readdir(listing) != nullptr) outputs++;
    if (listing != nullptr) closedir(listing);
    EXPECT_LE(outputs, 2);  // only . and ..
    EXPECT_EQ(ReadBytes(input), inputBytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// A piped output has no name: its format is --format's, else the input's.
TEST_F(FormatTest, APipedOutputTakesItsFormatFromFormat) {
    WritePng(dir + "in.png", PngFixture(PNG_COLOR_TYPE_RGB));
    Image expected = Filtered(BgrOf(PngFixture(PNG_COLOR_TYPE_RGB)));
    for (const char *format : {"webp", ""}) {
        // "-" as input and as output sends the image through the FILE streams passed to
        // RoundCornersMain, so the output has no name to take its kind from.
        std::vector<std::string> arguments = {"roundcorners", "-", "-o", "-", "--settings-dir", dir};
        if (*format != '\0') arguments.insert(arguments.end(), {"--format", format});
        // A null-terminated argv, as main receives it; argc leaves the terminator out.
        std::vector<const char *> argv;
        for (const std::string &argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        FILE *in = fopen((dir + "in.png").c_str(), "rb");
        FILE *out = tmpfile();
        FILE *err = tmpfile();
        int status = RoundCornersMain(static_cast<int>(argv.size()) - 1, argv.data(), in, out, err);
        fclose(in);
        std::string bytes = ReadAll(out), message = ReadAll(err);
        ASSERT_EQ(status, 0) << message;
        // Saved to a file only so Decoded, which reads paths, can check the pixels.
        WriteBytes(dir + "piped", bytes);
        // Without --format the output must be the input's kind, PNG.
        EXPECT_EQ(KindOfBytes(bytes), *format != '\0' ? "webp" : "png");
        EXPECT_EQ(FirstDifference(expected, Decoded(dir + "piped")), "") << format;
    }
}

// An 8-bit row lent to the plug-in is the raw row in blue, green, red, at
// every width (the colour rows are swapped several pixels at a time, with the
// rest one by one), and nothing past the row's end is written.
TEST(RawRowToBgrTest, EveryPixelOfEveryWidthIsSwapped) {
    // Each model's channel count as laid out in the raw row.
    struct Case {
        ColourModel model;
        int channels;
    };
    for (Case row : {Case{MODEL_RGB, 3}, Case{MODEL_RGBA, 4}, Case{MODEL_GRAY, 1}})
        for (int width = 1; width <= 40; width++) {
            SCOPED_TRACE("channels " + std::to_string(row.channels) + ", width " + std::to_string(width));
            // i * 7 + 1 gives neighbouring samples different values, so a channel read from the
            // wrong place shows up.
            std::vector<unsigned char> raw(static_cast<size_t>(width) * row.channels);
            for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<unsigned char>(i * 7 + 1);
            // Sixteen guard bytes of 0xEE follow the 3 * width bytes the call may write.
            std::vector<unsigned char> bgr(3 * static_cast<size_t>(width) + 16, 0xEE);
            RawRowToBgr(MakePixelFormat(row.model, 8), raw.data(), width, bgr.data());
            for (int x = 0; x < width; x++)
                for (int c = 0; c < 3; c++) {
                    // Gray copies its single sample into all three; RGB and RGBA reverse the first
                    // three (blue from raw 2, red from raw 0), and RGBA's alpha is dropped.
                    int from = row.channels == 1 ? 0 : 2 - c;
                    ASSERT_EQ(bgr[3 * x + c], raw[static_cast<size_t>(x) * row.channels + from])
                        << "pixel " << x << ", channel " << c;
                }
            // Each guard byte must still be 0xEE.
            for (size_t i = 3 * static_cast<size_t>(width); i < bgr.size(); i++) ASSERT_EQ(bgr[i], 0xEE);
        }
}

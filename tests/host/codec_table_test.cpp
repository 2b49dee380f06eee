// The codec table: each kind is found by its first bytes (in files written
// by the libraries directly, not by the host), by every name --format and
// the extensions take, and answers with its own extension and media type;
// and a file's road says what kind of failure stopped it, which the service
// turns into its HTTP status.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "host/codec_table.h"
#include "host/output_format.h"
#include "host/round_file.h"
#include "host/serve/round_request.h"
#include "tests/host/gif_files.h"
#include "tests/host/heif_files.h"
#include "tests/host/test_files.h"
#include "tests/host/webp_files.h"
#include "tests/native/test_dir.h"

namespace {

// A 16 x 16 picture with every sample 120, three samples per pixel, which both the AVIF and the
// HEIC rows of kKinds hand to WriteHeif.
HeifImage GrayishHeif() {
    HeifImage image;
    image.width = 16;
    image.height = 16;
    image.samples.assign(16 * 16 * 3, 120);
    return image;
}

// A 12 x 10 picture with every sample 90, three samples per pixel, which the WebP row writes.
WebpImage SmallWebp() {
    WebpImage image;
    image.width = 12;
    image.height = 10;
    image.samples.assign(12 * 10 * 3, 90);
    return image;
}

// Each row gives a kind, the name KindName must return, every spelling --format and extensions
// accept, the extension and media type the table answers with, whether CodecOf gives an encoder,
// and a writer that makes a file of that kind.
struct KindCase {
    ImageKind kind;
    const char *name;
    std::vector<std::string> names;  // --format values and extensions
    const char *extension;
    const char *mediaType;
    // Only the HEIC row has false here, so the test expects its codec's newEncoder to be null.
    bool written;
    void (*write)(const std::string &path);
};

// gtest calls this to print a parameter, so a failing case shows the kind's name rather than the
// struct's bytes.
void PrintTo(const KindCase &c, std::ostream *out) { *out << c.name; }

// Each writer builds its file with the test helpers for that library, so ReadImageKind is checked
// against bytes the host code did not produce.
const KindCase kKinds[] = {
    {IMAGE_PNG, "PNG", {"png"}, ".png", "image/png", true,
     [](const std::string &path) { WritePng(path, PatternPng(9, 7)); }},
    {IMAGE_JPEG, "JPEG", {"jpeg", "jpg"}, ".jpg", "image/jpeg", true,
     [](const std::string &path) { WriteJpeg(path, PatternJpeg(9, 7), 90, false); }},
    {IMAGE_WEBP, "WebP", {"webp"}, ".webp", "image/webp", true,
     [](const std::string &path) { WriteWebp(path, SmallWebp()); }},
    {IMAGE_GIF, "GIF", {"gif"}, ".gif", "image/gif", true,
     [](const std::string &path) {
         // A two-colour palette and one 9 x 7 frame whose lambda gives 0 or 1 in a checkerboard.
         TestGif gif;
         gif.width = 9;
         gif.height = 7;
         gif.palette = {0x000000, 0xFFFFFF};
         gif.frames.push_back(PatternFrame(0, 0, 9, 7, [](int x, int y) { return (x + y) % 2; }));
         WriteGifBytes(path, EncodeGif(gif));
     }},
    {IMAGE_AVIF, "AVIF", {"avif"}, ".avif", "image/avif", true,
     [](const std::string &path) { WriteHeif(path, GrayishHeif(), true, false); }},
    {IMAGE_HEIC, "HEIC", {"heic", "heif"}, ".heic", "image/heic", false,
     [](const std::string &path) { WriteHeif(path, GrayishHeif(), false, false); }},
};

// toupper gets the char as unsigned char, since negative values other than EOF are undefined for
// it; "jpg" becomes "JPG".
std::string Uppercase(std::string text) {
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

class CodecKindTest : public SettingsDirTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(CodecKindTest, IsFoundByItsFirstBytesAndNamesAndAnswersWithItsOwn) {
    const KindCase &c = GetParam();
    std::string path = dir + "image";  // no extension: the first bytes alone decide
    c.write(path);
    ImageKind kind;
    ASSERT_TRUE(ReadImageKind(path, &kind));
    EXPECT_EQ(kind, c.kind);
    EXPECT_STREQ(KindName(c.kind), c.name);
    EXPECT_STREQ(ExtensionOf(c.kind), c.extension);
    EXPECT_STREQ(MediaType(c.kind), c.mediaType);
    // Of the rows, only HEIC is expected to have a null newEncoder.
    EXPECT_EQ(CodecOf(c.kind).newEncoder != nullptr, c.written);
    for (const std::string &name : c.names) {
        // Each spelling is tried as given and in capitals, both as a bare --format value and as
        // the extension of a path whose folder name holds its own dot, which must not be taken for
        // the extension.
        for (const std::string &spelling : {name, Uppercase(name)}) {
            ImageKind parsed;
            ASSERT_TRUE(ParseKindName(spelling, &parsed)) << spelling;
            EXPECT_EQ(parsed, c.kind) << spelling;
            ASSERT_TRUE(KindOfName("some.dir/photo." + spelling, &parsed)) << spelling;
            EXPECT_EQ(parsed, c.kind) << spelling;
        }
    }
    // The name written for the kind is kept; any other kind's is replaced.
    EXPECT_EQ(NameForKind(std::string("out") + c.extension, c.kind), std::string("out") + c.extension);
    // For PNG, "out.jpg", "out.webp", "out.gif", "out.avif" and "out.heic" must each come back as
    // "out.png".
    for (const KindCase &other : kKinds) {
        if (other.kind == c.kind) continue;
        EXPECT_EQ(NameForKind(std::string("out") + other.extension, c.kind), std::string("out") + c.extension);
    }
}

// The name generator makes each case's suffix the kind's name, so a failure reads as .../PNG or
// .../HEIC.
INSTANTIATE_TEST_SUITE_P(Kinds, CodecKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase> &info) { return std::string(info.param.name); });

// Names that look like a kind's but are none.
TEST(CodecNamesTest, NamesOfNoKindAreRefused) {
    // The four-byte string has a NUL after "png", so a parser that stops at the first NUL would
    // see a valid name; it must be refused like the empty name, the partial ("pn", "jpe") and
    // longer ("pngx") spellings, the leading dot and the space.
    const std::string kNotKinds[] = {"", "bmp", "pn", "pngx", "jpe", ".png", std::string("png\0", 4), "web p"};
    for (const std::string &name : kNotKinds) {
        ImageKind kind;
        EXPECT_FALSE(ParseKindName(name, &kind)) << name;
    }
    // A bare word with no dot, a name with no extension, an unknown extension, a dot found only in
    // the folder's name, and names that are all extension after their last slash must all give no
    // kind.
    const char *kNotImageNames[] = {"png", "photo", "photo.bmp", "dir.png/photo", ".png", "dir/.jpg"};
    for (const char *name : kNotImageNames) {
        ImageKind kind;
        EXPECT_FALSE(KindOfName(name, &kind)) << name;
    }
}

// First bytes that begin no kind, though they begin like one.
TEST(CodecNamesTest, StartsOfNoKindAreNoImage) {
    // Each start is a near miss of a real signature, so KindOfStart must see the whole of one
    // before answering: the PNG start lacks its last byte, the RIFF header names WAVE where WebP
    // has WEBP, and "GIF90a" has a version GIF does not define.
    const std::string kStarts[] = {
        "",
        "\x89PNG\r\n\x1a",          // a signature cut short
        std::string("\xFF\xD8", 2), // likewise JPEG's
        "RIFF\x10\0\0\0WAVEfmt ",   // RIFF, but not WebP
        "GIF89",                    // GIF's signature cut short
        "GIF90a",
        "not an image at all",
    };
    for (const std::string &start : kStarts) {
        ImageKind kind;
        // The cast matches KindOfStart's unsigned bytes, and passing size() lets the empty start
        // go through with length zero.
        EXPECT_FALSE(KindOfStart(reinterpret_cast<const unsigned char *>(start.data()), start.size(), &kind))
            << start;
    }
    EXPECT_EQ(NotAnImageText(), "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image");
}

// --- what kind of failure a file's road reports -----------------------------

struct FailureCase {
    // Used as the gtest suffix and by PrintTo.
    const char *name;
    // Writes the input and changes the job; the job reads dir + "in.png" into
    // dir + "out.png" with radius 10 unless it says otherwise.
    void (*prepare)(const std::string &dir, RoundJob &job);
    // The kind Failure::kind must hold once RoundFile returns false.
    FailureKind kind;
    const char *message;  // its start, where the rest names the library's words or the folder
};

void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

// The shared first step of the cases that need a valid 40 x 30 input; the job parameter is unused.
void WritePatternPng(const std::string &dir, RoundJob &) { WritePng(dir + "in.png", PatternPng(40, 30)); }

const FailureCase kFailures[] = {
    {"damaged_png",
     [](const std::string &dir, RoundJob &) {
         // A valid PNG cut to its first half.
         WritePng(dir + "in.png", PatternPng(40, 30));
         std::string bytes = ReadBytes(dir + "in.png");
         WriteBytes(dir + "in.png", bytes.substr(0, bytes.size() / 2));
     },
     FAILURE_BAD_INPUT, "damaged PNG: "},
    {"damaged_jpeg",
     [](const std::string &dir, RoundJob &) {
         // A JPEG under the name in.png, so only its bytes can say what it is; just its first 200
         // bytes are kept.
         WriteJpeg(dir + "in.png", PatternJpeg(40, 30), 90, true);
         std::string bytes = ReadBytes(dir + "in.png");
         WriteBytes(dir + "in.png", bytes.substr(0, 200));
     },
     FAILURE_BAD_INPUT, "damaged JPEG: "},
    {"damaged_gif",
     [](const std::string &dir, RoundJob &) {
         TestGif gif;
         gif.width = 40;
         gif.height = 30;
         gif.palette = {0x000000, 0xFFFFFF};
         gif.frames.push_back(PatternFrame(0, 0, 40, 30, [](int x, int y) { return (x * y) % 2; }));
         std::string bytes = EncodeGif(gif);
         // The encoded GIF loses its last 30 bytes, which the expected message reports as an early
         // end.
         WriteBytes(dir + "in.png", bytes.substr(0, bytes.size() - 30));
     },
     FAILURE_BAD_INPUT, "damaged GIF: the file ends too soon"},
    {"not_an_image", [](const std::string &dir, RoundJob &) { WriteBytes(dir + "in.png", "plain text\n"); },
     FAILURE_NOT_AN_IMAGE, "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image"},
    {"missing_input", [](const std::string &, RoundJob &) {}, FAILURE_NO_INPUT, "No such file or directory"},
    {"folder_input", [](const std::string &dir, RoundJob &) { mkdir((dir + "in.png").c_str(), 0700); },
     FAILURE_NO_INPUT, "is a folder, not an image"},
    {"more_pixels_than_allowed",
     [](const std::string &dir, RoundJob &job) {
         WritePatternPng(dir, job);
         // 40 x 30 is 1200 pixels, more than 1000, giving FAILURE_TOO_LARGE with both numbers in
         // the message.
         job.maxPixels = 1000;
     },
     FAILURE_TOO_LARGE, "the image is 40 x 30 pixels, more than --max-pixels 1000 allows"},
    {"heic_written",
     [](const std::string &dir, RoundJob &job) {
         WritePatternPng(dir, job);
         // A valid PNG input, but HEIC asked for as output, the one kind kKinds lists without an
         // encoder.
         job.outputKind = IMAGE_HEIC;
     },
     FAILURE_UNSUPPORTED, "HEIC is read, not written: write JPEG, PNG, WebP or AVIF"},
    {"transparent_jpeg",
     [](const std::string &dir, RoundJob &job) {
         WritePatternPng(dir, job);
         job.outputKind = IMAGE_JPEG;
         job.transparent = true;
     },
     FAILURE_UNSUPPORTED, "JPEG cannot hold transparent corners"},
    {"in_place_in_another_kind",
     [](const std::string &dir, RoundJob &job) {
         WritePatternPng(dir, job);
         // In place, the output is the input, and asking for WebP against a PNG input is refused
         // with both kinds named.
         job.output = job.input;
         job.inPlace = true;
         job.outputKind = IMAGE_WEBP;
     },
     FAILURE_UNSUPPORTED, "--in-place keeps each file's format, and this file is PNG; write WebP"},
    {"output_is_the_input",
     [](const std::string &dir, RoundJob &job) {
         WritePatternPng(dir, job);
         // Without inPlace, naming the input as the output is BAD_OUTPUT, not the UNSUPPORTED of
         // the in-place case.
         job.output = job.input;
     },
     FAILURE_BAD_OUTPUT, "the output '"},
    {"output_is_a_folder",
     [](const std::string &dir, RoundJob &job) {
         WritePatternPng(dir, job);
         // The output path already exists as a folder; the expected message starts with the quoted
         // path.
         mkdir(job.output.c_str(), 0700);
     },
     FAILURE_BAD_OUTPUT, "'"},
    {"output_folder_missing",
     [](const std::string &dir, RoundJob &job) {
         WritePatternPng(dir, job);
         // The "no/" folder is never made, so this is CANNOT_WRITE rather than BAD_OUTPUT.
         job.output = dir + "no/such/out.png";
     },
     FAILURE_CANNOT_WRITE, "cannot write '"},
    // A radius per corner is written into the run's settings file before
    // each run: a folder that is gone fails the write, not the plug-in.
    {"run_settings_not_written",
     [](const std::string &dir, RoundJob &job) {
         WritePatternPng(dir, job);
         std::string error;
         // Two values give per-corner radii in job.radii; an ASSERT inside the lambda returns only
         // from the lambda.
         ASSERT_TRUE(ParseRadiusList("13,10", &job.radii, &error)) << error;
         // The settings folder does not exist, so writing the run's settings fails before the
         // plug-in is reached.
         job.settingsDir = dir + "gone/";
     },
     FAILURE_CANNOT_WRITE, "cannot write the run's settings in "},
    {"radius_past_the_image", [](const std::string &dir, RoundJob &job) {
         WritePatternPng(dir, job);
         // A radius of 900 on a 40 x 30 image; the prefix is empty, so only the "(radius 900,
         // image 40 x 30)" part is checked below.
         job.radius = 900;
     },
     FAILURE_REFUSED_BY_PLUGIN, ""},
};

class FailureKindTest : public SettingsDirTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureKindTest, IsSetWhereTheFailureHappens) {
    const FailureCase &c = GetParam();
    // Defaults for every case before prepare changes them: in.png to out.png at radius 10, with
    // the test's folder as both settingsDir and whiteSettingsDir.
    RoundJob job;
    job.input = dir + "in.png";
    job.output = dir + "out.png";
    job.radius = 10;
    job.settingsDir = dir;
    job.whiteSettingsDir = dir;
    c.prepare(dir, job);
    // Written after prepare, so a radius a case sets, such as 900, is the stored one too;
    // smoothing 1, background 0x00FFFFFF.
    WriteSettings(SettingsWith(job.radius, 1, 0x00FFFFFF));
    Failure failure;
    ASSERT_FALSE(RoundFile(job, &failure));
    EXPECT_EQ(failure.kind, c.kind) << failure.message;
    // compare(0, n, prefix) is 0 only when the message starts with the case's text; an empty
    // prefix matches any message.
    EXPECT_EQ(failure.message.compare(0, strlen(c.message), c.message), 0) << failure.message;
    EXPECT_EQ(failure.message.find('\n'), std::string::npos) << failure.message;
    if (c.kind == FAILURE_REFUSED_BY_PLUGIN) {
        EXPECT_NE(failure.message.find("(radius 900, image 40 x 30)"), std::string::npos) << failure.message;
    }
    // Nothing is written; a folder in the output's place stays one.
    struct stat output;
    // out.png counts as written only when it is a regular file, so the folder output_is_a_folder
    // puts there does not count.
    bool regular = stat((dir + "out.png").c_str(), &output) == 0 && S_ISREG(output.st_mode);
    // In-place runs and runs whose output is the input are excused, as out.png is not their
    // output; every other case must leave no regular out.png.
    EXPECT_FALSE(regular && !job.inPlace && job.output != job.input);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureKindTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

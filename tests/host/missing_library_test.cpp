// The built program with the libraries it opens on first use missing (as
// ROUNDCORNERS_LIBRARY_DIR pointing at an empty folder makes them): a file
// that needs one fails alone, with status 1, the loader's reason and nothing
// written; a PNG needs none of them.
#include <sys/wait.h>

#include "tests/host/gif_files.h"
#include "tests/host/heif_files.h"
#include "tests/host/test_files.h"
#include "tests/host/webp_files.h"
#include "tests/native/test_dir.h"

// One run of the built program: the kind of input made for it, the output's extension, and the
// text its single stderr line must contain, where empty `said` means the run must succeed.
struct MissingLibraryCase {
    const char *name;
    const char *input;   // "png", "webp", "gif" or "avif": the file made for the run
    const char *output;  // the output's extension
    const char *said;    // in the one line on stderr; empty: the run succeeds
};

// googletest calls this to print a parameter in failure messages, so a failing case shows its name
// rather than the struct's bytes.
static void PrintTo(const MissingLibraryCase &c, std::ostream *out) { *out << c.name; }

// Each loaded library appears twice, once for reading and once for writing, with the expected
// reason naming its file under /nonexistent; the last two rows show that PNG input written as PNG
// or JPEG loads none of them.
static const MissingLibraryCase kCases[] = {
    {"avif_read", "avif", "png", "AVIF and HEIC files cannot be read: libheif cannot be loaded: "
                                 "/nonexistent/libheif.so.1: cannot open shared object file"},
    {"avif_written", "png", "avif", "AVIF and HEIC files cannot be written: libheif cannot be loaded: "
                                    "/nonexistent/libheif.so.1: cannot open shared object file"},
    {"webp_read", "webp", "png", "WebP files cannot be read: libwebp cannot be loaded: "
                                 "/nonexistent/libwebp.so.7: cannot open shared object file"},
    {"webp_written", "png", "webp", "WebP files cannot be written: libwebp cannot be loaded: "
                                    "/nonexistent/libwebp.so.7: cannot open shared object file"},
    {"gif_read", "gif", "png", "GIF files cannot be read: giflib cannot be loaded: "
                               "/nonexistent/libgif.so.7: cannot open shared object file"},
    {"gif_written", "png", "gif", "GIF files cannot be written: giflib cannot be loaded: "
                                  "/nonexistent/libgif.so.7: cannot open shared object file"},
    {"png_needs_none", "png", "png", ""},
    {"png_to_jpeg_needs_none", "png", "jpg", ""},
};

class MissingLibraryTest : public SettingsDirTest, public ::testing::WithParamInterface<MissingLibraryCase> {
  protected:
    // Writes a 24 by 16 picture of the named kind into dir and returns its path, for example "gif"
    // gives dir + "in.gif"; any other kind returns the path with nothing written there.
    std::string MakeInput(const std::string &kind) {
        std::string path = dir + "in." + kind;
        if (kind == "png") WritePng(path, PatternPng(24, 16));
        if (kind == "webp") {
            WebpImage image;
            image.width = 24;
            image.height = 16;
            image.samples.assign(24 * 16 * 3, 90);
            WriteWebp(path, image);
        }
        if (kind == "gif") {
            TestGif gif;
            gif.width = 24;
            gif.height = 16;
            gif.palette = {0x000000, 0xFFFFFF};
            // Palette index (x + y) & 1 alternates 0 and 1, so the frame is a black and white
            // checkerboard.
            gif.frames.push_back(PatternFrame(0, 0, 24, 16, [](int x, int y) { return (x + y) & 1; }));
            WriteGifBytes(path, EncodeGif(gif));
        }
        if (kind == "avif") {
            HeifImage image;
            image.width = 24;
            image.height = 16;
            image.samples.assign(24 * 16 * 3, 90);
            WriteHeif(path, image, true, true);
        }
        return path;
    }

    // The program run with the libraries' folder empty; its status.
    int Run(const std::string &arguments) {
        // The variable prefix sets ROUNDCORNERS_LIBRARY_DIR for this one command, and both streams
        // go to files in dir so the test can read them afterwards.
        std::string command = "ROUNDCORNERS_LIBRARY_DIR=/nonexistent '" + std::string(ROUNDCORNERS_BINARY) + "' " +
                              arguments + " >'" + dir + "stdout' 2>'" + dir + "stderr'";
        // system returns a wait status, not the exit code; if the program died from a signal, the
        // expectation below fails and the extracted code is meaningless.
        int status = system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status);
    }
};

TEST_P(MissingLibraryTest, AFileThatNeedsOneFailsAloneSayingWhy) {
    const MissingLibraryCase &c = GetParam();
    std::string in = MakeInput(c.input);
    std::string out = dir + "out." + c.output;
    int status = Run("'" + in + "' --radius 4 -o '" + out + "' --settings-dir '" + dir + "'");
    EXPECT_EQ(ReadBytes(dir + "stdout"), "");
    // An empty expected message means the run needed no missing library, so it must exit 0 and
    // write a non-empty output.
    if (*c.said == '\0') {
        EXPECT_EQ(status, 0) << ReadBytes(dir + "stderr");
        EXPECT_FALSE(ReadBytes(out).empty());
        return;
    }
    EXPECT_EQ(status, 1);
    std::string err = ReadBytes(dir + "stderr");
    // "roundcorners: " is 14 characters, so this checks that stderr begins with the program's
    // prefix followed by the input's path.
    EXPECT_EQ(err.compare(0, 14 + in.size(), "roundcorners: " + in), 0) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    // Exactly one newline means the failure is reported on a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Only the input and the two redirect files may remain, which proves that no output or other
    // file was left behind.
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in." + std::string(c.input), "stderr", "stdout"}));
}

// The fourth argument names each instantiated test after its case, so the names must stay unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MissingLibraryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MissingLibraryCase> &info) { return info.param.name; });

// The service cannot start without libmicrohttpd, and says so before it
// listens.
TEST_F(SettingsDirTest, TheServiceSaysItsLibraryIsMissing) {
    // Port 0 would let the system choose a port, but the run must end before it listens because
    // the library cannot be opened.
    std::string command = "ROUNDCORNERS_LIBRARY_DIR=/nonexistent '" + std::string(ROUNDCORNERS_BINARY) +
                          "' serve --listen 127.0.0.1:0 >'" + dir + "stdout' 2>'" + dir + "stderr'";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadBytes(dir + "stdout"), "");
    // The whole stderr is compared, including the loader's trailing reason, so any change to its
    // wording fails this test.
    EXPECT_EQ(ReadBytes(dir + "stderr"),
              "roundcorners serve: libmicrohttpd cannot be loaded: /nonexistent/libmicrohttpd.so.12: cannot open "
              "shared object file: No such file or directory\n");
}

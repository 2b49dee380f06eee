// roundcorners as a command: where settings come from and go, what a mistake
// on the command line gives, and what bad input gives: a one-line message, a
// non-zero status, no output file, the input untouched, and the other files
// of a batch still done.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "host/command/interrupt_cleanup.h"
#include "host/temporary_files.h"
#include "tests/host/test_files.h"
#include "tests/native/test_dir.h"

// The plug-in's message, as it shows on stderr.
static const char kTooSmallMessage[] =
    "フィルタを適用する範囲が小さすぎます。または、半径が大きすぎます。";

// Gives each test an empty out/ folder inside the fixture's folder, and Run points each call at
// that folder's settings.
class CommandTest : public SettingsDirTest {
  protected:
    void SetUp() override {
        SettingsDirTest::SetUp();
        out = dir + "out/";
        mkdir(out.c_str(), 0777);
    }
    // Writes a pattern PNG, 40 x 30 unless sized otherwise, under dir and returns its full path.
    std::string WritePicture(const std::string &name, int width = 40, int height = 30) {
        WritePng(dir + name, PatternPng(width, height));
        return dir + name;
    }
    // roundcorners with the test's settings folder.
    CommandResult Run(std::vector<std::string> arguments) {
        // The settings options go last, so an argument list that holds "--" must not use Run: they
        // would follow it as file names.
        arguments.push_back("--settings-dir");
        arguments.push_back(dir);
        return RunRoundCorners(arguments);
    }
    std::string out;  // an output folder, empty at the start
};

// --- settings -------------------------------------------------------------

TEST_F(CommandTest, WithoutAFileTheDefaultsApply) {
    // --show-settings alone prints the defaults and must not create the settings file.
    CommandResult run = Run({"--show-settings"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "settings file: " + SettingsPath() +
                           " (none yet, so the defaults)\nradius: 20\nsmoothing: on\nbackground: #FFFFFF\n");
    EXPECT_FALSE(FileExists(SettingsPath()));
}

TEST_F(CommandTest, TheStoredFileIsUsed) {
    // The stored 0x00332211 shows as #112233: the low byte is red.
    WriteSettings(SettingsWith(7, 0, 0x00332211));
    CommandResult run = Run({"--show-settings"});
    EXPECT_EQ(run.out, "settings file: " + SettingsPath() + "\nradius: 7\nsmoothing: off\nbackground: #112233\n");
    ASSERT_EQ(Run({WritePicture("in.png"), "-o", out + "a.png"}).status, 0);
    PngImage result = ReadPng(out + "a.png");
    // The corner pixel at (0, 0) takes the stored background, 0x11, 0x22 and 0x33 over 255, fully
    // opaque.
    EXPECT_EQ(ColourAt(result, 0, 0), (Colour{0x11 / 255.0, 0x22 / 255.0, 0x33 / 255.0, 1.0}));
}

// A file the plug-in cannot read gives the defaults, and a run says so
// instead of passing them off as the user's.
TEST_F(CommandTest, AnUnreadableSettingsFileIsSaidToBeOne) {
    mkdir(SettingsPath().c_str(), 0777);  // root reads any file, but not a folder
    CommandResult show = Run({"--show-settings"});
    EXPECT_EQ(show.status, 0);
    EXPECT_EQ(show.out, "settings file: " + SettingsPath() +
                            " (cannot be read: Is a directory; the defaults are used)\n"
                            "radius: 20\nsmoothing: on\nbackground: #FFFFFF\n");
    // Rounding with the unreadable file still succeeds, but warns once on stderr.
    CommandResult run = Run({WritePicture("in.png"), "-o", out + "a.png"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "roundcorners: the settings file " + SettingsPath() +
                           " cannot be read (Is a directory): the defaults are used\n");
}

TEST_F(CommandTest, PerRunValuesAreUsedButNotStored) {
    WriteSettings(SettingsWith(7, 1, 0x00332211));
    std::string stored = ReadSettingsBytes();
    // Every value differs from the stored 7, on and #112233, so each shown line must carry the
    // run's value and "(this run)".
    std::vector<std::string> perRun = {"--radius", "9", "--background", "#000000", "--no-smooth"};
    std::vector<std::string> show = perRun;
    show.push_back("--show-settings");
    EXPECT_EQ(Run(show).out, "settings file: " + SettingsPath() +
                                 "\nradius: 9 (this run)\nsmoothing: off (this run)\nbackground: #000000 (this run)\n");
    std::vector<std::string> round = perRun;
    round.insert(round.end(), {WritePicture("in.png"), "-o", out + "a.png"});
    ASSERT_EQ(Run(round).status, 0);
    // The corner is the run's black, not the stored background.
    EXPECT_EQ(ColourAt(ReadPng(out + "a.png"), 0, 0), (Colour{0, 0, 0, 1.0}));
    // After both runs the settings file keeps its bytes.
    EXPECT_EQ(ReadSettingsBytes(), stored);
}

TEST_F(CommandTest, SaveStoresAsTheDialogOkDoes) {
    // A row's smooth of 3 means no smoothing option was given, leaving the stored 3, which must
    // then be stored as 1.
    struct Row {
        std::vector<std::string> arguments;
        int radius, smooth;
        const char *note;  // on stderr
    } const rows[] = {
        {{"--radius", "40"}, 40, 3, ""},
        {{"--radius", "2000"}, 999, 3, "roundcorners: radius 2000 stored as 999 (the options dialog keeps it within 5 to 999)\n"},
        {{"--radius", "4"}, 5, 3, "roundcorners: radius 4 stored as 5 (the options dialog keeps it within 5 to 999)\n"},
        {{"--radius", "0"}, 5, 3, "roundcorners: radius 0 stored as 5 (the options dialog keeps it within 5 to 999)\n"},
        {{"--radius", "999", "--no-smooth"}, 999, 0, ""},
        {{"--radius", "5", "--smooth"}, 5, 1, ""},
        {{"--radius", "20"}, 20, 1, ""},  // a stored smoothing flag of 3 is stored as 1
    };
    for (const Row &row : rows) {
        // Each row starts from radius 50, smoothing 3 and background 0x00445566, so any change
        // comes from the run.
        FilterSettings before = SettingsWith(50, 3, 0x00445566);
        WriteSettings(before);
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.end(), {"--background", "#ABCDEF", "--save"});
        // Radius 2000 is stored as 999 and 4 or 0 as 5, each with its note; 40, 999, 5 and 20 are
        // kept as given.
        CommandResult run = Run(arguments);
        EXPECT_EQ(run.status, 0) << row.arguments[1];
        EXPECT_EQ(run.err, row.note);
        FilterSettings stored;
        std::string bytes = ReadSettingsBytes();
        // The file must be exactly one FilterSettings, whose bytes are then copied into stored.
        ASSERT_EQ(bytes.size(), sizeof stored);
        memcpy(&stored, bytes.data(), sizeof stored);
        EXPECT_EQ(stored.radius, row.radius) << row.arguments[1];
        EXPECT_EQ(stored.smooth, row.smooth == 3 ? 1 : row.smooth) << row.arguments[1];
        // #ABCDEF is stored with red in the low byte: 0x00EFCDAB.
        EXPECT_EQ(stored.background, 0x00EFCDABu);
        // customColors, which no option sets, must keep the bytes written before.
        EXPECT_EQ(memcmp(stored.customColors, before.customColors, sizeof stored.customColors), 0);
    }
}

TEST_F(CommandTest, SaveMakesTheSettingsFolder) {
    std::string nested = dir + "a/b/";
    // The settings folder is two levels below dir, and neither level exists yet.
    CommandResult run = RunRoundCorners({"--save", "--settings-dir", nested});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadBytes(nested + SETTINGS_FILE_NAME).size(), sizeof(FilterSettings));
}

// The per-user folder: $XDG_CONFIG_HOME/roundcorners/, else ~/.config/roundcorners/.
TEST_F(CommandTest, TheDefaultFolderIsTheUsers) {
    // HOME and XDG_CONFIG_HOME are saved first and put back at the end; EXPECT rather than ASSERT
    // keeps a failure from skipping the restore.
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    const char *savedConfig = getenv("XDG_CONFIG_HOME");
    std::string config = savedConfig ? savedConfig : "";
    setenv("XDG_CONFIG_HOME", (dir + "config").c_str(), 1);
    // No --settings-dir, so the folder comes from XDG_CONFIG_HOME.
    EXPECT_EQ(RunRoundCorners({"--save", "--radius", "33"}).status, 0);
    EXPECT_TRUE(FileExists(dir + "config/roundcorners/" SETTINGS_FILE_NAME));
    unsetenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset, HOME decides, giving home/.config/roundcorners/.
    setenv("HOME", (dir + "home").c_str(), 1);
    EXPECT_EQ(RunRoundCorners({"--save", "--radius", "34"}).status, 0);
    EXPECT_TRUE(FileExists(dir + "home/.config/roundcorners/" SETTINGS_FILE_NAME));
    // --show-settings then reads back the 34 stored under HOME.
    CommandResult show = RunRoundCorners({"--show-settings"});
    EXPECT_NE(show.out.find("radius: 34\n"), std::string::npos) << show.out;
    setenv("HOME", savedHome.c_str(), 1);
    // XDG_CONFIG_HOME is set again only when it was set at the start; otherwise it stays unset.
    if (savedConfig) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

// --- the command line -----------------------------------------------------

TEST_F(CommandTest, MistakesOnTheCommandLineGiveStatus2AndWriteNothing) {
    // One input for every row, compared byte for byte after all of them.
    std::string in = WritePicture("in.png");
    struct Row {
        std::vector<std::string> arguments;
        std::string message;
    } const rows[] = {
        {{in, "--bogus", "--in-place"}, "unknown option '--bogus'"},
        {{in}, "say where the results go: -o FILE, --out-dir DIR or --in-place"},
        {{in, in, "-o", out + "a.png"}, "-o takes exactly one input; use --out-dir for several"},
        {{in, "-o", out + "a.png", "--in-place"}, "give only one of -o, --out-dir and --in-place"},
        {{in, "-o", out + "a.png", "--output=" + out + "b.png"},
         ("-o (--output) given twice ('" + out + "a.png' and '" + out + "b.png'); give one output")},
        {{in, "--out-dir", out, "--out-dir", dir},
         ("--out-dir given twice ('" + out + "' and '" + dir + "'); give one folder")},
        {{in, "--in-place", "--radius", "abc"},
         "--radius wants 1 to 4 values, each pixels, max or N% up to 100% (40, 40,0 or max,max,0,0), not 'abc'"},
        {{in, "--in-place", "--radius", "-3"},
         "--radius wants 1 to 4 values, each pixels, max or N% up to 100% (40, 40,0 or max,max,0,0), not '-3'"},
        {{in, "--in-place", "--radius", "99999999999"},
         "--radius wants 1 to 4 values, each pixels, max or N% up to 100% (40, 40,0 or max,max,0,0), not '99999999999'"},
        {{in, "--in-place", "--background", "#12345"}, "--background wants a colour as #RRGGBB, not '#12345'"},
        {{in, "--in-place", "--background", "12345G"}, "--background wants a colour as #RRGGBB, not '12345G'"},
        {{in, "--in-place", "--quality", "0"}, "--quality wants a number from 1 to 100, not '0'"},
        {{in, "--in-place", "--quality", "101"}, "--quality wants a number from 1 to 100, not '101'"},
        {{in, "--in-place", "--radius"}, "option --radius needs a value"},
        {{in, "--in-place", "--save=yes"}, "unknown option '--save=yes'"},
        {{"--out-dir", out}, "no input files"},
        {{}, "no input files (see --help)"},
    };
    std::string original = ReadBytes(in);
    for (const Row &row : rows) {
        // RunRoundCorners, not Run, so no settings folder is added and each row is passed exactly
        // as written.
        CommandResult run = RunRoundCorners(row.arguments);
        EXPECT_EQ(run.status, 2) << row.message;
        EXPECT_EQ(run.err, std::string("roundcorners: ") + row.message + "\nTry 'roundcorners --help'.\n");
    }
    // No row may change the input or put anything in out/.
    EXPECT_EQ(ReadBytes(in), original);
    EXPECT_TRUE(Listing(out).empty());
}

TEST_F(CommandTest, HelpAndVersion) {
    CommandResult help = RunRoundCorners({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 finds the text only at the start, so the help must begin with it.
    EXPECT_EQ(help.out.rfind("Usage: roundcorners", 0), 0u);
    CommandResult version = RunRoundCorners({"--version"});
    EXPECT_EQ(version.status, 0);
    // The one version of the project, as CMake holds it.
    EXPECT_EQ(version.out, "roundcorners " ROUNDCORNERS_VERSION "\n");
}

TEST_F(CommandTest, OptionsTakeTheirValueAfterAnEqualsSignAndFilesMayFollowThem) {
    // Both options take the --name=value form, the background without its '#'.
    CommandResult run = Run({"--radius=12", "--background=102030", "--show-settings"});
    EXPECT_NE(run.out.find("radius: 12 (this run)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("background: #102030 (this run)\n"), std::string::npos) << run.out;
    std::string dashed = WritePicture("-dashed.png");
    // "--" ends the options, so "-dashed.png" after it is an input; the settings folder is placed
    // before it by hand.
    EXPECT_EQ(RunRoundCorners({"--settings-dir", dir, "--out-dir", out, "--", dashed}).status, 0);
    EXPECT_TRUE(FileExists(out + "-dashed.png"));
}

TEST_F(CommandTest, ASettingsFolderPathTooLongForThePlugInIsAMistake) {
    // "/" and 239 letters make 240 bytes and are refused, while "/" and 237 letters make 238 and
    // are accepted; counting the '/' the message speaks of, 241 and 239 bytes.
    CommandResult run = RunRoundCorners({"--show-settings", "--settings-dir", "/" + std::string(239, 'd')});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "roundcorners: the settings folder's path is too long (at most 239 bytes with its '/')\n"
                       "Try 'roundcorners --help'.\n");
    EXPECT_EQ(RunRoundCorners({"--show-settings", "--settings-dir", "/" + std::string(237, 'd')}).status, 0);
}

// --- bad input --------------------------------------------------------------

struct BadInput {
    // name is the case's suffix, make builds the input at the given path, and error is the text
    // expected after the path.
    const char *name;
    void (*make)(const std::string &path);
    const char *error;  // after "roundcorners: PATH: "
};

static std::string GoodPngBytes(void) {
    // A good 40 x 30 PNG is written to a unique temporary file only to read its bytes back, and
    // the file is removed, so a case can damage a copy.
    char pattern[] = "/tmp/roundcorners-good-XXXXXX";
    int fd = mkstemp(pattern);
    close(fd);
    WritePng(pattern, PatternPng(40, 30));
    std::string bytes = ReadBytes(pattern);
    unlink(pattern);
    return bytes;
}

static const BadInput kBadInputs[] = {
    {"missing", [](const std::string &) {}, "No such file or directory"},
    {"not_an_image", [](const std::string &p) { WriteBytes(p, "just some text, no picture\n"); },
     "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image"},
    {"empty", [](const std::string &p) { WriteBytes(p, ""); }, "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image"},
    {"folder", [](const std::string &p) { mkdir(p.c_str(), 0777); }, "is a folder, not an image"},
    {"truncated_png",
     [](const std::string &p) {
         // Half of a good PNG.
         std::string bytes = GoodPngBytes();
         WriteBytes(p, bytes.substr(0, bytes.size() / 2));
     },
     "damaged PNG: the file ends too soon (truncated)"},
    {"png_cut_after_the_pixels",
     [](const std::string &p) {
         std::string bytes = GoodPngBytes();
         WriteBytes(p, bytes.substr(0, bytes.size() - 12));  // no IEND
     },
     "damaged PNG: the file ends too soon (truncated)"},
    {"png_bad_crc",
     [](const std::string &p) {
         std::string bytes = GoodPngBytes();
         // The IDAT length is read from the two bytes just before its type, the low half of the
         // big-endian four-byte length, so the data is taken to be under 65536 bytes.
         size_t type = bytes.find("IDAT");
         size_t length = static_cast<unsigned char>(bytes[type - 2]) << 8 | static_cast<unsigned char>(bytes[type - 1]);
         // The CRC follows the four-byte type and the data; XOR with 0x55 changes its first byte
         // so it no longer matches.
         size_t crc = type + 4 + length;
         bytes[crc] = static_cast<char>(bytes[crc] ^ 0x55);
         WriteBytes(p, bytes);
     },
     "damaged PNG: IDAT: CRC error"},
    {"animated_png_without_its_frames",
     [](const std::string &p) {
         // An acTL chunk (frames 2, plays 0) after the header makes it an
         // APNG, and no fcTL follows.
         std::string bytes = GoodPngBytes();
         // The type and eight data bytes: 2 frames, then 0 plays, both big-endian.
         std::string body = std::string("acTL") + std::string("\0\0\0\x02\0\0\0\0", 8);
         // As PNG defines, the chunk CRC covers type and data but not the length.
         uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()));
         std::string chunk = std::string("\0\0\0\x08", 4) + body;
         // The CRC is appended most significant byte first, after the length of 8 and the body.
         for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(crc >> shift & 0xFF);
         // Inserted at 33, right after the 8-byte signature and the 25-byte IHDR chunk (length 4,
         // type 4, data 13, CRC 4).
         WriteBytes(p, bytes.insert(8 + 25, chunk));
     },
     "damaged PNG: it has 0 frames where its acTL chunk declares 2"},
    {"truncated_jpeg",
     [](const std::string &p) {
         WriteJpeg(p, PatternJpeg(40, 30), 90, true);
         std::string bytes = ReadBytes(p);
         // Only the first two thirds of the JPEG are kept.
         WriteBytes(p, bytes.substr(0, bytes.size() * 2 / 3));
     },
     "damaged JPEG: Premature end of JPEG file"},
    // Small files that declare an image held whole (interlaced PNG rows come
    // in passes, progressive JPEG coefficients in scans) far beyond memory.
    {"interlaced_png_claims_60000_square",
     [](const std::string &p) {
         PngImage picture = PatternPng(40, 30);
         picture.interlaced = true;
         WritePng(p, picture);
         std::string bytes = ReadBytes(p);
         // IHDR's width and height, then its CRC over type and data.
         for (size_t at : {16, 20}) bytes.replace(at, 4, std::string("\0\0\xEA\x60", 4));
         // The CRC is recomputed over the 17 bytes from offset 12, type and 13 data bytes, and
         // written at 29 to 32, so the header passes its check and only its size is refused: 60000
         // x 60000 is 3,600,000,000 pixels, above 268402689.
         uLong crc = crc32(0, reinterpret_cast<const Bytef *>(bytes.data() + 12), 17);
         for (int i = 0; i < 4; i++) bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i) & 0xFF);
         WriteBytes(p, bytes);
     },
     "the image is 60000 x 60000 pixels, more than --max-pixels 268402689 allows"},
    {"progressive_jpeg_claims_65500_square",
     [](const std::string &p) {
         WriteJpeg(p, PatternJpeg(40, 30), 90, false, true);
         std::string bytes = ReadBytes(p);
         // FF C2 starts a progressive frame header; after it come a 2-byte length and 1-byte
         // precision, so the height starts at sof + 5 and the width at sof + 7, both set to 65500.
         size_t sof = bytes.find("\xFF\xC2");
         bytes.replace(sof + 5, 4, std::string("\xFF\xDC\xFF\xDC", 4));  // height, width
         WriteBytes(p, bytes);
     },
     "the image is 65500 x 65500 pixels, more than --max-pixels 268402689 allows"},
    {"radius_larger_than_the_image", [](const std::string &p) { WritePng(p, PatternPng(30, 20)); },
     "フィルタを適用する範囲が小さすぎます。または、半径が大きすぎます。 (radius 25, image 30 x 20)"},
};

static void PrintTo(const BadInput &c, std::ostream *out) { *out << c.name; }

class BadInputTest : public CommandTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, SaysWhatIsWrongWritesNothingAndLeavesTheInput) {
    const BadInput &c = GetParam();
    std::string path = dir + "input";
    c.make(path);
    std::string original = ReadBytes(path);
    // Every case runs at radius 25; of these rows, only the 30 x 20 picture is expected to get the
    // plug-in's refusal.
    CommandResult run = Run({path, "--out-dir", out, "--radius", "25"});
    EXPECT_EQ(run.status, 1);
    // Status 1 and one stderr line naming the path.
    EXPECT_EQ(run.err, "roundcorners: " + path + ": " + c.error + "\n");
    EXPECT_TRUE(Listing(out).empty());
    EXPECT_EQ(ReadBytes(path), original);
    // In place too, the input stays as it was and nothing is left beside it.
    std::vector<std::string> before = Listing(dir);
    EXPECT_EQ(Run({path, "--in-place", "--radius", "25"}).status, 1);
    EXPECT_EQ(ReadBytes(path), original);
    EXPECT_EQ(Listing(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput> &info) { return info.param.name; });

TEST_F(CommandTest, AnOutputFolderThatCannotBeMadeFailsEveryFile) {
    std::string in = WritePicture("in.png");
    // A regular file named plain, so plain/sub cannot be made and the error is ENOTDIR.
    WriteBytes(dir + "plain", "a file, not a folder");
    CommandResult run = Run({in, "--out-dir", dir + "plain/sub"});
    EXPECT_EQ(run.status, 1);
    // This message has no input path before it, as the failure is the folder's rather than one
    // file's.
    EXPECT_EQ(run.err, "roundcorners: cannot make the output folder '" + dir + "plain/sub': Not a directory\n");
}

TEST_F(CommandTest, AnOutputFileThatCannotBeWrittenLeavesNothing) {
    std::string in = WritePicture("in.png");
    // The missing folder gives ENOENT; then a regular file standing where the folder should be
    // gives ENOTDIR.
    CommandResult run = Run({in, "-o", dir + "missing/a.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "roundcorners: " + in + ": cannot write '" + dir + "missing/a.png': No such file or directory\n");
    WriteBytes(dir + "plain", "a file, not a folder");
    run = Run({in, "-o", dir + "plain/a.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "roundcorners: " + in + ": cannot write '" + dir + "plain/a.png': Not a directory\n");
}

// Everything a FIFO, or a pipe behind a link, is given until its last writer
// closes it. The test's own write end, when given, is closed once the run is
// over; a reader whose FIFO the run never opened is let go.
class PipeReader {
  public:
    // The thread starts at construction, before the run, and blocks in open until a writer opens
    // the path, then reads to end of file.
    PipeReader(const std::string &path, int testWriteEnd = -1) : path_(path), writeEnd_(testWriteEnd) {
        reader_ = std::thread([this] {
            int fd = open(path_.c_str(), O_RDONLY);
            char buffer[4096];
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes_.append(buffer, static_cast<size_t>(got));
            close(fd);
        });
    }
    // Must be called before destruction, as join happens only here and destroying a joinable
    // std::thread terminates the program.
    std::string Finish() {
        if (writeEnd_ >= 0) close(writeEnd_);
        else close(open(path_.c_str(), O_WRONLY | O_NONBLOCK));  // fails once the reader is done
        reader_.join();
        return bytes_;
    }

  private:
    // bytes_ is filled by the reader thread alone and read only after join.
    std::string path_, bytes_;
    int writeEnd_;
    std::thread reader_;
};

// An existing output that is not a regular file is never replaced: a FIFO or
// a device is written into once the result is complete, as a shell
// redirection would, a link to /proc/self/fd/N writes to that descriptor,
// and a socket or a folder is refused. A link to a regular file stays a
// link, and the file it names gets the result.
TEST_F(CommandTest, AnOutputThatIsNotARegularFileIsWrittenIntoOrRefused) {
    // The result of an ordinary run to a regular file is what every written output is compared
    // with.
    std::string in = WritePicture("in.png");
    ASSERT_EQ(Run({in, "-o", out + "expected.png"}).status, 0);
    std::string expected = ReadBytes(out + "expected.png");
    std::string scratch = dir + "nodes/";
    mkdir(scratch.c_str(), 0777);
    int ends[2];
    // A pipe whose write end a symlink names through /proc/self/fd, and whose read end the reader
    // drains.
    ASSERT_EQ(pipe(ends), 0);
    struct Row {
        const char *name;
        std::function<void(const std::string &)> make;
        mode_t type;           // what the output must still be
        bool pipe;             // read: the bytes must be the result
        const char *error;     // after "roundcorners: IN: 'OUTPUT' "; empty when done
    } const rows[] = {
        {"fifo", [](const std::string &p) { mkfifo(p.c_str(), 0666); }, S_IFIFO, true, ""},
        {"device", [](const std::string &p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
         S_IFCHR, false, ""},
        {"link_to_a_descriptor",
         [&](const std::string &p) { symlink(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), p.c_str()); },
         S_IFLNK, true, ""},
        {"link_to_a_file",
         [&](const std::string &p) {
             WriteBytes(scratch + "target.png", "old");
             // A relative target, resolved inside scratch.
             symlink("target.png", p.c_str());
         },
         S_IFLNK, false, ""},
        {"socket",
         [](const std::string &p) {
             sockaddr_un address = {};
             address.sun_family = AF_UNIX;
             // bind creates the socket file at p, which stays after the descriptor is closed.
             strcpy(address.sun_path, p.c_str());
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
             close(fd);
         },
         S_IFSOCK, false, "is a socket; an image is not written into one"},
        {"folder", [](const std::string &p) { mkdir(p.c_str(), 0777); }, S_IFDIR, false, "is a folder; name a file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string output = scratch + row.name;
        row.make(output);
        std::unique_ptr<PipeReader> reader;
        // The FIFO gets a reader on its own path; the descriptor link's reader opens the pipe's
        // read end and closes the write end in Finish.
        if (row.type == S_IFIFO) reader.reset(new PipeReader(output));
        else if (row.pipe) reader.reset(new PipeReader("/proc/self/fd/" + std::to_string(ends[0]), ends[1]));
        CommandResult run = Run({in, "-o", output});
        // Finish comes after the run, so the reader holds all the run wrote; rows without a reader
        // get "".
        std::string got = reader ? reader->Finish() : "";
        if (row.error[0] == '\0') {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "roundcorners: " + in + ": '" + output + "' " + row.error + "\n");
        }
        if (row.pipe) {
            EXPECT_TRUE(got == expected) << got.size() << " bytes";
        }
        struct stat status;
        // lstat, not stat, so a link is checked as a link and not as what it names.
        ASSERT_EQ(lstat(output.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & S_IFMT, row.type);
    }
    // The link's target now holds the result, while the link itself stayed S_IFLNK above.
    EXPECT_TRUE(ReadBytes(scratch + "target.png") == expected);
    // Finish already closed ends[1]; only the read end is left.
    close(ends[0]);
    // Nothing is left beside the outputs, nor in $TMPDIR's place for them.
    EXPECT_EQ(Listing(scratch), (std::vector<std::string>{"device", "fifo", "folder", "link_to_a_descriptor",
                                                          "link_to_a_file", "socket", "target.png"}));
}

// A name just short enough for the file system is written, though a
// temporary ".NAME.XXXXXX" beside it would not fit.
TEST_F(CommandTest, AnOutputNameOfUpTo255BytesIsWritten) {
    std::string in = WritePicture("in.png");
    // ".NAME.XXXXXX" adds 8 bytes: at 247 the temporary is 255 bytes and fits, at 248 it would be
    // 256 and at 255 it would be 263, yet each name must be written.
    for (size_t length : {247, 248, 255}) {
        std::string name = std::string(length - 4, 'n') + ".png";
        CommandResult run = Run({in, "-o", out + name});
        EXPECT_EQ(run.status, 0) << length << ": " << run.err;
        // Only the name itself may be in out/, with no temporary; it is removed before the next
        // length.
        EXPECT_EQ(Listing(out), (std::vector<std::string>{name}));
        unlink((out + name).c_str());
    }
}

TEST_F(CommandTest, ABatchDoesTheGoodFilesAndReportsTheOthers) {
    std::string first = WritePicture("first.png");
    std::string second = WritePicture("second.png");
    WriteBytes(dir + "bad.png", "no picture");
    // The errors come in argument order, and the good files around them are still written.
    CommandResult run = Run({first, dir + "missing.png", dir + "bad.png", second, "--out-dir", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "roundcorners: " + dir + "missing.png: No such file or directory\nroundcorners: " + dir +
                           "bad.png: not a PNG, JPEG, WebP, GIF, AVIF or HEIC image\n");
    EXPECT_EQ(Listing(out), (std::vector<std::string>{"first.png", "second.png"}));
    // Rounded, so its bytes differ from the input's.
    EXPECT_NE(ReadBytes(out + "first.png"), ReadBytes(first));
}

TEST_F(CommandTest, TheInputIsReplacedOnlyWhenAskedTo) {
    std::string in = WritePicture("in.png");
    std::string original = ReadBytes(in);
    // -o naming the input itself is refused, and the message points to --in-place.
    CommandResult run = Run({in, "-o", in});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "roundcorners: " + in + ": the output '" + in + "' is the input itself (use --in-place to replace it)\n");
    // --out-dir dir would write dir/in.png, the input, so it is refused too.
    EXPECT_EQ(Run({in, "--out-dir", dir}).status, 1);
    EXPECT_EQ(ReadBytes(in), original);

    ASSERT_EQ(Run({in, "-o", out + "copy.png"}).status, 0);
    // A mode set here so the check below shows the in-place write keeps it.
    chmod(in.c_str(), 0640);
    ASSERT_EQ(Run({in, "--in-place"}).status, 0);
    EXPECT_EQ(ReadBytes(in), ReadBytes(out + "copy.png"));
    struct stat status;
    ASSERT_EQ(stat(in.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    // Only in.png and out/ remain, so no temporary is left from the in-place write.
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.png", "out"}));
}

TEST_F(CommandTest, WhenNothingChangesTheOutputIsTheInputByteForByte) {
    std::string in = WritePicture("in.png");
    std::string original = ReadBytes(in);
    // Radius 1 changes no pixel of this picture, so the output is a copy of the input's bytes.
    ASSERT_EQ(Run({in, "-o", out + "a.png", "--radius", "1"}).status, 0);
    EXPECT_EQ(ReadBytes(out + "a.png"), original);
    struct stat before, after;
    stat(in.c_str(), &before);
    ASSERT_EQ(Run({in, "--in-place", "--radius", "1"}).status, 0);
    stat(in.c_str(), &after);
    // The same inode shows the in-place run did not replace the file.
    EXPECT_EQ(before.st_ino, after.st_ino);  // not even rewritten
}

TEST_F(CommandTest, TwoInputsWithOneOutputNameDoNotOverwriteEachOther) {
    mkdir((dir + "a").c_str(), 0777);
    mkdir((dir + "b").c_str(), 0777);
    // Widths 40 and 50 tell which input the shared output came from.
    std::string first = WritePicture("a/same.png", 40, 30);
    std::string second = WritePicture("b/same.png", 50, 30);
    CommandResult run = Run({first, second, "--out-dir", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "roundcorners: " + second + ": '" + out + "same.png' is already the output of an earlier file\n");
    // The first file's result, 40 wide, is the one kept.
    EXPECT_EQ(ReadPng(out + "same.png").width, 40);
    // Nor is a file rounded twice in place, however spelled.
    std::string once = ReadBytes(out + "same.png");
    // The same file three ways: as given, with "./", and through "b/..".
    for (const std::string &again : {first, dir + "a/./same.png", dir + "b/../a/same.png"}) {
        // a/same.png is rewritten each round so it starts unrounded.
        WritePicture("a/same.png", 40, 30);
        run = Run({first, again, "--in-place"});
        EXPECT_EQ(run.status, 1) << again;
        EXPECT_EQ(run.err, "roundcorners: " + again + ": '" + again + "' is already the output of an earlier file\n");
        // Each time the file equals the once-rounded copy: the first argument rounded it and the
        // second was refused.
        EXPECT_EQ(ReadBytes(first), once) << again;
    }
}

// Before any work, a file whose output is another file's input is refused
// with that file, whatever their order, however the input is named (a hard
// link is the same file), and whether it exists yet or not: nothing of
// either is written, and the other files are done.
TEST_F(CommandTest, ABatchNeverWritesOverItsOwnInputs) {
    std::string sub = dir + "sub/";
    struct Row {
        const char *name;
        std::vector<std::string> clashing;  // writer, then the input it would overwrite
        bool victimFirst;
        const char *victimMade;             // what the victim's name holds: "picture", "link" or "none"
    } const rows[] = {
        {"later_input", {"x.png", "sub/x.png"}, false, "picture"},
        {"earlier_input", {"x.png", "sub/x.png"}, true, "picture"},
        {"not_there_yet", {"x.png", "sub/x.png"}, false, "none"},
        {"hard_link", {"x.png", "other.png"}, false, "link"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears sub/ and other.png left by the previous row; ASSERT stops the test if rm fails.
        ASSERT_EQ(system(("rm -rf '" + sub + "' '" + dir + "other.png'").c_str()), 0);
        mkdir(sub.c_str(), 0777);
        std::string writer = WritePicture("x.png", 40, 30);
        std::string victim = dir + row.clashing[1];
        // "picture": sub/x.png is an input with its own content, 50 wide.
        if (std::string(row.victimMade) == "picture") WritePicture(row.clashing[1], 50, 30);
        if (std::string(row.victimMade) == "link") {
            WritePicture("other.png", 50, 30);
            // "link": sub/x.png becomes a hard link to other.png, the named victim, so the
            // writer's output and the victim are one file under two names.
            link(victim.c_str(), (sub + "x.png").c_str());
        }
        // For "none" the victim does not exist, and no bytes are compared.
        std::string victimBytes = FileExists(victim) ? ReadBytes(victim) : "";
        std::string writerBytes = ReadBytes(writer);
        std::string bystander = WritePicture("z.png");
        // victimFirst swaps only the writer and the victim; the bystander always comes third.
        std::vector<std::string> arguments = {row.victimFirst ? victim : writer, row.victimFirst ? writer : victim,
                                              bystander, "--out-dir", sub};
        CommandResult run = Run(arguments);
        EXPECT_EQ(run.status, 1);
        std::string writerLine = "roundcorners: " + writer + ": its output '" + sub + "x.png' is " + victim +
                                 ", an input of this batch: neither is done\n";
        std::string victimLine =
            "roundcorners: " + victim + ": it is the output of " + writer + " in this batch: neither is done\n";
        // The two lines come in the order the two files were given.
        EXPECT_EQ(run.err, row.victimFirst ? victimLine + writerLine : writerLine + victimLine);
        EXPECT_EQ(ReadBytes(writer), writerBytes);
        if (!victimBytes.empty()) {
            EXPECT_EQ(ReadBytes(victim), victimBytes);
        }
        std::vector<std::string> expected = {"z.png"};
        // x.png is in sub/ only when the victim put it there; the writer's output never lands
        // there.
        if (std::string(row.victimMade) != "none") expected.insert(expected.begin(), "x.png");
        EXPECT_EQ(Listing(sub), expected);
    }
}

// The built program itself: its exit status and its stderr in UTF-8.
TEST_F(CommandTest, TheProgramShowsThePlugInMessageInUtf8) {
    // A 30 x 20 picture with radius 40, which the plug-in refuses.
    std::string in = WritePicture("small.png", 30, 20);
    std::string command = std::string("'") + ROUNDCORNERS_BINARY + "' '" + in + "' --radius 40 --out-dir '" + out +
                          "' --settings-dir '" + dir + "' 2>'" + dir + "err'";
    // Through a shell so stderr goes to a file byte for byte; WIFEXITED rules out an end by
    // signal.
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadBytes(dir + "err"),
              "roundcorners: " + in + ": " + kTooSmallMessage + " (radius 40, image 30 x 20)\n");
    EXPECT_TRUE(Listing(out).empty());
}

// The built program with these arguments under a file-size limit (ulimit
// -f 2: 2048 bytes), $TMPDIR at tmp, its standard streams from and to
// these files; its exit status, or -1 when a signal ended it.
static int RunUnderFileSizeLimit(std::vector<std::string> arguments, const std::string &tmp, const std::string &in,
                                 const std::string &out, const std::string &err) {
    // The binary's path becomes argv[0], which execv also runs.
    arguments.insert(arguments.begin(), ROUNDCORNERS_BINARY);
    pid_t child = fork();
    if (child == 0) {
        std::vector<char *> argv;
        // The pointers refer into the child's copy of arguments, which lives until execv.
        for (std::string &argument : arguments) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        // Soft and hard limits of 2048 bytes, set before execv so the program inherits them.
        struct rlimit limit = {2048, 2048};
        setrlimit(RLIMIT_FSIZE, &limit);
        setenv("TMPDIR", tmp.c_str(), 1);
        freopen(in.c_str(), "r", stdin);
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the test's atexit handlers and stdio buffers
        // in the child.
        _exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait or an end by signal all give -1, so the expected 1 catches a
    // run the limit's signal ended.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Under a file-size limit, a write past it fails as a full disk would,
// instead of the signal ending the run; nothing is left of that file, and
// the rest of the batch is done.
TEST_F(CommandTest, AFileSizeLimitFailsOnlyTheFilesThatPassIt) {
    PngImage noise = PatternPng(200, 150);
    // The samples get scattered values from a product of their index, so the 200 x 150 PNG
    // compresses poorly and its output passes 2048 bytes, while the 40 x 30 one is written.
    for (size_t i = 0; i < noise.samples.size(); i++) noise.samples[i] = static_cast<unsigned char>(i * i * 2654435761u >> 24);
    std::string big = dir + "big.png";
    WritePng(big, noise);
    std::string small = WritePicture("small.png", 40, 30);
    std::string tmp = dir + "tmp/";
    mkdir(tmp.c_str(), 0777);
    struct Row {
        std::vector<std::string> options;
    } const rows[] = {{{}}, {{"--recompress"}}, {{"--format", "webp"}}};
    for (const Row &row : rows) {
        std::vector<std::string> arguments = {big, small, "--out-dir", out, "--settings-dir", dir};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        SCOPED_TRACE(row.options.empty() ? "spliced" : row.options[0]);
        EXPECT_EQ(RunUnderFileSizeLimit(arguments, tmp, "/dev/null", "/dev/null", dir + "err"), 1);
        // Only --format webp changes the output's name, to big.webp.
        std::string name = row.options.empty() || row.options[0] != "--format" ? "big.png" : "big.webp";
        EXPECT_EQ(ReadBytes(dir + "err"), "roundcorners: " + big + ": cannot write '" + out + name + "': File too large\n");
        std::vector<std::string> written = Listing(out);
        ASSERT_EQ(written.size(), 1u);
        // The one file left is small's, whatever its extension.
        EXPECT_EQ(written[0].rfind("small.", 0), 0u);
        EXPECT_TRUE(Listing(tmp).empty());
        // Removed so the next row starts with an empty out/.
        unlink((out + written[0]).c_str());
    }
}

// The limit on what a piped run keeps: its messages name standard input
// and output and where they were kept, not the unnamed files' paths, and
// standard output gets nothing.
TEST_F(CommandTest, AFileSizeLimitOnAPipedRunNamesTheStreams) {
    PngImage noise = PatternPng(200, 150);
    for (size_t i = 0; i < noise.samples.size(); i++) noise.samples[i] = static_cast<unsigned char>(i * i * 2654435761u >> 24);
    std::string big = dir + "big.png";
    WritePng(big, noise);
    std::string tmp = dir + "tmp/";
    mkdir(tmp.c_str(), 0777);
    struct Row {
        std::vector<std::string> arguments;
        std::string stdinPath, message;
    } const rows[] = {
        {{big, "-o", "-"}, "/dev/null",
         "roundcorners: " + big + ": cannot write 'standard output (kept in " + tmp + ")': File too large\n"},
        {{"-", "-o", out + "a.png"}, big, "roundcorners: cannot keep standard input in " + tmp + ": File too large\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.arguments[0]);
        std::vector<std::string> arguments = {"--settings-dir", dir};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        // Standard input comes from row.stdinPath; standard output goes to out.bin, which must
        // stay empty. The first row writes "-" through a file kept in tmp, the second reads "-"
        // from big.png into tmp.
        EXPECT_EQ(RunUnderFileSizeLimit(arguments, tmp, row.stdinPath, dir + "out.bin", dir + "err"), 1);
        EXPECT_EQ(ReadBytes(dir + "err"), row.message);
        EXPECT_EQ(ReadBytes(dir + "out.bin"), "");
        EXPECT_TRUE(Listing(out).empty());
        EXPECT_TRUE(Listing(tmp).empty());
    }
}

// Interrupted while writing, the program removes its temporary output and
// its private settings folders (two for transparent corners, one of them
// already gone), then ends as the signal would have ended it.
TEST_F(CommandTest, AnInterruptRemovesTheFilesBeingWritten) {
    // A file named like the program's temporaries, ".a.png.XXXXXX", with partial content.
    std::string temporary = dir + ".a.png.XXXXXX";
    WriteBytes(temporary, "half an image");
    std::string runDir = dir + "run/";
    mkdir(runDir.c_str(), 0700);
    std::string runFile = runDir + SETTINGS_FILE_NAME;
    WriteBytes(runFile, "settings");
    // goneDir is noted and then forgotten without ever being made.
    std::string whiteDir = dir + "white/", goneDir = dir + "gone/";
    mkdir(whiteDir.c_str(), 0700);
    WriteBytes(whiteDir + SETTINGS_FILE_NAME, "settings");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The handler is set up in the child only, so the raise below cannot end the test process.
        RemoveTemporariesOnInterrupt();
        NoteTemporaryFile(temporary.c_str());
        NoteTemporarySettings(goneDir.c_str(), (goneDir + SETTINGS_FILE_NAME).c_str());
        NoteTemporarySettings(runDir.c_str(), runFile.c_str());
        // Forgetting goneDir before the interrupt leaves temporary, runDir and whiteDir to remove.
        ForgetTemporarySettings(goneDir.c_str());
        NoteTemporarySettings(whiteDir.c_str(), (whiteDir + SETTINGS_FILE_NAME).c_str());
        raise(SIGINT);
        // Reached only if SIGINT does not end the child, and the parent then sees an exit instead
        // of a signal.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must have died of SIGINT after the removal, not exited.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_FALSE(FileExists(temporary));
    // The folder is removed along with the settings file noted in it.
    EXPECT_FALSE(FileExists(runDir));
    EXPECT_FALSE(FileExists(whiteDir));
}

// What is noted has room for however many files a batch of many jobs, or a
// service's many requests, write at once, noted from several threads at
// once: every one is removed on an interrupt, and one forgotten among them
// is left alone.
TEST_F(CommandTest, AnInterruptRemovesEveryNotedFileHoweverMany) {
    std::vector<std::string> files, folders;
    for (int i = 0; i < 400; i++) {
        files.push_back(dir + ".out" + std::to_string(i) + ".XXXXXX");
        WriteBytes(files.back(), "half an image");
    }
    for (int i = 0; i < 8; i++) {
        folders.push_back(dir + "run" + std::to_string(i) + "/");
        mkdir(folders.back().c_str(), 0700);
        WriteBytes(folders.back() + SETTINGS_FILE_NAME, "settings");
    }
    // Indices of the one file and the one folder forgotten before the interrupt.
    const size_t kept = 333, keptFolder = 5;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RemoveTemporariesOnInterrupt();
        const size_t kThreads = 8;
        // One slot per file, filled by the thread that noted it; -1 means not noted.
        std::vector<int> slots(files.size(), -1);
        std::vector<std::thread> noting;
        std::atomic<size_t> ready(0);
        // Eight threads, each noting every eighth file: thread t takes t, t + 8, t + 16 and so on.
        for (size_t t = 0; t < kThreads; t++)
            noting.emplace_back([&, t] {
                // All at once, so that they meet where the table grows.
                for (ready++; ready < kThreads;) std::this_thread::yield();
                for (size_t i = t; i < files.size(); i += kThreads) slots[i] = NoteTemporaryFile(files[i].c_str());
            });
        for (std::thread &thread : noting) thread.join();
        // A sorted copy: a negative first value means a note failed, and a repeat means two files
        // share a slot; either ends the child with 3.
        std::vector<int> distinct(slots);
        std::sort(distinct.begin(), distinct.end());
        if (distinct.front() < 0 || std::unique(distinct.begin(), distinct.end()) != distinct.end()) _exit(3);
        int keptSlot = slots[kept];
        for (const std::string &folder : folders)
            if (!NoteTemporarySettings(folder.c_str(), (folder + SETTINGS_FILE_NAME).c_str())) _exit(4);
        // Slot 333's file is forgotten by its slot, folder 5 by its path.
        ForgetTemporaryFile(keptSlot);
        ForgetTemporarySettings(folders[keptFolder].c_str());
        raise(SIGINT);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The status is printed, so a child that exited with 3 or 4 shows why.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    // Every file but index 333 and every folder but index 5 must be gone.
    for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(FileExists(files[i]), i == kept) << files[i];
    for (size_t i = 0; i < folders.size(); i++) EXPECT_EQ(FileExists(folders[i]), i == keptFolder) << folders[i];
}

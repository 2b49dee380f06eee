// roundcorners in scripts: '-' for standard input and output, several files
// at a time (-j), and the status line a batch shows on a terminal.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "host/command/interrupt_cleanup.h"
#include "host/temporary_files.h"
#include "host/memory_budget.h"
#include "host/command/progress.h"
#include "host/settings/host_settings.h"
#include "tests/host/test_files.h"
#include "tests/native/test_dir.h"

static std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// roundcorners in-process with in as its standard input.
static CommandResult RunFrom(FILE *in, std::vector<std::string> arguments, FILE *out = nullptr) {
    std::vector<const char *> argv = {"roundcorners"};
    for (const std::string &argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    FILE *captured = out != nullptr ? out : tmpfile();
    FILE *err = tmpfile();
    CommandResult result;
    result.status = RoundCornersMain(static_cast<int>(argv.size()) - 1, argv.data(), in, captured, err);
    result.out = out != nullptr ? "" : ReadAll(captured);
    result.err = ReadAll(err);
    return result;
}

static CommandResult RunPiped(const std::string &input, const std::vector<std::string> &arguments) {
    FILE *in = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    rewind(in);
    CommandResult result = RunFrom(in, arguments);
    fclose(in);
    return result;
}

// Temporary files go to the test's own folder, which must be empty after
// every run: a piped input or output kept for the run is removed.
class PipeTest : public SettingsDirTest {
  protected:
    void SetUp() override {
        SettingsDirTest::SetUp();
        tmp = dir + "tmp/";
        mkdir(tmp.c_str(), 0777);
        tmpdir.reset(new ScopedTmpdir(tmp));
        out = dir + "out/";
        mkdir(out.c_str(), 0777);
    }
    void TearDown() override {
        EXPECT_TRUE(Listing(tmp).empty());
        tmpdir.reset();
        SettingsDirTest::TearDown();
    }
    std::vector<std::string> With(std::vector<std::string> arguments) const {
        arguments.push_back("--settings-dir");
        arguments.push_back(dir);
        return arguments;
    }
    std::string tmp, out;
    std::unique_ptr<ScopedTmpdir> tmpdir;
};

// --- standard input and output ----------------------------------------------

TEST_F(PipeTest, PipesGiveTheBytesFilesGive) {
    struct Row {
        const char *name;
        void (*make)(const std::string &path);
        const char *radius;
    } const rows[] = {
        {"png", [](const std::string &p) { WritePng(p, PatternPng(60, 45)); }, "12"},
        {"jpeg", [](const std::string &p) { WriteJpeg(p, PatternJpeg(48, 40), 85, true); }, "12"},
        // The filter changes nothing: the output is the input's bytes.
        {"unchanged", [](const std::string &p) { WritePng(p, PatternPng(60, 45)); }, "1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string in = dir + row.name;
        row.make(in);
        std::string bytes = ReadBytes(in);
        ASSERT_EQ(RunRoundCorners(With({in, "-o", out + "file", "--radius", row.radius})).status, 0);
        std::string expected = ReadBytes(out + "file");
        CommandResult both = RunPiped(bytes, With({"-", "-o", "-", "--radius", row.radius}));
        EXPECT_EQ(both.status, 0);
        EXPECT_EQ(both.err, "");
        EXPECT_TRUE(both.out == expected);
        CommandResult fromPipe = RunPiped(bytes, With({"-", "-o", out + "piped", "--radius", row.radius}));
        EXPECT_EQ(fromPipe.status, 0);
        EXPECT_TRUE(ReadBytes(out + "piped") == expected);
        CommandResult toPipe = RunPiped("", With({in, "-o", "-", "--radius", row.radius}));
        EXPECT_EQ(toPipe.status, 0);
        EXPECT_TRUE(toPipe.out == expected);
        if (std::string(row.radius) == "1") {
            EXPECT_TRUE(both.out == bytes);
        }
    }
}

TEST_F(PipeTest, AFailureWritesNothingToStandardOutput) {
    std::string png = dir + "good.png";
    WritePng(png, PatternPng(60, 45));
    std::string good = ReadBytes(png);
    WritePng(png, PatternPng(30, 20));
    std::string small = ReadBytes(png);
    struct Row {
        std::string input;
        const char *radius;
        std::string error;
    } const rows[] = {
        {"", "12", "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image"},
        {"some text", "12", "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image"},
        {good.substr(0, good.size() / 2), "12", "damaged PNG: the file ends too soon (truncated)"},
        {small, "25",
         "フィルタを適用する範囲が小さすぎます。または、半径が大きすぎます。 (radius 25, image 30 x 20)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.error);
        CommandResult run = RunPiped(row.input, With({"-", "-o", "-", "--radius", row.radius}));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "roundcorners: standard input: " + row.error + "\n");
        run = RunPiped(row.input, With({"-", "-o", out + "a.png", "--radius", row.radius}));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "roundcorners: standard input: " + row.error + "\n");
        EXPECT_TRUE(Listing(out).empty());
    }
    CommandResult run = RunPiped("", With({dir + "missing.png", "-o", "-"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "roundcorners: " + dir + "missing.png: No such file or directory\n");
}

// The run's private settings folder is read by the plug-in through a path of
// at most 239 bytes: under a $TMPDIR too long for that it goes to /tmp, and
// the files are done all the same.
TEST_F(PipeTest, ALongTmpdirStillGivesEveryFile) {
    std::string png = dir + "good.png";
    WritePng(png, PatternPng(60, 45));
    ASSERT_EQ(RunRoundCorners(With({png, "-o", out + "short.png"})).status, 0);
    std::string longTmp = tmp;
    while (longTmp.size() < 230) longTmp += std::string(60, 't') + "/";
    ASSERT_EQ(system(("mkdir -p '" + longTmp + "'").c_str()), 0);
    setenv("TMPDIR", longTmp.c_str(), 1);
    CommandResult run = RunPiped(ReadBytes(png), With({"-", "-o", out + "long.png", "--transparent"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(RunRoundCorners(With({png, "-o", out + "long.png"})).err, "");
    EXPECT_TRUE(ReadBytes(out + "long.png") == ReadBytes(out + "short.png"));
    EXPECT_TRUE(Listing(longTmp).empty());
    setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_EQ(system(("rm -r '" + tmp + "'*").c_str()), 0);
}

// Without $TMPDIR, the command's settings folders go in memory (the user's
// runtime folder, else /dev/shm) and the service's to /tmp; a piped input
// and output still go to /tmp, never into memory, and a run there leaves
// nothing behind.
TEST_F(PipeTest, WithoutTmpdirTheCommandsSettingsGoInMemory) {
    std::string runtime = dir + "runtime/";
    mkdir(runtime.c_str(), 0700);
    const char *savedRuntime = getenv("XDG_RUNTIME_DIR");
    std::string keptRuntime = savedRuntime != nullptr ? savedRuntime : "";
    struct stat shm;
    std::string missing = dir + "missing";
    std::string noRuntime = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm/" : "/tmp/";
    struct Case {
        const char *tmpdir, *runtime;
        RunFolderPlace place;
        std::string root;
    } cases[] = {
        {tmp.c_str(), runtime.c_str(), RUN_FOLDER_IN_MEMORY, tmp},
        {nullptr, runtime.c_str(), RUN_FOLDER_IN_MEMORY, runtime},
        {nullptr, "relative/runtime", RUN_FOLDER_IN_MEMORY, noRuntime},
        {nullptr, missing.c_str(), RUN_FOLDER_IN_MEMORY, noRuntime},
        {nullptr, runtime.c_str(), RUN_FOLDER_IN_TMP, "/tmp/"},
    };
    for (const Case &c : cases) {
        if (c.tmpdir != nullptr) setenv("TMPDIR", c.tmpdir, 1);
        else unsetenv("TMPDIR");
        setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        EXPECT_EQ(RunSettingsRoot(kRunDirPrefix, c.place), c.root) << (c.tmpdir ? c.tmpdir : "-") << " " << c.runtime;
    }
    std::string png = dir + "good.png";
    WritePng(png, PatternPng(60, 45));
    setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_EQ(RunRoundCorners(With({png, "-o", out + "with-tmpdir.png", "--transparent"})).status, 0);
    unsetenv("TMPDIR");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    CommandResult run = RunPiped(ReadBytes(png), With({"-", "-o", "-", "--transparent"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == ReadBytes(out + "with-tmpdir.png"));
    EXPECT_TRUE(Listing(runtime).empty());
    if (savedRuntime != nullptr) setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp.c_str(), 1);
}

// Standard input is checked from its first bytes before the rest is kept,
// and kept only up to the memory budget: an endless stream of text fails at
// once, and so does an image past the budget, with nothing left in $TMPDIR.
TEST_F(PipeTest, StandardInputIsCheckedFirstAndHeldToTheBudget) {
    std::string command = "yes | timeout 20 '" + std::string(ROUNDCORNERS_BINARY) + "' - -o '" + out +
                          "a.png' --settings-dir '" + dir + "' 2>'" + dir + "err'";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // not 124: it did not run until timeout ended it
    EXPECT_EQ(ReadBytes(dir + "err"), "roundcorners: standard input: not a PNG, JPEG, WebP, GIF, AVIF or HEIC image\n");

    std::string png = dir + "good.png";
    WritePng(png, PatternPng(60, 45));
    std::string good = ReadBytes(png);
    SetImageMemoryBudget(1 << 20);
    CommandResult run = RunPiped(good + std::string(2 << 20, '\0'), With({"-", "-o", out + "a.png"}));
    SetImageMemoryBudget(0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "roundcorners: standard input: more than 1 MB, the most kept of a pipe (the memory budget, "
                       "half the machine's memory); give it as a file\n");
    EXPECT_TRUE(Listing(out).empty());
}

TEST_F(PipeTest, AnImageIsNeverWrittenToATerminalNorReadFromOne) {
    std::string png = dir + "good.png";
    WritePng(png, PatternPng(60, 45));
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    FILE *terminal = fdopen(slave, "r+");
    FILE *in = fopen(png.c_str(), "rb");
    CommandResult run = RunFrom(in, With({"-", "-o", "-"}), terminal);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "roundcorners: standard output is a terminal; redirect it (-o - > FILE) or give -o FILE\n"
                       "Try 'roundcorners --help'.\n");
    EXPECT_EQ(ftell(in), 0);  // refused before reading anything
    fclose(in);
    run = RunFrom(terminal, With({"-", "-o", out + "a.png"}));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "roundcorners: standard input is a terminal; pipe an image in (... | roundcorners - ...) or "
                       "name the file\nTry 'roundcorners --help'.\n");
    fclose(terminal);
    fcntl(master, F_SETFL, O_NONBLOCK);
    char byte;
    EXPECT_EQ(read(master, &byte, 1), -1);  // nothing reached the terminal
    close(master);
    EXPECT_TRUE(Listing(out).empty());
}

TEST_F(PipeTest, MistakesWithPipesAndJobsGiveStatus2) {
    std::string in = dir + "in.png";
    WritePng(in, PatternPng(40, 30));
    struct Row {
        std::vector<std::string> arguments;
        const char *message;
    } const rows[] = {
        {{"-", "-", "-o", out + "a.png"}, "standard input ('-') can be read only once"},
        {{"-", in, "--out-dir", out}, "standard input ('-') has no name for --out-dir; use -o"},
        {{"-", "--in-place"}, "standard input ('-') cannot be replaced in place; use -o"},
        {{in, in, "-o", "-"}, "-o takes exactly one input; use --out-dir for several"},
        {{in, "-o", "-", "--show-settings"}, "--show-settings and -o - would both write to standard output"},
        {{in, "--in-place", "-j", "0"}, "-j wants a number of files from 1 to 256, not '0'"},
        {{in, "--in-place", "--jobs=many"}, "--jobs wants a number of files from 1 to 256, not 'many'"},
    };
    std::string original = ReadBytes(in);
    for (const Row &row : rows) {
        CommandResult run = RunPiped("", With(row.arguments));
        EXPECT_EQ(run.status, 2) << row.message;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("roundcorners: ") + row.message + "\nTry 'roundcorners --help'.\n");
    }
    EXPECT_EQ(ReadBytes(in), original);
    EXPECT_TRUE(Listing(out).empty());
}

// The program itself between two real pipes.
TEST_F(PipeTest, TheProgramReadsAndWritesPipes) {
    std::string in = dir + "in.jpg";
    WriteJpeg(in, PatternJpeg(64, 48), 90, true);
    ASSERT_EQ(RunRoundCorners(With({in, "-o", out + "file.jpg"})).status, 0);
    std::string command = "cat '" + in + "' | '" + ROUNDCORNERS_BINARY + "' - -o - --settings-dir '" + dir +
                          "' | cat > '" + out + "piped.jpg'";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ReadBytes(out + "piped.jpg") == ReadBytes(out + "file.jpg"));
}

// --- several files at a time -------------------------------------------------

// A batch with every way a file can end: done, unchanged, refused by the
// plug-in, damaged, missing, and two files naming one output (from two
// folders, and one file twice in place under two spellings).
TEST_F(PipeTest, AnyNumberOfJobsGivesTheBytesAndMessagesOfOneAtATime) {
    mkdir((dir + "a").c_str(), 0777);
    mkdir((dir + "b").c_str(), 0777);
    std::vector<std::string> inputs;
    for (int i = 0; i < 8; i++) {
        std::string path = dir + "a/p" + std::to_string(i) + ".png";
        WritePng(path, PatternPng(240 + 7 * i, 200 + 5 * i));
        inputs.push_back(path);
    }
    WriteJpeg(dir + "a/photo.jpg", PatternJpeg(240, 200), 90, true);
    WritePng(dir + "a/small.png", PatternPng(80, 60));  // smaller than the radius
    WriteBytes(dir + "a/bad.png", "no picture");
    WritePng(dir + "b/p3.png", PatternPng(33, 33));     // same output name as a/p3.png
    std::vector<std::string> more = {dir + "a/photo.jpg", dir + "a/small.png", dir + "a/bad.png",
                                     dir + "a/missing.png", dir + "b/p3.png"};
    inputs.insert(inputs.begin() + 4, more.begin(), more.end());

    std::vector<std::string> first;
    CommandResult one;
    for (const char *jobs : {"1", "3", "8"}) {
        SCOPED_TRACE(jobs);
        std::string results = dir + "j" + jobs + "/";
        std::vector<std::string> arguments = inputs;
        for (const char *option : {"--out-dir", results.c_str(), "--radius", "90", "-j", jobs})
            arguments.push_back(option);
        CommandResult run = RunRoundCorners(With(arguments));
        std::vector<std::string> names = Listing(results);
        std::vector<std::string> bytes;
        for (const std::string &name : names) bytes.push_back(ReadBytes(results + name));
        if (first.empty()) {
            one = run;
            first = bytes;
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(names.size(), 9u);  // the eight pictures and the photo
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 4);
            EXPECT_NE(run.err.find(dir + "b/p3.png: '" + results + "p3.png' is already the output of an earlier file\n"),
                      std::string::npos)
                << run.err;
            continue;
        }
        EXPECT_EQ(run.status, one.status);
        EXPECT_EQ(run.err, Replaced(one.err, dir + "j1/", results));
        EXPECT_TRUE(bytes == first);
    }

    // In place, one file named four times, spelled four ways, is done once,
    // whatever -j, and the later ones are refused: run at once, they would
    // read a file replaced under them.
    std::vector<std::string> rounded;
    for (const char *jobs : {"1", "4"}) {
        std::string name = std::string("gray") + jobs + ".png";
        PngImage gray;
        gray.width = 400;
        gray.height = 300;
        gray.colourType = PNG_COLOR_TYPE_GRAY;
        for (int i = 0; i < gray.width * gray.height; i++) gray.samples.push_back(i * 7 & 0xFF);
        WritePng(dir + name, gray);
        std::vector<std::string> spellings = {dir + name, dir + "./" + name, dir + "././" + name, dir + ".//" + name};
        std::vector<std::string> arguments = spellings;
        for (const char *option : {"--in-place", "--radius", "60", "--background", "#FF0000", "-j", jobs})
            arguments.push_back(option);
        CommandResult run = RunRoundCorners(With(arguments));
        EXPECT_EQ(run.status, 1);
        std::string refused;
        for (size_t i = 1; i < spellings.size(); i++)
            refused += "roundcorners: " + spellings[i] + ": '" + spellings[i] + "' is already the output of an earlier file\n";
        EXPECT_EQ(run.err, refused);
        rounded.push_back(ReadBytes(dir + name));
    }
    EXPECT_TRUE(rounded[0] == rounded[1]);
}

// --- the status line ---------------------------------------------------------

TEST(ProgressLineTest, SaysWhatIsDoneHowFastAndWhatIsLeft) {
    struct Row {
        int done, total;
        const char *current;
        double seconds;
        int width;
        const char *line;
    } const rows[] = {
        {0, 10, "", 0.0, 79, "0/10 files"},
        {0, 10, "a.png", 0.5, 79, "0/10 files: a.png"},
        {5, 10, "shots/a.png", 2.0, 79, "5/10 files, 2.5/s, 2 s left: shots/a.png"},
        {10, 10, "z.png", 4.0, 79, "10/10 files, 2.5/s: z.png"},
        {1, 100, "x.png", 1.0, 79, "1/100 files, 1.0/s, 1 min 39 s left: x.png"},
        {1, 10000, "x.png", 1.0, 79, "1/10000 files, 1.0/s, 2 h 46 min left: x.png"},
        {5, 10, "shots/a.png", 2.0, 20, "5/10 files, 2.5/s, 2"},
        // Cut by characters, never inside one.
        {1, 2, "日本語の写真.png", 1.0, 31, "1/2 files, 1.0/s, 1 s left: 日本語"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(ProgressLine(row.done, row.total, row.current, row.seconds, row.width), row.line);
}

// What a terminal receives: the status line drawn, the message on a line of
// its own, and the status line cleared at the end; nothing with -q, or for one file.
TEST_F(PipeTest, ABatchOnATerminalShowsAStatusLineAndClearsIt) {
    std::vector<std::string> inputs;
    for (const char *name : {"one.png", "two.png", "three.png"}) {
        WritePng(dir + name, PatternPng(40, 30));
        inputs.push_back(dir + name);
    }
    WriteBytes(dir + "bad.png", "no picture");
    inputs.insert(inputs.begin() + 1, dir + "bad.png");
    struct Row {
        std::vector<std::string> extra;
        bool statusLine;
    } const rows[] = {{{}, true}, {{"-q"}, false}, {{"--quiet"}, false}};
    for (const Row &row : rows) {
        int master, slave;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct winsize size = {};
        size.ws_col = 40;
        size.ws_row = 24;
        ioctl(slave, TIOCSWINSZ, &size);
        FILE *err = fdopen(slave, "w");
        std::vector<std::string> arguments = With(inputs);
        for (const char *option : {"--out-dir", out.c_str(), "-j", "2"}) arguments.push_back(option);
        arguments.insert(arguments.end(), row.extra.begin(), row.extra.end());
        std::vector<const char *> argv = {"roundcorners"};
        for (const std::string &argument : arguments) argv.push_back(argument.c_str());
        FILE *stdoutFile = tmpfile();
        EXPECT_EQ(RoundCornersMain(static_cast<int>(argv.size()), argv.data(), stdin, stdoutFile, err), 1);
        fclose(stdoutFile);
        fclose(err);
        std::string screen;
        char buffer[4096];
        fcntl(master, F_SETFL, O_NONBLOCK);
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, got);
        close(master);
        std::string message = "roundcorners: " + dir + "bad.png: not a PNG, JPEG, WebP, GIF, AVIF or HEIC image\r\n";
        if (!row.statusLine) {
            EXPECT_EQ(screen, message);
            continue;
        }
        EXPECT_EQ(screen.rfind("\r0/4 files\x1b[K", 0), 0u) << screen;
        EXPECT_NE(screen.find("\r\x1b[K" + message), std::string::npos) << screen;
        EXPECT_EQ(screen.substr(screen.size() - 4), "\r\x1b[K");  // cleared
        // Each drawing fits the 40 columns, less one.
        for (size_t at = 0; (at = screen.find('\r', at)) != std::string::npos; at++) {
            size_t end = screen.find_first_of("\r\x1b", at + 1);
            std::string drawn = screen.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            if (drawn.find("files") != std::string::npos) {
                EXPECT_LE(drawn.size(), 39u) << drawn;
            }
        }
    }
    // One file: no status line.
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    FILE *err = fdopen(slave, "w");
    std::vector<std::string> arguments = With({dir + "one.png", "-o", out + "single.png"});
    std::vector<const char *> argv = {"roundcorners"};
    for (const std::string &argument : arguments) argv.push_back(argument.c_str());
    EXPECT_EQ(RoundCornersMain(static_cast<int>(argv.size()), argv.data(), stdin, stdout, err), 0);
    fclose(err);
    fcntl(master, F_SETFL, O_NONBLOCK);
    char byte;
    EXPECT_EQ(read(master, &byte, 1), -1);
    close(master);
}

// --- what several files at a time share -------------------------------------

// Interrupted while several files are being written, each on its own
// thread, and a piped input is kept: every one is removed.
TEST_F(PipeTest, AnInterruptRemovesEveryFileBeingWritten) {
    std::vector<std::string> temporaries;
    for (int i = 0; i < 4; i++) {
        temporaries.push_back(dir + ".out" + std::to_string(i) + ".XXXXXX");
        WriteBytes(temporaries.back(), "half an image");
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RemoveTemporariesOnInterrupt();
        std::atomic<int> noted(0);
        std::vector<std::thread> writers;
        for (int i = 0; i < 3; i++)
            writers.emplace_back([&, i] {
                NoteTemporaryFile(temporaries[i].c_str());
                noted++;
                while (true) pause();
            });
        NoteTemporaryFile(temporaries[3].c_str());
        while (noted < 3) usleep(1000);
        raise(SIGTERM);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    for (const std::string &path : temporaries) EXPECT_FALSE(FileExists(path)) << path;
}

// SIGKILL runs no handler: what a piped run keeps must have no name to be
// left behind. The run is killed while it waits for the rest of its input.
TEST_F(PipeTest, ARunKilledWhileKeepingAPipeLeavesNothing) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    WritePng(dir + "in.png", PatternPng(40, 30));
    std::string png = ReadBytes(dir + "in.png");
    ASSERT_EQ(write(ends[1], png.data(), 100), 100);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ends[1]);
        FILE *in = fdopen(ends[0], "rb");
        std::vector<std::string> arguments = With({"-", "-o", "-"});
        std::vector<const char *> argv = {"roundcorners"};
        for (const std::string &argument : arguments) argv.push_back(argument.c_str());
        _exit(RoundCornersMain(static_cast<int>(argv.size()), argv.data(), in, stdout, stderr));
    }
    close(ends[0]);
    // Until the child holds a file in $TMPDIR open.
    std::string fds = "/proc/" + std::to_string(child) + "/fd/";
    bool holding = false;
    for (int wait = 0; wait < 2000 && !holding; wait++) {
        for (const std::string &fd : Listing(fds)) {
            char target[4096];
            ssize_t size = readlink((fds + fd).c_str(), target, sizeof target - 1);
            holding = holding || (size > 0 && std::string(target, size).rfind(tmp, 0) == 0);
        }
        if (!holding) usleep(1000);
    }
    EXPECT_TRUE(holding);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ends[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The run's settings folder is named, for the filter to read: it stays.
    for (const std::string &name : Listing(tmp)) {
        struct stat entry;
        ASSERT_EQ(stat((tmp + name).c_str(), &entry), 0);
        EXPECT_TRUE(S_ISDIR(entry.st_mode)) << name;
        system(("rm -rf '" + tmp + name + "'").c_str());
    }
}

TEST(MemoryBudgetTest, JobsWaitForTheirShareAndOnlyTheWholeBudgetRefuses) {
    size_t budget = ImageMemoryBudget();
    EXPECT_FALSE(ReserveImageMemory(budget + 1));
    ASSERT_TRUE(ReserveImageMemory(budget - 10));
    std::atomic<bool> reserved(false);
    std::thread other([&] {
        EXPECT_TRUE(ReserveImageMemory(20));
        reserved = true;
        ReleaseImageMemory(20);
    });
    usleep(50000);
    EXPECT_FALSE(reserved);  // waits while the first holds too much
    ReleaseImageMemory(budget - 10);
    other.join();
    EXPECT_TRUE(reserved);
}

// A job that holds several things at once takes them from one grant: never
// waiting while it holds it, and giving back to the budget exactly what it
// took, whether its parts are released before or after the grant goes.
TEST(MemoryBudgetTest, AGrantLendsWithoutWaitingAndGivesAllBack) {
    size_t budget = ImageMemoryBudget();
    {
        MemoryGrant grant;
        ASSERT_TRUE(grant.Reserve(100));
        EXPECT_TRUE(ReserveImageMemory(60));  // from the grant
        ASSERT_TRUE(ReserveImageMemory(budget - 150));  // the rest of the budget, from another job
        std::thread([&] { ReleaseImageMemory(budget - 150); }).join();
        std::thread([&] { EXPECT_TRUE(TryReserveImageMemory(budget - 100)); }).join();
        // 40 left in the grant and none in the budget: more fails at once,
        // holding the grant, where a job holding nothing would wait.
        EXPECT_FALSE(ReserveImageMemory(41));
        EXPECT_TRUE(ReserveImageMemory(40));
        ReleaseImageMemory(40);  // back into the grant
        std::thread([&] { ReleaseImageMemory(budget - 100); }).join();
        EXPECT_TRUE(ReserveImageMemory(90));  // 40 from the grant is not enough: the budget has it free
        ReleaseImageMemory(90);
    }
    // The 60 lent out is still held: only it, released now, is missing.
    EXPECT_FALSE(TryReserveImageMemory(budget - 59));
    ReleaseImageMemory(60);
    EXPECT_TRUE(TryReserveImageMemory(budget));
    ReleaseImageMemory(budget);
}

// A service's request waits no longer than its --timeout: the wait ends at
// the thread's deadline with no reservation, and other threads wait on.
TEST(MemoryBudgetTest, AWaitGivesUpAtItsThreadsDeadline) {
    size_t budget = ImageMemoryBudget();
    ASSERT_TRUE(ReserveImageMemory(budget - 10));
    std::thread waiter([] {
        SetImageMemoryWaitDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        EXPECT_FALSE(ReserveImageMemory(20));
        SetImageMemoryWaitDeadline(std::chrono::steady_clock::time_point::max());
    });
    waiter.join();
    EXPECT_TRUE(ReserveImageMemory(10));  // what is left is still there
    ReleaseImageMemory(budget);
}

// A container's or a systemd unit's limit: the lowest memory.max on the way
// from the process's cgroup up to the root counts; "max", a missing file and
// the old hierarchies' lines do not.
class CgroupLimitTest : public SettingsDirTest {
  protected:
    void Limit(const std::string &cgroup, const std::string &text) {
        std::string folder = dir + "cgroup" + cgroup;
        ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
        std::ofstream(folder + "/memory.max") << text;
    }
    size_t Read(const std::string &self) { return CgroupMemoryLimit((dir + "cgroup").c_str(), self.c_str()); }
};

TEST_F(CgroupLimitTest, IsTheLowestMemoryMaxFromTheProcessUp) {
    Limit("", "max\n");
    Limit("/system.slice", "8000000000\n");
    Limit("/system.slice/roundcorners.service", "536870912\n");
    Limit("/system.slice/other.service", "1000\n");
    Limit("/kubepods", "max\n");
    Limit("/kubepods/pod1", "max\n");
    struct Case {
        const char *self;
        size_t limit;
    } cases[] = {
        {"0::/system.slice/roundcorners.service\n", 536870912},
        {"4:memory:/elsewhere\n0::/system.slice/roundcorners.service/\n", 536870912},
        {"0::/system.slice\n", 8000000000},
        {"0::/system.slice/missing.service\n", 8000000000},  // no file of its own: the slice's
        {"0::/kubepods/pod1\n", 0},
        {"0::/\n", 0},
        {"4:memory:/system.slice/other.service\n", 0},  // cgroup v1 only
        {"", 0},
        {"0::/system.slice/../system.slice/other.service\n", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(Read(c.self), c.limit) << c.self;
}

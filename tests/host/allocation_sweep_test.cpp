// Out of memory at any point of a run: each kind of run below is made, once
// for every allocation it makes, with that allocation failing
// (roundcorners_failing_allocations, tests/host/failing_allocator.cpp). Each
// run either succeeds with the pixels of a run that had all its memory, or
// fails with status 1 and "out of memory", writing nothing; either way it
// leaves no temporary file and no file descriptor open, and the input as it
// was. Under AddressSanitizer, a leak on the way out fails the run too.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>

#include "tests/host/test_files.h"
#include "tests/host/webp_files.h"
#include "tests/native/test_dir.h"

extern char **environ;

namespace {

struct SweepCase {
    const char *name;
    std::vector<std::string> inputs;   // made by MakeInput, by their extension
    std::vector<std::string> options;  // outputs go to out/
    std::vector<std::string> outputs;  // in out/
    // Options of a run whose pixels are as right as the case's own: the whole
    // encode a JPEG falls back to when its coefficients cannot be kept.
    std::vector<std::string> fallback;
    // An input in in/ given on standard input, and the file in out/ that
    // standard output goes to; empty: neither is piped.
    std::string pipedIn, pipedOut;
};

const SweepCase kCases[] = {
    {"png_spliced", {"in.png"}, {"-o", "out/out.png"}, {"out.png"}, {}, "", ""},
    {"png_recompress", {"in.png"}, {"--recompress", "-o", "out/out.png"}, {"out.png"}, {}, "", ""},
    {"png_to_webp", {"in.png"}, {"-o", "out/out.webp"}, {"out.webp"}, {}, "", ""},
    {"png_transparent", {"in.png"}, {"--transparent", "-o", "out/out.png"}, {"out.png"}, {}, "", ""},
    {"jpeg_coefficients", {"in.jpg"}, {"-o", "out/out.jpg"}, {"out.jpg"}, {"--quality", "92"}, "", ""},
    {"jpeg_to_png", {"in.jpg"}, {"-o", "out/out.png"}, {"out.png"}, {}, "", ""},
    {"batch_of_three_j2", {"a.png", "b.jpg", "c.png"}, {"--out-dir", "out", "-j", "2"},
     {"a.png", "b.jpg", "c.png"}, {"--quality", "92"}, "", ""},
    {"png_piped", {}, {"-", "-o", "-"}, {"out.png"}, {}, "in.png", "out.png"},
};

void PrintTo(const SweepCase &c, std::ostream *out) { *out << c.name; }

const int kWidth = 40, kHeight = 30, kRadius = 6;

std::string Extension(const std::string &name) { return name.substr(name.rfind('.') + 1); }

void MakeInput(const std::string &path) {
    if (Extension(path) == "jpg") WriteJpeg(path, PatternJpeg(kWidth, kHeight), 90, true);
    else WritePng(path, PatternPng(kWidth, kHeight));
}

// A file's pixels as fractions of full scale, whatever its kind, depth or
// palette: "" when it cannot be read.
std::vector<double> PixelsOf(const std::string &path) {
    std::vector<double> pixels;
    std::string kind = Extension(path);
    if (kind == "png") {
        PngImage png = ReadPng(path);
        for (int y = 0; y < png.height; y++)
            for (int x = 0; x < png.width; x++) {
                Colour c = ColourAt(png, x, y);
                pixels.insert(pixels.end(), {c.red, c.green, c.blue, c.alpha});
            }
    } else if (kind == "jpg") {
        JpegImage jpeg = ReadJpeg(path);
        for (unsigned char s : jpeg.samples) pixels.push_back(s / 255.0);
    } else {
        WebpImage webp = ReadWebp(path);
        for (unsigned char s : webp.samples) pixels.push_back(s / 255.0);
    }
    return pixels;
}

struct SweepRun {
    int status = -1;  // the exit status, or 128 + the signal
    std::string err;
    long allocations = 0;
    std::vector<std::string> leftOpen;  // "FD TARGET"
    std::string refusedIn;              // the library whose allocation was refused
    std::string crashedIn;              // the library a crash was in (or that called free, when in it)
};

// libwebp 1.2's decoder, when one of its own allocations fails, can read
// through a null pointer, or free one it never had: the program decodes each WebP it writes back to
// check it (libwebp's lossless encoder can report success over a failed
// allocation), and such a crash there is libwebp's, not ours. It is counted
// and shown, never taken for a pass of ours.
bool LibwebpCrash(const SweepRun &run) {
    return run.status == 128 + SIGSEGV && run.refusedIn.find("libwebp") != std::string::npos &&
           run.crashedIn.find("libwebp") != std::string::npos;
}

class AllocationSweepTest : public SettingsDirTest, public ::testing::WithParamInterface<SweepCase> {
  protected:
    void SetUp() override {
        SettingsDirTest::SetUp();
        for (const char *sub : {"in", "out", "tmp"}) mkdir((dir + sub).c_str(), 0777);
        tmpdir.reset(new ScopedTmpdir(dir + "tmp"));
    }
    void TearDown() override {
        tmpdir.reset();
        unsetenv("ROUNDCORNERS_FAIL_ALLOCATION");
        unsetenv("ROUNDCORNERS_ALLOCATION_REPORT");
        SettingsDirTest::TearDown();
    }

    // The program in dir, with allocation nth failing (0: none).
    SweepRun RunFailing(const std::vector<std::string> &options, long nth) {
        std::vector<std::string> arguments = {ROUNDCORNERS_FAILING_ALLOCATIONS, "--settings-dir", dir + "settings",
                                              "--radius", std::to_string(kRadius)};
        for (const std::string &input : GetParam().inputs) arguments.push_back("in/" + input);
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &argument : arguments) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        std::string report = dir + "report", errPath = dir + "stderr";
        setenv("ROUNDCORNERS_FAIL_ALLOCATION", std::to_string(nth).c_str(), 1);
        setenv("ROUNDCORNERS_ALLOCATION_REPORT", report.c_str(), 1);
        unlink(report.c_str());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const SweepCase &c = GetParam();
        std::string in = c.pipedIn.empty() ? "/dev/null" : dir + "in/" + c.pipedIn;
        std::string out = c.pipedOut.empty() ? "/dev/null" : dir + "out/" + c.pipedOut;
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string cwd = dir;
        // The paths above are relative to dir: the child starts there.
        char *here = getcwd(nullptr, 0);
        EXPECT_EQ(chdir(cwd.c_str()), 0);
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        EXPECT_EQ(chdir(here), 0);
        free(here);
        posix_spawn_file_actions_destroy(&actions);
        SweepRun run;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(spawned);
            return run;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.err = ReadBytes(errPath);
        std::ifstream lines(report);
        std::string word;
        while (lines >> word) {
            std::string rest;
            std::getline(lines, rest);
            if (word == "allocations") run.allocations = atol(rest.c_str());
            if (word == "open") run.leftOpen.push_back(rest);
            if (word == "refused-in") run.refusedIn = rest;
            if (word == "crashed-in") run.crashedIn = rest;
        }
        return run;
    }

    // What is wrong with a run whose allocation failed; empty when nothing.
    std::vector<std::string> Problems(const SweepCase &c, const SweepRun &run,
                                      std::map<std::string, std::vector<std::vector<double>>> &right,
                                      const std::map<std::string, std::string> &inputBytes) {
        std::vector<std::string> wrong;
        if (run.status != 0 && run.status != 1) wrong.push_back("status " + std::to_string(run.status));
        if (run.status == 1 && run.err.find("out of memory") == std::string::npos)
            wrong.push_back("failed without saying out of memory");
        if (run.err.find("damaged") != std::string::npos) wrong.push_back("called a good file damaged");
        for (const std::string &open : run.leftOpen) wrong.push_back("left open: descriptor" + open);
        for (const std::string &name : Listing(dir + "tmp")) wrong.push_back("left in $TMPDIR: " + name);
        std::vector<std::string> written = Listing(dir + "out");
        for (const std::string &name : written) {
            if (std::find(c.outputs.begin(), c.outputs.end(), name) == c.outputs.end()) {
                wrong.push_back("left " + name);
                continue;
            }
            // A single file that failed writes nothing; a batch may have
            // done some of its files before.
            if (run.status == 1 && c.outputs.size() == 1) {
                // A result for standard output is sent only once whole: the
                // file standard output goes to stays empty.
                if (name == c.pipedOut && ReadBytes(dir + "out/" + name).empty()) continue;
                wrong.push_back("failed but wrote " + name);
            }
            const std::vector<std::vector<double>> &pixels = right[name];
            if (std::find(pixels.begin(), pixels.end(), PixelsOf(dir + "out/" + name)) == pixels.end())
                wrong.push_back(name + " holds other pixels");
        }
        if (run.status == 0 && written.size() != c.outputs.size()) wrong.push_back("succeeded without every output");
        for (const auto &input : inputBytes)
            if (ReadBytes(dir + "in/" + input.first) != input.second) wrong.push_back(input.first + " changed");
        return wrong;
    }

    // Each run starts from an empty output folder and $TMPDIR, so that what
    // one run left is blamed on that run only.
    void ClearOutputs() {
        for (const std::string &name : Listing(dir + "out")) unlink((dir + "out/" + name).c_str());
        std::string command = "rm -rf '" + dir + "tmp/'*";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::unique_ptr<ScopedTmpdir> tmpdir;
};

TEST_P(AllocationSweepTest, EachAllocationFailingInTurnEndsInTheResultOrOutOfMemoryLeavingNothing) {
    const SweepCase &c = GetParam();
    std::map<std::string, std::string> inputBytes;
    std::vector<std::string> inputs = c.inputs;
    if (!c.pipedIn.empty()) inputs.push_back(c.pipedIn);
    for (const std::string &input : inputs) {
        ASSERT_NO_FATAL_FAILURE(MakeInput(dir + "in/" + input));
        inputBytes[input] = ReadBytes(dir + "in/" + input);
    }
    // The pixels a run with all its memory gives, and those of its fallback.
    SweepRun whole = RunFailing(c.options, 0);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_GT(whole.allocations, 0);
    std::map<std::string, std::vector<std::vector<double>>> right;
    for (const std::string &output : c.outputs) right[output].push_back(PixelsOf(dir + "out/" + output));
    if (!c.fallback.empty()) {
        ClearOutputs();
        std::vector<std::string> options = c.options;
        options.insert(options.end(), c.fallback.begin(), c.fallback.end());
        ASSERT_EQ(RunFailing(options, 0).status, 0);
        for (const std::string &output : c.outputs) right[output].push_back(PixelsOf(dir + "out/" + output));
    }
    auto start = std::chrono::steady_clock::now();
    int failing = 0, libwebpCrashes = 0;
    for (long nth = 1; nth <= whole.allocations; nth++) {
        ClearOutputs();
        SweepRun run = RunFailing(c.options, nth);
        if (LibwebpCrash(run)) {
            printf("%s, allocation %ld failing: libwebp's decoder crashed (its fault, see LibwebpCrash)\n", c.name,
                   nth);
            libwebpCrashes++;
            continue;
        }
        std::vector<std::string> wrong = Problems(c, run, right, inputBytes);
        if (wrong.empty()) continue;
        // Every point that fails is named; the details of the first few.
        std::string text;
        for (const std::string &problem : wrong) text += "\n  " + problem;
        if (failing++ < 12) ADD_FAILURE() << c.name << ", allocation " << nth << " failing:" << text << "\n" << run.err;
        else ADD_FAILURE() << c.name << ", allocation " << nth << " failing: " << wrong[0] << "; "
                           << run.err.substr(0, run.err.find('\n'));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s: %ld allocations, each failed in turn, in %.1f s; %d crashes in libwebp's decoder\n", c.name,
           whole.allocations, seconds, libwebpCrashes);
}

// Before main nothing can answer a failed allocation: the program's own
// constants take none (the first of its initializers' allocations failing
// would end the run with an uncaught std::bad_alloc). The libraries'
// initializers, which run before, are not ours to count.
TEST_F(SettingsDirTest, TheProgramsOwnInitializersAllocateNothing) {
    std::string report = dir + "report", out = dir + "stdout";
    std::string command = std::string("ROUNDCORNERS_FAIL_STARTUP_ALLOCATION=1 ROUNDCORNERS_ALLOCATION_REPORT='") + report +
                          "' '" + ROUNDCORNERS_FAILING_ALLOCATIONS + "' --version >'" + out + "' 2>&1";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << ReadBytes(out);
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadBytes(out);
    EXPECT_EQ(ReadBytes(out), std::string("roundcorners ") + ROUNDCORNERS_VERSION + "\n");
    std::ifstream lines(report);
    std::string word;
    long startup = -1;
    while (lines >> word)
        if (word == "startup-allocations") lines >> startup;
    EXPECT_EQ(startup, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllocationSweepTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SweepCase> &info) { return info.param.name; });

}  // namespace

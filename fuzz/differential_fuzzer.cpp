// The differential check (tests/differential/differential.h) driven by
// libFuzzer: the input's bytes are the case's choices, one byte a choice
// (the sizes, the encoding and its parameters, each pass's radius and
// options), so that libFuzzer's mutations move through that space; the
// picture's content and the encoders' finer choices come from a seed made
// of the bytes. A case that breaks the check aborts with the case, the
// first differing place and a command that replays the failing pass on the
// input kept in build/fuzz/differential/ (KeepDir). Passes whose input is of a kind
// a fault being fixed elsewhere hits are skipped (some of them hang), as
// the seeded test reports them instead.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/run_checks.h"
#include "tests/differential/differential.h"

static const std::string &WorkDir(void) { return FuzzWorkDir("roundcorners-differential-fuzz"); }

// Where a failing pass's input is kept: beside libFuzzer's artifacts when
// run from the tree's top (scripts/fuzz.sh), else in the temporary folder.
static const std::string &KeepDir(void) {
    static std::string dir;
    if (!dir.empty()) return dir;
    std::error_code error;
    dir = std::filesystem::is_directory("build/fuzz", error) ? "build/fuzz/differential/"
                                                            : std::filesystem::temp_directory_path().string() +
                                                                  "/roundcorners-differential-fuzz/";
    std::filesystem::create_directories(dir, error);
    return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Choices choices(data, size);
    // Sides past a few hundred pixels only slow the runs under the
    // sanitizers down; the seeded test has the large pictures.
    DifferentialCase c = DrawCase(choices, 300);
    uint64_t seed = 1469598103934665603ull;  // FNV-1a of the bytes
    for (size_t i = 0; i < size; i++) seed = (seed ^ data[i]) * 1099511628211ull;
    c.seed = seed;
    // DIFFERENTIAL_DESCRIBE=1 shows what an input stands for, as a
    // regression input is replayed.
    if (getenv("DIFFERENTIAL_DESCRIBE") != nullptr) fprintf(stderr, "%s\n", DescribeCase(c).c_str());
    RunOptions options;
    options.workDir = WorkDir();
    options.keepDir = KeepDir();
    CaseResult result = RunCase(c, options);
    if (result.failed) {
        fprintf(stderr, "differential check FAILED: %s\n  pass %d: %s\n  input kept as %s\n  replay: %s\n",
                DescribeCase(c).c_str(), result.pass, result.what.c_str(), result.inputPath.c_str(),
                result.command.c_str());
        abort();
    }
    return 0;
}

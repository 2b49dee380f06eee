// The differential check, seeded: cases FIRST to FIRST + COUNT - 1 (see
// differential.h), each a chain of three passes through the roundcorners
// command, checked with decoders that share nothing with it. Each case runs
// in a child process, so that a crash or a hang of the command is a failure
// of that case, told with its case and its input, not the end of the run.
// Fails when a case fails, and prints each failure with its case, the first
// differing place and a command to replay it with.
//
//   differential_test                        # as ctest runs it
//   differential_test --first 5000 --count 20000 --keep /tmp/failures/
//   differential_test --first 1234 --count 1 --verbose 1   # one case again, described
//   differential_test --count 500 --emit /tmp/corpus/       # every pass's input and options kept
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/differential/differential.h"

// What the child tells its parent: lines of tab-separated fields, a "pass"
// line as each pass starts and a "result" line at the end. Messages are
// one line each once their newlines and tabs are spaces.
static std::string Field(std::string text) {
    for (char &ch : text)
        if (ch == '\n' || ch == '\t') ch = ' ';
    return text;
}

static void Send(int fd, const std::string &line) {
    size_t at = 0;
    while (at < line.size()) {
        ssize_t wrote = write(fd, line.data() + at, line.size() - at);
        if (wrote <= 0) _exit(3);
        at += static_cast<size_t>(wrote);
    }
}

static void TellPass(void *context, int pass, const std::string &input, const std::string &command) {
    Send(*static_cast<int *>(context),
         "pass\t" + std::to_string(pass) + "\t" + Field(input) + "\t" + Field(command) + "\n");
}

static std::vector<std::string> Split(const std::string &line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return fields;
        at = tab + 1;
    }
}

// Runs the case in a child; a child that ends without a result, or takes
// longer than timeout seconds, fails in the pass it was in.
static CaseResult RunIsolated(const DifferentialCase &c, RunOptions options, double timeout) {
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        exit(1);
    }
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        options.passStarts = TellPass;
        options.context = &fds[1];
        CaseResult r = RunCase(c, options);
        Send(fds[1], "result\t" + std::to_string(r.failed) + "\t" + std::to_string(r.pass) + "\t" + Field(r.what) +
                         "\t" + Field(r.inputPath) + "\t" + Field(r.command) + "\t" +
                         std::to_string(r.passesChecked) + "\t" + std::to_string(r.refusalsChecked) + "\n");
        // exit, not _exit: under the sanitizers the leak check runs at exit,
        // and a leak fails the case by the status.
        exit(0);
    }
    close(fds[1]);
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    bool timedOut = false;
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd p = {fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) == 0) {
            timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        char buffer[4096];
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    CaseResult result;
    std::vector<std::string> lastPass;
    size_t at = 0, end;
    while ((end = received.find('\n', at)) != std::string::npos) {
        std::vector<std::string> f = Split(received.substr(at, end - at));
        at = end + 1;
        if (f[0] == "pass" && f.size() == 4) lastPass = f;
        if (f[0] == "result" && f.size() == 8) {
            result.failed = f[1] == "1";
            result.pass = atoi(f[2].c_str());
            result.what = f[3];
            result.inputPath = f[4];
            result.command = f[5];
            result.passesChecked = atoi(f[6].c_str());
            result.refusalsChecked = atoi(f[7].c_str());
            if (!result.failed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                result.failed = true;
                result.what = "the case held, but its process ended with status " + std::to_string(status) +
                              " (a leak, under the sanitizers)";
            }
            return result;
        }
    }
    result.failed = true;
    char what[200];
    if (timedOut) snprintf(what, sizeof what, "no result after %.0f s: the command hangs", timeout);
    else if (WIFSIGNALED(status)) snprintf(what, sizeof what, "the process died of signal %d", WTERMSIG(status));
    else snprintf(what, sizeof what, "the process ended with status %d and no result", WEXITSTATUS(status));
    result.what = what;
    if (lastPass.size() == 4) {
        result.pass = atoi(lastPass[1].c_str());
        std::string extension = lastPass[2].substr(lastPass[2].rfind('.'));
        result.inputPath = options.keepDir + "seed-" + std::to_string(c.seed) + "-pass-" + lastPass[1] + extension;
        std::error_code ignored;
        std::filesystem::copy_file(lastPass[2], result.inputPath, std::filesystem::copy_options::overwrite_existing,
                                   ignored);
        result.command = lastPass[3];
        size_t input = result.command.find(lastPass[2]);
        if (input != std::string::npos) result.command.replace(input, lastPass[2].size(), result.inputPath);
    }
    return result;
}

int main(int argc, char **argv) {
    unsigned long long first = 1, count = 300;
    double seconds = 0;    // 0: no time limit
    double timeout = 30;   // for one case
    bool verbose = false;
    std::string emit;      // where every pass's input goes, as a corpus
    std::string keep = std::filesystem::temp_directory_path().string() + "/roundcorners-differential/";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--first") == 0) first = strtoull(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--count") == 0) count = strtoull(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--timeout") == 0) timeout = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
        else if (strcmp(argv[i], "--emit") == 0) emit = argv[i + 1];
        else if (strcmp(argv[i], "--verbose") == 0) verbose = atoi(argv[i + 1]) != 0;
        else {
            fprintf(stderr,
                    "usage: %s [--first SEED] [--count N] [--seconds S] [--timeout S] [--keep DIR/] [--emit DIR/] [--verbose 1]\n",
                    argv[0]);
            return 2;
        }
    }
    if (!keep.empty() && keep.back() != '/') keep += '/';
    std::filesystem::create_directories(keep);
    // The command syncs every output before renaming it: a memory file
    // system keeps that cheap.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/roundcorners-differential-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    RunOptions options;
    options.workDir = pattern + "/";
    options.keepDir = keep;
    if (!emit.empty()) {
        if (emit.back() != '/') emit += '/';
        std::filesystem::create_directories(emit);
        options.emitDir = emit;
    }
    auto start = std::chrono::steady_clock::now();
    unsigned long long ran = 0, failed = 0, passes = 0, refusals = 0;
    for (unsigned long long seed = first; seed < first + count; seed++) {
        if (seconds > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) break;
        Choices choices(seed);
        DifferentialCase c = DrawCase(choices);
        c.seed = seed;
        if (verbose) printf("%s\n", DescribeCase(c).c_str());
        CaseResult result = RunIsolated(c, options, timeout);
        ran++;
        passes += result.passesChecked;
        refusals += result.refusalsChecked;
        if (!result.failed) continue;
        failed++;
        printf("FAILED %s\n  pass %d: %s\n  input kept as %s\n  replay: %s\n", DescribeCase(c).c_str(), result.pass,
               result.what.c_str(), result.inputPath.c_str(), result.command.c_str());
    }
    std::filesystem::remove_all(pattern);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%llu cases (seeds %llu to %llu; %llu passes written and checked, %llu refused as they should be) in "
           "%.1f s: %llu failed",
           ran, first, first + ran - 1, passes, refusals, elapsed, failed);
    printf("\n");
    return failed == 0 ? 0 : 1;
}

#include "host/command/roundcorners.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "host/command/batch.h"
#include "host/command/command_line.h"
#include "host/image_codec.h"
#include "host/memory_budget.h"
#include "host/options/job_builder.h"
#include "host/output_format.h"
#include "host/serve/serve.h"
#include "host/settings/host_settings.h"
#include "host/temporary_files.h"

static int UsageError(FILE *err, const std::string &error) {
    fprintf(err, "roundcorners: %s\nTry 'roundcorners --help'.\n", error.c_str());
    return 2;
}

static void PrintColour(FILE *out, COLORREF colour) {
    fprintf(out, "#%02X%02X%02X", colour & 0xFF, colour >> 8 & 0xFF, colour >> 16 & 0xFF);
}

static void PrintSettings(FILE *out, const std::string &dir, const FilterSettings &settings,
                          const SettingsOverrides &overrides, const CornerStyle &corners) {
    std::string reason;
    SettingsFileState state = CheckSettingsFile(dir, &reason);
    if (dir.empty())
        fprintf(out, "settings file: none (no HOME), so the defaults\n");
    else if (state == SETTINGS_FILE_UNREADABLE)
        fprintf(out, "settings file: %s%s (cannot be read: %s; the defaults are used)\n", dir.c_str(),
                SETTINGS_FILE_NAME, reason.c_str());
    else
        fprintf(out, "settings file: %s%s%s\n", dir.c_str(), SETTINGS_FILE_NAME,
                state == SETTINGS_FILE_READABLE ? "" : " (none yet, so the defaults)");
    const char *forRun = " (this run)";
    // A list or a size-dependent radius is no number the settings could hold.
    const RadiusList &radii = overrides.radii;
    std::string radius = radii.count == 0 || IsOneRadiusInPixels(radii) ? std::to_string(settings.radius)
                                                                         : RadiusListText(radii);
    // A radius only CSS reads has no list form.
    if (corners.radiusGiven && radii.count == 0) radius = corners.radius.text;
    fprintf(out, "radius: %s%s\n", radius.c_str(), corners.radiusGiven ? forRun : "");
    if (PainterFor(corners) == PAINT_AS_CSS)
        fprintf(out, "corners: as CSS draws them, corner-shape %s (this run)\n",
                corners.shapeGiven ? corners.shapeText.c_str() : "round");
    fprintf(out, "smoothing: %s%s\n", settings.smooth ? "on" : "off", overrides.smooth >= 0 ? forRun : "");
    fprintf(out, "background: ");
    PrintColour(out, settings.background);
    fprintf(out, "%s\n", overrides.hasBackground ? forRun : "");
}

static bool Save(FILE *err, bool quiet, const std::string &dir, FilterSettings *settings) {
    std::string error;
    int asked = settings->radius;
    if (!StoreSettings(dir, *settings, settings, &error)) {
        fprintf(err, "roundcorners: %s\n", error.c_str());
        return false;
    }
    if (settings->radius != asked && !quiet)
        fprintf(err, "roundcorners: radius %d stored as %d (the options dialog keeps it within 5 to 999)\n", asked,
                settings->radius);
    return true;
}

static std::string BaseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// In --out-dir, --format gives the name its extension.
static std::string OutputFor(const CommandLine &line, const std::string &input) {
    if (line.inPlace) return input;
    if (!line.output.empty()) return line.output;
    std::string name = BaseName(input);
    if (line.format >= 0) name = NameForKind(name, static_cast<ImageKind>(line.format));
    return WithTrailingSlash(line.outDir) + name;
}

// --format, else -o's extension; -1 keeps the input's kind (an -o name
// without an image extension or -o -, --out-dir and --in-place without
// --format).
static int OutputKindFor(const CommandLine &line) {
    ImageKind named;
    if (line.format >= 0) return line.format;
    if (!line.output.empty() && KindOfName(line.output, &named)) return named;
    return -1;
}

// Standard input and output as files in the run's private folder: a run reads
// its input twice by path, and a piped output is sent only once complete.
// Both are removed when the run ends, however it ends.
struct Pipes {
    std::string input, output;  // empty when not piped
    std::string outputName;     // the output as messages name it
    int inputSlot = -1, outputSlot = -1;
    int inputFd = -1, outputFd = -1;  // unnamed files, read and written by their paths
    Pipes() = default;
    Pipes(const Pipes &) = delete;
    Pipes &operator=(const Pipes &) = delete;
    // Removed at the end of the run, whatever ends it.
    ~Pipes() {
        if (inputFd >= 0) close(inputFd);
        else if (!input.empty()) unlink(input.c_str());
        if (outputFd >= 0) close(outputFd);
        else if (!output.empty()) unlink(output.c_str());
        ForgetTemporaryFile(inputSlot);
        ForgetTemporaryFile(outputSlot);
    }
};

// The first bytes of a pipe must start an image, and what is kept of it is
// held to the memory budget: an endless or foreign stream fails at once,
// without filling $TMPDIR.
static bool ReadStandardInputStart(FILE *in, unsigned char *start, size_t *got, std::string *error) {
    *got = fread(start, 1, kImageStartBytes, in);
    if (*got < kImageStartBytes && ferror(in)) {
        *error = std::string("cannot read standard input: ") + strerror(errno);
        return false;
    }
    ImageKind kind;
    if (KindOfStart(start, *got, &kind)) return true;
    *error = "standard input: not a PNG, JPEG, WebP, GIF, AVIF or HEIC image";
    return false;
}

static bool KeepStandardInput(FILE *in, const std::string &path, std::string *error) {
    unsigned char start[kImageStartBytes];
    size_t got = 0;
    if (!ReadStandardInputStart(in, start, &got, error)) return false;
    std::string cannotKeep = "cannot keep standard input in " + TemporaryDirectory() + ": ";
    // Owned, so that a message that cannot be had still closes it. The file
    // is new and empty: opened without truncating it, which on ext4 made the
    // unnamed file's last close wait half a millisecond.
    OwnedFile kept(fopen(path.c_str(), "r+b"));
    if (kept == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        *error = cannotKeep + strerror(errno);
        return false;
    }
    bool copied = fwrite(start, 1, got, kept.get()) == got;
    size_t limit = ImageMemoryBudget(), total = got;
    char buffer[65536];
    while (copied && total <= limit && (got = fread(buffer, 1, sizeof buffer, in)) > 0) {
        copied = fwrite(buffer, 1, got, kept.get()) == got;
        total += got;
    }
    if (!copied) *error = cannotKeep + strerror(errno);
    if (copied && total > limit) {
        *error = "standard input: more than " + std::to_string(limit >> 20) +
                 " MB, the most kept of a pipe (the memory budget, half the machine's memory); give it as a file";
        copied = false;
    }
    if (copied && ferror(in)) {
        *error = std::string("cannot read standard input: ") + strerror(errno);
        copied = false;
    }
    if (fclose(kept.release()) != 0 && copied) {
        *error = cannotKeep + strerror(errno);
        copied = false;
    }
    return copied;
}

// A file of its own in $TMPDIR (else /tmp) for a piped input or output,
// not the run's settings folder, which is in memory: a pipe may carry
// gigabytes. An unnamed one, read and written by its descriptor's path, so
// that no name is made and removed on the disk; where /proc is missing, a
// named one, noted at once so that an interrupt removes it.
static bool MakePipeFile(const char *role, std::string *path, int *fd, int *slot, std::string *error) {
    path->reserve(TemporaryDirectory().size() + 32);
    *fd = OpenUnnamedTemporaryFile();
    if (*fd >= 0) {
        path->assign(DescriptorPath(*fd));
        if (!path->empty()) return true;
        close(*fd);
        *fd = -1;
    }
    std::string pattern = TemporaryDirectory() + "roundcorners-" + role + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int named = mkstemp(name.data());
    if (named < 0) {
        if (errno == ENOMEM) throw std::bad_alloc();
        *error = "cannot make a temporary file in " + TemporaryDirectory() + ": " + strerror(errno);
        return false;
    }
    close(named);
    // Room reserved above: once the file exists, nothing is allocated before
    // the path that removes it is kept.
    path->assign(name.data());
    *slot = NoteTemporaryFile(path->c_str());
    return true;
}

static bool OpenPipes(const CommandLine &line, FILE *in, Pipes *pipes, std::string *error) {
    for (const std::string &input : line.inputs)
        if (input == kStandardStream) {
            if (!MakePipeFile("input", &pipes->input, &pipes->inputFd, &pipes->inputSlot, error)) return false;
            if (!KeepStandardInput(in, pipes->input, error)) return false;
        }
    if (line.output == kStandardStream) {
        if (!MakePipeFile("output", &pipes->output, &pipes->outputFd, &pipes->outputSlot, error)) return false;
        pipes->outputName = "standard output (kept in " + TemporaryDirectory() + ")";
    }
    return true;
}

static bool SendToStandardOutput(const std::string &path, FILE *out, std::string *error) {
    FILE *result = fopen(path.c_str(), "rb");
    if (result == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        *error = "cannot read the result kept in " + TemporaryDirectory() + ": " + strerror(errno);
        return false;
    }
    char buffer[65536];
    size_t got;
    bool sent = true;
    while (sent && (got = fread(buffer, 1, sizeof buffer, result)) > 0) sent = fwrite(buffer, 1, got, out) == got;
    sent = sent && !ferror(result) && fflush(out) == 0;
    if (!sent) *error = std::string("cannot write to standard output: ") + strerror(errno);
    fclose(result);
    return sent;
}

static std::vector<BatchFile> BatchFiles(const CommandLine &line, const Pipes &pipes) {
    std::vector<BatchFile> files;
    for (const std::string &input : line.inputs) {
        BatchFile file;
        file.input = input == kStandardStream ? pipes.input : input;
        file.output = line.output == kStandardStream ? pipes.output : OutputFor(line, input);
        file.name = DisplayName(input);
        if (line.output == kStandardStream) file.outputName = pipes.outputName;
        files.push_back(file);
    }
    return files;
}

static int RoundFiles(const CommandLine &line, const RoundJob &base, FILE *in, FILE *out, FILE *err) {
    Pipes pipes;
    std::string error;
    int failed = 0;
    if (!OpenPipes(line, in, &pipes, &error)) {
        fprintf(err, "roundcorners: %s\n", error.c_str());
        failed = 1;
    } else {
        failed = RoundBatch(BatchFiles(line, pipes), base, line.jobs > 0 ? line.jobs : DefaultJobs(), !line.quiet,
                            err);
    }
    if (failed == 0 && !pipes.output.empty() && !SendToStandardOutput(pipes.output, out, &error)) {
        fprintf(err, "roundcorners: %s\n", error.c_str());
        failed = 1;
    }
    return failed;
}

// Before any work: an image is never written to a terminal, and standard
// input is not waited on when nothing is piped in.
static bool CheckTerminals(const CommandLine &line, FILE *in, FILE *out, std::string *error) {
    bool pipedIn = false;
    for (const std::string &input : line.inputs) pipedIn = pipedIn || input == kStandardStream;
    if (line.output == kStandardStream && isatty(fileno(out)))
        *error = "standard output is a terminal; redirect it (-o - > FILE) or give -o FILE";
    else if (pipedIn && isatty(fileno(in)))
        *error = "standard input is a terminal; pipe an image in (... | roundcorners - ...) or name the file";
    else return true;
    return false;
}

// The run's settings; for transparent corners twice, with a black and with a
// white background (host/transparent.h).
static bool CreateSettingsDirs(FilterSettings settings, bool transparent, JobFolders *folders, std::string *error) {
    auto create = [&](std::string *dir) {
        return CreateRunSettingsDir(settings, dir, error, kRunDirPrefix, RUN_FOLDER_IN_MEMORY);
    };
    if (!transparent) return create(&folders->settingsDir);
    settings.background = 0x000000;
    if (!create(&folders->settingsDir)) return false;
    settings.background = 0xFFFFFF;
    return create(&folders->whiteSettingsDir);
}

// The run's settings folders, removed when the run ends, however it ends.
struct RunSettingsDirs {
    const JobFolders &folders;
    ~RunSettingsDirs() {
        RemoveRunSettingsDir(folders.settingsDir);
        RemoveRunSettingsDir(folders.whiteSettingsDir);
    }
};

static ImageOptions ImageOptionsOf(const CommandLine &line, const FilterSettings &settings) {
    ImageOptions image;
    image.settings = settings;
    image.radii = line.overrides.radii;
    image.corners = line.corners;
    image.outputKind = OutputKindFor(line);
    image.quality = line.quality;
    image.qualityGiven = line.qualityGiven;
    image.transparent = line.transparent;
    image.recompress = line.recompress;
    image.lossless = line.lossless;
    image.maxPixels = line.maxPixels;
    image.maxAnimationPixels = line.maxAnimationPixels;
    return image;
}

static int Run(const CommandLine &line, FILE *in, FILE *out, FILE *err) {
    std::string dir = line.settingsDir.empty() ? DefaultSettingsDir() : WithTrailingSlash(line.settingsDir);
    if (static_cast<int>(dir.size()) > MaxSettingsDirLength())
        return UsageError(err, "the settings folder's path is too long (at most " +
                                   std::to_string(MaxSettingsDirLength()) + " bytes with its '/')");
    std::string error;
    if (!CheckTerminals(line, in, out, &error)) return UsageError(err, error);
    std::string reason;
    // Rounding with the defaults in place of the user's stored values is said,
    // never silent.
    if (!line.inputs.empty() && CheckSettingsFile(dir, &reason) == SETTINGS_FILE_UNREADABLE)
        fprintf(err, "roundcorners: the settings file %s%s cannot be read (%s): the defaults are used\n", dir.c_str(),
                SETTINGS_FILE_NAME, reason.c_str());
    FilterSettings settings = LoadStoredSettings(dir);
    ApplyOverrides(settings, line.overrides);
    if (line.save && !Save(err, line.quiet, dir, &settings)) return 1;
    if (line.showSettings) PrintSettings(out, dir, settings, line.overrides, line.corners);
    if (line.inputs.empty()) return 0;
    if (!line.outDir.empty() && !MakeDirectories(line.outDir)) {
        fprintf(err, "roundcorners: cannot make the output folder '%s': %s\n", line.outDir.c_str(), strerror(errno));
        return 1;
    }
    JobFolders folders;
    RunSettingsDirs dirs{folders};
    if (!CreateSettingsDirs(settings, line.transparent, &folders, &error)) {
        fprintf(err, "roundcorners: %s\n", error.c_str());
        return 1;
    }
    // Each file of the batch takes this job with its own input and output.
    RoundJob base = BuildRoundJob(ImageOptionsOf(line, settings), folders, "", "");
    base.inPlace = line.inPlace;
    base.quiet = line.quiet;
    // A result for standard output goes through a private temporary that is
    // copied out and removed: syncing it to the disk first keeps nothing
    // safer, and costs a small file's run more than its rounding.
    base.durable = line.output != kStandardStream;
    return RoundFiles(line, base, in, out, err) > 0 ? 1 : 0;
}

static int RunCommandLine(int argc, const char *const *argv, FILE *in, FILE *out, FILE *err) {
    if (argc >= 2 && strcmp(argv[1], "serve") == 0) return ServeMain(argc - 1, argv + 1, out, err);
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(argc, argv, &line, &error)) return UsageError(err, error);
    if (line.help) {
        fputs(kUsageText, out);
        return 0;
    }
    if (line.version) {
        fputs(kVersionText, out);
        return 0;
    }
    return Run(line, in, out, err);
}

// Out of memory outside any one file (the command line, the settings, the
// pipes, the batch itself), or no thread to be had there, ends the run.
int RoundCornersMain(int argc, const char *const *argv, FILE *in, FILE *out, FILE *err) {
    try {
        return RunCommandLine(argc, argv, in, out, err);
    } catch (const std::bad_alloc &) {
    } catch (const std::system_error &) {
    }
    fprintf(err, "roundcorners: %s\n", kOutOfMemory);
    return 1;
}

int RoundCornersMain(int argc, const char *const *argv, FILE *out, FILE *err) {
    return RoundCornersMain(argc, argv, stdin, out, err);
}

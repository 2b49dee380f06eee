#include "host/serve/round_request.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "host/animation/animation_road.h"
#include "host/codec_table.h"
#include "host/serve/root_directory.h"
#include "host/options/job_builder.h"
#include "host/settings/host_settings.h"
#include "host/output_format.h"
#include "host/round_file.h"
#include "host/temporary_files.h"

OwnedFd &OwnedFd::operator=(OwnedFd &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) close(fd_);
}

// Every file in dir: the run's settings file, the body, the result, and a
// temporary output a failed run may have had no chance to remove.
static void RemoveFolder(const std::string &dir) {
    if (dir.empty()) return;
    if (DIR *folder = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (struct dirent *entry = readdir(folder))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
                strcmp(entry->d_name, SETTINGS_FILE_NAME) != 0)
                names.push_back(entry->d_name);
        closedir(folder);
        for (const std::string &name : names) unlink((dir + name).c_str());
    }
    RemoveRunSettingsDir(dir);
}

const char kRequestFolderPrefix[] = "roundcorners-serve-";

// The folder's lock lives as long as the folder does (the destructor removes
// the folder first, then the members let go of the lock).
RequestFolder::~RequestFolder() { RemoveFiles(); }

// Request folders kept for the service's life, one for each settings record
// its requests asked for (up to kMostKept): a request whose runs only read
// the settings file shares its record's folder with every other such
// request, so that a request makes and removes nothing in $TMPDIR, where on a
// busy disk each folder made and removed waited for the file system's
// journal. Each holds its lock while the process lives.
const char kKeptFolderPrefix[] = "roundcorners-serve-kept-";

namespace {

struct KeptFolder {
    std::string dir;
    OwnedFd lock;
};

class KeptFolders {
  public:
    static KeptFolders &Get() {
        // Never destroyed: a worker abandoned at exit may still reach it.
        static KeptFolders *folders = new KeptFolders;
        return *folders;
    }
    // The kept folder for settings, made when it is not there yet; empty
    // when no more are kept (then the request makes its own).
    std::string For(const FilterSettings &settings, std::string *error, bool *failed);
    void RemoveAll();

  private:
    static const size_t kMostKept = 32;
    std::mutex lock_;
    std::map<std::string, KeptFolder> folders_;
    bool closed_ = false;
};

}  // namespace

static bool CreateLockedFolder(const FilterSettings &settings, std::string *dir, OwnedFd *lock, std::string *error,
                               const char *prefix);

std::string KeptFolders::For(const FilterSettings &settings, std::string *error, bool *failed) {
    *failed = false;
    std::string key(reinterpret_cast<const char *>(&settings), sizeof settings);
    std::lock_guard<std::mutex> hold(lock_);
    auto found = folders_.find(key);
    // One whose settings file went (removed from outside) is made again.
    struct stat status;
    if (found != folders_.end() && stat((found->second.dir + SETTINGS_FILE_NAME).c_str(), &status) != 0) {
        RemoveRunSettingsDir(found->second.dir);
        folders_.erase(found);
        found = folders_.end();
    }
    if (found != folders_.end()) return found->second.dir;
    if (closed_ || folders_.size() >= kMostKept) return "";
    KeptFolder made;
    if (!CreateLockedFolder(settings, &made.dir, &made.lock, error, kKeptFolderPrefix)) {
        *failed = true;
        return "";
    }
    std::string dir = made.dir;
    folders_.emplace(key, std::move(made));
    return dir;
}

void KeptFolders::RemoveAll() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    for (auto &entry : folders_) RemoveRunSettingsDir(entry.second.dir);
    folders_.clear();
}

void RemoveKeptRequestFolders(void) { KeptFolders::Get().RemoveAll(); }

bool RequestFolder::HoldsSettings() const {
    struct stat status;
    for (const std::string *dir : {&dir_, &whiteDir_})
        if (!dir->empty() && stat((*dir + SETTINGS_FILE_NAME).c_str(), &status) != 0) return false;
    return true;
}

void RequestFolder::RemoveFiles() const {
    if (kept_) return;  // the kept folders' own removal takes them
    RemoveFolder(dir_);
    RemoveFolder(whiteDir_);
}

// Locks the folder just made. A service that started in between may have
// found it unlocked and removed it: it is then gone, with no link left, and
// *removed says so.
static bool LockFolder(const std::string &dir, OwnedFd *lock, bool *removed, std::string *error) {
    *removed = false;
    OwnedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status;
    if (fd.get() < 0 || flock(fd.get(), LOCK_EX) != 0 || fstat(fd.get(), &status) != 0) {
        *removed = errno == ENOENT;
        *error = "cannot lock the request's folder " + dir + ": " + strerror(errno);
        return false;
    }
    if (status.st_nlink == 0) {
        *removed = true;
        *error = "the request's folder " + dir + " was removed as it was made";
        return false;
    }
    *lock = std::move(fd);
    return true;
}

// A run's settings folder for settings, made and locked. A service starting
// beside this one removes, once, the request folders whose lock is free: one
// made in that moment, before its lock was taken, is made again.
static bool CreateLockedFolder(const FilterSettings &settings, std::string *dir, OwnedFd *lock, std::string *error,
                               const char *prefix) {
    for (int attempt = 0; attempt < 3; attempt++) {
        dir->clear();
        bool removed = false;
        if (!CreateRunSettingsDir(settings, dir, error, prefix)) return false;
        if (LockFolder(*dir, lock, &removed, error)) return true;
        if (!removed) return false;
    }
    return false;
}

// Runs with a radius list write each corner's radius into the settings file:
// theirs is a folder of their own. The others only read it.
static bool RunsOnlyReadSettings(const RoundParameters &parameters) {
    return parameters.radii.count == 0 || IsOneRadiusInPixels(parameters.radii);
}

bool RequestFolder::Create(const RoundParameters &parameters, std::string *error) {
    FilterSettings settings = parameters.settings;
    if (parameters.transparent) settings.background = 0x000000;
    FilterSettings white = settings;
    white.background = 0xFFFFFF;
    if (RunsOnlyReadSettings(parameters)) {
        bool failed = false;
        dir_ = KeptFolders::Get().For(settings, error, &failed);
        if (!dir_.empty() && parameters.transparent) whiteDir_ = KeptFolders::Get().For(white, error, &failed);
        if (failed) return false;
        kept_ = !dir_.empty() && (!parameters.transparent || !whiteDir_.empty());
        if (kept_) return true;
        dir_.clear();
        whiteDir_.clear();
    }
    if (!CreateLockedFolder(settings, &dir_, &dirLock_, error, kRequestFolderPrefix)) return false;
    if (!parameters.transparent) return true;
    return CreateLockedFolder(white, &whiteDir_, &whiteDirLock_, error, kRequestFolderPrefix);
}

RequestBody::~RequestBody() {
    if (named_) unlink(path_.c_str());
}

bool RequestBody::Open(const RequestFolder &folder, std::string *error) {
    static const bool kDescriptorPaths = !DescriptorPath(0).empty();  // /proc is mounted
    if (kDescriptorPaths) {
        file_ = OwnedFd(memfd_create("body", MFD_CLOEXEC));
        path_ = file_.get() < 0 ? "memory" : DescriptorPath(file_.get());
    } else {
        std::vector<char> name(folder.dir().begin(), folder.dir().end());
        const char kName[] = "body-XXXXXX";
        name.insert(name.end(), kName, kName + sizeof kName);
        file_ = OwnedFd(mkostemp(name.data(), O_CLOEXEC));
        path_ = name.data();
        named_ = file_.get() >= 0;
    }
    if (file_.get() >= 0) return true;
    if (errno == ENOMEM) throw std::bad_alloc();
    *error = "cannot keep the body in " + path_ + ": " + strerror(errno);
    return false;
}

// One folder named as a request's, removed when its lock is free and it is
// this user's. It is opened without following a link and emptied through
// that descriptor, so that nothing but its own files goes.
static bool RemoveIfAbandoned(const std::string &path) {
    OwnedFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (folder.get() < 0 || fstat(folder.get(), &status) != 0 || status.st_uid != geteuid() ||
        flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    int listing = dup(folder.get());
    DIR *entries = listing < 0 ? nullptr : fdopendir(listing);
    if (entries == nullptr) {
        if (listing >= 0) close(listing);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(entries))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(entries);
    for (const std::string &name : names) unlinkat(folder.get(), name.c_str(), 0);
    return rmdir(path.c_str()) == 0;
}

int RemoveAbandonedRequestFolders(void) {
    std::string root = RunSettingsRoot(kRequestFolderPrefix);
    std::vector<std::string> names;
    if (DIR *folder = opendir(root.c_str())) {
        while (struct dirent *entry = readdir(folder))
            if (strncmp(entry->d_name, kRequestFolderPrefix, sizeof kRequestFolderPrefix - 1) == 0)
                names.push_back(entry->d_name);
        closedir(folder);
    }
    int removed = 0;
    for (const std::string &name : names) removed += RemoveIfAbandoned(root + name);
    return removed;
}

int ProbeRequestFolders(std::string *where) {
    *where = RunSettingsRoot(kRequestFolderPrefix);
    std::string pattern = *where + kRequestFolderPrefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return errno;
    std::string dir = name.data();
    // Locked, like a request's, so that a service starting now leaves it be.
    OwnedFd lock(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.get() >= 0) flock(lock.get(), LOCK_EX);
    std::string file = dir + "/probe";
    int error = 0;
    {
        OwnedFd out(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        errno = 0;
        if (out.get() < 0 || write(out.get(), "x", 1) != 1) error = errno != 0 ? errno : EIO;
    }
    unlink(file.c_str());
    rmdir(dir.c_str());
    return error;
}

// Whether the HEIC file's header gives its picture an alpha channel (which
// opening it reads, without decoding a pixel).
static bool HeicHasAlpha(const std::string &path) {
    ImageDecoder decoder;
    ImageInfo info;
    Failure failure;
    bool alpha = OpenImageDecoder(path, decoder, &info, &failure) && FormatMayBeTransparent(info.format);
    CloseImageDecoder(decoder);
    return alpha;
}

ImageKind ChooseAnswerKind(const RoundParameters &parameters, const std::string &path, ImageKind input,
                           const std::string &accept) {
    if (parameters.format >= 0) return static_cast<ImageKind>(parameters.format);
    // HEIC is read, not written: a phone's photo is answered as JPEG, unless
    // it has an alpha channel, which JPEG would refuse.
    bool photo = !parameters.transparent &&
                 (input == IMAGE_JPEG || (input == IMAGE_HEIC && !HeicHasAlpha(path)));
    bool written = CodecOf(input).newEncoder != nullptr;
    if (parameters.format == OUTPUT_AS_INPUT) return written ? input : photo ? IMAGE_JPEG : IMAGE_PNG;
    // An animation stays one: animated WebP where the client shows it, else
    // its own kind (AVIF here is a still picture).
    if (AnimatedKindOf(path) != nullptr) {
        if (AcceptAllows(accept, "image/webp")) return IMAGE_WEBP;
        if (WritesAnimations(input)) return input;
    }
    if (AcceptAllows(accept, "image/avif")) return IMAGE_AVIF;
    if (AcceptAllows(accept, "image/webp")) return IMAGE_WEBP;
    return photo ? IMAGE_JPEG : IMAGE_PNG;
}

const char *MediaType(ImageKind kind) { return CodecOf(kind).mediaType; }

// Messages name the request's files by their place in its private folder,
// and the result by its descriptor's path, which mean nothing to the client:
// they are named for what they hold.
static std::string ForClient(std::string message, const RequestFolder &folder, const std::string &resultPath,
                             const std::string &resultName) {
    for (size_t at = message.find(resultPath); at != std::string::npos; at = message.find(resultPath, at))
        message.replace(at, resultPath.size(), resultName);
    for (const std::string *dir : {&folder.dir(), &folder.whiteDir()}) {
        if (dir->empty()) continue;
        for (size_t at = message.find(*dir); at != std::string::npos; at = message.find(*dir, at))
            message.replace(at, dir->size(), "");
    }
    return message;
}

// The machine's failures are the service's (500); the rest are the
// request's image's or its parameters' (422).
static int HttpStatusOf(FailureKind kind) {
    switch (kind) {
    case FAILURE_NOT_AN_IMAGE: return 415;
    case FAILURE_OUT_OF_MEMORY:
    case FAILURE_CANNOT_READ:
    case FAILURE_CANNOT_WRITE: return 500;
    case FAILURE_BAD_INPUT:
    case FAILURE_NO_INPUT:
    case FAILURE_UNSUPPORTED:
    case FAILURE_TOO_LARGE:
    case FAILURE_BAD_OUTPUT:
    case FAILURE_REFUSED_BY_PLUGIN: return 422;
    }
    return 500;
}

static RoundOutcome Failed(int status, const std::string &message) {
    RoundOutcome outcome;
    outcome.status = status;
    outcome.message = message;
    return outcome;
}

RoundOutcome RoundRequestImage(const RequestFolder &folder, const std::string &input,
                               const RoundParameters &parameters, ImageKind answerKind, long long maxPixels) {
    RoundOutcome outcome;
    // What is no image read here is told apart from a damaged one by its
    // first bytes; the road refuses the rest, an image of more than
    // maxPixels from its header before any row is decoded.
    ImageKind kind;
    if (!ReadImageKind(input, &kind)) return Failed(HttpStatusOf(FAILURE_NOT_AN_IMAGE), NotAnImageText());
    if (parameters.transparent && !CodecOf(answerKind).holdsTransparency)
        return Failed(400, std::string("transparent: ") + KindName(answerKind) +
                               " cannot hold transparent corners: ask for format=png or webp");
    ImageOptions image;
    image.settings = parameters.settings;
    image.radii = parameters.radii;
    image.corners = parameters.corners;
    image.outputKind = answerKind;
    image.quality = parameters.quality;
    image.qualityGiven = parameters.qualityGiven;
    image.transparent = parameters.transparent;
    image.maxPixels = maxPixels;
    image.maxAnimationPixels = parameters.maxAnimationPixels;
    // The result is written into an unnamed file in memory, which is
    // answered from: on a busy disk, a result made, renamed, opened and
    // removed in $TMPDIR made each request wait for the file system's journal.
    std::string resultName = std::string("result") + ExtensionOf(answerKind);
    OwnedFd result(memfd_create(resultName.c_str(), MFD_CLOEXEC));
    if (result.get() < 0 && errno == ENOMEM) throw std::bad_alloc();
    if (result.get() < 0)
        return Failed(500, "cannot write '" + resultName + "': " + strerror(errno));
    std::string resultPath = DescriptorPath(result.get());
    RoundJob job = BuildRoundJob(image, {folder.dir(), folder.whiteDir()}, input, resultPath);
    job.quiet = true;
    job.durable = false;
    Failure failure;
    if (!RoundFile(job, &failure))
        return Failed(HttpStatusOf(failure.kind), ForClient(failure.message, folder, resultPath, resultName));
    // The plug-in takes a settings file it cannot open for none, and rounds
    // with its defaults: a folder removed under the run (by a drain that let
    // the run go) must not answer with what such a run made.
    if (!folder.HoldsSettings())
        return Failed(500, "the request's settings were removed while it was rounded");
    struct stat status;
    if (fstat(result.get(), &status) != 0) return Failed(500, std::string("cannot read the result: ") + strerror(errno));
    outcome.result = std::move(result);
    outcome.status = 200;
    outcome.kind = answerKind;
    outcome.bytes = static_cast<size_t>(status.st_size);
    return outcome;
}

#include "host/serve/round_request.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/codec_table.h"
#include "host/serve/root_directory.h"
#include "host/options/job_builder.h"
#include "host/settings/host_settings.h"
#include "host/output_format.h"
#include "host/round_file.h"
#include "host/settings/host_settings.h"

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

void RequestFolder::RemoveFiles() const {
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
static bool CreateLockedFolder(const FilterSettings &settings, std::string *dir, OwnedFd *lock, std::string *error) {
    for (int attempt = 0; attempt < 3; attempt++) {
        dir->clear();
        bool removed = false;
        if (!CreateRunSettingsDir(settings, dir, error, kRequestFolderPrefix)) return false;
        if (LockFolder(*dir, lock, &removed, error)) return true;
        if (!removed) return false;
    }
    return false;
}

bool RequestFolder::Create(const RoundParameters &parameters, std::string *error) {
    FilterSettings settings = parameters.settings;
    if (parameters.transparent) settings.background = 0x000000;
    if (!CreateLockedFolder(settings, &dir_, &dirLock_, error)) return false;
    if (!parameters.transparent) return true;
    settings.background = 0xFFFFFF;
    return CreateLockedFolder(settings, &whiteDir_, &whiteDirLock_, error);
}

bool RequestBody::Open(const RequestFolder &folder, std::string *error) {
    static const bool kDescriptorPaths = access("/proc/self/fd", X_OK) == 0;
    if (kDescriptorPaths) {
        file_ = OwnedFd(memfd_create("body", MFD_CLOEXEC));
        path_ = file_.get() < 0 ? "memory" : RootDirectory::DescriptorPath(file_.get());
    } else {
        path_ = folder.dir() + "body";
        file_ = OwnedFd(open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
    if (AcceptAllows(accept, "image/avif")) return IMAGE_AVIF;
    if (AcceptAllows(accept, "image/webp")) return IMAGE_WEBP;
    return photo ? IMAGE_JPEG : IMAGE_PNG;
}

const char *MediaType(ImageKind kind) { return CodecOf(kind).mediaType; }

// Messages name the request's files by their place in its private folder,
// which means nothing to the client: they are named for what they hold.
static std::string ForClient(std::string message, const RequestFolder &folder) {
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
    RoundJob job = BuildRoundJob(image, {folder.dir(), folder.whiteDir()}, input,
                                 folder.dir() + "result" + ExtensionOf(answerKind));
    job.quiet = true;
    job.durable = false;
    Failure failure;
    if (!RoundFile(job, &failure)) return Failed(HttpStatusOf(failure.kind), ForClient(failure.message, folder));
    outcome.result = OwnedFd(open(job.output.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (outcome.result.get() < 0 || fstat(outcome.result.get(), &status) != 0)
        return Failed(500, std::string("cannot read the result: ") + strerror(errno));
    // The open descriptor keeps the bytes; the name goes now.
    unlink(job.output.c_str());
    outcome.status = 200;
    outcome.kind = answerKind;
    outcome.bytes = static_cast<size_t>(status.st_size);
    return outcome;
}

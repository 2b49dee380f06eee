#include "host/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "host/temporary_files.h"

static std::string Quoted(const std::string &path) { return "'" + path + "'"; }

// A call that failed for want of memory (fdopen's FILE, the kernel's own)
// fails the file as out of memory, as an allocation of ours would.
static bool SystemError(const std::string &what, const std::string &path, Failure *failure,
                        FailureKind kind = FAILURE_CANNOT_WRITE) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return Fail(failure, kind, what + " " + Quoted(path) + ": " + strerror(errno));
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) fclose(file_);
    if (!committed_ && !tempPath_.empty()) unlink(tempPath_.c_str());
    ForgetTemporaryFile(slot_);
    if (destination_ >= 0) close(destination_);
}

// The file a symbolic link names, so that the link stays and what it names
// is replaced; the path itself otherwise.
static std::string ResolveLink(const std::string &path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    char *resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string target = resolved;
    free(resolved);
    return target;
}

// A replaced file keeps its permissions; a new one gets the usual ones.
static mode_t ModeFor(const std::string &target) {
    struct stat status;
    if (stat(target.c_str(), &status) == 0) return status.st_mode & 07777;
    // umask can only be read by setting it: files of a batch are written on
    // several threads, and one must not read the 0 another has just set.
    static std::mutex umaskLock;
    std::lock_guard<std::mutex> lock(umaskLock);
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// ".NAME.XXXXXX" beside the target; a name too long for that is cut, so
// that an output whose own name just fits can still be written.
static std::string TemporaryPattern(const std::string &target) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    long nameMax = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0 || nameMax > NAME_MAX) nameMax = NAME_MAX;
    const size_t added = sizeof ".." - 1 + sizeof "XXXXXX" - 1;
    if (base.size() + added > static_cast<size_t>(nameMax)) base.resize(static_cast<size_t>(nameMax) - added);
    return dir + "." + base + ".XXXXXX";
}

bool OutputFile::OpenBeside(const std::string &path, Failure *failure) {
    target_ = ResolveLink(path);
    // The name is made in tempPath_'s own room, so that nothing allocates
    // between the file's creation and its removal being owned.
    tempPath_ = TemporaryPattern(target_);
    int fd = mkstemp(&tempPath_[0]);
    if (fd < 0) {
        tempPath_.clear();
        return SystemError("cannot write", path, failure);
    }
    slot_ = NoteTemporaryFile(tempPath_.c_str());
    fchmod(fd, ModeFor(target_));
    file_ = fdopen(fd, "wb");
    if (file_ != nullptr) return true;
    int saved = errno;
    close(fd);
    errno = saved;
    return SystemError("cannot write", path, failure);
}

bool OutputFile::OpenWriteThrough(const std::string &path, Failure *failure) {
    target_ = path;
    destination_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (destination_ < 0) return SystemError("cannot write", path, failure);
    if (isatty(destination_))
        return Fail(failure, FAILURE_BAD_OUTPUT, Quoted(path) + " is a terminal; an image is not written to one");
    // Unnamed from the start: nothing to remove, even on an interrupt.
    int fd = OpenUnnamedTemporaryFile();
    if (fd < 0) return SystemError("cannot keep the result for", path, failure);
    file_ = fdopen(fd, "w+b");
    if (file_ != nullptr) return true;
    int saved = errno;
    close(fd);
    errno = saved;
    return SystemError("cannot keep the result for", path, failure);
}

// The descriptor N of "/proc/self/fd/N" when it is an unnamed regular file
// (an unlinked file, a memfd); -1 otherwise.
static int UnnamedDescriptor(const std::string &path) {
    static const char kPrefix[] = "/proc/self/fd/";
    const size_t prefix = sizeof kPrefix - 1;
    if (path.compare(0, prefix, kPrefix) != 0 || path.size() == prefix || path.size() > prefix + 9) return -1;
    int fd = 0;
    for (size_t i = prefix; i < path.size(); i++) {
        if (path[i] < '0' || path[i] > '9') return -1;
        fd = 10 * fd + (path[i] - '0');
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 0) return -1;
    return fd;
}

bool OutputFile::OpenUnnamed(int fd, const std::string &path, Failure *failure) {
    target_ = path;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return SystemError("cannot write", path, failure);
    // An empty file is not truncated: on ext4, truncating even an empty
    // unnamed file made its last close take half a millisecond, more than a
    // small result's whole encoding.
    struct stat status;
    bool empty = fstat(copy, &status) == 0 && status.st_size == 0;
    if ((!empty && ftruncate(copy, 0) != 0) || lseek(copy, 0, SEEK_SET) != 0 ||
        (file_ = fdopen(copy, "wb")) == nullptr) {
        int saved = errno;
        close(copy);
        errno = saved;
        return SystemError("cannot write", path, failure);
    }
    unnamed_ = true;
    return true;
}

bool OutputFile::Open(const std::string &path, Failure *failure) {
    int unnamed = UnnamedDescriptor(path);
    if (unnamed >= 0) return OpenUnnamed(unnamed, path, failure);
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return OpenBeside(path, failure);
    if (S_ISDIR(status.st_mode)) return Fail(failure, FAILURE_BAD_OUTPUT, Quoted(path) + " is a folder; name a file");
    if (S_ISSOCK(status.st_mode))
        return Fail(failure, FAILURE_BAD_OUTPUT, Quoted(path) + " is a socket; an image is not written into one");
    return OpenWriteThrough(path, failure);
}

bool OutputFile::CommitRename(Failure *failure) {
    bool written = fflush(file_) == 0 && (!durable_ || fsync(fileno(file_)) == 0);
    if (!written) SystemError("cannot write", target_, failure);
    int closed = fclose(file_);
    file_ = nullptr;
    if (closed != 0 && written) written = SystemError("cannot write", target_, failure);
    if (written && rename(tempPath_.c_str(), target_.c_str()) != 0)
        written = SystemError("cannot replace", target_, failure);
    committed_ = written;
    return written;
}

static bool WriteAll(int fd, const char *bytes, size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool OutputFile::CommitWriteThrough(Failure *failure) {
    if (fflush(file_) != 0 || ferror(file_)) return SystemError("cannot keep the result for", target_, failure);
    rewind(file_);
    char buffer[65536];
    size_t got;
    bool written = true;
    while (written && (got = fread(buffer, 1, sizeof buffer, file_)) > 0)
        written = WriteAll(destination_, buffer, got);
    if (!written) return SystemError("cannot write", target_, failure);
    if (ferror(file_)) return SystemError("cannot read the result kept for", target_, failure, FAILURE_CANNOT_READ);
    int closed = close(destination_);
    destination_ = -1;
    if (closed != 0 && errno != EINTR) return SystemError("cannot write", target_, failure);
    committed_ = true;
    return true;
}

bool OutputFile::CommitUnnamed(Failure *failure) {
    bool written = fflush(file_) == 0 && !ferror(file_);
    if (!written) SystemError("cannot write", target_, failure);
    int closed = fclose(file_);
    file_ = nullptr;
    if (closed != 0 && written) written = SystemError("cannot write", target_, failure);
    committed_ = written;
    return written;
}

bool OutputFile::Commit(Failure *failure) {
    if (destination_ >= 0) return CommitWriteThrough(failure);
    return unnamed_ ? CommitUnnamed(failure) : CommitRename(failure);
}

#include "host/serve/root_directory.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/temporary_files.h"

// glibc 2.36 has no wrapper for openat2.
static int Openat2(int dir, const char *path, unsigned long long flags, unsigned long long resolve) {
    struct open_how how = {};
    how.flags = flags;
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// Non-blocking, so that opening a FIFO (which would wait for a writer) or a
// device returns at once; no controlling terminal from a tty.
static constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool RootDirectory::Open(const std::string &root, std::string *error) {
    if (root.empty()) return true;
    char *resolved = realpath(root.c_str(), nullptr);
    if (resolved == nullptr) {
        *error = "cannot use the root '" + root + "': " + strerror(errno);
        return false;
    }
    real_ = resolved;
    free(resolved);
    if (real_.back() != '/') real_ += '/';
    dir_ = OwnedFd(open(real_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir_.get() < 0) {
        *error = "cannot use the root '" + root + "': " + strerror(errno);
        return false;
    }
    // Workers read a file by its descriptor's entry in /proc.
    struct stat own;
    if (stat(DescriptorPath(dir_.get()).c_str(), &own) != 0) {
        *error = "cannot use the root '" + root + "': /proc/self/fd is needed to read its files (" +
                 strerror(errno) + ")";
        return false;
    }
    // Kernels before 5.6 have no openat2 (ENOSYS), and some container
    // sandboxes refuse system calls they do not know (EPERM): those walk.
    OwnedFd probe(Openat2(dir_.get(), ".", O_PATH | O_CLOEXEC, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
    openat2_ = probe.get() >= 0;
    return true;
}

static RootOpen KindOfError(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:   // a link, when links are not followed
    case EXDEV:   // a link or ".." leading out of the root
    case ENAMETOOLONG:
    case EAGAIN:  // openat2 saw a rename race it could not rule out
        return RootOpen::NOT_FOUND;
    case EACCES:
    case EPERM:
        return RootOpen::NOT_PERMITTED;
    case ENXIO:   // a device with no driver, a socket
    case ENODEV:
        return RootOpen::NOT_REGULAR;
    default:
        return RootOpen::FAILED;
    }
}

// Links inside the root are followed, but none that leads out of it
// (absolute ones included) nor through /proc's magic links.
RootOpen RootDirectory::OpenWithOpenat2(const std::string &relative, OwnedFd *file, int *err) const {
    for (int attempt = 0; attempt < 3; attempt++) {
        *file = OwnedFd(Openat2(dir_.get(), relative.c_str(), kFileFlags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
        if (file->get() >= 0) return RootOpen::OPENED;
        *err = errno;
        if (*err != EAGAIN && *err != EINTR) break;
    }
    return KindOfError(*err);
}

// Without openat2: each part opened from the one before, from the root's
// descriptor, following no link at all (links inside the root are refused
// too).
RootOpen RootDirectory::OpenByWalk(const std::string &relative, OwnedFd *file, int *err) const {
    OwnedFd at(fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    if (at.get() < 0) {
        *err = errno;
        return RootOpen::FAILED;
    }
    size_t start = 0;
    for (;;) {
        size_t end = relative.find('/', start);
        std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        bool last = end == std::string::npos;
        OwnedFd next(openat(at.get(), part.c_str(),
                            last ? kFileFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            *err = errno;
            return KindOfError(*err);
        }
        if (last) {
            *file = std::move(next);
            return RootOpen::OPENED;
        }
        at = std::move(next);
        start = end + 1;
    }
}

RootOpen RootDirectory::OpenFile(const std::string &relative, OwnedFd *file, std::string *real, int *err) const {
    *err = 0;
    if (empty() || relative.empty() || relative[0] == '/') return RootOpen::NOT_FOUND;
    // No "..", ".", empty or hidden part, whatever the links do.
    for (size_t start = 0; start < relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end == start || relative[start] == '.') return RootOpen::NOT_FOUND;
        start = end + 1;
    }
    if (relative.find('\0') != std::string::npos) return RootOpen::NOT_FOUND;
    RootOpen opened = openat2_ ? OpenWithOpenat2(relative, file, err) : OpenByWalk(relative, file, err);
    if (opened != RootOpen::OPENED) return opened;
    struct stat status;
    if (fstat(file->get(), &status) != 0) {
        *err = errno;
        return RootOpen::FAILED;
    }
    if (!S_ISREG(status.st_mode)) return RootOpen::NOT_REGULAR;
    int flags = fcntl(file->get(), F_GETFL);
    if (flags < 0 || fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *err = errno;
        return RootOpen::FAILED;
    }
    // Where the links led: still under the root (it is: the kernel saw to
    // it), and no hidden part there either.
    char target[PATH_MAX + 1];
    ssize_t length = readlink(DescriptorPath(file->get()).c_str(), target, PATH_MAX);
    if (length <= 0) {
        *err = errno;
        return RootOpen::FAILED;
    }
    *real = std::string(target, static_cast<size_t>(length));
    if (real->compare(0, real_.size(), real_) != 0 || real->find("/.", real_.size() - 1) != std::string::npos)
        return RootOpen::NOT_FOUND;
    return RootOpen::OPENED;
}

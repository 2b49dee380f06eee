// The folder of --root, held open: a file under it is opened once, beneath
// it, and read through that descriptor only, so that nothing swapped in by
// name between a check and a read (a symbolic link leading out, a FIFO, a
// device) is ever read.
#pragma once

#include <string>

#include "host/serve/round_request.h"

enum class RootOpen {
    OPENED,
    NOT_FOUND,      // no such file, a link leading out of the root, a hidden part
    NOT_REGULAR,    // a folder, FIFO, device or socket
    NOT_PERMITTED,  // the service may not read it (EACCES, EPERM)
    FAILED,         // the machine: out of descriptors or memory
};

class RootDirectory {
  public:
    // Opens the root and finds how files under it are opened; false with
    // *error when it cannot be used.
    bool Open(const std::string &root, std::string *error);
    bool empty() const { return dir_.get() < 0; }
    // relative: a path with no empty, "." or hidden part and no leading '/'
    // (checked here too). OPENED: *file is a regular file's descriptor,
    // blocking, and *real its path (for the entity tag); else *err is the
    // errno seen, if any.
    RootOpen OpenFile(const std::string &relative, OwnedFd *file, std::string *real, int *err) const;
    // A worker reads an opened file by its descriptor's path
    // (DescriptorPath, host/temporary_files.h).

  private:
    RootOpen OpenWithOpenat2(const std::string &relative, OwnedFd *file, int *err) const;
    RootOpen OpenByWalk(const std::string &relative, OwnedFd *file, int *err) const;

    OwnedFd dir_;
    std::string real_;  // the root's real path, ending in '/'
    bool openat2_ = false;
};

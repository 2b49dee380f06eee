// One file's output, owning the temporary file its result is written to
// first, so that a failure never leaves a partial file nor touches what the
// destination held: the temporary is removed unless Commit put it in place.
//  - A regular file, or a name not there yet: the temporary is made beside it
//    (beside the file a symbolic link names; the link stays), and Commit
//    syncs it and renames it over the destination. A replaced file keeps its
//    permissions.
//  - An existing FIFO or device (or a link to one, as /dev/stdout or
//    /dev/null): it is opened at once, as a shell redirection would open it,
//    the result is kept in an unnamed file in $TMPDIR (else /tmp), and Commit
//    writes it whole into the destination. It is never replaced.
//  - An unnamed regular file this process holds open, named by its
//    descriptor's path (/proc/self/fd/N: the service's results, in memory):
//    written into from its start, and Commit flushes it. Nothing is made or
//    renamed; on failure what it holds is partial, for its owner to drop.
//  - A folder, a socket or a terminal: refused by Open.
#pragma once

#include <cstdio>
#include <string>

#include "host/failure.h"

class OutputFile {
  public:
    OutputFile() = default;
    // Not durable: Commit renames without syncing first, for a result that is
    // read and removed at once (the service's), where a sync only costs.
    explicit OutputFile(bool durable) : durable_(durable) {}
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // On failure *failure says what is wrong, naming path, and nothing exists.
    bool Open(const std::string &path, Failure *failure);
    // Where the result is written, from Open until Commit.
    FILE *file() const { return file_; }
    // Puts the complete result in place; on failure the destination is as it
    // was (a FIFO or device may have taken part of it) and the temporary is
    // gone.
    bool Commit(Failure *failure);

  private:
    bool OpenBeside(const std::string &path, Failure *failure);
    bool OpenWriteThrough(const std::string &path, Failure *failure);
    bool OpenUnnamed(int fd, const std::string &path, Failure *failure);
    bool CommitRename(Failure *failure);
    bool CommitWriteThrough(Failure *failure);
    bool CommitUnnamed(Failure *failure);

    std::string target_;    // the file replaced or written into
    std::string tempPath_;  // the temporary beside it; empty when unnamed
    FILE *file_ = nullptr;
    int destination_ = -1;  // the FIFO or device, open
    int slot_ = -1;         // the temporary noted for an interrupt
    bool committed_ = false;
    bool unnamed_ = false;  // writing into an unnamed file of the caller's
    bool durable_ = true;
};

// Files the host is in the middle of writing (temporary outputs, a piped
// input kept for the run, the run's private settings folders), noted so that
// an interrupt can remove them (host/command/interrupt_cleanup.h installs
// the handler that does) and no temporary is left behind.
//
// The table grows with what is noted at once (a batch's files, the service's
// requests), so that nothing is left out of it for want of a slot.
#pragma once

#include <string>

// Where the host's temporary files go, ending in '/': $TMPDIR when it is an
// absolute path, else /tmp.
std::string TemporaryDirectory(void);

// An unnamed file, open for reading and writing, in TemporaryDirectory():
// nothing is named, so nothing is left by an interrupt, and the kernel
// frees it when its last descriptor closes. -1 with errno when none can be
// made.
int OpenUnnamedTemporaryFile(void);

// The path a file is opened by through its descriptor: its entry in /proc
// (/proc/self/fd/N), which opens the very file the descriptor holds,
// whatever has happened to its name since, and names an unnamed file too;
// "" when /proc is not mounted, as in a bare chroot.
std::string DescriptorPath(int fd);

// A temporary file: returns a slot for ForgetTemporaryFile, or -1 when it
// cannot be noted (a path of 4096 bytes or more, or no memory for more
// slots); the file is then not removed on an interrupt. Safe from several
// threads at once.
int NoteTemporaryFile(const char *path);
void ForgetTemporaryFile(int slot);
// A private settings folder of a run and the file in it (a run with
// transparent corners has two), noted until forgotten by its folder's path.
// Noted files are removed before the folders. False when it cannot be
// noted, as NoteTemporaryFile.
bool NoteTemporarySettings(const char *dir, const char *file);
void ForgetTemporarySettings(const char *dir);
// Removes what is noted. Only unlink and rmdir on fixed buffers: safe in a
// signal handler.
void RemoveNotedTemporaries(void);

// Files the host is in the middle of writing, removed when the process is
// interrupted (SIGINT, SIGTERM, SIGHUP, or SIGPIPE when the reader of a pipe
// goes away) so that no temporary is left behind.
#pragma once

// The calling thread's temporary output being written, or null once it is
// renamed or removed. Each thread (each file of a batch being written) has
// its own.
void NoteTemporaryOutput(const char *path);
// Any other temporary file (a piped input kept for the run, a piped output):
// returns a slot for ForgetTemporaryFile, or -1 when every slot is taken (the
// file is then not removed on an interrupt).
int NoteTemporaryFile(const char *path);
void ForgetTemporaryFile(int slot);
// A private settings folder of the run and the file in it (a run with
// transparent corners has two), noted until forgotten by its folder's path.
// Noted files are removed before the folders.
void NoteTemporarySettings(const char *dir, const char *file);
void ForgetTemporarySettings(const char *dir);
// Removes what is noted; what the signal handler does before the process
// ends as the signal would have ended it.
void RemoveNotedTemporaries(void);
// Installs the handler. For the program only: tests calling the command
// in-process keep their own signal handling.
void RemoveTemporariesOnInterrupt(void);
// A write past the file-size limit (ulimit -f) fails with EFBIG, reported
// like a full disk, instead of SIGXFSZ ending the process with its
// temporaries left behind and the rest of the batch not done.
void FailWritesPastTheFileSizeLimit(void);

// Files the host is in the middle of writing, removed when the process is
// interrupted (SIGINT, SIGTERM, SIGHUP) so that no temporary is left behind.
#pragma once

// The temporary output being written, or null once it is renamed or removed.
void NoteTemporaryOutput(const char *path);
// A private settings folder of the run and the file in it (a run with
// transparent corners has two), noted until forgotten by its folder's path.
void NoteTemporarySettings(const char *dir, const char *file);
void ForgetTemporarySettings(const char *dir);
// Removes what is noted; what the signal handler does before the process
// ends as the signal would have ended it.
void RemoveNotedTemporaries(void);
// Installs the handler. For the program only: tests calling the command
// in-process keep their own signal handling.
void RemoveTemporariesOnInterrupt(void);

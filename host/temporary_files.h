// Files the host is in the middle of writing (temporary outputs, a piped
// input kept for the run, the run's private settings folders), noted so that
// an interrupt can remove them (host/command/interrupt_cleanup.h installs
// the handler that does) and no temporary is left behind.
#pragma once

// A temporary file: returns a slot for ForgetTemporaryFile, or -1 when every
// slot is taken (the file is then not removed on an interrupt). Safe from
// several threads at once.
int NoteTemporaryFile(const char *path);
void ForgetTemporaryFile(int slot);
// A private settings folder of the run and the file in it (a run with
// transparent corners has two), noted until forgotten by its folder's path.
// Noted files are removed before the folders.
void NoteTemporarySettings(const char *dir, const char *file);
void ForgetTemporarySettings(const char *dir);
// Removes what is noted. Only unlink and rmdir on fixed buffers: safe in a
// signal handler.
void RemoveNotedTemporaries(void);

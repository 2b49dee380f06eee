#include "host/interrupt_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

// Fixed buffers, so that the handler only reads memory and calls unlink and
// rmdir, which are safe in a signal handler. A path is valid only while its
// flag is set, and the flag is cleared before the buffer changes.
enum { kPathBytes = 4096, kSettingsSlots = 2 };
static char outputPath[kPathBytes];
static char settingsDir[kSettingsSlots][kPathBytes];
static char settingsFile[kSettingsSlots][kPathBytes];
static volatile sig_atomic_t outputNoted;
static volatile sig_atomic_t settingsNoted[kSettingsSlots];

static bool CopyPath(char *buffer, const char *path) {
    if (path == nullptr || strlen(path) >= kPathBytes) return false;
    strcpy(buffer, path);
    return true;
}

void NoteTemporaryOutput(const char *path) {
    outputNoted = 0;
    outputNoted = CopyPath(outputPath, path);
}

void NoteTemporarySettings(const char *dir, const char *file) {
    for (int i = 0; i < kSettingsSlots; i++) {
        if (settingsNoted[i]) continue;
        settingsNoted[i] = CopyPath(settingsDir[i], dir) && CopyPath(settingsFile[i], file);
        return;
    }
}

void ForgetTemporarySettings(const char *dir) {
    for (int i = 0; i < kSettingsSlots; i++)
        if (settingsNoted[i] && strcmp(settingsDir[i], dir) == 0) settingsNoted[i] = 0;
}

void RemoveNotedTemporaries(void) {
    if (outputNoted) unlink(outputPath);
    for (int i = 0; i < kSettingsSlots; i++) {
        if (!settingsNoted[i]) continue;
        unlink(settingsFile[i]);
        rmdir(settingsDir[i]);
        settingsNoted[i] = 0;
    }
    outputNoted = 0;
}

static void OnInterrupt(int signalNumber) {
    RemoveNotedTemporaries();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void RemoveTemporariesOnInterrupt(void) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signalNumber : signals) signal(signalNumber, OnInterrupt);
}

#include "host/temporary_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

// Fixed buffers, so that the handler only reads memory and calls unlink and
// rmdir, which are safe in a signal handler. A path is valid only while its
// slot is noted, and the slot is cleared before the buffer changes. Several
// files of a batch are written at once, so outputs have a table of slots,
// taken with a lock-free exchange (safe against the handler and between
// threads): up to 256 files at a time hold one each, and a run's piped
// input and output two more. A run has one settings folder, two for
// transparent corners.
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free slots");
enum { kPathBytes = 4096, kSlots = 288, kSettingsSlots = 2 };
enum { SLOT_FREE, SLOT_TAKEN, SLOT_NOTED };
static char paths[kSlots][kPathBytes];
static std::atomic<int> slotState[kSlots];
static char settingsDir[kSettingsSlots][kPathBytes];
static char settingsFile[kSettingsSlots][kPathBytes];
static volatile sig_atomic_t settingsNoted[kSettingsSlots];

static bool CopyPath(char *buffer, const char *path) {
    if (path == nullptr || strlen(path) >= kPathBytes) return false;
    strcpy(buffer, path);
    return true;
}

int NoteTemporaryFile(const char *path) {
    if (path == nullptr || strlen(path) >= kPathBytes) return -1;
    for (int slot = 0; slot < kSlots; slot++) {
        int expected = SLOT_FREE;
        if (!slotState[slot].compare_exchange_strong(expected, SLOT_TAKEN)) continue;
        strcpy(paths[slot], path);
        slotState[slot].store(SLOT_NOTED);
        return slot;
    }
    return -1;
}

void ForgetTemporaryFile(int slot) {
    if (slot >= 0 && slot < kSlots) slotState[slot].store(SLOT_FREE);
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
    for (int slot = 0; slot < kSlots; slot++) {
        int expected = SLOT_NOTED;
        // Removed, but the slot stays its owner's until it forgets it.
        if (slotState[slot].compare_exchange_strong(expected, SLOT_TAKEN)) unlink(paths[slot]);
    }
    for (int i = 0; i < kSettingsSlots; i++) {
        if (!settingsNoted[i]) continue;
        unlink(settingsFile[i]);
        rmdir(settingsDir[i]);
        settingsNoted[i] = 0;
    }
}

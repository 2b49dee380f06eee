#include "host/temporary_files.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

// Fixed buffers, so that the handler only reads memory and calls unlink and
// rmdir, which are safe in a signal handler. A path is valid only while its
// slot is noted, and the slot is taken before its buffers change. Slots are
// taken with a lock-free exchange (safe against the handler and between
// threads). They come in chunks linked one after another: a chunk is added
// when every slot is taken, with a lock-free exchange too, and never freed,
// so that the handler can walk the chain whenever it runs.
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free slots");
static_assert(std::atomic<void *>::is_always_lock_free, "the handler needs a lock-free chain");
enum { kPathBytes = 4096, kChunkSlots = 64 };
// REMOVED: the handler took the slot; it stays its owner's until forgotten.
enum { SLOT_FREE, SLOT_TAKEN, SLOT_NOTED, SLOT_REMOVED };

namespace {

// Every member initialised, so that the first chunk is constant-initialised
// (zeros in .bss) rather than set at start-up, which would touch each of its
// pages in every run.
struct Slot {
    std::atomic<int> state{SLOT_FREE};
    char path[kPathBytes]{};    // the file
    char folder[kPathBytes]{};  // a settings folder to remove after the files; empty for a plain file
};

struct SlotChunk {
    Slot slots[kChunkSlots];
    std::atomic<SlotChunk *> next{nullptr};
};

SlotChunk firstChunk;

}  // namespace

static bool Fits(const char *path) { return path != nullptr && strlen(path) < kPathBytes; }

// The chunk after chunk, added when there is none; null when no memory.
static SlotChunk *NextChunk(SlotChunk *chunk) {
    SlotChunk *next = chunk->next.load();
    if (next != nullptr) return next;
    SlotChunk *added = new (std::nothrow) SlotChunk;
    if (added == nullptr) return nullptr;
    if (chunk->next.compare_exchange_strong(next, added)) return added;
    delete added;  // another thread added one first: next is it
    return next;
}

static int NoteSlot(const char *path, const char *folder) {
    if (!Fits(path) || (folder != nullptr && !Fits(folder))) return -1;
    int first = 0;
    for (SlotChunk *chunk = &firstChunk; chunk != nullptr; chunk = NextChunk(chunk), first += kChunkSlots) {
        for (int i = 0; i < kChunkSlots; i++) {
            Slot &slot = chunk->slots[i];
            int expected = SLOT_FREE;
            if (!slot.state.compare_exchange_strong(expected, SLOT_TAKEN)) continue;
            strcpy(slot.path, path);
            strcpy(slot.folder, folder != nullptr ? folder : "");
            slot.state.store(SLOT_NOTED);
            return first + i;
        }
    }
    return -1;
}

int NoteTemporaryFile(const char *path) { return NoteSlot(path, nullptr); }

void ForgetTemporaryFile(int slot) {
    if (slot < 0) return;
    SlotChunk *chunk = &firstChunk;
    for (int skip = slot / kChunkSlots; chunk != nullptr && skip > 0; skip--) chunk = chunk->next.load();
    if (chunk != nullptr) chunk->slots[slot % kChunkSlots].state.store(SLOT_FREE);
}

bool NoteTemporarySettings(const char *dir, const char *file) { return NoteSlot(file, dir) >= 0; }

// Allocates nothing: a folder is forgotten as it is removed, out of memory
// included.
void ForgetTemporarySettings(const char *dir) {
    for (SlotChunk *chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (Slot &slot : chunk->slots) {
            // A noted slot's buffers stay as they are until its owner forgets it.
            if (slot.state.load() != SLOT_NOTED || slot.folder[0] == '\0' || strcmp(slot.folder, dir) != 0) continue;
            int expected = SLOT_NOTED;
            slot.state.compare_exchange_strong(expected, SLOT_FREE);
        }
}

void RemoveNotedTemporaries(void) {
    for (SlotChunk *chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (Slot &slot : chunk->slots) {
            int expected = SLOT_NOTED;
            if (slot.state.compare_exchange_strong(expected, SLOT_REMOVED)) unlink(slot.path);
        }
    for (SlotChunk *chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (Slot &slot : chunk->slots)
            if (slot.state.load() == SLOT_REMOVED && slot.folder[0] != '\0') rmdir(slot.folder);
}

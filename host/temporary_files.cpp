#include "host/temporary_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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

// A slot's paths, valid while its state is NOTED.
struct SlotPaths {
    char path[kPathBytes];    // the file
    char folder[kPathBytes];  // a settings folder to remove after the files; empty for a plain file
};

// The states side by side, apart from the paths, so that a walk over them
// reads one page rather than one a slot. Every member initialised, so that
// the first chunk is constant-initialised (zeros in .bss) rather than set at
// start-up.
struct SlotChunk {
    std::atomic<int> states[kChunkSlots]{};  // SLOT_FREE, 0
    SlotPaths paths[kChunkSlots]{};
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
            int expected = SLOT_FREE;
            if (!chunk->states[i].compare_exchange_strong(expected, SLOT_TAKEN)) continue;
            strcpy(chunk->paths[i].path, path);
            strcpy(chunk->paths[i].folder, folder != nullptr ? folder : "");
            chunk->states[i].store(SLOT_NOTED);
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
    if (chunk != nullptr) chunk->states[slot % kChunkSlots].store(SLOT_FREE);
}

bool NoteTemporarySettings(const char *dir, const char *file) { return NoteSlot(file, dir) >= 0; }

// Allocates nothing: a folder is forgotten as it is removed, out of memory
// included.
void ForgetTemporarySettings(const char *dir) {
    for (SlotChunk *chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (int i = 0; i < kChunkSlots; i++) {
            // A noted slot's buffers stay as they are until its owner forgets it.
            const char *folder = chunk->paths[i].folder;
            if (chunk->states[i].load() != SLOT_NOTED || folder[0] == '\0' || strcmp(folder, dir) != 0) continue;
            int expected = SLOT_NOTED;
            chunk->states[i].compare_exchange_strong(expected, SLOT_FREE);
        }
}

void RemoveNotedTemporaries(void) {
    for (SlotChunk *chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (int i = 0; i < kChunkSlots; i++) {
            int expected = SLOT_NOTED;
            if (chunk->states[i].compare_exchange_strong(expected, SLOT_REMOVED)) unlink(chunk->paths[i].path);
        }
    for (SlotChunk *chunk = &firstChunk; chunk != nullptr; chunk = chunk->next.load())
        for (int i = 0; i < kChunkSlots; i++)
            if (chunk->states[i].load() == SLOT_REMOVED && chunk->paths[i].folder[0] != '\0') rmdir(chunk->paths[i].folder);
}

std::string TemporaryDirectory(void) {
    const char *tmp = getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] != '/') return "/tmp/";
    std::string root = tmp;
    return root.back() == '/' ? root : root + "/";
}

int OpenUnnamedTemporaryFile(void) {
    std::string dir = TemporaryDirectory();
    // O_TMPFILE makes no directory entry at all: on a journalled disk, making
    // a name and removing it again cost more than the small file's writes.
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without it.
    std::string pattern = dir + "roundcorners-XXXXXX";
    fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
    return fd;
}

std::string DescriptorPath(int fd) {
    static const bool kDescriptorPaths = access("/proc/self/fd", X_OK) == 0;
    return kDescriptorPaths ? "/proc/self/fd/" + std::to_string(fd) : "";
}

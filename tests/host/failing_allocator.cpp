// Linked into roundcorners_failing_allocations, a copy of the program for the
// allocation sweep (allocation_sweep_test.cpp): the n-th allocation after main
// begins returns null (operator new throws std::bad_alloc), and at the end of
// main a report says how many allocations the run made and which file
// descriptors it left open.
//
// The executable's own malloc, calloc and realloc come first in the dynamic
// linker's search, so libpng, libjpeg, zlib, libwebp and the C library's own
// allocations (fopen, realpath) come here too. Under AddressSanitizer its
// interceptors are weak and give way to these, which pass on to them.
// operator new is replaced as well: AddressSanitizer's does not go through
// malloc, libstdc++'s does.
//
// ROUNDCORNERS_FAIL_ALLOCATION     n: the n-th allocation fails; unset or 0: none
// ROUNDCORNERS_ALLOCATION_REPORT   a file for the report:
//                                      allocations N
//                                      open FD TARGET    (one line per descriptor opened and left open)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SWEEP_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SWEEP_UNDER_ASAN 1
#endif

extern "C" {
#ifdef SWEEP_UNDER_ASAN
void *__interceptor_malloc(size_t size);
void *__interceptor_calloc(size_t count, size_t size);
void *__interceptor_realloc(void *block, size_t size);
#define REAL_MALLOC __interceptor_malloc
#define REAL_CALLOC __interceptor_calloc
#define REAL_REALLOC __interceptor_realloc
#else
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
#define REAL_MALLOC __libc_malloc
#define REAL_CALLOC __libc_calloc
#define REAL_REALLOC __libc_realloc
#endif
}

static std::atomic<bool> counting(false);
static std::atomic<long> allocations(0);
static long failAt = 0;

// Whether this allocation is the one to refuse; errno then says so, as the
// C library's own allocator would have it.
static bool Refuse(void) {
    if (!counting.load(std::memory_order_relaxed)) return false;
    long n = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != failAt) return false;
    errno = ENOMEM;
    return true;
}

extern "C" void *malloc(size_t size) { return Refuse() ? nullptr : REAL_MALLOC(size); }
extern "C" void *calloc(size_t count, size_t size) { return Refuse() ? nullptr : REAL_CALLOC(count, size); }
extern "C" void *realloc(void *block, size_t size) { return Refuse() ? nullptr : REAL_REALLOC(block, size); }

static void *NewBlock(size_t size) {
    void *block = malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void *operator new(size_t size) { return NewBlock(size); }
void *operator new[](size_t size) { return NewBlock(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size == 0 ? 1 : size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return malloc(size == 0 ? 1 : size); }
void operator delete(void *block) noexcept { free(block); }
void operator delete[](void *block) noexcept { free(block); }
void operator delete(void *block, size_t) noexcept { free(block); }
void operator delete[](void *block, size_t) noexcept { free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { free(block); }

// Descriptors open when main begins (those the test handed down).
enum { kMaxDescriptors = 1024 };
static bool openAtStart[kMaxDescriptors];

static void NoteOpenDescriptors(bool *open) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    int own = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        int fd = atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != own && fd >= 0 && fd < kMaxDescriptors) open[fd] = true;
    }
    closedir(dir);
}

static void WriteReport(const char *path) {
    static bool openAtEnd[kMaxDescriptors];
    NoteOpenDescriptors(openAtEnd);
    int report = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (report < 0) return;
    char line[4200];
    int length = snprintf(line, sizeof line, "allocations %ld\n", allocations.load());
    if (write(report, line, length) != length) return;
    for (int fd = 0; fd < kMaxDescriptors; fd++) {
        if (!openAtEnd[fd] || openAtStart[fd] || fd == report) continue;
        char link[64], target[4096] = {};
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) < 0) strcpy(target, "?");
        length = snprintf(line, sizeof line, "open %d %s\n", fd, target);
        if (write(report, line, length) != length) break;
    }
    close(report);
}

extern "C" int __real_main(int argc, char **argv);

// The program's main, reached through the linker's --wrap=main.
extern "C" int __wrap_main(int argc, char **argv) {
    const char *nth = getenv("ROUNDCORNERS_FAIL_ALLOCATION");
    const char *report = getenv("ROUNDCORNERS_ALLOCATION_REPORT");
    failAt = nth != nullptr ? atol(nth) : 0;
    NoteOpenDescriptors(openAtStart);
    counting = true;
    int status = __real_main(argc, argv);
    counting = false;
    if (report != nullptr) WriteReport(report);
    return status;
}

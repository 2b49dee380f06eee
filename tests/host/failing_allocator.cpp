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
// Only allocations made by the program's code are counted: those of the main
// thread after main begins, and those of a thread once its start routine
// runs (pthread_create is wrapped below). What a thread library or the
// sanitizer runtime allocates in a new thread before that (AddressSanitizer
// reads the thread's stack with pthread_getattr_np, which allocates, and
// aborts on its own check when that fails) is no allocation of ours, and
// nothing of ours could handle its failure.
//
// The allocations of the program's own static initializers, before main,
// are counted apart, and one of them can be made to fail instead: the
// program's constants must need none, as nothing could answer its failure
// (an uncaught std::bad_alloc ends the process). They are those made once
// the executable's initializers begin (StartOwnInitializers runs first among
// them), after every shared library's: libheif's own, for one, allocate and
// abort when that fails, which is no fault of ours.
//
// ROUNDCORNERS_FAIL_ALLOCATION     n: the n-th allocation fails; unset or 0: none
// ROUNDCORNERS_FAIL_STARTUP_ALLOCATION
//                                  n: the n-th allocation of the program's own initializers fails;
//                                     unset or 0: none
// ROUNDCORNERS_ALLOCATION_REPORT   a file for the report:
//                                      allocations N
//                                      startup-allocations N (the program's own initializers')
//                                      open FD TARGET    (one line per descriptor opened and left open)
//                                      refused-in LIBRARY (the library whose call was refused)
//                                      signal N           (when the run was ended by a crash)
//                                      crashed-in LIBRARY (the library the crash was in, or that
//                                                         called free when it crashed there)
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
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
void __interceptor_free(void *block);
int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
#define REAL_MALLOC __interceptor_malloc
#define REAL_CALLOC __interceptor_calloc
#define REAL_REALLOC __interceptor_realloc
#define REAL_FREE __interceptor_free
#else
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
#define REAL_MALLOC __libc_malloc
#define REAL_CALLOC __libc_calloc
#define REAL_REALLOC __libc_realloc
#define REAL_FREE __libc_free
#endif
}

static std::atomic<bool> counting(false);
static std::atomic<long> allocations(0);
static long failAt = 0;
static std::atomic<void *> refusedCaller(nullptr);  // where the refused call came from
// Set in the main thread by main and in other threads by their start routine.
static thread_local bool programCode = false;

static std::atomic<bool> ownInitializers(false), mainBegun(false);
static std::atomic<long> startupAllocations(0);

// The first of the executable's initializers (101: the first priority not
// kept for the implementation), after those of the libraries it loads.
__attribute__((constructor(101))) static void StartOwnInitializers(void) { ownInitializers = true; }

// Whether this allocation, made before main, is the one to refuse. The
// environment is read on the first: no initializer of ours runs before it.
static bool RefuseAtStartup(void *caller) {
    static long failAtStartup = -1;
    if (failAtStartup < 0) {
        const char *nth = getenv("ROUNDCORNERS_FAIL_STARTUP_ALLOCATION");
        failAtStartup = nth != nullptr ? atol(nth) : 0;
    }
    long n = startupAllocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != failAtStartup) return false;
    refusedCaller = caller;
    errno = ENOMEM;
    return true;
}

// Whether this allocation is the one to refuse; errno then says so, as the
// C library's own allocator would have it.
static bool Refuse(void *caller) {
    if (!mainBegun.load(std::memory_order_relaxed))
        return ownInitializers.load(std::memory_order_relaxed) && RefuseAtStartup(caller);
    if (!counting.load(std::memory_order_relaxed) || !programCode) return false;
    long n = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != failAt) return false;
    refusedCaller = caller;
    errno = ENOMEM;
    return true;
}

extern "C" void *malloc(size_t size) {
    return Refuse(__builtin_return_address(0)) ? nullptr : REAL_MALLOC(size);
}
extern "C" void *calloc(size_t count, size_t size) {
    return Refuse(__builtin_return_address(0)) ? nullptr : REAL_CALLOC(count, size);
}
extern "C" void *realloc(void *block, size_t size) {
    return Refuse(__builtin_return_address(0)) ? nullptr : REAL_REALLOC(block, size);
}

// Who is in free on this thread: a crash inside it (a pointer the
// allocator never gave, or gave back already) is the fault of the code that
// passed the pointer, and the crash report names that code's library.
static thread_local void *freeCaller = nullptr;

extern "C" void free(void *block) {
    void *outer = freeCaller;
    freeCaller = __builtin_return_address(0);
    REAL_FREE(block);
    freeCaller = outer;
}

// pthread_create as the program sees it: the thread's allocations count from
// its start routine on.
typedef int (*CreateThread)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
#ifdef SWEEP_UNDER_ASAN
// The sanitizer's own, which registers the thread with it.
static CreateThread realCreate = __interceptor_pthread_create;
#else
static CreateThread realCreate = nullptr;
#endif

struct ThreadStart {
    void *(*routine)(void *);
    void *argument;
};

static void *StartCounted(void *start) {
    ThreadStart what = *static_cast<ThreadStart *>(start);
    free(start);
    programCode = true;
    return what.routine(what.argument);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*routine)(void *),
                              void *argument) {
    if (realCreate == nullptr) realCreate = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    void *start = malloc(sizeof(ThreadStart));
    if (start == nullptr) return EAGAIN;
    *static_cast<ThreadStart *>(start) = {routine, argument};
    int created = realCreate(thread, attributes, StartCounted, start);
    if (created != 0) free(start);
    return created;
}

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
    int length = snprintf(line, sizeof line, "allocations %ld\nstartup-allocations %ld\n", allocations.load(),
                          startupAllocations.load());
    if (write(report, line, length) != length) return;
    Dl_info where;
    void *caller = refusedCaller.load();
    if (caller != nullptr && dladdr(caller, &where) != 0 && where.dli_fname != nullptr) {
        length = snprintf(line, sizeof line, "refused-in %s\n", where.dli_fname);
        if (write(report, line, length) != length) return;
    }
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

static const char *reportPath = nullptr;

// A run ended by a crash still reports where the refused call came from,
// and the library the crash was in (inside free: the library that called
// it, see freeCaller).
static void ReportCrash(int signal, siginfo_t *, void *context) {
    if (reportPath != nullptr) {
        WriteReport(reportPath);
        int report = open(reportPath, O_WRONLY | O_APPEND | O_CLOEXEC);
        char line[4200];
        int length = snprintf(line, sizeof line, "signal %d\n", signal);
        Dl_info where;
#if defined(__x86_64__)
        void *at = freeCaller != nullptr
                       ? freeCaller
                       : reinterpret_cast<void *>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
        if (dladdr(at, &where) != 0 && where.dli_fname != nullptr)
            length += snprintf(line + length, sizeof line - length, "crashed-in %s\n", where.dli_fname);
#else
        (void)context;
        (void)where;
#endif
        if (report >= 0 && write(report, line, length) == length) close(report);
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

static void ReportCrashes(void) {
    struct sigaction action = {};
    action.sa_sigaction = ReportCrash;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

extern "C" int __wrap_main(int argc, char **argv) {
    mainBegun = true;
    const char *nth = getenv("ROUNDCORNERS_FAIL_ALLOCATION");
    const char *report = getenv("ROUNDCORNERS_ALLOCATION_REPORT");
    failAt = nth != nullptr ? atol(nth) : 0;
    reportPath = report;
    if (realCreate == nullptr) realCreate = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    NoteOpenDescriptors(openAtStart);
    ReportCrashes();
    programCode = true;
    counting = true;
    int status = __real_main(argc, argv);
    counting = false;
    if (report != nullptr) WriteReport(report);
    return status;
}

#include "host/memory_budget.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

static std::mutex budgetLock;
static std::condition_variable budgetFreed;
static size_t reserved;

static std::atomic<size_t> budgetGiven;

// A cgroup's memory.max: its bytes, or 0 for "max", no file or no number.
static size_t ReadMemoryMax(const std::string &dir) {
    std::string path = dir + "/memory.max";
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) return 0;
    char text[64] = "";
    bool read = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    if (!read || text[0] < '0' || text[0] > '9') return 0;
    errno = 0;
    unsigned long long bytes = strtoull(text, nullptr, 10);
    return errno != 0 || bytes > SIZE_MAX ? 0 : static_cast<size_t>(bytes);
}

size_t CgroupMemoryLimit(const char *root, const char *selfCgroup) {
    // The unified hierarchy's line is "0::PATH"; a container sees its own
    // cgroup as "/", a systemd unit its slice and service.
    std::string path;
    for (const char *line = selfCgroup; line != nullptr && *line != '\0';) {
        const char *end = strchr(line, '\n');
        std::string text = end == nullptr ? std::string(line) : std::string(line, end);
        if (text.compare(0, 3, "0::") == 0) path = text.substr(3);
        line = end == nullptr ? nullptr : end + 1;
    }
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return 0;
    size_t lowest = 0;
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        size_t limit = ReadMemoryMax(root + (path == "/" ? std::string() : path));
        if (limit != 0 && (lowest == 0 || limit < lowest)) lowest = limit;
        if (path == "/") return lowest;
        path.erase(path.rfind('/') + 1);
    }
}

// What the machine gives: its physical memory, or its cgroup's limit when
// lower; read once, as neither changes under a running process here.
static size_t MachineMemory(void) {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    size_t memory = pages <= 0 || pageSize <= 0 ? SIZE_MAX : static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
    // Read whole before anything allocates, so that running out of memory
    // on the way leaves no file open.
    char self[4096] = "";
    if (FILE *file = fopen("/proc/self/cgroup", "re")) {
        size_t got = fread(self, 1, sizeof self - 1, file);
        fclose(file);
        self[got] = '\0';
    }
    size_t limit = CgroupMemoryLimit("/sys/fs/cgroup", self);
    return limit != 0 && limit < memory ? limit : memory;
}

size_t ImageMemoryBudget(void) {
    if (budgetGiven != 0) return budgetGiven;
    static const size_t machine = MachineMemory();
    return machine / 2;
}

void SetImageMemoryBudget(size_t bytes) { budgetGiven = bytes; }

static thread_local std::chrono::steady_clock::time_point waitDeadline =
    std::chrono::steady_clock::time_point::max();

void SetImageMemoryWaitDeadline(std::chrono::steady_clock::time_point deadline) { waitDeadline = deadline; }

// The grant in place on this thread, if any.
static thread_local MemoryGrant *threadGrant = nullptr;

bool ReserveImageMemory(size_t bytes) {
    // Holding a grant, the job must not wait.
    if (threadGrant != nullptr) return TryReserveImageMemory(bytes);
    size_t budget = ImageMemoryBudget();
    if (bytes > budget) return false;
    std::unique_lock<std::mutex> lock(budgetLock);
    auto fits = [&] { return reserved + bytes <= budget; };
    if (waitDeadline == std::chrono::steady_clock::time_point::max())
        budgetFreed.wait(lock, fits);
    else if (!budgetFreed.wait_until(lock, waitDeadline, fits))
        return false;
    reserved += bytes;
    return true;
}

bool TryReserveImageMemory(size_t bytes) {
    if (MemoryGrant *grant = threadGrant) {
        if (bytes <= grant->free_) {
            grant->free_ -= bytes;
            return true;
        }
    }
    size_t budget = ImageMemoryBudget();
    std::lock_guard<std::mutex> lock(budgetLock);
    if (bytes > budget || reserved + bytes > budget) return false;
    reserved += bytes;
    return true;
}

void ReleaseImageMemory(size_t bytes) {
    if (bytes == 0) return;
    if (MemoryGrant *grant = threadGrant) {
        grant->free_ += bytes;
        return;
    }
    std::lock_guard<std::mutex> lock(budgetLock);
    reserved -= bytes;
    budgetFreed.notify_all();
}

bool MemoryGrant::Reserve(size_t bytes) {
    if (placed_ || !ReserveImageMemory(bytes)) return false;
    free_ = bytes;
    placed_ = true;
    outer_ = threadGrant;
    threadGrant = this;
    return true;
}

// What was lent out of the grant and is still held goes back to the budget
// as it is released, the grant no longer in place.
MemoryGrant::~MemoryGrant() {
    if (!placed_) return;
    threadGrant = outer_;
    ReleaseImageMemory(free_);
}

#include "host/memory_budget.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

static std::mutex budgetLock;
static std::condition_variable budgetFreed;
static size_t reserved;
static std::atomic<size_t> budgetForTests;

size_t ImageMemoryBudget(void) {
    if (budgetForTests != 0) return budgetForTests;
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return SIZE_MAX / 2;
    return static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
}

void SetImageMemoryBudget(size_t bytes) { budgetForTests = bytes; }

bool ReserveImageMemory(size_t bytes) {
    size_t budget = ImageMemoryBudget();
    if (bytes > budget) return false;
    std::unique_lock<std::mutex> lock(budgetLock);
    budgetFreed.wait(lock, [&] { return reserved + bytes <= budget; });
    reserved += bytes;
    return true;
}

bool TryReserveImageMemory(size_t bytes) {
    size_t budget = ImageMemoryBudget();
    std::lock_guard<std::mutex> lock(budgetLock);
    if (bytes > budget || reserved + bytes > budget) return false;
    reserved += bytes;
    return true;
}

void ReleaseImageMemory(size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(budgetLock);
    reserved -= bytes;
    budgetFreed.notify_all();
}

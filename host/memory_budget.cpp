#include "host/memory_budget.h"

#include <condition_variable>
#include <mutex>

static std::mutex budgetLock;
static std::condition_variable budgetFreed;
static size_t reserved;

bool ReserveImageMemory(size_t bytes) {
    size_t budget = ImageMemoryBudget();
    if (bytes > budget) return false;
    std::unique_lock<std::mutex> lock(budgetLock);
    budgetFreed.wait(lock, [&] { return reserved + bytes <= budget; });
    reserved += bytes;
    return true;
}

void ReleaseImageMemory(size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(budgetLock);
    reserved -= bytes;
    budgetFreed.notify_all();
}

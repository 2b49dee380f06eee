// How much memory one image may make roundcorners hold at once: half of the
// machine's physical memory, or of the memory limit of the cgroup (v2) the
// process runs in when that is lower (a container's, or a systemd unit's
// MemoryMax). An image that would need more (an interlaced PNG
// or a progressive JPEG, which are held whole, declaring a huge size in a
// small file) is refused with a message instead of being allowed to exhaust
// the machine.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>

size_t ImageMemoryBudget(void);
// A budget of bytes in place of the machine's (a service's --memory-budget,
// or a test's); 0 gives the machine's back. Set it only while no file is
// being rounded.
void SetImageMemoryBudget(size_t bytes);
// The lowest memory.max of the cgroup that selfCgroup (the text of
// /proc/self/cgroup) names under root (where the unified hierarchy is
// mounted, /sys/fs/cgroup) and of the cgroups above it; 0 when none sets a
// limit or there is no such cgroup.
size_t CgroupMemoryLimit(const char *root, const char *selfCgroup);

// Several files rounded at once share the budget: each job reserves the
// bytes of the rows it holds before allocating them, and waits while the
// others' reservations leave too little. A job holds one reservation at a
// time and waits for nothing else while holding it, so the waits always end.
// An image is refused only when it needs more than the whole budget, as when
// files are done one at a time, so a batch's outputs do not depend on how
// many run at once. Returns false for such an image.
bool ReserveImageMemory(size_t bytes);
// A deadline for the calling thread's waits in ReserveImageMemory (a
// service's --timeout, so that a request waiting for the budget does not
// hold its worker past it): past it the reservation fails. The default,
// time_point::max(), waits as long as it takes.
void SetImageMemoryWaitDeadline(std::chrono::steady_clock::time_point deadline);
void ReleaseImageMemory(size_t bytes);
// The same without waiting: false when the others' reservations leave too
// little now (a service answers "busy" rather than hold a connection).
bool TryReserveImageMemory(size_t bytes);

// A job that holds several things at once (an animation: the reader's
// canvases, the frame as painted, the band, the writer's canvases) cannot
// take them one reservation after another: two such jobs could each hold
// part and wait for the rest for ever. It reserves what they hold together
// at once, as a grant. While the grant is in place on the thread, the
// thread's reservations are taken from it without waiting, and go back into
// it when released; one that passes what is left of it is had only if the
// budget has it free at once. The rest of the grant goes back to the budget
// when it goes.
class MemoryGrant {
  public:
    MemoryGrant() = default;
    MemoryGrant(const MemoryGrant &) = delete;
    MemoryGrant &operator=(const MemoryGrant &) = delete;
    ~MemoryGrant();
    // Reserves bytes as ReserveImageMemory does, and puts the grant in
    // place on the calling thread, which it must not leave. False, with
    // nothing in place, when they cannot be had.
    bool Reserve(size_t bytes);

  private:
    friend bool TryReserveImageMemory(size_t bytes);
    friend void ReleaseImageMemory(size_t bytes);
    size_t free_ = 0;
    bool placed_ = false;
    MemoryGrant *outer_ = nullptr;  // the grant in place before this one
};

// A reservation released when its holder goes away.
struct MemoryReservation {
    size_t bytes = 0;
    MemoryReservation() = default;
    MemoryReservation(const MemoryReservation &) = delete;
    MemoryReservation &operator=(const MemoryReservation &) = delete;
    ~MemoryReservation() { ReleaseImageMemory(bytes); }
};

// The words the user reads for a failed allocation. Where a codec's failure
// is one, its kind says so (FAILURE_OUT_OF_MEMORY, host/failure.h), and the
// caller throws std::bad_alloc, so that it is reported as out of memory,
// never as a damaged file.
constexpr char kOutOfMemory[] = "out of memory";

// A shared library opened on first use, by its SONAME, for what a run may
// not need: libheif (and the AV1 and HEVC codecs it brings), libwebp, the
// service's libmicrohttpd. Linked as usual, each would be mapped,
// relocated and initialised at every start, whether the run reads such a
// file or not (libheif's alone costs several times a small PNG's rounding).
// The environment variable ROUNDCORNERS_LIBRARY_DIR, when set, names the
// folder they are opened from instead of the system's search, which is how
// the tests see a missing library fail.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/failure.h"

class SharedLibrary {
public:
    // soname: the file name the library is installed under, as its package
    // puts it (libheif.so.1), not the development link (libheif.so).
    explicit SharedLibrary(const char *soname);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    // Why it is not loaded, or why the last Symbol failed: the loader's words.
    const std::string &Error() const { return error_; }
    // Whether it is not loaded for want of memory: a failure of the moment,
    // not of the library, said as any other running out of memory is.
    bool OutOfMemory() const { return outOfMemory_; }
    // The address of the symbol, or null with Error() saying why.
    void *Symbol(const char *name);

private:
    void *handle_ = nullptr;
    std::string error_;
    bool outOfMemory_ = false;
};

// The function name into *slot, typed as the header declares it. False, with
// library.Error() saying why, when the library lacks it.
template <typename Pointer>
bool ResolveSymbol(SharedLibrary &library, const char *name, Pointer *slot) {
    *slot = reinterpret_cast<Pointer>(library.Symbol(name));
    return *slot != nullptr;
}

// A room's table of functions from the libraries it opens on first use,
// loaded by whichever thread first needs it (the service's workers may start
// together) and kept until the process ends once it is whole. A load that
// failed is tried again by the next call: running out of memory on the way
// is a failure of the moment.
template <typename Table>
class LibraryTable {
  public:
    using Libraries = std::vector<std::unique_ptr<SharedLibrary>>;
    // Opens the libraries into *libraries and fills *table, or sets
    // *failure. doing: "read" or "written", for the message.
    using Opener = bool (*)(Table *table, Libraries *libraries, const char *doing, Failure *failure);
    explicit LibraryTable(Opener open) : open_(open) {}
    LibraryTable(const LibraryTable &) = delete;
    LibraryTable &operator=(const LibraryTable &) = delete;

    const Table *Load(const char *doing, Failure *failure) {
        if (ready_.load(std::memory_order_acquire)) return &table_;
        std::lock_guard<std::mutex> hold(lock_);
        if (!ready_.load(std::memory_order_relaxed)) {
            libraries_.clear();
            table_ = Table();
            if (open_(&table_, &libraries_, doing, failure)) ready_.store(true, std::memory_order_release);
        }
        return ready_.load(std::memory_order_relaxed) ? &table_ : nullptr;
    }
    // The table; only after Load succeeded.
    const Table &Loaded() const { return table_; }

  private:
    Opener open_;
    std::mutex lock_;
    std::atomic<bool> ready_{false};
    Libraries libraries_;
    Table table_{};
};

// Opens soname into libraries; null with *failure set when it cannot be:
// FAILURE_OUT_OF_MEMORY when memory ran out, else FAILURE_UNSUPPORTED,
// cannot followed by the loader's words.
SharedLibrary *OpenSharedLibrary(const char *soname, std::vector<std::unique_ptr<SharedLibrary>> *libraries,
                                 const std::string &cannot, Failure *failure);

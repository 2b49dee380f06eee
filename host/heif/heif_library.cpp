#include "host/heif/heif_library.h"

#include <memory>
#include <mutex>
#include <string>

#include "host/memory_budget.h"
#include "host/shared_library.h"

namespace {

// The SONAME of libheif 1.x, the ABI the header above describes.
const char kHeifSoname[] = "libheif.so.1";

// Loaded by whichever thread first needs it (the service's workers may start
// together), and kept until the process ends once it is whole and started. A
// load that failed is tried again by the next file: running out of memory on
// the way is a failure of the moment.
struct HeifLoad {
    std::mutex lock;
    std::unique_ptr<SharedLibrary> library;
    HeifLibrary functions{};
    bool ready = false;
};

HeifLoad &TheLoad() {
    static HeifLoad load;
    return load;
}

bool Resolve(SharedLibrary &library, HeifLibrary *functions) {
#define HEIF_RESOLVE(name) ResolveSymbol(library, "heif_" #name, &functions->name) &&
    return HEIF_FUNCTIONS(HEIF_RESOLVE) true;
#undef HEIF_RESOLVE
}

// libheif loaded and started (it finds its codecs once per process) into
// load, or *failure set.
bool TryLoad(HeifLoad &load, const char *doing, Failure *failure) {
    std::string cannot = std::string("AVIF and HEIC files cannot be ") + doing + ": ";
    load.library.reset(new SharedLibrary(kHeifSoname));
    SharedLibrary &library = *load.library;
    if (library.OutOfMemory()) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    if (!library.Loaded() || !Resolve(library, &load.functions))
        return Fail(failure, FAILURE_UNSUPPORTED, cannot + "libheif cannot be loaded: " + library.Error());
    heif_error started = load.functions.init(nullptr);
    if (started.code == heif_error_Memory_allocation_error) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    if (started.code != heif_error_Ok)
        return Fail(failure, FAILURE_UNSUPPORTED,
                    cannot + "libheif cannot start: " + (started.message != nullptr ? started.message : ""));
    return true;
}

}  // namespace

const HeifLibrary *LoadHeifLibrary(const char *doing, Failure *failure) {
    HeifLoad &load = TheLoad();
    std::lock_guard<std::mutex> hold(load.lock);
    if (!load.ready) load.ready = TryLoad(load, doing, failure);
    return load.ready ? &load.functions : nullptr;
}

const HeifLibrary &Heif() { return TheLoad().functions; }

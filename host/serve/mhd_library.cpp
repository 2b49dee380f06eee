/*
 * Loads libmicrohttpd on first use into one process-wide table of function pointers, guarded by a
 * mutex, resolving each listed function by its "MHD_"-prefixed symbol. A failed load leaves the
 * table not ready, so a later call tries again. Mhd() returns the table or ends the process with
 * the loader's message.
 */
#include "host/serve/mhd_library.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "host/memory_budget.h"
#include "host/shared_library.h"

namespace {

// Loaded when the service starts, and kept until the process ends.
struct MhdLoad {
    std::mutex lock;
    std::unique_ptr<SharedLibrary> library;
    MhdLibrary functions{};
    bool ready = false;
};

MhdLoad &TheLoad() {
    static MhdLoad load;
    return load;
}

// The SONAME of libmicrohttpd's ABI since 0.9.
bool TryLoad(MhdLoad &load, std::string *error) {
    load.library.reset(new SharedLibrary("libmicrohttpd.so.12"));
    SharedLibrary &library = *load.library;
    MhdLibrary &functions = load.functions;
#define MHD_RESOLVE(name) ResolveSymbol(library, "MHD_" #name, &functions.name) &&
    // Each listed name expands to a ResolveSymbol call followed by &&, and the chain ends in true,
    // so the first symbol that fails to resolve fails the whole load.
    if (library.Loaded() && MHD_FUNCTIONS(MHD_RESOLVE) true) return true;
#undef MHD_RESOLVE
    *error = library.OutOfMemory() ? kOutOfMemory : "libmicrohttpd cannot be loaded: " + library.Error();
    return false;
}

}  // namespace

const MhdLibrary *LoadMhdLibrary(std::string *error) {
    MhdLoad &load = TheLoad();
    std::lock_guard<std::mutex> hold(load.lock);
    if (!load.ready) load.ready = TryLoad(load, error);
    return load.ready ? &load.functions : nullptr;
}

const MhdLibrary &Mhd() {
    std::string error;
    if (LoadMhdLibrary(&error) != nullptr) return TheLoad().functions;
    fprintf(stderr, "roundcorners: %s\n", error.c_str());
    abort();
}

/*
 * Loads libmicrohttpd and nettle at most once per process and fills the function tables from their
 * symbols. LoadServiceLibraries holds the mutex while TryLoad opens each library and resolves
 * every listed name. Once both have succeeded, ready stays true and later calls return at once.
 * Mhd and Nettle go through Loaded, which loads on first use and ends the process when loading
 * fails.
 */
#include "host/serve/service_libraries.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "host/memory_budget.h"
#include "host/shared_library.h"

namespace {

// Loaded when the service starts, and kept until the process ends once both
// are whole.
struct ServiceLoad {
    // Serialises loading, so two threads calling at once cannot both open the libraries.
    std::mutex lock;
    std::unique_ptr<SharedLibrary> mhd, nettle;
    MhdLibrary mhdFunctions{};
    NettleLibrary nettleFunctions{};
    bool ready = false;
};

ServiceLoad &TheLoad() {
    static ServiceLoad load;
    return load;
}

// The library soname into *library; false with *error set when it cannot be
// loaded.
bool Open(const char *soname, std::unique_ptr<SharedLibrary> *library, std::string *error) {
    // A retry after a failed attempt replaces the library held from that attempt.
    library->reset(new SharedLibrary(soname));
    if ((*library)->Loaded()) return true;
    *error = (*library)->OutOfMemory() ? kOutOfMemory : "cannot be loaded: " + (*library)->Error();
    return false;
}

// The SONAMEs of libmicrohttpd's ABI since 0.9 and of nettle 3.
bool TryLoad(ServiceLoad &load, std::string *error) {
    SharedLibrary *library = nullptr;
// Each listed name expands to a resolve joined by &&, and the trailing true closes the chain, so
// the first missing symbol stops the rest and its loader error is reported.
#define MHD_RESOLVE(name) ResolveSymbol(*library, "MHD_" #name, &load.mhdFunctions.name) &&
#define NETTLE_RESOLVE(name) ResolveSymbol(*library, "nettle_" #name, &load.nettleFunctions.name) &&
    if (!Open("libmicrohttpd.so.12", &load.mhd, error)) {
        // The out-of-memory message passes through unprefixed, and the caller can still compare it
        // with kOutOfMemory.
        if (*error != kOutOfMemory) *error = "libmicrohttpd " + *error;
        return false;
    }
    library = load.mhd.get();
    if (!(MHD_FUNCTIONS(MHD_RESOLVE) true)) {
        *error = "libmicrohttpd cannot be loaded: " + library->Error();
        return false;
    }
    if (!Open("libnettle.so.8", &load.nettle, error)) {
        if (*error != kOutOfMemory) *error = "nettle " + *error;
        return false;
    }
    library = load.nettle.get();
    if (!(NETTLE_FUNCTIONS(NETTLE_RESOLVE) true)) {
        *error = "nettle cannot be loaded: " + library->Error();
        return false;
    }
#undef MHD_RESOLVE
#undef NETTLE_RESOLVE
    return true;
}

const ServiceLoad &Loaded() {
    std::string error;
    if (LoadServiceLibraries(&error)) return TheLoad();
    fprintf(stderr, "roundcorners: %s\n", error.c_str());
    // A failure here has no caller to report to, so it is printed and the process aborts.
    abort();
}

}  // namespace

bool LoadServiceLibraries(std::string *error) {
    ServiceLoad &load = TheLoad();
    std::lock_guard<std::mutex> hold(load.lock);
    // A failure is not remembered: the next call tries the whole load again.
    if (!load.ready) load.ready = TryLoad(load, error);
    return load.ready;
}

const MhdLibrary &Mhd() { return Loaded().mhdFunctions; }

const NettleLibrary &Nettle() { return Loaded().nettleFunctions; }

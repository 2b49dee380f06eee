#include "host/webp/webp_library.h"

#include <memory>
#include <mutex>
#include <string>

#include "host/memory_budget.h"
#include "host/shared_library.h"

namespace {

// Loaded by whichever thread first needs them, and kept until the process
// ends once all three are whole. A load that failed is tried again by the
// next file: running out of memory on the way is a failure of the moment.
struct WebpLoad {
    std::mutex lock;
    std::unique_ptr<SharedLibrary> webp, demux, mux;
    WebpLibrary functions{};
    bool ready = false;
};

WebpLoad &TheLoad() {
    static WebpLoad load;
    return load;
}

// The library soname (of the ABI the headers describe, libwebp 1.x) into
// *library; false with *failure set when it cannot be loaded.
bool Open(const char *soname, std::unique_ptr<SharedLibrary> *library, const std::string &cannot,
          Failure *failure) {
    library->reset(new SharedLibrary(soname));
    if ((*library)->OutOfMemory()) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    if (!(*library)->Loaded()) return Fail(failure, FAILURE_UNSUPPORTED, cannot + (*library)->Error());
    return true;
}

bool TryLoad(WebpLoad &load, const char *doing, Failure *failure) {
    std::string cannot = std::string("WebP files cannot be ") + doing + ": libwebp cannot be loaded: ";
    WebpLibrary &functions = load.functions;
#define WEBP_RESOLVE(name) ResolveSymbol(*library, "WebP" #name, &functions.name) &&
    if (!Open("libwebp.so.7", &load.webp, cannot, failure)) return false;
    SharedLibrary *library = load.webp.get();
    if (!(WEBP_FUNCTIONS(WEBP_RESOLVE) true)) return Fail(failure, FAILURE_UNSUPPORTED, cannot + library->Error());
    if (!Open("libwebpdemux.so.2", &load.demux, cannot, failure)) return false;
    library = load.demux.get();
    if (!(WEBP_DEMUX_FUNCTIONS(WEBP_RESOLVE) true))
        return Fail(failure, FAILURE_UNSUPPORTED, cannot + library->Error());
    if (!Open("libwebpmux.so.3", &load.mux, cannot, failure)) return false;
    library = load.mux.get();
    if (!(WEBP_MUX_FUNCTIONS(WEBP_RESOLVE) true)) return Fail(failure, FAILURE_UNSUPPORTED, cannot + library->Error());
#undef WEBP_RESOLVE
    return true;
}

}  // namespace

const WebpLibrary *LoadWebpLibrary(const char *doing, Failure *failure) {
    WebpLoad &load = TheLoad();
    std::lock_guard<std::mutex> hold(load.lock);
    if (!load.ready) load.ready = TryLoad(load, doing, failure);
    return load.ready ? &load.functions : nullptr;
}

const WebpLibrary &Webp() { return TheLoad().functions; }

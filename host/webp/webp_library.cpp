/*
 * Opens libwebp, libwebpdemux and libwebpmux in turn and fills one WebpLibrary with their
 * functions, through a single LibraryTable kept for the process; LoadWebpLibrary asks that table
 * to load, and Webp hands out what it loaded.
 */
#include "host/webp/webp_library.h"

#include <string>

#include "host/shared_library.h"

namespace {

// The three libraries of the ABI the headers describe, libwebp 1.x.
bool OpenWebp(WebpLibrary *functions, LibraryTable<WebpLibrary>::Libraries *libraries, const char *doing,
              Failure *failure) {
    std::string cannot = std::string("WebP files cannot be ") + doing + ": libwebp cannot be loaded: ";
// WEBP_RESOLVE(Decode) becomes ResolveSymbol(*library, "WebP" "Decode", &functions->Decode) &&,
// the literals joining into "WebPDecode"; the trailing true closes the chain, and the first name
// that fails stops it.
#define WEBP_RESOLVE(name) ResolveSymbol(*library, "WebP" #name, &functions->name) &&
    SharedLibrary *library = OpenSharedLibrary("libwebp.so.7", libraries, cannot, failure);
    if (library == nullptr) return false;
    if (!(WEBP_FUNCTIONS(WEBP_RESOLVE) true)) return Fail(failure, FAILURE_UNSUPPORTED, cannot + library->Error());
    library = OpenSharedLibrary("libwebpdemux.so.2", libraries, cannot, failure);
    if (library == nullptr) return false;
    if (!(WEBP_DEMUX_FUNCTIONS(WEBP_RESOLVE) true))
        return Fail(failure, FAILURE_UNSUPPORTED, cannot + library->Error());
    library = OpenSharedLibrary("libwebpmux.so.3", libraries, cannot, failure);
    if (library == nullptr) return false;
    if (!(WEBP_MUX_FUNCTIONS(WEBP_RESOLVE) true)) return Fail(failure, FAILURE_UNSUPPORTED, cannot + library->Error());
#undef WEBP_RESOLVE
    return true;
}

LibraryTable<WebpLibrary> &TheTable() {
    // Constructed on the first call, with OpenWebp as its opener.
    static LibraryTable<WebpLibrary> table(OpenWebp);
    return table;
}

}  // namespace

const WebpLibrary *LoadWebpLibrary(const char *doing, Failure *failure) { return TheTable().Load(doing, failure); }

const WebpLibrary &Webp() { return TheTable().Loaded(); }

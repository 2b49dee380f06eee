/*
 * Loads libheif on demand through one process-wide LibraryTable, built on TheTable's first call.
 * OpenHeif resolves every function named in HEIF_FUNCTIONS into a HeifLibrary and then calls
 * heif_init. Heif() returns the loaded table and may be used only after LoadHeifLibrary has
 * succeeded.
 */
#include "host/heif/heif_library.h"

#include <string>

#include "host/memory_budget.h"
#include "host/shared_library.h"

namespace {

// The SONAME of libheif 1.x, the ABI the header above describes.
const char kHeifSoname[] = "libheif.so.1";

// libheif loaded and started (it finds its codecs once per process).
bool OpenHeif(HeifLibrary *functions, LibraryTable<HeifLibrary>::Libraries *libraries, const char *doing,
              Failure *failure) {
    std::string cannot = std::string("AVIF and HEIC files cannot be ") + doing + ": ";
    SharedLibrary *library = OpenSharedLibrary(kHeifSoname, libraries, cannot + "libheif cannot be loaded: ", failure);
    if (library == nullptr) return false;
// Expands to a chain of ResolveSymbol calls joined by &&, closed by the trailing true; the chain
// stops at the first name that cannot be resolved.
#define HEIF_RESOLVE(name) ResolveSymbol(*library, "heif_" #name, &functions->name) &&
    if (!(HEIF_FUNCTIONS(HEIF_RESOLVE) true))
        return Fail(failure, FAILURE_UNSUPPORTED, cannot + "libheif cannot be loaded: " + library->Error());
#undef HEIF_RESOLVE
    heif_error started = functions->init(nullptr);
    // Memory running out is reported as FAILURE_OUT_OF_MEMORY rather than unsupported, so the
    // caller can tell it from a missing or broken library.
    if (started.code == heif_error_Memory_allocation_error) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    if (started.code != heif_error_Ok)
        return Fail(failure, FAILURE_UNSUPPORTED,
                    cannot + "libheif cannot start: " + (started.message != nullptr ? started.message : ""));
    return true;
}

LibraryTable<HeifLibrary> &TheTable() {
    static LibraryTable<HeifLibrary> table(OpenHeif);
    return table;
}

}  // namespace

const HeifLibrary *LoadHeifLibrary(const char *doing, Failure *failure) { return TheTable().Load(doing, failure); }

const HeifLibrary &Heif() { return TheTable().Loaded(); }

/*
 * Loads giflib only when asked, through one shared LibraryTable that calls OpenGiflib to open the
 * library and fill every pointer named in GIFLIB_FUNCTIONS. LoadGiflib starts the load; Giflib
 * then hands back the filled table and is only valid after LoadGiflib succeeded.
 */
#include "host/gif/giflib_functions.h"

#include <string>

#include "host/shared_library.h"

namespace {

// giflib 5, the ABI the header describes.
bool OpenGiflib(GiflibFunctions *functions, LibraryTable<GiflibFunctions>::Libraries *libraries, const char *doing,
                Failure *failure) {
    std::string cannot = std::string("GIF files cannot be ") + doing + ": giflib cannot be loaded: ";
    SharedLibrary *library = OpenSharedLibrary("libgif.so.7", libraries, cannot, failure);
    if (library == nullptr) return false;
// Each name becomes one resolve call joined by &&, closed by the trailing true, so the first
// symbol that fails stops the chain and the loader's error is reported.
#define GIFLIB_RESOLVE(name) ResolveSymbol(*library, #name, &functions->name) &&
    if (!(GIFLIB_FUNCTIONS(GIFLIB_RESOLVE) true)) return Fail(failure, FAILURE_UNSUPPORTED, cannot + library->Error());
#undef GIFLIB_RESOLVE
    return true;
}

LibraryTable<GiflibFunctions> &TheTable() {
    // A function-local static, so the table is built on the first call only.
    static LibraryTable<GiflibFunctions> table(OpenGiflib);
    return table;
}

}  // namespace

const GiflibFunctions *LoadGiflib(const char *doing, Failure *failure) { return TheTable().Load(doing, failure); }

const GiflibFunctions &Giflib() { return TheTable().Loaded(); }

#include "host/shared_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/memory_budget.h"

SharedLibrary::SharedLibrary(const char *soname) {
    const char *folder = getenv("ROUNDCORNERS_LIBRARY_DIR");
    std::string path = folder != nullptr && *folder != '\0' ? std::string(folder) + "/" + soname : soname;
    // RTLD_LOCAL: its symbols serve only the pointers taken from it, and
    // cannot stand in for another library's. RTLD_NOW: a library that lacks
    // a symbol it needs fails here, not in the middle of a picture.
    // RTLD_NODELETE: closed at exit, it stays mapped, as a thread may still
    // be returning from it.
    errno = 0;
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ != nullptr) return;
    // The loader says "Cannot allocate memory" after most of its own
    // allocations that fail, but not all: errno, set by the allocation,
    // tells the others.
    bool noMemory = errno == ENOMEM;
    const char *error = dlerror();
    error_ = error != nullptr ? error : path + ": cannot be loaded";
    outOfMemory_ = noMemory || error_.find(strerror(ENOMEM)) != std::string::npos;
}

SharedLibrary::~SharedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

void *SharedLibrary::Symbol(const char *name) {
    if (handle_ == nullptr) return nullptr;
    dlerror();
    void *address = dlsym(handle_, name);
    if (address == nullptr) {
        const char *error = dlerror();
        error_ = error != nullptr ? error : std::string(name) + ": not found";
    }
    return address;
}

SharedLibrary *OpenSharedLibrary(const char *soname, std::vector<std::unique_ptr<SharedLibrary>> *libraries,
                                 const std::string &cannot, Failure *failure) {
    libraries->emplace_back(new SharedLibrary(soname));
    SharedLibrary *library = libraries->back().get();
    if (library->OutOfMemory()) {
        Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        return nullptr;
    }
    if (library->Loaded()) return library;
    Fail(failure, FAILURE_UNSUPPORTED, cannot + library->Error());
    return nullptr;
}

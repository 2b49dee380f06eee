// A shared library opened on first use, by its SONAME, for what a run may
// not need: libheif (and the AV1 and HEVC codecs it brings), libwebp, the
// service's libmicrohttpd. Linked as usual, each would be mapped,
// relocated and initialised at every start, whether the run reads such a
// file or not (libheif's alone costs several times a small PNG's rounding).
// The environment variable ROUNDCORNERS_LIBRARY_DIR, when set, names the
// folder they are opened from instead of the system's search, which is how
// the tests see a missing library fail.
#pragma once

#include <string>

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

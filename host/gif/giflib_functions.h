// giflib, opened on first use (host/shared_library.h): a run without a GIF
// never maps it. Its functions as a table of pointers, typed by its own
// header, which only the gif room calls.
#pragma once

#include <gif_lib.h>

#include "host/failure.h"

// The functions this room calls, by their own names.
#define GIFLIB_FUNCTIONS(X)                                                                                        \
    X(DGifOpen)                                                                                                    \
    X(DGifCloseFile)                                                                                               \
    X(DGifGetRecordType)                                                                                           \
    X(DGifGetImageDesc)                                                                                            \
    X(DGifGetCode)                                                                                                 \
    X(DGifGetCodeNext)                                                                                             \
    X(DGifGetExtension)                                                                                            \
    X(DGifGetExtensionNext)                                                                                        \
    X(DGifExtensionToGCB)                                                                                          \
    X(EGifOpen)                                                                                                    \
    X(EGifCloseFile)                                                                                               \
    X(EGifSetGifVersion)                                                                                           \
    X(EGifPutScreenDesc)                                                                                           \
    X(EGifPutImageDesc)                                                                                            \
    X(EGifPutLine)                                                                                                 \
    X(EGifPutExtension)                                                                                            \
    X(EGifPutExtensionLeader)                                                                                      \
    X(EGifPutExtensionBlock)                                                                                       \
    X(EGifPutExtensionTrailer)                                                                                     \
    X(EGifGCBToExtension)                                                                                          \
    X(GifBitSize)                                                                                                  \
    X(GifErrorString)                                                                                              \
    X(GifMakeMapObject)                                                                                            \
    X(GifFreeMapObject)                                                                                            \
    X(GifFreeSavedImages)                                                                                          \
    X(GifQuantizeBuffer)

struct GiflibFunctions {
#define GIFLIB_POINTER(name) decltype(&::name) name;
    GIFLIB_FUNCTIONS(GIFLIB_POINTER)
#undef GIFLIB_POINTER
};

// giflib, loaded by the first call that finds it not yet loaded; null, with
// *failure set, when it cannot be: FAILURE_UNSUPPORTED in the loader's words
// when it is missing or lacks a function, FAILURE_OUT_OF_MEMORY when memory
// ran out on the way (the next call tries again). doing: "read" or
// "written", for the message. The reader and the writer call it first.
const GiflibFunctions *LoadGiflib(const char *doing, Failure *failure);

// The functions LoadGiflib loaded; only after it succeeded.
const GiflibFunctions &Giflib();

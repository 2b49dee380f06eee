// Why one file's road stopped, as a value: what kind of failure it is,
// decided where it happened, and the one line the user reads. The command
// and the service each map the kind to their own answer (an exit status, an
// HTTP status); neither reads the message to decide anything.
#pragma once

#include <string>

enum FailureKind {
    FAILURE_BAD_INPUT,          // the input is damaged, or changed while it was read
    FAILURE_NOT_AN_IMAGE,       // the input's first bytes begin no kind read here
    FAILURE_NO_INPUT,           // the input cannot be opened: missing, a folder, refused
    FAILURE_UNSUPPORTED,        // a kind of image, or a conversion, not done here
    FAILURE_TOO_LARGE,          // past a limit: --max-pixels, the memory budget, a format's size
    FAILURE_BAD_OUTPUT,         // the destination is no place for an image (a folder, a terminal, the input)
    FAILURE_REFUSED_BY_PLUGIN,  // the plug-in said no (the image is too small for the radius)
    FAILURE_OUT_OF_MEMORY,      // an allocation failed
    FAILURE_CANNOT_READ,        // the system failed a read
    FAILURE_CANNOT_WRITE,       // the system failed a write, or an encoder its work
};

struct Failure {
    FailureKind kind = FAILURE_BAD_INPUT;
    std::string message;  // one line, as the user reads it
};

// Sets *failure and returns false, for `return Fail(...)` where a function
// reports failure as false.
inline bool Fail(Failure *failure, FailureKind kind, std::string message) {
    failure->kind = kind;
    failure->message = std::move(message);
    return false;
}

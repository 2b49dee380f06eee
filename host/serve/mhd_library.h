// libmicrohttpd, opened when the service starts (host/shared_library.h):
// with GnuTLS and what that brings, it is the greater part of the command's
// start-up, and only `roundcorners serve` uses it. Its functions as a table
// of pointers, typed by its own header, which only the service calls.
#pragma once

#include <microhttpd.h>

#include <string>

// The functions of libmicrohttpd the service calls, without their "MHD_"
// prefix.
#define MHD_FUNCTIONS(X)                                                                                           \
    X(start_daemon)                                                                                                \
    X(quiesce_daemon)                                                                                              \
    X(stop_daemon)                                                                                                 \
    X(get_daemon_info)                                                                                             \
    X(get_connection_info)                                                                                         \
    X(get_connection_values_n)                                                                                     \
    X(lookup_connection_value)                                                                                     \
    X(suspend_connection)                                                                                          \
    X(resume_connection)                                                                                           \
    X(create_response_from_buffer)                                                                                 \
    X(create_response_from_callback)                                                                               \
    X(create_response_from_fd)                                                                                     \
    X(set_response_options)                                                                                        \
    X(add_response_header)                                                                                         \
    X(queue_response)                                                                                              \
    X(destroy_response)                                                                                            \
    X(http_unescape)

struct MhdLibrary {
#define MHD_POINTER(name) decltype(&::MHD_##name) name;
    MHD_FUNCTIONS(MHD_POINTER)
#undef MHD_POINTER
};

// libmicrohttpd, loaded by the first call; null, with *error saying why (the
// loader's words), when it cannot be loaded or lacks a function.
const MhdLibrary *LoadMhdLibrary(std::string *error);

// The library, loaded by the first call. Requests are read only once the
// service has started, which it cannot without the library: missing here,
// it ends the process with LoadMhdLibrary's message.
const MhdLibrary &Mhd();

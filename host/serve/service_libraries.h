// The service's C libraries, opened when it starts (host/shared_library.h):
// libmicrohttpd, with GnuTLS and what that brings the greater part of the
// command's start-up, and nettle, whose initialiser asks the processor what
// it has; only `roundcorners serve` uses them. Their functions as tables of
// pointers, typed by their own headers, which only the service calls.
#pragma once

#include <microhttpd.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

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

// nettle's, without their "nettle_" prefix. Its header names them without
// it too, by macros (sha256_init is nettle_sha256_init), which rename the
// members here and where they are called alike.
#define NETTLE_FUNCTIONS(X)                                                                                        \
    X(sha256_init)                                                                                                 \
    X(sha256_update)                                                                                               \
    X(sha256_digest)                                                                                               \
    X(hmac_sha256_set_key)                                                                                         \
    X(hmac_sha256_update)                                                                                          \
    X(hmac_sha256_digest)                                                                                          \
    X(memeql_sec)

struct NettleLibrary {
#define NETTLE_POINTER(name) decltype(&::nettle_##name) name;
    NETTLE_FUNCTIONS(NETTLE_POINTER)
#undef NETTLE_POINTER
};

// Both libraries, loaded by the first call that finds them not yet loaded;
// false, with *error saying why (the loader's words, or out of memory), when
// one cannot be loaded or lacks a function.
bool LoadServiceLibraries(std::string *error);

// The libraries, loaded by the first call. Requests are read only once the
// service has started, which it cannot without them: missing here, they end
// the process with LoadServiceLibraries's message.
const MhdLibrary &Mhd();
const NettleLibrary &Nettle();

// The command line of `roundcorners serve`: where it listens, what it may
// read, the defaults of a request's parameters and the limits it keeps.
#pragma once

#include <cstddef>
#include <string>

#include "host/serve/round_parameters.h"

struct ServeOptions {
    std::string host = "127.0.0.1";  // --listen HOST:PORT
    int port = 8080;
    std::string root;                // --root: GET /round/PATH reads under it; empty: no GET
    RoundParameters defaults;        // --radius, --background, ... for what a request leaves out
    size_t maxBytes = 50u << 20;     // --max-bytes: the largest body
    long long maxPixels = 50000000;  // --max-pixels: the largest image, width times height
    int maxQueue = 64;               // --max-queue: requests waiting for a worker
    int jobs = 0;                    // --jobs: images rounded at once; 0: two per core
    double timeout = 30;             // --timeout: seconds from a request's arrival to its answer
    int connectionTimeout = 10;      // --connection-timeout: seconds a connection may stay idle
    double headerTimeout = 5;        // --header-timeout: seconds for a request's head to arrive whole
    int maxConnections = 256;        // --max-connections
    int maxPerAddress = 0;           // --max-connections-per-address; 0: no limit of its own
    size_t memoryBudget = 0;         // --memory-budget: bytes of bodies and images held at once; 0: the machine's
    int threads = 2;                 // --threads: the HTTP event threads
    std::string keyFile;             // --key-file: signing keys, one a line; empty: unsigned
    int maxAge = 86400;              // --max-age: Cache-Control of GET answers, seconds
    double grace = 10;               // --grace: seconds a drain waits for requests in flight
    bool help = false;
};

// The longest --timeout, --grace and --header-timeout taken
// (host/options/option_table.h).
constexpr double kMaxServeSeconds = kMaxOptionSeconds;

// argv as given after "serve" (argv[0] is "serve"), its options as
// host/options/option_table.h has them. False with *error a one-line text on
// a mistake.
bool ParseServeCommandLine(int argc, const char *const *argv, ServeOptions *options, std::string *error);

extern const char kServeUsageText[];

/*
 * Turns the arguments after "serve" into a ServeOptions, with the option table of
 * host/options/option_table.h deciding which names exist and how their values are read.
 * ParseServeCommandLine splits each argument into a name and a value, TakeValue parses the value
 * by the kind the table gives it on the serve line, and ApplyValue stores it, first among a
 * request's defaults and otherwise in the service's own fields. The corner style of the defaults
 * is checked only once the whole line has been read, so the order of --radius and --edge does not
 * matter.
 */
#include "host/serve/serve_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/options/option_table.h"

// The defaults named in this text (52428800 bytes, 50000000 pixels, a queue of 64, 30, 5 and 10
// seconds, 256 connections, 2 threads, a grace of 10, a max-age of 86400) are written out by hand:
// they repeat the initialisers of ServeOptions and are not derived from them.
const char kServeUsageText[] =
    "Usage: roundcorners serve [OPTION]...\n"
    "An HTTP service that rounds the corners of images:\n"
    "  POST /round?PARAMETERS        the image is the body; the answer is the result\n"
    "  GET  /round/PATH?PARAMETERS   a file under --root\n"
    "  GET  /health                  200 ok; 503 while draining, or when no request\n"
    "                                folder can be made in $TMPDIR\n"
    "  GET  /metrics                 Prometheus text\n"
    "PARAMETERS: radius=N (1 to 4 values as CSS border-radius, max, N%; a '/'\n"
    "literal or as %2F for elliptical radii), corner-shape=SHAPES (round,\n"
    "squircle, bevel, scoop, notch, square, superellipse(K); 1 to 4),\n"
    "edge=plugin|css, background=RRGGBB, smooth=0|1, transparent=0|1, quality=N,\n"
    "format=png|jpeg|webp|gif|avif|auto (auto: AVIF, else WebP, when Accept takes\n"
    "it; an animation: WebP when Accept takes it, else its own format),\n"
    "and sig=HMAC when --key-file is given. The result is the bytes roundcorners\n"
    "writes for the same file and options.\n"
    "\n"
    "Listening and reading:\n"
    "      --listen HOST:PORT  address to listen on (default 127.0.0.1:8080; an\n"
    "                          IPv6 address in brackets: [::1]:8080); an address\n"
    "                          in use is refused\n"
    "      --root DIR          answer GET /round/PATH with files under DIR\n"
    "      --key-file FILE     signing keys, one a line: every /round request\n"
    "                          needs sig=, the hex HMAC-SHA256 of its path and\n"
    "                          query without sig (\"/round/a.png?radius=9\")\n"
    "      --max-age SECONDS   Cache-Control max-age of GET answers (default 86400)\n"
    "\n"
    "Defaults of a request (else radius 20, smoothing on, white):\n"
    "      --radius N, --corner-shape SHAPE, --edge EDGE, --background COLOR,\n"
    "      --smooth, --no-smooth, --transparent, --format FORMAT, --quality N\n"
    "                          as for roundcorners (corners drawn as CSS draws\n"
    "                          them ignore smoothing)\n"
    "\n"
    "Limits:\n"
    "      --max-bytes N       largest body in bytes (default 52428800): 413\n"
    "      --max-pixels N      largest image, width times height (default\n"
    "                          50000000): 422, from the header\n"
    "      --max-animation-pixels N  largest animation, frames times width times\n"
    "                          height (default 2147483648): 422\n"
    "      --jobs N            images rounded at once (default: two per core)\n"
    "      --max-queue N       requests waiting beyond those (default 64): 429\n"
    "      --timeout SECONDS   longest time from arrival to answer (default 30): 503,\n"
    "                          the work let go; a body not in by then is cut off\n"
    "      --header-timeout SECONDS  a request's head must be whole within it\n"
    "                          (default 5), else the connection is closed\n"
    "      --connection-timeout SECONDS  idle connections closed (default 10)\n"
    "      --max-connections N  (default 256)\n"
    "      --max-connections-per-address N  connections one client address may\n"
    "                          hold; more are closed at once (default: no limit\n"
    "                          but --max-connections; behind a proxy every\n"
    "                          request comes from the proxy's address)\n"
    "      --memory-budget BYTES  bodies and images held at once; a body that\n"
    "                          finds no room: 503 (default: half of the memory,\n"
    "                          or of the cgroup's memory.max when lower)\n"
    "      --threads N         HTTP event threads (default 2)\n"
    "      --grace SECONDS     on SIGTERM, SIGINT or SIGHUP, time for requests in\n"
    "                          flight to finish (default 10); /health answers 503\n"
    "                          meanwhile, and those not done by then get 503\n"
    "      (--timeout, --header-timeout and --grace are at most 3600 seconds)\n"
    "\n"
    "  -h, --help              show this help and exit\n";

// A request's defaults (host/serve/round_parameters.h), or the service's own.
static void ApplyValue(const OptionRecord &option, const OptionValue &value, ServeOptions *o) {
    // An option that a request's parameters know is stored among the defaults and stops here, so
    // it never reaches the switch below.
    if (ApplyRoundValue(option.id, value, &o->defaults)) return;
    switch (option.id) {
    // --listen yields both halves from one value: the parser hands back the host as text and the
    // port as number.
    case OPTION_LISTEN:
        o->host = value.text;
        o->port = static_cast<int>(value.number);
        break;
    case OPTION_ROOT: o->root = value.text; break;
    case OPTION_KEY_FILE: o->keyFile = value.text; break;
    // Each cast narrows value.number to its field's type, relying on the table's parser to have
    // kept the number within range.
    case OPTION_MAX_AGE: o->maxAge = static_cast<int>(value.number); break;
    case OPTION_MAX_BYTES: o->maxBytes = static_cast<size_t>(value.number); break;
    case OPTION_MAX_PIXELS: o->maxPixels = value.number; break;
    // The service's limit, which each request carries and none can change.
    case OPTION_MAX_ANIMATION_PIXELS: o->defaults.maxAnimationPixels = value.number; break;
    // The number is stored as given; 0, the default, is left for the service to turn into two
    // workers per core.
    case OPTION_JOBS: o->jobs = static_cast<int>(value.number); break;
    case OPTION_MAX_QUEUE: o->maxQueue = static_cast<int>(value.number); break;
    // The timeouts and the grace take value.seconds into double fields, so fractions count, while
    // --connection-timeout is stored whole from value.number.
    case OPTION_TIMEOUT: o->timeout = value.seconds; break;
    case OPTION_HEADER_TIMEOUT: o->headerTimeout = value.seconds; break;
    case OPTION_CONNECTION_TIMEOUT: o->connectionTimeout = static_cast<int>(value.number); break;
    case OPTION_MAX_CONNECTIONS: o->maxConnections = static_cast<int>(value.number); break;
    case OPTION_MAX_PER_ADDRESS: o->maxPerAddress = static_cast<int>(value.number); break;
    case OPTION_MEMORY_BUDGET: o->memoryBudget = static_cast<size_t>(value.number); break;
    case OPTION_THREADS: o->threads = static_cast<int>(value.number); break;
    case OPTION_GRACE: o->grace = value.seconds; break;
    // Only the flag is set: ServeMain prints the usage after the whole line has parsed, so a bad
    // argument anywhere on the line still ends in an error, even with --help.
    case OPTION_HELP: o->help = true; break;
    // An option of the table that is handled neither here nor by ApplyRoundValue is accepted and
    // has no effect.
    default: break;
    }
}

// Parses one option's value and applies it. On failure, *error names the option as it was typed
// and quotes the text, while the parser's own reason in why is not passed on.
static bool TakeValue(const OptionRecord &option, const std::string &name, const char *text, ServeOptions *o,
                      std::string *error) {
    OptionValue value;
    std::string why;
    if (ParseOptionValue(option.onServeLine, option, text, &value, &why)) {
        ApplyValue(option, value, o);
        return true;
    }
    *error = "bad value for " + name + ": '" + text + "'";
    // For a seconds option the range is added: "--grace 0" gives "bad value for --grace: '0'
    // (seconds, more than 0 and at most N)", where N is kMaxServeSeconds cut to an int.
    if (option.onServeLine == SECONDS)
        *error += " (seconds, more than 0 and at most " + std::to_string(static_cast<int>(kMaxServeSeconds)) + ")";
    return false;
}

// Starts at index 1 because argv[0] is "serve". An argument is a lone flag, NAME=VALUE, or NAME
// followed by its value as the next argument.
bool ParseServeCommandLine(int argc, const char *const *argv, ServeOptions *options, std::string *error) {
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        // Without an '=', equals is npos and name is the whole argument.
        size_t equals = argument.find('=');
        std::string name = argument.substr(0, equals);
        const OptionRecord *option = FindOption(ON_SERVE_LINE, name);
        // A flag given alone is applied with a default OptionValue, which stands for on. A flag
        // written with a value falls to the error below: "--smooth=1" is refused as "unknown
        // option '--smooth=1'".
        if (option != nullptr && option->onServeLine == FLAG && equals == std::string::npos) {
            OptionValue on;
            ApplyValue(*option, on, options);
            continue;
        }
        if (option == nullptr || option->onServeLine == FLAG) {
            *error = (argument[0] == '-' ? "unknown option '" : "unexpected argument '") + argument + "'";
            return false;
        }
        // The value points into argv itself, just past the first '='. "--radius=" therefore passes
        // an empty value to the parser rather than taking the next argument.
        const char *value = equals == std::string::npos ? nullptr : argv[i] + equals + 1;
        // Without an '=', the next argument is taken whatever it looks like: "--root --help" makes
        // the root "--help" and sets no help flag.
        if (value == nullptr && i + 1 < argc) value = argv[++i];
        // Reached only when the option is the last argument, as with a trailing "--radius".
        if (value == nullptr) {
            *error = "option " + name + " needs a value";
            return false;
        }
        // The first bad value ends the parse. Options applied before it stay in *options, so the
        // caller must not use them after a false return.
        if (!TakeValue(*option, name, value, options, error)) return false;
    }
    // A radius only CSS draws is refused for the requests' defaults unless
    // they ask for CSS's drawing, as on roundcorners' own command line.
    std::string why;
    // The check runs on the finished defaults, as roundcorners' own command line does. Its reason
    // in why is dropped, and the message quotes the radius as typed.
    if (CheckCornerStyle(options->defaults.corners, &why)) return true;
    *error = "bad value for --radius: '" + options->defaults.corners.radius.text + "'";
    return false;
}

#include "host/serve/serve_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/command/command_line.h"

const char kServeUsageText[] =
    "Usage: roundcorners serve [OPTION]...\n"
    "An HTTP service that rounds the corners of images:\n"
    "  POST /round?PARAMETERS        the image is the body; the answer is the result\n"
    "  GET  /round/PATH?PARAMETERS   a file under --root\n"
    "  GET  /health                  200 ok; 503 while draining, or when no request\n"
    "                                folder can be made in $TMPDIR\n"
    "  GET  /metrics                 Prometheus text\n"
    "PARAMETERS: radius=N (1 to 4 values as CSS border-radius, max, N%),\n"
    "background=RRGGBB, smooth=0|1, transparent=0|1, quality=N,\n"
    "format=png|jpeg|webp|avif|auto (auto: AVIF, else WebP, when Accept takes it),\n"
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
    "      --radius N, --background COLOR, --smooth, --no-smooth, --transparent,\n"
    "      --format FORMAT, --quality N   as for roundcorners\n"
    "\n"
    "Limits:\n"
    "      --max-bytes N       largest body in bytes (default 52428800): 413\n"
    "      --max-pixels N      largest image, width times height (default\n"
    "                          50000000): 422, from the header\n"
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

// More than 0 and at most kMaxServeSeconds.
static bool ParseSeconds(const char *text, double *seconds) {
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 ||
        value > kMaxServeSeconds)
        return false;
    *seconds = value;
    return true;
}

// HOST:PORT, an IPv6 address in brackets ([::1]:8080) as in a URL; the host
// is kept without them.
static bool ParseListen(const std::string &text, ServeOptions *options) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    if (host[0] == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address without brackets: where its port starts is a guess
    }
    options->host = host;
    return ParseNumber(text.c_str() + colon + 1, 0, 65535, &options->port);
}

static bool ParseByteCount(const char *text, size_t *bytes) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) return false;
    *bytes = static_cast<size_t>(value);
    return true;
}

static bool TakesValue(const std::string &name) {
    static const char *const kNames[] = {"--listen", "--root", "--key-file", "--max-age", "--radius", "--background",
                                         "--format", "--quality", "--max-bytes", "--max-pixels", "--jobs",
                                         "--max-queue", "--timeout", "--header-timeout", "--connection-timeout",
                                         "--max-connections",
                                         "--threads", "--grace", "--max-connections-per-address",
                                         "--memory-budget"};
    for (const char *known : kNames)
        if (name == known) return true;
    return false;
}

static bool ApplyValue(const std::string &name, const char *value, ServeOptions *o, std::string *error) {
    bool ok = true;
    size_t bytes = 0;
    if (name == "--listen") ok = ParseListen(value, o);
    else if (name == "--root") o->root = value;
    else if (name == "--key-file") o->keyFile = value;
    else if (name == "--max-age") ok = ParseNumber(value, 0, INT_MAX, &o->maxAge);
    else if (name == "--radius") {
        std::string why;
        ok = ApplyRadius(value, &o->defaults, &why);
    }
    else if (name == "--background") ok = ParseColour(value, &o->defaults.settings.background);
    else if (name == "--format") {
        RoundParameters p;
        std::string ignored;
        ok = ApplyQuery({{"format", value}}, &p, &ignored);
        o->defaults.format = p.format;
    } else if (name == "--quality") {
        ok = ParseNumber(value, 1, 100, &o->defaults.quality);
        o->defaults.qualityGiven = true;
    } else if (name == "--max-bytes") {
        ok = ParseByteCount(value, &bytes);
        o->maxBytes = bytes;
    } else if (name == "--max-pixels") {
        ok = ParseByteCount(value, &bytes);
        o->maxPixels = static_cast<long long>(bytes);
    } else if (name == "--jobs") ok = ParseNumber(value, 1, 256, &o->jobs);
    else if (name == "--max-queue") ok = ParseNumber(value, 0, 100000, &o->maxQueue);
    else if (name == "--timeout") ok = ParseSeconds(value, &o->timeout);
    else if (name == "--header-timeout") ok = ParseSeconds(value, &o->headerTimeout);
    else if (name == "--connection-timeout") ok = ParseNumber(value, 1, 3600, &o->connectionTimeout);
    else if (name == "--max-connections") ok = ParseNumber(value, 1, 100000, &o->maxConnections);
    else if (name == "--max-connections-per-address") ok = ParseNumber(value, 1, 100000, &o->maxPerAddress);
    else if (name == "--memory-budget") ok = ParseByteCount(value, &o->memoryBudget);
    else if (name == "--threads") ok = ParseNumber(value, 1, 64, &o->threads);
    else if (name == "--grace") ok = ParseSeconds(value, &o->grace);
    if (!ok) {
        *error = "bad value for " + name + ": '" + value + "'";
        if (name == "--timeout" || name == "--grace" || name == "--header-timeout")
            *error += " (seconds, more than 0 and at most " + std::to_string(static_cast<int>(kMaxServeSeconds)) + ")";
    }
    return ok;
}

static bool ApplyFlag(const std::string &name, ServeOptions *o) {
    if (name == "--smooth") o->defaults.settings.smooth = 1;
    else if (name == "--no-smooth") o->defaults.settings.smooth = 0;
    else if (name == "--transparent") o->defaults.transparent = true;
    else if (name == "-h" || name == "--help") o->help = true;
    else return false;
    return true;
}

bool ParseServeCommandLine(int argc, const char *const *argv, ServeOptions *options, std::string *error) {
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        size_t equals = argument.find('=');
        std::string name = argument.substr(0, equals);
        if (equals == std::string::npos && ApplyFlag(name, options)) continue;
        if (!TakesValue(name)) {
            *error = (argument[0] == '-' ? "unknown option '" : "unexpected argument '") + argument + "'";
            return false;
        }
        const char *value = equals == std::string::npos ? nullptr : argv[i] + equals + 1;
        if (value == nullptr && i + 1 < argc) value = argv[++i];
        if (value == nullptr) {
            *error = "option " + name + " needs a value";
            return false;
        }
        if (!ApplyValue(name, value, options, error)) return false;
    }
    return true;
}

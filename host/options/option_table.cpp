/*
 * Holds the fixed table of option records and the routines that look options up and read their
 * values. FindOption walks the table in order, skips records that the surface marks NOT_TAKEN, and
 * matches the spelling by the surface's rules. ParseOptionValue sends the text to one small parser
 * per ValueSyntax, and each parser writes only its own OptionValue field. ApplyCornerValue then
 * copies the radius, shape and edge values into a CornerStyle. Nothing here keeps state between
 * calls, so one table serves all three surfaces.
 */
#include "host/options/option_table.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/codec_table.h"
#include "host/output_format.h"

// More files at a time is no faster on any machine, and each file at a time
// keeps its own temporary output noted for an interrupt; the service's images
// at once are held to the same.
static const long kMaxJobs = 256;

// Each record: id, long name, short name, whether the service takes the short
// name too, query name; then the value on roundcorners, on roundcorners serve
// and in a query, a NUMBER's range, and the words for a bad value on the
// command line and in a query.
const OptionRecord kOptionTable[] = {
    {OPTION_OUTPUT, "--output", "-o", false, nullptr,
     TEXT, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_OUT_DIR, "--out-dir", nullptr, false, nullptr,
     TEXT, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_IN_PLACE, "--in-place", nullptr, false, nullptr,
     FLAG, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_RADIUS, "--radius", nullptr, false, "radius",
     RADII, RADII, RADII, 0, 0, nullptr, nullptr},
    {OPTION_CORNER_SHAPE, "--corner-shape", nullptr, false, "corner-shape",
     CORNER_SHAPES, CORNER_SHAPES, CORNER_SHAPES, 0, 0, nullptr, nullptr},
    {OPTION_EDGE, "--edge", nullptr, false, "edge",
     EDGE_CHOICE, EDGE_CHOICE, EDGE_CHOICE, 0, 0, "plugin or css", "plugin or css"},
    {OPTION_BACKGROUND, "--background", nullptr, false, "background",
     COLOUR, COLOUR, COLOUR, 0, 0, "a colour as #RRGGBB", "a colour as RRGGBB"},
    {OPTION_SMOOTH, "--smooth", nullptr, false, "smooth",
     FLAG, FLAG, SWITCH, 0, 0, nullptr, "0 or 1"},
    {OPTION_NO_SMOOTH, "--no-smooth", nullptr, false, nullptr,
     FLAG, FLAG, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_SAVE, "--save", nullptr, false, nullptr,
     FLAG, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_SHOW_SETTINGS, "--show-settings", nullptr, false, nullptr,
     FLAG, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_SETTINGS_DIR, "--settings-dir", nullptr, false, nullptr,
     TEXT, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_TRANSPARENT, "--transparent", nullptr, false, "transparent",
     FLAG, FLAG, SWITCH, 0, 0, nullptr, "0 or 1"},
    {OPTION_FORMAT, "--format", nullptr, false, "format",
     IMAGE_KIND, OUTPUT_CHOICE, OUTPUT_CHOICE, 0, 0, "png, jpeg, webp, gif or avif", "png, jpeg, webp, gif, avif or auto"},
    {OPTION_QUALITY, "--quality", nullptr, false, "quality",
     NUMBER, NUMBER, NUMBER, 1, 100, "a number from 1 to 100", "a number from 1 to 100"},
    {OPTION_LOSSLESS, "--lossless", nullptr, false, nullptr,
     FLAG, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_RECOMPRESS, "--recompress", nullptr, false, nullptr,
     FLAG, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_MAX_PIXELS, "--max-pixels", nullptr, false, nullptr,
     PIXEL_LIMIT, BYTE_COUNT, NOT_TAKEN, 0, 0, "a whole number of pixels (0: no limit)", nullptr},
    {OPTION_JOBS, "--jobs", "-j", false, nullptr,
     NUMBER, NUMBER, NOT_TAKEN, 1, kMaxJobs, "a number of files from 1 to 256", nullptr},
    {OPTION_QUIET, "--quiet", "-q", false, nullptr,
     FLAG, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_HELP, "--help", "-h", true, nullptr,
     FLAG, FLAG, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_VERSION, "--version", nullptr, false, nullptr,
     FLAG, NOT_TAKEN, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_LISTEN, "--listen", nullptr, false, nullptr,
     NOT_TAKEN, LISTEN_ADDRESS, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_ROOT, "--root", nullptr, false, nullptr,
     NOT_TAKEN, TEXT, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_KEY_FILE, "--key-file", nullptr, false, nullptr,
     NOT_TAKEN, TEXT, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_MAX_AGE, "--max-age", nullptr, false, nullptr,
     NOT_TAKEN, NUMBER, NOT_TAKEN, 0, INT_MAX, nullptr, nullptr},
    {OPTION_MAX_BYTES, "--max-bytes", nullptr, false, nullptr,
     NOT_TAKEN, BYTE_COUNT, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_MAX_QUEUE, "--max-queue", nullptr, false, nullptr,
     NOT_TAKEN, NUMBER, NOT_TAKEN, 0, 100000, nullptr, nullptr},
    {OPTION_TIMEOUT, "--timeout", nullptr, false, nullptr,
     NOT_TAKEN, SECONDS, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_HEADER_TIMEOUT, "--header-timeout", nullptr, false, nullptr,
     NOT_TAKEN, SECONDS, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_CONNECTION_TIMEOUT, "--connection-timeout", nullptr, false, nullptr,
     NOT_TAKEN, NUMBER, NOT_TAKEN, 1, 3600, nullptr, nullptr},
    {OPTION_MAX_CONNECTIONS, "--max-connections", nullptr, false, nullptr,
     NOT_TAKEN, NUMBER, NOT_TAKEN, 1, 100000, nullptr, nullptr},
    {OPTION_MAX_PER_ADDRESS, "--max-connections-per-address", nullptr, false, nullptr,
     NOT_TAKEN, NUMBER, NOT_TAKEN, 1, 100000, nullptr, nullptr},
    {OPTION_MEMORY_BUDGET, "--memory-budget", nullptr, false, nullptr,
     NOT_TAKEN, BYTE_COUNT, NOT_TAKEN, 0, 0, nullptr, nullptr},
    {OPTION_THREADS, "--threads", nullptr, false, nullptr,
     NOT_TAKEN, NUMBER, NOT_TAKEN, 1, 64, nullptr, nullptr},
    {OPTION_GRACE, "--grace", nullptr, false, nullptr,
     NOT_TAKEN, SECONDS, NOT_TAKEN, 0, 0, nullptr, nullptr},
    // The signature of a signed request's path and query (host/serve/url_signing.h).
    {OPTION_SIGNATURE, nullptr, nullptr, false, "sig",
     NOT_TAKEN, NOT_TAKEN, TEXT, 0, 0, nullptr, nullptr},
};
// Taken from the array's size, so a record added to kOptionTable is counted and searched with no
// other change.
const int kOptionCount = sizeof kOptionTable / sizeof kOptionTable[0];

// Any surface other than the two command lines reads the record's inQuery column.
ValueSyntax SyntaxOn(const OptionRecord &option, OptionSurface surface) {
    switch (surface) {
    case ON_COMMAND_LINE: return option.onCommandLine;
    case ON_SERVE_LINE: return option.onServeLine;
    default: return option.inQuery;
    }
}

// A query matches only queryName. The command lines match longName, and a short name counts on the
// serve line only when shortOnServeLine is set. For example, "-j" names --jobs on roundcorners but
// not on roundcorners serve, while "-h" works on both. A null name never matches, so the
// query-only "sig" record can be found by no command line.
static bool Named(const OptionRecord &option, OptionSurface surface, const std::string &name) {
    if (surface == IN_QUERY) return option.queryName != nullptr && name == option.queryName;
    if (option.longName != nullptr && name == option.longName) return true;
    bool shortTaken = surface == ON_COMMAND_LINE || option.shortOnServeLine;
    return shortTaken && option.shortName != nullptr && name == option.shortName;
}

// The NOT_TAKEN check comes first, so a name that is spelled right but belongs to another surface,
// such as "--listen" on roundcorners, gives null. The first matching record in table order is
// returned.
const OptionRecord *FindOption(OptionSurface surface, const std::string &name) {
    for (int i = 0; i < kOptionCount; i++)
        if (SyntaxOn(kOptionTable[i], surface) != NOT_TAKEN && Named(kOptionTable[i], surface, name))
            return &kOptionTable[i];
    return nullptr;
}

// The leading-digit test refuses a sign, a space or an empty text, which strtol would otherwise
// accept. errno catches overflow, and *end rejects trailing text, so "12x" fails. For example,
// "007" gives 7 and "+5" fails. *value is written only on success.
bool ParseNumber(const char *text, long min, long max, int *value) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    long number = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || number < min || number > max) return false;
    *value = static_cast<int>(number);
    return true;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An optional '#' is dropped, then exactly six hex digits build 0xRRGGBB, and the red and blue
// bytes are swapped. For example, "#FF8000" gives rgb 0xFF8000 and then 0x0080FF, that is BB=00,
// GG=80, RR=FF. strlen stops at a NUL, so "FF8000" followed by a NUL and more text still counts as
// six digits.
bool ParseColour(const char *text, COLORREF *colour) {
    if (text[0] == '#') text++;
    if (strlen(text) != 6) return false;
    unsigned rgb = 0;
    for (int i = 0; i < 6; i++) {
        int digit = HexDigit(text[i]);
        if (digit < 0) return false;
        rgb = rgb << 4 | static_cast<unsigned>(digit);
    }
    *colour = (rgb >> 16 & 0xFF) | (rgb & 0xFF00) | (rgb & 0xFF) << 16;
    return true;
}

// An empty value means on, so a bare "smooth" or "smooth=" in a query switches it on. Any other
// word fails and leaves *on as it was.
static bool ParseSwitch(const std::string &value, bool *on) {
    if (value == "0" || value == "false") *on = false;
    else if (value == "1" || value == "true" || value.empty()) *on = true;
    else return false;
    return true;
}

// More than 0 and at most kMaxOptionSeconds.
static bool ParseSeconds(const char *text, double *seconds) {
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    // strtod runs first, and the leading-digit test then refuses "-1", ".5", "inf" and "nan".
    // isfinite and errno catch overflow, and value <= 0 refuses "0". For example, "0.25" and
    // "3600" pass, but "3600.5" fails.
    if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 ||
        value > kMaxOptionSeconds)
        return false;
    *seconds = value;
    return true;
}

// 0 is no limit; a number past what a long long holds is refused.
static bool ParsePixelLimit(const char *text, long long *pixels) {
    errno = 0;
    char *end = nullptr;
    *pixels = text[0] >= '0' && text[0] <= '9' ? strtoll(text, &end, 10) : -1;
    return end != nullptr && *end == '\0' && errno == 0;
}

static bool ParseByteCount(const char *text, long long *bytes) {
    // The leading digit keeps out "-1", which strtoull would wrap to a huge number. Zero and
    // overflow are refused as well.
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) return false;
    *bytes = static_cast<long long>(value);
    return true;
}

// HOST:PORT, an IPv6 address in brackets ([::1]:8080) as in a URL; the host
// is kept without them.
static bool ParseListen(const std::string &text, OptionValue *value) {
    // The port follows the last colon. For example, "[::1]:8080" splits at index 5 into host
    // "[::1]", which is stored as "::1", and port 8080. A colon at index 0 means an empty host,
    // and "host:" fails because ParseNumber sees an empty port. value->text is set before the port
    // is checked.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    // Indexing host[0] is in range here because colon > 0 leaves the host at least one character
    // long. The size test refuses "[]".
    if (host[0] == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address without brackets: where its port starts is a guess
    }
    value->text = host;
    int port = 0;
    if (!ParseNumber(text.c_str() + colon + 1, 0, 65535, &port)) return false;
    value->number = port;
    return true;
}

// A kind the hosts write, or auto; HEIC is read, not written.
static bool ParseOutputChoice(const std::string &text, int *kind) {
    ImageKind named;
    // "auto" becomes OUTPUT_AUTO (-2). A named kind counts only when its codec has an encoder. On
    // failure *kind is left as it was.
    if (text == "auto") *kind = OUTPUT_AUTO;
    else if (ParseKindName(text, &named) && CodecOf(named).newEncoder != nullptr) *kind = named;
    else return false;
    return true;
}

static bool ParseImageKind(const std::string &text, int *kind) {
    ImageKind named;
    // Unlike ParseOutputChoice, this does not check for an encoder, so any kind that ParseKindName
    // knows is accepted.
    if (!ParseKindName(text, &named)) return false;
    *kind = named;
    return true;
}

static bool ParseWholeNumber(const char *text, const OptionRecord &option, long long *number) {
    int parsed = 0;
    // The range is the record's own. For example, a quality of "0" fails against least 1, and "-j
    // 300" fails against kMaxJobs.
    if (!ParseNumber(text, option.least, option.most, &parsed)) return false;
    *number = parsed;
    return true;
}

// Which painter draws a plain radius: on is css.
static bool ParseEdge(const std::string &text, bool *css) {
    // Only the exact lowercase words are accepted, so "CSS" is refused.
    if (text != "plugin" && text != "css") return false;
    *css = text == "css";
    return true;
}

// A query's value may hold a NUL (%00): the syntaxes that compare the whole
// text take it as a string, the others stop at it, as C text does.
bool ParseOptionValue(ValueSyntax syntax, const OptionRecord &option, const std::string &text, OptionValue *value,
                      std::string *why) {
    // TEXT accepts anything, including an empty value. Syntaxes that fail without setting *why
    // leave it as the caller passed it.
    switch (syntax) {
    case TEXT: value->text = text; return true;
    case RADII:
        if (!ParseRadiusOption(text, &value->radius, why)) return false;
        // radii keeps the plugin's reading of the radius, alongside both readings in
        // value->radius.
        value->radii = value->radius.plain;
        return true;
    case CORNER_SHAPES:
        // A NUL anywhere in the text is refused before ParseCornerShape sees it, and the message
        // quotes the whole value.
        if (text.find('\0') != std::string::npos) {
            *why = "--corner-shape wants round, squircle, bevel, scoop, notch, square or superellipse(K), not '" +
                   text + "'";
            return false;
        }
        // ParseCornerShape's reason gets a "--" prefix here, so the message names the option as
        // the command line spells it.
        if (!ParseCornerShape(text, &value->shapes, why)) {
            *why = "--" + *why;
            return false;
        }
        value->text = text;
        return true;
    case EDGE_CHOICE: return ParseEdge(text, &value->on);
    case COLOUR: return ParseColour(text.c_str(), &value->colour);
    case SWITCH: return ParseSwitch(text, &value->on);
    case IMAGE_KIND: return ParseImageKind(text, &value->kind);
    case OUTPUT_CHOICE: return ParseOutputChoice(text, &value->kind);
    case NUMBER: return ParseWholeNumber(text.c_str(), option, &value->number);
    case PIXEL_LIMIT: return ParsePixelLimit(text.c_str(), &value->number);
    case BYTE_COUNT: return ParseByteCount(text.c_str(), &value->number);
    case SECONDS: return ParseSeconds(text.c_str(), &value->seconds);
    case LISTEN_ADDRESS: return ParseListen(text, value);
    // FLAG takes no value and always succeeds, leaving value->on at its default of true.
    // NOT_TAKEN, and any syntax not listed above, fails.
    default: return syntax == FLAG;
    }
}

bool ApplyCornerValue(OptionId option, const OptionValue &value, CornerStyle *style) {
    // radiusGiven and shapeGiven record that a value was given. --edge only sets edgeCss and has
    // no given flag. shapeText keeps the shapes as they were typed.
    if (option == OPTION_RADIUS) {
        style->radiusGiven = true;
        style->radius = value.radius;
    } else if (option == OPTION_CORNER_SHAPE) {
        style->shapeGiven = true;
        style->shapes = value.shapes;
        style->shapeText = value.text;
    } else if (option == OPTION_EDGE) {
        style->edgeCss = value.on;
    } else {
        return false;
    }
    return true;
}

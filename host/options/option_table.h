// Every option the hosts take, one record each: its spellings on the command
// line (roundcorners), on the service's command line (roundcorners serve:
// the service's settings and a request's defaults) and as a request's query
// parameter, and the value it takes on each. The three parsers find their
// options here and read values through ParseOptionValue, so that a name is
// known, takes a value or not, and reads it, the same way wherever it is
// spelled; what a value then does stays with each surface.
#pragma once

#include <string>

#include "host/corner_radii.h"
#include "host/corner_style.h"
#include "settings/settings.h"

enum OptionSurface { ON_COMMAND_LINE, ON_SERVE_LINE, IN_QUERY };

enum OptionId {
    OPTION_OUTPUT,
    OPTION_OUT_DIR,
    OPTION_IN_PLACE,
    OPTION_RADIUS,
    OPTION_CORNER_SHAPE,
    OPTION_EDGE,
    OPTION_BACKGROUND,
    OPTION_SMOOTH,
    OPTION_NO_SMOOTH,
    OPTION_SAVE,
    OPTION_SHOW_SETTINGS,
    OPTION_SETTINGS_DIR,
    OPTION_TRANSPARENT,
    OPTION_FORMAT,
    OPTION_QUALITY,
    OPTION_LOSSLESS,
    OPTION_RECOMPRESS,
    OPTION_MAX_PIXELS,
    OPTION_MAX_ANIMATION_PIXELS,
    OPTION_JOBS,
    OPTION_QUIET,
    OPTION_HELP,
    OPTION_VERSION,
    OPTION_LISTEN,
    OPTION_ROOT,
    OPTION_KEY_FILE,
    OPTION_MAX_AGE,
    OPTION_MAX_BYTES,
    OPTION_MAX_QUEUE,
    OPTION_TIMEOUT,
    OPTION_HEADER_TIMEOUT,
    OPTION_CONNECTION_TIMEOUT,
    OPTION_MAX_CONNECTIONS,
    OPTION_MAX_PER_ADDRESS,
    OPTION_MEMORY_BUDGET,
    OPTION_THREADS,
    OPTION_GRACE,
    OPTION_SIGNATURE,
};

// What an option's value is on one surface.
enum ValueSyntax {
    NOT_TAKEN,     // the surface has no such option
    FLAG,          // no value
    TEXT,          // any text: a path
    RADII,         // a border-radius value, or today's 1 to 4 radii (host/corner_style.h)
    CORNER_SHAPES, // 1 to 4 corner shapes (host/corner_shape.h)
    EDGE_CHOICE,   // plugin or css: which painter draws a plain radius
    COLOUR,        // #RRGGBB or RRGGBB
    SWITCH,        // 0, 1, false, true, or empty for 1
    IMAGE_KIND,    // an image kind's name (ParseKindName), HEIC included
    OUTPUT_CHOICE, // a kind written (no HEIC), or auto
    NUMBER,        // a whole number from the record's least to its most
    PIXEL_LIMIT,   // a whole number of pixels, 0 included
    BYTE_COUNT,    // a whole number more than 0
    SECONDS,       // more than 0 and at most kMaxOptionSeconds, fractions too
    LISTEN_ADDRESS,// HOST:PORT, an IPv6 address in brackets
};

struct OptionRecord {
    OptionId id;
    const char *longName;   // "--radius"; null: a query parameter only
    const char *shortName;  // "-j", or null
    bool shortOnServeLine;  // whether roundcorners serve takes shortName too
    const char *queryName;  // "radius", or null
    ValueSyntax onCommandLine, onServeLine, inQuery;
    long least, most;       // a NUMBER's range
    // For a bad value on the command line and in a query: "NAME wants WANTS,
    // not 'VALUE'" (a radius says what is wrong itself).
    const char *wants;
    const char *queryWants;
};

extern const OptionRecord kOptionTable[];
extern const int kOptionCount;

// The longest --timeout, --grace and --header-timeout taken: an hour. Past
// it a value is a mistake (or a way to mean "never"), which a limit that
// must bound what it names cannot honour.
constexpr double kMaxOptionSeconds = 3600;

ValueSyntax SyntaxOn(const OptionRecord &option, OptionSurface surface);
// The record of a command line's option spelled name ("--radius", "-j"), or
// of a query's parameter; null when the surface takes no such option.
const OptionRecord *FindOption(OptionSurface surface, const std::string &name);

// A value as its syntax reads it; only the fields of that syntax are set.
struct OptionValue {
    std::string text;       // TEXT, and the listen address's host
    RadiusList radii;       // RADII: the plug-in's reading (count 0: it has none)
    RadiusOption radius;    // RADII: both readings
    CornerShapes shapes;    // CORNER_SHAPES
    COLORREF colour = 0;    // COLOUR, as the settings hold it: 0x00BBGGRR
    bool on = true;         // SWITCH; FLAG is on; EDGE_CHOICE: css
    int kind = 0;           // IMAGE_KIND, OUTPUT_CHOICE: an ImageKind, or OUTPUT_AUTO
    long long number = 0;   // NUMBER, PIXEL_LIMIT, BYTE_COUNT, the listen address's port
    double seconds = 0;     // SECONDS
};

enum OutputChoice { OUTPUT_AS_INPUT = -1, OUTPUT_AUTO = -2 };  // besides an ImageKind

// The corners' share of --radius, --corner-shape and --edge, which the
// command line and a request keep alike (host/corner_style.h); false, and
// style untouched, for any other option.
bool ApplyCornerValue(OptionId option, const OptionValue &value, CornerStyle *style);

// Reads text as syntax takes it. False when it does not; *why then says
// what is wrong with a radius or a corner shape (the other syntaxes leave
// it alone).
bool ParseOptionValue(ValueSyntax syntax, const OptionRecord &option, const std::string &text, OptionValue *value,
                      std::string *why);

// A whole decimal number from min to max, nothing else.
bool ParseNumber(const char *text, long min, long max, int *value);
// #RRGGBB or RRGGBB, as the 0x00BBGGRR the settings hold.
bool ParseColour(const char *text, COLORREF *colour);

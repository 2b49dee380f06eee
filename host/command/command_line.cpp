/*
 * Turns argv into a CommandLine and says whether it is consistent. ParseCommandLine hands each
 * argument to ParseArgument, which either keeps it as an input or looks its name up in the option
 * table. A value option goes through TakeValue, which finds, checks and parses the value before
 * ApplyValueOption stores it; a flag goes to ApplyFlag. Once every argument is read, the checks
 * run in a fixed order: destinations, format, corner style, save. The first check that fails sets
 * *error and ends the chain.
 */
#include "host/command/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// ParseArgument keeps a lone "-" as an input because it is shorter than two characters, so it
// never reaches the option lookup.
const char kStandardStream[] = "-";

#include "host/options/option_table.h"
#include "host/codec_table.h"
#include "host/output_format.h"

// Joined at compile time, so ROUNDCORNERS_VERSION must expand to a string literal.
const char kVersionText[] = "roundcorners " ROUNDCORNERS_VERSION "\n";

// The rules described here are the ones CheckDestinations, CheckStandardStreams, CheckFormat and
// CheckSave enforce, so a change to one should be matched in the other.
const char kUsageText[] =
    "Usage: roundcorners [OPTION]... FILE -o OUTPUT\n"
    "  or:  roundcorners [OPTION]... FILE... --out-dir DIR\n"
    "  or:  roundcorners [OPTION]... FILE... --in-place\n"
    "  or:  roundcorners serve [OPTION]...   (an HTTP service; see 'roundcorners serve --help')\n"
    "Rounds the corners of PNG, JPEG, WebP, AVIF and HEIC images with the\n"
    "rounded-corner filter: the pixels outside a quarter ellipse in each corner\n"
    "take the background colour, and the cut edge is smoothed unless smoothing\n"
    "is off.\n"
    "\n"
    "Where the results go:\n"
    "  -o, --output FILE       write the result of the one input to FILE\n"
    "      --out-dir DIR       write each result into DIR under the input's name\n"
    "                          (DIR is created when missing)\n"
    "      --in-place          replace each input with its result\n"
    "A FILE of '-' is standard input (read whole first: an image by its first\n"
    "bytes, up to half the machine's memory), and -o - standard output\n"
    "(written only once the result is complete, never to a terminal):\n"
    "  cat in.png | roundcorners - -o - > out.png\n"
    "An existing FIFO or device as -o FILE is written into, never replaced.\n"
    "\n"
    "Settings (the stored ones, or the defaults radius 20, smoothing on, white):\n"
    "      --radius R          corner radius, for this run: pixels, max (half the\n"
    "                          shorter side: a circle or a pill) or N% of the\n"
    "                          shorter side; or 2 to 4 of them, one a corner as\n"
    "                          CSS border-radius has them: 40,0 top-left and\n"
    "                          bottom-right 40; 40,0,20 bottom-right 20;\n"
    "                          40,40,0,0 the top two only; a corner of 0 is\n"
    "                          left as it was. Or a whole CSS border-radius\n"
    "                          value: horizontal radii, '/', vertical radii\n"
    "                          ('60 20 / 30 50', elliptical corners), drawn as\n"
    "                          CSS draws it (below); fractions (12.5, 7.5%)\n"
    "                          need --corner-shape or --edge css\n"
    "      --corner-shape SHAPE  the corners' shape as CSS corner-shape has\n"
    "                          it, for this run: round, squircle, bevel, scoop,\n"
    "                          notch, square or superellipse(K); 1 to 4 of them,\n"
    "                          spread over the corners as the radii are\n"
    "      --edge EDGE         who draws a plain radius: plugin (the default:\n"
    "                          the filter's circle with its own smoothing) or\n"
    "                          css (as a browser draws border-radius)\n"
    "      --background COLOR  background colour as #RRGGBB or RRGGBB, for this run\n"
    "      --smooth, --no-smooth  smoothing on or off, for this run\n"
    "      --save              store the settings, with the values above, as the\n"
    "                          filter's options dialog does (one radius in\n"
    "                          pixels, kept within 5 to 999)\n"
    "      --show-settings     print the settings a run would use\n"
    "      --settings-dir DIR  keep the settings file in DIR (default:\n"
    "                          $XDG_CONFIG_HOME/roundcorners, else ~/.config/roundcorners)\n"
    "Corners drawn as CSS draws them (a radius with '/', --corner-shape, or\n"
    "--edge css) are the host's, not the filter's: each pixel of a corner\n"
    "takes its exact share of the background (or, with --transparent, of\n"
    "transparency), so their edge is always smooth and --no-smooth is ignored\n"
    "for them; their N% is CSS's (horizontal radii of the width, vertical of\n"
    "the height), overlapping radii shrink together as in CSS, and --save\n"
    "refuses them.\n"
    "\n"
    "Output:\n"
    "      --transparent       make the corners transparent instead of the\n"
    "                          background colour, with the same smoothed edge\n"
    "                          (PNG, WebP or AVIF output; not JPEG)\n"
    "      --format FORMAT     write png, jpeg, webp, gif or avif: with --out-dir\n"
    "                          each name takes its extension; with -o it must\n"
    "                          agree with the name's image extension, if any;\n"
    "                          an animation as jpeg or avif is its first frame\n"
    "      --quality N         JPEG, lossy WebP and AVIF quality, 1 to 100\n"
    "                          (default 92); given, a JPEG kept as JPEG is\n"
    "                          encoded whole at N (by default only its 8x8\n"
    "                          blocks with a changed pixel are coded anew, with\n"
    "                          its own quantisation tables)\n"
    "      --lossless          WebP and AVIF output lossless, exact for every\n"
    "                          pixel the filter did not change\n"
    "      --recompress        compress every row anew (a JPEG at --quality); by\n"
    "                          default a PNG keeps the input's own compressed rows\n"
    "                          and a JPEG its own coefficients where nothing changed\n"
    "\n"
    "Limits:\n"
    "      --max-pixels N      refuse an image of more than N pixels, from its\n"
    "                          header, before decoding it (default 268402689,\n"
    "                          16383 x 16383; 0: no limit)\n"
    "      --max-animation-pixels N  refuse an animation of more than N pixels,\n"
    "                          frames times canvas, as soon as that is known\n"
    "                          (default 2147483648; 0: no limit)\n"
    "\n"
    "Running:\n"
    "  -j, --jobs N            round N files at a time (default: one per core);\n"
    "                          the outputs and messages are the same for any N\n"
    "  -q, --quiet             no status line and no notes, only errors (a batch\n"
    "                          on a terminal shows files done, files per second\n"
    "                          and the time left on one line of stderr)\n"
    "\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "The file's content decides whether it is read as PNG, JPEG, WebP, AVIF or\n"
    "HEIC. The output is of the kind -o's name ends in (.png, .jpg, .jpeg, .webp,\n"
    ".avif, any case) or --format asks for; otherwise, and with --out-dir or\n"
    "--in-place, of the input's kind. HEIC is read, not written: give -o or\n"
    "--format. --in-place never changes a file's kind. JPEG holds no\n"
    "transparency: an image with transparent pixels is not written as JPEG.\n"
    "Lossless WebP stays lossless and PNG becomes lossless WebP; JPEG and lossy\n"
    "WebP become lossy WebP at --quality. AVIF is written lossy at --quality\n"
    "unless --lossless (a lossless AVIF stays lossless), at 10 bits from an\n"
    "image deeper than 8. Animations and image sequences are refused. Exit\n"
    "status: 0 when every file was done, 1 when some file failed (the others\n"
    "are still done), 2 for a mistake on the command line.\n";

// value is the raw text and parsed its reading by the table; the raw text is kept only as
// --format's name in messages. Ids the switch does not list leave the line as it was.
static void ApplyValueOption(const OptionRecord &option, const char *value, const OptionValue &parsed,
                             CommandLine *line) {
    SettingsOverrides &o = line->overrides;
    // Called for every option before the switch, so --corner-shape and --edge need nothing further
    // below.
    ApplyCornerValue(option.id, parsed, &line->corners);
    switch (option.id) {
    case OPTION_OUTPUT:
        // The flag is set apart from the path, so CheckGivenOnce still sees a first -o whose value
        // was empty.
        line->outputGiven = true;
        line->output = parsed.text;
        break;
    case OPTION_OUT_DIR:
        line->outDirGiven = true;
        line->outDir = parsed.text;
        break;
    case OPTION_SETTINGS_DIR: line->settingsDir = parsed.text; break;
    case OPTION_RADIUS:
        // Replaced whole: with --radius 10 --radius 20,0 only the second list is kept.
        o.radii = parsed.radii;
        break;
    case OPTION_CORNER_SHAPE:
    case OPTION_EDGE: break;  // the corners' share only, below
    case OPTION_BACKGROUND:
        o.hasBackground = true;
        o.background = parsed.colour;
        break;
    case OPTION_FORMAT:
        line->format = parsed.kind;
        // Kept as typed (jpg, say) so that CheckFormat's message quotes the user's own word.
        line->formatName = value;
        break;
    case OPTION_JOBS: line->jobs = static_cast<int>(parsed.number); break;
    case OPTION_MAX_PIXELS: line->maxPixels = parsed.number; break;
    case OPTION_MAX_ANIMATION_PIXELS: line->maxAnimationPixels = parsed.number; break;
    case OPTION_QUALITY:
        line->quality = static_cast<int>(parsed.number);
        line->qualityGiven = true;
        break;
    default: break;
    }
}

// A second -o or --out-dir would silently win over the first: say so instead.
static bool CheckGivenOnce(const OptionRecord &option, const char *value, const CommandLine &line,
                           std::string *error) {
    // Runs before the new value is applied, so line still holds the first one: -o a.png -o b.png
    // gives "('a.png' and 'b.png')". Returns true when the option is not a repeat.
    if (option.id == OPTION_OUTPUT && line.outputGiven)
        *error = "-o (--output) given twice ('" + line.output + "' and '" + value + "'); give one output";
    else if (option.id == OPTION_OUT_DIR && line.outDirGiven)
        *error = "--out-dir given twice ('" + line.outDir + "' and '" + value + "'); give one folder";
    else return true;
    return false;
}

// The option's value: the rest after '=', or the next argument; read as the
// table says, and applied.
static bool TakeValue(const OptionRecord &option, const std::string &name, const char *inlineValue, int argc,
                      const char *const *argv, int *i, CommandLine *line, std::string *error) {
    // A value after '=' wins. Otherwise the next argument is taken whatever it looks like, so -o -
    // and --background -x are both taken as values.
    const char *value = inlineValue;
    if (value == nullptr) {
        // The option is the last argument and nothing follows it.
        if (*i + 1 >= argc) {
            *error = "option " + name + " needs a value";
            return false;
        }
        // Advancing *i here makes the caller's loop skip the value, so it is not read again as a
        // file.
        value = argv[++*i];
    }
    // Checked before parsing, so a repeated -o is reported even when both values are valid.
    if (!CheckGivenOnce(option, value, *line, error)) return false;
    OptionValue parsed;
    std::string why;
    // The value is read by the kind the table gives for the command line. A failure is described
    // by the table's wants text, as in "--quality wants ..., not 'abc'". An option with no wants
    // text (a radius) passes on the parser's own reason.
    if (!ParseOptionValue(option.onCommandLine, option, value, &parsed, &why)) {
        // A radius says what is wrong with it itself.
        *error = option.wants == nullptr ? why : name + " wants " + option.wants + ", not '" + value + "'";
        return false;
    }
    ApplyValueOption(option, value, parsed, line);
    return true;
}

// --smooth and --no-smooth write the same field, so whichever comes later on the line wins.
static void ApplyFlag(OptionId id, CommandLine *line) {
    switch (id) {
    case OPTION_IN_PLACE: line->inPlace = true; break;
    case OPTION_SMOOTH: line->overrides.smooth = 1; break;
    case OPTION_NO_SMOOTH: line->overrides.smooth = 0; break;
    case OPTION_SAVE: line->save = true; break;
    case OPTION_TRANSPARENT: line->transparent = true; break;
    case OPTION_RECOMPRESS: line->recompress = true; break;
    case OPTION_LOSSLESS: line->lossless = true; break;
    case OPTION_SHOW_SETTINGS: line->showSettings = true; break;
    case OPTION_QUIET: line->quiet = true; break;
    case OPTION_HELP: line->help = true; break;
    case OPTION_VERSION: line->version = true; break;
    default: break;
    }
}

// Only the exact text "-" is renamed; any other path is shown as given.
std::string DisplayName(const std::string &path) {
    return path == kStandardStream ? "standard input" : path;
}

// The conditions are tried in order and only the first that holds is reported. Two "-" inputs are
// refused before --in-place or --out-dir is considered.
static bool CheckStandardStreams(const CommandLine &line, std::string *error) {
    int piped = 0;
    for (const std::string &input : line.inputs) piped += input == kStandardStream;
    if (piped > 1) *error = "standard input ('-') can be read only once";
    else if (piped == 1 && line.inPlace) *error = "standard input ('-') cannot be replaced in place; use -o";
    else if (piped == 1 && !line.outDir.empty()) *error = "standard input ('-') has no name for --out-dir; use -o";
    else if (line.output == kStandardStream && line.showSettings)
        *error = "--show-settings and -o - would both write to standard output";
    else return true;
    return false;
}

static bool CheckDestinations(const CommandLine &line, std::string *error) {
    // Each bool adds 0 or 1. -o and --out-dir count only when their values are non-empty.
    int destinations = !line.output.empty() + !line.outDir.empty() + line.inPlace;
    if (destinations > 1) {
        *error = "give only one of -o, --out-dir and --in-place";
        return false;
    }
    // Runs after the one-destination rule, so "- --in-place -o x" reports the clash of
    // destinations rather than the standard input.
    if (!CheckStandardStreams(line, error)) return false;
    if (!line.output.empty() && line.inputs.size() != 1) {
        *error = "-o takes exactly one input; use --out-dir for several";
        return false;
    }
    // Inputs with nowhere to write are refused rather than given a default destination.
    if (!line.inputs.empty() && destinations == 0) {
        *error = "say where the results go: -o FILE, --out-dir DIR or --in-place";
        return false;
    }
    // No inputs is accepted only for --save or --show-settings. A bare "roundcorners" has no
    // destination either and gets the pointer to --help.
    if (line.inputs.empty() && !line.save && !line.showSettings) {
        *error = destinations > 0 ? "no input files" : "no input files (see --help)";
        return false;
    }
    return true;
}

// -o's name and --format must not disagree, and JPEG, asked for by either,
// holds no transparency; what an input inherits is checked file by file.
static bool CheckFormat(const CommandLine &line, std::string *error) {
    // hasName is false without -o, or when KindOfName does not recognise its extension. In that
    // case only --format can pick the kind.
    ImageKind named;
    bool hasName = !line.output.empty() && KindOfName(line.output, &named);
    // With -o out.png --format jpeg this reports "--format jpeg does not match the output's name,
    // which ends in .png".
    if (hasName && line.format >= 0 && named != line.format) {
        *error = "--format " + line.formatName + " does not match the output's name, which ends in " +
                 line.output.substr(line.output.rfind('.'));
        return false;
    }
    // --format first, then -o's extension. -1 means each input's own kind decides, checked file by
    // file elsewhere.
    int kind = line.format >= 0 ? line.format : hasName ? named : -1;
    if (kind < 0) return true;
    const CodecRow &codec = CodecOf(static_cast<ImageKind>(kind));
    // A codec with no encoder can be read but not written (HEIC, by the usage text). The
    // capability checks that follow report only the first one that fails.
    if (codec.newEncoder == nullptr) {
        *error = std::string(codec.name) +
                 " is read, not written: write JPEG, PNG, WebP or AVIF (-o NAME.jpg, or --format jpeg)";
        return false;
    }
    if (line.lossless && !codec.holdsLossless) {
        *error = std::string(codec.name) + " cannot be lossless: write PNG, WebP or AVIF (-o NAME.png, or --format png)";
        return false;
    }
    if (line.transparent && !codec.holdsTransparency) {
        *error = std::string(codec.name) +
                 " cannot hold transparent corners: write PNG or WebP (-o NAME.png, or --format png)";
        return false;
    }
    return true;
}

// An argument is a file after "--", when it is shorter than two characters ("-" or empty), or when
// it does not start with '-'. Otherwise the text before the first '=' is looked up as a whole, so
// no short options are split apart here.
static bool ParseArgument(int argc, const char *const *argv, int *i, bool *filesOnly, CommandLine *line,
                          std::string *error) {
    std::string argument = argv[*i];
    if (*filesOnly || argument.size() < 2 || argument[0] != '-') {
        line->inputs.push_back(argument);
        return true;
    }
    // Only the first "--" ends options; a later "--" is kept as a file name.
    if (argument == "--") {
        *filesOnly = true;
        return true;
    }
    size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    // Points into argv itself past the '='. For --radius=40, name is "--radius" and the value is
    // "40".
    const char *inlineValue = equals == std::string::npos ? nullptr : argv[*i] + equals + 1;
    const OptionRecord *option = FindOption(ON_COMMAND_LINE, name);
    // Value options go to TakeValue whether or not they have an inline value.
    if (option != nullptr && option->onCommandLine != FLAG)
        return TakeValue(*option, name, inlineValue, argc, argv, i, line, error);
    // A flag is accepted only without '='. --quiet=yes falls through to the unknown-option error,
    // which quotes the whole argument.
    if (option != nullptr && inlineValue == nullptr) {
        ApplyFlag(option->id, line);
        return true;
    }
    *error = "unknown option '" + argument + "'";
    return false;
}

// The settings file holds one radius in pixels, which the options dialog
// sets: nothing else can be stored as it.
static bool CheckSave(const CommandLine &line, std::string *error) {
    // Corners drawn as CSS are refused first, whatever the radius.
    const RadiusList &radii = line.overrides.radii;
    if (line.save && PainterFor(line.corners) == PAINT_AS_CSS) {
        *error = "--save stores the filter's settings, and corners drawn as CSS draws them (--radius with '/', "
                 "--corner-shape, --edge css) are for one run: use them without --save";
        return false;
    }
    // Passes when nothing is saved, when no radius was given, or when it is one radius in pixels.
    if (!line.save || radii.count == 0 || IsOneRadiusInPixels(radii)) return true;
    // A count above one means per-corner radii. A single radius that is not in pixels (10% or max)
    // depends on the image's size.
    std::string why = radii.count > 1 ? "a radius for each corner" : "a radius that depends on each image's size";
    *error = "--save stores one radius in pixels, all the settings file holds, and --radius " +
             RadiusListText(radii) + " is " + why + ": use it without --save";
    return false;
}

// Starts from a default CommandLine, so nothing from an earlier call survives. The loop begins at
// 1 to skip the program name, and ParseArgument may advance i past a value.
bool ParseCommandLine(int argc, const char *const *argv, CommandLine *line, std::string *error) {
    *line = CommandLine();
    bool filesOnly = false;
    for (int i = 1; i < argc; i++)
        if (!ParseArgument(argc, argv, &i, &filesOnly, line, error)) return false;
    // --help and --version skip the consistency checks, but an error found while parsing (an
    // unknown option, a repeated -o) still fails first.
    if (line->help || line->version) return true;
    // && stops at the first failing check, so *error holds only that check's message.
    return CheckDestinations(*line, error) && CheckFormat(*line, error) && CheckCornerStyle(line->corners, error) &&
           CheckSave(*line, error);
}

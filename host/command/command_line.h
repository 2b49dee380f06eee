// The command line of roundcorners: options and files, in any order.
#pragma once

#include <string>
#include <vector>

#include "host/animation/animation.h"
#include "host/corner_style.h"
#include "host/settings/host_settings.h"

struct CommandLine {
    std::vector<std::string> inputs;
    std::string output;       // -o: the one input's output file
    std::string outDir;       // --out-dir: a folder for every output
    bool outputGiven = false, outDirGiven = false;  // each may be given once
    bool inPlace = false;     // --in-place: replace each input
    std::string settingsDir;  // --settings-dir; empty: the user's
    SettingsOverrides overrides;
    CornerStyle corners;      // --radius as CSS reads it, --corner-shape, --edge: who draws the corners
    int quality = 92;         // --quality, for JPEG and lossy WebP output
    bool qualityGiven = false;  // --quality was given: a JPEG kept as JPEG is encoded whole at it too
    int format = -1;          // --format: an ImageKind; -1: by -o's name, else the input's
    std::string formatName;   // --format as given, for messages
    bool transparent = false; // --transparent: corners see-through instead of the background
    int jobs = 0;             // -j: files at a time; 0: one per core
    bool quiet = false;       // -q: no status line, no notes (errors still)
    bool recompress = false;  // --recompress: encode every row anew
    bool lossless = false;    // --lossless: WebP and AVIF output lossless
    long long maxPixels = 268402689;  // --max-pixels: more is refused from the header; 0: no limit
    long long maxAnimationPixels = kDefaultMaxAnimationPixels;  // --max-animation-pixels: frames x canvas; 0: no limit
    bool save = false;
    bool showSettings = false;
    bool help = false;
    bool version = false;
};

// "-" as an input or as -o: standard input or output.
extern const char kStandardStream[];
// The input or output as messages name it.
std::string DisplayName(const std::string &path);

// Fills line from argv, its options as host/options/option_table.h has
// them. On a mistake returns false with *error a one-line text; the
// destinations' consistency is checked too.
bool ParseCommandLine(int argc, const char *const *argv, CommandLine *line, std::string *error);

extern const char kUsageText[];
extern const char kVersionText[];

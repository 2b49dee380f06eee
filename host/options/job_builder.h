// The one way a RoundJob (host/round_file.h) is made from what a surface
// parsed: the command line's files and the service's requests are rounded
// with the same fields set the same way.
#pragma once

#include <string>

#include "host/round_file.h"
#include "settings/settings.h"

// What each image of a run is rounded with.
struct ImageOptions {
    FilterSettings settings;  // the run's: its radius decides which rows are held
    RadiusList radii;         // as given; one number of pixels is settings.radius
    CornerStyle corners;      // what decides the painter, and what CSS's draws
    int outputKind = -1;      // the ImageKind written; -1: the input's own
    int quality = 92;
    bool qualityGiven = false;
    bool transparent = false;
    bool recompress = false;
    bool lossless = false;
    long long maxPixels = kDefaultMaxPixels;
    long long maxAnimationPixels = kDefaultMaxAnimationPixels;
};

// Where the job's settings are: the run's private folder, and for transparent
// corners the second one, with a white background (host/transparent.h).
struct JobFolders {
    std::string settingsDir, whiteSettingsDir;
};

// A job over input into output with options; quiet, inPlace and durable are
// the caller's to set.
RoundJob BuildRoundJob(const ImageOptions &options, const JobFolders &folders, const std::string &input,
                       const std::string &output);

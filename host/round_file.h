// One image file through the plug-in: read it, lend its rows to FilterProc,
// and write the result through an output file (host/output_file.h) that puts
// it in place only once complete, so that a failure never leaves a partial
// file or touches the input.
#pragma once

#include <string>

#include "host/animation/animation.h"
#include "host/corner_radii.h"
#include "host/corner_style.h"
#include "host/failure.h"
#include "host/image_codec.h"

struct RoundJob {
    std::string input;
    std::string output;        // the destination; the input itself when inPlace
    bool inPlace = false;
    int quality = 92;          // JPEG, lossy WebP and lossy AVIF output
    bool qualityGiven = false; // quality was asked for: a JPEG kept as JPEG is encoded whole at it
    bool quiet = false;        // no notes
    int radius = 0;            // the radius in the run's settings: which rows a run may touch
    // --radius when it is not one number of pixels: a radius per corner, or
    // one that depends on the image's size. The runs write theirs into the
    // run's settings (so settingsDir is private), and the largest decides
    // which rows are held. count 0: the settings' radius, as radius says.
    RadiusList radii;
    std::string settingsDir;   // the run's settings directory, ending in '/'
    bool wholeImage = false;   // hold every row instead of the top and bottom radius rows
    bool recompress = false;   // encode every row anew, even where the input's own compressed rows could be kept
    bool lossless = false;     // WebP and AVIF output lossless, whatever the input
    int outputKind = -1;       // the ImageKind written; -1: the input's own
    long long maxPixels = kDefaultMaxPixels;  // an image of more pixels is refused from its header (0: no limit)
    // An animation of more frames x canvas pixels is refused as soon as that
    // is known (0: no limit).
    long long maxAnimationPixels = kDefaultMaxAnimationPixels;
    bool durable = true;       // flush the output to the disk before it replaces the destination;
                               // a result that is sent and removed at once (the service's) needs not
    // Transparent corners: settingsDir's background is black, and a second
    // run of the plug-in, with these settings whose background is white, shows
    // how much of each pixel's result is background (host/transparent.h).
    bool transparent = false;
    std::string whiteSettingsDir;
    // Who draws the corners: the plug-in, with the settings above, or the
    // host, as CSS draws them (host/css_painter.h), with these instead.
    CornerPainter painter = PAINT_BY_PLUGIN;
    BorderRadius cssRadius;
    CornerShapes shapes;
    COLORREF background = 0x00FFFFFF;  // 0x00BBGGRR, unless transparent
};

// True when the destination holds the result, or, in place, when the filter
// changed no pixel and the file was left alone. Otherwise *failure says what
// is wrong, in one line, and no file was changed. *note, when
// given and not quiet, is a one-line remark on a file that was done (empty
// when there is none).
bool RoundFile(const RoundJob &job, Failure *failure, std::string *note = nullptr);

// A radius for each corner, as --radius takes them: 1 to 4 values in the
// order CSS border-radius gives them, each a number of pixels, "max" (half
// the shorter side) or "N%" (of the shorter side). The plug-in knows one
// radius, so a job with several runs it once per distinct radius over the
// same held rows and takes each corner from its own run (host/round_file.cpp).
#pragma once

#include <string>

#include "host/plugin_host.h"

enum RadiusKind { RADIUS_PIXELS, RADIUS_MAX, RADIUS_PERCENT };

struct RadiusValue {
    RadiusKind kind = RADIUS_PIXELS;
    int value = 0;  // pixels, or per cent; unused for max
};

// --radius as given; count 0: not given, the settings' radius for every corner.
struct RadiusList {
    int count = 0;
    RadiusValue values[4];
};

enum Corner { CORNER_TOP_LEFT, CORNER_TOP_RIGHT, CORNER_BOTTOM_RIGHT, CORNER_BOTTOM_LEFT };

// Each corner's radius in pixels, in Corner's order.
struct CornerRadii {
    int radius[4];
};

// "40", "40,0", "40 0 20", "max,max,0,0", "10%"...: values separated by
// commas or spaces, each a whole number of pixels (a "px" after it is
// allowed), "max", or a whole per cent of at most 100. False with *error
// saying what is wrong otherwise.
bool ParseRadiusList(const std::string &text, RadiusList *list, std::string *error);
// The list as the command line writes it: "40,0,max,10%".
std::string RadiusListText(const RadiusList &list);
// One value, in pixels: what the settings file can hold.
bool IsOneRadiusInPixels(const RadiusList &list);
// Whether a value of the list depends on the image's size.
bool RadiiDependOnSize(const RadiusList &list);
// The four corners' radii for an image of width x height pixels: the list
// spread over the corners as CSS does (one value: all four; two: top-left
// and bottom-right, top-right and bottom-left; three: top-left, top-right
// and bottom-left, bottom-right), max and N% of the shorter side rounded down.
CornerRadii ResolveRadii(const RadiusList &list, int width, int height);
int LargestRadius(const CornerRadii &corners);
// The largest radius of a corner below radius; -1 when there is none.
int NextRadiusBelow(const CornerRadii &corners, int radius);
bool SameInEveryCorner(const CornerRadii &corners);

// Copies corner's pixels of the held rows from band.after (and band.coverage,
// when not empty) into after and coverage, which are laid out as they are. A
// pixel belongs to the corner of its quadrant; the middle column and row of
// an odd width or height go to the left and top corners.
void TakeCorner(const RowBand &band, Corner corner, std::vector<unsigned char> &after,
                std::vector<unsigned char> &coverage);

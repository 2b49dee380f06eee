// How a run's corners are drawn, and the options that decide it.
//
// Two painters share the road. The plug-in draws a plain radius (1 to 4
// values without "/") as the paint application always has: a circle with its
// own smoothing, its N% of the shorter side. The host draws the corners as
// CSS draws them (host/corner_shape.h) when asked to: a "/" for elliptical
// radii, --corner-shape, or --edge css. Its percentages are then CSS's: the
// horizontal of the width, the vertical of the height. A value without "/"
// that only CSS's reading takes (fractions, percentages past 100) needs one
// of the other two, so that a mistyped radius is refused as it always was
// rather than drawn another way.
#pragma once

#include <string>

#include "host/corner_radii.h"
#include "host/corner_shape.h"

enum CornerPainter { PAINT_BY_PLUGIN, PAINT_AS_CSS };

// --radius read both ways: the plug-in's reading of today's forms, and CSS's.
struct RadiusOption {
    RadiusList plain;        // count 0 when the plug-in's reading refuses the value
    std::string plainError;  // why it does, in the words --radius always used
    bool hasSlash = false;   // elliptical radii: only CSS draws them
    BorderRadius css;        // CSS's reading, commas taken as spaces
    std::string text;        // as given
};

// False with *error when neither reading takes text: the plug-in's words for
// a value without "/", CSS's for one with it.
bool ParseRadiusOption(const std::string &text, RadiusOption *radius, std::string *error);

// What a run draws its corners with, besides the plug-in's settings.
struct CornerStyle {
    bool radiusGiven = false;
    RadiusOption radius;
    bool shapeGiven = false;
    CornerShapes shapes;
    std::string shapeText;  // as given
    bool edgeCss = false;   // --edge css
};

CornerPainter PainterFor(const CornerStyle &style);
// False with *error (the plug-in's words) when the radius is one only CSS
// draws and nothing asked for CSS's drawing: today's refusals stay.
bool CheckCornerStyle(const CornerStyle &style, std::string *error);
// The radius CSS draws: --radius as CSS reads it, else the settings' radius
// in pixels at every corner.
BorderRadius CssRadiusOf(const CornerStyle &style, int settingsRadius);
// The style as text for the service's ETag: empty for the plug-in's corners,
// so that their ETags stay what they were.
std::string CornerStyleText(const CornerStyle &style);

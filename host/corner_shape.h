// Corners as CSS draws them: a border-radius value (horizontal radii,
// optionally "/" and vertical radii, in px or %), a corner-shape value
// (round, squircle, bevel, scoop, notch, square or superellipse(K) per
// corner), their resolution to pixels for a width x height area, and the
// exact share of each pixel of a corner's box that lies inside the shape.
//
// Parsing keeps the units, so that one parsed value serves images of every
// size; resolving turns it into pixels, scaling radii down together where
// they would overlap, as a browser does.
#pragma once

#include <string>
#include <vector>

// The corners in the order CSS lists them.
enum CssCorner { CSS_TOP_LEFT, CSS_TOP_RIGHT, CSS_BOTTOM_RIGHT, CSS_BOTTOM_LEFT };

enum LengthUnit { LENGTH_PIXELS, LENGTH_PERCENT, LENGTH_MAX };

struct Length {
    LengthUnit unit = LENGTH_PIXELS;
    double value = 0;  // pixels, or per cent; unused for max
};

// A border-radius value spread over the four corners, in CssCorner's order.
struct BorderRadius {
    Length horizontal[4];
    Length vertical[4];
};

// "40px", "10% 20%", "40px 0 / 20px", "max": 1 to 4 horizontal radii,
// optionally "/" and 1 to 4 vertical radii (none: the same as the
// horizontal), spread over the corners as CSS does. A value is a
// non-negative number with "px" (a bare number is pixels too), a percentage
// (horizontal of the width, vertical of the height), or "max" (half the
// shorter side). False with *error naming the bad part otherwise.
bool ParseBorderRadius(const std::string &text, BorderRadius *radius, std::string *error);

// The superellipse parameter K of each corner, in CssCorner's order: the
// curve |x|^(2^K) + |y|^(2^K) = 1 in the corner's box. round is 1, squircle 2,
// bevel 0, scoop -1, notch -infinity, square +infinity.
struct CornerShapes {
    double k[4] = {1, 1, 1, 1};
};

// "round", "bevel scoop", "superellipse(0.5) notch square squircle": 1 to 4
// shapes spread over the corners as border-radius spreads its values. False
// with *error naming the bad part otherwise.
bool ParseCornerShape(const std::string &text, CornerShapes *shapes, std::string *error);

// Each corner's box in pixels, in CssCorner's order: rx along the top or
// bottom edge, ry along the side. A corner with either zero is square.
struct CornerRadii2D {
    double rx[4];
    double ry[4];
};

// The radii in pixels for a width x height area: percentages and max
// resolved, all radii scaled down together by the largest factor that keeps
// the two corners of every side within it, and then again, for concave
// shapes, so that the cut-outs of opposite corners do not meet (as the
// browser measures them: OppositeCornerFactor).
CornerRadii2D ResolveCorners(const BorderRadius &radius, const CornerShapes &shapes, int width, int height);

// Just the overlap scaling of border-radius: the factor (at most 1) that
// keeps the two radii along each side within the side.
double SideOverlapFactor(const CornerRadii2D &radii, int width, int height);
// Just the scaling for concave shapes, as the browser draws it: the largest
// factor (at most 1) by which both corners of each diagonal pair can grow
// about their own outer corner before what the browser counts as their
// cut-outs meet, taken down to a step of 1/32 strictly below it; 1 where
// they meet at full size at most. Convex corners alone never shrink.
double OppositeCornerFactor(const CornerRadii2D &radii, const CornerShapes &shapes, int width, int height);

// One row of a corner's box, counted from the outer side edge inward:
// `outside` pixels wholly outside the shape, then the pixels in `partial`
// with the share of their area inside, then pixels wholly inside.
struct CoverageRow {
    int outside = 0;
    std::vector<double> partial;
};

// A corner's box as pixels, in the corner's own frame: column 0 is the
// column at the element's left or right edge, row 0 the row at its top or
// bottom edge; columns and rows grow toward the middle.
struct CornerCoverage {
    int columns = 0, rows = 0;
    std::vector<CoverageRow> row;  // rows of them
    // The share of pixel (column, row) of this frame inside the shape; 1
    // beyond the box.
    double At(int column, int row) const;
};

// The exact share of each pixel of a corner's box of rx x ry pixels inside
// the corner of parameter k: the boundary's area integrated over each pixel
// (in closed form for bevel, round and scoop; numerically, to far below a
// grey level, for other superellipses).
CornerCoverage CoverCorner(double rx, double ry, double k);

// The share of every pixel of a width x height area inside the shape, row
// after row: 1 away from the corners. What the browser test compares.
std::vector<double> CoverArea(const CornerRadii2D &radii, const CornerShapes &shapes, int width, int height);

// Parsing border-radius and corner-shape values, and resolving them to
// pixels for an area of a given size (host/corner_shape.h). The coverage of
// the resolved corners is in host/corner_coverage.cpp.
#include "host/corner_shape.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

// Which value of a list of 1, 2, 3 or 4 each corner takes, in CssCorner's
// order: CSS spreads border-radius and corner-shape alike.
static const int kSpread[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}};

static std::vector<std::string> SplitOnSpaces(const std::string &text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) at++;
        size_t end = at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) end++;
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

static std::string Lowercase(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Digits with at most one decimal point among or before them; no sign, no
// exponent: what a radius is written as.
static bool ParsePlainNumber(const std::string &text, double *number) {
    size_t digits = 0, points = 0;
    for (char c : text) {
        if (c == '.') points++;
        else if (c >= '0' && c <= '9') digits++;
        else return false;
    }
    if (digits == 0 || points > 1) return false;
    *number = std::strtod(text.c_str(), nullptr);
    return std::isfinite(*number);
}

static bool ParseLength(const std::string &word, Length *length) {
    std::string text = Lowercase(word);
    if (text == "max") {
        *length = Length{LENGTH_MAX, 0};
        return true;
    }
    LengthUnit unit = LENGTH_PIXELS;
    std::string number = text;
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "px") == 0) {
        number = text.substr(0, text.size() - 2);
    } else if (text.size() > 1 && text.back() == '%') {
        unit = LENGTH_PERCENT;
        number = text.substr(0, text.size() - 1);
    }
    length->unit = unit;
    return ParsePlainNumber(number, &length->value);
}

// One side of the "/": 1 to 4 lengths spread over the corners.
static bool ParseRadiusSide(const std::vector<std::string> &words, const char *where, const std::string &text,
                            Length corners[4], std::string *error) {
    if (words.empty() || words.size() > 4) {
        *error = "radius wants 1 to 4 values " + std::string(where) + ", not " + std::to_string(words.size()) +
                 " in '" + text + "'";
        return false;
    }
    Length values[4];
    for (size_t i = 0; i < words.size(); i++) {
        if (!ParseLength(words[i], &values[i])) {
            *error = "radius wants each value as pixels, a percentage or max (40px, 12.5%, 0, max), not '" +
                     words[i] + "'";
            return false;
        }
    }
    for (int c = 0; c < 4; c++) corners[c] = values[kSpread[words.size() - 1][c]];
    return true;
}

bool ParseBorderRadius(const std::string &text, BorderRadius *radius, std::string *error) {
    *radius = BorderRadius();
    size_t slash = text.find('/');
    if (slash != std::string::npos && text.find('/', slash + 1) != std::string::npos) {
        *error = "radius wants at most one '/' between horizontal and vertical radii, not '" + text + "'";
        return false;
    }
    std::string before = slash == std::string::npos ? text : text.substr(0, slash);
    if (!ParseRadiusSide(SplitOnSpaces(before), slash == std::string::npos ? "" : "before '/'", text,
                         radius->horizontal, error))
        return false;
    if (slash == std::string::npos) {
        std::copy(radius->horizontal, radius->horizontal + 4, radius->vertical);
        return true;
    }
    return ParseRadiusSide(SplitOnSpaces(text.substr(slash + 1)), "after '/'", text, radius->vertical, error);
}

// The words of a corner-shape value: keywords, and superellipse(...) kept
// whole even with spaces inside its parentheses.
static bool SplitShapes(const std::string &text, std::vector<std::string> *words, std::string *error) {
    size_t at = 0;
    while (at < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[at]))) {
            at++;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '(') end++;
        size_t open = end;
        while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) open++;
        if (open < text.size() && text[open] == '(') {
            end = text.find(')', open);
            if (end == std::string::npos) {
                *error = "corner-shape wants a ')' to close '" + text.substr(at) + "'";
                return false;
            }
            end++;
        }
        words->push_back(text.substr(at, end - at));
        at = end;
    }
    return true;
}

// The argument of superellipse(): a number (sign, decimals and exponent as
// CSS writes numbers) or infinity with either sign.
static bool ParseSuperellipseArgument(const std::string &word, double *k) {
    std::string text;
    for (char c : Lowercase(word))
        if (!std::isspace(static_cast<unsigned char>(c))) text += c;
    if (text == "infinity" || text == "+infinity" || text == "-infinity") {
        *k = text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (text.empty() || text.find_first_not_of("0123456789+-.e") != std::string::npos) return false;
    char *end = nullptr;
    *k = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(*k);
}

static bool ParseShape(const std::string &word, double *k, std::string *error) {
    static const struct {
        const char *name;
        double k;
    } kKeywords[] = {{"round", 1},
                     {"squircle", 2},
                     {"bevel", 0},
                     {"scoop", -1},
                     {"notch", -std::numeric_limits<double>::infinity()},
                     {"square", std::numeric_limits<double>::infinity()}};
    std::string text = Lowercase(word);
    for (const auto &keyword : kKeywords) {
        if (text == keyword.name) {
            *k = keyword.k;
            return true;
        }
    }
    const std::string function = "superellipse";
    size_t open = text.find('(');
    if (open != std::string::npos && text.back() == ')' && SplitOnSpaces(text.substr(0, open)) ==
                                                                   std::vector<std::string>{function}) {
        std::string argument = word.substr(open + 1, word.size() - open - 2);
        if (ParseSuperellipseArgument(argument, k)) return true;
        *error = "corner-shape wants a number, infinity or -infinity in superellipse(), not '" + argument + "'";
        return false;
    }
    *error = "corner-shape wants round, squircle, bevel, scoop, notch, square or superellipse(K), not '" + word + "'";
    return false;
}

bool ParseCornerShape(const std::string &text, CornerShapes *shapes, std::string *error) {
    *shapes = CornerShapes();
    std::vector<std::string> words;
    if (!SplitShapes(text, &words, error)) return false;
    if (words.empty() || words.size() > 4) {
        *error = "corner-shape wants 1 to 4 shapes, not " + std::to_string(words.size()) + " in '" + text + "'";
        return false;
    }
    double values[4];
    for (size_t i = 0; i < words.size(); i++)
        if (!ParseShape(words[i], &values[i], error)) return false;
    for (int c = 0; c < 4; c++) shapes->k[c] = values[kSpread[words.size() - 1][c]];
    return true;
}

static double InPixels(const Length &length, double side, double shorter) {
    if (length.unit == LENGTH_MAX) return shorter / 2;
    if (length.unit == LENGTH_PERCENT) return side * length.value / 100;
    return length.value;
}

static void ScaleRadii(CornerRadii2D *radii, double factor) {
    for (int c = 0; c < 4; c++) {
        radii->rx[c] *= factor;
        radii->ry[c] *= factor;
    }
}

double SideOverlapFactor(const CornerRadii2D &radii, int width, int height) {
    // Each side's length and the two radii along it.
    const double sides[4][3] = {{static_cast<double>(width), radii.rx[CSS_TOP_LEFT], radii.rx[CSS_TOP_RIGHT]},
                                {static_cast<double>(width), radii.rx[CSS_BOTTOM_LEFT], radii.rx[CSS_BOTTOM_RIGHT]},
                                {static_cast<double>(height), radii.ry[CSS_TOP_LEFT], radii.ry[CSS_BOTTOM_LEFT]},
                                {static_cast<double>(height), radii.ry[CSS_TOP_RIGHT], radii.ry[CSS_BOTTOM_RIGHT]}};
    double factor = 1;
    for (const auto &side : sides) {
        double sum = side[1] + side[2];
        if (sum > 0 && side[0] / sum < factor) factor = side[0] / sum;
    }
    return factor;
}

CornerRadii2D ResolveCorners(const BorderRadius &radius, const CornerShapes &shapes, int width, int height) {
    double shorter = std::min(width, height);
    CornerRadii2D radii;
    for (int c = 0; c < 4; c++) {
        radii.rx[c] = InPixels(radius.horizontal[c], width, shorter);
        radii.ry[c] = InPixels(radius.vertical[c], height, shorter);
    }
    ScaleRadii(&radii, SideOverlapFactor(radii, width, height));
    // A corner with one radius zero is square: nothing of it is cut.
    for (int c = 0; c < 4; c++) {
        if (radii.rx[c] <= 0 || radii.ry[c] <= 0) radii.rx[c] = radii.ry[c] = 0;
    }
    ScaleRadii(&radii, OppositeCornerFactor(radii, shapes, width, height));
    return radii;
}

namespace {

struct Point {
    double x, y;
};

// The outer corner of each corner and the direction from it into the area.
struct CornerFrame {
    Point outer;
    double dx, dy;
};

CornerFrame FrameOf(int corner, int width, int height) {
    switch (corner) {
    case CSS_TOP_LEFT: return {{0, 0}, 1, 1};
    case CSS_TOP_RIGHT: return {{static_cast<double>(width), 0}, -1, 1};
    case CSS_BOTTOM_RIGHT: return {{static_cast<double>(width), static_cast<double>(height)}, -1, -1};
    default: return {{0, static_cast<double>(height)}, 1, -1};
    }
}

// Where the browser takes a concave curve of parameter k < 0 to cross the
// corner box's diagonal, as the share of the diagonal from the inner corner:
// the point of |x|^(2^k) + |y|^(2^k) = 1 about the inner corner, 0.5^(2^|k|)
// (1/4 for scoop, 0 for notch). It lies a little beyond the curve that is
// drawn (a scoop's circle crosses at 1 - 1/sqrt(2)), but it is where
// chromium's cut-outs start to count as meeting, and pictures are meant to
// look as the page does.
double ConcaveMiddle(double k) {
    if (std::isinf(k)) return 0;
    return std::pow(0.5, std::pow(2, std::fabs(k)));
}

// The part of polygon on the side of the line n . p = limit that n points
// away from, in the same order.
std::vector<Point> ClipToHalfPlane(const std::vector<Point> &polygon, Point n, double limit) {
    std::vector<Point> kept;
    for (size_t i = 0; i < polygon.size(); i++) {
        const Point &a = polygon[i], &b = polygon[(i + 1) % polygon.size()];
        double da = n.x * a.x + n.y * a.y - limit, db = n.x * b.x + n.y * b.y - limit;
        if (da <= 0) kept.push_back(a);
        if ((da < 0 && db > 0) || (da > 0 && db < 0)) {
            double t = da / (da - db);
            kept.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
        }
    }
    return kept;
}

// This host's reading of what the browser counts as a concave corner's
// cut-out, in pixels from its outer corner inward, for a box of rx x ry: the
// box up to the line through the curve's middle (ConcaveMiddle) square to
// the box's diagonal. Read off chromium's screenshots of corners facing a
// notch (whose cut-out is its box) over many sizes: they part where these
// polygons do. Where the line crosses the box's inner sides far outside the
// box (y1 + x2 < 0 below: for a scoop, a box over 2 + sqrt(3) times as long
// as it is wide) the browser counts only the bevel's triangle.
std::vector<Point> ConcaveCutOut(double rx, double ry, double k) {
    double h = ConcaveMiddle(k);
    double y1 = (1 - h) * ry - h * rx * rx / ry;  // where the line meets x = rx
    double x2 = (1 - h) * rx - h * ry * ry / rx;  // and y = ry
    if (y1 + x2 < 0) return {{0, 0}, {rx, 0}, {0, ry}};
    return ClipToHalfPlane({{0, 0}, {rx, 0}, {rx, ry}, {0, ry}}, {rx, ry}, (1 - h) * (rx * rx + ry * ry));
}

// A convex polygon the browser takes for everything the corner cuts out of
// the area, its outer corner first: the bevel's triangle for convex shapes
// (which cut out less), nothing for square, ConcaveCutOut for concave ones.
std::vector<Point> CutOutHull(const CornerRadii2D &radii, const CornerShapes &shapes, int corner, int width,
                              int height) {
    CornerFrame frame = FrameOf(corner, width, height);
    double k = shapes.k[corner];
    if (radii.rx[corner] <= 0 || radii.ry[corner] <= 0 || k == std::numeric_limits<double>::infinity())
        return {frame.outer};
    std::vector<Point> box = {{0, 0}, {radii.rx[corner], 0}, {0, radii.ry[corner]}};
    if (k < 0) box = ConcaveCutOut(radii.rx[corner], radii.ry[corner], k);
    std::vector<Point> hull;
    for (const Point &p : box) hull.push_back({frame.outer.x + frame.dx * p.x, frame.outer.y + frame.dy * p.y});
    return hull;
}

// The largest factor by which p and q, each grown about its first point,
// stay apart. Growing keeps every edge's direction, so the two are apart
// exactly when one of their edges' normals separates them, and along each
// normal the gap is linear in the factor.
double LargestApartFactor(const std::vector<Point> &p, const std::vector<Point> &q) {
    double best = 0;
    bool anyEdge = false;
    for (const std::vector<Point> *polygon : {&p, &q}) {
        for (size_t i = 0; i < polygon->size(); i++) {
            const Point &a = (*polygon)[i], &b = (*polygon)[(i + 1) % polygon->size()];
            Point normal = {b.y - a.y, a.x - b.x};
            if (normal.x == 0 && normal.y == 0) continue;
            anyEdge = true;
            for (double sign : {1.0, -1.0}) {
                Point n = {sign * normal.x, sign * normal.y};
                double gapAtZero = n.x * (q[0].x - p[0].x) + n.y * (q[0].y - p[0].y);
                if (gapAtZero <= 0) continue;
                double farthestP = -std::numeric_limits<double>::infinity();
                double nearestQ = std::numeric_limits<double>::infinity();
                for (const Point &v : p) farthestP = std::max(farthestP, n.x * (v.x - p[0].x) + n.y * (v.y - p[0].y));
                for (const Point &v : q) nearestQ = std::min(nearestQ, n.x * (v.x - q[0].x) + n.y * (v.y - q[0].y));
                double shrink = farthestP - nearestQ;  // how fast the gap closes
                best = std::max(best, shrink <= 0 ? std::numeric_limits<double>::infinity() : gapAtZero / shrink);
            }
        }
    }
    return anyEdge ? best : std::numeric_limits<double>::infinity();
}

}  // namespace

// The factor the browser settles on for an exact factor at which the
// cut-outs would just touch: whole when they touch at full size or not at
// all, else the largest 1/32 strictly below it (touching counts as meeting
// short of full size); chromium searches in those steps. The slack keeps
// a factor a rounding error off a step on the step's side the geometry meant.
static double BrowserStep(double exact) {
    const double kSteps = 32, kSlack = 1e-9;
    if (exact >= 1 - kSlack) return 1;
    return std::max(0.0, std::ceil(exact * kSteps - kSlack) - 1) / kSteps;
}

double OppositeCornerFactor(const CornerRadii2D &radii, const CornerShapes &shapes, int width, int height) {
    std::vector<Point> hulls[4];
    for (int c = 0; c < 4; c++) hulls[c] = CutOutHull(radii, shapes, c, width, height);
    double exact = std::min(LargestApartFactor(hulls[CSS_TOP_LEFT], hulls[CSS_BOTTOM_RIGHT]),
                            LargestApartFactor(hulls[CSS_TOP_RIGHT], hulls[CSS_BOTTOM_LEFT]));
    return BrowserStep(exact);
}

// Corners as CSS draws them (host/corner_shape.h): border-radius and
// corner-shape values as written, their radii in pixels for an area of a
// given size, and each pixel's share inside the shape, checked against the
// areas geometry gives in closed form.
#include "host/corner_shape.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

static const double kInfinity = std::numeric_limits<double>::infinity();

// A length as the tests write it: "10px", "12.5%", "max".
static std::string LengthText(const Length &length) {
    if (length.unit == LENGTH_MAX) return "max";
    char text[32];
    snprintf(text, sizeof text, "%g%s", length.value, length.unit == LENGTH_PERCENT ? "%" : "px");
    return text;
}

static std::string CornersText(const Length corners[4]) {
    std::string text;
    for (int c = 0; c < 4; c++) text += (c ? " " : "") + LengthText(corners[c]);
    return text;
}

struct RadiusParseCase {
    const char *text;
    const char *horizontal;  // the four corners, top-left first
    const char *vertical;
};

static const RadiusParseCase kRadiusParseCases[] = {
    {"10px", "10px 10px 10px 10px", "10px 10px 10px 10px"},
    {"10px 20px", "10px 20px 10px 20px", "10px 20px 10px 20px"},
    {"1px 2px 3px", "1px 2px 3px 2px", "1px 2px 3px 2px"},
    {"1px 2px 3px 4px", "1px 2px 3px 4px", "1px 2px 3px 4px"},
    {"10% 20px / 5px", "10% 20px 10% 20px", "5px 5px 5px 5px"},
    {"1px/2px 3px 4px", "1px 1px 1px 1px", "2px 3px 4px 3px"},
    {"1px 2px 3px 4px / 5% 6% 7% 8%", "1px 2px 3px 4px", "5% 6% 7% 8%"},
    {"max 0", "max 0px max 0px", "max 0px max 0px"},
    {"12.5% .5px", "12.5% 0.5px 12.5% 0.5px", "12.5% 0.5px 12.5% 0.5px"},
    {"  40  ", "40px 40px 40px 40px", "40px 40px 40px 40px"},
    {"10PX 3%", "10px 3% 10px 3%", "10px 3% 10px 3%"},
    {"150%", "150% 150% 150% 150%", "150% 150% 150% 150%"},
};

class RadiusParseTest : public testing::TestWithParam<RadiusParseCase> {};

TEST_P(RadiusParseTest, SpreadsOverTheCorners) {
    BorderRadius radius;
    std::string error;
    ASSERT_TRUE(ParseBorderRadius(GetParam().text, &radius, &error)) << error;
    EXPECT_EQ(CornersText(radius.horizontal), GetParam().horizontal);
    EXPECT_EQ(CornersText(radius.vertical), GetParam().vertical);
}

INSTANTIATE_TEST_SUITE_P(Values, RadiusParseTest, testing::ValuesIn(kRadiusParseCases));

struct BadValueCase {
    const char *text;
    const char *named;  // what the message must name
};

static const BadValueCase kBadRadii[] = {
    {"", "1 to 4 values"},
    {"   ", "1 to 4 values"},
    {"1px 2px 3px 4px 5px", "not 5"},
    {"10em", "'10em'"},
    {"-5px", "'-5px'"},
    {"px", "'px'"},
    {"%", "'%'"},
    {"1..2px", "'1..2px'"},
    {"1e3px", "'1e3px'"},
    {"10px,20px", "'10px,20px'"},
    {"10px /", "after '/'"},
    {"/ 10px", "before '/'"},
    {"1px / 1px 2px 3px 4px 5px", "after '/'"},
    {"1px/2px/3px", "one '/'"},
};

class BadRadiusTest : public testing::TestWithParam<BadValueCase> {};

TEST_P(BadRadiusTest, SaysWhatIsWrong) {
    BorderRadius radius;
    std::string error;
    EXPECT_FALSE(ParseBorderRadius(GetParam().text, &radius, &error));
    EXPECT_EQ(error.rfind("radius wants ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().named), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Values, BadRadiusTest, testing::ValuesIn(kBadRadii));

struct ShapeParseCase {
    const char *text;
    double k[4];
};

static const ShapeParseCase kShapeParseCases[] = {
    {"round", {1, 1, 1, 1}},
    {"bevel scoop", {0, -1, 0, -1}},
    {"notch square squircle", {-kInfinity, kInfinity, 2, kInfinity}},
    {"superellipse(0.5) superellipse( -2 ) superellipse(infinity) superellipse(-infinity)",
     {0.5, -2, kInfinity, -kInfinity}},
    {"SCOOP Round", {-1, 1, -1, 1}},
    {"superellipse(1e1)", {10, 10, 10, 10}},
    {"superellipse (3)", {3, 3, 3, 3}},
};

class ShapeParseTest : public testing::TestWithParam<ShapeParseCase> {};

TEST_P(ShapeParseTest, SpreadsOverTheCorners) {
    CornerShapes shapes;
    std::string error;
    ASSERT_TRUE(ParseCornerShape(GetParam().text, &shapes, &error)) << error;
    for (int c = 0; c < 4; c++) EXPECT_EQ(shapes.k[c], GetParam().k[c]) << "corner " << c;
}

INSTANTIATE_TEST_SUITE_P(Values, ShapeParseTest, testing::ValuesIn(kShapeParseCases));

static const BadValueCase kBadShapes[] = {
    {"", "1 to 4 shapes"},
    {"round round round round round", "not 5"},
    {"circle", "'circle'"},
    {"round, bevel", "'round,'"},
    {"superellipse()", "superellipse(), not ''"},
    {"superellipse(abc)", "'abc'"},
    {"superellipse(nan)", "'nan'"},
    {"superellipse(1e999)", "'1e999'"},
    {"superellipse(1", "')'"},
    {"superellipses(1)", "'superellipses(1)'"},
};

class BadShapeTest : public testing::TestWithParam<BadValueCase> {};

TEST_P(BadShapeTest, SaysWhatIsWrong) {
    CornerShapes shapes;
    std::string error;
    EXPECT_FALSE(ParseCornerShape(GetParam().text, &shapes, &error));
    EXPECT_EQ(error.rfind("corner-shape wants ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().named), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Values, BadShapeTest, testing::ValuesIn(kBadShapes));

struct ResolveCase {
    const char *name;
    int width, height;
    const char *radius, *shape;
    double rx[4], ry[4];
};

static const ResolveCase kResolveCases[] = {
    // Opposite corners may reach past each other; only the two along a side count.
    {"opposite_corners_not_scaled", 150, 150, "100px 0 / 100px 0", "round", {100, 0, 100, 0}, {100, 0, 100, 0}},
    {"all_too_large", 150, 150, "100px", "round", {75, 75, 75, 75}, {75, 75, 75, 75}},
    {"percentages_over_100", 200, 100, "60%", "round", {100, 100, 100, 100}, {50, 50, 50, 50}},
    {"percent_of_each_side", 140, 90, "70% 50% / 60%", "round",
     {98 * 140 / 168.0, 70 * 140 / 168.0, 98 * 140 / 168.0, 70 * 140 / 168.0}, {45, 45, 45, 45}},
    {"max_is_half_the_shorter_side", 200, 100, "max", "round", {50, 50, 50, 50}, {50, 50, 50, 50}},
    {"one_radius_zero_is_square", 100, 100, "100px 0 / 0 100px", "round", {0, 0, 0, 0}, {0, 0, 0, 0}},
    // The long horizontal radius scales the short vertical one too.
    {"elliptic_scaled_together", 100, 100, "150px 0 0 0 / 10px", "round", {100, 0, 0, 0},
     {10 / 1.5, 0, 0, 0}},
    {"convex_opposite_corners_kept", 150, 100, "100% 0 100% 0", "round", {150, 0, 150, 0}, {100, 0, 100, 0}},
    {"bevels_touching_kept", 150, 100, "100% 0 100% 0", "bevel", {150, 0, 150, 0}, {100, 0, 100, 0}},
    // Concave corners shrink as the browser shrinks them (OppositeCornerTest
    // below has the factors): all four radii by the same step of 1/32.
    {"scoops_shrink", 200, 200, "80% 0 80% 0", "scoop", {130, 0, 130, 0}, {130, 0, 130, 0}},
    {"notches_shrink", 160, 120, "90% 0 60% 0", "notch", {94.5, 0, 63, 0}, {70.875, 0, 47.25, 0}},
    {"scoop_against_round", 100, 100, "100% 0 100% 0", "scoop round round", {78.125, 0, 78.125, 0},
     {78.125, 0, 78.125, 0}},
    {"round_against_scoop", 100, 100, "100% 0 100% 0", "round round scoop", {78.125, 0, 78.125, 0},
     {78.125, 0, 78.125, 0}},
    {"corners_beside_the_pair_shrink_too", 200, 150, "80% 20% 80% 20%", "scoop round", {130, 32.5, 130, 32.5},
     {97.5, 24.375, 97.5, 24.375}},
    {"scoops_far_apart_kept", 200, 200, "40% 0 40% 0", "scoop", {80, 0, 80, 0}, {80, 0, 80, 0}},
};

static void PrintTo(const ResolveCase &c, std::ostream *out) { *out << c.name; }

class ResolveTest : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, RadiiInPixels) {
    const ResolveCase &c = GetParam();
    BorderRadius radius;
    CornerShapes shapes;
    std::string error;
    ASSERT_TRUE(ParseBorderRadius(c.radius, &radius, &error)) << error;
    ASSERT_TRUE(ParseCornerShape(c.shape, &shapes, &error)) << error;
    CornerRadii2D radii = ResolveCorners(radius, shapes, c.width, c.height);
    for (int corner = 0; corner < 4; corner++) {
        EXPECT_NEAR(radii.rx[corner], c.rx[corner], 1e-9) << "corner " << corner;
        EXPECT_NEAR(radii.ry[corner], c.ry[corner], 1e-9) << "corner " << corner;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveTest, testing::ValuesIn(kResolveCases), [](const auto &info) {
    return std::string(info.param.name);
});

// Facing corners as chromium shrinks them, the factors read off its
// screenshots: the cut-out it counts for a concave corner is the box up to
// the line through 0.5^(2^|K|) of the diagonal from the inner corner, square
// to the diagonal (the bevel's triangle for a box far longer than wide), a
// convex corner's is the bevel's triangle, a square corner's nothing; the
// factor is the last step of 1/32 before they touch.
struct OppositeCase {
    const char *name;
    int width, height;
    double rx[4], ry[4];
    const char *shape;
    double factor;
};

static const OppositeCase kOppositeCases[] = {
    {"scoops", 200, 150, {160, 0, 160, 0}, {120, 0, 120, 0}, "scoop", 0.8125},
    {"scoops_other_diagonal", 200, 150, {0, 160, 0, 160}, {0, 120, 0, 120}, "scoop", 0.8125},
    {"scoop_long_against_short", 160, 120, {150, 0, 80, 0}, {100, 0, 80, 0}, "scoop", 0.875},
    {"scoops_small", 40, 30, {32, 0, 32, 0}, {24, 0, 24, 0}, "scoop", 0.8125},
    {"notches", 160, 120, {144, 0, 96, 0}, {108, 0, 72, 0}, "notch", 0.65625},
    // Touching short of full size counts as meeting; at full size it does not.
    {"notches_touching_halfway", 150, 100, {150, 0, 150, 0}, {100, 0, 100, 0}, "notch", 0.46875},
    {"notches_touching_whole", 150, 100, {75, 0, 75, 0}, {50, 0, 50, 0}, "notch", 1},
    {"superellipse_minus_half", 200, 200, {180, 0, 180, 0}, {180, 0, 180, 0}, "superellipse(-0.5)", 0.875},
    {"superellipse_minus_one_and_half", 200, 150, {160, 0, 160, 0}, {120, 0, 120, 0}, "superellipse(-1.5)",
     0.71875},
    {"superellipse_minus_two", 200, 150, {160, 0, 160, 0}, {120, 0, 120, 0}, "superellipse(-2)", 0.65625},
    {"superellipse_minus_four", 200, 150, {160, 0, 160, 0}, {120, 0, 120, 0}, "superellipse(-4)", 0.625},
    {"scoop_against_round", 100, 100, {100, 0, 100, 0}, {100, 0, 100, 0}, "scoop round round", 0.78125},
    {"scoop_against_bevel", 100, 100, {100, 0, 100, 0}, {100, 0, 100, 0}, "scoop round bevel", 0.78125},
    {"scoop_against_square", 100, 100, {100, 0, 100, 0}, {100, 0, 100, 0}, "scoop round square", 1},
    {"scoop_against_notch", 200, 150, {160, 0, 160, 0}, {120, 0, 120, 0}, "scoop round notch", 0.6875},
    // A scoop twice as wide as high counts up to the line square to its
    // diagonal, not the line along its curve's tangent (0.90625) nor its
    // bevel (1).
    {"wide_scoop_against_notch", 210, 130, {70, 0, 160, 0}, {115, 0, 80, 0}, "notch round scoop", 0.96875},
    // Four times as wide: only the bevel counts (the line would give 0.90625).
    {"long_scoop_against_notch", 210, 90, {100, 0, 160, 0}, {85, 0, 40, 0}, "notch round scoop", 0.9375},
    {"rounds_touching", 150, 100, {150, 0, 150, 0}, {100, 0, 100, 0}, "round", 1},
    {"bevels_touching", 150, 100, {150, 0, 150, 0}, {100, 0, 100, 0}, "bevel", 1},
    {"scoops_apart", 200, 200, {80, 0, 80, 0}, {80, 0, 80, 0}, "scoop", 1},
};

static void PrintTo(const OppositeCase &c, std::ostream *out) { *out << c.name; }

class OppositeCornerTest : public testing::TestWithParam<OppositeCase> {};

TEST_P(OppositeCornerTest, ShrinksAsTheBrowserDoes) {
    const OppositeCase &c = GetParam();
    CornerShapes shapes;
    std::string error;
    ASSERT_TRUE(ParseCornerShape(c.shape, &shapes, &error)) << error;
    CornerRadii2D radii;
    for (int corner = 0; corner < 4; corner++) {
        radii.rx[corner] = c.rx[corner];
        radii.ry[corner] = c.ry[corner];
    }
    EXPECT_EQ(OppositeCornerFactor(radii, shapes, c.width, c.height), c.factor);
}

INSTANTIATE_TEST_SUITE_P(Cases, OppositeCornerTest, testing::ValuesIn(kOppositeCases), [](const auto &info) {
    return std::string(info.param.name);
});

// The area a corner of parameter k cuts out of its rx x ry box: a quarter
// superellipse |x|^p + |y|^p <= 1 has area G(1 + 1/p)^2 / G(1 + 2/p) of its
// unit box, with p = 2^|k|; a convex corner cuts out the rest of the box,
// a concave one the quarter itself.
static double CutOutArea(double rx, double ry, double k) {
    if (k == kInfinity) return 0;
    if (k == -kInfinity) return rx * ry;
    double p = std::pow(2.0, std::fabs(k));
    double quarter = std::tgamma(1 + 1 / p) * std::tgamma(1 + 1 / p) / std::tgamma(1 + 2 / p);
    return rx * ry * (k >= 0 ? 1 - quarter : quarter);
}

static double TotalCut(const CornerCoverage &coverage) {
    double cut = 0;
    for (int r = 0; r < coverage.rows; r++)
        for (int c = 0; c < coverage.columns; c++) cut += 1 - coverage.At(c, r);
    return cut;
}

struct CornerCase {
    const char *name;
    double rx, ry, k;
};

static const CornerCase kCornerCases[] = {
    {"round", 40, 40, 1},
    {"round_elliptic_fractional", 37.3, 21.6, 1},
    {"round_large", 700, 500, 1},
    {"bevel", 30, 30, 0},
    {"bevel_fractional", 12.5, 33.25, 0},
    {"notch", 20, 20, -kInfinity},
    {"notch_fractional", 17.5, 9.75, -kInfinity},
    {"scoop", 40, 40, -1},
    {"scoop_elliptic_fractional", 25.5, 41.2, -1},
    {"squircle", 40, 40, 2},
    {"squircle_fractional", 33.3, 18.9, 2},
    {"superellipse_half", 45, 45, 0.5},
    {"superellipse_minus_two", 45, 30.5, -2},
    {"superellipse_minus_half", 45, 45, -0.5},
    {"superellipse_ten", 50, 50, 10},
    {"superellipse_minus_ten", 50, 50, -10},
    {"superellipse_tiny", 0.4, 0.7, 1.5},
};

static void PrintTo(const CornerCase &c, std::ostream *out) { *out << c.name; }

class CornerCoverageTest : public testing::TestWithParam<CornerCase> {};

TEST_P(CornerCoverageTest, CutsTheCurvesArea) {
    const CornerCase &c = GetParam();
    CornerCoverage coverage = CoverCorner(c.rx, c.ry, c.k);
    EXPECT_EQ(coverage.columns, static_cast<int>(std::ceil(c.rx)));
    EXPECT_EQ(coverage.rows, static_cast<int>(std::ceil(c.ry)));
    double expected = CutOutArea(c.rx, c.ry, c.k);
    EXPECT_NEAR(TotalCut(coverage), expected, 1e-6 * expected);
}

TEST_P(CornerCoverageTest, SharesAreMonotoneInward) {
    // Every shape cuts out what lies toward the outer corner of one falling
    // curve, so a pixel nearer the middle along a row or a column is never
    // less inside.
    const CornerCase &c = GetParam();
    CornerCoverage coverage = CoverCorner(c.rx, c.ry, c.k);
    for (int r = 0; r < coverage.rows; r++) {
        for (int col = 0; col < coverage.columns; col++) {
            double share = coverage.At(col, r);
            ASSERT_GE(share, 0);
            ASSERT_LE(share, 1);
            ASSERT_LE(share, coverage.At(col + 1, r) + 1e-12) << "column " << col << " row " << r;
            ASSERT_LE(share, coverage.At(col, r + 1) + 1e-12) << "column " << col << " row " << r;
        }
    }
}

TEST_P(CornerCoverageTest, CircularCornersAreSymmetric) {
    const CornerCase &c = GetParam();
    CornerCoverage coverage = CoverCorner(c.rx, c.rx, c.k);
    for (int r = 0; r < coverage.rows; r++)
        for (int col = 0; col < r; col++)
            ASSERT_NEAR(coverage.At(col, r), coverage.At(r, col), 1e-7) << "column " << col << " row " << r;
}

TEST_P(CornerCoverageTest, PixelsClearOfTheCurveAreWhole) {
    // The curve runs from (rx, 0) to (0, ry): the pixel at the outer corner
    // is cut, wholly when the curve is no flatter than a squircle's, and
    // beyond the box nothing is.
    const CornerCase &c = GetParam();
    CornerCoverage coverage = CoverCorner(c.rx, c.ry, c.k);
    EXPECT_LT(coverage.At(0, 0), 1);
    if (c.rx >= 2 && c.ry >= 2 && c.k <= 2) {
        EXPECT_EQ(coverage.At(0, 0), 0);
    }
    EXPECT_EQ(coverage.At(coverage.columns, 0), 1);
    EXPECT_EQ(coverage.At(0, coverage.rows), 1);
}

// Whether a point of the corner's frame (x from the side edge, y from the
// top or bottom edge) is inside, from the curve's equation itself.
static bool InsideCorner(double x, double y, double rx, double ry, double k) {
    if (x >= rx || y >= ry || k == kInfinity) return true;
    if (k == -kInfinity) return false;
    double p = std::pow(2.0, std::fabs(k));
    if (k >= 0) return std::pow((rx - x) / rx, p) + std::pow((ry - y) / ry, p) <= 1;
    return std::pow(x / rx, p) + std::pow(y / ry, p) >= 1;
}

TEST_P(CornerCoverageTest, AgreesWithFineSampling) {
    // 128 x 128 samples a pixel: within about a sample's row of the exact
    // share, and far closer than a misplaced or mirrored curve would be.
    const CornerCase &c = GetParam();
    CornerCoverage coverage = CoverCorner(c.rx, c.ry, c.k);
    const int n = 128;
    // Every row of small boxes; a spread of rows of large ones.
    for (int r = 0; r < coverage.rows; r += coverage.rows > 100 ? 17 : 1) {
        int end = std::min(coverage.columns, coverage.row[r].outside + static_cast<int>(coverage.row[r].partial.size()) + 1);
        for (int col = std::max(0, coverage.row[r].outside - 1); col < end; col++) {
            int inside = 0;
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    inside += InsideCorner(col + (i + 0.5) / n, r + (j + 0.5) / n, c.rx, c.ry, c.k);
            ASSERT_NEAR(coverage.At(col, r), inside / double(n * n), 0.02) << "column " << col << " row " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CornerCoverageTest, testing::ValuesIn(kCornerCases), [](const auto &info) {
    return std::string(info.param.name);
});

// Whole areas: the four corners' cuts taken out of one image, including boxes
// that overlap (opposite corners) and share a pixel column (a fractional
// half width).
struct AreaCase {
    const char *name;
    int width, height;
    const char *radius, *shape;
    double inside;  // the shape's area
};

static const double kPi = 3.14159265358979323846;

static const AreaCase kAreaCases[] = {
    {"square_everywhere", 40, 30, "10px", "square", 40 * 30},
    {"no_radius", 40, 30, "0", "scoop", 40 * 30},
    {"circle", 100, 100, "50%", "round", kPi * 50 * 50},
    {"ellipse_odd_sides", 101, 77, "50%", "round", kPi * 50.5 * 38.5},
    {"rhombus", 81, 60, "50%", "bevel", 81 * 60 / 2.0},
    {"opposite_quarter_ellipses", 150, 100, "100% 0 100% 0", "round", 150 * 100 * (kPi / 2 - 1)},
    {"four_scoops", 90, 90, "50%", "scoop", 90 * 90 * (1 - kPi / 4)},
    {"four_notches", 90, 60, "25%", "notch", 90 * 60 * 0.75},
    {"one_corner_each",
     120, 100, "40px 30px 20px 10px / 10px 20px 30px 40px", "round bevel notch scoop",
     120 * 100 - (1 - kPi / 4) * 400 - 300 - 600 - kPi / 4 * 400},
};

static void PrintTo(const AreaCase &c, std::ostream *out) { *out << c.name; }

class AreaCoverageTest : public testing::TestWithParam<AreaCase> {};

TEST_P(AreaCoverageTest, AddsUpToTheShapesArea) {
    const AreaCase &c = GetParam();
    BorderRadius radius;
    CornerShapes shapes;
    std::string error;
    ASSERT_TRUE(ParseBorderRadius(c.radius, &radius, &error)) << error;
    ASSERT_TRUE(ParseCornerShape(c.shape, &shapes, &error)) << error;
    std::vector<double> area = CoverArea(ResolveCorners(radius, shapes, c.width, c.height), shapes, c.width, c.height);
    ASSERT_EQ(area.size(), static_cast<size_t>(c.width) * c.height);
    double total = 0;
    for (double share : area) total += share;
    EXPECT_NEAR(total, c.inside, 1e-6 * c.inside);
    // The middle of the element is inside whatever the corners.
    EXPECT_EQ(area[static_cast<size_t>(c.height / 2) * c.width + c.width / 2], 1);
}

INSTANTIATE_TEST_SUITE_P(Areas, AreaCoverageTest, testing::ValuesIn(kAreaCases), [](const auto &info) {
    return std::string(info.param.name);
});

// The cases above with one radius and one shape for every corner.
static const AreaCase kMirroredAreaCases[] = {kAreaCases[2], kAreaCases[3], kAreaCases[4], kAreaCases[6],
                                              kAreaCases[7]};

class MirroredAreaTest : public testing::TestWithParam<AreaCase> {};

TEST_P(MirroredAreaTest, CornersMirrorTheTopLeftOne) {
    // One radius and one shape for all corners: each corner is the top-left
    // one mirrored, odd sides and shared middle columns included.
    const AreaCase &c = GetParam();
    BorderRadius radius;
    CornerShapes shapes;
    std::string error;
    ASSERT_TRUE(ParseBorderRadius(c.radius, &radius, &error)) << error;
    ASSERT_TRUE(ParseCornerShape(c.shape, &shapes, &error)) << error;
    std::vector<double> area = CoverArea(ResolveCorners(radius, shapes, c.width, c.height), shapes, c.width, c.height);
    for (int y = 0; y < c.height; y++) {
        for (int x = 0; x < c.width; x++) {
            double share = area[static_cast<size_t>(y) * c.width + x];
            ASSERT_NEAR(share, area[static_cast<size_t>(y) * c.width + (c.width - 1 - x)], 1e-9) << x << "," << y;
            ASSERT_NEAR(share, area[static_cast<size_t>(c.height - 1 - y) * c.width + x], 1e-9) << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Areas, MirroredAreaTest, testing::ValuesIn(kMirroredAreaCases), [](const auto &info) {
    return std::string(info.param.name);
});

TEST(CornerCoverageSpeed, FourLargeSuperellipseCornersInWellUnderASecond) {
    // The numerical road, the slowest: a boundary integral per pixel the
    // curve crosses, not per pixel of the box. Generous for a shared machine.
    auto start = std::chrono::steady_clock::now();
    double cut = 0;
    for (double k : {0.5, 2.0, -2.0, -0.5}) cut += TotalCut(CoverCorner(2000, 2000, k));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(cut, 0);
    EXPECT_LT(seconds, 2.0);
}

// The exact share of each pixel of a corner's box inside the shape
// (host/corner_shape.h).
//
// In a corner's own frame (x from the side edge inward, y from the top or
// bottom edge inward), every shape cuts out of its rx x ry box the region
// left of a curve x = X(y) that falls from rx at y = 0 to 0 at y = ry. A
// pixel's cut is then the integral over its rows of X(y) clamped to the
// pixel's columns, and the curve being symmetric, its inverse y = Y(x) has
// the same form, which splits that integral where X crosses a column line.
#include "host/corner_shape.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

enum CurveKind { CURVE_NOTCH, CURVE_BEVEL, CURVE_ROUND, CURVE_SCOOP, CURVE_CONVEX, CURVE_CONCAVE };

// The cut-out's boundary in the unit box: g falls from g(0) = 1 to g(1) = 0,
// and X(y) = rx * g(y / ry), Y(x) = ry * g(x / rx).
class CornerCurve {
public:
    CornerCurve(double rx, double ry, double k) : rx_(rx), ry_(ry) {
        if (k == 1) kind_ = CURVE_ROUND;
        else if (k == -1) kind_ = CURVE_SCOOP;
        else if (k == 0) kind_ = CURVE_BEVEL;
        else if (std::isinf(k)) kind_ = CURVE_NOTCH;  // square cuts nothing and never gets here
        else kind_ = k > 0 ? CURVE_CONVEX : CURVE_CONCAVE;
        exponent_ = std::pow(2.0, std::fabs(k));
    }

    double X(double y) const { return rx_ * Unit(y / ry_); }
    double Y(double x) const { return ry_ * Unit(x / rx_); }

    // The area of the cut-out between rows a and b, a <= b <= ry.
    double Area(double a, double b) const {
        if (b <= a) return 0;
        switch (kind_) {
        case CURVE_NOTCH: return rx_ * (b - a);
        case CURVE_BEVEL: return rx_ * ((b - a) - (b * b - a * a) / (2 * ry_));
        case CURVE_ROUND: return rx_ * (b - a) + rx_ * ry_ * (CircleArea(1 - b / ry_) - CircleArea(1 - a / ry_));
        case CURVE_SCOOP: return rx_ * ry_ * (CircleArea(b / ry_) - CircleArea(a / ry_));
        default: return Simpson(a, b);
        }
    }

private:
    double Unit(double t) const {
        t = std::min(1.0, std::max(0.0, t));
        switch (kind_) {
        case CURVE_NOTCH: return t < 1 ? 1 : 0;
        case CURVE_BEVEL: return 1 - t;
        case CURVE_ROUND:
        case CURVE_CONVEX: return 1 - std::pow(1 - std::pow(1 - t, exponent_), 1 / exponent_);
        default: return std::pow(1 - std::pow(t, exponent_), 1 / exponent_);
        }
    }

    // The integral of sqrt(1 - s^2) from 0 to t.
    static double CircleArea(double t) {
        t = std::min(1.0, std::max(-1.0, t));
        return (t * std::sqrt(1 - t * t) + std::asin(t)) / 2;
    }

    // Adaptive Simpson over X: the curve's slope is unbounded where it meets
    // the box's edge, so intervals are halved until their two halves agree
    // to far below a grey level. The tolerance halves with the interval but
    // stops at what doubles can tell apart in X of a few thousand pixels;
    // below that, halving would only chase rounding, everywhere at once.
    double Simpson(double a, double b) const {
        double fa = X(a), fm = X((a + b) / 2), fb = X(b);
        return SimpsonStep(a, b, fa, fm, fb, (b - a) * (fa + 4 * fm + fb) / 6, 1e-9, 30);
    }

    double SimpsonStep(double a, double b, double fa, double fm, double fb, double whole, double tolerance,
                       int depth) const {
        double m = (a + b) / 2, fl = X((a + m) / 2), fr = X((m + b) / 2);
        double left = (m - a) * (fa + 4 * fl + fm) / 6, right = (b - m) * (fm + 4 * fr + fb) / 6;
        double error = left + right - whole;
        if (depth <= 0 || std::fabs(error) <= 15 * tolerance) return left + right + error / 15;
        double half = std::max(tolerance / 2, 1e-12);
        return SimpsonStep(a, m, fa, fl, fm, left, half, depth - 1) +
               SimpsonStep(m, b, fm, fr, fb, right, half, depth - 1);
    }

    double rx_, ry_, exponent_ = 1;
    CurveKind kind_ = CURVE_ROUND;
};

// The integral over rows a..b (within the box) of min(X(y), c): X is at
// least c above Y(c) and below it beyond.
double CutUpTo(const CornerCurve &curve, double a, double b, double c) {
    double crossing = std::min(b, std::max(a, curve.Y(c)));
    return c * (crossing - a) + curve.Area(crossing, b);
}

// One pixel row of the box: the cut of column i is what the curve covers
// between column lines i and i + 1.
CoverageRow CoverRow(const CornerCurve &curve, int row, double ry, int columns) {
    double a = row, b = std::min(row + 1.0, ry);
    double widest = curve.X(a), narrowest = curve.X(b);
    CoverageRow result;
    // Whole pixels left of the curve are outside only when the row lies
    // wholly within the box.
    int first = b - a == 1 ? static_cast<int>(std::floor(narrowest)) : 0;
    int end = std::min(columns, static_cast<int>(std::ceil(widest)));
    result.outside = std::min(first, end);
    double below = CutUpTo(curve, a, b, result.outside);
    for (int i = result.outside; i < end; i++) {
        double next = CutUpTo(curve, a, b, i + 1.0);
        result.partial.push_back(std::min(1.0, std::max(0.0, 1 - (next - below))));
        below = next;
    }
    return result;
}

}  // namespace

double CornerCoverage::At(int column, int r) const {
    if (r < 0 || r >= rows || column < 0) return 1;
    const CoverageRow &line = row[r];
    if (column < line.outside) return 0;
    size_t index = static_cast<size_t>(column - line.outside);
    return index < line.partial.size() ? line.partial[index] : 1;
}

CornerCoverage CoverCorner(double rx, double ry, double k) {
    CornerCoverage coverage;
    if (!(rx > 0 && ry > 0) || k == std::numeric_limits<double>::infinity()) return coverage;
    CornerCurve curve(rx, ry, k);
    coverage.columns = static_cast<int>(std::ceil(rx));
    coverage.rows = static_cast<int>(std::ceil(ry));
    coverage.row.reserve(coverage.rows);
    for (int r = 0; r < coverage.rows; r++) coverage.row.push_back(CoverRow(curve, r, ry, coverage.columns));
    return coverage;
}

std::vector<double> CoverArea(const CornerRadii2D &radii, const CornerShapes &shapes, int width, int height) {
    std::vector<double> area(static_cast<size_t>(width) * height, 1.0);
    for (int c = 0; c < 4; c++) {
        CornerCoverage corner = CoverCorner(radii.rx[c], radii.ry[c], shapes.k[c]);
        bool left = c == CSS_TOP_LEFT || c == CSS_BOTTOM_LEFT, top = c == CSS_TOP_LEFT || c == CSS_TOP_RIGHT;
        for (int r = 0; r < corner.rows && r < height; r++) {
            const CoverageRow &line = corner.row[r];
            int y = top ? r : height - 1 - r;
            int end = std::min(width, line.outside + static_cast<int>(line.partial.size()));
            // Opposite and neighbouring corners never cut the same part of
            // a pixel, so their cuts add up.
            for (int column = 0; column < end; column++) {
                double &pixel = area[static_cast<size_t>(y) * width + (left ? column : width - 1 - column)];
                pixel = std::max(0.0, pixel - (1 - corner.At(column, r)));
            }
        }
    }
    return area;
}

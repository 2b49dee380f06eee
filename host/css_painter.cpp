/*
 * Cuts CSS-shaped corners into the band's held rows. Each corner's coverage is computed once. For
 * every held row, the share that the corners cut from each pixel is summed into a row buffer. That
 * buffer is then either blended toward the background colour or written as coverage. Held rows are
 * the top rows followed by the rows from bottomStart onward.
 */
#include "host/css_painter.h"

#include <algorithm>
#include <cmath>
#include <vector>

// The corners reach the tallest ry rounded up, e.g. 12.3 gives 13 rows.
int CssBandRows(const CornerRadii2D &radii) {
    double largest = 0;
    for (double ry : radii.ry) largest = std::max(largest, ry);
    return static_cast<int>(std::ceil(largest));
}

// Adds to cut the share of each pixel of image row y that corner c's shape
// leaves outside the element.
static void AddCornerCut(const CornerCoverage &corner, CssCorner c, int y, int width, int height,
                         std::vector<double> &cut) {
    bool top = c == CSS_TOP_LEFT || c == CSS_TOP_RIGHT, left = c == CSS_TOP_LEFT || c == CSS_BOTTOM_LEFT;
    // Row r in the corner's own frame: bottom corners count upward from the image's last row.
    int r = top ? y : height - 1 - y;
    if (r < 0 || r >= corner.rows) return;
    const CoverageRow &line = corner.row[r];
    // Pixels past the partial ones are wholly inside and cut nothing; the limit is clamped to the
    // width for narrow images.
    int end = std::min(width, line.outside + static_cast<int>(line.partial.size()));
    for (int column = 0; column < end; column++)
        cut[left ? column : width - 1 - column] += 1 - corner.At(column, r);
}

static unsigned char Nearest(double value) {
    // Rounds half up and clamps to a byte.
    return static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::floor(value + 0.5))));
}

// One held row (index) painted from its cuts, which it clears again.
static void PaintRow(RowBand &band, int index, std::vector<double> &cut, const unsigned char background[3],
                     bool transparent) {
    unsigned char *pixels = band.after.data() + 3 * static_cast<size_t>(band.width) * index;
    unsigned char *shares = transparent ? band.coverage.data() + static_cast<size_t>(band.width) * index : nullptr;
    for (int x = 0; x < band.width; x++) {
        // Cut must hold all four corners' shares before this runs. Clearing each used entry lets
        // the buffer serve the next row.
        if (cut[x] <= 0) continue;
        double inside = std::max(0.0, 1 - cut[x]);
        cut[x] = 0;
        if (transparent) {
            // With transparency the colour is left alone and only the coverage byte changes.
            shares[x] = Nearest(255 * inside);
            continue;
        }
        for (int channel = 0; channel < 3; channel++) {
            unsigned char &sample = pixels[3 * x + channel];
            // With inside 0.25, a sample of 200 and a background of 0, the result is Nearest(50) =
            // 50.
            sample = Nearest(inside * sample + (1 - inside) * background[channel]);
        }
    }
}

// The held row's row in the image.
static int ImageRowOf(const RowBand &band, int index) {
    // With topRows 10 and bottomStart 90, index 12 maps to image row 92.
    return index < band.topRows ? index : band.bottomStart + (index - band.topRows);
}

void PaintCssCorners(RowBand &band, const CornerRadii2D &radii, const CornerShapes &shapes, COLORREF background,
                     bool transparent) {
    CornerCoverage corners[4];
    for (int c = 0; c < 4; c++) corners[c] = CoverCorner(radii.rx[c], radii.ry[c], shapes.k[c]);
    // The lent rows are blue, green, red; the settings' colour 0x00BBGGRR.
    const unsigned char bgr[3] = {static_cast<unsigned char>(background >> 16 & 0xFF),
                                  static_cast<unsigned char>(background >> 8 & 0xFF),
                                  static_cast<unsigned char>(background & 0xFF)};
    int rows = HeldRowCount(band);
    band.coverage.clear();
    // Coverage starts at 255 (fully inside) for every held pixel, and only cut pixels are lowered.
    // Without transparency it stays empty.
    if (transparent) band.coverage.assign(static_cast<size_t>(rows) * band.width, 255);
    std::vector<double> cut(band.width, 0.0);
    for (int index = 0; index < rows; index++) {
        int y = ImageRowOf(band, index);
        for (int c = 0; c < 4; c++)
            AddCornerCut(corners[c], static_cast<CssCorner>(c), y, band.width, band.height, cut);
        PaintRow(band, index, cut, bgr, transparent);
    }
}

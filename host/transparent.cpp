/*
 * Splits a plug-in's effect into colour and alpha from two runs, one over a black background and
 * one over a white one. RunPluginForCoverage keeps the black result, reruns the plug-in over the
 * same lent rows, then passes each row's input, black and white results to SeparateCoverage, which
 * writes colour into band.after and alpha into band.coverage.
 */
#include "host/transparent.h"

#include <cstring>
#include <vector>

static unsigned char Clamped(int value) {
    return static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
}

void SeparateCoverage(const unsigned char *before, const unsigned char *black, const unsigned char *white, int width,
                      unsigned char *colour, unsigned char *coverage) {
    for (int x = 0; x < width; x++) {
        const unsigned char *in = before + 3 * x, *b = black + 3 * x, *w = white + 3 * x;
        unsigned char *out = colour + 3 * x;
        // A pixel both runs leave as it was keeps its input colour and stays fully opaque.
        if (memcmp(b, in, 3) == 0 && memcmp(w, in, 3) == 0) {
            memcpy(out, in, 3);
            coverage[x] = 255;
            continue;
        }
        int differences = (w[0] - b[0]) + (w[1] - b[1]) + (w[2] - b[2]);
        // Example: white minus black of 100, 100 and 101 sums to 301; (301 + 1) / 3 = 100, so
        // alpha is 155, and a black channel of 50 becomes (12750 + 77) / 155 = 82.
        int alpha = 255 - Clamped((differences + 1) / 3);
        coverage[x] = static_cast<unsigned char>(alpha);
        for (int c = 0; c < 3; c++) out[c] = alpha == 0 ? 0 : Clamped((b[c] * 255 + alpha / 2) / alpha);
    }
}

int RunPluginForCoverage(RowBand &band, const std::string &whiteDir, std::string *message, int radius) {
    // Copied now, because the second run overwrites band.after.
    std::vector<unsigned char> black = band.after;
    LendHeldRows(band);
    int result = PluginSession::Get().Run(band, whiteDir, message, radius);
    if (result != 1) return result;
    // The black run was over these same rows and asked for no other, and
    // the plug-in's rows depend only on the image's size and radius.
    if (band.missedRow >= 0) {
        *message = "the filter asked for a row the host does not hold";
        return 0;
    }
    int rows = HeldRowCount(band);
    size_t bgrBytes = 3 * static_cast<size_t>(band.width);
    band.coverage.assign(static_cast<size_t>(rows) * band.width, 255);
    std::vector<unsigned char> lent(bgrBytes);
    for (int r = 0; r < rows; r++) {
        size_t offset = bgrBytes * r;
        // The white row is copied because SeparateCoverage writes the colour over this same span
        // of band.after.
        std::vector<unsigned char> white(band.after.begin() + offset, band.after.begin() + offset + bgrBytes);
        LentRow(band, r, lent.data());
        SeparateCoverage(lent.data(), black.data() + offset, white.data(), band.width,
                         band.after.data() + offset, band.coverage.data() + static_cast<size_t>(band.width) * r);
    }
    return 1;
}

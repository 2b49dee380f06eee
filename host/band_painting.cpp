#include "host/band_painting.h"

#include <string>
#include <vector>

#include "host/css_painter.h"
#include "host/transparent.h"

void SizeCorners(const RoundJob &job, int width, int height, RoundJob *sized, SizedCorners *corners) {
    *sized = job;
    for (int &radius : corners->radii.radius) radius = kStoredRadius;
    if (job.painter == PAINT_AS_CSS) {
        corners->css = ResolveCorners(job.cssRadius, job.shapes, width, height);
        sized->radius = CssBandRows(corners->css);
        return;
    }
    if (job.radii.count == 0) return;
    corners->radii = ResolveRadii(job.radii, width, height);
    sized->radius = LargestRadius(corners->radii);
}

// The plug-in's message box text is two lines for a dialog; on one line of
// stderr it reads as one, followed by the numbers it is about.
static std::string RefusalText(int radius, const RowBand &band, std::string message) {
    std::string line;
    for (char c : message)
        if (c != '\n') line += c;
    return line + " (radius " + std::to_string(radius) + ", image " + std::to_string(band.width) + " x " +
           std::to_string(band.height) + ")";
}

// One run of the plug-in over the band at radius, and the second one that
// transparent corners need. A run that asked for a row the band does not
// hold stops there: its caller holds them all and runs again.
static int RunOnce(const RoundJob &job, RowBand &band, int radius, std::string *message) {
    int result = PluginSession::Get().Run(band, job.settingsDir, message, radius);
    if (result == 1 && job.transparent && band.missedRow < 0)
        result = RunPluginForCoverage(band, job.whiteSettingsDir, message, radius);
    return result;
}

// One run per distinct radius, from the largest down (a refusal comes before
// any work), over the rows as lent, and each corner taken from its own
// radius's run. Below 2 the plug-in changes nothing (its one step lies
// outside the area) and no image is too small for it, so such a corner
// keeps its rows as lent without a run. *runRadius is the radius of the last
// run, for a refusal's message.
static int RunPerCorner(const RoundJob &job, const CornerRadii &corners, RowBand &band, std::string *message,
                        int *runRadius) {
    std::vector<unsigned char> after = band.after;
    std::vector<unsigned char> coverage(job.transparent ? band.after.size() / 3 : 0, 255);
    for (int radius = LargestRadius(corners); radius >= 2; radius = NextRadiusBelow(corners, radius)) {
        *runRadius = radius;
        LendHeldRows(band);
        int result = RunOnce(job, band, radius, message);
        if (result != 1 || band.missedRow >= 0) return result;
        for (int c = 0; c < 4; c++)
            if (corners.radius[c] == radius) TakeCorner(band, static_cast<Corner>(c), after, coverage);
    }
    band.after.swap(after);
    band.coverage.swap(coverage);
    return 1;
}

// corners holds kStoredRadius everywhere for a job without a radius list.
static int RunPlugin(const RoundJob &job, const CornerRadii &corners, RowBand &band, std::string *message,
                     int *runRadius) {
    *runRadius = corners.radius[0] == kStoredRadius ? job.radius : corners.radius[0];
    if (!SameInEveryCorner(corners)) return RunPerCorner(job, corners, band, message, runRadius);
    return RunOnce(job, band, corners.radius[0], message);
}

static BandPainting RunPluginOverBand(const RoundJob &job, const CornerRadii &corners, RowBand &band,
                                      Failure *failure) {
    std::string message;
    int radius = 0;
    int result = RunPlugin(job, corners, band, &message, &radius);
    if (band.missedRow >= 0 && !HoldsWholeImage(band)) return BAND_WANTS_EVERY_ROW;
    if (result == 1) return BAND_PAINTED;
    if (message.empty()) Fail(failure, FAILURE_OUT_OF_MEMORY, "the filter failed (out of memory)");
    else
        Fail(failure, result == kSettingsNotWritten ? FAILURE_CANNOT_WRITE : FAILURE_REFUSED_BY_PLUGIN,
             RefusalText(radius, band, message));
    return BAND_NOT_PAINTED;
}

BandPainting PaintBand(const RoundJob &job, const SizedCorners &corners, RowBand &band, Failure *failure) {
    switch (job.painter) {
    case PAINT_BY_PLUGIN: return RunPluginOverBand(job, corners.radii, band, failure);
    case PAINT_AS_CSS:
        PaintCssCorners(band, corners.css, job.shapes, job.background, job.transparent);
        return BAND_PAINTED;
    }
    return BAND_NOT_PAINTED;
}

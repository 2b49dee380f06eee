// The corners painted into a band: the one seam between the two painters
// (the plug-in's FilterProc through PluginSession, or the host's CSS
// painter), which a still picture's road and an animation's road, frame by
// frame, both call. The rest of a road sees only the band they leave.
#pragma once

#include "host/corner_radii.h"
#include "host/corner_shape.h"
#include "host/failure.h"
#include "host/plugin_host.h"
#include "host/round_file.h"

// What a job paints on a picture of one size.
struct SizedCorners {
    CornerRadii radii;      // each corner's radius, kStoredRadius everywhere without a list
    CornerRadii2D css = {}; // the corners CSS draws, in pixels, for PAINT_AS_CSS
};

// The job's corners on a picture of width x height pixels: max and N% of its
// sides, CSS's corners scaled down to them. *sized is the job with the
// radius that decides the rows held: a list's largest, or CSS's largest
// vertical radius.
void SizeCorners(const RoundJob &job, int width, int height, RoundJob *sized, SizedCorners *corners);

enum BandPainting {
    BAND_PAINTED,
    // The plug-in asked for a row the band does not hold: the caller holds
    // every row and paints again, so that the result is still right.
    BAND_WANTS_EVERY_ROW,
    BAND_NOT_PAINTED,  // *failure says why
};

// Paints the corners into band's lent rows (band.after, and band.coverage
// for transparent corners), its raw rows as the picture has them.
BandPainting PaintBand(const RoundJob &job, const SizedCorners &corners, RowBand &band, Failure *failure);

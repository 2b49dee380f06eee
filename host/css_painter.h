// The host's own painter: the corners as CSS draws them (host/corner_shape.h),
// painted over the held rows instead of a run of the plug-in. It leaves the
// band as the plug-in's runs do, so that the writers and the keepers that
// follow see no difference between the two painters: band.after holds each
// pixel's colour, band.coverage (transparent corners only) its share of the
// image, and a pixel outside every corner's box is left as it was lent.
#pragma once

#include "host/corner_shape.h"
#include "host/plugin_host.h"

// The rows each end of the image must hold: the largest vertical radius,
// rounded up, since a corner's box covers every row it reaches into.
int CssBandRows(const CornerRadii2D &radii);

// Paints each corner's box of the held rows from its exact coverage c, the
// share of the pixel inside the element. Over a background (background as
// the settings hold it, 0x00BBGGRR) the pixel becomes c * pixel +
// (1 - c) * background in the lent samples, as a browser composites them
// (no linearisation), rounded to nearest. Transparent, its colour is kept
// and band.coverage gets round(255 * c), which the writers multiply its
// alpha by. Where boxes meet in an odd middle, their cuts add up.
void PaintCssCorners(RowBand &band, const CornerRadii2D &radii, const CornerShapes &shapes, COLORREF background,
                     bool transparent);

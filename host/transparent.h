// Transparent corners, taken from the plug-in itself: it runs once with a
// black background and once with a white one over the same held rows. Where
// it blends a pixel of the image with the background by a share of
// background s (0 to 255), the two results are image * (255 - s) / 255 and
// that plus s, so their difference is s; the pixel's alpha is 255 - s, and
// its colour the black result divided by that alpha. A pixel both runs leave
// as it was is left alone, fully opaque.
#pragma once

#include <string>

#include "host/plugin_host.h"

// band.after holds the plug-in's result with a black background. Runs it
// again over the rows as they were lent, with the settings in whiteDir (the same but a white
// background), then leaves in band.after the colour of every pixel and in
// band.coverage its alpha. Returns FilterProc's result, as PluginSession::Run.
// radius as PluginSession::Run takes it.
int RunPluginForCoverage(RowBand &band, const std::string &whiteDir, std::string *message,
                         int radius = kStoredRadius);

// One row of width pixels (blue, green, red): the input, the black and the
// white results in, the colour and the alpha (one byte a pixel) out.
// The three channels' differences can disagree by the plug-in's rounding
// (it truncates each channel's blend on its own); the background share is
// their rounded mean. The colour is rounded and kept within 255; where alpha
// is 0 it is black.
void SeparateCoverage(const unsigned char *before, const unsigned char *black, const unsigned char *white, int width,
                      unsigned char *colour, unsigned char *coverage);

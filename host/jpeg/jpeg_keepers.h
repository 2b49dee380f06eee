// The JPEG's keepers (host/keeper.h): its coded data copied where nothing
// changed (host/jpeg/jpeg_scan_copy.h), else its coefficients with only the
// changed blocks coded anew (host/jpeg/jpeg_coefficients.h).
#pragma once

#include <memory>
#include <string>

#include "host/jpeg/jpeg_codec.h"
#include "host/keeper.h"

struct KeptJpeg {
    bool held = false;              // band holds the rows, decoded from what is kept
    std::unique_ptr<Keeper> keeper; // null: nothing kept
    KeeperMiss miss = KEEPER_MISS_NONE;
};

// Reads the JPEG file path for the first keeper that takes it: the coded
// data when it can be copied, else the coefficients. Fills band, header and
// metadata as ReadJpegScanCopy and ReadJpegCoefficients do.
KeptJpeg KeepJpeg(const std::string &path, int radius, bool wholeImage, long long maxPixels, RowBand &band,
                  JpegHeader *header, JpegMetadata *metadata);

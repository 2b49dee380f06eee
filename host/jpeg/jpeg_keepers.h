// The JPEG's keepers (host/keeper.h): its coded data copied where nothing
// changed (a sequential file's one scan, host/jpeg/jpeg_scan_copy.h; a
// progressive file's scans, host/jpeg/jpeg_progressive_copy.h), else its
// coefficients with only the changed blocks coded anew
// (host/jpeg/jpeg_coefficients.h).
#pragma once

#include <memory>
#include <string>

#include "host/jpeg/jpeg_codec.h"
#include "host/keeper.h"

// Read in place of the decoder: the coded data when it can be copied, else
// the coefficients.
extern const KeeperRoad kJpegKeeperRoad;

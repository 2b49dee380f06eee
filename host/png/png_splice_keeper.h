// The PNG's keeper (host/keeper.h): a result whose unchanged rows keep their
// compressed data, copied from the input, with only the rows around the
// changes compressed anew (host/png/png_splice.h).
#pragma once

#include <memory>

#include "host/keeper.h"
#include "host/png/png_splice.h"

// Read beside the decoder: the splice's scan reads the held rows, inflating
// the image data once, and libpng the chunks after it.
extern const KeeperRoad kPngKeeperRoad;

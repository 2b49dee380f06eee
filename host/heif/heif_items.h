// What libheif 1.15 does not tell about a HEIF file's items, read from the
// file's own boxes (its top-level meta box: iinf and iloc).
#pragma once

#include <cstddef>

// Whether every coded picture item (AV1 or HEVC) has coded bytes: at least
// one extent of non-zero length in iloc. libheif hands an empty item to its
// decoder as it is, and its dav1d decoder then leaks dav1d's empty data
// block. False too when iinf or iloc cannot be read within the file.
bool EveryPictureItemHasData(const unsigned char *file, size_t size);

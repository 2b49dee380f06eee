// What libheif 1.15 does not tell about a HEIF file's items, read from the
// file's own boxes (its top-level meta box: pitm, iinf, iloc, iref, ipco and
// ipma).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Whether every coded picture item (AV1 or HEVC) has coded bytes: at least
// one extent of non-zero length in iloc. libheif hands an empty item to its
// decoder as it is, and its dav1d decoder then leaks dav1d's empty data
// block. False too when iinf or iloc cannot be read within the file.
bool EveryPictureItemHasData(const unsigned char *file, size_t size);

// One transformative property of an item, in the order ipma lists them,
// which is the order they apply in: 'r' irot (value: quarter turns
// anti-clockwise, 0 to 3), 'm' imir (value: its axis bit as libheif 1.15
// reads it, 0 the rows top to bottom, 1 each row left to right), 'c' clap.
struct HeifTransform {
    char kind;
    int value;
    bool operator==(const HeifTransform &other) const { return kind == other.kind && value == other.value; }
};

struct HeifItemTransforms {
    std::vector<HeifTransform> primary;  // the primary item's
    bool alpha = false;                  // the primary item has an alpha auxiliary item (iref auxl, auxC)
    uint32_t alphaId = 0;                // the first such item
    std::vector<HeifTransform> alphaTransforms;
};

// libheif 1.15 applies an item's own transforms to it alone: an alpha item
// that does not carry its picture's rotation (as libavif wrote it before
// 1.3) is either not taken as the alpha at all (a quarter turn: the sizes
// differ) or merged unturned. False when the boxes cannot be read.
bool ReadHeifTransforms(const unsigned char *file, size_t size, HeifItemTransforms *transforms);

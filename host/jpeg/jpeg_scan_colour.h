// The scan copy of a gray file whose result has colour. Its result is
// written as YCbCr with every component sampled 1 x 1: the luma blocks are the
// gray file's (coded again with its own Huffman tables, so with the same
// codes), the chroma blocks are zero, which decodes to Cb = Cr = 128 and so to
// exactly the gray the file had, except in the changed blocks, which are
// coded from the result's colour with the gray's quantisation table for all
// three components.
#pragma once

#include <cstdio>
#include <string>

#include "host/jpeg/jpeg_scan_plan.h"

namespace scan_copy {

// The chroma's coding: libjpeg's standard chroma Huffman tables.
struct ColourCoding {
    JHUFF_TBL chromaDc, chromaAc;
    HuffmanTable dcTable, acTable;
};

// Codes the changed blocks of the stretches as colour: the luma into each
// stretch's held blocks, the chroma beside them. False when the gray's
// Huffman tables lack a code the luma needs.
bool RecodeColour(ScanFile &file, ScanPlan &plan, ColourCoding &colour, const RowBand &band);
// Writes the file: the input's header with the colour frame and tables,
// and every MCU of the input decoded again and coded as colour.
bool WriteColour(const ScanFile &file, const ScanPlan &plan, const ColourCoding &colour, FILE *out,
                 std::string *error);

}  // namespace scan_copy

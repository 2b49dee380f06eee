// Writing a progressive scan again: the units a stretch covers coded anew from
// the held blocks (as libjpeg's progressive encoder codes them, end-of-band
// runs and correction bits included), and the coded data between them copied,
// with the end-of-band runs that cross a cut coded again to end at it.
#pragma once

#include "host/jpeg/jpeg_progressive_scan.h"

namespace progressive_copy {

// Codes the scan's regions from the held blocks into their coded bits, and
// checks that the runs the copies end and start have codes. False when a
// symbol lacks a code in the input's tables, or a value is past the coding.
bool CodeScanRegions(ProgressiveFile &file, ProgressiveScan &scan);

// Writes the scan's data: the copies and the regions' coded bits, padded to
// a byte.
bool WriteScanData(const ProgressiveScan &scan, scan_copy::ByteSource &source, scan_copy::ScanWriter &writer);

}  // namespace progressive_copy

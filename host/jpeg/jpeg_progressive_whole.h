// A scan of a progressive file coded anew whole: when its Huffman tables, made for the input's data, lack a code its
// stretches' new blocks need, the scan is decoded again unit by unit and coded
// with tables made for the result (every unit outside the stretches as the
// input has it, those inside from the held blocks), written in a DHT before
// the scan; the input's tables are written again after it, for the scans
// that follow. Only that scan is coded anew; the others are still copied.
#pragma once

#include <string>

#include "host/jpeg/jpeg_progressive_scan.h"

namespace progressive_copy {

// Counts the scan's symbols as it would be coded whole, and makes its
// tables (scan.whole...). False when the scan cannot be coded whole (a
// value past the coding).
bool PlanWholeScan(ProgressiveFile &file, ProgressiveScan &scan);

// The DHT that defines tables for the scan's components: the whole scan's,
// or the input's (to write after it).
std::string WholeScanTables(const ProgressiveScan &scan, bool whole);

// Writes the scan's data coded whole, padded to a byte.
bool WriteWholeScan(ProgressiveFile &file, const ProgressiveScan &scan, scan_copy::ScanWriter &writer);

}  // namespace progressive_copy

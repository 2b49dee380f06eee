// Decoding the scan copy's input: the whole scan once, to check it and to note
// where its parts are; the held iMCU rows' blocks again, a few rows at a time,
// from where their rows start; and the band's pixels from those blocks.
#pragma once

#include "host/jpeg/jpeg_scan_plan.h"

namespace scan_copy {

// Decodes every MCU of the scan, to check it and to find where its parts
// are: notes the plan's marks and where each held iMCU row starts, and keeps
// the stretches' blocks when they are kept. The scan must end with the
// file's EOI right after its last MCU.
bool DecodeScan(const ScanFile &file, ScanPlan &plan);

// Decodes the input's MCUs again, from the first of held iMCU row rows.end
// to endMcu - 1, into rows after those it holds. False when the data is no
// longer what DecodeScan found.
bool DecodeMcus(const ScanFile &file, const HeldStretch &stretch, int endMcu, BlockRows &rows);

// Decodes the stretch's rows into the band's held rows, and the others into
// the stretch.
bool DecodeStretch(ScanFile &file, bool keepBlocks, HeldStretch &stretch, RowBand &band);

}  // namespace scan_copy

// Coding the scan copy's stretches anew: the blocks that cover a changed
// pixel are coded by libjpeg from the rows as the plug-in left them, with the
// input's tables; every block of the stretch is then coded with the input's
// Huffman tables, for a check, for coded bits kept, or for the file.
#pragma once

#include "host/jpeg/jpeg_scan_plan.h"

namespace scan_copy {

// Codes the stretches' segments anew, into coded bits kept for the file
// where the memory budget has room for them, else only to check that the
// input's Huffman tables hold every code they need. False when they do not.
bool RecodeSegments(ScanFile &file, ScanPlan &plan, const RowBand &band);
// Codes a stretch's segment into the file (one RecodeSegments kept no coded
// bits for), as RecodeSegments did.
bool CodeStretchInto(ScanFile &file, ScanPlan &plan, const Segment &segment, const RowBand &band,
                     ScanWriter &writer);

}  // namespace scan_copy

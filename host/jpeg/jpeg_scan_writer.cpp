/*
 * Holds the zigzag flag tables that NonzeroInZigzagOrder looks up byte by byte.
 */
#include "host/jpeg/jpeg_scan_writer.h"

namespace scan_copy {

const ZigzagFlags kZigzagFlags;

}  // namespace scan_copy

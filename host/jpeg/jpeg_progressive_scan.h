// The progressive copy's reading of its input: the scans as the file lays
// them out (each with its components, its band of coefficients, its bit of
// approximation, its Huffman tables and restart interval, and where its coded
// data lies), and one decode of every scan that checks it, keeps the blocks of
// the rows around the band, and notes, where the copy cuts each scan, the bit
// at which a unit's data starts and the end-of-band run that crosses it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "host/jpeg/jpeg_band.h"
#include "host/jpeg/jpeg_huffman.h"
#include "host/jpeg/jpeg_mcu_walk.h"
#include "host/jpeg/jpeg_scan_reader.h"
#include "host/jpeg/jpeg_scan_writer.h"

namespace progressive_copy {

using scan_copy::BitPosition;
using scan_copy::CodedBits;
using scan_copy::HuffmanTable;
using scan_copy::McuLayout;

// A Huffman table a scan names: for coding, and a look-up of the next
// kFastBits bits for decoding (a code's length << 8 | its symbol; 0 for the
// start of a longer code).
struct ScanTable {
    JHUFF_TBL source;  // as the file defines it
    HuffmanTable coding;
    std::vector<uint16_t> lookup;
};

// Where the copy cuts a scan: the unit (an MCU of an interleaved scan, a
// block of a scan of one component) whose data starts there.
struct UnitMark {
    int unit = 0;
    BitPosition start;      // the unit's first bit, past a restart marker before it
    BitPosition endBefore;  // where the unit before it ends: before a restart's padding, else start
    // The end-of-band run the unit is in, if any: the blocks it has left,
    // the unit itself included (0: none), and the run (ProgressiveScan::runs).
    int eobRun = 0;
    int run = -1;
    int predictors[MAX_COMPS_IN_SCAN] = {};  // the DC predictors at the unit
};

// An end-of-band run that a mark falls in: its first block (whose data
// holds its code), where that code starts and where its extra bits end, and
// where each later block's data starts (a refinement's correction bits),
// so that the run can be cut at any of its blocks.
struct RunNote {
    int first = 0;
    BitPosition code, data;
    std::vector<BitPosition> blocks;  // of blocks first + 1 on
    BitPosition At(int block) const { return block == first ? data : blocks[block - first - 1]; }
};

// The units a band's stretch covers in one scan, coded anew: first to end - 1.
struct Region {
    int first = 0, end = 0;
    int stretch = 0;
    std::unique_ptr<CodedBits> coded;  // once planned
};

// One scan of the input.
struct ProgressiveScan {
    int64_t dataStart = 0;  // its entropy-coded data, up to the marker after it
    int64_t dataEnd = 0;
    int count = 0;                         // components
    int component[MAX_COMPS_IN_SCAN] = {};  // frame indices
    const ScanTable *dc[MAX_COMPS_IN_SCAN] = {}, *ac[MAX_COMPS_IN_SCAN] = {};
    int dcSlot[MAX_COMPS_IN_SCAN] = {}, acSlot[MAX_COMPS_IN_SCAN] = {};  // their numbers
    // A scan whose tables lack a code its stretches need is coded anew
    // whole, with tables made for it, written before it (and the input's
    // after it): those tables, by the scan's component.
    bool whole = false;
    const ScanTable *wholeDc[MAX_COMPS_IN_SCAN] = {}, *wholeAc[MAX_COMPS_IN_SCAN] = {};
    // A refinement of AC coefficients: which coefficients of its
    // component's blocks the scans before it made nonzero (as
    // ComponentGeometry::nonzero then), which coding it anew whole needs.
    std::vector<uint64_t> history;
    int64_t HeaderStart() const { return dataStart - 2 - (6 + 2 * count); }
    int Ss = 0, Se = 0, Ah = 0, Al = 0;
    McuLayout layout;  // units: MCUs, or one component's blocks row by row
    std::vector<UnitMark> marks;  // in unit order
    std::vector<RunNote> runs;
    BitPosition end;              // where the last unit's data ends
    std::vector<Region> regions;
    bool Interleaved() const { return count > 1; }
    bool Dc() const { return Ss == 0; }
};

// A block of quantised coefficients, in natural order.
struct Block {
    JCOEF coefficients[DCTSIZE2];
};

// A component's blocks as libjpeg's arrays hold them: rows and columns of
// whole MCUs; its real blocks, which a scan of it alone covers.
struct ComponentGeometry {
    int h = 1, v = 1;
    int columns = 0, rows = 0;             // whole MCUs
    int widthInBlocks = 0, heightInBlocks = 0;
    // For each block row, its blocks when a stretch holds it (whole MCUs
    // wide), else empty.
    std::vector<std::vector<Block>> held;
    // For each block, a bit for each coefficient (zigzag order) that the
    // scans so far have made nonzero: what a refinement scan's data means.
    std::vector<uint64_t> nonzero;
};

struct ProgressiveFile {
    // The input, closed after header is destroyed (declared first).
    std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};
    int64_t fileSize = 0;
    LibjpegReader header;
    std::vector<JpegMarker> markers;  // as the header's markers are read
    std::deque<ScanTable> tables;  // every table the file defines, built
    std::vector<ProgressiveScan> scans;
    int64_t endMarker = 0;  // the EOI after the last scan
    std::vector<ComponentGeometry> components;
    ImcuRows imcu;
    int mcusPerRow = 0;
    std::vector<BandStretch> stretches;
    const jpeg_decompress_struct &Info() const { return header.info; }
};

// A progressive Huffman-coded 8-bit file of gray (unsampled), YCbCr or RGB,
// with quantisation tables of 8 bits: what the copy takes.
bool ProgressiveCopyable(const jpeg_decompress_struct &info);
// Reads the scans' headers and the markers between them, from the first
// scan's data (at scanStart) to the EOI; the first scan's header is the one
// libjpeg read. False for anything the copy does not take: a progression that
// libjpeg would call bogus, or that stops before every coefficient's last
// bit, a table a scan lacks, another frame or a DNL.
bool ParseProgressiveScans(ProgressiveFile &file, int64_t scanStart);
// Builds a table as the file would define it (null for one libjpeg would
// refuse), kept with the file's.
const ScanTable *AddTable(ProgressiveFile &file, const JHUFF_TBL &table, bool dc);

// Sizes each component's blocks and plans the regions of each scan that the
// stretches cover.
void PlanProgressiveRegions(ProgressiveFile &file, const std::vector<BandStretch> &stretches);
// Decodes every scan once: checks it, keeps the stretches' blocks and notes
// the marks that the copy and the regions need. False on anything odd.
bool DecodeProgressiveScans(ProgressiveFile &file);

// The mark of a unit the plan asked for.
const UnitMark &MarkOf(const ProgressiveScan &scan, int unit);
// A held block of component c, by its row and column of blocks.
inline Block &HeldBlock(ProgressiveFile &file, int c, int row, int column) {
    return file.components[c].held[row][column];
}

}  // namespace progressive_copy

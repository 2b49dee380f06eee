// The scan copy's records: the input as parsed (ScanFile), what is coded
// anew and what is copied (ScanPlan), and the blocks and stretches they hold;
// with the planning that fills them from the header and the band.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "host/jpeg/jpeg_band.h"
#include "host/jpeg/jpeg_huffman.h"
#include "host/jpeg/jpeg_mcu_walk.h"
#include "host/jpeg/jpeg_scan_reader.h"
#include "host/jpeg/jpeg_scan_writer.h"
#include "host/memory_budget.h"

namespace scan_copy {

// A block of quantised coefficients, in natural order.
struct Block {
    JCOEF coefficients[DCTSIZE2];
};

// A component of the scan: its sampling, its tables, its blocks a row.
struct ScanComponent {
    int index = 0;    // in the frame (comp_info)
    int h = 1, v = 1;
    int columns = 0;  // blocks in a row of whole MCUs
    const HuffmanTable *dc = nullptr, *ac = nullptr;
};

// The blocks of consecutive iMCU rows, the whole width of each: iMCU rows
// first to end - 1, the last whole or not.
struct BlockRows {
    int first = 0, end = 0;
    std::vector<std::vector<Block>> blocks;  // per frame component, rows of whole MCUs
    JCOEF *At(const ScanComponent &component, int mcuRow, int mcuColumn, int y, int x) {
        size_t row = static_cast<size_t>(mcuRow - first) * component.v + y;
        return blocks[component.index][row * component.columns + mcuColumn * component.h + x].coefficients;
    }
    // Empties the rows, keeping their memory, to hold iMCU rows from first
    // on (of componentCount frame components).
    void Start(size_t componentCount, int firstRow);
    // Holds iMCU rows up to endRow - 1, the new blocks zero.
    void Grow(const std::vector<ScanComponent> &components, int endRow);
    // Drops the whole rows before iMCU row firstRow, which it holds.
    void DropBefore(const std::vector<ScanComponent> &components, int firstRow);
};

// Where an iMCU row's coded data starts in the input (past a restart marker
// before it), and the DC predictors there: what decoding the row again
// needs.
struct RowStart {
    BitPosition position;
    int predictors[MAX_COMPS_IN_SCAN] = {};
};

// The iMCU rows of the band (BandStretch): firstMcuRow to endMcuRow - 1 are
// coded anew. Their blocks are not held: they are decoded again from the
// input a few iMCU rows at a time, when their pixels are decoded and when
// they are coded anew, so that what is held grows with the width, not with
// the radius; but a small band's are kept from the scan's first reading on,
// which costs less time than decoding them again and little memory.
// Their neighbours heldFirst to heldEnd - 1 take part: besides decoding
// their pixels, they give the DC coefficients that come before and after.
struct HeldStretch : BandStretch {
    explicit HeldStretch(const BandStretch &stretch) : BandStretch(stretch) {}
    std::vector<RowStart> starts;  // of iMCU rows heldFirst to heldEnd - 1
    // The stretch's decoded rows that the band does not hold (the rest of
    // the iMCU rows around its held rows), top to bottom.
    std::vector<unsigned char> unheld;
    // A small band (ScanPlan::keepBlocks): the blocks of iMCU rows
    // heldFirst to heldEnd - 1, decoded once and kept for both passes; the
    // changed ones are replaced in them as they are coded anew, each time
    // with the same blocks.
    BlockRows blocks;
    // A gray file gaining colour: the blocks of iMCU rows heldFirst to
    // heldEnd - 1, and their chroma blocks, zero (neutral) but in the
    // changed blocks.
    BlockRows held;
    std::vector<Block> cb, cr;
};

// A stretch of MCUs of the output: coded anew from a held stretch, or copied.
struct Segment {
    int first = 0, end = 0;  // MCUs
    int stretch = -1;        // the held stretch coded anew; -1 for a copy
    // A stretch coded anew: its coded data, when the memory budget had room
    // for it (else it is coded again as the file is written).
    std::unique_ptr<CodedBits> coded;
};

// Where an MCU's coded data starts in the input, and where the data of the
// MCU before it ends (before the padding and marker of a restart).
struct McuMark {
    int mcu = 0;
    BitPosition start, endBefore;
};

// The stretch's iMCU rows are decoded and coded anew this many at a time,
// so that their blocks, and libjpeg's copy of them, are a few rows', not the
// stretch's.
const int kChunkMcuRows = 4;

// The input as parsed: the file, libjpeg's reading of its header (for
// libjpeg's coding of the changed rows), where its scan starts, the scan's
// components with their tables, and its MCUs.
struct ScanFile {
    // The input, closed after header is destroyed (declared first).
    std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};
    int64_t fileSize = 0;
    LibjpegReader header;
    int64_t scanStart = 0;            // the first byte of the entropy-coded data
    std::vector<JpegMarker> markers;  // as the header's markers are read
    HuffmanTable dcTables[NUM_HUFF_TBLS], acTables[NUM_HUFF_TBLS];
    std::vector<ScanComponent> components;  // in the scan's order
    McuLayout layout;
    ImcuRows imcu;
    const jpeg_decompress_struct &Info() const { return header.info; }
};

// What the output is made of: the stretches around the band, coded anew,
// and the segments between them, copied, with the positions in the input
// that the copy needs.
struct ScanPlan {
    std::vector<HeldStretch> stretches;
    // The band's blocks are few enough to be decoded once and kept (each
    // stretch's blocks), not decoded again a few iMCU rows at a time.
    bool keepBlocks = false;
    std::vector<Segment> segments;
    MemoryReservation codedMemory;  // the segments' coded data, at most
    std::vector<McuMark> marks;
    BitPosition scanEnd;  // where the last MCU's data ends
};

// One scan of every component, sequential and Huffman-coded, 8 bits, of a
// colour space roundcorners codes again; tables the coding can use.
bool CopyableCoding(const jpeg_decompress_struct &info);
// The scan's components, their tables and its MCUs, from the header read;
// false for tables the coding cannot use, or too many MCUs.
bool ParseScan(ScanFile &file);
// The stretches that hold the band's rows, then the output's segments: each
// stretch and the MCU after it coded anew (its DC difference is against a
// block that may change), the MCUs between copied; and the marks the copy
// needs.
void PlanSegments(const ScanFile &file, const RowBand &band, ScanPlan &plan);
const McuMark &MarkOf(const ScanPlan &plan, int mcu);

// Copies the input's coded data from from to to at the writer's bit
// position, its byte stuffing redone; no marker between them, unless from
// starts a byte and the writer is at one (then the bytes are copied as they
// are, restart markers included).
bool CopyBits(ByteSource &source, BitPosition from, BitPosition to, ScanWriter &writer);

// The iMCU rows the band's stretches span with their neighbours, at most.
size_t BandMcuRows(const ScanFile &file, int radius, bool wholeImage);
size_t BlockBytesPerMcuRow(const ScanFile &file);
// What the job holds besides the band's rows (see HeldBytes): the blocks
// of a few iMCU rows and libjpeg's copy of them, or the band's blocks kept
// and libjpeg's copy of a stretch's, or for a gray file (which may gain
// colour) the stretches' blocks with their chroma.
size_t ScanHeldBytes(const ScanFile &file, bool keepBlocks, int radius, bool wholeImage, size_t rawBytes,
                     const JpegMetadata &metadata);

}  // namespace scan_copy

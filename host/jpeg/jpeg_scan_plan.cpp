/*
 * Turns the header libjpeg read into the scan copy's plan: CopyableCoding checks the coding,
 * ParseScan fills the scan's components, their built Huffman tables and the MCU layout, and
 * PlanSegments then splits the MCUs into stretches coded anew and copied segments, with the marks
 * each copy needs. PlanSegments relies on the layout and iMCU rows that ParseScan sets. BlockRows
 * keeps, per frame component, the blocks of a window of iMCU rows that grows at its end and is
 * trimmed from its front. The size functions estimate what a job holds from the same layout.
 */
#include "host/jpeg/jpeg_scan_plan.h"

#include <algorithm>

namespace scan_copy {

void BlockRows::Start(size_t componentCount, int firstRow) {
    first = end = firstRow;
    // Every frame component gets a vector, so At can index by frame index even for components not
    // in the scan; clear keeps their memory.
    blocks.resize(componentCount);
    for (std::vector<Block> &component : blocks) component.clear();
}

void BlockRows::Grow(const std::vector<ScanComponent> &components, int endRow) {
    for (const ScanComponent &component : components)
        blocks[component.index].resize(static_cast<size_t>(endRow - first) * component.v * component.columns);
    end = endRow;
}

void BlockRows::DropBefore(const std::vector<ScanComponent> &components, int firstRow) {
    for (const ScanComponent &component : components) {
        std::vector<Block> &rows = blocks[component.index];
        // Erasing from the front keeps At's index, (mcuRow - first) * v + y, right once first is
        // moved on; firstRow must lie between first and end.
        rows.erase(rows.begin(),
                   rows.begin() + static_cast<ptrdiff_t>(firstRow - first) * component.v * component.columns);
    }
    first = firstRow;
}

bool CopyableCoding(const jpeg_decompress_struct &info) {
    if (info.progressive_mode || info.arith_code || info.data_precision != 8) return false;
    if (info.comps_in_scan != info.num_components || info.Ss != 0 || info.Se != DCTSIZE2 - 1 || info.Ah != 0 ||
        info.Al != 0)
        return false;
    return JpegComponentsCopyable(info);
}

// A table the scan names, built once however many components use it; null
// for one the coding cannot use.
static const HuffmanTable *BuiltTable(const JHUFF_TBL &table, bool dc, HuffmanTable *built) {
    // dcTables and acTables are indexed by table number, so a table that several components name
    // is built only once.
    if (!built->defined && !BuildHuffmanTable(table, dc, built)) return nullptr;
    return built;
}

bool ParseScan(ScanFile &file) {
    const jpeg_decompress_struct &info = file.Info();
    int maxH = info.max_h_samp_factor;
    int width = static_cast<int>(info.image_width);
    file.imcu = ImcuRowsOf(info);
    McuLayout &layout = file.layout;
    // Ceiling division by the MCU width: width 1000 with maxH 2 gives 16-pixel MCUs and (1000 +
    // 15) / 16 = 63 per row.
    layout.mcusPerRow = (width + maxH * DCTSIZE - 1) / (maxH * DCTSIZE);
    // The product must fit an int before mcuCount is formed from it.
    if (static_cast<int64_t>(layout.mcusPerRow) * file.imcu.count > 0x7FFFFFFF) return false;
    layout.mcuCount = layout.mcusPerRow * file.imcu.count;
    layout.restartInterval = static_cast<int>(info.restart_interval);
    for (int i = 0; i < info.comps_in_scan; i++) {
        const jpeg_component_info *component = info.cur_comp_info[i];
        ScanComponent scan;
        // The pointer difference from comp_info gives the component's frame index, which BlockRows
        // uses.
        scan.index = static_cast<int>(component - info.comp_info);
        scan.h = component->h_samp_factor;
        scan.v = component->v_samp_factor;
        scan.columns = layout.mcusPerRow * scan.h;
        int dc = component->dc_tbl_no, ac = component->ac_tbl_no;
        // Table numbers are checked before they index the header's table arrays.
        if (dc < 0 || dc >= NUM_HUFF_TBLS || ac < 0 || ac >= NUM_HUFF_TBLS) return false;
        if (info.dc_huff_tbl_ptrs[dc] == nullptr || info.ac_huff_tbl_ptrs[ac] == nullptr) return false;
        scan.dc = BuiltTable(*info.dc_huff_tbl_ptrs[dc], true, &file.dcTables[dc]);
        if (scan.dc == nullptr) return false;
        scan.ac = BuiltTable(*info.ac_huff_tbl_ptrs[ac], false, &file.acTables[ac]);
        if (scan.ac == nullptr) return false;
        file.components.push_back(scan);
    }
    return true;
}

// The MCUs whose positions the copy needs: each copied segment's start, its
// first restart and its end.
static void PlanMarks(const McuLayout &layout, ScanPlan &plan) {
    for (const Segment &segment : plan.segments) {
        if (segment.stretch >= 0) continue;
        // Only a mark equal to the one just added is skipped, for instance when the first restart
        // is the segment's own first MCU.
        for (int mcu : {segment.first, layout.FirstRestartWithin(segment.first, segment.end), segment.end})
            if (plan.marks.empty() || plan.marks.back().mcu != mcu) plan.marks.push_back({mcu, {}, {}});
    }
}

void PlanSegments(const ScanFile &file, const RowBand &band, ScanPlan &plan) {
    const McuLayout &layout = file.layout;
    for (const BandStretch &stretch : PlanBandStretches(band, file.imcu)) plan.stretches.emplace_back(stretch);
    int at = 0;
    for (size_t s = 0; s < plan.stretches.size(); s++) {
        HeldStretch &stretch = plan.stretches[s];
        stretch.starts.resize(stretch.heldEnd - stretch.heldFirst);
        int first = stretch.firstMcuRow * layout.mcusPerRow;
        // The MCU after the stretch is also coded anew, capped at the last MCU: rows 2 to 3 at 63
        // per row give MCUs 126 to 252.
        int end = std::min(stretch.endMcuRow * layout.mcusPerRow + 1, layout.mcuCount);
        // A gap before the stretch becomes a copied segment (stretch -1).
        if (first > at) plan.segments.push_back({at, first, -1, nullptr});
        plan.segments.push_back({first, end, static_cast<int>(s), nullptr});
        at = end;
    }
    if (at < layout.mcuCount) plan.segments.push_back({at, layout.mcuCount, -1, nullptr});
    PlanMarks(layout, plan);
}

const McuMark &MarkOf(const ScanPlan &plan, int mcu) {
    for (const McuMark &mark : plan.marks)
        if (mark.mcu == mcu) return mark;
    // Reached only for an MCU that PlanMarks did not note.
    return plan.marks.front();  // planned: never reached
}

size_t BandMcuRows(const ScanFile &file, int radius, bool wholeImage) {
    // The band's rows in iMCU rows, plus 4, at most the image's count.
    size_t mcuRows = BandRowsAtMost(file.imcu, radius, wholeImage) / file.imcu.rows + 4;
    return std::min<size_t>(mcuRows, file.imcu.count);
}

size_t BlockBytesPerMcuRow(const ScanFile &file) {
    size_t blocks = 0;
    for (const ScanComponent &component : file.components)
        blocks += static_cast<size_t>(component.columns) * component.v;
    return blocks * sizeof(Block);
}

size_t ScanHeldBytes(const ScanFile &file, bool keepBlocks, int radius, bool wholeImage, size_t rawBytes,
                     const JpegMetadata &metadata) {
    size_t mcuRows = BandMcuRows(file, radius, wholeImage);
    // A gray file holds three times the rows, kept blocks twice, and otherwise twice a chunk plus
    // two rows at most.
    size_t blockRows = file.Info().num_components == 1 ? 3 * mcuRows
                       : keepBlocks                    ? 2 * mcuRows
                                                       : 2 * std::min<size_t>(mcuRows, kChunkMcuRows + 2);
    return HeldBytes(blockRows * BlockBytesPerMcuRow(file), BandRowsAtMost(file.imcu, radius, wholeImage), rawBytes,
                     metadata);
}

}  // namespace scan_copy

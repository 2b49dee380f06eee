#include "host/jpeg/jpeg_progressive_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace progressive_copy {

using scan_copy::ByteSource;
using scan_copy::DcPredictors;
using scan_copy::Extend;
using scan_copy::kFastBits;
using scan_copy::kNaturalOrder;
using scan_copy::McuAt;
using scan_copy::ScanReader;

bool ProgressiveCopyable(const jpeg_decompress_struct &info) {
    if (!info.progressive_mode || info.arith_code || info.data_precision != 8) return false;
    return JpegQuantTablesCodable(info) && JpegComponentsCopyable(info);
}

// The markers the copy reads between scans besides APPn and COM.
const int kHuffmanTables = 0xC4, kStartOfScan = 0xDA, kRestartInterval = 0xDD;

// Passes over entropy-coded data, restart markers included, up to the
// marker after it: *marker, at *offset. False at the file's end.
static bool PassData(ByteSource &source, int *marker, int64_t *offset) {
    for (;;) {
        const unsigned char *bytes = nullptr;
        size_t count = source.Span(&bytes, SIZE_MAX);
        if (count == 0) return false;
        const void *found = memchr(bytes, 0xFF, count);
        if (found == nullptr) {
            source.Skip(count);
            continue;
        }
        source.Skip(static_cast<size_t>(static_cast<const unsigned char *>(found) - bytes));
        *offset = source.Offset();
        source.Next();
        int code;
        do code = source.Next();
        while (code == 0xFF);
        if (code < 0) return false;
        if (code == 0 || (code >= JPEG_RST0 && code <= JPEG_RST0 + 7)) continue;
        *marker = code;
        return true;
    }
}

// A table as the file defines it, built for coding and decoding; null for
// one libjpeg would refuse.
const ScanTable *AddTable(ProgressiveFile &file, const JHUFF_TBL &table, bool dc) {
    file.tables.emplace_back();
    ScanTable &built = file.tables.back();
    built.source = table;
    if (!scan_copy::BuildHuffmanTable(table, dc, &built.coding)) return nullptr;
    built.lookup.assign(1u << kFastBits, 0);
    unsigned code = 0;
    int p = 0;
    for (int length = 1; length <= 16; length++) {
        for (int i = 0; i < table.bits[length]; i++, p++, code++) {
            if (length > kFastBits) continue;
            int shift = kFastBits - length;
            for (unsigned fill = 0; fill < (1u << shift); fill++)
                built.lookup[(code << shift) | fill] = static_cast<uint16_t>(length << 8 | table.huffval[p]);
        }
        code <<= 1;
    }
    return &built;
}

// The tables in force as a scan starts, by number.
struct TableSlots {
    const ScanTable *dc[NUM_HUFF_TBLS] = {}, *ac[NUM_HUFF_TBLS] = {};
};

// What each component's coefficients have received so far: the bit the
// next refinement must be of, -1 before any (as libjpeg's coef_bits).
using Progression = std::vector<std::vector<int>>;

// libjpeg's checks of a scan's band and approximation, and of its place in
// the progression; what it only warns of is refused here too.
static bool ScanFits(const ProgressiveScan &scan, Progression &progression) {
    if (scan.Dc()) {
        if (scan.Se != 0) return false;
    } else if (scan.Ss > scan.Se || scan.Se >= DCTSIZE2 || scan.count != 1) {
        return false;
    }
    if (scan.Ah != 0 && scan.Al != scan.Ah - 1) return false;
    if (scan.Al > 9) return false;  // a bit past what Huffman coding's 10-bit values reach
    for (int i = 0; i < scan.count; i++) {
        std::vector<int> &bits = progression[scan.component[i]];
        if (!scan.Dc() && bits[0] < 0) return false;
        for (int k = scan.Ss; k <= scan.Se; k++) {
            if (scan.Ah != (bits[k] < 0 ? 0 : bits[k])) return false;
            if (bits[k] >= 0 && scan.Ah == 0) return false;  // a band sent twice
            bits[k] = scan.Al;
        }
    }
    return true;
}

// Reads a marker segment's two-byte length and its body.
static bool ReadSegment(ByteSource &source, std::vector<unsigned char> &body) {
    int high = source.Next(), low = source.Next();
    if (high < 0 || low < 0) return false;
    int length = high << 8 | low;
    if (length < 2) return false;
    body.resize(static_cast<size_t>(length - 2));
    for (unsigned char &b : body) {
        int next = source.Next();
        if (next < 0) return false;
        b = static_cast<unsigned char>(next);
    }
    return true;
}

static bool ReadTables(ProgressiveFile &file, const std::vector<unsigned char> &body, TableSlots &slots) {
    size_t at = 0;
    while (at < body.size()) {
        int index = body[at] & 15, dc = (body[at] >> 4) == 0;
        if ((body[at] >> 4) > 1 || index >= NUM_HUFF_TBLS || at + 17 > body.size()) return false;
        JHUFF_TBL table;
        memset(&table, 0, sizeof table);
        int count = 0;
        for (int length = 1; length <= 16; length++) count += table.bits[length] = body[at + length];
        at += 17;
        if (count > 256 || at + count > body.size()) return false;
        memcpy(table.huffval, body.data() + at, count);
        at += count;
        const ScanTable *built = AddTable(file, table, dc);
        if (built == nullptr) return false;
        (dc ? slots.dc : slots.ac)[index] = built;
    }
    return true;
}

// A scan header's components, band and approximation, with the tables in
// force.
static bool ReadScanHeader(const jpeg_decompress_struct &info, const std::vector<unsigned char> &body,
                           ProgressiveScan &scan) {
    if (body.empty()) return false;
    scan.count = body[0];
    if (scan.count < 1 || scan.count > MAX_COMPS_IN_SCAN || body.size() != 4 + 2 * static_cast<size_t>(scan.count))
        return false;
    for (int i = 0; i < scan.count; i++) {
        int id = body[1 + 2 * i], c = 0;
        while (c < info.num_components && info.comp_info[c].component_id != id) c++;
        if (c == info.num_components) return false;
        for (int j = 0; j < i; j++)
            if (scan.component[j] == c) return false;
        scan.component[i] = c;
        scan.dcSlot[i] = body[2 + 2 * i] >> 4;
        scan.acSlot[i] = body[2 + 2 * i] & 15;
    }
    size_t at = 1 + 2 * static_cast<size_t>(scan.count);
    scan.Ss = body[at];
    scan.Se = body[at + 1];
    scan.Ah = body[at + 2] >> 4;
    scan.Al = body[at + 2] & 15;
    return true;
}

// Sets the scan's tables from the numbers it names and the slots; false
// for a table it uses that is not there.
static bool ResolveTables(ProgressiveScan &scan, const TableSlots &slots) {
    for (int i = 0; i < scan.count; i++) {
        int dc = scan.dcSlot[i], ac = scan.acSlot[i];
        if (dc < 0 || dc >= NUM_HUFF_TBLS || ac < 0 || ac >= NUM_HUFF_TBLS) return false;
        scan.dc[i] = slots.dc[dc];
        scan.ac[i] = slots.ac[ac];
        if (scan.Dc() && scan.Ah == 0 && scan.dc[i] == nullptr) return false;
        if (!scan.Dc() && scan.ac[i] == nullptr) return false;
    }
    return true;
}

// The scan's units: MCUs, or its one component's blocks.
static McuLayout LayoutOf(const ProgressiveFile &file, const ProgressiveScan &scan, int restartInterval) {
    McuLayout layout;
    layout.restartInterval = restartInterval;
    if (scan.Interleaved()) {
        layout.mcusPerRow = file.mcusPerRow;
        layout.mcuCount = file.mcusPerRow * file.imcu.count;
    } else {
        const ComponentGeometry &component = file.components[scan.component[0]];
        layout.mcusPerRow = component.widthInBlocks;
        layout.mcuCount = component.widthInBlocks * component.heightInBlocks;
    }
    return layout;
}

static void SizeComponents(ProgressiveFile &file) {
    const jpeg_decompress_struct &info = file.Info();
    file.imcu = ImcuRowsOf(info);
    int maxH = info.max_h_samp_factor;
    file.mcusPerRow = (static_cast<int>(info.image_width) + maxH * DCTSIZE - 1) / (maxH * DCTSIZE);
    file.components.resize(info.num_components);
    for (int c = 0; c < info.num_components; c++) {
        const jpeg_component_info &from = info.comp_info[c];
        ComponentGeometry &component = file.components[c];
        component.h = from.h_samp_factor;
        component.v = from.v_samp_factor;
        component.columns = file.mcusPerRow * component.h;
        component.rows = file.imcu.count * component.v;
        component.widthInBlocks = static_cast<int>(from.width_in_blocks);
        component.heightInBlocks = static_cast<int>(from.height_in_blocks);
    }
}

bool ParseProgressiveScans(ProgressiveFile &file, int64_t scanStart) {
    const jpeg_decompress_struct &info = file.Info();
    SizeComponents(file);
    if (static_cast<int64_t>(file.mcusPerRow) * file.imcu.count * 16 > 0x7FFFFFFF) return false;
    TableSlots slots;
    for (int n = 0; n < NUM_HUFF_TBLS; n++) {
        if (info.dc_huff_tbl_ptrs[n] != nullptr && (slots.dc[n] = AddTable(file, *info.dc_huff_tbl_ptrs[n], true)) == nullptr)
            return false;
        if (info.ac_huff_tbl_ptrs[n] != nullptr && (slots.ac[n] = AddTable(file, *info.ac_huff_tbl_ptrs[n], false)) == nullptr)
            return false;
    }
    Progression progression(info.num_components, std::vector<int>(DCTSIZE2, -1));
    int restartInterval = static_cast<int>(info.restart_interval);
    // The first scan, as libjpeg read its header.
    ProgressiveScan first;
    first.count = info.comps_in_scan;
    for (int i = 0; i < first.count; i++) {
        const jpeg_component_info *component = info.cur_comp_info[i];
        first.component[i] = static_cast<int>(component - info.comp_info);
        first.dcSlot[i] = component->dc_tbl_no;
        first.acSlot[i] = component->ac_tbl_no;
    }
    first.Ss = info.Ss;
    first.Se = info.Se;
    first.Ah = info.Ah;
    first.Al = info.Al;
    first.dataStart = scanStart;
    if (!ResolveTables(first, slots) || !ScanFits(first, progression)) return false;
    first.layout = LayoutOf(file, first, restartInterval);
    file.scans.push_back(std::move(first));
    // Each scan's data ends at a marker; the next scan's place is found as
    // the scans are decoded (DecodeProgressiveScans), but its header is read
    // here, by passing over the data a byte at a time.
    ByteSource source(file.file.get());
    if (!source.Seek(scanStart)) return false;
    std::vector<unsigned char> body;
    for (;;) {
        int marker = 0;
        int64_t markerOffset = 0;
        if (!PassData(source, &marker, &markerOffset)) return false;
        file.scans.back().dataEnd = markerOffset;
        // The markers up to the next scan, or the end.
        for (;;) {
            if (marker == JPEG_EOI) {
                file.endMarker = markerOffset;
                for (const std::vector<int> &bits : progression)
                    for (int k = 0; k < DCTSIZE2; k++)
                        if (bits[k] != 0) return false;
                return true;
            }
            if (!ReadSegment(source, body)) return false;
            if (marker == kStartOfScan) break;
            if (marker == kHuffmanTables) {
                if (!ReadTables(file, body, slots)) return false;
            } else if (marker == kRestartInterval) {
                if (body.size() != 2) return false;
                restartInterval = body[0] << 8 | body[1];
            } else if (!((marker >= JPEG_APP0 && marker <= JPEG_APP0 + 15) || marker == JPEG_COM)) {
                return false;  // another frame, new quantisation tables, a DNL: not copied
            }
            markerOffset = source.Offset();
            if (source.Next() != 0xFF) return false;
            do marker = source.Next();
            while (marker == 0xFF);
            if (marker < 0) return false;
        }
        ProgressiveScan scan;
        scan.dataStart = source.Offset();
        if (!ReadScanHeader(info, body, scan) || !ResolveTables(scan, slots) || !ScanFits(scan, progression))
            return false;
        int blocks = 0;
        for (int i = 0; i < scan.count; i++)
            blocks += file.components[scan.component[i]].h * file.components[scan.component[i]].v;
        if (scan.Interleaved() && blocks > D_MAX_BLOCKS_IN_MCU) return false;
        scan.layout = LayoutOf(file, scan, restartInterval);
        file.scans.push_back(std::move(scan));
    }
}

}  // namespace progressive_copy

namespace progressive_copy {

// The units of the scan a stretch covers: its MCUs, or its component's
// blocks in its iMCU rows; and for a first DC scan the unit after them,
// whose difference is against a block that may change.
static Region RegionOf(const ProgressiveFile &file, const ProgressiveScan &scan, const BandStretch &stretch) {
    Region region;
    if (scan.Interleaved()) {
        region.first = stretch.firstMcuRow * file.mcusPerRow;
        region.end = stretch.endMcuRow * file.mcusPerRow;
    } else {
        const ComponentGeometry &component = file.components[scan.component[0]];
        region.first = stretch.firstMcuRow * component.v * component.widthInBlocks;
        region.end = std::min(stretch.endMcuRow * component.v, component.heightInBlocks) * component.widthInBlocks;
    }
    if (scan.Dc() && scan.Ah == 0 && region.end < scan.layout.mcuCount) region.end++;
    return region;
}

// The units whose marks the copy needs: each copied stretch's first unit,
// its first restart and its end, and the scan's end.
static void PlanMarks(ProgressiveScan &scan) {
    std::vector<int> units;
    int at = 0;
    auto copied = [&](int first, int end) {
        if (first >= end) return;
        units.push_back(first);
        units.push_back(scan.layout.FirstRestartWithin(first, end));
        units.push_back(end);
    };
    for (const Region &region : scan.regions) {
        copied(at, region.first);
        units.push_back(region.first);
        units.push_back(region.end);
        at = region.end;
    }
    copied(at, scan.layout.mcuCount);
    units.push_back(scan.layout.mcuCount);
    std::sort(units.begin(), units.end());
    units.erase(std::unique(units.begin(), units.end()), units.end());
    for (int unit : units) {
        scan.marks.emplace_back();
        scan.marks.back().unit = unit;
    }
}

void PlanProgressiveRegions(ProgressiveFile &file, const std::vector<BandStretch> &stretches) {
    file.stretches = stretches;
    for (ComponentGeometry &component : file.components) {
        component.held.assign(component.rows, {});
        component.nonzero.assign(static_cast<size_t>(component.rows) * component.columns, 0);
        // The stretches' held rows may meet (the last of one the first of
        // the next): each is held once.
        for (const BandStretch &stretch : stretches)
            for (int row = stretch.heldFirst * component.v; row < stretch.heldEnd * component.v; row++)
                component.held[row].resize(component.columns);
    }
    for (ProgressiveScan &scan : file.scans) {
        for (size_t s = 0; s < stretches.size(); s++) {
            scan.regions.push_back(RegionOf(file, scan, stretches[s]));
            scan.regions.back().stretch = static_cast<int>(s);
        }
        PlanMarks(scan);
    }
}

const UnitMark &MarkOf(const ProgressiveScan &scan, int unit) {
    for (const UnitMark &mark : scan.marks)
        if (mark.unit == unit) return mark;
    return scan.marks.front();  // planned: never reached
}

// The symbol of the next code of table; -1 for bits that start none.
static inline int DecodeSymbol(ScanReader &reader, const ScanTable &table) {
    uint16_t entry = table.lookup[reader.Peek()];
    if (entry != 0) {
        reader.Drop(entry >> 8);
        return entry & 0xFF;
    }
    return reader.LongSymbol(table.coding);
}

// Decodes a scan's units, noting its marks.
class ScanDecoding : public scan_copy::McuSteps {
  public:
    ScanDecoding(ProgressiveFile &file, ProgressiveScan &scan, ScanReader &reader, DcPredictors &predictors)
        : file_(file), scan_(scan), reader_(reader), predictors_(predictors) {}
    void Before(int unit) {
        marked_ = next_ < scan_.marks.size() && scan_.marks[next_].unit == unit;
        if (marked_) scan_.marks[next_].endBefore = scan_.marks[next_].start = reader_.Position();
    }
    bool Restart(int marker) {
        eobRun_ = 0;
        recording_ = false;
        return reader_.PassMarker(marker);
    }
    bool Mcu(const McuAt &at) {
        if (marked_) Mark();
        if (!scan_.Interleaved()) {
            const ComponentGeometry &component = file_.components[scan_.component[0]];
            int row = at.mcu / component.widthInBlocks, column = at.mcu % component.widthInBlocks;
            if (!DecodeUnitBlock(0, row, column, at.mcu)) return false;
            return reader_.WithinData();
        }
        for (int i = 0; i < scan_.count; i++) {
            const ComponentGeometry &component = file_.components[scan_.component[i]];
            for (int y = 0; y < component.v; y++)
                for (int x = 0; x < component.h; x++)
                    if (!DecodeUnitBlock(i, at.row * component.v + y, at.column * component.h + x, at.mcu))
                        return false;
        }
        return reader_.WithinData();
    }
    // After the last unit: where the data ends, which the last mark is.
    void End() {
        scan_.end = reader_.Position();
        UnitMark &last = scan_.marks.back();
        last.start = last.endBefore = scan_.end;
    }

  private:
    void Mark() {
        UnitMark &mark = scan_.marks[next_++];
        mark.start = reader_.Position();
        mark.eobRun = eobRun_;
        if (eobRun_ > 0) mark.run = static_cast<int>(scan_.runs.size()) - 1;
        memcpy(mark.predictors, predictors_.read, sizeof mark.predictors);
    }
    // Notes the end-of-band run of length blocks that starts at unit, its
    // code's first bit noted at before, when the next mark falls in it.
    void NoteRun(int unit, int length, uint64_t before) {
        if (next_ >= scan_.marks.size() || scan_.marks[next_].unit >= unit + length) return;
        scan_.runs.emplace_back();
        RunNote &run = scan_.runs.back();
        run.first = unit;
        run.code = reader_.PositionAt(before);
        run.data = reader_.Position();
        recording_ = true;
    }
    // At a block of a run being noted, where its data starts.
    void NoteRunBlock() {
        if (eobRun_ == 0) recording_ = false;
        if (recording_) scan_.runs.back().blocks.push_back(reader_.Position());
    }
    bool DecodeUnitBlock(int i, int row, int column, int unit) {
        int c = scan_.component[i];
        ComponentGeometry &component = file_.components[c];
        std::vector<Block> &held = component.held[row];
        JCOEF *block = held.empty() ? nullptr : held[column].coefficients;
        uint64_t &nonzero = component.nonzero[static_cast<size_t>(row) * component.columns + column];
        if (scan_.Dc()) return scan_.Ah == 0 ? DcFirst(i, block) : DcRefine(block);
        return scan_.Ah == 0 ? AcFirst(block, nonzero, unit) : AcRefine(block, nonzero, unit);
    }
    // A value Huffman coding holds whatever the bits below it the later
    // scans add: DC from -1024 to 1023, AC from -1023 to 1023.
    bool DcFirst(int i, JCOEF *block) {
        int bits = DecodeSymbol(reader_, *scan_.dc[i]);
        if (bits < 0 || bits > scan_copy::kMaxDcBits) return false;
        int value = predictors_.read[i] + (bits > 0 ? Extend(reader_.Bits(bits), bits) : 0);
        long low = static_cast<long>(value) * (1L << scan_.Al), high = low + (1L << scan_.Al) - 1;
        if (low < -1024 || high > 1023) return false;
        predictors_.read[i] = value;
        if (block != nullptr) block[0] = static_cast<JCOEF>(low);
        return true;
    }
    bool DcRefine(JCOEF *block) {
        if (reader_.Bits(1) && block != nullptr) block[0] = static_cast<JCOEF>(block[0] | (1 << scan_.Al));
        return true;
    }
    bool AcFirst(JCOEF *block, uint64_t &nonzero, int unit) {
        if (recording_) NoteRunBlock();
        if (eobRun_ > 0) {
            eobRun_--;
            return true;
        }
        const ScanTable &table = *scan_.ac[0];
        for (int k = scan_.Ss; k <= scan_.Se; k++) {
            uint64_t before = reader_.BitsConsumed();
            int symbol = DecodeSymbol(reader_, table);
            if (symbol < 0) return false;
            int run = symbol >> 4, bits = symbol & 15;
            if (bits != 0) {
                k += run;
                if (k > scan_.Se || bits > scan_copy::kMaxAcBits) return false;
                int value = Extend(reader_.Bits(bits), bits);
                if ((static_cast<long>(value < 0 ? -value : value) + 1) << scan_.Al > 1024) return false;
                nonzero |= uint64_t{1} << k;
                if (block != nullptr) block[kNaturalOrder[k]] = static_cast<JCOEF>(value * (1 << scan_.Al));
            } else if (run == 15) {
                k += 15;
                if (k >= scan_.Se) return false;  // zeros up to the band's end: no coder writes them
            } else {
                eobRun_ = 1 << run;
                if (run > 0) eobRun_ += reader_.Bits(run);
                NoteRun(unit, eobRun_, before);
                eobRun_--;
                return true;
            }
        }
        return true;
    }
    // As libjpeg's decoder: past the coefficients already nonzero (each with
    // a correction bit) and the zeros the symbol skips, the newly nonzero
    // one; then, for a block in an end-of-band run, the correction bits of
    // the rest.
    // Passes over count bits (0 to 63).
    void SkipBits(int count) {
        if (count > 32) {
            reader_.Skip(32);
            count -= 32;
        }
        if (count > 0) reader_.Skip(count);
    }
    // AcRefine for a block not held, whose correction bits are passed over
    // a run at a time: the coefficients already nonzero are bits of
    // history, and the zero a symbol ends at is found among the others.
    bool AcRefinePassed(uint64_t &nonzero, int unit) {
        const uint64_t band = (~uint64_t{0} >> (63 - scan_.Se)) & (~uint64_t{0} << scan_.Ss);
        const ScanTable &table = *scan_.ac[0];
        uint64_t history = nonzero;
        int k = scan_.Ss;
        if (eobRun_ == 0) {
            for (; k <= scan_.Se; k++) {
                uint64_t before = reader_.BitsConsumed();
                int symbol = DecodeSymbol(reader_, table);
                if (symbol < 0) return false;
                int run = symbol >> 4, bits = symbol & 15;
                if (bits != 0) {
                    if (bits != 1) return false;
                    reader_.Skip(1);
                } else if (run != 15) {
                    eobRun_ = 1 << run;
                    if (run > 0) eobRun_ += reader_.Bits(run);
                    NoteRun(unit, eobRun_, before);
                    break;
                }
                // The zero the symbol ends at: the run + 1st from k.
                uint64_t from = band & (~uint64_t{0} << k);
                uint64_t zeros = ~history & from;
                for (int i = 0; i < run && zeros != 0; i++) zeros &= zeros - 1;
                if (zeros == 0) return false;  // past the band: no coder writes it
                int target = __builtin_ctzll(zeros);
                SkipBits(__builtin_popcountll(history & from & ((uint64_t{1} << target) - 1)));
                k = target;
                if (bits != 0) history |= uint64_t{1} << k;
            }
        }
        if (eobRun_ > 0) {
            if (k <= scan_.Se) SkipBits(__builtin_popcountll(history & band & (~uint64_t{0} << k)));
            eobRun_--;
        }
        nonzero = history;
        return true;
    }
    bool AcRefine(JCOEF *block, uint64_t &nonzero, int unit) {
        if (block == nullptr) {
            if (recording_) NoteRunBlock();
            return AcRefinePassed(nonzero, unit);
        }
        const int p1 = 1 << scan_.Al, m1 = -p1;
        const ScanTable &table = *scan_.ac[0];
        uint64_t history = nonzero;
        int k = scan_.Ss;
        if (recording_) NoteRunBlock();
        auto correct = [&](int at) {
            if (!reader_.Bits(1) || block == nullptr) return;
            JCOEF &coefficient = block[kNaturalOrder[at]];
            if ((coefficient & p1) == 0) coefficient = static_cast<JCOEF>(coefficient + (coefficient >= 0 ? p1 : m1));
        };
        if (eobRun_ == 0) {
            for (; k <= scan_.Se; k++) {
                uint64_t before = reader_.BitsConsumed();
                int symbol = DecodeSymbol(reader_, table);
                if (symbol < 0) return false;
                int run = symbol >> 4, bits = symbol & 15, value = 0;
                if (bits != 0) {
                    if (bits != 1) return false;
                    value = reader_.Bits(1) ? p1 : m1;
                } else if (run != 15) {
                    eobRun_ = 1 << run;
                    if (run > 0) eobRun_ += reader_.Bits(run);
                    NoteRun(unit, eobRun_, before);
                    break;
                }
                for (; k <= scan_.Se; k++) {
                    if (history >> k & 1) {
                        correct(k);
                    } else if (--run < 0) {
                        break;
                    }
                }
                if (k > scan_.Se) return false;  // past the band: no coder writes it
                if (value != 0) {
                    history |= uint64_t{1} << k;
                    if (block != nullptr) block[kNaturalOrder[k]] = static_cast<JCOEF>(value);
                }
            }
        }
        if (eobRun_ > 0) {
            for (; k <= scan_.Se; k++)
                if (history >> k & 1) correct(k);
            eobRun_--;
        }
        nonzero = history;
        return true;
    }

    ProgressiveFile &file_;
    ProgressiveScan &scan_;
    ScanReader &reader_;
    DcPredictors &predictors_;
    size_t next_ = 0;
    bool marked_ = false;
    int eobRun_ = 0;  // blocks left in the end-of-band run, as libjpeg's decoder counts them
    bool recording_ = false;  // noting where the blocks of the last run noted start
};

bool DecodeProgressiveScans(ProgressiveFile &file) {
    ScanReader reader(file.file.get());
    for (ProgressiveScan &scan : file.scans) {
        if (!reader.Start(scan.dataStart)) return false;
        if (!scan.Dc() && scan.Ah != 0) scan.history = file.components[scan.component[0]].nonzero;
        DcPredictors predictors;
        ScanDecoding steps(file, scan, reader, predictors);
        if (!scan_copy::WalkMcus(scan.layout, 0, scan.layout.mcuCount, true, predictors, steps)) return false;
        steps.End();
        int marker = 0;
        int64_t offset = 0;
        if (!reader.EndsAtMarker(&marker, &offset) || offset != scan.dataEnd) return false;
    }
    // What the scans made nonzero is needed no more: the refinements' have
    // what was before them.
    for (ComponentGeometry &component : file.components) std::vector<uint64_t>().swap(component.nonzero);
    return true;
}

}  // namespace progressive_copy

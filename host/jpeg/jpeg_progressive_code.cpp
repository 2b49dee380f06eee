#include "host/jpeg/jpeg_progressive_code.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "host/jpeg/jpeg_progressive_symbols.h"
#include "host/jpeg/jpeg_scan_plan.h"

namespace progressive_copy {

using scan_copy::BitLength;
using scan_copy::ByteSource;
using scan_copy::CodeCheck;
using scan_copy::DcPredictors;
using scan_copy::McuAt;
using scan_copy::ScanWriter;

// An end-of-band run of count blocks (1 to kLongestRun): its code, 2^r
// blocks and r more bits.
template <class Writer>
static bool PutRun(Writer &writer, const HuffmanTable &table, int count) {
    int r = BitLength(count) - 1;
    if (!writer.PutCode(table, r << 4)) return false;
    if (r > 0) writer.Put(static_cast<unsigned>(count), r);
    return true;
}

// Lengths of runs, in order, that make count blocks together, each with a
// code in table (a scan's tables are made for its own runs, so a run cut
// short may have none of its own): as few as the largest codes give, or
// none at all when no sum of them makes count.
static std::vector<int> SplitRun(const HuffmanTable &table, int count) {
    std::vector<int> pieces;
    int shortest = 0;
    while (shortest < 15 && table.size[shortest << 4] == 0) shortest++;
    if (shortest == 15) return pieces;
    int left = count;
    while (left > 0) {
        int r = BitLength(left) - 1;
        while (r >= 0 && table.size[r << 4] == 0) r--;
        if (r < 0) return {};
        int piece = std::min(left, (2 << r) - 1);
        // Leave what the shortest code can still make.
        if (left - piece > 0 && left - piece < (1 << shortest)) piece = left - (1 << shortest);
        if (piece < (1 << r)) return {};
        pieces.push_back(piece);
        left -= piece;
    }
    return pieces;
}

// A scan's units from the held blocks, coded as libjpeg's progressive
// encoder codes them (encode_mcu_DC_first and the others): the blocks of a
// run that ends within the units are one code, the correction bits of a
// refinement's run come after it.
class RegionCoding : public scan_copy::McuSteps {
  public:
    RegionCoding(ProgressiveFile &file, const ProgressiveScan &scan, DcPredictors &predictors, CodedBits &out)
        : file_(file), scan_(scan), predictors_(predictors), out_(out) {}
    bool Restart(int marker) {
        if (!EndRun()) return false;
        out_.Marker(marker);
        return true;
    }
    bool Mcu(const McuAt &at) {
        if (!scan_.Interleaved()) {
            const ComponentGeometry &component = file_.components[scan_.component[0]];
            return CodeUnitBlock(0, at.mcu / component.widthInBlocks, at.mcu % component.widthInBlocks);
        }
        for (int i = 0; i < scan_.count; i++) {
            const ComponentGeometry &component = file_.components[scan_.component[i]];
            for (int y = 0; y < component.v; y++)
                for (int x = 0; x < component.h; x++)
                    if (!CodeUnitBlock(i, at.row * component.v + y, at.column * component.h + x)) return false;
        }
        return true;
    }
    // The run the units end with, and its correction bits: in pieces
    // where the tables lack its code.
    bool EndRun() {
        if (run_ == 0) return true;
        const HuffmanTable &ac = scan_.ac[0]->coding;
        std::vector<int> pieces = SplitRun(ac, run_);
        if (pieces.empty()) return false;
        int block = 0;
        for (int piece : pieces) {
            PutRun(out_, ac, piece);
            size_t from = block == 0 ? 0 : pendingEnds_[block - 1];
            block += piece;
            for (size_t i = from; i < pendingEnds_[block - 1]; i++) out_.Put(pending_[i], 1);
        }
        pending_.clear();
        pendingEnds_.clear();
        run_ = 0;
        return true;
    }

    // Where the AC symbols go (jpeg_progressive_symbols.h): the input's
    // table.
    bool Code(int symbol) { return out_.PutCode(scan_.ac[0]->coding, symbol); }
    bool CodeValue(int symbol, int value, int bits) {
        const HuffmanTable &ac = scan_.ac[0]->coding;
        if (ac.size[symbol] == 0) return false;
        scan_copy::PutCoded(out_, ac, symbol, value, bits);
        return true;
    }
    void Put(unsigned value, int count) { out_.Put(value, count); }
    bool AddToRun(const std::vector<unsigned char> &corrections) {
        pending_.insert(pending_.end(), corrections.begin(), corrections.end());
        pendingEnds_.push_back(pending_.size());
        return ++run_ < kLongestRun || EndRun();  // a longer run has no code
    }

  private:
    bool CodeUnitBlock(int i, int row, int column) {
        const JCOEF *block = HeldBlock(file_, scan_.component[i], row, column).coefficients;
        if (scan_.Dc()) {
            if (scan_.Ah != 0) {
                out_.Put(static_cast<unsigned>(block[0] >> scan_.Al) & 1, 1);
                return true;
            }
            int value = block[0] >> scan_.Al;  // arithmetic, as libjpeg's IRIGHT_SHIFT
            int difference = value - predictors_.coded[i];
            predictors_.coded[i] = value;
            int bits = BitLength(abs(difference));
            const HuffmanTable &dc = scan_.dc[i]->coding;
            if (bits > scan_copy::kMaxDcBits || dc.size[bits] == 0) return false;
            scan_copy::PutCoded(out_, dc, bits, difference, bits);
            return true;
        }
        return scan_.Ah == 0 ? CodeAcFirst(scan_, block, *this) : CodeAcRefine(scan_, block, corrections_, *this);
    }
    ProgressiveFile &file_;
    const ProgressiveScan &scan_;
    DcPredictors &predictors_;
    CodedBits &out_;
    int run_ = 0;                              // blocks of the end-of-band run so far
    std::vector<unsigned char> pending_;       // its correction bits
    std::vector<size_t> pendingEnds_;          // where each of its blocks' end in them
    std::vector<unsigned char> corrections_;   // the block's, not yet written
};

static bool CodeRegion(ProgressiveFile &file, const ProgressiveScan &scan, Region &region) {
    region.coded.reset(new CodedBits);
    DcPredictors predictors;
    memcpy(predictors.coded, MarkOf(scan, region.first).predictors, sizeof predictors.coded);
    RegionCoding coding(file, scan, predictors, *region.coded);
    return scan_copy::WalkMcus(scan.layout, region.first, region.end, true, predictors, coding) && coding.EndRun();
}

// The input's data of units a to b - 1 at the writer: copied, with an
// end-of-band run that crosses a or b coded again to start or end there
// (a run that crosses a starts in the region before it, whose coding ended
// its own runs; its remaining blocks need a code of their own; a run that
// crosses b has its code cut to the blocks before b, its correction bits
// those of its blocks before b, which come before b's). Writer: a ScanWriter
// with source, or a CodeCheck without, which checks that the runs have
// codes.
template <class Writer>
static bool CopyUnits(const ProgressiveScan &scan, int a, int b, ByteSource *source, Writer &writer) {
    const McuLayout &layout = scan.layout;
    const UnitMark &from = MarkOf(scan, a), &to = MarkOf(scan, b);
    const HuffmanTable *ac = scan.Dc() ? nullptr : &scan.ac[0]->coding;
    auto copy = [&](BitPosition start, BitPosition end) {
        if constexpr (std::is_same<Writer, ScanWriter>::value) return scan_copy::CopyBits(*source, start, end, writer);
        return true;
    };
    // Blocks first to end - 1 of run as runs of their own, each code
    // followed by its blocks' data (their correction bits) up to stop for
    // the last.
    auto runs = [&](const RunNote &run, int first, int end, BitPosition stop) {
        std::vector<int> pieces = SplitRun(*ac, end - first);
        if (pieces.empty()) return false;
        for (size_t i = 0; i < pieces.size(); i++) {
            PutRun(writer, *ac, pieces[i]);
            BitPosition start = run.At(first);
            first += pieces[i];
            if (!copy(start, i + 1 < pieces.size() ? run.At(first) : stop)) return false;
        }
        return true;
    };
    const RunNote *fromRun = from.eobRun > 0 ? &scan.runs[from.run] : nullptr;
    const RunNote *toRun = to.eobRun > 0 ? &scan.runs[to.run] : nullptr;
    if (toRun != nullptr && toRun->first < a && fromRun == nullptr) return false;  // runs are whole: never so
    if (layout.RestartBefore(a)) writer.Marker(layout.RestartMarker(a));
    BitPosition start = from.start;
    if (fromRun != nullptr) {
        // The run goes on from a: its blocks from a on as runs of their own
        // (up to b when it covers the whole copy), their correction bits
        // copied with them.
        int end = std::min(b, a + from.eobRun);
        if (end < a + from.eobRun || toRun == fromRun) return runs(*fromRun, a, b, to.start);
        std::vector<int> pieces = SplitRun(*ac, end - a);
        if (pieces.empty()) return false;
        int block = a;
        for (size_t i = 0; i + 1 < pieces.size(); i++) {
            PutRun(writer, *ac, pieces[i]);
            if (!copy(fromRun->At(block), fromRun->At(block + pieces[i]))) return false;
            block += pieces[i];
        }
        PutRun(writer, *ac, pieces.back());
        start = fromRun->At(block);
    }
    BitPosition stop = toRun != nullptr ? toRun->code : to.endBefore;
    int restart = layout.FirstRestartWithin(a, b);
    if (restart == b) {
        if (!copy(start, stop)) return false;
    } else {
        const UnitMark &middle = MarkOf(scan, restart);
        if (!copy(start, middle.endBefore)) return false;
        writer.Marker(layout.RestartMarker(restart));
        if (!copy(middle.start, stop)) return false;
    }
    // The run that b falls in: cut to end before b.
    if (toRun != nullptr) return runs(*toRun, toRun->first, b, to.start);
    return true;
}

// Calls step(first, end, region) for each stretch of units in order: a copy
// (region null) or a region.
template <class Step>
static bool ForEachStretch(const ProgressiveScan &scan, Step step) {
    int at = 0;
    for (const Region &region : scan.regions) {
        if (region.first > at && !step(at, region.first, nullptr)) return false;
        if (!step(region.first, region.end, &region)) return false;
        at = region.end;
    }
    return at >= scan.layout.mcuCount || step(at, scan.layout.mcuCount, nullptr);
}

bool CodeScanRegions(ProgressiveFile &file, ProgressiveScan &scan) {
    for (Region &region : scan.regions)
        if (!CodeRegion(file, scan, region)) return false;
    CodeCheck check;
    return ForEachStretch(scan, [&](int first, int end, const Region *region) {
        return region != nullptr || CopyUnits<CodeCheck>(scan, first, end, nullptr, check);
    });
}

bool WriteScanData(const ProgressiveScan &scan, ByteSource &source, ScanWriter &writer) {
    bool written = ForEachStretch(scan, [&](int first, int end, const Region *region) {
        if (region == nullptr) return CopyUnits<ScanWriter>(scan, first, end, &source, writer);
        region->coded->WriteTo(writer);
        return true;
    });
    writer.Pad();
    return written;
}

}  // namespace progressive_copy

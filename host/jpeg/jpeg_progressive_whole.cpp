/*
 * Recodes one progressive scan whole with Huffman tables made for it, taking held blocks in place
 * of the input's where a stretch holds their row. CodeWhole decodes the input's scan unit by unit
 * through WholeCoding and sends each block's symbols, via the shared AC symbol templates, to an
 * Out sink. Planning runs it with SymbolCounts to tally symbols per table class and slot, builds a
 * table from each tally and stores the tables in the scan's wholeDc and wholeAc. Writing runs it
 * again with WholeBits, so PlanWholeScan must come first; WholeScanTables gives the DHT segment
 * that goes before the scan.
 */
#include "host/jpeg/jpeg_progressive_whole.h"

#include <cstdlib>
#include <cstring>

#include "host/jpeg/jpeg_progressive_symbols.h"

namespace progressive_copy {

using scan_copy::BitLength;
using scan_copy::DcPredictors;
using scan_copy::Extend;
using scan_copy::kNaturalOrder;
using scan_copy::McuAt;
using scan_copy::ScanReader;
using scan_copy::ScanWriter;

// The symbols a whole scan codes, counted by table (class and number).
struct SymbolCounts {
    // Indexed by class (0 DC, 1 AC), slot and symbol; the 257th entry lets OptimalTable copy a row
    // whole, which then sets that entry itself.
    long counts[2][NUM_HUFF_TBLS][257] = {};
    // The table is ignored: while counting, the scan's own tables do not exist yet and the
    // pointers passed are null.
    bool Code(bool dc, int slot, const ScanTable *, int symbol) {
        counts[dc ? 0 : 1][slot][symbol]++;
        return true;
    }
    // Extra bits and restart markers take no codes, so they leave the tallies unchanged.
    void Put(unsigned, int) {}
    void Marker(int) {}
};

// The whole scan's bits, with its own tables.
struct WholeBits {
    ScanWriter &writer;
    // False when the made table has no code for the symbol, which fails the whole coding.
    bool Code(bool, int, const ScanTable *table, int symbol) { return writer.PutCode(table->coding, symbol); }
    void Put(unsigned value, int count) { writer.Put(value, count); }
    void Marker(int code) { writer.Marker(code); }
};

// Decodes the input's scan unit by unit and codes it again, the held
// blocks in place of the input's where it holds them, as libjpeg's
// progressive encoder codes a scan.
template <class Out>
class WholeCoding : public scan_copy::McuSteps {
  public:
    // The predictors are shared with WalkMcus, which resets them at restarts.
    WholeCoding(ProgressiveFile &file, const ProgressiveScan &scan, ScanReader &reader, DcPredictors &predictors,
                Out &out)
        : file_(file), scan_(scan), reader_(reader), predictors_(predictors), out_(out) {}
    // An end-of-band run cannot cross a restart, so the coded run is flushed before the marker and
    // the input's run is dropped.
    bool Restart(int marker) {
        if (!EndRun()) return false;
        out_.Marker(marker);
        readRun_ = 0;
        return reader_.PassMarker(marker);
    }
    // A scan of one component numbers its blocks row by row: with 10 blocks a row, unit 23 is row
    // 2, column 3.
    bool Mcu(const McuAt &at) {
        if (!scan_.Interleaved()) {
            const ComponentGeometry &component = file_.components[scan_.component[0]];
            return CodeBlockAt(0, at.mcu / component.widthInBlocks, at.mcu % component.widthInBlocks) &&
                   reader_.WithinData();
        }
        for (int i = 0; i < scan_.count; i++) {
            const ComponentGeometry &component = file_.components[scan_.component[i]];
            for (int y = 0; y < component.v; y++)
                for (int x = 0; x < component.h; x++)
                    if (!CodeBlockAt(i, at.row * component.v + y, at.column * component.h + x)) return false;
        }
        // Fails once the reader has passed the end of the scan's data.
        return reader_.WithinData();
    }
    bool EndRun() {
        if (run_ == 0) return true;
        // The run is coded as symbol r << 4 with r extra bits below its top bit: a run of 5 (101)
        // gives r = 2, symbol 0x20, extra bits 01.
        int r = BitLength(run_) - 1;
        if (!out_.Code(false, scan_.acSlot[0], scan_.wholeAc[0], r << 4)) return false;
        if (r > 0) out_.Put(static_cast<unsigned>(run_), r);
        // A refinement run's correction bits follow the run's code, in block order.
        for (unsigned char bit : pending_) out_.Put(bit, 1);
        pending_.clear();
        run_ = 0;
        return true;
    }
    // Where the AC symbols go (jpeg_progressive_symbols.h): the scan's own
    // table.
    bool Code(int symbol) { return out_.Code(false, scan_.acSlot[0], scan_.wholeAc[0], symbol); }
    bool CodeValue(int symbol, int value, int bits) {
        if (!Code(symbol)) return false;
        // Negative values go out as value - 1, whose low bits are the one's complement: -3 in 2
        // bits is written as 00.
        out_.Put(static_cast<unsigned>(value < 0 ? value - 1 : value), bits);
        return true;
    }
    void Put(unsigned value, int count) { out_.Put(value, count); }
    bool AddToRun(const std::vector<unsigned char> &corrections) {
        pending_.insert(pending_.end(), corrections.begin(), corrections.end());
        // At 32767 blocks the run is ended at once; its code has at most 14 extra bits.
        return ++run_ < kLongestRun || EndRun();  // a longer run has no code
    }

  private:
    // The input's block is always read, even when a held one replaces it, so the reader stays in
    // step with the input's data.
    bool CodeBlockAt(int i, int row, int column) {
        JCOEF decoded[DCTSIZE2] = {};
        const ComponentGeometry &component = file_.components[scan_.component[i]];
        bool read = scan_.Dc()      ? ReadDc(i, decoded)
                    : scan_.Ah == 0 ? ReadAc(decoded)
                                    : ReadAcRefine(decoded, scan_.history[static_cast<size_t>(row) *
                                                                              component.columns + column]);
        if (!read) return false;
        const std::vector<Block> &held = component.held[row];
        // An empty held row means no stretch holds it, so the decoded block is coded as the input
        // had it.
        const JCOEF *block = held.empty() ? decoded : held[column].coefficients;
        return scan_.Dc()      ? CodeDc(i, block)
               : scan_.Ah == 0 ? CodeAcFirst(scan_, block, *this)
                               : CodeAcRefine(scan_, block, corrections_, *this);
    }
    // A non-zero lookup entry holds the code's length in its high byte and the symbol in its low
    // one; longer codes go to LongSymbol, whose negative result callers treat as no code.
    int Symbol(const ScanTable &table) {
        uint16_t entry = table.lookup[reader_.Peek()];
        if (entry != 0) {
            reader_.Drop(entry >> 8);
            return entry & 0xFF;
        }
        return reader_.LongSymbol(table.coding);
    }
    bool ReadDc(int i, JCOEF *block) {
        int bits = Symbol(*scan_.dc[i]);
        if (bits < 0 || bits > scan_copy::kMaxDcBits) return false;
        // The read predictor tracks the input's differences, apart from the coded one, since a
        // held block can change the DC that CodeDc codes.
        predictors_.read[i] += bits > 0 ? Extend(reader_.Bits(bits), bits) : 0;
        // Scaled back by 2^Al so that CodeDc's shift right by Al gives the same value.
        block[0] = static_cast<JCOEF>(predictors_.read[i] * (1 << scan_.Al));
        return true;
    }
    bool ReadAc(JCOEF *block) {
        // Inside the input's run, the block is all zeros, as decoded was zero-filled.
        if (readRun_ > 0) {
            readRun_--;
            return true;
        }
        for (int k = scan_.Ss; k <= scan_.Se; k++) {
            int symbol = Symbol(*scan_.ac[0]);
            if (symbol < 0) return false;
            int run = symbol >> 4, bits = symbol & 15;
            if (bits != 0) {
                k += run;
                if (k > scan_.Se || bits > scan_copy::kMaxAcBits) return false;
                block[kNaturalOrder[k]] = static_cast<JCOEF>(Extend(reader_.Bits(bits), bits) * (1 << scan_.Al));
            } else if (run == 15) {
                // With the loop's own step, this skips the sixteen zeros of a ZRL.
                k += 15;
            } else {
                // Blocks left after this one: symbol 0x20 with extra bits 10 gives 4 - 1 + 2 = 5.
                readRun_ = (1 << run) - 1;
                if (run > 0) readRun_ += reader_.Bits(run);
                return true;
            }
        }
        return true;
    }
    // A refinement's block, as coefficients that code the same: 2 or 3 (at
    // the scan's bit) where one was nonzero before, its correction bit the
    // low one; the newly nonzero ones 1 with their sign.
    bool ReadAcRefine(JCOEF *block, uint64_t history) {
        const int p1 = 1 << scan_.Al;
        // 2 or 3 at the scan's bit makes CodeAcRefine see a magnitude above 1 and code the low bit
        // as a correction.
        auto correction = [&](int k) { block[kNaturalOrder[k]] = static_cast<JCOEF>((2 + reader_.Bits(1)) * p1); };
        int k = scan_.Ss;
        if (readRun_ == 0) {
            for (; k <= scan_.Se; k++) {
                int symbol = Symbol(*scan_.ac[0]);
                if (symbol < 0) return false;
                int run = symbol >> 4, bits = symbol & 15, value = 0;
                if (bits != 0) {
                    if (bits != 1) return false;
                    value = reader_.Bits(1) ? p1 : -p1;
                } else if (run != 15) {
                    // Unlike ReadAc, the count includes this block, which still takes correction
                    // bits below and is then counted off.
                    readRun_ = 1 << run;
                    if (run > 0) readRun_ += reader_.Bits(run);
                    break;
                }
                // Each coefficient nonzero before takes a correction bit; each zero counts run
                // down, and the loop stops at the zero after run of them, where the new
                // coefficient, if any, goes.
                for (; k <= scan_.Se; k++) {
                    if (history >> k & 1) correction(k);
                    else if (--run < 0) break;
                }
                // A symbol whose zeros pass the band's end is refused.
                if (k > scan_.Se) return false;
                if (value != 0) {
                    history |= uint64_t{1} << k;
                    block[kNaturalOrder[k]] = static_cast<JCOEF>(value);
                }
            }
        }
        // The rest of a block in a run still holds correction bits for its coefficients nonzero
        // before.
        if (readRun_ > 0) {
            for (; k <= scan_.Se; k++)
                if (history >> k & 1) correction(k);
            readRun_--;
        }
        return true;
    }
    bool CodeDc(int i, const JCOEF *block) {
        int value = block[0] >> scan_.Al;
        // Value 7 after predictor 4 codes difference 3: symbol 2, then bits 11.
        int difference = value - predictors_.coded[i];
        predictors_.coded[i] = value;
        int bits = BitLength(abs(difference));
        if (bits > scan_copy::kMaxDcBits || !out_.Code(true, scan_.dcSlot[i], scan_.wholeDc[i], bits)) return false;
        if (bits > 0) out_.Put(static_cast<unsigned>(difference < 0 ? difference - 1 : difference), bits);
        return true;
    }
    ProgressiveFile &file_;
    const ProgressiveScan &scan_;
    ScanReader &reader_;
    DcPredictors &predictors_;
    Out &out_;
    // Counts blocks, unlike run_, which counts coded blocks.
    int readRun_ = 0;  // the input's end-of-band run: blocks left
    int run_ = 0;      // the coded end-of-band run so far
    std::vector<unsigned char> pending_;      // a refinement's run's correction bits
    std::vector<unsigned char> corrections_;  // room for a refinement block's
};

// A fresh reader and predictors start at the scan's data; the final EndRun flushes a run still
// open after the last unit.
template <class Out>
static bool CodeWhole(ProgressiveFile &file, const ProgressiveScan &scan, Out &out) {
    ScanReader reader(file.file.get());
    if (!reader.Start(scan.dataStart)) return false;
    DcPredictors predictors;
    WholeCoding<Out> coding(file, scan, reader, predictors, out);
    return scan_copy::WalkMcus(scan.layout, 0, scan.layout.mcuCount, true, predictors, coding) && coding.EndRun();
}

// An optimal table for the counts, as libjpeg makes one
// (jpeg_gen_optimal_table): codes of 16 bits at most, none all ones.
static JHUFF_TBL OptimalTable(const long *counts) {
    // Room for the code lengths Huffman merging can give before they are cut to 16.
    const int kMostLength = 32;
    long freq[257];
    memcpy(freq, counts, sizeof freq);
    // A pseudo-symbol of count 1 takes the longest code, so no real symbol is given the code of
    // all ones.
    freq[256] = 1;  // the code of all ones, kept out
    int codesize[257] = {}, others[257];
    for (int &other : others) other = -1;
    for (;;) {
        int c1 = -1, c2 = -1;
        long v = 1000000000L;
        // The smallest non-zero frequency, the last such index on ties; symbols never counted get
        // no code.
        for (int i = 0; i <= 256; i++)
            if (freq[i] && freq[i] <= v) {
                v = freq[i];
                c1 = i;
            }
        v = 1000000000L;
        for (int i = 0; i <= 256; i++)
            if (freq[i] && freq[i] <= v && i != c1) {
                v = freq[i];
                c2 = i;
            }
        if (c2 < 0) break;
        freq[c1] += freq[c2];
        freq[c2] = 0;
        codesize[c1]++;
        // Every symbol in the merged subtree chain grows a bit longer.
        while (others[c1] >= 0) {
            c1 = others[c1];
            codesize[c1]++;
        }
        others[c1] = c2;
        codesize[c2]++;
        while (others[c2] >= 0) {
            c2 = others[c2];
            codesize[c2]++;
        }
    }
    int bits[kMostLength + 1] = {};
    for (int i = 0; i <= 256; i++)
        if (codesize[i]) bits[codesize[i] < kMostLength ? codesize[i] : kMostLength]++;
    // Moves two codes out of each length above 16 at a time, as the JPEG standard's code-length
    // limiting does, until none are longer than 16.
    for (int i = kMostLength; i > 16; i--) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) j--;
            bits[i] -= 2;
            bits[i - 1]++;
            bits[j + 1] += 2;
            bits[j]--;
        }
    }
    int i = 16;
    while (i > 1 && bits[i] == 0) i--;
    // Drops the pseudo-symbol's code: with one symbol counted 5, both have length 1, and this
    // leaves one code of length 1.
    if (bits[i] > 0) bits[i]--;
    JHUFF_TBL table;
    memset(&table, 0, sizeof table);
    for (int length = 1; length <= 16; length++) table.bits[length] = static_cast<UINT8>(bits[length]);
    int p = 0;
    for (int length = 1; length <= kMostLength; length++)
        for (int symbol = 0; symbol <= 255; symbol++)
            if (codesize[symbol] == length) table.huffval[p++] = static_cast<UINT8>(symbol);
    return table;
}

bool PlanWholeScan(ProgressiveFile &file, ProgressiveScan &scan) {
    // DC refinement scans carry bare bits and no Huffman codes, so they never need coding whole.
    if (scan.Dc() && scan.Ah != 0) return false;  // bits without codes: never lacks one
    SymbolCounts counts;
    if (!CodeWhole(file, scan, counts)) return false;
    const ScanTable *made[2][NUM_HUFF_TBLS] = {};
    for (int i = 0; i < scan.count; i++) {
        bool dc = scan.Dc();
        int slot = dc ? scan.dcSlot[i] : scan.acSlot[i];
        // Components naming the same slot share one table, counted together.
        const ScanTable *&table = made[dc ? 0 : 1][slot];
        if (table == nullptr) {
            table = AddTable(file, OptimalTable(counts.counts[dc ? 0 : 1][slot]), dc);
            // Null when AddTable builds a table libjpeg would refuse.
            if (table == nullptr) return false;
        }
        (dc ? scan.wholeDc : scan.wholeAc)[i] = table;
    }
    return true;
}

std::string WholeScanTables(const ProgressiveScan &scan, bool whole) {
    std::string body;
    bool written[NUM_HUFF_TBLS] = {};
    for (int i = 0; i < scan.count; i++) {
        int slot = scan.Dc() ? scan.dcSlot[i] : scan.acSlot[i];
        if (written[slot]) continue;
        written[slot] = true;
        const ScanTable *table = scan.Dc() ? (whole ? scan.wholeDc[i] : scan.dc[i])
                                           : (whole ? scan.wholeAc[i] : scan.ac[i]);
        // The table's class in the high nibble (0 DC, 0x10 AC) and its slot in the low.
        body += static_cast<char>((scan.Dc() ? 0 : 0x10) | slot);
        int count = 0;
        for (int length = 1; length <= 16; length++) {
            body += static_cast<char>(table->source.bits[length]);
            count += table->source.bits[length];
        }
        body.append(reinterpret_cast<const char *>(table->source.huffval), static_cast<size_t>(count));
    }
    // The length counts its own two bytes: one AC table of 10 symbols gives 1 + 16 + 10 + 2 = 29.
    size_t length = body.size() + 2;
    return std::string("\xFF\xC4", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + body;
}

bool WriteWholeScan(ProgressiveFile &file, const ProgressiveScan &scan, ScanWriter &writer) {
    WholeBits bits{writer};
    bool written = CodeWhole(file, scan, bits);
    // The writer is padded even when coding fails.
    writer.Pad();
    return written;
}

}  // namespace progressive_copy

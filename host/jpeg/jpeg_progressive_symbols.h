// The symbols of a progressive AC scan's block, in the order libjpeg's
// progressive encoder codes them (encode_mcu_AC_first, encode_mcu_AC_refine),
// for every coder of such a scan: the one that codes a stretch's units into
// the input's tables and the one that codes a scan whole with tables of its
// own (or counts its symbols for them) differ only in where the symbols go.
//
// Sink, where they go:
//   bool EndRun()                         codes the end-of-band run so far
//                                         and its correction bits, if any
//   bool Code(int symbol)                 a symbol's code; false when none
//   bool CodeValue(int symbol, int value, int bits)
//                                         a symbol's code and a value's bits
//   void Put(unsigned value, int count)   bits as they are
//   bool AddToRun(const std::vector<unsigned char> &corrections)
//                                         the block joins the end-of-band
//                                         run, its correction bits to come
//                                         after the run's code
// Each returns false when the scan cannot be coded so.
#pragma once

#include <vector>

#include "host/jpeg/jpeg_progressive_scan.h"

namespace progressive_copy {

// libjpeg's encoder ends an end-of-band run at this many blocks.
const int kLongestRun = 0x7FFF;

// A first AC scan's block (scan.Ah == 0): each nonzero coefficient at the
// scan's bit a symbol of the zeros before it and its bits, the zeros at the
// end part of the end-of-band run.
template <class Sink>
bool CodeAcFirst(const ProgressiveScan &scan, const JCOEF *block, Sink &sink) {
    int zeros = 0;
    for (int k = scan.Ss; k <= scan.Se; k++) {
        int coefficient = block[scan_copy::kNaturalOrder[k]];
        int magnitude = (coefficient < 0 ? -coefficient : coefficient) >> scan.Al;
        if (magnitude == 0) {
            zeros++;
            continue;
        }
        if (!sink.EndRun()) return false;
        for (; zeros > 15; zeros -= 16)
            if (!sink.Code(0xF0)) return false;
        int bits = scan_copy::BitLength(magnitude);
        if (bits > scan_copy::kMaxAcBits ||
            !sink.CodeValue(zeros << 4 | bits, coefficient < 0 ? -magnitude : magnitude, bits))
            return false;
        zeros = 0;
    }
    return zeros == 0 || sink.AddToRun({});
}

// A refinement AC scan's block (scan.Ah != 0): a symbol for each coefficient
// newly nonzero at the scan's bit, with its sign; the correction bits of
// those nonzero before come after the next symbol, or the end-of-band run's.
// corrections: room for the block's, kept from block to block.
template <class Sink>
bool CodeAcRefine(const ProgressiveScan &scan, const JCOEF *block, std::vector<unsigned char> &corrections,
                  Sink &sink) {
    auto putCorrections = [&] {
        for (unsigned char bit : corrections) sink.Put(bit, 1);
        corrections.clear();
    };
    int magnitudes[DCTSIZE2];
    int last = 0;  // the last coefficient newly nonzero
    for (int k = scan.Ss; k <= scan.Se; k++) {
        int coefficient = block[scan_copy::kNaturalOrder[k]];
        magnitudes[k] = (coefficient < 0 ? -coefficient : coefficient) >> scan.Al;
        if (magnitudes[k] == 1) last = k;
    }
    int zeros = 0;
    corrections.clear();
    for (int k = scan.Ss; k <= scan.Se; k++) {
        int magnitude = magnitudes[k];
        if (magnitude == 0) {
            zeros++;
            continue;
        }
        while (zeros > 15 && k <= last) {
            if (!sink.EndRun() || !sink.Code(0xF0)) return false;
            zeros -= 16;
            putCorrections();
        }
        if (magnitude > 1) {
            corrections.push_back(static_cast<unsigned char>(magnitude & 1));
            continue;
        }
        if (!sink.EndRun() || !sink.Code(zeros << 4 | 1)) return false;
        sink.Put(block[scan_copy::kNaturalOrder[k]] < 0 ? 0 : 1, 1);
        putCorrections();
        zeros = 0;
    }
    if (zeros == 0 && corrections.empty()) return true;
    bool added = sink.AddToRun(corrections);
    corrections.clear();
    return added;
}

}  // namespace progressive_copy

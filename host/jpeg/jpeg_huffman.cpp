#include "host/jpeg/jpeg_huffman.h"

#include <algorithm>
#include <cstring>

namespace scan_copy {

namespace {

// The look-up entries of a code of length bits at most kFastBits.
void FillFastEntries(HuffmanTable *out, bool dc, unsigned code, int length, int symbol) {
    int shift = kFastBits - length;
    int extra = dc ? symbol : symbol & 15;
    bool whole = extra <= (dc ? kMaxDcBits : kMaxAcBits) && length + extra <= kFastBits;
    uint32_t move = dc ? 0 : AcMove(symbol);
    for (unsigned fill = 0; fill < (1u << shift); fill++) {
        uint32_t entry = static_cast<uint32_t>(length) << 8 | static_cast<uint32_t>(symbol) << 16;
        if (whole) {
            int value = extra == 0 ? 0 : Extend(static_cast<int>(fill >> (shift - extra)), extra);
            entry = static_cast<uint32_t>(length + extra) | move << 6 | static_cast<uint32_t>(value) << 19;
        }
        out->fast[(code << shift) | fill] = entry;
    }
}

// An AC table's look-up for passing over coefficients: fast's, but where
// two whole symbols fit in the kFastBits, the first not the end of the
// block, one entry for both. Its reach makes sure that the second is in the
// block too (past the first, one coefficient at least, even for the end of
// the block); a pair that would pass the block's end is taken one symbol at
// a time, which refuses what must be refused.
void PairSkips(HuffmanTable *out) {
    const std::vector<uint32_t> &fast = out->fast;
    out->skip = fast;
    for (unsigned i = 0; i < fast.size(); i++) {
        uint32_t first = fast[i];
        int length = WholeLength(first);
        if (length == 0 || MoveAdvance(WholeMove(first)) == DCTSIZE2) continue;
        uint32_t second = fast[(i << length) & ((1u << kFastBits) - 1)];
        if (WholeLength(second) == 0 || length + WholeLength(second) > kFastBits) continue;
        int advance = MoveAdvance(WholeMove(first)), reach = MoveReach(WholeMove(first));
        int secondReach = advance + std::max(MoveReach(WholeMove(second)), 1);
        uint32_t move = static_cast<uint32_t>(advance + MoveAdvance(WholeMove(second))) |
                        static_cast<uint32_t>(std::max(reach, secondReach)) << 7;
        out->skip[i] = static_cast<uint32_t>(length + WholeLength(second)) | move << 6;
    }
}

}  // namespace

bool BuildHuffmanTable(const JHUFF_TBL &table, bool dc, HuffmanTable *out) {
    int count = 0;
    for (int length = 1; length <= 16; length++) count += table.bits[length];
    if (count > 256) return false;
    for (int i = 0; dc && i < count; i++)
        if (table.huffval[i] > 15) return false;
    memcpy(out->values, table.huffval, 256);
    out->fast.assign(1u << kFastBits, 0);
    int p = 0;
    unsigned code = 0;
    for (int length = 1; length <= 16; length++) {
        out->maxCode[length] = -1;
        out->valueOffset[length] = p - static_cast<int>(code);
        for (int i = 0; i < table.bits[length]; i++, p++, code++) {
            // A code of all ones may not be used: it is what padding looks
            // like (libjpeg refuses such a table too).
            if (code + 1 >= (1u << length)) return false;
            unsigned char symbol = table.huffval[p];
            if (out->size[symbol] == 0) {
                out->code[symbol] = static_cast<unsigned short>(code);
                out->size[symbol] = static_cast<unsigned char>(length);
            }
            if (length <= kFastBits) FillFastEntries(out, dc, code, length, symbol);
            out->maxCode[length] = static_cast<int>(code);
        }
        code <<= 1;
    }
    out->maxCode[17] = 0x7FFFFFFF;
    if (!dc) PairSkips(out);
    out->defined = true;
    return true;
}

}  // namespace scan_copy

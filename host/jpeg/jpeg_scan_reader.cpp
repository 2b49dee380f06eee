#include "host/jpeg/jpeg_scan_reader.h"

#include <sys/stat.h>

namespace scan_copy {

bool InputSize(FILE *file, int64_t *size) {
    struct stat status;
    if (fstat(fileno(file), &status) != 0) return false;
    *size = status.st_size;
    return true;
}

bool InputUnchanged(FILE *file, int64_t size, std::string *error) {
    int64_t now = 0;
    if (InputSize(file, &now) && now == size) return true;
    *error = "the file changed while it was read";
    return false;
}

int NextDataByte(ByteSource &source, int *marker, int64_t *markerOffset) {
    int64_t offset = source.Offset();
    int b = source.Next();
    if (b < 0) {
        *marker = -1;
        *markerOffset = offset;
        return -1;
    }
    if (b != 0xFF) return b;
    int c;
    do c = source.Next();
    while (c == 0xFF);
    if (c == 0) return 0xFF;
    *marker = c;
    *markerOffset = offset;
    return -1;
}

// The next AC symbol at look-up entry entry: its move along the block and,
// with kValue, its value (else its extra bits are passed over). From the
// entry when it is whole, else decoded a bit at a time. False for bits that
// start no code, or a value past what the coding holds.
template <bool kValue>
static inline bool NextAcSymbol(ScanReader &reader, const HuffmanTable &ac, uint32_t entry, uint32_t *move,
                                int *value) {
    if (WholeLength(entry) != 0) {
        reader.Drop(WholeLength(entry));
        *move = WholeMove(entry);
        if (kValue) *value = WholeValue(entry);
        return true;
    }
    int symbol = reader.DecodeSymbol(ac);
    int bits = symbol & 15;
    if (symbol < 0 || bits > kMaxAcBits) return false;
    *move = AcMove(symbol);
    if (kValue) *value = bits > 0 ? Extend(reader.Bits(bits), bits) : 0;
    else reader.Skip(bits);
    return true;
}

// Passes over a block's AC coefficients, which only their codes' and
// values' lengths are needed of: most blocks of a file are not held. The
// same checks as decoding them (a value of 10 bits or fewer always fits).
static bool SkipAcCoefficients(ScanReader &reader, const HuffmanTable &ac) {
    const uint32_t *fast = ac.fast.data(), *skip = ac.skip.data();
    for (int k = 1; k < DCTSIZE2;) {
        unsigned peek = reader.Peek();
        uint32_t entry = skip[peek];
        if (k + MoveReach(WholeMove(entry)) > DCTSIZE2) entry = fast[peek];
        uint32_t move;
        if (!NextAcSymbol<false>(reader, ac, entry, &move, nullptr)) return false;
        if (k + MoveReach(move) > DCTSIZE2) return false;
        k += MoveAdvance(move);
    }
    return true;
}

bool DecodeBlock(ScanReader &reader, JCOEF *block, int *predictor, const HuffmanTable &dc, const HuffmanTable &ac) {
    uint32_t entry = dc.fast[reader.Peek()];
    int difference;
    if (WholeLength(entry) != 0) {
        reader.Drop(WholeLength(entry));
        difference = WholeValue(entry);
    } else {
        int bits = reader.DecodeSymbol(dc);
        if (bits < 0 || bits > kMaxDcBits) return false;
        difference = bits > 0 ? Extend(reader.Bits(bits), bits) : 0;
    }
    int value = *predictor + difference;
    if (value > kMaxCoefficient || value < -kMaxCoefficient - 1) return false;
    *predictor = value;
    if (block == nullptr) return SkipAcCoefficients(reader, ac);
    block[0] = static_cast<JCOEF>(value);
    const uint32_t *fast = ac.fast.data();
    for (int k = 1; k < DCTSIZE2;) {
        uint32_t move;
        if (!NextAcSymbol<true>(reader, ac, fast[reader.Peek()], &move, &value)) return false;
        if (k + MoveReach(move) > DCTSIZE2) return false;
        if (MoveAdvance(move) == DCTSIZE2) break;  // the end of the block
        k += MoveAdvance(move);
        // The last coefficient the symbol covers: its value, or ZRL's zero.
        block[kNaturalOrder[k - 1]] = static_cast<JCOEF>(value);
    }
    return true;
}

}  // namespace scan_copy

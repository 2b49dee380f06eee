// Reading a JPEG scan's entropy-coded data: its bytes from any offset, its
// bits as libjpeg reads them, with the byte stuffing undone and a note of where
// each came from in the file, and its blocks decoded or passed over.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/jpeg/jpeg_huffman.h"

namespace scan_copy {

struct BitPosition {
    int64_t offset = 0;  // of the data byte in the file (a stuffed 0xFF: its first byte)
    int bit = 0;         // 0 to 7, from the most significant
};

// The input's size, noted when a copy opens it; false when it cannot be
// told.
bool InputSize(FILE *file, int64_t *size);
// Whether the input still has that size as a copy starts to write: a file
// rewritten since it was read would give bytes of another image. Else
// *error says so.
bool InputUnchanged(FILE *file, int64_t size, std::string *error);

// Buffered reading of the file from any offset.
class ByteSource {
  public:
    explicit ByteSource(FILE *file) : file_(file), buffer_(1 << 16) {}
    bool Seek(int64_t offset) {
        start_ = offset;
        length_ = position_ = 0;
        return fseeko(file_, offset, SEEK_SET) == 0;
    }
    int64_t Offset() const { return start_ + static_cast<int64_t>(position_); }
    // Up to limit bytes from the offset on, as they are in the buffer (at
    // least one unless at the end); Skip passes over them.
    size_t Span(const unsigned char **bytes, size_t limit) {
        if (position_ == length_ && !Refill()) return 0;
        *bytes = buffer_.data() + position_;
        size_t count = length_ - position_;
        return count < limit ? count : limit;
    }
    void Skip(size_t count) { position_ += count; }
    // The next byte, or -1 at the end of the file.
    int Next() {
        if (position_ == length_ && !Refill()) return -1;
        return buffer_[position_++];
    }

  private:
    bool Refill() {
        start_ += static_cast<int64_t>(length_);
        position_ = 0;
        length_ = fread(buffer_.data(), 1, buffer_.size(), file_);
        return length_ > 0;
    }
    FILE *file_;
    std::vector<unsigned char> buffer_;
    int64_t start_ = 0;
    size_t length_ = 0, position_ = 0;
};

// Reads the next data byte of entropy-coded data at source's offset: a
// stuffed 0xFF 0x00 (fill bytes 0xFF before it included) is one 0xFF. -1 when
// a marker or the end of the file comes instead; *marker then holds its code
// (-1 at the end), and markerOffset its first byte.
int NextDataByte(ByteSource &source, int *marker, int64_t *markerOffset);

// The entropy-coded data as bits, as libjpeg reads it: past a marker, zeros
// (which a complete MCU never needs: that is checked).
class ScanReader {
  public:
    explicit ScanReader(FILE *file) : source_(file) {}
    bool Start(int64_t offset) {
        acc_ = 0;
        bits_ = 0;
        dataBytes_ = zeroBytes_ = 0;
        runs_ = 0;
        marker_ = 0;
        NoteOffset(offset);
        return source_.Seek(offset);
    }
    // The next kFastBits bits, left in place.
    unsigned Peek() {
        if (bits_ < kFastBits) Fill();
        return static_cast<unsigned>(acc_ >> (64 - kFastBits));
    }
    // Passes over count bits of those Peek gave (0 to 63).
    void Drop(int count) {
        acc_ <<= count & 63;
        bits_ -= count;
    }
    // The symbol of the next code, for one whose look-up entry is not whole;
    // -1 for bits that start no code.
    int DecodeSymbol(const HuffmanTable &table) {
        if (bits_ < 16) Fill();
        unsigned peek = static_cast<unsigned>(acc_ >> 48);
        uint32_t entry = table.fast[peek >> (16 - kFastBits)];
        int length = CodeLength(entry);
        if (length != 0) {
            Drop(length);
            return CodeSymbol(entry);
        }
        return LongSymbol(table);
    }
    // The symbol of the next code, one longer than kFastBits bits; -1 for
    // bits that start no code.
    int LongSymbol(const HuffmanTable &table) {
        if (bits_ < 16) Fill();
        unsigned peek = static_cast<unsigned>(acc_ >> 48);
        for (int length = kFastBits + 1; length <= 16; length++) {
            int code = static_cast<int>(peek >> (16 - length));
            if (code <= table.maxCode[length]) {
                Drop(length);
                return table.values[(table.valueOffset[length] + code) & 0xFF];
            }
        }
        return -1;
    }
    // The next count bits (1 to 16) as a number.
    int Bits(int count) {
        if (bits_ < count) Fill();
        int value = static_cast<int>(acc_ >> (64 - count));
        Drop(count);
        return value;
    }
    void Skip(int count) {
        if (bits_ < count) Fill();
        Drop(count);
    }
    // The bits passed over since the reader started (or passed a marker):
    // a note of where the reader is, cheap to take, which PositionAt turns
    // into a position in the file while it is among the last few bytes read.
    uint64_t BitsConsumed() const { return Consumed(); }
    // Whether no bit read so far came from past the data.
    bool WithinData() const { return Consumed() <= 8 * dataBytes_; }
    BitPosition Position() const { return PositionAt(Consumed()); }
    // The position of a bit BitsConsumed noted, at most 32 bits before the
    // next one.
    BitPosition PositionAt(uint64_t consumed) const {
        uint64_t index = consumed / 8;
        BitPosition position;
        position.offset = index >= dataBytes_ ? NextDataOffset() : DataOffset(index);
        position.bit = static_cast<int>(consumed % 8);
        return position;
    }
    // Passes over the padding to the marker that must end the data here;
    // true when it comes at once and is expected, and the reader then stands
    // after it.
    bool PassMarker(int expected) {
        Fill();
        if (marker_ != expected || (Consumed() + 7) / 8 != dataBytes_) return false;
        return Start(source_.Offset());
    }

    // Where a scan of several ends: the marker that must come right after
    // its data (past the padding). False when data comes first, or the file
    // ends; else *code and *offset are the marker's.
    bool EndsAtMarker(int *code, int64_t *offset) {
        Fill();
        if (marker_ <= 0 || (Consumed() + 7) / 8 != dataBytes_) return false;
        *code = marker_;
        *offset = markerOffset_;
        return true;
    }

  private:
    // Data bytes that follow one another in the file, from the one of index
    // first on: byte first + i is at offset first + shift + i. A stuffed 0xFF
    // ends a run, so that only bytes read one at a time start one.
    struct Run {
        uint64_t first;
        int64_t shift;
    };
    // The accumulator holds the last 8 data bytes at most, so that the runs
    // that start after the first of them are fewer than 8.
    static const int kRuns = 16;
    uint64_t Consumed() const { return 8 * (dataBytes_ + zeroBytes_) - static_cast<uint64_t>(bits_); }
    int64_t NextDataOffset() const { return marker_ != 0 ? markerOffset_ : source_.Offset(); }
    // The file offset of data byte index, among the last 8 read.
    int64_t DataOffset(uint64_t index) const {
        uint64_t run = runs_ - 1;
        while (run > 0 && run_[run % kRuns].first > index) run--;
        return static_cast<int64_t>(index) + run_[run % kRuns].shift;
    }
    // Notes that data byte dataBytes_ is at offset.
    void NoteOffset(int64_t offset) {
        int64_t shift = offset - static_cast<int64_t>(dataBytes_);
        if (runs_ > 0 && run_[(runs_ - 1) % kRuns].shift == shift) return;
        run_[runs_++ % kRuns] = {dataBytes_, shift};
    }
    // Fills the accumulator up to 57 bits or more, zeros past the data: most
    // often at once from eight plain bytes.
    void Fill() {
        if (bits_ > 56) return;
        if (marker_ == 0 && FillPlainBytes() && bits_ > 56) return;
        FillBytes();
    }
    // One byte at a time where FillPlainBytes cannot: a 0xFF, past the data.
    void FillBytes() {
        while (bits_ <= 56) {
            if (marker_ == 0 && FillPlainBytes()) continue;
            int b = -1;
            int64_t offset = source_.Offset();
            if (marker_ == 0) b = NextDataByte(source_, &marker_, &markerOffset_);
            if (b < 0) {
                zeroBytes_++;
            } else {
                NoteOffset(offset);
                dataBytes_++;
                NoteOffset(source_.Offset());
                acc_ |= static_cast<uint64_t>(b) << (56 - bits_);
            }
            bits_ += 8;
        }
    }
    // The bytes before the next 0xFF, straight from the buffer, as many as
    // the accumulator has room for: most of the data, which needs no
    // unstuffing. Eight at a time where the buffer holds them. False when
    // none comes next.
    bool FillPlainBytes() {
        const unsigned char *bytes = nullptr;
        size_t count = source_.Span(&bytes, 8);
        size_t room = static_cast<size_t>(64 - bits_) / 8;
        size_t plain = 0;
        if (count == 8) {
            uint64_t word;
            memcpy(&word, bytes, 8);
            word = __builtin_bswap64(word);
            // The high bit of each byte that is 0xFF (zero in ~word).
            const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
            uint64_t inverse = ~word;
            uint64_t ones = ~(((inverse & low7) + low7) | inverse | low7);
            plain = ones == 0 ? 8 : static_cast<size_t>(__builtin_clzll(ones)) / 8;
            if (plain > room) plain = room;
            if (plain == 0) return false;
            if (plain < 8) word &= ~(~uint64_t{0} >> (8 * plain));
            acc_ |= word >> bits_;
        } else {
            for (; plain < count && plain < room && bytes[plain] != 0xFF; plain++)
                acc_ |= static_cast<uint64_t>(bytes[plain]) << (56 - bits_ - 8 * static_cast<int>(plain));
            if (plain == 0) return false;
        }
        dataBytes_ += plain;
        bits_ += static_cast<int>(8 * plain);
        source_.Skip(plain);
        return true;
    }
    ByteSource source_;
    uint64_t acc_ = 0;
    int bits_ = 0;
    uint64_t dataBytes_ = 0, zeroBytes_ = 0;
    Run run_[kRuns] = {};
    uint64_t runs_ = 0;  // noted since the start
    int marker_ = 0;
    int64_t markerOffset_ = 0;
};

// Decodes one block, into block when it is not null (zeroed beforehand);
// false on a code or a value the coding cannot hold.
bool DecodeBlock(ScanReader &reader, JCOEF *block, int *predictor, const HuffmanTable &dc, const HuffmanTable &ac);

}  // namespace scan_copy

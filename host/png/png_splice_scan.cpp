#include "host/png/png_splice_scan.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/png/png_splice_rows.h"

// A deflate block may copy from up to this far back in the uncompressed data.
static const uint64_t kWindow = 32768;
// Input bytes held past what the head and tail need, waiting for a block
// boundary; a stream whose blocks are longer than this is encoded anew.
static const uint64_t kSlack = 8 << 20;
// The same for an image the middle can be cut inside blocks of
// (host/png/png_splice_tokens.h): past this, the cut is cheaper than
// compressing the bytes to a boundary anew, and holding them costs more.
static const uint64_t kCutSlack = 256 << 10;
static const size_t kInflateChunk = 1 << 18;
static const size_t kInputBytes = 1 << 16;
// Compressed bytes kept before the read position when the input is refilled:
// an inflater handed over at a boundary starts up to ISA-L's largest block
// header (held in its own buffer) and 8 bytes (its bit buffer) back.
static const size_t kInputBack = 4096;
// ISA-L inflates into a buffer of its own of up to 64 KiB before it copies
// out; each call is given at least this much room, so that it copies all.
static const size_t kIsalRoom = 96 << 10;
// ISA-L is fed a byte at a time from this far before the changed bottom
// rows (or twice the longest block zlib has seen, if longer), to stop at a
// boundary there; and is worth starting only for more than this.
static const uint64_t kCatchDistance = 64 << 10;
static const uint64_t kWorthIsal = 256 << 10;
// The longest match deflate has: the first token at or after an offset
// begins less than this past it, and the last at or before it less than
// this before it.
static const uint64_t kLongestMatch = 258;

// A raw inflater, ended with its owner.
class RawInflater {
  public:
    RawInflater() { started_ = inflateInit2(&stream, -15) == Z_OK; }
    ~RawInflater() {
        if (started_) inflateEnd(&stream);
    }
    RawInflater(const RawInflater &) = delete;
    RawInflater &operator=(const RawInflater &) = delete;
    bool Started() const { return started_; }
    z_stream stream = {};

  private:
    bool started_;
};

// The compressed stream from the IDAT chunks, read ahead into a buffer that
// keeps kInputBack bytes behind the read position, so that an inflater can
// be started again a little way back.
class StreamInput {
  public:
    StreamInput(IdatReader &reader, uint64_t position) : reader_(reader), base_(position) {}
    const unsigned char *Next() const { return data_.get() + pos_; }
    size_t Available() const { return end_ - pos_; }
    uint64_t Position() const { return base_ + pos_; }
    void Advance(size_t bytes) { pos_ += bytes; }
    // Back (or on) to a stream offset within the bytes held.
    bool Seek(uint64_t offset) {
        if (offset < base_ || offset > base_ + end_) return false;
        pos_ = static_cast<size_t>(offset - base_);
        return true;
    }
    // Reads more after what is held; false at the stream's end or on a fault.
    bool Fill() {
        if (pos_ > kInputBack) {
            size_t drop = pos_ - kInputBack;
            memmove(data_.get(), data_.get() + drop, end_ - drop);
            base_ += drop;
            pos_ -= drop;
            end_ -= drop;
        }
        size_t got = ReadIdatData(reader_, data_.get() + end_, kInputBack + kInputBytes - end_);
        end_ += got;
        return got > 0;
    }

  private:
    IdatReader &reader_;
    // Left unset: only what is read is used, and a small file's stream then
    // touches only the pages it fills.
    std::unique_ptr<unsigned char[]> data_{new unsigned char[kInputBack + kInputBytes]};
    uint64_t base_;  // the stream offset of data_[0]
    size_t pos_ = 0, end_ = 0;
};

// The rows as they are inflated: each unfiltered against the one above it,
// the held ones unpacked into the band, a palette image's others looked
// through for the highest index.
struct RowReader {
    RowBand *band;
    size_t stride;
    int bpp;
    int y = 0;
    std::vector<unsigned char> assembly;  // a row split between two calls
    size_t filled = 0;
    std::vector<unsigned char> above, current;  // unfiltered, without the type byte
    std::vector<unsigned char> raw;             // a palette row not held, unpacked
    int highestIndex = -1;
    bool bad = false;  // a filter type past 4
};

static void TakeRow(RowReader &rows, const unsigned char *filtered) {
    RowBand &band = *rows.band;
    if (filtered[0] > 4 || rows.y >= band.height) {
        rows.bad = true;
        return;
    }
    UnfilterPngRowInto(filtered[0], filtered + 1, rows.above.data(), rows.current.data(), rows.stride - 1, rows.bpp);
    rows.above.swap(rows.current);
    int index = HeldRowIndex(band, rows.y);
    if (index >= 0) {
        UnpackPngRow(band.format, rows.above.data(), band.width, HeldRawRow(band, index));
    } else if (band.format.model == MODEL_PALETTE) {
        UnpackPngRow(band.format, rows.above.data(), band.width, rows.raw.data());
        rows.highestIndex = std::max(rows.highestIndex, HighestIndex(rows.raw.data(), band.rawBytes));
    }
    rows.y++;
}

static void TakeRowBytes(RowReader &rows, const unsigned char *data, size_t bytes) {
    while (bytes > 0 && !rows.bad) {
        if (rows.filled == 0 && bytes >= rows.stride) {
            TakeRow(rows, data);
            data += rows.stride;
            bytes -= rows.stride;
            continue;
        }
        size_t take = std::min(bytes, rows.stride - rows.filled);
        memcpy(rows.assembly.data() + rows.filled, data, take);
        rows.filled += take;
        data += take;
        bytes -= take;
        if (rows.filled == rows.stride) {
            rows.filled = 0;
            TakeRow(rows, rows.assembly.data());
        }
    }
}

// The scan as the rows go by: what it found so far, and where it is.
struct Scan {
    StreamScan found;
    RowReader rows;
    size_t stride;
    uint64_t total;           // the rows' bytes
    int topRows, bottomStart, height;
    uint64_t headKept;        // the first byte held for the head: the row after the changed top rows
    uint64_t headChangedEnd;  // the first byte after that row
    uint64_t tailStart;       // the first byte of the changed bottom rows
    bool haveStart = false, haveEnd = false;
    bool noSplice = false;    // the rows go on, but no splice can apply
    bool collecting = true;   // boundaries are seen (zlib inflates), so the tail's bytes are held
    std::vector<unsigned char> pending;  // input bytes from the latest boundary on, before tailStart
    bool pendingOverflow = false;
    uint32_t segmentAdler = 1, totalAdler = 1, middleSoFar = 1;
    uint64_t segmentStart = 0;
    uint64_t longestBlock = 0, lastBoundary = 0;  // as zlib saw them
    // For a cut inside blocks, should no boundary splice apply: every block
    // beginning found (the first after the zlib header), the rows' bytes
    // from headKept to cutHeadEnd and from cutTailStart to tailStart, and
    // the Adler-32 of those between.
    bool cutting = false;
    std::vector<BlockBoundary> boundaries;
    uint64_t cutHeadEnd = 0, cutTailStart = 0;
    std::vector<unsigned char> cutHead, cutTail;
    uint32_t cutMiddleAdler = 1;
};

// The bytes of data (at uncompressed offset) that lie from first to end,
// appended to kept.
static void KeepRange(std::vector<unsigned char> &kept, const unsigned char *data, size_t bytes, uint64_t offset,
                      uint64_t first, uint64_t end) {
    uint64_t from = std::max(offset, first), to = std::min(offset + bytes, end);
    if (from < to) kept.insert(kept.end(), data + (from - offset), data + (to - offset));
}

// What a cut inside blocks needs of the uncompressed bytes from offset on.
static void KeepForCut(Scan &scan, const unsigned char *data, size_t bytes, uint64_t offset) {
    KeepRange(scan.cutHead, data, bytes, offset, scan.headKept, scan.cutHeadEnd);
    KeepRange(scan.cutTail, data, bytes, offset, scan.cutTailStart, scan.tailStart);
    uint64_t from = std::max(offset, scan.cutHeadEnd), to = std::min(offset + bytes, scan.cutTailStart);
    if (from < to)
        scan.cutMiddleAdler = isal_adler32(scan.cutMiddleAdler, data + (from - offset), static_cast<size_t>(to - from));
}

// The filter type of each changed row, the first byte of its bytes, for the
// rows first to end - 1 that begin within data; index is where first's goes.
static void NoteFilters(Scan &scan, const unsigned char *data, size_t bytes, uint64_t offset, uint64_t first,
                        uint64_t end, size_t index) {
    uint64_t from = std::max(first, (offset + scan.stride - 1) / scan.stride);
    uint64_t to = std::min(end, (offset + bytes + scan.stride - 1) / scan.stride);
    for (uint64_t y = from; y < to; y++) scan.found.filters[index + (y - first)] = data[y * scan.stride - offset];
}

// Uncompressed bytes from offset on: the rows taken, summed, held for the
// head or the tail, and the changed rows' filter types noted.
static void ScanBytes(Scan &scan, const unsigned char *data, size_t bytes, uint64_t offset) {
    TakeRowBytes(scan.rows, data, bytes);
    scan.segmentAdler = isal_adler32(scan.segmentAdler, data, bytes);
    NoteFilters(scan, data, bytes, offset, 0, scan.topRows, 0);
    NoteFilters(scan, data, bytes, offset, scan.bottomStart, scan.height, scan.topRows);
    if (scan.cutting) KeepForCut(scan, data, bytes, offset);
    if (scan.noSplice) return;
    if (!scan.haveStart) {
        // The changed top rows come from the band; only what follows them is held.
        std::vector<unsigned char> &head = scan.found.head;
        size_t skip = static_cast<size_t>(std::min<uint64_t>(bytes, scan.headKept - std::min(offset, scan.headKept)));
        if (head.size() + bytes - skip > scan.stride + kWindow + (scan.cutting ? kCutSlack : kSlack)) {
            scan.noSplice = true;
            std::vector<unsigned char>().swap(head);
            return;
        }
        head.insert(head.end(), data + skip, data + bytes);
    } else if (scan.collecting && offset < scan.tailStart && !scan.pendingOverflow) {
        size_t keep = static_cast<size_t>(std::min<uint64_t>(bytes, scan.tailStart - offset));
        if (scan.pending.size() + keep > (scan.cutting ? kCutSlack : kSlack)) {
            scan.pendingOverflow = true;
            std::vector<unsigned char>().swap(scan.pending);
        } else {
            scan.pending.insert(scan.pending.end(), data, data + keep);
        }
    }
}

// A block begins at uncompressed offset, stream bit bit; before points just
// past the uncompressed bytes before it (at least 32 KiB of them, or all).
// The first boundary far enough past the changed top rows starts the middle;
// the last one up to the changed bottom rows ends it.
static void ScanBoundary(Scan &scan, uint64_t offset, uint64_t bit, const unsigned char *before) {
    StreamScan &found = scan.found;
    if (scan.cutting) scan.boundaries.push_back({offset, bit});
    uint64_t length = offset - scan.segmentStart;
    scan.totalAdler = static_cast<uint32_t>(adler32_combine(scan.totalAdler, scan.segmentAdler, length));
    if (scan.haveStart) scan.middleSoFar = static_cast<uint32_t>(adler32_combine(scan.middleSoFar, scan.segmentAdler, length));
    scan.segmentAdler = 1;
    scan.segmentStart = offset;
    if (scan.noSplice) return;
    if (!scan.haveStart) {
        if (offset < scan.headChangedEnd + kWindow) return;
        if (offset >= scan.tailStart) {
            scan.noSplice = true;  // no middle
            std::vector<unsigned char>().swap(found.head);
            return;
        }
        scan.haveStart = true;
        found.start = {offset, bit};
    } else if (offset <= scan.tailStart && offset > found.start.offset) {
        scan.haveEnd = true;
        found.end = {offset, bit};
        found.middleAdler = scan.middleSoFar;
        size_t window = static_cast<size_t>(std::min(kWindow, offset));
        found.dictionary.assign(before - window, before);
        scan.pending.clear();
        scan.pendingOverflow = false;
    }
}

// The head and the tail are compressed at a level that keeps the output near
// the input's size: the header's FLEVEL field, which zlib sets to 0 for its
// levels 0 and 1, 1 for 2 to 5, 2 for 6 and 3 for 7 to 9. A drawing written
// at zlib's default (FLEVEL 2) or harder keeps its size only at level 6 or
// more, and at 9 its bands come out as small as a new encode's.
static int LevelFromHeader(const unsigned char *header) {
    static const int kLevels[4] = {1, 3, 6, 9};
    return kLevels[header[1] >> 6];
}

// A photo's rows (less than 4 to 1 compressed) gain little from zlib's
// levels past 3, which cost it four times the time: libpng's filtered rows of
// one come out 5 % larger at 3 than at 6, its unfiltered ones 5 % smaller,
// and the bands are a small share of the rows.
static int LevelForRatio(int level, uint64_t rows, uint64_t compressed) {
    return rows < 4 * compressed ? std::min(level, 3) : level;
}

// The zlib header: deflate with a window of at most 32 KiB and no preset
// dictionary.
static bool ZlibHeaderFits(const unsigned char *header) {
    return (header[0] & 0x0F) == 8 && (header[0] >> 4) <= 7 && (header[1] & 0x20) == 0 &&
           (header[0] << 8 | header[1]) % 31 == 0;
}

// The stream after the deflate data, which ends at stream offset end: the
// Adler-32 of all rows, then nothing more in the IDAT chunks, whose last CRC
// is right.
static bool StreamEndsWith(IdatReader &reader, StreamInput &input, uint64_t end, uint32_t adler) {
    if (!input.Seek(end)) return false;
    unsigned char trailer[4];
    for (size_t have = 0; have < 4;) {
        if (input.Available() == 0 && !input.Fill()) return false;
        size_t take = std::min<size_t>(4 - have, input.Available());
        memcpy(trailer + have, input.Next(), take);
        input.Advance(take);
        have += take;
    }
    unsigned char extra;
    return input.Available() == 0 && Big32(trailer) == adler && ReadIdatData(reader, &extra, 1) == 0 &&
           reader.ended && !reader.bad;
}

// The two inflaters, and which one is at work. The ISA-L state is some
// 200 KiB and allocated once.
struct Inflaters {
    RawInflater zlib;
    std::unique_ptr<inflate_state> isal;
    bool usingIsal = false;
    bool byteAtATime = false;  // ISA-L fed a byte a call, to stop at a boundary
    bool isalDone = false;     // ISA-L has been used once, and zlib has taken over again
    uint64_t catchFrom = 0;    // where ISA-L begins to be fed a byte at a time
};

// The window's bytes, left unset: only those inflated into are ever read,
// and setting all 288 KiB to zero first would cost a small file's run as
// much as its inflating.
struct WindowBytes {
    std::unique_ptr<unsigned char[]> block{new unsigned char[kWindow + kInflateChunk]};
    unsigned char *data() const { return block.get(); }
    size_t size() const { return kWindow + kInflateChunk; }
};

// The uncompressed output: a window that keeps the 32 KiB before what is
// being inflated.
struct OutputWindow {
    WindowBytes bytes;
    size_t have = 0;     // bytes in window
    uint64_t first = 0;  // the uncompressed offset of bytes[0]
    uint64_t Offset() const { return first + have; }
    // Room for the next call, keeping the 32 KiB before it.
    void MakeRoom() {
        if (bytes.size() - have >= kIsalRoom) return;
        memmove(bytes.data(), bytes.data() + have - kWindow, kWindow);
        first += have - kWindow;
        have = kWindow;
    }
    // The 32 KiB before the current offset, or all of it.
    const unsigned char *Dictionary(size_t *size) const {
        *size = static_cast<size_t>(std::min<uint64_t>(kWindow, Offset()));
        return bytes.data() + have - *size;
    }
};

// Hands the stream to ISA-L at the block boundary at bit, with the window.
static bool StartIsal(Inflaters &inflaters, StreamInput &input, const OutputWindow &out, uint64_t bit) {
    if (inflaters.isal == nullptr) inflaters.isal.reset(new inflate_state());
    inflate_state &state = *inflaters.isal;
    isal_inflate_init(&state);
    size_t size;
    const unsigned char *dictionary = out.Dictionary(&size);
    if (size > 0 && isal_inflate_set_dict(&state, const_cast<unsigned char *>(dictionary), static_cast<uint32_t>(size)) != COMP_OK)
        return false;
    if (!input.Seek(bit / 8)) return false;
    int used = static_cast<int>(bit & 7);
    if (used > 0) {
        state.read_in = input.Next()[0] >> used;
        state.read_in_length = 8 - used;
        input.Advance(1);
    }
    inflaters.usingIsal = true;
    return true;
}

// Hands the stream back to zlib at the block boundary at bit, with the window.
static bool StartZlib(Inflaters &inflaters, StreamInput &input, const OutputWindow &out, uint64_t bit) {
    z_stream &stream = inflaters.zlib.stream;
    size_t size;
    const unsigned char *dictionary = out.Dictionary(&size);
    if (inflateReset(&stream) != Z_OK ||
        (size > 0 && inflateSetDictionary(&stream, dictionary, static_cast<uInt>(size)) != Z_OK) || !input.Seek(bit / 8))
        return false;
    int used = static_cast<int>(bit & 7);
    if (used > 0) {
        if (inflatePrime(&stream, 8 - used, input.Next()[0] >> used) != Z_OK) return false;
        input.Advance(1);
    }
    inflaters.usingIsal = false;
    inflaters.byteAtATime = false;
    inflaters.isalDone = true;
    return true;
}

// What one call of an inflater gave.
struct Step {
    size_t produced = 0;
    bool boundary = false;  // a block begins where the output stops
    uint64_t bit = 0;       // ... at this stream bit
    bool ended = false;     // the deflate data ended ...
    uint64_t end = 0;       // ... before this stream byte
};

// A stream cut short shows as a call that can make no progress
// (Z_BUF_ERROR) once no input is left.
static bool ZlibStep(z_stream &stream, StreamInput &input, OutputWindow &out, Step *step) {
    if (input.Available() == 0) input.Fill();
    stream.next_in = const_cast<Bytef *>(input.Next());
    stream.avail_in = static_cast<uInt>(input.Available());
    stream.next_out = out.bytes.data() + out.have;
    stream.avail_out = static_cast<uInt>(out.bytes.size() - out.have);
    int result = inflate(&stream, Z_BLOCK);
    input.Advance(input.Available() - stream.avail_in);
    step->produced = out.bytes.size() - out.have - stream.avail_out;
    if (result != Z_OK && result != Z_STREAM_END) return false;
    if (result == Z_STREAM_END) {
        step->ended = true;
        step->end = input.Position();
        return true;
    }
    // At the end of a block (bit 7 of data_type) all of its uncompressed
    // data has been delivered, and none of the compressed data after it
    // taken but for up to seven bits (data_type & 7 of them), as zran.c
    // notes where it adds an access point; bit 6 says the block that ended
    // was the last, so that no block begins after it.
    if ((stream.data_type & 128) && !(stream.data_type & 64)) {
        step->boundary = true;
        step->bit = input.Position() * 8 - (stream.data_type & 7);
    }
    return true;
}

static bool IsalStep(Inflaters &inflaters, StreamInput &input, OutputWindow &out, Step *step) {
    inflate_state &state = *inflaters.isal;
    if (input.Available() == 0) input.Fill();
    size_t feed = inflaters.byteAtATime ? std::min<size_t>(1, input.Available())
                                        : std::min<size_t>(input.Available(), UINT32_MAX);
    state.next_in = const_cast<uint8_t *>(input.Next());
    state.avail_in = static_cast<uint32_t>(feed);
    state.next_out = out.bytes.data() + out.have;
    state.avail_out = static_cast<uint32_t>(out.bytes.size() - out.have);
    int result = isal_inflate(&state);
    input.Advance(feed - state.avail_in);
    step->produced = out.bytes.size() - out.have - state.avail_out;
    if (result < 0) return false;
    if (state.block_state != ISAL_BLOCK_FINISH && feed == 0 && step->produced == 0) return false;  // cut short
    if (state.block_state == ISAL_BLOCK_FINISH) {
        // The bits ISA-L read ahead lie past the deflate data; the trailer
        // begins at the byte after its last bit.
        step->ended = true;
        step->end = (input.Position() * 8 - state.read_in_length + 7) / 8;
        return true;
    }
    // Stopped for want of input before or inside a block's header, with all
    // it inflated copied out: the header begins where the bits it holds
    // (read_in_length of them, and the header bytes it kept, tmp_in_size)
    // began.
    bool atHeader = state.block_state == ISAL_BLOCK_NEW_HDR || state.block_state == ISAL_BLOCK_HDR;
    if (inflaters.byteAtATime && atHeader && state.tmp_out_valid == state.tmp_out_processed) {
        step->boundary = true;
        step->bit = input.Position() * 8 - static_cast<uint64_t>(state.tmp_in_size) * 8 - state.read_in_length;
    }
    return true;
}

// Where ISA-L hands back to zlib: twice the longest block zlib saw, and at
// least kCatchDistance, before the changed bottom rows.
static uint64_t CatchFrom(const Scan &scan) {
    uint64_t distance = std::max(kCatchDistance, 2 * scan.longestBlock);
    return scan.tailStart > distance ? scan.tailStart - distance : 0;
}

// After a boundary zlib found: whether ISA-L takes the stream from there. It
// does once the middle has started (or no splice can apply), when enough
// lies before the point at which zlib must take it back.
static bool HandToIsal(const Scan &scan, const Inflaters &inflaters, uint64_t offset) {
    if (inflaters.isalDone) return false;
    if (scan.noSplice) return offset + kWorthIsal < scan.total;
    return scan.haveStart && offset + kWorthIsal < CatchFrom(scan);
}

// Inside a long block, once no boundary splice can apply and the middle can
// only be cut inside blocks (host/png/png_splice_tokens.h), zlib need not
// see the boundaries after it: ISA-L inflates the stream again from its
// start, the bytes already scanned passed over, when the compressed bytes
// are still held from there (the block is long and highly compressed).
static bool RestartWithIsal(const Scan &scan, const Inflaters &inflaters, StreamInput &input, uint64_t offset) {
    return scan.cutting && scan.noSplice && !inflaters.isalDone && offset + kWorthIsal < scan.total &&
           input.Seek(2);
}

// Inflates the stream from after its zlib header to its end; *end is the
// stream offset of the trailer.
static bool InflateStream(Scan &scan, StreamInput &input, Inflaters &inflaters, uint64_t *end) {
    OutputWindow out;
    uint64_t scanned = 0;  // the bytes before this have been scanned (more than inflated after a restart)
    for (;;) {
        out.MakeRoom();
        Step step;
        bool stepped = inflaters.usingIsal ? IsalStep(inflaters, input, out, &step)
                                           : ZlibStep(inflaters.zlib.stream, input, out, &step);
        if (!stepped || out.Offset() + step.produced > scan.total) return false;
        uint64_t unseen = std::min<uint64_t>(step.produced, std::max(out.Offset(), scanned) - out.Offset());
        ScanBytes(scan, out.bytes.data() + out.have + unseen, static_cast<size_t>(step.produced - unseen),
                  out.Offset() + unseen);
        out.have += step.produced;
        scanned = std::max(scanned, out.Offset());
        if (scan.rows.bad) return false;
        if (step.ended) {
            *end = step.end;
            return out.Offset() == scan.total;
        }
        uint64_t offset = out.Offset();
        if (!inflaters.usingIsal && RestartWithIsal(scan, inflaters, input, offset)) {
            out = OutputWindow();
            if (!StartIsal(inflaters, input, out, 16)) return false;
            scan.collecting = false;
            inflaters.catchFrom = scan.total;
            continue;
        }
        if (!inflaters.usingIsal) {
            if (!step.boundary) continue;
            scan.longestBlock = std::max(scan.longestBlock, offset - scan.lastBoundary);
            scan.lastBoundary = offset;
            ScanBoundary(scan, offset, step.bit, out.bytes.data() + out.have);
            if (HandToIsal(scan, inflaters, offset)) {
                if (!StartIsal(inflaters, input, out, step.bit)) return false;
                scan.collecting = false;
                inflaters.catchFrom = scan.noSplice ? scan.total : CatchFrom(scan);
            }
            continue;
        }
        if (step.boundary) {
            // Caught before the changed bottom rows: zlib takes the rest.
            ScanBoundary(scan, offset, step.bit, out.bytes.data() + out.have);
            scan.collecting = true;
            scan.lastBoundary = offset;
            if (!StartZlib(inflaters, input, out, step.bit)) return false;
            continue;
        }
        if (!scan.noSplice && !inflaters.byteAtATime && offset >= inflaters.catchFrom && offset < scan.tailStart)
            inflaters.byteAtATime = true;
        if (inflaters.byteAtATime && offset >= scan.tailStart) {
            // No boundary before the changed bottom rows: the rest at full speed.
            inflaters.byteAtATime = false;
            scan.noSplice = true;
        }
    }
}

// The middle's last bits, which begin the tail: as many as lie past its last
// byte boundary.
static bool NotePrime(FILE *file, StreamScan &found) {
    found.primeBits = static_cast<int>(found.end.bit & 7);
    return ReadStreamBits(file, found.pieces, found.end.bit - found.primeBits, found.primeBits, &found.primeValue);
}

// The middle cut inside blocks, found by walking the tokens of the blocks
// where it starts and ends (host/png/png_splice_tokens.h): it starts at the
// first token at least 32 KiB past the row after the changed top rows and
// ends at the last token boundary before the changed bottom rows, and the
// head, the tail and the dictionary are the kept bytes around it.
static bool CutInsideBlocks(FILE *file, Scan &scan) {
    StreamScan &found = scan.found;
    const KnownRows known[2] = {{scan.headKept, scan.cutHead.data(), scan.cutHead.size()},
                                {scan.cutTailStart, scan.cutTail.data(), scan.cutTail.size()}};
    if (scan.cutHead.size() != scan.cutHeadEnd - scan.headKept || scan.cutTail.size() != scan.tailStart - scan.cutTailStart)
        return false;
    TokenCut cut;
    if (!FindTokenCut(file, found.pieces, scan.boundaries, scan.headChangedEnd + kWindow, scan.tailStart, known, &cut))
        return false;
    uint64_t start = cut.start.offset, end = cut.end.offset;
    if (start > scan.cutHeadEnd || end < scan.cutTailStart + kWindow || end > scan.tailStart ||
        cut.end.bit / 8 <= cut.start.bit / 8 + 1)
        return false;
    const unsigned char *head = scan.cutHead.data(), *tail = scan.cutTail.data();
    size_t headBytes = static_cast<size_t>(start - scan.headKept), tailSkip = static_cast<size_t>(end - scan.cutTailStart);
    found.head.assign(head, head + headBytes);
    found.tail.assign(tail + tailSkip, tail + scan.cutTail.size());
    found.dictionary.assign(tail + tailSkip - kWindow, tail + tailSkip);
    uint32_t adler = isal_adler32(1, head + headBytes, scan.cutHead.size() - headBytes);
    adler = static_cast<uint32_t>(adler32_combine(adler, scan.cutMiddleAdler, scan.cutTailStart - scan.cutHeadEnd));
    found.middleAdler =
        static_cast<uint32_t>(adler32_combine(adler, isal_adler32(1, tail, tailSkip), static_cast<z_off_t>(tailSkip)));
    found.start = cut.start;
    found.end = cut.end;
    found.cutHeader = std::move(cut.header);
    found.lastBlockBit = cut.lastBlockBit;
    // The end: the bits before it in its byte (the last-block mark cleared,
    // should it lie there), then its block's end-of-block code.
    int within = static_cast<int>(cut.end.bit & 7), value;
    if (!ReadStreamBits(file, found.pieces, cut.end.bit - within, within, &value)) return false;
    if (cut.lastBlockBit != kNoBlock && cut.lastBlockBit / 8 == cut.end.bit / 8)
        value &= ~(1 << (cut.lastBlockBit & 7));
    BitWriter ending;
    ending.Put(static_cast<uint32_t>(value), within);
    ending.PutCode(cut.endOfBlock, cut.endOfBlockLength);
    found.primeBits = ending.used;
    found.primeValue = ending.used > 0 ? ending.bytes.back() : 0;
    if (ending.used > 0) ending.bytes.pop_back();
    found.cutEnd = std::move(ending.bytes);
    found.cut = true;
    return true;
}

std::optional<StreamScan> ScanPngStream(FILE *file, RowBand &band) {
    Scan scan;
    PngRowSize size = PngRowSizeOf(band.format, band.width);
    scan.stride = size.stride;
    scan.total = static_cast<uint64_t>(size.stride) * band.height;
    scan.topRows = band.topRows;
    scan.bottomStart = band.bottomStart;
    scan.height = band.height;
    scan.headKept = static_cast<uint64_t>(band.topRows) * size.stride;
    scan.headChangedEnd = scan.headKept + size.stride;
    scan.tailStart = static_cast<uint64_t>(band.bottomStart) * size.stride;
    scan.cutHeadEnd = scan.headChangedEnd + kWindow + kLongestMatch;
    scan.cutTailStart = scan.tailStart > kWindow + kLongestMatch ? scan.tailStart - kWindow - kLongestMatch : 0;
    scan.cutting = scan.total >= kLargeRows && scan.cutHeadEnd < scan.cutTailStart;
    if (scan.cutting) {
        scan.boundaries.push_back({0, 16});
        scan.cutHead.reserve(static_cast<size_t>(scan.cutHeadEnd - scan.headKept));
        scan.cutTail.reserve(static_cast<size_t>(scan.tailStart - scan.cutTailStart));
    }
    StreamScan &found = scan.found;
    found.filters.assign(band.topRows + band.height - band.bottomStart, 0);
    RowReader &rows = scan.rows;
    rows.band = &band;
    rows.stride = size.stride;
    rows.bpp = size.bpp;
    rows.assembly.resize(size.stride);
    rows.above.assign(size.stride - 1, 0);
    rows.current.resize(size.stride - 1);
    if (band.format.model == MODEL_PALETTE) rows.raw.resize(band.rawBytes);

    IdatReader reader = {file, &found.pieces};
    unsigned char header[2];
    if (!ReachImageData(reader, band.width, band.height, band.format) || ReadIdatData(reader, header, 1) != 1 ||
        ReadIdatData(reader, header + 1, 1) != 1 || !ZlibHeaderFits(header))
        return std::nullopt;
    found.level = LevelFromHeader(header);
    StreamInput input(reader, 2);
    Inflaters inflaters;
    uint64_t end = 0;
    if (!inflaters.zlib.Started() || !InflateStream(scan, input, inflaters, &end) || rows.y != band.height)
        return std::nullopt;
    uint64_t length = scan.total - scan.segmentStart;
    scan.totalAdler = static_cast<uint32_t>(adler32_combine(scan.totalAdler, scan.segmentAdler, length));
    if (!StreamEndsWith(reader, input, end, scan.totalAdler)) return std::nullopt;
    const IdatPiece &last = found.pieces.back();
    found.level = LevelForRatio(found.level, scan.total, last.streamOffset + last.length);
    found.totalAdler = scan.totalAdler;
    found.total = scan.total;
    found.nextChunk = reader.nextChunk;
    found.highestIndex = rows.highestIndex;
    found.spliceable = !scan.noSplice && scan.haveStart && scan.haveEnd && !scan.pendingOverflow &&
                       NotePrime(file, found);
    if (found.spliceable) {
        found.tail.swap(scan.pending);
    } else if (scan.cutting && CutInsideBlocks(file, scan)) {
        found.spliceable = true;
    } else {
        std::vector<unsigned char>().swap(found.head);
        std::vector<unsigned char>().swap(found.dictionary);
    }
    return std::move(scan.found);
}

#include "host/png/png_splice_scan.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "host/png/png_splice_rows.h"

// A deflate block may copy from up to this far back in the uncompressed data.
static const uint64_t kWindow = 32768;
// Input bytes held past what the head and tail need, waiting for a block
// boundary; a stream whose blocks are longer than this is encoded anew.
static const uint64_t kSlack = 8 << 20;
static const size_t kInflateChunk = 1 << 18;
static const size_t kInputBytes = 1 << 16;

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

// The scan as the rows go by: what it found so far, and where it is.
struct Scan {
    StreamScan found;
    size_t stride;
    uint64_t total;           // the rows' bytes
    int topRows, bottomStart, height;
    uint64_t headKept;        // the first byte held for the head: the row after the changed top rows
    uint64_t headChangedEnd;  // the first byte after that row
    uint64_t tailStart;       // the first byte of the changed bottom rows
    bool haveStart = false, haveEnd = false, failed = false;
    std::vector<unsigned char> pending;  // input bytes from the latest boundary on, before tailStart
    bool pendingOverflow = false;
    uint32_t segmentAdler = 1, totalAdler = 1, middleSoFar = 1;
    uint64_t segmentStart = 0;
    // The first stored block from the middle's start on: its header's bit,
    // its first uncompressed byte, and its length once it has ended.
    uint64_t storedBit = kNoBlock, storedOffset = 0;
    uint32_t storedLength = 0;
    bool storedOpen = false;
};

// The filter type of each changed row, the first byte of its bytes, for the
// rows first to end - 1 that begin within data; index is where first's goes.
static void NoteFilters(Scan &scan, const unsigned char *data, size_t bytes, uint64_t offset, uint64_t first,
                        uint64_t end, size_t index) {
    uint64_t from = std::max(first, (offset + scan.stride - 1) / scan.stride);
    uint64_t to = std::min(end, (offset + bytes + scan.stride - 1) / scan.stride);
    for (uint64_t y = from; y < to; y++) scan.found.filters[index + (y - first)] = data[y * scan.stride - offset];
}

// Uncompressed bytes from offset on: summed, held for the head or the tail,
// and the changed rows' filter types noted.
static void ScanBytes(Scan &scan, const unsigned char *data, size_t bytes, uint64_t offset) {
    scan.segmentAdler = static_cast<uint32_t>(adler32(scan.segmentAdler, data, static_cast<uInt>(bytes)));
    if (!scan.haveStart) {
        // The changed top rows come from the band; only what follows them is held.
        std::vector<unsigned char> &head = scan.found.head;
        size_t skip = static_cast<size_t>(std::min<uint64_t>(bytes, scan.headKept - std::min(offset, scan.headKept)));
        if (head.size() + bytes - skip > scan.stride + kWindow + kSlack) scan.failed = true;
        else head.insert(head.end(), data + skip, data + bytes);
    } else if (offset < scan.tailStart && !scan.pendingOverflow) {
        size_t keep = static_cast<size_t>(std::min<uint64_t>(bytes, scan.tailStart - offset));
        if (scan.pending.size() + keep > kSlack) {
            scan.pendingOverflow = true;
            std::vector<unsigned char>().swap(scan.pending);
        } else {
            scan.pending.insert(scan.pending.end(), data, data + keep);
        }
    }
    NoteFilters(scan, data, bytes, offset, 0, scan.topRows, 0);
    NoteFilters(scan, data, bytes, offset, scan.bottomStart, scan.height, scan.topRows);
}

// A block begins at uncompressed offset, stream bit bit; before points just
// past the uncompressed bytes before it (at least 32 KiB of them, or all).
// The first boundary far enough past the changed top rows starts the middle;
// the last one up to the changed bottom rows ends it.
static void ScanBoundary(Scan &scan, uint64_t offset, uint64_t bit, const unsigned char *before) {
    StreamScan &found = scan.found;
    uint64_t length = offset - scan.segmentStart;
    scan.totalAdler = static_cast<uint32_t>(adler32_combine(scan.totalAdler, scan.segmentAdler, length));
    if (scan.haveStart) scan.middleSoFar = static_cast<uint32_t>(adler32_combine(scan.middleSoFar, scan.segmentAdler, length));
    scan.segmentAdler = 1;
    scan.segmentStart = offset;
    if (!scan.haveStart) {
        if (offset < scan.headChangedEnd + kWindow) return;
        if (offset >= scan.tailStart) {
            scan.failed = true;  // no middle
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

// The first stored block from the middle's start on: noted at its header
// (header holds the block's three header bits, last-block bit first), and
// at the next boundary checked to end where its length says, which shows
// that the header was read right.
static void NoteStoredBlock(Scan &scan, uint64_t offset, uint64_t bit, int header) {
    if (scan.storedOpen) {
        uint64_t length = offset - scan.storedOffset;
        if (length > 0xFFFF || bit != StoredLengthBit(scan.storedBit) + 32 + 8 * length) scan.failed = true;
        scan.storedLength = static_cast<uint32_t>(length);
        scan.storedOpen = false;
    }
    // Bits 1 and 2 of the header are the block type: 0 is stored.
    if (scan.haveStart && scan.storedBit == kNoBlock && (header & 6) == 0) {
        scan.storedBit = bit;
        scan.storedOffset = offset;
        scan.storedOpen = true;
    }
}

// The head and the tail are compressed at a level that keeps the output near
// the input's size: the header's FLEVEL field, which zlib sets to 0 for its
// levels 0 and 1, 1 for 2 to 5, 2 for 6 and 3 for 7 to 9. A stream written
// at zlib's default (FLEVEL 2) or harder keeps its size only at level 6 or
// more; at 9 a drawing's bands come out as small as the input's.
static int LevelFromHeader(const unsigned char *header) {
    static const int kLevels[4] = {1, 3, 6, 9};
    return kLevels[header[1] >> 6];
}

// The zlib header: deflate with a window of at most 32 KiB and no preset
// dictionary.
static bool ZlibHeaderFits(const unsigned char *header) {
    return (header[0] & 0x0F) == 8 && (header[0] >> 4) <= 7 && (header[1] & 0x20) == 0 &&
           (header[0] << 8 | header[1]) % 31 == 0;
}

// The stream after the deflate data: the Adler-32 of all rows, then nothing
// more in the IDAT chunks, whose last CRC is right.
static bool StreamEndsWith(IdatReader &reader, z_stream &stream, uint32_t adler) {
    unsigned char trailer[4];
    if (stream.avail_in > 4) return false;
    size_t have = stream.avail_in;
    memcpy(trailer, stream.next_in, have);
    while (have < 4) {
        size_t got = ReadIdatData(reader, trailer + have, 4 - have);
        if (got == 0) return false;
        have += got;
    }
    unsigned char extra;
    return Big32(trailer) == adler && ReadIdatData(reader, &extra, 1) == 0 && reader.ended && !reader.bad;
}

// Reads the next compressed bytes into input from its second byte on; the
// first keeps the last byte inflate took before them, whose unused bits may
// begin the next block's header.
static bool FillInput(IdatReader &reader, z_stream &stream, std::vector<unsigned char> &input) {
    input[0] = stream.next_in != nullptr ? stream.next_in[-1] : 0;
    stream.avail_in = static_cast<uInt>(ReadIdatData(reader, input.data() + 1, input.size() - 1));
    stream.next_in = input.data() + 1;
    return stream.avail_in > 0;
}

// The three header bits of the block that begins where inflate stopped at a
// block boundary, last-block bit first. data_type's low three bits are the
// number of unused bits in the last byte inflate took (zran.c keeps them
// with each access point, to prime the inflater there): the header begins
// with them, the high bits of that byte, and goes on in the next byte
// (gzjoin.c finds the last-block bit there the same way). A block that is
// not the last is followed by another, so a stream that ends here is no
// stream.
static bool NextBlockHeader(IdatReader &reader, z_stream &stream, std::vector<unsigned char> &input, int *header) {
    int unused = stream.data_type & 7;
    int bits = unused > 0 ? stream.next_in[-1] >> (8 - unused) : 0;
    if (unused < 3) {
        if (stream.avail_in == 0 && !FillInput(reader, stream, input)) return false;
        bits |= stream.next_in[0] << unused;
    }
    *header = bits & 7;
    return true;
}

// Inflates the stream from after its zlib header to its end, returning at
// each block boundary; input holds what is left over at the end (the
// stream's trailer, or part of it).
static bool InflateStream(Scan &scan, IdatReader &reader, z_stream &stream, std::vector<unsigned char> &input) {
    std::vector<unsigned char> window(kWindow + kInflateChunk);
    size_t have = 0;      // bytes in window
    uint64_t first = 0;   // the uncompressed offset of window[0]
    for (;;) {
        if (stream.avail_in == 0 && !FillInput(reader, stream, input)) return false;
        if (have == window.size()) {
            memmove(window.data(), window.data() + have - kWindow, kWindow);
            first += have - kWindow;
            have = kWindow;
        }
        stream.next_out = window.data() + have;
        stream.avail_out = static_cast<uInt>(window.size() - have);
        int result = inflate(&stream, Z_BLOCK);
        if (result != Z_OK && result != Z_STREAM_END) return false;
        size_t produced = window.size() - have - stream.avail_out;
        if (first + have + produced > scan.total) return false;
        ScanBytes(scan, window.data() + have, produced, first + have);
        have += produced;
        if (scan.failed) return false;
        if (result == Z_STREAM_END) return first + have == scan.total;
        // At the end of a block (bit 7 of data_type) all of its uncompressed
        // data has been delivered, and none of the compressed data after it
        // taken but for up to seven bits (data_type & 7 of them), as zran.c
        // notes where it adds an access point; bit 6 says the block that
        // ended was the last, so that no block begins after it.
        if ((stream.data_type & 128) && !(stream.data_type & 64)) {
            uint64_t bit = (2 + stream.total_in) * 8 - (stream.data_type & 7);
            int header;
            if (!NextBlockHeader(reader, stream, input, &header)) return false;
            ScanBoundary(scan, first + have, bit, window.data() + have);
            NoteStoredBlock(scan, first + have, bit, header);
        }
        if (scan.failed) return false;
    }
}

// The stored block whose header the copy pads anew, as the scan found it in
// the file: a header of three zero bits (not the last block, stored), then
// its length and the length's complement.
static bool StoredBlockAsScanned(FILE *file, const Scan &scan) {
    int header;
    unsigned char lengths[4];
    if (!ReadStreamBits(file, scan.found.pieces, scan.storedBit, 3, &header) || header != 0 ||
        !ReadStreamBytes(file, scan.found.pieces, StoredLengthBit(scan.storedBit) / 8, 4, lengths))
        return false;
    unsigned length = lengths[0] | lengths[1] << 8, complement = lengths[2] | lengths[3] << 8;
    return length == scan.storedLength && (length ^ complement) == 0xFFFF;
}

std::optional<StreamScan> ScanPngStream(FILE *file, const SpliceImage &image) {
    Scan scan;
    PngRowSize size = PngRowSizeOf(image.format, image.width);
    scan.stride = size.stride;
    scan.total = static_cast<uint64_t>(size.stride) * image.height;
    scan.topRows = image.topRows;
    scan.bottomStart = image.bottomStart;
    scan.height = image.height;
    scan.headKept = static_cast<uint64_t>(image.topRows) * size.stride;
    scan.headChangedEnd = scan.headKept + size.stride;
    scan.tailStart = static_cast<uint64_t>(image.bottomStart) * size.stride;
    StreamScan &found = scan.found;
    found.filters.assign(image.topRows + image.height - image.bottomStart, 0);

    IdatReader reader = {file, &found.pieces};
    unsigned char header[2];
    if (!ReachImageData(reader, image.width, image.height, image.format) || ReadIdatData(reader, header, 1) != 1 ||
        ReadIdatData(reader, header + 1, 1) != 1 || !ZlibHeaderFits(header))
        return std::nullopt;
    found.level = LevelFromHeader(header);
    std::vector<unsigned char> input(1 + kInputBytes);
    RawInflater inflater;
    if (!inflater.Started() || !InflateStream(scan, reader, inflater.stream, input)) return std::nullopt;
    uint64_t length = scan.total - scan.segmentStart;
    scan.totalAdler = static_cast<uint32_t>(adler32_combine(scan.totalAdler, scan.segmentAdler, length));
    if (!StreamEndsWith(reader, inflater.stream, scan.totalAdler) || !scan.haveStart || !scan.haveEnd ||
        scan.pendingOverflow)
        return std::nullopt;
    found.tail.swap(scan.pending);

    // A stored block from the end on is the tail's. Where the middle's bits
    // are not shifted, a stored block keeps its padding.
    if (scan.storedBit < found.end.bit && (found.start.bit & 7) != 0) {
        if (!StoredBlockAsScanned(file, scan)) return std::nullopt;
        found.repadBit = scan.storedBit;
    }
    // After a stored block padded anew the output's bits are aligned as the input's.
    uint64_t alignedFrom = found.repadBit != kNoBlock ? StoredLengthBit(found.repadBit) : found.start.bit;
    found.primeBits = static_cast<int>((found.end.bit - alignedFrom) & 7);
    if (!ReadStreamBits(file, found.pieces, found.end.bit - found.primeBits, found.primeBits, &found.primeValue))
        return std::nullopt;
    return std::move(scan.found);
}

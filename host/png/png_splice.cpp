#include "host/png/png_splice.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// A deflate block may copy from up to this far back in the uncompressed data.
static const uint64_t kWindow = 32768;
// Input bytes held past what the head and tail need, waiting for a block
// boundary; a stream whose blocks are longer than this is encoded anew.
static const uint64_t kSlack = 8 << 20;
// The head and tail: zlib level 3 (its fast matcher). Measured on a 6000 x
// 4000 photo-like PNG at radius 200, against level 6 with Z_FILTERED (what
// libpng uses): 0.45 s less CPU on adaptively filtered rows, and a file 0.5 %
// larger than level 6 there, still within 0.4 % of the input's size (on rows
// without filters level 3 gave the smaller file of the two).
static const int kLevel = 3;
static const int kStrategy = Z_DEFAULT_STRATEGY;
static const size_t kIdatBytes = 1 << 16;
static const size_t kInflateChunk = 1 << 18;
// Compressed pieces are held in blocks of this size, which never move, so
// that a piece takes its own size and not up to twice that.
static const size_t kOutBlock = 1 << 16;
static const uint64_t kNoBlock = UINT64_MAX;

// Where each IDAT chunk's data lies in the file and in the zlib stream (the
// chunks' data, one after another).
struct IdatPiece {
    long fileOffset;
    uint64_t streamOffset;
    uint32_t length;
};

// The head or the tail: the input's filtered bytes it takes in, and its
// deflate data (the head's only until written).
struct CompressedPiece {
    std::vector<unsigned char> bytes;  // the input's filtered bytes, until compressed
    std::vector<std::vector<unsigned char>> out;  // deflate data, in blocks of kOutBlock bytes
    uint32_t adler = 1;                // of all its filtered rows
    bool ok = false;                   // the tail was compressed
};

// A piece compressed, or the stream read, on a second thread, or on this
// one when no thread can be had.
struct Worker {
    std::thread thread;
    bool running = false;
};

struct PngSplicePlan {
    FILE *input = nullptr;
    std::vector<IdatPiece> pieces;
    // The input as pass 1 reads it: size, held rows and format, copied when
    // the stream's reading begins, since pass 1 goes on changing the band.
    int width = 0, height = 0, topRows = 0, bottomStart = 0;
    PixelFormat in;
    Worker reading, compressingTail;
    bool read = false;  // the stream was read through and a middle found
    const RowBand *band = nullptr;  // the plug-in's result, once the plan is made
    PixelFormat out;
    size_t stride = 0;  // one filtered row: the filter byte and the packed samples
    int bpp = 1;        // bytes per pixel, as the row filters count them
    uint64_t total = 0;
    // The middle: uncompressed offsets start to end, stream bits startBit to endBit.
    uint64_t start = 0, end = 0, startBit = 0, endBit = 0;
    uint32_t middleAdler = 1;
    // The first stored block from startBit on: the stream bit of its header
    // and its length. A stored block's data begins on a byte boundary, so
    // where the middle's bits are shifted, this header is padded anew and
    // everything after it keeps the input's alignment. kNoBlock: none.
    uint64_t storedBit = kNoBlock;
    uint64_t storedOffset = 0;  // its first uncompressed byte
    uint32_t storedLength = 0;
    CompressedPiece head, tail;
    // The input's filter type of each changed row: rows 0 to topRows - 1,
    // then bottomStart to height - 1.
    std::vector<unsigned char> filters;
    std::vector<unsigned char> dictionary;   // the uncompressed bytes before end
    int primeBits = 0, primeValue = 0;       // the middle's last bits, which begin the tail
};

static uint32_t Big32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

static void PutBig32(unsigned char *p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

static bool ReadExactly(FILE *file, void *buffer, size_t bytes) { return fread(buffer, 1, bytes, file) == bytes; }

// --- The input's IDAT chunks as one stream, their CRCs checked -------------

struct IdatReader {
    FILE *file;
    std::vector<IdatPiece> *pieces;
    uint32_t left = 0;  // data bytes left in the current chunk
    uint32_t crc = 0;
    uint64_t streamOffset = 0;
    bool ended = false;  // the chunk after the last IDAT was reached
    bool bad = false;
};

static bool BeginIdat(IdatReader &reader, const unsigned char *header) {
    uint32_t length = Big32(header);
    if (length > 0x7FFFFFFFu) return false;
    reader.left = length;
    reader.crc = static_cast<uint32_t>(crc32(0, header + 4, 4));
    reader.pieces->push_back({ftell(reader.file), reader.streamOffset, length});
    return true;
}

static bool NextIdat(IdatReader &reader) {
    unsigned char crc[4], header[8];
    if (!ReadExactly(reader.file, crc, 4) || Big32(crc) != reader.crc || !ReadExactly(reader.file, header, 8)) {
        reader.bad = true;
        return false;
    }
    if (memcmp(header + 4, "IDAT", 4) != 0) {
        reader.ended = true;
        return false;
    }
    if (!BeginIdat(reader, header)) reader.bad = true;
    return !reader.bad;
}

static size_t ReadIdatData(IdatReader &reader, unsigned char *buffer, size_t most) {
    while (reader.left == 0)
        if (reader.ended || reader.bad || !NextIdat(reader)) return 0;
    size_t bytes = std::min<size_t>(most, reader.left);
    if (!ReadExactly(reader.file, buffer, bytes)) {
        reader.bad = true;
        return 0;
    }
    reader.crc = static_cast<uint32_t>(crc32(reader.crc, buffer, static_cast<uInt>(bytes)));
    reader.left -= static_cast<uint32_t>(bytes);
    reader.streamOffset += bytes;
    return bytes;
}

static bool ReadStreamBytes(const PngSplicePlan &plan, uint64_t offset, size_t bytes, unsigned char *buffer) {
    auto after = std::upper_bound(plan.pieces.begin(), plan.pieces.end(), offset,
                                  [](uint64_t o, const IdatPiece &p) { return o < p.streamOffset; });
    if (after == plan.pieces.begin()) return false;
    for (auto piece = after - 1; bytes > 0; ++piece) {
        if (piece == plan.pieces.end()) return false;
        uint64_t within = offset - piece->streamOffset;
        if (within >= piece->length) continue;
        size_t take = std::min<uint64_t>(bytes, piece->length - within);
        if (fseek(plan.input, piece->fileOffset + static_cast<long>(within), SEEK_SET) != 0 ||
            !ReadExactly(plan.input, buffer, take))
            return false;
        buffer += take;
        offset += take;
        bytes -= take;
    }
    return true;
}

// The header up to the first IDAT's data: the image must be what pass 1 read,
// not interlaced.
static bool ReachImageData(PngSplicePlan &plan, IdatReader &reader) {
    unsigned char signature[8], header[8];
    static const unsigned char kSignature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    if (!ReadExactly(plan.input, signature, 8) || memcmp(signature, kSignature, 8) != 0) return false;
    static const int kColourTypes[] = {0, 4, 2, 6, 3};  // by ColourModel
    while (ReadExactly(plan.input, header, 8)) {
        uint32_t length = Big32(header);
        if (memcmp(header + 4, "IDAT", 4) == 0) return BeginIdat(reader, header);
        if (memcmp(header + 4, "IHDR", 4) == 0) {
            unsigned char ihdr[13];
            if (length != 13 || !ReadExactly(plan.input, ihdr, 13)) return false;
            if (Big32(ihdr) != static_cast<uint32_t>(plan.width) ||
                Big32(ihdr + 4) != static_cast<uint32_t>(plan.height) || ihdr[8] != plan.in.depth ||
                ihdr[9] != kColourTypes[plan.in.model] || ihdr[12] != 0)
                return false;
            length = 0;
        }
        if (fseek(plan.input, static_cast<long>(length) + 4, SEEK_CUR) != 0) return false;
    }
    return false;
}

// --- Rows: packing and PNG's five filters ---------------------------------

static void PackRow(const PixelFormat &format, const unsigned char *raw, int width, unsigned char *packed) {
    size_t samples = static_cast<size_t>(width) * ChannelCount(format.model);
    if (format.depth == 8) {
        memcpy(packed, raw, samples);
    } else if (format.depth == 16) {
        for (size_t i = 0; i < samples; i++) {
            uint16_t value;
            memcpy(&value, raw + 2 * i, 2);
            packed[2 * i] = static_cast<unsigned char>(value >> 8);
            packed[2 * i + 1] = static_cast<unsigned char>(value);
        }
    } else {
        size_t bytes = (samples * format.depth + 7) / 8;
        memset(packed, 0, bytes);
        for (size_t i = 0; i < samples; i++) {
            size_t bit = i * format.depth;
            packed[bit / 8] |= static_cast<unsigned char>(raw[i] << (8 - format.depth - bit % 8));
        }
    }
}

static unsigned char Paeth(int left, int up, int upLeft) {
    int p = left + up - upLeft;
    int pa = abs(p - left), pb = abs(p - up), pc = abs(p - upLeft);
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(left);
    return static_cast<unsigned char>(pb <= pc ? up : upLeft);
}

// What filter type predicts for byte i of a row from the unfiltered bytes.
static int Predict(int type, const unsigned char *row, const unsigned char *prev, size_t i, int bpp) {
    int left = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0;
    int upLeft = i >= static_cast<size_t>(bpp) ? prev[i - bpp] : 0;
    switch (type) {
    case 1: return left;
    case 2: return prev[i];
    case 3: return (left + prev[i]) / 2;
    case 4: return Paeth(left, prev[i], upLeft);
    default: return 0;
    }
}

static void UnfilterRow(int type, unsigned char *row, const unsigned char *prev, size_t bytes, int bpp) {
    for (size_t i = 0; i < bytes; i++) row[i] = static_cast<unsigned char>(row[i] + Predict(type, row, prev, i, bpp));
}

static void FilterRow(int type, const unsigned char *row, const unsigned char *prev, size_t bytes, int bpp,
                      unsigned char *filtered) {
    filtered[0] = static_cast<unsigned char>(type);
    for (size_t i = 0; i < bytes; i++)
        filtered[1 + i] = static_cast<unsigned char>(row[i] - Predict(type, row, prev, i, bpp));
}

static void PackedOutputRow(const PngSplicePlan &plan, int y, std::vector<unsigned char> &raw,
                            unsigned char *packed) {
    ComposeHeldRow(*plan.band, HeldRowIndex(*plan.band, y), plan.out, raw.data());
    PackRow(plan.out, raw.data(), plan.band->width, packed);
}

// --- Writing IDAT chunks -------------------------------------------------

struct IdatWriter {
    FILE *file;
    std::vector<unsigned char> data;
    bool ok = true;
};

static void WriteChunk(IdatWriter &writer, const char *type, const unsigned char *data, size_t bytes) {
    unsigned char header[8], crc[4];
    PutBig32(header, static_cast<uint32_t>(bytes));
    memcpy(header + 4, type, 4);
    uLong sum = crc32(0, header + 4, 4);
    if (bytes > 0) sum = crc32(sum, data, static_cast<uInt>(bytes));
    PutBig32(crc, static_cast<uint32_t>(sum));
    writer.ok = writer.ok && fwrite(header, 1, 8, writer.file) == 8 &&
                (bytes == 0 || fwrite(data, 1, bytes, writer.file) == bytes) && fwrite(crc, 1, 4, writer.file) == 4;
}

static void PutIdatBytes(IdatWriter &writer, const unsigned char *bytes, size_t count) {
    while (count > 0) {
        size_t take = std::min(count, kIdatBytes - writer.data.size());
        writer.data.insert(writer.data.end(), bytes, bytes + take);
        bytes += take;
        count -= take;
        if (writer.data.size() == kIdatBytes) {
            WriteChunk(writer, "IDAT", writer.data.data(), writer.data.size());
            writer.data.clear();
        }
    }
}

// Moves compressed blocks into the chunks, leaving none behind.
static void PutPieceBytes(IdatWriter &writer, std::vector<std::vector<unsigned char>> &blocks) {
    for (const std::vector<unsigned char> &block : blocks) PutIdatBytes(writer, block.data(), block.size());
    blocks.clear();
}

// --- Compressing the head and the tail ------------------------------------

static bool DeflateInto(z_stream &stream, const unsigned char *data, size_t size, int flush,
                        std::vector<std::vector<unsigned char>> &out) {
    size_t done = 0;
    for (;;) {
        size_t feed = std::min<size_t>(size - done, 1u << 30);
        stream.next_in = const_cast<Bytef *>(data + done);
        stream.avail_in = static_cast<uInt>(feed);
        int mode = done + feed == size ? flush : Z_NO_FLUSH;
        int result;
        do {
            if (out.empty() || out.back().size() == kOutBlock) {
                out.emplace_back();
                out.back().reserve(kOutBlock);
            }
            std::vector<unsigned char> &block = out.back();
            size_t used = block.size();
            block.resize(kOutBlock);
            stream.next_out = block.data() + used;
            stream.avail_out = static_cast<uInt>(kOutBlock - used);
            result = deflate(&stream, mode);
            block.resize(kOutBlock - stream.avail_out);
            if (result == Z_STREAM_ERROR) return false;
        } while (stream.avail_out == 0 || (mode == Z_FINISH && result != Z_STREAM_END));
        done += feed - stream.avail_in;
        if (done == size) return true;
    }
}

// One output row at a time: the composed row, the row above it as the
// output has it, and the filtered row.
struct RowScratch {
    std::vector<unsigned char> raw, row, above, filtered;
};

static RowScratch MakeRowScratch(const PngSplicePlan &plan) {
    size_t bytes = plan.stride - 1;
    return {std::vector<unsigned char>(RawRowBytes(plan.out, plan.band->width)), std::vector<unsigned char>(bytes),
            std::vector<unsigned char>(bytes, 0), std::vector<unsigned char>(plan.stride)};
}

// Output row y, filtered with type against the row above it, summed into
// piece's Adler-32 and deflated into its blocks; it becomes the row above.
static bool DeflateOutputRow(PngSplicePlan &plan, z_stream &stream, int y, int type, RowScratch &scratch,
                             CompressedPiece &piece) {
    PackedOutputRow(plan, y, scratch.raw, scratch.row.data());
    FilterRow(type, scratch.row.data(), scratch.above.data(), plan.stride - 1, plan.bpp, scratch.filtered.data());
    scratch.row.swap(scratch.above);
    piece.adler = static_cast<uint32_t>(adler32(piece.adler, scratch.filtered.data(), static_cast<uInt>(plan.stride)));
    return DeflateInto(stream, scratch.filtered.data(), plan.stride, Z_NO_FLUSH, piece.out);
}

// The head's rows, filtered, compressed and summed one at a time: the
// changed top rows, each with the filter type the input gave it, then the
// row after them, unchanged but filtered anew against the changed row above
// it, then the input's own filtered bytes up to the middle. The row after
// the changed ones is the first of the input's bytes held; the row above it
// is the input's as pass 1 read it.
static bool DeflateHead(PngSplicePlan &plan, z_stream &stream, IdatWriter &writer) {
    const RowBand &band = *plan.band;
    CompressedPiece &head = plan.head;
    RowScratch scratch = MakeRowScratch(plan);
    for (int y = 0; y < band.topRows; y++) {
        if (!DeflateOutputRow(plan, stream, y, plan.filters[y], scratch, head)) return false;
        PutPieceBytes(writer, head.out);
    }
    size_t bytes = plan.stride - 1;
    std::vector<unsigned char> inputAbove(bytes, 0);
    if (band.topRows > 0)
        PackRow(band.format, band.raw.data() + (band.topRows - 1) * band.rawBytes, band.width, inputAbove.data());
    unsigned char *next = head.bytes.data();
    memcpy(scratch.row.data(), next + 1, bytes);
    UnfilterRow(next[0], scratch.row.data(), inputAbove.data(), bytes, plan.bpp);
    FilterRow(next[0], scratch.row.data(), scratch.above.data(), bytes, plan.bpp, next);
    head.adler = static_cast<uint32_t>(adler32(head.adler, next, static_cast<uInt>(head.bytes.size())));
    if (!DeflateInto(stream, next, head.bytes.size(), Z_SYNC_FLUSH, head.out)) return false;
    PutPieceBytes(writer, head.out);
    return true;
}

// The head, written as it is compressed: a zlib header and raw deflate
// ending on a byte boundary, with no last-block mark, so that the input's
// blocks can follow.
static bool WriteHead(PngSplicePlan &plan, IdatWriter &writer) {
    static const unsigned char kZlibHeader[2] = {0x78, 0x9C};  // deflate, 32 KiB window, no dictionary
    PutIdatBytes(writer, kZlibHeader, 2);
    z_stream stream = {};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, -15, 8, kStrategy) != Z_OK) return false;
    bool ok = DeflateHead(plan, stream, writer);
    deflateEnd(&stream);
    std::vector<unsigned char>().swap(plan.head.bytes);
    return ok;
}

// The tail's rows: the input's filtered bytes from the block boundary, then
// the changed bottom rows, composed, filtered and compressed one at a time,
// so that only the compressed tail is held. The first changed row has no
// unfiltered row above it at hand, so a filter that looks up becomes Sub.
static bool DeflateTail(PngSplicePlan &plan, z_stream &stream) {
    const RowBand &band = *plan.band;
    CompressedPiece &tail = plan.tail;
    tail.adler = static_cast<uint32_t>(adler32(1, tail.bytes.data(), static_cast<uInt>(tail.bytes.size())));
    if (!DeflateInto(stream, tail.bytes.data(), tail.bytes.size(), Z_NO_FLUSH, tail.out)) return false;
    std::vector<unsigned char>().swap(tail.bytes);
    RowScratch scratch = MakeRowScratch(plan);
    for (int y = band.bottomStart; y < band.height; y++) {
        int type = plan.filters[band.topRows + y - band.bottomStart];
        if (y == band.bottomStart && type >= 2) type = 1;
        if (!DeflateOutputRow(plan, stream, y, type, scratch, tail)) return false;
    }
    return DeflateInto(stream, scratch.filtered.data(), 0, Z_FINISH, tail.out);
}

// The tail: raw deflate that begins with the middle's last bits, refers back
// into the 32 KiB before it and ends the stream.
static void CompressTail(PngSplicePlan *plan) {
    CompressedPiece &tail = plan->tail;
    z_stream stream = {};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, -15, 8, kStrategy) != Z_OK) return;
    try {
        tail.ok = deflateSetDictionary(&stream, plan->dictionary.data(), static_cast<uInt>(plan->dictionary.size())) ==
                      Z_OK &&
                  deflatePrime(&stream, plan->primeBits, plan->primeValue) == Z_OK && DeflateTail(*plan, stream);
    } catch (const std::bad_alloc &) {
        tail.ok = false;
    }
    deflateEnd(&stream);
}

static void StartWorker(Worker &worker, void (*work)(PngSplicePlan *), PngSplicePlan *plan) {
    try {
        worker.thread = std::thread(work, plan);
        worker.running = true;
    } catch (const std::system_error &) {
        work(plan);
    }
}

static void JoinWorker(Worker &worker) {
    if (worker.running) worker.thread.join();
    worker.running = false;
}

// --- Pass over the input's stream: block boundaries, head and tail bytes ---

struct Scan {
    PngSplicePlan *plan;
    uint64_t headKept;        // the first byte held for the head: the row after the changed top rows
    uint64_t headChangedEnd;  // the first byte after that row
    uint64_t tailStart;       // the first byte of the changed bottom rows
    bool haveStart = false, haveEnd = false, failed = false;
    std::vector<unsigned char> pending;  // input bytes from the latest boundary on, before tailStart
    bool pendingOverflow = false;
    uint32_t segmentAdler = 1, totalAdler = 1, middleSoFar = 1;
    uint64_t segmentStart = 0;
    bool storedOpen = false;  // the stored block at plan.storedBit has not ended yet
};

// The filter type of each changed row, the first byte of its bytes, for the
// rows first to end - 1 that begin within data; index is where first's goes.
static void NoteFilters(PngSplicePlan &plan, const unsigned char *data, size_t bytes, uint64_t offset, uint64_t first,
                        uint64_t end, size_t index) {
    uint64_t from = std::max(first, (offset + plan.stride - 1) / plan.stride);
    uint64_t to = std::min(end, (offset + bytes + plan.stride - 1) / plan.stride);
    for (uint64_t y = from; y < to; y++) plan.filters[index + (y - first)] = data[y * plan.stride - offset];
}

static void ScanBytes(Scan &scan, const unsigned char *data, size_t bytes, uint64_t offset) {
    PngSplicePlan &plan = *scan.plan;
    scan.segmentAdler = static_cast<uint32_t>(adler32(scan.segmentAdler, data, static_cast<uInt>(bytes)));
    if (!scan.haveStart) {
        // The changed top rows come from the band; only what follows them is held.
        std::vector<unsigned char> &head = plan.head.bytes;
        size_t skip = static_cast<size_t>(std::min<uint64_t>(bytes, scan.headKept - std::min(offset, scan.headKept)));
        if (head.size() + bytes - skip > plan.stride + kWindow + kSlack) scan.failed = true;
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
    NoteFilters(plan, data, bytes, offset, 0, plan.topRows, 0);
    NoteFilters(plan, data, bytes, offset, plan.bottomStart, plan.height, plan.topRows);
}

// A block begins at uncompressed offset, stream bit bit; before points just
// past the uncompressed bytes before it (at least 32 KiB of them, or all).
static void ScanBoundary(Scan &scan, uint64_t offset, uint64_t bit, const unsigned char *before) {
    PngSplicePlan &plan = *scan.plan;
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
        plan.start = offset;
        plan.startBit = bit;
    } else if (offset <= scan.tailStart && offset > plan.start) {
        scan.haveEnd = true;
        plan.end = offset;
        plan.endBit = bit;
        plan.middleAdler = scan.middleSoFar;
        size_t window = static_cast<size_t>(std::min(kWindow, offset));
        plan.dictionary.assign(before - window, before);
        scan.pending.clear();
        scan.pendingOverflow = false;
    }
}

// A stored block's header is followed by padding to a byte boundary, then
// its length and the length's complement, two bytes each, then its data.
static uint64_t StoredLengthBit(uint64_t headerBit) { return (headerBit + 3 + 7) / 8 * 8; }
static uint64_t StoredEndBit(uint64_t headerBit, uint64_t length) { return StoredLengthBit(headerBit) + 32 + 8 * length; }

// The first stored block from the middle's start on: noted at its header
// (header holds the block's three header bits, last-block bit first), and
// at the next boundary checked to end where its length says, which shows
// that the header was read right.
static void NoteStoredBlock(Scan &scan, uint64_t offset, uint64_t bit, int header) {
    PngSplicePlan &plan = *scan.plan;
    if (scan.storedOpen) {
        uint64_t length = offset - plan.storedOffset;
        if (length > 0xFFFF || bit != StoredEndBit(plan.storedBit, length)) scan.failed = true;
        plan.storedLength = static_cast<uint32_t>(length);
        scan.storedOpen = false;
    }
    // Bits 1 and 2 of the header are the block type: 0 is stored.
    if (scan.haveStart && plan.storedBit == kNoBlock && (header & 6) == 0) {
        plan.storedBit = bit;
        plan.storedOffset = offset;
        scan.storedOpen = true;
    }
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
// block boundary, last-block bit first: the unused high bits of the last
// byte it took, then the next byte's low bits (gzjoin.c finds the last-block
// bit there the same way). A block that is not the last is followed by
// another, so a stream that ends here is no stream.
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

// Inflates the stream from input, a buffer that holds what is left over at
// its end.
static bool InflateStream(Scan &scan, IdatReader &reader, z_stream &stream, std::vector<unsigned char> &input) {
    PngSplicePlan &plan = *scan.plan;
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
        if (first + have + produced > plan.total) return false;
        ScanBytes(scan, window.data() + have, produced, first + have);
        have += produced;
        if (scan.failed) return false;
        if (result == Z_STREAM_END) return first + have == plan.total;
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

static bool ScanStream(Scan &scan, IdatReader &reader) {
    unsigned char header[2];
    if (ReadIdatData(reader, header, 1) != 1 || ReadIdatData(reader, header + 1, 1) != 1 || !ZlibHeaderFits(header))
        return false;
    z_stream stream = {};
    if (inflateInit2(&stream, -15) != Z_OK) return false;
    std::vector<unsigned char> input(1 + (1 << 16));
    bool ok = InflateStream(scan, reader, stream, input);
    if (ok) {
        uint64_t length = scan.plan->total - scan.segmentStart;
        scan.totalAdler = static_cast<uint32_t>(adler32_combine(scan.totalAdler, scan.segmentAdler, length));
        ok = StreamEndsWith(reader, stream, scan.totalAdler);
    }
    inflateEnd(&stream);
    return ok && scan.haveStart && scan.haveEnd && !scan.pendingOverflow;
}

// The stream's bits from to from + count (8 at most), the first the lowest.
static bool ReadBits(const PngSplicePlan &plan, uint64_t from, int count, int *value) {
    unsigned char bytes[2] = {0, 0};
    *value = 0;
    if (count == 0) return true;
    size_t length = (from & 7) + count > 8 ? 2 : 1;
    if (!ReadStreamBytes(plan, from / 8, length, bytes)) return false;
    *value = ((bytes[0] | bytes[1] << 8) >> (from & 7)) & ((1 << count) - 1);
    return true;
}

// Whether the middle's copy pads a stored block anew: its bits are shifted
// (it starts within a byte and lands on a byte boundary), and a stored
// block lies in it.
static bool RepadsStoredBlock(const PngSplicePlan &plan) {
    return (plan.startBit & 7) != 0 && plan.storedBit != kNoBlock;
}

// The stored block to be padded anew as the scan found it: a header of
// three zero bits (not the last block, stored), then its length and the
// length's complement.
static bool StoredBlockAsScanned(const PngSplicePlan &plan) {
    int header;
    unsigned char lengths[4];
    if (!ReadBits(plan, plan.storedBit, 3, &header) || header != 0 ||
        !ReadStreamBytes(plan, StoredLengthBit(plan.storedBit) / 8, 4, lengths))
        return false;
    unsigned length = lengths[0] | lengths[1] << 8, complement = lengths[2] | lengths[3] << 8;
    return length == plan.storedLength && (length ^ complement) == 0xFFFF;
}

// The last bits of the middle as the output has it, which do not fill a
// byte: the tail's deflate stream starts with them. After a stored block
// padded anew the output's bits are aligned as the input's.
static bool ReadPrimeBits(PngSplicePlan &plan) {
    uint64_t alignedFrom = RepadsStoredBlock(plan) ? StoredLengthBit(plan.storedBit) : plan.startBit;
    plan.primeBits = static_cast<int>((plan.endBit - alignedFrom) & 7);
    return ReadBits(plan, plan.endBit - plan.primeBits, plan.primeBits, &plan.primeValue);
}

// The output keeps the input's colour type, depth and every palette index
// (entries may be appended), so the unchanged rows' filtered bytes are the
// input's own.
static bool KeepsRows(const PixelFormat &in, const PixelFormat &out) {
    if (in.model != out.model || in.depth != out.depth || in.keyed != out.keyed) return false;
    if (in.keyed && memcmp(in.key, out.key, sizeof in.key) != 0) return false;
    if (in.model != MODEL_PALETTE) return true;
    return out.paletteSize >= in.paletteSize && memcmp(in.palette, out.palette, in.paletteSize * sizeof in.palette[0]) == 0;
}

// Reads the input's stream through: the block boundaries, the head's and
// the tail's input bytes, and the middle's last bits. Runs beside pass 1.
static bool ReadStream(PngSplicePlan &plan) {
    int bits = ChannelCount(plan.in.model) * plan.in.depth;
    plan.stride = 1 + (static_cast<size_t>(plan.width) * bits + 7) / 8;
    plan.bpp = std::max(1, bits / 8);
    plan.total = static_cast<uint64_t>(plan.stride) * plan.height;
    plan.filters.assign(plan.topRows + plan.height - plan.bottomStart, 0);
    IdatReader reader = {plan.input, &plan.pieces};
    if (!ReachImageData(plan, reader)) return false;
    Scan scan;
    scan.plan = &plan;
    scan.headKept = static_cast<uint64_t>(plan.topRows) * plan.stride;
    scan.headChangedEnd = scan.headKept + plan.stride;
    scan.tailStart = static_cast<uint64_t>(plan.bottomStart) * plan.stride;
    if (!ScanStream(scan, reader)) return false;
    plan.tail.bytes.swap(scan.pending);
    if (plan.storedBit >= plan.endBit) plan.storedBit = kNoBlock;  // after the middle
    if (RepadsStoredBlock(plan) && !StoredBlockAsScanned(plan)) return false;
    return ReadPrimeBits(plan);
}

static void ReadStreamOnWorker(PngSplicePlan *plan) {
    try {
        plan->read = ReadStream(*plan);
    } catch (const std::bad_alloc &) {
        plan->read = false;
    }
}

PngSplicePlan *StartPngSplice(const std::string &path, const RowBand &band) {
    if (HoldsWholeImage(band)) return nullptr;
    PngSplicePlan *plan = new (std::nothrow) PngSplicePlan();
    if (plan == nullptr) return nullptr;
    plan->width = band.width;
    plan->height = band.height;
    plan->topRows = band.topRows;
    plan->bottomStart = band.bottomStart;
    plan->in = band.format;
    plan->input = fopen(path.c_str(), "rb");
    if (plan->input == nullptr) {
        delete plan;
        return nullptr;
    }
    StartWorker(plan->reading, ReadStreamOnWorker, plan);
    return plan;
}

bool PlanPngSplice(PngSplicePlan *plan, const RowBand &band, const PixelFormat &out) {
    JoinWorker(plan->reading);
    if (!plan->read || HoldsWholeImage(band) || !KeepsRows(band.format, out)) return false;
    // The filter types of the rows filtered anew, checked before anything is written.
    if (plan->head.bytes.empty() || plan->head.bytes[0] > 4) return false;
    for (size_t i = 0; i < plan->filters.size(); i++)
        if (plan->filters[i] > 4) return false;
    plan->band = &band;
    plan->out = out;
    // The tail is compressed on a second thread while the head is compressed
    // and written and the middle copied.
    StartWorker(plan->compressingTail, CompressTail, plan);
    return true;
}

void FreePngSplicePlan(PngSplicePlan *plan) {
    if (plan == nullptr) return;
    JoinWorker(plan->reading);
    JoinWorker(plan->compressingTail);
    if (plan->input != nullptr) fclose(plan->input);
    delete plan;
}

// --- Writing: IDAT chunks of the three pieces, then IEND -------------------

// The input's stream bits from to, less the last few that do not fill a
// byte, as whole bytes, shifted to begin on a byte boundary.
static bool CopyBits(PngSplicePlan &plan, IdatWriter &writer, uint64_t from, uint64_t to) {
    int shift = static_cast<int>(from & 7);
    uint64_t offset = from / 8;
    uint64_t left = (to - from) / 8;
    std::vector<unsigned char> in(kIdatBytes + 1), out(kIdatBytes);
    while (left > 0) {
        size_t bytes = static_cast<size_t>(std::min<uint64_t>(left, kIdatBytes));
        if (!ReadStreamBytes(plan, offset, bytes + (shift != 0), in.data())) return false;
        if (shift == 0) memcpy(out.data(), in.data(), bytes);
        else
            for (size_t i = 0; i < bytes; i++)
                out[i] = static_cast<unsigned char>(in[i] >> shift | in[i + 1] << (8 - shift));
        PutIdatBytes(writer, out.data(), bytes);
        offset += bytes;
        left -= bytes;
    }
    return true;
}

// The input's stream bits startBit to endBit, less the last few that do not
// fill a byte (they begin the tail), as whole bytes. The bits are shifted to
// the output's byte boundary, up to the first stored block if there is one:
// its header is padded anew to the output's next byte boundary, where its
// length and data go, and from there on the input's bytes are copied as
// they are.
static bool CopyMiddle(PngSplicePlan &plan, IdatWriter &writer) {
    if (!RepadsStoredBlock(plan)) return CopyBits(plan, writer, plan.startBit, plan.endBit);
    int leftover = static_cast<int>((plan.storedBit - plan.startBit) & 7), value;
    if (!CopyBits(plan, writer, plan.startBit, plan.storedBit) ||
        !ReadBits(plan, plan.storedBit - leftover, leftover, &value))
        return false;
    // The leftover bits, the header's three zero bits and zeros to the byte boundary.
    unsigned char bytes[2] = {static_cast<unsigned char>(value), 0};
    PutIdatBytes(writer, bytes, (leftover + 3 + 7) / 8);
    return CopyBits(plan, writer, StoredLengthBit(plan.storedBit), plan.endBit);
}

bool WritePngSplice(PngSplicePlan *plan, FILE *file, const std::string &name, std::string *error) {
    IdatWriter writer = {file, {}};
    bool read = true, head = true;
    try {
        writer.data.reserve(kIdatBytes);
        head = WriteHead(*plan, writer);
        read = head && CopyMiddle(*plan, writer);
    } catch (const std::bad_alloc &) {
        head = false;
    }
    JoinWorker(plan->compressingTail);
    if (!head || !plan->tail.ok) {
        *error = "out of memory";
        return false;
    }
    if (!read) {
        *error = "the file changed while it was read";
        return false;
    }
    PutPieceBytes(writer, plan->tail.out);
    uint32_t adler = static_cast<uint32_t>(adler32_combine(plan->head.adler, plan->middleAdler, plan->end - plan->start));
    adler = static_cast<uint32_t>(adler32_combine(adler, plan->tail.adler, plan->total - plan->end));
    unsigned char trailer[4];
    PutBig32(trailer, adler);
    PutIdatBytes(writer, trailer, 4);
    if (!writer.data.empty()) WriteChunk(writer, "IDAT", writer.data.data(), writer.data.size());
    WriteChunk(writer, "IEND", nullptr, 0);
    if (!writer.ok) *error = "cannot write '" + name + "': " + strerror(errno);
    return writer.ok;
}

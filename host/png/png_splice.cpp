#include "host/png/png_splice.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "host/memory_budget.h"
#include "host/png/png_splice_idat.h"
#include "host/png/png_splice_rows.h"
#include "host/png/png_splice_scan.h"

// The head and the tail: at the level the scan chose from the input's zlib
// header (StreamScan::level).
static const int kStrategy = Z_DEFAULT_STRATEGY;
// The middle is copied this many bytes at a time.
static const size_t kCopyBytes = 1 << 16;
// Compressed pieces are held in blocks of this size, which never move, so
// that a piece takes its own size and not up to twice that.
static const size_t kOutBlock = 1 << 16;

// The head or the tail, compressed: its deflate data (the head's only until
// written) and the Adler-32 of its rows.
struct CompressedPiece {
    std::vector<std::vector<unsigned char>> out;  // in blocks of kOutBlock bytes
    uint32_t adler = 1;
    bool ok = false;  // compressed whole
};

// Work on a second thread, or on this one when no thread can be had; joined
// at the latest when the worker goes.
class Worker {
  public:
    Worker() = default;
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker() { Join(); }
    template <typename Work>
    void Start(Work work) {
        try {
            thread_ = std::thread(work);
        } catch (const std::system_error &) {
            work();
        }
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
};

// A raw deflater at the head's and tail's level, ended with its owner.
class RawDeflater {
  public:
    explicit RawDeflater(int level) {
        started_ = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, kStrategy) == Z_OK;
    }
    ~RawDeflater() {
        if (started_) deflateEnd(&stream);
    }
    RawDeflater(const RawDeflater &) = delete;
    RawDeflater &operator=(const RawDeflater &) = delete;
    bool Started() const { return started_; }
    z_stream stream = {};

  private:
    bool started_;
};

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};

struct PngSplicePlan {
    std::unique_ptr<FILE, FileCloser> input;
    SpliceImage image;  // as pass 1 reads it
    StreamScan scan;    // what the scan found
    // Once planned: the plug-in's result in the output's format, whose rows
    // are the input's size (the output keeps its format).
    const RowBand *band = nullptr;
    PixelFormat out;
    PngRowSize rowSize = {0, 1};
    bool recompress = false;  // no middle to copy: the whole stream compressed anew
    CompressedPiece head;
    CompressedPiece tail;  // set by the tail's thread alone, read once it has been joined
    // Last, so that it is joined before anything it uses goes.
    Worker compressingTail;
};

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
    size_t bytes = plan.rowSize.stride - 1;
    return {std::vector<unsigned char>(RawRowBytes(plan.out, plan.band->width)), std::vector<unsigned char>(bytes),
            std::vector<unsigned char>(bytes, 0), std::vector<unsigned char>(plan.rowSize.stride)};
}

// Output row y, filtered with type against the row above it, summed into
// piece's Adler-32 and deflated into its blocks; it becomes the row above.
static bool DeflateOutputRow(const PngSplicePlan &plan, z_stream &stream, int y, int type, RowScratch &scratch,
                             CompressedPiece &piece) {
    const RowBand &band = *plan.band;
    size_t stride = plan.rowSize.stride;
    ComposeHeldRow(band, HeldRowIndex(band, y), plan.out, scratch.raw.data());
    PackPngRow(plan.out, scratch.raw.data(), band.width, scratch.row.data());
    FilterPngRow(type, scratch.row.data(), scratch.above.data(), stride - 1, plan.rowSize.bpp, scratch.filtered.data());
    scratch.row.swap(scratch.above);
    piece.adler = static_cast<uint32_t>(adler32(piece.adler, scratch.filtered.data(), static_cast<uInt>(stride)));
    return DeflateInto(stream, scratch.filtered.data(), stride, Z_NO_FLUSH, piece.out);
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
    std::vector<unsigned char> &held = plan.scan.head;
    RowScratch scratch = MakeRowScratch(plan);
    for (int y = 0; y < band.topRows; y++) {
        if (!DeflateOutputRow(plan, stream, y, plan.scan.filters[y], scratch, head)) return false;
        PutIdatBlocks(writer, head.out);
    }
    size_t bytes = plan.rowSize.stride - 1;
    std::vector<unsigned char> inputAbove(bytes, 0);
    if (band.topRows > 0)
        PackPngRow(band.format, band.raw.data() + (band.topRows - 1) * band.rawBytes, band.width, inputAbove.data());
    unsigned char *next = held.data();
    memcpy(scratch.row.data(), next + 1, bytes);
    UnfilterPngRow(next[0], scratch.row.data(), inputAbove.data(), bytes, plan.rowSize.bpp);
    FilterPngRow(next[0], scratch.row.data(), scratch.above.data(), bytes, plan.rowSize.bpp, next);
    head.adler = static_cast<uint32_t>(adler32(head.adler, next, static_cast<uInt>(held.size())));
    if (!DeflateInto(stream, next, held.size(), Z_SYNC_FLUSH, head.out)) return false;
    PutIdatBlocks(writer, head.out);
    return true;
}

// The head, written as it is compressed: a zlib header and raw deflate
// ending on a byte boundary, with no last-block mark, so that the input's
// blocks can follow.
static bool WriteHead(PngSplicePlan &plan, IdatWriter &writer) {
    static const unsigned char kZlibHeader[2] = {0x78, 0x9C};  // deflate, 32 KiB window, no dictionary
    PutIdatBytes(writer, kZlibHeader, 2);
    RawDeflater deflater(plan.scan.level);
    bool ok = deflater.Started() && DeflateHead(plan, deflater.stream, writer);
    std::vector<unsigned char>().swap(plan.scan.head);
    return ok;
}

// The tail's rows: the input's filtered bytes from the block boundary, then
// the changed bottom rows, composed, filtered and compressed one at a time,
// so that only the compressed tail is held. The first changed row has no
// unfiltered row above it at hand, so a filter that looks up becomes Sub.
static bool DeflateTail(const PngSplicePlan &plan, z_stream &stream, std::vector<unsigned char> &held,
                        CompressedPiece &tail) {
    const RowBand &band = *plan.band;
    tail.adler = static_cast<uint32_t>(adler32(1, held.data(), static_cast<uInt>(held.size())));
    if (!DeflateInto(stream, held.data(), held.size(), Z_NO_FLUSH, tail.out)) return false;
    std::vector<unsigned char>().swap(held);
    RowScratch scratch = MakeRowScratch(plan);
    for (int y = band.bottomStart; y < band.height; y++) {
        int type = plan.scan.filters[band.topRows + y - band.bottomStart];
        if (y == band.bottomStart && type >= 2) type = 1;
        if (!DeflateOutputRow(plan, stream, y, type, scratch, tail)) return false;
    }
    return DeflateInto(stream, scratch.filtered.data(), 0, Z_FINISH, tail.out);
}

// The tail: raw deflate that begins with the middle's last bits, refers back
// into the 32 KiB before it and ends the stream. Its input bytes, which
// nothing else uses, are taken from the scan, to go once compressed.
static CompressedPiece CompressTail(PngSplicePlan &plan) {
    CompressedPiece tail;
    try {
        const StreamScan &scan = plan.scan;
        std::vector<unsigned char> held;
        held.swap(plan.scan.tail);
        RawDeflater deflater(scan.level);
        tail.ok = deflater.Started() &&
                  deflateSetDictionary(&deflater.stream, scan.dictionary.data(),
                                       static_cast<uInt>(scan.dictionary.size())) == Z_OK &&
                  deflatePrime(&deflater.stream, scan.primeBits, scan.primeValue) == Z_OK &&
                  DeflateTail(plan, deflater.stream, held, tail);
    } catch (const std::bad_alloc &) {
        tail.ok = false;
    }
    return tail;
}

// --- Planning ------------------------------------------------------------

// The output keeps the input's colour type, depth and every palette index
// (entries may be appended), so the unchanged rows' filtered bytes are the
// input's own.
static bool KeepsRows(const PixelFormat &in, const PixelFormat &out) {
    if (in.model != out.model || in.depth != out.depth || in.keyed != out.keyed) return false;
    if (in.keyed && memcmp(in.key, out.key, sizeof in.key) != 0) return false;
    if (in.model != MODEL_PALETTE) return true;
    return out.paletteSize >= in.paletteSize && memcmp(in.palette, out.palette, in.paletteSize * sizeof in.palette[0]) == 0;
}

PngSplice::PngSplice(std::unique_ptr<PngSplicePlan> plan) : plan_(std::move(plan)) {}
PngSplice::~PngSplice() = default;

std::unique_ptr<PngSplice> PngSplice::ReadRows(const std::string &path, RowBand &band, long *nextChunk,
                                               int *highestIndex) {
    if (HoldsWholeImage(band)) return nullptr;
    std::unique_ptr<PngSplicePlan> plan(new PngSplicePlan());
    plan->image = {band.width, band.height, band.topRows, band.bottomStart, band.format};
    plan->input.reset(fopen(path.c_str(), "rb"));
    if (plan->input == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return nullptr;
    }
    std::optional<StreamScan> scan = ScanPngStream(plan->input.get(), band);
    if (!scan) return nullptr;
    plan->scan = std::move(*scan);
    *nextChunk = plan->scan.nextChunk;
    *highestIndex = plan->scan.highestIndex;
    return std::unique_ptr<PngSplice>(new PngSplice(std::move(plan)));
}

bool PngSplice::Plan(const RowBand &band, const PixelFormat &out) {
    PngSplicePlan *plan = plan_.get();
    if (HoldsWholeImage(band) || !KeepsRows(band.format, out)) return false;
    // The filter types of the rows filtered anew, checked before anything is written.
    const StreamScan &scan = plan->scan;
    for (unsigned char type : scan.filters)
        if (type > 4) return false;
    plan->band = &band;
    plan->out = out;
    plan->rowSize = PngRowSizeOf(plan->image.format, plan->image.width);
    if (!scan.spliceable) {
        // No middle to copy: a large image's stream is compressed anew, when
        // a row lies between the changed ones to take the input's filter
        // from. A small one's full encode costs little, and chooses each
        // row's filter.
        plan->recompress = scan.total >= kLargeRows && band.bottomStart > band.topRows + 1;
        return plan->recompress;
    }
    if (scan.head.empty() || scan.head[0] > 4) return false;
    // The tail is compressed on a second thread while the head is compressed
    // and written and the middle copied.
    plan->compressingTail.Start([plan] { plan->tail = CompressTail(*plan); });
    return true;
}

// --- Writing: IDAT chunks of the three pieces, then IEND -------------------

// The input's stream bytes from to to, as they are but for the bit clear
// (kNoBlock: none), which is cleared.
static bool CopyBytes(const PngSplicePlan &plan, IdatWriter &writer, uint64_t from, uint64_t to,
                      uint64_t clear = kNoBlock) {
    std::vector<unsigned char> bytes(kCopyBytes);
    while (from < to) {
        size_t count = static_cast<size_t>(std::min<uint64_t>(to - from, kCopyBytes));
        if (!ReadStreamBytes(plan.input.get(), plan.scan.pieces, from, count, bytes.data())) return false;
        if (clear != kNoBlock && clear / 8 >= from && clear / 8 < from + count)
            bytes[clear / 8 - from] = static_cast<unsigned char>(bytes[clear / 8 - from] & ~(1 << (clear & 7)));
        PutIdatBytes(writer, bytes.data(), count);
        from += count;
    }
    return true;
}

// An empty dynamic block, not the last, whose length in bits is pad modulo
// 8 (1 to 7). Its literal/length code has two codes of one bit (the literal
// 0 and the end of block), its distance code two of one bit, so that every
// code is complete. The code lengths are sent with a code-length code of 0
// (one bit: 0), 1 (two bits: 10) and 18 (two bits: 11, a run of 11 to 138
// zeros): the 255 zeros between the two literal/length codes are two runs
// and n single zeros, which sets the length: 72 + 26 + n bits.
static void PutAlignmentBlock(BitWriter &bits, int pad) {
    int singles = ((pad - 98) % 8 + 8) % 8;
    bits.Put(0, 1);   // not the last block
    bits.Put(2, 2);   // dynamic codes
    bits.Put(0, 5);   // 257 literal/length codes
    bits.Put(1, 5);   // 2 distance codes
    bits.Put(14, 4);  // 18 code-length codes, in their order: 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    static const int kOrder[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int symbol : kOrder) bits.Put(symbol == 0 ? 1 : symbol == 1 || symbol == 18 ? 2 : 0, 3);
    int zeros = 255 - singles, run = std::min(138, zeros - 11);
    bits.PutCode(2, 2);  // literal 0: one bit
    bits.PutCode(3, 2);  // the runs of zeros
    bits.Put(run - 11, 7);
    bits.PutCode(3, 2);
    bits.Put(zeros - run - 11, 7);
    for (int i = 0; i < singles; i++) bits.PutCode(0, 1);
    bits.PutCode(2, 2);  // end of block: one bit
    bits.PutCode(2, 2);  // distance codes 0 and 1: one bit each
    bits.PutCode(2, 2);
    bits.PutCode(1, 1);  // the end of block
}

// The middle: the input's blocks from the start boundary to the end one.
// The head ended on a byte boundary; where the middle begins within a byte,
// an empty block of the right length comes first, so that the middle's bits
// keep their place in each byte and are copied as whole bytes, stored
// blocks and all. Its last bits, which do not fill a byte, begin the tail.
static bool CopyMiddle(const PngSplicePlan &plan, IdatWriter &writer) {
    const StreamScan &scan = plan.scan;
    int within = static_cast<int>(scan.start.bit & 7);
    uint64_t from = scan.start.bit / 8;
    if (within > 0) {
        BitWriter bits;
        PutAlignmentBlock(bits, within);
        int value;
        if (bits.used != within ||
            !ReadStreamBits(plan.input.get(), scan.pieces, scan.start.bit, 8 - within, &value))
            return false;
        bits.Put(static_cast<uint32_t>(value), 8 - within);
        PutIdatBytes(writer, bits.bytes.data(), bits.bytes.size());
        from++;
    }
    return CopyBytes(plan, writer, from, scan.end.bit / 8);
}

// The middle cut inside blocks: after the head's byte boundary, an empty
// block of the length that puts the middle's first bit where it lies in the
// input's byte (when it is not there already), the header of the block it
// starts in, the input's bits from its start to its end as whole bytes (the
// last-block mark of the block it ends in cleared), then the bits that end
// it, as far as they fill bytes; the rest begin the tail.
static bool CopyCutMiddle(const PngSplicePlan &plan, IdatWriter &writer) {
    const StreamScan &scan = plan.scan;
    int within = static_cast<int>(scan.start.bit & 7);
    int pad = static_cast<int>((within + 8 - scan.cutHeader.Bits() % 8) % 8);
    BitWriter bits;
    if (pad > 0) PutAlignmentBlock(bits, pad);
    bits.Append(scan.cutHeader);
    uint64_t from = scan.start.bit / 8;
    if (bits.used != within) return false;
    if (within > 0) {
        int value;
        if (!ReadStreamBits(plan.input.get(), scan.pieces, scan.start.bit, 8 - within, &value)) return false;
        if (scan.lastBlockBit != kNoBlock && scan.lastBlockBit / 8 == from)
            value &= ~(1 << ((scan.lastBlockBit & 7) - within));
        bits.Put(static_cast<uint32_t>(value), 8 - within);
        from++;
    }
    PutIdatBytes(writer, bits.bytes.data(), bits.bytes.size());
    if (!CopyBytes(plan, writer, from, scan.end.bit / 8, scan.lastBlockBit)) return false;
    PutIdatBytes(writer, scan.cutEnd.data(), scan.cutEnd.size());
    return true;
}

// --- Writing a stream compressed anew --------------------------------------

// The input's stream inflated again by ISA-L, its bytes handed on in order.
class Reinflater {
  public:
    explicit Reinflater(const PngSplicePlan &plan)
        : plan_(plan), state_(new inflate_state()), in_(kCopyBytes), out_(kCopyBytes * 4) {
        isal_inflate_init(state_.get());
        const IdatPiece &last = plan.scan.pieces.back();
        end_ = last.streamOffset + last.length;
    }
    // The next uncompressed bytes: false at the deflate data's end, or when
    // the file cannot be read or no longer inflates (*failed).
    bool Next(const unsigned char **data, size_t *bytes, bool *failed) {
        inflate_state &state = *state_;
        while (state.block_state != ISAL_BLOCK_FINISH) {
            if (state.avail_in == 0 && offset_ < end_) {
                size_t count = static_cast<size_t>(std::min<uint64_t>(end_ - offset_, in_.size()));
                if (!ReadStreamBytes(plan_.input.get(), plan_.scan.pieces, offset_, count, in_.data())) break;
                offset_ += count;
                state.next_in = in_.data();
                state.avail_in = static_cast<uint32_t>(count);
            }
            state.next_out = out_.data();
            state.avail_out = static_cast<uint32_t>(out_.size());
            uint32_t before = state.avail_in;
            if (isal_inflate(&state) < 0) break;
            *bytes = out_.size() - state.avail_out;
            *data = out_.data();
            if (*bytes > 0) return true;
            if (state.avail_in == before && state.block_state != ISAL_BLOCK_FINISH) break;
        }
        *failed = state_->block_state != ISAL_BLOCK_FINISH;
        return false;
    }

  private:
    const PngSplicePlan &plan_;
    std::unique_ptr<inflate_state> state_;
    std::vector<unsigned char> in_, out_;
    uint64_t offset_ = 2, end_;  // past the zlib header
};

// The input's filtered bytes between the changed rows: the row after the
// changed top rows filtered anew against the changed row above it (as the
// head does), the others as they are, all compressed and summed into piece.
static bool DeflateInputRows(const PngSplicePlan &plan, z_stream &stream, RowScratch &scratch, IdatWriter &writer,
                             CompressedPiece &piece, uint32_t *inputAdler) {
    const RowBand &band = *plan.band;
    size_t stride = plan.rowSize.stride, bytes = stride - 1;
    uint64_t first = static_cast<uint64_t>(band.topRows) * stride, refiltered = first + stride;
    uint64_t tailStart = static_cast<uint64_t>(band.bottomStart) * stride, offset = 0;
    std::vector<unsigned char> row(stride), inputAbove(bytes, 0);
    if (band.topRows > 0)
        PackPngRow(band.format, band.raw.data() + (band.topRows - 1) * band.rawBytes, band.width, inputAbove.data());
    Reinflater input(plan);
    const unsigned char *data;
    size_t count;
    bool failed = false;
    *inputAdler = 1;
    while (input.Next(&data, &count, &failed)) {
        *inputAdler = isal_adler32(*inputAdler, data, count);
        uint64_t end = offset + count;
        // The refiltered row, gathered whole.
        uint64_t from = std::max(offset, first), to = std::min(end, refiltered);
        if (from < to) memcpy(row.data() + (from - first), data + (from - offset), static_cast<size_t>(to - from));
        if (from < to && to == refiltered) {
            memcpy(scratch.row.data(), row.data() + 1, bytes);
            UnfilterPngRow(row[0], scratch.row.data(), inputAbove.data(), bytes, plan.rowSize.bpp);
            FilterPngRow(row[0], scratch.row.data(), scratch.above.data(), bytes, plan.rowSize.bpp, row.data());
            piece.adler = isal_adler32(piece.adler, row.data(), stride);
            if (!DeflateInto(stream, row.data(), stride, Z_NO_FLUSH, piece.out)) return false;
        }
        from = std::max(offset, refiltered);
        to = std::min(end, tailStart);
        if (from < to) {
            piece.adler = isal_adler32(piece.adler, data + (from - offset), static_cast<size_t>(to - from));
            if (!DeflateInto(stream, data + (from - offset), static_cast<size_t>(to - from), Z_NO_FLUSH, piece.out))
                return false;
        }
        PutIdatBlocks(writer, piece.out);
        offset = end;
    }
    return !failed && offset == plan.scan.total;
}

// The whole stream compressed anew, for an input whose blocks leave no
// middle to copy (a flat drawing's few long blocks): the changed rows
// filtered with the input's filter types and compressed as the head's and
// the tail's are, the input's other filtered bytes inflated again and
// compressed as they are. No filter is chosen anew, and libpng reads
// nothing again.
static bool WriteRecompressed(PngSplicePlan &plan, IdatWriter &writer, bool *read) {
    static const unsigned char kZlibHeader[2] = {0x78, 0x9C};
    const RowBand &band = *plan.band;
    PutIdatBytes(writer, kZlibHeader, 2);
    RawDeflater deflater(plan.scan.level);
    if (!deflater.Started()) return false;
    z_stream &stream = deflater.stream;
    CompressedPiece piece;
    RowScratch scratch = MakeRowScratch(plan);
    for (int y = 0; y < band.topRows; y++)
        if (!DeflateOutputRow(plan, stream, y, plan.scan.filters[y], scratch, piece)) return false;
    uint32_t inputAdler = 1;
    *read = DeflateInputRows(plan, stream, scratch, writer, piece, &inputAdler) && inputAdler == plan.scan.totalAdler;
    if (!*read) return true;
    for (int y = band.bottomStart; y < band.height; y++) {
        int type = plan.scan.filters[band.topRows + y - band.bottomStart];
        if (y == band.bottomStart && type >= 2) type = 1;
        if (!DeflateOutputRow(plan, stream, y, type, scratch, piece)) return false;
    }
    if (!DeflateInto(stream, scratch.filtered.data(), 0, Z_FINISH, piece.out)) return false;
    PutIdatBlocks(writer, piece.out);
    unsigned char trailer[4];
    PutBig32(trailer, piece.adler);
    PutIdatBytes(writer, trailer, 4);
    EndIdatChunks(writer);
    return true;
}

bool PngSplice::Write(FILE *file, const std::string &name, Failure *failure) {
    PngSplicePlan *plan = plan_.get();
    IdatWriter writer = {file, {}};
    if (plan->recompress) {
        bool read = true, written;
        try {
            written = WriteRecompressed(*plan, writer, &read);
        } catch (const std::bad_alloc &) {
            written = false;
        }
        if (written && read && writer.ok) return true;
        if (!written) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        if (!read) return Fail(failure, FAILURE_BAD_INPUT, "the file changed while it was read");
        return Fail(failure, FAILURE_CANNOT_WRITE, "cannot write '" + name + "': " + strerror(errno));
    }
    bool read = true, head = true;
    try {
        head = WriteHead(*plan, writer);
        read = head && (plan->scan.cut ? CopyCutMiddle(*plan, writer) : CopyMiddle(*plan, writer));
    } catch (const std::bad_alloc &) {
        head = false;
    }
    plan->compressingTail.Join();
    if (!head || !plan->tail.ok) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    if (!read) return Fail(failure, FAILURE_BAD_INPUT, "the file changed while it was read");
    PutIdatBlocks(writer, plan->tail.out);
    const StreamScan &scan = plan->scan;
    uint64_t total = static_cast<uint64_t>(plan->rowSize.stride) * plan->image.height;
    uint32_t adler = static_cast<uint32_t>(
        adler32_combine(plan->head.adler, scan.middleAdler, scan.end.offset - scan.start.offset));
    adler = static_cast<uint32_t>(adler32_combine(adler, plan->tail.adler, total - scan.end.offset));
    unsigned char trailer[4];
    PutBig32(trailer, adler);
    PutIdatBytes(writer, trailer, 4);
    EndIdatChunks(writer);
    if (!writer.ok) return Fail(failure, FAILURE_CANNOT_WRITE, "cannot write '" + name + "': " + strerror(errno));
    return true;
}

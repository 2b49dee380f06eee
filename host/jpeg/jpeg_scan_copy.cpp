#include "host/jpeg/jpeg_scan_copy.h"

#include <cerrno>
#include <cstring>

#include "host/jpeg/jpeg_scan_colour.h"
#include "host/jpeg/jpeg_scan_decode.h"
#include "host/jpeg/jpeg_scan_plan.h"
#include "host/jpeg/jpeg_scan_recode.h"

using namespace scan_copy;

// The input as parsed, what the output is made of, and for a gray file
// whose result has colour, the chroma's coding.
struct JpegScanCopy {
    ScanFile file;
    ScanPlan plan;
    bool colour = false;  // the result is written as colour (RecodeJpegScanCopy)
    ColourCoding colourCoding;
};

void JpegScanCopyDeleter::operator()(JpegScanCopy *copy) const { delete copy; }

// A band whose blocks take at most this many bytes keeps them from its
// first decode on: decoding them again a few iMCU rows at a time costs more
// than they take, for a small image.
static size_t wholeBandBlockBytes = kWholeBandBlockBytes;

void SetJpegScanCopyWholeBandBlockBytes(size_t bytes) { wholeBandBlockBytes = bytes; }

static JpegScanCopyRead ReadKept(JpegScanCopy *kept, int radius, bool wholeImage, long long maxPixels,
                                 RowBand &band, JpegHeader *header, JpegMetadata *metadata) {
    ScanFile &file = kept->file;
    ScanPlan &plan = kept->plan;
    if (!ReadJpegFileHeader(&file.header, file.file.get(), &file.markers) || !CopyableCoding(file.Info()) ||
        !JpegQuantTablesCodable(file.Info()) || !ParseScan(file))
        return JPEG_SCAN_COPY_NOT_KEPT;
    const jpeg_decompress_struct &info = file.Info();
    if (maxPixels > 0 && static_cast<long long>(info.image_width) * info.image_height > maxPixels)
        return JPEG_SCAN_COPY_NOT_KEPT;  // refused by the usual read
    file.scanStart = ftello(file.file.get()) - static_cast<int64_t>(info.src->bytes_in_buffer);
    DescribeJpegHeader(info, file.markers, header, metadata);
    size_t rawBytes = RawRowBytes(header->format, header->width);
    // A small band keeps its blocks, unless the memory budget has room
    // only for decoding them again a few iMCU rows at a time.
    plan.keepBlocks = BandMcuRows(file, radius, wholeImage) * BlockBytesPerMcuRow(file) <= wholeBandBlockBytes;
    if (plan.keepBlocks && !InitRowBand(band, header->width, header->height, header->format, radius, wholeImage,
                                        ScanHeldBytes(file, true, radius, wholeImage, rawBytes, *metadata)))
        plan.keepBlocks = false;
    if (!plan.keepBlocks && !InitRowBand(band, header->width, header->height, header->format, radius, wholeImage,
                                         ScanHeldBytes(file, false, radius, wholeImage, rawBytes, *metadata)))
        return JPEG_SCAN_COPY_TOO_LARGE;
    PlanSegments(file, band, plan);
    if (!DecodeScan(file, plan)) return JPEG_SCAN_COPY_NOT_KEPT;
    for (HeldStretch &stretch : plan.stretches)
        if (!DecodeStretch(file, plan.keepBlocks, stretch, band)) return JPEG_SCAN_COPY_NOT_KEPT;
    return JPEG_SCAN_COPY_HELD;
}

JpegScanCopyRead ReadJpegScanCopy(const std::string &path, int radius, bool wholeImage, long long maxPixels,
                                  RowBand &band, JpegHeader *header, JpegMetadata *metadata, JpegScanCopyPtr *kept) {
    kept->reset();
    JpegScanCopyPtr copy(new JpegScanCopy());
    copy->file.file.reset(fopen(path.c_str(), "rb"));
    if (copy->file.file == nullptr) return JPEG_SCAN_COPY_NOT_KEPT;
    if (!InputSize(copy->file.file.get(), &copy->file.fileSize)) return JPEG_SCAN_COPY_NOT_KEPT;
    JpegScanCopyRead read = ReadKept(copy.get(), radius, wholeImage, maxPixels, band, header, metadata);
    if (read == JPEG_SCAN_COPY_HELD) *kept = std::move(copy);
    return read;
}

bool RecodeJpegScanCopy(JpegScanCopy *kept, const RowBand &band, bool colour) {
    kept->colour = colour;
    if (colour) return RecodeColour(kept->file, kept->plan, kept->colourCoding, band);
    return RecodeSegments(kept->file, kept->plan, band);
}

bool scan_copy::CopyBits(ByteSource &source, BitPosition from, BitPosition to, ScanWriter &writer) {
    if (!source.Seek(from.offset)) return false;
    int marker = 0;
    int64_t markerOffset = 0;
    if (from.offset == to.offset) {
        if (to.bit == from.bit) return true;
        int b = NextDataByte(source, &marker, &markerOffset);
        if (b < 0) return false;
        writer.Put(static_cast<unsigned>(b >> (8 - to.bit)), to.bit - from.bit);
        return true;
    }
    int b = NextDataByte(source, &marker, &markerOffset);
    if (b < 0) return false;
    writer.Put(static_cast<unsigned>(b), 8 - from.bit);
    // In step with the input: the stuffed bytes themselves.
    const unsigned char *bytes = nullptr;
    if (writer.Aligned()) {
        while (source.Offset() < to.offset) {
            size_t count = source.Span(&bytes, static_cast<size_t>(to.offset - source.Offset()));
            if (count == 0) return false;
            writer.Raw(bytes, count);
            source.Skip(count);
        }
    } else {
        while (source.Offset() < to.offset) {
            size_t count = source.Span(&bytes, static_cast<size_t>(to.offset - source.Offset()));
            if (count == 0) return false;
            size_t i = 0;
            // Four bytes at a time while none is 0xFF.
            for (; i + 4 <= count; i += 4) {
                uint32_t word = static_cast<uint32_t>(bytes[i]) << 24 | static_cast<uint32_t>(bytes[i + 1]) << 16 |
                                static_cast<uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
                uint32_t inverse = ~word;
                if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) != 0) break;
                writer.PutWord(word);
            }
            for (; i < count && bytes[i] != 0xFF; i++) writer.Put(bytes[i], 8);
            source.Skip(i);
            if (i < count) {
                b = NextDataByte(source, &marker, &markerOffset);
                if (b < 0) return false;
                writer.Put(static_cast<unsigned>(b), 8);
            }
        }
    }
    if (source.Offset() != to.offset) return false;
    if (to.bit == 0) return true;
    b = NextDataByte(source, &marker, &markerOffset);
    if (b < 0) return false;
    writer.Put(static_cast<unsigned>(b >> (8 - to.bit)), to.bit);
    return true;
}

// Copies a segment's MCUs. Up to its first restart the data is moved to the
// writer's bit position; from there on input and output are in step (both
// start at a byte boundary after the marker), and the rest, restart markers
// included, is copied byte for byte.
static bool CopySegment(const ScanFile &file, const ScanPlan &plan, const Segment &segment, ByteSource &source,
                        ScanWriter &writer) {
    const McuLayout &layout = file.layout;
    if (layout.RestartBefore(segment.first)) writer.Marker(layout.RestartMarker(segment.first));
    int restart = layout.FirstRestartWithin(segment.first, segment.end);
    const McuMark &start = MarkOf(plan, segment.first), &end = MarkOf(plan, segment.end);
    if (restart == segment.end) return CopyBits(source, start.start, end.endBefore, writer);
    const McuMark &middle = MarkOf(plan, restart);
    if (!CopyBits(source, start.start, middle.endBefore, writer)) return false;
    writer.Marker(layout.RestartMarker(restart));
    return CopyBits(source, middle.start, end.endBefore, writer);
}

// The input's bytes up to its scan, as they are.
static bool CopyHeader(const ScanFile &input, FILE *file) {
    ByteSource source(input.file.get());
    if (!source.Seek(0)) return false;
    std::vector<unsigned char> buffer(1 << 16);
    int64_t left = input.scanStart;
    while (left > 0) {
        size_t count = left < static_cast<int64_t>(buffer.size()) ? static_cast<size_t>(left) : buffer.size();
        for (size_t i = 0; i < count; i++) {
            int b = source.Next();
            if (b < 0) return false;
            buffer[i] = static_cast<unsigned char>(b);
        }
        if (fwrite(buffer.data(), 1, count, file) != count) return false;
        left -= static_cast<int64_t>(count);
    }
    return true;
}

bool WriteJpegScanCopy(JpegScanCopy *kept, const RowBand &band, FILE *file, std::string *error) {
    if (!InputUnchanged(kept->file.file.get(), kept->file.fileSize, error)) return false;
    if (kept->colour) return WriteColour(kept->file, kept->plan, kept->colourCoding, file, error);
    if (!CopyHeader(kept->file, file)) {
        *error = ferror(file) ? strerror(errno) : "the file changed while it was read";
        return false;
    }
    ScanWriter writer(file);
    ByteSource source(kept->file.file.get());
    for (const Segment &segment : kept->plan.segments) {
        if (segment.coded != nullptr) {
            segment.coded->WriteTo(writer);
            continue;
        }
        bool done = segment.stretch >= 0 ? CodeStretchInto(kept->file, kept->plan, segment, band, writer)
                                         : CopySegment(kept->file, kept->plan, segment, source, writer);
        if (!done) {
            *error = segment.stretch >= 0 ? "cannot code the changed blocks" : "the file changed while it was read";
            return false;
        }
    }
    return EndJpegFile(writer, error);
}

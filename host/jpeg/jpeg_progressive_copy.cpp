#include "host/jpeg/jpeg_progressive_copy.h"

#include <cstring>

#include "host/jpeg/jpeg_progressive_code.h"
#include "host/jpeg/jpeg_progressive_scan.h"
#include "host/jpeg/jpeg_progressive_whole.h"

using namespace progressive_copy;

struct JpegProgressiveCopy {
    ProgressiveFile file;
    // Per stretch: its decoded rows that the band does not hold (the rest of
    // its iMCU rows), top to bottom, which its coding anew needs.
    std::vector<std::vector<unsigned char>> unheld;
};

void JpegProgressiveCopyDeleter::operator()(JpegProgressiveCopy *copy) const { delete copy; }

static bool enabled = true;

void SetJpegProgressiveCopyEnabled(bool on) { enabled = on; }
bool JpegProgressiveCopyEnabled() { return enabled; }

// The held blocks of iMCU rows first on, as WriteBlockRowsAsJpeg takes them.
class HeldRows : public BlockRowSource {
  public:
    HeldRows(const ProgressiveFile &file, int first) : file_(file), first_(first) {}
    const void *Row(int c, int row) const override {
        const ComponentGeometry &component = file_.components[c];
        return component.held[first_ * component.v + row].data();
    }

  private:
    const ProgressiveFile &file_;
    int first_;
};

// The stretch's rows, decoded from its held blocks with the iMCU rows
// around it, which its chroma's upsampling looks at: the band's into its
// held rows, the others into unheld.
static bool DecodeStretchRows(ProgressiveFile &file, const BandStretch &stretch, RowBand &band,
                              std::vector<unsigned char> &unheld) {
    size_t rowBytes = band.rawBytes, count = 0;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++)
        if (HeldRowIndex(band, y) < 0) count++;
    unheld.resize(count * rowBytes);
    std::vector<unsigned char *> rows;
    count = 0;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        int index = HeldRowIndex(band, y);
        rows.push_back(index >= 0 ? HeldRawRow(band, index) : unheld.data() + count++ * rowBytes);
    }
    MemoryJpeg jpeg;
    {
        LibjpegWriter writer;
        if (!WriteBlockRowsAsJpeg(&writer, file.header.info, nullptr, stretch.heldFirst, stretch.heldEnd, false,
                                  HeldRows(file, stretch.heldFirst), &jpeg))
            return false;
    }
    std::vector<unsigned char> scratch(rowBytes);
    LibjpegReader reader;
    return DecodeJpegRows(&reader, &jpeg, nullptr, (stretch.firstMcuRow - stretch.heldFirst) * file.imcu.rows,
                          stretch.rows, rowBytes, rows.data(), scratch.data());
}

// What the copy holds besides the band's rows: the stretches' blocks (and
// libjpeg's copy of one's, as its rows are decoded or coded), a bit for
// each coefficient, and for each refinement of AC coefficients its
// component's bits as they were before it, and the markers (HeldBytes).
static size_t ProgressiveHeldBytes(const ProgressiveFile &file, int radius, bool wholeImage, size_t rawBytes,
                                   const JpegMetadata &metadata) {
    size_t bandRows = BandRowsAtMost(file.imcu, radius, wholeImage);
    size_t mcuRows = std::min<size_t>(bandRows / file.imcu.rows + 4, file.imcu.count);
    size_t blocksPerMcuRow = 0, blocks = 0;
    for (const ComponentGeometry &component : file.components) {
        blocksPerMcuRow += static_cast<size_t>(component.columns) * component.v;
        blocks += static_cast<size_t>(component.columns) * component.rows;
    }
    size_t blockBytes = 2 * mcuRows * blocksPerMcuRow * sizeof(Block) + blocks * sizeof(uint64_t);
    for (const ProgressiveScan &scan : file.scans)
        if (!scan.Dc() && scan.Ah != 0) {
            const ComponentGeometry &component = file.components[scan.component[0]];
            blockBytes += static_cast<size_t>(component.columns) * component.rows * sizeof(uint64_t);
        }
    return HeldBytes(blockBytes, bandRows, rawBytes, metadata);
}

static JpegProgressiveCopyRead ReadKept(JpegProgressiveCopy *kept, int radius, bool wholeImage, long long maxPixels,
                                        RowBand &band, JpegHeader *header, JpegMetadata *metadata) {
    ProgressiveFile &file = kept->file;
    if (!ReadJpegFileHeader(&file.header, file.file.get(), &file.markers) || !ProgressiveCopyable(file.Info()))
        return JPEG_PROGRESSIVE_COPY_NOT_KEPT;
    const jpeg_decompress_struct &info = file.Info();
    if (maxPixels > 0 && static_cast<long long>(info.image_width) * info.image_height > maxPixels)
        return JPEG_PROGRESSIVE_COPY_NOT_KEPT;  // refused by the usual read
    int64_t scanStart = ftello(file.file.get()) - static_cast<int64_t>(info.src->bytes_in_buffer);
    if (!ParseProgressiveScans(file, scanStart)) return JPEG_PROGRESSIVE_COPY_NOT_KEPT;
    DescribeJpegHeader(info, file.markers, header, metadata);
    size_t rawBytes = RawRowBytes(header->format, header->width);
    if (!InitRowBand(band, header->width, header->height, header->format, radius, wholeImage,
                     ProgressiveHeldBytes(file, radius, wholeImage, rawBytes, *metadata)))
        return JPEG_PROGRESSIVE_COPY_TOO_LARGE;
    PlanProgressiveRegions(file, PlanBandStretches(band, file.imcu));
    if (!DecodeProgressiveScans(file)) return JPEG_PROGRESSIVE_COPY_NOT_KEPT;
    kept->unheld.resize(file.stretches.size());
    for (size_t s = 0; s < file.stretches.size(); s++)
        if (!DecodeStretchRows(file, file.stretches[s], band, kept->unheld[s])) return JPEG_PROGRESSIVE_COPY_NOT_KEPT;
    return JPEG_PROGRESSIVE_COPY_HELD;
}

JpegProgressiveCopyRead ReadJpegProgressiveCopy(const std::string &path, int radius, bool wholeImage,
                                                long long maxPixels, RowBand &band, JpegHeader *header,
                                                JpegMetadata *metadata, JpegProgressiveCopyPtr *kept) {
    kept->reset();
    if (!enabled) return JPEG_PROGRESSIVE_COPY_NOT_KEPT;
    JpegProgressiveCopyPtr copy(new JpegProgressiveCopy());
    copy->file.file.reset(fopen(path.c_str(), "rb"));
    if (copy->file.file == nullptr) return JPEG_PROGRESSIVE_COPY_NOT_KEPT;
    if (!scan_copy::InputSize(copy->file.file.get(), &copy->file.fileSize)) return JPEG_PROGRESSIVE_COPY_NOT_KEPT;
    JpegProgressiveCopyRead read = ReadKept(copy.get(), radius, wholeImage, maxPixels, band, header, metadata);
    if (read == JPEG_PROGRESSIVE_COPY_HELD) *kept = std::move(copy);
    return read;
}

// Codes the stretch's rows as the plug-in left them as the input would code
// them (as the coefficient road does, host/jpeg/jpeg_coefficients.cpp): its
// colour transform, its downsampling, libjpeg's forward DCT and its own
// quantisation tables, arithmetically where a table has a 1 (a value could
// pass what Huffman coding holds, which libjpeg's Huffman encoder would not
// check; the values are checked as they are read back).
static bool CodeStretchAsJpeg(LibjpegWriter *writer, ProgressiveFile &file, const BandStretch &stretch,
                              const RowBand &band, const std::vector<unsigned char> &unheld, MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    jpeg_decompress_struct &in = file.header.info;
    if (setjmp(writer->error.jump)) return false;
    StartMemoryJpeg(writer, jpeg);
    jpeg_copy_critical_parameters(&in, &out);
    bool gray = in.num_components == 1;
    out.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    out.input_components = gray ? 1 : 3;
    out.image_height = static_cast<JDIMENSION>(stretch.rows);
    out.arith_code = FALSE;
    for (int c = 0; c < in.num_components; c++)
        for (UINT16 value : in.quant_tbl_ptrs[in.comp_info[c].quant_tbl_no]->quantval)
            if (value == 1) out.arith_code = TRUE;
    SplitScansPastMcuLimit(out);
    jpeg_start_compress(&out, TRUE);
    std::vector<unsigned char> row(band.rawBytes);
    size_t next = 0;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        int index = HeldRowIndex(band, y);
        if (index >= 0) {
            ComposeHeldRow(band, index, band.format, row.data());
        } else {
            memcpy(row.data(), unheld.data() + next, band.rawBytes);
            next += band.rawBytes;
        }
        JSAMPROW at = row.data();
        jpeg_write_scanlines(&out, &at, 1);
    }
    jpeg_finish_compress(&out);
    return true;
}

// Whether a block's values are within what Huffman coding holds: DC from
// -1024 to 1023, AC from -1023 to 1023.
static bool HuffmanCodable(const JCOEF *block) {
    if (block[0] < -1024 || block[0] > 1023) return false;
    for (int k = 1; k < DCTSIZE2; k++)
        if (block[k] < -1023 || block[k] > 1023) return false;
    return true;
}

// Reads the coded stretch's coefficients back and puts its changed blocks in
// place of the held ones. *codable: whether they are all within Huffman
// coding.
static bool ReplaceBlocks(LibjpegReader *reader, ProgressiveFile &file, const MemoryJpeg &jpeg,
                          const BandStretch &stretch, const std::vector<std::vector<unsigned char>> &changed,
                          bool *codable) {
    jpeg_decompress_struct &coded = reader->info;
    *codable = true;
    if (setjmp(reader->error.jump)) return false;
    jvirt_barray_ptr *arrays = ReadMemoryJpegCoefficients(reader, jpeg);
    if (coded.num_components != file.Info().num_components) return false;
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&coded);
    for (int c = 0; c < coded.num_components; c++) {
        const ComponentGeometry &component = file.components[c];
        int rows = static_cast<int>(changed[c].size()) / component.columns;
        int first = stretch.firstMcuRow * component.v;
        if (static_cast<int>(coded.comp_info[c].width_in_blocks) > component.columns) return false;
        for (int row = 0; row < rows && row < static_cast<int>(coded.comp_info[c].height_in_blocks); row++) {
            JBLOCKROW from =
                (*coded.mem->access_virt_barray)(common, arrays[c], static_cast<JDIMENSION>(row), 1, FALSE)[0];
            for (int column = 0; column < static_cast<int>(coded.comp_info[c].width_in_blocks); column++) {
                if (!changed[c][static_cast<size_t>(row) * component.columns + column]) continue;
                memcpy(HeldBlock(file, c, first + row, column).coefficients, from[column], sizeof(JBLOCK));
                *codable = *codable && HuffmanCodable(from[column]);
            }
        }
    }
    return true;
}

bool RecodeJpegProgressiveCopy(JpegProgressiveCopy *kept, const RowBand &band) {
    ProgressiveFile &file = kept->file;
    for (size_t s = 0; s < file.stretches.size(); s++) {
        const BandStretch &stretch = file.stretches[s];
        bool any = false;
        std::vector<std::vector<unsigned char>> changed =
            ChangedBlocks(file.Info(), stretch, stretch.firstMcuRow, stretch.endMcuRow, band, &any);
        if (!any) continue;
        MemoryJpeg jpeg;
        {
            LibjpegWriter writer;
            if (!CodeStretchAsJpeg(&writer, file, stretch, band, kept->unheld[s], &jpeg)) return false;
        }
        LibjpegReader reader;
        bool codable = true;
        if (!ReplaceBlocks(&reader, file, jpeg, stretch, changed, &codable) || !codable) return false;
    }
    // A scan whose tables lack a code is coded anew whole, with tables of
    // its own.
    for (ProgressiveScan &scan : file.scans) {
        if (CodeScanRegions(file, scan)) {
            std::vector<uint64_t>().swap(scan.history);
            continue;
        }
        if (!PlanWholeScan(file, scan)) return false;
        scan.whole = true;
    }
    return true;
}

// The input's bytes from first to end - 1, as they are.
static bool CopyBytes(scan_copy::ByteSource &source, int64_t first, int64_t end, scan_copy::ScanWriter &writer) {
    if (!source.Seek(first)) return false;
    while (source.Offset() < end) {
        const unsigned char *bytes = nullptr;
        size_t count = source.Span(&bytes, static_cast<size_t>(end - source.Offset()));
        if (count == 0) return false;
        writer.Raw(bytes, count);
        source.Skip(count);
    }
    return true;
}

bool WriteJpegProgressiveCopy(JpegProgressiveCopy *kept, FILE *file, std::string *error) {
    ProgressiveFile &input = kept->file;
    if (!scan_copy::InputUnchanged(input.file.get(), input.fileSize, error)) return false;
    scan_copy::ScanWriter writer(file);
    scan_copy::ByteSource source(input.file.get());
    bool copied = true;
    int64_t at = 0;
    for (size_t i = 0; copied && i < input.scans.size(); i++) {
        const ProgressiveScan &scan = input.scans[i];
        if (!scan.whole) {
            copied = CopyBytes(source, at, scan.dataStart, writer) && WriteScanData(scan, source, writer);
        } else {
            std::string tables = WholeScanTables(scan, true), again = WholeScanTables(scan, false);
            copied = CopyBytes(source, at, scan.HeaderStart(), writer);
            writer.Raw(reinterpret_cast<const unsigned char *>(tables.data()), tables.size());
            copied = copied && CopyBytes(source, scan.HeaderStart(), scan.dataStart, writer) &&
                     WriteWholeScan(input, scan, writer);
            writer.Raw(reinterpret_cast<const unsigned char *>(again.data()), again.size());
        }
        at = scan.dataEnd;
    }
    copied = copied && CopyBytes(source, at, input.endMarker, writer);
    if (!copied) {
        *error = "the file changed while it was read";
        return false;
    }
    return scan_copy::EndJpegFile(writer, error);
}

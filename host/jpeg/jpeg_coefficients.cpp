#include "host/jpeg/jpeg_coefficients.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/jpeg/jpeg_library.h"
#include "host/memory_budget.h"

// Whole iMCU rows of decoded pixels around held rows. libjpeg decodes and
// codes a JPEG in iMCU rows (8 rows of blocks times the largest vertical
// sampling factor), so the blocks coded anew are coded from these rows, with
// the plug-in's rows put in.
struct DecodedStretch {
    int firstMcuRow = 0, endMcuRow = 0;  // iMCU rows firstMcuRow to endMcuRow - 1
    int firstRow = 0, rows = 0;          // the same as image rows; the last iMCU row may end short
    std::vector<unsigned char> raw;      // rows of the band's raw row bytes
};

struct JpegCoefficients {
    FILE *file = nullptr;
    jpeg_decompress_struct info;
    JpegErrorManager error;
    bool created = false;
    jvirt_barray_ptr *arrays = nullptr;  // each component's blocks, owned by info
    std::vector<JpegMarker> markers;     // as the header's markers are read
    int mcuRows = 8;                     // image rows of one iMCU row
    int mcuRowCount = 0;                 // iMCU rows of the image
    std::vector<DecodedStretch> stretches;
    // A gray file whose result has colour (RecodeJpegCoefficients): the
    // chroma of its changed blocks, every other chroma block zero.
    bool colour = false;
    struct ChromaBlock {
        int row, column;  // of the gray component's blocks
        JBLOCK cb, cr;
    };
    std::vector<ChromaBlock> chroma;
    bool wide = false;  // an arithmetic-coded file's blocks hold values past what Huffman coding holds
};

// libjpeg objects on the heap, so that a function with a jump point holds
// nothing with a destructor.
struct JpegWriter {
    jpeg_compress_struct info;
    JpegErrorManager error;
    bool created;
};

struct JpegReader {
    jpeg_decompress_struct info;
    JpegErrorManager error;
    bool created;
};

// A JPEG made in memory by jpeg_mem_dest, which allocates it with malloc.
struct MemoryJpeg {
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    ~MemoryJpeg() { free(bytes); }
};

static void FreeJpegWriter(JpegWriter *writer) {
    if (writer->created) jpeg_destroy_compress(&writer->info);
    delete writer;
}

static void FreeJpegReader(JpegReader *reader) {
    if (reader->created) jpeg_destroy_decompress(&reader->info);
    delete reader;
}

using OwnedJpegWriter = std::unique_ptr<JpegWriter, void (*)(JpegWriter *)>;
using OwnedJpegReader = std::unique_ptr<JpegReader, void (*)(JpegReader *)>;

static OwnedJpegWriter NewJpegWriter(void) {
    OwnedJpegWriter writer(new JpegWriter(), FreeJpegWriter);
    writer->info.err = &writer->error.manager;
    InitJpegErrors(writer->error);
    return writer;
}

static OwnedJpegReader NewJpegReader(void) {
    OwnedJpegReader reader(new JpegReader(), FreeJpegReader);
    reader->info.err = &reader->error.manager;
    InitJpegErrors(reader->error);
    return reader;
}

// Called once the function with the jump point has returned, so that the
// exception unwinds no frame a jump passed over: a failed allocation is out
// of memory, not a file that cannot be kept.
static void ThrowIfOutOfMemory(const JpegErrorManager &error) {
    if (error.outOfMemory) throw std::bad_alloc();
}

static int RoundUp(int value, int step) { return (value + step - 1) / step * step; }

// Blocks in a row and rows of blocks as libjpeg allocates a component's
// array: whole MCUs, so a few blocks past the image's edge.
static int ArrayColumns(const jpeg_component_info &component) {
    return RoundUp(static_cast<int>(component.width_in_blocks), component.h_samp_factor);
}

static int StretchRows(const JpegCoefficients *kept, int firstMcuRow, int endMcuRow) {
    int height = static_cast<int>(kept->info.image_height);
    int end = endMcuRow * kept->mcuRows < height ? endMcuRow * kept->mcuRows : height;
    return end - firstMcuRow * kept->mcuRows;
}

// One row of a component's blocks. Access is one row at a time, which every
// array allows whatever it was requested with.
static JBLOCKROW BlockRow(j_common_ptr owner, jvirt_barray_ptr array, int row, bool writable) {
    return (*owner->mem->access_virt_barray)(owner, array, static_cast<JDIMENSION>(row), 1, writable)[0];
}

static bool ReadHeader(JpegCoefficients *kept) {
    jpeg_decompress_struct &info = kept->info;
    if (setjmp(kept->error.jump)) return false;
    jpeg_create_decompress(&info);
    kept->created = true;
    jpeg_stdio_src(&info, kept->file);
    KeepCopiedJpegMarkers(info, &kept->markers);
    jpeg_read_header(&info, TRUE);
    return true;
}

// Gray, YCbCr or RGB: the colour spaces roundcorners decodes to gray or RGB
// and can code again from those.
static bool KeepableColour(const jpeg_decompress_struct &info) {
    if (info.num_components == 1) return info.jpeg_color_space == JCS_GRAYSCALE;
    return info.num_components == 3 && (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB);
}

static bool ReadAllCoefficients(JpegCoefficients *kept) {
    if (setjmp(kept->error.jump)) return false;
    kept->info.mem->max_memory_to_use = static_cast<long>(ImageMemoryBudget());
    kept->arrays = jpeg_read_coefficients(&kept->info);
    return true;
}

// A progressive file that stops before every coefficient bit is sent is
// decoded with block smoothing, which a file written whole would not get:
// its pixels could not be matched.
static bool ProgressionComplete(const jpeg_decompress_struct &info) {
    if (!info.progressive_mode) return true;
    for (int c = 0; c < info.num_components; c++)
        for (int k = 0; k < DCTSIZE2; k++)
            if (info.coef_bits[c][k] != 0) return false;
    return true;
}

// What a coefficient of an 8-bit JPEG may be, written again as it was coded.
// Huffman coding holds its AC coefficients to 10 bits and the differences of
// its DC coefficients to 11 (libjpeg refuses more, or with its standard
// tables writes codes that are not there): DC coefficients from -1024 to 1023
// always differ by 11 bits at most, and 8-bit samples give no others (a
// black block at a quantisation value of 1 is -1024, white 1016; libjpeg's
// forward DCT gives AC values up to 1020). Arithmetic coding holds
// magnitudes, and DC differences, below 2^15. A made-up file may hold more,
// which libjpeg decodes.
struct CoefficientRange {
    int dcLow, dcHigh, ac;  // DC from dcLow to dcHigh, AC from -ac to ac
};

static const CoefficientRange kHuffmanRange = {-1024, 1023, 1023};

static CoefficientRange RangeOf(const jpeg_decompress_struct &info) {
    if (info.arith_code) return {-16384, 16383, 32767};
    return kHuffmanRange;
}

static bool BlockInRange(const JCOEF *block, const CoefficientRange &range) {
    if (block[0] < range.dcLow || block[0] > range.dcHigh) return false;
    unsigned outside = 0;
    for (int k = 1; k < DCTSIZE2; k++) outside |= static_cast<unsigned>(block[k] + range.ac) > 2u * range.ac;
    return outside == 0;
}

// Every quantisation table a component uses is there, none with a 0 (which
// decodes, the coefficient then counting for nothing, but which no encoder
// divides by). Values past 8 bits are kept, as libjpeg writes them (not
// baseline); libjpeg's forward DCT divides by eight times a value in 16 bits,
// which CodeRowsAsJpeg minds.
static bool TablesPresent(const jpeg_decompress_struct &info) {
    for (int c = 0; c < info.num_components; c++) {
        int number = info.comp_info[c].quant_tbl_no;
        if (number < 0 || number >= NUM_QUANT_TBLS || info.quant_tbl_ptrs[number] == nullptr) return false;
    }
    return true;
}

static bool TablesNonzero(const jpeg_decompress_struct &info) {
    for (int c = 0; c < info.num_components; c++)
        for (int k = 0; k < DCTSIZE2; k++)
            if (info.quant_tbl_ptrs[info.comp_info[c].quant_tbl_no]->quantval[k] == 0) return false;
    return true;
}

static bool BlocksCodable(JpegCoefficients *kept) {
    jpeg_decompress_struct &info = kept->info;
    CoefficientRange range = RangeOf(info);
    if (setjmp(kept->error.jump)) return false;
    for (int c = 0; c < info.num_components; c++) {
        const jpeg_component_info &component = info.comp_info[c];
        for (JDIMENSION row = 0; row < component.height_in_blocks; row++) {
            JBLOCKROW blocks = BlockRow(reinterpret_cast<j_common_ptr>(&info), kept->arrays[c], row, false);
            // One pass over the row without a branch, which the compiler
            // vectorises: this looks at every coefficient of the image.
            // Within -1023 to 1023 is within every range; a row with anything
            // else (a DC of -1024 at a quantisation value of 1) is looked at
            // block by block.
            const JCOEF *coefficients = blocks[0];
            size_t count = static_cast<size_t>(component.width_in_blocks) * DCTSIZE2;
            unsigned outside = 0;
            for (size_t i = 0; i < count; i++) outside |= static_cast<unsigned>(coefficients[i] + 1023) > 2046u;
            if (outside == 0) continue;
            for (JDIMENSION column = 0; column < component.width_in_blocks; column++) {
                if (!BlockInRange(blocks[column], range)) return false;
                kept->wide = kept->wide || !BlockInRange(blocks[column], kHuffmanRange);
            }
        }
    }
    return true;
}

// The iMCU rows that hold the band's rows, as one stretch for the top rows
// and one for the bottom rows, or one for both when they meet.
static void PlanStretches(JpegCoefficients *kept, const RowBand &band) {
    int m = kept->mcuRows;
    std::vector<DecodedStretch> &stretches = kept->stretches;
    stretches.clear();
    if (band.topRows > 0) {
        stretches.emplace_back();
        stretches.back().endMcuRow = (band.topRows + m - 1) / m;
    }
    if (band.bottomStart < band.height) {
        int first = band.bottomStart / m;
        if (stretches.empty() || first > stretches.back().endMcuRow) stretches.emplace_back();
        else first = stretches.back().firstMcuRow;
        stretches.back().firstMcuRow = first;
        stretches.back().endMcuRow = kept->mcuRowCount;
    }
    for (DecodedStretch &stretch : stretches) {
        stretch.firstRow = stretch.firstMcuRow * m;
        stretch.rows = StretchRows(kept, stretch.firstMcuRow, stretch.endMcuRow);
    }
}

// The blocks of iMCU rows first to end - 1 as a JPEG of their own, with the
// input's tables, sampling and colour space, the rows below first cut off.
static bool CopyBlocksToJpeg(JpegWriter *writer, JpegCoefficients *kept, int first, int end, MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    jpeg_decompress_struct &in = kept->info;
    if (setjmp(writer->error.jump)) return false;
    if (setjmp(kept->error.jump)) return false;
    jpeg_create_compress(&out);
    writer->created = true;
    jpeg_mem_dest(&out, &jpeg->bytes, &jpeg->size);
    jpeg_copy_critical_parameters(&in, &out);
    out.image_height = static_cast<JDIMENSION>(StretchRows(kept, first, end));
    // Huffman coding with libjpeg's standard tables holds what BlocksCodable
    // let through but for an arithmetic-coded file's wider values, which
    // arithmetic coding, slower, holds.
    out.arith_code = kept->wide;
    SplitScansPastMcuLimit(out);
    jvirt_barray_ptr arrays[MAX_COMPONENTS];
    j_common_ptr outCommon = reinterpret_cast<j_common_ptr>(&out);
    for (int c = 0; c < in.num_components; c++) {
        int v = in.comp_info[c].v_samp_factor;
        arrays[c] = (*out.mem->request_virt_barray)(outCommon, JPOOL_IMAGE, FALSE, ArrayColumns(in.comp_info[c]),
                                                    static_cast<JDIMENSION>((end - first) * v),
                                                    static_cast<JDIMENSION>(v));
    }
    jpeg_write_coefficients(&out, arrays);
    for (int c = 0; c < in.num_components; c++) {
        int v = in.comp_info[c].v_samp_factor;
        size_t rowBytes = ArrayColumns(in.comp_info[c]) * sizeof(JBLOCK);
        for (int row = 0; row < (end - first) * v; row++)
            memcpy(BlockRow(outCommon, arrays[c], row, true),
                   BlockRow(reinterpret_cast<j_common_ptr>(&in), kept->arrays[c], first * v + row, false), rowBytes);
    }
    jpeg_finish_compress(&out);
    return true;
}

static bool WriteBlocksAsJpeg(JpegCoefficients *kept, int first, int end, MemoryJpeg *jpeg) {
    OwnedJpegWriter writer = NewJpegWriter();
    bool written = CopyBlocksToJpeg(writer.get(), kept, first, end, jpeg);
    ThrowIfOutOfMemory(writer->error);
    ThrowIfOutOfMemory(kept->error);
    return written;
}

// Decodes a JPEG in memory as the row codec decodes a file, passing over
// its first skip rows and keeping the next count (raw: count rows of
// rowBytes; scratch: one).
static bool DecodeJpegRows(JpegReader *reader, const MemoryJpeg &jpeg, int skip, int count, size_t rowBytes,
                           unsigned char *raw, unsigned char *scratch) {
    jpeg_decompress_struct &info = reader->info;
    if (setjmp(reader->error.jump)) return false;
    jpeg_create_decompress(&info);
    reader->created = true;
    jpeg_mem_src(&info, jpeg.bytes, jpeg.size);
    jpeg_read_header(&info, TRUE);
    SetJpegDecodeSettings(info);
    jpeg_start_decompress(&info);
    if (static_cast<size_t>(info.output_width) * info.output_components != rowBytes) return false;
    for (int y = 0; y < skip + count; y++) {
        JSAMPROW row = y < skip ? scratch : raw + (y - skip) * rowBytes;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_abort_decompress(&info);
    return true;
}

// A stretch's pixels are decoded with one iMCU row more above and below it
// where the image has one: the chroma upsampling of a row looks at the chroma
// rows next to it, so without them the stretch's edge rows would differ from
// the full decode's.
static bool DecodeStretch(JpegCoefficients *kept, DecodedStretch &stretch, size_t rowBytes) {
    int first = stretch.firstMcuRow > 0 ? stretch.firstMcuRow - 1 : 0;
    int end = stretch.endMcuRow < kept->mcuRowCount ? stretch.endMcuRow + 1 : kept->mcuRowCount;
    MemoryJpeg jpeg;
    if (!WriteBlocksAsJpeg(kept, first, end, &jpeg)) return false;
    stretch.raw.resize(stretch.rows * rowBytes);
    std::vector<unsigned char> scratch(rowBytes);
    OwnedJpegReader reader = NewJpegReader();
    bool decoded = DecodeJpegRows(reader.get(), jpeg, (stretch.firstMcuRow - first) * kept->mcuRows, stretch.rows,
                                  rowBytes, stretch.raw.data(), scratch.data());
    ThrowIfOutOfMemory(reader->error);
    return decoded;
}

static const DecodedStretch *StretchHolding(const JpegCoefficients *kept, int y) {
    for (const DecodedStretch &stretch : kept->stretches)
        if (y >= stretch.firstRow && y < stretch.firstRow + stretch.rows) return &stretch;
    return nullptr;
}

static bool DecodeBandRows(JpegCoefficients *kept, RowBand &band) {
    PlanStretches(kept, band);
    for (DecodedStretch &stretch : kept->stretches)
        if (!DecodeStretch(kept, stretch, band.rawBytes)) return false;
    for (int y = 0; y < band.height; y++) {
        int index = HeldRowIndex(band, y);
        if (index < 0) continue;
        const DecodedStretch *stretch = StretchHolding(kept, y);
        memcpy(HeldRawRow(band, index), stretch->raw.data() + (y - stretch->firstRow) * band.rawBytes, band.rawBytes);
    }
    return true;
}

// What the job holds besides the band's rows: the coefficients (a gray
// file's three times, for the chroma it is written with if its result has
// colour), the decoded stretches with a copy of one while it is coded anew,
// and the markers carried over.
static size_t HeldBytes(const jpeg_decompress_struct &info, int radius, bool wholeImage, size_t rawBytes,
                        int mcuRows, const JpegMetadata &metadata) {
    size_t height = info.image_height;
    size_t rows = wholeImage ? height : 2 * static_cast<size_t>(radius < 0 ? 0 : radius) + 2 * mcuRows;
    if (rows > height) rows = height;
    size_t markerBytes = 0;
    for (const JpegMarker &marker : metadata.markers) markerBytes += marker.data.size() + sizeof marker;
    size_t coefficientBytes = WholeImageCoefficientBytes(info) * (info.num_components == 1 ? 3 : 1);
    return coefficientBytes + 2 * rows * rawBytes + markerBytes;
}

static void DescribeHeader(JpegCoefficients *kept, JpegHeader *header, JpegMetadata *metadata) {
    const jpeg_decompress_struct &info = kept->info;
    header->width = static_cast<int>(info.image_width);
    header->height = static_cast<int>(info.image_height);
    header->format = MakePixelFormat(info.num_components == 1 ? MODEL_GRAY : MODEL_RGB, 8);
    header->cmyk = false;
    header->tooLarge = false;
    header->overLimit = false;
    CollectJpegMetadata(info, kept->markers, metadata);
}

static JpegCoefficientsRead ReadKept(JpegCoefficients *kept, int radius, bool wholeImage, long long maxPixels,
                                     RowBand &band, JpegHeader *header, JpegMetadata *metadata) {
    if (!ReadHeader(kept) || !KeepableColour(kept->info)) return JPEG_COEFFICIENTS_NOT_KEPT;
    jpeg_decompress_struct &info = kept->info;
    if (maxPixels > 0 && static_cast<long long>(info.image_width) * info.image_height > maxPixels)
        return JPEG_COEFFICIENTS_NOT_KEPT;
    DescribeHeader(kept, header, metadata);
    kept->mcuRows = info.max_v_samp_factor * DCTSIZE;
    kept->mcuRowCount = (header->height + kept->mcuRows - 1) / kept->mcuRows;
    size_t rawBytes = RawRowBytes(header->format, header->width);
    if (!InitRowBand(band, header->width, header->height, header->format, radius, wholeImage,
                     HeldBytes(info, radius, wholeImage, rawBytes, kept->mcuRows, *metadata)))
        return JPEG_COEFFICIENTS_TOO_LARGE;
    if (!TablesPresent(info) || !ReadAllCoefficients(kept) || !ProgressionComplete(info))
        return JPEG_COEFFICIENTS_NOT_KEPT;
    if (!TablesNonzero(info) || !BlocksCodable(kept)) return JPEG_COEFFICIENTS_NOT_CODABLE;
    AppendLateJpegMarkers(kept->markers, metadata);
    return DecodeBandRows(kept, band) ? JPEG_COEFFICIENTS_HELD : JPEG_COEFFICIENTS_NOT_KEPT;
}

JpegCoefficientsRead ReadJpegCoefficients(const std::string &path, int radius, bool wholeImage, long long maxPixels,
                                          RowBand &band, JpegHeader *header, JpegMetadata *metadata,
                                          JpegCoefficients **kept) {
    *kept = nullptr;
    std::unique_ptr<JpegCoefficients, void (*)(JpegCoefficients *)> coefficients(new JpegCoefficients(),
                                                                                 CloseJpegCoefficients);
    coefficients->info.err = &coefficients->error.manager;
    InitJpegErrors(coefficients->error);
    coefficients->file = fopen(path.c_str(), "rb");
    if (coefficients->file == nullptr && errno == ENOMEM) throw std::bad_alloc();
    JpegCoefficientsRead read = JPEG_COEFFICIENTS_NOT_KEPT;
    if (coefficients->file != nullptr)
        read = ReadKept(coefficients.get(), radius, wholeImage, maxPixels, band, header, metadata);
    ThrowIfOutOfMemory(coefficients->error);
    if (read == JPEG_COEFFICIENTS_HELD) *kept = coefficients.release();
    return read;
}

// Per component, one flag per block of a stretch: whether the block covers a
// pixel the plug-in changed (a pixel of the band whose colour differs).
static std::vector<std::vector<unsigned char>> ChangedBlocks(const JpegCoefficients *kept,
                                                             const DecodedStretch &stretch, const RowBand &band,
                                                             bool *any) {
    const jpeg_decompress_struct &info = kept->info;
    std::vector<std::vector<unsigned char>> changed(info.num_components);
    for (int c = 0; c < info.num_components; c++)
        changed[c].assign(static_cast<size_t>(ArrayColumns(info.comp_info[c])) *
                              (stretch.endMcuRow - stretch.firstMcuRow) * info.comp_info[c].v_samp_factor,
                          0);
    *any = false;
    size_t bgrBytes = 3 * static_cast<size_t>(band.width);
    std::vector<unsigned char> lent(bgrBytes);
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        int index = HeldRowIndex(band, y);
        if (index < 0) continue;
        LentRow(band, index, lent.data());
        const unsigned char *before = lent.data();
        const unsigned char *after = band.after.data() + index * bgrBytes;
        for (int x = 0; x < band.width; x++) {
            if (memcmp(before + 3 * x, after + 3 * x, 3) == 0) continue;
            *any = true;
            for (int c = 0; c < info.num_components; c++) {
                const jpeg_component_info &component = info.comp_info[c];
                int column = x * component.h_samp_factor / info.max_h_samp_factor / DCTSIZE;
                int row = (y - stretch.firstRow) * component.v_samp_factor / info.max_v_samp_factor / DCTSIZE;
                changed[c][static_cast<size_t>(row) * ArrayColumns(component) + column] = 1;
            }
        }
    }
    return changed;
}

// The stretch's pixels as the plug-in left them: the decoded rows, with the
// held rows composed from its result; as RGB for a gray file whose result has
// colour (its decoded gray rows then as RGB too).
static std::vector<unsigned char> FilteredStretch(const DecodedStretch &stretch, const RowBand &band, bool colour) {
    if (!colour) {
        std::vector<unsigned char> raw = stretch.raw;
        for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
            int index = HeldRowIndex(band, y);
            if (index >= 0)
                ComposeHeldRow(band, index, band.format, raw.data() + (y - stretch.firstRow) * band.rawBytes);
        }
        return raw;
    }
    PixelFormat rgb = MakePixelFormat(MODEL_RGB, 8);
    size_t rgbBytes = RawRowBytes(rgb, band.width);
    std::vector<unsigned char> raw(static_cast<size_t>(stretch.rows) * rgbBytes);
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        unsigned char *to = raw.data() + (y - stretch.firstRow) * rgbBytes;
        int index = HeldRowIndex(band, y);
        if (index >= 0) {
            ComposeHeldRow(band, index, rgb, to);
            continue;
        }
        const unsigned char *gray = stretch.raw.data() + (y - stretch.firstRow) * band.rawBytes;
        for (int x = 0; x < band.width; x++) to[3 * x] = to[3 * x + 1] = to[3 * x + 2] = gray[x];
    }
    return raw;
}

// Sets out's coding to a gray file's result with colour: YCbCr, each
// component sampled 1 x 1 and quantised with the gray's table.
static void SetColourCoding(jpeg_compress_struct &out, const jpeg_decompress_struct &gray) {
    int table = gray.comp_info[0].quant_tbl_no;
    jpeg_set_colorspace(&out, JCS_YCbCr);
    for (int c = 0; c < 3; c++) {
        out.comp_info[c].h_samp_factor = out.comp_info[c].v_samp_factor = 1;
        out.comp_info[c].quant_tbl_no = table;
    }
}

// libjpeg's forward DCT divides by eight times a quantisation value in 16
// bits, so values past 8191 are coded with 8191: 8-bit samples give DCT
// coefficients of at most 1024 or so, which any value past 2048 quantises to
// 0, as 8191 does.
static void ClampTablesForDct(jpeg_compress_struct &out) {
    const UINT16 kMostDivided = 8191;
    for (JQUANT_TBL *table : out.quant_tbl_ptrs)
        if (table != nullptr)
            for (UINT16 &value : table->quantval)
                if (value > kMostDivided) value = kMostDivided;
}

// Whether a table the input's components use has a 1: only then can a
// block of 8-bit samples come near the 1023 that Huffman coding holds (at 2
// and above, half of it at most).
static bool QuantisesBy1(const jpeg_decompress_struct &info) {
    for (int c = 0; c < info.num_components; c++)
        for (UINT16 value : info.quant_tbl_ptrs[info.comp_info[c].quant_tbl_no]->quantval)
            if (value == 1) return true;
    return false;
}

// Codes rows (raw, the band's format, or RGB for colour) as a JPEG as the
// input would code them: its colour transform, its downsampling, libjpeg's
// forward DCT and its own quantisation tables. Where a value could pass what
// Huffman coding holds (which libjpeg's encoder would write wrong, unchecked),
// arithmetic coding, slower, which holds any value the DCT gives, for
// ReplaceBlocks to check.
static bool CodeRowsAsJpeg(JpegWriter *writer, JpegCoefficients *kept, const unsigned char *raw, int rows,
                           size_t rowBytes, MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    if (setjmp(writer->error.jump)) return false;
    jpeg_create_compress(&out);
    writer->created = true;
    jpeg_mem_dest(&out, &jpeg->bytes, &jpeg->size);
    jpeg_copy_critical_parameters(&kept->info, &out);
    bool gray = kept->info.num_components == 1 && !kept->colour;
    if (kept->colour) SetColourCoding(out, kept->info);
    out.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    out.input_components = gray ? 1 : 3;
    out.image_height = static_cast<JDIMENSION>(rows);
    out.arith_code = QuantisesBy1(kept->info);
    ClampTablesForDct(out);
    SplitScansPastMcuLimit(out);
    jpeg_start_compress(&out, TRUE);
    for (int y = 0; y < rows; y++) {
        JSAMPROW row = const_cast<unsigned char *>(raw + y * rowBytes);
        jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    return true;
}

// Reads the coded stretch's coefficients back and puts its changed blocks in
// place of the input's (for colour: its luma there, its chroma into
// kept->chroma). *codable: whether each of them is within what the input's
// coding holds.
static bool ReplaceBlocks(JpegReader *reader, JpegCoefficients *kept, const MemoryJpeg &jpeg,
                          const DecodedStretch &stretch, const std::vector<std::vector<unsigned char>> &changed,
                          bool *codable) {
    jpeg_decompress_struct &coded = reader->info;
    jpeg_decompress_struct &in = kept->info;
    CoefficientRange range = RangeOf(in);
    *codable = true;
    if (setjmp(reader->error.jump)) return false;
    if (setjmp(kept->error.jump)) return false;
    jpeg_create_decompress(&coded);
    reader->created = true;
    jpeg_mem_src(&coded, jpeg.bytes, jpeg.size);
    jpeg_read_header(&coded, TRUE);
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&coded);
    if (coded.num_components != (kept->colour ? 3 : in.num_components)) return false;
    j_common_ptr codedCommon = reinterpret_cast<j_common_ptr>(&coded);
    for (int c = 0; c < in.num_components; c++) {
        int columns = ArrayColumns(in.comp_info[c]);
        int rows = static_cast<int>(changed[c].size()) / columns;
        int first = stretch.firstMcuRow * in.comp_info[c].v_samp_factor;
        if (static_cast<int>(coded.comp_info[c].width_in_blocks) > columns) return false;
        for (int row = 0; row < rows && row < static_cast<int>(coded.comp_info[c].height_in_blocks); row++) {
            JBLOCKROW from = BlockRow(codedCommon, arrays[c], row, false);
            JBLOCKROW to = BlockRow(reinterpret_cast<j_common_ptr>(&in), kept->arrays[c], first + row, true);
            JBLOCKROW cb = kept->colour ? BlockRow(codedCommon, arrays[1], row, false) : nullptr;
            JBLOCKROW cr = kept->colour ? BlockRow(codedCommon, arrays[2], row, false) : nullptr;
            for (int column = 0; column < static_cast<int>(coded.comp_info[c].width_in_blocks); column++) {
                if (!changed[c][static_cast<size_t>(row) * columns + column]) continue;
                memcpy(to[column], from[column], sizeof(JBLOCK));
                *codable = *codable && BlockInRange(from[column], range);
                if (!kept->colour) continue;
                kept->chroma.emplace_back();
                JpegCoefficients::ChromaBlock &chroma = kept->chroma.back();
                chroma.row = first + row;
                chroma.column = column;
                memcpy(chroma.cb, cb[column], sizeof(JBLOCK));
                memcpy(chroma.cr, cr[column], sizeof(JBLOCK));
                *codable = *codable && BlockInRange(cb[column], range) && BlockInRange(cr[column], range);
            }
        }
    }
    return true;
}

static JpegCoefficientsRecode RecodeChangedBlocks(JpegCoefficients *kept, const DecodedStretch &stretch,
                                                  const RowBand &band) {
    bool any = false;
    std::vector<std::vector<unsigned char>> changed = ChangedBlocks(kept, stretch, band, &any);
    if (!any) return JPEG_COEFFICIENTS_RECODED;
    std::vector<unsigned char> raw = FilteredStretch(stretch, band, kept->colour);
    MemoryJpeg jpeg;
    OwnedJpegWriter writer = NewJpegWriter();
    size_t rowBytes = kept->colour ? 3 * static_cast<size_t>(band.width) : band.rawBytes;
    bool coded = CodeRowsAsJpeg(writer.get(), kept, raw.data(), stretch.rows, rowBytes, &jpeg);
    ThrowIfOutOfMemory(writer->error);
    if (!coded) return JPEG_COEFFICIENTS_RECODE_FAILED;
    OwnedJpegReader reader = NewJpegReader();
    bool codable = true;
    bool replaced = ReplaceBlocks(reader.get(), kept, jpeg, stretch, changed, &codable);
    ThrowIfOutOfMemory(reader->error);
    ThrowIfOutOfMemory(kept->error);
    if (!replaced) return JPEG_COEFFICIENTS_RECODE_FAILED;
    return codable ? JPEG_COEFFICIENTS_RECODED : JPEG_COEFFICIENTS_UNCODABLE;
}

JpegCoefficientsRecode RecodeJpegCoefficients(JpegCoefficients *kept, const RowBand &band, bool colour) {
    kept->colour = colour && kept->info.num_components == 1;
    kept->chroma.clear();
    for (const DecodedStretch &stretch : kept->stretches) {
        JpegCoefficientsRecode recode = RecodeChangedBlocks(kept, stretch, band);
        if (recode != JPEG_COEFFICIENTS_RECODED) return recode;
    }
    return JPEG_COEFFICIENTS_RECODED;
}

// The input's coding, written whole from the coefficients: its tables,
// sampling and colour space (jpeg_copy_critical_parameters; YCbCr for a gray
// file with colour, its chroma zero but in the changed blocks), its restart
// interval, arithmetic or Huffman coding and progression (libjpeg's own
// progression script), its JFIF density, and Huffman tables made for this
// image, as a progressive file's always are; scans of one component each
// where libjpeg's MCU limit asks for them.
static bool WriteAll(JpegWriter *writer, JpegCoefficients *kept, const JpegMetadata &metadata, FILE *file) {
    jpeg_compress_struct &out = writer->info;
    jpeg_decompress_struct &in = kept->info;
    if (setjmp(writer->error.jump)) return false;
    if (setjmp(kept->error.jump)) return false;
    jpeg_create_compress(&out);
    writer->created = true;
    jpeg_stdio_dest(&out, file);
    jpeg_copy_critical_parameters(&in, &out);
    jvirt_barray_ptr arrays[3] = {kept->arrays[0], nullptr, nullptr};
    j_common_ptr outCommon = reinterpret_cast<j_common_ptr>(&out);
    const jpeg_component_info &gray = in.comp_info[0];
    int chromaRows = RoundUp(static_cast<int>(gray.height_in_blocks), gray.v_samp_factor);
    if (kept->colour) {
        SetColourCoding(out, in);
        for (int c = 1; c < 3; c++)
            arrays[c] = (*out.mem->request_virt_barray)(outCommon, JPOOL_IMAGE, TRUE, ArrayColumns(gray),
                                                        static_cast<JDIMENSION>(chromaRows), 1);
    }
    out.restart_interval = in.restart_interval;
    out.arith_code = in.arith_code;
    out.optimize_coding = !in.arith_code;
    if (in.progressive_mode) jpeg_simple_progression(&out);
    SplitScansPastMcuLimit(out);
    jpeg_write_coefficients(&out, kept->colour ? arrays : kept->arrays);
    // The chroma's rows are written in order (libjpeg zeroes each as it is
    // first written), with the changed blocks (in kept->chroma, in row
    // order) in them.
    size_t next = 0;
    for (int row = 0; kept->colour && row < chromaRows; row++) {
        JBLOCKROW cb = BlockRow(outCommon, arrays[1], row, true), cr = BlockRow(outCommon, arrays[2], row, true);
        for (; next < kept->chroma.size() && kept->chroma[next].row == row; next++) {
            memcpy(cb[kept->chroma[next].column], kept->chroma[next].cb, sizeof(JBLOCK));
            memcpy(cr[kept->chroma[next].column], kept->chroma[next].cr, sizeof(JBLOCK));
        }
    }
    WriteCopiedJpegMarkers(out, metadata);
    jpeg_finish_compress(&out);
    return true;
}

bool WriteJpegCoefficients(JpegCoefficients *kept, const JpegMetadata &metadata, FILE *file, std::string *error) {
    OwnedJpegWriter writer = NewJpegWriter();
    bool written = WriteAll(writer.get(), kept, metadata, file);
    ThrowIfOutOfMemory(writer->error);
    ThrowIfOutOfMemory(kept->error);
    if (!written) *error = writer->error.text[0] != '\0' ? writer->error.text : "cannot code the coefficients";
    return written;
}

void CloseJpegCoefficients(JpegCoefficients *kept) {
    if (kept == nullptr) return;
    if (kept->created) jpeg_destroy_decompress(&kept->info);
    if (kept->file != nullptr) fclose(kept->file);
    delete kept;
}

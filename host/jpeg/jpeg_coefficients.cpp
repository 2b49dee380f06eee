#include "host/jpeg/jpeg_coefficients.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/jpeg/jpeg_band.h"
#include "host/jpeg/jpeg_library.h"
#include "host/memory_budget.h"

// Whole iMCU rows of decoded pixels around held rows: the blocks coded anew
// are coded from these rows, with the plug-in's rows put in.
struct DecodedStretch : BandStretch {
    explicit DecodedStretch(const BandStretch &stretch) : BandStretch(stretch) {}
    std::vector<unsigned char> raw;  // rows of the band's raw row bytes
};

struct JpegCoefficients {
    // The input, closed after source is destroyed (declared first).
    std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};
    LibjpegReader source;                // reads the input; its info, the header and the coefficients
    jvirt_barray_ptr *arrays = nullptr;  // each component's blocks, owned by source
    std::vector<JpegMarker> markers;     // as the header's markers are read
    ImcuRows imcu;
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

// Called once the function with the jump point has returned, so that the
// exception unwinds no frame a jump passed over: a failed allocation is out
// of memory, not a file that cannot be kept.
static void ThrowIfOutOfMemory(const JpegErrorManager &error) {
    if (error.outOfMemory) throw std::bad_alloc();
}

static int RoundUp(int value, int step) { return (value + step - 1) / step * step; }

// One row of a component's blocks. Access is one row at a time, which every
// array allows whatever it was requested with.
static JBLOCKROW BlockRow(j_common_ptr owner, jvirt_barray_ptr array, int row, bool writable) {
    return (*owner->mem->access_virt_barray)(owner, array, static_cast<JDIMENSION>(row), 1, writable)[0];
}

// Gray, YCbCr or RGB: the colour spaces roundcorners decodes to gray or RGB
// and can code again from those.
static bool KeepableColour(const jpeg_decompress_struct &info) {
    if (info.num_components == 1) return info.jpeg_color_space == JCS_GRAYSCALE;
    return info.num_components == 3 && (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB);
}

static bool ReadAllCoefficients(JpegCoefficients *kept) {
    if (setjmp(kept->source.error.jump)) return false;
    kept->source.info.mem->max_memory_to_use = static_cast<long>(ImageMemoryBudget());
    kept->arrays = jpeg_read_coefficients(&kept->source.info);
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
    jpeg_decompress_struct &info = kept->source.info;
    CoefficientRange range = RangeOf(info);
    if (setjmp(kept->source.error.jump)) return false;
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

// The held coefficients of iMCU rows first on, as WriteBlockRowsAsJpeg takes
// them.
class HeldBlockRows : public BlockRowSource {
  public:
    HeldBlockRows(JpegCoefficients *kept, int first) : kept_(kept), first_(first) {}
    const void *Row(int c, int row) const override {
        jpeg_decompress_struct &info = kept_->source.info;
        return BlockRow(reinterpret_cast<j_common_ptr>(&info), kept_->arrays[c],
                        first_ * info.comp_info[c].v_samp_factor + row, false);
    }

  private:
    JpegCoefficients *kept_;
    int first_;
};

// A stretch's pixels are decoded with the iMCU rows around it (heldFirst to
// heldEnd - 1), which their chroma upsampling looks at. Huffman coding with
// libjpeg's standard tables holds what BlocksCodable let through but for an
// arithmetic-coded file's wider values, which arithmetic coding, slower,
// holds.
static bool DecodeStretch(JpegCoefficients *kept, DecodedStretch &stretch, size_t rowBytes) {
    MemoryJpeg jpeg;
    bool written;
    {
        LibjpegWriter writer;
        written = WriteBlockRowsAsJpeg(&writer, kept->source.info, &kept->source.error, stretch.heldFirst,
                                       stretch.heldEnd, kept->wide, HeldBlockRows(kept, stretch.heldFirst), &jpeg);
        ThrowIfOutOfMemory(writer.error);
        ThrowIfOutOfMemory(kept->source.error);
    }
    if (!written) return false;
    stretch.raw.resize(stretch.rows * rowBytes);
    std::vector<unsigned char *> rows;
    for (int y = 0; y < stretch.rows; y++) rows.push_back(stretch.raw.data() + y * rowBytes);
    std::vector<unsigned char> scratch(rowBytes);
    LibjpegReader reader;
    bool decoded = DecodeJpegRows(&reader, &jpeg, nullptr, (stretch.firstMcuRow - stretch.heldFirst) * kept->imcu.rows,
                                  stretch.rows, rowBytes, rows.data(), scratch.data());
    ThrowIfOutOfMemory(reader.error);
    return decoded;
}

static const DecodedStretch *StretchHolding(const JpegCoefficients *kept, int y) {
    for (const DecodedStretch &stretch : kept->stretches)
        if (y >= stretch.firstRow && y < stretch.firstRow + stretch.rows) return &stretch;
    return nullptr;
}

static bool DecodeBandRows(JpegCoefficients *kept, RowBand &band) {
    kept->stretches.clear();
    for (const BandStretch &stretch : PlanBandStretches(band, kept->imcu)) kept->stretches.emplace_back(stretch);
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
// colour), as HeldBytes adds to them.
static size_t CoefficientHeldBytes(const JpegCoefficients *kept, int radius, bool wholeImage, size_t rawBytes,
                                   const JpegMetadata &metadata) {
    const jpeg_decompress_struct &info = kept->source.info;
    size_t coefficientBytes = WholeImageCoefficientBytes(info) * (info.num_components == 1 ? 3 : 1);
    return HeldBytes(coefficientBytes, BandRowsAtMost(kept->imcu, radius, wholeImage), rawBytes, metadata);
}

static JpegCoefficientsRead ReadKept(JpegCoefficients *kept, int radius, bool wholeImage, long long maxPixels,
                                     RowBand &band, JpegHeader *header, JpegMetadata *metadata) {
    if (!ReadJpegFileHeader(&kept->source, kept->file.get(), &kept->markers) || !KeepableColour(kept->source.info))
        return JPEG_COEFFICIENTS_NOT_KEPT;
    jpeg_decompress_struct &info = kept->source.info;
    if (maxPixels > 0 && static_cast<long long>(info.image_width) * info.image_height > maxPixels)
        return JPEG_COEFFICIENTS_NOT_KEPT;
    DescribeJpegHeader(info, kept->markers, header, metadata);
    kept->imcu = ImcuRowsOf(info);
    size_t rawBytes = RawRowBytes(header->format, header->width);
    if (!InitRowBand(band, header->width, header->height, header->format, radius, wholeImage,
                     CoefficientHeldBytes(kept, radius, wholeImage, rawBytes, *metadata)))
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
    JpegCoefficientsPtr coefficients(new JpegCoefficients());
    coefficients->file.reset(fopen(path.c_str(), "rb"));
    if (coefficients->file == nullptr && errno == ENOMEM) throw std::bad_alloc();
    JpegCoefficientsRead read = JPEG_COEFFICIENTS_NOT_KEPT;
    if (coefficients->file != nullptr)
        read = ReadKept(coefficients.get(), radius, wholeImage, maxPixels, band, header, metadata);
    ThrowIfOutOfMemory(coefficients->source.error);
    if (read == JPEG_COEFFICIENTS_HELD) *kept = coefficients.release();
    return read;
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
static bool CodeRowsAsJpeg(LibjpegWriter *writer, JpegCoefficients *kept, const unsigned char *raw, int rows,
                           size_t rowBytes, MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    jpeg_decompress_struct &in = kept->source.info;
    if (setjmp(writer->error.jump)) return false;
    StartMemoryJpeg(writer, jpeg);
    jpeg_copy_critical_parameters(&in, &out);
    bool gray = in.num_components == 1 && !kept->colour;
    if (kept->colour) SetColourCoding(out, in);
    out.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    out.input_components = gray ? 1 : 3;
    out.image_height = static_cast<JDIMENSION>(rows);
    out.arith_code = QuantisesBy1(in);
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
static bool ReplaceBlocks(LibjpegReader *reader, JpegCoefficients *kept, const MemoryJpeg &jpeg,
                          const DecodedStretch &stretch, const std::vector<std::vector<unsigned char>> &changed,
                          bool *codable) {
    jpeg_decompress_struct &coded = reader->info;
    jpeg_decompress_struct &in = kept->source.info;
    CoefficientRange range = RangeOf(in);
    *codable = true;
    if (setjmp(reader->error.jump)) return false;
    if (setjmp(kept->source.error.jump)) return false;
    jvirt_barray_ptr *arrays = ReadMemoryJpegCoefficients(reader, jpeg);
    if (coded.num_components != (kept->colour ? 3 : in.num_components)) return false;
    j_common_ptr codedCommon = reinterpret_cast<j_common_ptr>(&coded);
    for (int c = 0; c < in.num_components; c++) {
        int columns = BlockColumns(in.comp_info[c]);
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
    std::vector<std::vector<unsigned char>> changed =
        ChangedBlocks(kept->source.info, stretch, stretch.firstMcuRow, stretch.endMcuRow, band, &any);
    if (!any) return JPEG_COEFFICIENTS_RECODED;
    std::vector<unsigned char> raw = FilteredStretch(stretch, band, kept->colour);
    MemoryJpeg jpeg;
    LibjpegWriter writer;
    size_t rowBytes = kept->colour ? 3 * static_cast<size_t>(band.width) : band.rawBytes;
    bool coded = CodeRowsAsJpeg(&writer, kept, raw.data(), stretch.rows, rowBytes, &jpeg);
    ThrowIfOutOfMemory(writer.error);
    if (!coded) return JPEG_COEFFICIENTS_RECODE_FAILED;
    LibjpegReader reader;
    bool codable = true;
    bool replaced = ReplaceBlocks(&reader, kept, jpeg, stretch, changed, &codable);
    ThrowIfOutOfMemory(reader.error);
    ThrowIfOutOfMemory(kept->source.error);
    if (!replaced) return JPEG_COEFFICIENTS_RECODE_FAILED;
    return codable ? JPEG_COEFFICIENTS_RECODED : JPEG_COEFFICIENTS_UNCODABLE;
}

JpegCoefficientsRecode RecodeJpegCoefficients(JpegCoefficients *kept, const RowBand &band, bool colour) {
    kept->colour = colour && kept->source.info.num_components == 1;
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
static bool WriteAll(LibjpegWriter *writer, JpegCoefficients *kept, const JpegMetadata &metadata, FILE *file) {
    jpeg_compress_struct &out = writer->info;
    jpeg_decompress_struct &in = kept->source.info;
    if (setjmp(writer->error.jump)) return false;
    if (setjmp(kept->source.error.jump)) return false;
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
            arrays[c] = (*out.mem->request_virt_barray)(outCommon, JPOOL_IMAGE, TRUE, BlockColumns(gray),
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
    LibjpegWriter writer;
    bool written = WriteAll(&writer, kept, metadata, file);
    ThrowIfOutOfMemory(writer.error);
    ThrowIfOutOfMemory(kept->source.error);
    if (!written) *error = writer.error.text[0] != '\0' ? writer.error.text : "cannot code the coefficients";
    return written;
}

void CloseJpegCoefficients(JpegCoefficients *kept) { delete kept; }

void JpegCoefficientsDeleter::operator()(JpegCoefficients *kept) const { CloseJpegCoefficients(kept); }

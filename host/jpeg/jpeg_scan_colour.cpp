/*
 * Turns a gray file's scan copy into a YCbCr file with every component sampled 1 x 1. RecodeColour
 * first codes each stretch's rows as an RGB libjpeg image with the gray's quantisation table. It
 * moves the changed blocks' coefficients into the held luma and into per-stretch Cb and Cr, fills
 * colour with libjpeg's default chroma Huffman tables, and checks that every needed code exists.
 * WriteColour, which needs that filled colour, writes the input's header with the frame, tables
 * and scan header replaced. It then decodes every input MCU again and codes three blocks per MCU,
 * with luma from the stretches where they cover the row.
 */
#include "host/jpeg/jpeg_scan_colour.h"

#include <cerrno>
#include <cstring>

#include "host/jpeg/jpeg_scan_decode.h"

namespace scan_copy {

// The changed rows coded as colour, as the gray rows are coded for the
// scan copy (host/jpeg/jpeg_scan_recode.cpp); the chroma's Huffman tables
// into colour.
static bool CodeColourRowsAsJpeg(LibjpegWriter *writer, const ScanFile &file, ColourCoding &colour,
                                 const HeldStretch &stretch, const RowBand &band, unsigned char *scratch,
                                 MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    // A longjmp to this buffer from inside libjpeg lands here and makes the function return false.
    if (setjmp(writer->error.jump)) return false;
    StartMemoryJpeg(writer, jpeg);
    out.image_width = file.Info().image_width;
    out.image_height = static_cast<JDIMENSION>(stretch.rows);
    out.input_components = 3;
    out.in_color_space = JCS_RGB;
    jpeg_set_defaults(&out);
    const JQUANT_TBL *gray = file.Info().quant_tbl_ptrs[file.Info().comp_info[0].quant_tbl_no];
    unsigned int values[DCTSIZE2];
    for (int k = 0; k < DCTSIZE2; k++) values[k] = gray->quantval[k];
    // A scale of 100 keeps the gray's values as they are, so both components use the same table
    // the written DQT will hold.
    jpeg_add_quant_table(&out, 0, values, 100, TRUE);
    jpeg_add_quant_table(&out, 1, values, 100, TRUE);
    // One block per component per MCU, matching the 0x11 sampling of the written frame and the
    // three blocks CodeColourMcu codes.
    for (int c = 0; c < 3; c++) out.comp_info[c].h_samp_factor = out.comp_info[c].v_samp_factor = 1;
    // jpeg_set_defaults has just installed libjpeg's standard tables, and slot 1 is the chroma
    // pair; they are copied before compression starts.
    colour.chromaDc = *out.dc_huff_tbl_ptrs[1];
    colour.chromaAc = *out.ac_huff_tbl_ptrs[1];
    jpeg_start_compress(&out, TRUE);
    PixelFormat rgb = MakePixelFormat(MODEL_RGB, 8);
    size_t unheld = 0;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        int index = HeldRowIndex(band, y);
        if (index >= 0) {
            // Held rows come from the band; the others, gray bytes that DecodeStretch kept in
            // stretch.unheld, have each pixel copied into all three channels.
            ComposeHeldRow(band, index, rgb, scratch);
        } else {
            const unsigned char *row = stretch.unheld.data() + unheld;
            for (int x = 0; x < band.width; x++) scratch[3 * x] = scratch[3 * x + 1] = scratch[3 * x + 2] = row[x];
            // Unheld rows are packed back to back, band.rawBytes apart, in row order.
            unheld += band.rawBytes;
        }
        JSAMPROW row = scratch;
        jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    return true;
}

// Puts the changed blocks of the coded rows in place: luma into the held
// blocks, chroma into the stretch's chroma.
static bool ReplaceColourBlocks(LibjpegReader *reader, const ScanFile &file, const MemoryJpeg &jpeg,
                                HeldStretch &stretch, const std::vector<unsigned char> &changed) {
    jpeg_decompress_struct &coded = reader->info;
    if (setjmp(reader->error.jump)) return false;
    jvirt_barray_ptr *arrays = ReadMemoryJpegCoefficients(reader, jpeg);
    if (coded.num_components != 3) return false;
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&coded);
    int columns = file.components[0].columns;
    // The coded image starts at firstMcuRow but the held blocks at heldFirst. With heldFirst 4 and
    // firstMcuRow 5, coded row 0 lands in held row 1.
    int skip = stretch.firstMcuRow - stretch.heldFirst;
    std::vector<Block> *to[3] = {&stretch.held.blocks[0], &stretch.cb, &stretch.cr};
    for (int c = 0; c < 3; c++) {
        const jpeg_component_info &info = coded.comp_info[c];
        if (static_cast<int>(info.width_in_blocks) > columns) return false;
        int rows = stretch.endMcuRow - stretch.firstMcuRow;
        // Bounded by both the stretch's rows and the coded image's height, so a short coded image
        // never reads past its arrays.
        for (int row = 0; row < rows && row < static_cast<int>(info.height_in_blocks); row++) {
            JBLOCKROW from = (*coded.mem->access_virt_barray)(common, arrays[c], static_cast<JDIMENSION>(row), 1,
                                                              FALSE)[0];
            size_t at = static_cast<size_t>(skip + row) * columns;
            // Only blocks the luma mask marks as changed are copied. Other luma keeps the input's
            // coefficients and their chroma stays zero, and the same mask serves Cb and Cr.
            for (int column = 0; column < static_cast<int>(info.width_in_blocks); column++)
                if (changed[at + column]) memcpy((*to[c])[at + column].coefficients, from[column], sizeof(JBLOCK));
        }
    }
    return true;
}

// The three blocks of an MCU of the colour output, from the held stretch
// holding it as coded anew, else the gray block with neutral chroma.
static void ColourMcu(const ScanFile &file, const ScanPlan &plan, const McuAt &at, const JCOEF *gray,
                      const JCOEF *blocks[3]) {
    static const Block kNeutral = {};
    blocks[0] = gray;
    blocks[1] = blocks[2] = kNeutral.coefficients;
    // No break: a later stretch covering the row replaces an earlier one's pointers.
    for (const HeldStretch &stretch : plan.stretches) {
        if (at.row < stretch.firstMcuRow || at.row >= stretch.endMcuRow) continue;
        // Indexed from heldFirst, as the held blocks are laid out.
        size_t index = static_cast<size_t>(at.row - stretch.heldFirst) * file.components[0].columns + at.column;
        blocks[0] = stretch.held.blocks[0][index].coefficients;
        blocks[1] = stretch.cb[index].coefficients;
        blocks[2] = stretch.cr[index].coefficients;
    }
}

// Codes an MCU of the colour output whose gray block is gray.
template <class Writer>
static bool CodeColourMcu(const ScanFile &file, const ScanPlan &plan, const ColourCoding &colour, const McuAt &at,
                          const JCOEF *gray, Writer &writer, int predictors[3]) {
    const JCOEF *blocks[3];
    ColourMcu(file, plan, at, gray, blocks);
    const ScanComponent &luma = file.components[0];
    // Luma keeps the input's own tables, so unchanged luma gets the same codes; both chroma blocks
    // share the colour tables. Each component has its own DC predictor.
    return CodeBlock(writer, blocks[0], &predictors[0], *luma.dc, *luma.ac) &&
           CodeBlock(writer, blocks[1], &predictors[1], colour.dcTable, colour.acTable) &&
           CodeBlock(writer, blocks[2], &predictors[2], colour.dcTable, colour.acTable);
}

// ColourCodable's steps: a stretch's MCUs, and the one after it, checked.
class ColourCheck : public McuSteps {
  public:
    ColourCheck(const ScanFile &file, const ScanPlan &plan, const ColourCoding &colour, const HeldStretch &stretch,
                DcPredictors &predictors)
        : file_(file), plan_(plan), colour_(colour), stretch_(stretch), predictors_(predictors) {}
    bool Mcu(const McuAt &at) {
        size_t index = static_cast<size_t>(at.row - stretch_.heldFirst) * file_.components[0].columns + at.column;
        CodeCheck check;
        // The MCU is coded into a CodeCheck instead of the output, only to learn whether every
        // code exists.
        return CodeColourMcu(file_, plan_, colour_, at, stretch_.held.blocks[0][index].coefficients, check,
                             predictors_.coded);
    }

  private:
    const ScanFile &file_;
    const ScanPlan &plan_;
    const ColourCoding &colour_;
    const HeldStretch &stretch_;
    DcPredictors &predictors_;
};

// Whether the tables hold every code the coded rows and the MCU after each
// need, their DC differences taken from the MCU before.
static bool ColourCodable(const ScanFile &file, const ScanPlan &plan, const ColourCoding &colour) {
    const McuLayout &layout = file.layout;
    for (const HeldStretch &stretch : plan.stretches) {
        int first = stretch.firstMcuRow * layout.mcusPerRow;
        // One MCU past the stretch is included, clamped to the image, because its DC difference
        // depends on the stretch's last block. With 10 MCUs per row and endMcuRow 3, end is 31.
        int end = std::min(stretch.endMcuRow * layout.mcusPerRow + 1, layout.mcuCount);
        DcPredictors predictors;
        // Without a restart there, the luma DC predictor is the held DC of the last MCU of the row
        // above. The chroma predictors stay as constructed.
        if (first > 0 && !layout.RestartBefore(first)) {
            size_t before = static_cast<size_t>(stretch.firstMcuRow - 1 - stretch.heldFirst) *
                                file.components[0].columns + layout.mcusPerRow - 1;
            predictors.coded[0] = stretch.held.blocks[0][before].coefficients[0];
        }
        ColourCheck steps(file, plan, colour, stretch, predictors);
        if (!WalkMcus(layout, first, end, true, predictors, steps)) return false;
    }
    return true;
}

bool RecodeColour(ScanFile &file, ScanPlan &plan, ColourCoding &colour, const RowBand &band) {
    // Only a one-component input is recoded as colour.
    if (file.Info().num_components != 1) return false;
    for (HeldStretch &stretch : plan.stretches) {
        if (plan.keepBlocks) {
            // Blocks kept since the first reading are moved, leaving stretch.blocks empty;
            // otherwise they are decoded again up to heldEnd.
            stretch.held = std::move(stretch.blocks);
        } else {
            stretch.held.Start(file.Info().num_components, stretch.heldFirst);
            if (!DecodeMcus(file, stretch, stretch.heldEnd * file.layout.mcusPerRow, stretch.held)) return false;
        }
        // Chroma starts all zero, the same size as the held luma.
        stretch.cb.assign(stretch.held.blocks[0].size(), Block{});
        stretch.cr.assign(stretch.held.blocks[0].size(), Block{});
        bool any = false;
        std::vector<std::vector<unsigned char>> changed =
            ChangedBlocks(file.Info(), stretch, stretch.heldFirst, stretch.heldEnd, band, &any);
        std::vector<unsigned char> scratch(3 * static_cast<size_t>(band.width));
        MemoryJpeg jpeg;
        {
            LibjpegWriter writer;
            if (!CodeColourRowsAsJpeg(&writer, file, colour, stretch, band, scratch.data(), &jpeg)) return false;
        }
        LibjpegReader reader;
        if (!ReplaceColourBlocks(&reader, file, jpeg, stretch, changed[0])) return false;
    }
    // The chroma tables are only set while a stretch is coded, so with no stretches they were
    // never filled and the call fails.
    if (plan.stretches.empty() || !BuildHuffmanTable(colour.chromaDc, true, &colour.dcTable) ||
        !BuildHuffmanTable(colour.chromaAc, false, &colour.acTable))
        return false;
    return ColourCodable(file, plan, colour);
}

const int kStartOfScan = 0xDA;

// The length field counts its own two bytes but not the marker: a 10-byte body gets 0x00 0x0C.
static void PutSegment(std::string &out, int marker, const std::string &body) {
    out += static_cast<char>(0xFF);
    out += static_cast<char>(marker);
    out += static_cast<char>((body.size() + 2) >> 8);
    out += static_cast<char>((body.size() + 2) & 0xFF);
    out += body;
}

static std::string HuffmanSegmentBody(int tableClass, int id, const JHUFF_TBL &table) {
    // The first byte holds class in the high nibble and id in the low, so AC table 1 gives 0x11;
    // the 16 code counts and the values follow.
    std::string body(1, static_cast<char>(tableClass << 4 | id));
    int count = 0;
    for (int length = 1; length <= 16; length++) {
        body += static_cast<char>(table.bits[length]);
        count += table.bits[length];
    }
    body.append(reinterpret_cast<const char *>(table.huffval), static_cast<size_t>(count));
    return body;
}

// The input's markers but its frame, tables, restart interval and Adobe
// APP14 (whose colour transform would describe the gray coding), then those
// of the colour coding.
static bool WriteColourHeader(const ScanFile &file, const ColourCoding &colour, FILE *to) {
    ByteSource source(file.file.get());
    if (!source.Seek(0)) return false;
    std::string in;
    // The whole header up to the scan is read into memory, failing if the input ends early.
    for (int64_t i = 0; i < file.scanStart; i++) {
        int b = source.Next();
        if (b < 0) return false;
        in += static_cast<char>(b);
    }
    std::string out = in.substr(0, 2);
    size_t at = 2;
    for (;;) {
        // Fill bytes of 0xFF before a marker are passed over.
        while (at < in.size() && static_cast<unsigned char>(in[at]) == 0xFF && at + 1 < in.size() &&
               static_cast<unsigned char>(in[at + 1]) == 0xFF)
            at++;
        if (at + 4 > in.size() || static_cast<unsigned char>(in[at]) != 0xFF) return false;
        int marker = static_cast<unsigned char>(in[at + 1]);
        // The input's own scan header is not copied; a new one is written below.
        if (marker == kStartOfScan) break;
        size_t length = static_cast<unsigned char>(in[at + 2]) * 256u + static_cast<unsigned char>(in[at + 3]);
        if (at + 2 + length > in.size()) return false;
        bool adobe = marker == JPEG_APP0 + 14 && length >= 7 && in.compare(at + 4, 5, "Adobe") == 0;
        // SOF0, SOF1, DHT, DQT and DRI segments are dropped, along with the Adobe APP14;
        // everything else is kept in order.
        bool dropped = marker == 0xC0 || marker == 0xC1 || marker == 0xC4 || marker == 0xDB || marker == 0xDD || adobe;
        if (!dropped) out.append(in, at, 2 + length);
        at += 2 + length;
    }
    const jpeg_decompress_struct &info = file.Info();
    const JQUANT_TBL *gray = info.quant_tbl_ptrs[info.comp_info[0].quant_tbl_no];
    std::string quant;
    for (int id = 0; id < 2; id++) {
        quant += static_cast<char>(id);
        // The DQT lists values in zigzag order, so position k takes the natural-order value
        // kNaturalOrder[k].
        for (int k = 0; k < DCTSIZE2; k++) quant += static_cast<char>(gray->quantval[kNaturalOrder[k]]);
    }
    PutSegment(out, 0xDB, quant);
    std::string frame = {8, static_cast<char>(info.image_height >> 8), static_cast<char>(info.image_height & 0xFF),
                         static_cast<char>(info.image_width >> 8), static_cast<char>(info.image_width & 0xFF), 3};
    // Component ids 1 to 3, sampling 0x11; Y uses quantisation table 0 and Cb and Cr use table 1.
    for (int c = 0; c < 3; c++) frame += std::string{static_cast<char>(c + 1), 0x11, static_cast<char>(c > 0)};
    PutSegment(out, 0xC0, frame);
    const jpeg_component_info &component = info.comp_info[0];
    // The input's luma tables are written as class 0 and 1 with id 0, and the chroma pair with id
    // 1.
    PutSegment(out, 0xC4,
               HuffmanSegmentBody(0, 0, *info.dc_huff_tbl_ptrs[component.dc_tbl_no]) +
                   HuffmanSegmentBody(1, 0, *info.ac_huff_tbl_ptrs[component.ac_tbl_no]) +
                   HuffmanSegmentBody(0, 1, colour.chromaDc) + HuffmanSegmentBody(1, 1, colour.chromaAc));
    // The input's restart interval is kept, so the input's restart markers can be passed through
    // one for one.
    int interval = file.layout.restartInterval;
    if (interval > 0)
        PutSegment(out, 0xDD, std::string{static_cast<char>(interval >> 8), static_cast<char>(interval & 0xFF)});
    // Three components: Y with DC and AC tables 0, Cb and Cr with tables 1, spectral range 0 to 63
    // and no successive approximation, which makes a sequential scan.
    PutSegment(out, kStartOfScan, std::string{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
    return fwrite(out.data(), 1, out.size(), to) == out.size();
}

// WriteColourScan's steps: each MCU's gray block decoded again, coded as
// colour, with the input's restarts.
class ColourRewrite : public McuSteps {
  public:
    ColourRewrite(const ScanFile &file, const ScanPlan &plan, const ColourCoding &colour, ScanReader &reader,
                  ScanWriter &writer, DcPredictors &predictors)
        : file_(file), plan_(plan), colour_(colour), reader_(reader), writer_(writer), predictors_(predictors) {}
    bool Restart(int marker) {
        if (!reader_.PassMarker(marker)) return false;
        // Each restart passed in the input is written out as the same marker.
        writer_.Marker(marker);
        return true;
    }
    bool Mcu(const McuAt &at) {
        const ScanComponent &gray = file_.components[0];
        // Decoded with the read predictor; the coded predictors advance separately in
        // CodeColourMcu.
        Block block = {};
        if (!DecodeBlock(reader_, block.coefficients, &predictors_.read[0], *gray.dc, *gray.ac) ||
            !reader_.WithinData())
            return false;
        return CodeColourMcu(file_, plan_, colour_, at, block.coefficients, writer_, predictors_.coded);
    }

  private:
    const ScanFile &file_;
    const ScanPlan &plan_;
    const ColourCoding &colour_;
    ScanReader &reader_;
    ScanWriter &writer_;
    DcPredictors &predictors_;
};

// Every MCU of the input decoded again and coded as colour, with the same
// restarts.
static bool WriteColourScan(const ScanFile &file, const ScanPlan &plan, const ColourCoding &colour, FILE *to) {
    ScanReader reader(file.file.get());
    if (!reader.Start(file.scanStart)) return false;
    ScanWriter writer(to);
    DcPredictors predictors;
    ColourRewrite steps(file, plan, colour, reader, writer, predictors);
    if (!WalkMcus(file.layout, 0, file.layout.mcuCount, true, predictors, steps)) return false;
    // The input's data must end right at EOI; the output ends with it too and is then flushed.
    if (!reader.PassMarker(JPEG_EOI)) return false;
    writer.Marker(JPEG_EOI);
    return writer.Flush();
}

bool WriteColour(const ScanFile &file, const ScanPlan &plan, const ColourCoding &colour, FILE *out,
                 std::string *error) {
    if (!WriteColourHeader(file, colour, out) || !WriteColourScan(file, plan, colour, out)) {
        *error = ferror(out) ? strerror(errno) : "the file changed while it was read";
        return false;
    }
    return true;
}

}  // namespace scan_copy

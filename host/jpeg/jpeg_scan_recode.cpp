#include "host/jpeg/jpeg_scan_recode.h"

#include <algorithm>

#include "host/jpeg/jpeg_scan_decode.h"

namespace scan_copy {

// A run of MCU columns, first to end - 1.
struct McuColumns {
    int first, end;
};

// The runs of MCU columns that hold a changed block in iMCU rows first to
// end - 1, left to right.
static std::vector<McuColumns> ChangedMcuColumns(const ScanFile &file, const HeldStretch &stretch,
                                                 const std::vector<std::vector<unsigned char>> &changed, int first,
                                                 int end) {
    std::vector<unsigned char> columns(file.layout.mcusPerRow, 0);
    for (const ScanComponent &component : file.components) {
        const std::vector<unsigned char> &flags = changed[component.index];
        size_t from = static_cast<size_t>(first - stretch.heldFirst) * component.v * component.columns;
        size_t to = static_cast<size_t>(end - stretch.heldFirst) * component.v * component.columns;
        for (size_t i = from; i < to; i++)
            if (flags[i]) columns[(i % component.columns) / component.h] = 1;
    }
    std::vector<McuColumns> runs;
    for (int column = 0; column < file.layout.mcusPerRow; column++) {
        if (!columns[column]) continue;
        if (!runs.empty() && runs.back().end == column) runs.back().end++;
        else runs.push_back({column, column + 1});
    }
    return runs;
}

// The pixel columns of a run of MCU columns: first to end - 1.
static void RunPixels(const ScanFile &file, const McuColumns &run, int *first, int *end) {
    int width = static_cast<int>(file.Info().image_width), mcuWidth = file.Info().max_h_samp_factor * DCTSIZE;
    *first = run.first * mcuWidth;
    *end = std::min(run.end * mcuWidth, width);
}

// Codes the columns of runs of the stretch's rows as the plug-in left them
// (composed one at a time into scratch), side by side, as the input would
// code them: its colour transform, its downsampling, libjpeg's forward DCT
// and its own quantisation tables. Each of its blocks is then the block of
// the whole row's coding: libjpeg converts and downsamples each pixel, or
// each group of pixels that whole MCUs hold, on its own, and transforms each
// block on its own; every run but one that reaches the right edge is whole
// MCUs wide, so that only where the image ends are the rows widened, as
// they would be anyway.
static bool CodeRowsAsJpeg(LibjpegWriter *writer, ScanFile &file, const HeldStretch &stretch, const RowBand &band,
                           const std::vector<McuColumns> &runs, int firstRow, int rowCount, size_t unheldOffset,
                           unsigned char *scratch, MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    if (setjmp(writer->error.jump)) return false;
    StartMemoryJpeg(writer, jpeg);
    jpeg_copy_critical_parameters(&file.header.info, &out);
    bool gray = file.Info().num_components == 1;
    out.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    out.input_components = gray ? 1 : 3;
    int width = 0;
    for (const McuColumns &run : runs) {
        int first, end;
        RunPixels(file, run, &first, &end);
        width += end - first;
    }
    out.image_width = static_cast<JDIMENSION>(width);
    out.image_height = static_cast<JDIMENSION>(rowCount);
    jpeg_start_compress(&out, TRUE);
    size_t unheld = unheldOffset;
    for (int y = firstRow; y < firstRow + rowCount; y++) {
        int index = HeldRowIndex(band, y);
        unsigned char *at = scratch;
        for (const McuColumns &run : runs) {
            int first, end;
            RunPixels(file, run, &first, &end);
            size_t bytes = RawRowBytes(band.format, end - first);
            if (index >= 0)
                ComposeHeldColumns(band, index, first, end - first, band.format, at);
            else
                memcpy(at, stretch.unheld.data() + unheld + RawRowBytes(band.format, first), bytes);
            at += bytes;
        }
        if (index < 0) unheld += band.rawBytes;
        JSAMPROW row = scratch;
        jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    return true;
}

// Reads the coded runs' coefficients back (iMCU rows first to end - 1) and
// puts those of the changed blocks in place of the input's in rows.
static bool ReplaceBlocks(LibjpegReader *reader, const ScanFile &file, const MemoryJpeg &jpeg,
                          const HeldStretch &stretch, const std::vector<McuColumns> &runs, int first, int end,
                          const std::vector<std::vector<unsigned char>> &changed, BlockRows &rows) {
    jpeg_decompress_struct &coded = reader->info;
    if (setjmp(reader->error.jump)) return false;
    jvirt_barray_ptr *arrays = ReadMemoryJpegCoefficients(reader, jpeg);
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&coded);
    for (const ScanComponent &component : file.components) {
        int c = component.index;
        const jpeg_component_info &info = coded.comp_info[c];
        int width = static_cast<int>(info.width_in_blocks), runBlocks = 0;
        for (const McuColumns &run : runs) runBlocks += (run.end - run.first) * component.h;
        if (width > runBlocks) return false;
        int skip = (first - stretch.heldFirst) * component.v;
        int count = (end - first) * component.v;
        size_t at = static_cast<size_t>(first - rows.first) * component.v;
        for (int row = 0; row < count && row < static_cast<int>(info.height_in_blocks); row++) {
            JBLOCKROW from = (*coded.mem->access_virt_barray)(common, arrays[c], static_cast<JDIMENSION>(row), 1,
                                                              FALSE)[0];
            const unsigned char *flags = changed[c].data() + static_cast<size_t>(skip + row) * component.columns;
            Block *to = rows.blocks[c].data() + (at + row) * component.columns;
            // Block column of the coded runs, and of the input.
            int column = 0;
            for (const McuColumns &run : runs)
                for (int in = run.first * component.h; in < run.end * component.h && column < width; in++, column++)
                    if (flags[in]) memcpy(to[in].coefficients, from[column], sizeof(JBLOCK));
        }
    }
    return true;
}

// CodeStretch's steps: every block of rows into the writer.
template <class Writer>
class Coding : public McuSteps {
  public:
    Coding(const ScanFile &file, BlockRows &rows, DcPredictors &predictors, Writer &writer)
        : file_(file), rows_(rows), predictors_(predictors), writer_(writer) {}
    bool Restart(int marker) {
        writer_.Marker(marker);
        return true;
    }
    bool Mcu(const McuAt &at) {
        for (size_t i = 0; i < file_.components.size(); i++) {
            const ScanComponent &component = file_.components[i];
            for (int y = 0; y < component.v; y++)
                for (int x = 0; x < component.h; x++)
                    if (!CodeBlock(writer_, rows_.At(component, at.row, at.column, y, x), &predictors_.coded[i],
                                   *component.dc, *component.ac))
                        return false;
        }
        return true;
    }

  private:
    const ScanFile &file_;
    BlockRows &rows_;
    DcPredictors &predictors_;
    Writer &writer_;
};

// Codes a stretch's segment a few iMCU rows at a time: their blocks are
// decoded again from the input (or are those kept), those that cover a
// changed pixel are replaced by those of the rows as the plug-in left them
// (CodeRowsAsJpeg, of the MCU columns that hold them), and all are coded;
// then the MCU after the stretch, whose DC difference is against a block
// that may have changed. libjpeg downsamples and transforms
// each iMCU row on its own, so the blocks of a few rows are those of the
// whole stretch's. The DC predictors start as the input's at the segment's
// first MCU, and the restarts inside it are written.
template <class Writer>
static bool CodeStretch(ScanFile &file, ScanPlan &plan, const Segment &segment, const RowBand &band,
                        Writer &writer) {
    HeldStretch &stretch = plan.stretches[segment.stretch];
    const int mcusPerRow = file.layout.mcusPerRow, m = file.imcu.rows;
    bool any = false;
    std::vector<std::vector<unsigned char>> changed =
        ChangedBlocks(file.Info(), stretch, stretch.heldFirst, stretch.heldEnd, band, &any);
    std::vector<unsigned char> scratch(band.rawBytes);
    DcPredictors predictors;
    memcpy(predictors.coded, stretch.starts[stretch.firstMcuRow - stretch.heldFirst].predictors,
           sizeof predictors.coded);
    size_t unheld = 0;
    BlockRows chunk;
    BlockRows &rows = plan.keepBlocks ? stretch.blocks : chunk;
    Coding<Writer> coding(file, rows, predictors, writer);
    for (int first = stretch.firstMcuRow; first < stretch.endMcuRow; first += kChunkMcuRows) {
        int end = std::min(first + kChunkMcuRows, stretch.endMcuRow);
        int endMcu = end == stretch.endMcuRow ? segment.end : end * mcusPerRow;
        int firstRow = first * m;
        int count = std::min(end * m, stretch.firstRow + stretch.rows) - firstRow;
        if (!plan.keepBlocks) {
            rows.Start(file.Info().num_components, first);
            if (!DecodeMcus(file, stretch, endMcu, rows)) return false;
        }
        std::vector<McuColumns> runs;
        if (any) runs = ChangedMcuColumns(file, stretch, changed, first, end);
        if (!runs.empty()) {
            MemoryJpeg jpeg;
            {
                LibjpegWriter coder;
                if (!CodeRowsAsJpeg(&coder, file, stretch, band, runs, firstRow, count, unheld, scratch.data(),
                                    &jpeg))
                    return false;
            }
            LibjpegReader reader;
            if (!ReplaceBlocks(&reader, file, jpeg, stretch, runs, first, end, changed, rows)) return false;
        }
        for (int y = firstRow; y < firstRow + count; y++)
            if (HeldRowIndex(band, y) < 0) unheld += band.rawBytes;
        if (!WalkMcus(file.layout, first * mcusPerRow, endMcu, true, predictors, coding)) return false;
    }
    return true;
}

// Room in the memory budget for the coded segments at their largest, taken
// without waiting (the job holds its rows already); false when there is none.
static bool ReserveCodedBits(const ScanFile &file, ScanPlan &plan) {
    ReleaseImageMemory(plan.codedMemory.bytes);
    plan.codedMemory.bytes = 0;
    size_t blocksPerMcu = 0;
    for (const ScanComponent &component : file.components)
        blocksPerMcu += static_cast<size_t>(component.h) * component.v;
    size_t mcus = 0;
    for (const Segment &segment : plan.segments)
        if (segment.stretch >= 0) mcus += static_cast<size_t>(segment.end - segment.first);
    size_t bytes = mcus * blocksPerMcu * CodedBits::kMostBytesPerBlock;
    if (!TryReserveImageMemory(bytes)) return false;
    plan.codedMemory.bytes = bytes;
    return true;
}

bool RecodeSegments(ScanFile &file, ScanPlan &plan, const RowBand &band) {
    bool keep = ReserveCodedBits(file, plan);
    CodeCheck check;
    for (Segment &segment : plan.segments) {
        if (segment.stretch < 0) continue;
        if (!keep) {
            if (!CodeStretch(file, plan, segment, band, check)) return false;
            continue;
        }
        segment.coded.reset(new CodedBits);
        if (!CodeStretch(file, plan, segment, band, *segment.coded)) return false;
    }
    return true;
}

bool CodeStretchInto(ScanFile &file, ScanPlan &plan, const Segment &segment, const RowBand &band,
                     ScanWriter &writer) {
    return CodeStretch(file, plan, segment, band, writer);
}

}  // namespace scan_copy

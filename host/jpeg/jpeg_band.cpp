/*
 * Supplies the libjpeg work shared by the JPEG band keepers. It creates reader and writer objects
 * over memory or files, and plans stretches of iMCU rows around the band's top and bottom rows. It
 * flags the blocks that cover changed pixels, writes chosen rows of blocks as a JPEG of their own
 * in memory, and decodes rows back. Stretch bounds are the iMCU indices that ChangedBlocks and
 * WriteBlockRowsAsJpeg work in. Functions that call setjmp do so on a caller-owned LibjpegObject,
 * while StartMemoryJpeg and ReadMemoryJpegCoefficients rely on a jump point the caller already
 * set. BandRowsAtMost and HeldBytes size what a keeper holds against the memory budget.
 */
#include "host/jpeg/jpeg_band.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// free of a null pointer does nothing, so a JPEG that was never written is fine.
MemoryJpeg::~MemoryJpeg() { free(bytes); }

void StartMemoryJpeg(LibjpegWriter *writer, MemoryJpeg *jpeg) {
    jpeg_create_compress(&writer->info);
    // created is set right after creation, so the owner's destructor destroys the object even if a
    // later call jumps out.
    writer->created = true;
    jpeg_mem_dest(&writer->info, &jpeg->bytes, &jpeg->size);
}

jvirt_barray_ptr *ReadMemoryJpegCoefficients(LibjpegReader *reader, const MemoryJpeg &jpeg) {
    jpeg_create_decompress(&reader->info);
    reader->created = true;
    jpeg_mem_src(&reader->info, jpeg.bytes, jpeg.size);
    jpeg_read_header(&reader->info, TRUE);
    return jpeg_read_coefficients(&reader->info);
}

bool ReadJpegFileHeader(LibjpegReader *reader, FILE *file, std::vector<JpegMarker> *markers) {
    // A nonzero return means libjpeg's error exit jumped back here.
    if (setjmp(reader->error.jump)) return false;
    jpeg_create_decompress(&reader->info);
    reader->created = true;
    jpeg_stdio_src(&reader->info, file);
    // This comes before jpeg_read_header, because the header read is when the markers to keep are
    // read.
    KeepCopiedJpegMarkers(reader->info, markers);
    return jpeg_read_header(&reader->info, TRUE) == JPEG_HEADER_OK;
}

int ImcuRows::ImageRows(int first, int end) const {
    // With rows 16 and imageHeight 50: ImageRows(2, 4) = min(64, 50) - 32 = 18.
    return std::min(end * rows, imageHeight) - first * rows;
}

ImcuRows ImcuRowsOf(const jpeg_decompress_struct &info) {
    ImcuRows imcu;
    // For example, 4:2:0 sampling has a largest vertical factor of 2, so one iMCU row is 16 image
    // rows.
    imcu.rows = info.max_v_samp_factor * DCTSIZE;
    imcu.imageHeight = static_cast<int>(info.image_height);
    // Rounded up, so 50 rows of 16 each make 4 iMCU rows, the last holding 2 image rows.
    imcu.count = (imcu.imageHeight + imcu.rows - 1) / imcu.rows;
    return imcu;
}

int BlockColumns(const jpeg_component_info &component) {
    int step = component.h_samp_factor;
    // Rounded up to a whole number of MCUs: 25 blocks at factor 2 becomes 26.
    return (static_cast<int>(component.width_in_blocks) + step - 1) / step * step;
}

std::vector<BandStretch> PlanBandStretches(const RowBand &band, const ImcuRows &imcu) {
    int m = imcu.rows;
    std::vector<BandStretch> stretches;
    if (band.topRows > 0) {
        stretches.emplace_back();
        // Top rows rounded up to iMCU rows: 20 rows with m = 16 end after iMCU row 1, so endMcuRow
        // is 2.
        stretches.back().endMcuRow = (band.topRows + m - 1) / m;
    }
    if (band.bottomStart < band.height) {
        int first = band.bottomStart / m;
        // The bottom rows join the top stretch when they start at or before its end. With that top
        // stretch, bottomStart 30 gives first 1, so there is a single stretch from 0 to count.
        if (stretches.empty() || first > stretches.back().endMcuRow) stretches.emplace_back();
        else first = stretches.back().firstMcuRow;
        stretches.back().firstMcuRow = first;
        stretches.back().endMcuRow = imcu.count;
    }
    for (BandStretch &stretch : stretches) {
        // One extra iMCU row on each side, clamped to the image.
        stretch.heldFirst = stretch.firstMcuRow > 0 ? stretch.firstMcuRow - 1 : 0;
        stretch.heldEnd = stretch.endMcuRow < imcu.count ? stretch.endMcuRow + 1 : imcu.count;
        stretch.firstRow = stretch.firstMcuRow * m;
        stretch.rows = imcu.ImageRows(stretch.firstMcuRow, stretch.endMcuRow);
    }
    return stretches;
}

std::vector<std::vector<unsigned char>> ChangedBlocks(const jpeg_decompress_struct &info, const BandStretch &stretch,
                                                      int firstMcuRow, int endMcuRow, const RowBand &band,
                                                      bool *any) {
    // Each component gets v_samp_factor rows of BlockColumns flags for every iMCU row from
    // firstMcuRow to endMcuRow - 1.
    std::vector<std::vector<unsigned char>> changed(info.num_components);
    for (int c = 0; c < info.num_components; c++)
        changed[c].assign(static_cast<size_t>(endMcuRow - firstMcuRow) * info.comp_info[c].v_samp_factor *
                              BlockColumns(info.comp_info[c]),
                          0);
    *any = false;
    size_t bgrBytes = 3 * static_cast<size_t>(band.width);
    std::vector<unsigned char> lent(bgrBytes);
    // The first image row of firstMcuRow, so block rows are counted from the start of this range.
    int top = firstMcuRow * info.max_v_samp_factor * DCTSIZE;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        int index = HeldRowIndex(band, y);
        // A negative index marks a row the band does not hold.
        if (index < 0) continue;
        // The row as it was lent is compared with band.after, 3 bytes per pixel.
        LentRow(band, index, lent.data());
        const unsigned char *before = lent.data();
        const unsigned char *after = band.after.data() + index * bgrBytes;
        // Most pixels are the same: they are compared a span at a time.
        const int kSpan = 8;
        for (int first = 0; first < band.width; first += kSpan) {
            int end = std::min(first + kSpan, band.width);
            // Only a full span that matches is skipped; a short last span is always checked pixel
            // by pixel.
            if (end - first == kSpan && memcmp(before + 3 * first, after + 3 * first, 3 * kSpan) == 0) continue;
            for (int x = first; x < end; x++) {
                if (memcmp(before + 3 * x, after + 3 * x, 3) == 0) continue;
                *any = true;
                for (int c = 0; c < info.num_components; c++) {
                    const jpeg_component_info &component = info.comp_info[c];
                    // Scales x to the component's resolution, then divides by 8 to get a block. At
                    // x = 37 with 4:2:0, luma gives 37*2/2/8 = 4 and chroma gives 37*1/2/8 = 2.
                    int column = x * component.h_samp_factor / info.max_h_samp_factor / DCTSIZE;
                    int row = (y - top) * component.v_samp_factor / info.max_v_samp_factor / DCTSIZE;
                    changed[c][static_cast<size_t>(row) * BlockColumns(component) + column] = 1;
                }
            }
        }
    }
    return changed;
}

bool WriteBlockRowsAsJpeg(LibjpegWriter *writer, jpeg_decompress_struct &in, JpegErrorManager *sourceError,
                          int first, int end, bool arithmetic, const BlockRowSource &blocks, MemoryJpeg *jpeg) {
    jpeg_compress_struct &out = writer->info;
    // The writer's own errors and those of the object that blocks reads from each jump here, and
    // both return false.
    if (setjmp(writer->error.jump)) return false;
    if (sourceError != nullptr) {
        if (setjmp(sourceError->jump)) return false;
    }
    StartMemoryJpeg(writer, jpeg);
    jpeg_copy_critical_parameters(&in, &out);
    // The height covers only these iMCU rows, with the image's last one cut short.
    out.image_height = static_cast<JDIMENSION>(ImcuRowsOf(in).ImageRows(first, end));
    out.arith_code = arithmetic;
    SplitScansPastMcuLimit(out);
    jvirt_barray_ptr arrays[MAX_COMPONENTS];
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&out);
    for (int c = 0; c < in.num_components; c++) {
        int v = in.comp_info[c].v_samp_factor;
        // Arrays are BlockColumns wide, (end - first) * v block rows tall, and accessed v rows at
        // a time. They must be requested before jpeg_write_coefficients.
        arrays[c] = (*out.mem->request_virt_barray)(common, JPOOL_IMAGE, FALSE,
                                                    static_cast<JDIMENSION>(BlockColumns(in.comp_info[c])),
                                                    static_cast<JDIMENSION>((end - first) * v),
                                                    static_cast<JDIMENSION>(v));
    }
    // libjpeg codes the arrays only in jpeg_finish_compress, so they can still be filled after
    // this call.
    jpeg_write_coefficients(&out, arrays);
    for (int c = 0; c < in.num_components; c++) {
        size_t rowBytes = BlockColumns(in.comp_info[c]) * sizeof(JBLOCK);
        for (int row = 0; row < (end - first) * in.comp_info[c].v_samp_factor; row++) {
            JBLOCKROW to =
                (*out.mem->access_virt_barray)(common, arrays[c], static_cast<JDIMENSION>(row), 1, TRUE)[0];
            memcpy(to, blocks.Row(c, row), rowBytes);
        }
    }
    jpeg_finish_compress(&out);
    return true;
}

bool DecodeJpegRows(LibjpegReader *reader, const MemoryJpeg *jpeg, FILE *file, int skip, int count, size_t rowBytes,
                    unsigned char *const *rows, unsigned char *scratch) {
    jpeg_decompress_struct &info = reader->info;
    if (setjmp(reader->error.jump)) return false;
    jpeg_create_decompress(&info);
    reader->created = true;
    // Without jpeg, the file is read from wherever it stands; the caller positions it.
    if (jpeg != nullptr) jpeg_mem_src(&info, jpeg->bytes, jpeg->size);
    else jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    SetJpegDecodeSettings(info);
    jpeg_start_decompress(&info);
    // A row size other than the one the caller expects fails. The object stays created and is
    // destroyed by its owner.
    if (static_cast<size_t>(info.output_width) * info.output_components != rowBytes) return false;
    for (int y = 0; y < skip + count; y++) {
        // The first skip rows are decoded into scratch, each overwriting the last, and then
        // dropped.
        JSAMPROW row = y < skip ? scratch : rows[y - skip];
        jpeg_read_scanlines(&info, &row, 1);
    }
    // Aborted rather than finished, because the rows past skip + count stay unread.
    jpeg_abort_decompress(&info);
    return true;
}

void DescribeJpegHeader(const jpeg_decompress_struct &info, std::vector<JpegMarker> &markers, JpegHeader *header,
                        JpegMetadata *metadata) {
    header->width = static_cast<int>(info.image_width);
    header->height = static_cast<int>(info.image_height);
    // One component is read as gray; any other count is read as RGB, always at 8 bits.
    header->format = MakePixelFormat(info.num_components == 1 ? MODEL_GRAY : MODEL_RGB, 8);
    header->cmyk = false;
    header->tooLarge = false;
    header->overLimit = false;
    CollectJpegMetadata(info, markers, metadata);
}

size_t BandRowsAtMost(const ImcuRows &imcu, int radius, bool wholeImage) {
    size_t height = static_cast<size_t>(imcu.imageHeight);
    // A negative radius counts as 0. Radius 5 with 16-row iMCUs gives 10 + 32 = 42 rows, then
    // capped at the image height.
    size_t rows = wholeImage ? height : 2 * static_cast<size_t>(radius < 0 ? 0 : radius) + 2 * imcu.rows;
    return rows < height ? rows : height;
}

size_t HeldBytes(size_t blockBytes, size_t bandRows, size_t rawBytes, const JpegMetadata &metadata) {
    size_t markerBytes = 0;
    for (const JpegMarker &marker : metadata.markers) markerBytes += marker.data.size() + sizeof marker;
    // Two copies of the band rows cover a decoded stretch and its copy while it is coded anew.
    // Each marker counts its data plus its struct.
    return blockBytes + 2 * bandRows * rawBytes + markerBytes;
}

#include "host/jpeg/jpeg_codec.h"

#include <cstring>
#include <memory>
#include <new>

#include "host/jpeg/jpeg_library.h"
#include "host/memory_budget.h"

static void JpegFail(j_common_ptr common) {
    JpegErrorManager *error = reinterpret_cast<JpegErrorManager *>(common->err);
    error->outOfMemory = error->outOfMemory || common->err->msg_code == JERR_OUT_OF_MEMORY;
    // 12 bits a sample is a kind of JPEG libjpeg's 8-bit build does not
    // read, not a damaged file (any other precision is no valid JPEG).
    error->unsupported = common->err->msg_code == JERR_BAD_PRECISION && common->err->msg_parm.i[0] == 12;
    if (error->outOfMemory) snprintf(error->text, sizeof error->text, "%s", kOutOfMemory);
    else if (error->unsupported) snprintf(error->text, sizeof error->text, "12-bit JPEG images are not supported");
    else (*common->err->format_message)(common, error->text);
    longjmp(error->jump, 1);
}

// Warnings that mean the decoded pixels are not the image fail the read:
// writing such pixels back would lose the part of the picture that is
// missing or garbled. Each of libjpeg's warnings (jerror.h), decided:
// - fail: a file cut short (JWRN_JPEG_EOF), coded data that ends early
//   (JWRN_HIT_MARKER), a code that is none (JWRN_HUFF_BAD_CODE,
//   JWRN_ARITH_BAD_CODE), a restart marker out of place (JWRN_MUST_RESYNC),
//   bytes where a marker should be (JWRN_EXTRANEOUS_DATA: in the coded data,
//   the decoder lost its place), a progressive scan that does not fit the
//   ones before it (JWRN_BOGUS_PROGRESSION: libjpeg drops or misplaces its
//   bits), and more rows asked for than the image has (JWRN_TOO_MUCH_DATA,
//   a fault of the reader);
// - pass: an unknown Adobe colour transform code (JWRN_ADOBE_XFORM: read as
//   YCbCr, as every libjpeg reader shows it), an unknown JFIF revision
//   (JWRN_JFIF_MAJOR), scan parameters a sequential file ignores
//   (JWRN_NOT_SEQUENTIAL, zeros in some baseline files), and a bad ICC
//   marker (JWRN_BOGUS_ICC: only jpeg_read_icc_profile says it, which is not
//   called; the marker's bytes are carried over as they are).
static void JpegEmitMessage(j_common_ptr common, int level) {
    if (level >= 0) return;  // trace messages
    switch (common->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_TOO_MUCH_DATA: JpegFail(common); break;
    default: common->err->num_warnings++; break;
    }
}

void InitJpegErrors(JpegErrorManager &error) {
    jpeg_std_error(&error.manager);
    error.outOfMemory = false;
    error.unsupported = false;
    error.text[0] = '\0';
    error.manager.error_exit = JpegFail;
    error.manager.emit_message = JpegEmitMessage;
}

struct JpegDecoder {
    jpeg_decompress_struct info;
    JpegErrorManager error;
    bool created;
    std::vector<JpegMarker> markers;  // as the header's markers are read
};

struct JpegEncoder {
    jpeg_compress_struct info;
    JpegErrorManager error;
    bool created;
};

// The markers carried over: APP1 to APP15 and COM. APP0 (JFIF) is left to
// libjpeg, which writes its own with the density carried over, and so is an
// Adobe APP14, whose colour transform flag describes the old coding, not the
// one written; any other APP14 is kept.
static const int kCopiedMarkers[] = {
    JPEG_APP0 + 1,  JPEG_APP0 + 2,  JPEG_APP0 + 3,  JPEG_APP0 + 4,  JPEG_APP0 + 5,
    JPEG_APP0 + 6,  JPEG_APP0 + 7,  JPEG_APP0 + 8,  JPEG_APP0 + 9,  JPEG_APP0 + 10,
    JPEG_APP0 + 11, JPEG_APP0 + 12, JPEG_APP0 + 13, JPEG_APP0 + 14, JPEG_APP0 + 15,
    JPEG_COM,
};

bool JpegQuantTablesCodable(const jpeg_decompress_struct &info) {
    for (int c = 0; c < info.num_components; c++) {
        int number = info.comp_info[c].quant_tbl_no;
        if (number < 0 || number >= NUM_QUANT_TBLS) return false;
        const JQUANT_TBL *table = info.quant_tbl_ptrs[number];
        if (table == nullptr) return false;
        for (int k = 0; k < DCTSIZE2; k++)
            if (table->quantval[k] < 1 || table->quantval[k] > 255) return false;
    }
    return true;
}

bool JpegComponentsCopyable(const jpeg_decompress_struct &info) {
    if (info.num_components == 1)
        return info.jpeg_color_space == JCS_GRAYSCALE && info.comp_info[0].h_samp_factor == 1 &&
               info.comp_info[0].v_samp_factor == 1;
    if (info.num_components != 3 || (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB))
        return false;
    int blocks = 0;
    for (int c = 0; c < 3; c++) blocks += info.comp_info[c].h_samp_factor * info.comp_info[c].v_samp_factor;
    return blocks <= 10;
}

size_t WholeImageCoefficientBytes(const jpeg_decompress_struct &info) {
    size_t bytes = 0;
    for (int c = 0; c < info.num_components; c++) {
        const jpeg_component_info &component = info.comp_info[c];
        bytes += static_cast<size_t>(component.width_in_blocks + component.h_samp_factor) *
                 (component.height_in_blocks + component.v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
    }
    return bytes;
}

// A progressive (or multi-scan) file is decoded into coefficient arrays for
// the whole image before its first row comes out. Sequential files need a
// few block rows only.
static size_t CoefficientBytes(const jpeg_decompress_struct &info) {
    if (!jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct *>(&info))) return 0;
    return WholeImageCoefficientBytes(info);
}

// count bytes of the marker being read into to, as libjpeg's own marker
// readers take them from the source. The stdio and memory sources never
// suspend: a file that ends early gets libjpeg's fake end of image, after a
// warning that fails the read.
static bool ReadMarkerBytes(j_decompress_ptr info, unsigned char *to, size_t count) {
    jpeg_source_mgr *source = info->src;
    while (count > 0) {
        if (source->bytes_in_buffer == 0 && !(*source->fill_input_buffer)(info)) return false;
        size_t take = count < source->bytes_in_buffer ? count : source->bytes_in_buffer;
        memcpy(to, source->next_input_byte, take);
        source->next_input_byte += take;
        source->bytes_in_buffer -= take;
        to += take;
        count -= take;
    }
    return true;
}

// Room for a marker of bytes bytes at the end of markers; null when memory
// runs out (no exception may cross libjpeg).
static unsigned char *AppendMarker(std::vector<JpegMarker> *markers, int code, size_t bytes) {
    try {
        markers->push_back({code, std::string(bytes, '\0')});
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return reinterpret_cast<unsigned char *>(&markers->back().data[0]);
}

// What libjpeg learns from an Adobe APP14 marker (the colour transform, which
// tells YCbCr from RGB), as its own reader takes it.
static bool TakeAdobeMarker(j_decompress_ptr info, const std::string &data) {
    if (data.size() < 12 || data.compare(0, 5, "Adobe") != 0) return false;
    info->saw_Adobe_marker = TRUE;
    info->Adobe_transform = static_cast<UINT8>(data[11]);
    return true;
}

// The most markers a file may have carried over: each costs a few dozen
// bytes held besides its own, so a file of nothing but empty markers would
// otherwise hold ten times its size. No camera or editor writes more than a
// few hundred.
static const size_t kMaxKeptMarkers = 1000000;

[[noreturn]] static void FailWithText(j_decompress_ptr info, const char *text) {
    JpegErrorManager *error = reinterpret_cast<JpegErrorManager *>(info->err);
    snprintf(error->text, sizeof error->text, "%s", text);
    longjmp(error->jump, 1);
}

// Appends the marker just met to the list info->client_data points at.
// libjpeg's jpeg_save_markers walks its whole list to append each marker,
// which made a file of many small markers take time growing with their
// square; this appends in constant time.
static boolean KeepMarker(j_decompress_ptr info) {
    unsigned char length[2];
    if (!ReadMarkerBytes(info, length, 2)) return FALSE;
    int declared = length[0] << 8 | length[1];
    size_t bytes = declared > 2 ? static_cast<size_t>(declared - 2) : 0;
    std::vector<JpegMarker> *markers = static_cast<std::vector<JpegMarker> *>(info->client_data);
    if (markers->size() >= kMaxKeptMarkers) FailWithText(info, "more than 1000000 APPn and COM markers");
    unsigned char *data = AppendMarker(markers, info->unread_marker, bytes);
    if (data == nullptr) ERREXIT1(info, JERR_OUT_OF_MEMORY, 12);
    if (!ReadMarkerBytes(info, data, bytes)) return FALSE;
    if (info->unread_marker == JPEG_APP0 + 14 && TakeAdobeMarker(info, markers->back().data)) markers->pop_back();
    return TRUE;
}

void KeepCopiedJpegMarkers(jpeg_decompress_struct &info, std::vector<JpegMarker> *markers) {
    info.client_data = markers;
    for (int marker : kCopiedMarkers) jpeg_set_marker_processor(&info, marker, KeepMarker);
}

void SetJpegDecodeSettings(jpeg_decompress_struct &info) {
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
}

// A call whose jump point was taken: out of memory when an allocation
// failed, else what a failure of the call is.
static bool JpegFailed(const JpegErrorManager &error, FailureKind otherwise, Failure *failure) {
    return Fail(failure, error.outOfMemory ? FAILURE_OUT_OF_MEMORY : otherwise, error.text);
}

// A header that is not read is damaged, or a kind of JPEG not read here.
static bool ReadJpegHeader(JpegDecoder *decoder, FILE *file, long long maxPixels, JpegHeader *header,
                           Failure *failure) {
    jpeg_decompress_struct &info = decoder->info;
    if (setjmp(decoder->error.jump))
        return JpegFailed(decoder->error, decoder->error.unsupported ? FAILURE_UNSUPPORTED : FAILURE_BAD_INPUT,
                          failure);
    jpeg_create_decompress(&info);
    decoder->created = true;
    jpeg_stdio_src(&info, file);
    KeepCopiedJpegMarkers(info, &decoder->markers);
    jpeg_read_header(&info, TRUE);
    header->width = static_cast<int>(info.image_width);
    header->height = static_cast<int>(info.image_height);
    header->overLimit = maxPixels > 0 && static_cast<long long>(info.image_width) * info.image_height > maxPixels;
    header->cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    header->tooLarge = CoefficientBytes(info) > ImageMemoryBudget();
    if (header->overLimit || header->cmyk || header->tooLarge) return true;
    // Past the check above only libjpeg's own working memory remains; it
    // fails as an error too rather than outgrow the budget.
    info.mem->max_memory_to_use = static_cast<long>(ImageMemoryBudget());
    SetJpegDecodeSettings(info);
    jpeg_start_decompress(&info);
    header->width = static_cast<int>(info.output_width);
    header->height = static_cast<int>(info.output_height);
    header->format = MakePixelFormat(info.output_components == 1 ? MODEL_GRAY : MODEL_RGB, 8);
    return true;
}

void CollectJpegMetadata(const jpeg_decompress_struct &info, std::vector<JpegMarker> &markers,
                         JpegMetadata *metadata) {
    *metadata = JpegMetadata();
    metadata->hasDensity = info.saw_JFIF_marker;
    metadata->densityUnit = info.density_unit;
    metadata->xDensity = info.X_density;
    metadata->yDensity = info.Y_density;
    metadata->progressive = info.progressive_mode;
    metadata->components = info.num_components;
    for (int c = 0; c < info.num_components && c < 3; c++) {
        metadata->sampling[c][0] = info.comp_info[c].h_samp_factor;
        metadata->sampling[c][1] = info.comp_info[c].v_samp_factor;
    }
    metadata->markers.swap(markers);
}

void AppendLateJpegMarkers(std::vector<JpegMarker> &markers, JpegMetadata *metadata) {
    for (JpegMarker &marker : markers) metadata->markers.push_back(std::move(marker));
    markers.clear();
}

JpegDecoder *OpenJpegDecoder(FILE *file, long long maxPixels, JpegHeader *header, JpegMetadata *metadata,
                             Failure *failure) {
    std::unique_ptr<JpegDecoder, void (*)(JpegDecoder *)> decoder(new JpegDecoder(), CloseJpegDecoder);
    decoder->info.err = &decoder->error.manager;
    InitJpegErrors(decoder->error);
    header->unsupported = false;
    if (!ReadJpegHeader(decoder.get(), file, maxPixels, header, failure)) {
        header->unsupported = decoder->error.unsupported;
        return nullptr;
    }
    CollectJpegMetadata(decoder->info, decoder->markers, metadata);
    return decoder.release();
}

bool ReadJpegRow(JpegDecoder *decoder, unsigned char *raw, Failure *failure) {
    if (setjmp(decoder->error.jump)) return JpegFailed(decoder->error, FAILURE_BAD_INPUT, failure);
    JSAMPROW row = raw;
    jpeg_read_scanlines(&decoder->info, &row, 1);
    return true;
}

// libjpeg-turbo's jpeg_skip_scanlines (2.1.5, Debian 12's) is right only
// from the start of a row group: the max_v_samp_factor output rows its
// upsampler makes from one group of each component's rows. From inside one:
// - without context rows (every upsampling but fancy 2 x 2 chroma wider
//   than 2 samples and fancy 1 x 2), a skip that stays within the iMCU row
//   moves the row-group counter and output_scanline on by whole groups while
//   the upsampler goes on with the rest of the group it was in: the rows
//   after the skip are other rows' until that group ends;
// - with context rows and groups of 3 or 4 rows (fancy 1 x 2 beside a
//   factor of 4: 1x4 with chroma 1x2, 2x4 with 2x2), a skip from inside an
//   iMCU row's last group, which comes once the next iMCU row is decoded,
//   more than one row before its end throws that iMCU row away.
// Groups of more than one row are vertical factors 2 to 4 (cjpeg -sample
// 1x4, 2x4, 1x3, 2x3, 4x2, 3x2; gray with a vertical factor above 1; 4:2:0
// at most 4 pixels wide, which has no context rows). So the rows up to the
// next group's start are read (at most 3) and the rest is skipped: for
// every start and count, that matched a full decode with 100 samplings
// (gray and colour, baseline and progressive, factors 1 to 4) at widths 1
// to 40 and heights 1 to 36, 47, 65 and 70: 12.8 million cases. 4:4:4 and
// 4:2:2 (one-row groups) read no row more, ordinary 4:2:0 one at most.
// A skip to the end of the image decodes nothing at all, not even the
// entropy-coded data, so damaged data there would pass unseen: the last row
// is read instead of skipped, and the data before it goes through libjpeg's
// entropy decoder as a skip's whole iMCU rows do.
static void SkipRowsExactly(jpeg_decompress_struct &info, JDIMENSION count, JSAMPROW scratch) {
    JDIMENSION group = static_cast<JDIMENSION>(info.max_v_samp_factor);
    while (count > 0 && info.output_scanline % group != 0) {
        jpeg_read_scanlines(&info, &scratch, 1);
        count--;
    }
    bool toTheEnd = count > 0 && info.output_scanline + count >= info.output_height;
    if (toTheEnd) count--;
    if (count > 0) jpeg_skip_scanlines(&info, count);
    if (toTheEnd) jpeg_read_scanlines(&info, &scratch, 1);
}

bool SkipJpegRows(JpegDecoder *decoder, int count, unsigned char *scratch, Failure *failure) {
    if (setjmp(decoder->error.jump)) return JpegFailed(decoder->error, FAILURE_BAD_INPUT, failure);
    if (count > 0) SkipRowsExactly(decoder->info, static_cast<JDIMENSION>(count), scratch);
    return true;
}

static bool ReadJpegEnd(JpegDecoder *decoder, Failure *failure) {
    if (setjmp(decoder->error.jump)) return JpegFailed(decoder->error, FAILURE_BAD_INPUT, failure);
    jpeg_finish_decompress(&decoder->info);
    return true;
}

bool FinishJpegDecoding(JpegDecoder *decoder, JpegMetadata *metadata, Failure *failure) {
    if (!ReadJpegEnd(decoder, failure)) return false;
    AppendLateJpegMarkers(decoder->markers, metadata);
    return true;
}

void CloseJpegDecoder(JpegDecoder *decoder) {
    if (decoder == nullptr) return;
    if (decoder->created) jpeg_destroy_decompress(&decoder->info);
    delete decoder;
}

// An ICC profile is for the colour space of the file it came in; when gray
// becomes colour it no longer applies.
static bool IsIccProfile(const JpegMarker &marker) {
    return marker.code == JPEG_APP0 + 2 && marker.data.compare(0, 12, std::string("ICC_PROFILE\0", 12)) == 0;
}

void WriteCopiedJpegMarkers(jpeg_compress_struct &info, const JpegMetadata &metadata) {
    bool sameComponents = metadata.components == info.num_components;
    for (const JpegMarker &marker : metadata.markers) {
        if (IsIccProfile(marker) && !sameComponents) continue;
        jpeg_write_marker(&info, marker.code, reinterpret_cast<const JOCTET *>(marker.data.data()),
                          static_cast<unsigned int>(marker.data.size()));
    }
}

static void SetJpegCoding(jpeg_compress_struct &info, const JpegMetadata &metadata, int quality) {
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // The input's chroma sampling is kept. Gray turned colour has its only
    // colour in the thin painted corners, which halved chroma would smear.
    bool sameComponents = metadata.components == info.num_components;
    for (int c = 0; c < info.num_components && c < 3; c++) {
        info.comp_info[c].h_samp_factor = sameComponents ? metadata.sampling[c][0] : 1;
        info.comp_info[c].v_samp_factor = sameComponents ? metadata.sampling[c][1] : 1;
    }
    if (metadata.hasDensity) {
        info.density_unit = static_cast<UINT8>(metadata.densityUnit);
        info.X_density = static_cast<UINT16>(metadata.xDensity);
        info.Y_density = static_cast<UINT16>(metadata.yDensity);
    }
    // Progressive output keeps the whole image's coefficients in memory, as
    // optimised Huffman tables would; the latter are left off so that a
    // baseline file streams out row by row.
    if (metadata.progressive) jpeg_simple_progression(&info);
    SplitScansPastMcuLimit(info);
}

static bool WriteJpegHeader(JpegEncoder *encoder, FILE *file, const JpegHeader &header, const JpegMetadata &metadata,
                            int quality, Failure *failure) {
    jpeg_compress_struct &info = encoder->info;
    if (setjmp(encoder->error.jump)) return JpegFailed(encoder->error, FAILURE_CANNOT_WRITE, failure);
    jpeg_create_compress(&info);
    encoder->created = true;
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(header.width);
    info.image_height = static_cast<JDIMENSION>(header.height);
    bool gray = header.format.model == MODEL_GRAY;
    info.input_components = gray ? 1 : 3;
    info.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    SetJpegCoding(info, metadata, quality);
    jpeg_start_compress(&info, TRUE);
    WriteCopiedJpegMarkers(info, metadata);
    return true;
}

JpegEncoder *OpenJpegEncoder(FILE *file, const JpegHeader &header, const JpegMetadata &metadata, int quality,
                             Failure *failure) {
    JpegEncoder *encoder = new JpegEncoder();
    encoder->info.err = &encoder->error.manager;
    InitJpegErrors(encoder->error);
    if (!WriteJpegHeader(encoder, file, header, metadata, quality, failure)) {
        CloseJpegEncoder(encoder);
        return nullptr;
    }
    return encoder;
}

bool WriteJpegRow(JpegEncoder *encoder, const unsigned char *raw, Failure *failure) {
    if (setjmp(encoder->error.jump)) return JpegFailed(encoder->error, FAILURE_CANNOT_WRITE, failure);
    JSAMPROW row = const_cast<unsigned char *>(raw);
    jpeg_write_scanlines(&encoder->info, &row, 1);
    return true;
}

bool FinishJpegEncoding(JpegEncoder *encoder, Failure *failure) {
    if (setjmp(encoder->error.jump)) return JpegFailed(encoder->error, FAILURE_CANNOT_WRITE, failure);
    jpeg_finish_compress(&encoder->info);
    return true;
}

void CloseJpegEncoder(JpegEncoder *encoder) {
    if (encoder == nullptr) return;
    if (encoder->created) jpeg_destroy_compress(&encoder->info);
    delete encoder;
}

void SplitScansPastMcuLimit(jpeg_compress_struct &info) {
    const int kMaxBlocksInMcu = 10;  // C_MAX_BLOCKS_IN_MCU, in libjpeg's jpegint.h
    int blocks = 0;
    for (int c = 0; c < info.num_components; c++)
        blocks += info.comp_info[c].h_samp_factor * info.comp_info[c].v_samp_factor;
    if (info.num_components < 2 || blocks <= kMaxBlocksInMcu) return;
    // The script as given, or the one scan of every component libjpeg
    // would code.
    jpeg_scan_info whole = {};
    whole.comps_in_scan = info.num_components;
    for (int c = 0; c < info.num_components; c++) whole.component_index[c] = c;
    whole.Se = DCTSIZE2 - 1;
    const jpeg_scan_info *scans = info.scan_info != nullptr ? info.scan_info : &whole;
    int count = info.scan_info != nullptr ? info.num_scans : 1;
    int split = 0;
    for (int s = 0; s < count; s++) split += scans[s].comps_in_scan;
    jpeg_scan_info *script = static_cast<jpeg_scan_info *>((*info.mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(&info), JPOOL_PERMANENT, split * sizeof(jpeg_scan_info)));
    int n = 0;
    for (int s = 0; s < count; s++)
        for (int i = 0; i < scans[s].comps_in_scan; i++) {
            script[n] = scans[s];
            script[n].comps_in_scan = 1;
            script[n].component_index[0] = scans[s].component_index[i];
            n++;
        }
    info.scan_info = script;
    info.num_scans = split;
}

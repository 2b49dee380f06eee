// The checker's half of the differential check. Inputs and outputs are
// decoded here with libjpeg (a plain full jpeg_read_scanlines decode, and
// jpeg_read_coefficients), libpng's plain reader and libwebp's WebPDecode;
// roundcorners' own reading code is never used. The expected picture is the
// plug-in's FilterProc run on that full decode through the in-memory host of
// the native tests; the output is rounded by RoundCornersMain, the command
// itself.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/command/roundcorners.h"
#include "platform/test_hooks.h"
#include "plugin/host_interface.h"
#include "settings/settings.h"
#include "tests/common/memory_host.h"
#include "tests/differential/differential_internal.h"

enum FileKind { KIND_NONE, KIND_PNG, KIND_JPEG, KIND_WEBP };

// Gives the extension for the names of input and output files; a KIND_NONE file is named ".bin".
static const char *KindExtension(FileKind kind) {
    return kind == KIND_PNG ? "png" : kind == KIND_JPEG ? "jpg" : kind == KIND_WEBP ? "webp" : "bin";
}

// Sorts by leading bytes only: the first four bytes of the PNG signature, the JPEG start-of-image
// marker, or "RIFF" with "WEBP" at offset 8. Anything else is KIND_NONE, which DecodeFile reports
// as undecodable.
static FileKind KindOf(const std::vector<unsigned char> &bytes) {
    if (bytes.size() >= 8 && memcmp(bytes.data(), "\x89PNG", 4) == 0) return KIND_PNG;
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8) return KIND_JPEG;
    if (bytes.size() >= 12 && memcmp(bytes.data(), "RIFF", 4) == 0 && memcmp(bytes.data() + 8, "WEBP", 4) == 0)
        return KIND_WEBP;
    return KIND_NONE;
}

// A file decoded whole, and what of its coding the checks need.
struct Decoded {
    FileKind kind = KIND_NONE;
    // Holds 16-bit RGBA, four values per pixel. A CMYK JPEG gets only its width and height, with
    // no pixels.
    Picture picture;
    // Means a single component for JPEG and a gray colour type for PNG. It is never set for WebP.
    bool gray = false;
    bool cmyk = false;          // CMYK or YCCK: not decoded
    bool transparency = false;  // some pixel less than opaque
    // JPEG only.
    int components = 0, h[4] = {}, v[4] = {};
};

// ------------------------------------------------------------------- JPEG

// Warnings are counted by libjpeg (num_warnings) and kept, not printed.
static void JpegWarning(j_common_ptr cinfo, int level) {
    // Levels of zero and above are trace messages. Only level -1, a warning, is counted, and only
    // the first warning's text is formatted into the message buffer.
    if (level >= 0) return;
    JpegError *error = reinterpret_cast<JpegError *>(cinfo->err);
    if (cinfo->err->num_warnings++ == 0) (*cinfo->err->format_message)(cinfo, error->message);
}

// Both error hooks go through the shared JpegError. error_exit carries fatal errors, and
// emit_message keeps warnings quiet while libjpeg's num_warnings still counts them.
static void SetUpErrors(jpeg_decompress_struct *cinfo, JpegError *jerr) {
    cinfo->err = jpeg_std_error(&jerr->manager);
    jerr->manager.error_exit = JpegErrorExit;
    jerr->manager.emit_message = JpegWarning;
    jerr->message[0] = 0;
}

// Keeps the component count and up to four sampling factors, read straight from the header before
// any decompression starts.
static void NoteCoding(const jpeg_decompress_struct &cinfo, Decoded *out) {
    out->components = cinfo.num_components;
    for (int c = 0; c < cinfo.num_components && c < 4; c++) {
        out->h[c] = cinfo.comp_info[c].h_samp_factor;
        out->v[c] = cinfo.comp_info[c].v_samp_factor;
    }
}

// Does a full pixel decode to 16-bit RGBA. CMYK and YCCK files stop after the header, and any
// libjpeg warning fails the decode even when every row was read.
static bool DecodeJpeg(const std::vector<unsigned char> &bytes, Decoded *out, std::string *error) {
    jpeg_decompress_struct cinfo;
    JpegError jerr;
    SetUpErrors(&cinfo, &jerr);
    std::vector<unsigned char> row;
    // This is the landing point for a jump through jerr.jump. The row buffer is declared above it
    // so the jump never crosses its construction. The decompressor is destroyed here whatever
    // stage it reached.
    if (setjmp(jerr.jump)) {
        *error = std::string("libjpeg: ") + jerr.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    // TRUE makes a tables-only stream an error instead of returning without an image.
    jpeg_read_header(&cinfo, TRUE);
    NoteCoding(cinfo, out);
    out->picture.width = static_cast<int>(cinfo.image_width);
    out->picture.height = static_cast<int>(cinfo.image_height);
    // These colour spaces return success with no pixels, so callers must check cmyk before
    // touching picture.rgba.
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        out->cmyk = true;
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    out->gray = cinfo.num_components == 1;
    // Asking for gray or RGB output leaves upsampling and YCbCr conversion to libjpeg itself.
    cinfo.out_color_space = out->gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    Picture &p = out->picture;
    p.rgba.resize(static_cast<size_t>(p.width) * p.height * 4);
    row.resize(static_cast<size_t>(p.width) * cinfo.output_components);
    // Reads one scanline per call; output_scanline is the index of the row about to be read.
    while (cinfo.output_scanline < cinfo.output_height) {
        int y = static_cast<int>(cinfo.output_scanline);
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (int x = 0; x < p.width; x++) {
            uint16_t *px = p.At(x, y);
            // Gray output has one sample per pixel, copied to all three channels. Multiplying by
            // 257 maps 0..255 exactly onto 0..65535, since 255 * 257 = 65535.
            for (int ch = 0; ch < 3; ch++) px[ch] = static_cast<uint16_t>(row[x * cinfo.output_components + (out->gray ? 0 : ch)] * 257);
            px[3] = 65535;
        }
    }
    jpeg_finish_decompress(&cinfo);
    // A warning after a complete decode still counts as failure, reported with the first warning's
    // text that JpegWarning kept.
    int warnings = static_cast<int>(jerr.manager.num_warnings);
    jpeg_destroy_decompress(&cinfo);
    if (warnings > 0) {
        *error = std::string("libjpeg warns: ") + jerr.message;
        return false;
    }
    return true;
}

// A JPEG's quantised coefficients, as jpeg_read_coefficients gives them.
struct JpegBlocks {
    // One component's block grid, its sampling and its quantisation table. The coefficients are
    // flattened block after block in row-major order, 64 values each.
    struct Component {
        int h = 1, v = 1, columns = 0, rows = 0;
        UINT16 quant[DCTSIZE2] = {};
        std::vector<JCOEF> coefficients;
        // Finds a block by its index in the flat array. For example, with 40 columns, block column
        // 3 of row 2 starts at (2 * 40 + 3) * 64 = 5312.
        const JCOEF *Block(int column, int row) const {
            return &coefficients[(static_cast<size_t>(row) * columns + column) * DCTSIZE2];
        }
    };
    std::vector<Component> components;
    int maxH = 1, maxV = 1;
    unsigned int restartInterval = 0;
    bool progressive = false;
};

// Copies everything out of libjpeg's virtual block arrays, which live only until the decompressor
// is destroyed.
static void CopyBlocks(jpeg_decompress_struct *cinfo, jvirt_barray_ptr *arrays, JpegBlocks *out) {
    out->maxH = cinfo->max_h_samp_factor;
    out->maxV = cinfo->max_v_samp_factor;
    out->restartInterval = cinfo->restart_interval;
    out->progressive = cinfo->progressive_mode != 0;
    for (int c = 0; c < cinfo->num_components; c++) {
        jpeg_component_info &info = cinfo->comp_info[c];
        JpegBlocks::Component component;
        component.h = info.h_samp_factor;
        component.v = info.v_samp_factor;
        component.columns = static_cast<int>(info.width_in_blocks);
        component.rows = static_cast<int>(info.height_in_blocks);
        // Uses the table libjpeg saved with the component, or else the one its table number names.
        // If neither exists, the table stays all zeros.
        const JQUANT_TBL *table = info.quant_table ? info.quant_table : cinfo->quant_tbl_ptrs[info.quant_tbl_no];
        if (table != nullptr) memcpy(component.quant, table->quantval, sizeof component.quant);
        for (int row = 0; row < component.rows; row++) {
            // Asks for one block row at a time, read-only (FALSE), and appends its blocks in
            // column order, matching Block's indexing.
            JBLOCKARRAY blocks = (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo), arrays[c],
                                                                   static_cast<JDIMENSION>(row), 1, FALSE);
            for (int column = 0; column < component.columns; column++)
                component.coefficients.insert(component.coefficients.end(), blocks[0][column],
                                              blocks[0][column] + DCTSIZE2);
        }
        out->components.push_back(std::move(component));
    }
}

// Reads the quantised coefficients without inverse DCT. Unlike DecodeJpeg, it does not turn
// warnings into failure.
static bool ReadBlocks(const std::vector<unsigned char> &bytes, JpegBlocks *out, std::string *error) {
    jpeg_decompress_struct cinfo;
    JpegError jerr;
    SetUpErrors(&cinfo, &jerr);
    if (setjmp(jerr.jump)) {
        *error = std::string("libjpeg: ") + jerr.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Reads every scan of the file, progressive ones included, into virtual arrays owned by cinfo.
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&cinfo);
    CopyBlocks(&cinfo, arrays, out);
    // Runs only after CopyBlocks has taken its copy, because destroying the decompressor frees the
    // arrays.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Encodes picture with libjpeg, either with the coding of the JPEG file
// like (its quantisation tables, sampling and colour space: the blocks a
// changed block must equal; a gray one as YCbCr when colorSpace says so) or,
// when like is null, at quality 92 with components, sampling and colour
// space as given (a whole encode's reference loss).
static bool EncodeReference(const Picture &picture, const std::vector<unsigned char> *like, const JpegBlocks *shape,
                            int colorSpace, std::vector<unsigned char> *file, std::string *error) {
    // The decompressor is created even when like is null, so the error path and the normal path
    // destroy the same pair.
    jpeg_decompress_struct source;
    jpeg_compress_struct cinfo;
    JpegError jerr;  // one for both: either's error ends the encode
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    std::vector<unsigned char> row;
    SetUpErrors(&source, &jerr);
    // The compressor shares the same manager and jump buffer, so a fatal error in either structure
    // lands at the same setjmp.
    cinfo.err = &jerr.manager;
    jerr.manager.emit_message = [](j_common_ptr, int) {};  // tables too coarse for baseline: as the input's are
    // buffer starts null and is freed here too, since jpeg_mem_dest may already have allocated it.
    if (setjmp(jerr.jump)) {
        *error = std::string("libjpeg (reference): ") + jerr.message;
        jpeg_destroy_compress(&cinfo);
        jpeg_destroy_decompress(&source);
        free(buffer);
        return false;
    }
    jpeg_create_decompress(&source);
    jpeg_create_compress(&cinfo);
    // libjpeg allocates buffer and sets size while compressing. They are copied into file and then
    // freed.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    int components;
    if (like != nullptr) {
        jpeg_mem_src(&source, like->data(), static_cast<unsigned long>(like->size()));
        jpeg_read_header(&source, TRUE);
        // Copies the input's quantisation tables, sampling factors and colour space into the
        // compressor, so the reference blocks share the input's coding.
        jpeg_copy_critical_parameters(&source, &cinfo);
        // Used when a gray input gains colour. Setting the YCbCr colour space gives three
        // components with default sampling, which the loop then overrides to 1x1, each using the
        // gray's table.
        if (colorSpace == JCS_YCbCr && source.num_components == 1) {
            // A gray file gaining colour: YCbCr without subsampling, every
            // component with the gray's table.
            int table = source.comp_info[0].quant_tbl_no;
            jpeg_set_colorspace(&cinfo, JCS_YCbCr);
            for (int c = 0; c < 3; c++) {
                cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
                cinfo.comp_info[c].quant_tbl_no = table;
            }
        }
        // Leaves this as the compressor's component count, which decides whether rows are fed as
        // one gray sample or three RGB samples per pixel.
        components = cinfo.num_components;
    } else {
        // Takes the component count and sampling factors from the output file being judged, so the
        // reference loses detail the same way that file's sampling does.
        components = static_cast<int>(shape->components.size());
        cinfo.image_width = static_cast<JDIMENSION>(picture.width);
        cinfo.image_height = static_cast<JDIMENSION>(picture.height);
        cinfo.input_components = components;
        cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        // Defaults come first, because jpeg_set_colorspace and jpeg_set_quality build on them.
        // Quality 92 is forced to baseline by TRUE.
        jpeg_set_defaults(&cinfo);
        jpeg_set_colorspace(&cinfo, static_cast<J_COLOR_SPACE>(colorSpace));
        jpeg_set_quality(&cinfo, 92, TRUE);
        for (int c = 0; c < components; c++) {
            cinfo.comp_info[c].h_samp_factor = shape->components[c].h;
            cinfo.comp_info[c].v_samp_factor = shape->components[c].v;
        }
    }
    // Set again after either branch, so input rows are always gray or RGB and libjpeg converts
    // them to the file's colour space.
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Blocks per MCU past libjpeg's interleaving limit: a scan per component.
    std::vector<jpeg_scan_info> scans;
    int blocks = 0;
    // Counts blocks per interleaved MCU as the sum of h * v. For example, 2x2 luma with two 1x1
    // chroma gives 6, but 4x4 luma gives 18, which is over libjpeg's limit of ten.
    for (int c = 0; c < components; c++) blocks += cinfo.comp_info[c].h_samp_factor * cinfo.comp_info[c].v_samp_factor;
    if (blocks > 10) {
        for (int c = 0; c < components; c++) {
            // A zero-filled scan has Ss 0 and no successive approximation. With Se 63 it is a full
            // sequential scan of one component. The vector must outlive jpeg_finish_compress,
            // which it does.
            jpeg_scan_info s = {};
            s.comps_in_scan = 1;
            s.component_index[0] = c;
            s.Se = 63;
            scans.push_back(s);
        }
        cinfo.scan_info = scans.data();
        cinfo.num_scans = components;
    }
    jpeg_start_compress(&cinfo, TRUE);
    row.resize(static_cast<size_t>(picture.width) * components);
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint16_t *px = picture.At(0, static_cast<int>(cinfo.next_scanline));
        // Takes the first one or three channels of each RGBA pixel. The targets built by the
        // checks hold multiples of 257, so dividing by 257 gives back their 8-bit values exactly.
        for (int x = 0; x < picture.width; x++)
            for (int c = 0; c < components; c++) row[static_cast<size_t>(x) * components + c] = static_cast<unsigned char>(px[x * 4 + c] / 257);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    jpeg_destroy_decompress(&source);
    // The compressed bytes are copied out, and libjpeg's buffer is released with free.
    file->assign(buffer, buffer + size);
    free(buffer);
    return true;
}

// -------------------------------------------------------------------- PNG

struct PngErrors {
    // Reached through png_get_error_ptr. message holds the fatal error and warnings holds the
    // first warning.
    jmp_buf jump;
    std::string message, warnings;
};

// libpng's error callback must not return, so it records the text and jumps back to DecodePng's
// setjmp.
static void PngError(png_structp png, png_const_charp message) {
    PngErrors *errors = static_cast<PngErrors *>(png_get_error_ptr(png));
    errors->message = message;
    longjmp(errors->jump, 1);
}

// Keeps only the first warning. DecodePng fails on it after the image has been read.
static void PngWarning(png_structp png, png_const_charp message) {
    PngErrors *errors = static_cast<PngErrors *>(png_get_error_ptr(png));
    if (errors->warnings.empty()) errors->warnings = message;
}

// A read cursor over the bytes in memory; at is the offset of the next byte to hand to libpng.
struct MemoryReader {
    const std::vector<unsigned char> *bytes;
    size_t at;
};

static void ReadFromMemory(png_structp png, png_bytep data, png_size_t length) {
    MemoryReader *reader = static_cast<MemoryReader *>(png_get_io_ptr(png));
    // png_error jumps away, so the copy below never runs for a request past the end of the bytes.
    if (reader->at + length > reader->bytes->size()) png_error(png, "past the end of the file");
    memcpy(data, reader->bytes->data() + reader->at, length);
    reader->at += length;
}

// libpng's plain reader, every colour type expanded to RGBA at 16 bits by
// libpng itself (palette, tRNS, low depths, gray).
static bool DecodePng(const std::vector<unsigned char> &bytes, Decoded *out, std::string *error) {
    // errors and reader are passed to libpng by address, so both must stay alive for the whole
    // decode.
    PngErrors errors;
    MemoryReader reader = {&bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
    // If the read struct could not be made, there is no info struct either. The branch below then
    // fails with an empty libpng message.
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<unsigned char> image;
    std::vector<png_bytep> rows;
    // Every later png_error or PngError lands here; png_destroy_read_struct accepts the null
    // pointers of a failed creation.
    if (info == nullptr || setjmp(errors.jump)) {
        *error = "libpng: " + errors.message;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_read_info(png, info);
    int colorType = png_get_color_type(png, info);
    // Notes whether a tRNS chunk exists before expansion, because png_set_expand turns it into an
    // alpha channel.
    bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // gray records the file's own colour type, even though the pixels are widened to RGB below.
    out->gray = colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
    // Expands palette, low bit depths and tRNS, then widens to 16 bits and copies gray into RGB.
    png_set_expand(png);
    png_set_expand_16(png);
    png_set_gray_to_rgb(png);
    // Adds an opaque 16-bit alpha only when neither an alpha channel nor tRNS will provide one, so
    // every row ends up with four channels.
    if (!(colorType & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    // Lets png_read_image de-interlace Adam7 files by running its passes itself.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    Picture &p = out->picture;
    p.width = static_cast<int>(png_get_image_width(png, info));
    p.height = static_cast<int>(png_get_image_height(png, info));
    size_t rowBytes = png_get_rowbytes(png, info);
    // Checks that the transforms gave four channels of two bytes each. For example, a width of 100
    // must give 800 row bytes.
    if (rowBytes != static_cast<size_t>(p.width) * 8) png_error(png, "not expanded to RGBA at 16 bits");
    image.resize(rowBytes * p.height);
    // Each row pointer points into the single image buffer, one rowBytes apart.
    for (int y = 0; y < p.height; y++) rows.push_back(&image[rowBytes * y]);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    p.rgba.resize(static_cast<size_t>(p.width) * p.height * 4);
    // 16-bit PNG samples are big-endian, so the high byte comes first.
    for (size_t i = 0; i < p.rgba.size(); i++) p.rgba[i] = static_cast<uint16_t>(image[2 * i] << 8 | image[2 * i + 1]);
    // A warning fails the decode only after the whole image has been read and the libpng structs
    // freed.
    if (!errors.warnings.empty()) {
        *error = "libpng warns: " + errors.warnings;
        return false;
    }
    return true;
}

// ------------------------------------------------------------------- WebP

static bool DecodeWebp(const std::vector<unsigned char> &bytes, Decoded *out, std::string *error) {
    int width = 0, height = 0;
    // libwebp returns 8-bit RGBA in a buffer it owns, which must be released with WebPFree. gray
    // is never set for WebP.
    uint8_t *rgba = WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height);
    if (rgba == nullptr) {
        *error = "libwebp cannot decode it";
        return false;
    }
    Picture &p = out->picture;
    p.width = width;
    p.height = height;
    p.rgba.resize(static_cast<size_t>(width) * height * 4);
    // Scales 0..255 to 0..65535 by 257, so every value from WebP is a multiple of 257.
    for (size_t i = 0; i < p.rgba.size(); i++) p.rgba[i] = static_cast<uint16_t>(rgba[i] * 257);
    WebPFree(rgba);
    return true;
}

// Dispatches on the magic bytes and sets kind even when decoding fails. A CMYK JPEG succeeds
// without pixels and gets no transparency scan.
static bool DecodeFile(const std::vector<unsigned char> &bytes, Decoded *out, std::string *error) {
    out->kind = KindOf(bytes);
    bool ok = out->kind == KIND_PNG    ? DecodePng(bytes, out, error)
              : out->kind == KIND_JPEG ? DecodeJpeg(bytes, out, error)
              : out->kind == KIND_WEBP ? DecodeWebp(bytes, out, error)
                                       : (*error = "not a PNG, JPEG or WebP file", false);
    if (ok && !out->cmyk)
        for (size_t i = 3; i < out->picture.rgba.size(); i += 4) out->transparency |= out->picture.rgba[i] != 65535;
    return ok;
}

// ------------------------------------------------------- the expected result

static int Round8(uint16_t v) { return (v + 128) / 257; }

// Everything the plug-in is expected to produce for one pass, worked out before the command runs.
struct Expected {
    bool refused = false;   // the plug-in refuses a radius: the command must fail
    Image host;             // the 8-bit picture the plug-in is lent (blue, green, red)
    Image result;           // with transparent corners: the black background's
    Image white;            // with transparent corners: the white background's
    int radius[4] = {};     // top-left, top-right, bottom-right, bottom-left
};

// --radius as the manual has it: values by commas or spaces, pixels, "max"
// (half the shorter side) or N% of the shorter side, both rounded down,
// spread over the corners as CSS border-radius spreads them.
static void CornerRadii(const std::string &text, int width, int height, int radius[4]) {
    // shorter is the base for both "max" and percentages. For example, 300 x 200 gives 100 for
    // "max" and 20 for "10%", since 200 * 10 / 100 = 20.
    int shorter = std::min(width, height);
    std::vector<int> values;
    size_t at = 0;
    while (at < text.size()) {
        // Each comma or space ends a token. Every piece between separators becomes a value,
        // including an empty piece.
        size_t end = text.find_first_of(", ", at);
        if (end == std::string::npos) end = text.size();
        std::string value = text.substr(at, end - at);
        // Percentages use atoi, which reads the leading digits of "25%" as 25. Plain values also
        // use atoi, so a non-numeric token gives 0.
        if (value == "max") values.push_back(shorter / 2);
        else if (!value.empty() && value.back() == '%') values.push_back(shorter * atoi(value.c_str()) / 100);
        else values.push_back(atoi(value.c_str()));
        // Steps past the separator. After the last token this moves at past the end of the text
        // and ends the loop.
        at = end + 1;
    }
    // Each row maps a value count to the value each corner takes, in the order top-left,
    // top-right, bottom-right, bottom-left. For example, "5 10" gives 5, 10, 5, 10, and three
    // values give the second to both top-right and bottom-left.
    static const int spread[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}};
    for (int corner = 0; corner < 4; corner++) radius[corner] = values[spread[values.size() - 1][corner]];
}

// A pixel's corner by its quadrant; the middle column and row of an odd
// side go to the left and top corners.
static int CornerOf(int x, int y, int width, int height) {
    // For example, a width of 5 gives (5 + 1) / 2 = 3, so columns 0 to 2 count as left. The corner
    // numbers follow the order of the radius array.
    bool left = x < (width + 1) / 2, top = y < (height + 1) / 2;
    return top ? (left ? 0 : 1) : (left ? 3 : 2);
}

static void WriteSettings(const std::string &dir, int radius, bool smooth, uint32_t rgb) {
    // Every other setting is left zeroed. Only the radius, the smooth flag and the background are
    // set.
    FilterSettings settings = {};
    settings.radius = radius;
    settings.smooth = smooth ? 1 : 0;
    settings.background = (rgb >> 16 & 0xFF) | (rgb & 0xFF00) | (rgb & 0xFF) << 16;  // COLORREF is 0x00BBGGRR
    // Written into the directory later passed to RunFilterOn. If it cannot be written, the checker
    // aborts instead of checking against stale settings.
    FILE *file = fopen((dir + SETTINGS_FILE_NAME).c_str(), "wb");
    if (file == nullptr || fwrite(&settings, sizeof settings, 1, file) != 1) abort();
    fclose(file);
}

// The plug-in over the whole picture once for each distinct radius, each
// corner taken from its own radius's run.
static Image RunPlugin(const Image &host, const int radius[4], bool smooth, uint32_t background, const std::string &dir,
                       bool *refused) {
    // Starts from the host picture, so corners whose radius is zero or less keep their host
    // pixels.
    Image result = host;
    // Keys the plug-in's outputs by radius, so equal radii on several corners share one run.
    std::map<int, Image> runs;
    for (int corner = 0; corner < 4; corner++) {
        int r = radius[corner];
        // Skips zero and negative radii, and radii that have already been run.
        if (r <= 0 || runs.count(r)) continue;
        WriteSettings(dir, r, smooth, background);
        // Each run gets a fresh host holding a copy of the original picture, so one run's changes
        // never feed the next.
        MemoryHost memory;
        memory.image = host;
        // Any return other than 1 marks the radius as refused. The run's picture is still stored,
        // so the copy below stays defined.
        if (RunFilterOn(FilterProc, memory, reinterpret_cast<HWND>(1), dir) != 1) *refused = true;
        runs[r] = memory.image;
    }
    for (int y = 0; y < host.height; y++)
        for (int x = 0; x < host.width; x++) {
            // Each pixel takes its colour from the run for the radius of the quadrant it falls in.
            int r = radius[CornerOf(x, y, host.width, host.height)];
            // Copies three bytes, the blue, green and red of one pixel, from that run.
            if (r > 0) memcpy(result.Pixel(x, y), runs[r].Pixel(x, y), 3);
        }
    return result;
}

// dir is the plug-in's own directory, kept apart from the command's settings directory, which
// RunPass passes separately.
static Expected Expect(const Picture &input, const PassOptions &o, const std::string &dir) {
    Expected e;
    e.host = BlankImage(input.width, input.height);
    // Round8 rounds 16 bits to the nearest 8-bit value: (v + 128) / 257, so 129 gives 1 and 128
    // gives 0, and any x * 257 gives back x. The red of the RGBA input goes to byte 2 of the
    // host's blue-green-red pixel.
    for (int y = 0; y < input.height; y++)
        for (int x = 0; x < input.width; x++)
            for (int ch = 0; ch < 3; ch++) e.host.Pixel(x, y)[2 - ch] = static_cast<unsigned char>(Round8(input.At(x, y)[ch]));
    // Radii are resolved against the input's own size, as the command resolves --radius.
    CornerRadii(o.radius, input.width, input.height, e.radius);
    // Transparent corners run twice, on black and on white. A background that shows through
    // differs between the two runs, which reveals its share in each pixel.
    if (o.transparent) {
        // Both runs report into the same refused flag, so a refusal by either makes the pass one
        // that must be refused.
        e.result = RunPlugin(e.host, e.radius, o.smooth, 0x000000, dir, &e.refused);
        e.white = RunPlugin(e.host, e.radius, o.smooth, 0xFFFFFF, dir, &e.refused);
    } else {
        e.result = RunPlugin(e.host, e.radius, o.smooth, o.background, dir, &e.refused);
    }
    ResetPlatformRecords();  // the plug-in's messages, not kept over thousands of cases
    return e;
}

// ------------------------------------------------------------------ checks

static std::string Format(const char *format, ...) {
    // Longer results are cut to 1023 characters by vsnprintf.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Indexed by channel - 1 in messages, because the comparison loops step channel once more after
// the mismatch that stops them.
static const char *kChannel[] = {"red", "green", "blue", "alpha"};

// A lossless output (PNG, lossless WebP): every pixel the plug-in left
// alone is the input's, exactly (at 8 bits for WebP); every changed pixel
// the plug-in's value with the input's alpha; with transparent corners,
// alpha 255 - the background's share and the colour un-blended.
static std::string CheckLossless(const Picture &in, const Picture &out, const Expected &e, bool transparent,
                                 bool eightBit) {
    // Walks the input's size. RunPass has already made sure the output has the same width and
    // height.
    for (int y = 0; y < in.height; y++)
        for (int x = 0; x < in.width; x++) {
            const uint16_t *a = in.At(x, y), *b = out.At(x, y);
            const unsigned char *h = e.host.Pixel(x, y), *r = e.result.Pixel(x, y);
            // A pixel counts as changed if the black-background run differs from the host, or, for
            // transparent corners, if the white run does.
            bool changed = memcmp(h, r, 3) != 0 || (transparent && memcmp(h, e.white.Pixel(x, y), 3) != 0);
            const char *why = nullptr;
            int channel = 0, want = 0, got = 0;
            // An unchanged pixel must be the input's in all four channels. For WebP the input is
            // first rounded to 8 bits and then scaled back by 257.
            if (!changed) {
                for (channel = 0; channel < 4 && why == nullptr; channel++) {
                    want = eightBit ? Round8(a[channel]) * 257 : a[channel];
                    got = b[channel];
                    if (want != got) why = "a pixel the plug-in did not change";
                }
            } else if (a[3] == 0) {
                // Fully transparent in the input: its alpha stays 0; what its
                // colour becomes is no one's to see.
                if (b[3] != 0) why = "a transparent pixel", channel = 4, want = 0, got = b[3];
            } else if (!transparent) {
                for (channel = 0; channel < 4 && why == nullptr; channel++) {
                    // The plug-in's colour (host byte order reversed) at 16 bits, with the input's
                    // alpha, rounded to 8 bits for WebP.
                    want = channel < 3 ? r[2 - channel] * 257 : eightBit ? Round8(a[3]) * 257 : a[3];
                    got = b[channel];
                    if (want != got) why = "a pixel the plug-in changed";
                }
            } else if (a[3] == 65535) {
                const unsigned char *w = e.white.Pixel(x, y);
                // The background's share is the rounded mean difference between the white and
                // black runs. For example, black 100 and white 160 in every channel gives (180 +
                // 1) / 3 = 60, so the alpha must be 195, give or take 1.
                int share = ((w[0] - r[0]) + (w[1] - r[1]) + (w[2] - r[2]) + 1) / 3;
                int alpha = Round8(b[3]);
                channel = 4, want = 255 - share, got = alpha;
                if (abs(alpha - want) > 1) {
                    why = "the alpha of a transparent corner (8 bits)";
                } else {
                    // Below an alpha of 32, un-blending magnifies rounding too much, so the colour
                    // is not checked.
                    for (channel = 0; channel < 3 && why == nullptr && alpha >= 32; channel++) {
                        // Un-blends the black-background result: colour = black * 255 / alpha,
                        // rounded. For example, 100 at alpha 195 gives (25500 + 97) / 195 = 131,
                        // with a tolerance of 255 / 195 + 2 = 3.
                        want = std::min(255, (r[2 - channel] * 255 + alpha / 2) / alpha);
                        got = Round8(b[channel]);
                        if (abs(want - got) > 255 / alpha + 2) why = "the colour of a transparent corner (8 bits)";
                    }
                }
            }
            // Reports the first failing pixel only, with the input's 16-bit values for context.
            if (why != nullptr)
                return Format("%s differs at row %d, column %d, %s: expected %d, got %d (input %d %d %d %d)", why, y,
                              x, kChannel[std::max(0, channel - 1)], want, got, a[0], a[1], a[2], a[3]);
        }
    return "";
}

// A JPEG encoded whole: no row further from the expected picture than
// libjpeg's own encode at quality 92 with the output's sampling is, by a
// margin (a row taken from elsewhere is far off).
static std::string CheckWholeJpeg(const std::vector<unsigned char> &output, const Picture &out, const Expected &e) {
    // Reads the output's own components and sampling, so the reference encode is built to the same
    // shape.
    JpegBlocks shape;
    std::string error;
    if (!ReadBlocks(output, &shape, &error)) return error;
    Picture target;
    target.width = e.result.width;
    target.height = e.result.height;
    target.rgba.resize(static_cast<size_t>(target.width) * target.height * 4);
    // The expected picture is the black-background result at 16 bits. --transparent to JPEG is
    // refused before any check runs.
    for (int y = 0; y < target.height; y++)
        for (int x = 0; x < target.width; x++)
            for (int ch = 0; ch < 3; ch++) target.At(x, y)[ch] = static_cast<uint16_t>(e.result.Pixel(x, y)[2 - ch] * 257);
    std::vector<unsigned char> reference;
    Decoded decodedReference;
    // One component gets a gray reference, and anything else gets YCbCr.
    int space = shape.components.size() == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    // The reference is decoded through DecodeJpeg as well, so a warning while decoding it also
    // fails the check.
    if (!EncodeReference(target, nullptr, &shape, space, &reference, &error) ||
        !DecodeJpeg(reference, &decodedReference, &error))
        return "the reference encode failed: " + error;
    for (int y = 0; y < target.height; y++) {
        long ours = 0, theirs = 0;
        int worstX = 0, worstChannel = 0, worst = -1;
        for (int x = 0; x < target.width; x++)
            for (int ch = 0; ch < 3; ch++) {
                // Errors are summed per row, at 8 bits, against the expected picture for both the
                // output and the reference.
                int want = target.At(x, y)[ch] / 257;
                int d = abs(out.At(x, y)[ch] / 257 - want);
                ours += d;
                theirs += abs(decodedReference.picture.At(x, y)[ch] / 257 - want);
                // Remembers the row's worst sample, used only to make the message useful.
                if (d > worst) worst = d, worstX = x, worstChannel = ch;
            }
        long samples = 3L * target.width;
        // Allows one and a half times the reference's error plus 6 per sample. For example, a row
        // 100 pixels wide has 300 samples, so a reference error of 600 allows up to 900 + 1800 =
        // 2700.
        if (ours > theirs * 3 / 2 + 6 * samples)
            return Format("row %d is off: mean difference %.1f where libjpeg's own encode has %.1f; worst at column "
                          "%d, %s: expected %d, got %d",
                          y, static_cast<double>(ours) / samples, static_cast<double>(theirs) / samples, worstX,
                          kChannel[worstChannel], target.At(worstX, y)[worstChannel] / 257,
                          out.At(worstX, y)[worstChannel] / 257);
    }
    return "";
}

// Whether block (column, row) of a component sampled h x v (of maxH x maxV)
// covers a pixel the plug-in changed.
static bool CoversChange(const Expected &e, int maxH, int maxV, int h, int v, int column, int row) {
    // A block's footprint in pixels is 8 * maxH / h by 8 * maxV / v. For example, 1x1 chroma under
    // 2x2 luma covers 16 by 16 pixels, and the luma blocks cover 8 by 8.
    int bw = DCTSIZE * maxH / h, bh = DCTSIZE * maxV / v;
    // Both loops stop at the picture's edge, so padding blocks past it cover only the pixels that
    // really exist.
    for (int y = row * bh; y < (row + 1) * bh && y < e.host.height; y++)
        for (int x = column * bw; x < (column + 1) * bw && x < e.host.width; x++)
            if (memcmp(e.host.Pixel(x, y), e.result.Pixel(x, y), 3) != 0) return true;
    return false;
}

// A JPEG kept as JPEG: the input's tables, sampling and restart interval;
// every block that covers no changed pixel the input's, coefficient for
// coefficient; every block that does, libjpeg's encode of the expected
// picture with the input's coding. A gray input whose corners gained
// colour is YCbCr without subsampling, every component with the gray's
// table: its gray as luma and neutral chroma (all zero) outside the changes.
static std::string CheckKeptJpeg(const std::vector<unsigned char> &input, const std::vector<unsigned char> &output,
                                 const Expected &e) {
    // Reads the input and output at coefficient level, with no inverse DCT, so blocks that were
    // kept can be compared exactly.
    JpegBlocks in, out, reference;
    std::string error;
    if (!ReadBlocks(input, &in, &error) || !ReadBlocks(output, &out, &error)) return error;
    // The only change allowed in component count is a gray input that became three components.
    bool grayToColour = in.components.size() == 1 && out.components.size() == 3;
    if (!grayToColour && out.components.size() != in.components.size())
        return Format("%zu components where the input has %zu", out.components.size(), in.components.size());
    Picture target;
    target.width = e.result.width;
    target.height = e.result.height;
    target.rgba.resize(static_cast<size_t>(target.width) * target.height * 4);
    // The target is the expected picture, which the reference encode below codes with the input's
    // own tables.
    for (int y = 0; y < target.height; y++)
        for (int x = 0; x < target.width; x++)
            for (int ch = 0; ch < 3; ch++) target.At(x, y)[ch] = static_cast<uint16_t>(e.result.Pixel(x, y)[2 - ch] * 257);
    std::vector<unsigned char> encoded;
    // Passing 0 matches no colour space that EncodeReference acts on, so the input's coding is
    // used as copied. JCS_YCbCr asks for the gray-to-colour layout.
    if (!EncodeReference(target, &input, nullptr, grayToColour ? JCS_YCbCr : 0, &encoded, &error) ||
        !ReadBlocks(encoded, &reference, &error))
        return "the reference encode failed: " + error;
    // The restart interval is checked after the reference is encoded, so a failed reference encode
    // is reported first.
    if (out.restartInterval != in.restartInterval)
        return Format("restart interval %u where the input's is %u", out.restartInterval, in.restartInterval);
    // Neutral chroma is all-zero coefficients, which is what a gray-to-colour output's chroma must
    // be outside the changes.
    static const JCOEF zero[DCTSIZE2] = {};
    for (size_t c = 0; c < out.components.size(); c++) {
        const JpegBlocks::Component &o = out.components[c];
        // In the gray-to-colour case every output component is compared with the gray component's
        // table and blocks.
        const JpegBlocks::Component &i = in.components[grayToColour ? 0 : c];
        if (grayToColour ? (o.h != 1 || o.v != 1) : (o.h != i.h || o.v != i.v))
            return Format("component %zu sampled %dx%d where %dx%d was expected", c, o.h, o.v,
                          grayToColour ? 1 : i.h, grayToColour ? 1 : i.v);
        // memcmp has found a difference, so the scan below stops at the first value that differs.
        if (memcmp(o.quant, i.quant, sizeof o.quant) != 0) {
            int k = 0;
            while (o.quant[k] == i.quant[k]) k++;
            return Format("component %zu's quantisation table differs: value %d is %d where the input's is %d", c, k,
                          o.quant[k], i.quant[k]);
        }
        // Walks the output's own block grid. Its sampling matches the input's or is 1x1, so the
        // grids line up with the input's blocks.
        for (int row = 0; row < o.rows; row++)
            for (int column = 0; column < o.columns; column++) {
                // Coverage uses the output's maximum sampling factors, which for gray-to-colour
                // are 1x1.
                bool covers = CoversChange(e, out.maxH, out.maxV, o.h, o.v, column, row);
                // A block that covers a change must equal the reference. An uncovered block must
                // equal the input, or be zero for added chroma.
                const JCOEF *want = covers                   ? reference.components[c].Block(column, row)
                                    : grayToColour && c > 0 ? zero
                                                            : i.Block(column, row);
                const JCOEF *got = o.Block(column, row);
                for (int k = 0; k < DCTSIZE2; k++)
                    if (got[k] != want[k])
                        return Format("component %zu, block row %d, column %d (%s): coefficient %d is %d where %d "
                                      "was expected",
                                      c, row, column,
                                      covers ? "covering a change: libjpeg's encode with the input's tables"
                                             : "covering no change: the input's",
                                      k, got[k], want[k]);
            }
    }
    return "";
}

// ------------------------------------------------------------------ a pass

static std::vector<unsigned char> ReadFile(const std::string &path) {
    // A missing file gives an empty vector, which the callers read as no output.
    std::vector<unsigned char> bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    // Reads in 64 KiB pieces until fread returns zero.
    unsigned char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(file);
    return bytes;
}

static bool WriteFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    // An empty vector still creates an empty file. Success requires both the write and the close
    // to succeed.
    bool ok = file != nullptr && (bytes.empty() || fwrite(bytes.data(), bytes.size(), 1, file) == 1);
    return file != nullptr && fclose(file) == 0 && ok;
}

static std::vector<std::string> Arguments(const PassOptions &o, const std::string &input, const std::string &output,
                                          const std::string &settingsDir) {
    // The first four arguments are always program, input, "-o" and output. EmitPass relies on this
    // when it skips them.
    std::vector<std::string> args = {"roundcorners", input, "-o", output};
    // Only real passes point the command at their own settings directory with one job. Emitted and
    // replayed commands leave both out.
    if (!settingsDir.empty()) args.insert(args.end(), {"--settings-dir", settingsDir, "-j", "1"});
    // The background is written as six upper-case hex digits. For example, 0xFFFFFF becomes
    // "FFFFFF".
    args.insert(args.end(), {"--radius", o.radius, "--background", Format("%06X", o.background),
                             o.smooth ? "--smooth" : "--no-smooth"});
    if (o.transparent) args.push_back("--transparent");
    if (o.recompress) args.push_back("--recompress");
    // The output's kind reaches the command only through the output file's extension, plus
    // --lossless for WebP.
    if (o.output == OUTPUT_WEBP) args.push_back("--lossless");
    return args;
}

static FileKind OutputKindOf(const PassOptions &o, FileKind input) {
    // Any value other than same, PNG or JPEG gives WebP.
    return o.output == OUTPUT_SAME ? input : o.output == OUTPUT_PNG ? KIND_PNG : o.output == OUTPUT_JPEG ? KIND_JPEG : KIND_WEBP;
}

// failure holds the first problem found. output holds the bytes written, and is empty when the
// command wrote nothing.
struct PassOutcome {
    std::string failure;  // empty when the pass holds
    std::vector<unsigned char> output;
};

static PassOutcome RunPass(const std::vector<unsigned char> &input, const Decoded &in, const PassOptions &o,
                           const std::string &dir) {
    // dir is used as a plain prefix, so it must end in a path separator.
    PassOutcome outcome;
    FileKind outputKind = OutputKindOf(o, in.kind);
    std::string inputPath = dir + "input." + KindExtension(in.kind);
    std::string outputPath = dir + "output." + KindExtension(outputKind);
    // Removes a previous pass's output, so the existence check below reflects only this run.
    unlink(outputPath.c_str());
    if (!WriteFile(inputPath, input)) {
        outcome.failure = "cannot write " + inputPath;
        return outcome;
    }
    Expected e;
    // CMYK inputs have no pixels, so no expected picture is made for them and e stays default.
    if (!in.cmyk) e = Expect(in.picture, o, dir + "plugin/");
    // Lists the reasons the command must refuse, in priority order. The first that applies names
    // the refusal.
    std::string refusal = in.cmyk                                               ? "a CMYK JPEG"
                          : e.refused                                           ? "a radius the plug-in refuses"
                          : outputKind == KIND_JPEG && o.transparent            ? "--transparent to JPEG"
                          : outputKind == KIND_JPEG && in.transparency          ? "transparency to JPEG"
                                                                                : "";
    std::vector<std::string> args = Arguments(o, inputPath, outputPath, dir + "settings/");
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    char *errText = nullptr, *outText = nullptr;
    size_t errSize = 0, outSize = 0;
    // The command's standard output and error go to memory streams. Closing the streams is what
    // makes errText and outText valid.
    FILE *err = open_memstream(&errText, &errSize), *out = open_memstream(&outText, &outSize);
    // Runs the command in-process with its own argument vector and the checker's stdin.
    int status = RoundCornersMain(static_cast<int>(args.size()), argv.data(), stdin, out, err);
    fclose(err);
    fclose(out);
    std::string messages = errText ? errText : "";
    free(errText);
    free(outText);
    outcome.output = ReadFile(outputPath);
    // access checks for the file's existence, since an empty output file would give empty bytes
    // just as a missing one does.
    bool written = access(outputPath.c_str(), F_OK) == 0;
    if (!refusal.empty()) {
        // A refusal must give a non-zero status, write no file and say something on the error
        // stream.
        if (status == 0 || written || messages.empty())
            outcome.failure = Format("%s should be refused, but the status is %d, %s, messages: %s", refusal.c_str(),
                                     status, written ? "an output was written" : "no output", messages.c_str());
        return outcome;
    }
    if (status != 0 || !written) {
        outcome.failure = Format("refused with status %d: %s", status, messages.c_str());
        return outcome;
    }
    Decoded result;
    std::string error;
    // The output is read back with the same independent decoders as the input.
    if (!DecodeFile(outcome.output, &result, &error)) {
        outcome.failure = "the output does not decode: " + error;
        return outcome;
    }
    if (result.kind != outputKind || result.picture.width != in.picture.width ||
        result.picture.height != in.picture.height) {
        outcome.failure = Format("the output is a %s of %d x %d where a %s of %d x %d was asked", KindExtension(result.kind),
                                 result.picture.width, result.picture.height, KindExtension(outputKind),
                                 in.picture.width, in.picture.height);
        return outcome;
    }
    // If the messages mention being "encoded again", a JPEG-to-JPEG pass is sent to the
    // whole-encode check instead of the block-for-block one.
    bool wholeNote = messages.find("encoded again") != std::string::npos;
    // PNG and WebP outputs are checked pixel by pixel. WebP is compared at 8 bits.
    if (outputKind != KIND_JPEG) {
        outcome.failure = CheckLossless(in.picture, result.picture, e, o.transparent, outputKind == KIND_WEBP);
    } else if (in.kind == KIND_JPEG && !o.recompress && !wholeNote) {
        outcome.failure = CheckKeptJpeg(input, outcome.output, e);
    } else {
        outcome.failure = CheckWholeJpeg(outcome.output, result.picture, e);
    }
    // Any text on the error stream fails a pass that otherwise checks out.
    if (outcome.failure.empty() && !messages.empty()) outcome.failure = "unexpected messages: " + messages;
    return outcome;
}

// Errors are ignored, so a directory that already exists is fine.
static void MakeDir(const std::string &path) { mkdir(path.c_str(), 0700); }

// One line of cases.tsv: the input's name, the output's extension, then the
// options as the command takes them, tab-separated.
static void EmitPass(const std::string &dir, const DifferentialCase &c, int pass, const std::vector<unsigned char> &file,
                     FileKind inputKind, FileKind outputKind, const PassOptions &o) {
    // The file name carries the seed and the 1-based pass number, with the input's extension.
    std::string name = Format("seed-%llu-pass-%d.%s", static_cast<unsigned long long>(c.seed), pass, KindExtension(inputKind));
    WriteFile(dir + name, file);
    // Empty output and settings paths keep the settings directory and -j out of the emitted
    // options.
    std::vector<std::string> args = Arguments(o, name, "", "");
    std::string line = name + "\t" + KindExtension(outputKind);
    // Skips the program, input, "-o" and output, so the line carries only the options.
    for (size_t i = 4; i < args.size(); i++) line += "\t" + args[i];
    // Each pass adds one line to cases.tsv. If the list cannot be opened, the line is silently
    // skipped.
    if (FILE *list = fopen((dir + "cases.tsv").c_str(), "a")) {
        fprintf(list, "%s\n", line.c_str());
        fclose(list);
    }
}

static std::string ReplayCommand(const PassOptions &o, const std::string &input, FileKind outputKind) {
    std::string command;
    // Wraps each argument in single quotes. The output is "out." plus the kind's extension, with
    // no settings directory.
    for (const std::string &a : Arguments(o, input, std::string("out.") + KindExtension(outputKind), ""))
        command += (command.empty() ? "'" : " '") + a + "'";
    return command;
}

CaseResult RunCase(const DifferentialCase &c, const RunOptions &options) {
    CaseResult result;
    // Gives the plug-in and the command separate settings directories under the work directory,
    // which must end in a separator.
    MakeDir(options.workDir + "plugin");
    MakeDir(options.workDir + "settings");
    // The generator's choices come from the case's seed alone.
    Choices choices(c.seed * 0x9E3779B97F4A7C15ull + 1);
    Picture picture = MakePicture(c, choices);
    std::vector<unsigned char> file;
    std::string error;
    // The first input is generated as JPEG or PNG with the case's parameters.
    bool made = c.jpeg ? EncodeJpeg(picture, c.jpegParams, choices, &file, &error)
                       : EncodePng(picture, c.pngParams, choices, &file, &error);
    if (!made) {
        result.failed = true;
        result.what = "the generator's encoding failed: " + error;
        return result;
    }
    // Passes are chained: each accepted output becomes the next pass's input.
    for (int pass = 0; pass < DifferentialCase::kPasses; pass++) {
        const PassOptions &o = c.passes[pass];
        Decoded in;
        // Decodes each pass's input again, because it is the previous pass's output.
        if (!DecodeFile(file, &in, &error)) {
            result.failed = true;
            result.pass = pass + 1;
            result.what = "the input does not decode: " + error;
            return result;
        }
        FileKind outputKind = OutputKindOf(o, in.kind);
        // When emitting, every pass's input and options are written before the pass runs.
        if (!options.emitDir.empty()) EmitPass(options.emitDir, c, pass + 1, file, in.kind, outputKind, o);
        if (options.passStarts != nullptr) {
            // Names the path RunPass will write this pass's input to, so the callback's replay
            // command matches it.
            std::string input = options.workDir + "input." + KindExtension(in.kind);
            options.passStarts(options.context, pass + 1, input, ReplayCommand(o, input, outputKind));
        }
        PassOutcome outcome = RunPass(file, in, o, options.workDir);
        if (!outcome.failure.empty()) {
            result.failed = true;
            result.pass = pass + 1;
            result.what = outcome.failure;
            // When a keep directory is given, a failing pass's input is saved there, along with a
            // command that replays it.
            if (!options.keepDir.empty()) {
                result.inputPath = options.keepDir + Format("seed-%llu-pass-%d.%s", static_cast<unsigned long long>(c.seed),
                                                            pass + 1, KindExtension(in.kind));
                WriteFile(result.inputPath, file);
                result.command = ReplayCommand(o, result.inputPath, outputKind);
            }
            return result;
        }
        // Refused, as it should be: the next pass takes the same input.
        if (outcome.output.empty()) {
            // A pass correctly refused leaves no output. It counts as a refusal checked, and the
            // input stays the same.
            result.refusalsChecked++;
            continue;
        }
        result.passesChecked++;
        // Only an accepted pass's output replaces the file that the next pass reads.
        file = outcome.output;
    }
    return result;
}

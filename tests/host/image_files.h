// Image files for the command-line host's tests, written and read with libpng
// and libjpeg directly (not through the host's own codecs), and the command
// run in-process with its output captured.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "host/command/roundcorners.h"
#include "tests/common/memory_host.h"

// A PNG as stored: samples unscaled, channels per pixel as the colour type has.
struct PngImage {
    int width = 0, height = 0;
    int colourType = PNG_COLOR_TYPE_RGB;
    int bitDepth = 8;
    bool interlaced = false;
    // Each pixel takes PngChannels(colourType) consecutive entries, each a raw value from 0 to
    // 2^bitDepth - 1. For palette images the single entry is a palette index, not a colour.
    std::vector<unsigned> samples;  // row after row
    std::vector<png_color> palette;
    std::vector<png_byte> paletteAlpha;  // tRNS of a palette image
    bool hasKey = false;                 // tRNS of a gray or RGB image
    png_color_16 key = {};
    std::string icc, exif, xmp;          // iCCP, eXIf, iTXt XML:com.adobe.xmp; empty when none
};

// Palette and gray images both give 1, because a palette pixel is stored as a single index. Every
// sample offset in this header is computed from this count.
inline int PngChannels(int colourType) {
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

// The offset is (y * width + x) * channels + channel. For example, RGB at width 4, pixel (1, 2),
// channel 2 gives (2 * 4 + 1) * 3 + 2 = 29. Casting y to size_t first makes the product be
// computed in size_t rather than int. There is no bounds check.
inline unsigned &SampleAt(PngImage &image, int x, int y, int channel) {
    return image.samples[(static_cast<size_t>(y) * image.width + x) * PngChannels(image.colourType) + channel];
}
// This const overload returns the sample by value.
inline unsigned SampleAt(const PngImage &image, int x, int y, int channel) {
    return image.samples[(static_cast<size_t>(y) * image.width + x) * PngChannels(image.colourType) + channel];
}

// Row bytes as libpng takes them with packing on: one byte per sample below 16
// bits, two big-endian bytes at 16.
inline std::vector<png_byte> PackRow(const PngImage &image, int y) {
    // For example, 0x1234 at 16 bits becomes the bytes 0x12 and 0x34. Below 8 bits each sample
    // keeps its own byte, and libpng combines the bytes once png_set_packing is on. The & 0xFF
    // assumes samples already fit the depth.
    int perRow = image.width * PngChannels(image.colourType);
    std::vector<png_byte> row;
    for (int i = 0; i < perRow; i++) {
        unsigned v = image.samples[static_cast<size_t>(y) * perRow + i];
        if (image.bitDepth == 16) row.push_back(static_cast<png_byte>(v >> 8));
        row.push_back(static_cast<png_byte>(v & 0xFF));
    }
    return row;
}

// libpng longjmps back to this setjmp on any error, so the function returns false instead of
// aborting. The caller can then still destroy the structs and close the file. The rows must
// already be packed by PackRow.
inline bool WritePngRows(png_structp png, png_infop info, const PngImage &image,
                         std::vector<std::vector<png_byte>> &rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colourType,
                 image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Fixtures may use palette indices past the palette's end, as some files do.
    png_set_check_for_invalid_index(png, 0);
    // PLTE is written only when entries are given, so a fixture can omit it.
    if (!image.palette.empty())
        png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
    // These are palette-indexed alphas. Indices past the end of this array stay opaque when read
    // back by ColourAt.
    if (!image.paletteAlpha.empty())
        png_set_tRNS(png, info, image.paletteAlpha.data(), static_cast<int>(image.paletteAlpha.size()), nullptr);
    // The key is compared against raw samples, so it must be given at the image's bit depth.
    if (image.hasKey) png_set_tRNS(png, info, nullptr, 0, &image.key);
    if (!image.icc.empty())
        png_set_iCCP(png, info, "test", 0, reinterpret_cast<png_const_bytep>(image.icc.data()),
                     static_cast<png_uint_32>(image.icc.size()));
    if (!image.exif.empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(image.exif.size()),
                       reinterpret_cast<png_bytep>(const_cast<char *>(image.exif.data())));
    // The chunk is built unconditionally but written only when there is XMP text. It is an
    // uncompressed iTXt whose length is taken from the string.
    png_text xmp = {};
    xmp.compression = PNG_ITXT_COMPRESSION_NONE;
    xmp.key = const_cast<char *>("XML:com.adobe.xmp");
    xmp.text = const_cast<char *>(image.xmp.c_str());
    xmp.itxt_length = image.xmp.size();
    if (!image.xmp.empty()) png_set_text(png, info, &xmp, 1);
    // Header and metadata chunks go out before the image data. Packing is turned on only after
    // that, for the row writes.
    png_write_info(png, info);
    // At depths 1, 2 and 4 this makes libpng pack the one-byte-per-sample rows into shared bytes.
    if (image.bitDepth < 8) png_set_packing(png);
    std::vector<png_bytep> pointers;
    // The pointers refer into rows, which the caller keeps alive until the write ends.
    // png_write_image makes the Adam7 passes itself for interlaced images.
    for (auto &row : rows) pointers.push_back(row.data());
    png_write_image(png, pointers.data());
    // A null info struct means no chunks are written after the image data.
    png_write_end(png, nullptr);
    return true;
}

// The rows are packed before WritePngRows is called, so no vectors are built after its setjmp. If
// the file cannot be opened, the ASSERT fails the test and returns.
inline void WritePng(const std::string &path, const PngImage &image) {
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    std::vector<std::vector<png_byte>> rows;
    for (int y = 0; y < image.height; y++) rows.push_back(PackRow(image, y));
    bool written = WritePngRows(png, info, image, rows);
    // The structs are destroyed and the file is closed whether or not the write succeeded; only
    // then is the result asserted.
    png_destroy_write_struct(&png, &info);
    fclose(file);
    ASSERT_TRUE(written) << path;
}

// The profile name and compression method are read but not kept. For text, itxt_length is used
// when nonzero and text_length otherwise, so a tEXt or zTXt chunk with the XMP key is accepted
// too. When several chunks match, the last one wins.
inline void ReadPngMetadata(png_structp png, png_infop info, PngImage &image) {
    png_charp name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileBytes = 0;
    int compression = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profileBytes))
        image.icc.assign(reinterpret_cast<const char *>(profile), profileBytes);
    png_bytep exif = nullptr;
    png_uint_32 exifBytes = 0;
    if (png_get_eXIf_1(png, info, &exifBytes, &exif))
        image.exif.assign(reinterpret_cast<const char *>(exif), exifBytes);
    png_textp texts = nullptr;
    int count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < count; i++)
        if (strcmp(texts[i].key, "XML:com.adobe.xmp") == 0)
            image.xmp.assign(texts[i].text, texts[i].itxt_length ? texts[i].itxt_length : texts[i].text_length);
}

// Header fields are recorded as stored, before any transformation. Packing then spreads samples
// below 8 bits to one unscaled byte each, and interlace handling lets png_read_image return whole
// deinterlaced rows. Palettes are not expanded, so samples stay indices.
inline bool ReadPngRows(png_structp png, png_infop info, PngImage &image, std::vector<std::vector<png_byte>> &rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    image.width = static_cast<int>(png_get_image_width(png, info));
    image.height = static_cast<int>(png_get_image_height(png, info));
    image.colourType = png_get_color_type(png, info);
    image.bitDepth = png_get_bit_depth(png, info);
    // png_read_update_info must follow the transformations so that png_get_rowbytes reflects them.
    // Sixteen-bit samples stay as two big-endian bytes.
    image.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries)) image.palette.assign(palette, palette + entries);
    png_bytep alphas = nullptr;
    int transparent = 0;
    png_color_16p key = nullptr;
    // For palette images, transparent is the number of alpha entries; other colour types get a
    // single key colour.
    if (png_get_tRNS(png, info, &alphas, &transparent, &key)) {
        if (image.colourType == PNG_COLOR_TYPE_PALETTE) image.paletteAlpha.assign(alphas, alphas + transparent);
        else {
            image.hasKey = true;
            // The key is copied by value because the pointer refers into info, which is destroyed
            // after the read.
            image.key = *key;
        }
    }
    // This runs before the image data is read, and png_read_end gets no info struct. As a result
    // only metadata stored before the image data is captured.
    ReadPngMetadata(png, info, image);
    if (image.bitDepth < 8) png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    rows.assign(image.height, std::vector<png_byte>(png_get_rowbytes(png, info)));
    std::vector<png_bytep> pointers;
    for (auto &row : rows) pointers.push_back(row.data());
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);
    return true;
}

// EXPECT is non-fatal, so on an open failure the test continues with a default image of zero size.
inline PngImage ReadPng(const std::string &path) {
    PngImage image;
    FILE *file = fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return image;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    std::vector<std::vector<png_byte>> rows;
    bool read = ReadPngRows(png, info, image, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    EXPECT_TRUE(read) << path;
    // On a libpng failure the partly filled image is discarded for a default one.
    if (!read) return PngImage();
    // Unpacked rows hold one byte per sample, or two big-endian bytes at 16 bits. For example,
    // bytes 0x12 and 0x34 become 0x1234.
    for (auto &row : rows) {
        size_t count = static_cast<size_t>(image.width) * PngChannels(image.colourType);
        for (size_t i = 0; i < count; i++)
            image.samples.push_back(image.bitDepth == 16 ? row[2 * i] << 8 | row[2 * i + 1] : row[i]);
    }
    return image;
}

// A pixel as fractions of full scale, so that images of different depths and
// colour types compare exactly (k / 15 and 17k / 255 are the same double).
struct Colour {
    // Each field is a fraction from 0 to 1 of full scale.
    double red, green, blue, alpha;
};

inline bool operator==(const Colour &a, const Colour &b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

// Values are printed scaled back to 0 to 255, so 16-bit colours may show fractions.
inline std::ostream &operator<<(std::ostream &out, const Colour &c) {
    return out << "(" << c.red * 255 << ", " << c.green * 255 << ", " << c.blue * 255 << " / " << c.alpha * 255
               << ")";
}

// For a palette image, the index selects the palette entry and alpha comes from paletteAlpha when
// the index lies within it; otherwise the pixel is opaque. Other types divide by full scale. Gray
// is copied to all three colour channels. A tRNS key match sets alpha to 0 but keeps the colour.
inline Colour ColourAt(const PngImage &image, int x, int y) {
    if (image.colourType == PNG_COLOR_TYPE_PALETTE) {
        unsigned index = SampleAt(image, x, y, 0);
        const png_color &entry = image.palette[index];
        double alpha = index < image.paletteAlpha.size() ? image.paletteAlpha[index] / 255.0 : 1.0;
        return {entry.red / 255.0, entry.green / 255.0, entry.blue / 255.0, alpha};
    }
    // Full scale is 2^depth - 1. For example, at depth 4 it is 15, so sample 5 gives 5 / 15.
    double full = (1u << image.bitDepth) - 1;
    unsigned s[4] = {};
    for (int c = 0; c < PngChannels(image.colourType); c++) s[c] = SampleAt(image, x, y, c);
    bool gray = image.colourType == PNG_COLOR_TYPE_GRAY || image.colourType == PNG_COLOR_TYPE_GRAY_ALPHA;
    unsigned red = s[0], green = gray ? s[0] : s[1], blue = gray ? s[0] : s[2];
    double alpha = 1.0;
    if (image.colourType == PNG_COLOR_TYPE_GRAY_ALPHA) alpha = s[1] / full;
    if (image.colourType == PNG_COLOR_TYPE_RGB_ALPHA) alpha = s[3] / full;
    // The comparison uses raw samples. With a 1-bit gray image and key.gray 0, every black pixel
    // becomes transparent.
    if (image.hasKey && (gray ? red == image.key.gray
                              : red == image.key.red && green == image.key.green && blue == image.key.blue))
        alpha = 0.0;
    return {red / full, green / full, blue / full, alpha};
}

// lround rounds halves away from zero. For example, the 16-bit sample 32768 gives 32768 / 65535 *
// 255 ≈ 127.502, which rounds to 128.
inline unsigned char To8Bits(double fraction) { return static_cast<unsigned char>(std::lround(fraction * 255)); }

// The image as a host lends it to the plug-in: blue, green, red, 8 bits.
inline Image BgrOf(const PngImage &png) {
    // Alpha is dropped. Each colour is reduced to 8 bits by To8Bits and stored as byte 0 blue,
    // byte 1 green, byte 2 red.
    Image image = BlankImage(png.width, png.height);
    for (int y = 0; y < png.height; y++)
        for (int x = 0; x < png.width; x++) {
            Colour c = ColourAt(png, x, y);
            unsigned char *p = image.Pixel(x, y);
            p[0] = To8Bits(c.blue);
            p[1] = To8Bits(c.green);
            p[2] = To8Bits(c.red);
        }
    return image;
}

// This reads an Image pixel back as fractions in the same byte order BgrOf writes, with alpha
// supplied by the caller. The result can be compared exactly with ColourAt of an image whose
// values are multiples of 1/255.
inline Colour ColourOf(const Image &image, int x, int y, double alpha) {
    const unsigned char *p = image.Pixel(x, y);
    return {p[2] / 255.0, p[1] / 255.0, p[0] / 255.0, alpha};
}

// A JPEG as decoded: 8-bit samples, components per pixel.
struct JpegImage {
    // Samples are interleaved, with width * components entries per row.
    int width = 0, height = 0, components = 3;
    std::vector<unsigned char> samples;
    // Each pair is a marker code (for example JPEG_APP0 + 1) and its payload, without the marker
    // or length bytes.
    std::vector<std::pair<int, std::string>> markers;  // APPn and COM, in file order
};

// manager is the first member, so the jpeg_error_mgr pointer libjpeg holds in err can be cast back
// to this struct to reach jump.
struct TestJpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// This replaces libjpeg's error_exit, which would print a message and exit the process. Instead it
// jumps back to the setjmp in CompressJpeg, DecompressJpeg or ReadJpegBlocks, which then return
// false.
inline void TestJpegFail(j_common_ptr common) { longjmp(reinterpret_cast<TestJpegError *>(common->err)->jump, 1); }

// How a test JPEG is coded: the first component's sampling factors (the
// others' are 1, or chromaH x chromaV for the second), scans and restart
// interval.
struct JpegCoding {
    // Quality goes to jpeg_set_quality with force_baseline TRUE, so quantisation values are
    // limited to 255.
    int quality = 90;
    int lumaH = 1, lumaV = 1;
    bool progressive = false;
    int restartRows = 0;  // MCU rows between restart markers; 0: none
    int restartMcus = 0;  // or MCUs between them
    bool optimize = false;  // Huffman tables made for the image, holding only the codes it uses
    int chromaH = 1, chromaV = 1;  // the second component's sampling factors
};

// components 1 (gray), 3 (RGB) or 4 (CMYK).
inline bool CompressJpeg(jpeg_compress_struct &info, TestJpegError &error, const JpegImage &image,
                         const JpegCoding &coding) {
    // in_color_space must be set before jpeg_set_defaults, which picks the JPEG colour space and
    // default sampling from it. The loop afterwards overrides every component's sampling factors.
    // Any component count other than 1 or 3 is treated as CMYK.
    if (setjmp(error.jump)) return false;
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = image.components;
    info.in_color_space = image.components == 1 ? JCS_GRAYSCALE : image.components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, coding.quality, TRUE);
    for (int c = 0; c < info.num_components; c++) {
        info.comp_info[c].h_samp_factor = c == 0 ? coding.lumaH : c == 1 ? coding.chromaH : 1;
        info.comp_info[c].v_samp_factor = c == 0 ? coding.lumaV : c == 1 ? coding.chromaV : 1;
    }
    // When restartRows is nonzero, libjpeg derives the interval from it and overrides restartMcus.
    // For example, 2 rows of 10 MCUs give an interval of 20.
    info.restart_in_rows = coding.restartRows;
    if (coding.restartMcus > 0) info.restart_interval = static_cast<unsigned>(coding.restartMcus);
    info.optimize_coding = coding.optimize;
    // The progressive scan script is built for the colour space and components already chosen.
    if (coding.progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // Markers can only be written after jpeg_start_compress and before the first scanline. They
    // follow the header markers libjpeg writes itself, such as JFIF for YCbCr or gray output.
    for (const auto &marker : image.markers)
        jpeg_write_marker(&info, marker.first, reinterpret_cast<const JOCTET *>(marker.second.data()),
                          static_cast<unsigned>(marker.second.size()));
    // Rows are fed one at a time. The const_cast exists only because JSAMPROW is non-const.
    for (int y = 0; y < image.height; y++) {
        JSAMPROW row = const_cast<unsigned char *>(&image.samples[static_cast<size_t>(y) * image.width *
                                                                  image.components]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // This writes the remaining data and the end marker; the stream must not be used afterwards.
    jpeg_finish_compress(&info);
    return true;
}

// Opens path for libjpeg and lets compress write it (returning false when
// libjpeg failed); a file that cannot be written fails the test.
template <typename Compress>
inline void WriteJpegFile(const std::string &path, Compress compress) {
    // The error manager must be in place before jpeg_create_compress, which already reports errors
    // through it.
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    jpeg_compress_struct info;
    TestJpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = TestJpegFail;
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    bool written = compress(info, error);
    // The struct is destroyed and the file closed even after a libjpeg failure; only then is the
    // result asserted.
    jpeg_destroy_compress(&info);
    fclose(file);
    ASSERT_TRUE(written) << path;
}

inline void WriteJpeg(const std::string &path, const JpegImage &image, const JpegCoding &coding) {
    WriteJpegFile(path, [&](jpeg_compress_struct &info, TestJpegError &error) {
        return CompressJpeg(info, error, image, coding);
    });
}

// Chroma sampled 2 x 2 when subsampled.
inline void WriteJpeg(const std::string &path, const JpegImage &image, int quality, bool subsampled,
                      bool progressive = false) {
    // Subsampling is made by raising the first component's factors to 2 while the others stay 1.
    // For a 3-component image, chroma is then halved both ways.
    JpegCoding coding;
    coding.quality = quality;
    coding.lumaH = coding.lumaV = subsampled ? 2 : 1;
    coding.progressive = progressive;
    WriteJpeg(path, image, coding);
}

inline bool DecompressJpeg(jpeg_decompress_struct &info, TestJpegError &error, JpegImage &image) {
    // Markers must be registered before jpeg_read_header to be kept. The 0xFFFF limit keeps whole
    // payloads, and COM plus APP0 through APP15 are all saved.
    if (setjmp(error.jump)) return false;
    jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
    for (int n = 0; n < 16; n++) jpeg_save_markers(&info, JPEG_APP0 + n, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next)
        image.markers.push_back({m->marker, std::string(reinterpret_cast<const char *>(m->data), m->data_length)});
    // The output dimensions and components are known only after start. With default settings,
    // YCbCr decodes to 3 RGB components, gray to 1, and CMYK to 4.
    jpeg_start_decompress(&info);
    image.width = info.output_width;
    image.height = info.output_height;
    image.components = info.output_components;
    image.samples.resize(static_cast<size_t>(image.width) * image.height * image.components);
    // Each call decodes one row into the slot indexed by output_scanline and then advances it.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &image.samples[static_cast<size_t>(info.output_scanline) * image.width * image.components];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

// Opens path for libjpeg and lets read fill a Result from it; a file that
// cannot be opened or read fails the test.
template <typename Result, typename Read>
inline Result ReadJpegFile(const std::string &path, Read read) {
    // The result is returned even when reading failed, so a test may see it partly filled, for
    // example with markers but no samples.
    Result result;
    FILE *file = fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return result;
    jpeg_decompress_struct info;
    TestJpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = TestJpegFail;
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    bool done = read(info, error, result);
    jpeg_destroy_decompress(&info);
    fclose(file);
    EXPECT_TRUE(done) << path;
    return result;
}

inline JpegImage ReadJpeg(const std::string &path) {
    return ReadJpegFile<JpegImage>(
        path, [](jpeg_decompress_struct &info, TestJpegError &error, JpegImage &image) {
            return DecompressJpeg(info, error, image);
        });
}

// A JPEG's quantised coefficients as libjpeg reads them, with what says how
// they are coded.
struct JpegBlocks {
    // A component holds columns * rows * 64 coefficients. They are stored in libjpeg's natural
    // order, like quantTable. A quantised value times the matching quantTable entry gives the
    // dequantised one; for example, a DC value of 10 with entry 16 gives 160.
    struct Component {
        int h, v;                        // sampling factors
        int columns, rows;               // blocks of the image (not those that fill the last MCU)
        std::vector<UINT16> quantTable;  // 64 values, natural order
        std::vector<JCOEF> coefficients; // 64 a block, blocks row by row
        // Block does no bounds check.
        const JCOEF *Block(int column, int row) const {
            return &coefficients[(static_cast<size_t>(row) * columns + column) * DCTSIZE2];
        }
    };
    bool progressive = false;
    int restartInterval = 0;  // MCUs
    // These are the largest sampling factors, so an MCU spans 8 * maxH by 8 * maxV pixels.
    int maxH = 1, maxV = 1;
    long warnings = 0;  // libjpeg's warnings: damaged data, a restart marker out of place
    std::vector<Component> components;
};

inline bool ReadJpegBlocks(jpeg_decompress_struct &info, TestJpegError &error, JpegBlocks &blocks) {
    if (setjmp(error.jump)) return false;
    jpeg_read_header(&info, TRUE);
    // jpeg_read_coefficients reads the whole file, every scan of a progressive one included, into
    // virtual block arrays.
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&info);
    blocks.progressive = info.progressive_mode;
    blocks.restartInterval = static_cast<int>(info.restart_interval);
    blocks.maxH = info.max_h_samp_factor;
    blocks.maxV = info.max_v_samp_factor;
    for (int c = 0; c < info.num_components; c++) {
        const jpeg_component_info &component = info.comp_info[c];
        JpegBlocks::Component out;
        out.h = component.h_samp_factor;
        out.v = component.v_samp_factor;
        out.columns = static_cast<int>(component.width_in_blocks);
        out.rows = static_cast<int>(component.height_in_blocks);
        out.quantTable.assign(component.quant_table->quantval, component.quant_table->quantval + DCTSIZE2);
        for (int row = 0; row < out.rows; row++) {
            // Each block row is accessed read-only (FALSE) and copied out before the next access.
            JBLOCKARRAY buffer = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c],
                                                                 static_cast<JDIMENSION>(row), 1, FALSE);
            for (int column = 0; column < out.columns; column++)
                out.coefficients.insert(out.coefficients.end(), buffer[0][column], buffer[0][column] + DCTSIZE2);
        }
        blocks.components.push_back(out);
    }
    jpeg_finish_decompress(&info);
    // num_warnings is read after jpeg_finish_decompress so that warnings raised anywhere in the
    // file are counted.
    blocks.warnings = info.err->num_warnings;
    return true;
}

inline JpegBlocks ReadJpegBlocks(const std::string &path) {
    return ReadJpegFile<JpegBlocks>(
        path, [](jpeg_decompress_struct &info, TestJpegError &error, JpegBlocks &blocks) {
            return ReadJpegBlocks(info, error, blocks);
        });
}

// Gray is copied to all three bytes. Otherwise the first three samples are taken as red, green and
// blue and written in blue, green, red order.
inline Image BgrOf(const JpegImage &jpeg) {
    Image image = BlankImage(jpeg.width, jpeg.height);
    for (int y = 0; y < jpeg.height; y++)
        for (int x = 0; x < jpeg.width; x++) {
            const unsigned char *s = &jpeg.samples[(static_cast<size_t>(y) * jpeg.width + x) * jpeg.components];
            unsigned char *p = image.Pixel(x, y);
            p[0] = s[jpeg.components == 1 ? 0 : 2];
            p[1] = s[jpeg.components == 1 ? 0 : 1];
            p[2] = s[0];
        }
    return image;
}

// The file's bytes; "" for a missing file or one that is no regular file.
inline std::string ReadBytes(const std::string &path) {
    struct stat status;
    // stat is checked first, so a directory does not yield a stream read. An empty regular file
    // also gives "".
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string &path, const std::string &bytes) {
    // The temporary stream is flushed and closed at the end of the statement, and write failures
    // are not reported.
    std::ofstream(path, std::ios::binary) << bytes;
}

inline bool FileExists(const std::string &path) {
    struct stat status;
    // Unlike ReadBytes, this is true for any existing entry, directories included.
    return stat(path.c_str(), &status) == 0;
}

struct CommandResult {
    // status holds RoundCornersMain's return value.
    int status;
    std::string out, err;
};

inline std::string ReadAll(FILE *file) {
    std::string text;
    // The command leaves the position at the end of what it wrote, so the file is rewound before
    // reading. Closing it deletes a tmpfile, so the handle must not be used afterwards.
    rewind(file);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    fclose(file);
    return text;
}

// roundcorners with these arguments, in-process.
inline CommandResult RunRoundCorners(const std::vector<std::string> &arguments) {
    // argv follows main's convention: the program name first and a null pointer last, with argc
    // excluding the null. The strings point into arguments, which outlive the call.
    std::vector<const char *> argv = {"roundcorners"};
    for (const std::string &argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // Standard output and error go to temporary files that ReadAll reads back after the run.
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    CommandResult result;
    result.status = RoundCornersMain(static_cast<int>(argv.size()) - 1, argv.data(), out, err);
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
}

// What a command printed on its standard output.
inline std::string CommandOutput(const std::string &command) {
    std::string text;
    // The command runs through the shell. Only its standard output is captured; its error output
    // passes through, and its exit status is discarded by pclose. The result is empty if popen
    // fails.
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    pclose(pipe);
    return text;
}

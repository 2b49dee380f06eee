// PNG files whose pixels point past what the file declares: palette indices
// past the end of the palette (libpng shows them as opaque black), and a
// colour key with bits beyond the bit depth (libpng keys on its low bits).
// roundcorners accepts them, and every pixel the plug-in leaves alone must
// decode with libpng, expanded to RGBA, exactly as it did in the input; the
// pixels it paints take its colour.
#include <zlib.h>

#include "plugin/host_interface.h"
#include "tests/host/image_files.h"
#include "tests/native/test_dir.h"

// With radius 6 and 17 rows, rows 6 to 10 are not held while streaming: the
// middle pixel is seen only as pass 1 passes over its row.
static const int kWidth = 23, kHeight = 17, kRadius = 6;

struct PastEndCase {
    const char *name;
    int colourType, bitDepth;
    bool interlaced;
    int paletteSize;            // palette images ...
    int paletteAlphas;          // ... their tRNS entries, fewer than the palette
    int cornerIndex, middleIndex;  // past the palette's end
    bool keyed;                 // gray and RGB: a tRNS key stored as ...
    unsigned storedKey[3];      // ... red, green, blue (gray: red), beyond the depth
    uint32_t background;        // 0x00BBGGRR, as the settings hold it
    int outColourType, outBitDepth;
};

static void PrintTo(const PastEndCase &c, std::ostream *out) { *out << c.name; }

static const int G = PNG_COLOR_TYPE_GRAY, GA = PNG_COLOR_TYPE_GRAY_ALPHA, RGB = PNG_COLOR_TYPE_RGB,
                 RGBA = PNG_COLOR_TYPE_RGB_ALPHA, PAL = PNG_COLOR_TYPE_PALETTE;

// The middle index is the one just after the corners' (that the held rows
// show), where a palette covering only the held rows would append the
// background.
static const PastEndCase kCases[] = {
    {"palette1", PAL, 1, false, 1, 0, 1, 1, false, {}, 0x563412, PAL, 2},
    {"palette2", PAL, 2, false, 2, 0, 2, 3, false, {}, 0x563412, PAL, 4},
    {"palette2_interlaced", PAL, 2, true, 2, 0, 2, 3, false, {}, 0x563412, PAL, 4},
    {"palette4_short_alpha_table", PAL, 4, false, 5, 3, 5, 6, false, {}, 0x563412, PAL, 4},
    {"palette8", PAL, 8, false, 3, 0, 3, 4, false, {}, 0x563412, PAL, 8},
    {"palette8_full_becomes_rgb", PAL, 8, false, 250, 0, 254, 255, false, {}, 0x563412, RGB, 8},
    {"palette8_alpha_full_becomes_rgba", PAL, 8, false, 250, 10, 254, 255, false, {}, 0x563412, RGBA, 8},
    {"gray2_key_beyond_depth", G, 2, false, 0, 0, 0, 0, true, {5, 5, 5}, 0x000000, G, 2},
    {"gray2_background_on_key_beyond_depth", G, 2, false, 0, 0, 0, 0, true, {5, 5, 5}, 0x555555, GA, 8},
    {"rgb8_key_beyond_depth", RGB, 8, false, 0, 0, 0, 0, true, {0x101, 0x102, 0x103}, 0x000000, RGB, 8},
};

static unsigned KeyAtDepth(unsigned stored, int depth) { return stored & ((1u << depth) - 1); }

static PngImage MakeFixture(const PastEndCase &c) {
    PngImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.colourType = c.colourType;
    image.bitDepth = c.bitDepth;
    image.interlaced = c.interlaced;
    for (int i = 0; i < c.paletteSize; i++)
        image.palette.push_back({static_cast<png_byte>(i * 67 + 1), static_cast<png_byte>(i * 131 + 40),
                                 static_cast<png_byte>(i * 29 + 7)});
    for (int i = 0; i < c.paletteAlphas; i++) image.paletteAlpha.push_back(static_cast<png_byte>(i * 53));
    int channels = PngChannels(c.colourType);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            for (int ch = 0; ch < channels; ch++)
                image.samples.push_back(c.colourType == PAL ? (x * 5 + y * 3) % c.paletteSize
                                                            : (x * 37 + y * 91 + ch * 53) % (1u << c.bitDepth));
    int spots[][2] = {{0, 0}, {kWidth - 1, 0}, {0, kHeight - 1}, {kWidth - 1, kHeight - 1}, {kWidth / 2, kHeight / 2}};
    for (auto &spot : spots)
        for (int ch = 0; ch < channels; ch++)
            SampleAt(image, spot[0], spot[1], ch) =
                c.keyed ? KeyAtDepth(c.storedKey[ch], c.bitDepth)
                        : spot[0] == kWidth / 2 ? c.middleIndex : c.cornerIndex;
    if (c.keyed) {
        // Written as the key libpng applies; the stored value replaces it
        // below, since libpng's encoder refuses a key beyond the depth.
        image.hasKey = true;
        image.key.gray = image.key.red = static_cast<png_uint_16>(KeyAtDepth(c.storedKey[0], c.bitDepth));
        image.key.green = static_cast<png_uint_16>(KeyAtDepth(c.storedKey[1], c.bitDepth));
        image.key.blue = static_cast<png_uint_16>(KeyAtDepth(c.storedKey[2], c.bitDepth));
    }
    return image;
}

static void AppendBigEndian(std::string &out, uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xFF);
}

// The PNG file with the data of its chunk of the given type replaced.
static std::string WithChunkData(const std::string &png, const std::string &type, const std::string &data) {
    std::string out = png.substr(0, 8);
    for (size_t at = 8; at + 12 <= png.size();) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(png.data() + at);
        uint32_t length = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        std::string name = png.substr(at + 4, 4);
        std::string chunk = name + (name == type ? data : png.substr(at + 8, length));
        AppendBigEndian(out, static_cast<uint32_t>(chunk.size() - 4), 4);
        out += chunk;
        AppendBigEndian(out, crc32(0, reinterpret_cast<const Bytef *>(chunk.data()), static_cast<uInt>(chunk.size())),
                        4);
        at += 12 + length;
    }
    return out;
}

// tRNS data of the case's key as stored: 16 bits a sample, gray or red, green, blue.
static std::string StoredKey(const PastEndCase &c) {
    std::string key;
    for (int ch = 0; ch < PngChannels(c.colourType); ch++) AppendBigEndian(key, c.storedKey[ch], 2);
    return key;
}

// The image as libpng's simplified reader gives it: 8-bit RGBA.
static std::vector<unsigned char> DecodeRgba(const std::string &path) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    std::vector<unsigned char> pixels;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return pixels;
    }
    image.format = PNG_FORMAT_RGBA;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << path << ": " << image.message;
        pixels.clear();
    }
    png_image_free(&image);
    return pixels;
}

static Image BgrOf(const std::vector<unsigned char> &rgba) {
    Image image = BlankImage(kWidth, kHeight);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            const unsigned char *s = &rgba[4 * (static_cast<size_t>(y) * kWidth + x)];
            unsigned char *p = image.Pixel(x, y);
            p[0] = s[2];
            p[1] = s[1];
            p[2] = s[0];
        }
    return image;
}

// "" when every pixel decodes as it should; otherwise the first that does not.
static std::string FirstWrongPixel(const std::vector<unsigned char> &input, const Image &before, const Image &after,
                                   const std::vector<unsigned char> &output, bool outputKeyed, int *painted) {
    *painted = 0;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            size_t i = 4 * (static_cast<size_t>(y) * kWidth + x);
            unsigned char expected[4] = {input[i], input[i + 1], input[i + 2], input[i + 3]};
            bool changed = memcmp(before.Pixel(x, y), after.Pixel(x, y), 3) != 0;
            *painted += changed;
            // A key-transparent pixel stays the key while the output keeps one.
            if (changed && !(outputKeyed && input[i + 3] == 0)) {
                const unsigned char *bgr = after.Pixel(x, y);
                expected[0] = bgr[2];
                expected[1] = bgr[1];
                expected[2] = bgr[0];
            }
            if (memcmp(&output[i], expected, 4) == 0) continue;
            std::ostringstream note;
            note << "row " << y << ", column " << x << (changed ? " (painted)" : "") << ": expected";
            for (unsigned char v : expected) note << " " << int(v);
            note << ", got";
            for (int k = 0; k < 4; k++) note << " " << int(output[i + k]);
            return note.str();
        }
    return "";
}

class PngPastEndTest : public SettingsDirTest, public ::testing::WithParamInterface<PastEndCase> {};

TEST_P(PngPastEndTest, UnpaintedPixelsDecodeAsInTheInput) {
    const PastEndCase &c = GetParam();
    WritePng(dir + "in.png", MakeFixture(c));
    if (c.keyed) WriteBytes(dir + "in.png", WithChunkData(ReadBytes(dir + "in.png"), "tRNS", StoredKey(c)));
    std::vector<unsigned char> input = DecodeRgba(dir + "in.png");
    ASSERT_FALSE(input.empty());
    WriteSettings(SettingsWith(kRadius, 0, c.background));
    MemoryHost host;
    host.image = BgrOf(input);
    Image before = host.image;
    ASSERT_EQ(RunFilterOn(FilterProc, host, reinterpret_cast<HWND>(1), dir), 1);

    CommandResult run = RunRoundCorners({dir + "in.png", "-o", dir + "out.png", "--settings-dir", dir});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    PngImage stored = ReadPng(dir + "out.png");
    EXPECT_EQ(stored.colourType, c.outColourType);
    EXPECT_EQ(stored.bitDepth, c.outBitDepth);
    // A palette output covers every index it uses.
    if (stored.colourType == PAL) {
        for (unsigned index : stored.samples) ASSERT_LT(index, stored.palette.size());
    }
    std::vector<unsigned char> output = DecodeRgba(dir + "out.png");
    ASSERT_EQ(output.size(), input.size());
    int painted = 0;
    EXPECT_EQ(FirstWrongPixel(input, before, host.image, output, stored.hasKey, &painted), "");
    EXPECT_GT(painted, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngPastEndTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PastEndCase> &info) { return info.param.name; });

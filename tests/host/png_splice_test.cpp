// PNG output that keeps the input's own compressed rows: whatever encoder
// made the input, the default output decodes to exactly the pixels of
// --recompress. Where the splice applies the file differs from the full
// encode's; where it does not (an image too short for a middle, a format
// change, one huge deflate block in a small image, an odd stream) it is byte
// for byte the full encode's, and a damaged input is refused the same way by
// both. A large image of one huge block is copied from inside it, or else
// compressed anew from its own filtered rows. Streams with
// sync, full, partial and block flush points, stored blocks of every length
// and fixed and dynamic blocks, and our own output rounded again and again,
// give default and --recompress outputs that inflate cleanly and decode to
// the same pixels.
#include <zlib.h>

#include <algorithm>

#include "tests/host/test_files.h"
#include "tests/native/test_dir.h"

static const int kRadius = 8, kTall = 500;
static const int G = PNG_COLOR_TYPE_GRAY, GA = PNG_COLOR_TYPE_GRAY_ALPHA, RGB = PNG_COLOR_TYPE_RGB,
                 RGBA = PNG_COLOR_TYPE_RGB_ALPHA, PAL = PNG_COLOR_TYPE_PALETTE;

// How the input's image data is laid out after libpng wrote it.
enum StreamShape {
    AS_WRITTEN,
    SMALL_IDATS,      // IDAT chunks of 1 to 97 bytes, some empty, the zlib header split
    ONE_BLOCK,        // the rows as one fixed-Huffman deflate block
    TRAILING_BYTES,   // bytes after the zlib stream, inside the last IDAT
    TRUNCATED,        // the file ends inside the image data
    BAD_CRC,          // an IDAT in the middle with a wrong CRC
};

enum Outcome { SPLICED, FULL_ENCODE, REFUSED };

struct SpliceCase {
    const char *name;
    int colourType, bitDepth, paletteSize;
    uint32_t background;  // 0x00BBGGRR
    int smooth;           // off keeps the changed pixels to the background colour alone
    int level, strategy, filters;
    bool interlaced;
    StreamShape shape;
    Outcome tall;  // at kTall rows; every shorter image has no middle, so is encoded in full
};

static void PrintTo(const SpliceCase &c, std::ostream *out) { *out << c.name; }

static const int kAllFilters = PNG_ALL_FILTERS, kNone = PNG_FILTER_NONE;
static const uint32_t kWhite = 0xFFFFFF, kBlue = 0xC04020;
static const int kDefault = Z_DEFAULT_STRATEGY;

static const SpliceCase kCases[] = {
    {"level0_stored", RGB, 8, 0, kBlue, 1, 0, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"level1", RGB, 8, 0, kBlue, 1, 1, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"level6_filtered", RGB, 8, 0, kBlue, 1, 6, Z_FILTERED, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"level9", RGB, 8, 0, kBlue, 1, 9, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"huffman_only", RGB, 8, 0, kBlue, 1, 6, Z_HUFFMAN_ONLY, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"rle", RGB, 8, 0, kBlue, 1, 6, Z_RLE, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"fixed_huffman", RGB, 8, 0, kBlue, 1, 6, Z_FIXED, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"filter_none", RGB, 8, 0, kBlue, 1, 6, kDefault, kNone, false, AS_WRITTEN, SPLICED},
    {"filter_sub", RGB, 8, 0, kBlue, 1, 6, kDefault, PNG_FILTER_SUB, false, AS_WRITTEN, SPLICED},
    {"filter_up", RGB, 8, 0, kBlue, 1, 6, kDefault, PNG_FILTER_UP, false, AS_WRITTEN, SPLICED},
    {"filter_average", RGB, 8, 0, kBlue, 1, 6, kDefault, PNG_FILTER_AVG, false, AS_WRITTEN, SPLICED},
    {"filter_paeth", RGB, 8, 0, kBlue, 1, 6, kDefault, PNG_FILTER_PAETH, false, AS_WRITTEN, SPLICED},
    {"small_idats", RGB, 8, 0, kBlue, 1, 6, kDefault, kAllFilters, false, SMALL_IDATS, SPLICED},
    {"rgba8", RGBA, 8, 0, kBlue, 1, 6, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"rgb16", RGB, 16, 0, kBlue, 1, 6, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"gray_alpha16", GA, 16, 0, kWhite, 1, 6, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"gray_alpha8", GA, 8, 0, kWhite, 1, 6, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"gray2_white", G, 2, 0, kWhite, 0, 6, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"gray2_smoothed_grows_to_8_bits", G, 2, 0, kWhite, 1, 6, kDefault, kAllFilters, false, AS_WRITTEN, FULL_ENCODE},
    {"palette4_entry_appended", PAL, 4, 10, kBlue, 0, 6, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED},
    {"palette8_entry_appended", PAL, 8, 100, kBlue, 1, 6, kDefault, kNone, false, AS_WRITTEN, SPLICED},
    {"palette4_index_depth_grows", PAL, 4, 16, kBlue, 1, 6, kDefault, kNone, false, AS_WRITTEN, FULL_ENCODE},
    {"gray8_becomes_rgb", G, 8, 0, kBlue, 1, 6, kDefault, kAllFilters, false, AS_WRITTEN, FULL_ENCODE},
    {"interlaced", RGB, 8, 0, kBlue, 1, 6, kDefault, kAllFilters, true, AS_WRITTEN, FULL_ENCODE},
    {"one_huge_block", RGB, 8, 0, kBlue, 1, 6, kDefault, kNone, false, ONE_BLOCK, FULL_ENCODE},
    {"trailing_bytes_in_stream", RGB, 8, 0, kBlue, 1, 6, kDefault, kAllFilters, false, TRAILING_BYTES, FULL_ENCODE},
    {"truncated", RGB, 8, 0, kBlue, 1, 6, kDefault, kAllFilters, false, TRUNCATED, REFUSED},
    {"bad_crc", RGB, 8, 0, kBlue, 1, 6, kDefault, kAllFilters, false, BAD_CRC, REFUSED},
};

// 200 pixels, or as many as make 200 bytes a row below 8 bits: enough rows
// past the changed ones for deflate blocks to end between them.
static int WidthOf(const SpliceCase &c) { return c.bitDepth < 8 ? 200 * 8 / c.bitDepth : 200; }

// Noise over a gradient: it compresses somewhat, and deflate ends a block
// every few thousand bytes, as it does for a photo.
static unsigned FixtureSample(const SpliceCase &c, int x, int y, int channel) {
    uint32_t noise = static_cast<uint32_t>(x * 7919 + y * 104729 + channel * 1299709);
    noise = (noise ^ noise >> 13) * 0x5bd1e995u;
    noise ^= noise >> 15;
    if (c.colourType == PAL) return noise % c.paletteSize;
    unsigned full = (1u << c.bitDepth) - 1;
    unsigned gradient = static_cast<unsigned>((x + y + 40 * channel) % 256) * full / 255;
    return std::min(full, gradient + (noise & 7) * (full / 255 + (c.bitDepth < 8)));
}

static PngImage MakeFixture(const SpliceCase &c, int height) {
    PngImage image;
    image.width = WidthOf(c);
    image.height = height;
    image.colourType = c.colourType;
    image.bitDepth = c.bitDepth;
    image.interlaced = c.interlaced;
    for (int i = 0; i < c.paletteSize; i++)
        image.palette.push_back({static_cast<png_byte>(i * 2), static_cast<png_byte>(255 - i), static_cast<png_byte>(i)});
    for (int y = 0; y < height; y++)
        for (int x = 0; x < image.width; x++)
            for (int ch = 0; ch < PngChannels(c.colourType); ch++) image.samples.push_back(FixtureSample(c, x, y, ch));
    return image;
}

static void WriteWithSettings(const std::string &path, const PngImage &image, const SpliceCase &c) {
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_compression_level(png, c.level);
    png_set_compression_strategy(png, c.strategy);
    png_set_filter(png, 0, c.filters);
    std::vector<std::vector<png_byte>> rows;
    for (int y = 0; y < image.height; y++) rows.push_back(PackRow(image, y));
    bool written = WritePngRows(png, info, image, rows);
    png_destroy_write_struct(&png, &info);
    fclose(file);
    ASSERT_TRUE(written) << path;
}

// --- The image data of a PNG file, taken apart and put together again ------

struct ImageData {
    std::string before;  // the signature and the chunks before the first IDAT
    std::string stream;  // the IDAT chunks' data, one after another
    std::string after;   // the chunks after the last IDAT
};

static uint32_t Big32(const std::string &bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at]) << 24 | static_cast<unsigned char>(bytes[at + 1]) << 16 |
                                 static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]));
}

static std::string Big32Bytes(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

static ImageData SplitImageData(const std::string &png) {
    ImageData data;
    size_t at = 8;
    bool seen = false;
    while (at + 8 <= png.size()) {
        uint32_t length = Big32(png, at);
        bool idat = png.compare(at + 4, 4, "IDAT") == 0;
        if (idat && !seen) data.before = png.substr(0, at);
        if (idat) data.stream += png.substr(at + 8, length);
        if (!idat && seen) {
            data.after = png.substr(at);
            break;
        }
        seen = seen || idat;
        at += 12 + length;
    }
    return data;
}

static std::string Chunk(const char *type, const std::string &data) {
    std::string typed = std::string(type, 4) + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(typed.data()), static_cast<uInt>(typed.size()));
    return Big32Bytes(static_cast<uint32_t>(data.size())) + typed + Big32Bytes(static_cast<uint32_t>(crc));
}

// The stream cut into IDAT chunks of the given sizes, over and over.
static std::string Rebuild(const ImageData &data, const std::string &stream, const std::vector<size_t> &sizes) {
    std::string png = data.before;
    for (size_t at = 0, i = 0; at < stream.size(); i++) {
        size_t take = std::min(sizes[i % sizes.size()], stream.size() - at);
        png += Chunk("IDAT", stream.substr(at, take));
        at += take;
    }
    return png + data.after;
}

// A zlib stream written bit by bit, as deflate packs them: values least
// significant bit first, Huffman codes most significant bit first.
struct DeflateBits {
    std::string out = "\x78\x01";
    uint32_t bits = 0;
    int count = 0;
    void Put(uint32_t value, int n) {
        bits |= value << count;
        for (count += n; count >= 8; count -= 8, bits >>= 8) out += static_cast<char>(bits & 0xFF);
    }
    void Code(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; i--) Put(value >> i & 1, 1);
    }
    // The last byte filled out, and the Adler-32 of rows, what the stream holds.
    std::string Finish(const std::string &rows) {
        if (count > 0) Put(0, 8 - count);
        uLong adler = adler32(1, reinterpret_cast<const Bytef *>(rows.data()), static_cast<uInt>(rows.size()));
        return out + Big32Bytes(static_cast<uint32_t>(adler));
    }
};

// The same rows as a zlib stream of one fixed-Huffman block of literals.
static std::string OneBlock(const std::string &stream, size_t rowBytes) {
    std::string rows(rowBytes, '\0');
    uLongf length = rows.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(&rows[0]), &length, reinterpret_cast<const Bytef *>(stream.data()),
                         stream.size()),
              Z_OK);
    DeflateBits deflate;
    deflate.Put(1, 1);  // the last block
    deflate.Put(1, 2);  // fixed codes
    for (unsigned char byte : rows) byte < 144 ? deflate.Code(0x30 + byte, 8) : deflate.Code(0x190 + byte - 144, 9);
    deflate.Code(0, 7);
    return deflate.Finish(rows);
}

static size_t FilteredBytes(const SpliceCase &c, int height) {
    return static_cast<size_t>(height) * (1 + (WidthOf(c) * PngChannels(c.colourType) * c.bitDepth + 7) / 8);
}

static std::string Reshape(const std::string &png, const SpliceCase &c, int height) {
    ImageData data = SplitImageData(png);
    switch (c.shape) {
    case AS_WRITTEN: return png;
    case SMALL_IDATS: return Rebuild(data, data.stream, {1, 0, 7, 97, 13});
    case ONE_BLOCK: return Rebuild(data, OneBlock(data.stream, FilteredBytes(c, height)), {8192});
    case TRAILING_BYTES: return Rebuild(data, data.stream + "trailing", {8192});
    case TRUNCATED: return png.substr(0, data.before.size() + data.stream.size() / 2);
    case BAD_CRC: {
        std::string broken = Rebuild(data, data.stream, {1024});
        size_t crcAt = data.before.size() + 8 + 1024 + 3;
        broken[crcAt] = static_cast<char>(broken[crcAt] ^ 1);
        return broken;
    }
    }
    return png;
}

// --- The table, at heights around the changed rows --------------------------

class PngSpliceTest : public SettingsDirTest, public ::testing::WithParamInterface<std::tuple<SpliceCase, int>> {};

TEST_P(PngSpliceTest, DecodesToThePixelsOfTheFullEncode) {
    const SpliceCase &c = std::get<0>(GetParam());
    int height = std::get<1>(GetParam());
    PngImage input = MakeFixture(c, height);
    WriteWithSettings(dir + "written.png", input, c);
    WriteBytes(dir + "in.png", Reshape(ReadBytes(dir + "written.png"), c, height));
    WriteSettings(SettingsWith(kRadius, c.smooth, c.background));
    CommandResult spliced = RunRoundCorners({dir + "in.png", "-o", dir + "spliced.png", "--settings-dir", dir});
    CommandResult full =
        RunRoundCorners({dir + "in.png", "-o", dir + "full.png", "--settings-dir", dir, "--recompress"});
    Outcome expected = height == kTall || c.tall == REFUSED ? c.tall : FULL_ENCODE;
    if (expected == REFUSED) {
        EXPECT_EQ(spliced.status, 1);
        EXPECT_NE(spliced.err, "");
        EXPECT_EQ(spliced.err, full.err);
        EXPECT_FALSE(FileExists(dir + "spliced.png"));
        return;
    }
    ASSERT_EQ(spliced.status, 0) << spliced.err;
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(spliced.err, "");
    std::string splicedBytes = ReadBytes(dir + "spliced.png"), fullBytes = ReadBytes(dir + "full.png");
    if (expected == SPLICED) EXPECT_TRUE(splicedBytes != fullBytes) << "the splice was not taken";
    else EXPECT_TRUE(splicedBytes == fullBytes) << "not the full encode";
    PngImage a = ReadPng(dir + "spliced.png"), b = ReadPng(dir + "full.png");
    EXPECT_EQ(a.colourType, b.colourType);
    EXPECT_EQ(a.bitDepth, b.bitDepth);
    EXPECT_EQ(a.palette.size(), b.palette.size());
    EXPECT_EQ(a.paletteAlpha, b.paletteAlpha);
    EXPECT_EQ(FirstSampleDifference(b, a), "") << "the spliced pixels against the full encode's";
    EXPECT_FALSE(a.samples == input.samples) << "the filter changed nothing";
}

INSTANTIATE_TEST_SUITE_P(Encoders, PngSpliceTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(2 * kRadius - 1, 2 * kRadius, 2 * kRadius + 1, kTall)),
                         [](const ::testing::TestParamInfo<std::tuple<SpliceCase, int>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_height" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The middle really is the input's compressed data: from stored blocks, the
// spliced file stays near the input's size (only the head and the tail are
// compressed), while the full encode compresses every row.
TEST_F(PngSpliceTest, TheMiddleKeepsTheInputsCompressedBytes) {
    const SpliceCase &c = kCases[0];
    ASSERT_EQ(c.level, 0);
    WriteWithSettings(dir + "in.png", MakeFixture(c, 3 * kTall), c);
    WriteSettings(SettingsWith(kRadius, c.smooth, c.background));
    ASSERT_EQ(RunRoundCorners({dir + "in.png", "-o", dir + "spliced.png", "--settings-dir", dir}).status, 0);
    ASSERT_EQ(RunRoundCorners({dir + "in.png", "-o", dir + "full.png", "--settings-dir", dir, "--recompress"}).status, 0);
    double input = static_cast<double>(ReadBytes(dir + "in.png").size());
    double spliced = static_cast<double>(ReadBytes(dir + "spliced.png").size());
    double full = static_cast<double>(ReadBytes(dir + "full.png").size());
    EXPECT_LT(full, 0.6 * input);
    EXPECT_GT(spliced, 0.9 * input) << full;
    EXPECT_LT(spliced, 1.05 * input);
}

// --- Streams with flush points, and our own output rounded again ------------

// What is wrong with a PNG file's image data as zlib sees it: "" when its
// stream inflates to exactly the filtered rows its header declares (not
// interlaced), with the right Adler-32 and nothing after it.
static std::string ImageDataProblem(const std::string &png) {
    if (png.size() < 33) return "no header";
    uint32_t width = Big32(png, 16), height = Big32(png, 20);
    int depth = static_cast<unsigned char>(png[24]), colourType = static_cast<unsigned char>(png[25]);
    size_t rowBytes = 1 + (static_cast<size_t>(width) * PngChannels(colourType) * depth + 7) / 8;
    std::string stream = SplitImageData(png).stream, rows(rowBytes * height + 1, '\0');
    z_stream inflater = {};
    if (inflateInit(&inflater) != Z_OK) return "no inflater";
    inflater.next_in = reinterpret_cast<Bytef *>(&stream[0]);
    inflater.avail_in = static_cast<uInt>(stream.size());
    inflater.next_out = reinterpret_cast<Bytef *>(&rows[0]);
    inflater.avail_out = static_cast<uInt>(rows.size());
    int result = inflate(&inflater, Z_FINISH);
    std::string problem = result != Z_STREAM_END ? std::string("inflate: ") + (inflater.msg ? inflater.msg : "no end")
                          : inflater.total_out != rowBytes * height ? "inflates to " + std::to_string(inflater.total_out) +
                                                                           " bytes, not " +
                                                                           std::to_string(rowBytes * height)
                          : inflater.avail_in != 0 ? "bytes after the stream"
                                                   : "";
    inflateEnd(&inflater);
    return problem;
}

// Rounds in with settings, by default and with --recompress: both outputs'
// image data inflate cleanly and decode to the same pixels, and the default
// output keeps the input's compressed rows (it is not the full encode).
static void ExpectSpliceAsFullEncode(const std::string &in, const std::string &out, const std::string &full,
                                     const std::vector<std::string> &settings) {
    std::vector<std::string> arguments = {in, "-o", out};
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    CommandResult spliced = RunRoundCorners(arguments);
    arguments[2] = full;
    arguments.push_back("--recompress");
    CommandResult recompressed = RunRoundCorners(arguments);
    ASSERT_EQ(spliced.status, 0) << spliced.err;
    ASSERT_EQ(recompressed.status, 0) << recompressed.err;
    std::string splicedBytes = ReadBytes(out), fullBytes = ReadBytes(full);
    EXPECT_EQ(ImageDataProblem(splicedBytes), "") << out;
    EXPECT_EQ(ImageDataProblem(fullBytes), "") << full;
    EXPECT_TRUE(splicedBytes != fullBytes) << "the splice was not taken";
    PngImage a = ReadPng(out), b = ReadPng(full);
    EXPECT_EQ(a.colourType, b.colourType);
    EXPECT_EQ(a.bitDepth, b.bitDepth);
    EXPECT_TRUE(a.samples == b.samples) << "the pixels differ";
}

// One piece of the rows: compressed at level with strategy, then flushed.
struct FlushStep {
    int level, strategy, flush;
};

// The rows compressed anew piece by piece: piece i takes steps[i % count]
// and sizes[i % count] bytes; the last piece takes last and ends the stream.
struct FlushCase {
    const char *name;
    std::vector<FlushStep> steps;
    std::vector<size_t> sizes;
    FlushStep last;
};

static void PrintTo(const FlushCase &c, std::ostream *out) { *out << c.name; }

static std::string Reencode(const std::string &stream, size_t rowBytes, const FlushCase &recipe) {
    std::string rows(rowBytes, '\0');
    uLongf length = rows.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(&rows[0]), &length, reinterpret_cast<const Bytef *>(stream.data()),
                         stream.size()),
              Z_OK);
    std::string out(compressBound(rows.size()) + rows.size() / 4 + 4096, '\0');
    z_stream deflater = {};
    EXPECT_EQ(deflateInit(&deflater, recipe.steps[0].level), Z_OK);
    deflater.next_out = reinterpret_cast<Bytef *>(&out[0]);
    deflater.avail_out = static_cast<uInt>(out.size());
    deflater.next_in = reinterpret_cast<Bytef *>(&rows[0]);
    for (size_t at = 0, i = 0;; i++) {
        size_t size = recipe.sizes[i % recipe.sizes.size()];
        bool last = at + size >= rows.size();
        const FlushStep &step = last ? recipe.last : recipe.steps[i % recipe.steps.size()];
        int result = deflateParams(&deflater, step.level, step.strategy);
        EXPECT_TRUE(result == Z_OK || result == Z_BUF_ERROR) << result;
        deflater.avail_in = static_cast<uInt>(last ? rows.size() - at : size);
        result = deflate(&deflater, last ? Z_FINISH : step.flush);
        EXPECT_EQ(deflater.avail_in, 0u);
        if (last) {
            EXPECT_EQ(result, Z_STREAM_END);
            break;
        }
        at += size;
    }
    out.resize(deflater.total_out);
    deflateEnd(&deflater);
    return out;
}

static const int kStored = 0;
static const FlushStep kStoredBlock = {kStored, kDefault, Z_BLOCK}, kFixedBlock = {6, Z_FIXED, Z_BLOCK},
                       kDynamic = {6, kDefault, Z_BLOCK};

static const FlushCase kFlushCases[] = {
    {"sync_flush_every_row", {{6, kDefault, Z_SYNC_FLUSH}}, {601}, kDynamic},
    {"full_flush", {{6, kDefault, Z_FULL_FLUSH}}, {2999}, kDynamic},
    {"partial_flush", {{6, kDefault, Z_PARTIAL_FLUSH}}, {997}, kDynamic},
    {"block_flush", {{6, kDefault, Z_BLOCK}}, {997}, kDynamic},
    {"fixed_blocks_synced", {{6, Z_FIXED, Z_SYNC_FLUSH}, kFixedBlock}, {1500, 333}, kFixedBlock},
    // Stored blocks of 0 to 65535 bytes, each after a fixed or dynamic block
    // that ends within a byte; the last block stored.
    {"stored_of_every_length",
     {kFixedBlock, kStoredBlock, kDynamic, kStoredBlock, {6, kDefault, Z_SYNC_FLUSH}, {kStored, kDefault, Z_SYNC_FLUSH}},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 1000, 2021, 65535, 65536},
     {kStored, kDefault, Z_FINISH}},
    {"every_flush_mixed",
     {{6, kDefault, Z_SYNC_FLUSH}, {1, kDefault, Z_PARTIAL_FLUSH}, kFixedBlock, {kStored, kDefault, Z_FULL_FLUSH},
      {9, Z_FILTERED, Z_BLOCK}, {6, Z_HUFFMAN_ONLY, Z_SYNC_FLUSH}, {3, Z_RLE, Z_NO_FLUSH}},
     {1, 50, 333, 2048, 0, 9000, 5},
     kFixedBlock},
};

// A tall RGB fixture as libpng writes it, its stream compressed anew.
static std::string FlushFixture(const std::string &dir, const FlushCase *recipe, int height = kTall) {
    static const SpliceCase kRgb = {"rgb", RGB, 8, 0, kBlue, 1, 6, kDefault, kAllFilters, false, AS_WRITTEN, SPLICED};
    WriteWithSettings(dir + "written.png", MakeFixture(kRgb, height), kRgb);
    std::string png = ReadBytes(dir + "written.png");
    if (recipe == nullptr) return png;
    ImageData data = SplitImageData(png);
    return Rebuild(data, Reencode(data.stream, FilteredBytes(kRgb, height), *recipe), {8192, 1, 3000});
}

class PngFlushTest : public SettingsDirTest, public ::testing::WithParamInterface<std::tuple<FlushCase, int>> {};

// Over several radii, so that the middle starts at each kind of boundary
// and at different bit offsets within a byte.
TEST_P(PngFlushTest, InflatesAndDecodesToThePixelsOfTheFullEncode) {
    WriteBytes(dir + "in.png", FlushFixture(dir, &std::get<0>(GetParam())));
    ASSERT_EQ(ImageDataProblem(ReadBytes(dir + "in.png")), "");
    std::string radius = std::to_string(std::get<1>(GetParam()));
    ExpectSpliceAsFullEncode(dir + "in.png", dir + "spliced.png", dir + "full.png",
                             {"--settings-dir", dir, "--radius", radius, "--background", "C04020"});
}

INSTANTIATE_TEST_SUITE_P(Streams, PngFlushTest,
                         ::testing::Combine(::testing::ValuesIn(kFlushCases), ::testing::Values(5, 8, 17, 40)),
                         [](const ::testing::TestParamInfo<std::tuple<FlushCase, int>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_radius" +
                                    std::to_string(std::get<1>(info.param));
                         });

// An image tall enough that the middle is inflated by ISA-L and zlib takes
// the stream back at a boundary ISA-L stops at before the bottom rows
// (host/png/png_splice_scan.h): streams of dynamic blocks and of stored ones,
// with and without flush points, at radii that start the middle at
// different bit offsets.
class PngTallTest : public SettingsDirTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(PngTallTest, InflatesAndDecodesToThePixelsOfTheFullEncode) {
    int recipe = std::get<0>(GetParam());
    WriteBytes(dir + "in.png", FlushFixture(dir, recipe < 0 ? nullptr : &kFlushCases[recipe], 6 * kTall));
    std::string radius = std::to_string(std::get<1>(GetParam()));
    ExpectSpliceAsFullEncode(dir + "in.png", dir + "spliced.png", dir + "full.png",
                             {"--settings-dir", dir, "--radius", radius, "--background", "C04020"});
}

// -1: the stream as libpng wrote it; otherwise a row of kFlushCases.
INSTANTIATE_TEST_SUITE_P(Streams, PngTallTest, ::testing::Combine(::testing::Values(-1, 0, 5, 6), ::testing::Values(5, 40)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &info) {
                             int recipe = std::get<0>(info.param);
                             return (recipe < 0 ? std::string("as_written") : std::string(kFlushCases[recipe].name)) +
                                    "_radius" + std::to_string(std::get<1>(info.param));
                         });

// A stream of one block leaves no boundary to copy from: a tall image's
// middle is cut inside the block (or compressed anew from the input's
// filtered rows), not encoded in full.
class PngRecompressTest : public SettingsDirTest {};

TEST_F(PngRecompressTest, ATallStreamOfOneBlockDecodesToThePixelsOfTheFullEncode) {
    const SpliceCase *c = std::find_if(std::begin(kCases), std::end(kCases),
                                       [](const SpliceCase &k) { return k.shape == ONE_BLOCK; });
    ASSERT_NE(c, std::end(kCases));
    WriteWithSettings(dir + "written.png", MakeFixture(*c, 6 * kTall), *c);
    WriteBytes(dir + "in.png", Reshape(ReadBytes(dir + "written.png"), *c, 6 * kTall));
    ExpectSpliceAsFullEncode(dir + "in.png", dir + "spliced.png", dir + "full.png",
                             {"--settings-dir", dir, "--radius", "8", "--background", "C04020"});
}

// Our own output rounded again, three passes with different settings, each
// pass's default output the next one's input.
class PngChainTest : public SettingsDirTest, public ::testing::WithParamInterface<int> {};

TEST_P(PngChainTest, EachPassInflatesAndDecodesToThePixelsOfTheFullEncode) {
    int start = GetParam();
    WriteBytes(dir + "pass0.png", FlushFixture(dir, start < 0 ? nullptr : &kFlushCases[start]));
    const std::vector<std::vector<std::string>> passes = {
        {"--radius", "8", "--background", "C04020", "--smooth"},
        {"--radius", "13", "--background", "FFFFFF", "--no-smooth"},
        {"--radius", "5", "--background", "203040", "--smooth"},
    };
    for (size_t pass = 1; pass <= passes.size(); pass++) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        std::vector<std::string> settings = {"--settings-dir", dir};
        settings.insert(settings.end(), passes[pass - 1].begin(), passes[pass - 1].end());
        std::string name = dir + "pass" + std::to_string(pass);
        ExpectSpliceAsFullEncode(dir + "pass" + std::to_string(pass - 1) + ".png", name + ".png", name + "_full.png",
                                 settings);
        if (HasFatalFailure()) return;
    }
}

// -1: the stream as libpng wrote it; otherwise a row of kFlushCases.
INSTANTIATE_TEST_SUITE_P(Starts, PngChainTest, ::testing::Values(-1, 0, 5, 6),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param < 0 ? std::string("as_written") : kFlushCases[info.param].name;
                         });

// --- Streams whose blocks leave no boundary near the changed rows ----------

// Canonical codes (first bit most significant) of code lengths.
static std::vector<uint32_t> CanonicalCodes(const std::vector<int> &lengths) {
    int counts[16] = {};
    for (int length : lengths) counts[length]++;
    counts[0] = 0;
    uint32_t next[16] = {};
    for (int length = 1; length < 16; length++) next[length] = (next[length - 1] + counts[length - 1]) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t symbol = 0; symbol < lengths.size(); symbol++)
        if (lengths[symbol] > 0) codes[symbol] = next[lengths[symbol]]++;
    return codes;
}

// The rows as a zlib stream of blocks (types: 'F' fixed, 'D' dynamic), each
// an equal share of the rows, the last one marked so. Each token copies the
// row above wherever it repeats (distance stride, up to 258 bytes), else it
// is a literal: so the changed rows' edges fall inside matches. A dynamic
// block's code lengths are the fixed ones made complete: deflate's 286
// literal/length and 30 distance codes.
static std::string BlocksOfMatches(const std::string &rows, size_t stride, const std::string &types) {
    static const int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                          193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    DeflateBits deflate;
    size_t at = 0;
    for (size_t block = 0; block < types.size(); block++) {
        bool dynamic = types[block] == 'D';
        std::vector<int> literal(288, 8), distance(30, 5);
        std::fill(literal.begin() + 144, literal.begin() + 256, 9);
        std::fill(literal.begin() + 256, literal.begin() + 280, 7);
        deflate.Put(block + 1 == types.size(), 1);
        deflate.Put(dynamic ? 2 : 1, 2);
        if (dynamic) {
            literal.resize(286);
            literal[284] = literal[285] = 7;
            distance[0] = distance[1] = 4;
            // The code-length code: lengths 7, 8 and 9 in two bits, 4 and 5 in three.
            static const int kOrder[12] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4};
            std::vector<int> lengthCode(19, 0);
            lengthCode[7] = lengthCode[8] = lengthCode[9] = 2;
            lengthCode[4] = lengthCode[5] = 3;
            std::vector<uint32_t> lengthCodes = CanonicalCodes(lengthCode);
            deflate.Put(286 - 257, 5);
            deflate.Put(30 - 1, 5);
            deflate.Put(12 - 4, 4);
            for (int symbol : kOrder) deflate.Put(lengthCode[symbol], 3);
            for (int length : literal) deflate.Code(lengthCodes[length], lengthCode[length]);
            for (int length : distance) deflate.Code(lengthCodes[length], lengthCode[length]);
        }
        std::vector<uint32_t> literals = CanonicalCodes(literal), distances = CanonicalCodes(distance);
        size_t end = block + 1 == types.size() ? rows.size() : rows.size() * (block + 1) / types.size();
        while (at < end) {
            size_t run = 0;
            while (at >= stride && run < 258 && at + run < end && rows[at + run] == rows[at + run - stride]) run++;
            if (run < 3) {
                unsigned char byte = static_cast<unsigned char>(rows[at++]);
                deflate.Code(literals[byte], literal[byte]);
                continue;
            }
            int index = 28;
            while (kLengthBase[index] > static_cast<int>(run)) index--;
            deflate.Code(literals[257 + index], literal[257 + index]);
            deflate.Put(static_cast<uint32_t>(run - kLengthBase[index]), index < 8 || index == 28 ? 0 : (index - 4) / 4);
            int far = 29;
            while (kDistanceBase[far] > static_cast<int>(stride)) far--;
            deflate.Code(distances[far], distance[far]);
            deflate.Put(static_cast<uint32_t>(stride - kDistanceBase[far]), far < 4 ? 0 : (far - 2) / 2);
            at += run;
        }
        deflate.Code(literals[256], literal[256]);
    }
    return deflate.Finish(rows);
}

// A large RGB image (more than 1 MiB of rows), its stream made anew:
// by BlocksOfMatches of blocks, or else by recipe.
struct CutCase {
    const char *name;
    int width, height, radius;
    const char *blocks;
    FlushCase recipe;
    bool cut;  // the middle is copied from inside the blocks (else the rows are compressed anew)
    // Every row alike: the stream compressed some 100 to 1, which the scan
    // inflates again from its start with ISA-L once it knows that no block
    // boundary is near enough.
    bool flat;
};

static void PrintTo(const CutCase &c, std::ostream *out) { *out << c.name; }

static const CutCase kCutCases[] = {
    {"one_dynamic_block_radius8", 400, 900, 8, "D", {}, true, false},
    {"one_dynamic_block_radius40", 400, 900, 40, "D", {}, true, false},
    {"one_fixed_block_radius8", 400, 900, 8, "F", {}, true, false},
    {"one_fixed_block_radius40", 400, 900, 40, "F", {}, true, false},
    {"one_flat_dynamic_block", 400, 900, 16, "D", {}, true, true},
    {"one_flat_fixed_block", 400, 900, 9, "F", {}, true, true},
    // The copy starts in the first block and ends in the second, the last
    // one, whose mark the copy clears.
    {"fixed_then_dynamic_last", 400, 900, 21, "FD", {}, true, false},
    {"dynamic_then_fixed_last", 400, 900, 8, "DF", {}, true, false},
    // A fixed block ending between the changed rows, then a stored block
    // holding the first changed bottom row: no token boundary ends the copy
    // there, so the rows are compressed anew.
    {"stored_block_at_the_bottom_rows", 1700, 220, 100, nullptr,
     {"fixed_stored", {{6, Z_FIXED, Z_BLOCK}, {kStored, kDefault, Z_BLOCK}}, {580000, 65535}, kDynamic}, false, false},
};

// Rows that repeat the row above but every seventh, with a few pixels of
// their own, so that tokens are long matches and some literals; or, flat,
// every row alike.
static PngImage RepeatingFixture(int width, int height, bool flat) {
    PngImage image;
    image.width = width;
    image.height = height;
    image.colourType = RGB;
    image.bitDepth = 8;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int ch = 0; ch < 3; ch++) {
                unsigned value = static_cast<unsigned>(x * 3 + (flat ? 0 : y / 7) * 5 + ch * 40) % 256;
                if (!flat && (x * 31 + y * 17) % 97 == 0) value ^= 0x55;
                image.samples.push_back(value);
            }
    return image;
}

class PngCutTest : public SettingsDirTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PngCutTest, InflatesAndDecodesToThePixelsOfTheFullEncode) {
    const CutCase &c = GetParam();
    const SpliceCase kRgb = {"rgb", RGB, 8, 0, kBlue, 1, 6, kDefault, kNone, false, AS_WRITTEN, SPLICED};
    PngImage image = RepeatingFixture(c.width, c.height, c.flat);
    WriteWithSettings(dir + "written.png", image, kRgb);
    ImageData data = SplitImageData(ReadBytes(dir + "written.png"));
    size_t stride = 1 + 3 * static_cast<size_t>(c.width);
    std::string rows(stride * c.height, '\0');
    uLongf length = rows.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(&rows[0]), &length, reinterpret_cast<const Bytef *>(data.stream.data()),
                         data.stream.size()),
              Z_OK);
    ASSERT_GE(rows.size(), size_t{1} << 20);
    std::string stream = c.blocks != nullptr ? BlocksOfMatches(rows, stride, c.blocks)
                                             : Reencode(data.stream, rows.size(), c.recipe);
    WriteBytes(dir + "in.png", Rebuild(data, stream, {8192}));
    ASSERT_EQ(ImageDataProblem(ReadBytes(dir + "in.png")), "");
    ExpectSpliceAsFullEncode(dir + "in.png", dir + "spliced.png", dir + "full.png",
                             {"--settings-dir", dir, "--radius", std::to_string(c.radius), "--background", "C04020"});
    // The copied middle keeps each bit's place in its byte: its bytes are the input's.
    std::string middle = stream.substr(stream.size() / 2, 64);
    if (c.cut) {
        EXPECT_NE(SplitImageData(ReadBytes(dir + "spliced.png")).stream.find(middle), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PngCutTest, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

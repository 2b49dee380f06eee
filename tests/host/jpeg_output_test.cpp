// JPEG through roundcorners: the decoded output is the plug-in's result on
// the decoded input, up to the loss of one more compression; by default only
// the blocks covering a changed pixel are coded anew, from rows decoded
// exactly as libjpeg decodes the file; gray stays gray while the result is
// gray; markers are carried over; CMYK and damaged files are refused.
#include <algorithm>
#include <cstdlib>

#include "host/jpeg/jpeg_coefficients.h"
#include "host/jpeg/jpeg_scan_copy.h"
#include "host/memory_budget.h"
#include "plugin/host_interface.h"
#include "tests/host/test_files.h"
#include "tests/native/test_dir.h"

static const int kWidth = 40, kHeight = 30, kRadius = 9;

static JpegImage Fixture(int components, int width = kWidth, int height = kHeight) {
    JpegImage image;
    image.width = width;
    image.height = height;
    image.components = components;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < components; c++)
                image.samples.push_back(static_cast<unsigned char>(60 + x * 3 + y * 2 + c * 25));
    return image;
}

// A picture with detail in every block and colour that changes across it, so
// that every block and every chroma sample has coefficients of its own.
static JpegImage Textured(int components, int width, int height) {
    JpegImage image = Fixture(components, width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < components; c++)
                image.samples[(static_cast<size_t>(y) * width + x) * components + c] ^=
                    static_cast<unsigned char>((x * 7 + y * 13 + c * 5) % 29);
    return image;
}

// Blocks white, near black (the most a DC coefficient holds at quality 100:
// black would be one past it), a checkerboard a pixel wide and a strong
// texture, in turn and different in each component: at quality 100 the
// largest AC values (10 bits), DC differences of 11 bits, and the standard
// tables' longest codes.
static JpegImage Harsh(int components, int width, int height) {
    JpegImage image = Fixture(components, width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < components; c++) {
                int sample = 0;
                switch ((x / 8 + y / 8 * 3 + c) % 4) {
                case 0: sample = 255; break;
                case 1: sample = 1; break;
                case 2: sample = (x + y) % 2 * 254 + 1; break;
                default: sample = (x * 7 + y * 13 + c * 5) % 29 * 8 + 16; break;
                }
                image.samples[(static_cast<size_t>(y) * width + x) * components + c] = static_cast<unsigned char>(sample);
            }
    return image;
}

class JpegOutputTest : public SettingsDirTest {
  protected:
    // The plug-in's result on the decoded input, from the in-memory host.
    Image Expected(const std::string &input) {
        MemoryHost host;
        host.image = BgrOf(ReadJpeg(input));
        EXPECT_EQ(RunFilterOn(FilterProc, host, reinterpret_cast<HWND>(1), dir), 1);
        return host.image;
    }
    CommandResult Round(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {dir + "in.jpg", "-o", dir + "out.jpg", "--settings-dir", dir};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return RunRoundCorners(arguments);
    }
};

TEST_F(JpegOutputTest, TheOutputIsThePlugInResultUpToOneMoreCompression) {
    WriteJpeg(dir + "in.jpg", Fixture(3), 100, false);
    WriteSettings(SettingsWith(kRadius, 1, 0x00102030));
    Image expected = Expected(dir + "in.jpg");
    CommandResult run = Round({"--quality", "100"});
    ASSERT_EQ(run.status, 0) << run.err;
    JpegImage output = ReadJpeg(dir + "out.jpg");
    ASSERT_EQ(output.components, 3);
    std::string where;
    EXPECT_LE(LargestDifference(expected, BgrOf(output), &where), 4) << where;
    // The corner really is the background colour (red 0x30, green 0x20, blue 0x10).
    EXPECT_NEAR(BgrOf(output).Pixel(0, 0)[0], 0x10, 4);
    EXPECT_NEAR(BgrOf(output).Pixel(kWidth - 1, kHeight - 1)[2], 0x30, 4);
}

TEST_F(JpegOutputTest, GrayStaysGrayUnlessTheResultHasColour) {
    struct Row {
        uint32_t background;
        int components;
    } static const rows[] = {{0x00808080, 1}, {0x000000FF, 3}};
    WriteJpeg(dir + "in.jpg", Fixture(1), 95, false);
    for (const Row &row : rows) {
        WriteSettings(SettingsWith(kRadius, 1, row.background));
        Image expected = Expected(dir + "in.jpg");
        CommandResult run = Round({"--quality", "100"});
        ASSERT_EQ(run.status, 0) << run.err;
        JpegImage output = ReadJpeg(dir + "out.jpg");
        EXPECT_EQ(output.components, row.components) << std::hex << row.background;
        std::string where;
        EXPECT_LE(LargestDifference(expected, BgrOf(output), &where), 4) << where;
        // Without --quality, gray keeps its coefficients, also as the luma of
        // a colour result, silently.
        run = Round();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(ReadJpeg(dir + "out.jpg").components, row.components) << std::hex << row.background;
    }
}

TEST_F(JpegOutputTest, ApplicationMarkersAndCommentsAreCarriedOver) {
    JpegImage input = Fixture(3);
    std::string exif("Exif\0\0MM\0*\0\0\0\x08\0\0", 16);
    input.markers = {{JPEG_APP0 + 1, exif}, {JPEG_COM, "made by the test"}};
    WriteJpeg(dir + "in.jpg", input, 90, true);
    WriteSettings(SettingsWith(kRadius, 0, 0x00FFFFFF));
    ASSERT_EQ(Round().status, 0);
    JpegImage output = ReadJpeg(dir + "out.jpg");
    std::vector<std::pair<int, std::string>> carried;
    for (const auto &marker : output.markers)
        if (marker.first != JPEG_APP0) carried.push_back(marker);  // JFIF is written anew
    EXPECT_EQ(carried, input.markers);
}

// --quality and --recompress encode every pixel again, at the quality asked
// or 92: other quantisation tables than the input's, the same file both ways.
TEST_F(JpegOutputTest, QualityOrRecompressEncodesTheWholeImageAt92ByDefault) {
    WriteJpeg(dir + "in.jpg", Fixture(3), 75, false);
    WriteSettings(SettingsWith(kRadius, 1, 0x00FFFFFF));
    ASSERT_EQ(Round({"--recompress"}).status, 0);
    std::string recompressed = ReadBytes(dir + "out.jpg");
    ASSERT_EQ(Round({"--quality", "92"}).status, 0);
    EXPECT_EQ(ReadBytes(dir + "out.jpg"), recompressed);
    EXPECT_NE(ReadJpegBlocks(dir + "out.jpg").components[0].quantTable,
              ReadJpegBlocks(dir + "in.jpg").components[0].quantTable);
    ASSERT_EQ(Round({"--quality", "30"}).status, 0);
    EXPECT_LT(ReadBytes(dir + "out.jpg").size(), recompressed.size());
}

TEST_F(JpegOutputTest, CmykIsRefusedAndNothingIsWritten) {
    WriteJpeg(dir + "in.jpg", Fixture(4), 90, false);
    CommandResult run = Round();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "roundcorners: " + dir + "in.jpg: CMYK JPEG images are not supported\n");
    EXPECT_FALSE(FileExists(dir + "out.jpg"));
}

// The codings a JPEG input comes in; each keeps its coefficients by default.
// Sizes are no multiple of the MCU unless said, and tall enough that the top
// and bottom rows lie in different iMCU rows with one between them.
struct CodingCase {
    const char *name;
    int components;
    JpegCoding coding;  // quality, luma sampling, progressive, restart rows
    int width, height;
    int radius = kRadius;
    bool harsh = false;  // Harsh, else Textured
};

static JpegImage CaseImage(const CodingCase &row) {
    return row.harsh ? Harsh(row.components, row.width, row.height) : Textured(row.components, row.width, row.height);
}

static const CodingCase kCodings[] = {
    {"baseline 4:2:0", 3, {85, 2, 2, false, 0}, 67, 53},
    {"progressive 4:2:0", 3, {85, 2, 2, true, 0}, 67, 53},
    {"baseline 4:4:4, a multiple of the MCU", 3, {85, 1, 1, false, 0}, 64, 48},
    {"progressive 4:4:4", 3, {85, 1, 1, true, 0}, 61, 47},
    {"baseline 4:2:2, a restart marker every MCU row", 3, {85, 2, 1, false, 1}, 67, 53},
    {"4:1:1", 3, {85, 4, 1, false, 0}, 67, 53},
    {"4:4:0", 3, {85, 1, 2, false, 0}, 67, 53},
    {"gray", 1, {85, 1, 1, false, 0}, 67, 53},
    {"gray, progressive, restart markers", 1, {85, 1, 1, true, 2}, 67, 53},
    {"4:2:0, bands many iMCU rows apart", 3, {85, 2, 2, false, 0}, 41, 150},
    {"4:2:0, bands in one stretch", 3, {85, 2, 2, false, 0}, 30, 40},
    // Baseline files keep their coded data; restarts come every 3, 5 and 7
    // MCUs where an MCU row holds 5.
    {"baseline 4:2:0, a restart every 3 MCUs", 3, {85, 2, 2, false, 0, 3}, 67, 53},
    {"baseline 4:2:0, a restart every MCU row of 5", 3, {85, 2, 2, false, 0, 5}, 67, 53},
    {"baseline 4:2:0, a restart every 7 MCUs", 3, {85, 2, 2, false, 0, 7}, 67, 53},
    {"baseline 4:2:2, a restart every MCU", 3, {85, 2, 1, false, 0, 1}, 67, 53},
    {"baseline 4:4:4, a restart every 4 MCUs", 3, {85, 1, 1, false, 0, 4}, 61, 47},
    {"gray, a restart every 4 MCUs", 1, {85, 1, 1, false, 0, 4}, 67, 53},
    {"4:2:0, bands many iMCU rows apart, a restart every 4 MCUs", 3, {85, 2, 2, false, 0, 4}, 41, 150},
    {"4:2:0, bands that meet in the middle", 3, {85, 2, 2, false, 0}, 45, 30},
    {"4:2:0, bands that meet in the middle, a restart every 2 MCUs", 3, {85, 2, 2, false, 0, 2}, 45, 30},
    {"baseline 4:4:4, Huffman tables made for the image", 3, {85, 1, 1, false, 0, 0, true}, 61, 47},
    // A baseline file's band is decoded and coded anew four iMCU rows at a
    // time: bands of 5 and 9 iMCU rows, with a restart where each iMCU row
    // starts, and with restarts anywhere in a row.
    {"4:2:0, bands of several iMCU rows, a restart every MCU row", 3, {85, 2, 2, false, 1}, 150, 300, 70},
    {"4:4:4, bands of several iMCU rows, a restart every 7 MCUs", 3, {85, 1, 1, false, 0, 7}, 150, 200, 70},
    // Codes and values at the coding's limits, and blocks whose last
    // coefficient is not zero (no end of block), many of them passed over.
    {"baseline 4:4:4 at quality 100, harsh detail", 3, {100, 1, 1, false, 0}, 67, 150, kRadius, true},
    {"baseline 4:4:4 at quality 100, harsh detail, tables made for it, a restart every 3 MCUs", 3,
     {100, 1, 1, false, 0, 3, true}, 67, 150, kRadius, true},
    {"gray at quality 100, harsh detail", 1, {100, 1, 1, false, 0}, 67, 150, kRadius, true},
};

// Sets the most bytes of blocks a baseline file's band keeps from its first
// decode for one test (0: none, so that even a small file's band is decoded
// again a few iMCU rows at a time), and gives the usual back.
struct KeptBlocksForTest {
    explicit KeptBlocksForTest(size_t bytes) { SetJpegScanCopyWholeBandBlockBytes(bytes); }
    ~KeptBlocksForTest() { SetJpegScanCopyWholeBandBlockBytes(kWholeBandBlockBytes); }
};

// The bytes before a JPEG's entropy-coded data: markers, tables and the scan
// header.
static std::string HeaderBytes(const std::string &jpeg) {
    for (size_t i = 2; i + 4 <= jpeg.size();) {
        if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return "";
        size_t length = static_cast<unsigned char>(jpeg[i + 2]) * 256 + static_cast<unsigned char>(jpeg[i + 3]);
        i += 2 + length;
        if (static_cast<unsigned char>(jpeg[i - length - 1]) == 0xDA) return jpeg.substr(0, i);
    }
    return "";
}

// Every held row of band is the full decode's.
static void ExpectFullDecode(RowBand &band, const JpegImage &full) {
    ASSERT_EQ(band.rawBytes, static_cast<size_t>(full.width * full.components));
    for (int y = 0; y < full.height; y++) {
        int index = HeldRowIndex(band, y);
        if (index < 0) continue;
        const unsigned char *held = HeldRawRow(band, index);
        const unsigned char *expected = &full.samples[y * band.rawBytes];
        for (size_t i = 0; i < band.rawBytes; i++)
            ASSERT_EQ(held[i], expected[i]) << "row " << y << ", column " << i / full.components << ", channel "
                                            << i % full.components;
    }
}

// The rows the plug-in is lent are those libjpeg's full decode gives,
// though they are decoded from the coefficients of a few iMCU rows, whether
// all of them are held (jpeg_coefficients) or only the band's, decoded from
// the coded data (jpeg_scan_copy, baseline files): also where the held rows
// end or begin at an iMCU row's edge (radius 16, and a radius that puts the
// bottom rows' start on a multiple of 16), whose upsampled chroma depends on
// the iMCU row beyond; with the band's blocks kept from the scan's first
// reading, and decoded again a few iMCU rows at a time.
TEST_F(JpegOutputTest, HeldRowsDecodedFromTheCoefficientsAreTheFullDecode) {
    for (const CodingCase &row : kCodings) {
        WriteJpeg(dir + "in.jpg", CaseImage(row), row.coding);
        JpegImage full = ReadJpeg(dir + "in.jpg");
        for (int radius : {row.radius, 16, row.height % 16 + 16})
        for (size_t keptBytes : {kWholeBandBlockBytes, size_t{0}}) {
            KeptBlocksForTest keptBlocks(keptBytes);
            SCOPED_TRACE(std::string(row.name) + ", radius " + std::to_string(radius) +
                         (keptBytes == 0 ? ", decoded again" : ", kept"));
            RowBand band;
            JpegHeader header;
            JpegMetadata metadata;
            JpegCoefficients *kept = nullptr;
            ASSERT_EQ(ReadJpegCoefficients(dir + "in.jpg", radius, false, 0, band, &header, &metadata, &kept),
                      JPEG_COEFFICIENTS_HELD);
            ExpectFullDecode(band, full);
            CloseJpegCoefficients(kept);
            RowBand copied;
            JpegScanCopyPtr copy;
            JpegScanCopyRead read = ReadJpegScanCopy(dir + "in.jpg", radius, false, 0, copied, &header, &metadata, &copy);
            ASSERT_EQ(read, row.coding.progressive ? JPEG_SCAN_COPY_NOT_KEPT : JPEG_SCAN_COPY_HELD);
            if (read == JPEG_SCAN_COPY_HELD) ExpectFullDecode(copied, full);
        }
    }
}

// Whether a block of component c covers a pixel where changed is set.
static bool BlockCoversChange(const JpegBlocks &blocks, int c, int column, int row, const std::vector<bool> &changed,
                              int width, int height) {
    const JpegBlocks::Component &component = blocks.components[c];
    int blockWidth = DCTSIZE * blocks.maxH / component.h, blockHeight = DCTSIZE * blocks.maxV / component.v;
    for (int y = row * blockHeight; y < (row + 1) * blockHeight && y < height; y++)
        for (int x = column * blockWidth; x < (column + 1) * blockWidth && x < width; x++)
            if (changed[static_cast<size_t>(y) * width + x]) return true;
    return false;
}

// The blocks that differ from the input's, all of which must cover a changed
// pixel; every other block is the input's, bit for bit.
static int ChangedBlockCount(const JpegBlocks &in, const JpegBlocks &out, const std::vector<bool> &changed, int width,
                             int height) {
    int count = 0;
    for (size_t c = 0; c < in.components.size(); c++) {
        const JpegBlocks::Component &a = in.components[c], &b = out.components[c];
        for (int row = 0; row < a.rows; row++)
            for (int column = 0; column < a.columns; column++) {
                if (memcmp(a.Block(column, row), b.Block(column, row), DCTSIZE2 * sizeof(JCOEF)) == 0) continue;
                count++;
                EXPECT_TRUE(BlockCoversChange(in, static_cast<int>(c), column, row, changed, width, height))
                    << "component " << c << ", block row " << row << ", column " << column;
            }
    }
    return count;
}

static std::vector<bool> ChangedPixels(const Image &before, const Image &after) {
    std::vector<bool> changed;
    for (int y = 0; y < before.height; y++)
        for (int x = 0; x < before.width; x++) changed.push_back(memcmp(before.Pixel(x, y), after.Pixel(x, y), 3) != 0);
    return changed;
}

// A gray background, so that gray stays gray. The changed blocks lose no
// more than encoding the whole image again with the input's own tables does
// (--quality at the input's quality); the corners' hard edges in a textured
// picture lose a lot either way.
TEST_F(JpegOutputTest, OnlyBlocksCoveringAChangedPixelAreCodedAnew) {
    for (const CodingCase &row : kCodings) {
        SCOPED_TRACE(row.name);
        WriteSettings(SettingsWith(row.radius, 1, 0x00404040));
        WriteJpeg(dir + "in.jpg", CaseImage(row), row.coding);
        Image expected = Expected(dir + "in.jpg");
        std::string where;
        ASSERT_EQ(Round({"--quality", std::to_string(row.coding.quality)}).status, 0);
        int wholeLoss = LargestDifference(expected, BgrOf(ReadJpeg(dir + "out.jpg")), &where);
        std::string again;
        {
            // A band decoded again a few iMCU rows at a time is coded to
            // the same bytes as one whose blocks are kept.
            KeptBlocksForTest keptBlocks(0);
            CommandResult run = Round();
            ASSERT_EQ(run.status, 0) << run.err;
            again = ReadBytes(dir + "out.jpg");
        }
        CommandResult run = Round();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(ReadBytes(dir + "out.jpg") == again);
        JpegBlocks in = ReadJpegBlocks(dir + "in.jpg"), out = ReadJpegBlocks(dir + "out.jpg");
        ASSERT_EQ(out.components.size(), in.components.size());
        EXPECT_EQ(out.warnings, 0);
        // A baseline file keeps its header and tables, byte for byte.
        if (!row.coding.progressive && !row.coding.optimize) {
            EXPECT_EQ(HeaderBytes(ReadBytes(dir + "out.jpg")), HeaderBytes(ReadBytes(dir + "in.jpg")));
        }
        EXPECT_EQ(out.progressive, in.progressive);
        EXPECT_EQ(out.restartInterval, in.restartInterval);
        for (size_t c = 0; c < in.components.size(); c++) {
            EXPECT_EQ(out.components[c].h, in.components[c].h) << "component " << c;
            EXPECT_EQ(out.components[c].v, in.components[c].v) << "component " << c;
            EXPECT_EQ(out.components[c].quantTable, in.components[c].quantTable) << "component " << c;
        }
        std::vector<bool> changed = ChangedPixels(BgrOf(ReadJpeg(dir + "in.jpg")), expected);
        EXPECT_GT(ChangedBlockCount(in, out, changed, row.width, row.height), 0);
        EXPECT_LE(LargestDifference(expected, BgrOf(ReadJpeg(dir + "out.jpg")), &where), wholeLoss + 2) << where;
    }
}

// The blocks a baseline file's changes are coded into are those libjpeg
// gives the whole image as changed, coded with the input's tables and
// sampling, wherever in a row the changed pixels lie: at either edge, in the
// middle, at all three, or across the row; every other block is the input's.
// The band is changed directly, as a plug-in never changes it, so that a
// change in the middle of a row is tried too.
TEST_F(JpegOutputTest, BlocksCodedAnewAreThoseOfTheWholeImagesCoding) {
    struct Span {
        int first, end;  // columns
    };
    struct Change {
        const char *name;
        std::vector<Span> (*spans)(int width);
    } static const changes[] = {
        {"left edge", [](int) { return std::vector<Span>{{0, 2}}; }},
        {"right edge", [](int width) { return std::vector<Span>{{width - 2, width}}; }},
        {"middle", [](int width) { return std::vector<Span>{{width / 2 - 3, width / 2 + 4}}; }},
        {"both edges and the middle",
         [](int width) { return std::vector<Span>{{0, 1}, {width / 2, width / 2 + 1}, {width - 1, width}}; }},
        {"the whole row", [](int width) { return std::vector<Span>{{0, width}}; }},
    };
    for (const CodingCase &row : kCodings) {
        // Not kept, or tables that may lack the changes' codes: coded whole.
        if (row.coding.progressive || row.coding.optimize) continue;
        WriteJpeg(dir + "in.jpg", Textured(row.components, row.width, row.height), row.coding);
        JpegImage decoded = ReadJpeg(dir + "in.jpg");
        JpegCoding whole = row.coding;
        whole.restartRows = whole.restartMcus = 0;
        whole.optimize = false;
        for (const Change &change : changes)
        for (size_t keptBytes : {kWholeBandBlockBytes, size_t{0}}) {
            KeptBlocksForTest keptBlocks(keptBytes);
            SCOPED_TRACE(std::string(row.name) + ", " + change.name + (keptBytes == 0 ? ", decoded again" : ", kept"));
            RowBand band;
            JpegHeader header;
            JpegMetadata metadata;
            JpegScanCopyPtr copy;
            ASSERT_EQ(ReadJpegScanCopy(dir + "in.jpg", row.radius, false, 0, band, &header, &metadata, &copy),
                      JPEG_SCAN_COPY_HELD);
            LendHeldRows(band);
            JpegImage changedImage = decoded;
            std::vector<bool> changed(static_cast<size_t>(row.width) * row.height, false);
            for (int y : {1, row.radius - 1, row.height - 2}) {
                int index = HeldRowIndex(band, y);
                ASSERT_GE(index, 0) << y;
                for (const Span &span : change.spans(row.width))
                    for (int x = span.first; x < span.end; x++) {
                        unsigned char red = static_cast<unsigned char>(40 + x * 5), green = 200, blue = 90;
                        if (row.components == 1) green = blue = red;
                        unsigned char *after = band.after.data() + (static_cast<size_t>(index) * row.width + x) * 3;
                        after[0] = blue;
                        after[1] = green;
                        after[2] = red;
                        unsigned char *sample =
                            &changedImage.samples[(static_cast<size_t>(y) * row.width + x) * row.components];
                        sample[0] = red;
                        if (row.components == 3) {
                            sample[1] = green;
                            sample[2] = blue;
                        }
                        changed[static_cast<size_t>(y) * row.width + x] = true;
                    }
            }
            ASSERT_TRUE(RecodeJpegScanCopy(copy.get(), band, false));
            FILE *file = fopen((dir + "out.jpg").c_str(), "wb");
            ASSERT_NE(file, nullptr);
            std::string error;
            bool written = WriteJpegScanCopy(copy.get(), band, file, &error);
            fclose(file);
            ASSERT_TRUE(written) << error;
            WriteJpeg(dir + "whole.jpg", changedImage, whole);
            JpegBlocks in = ReadJpegBlocks(dir + "in.jpg"), out = ReadJpegBlocks(dir + "out.jpg"),
                       expected = ReadJpegBlocks(dir + "whole.jpg");
            ASSERT_EQ(out.components.size(), in.components.size());
            for (size_t c = 0; c < in.components.size(); c++) {
                const JpegBlocks::Component &component = in.components[c];
                for (int blockRow = 0; blockRow < component.rows; blockRow++)
                    for (int column = 0; column < component.columns; column++) {
                        bool covers = BlockCoversChange(in, static_cast<int>(c), column, blockRow, changed, row.width,
                                                        row.height);
                        const JCOEF *want = (covers ? expected : in).components[c].Block(column, blockRow);
                        ASSERT_EQ(memcmp(out.components[c].Block(column, blockRow), want, sizeof(JBLOCK)), 0)
                            << "component " << c << ", block row " << blockRow << ", column " << column
                            << (covers ? ", covering a change" : "");
                    }
            }
        }
    }
}

// A baseline file whose Huffman tables hold only the codes of a flat picture
// cannot code the corners with them: its coefficients are coded whole, with
// tables made for them, every block away from the corners still the input's.
TEST_F(JpegOutputTest, HuffmanTablesLackingACodeTakeTheCoefficientPath) {
    JpegImage flat = Fixture(3, 48, 40);
    for (unsigned char &sample : flat.samples) sample = 200;
    JpegCoding coding;
    coding.optimize = true;
    coding.restartMcus = 2;
    WriteJpeg(dir + "in.jpg", flat, coding);
    WriteSettings(SettingsWith(kRadius, 1, 0x00404040));
    Image expected = Expected(dir + "in.jpg");
    CommandResult run = Round();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    JpegBlocks in = ReadJpegBlocks(dir + "in.jpg"), out = ReadJpegBlocks(dir + "out.jpg");
    EXPECT_EQ(out.warnings, 0);
    EXPECT_EQ(out.restartInterval, 2);
    EXPECT_NE(HeaderBytes(ReadBytes(dir + "out.jpg")), HeaderBytes(ReadBytes(dir + "in.jpg")));
    std::vector<bool> changed = ChangedPixels(BgrOf(ReadJpeg(dir + "in.jpg")), expected);
    EXPECT_GT(ChangedBlockCount(in, out, changed, 48, 40), 0);
}

// A black block at quality 100 has a DC coefficient of -1024, the least
// Huffman coding holds (a DC difference of 11 bits at most from any other
// DC an 8-bit picture has); a near-black block -1016. The scan copy keeps
// both, silently.
TEST_F(JpegOutputTest, ABlackBlockAtQuality100IsKeptByTheScanCopy) {
    WriteSettings(SettingsWith(kRadius, 1, 0x00404040));
    for (int dark : {1, 0}) {
        SCOPED_TRACE(dark);
        JpegImage image = Textured(3, 67, 53);
        for (int y = 16; y < 24; y++)
            for (int x = 16; x < 24; x++)
                for (int c = 0; c < 3; c++) image.samples[(static_cast<size_t>(y) * 67 + x) * 3 + c] = static_cast<unsigned char>(dark);
        WriteJpeg(dir + "in.jpg", image, JpegCoding{100});
        RowBand band;
        JpegHeader header;
        JpegMetadata metadata;
        JpegScanCopyPtr copy;
        EXPECT_EQ(ReadJpegScanCopy(dir + "in.jpg", kRadius, false, 0, band, &header, &metadata, &copy),
                  JPEG_SCAN_COPY_HELD);
        CommandResult run = Round();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
    }
}

// A baseline gray file whose corners gain colour: its gray is the luma of
// the output, block for block, and its chroma is neutral (zero) but in the
// changed blocks, so that away from them it decodes to exactly its gray.
TEST_F(JpegOutputTest, GrayGainingColourKeepsItsGrayAsLuma) {
    JpegCoding coding;
    coding.restartMcus = 3;
    WriteJpeg(dir + "in.jpg", Textured(1, 67, 53), coding);
    WriteSettings(SettingsWith(kRadius, 1, 0x000000FF));
    Image expected = Expected(dir + "in.jpg");
    std::string again;
    {
        KeptBlocksForTest keptBlocks(0);  // decoded again: the same bytes
        ASSERT_EQ(Round().status, 0);
        again = ReadBytes(dir + "out.jpg");
    }
    CommandResult run = Round();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadBytes(dir + "out.jpg") == again);
    JpegBlocks in = ReadJpegBlocks(dir + "in.jpg"), out = ReadJpegBlocks(dir + "out.jpg");
    ASSERT_EQ(out.components.size(), 3u);
    EXPECT_EQ(out.warnings, 0);
    EXPECT_EQ(out.restartInterval, 3);
    Image gray = BgrOf(ReadJpeg(dir + "in.jpg")), colour = BgrOf(ReadJpeg(dir + "out.jpg"));
    std::vector<bool> changed = ChangedPixels(gray, expected);
    EXPECT_GT(ChangedBlockCount(in, out, changed, 67, 53), 0);  // the luma
    for (int c = 1; c < 3; c++) {
        const JpegBlocks::Component &chroma = out.components[c];
        for (int row = 0; row < chroma.rows; row++)
            for (int column = 0; column < chroma.columns; column++) {
                const JCOEF *block = chroma.Block(column, row);
                bool neutral = std::all_of(block, block + DCTSIZE2, [](JCOEF v) { return v == 0; });
                EXPECT_TRUE(neutral || BlockCoversChange(out, c, column, row, changed, 67, 53))
                    << "component " << c << ", block row " << row << ", column " << column;
            }
    }
    for (int y = 0; y < 53; y++)
        for (int x = 0; x < 67; x++) {
            if (BlockCoversChange(out, 0, x / 8, y / 8, changed, 67, 53)) continue;
            ASSERT_EQ(memcmp(gray.Pixel(x, y), colour.Pixel(x, y), 3), 0) << "row " << y << ", column " << x;
        }
    std::string where;
    EXPECT_LE(LargestDifference(expected, colour, &where), 40) << where;
}

// Our own output rounded again, with another radius and background: still a
// whole, valid JPEG with the same header, its unchanged blocks kept.
TEST_F(JpegOutputTest, OurOwnBaselineOutputRoundsAgain) {
    JpegCoding coding;
    coding.lumaH = coding.lumaV = 2;
    coding.restartMcus = 3;
    WriteJpeg(dir + "in.jpg", Textured(3, 67, 53), coding);
    WriteSettings(SettingsWith(kRadius, 1, 0x00404040));
    ASSERT_EQ(Round().status, 0);
    WriteSettings(SettingsWith(13, 1, 0x00606060));
    Image expected = Expected(dir + "out.jpg");
    std::vector<std::string> arguments = {dir + "out.jpg", "-o", dir + "again.jpg", "--settings-dir", dir};
    std::vector<std::string> whole = arguments;
    whole.insert(whole.end(), {"--quality", "85"});
    ASSERT_EQ(RunRoundCorners(whole).status, 0);
    std::string where;
    int wholeLoss = LargestDifference(expected, BgrOf(ReadJpeg(dir + "again.jpg")), &where);
    CommandResult run = RunRoundCorners(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    JpegBlocks first = ReadJpegBlocks(dir + "out.jpg"), again = ReadJpegBlocks(dir + "again.jpg");
    EXPECT_EQ(again.warnings, 0);
    EXPECT_EQ(HeaderBytes(ReadBytes(dir + "again.jpg")), HeaderBytes(ReadBytes(dir + "in.jpg")));
    std::vector<bool> changed = ChangedPixels(BgrOf(ReadJpeg(dir + "out.jpg")), expected);
    EXPECT_GT(ChangedBlockCount(first, again, changed, 67, 53), 0);
    EXPECT_LE(LargestDifference(expected, BgrOf(ReadJpeg(dir + "again.jpg")), &where), wholeLoss + 2) << where;
}

// Sets the memory budget for one test, and gives the machine's back.
struct BudgetForTest {
    explicit BudgetForTest(size_t bytes) { SetImageMemoryBudget(bytes); }
    ~BudgetForTest() { SetImageMemoryBudget(0); }
};

// 64 x 256 at 4:4:4 holds 98 KB of coefficients, and its band of 2 x 9 rows
// 10 KB: a 60 KB budget has room for the band alone. A baseline file holds
// only the blocks of its band and keeps its coded data; one whose Huffman
// tables cannot code the changed blocks needs its coefficients, and is then
// encoded whole, as with --quality 92, and says so unless quiet.
TEST_F(JpegOutputTest, CoefficientsPastTheMemoryBudgetTakeTheWholeEncodeWithANote) {
    WriteJpeg(dir + "in.jpg", Textured(3, 64, 256), JpegCoding());
    WriteSettings(SettingsWith(kRadius, 1, 0x00404040));
    {
        BudgetForTest budget(60000);
        CommandResult run = Round();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(HeaderBytes(ReadBytes(dir + "out.jpg")), HeaderBytes(ReadBytes(dir + "in.jpg")));
    }
    JpegImage flat = Textured(3, 64, 256);
    for (unsigned char &sample : flat.samples) sample = 200;
    JpegCoding optimized;
    optimized.optimize = true;
    WriteJpeg(dir + "in.jpg", flat, optimized);
    WriteSettings(SettingsWith(kRadius, 1, 0x00404040));
    ASSERT_EQ(Round({"--quality", "92"}).status, 0);
    std::string whole = ReadBytes(dir + "out.jpg");
    BudgetForTest budget(60000);
    CommandResult run = Round();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "roundcorners: " + dir + "in.jpg: its JPEG coefficients would pass the memory budget: every "
                                                 "pixel encoded again at quality 92\n");
    EXPECT_EQ(ReadBytes(dir + "out.jpg"), whole);
    run = Round({"-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadBytes(dir + "out.jpg"), whole);
}

// The coded rows are kept from their check to the file only when the budget
// has room for them at their largest, and coded again as the file is written
// otherwise: at every budget that copies the file's coded data (too small a
// one refuses the image, or encodes it whole), the file is the same, restart
// markers and all.
TEST_F(JpegOutputTest, TheScanCopyIsTheSameWhetherItsCodedRowsAreKeptOrCodedAgain) {
    JpegCoding coding;
    coding.quality = 85;
    coding.lumaH = coding.lumaV = 2;
    coding.restartMcus = 3;
    WriteJpeg(dir + "in.jpg", Textured(3, 64, 256), coding);
    WriteSettings(SettingsWith(kRadius, 1, 0x00404040));
    ASSERT_EQ(Round().status, 0);
    std::string kept = ReadBytes(dir + "out.jpg");
    std::string header = HeaderBytes(ReadBytes(dir + "in.jpg"));
    ASSERT_EQ(HeaderBytes(kept), header);
    int copied = 0;
    for (size_t bytes = 4000; bytes <= 120000; bytes += 2000) {
        SCOPED_TRACE(bytes);
        BudgetForTest budget(bytes);
        CommandResult run = Round({"-q"});
        if (run.status != 0) {
            // Too small for the band itself.
            EXPECT_NE(run.err.find("too large to hold in memory"), std::string::npos) << run.err;
            continue;
        }
        std::string out = ReadBytes(dir + "out.jpg");
        if (HeaderBytes(out) != header) continue;  // encoded whole: its coefficients did not fit
        EXPECT_EQ(out, kept);
        copied++;
    }
    EXPECT_GT(copied, 0);
}

// A file of coded data far past the writer's 64 KB buffer, with many 0xFF
// bytes to stuff (noise at quality 100), at radii that put the buffer's end
// at every place in a word: each output decodes without a warning, every
// block the plug-in left alone the input's.
TEST_F(JpegOutputTest, CodedDataPastTheWritersBufferStaysInOrder) {
    JpegImage noise = Textured(3, 320, 240);
    unsigned state = 12345;
    for (unsigned char &sample : noise.samples) {
        state = state * 1103515245u + 12345u;
        sample = static_cast<unsigned char>(state >> 16);
    }
    JpegCoding coding;
    coding.quality = 100;
    WriteJpeg(dir + "in.jpg", noise, coding);
    JpegBlocks in = ReadJpegBlocks(dir + "in.jpg");
    for (int radius = 20; radius <= 60; radius++) {
        SCOPED_TRACE(radius);
        WriteSettings(SettingsWith(radius, 0, 0x00404040));
        Image expected = Expected(dir + "in.jpg");
        CommandResult run = Round();
        ASSERT_EQ(run.status, 0) << run.err;
        JpegBlocks out = ReadJpegBlocks(dir + "out.jpg");
        ASSERT_EQ(out.warnings, 0);
        std::vector<bool> changed = ChangedPixels(BgrOf(ReadJpeg(dir + "in.jpg")), expected);
        EXPECT_GT(ChangedBlockCount(in, out, changed, 320, 240), 0);
    }
}

// libjpeg-turbo 2.1.5's jpeg_skip_scanlines gives other rows' pixels after a
// skip that starts inside a row group (max vertical sampling factor 2 to 4
// rows): of an upsampler without context rows, when it stays within the iMCU
// row; of one with context rows, from inside an iMCU row's last group
// (host/jpeg/jpeg_codec.cpp). Each row is the smallest file that showed it,
// at radius 1 (the plug-in changes nothing: the output is the decode) but
// the issue's own: written as PNG, every pixel of the output is that of
// libjpeg's full decode, read row by row in the test, or the plug-in's
// result on it. The luma factors are cjpeg's -sample (chroma 1 x 1 unless said).
struct SkipCase {
    const char *name;
    int components;
    int lumaH, lumaV;
    int width, height, radius;
    bool progressive = false;
    int chromaH = 1, chromaV = 1;  // the second component's
};

static const SkipCase kSkips[] = {
    {"1x4", 3, 1, 4, 8, 6, 1},
    {"2x4", 3, 2, 4, 16, 6, 1},
    {"1x3", 3, 1, 3, 8, 5, 1},
    {"2x3", 3, 2, 3, 16, 5, 1},
    {"4x2", 3, 4, 2, 32, 4, 1},
    {"3x2", 3, 3, 2, 24, 4, 1},
    {"2x4, progressive", 3, 2, 4, 16, 6, 1, true},
    {"gray sampled 1x2", 1, 1, 2, 8, 4, 1},
    {"4:2:0, 1 pixel wide, 8 tall", 3, 2, 2, 1, 8, 1},
    {"4:2:0, 4 pixels wide, 10 tall", 3, 2, 2, 4, 10, 1},
    {"4:2:0, 3 pixels wide, 16 tall", 3, 2, 2, 3, 16, 1},
    {"2x4, 120 x 41 at radius 18 (the issue's)", 3, 2, 4, 120, 41, 18},
    // Context rows (fancy 1 x 2 upsampling) and groups of 4 rows: a skip
    // from inside an iMCU row's last group.
    {"1x4, chroma 1x2", 3, 1, 4, 64, 62, 29, false, 1, 2},
    // The fast path's cases.
    {"4:2:0, 41 x 40 at radius 9", 3, 2, 2, 41, 40, 9},
    {"4:2:2, 41 x 40 at radius 9", 3, 2, 1, 41, 40, 9},
    {"4:4:4, 41 x 40 at radius 9", 3, 1, 1, 41, 40, 9},
};

TEST_F(JpegOutputTest, RowsAfterSkippedRowsAreTheFullDecode) {
    for (const SkipCase &row : kSkips) {
        SCOPED_TRACE(row.name);
        JpegCoding coding;
        coding.lumaH = row.lumaH;
        coding.lumaV = row.lumaV;
        coding.progressive = row.progressive;
        coding.chromaH = row.chromaH;
        coding.chromaV = row.chromaV;
        WriteJpeg(dir + "in.jpg", Textured(row.components, row.width, row.height), coding);
        WriteSettings(SettingsWith(row.radius, 1, 0x00404040));
        Image full = BgrOf(ReadJpeg(dir + "in.jpg"));
        Image expected = row.radius < 2 ? full : Expected(dir + "in.jpg");
        for (bool transparent : {false, true}) {
            SCOPED_TRACE(transparent ? "--transparent" : "");
            std::vector<std::string> arguments = {dir + "in.jpg", "-o", dir + "out.png", "--settings-dir", dir,
                                                  "--radius", std::to_string(row.radius)};
            if (transparent) arguments.push_back("--transparent");
            CommandResult run = RunRoundCorners(arguments);
            ASSERT_EQ(run.status, 0) << run.err;
            Image output = BgrOf(ReadPng(dir + "out.png"));
            for (int y = 0; y < row.height; y++)
                for (int x = 0; x < row.width; x++) {
                    // Transparent corners have colours of their own; every
                    // pixel the plug-in left alone is the decode's.
                    bool left = memcmp(expected.Pixel(x, y), full.Pixel(x, y), 3) == 0;
                    if (transparent && !left) continue;
                    ASSERT_EQ(memcmp(output.Pixel(x, y), expected.Pixel(x, y), 3), 0)
                        << "row " << y << ", column " << x;
                }
        }
    }
}

// The bytes of the first scan of a JPEG (its SOS marker to the marker that
// ends its coded data), and where they start.
static std::string FirstScan(const std::string &jpeg, size_t *start) {
    std::string header = HeaderBytes(jpeg);
    size_t sos = header.rfind("\xFF\xDA");
    size_t i = header.size();
    while (i + 1 < jpeg.size()) {
        unsigned char next = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && next != 0 && next != 0xFF && (next < 0xD0 || next > 0xD7))
            break;
        i++;
    }
    *start = sos;
    return jpeg.substr(sos, i - sos);
}

static int firstJpegWarning;

// libjpeg's first warning decoding jpeg in full (its message code), -1 for
// none; an error counts as none.
static int FirstJpegWarning(const std::string &jpeg) {
    firstJpegWarning = -1;
    jpeg_decompress_struct info;
    TestJpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = TestJpegFail;
    error.manager.emit_message = [](j_common_ptr common, int level) {
        if (level < 0 && firstJpegWarning < 0) firstJpegWarning = common->err->msg_code;
    };
    jpeg_create_decompress(&info);
    std::vector<unsigned char> row(4096 * 3);
    if (setjmp(error.jump) == 0) {
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
        jpeg_read_header(&info, TRUE);
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            JSAMPROW rows = row.data();
            jpeg_read_scanlines(&info, &rows, 1);
        }
        jpeg_finish_decompress(&info);
    }
    jpeg_destroy_decompress(&info);
    return firstJpegWarning;
}

// good with the first bit of its coded data whose flip makes libjpeg warn
// of damage (a byte that is or becomes 0xFF left alone).
static std::string FlipABit(const std::string &good) {
    for (size_t i = HeaderBytes(good).size(); i + 2 < good.size(); i++)
        for (int bit = 0; bit < 8; bit++) {
            std::string flipped = good;
            flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
            if (good[i] == '\xFF' || flipped[i] == '\xFF') continue;
            if (FirstJpegWarning(flipped) >= 0) return flipped;
        }
    return good;
}

// A damaged file is refused at every radius (0 and 1 too, where the plug-in changes nothing and the input would be copied),
// to JPEG (the scan copy or the coefficients, then the whole decode) as to
// PNG (the rows decoded), with libjpeg's words and the same message as the
// whole encode (--quality), and nothing is written. Neither keeper holds
// such a file. A 12-bit file is no damaged one but a kind not read here.
TEST_F(JpegOutputTest, DamagedFilesAreRefusedWithNoOutput) {
    WriteJpeg(dir + "good.jpg", Textured(3, 67, 53), JpegCoding());
    std::string good = ReadBytes(dir + "good.jpg");
    size_t scanStart = HeaderBytes(good).size();
    std::string garbled = good;
    for (size_t i = good.size() / 2; i < good.size() / 2 + 40; i++) garbled[i] = static_cast<char>(0xFF);
    std::string badCode = good;
    badCode.insert(scanStart, "\xFF\x00\xFF\x00", 4);  // sixteen 1 bits: no code
    // libjpeg's reader takes a few bytes past the last MCU in with its bits
    // and says nothing of them (the picture is whole then): 64 it counts.
    std::string extraneous = good;
    extraneous.insert(good.size() - 2, std::string(64, '\x12'));
    std::string cutScan = good.substr(0, good.size() - 22) + "\xFF\xD9";
    JpegCoding restarts;
    restarts.restartMcus = 1;
    WriteJpeg(dir + "good.jpg", Textured(3, 67, 53), restarts);
    std::string wrongRestart = ReadBytes(dir + "good.jpg");
    size_t rst = wrongRestart.find("\xFF\xD0", HeaderBytes(wrongRestart).size());
    ASSERT_NE(rst, std::string::npos);
    wrongRestart[rst + 1] = '\xD3';
    JpegCoding progressive;
    progressive.progressive = true;
    WriteJpeg(dir + "good.jpg", Textured(3, 67, 53), progressive);
    std::string twice = ReadBytes(dir + "good.jpg");
    size_t scan = 0;
    std::string first = FirstScan(twice, &scan);
    twice.insert(scan + first.size(), first);  // the DC scan again: its bits sent twice
    std::string twelveBits = good;
    twelveBits[good.find("\xFF\xC0") + 4] = 12;  // the frame's sample precision
    std::string flipped = FlipABit(good);
    ASSERT_NE(flipped, good);
    struct Row {
        const char *name;
        std::string bytes;
        std::string error;  // after "PATH: "; a prefix when it ends in ": "
    } const rows[] = {
        {"cut in the entropy-coded data", good.substr(0, good.size() * 2 / 3),
         "damaged JPEG: Premature end of JPEG file"},
        {"cut in the header", good.substr(0, 300), "damaged JPEG: Premature end of JPEG file"},
        {"markers in the entropy-coded data", garbled, "damaged JPEG: Corrupt JPEG data: "},
        {"a bit flipped in the entropy-coded data", flipped, "damaged JPEG: Corrupt JPEG data: "},
        {"bits that start no Huffman code", badCode, "damaged JPEG: Corrupt JPEG data: "},
        {"bytes before the end marker", extraneous, "damaged JPEG: Corrupt JPEG data: "},
        {"coded data cut before the end marker", cutScan,
         "damaged JPEG: Corrupt JPEG data: premature end of data segment"},
        {"a restart marker out of order", wrongRestart,
         "damaged JPEG: Corrupt JPEG data: found marker 0xd3 instead of RST0"},
        {"a progressive scan sent twice", twice,
         "damaged JPEG: Inconsistent progression sequence for component 0 coefficient 0"},
        {"12 bits a sample", twelveBits, "12-bit JPEG images are not supported"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteBytes(dir + "in.jpg", row.bytes);
        for (const char *radius : {"0", "1", "9"})
            for (const char *output : {"out.jpg", "out.png"}) {
                SCOPED_TRACE(std::string("radius ") + radius + ", " + output);
                std::vector<std::string> arguments = {dir + "in.jpg", "-o", dir + output, "--settings-dir", dir,
                                                      "--radius", radius};
                remove((dir + output).c_str());
                CommandResult run = RunRoundCorners(arguments);
                EXPECT_EQ(run.status, 1);
                std::string expected = "roundcorners: " + dir + "in.jpg: " + row.error;
                if (row.error.back() == ' ') EXPECT_EQ(run.err.find(expected), 0u) << run.err;
                else EXPECT_EQ(run.err, expected + "\n");
                EXPECT_FALSE(FileExists(dir + output));
                arguments.insert(arguments.end(), {"--quality", "92"});
                EXPECT_EQ(RunRoundCorners(arguments).err, run.err);
                EXPECT_FALSE(FileExists(dir + output));
            }
        RowBand band;
        JpegHeader header;
        JpegMetadata metadata;
        JpegScanCopyPtr copy;
        EXPECT_NE(ReadJpegScanCopy(dir + "in.jpg", 9, false, 0, band, &header, &metadata, &copy), JPEG_SCAN_COPY_HELD);
        JpegCoefficients *kept = nullptr;
        EXPECT_NE(ReadJpegCoefficients(dir + "in.jpg", 9, false, 0, band, &header, &metadata, &kept),
                  JPEG_COEFFICIENTS_HELD);
        CloseJpegCoefficients(kept);
    }
}

// ---- What a JPEG output keeps, whatever its coding ----

// A JPEG written by libjpeg's own compressor: defaults for image's colour,
// quality (baseline tables, 8 bits, or not: then values past 255), then
// setup's changes (sampling, coding, restarts, scans).
static void WriteCodedJpeg(const std::string &path, const JpegImage &image, int quality, bool baseline,
                           void (*setup)(jpeg_compress_struct &)) {
    WriteJpegFile(path, [&](jpeg_compress_struct &info, TestJpegError &error) {
        if (setjmp(error.jump)) return false;
        info.image_width = image.width;
        info.image_height = image.height;
        info.input_components = image.components;
        info.in_color_space = image.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, quality, baseline);
        if (setup != nullptr) setup(info);
        jpeg_start_compress(&info, TRUE);
        for (int y = 0; y < image.height; y++) {
            JSAMPROW row = const_cast<unsigned char *>(&image.samples[static_cast<size_t>(y) * image.width *
                                                                      image.components]);
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        return true;
    });
}

// What libjpeg itself says of a file's coding, besides JpegBlocks'.
struct JpegCodingRead {
    bool arithmetic = false;
    int scans = 0;
};

static JpegCodingRead ReadCoding(const std::string &path) {
    return ReadJpegFile<JpegCodingRead>(path, [](jpeg_decompress_struct &info, TestJpegError &error,
                                                 JpegCodingRead &coding) {
        if (setjmp(error.jump)) return false;
        jpeg_read_header(&info, TRUE);
        coding.arithmetic = info.arith_code;
        jpeg_read_coefficients(&info);
        coding.scans = info.input_scan_number;
        jpeg_finish_decompress(&info);
        return true;
    });
}

// One scan per component: luma sampled 4 x 4 makes MCUs of 18 blocks, past
// the 10 an interleaved scan holds.
static const jpeg_scan_info kScanPerComponent[] = {
    {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
static const jpeg_scan_info kProgressivePerComponent[] = {
    {1, {0}, 0, 0, 0, 1},  {1, {1}, 0, 0, 0, 1},  {1, {2}, 0, 0, 0, 1},  {1, {0}, 1, 63, 0, 0},
    {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0}, {1, {0}, 0, 0, 1, 0},  {1, {1}, 0, 0, 1, 0},
    {1, {2}, 0, 0, 1, 0}};

static void SampleLuma4x4(jpeg_compress_struct &info) {
    info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 4;
    for (int c = 1; c < 3; c++) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
}

// A gray file whose middle block has an AC coefficient of 1500, past the 10
// bits an 8-bit file's Huffman coding holds: its own tables give it a code
// (libjpeg decodes it, as it decodes up to 15 bits); libjpeg's encoder writes
// it with those tables, unchecked. Arithmetic coding holds it.
static void WriteMadeUpAc(const std::string &path, bool arithmetic) {
    WriteJpegFile(path, [&](jpeg_compress_struct &info, TestJpegError &error) {
        if (setjmp(error.jump)) return false;
        info.image_width = info.image_height = 64;
        info.input_components = 1;
        info.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, 90, TRUE);
        // DC differences of 0 bits, and EOB or a coefficient of 11 bits.
        JHUFF_TBL *dc = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&info));
        JHUFF_TBL *ac = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&info));
        memset(dc->bits, 0, sizeof dc->bits);
        memset(ac->bits, 0, sizeof ac->bits);
        dc->bits[1] = 1;
        dc->huffval[0] = 0;
        ac->bits[2] = 2;
        ac->huffval[0] = 0x00;
        ac->huffval[1] = 0x0B;
        info.dc_huff_tbl_ptrs[0] = dc;
        info.ac_huff_tbl_ptrs[0] = ac;
        info.optimize_coding = FALSE;
        info.arith_code = arithmetic;
        jvirt_barray_ptr arrays[1];
        arrays[0] = (*info.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, TRUE, 8, 8, 1);
        jpeg_write_coefficients(&info, arrays);
        for (JDIMENSION row = 0; row < 8; row++) {
            JBLOCKROW blocks = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[0], row,
                                                              1, TRUE)[0];
            if (row == 4) blocks[4][1] = 1500;
        }
        jpeg_finish_compress(&info);
        return true;
    });
}

struct KeptCodingCase {
    const char *name;
    int components, width, height;
    int quality;
    bool baseline;                           // 8-bit tables only
    void (*setup)(jpeg_compress_struct &);   // sampling, coding, restarts, scans
    uint32_t background;
    bool blackBlock = false;                 // a black block outside the band: a DC of -1024 at quality 100
    int madeUp = 0;                          // WriteMadeUpAc's file instead: 1 Huffman, 2 arithmetic
};

static const KeptCodingCase kKeptCodings[] = {
    {"16-bit quantisation tables (quality 10, not baseline), a restart every 2 MCUs", 3, 67, 53, 10, false,
     [](jpeg_compress_struct &info) {
         info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 2;
         info.restart_interval = 2;
     },
     0x00404040},
    {"16-bit quantisation tables, progressive", 3, 67, 53, 5, false,
     [](jpeg_compress_struct &info) { jpeg_simple_progression(&info); }, 0x00404040},
    {"arithmetic coding, a restart every 3 MCUs", 3, 67, 53, 85, true,
     [](jpeg_compress_struct &info) {
         info.arith_code = TRUE;
         info.restart_interval = 3;
     },
     0x00404040},
    {"arithmetic coding, progressive, restarts every MCU row", 3, 67, 53, 85, true,
     [](jpeg_compress_struct &info) {
         info.arith_code = TRUE;
         info.restart_in_rows = 1;
         jpeg_simple_progression(&info);
     },
     0x00404040},
    {"quantisation values of 1, a black block, black corners", 3, 67, 53, 100, true,
     [](jpeg_compress_struct &info) { info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 1; },
     0x00000000, true},
    {"gray, Huffman tables made for it, corners with colour", 1, 67, 53, 85, true,
     [](jpeg_compress_struct &info) {
         info.optimize_coding = TRUE;
         info.restart_interval = 4;
     },
     0x000000FF},
    {"gray, progressive, corners with colour", 1, 67, 53, 85, true,
     [](jpeg_compress_struct &info) { jpeg_simple_progression(&info); }, 0x00FF0000},
    {"gray, arithmetic coding, 16-bit tables, corners with colour", 1, 67, 53, 8, false,
     [](jpeg_compress_struct &info) { info.arith_code = TRUE; }, 0x0000FF00},
    {"luma 4 x 4, one scan per component", 3, 75, 70, 85, true,
     [](jpeg_compress_struct &info) {
         SampleLuma4x4(info);
         info.scan_info = kScanPerComponent;
         info.num_scans = 3;
     },
     0x00404040},
    {"luma 4 x 4, progressive, one component per scan", 3, 75, 70, 85, true,
     [](jpeg_compress_struct &info) {
         SampleLuma4x4(info);
         info.scan_info = kProgressivePerComponent;
         info.num_scans = 9;
     },
     0x00404040},
    {"an AC coefficient past 10 bits, arithmetic coding", 1, 64, 64, 90, true, nullptr, 0x00404040, false, 2},
    {"an AC coefficient past 10 bits, Huffman coding", 1, 64, 64, 90, true, nullptr, 0x00404040, false, 1},
};

static void MakeKeptCodingInput(const std::string &path, const KeptCodingCase &row) {
    if (row.madeUp != 0) return WriteMadeUpAc(path, row.madeUp == 2);
    JpegImage image = Textured(row.components, row.width, row.height);
    if (row.blackBlock)
        for (int y = 24; y < 32; y++)
            for (int x = 24; x < 32; x++)
                for (int c = 0; c < row.components; c++)
                    image.samples[(static_cast<size_t>(y) * row.width + x) * row.components + c] = 0;
    WriteCodedJpeg(path, image, row.quality, row.baseline, row.setup);
}

// Each of these codings keeps its coefficients: every block that covers no
// changed pixel is the input's, coefficient for coefficient, as libjpeg
// reads them from both files, with the same quantisation tables (16-bit ones
// too), restart interval, arithmetic or Huffman coding, progression and
// sampling, silently; and so again when the output is rounded once more. A
// gray file whose corners gain colour is YCbCr whose luma is its gray, block
// for block, and whose chroma is zero but in the changed blocks. Only a file
// whose own coefficients its coding cannot code again (made up: an AC value
// of 11 bits in Huffman coding, which arithmetic coding holds) is encoded
// whole, at quality 92, and says so.
TEST_F(JpegOutputTest, EveryBlockOutsideTheChangesIsKeptWhateverTheCoding) {
    // A row that fails stops there, and the next one is tried.
    auto check = [this](const KeptCodingCase &row) {
        MakeKeptCodingInput(dir + "in.jpg", row);
        WriteSettings(SettingsWith(kRadius, 1, row.background));
        for (int pass = 0; pass < 2; pass++) {
            SCOPED_TRACE(pass == 0 ? "the input" : "our output, rounded again");
            if (pass == 1) {
                if (row.madeUp == 1) break;
                ASSERT_EQ(rename((dir + "out.jpg").c_str(), (dir + "in.jpg").c_str()), 0);
                WriteSettings(SettingsWith(13, 1, row.background));
            }
            Image expected = Expected(dir + "in.jpg");
            CommandResult run = Round();
            ASSERT_EQ(run.status, 0) << run.err;
            JpegBlocks in = ReadJpegBlocks(dir + "in.jpg"), out = ReadJpegBlocks(dir + "out.jpg");
            EXPECT_EQ(out.warnings, 0);
            if (row.madeUp == 1) {
                EXPECT_EQ(run.err, "roundcorners: " + dir +
                                       "in.jpg: its JPEG coefficients cannot all be coded again with its own tables "
                                       "and coding: every pixel encoded again at quality 92\n");
                EXPECT_NE(out.components[0].quantTable, in.components[0].quantTable);
                continue;
            }
            EXPECT_EQ(run.err, "");
            bool colour = row.components == 1 && row.background != 0x00404040 && pass == 0;
            ASSERT_EQ(out.components.size(), colour ? 3u : in.components.size());
            EXPECT_EQ(out.restartInterval, in.restartInterval);
            EXPECT_EQ(out.progressive, in.progressive);
            EXPECT_EQ(ReadCoding(dir + "out.jpg").arithmetic, ReadCoding(dir + "in.jpg").arithmetic);
            for (size_t c = 0; c < out.components.size(); c++) {
                const JpegBlocks::Component &from = in.components[colour ? 0 : c];
                EXPECT_EQ(out.components[c].quantTable, from.quantTable) << "component " << c;
                EXPECT_EQ(out.components[c].h, colour ? 1 : from.h) << "component " << c;
                EXPECT_EQ(out.components[c].v, colour ? 1 : from.v) << "component " << c;
            }
            std::vector<bool> changed = ChangedPixels(BgrOf(ReadJpeg(dir + "in.jpg")), expected);
            int coded = 0;
            for (size_t c = 0; c < out.components.size(); c++) {
                const JpegBlocks::Component &from = in.components[colour ? 0 : c], &to = out.components[c];
                for (int blockRow = 0; blockRow < to.rows; blockRow++)
                    for (int column = 0; column < to.columns; column++) {
                        bool covers = BlockCoversChange(out, static_cast<int>(c), column, blockRow, changed,
                                                        row.width, row.height);
                        const JCOEF *got = to.Block(column, blockRow);
                        static const JBLOCK kZero = {};
                        const JCOEF *want = colour && c > 0 ? kZero : from.Block(column, blockRow);
                        bool same = memcmp(got, want, sizeof(JBLOCK)) == 0;
                        coded += !same;
                        ASSERT_TRUE(same || covers) << "component " << c << ", block row " << blockRow
                                                    << ", column " << column;
                    }
            }
            EXPECT_GT(coded, 0);
            // The changed blocks are near the plug-in's result (at quality 10
            // and below, a corner's hard edge loses more than that in any
            // coding with those tables; chroma sampled 4 x 4 spreads a
            // corner's colour over 32 pixels).
            std::string where;
            if (row.quality >= 50) {
                EXPECT_LE(LargestDifference(expected, BgrOf(ReadJpeg(dir + "out.jpg")), &where), 80) << where;
            }
        }
    };
    for (const KeptCodingCase &row : kKeptCodings) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}

// A file sampled 4 x 4 for luma, one scan per component, is written as JPEG
// on the other roads too: encoded whole (--quality), with its sampling.
TEST_F(JpegOutputTest, LumaSampled4x4IsEncodedWholeToo) {
    const KeptCodingCase &row = kKeptCodings[8];
    MakeKeptCodingInput(dir + "in.jpg", row);
    WriteSettings(SettingsWith(kRadius, 1, 0x00404040));
    Image expected = Expected(dir + "in.jpg");
    CommandResult run = Round({"--quality", "90"});
    ASSERT_EQ(run.status, 0) << run.err;
    JpegBlocks out = ReadJpegBlocks(dir + "out.jpg");
    ASSERT_EQ(out.components.size(), 3u);
    EXPECT_EQ(out.components[0].h, 4);
    EXPECT_EQ(out.components[0].v, 4);
    EXPECT_EQ(ReadCoding(dir + "out.jpg").scans, 3);
    std::string where;
    EXPECT_LE(LargestDifference(expected, BgrOf(ReadJpeg(dir + "out.jpg")), &where), 120) << where;
}

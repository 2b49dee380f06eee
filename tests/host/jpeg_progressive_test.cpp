// A progressive JPEG kept scan by scan: its output decodes, in libjpeg, to the
// very coefficients the coefficient road writes (every block outside the
// changes the input's, the changed ones libjpeg's coding of the plug-in's
// result), while its markers, tables and scans are the input's own; files the
// copy cannot take go the coefficient road as before, and damaged ones fail as
// they did.
#include <cstring>

#include "host/jpeg/jpeg_progressive_copy.h"
#include "tests/host/image_files.h"
#include "tests/native/test_dir.h"

namespace {

// Noise of every strength over the whole picture, block by block (so that
// the file's Huffman tables, made for it, hold the codes a corner's blocks
// need), or a smooth picture with that noise at its edges only: long
// end-of-band runs, across the rows where the copy cuts its scans.
JpegImage Picture(int components, int width, int height, bool smooth) {
    JpegImage image;
    image.width = width;
    image.height = height;
    image.components = components;
    unsigned seed = 12345;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < components; c++) {
                seed = seed * 1103515245u + 12345u;
                int noise = static_cast<int>(seed >> 16) % 256 - 128;
                int strength = (x / 8 + y / 8 * 3 + c) % 5;
                bool edge = x < 12 || y < 12 || x >= width - 12 || y >= height - 12;
                if (smooth && !edge) strength = 0;
                int value = 100 + x / 4 + y / 3 + c * 25 + noise * strength / 4;
                // Black and white blocks here and there: DC differences of
                // every size.
                int block = (x / 8 + y / 8 * 7 + c) % 11;
                if (block == 0 && (!smooth || edge)) value = 250;
                if (block == 5 && (!smooth || edge)) value = 4;
                image.samples.push_back(static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value));
            }
    return image;
}

// Scan scripts beside libjpeg's own (jpeg_simple_progression).
const jpeg_scan_info kSpectralOnly[] = {
    {3, {0, 1, 2}, 0, 0, 0, 0}, {1, {0}, 1, 5, 0, 0},  {1, {0}, 6, 63, 0, 0},
    {1, {1}, 1, 63, 0, 0},      {1, {2}, 1, 63, 0, 0},
};
// Every bit sent alone: DC in three steps, each component's AC in four.
const jpeg_scan_info kDeepApproximation[] = {
    {3, {0, 1, 2}, 0, 0, 0, 2}, {1, {0}, 1, 63, 0, 3}, {1, {1}, 1, 63, 0, 2}, {1, {2}, 1, 63, 0, 2},
    {3, {0, 1, 2}, 0, 0, 2, 1}, {1, {0}, 1, 63, 3, 2}, {1, {0}, 1, 63, 2, 1}, {1, {1}, 1, 63, 2, 1},
    {1, {2}, 1, 63, 2, 1},      {3, {0, 1, 2}, 0, 0, 1, 0}, {1, {0}, 1, 63, 1, 0}, {1, {1}, 1, 63, 1, 0},
    {1, {2}, 1, 63, 1, 0},
};
// DC of one component at a time, bands refined in pieces.
const jpeg_scan_info kPerComponent[] = {
    {1, {0}, 0, 0, 0, 1},  {1, {1}, 0, 0, 0, 1},  {1, {2}, 0, 0, 0, 1},  {1, {0}, 1, 9, 0, 1},
    {1, {0}, 10, 63, 0, 1}, {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0}, {1, {0}, 1, 9, 1, 0},
    {1, {0}, 10, 63, 1, 0}, {1, {0}, 0, 0, 1, 0},  {1, {1}, 0, 0, 1, 0},  {1, {2}, 0, 0, 1, 0},
};
const jpeg_scan_info kGrayDeep[] = {
    {1, {0}, 0, 0, 0, 1}, {1, {0}, 1, 2, 0, 2}, {1, {0}, 3, 63, 0, 2}, {1, {0}, 1, 63, 2, 1},
    {1, {0}, 1, 63, 1, 0}, {1, {0}, 0, 0, 1, 0},
};

struct ProgressiveCase {
    const char *name;
    int components, width, height;
    int lumaH, lumaV;
    const jpeg_scan_info *scans;  // null: libjpeg's own progression
    int scanCount;
    int restartMcus, restartRows;
    int radius;
    bool smooth;
    bool copied;  // taken scan by scan (else the coefficient road writes it)
    bool arithmetic = false;
};

#define SCRIPT(s) s, static_cast<int>(sizeof s / sizeof s[0])

const ProgressiveCase kCases[] = {
    {"4:2:0, libjpeg's progression, odd size", 3, 203, 157, 2, 2, nullptr, 0, 0, 0, 9, false, true},
    {"4:4:4", 3, 201, 147, 1, 1, nullptr, 0, 0, 0, 9, false, true},
    {"4:2:2, a restart every 3 MCUs", 3, 203, 153, 2, 1, nullptr, 0, 3, 0, 9, false, true},
    {"gray, a restart every MCU row", 1, 203, 153, 1, 1, nullptr, 0, 0, 1, 9, false, true},
    {"gray, every bit alone", 1, 190, 170, 1, 1, SCRIPT(kGrayDeep), 0, 0, 11, true, true},
    {"4:2:0, bands only, no approximation", 3, 203, 153, 2, 2, SCRIPT(kSpectralOnly), 0, 0, 9, false, true},
    {"4:2:0, every bit alone", 3, 220, 190, 2, 2, SCRIPT(kDeepApproximation), 0, 0, 9, false, true},
    {"4:2:0, every bit alone, smooth: long end-of-band runs cut by the band", 3, 300, 200, 2, 2,
     SCRIPT(kDeepApproximation), 0, 0, 20, true, true},
    {"4:4:4, smooth, a restart every 5 MCUs", 3, 300, 200, 1, 1, SCRIPT(kDeepApproximation), 5, 0, 20, true, true},
    {"4:2:0, DC of one component at a time, a restart every 7 blocks", 3, 230, 200, 2, 2, SCRIPT(kPerComponent),
     7, 0, 13, true, true},
    {"4:2:0, a radius of several MCU rows", 3, 100, 150, 2, 2, nullptr, 0, 0, 0, 40, true, true},
    {"4:2:0, less than two bands high: one stretch", 3, 80, 30, 2, 2, SCRIPT(kSpectralOnly), 0, 0, 12, false,
     true},
    {"4:2:0, one MCU wide", 3, 16, 120, 2, 2, SCRIPT(kSpectralOnly), 0, 0, 5, true, true},
    {"arithmetic coding: the coefficient road", 3, 67, 53, 2, 2, nullptr, 0, 0, 0, 9, false, false, true},
};

void WriteProgressive(const std::string &path, const ProgressiveCase &row) {
    JpegImage image = Picture(row.components, row.width, row.height, row.smooth);
    WriteJpegFile(path, [&](jpeg_compress_struct &info, TestJpegError &error) {
        if (setjmp(error.jump)) return false;
        info.image_width = image.width;
        info.image_height = image.height;
        info.input_components = image.components;
        info.in_color_space = image.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, 85, TRUE);
        if (row.components == 3) {
            info.comp_info[0].h_samp_factor = row.lumaH;
            info.comp_info[0].v_samp_factor = row.lumaV;
        }
        jpeg_simple_progression(&info);
        if (row.scans != nullptr) {
            info.scan_info = row.scans;
            info.num_scans = row.scanCount;
        }
        info.restart_interval = static_cast<unsigned>(row.restartMcus);
        info.restart_in_rows = row.restartRows;
        info.arith_code = row.arithmetic;
        jpeg_start_compress(&info, TRUE);
        for (int y = 0; y < image.height; y++) {
            JSAMPROW line = &image.samples[static_cast<size_t>(y) * image.width * image.components];
            jpeg_write_scanlines(&info, &line, 1);
        }
        jpeg_finish_compress(&info);
        return true;
    });
}

// A JPEG's marker segments, without the entropy-coded data between them.
std::vector<std::string> Markers(const std::string &jpeg) {
    std::vector<std::string> markers;
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(jpeg[k]); };
    while (i + 1 < jpeg.size()) {
        if (at(i) != 0xFF || at(i + 1) == 0x00 || (at(i + 1) >= 0xD0 && at(i + 1) <= 0xD7) || at(i + 1) == 0xFF) {
            i++;
            continue;
        }
        if (at(i + 1) == 0xD8 || at(i + 1) == 0xD9) {
            markers.push_back(jpeg.substr(i, 2));
            i += 2;
            continue;
        }
        if (i + 3 >= jpeg.size()) break;
        size_t length = at(i + 2) * 256 + at(i + 3);
        markers.push_back(jpeg.substr(i, 2 + length));
        i += 2 + length;
    }
    return markers;
}

// Whether out's markers are in's, in order, with only Huffman tables
// (DHT) between them: those of a scan coded anew whole, and in's again
// after it. *whole: how many scans were.
bool KeepsMarkers(const std::string &in, const std::string &out, int *whole) {
    std::vector<std::string> from = Markers(in), to = Markers(out);
    size_t next = 0;
    int added = 0;
    for (const std::string &marker : to) {
        if (next < from.size() && marker == from[next]) {
            next++;
            continue;
        }
        if (static_cast<unsigned char>(marker[1]) != 0xC4) return false;
        added++;
    }
    *whole = added / 2;
    return next == from.size();
}

int Scans(const std::string &jpeg) {
    int scans = 0;
    for (const std::string &marker : Markers(jpeg)) scans += static_cast<unsigned char>(marker[1]) == 0xDA;
    return scans;
}

// Turns the copy off for one test, and on again.
struct CoefficientRoadOnly {
    CoefficientRoadOnly() { SetJpegProgressiveCopyEnabled(false); }
    ~CoefficientRoadOnly() { SetJpegProgressiveCopyEnabled(true); }
};

class JpegProgressiveTest : public SettingsDirTest {
  protected:
    CommandResult Round(const std::string &in, const std::string &out) {
        return RunRoundCorners({dir + in, "-o", dir + out, "--settings-dir", dir});
    }
};

void ExpectSameBlocks(const JpegBlocks &got, const JpegBlocks &want) {
    ASSERT_EQ(got.components.size(), want.components.size());
    for (size_t c = 0; c < got.components.size(); c++) {
        const JpegBlocks::Component &a = got.components[c], &b = want.components[c];
        ASSERT_EQ(a.columns, b.columns);
        ASSERT_EQ(a.rows, b.rows);
        for (int row = 0; row < a.rows; row++)
            for (int column = 0; column < a.columns; column++)
                ASSERT_EQ(memcmp(a.Block(column, row), b.Block(column, row), sizeof(JBLOCK)), 0)
                    << "component " << c << ", block row " << row << ", column " << column;
    }
}

}  // namespace

// Each row is rounded by the copy and by the coefficient road: libjpeg reads
// the same coefficients from both outputs, silently, and the copy's output
// has the input's markers and scans, byte for byte, with only the tables of a
// scan coded anew whole added (these small pictures' tables lack codes that
// the corners need in some scans, and not in others) (the coefficient road's has tables and scans of
// its own); then the copy's output is rounded again, with another radius,
// and again compared.
TEST_F(JpegProgressiveTest, TheCopyDecodesToTheCoefficientRoadsBlocks) {
    for (const ProgressiveCase &row : kCases) {
        SCOPED_TRACE(row.name);
        WriteProgressive(dir + "in.jpg", row);
        for (int pass = 0; pass < 2; pass++) {
            SCOPED_TRACE(pass == 0 ? "the input" : "the copy's output, rounded again");
            if (pass == 1) {
                ASSERT_EQ(rename((dir + "copy.jpg").c_str(), (dir + "in.jpg").c_str()), 0);
            }
            WriteSettings(SettingsWith(row.radius + 3 * pass, 1, 0x00808080));
            CommandResult copy = Round("in.jpg", "copy.jpg");
            ASSERT_EQ(copy.status, 0) << copy.err;
            EXPECT_EQ(copy.err, "");
            CommandResult road;
            {
                CoefficientRoadOnly only;
                road = Round("in.jpg", "road.jpg");
            }
            ASSERT_EQ(road.status, 0) << road.err;
            JpegBlocks in = ReadJpegBlocks(dir + "in.jpg"), got = ReadJpegBlocks(dir + "copy.jpg"),
                       want = ReadJpegBlocks(dir + "road.jpg");
            EXPECT_EQ(got.warnings, 0);
            EXPECT_TRUE(got.progressive);
            ExpectSameBlocks(got, want);
            std::string input = ReadBytes(dir + "in.jpg");
            if (row.copied) {
                int whole = 0;
                EXPECT_TRUE(KeepsMarkers(input, ReadBytes(dir + "copy.jpg"), &whole));
                EXPECT_LT(whole, Scans(input));  // some scans copied, the others coded whole
            }
            // Some blocks did change.
            size_t changed = 0;
            for (size_t c = 0; c < in.components.size(); c++)
                changed += in.components[c].coefficients != got.components[c].coefficients;
            EXPECT_GT(changed, 0u);
        }
    }
}

// A damaged progressive file fails as it does on the coefficient road (the
// same status and message), and leaves no output: cut short in a scan, a
// byte changed in a scan's data, or a scan whose header names another
// component.
TEST_F(JpegProgressiveTest, DamagedFilesFailAsOnTheCoefficientRoad) {
    WriteProgressive(dir + "good.jpg", kCases[6]);
    std::string good = ReadBytes(dir + "good.jpg");
    size_t second = good.find("\xFF\xDA", good.find("\xFF\xDA") + 2);
    ASSERT_NE(second, std::string::npos);
    struct Damage {
        const char *name;
        std::string bytes;
    };
    std::string flipped = good, renamed = good;
    for (size_t i = second - 200; i < second - 100; i++)
        if (flipped[i] != '\xFF' && flipped[i + 1] != '\xFF' && flipped[i - 1] != '\xFF') flipped[i] ^= 0x55;
    renamed[second + 5] = 9;
    const Damage damages[] = {
        {"cut short in the middle", good.substr(0, good.size() / 2)},
        {"cut short in its last scan", good.substr(0, good.size() - 20)},
        {"bytes changed in the first scan", flipped},
        {"a scan of a component the frame lacks", renamed},
    };
    WriteSettings(SettingsWith(9, 1, 0x00FFFFFF));
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        WriteBytes(dir + "in.jpg", damage.bytes);
        CommandResult copy = Round("in.jpg", "copy.jpg");
        bool copyWritten = FileExists(dir + "copy.jpg");
        CommandResult road;
        {
            CoefficientRoadOnly only;
            road = Round("in.jpg", "road.jpg");
        }
        EXPECT_EQ(copy.status, road.status);
        EXPECT_EQ(copy.err, std::string(road.err).replace(road.err.find("road.jpg") == std::string::npos
                                                              ? 0
                                                              : road.err.find("road.jpg"),
                                                          road.err.find("road.jpg") == std::string::npos ? 0 : 8,
                                                          road.err.find("road.jpg") == std::string::npos
                                                              ? ""
                                                              : "copy.jpg"));
        EXPECT_EQ(copyWritten, FileExists(dir + "road.jpg"));
        if (copyWritten) ExpectSameBlocks(ReadJpegBlocks(dir + "copy.jpg"), ReadJpegBlocks(dir + "road.jpg"));
        remove((dir + "copy.jpg").c_str());
        remove((dir + "road.jpg").c_str());
    }
}

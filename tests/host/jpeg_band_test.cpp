// The JPEG keepers' shared pieces on their own: the MCU walk's restarts, the
// stretches of iMCU rows planned around the band, and the scan copy's Huffman
// coding, which blocks must come back from as they went in.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/jpeg/jpeg_band.h"
#include "host/jpeg/jpeg_mcu_walk.h"
#include "host/jpeg/jpeg_scan_plan.h"
#include "host/jpeg/jpeg_scan_reader.h"
#include "host/jpeg/jpeg_scan_writer.h"

using namespace scan_copy;

// Steps that note what the walk did ("R<n>" for restart marker RSTn, the
// MCU's number for an MCU) and check the predictors: each MCU leaves them
// at its number plus one, so the next MCU finds them there, or at zero after
// a restart.
class TracedSteps : public McuSteps {
  public:
    // Holds references only, so the predictors and layout passed in must outlive the steps.
    TracedSteps(DcPredictors &predictors, const McuLayout &layout) : predictors_(predictors), layout_(layout) {}
    // Notes the marker's number counted from RST0 and reports failure only when it is failAt; the
    // default of -1 never matches a marker.
    bool Restart(int marker) {
        trace += "R" + std::to_string(marker - JPEG_RST0) + " ";
        // Makes the next Mcu expect predictors of zero, since the walk resets them at a restart.
        restarted_ = true;
        return marker != failAt;
    }
    bool Mcu(const McuAt &at) {
        trace += std::to_string(at.mcu) + " ";
        // Without a restart, each MCU expects its predecessor's stamp: after MCU 2 sets them to 3,
        // MCU 3 expects 3.
        int expected = restarted_ ? 0 : last_ + 1;
        // The check is skipped for the first MCU of a walk that does not open with a restart,
        // because nothing has stamped the predictors yet.
        if (last_ >= 0 || restarted_)
            if (predictors_.read[0] != expected || predictors_.coded[2] != expected)
                trace += "(predictors " + std::to_string(predictors_.read[0]) + ") ";
        // With three MCUs a row, MCU 7 must come at row 2, column 1.
        if (at.row != at.mcu / layout_.mcusPerRow || at.column != at.mcu % layout_.mcusPerRow) trace += "(place) ";
        // Stamps one predictor on the reading side and one on the coding side, so the next check
        // shows whether the walk left both alone or reset both.
        predictors_.read[0] = predictors_.coded[2] = at.mcu + 1;
        last_ = at.mcu;
        restarted_ = false;
        return true;
    }
    std::string trace;
    int failAt = -1;

  private:
    DcPredictors &predictors_;
    const McuLayout &layout_;
    int last_ = -1;
    bool restarted_ = false;
};

// A marker's number is its interval's number less one, modulo 8. With an interval of 3, MCU 3
// follows RST0 and MCU 6 follows RST1. With an interval of 5, MCU 45 starts the tenth interval, so
// its marker is 8 mod 8 = RST0.
TEST(JpegMcuWalk, RestartsComeWhereTheIntervalSaysWithTheirMarkersInTurn) {
    struct Case {
        const char *note;
        int interval, first, end;
        bool restartAtFirst;
        const char *trace;
    } cases[] = {
        {"no restarts", 0, 0, 5, true, "0 1 2 3 4 "},
        {"every second MCU", 2, 0, 7, true, "0 1 R0 2 3 R1 4 5 R2 6 "},
        {"starting on a restart, which the walk handles", 3, 3, 7, true, "R0 3 4 5 R1 6 "},
        {"resuming past the first MCU's marker", 3, 3, 7, false, "3 4 5 R1 6 "},
        {"markers in turn, RST7 then RST0", 1, 0, 11, true, "0 R0 1 R1 2 R2 3 R3 4 R4 5 R5 6 R6 7 R7 8 R0 9 R1 10 "},
        {"within an interval", 4, 5, 7, true, "5 6 "},
        {"the ninth interval's marker again RST0", 5, 44, 46, true, "44 R0 45 "},
        {"nothing to walk", 2, 4, 4, true, ""},
    };
    // Sixty MCUs, three a row, leaves room for every case's range.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.note);
        McuLayout layout;
        layout.mcusPerRow = 3;
        layout.mcuCount = 60;
        layout.restartInterval = c.interval;
        DcPredictors predictors;
        TracedSteps steps(predictors, layout);
        // restartAtFirst decides whether a first MCU that starts an interval is preceded by its
        // marker; the trace then either opens with that marker or skips it.
        EXPECT_TRUE(WalkMcus(layout, c.first, c.end, c.restartAtFirst, predictors, steps));
        EXPECT_EQ(steps.trace, c.trace);
    }
}

// The restart before MCU 4 fails, so the trace stops at R1 with no MCU 4, and the walk returns
// false.
TEST(JpegMcuWalk, AFailedRestartStopsTheWalk) {
    McuLayout layout;
    layout.mcusPerRow = 4;
    layout.mcuCount = 20;
    layout.restartInterval = 2;
    DcPredictors predictors;
    TracedSteps steps(predictors, layout);
    // RST1 is the second marker; with an interval of 2 it comes before MCU 4.
    steps.failAt = JPEG_RST0 + 1;
    EXPECT_FALSE(WalkMcus(layout, 0, 20, true, predictors, steps));
    EXPECT_EQ(steps.trace, "0 1 R0 2 3 R1 ");
}

// The answer is the first MCU after first and before end that starts an interval, else end; first
// itself never counts. With an interval of 4, MCUs 5 to 8 find the next start at 8, which is end,
// so the answer is 8.
TEST(JpegMcuWalk, TheFirstRestartWithinARunOfMcus) {
    struct Case {
        int interval, first, end, expected;
    } cases[] = {
        {0, 0, 10, 10},  // no restarts: the end
        {4, 0, 10, 4},   // MCU 0 has none before it
        {4, 4, 10, 8},   // not the one before first
        {4, 5, 8, 8},    // the end, where the next falls on it
        {4, 5, 9, 8},
        {3, 2, 3, 3},
        {1, 5, 9, 6},
    };
    for (const Case &c : cases) {
        McuLayout layout;
        layout.restartInterval = c.interval;
        // Only the interval matters here, so the rest of the layout is left at its defaults.
        EXPECT_EQ(layout.FirstRestartWithin(c.first, c.end), c.expected)
            << "interval " << c.interval << ", MCUs " << c.first << " to " << c.end - 1;
    }
}

// Lets EXPECT_EQ compare stretches field by field.
static bool operator==(const BandStretch &a, const BandStretch &b) {
    return a.firstMcuRow == b.firstMcuRow && a.endMcuRow == b.endMcuRow && a.heldFirst == b.heldFirst &&
           a.heldEnd == b.heldEnd && a.firstRow == b.firstRow && a.rows == b.rows;
}

// Gives gtest a readable form of a stretch for its failure messages.
static std::ostream &operator<<(std::ostream &out, const BandStretch &s) {
    return out << "{iMCU rows " << s.firstMcuRow << " to " << s.endMcuRow << ", held " << s.heldFirst << " to "
               << s.heldEnd << ", image rows " << s.firstRow << " +" << s.rows << "}";
}

// Worked first case: 100 rows in iMCU rows of 16 make 7 iMCU rows. Top rows 0 to 19 lie in iMCU
// rows 0 and 1, giving image rows 0 +32, held through iMCU row 2. Bottom rows 80 to 99 lie in iMCU
// rows 5 and 6, held from row 4. Stretches merge when no iMCU row lies between them.
TEST(JpegBandStretches, EachHoldsTheBandsRowsWithAnIMcuRowAroundIt) {
    struct Case {
        const char *note;
        int mcuRows, height, topRows, bottomStart;
        std::vector<BandStretch> expected;
    } cases[] = {
        {"top and bottom apart, the last iMCU row short", 16, 100, 20, 80,
         {{0, 2, 0, 3, 0, 32}, {5, 7, 4, 7, 80, 20}}},
        {"meeting: one stretch", 16, 100, 40, 48, {{0, 7, 0, 7, 0, 100}}},
        {"one iMCU row between: apart, their held rows overlapping", 8, 64, 24, 32,
         {{0, 3, 0, 4, 0, 24}, {4, 8, 3, 8, 32, 32}}},
        {"the bottom rows starting in the top's last iMCU row: one", 8, 64, 24, 23, {{0, 8, 0, 8, 0, 64}}},
        {"the bottom rows starting right after it: one", 8, 64, 24, 24, {{0, 8, 0, 8, 0, 64}}},
        {"the whole image", 8, 30, 30, 30, {{0, 4, 0, 4, 0, 30}}},
        {"no rows", 8, 30, 0, 30, {}},
        {"only the bottom rows", 8, 30, 0, 20, {{2, 4, 1, 4, 16, 14}}},
        {"one iMCU row, short", 16, 5, 5, 5, {{0, 1, 0, 1, 0, 5}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.note);
        RowBand band;
        band.height = c.height;
        band.topRows = c.topRows;
        band.bottomStart = c.bottomStart;
        ImcuRows imcu;
        imcu.rows = c.mcuRows;
        imcu.imageHeight = c.height;
        // Ceiling division: 100 rows of 16 give 7 iMCU rows, the last of them 4 rows tall.
        imcu.count = (c.height + c.mcuRows - 1) / c.mcuRows;
        std::vector<BandStretch> stretches = PlanBandStretches(band, imcu);
        ASSERT_EQ(stretches.size(), c.expected.size());
        for (size_t i = 0; i < stretches.size(); i++) EXPECT_EQ(stretches[i], c.expected[i]) << "stretch " << i;
    }
}

// libjpeg's standard luminance tables, as it codes with them by default.
static bool StandardTables(LibjpegWriter *writer, JHUFF_TBL *dc, JHUFF_TBL *ac) {
    // If the writer's error handling jumps back here, the tables are reported as not made.
    if (setjmp(writer->error.jump)) return false;
    jpeg_create_compress(&writer->info);
    writer->created = true;
    // jpeg_set_defaults reads in_color_space, so it must be set first. RGB input makes libjpeg
    // choose YCbCr, whose component 0 uses the luminance tables.
    writer->info.in_color_space = JCS_RGB;
    writer->info.input_components = 3;
    jpeg_set_defaults(&writer->info);
    *dc = *writer->info.dc_huff_tbl_ptrs[0];
    *ac = *writer->info.ac_huff_tbl_ptrs[0];
    return true;
}

TEST(JpegScanHuffman, TablesLibjpegRefusesAreRefused) {
    JHUFF_TBL dc = {}, ac = {};
    {
        LibjpegWriter writer;
        // The tables are copied out by value, so they remain usable after the writer's scope ends.
        ASSERT_TRUE(StandardTables(&writer, &dc, &ac));
    }
    // bits[k] counts the codes of k bits. Two 1-bit codes are 0 and 1, and the code 1 is all ones.
    JHUFF_TBL allOnes = {};  // two codes of one bit: 1 is all ones
    allOnes.bits[1] = 2;
    allOnes.huffval[0] = 0;
    allOnes.huffval[1] = 1;
    JHUFF_TBL tooMany = {};  // more symbols than there are
    // 255 + 2 = 257 symbols, one more than a table can name.
    tooMany.bits[16] = 255;
    tooMany.bits[15] = 2;
    JHUFF_TBL dcPast15 = {};  // a DC difference of 16 bits
    dcPast15.bits[2] = 1;
    // As a DC category, 16 is past the largest allowed. As an AC symbol, 0x10 is a run of one zero
    // with size 0.
    dcPast15.huffval[0] = 16;
    struct Case {
        const char *note;
        const JHUFF_TBL *table;
        bool dc, built;
    } cases[] = {
        {"standard DC", &dc, true, true},           {"standard AC", &ac, false, true},
        {"a code of all ones", &allOnes, true, false}, {"past 256 symbols", &tooMany, false, false},
        {"DC symbol 16", &dcPast15, true, false},      {"AC symbol 16 is a run", &dcPast15, false, true},
    };
    for (const Case &c : cases) {
        HuffmanTable table;
        EXPECT_EQ(BuildHuffmanTable(*c.table, c.dc, &table), c.built) << c.note;
    }
}

// Closes the temporary file when the unique_ptr goes out of scope, including when an ASSERT
// returns early.
struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};

TEST(JpegScanHuffman, BlocksComeBackAsTheyWereCodedPassedOverOrNot) {
    JHUFF_TBL dcTable = {}, acTable = {};
    {
        LibjpegWriter writer;
        ASSERT_TRUE(StandardTables(&writer, &dcTable, &acTable));
    }
    HuffmanTable dc, ac;
    ASSERT_TRUE(BuildHuffmanTable(dcTable, true, &dc));
    ASSERT_TRUE(BuildHuffmanTable(acTable, false, &ac));
    // Blocks in natural order, by what they hold.
    struct Case {
        const char *note;
        std::vector<std::pair<int, int>> coefficients;  // natural index, value
    } cases[] = {
        {"zeros", {}},
        {"DC only", {{0, 300}}},
        {"DC at its least", {{0, -1024}}},
        {"DC at its most, then a difference of 11 bits", {{0, 1023}}},
        {"the last coefficient: no end of block", {{0, 5}, {63, -1}}},
        {"a run past 16 zeros (ZRL)", {{0, -7}, {1, 3}, {kNaturalOrder[40], 1023}}},
        {"runs of exactly 16 and 32 zeros", {{kNaturalOrder[1], 2}, {kNaturalOrder[18], -2}, {kNaturalOrder[51], 9}}},
        {"AC at both ends of 10 bits", {{1, -1023}, {8, 1023}, {9, 512}, {2, -512}}},
        {"every coefficient", {}},
    };
    std::vector<Block> blocks;
    for (const Case &c : cases) {
        Block block = {};
        for (const auto &coefficient : c.coefficients)
            block.coefficients[coefficient.first] = static_cast<JCOEF>(coefficient.second);
        // Puts values from -20 to 20 in all 64 places, so no zero run ends the block early and
        // every position is coded.
        if (std::string(c.note) == "every coefficient")
            for (int k = 0; k < DCTSIZE2; k++)
                block.coefficients[k] = static_cast<JCOEF>((k * 37) % 41 - 20 + (k == 0));
        blocks.push_back(block);
    }
    std::unique_ptr<FILE, FileCloser> file(tmpfile());
    ASSERT_NE(file, nullptr);
    {
        ScanWriter writer(file.get());
        // The DC predictor carries from block to block, as in a scan, so each block codes only its
        // difference.
        int predictor = 0;
        for (const Block &block : blocks) ASSERT_TRUE(CodeBlock(writer, block.coefficients, &predictor, dc, ac));
        // The end marker lets the reader's WithinData and PassMarker checks confirm that the data
        // was consumed exactly.
        writer.Marker(JPEG_EOI);
        ASSERT_TRUE(writer.Flush());
    }
    // Every block decoded; then each passed over in turn, the others
    // decoded: the blocks after one passed over are still found.
    for (int skipped = -1; skipped < static_cast<int>(blocks.size()); skipped++) {
        ScanReader reader(file.get());
        ASSERT_TRUE(reader.Start(0));
        int predictor = 0;
        for (size_t i = 0; i < blocks.size(); i++) {
            Block decoded = {};
            bool skip = static_cast<int>(i) == skipped;
            ASSERT_TRUE(DecodeBlock(reader, skip ? nullptr : decoded.coefficients, &predictor, dc, ac))
                << cases[i].note << (skip ? ", passed over" : "");
            // Even a passed-over block must update the predictor to its DC, or every later block's
            // DC difference would decode wrongly.
            EXPECT_EQ(predictor, blocks[i].coefficients[0]) << cases[i].note;
            if (skip) continue;
            for (int k = 0; k < DCTSIZE2; k++)
                EXPECT_EQ(decoded.coefficients[k], blocks[i].coefficients[k])
                    << cases[i].note << ", coefficient " << k << (skipped >= 0 ? " after one passed over" : "");
        }
        // After the last block, the reader is still inside the data, with the end marker next.
        EXPECT_TRUE(reader.WithinData());
        EXPECT_TRUE(reader.PassMarker(JPEG_EOI));
    }
}

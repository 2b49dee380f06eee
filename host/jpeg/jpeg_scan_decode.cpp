#include "host/jpeg/jpeg_scan_decode.h"

#include <algorithm>

namespace scan_copy {

// Decodes an MCU's blocks into into (null: passed over, only checked), and
// copies them into also when it is not null.
static bool DecodeMcu(ScanReader &reader, const std::vector<ScanComponent> &components, const McuAt &at,
                      DcPredictors &predictors, BlockRows *into, BlockRows *also) {
    for (size_t i = 0; i < components.size(); i++) {
        const ScanComponent &component = components[i];
        for (int y = 0; y < component.v; y++)
            for (int x = 0; x < component.h; x++) {
                JCOEF *block = into != nullptr ? into->At(component, at.row, at.column, y, x) : nullptr;
                if (!DecodeBlock(reader, block, &predictors.read[i], *component.dc, *component.ac)) return false;
                if (also != nullptr) memcpy(also->At(component, at.row, at.column, y, x), block, sizeof(Block));
            }
    }
    return reader.WithinData();
}

// DecodeScan's steps: where each MCU is noted as it is decoded.
class FirstReading : public McuSteps {
  public:
    FirstReading(const ScanFile &file, ScanPlan &plan, ScanReader &reader, DcPredictors &predictors)
        : file_(file), plan_(plan), reader_(reader), predictors_(predictors) {}
    void Before(int mcu) {
        marked_ = nextMark_ < plan_.marks.size() && plan_.marks[nextMark_].mcu == mcu;
        if (marked_) plan_.marks[nextMark_].endBefore = reader_.Position();
    }
    bool Restart(int marker) { return reader_.PassMarker(marker); }
    bool Mcu(const McuAt &at) {
        if (marked_) plan_.marks[nextMark_++].start = reader_.Position();
        if (at.column == 0) StartRow(at.row);
        return DecodeMcu(reader_, file_.components, at, predictors_, into_, also_);
    }
    // After the last MCU: where the scan's data ends.
    void End() {
        plan_.scanEnd = reader_.Position();
        if (nextMark_ < plan_.marks.size() && plan_.marks[nextMark_].mcu == file_.layout.mcuCount)
            plan_.marks[nextMark_].endBefore = plan_.scanEnd;
    }

  private:
    // Notes where each held iMCU row of the stretches starts, and which
    // kept blocks the row's go into: a row may be held by two stretches (the
    // last held row of one is the first of the next).
    void StartRow(int mcuRow) {
        into_ = also_ = nullptr;
        for (HeldStretch &stretch : plan_.stretches) {
            if (mcuRow < stretch.heldFirst || mcuRow >= stretch.heldEnd) continue;
            RowStart &start = stretch.starts[mcuRow - stretch.heldFirst];
            start.position = reader_.Position();
            memcpy(start.predictors, predictors_.read, sizeof start.predictors);
            if (plan_.keepBlocks) (into_ == nullptr ? into_ : also_) = &stretch.blocks;
        }
    }
    const ScanFile &file_;
    ScanPlan &plan_;
    ScanReader &reader_;
    DcPredictors &predictors_;
    size_t nextMark_ = 0;
    bool marked_ = false;
    BlockRows *into_ = nullptr, *also_ = nullptr;
};

bool DecodeScan(const ScanFile &file, ScanPlan &plan) {
    ScanReader reader(file.file.get());
    if (!reader.Start(file.scanStart)) return false;
    if (plan.keepBlocks)
        for (HeldStretch &stretch : plan.stretches) {
            stretch.blocks.Start(file.Info().num_components, stretch.heldFirst);
            stretch.blocks.Grow(file.components, stretch.heldEnd);
        }
    DcPredictors predictors;
    FirstReading steps(file, plan, reader, predictors);
    if (!WalkMcus(file.layout, 0, file.layout.mcuCount, true, predictors, steps)) return false;
    steps.End();
    return reader.PassMarker(JPEG_EOI);
}

// DecodeMcus's steps: every block into the rows.
class ReadingAgain : public McuSteps {
  public:
    ReadingAgain(const ScanFile &file, ScanReader &reader, DcPredictors &predictors, BlockRows &rows)
        : file_(file), reader_(reader), predictors_(predictors), rows_(rows) {}
    bool Restart(int marker) { return reader_.PassMarker(marker); }
    bool Mcu(const McuAt &at) { return DecodeMcu(reader_, file_.components, at, predictors_, &rows_, nullptr); }

  private:
    const ScanFile &file_;
    ScanReader &reader_;
    DcPredictors &predictors_;
    BlockRows &rows_;
};

bool DecodeMcus(const ScanFile &file, const HeldStretch &stretch, int endMcu, BlockRows &rows) {
    int mcusPerRow = file.layout.mcusPerRow;
    int first = rows.end;
    rows.Grow(file.components, (endMcu + mcusPerRow - 1) / mcusPerRow);
    if (first * mcusPerRow >= endMcu) return true;  // held already
    const RowStart &start = stretch.starts[first - stretch.heldFirst];
    ScanReader reader(file.file.get());
    if (!reader.Start(start.position.offset)) return false;
    reader.Skip(start.position.bit);
    DcPredictors predictors;
    memcpy(predictors.read, start.predictors, sizeof predictors.read);
    ReadingAgain steps(file, reader, predictors, rows);
    // The first MCU's restart marker lies before its start.
    return WalkMcus(file.layout, first * mcusPerRow, endMcu, false, predictors, steps);
}

// Held blocks as WriteBlockRowsAsJpeg takes them.
class HeldBlocks : public BlockRowSource {
  public:
    HeldBlocks(const ScanFile &file, const BlockRows &rows) : file_(file), rows_(rows) {}
    const void *Row(int c, int row) const override {
        for (const ScanComponent &component : file_.components)
            if (component.index == c) return &rows_.blocks[c][static_cast<size_t>(row) * component.columns];
        return nullptr;  // every frame component is in the scan
    }

  private:
    const ScanFile &file_;
    const BlockRows &rows_;
};

// The top stretch's rows are decoded from the input; any other's a few iMCU
// rows at a time (all at once from the blocks DecodeScan kept, when they are
// kept), each with the iMCU row above and below it where the stretch holds
// them, which its chroma's upsampling looks at, so that its pixels are
// those of the whole stretch's decode.
bool DecodeStretch(ScanFile &file, bool keepBlocks, HeldStretch &stretch, RowBand &band) {
    size_t rowBytes = band.rawBytes, unheld = 0;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++)
        if (HeldRowIndex(band, y) < 0) unheld++;
    stretch.unheld.resize(unheld * rowBytes);
    std::vector<unsigned char *> rows;
    unheld = 0;
    for (int y = stretch.firstRow; y < stretch.firstRow + stretch.rows; y++) {
        int index = HeldRowIndex(band, y);
        rows.push_back(index >= 0 ? HeldRawRow(band, index) : stretch.unheld.data() + unheld++ * rowBytes);
    }
    std::vector<unsigned char> scratch(rowBytes);
    if (stretch.firstMcuRow == 0) {
        // The image's first rows: libjpeg decodes them from the input itself,
        // as far as they go, which is the full decode's start, at no cost of
        // coding their blocks for it first.
        if (fseeko(file.file.get(), 0, SEEK_SET) != 0) return false;
        LibjpegReader reader;
        return DecodeJpegRows(&reader, nullptr, file.file.get(), 0, stretch.rows, rowBytes, rows.data(),
                              scratch.data());
    }
    const int m = file.imcu.rows;
    BlockRows window;
    BlockRows &blocks = keepBlocks ? stretch.blocks : window;
    int step = keepBlocks ? stretch.endMcuRow - stretch.firstMcuRow : kChunkMcuRows;
    for (int first = stretch.firstMcuRow; first < stretch.endMcuRow; first += step) {
        int end = std::min(first + step, stretch.endMcuRow);
        int above = std::max(first - 1, stretch.heldFirst), below = std::min(end + 1, stretch.heldEnd);
        // The window's first two rows are the last two of the one before.
        if (above >= blocks.first && above < blocks.end) blocks.DropBefore(file.components, above);
        else blocks.Start(file.Info().num_components, above);
        if (!DecodeMcus(file, stretch, below * file.layout.mcusPerRow, blocks)) return false;
        MemoryJpeg jpeg;
        {
            LibjpegWriter writer;
            if (!WriteBlockRowsAsJpeg(&writer, file.header.info, nullptr, blocks.first, below, false,
                                      HeldBlocks(file, blocks), &jpeg))
                return false;
        }
        int top = (first - stretch.firstMcuRow) * m;
        int count = std::min(end * m, stretch.firstRow + stretch.rows) - first * m;
        LibjpegReader reader;
        if (!DecodeJpegRows(&reader, &jpeg, nullptr, (first - above) * m, count, rowBytes, rows.data() + top,
                            scratch.data()))
            return false;
    }
    return true;
}

}  // namespace scan_copy

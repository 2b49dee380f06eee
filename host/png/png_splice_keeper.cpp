#include "host/png/png_splice_keeper.h"

#include <new>

namespace {

class PngSpliceKeeper : public Keeper {
  public:
    explicit PngSpliceKeeper(std::unique_ptr<PngSplice> splice) : splice_(std::move(splice)) {}
    ImageKind Writes() const override { return IMAGE_PNG; }
    KeeperPlan Plan(const KeptOutput &out, Failure *) override {
        return splice_->Plan(out.band, out.info.format) ? KEEPER_PLANNED : KEEPER_DECLINED;
    }
    // The chunks before the image data are the ones the full encode writes.
    bool Write(const KeptOutput &out, FILE *file, Failure *failure) override {
        ImageEncoder encoder;
        bool written = OpenImageEncoder(file, out.name, out.info, out.metadata, out.quality, encoder, failure) &&
                       splice_->Write(file, out.name, failure);
        CloseImageEncoder(encoder);
        return written;
    }
    // What the splice holds stays until the file is done.
    std::unique_ptr<Keeper> Successor(const KeptOutput &, KeeperMiss *) override { return nullptr; }

  private:
    std::unique_ptr<PngSplice> splice_;
};

// Whether a PNG result may splice the input's compressed rows.
bool MaySplice(const KeepAsk &ask) {
    return !ask.interlaced && !ask.recompress && (ask.outputKind < 0 || ask.outputKind == IMAGE_PNG);
}

KeptRead ReadSplicedRows(const std::string &path, RowBand &band, ImageDecoder &decoder) {
    KeptRead kept;
    long nextChunk = -1;
    std::unique_ptr<PngSplice> splice = PngSplice::ReadRows(path, band, &nextChunk, &kept.highestIndex);
    if (splice == nullptr) return kept;
    kept.held = true;
    kept.keeper = std::make_unique<PngSpliceKeeper>(std::move(splice));
    // libpng's only failure there is an allocation.
    if (!PassOverPngImageData(decoder.room->PngReader(), nextChunk)) throw std::bad_alloc();
    return kept;
}

}  // namespace

const KeeperRoad kPngKeeperRoad = {MaySplice, nullptr, ReadSplicedRows};

#include "host/png/png_splice_keeper.h"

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

}  // namespace

std::unique_ptr<Keeper> NewPngSpliceKeeper(std::unique_ptr<PngSplice> splice) {
    return std::make_unique<PngSpliceKeeper>(std::move(splice));
}

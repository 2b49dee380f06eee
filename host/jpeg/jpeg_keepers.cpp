#include "host/jpeg/jpeg_keepers.h"

#include "host/jpeg/jpeg_coefficients.h"
#include "host/jpeg/jpeg_progressive_copy.h"
#include "host/jpeg/jpeg_scan_copy.h"

namespace {

// A JPEG from its own coefficients, only the blocks around the changes coded
// anew.
class CoefficientsKeeper : public Keeper {
  public:
    explicit CoefficientsKeeper(JpegCoefficients *coefficients) : coefficients_(coefficients) {}
    ~CoefficientsKeeper() override { CloseJpegCoefficients(coefficients_); }
    ImageKind Writes() const override { return IMAGE_JPEG; }
    KeeperPlan Plan(const KeptOutput &out, Failure *failure) override {
        JpegCoefficientsRecode recode = RecodeJpegCoefficients(coefficients_, out.band, out.colour);
        switch (recode) {
        case JPEG_COEFFICIENTS_RECODED: return KEEPER_PLANNED;
        // A changed block past what the file's coding holds: encoded whole.
        case JPEG_COEFFICIENTS_UNCODABLE: return KEEPER_DECLINED;
        case JPEG_COEFFICIENTS_RECODE_FAILED:
            Fail(failure, FAILURE_CANNOT_WRITE,
                 "cannot write " + QuotedName(out.name) + ": cannot code the changed blocks");
            return KEEPER_FAILED;
        }
        return KEEPER_FAILED;
    }
    bool Write(const KeptOutput &out, FILE *file, Failure *failure) override {
        std::string error;
        return WriteJpegCoefficients(coefficients_, out.inputMetadata.jpeg, file, &error) ||
               Fail(failure, FAILURE_CANNOT_WRITE, "cannot write " + QuotedName(out.name) + ": " + error);
    }
    std::unique_ptr<Keeper> Successor(const KeptOutput &, KeeperMiss *miss) override {
        CloseJpegCoefficients(coefficients_);
        coefficients_ = nullptr;
        *miss = KEEPER_MISS_NOT_CODABLE;
        return nullptr;
    }

  private:
    JpegCoefficients *coefficients_;
};

KeeperMiss MissOf(JpegCoefficientsRead read) {
    switch (read) {
    case JPEG_COEFFICIENTS_TOO_LARGE: return KEEPER_MISS_TOO_LARGE;
    case JPEG_COEFFICIENTS_NOT_CODABLE: return KEEPER_MISS_NOT_CODABLE;
    case JPEG_COEFFICIENTS_HELD:
    case JPEG_COEFFICIENTS_NOT_KEPT: return KEEPER_MISS_NONE;
    }
    return KEEPER_MISS_NONE;
}

std::unique_ptr<Keeper> KeeperOf(JpegCoefficients *coefficients) {
    if (coefficients == nullptr) return nullptr;
    return std::make_unique<CoefficientsKeeper>(coefficients);
}

// What keeps the file when its coded data cannot be copied after all: its
// coefficients, read again (the band's rows are the same), or nothing when
// they are too large for the memory budget, which the copy did not take.
std::unique_ptr<Keeper> CoefficientsInstead(const KeptOutput &out, KeeperMiss *miss) {
    RowBand again;
    JpegHeader header;
    JpegMetadata metadata;
    JpegCoefficients *coefficients = nullptr;
    JpegCoefficientsRead read = ReadJpegCoefficients(out.input, out.radius, HoldsWholeImage(out.band),
                                                     out.maxPixels, again, &header, &metadata, &coefficients);
    *miss = MissOf(read);
    return KeeperOf(coefficients);
}

// A baseline JPEG written from its own coded data, only the MCU rows around
// the changes coded anew.
class ScanCopyKeeper : public Keeper {
  public:
    explicit ScanCopyKeeper(JpegScanCopyPtr copy) : copy_(std::move(copy)) {}
    ImageKind Writes() const override { return IMAGE_JPEG; }
    KeeperPlan Plan(const KeptOutput &out, Failure *) override {
        return RecodeJpegScanCopy(copy_.get(), out.band, out.colour) ? KEEPER_PLANNED : KEEPER_DECLINED;
    }
    bool Write(const KeptOutput &out, FILE *file, Failure *failure) override {
        std::string error;
        return WriteJpegScanCopy(copy_.get(), out.band, file, &error) ||
               Fail(failure, FAILURE_CANNOT_WRITE, "cannot write " + QuotedName(out.name) + ": " + error);
    }
    // When the input's Huffman tables cannot code the changed blocks, the
    // coefficients are read after all (the band's rows are the same), or
    // found too large for the memory budget, which the copy no longer takes.
    std::unique_ptr<Keeper> Successor(const KeptOutput &out, KeeperMiss *miss) override {
        copy_.reset();
        return CoefficientsInstead(out, miss);
    }

  private:
    JpegScanCopyPtr copy_;
};

// A progressive JPEG written again scan by scan from its own coded data,
// only each scan's stretches around the changes coded anew.
class ProgressiveCopyKeeper : public Keeper {
  public:
    explicit ProgressiveCopyKeeper(JpegProgressiveCopyPtr copy) : copy_(std::move(copy)) {}
    ImageKind Writes() const override { return IMAGE_JPEG; }
    // A gray file whose result has colour is written by the coefficient
    // road, which gives it chroma.
    KeeperPlan Plan(const KeptOutput &out, Failure *) override {
        return !out.colour && RecodeJpegProgressiveCopy(copy_.get(), out.band) ? KEEPER_PLANNED : KEEPER_DECLINED;
    }
    bool Write(const KeptOutput &out, FILE *file, Failure *failure) override {
        std::string error;
        return WriteJpegProgressiveCopy(copy_.get(), file, &error) ||
               Fail(failure, FAILURE_CANNOT_WRITE, "cannot write " + QuotedName(out.name) + ": " + error);
    }
    std::unique_ptr<Keeper> Successor(const KeptOutput &out, KeeperMiss *miss) override {
        copy_.reset();
        return CoefficientsInstead(out, miss);
    }

  private:
    JpegProgressiveCopyPtr copy_;
};

// A JPEG keeps its own coded data or coefficients unless the output is
// another kind, transparent (refused as JPEG anyway) or asked to be encoded
// whole.
bool MayKeepJpeg(const KeepAsk &ask) {
    return !ask.recompress && !ask.qualityGiven && !ask.transparent &&
           (ask.outputKind < 0 || ask.outputKind == IMAGE_JPEG);
}

// The first keeper that takes the file: its coded data when it can be
// copied (a sequential file's one scan, or a progressive file's scans), else
// its coefficients.
KeptRead KeepJpeg(const std::string &path, int radius, bool wholeImage, long long maxPixels, RowBand &band,
                  JpegHeader *header, JpegMetadata *metadata) {
    KeptRead kept;
    JpegScanCopyPtr copy;
    JpegScanCopyRead read = ReadJpegScanCopy(path, radius, wholeImage, maxPixels, band, header, metadata, &copy);
    if (read == JPEG_SCAN_COPY_HELD) {
        kept.held = true;
        kept.keeper = std::make_unique<ScanCopyKeeper>(std::move(copy));
        return kept;
    }
    if (read == JPEG_SCAN_COPY_TOO_LARGE) {
        kept.miss = KEEPER_MISS_TOO_LARGE;
        return kept;
    }
    JpegProgressiveCopyPtr progressive;
    JpegProgressiveCopyRead progressiveRead =
        ReadJpegProgressiveCopy(path, radius, wholeImage, maxPixels, band, header, metadata, &progressive);
    if (progressiveRead == JPEG_PROGRESSIVE_COPY_HELD) {
        kept.held = true;
        kept.keeper = std::make_unique<ProgressiveCopyKeeper>(std::move(progressive));
        return kept;
    }
    JpegCoefficients *coefficients = nullptr;
    JpegCoefficientsRead coefficientsRead =
        ReadJpegCoefficients(path, radius, wholeImage, maxPixels, band, header, metadata, &coefficients);
    kept.held = coefficientsRead == JPEG_COEFFICIENTS_HELD;
    kept.miss = MissOf(coefficientsRead);
    kept.keeper = KeeperOf(coefficients);
    return kept;
}

KeptRead ReadJpegBand(const std::string &path, int radius, bool wholeImage, long long maxPixels, RowBand &band,
                      ImageInfo *info, ImageMetadata *metadata) {
    JpegHeader header;
    KeptRead kept = KeepJpeg(path, radius, wholeImage, maxPixels, band, &header, &metadata->jpeg);
    if (kept.held) *info = {IMAGE_JPEG, header.width, header.height, header.format, false, 1};
    return kept;
}

}  // namespace

const KeeperRoad kJpegKeeperRoad = {MayKeepJpeg, ReadJpegBand, nullptr};

// The GIF writer (gif_codec.h): each frame as the change from what a viewer
// shows after the frames before it.
#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "host/gif/gif_codec.h"
#include "host/gif/gif_format.h"
#include "host/gif/giflib_functions.h"
#include "host/memory_budget.h"

namespace {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
    bool Holds(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

Rect Union(const Rect &a, const Rect &b) {
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    int right = std::max(a.x + a.width, b.x + b.width), bottom = std::max(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

// Grows a box to hold one pixel.
struct Bounds {
    int left = 0, top = 0, right = -1, bottom = -1;
    void Add(int x, int y) {
        if (right < left) {
            left = right = x;
            top = bottom = y;
            return;
        }
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    Rect Box() const { return right < left ? Rect() : Rect{left, top, right - left + 1, bottom - top + 1}; }
};

uint32_t Key(const unsigned char *pixel) { return uint32_t(pixel[0]) << 16 | pixel[1] << 8 | pixel[2]; }
uint32_t Key(const GifColour &colour) { return uint32_t(colour.red) << 16 | colour.green << 8 | colour.blue; }
bool Clear(const unsigned char *pixel) { return pixel[3] == 0; }
bool Same(const unsigned char *a, const unsigned char *b) { return memcmp(a, b, 4) == 0; }

// A frame about to be written.
struct OutFrame {
    Rect rect;
    bool interlaced = false;
    int disposal = 1;
    int delay = 0;
    int transparent = -1;
    std::vector<GifColour> palette;
    std::vector<unsigned char> indices;  // rect.width x rect.height
};

// A frame's palette as it grows: exact colours found, else given an entry
// the frame does not use (its own palette only: the global one is every
// frame's), else added while there is room, else the nearest; the
// transparent index apart, taken from the entries the frame does not use
// before one is added.
class PaletteBuilder {
  public:
    PaletteBuilder(std::vector<GifColour> *palette, int *transparent) : palette_(palette), transparent_(transparent) {
        for (size_t i = palette->size(); i-- > 0;)
            if (static_cast<int>(i) != *transparent) exact_[Key((*palette)[i])] = static_cast<int>(i);
    }
    // Entries no index of the frame uses, the first taken first; colours
    // may go into them when the palette is the frame's own.
    void Spare(std::vector<int> spares, bool forColours) {
        spares_ = std::move(spares);
        sparesForColours_ = forColours;
    }
    bool Has(const unsigned char *pixel) const { return exact_.count(Key(pixel)) > 0; }
    unsigned char IndexOf(const unsigned char *pixel) {
        uint32_t key = Key(pixel);
        auto found = exact_.find(key);
        if (found != exact_.end()) return static_cast<unsigned char>(found->second);
        int index = -1;
        if (sparesForColours_ && !spares_.empty()) {
            index = TakeSpare();
            (*palette_)[index] = {pixel[0], pixel[1], pixel[2]};
        } else if (palette_->size() < 256) {
            palette_->push_back({pixel[0], pixel[1], pixel[2]});
            index = static_cast<int>(palette_->size()) - 1;
        }
        if (index >= 0) {
            exact_[key] = index;
            return static_cast<unsigned char>(index);
        }
        auto near = nearest_.find(key);
        if (near != nearest_.end()) return static_cast<unsigned char>(near->second);
        int best = 0;
        long bestDistance = -1;
        for (size_t i = 0; i < palette_->size(); i++) {
            if (static_cast<int>(i) == *transparent_) continue;
            const GifColour &c = (*palette_)[i];
            long dr = c.red - pixel[0], dg = c.green - pixel[1], db = c.blue - pixel[2];
            long distance = dr * dr + dg * dg + db * db;
            if (bestDistance < 0 || distance < bestDistance) bestDistance = distance, best = static_cast<int>(i);
        }
        nearest_.emplace(key, best);
        return static_cast<unsigned char>(best);
    }
    int CurrentTransparent() const { return *transparent_; }
    // The entry given up for transparency when no other is left.
    void LastResort(int index) { lastResort_ = index; }
    bool GaveUpAnEntry() const { return gaveUp_; }
    // The transparent index: a spare entry, or one made when there is
    // room; -1 when there is none.
    int Transparent() {
        if (*transparent_ >= 0) return *transparent_;
        if (!spares_.empty()) {
            *transparent_ = TakeSpare();
        } else if (palette_->size() < 256) {
            palette_->push_back({});
            *transparent_ = static_cast<int>(palette_->size()) - 1;
        } else if (lastResort_ >= 0) {
            *transparent_ = lastResort_;
            gaveUp_ = true;
        } else {
            return -1;
        }
        // Its colour is shown by no pixel now.
        for (auto entry = exact_.begin(); entry != exact_.end();)
            entry = entry->second == *transparent_ ? exact_.erase(entry) : std::next(entry);
        return *transparent_;
    }

  private:
    int TakeSpare() {
        int index = spares_.front();
        spares_.erase(spares_.begin());
        return index;
    }

    std::vector<GifColour> *palette_;
    int *transparent_;
    std::unordered_map<uint32_t, int> exact_, nearest_;
    std::vector<int> spares_;
    bool sparesForColours_ = false;
    int lastResort_ = -1;
    bool gaveUp_ = false;
};

// What giflib's write function could not tell it.
struct WriteState {
    FILE *file = nullptr;
    bool systemFailed = false;
    int error = 0;  // errno of the failed write
};

int WriteToFile(GifFileType *gif, const GifByteType *bytes, int count) {
    WriteState *state = static_cast<WriteState *>(gif->UserData);
    size_t put = fwrite(bytes, 1, static_cast<size_t>(count), state->file);
    if (put < static_cast<size_t>(count) && !state->systemFailed) {
        state->systemFailed = true;
        state->error = errno;
    }
    return static_cast<int>(put);
}

struct GifCloser {
    void operator()(GifFileType *gif) const { Giflib().EGifCloseFile(gif, nullptr); }
};
struct MapFreer {
    void operator()(ColorMapObject *map) const { Giflib().GifFreeMapObject(map); }
};
using OwnedMap = std::unique_ptr<ColorMapObject, MapFreer>;

// giflib's palettes hold a power of two of entries, at least 2; at least
// past the highest index used, which a file may put past its palette's
// colours (shown black, as the padding is).
OwnedMap MapOf(const std::vector<GifColour> &palette, int highestIndex) {
    int count = std::max({static_cast<int>(palette.size()), highestIndex + 1, 2});
    int size = 1 << Giflib().GifBitSize(count);
    std::vector<GifColorType> colours(static_cast<size_t>(size), GifColorType{0, 0, 0});
    for (size_t i = 0; i < palette.size(); i++)
        colours[i] = {palette[i].red, palette[i].green, palette[i].blue};
    return OwnedMap(Giflib().GifMakeMapObject(size, colours.data()));
}

int DelayInHundredths(const FrameDelay &delay) {
    if (delay.denominator == 100) return std::clamp(delay.numerator, 0, 65535);
    if (delay.denominator <= 0) return 0;
    return static_cast<int>(std::clamp(std::lround(delay.numerator * 100.0 / delay.denominator), 0L, 65535L));
}

class GifWriter : public AnimationWriter {
  public:
    bool Open(FILE *file, const AnimationInfo &info, const ImageMetadata &metadata, int, bool,
              Failure *failure) override {
        if (LoadGiflib("written", failure) == nullptr) return false;
        if (info.sampleBytes != 1) return Fail(failure, FAILURE_CANNOT_WRITE, "GIF takes 8-bit canvases");
        if (info.width <= 0 || info.height <= 0 || info.width > 65535 || info.height > 65535)
            return Fail(failure, FAILURE_CANNOT_WRITE, "GIF holds at most 65535 x 65535 pixels");
        info_ = info;
        metadata_ = metadata.gif;
        state_.file = file;
        int error = 0;
        gif_.reset(Giflib().EGifOpen(&state_, WriteToFile, &error));
        if (gif_ == nullptr) return GifFailed(error, failure);
        if (!ReserveCanvases(&memory_, info.width, info.height, 4, kCanvases, failure)) return false;
        size_t bytes = static_cast<size_t>(info.width) * info.height * 4;
        shown_.assign(bytes, 0);
        intended_.assign(bytes, 0);
        want_.resize(bytes);
        return true;
    }

    bool AddFrame(const unsigned char *canvas, const FrameDelay &delay, const FrameSource *source,
                  Failure *failure) override {
        Canonical(canvas);
        if (hasPending_) {
            ClearWhereBeneathIsNot();
            if (!WriteFrame(pending_, failure)) return false;
            DisposePending();
        }
        const GifFrame *gif =
            source != nullptr && source->kind == IMAGE_GIF ? static_cast<const GifFrame *>(source->native) : nullptr;
        if (frames_ == 0 && gif != nullptr) {
            inputGlobal_ = gif->screen != nullptr ? gif->screen->palette : std::vector<GifColour>();
            background_ = gif->screen != nullptr ? gif->screen->background : 0;
            firstWasLocal_ = gif->localPalette;
        }
        if (gif != nullptr)
            KeepGifFrame(*gif, &pending_);
        else
            ChangedRectangle(&pending_);
        pending_.delay = DelayInHundredths(delay);
        if (pending_.disposal == 3) {
            beneathPending_ = shown_;
            intendedBeneathPending_ = intended_;
        }
        Draw(pending_);
        hasPending_ = true;
        frames_++;
        return true;
    }

    bool Finish(Failure *failure) override {
        if (!hasPending_) return Fail(failure, FAILURE_CANNOT_WRITE, "no frame to write");
        if (!WriteFrame(pending_, failure)) return false;
        hasPending_ = false;
        int error = 0;
        GifFileType *gif = gif_.release();
        if (Giflib().EGifCloseFile(gif, &error) == GIF_ERROR) return GifFailed(error, failure);
        return true;
    }
    size_t CanvasBytes(const AnimationInfo &info) const override {
        return CanvasesBytes(info.width, info.height, 4, kCanvases);
    }

  private:
    // The canvas wanted, what is shown and what each shown pixel stands for,
    // and both again beneath a frame that is put back afterwards.
    static const int kCanvases = 5;
    bool GifFailed(int error, Failure *failure) {
        if (error == E_GIF_ERR_NOT_ENOUGH_MEM) return Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        if (state_.systemFailed) return Fail(failure, FAILURE_CANNOT_WRITE, strerror(state_.error));
        const char *text = Giflib().GifErrorString(error);
        return Fail(failure, FAILURE_CANNOT_WRITE, text != nullptr ? text : "giflib failed");
    }
    bool GifFailed(Failure *failure) { return GifFailed(gif_->Error, failure); }

    // The canvas as GIF can show it: a pixel at least half opaque is
    // opaque, any other transparent (and all zero, as the canvases here
    // keep transparent pixels).
    void Canonical(const unsigned char *canvas) {
        for (size_t i = 0; i < want_.size(); i += 4) {
            if (canvas[i + 3] >= 128) {
                memcpy(&want_[i], &canvas[i], 3);
                want_[i + 3] = 255;
            } else {
                memset(&want_[i], 0, 4);
            }
        }
    }

    const unsigned char *At(const std::vector<unsigned char> &canvas, int x, int y) const {
        return &canvas[(static_cast<size_t>(y) * info_.width + x) * 4];
    }

    // Whether the pixel needs no drawing: shown as wanted, or as near as the
    // palette came to the same colour wanted before (drawing it again would
    // come no nearer).
    bool Unchanged(int x, int y) const {
        const unsigned char *want = At(want_, x, y), *shown = At(shown_, x, y);
        return Same(want, shown) || (!Clear(want) && !Clear(shown) && Same(want, At(intended_, x, y)));
    }

    // What lies beneath the next frame once the pending one is disposed of.
    const unsigned char *BeneathNext(int x, int y) const {
        static const unsigned char kClear[4] = {0, 0, 0, 0};
        if (pending_.disposal == 2 && pending_.rect.Holds(x, y)) return kClear;
        return At(pending_.disposal == 3 ? beneathPending_ : shown_, x, y);
    }

    // A transparent index shows what is beneath, so a pixel becomes
    // transparent only where the canvas beneath is clear. Where the next
    // frame wants one that is not, the pending frame is asked to clear
    // what it covers once shown (disposal 2), its rectangle grown, with the
    // transparent index, to cover every such pixel.
    void ClearWhereBeneathIsNot() {
        Bounds needed;
        for (int y = 0; y < info_.height; y++)
            for (int x = 0; x < info_.width; x++)
                if (Clear(At(want_, x, y)) && !Clear(BeneathNext(x, y))) needed.Add(x, y);
        Rect box = needed.Box();
        if (box.Empty()) return;
        Rect grown = Union(pending_.rect, box);
        if (grown.width != pending_.rect.width || grown.height != pending_.rect.height) {
            PaletteBuilder palette(&pending_.palette, &pending_.transparent);
            int transparent = palette.Transparent();
            if (transparent < 0) return;  // no index to spare: the pixels stay as they are
            std::vector<unsigned char> indices(static_cast<size_t>(grown.width) * grown.height,
                                               static_cast<unsigned char>(transparent));
            for (int row = 0; row < pending_.rect.height; row++)
                memcpy(&indices[static_cast<size_t>(pending_.rect.y - grown.y + row) * grown.width + pending_.rect.x -
                                grown.x],
                       &pending_.indices[static_cast<size_t>(row) * pending_.rect.width], pending_.rect.width);
            pending_.indices.swap(indices);
            pending_.rect = grown;
        }
        pending_.disposal = 2;
    }

    // The pending frame written, the shown canvas becomes what lies beneath
    // the next.
    void DisposePending() {
        if (pending_.disposal == 2) {
            for (int row = 0; row < pending_.rect.height; row++)
            {
                size_t at = (static_cast<size_t>(pending_.rect.y + row) * info_.width + pending_.rect.x) * 4;
                memset(&shown_[at], 0, static_cast<size_t>(pending_.rect.width) * 4);
                memset(&intended_[at], 0, static_cast<size_t>(pending_.rect.width) * 4);
            }
        } else if (pending_.disposal == 3) {
            shown_.swap(beneathPending_);
            intended_.swap(intendedBeneathPending_);
        }
    }

    // Draws the frame on what is shown, each pixel it draws standing for
    // the one wanted.
    void Draw(const OutFrame &frame) {
        GifFrame view;
        view.transparent = frame.transparent;
        view.palette = frame.palette;
        for (int row = 0; row < frame.rect.height; row++) {
            size_t at = (static_cast<size_t>(frame.rect.y + row) * info_.width + frame.rect.x) * 4;
            const unsigned char *indices = &frame.indices[static_cast<size_t>(row) * frame.rect.width];
            for (int column = 0; column < frame.rect.width; column++, at += 4) {
                GifPixelOver(view, indices[column], &shown_[at], &shown_[at]);
                if (indices[column] != frame.transparent) memcpy(&intended_[at], &want_[at], 4);
            }
        }
    }

    // The index that shows want where it is (unchanged: already shown as
    // near as can be): where it is, the
    // transparent index, or want's colour when the frame has no
    // transparent index but has the colour; else want's colour. A
    // transparent pixel over one that is not cannot be shown:
    // ClearWhereBeneathIsNot leaves such pixels only when no index is to
    // spare.
    static unsigned char Choose(const unsigned char *want, bool unchanged, PaletteBuilder *palette) {
        if (unchanged || Clear(want)) {
            if (palette->CurrentTransparent() >= 0) return static_cast<unsigned char>(palette->CurrentTransparent());
            if (!Clear(want) && palette->Has(want)) return palette->IndexOf(want);
            int transparent = palette->Transparent();
            if (transparent >= 0) return static_cast<unsigned char>(transparent);
        }
        return palette->IndexOf(want);
    }

    // A frame read from a GIF: its rectangle, palette, disposal and every
    // index that still shows the pixel wanted; the others changed, and the
    // rectangle grown where the canvas outside it must change (after a
    // frame before cleared a corner, say).
    void KeepGifFrame(const GifFrame &gif, OutFrame *out) {
        out->interlaced = gif.interlaced;
        out->disposal = gif.disposal;
        out->transparent = gif.transparent;
        bool onGlobal = !gif.localPalette && OnInputGlobal(gif);
        out->palette = onGlobal ? global_ : gif.palette;
        Rect kept = {gif.x, gif.y, gif.width, gif.height};
        Bounds outside;
        for (int y = 0; y < info_.height; y++)
            for (int x = 0; x < info_.width; x++)
                if (!kept.Holds(x, y) && !Unchanged(x, y)) outside.Add(x, y);
        out->rect = Union(kept, outside.Box());
        if (out->rect.Empty()) out->rect = {0, 0, 1, 1};
        out->indices.assign(static_cast<size_t>(out->rect.width) * out->rect.height, 0);
        PaletteBuilder palette(&out->palette, &out->transparent);
        std::vector<int> spares = SpareEntries(gif);
        // The global palette's own transparent entry, which no frame shows.
        if (onGlobal && globalTransparent_ >= static_cast<int>(gif.palette.size()))
            spares.insert(spares.begin(), globalTransparent_);
        palette.Spare(spares, gif.localPalette);
        palette.LastResort(LeastUsedEntry(gif));
        std::vector<bool> through(out->indices.size(), false);  // given the transparent index
        unsigned char shows[4];
        for (int row = 0; row < out->rect.height; row++) {
            int y = out->rect.y + row;
            for (int column = 0; column < out->rect.width; column++) {
                int x = out->rect.x + column;
                const unsigned char *want = At(want_, x, y), *beneath = At(shown_, x, y);
                unsigned char &index = out->indices[static_cast<size_t>(row) * out->rect.width + column];
                if (kept.Holds(x, y)) {
                    index = gif.indices[static_cast<size_t>(y - gif.y) * gif.width + x - gif.x];
                    GifPixelOver(gif, index, beneath, shows);
                    if (Same(shows, want)) continue;
                }
                index = Choose(want, Unchanged(x, y), &palette);
                through[static_cast<size_t>(row) * out->rect.width + column] = index == out->transparent;
            }
        }
        if (palette.GaveUpAnEntry()) ShowElsewise(out, through, &palette);
    }

    // The entry the frame's pixels use least (or not at all), other than its
    // transparent index.
    static int LeastUsedEntry(const GifFrame &gif) {
        std::vector<size_t> uses(std::max<size_t>(gif.palette.size(), 1), 0);
        for (unsigned char index : gif.indices)
            if (index < uses.size()) uses[index]++;
        int least = -1;
        for (size_t i = 0; i < uses.size(); i++)
            if (static_cast<int>(i) != gif.transparent && (least < 0 || uses[i] < uses[static_cast<size_t>(least)]))
                least = static_cast<int>(i);
        return least;
    }

    // A palette of 256 colours, all used, and a pixel that must be
    // transparent: the entry used least became the transparent index, and
    // the pixels that showed its colour show the nearest other entry's, the
    // one loss the frame cannot avoid.
    static void ShowElsewise(OutFrame *out, const std::vector<bool> &through, PaletteBuilder *palette) {
        const GifColour given = out->palette[static_cast<size_t>(out->transparent)];
        const unsigned char pixel[4] = {given.red, given.green, given.blue, 255};
        unsigned char instead = palette->IndexOf(pixel);
        for (size_t i = 0; i < out->indices.size(); i++)
            if (out->indices[i] == out->transparent && !through[i]) out->indices[i] = instead;
    }

    // The input palette's entries no index of the frame uses (not those
    // added here, which other frames may use): first the transparent index
    // the input's frames gave last (an entry kept for that, as a rule),
    // then from the last entry down.
    std::vector<int> SpareEntries(const GifFrame &gif) {
        size_t entries = std::min<size_t>(gif.palette.size(), 256);
        if (gif.transparent >= 0) lastTransparent_ = gif.transparent;
        std::vector<bool> used(256, false);
        for (unsigned char index : gif.indices) used[index] = true;
        if (gif.transparent >= 0 && gif.transparent < 256) used[gif.transparent] = true;
        std::vector<int> spares;
        if (lastTransparent_ >= 0 && static_cast<size_t>(lastTransparent_) < entries && !used[lastTransparent_])
            spares.push_back(lastTransparent_), used[lastTransparent_] = true;
        for (size_t i = entries; i-- > 0;)
            if (!used[i]) spares.push_back(static_cast<int>(i));
        return spares;
    }

    // Whether the frame's palette is the input's global one, which the
    // output's global palette begins with once the first frame set it so.
    bool OnInputGlobal(const GifFrame &gif) const {
        if (!headerWritten_ || global_.size() < gif.palette.size() || gif.palette != inputGlobal_) return false;
        return std::equal(gif.palette.begin(), gif.palette.end(), global_.begin());
    }

    // A frame from another kind (or a still picture): the rectangle of
    // pixels that change, those within it that do not given the
    // transparent index.
    void ChangedRectangle(OutFrame *out) {
        Bounds changed;
        for (int y = 0; y < info_.height; y++)
            for (int x = 0; x < info_.width; x++)
                if (!Unchanged(x, y)) changed.Add(x, y);
        *out = OutFrame();
        out->rect = changed.Box();
        // The first frame covers the canvas: some viewers show the
        // background colour, not transparency, where it does not.
        if (frames_ == 0) out->rect = {0, 0, info_.width, info_.height};
        if (out->rect.Empty()) out->rect = {0, 0, 1, 1};  // a frame that changes nothing keeps its time
        out->indices.assign(static_cast<size_t>(out->rect.width) * out->rect.height, 0);
        if (OnGlobalPalette(out)) return;
        if (ExactPalette(out)) return;
        QuantisedPalette(out);
    }

    // The rectangle's pixels, the changed ones as their colour, the others
    // shown through; false when some colour is not in the global palette.
    bool OnGlobalPalette(OutFrame *out) {
        if (!headerWritten_) return false;
        std::unordered_map<uint32_t, int> global;
        for (size_t i = global_.size(); i-- > 0;) global[Key(global_[i])] = static_cast<int>(i);
        std::vector<bool> used(static_cast<size_t>(1) << Giflib().GifBitSize(std::max<int>(global_.size(), 2)), false);
        bool throughNeeded = false;
        for (int row = 0; row < out->rect.height; row++)
            for (int column = 0; column < out->rect.width; column++) {
                const unsigned char *want = At(want_, out->rect.x + column, out->rect.y + row);
                if (Unchanged(out->rect.x + column, out->rect.y + row) || Clear(want)) {
                    throughNeeded = true;
                    continue;
                }
                auto found = global.find(Key(want));
                if (found == global.end()) return false;
                used[found->second] = true;
                out->indices[static_cast<size_t>(row) * out->rect.width + column] =
                    static_cast<unsigned char>(found->second);
            }
        out->transparent = -1;
        if (throughNeeded) {
            auto spare = std::find(used.begin(), used.end(), false);
            if (spare == used.end()) return false;
            out->transparent = static_cast<int>(spare - used.begin());
            for (int row = 0; row < out->rect.height; row++)
                for (int column = 0; column < out->rect.width; column++) {
                    const unsigned char *want = At(want_, out->rect.x + column, out->rect.y + row);
                    if (Unchanged(out->rect.x + column, out->rect.y + row) || Clear(want))
                        out->indices[static_cast<size_t>(row) * out->rect.width + column] =
                            static_cast<unsigned char>(out->transparent);
                }
        }
        out->palette = global_;
        return true;
    }

    // Each colour its own entry, when the changed pixels have few enough.
    bool ExactPalette(OutFrame *out) {
        out->palette.clear();
        out->transparent = -1;
        PaletteBuilder palette(&out->palette, &out->transparent);
        std::unordered_map<uint32_t, bool> colours;
        bool throughNeeded = false;
        for (int row = 0; row < out->rect.height; row++)
            for (int column = 0; column < out->rect.width; column++) {
                const unsigned char *want = At(want_, out->rect.x + column, out->rect.y + row);
                if (Unchanged(out->rect.x + column, out->rect.y + row) || Clear(want))
                    throughNeeded = true;
                else
                    colours[Key(want)] = true;
                if (colours.size() + (throughNeeded ? 1 : 0) > 256) return false;
            }
        if (throughNeeded) palette.Transparent();
        for (int row = 0; row < out->rect.height; row++)
            for (int column = 0; column < out->rect.width; column++) {
                int x = out->rect.x + column, y = out->rect.y + row;
                out->indices[static_cast<size_t>(row) * out->rect.width + column] =
                    Choose(At(want_, x, y), Unchanged(x, y), &palette);
            }
        return true;
    }

    // More colours than a palette holds: 255 chosen by giflib's median cut
    // over the changed pixels, each given the one chosen for it (no
    // dithering), the last entry transparent.
    void QuantisedPalette(OutFrame *out) {
        std::vector<GifByteType> red, green, blue;
        for (int row = 0; row < out->rect.height; row++)
            for (int column = 0; column < out->rect.width; column++) {
                const unsigned char *want = At(want_, out->rect.x + column, out->rect.y + row);
                if (Unchanged(out->rect.x + column, out->rect.y + row) || Clear(want)) continue;
                red.push_back(want[0]);
                green.push_back(want[1]);
                blue.push_back(want[2]);
            }
        std::vector<GifByteType> chosen(red.size());
        std::vector<GifColorType> colours(256);
        int count = 255;
        if (Giflib().GifQuantizeBuffer(static_cast<unsigned>(red.size()), 1, &count, red.data(), green.data(), blue.data(),
                              chosen.data(), colours.data()) == GIF_ERROR)
            throw std::bad_alloc();  // its only failure is an allocation's
        out->palette.clear();
        for (int i = 0; i < count; i++) out->palette.push_back({colours[i].Red, colours[i].Green, colours[i].Blue});
        out->palette.resize(256);
        out->transparent = 255;
        size_t next = 0;
        for (int row = 0; row < out->rect.height; row++)
            for (int column = 0; column < out->rect.width; column++) {
                const unsigned char *want = At(want_, out->rect.x + column, out->rect.y + row);
                bool through = Unchanged(out->rect.x + column, out->rect.y + row) || Clear(want);
                out->indices[static_cast<size_t>(row) * out->rect.width + column] = through ? 255 : chosen[next++];
            }
    }

    // The header first: the global palette is the first frame's, or the
    // input's global one when that frame had its own.
    bool WriteHeader(const OutFrame &first, Failure *failure) {
        global_ = first.palette;
        if (!inputGlobal_.empty() && firstWasLocal_) global_ = inputGlobal_;
        OwnedMap map = MapOf(global_, HighestIndex(first));
        if (map == nullptr) throw std::bad_alloc();
        int background = background_ < map->ColorCount ? background_ : 0;
        Giflib().EGifSetGifVersion(gif_.get(), true);
        if (Giflib().EGifPutScreenDesc(gif_.get(), info_.width, info_.height, 8, background, map.get()) == GIF_ERROR)
            return GifFailed(failure);
        globalCount_ = map->ColorCount;
        if (!firstWasLocal_) globalTransparent_ = first.transparent;
        headerWritten_ = true;
        return WriteMetadata(failure);
    }

    static int HighestIndex(const OutFrame &frame) {
        int highest = frame.transparent;
        for (unsigned char index : frame.indices) highest = std::max<int>(highest, index);
        return highest;
    }

    bool WriteBlocks(int code, const std::vector<std::string> &blocks, Failure *failure) {
        if (Giflib().EGifPutExtensionLeader(gif_.get(), code) == GIF_ERROR) return GifFailed(failure);
        for (const std::string &block : blocks)
            if (Giflib().EGifPutExtensionBlock(gif_.get(), static_cast<int>(block.size()), block.data()) == GIF_ERROR)
                return GifFailed(failure);
        if (Giflib().EGifPutExtensionTrailer(gif_.get()) == GIF_ERROR) return GifFailed(failure);
        return true;
    }

    // data in sub-blocks of at most 255 bytes.
    static void Cut(const std::string &data, std::vector<std::string> *blocks) {
        for (size_t at = 0; at < data.size(); at += 255) blocks->push_back(data.substr(at, 255));
    }

    // The loop count (a one-frame file or one that plays once needs none),
    // then the ICC profile, XMP and comments.
    bool WriteMetadata(Failure *failure) {
        if (info_.frameCount != 1 && info_.loopCount != 1) {
            int repeats = info_.loopCount <= 0 ? 0 : std::min(info_.loopCount - 1, 65535);
            std::string loop = {1, static_cast<char>(repeats & 0xFF), static_cast<char>(repeats >> 8)};
            if (!WriteBlocks(APPLICATION_EXT_FUNC_CODE, {kGifLoopName, loop}, failure)) return false;
        }
        if (!metadata_.icc.empty()) {
            std::vector<std::string> blocks = {kGifIccName};
            Cut(metadata_.icc, &blocks);
            if (!WriteBlocks(APPLICATION_EXT_FUNC_CODE, blocks, failure)) return false;
        }
        std::vector<std::string> xmp = XmpGifBlocks(metadata_.xmp);
        if (!xmp.empty()) {
            xmp.insert(xmp.begin(), kGifXmpName);
            if (!WriteBlocks(APPLICATION_EXT_FUNC_CODE, xmp, failure)) return false;
        }
        for (const std::string &comment : metadata_.comments) {
            std::vector<std::string> blocks;
            Cut(comment, &blocks);
            if (!WriteBlocks(COMMENT_EXT_FUNC_CODE, blocks, failure)) return false;
        }
        return true;
    }

    // Whether the frame's palette is the global one's first entries, and
    // its indices within the global one.
    bool FitsGlobal(const OutFrame &frame) const {
        if (frame.palette.size() > global_.size() || HighestIndex(frame) >= globalCount_) return false;
        return std::equal(frame.palette.begin(), frame.palette.end(), global_.begin());
    }

    bool WriteFrame(const OutFrame &frame, Failure *failure) {
        if (!headerWritten_ && !WriteHeader(frame, failure)) return false;
        if (frame.disposal != 0 || frame.delay != 0 || frame.transparent >= 0) {
            GraphicsControlBlock control = {frame.disposal, false, frame.delay, frame.transparent};
            GifByteType block[4];
            Giflib().EGifGCBToExtension(&control, block);
            if (Giflib().EGifPutExtension(gif_.get(), GRAPHICS_EXT_FUNC_CODE, 4, block) == GIF_ERROR) return GifFailed(failure);
        }
        OwnedMap local;
        if (!FitsGlobal(frame)) {
            local = MapOf(frame.palette, HighestIndex(frame));
            if (local == nullptr) throw std::bad_alloc();
        }
        // giflib drops the last frame's local palette unfreed when this one
        // has none: it is freed here.
        if (local == nullptr && gif_->Image.ColorMap != nullptr) {
            Giflib().GifFreeMapObject(gif_->Image.ColorMap);
            gif_->Image.ColorMap = nullptr;
        }
        const Rect &rect = frame.rect;
        if (Giflib().EGifPutImageDesc(gif_.get(), rect.x, rect.y, rect.width, rect.height, frame.interlaced, local.get()) ==
            GIF_ERROR)
            return GifFailed(failure);
        std::vector<GifPixelType> line(static_cast<size_t>(rect.width));
        for (int order = 0; order < rect.height; order++) {
            int row = frame.interlaced ? InterlacedRow(order, rect.height) : order;
            memcpy(line.data(), &frame.indices[static_cast<size_t>(row) * rect.width], line.size());
            if (Giflib().EGifPutLine(gif_.get(), line.data(), rect.width) == GIF_ERROR) return GifFailed(failure);
        }
        return true;
    }

    AnimationInfo info_;
    GifMetadata metadata_;
    WriteState state_;
    std::unique_ptr<GifFileType, GifCloser> gif_;
    MemoryReservation memory_;  // declared before the canvases it counts, so released after them
    std::vector<unsigned char> want_;            // the canvas wanted, as GIF shows it
    std::vector<unsigned char> shown_;           // what a viewer shows with the pending frame drawn
    std::vector<unsigned char> beneathPending_;  // beneath the pending frame, when it restores it
    // For each pixel shown, the one wanted that it stands for.
    std::vector<unsigned char> intended_, intendedBeneathPending_;
    OutFrame pending_;
    bool hasPending_ = false;
    long long frames_ = 0;
    std::vector<GifColour> inputGlobal_;  // the input GIF's global palette
    int background_ = 0;
    int lastTransparent_ = -1;  // the transparent index of the input's frame last read with one
    bool firstWasLocal_ = false;
    bool headerWritten_ = false;
    std::vector<GifColour> global_;
    int globalCount_ = 0;  // entries in the global palette as written
    int globalTransparent_ = -1;  // the first frame's transparent index, when on the global palette
};

}  // namespace

std::unique_ptr<AnimationWriter> NewGifWriter() { return std::make_unique<GifWriter>(); }

// Animated PNGs read and written frame by frame. The files read are made
// here chunk by chunk (each frame's rows compressed by libpng directly, not
// by the host) or by another encoder (PIL, in tests/host/fixtures/apng/);
// every composed frame is checked against PIL's reading of the same file
// where PIL composes as viewers do, and against compositing done here in
// floating point. The files written are read back by PIL (frames, delays,
// loop count, pixels) and by libpng as a still picture (the first frame).
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/animation/animation.h"
#include "host/png/apng_reader.h"
#include "host/png/apng_writer.h"
#include "tests/host/image_files.h"
#include "tests/native/test_dir.h"

namespace {

// Short names for libpng's colour-type constants, used by the plans, by `FrameImage` and by the
// IHDR that `MakeApng` writes.
const int G = PNG_COLOR_TYPE_GRAY, GA = PNG_COLOR_TYPE_GRAY_ALPHA, RGB = PNG_COLOR_TYPE_RGB,
          RGBA = PNG_COLOR_TYPE_RGB_ALPHA, PAL = PNG_COLOR_TYPE_PALETTE;
// These values are the fcTL dispose_op bytes that `FrameControl` writes as they stand, so they
// must keep the APNG numbering.
const int NONE = 0, BACKGROUND = 1, PREVIOUS = 2;
// These are the fcTL blend_op bytes, written as they stand: SOURCE replaces the frame's region and
// OVER composites onto it.
const int SOURCE = 0, OVER = 1;
// OPAQUE gives full alpha everywhere, BINARY gives alphas of only 0 or full, and PARTIAL gives
// alphas in between too. `PlannedSample` and `PaletteAlpha` read it.
enum AlphaStyle { OPAQUE, BINARY, PARTIAL };

// One frame's region on the canvas, its dispose and blend ops, and its delay in seconds as
// numerator over denominator. `FrameControl` stores only the low 16 bits of each delay term.
struct FramePlan {
    int x, y, width, height;
    int dispose, blend;
    int delayNumerator, delayDenominator;
};

// A whole test file: the canvas, the colour type and depth written in IHDR, how alpha varies, the
// acTL play count, and the frames in order.
struct ApngPlan {
    int width, height, colourType, depth;
    AlphaStyle alpha;
    bool interlaced;
    bool defaultImageApart;  // an IDAT with no fcTL before it: no frame of the animation
    // Written as acTL num_plays; the tests expect the reader's loopCount and PIL's loop to equal
    // it.
    int plays;
    std::vector<FramePlan> frames;
};

// What a damaged file has wrong, each in its second frame where it is a frame's.
enum Damage {
    INTACT,
    // The file ends inside the second frame's first fdAT, with no IEND.
    TRUNCATED_MID_FRAME,
    FDAT_OUT_OF_SEQUENCE,
    FCTL_OUT_OF_SEQUENCE,
    // The second frame is moved right until it runs one column past the canvas.
    FRAME_OUTSIDE_CANVAS,
    ACTL_DECLARES_MORE,
    ACTL_DECLARES_FEWER,
    FDAT_BAD_CRC,
    BAD_ZLIB_STREAM,
    FDAT_WITHOUT_FCTL,
    // The first fcTL declares one column fewer than the canvas, while its image data is still full
    // width.
    FIRST_FRAME_NOT_WHOLE,
};

// `PlannedIndex` takes indices modulo this, so every index has a PLTE and a tRNS entry.
const int kPaletteSize = 16;

// For PARTIAL, i * 17 spreads the 16 entries evenly from 0 to 255 (15 * 17 = 255). For BINARY,
// entries 0, 3, 6, 9, 12 and 15 are transparent.
unsigned PaletteAlpha(AlphaStyle style, int i) {
    return style == OPAQUE ? 255 : style == BINARY ? (i % 3 == 0 ? 0 : 255) : static_cast<unsigned>(i * 17);
}

// Channel c (red, green, blue, alpha) of frame f's pixel (x, y), at depth,
// before it is put in the file's colour type.
unsigned PlannedSample(const ApngPlan &plan, int f, int x, int y, int c) {
    // The x, y and frame terms make neighbouring pixels and successive frames differ, so a frame
    // drawn at the wrong offset or disposed wrongly shows up. Masking keeps each value to 8 bits.
    unsigned v8 = c == 0 ? (x * 37 + y * 11 + f * 50) & 255 : c == 1 ? (x * 5 + y * 29 + f * 90) & 255
                                                                     : (x * 3 + y * 3 + f * 17 + 9) & 255;
    // The low byte of a 16-bit sample, varied separately so that a reader keeping only the high
    // byte fails the reference comparison.
    unsigned low = (x * 7 + y * 13 + f * 3 + c) & 255;
    if (c == 3) {
        if (plan.alpha == OPAQUE) return plan.depth == 16 ? 65535 : 255;
        // Binary alpha is a diagonal stripe pattern that shifts with each frame, so transparent
        // and opaque pixels trade places between frames.
        if (plan.alpha == BINARY) return (x + y + f) % 3 == 0 ? 0 : (plan.depth == 16 ? 65535 : 255);
        v8 = (x * 23 + y * 41 + f * 67 + 5) & 255;
    }
    // At 16 bits, v8 becomes the high byte and low the low byte. For example, x = 1, y = 0, f = 0,
    // c = 0 gives v8 = 37 and low = 7, so the sample is 37 << 8 | 7 = 9479.
    return plan.depth == 16 ? v8 << 8 | low : v8;
}

// For example, x = 1, y = 2, f = 1 gives (1 + 4 + 3) % 16 = 8.
int PlannedIndex(int f, int x, int y) { return (x + 2 * y + 3 * f) % kPaletteSize; }

// Since i < 16, i * 16 is at most 240 and 255 - i * 16 is at least 15, so no term wraps. Entry 15
// is (240, 15, 108).
png_color PaletteEntry(int i) {
    return {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16), static_cast<png_byte>(i * 7 + 3)};
}

// Frame f's pixel as RGBA at the file's depth, as a viewer sees it.
std::vector<unsigned> ExpandedPixel(const ApngPlan &plan, int f, int x, int y) {
    // Full scale at the file's depth. It fills the alpha of colour types that carry none.
    unsigned max = plan.depth == 16 ? 65535 : 255;
    // Palette entries are 8-bit, and every palette plan uses depth 8, so they are already at the
    // file's depth.
    if (plan.colourType == PAL) {
        int i = PlannedIndex(f, x, y);
        png_color e = PaletteEntry(i);
        return {e.red, e.green, e.blue, PaletteAlpha(plan.alpha, i)};
    }
    unsigned r = PlannedSample(plan, f, x, y, 0), g = PlannedSample(plan, f, x, y, 1),
             b = PlannedSample(plan, f, x, y, 2), a = PlannedSample(plan, f, x, y, 3);
    switch (plan.colourType) {
    // Grey plans use the red sample as the grey level, which gives all three channels the same
    // value.
    case G: return {r, r, r, max};
    case GA: return {r, r, r, a};
    case RGB: return {r, g, b, max};
    default: return {r, g, b, a};
    }
}

// Builds a `PngImage` of frame f's pattern at the given size, for libpng to write. Palette images
// hold indices plus the full PLTE and tRNS; other types hold interleaved samples in the file's
// channel order.
PngImage FrameImage(const ApngPlan &plan, int f, int width, int height) {
    PngImage image;
    image.width = width;
    image.height = height;
    image.colourType = plan.colourType;
    image.bitDepth = plan.depth;
    image.interlaced = plan.interlaced;
    if (plan.colourType == PAL)
        for (int i = 0; i < kPaletteSize; i++) {
            image.palette.push_back(PaletteEntry(i));
            image.paletteAlpha.push_back(static_cast<png_byte>(PaletteAlpha(plan.alpha, i)));
        }
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            if (plan.colourType == PAL) {
                image.samples.push_back(PlannedIndex(f, x, y));
                continue;
            }
            std::vector<unsigned> p = ExpandedPixel(plan, f, x, y);
            int channels = PngChannels(plan.colourType);
            // Grey types keep the grey level and alpha. For G only the first of these is pushed,
            // because channels is 1.
            if (channels <= 2) p = {p[0], p[3]};
            for (int c = 0; c < channels; c++) image.samples.push_back(p[c]);
        }
    return image;
}

// The image data libpng writes for frame f: its IDAT chunks' data, joined.
std::string FrameData(const ApngPlan &plan, int f, int width, int height, const std::string &scratch) {
    WritePng(scratch, FrameImage(plan, f, width, height));
    std::string png = ReadBytes(scratch), data;
    // Skips the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type, the data and a
    // 4-byte CRC, hence the step of 12 + length. The loop stops once fewer than 12 bytes remain.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
                          static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]);
        if (png.compare(at + 4, 4, "IDAT") == 0) data += png.substr(at + 8, length);
        at += 12 + length;
    }
    return data;
}

// PNG stores integers big-endian, most significant byte first.
std::string Be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The CRC covers the type and data but not the length, as PNG requires. badCrc flips the lowest
// bit, so the stored CRC never matches.
void AppendChunk(std::string &out, const char *type, const std::string &data, bool badCrc = false) {
    std::string typed = std::string(type, 4) + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(typed.data()), static_cast<uInt>(typed.size()));
    out += Be32(static_cast<uint32_t>(data.size())) + typed + Be32(static_cast<uint32_t>(crc) ^ (badCrc ? 1 : 0));
}

// Builds the 26-byte fcTL payload: sequence, width, height, x and y offsets, 16-bit delay
// numerator and denominator, dispose and blend. x is passed apart from the plan so that damage can
// move the frame.
std::string FrameControl(uint32_t sequence, const FramePlan &f, int x) {
    std::string data = Be32(sequence) + Be32(f.width) + Be32(f.height) + Be32(x) + Be32(f.y);
    data += {static_cast<char>(f.delayNumerator >> 8), static_cast<char>(f.delayNumerator),
             static_cast<char>(f.delayDenominator >> 8), static_cast<char>(f.delayDenominator),
             static_cast<char>(f.dispose), static_cast<char>(f.blend)};
    return data;
}

// The file the plan describes, damaged as asked, written to path.
void MakeApng(const ApngPlan &plan, Damage damage, const std::string &path) {
    // One scratch PNG, overwritten for each frame that `FrameData` encodes.
    std::string scratch = path + ".frame.png";
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr = Be32(plan.width) + Be32(plan.height);
    // IHDR ends with compression method 0, filter method 0 and the interlace flag.
    ihdr += {static_cast<char>(plan.depth), static_cast<char>(plan.colourType), 0, 0,
             static_cast<char>(plan.interlaced ? 1 : 0)};
    AppendChunk(out, "IHDR", ihdr);
    // tRNS gets one alpha for each of the 16 entries.
    if (plan.colourType == PAL) {
        std::string palette, alphas;
        for (int i = 0; i < kPaletteSize; i++) {
            png_color e = PaletteEntry(i);
            palette += {static_cast<char>(e.red), static_cast<char>(e.green), static_cast<char>(e.blue)};
            alphas += static_cast<char>(PaletteAlpha(plan.alpha, i));
        }
        AppendChunk(out, "PLTE", palette);
        AppendChunk(out, "tRNS", alphas);
    }
    // The declared frame count is one more or one fewer than the frames written, when that is the
    // damage asked for.
    int declared = static_cast<int>(plan.frames.size()) + (damage == ACTL_DECLARES_MORE)
                   - (damage == ACTL_DECLARES_FEWER);
    AppendChunk(out, "acTL", Be32(declared) + Be32(plan.plays));
    // fcTL and fdAT chunks share this one counter from 0, in file order; IDAT chunks take no
    // number.
    uint32_t sequence = 0;
    // The default image is drawn from frame index 7's pattern, so it differs from every frame. It
    // gets a text before it, and the first frame then goes in fdAT chunks.
    if (plan.defaultImageApart) {
        AppendChunk(out, "tEXt", std::string("Comment\0before", 14));
        AppendChunk(out, "IDAT", FrameData(plan, 7, plan.width, plan.height, scratch));
    }
    for (size_t f = 0; f < plan.frames.size(); f++) {
        const FramePlan &frame = plan.frames[f];
        bool second = f == 1;
        // With a 16-wide canvas and an 8-wide frame, x = 16 - 8 + 1 = 9, so the frame reaches
        // column 16, one past the edge.
        int x = second && damage == FRAME_OUTSIDE_CANVAS ? plan.width - frame.width + 1 : frame.x;
        if (f == 0 && damage == FIRST_FRAME_NOT_WHOLE) {
            FramePlan smaller = frame;
            smaller.width--;
            AppendChunk(out, "fcTL", FrameControl(sequence++, smaller, x));
        } else if (!(second && damage == FDAT_WITHOUT_FCTL)) {
            uint32_t number = sequence++;
            // Leaves a gap of five in the sequence at the second frame's fcTL.
            if (second && damage == FCTL_OUT_OF_SEQUENCE) number += 5;
            AppendChunk(out, "fcTL", FrameControl(number, frame, x));
        }
        std::string data = FrameData(plan, static_cast<int>(f), frame.width, frame.height, scratch);
        // Changes the low nibble of the zlib header's first byte, which holds the compression
        // method, so inflating the second frame fails.
        if (second && damage == BAD_ZLIB_STREAM) data[0] ^= 0x0F;
        // Each frame's data in two chunks, as encoders split it.
        std::string halves[2] = {data.substr(0, data.size() / 2), data.substr(data.size() / 2)};
        for (int h = 0; h < 2; h++) {
            // When the first frame is the default image, its data goes in IDAT chunks, which carry
            // no sequence number.
            if (f == 0 && !plan.defaultImageApart) {
                AppendChunk(out, "IDAT", halves[h]);
                continue;
            }
            uint32_t number = sequence++;
            // Swaps the numbers of the second frame's two fdATs: the first takes n + 1 and the
            // second takes (n + 1) - 1 = n.
            if (second && damage == FDAT_OUT_OF_SEQUENCE) number = h == 0 ? number + 1 : number - 1;
            // An fdAT payload is its sequence number followed by the image data. Only the second
            // frame's first fdAT gets the bad CRC.
            AppendChunk(out, "fdAT", Be32(number) + halves[h], second && h == 0 && damage == FDAT_BAD_CRC);
            if (second && h == 0 && damage == TRUNCATED_MID_FRAME) {
                // Cuts the 4 CRC bytes and half the data of the chunk just written, so the file
                // ends inside that fdAT.
                out.resize(out.size() - 4 - halves[h].size() / 2);
                WriteBytes(path, out);
                return;
            }
        }
        // The texts before, between and after the frames let the reader test check that metadata
        // is gathered from every part of the file.
        if (f == 0) AppendChunk(out, "tEXt", std::string("Comment\0between", 15));
    }
    AppendChunk(out, "tEXt", std::string("Comment\0after", 13));
    AppendChunk(out, "IEND", "");
    WriteBytes(path, out);
}

// What our reader makes of a file.
struct OurFrames {
    bool ok = false;
    Failure failure;
    AnimationInfo info;
    std::vector<std::vector<unsigned char>> canvases;
    std::vector<FrameDelay> delays;
    std::vector<FrameSource> sources;
    ImageMetadata metadata;
};

OurFrames ReadWithOurs(const std::string &path, long long maxPixels = 0, long long maxAnimationPixels = 0) {
    OurFrames result;
    OwnedFile file(fopen(path.c_str(), "rb"));
    // A file that cannot be opened leaves ok false and failure as default-constructed.
    if (file == nullptr) return result;
    std::unique_ptr<AnimationReader> reader = NewApngReader();
    if (!reader->Open(file.get(), maxPixels, maxAnimationPixels, &result.info, &result.failure)) return result;
    // The size of one composed canvas: RGBA at the reported sample size. For example, 16 x 12 at 2
    // bytes per sample is 1536 bytes.
    size_t bytes = static_cast<size_t>(result.info.width) * result.info.height * 4 * result.info.sampleBytes;
    for (;;) {
        const unsigned char *canvas = nullptr;
        FrameDelay delay;
        FrameSource source;
        bool end = false;
        // A false return with end set means the frames ran out. Without end it is a failure, and
        // the result keeps ok false with whatever failure the reader filled in.
        if (!reader->NextFrame(&canvas, &delay, &source, &end, &result.failure)) {
            if (!end) return result;
            break;
        }
        result.canvases.emplace_back(canvas, canvas + bytes);
        result.delays.push_back(delay);
        result.sources.push_back(source);
    }
    // Metadata comes from `Finish`, after every frame, so texts that follow the last frame are
    // included.
    result.ok = reader->Finish(&result.metadata, &result.failure);
    return result;
}

// What PIL makes of it (tests/host/apng_frames.py): 8-bit RGBA frames.
struct PilFrames {
    bool ok = false;
    int frames = 0, loop = -1, width = 0, height = 0;
    std::vector<double> durations;  // milliseconds
    std::vector<std::string> pixels;
};

// out: where the helper writes what it read.
PilFrames ReadWithPil(const std::string &path, const std::string &out) {
    PilFrames result;
    std::string command = "/usr/bin/python3 " ROUNDCORNERS_SOURCE_DIR "/tests/host/apng_frames.py '" + path + "' '" +
                          out + "'";
    if (system(command.c_str()) != 0) return result;
    std::string bytes = ReadBytes(out);
    size_t at = bytes.find('\n');
    if (at == std::string::npos ||
        sscanf(bytes.c_str(), "frames=%d loop=%d size=%dx%d", &result.frames, &result.loop, &result.width,
               &result.height) != 4)
        return result;
    size_t frameBytes = static_cast<size_t>(result.width) * result.height * 4;
    for (int f = 0; f < result.frames; f++) {
        // at is the newline or last pixel byte just before this frame's duration line. The search
        // starts after it, because pixel bytes may contain newline bytes.
        size_t line = bytes.find('\n', at + 1);
        double duration = 0;
        if (line == std::string::npos || sscanf(bytes.c_str() + at + 1, "duration=%lf", &duration) != 1 ||
            line + 1 + frameBytes > bytes.size())
            return result;
        result.durations.push_back(duration);
        result.pixels.push_back(bytes.substr(line + 1, frameBytes));
        // Points at the frame's last pixel byte, so the next duration line starts at at + 1.
        at = line + frameBytes;
    }
    result.ok = true;
    return result;
}

// The canvases as the plan composes them, in fractions of full scale, with
// Porter and Duff's over for blending.
std::vector<std::vector<double>> ReferenceCanvases(const ApngPlan &plan) {
    double max = plan.depth == 16 ? 65535 : 255;
    std::vector<double> canvas(static_cast<size_t>(plan.width) * plan.height * 4, 0.0), saved;
    std::vector<std::vector<double>> canvases;
    const FramePlan *last = nullptr;
    int lastDispose = NONE;
    for (size_t f = 0; f < plan.frames.size(); f++) {
        const FramePlan &frame = plan.frames[f];
        if (last != nullptr && lastDispose != NONE) {
            // PREVIOUS restores the canvas saved before the previous frame was drawn. BACKGROUND
            // clears only the previous frame's region to transparent black.
            if (lastDispose == PREVIOUS)
                canvas = saved;
            else
                for (int y = last->y; y < last->y + last->height; y++)
                    for (int x = last->x; x < last->x + last->width; x++)
                        for (int c = 0; c < 4; c++) canvas[(static_cast<size_t>(y) * plan.width + x) * 4 + c] = 0;
        }
        // A first frame's PREVIOUS is treated as BACKGROUND, as the APNG specification requires,
        // since nothing was drawn before it.
        lastDispose = f == 0 && frame.dispose == PREVIOUS ? BACKGROUND : frame.dispose;
        // Saved before drawing, so the next frame's disposal can put back what this frame covers.
        if (lastDispose == PREVIOUS) saved = canvas;
        for (int y = 0; y < frame.height; y++)
            for (int x = 0; x < frame.width; x++) {
                std::vector<unsigned> s = ExpandedPixel(plan, static_cast<int>(f), x, y);
                double *d = &canvas[(static_cast<size_t>(frame.y + y) * plan.width + frame.x + x) * 4];
                double sa = s[3] / max, da = d[3];
                // The first frame always replaces its region, whatever its blend op.
                if (frame.blend == SOURCE || f == 0) {
                    for (int c = 0; c < 4; c++) d[c] = s[c] / max;
                    continue;
                }
                // Over with colours that are not premultiplied. For example, sa = 0.5 onto an
                // opaque pixel gives oa = 1 and a colour of half source, half destination. When
                // both alphas are 0, oa is 0 and the colour is set to 0.
                double oa = sa + da * (1 - sa);
                for (int c = 0; c < 3; c++) d[c] = oa == 0 ? 0 : (s[c] / max * sa + d[c] * da * (1 - sa)) / oa;
                d[3] = oa;
            }
        canvases.push_back(canvas);
        // Points into plan.frames, which is not changed during the loop, so the pointer stays
        // valid.
        last = &frame;
    }
    return canvases;
}

// The i-th sample of a frame's canvas; 16-bit samples are stored big-endian, high byte first.
unsigned OurSample(const OurFrames &ours, size_t frame, size_t i) {
    const std::vector<unsigned char> &canvas = ours.canvases[frame];
    return ours.info.sampleBytes == 2 ? canvas[2 * i] << 8 | canvas[2 * i + 1] : canvas[i];
}

// "" when every frame is within tolerance of the reference; else the first
// sample that is not. Colour under full transparency is not compared.
std::string FirstReferenceDifference(const ApngPlan &plan, const OurFrames &ours, double tolerance) {
    std::vector<std::vector<double>> reference = ReferenceCanvases(plan);
    double max = plan.depth == 16 ? 65535 : 255;
    for (size_t f = 0; f < reference.size() && f < ours.canvases.size(); f++)
        for (size_t i = 0; i < reference[f].size(); i++) {
            // The index of the alpha of the pixel holding sample i. For example, i = 9 gives 8 + 3
            // = 11.
            size_t alpha = i / 4 * 4 + 3;
            // Colour is skipped only when our alpha is 0 and the reference alpha, at the file's
            // scale, is below one half.
            if (i % 4 != 3 && OurSample(ours, f, alpha) == 0 && reference[f][alpha] * max < 0.5) continue;
            double expected = reference[f][i] * max;
            unsigned got = OurSample(ours, f, i);
            // The 1e-9 absorbs floating-point error. For example, an expected 127.5 with tolerance
            // 2 accepts 126 through 129.
            if (std::fabs(got - expected) <= tolerance + 1e-9) continue;
            std::ostringstream note;
            // The pixel index i / 4 gives x as its remainder by the width and y as its quotient.
            note << "frame " << f << ", pixel " << i / 4 % plan.width << ", " << i / 4 / plan.width << ", channel "
                 << i % 4 << ": expected " << expected << ", got " << got;
            return note.str();
        }
    return "";
}

// "" when our frames, at 8 bits (the high byte of 16), are PIL's exactly.
std::string FirstPilDifference(const OurFrames &ours, const PilFrames &pil) {
    for (size_t f = 0; f < ours.canvases.size() && f < pil.pixels.size(); f++)
        for (size_t i = 0; i < pil.pixels[f].size(); i++) {
            size_t alpha = i / 4 * 4 + 3;
            unsigned got = OurSample(ours, f, i) >> (ours.info.sampleBytes == 2 ? 8 : 0);
            unsigned expected = static_cast<unsigned char>(pil.pixels[f][i]);
            // Colour is skipped only where both readers give alpha 0.
            bool transparent = OurSample(ours, f, alpha) == 0 && pil.pixels[f][alpha] == 0;
            if (got == expected || (i % 4 != 3 && transparent)) continue;
            std::ostringstream note;
            note << "frame " << f << ", pixel " << i / 4 % ours.info.width << ", " << i / 4 / ours.info.width
                 << ", channel " << i % 4 << ": PIL has " << expected << ", we have " << got;
            return note.str();
        }
    return "";
}

// pil selects how far PIL is trusted: PIL_FRAMES compares pixels exactly, PIL_TIMING compares only
// the count, loop, delays and sources, and NO_PIL skips PIL.
struct ReaderCase {
    const char *name;
    ApngPlan plan;
    // PIL pastes for over, which is over only for alphas of 0 and full; it
    // reads no interlaced animation.
    enum { PIL_FRAMES, PIL_TIMING, NO_PIL } pil;
    double tolerance;           // from the reference, in samples at the file's depth
    bool mayBeTransparent = true;  // as the reader says before the frames
};

// Lets gtest print a case by its name.
void PrintTo(const ReaderCase &c, std::ostream *out) { *out << c.name; }

// Covers the whole 16 x 12 canvas with a delay of 1/10 s, which is 100 ms.
const FramePlan kWhole = {0, 0, 16, 12, NONE, SOURCE, 1, 10};

// A 16 x 12 canvas played 3 times, whose first frame is also the default image.
ApngPlan Plan(int colourType, int depth, AlphaStyle alpha, std::vector<FramePlan> frames, bool interlaced = false) {
    return {16, 12, colourType, depth, alpha, interlaced, false, 3, std::move(frames)};
}

// The delay 7/0 tests the APNG rule that a zero denominator means hundredths of a second, so that
// frame lasts 70 ms for both readers.
const ReaderCase kReaderCases[] = {
    {"rgba8_kept_and_replaced",
     Plan(RGBA, 8, BINARY, {kWhole, {2, 3, 8, 6, NONE, SOURCE, 1, 3}, {5, 1, 9, 9, NONE, SOURCE, 7, 0}}), ReaderCase::PIL_FRAMES, 0},
    {"rgba8_cleared_to_transparent",
     Plan(RGBA, 8, BINARY, {kWhole, {2, 3, 8, 6, BACKGROUND, SOURCE, 2, 100}, {9, 5, 4, 4, NONE, SOURCE, 2, 100}}),
     ReaderCase::PIL_FRAMES, 0},
    {"rgba8_put_back",
     Plan(RGBA, 8, BINARY,
          {kWhole, {2, 3, 8, 6, PREVIOUS, SOURCE, 2, 100}, {6, 4, 8, 7, PREVIOUS, OVER, 2, 100},
           {1, 1, 3, 3, NONE, SOURCE, 2, 100}}),
     ReaderCase::PIL_FRAMES, 0},
    {"rgba8_first_frame_put_back_is_cleared",
     Plan(RGBA, 8, BINARY, {{0, 0, 16, 12, PREVIOUS, SOURCE, 1, 10}, {4, 4, 5, 5, NONE, OVER, 1, 10}}), ReaderCase::PIL_FRAMES, 0},
    {"rgba8_over_binary_alpha",
     Plan(RGBA, 8, BINARY, {kWhole, {2, 3, 8, 6, NONE, OVER, 1, 10}, {0, 0, 16, 12, BACKGROUND, OVER, 1, 10}}),
     ReaderCase::PIL_FRAMES, 0},
    {"rgba8_over_partial_alpha",
     Plan(RGBA, 8, PARTIAL,
          {kWhole, {2, 3, 8, 6, NONE, OVER, 1, 10}, {1, 2, 12, 9, PREVIOUS, OVER, 1, 10},
           {3, 0, 10, 12, NONE, OVER, 1, 10}}),
     ReaderCase::PIL_TIMING, 2},
    {"rgba16_over_partial_alpha",
     Plan(RGBA, 16, PARTIAL,
          {kWhole, {2, 3, 8, 6, NONE, OVER, 1, 10}, {1, 2, 12, 9, BACKGROUND, OVER, 1, 10},
           {3, 0, 10, 12, NONE, OVER, 1, 10}}),
     ReaderCase::PIL_TIMING, 2},
    {"rgba16_put_back_binary_alpha",
     Plan(RGBA, 16, BINARY, {kWhole, {2, 3, 8, 6, PREVIOUS, OVER, 1, 10}, {5, 5, 4, 4, NONE, SOURCE, 1, 10}}),
     ReaderCase::PIL_FRAMES, 0},
    {"rgb8_opaque_frames", Plan(RGB, 8, OPAQUE, {kWhole, {2, 3, 8, 6, NONE, SOURCE, 1, 10}, {0, 0, 5, 5, NONE, OVER, 1, 10}}),
     ReaderCase::PIL_FRAMES, 0, false},
    // PIL clears an RGB canvas to black; viewers, to transparent.
    {"rgb8_cleared_frame_leaves_transparency",
     Plan(RGB, 8, OPAQUE, {kWhole, {2, 3, 8, 6, BACKGROUND, SOURCE, 1, 10}, {0, 0, 5, 5, NONE, SOURCE, 1, 10}}),
     ReaderCase::PIL_TIMING, 0},
    {"gray8_opaque_frames", Plan(G, 8, OPAQUE, {kWhole, {2, 3, 8, 6, NONE, SOURCE, 1, 10}}), ReaderCase::PIL_FRAMES, 0,
     false},
    {"gray_alpha8_cleared",
     Plan(GA, 8, BINARY, {kWhole, {2, 3, 8, 6, BACKGROUND, OVER, 1, 10}, {9, 5, 4, 4, NONE, SOURCE, 1, 10}}), ReaderCase::PIL_FRAMES, 0},
    {"palette_with_alpha_over",
     Plan(PAL, 8, BINARY, {kWhole, {2, 3, 8, 6, NONE, OVER, 1, 10}, {6, 1, 9, 9, NONE, SOURCE, 1, 10}}), ReaderCase::PIL_FRAMES, 0},
    {"palette_partial_alpha_put_back",
     Plan(PAL, 8, PARTIAL, {kWhole, {2, 3, 8, 6, PREVIOUS, OVER, 1, 10}, {6, 1, 9, 9, NONE, OVER, 1, 10}}), ReaderCase::PIL_TIMING, 2},
    {"interlaced_rgba8",
     Plan(RGBA, 8, BINARY, {kWhole, {2, 3, 8, 6, PREVIOUS, OVER, 1, 10}, {3, 2, 11, 9, NONE, SOURCE, 1, 10}}, true),
     ReaderCase::NO_PIL, 0},
    {"interlaced_rgba16_partial",
     Plan(RGBA, 16, PARTIAL, {kWhole, {1, 1, 13, 9, NONE, OVER, 1, 10}}, true), ReaderCase::NO_PIL, 2},
    {"default_image_apart",
     {16, 12, RGBA, 8, BINARY, false, true, 0, {kWhole, {4, 2, 9, 7, BACKGROUND, SOURCE, 3, 25}, kWhole}}, ReaderCase::PIL_FRAMES, 0},
};

class ApngReaderTest : public SettingsDirTest, public ::testing::WithParamInterface<ReaderCase> {};

// Builds each planned file and checks the reader's header, every composed canvas against the float
// reference, and the metadata texts. Unless NO_PIL is set, it also checks the frame count, loop,
// delays and frame regions against PIL, and, for PIL_FRAMES, the pixels too.
TEST_P(ApngReaderTest, FramesAreComposedAsViewersShowThem) {
    const ReaderCase &c = GetParam();
    const ApngPlan &plan = c.plan;
    MakeApng(plan, INTACT, dir + "in.png");
    OurFrames ours = ReadWithOurs(dir + "in.png");
    ASSERT_TRUE(ours.ok) << ours.failure.message;
    EXPECT_EQ(ours.info.width, plan.width);
    EXPECT_EQ(ours.info.height, plan.height);
    EXPECT_EQ(ours.info.sampleBytes, plan.depth == 16 ? 2 : 1);
    EXPECT_EQ(ours.info.frameCount, static_cast<int>(plan.frames.size()));
    EXPECT_EQ(ours.info.loopCount, plan.plays);
    EXPECT_EQ(ours.info.hasAlpha, c.mayBeTransparent);
    ASSERT_EQ(ours.canvases.size(), plan.frames.size());
    EXPECT_EQ(FirstReferenceDifference(plan, ours, c.tolerance), "");

    // The texts before, between and after the frames are the file's metadata.
    std::vector<std::string> texts;
    // "before" is expected only when the default image is apart, because only then does `MakeApng`
    // write that text.
    for (const PngText &t : ours.metadata.png.texts) texts.push_back(t.text);
    std::vector<std::string> expected = {"between", "after"};
    if (plan.defaultImageApart) expected.insert(expected.begin(), "before");
    EXPECT_EQ(texts, expected);

    if (c.pil == ReaderCase::NO_PIL) return;
    PilFrames pil = ReadWithPil(dir + "in.png", dir + "in.pil");
    ASSERT_TRUE(pil.ok);
    ASSERT_EQ(pil.frames, static_cast<int>(plan.frames.size()));
    EXPECT_EQ(pil.loop, plan.plays);
    for (size_t f = 0; f < plan.frames.size(); f++) {
        const FrameDelay &d = ours.delays[f];
        // Our delay in milliseconds against PIL's. For example, 1/10 gives 100.
        EXPECT_NEAR(1000.0 * d.numerator / d.denominator, pil.durations[f], 1e-6) << "frame " << f;
        // Of each frame's region, only x and width are compared.
        EXPECT_EQ(ours.sources[f].x, plan.frames[f].x);
        EXPECT_EQ(ours.sources[f].width, plan.frames[f].width);
    }
    if (c.pil == ReaderCase::PIL_FRAMES) {
        EXPECT_EQ(FirstPilDifference(ours, pil), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Plans, ApngReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase> &info) { return info.param.name; });

struct DamageCase {
    const char *name;
    Damage damage;
    const char *says;  // in the message
};

void PrintTo(const DamageCase &c, std::ostream *out) { *out << c.name; }

// The plan used has 3 frames, which gives the counts 4 and 2 below. "frame 2" is the damaged
// second frame, counted from 1.
const DamageCase kDamageCases[] = {
    {"truncated_mid_frame", TRUNCATED_MID_FRAME, "truncated"},
    {"fdat_out_of_sequence", FDAT_OUT_OF_SEQUENCE, "fdAT chunk is out of sequence"},
    {"fctl_out_of_sequence", FCTL_OUT_OF_SEQUENCE, "fcTL chunk is out of sequence"},
    {"frame_outside_canvas", FRAME_OUTSIDE_CANVAS, "outside the 16 x 12 canvas"},
    {"actl_declares_more_frames", ACTL_DECLARES_MORE, "3 frames where its acTL chunk declares 4"},
    {"actl_declares_fewer_frames", ACTL_DECLARES_FEWER, "more frames than the 2"},
    {"fdat_bad_crc", FDAT_BAD_CRC, "CRC"},
    {"bad_zlib_stream", BAD_ZLIB_STREAM, "frame 2: "},
    {"fdat_without_fctl", FDAT_WITHOUT_FCTL, "follows no fcTL"},
    {"first_frame_not_whole", FIRST_FRAME_NOT_WHOLE, "not the whole 16 x 12 picture"},
};

class ApngDamageTest : public SettingsDirTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ApngDamageTest, IsRefusedAsDamage) {
    const DamageCase &c = GetParam();
    // Three frames, so the damage lands on the second one, {2, 3, 8, 6}; FRAME_OUTSIDE_CANVAS
    // moves it to x = 9.
    ApngPlan plan = Plan(RGBA, 8, BINARY, {kWhole, {2, 3, 8, 6, NONE, OVER, 1, 10}, {5, 1, 9, 9, NONE, SOURCE, 1, 10}});
    MakeApng(plan, c.damage, dir + "in.png");
    OurFrames ours = ReadWithOurs(dir + "in.png");
    EXPECT_FALSE(ours.ok);
    EXPECT_EQ(ours.failure.kind, FAILURE_BAD_INPUT) << ours.failure.message;
    EXPECT_NE(ours.failure.message.find(c.says), std::string::npos) << ours.failure.message;
}

INSTANTIATE_TEST_SUITE_P(Damages, ApngDamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase> &info) { return info.param.name; });

class ApngLimitTest : public SettingsDirTest {};

TEST_F(ApngLimitTest, CanvasAndFramesPastTheLimitsAreRefusedBeforeAnyFrame) {
    MakeApng(Plan(RGBA, 8, BINARY, {kWhole, kWhole, kWhole}), INTACT, dir + "in.png");
    // One pixel under the 192-pixel canvas.
    OurFrames pixels = ReadWithOurs(dir + "in.png", 16 * 12 - 1, 0);
    EXPECT_EQ(pixels.failure.kind, FAILURE_TOO_LARGE);
    EXPECT_NE(pixels.failure.message.find("--max-pixels"), std::string::npos) << pixels.failure.message;
    // One pixel under three whole frames, 3 * 192 = 576 pixels. The check at 541 requires the
    // refusal to come before any frame is returned.
    OurFrames frames = ReadWithOurs(dir + "in.png", 0, 3 * 16 * 12 - 1);
    EXPECT_EQ(frames.failure.kind, FAILURE_TOO_LARGE);
    EXPECT_NE(frames.failure.message.find("--max-animation-pixels"), std::string::npos) << frames.failure.message;
    EXPECT_TRUE(frames.canvases.empty());
    // Limits exactly equal to the canvas and the total are accepted.
    EXPECT_TRUE(ReadWithOurs(dir + "in.png", 16 * 12, 3 * 16 * 12).ok);
}

TEST_F(ApngLimitTest, OnlyAnAcTLBeforeTheImageDataMakesAnAnimation) {
    MakeApng(Plan(RGBA, 8, BINARY, {kWhole, kWhole}), INTACT, dir + "animated.png");
    WritePng(dir + "still.png", FrameImage(Plan(RGBA, 8, BINARY, {}), 0, 16, 12));
    // A still PNG with an acTL after its image data, which viewers ignore.
    std::string late = ReadBytes(dir + "still.png");
    std::string actl;
    AppendChunk(actl, "acTL", Be32(2) + Be32(0));
    // The last 12 bytes are IEND, which has no data, so acTL lands after the image data.
    late.insert(late.size() - 12, actl);
    WriteBytes(dir + "late.png", late);
    for (auto [name, animated] : {std::pair<const char *, bool>{"animated.png", true}, {"still.png", false},
                                  {"late.png", false}}) {
        OwnedFile file(fopen((dir + name).c_str(), "rb"));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(PngHasAnimationControl(file.get()), animated) << name;
        // The check must leave the file at its start, for the reader that follows.
        EXPECT_EQ(ftell(file.get()), 0) << name;
    }
    // A still picture read as an animation is its one frame.
    OurFrames still = ReadWithOurs(dir + "late.png");
    ASSERT_TRUE(still.ok) << still.failure.message;
    EXPECT_EQ(still.canvases.size(), 1u);
}

// Canvases for the writer: each frame changes the one before as its step says.
enum Step { WHOLE, RECTANGLE, SAME, HIDDEN_COLOUR };

// Each step edits the canvas left by the previous one, starting from all zeros.
std::vector<std::vector<unsigned char>> Canvases(int width, int height, int sampleBytes,
                                                 const std::vector<Step> &steps) {
    size_t pixelBytes = 4 * static_cast<size_t>(sampleBytes);
    std::vector<std::vector<unsigned char>> canvases;
    std::vector<unsigned char> canvas(width * height * pixelBytes);
    for (int s = 0; s < static_cast<int>(steps.size()); s++) {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                unsigned char *p = &canvas[(static_cast<size_t>(y) * width + x) * pixelBytes];
                // The box spans x 3 to 8 and y from 2 + s to 6 + s.
                bool inside = x >= 3 && x < 9 && y >= 2 + s && y < 7 + s;
                if (steps[s] == WHOLE || (steps[s] == RECTANGLE && inside))
                    for (size_t b = 0; b < pixelBytes; b++)
                        p[b] = static_cast<unsigned char>(x * 31 + y * 17 + s * 71 + b * 13);
                // A transparent pixel whose colour changes is a pixel changed too.
                if (steps[s] == HIDDEN_COLOUR && x == 10 && y == 4) {
                    // Zeroes the alpha sample at pixel (10, 4) and increments its first byte, so
                    // the pixel changes even if its alpha was already 0.
                    memset(p + 3 * sampleBytes, 0, sampleBytes);
                    p[0] = static_cast<unsigned char>(p[0] + 1);
                }
            }
        canvases.push_back(canvas);
    }
    return canvases;
}

// countKnown false sends a frame count of 0 to the writer. milliseconds are what PIL should read
// back.
struct WriterCase {
    const char *name;
    int sampleBytes;
    bool countKnown;
    int loopCount;
    std::vector<Step> steps;
    std::vector<FrameDelay> delays;
    std::vector<double> milliseconds;  // as a viewer reads the delays written
};

void PrintTo(const WriterCase &c, std::ostream *out) { *out << c.name; }

// Delays such as 1/3, 70000/1000, 5/0 and 1/65536 must be fitted to fcTL's 16-bit fields; the
// expected values match `ApngDelayTest`. 1/65536 becomes 0 ms, and 5/0 means 5 hundredths, or 50
// ms.
const WriterCase kWriterCases[] = {
    {"rgba8_changed_rectangles", 1, true, 0, {WHOLE, RECTANGLE, SAME, RECTANGLE, HIDDEN_COLOUR},
     {{10, 100}, {1, 3}, {0, 100}, {70000, 1000}, {5, 0}}, {100, 1000.0 / 3, 0, 70000, 50}},
    {"rgba8_count_known_only_at_the_end", 1, false, 2, {WHOLE, RECTANGLE, SAME}, {{4, 100}, {4, 100}, {4, 100}},
     {40, 40, 40}},
    {"rgba16_changed_rectangles", 2, true, 1, {WHOLE, RECTANGLE, HIDDEN_COLOUR, SAME},
     {{100000, 1000000}, {1, 65536}, {1, 1000}, {3, 7}}, {100, 0, 1, 3000.0 / 7}},
    {"one_frame", 1, true, 0, {WHOLE}, {{7, 100}}, {70}},
};

class ApngWriterTest : public SettingsDirTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(ApngWriterTest, EveryPixelDelayAndTheLoopCountAreKept) {
    const WriterCase &c = GetParam();
    const int width = 14, height = 12;
    std::vector<std::vector<unsigned char>> canvases = Canvases(width, height, c.sampleBytes, c.steps);
    AnimationInfo info;
    info.width = width;
    info.height = height;
    info.sampleBytes = c.sampleBytes;
    // A count of 0 means the count is given only by the frames added before `Finish`.
    info.frameCount = c.countKnown ? static_cast<int>(canvases.size()) : 0;
    info.loopCount = c.loopCount;
    info.hasAlpha = true;
    ImageMetadata metadata;
    metadata.png.texts.push_back({PNG_ITXT_COMPRESSION_NONE, "XML:com.adobe.xmp", "<x:xmpmeta/>", "", ""});
    metadata.png.exif = std::string("MM\0*\0\0\0\x08\0\0\0\0\0\0", 14);
    {
        OwnedFile file(fopen((dir + "out.png").c_str(), "wb"));
        ASSERT_NE(file, nullptr);
        std::unique_ptr<AnimationWriter> writer = NewApngWriter();
        Failure failure;
        ASSERT_TRUE(writer->Open(file.get(), info, metadata, 90, true, &failure)) << failure.message;
        for (size_t f = 0; f < canvases.size(); f++)
            ASSERT_TRUE(writer->AddFrame(canvases[f].data(), c.delays[f], nullptr, &failure)) << failure.message;
        ASSERT_TRUE(writer->Finish(&failure)) << failure.message;
    }
    PilFrames pil = ReadWithPil(dir + "out.png", dir + "out.pil");
    ASSERT_TRUE(pil.ok);
    ASSERT_EQ(pil.frames, static_cast<int>(canvases.size()));
    EXPECT_EQ(pil.loop, c.loopCount);
    for (size_t f = 0; f < canvases.size(); f++) {
        EXPECT_NEAR(pil.durations[f], c.milliseconds[f], 1e-6) << "frame " << f;
        std::string expected;
        // PIL's pixels are the first byte of each sample, which for 16-bit samples is the high
        // byte.
        for (size_t i = 0; i < canvases[f].size(); i += c.sampleBytes) expected += static_cast<char>(canvases[f][i]);
        EXPECT_TRUE(pil.pixels[f] == expected) << "frame " << f << " differs";
    }
    // A viewer that knows no animation shows the first frame, at full depth.
    PngImage still = ReadPng(dir + "out.png");
    ASSERT_EQ(still.colourType, RGBA);
    ASSERT_EQ(still.bitDepth, 8 * c.sampleBytes);
    for (size_t i = 0; i < still.samples.size(); i++) {
        unsigned sample = c.sampleBytes == 2 ? canvases[0][2 * i] << 8 | canvases[0][2 * i + 1] : canvases[0][i];
        ASSERT_EQ(still.samples[i], sample) << "sample " << i;
    }
    EXPECT_EQ(still.xmp, "<x:xmpmeta/>");
    EXPECT_EQ(still.exif, metadata.png.exif);
    // Read again here: 16-bit samples exact, and each frame after the
    // first is the box of the pixels it changes (one pixel when none).
    OurFrames again = ReadWithOurs(dir + "out.png");
    ASSERT_TRUE(again.ok) << again.failure.message;
    ASSERT_EQ(again.canvases.size(), canvases.size());
    for (size_t f = 0; f < canvases.size(); f++) {
        EXPECT_TRUE(again.canvases[f] == canvases[f]) << "frame " << f << " differs";
        // The bounding box of pixels that differ from the previous canvas. For frame 0 every pixel
        // counts, giving the whole canvas.
        int left = width, right = -1, top = height, bottom = -1;
        size_t pixelBytes = 4 * static_cast<size_t>(c.sampleBytes);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                size_t at = (static_cast<size_t>(y) * width + x) * pixelBytes;
                if (f > 0 && memcmp(&canvases[f][at], &canvases[f - 1][at], pixelBytes) == 0) continue;
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
        // When no pixel changed, the expected region is 1 x 1 at the origin. For a RECTANGLE step
        // with s = 1 it is {3, 3, 6, 5}; for HIDDEN_COLOUR it is {10, 4, 1, 1}.
        if (right < 0) left = top = right = bottom = 0;
        const FrameSource &s = again.sources[f];
        EXPECT_EQ(std::vector<int>({s.x, s.y, s.width, s.height}),
                  std::vector<int>({left, top, right - left + 1, bottom - top + 1}))
            << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Animations, ApngWriterTest, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase> &info) { return info.param.name; });

// Files from other encoders: each frame as PIL composes it (their alphas
// are 0 or full, where PIL composes as viewers do), and the same again
// after our writer has written our frames.
struct FixtureCase {
    const char *name;
    int frames, loop;
    std::vector<double> milliseconds;
};

void PrintTo(const FixtureCase &c, std::ostream *out) { *out << c.name; }

const FixtureCase kFixtureCases[] = {
    {"pil_rgba_disposal_blend", 4, 2, {100, 50, 200, 30}},
    {"pil_palette_default_image", 3, 0, {80, 120, 40}},
    {"ffmpeg_rgba", 5, 3, {125, 125, 125, 125, 125}},
    {"ffmpeg_moving", 5, 0, {40, 40, 40, 40, 40}},
};

class ApngFixtureTest : public SettingsDirTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(ApngFixtureTest, FramesAreThoseAnotherReaderComposesAndSurviveOurWriter) {
    const FixtureCase &c = GetParam();
    std::string path = std::string(ROUNDCORNERS_SOURCE_DIR "/tests/host/fixtures/apng/") + c.name + ".png";
    OurFrames ours = ReadWithOurs(path);
    ASSERT_TRUE(ours.ok) << ours.failure.message;
    EXPECT_EQ(ours.info.frameCount, c.frames);
    EXPECT_EQ(ours.info.loopCount, c.loop);
    ASSERT_EQ(ours.canvases.size(), static_cast<size_t>(c.frames));
    PilFrames pil = ReadWithPil(path, dir + "in.pil");
    ASSERT_TRUE(pil.ok);
    ASSERT_EQ(pil.frames, c.frames);
    for (int f = 0; f < c.frames; f++) {
        const FrameDelay &d = ours.delays[f];
        EXPECT_NEAR(1000.0 * d.numerator / d.denominator, c.milliseconds[f], 1e-6) << "frame " << f;
        EXPECT_NEAR(pil.durations[f], c.milliseconds[f], 1e-6) << "frame " << f;
    }
    // Exact agreement at 8 bits, because these fixtures' alphas are 0 or full.
    EXPECT_EQ(FirstPilDifference(ours, pil), "");

    {
        OwnedFile file(fopen((dir + "out.png").c_str(), "wb"));
        ASSERT_NE(file, nullptr);
        std::unique_ptr<AnimationWriter> writer = NewApngWriter();
        Failure failure;
        // Rewrites with the header, metadata and frame regions just read.
        ASSERT_TRUE(writer->Open(file.get(), ours.info, ours.metadata, 90, true, &failure)) << failure.message;
        for (int f = 0; f < c.frames; f++)
            ASSERT_TRUE(writer->AddFrame(ours.canvases[f].data(), ours.delays[f], &ours.sources[f], &failure))
                << failure.message;
        ASSERT_TRUE(writer->Finish(&failure)) << failure.message;
    }
    PilFrames written = ReadWithPil(dir + "out.png", dir + "out.pil");
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.frames, c.frames);
    EXPECT_EQ(written.loop, c.loop);
    EXPECT_EQ(written.durations, pil.durations);
    for (int f = 0; f < c.frames && f < written.frames; f++)
        EXPECT_TRUE(written.pixels[f] == std::string(ours.canvases[f].begin(), ours.canvases[f].end()))
            << "frame " << f << " differs";
}

INSTANTIATE_TEST_SUITE_P(Encoders, ApngFixtureTest, ::testing::ValuesIn(kFixtureCases),
                         [](const ::testing::TestParamInfo<FixtureCase> &info) { return info.param.name; });

// Each delay reduced to 16-bit terms. 10/100 reduces to 1/10. 5/0 is 5/100, which is 1/20. 1/65536
// rounds to 0. 200000/1 is clamped to 65535/1. 100001/100000 rounds to 1/1. 65537/131072 becomes
// 32768/65535. 22/7 already fits and stays as it is.
TEST(ApngDelayTest, DelaysFitSixteenBitsAsNearAsTheyCan) {
    struct Case {
        FrameDelay delay;
        uint16_t numerator, denominator;
    };
    const Case cases[] = {
        {{10, 100}, 1, 10},        {{70000, 1000}, 70, 1}, {{0, 100}, 0, 1},         {{5, 0}, 1, 20},
        {{1, 65536}, 0, 1},         {{200000, 1}, 65535, 1}, {{100001, 100000}, 1, 1}, {{65537, 65536 * 2}, 32768, 65535},
        {{22, 7}, 22, 7},
    };
    for (const Case &c : cases) {
        // Zeroed so a call that writes nothing shows up as 0/0, which no case expects.
        uint16_t numerator = 0, denominator = 0;
        ApngDelayOf(c.delay, &numerator, &denominator);
        EXPECT_EQ(numerator, c.numerator) << c.delay.numerator << " / " << c.delay.denominator;
        EXPECT_EQ(denominator, c.denominator) << c.delay.numerator << " / " << c.delay.denominator;
    }
}

}  // namespace

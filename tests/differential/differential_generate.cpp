// The generator's half of the differential check: a case's choices, its
// picture, and the picture encoded by libjpeg or as a PNG whose zlib stream
// is made here, so that every flush kind zlib has and any split into IDAT
// chunks can be tried (libpng's writer flushes only one way).
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/differential/differential_internal.h"

// Each call advances state_ by a fixed odd step and mixes the result into one 64-bit value; Below
// draws on it only when seeded_ is set, so an unseeded run never calls it.
uint64_t Choices::Next() {
    // splitmix64: every seed a different stream, and cheap.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Returns a value in [0, n); for n of 0 or 1 it returns 0 at once, reading no input byte and
// leaving noise_ untouched. Example, unseeded with n = 300: two bytes 0x01, 0x2C give 300, and 300
// % 300 is 0.
int Choices::Below(int n) {
    if (n <= 1) return 0;
    uint32_t value;
    if (seeded_) {
        value = static_cast<uint32_t>(Next() >> 32);
    } else {
        // One byte a choice of up to 256 values, two above: libFuzzer's
        // mutations then map onto single choices.
        value = 0;
        // Once the input runs out every byte reads as 0, so a short input still yields a full
        // case, and used_ never passes size_.
        for (int bytes = n > 256 ? 2 : 1; bytes > 0; bytes--) value = value << 8 | (used_ < size_ ? data_[used_++] : 0);
    }
    // Every value drawn is folded into noise_, so what Noise later returns depends on all the
    // choices made before it; the same input bytes or seed therefore give the same picture.
    noise_ = noise_ * 6364136223846793005ull + value + 1442695040888963407ull;
    return static_cast<int>(value % static_cast<uint32_t>(n));
}

// Advances noise_ without reading input, so pixel noise, palettes and IDAT cuts use up no bytes.
// The value is the top 31 bits of the state.
uint32_t Choices::Noise() {
    noise_ = noise_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(noise_ >> 33);
}

// ---------------------------------------------------------------- the case

// Sides: mostly 1 to 64, odd ones as often as even ones; now and then a
// few hundred pixels, and rarely a large picture, where rows and bands lie
// far apart.
static int DrawSide(Choices &choices, int maxSide) {
    // Values 0 to 84 (85 %) give the small sides, 85 to 97 (13 %) the middle range, and 98 and 99
    // (2 %) the large range; when maxSide is 300 or less those last two fold into the middle
    // branch.
    int kind = choices.Below(100);
    if (kind < 85) return choices.Between(1, std::min(64, maxSide));
    if (kind < 98 || maxSide <= 300) return choices.Between(65, std::max(65, std::min(300, maxSide)));
    return choices.Between(301, maxSide);
}

// Sampling factors libjpeg writes and reads back: 1 to 4 each way, every
// component's a divisor of the largest (libjpeg's upsampling takes whole
// ratios only), each component its own.
static void DrawSampling(Choices &choices, JpegParams &p) {
    // Component 0 holds the largest factors. Each other component retries until its factor divides
    // them. With maxH = 4, a draw of 3 is drawn again; 1 always divides, so the loops end.
    int maxH = choices.Between(1, 4), maxV = choices.Between(1, 4);
    p.h[0] = maxH;
    p.v[0] = maxV;
    for (int c = 1; c < p.components; c++) {
        do p.h[c] = choices.Between(1, maxH); while (maxH % p.h[c] != 0);
        do p.v[c] = choices.Between(1, maxV); while (maxV % p.v[c] != 0);
    }
    // Common ones more often than their share: 4:2:0, 4:2:2, 4:4:4.
    if (p.components >= 3 && choices.Percent(40)) {
        // The pairs are luma's h and v. Chroma is then set to 1 x 1, and a fourth component copies
        // luma's factors, so with {2, 2} and CMYK or YCCK the result is 2x2,1x1,1x1,2x2.
        static const int common[][2] = {{2, 2}, {2, 1}, {1, 1}, {1, 2}};
        const int *pick = common[choices.Below(4)];
        p.h[0] = pick[0];
        p.v[0] = pick[1];
        for (int c = 1; c < p.components; c++) p.h[c] = p.v[c] = 1;
        if (p.components == 4) p.h[3] = pick[0], p.v[3] = pick[1];
    }
}

static void DrawJpeg(Choices &choices, JpegParams &p) {
    // Gray, YCbCr (the usual), RGB without a transform, CMYK, YCCK.
    static const int spaces[] = {JCS_GRAYSCALE, JCS_YCbCr, JCS_YCbCr, JCS_YCbCr, JCS_RGB, JCS_CMYK, JCS_YCCK};
    // YCbCr fills three of the seven entries, so it comes up 3 times in 7.
    p.colorSpace = spaces[choices.Below(7)];
    // The component count follows from the colour space: one for gray, four for CMYK and YCCK,
    // three otherwise.
    p.components = p.colorSpace == JCS_GRAYSCALE ? 1 : (p.colorSpace == JCS_CMYK || p.colorSpace == JCS_YCCK) ? 4 : 3;
    DrawSampling(choices, p);
    static const int qualities[] = {1, 5, 10, 25, 50, 75, 85, 92, 95, 100};
    // 70 % of the time one of the ten listed qualities, otherwise any quality from 1 to 100.
    p.quality = choices.Percent(70) ? qualities[choices.Below(10)] : choices.Between(1, 100);
    p.forceBaseline = choices.Percent(70);
    p.customTables = choices.Percent(20);
    // Without custom tables, component 0 uses table 0 and every other component uses table 1. With
    // them, any of the four slots is allowed, because EncodeJpeg fills all four.
    for (int c = 0; c < p.components; c++) p.tableOfComponent[c] = p.customTables ? choices.Below(4) : (c == 0 ? 0 : 1);
    p.arithmetic = choices.Percent(10);
    // Arithmetic coding adapts itself; libjpeg refuses to optimise it.
    p.optimize = !p.arithmetic && choices.Percent(30);
    static const int progressions[] = {0, 0, 0, 1, 2};
    p.progressive = progressions[choices.Below(5)];
    // Blocks per MCU are the sum of h times v. Example: luma at 4x4 and two chroma components at
    // 1x1 give 16 + 1 + 1 = 18, which is over 10, so a scan per component is forced.
    int blocksPerMcu = 0;
    for (int c = 0; c < p.components; c++) blocksPerMcu += p.h[c] * p.v[c];
    // libjpeg interleaves at most 10 blocks an MCU: more need a scan per
    // component (any file may have them that way).
    p.oneScanPerComponent = (p.components > 1 && blocksPerMcu > 10) || (p.components > 1 && choices.Percent(10));
    // Simple progression would interleave the components' DC scans, so cases with a scan per
    // component take a drawn script instead; ProgressiveScript also gives each component its own
    // DC scan.
    if (p.oneScanPerComponent && p.progressive == 1) p.progressive = 2;
    // A draw of 0 (10 %) sets a restart every few rows, 1 (10 %) every few MCUs; the other eight
    // values set neither here.
    int restart = choices.Below(10);
    if (restart == 0) p.restartRows = choices.Between(1, 4);
    if (restart == 1) p.restartMcus = choices.Between(1, 9);
}

static void DrawPng(Choices &choices, PngParams &p) {
    // Each colour type lists the bit depths PNG allows it; the unused trailing entries are zero,
    // and depthCount counts the nonzero ones.
    struct Type {
        int colorType;
        int depths[5];
    } static const types[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    const Type &type = types[choices.Below(5)];
    int depthCount = 0;
    while (depthCount < 5 && type.depths[depthCount] != 0) depthCount++;
    p.colorType = type.colorType;
    p.bitDepth = type.depths[choices.Below(depthCount)];
    p.interlaced = choices.Percent(20);
    // tRNS is only drawn for gray, RGB and palette types, the ones with no alpha channel of their
    // own.
    p.trns = (p.colorType == 0 || p.colorType == 2 || p.colorType == 3) && choices.Percent(25);
    // The palette holds 1 to 2^depth entries, so every index fits in the bit depth; depth 2 allows
    // 1 to 4 entries.
    if (p.colorType == 3) p.paletteSize = choices.Between(1, 1 << p.bitDepth);
    // Values 0 to 4 use that filter for every row; 5 makes FilteredRows draw a filter for each
    // row.
    p.filterMode = choices.Below(6);
    p.level = choices.Between(0, 9);
    p.strategy = choices.Below(5);  // Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED
    p.windowBits = choices.Percent(70) ? 15 : choices.Between(9, 15);
    p.memLevel = choices.Percent(70) ? 8 : choices.Between(1, 9);
    static const int flushSpacing[] = {0, 0, 1, 7, 64, 300, 4096};
    // A spacing of 0 (two entries in seven) means no flushes along the way: Deflate's loop is
    // skipped and the whole input goes in with Z_FINISH.
    p.flushEvery = flushSpacing[choices.Below(7)];
    // A five-bit mask over Deflate's flushes table, indexed by the kind drawn there; at least one
    // bit is always set.
    p.flushKinds = choices.Between(1, 31);
    p.levelChanges = choices.Percent(20);
    static const int idats[] = {1, 1, 1, 2, 3, 7};
    p.idatCount = idats[choices.Below(6)];
    p.emptyIdat = choices.Percent(5);
}

static std::string DrawRadius(Choices &choices, int width, int height) {
    // The shorter side bounds the pixel radii: the refused kind lands just past it, and the
    // ordinary kind stays below it.
    int shorter = width < height ? width : height;
    static const int counts[] = {1, 1, 1, 1, 1, 1, 2, 3, 4, 4};
    // Six entries in ten give a single radius; the rest give two to four, joined by a comma or a
    // space.
    int count = counts[choices.Below(10)];
    std::string text;
    for (int i = 0; i < count; i++) {
        if (i > 0) text += choices.Percent(50) ? "," : " ";
        // Out of 20: 0 to 1 give max, 2 to 4 a percentage, 5 a value past the shorter side, 6 to 7
        // zero, and 8 to 19 (60 %) a pixel count from 1 to at most 40.
        int kind = choices.Below(20);
        if (kind < 2) text += "max";
        else if (kind < 5) text += std::to_string(choices.Between(0, 100)) + "%";
        else if (kind < 6) text += std::to_string(choices.Between(shorter, shorter + 3));  // past a side: refused
        else if (kind < 8) text += "0";
        else text += std::to_string(choices.Between(1, shorter < 40 ? shorter : 40));
    }
    return text;
}

static PassOptions DrawPass(Choices &choices, int width, int height) {
    PassOptions o;
    o.radius = DrawRadius(choices, width, height);
    // Gray backgrounds keep gray pictures gray; others turn them to colour.
    if (choices.Percent(30)) o.background = static_cast<uint32_t>(choices.Below(256)) * 0x010101u;
    else o.background = static_cast<uint32_t>(choices.Below(4096)) << 12 | static_cast<uint32_t>(choices.Below(4096));
    o.smooth = choices.Percent(60);
    o.transparent = choices.Percent(12);
    o.recompress = choices.Percent(12);
    // The list is weighted: same 4 in 8, JPEG 2 in 8, PNG and WebP 1 in 8 each.
    static const OutputChoice outputs[] = {OUTPUT_SAME, OUTPUT_SAME, OUTPUT_SAME, OUTPUT_SAME, OUTPUT_PNG,
                                           OUTPUT_JPEG, OUTPUT_JPEG, OUTPUT_WEBP};
    o.output = outputs[choices.Below(8)];
    return o;
}

// The order of draws (sides, pattern, format, format parameters, passes) fixes what each input
// byte or seed means; reordering it changes every recorded case. The seed field is not set here.
DifferentialCase DrawCase(Choices &choices, int maxSide) {
    DifferentialCase c;
    c.width = DrawSide(choices, maxSide);
    c.height = DrawSide(choices, maxSide);
    c.pattern = choices.Below(4);
    c.jpeg = choices.Percent(55);
    if (c.jpeg) DrawJpeg(choices, c.jpegParams);
    else DrawPng(choices, c.pngParams);
    // Every pass is drawn against the same picture sides, since they bound the radii drawn.
    for (PassOptions &pass : c.passes) pass = DrawPass(choices, c.width, c.height);
    return c;
}

// Only used for the case text; a space outside the five drawn prints "?".
static const char *JpegSpaceName(int space) {
    switch (space) {
    case JCS_GRAYSCALE: return "gray";
    case JCS_YCbCr: return "YCbCr";
    case JCS_RGB: return "RGB";
    case JCS_CMYK: return "CMYK";
    case JCS_YCCK: return "YCCK";
    default: return "?";
    }
}

static const char *OutputName(OutputChoice output) {
    // Indexed by the enum's value, so this list must stay in the same order as OutputChoice.
    static const char *names[] = {"same", "png", "jpeg", "webp"};
    return names[output];
}

// Builds a header line and then one line per pass written as command-line options, so a failing
// case can be rerun by hand. Each piece goes through a 1024-byte buffer, which snprintf truncates
// if the text is longer.
std::string DescribeCase(const DifferentialCase &c) {
    char text[1024];
    std::string s;
    snprintf(text, sizeof text, "seed %llu: %d x %d, pattern %d, ", static_cast<unsigned long long>(c.seed), c.width,
             c.height, c.pattern);
    s += text;
    if (c.jpeg) {
        const JpegParams &p = c.jpegParams;
        std::string sampling;
        for (int i = 0; i < p.components; i++)
            sampling += (i ? "," : "") + std::to_string(p.h[i]) + "x" + std::to_string(p.v[i]);
        // All four table numbers are printed even for gray or three-component pictures; the unused
        // ones are whatever the params hold.
        snprintf(text, sizeof text,
                 "JPEG %s sampling %s, quality %d%s%s, tables of components %d%d%d%d%s%s, %s%s, restart %d rows %d "
                 "MCUs",
                 JpegSpaceName(p.colorSpace), sampling.c_str(), p.quality, p.forceBaseline ? " baseline" : "",
                 p.customTables ? " custom tables" : "", p.tableOfComponent[0], p.tableOfComponent[1],
                 p.tableOfComponent[2], p.tableOfComponent[3], p.optimize ? ", optimised" : "",
                 p.arithmetic ? ", arithmetic" : "",
                 p.progressive == 0 ? "sequential" : p.progressive == 1 ? "simple progression" : "progressive script",
                 p.oneScanPerComponent ? ", a scan per component" : "", p.restartRows, p.restartMcus);
    } else {
        const PngParams &p = c.pngParams;
        snprintf(text, sizeof text,
                 "PNG colour type %d depth %d%s%s palette %d, filter %d, zlib level %d strategy %d window %d "
                 "memLevel %d, flush every %d kinds %#x%s, %d IDAT%s",
                 p.colorType, p.bitDepth, p.interlaced ? " interlaced" : "", p.trns ? " tRNS" : "", p.paletteSize,
                 p.filterMode, p.level, p.strategy, p.windowBits, p.memLevel, p.flushEvery, p.flushKinds,
                 p.levelChanges ? " level changes" : "", p.idatCount, p.emptyIdat ? " + an empty one" : "");
    }
    s += text;
    for (int i = 0; i < DifferentialCase::kPasses; i++) {
        const PassOptions &o = c.passes[i];
        snprintf(text, sizeof text, "\n  pass %d: --radius '%s' --background %06X %s%s%s, output %s", i + 1,
                 o.radius.c_str(), o.background, o.smooth ? "--smooth" : "--no-smooth",
                 o.transparent ? " --transparent" : "", o.recompress ? " --recompress" : "", OutputName(o.output));
        s += text;
    }
    return s;
}

// ------------------------------------------------------------- the picture

// RGBA at 16 bits. Smooth gradients with a wave that changes from row to
// row (a row taken for another shows), noise, flat blocks, or harsh
// extremes; alpha mostly opaque, with holes and ramps.
Picture MakePicture(const DifferentialCase &c, Choices &choices) {
    // Only Noise is used here, so the picture consumes no input bytes and depends on all the
    // choices drawn before it.
    Picture p;
    p.width = c.width;
    p.height = c.height;
    p.rgba.resize(static_cast<size_t>(p.width) * p.height * 4);
    uint32_t base[3] = {choices.Noise() % 65536, choices.Noise() % 65536, choices.Noise() % 65536};
    // Block sides run from 3 to 16, so most blocks straddle the 8 x 8 DCT grid.
    int blockSize = 3 + static_cast<int>(choices.Noise() % 14);
    // Colours for 64 blocks, three channels each, all filled from Noise.
    std::vector<uint16_t> blockColours(64 * 3);
    for (uint16_t &v : blockColours) v = static_cast<uint16_t>(choices.Noise());
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            uint16_t *px = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
            for (int ch = 0; ch < 3; ch++) {
                int v;
                switch (c.pattern) {
                case 0:  // gradient and a wave across the rows
                    // Example for channel 0 with a base of 0 at x = 1, y = 0: 0 + 700 + 0 + (1 %
                    // 11) * 1500 = 2200.
                    v = static_cast<int>(base[ch] / 2 + x * (700 + 300 * ch) + y * (900 - 250 * ch) +
                                         ((y * (3 + ch) + x) % 11) * 1500) % 65536;
                    break;
                case 1:  // noise over a gradient
                    // The gradient stays below 40000 and the noise below 25000, so the sum tops
                    // out at 64998 and fits 16 bits.
                    v = static_cast<int>((base[ch] + y * 1200 + x * 400) % 40000 + choices.Noise() % 25000);
                    break;
                case 2: {  // flat blocks, not on the 8 x 8 grid
                    // Block column plus five times the block row, taken mod 64. With blockSize 5
                    // at x = 12, y = 7: 2 + 1 * 5 = 7.
                    int b = (x / blockSize + y / blockSize * 5) % 64;
                    v = blockColours[b * 3 + ch];
                    break;
                }
                default:  // extremes: checkerboards and saturated stripes
                    // Adding ch shifts the pattern per channel, so the extremes land on different
                    // channels at each pixel.
                    v = ((x + y + ch) % 3 == 0) ? 65535 : ((x / 2 + y) % 2) * 65535;
                    break;
                }
                px[ch] = static_cast<uint16_t>(v);
            }
            uint32_t a = choices.Noise() % 16;
            // Of the 16 values, 11 give opaque, 2 give fully transparent, and 3 give a
            // position-based ramp.
            px[3] = a < 11 ? 65535 : a < 13 ? 0 : static_cast<uint16_t>((x * 4099 + y * 977) % 65536);
        }
    return p;
}

// ------------------------------------------------------------------- JPEG

// A progressive script of libjpeg's rules: DC first (interleaved when the
// MCU allows, with successive approximation or not), then each component's
// AC coefficients in one to three bands, each band refined bit by bit.
static std::vector<jpeg_scan_info> ProgressiveScript(const JpegParams &p, Choices &choices) {
    std::vector<jpeg_scan_info> scans;
    auto scan = [&](std::vector<int> comps, int ss, int se, int ah, int al) {
        jpeg_scan_info s = {};
        s.comps_in_scan = static_cast<int>(comps.size());
        for (size_t i = 0; i < comps.size(); i++) s.component_index[i] = comps[i];
        s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
        scans.push_back(s);
    };
    // The DC point transform, 0 to 2 bits, is cut first and refined after all AC scans.
    int dcBits = choices.Below(3);
    std::vector<std::vector<int>> dcGroups;
    if (p.oneScanPerComponent) {
        for (int c = 0; c < p.components; c++) dcGroups.push_back({c});
    } else {
        dcGroups.push_back({});
        for (int c = 0; c < p.components; c++) dcGroups[0].push_back(c);
    }
    for (const std::vector<int> &group : dcGroups) scan(group, 0, 0, 0, dcBits);
    for (int c = 0; c < p.components; c++) {
        int bands = choices.Between(1, 3);
        int start = 1;
        for (int b = 0; b < bands; b++) {
            // Each band but the last ends early enough to leave at least one coefficient for every
            // later band. With three bands, the first ends in 1 to 60, the second no later than
            // 61, and the last always at 63.
            int end = b == bands - 1 ? 63 : choices.Between(start, 62 - (bands - 1 - b));
            int bits = choices.Below(3);
            scan({c}, start, end, 0, bits);
            // Successive refinement one bit at a time: with bits = 2, the first scan has Al 2,
            // then come (Ah 2, Al 1) and (Ah 1, Al 0).
            for (int bit = bits; bit > 0; bit--) scan({c}, start, end, bit, bit - 1);
            start = end + 1;
        }
    }
    // DC refinement comes after all AC scans, in the same grouping as the first DC scans.
    for (int bit = dcBits; bit > 0; bit--)
        for (const std::vector<int> &group : dcGroups) scan(group, 0, 0, bit, bit - 1);
    return scans;
}

// Entry i is drawn from low up to a bound that rises linearly to the ceiling. With low 1 and
// ceiling 255, entry 32 is drawn from 1 to 1 + 254 * 32 / 63 = 130. Baseline tables stay at or
// below 255.
static void RandomTable(Choices &choices, bool baseline, unsigned int *table) {
    int ceiling = baseline ? 255 : (choices.Percent(50) ? 255 : 2000);
    int low = choices.Percent(20) ? 1 : choices.Between(1, 40);
    for (int i = 0; i < DCTSIZE2; i++) table[i] = static_cast<unsigned int>(choices.Between(low, low + (ceiling - low) * i / 63));
}

// The picture as libjpeg writes it with p's coding. False with *error when
// libjpeg refuses the coding.
bool EncodeJpeg(const Picture &picture, const JpegParams &p, Choices &choices, std::vector<unsigned char> *file,
                std::string *error) {
    jpeg_compress_struct cinfo;
    JpegError jerr;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    std::vector<jpeg_scan_info> script;
    std::vector<unsigned char> row(static_cast<size_t>(picture.width) * 4);
    cinfo.err = jpeg_std_error(&jerr.manager);
    jerr.manager.error_exit = JpegErrorExit;
    jerr.manager.emit_message = [](j_common_ptr, int) {};  // "tables too coarse for baseline" is the point
    // Every local the error path uses is declared before the setjmp. On that path the compressor
    // is destroyed and the memory destination's buffer is freed before the message is returned.
    if (setjmp(jerr.jump)) {
        *error = jerr.message;
        jpeg_destroy_compress(&cinfo);
        free(buffer);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // libjpeg allocates the output buffer itself and stores it in buffer and size at finish; the
    // caller frees it with free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(picture.width);
    cinfo.image_height = static_cast<JDIMENSION>(picture.height);
    cinfo.input_components = p.components;
    // The input space follows only the component count: four components come in as CMYK.
    // jpeg_set_colorspace then picks the colour space that is stored.
    cinfo.in_color_space = p.components == 1 ? JCS_GRAYSCALE : p.components == 3 ? JCS_RGB : JCS_CMYK;
    // Defaults first, then the colour space, then quality. jpeg_set_colorspace resets each
    // component's sampling and table numbers, so the per-component loop below must come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, static_cast<J_COLOR_SPACE>(p.colorSpace));
    jpeg_set_quality(&cinfo, p.quality, p.forceBaseline ? TRUE : FALSE);
    // The drawn tables replace all four slots jpeg_set_quality filled; a scale of 100 keeps the
    // drawn values as they are.
    if (p.customTables)
        for (int t = 0; t < 4; t++) {
            unsigned int table[DCTSIZE2];
            RandomTable(choices, p.forceBaseline, table);
            jpeg_add_quant_table(&cinfo, t, table, 100, p.forceBaseline ? TRUE : FALSE);
        }
    for (int c = 0; c < p.components; c++) {
        cinfo.comp_info[c].h_samp_factor = p.h[c];
        cinfo.comp_info[c].v_samp_factor = p.v[c];
        cinfo.comp_info[c].quant_tbl_no = p.tableOfComponent[c];
    }
    cinfo.optimize_coding = p.optimize ? TRUE : FALSE;
    cinfo.arith_code = p.arithmetic ? TRUE : FALSE;
    cinfo.restart_in_rows = p.restartRows;
    cinfo.restart_interval = static_cast<unsigned int>(p.restartMcus);
    if (p.progressive == 1) {
        jpeg_simple_progression(&cinfo);
    } else if (p.progressive == 2) {
        script = ProgressiveScript(p, choices);
    } else if (p.oneScanPerComponent) {
        // Sequential but one component per scan: each scan covers coefficients 0 to 63, with Ss,
        // Ah and Al left at zero by the initialiser.
        for (int c = 0; c < p.components; c++) {
            jpeg_scan_info s = {};
            s.comps_in_scan = 1;
            s.component_index[0] = c;
            s.Se = 63;
            script.push_back(s);
        }
    }
    if (!script.empty()) {
        // scan_info points into script, which lives until this function returns, past
        // jpeg_finish_compress.
        cinfo.scan_info = script.data();
        cinfo.num_scans = static_cast<int>(script.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint16_t *source = &picture.rgba[static_cast<size_t>(cinfo.next_scanline) * picture.width * 4];
        for (int x = 0; x < picture.width; x++)
            for (int c = 0; c < p.components; c++) {
                // Gray from red; CMYK's K from the alpha channel's holes and ramps.
                row[static_cast<size_t>(x) * p.components + c] = static_cast<unsigned char>(source[x * 4 + c] >> 8);
            }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // size is only valid after jpeg_finish_compress, which flushes the data into buffer.
    file->assign(buffer, buffer + size);
    free(buffer);
    return true;
}

// -------------------------------------------------------------------- PNG

static void PutU32(std::vector<unsigned char> &out, uint32_t v) {
    // Big-endian, as PNG stores its lengths, CRCs and IHDR fields.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// Writes the length, the type, the data and a CRC over the type and data. A zero size writes no
// data, so nullptr is accepted there.
static void PutChunk(std::vector<unsigned char> &out, const char *type, const unsigned char *data, size_t size) {
    PutU32(out, static_cast<uint32_t>(size));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size > 0) out.insert(out.end(), data, data + size);
    PutU32(out, static_cast<uint32_t>(crc32(0, &out[start], static_cast<uInt>(out.size() - start))));
}

// Picks whichever of left, above and upper-left is nearest to left + above - upper-left,
// preferring left and then above on ties.
static int Paeth(int a, int b, int c) {
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// One row's bytes filtered with the filter type given (the first byte).
static void FilterRow(int type, const std::vector<unsigned char> &row, const std::vector<unsigned char> &prior,
                      int bpp, std::vector<unsigned char> &out) {
    // a is the byte bpp bytes to the left, b the byte above, and c the one above and to the left;
    // on the first row of a pass prior is empty, so b and c are 0.
    out.push_back(static_cast<unsigned char>(type));
    for (size_t i = 0; i < row.size(); i++) {
        int a = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0, b = prior.empty() ? 0 : prior[i],
            c = i >= static_cast<size_t>(bpp) && !prior.empty() ? prior[i - bpp] : 0;
        // Types outside 1 to 4 use no predictor. The difference wraps modulo 256: with type 1 and
        // bpp 3, row {10, 20, 30, 15} becomes 10, 20, 30, 5.
        int predictor = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? Paeth(a, b, c) : 0;
        out.push_back(static_cast<unsigned char>(row[i] - predictor));
    }
}

// The samples of pixel (x, y) in the PNG's colour type and depth, in the
// same order as they are packed.
static void PngSamples(const Picture &picture, const PngParams &p, int x, int y, std::vector<int> &samples) {
    const uint16_t *px = &picture.rgba[(static_cast<size_t>(y) * picture.width + x) * 4];
    // Keeps the top bitDepth bits of each 16-bit sample; depth 4 shifts by 12.
    int shift = 16 - p.bitDepth;
    samples.clear();
    switch (p.colorType) {
    case 0: samples.push_back(px[0] >> shift); break;
    case 2: for (int c = 0; c < 3; c++) samples.push_back(px[c] >> shift); break;
    // The index comes from red and green, modulo paletteSize, so it always falls inside the
    // palette.
    case 3: samples.push_back(static_cast<int>((px[0] ^ px[1] >> 3) % p.paletteSize)); break;
    case 4: samples.push_back(px[0] >> shift); samples.push_back(px[3] >> shift); break;
    // Colour type 6, RGBA, is the only type left for the default.
    default: for (int c = 0; c < 4; c++) samples.push_back(px[c] >> shift); break;
    }
}

// Packs pixels x0, x0 + dx, and so on of row y. Sub-byte samples go in from the high bits, and
// each row starts on a fresh byte. With depth 2, samples 3 and 1 give the byte 0b11010000.
static std::vector<unsigned char> PackRow(const Picture &picture, const PngParams &p, int y, int x0, int dx) {
    std::vector<unsigned char> row;
    std::vector<int> samples;
    int bitPos = 0;
    for (int x = x0; x < picture.width; x += dx) {
        PngSamples(picture, p, x, y, samples);
        for (int s : samples) {
            if (p.bitDepth == 16) {
                row.push_back(static_cast<unsigned char>(s >> 8));
                row.push_back(static_cast<unsigned char>(s));
            } else if (p.bitDepth == 8) {
                row.push_back(static_cast<unsigned char>(s));
            } else {
                if (bitPos % 8 == 0) row.push_back(0);
                row.back() |= static_cast<unsigned char>(s << (8 - p.bitDepth - bitPos % 8));
                bitPos += p.bitDepth;
            }
        }
    }
    return row;
}

// The filtered rows of the image, each pass of Adam7 in turn when interlaced.
static std::vector<unsigned char> FilteredRows(const Picture &picture, const PngParams &p, Choices &choices) {
    // The Adam7 passes as first column, first row, column step and row step.
    static const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    // bpp is at least 1 even for sub-byte depths: gray at depth 1 gives 1, and RGBA at depth 16
    // gives 8.
    int channels = p.colorType == 0 || p.colorType == 3 ? 1 : p.colorType == 2 ? 3 : p.colorType == 4 ? 2 : 4;
    int bpp = (channels * p.bitDepth + 7) / 8;
    std::vector<unsigned char> out;
    for (int pass = 0; pass < (p.interlaced ? 7 : 1); pass++) {
        int x0 = p.interlaced ? passes[pass][0] : 0, y0 = p.interlaced ? passes[pass][1] : 0;
        int dx = p.interlaced ? passes[pass][2] : 1, dy = p.interlaced ? passes[pass][3] : 1;
        // With width 4, the pass that starts at column 4 is skipped; a pass starting below the
        // last row gets no rows from the loop.
        if (x0 >= picture.width) continue;  // an empty pass has no rows at all
        // Each pass is its own small image, so its first row has no row above to predict from.
        std::vector<unsigned char> prior;
        for (int y = y0; y < picture.height; y += dy) {
            std::vector<unsigned char> row = PackRow(picture, p, y, x0, dx);
            int type = p.filterMode < 5 ? p.filterMode : choices.Below(5);
            FilterRow(type, row, prior, bpp, out);
            // The next row is predicted from this row's unfiltered bytes, not from the filtered
            // ones.
            prior = row;
        }
    }
    return out;
}

// The filtered rows deflated with the flushes, levels and strategy drawn.
static bool Deflate(const std::vector<unsigned char> &raw, const PngParams &p, Choices &choices,
                    std::vector<unsigned char> *stream) {
    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    static const int flushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK, Z_PARTIAL_FLUSH};
    z_stream z = {};
    if (deflateInit2(&z, p.level, Z_DEFLATED, p.windowBits, p.memLevel, strategies[p.strategy]) != Z_OK) return false;
    // The output grows as needed: a flush after every byte takes several
    // times the input.
    std::vector<unsigned char> out(4096);
    // Makes sure at least least bytes are free past total_out, then points next_out again, since a
    // resize may move the buffer.
    auto room = [&](size_t least) {
        if (out.size() - z.total_out < least) out.resize(out.size() * 2 + least);
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    };
    // Keeps calling deflate until the piece is used up and output space is left over; for Z_FINISH
    // it goes on until deflate stops returning Z_OK.
    auto compress = [&](const unsigned char *data, size_t size, int flush) {
        z.next_in = const_cast<unsigned char *>(data);
        z.avail_in = static_cast<uInt>(size);
        int result;
        do {
            room(65536);
            result = deflate(&z, flush);
        } while (result == Z_OK && (z.avail_in > 0 || z.avail_out == 0 || flush == Z_FINISH));
        // Finishing needs Z_STREAM_END. Other flushes accept Z_BUF_ERROR, which deflate returns
        // when no progress was possible, for instance with nothing pending.
        return flush == Z_FINISH ? result == Z_STREAM_END : result == Z_OK || result == Z_BUF_ERROR;
    };
    size_t at = 0;
    bool ok = true;
    while (ok && at < raw.size() && p.flushEvery > 0) {
        // A piece of 1 to flushEvery bytes, cut short at the end of the input.
        size_t piece = std::min(raw.size() - at, static_cast<size_t>(choices.Between(1, p.flushEvery)));
        // Only the kinds in the case's mask; Z_NO_FLUSH for the others.
        int kind = choices.Below(5);
        ok = compress(&raw[at], piece, (p.flushKinds >> kind & 1) ? flushes[kind] : Z_NO_FLUSH);
        if (ok && p.levelChanges && choices.Percent(30)) {
            // deflateParams may emit pending output, so room is made before it is called.
            room(65536);
            ok = deflateParams(&z, choices.Between(0, 9), strategies[choices.Below(5)]) == Z_OK;
        }
        at += piece;
    }
    // Whatever is left, or all of raw when flushEvery is 0, goes in with Z_FINISH.
    ok = ok && compress(raw.data() + at, raw.size() - at, Z_FINISH);
    if (ok) stream->assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(z.total_out));
    deflateEnd(&z);
    return ok;
}

// Filters and deflates the rows first, then writes the chunks in the order PNG requires: IHDR,
// PLTE, tRNS, IDATs and IEND.
bool EncodePng(const Picture &picture, const PngParams &p, Choices &choices, std::vector<unsigned char> *file,
               std::string *error) {
    std::vector<unsigned char> stream;
    if (!Deflate(FilteredRows(picture, p, choices), p, choices, &stream)) {
        *error = "zlib refused the stream";
        return false;
    }
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    file->assign(signature, signature + 8);
    unsigned char ihdr[13];
    // Width and height go in big-endian, four bytes each.
    for (int i = 0; i < 4; i++) {
        ihdr[i] = static_cast<unsigned char>(picture.width >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<unsigned char>(picture.height >> (24 - 8 * i));
    }
    ihdr[8] = static_cast<unsigned char>(p.bitDepth);
    ihdr[9] = static_cast<unsigned char>(p.colorType);
    // Compression method and filter method are both 0, the only ones PNG defines; an interlace
    // method of 1 means Adam7.
    ihdr[10] = ihdr[11] = 0;
    ihdr[12] = p.interlaced ? 1 : 0;
    PutChunk(*file, "IHDR", ihdr, sizeof ihdr);
    if (p.colorType == 3) {
        std::vector<unsigned char> palette;
        // Three random bytes per palette entry, one entry per possible index up to paletteSize.
        for (int i = 0; i < p.paletteSize * 3; i++) palette.push_back(static_cast<unsigned char>(choices.Noise()));
        PutChunk(*file, "PLTE", palette.data(), palette.size());
    }
    if (p.trns) {
        std::vector<unsigned char> trns;
        std::vector<int> samples;
        // A key that some pixel has, so that the transparency is in use.
        int x = static_cast<int>(choices.Noise() % static_cast<uint32_t>(picture.width));
        int y = static_cast<int>(choices.Noise() % static_cast<uint32_t>(picture.height));
        if (p.colorType == 3) {
            // One to paletteSize alphas. Each is 0 with odds of 1 in 4, random 1 in 4, and 255 one
            // time in 2.
            int count = 1 + static_cast<int>(choices.Noise() % static_cast<uint32_t>(p.paletteSize));
            for (int i = 0; i < count; i++) {
                uint32_t a = choices.Noise() % 4;
                trns.push_back(static_cast<unsigned char>(a == 0 ? 0 : a == 1 ? choices.Noise() : 255));
            }
        } else {
            // The key is a real pixel's samples at the bit depth, each written as two big-endian
            // bytes as tRNS lays them out for gray and RGB.
            PngSamples(picture, p, x, y, samples);
            for (int s : samples) {
                trns.push_back(static_cast<unsigned char>(s >> 8));
                trns.push_back(static_cast<unsigned char>(s));
            }
        }
        PutChunk(*file, "tRNS", trns.data(), trns.size());
    }
    // The stream over idatCount chunks at random places, perhaps one empty.
    std::vector<size_t> cuts = {0, stream.size()};
    // Random cut points between 0 and the stream size; after sorting, equal cuts give zero-length
    // IDATs. Example: size 100 with cuts 40 and 40 gives chunks of 40, 0 and 60 bytes.
    for (int i = 1; i < p.idatCount; i++) cuts.push_back(stream.size() == 0 ? 0 : choices.Noise() % stream.size());
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        PutChunk(*file, "IDAT", stream.data() + cuts[i], cuts[i + 1] - cuts[i]);
        // The optional empty IDAT comes right after the first one.
        if (i == 0 && p.emptyIdat) PutChunk(*file, "IDAT", nullptr, 0);
    }
    PutChunk(*file, "IEND", nullptr, 0);
    return true;
}

// The differential check: images encoded by libjpeg's and libpng's own
// compressors (and zlib streams written here, flushed every way zlib can),
// rounded by the roundcorners command in-process with random radii and
// options, three passes in a chain, and every output decoded by libjpeg,
// libpng and libwebp directly, never by roundcorners' own reading code.
// The seeded test (differential_test.cpp) and the fuzz target
// (fuzz/differential_fuzzer.cpp) share it: a case is drawn from Choices,
// which a seed or a fuzz input's bytes feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a case's choices come from: a seeded generator, or a fuzz input's
// bytes (then zeros once they run out, so that every input is a case and a
// few bytes already choose the encoding and the options).
class Choices {
  public:
    explicit Choices(uint64_t seed) : state_(seed), seeded_(true) {}
    Choices(const uint8_t *data, size_t size) : data_(data), size_(size), seeded_(false) {}
    // 0 to n - 1 (n from 1 to 65536).
    int Below(int n);
    int Between(int low, int high) { return low + Below(high - low + 1); }
    bool Percent(int percent) { return Below(100) < percent; }
    // A value for the picture's content, not a choice: always from a
    // generator, seeded by the choices made so far, so that a short fuzz
    // input still gets a picture with detail.
    uint32_t Noise();

  private:
    uint64_t Next();
    uint64_t state_ = 0;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0, used_ = 0;
    bool seeded_;
    uint64_t noise_ = 0x9E3779B97F4A7C15ull;
};

struct JpegParams {
    int colorSpace = 0;        // J_COLOR_SPACE written: gray, YCbCr, RGB, CMYK, YCCK
    int components = 0;
    int h[4] = {1, 1, 1, 1}, v[4] = {1, 1, 1, 1};
    int quality = 75;
    bool forceBaseline = true; // tables kept to 8 bits
    bool customTables = false; // random quantisation tables instead of scaled standard ones
    int tableOfComponent[4] = {0, 1, 1, 1};
    bool optimize = false;
    bool arithmetic = false;
    int progressive = 0;       // 0 sequential, 1 jpeg_simple_progression, 2 a script made here
    bool oneScanPerComponent = false;
    int restartRows = 0, restartMcus = 0;
};

struct PngParams {
    int colorType = 2, bitDepth = 8;
    bool interlaced = false;
    bool trns = false;         // a colour key, or palette alpha
    int paletteSize = 0;
    int filterMode = 0;        // 0-4: every row that filter; 5: a random filter a row
    int level = 6, strategy = 0, windowBits = 15, memLevel = 8;
    int flushEvery = 0;        // bytes of filtered rows between flushes (0: none but the end)
    int flushKinds = 0;        // which flushes are drawn from (bit mask over kFlushes)
    bool levelChanges = false; // deflateParams between flushes, level 0 (stored blocks) among them
    int idatCount = 1;         // the zlib stream split over this many IDAT chunks
    bool emptyIdat = false;    // one more IDAT of no bytes
};

enum OutputChoice { OUTPUT_SAME, OUTPUT_PNG, OUTPUT_JPEG, OUTPUT_WEBP };

struct PassOptions {
    std::string radius;        // as --radius takes it: "12", "max", "30%", "4,0,max"
    uint32_t background = 0;   // 0xRRGGBB
    bool smooth = true;
    bool transparent = false;
    bool recompress = false;
    OutputChoice output = OUTPUT_SAME;
};

struct DifferentialCase {
    uint64_t seed = 0;
    int width = 1, height = 1;
    int pattern = 0;
    bool jpeg = false;
    JpegParams jpegParams;
    PngParams pngParams;
    static const int kPasses = 3;
    PassOptions passes[kPasses];
};

// Sides up to maxSide pixels (a few are large, beyond 300, when it allows).
DifferentialCase DrawCase(Choices &choices, int maxSide = 1100);
std::string DescribeCase(const DifferentialCase &c);

struct CaseResult {
    bool failed = false;
    int pass = 0;              // the failing pass, from 1
    std::string what;          // what broke, with the first differing place
    std::string inputPath;     // the failing pass's input, kept for a replay with the command
    std::string command;       // that replay
    int passesChecked = 0;     // passes that wrote an output and held
    int refusalsChecked = 0;   // passes refused, as they should have been
};

struct RunOptions {
    std::string workDir;       // a directory of the caller's, ending in '/'
    std::string keepDir;       // where a failing pass's input is kept, ending in '/'; empty: nowhere
    // Where every pass's input is written, with its options in cases.tsv
    // (ending in '/'; empty: nowhere): a corpus for comparing two builds of
    // the command (scripts/compare-builds.py).
    std::string emitDir;
    // Called as each pass starts, with its number (from 1), its input file
    // and the command that replays it: the seeded test tells a hang or a
    // crash by these.
    void (*passStarts)(void *context, int pass, const std::string &input, const std::string &command) = nullptr;
    void *context = nullptr;
};

// Runs the case's chain of passes.
CaseResult RunCase(const DifferentialCase &c, const RunOptions &options);

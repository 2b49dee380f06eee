// Fuzzes the PNG output that keeps the input's own compressed rows: the input
// is rounded twice as the command rounds one (RoundFile, radius 5 with
// smoothing), by default and with recompress. Whatever the bytes, both runs
// refuse the file with the same message, or both write an image that the
// host's own decoder reads back whole, of the same format, palette and
// pixels. A splice that copied the wrong bits, or one taken on a stream it
// should have left alone, shows as a difference. The chunks' CRCs are made
// right before the file is written, so that mutations of the compressed rows
// reach the splice instead of stopping at libpng's CRC check.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fuzz/run_checks.h"
#include "host/image_codec.h"
#include "host/round_file.h"

// As the image-file fuzzer: a machine that refuses any single allocation
// above 64 MB, so that a huge declared chunk costs nothing under ASan.
extern "C" const char *__asan_default_options(void) {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

static const int kRadius = 5;
static const long long kMaxPixels = 1 << 20;

static const std::string &WorkDir(void) {
    static std::string dir;
    if (!dir.empty()) return dir;
    char pattern[] = "/dev/shm/roundcorner-splice-fuzz-XXXXXX";
    char fallback[] = "/tmp/roundcorner-splice-fuzz-XXXXXX";
    char *made = mkdtemp(pattern);
    if (made == nullptr) made = mkdtemp(fallback);
    FUZZ_CHECK(made != nullptr, "cannot make a work directory");
    dir = std::string(made) + "/";
    FilterSettings settings = {};
    settings.radius = kRadius;
    settings.smooth = 1;
    WriteSettingsFile(dir, &settings, sizeof settings);
    return dir;
}

struct Decoded {
    ImageInfo info;
    std::vector<unsigned char> rows;  // raw rows, pass after pass
};

static bool Decode(const std::string &path, Decoded *image, std::string *error) {
    ImageDecoder decoder;
    if (!OpenImageDecoder(path, decoder, &image->info, error)) return false;
    std::vector<unsigned char> raw(RawRowBytes(image->info.format, image->info.width));
    bool ok = true;
    for (int pass = 0; ok && pass < image->info.passes; pass++)
        for (int y = 0; ok && y < image->info.height; y++) {
            ok = DecodeRow(decoder, raw.data(), error);
            image->rows.insert(image->rows.end(), raw.begin(), raw.end());
        }
    ImageMetadata metadata;
    ok = ok && FinishDecoding(decoder, &metadata, error);
    CloseImageDecoder(decoder);
    return ok;
}

static bool SameFormat(const PixelFormat &a, const PixelFormat &b) {
    return a.model == b.model && a.depth == b.depth && a.keyed == b.keyed && a.paletteSize == b.paletteSize &&
           memcmp(a.key, b.key, sizeof a.key) == 0 &&
           memcmp(a.palette, b.palette, a.paletteSize * sizeof a.palette[0]) == 0;
}

static uint32_t Big32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The bytes with each whole chunk's CRC computed afresh.
static std::vector<uint8_t> WithRightCrcs(const uint8_t *data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    for (size_t at = 8; at + 12 <= size;) {
        uint32_t length = Big32(data + at);
        if (length > size - at - 12) break;
        uint32_t crc = static_cast<uint32_t>(crc32(0, data + at + 4, length + 4));
        for (int i = 0; i < 4; i++) bytes[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
    return bytes;
}

static int FuzzOneInput(const uint8_t *input, size_t size) {
    const std::string &dir = WorkDir();
    std::vector<uint8_t> bytes = WithRightCrcs(input, size);
    const uint8_t *data = bytes.data();
    RoundJob job;
    job.input = dir + "input";
    job.radius = kRadius;
    job.settingsDir = dir;
    FILE *file = fopen(job.input.c_str(), "wb");
    FUZZ_CHECK(file != nullptr && (size == 0 || fwrite(data, size, 1, file) == 1) && fclose(file) == 0,
               "cannot write the input file");
    ImageDecoder decoder;
    ImageInfo in;
    std::string error;
    if (!OpenImageDecoder(job.input, decoder, &in, &error)) return 0;
    CloseImageDecoder(decoder);
    if (in.kind != IMAGE_PNG || static_cast<long long>(in.width) * in.height > kMaxPixels) return 0;

    // Both runs write the same path, so that their messages compare as they are.
    job.output = dir + "output";
    unlink(job.output.c_str());
    std::string splicedError;
    bool spliced = RoundFile(job, &splicedError);
    Decoded a, b;
    if (spliced)
        FUZZ_CHECK(Decode(job.output, &a, &error), "the default output does not decode: %s", error.c_str());
    unlink(job.output.c_str());
    job.recompress = true;
    std::string fullError;
    bool full = RoundFile(job, &fullError);
    FUZZ_CHECK(spliced == full, "one path refused the file: default '%s', recompress '%s'", splicedError.c_str(),
               fullError.c_str());
    if (!spliced) {
        FUZZ_CHECK(splicedError == fullError, "different refusals: '%s' and '%s'", splicedError.c_str(),
                   fullError.c_str());
        return 0;
    }
    FUZZ_CHECK(Decode(job.output, &b, &error), "the recompressed output does not decode: %s", error.c_str());
    FUZZ_CHECK(a.info.width == b.info.width && a.info.height == b.info.height && a.info.passes == b.info.passes &&
                   SameFormat(a.info.format, b.info.format),
               "the outputs differ in size or format");
    FUZZ_CHECK(a.rows == b.rows, "the outputs' pixels differ");
    return 0;
}

// The host's codecs and RoundFile throw std::bad_alloc when memory is not to
// be had, which the command line reports per file as "out of memory": here
// it ends the input as a refusal would. (libFuzzer's own limit on a single
// allocation still reports what asks for too much.)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    try {
        return FuzzOneInput(input, size);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// Fuzzes the PNG output that keeps the input's own compressed rows. The
// input is a PNG file; its image data is used as it is, or, when bytes follow
// its IEND chunk, compressed anew piece by piece as they say (levels 0 to 9, fixed, filtered,
// Huffman-only and RLE strategies, and sync, full, partial and block flush
// points after pieces of 0 to 70000 bytes, so stored blocks of every length,
// fixed and dynamic blocks, at every bit offset). It is then rounded three
// times as the command rounds one (RoundFile), each pass with other settings
// and the default output of the one before as its input: by default and
// with recompress. Whatever the bytes, both runs of a pass refuse the file
// with the same message, or both write an image whose image data inflates
// cleanly with zlib, and that the host's own decoder reads back whole, of
// the same format, palette and pixels. A splice that copied the wrong bits,
// or one taken on a stream it should have left alone, shows as a
// difference. The chunks' CRCs are made right before the file is written, so
// that mutations of the compressed rows reach the splice instead of stopping
// at libpng's CRC check.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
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

static const long long kMaxPixels = 1 << 20;

// The settings of each pass: radius, smoothing and background (0x00BBGGRR).
struct Pass {
    int radius, smooth;
    uint32_t background;
};
static const Pass kPasses[] = {{5, 1, 0xFFFFFF}, {7, 0, 0x403020}, {5, 1, 0x2040C0}};
static const int kPassCount = sizeof kPasses / sizeof kPasses[0];

// The work directory, with a settings directory for each pass in it.
static const std::string &WorkDir(void) {
    static std::string dir;
    if (!dir.empty()) return dir;
    dir = FuzzWorkDir("roundcorner-splice-fuzz");
    for (int pass = 0; pass < kPassCount; pass++) {
        std::string settingsDir = dir + "pass" + std::to_string(pass) + "/";
        FUZZ_CHECK(mkdir(settingsDir.c_str(), 0700) == 0, "cannot make a settings directory");
        FilterSettings settings = {};
        settings.radius = kPasses[pass].radius;
        settings.smooth = kPasses[pass].smooth;
        settings.background = kPasses[pass].background;
        WriteSettingsFile(settingsDir, &settings, sizeof settings);
    }
    return dir;
}

struct Decoded {
    ImageInfo info;
    std::vector<unsigned char> rows;  // raw rows, pass after pass
};

static bool Decode(const std::string &path, Decoded *image, Failure *failure) {
    ImageDecoder decoder;
    if (!OpenImageDecoder(path, decoder, &image->info, failure)) return false;
    std::vector<unsigned char> raw(RawRowBytes(image->info.format, image->info.width));
    bool ok = true;
    for (int pass = 0; ok && pass < image->info.passes; pass++)
        for (int y = 0; ok && y < image->info.height; y++) {
            ok = DecodeRow(decoder, raw.data(), failure);
            image->rows.insert(image->rows.end(), raw.begin(), raw.end());
        }
    ImageMetadata metadata;
    ok = ok && FinishDecoding(decoder, &metadata, failure);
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

// --- The image data as one zlib stream, taken out and put back ----------------

// The chunks from the first IDAT to the last, in file order; none when the
// file has no IDAT or a chunk runs past its end.
struct ImageData {
    size_t begin = 0, end = 0;  // the IDAT chunks' bytes in the file
    std::string stream;         // their data, one after another
};

static ImageData FindImageData(const std::vector<uint8_t> &file) {
    ImageData data;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = Big32(&file[at]);
        if (length > file.size() - at - 12) return ImageData();
        bool idat = memcmp(&file[at + 4], "IDAT", 4) == 0;
        if (idat && data.stream.empty() && data.end == 0) data.begin = at;
        if (idat) {
            data.stream.append(reinterpret_cast<const char *>(&file[at + 8]), length);
            data.end = at + 12 + length;
        } else if (data.end != 0) {
            break;
        }
        at += 12 + length;
    }
    return data;
}

static void PutBig32(std::vector<uint8_t> &out, uint32_t value) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(value >> (24 - 8 * i)));
}

// The file with its IDAT chunks replaced by stream, in chunks of 8192 bytes.
static std::vector<uint8_t> WithImageData(const std::vector<uint8_t> &file, const ImageData &data,
                                          const std::string &stream) {
    std::vector<uint8_t> out(file.begin(), file.begin() + data.begin);
    for (size_t at = 0; at < stream.size(); at += 8192) {
        size_t take = std::min<size_t>(8192, stream.size() - at);
        PutBig32(out, static_cast<uint32_t>(take));
        size_t typeAt = out.size();
        out.insert(out.end(), {'I', 'D', 'A', 'T'});
        out.insert(out.end(), stream.begin() + at, stream.begin() + at + take);
        PutBig32(out, static_cast<uint32_t>(crc32(0, &out[typeAt], static_cast<uInt>(take + 4))));
    }
    out.insert(out.end(), file.begin() + data.end, file.end());
    return out;
}

// The stream's rows, or false when it is no zlib stream of at most limit
// bytes that ends where its data does.
static bool Inflate(const std::string &stream, size_t limit, std::string *rows) {
    z_stream inflater = {};
    if (inflateInit(&inflater) != Z_OK) return false;
    rows->assign(std::min<size_t>(limit, 1 << 16), '\0');
    inflater.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.data()));
    inflater.avail_in = static_cast<uInt>(stream.size());
    int result = Z_OK;
    while (result == Z_OK) {
        if (inflater.total_out == rows->size()) {
            if (rows->size() >= limit) break;
            rows->resize(std::min(limit, 2 * rows->size()));
        }
        inflater.next_out = reinterpret_cast<Bytef *>(&(*rows)[inflater.total_out]);
        inflater.avail_out = static_cast<uInt>(rows->size() - inflater.total_out);
        result = inflate(&inflater, Z_NO_FLUSH);
    }
    bool whole = result == Z_STREAM_END && inflater.avail_in == 0;
    rows->resize(inflater.total_out);
    inflateEnd(&inflater);
    return whole;
}

// Where the bytes after the IEND chunk begin, which the decoder ignores: the
// recipe for compressing the rows anew. The file's size when there are none
// (no IEND, or nothing after it), and the stream is taken as it is.
static size_t RecipeStart(const std::vector<uint8_t> &file) {
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = Big32(&file[at]);
        if (length > file.size() - at - 12) break;
        at += 12 + length;
        if (memcmp(&file[at - 8 - length], "IEND", 4) == 0) return at;
    }
    return file.size();
}

// How the rows are compressed anew, from the recipe's 8 bytes: piece i
// takes the level, strategy, flush and size that recipe byte 1 + i % 7 and
// byte 1 + (i + 3) % 7 pick; the last piece ends the stream, at the level
// and strategy byte 0 picks (byte 0 also picks the first level).
static const int kLevels[] = {0, 1, 3, 6, 9, 0, 6, 2};
static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};
static const int kFlushes[] = {Z_NO_FLUSH, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK, Z_SYNC_FLUSH, Z_BLOCK,
                               Z_FULL_FLUSH};
static const size_t kSizes[] = {0, 1, 2, 3, 5, 7, 64, 333, 1024, 4099, 20000, 65535, 65536, 70000};
// Pieces past this many are compressed as one, so that a run stays short.
static const size_t kMostPieces = 4000;

static bool Reencode(const std::string &rows, const uint8_t *recipe, std::string *stream) {
    z_stream deflater = {};
    if (deflateInit(&deflater, kLevels[recipe[0] % 8]) != Z_OK) return false;
    stream->assign(compressBound(rows.size()) + 16 * kMostPieces + 1024, '\0');
    deflater.next_out = reinterpret_cast<Bytef *>(&(*stream)[0]);
    deflater.avail_out = static_cast<uInt>(stream->size());
    deflater.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(rows.data()));
    bool ok = true;
    for (size_t at = 0, i = 0; ok; i++) {
        uint8_t pick = recipe[1 + i % 7], sizePick = recipe[1 + (i + 3) % 7];
        size_t size = kSizes[(sizePick >> 2) % (sizeof kSizes / sizeof kSizes[0])];
        bool last = i + 1 >= kMostPieces || size >= rows.size() - at;
        int level = last ? kLevels[recipe[0] / 4 % 8] : kLevels[pick % 8];
        int strategy = last ? kStrategies[recipe[0] / 32 % 5] : kStrategies[pick / 8 % 5];
        int result = deflateParams(&deflater, level, strategy);
        deflater.avail_in = static_cast<uInt>(last ? rows.size() - at : size);
        ok = (result == Z_OK || result == Z_BUF_ERROR) &&
             deflate(&deflater, last ? Z_FINISH : kFlushes[pick / 32]) != Z_STREAM_ERROR && deflater.avail_in == 0;
        if (last) {
            stream->resize(deflater.total_out);
            break;
        }
        at += size;
    }
    deflateEnd(&deflater);
    return ok;
}

// --- The passes ----------------------------------------------------------------

// An output's image data inflates with zlib to exactly the rows of its
// format, nothing after the stream.
static void CheckImageData(const std::string &path, const Decoded &image) {
    FILE *file = fopen(path.c_str(), "rb");
    FUZZ_CHECK(file != nullptr, "cannot open %s", path.c_str());
    std::vector<uint8_t> bytes;
    unsigned char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(file);
    const PixelFormat &format = image.info.format;
    size_t rowBytes = 1 + (static_cast<size_t>(image.info.width) * ChannelCount(format.model) * format.depth + 7) / 8;
    size_t expected = rowBytes * image.info.height;
    std::string rows;
    size_t limit = image.info.passes > 1 ? 64 << 20 : expected + 1;  // interlaced rows are longer
    FUZZ_CHECK(Inflate(FindImageData(bytes).stream, limit, &rows), "%s: the image data does not inflate",
               path.c_str());
    FUZZ_CHECK(image.info.passes > 1 || rows.size() == expected, "%s: the image data inflates to %zu bytes, not %zu",
               path.c_str(), rows.size(), expected);
}

// Rounds input with pass's settings, by default into output and with
// recompress into a scratch file; false when both refused it alike.
static bool RoundPass(const std::string &input, const std::string &output, int pass) {
    const std::string &dir = WorkDir();
    RoundJob job;
    job.input = input;
    job.radius = kPasses[pass].radius;
    job.settingsDir = dir + "pass" + std::to_string(pass) + "/";
    // Both runs write the same path, so that their messages compare as they are.
    job.output = dir + "output";
    unlink(job.output.c_str());
    Failure splicedFailure, failure;
    bool spliced = RoundFile(job, &splicedFailure);
    Decoded a, b;
    if (spliced) {
        FUZZ_CHECK(Decode(job.output, &a, &failure), "pass %d: the default output does not decode: %s", pass,
                   failure.message.c_str());
        CheckImageData(job.output, a);
        FUZZ_CHECK(rename(job.output.c_str(), output.c_str()) == 0, "cannot keep the output");
    }
    job.recompress = true;
    Failure fullFailure;
    bool full = RoundFile(job, &fullFailure);
    FUZZ_CHECK(spliced == full, "pass %d: one path refused the file: default '%s', recompress '%s'", pass,
               splicedFailure.message.c_str(), fullFailure.message.c_str());
    if (!spliced) {
        FUZZ_CHECK(splicedFailure.message == fullFailure.message && splicedFailure.kind == fullFailure.kind,
                   "pass %d: different refusals: '%s' and '%s'", pass, splicedFailure.message.c_str(),
                   fullFailure.message.c_str());
        return false;
    }
    FUZZ_CHECK(Decode(job.output, &b, &failure), "pass %d: the recompressed output does not decode: %s", pass,
               failure.message.c_str());
    CheckImageData(job.output, b);
    FUZZ_CHECK(a.info.width == b.info.width && a.info.height == b.info.height && a.info.passes == b.info.passes &&
                   SameFormat(a.info.format, b.info.format),
               "pass %d: the outputs differ in size or format", pass);
    FUZZ_CHECK(a.rows == b.rows, "pass %d: the outputs' pixels differ", pass);
    return true;
}

static void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr && (bytes.empty() || fwrite(bytes.data(), bytes.size(), 1, file) == 1) &&
                   fclose(file) == 0,
               "cannot write %s", path.c_str());
}

static int FuzzOneInput(const uint8_t *input, size_t size) {
    const std::string &dir = WorkDir();
    std::vector<uint8_t> bytes = WithRightCrcs(input, size);
    std::string path = dir + "input";
    WriteFile(path, bytes);
    ImageDecoder decoder;
    ImageInfo in;
    Failure failure;
    if (!OpenImageDecoder(path, decoder, &in, &failure)) return 0;
    CloseImageDecoder(decoder);
    if (in.kind != IMAGE_PNG || static_cast<long long>(in.width) * in.height > kMaxPixels) return 0;

    uint8_t recipe[8] = {};
    size_t after = RecipeStart(bytes);
    memcpy(recipe, input + after, std::min<size_t>(size - after, 8));
    ImageData data = FindImageData(bytes);
    std::string rows, stream;
    if (after < size && data.end != 0 && Inflate(data.stream, 64 << 20, &rows) && Reencode(rows, recipe, &stream))
        WriteFile(path, WithImageData(bytes, data, stream));

    for (int pass = 0; pass < kPassCount; pass++) {
        std::string output = dir + "pass" + std::to_string(pass) + ".png";
        if (!RoundPass(path, output, pass)) return 0;
        path = output;
    }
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

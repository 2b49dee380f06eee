// Files made to hurt: a chunk that claims more than the file holds, a header
// that declares a huge picture, thousands of markers or text chunks, a text
// chunk past its cap or with a bad CRC. Each is refused at once with a
// one-line message, or done with nothing of it lost; a refused file leaves no
// output and its input as it was.
#include <sys/wait.h>
#include <zlib.h>

#include <cstdint>

#include "host/image_codec.h"
#include "tests/host/image_files.h"
#include "tests/host/webp_files.h"
#include "tests/native/test_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif

static std::string BigEndian32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

static std::string Chunk(const std::string &type, const std::string &data, bool goodCrc = true) {
    std::string body = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()));
    return BigEndian32(static_cast<uint32_t>(data.size())) + body + BigEndian32(goodCrc ? crc : crc ^ 1);
}

static const std::string kSignature = "\x89PNG\r\n\x1a\n";

static std::string Header(uint32_t width, uint32_t height, int depth, int colourType, bool interlaced) {
    return Chunk("IHDR", BigEndian32(width) + BigEndian32(height) + std::string(1, static_cast<char>(depth)) +
                             std::string(1, static_cast<char>(colourType)) + std::string(2, '\0') +
                             std::string(1, interlaced ? '\1' : '\0'));
}

static std::string Deflate(const std::string &bytes) {
    uLongf size = compressBound(bytes.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(&out[0]), &size, reinterpret_cast<const Bytef *>(bytes.data()),
                        bytes.size(), 9),
              Z_OK);
    out.resize(size);
    return out;
}

static std::string Inflate(const std::string &bytes, size_t size) {
    std::string out(size, '\0');
    uLongf got = size;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(&out[0]), &got, reinterpret_cast<const Bytef *>(bytes.data()),
                         bytes.size()),
              Z_OK);
    out.resize(got);
    return out;
}

// A gray 8-bit PNG of width x height in mid-gray, with chunks before its
// image data.
static std::string GrayPng(uint32_t width, uint32_t height, const std::string &chunks = "") {
    std::string rows;
    for (uint32_t y = 0; y < height; y++) rows += std::string(1, '\0') + std::string(width, '\x80');
    return kSignature + Header(width, height, 8, 0, false) + chunks + Chunk("IDAT", Deflate(rows)) +
           Chunk("IEND", "");
}

struct PngChunk {
    std::string type, data;
};

static std::vector<PngChunk> ChunksOf(const std::string &png) {
    std::vector<PngChunk> chunks;
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
                          static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]);
        chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += 12 + length;
    }
    return chunks;
}

class HostileInputTest : public SettingsDirTest {
  protected:
    std::string Write(const std::string &name, const std::string &bytes) {
        WriteBytes(dir + name, bytes);
        return dir + name;
    }
    CommandResult Run(std::vector<std::string> arguments) {
        arguments.push_back("--settings-dir");
        arguments.push_back(dir);
        arguments.push_back("--radius");
        arguments.push_back("5");
        return RunRoundCorners(arguments);
    }
    // Refused with message, nothing written, the input unchanged.
    void ExpectRefused(const std::string &in, std::vector<std::string> arguments, const std::string &message) {
        std::string before = ReadBytes(in);
        arguments.insert(arguments.begin(), {in, "-o", dir + "out"});
        CommandResult run = Run(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "roundcorners: " + in + ": " + message + "\n");
        EXPECT_FALSE(FileExists(dir + "out"));
        EXPECT_EQ(ReadBytes(in), before);
    }
};

// --- a chunk that claims more than the file holds ---------------------------

// 44 bytes: the signature, a 1 x 1 header, and a chunk that claims 2 GB of
// which three bytes follow. The built program runs with its address space
// held to 256 MB (not under AddressSanitizer, which reserves far more for
// itself): the claim is refused before anything is allocated for it.
TEST_F(HostileInputTest, AChunkClaimingMoreThanTheFileIsRefusedWithoutAllocatingIt) {
    for (const char *type : {"tEXt", "zTXt", "iTXt", "sPLT"}) {
        SCOPED_TRACE(type);
        std::string in = Write(std::string("claim-") + type + ".png",
                               kSignature + Header(1, 1, 8, 0, false) + BigEndian32(0x7fffffff) + type + "abc");
        ASSERT_EQ(ReadBytes(in).size(), 44u);
        std::string message = std::string("damaged PNG: the file ends too soon (truncated): its ") + type +
                              " chunk claims 2147483647 bytes, and 3 remain";
        ExpectRefused(in, {}, message);
#ifndef UNDER_ADDRESS_SANITIZER
        std::string command = "ulimit -v 262144; '" + std::string(ROUNDCORNERS_BINARY) + "' '" + in + "' -o '" +
                              dir + "out' --settings-dir '" + dir + "' 2>'" + dir + "err'";
        int status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(ReadBytes(dir + "err"), "roundcorners: " + in + ": " + message + "\n");
        EXPECT_FALSE(FileExists(dir + "out"));
#endif
    }
}

// --- a huge declared size ---------------------------------------------------

// A JPEG whose frame header declares width x height over a small real scan.
static std::string JpegDeclaring(const std::string &dir, uint16_t width, uint16_t height) {
    JpegImage image;
    image.width = image.height = 16;
    image.components = 3;
    image.samples.assign(16 * 16 * 3, 90);
    WriteJpeg(dir + "small.jpg", image, 90, false, true);
    std::string bytes = ReadBytes(dir + "small.jpg");
    size_t frame = bytes.find("\xff\xc2");  // progressive: held whole, were it decoded
    EXPECT_NE(frame, std::string::npos);
    bytes[frame + 5] = static_cast<char>(height >> 8);
    bytes[frame + 6] = static_cast<char>(height);
    bytes[frame + 7] = static_cast<char>(width >> 8);
    bytes[frame + 8] = static_cast<char>(width);
    return bytes;
}

// A lossless WebP's header declaring width x height (at most 16383 each);
// no picture follows.
static std::string WebpDeclaring(uint32_t width, uint32_t height) {
    uint32_t bits = (width - 1) | (height - 1) << 14;
    std::string vp8l = std::string("\x2f", 1) + static_cast<char>(bits) + static_cast<char>(bits >> 8) +
                       static_cast<char>(bits >> 16) + static_cast<char>(bits >> 24) + std::string(11, '\0');
    auto little = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    std::string chunk = "VP8L" + little(static_cast<uint32_t>(vp8l.size())) + vp8l;
    return "RIFF" + little(static_cast<uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

TEST_F(HostileInputTest, AnImageOfMorePixelsThanTheLimitIsRefusedFromItsHeader) {
    // An interlaced 1-bit PNG declaring 40000 x 40000 in a few hundred bytes.
    std::string interlaced = kSignature + Header(40000, 40000, 1, 0, true) +
                             Chunk("IDAT", Deflate(std::string(5000, '\0'))) + Chunk("IEND", "");
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> arguments;
        std::string message;  // empty: done
    } cases[] = {
        {"huge.png", interlaced, {}, "the image is 40000 x 40000 pixels, more than --max-pixels 268402689 allows"},
        {"huge.jpg", JpegDeclaring(dir, 40000, 40000), {},
         "the image is 40000 x 40000 pixels, more than --max-pixels 268402689 allows"},
        {"huge.webp", WebpDeclaring(16383, 16383), {"--max-pixels", "268402688"},
         "the image is 16383 x 16383 pixels, more than --max-pixels 268402688 allows"},
        {"over.png", GrayPng(40, 30), {"--max-pixels", "1199"},
         "the image is 40 x 30 pixels, more than --max-pixels 1199 allows"},
        {"over.jpg", JpegDeclaring(dir, 16, 16), {"--max-pixels=255"},
         "the image is 16 x 16 pixels, more than --max-pixels 255 allows"},
        {"exact.png", GrayPng(40, 30), {"--max-pixels", "1200"}, ""},
        {"unlimited.png", GrayPng(40, 30), {"--max-pixels", "0"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = Write(c.name, c.bytes);
        if (!c.message.empty()) {
            ExpectRefused(in, c.arguments, c.message);
            continue;
        }
        std::vector<std::string> arguments = {in, "-o", dir + "done.png"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Run(arguments).status, 0);
        EXPECT_TRUE(FileExists(dir + "done.png"));
        unlink((dir + "done.png").c_str());
    }
}

TEST_F(HostileInputTest, MaxPixelsWantsAWholeNumber) {
    for (const char *value : {"-1", "many", "12x", ""}) {
        CommandResult run = Run({Write("in.png", GrayPng(40, 30)), "-o", dir + "out", "--max-pixels", value});
        EXPECT_EQ(run.status, 2) << value;
        EXPECT_NE(run.err.find("--max-pixels wants a whole number of pixels"), std::string::npos) << run.err;
        EXPECT_FALSE(FileExists(dir + "out"));
    }
}

// A PNG wider than libpng's default limit of a million pixels is read (PNG
// allows 2^31 - 1); --max-pixels alone decides.
TEST_F(HostileInputTest, APngWiderThanAMillionPixelsIsReadUpToTheLimit) {
    std::string in = Write("wide.png", GrayPng(1000001, 12));
    ASSERT_EQ(Run({in, "-o", dir + "wide-out.png"}).status, 0);
    ImageDecoder decoder;
    ImageInfo info;
    Failure failure;
    ASSERT_TRUE(OpenImageDecoder(dir + "wide-out.png", decoder, &info, &failure)) << failure.message;
    EXPECT_EQ(info.width, 1000001);
    EXPECT_EQ(info.height, 12);
    CloseImageDecoder(decoder);
    ExpectRefused(in, {"--max-pixels", "1000000"},
                  "the image is 1000001 x 12 pixels, more than --max-pixels 1000000 allows");
}

// --- many markers -----------------------------------------------------------

// Thousands of small APPn markers, a comment and an APP14 that is not
// Adobe's: every one comes out, in order, from the kept coefficients and from
// the whole encode alike. More than a million are refused.
TEST_F(HostileInputTest, EveryMarkerOfAJpegWithThousandsIsKeptInOrder) {
    JpegImage image;
    image.width = 48;
    image.height = 40;
    for (int i = 0; i < image.width * image.height * 3; i++) image.samples.push_back(static_cast<unsigned char>(i));
    for (int i = 0; i < 6000; i++)
        image.markers.push_back({JPEG_APP0 + 1 + i % 13, "marker " + std::to_string(i)});
    image.markers.push_back({JPEG_APP0 + 14, "Ducky, not Adobe"});
    image.markers.push_back({JPEG_COM, "the last"});
    std::string in = dir + "many.jpg";
    WriteJpeg(in, image, 90, true);
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "encoded whole" : "from its coefficients");
        std::vector<std::string> arguments = {in, "-o", dir + "out.jpg"};
        if (whole) arguments.push_back("--recompress");
        ASSERT_EQ(Run(arguments).status, 0);
        JpegImage out = ReadJpeg(dir + "out.jpg");
        std::vector<std::pair<int, std::string>> markers;
        for (const auto &marker : out.markers)
            if (marker.first != JPEG_APP0) markers.push_back(marker);
        EXPECT_TRUE(markers == image.markers) << markers.size() << " markers of " << image.markers.size();
    }
    // Past a million (empty ones, four bytes each), the file is refused.
    std::string bytes = ReadBytes(in);
    std::string empty("\xFF\xE1\x00\x02", 4), million;
    million.reserve(4000004);
    for (int i = 0; i <= 1000000; i++) million += empty;
    ExpectRefused(Write("million.jpg", bytes.substr(0, 2) + million + bytes.substr(2)), {},
                  "damaged JPEG: more than 1000000 APPn and COM markers");
}

// --- text chunks: kept whole, or refused with a message ----------------------

TEST_F(HostileInputTest, TextChunksAreKeptOrTheFileIsRefused) {
    std::string manyTexts;
    for (int i = 0; i < 1200; i++) manyTexts += Chunk("tEXt", "Key" + std::to_string(i) + std::string(1, '\0') + "v");
    std::string tooManyTexts;
    for (int i = 0; i < 10001; i++) tooManyTexts += Chunk("tEXt", std::string("K") + '\0');
    std::string nineMegabytes(9 << 20, 'a');
    std::string zTxt9 = Chunk("zTXt", std::string("Comment") + '\0' + '\0' + Deflate(nineMegabytes));
    std::string zTxt70 = Chunk("zTXt", std::string("Comment") + '\0' + '\0' + Deflate(std::string(70 << 20, 'a')));
    std::string badCrc = Chunk("tEXt", std::string("Comment") + '\0' + "hello", false);

    std::string in = Write("texts.png", GrayPng(40, 30, manyTexts));
    ASSERT_EQ(Run({in, "-o", dir + "texts-out.png"}).status, 0);
    int texts = 0;
    for (const PngChunk &chunk : ChunksOf(ReadBytes(dir + "texts-out.png"))) texts += chunk.type == "tEXt";
    EXPECT_EQ(texts, 1200);

    in = Write("large-ztxt.png", GrayPng(40, 30, zTxt9));
    ASSERT_EQ(Run({in, "-o", dir + "large-ztxt-out.png"}).status, 0);
    std::string kept;
    for (const PngChunk &chunk : ChunksOf(ReadBytes(dir + "large-ztxt-out.png")))
        if (chunk.type == "zTXt") kept = Inflate(chunk.data.substr(9), nineMegabytes.size() + 1);
    EXPECT_TRUE(kept == nineMegabytes) << kept.size();

    ExpectRefused(Write("too-many.png", GrayPng(40, 30, tooManyTexts)), {}, "it has more than 10000 text chunks");
    ExpectRefused(Write("huge-ztxt.png", GrayPng(40, 30, zTxt70)), {},
                  "its zTXt chunk (zTXt: truncated) is cut short or inflates to more than the 64 MiB a metadata "
                  "chunk may hold");
    ExpectRefused(Write("bad-crc.png", GrayPng(40, 30, badCrc)), {}, "damaged PNG: tEXt: CRC error");
    // After the image data too.
    std::string late = GrayPng(40, 30);
    late.insert(late.size() - 12, badCrc);
    ExpectRefused(Write("bad-crc-late.png", late), {}, "damaged PNG: tEXt: CRC error");
}

// --- chunks after the image data, on both roads ------------------------------

// The texts and an MD5 of every frame's RGBA pixels, as PIL reads the file
// (an animation's texts after its frames once they are all read).
static std::string PilTextsAndPixels(const std::string &path) {
    return CommandOutput("/usr/bin/python3 -c \"import sys, hashlib; from PIL import Image; "
                         "im = Image.open(sys.argv[1]); md5 = hashlib.md5()\n"
                         "for i in range(getattr(im, 'n_frames', 1)): im.seek(i); md5.update(im.convert('RGBA').tobytes())\n"
                         "print(sorted(im.text.items()), md5.hexdigest())\" '" +
                         path + "' 2>&1");
}

// The default road passes over the input's compressed rows where it keeps
// them; what follows them (compressed texts, a stray IDAT) is read as on
// --recompress, which inflates them all. Image editors write their texts
// after the image data, compressed ones too.
TEST_F(HostileInputTest, ChunksAfterTheImageDataAreReadAsOnARecompress) {
    auto before = [](std::string png, const std::string &chunks) { return png.insert(png.size() - 12, chunks); };
    auto after = [&](const std::string &chunks) { return before(GrayPng(40, 30), chunks); };
    std::string animation = ReadBytes(ROUNDCORNERS_SOURCE_DIR "/tests/host/fixtures/apng/pil_rgba_disposal_blend.png");
    std::string zTxt = Chunk("zTXt", std::string("Comment") + '\0' + '\0' + Deflate("after the rows"));
    std::string iTxt = Chunk("iTXt", std::string("Title") + '\0' + '\1' + '\0' + "ja" + '\0' + '\0' +
                                         Deflate("\xE5\xBE\x8C\xE3\x81\xA7"));
    std::string tEXt = Chunk("tEXt", std::string("Comment") + '\0' + "plain");
    std::string strayRows = Chunk("IDAT", Deflate(std::string(31, '\0')));
    struct Case {
        const char *name;
        std::string bytes;
        const char *texts;    // as PIL prints them; nullptr: refused
        const char *refusal;  // the message of a refused file
    } cases[] = {
        {"ztxt", after(zTxt), "[('Comment', 'after the rows')]", nullptr},
        {"itxt", after(iTxt), "[('Title', '\xE5\xBE\x8C\xE3\x81\xA7')]", nullptr},
        {"ztxt-twice", after(tEXt + zTxt + zTxt), "[('Comment', 'after the rows')]", nullptr},
        // An animation's reader passes over its first frame's data the same way.
        {"apng-ztxt", before(animation, zTxt), "[('Comment', 'after the rows')]", nullptr},
        // libpng passes over image data after other chunks with a warning.
        {"stray-idat", after(tEXt + strayRows), "[('Comment', 'plain')]", nullptr},
        {"stray-idat-bad-crc", after(tEXt + Chunk("IDAT", "xyz", false)), nullptr, "damaged PNG: IDAT: CRC error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = Write(std::string(c.name) + ".png", c.bytes);
        if (c.texts == nullptr) {
            ExpectRefused(in, {}, c.refusal);
            ExpectRefused(in, {"--recompress"}, c.refusal);
            continue;
        }
        std::string kept = dir + c.name + "-kept.png", recompressed = dir + c.name + "-recompressed.png";
        CommandResult run = Run({in, "-o", kept});
        ASSERT_EQ(run.status, 0) << run.err;
        run = Run({in, "-o", recompressed, "--recompress"});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string seen = PilTextsAndPixels(kept);
        EXPECT_EQ(seen.substr(0, seen.rfind(' ')), c.texts) << seen;
        EXPECT_EQ(seen, PilTextsAndPixels(recompressed));
    }
}

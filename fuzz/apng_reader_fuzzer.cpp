// Fuzzes the animated PNG reader and writer: the input is read as a file,
// frame by frame, within small limits (2^20 canvas pixels, 2^22 frames x
// canvas pixels). Whatever the bytes, the reader refuses them with a message
// of a reader's kinds of failure (damage, a limit, memory), or gives every
// frame and the metadata; then the frames are written as an animation, and
// that file, read again, gives the same frames, delays and loop count.
// Unless the input's last byte is odd, its chunks' CRCs are made right
// before it is read, so that mutations reach the frames instead of stopping
// at the CRC check.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/run_checks.h"
#include "host/animation/animation.h"
#include "host/png/apng_reader.h"
#include "host/png/apng_writer.h"

// As the image-file fuzzer: a machine that refuses any single allocation
// above 64 MB, so that a huge declared chunk costs nothing under ASan.
extern "C" const char *__asan_default_options(void) {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

static const long long kMaxPixels = 1 << 20;
static const long long kMaxAnimationPixels = 1 << 22;

struct Frames {
    AnimationInfo info;
    std::vector<std::vector<unsigned char>> canvases;
    std::vector<FrameDelay> delays;
    ImageMetadata metadata;
};

static bool ReadFrames(FILE *file, Frames *frames, Failure *failure) {
    std::unique_ptr<AnimationReader> reader = NewApngReader();
    if (!reader->Open(file, kMaxPixels, kMaxAnimationPixels, &frames->info, failure)) return false;
    const AnimationInfo &info = frames->info;
    FUZZ_CHECK(info.width > 0 && info.height > 0 && static_cast<long long>(info.width) * info.height <= kMaxPixels,
               "a canvas of %d x %d passed the limit", info.width, info.height);
    size_t bytes = static_cast<size_t>(info.width) * info.height * 4 * info.sampleBytes;
    for (;;) {
        const unsigned char *canvas = nullptr;
        FrameDelay delay;
        FrameSource source;
        bool end = false;
        if (!reader->NextFrame(&canvas, &delay, &source, &end, failure)) {
            if (!end) return false;
            break;
        }
        FUZZ_CHECK(source.x >= 0 && source.y >= 0 && source.x + source.width <= info.width &&
                       source.y + source.height <= info.height,
                   "a frame lies outside the canvas");
        FUZZ_CHECK(delay.denominator > 0, "a delay of denominator %d", delay.denominator);
        frames->canvases.emplace_back(canvas, canvas + bytes);
        frames->delays.push_back(delay);
    }
    FUZZ_CHECK(static_cast<int>(frames->canvases.size()) == info.frameCount, "%zu frames where %d were declared",
               frames->canvases.size(), info.frameCount);
    return reader->Finish(&frames->metadata, failure);
}

static void WriteFrames(FILE *file, const Frames &frames) {
    std::unique_ptr<AnimationWriter> writer = NewApngWriter();
    Failure failure;
    // The metadata is the still writer's, which may refuse what libpng read
    // (a text's keyword it would not write); the image file fuzzer has it.
    FUZZ_CHECK(writer->Open(file, frames.info, ImageMetadata(), 90, true, &failure), "cannot open: %s",
               failure.message.c_str());
    for (size_t f = 0; f < frames.canvases.size(); f++)
        FUZZ_CHECK(writer->AddFrame(frames.canvases[f].data(), frames.delays[f], nullptr, &failure),
                   "cannot write frame %zu: %s", f, failure.message.c_str());
    FUZZ_CHECK(writer->Finish(&failure), "cannot finish: %s", failure.message.c_str());
}

// Each whole chunk after the signature gets the CRC of its type and data.
static void MakeCrcsRight(std::vector<unsigned char> &bytes) {
    size_t at = 8;
    while (at + 12 <= bytes.size()) {
        uint32_t length = static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
                          static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
        if (length > bytes.size() - at - 12) break;
        uLong crc = crc32(0, bytes.data() + at + 4, static_cast<uInt>(length + 4));
        for (int i = 0; i < 4; i++) bytes[at + 8 + length + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<unsigned char> bytes(data, data + size);
    if (size > 0 && data[size - 1] % 2 == 0) MakeCrcsRight(bytes);
    FILE *input = tmpfile();
    FUZZ_CHECK(input != nullptr, "cannot make a file");
    if (size > 0) fwrite(bytes.data(), 1, size, input);
    rewind(input);
    Frames frames;
    Failure failure;
    bool read = ReadFrames(input, &frames, &failure);
    fclose(input);
    if (!read) {
        FUZZ_CHECK(!failure.message.empty(), "a failure without a message");
        FUZZ_CHECK(failure.kind == FAILURE_BAD_INPUT || failure.kind == FAILURE_TOO_LARGE ||
                       failure.kind == FAILURE_OUT_OF_MEMORY,
                   "a failure of kind %d: %s", static_cast<int>(failure.kind), failure.message.c_str());
        return 0;
    }
    FILE *output = tmpfile();
    FUZZ_CHECK(output != nullptr, "cannot make a file");
    WriteFrames(output, frames);
    rewind(output);
    Frames again;
    bool reread = ReadFrames(output, &again, &failure);
    fclose(output);
    FUZZ_CHECK(reread, "our own output is refused: %s", failure.message.c_str());
    FUZZ_CHECK(again.info.loopCount == frames.info.loopCount, "the loop count changed");
    FUZZ_CHECK(again.canvases.size() == frames.canvases.size(), "the frame count changed");
    for (size_t f = 0; f < frames.canvases.size(); f++) {
        FUZZ_CHECK(again.canvases[f] == frames.canvases[f], "frame %zu changed", f);
        // Delays fit 16 bits: the same time, as near as those can give it.
        double before = static_cast<double>(frames.delays[f].numerator) / frames.delays[f].denominator;
        double after = static_cast<double>(again.delays[f].numerator) / again.delays[f].denominator;
        FUZZ_CHECK(before == after, "frame %zu's delay changed", f);
    }
    return 0;
}

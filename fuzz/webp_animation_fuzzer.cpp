// Fuzzes the animated WebP reader and writer (host/webp/webp_animation.h):
// the input is written as a file and read frame by frame, within a canvas of
// 2^20 pixels and 2^22 for all its frames. Whatever the bytes, the file is
// either refused with a message (as damaged, too large, or short of memory)
// or gives the frames it declared, each a whole canvas. A file read whole is
// written again, lossless, and read back (or refused, for a canvas whose
// side is longer than a WebP frame's): the same canvases, each with its
// delay (an animation of one frame is written as a still picture, which has
// none), and the same loop count.
#include <unistd.h>
#include <webp/encode.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/run_checks.h"
#include "host/webp/webp_animation.h"

// As the image file fuzzer: a machine that refuses any single allocation
// above 64 MB, which exercises the out-of-memory paths as well.
extern "C" const char *__asan_default_options(void) {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

static const long long kMaxPixels = 1 << 20;
static const long long kMaxAnimationPixels = 1 << 22;

static const std::string &WorkDir(void) { return FuzzWorkDir("roundcorner-fuzz"); }

struct Animation {
    AnimationInfo info;
    std::vector<std::vector<unsigned char>> canvases;
    std::vector<int> delays;  // milliseconds
    ImageMetadata metadata;
};

// Every frame of the file at path; false with *failure when it is refused.
static bool ReadAnimation(const std::string &path, Animation *animation, Failure *failure) {
    FILE *file = fopen(path.c_str(), "rb");
    FUZZ_CHECK(file != nullptr, "cannot open %s", path.c_str());
    bool ok;
    {
        std::unique_ptr<AnimationReader> reader = NewWebpAnimationReader();
        ok = reader->Open(file, kMaxPixels, kMaxAnimationPixels, &animation->info, failure);
        size_t canvasBytes = static_cast<size_t>(animation->info.width) * animation->info.height * 4;
        while (ok) {
            const unsigned char *canvas = nullptr;
            FrameDelay delay;
            FrameSource source;
            bool end = false;
            if (!reader->NextFrame(&canvas, &delay, &source, &end, failure)) {
                ok = end;
                break;
            }
            FUZZ_CHECK(canvas != nullptr && delay.denominator == 1000, "a frame without its canvas or delay");
            animation->canvases.emplace_back(canvas, canvas + canvasBytes);
            animation->delays.push_back(delay.numerator);
        }
        ok = ok && reader->Finish(&animation->metadata, failure);
    }
    fclose(file);
    return ok;
}

static void CheckRefusal(const Failure &failure) {
    FUZZ_CHECK(failure.kind == FAILURE_BAD_INPUT || failure.kind == FAILURE_TOO_LARGE ||
                   failure.kind == FAILURE_OUT_OF_MEMORY,
               "refused as failure kind %d: %s", failure.kind, failure.message.c_str());
    FUZZ_CHECK(!failure.message.empty(), "refused without a message");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in = WorkDir() + "in.webp", out = WorkDir() + "out.webp";
    FILE *file = fopen(in.c_str(), "wb");
    FUZZ_CHECK(file != nullptr && fwrite(data, 1, size, file) == size && fclose(file) == 0, "cannot write the input");
    Animation first;
    Failure failure;
    if (!ReadAnimation(in, &first, &failure)) {
        CheckRefusal(failure);
        return 0;
    }
    FUZZ_CHECK(static_cast<int>(first.canvases.size()) == first.info.frameCount, "%zu frames of %d declared",
               first.canvases.size(), first.info.frameCount);
    if (first.canvases.empty()) return 0;

    // A canvas may be wider or taller than a frame, which WebP's writers
    // refuse (the codec table's largest side for WebP).
    bool holdable = first.info.width <= WEBP_MAX_DIMENSION && first.info.height <= WEBP_MAX_DIMENSION;
    file = fopen(out.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write %s", out.c_str());
    bool written;
    {
        std::unique_ptr<AnimationWriter> writer = NewWebpAnimationWriter();
        written = writer->Open(file, first.info, first.metadata, 75, true, &failure);
        for (size_t i = 0; written && i < first.canvases.size(); i++)
            written = writer->AddFrame(first.canvases[i].data(), FrameDelay{first.delays[i], 1000}, nullptr, &failure);
        written = written && writer->Finish(&failure);
    }
    fclose(file);
    FUZZ_CHECK(written || !holdable || failure.kind == FAILURE_OUT_OF_MEMORY, "cannot write what was read: %s",
               failure.message.c_str());
    FUZZ_CHECK(!written || holdable, "wrote a canvas of %d x %d", first.info.width, first.info.height);
    if (!written) return 0;
    Animation second;
    if (!ReadAnimation(out, &second, &failure)) {
        FUZZ_CHECK(failure.kind == FAILURE_OUT_OF_MEMORY, "cannot read what was written: %s", failure.message.c_str());
        return 0;
    }
    FUZZ_CHECK(second.canvases.size() == first.canvases.size(), "%zu frames written, %zu read back",
               first.canvases.size(), second.canvases.size());
    bool still = first.canvases.size() == 1;
    for (size_t i = 0; i < first.canvases.size(); i++) {
        FUZZ_CHECK(second.canvases[i] == first.canvases[i], "frame %zu comes back changed", i + 1);
        FUZZ_CHECK(still || second.delays[i] == first.delays[i], "frame %zu's delay %d comes back as %d", i + 1,
                   first.delays[i], second.delays[i]);
    }
    FUZZ_CHECK(still || second.info.loopCount == first.info.loopCount, "loop count %d comes back as %d",
               first.info.loopCount, second.info.loopCount);
    return 0;
}

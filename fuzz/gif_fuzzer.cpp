// Fuzzes the GIF room: the input is read frame by frame (an animation of
// more than 2^20 canvas pixels, or 2^24 frame pixels in all, refused as too
// large) and, whatever the bytes, either refused with a message or read
// whole. A file read whole is written back, every frame from the frame
// read, and the copy read again must show the same frames, the same delays
// and the same metadata: the writer's simulation of what a viewer shows
// agrees with the reader's. Nothing may leak (LeakSanitizer).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fuzz/run_checks.h"
#include "host/gif/gif_codec.h"

static const long long kMaxPixels = 1 << 20;
static const long long kMaxAnimationPixels = 1 << 24;

// A file of the given bytes in memory, read as a FILE.
struct MemoryFile {
    FILE *file;
    MemoryFile(const uint8_t *data, size_t size) : file(fmemopen(const_cast<uint8_t *>(data), size, "rb")) {}
    ~MemoryFile() {
        if (file != nullptr) fclose(file);
    }
};

struct Frames {
    AnimationInfo info;
    std::vector<std::vector<unsigned char>> canvases;
    std::vector<FrameDelay> delays;
    std::vector<GifFrame> natives;
    GifScreen screen;
    ImageMetadata metadata;
};

static bool ReadFrames(FILE *file, Frames *frames, Failure *failure) {
    std::unique_ptr<AnimationReader> reader = NewGifReader();
    if (!reader->Open(file, kMaxPixels, kMaxAnimationPixels, &frames->info, failure)) return false;
    size_t bytes = static_cast<size_t>(frames->info.width) * frames->info.height * 4;
    for (;;) {
        const unsigned char *canvas = nullptr;
        FrameDelay delay;
        FrameSource source;
        bool end = false;
        if (!reader->NextFrame(&canvas, &delay, &source, &end, failure)) {
            if (end) break;
            return false;
        }
        frames->canvases.emplace_back(canvas, canvas + bytes);
        frames->delays.push_back(delay);
        frames->natives.push_back(*static_cast<const GifFrame *>(source.native));
        frames->screen = *frames->natives.back().screen;
    }
    return reader->Finish(&frames->metadata, failure);
}

static int FuzzOneInput(const uint8_t *data, size_t size) {
    Frames in;
    Failure failure;
    {
        MemoryFile file(data, size);
        if (file.file == nullptr) return 0;
        if (!ReadFrames(file.file, &in, &failure)) {
            FUZZ_CHECK(!failure.message.empty(), "refused without a message");
            return 0;
        }
    }
    char path[] = "/tmp/roundcorner-gif-fuzz-XXXXXX";
    int descriptor = mkstemp(path);
    FUZZ_CHECK(descriptor >= 0, "cannot make a file");
    FILE *out = fdopen(descriptor, "wb");
    std::unique_ptr<AnimationWriter> writer = NewGifWriter();
    bool written = writer->Open(out, in.info, in.metadata, 90, false, &failure);
    for (size_t i = 0; written && i < in.canvases.size(); i++) {
        in.natives[i].screen = &in.screen;
        FrameSource source;
        source.kind = IMAGE_GIF;
        source.native = &in.natives[i];
        written = writer->AddFrame(in.canvases[i].data(), in.delays[i], &source, &failure);
    }
    written = written && writer->Finish(&failure);
    writer.reset();
    fclose(out);
    FUZZ_CHECK(written, "a file read whole was not written back: %s", failure.message.c_str());
    Frames again;
    FILE *back = fopen(path, "rb");
    bool read = ReadFrames(back, &again, &failure);
    fclose(back);
    unlink(path);
    FUZZ_CHECK(read, "the copy does not read: %s", failure.message.c_str());
    FUZZ_CHECK(again.canvases.size() == in.canvases.size(), "%zu frames, not %zu", again.canvases.size(),
               in.canvases.size());
    for (size_t i = 0; i < in.canvases.size(); i++) {
        FUZZ_CHECK(again.canvases[i] == in.canvases[i], "frame %zu shows otherwise", i);
        FUZZ_CHECK(again.delays[i].numerator == in.delays[i].numerator, "frame %zu's delay changed", i);
    }
    FUZZ_CHECK(again.info.loopCount == in.info.loopCount || in.canvases.size() == 1, "the loop count changed");
    FUZZ_CHECK(again.metadata.gif.comments == in.metadata.gif.comments && again.metadata.gif.icc == in.metadata.gif.icc,
               "the comments or the profile changed");
    return 0;
}

// giflib's allocations and the frames' fail as std::bad_alloc ends the input
// as a refusal would.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        return FuzzOneInput(data, size);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// Animations (GIF, APNG, animated WebP) through roundcorners, end to end:
// inputs made with PIL, outputs read back with PIL frame by frame as a viewer
// shows them (tests/host/animation_frames.py), so that nothing checked here
// is read with roundcorners' own readers. Every frame keeps its delay, the
// loop count and the canvas; its corners are painted (or made transparent)
// exactly as the still road paints a picture of that size, and its middle is
// the input's; damage and a frames x canvas past the limit are refused with
// nothing written.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/memory_budget.h"
#include "tests/host/test_files.h"
#include "tests/native/test_dir.h"

namespace {

const std::string kFrames = ROUNDCORNERS_SOURCE_DIR "/tests/host/animation_frames.py";
static const int kWidth = 48, kHeight = 32, kFrameCount = 4, kLoop = 2;

static int Shell(const std::string &command) { return system(command.c_str()); }

// An animation as PIL shows it.
struct Shown {
    int width = 0, height = 0, plays = 0;  // plays: how many times it is played, 0 for ever
    std::vector<int> delays;
    std::vector<std::string> frames;  // 8-bit RGBA, the whole canvas
    const unsigned char *Pixel(int frame, int x, int y) const {
        return reinterpret_cast<const unsigned char *>(frames[frame].data()) + 4 * (y * width + x);
    }
};

static Shown ReadShown(const std::string &path, const std::string &dir) {
    Shown shown;
    Shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    EXPECT_EQ(Shell("/usr/bin/python3 '" + kFrames + "' read '" + path + "' '" + dir + "'"), 0) << path;
    std::ifstream info(dir + "/info");
    int count = 0;
    info >> shown.width >> shown.height >> shown.plays >> count;
    for (int i = 0; i < count; i++) {
        int delay = 0;
        info >> delay;
        shown.delays.push_back(delay);
        shown.frames.push_back(ReadBytes(dir + "/" + std::to_string(i) + ".rgba"));
    }
    return shown;
}

enum Corners { PAINTED, TRANSPARENT };

struct AnimationCase {
    const char *name;
    const char *kind;   // animation_frames.py's: gif, png, webp, webp-lossy
    bool alpha;         // the frames have transparent pixels
    std::vector<std::string> options;
    const char *output; // the output's extension
    int box;            // each corner's box: outside them every pixel is the input's
    Corners corners;
    int tolerance;      // in the middle: 0 where both kinds are lossless
    // Each frame is what the still road makes of the frame as a PNG (the
    // output holds any colour: not GIF).
    bool asStill;
};

void PrintTo(const AnimationCase &c, std::ostream *out) { *out << c.name; }

static std::string Extension(const std::string &kind) { return kind == "webp-lossy" ? "webp" : kind; }

class AnimationTest : public SettingsDirTest {
  protected:
    CommandResult Run(std::vector<std::string> arguments) {
        arguments.push_back("--settings-dir");
        arguments.push_back(dir);
        return RunRoundCorners(arguments);
    }
    std::string Make(const std::string &kind, bool alpha, const std::string &name) {
        std::string path = dir + name + "." + Extension(kind);
        EXPECT_EQ(Shell("/usr/bin/python3 '" + kFrames + "' make " + kind + " '" + path + "' " +
                        std::to_string(kWidth) + " " + std::to_string(kHeight) + " " +
                        std::to_string(kFrameCount) + " " + std::to_string(kLoop) + " " + (alpha ? "1" : "0")),
                  0);
        return path;
    }
    // Frame i of shown, alone as an RGBA PNG, rounded by the still road with
    // options, as PIL shows the result.
    // --format aside: the still picture is written as PNG.
    std::string StillRounded(const Shown &shown, int i, const std::vector<std::string> &options) {
        std::string raw = dir + "still.rgba", png = dir + "still.png", rounded = dir + "still-round.png";
        std::ofstream(raw, std::ios::binary) << shown.frames[i];
        Shell("/usr/bin/python3 -c \"from PIL import Image; Image.frombytes('RGBA', (" + std::to_string(shown.width) +
              "," + std::to_string(shown.height) + "), open('" + raw + "','rb').read()).save('" + png + "')\"");
        std::vector<std::string> arguments = {png, "-o", rounded};
        for (size_t o = 0; o < options.size(); o++)
            if (options[o] == "--format") o++;
            else arguments.push_back(options[o]);
        EXPECT_EQ(Run(arguments).status, 0);
        return ReadShown(rounded, dir + "still").frames.at(0);
    }
};

// Whether the pixel is outside every corner's box.
static bool InMiddle(int x, int y, int width, int height, int box) {
    bool left = x < box, right = x >= width - box, top = y < box, bottom = y >= height - box;
    return !((left || right) && (top || bottom));
}

// "" when frame f's pixels that box leaves (all, for 0) are the same in a
// and b (the colour under a pixel transparent in both does not count), else
// the first place they are not. With a tolerance (lossy kinds) their mean
// difference is at most that.
static std::string FrameDifference(const Shown &a, const Shown &b, size_t f, int box, int tolerance = 0) {
    long long sum = 0, count = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
            if (box > 0 && !InMiddle(x, y, a.width, a.height, box)) continue;
            const unsigned char *p = a.Pixel(f, x, y), *q = b.Pixel(f, x, y);
            if (p[3] == 0 && q[3] == 0) continue;
            for (int c = 0; c < 4; c++, count++) {
                sum += abs(p[c] - q[c]);
                if (tolerance == 0 && p[c] != q[c])
                    return "frame " + std::to_string(f) + ", x " + std::to_string(x) + ", y " + std::to_string(y) +
                           ", channel " + std::to_string(c) + ": " + std::to_string(p[c]) + " against " +
                           std::to_string(q[c]);
            }
        }
    if (count > 0 && sum > tolerance * count)
        return "frame " + std::to_string(f) + ": a mean difference of " + std::to_string(double(sum) / count);
    return "";
}

static std::string MiddleDifference(const Shown &in, const Shown &out, int box, int tolerance) {
    for (size_t f = 0; f < in.frames.size() && f < out.frames.size(); f++) {
        std::string difference = FrameDifference(in, out, f, box, tolerance);
        if (!difference.empty()) return difference;
    }
    return "";
}

// "" when the outermost pixel of every corner of every frame is the
// background (#203040, with the input's alpha) or transparent. A lossy
// kind's corner may drift from the background by three times the mean
// difference allowed in the middle: its chroma is coded at half resolution,
// over a block that reaches into the picture.
static std::string CornerDifference(const Shown &in, const Shown &out, Corners corners, int tolerance) {
    tolerance *= 3;
    const int xs[] = {0, in.width - 1}, ys[] = {0, in.height - 1};
    for (size_t f = 0; f < out.frames.size(); f++)
        for (int y : ys)
            for (int x : xs) {
                const unsigned char *p = out.Pixel(f, x, y);
                bool right = corners == TRANSPARENT
                                 ? p[3] == 0
                                 : (abs(p[3] - in.Pixel(f, x, y)[3]) <= tolerance &&
                                    (p[3] == 0 || (abs(p[0] - 0x20) <= tolerance && abs(p[1] - 0x30) <= tolerance &&
                                                   abs(p[2] - 0x40) <= tolerance)));
                if (!right)
                    return "frame " + std::to_string(f) + ", corner at " + std::to_string(x) + "," +
                           std::to_string(y) + ": " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                           std::to_string(p[2]) + " " + std::to_string(p[3]);
            }
    return "";
}

class AnimationCaseTest : public AnimationTest, public ::testing::WithParamInterface<AnimationCase> {};

TEST_P(AnimationCaseTest, EveryFrameIsRoundedAndTheTimingKept) {
    const AnimationCase &c = GetParam();
    std::string input = Make(c.kind, c.alpha, "in");
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--background", "#203040"});
    std::string output = dir + "out." + c.output;
    std::vector<std::string> arguments = {input, "-o", output};
    arguments.insert(arguments.end(), options.begin(), options.end());
    CommandResult run = Run(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    Shown in = ReadShown(input, dir + "in-frames");
    ASSERT_EQ(in.frames.size(), static_cast<size_t>(kFrameCount));
    // Our own output goes round once more, as any input does.
    std::string again = dir + "again." + c.output;
    arguments = {output, "-o", again};
    arguments.insert(arguments.end(), options.begin(), options.end());
    run = Run(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string &path : {output, again}) {
        SCOPED_TRACE(path);
        Shown out = ReadShown(path, dir + "out-frames");
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.height, in.height);
        EXPECT_EQ(out.plays, in.plays);
        EXPECT_EQ(out.delays, in.delays);
        ASSERT_EQ(out.frames.size(), in.frames.size());
        EXPECT_EQ(MiddleDifference(in, out, c.box, c.tolerance), "");
        EXPECT_EQ(CornerDifference(in, out, c.corners, c.tolerance), "");
        if (!c.asStill || path != output) continue;
        for (int f = 0; f < kFrameCount; f++) {
            Shown still = out;
            still.frames[f] = StillRounded(in, f, options);
            EXPECT_EQ(FrameDifference(still, out, f, 0), "");
        }
    }
}

static const AnimationCase kAnimationCases[] = {
    {"WebpToWebp", "webp", true, {"--radius", "10"}, "webp", 10, PAINTED, 0, true},
    {"WebpTransparent", "webp", false, {"--radius", "10", "--transparent"}, "webp", 10, TRANSPARENT, 0, true},
    {"LossyWebp", "webp-lossy", false, {"--radius", "10"}, "webp", 10, PAINTED, 8, false},
    {"ApngToApng", "png", true, {"--radius", "10"}, "png", 10, PAINTED, 0, true},
    {"ApngPerCornerMaxAndPercent", "png", false, {"--radius", "max,25%,10,12"}, "png", 16, PAINTED, 0, true},
    {"ApngCssCorners", "png", false, {"--radius", "12 / 8", "--corner-shape", "squircle"}, "png", 12, PAINTED, 0,
     true},
    {"GifToGif", "gif", false, {"--radius", "10"}, "gif", 10, PAINTED, 0, false},
    {"GifTransparent", "gif", true, {"--radius", "10", "--transparent"}, "gif", 10, TRANSPARENT, 0, false},
    {"GifToWebp", "gif", false, {"--radius", "10", "--format", "webp"}, "webp", 10, PAINTED, 0, true},
    {"GifToApng", "gif", true, {"--radius", "10"}, "png", 10, PAINTED, 0, true},
    {"WebpToGif", "webp", false, {"--radius", "10"}, "gif", 10, PAINTED, 0, false},
    {"ApngToWebp", "png", true, {"--radius", "10", "--transparent"}, "webp", 10, TRANSPARENT, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, AnimationCaseTest, ::testing::ValuesIn(kAnimationCases),
                         [](const ::testing::TestParamInfo<AnimationCase> &info) { return info.param.name; });

// A still kind takes the first frame, and says so.
TEST_F(AnimationTest, AStillKindTakesTheFirstFrameAndSaysSo) {
    for (const char *kind : {"webp", "png", "gif"}) {
        SCOPED_TRACE(kind);
        std::string input = Make(kind, false, std::string("in-") + kind);
        std::string output = dir + "first-" + kind + ".jpg";
        CommandResult run = Run({input, "-o", output, "--radius", "10", "--background", "#203040"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(": an animation of 4 frames: only its first frame is written as JPEG"),
                  std::string::npos)
            << run.err;
        Shown in = ReadShown(input, dir + "in-frames"), out = ReadShown(output, dir + "out-frames");
        ASSERT_EQ(out.frames.size(), 1u);
        in.frames.resize(1);
        EXPECT_EQ(MiddleDifference(in, out, 10, 8), "");
    }
}

struct RefusalCase {
    const char *name;
    const char *kind;
    // The input cut after this share of its bytes (1: whole).
    double kept;
    std::vector<std::string> options;
    const char *output;  // the output's extension
    const char *message;
    // Damage done to the input after the cut, if any.
    void (*damage)(std::string &bytes) = nullptr;
};

// The last frame's lossless data made nonsense, past its header, so that
// the file's chunks and every frame's header still read as whole: found only
// once the frames before it have been written.
static void DamageLastWebpFrame(std::string &bytes) {
    size_t last = bytes.rfind("VP8L");
    ASSERT_NE(last, std::string::npos);
    size_t size = static_cast<unsigned char>(bytes[last + 4]) | static_cast<unsigned char>(bytes[last + 5]) << 8;
    size_t data = last + 8;
    for (size_t i = data + 5; i < data + size && i < bytes.size(); i++) bytes[i] = static_cast<char>(0xFF);
}

// The names of the output's temporaries (".out.*") left in dir.
static std::string TemporariesIn(const std::string &dir) {
    std::string names;
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) return "cannot list " + dir;
    while (const dirent *entry = readdir(listing))
        if (strncmp(entry->d_name, ".out.", 5) == 0) names += std::string(entry->d_name) + " ";
    closedir(listing);
    return names;
}

void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

class AnimationRefusalTest : public AnimationTest, public ::testing::WithParamInterface<RefusalCase> {};

// Refused with status 1, its reason said, and nothing written.
TEST_P(AnimationRefusalTest, IsRefusedAndNothingIsWritten) {
    const RefusalCase &c = GetParam();
    std::string input = Make(c.kind, false, "in");
    std::string bytes = ReadBytes(input);
    bytes.resize(bytes.size() * c.kept);
    if (c.damage != nullptr) c.damage(bytes);
    std::ofstream(input, std::ios::binary | std::ios::trunc) << bytes;
    std::string output = dir + "out." + c.output;
    std::vector<std::string> arguments = {input, "-o", output, "--radius", "10"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    CommandResult run = Run(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    FILE *written = fopen(output.c_str(), "rb");
    EXPECT_EQ(written, nullptr);
    if (written != nullptr) fclose(written);
    // Nor the temporary the frames were being written to.
    EXPECT_EQ(TemporariesIn(dir), "");
}

// 4 frames of 48 x 32: 6144 pixels.
static const RefusalCase kRefusalCases[] = {
    {"TruncatedGif", "gif", 0.7, {}, "gif", "damaged GIF"},
    {"TruncatedApng", "png", 0.7, {}, "png", "damaged PNG"},
    {"TruncatedWebp", "webp", 0.7, {}, "webp", "WebP"},
    {"TruncatedGifAsJpeg", "gif", 0.7, {}, "jpg", "damaged GIF"},
    {"WebpLastFrameDamaged", "webp", 1, {}, "webp", "damaged WebP: frame 4 cannot be decoded", DamageLastWebpFrame},
    {"WebpLastFrameDamagedAsGif", "webp", 1, {}, "gif", "damaged WebP: frame 4 cannot be decoded",
     DamageLastWebpFrame},
    {"GifPastTheLimit", "gif", 1, {"--max-animation-pixels", "6143"}, "gif",
     "the animation reaches 4 frames of 48 x 32 pixels, more than --max-animation-pixels 6143 allows"},
    {"ApngPastTheLimit", "png", 1, {"--max-animation-pixels", "6143"}, "png", "--max-animation-pixels 6143"},
    {"WebpPastTheLimit", "webp", 1, {"--max-animation-pixels", "6143"}, "webp", "--max-animation-pixels 6143"},
    {"PastTheLimitAsJpeg", "gif", 1, {"--max-animation-pixels", "6143"}, "jpg", "--max-animation-pixels 6143"},
};

INSTANTIATE_TEST_SUITE_P(Animations, AnimationRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// Two animations rounded at once (--jobs 2) under a budget that holds all
// one job holds at once (the reader's canvases, the frame as painted, the
// band, the writer's canvases) but not two: each job reserves it all before
// it holds any, so one waits for the other to end, rather than each holding
// part and waiting for the rest for ever. Run in a child, which a wait that
// never ends would leave behind.
TEST_F(AnimationTest, TwoAtOnceUnderATightBudgetBothFinish) {
    const int width = 600, height = 400;
    std::vector<std::string> inputs;
    for (const char *name : {"a", "b"}) {
        inputs.push_back(dir + name + ".gif");
        ASSERT_EQ(Shell("/usr/bin/python3 '" + kFrames + "' make gif '" + inputs.back() + "' " +
                        std::to_string(width) + " " + std::to_string(height) + " 4 0 0"),
                  0);
    }
    std::string out = dir + "out/";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A GIF job holds 39 bytes a pixel at most: two canvases read, one
        // painted, a band of every row and five canvases written.
        SetImageMemoryBudget(static_cast<size_t>(42) * width * height);
        _exit(Run({inputs[0], inputs[1], "--out-dir", out, "--jobs", "2", "--radius", "40"}).status);
    }
    int status = 0;
    for (int waited = 0; waited < 600 && waitpid(child, &status, WNOHANG) == 0; waited++) usleep(100000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the two jobs waited for each other";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char *name : {"a.gif", "b.gif"}) EXPECT_FALSE(ReadBytes(out + name).empty()) << name;
}

// At the limit exactly, and with none, an animation is rounded.
TEST_F(AnimationTest, AnAnimationAtTheLimitIsRounded) {
    std::string input = Make("webp", false, "in");
    for (const char *limit : {"6144", "0"}) {
        CommandResult run = Run({input, "-o", dir + "out.webp", "--radius", "10", "--max-animation-pixels", limit});
        EXPECT_EQ(run.status, 0) << limit << ": " << run.err;
    }
}

}  // namespace

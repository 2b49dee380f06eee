// GIF files for the host's tests, written and read with giflib directly
// (not through the host's own codec), and read by PIL, which composes the
// frames on its own.
#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct TestGifFrame {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint32_t> palette;  // a local palette, 0xRRGGBB, a power of two long; empty: the global one
    int transparent = -1;
    int disposal = 0;
    int delay = 0;  // hundredths
    bool interlaced = false;
    bool control = true;                 // with a graphics control extension
    std::vector<unsigned char> indices;  // width x height, top row first
};

struct TestGif {
    int width = 0, height = 0;
    std::vector<uint32_t> palette;  // the global palette; empty: none
    int background = 0;
    int repeats = -1;  // the loop extension's count; -1: none
    std::vector<std::string> comments;
    std::string xmp, icc;
    std::vector<TestGifFrame> frames;
};

// A frame of width x height whose index at (x, y) is index(x, y).
template <typename Index>
TestGifFrame PatternFrame(int x, int y, int width, int height, Index index) {
    TestGifFrame frame;
    frame.x = x;
    frame.y = y;
    frame.width = width;
    frame.height = height;
    for (int row = 0; row < height; row++)
        for (int column = 0; column < width; column++)
            frame.indices.push_back(static_cast<unsigned char>(index(column, row)));
    return frame;
}

inline int AppendBytes(GifFileType *gif, const GifByteType *bytes, int count) {
    static_cast<std::string *>(gif->UserData)->append(reinterpret_cast<const char *>(bytes), count);
    return count;
}

inline ColorMapObject *TestMap(const std::vector<uint32_t> &palette) {
    if (palette.empty()) return nullptr;
    std::vector<GifColorType> colours;
    for (uint32_t colour : palette)
        colours.push_back({static_cast<GifByteType>(colour >> 16), static_cast<GifByteType>(colour >> 8),
                           static_cast<GifByteType>(colour)});
    return GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
}

// The file's bytes. The XMP packet is spliced in raw as that extension
// stores it: the packet's own bytes, then 0x01, 0xFF down to 0x00, then the
// terminator.
inline std::string EncodeGif(const TestGif &image) {
    std::string bytes;
    int error = 0;
    GifFileType *gif = EGifOpen(&bytes, AppendBytes, &error);
    EXPECT_NE(gif, nullptr);
    EGifSetGifVersion(gif, true);
    ColorMapObject *global = TestMap(image.palette);
    EXPECT_EQ(EGifPutScreenDesc(gif, image.width, image.height, 8, image.background, global), GIF_OK);
    GifFreeMapObject(global);
    if (image.repeats >= 0) {
        unsigned char loop[3] = {1, static_cast<unsigned char>(image.repeats & 0xFF),
                                 static_cast<unsigned char>(image.repeats >> 8)};
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
        EGifPutExtensionBlock(gif, 3, loop);
        EGifPutExtensionTrailer(gif);
    }
    for (const std::string &comment : image.comments) EGifPutComment(gif, comment.c_str());
    if (!image.icc.empty()) {
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(gif, 11, "ICCRGBG1012");
        for (size_t at = 0; at < image.icc.size(); at += 255) {
            std::string part = image.icc.substr(at, 255);
            EGifPutExtensionBlock(gif, static_cast<int>(part.size()), part.data());
        }
        EGifPutExtensionTrailer(gif);
    }
    if (!image.xmp.empty()) {
        bytes += std::string("\x21\xFF\x0BXMP DataXMP", 14) + image.xmp + '\x01';
        for (int value = 0xFF; value >= 0; value--) bytes += static_cast<char>(value);
        bytes += '\0';
    }
    for (const TestGifFrame &frame : image.frames) {
        if (frame.control) {
            GraphicsControlBlock control = {frame.disposal, false, frame.delay, frame.transparent};
            GifByteType block[4];
            EGifGCBToExtension(&control, block);
            EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block), GIF_OK);
        }
        ColorMapObject *local = TestMap(frame.palette);
        EXPECT_EQ(EGifPutImageDesc(gif, frame.x, frame.y, frame.width, frame.height, frame.interlaced, local),
                  GIF_OK);
        GifFreeMapObject(local);
        std::vector<unsigned char> line(static_cast<size_t>(frame.width));
        static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < (frame.interlaced ? 4 : 1); pass++)
            for (int row = frame.interlaced ? kStart[pass] : 0; row < frame.height;
                 row += frame.interlaced ? kStep[pass] : 1) {
                std::copy_n(&frame.indices[static_cast<size_t>(row) * frame.width], frame.width, line.begin());
                EXPECT_EQ(EGifPutLine(gif, line.data(), frame.width), GIF_OK);
            }
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    return bytes;
}

inline void WriteGifBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file read with giflib's DGifSlurp: every frame's descriptor, indices
// (top row first) and graphics control block.
struct SlurpedFrame {
    int x, y, width, height;
    bool interlaced;
    bool localPalette;
    GraphicsControlBlock control;
    std::vector<unsigned char> indices;
};

inline bool SlurpGif(const std::string &path, std::vector<SlurpedFrame> *frames, std::string *error) {
    int code = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &code);
    if (gif == nullptr) return *error = GifErrorString(code), false;
    if (DGifSlurp(gif) != GIF_OK) {
        *error = GifErrorString(gif->Error);
        DGifCloseFile(gif, &code);
        return false;
    }
    for (int i = 0; i < gif->ImageCount; i++) {
        const SavedImage &image = gif->SavedImages[i];
        SlurpedFrame frame = {image.ImageDesc.Left, image.ImageDesc.Top, image.ImageDesc.Width,
                              image.ImageDesc.Height, image.ImageDesc.Interlace, image.ImageDesc.ColorMap != nullptr,
                              {0, false, 0, -1}, {}};
        DGifSavedExtensionToGCB(gif, i, &frame.control);
        size_t pixels = static_cast<size_t>(frame.width) * frame.height;
        frame.indices.assign(image.RasterBits, image.RasterBits + pixels);
        // DGifSlurp puts an interlaced frame's rows in order itself.
        frames->push_back(frame);
    }
    DGifCloseFile(gif, &code);
    return true;
}

// Every frame as PIL composes it, RGBA, a transparent pixel all zero; false
// when PIL cannot read the file.
inline bool PilFrames(const std::string &path, const std::string &dir, std::vector<std::vector<unsigned char>> *frames,
                      int *width, int *height) {
    std::string script = dir + "pil_frames.py", raw = dir + "pil_frames.raw", out = dir + "pil_frames.txt";
    std::ofstream(script) << "import sys\n"
                             "from PIL import Image\n"
                             "im = Image.open(sys.argv[1])\n"
                             "out = open(sys.argv[2], 'wb')\n"
                             "n = 0\n"
                             "while True:\n"
                             "    data = bytearray(im.convert('RGBA').tobytes())\n"
                             "    for i in range(0, len(data), 4):\n"
                             "        if data[i + 3] == 0: data[i:i + 4] = b'\\0\\0\\0\\0'\n"
                             "    out.write(data)\n"
                             "    n += 1\n"
                             "    try: im.seek(im.tell() + 1)\n"
                             "    except EOFError: break\n"
                             "print(n, im.size[0], im.size[1])\n";
    std::string command = "/usr/bin/python3 '" + script + "' '" + path + "' '" + raw + "' > '" + out + "'";
    if (system(command.c_str()) != 0) return false;
    int count = 0;
    std::ifstream(out) >> count >> *width >> *height;
    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t size = static_cast<size_t>(*width) * *height * 4;
    if (count <= 0 || bytes.size() != size * count) return false;
    for (int i = 0; i < count; i++) frames->emplace_back(bytes.begin() + i * size, bytes.begin() + (i + 1) * size);
    return true;
}

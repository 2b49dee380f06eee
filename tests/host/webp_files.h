// WebP files for the command-line host's tests, written and read with
// libwebp directly (not through the host's own codec): still pictures,
// lossless or lossy, with ICC, EXIF and XMP chunks, and animations.
#pragma once

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <string>
#include <vector>

#include "tests/host/image_files.h"

// 8-bit RGB or RGBA, row after row.
struct WebpImage {
    int width = 0, height = 0;
    bool alpha = false;
    std::vector<unsigned char> samples;
    bool lossless = true;       // as written, or as the file's bitstream is
    std::string icc, exif, xmp;  // chunks; empty when none
};

inline int WebpChannels(const WebpImage &image) { return image.alpha ? 4 : 3; }

inline unsigned char *WebpPixel(WebpImage &image, int x, int y) {
    return &image.samples[(static_cast<size_t>(y) * image.width + x) * WebpChannels(image)];
}
inline const unsigned char *WebpPixel(const WebpImage &image, int x, int y) {
    return &image.samples[(static_cast<size_t>(y) * image.width + x) * WebpChannels(image)];
}

// The bitstream alone, lossless (exact) or lossy at quality.
inline std::string EncodeWebp(const WebpImage &image, int quality = 90) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = image.lossless;
    config.exact = image.lossless;
    config.quality = static_cast<float>(quality);
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = image.width;
    picture.height = image.height;
    picture.use_argb = image.lossless;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    int stride = image.width * WebpChannels(image);
    bool imported = image.alpha ? WebPPictureImportRGBA(&picture, image.samples.data(), stride)
                                : WebPPictureImportRGB(&picture, image.samples.data(), stride);
    bool encoded = imported && WebPEncode(&config, &picture);
    std::string bytes = encoded ? std::string(reinterpret_cast<char *>(writer.mem), writer.size) : "";
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&writer);
    EXPECT_TRUE(encoded);
    return bytes;
}

inline void SetWebpChunk(WebPMux *mux, const char *fourcc, const std::string &data) {
    if (data.empty()) return;
    WebPData chunk = {reinterpret_cast<const uint8_t *>(data.data()), data.size()};
    EXPECT_EQ(WebPMuxSetChunk(mux, fourcc, &chunk, 1), WEBP_MUX_OK) << fourcc;
}

inline void WriteWebp(const std::string &path, const WebpImage &image, int quality = 90) {
    std::string bitstream = EncodeWebp(image, quality);
    if (image.icc.empty() && image.exif.empty() && image.xmp.empty()) {
        WriteBytes(path, bitstream);
        return;
    }
    WebPMux *mux = WebPMuxNew();
    WebPData data = {reinterpret_cast<const uint8_t *>(bitstream.data()), bitstream.size()};
    EXPECT_EQ(WebPMuxSetImage(mux, &data, 1), WEBP_MUX_OK);
    SetWebpChunk(mux, "ICCP", image.icc);
    SetWebpChunk(mux, "EXIF", image.exif);
    SetWebpChunk(mux, "XMP ", image.xmp);
    WebPData file = {nullptr, 0};
    EXPECT_EQ(WebPMuxAssemble(mux, &file), WEBP_MUX_OK);
    WriteBytes(path, std::string(reinterpret_cast<const char *>(file.bytes), file.size));
    WebPDataClear(&file);
    WebPMuxDelete(mux);
}

// Two frames of the picture, the second one changed.
inline void WriteAnimatedWebp(const std::string &path, const WebpImage &image) {
    WebPAnimEncoderOptions options;
    ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
    WebPAnimEncoder *encoder = WebPAnimEncoderNew(image.width, image.height, &options);
    ASSERT_NE(encoder, nullptr);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    WebpImage frame = image;
    for (int i = 0; i < 2; i++) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = frame.width;
        picture.height = frame.height;
        picture.use_argb = 1;
        int stride = frame.width * WebpChannels(frame);
        EXPECT_TRUE(frame.alpha ? WebPPictureImportRGBA(&picture, frame.samples.data(), stride)
                                : WebPPictureImportRGB(&picture, frame.samples.data(), stride));
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, i * 100, &config));
        WebPPictureFree(&picture);
        for (unsigned char &sample : frame.samples) sample = static_cast<unsigned char>(255 - sample);
    }
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr));
    WebPData file = {nullptr, 0};
    EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &file));
    WriteBytes(path, std::string(reinterpret_cast<const char *>(file.bytes), file.size));
    WebPDataClear(&file);
    WebPAnimEncoderDelete(encoder);
}

inline std::string WebpChunk(WebPDemuxer *demuxer, const char *fourcc) {
    WebPChunkIterator chunk;
    std::string data;
    if (WebPDemuxGetChunk(demuxer, fourcc, 1, &chunk))
        data.assign(reinterpret_cast<const char *>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    return data;
}

// The picture as RGBA when the file has alpha, else RGB; an empty image
// when it does not decode.
inline WebpImage ReadWebp(const std::string &path) {
    std::string bytes = ReadBytes(path);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(bytes.data());
    WebpImage image;
    WebPBitstreamFeatures features;
    EXPECT_EQ(WebPGetFeatures(data, bytes.size(), &features), VP8_STATUS_OK) << path;
    image.alpha = features.has_alpha;
    image.lossless = features.format == 2;
    uint8_t *pixels = image.alpha ? WebPDecodeRGBA(data, bytes.size(), &image.width, &image.height)
                                  : WebPDecodeRGB(data, bytes.size(), &image.width, &image.height);
    EXPECT_NE(pixels, nullptr) << path;
    if (pixels == nullptr) return WebpImage();
    image.samples.assign(pixels, pixels + static_cast<size_t>(image.width) * image.height * WebpChannels(image));
    WebPFree(pixels);
    WebPData file = {data, bytes.size()};
    WebPDemuxer *demuxer = WebPDemux(&file);
    image.icc = WebpChunk(demuxer, "ICCP");
    image.exif = WebpChunk(demuxer, "EXIF");
    image.xmp = WebpChunk(demuxer, "XMP ");
    WebPDemuxDelete(demuxer);
    return image;
}

inline Image BgrOf(const WebpImage &webp) {
    Image image = BlankImage(webp.width, webp.height);
    for (int y = 0; y < webp.height; y++)
        for (int x = 0; x < webp.width; x++) {
            const unsigned char *s = WebpPixel(webp, x, y);
            unsigned char *p = image.Pixel(x, y);
            p[0] = s[2];
            p[1] = s[1];
            p[2] = s[0];
        }
    return image;
}

// An ICC profile naming its colour space ("RGB " or "GRAY") in a header
// libpng accepts, with one tag and bytes that do not compress to nothing
// (libpng refuses a profile whose chunk is tiny): enough for the host, which
// looks only at the colour space.
inline std::string TestIccProfile(const char *space) {
    std::string profile(1000, '\0');
    profile[2] = 1000 >> 8;
    profile[3] = static_cast<char>(1000 & 0xFF);
    profile.replace(12, 4, "mntr");
    profile.replace(16, 4, space);
    profile.replace(20, 4, "XYZ ");
    profile.replace(36, 4, "acsp");
    const unsigned char d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};  // the PCS illuminant
    profile.replace(68, 12, reinterpret_cast<const char *>(d50), 12);
    profile[131] = 1;  // one tag: "cprt" at 144, 856 bytes
    profile.replace(132, 4, "cprt");
    profile[143] = static_cast<char>(144);
    profile[146] = 856 >> 8;
    profile[147] = static_cast<char>(856 & 0xFF);
    profile.replace(144, 4, "text");
    for (int i = 152; i < 1000; i++) profile[i] = static_cast<char>(i * 7919 % 251);
    return profile;
}

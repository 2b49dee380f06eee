// AVIF and HEIC files for the command-line host's tests, written and read
// with libheif directly (not through the host's own codec): AV1 through
// libaom, HEVC through x265, lossless or lossy, 8 or 10 bits, with an ICC
// profile, EXIF and XMP.
#pragma once

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <string>
#include <vector>

#include "tests/host/image_files.h"

// RGB or RGBA, row after row; 8-bit samples, or 10-bit ones in 0 to 1023.
struct HeifImage {
    int width = 0, height = 0;
    bool alpha = false;
    int bits = 8;
    std::vector<unsigned> samples;
    std::string icc, exif, xmp;  // exif: TIFF data; empty when none
    // Written as irot and imir by libheif, on the picture and on its alpha
    // alike. Not the quarter turns (5 to 8): libheif 1.15 writes their ispe
    // turned too, which the file's readers then take for the coded size.
    heif_orientation orientation = heif_orientation_normal;
};

inline int HeifChannels(const HeifImage &image) { return image.alpha ? 4 : 3; }

// Samples are interleaved row by row, so the index is (y * width + x) * channels + c; for a 4-wide
// RGBA image, x=1, y=2, c=3 gives (8 + 1) * 4 + 3 = 39. Casting y to size_t makes the product run
// in size_t.
inline unsigned &HeifSample(HeifImage &image, int x, int y, int c) {
    return image.samples[(static_cast<size_t>(y) * image.width + x) * HeifChannels(image) + c];
}
inline unsigned HeifSample(const HeifImage &image, int x, int y, int c) {
    return image.samples[(static_cast<size_t>(y) * image.width + x) * HeifChannels(image) + c];
}

// Both the encoder and the decoder use this layout. Above 8 bits each sample takes two
// little-endian bytes. At 8 bits each sample is one byte.
inline heif_chroma HeifChroma(const HeifImage &image) {
    if (image.bits > 8) return image.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE;
    return image.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
}

// This is the libheif writer callback. The user pointer is the std::string that collects the file,
// and each chunk is appended to it. It always reports success.
inline heif_error HeifWriteBytes(heif_context *, const void *data, size_t size, void *bytes) {
    static_cast<std::string *>(bytes)->append(static_cast<const char *>(data), size);
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// The file's bytes: AV1 (AVIF) or HEVC (HEIC); lossless AV1 codes RGB as it is.
inline std::string EncodeHeif(const HeifImage &image, bool avif, bool lossless, int quality = 90) {
    heif_init(nullptr);
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    // A failed lookup is recorded as a test failure, but encoding goes on.
    EXPECT_EQ(heif_context_get_encoder_for_format(context, avif ? heif_compression_AV1 : heif_compression_HEVC,
                                                  &encoder).code,
              heif_error_Ok);
    heif_image *picture = nullptr;
    heif_image_create(image.width, image.height, heif_colorspace_RGB, HeifChroma(image), &picture);
    // The plane's bit depth is taken from image.bits, so 10-bit images get 16-bit storage.
    heif_image_add_plane(picture, heif_channel_interleaved, image.width, image.height, image.bits);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
    int bytesPer = image.bits > 8 ? 2 : 1;
    for (int y = 0; y < image.height; y++)
        for (int i = 0; i < image.width * HeifChannels(image); i++) {
            // The source index runs over the whole row of samples, with i covering width *
            // channels entries.
            unsigned sample = image.samples[static_cast<size_t>(y) * image.width * HeifChannels(image) + i];
            // The destination row starts at stride * y because libheif may pad its rows beyond
            // width * channels * bytesPer.
            uint8_t *out = plane + static_cast<size_t>(stride) * y + i * bytesPer;
            // The low byte is written first to match the _LE chroma. For example, 1023 is written
            // as 0xFF then 0x03.
            out[0] = static_cast<uint8_t>(sample & 0xFF);
            if (bytesPer == 2) out[1] = static_cast<uint8_t>(sample >> 8);
        }
    // The ICC data is attached as a raw "prof" profile.
    if (!image.icc.empty()) heif_image_set_raw_color_profile(picture, "prof", image.icc.data(), image.icc.size());
    heif_encoding_options *options = heif_encoding_options_alloc();
    // This profile is allocated on every call and freed at the end, but only the lossless branch
    // fills it in.
    heif_color_profile_nclx *nclx = heif_nclx_color_profile_alloc();
    options->image_orientation = image.orientation;
    // Lossless output uses 4:4:4 chroma, lossless alpha and RGB_GBR matrix coefficients at full
    // range, so RGB is coded without a colour transform. ReadHeif reports lossless by checking for
    // these same RGB_GBR coefficients.
    if (lossless) {
        heif_encoder_set_lossless(encoder, 1);
        heif_encoder_set_parameter_string(encoder, "chroma", "444");
        heif_encoder_set_parameter_boolean(encoder, "lossless-alpha", 1);
        nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
        nclx->full_range_flag = 1;
        options->output_nclx_profile = nclx;
        heif_image_set_nclx_color_profile(picture, nclx);
    } else {
        heif_encoder_set_lossy_quality(encoder, quality);
        // libheif codes AV1 above 8 bits in a profile where libaom takes
        // 10 bits only as 4:2:2.
        if (avif && image.bits > 8) heif_encoder_set_parameter_string(encoder, "chroma", "422");
    }
    // This silences x265's console output during the tests.
    if (!avif) heif_encoder_set_parameter_string(encoder, "x265:log-level", "none");
    heif_image_handle *handle = nullptr;
    EXPECT_EQ(heif_context_encode_image(context, picture, encoder, options, &handle).code, heif_error_Ok);
    // EXIF and XMP are attached to the encoded image's handle, so they can only be added after
    // heif_context_encode_image.
    if (!image.exif.empty())
        heif_context_add_exif_metadata(context, handle, image.exif.data(), static_cast<int>(image.exif.size()));
    if (!image.xmp.empty())
        heif_context_add_XMP_metadata(context, handle, image.xmp.data(), static_cast<int>(image.xmp.size()));
    std::string bytes;
    // This is writer API version 1. The &bytes passed to heif_context_write is the user pointer
    // that HeifWriteBytes appends to.
    heif_writer writer = {1, HeifWriteBytes};
    EXPECT_EQ(heif_context_write(context, &writer, &bytes).code, heif_error_Ok);
    // Everything allocated above is released in reverse order, once the file has been written into
    // bytes.
    heif_image_handle_release(handle);
    heif_nclx_color_profile_free(nclx);
    heif_encoding_options_free(options);
    heif_image_release(picture);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return bytes;
}

inline void WriteHeif(const std::string &path, const HeifImage &image, bool avif, bool lossless, int quality = 90) {
    WriteBytes(path, EncodeHeif(image, avif, lossless, quality));
}

// Returns the data of the first metadata block of the given type whose content type matches; a
// null contentType accepts any. Only the first 8 block IDs are examined, and the result is an
// empty string when nothing matches.
inline std::string HeifMetadataItem(heif_image_handle *handle, const char *type, const char *contentType) {
    heif_item_id ids[8];
    int count = heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids, 8);
    for (int i = 0; i < count; i++) {
        if (contentType != nullptr && std::string(heif_image_handle_get_metadata_content_type(handle, ids[i])) != contentType)
            continue;
        std::string data(heif_image_handle_get_metadata_size(handle, ids[i]), '\0');
        heif_image_handle_get_metadata(handle, ids[i], &data[0]);
        return data;
    }
    return "";
}

// The picture as stored (10-bit samples at 10 bits), with its metadata; an
// empty image when it does not decode. *lossless: coded as RGB without a
// colour transform.
inline HeifImage ReadHeif(const std::string &path, bool *lossless = nullptr) {
    heif_init(nullptr);
    std::string bytes = ReadBytes(path);
    HeifImage image;
    heif_context *context = heif_context_alloc();
    heif_image_handle *handle = nullptr;
    // Reading without copying requires bytes to outlive the context. Here that holds because the
    // context is freed before the function returns.
    bool read = heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr).code ==
                    heif_error_Ok &&
                heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok;
    EXPECT_TRUE(read) << path;
    // When reading fails, the image returned has zero width and height and no samples.
    if (!read) {
        heif_context_free(context);
        return image;
    }
    image.alpha = heif_image_handle_has_alpha_channel(handle);
    // The luma bit depth sets image.bits, which then chooses the chroma requested from the
    // decoder. This is how 10-bit files are decoded at 10 bits.
    image.bits = heif_image_handle_get_luma_bits_per_pixel(handle);
    heif_image *picture = nullptr;
    EXPECT_EQ(heif_decode_image(handle, &picture, heif_colorspace_RGB, HeifChroma(image), nullptr).code,
              heif_error_Ok);
    // The size is taken from the decoded plane, not from the handle.
    image.width = heif_image_get_width(picture, heif_channel_interleaved);
    image.height = heif_image_get_height(picture, heif_channel_interleaved);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(picture, heif_channel_interleaved, &stride);
    for (int y = 0; y < image.height; y++)
        for (int i = 0; i < image.width * HeifChannels(image); i++) {
            const uint8_t *in = plane + static_cast<size_t>(stride) * y + i * (image.bits > 8 ? 2 : 1);
            // Two bytes are joined little-endian: 0xFF and 0x03 give 1023.
            image.samples.push_back(image.bits > 8 ? static_cast<unsigned>(in[0] | in[1] << 8) : in[0]);
        }
    // Only a raw (ICC) profile fills image.icc.
    if (heif_image_handle_get_raw_color_profile_size(handle) > 0) {
        image.icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
        heif_image_handle_get_raw_color_profile(handle, &image.icc[0]);
    }
    // The Exif item starts with a 4-byte big-endian offset to the TIFF header. Only its low two
    // bytes are used here, and 4 + offset bytes are skipped: bytes 00 00 00 06 skip 10.
    std::string exif = HeifMetadataItem(handle, "Exif", nullptr);
    if (exif.size() >= 4) image.exif = exif.substr(4 + (static_cast<unsigned char>(exif[3]) |
                                                        static_cast<unsigned char>(exif[2]) << 8));
    // XMP is looked up as a "mime" item with content type application/rdf+xml.
    image.xmp = HeifMetadataItem(handle, "mime", "application/rdf+xml");
    heif_color_profile_nclx *nclx = nullptr;
    // *lossless is true only when the nclx profile reads back and its matrix coefficients are
    // RGB_GBR. When lossless is null the profile is never queried, so nclx stays null.
    if (lossless != nullptr)
        *lossless = heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok &&
                    nclx->matrix_coefficients == heif_matrix_coefficients_RGB_GBR;
    if (nclx != nullptr) heif_nclx_color_profile_free(nclx);
    heif_image_release(picture);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return image;
}

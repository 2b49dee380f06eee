/*
 * Reads a WebP file whole into memory, takes its size, alpha, animation and lossless flags from
 * libwebp, and keeps the bytes until the first row is asked for; then the whole picture is decoded
 * into one buffer and rows are copied out of it in order. Writing goes the other way: rows fill
 * one buffer, and only FinishWebpEncoding encodes it, decodes the result back to check it, wraps
 * it in a mux file when there are metadata chunks, and writes it out. Every libwebp call goes
 * through Webp(), after LoadWebpLibrary has succeeded in the open call.
 */
#include "host/webp/webp_codec.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/memory_budget.h"
#include "host/webp/webp_library.h"

struct WebpDecoder {
    std::vector<unsigned char> bytes;   // the file, until the picture is decoded
    WebpHeader header;
    std::vector<unsigned char> pixels;  // the whole picture, row after row
    // Width times 3 for RGB or 4 for RGBA; left at 0 in the empty decoders given for animated or
    // too large files.
    size_t rowBytes = 0;
    // Rows handed out so far; 0 with no pixels yet means the picture still has to be decoded.
    int nextRow = 0;
};

struct WebpEncoder {
    // Not owned: deleting the encoder does not close it.
    FILE *file = nullptr;
    WebpHeader header;
    WebpMetadata metadata;
    int quality = 0;
    std::vector<unsigned char> pixels;
    size_t rowBytes = 0;
    int nextRow = 0;
};

// Any status not listed, such as a suspended or invalid-parameter one, reads as a bad bitstream.
static const char *StatusText(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return kOutOfMemory;
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "a feature libwebp does not support";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the file ends too soon (truncated)";
    default: return "bad bitstream";
    }
}

// A decode that failed: out of memory, or damage.
static bool StatusFailed(VP8StatusCode status, Failure *failure) {
    // Only an allocation failure is reported as out of memory; every other status counts as
    // damaged input.
    return Fail(failure, status == VP8_STATUS_OUT_OF_MEMORY ? FAILURE_OUT_OF_MEMORY : FAILURE_BAD_INPUT,
                StatusText(status));
}

bool ReadWholeWebpFile(FILE *file, std::vector<unsigned char> *bytes, bool *tooLarge, Failure *failure) {
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        *tooLarge = bytes->size() + got > ImageMemoryBudget() / 2;
        if (*tooLarge) return true;
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    // fread gives 0 at the end of the file and on an error alike; ferror tells them apart.
    if (!ferror(file)) return true;
    return Fail(failure, FAILURE_BAD_INPUT, std::string("cannot read the file: ") + strerror(errno));
}

static std::string ChunkOf(WebPDemuxer *demuxer, const char *fourcc) {
    WebPChunkIterator chunk;
    std::string data;
    // Index 1 takes the first chunk with that fourcc; when there is none the string stays empty.
    if (Webp().DemuxGetChunk(demuxer, fourcc, 1, &chunk))
        data.assign(reinterpret_cast<const char *>(chunk.chunk.bytes), chunk.chunk.size);
    Webp().DemuxReleaseChunkIterator(&chunk);
    return data;
}

static void CollectWebpMetadata(const std::vector<unsigned char> &bytes, WebpMetadata *metadata) {
    WebPData data = {bytes.data(), bytes.size()};
    WebPDemuxer *demuxer = Webp().Demux(&data);
    // A file libwebpdemux cannot parse simply carries no metadata; no failure is reported.
    if (demuxer == nullptr) return;
    metadata->icc = ChunkOf(demuxer, "ICCP");
    metadata->exif = ChunkOf(demuxer, "EXIF");
    metadata->xmp = ChunkOf(demuxer, "XMP ");
    Webp().DemuxDelete(demuxer);
}

// The picture, into memory checked against the budget when the file was
// opened.
static bool DecodePicture(WebpDecoder *decoder, Failure *failure) {
    const std::vector<unsigned char> &bytes = decoder->bytes;
    bool alpha = decoder->header.format.model == MODEL_RGBA;
    size_t size = decoder->rowBytes * decoder->header.height;
    decoder->pixels.resize(size);
    WebPDecoderConfig config;
    Webp().InitDecoderConfig(&config);
    // The output mode matches the header's alpha, so each row is exactly rowBytes long.
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    // libwebp decodes straight into pixels at stride rowBytes, with no second copy of the picture.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = decoder->pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(decoder->rowBytes);
    config.output.u.RGBA.size = size;
    VP8StatusCode status = Webp().Decode(bytes.data(), bytes.size(), &config);
    // With external memory the pixels stay the vector's own; this only releases what libwebp
    // allocated besides.
    Webp().FreeDecBuffer(&config.output);
    // Assigning an empty vector frees the file's storage, which clear() would keep, so from here
    // only the picture is held.
    decoder->bytes = std::vector<unsigned char>();
    return status == VP8_STATUS_OK || StatusFailed(status, failure);
}

WebpDecoder *OpenWebpDecoder(FILE *file, WebpHeader *header, WebpMetadata *metadata, Failure *failure) {
    if (LoadWebpLibrary("read", failure) == nullptr) return nullptr;
    std::vector<unsigned char> bytes;
    *header = WebpHeader();
    if (!ReadWholeWebpFile(file, &bytes, &header->tooLarge, failure)) return nullptr;
    // A file beyond half the budget gives an empty decoder, not null, with tooLarge set so the
    // caller can report the size.
    if (header->tooLarge) return new WebpDecoder();
    WebPBitstreamFeatures features;
    VP8StatusCode status = Webp().GetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) {
        StatusFailed(status, failure);
        return nullptr;
    }
    header->width = features.width;
    header->height = features.height;
    header->format = MakePixelFormat(features.has_alpha ? MODEL_RGBA : MODEL_RGB, 8);
    header->animated = features.has_animation != 0;
    // Format 2 is libwebp's code for a lossless (VP8L) bitstream; 1 is lossy.
    header->lossless = features.format == 2;
    size_t rowBytes = static_cast<size_t>(header->width) * (features.has_alpha ? 4 : 3);
    // For example, 4000 x 3000 with alpha is 16000 bytes a row and 48,000,000 bytes in all, too
    // large under any smaller budget.
    header->tooLarge = rowBytes * header->height > ImageMemoryBudget();
    *metadata = WebpMetadata();
    metadata->lossless = header->lossless;
    // Neither case keeps the bytes or reads the chunks; the metadata carries only the lossless
    // flag.
    if (header->animated || header->tooLarge) return new WebpDecoder();
    CollectWebpMetadata(bytes, metadata);
    WebpDecoder *decoder = new WebpDecoder();
    decoder->header = *header;
    decoder->rowBytes = rowBytes;
    // Swapped, not copied, so the file is never held twice.
    decoder->bytes.swap(bytes);
    return decoder;
}

// The picture is decoded when its first row is asked for, so that opening a
// file to read its header costs no more than the file.
bool ReadWebpRow(WebpDecoder *decoder, unsigned char *raw, Failure *failure) {
    if (decoder->nextRow == 0 && decoder->pixels.empty() && !DecodePicture(decoder, failure)) return false;
    // Asking past the last row fails rather than reading beyond the buffer.
    if (decoder->nextRow >= decoder->header.height) {
        Fail(failure, FAILURE_BAD_INPUT, "no more rows");
        return false;
    }
    memcpy(raw, decoder->pixels.data() + decoder->rowBytes * decoder->nextRow++, decoder->rowBytes);
    return true;
}

void CloseWebpDecoder(WebpDecoder *decoder) { delete decoder; }

WebpEncoder *OpenWebpEncoder(FILE *file, const WebpHeader &header, const WebpMetadata &metadata, int quality,
                             Failure *failure) {
    if (LoadWebpLibrary("written", failure) == nullptr) return nullptr;
    // Checked before anything is allocated; libwebp refuses larger pictures anyway.
    if (header.width > WEBP_MAX_DIMENSION || header.height > WEBP_MAX_DIMENSION) {
        Fail(failure, FAILURE_CANNOT_WRITE,
             "WebP holds at most " + std::to_string(WEBP_MAX_DIMENSION) + " x " +
                 std::to_string(WEBP_MAX_DIMENSION) + " pixels");
        return nullptr;
    }
    size_t rowBytes = static_cast<size_t>(header.width) * (header.format.model == MODEL_RGBA ? 4 : 3);
    if (rowBytes * header.height > ImageMemoryBudget()) {
        Fail(failure, FAILURE_CANNOT_WRITE, "the image is too large to hold in memory");
        return nullptr;
    }
    // Held by unique_ptr so that if the resize below throws, the encoder is freed.
    std::unique_ptr<WebpEncoder> encoder(new WebpEncoder());
    encoder->file = file;
    encoder->header = header;
    encoder->metadata = metadata;
    encoder->quality = quality;
    encoder->rowBytes = rowBytes;
    encoder->pixels.resize(rowBytes * header.height);
    return encoder.release();
}

bool WriteWebpRow(WebpEncoder *encoder, const unsigned char *raw, Failure *failure) {
    // Rows must come in order, one call each; any beyond the height are refused.
    if (encoder->nextRow >= encoder->header.height) {
        Fail(failure, FAILURE_CANNOT_WRITE, "more rows than the image has");
        return false;
    }
    memcpy(encoder->pixels.data() + encoder->rowBytes * encoder->nextRow++, raw, encoder->rowBytes);
    return true;
}

// A lossless picture keeps every pixel exactly, the colour under full
// transparency too (exact); a lossy one is coded at the quality asked.
static bool EncodePicture(WebpEncoder *encoder, WebPMemoryWriter *writer, Failure *failure) {
    const WebpHeader &header = encoder->header;
    WebPConfig config;
    WebPPicture picture;
    if (!Webp().ConfigInit(&config) || !Webp().PictureInit(&picture)) {
        Fail(failure, FAILURE_CANNOT_WRITE, "libwebp is not the version this program was built with");
        return false;
    }
    if (encoder->metadata.lossless) {
        config.lossless = 1;
        config.exact = 1;
    } else {
        // Lossless coding leaves quality at the value ConfigInit sets.
        config.quality = static_cast<float>(encoder->quality);
    }
    // The lossless coder works on ARGB; a lossy picture is imported as YUV.
    picture.use_argb = config.lossless;
    picture.width = header.width;
    picture.height = header.height;
    picture.writer = Webp().MemoryWrite;
    picture.custom_ptr = writer;
    int stride = static_cast<int>(encoder->rowBytes);
    bool imported = header.format.model == MODEL_RGBA
                        ? Webp().PictureImportRGBA(&picture, encoder->pixels.data(), stride)
                        : Webp().PictureImportRGB(&picture, encoder->pixels.data(), stride);
    // Encode is not called when the import failed, which only an allocation failure causes.
    bool encoded = imported && Webp().Encode(&config, &picture);
    // The bitstream goes to memory (WebPMemoryWrite), so a write that fails
    // is an allocation that failed.
    bool shortOfMemory = !imported || picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
                         picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY ||
                         picture.error_code == VP8_ENC_ERROR_BAD_WRITE;
    if (!encoded && shortOfMemory) Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    if (!encoded && !shortOfMemory) Fail(failure, FAILURE_CANNOT_WRITE, "libwebp could not encode the picture");
    // Frees the picture's planes; the bitstream stays in the memory writer for the caller.
    Webp().PictureFree(&picture);
    return encoded;
}

// libwebp 1.2's lossless encoder can lose a failed allocation and still
// report success, with a bitstream that does not decode: so the bitstream is
// decoded back before it is written. A lossless one must give the very
// pixels encoded, a lossy one a whole picture of the same size.
static bool CheckBitstream(const WebpEncoder &encoder, const WebPMemoryWriter &bitstream, Failure *failure) {
    const WebpHeader &header = encoder.header;
    WebPDecoderConfig config;
    if (!Webp().InitDecoderConfig(&config)) {
        Fail(failure, FAILURE_CANNOT_WRITE, "libwebp is not the version this program was built with");
        return false;
    }
    // Same size as the encoded pixels, so a lossless picture can be compared with them byte for
    // byte.
    std::vector<unsigned char> pixels(encoder.pixels.size());
    config.output.colorspace = header.format.model == MODEL_RGBA ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(encoder.rowBytes);
    config.output.u.RGBA.size = pixels.size();
    WebPIDecoder *idec = Webp().IDecode(nullptr, 0, &config);
    // An incremental decoder is used because it reports a bitstream that ends too soon as
    // suspended rather than complete, so only a whole picture gives OK.
    VP8StatusCode status = idec == nullptr ? VP8_STATUS_OUT_OF_MEMORY : Webp().IUpdate(idec, bitstream.mem, bitstream.size);
    if (idec != nullptr) Webp().IDelete(idec);
    Webp().FreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OUT_OF_MEMORY) {
        Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        return false;
    }
    bool whole = status == VP8_STATUS_OK && config.output.width == header.width &&
                 config.output.height == header.height;
    // A lossy bitstream never reproduces the pixels, so only its size is checked.
    if (whole && (!encoder.metadata.lossless || pixels == encoder.pixels)) return true;
    Fail(failure, FAILURE_CANNOT_WRITE,
         "libwebp's encoder gave a picture that does not decode back to what was encoded "
         "(as libwebp 1.2 does when it runs out of memory)");
    return false;
}

// The bitstream in a file with the metadata chunks (libwebpmux writes the
// extended header they need).
static bool AddMetadata(const WebpMetadata &metadata, const WebPMemoryWriter &bitstream, WebPData *file,
                        Failure *failure) {
    // MuxDelete as the deleter frees the mux on every return path.
    std::unique_ptr<WebPMux, void (*)(WebPMux *)> mux(Webp().MuxNew(), Webp().MuxDelete);
    if (mux == nullptr) {
        Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        return false;
    }
    WebPData image = {bitstream.mem, bitstream.size};
    // With copy_data 0 the mux points into the bitstream, which must therefore outlive
    // MuxAssemble.
    WebPMuxError result = Webp().MuxSetImage(mux.get(), &image, 0);
    // Each step runs only when the one before succeeded, so the first error is the one reported.
    if (result == WEBP_MUX_OK) result = AddWebpChunk(mux.get(), "ICCP", metadata.icc);
    if (result == WEBP_MUX_OK) result = AddWebpChunk(mux.get(), "EXIF", metadata.exif);
    if (result == WEBP_MUX_OK) result = AddWebpChunk(mux.get(), "XMP ", metadata.xmp);
    if (result == WEBP_MUX_OK) result = Webp().MuxAssemble(mux.get(), file);
    if (result == WEBP_MUX_MEMORY_ERROR) Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
    else if (result != WEBP_MUX_OK) Fail(failure, FAILURE_CANNOT_WRITE, "libwebpmux could not add the metadata");
    return result == WEBP_MUX_OK;
}

bool FinishWebpEncoding(WebpEncoder *encoder, Failure *failure) {
    // Encoding needs every row; for example 99 rows of a 100-row picture fail here and nothing is
    // written.
    if (encoder->nextRow != encoder->header.height) {
        Fail(failure, FAILURE_CANNOT_WRITE, "the image's rows are incomplete");
        return false;
    }
    OwnedWebpWriter bitstream;
    bool written =
        EncodePicture(encoder, &bitstream.writer, failure) && CheckBitstream(*encoder, bitstream.writer, failure);
    const WebpMetadata &metadata = encoder->metadata;
    // Without chunks the file is the bare bitstream and libwebpmux is never used.
    bool withChunks = !metadata.icc.empty() || !metadata.exif.empty() || !metadata.xmp.empty();
    // Points into the bitstream unless the assembled file replaces it below.
    WebPData file = {bitstream.writer.mem, bitstream.writer.size};
    OwnedWebpData assembled;
    if (written && withChunks) {
        written = AddMetadata(metadata, bitstream.writer, &assembled.data, failure);
        file = assembled.data;
    }
    // The whole file goes in one fwrite; a short count fails with errno's text. Nothing here
    // flushes or closes the file.
    if (written && fwrite(file.bytes, 1, file.size, encoder->file) != file.size) {
        Fail(failure, FAILURE_CANNOT_WRITE, strerror(errno));
        written = false;
    }
    return written;
}

void CloseWebpEncoder(WebpEncoder *encoder) { delete encoder; }

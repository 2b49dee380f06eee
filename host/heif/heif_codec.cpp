#include "host/heif/heif_codec.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/heif/heif_items.h"
#include "host/heif/heif_library.h"
#include "host/memory_budget.h"

struct ContextDeleter {
    void operator()(heif_context *context) const { Heif().context_free(context); }
};
struct HandleDeleter {
    void operator()(heif_image_handle *handle) const { Heif().image_handle_release(handle); }
};
struct ImageDeleter {
    void operator()(heif_image *image) const { Heif().image_release(image); }
};
struct EncoderDeleter {
    void operator()(heif_encoder *encoder) const { Heif().encoder_release(encoder); }
};
struct OptionsDeleter {
    void operator()(heif_encoding_options *options) const { Heif().encoding_options_free(options); }
};
struct NclxDeleter {
    void operator()(heif_color_profile_nclx *nclx) const { Heif().nclx_color_profile_free(nclx); }
};
using HeifContext = std::unique_ptr<heif_context, ContextDeleter>;
using HeifHandle = std::unique_ptr<heif_image_handle, HandleDeleter>;
using HeifImage = std::unique_ptr<heif_image, ImageDeleter>;

struct HeifDecoder {
    std::vector<unsigned char> bytes;  // the file, which the context reads in place
    HeifContext context;
    HeifHandle handle;
    HeifHeader header;
    // Decoded as stored and turned here (Turn), its alpha item decoded on
    // its own (when alphaId is not 0), where libheif 1.15 would lose the
    // alpha, turn it otherwise than the picture, or fail: see TurnHere.
    bool turnHere = false;
    std::vector<HeifTransform> transforms;
    heif_item_id alphaId = 0;
    std::vector<unsigned char> pixels;  // the whole picture, raw rows one after another
    size_t rowBytes = 0;
    int nextRow = 0;
};

struct HeifEncoder {
    FILE *file = nullptr;
    HeifHeader header;
    HeifMetadata metadata;
    int quality = 0;
    std::vector<unsigned char> pixels;
    size_t rowBytes = 0;
    int nextRow = 0;
};

// libheif's message, on one line.
// kind: what a failure of the call is (libheif's own out of memory is said in
// its words, as any other of its failures).
static bool Failed(const heif_error &result, FailureKind kind, Failure *failure) {
    if (result.code == heif_error_Ok) return false;
    std::string message = result.message != nullptr ? result.message : "";
    for (char &c : message)
        if (c == '\n' || c == '\r') c = ' ';
    while (!message.empty() && message.back() == ' ') message.pop_back();
    Fail(failure, kind, message.empty() ? "libheif failed" : message);
    return true;
}

static bool ReadFailed(const heif_error &result, Failure *failure) {
    return Failed(result, FAILURE_BAD_INPUT, failure);
}

static bool WriteFailed(const heif_error &result, Failure *failure) {
    return Failed(result, FAILURE_CANNOT_WRITE, failure);
}

static bool IsBrand(const unsigned char *brand, const char *const *brands) {
    for (; *brands != nullptr; brands++)
        if (memcmp(brand, *brands, 4) == 0) return true;
    return false;
}

static const char *const kAvifBrands[] = {"avif", "avis", nullptr};
static const char *const kHeicBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", nullptr};
// Brands of image sequences: a picture that changes over time.
static const char *const kSequenceBrands[] = {"avis", "msf1", "hevc", "hevx", "hevm", "hevs", nullptr};
static const char *const kHeifBrands[] = {"mif1", "msf1", nullptr};

// The brands of the ftyp box at the start: the major one, then the compatible
// ones, as far as got reaches.
static std::vector<const unsigned char *> Brands(const unsigned char *start, size_t got) {
    std::vector<const unsigned char *> brands;
    if (got < 12 || memcmp(start + 4, "ftyp", 4) != 0) return brands;
    size_t size = static_cast<size_t>(start[0]) << 24 | start[1] << 16 | start[2] << 8 | start[3];
    size_t end = size < got ? size : got;
    brands.push_back(start + 8);
    for (size_t at = 16; at + 4 <= end; at += 4) brands.push_back(start + at);
    return brands;
}

bool IsHeifStart(const unsigned char *start, size_t got, bool *avif) {
    bool av1 = false, hevc = false, heif = false;
    for (const unsigned char *brand : Brands(start, got)) {
        av1 = av1 || IsBrand(brand, kAvifBrands);
        hevc = hevc || IsBrand(brand, kHeicBrands);
        heif = heif || IsBrand(brand, kHeifBrands);
    }
    *avif = av1;
    return av1 || hevc || heif;
}

static bool IsSequence(const std::vector<unsigned char> &bytes) {
    for (const unsigned char *brand : Brands(bytes.data(), bytes.size() < 64 ? bytes.size() : 64))
        if (IsBrand(brand, kSequenceBrands)) return true;
    return false;
}

// The file's bytes; *tooLarge beyond half the memory budget, as the picture
// decoded from them takes memory of its own besides.
static bool ReadWholeFile(FILE *file, std::vector<unsigned char> *bytes, bool *tooLarge, Failure *failure) {
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        *tooLarge = bytes->size() + got > ImageMemoryBudget() / 2;
        if (*tooLarge) return true;
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    if (!ferror(file)) return true;
    Fail(failure, FAILURE_BAD_INPUT, std::string("cannot read the file: ") + strerror(errno));
    return false;
}

// Metadata items of the type ("Exif", "mime"), of the content type for mime.
static std::string MetadataItem(heif_image_handle *handle, const char *type, const char *contentType) {
    int count = Heif().image_handle_get_number_of_metadata_blocks(handle, type);
    std::vector<heif_item_id> ids(count > 0 ? count : 0);
    count = Heif().image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), count);
    for (int i = 0; i < count; i++) {
        if (contentType != nullptr && strcmp(Heif().image_handle_get_metadata_content_type(handle, ids[i]), contentType) != 0)
            continue;
        std::string data(Heif().image_handle_get_metadata_size(handle, ids[i]), '\0');
        if (Heif().image_handle_get_metadata(handle, ids[i], &data[0]).code == heif_error_Ok) return data;
    }
    return "";
}

// A HEIF Exif item starts with the offset of the TIFF header after its own 4 bytes.
static std::string TiffOfExifItem(const std::string &item) {
    if (item.size() < 4) return "";
    const unsigned char *start = reinterpret_cast<const unsigned char *>(item.data());
    size_t offset = static_cast<size_t>(start[0]) << 24 | start[1] << 16 | start[2] << 8 | start[3];
    return offset > item.size() - 4 ? "" : item.substr(4 + offset);
}

// The EXIF orientation made 1 (as stored): a HEIF file's rotation and
// mirroring are its irot and imir boxes, which libheif applies as it decodes,
// and the tag, which HEIF readers ignore, would turn the pixels again in a
// JPEG or PNG. tiff is left alone when its first directory cannot be read.
static void ClearExifOrientation(std::string &tiff) {
    if (tiff.size() < 8 || (tiff.compare(0, 2, "II") != 0 && tiff.compare(0, 2, "MM") != 0)) return;
    bool little = tiff[0] == 'I';
    auto read = [&](size_t at, int bytes) {
        unsigned value = 0;
        for (int i = 0; i < bytes; i++) {
            unsigned byte = static_cast<unsigned char>(tiff[at + (little ? bytes - 1 - i : i)]);
            value = value << 8 | byte;
        }
        return value;
    };
    size_t directory = read(4, 4);
    if (directory > tiff.size() - 2) return;
    size_t entries = read(directory, 2);
    for (size_t i = 0; i < entries && directory + 2 + 12 * (i + 1) <= tiff.size(); i++) {
        size_t entry = directory + 2 + 12 * i;
        // Tag 0x0112, one SHORT, its value in the entry's first two value bytes.
        if (read(entry, 2) != 0x0112 || read(entry + 2, 2) != 3 || read(entry + 4, 4) != 1) continue;
        tiff[entry + 8] = static_cast<char>(little ? 1 : 0);
        tiff[entry + 9] = static_cast<char>(little ? 0 : 1);
    }
}

static void CollectHeifMetadata(heif_image_handle *handle, bool avif, HeifMetadata *metadata) {
    heif_color_profile_type profile = Heif().image_handle_get_color_profile_type(handle);
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
        std::string icc(Heif().image_handle_get_raw_color_profile_size(handle), '\0');
        if (Heif().image_handle_get_raw_color_profile(handle, &icc[0]).code == heif_error_Ok) metadata->icc = icc;
    }
    metadata->exif = TiffOfExifItem(MetadataItem(handle, "Exif", nullptr));
    ClearExifOrientation(metadata->exif);
    metadata->xmp = MetadataItem(handle, "mime", "application/rdf+xml");
    // RGB coded as it is (the identity matrix) is what lossless AV1 needs,
    // and nothing else uses it: such a picture stays lossless.
    // libheif hands over the profile it made even when it then refuses one
    // of its values.
    heif_color_profile_nclx *made = nullptr;
    bool read = avif && Heif().image_handle_get_nclx_color_profile(handle, &made).code == heif_error_Ok;
    std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(made);
    metadata->lossless = read && nclx != nullptr && nclx->matrix_coefficients == heif_matrix_coefficients_RGB_GBR;
}

static bool Mirrors(const std::vector<HeifTransform> &steps) {
    for (const HeifTransform &step : steps)
        if (step.kind == 'm') return true;
    return false;
}

static bool Crops(const std::vector<HeifTransform> &steps) {
    for (const HeifTransform &step : steps)
        if (step.kind == 'c') return true;
    return false;
}

// Whether libheif's own decode (its transforms applied) gives the picture,
// or it is decoded as stored and turned here: when its alpha item does not
// carry the picture's rotation and mirroring (libavif before 1.3 wrote them
// on the colour item only, and libavif and browsers apply them to both), and
// when a picture deeper than 8 bits is mirrored (libheif 1.15 mirrors 8 bits
// only). What neither can give is refused, with *unsupported set.
static bool TurnHere(const HeifItemTransforms &items, bool deep, const char **unsupported) {
    const std::vector<HeifTransform> &steps = items.primary;
    bool turned = false;
    for (const HeifTransform &step : steps) turned = turned || step.kind != 'c';
    if (!turned) return false;
    bool alphaUnturned = items.alpha && items.alphaTransforms.empty();
    if (items.alpha && !alphaUnturned && !(items.alphaTransforms == steps)) {
        *unsupported = "files whose alpha is rotated or mirrored otherwise than the picture are not supported";
        return false;
    }
    bool deepMirror = deep && Mirrors(steps);
    if (deepMirror && items.alpha && !alphaUnturned) {
        // libheif decodes and mirrors an alpha item that carries the
        // transforms itself, with the picture, whatever it is asked.
        *unsupported = "files mirrored (imir) deeper than 8 bits with an alpha mirrored with them are not supported";
        return false;
    }
    if (!alphaUnturned && !deepMirror) return false;
    if (Crops(steps) || Crops(items.alphaTransforms)) {
        *unsupported = deepMirror ? "files mirrored (imir) deeper than 8 bits and cropped (clap) are not supported"
                                  : "files cropped (clap) whose alpha is not rotated or mirrored with the picture are "
                                    "not supported";
        return false;
    }
    return true;
}

HeifDecoder *OpenHeifDecoder(FILE *file, HeifHeader *header, HeifMetadata *metadata, Failure *failure) {
    if (LoadHeifLibrary("read", failure) == nullptr) return nullptr;
    std::unique_ptr<HeifDecoder> decoder(new HeifDecoder());
    *header = HeifHeader();
    *metadata = HeifMetadata();
    if (!ReadWholeFile(file, &decoder->bytes, &header->tooLarge, failure)) return nullptr;
    if (header->tooLarge) return decoder.release();
    std::vector<unsigned char> &bytes = decoder->bytes;
    IsHeifStart(bytes.data(), bytes.size() < 64 ? bytes.size() : 64, &header->avif);
    header->sequence = IsSequence(bytes);
    if (header->sequence) return decoder.release();
    decoder->context.reset(Heif().context_alloc());
    if (decoder->context == nullptr) {
        Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        return nullptr;
    }
    heif_image_handle *handle = nullptr;
    if (ReadFailed(Heif().context_read_from_memory_without_copy(decoder->context.get(), bytes.data(), bytes.size(), nullptr),
               failure) ||
        ReadFailed(Heif().context_get_primary_image_handle(decoder->context.get(), &handle), failure))
        return nullptr;
    decoder->handle.reset(handle);
    // Refused here, before any decoder sees an empty picture: see heif_items.h.
    if (!EveryPictureItemHasData(bytes.data(), bytes.size())) {
        Fail(failure, FAILURE_BAD_INPUT, "a picture item has no coded data");
        return nullptr;
    }
    header->width = Heif().image_handle_get_width(handle);
    header->height = Heif().image_handle_get_height(handle);
    bool alpha = Heif().image_handle_has_alpha_channel(handle) != 0;
    int depth = Heif().image_handle_get_luma_bits_per_pixel(handle) > 8 ? 16 : 8;
    HeifItemTransforms items;
    if (ReadHeifTransforms(bytes.data(), bytes.size(), &items)) {
        decoder->turnHere = TurnHere(items, depth == 16, &header->unsupported);
        if (header->unsupported != nullptr) return decoder.release();
        if (decoder->turnHere) {
            decoder->transforms = items.primary;
            if (items.alpha) decoder->alphaId = items.alphaId;
            alpha = alpha || items.alpha;
        }
    }
    header->format = MakePixelFormat(alpha ? MODEL_RGBA : MODEL_RGB, depth);
    if (header->width < 1 || header->height < 1) {
        Fail(failure, FAILURE_BAD_INPUT, "the picture has no pixels");
        return nullptr;
    }
    decoder->rowBytes = RawRowBytes(header->format, header->width);
    header->tooLarge = decoder->rowBytes * header->height > ImageMemoryBudget();
    CollectHeifMetadata(handle, header->avif, metadata);
    decoder->header = *header;
    return decoder.release();
}

// A sample of bits bits at 16: v * 65535 / (2^bits - 1), rounded, which the
// writer's way back (host/heif: ToBits) undoes exactly.
static uint16_t To16Bits(unsigned value, int bits) {
    unsigned full = (1u << bits) - 1;
    return static_cast<uint16_t>((value * 65535u + full / 2) / full);
}

// Samples of a decoded plane (channels interleaved, 8 bits a sample, or 16
// little-endian ones of bits bits: libheif's interleaved planes are so, and
// its others native, on a little-endian machine the same) into every outChannels-th sample of out
// from the first, 8 bits or 16 (To16Bits).
static void StoreSamples(const uint8_t *plane, int stride, int bits, int channels, int width, int height,
                         unsigned char *out, size_t outRowBytes, int outChannels, int first, bool deep) {
    unsigned full = (1u << bits) - 1;
    for (int y = 0; y < height; y++) {
        const uint8_t *in = plane + static_cast<size_t>(stride) * y;
        unsigned char *row = out + outRowBytes * y;
        if (!deep && bits == 8 && channels == outChannels) {
            memcpy(row, in, static_cast<size_t>(width) * channels);
            continue;
        }
        for (int x = 0; x < width; x++)
            for (int c = 0; c < channels; c++) {
                size_t i = static_cast<size_t>(x) * channels + c, o = static_cast<size_t>(x) * outChannels + first + c;
                unsigned value = bits > 8 ? static_cast<unsigned>(in[2 * i] | in[2 * i + 1] << 8) : in[i];
                if (deep) {
                    uint16_t sample = To16Bits(value, bits);
                    memcpy(row + 2 * o, &sample, 2);
                } else {
                    row[o] = static_cast<unsigned char>(bits == 8 ? value : (value * 255 + full / 2) / full);
                }
            }
    }
}

// The picture turned by one step (irot, imir) of pixelBytes-byte pixels, as
// libheif 1.15 turns it: *width and *height become the result's.
static void Turn(const HeifTransform &step, std::vector<unsigned char> *pixels, int *width, int *height,
                 size_t pixelBytes) {
    int w = *width, h = *height;
    bool quarter = step.kind == 'r' && step.value % 2 == 1;
    int outWidth = quarter ? h : w, outHeight = quarter ? w : h;
    std::vector<unsigned char> out(pixels->size());
    for (int y = 0; y < outHeight; y++)
        for (int x = 0; x < outWidth; x++) {
            int inX = x, inY = y;  // the input pixel that lands at (x, y)
            if (step.kind == 'r' && step.value == 1) inX = w - 1 - y, inY = x;
            if (step.kind == 'r' && step.value == 2) inX = w - 1 - x, inY = h - 1 - y;
            if (step.kind == 'r' && step.value == 3) inX = y, inY = h - 1 - x;
            if (step.kind == 'm' && step.value == 0) inY = h - 1 - y;
            if (step.kind == 'm' && step.value == 1) inX = w - 1 - x;
            memcpy(out.data() + (static_cast<size_t>(y) * outWidth + x) * pixelBytes,
                   pixels->data() + (static_cast<size_t>(inY) * w + inX) * pixelBytes, pixelBytes);
        }
    pixels->swap(out);
    *width = outWidth;
    *height = outHeight;
}

// Decoded as stored, the colour and the alpha item each on its own, and
// turned here (see TurnHere).
static bool DecodeAndTurn(HeifDecoder *decoder, Failure *failure) {
    const HeifHeader &header = decoder->header;
    bool alpha = header.format.model == MODEL_RGBA, deep = header.format.depth == 16;
    heif_decoding_options *options = Heif().decoding_options_alloc();
    if (options == nullptr) {
        Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        return false;
    }
    options->ignore_transformations = 1;
    std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options *)> optionsOwner(
        options, Heif().decoding_options_free);
    heif_image *decoded = nullptr;
    if (ReadFailed(Heif().decode_image(decoder->handle.get(), &decoded, heif_colorspace_RGB,
                                 deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, options),
               failure))
        return false;
    HeifImage colour(decoded);
    int stride = 0;
    const uint8_t *plane = Heif().image_get_plane_readonly(colour.get(), heif_channel_interleaved, &stride);
    int bits = Heif().image_get_bits_per_pixel_range(colour.get(), heif_channel_interleaved);
    int width = Heif().image_get_width(colour.get(), heif_channel_interleaved);
    int height = Heif().image_get_height(colour.get(), heif_channel_interleaved);
    if (plane == nullptr || bits < 1 || bits > 16 || width < 1 || height < 1 ||
        static_cast<long long>(width) * height != static_cast<long long>(header.width) * header.height) {
        Fail(failure, FAILURE_BAD_INPUT, "the decoded picture is not the size its header gives");
        return false;
    }
    size_t pixelBytes = (alpha ? 4 : 3) * (deep ? 2 : 1);
    std::vector<unsigned char> &pixels = decoder->pixels;
    pixels.resize(pixelBytes * width * height);
    StoreSamples(plane, stride, bits, 3, width, height, pixels.data(), pixelBytes * width, alpha ? 4 : 3, 0, deep);
    colour.reset();
    if (alpha) {
        heif_image_handle *alphaHandle = nullptr;
        if (ReadFailed(Heif().image_handle_get_auxiliary_image_handle(decoder->handle.get(), decoder->alphaId, &alphaHandle),
                   failure))
            return false;
        HeifHandle alphaOwner(alphaHandle);
        if (ReadFailed(Heif().decode_image(alphaHandle, &decoded, heif_colorspace_monochrome, heif_chroma_monochrome, options),
                   failure))
            return false;
        HeifImage alphaImage(decoded);
        plane = Heif().image_get_plane_readonly(alphaImage.get(), heif_channel_Y, &stride);
        bits = Heif().image_get_bits_per_pixel_range(alphaImage.get(), heif_channel_Y);
        if (plane == nullptr || bits < 1 || bits > 16 || Heif().image_get_width(alphaImage.get(), heif_channel_Y) != width ||
            Heif().image_get_height(alphaImage.get(), heif_channel_Y) != height) {
            Fail(failure, FAILURE_BAD_INPUT, "the alpha picture is not the size of the picture");
            return false;
        }
        StoreSamples(plane, stride, bits, 1, width, height, pixels.data(), pixelBytes * width, 4, 3, deep);
    }
    for (const HeifTransform &step : decoder->transforms) Turn(step, &pixels, &width, &height, pixelBytes);
    if (width != header.width || height != header.height) {
        Fail(failure, FAILURE_BAD_INPUT, "the decoded picture is not the size its header gives");
        return false;
    }
    return true;
}

static bool DecodePicture(HeifDecoder *decoder, Failure *failure) {
    const HeifHeader &header = decoder->header;
    bool alpha = header.format.model == MODEL_RGBA, deep = header.format.depth == 16;
    try {
        if (decoder->turnHere) {
            if (!DecodeAndTurn(decoder, failure)) return false;
        } else {
            heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                      : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
            heif_image *decoded = nullptr;
            if (ReadFailed(Heif().decode_image(decoder->handle.get(), &decoded, heif_colorspace_RGB, chroma, nullptr), failure))
                return false;
            HeifImage image(decoded);
            int stride = 0;
            const uint8_t *plane = Heif().image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
            int bits = Heif().image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
            if (plane == nullptr || Heif().image_get_width(image.get(), heif_channel_interleaved) != header.width ||
                Heif().image_get_height(image.get(), heif_channel_interleaved) != header.height || bits < 1 ||
                bits > 16) {
                Fail(failure, FAILURE_BAD_INPUT, "the decoded picture is not the size its header gives");
                return false;
            }
            decoder->pixels.resize(decoder->rowBytes * header.height);
            StoreSamples(plane, stride, bits, alpha ? 4 : 3, header.width, header.height, decoder->pixels.data(),
                         decoder->rowBytes, alpha ? 4 : 3, 0, deep);
        }
    } catch (const std::bad_alloc &) {
        Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        return false;
    }
    decoder->handle.reset();
    decoder->context.reset();
    decoder->bytes = std::vector<unsigned char>();
    return true;
}

// The picture is decoded when its first row is asked for, so that opening a
// file to read its header costs no more than the file.
bool ReadHeifRow(HeifDecoder *decoder, unsigned char *raw, Failure *failure) {
    if (decoder->nextRow == 0 && decoder->pixels.empty() && !DecodePicture(decoder, failure)) return false;
    if (decoder->nextRow >= decoder->header.height) {
        Fail(failure, FAILURE_BAD_INPUT, "no more rows");
        return false;
    }
    memcpy(raw, decoder->pixels.data() + decoder->rowBytes * decoder->nextRow++, decoder->rowBytes);
    return true;
}

void CloseHeifDecoder(HeifDecoder *decoder) { delete decoder; }

HeifEncoder *OpenHeifEncoder(FILE *file, const HeifHeader &header, const HeifMetadata &metadata, int quality,
                             Failure *failure) {
    if (LoadHeifLibrary("written", failure) == nullptr) return nullptr;
    std::unique_ptr<HeifEncoder> encoder(new HeifEncoder());
    encoder->file = file;
    encoder->header = header;
    encoder->metadata = metadata;
    encoder->quality = quality;
    encoder->rowBytes = RawRowBytes(header.format, header.width);
    size_t size = encoder->rowBytes * header.height;
    bool held = size <= ImageMemoryBudget();
    if (held) {
        try {
            encoder->pixels.resize(size);
        } catch (const std::bad_alloc &) {
            held = false;
        }
    }
    if (held) return encoder.release();
    Fail(failure, FAILURE_CANNOT_WRITE, "the image is too large to hold in memory");
    return nullptr;
}

bool WriteHeifRow(HeifEncoder *encoder, const unsigned char *raw, Failure *failure) {
    if (encoder->nextRow >= encoder->header.height) {
        Fail(failure, FAILURE_CANNOT_WRITE, "more rows than the image has");
        return false;
    }
    memcpy(encoder->pixels.data() + encoder->rowBytes * encoder->nextRow++, raw, encoder->rowBytes);
    return true;
}

// The bits of a sample of the AVIF written from 16-bit rows: 10, but 12 for
// lossless and for alpha. libheif codes AV1 above 8 bits in its professional
// profile, where libaom takes 10 bits only as 4:2:2: neither RGB at full
// resolution (lossless) nor an alpha picture (one plane) can be coded so.
static int DeepBits(const HeifEncoder *encoder) {
    return encoder->metadata.lossless || encoder->header.format.model == MODEL_RGBA ? 12 : 10;
}

// The rows as libheif's interleaved RGB(A) plane: 8 bits, or DeepBits from 16.
static bool FillPicture(const HeifEncoder *encoder, HeifImage *picture, Failure *failure) {
    const HeifHeader &header = encoder->header;
    bool alpha = header.format.model == MODEL_RGBA, deep = header.format.depth == 16;
    int bits = deep ? DeepBits(encoder) : 8;
    unsigned full = (1u << bits) - 1;
    heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                              : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image *image = nullptr;
    if (WriteFailed(Heif().image_create(header.width, header.height, heif_colorspace_RGB, chroma, &image), failure))
        return false;
    picture->reset(image);
    if (WriteFailed(Heif().image_add_plane(image, heif_channel_interleaved, header.width, header.height, bits),
               failure))
        return false;
    int stride = 0;
    uint8_t *plane = Heif().image_get_plane(image, heif_channel_interleaved, &stride);
    size_t samples = encoder->rowBytes / (deep ? 2 : 1);
    for (int y = 0; y < header.height; y++) {
        const unsigned char *in = encoder->pixels.data() + encoder->rowBytes * y;
        uint8_t *out = plane + static_cast<size_t>(stride) * y;
        if (!deep) {
            memcpy(out, in, encoder->rowBytes);
            continue;
        }
        for (size_t i = 0; i < samples; i++) {
            uint16_t sample;
            memcpy(&sample, in + 2 * i, 2);
            unsigned value = (sample * full + 32767) / 65535;
            out[2 * i] = static_cast<uint8_t>(value & 0xFF);
            out[2 * i + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
    const std::string &icc = encoder->metadata.icc;
    return icc.empty() || !WriteFailed(Heif().image_set_raw_color_profile(image, "prof", icc.data(), icc.size()), failure);
}

// Lossless: every sample exact, alpha too, coded as RGB without a colour
// transform (the identity matrix, no chroma subsampling). Lossy: libaom at
// the quality asked.
// The colour description goes both into the coding (options) and into the
// file (the picture's own).
static bool ConfigureEncoder(const HeifEncoder *encoder, heif_image *picture, heif_encoder *av1,
                             heif_encoding_options *options, heif_color_profile_nclx *nclx, Failure *failure) {
    // Lossy: libheif's choice of chroma, except at 10 bits (DeepBits), where
    // libaom fails an assertion on anything but 4:2:2.
    bool deep = encoder->header.format.depth == 16 && DeepBits(encoder) == 10;
    if (!encoder->metadata.lossless)
        return !WriteFailed(Heif().encoder_set_lossy_quality(av1, encoder->quality), failure) &&
               (!deep || !WriteFailed(Heif().encoder_set_parameter_string(av1, "chroma", "422"), failure));
    nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
    nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
    nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    nclx->full_range_flag = 1;
    options->output_nclx_profile = nclx;
    return !WriteFailed(Heif().image_set_nclx_color_profile(picture, nclx), failure) &&
           !WriteFailed(Heif().encoder_set_lossless(av1, 1), failure) &&
           !WriteFailed(Heif().encoder_set_parameter_string(av1, "chroma", "444"), failure) &&
           !WriteFailed(Heif().encoder_set_parameter_boolean(av1, "lossless-alpha", 1), failure);
}

static heif_error WriteToFile(heif_context *, const void *data, size_t size, void *file) {
    if (fwrite(data, 1, size, static_cast<FILE *>(file)) == size) return {heif_error_Ok, heif_suberror_Unspecified, ""};
    return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, strerror(errno)};
}

bool FinishHeifEncoding(HeifEncoder *encoder, Failure *failure) {
    if (encoder->nextRow != encoder->header.height) {
        Fail(failure, FAILURE_CANNOT_WRITE, "the image's rows are incomplete");
        return false;
    }
    HeifContext context(Heif().context_alloc());
    std::unique_ptr<heif_encoding_options, OptionsDeleter> options(Heif().encoding_options_alloc());
    std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(Heif().nclx_color_profile_alloc());
    if (context == nullptr || options == nullptr || nclx == nullptr) {
        Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        return false;
    }
    heif_encoder *av1 = nullptr;
    if (WriteFailed(Heif().context_get_encoder_for_format(context.get(), heif_compression_AV1, &av1), failure)) return false;
    std::unique_ptr<heif_encoder, EncoderDeleter> av1Owner(av1);
    HeifImage picture;
    heif_image_handle *handle = nullptr;
    if (!FillPicture(encoder, &picture, failure) || !ConfigureEncoder(encoder, picture.get(), av1, options.get(), nclx.get(), failure) ||
        WriteFailed(Heif().context_encode_image(context.get(), picture.get(), av1, options.get(), &handle), failure))
        return false;
    HeifHandle handleOwner(handle);
    const HeifMetadata &metadata = encoder->metadata;
    const int most = 0x7FFFFFFF;
    if (!metadata.exif.empty() && metadata.exif.size() < static_cast<size_t>(most) &&
        WriteFailed(Heif().context_add_exif_metadata(context.get(), handle, metadata.exif.data(),
                                              static_cast<int>(metadata.exif.size())),
               failure))
        return false;
    if (!metadata.xmp.empty() && metadata.xmp.size() < static_cast<size_t>(most) &&
        WriteFailed(Heif().context_add_XMP_metadata(context.get(), handle, metadata.xmp.data(),
                                             static_cast<int>(metadata.xmp.size())),
               failure))
        return false;
    heif_writer writer = {1, WriteToFile};
    return !WriteFailed(Heif().context_write(context.get(), &writer, encoder->file), failure);
}

void CloseHeifEncoder(HeifEncoder *encoder) { delete encoder; }

#include "host/png/png_codec.h"

#include <png.h>
#include <sys/stat.h>

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "host/memory_budget.h"

// libpng's words for a failed allocation of its own or of zlib's: "Out of
// memory", "insufficient memory", each perhaps after a chunk's name.
bool PngMessageMeansOutOfMemory(const char *message) {
    return strcasestr(message, "out of memory") != nullptr || strcasestr(message, "insufficient memory") != nullptr;
}

void PngFail(png_structp png, png_const_charp message) {
    PngErrorText *error = static_cast<PngErrorText *>(png_get_error_ptr(png));
    error->outOfMemory = error->outOfMemory || PngMessageMeansOutOfMemory(message);
    snprintf(error->text, sizeof error->text, "%s", error->outOfMemory ? kOutOfMemory : message);
    png_longjmp(png, 1);
}

void PngWarn(png_structp png, png_const_charp message) {
    PngErrorText *error = static_cast<PngErrorText *>(png_get_error_ptr(png));
    if (PngMessageMeansOutOfMemory(message)) error->outOfMemory = true;
}

bool PngNoAllocationFailed(const PngErrorText &error, Failure *failure) {
    return !error.outOfMemory || Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
}

bool PngFailed(const PngErrorText &error, FailureKind otherwise, Failure *failure) {
    return Fail(failure, error.outOfMemory ? FAILURE_OUT_OF_MEMORY : otherwise, error.text);
}

// The chunks the read has reached, followed as libpng takes the file's
// bytes: libpng allocates a chunk's claimed length before it reads the
// chunk, so each claim is checked against the bytes the file still holds,
// and the chunks kept as metadata against their caps, before libpng sees it.
struct ChunkWalk {
    long long fileBytes = -1;   // the file's size; -1 when it cannot be known
    long long position = 0;     // bytes libpng has taken
    long long nextChunk = 8;    // where the next chunk's header starts, past the signature
    unsigned char header[8] = {};
    int headerBytes = 0;        // of the next chunk's header, taken so far
    char name[5] = {};          // the chunk libpng is reading
    int textChunks = 0;         // tEXt, zTXt and iTXt chunks met
    size_t heldBytes = 0;       // bytes of the metadata chunks and texts held so far
    int textsCounted[2] = {};   // texts of info and endInfo already in heldBytes
    char message[200] = {};     // why the walk stopped the read
};

struct PngDecoder {
    FILE *file;
    png_structp png;
    png_infop info;
    png_infop endInfo;
    PngErrorText error;
    bool animated;      // an acTL chunk came before the image data
    bool limitReached;  // the read stopped at a limit, not at damage
    ChunkWalk walk;
    long resumeAt = -1;  // where the next read goes on, past the image data; -1: where it is
    bool imageDataPassedOver = false;  // the rows' stream was left unfinished, still IDAT's
};

// The most bytes a metadata chunk (tEXt, zTXt, iTXt, iCCP, eXIf) may claim,
// and the most a compressed one may inflate to; a file with a larger one is
// refused rather than written without it. Other ancillary chunks are not
// carried over and are passed over whatever their size.
static const png_uint_32 kMaxMetadataChunk = 64u << 20;
// The most text chunks a file may have: libpng keeps its texts in an array
// that grows 8 entries at a time, so each text costs time in their number.
static const int kMaxTextChunks = 10000;

static bool IsTextChunk(const char *name) {
    return strcmp(name, "tEXt") == 0 || strcmp(name, "zTXt") == 0 || strcmp(name, "iTXt") == 0;
}

static bool IsMetadataChunk(const char *name) {
    return IsTextChunk(name) || strcmp(name, "iCCP") == 0 || strcmp(name, "eXIf") == 0;
}

// The functions below stop the read with png_error, which jumps back past
// them: they hold nothing with a destructor, and their messages are made in
// the decoder's own buffer.
[[noreturn]] static void StopAtLimit(PngDecoder *decoder) {
    decoder->limitReached = true;
    png_error(decoder->png, decoder->walk.message);
}

// Adds the texts libpng has taken since the last look to the bytes held, and
// refuses the file when they pass the memory budget.
static void CountHeldTexts(PngDecoder *decoder) {
    ChunkWalk &walk = decoder->walk;
    png_infop infos[2] = {decoder->info, decoder->endInfo};
    for (int i = 0; i < 2; i++) {
        png_textp texts = nullptr;
        int count = png_get_text(decoder->png, infos[i], &texts, nullptr);
        for (int t = walk.textsCounted[i]; t < count; t++)
            walk.heldBytes += texts[t].text_length + texts[t].itxt_length + 80;
        walk.textsCounted[i] = count;
    }
    if (walk.heldBytes <= ImageMemoryBudget()) return;
    snprintf(walk.message, sizeof walk.message, "its text chunks hold more than the memory budget (%zu bytes)",
             ImageMemoryBudget());
    StopAtLimit(decoder);
}

// A chunk's header, read whole: its claim, for any chunk libpng would read
// into memory by it, and for a metadata chunk, its caps.
static void CheckChunk(PngDecoder *decoder, long long start) {
    ChunkWalk &walk = decoder->walk;
    png_uint_32 length = png_get_uint_32(walk.header);
    memcpy(walk.name, walk.header + 4, 4);
    walk.nextChunk = start + 12 + length;
    CountHeldTexts(decoder);
    // libpng refuses a type of other bytes than letters as it reads it.
    for (int i = 0; i < 4; i++) {
        char c = walk.name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return;
    }
    // Image data is inflated as it arrives, never held by its claim: a file
    // cut in it gives its rows up to the cut first.
    bool streamed = strcmp(walk.name, "IDAT") == 0;
    if (!streamed && walk.fileBytes >= 0 && walk.nextChunk > walk.fileBytes && length <= PNG_UINT_31_MAX) {
        long long remain = walk.fileBytes - start - 8;
        snprintf(walk.message, sizeof walk.message,
                 "the file ends too soon (truncated): its %s chunk claims %lu bytes, and %lld remain", walk.name,
                 static_cast<unsigned long>(length), remain > 0 ? remain : 0);
        png_error(decoder->png, walk.message);
    }
    if (!IsMetadataChunk(walk.name)) return;
    if (length > kMaxMetadataChunk) {
        snprintf(walk.message, sizeof walk.message,
                 "its %s chunk of %lu bytes is larger than the 64 MiB a metadata chunk may hold", walk.name,
                 static_cast<unsigned long>(length));
        StopAtLimit(decoder);
    }
    if (IsTextChunk(walk.name) && ++walk.textChunks > kMaxTextChunks) {
        snprintf(walk.message, sizeof walk.message, "it has more than %d text chunks", kMaxTextChunks);
        StopAtLimit(decoder);
    }
    walk.heldBytes += length;
}

// Follows the bytes libpng has just taken, from walk.position on.
static void WalkChunks(PngDecoder *decoder, const unsigned char *data, size_t length) {
    ChunkWalk &walk = decoder->walk;
    long long end = walk.position + static_cast<long long>(length);
    while (walk.position < end) {
        if (walk.position < walk.nextChunk) {
            walk.position = end < walk.nextChunk ? end : walk.nextChunk;
            continue;
        }
        long long start = walk.nextChunk;
        walk.header[walk.headerBytes++] = data[length - (end - walk.position)];
        walk.position++;
        if (walk.headerBytes < 8) continue;
        walk.headerBytes = 0;
        CheckChunk(decoder, start);
    }
}

// libpng passes over a text chunk it cannot read (a bad keyword or
// compression, a text that inflates past the cap, no memory) with a
// warning: the text would be lost, so the file is refused instead. Other
// warnings leave the image and the metadata carried over whole.
static void PngDecoderWarning(png_structp png, png_const_charp message) {
    // While png_create_read_struct makes the struct (an allocation of its
    // own failing), no reader is set yet.
    PngDecoder *decoder = static_cast<PngDecoder *>(png_get_io_ptr(png));
    // Rows passed over leave libpng's stream claimed by IDAT: the first
    // compressed text after them takes it back with this warning, and reads
    // its text from a reset stream.
    bool streamTakenBack = decoder != nullptr && decoder->imageDataPassedOver &&
                           strstr(message, "IDAT using zstream") != nullptr;
    if (decoder == nullptr || !IsTextChunk(decoder->walk.name) || streamTakenBack) {
        PngWarn(png, message);
        return;
    }
    ChunkWalk &walk = decoder->walk;
    // libpng says "truncated" both of a stream cut short and of one that
    // inflates past the cap, and speaks of memory when the cap is reached
    // before inflating.
    if (strstr(message, "memory") != nullptr || strstr(message, "truncated") != nullptr) {
        snprintf(walk.message, sizeof walk.message,
                 "its %s chunk (%s) is cut short or inflates to more than the 64 MiB a metadata chunk may hold",
                 walk.name, message);
        StopAtLimit(decoder);
    }
    snprintf(walk.message, sizeof walk.message, "its %s chunk cannot be read (%s)", walk.name, message);
    png_error(png, walk.message);
}

struct PngEncoder {
    FILE *file;
    png_structp png;
    png_infop info;
    PngErrorText error;
    char writeError[128];
};

static bool HostIsLittleEndian(void) { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

static void ReadPngData(png_structp png, png_bytep data, size_t length) {
    PngDecoder *decoder = static_cast<PngDecoder *>(png_get_io_ptr(png));
    FILE *file = decoder->file;
    if (decoder->resumeAt >= 0) {
        // png_read_end has looked at IDAT's handling once, before this first
        // read of a chunk after the image data. A stray IDAT further on is
        // libpng's own again, passed over with a warning as on a read that
        // inflated the rows, not an unknown critical chunk.
        static const png_byte kImageData[] = "IDAT";
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kImageData, 1);
        // Past the image data, to the chunk after it, as the walk had gone there.
        if (fseek(file, decoder->resumeAt, SEEK_SET) != 0) png_error(png, "cannot read the file");
        ChunkWalk &walk = decoder->walk;
        walk.position = walk.nextChunk = decoder->resumeAt;
        walk.headerBytes = 0;
        decoder->resumeAt = -1;
    }
    if (fread(data, 1, length, file) != length)
        png_error(png, ferror(file) ? "cannot read the file" : "the file ends too soon (truncated)");
    WalkChunks(decoder, data, length);
}

static void WritePngData(png_structp png, png_bytep data, size_t length) {
    PngEncoder *encoder = static_cast<PngEncoder *>(png_get_io_ptr(png));
    if (fwrite(data, 1, length, encoder->file) == length) return;
    snprintf(encoder->writeError, sizeof encoder->writeError, "%s", strerror(errno));
    png_error(png, encoder->writeError);
}

// Write errors show when the file is closed.
static void FlushPngData(png_structp) {}

// libpng knows no animation chunks; noting acTL tells an APNG from a still.
// Returning 0 leaves the chunk to libpng, which skips it.
static int NoteUnknownChunk(png_structp png, png_unknown_chunkp chunk) {
    PngDecoder *decoder = static_cast<PngDecoder *>(png_get_user_chunk_ptr(png));
    if (memcmp(chunk->name, "acTL", 4) == 0) decoder->animated = true;
    return 0;
}

static ColourModel ModelOfColourType(int colourType) {
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return MODEL_GRAY_ALPHA;
    case PNG_COLOR_TYPE_RGB: return MODEL_RGB;
    case PNG_COLOR_TYPE_RGB_ALPHA: return MODEL_RGBA;
    case PNG_COLOR_TYPE_PALETTE: return MODEL_PALETTE;
    default: return MODEL_GRAY;
    }
}

static int ColourTypeOfModel(ColourModel model) {
    switch (model) {
    case MODEL_GRAY_ALPHA: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case MODEL_RGB: return PNG_COLOR_TYPE_RGB;
    case MODEL_RGBA: return PNG_COLOR_TYPE_RGB_ALPHA;
    case MODEL_PALETTE: return PNG_COLOR_TYPE_PALETTE;
    default: return PNG_COLOR_TYPE_GRAY;
    }
}

// A key sample beyond what the bit depth holds: libpng's decoding keys on its
// low bits (and its encoder would drop such a key), so the key is taken as
// decoders apply it.
static uint16_t KeySampleAtDepth(png_uint_16 sample, int depth) {
    return static_cast<uint16_t>(depth == 16 ? sample : sample & ((1u << depth) - 1));
}

// The palette, its transparency, or the colour key of gray and RGB images.
static void ReadPaletteAndKey(png_structp png, png_infop info, PixelFormat &format) {
    png_colorp palette = nullptr;
    int entries = 0;
    if (format.model == MODEL_PALETTE && png_get_PLTE(png, info, &palette, &entries)) {
        format.paletteSize = entries;
        for (int i = 0; i < entries; i++)
            format.palette[i] = {palette[i].red, palette[i].green, palette[i].blue, 255};
    }
    png_bytep alphas = nullptr;
    int transparent = 0;
    png_color_16p key = nullptr;
    if (!png_get_tRNS(png, info, &alphas, &transparent, &key)) return;
    if (format.model == MODEL_PALETTE) {
        for (int i = 0; i < transparent && i < 256; i++) format.palette[i].alpha = alphas[i];
    } else if (format.model == MODEL_GRAY && key != nullptr) {
        format.keyed = true;
        format.key[0] = format.key[1] = format.key[2] = KeySampleAtDepth(key->gray, format.depth);
    } else if (format.model == MODEL_RGB && key != nullptr) {
        format.keyed = true;
        format.key[0] = KeySampleAtDepth(key->red, format.depth);
        format.key[1] = KeySampleAtDepth(key->green, format.depth);
        format.key[2] = KeySampleAtDepth(key->blue, format.depth);
    }
}

// A read stopped by a limit (a metadata chunk past its cap, too many texts)
// is no damage of the file's.
static FailureKind ReadFailureKind(const PngDecoder *decoder) {
    return decoder->limitReached ? FAILURE_TOO_LARGE : FAILURE_BAD_INPUT;
}

static bool ReadPngHeader(PngDecoder *decoder, PngHeader *header, Failure *failure) {
    png_structp png = decoder->png;
    png_infop info = decoder->info;
    if (setjmp(png_jmpbuf(png))) return PngFailed(decoder->error, ReadFailureKind(decoder), failure);
    png_set_read_fn(png, decoder, ReadPngData);
    png_set_read_user_chunk_fn(png, decoder, NoteUnknownChunk);
    // PNG's own largest width and height: the pixel limit is the caller's
    // (--max-pixels), not libpng's default of a million either way.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Texts are counted and capped by the walk; libpng keeps them all.
    png_set_chunk_cache_max(png, 0);
    png_set_chunk_malloc_max(png, kMaxMetadataChunk);
    // A bad CRC in any chunk is damage, as in a critical chunk.
    png_set_crc_action(png, PNG_CRC_NO_CHANGE, PNG_CRC_ERROR_QUIT);
    // Chunks that are not carried over and that libpng would hold whatever
    // their size are passed over as unknown, within the cap above.
    static const png_byte kPassedOver[] = "sPLT\0pCAL\0sCAL";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kPassedOver, 3);
    png_read_info(png, info);
    header->animated = decoder->animated;
    int depth = png_get_bit_depth(png, info);
    header->width = static_cast<int>(png_get_image_width(png, info));
    header->height = static_cast<int>(png_get_image_height(png, info));
    header->format = MakePixelFormat(ModelOfColourType(png_get_color_type(png, info)), depth);
    ReadPaletteAndKey(png, info, header->format);
    header->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (depth < 8) png_set_packing(png);
    if (depth == 16 && HostIsLittleEndian()) png_set_swap(png);
    header->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return PngNoAllocationFailed(decoder->error, failure);
}

PngDecoder *OpenPngDecoder(FILE *file, PngHeader *header, Failure *failure) {
    PngDecoder *decoder = new PngDecoder();
    decoder->file = file;
    decoder->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &decoder->error, PngFail, PngDecoderWarning);
    struct stat status;
    if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) decoder->walk.fileBytes = status.st_size;
    if (decoder->png != nullptr) {
        decoder->info = png_create_info_struct(decoder->png);
        decoder->endInfo = png_create_info_struct(decoder->png);
    }
    if (decoder->info == nullptr || decoder->endInfo == nullptr) {
        Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        ClosePngDecoder(decoder);
        return nullptr;
    }
    if (!ReadPngHeader(decoder, header, failure)) {
        ClosePngDecoder(decoder);
        return nullptr;
    }
    return decoder;
}

bool ReadPngRow(PngDecoder *decoder, unsigned char *raw, Failure *failure) {
    if (setjmp(png_jmpbuf(decoder->png))) return PngFailed(decoder->error, ReadFailureKind(decoder), failure);
    png_read_row(decoder->png, raw, nullptr);
    return PngNoAllocationFailed(decoder->error, failure);
}

static void CollectTexts(png_structp png, png_infop info, PngMetadata *metadata) {
    png_textp texts = nullptr;
    int count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < count; i++) {
        const png_text &t = texts[i];
        // An iTXt chunk's length is in itxt_length; text_length is 0 there.
        size_t length = t.compression >= PNG_ITXT_COMPRESSION_NONE ? t.itxt_length : t.text_length;
        metadata->texts.push_back({t.compression, t.key ? t.key : "", t.text ? std::string(t.text, length) : "",
                                   t.lang ? t.lang : "", t.lang_key ? t.lang_key : ""});
    }
}

static void CollectExif(png_structp png, png_infop info, PngMetadata *metadata) {
    png_bytep exif = nullptr;
    png_uint_32 bytes = 0;
    if (png_get_eXIf_1(png, info, &bytes, &exif) != 0 && exif != nullptr)
        metadata->exif.assign(reinterpret_cast<const char *>(exif), bytes);
}

static void CollectPngMetadata(png_structp png, png_infop info, png_infop endInfo, PngMetadata *metadata) {
    png_fixed_point gamma = 0;
    metadata->hasGamma = png_get_gAMA_fixed(png, info, &gamma) != 0;
    metadata->gamma = gamma;
    png_fixed_point *c = metadata->chromaticities;
    metadata->hasChromaticities = png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6],
                                                     &c[7]) != 0;
    metadata->hasSrgb = png_get_sRGB(png, info, &metadata->srgbIntent) != 0;
    png_charp name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileBytes = 0;
    int compression = 0;
    metadata->hasIcc = png_get_iCCP(png, info, &name, &compression, &profile, &profileBytes) != 0;
    if (metadata->hasIcc) {
        metadata->iccName = name;
        metadata->iccProfile.assign(reinterpret_cast<const char *>(profile), profileBytes);
    }
    png_uint_32 x = 0, y = 0;
    metadata->hasPhysical = png_get_pHYs(png, info, &x, &y, &metadata->physicalUnit) != 0;
    metadata->pixelsPerUnitX = x;
    metadata->pixelsPerUnitY = y;
    CollectExif(png, info, metadata);
    CollectExif(png, endInfo, metadata);
    CollectTexts(png, info, metadata);
    CollectTexts(png, endInfo, metadata);
}

static bool ReadPngEnd(PngDecoder *decoder, Failure *failure) {
    if (setjmp(png_jmpbuf(decoder->png))) return PngFailed(decoder->error, ReadFailureKind(decoder), failure);
    png_read_end(decoder->png, decoder->endInfo);
    return PngNoAllocationFailed(decoder->error, failure);
}

bool FinishPngDecoding(PngDecoder *decoder, PngMetadata *metadata, Failure *failure) {
    if (!ReadPngEnd(decoder, failure)) return false;
    *metadata = PngMetadata();
    CollectPngMetadata(decoder->png, decoder->info, decoder->endInfo, metadata);
    return true;
}

// libpng, told to handle IDAT as an unknown chunk it does not keep, does not
// look for the end of the compressed rows in png_read_end (which would
// inflate them all); the reads go on at the chunk after them, where IDAT is
// handled as libpng would again (ReadPngData).
bool PassOverPngImageData(PngDecoder *decoder, long nextChunk) {
    static const png_byte kImageData[] = "IDAT";
    if (setjmp(png_jmpbuf(decoder->png))) return false;
    png_set_keep_unknown_chunks(decoder->png, PNG_HANDLE_CHUNK_NEVER, kImageData, 1);
    decoder->resumeAt = nextChunk;
    decoder->imageDataPassedOver = true;
    return !decoder->error.outOfMemory;
}

size_t PngHeldMetadataBytes(const PngDecoder *decoder) { return decoder->walk.heldBytes; }


void ClosePngDecoder(PngDecoder *decoder) {
    if (decoder == nullptr) return;
    png_destroy_read_struct(&decoder->png, &decoder->info, &decoder->endInfo);
    delete decoder;
}

// An ICC profile names the colour space it is for (bytes 16 to 19): a gray
// profile does not belong to a colour image, nor a colour one to a gray image.
static bool ProfileFitsModel(const std::string &profile, ColourModel model) {
    if (profile.size() < 20) return false;
    bool grayProfile = profile.compare(16, 4, "GRAY") == 0;
    bool grayImage = model == MODEL_GRAY || model == MODEL_GRAY_ALPHA;
    return grayProfile == grayImage;
}

static void SetPaletteAndKey(png_structp png, png_infop info, const PixelFormat &format) {
    if (format.model == MODEL_PALETTE) {
        png_color palette[256] = {};
        png_byte alphas[256] = {};
        int transparent = 0;
        for (int i = 0; i < format.paletteSize; i++) {
            const PaletteEntry &entry = format.palette[i];
            palette[i] = {entry.red, entry.green, entry.blue};
            alphas[i] = entry.alpha;
            if (entry.alpha != 255) transparent = i + 1;
        }
        png_set_PLTE(png, info, palette, format.paletteSize);
        if (transparent > 0) png_set_tRNS(png, info, alphas, transparent, nullptr);
        return;
    }
    if (!format.keyed) return;
    png_color_16 key = {};
    key.gray = format.key[0];
    key.red = format.key[0];
    key.green = format.key[1];
    key.blue = format.key[2];
    png_set_tRNS(png, info, nullptr, 0, &key);
}

static void SetPngMetadata(png_structp png, png_infop info, const PngHeader &header, const PngMetadata &metadata,
                           png_textp texts, int textCount) {
    if (metadata.hasGamma) png_set_gAMA_fixed(png, info, metadata.gamma);
    const int32_t *c = metadata.chromaticities;
    if (metadata.hasChromaticities) png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    if (metadata.hasSrgb) png_set_sRGB(png, info, metadata.srgbIntent);
    if (metadata.hasIcc && ProfileFitsModel(metadata.iccProfile, header.format.model))
        png_set_iCCP(png, info, metadata.iccName.c_str(), 0,
                     reinterpret_cast<png_const_bytep>(metadata.iccProfile.data()),
                     static_cast<png_uint_32>(metadata.iccProfile.size()));
    if (metadata.hasPhysical)
        png_set_pHYs(png, info, metadata.pixelsPerUnitX, metadata.pixelsPerUnitY, metadata.physicalUnit);
    if (!metadata.exif.empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(metadata.exif.size()),
                       reinterpret_cast<png_bytep>(const_cast<char *>(metadata.exif.data())));
    if (textCount > 0) png_set_text(png, info, texts, textCount);
}

static bool WritePngHeader(PngEncoder *encoder, const PngHeader &header, const PngMetadata &metadata,
                           png_textp texts, int textCount, Failure *failure) {
    png_structp png = encoder->png;
    png_infop info = encoder->info;
    if (setjmp(png_jmpbuf(png))) return PngFailed(encoder->error, FAILURE_CANNOT_WRITE, failure);
    // A chunk that libpng finds doubtful (say an odd ICC profile) is left
    // out with a warning rather than failing the image.
    png_set_benign_errors(png, 1);
    // Whatever width and height was read is written: PNG's own largest, not
    // libpng's default of a million.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_write_fn(png, encoder, WritePngData, FlushPngData);
    const PixelFormat &format = header.format;
    png_set_IHDR(png, info, header.width, header.height, format.depth, ColourTypeOfModel(format.model),
                 header.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    SetPaletteAndKey(png, info, format);
    SetPngMetadata(png, info, header, metadata, texts, textCount);
    png_write_info(png, info);
    if (format.depth < 8) png_set_packing(png);
    if (format.depth == 16 && HostIsLittleEndian()) png_set_swap(png);
    if (header.interlaced) png_set_interlace_handling(png);
    return PngNoAllocationFailed(encoder->error, failure);
}

static std::vector<png_text> TextChunks(const PngMetadata &metadata) {
    std::vector<png_text> texts;
    for (const PngText &t : metadata.texts) {
        png_text text = {};
        text.compression = t.compression;
        text.key = const_cast<char *>(t.key.c_str());
        text.text = const_cast<char *>(t.text.c_str());
        text.text_length = t.text.size();
        text.lang = const_cast<char *>(t.language.c_str());
        text.lang_key = const_cast<char *>(t.translatedKey.c_str());
        texts.push_back(text);
    }
    return texts;
}

PngEncoder *OpenPngEncoder(FILE *file, const PngHeader &header, const PngMetadata &metadata, Failure *failure) {
    std::vector<png_text> texts = TextChunks(metadata);  // before the encoder, which nothing owns yet
    PngEncoder *encoder = new PngEncoder();
    encoder->file = file;
    encoder->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &encoder->error, PngFail, PngWarn);
    if (encoder->png != nullptr) encoder->info = png_create_info_struct(encoder->png);
    if (encoder->info == nullptr) {
        Fail(failure, FAILURE_OUT_OF_MEMORY, kOutOfMemory);
        ClosePngEncoder(encoder);
        return nullptr;
    }
    if (!WritePngHeader(encoder, header, metadata, texts.data(), static_cast<int>(texts.size()), failure)) {
        ClosePngEncoder(encoder);
        return nullptr;
    }
    return encoder;
}

bool WritePngRow(PngEncoder *encoder, const unsigned char *raw, Failure *failure) {
    if (setjmp(png_jmpbuf(encoder->png))) return PngFailed(encoder->error, FAILURE_CANNOT_WRITE, failure);
    png_write_row(encoder->png, raw);
    return PngNoAllocationFailed(encoder->error, failure);
}

bool WritePngChunk(PngEncoder *encoder, const char *type, const unsigned char *data, size_t length,
                   Failure *failure) {
    if (setjmp(png_jmpbuf(encoder->png))) return PngFailed(encoder->error, FAILURE_CANNOT_WRITE, failure);
    png_write_chunk(encoder->png, reinterpret_cast<png_const_bytep>(type), data, length);
    return PngNoAllocationFailed(encoder->error, failure);
}

bool FinishPngEncoding(PngEncoder *encoder, Failure *failure) {
    if (setjmp(png_jmpbuf(encoder->png))) return PngFailed(encoder->error, FAILURE_CANNOT_WRITE, failure);
    png_write_end(encoder->png, nullptr);
    return PngNoAllocationFailed(encoder->error, failure);
}

void ClosePngEncoder(PngEncoder *encoder) {
    if (encoder == nullptr) return;
    png_destroy_write_struct(&encoder->png, &encoder->info);
    delete encoder;
}

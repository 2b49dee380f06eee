// PNG files row by row through libpng. Rows are raw rows (host/pixel_format.h):
// samples as stored, one byte per sample below 8 bits, 16-bit samples in host
// order. libpng's errors come back as a message, never as an abort.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <png.h>

#include "host/failure.h"
#include "host/pixel_format.h"

struct PngHeader {
    int width, height;   // pixels
    PixelFormat format;
    bool interlaced;     // Adam7: rows come in 7 passes over the whole image
    int passes;          // 1, or 7 when interlaced
    bool animated;       // an APNG, of which libpng reads only the still image
};

struct PngText {
    int compression;  // libpng's text compression value (tEXt, zTXt, iTXt)
    std::string key, text, language, translatedKey;
};

// The ancillary chunks carried from input to output: those about colour,
// pixel size, EXIF and text. Fixed-point values are libpng's (times 100000).
struct PngMetadata {
    bool hasGamma = false;
    int32_t gamma = 0;
    bool hasChromaticities = false;
    int32_t chromaticities[8] = {};  // white x, y, red x, y, green x, y, blue x, y
    bool hasSrgb = false;
    int srgbIntent = 0;
    bool hasIcc = false;
    std::string iccName, iccProfile;
    bool hasPhysical = false;
    uint32_t pixelsPerUnitX = 0, pixelsPerUnitY = 0;
    int physicalUnit = 0;
    std::string exif;  // eXIf: the TIFF data; empty when none
    std::vector<PngText> texts;
};

struct PngDecoder;
struct PngEncoder;

// Whether a message of libpng's says an allocation of its own or of zlib's
// failed: it says so only in words.
bool PngMessageMeansOutOfMemory(const char *message);

// What libpng's error and warning handlers below keep, as its error pointer.
struct PngErrorText {
    char text[256] = {};
    bool outOfMemory = false;  // an allocation failed, in an error or a warning
};
// libpng's error handler: keeps the message (out of memory when an
// allocation failed) and jumps back to the setjmp of the call that failed.
// Every function that sets one holds nothing with a destructor.
void PngFail(png_structp png, png_const_charp message);
// libpng's warning handler: a chunk it could not allocate is dropped with
// only a warning, which the file would lose silently, so it is noted, and
// the call fails as out of memory once it returns.
void PngWarn(png_structp png, png_const_charp message);
// The result of a call whose jump point was not taken: false after a
// warning that an allocation failed.
bool PngNoAllocationFailed(const PngErrorText &error, Failure *failure);
// A call whose jump point was taken: out of memory when an allocation
// failed, in an error or a warning, else what a failure of the call is.
bool PngFailed(const PngErrorText &error, FailureKind otherwise, Failure *failure);

// Reads the header from file, positioned at its start. Null on failure, with
// *failure set. The caller keeps the file and closes it after the decoder.
// A read fails as FAILURE_BAD_INPUT (damage), FAILURE_TOO_LARGE (a metadata
// chunk past its cap, too many texts: no damage of the file's) or
// FAILURE_OUT_OF_MEMORY; a write as FAILURE_CANNOT_WRITE or out of memory.
PngDecoder *OpenPngDecoder(FILE *file, PngHeader *header, Failure *failure);
// The next row; for an interlaced file raw must hold that row's pixels of the
// earlier passes.
bool ReadPngRow(PngDecoder *decoder, unsigned char *raw, Failure *failure);
// Reads to the end of the file, checking it, and collects the metadata.
bool FinishPngDecoding(PngDecoder *decoder, PngMetadata *metadata, Failure *failure);
// For a decoder that has read no row: its image data has been read and
// checked otherwise (host/png/png_splice.h), so FinishPngDecoding goes on
// from nextChunk, the file offset of the chunk after it, without inflating it.
// False when libpng cannot allocate what that takes.
bool PassOverPngImageData(PngDecoder *decoder, long nextChunk);
// Bytes of the metadata chunks and texts read so far, as held.
size_t PngHeldMetadataBytes(const PngDecoder *decoder);
void ClosePngDecoder(PngDecoder *decoder);

PngEncoder *OpenPngEncoder(FILE *file, const PngHeader &header, const PngMetadata &metadata, Failure *failure);
// The next row; an interlaced file takes every row once per pass.
bool WritePngRow(PngEncoder *encoder, const unsigned char *raw, Failure *failure);
// A chunk libpng does not write itself (APNG's animation chunks), written
// whole where the file has got to: before the image data after
// OpenPngEncoder, after it once the last row is written.
bool WritePngChunk(PngEncoder *encoder, const char *type, const unsigned char *data, size_t length,
                   Failure *failure);
bool FinishPngEncoding(PngEncoder *encoder, Failure *failure);
void ClosePngEncoder(PngEncoder *encoder);

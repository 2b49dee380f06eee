// WebP files through libwebp. libwebp decodes and encodes whole pictures
// only, so both sides hold the image whole (8-bit RGB or RGBA, at most
// 16383 x 16383 pixels); rows come and go as raw rows (host/pixel_format.h)
// over that buffer. The ICC profile, EXIF and XMP ride in the file's chunks,
// read with libwebpdemux and written with libwebpmux. A read fails as
// FAILURE_BAD_INPUT, a write as FAILURE_CANNOT_WRITE, either as
// FAILURE_OUT_OF_MEMORY when libwebp could not allocate.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/failure.h"
#include "host/pixel_format.h"

struct WebpHeader {
    int width, height;   // pixels
    PixelFormat format;  // MODEL_RGB, or MODEL_RGBA when the file has alpha; 8 bits
    bool animated;       // an animation, which gives no rows
    bool tooLarge;       // the file or its picture exceeds the memory budget; no rows
    bool lossless;       // the picture is a lossless (VP8L) bitstream
};

// What is carried from input to output besides the pixels. exif is the TIFF
// data as the chunk holds it (no "Exif" prefix), xmp the XML packet.
struct WebpMetadata {
    bool lossless = false;  // write a lossless bitstream, exact for every pixel
    std::string icc, exif, xmp;
};

// The file's bytes from where it stands; *tooLarge (and no more read) beyond
// half the memory budget, as the pictures decoded from them take memory of
// their own besides. False when the system failed the read.
bool ReadWholeWebpFile(FILE *file, std::vector<unsigned char> *bytes, bool *tooLarge, Failure *failure);

struct WebpDecoder;
struct WebpEncoder;

// Reads the whole file, positioned at its start, and its header and
// metadata. Null on failure, with *failure set. An animated file or one too
// large to hold gives no rows. The caller closes the file afterwards.
WebpDecoder *OpenWebpDecoder(FILE *file, WebpHeader *header, WebpMetadata *metadata, Failure *failure);
// The first call decodes the whole picture, which may fail as damaged.
bool ReadWebpRow(WebpDecoder *decoder, unsigned char *raw, Failure *failure);
void CloseWebpDecoder(WebpDecoder *decoder);

// Collects the rows; the file is written by FinishWebpEncoding, lossless
// when metadata.lossless, else lossy at quality (1 to 100).
WebpEncoder *OpenWebpEncoder(FILE *file, const WebpHeader &header, const WebpMetadata &metadata, int quality,
                             Failure *failure);
bool WriteWebpRow(WebpEncoder *encoder, const unsigned char *raw, Failure *failure);
bool FinishWebpEncoding(WebpEncoder *encoder, Failure *failure);
void CloseWebpEncoder(WebpEncoder *encoder);

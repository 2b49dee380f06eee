// AVIF and HEIC files through libheif (AV1 through dav1d or libaom, HEVC
// through libde265; AVIF written with libaom). libheif decodes and encodes
// whole pictures only, so both sides hold the image whole, as WebP does;
// rows come and go as raw rows (host/pixel_format.h) over that buffer:
// RGB or RGBA, 8 bits, or at 16 bits for a picture of more than 8 (its
// samples scaled to the full 16-bit range, as a 16-bit PNG holds them, and
// back when written at 10 bits, or 12 for lossless: a 10-bit sample comes
// back exactly either way). The ICC profile, EXIF and XMP ride in the
// file's items. HEIC is read, not written. A read fails as
// FAILURE_BAD_INPUT, a write as FAILURE_CANNOT_WRITE (libheif's own
// allocation failures among them, in its words), either as
// FAILURE_OUT_OF_MEMORY when an allocation of ours failed.
#pragma once

#include <cstdio>
#include <string>

#include "host/failure.h"
#include "host/pixel_format.h"

struct HeifHeader {
    int width, height;   // pixels, after the file's rotation and mirroring
    PixelFormat format;  // MODEL_RGB or MODEL_RGBA; 8 bits, or 16 for deeper pictures
    bool avif;           // AV1 (AVIF), else HEVC (HEIC)
    bool sequence;       // an image sequence (animation), which gives no rows
    bool tooLarge;       // the file or its picture exceeds the memory budget; no rows
    // A kind of file not read (its rotation or mirroring cannot be applied
    // as it asks), said after the kind's name ("AVIF ..."); no rows.
    const char *unsupported = nullptr;
};

// What is carried from input to output besides the pixels. exif is the TIFF
// data (no offset or "Exif" prefix), xmp the XML packet.
struct HeifMetadata {
    bool lossless = false;  // write a lossless AV1 picture, exact for every pixel
    std::string icc, exif, xmp;
};

// Whether the first bytes (at least 12, up to 64) are an AVIF or a HEIC file's
// ftyp box; *avif says which.
bool IsHeifStart(const unsigned char *start, size_t got, bool *avif);

struct HeifDecoder;
struct HeifEncoder;

// Reads the whole file, positioned at its start, and its header and
// metadata. Null on failure, with *failure set. A sequence or a file too large
// to hold gives no rows. The caller closes the file afterwards.
HeifDecoder *OpenHeifDecoder(FILE *file, HeifHeader *header, HeifMetadata *metadata, Failure *failure);
// The first call decodes the whole picture, which may fail as damaged.
bool ReadHeifRow(HeifDecoder *decoder, unsigned char *raw, Failure *failure);
void CloseHeifDecoder(HeifDecoder *decoder);

// Collects the rows; the AVIF file is written by FinishHeifEncoding, lossless
// when metadata.lossless, else lossy at quality (1 to 100); 16-bit rows at 10
// bits (12 when lossless).
HeifEncoder *OpenHeifEncoder(FILE *file, const HeifHeader &header, const HeifMetadata &metadata, int quality,
                             Failure *failure);
bool WriteHeifRow(HeifEncoder *encoder, const unsigned char *raw, Failure *failure);
bool FinishHeifEncoding(HeifEncoder *encoder, Failure *failure);
void CloseHeifEncoder(HeifEncoder *encoder);

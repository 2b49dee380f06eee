// JPEG files scanline by scanline through libjpeg. Rows are raw rows of 8-bit
// samples (host/pixel_format.h): RGB, or gray for a grayscale file. libjpeg's
// errors, and the warnings that mean damaged data, come back as a Failure,
// never as an abort: a read's as FAILURE_BAD_INPUT, or FAILURE_UNSUPPORTED for
// a header of a kind of JPEG not read here, a write's as
// FAILURE_CANNOT_WRITE, and a failed allocation as FAILURE_OUT_OF_MEMORY.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/failure.h"
#include "host/pixel_format.h"

struct JpegHeader {
    int width, height;   // pixels
    PixelFormat format;  // MODEL_RGB or MODEL_GRAY, 8 bits
    bool cmyk;           // a CMYK file, which gives no rows
    bool tooLarge;       // a progressive file whose coefficients exceed the memory budget
    bool overLimit;      // more pixels than the limit it was opened with: only the header read
    bool unsupported;    // not opened: a kind of JPEG not read here (12-bit), which the error says
};

struct JpegMarker {
    int code;  // JPEG_APP0 + n or JPEG_COM
    std::string data;
};

// What is carried from input to output besides the pixels: the density, the
// coding (progressive, chroma sampling) and the APPn and COM markers that
// libjpeg does not write itself.
struct JpegMetadata {
    bool hasDensity = false;
    int densityUnit = 0, xDensity = 1, yDensity = 1;
    bool progressive = false;
    int components = 0;
    int sampling[3][2] = {};  // horizontal, vertical factor of each component
    std::vector<JpegMarker> markers;
};

struct JpegDecoder;
struct JpegEncoder;

// Reads the header from file, positioned at its start. Null on failure, with
// *failure set. A CMYK file, or one of more than maxPixels pixels (0: no
// limit), opens with only its header read, before libjpeg takes in any scan.
// The caller closes the file afterwards.
JpegDecoder *OpenJpegDecoder(FILE *file, long long maxPixels, JpegHeader *header, JpegMetadata *metadata,
                             Failure *failure);
bool ReadJpegRow(JpegDecoder *decoder, unsigned char *raw, Failure *failure);
// Passes over count rows, mostly without producing their pixels (scratch:
// room for one row, for the few that are decoded); their data is checked
// all the same.
bool SkipJpegRows(JpegDecoder *decoder, int count, unsigned char *scratch, Failure *failure);
// Reads the rest of the file; markers met between or after the scans join
// metadata's, after the header's.
bool FinishJpegDecoding(JpegDecoder *decoder, JpegMetadata *metadata, Failure *failure);
void CloseJpegDecoder(JpegDecoder *decoder);

// quality: 1 to 100, as libjpeg's scale.
JpegEncoder *OpenJpegEncoder(FILE *file, const JpegHeader &header, const JpegMetadata &metadata, int quality,
                             Failure *failure);
bool WriteJpegRow(JpegEncoder *encoder, const unsigned char *raw, Failure *failure);
bool FinishJpegEncoding(JpegEncoder *encoder, Failure *failure);
void CloseJpegEncoder(JpegEncoder *encoder);

// What the two JPEG rooms share about libjpeg: the row codec
// (host/jpeg/jpeg_codec.h) and the coefficient codec (host/jpeg/jpeg_coefficients.h)
// report libjpeg's errors the same way, keep the same markers and decode with
// the same settings, so that both give the plug-in the same pixels.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "host/jpeg/jpeg_codec.h"

// jpeglib.h first: jerror.h lists some codes only after its configuration.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

// libjpeg reports errors through functions that keep the message and jump
// back to the setjmp of the call that failed. Every function that sets a jump
// point holds no object with a destructor, so the jump skips none.
struct JpegErrorManager {
    jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is one to the whole
    jmp_buf jump;
    char text[JMSG_LENGTH_MAX];  // "out of memory" (kOutOfMemory) when an allocation failed
    bool outOfMemory;
    bool unsupported;  // a kind of JPEG not read here (12-bit), not a damaged one: text says which
};

// Errors, and the warnings that mean damaged data, jump to error.jump. A
// failed allocation (libjpeg's own, or jpeg_mem_dest's) sets outOfMemory; a
// 12-bit file sets unsupported.
void InitJpegErrors(JpegErrorManager &error);
// Has the APPn and COM markers that are carried over appended to markers as
// the header is read (info's client_data points at it).
void KeepCopiedJpegMarkers(jpeg_decompress_struct &info, std::vector<JpegMarker> *markers);
// The header's metadata, with the markers kept (taken from markers).
void CollectJpegMetadata(const jpeg_decompress_struct &info, std::vector<JpegMarker> &markers,
                         JpegMetadata *metadata);
// Markers read after the header (between scans, before the end) join
// metadata's, after the header's; taken from markers.
void AppendLateJpegMarkers(std::vector<JpegMarker> &markers, JpegMetadata *metadata);
// Writes metadata's markers after the header; an ICC profile only when the
// output has the input's components.
void WriteCopiedJpegMarkers(jpeg_compress_struct &info, const JpegMetadata &metadata);
// The output colour space every decode asks for: gray or RGB.
void SetJpegDecodeSettings(jpeg_decompress_struct &info);
// libjpeg's forward DCT divides by the quantisation values (eight times
// them, in 16 bits): a file may hold a 0, which decodes, or values past 8
// bits, which no 8-bit baseline table holds. Such files keep no coded data
// (the scan copy); the coefficient path keeps tables past 8 bits
// (host/jpeg/jpeg_coefficients.cpp), and encodes whole, with a note, a table
// with a 0.
// A component's table number is the file's byte: libjpeg checks it only for
// the components a scan codes, and a component no scan codes may name any
// number, or a table the file never defines.
bool JpegQuantTablesCodable(const jpeg_decompress_struct &info);
// The components a copy of coded data takes: one gray one, unsampled, or
// YCbCr or RGB whose MCU holds at most the 10 blocks libjpeg codes in one
// (C_MAX_BLOCKS_IN_MCU).
bool JpegComponentsCopyable(const jpeg_decompress_struct &info);
// libjpeg codes at most 10 blocks in one MCU of a scan that holds several
// components (C_MAX_BLOCKS_IN_MCU): a file sampled, say, 4 x 4, 1 x 1, 1 x 1
// has 18, and comes with one scan per component. Once the sampling and any
// progression are set, gives info such scans (each scan of several
// components split into one per component, in order) when its components'
// blocks pass that; otherwise leaves it as it is.
void SplitScansPastMcuLimit(jpeg_compress_struct &info);
// Bytes of the quantised coefficients of the whole image, as libjpeg holds
// them (64 two-byte coefficients a block, rows and columns rounded up to whole
// MCUs), once the header is read.
size_t WholeImageCoefficientBytes(const jpeg_decompress_struct &info);

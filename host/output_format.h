// Facts about the kinds of file: the kind from the output's name or
// --format, the pixel format a kind can hold, and the metadata carried across
// from one kind to another. Which kind a job writes, and what it refuses,
// is the file's road's to say (host/round_file.cpp).
#pragma once

#include <string>

#include "host/image_codec.h"
#include "host/pixel_format.h"

// The kind an extension names: .png, .jpg, .jpeg, .webp, .gif, .avif, .heic, .heif, in
// any case. False
// for any other name.
bool KindOfName(const std::string &name, ImageKind *kind);
// --format's value: png, jpeg (or jpg), webp, gif, avif, heic (or heif), in any case.
bool ParseKindName(const std::string &text, ImageKind *kind);
// The extension written for kind, with its dot: ".png", ".jpg", ".webp",
// ".gif", ".avif", ".heic".
const char *ExtensionOf(ImageKind kind);
// name with its image extension (if any) replaced by kind's, or kind's
// added; a name whose extension already names kind is kept.
std::string NameForKind(const std::string &name, ImageKind kind);

// The pixel format written for kind, given the one planned for PNG: PNG as
// planned; JPEG gray or RGB, 8 bits; WebP RGB or RGBA, 8 bits; AVIF RGB or
// RGBA, 8 or 16 bits; GIF RGBA, 8 bits.
PixelFormat FormatForKind(const PixelFormat &planned, ImageKind kind);

// The input's metadata in the output kind's terms; the same when the kinds
// are. The ICC profile goes everywhere it fits the output's colours, EXIF and
// XMP everywhere (but EXIF into GIF), the pixel density between PNG and
// JPEG, comments among PNG, JPEG and GIF.
ImageMetadata MetadataForKind(const ImageMetadata &in, ImageKind from, ImageKind to, const PixelFormat &out,
                              int quality);

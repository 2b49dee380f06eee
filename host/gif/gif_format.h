// What of GIF's layout the reader and the writer (gif_codec.h) share: the
// order of an interlaced frame's rows, and the application extensions the
// loop count and metadata ride in.
#pragma once

#include <string>
#include <vector>

// Each names its extension in the first sub-block, eleven bytes.
extern const char kGifLoopName[];       // NETSCAPE2.0: sub-block 1, then repeats (little-endian)
extern const char kGifLoopOtherName[];  // ANIMEXTS1.0, the same read by some
extern const char kGifXmpName[];        // XMP DataXMP: the packet, unframed, then a magic trailer
extern const char kGifIccName[];        // ICCRGBG1012: the profile in sub-blocks

// An XMP extension's packet from its sub-blocks (the first, its name,
// aside). The packet is stored raw, its bytes read as sub-block lengths and
// data alike, and ends in a 257-byte trailer that brings any reading of it
// to the terminator: rejoined, then the trailer taken off.
std::string XmpFromGifBlocks(const std::vector<std::string> &blocks);
// The packet with its trailer, cut as a reader's sub-blocks (length byte
// aside) so that written framed they give back the raw bytes; empty when
// the packet cannot be stored so (a NUL in it would end the extension).
std::vector<std::string> XmpGifBlocks(const std::string &xmp);

// The row an interlaced frame's order-th row in the file is (of height):
// every eighth row from 0, every eighth from 4, every fourth from 2, then
// every second from 1.
int InterlacedRow(int order, int height);

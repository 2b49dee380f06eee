// A frame's LZW data decoded to its indices, held to the rules browsers
// hold it to: a code past the next free table entry is damage (giflib's
// own decoder reads it as some string); codes after the frame's last pixel
// are not read.
#pragma once

#include <cstddef>
#include <cstdint>

class GifLzwDecoder {
  public:
    // Begins a frame's data, decoded into out, count indices;
    // minimumCodeSize is the frame's (1 to 8 bits of index).
    void Start(int minimumCodeSize, unsigned char *out, size_t count);
    // One sub-block of the data; false on a bad code.
    bool Feed(const unsigned char *bytes, size_t size);
    // Whether every pixel has been given.
    bool Full() const { return written_ == count_; }

  private:
    bool Code(int code);
    void Reset();

    int minimum_ = 0, clear_ = 0, end_ = 0, codeSize_ = 0, next_ = 0, previous_ = -1;
    bool ended_ = false;
    uint32_t bits_ = 0;
    int bitCount_ = 0;
    unsigned char *out_ = nullptr;
    size_t count_ = 0, written_ = 0;
    uint16_t prefix_[4096];
    unsigned char suffix_[4096];
    unsigned char first_[4096];  // each string's first index
    uint16_t length_[4096];
};

#include "host/gif/gif_lzw.h"

void GifLzwDecoder::Start(int minimumCodeSize, unsigned char *out, size_t count) {
    minimum_ = minimumCodeSize;
    clear_ = 1 << minimumCodeSize;
    end_ = clear_ + 1;
    out_ = out;
    count_ = count;
    written_ = 0;
    ended_ = false;
    bits_ = 0;
    bitCount_ = 0;
    for (int code = 0; code < clear_; code++) {
        prefix_[code] = 0;
        suffix_[code] = first_[code] = static_cast<unsigned char>(code);
        length_[code] = 1;
    }
    Reset();
}

void GifLzwDecoder::Reset() {
    codeSize_ = minimum_ + 1;
    next_ = clear_ + 2;
    previous_ = -1;
}

bool GifLzwDecoder::Feed(const unsigned char *bytes, size_t size) {
    for (size_t i = 0; i < size && !ended_ && written_ < count_; i++) {
        bits_ |= static_cast<uint32_t>(bytes[i]) << bitCount_;
        bitCount_ += 8;
        while (bitCount_ >= codeSize_ && !ended_ && written_ < count_) {
            int code = static_cast<int>(bits_ & ((1u << codeSize_) - 1));
            bits_ >>= codeSize_;
            bitCount_ -= codeSize_;
            if (!Code(code)) return false;
        }
    }
    return true;
}

// One code: its string written out, and a new table entry made of the one
// before and this string's first index.
bool GifLzwDecoder::Code(int code) {
    if (code == clear_) {
        Reset();
        return true;
    }
    if (code == end_) {
        ended_ = true;
        return true;
    }
    int string;
    if (previous_ < 0) {
        if (code >= clear_) return false;
        string = code;
    } else if (code < next_ && (code < clear_ || code > end_)) {
        string = code;
    } else if (code == next_ && next_ < 4096) {
        string = -1;  // the string before and its own first index
    } else {
        return false;
    }
    if (previous_ >= 0 && next_ < 4096) {
        prefix_[next_] = static_cast<uint16_t>(previous_);
        first_[next_] = first_[previous_];
        suffix_[next_] = string >= 0 ? first_[string] : first_[previous_];
        length_[next_] = static_cast<uint16_t>(length_[previous_] + 1);
        if (string < 0) string = next_;
        next_++;
        if (next_ == (1 << codeSize_) && codeSize_ < 12) codeSize_++;
    }
    // The string from its last index back to its first; past the frame's
    // last pixel nothing is written.
    size_t length = length_[string];
    for (size_t at = length, code_ = static_cast<size_t>(string); at-- > 0; code_ = prefix_[code_])
        if (written_ + at < count_) out_[written_ + at] = suffix_[code_];
    written_ = written_ + length < count_ ? written_ + length : count_;
    previous_ = string;
    return true;
}

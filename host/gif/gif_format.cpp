#include "host/gif/gif_format.h"

const char kGifLoopName[] = "NETSCAPE2.0";
const char kGifLoopOtherName[] = "ANIMEXTS1.0";
const char kGifXmpName[] = "XMP DataXMP";
const char kGifIccName[] = "ICCRGBG1012";

// 0x01, then 0xFF down to 0x00.
static std::string XmpTrailer() {
    std::string trailer(1, '\x01');
    for (int value = 0xFF; value >= 0; value--) trailer += static_cast<char>(value);
    return trailer;
}

std::string XmpFromGifBlocks(const std::vector<std::string> &blocks) {
    std::string raw;
    for (size_t i = 1; i < blocks.size(); i++) {
        raw += static_cast<char>(blocks[i].size());
        raw += blocks[i];
    }
    std::string trailer = XmpTrailer();
    if (raw.size() >= trailer.size() && raw.compare(raw.size() - trailer.size(), trailer.size(), trailer) == 0)
        raw.resize(raw.size() - trailer.size());
    return raw;
}

std::vector<std::string> XmpGifBlocks(const std::string &xmp) {
    std::vector<std::string> blocks;
    if (xmp.empty() || xmp.find('\0') != std::string::npos) return blocks;
    std::string raw = xmp + XmpTrailer();
    // Any byte read as a length leads, through the trailer, to its last
    // byte: the cut ends exactly at the raw bytes' end.
    size_t at = 0;
    while (at < raw.size()) {
        size_t length = static_cast<unsigned char>(raw[at]);
        blocks.push_back(raw.substr(at + 1, length));
        at += 1 + length;
    }
    return blocks;
}

int InterlacedRow(int order, int height) {
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; pass++) {
        int rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (order < rows) return kStart[pass] + order * kStep[pass];
        order -= rows;
    }
    return order;  // not reached for order < height
}

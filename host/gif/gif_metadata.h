// What a GIF carries besides its frames that a result keeps.
#pragma once

#include <string>
#include <vector>

struct GifMetadata {
    std::vector<std::string> comments;  // each comment extension's text, in order
    std::string xmp;                    // the XMP application extension's packet; empty when none
    std::string icc;                    // the ICCRGBG1 application extension's profile; empty when none
};

/*
 * Matches an If-None-Match list against an entity tag, item by item, and escapes request text for
 * the log's JSON line.
 */
#include "host/serve/request_text.h"

#include <cstdio>

bool NoneMatchHits(const std::string &header, const std::string &etag) {
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string::npos) end = header.size();
        std::string tag = header.substr(start, end - start);
        size_t first = tag.find_first_not_of(" \t");
        size_t last = tag.find_last_not_of(" \t");
        tag = first == std::string::npos ? "" : tag.substr(first, last - first + 1);
        if (tag.compare(0, 2, "W/") == 0) tag = tag.substr(2);
        if (tag == "*" || tag == etag) return true;
        start = end + 1;
    }
    return false;
}

std::string LoggedText(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"') {
            out += "\\\"";
        } else if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            // The format writes two backslashes, so byte 0x0A becomes \\x0a in the line, which
            // JSON reads back as \x0a; with its NUL that is 6 bytes, within the buffer.
            snprintf(escape, sizeof escape, "\\\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

#include "host/serve/request_head.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "host/serve/service_libraries.h"

// RFC 9110's tchar.
static bool IsTokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

struct HeadCheck {
    int contentLengths = 0, transferEncodings = 0, hosts = 0;
    bool chunkedOnly = true;
    std::string malformed;
};

// One header line as the library parsed it. What the library lets by: a
// name with a space before its colon (kept in the name), a bare CR (kept in
// the value, hiding what follows on the line), and a line continued on the
// next (obs-fold), whose text 0.9.75 appends to the name it moves elsewhere:
// a plain line's value follows its name, the colon (now a NUL) and spaces,
// in the library's read buffer.
static MHD_Result CheckHeaderLine(void *cls, MHD_ValueKind, const char *key, size_t keySize, const char *value,
                                  size_t valueSize) {
    auto *check = static_cast<HeadCheck *>(cls);
    bool token = keySize > 0;
    for (size_t i = 0; i < keySize; i++) token = token && IsTokenChar(static_cast<unsigned char>(key[i]));
    if (!token) {
        check->malformed = "a header's name is not a token (a space before its colon?)";
        return MHD_NO;
    }
    if (value == nullptr) return MHD_YES;
    for (size_t i = 0; i < valueSize; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            check->malformed = "a header's value holds a control character (a bare CR?)";
            return MHD_NO;
        }
    }
    uintptr_t nameEnd = reinterpret_cast<uintptr_t>(key) + keySize, valueStart = reinterpret_cast<uintptr_t>(value);
    bool plain = valueStart > nameEnd && valueStart - nameEnd <= 256 && key[keySize] == '\0';
    for (const char *between = key + keySize + 1; plain && between < value; between++)
        plain = *between == ' ' || *between == '\t';
    if (!plain) {
        check->malformed = "a header line is continued on the next (obsolete line folding)";
        return MHD_NO;
    }
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) check->contentLengths++;
    if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) check->hosts++;
    if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        check->transferEncodings++;
        if (strcasecmp(value, "chunked") != 0) check->chunkedOnly = false;
    }
    return MHD_YES;
}

// What could make this service and a proxy in front of it see different
// requests in the same bytes is refused: 400, or 501 for a transfer coding
// it does not know (whose body's end the library would take to be the
// connection's). Two Content-Length headers are refused even when equal:
// no client sends them, and a proxy may have passed one of them on.
int CheckRequestHead(MHD_Connection *connection, const RequestLine &line, std::string *why) {
    if (line.nulInUri) {
        *why = "the request's path or query holds a NUL (%00)";
        return 400;
    }
    if (line.spaceInUri) {
        *why = "the request line's target holds a space or a control character";
        return 400;
    }
    HeadCheck check;
    Mhd().get_connection_values_n(connection, MHD_HEADER_KIND, CheckHeaderLine, &check);
    if (!check.malformed.empty()) *why = check.malformed;
    else if (check.contentLengths > 1) *why = "more than one Content-Length";
    else if (check.contentLengths > 0 && check.transferEncodings > 0) *why = "Content-Length beside Transfer-Encoding";
    else if (check.hosts > 1) *why = "more than one Host";
    else if (check.hosts == 0 && line.http11) *why = "an HTTP/1.1 request without Host";
    else if (check.transferEncodings > 1 || !check.chunkedOnly) {
        *why = "no transfer coding but chunked is taken";
        return 501;
    } else return 0;
    return 400;
}


// The request's head read strictly: what a proxy in front of the service
// and the service could read differently in the same bytes is refused before
// anything else is done with the request.
#pragma once

#include <microhttpd.h>

#include <string>

// What the request line said that the library does not keep.
struct RequestLine {
    bool nulInUri = false;    // %00 in the path or query: a name cut short
    bool spaceInUri = false;  // a space or control character in the target
    bool http11 = false;      // HTTP/1.1, which must name its Host
};

// 0 when the head may be read on; else the status to refuse it with (400,
// or 501 for a transfer coding other than chunked) and *why says what is wrong.
int CheckRequestHead(MHD_Connection *connection, const RequestLine &line, std::string *why);

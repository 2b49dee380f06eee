// Text a client sends besides the query (host/serve/round_parameters.h) and
// the parameters: If-None-Match, and what the log shows of a request.
#pragma once

#include <string>

// Whether If-None-Match holds etag. The comparison is weak: W/ is ignored,
// and * matches anything.
bool NoneMatchHits(const std::string &header, const std::string &etag);

// Text from a request (its method, path and query as sent) as a string in the
// log's JSON line: printable ASCII as it is, every other byte and the
// backslash as \xHH (written \\xHH in the JSON), the quote as \". A client's
// raw bytes leave the line ASCII, and every byte can be read back.
std::string LoggedText(const std::string &text);

// Signed URLs: sig= carries the hex HMAC-SHA256, under one of the service's
// keys, of the request's path and the rest of its query as sent
// ("/round/a.png?radius=9&format=auto"; the path alone when sig is all of it).
// Several keys are taken at once so that they can be rotated.
#pragma once

#include <string>
#include <vector>

struct SigningKeys {
    std::vector<std::string> keys;
};

// One key a line; blank lines are skipped, and a line's end (\n or \r\n) is
// no part of its key. False with *error when the file cannot be read or holds
// no key.
bool LoadSigningKeys(const std::string &path, SigningKeys *keys, std::string *error);

// The text a signature covers: path, and '?' with the raw query less its
// sig parameter when anything is left of it.
std::string SignedText(const std::string &path, const std::string &rawQuery);
// The raw query less its sig parameter; *signature its value (empty when
// there is none).
std::string QueryWithoutSignature(const std::string &rawQuery, std::string *signature);

// The hex HMAC-SHA256 of text under key.
std::string SignText(const std::string &key, const std::string &text);
// Whether signature is text's under any of keys, every key tried and every
// comparison made in constant time.
bool SignatureMatches(const SigningKeys &keys, const std::string &text, const std::string &signature);

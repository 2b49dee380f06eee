/*
 * Loads signing keys from a file, splits a raw query into its sig value and the other pairs, and
 * computes the hex HMAC-SHA256 of a path with those pairs through Nettle. SignedText uses
 * QueryWithoutSignature, so the signed text is the path, plus '?' and the remaining pairs when any
 * are left. SignatureMatches calls SignText once per key and compares every result rather than
 * stopping at the first match.
 */
#include "host/serve/url_signing.h"

#include <cctype>
#include <fstream>

#include "host/serve/service_libraries.h"

bool LoadSigningKeys(const std::string &path, SigningKeys *keys, std::string *error) {
    std::ifstream file(path);
    if (!file) {
        *error = "cannot read the key file '" + path + "'";
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) keys->keys.push_back(line);
    }
    // A file holding only blank lines also ends here, since nothing was added to keys.
    if (file.bad() || keys->keys.empty()) {
        *error = "the key file '" + path + "' holds no key";
        return false;
    }
    return true;
}

std::string QueryWithoutSignature(const std::string &rawQuery, std::string *signature) {
    std::string rest;
    signature->clear();
    size_t start = 0;
    // The <= reads a last, empty pair too: for "a=1&" the pairs are "a=1" and "", and the empty
    // one is skipped.
    while (start <= rawQuery.size()) {
        size_t end = rawQuery.find('&', start);
        if (end == std::string::npos) end = rawQuery.size();
        std::string pair = rawQuery.substr(start, end - start);
        // A pair shorter than four characters, such as "sig", compares whole and does not match.
        // "radius=9&sig=ab&format=auto" leaves "radius=9&format=auto".
        if (pair.compare(0, 4, "sig=") == 0) {
            *signature = pair.substr(4);
        } else if (!pair.empty()) {
            if (!rest.empty()) rest += '&';
            rest += pair;
        }
        start = end + 1;
    }
    return rest;
}

std::string SignedText(const std::string &path, const std::string &rawQuery) {
    std::string signature;
    std::string rest = QueryWithoutSignature(rawQuery, &signature);
    return rest.empty() ? path : path + "?" + rest;
}

std::string SignText(const std::string &key, const std::string &text) {
    struct hmac_sha256_ctx context;
    Nettle().hmac_sha256_set_key(&context, key.size(), reinterpret_cast<const uint8_t *>(key.data()));
    Nettle().hmac_sha256_update(&context, text.size(), reinterpret_cast<const uint8_t *>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    Nettle().hmac_sha256_digest(&context, sizeof digest, digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // High nibble first: 0xA7 gives "a7", so the result is always 64 characters.
    for (uint8_t byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

bool SignatureMatches(const SigningKeys &keys, const std::string &text, const std::string &signature) {
    // Lower case, as SignText writes it; a wrong length fails without
    // telling how much of it was right.
    std::string given(2 * SHA256_DIGEST_SIZE, '\0');
    bool lengthRight = signature.size() == given.size();
    // With a wrong length, given stays all NULs and every key is still compared; lengthRight then
    // makes the result false.
    for (size_t i = 0; lengthRight && i < given.size(); i++) given[i] = static_cast<char>(tolower(signature[i]));
    bool matched = false;
    for (const std::string &key : keys.keys) {
        std::string expected = SignText(key, text);
        matched |= Nettle().memeql_sec(expected.data(), given.data(), given.size()) != 0;
    }
    return matched && lengthRight;
}

// Fuzzes the text a client of roundcorners serve controls, through the
// functions the service reads it with: the input's lines are the query
// string, the Accept header, If-None-Match and the path under /round/ (as the
// library hands it over, decoded), and the whole input is a request line for
// the log. Besides not crashing, each keeps its promise:
//   - parameters taken are within their ranges, and their canonical text
//     (the ETag's) is the same for the same parameters;
//   - a negotiated answer is of a kind the service writes;
//   - If-None-Match holding the tag, alone or in a list, hits;
//   - a path resolves only to a regular file under the root, with nothing
//     hidden on the way (the root holds links that lead in and out, a hidden
//     file and a folder);
//   - the log's text is printable ASCII that reads back to the bytes given.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/settings/host_settings.h"
#include "host/serve/http_service.h"
#include "host/serve/request_text.h"
#include "host/serve/root_directory.h"
#include "host/serve/round_parameters.h"
#include "host/serve/round_request.h"
#include "host/serve/url_signing.h"

#define CHECK(condition)                                                  \
    do {                                                                  \
        if (!(condition)) {                                               \
            fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            abort();                                                      \
        }                                                                 \
    } while (0)

// The root the paths are resolved under (its real path, ending in '/'), made
// once: an image, one in a folder, a hidden one, links in and out, and a file
// outside.
static const std::string &Root() {
    static const std::string root = [] {
        char pattern[] = "/tmp/serve-request-fuzzer-XXXXXX";
        char *made = mkdtemp(pattern);
        CHECK(made != nullptr);
        char *real = realpath(made, nullptr);
        std::string top = real;
        free(real);
        static std::string removed = top;
        atexit([] { std::filesystem::remove_all(removed); });
        std::string root = top + "/root/";
        CHECK(mkdir(root.c_str(), 0700) == 0 && mkdir((root + "sub").c_str(), 0700) == 0);
        for (const std::string &name : {root + "a.png", root + "sub/b.png", root + ".hidden.png", top + "/out.png"})
            std::ofstream(name) << "x";
        CHECK(symlink((top + "/out.png").c_str(), (root + "out.png").c_str()) == 0);
        CHECK(symlink("a.png", (root + "in.png").c_str()) == 0);
        CHECK(symlink("..", (root + "up").c_str()) == 0);
        return root;
    }();
    return root;
}

// What a request's parameters are laid over, as the service has them with
// no options: the plug-in's defaults.
static RoundParameters Defaults() {
    static const RoundParameters defaults = [] {
        RoundParameters made;
        made.settings = LoadStoredSettings("");
        return made;
    }();
    return defaults;
}

static void CheckParameters(const std::string &query, const std::string &accept) {
    RoundParameters parameters = Defaults();
    std::string error;
    if (!ApplyQuery(ParseQuery(query), &parameters, &error)) {
        CHECK(!error.empty());
        return;
    }
    CHECK(parameters.quality >= 1 && parameters.quality <= 100);
    CHECK(parameters.radii.count >= 0 && parameters.radii.count <= 4);
    CHECK(parameters.settings.smooth == 0 || parameters.settings.smooth == 1);
    RoundParameters again = Defaults();
    CHECK(ApplyQuery(ParseQuery(query), &again, &error));
    CHECK(CanonicalParameters(again) == CanonicalParameters(parameters));
    // A HEIC input would be opened to see its alpha channel: only the kinds
    // read from their first bytes are given.
    for (ImageKind input : {IMAGE_PNG, IMAGE_JPEG, IMAGE_WEBP, IMAGE_AVIF}) {
        ImageKind answer = ChooseAnswerKind(parameters, "", input, accept);
        CHECK(answer == IMAGE_PNG || answer == IMAGE_JPEG || answer == IMAGE_WEBP || answer == IMAGE_AVIF);
    }
    std::string signature;
    std::string unsigned_query = QueryWithoutSignature(query, &signature);
    CHECK(unsigned_query.size() <= query.size());
    SignedText("/round", query);
}

static void CheckNoneMatch(const std::string &header) {
    static const std::string tag = "\"0123456789abcdef0123456789abcdef\"";
    NoneMatchHits(header, tag);
    CHECK(NoneMatchHits(header + "," + tag, tag));
    CHECK(NoneMatchHits(tag + ", " + header, tag));
}

static void CheckPath(const std::string &relative) {
    const std::string &root = Root();
    static const RootDirectory directory = [&root] {
        RootDirectory opened;
        std::string error;
        CHECK(opened.Open(root, &error));
        return opened;
    }();
    OwnedFd file;
    std::string path;
    int err = 0;
    if (directory.OpenFile(relative, &file, &path, &err) != RootOpen::OPENED) return;
    CHECK(path.compare(0, root.size(), root) == 0);
    CHECK(path.find("/.", root.size() - 1) == std::string::npos);
    struct stat opened, named;
    CHECK(fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode));
    CHECK(lstat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev);
}

// The log's text read back: JSON's \" and \\ first, then \xHH.
static std::string ReadBack(const std::string &logged) {
    std::string json, bytes;
    for (size_t i = 0; i < logged.size(); i++) {
        unsigned char c = logged[i];
        CHECK(c >= 0x20 && c < 0x7F);
        if (c == '"') CHECK(false);  // a bare quote would end the JSON string
        if (c == '\\') {
            CHECK(i + 1 < logged.size() && (logged[i + 1] == '"' || logged[i + 1] == '\\'));
            c = logged[++i];
        }
        json += static_cast<char>(c);
    }
    for (size_t i = 0; i < json.size(); i++) {
        if (json[i] != '\\') {
            bytes += json[i];
            continue;
        }
        CHECK(i + 3 < json.size() && json[i + 1] == 'x');
        bytes += static_cast<char>(std::stoi(json.substr(i + 2, 2), nullptr, 16));
        i += 3;
    }
    return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string field[4];
    size_t start = 0;
    for (int i = 0; i < 4 && start <= input.size(); i++) {
        size_t end = i == 3 ? input.size() : input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        field[i] = input.substr(start, end - start);
        start = end + 1;
    }
    CheckParameters(field[0], field[1]);
    CheckNoneMatch(field[2]);
    CheckPath(field[3]);
    CHECK(ReadBack(LoggedText(input)) == input);
    return 0;
}

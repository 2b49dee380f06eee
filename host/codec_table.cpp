#include "host/codec_table.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/gif/gif_image.h"
#include "host/heif/heif_image.h"
#include "host/jpeg/jpeg_image.h"
#include "host/png/png_image.h"
#include "host/webp/webp_image.h"

// The order in which a file's first bytes are tried.
static const CodecRow *const kRows[] = {&kPngCodec, &kJpegCodec, &kWebpCodec, &kGifCodec, &kAvifCodec, &kHeicCodec};

CodecList AllCodecs() { return {kRows, sizeof kRows / sizeof kRows[0]}; }

const CodecRow &CodecOf(ImageKind kind) {
    for (const CodecRow *row : AllCodecs())
        if (row->kind == kind) return *row;
    abort();  // a kind without a row: the table is incomplete
}

const CodecRow *CodecOfStart(const unsigned char *start, size_t got) {
    for (const CodecRow *row : AllCodecs())
        if (row->begins(start, got)) return row;
    return nullptr;
}

// Whole strings, so that a name with a NUL in it (from a query) matches none.
static bool SameNameInAnyCase(const std::string &name, const char *known) {
    if (name.size() != strlen(known)) return false;
    for (size_t i = 0; i < name.size(); i++)
        if (tolower(static_cast<unsigned char>(name[i])) != known[i]) return false;
    return true;
}

const CodecRow *CodecNamed(const std::string &name) {
    for (const CodecRow *row : AllCodecs())
        for (const char *const *known = row->names; *known != nullptr; known++)
            if (SameNameInAnyCase(name, *known)) return row;
    return nullptr;
}

std::string NotAnImageText() {
    CodecList rows = AllCodecs();
    std::string text = "not a ";
    for (size_t i = 0; i < rows.count; i++) {
        if (i > 0) text += i + 1 < rows.count ? ", " : " or ";
        text += rows.first[i]->name;
    }
    return text + " image";
}

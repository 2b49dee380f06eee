// The codec table: one row for each kind of file read here, given by that
// kind's room (host/png, host/jpeg, host/webp, host/gif, host/heif). Whatever depends on
// the kind looks it up here rather than choosing by hand, so that a new kind
// is a new room and a new line in the table (codec_table.cpp), plus what is
// truly its own (the pixel formats it holds, its metadata: host/output_format.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "host/image_codec.h"

struct KeeperRoad;
struct AnimationRoad;

struct CodecRow {
    ImageKind kind;
    const char *name;          // in messages: "PNG", "JPEG", "WebP", "GIF", "AVIF", "HEIC"
    const char *const *names;  // lower case, ending with null: --format's values and the extensions read
    const char *extension;     // the one written, with its dot
    const char *mediaType;     // as the service answers it
    // Whether the first got bytes of a file begin this kind.
    bool (*begins)(const unsigned char *start, size_t got);
    std::unique_ptr<RoomDecoder> (*newDecoder)();
    std::unique_ptr<RoomEncoder> (*newEncoder)();  // null: read, never written
    // What a result of this kind keeps of an input of the same kind
    // (host/keeper.h); null: nothing, it is encoded whole.
    const KeeperRoad *keeps;
    // What the kind can hold, which decides the refusals before a file is
    // written: transparent pixels, an exact (lossless) encoding, and the
    // longest side its header can give (0: none short of --max-pixels).
    bool holdsTransparency;
    bool holdsLossless;
    int maxSide;
    // How the kind reads and writes animations, frame by frame
    // (host/animation/animation.h); null for a kind that holds one picture.
    const AnimationRoad *animates;
};

// Every row, in the order a file's first bytes are tried.
struct CodecList {
    const CodecRow *const *first;
    size_t count;
    const CodecRow *const *begin() const { return first; }
    const CodecRow *const *end() const { return first + count; }
};
CodecList AllCodecs();

// kind's row; every kind has one.
const CodecRow &CodecOf(ImageKind kind);
// The row whose kind the first bytes begin; null for none.
const CodecRow *CodecOfStart(const unsigned char *start, size_t got);
// The row one of whose names is name, in any case; null for none.
const CodecRow *CodecNamed(const std::string &name);
// "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image": every kind's name.
std::string NotAnImageText();

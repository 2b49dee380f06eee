// A keeper keeps what a result may keep of its input's compressed data
// outside the changed rows: the JPEG's coded data (host/jpeg/jpeg_keepers.h),
// its coefficients, the PNG's compressed rows (host/png/png_splice_keeper.h).
// The file's road reads one while it reads the held rows and, once the
// plug-in has run, asks it to plan the result: planned, it writes the file;
// declined, it names what keeps the input in its place (or nothing: the
// result is then encoded whole).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/failure.h"
#include "host/image_codec.h"
#include "host/plugin_host.h"

// What the result is, for the keeper to plan and write it.
struct KeptOutput {
    const std::string &input;             // the input file, read again when a keeper must
    const std::string &name;              // the output, for messages
    int radius;                           // the job's, as the band was read with it
    long long maxPixels;                  // likewise
    const RowBand &band;                  // the held rows and the plug-in's result
    const ImageInfo &info;                // the output's kind, size and format
    const ImageMetadata &inputMetadata;   // the input's
    const ImageMetadata &metadata;        // the output's, in its kind's terms
    int quality;
    bool colour;                          // a gray input whose result has colour
};

// Why a JPEG kept as JPEG was encoded whole after all, which the user is told.
enum KeeperMiss {
    KEEPER_MISS_NONE,
    KEEPER_MISS_TOO_LARGE,    // its coefficients would pass the memory budget
    KEEPER_MISS_NOT_CODABLE,  // its own tables and coding cannot code them (or the changed blocks) again
};

enum KeeperPlan {
    KEEPER_PLANNED,   // Write writes the result
    KEEPER_DECLINED,  // the result is written another way: Successor's, or encoded whole
    KEEPER_FAILED,    // the file fails, with *failure set
};

class Keeper {
  public:
    virtual ~Keeper() = default;
    // The one kind of output this keeper writes.
    virtual ImageKind Writes() const = 0;
    virtual KeeperPlan Plan(const KeptOutput &out, Failure *failure) = 0;
    // After KEEPER_PLANNED: the whole result into file.
    virtual bool Write(const KeptOutput &out, FILE *file, Failure *failure) = 0;
    // After KEEPER_DECLINED: what keeps the input instead, or null. It lets
    // go first of what it holds that its successor would need room for;
    // *miss says why the result is no longer kept, when it is not.
    virtual std::unique_ptr<Keeper> Successor(const KeptOutput &out, KeeperMiss *miss) = 0;
};

// What a job asks that decides whether its input's compressed data may be
// kept at all.
struct KeepAsk {
    int outputKind;     // the ImageKind written; -1: the input's own
    bool recompress;    // every row encoded anew
    bool qualityGiven;  // a quality asked for: encoded whole at it
    bool transparent;   // transparent corners
    bool interlaced;    // the input's rows come in passes (known once its header is read)
};

// What a keeper read of the input with the held rows.
struct KeptRead {
    bool held = false;               // band holds the rows, read by the keeper
    std::unique_ptr<Keeper> keeper;  // null: nothing kept
    KeeperMiss miss = KEEPER_MISS_NONE;
    int highestIndex = -1;           // a palette image's highest index in the rows not held
};

// How a kind's input is kept, named by its row of the codec table
// (host/codec_table.h). A keeper reads the held rows either in place of the
// decoder, from what it keeps (readBand), or beside the decoder, which has
// read the header and reads what follows the image data (readRows).
struct KeeperRoad {
    bool (*mayKeep)(const KeepAsk &ask);
    // Fills band as InitRowBand's radius and wholeImage say, and *info and
    // metadata from the header.
    KeptRead (*readBand)(const std::string &path, int radius, bool wholeImage, long long maxPixels, RowBand &band,
                         ImageInfo *info, ImageMetadata *metadata);
    // band: sized by InitRowBand for the header the decoder read.
    KeptRead (*readRows)(const std::string &path, RowBand &band, ImageDecoder &decoder);
};

// "'name'", as every message quotes a file.
inline std::string QuotedName(const std::string &name) { return "'" + name + "'"; }

// The work the two JPEG keepers share (the scan copy, host/jpeg/jpeg_scan_copy.h,
// and the coefficient road, host/jpeg/jpeg_coefficients.h): both hold the
// band's rows, decoded from the input's own blocks a stretch of iMCU rows at a
// time, and code anew only the blocks that cover a changed pixel. Here: the
// libjpeg objects they work through, the stretches of iMCU rows around the
// band, which blocks changed, the band's decode, its header, and what the band
// holds against the memory budget.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include "host/jpeg/jpeg_library.h"
#include "host/plugin_host.h"

// A libjpeg object with its error manager. Functions that set a jump point
// take one by pointer from a caller that owns it, so that their own frames
// hold nothing with a destructor for a jump to skip; the caller's frame, which
// the jump never passes, destroys it.
template <class Info, void (*Destroy)(Info *)>
struct LibjpegObject {
    Info info;
    JpegErrorManager error;
    bool created = false;  // set once jpeg_create_* has run: only then is there anything to destroy
    LibjpegObject() {
        info.err = &error.manager;
        InitJpegErrors(error);
    }
    ~LibjpegObject() {
        if (created) Destroy(&info);
    }
    LibjpegObject(const LibjpegObject &) = delete;  // info.err points into the object
    LibjpegObject &operator=(const LibjpegObject &) = delete;
};
using LibjpegWriter = LibjpegObject<jpeg_compress_struct, jpeg_destroy_compress>;
using LibjpegReader = LibjpegObject<jpeg_decompress_struct, jpeg_destroy_decompress>;

// A JPEG made in memory by jpeg_mem_dest, which allocates it with malloc.
struct MemoryJpeg {
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    MemoryJpeg() = default;
    ~MemoryJpeg();
    MemoryJpeg(const MemoryJpeg &) = delete;
    MemoryJpeg &operator=(const MemoryJpeg &) = delete;
};

// Creates writer's compress object writing into jpeg. Called under the
// caller's jump point for writer (libjpeg's errors jump there).
void StartMemoryJpeg(LibjpegWriter *writer, MemoryJpeg *jpeg);
// Reads jpeg's header and its quantised coefficients with reader (the
// arrays are reader's). Called under the caller's jump point for reader.
jvirt_barray_ptr *ReadMemoryJpegCoefficients(LibjpegReader *reader, const MemoryJpeg &jpeg);
// Reads the header of the JPEG file with reader, the markers a copy writes
// again kept in *markers (KeepCopiedJpegMarkers). Sets its own jump point:
// false when libjpeg finds the header bad.
bool ReadJpegFileHeader(LibjpegReader *reader, FILE *file, std::vector<JpegMarker> *markers);

// The image's iMCU rows: libjpeg decodes and codes a JPEG in iMCU rows (8
// rows of blocks times the largest vertical sampling factor).
struct ImcuRows {
    int rows = 8;       // image rows of one
    int count = 0;      // iMCU rows of the image
    int imageHeight = 0;
    // Image rows of iMCU rows first to end - 1; the image's last ends short.
    int ImageRows(int first, int end) const;
};
ImcuRows ImcuRowsOf(const jpeg_decompress_struct &info);

// Blocks in a row of a component as libjpeg allocates its array: whole
// MCUs, so a few blocks past the image's edge. The scan copy's rows of
// blocks are as wide.
int BlockColumns(const jpeg_component_info &component);

// iMCU rows around held rows of the band: firstMcuRow to endMcuRow - 1 hold
// them and are coded anew; heldFirst to heldEnd - 1 add the iMCU row above
// and below where the image has one, which the decode of their pixels needs
// (the chroma upsampling of a row looks at the chroma rows next to it, so
// without them the stretch's edge rows would differ from the full decode's).
struct BandStretch {
    int firstMcuRow = 0, endMcuRow = 0;
    int heldFirst = 0, heldEnd = 0;
    int firstRow = 0, rows = 0;  // image rows of firstMcuRow to endMcuRow - 1
};

// The stretches that hold the band's rows: one for the top rows and one for
// the bottom rows, or one for both when they meet; none for a band of no
// rows.
std::vector<BandStretch> PlanBandStretches(const RowBand &band, const ImcuRows &imcu);

// Per frame component, one flag per block of iMCU rows firstMcuRow to
// endMcuRow - 1 (rows of BlockColumns blocks): whether the block covers a
// pixel the plug-in changed (a pixel of the band whose colour differs) in
// one of the stretch's rows. *any: whether any block does.
std::vector<std::vector<unsigned char>> ChangedBlocks(const jpeg_decompress_struct &info, const BandStretch &stretch,
                                                      int firstMcuRow, int endMcuRow, const RowBand &band, bool *any);

// Rows of blocks handed to WriteBlockRowsAsJpeg: row row (from the first
// iMCU row's) of frame component c, BlockColumns blocks.
class BlockRowSource {
  public:
    virtual const void *Row(int c, int row) const = 0;

  protected:
    ~BlockRowSource() = default;
};

// The blocks of iMCU rows first to end - 1 as a JPEG of their own, with in's
// tables, sampling and colour space, the image rows below cut off; coded
// arithmetically when arithmetic (for values Huffman coding does not hold).
// sourceError: the jump point of the libjpeg object blocks reads from, if
// any, set here too.
bool WriteBlockRowsAsJpeg(LibjpegWriter *writer, jpeg_decompress_struct &in, JpegErrorManager *sourceError,
                          int first, int end, bool arithmetic, const BlockRowSource &blocks, MemoryJpeg *jpeg);

// Decodes a JPEG, in memory (jpeg) or else file from its start, as the row
// codec decodes a file, passing over its first skip rows and keeping the
// next count, each where rows points (rowBytes each; scratch: one row).
bool DecodeJpegRows(LibjpegReader *reader, const MemoryJpeg *jpeg, FILE *file, int skip, int count, size_t rowBytes,
                    unsigned char *const *rows, unsigned char *scratch);

// The header and metadata of a file a keeper holds, as OpenJpegDecoder gives
// them (markers: those kept as the header was read, taken).
void DescribeJpegHeader(const jpeg_decompress_struct &info, std::vector<JpegMarker> &markers, JpegHeader *header,
                        JpegMetadata *metadata);

// The image rows the band's stretches span, at most: the band's rows and an
// iMCU row more at each end.
size_t BandRowsAtMost(const ImcuRows &imcu, int radius, bool wholeImage);
// What a keeper holds besides the band's rows: blockBytes of blocks, the
// decoded stretches with a copy of one while it is coded anew, and the
// markers carried over.
size_t HeldBytes(size_t blockBytes, size_t bandRows, size_t rawBytes, const JpegMetadata &metadata);

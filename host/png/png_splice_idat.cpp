/*
 * Reads the input's IDAT chunks as one continuous zlib stream and writes the output's.
 * ReachImageData must run first: it checks the signature and IHDR against the image pass 1 expects
 * and stops at the first IDAT's data. ReadIdatData then reads on across chunks, checking each
 * chunk's CRC and noting a piece per chunk, so that ReadStreamBytes and ReadStreamBits can later
 * seek back to any stream offset. On output, PutIdatBytes and PutIdatBlocks fill 64 KiB chunks and
 * write each one as it fills, and EndIdatChunks writes the remainder and IEND.
 */
#include "host/png/png_splice_idat.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>

// The output's IDAT chunks hold this much data, the last one less.
static const size_t kIdatBytes = 1 << 16;

uint32_t Big32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void PutBig32(unsigned char *p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

static bool ReadExactly(FILE *file, void *buffer, size_t bytes) { return fread(buffer, 1, bytes, file) == bytes; }

// --- The input's IDAT chunks as one stream, their CRCs checked -------------
// (PNG's CRC is gzip's CRC-32, which ISA-L computes several times as fast
// as zlib, with the same running value.)

static bool BeginIdat(IdatReader &reader, const unsigned char *header) {
    uint32_t length = Big32(header);
    // PNG limits chunk lengths to 2^31 - 1, so a larger length marks the stream as bad.
    if (length > 0x7FFFFFFFu) return false;
    reader.left = length;
    // The running CRC covers the chunk type and data but not the length, so it starts from the
    // four type bytes.
    reader.crc = crc32_gzip_refl(0, header + 4, 4);
    // The header has just been read, so ftell gives the file offset of this chunk's data.
    reader.pieces->push_back({ftell(reader.file), reader.streamOffset, length});
    return true;
}

static bool NextIdat(IdatReader &reader) {
    unsigned char crc[4], header[8];
    // The CRC of the chunk just finished follows its data, and it is checked before the next
    // header is read.
    if (!ReadExactly(reader.file, crc, 4) || Big32(crc) != reader.crc || !ReadExactly(reader.file, header, 8)) {
        reader.bad = true;
        return false;
    }
    if (memcmp(header + 4, "IDAT", 4) != 0) {
        reader.ended = true;
        // The non-IDAT header has already been read, so that chunk begins 8 bytes back.
        reader.nextChunk = ftell(reader.file) - 8;
        return false;
    }
    if (!BeginIdat(reader, header)) reader.bad = true;
    return !reader.bad;
}

size_t ReadIdatData(IdatReader &reader, unsigned char *buffer, size_t most) {
    // The loop passes over zero-length IDAT chunks without returning 0 for them.
    while (reader.left == 0)
        if (reader.ended || reader.bad || !NextIdat(reader)) return 0;
    size_t bytes = std::min<size_t>(most, reader.left);
    if (!ReadExactly(reader.file, buffer, bytes)) {
        reader.bad = true;
        return 0;
    }
    reader.crc = crc32_gzip_refl(reader.crc, buffer, bytes);
    reader.left -= static_cast<uint32_t>(bytes);
    reader.streamOffset += bytes;
    return bytes;
}

bool ReadStreamBytes(FILE *file, const std::vector<IdatPiece> &pieces, uint64_t offset, size_t bytes,
                     unsigned char *buffer) {
    // upper_bound finds the first piece that starts past offset, so the piece before it holds
    // offset. With pieces at stream offsets 0 and 100, offset 150 yields the end, and the second
    // piece is read from 50 bytes in.
    auto after = std::upper_bound(pieces.begin(), pieces.end(), offset,
                                  [](uint64_t o, const IdatPiece &p) { return o < p.streamOffset; });
    if (after == pieces.begin()) return false;
    for (auto piece = after - 1; bytes > 0; ++piece) {
        if (piece == pieces.end()) return false;
        uint64_t within = offset - piece->streamOffset;
        // A zero-length piece has the same stream offset as the next piece, so it is skipped.
        if (within >= piece->length) continue;
        size_t take = std::min<uint64_t>(bytes, piece->length - within);
        if (fseek(file, piece->fileOffset + static_cast<long>(within), SEEK_SET) != 0 ||
            !ReadExactly(file, buffer, take))
            return false;
        buffer += take;
        offset += take;
        bytes -= take;
    }
    return true;
}

bool ReadStreamBits(FILE *file, const std::vector<IdatPiece> &pieces, uint64_t from, int count, int *value) {
    unsigned char bytes[2] = {0, 0};
    *value = 0;
    if (count == 0) return true;
    // With from = 13 and count = 5, the bits start at bit 5 of byte 1, and 5 + 5 > 8 needs two
    // bytes. The value is then (b0 | b1 << 8) >> 5 & 31.
    size_t length = (from & 7) + count > 8 ? 2 : 1;
    if (!ReadStreamBytes(file, pieces, from / 8, length, bytes)) return false;
    *value = ((bytes[0] | bytes[1] << 8) >> (from & 7)) & ((1 << count) - 1);
    return true;
}

bool ReachImageData(IdatReader &reader, int width, int height, const PixelFormat &format) {
    unsigned char signature[8], header[8];
    static const unsigned char kSignature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    if (!ReadExactly(reader.file, signature, 8) || memcmp(signature, kSignature, 8) != 0) return false;
    // These are PNG's colour type codes: grey, grey with alpha, RGB, RGBA and palette.
    static const int kColourTypes[] = {0, 4, 2, 6, 3};  // by ColourModel
    while (ReadExactly(reader.file, header, 8)) {
        uint32_t length = Big32(header);
        if (memcmp(header + 4, "IDAT", 4) == 0) return BeginIdat(reader, header);
        if (memcmp(header + 4, "IHDR", 4) == 0) {
            unsigned char ihdr[13];
            if (length != 13 || !ReadExactly(reader.file, ihdr, 13)) return false;
            // Byte 12 is the interlace method, and only 0 (none) is accepted.
            if (Big32(ihdr) != static_cast<uint32_t>(width) || Big32(ihdr + 4) != static_cast<uint32_t>(height) ||
                ihdr[8] != format.depth || ihdr[9] != kColourTypes[format.model] || ihdr[12] != 0)
                return false;
            // IHDR's data has been consumed, so the seek below skips only its CRC, which is not
            // checked.
            length = 0;
        }
        if (fseek(reader.file, static_cast<long>(length) + 4, SEEK_CUR) != 0) return false;
    }
    return false;
}

// --- Writing IDAT chunks -------------------------------------------------

static void WriteChunk(IdatWriter &writer, const char *type, const unsigned char *data, size_t bytes) {
    unsigned char header[8], crc[4];
    PutBig32(header, static_cast<uint32_t>(bytes));
    memcpy(header + 4, type, 4);
    uint32_t sum = crc32_gzip_refl(0, header + 4, 4);
    if (bytes > 0) sum = crc32_gzip_refl(sum, data, bytes);
    PutBig32(crc, static_cast<uint32_t>(sum));
    // Once ok is false, the short-circuit skips every later write.
    writer.ok = writer.ok && fwrite(header, 1, 8, writer.file) == 8 &&
                (bytes == 0 || fwrite(data, 1, bytes, writer.file) == bytes) && fwrite(crc, 1, 4, writer.file) == 4;
}

void PutIdatBytes(IdatWriter &writer, const unsigned char *bytes, size_t count) {
    // Reserving a full chunk once keeps the inserts below from reallocating.
    if (writer.data.capacity() < kIdatBytes) writer.data.reserve(kIdatBytes);
    while (count > 0) {
        size_t take = std::min(count, kIdatBytes - writer.data.size());
        writer.data.insert(writer.data.end(), bytes, bytes + take);
        bytes += take;
        count -= take;
        // Only full chunks are written here, and a partial chunk stays in data for the next call
        // or EndIdatChunks.
        if (writer.data.size() == kIdatBytes) {
            WriteChunk(writer, "IDAT", writer.data.data(), writer.data.size());
            writer.data.clear();
        }
    }
}

void PutIdatBlocks(IdatWriter &writer, std::vector<std::vector<unsigned char>> &blocks) {
    for (const std::vector<unsigned char> &block : blocks) PutIdatBytes(writer, block.data(), block.size());
    blocks.clear();
}

void EndIdatChunks(IdatWriter &writer) {
    // An empty buffer writes no IDAT, so a stream that ends exactly on a chunk boundary gets no
    // empty chunk.
    if (!writer.data.empty()) WriteChunk(writer, "IDAT", writer.data.data(), writer.data.size());
    WriteChunk(writer, "IEND", nullptr, 0);
}

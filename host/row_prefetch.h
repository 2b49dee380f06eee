// The rows that pass 2 carries over unchanged, decoded on a second thread
// while the caller encodes the rows before them: the encoder is much the
// slower of the two, so decoding them again then costs next to no wall time.
// A ring of a few rows, already in the output's format, lies between them.
#pragma once

#include <memory>
#include <string>

#include "host/image_codec.h"
#include "host/pixel_format.h"

struct RowPrefetch;
// Stops the thread, at once if rows are still to come, and frees everything.
void StopRowPrefetch(RowPrefetch *prefetch);

// A prefetch is stopped when its owner goes, which must be before the
// decoder it reads from.
struct RowPrefetchStopper {
    void operator()(RowPrefetch *prefetch) const { StopRowPrefetch(prefetch); }
};
using OwnedRowPrefetch = std::unique_ptr<RowPrefetch, RowPrefetchStopper>;

// Below this many bytes of rows as decoded (those passed over and those
// delivered), the rows are read on the caller's thread: starting a thread
// (its stack, its own malloc arena) costs more than decoding them.
constexpr size_t kPrefetchThreadFrom = 64 * 1024;

// Reads from decoder, which must stay open until the prefetch is stopped:
// passes over skip rows, then composes the next count rows from format in to
// format out (width pixels each). Never null; without a thread (too few rows
// for one, by threadFrom, or none to be had) the rows are read as
// NextPrefetchedRow asks for them.
OwnedRowPrefetch StartRowPrefetch(ImageDecoder &decoder, int skip, int count, const PixelFormat &in,
                                  const PixelFormat &out, int width, size_t threadFrom = kPrefetchThreadFrom);
// The next row in the output's format, valid until the next call; null when
// the file could not be read, with *failure set. Throws std::bad_alloc when the
// thread ran out of memory.
const unsigned char *NextPrefetchedRow(RowPrefetch *prefetch, Failure *failure);

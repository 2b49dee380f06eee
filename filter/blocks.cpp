/*
 * Sizes and hands out zeroed blocks from the Windows global heap: BlockBytes gives count x unit +
 * extra, or -1 on negative input or 64-bit overflow, and ObtainBlock refuses that -1 as it refuses
 * any size SIZE_T cannot hold.
 */
#include <cstdint>

#include "filter/filter.h"
#include "platform/win32.h"

int64_t BlockBytes(int64_t count, int64_t unitBytes, int64_t extraBytes) {
    if (count < 0 || unitBytes < 0 || extraBytes < 0) return -1;
    // Dividing keeps the test itself from overflowing: with unitBytes 8 and extraBytes 0, any
    // count above INT64_MAX / 8 is refused.
    if (unitBytes != 0 && count > (INT64_MAX - extraBytes) / unitBytes) return -1;
    return count * unitBytes + extraBytes;
}

unsigned char *ObtainBlock(int64_t bytes) {
    // SIZE_T is 32 bits in the 32-bit DLL: a larger size must not wrap.
    if (bytes < 0 || static_cast<uint64_t>(bytes) > SIZE_MAX) return nullptr;
    HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(bytes));
    if (handle == nullptr) return nullptr;
    unsigned char *block = static_cast<unsigned char *>(GlobalLock(handle));
    if (block == nullptr) GlobalFree(handle);
    return block;
}

void ReleaseBlock(unsigned char *block) {
    HGLOBAL handle = GlobalHandle(block);
    GlobalUnlock(handle);
    GlobalFree(handle);
}

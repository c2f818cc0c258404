// SharedArrayBlock.h: CSharedArrayBlock, the copy-on-write array block of text builders, and its operations.
#pragma once
#include <cstdint>

// A 16-byte header followed by the items, in one memory area. The area is either a buffer that the
// caller owns (a text builder's first buffer on the stack or inside its object; never freed here)
// or a heap block from the kernel whose total size (header included) is a power of two. One item
// past the last serves as a terminator and is copied with the items, so a block of capacity C
// bytes holds at most C / itemSize - 1 items.
//
// A block is referred to through a pointer variable of its user; a null pointer is an empty array.
// Heap blocks are shared between users by counting (SharedArrayAssign) and copied before a write
// (SharedArrayMakeWritable). The count is changed atomically, so users on different threads may
// share one block; each user's pointer variable belongs to that user alone.
struct CSharedArrayBlock {
    uint8_t m_nCallerBuffer;  // 1: the caller owns the area; 0: a heap block
    int32_t m_nCapacity;      // bytes available after the header
    int32_t m_nCount;         // item count
    uint32_t m_nRefs;         // owners of the block (32 bits, so that it cannot wrap to 0)

    // The first item, just behind the header.
    void* Items() noexcept { return this + 1; }
    const void* Items() const noexcept { return this + 1; }
};
static_assert(sizeof(CSharedArrayBlock) == 16, "the items start 16 bytes into the area");

inline constexpr int32_t kSharedArrayHeaderSize = 16;

// With pBuffer: the buffer of nCount x nItemSize bytes (header included) becomes a caller-buffer
// block. Without: a heap block of NextPowerOfTwo(nCount x nItemSize + 16) bytes. Either starts
// with 0 items (terminator zeroed when it fits) and one owner. Null when the size does not fit a
// block or memory ran out.
CSharedArrayBlock* SharedArrayCreate(void* pBuffer, int32_t nCount, int32_t nItemSize) noexcept;
// The block to use from now on, able to hold n items (n x nItemSize bytes). n = 0 releases the
// block (freeing a heap block whose last owner this was) and gives null. A block too small is
// replaced by a bigger heap block holding the same items (a caller buffer is left alone; a heap
// block is released); a heap block more than twice as large as needed is replaced by a smaller one.
// On failure (size beyond a block, memory exhausted) the block is released and the result is null.
CSharedArrayBlock* SharedArrayReserve(CSharedArrayBlock* pBlock, int32_t n, int32_t nItemSize) noexcept;
// Before a write: makes *ppBlock a block of its own able to hold n + 1 items, copying a shared
// block's items (the other owners keep theirs).
void SharedArrayMakeWritable(CSharedArrayBlock** ppBlock, int32_t n, int32_t nItemSize) noexcept;
// *ppDst takes pSrc's content: a heap source (or null) is shared by counting, a caller-buffer
// source is always copied, and a caller-buffer destination always receives a copy. Assigning a
// block to itself changes nothing.
void SharedArrayAssign(CSharedArrayBlock** ppDst, CSharedArrayBlock* pSrc, int32_t nItemSize) noexcept;

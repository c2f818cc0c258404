// MemoryBlock.h: CMemoryBlock, the growable byte buffer with a movable front, and its flags.
#pragma once
#include <cstdint>

// How a CMemoryBlock sizes its allocation (a bit set).
enum EMemoryBlockFlags : int32_t {
    EMemoryBlockFlags_Discard = 1,           // a reallocation need not keep the content
    EMemoryBlockFlags_KeepUpTo10MB = 2,      // never shrink while the allocation is at most 10,485,760 bytes
    EMemoryBlockFlags_PowerOfTwo = 4,        // sizes are powers of two (at least 16); shrink only below a quarter
    EMemoryBlockFlags_PowerOfTwoOnGrow = 8,  // the first reallocation that grows the block replaces this flag by 4
};

// A byte buffer that owns one allocation from the kernel (KernelAlloc / KernelRealloc / KernelFree)
// and keeps its content at m_pData, which may lie behind the allocation's start: removing bytes
// from the front only moves m_pData (constant time), and the front gap is reclaimed by compaction
// or at the next reallocation. Users read m_pData and m_nLength directly and change them only
// through the methods. Invariants: gap = m_pData - m_pBase >= 0; gap + m_nCapacity is the
// allocation's size; m_nLength <= m_nCapacity. An empty block still owns an allocation.
//
// Not thread-safe: the owner serialises access. Copies and fills go through the kernel's memory
// operations. When memory runs out, the methods that change the length return false and leave
// the block as it was (the kernel has reported the failure).
class CMemoryBlock {
public:
    void* m_pBase = nullptr;     // start of the allocation; owned
    int32_t m_nCapacity = 0;     // bytes from m_pData to the end of the allocation
    int32_t m_nFlags = 0;        // EMemoryBlockFlags
    uint8_t* m_pData = nullptr;  // start of the content: m_pBase plus the front gap
    int32_t m_nLength = 0;       // bytes of content

    // Flags 8 and a 16-byte allocation, empty.
    CMemoryBlock() noexcept;
    // Flags 8 and an allocation of n + 16 bytes holding a copy of the n bytes at pSrc.
    CMemoryBlock(const void* pSrc, int32_t n) noexcept;
    // The given flags and an allocation of nLength + 16 zero bytes; the length is nLength.
    CMemoryBlock(int32_t nLength, int32_t nFlags) noexcept;
    ~CMemoryBlock();
    CMemoryBlock(const CMemoryBlock&) = delete;
    CMemoryBlock& operator=(const CMemoryBlock&) = delete;

    // A fresh allocation of nLength + 16 bytes (capacity nLength + 16, no gap, length nLength, not
    // filled). Does not free a previous allocation: for construction only. False when memory ran
    // out (then the block is empty with no allocation).
    [[nodiscard]] bool Allocate(int32_t nLength) noexcept;
    // Allocate, and zero-fills the whole capacity.
    bool AllocateZeroed(int32_t nLength) noexcept;
    // Moves the content to an allocation of nNewCapacity bytes (no gap afterwards). Without a gap
    // the kernel resizes the allocation in place and keeps min(old, new) bytes whatever bKeep says;
    // with a gap, the first min(nKeepBytes, length) bytes are copied when bKeep. Nothing happens
    // when nNewCapacity is the current capacity. The length is the caller's to set. False (block
    // unchanged) when memory ran out.
    [[nodiscard]] bool Reallocate(int32_t nNewCapacity, int32_t nKeepBytes, bool bKeep) noexcept;

    void SetFlags(int32_t nFlags) noexcept { m_nFlags = nFlags; }
    [[nodiscard]] int32_t GetFlags() const noexcept { return m_nFlags; }

    // Sets the length to n, compacting, growing or shrinking the allocation as the flags say; the
    // first min(n, length) bytes are kept unless the block has the Discard flag. New bytes are
    // not initialised. False (block unchanged) when n < 0 or memory ran out.
    [[nodiscard]] bool Resize(int32_t n) noexcept;
    // Opens nCount bytes at nPos (0 <= nPos <= length) and copies nCount bytes from pSrc into
    // them. pSrc must not point into this block. False (block unchanged) for bad arguments, a
    // length beyond INT32_MAX, or when memory ran out.
    [[nodiscard]] bool Insert(int32_t nPos, int32_t nCount, const void* pSrc) noexcept;
    // Removes nCount bytes at nPos. Removing from the front only moves m_pData; Erase(0, 0)
    // empties the block and drops the front gap. Out-of-range requests are ignored.
    void Erase(int32_t nPos, int32_t nCount) noexcept;
    // The content becomes the n bytes at pSrc (which must not point into this block). False as Resize.
    [[nodiscard]] bool Assign(const void* pSrc, int32_t n) noexcept;
    // Lengthens by nCount and copies nCount bytes from pSrc to the end when pSrc is not null (the
    // new bytes are left as they are otherwise). pSrc must not point into this block. False as Insert.
    [[nodiscard]] bool Append(const void* pSrc, int32_t nCount) noexcept;
    // Reallocates to exactly the length, keeping the content. False when memory ran out.
    [[nodiscard]] bool ShrinkToFit() noexcept;
    // Fills the length bytes with 0.
    void ZeroFill() noexcept;

    // Bytes between the allocation's start and the content.
    int32_t GetGap() const noexcept { return int32_t(m_pData - static_cast<uint8_t*>(m_pBase)); }

private:
    // Sets the length for a growth to nNewLength: only the length moves when the result still fits
    // the capacity and the gap is at most twice the capacity, Resize otherwise.
    bool SetGrownLength(int32_t nNewLength) noexcept;
};

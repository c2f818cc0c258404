// SharedArrayBlock.cpp: the operations of CSharedArrayBlock.
#include "kernel/SharedArrayBlock.h"

#include <atomic>

#include "kernel/Allocation.h"
#include "kernel/Arith.h"
#include "kernel/BlockHeader.h"

namespace {

std::atomic_ref<uint32_t> Refs(CSharedArrayBlock* pBlock) noexcept { return std::atomic_ref<uint32_t>(pBlock->m_nRefs); }

bool IsShared(CSharedArrayBlock* pBlock) noexcept { return Refs(pBlock).load(std::memory_order_acquire) != 1; }

// Drops one owner; the last owner of a heap block frees it. A caller buffer is never freed here.
void Release(CSharedArrayBlock* pBlock) noexcept {
    if (!pBlock) return;
    if (Refs(pBlock).fetch_sub(1, std::memory_order_acq_rel) == 1 && !pBlock->m_nCallerBuffer) KernelFree(pBlock);
}

// Total size (header included) of a heap block for nBytes of items, or 0 when no block can be
// that large. All in 64 bits: a wrapped size would give a short block.
int64_t HeapSizeFor(int64_t nBytes) noexcept {
    const int64_t nSize = NextPowerOfTwo(nBytes + kSharedArrayHeaderSize);
    return nSize <= kMaxAllocSize ? nSize : 0;
}

// The largest item count whose items and terminator fit nCapacity bytes.
int32_t FittingCount(int32_t nCount, int32_t nCapacity, int32_t nItemSize) noexcept {
    const int32_t nMax = nCapacity / nItemSize - 1;
    return nCount < nMax ? nCount : (nMax < 0 ? 0 : nMax);
}

// A new heap block holding pOld's items and terminator (as many as fit) and count.
CSharedArrayBlock* CopyToHeap(const CSharedArrayBlock* pOld, int32_t nItems, int32_t nItemSize) noexcept {
    CSharedArrayBlock* pNew = SharedArrayCreate(nullptr, nItems, nItemSize);
    if (!pNew) return nullptr;
    const int32_t nCount = FittingCount(pOld->m_nCount, pNew->m_nCapacity, nItemSize);
    KernelCopyMemory(pNew->Items(), pOld->Items(), (nCount + 1) * nItemSize);
    pNew->m_nCount = nCount;
    return pNew;
}

// Moves a heap block's first nCopyBytes (header included) into a new heap block of nSize bytes
// and drops this owner's hold on the old one, which the other owners, if any, keep.
CSharedArrayBlock* MoveHeapBlock(CSharedArrayBlock* pOld, int64_t nSize, int64_t nCopyBytes, int32_t nItemSize) noexcept {
    CSharedArrayBlock* pNew = static_cast<CSharedArrayBlock*>(KernelAlloc(int32_t(nSize)));
    if (!pNew) return nullptr;
    KernelCopyMemory(pNew, pOld, int32_t(nCopyBytes < nSize ? nCopyBytes : nSize));
    pNew->m_nCallerBuffer = 0;
    pNew->m_nCapacity = int32_t(nSize - kSharedArrayHeaderSize);
    pNew->m_nRefs = 1;
    // A smaller block keeps only the items that still fit with their terminator.
    pNew->m_nCount = FittingCount(pNew->m_nCount, pNew->m_nCapacity, nItemSize);
    Release(pOld);
    return pNew;
}

}  // namespace

CSharedArrayBlock* SharedArrayCreate(void* pBuffer, int32_t nCount, int32_t nItemSize) noexcept {
    if (nCount < 0 || nItemSize <= 0) return nullptr;
    const int64_t nBytes = int64_t(nCount) * nItemSize;
    CSharedArrayBlock* pBlock;
    int64_t nCapacity;
    if (pBuffer) {
        nCapacity = nBytes - kSharedArrayHeaderSize;
        if (nCapacity < 0 || nBytes > INT32_MAX) return nullptr;
        pBlock = static_cast<CSharedArrayBlock*>(pBuffer);
    } else {
        const int64_t nSize = HeapSizeFor(nBytes);
        if (nSize == 0) return nullptr;
        pBlock = static_cast<CSharedArrayBlock*>(KernelAlloc(int32_t(nSize)));
        if (!pBlock) return nullptr;
        nCapacity = nSize - kSharedArrayHeaderSize;
    }
    pBlock->m_nCallerBuffer = pBuffer ? 1 : 0;
    pBlock->m_nCapacity = int32_t(nCapacity);
    pBlock->m_nCount = 0;
    pBlock->m_nRefs = 1;
    // An empty array reads as terminated from the start.
    if (nCapacity >= nItemSize) KernelFillMemory32(pBlock->Items(), nItemSize, 0);
    return pBlock;
}

CSharedArrayBlock* SharedArrayReserve(CSharedArrayBlock* pBlock, int32_t n, int32_t nItemSize) noexcept {
    if (n < 0 || nItemSize <= 0) return pBlock;
    if (n == 0) {
        Release(pBlock);
        return nullptr;
    }
    if (!pBlock) return SharedArrayCreate(nullptr, n, nItemSize);

    const int64_t nNeed = int64_t(n) * nItemSize;
    if (nNeed > pBlock->m_nCapacity) {
        if (pBlock->m_nCallerBuffer) {
            // The caller's buffer stays the caller's; the items move to the heap.
            return CopyToHeap(pBlock, n, nItemSize);
        }
        const int64_t nSize = HeapSizeFor(nNeed);
        CSharedArrayBlock* pNew = nSize ? MoveHeapBlock(pBlock, nSize, int64_t(pBlock->m_nCapacity) + kSharedArrayHeaderSize, nItemSize) : nullptr;
        // A block that cannot grow is given up rather than handed back too small for n items.
        if (!pNew) Release(pBlock);
        return pNew;
    }
    if (pBlock->m_nCallerBuffer) return pBlock;
    // Shrink only when the block is more than twice the size it needs, so that a length moving up
    // and down around one size does not reallocate each time.
    const int64_t nSize = HeapSizeFor(nNeed);
    if (2 * nSize < int64_t(pBlock->m_nCapacity) + kSharedArrayHeaderSize) {
        // A failed shrink keeps the larger block, which still holds n items.
        if (CSharedArrayBlock* pNew = MoveHeapBlock(pBlock, nSize, nSize, nItemSize)) return pNew;
    }
    return pBlock;
}

void SharedArrayMakeWritable(CSharedArrayBlock** ppBlock, int32_t n, int32_t nItemSize) noexcept {
    CSharedArrayBlock* pBlock = *ppBlock;
    if (!pBlock) {
        *ppBlock = SharedArrayCreate(nullptr, n + nItemSize, nItemSize);
        return;
    }
    if (IsShared(pBlock)) {
        // The other owners keep the old block; this one gets a copy of its own.
        const int32_t nItems = (pBlock->m_nCount > n ? pBlock->m_nCount : n) + 1;
        CSharedArrayBlock* pNew = CopyToHeap(pBlock, nItems, nItemSize);
        Release(pBlock);
        *ppBlock = pNew;
        return;
    }
    *ppBlock = SharedArrayReserve(pBlock, n + 1, nItemSize);
}

void SharedArrayAssign(CSharedArrayBlock** ppDst, CSharedArrayBlock* pSrc, int32_t nItemSize) noexcept {
    CSharedArrayBlock* pDst = *ppDst;
    // Releasing first would free a block whose only owner assigns it to itself.
    if (pDst == pSrc) return;
    const bool bDstCallerBuffer = pDst && pDst->m_nCallerBuffer;

    if (!pSrc || !pSrc->m_nCallerBuffer) {
        if (!bDstCallerBuffer) {
            // Share: the destination drops its block and counts itself an owner of the source's.
            if (pSrc) Refs(pSrc).fetch_add(1, std::memory_order_relaxed);
            Release(pDst);
            *ppDst = pSrc;
            return;
        }
        if (!pSrc) {
            pDst->m_nCount = 0;
            return;
        }
    }

    // Copy the items: the source is a caller buffer (never shared) or the destination is one.
    const int32_t nCount = pSrc->m_nCount;
    if (pDst && !bDstCallerBuffer && IsShared(pDst)) {
        // Writing into a shared block would change the other owners' arrays.
        Release(pDst);
        pDst = nullptr;
    }
    pDst = SharedArrayReserve(pDst, nCount + 1, nItemSize);
    if (pDst) {
        KernelCopyMemory(pDst->Items(), pSrc->Items(), (nCount + 1) * nItemSize);
        pDst->m_nCount = nCount;
    }
    *ppDst = pDst;
}

// MemoryBlock.cpp: CMemoryBlock.
#include "kernel/MemoryBlock.h"

#include "kernel/Allocation.h"
#include "kernel/Arith.h"
#include "kernel/BlockHeader.h"

namespace {

// Every allocation carries 16 bytes beyond the requested length, so small appends need no growth.
constexpr int32_t kSlack = 16;
// Allocations up to this size never shrink.
constexpr int64_t kNeverShrinkBytes = 1024;
// With KeepUpTo10MB, allocations up to this size never shrink.
constexpr int64_t kKeepBytes = 10485760;

}  // namespace

CMemoryBlock::CMemoryBlock() noexcept : m_nFlags(EMemoryBlockFlags_PowerOfTwoOnGrow) { (void)Allocate(0); }

CMemoryBlock::CMemoryBlock(const void* pSrc, int32_t n) noexcept : m_nFlags(EMemoryBlockFlags_PowerOfTwoOnGrow) {
    if (Allocate(n)) KernelCopyMemory(m_pData, pSrc, n);
}

CMemoryBlock::CMemoryBlock(int32_t nLength, int32_t nFlags) noexcept : m_nFlags(nFlags) { (void)AllocateZeroed(nLength); }

CMemoryBlock::~CMemoryBlock() { KernelFree(m_pBase); }

bool CMemoryBlock::Allocate(int32_t nLength) noexcept {
    // The size is checked in 64 bits: a length near INT32_MAX must fail, not wrap to a short buffer.
    const int64_t nSize = int64_t(nLength) + kSlack;
    void* p = (nLength >= 0 && nSize <= kMaxAllocSize) ? KernelAlloc(int32_t(nSize)) : nullptr;
    m_pBase = p;
    m_pData = static_cast<uint8_t*>(p);
    if (!p) {
        m_nCapacity = 0;
        m_nLength = 0;
        return false;
    }
    m_nCapacity = int32_t(nSize);
    m_nLength = nLength;
    return true;
}

bool CMemoryBlock::AllocateZeroed(int32_t nLength) noexcept {
    if (!Allocate(nLength)) return false;
    KernelFillMemory32(m_pData, m_nCapacity, 0);
    return true;
}

bool CMemoryBlock::Reallocate(int32_t nNewCapacity, int32_t nKeepBytes, bool bKeep) noexcept {
    if (nNewCapacity == m_nCapacity) return true;
    if (nNewCapacity < 0) return false;
    void* p;
    if (GetGap() == 0) {
        p = KernelRealloc(m_pBase, nNewCapacity);
        if (!p) return false;
    } else {
        p = KernelAlloc(nNewCapacity);
        if (!p) return false;
        if (bKeep && m_nLength != 0) {
            int32_t nCopy = nKeepBytes < m_nLength ? nKeepBytes : m_nLength;
            if (nCopy > nNewCapacity) nCopy = nNewCapacity;
            KernelCopyMemory(p, m_pData, nCopy);
        }
        KernelFree(m_pBase);
    }
    m_pBase = p;
    m_pData = static_cast<uint8_t*>(p);
    m_nCapacity = nNewCapacity;
    return true;
}

bool CMemoryBlock::Resize(int32_t n) noexcept {
    if (n < 0) return false;
    const int64_t nGap = GetGap();
    const int64_t nCap = m_nCapacity;
    const int64_t nTotal = nGap + nCap;
    const bool bPowerOfTwo = (m_nFlags & EMemoryBlockFlags_PowerOfTwo) != 0;

    if (nGap > 0 && n > nCap && 2 * int64_t(n) <= nTotal) {
        // Compaction: the allocation is big enough once the front gap is reclaimed. The whole
        // capacity moves, so bytes past the length stay as they were.
        KernelCopyMemory(m_pBase, m_pData, m_nCapacity);
        m_pData = static_cast<uint8_t*>(m_pBase);
        m_nCapacity = int32_t(nTotal);
    } else {
        const int64_t nKeepFrom = bPowerOfTwo ? (nTotal >> 2) : nTotal - kSlack;
        if (!(n <= nCap && n >= nKeepFrom)) {
            // All sizes in 64 bits: a wrapped target would look like a shrink and leave a short buffer.
            int64_t nTarget = int64_t(n) + (n < nGap ? int64_t(n) : nGap);
            nTarget = bPowerOfTwo ? NextPowerOfTwoFrom16(nTarget) : nTarget + kSlack;
            if (nTarget > kMaxAllocSize) nTarget = kMaxAllocSize;  // the largest block still holds n
            if (nTarget < n) return false;
            const bool bKeep = (m_nFlags & EMemoryBlockFlags_Discard) == 0;
            if (nTarget > nTotal) {
                // This growth's target was computed under the old flags; later ones use powers of two.
                const int32_t nOldFlags = m_nFlags;
                if (m_nFlags & EMemoryBlockFlags_PowerOfTwoOnGrow)
                    m_nFlags = (m_nFlags & ~EMemoryBlockFlags_PowerOfTwoOnGrow) | EMemoryBlockFlags_PowerOfTwo;
                if (!Reallocate(int32_t(nTarget), n, bKeep)) {
                    m_nFlags = nOldFlags;
                    return false;
                }
            } else if (nTarget == nTotal) {
                // Same size: only a length past the capacity needs a fresh allocation, which drops the gap.
                if (n > nCap && !Reallocate(int32_t(nTotal), n, bKeep)) return false;
            } else {
                const bool bNeverShrink = nTotal <= kNeverShrinkBytes ||
                                          ((m_nFlags & EMemoryBlockFlags_KeepUpTo10MB) && nTotal <= kKeepBytes);
                if (!bNeverShrink && !Reallocate(int32_t(nTarget), n, bKeep)) return false;
            }
        }
    }

    m_nLength = n;
    if (n == 0) {
        // An empty block gives its front gap back.
        m_nCapacity += GetGap();
        m_pData = static_cast<uint8_t*>(m_pBase);
    }
    return true;
}

bool CMemoryBlock::SetGrownLength(int32_t nNewLength) noexcept {
    if (nNewLength >= m_nLength && nNewLength <= m_nCapacity && int64_t(GetGap()) <= 2 * int64_t(m_nCapacity)) {
        m_nLength = nNewLength;
        return true;
    }
    return Resize(nNewLength);
}

bool CMemoryBlock::Insert(int32_t nPos, int32_t nCount, const void* pSrc) noexcept {
    const int32_t nOldLength = m_nLength;
    if (nPos < 0 || nCount < 0 || nPos > nOldLength) return false;
    if (int64_t(nOldLength) + nCount > INT32_MAX) return false;
    if (!SetGrownLength(nOldLength + nCount)) return false;
    if (nPos < nOldLength) KernelCopyMemory(m_pData + nPos + nCount, m_pData + nPos, nOldLength - nPos);
    if (nCount > 0) KernelCopyMemory(m_pData + nPos, pSrc, nCount);
    return true;
}

void CMemoryBlock::Erase(int32_t nPos, int32_t nCount) noexcept {
    if (nPos < 0 || nCount < 0 || int64_t(nPos) + nCount > m_nLength) return;
    if (nPos == 0) {
        if (nCount > 0) {
            // Constant time: the bytes stay where they are and become front gap.
            m_pData += nCount;
            m_nCapacity -= nCount;
            m_nLength -= nCount;
        } else {
            (void)Resize(0);
        }
        return;
    }
    const int32_t nTail = m_nLength - nPos - nCount;
    KernelCopyMemory(m_pData + nPos, m_pData + nPos + nCount, nTail);
    // A shorter length never needs more memory; a failed shrink keeps the larger allocation.
    if (!Resize(m_nLength - nCount)) m_nLength -= nCount;
}

bool CMemoryBlock::Assign(const void* pSrc, int32_t n) noexcept {
    if (n < 0) return false;
    if (!SetGrownLength(n)) return false;
    KernelCopyMemory(m_pData, pSrc, n);
    return true;
}

bool CMemoryBlock::Append(const void* pSrc, int32_t nCount) noexcept {
    const int32_t nOldLength = m_nLength;
    if (nCount < 0 || int64_t(nOldLength) + nCount > INT32_MAX) return false;
    if (!SetGrownLength(nOldLength + nCount)) return false;
    if (pSrc) KernelCopyMemory(m_pData + nOldLength, pSrc, nCount);
    return true;
}

bool CMemoryBlock::ShrinkToFit() noexcept { return Reallocate(m_nLength, m_nLength, true); }

void CMemoryBlock::ZeroFill() noexcept { KernelFillMemory32(m_pData, m_nLength, 0); }

// StorageHelpers.cpp: CChunkedArray, CPooledList, CTwoBlockQueue and CRotationMatrix.
#include "kernel/StorageHelpers.h"

#include <cmath>
#include <cstring>
#include <new>

#include "kernel/Allocation.h"
#include "kernel/Arith.h"
#include "kernel/BlockHeader.h"

// =============================================================================================
// CChunkedArray

namespace {
// Default row size (bytes) when no row length is given, and the chunk size (bytes) chunks aim at.
constexpr int64_t kDefaultRowBytes = 134217728;  // 128 MB
constexpr int64_t kChunkBytes = 536870912;       // 512 MB
}  // namespace

CChunkedArray::~CChunkedArray() { FreeChunks(); }

void CChunkedArray::FreeChunks() noexcept {
    if (m_ppChunks) {
        for (int32_t i = 0; i < m_nChunkCount; ++i) KernelFree(m_ppChunks[i]);
    }
    KernelFree(m_ppChunks);
    KernelFree(m_pChunkItems);
    m_ppChunks = nullptr;
    m_pChunkItems = nullptr;
    m_nChunkCount = 0;
    m_nCount = 0;
    m_nItemSize = 0;
    m_nRowShift = 0;
    m_nChunkShift = 0;
}

bool CChunkedArray::Init(int64_t nCount, int32_t nItemSize, int32_t nRowShift) noexcept {
    FreeChunks();
    if (nCount < 0 || nItemSize <= 0 || nRowShift < 0 || nRowShift > 40) return false;
    const int32_t c = nRowShift ? nRowShift : Log2Ceil64(kDefaultRowBytes / nItemSize);
    int64_t nRowsPerChunk = kChunkBytes / nItemSize / (int64_t(1) << c) - 1;
    if (nRowsPerChunk < 0) nRowsPerChunk = 0;
    const int32_t d = Log2Ceil64(nRowsPerChunk + 1);
    const int32_t nChunkShift = c + d;
    const int64_t nChunkLength = int64_t(1) << nChunkShift;
    const int64_t nChunks = (nCount > 1 ? nCount - 1 : 0) / nChunkLength + 1;
    // The pointer array and every chunk must fit one block; sizes are checked before they are used.
    if (nChunks > kMaxAllocSize / int64_t(sizeof(uint8_t*))) return false;
    const int64_t nFirstChunkItems = nCount < nChunkLength ? (nCount > 0 ? nCount : 1) : nChunkLength;
    if (nFirstChunkItems * nItemSize > kMaxAllocSize) return false;

    m_ppChunks = static_cast<uint8_t**>(KernelAllocZeroed(int32_t(nChunks), int32_t(sizeof(uint8_t*))));
    m_pChunkItems = static_cast<int32_t*>(KernelAllocZeroed(int32_t(nChunks), int32_t(sizeof(int32_t))));
    m_nChunkCount = int32_t(nChunks);
    if (!m_ppChunks || !m_pChunkItems) {
        FreeChunks();
        return false;
    }
    int64_t nLeft = nCount;
    for (int32_t i = 0; i < m_nChunkCount; ++i) {
        int64_t nItems = nLeft < nChunkLength ? nLeft : nChunkLength;
        if (nItems < 1) nItems = 1;
        m_ppChunks[i] = static_cast<uint8_t*>(KernelAlloc(int32_t(nItems * nItemSize)));
        if (!m_ppChunks[i]) {
            FreeChunks();
            return false;
        }
        m_pChunkItems[i] = int32_t(nItems);
        nLeft -= nItems;
    }
    m_nCount = nCount;
    m_nItemSize = nItemSize;
    m_nRowShift = c;
    m_nChunkShift = nChunkShift;
    return true;
}

uint8_t* CChunkedArray::ItemAddress(int64_t nItem) const noexcept {
    const int64_t nChunkMask = (int64_t(1) << m_nChunkShift) - 1;
    return m_ppChunks[nItem >> m_nChunkShift] + (nItem & nChunkMask) * m_nItemSize;
}

void* CChunkedArray::RowAddress(int64_t nRow) const noexcept { return ItemAddress(nRow << m_nRowShift); }

void CChunkedArray::Zero() noexcept {
    for (int32_t i = 0; i < m_nChunkCount; ++i) KernelFillMemory32(m_ppChunks[i], m_pChunkItems[i] * m_nItemSize, 0);
}

bool CChunkedArray::CopyTo(CChunkedArray& rOther) const noexcept {
    if (rOther.m_nCount != m_nCount || rOther.m_nItemSize != m_nItemSize) return false;
    if (rOther.m_nRowShift == m_nRowShift) {
        // Rows never straddle chunks, so each row is one copy.
        const int64_t nRowLength = GetRowLength();
        for (int64_t nRow = 0, nFirst = 0; nFirst < m_nCount; ++nRow, nFirst += nRowLength) {
            const int64_t nItems = m_nCount - nFirst < nRowLength ? m_nCount - nFirst : nRowLength;
            KernelCopyMemory(rOther.RowAddress(nRow), RowAddress(nRow), int32_t(nItems * m_nItemSize));
        }
    } else {
        for (int64_t i = 0; i < m_nCount; ++i) KernelCopyMemory(rOther.ItemAddress(i), ItemAddress(i), m_nItemSize);
    }
    return true;
}

// =============================================================================================
// CPooledList

CPooledList::CPooledList(int32_t nItemSize, int32_t nFirstBlockNodes) noexcept
    : m_Pool(int32_t(sizeof(SNode)) + (nItemSize > 0 ? nItemSize : 0), nFirstBlockNodes), m_nItemSize(nItemSize > 0 ? nItemSize : 0) {}

void* CPooledList::Insert(void* pBefore, const void* pSrc) noexcept {
    SNode* pNode = static_cast<SNode*>(m_Pool.AllocNode());
    if (!pNode) return nullptr;
    if (pSrc) KernelCopyMemory(ItemOf(pNode), pSrc, m_nItemSize);
    if (pBefore) {
        SNode* pNext = NodeOf(pBefore);
        pNode->pNext = pNext;
        pNode->pPrev = pNext->pPrev;
        if (pNext->pPrev) {
            pNext->pPrev->pNext = pNode;
        } else {
            m_pHead = pNode;
        }
        pNext->pPrev = pNode;
    } else {
        pNode->pNext = nullptr;
        pNode->pPrev = m_pTail;
        if (m_pTail) {
            m_pTail->pNext = pNode;
        } else {
            m_pHead = pNode;
        }
        m_pTail = pNode;
    }
    return ItemOf(pNode);
}

void CPooledList::Remove(void* pItem) noexcept {
    if (!pItem) return;
    SNode* pNode = NodeOf(pItem);
    if (pNode->pPrev) {
        pNode->pPrev->pNext = pNode->pNext;
    } else {
        m_pHead = pNode->pNext;
    }
    if (pNode->pNext) {
        pNode->pNext->pPrev = pNode->pPrev;
    } else {
        m_pTail = pNode->pPrev;
    }
    m_Pool.FreeNode(pNode);
}

void* CPooledList::First() const noexcept { return m_pHead ? ItemOf(m_pHead) : nullptr; }

void* CPooledList::Next(void* pItem) const noexcept {
    SNode* pNext = NodeOf(pItem)->pNext;
    return pNext ? ItemOf(pNext) : nullptr;
}

void* CPooledList::Prev(void* pItem) const noexcept {
    SNode* pPrev = NodeOf(pItem)->pPrev;
    return pPrev ? ItemOf(pPrev) : nullptr;
}

void CPooledList::Clear() noexcept {
    m_Pool.Clear();
    m_pHead = nullptr;
    m_pTail = nullptr;
}

// =============================================================================================
// CTwoBlockQueue

namespace {
// Growth goes into the front block only while at most this many front items have been consumed.
constexpr int32_t kMaxReadOffsetForFrontGrowth = 8;
}  // namespace

CTwoBlockQueue::CTwoBlockQueue(int32_t nItemSize, int32_t nCount, int32_t nFlags) noexcept {
    if (Init(nItemSize, nCount, nFlags)) m_aBlocks[0].ZeroFill();
}

CTwoBlockQueue::CTwoBlockQueue(int32_t nItemSize, const void* pItems, int32_t nCount, int32_t nFlags) noexcept {
    if (Init(nItemSize, nCount, nFlags) && pItems) KernelCopyMemory(m_aBlocks[0].m_pData, pItems, m_aBlocks[0].m_nLength);
}

bool CTwoBlockQueue::Init(int32_t nItemSize, int32_t nCount, int32_t nFlags) noexcept {
    const int32_t nBlockFlags = (nFlags & ~EMemoryBlockFlags_Discard) | EMemoryBlockFlags_KeepUpTo10MB;
    m_nItemSize = nItemSize > 0 ? nItemSize : 0;
    m_nFront = 0;
    m_nReadOffset = 0;
    for (int32_t i = 0; i < 2; ++i) {
        m_aBlocks[i].SetFlags(nBlockFlags);
        m_aBlocks[i].Erase(0, 0);  // empty, with any front gap given back
        m_anCounts[i] = 0;
    }
    return SetBlockCount(0, nCount);
}

bool CTwoBlockQueue::SetBlockCount(int32_t iBlock, int32_t nCount) noexcept {
    const int64_t nBytes = int64_t(nCount) * m_nItemSize;
    if (nCount < 0 || nBytes > INT32_MAX) return false;
    if (!m_aBlocks[iBlock].Resize(int32_t(nBytes))) return false;
    m_anCounts[iBlock] = nCount;
    return true;
}

int32_t CTwoBlockQueue::GetCount() const noexcept { return FrontLive() + m_anCounts[Back()]; }

bool CTwoBlockQueue::Grow(int32_t n, int32_t* piBlock, int32_t* pnOld) noexcept {
    const int32_t iBlock = (m_anCounts[Back()] == 0 && m_nReadOffset <= kMaxReadOffsetForFrontGrowth) ? m_nFront : Back();
    const int32_t nOld = m_anCounts[iBlock];
    if (int64_t(nOld) + n > INT32_MAX || !SetBlockCount(iBlock, nOld + n)) return false;
    *piBlock = iBlock;
    *pnOld = nOld;
    return true;
}

void CTwoBlockQueue::PromoteBackIfFrontEmpty() noexcept {
    if (FrontLive() > 0) return;
    const int32_t iOldFront = m_nFront;
    (void)SetBlockCount(iOldFront, 0);  // an empty length never needs memory
    m_nReadOffset = 0;
    if (m_anCounts[Back()] > 0) m_nFront = Back();
}

bool CTwoBlockQueue::SetCount(int32_t n) noexcept {
    const int32_t nTotal = GetCount();
    if (n < 0) return false;
    if (n > nTotal) {
        int32_t iBlock, nOld;
        return Grow(n - nTotal, &iBlock, &nOld);
    }
    if (n < nTotal) {
        const int32_t nFrontLive = FrontLive();
        if (n <= nFrontLive) {
            if (!SetBlockCount(m_nFront, m_nReadOffset + n)) return false;
            (void)SetBlockCount(Back(), 0);
        } else {
            // The cut falls in the back block: the front items all stay.
            if (!SetBlockCount(Back(), n - nFrontLive)) return false;
        }
        PromoteBackIfFrontEmpty();
    }
    return true;
}

bool CTwoBlockQueue::Append(const void* pSrc, int32_t n) noexcept {
    if (n < 0) return false;
    if (n == 0) return true;
    int32_t iBlock, nOld;
    if (!Grow(n, &iBlock, &nOld)) return false;
    // The new items always lie in the one block that grew.
    if (pSrc) KernelCopyMemory(m_aBlocks[iBlock].m_pData + int64_t(nOld) * m_nItemSize, pSrc, n * m_nItemSize);
    return true;
}

bool CTwoBlockQueue::Remove(int32_t nPos, int32_t n) noexcept {
    if (nPos < 0 || n < 0 || int64_t(nPos) + n > GetCount()) return false;
    if (nPos == 0) {
        // Consuming at the front only advances the read offset, block by block.
        while (n > 0) {
            const int32_t nTake = n < FrontLive() ? n : FrontLive();
            m_nReadOffset += nTake;
            n -= nTake;
            PromoteBackIfFrontEmpty();
        }
        return true;
    }
    const int32_t nFrontLive = FrontLive();
    if (nPos < nFrontLive) {
        const int32_t nTake = n < nFrontLive - nPos ? n : nFrontLive - nPos;
        m_aBlocks[m_nFront].Erase((m_nReadOffset + nPos) * m_nItemSize, nTake * m_nItemSize);
        m_anCounts[m_nFront] -= nTake;
        n -= nTake;
    }
    if (n > 0) {
        const int32_t nBackPos = nPos - FrontLive();
        m_aBlocks[Back()].Erase(nBackPos * m_nItemSize, n * m_nItemSize);
        m_anCounts[Back()] -= n;
    }
    PromoteBackIfFrontEmpty();
    return true;
}

int32_t CTwoBlockQueue::Read(int32_t nPos, void* pDst, int32_t n) const noexcept {
    const int32_t nTotal = GetCount();
    if (nPos < 0 || n <= 0 || nPos >= nTotal) return 0;
    if (n > nTotal - nPos) n = nTotal - nPos;
    uint8_t* pOut = static_cast<uint8_t*>(pDst);
    const int32_t nFrontLive = FrontLive();
    int32_t nDone = 0;
    if (nPos < nFrontLive) {
        nDone = n < nFrontLive - nPos ? n : nFrontLive - nPos;
        KernelCopyMemory(pOut, m_aBlocks[m_nFront].m_pData + int64_t(m_nReadOffset + nPos) * m_nItemSize, nDone * m_nItemSize);
    }
    if (nDone < n) {
        const int32_t nBackPos = nPos + nDone - nFrontLive;
        KernelCopyMemory(pOut + int64_t(nDone) * m_nItemSize, m_aBlocks[Back()].m_pData + int64_t(nBackPos) * m_nItemSize,
                         (n - nDone) * m_nItemSize);
    }
    return n;
}

void CTwoBlockQueue::Compact() noexcept {
    if (m_nReadOffset > 0) {
        const int32_t nFrontLive = FrontLive();
        CMemoryBlock& rFront = m_aBlocks[m_nFront];
        KernelCopyMemory(rFront.m_pData, rFront.m_pData + int64_t(m_nReadOffset) * m_nItemSize, nFrontLive * m_nItemSize);
        m_nReadOffset = 0;
        (void)SetBlockCount(m_nFront, nFrontLive);  // shorter: never needs memory
    }
    // A failed shrink keeps the larger allocation, which is harmless.
    (void)m_aBlocks[0].ShrinkToFit();
    (void)m_aBlocks[1].ShrinkToFit();
}

void CTwoBlockQueue::ZeroItems() noexcept {
    KernelFillMemory32(m_aBlocks[m_nFront].m_pData + int64_t(m_nReadOffset) * m_nItemSize, FrontLive() * m_nItemSize, 0);
    KernelFillMemory32(m_aBlocks[Back()].m_pData, m_anCounts[Back()] * m_nItemSize, 0);
}

// =============================================================================================
// CRotationMatrix

CRotationMatrix::CRotationMatrix(int32_t nAngle16, ERotationScale eScale) noexcept {
    int32_t nSin = 0;
    int32_t nCos = 0;
    Fixed16Sin(&nSin, &nAngle16);
    Fixed16Cos(&nCos, &nAngle16);
    if (eScale == ERotationScale_Fixed8) {
        nSin /= 256;
        nCos /= 256;
    }
    const int32_t anElements[4] = {nCos, -nSin, nSin, nCos};
    Fill(anElements);
}

CRotationMatrix::CRotationMatrix(float fAngleRadians) noexcept {
    const float fSin = std::sin(fAngleRadians);
    const float fCos = std::cos(fAngleRadians);
    const float afElements[4] = {fCos, -fSin, fSin, fCos};
    Fill(afElements);
}

CRotationMatrix::CRotationMatrix(const CRotationMatrix& rOther) noexcept
    : m_pHolder(rOther.m_pHolder), m_nRows(rOther.m_nRows), m_nColumns(rOther.m_nColumns) {
    if (m_pHolder) ++m_pHolder->m_nRefs;
}

CRotationMatrix& CRotationMatrix::operator=(const CRotationMatrix& rOther) noexcept {
    if (m_pHolder != rOther.m_pHolder) {
        if (rOther.m_pHolder) ++rOther.m_pHolder->m_nRefs;
        Release();
        m_pHolder = rOther.m_pHolder;
    }
    m_nRows = rOther.m_nRows;
    m_nColumns = rOther.m_nColumns;
    return *this;
}

CRotationMatrix::~CRotationMatrix() { Release(); }

void CRotationMatrix::Fill(const void* pElements) noexcept {
    m_pHolder = new (std::nothrow) SHolder;
    if (m_pHolder && !m_pHolder->m_Block.Assign(pElements, 4 * int32_t(sizeof(int32_t)))) {
        delete m_pHolder;
        m_pHolder = nullptr;
    }
}

void CRotationMatrix::Release() noexcept {
    if (m_pHolder && --m_pHolder->m_nRefs == 0) delete m_pHolder;
    m_pHolder = nullptr;
}

void CRotationMatrix::MakeUnique() noexcept {
    if (!m_pHolder || m_pHolder->m_nRefs <= 1) return;
    SHolder* pCopy = new (std::nothrow) SHolder;
    // Whole elements only: the length is rounded down to a multiple of 4 bytes.
    if (!pCopy || !pCopy->m_Block.Assign(m_pHolder->m_Block.m_pData, m_pHolder->m_Block.m_nLength & ~3)) {
        delete pCopy;
        return;
    }
    --m_pHolder->m_nRefs;
    m_pHolder = pCopy;
}

const uint8_t* CRotationMatrix::Element(int32_t nRow, int32_t nColumn) const noexcept {
    if (!m_pHolder || nRow < 0 || nColumn < 0 || nRow >= m_nRows || nColumn >= m_nColumns) return nullptr;
    const int64_t nOffset = (int64_t(nRow) * m_nColumns + nColumn) * 4;
    if (nOffset + 4 > m_pHolder->m_Block.m_nLength) return nullptr;
    return m_pHolder->m_Block.m_pData + nOffset;
}

int32_t CRotationMatrix::GetInt(int32_t nRow, int32_t nColumn) const noexcept {
    int32_t nValue = 0;
    if (const uint8_t* p = Element(nRow, nColumn)) std::memcpy(&nValue, p, 4);
    return nValue;
}

float CRotationMatrix::GetFloat(int32_t nRow, int32_t nColumn) const noexcept {
    float fValue = 0.0f;
    if (const uint8_t* p = Element(nRow, nColumn)) std::memcpy(&fValue, p, 4);
    return fValue;
}

void CRotationMatrix::SetInt(int32_t nRow, int32_t nColumn, int32_t nValue) noexcept {
    MakeUnique();
    // A holder still shared here means the copy failed: the shared elements must stay untouched.
    if (!m_pHolder || m_pHolder->m_nRefs != 1) return;
    if (const uint8_t* p = Element(nRow, nColumn)) std::memcpy(const_cast<uint8_t*>(p), &nValue, 4);
}

void CRotationMatrix::SetFloat(int32_t nRow, int32_t nColumn, float fValue) noexcept {
    MakeUnique();
    if (!m_pHolder || m_pHolder->m_nRefs != 1) return;
    if (const uint8_t* p = Element(nRow, nColumn)) std::memcpy(const_cast<uint8_t*>(p), &fValue, 4);
}

int32_t CRotationMatrix::GetShareCount() const noexcept { return m_pHolder ? m_pHolder->m_nRefs : 0; }

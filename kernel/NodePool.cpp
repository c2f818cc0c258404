// NodePool.cpp: CNodePool.
#include "kernel/NodePool.h"

#include "kernel/Allocation.h"
#include "kernel/BlockHeader.h"

namespace {

constexpr int32_t kMinBlockNodes = 16;
// Blocks stop doubling once count x node size reaches this many bytes.
constexpr int64_t kDoublingLimitBytes = 0x3FFFFFFF;
constexpr int32_t kLinkSize = int32_t(sizeof(void*));

// The link word at the start of a slot.
inline void*& LinkOf(void* pSlot) { return *static_cast<void**>(pSlot); }

}  // namespace

CNodePool::CNodePool(int32_t nNodeSize, int32_t nFirstBlockNodes) noexcept : m_nNodeSize(nNodeSize > 8 ? nNodeSize : 8) {
    (void)AddBlock(nFirstBlockNodes);
}

CNodePool::~CNodePool() { FreeBlocks(m_pBlocks); }

bool CNodePool::InitBlock(SBlockRecord* pRecord, int32_t nNodeSize, int32_t nCount) noexcept {
    const int32_t nNodes = nCount > kMinBlockNodes ? nCount : kMinBlockNodes;
    const int64_t nSlot = SlotSize(nNodeSize);
    // In 64 bits: a wrapped block size would hand out nodes beyond the block.
    const int64_t nBytes = int64_t(nNodes) * nSlot;
    char* pMemory = nBytes <= kMaxAllocSize ? static_cast<char*>(KernelAlloc(int32_t(nBytes))) : nullptr;
    if (!pMemory) return false;
    for (int32_t i = 0; i < nNodes - 1; ++i) LinkOf(pMemory + i * nSlot) = pMemory + (i + 1) * nSlot;
    LinkOf(pMemory + (nNodes - 1) * nSlot) = nullptr;
    pRecord->pNext = nullptr;
    pRecord->pMemory = pMemory;
    pRecord->nNodeCount = nNodes;
    return true;
}

bool CNodePool::AddBlock(int32_t nCount) noexcept {
    SBlockRecord* pRecord = static_cast<SBlockRecord*>(KernelAlloc(int32_t(sizeof(SBlockRecord))));
    if (!pRecord) return false;
    if (!InitBlock(pRecord, m_nNodeSize, nCount)) {
        KernelFree(pRecord);
        return false;
    }
    pRecord->pNext = m_pBlocks;
    m_pBlocks = pRecord;
    m_pFreeList = pRecord->pMemory;
    return true;
}

void* CNodePool::AllocNode() noexcept {
    if (!m_pFreeList) {
        // A cleared pool has no newest block to size the next one from.
        if (m_bCleared || !m_pBlocks) return nullptr;
        const int32_t nNewest = m_pBlocks->nNodeCount;
        const bool bDouble = int64_t(nNewest) * m_nNodeSize < kDoublingLimitBytes && nNewest <= INT32_MAX / 2;
        // When a doubled block cannot be had, a block of the same size may still be.
        if (!AddBlock(bDouble ? nNewest * 2 : nNewest) && !(bDouble && AddBlock(nNewest))) return nullptr;
    }
    void* pSlot = m_pFreeList;
    m_pFreeList = LinkOf(pSlot);
    ++m_nInUse;
    return static_cast<char*>(pSlot) + kLinkSize;
}

void CNodePool::FreeNode(void* pNode) noexcept {
    if (!pNode) return;
    void* pSlot = static_cast<char*>(pNode) - kLinkSize;
    LinkOf(pSlot) = m_pFreeList;
    m_pFreeList = pSlot;
    --m_nInUse;
}

void CNodePool::Clear() noexcept {
    FreeBlocks(m_pBlocks);
    m_pBlocks = nullptr;
    m_pFreeList = nullptr;
    m_nInUse = 0;
    m_bCleared = true;
}

void CNodePool::FreeBlocks(SBlockRecord* pRecord) noexcept {
    // Reverse the chain so that the oldest block is freed first, without recursion.
    SBlockRecord* pOldestFirst = nullptr;
    while (pRecord) {
        SBlockRecord* pNext = pRecord->pNext;
        pRecord->pNext = pOldestFirst;
        pOldestFirst = pRecord;
        pRecord = pNext;
    }
    while (pOldestFirst) {
        SBlockRecord* pNext = pOldestFirst->pNext;
        KernelFree(pOldestFirst->pMemory);
        KernelFree(pOldestFirst);
        pOldestFirst = pNext;
    }
}

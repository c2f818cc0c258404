// SmartPool.cpp: the fixed-size block pool and the line heap.
#include "core/SmartPool.h"

#include <new>

#include "kernel/ClassRegistry.h"

namespace {
constexpr int32_t kMinChunkSize = 1024;             // the next chunk size at construction and at least after Init
constexpr int32_t kMaxNextChunkSize = 1 << 30;      // doubling stops here, so the size never wraps
constexpr int32_t kLargestPiece = INT32_MAX - 7 - 16;  // rounded up to 8 it still fits a memory block
}  // namespace

// ---- COrlimSmartPool ---------------------------------------------------------------------------

COrlimSmartPool::~COrlimSmartPool() {
    delete m_pNodePool;
    m_pNodePool = nullptr;
}

IObject* COrlimSmartPool::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartPool:
        case IID_SmartAllocator:
        case IID_Object:
            return Iface<IOrlimSmartPool>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimSmartPool::Init(int32_t nSize, int32_t nCount) {
    CAutoLock lock(ObjectLock());
    if (m_pNodePool) return XRES_FAIL;
    // The node pool takes at least 8 bytes a node and 16 nodes in its first block.
    CNodePool* pPool = new (std::nothrow) CNodePool(nSize, nCount);
    if (!pPool) return XRES_FAIL;
    m_pNodePool = pPool;
    m_nBlockSize = nSize;
    return XRES_OK;
}

void* COrlimSmartPool::Alloc(int32_t nSize) {
    CAutoLock lock(ObjectLock());
    // A negative size is no request at all; it must not get a block.
    if (!m_pNodePool || nSize < 0 || nSize > m_nBlockSize) return nullptr;
    return m_pNodePool->AllocNode();
}

void COrlimSmartPool::Free(void* pBlock) {
    if (!pBlock) return;
    CAutoLock lock(ObjectLock());
    if (m_pNodePool) m_pNodePool->FreeNode(pBlock);
}

int32_t COrlimSmartPool::BlockSize() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nBlockSize;
}

int32_t COrlimSmartPool::BlocksInUse() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pNodePool ? m_pNodePool->GetCount() : 0;
}

int32_t COrlimSmartPool::SlotSize() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pNodePool ? m_pNodePool->GetSlotSize() : 0;
}

// ---- COrlimSmartLineHeap -----------------------------------------------------------------------

COrlimSmartLineHeap::COrlimSmartLineHeap() noexcept = default;

COrlimSmartLineHeap::~COrlimSmartLineHeap() {
    // No other thread can reach the heap any more; the lock is taken so that the chunk helpers'
    // precondition holds here as everywhere else.
    CAutoLock lock(ObjectLock());
    const int32_t nCount = ChunkCountLocked();
    SChunk* pChunks = Chunks();
    for (int32_t i = 0; i < nCount; ++i) delete pChunks[i].pChunk;
    m_Chunks.Erase(0, 0);
}

IObject* COrlimSmartLineHeap::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartLineHeap:
        case IID_SmartAllocator:
        case IID_Object:
            return Iface<IOrlimSmartLineHeap>();
        default:
            return ClassInfoFor(nId);
    }
}

void* COrlimSmartLineHeap::Alloc(int32_t nSize) {
    if (nSize < 0 || nSize > kLargestPiece) return nullptr;
    const int32_t n = (nSize + 7) & ~7;
    CAutoLock lock(ObjectLock());
    const int32_t nCount = ChunkCountLocked();
    if (nCount > 0) {
        SChunk& rNewest = Chunks()[nCount - 1];
        if (rNewest.pChunk->m_nLength - rNewest.nUsed >= n) {
            uint8_t* p = rNewest.pChunk->m_pData + rNewest.nUsed;
            rNewest.nUsed += n;
            return p;
        }
    }
    if (m_nNextChunkSize < kMaxNextChunkSize) m_nNextChunkSize *= 2;
    const int32_t nChunkSize = m_nNextChunkSize > n ? m_nNextChunkSize : n;
    // Flags 1: made zero-filled, and its content need not survive a reallocation (there is none).
    CMemoryBlock* pChunk = new (std::nothrow) CMemoryBlock(nChunkSize, EMemoryBlockFlags_Discard);
    if (!pChunk) return nullptr;
    if (!pChunk->m_pBase || pChunk->m_nLength != nChunkSize) {
        delete pChunk;
        return nullptr;
    }
    const SChunk entry = {pChunk, n};
    if (!m_Chunks.Append(&entry, int32_t(sizeof(entry)))) {
        delete pChunk;
        return nullptr;
    }
    return pChunk->m_pData;
}

void COrlimSmartLineHeap::Free(void*) {
    // Pieces come back only with the whole heap.
}

int32_t COrlimSmartLineHeap::Init(int32_t nSize, int32_t) {
    // The next chunk is twice this, so half the size rounded up makes it at least nSize bytes, odd
    // sizes included.
    const int64_t nHalf = (int64_t(nSize) + 1) / 2;
    CAutoLock lock(ObjectLock());
    m_nNextChunkSize = nHalf > kMinChunkSize ? int32_t(nHalf) : kMinChunkSize;
    return XRES_OK;
}

int32_t COrlimSmartLineHeap::ChunkCount() noexcept {
    CAutoLock lock(ObjectLock());
    return ChunkCountLocked();
}

int32_t COrlimSmartLineHeap::ChunkLength(int32_t nIndex) noexcept {
    CAutoLock lock(ObjectLock());
    if (nIndex < 0 || nIndex >= ChunkCountLocked()) return 0;
    return Chunks()[nIndex].pChunk->m_nLength;
}

int32_t COrlimSmartLineHeap::ChunkUsed(int32_t nIndex) noexcept {
    CAutoLock lock(ObjectLock());
    if (nIndex < 0 || nIndex >= ChunkCountLocked()) return 0;
    return Chunks()[nIndex].nUsed;
}

const uint8_t* COrlimSmartLineHeap::ChunkData(int32_t nIndex) noexcept {
    CAutoLock lock(ObjectLock());
    if (nIndex < 0 || nIndex >= ChunkCountLocked()) return nullptr;
    return Chunks()[nIndex].pChunk->m_pData;
}

int32_t COrlimSmartLineHeap::NextChunkSize() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nNextChunkSize;
}

void RegisterSmartPoolClasses() noexcept {
    BindRegisteredClass(IID_OrlimSmartPool, 0, ConstructClass<COrlimSmartPool>);
    BindRegisteredClass(IID_OrlimSmartLineHeap, 0, ConstructClass<COrlimSmartLineHeap>);
}

// SmartPool.h: COrlimSmartPool (1228), the fixed-size block pool, and COrlimSmartLineHeap (1229),
// the bump allocator.
#pragma once
#include "core/IOrlimSmartPool.h"
#include "kernel/IClassInfo.h"
#include "kernel/MemoryBlock.h"
#include "kernel/NodePool.h"
#include "kernel/ObjectBase.h"

// Hands out blocks of one size from a CNodePool made by the first Init. Every slot runs under the
// object's lock, so the pool may be shared between threads.
class COrlimSmartPool final : public TLockableObject<IOrlimSmartPool, TClassInfo<IID_OrlimSmartPool, 0, 1018>> {
public:
    COrlimSmartPool() noexcept = default;
    // Frees the node pool with every block: blocks still handed out become invalid.
    ~COrlimSmartPool() override;

    // 1228, 1230 and 1: the principal interface; 19 the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // ISmartAllocator: see IOrlimSmartPool.
    void* Alloc(int32_t nSize) override;
    void Free(void* pBlock) override;
    int32_t Init(int32_t nSize, int32_t nCount) override;

    /// @name For tests
    /// @{
    int32_t BlockSize() noexcept;
    // Blocks handed out and not given back; 0 without a pool.
    int32_t BlocksInUse() noexcept;
    // Bytes one block takes in the pool, link included; 0 without a pool.
    int32_t SlotSize() noexcept;
    /// @}

private:
    CNodePool* m_pNodePool = nullptr;  // owned; null until Init
    int32_t m_nBlockSize = 0;          // set by the first Init
};

// Carves pieces out of chunks. The chunk list is a CMemoryBlock of SChunk entries, oldest first;
// only the newest chunk is carved. Every slot runs under the object's lock.
class COrlimSmartLineHeap final
    : public TLockableObject<IOrlimSmartLineHeap, TClassInfo<IID_OrlimSmartLineHeap, 0, 1019>> {
public:
    COrlimSmartLineHeap() noexcept;
    // Frees every chunk and the chunk list: every piece handed out becomes invalid.
    ~COrlimSmartLineHeap() override;

    // 1229, 1230 and 1: the principal interface; 19 the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // ISmartAllocator: see IOrlimSmartLineHeap.
    void* Alloc(int32_t nSize) override;
    void Free(void* pBlock) override;
    int32_t Init(int32_t nSize, int32_t nCount) override;

    /// @name For tests
    /// @{
    int32_t ChunkCount() noexcept;
    // Length, bytes used and start of chunk nIndex (0 the oldest); 0 / null outside the list.
    int32_t ChunkLength(int32_t nIndex) noexcept;
    int32_t ChunkUsed(int32_t nIndex) noexcept;
    const uint8_t* ChunkData(int32_t nIndex) noexcept;
    int32_t NextChunkSize() noexcept;
    /// @}

private:
    struct SChunk {
        CMemoryBlock* pChunk;  // owned; its length is the chunk's size
        int32_t nUsed;         // bytes handed out from its start
    };

    // The chunk entries; the object lock must be held.
    SChunk* Chunks() noexcept { return reinterpret_cast<SChunk*>(m_Chunks.m_pData); }
    int32_t ChunkCountLocked() const noexcept {
        AssertObjectLockHeld();
        return m_Chunks.m_nLength / int32_t(sizeof(SChunk));
    }

    CMemoryBlock m_Chunks;           // SChunk entries, oldest first (flags 8)
    int32_t m_nNextChunkSize = 1024; // doubled before each new chunk
};

// Binds the pool (1228) and the line heap (1229) to their class-table rows.
void RegisterSmartPoolClasses() noexcept;

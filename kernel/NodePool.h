// NodePool.h: CNodePool, the free-list allocator of fixed-size nodes under the containers.
#pragma once
#include <cstdint>

// Hands out nodes of one size from blocks of many nodes. Each node occupies a slot of
// ((node size + 15) / 8) x 8 bytes: a pointer-sized link followed by the caller's bytes, so the
// pointer handed out lies 8 bytes into the slot and is 8-byte aligned. Blocks hold at least 16
// nodes and double with each new block; nodes are never given back to the kernel before Clear or
// the destructor, so AllocNode and FreeNode are constant time except when a block is added.
// Block memory and block records come from the kernel (KernelAlloc / KernelFree).
//
// Not thread-safe: the owning container locks.
class CNodePool {
public:
    // Node size max(nNodeSize, 8); a first block of max(nFirstBlockNodes, 16) nodes.
    CNodePool(int32_t nNodeSize, int32_t nFirstBlockNodes) noexcept;
    // Frees every block; nodes still in use become invalid.
    ~CNodePool();
    CNodePool(const CNodePool&) = delete;
    CNodePool& operator=(const CNodePool&) = delete;

    // A node's caller bytes (not initialised), or null when memory ran out or the pool was cleared.
    void* AllocNode() noexcept;
    // Gives a node back to the free list; null is ignored.
    void FreeNode(void* pNode) noexcept;
    // Frees all blocks and zeroes the use count. The pool holds no block afterwards and hands out
    // no more nodes (AllocNode gives null).
    void Clear() noexcept;
    // Nodes in use.
    int32_t GetCount() const noexcept { return m_nInUse; }

    // Bytes one node occupies in a block, link included.
    int32_t GetSlotSize() const noexcept { return int32_t(SlotSize(m_nNodeSize)); }

private:
    struct SBlockRecord {
        SBlockRecord* pNext;  // the next older block
        void* pMemory;        // node count x slot bytes
        int32_t nNodeCount;
    };

    [[nodiscard]] static int64_t SlotSize(int32_t nNodeSize) noexcept { return ((int64_t(nNodeSize) + 15) / 8) * 8; }
    // Makes pRecord a block of max(nCount, 16) nodes chained into a free list (first node first,
    // the last with a null link). False when the block cannot be allocated.
    [[nodiscard]] static bool InitBlock(SBlockRecord* pRecord, int32_t nNodeSize, int32_t nCount) noexcept;
    // Adds a block in front of the chain and makes its nodes the free list.
    bool AddBlock(int32_t nCount) noexcept;
    // Frees a block chain, older blocks first, each block's memory and then its record.
    static void FreeBlocks(SBlockRecord* pRecord) noexcept;

    void* m_pFreeList = nullptr;         // first free slot (its link word)
    SBlockRecord* m_pBlocks = nullptr;   // the newest block record
    int32_t m_nNodeSize;                 // the caller's size, at least 8
    int32_t m_nInUse = 0;
    bool m_bCleared = false;             // set by Clear: the pool gives out no more nodes
};

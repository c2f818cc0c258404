// StorageHelpers.h: small storage types built on CMemoryBlock and CNodePool (chunked array, pooled list, two-block queue, rotation matrix).
#pragma once
#include <cstdint>

#include "kernel/MemoryBlock.h"
#include "kernel/NodePool.h"

// None of these types takes a lock: each instance belongs to one owner, which locks when it shares
// it. Memory comes from the kernel.

// A large two-dimensional array of fixed-size items, stored in chunks so that no single allocation
// has to hold it all. A row is 2^c items and never straddles two chunks (a chunk is 2^(c+d) items,
// about 512 MB at most). The chunk-pointer and chunk-size arrays and the chunks are owned.
class CChunkedArray {
public:
    CChunkedArray() noexcept = default;
    ~CChunkedArray();
    CChunkedArray(const CChunkedArray&) = delete;
    CChunkedArray& operator=(const CChunkedArray&) = delete;

    // Allocates room for nCount items of nItemSize bytes in rows of 2^nRowShift items; 0 picks
    // rows of about 128 MB. The items are not initialised. Frees what a previous Init made. False
    // (array empty) for bad arguments, a chunk beyond the largest block, or when memory ran out.
    [[nodiscard]] bool Init(int64_t nCount, int32_t nItemSize, int32_t nRowShift) noexcept;
    // The first item of row nRow (0 <= nRow < number of rows).
    void* RowAddress(int64_t nRow) const noexcept;
    // Zero-fills every chunk.
    void Zero() noexcept;
    // Copies every item into rOther, row by row when the row lengths agree and item by item
    // otherwise. False (nothing copied) when the item counts or item sizes differ.
    [[nodiscard]] bool CopyTo(CChunkedArray& rOther) const noexcept;

    int64_t GetCount() const noexcept { return m_nCount; }
    int32_t GetItemSize() const noexcept { return m_nItemSize; }
    int64_t GetRowLength() const noexcept { return int64_t(1) << m_nRowShift; }
    int64_t GetChunkLength() const noexcept { return int64_t(1) << m_nChunkShift; }
    int32_t GetChunkCount() const noexcept { return m_nChunkCount; }

private:
    void FreeChunks() noexcept;
    uint8_t* ItemAddress(int64_t nItem) const noexcept;

    int64_t m_nCount = 0;             // items
    int32_t m_nItemSize = 0;          // bytes
    int32_t m_nRowShift = 0;          // c: a row is 2^c items
    int32_t m_nChunkShift = 0;        // c + d: a chunk is 2^(c+d) items
    int32_t m_nChunkCount = 0;
    uint8_t** m_ppChunks = nullptr;   // owned, as are the chunks
    int32_t* m_pChunkItems = nullptr; // items held by each chunk; owned
};

// A doubly-linked list of fixed-size items whose nodes come from a CNodePool. Items are addressed
// by the pointer Insert returns, which stays valid until the item is removed.
class CPooledList {
public:
    // Items of nItemSize bytes; the pool's first block holds max(nFirstBlockNodes, 16) nodes.
    explicit CPooledList(int32_t nItemSize, int32_t nFirstBlockNodes = 0) noexcept;
    CPooledList(const CPooledList&) = delete;
    CPooledList& operator=(const CPooledList&) = delete;

    // Copies one item from pSrc into a new node placed before pBefore (at the tail when pBefore is
    // null) and returns the stored item; null when memory ran out or after Clear.
    void* Insert(void* pBefore, const void* pSrc) noexcept;
    // Unlinks the item and gives its node back to the pool; null is ignored.
    void Remove(void* pItem) noexcept;
    void* First() const noexcept;
    void* Next(void* pItem) const noexcept;
    void* Prev(void* pItem) const noexcept;
    int32_t GetCount() const noexcept { return m_Pool.GetCount(); }
    // Empties the list and frees the pool's blocks; the list takes no more items afterwards.
    void Clear() noexcept;

private:
    struct SNode {
        SNode* pNext;
        SNode* pPrev;
        // the item's bytes follow
    };
    static SNode* NodeOf(void* pItem) noexcept { return static_cast<SNode*>(pItem) - 1; }
    static void* ItemOf(SNode* pNode) noexcept { return pNode + 1; }

    CNodePool m_Pool;
    SNode* m_pHead = nullptr;
    SNode* m_pTail = nullptr;
    int32_t m_nItemSize;
};

// A queue of fixed-size items in two memory blocks: the items of the front block from the read
// offset on, followed by those of the back block. Removing from the front only advances the read
// offset; growth goes into the front block while the back block is empty and few items have been
// consumed, else into the back block, so a queue drained at the front and filled at the back does
// not move its items. When the front block runs empty the back block becomes the front.
class CTwoBlockQueue {
public:
    // nCount zero items.
    explicit CTwoBlockQueue(int32_t nItemSize, int32_t nCount = 0, int32_t nFlags = 0) noexcept;
    // A copy of the nCount items at pItems.
    CTwoBlockQueue(int32_t nItemSize, const void* pItems, int32_t nCount, int32_t nFlags) noexcept;
    CTwoBlockQueue(const CTwoBlockQueue&) = delete;
    CTwoBlockQueue& operator=(const CTwoBlockQueue&) = delete;

    // Gives both blocks the flags (Discard removed, KeepUpTo10MB added) and makes block 0 the front
    // holding nCount items (not initialised). False when memory ran out.
    [[nodiscard]] bool Init(int32_t nItemSize, int32_t nCount, int32_t nFlags) noexcept;
    int32_t GetCount() const noexcept;
    // Grows (new items not initialised) or shrinks the queue to n items, keeping the first
    // min(n, count). False (queue unchanged) for n < 0 or when memory ran out.
    [[nodiscard]] bool SetCount(int32_t n) noexcept;
    // Adds n items at the end, copied from pSrc when it is not null. False as SetCount.
    [[nodiscard]] bool Append(const void* pSrc, int32_t n) noexcept;
    // Removes n items at nPos. False (nothing removed) when the range is not inside the queue.
    [[nodiscard]] bool Remove(int32_t nPos, int32_t n) noexcept;
    // Copies up to n items from nPos on into pDst; returns the number copied.
    int32_t Read(int32_t nPos, void* pDst, int32_t n) const noexcept;
    // Moves the front items to the start of their block and shrinks both blocks to fit.
    void Compact() noexcept;
    // Zero-fills every item.
    void ZeroItems() noexcept;

    [[nodiscard]] int32_t GetItemSize() const noexcept { return m_nItemSize; }
    [[nodiscard]] int32_t GetFrontIndex() const noexcept { return m_nFront; }
    [[nodiscard]] int32_t GetReadOffset() const noexcept { return m_nReadOffset; }

private:
    // Sets block iBlock to nCount items. False when the size overflows or memory ran out.
    [[nodiscard]] bool SetBlockCount(int32_t iBlock, int32_t nCount) noexcept;
    // Adds n items at the end; the block that took them into *piBlock, its old count into *pnOld.
    bool Grow(int32_t n, int32_t* piBlock, int32_t* pnOld) noexcept;
    // When the front block holds no live items: empties it and makes the back block the front.
    void PromoteBackIfFrontEmpty() noexcept;
    int32_t FrontLive() const noexcept { return m_anCounts[m_nFront] - m_nReadOffset; }
    int32_t Back() const noexcept { return 1 - m_nFront; }

    CMemoryBlock m_aBlocks[2];
    int32_t m_anCounts[2] = {0, 0};  // items in each block, consumed front items included
    int32_t m_nFront = 0;            // index of the front block
    int32_t m_nReadOffset = 0;       // items consumed at the start of the front block
    int32_t m_nItemSize = 0;
};

// How CRotationMatrix stores angles given as 16.16 values.
enum ERotationScale : int32_t {
    ERotationScale_Fixed16 = 0,  // 16.16 elements (1.0 = 65,536)
    ERotationScale_Fixed8 = 1,   // the 16.16 elements divided by 256 (1.0 = 256)
};

// A 2 x 2 matrix of 4-byte elements (int32 or float), row by row, in a holder shared between
// copies and copied before a write. The holder's count is plain: copies of one matrix belong to
// one owner.
class CRotationMatrix {
public:
    // [cos, -sin; sin, cos] of a 16.16 angle (65,536 = one full turn).
    explicit CRotationMatrix(int32_t nAngle16, ERotationScale eScale = ERotationScale_Fixed16) noexcept;
    // [cos, -sin; sin, cos] of an angle in radians, as floats.
    explicit CRotationMatrix(float fAngleRadians) noexcept;
    // Shares rOther's elements until either is written.
    CRotationMatrix(const CRotationMatrix& rOther) noexcept;
    CRotationMatrix& operator=(const CRotationMatrix& rOther) noexcept;
    ~CRotationMatrix();

    int32_t GetInt(int32_t nRow, int32_t nColumn) const noexcept;
    float GetFloat(int32_t nRow, int32_t nColumn) const noexcept;
    // Writes after giving this matrix its own elements.
    void SetInt(int32_t nRow, int32_t nColumn, int32_t nValue) noexcept;
    void SetFloat(int32_t nRow, int32_t nColumn, float fValue) noexcept;
    // Matrices sharing these elements (1 when they are this matrix's own).
    int32_t GetShareCount() const noexcept;
    int32_t GetRows() const noexcept { return m_nRows; }
    int32_t GetColumns() const noexcept { return m_nColumns; }

private:
    struct SHolder {
        CMemoryBlock m_Block;  // flags 8; the elements
        int32_t m_nRefs = 1;
    };
    void Fill(const void* pElements) noexcept;
    // Copies a shared holder so that a write changes only this matrix.
    void MakeUnique() noexcept;
    void Release() noexcept;
    const uint8_t* Element(int32_t nRow, int32_t nColumn) const noexcept;

    SHolder* m_pHolder = nullptr;  // counted; null only when memory ran out
    int32_t m_nRows = 2;
    int32_t m_nColumns = 2;
};

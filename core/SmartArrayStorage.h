// SmartArrayStorage.h: the smart array's shared item storage, its hash index, and deferred releases.
#pragma once
#include <atomic>

#include "core/IComparator.h"
#include "kernel/MemoryBlock.h"
#include "kernel/NodePool.h"
#include "kernel/ObjectBase.h"

// References a container has taken out of its items and will release once it has left its lock:
// releasing an item may destroy it, and its destructor may call back into containers, so the
// container first becomes consistent, then unlocks, then lets the items go. Declare one before the
// lock guard; what is left in it is released when it goes out of scope, after the guard.
//
// The references sit in a memory block that the smart array keeps between removals (the storage's
// spare block), so repeated removals do not allocate. Not thread-safe: one caller owns it.
class CDeferredRelease {
public:
    CDeferredRelease() noexcept = default;
    ~CDeferredRelease();
    CDeferredRelease(const CDeferredRelease&) = delete;
    CDeferredRelease& operator=(const CDeferredRelease&) = delete;

    // Uses pBlock (owned from now on) for the references when no block is held yet; a block
    // already held wins and pBlock is freed.
    void AdoptBlock(CMemoryBlock* pBlock) noexcept;
    // Makes room for nMore further references. False when memory ran out.
    [[nodiscard]] bool Reserve(int32_t nMore) noexcept;
    // Takes over one reference (null is ignored). When no room was reserved and none can be made,
    // the reference is released at once rather than leaked.
    void Add(IObject* pItem) noexcept;
    // Releases every reference held, in the order they were added. Call without locks held.
    void ReleaseAll() noexcept;
    // The block, emptied of references, for reuse (owned by the caller); null when none is held.
    [[nodiscard]] CMemoryBlock* TakeBlock() noexcept;
    int32_t GetCount() const noexcept { return m_nCount; }
    // The reference added as the nIndex-th (0 <= nIndex < GetCount()), borrowed.
    IObject* At(int32_t nIndex) const noexcept { return reinterpret_cast<IObject**>(m_pBlock->m_pData)[nIndex]; }

private:
    CMemoryBlock* m_pBlock = nullptr;  // owned; its length is the room made, in bytes
    int32_t m_nCount = 0;              // references held at the block's start
};

// The hash index of a smart array: one entry per occurrence of a non-null item, placed by the
// hasher's GetHash and confirmed by its Compare. Holds no reference on items: the storage that
// owns the index owns the items, and removes an item's entry before it releases the item (the
// hasher may read the item). Buckets are 2^bits chains, at least 32, grown when the entries
// outnumber them.
//
// Not thread-safe: the array's lock covers it.
class CSmartHashIndex final : public TObject<IObject> {
public:
    static constexpr int32_t kMinBits = 5;

    // A new index with 32 empty buckets; keeps a reference to pHasher (not null).
    explicit CSmartHashIndex(IComparator* pHasher) noexcept;
    ~CSmartHashIndex() override;

    // Answers 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // A copy with the same hasher, sized for this index's entries, with one reference; null when
    // memory ran out. Items under equal hashes keep their order.
    [[nodiscard]] TRef<CSmartHashIndex> Copy() noexcept;
    // False when the index could not be set up (memory ran out in the constructor).
    bool IsValid() const noexcept { return m_ppBuckets != nullptr; }

    // Records one occurrence of pItem (not null). False when memory ran out (nothing recorded).
    [[nodiscard]] bool Insert(IObject* pItem) noexcept;
    // Forgets one occurrence of pItem itself (compared by address).
    void Remove(IObject* pItem) noexcept;
    // The first item under pKey's hash with Compare(item, pKey) = 0, borrowed; null when none. With
    // bReorder the entry found moves to the end of its chain, so equal keys come back in turn;
    // without it *pbWouldReorder (when given) tells whether the move would change the chain.
    IObject* Find(IObject* pKey, bool bReorder, bool* pbWouldReorder) noexcept;
    // Forgets every entry.
    void Clear() noexcept;

    int32_t GetCount() const noexcept { return m_nCount; }
    int32_t GetBits() const noexcept { return m_nBits; }
    IComparator* GetHasher() const noexcept { return m_pHasher.Get(); }

private:
    struct SNode {
        SNode* pNext;
        IObject* pItem;  // not counted
        int64_t nHash;
    };

    // The bucket of nHash under the current size.
    SNode** BucketOf(int64_t nHash) const noexcept {
        return &m_ppBuckets[uint64_t(nHash) & ((uint64_t(1) << m_nBits) - 1)];
    }
    // Buckets for nEntries entries: the smallest bits of at least 5 with 2^bits >= nEntries.
    static int32_t BitsFor(int32_t nEntries) noexcept;
    // Moves every entry into 2^nBits new buckets, keeping each chain's order. False when memory
    // ran out (the index is unchanged).
    [[nodiscard]] bool Rebuild(int32_t nBits) noexcept;
    // Reverses every chain in place. Pushing nodes at the heads of new chains reverses the order
    // of the nodes that come from one old chain; a second reversal restores it, so items under
    // equal keys (one hash, hence one old chain) keep their turn order across rebuilds and copies.
    static void ReverseChains(SNode** ppBuckets, int32_t nBuckets) noexcept;
    // Hangs pNode at the end of its bucket's chain.
    void AppendToChain(SNode* pNode) noexcept;
    // Unlinks pNode (found after pPrev, or first when pPrev is null) from the chain at ppBucket.
    static void Unlink(SNode** ppBucket, SNode* pPrev, SNode* pNode) noexcept;

    TRef<IComparator> m_pHasher;
    CNodePool m_Pool;
    SNode** m_ppBuckets = nullptr;  // 2^m_nBits chains; from the kernel, owned
    int32_t m_nCount = 0;
    int32_t m_nBits = kMinBits;
};

// The items of one or more smart arrays: consecutive object pointers in a memory block, one counted
// reference per non-null item, and the optional hash index. Arrays and enumerators share a storage
// by counting; the one array that holds a storage alone may change it, every other holder only
// reads it (copy-on-write: an array whose storage is shared clones it before a change).
//
// Not thread-safe: the array that holds it locks; shared storages are read-only.
class CSmartArrayStorage final : public TObject<IObject> {
public:
    CSmartArrayStorage() noexcept;
    // Releases the items, then the index and the spare block.
    ~CSmartArrayStorage() override;

    // Answers 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // A new storage with the same items (each with a reference added) and a copy of the index,
    // with one reference; null when memory ran out.
    [[nodiscard]] TRef<CSmartArrayStorage> Clone() noexcept;
    // True while another array or an enumerator holds this storage too. The load acquires: when a
    // holder has just let go, its reads of the items happen before the caller's writes.
    bool IsShared() noexcept {
        return std::atomic_ref<int32_t>(m_Lifetime.m_nRefs).load(std::memory_order_acquire) > 1;
    }

    [[nodiscard]] int32_t Count() const noexcept { return m_Items.m_nLength / int32_t(sizeof(IObject*)); }
    IObject* At(int32_t nIndex) const noexcept { return Items()[nIndex]; }
    CSmartHashIndex* GetIndex() const noexcept { return m_pIndex.Get(); }

    // Opens a place at nPos (0..count) holding pItem with a reference added, recorded in the index.
    // False when memory ran out (nothing changed).
    [[nodiscard]] bool InsertAt(int32_t nPos, IObject* pItem) noexcept;
    // Appends nCount empty places. False when memory ran out.
    [[nodiscard]] bool AppendEmpty(int32_t nCount) noexcept;
    // Puts pItem at nIndex; the old item's index entry goes and its reference moves to rRemoved.
    // False when memory ran out (nothing changed).
    [[nodiscard]] bool Replace(int32_t nIndex, IObject* pItem, CDeferredRelease& rRemoved) noexcept;
    // Removes the places [nStart, nStart + nCount): their items' index entries go and their
    // references move to rRemoved; the other items close up in order. False when memory ran out
    // (nothing changed).
    [[nodiscard]] bool RemoveRange(int32_t nStart, int32_t nCount, CDeferredRelease& rRemoved) noexcept;
    // Removes every item with pComparator->Compare(pKey, item) = 0 (addresses when null), keeping
    // the others in order; references move to rRemoved. The number removed, or -1 when memory ran
    // out (nothing changed).
    [[nodiscard]] int32_t RemoveMatching(IObject* pKey, IComparator* pComparator, CDeferredRelease& rRemoved) noexcept;
    // Takes the item at nIndex out with the storage's reference, for the caller, and closes up.
    [[nodiscard]] IObject* TakeAt(int32_t nIndex) noexcept;
    // Sorts ascending by pComparator.
    void Sort(IComparator* pComparator) noexcept;
    // A new index by pHasher over every non-null item (null drops the index). False when memory ran
    // out (the old index stays).
    [[nodiscard]] bool SetHasher(IComparator* pHasher) noexcept;
    // With reordering: the hash index's Find, for a storage held alone.
    IObject* FindByKey(IObject* pKey, bool bReorder, bool* pbWouldReorder) noexcept;

    // The spare block for removals (owned by the caller from now on); a new one when none is kept.
    CMemoryBlock* TakeSpare() noexcept;
    // Keeps pBlock as the spare when none is kept; frees it otherwise.
    void KeepSpare(CMemoryBlock* pBlock) noexcept;

private:
    IObject** Items() const noexcept { return reinterpret_cast<IObject**>(m_Items.m_pData); }
    // Moves the references of [nStart, nStart + nCount) into rRemoved (room reserved) and drops
    // their index entries, without closing up.
    void CollectRange(int32_t nStart, int32_t nCount, CDeferredRelease& rRemoved) noexcept;

    TRef<CSmartHashIndex> m_pIndex;    // null without a hasher
    CMemoryBlock m_Items;              // IObject* per place; length = count x pointer size
    CMemoryBlock* m_pSpare = nullptr;  // kept between removals; owned
};

// Compares two objects by address, unsigned: 1 when pA < pB, 0 when equal, -1 otherwise.
[[nodiscard]] inline int32_t CompareAddresses(const IObject* pA, const IObject* pB) noexcept {
    const uintptr_t a = reinterpret_cast<uintptr_t>(pA);
    const uintptr_t b = reinterpret_cast<uintptr_t>(pB);
    return a < b ? 1 : (a == b ? 0 : -1);
}

// SmartCache.h: COrlimSmartCache (703), the bank with a capacity, its store, items and enumerator.
#pragma once
#include <atomic>

#include "core/IComparator.h"
#include "core/IOrlimSmartCache.h"
#include "core/IOrlimSmartHeap.h"
#include "core/IOrlimSmartSortedList.h"
#include "kernel/IClassInfo.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/ObjectBase.h"

class CDeferredRelease;

// One entry. Items are shared: a store copy (for a clone, or when a store is detached) holds the
// same items as its source, so a change made in an item (a new value, a use) shows through every
// store holding it. The key never changes while the item is in an index; the value is read and
// replaced under the item's lock, and the use counters are atomic, because caches on different
// threads may share the item.
class CSmartCacheItem final : public TLockableObject<IObject> {
public:
    CSmartCacheItem() noexcept = default;

    // Answers 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // The value with a reference for the caller.
    TRef<IObject> GetValue() noexcept;
    // Puts pValue in (reference added); the old value comes back for the caller to release after
    // leaving its locks.
    TRef<IObject> ReplaceValue(IObject* pValue) noexcept;
    // True when the caller's reference is the only one (an acquiring load: the reads of a holder
    // that has just let go happen before the caller empties the item).
    bool IsHeldAlone() noexcept {
        return std::atomic_ref<int32_t>(m_Lifetime.m_nRefs).load(std::memory_order_acquire) == 1;
    }
    // Counts one use at tNow.
    void Use(Time100ns tNow) noexcept {
        m_nHits.fetch_add(1, std::memory_order_relaxed);
        m_nStamp.store(tNow, std::memory_order_relaxed);
    }

    TRef<IObject> m_pKey;             // set before the item goes into an index
    std::atomic<int64_t> m_nStamp{0};  // clock reading at creation and at every later use
    std::atomic<int64_t> m_nHits{0};   // uses after creation
    int32_t m_nWeight = 1;

private:
    TRef<IObject> m_pValue;  // may be null; guarded by the item's lock
};

// The entries of one or more caches: the index (a sorted list of the items by key), the eviction
// heap over the same items, the clock that stamps uses, capacity and total weight. Caches and their
// enumerators attach to a store (the holder count); a cache changes a store only while it is the
// only holder, and copies it first otherwise (detaching).
//
// Lock order: the cache, then the store; the index and the heap take their own locks inside.
class CSmartCacheStore final : public TLockableObject<IObject> {
public:
    CSmartCacheStore() noexcept = default;
    // Unless the store was superseded by a copy, tells every value still indexed that answers 704
    // (OnCacheRelease).
    ~CSmartCacheStore() override;

    // Answers 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // A new store: capacity 128, clock at 0, stamp order, keys by address. Null when a part could
    // not be made.
    static TRef<CSmartCacheStore> Create() noexcept;
    // A copy with cloned index and heap (the same items), the same capacity and weight and a clock
    // at this clock's reading; no spare item. Null when memory ran out.
    TRef<CSmartCacheStore> Copy() noexcept;

    void Attach() noexcept { m_nHolders.fetch_add(1, std::memory_order_acq_rel); }
    void Detach() noexcept { m_nHolders.fetch_sub(1, std::memory_order_acq_rel); }
    int32_t GetHolders() const noexcept { return m_nHolders.load(std::memory_order_acquire); }

    Time100ns Now() noexcept { return m_pClock ? m_pClock->GetTime() : 0; }
    // The store's lock, taken by the cache after its own.
    CCriticalSection& StoreLock() noexcept { return ObjectLock(); }

    std::atomic<int32_t> m_nHolders{0};
    TRef<IGlobalTimer> m_pClock;               // private; stamps uses (100-ns units)
    int32_t m_nCapacity = 128;
    int32_t m_nWeight = 0;                     // sum of the indexed items' weights
    TRef<CSmartCacheItem> m_pSpareItem;        // an emptied item kept for the next new entry
    TRef<IOrlimSmartSortedList> m_pIndex;      // the items, by key through the key adapter
    TRef<IOrlimSmartHeap> m_pHeap;             // the items, by the eviction comparator
    bool m_bSuperseded = false;                // a copy took over the items: send no notices
};

// The cache. Every slot takes the cache's lock for its whole run. Keys, values and items that leave
// the cache are released after it has left its lock; OnCacheRelease and the owner's callback are
// called with it held, as eviction happens.
class COrlimSmartCache final
    : public TLockableObject<IOrlimSmartCache, IBankWriter, IBankReader, TClassInfo<IID_OrlimSmartCache, 0, 107>> {
public:
    COrlimSmartCache() noexcept;
    // A clone's constructor: uses pStore (attached here) and shares pOwner.
    COrlimSmartCache(CSmartCacheStore* pStore, ICacheOwner* pOwner) noexcept;
    ~COrlimSmartCache() override;

    // 703, 1326, 701, 25 and 1: the principal interface; 1348 the writer; 1349 the reader; 19 the
    // class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // IOrlimSmartCache: see the interface for results.
    void Clone(IObject** ppOut) override;
    int32_t Remove(IObject* pKey) override;
    void FindKey(IObject** ppOut, IObject* pKey) override;
    void GetKeyEnumerator(IEnumerator** ppOut) override;
    void GetValueEnumerator(IEnumerator** ppOut) override;
    int32_t SetComparator(IKeyComparator* pComparator) override;
    int32_t SetOwner(ICacheOwner* pOwner) override;
    int32_t SetEvictionOrder(int32_t nOrder) override;
    int32_t SetCapacity(int32_t nCapacity) override;
    int32_t SetEvictionComparator(IComparator* pComparator) override;
    int32_t Count() override;
    int32_t Clear() override;
    int32_t Put(IObject* pKey, IObject* pValue) override;
    void Get(IObject** ppValue, IObject* pKey) override;

private:
    // The helpers below need the object lock held.

    // Gives the cache a store of its own before a change. False when memory ran out.
    [[nodiscard]] bool DetachStore() noexcept;
    // Makes pStore the cache's store (attached) and lets the old one go; bSupersede marks the old
    // one as handed over.
    void UseStore(TRef<CSmartCacheStore> pStore, bool bSupersede) noexcept;
    // The indexed item whose key equals pKey, with a reference, or null.
    TRef<CSmartCacheItem> FindItem(IObject* pKey) noexcept;
    // Evicts while the total weight is above the capacity; what is let go goes to rRelease.
    void Evict(CDeferredRelease& rRelease) noexcept;
    // A new enumerator over keys (bKeys) or values.
    void MakeEnumerator(IEnumerator** ppOut, bool bKeys) noexcept;

    TRef<CSmartCacheStore> m_pStore;   // attached while held
    TRef<ICacheOwner> m_pOwner;
    TRef<CSmartCacheItem> m_pProbe;    // carries the key of one lookup; never indexed
};

// Walks a store's index, yielding each item's key or value. Attached to the store while it lives;
// a value it yields stays referenced until the cursor moves, so the borrowed pointer stays valid
// even when a Put replaces that value meanwhile.
class CSmartCacheEnumerator final : public TLockableObject<IEnumerator> {
public:
    // Attaches to pStore; pIndexEnumerator is the index's own enumerator (reference added).
    CSmartCacheEnumerator(CSmartCacheStore* pStore, IEnumerator* pIndexEnumerator, bool bKeys) noexcept;
    ~CSmartCacheEnumerator() override;

    // 706, 707 and 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: the current item's key or value, borrowed; null when the cursor is on no item.
    void GetCurrent(IObject** ppOut) override;
    // Slots 3 to 5: those of the index's enumerator.
    bool MoveNext() override;
    int32_t MovePrev() override;
    int32_t Reset() override;

private:
    TRef<CSmartCacheStore> m_pStore;
    TRef<IEnumerator> m_pIndexEnumerator;
    TRef<IObject> m_pYielded;  // the last value handed out, kept until the cursor moves
    bool m_bKeys;
};

// Binds COrlimSmartCache to its class-table row.
void RegisterSmartCacheClasses() noexcept;

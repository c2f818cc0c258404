// IOrlimSmartCache.h: the cache bank (703), its values' interface (704) and its owner's callback.
#pragma once
#include "core/IOrlimSmartBank.h"

class IComparator;

// Answered, optionally, by values kept in a cache: their weight, and a notice when the cache lets
// them go by eviction or dies with them.
class ICacheItem : public IObject {
public:
    static constexpr InterfaceId kIid = IID_CacheItem;
    // Slot 2: whether the value asks to be kept. The cache asks when the entry is made; eviction
    // does not look at the answer.
    virtual bool IsPinned() = 0;
    // Slot 3: the entry's weight against the cache's capacity, read once when the entry is made.
    virtual int32_t GetWeight() = 0;
    // Slot 4: the cache evicted this value, or died holding it. The result is not used.
    virtual int32_t OnCacheRelease() = 0;
};

// The owner of a cache: told of every evicted value (not of removals, nor of Clear). Reached only
// through SetOwner, never by QueryInterface.
class ICacheOwner : public IObject {
public:
    static constexpr InterfaceId kIid = IID_None;
    // Slot 2: pValue (borrowed) was evicted from the cache. Called with the cache's lock held.
    virtual void OnCacheEvict(IObject* pValue) = 0;
};

// Which entries eviction takes first.
enum ECacheEvictionOrder : int32_t {
    ECacheEvictionOrder_LeastUsed = 0,    // the fewest Put, Get and FindKey calls since the entry was made
    ECacheEvictionOrder_LeastRecent = 1,  // the oldest last Put, Get or FindKey (a new cache's order)
};

// A bank whose entries have weights (a value's ICacheItem::GetWeight, else 1). When a Put that makes
// a new entry finds the total weight above the capacity (128 for a new cache), entries are evicted
// in the eviction order until it is not, each evicted value being told (OnCacheRelease when it
// answers 704) and handed to the owner; then the new entry's weight is added, so the total may
// exceed the capacity by that entry until the next such Put or SetCapacity. The order is fixed when
// entries are sifted into the eviction heap: a later use changes an entry's stamp and hit count but
// not its place until the heap moves it for other reasons.
//
// Keys compare with the key comparator (addresses until SetComparator). Nothing checks keys or
// values for null. A Put of an existing key replaces the value in the entry itself, which clones
// made earlier share.
//
// The cache answers 703, IOrlimSmartBank (1326), IOrlimSmartBank2 (701), ICloneable (25) and IObject
// (1) with this interface, IBankWriter (1348) and IBankReader (1349) with sub-objects of their own,
// and IClassInfo (19). Every slot may be called from any thread.
//
// Bank slots as the cache fills them:
//   Clone (2): a new cache with a copy of the entries (the same entry objects), the same capacity,
//     total weight, clock reading, orders and owner. Null when memory runs out.
//   Remove (3): removes the entry, without notifying anyone. XRES_OK; XRES_NOTFOUND when absent.
//   FindKey (4): the stored key with a reference added, or null; counts as a use.
//   GetKeyEnumerator (5) / GetValueEnumerator (6): keys / values in key order over a snapshot; a
//     value yielded stays alive until the enumerator moves on. Enumerating is not a use.
//   SetComparator (7): the key comparator (null: addresses); the entries are re-sorted. The
//     index's result.
//   IBankWriter::Put: a new entry, or the new value in the existing entry (no eviction then).
//     XRES_OK, or the failure of the index or the heap.
//   IBankReader::Get: the value with a reference added, or null; counts as a use.
//   Count facet: the number of entries. Clear facet: removes every entry without notifying. XRES_OK.
class IOrlimSmartCache : public IOrlimSmartBank {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartCache;

    // Slot 8: keeps a reference to pOwner (null: none), which hears of every eviction. XRES_OK.
    virtual int32_t SetOwner(ICacheOwner* pOwner) = 0;
    // Slot 9: ECacheEvictionOrder_LeastUsed or _LeastRecent; the entries are sifted again. The
    // heap's result; XRES_INVALIDARG for another order, and then the order is unchanged.
    [[nodiscard]] virtual int32_t SetEvictionOrder(int32_t nOrder) = 0;
    // Slot 10: sets the capacity and evicts down to it. XRES_OK; XRES_INVALIDARG when negative.
    [[nodiscard]] virtual int32_t SetCapacity(int32_t nCapacity) = 0;
    // Slot 11: evicts by a comparator over the values instead (the value that sorts last goes
    // first; null: by value address). The heap's result.
    virtual int32_t SetEvictionComparator(IComparator* pComparator) = 0;
};

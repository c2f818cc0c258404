// IOrlimSmartSortedList.h: the sorted list of (key, value) entries (700) and its own facets.
#pragma once
#include "core/IEnumerator.h"
#include "core/IComparator.h"
#include "core/ISmartFacets.h"

// The remove facet of the sorted list.
class ISmartRemove {
public:
    // Slot 0: removes every entry whose key pComparator finds equal to pKey (one search at a time,
    // until none is found). A null comparator means the comparator in force. XRES_OK when at least
    // one entry went; XRES_NOTFOUND when none; XRES_INVALIDARG for a null key.
    [[nodiscard]] virtual int32_t Remove(IObject* pKey, IComparator* pComparator) = 0;

protected:
    ~ISmartRemove() = default;
};

// The sorted-keys facet of the sorted list: its comparator and searches by key.
class ISmartSortedKeys {
public:
    // Slot 0: sets the comparator (keeps a reference; null restores the list's default comparator,
    // which compares addresses) and re-sorts the existing entries with their values. XRES_OK.
    virtual int32_t SetComparator(IComparator* pComparator) = 0;
    // Slot 1: an enumerator over the keys equal to pKey under the comparator in force: it yields the
    // run of equal keys and then false; after Reset it yields the run again. Null when it cannot be
    // made. Its MovePrev returns XRES_BADINDEX when it leaves the run.
    virtual void GetEnumeratorAt(IEnumerator** ppOut, IObject* pKey) = 0;
    // Slot 2: as FindKey: the stored key of the first entry found for pKey (reference added), or null.
    virtual void Find(IObject** ppOut, IObject* pKey) = 0;
    // Slot 3: Remove(pKey, the list's default comparator). XRES_OK; XRES_NOTFOUND;
    // XRES_INVALIDARG for a null key.
    [[nodiscard]] virtual int32_t RemoveKey(IObject* pKey) = 0;

protected:
    ~ISmartSortedKeys() = default;
};

// Entries ordered by a comparator: ascending by its Compare (positive when the first argument sorts
// before the second), entries with equal keys in the order they were added. Keys are never null;
// values may be. The principal interface is followed by the facets count, add, first, last, remove,
// clear and sorted keys, in this order; the list answers its own id, ICloneable (25) and IObject (1)
// with it. Changes go to a private copy of the entries while an enumerator or a clone still shares
// them, so a snapshot never sees a later change. Every slot may be called from any thread.
//
// Facet slots in terms of entries:
//   ISmartCount: Count is the number of entries; GetEnumerator walks the keys in order.
//   ISmartAdd: Add(key) is Add(key, null) (XRES_INVALIDARG for a null key); AddAll adds every item
//     an enumerator yields as a key with a null value (XRES_OK).
//   ISmartFirst / ISmartLast: the key of the first / last entry; a pop removes the entry (its value
//     is released) and hands the list's reference on the key to the caller.
//   ISmartClear: removes every entry.
class IOrlimSmartSortedList : public ICloneable,
                              public ISmartCount,
                              public ISmartAdd,
                              public ISmartFirst,
                              public ISmartLast,
                              public ISmartRemove,
                              public ISmartClear,
                              public ISmartSortedKeys {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartSortedList;

    // Slot 2 (ICloneable::Clone): a new sorted list that shares this list's entries (copied by
    // whichever side changes first) and its default comparator; the out pointer is the new list's
    // principal interface. Null when memory runs out.
    // Slot 3: an enumerator over the values, in the order of their keys. Null when it cannot be made.
    virtual void GetValueEnumerator(IEnumerator** ppOut) = 0;
    // Slot 4: adds (pKey, pValue), keeping a reference to both; pValue may be null. An entry whose
    // key equals an existing one goes after it. XRES_OK; XRES_INVALIDARG for a null key.
    [[nodiscard]] virtual int32_t Add(IObject* pKey, IObject* pValue) = 0;
    using ISmartAdd::Add;
    // Slot 5: the value of the first entry found for pKey (reference added); null when there is
    // none, when that entry's value is null, or for a null key.
    virtual void Get(IObject** ppValue, IObject* pKey) = 0;
    // Slot 6: the stored key of the first entry found for pKey (reference added), or null.
    virtual void FindKey(IObject** ppKey, IObject* pKey) = 0;

    // Clone as a sorted list: the new list with one reference, or null.
    TRef<IOrlimSmartSortedList> CloneList() {
        IObject* pRaw = nullptr;
        Clone(&pRaw);
        TRef<IObject> pClone = TRef<IObject>::Adopt(pRaw);
        return QueryRef<IOrlimSmartSortedList>(pClone.Get());
    }
};

// ISmartHash.h: the single-thread chained hash map of objects (708) and its live enumerator.
#pragma once
#include "core/IEnumerator.h"
#include "core/ISmartFacets.h"

class IComparator;

// Walks a smart hash's live table (not a snapshot): buckets in ascending order, each chain from its
// head. Answers 709, 710 and 1 with this interface, and 706 with a separate IEnumerator part whose
// GetCurrent and MoveNext are these; its MovePrev gives XRES_NOTIMPL and its Reset starts the walk
// again. Used by the hash's own thread only, like the hash.
class ISmartHashEnumerator : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SmartHashEnumerator;

    // Slot 2: the current node's key or value (as the enumerator was made for), borrowed; null
    // before the first move, after a failed move and after RemoveCurrent.
    virtual void GetCurrent(IObject** ppOut) = 0;
    // Slot 3: true when the walk moved onto a node. Once it has failed it stays at the end: there
    // is no restart.
    [[nodiscard]] virtual bool MoveNext() = 0;
    // Slot 4: removes the current node from the hash (its value and key are released); the next
    // MoveNext goes on with the node that followed it. XRES_OK; XRES_NOTREADY without a current node.
    [[nodiscard]] virtual int32_t RemoveCurrent() = 0;
    // Slot 5: the current node's key, borrowed; null without a current node.
    virtual void GetCurrentKey(IObject** ppOut) = 0;
    // Slot 6: the current node's value, borrowed; null without a current node (or a null value).
    virtual void GetCurrentValue(IObject** ppOut) = 0;

    // The current key or value (borrowed), for loops.
    IObject* Current() {
        IObject* p = nullptr;
        GetCurrent(&p);
        return p;
    }
};

// The smart hash's count facet: the count only.
class ISmartHashCount {
public:
    // Slot 0: the number of entries.
    virtual int32_t Count() = 0;

protected:
    ~ISmartHashCount() = default;
};

// A plain chained hash map from key objects to value objects, meant for data owned by one thread:
// no operation locks, there is no copy-on-write storage, and enumerators walk the live table. Keys
// hash through their IValue (26) when they answer it (the low 32 bits of GetHash), by address
// otherwise, and a null key hashes to 0. Two objects are equal when the comparator set with
// SetComparator finds them so (Compare = 0); without one, a null equals only a null, an IValue
// object decides by its Compare, and other objects by address. The comparator decides equality
// only, never the hash, so it can only join keys that hash alike. The hash holds one reference to
// every key and every non-null value. Null keys and null values are accepted.
//
// The count facet (Count) and the clear facet follow the principal interface. The hash answers
// 708, ICloneable (25) and IObject (1) with this interface, and IClassInfo (19).
class ISmartHash : public ICloneable, public ISmartHashCount, public ISmartClear {
public:
    static constexpr InterfaceId kIid = IID_SmartHash;

    // Slot 2 (ICloneable::Clone): a new hash with the same bucket count, comparator and load
    // percent and a copy of every chain in the same order (references added to every key and
    // value); null when memory runs out.
    // Slot 3: the bucket count made at first use. XRES_OK; XRES_INVALIDARG when nSize <= 0 or the
    // buckets exist already.
    [[nodiscard]] virtual int32_t SetInitialSize(int32_t nSize) = 0;
    // Slot 4: the load in entries per 100 buckets beyond which the bucket count doubles. XRES_OK;
    // XRES_INVALIDARG when nPercent <= 0.
    [[nodiscard]] virtual int32_t SetLoadPercent(int32_t nPercent) = 0;
    // Slot 5: stores pValue under pKey (references added), or gives an entry with an equal key the
    // new value (the stored key stays; the old value is released). *ppOut is pValue, borrowed; null
    // when memory ran out and nothing was stored.
    virtual void Put(IObject** ppOut, IObject* pKey, IObject* pValue) = 0;
    // Slot 6: removes the entry with a key equal to pKey, releasing its value and then its key.
    // True when one was removed.
    virtual bool Remove(IObject* pKey) = 0;
    // Slot 7: true when an entry's key is equal to pKey.
    virtual bool ContainsKey(IObject* pKey) = 0;
    // Slot 8: true when an entry's value is equal to pValue (every entry is scanned).
    virtual bool ContainsValue(IObject* pValue) = 0;
    // Slot 9: the value stored under pKey, borrowed; null when absent.
    virtual void Get(IObject** ppOut, IObject* pKey) = 0;
    // Slot 10: a new enumerator over the keys, with one reference; null when memory runs out.
    virtual void GetEnumerator(ISmartHashEnumerator** ppOut) = 0;
    // Slot 11: the same as slot 10.
    virtual void GetKeyEnumerator(ISmartHashEnumerator** ppOut) = 0;
    // Slot 12: a new enumerator over the values, with one reference; null when memory runs out.
    virtual void GetValueEnumerator(ISmartHashEnumerator** ppOut) = 0;
    // Slot 13: keeps a reference to pComparator (null: the default equality) and releases the old
    // one. Entries are not filed again.
    virtual void SetComparator(IComparator* pComparator) = 0;

    // Clone with the hash type: a new hash with one reference, or null.
    TRef<ISmartHash> CloneHash() {
        IObject* p = nullptr;
        Clone(&p);
        TRef<IObject> pClone = TRef<IObject>::Adopt(p);
        return QueryRef<ISmartHash>(pClone.Get());
    }
    // Get for callers that keep nothing: the value under pKey, borrowed, or null.
    IObject* Lookup(IObject* pKey) {
        IObject* p = nullptr;
        Get(&p, pKey);
        return p;
    }
};

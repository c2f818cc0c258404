// IOrlimSmartArray.h: the array of objects (705) and the facets only the array carries.
#pragma once
#include "core/IEnumerator.h"
#include "core/ISmartFacets.h"

class IComparator;

// The array's count facet: the common count facet plus index reading.
class ISmartArrayCount : public ISmartCount {
public:
    // Slot 2: the item at nIndex with a reference added; null for an index outside [0, count) or
    // an empty place.
    virtual void GetAt(IObject** ppOut, int32_t nIndex) = 0;

protected:
    ~ISmartArrayCount() = default;
};

// The array's add facet: the common add facet plus index writing.
class ISmartArrayAdd : public ISmartAdd {
public:
    // Slot 2: puts pItem (null allowed, one reference added) at nIndex and releases the item that
    // was there; putting an item over itself changes nothing. XRES_OK; XRES_BADINDEX outside
    // [0, count).
    [[nodiscard]] virtual int32_t SetAt(int32_t nIndex, IObject* pItem) = 0;

protected:
    ~ISmartArrayAdd() = default;
};

class ISmartInsertAfter {
public:
    // Slot 0: inserts pItem right after the first place holding pReference itself (compared by
    // address), or first when pReference is null. XRES_OK; XRES_NOTFOUND when pReference is not
    // held, and then nothing changes.
    [[nodiscard]] virtual int32_t InsertAfter(IObject* pItem, IObject* pReference) = 0;

protected:
    ~ISmartInsertAfter() = default;
};

class ISmartSort {
public:
    // Slot 0: sorts the items in place, ascending by pComparator (an item a goes before b when
    // Compare(a, b) is positive); not stable. The comparator must not be null. XRES_OK.
    virtual int32_t Sort(IComparator* pComparator) = 0;

protected:
    ~ISmartSort() = default;
};

// The general array of counted object references: index access, an optional hash index for
// lookups by key, an in-place sort, snapshot enumerators and constant-time clones (the items are
// shared until either side changes). Null items are accepted everywhere. Facets follow the
// principal interface in this order: count (with GetAt), add (with SetAt), remove-matching,
// insert-after, sort, clear, first, last. The array answers 705, ICloneable (25) and IObject (1)
// with this interface, IClassInfo (19), and IComparator (688) with an address comparator meant as a
// predicate for IndexOf and RemoveMatching. Every operation may be called from any thread.
class IOrlimSmartArray : public ICloneable,
                         public ISmartArrayCount,
                         public ISmartArrayAdd,
                         public ISmartRemoveMatching,
                         public ISmartInsertAfter,
                         public ISmartSort,
                         public ISmartClear,
                         public ISmartFirst,
                         public ISmartLast {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartArray;

    // Slot 2 (ICloneable::Clone): a new array sharing this array's items; the first change on
    // either side copies them. The clone has no owner pool. Null when memory runs out.
    // Slot 3: a larger count appends empty places, a smaller one releases the items beyond it.
    // XRES_OK; XRES_INVALIDARG for a negative count; XRES_FAIL when memory runs out.
    [[nodiscard]] virtual int32_t SetCount(int32_t nCount) = 0;
    // Slot 4: inserts pItem after the item at nIndex (-1 puts it first). XRES_OK; XRES_BADINDEX
    // unless -1 <= nIndex <= count - 1; XRES_FAIL when memory runs out.
    [[nodiscard]] virtual int32_t Insert(IObject* pItem, int32_t nIndex) = 0;
    // Slot 5: removes the item at nIndex. XRES_OK; XRES_BADINDEX outside [0, count).
    [[nodiscard]] virtual int32_t RemoveAt(int32_t nIndex) = 0;
    // Slot 6: the first index whose item gives pComparator->Compare(item, pKey) = 0, or -1; a null
    // comparator compares addresses. A linear scan: the hash index is not used.
    [[nodiscard]] virtual int32_t IndexOf(IObject* pKey, IComparator* pComparator) = 0;
    // Slot 7: removes nCount items from nStart on. XRES_OK; XRES_BADINDEX when nStart < 0,
    // nCount < 0 or nStart + nCount exceeds the count.
    [[nodiscard]] virtual int32_t RemoveRange(int32_t nStart, int32_t nCount) = 0;
    // Slot 8: with a hasher, builds a hash index of every non-null item (GetHash places an item,
    // Compare(item, key) = 0 confirms a match), replacing any old index, and keeps it up to date
    // from then on; null drops the index. Keeps a reference to the hasher. XRES_OK; XRES_FAIL when
    // memory runs out (the old index stays).
    [[nodiscard]] virtual int32_t SetHasher(IComparator* pHasher) = 0;
    // Slot 9: the item the hash index finds for pKey, with a reference added; null without an
    // index or without a match. Several items under equal keys come back in turn on successive
    // calls.
    virtual void FindByKey(IObject** ppOut, IObject* pKey) = 0;
    // Slot 10: keeps a reference to pPool (releasing the previous one; null removes it). When the
    // array's last reference goes, an array with a pool that is itself an array (answers 705)
    // empties itself and adds itself to the pool instead of dying. The pool and the arrays in it
    // hold each other: take an array out and set its pool to null to let both go.
    virtual void SetOwnerPool(IObject* pPool) = 0;

    // Clone with the array type: a new array with one reference, or null.
    TRef<IOrlimSmartArray> CloneArray() {
        IObject* p = nullptr;
        Clone(&p);
        TRef<IObject> pClone = TRef<IObject>::Adopt(p);
        return QueryRef<IOrlimSmartArray>(pClone.Get());
    }
    // GetAt for loops: the item at nIndex with a reference held by the result.
    TRef<IObject> At(int32_t nIndex) {
        IObject* p = nullptr;
        GetAt(&p, nIndex);
        return TRef<IObject>::Adopt(p);
    }
};

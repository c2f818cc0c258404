// ISmartFacets.h: the facets of the smart containers: the bare tables of operations that follow a
// container's principal interface.
#pragma once
#include "kernel/IObject.h"

class IEnumerator;
class IComparator;

// A facet has no count, no Destroy and no QueryInterface of its own, and QueryInterface never
// returns one: a holder of the container's principal interface calls the facet's operations
// directly, and every facet acts on the same object under the container's one lock. Slots are
// numbered from 0. Items are objects held with one counted reference per place.
//
// The array's count and add facets carry a third slot each (GetAt, SetAt), and the array and the
// sorted list have facets of their own (insert-after, sort, remove, sorted keys); their headers
// extend these.

class ISmartCount {
public:
    // Slot 0: the number of items.
    virtual int32_t Count() = 0;
    // Slot 1: a new enumerator over a snapshot of the items: changes made afterwards are not seen.
    // Null when it cannot be made.
    virtual void GetEnumerator(IEnumerator** ppOut) = 0;

protected:
    ~ISmartCount() = default;
};

class ISmartAdd {
public:
    // Slot 0: appends pItem (one reference added). XRES_OK; a container that refuses null items
    // returns XRES_INVALIDARG for one.
    [[nodiscard]] virtual int32_t Add(IObject* pItem) = 0;
    // Slot 1: appends every item that pItems yields, in order, through Add. XRES_OK.
    virtual int32_t AddAll(IEnumerator* pItems) = 0;

protected:
    ~ISmartAdd() = default;
};

class ISmartRemoveMatching {
public:
    // Slot 0: removes every item that pComparator finds equal to pKey (the test is Compare = 0).
    // A null comparator compares addresses, so RemoveMatching(p, null) removes every occurrence of
    // that very object. XRES_OK when at least one item went; XRES_NOTFOUND otherwise.
    [[nodiscard]] virtual int32_t RemoveMatching(IObject* pKey, IComparator* pComparator) = 0;

protected:
    ~ISmartRemoveMatching() = default;
};

class ISmartClear {
public:
    // Slot 0: removes every item. XRES_OK.
    virtual int32_t Clear() = 0;

protected:
    ~ISmartClear() = default;
};

class ISmartInsert {
public:
    // Slot 0: inserts pItem next to the first place that holds pReference itself (compared by
    // address); every other item keeps its place. XRES_OK; XRES_NOTFOUND when pReference is not
    // held, and then nothing changes.
    [[nodiscard]] virtual int32_t Insert(IObject* pItem, IObject* pReference) = 0;

protected:
    ~ISmartInsert() = default;
};

class ISmartFirst {
public:
    // Slot 0: the first item with a reference added; null when empty.
    virtual void PeekFirst(IObject** ppOut) = 0;
    // Slot 1: takes the first item out and hands the container's reference to the caller; null
    // when empty.
    virtual void PopFirst(IObject** ppOut) = 0;

protected:
    ~ISmartFirst() = default;
};

class ISmartLast {
public:
    // Slot 0: the last item with a reference added; null when empty.
    virtual void PeekLast(IObject** ppOut) = 0;
    // Slot 1: takes the last item out and hands the container's reference to the caller; null
    // when empty.
    virtual void PopLast(IObject** ppOut) = 0;

protected:
    ~ISmartLast() = default;
};

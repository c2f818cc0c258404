// IOrlimSmartHeap.h: the priority queue of objects (698).
#pragma once
#include "core/IEnumerator.h"
#include "core/ISmartFacets.h"

class IComparator;

// A heap of counted object references ordered by a comparator that the user sets: the top is an
// item that sorts last (Compare(item, top) >= 0 for every item), so with an ascending integer
// comparator the largest value comes first; a comparator that answers the opposite way gives the
// smallest first. Until a comparator is set the heap refuses almost everything with XRES_NOTREADY.
// The facets add, count, clear and remove-matching follow the principal interface, in this order:
//   Add: XRES_NOTREADY without a comparator; otherwise sifts the item in (one reference added).
//   AddAll: XRES_NOTREADY without a comparator; otherwise Add of each item the enumerator yields,
//     stopping at the first failure; the last result (XRES_OK for an empty enumerator).
//   Count: the number of items (also without a comparator).
//   GetEnumerator: null without a comparator; otherwise a snapshot of the items in heap layout
//     order, not in priority order.
//   Clear: XRES_NOTREADY without a comparator; XRES_OK.
//   RemoveMatching: XRES_NOTREADY without a comparator; otherwise removes every item for which
//     Compare(item, pKey) = 0 (addresses when the comparator given is null), keeping the heap order.
//     XRES_OK when at least one went; XRES_NOTFOUND otherwise.
// The heap answers 698, ICloneable (25) and IObject (1) with this interface and IClassInfo (19).
// Every operation may be called from any thread; the comparator is called with the heap's lock held.
class IOrlimSmartHeap : public ICloneable,
                        public ISmartAdd,
                        public ISmartCount,
                        public ISmartClear,
                        public ISmartRemoveMatching {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartHeap;

    // Slot 2 (ICloneable::Clone): null without a comparator; otherwise a new heap with the same
    // items (shared until either side changes) and the same comparator object.
    // Slot 3: the top item with a reference added; null without a comparator or when empty.
    virtual void Peek(IObject** ppOut) = 0;
    // Slot 4: takes the top item out and hands the heap's reference to the caller; null without a
    // comparator or when empty.
    virtual void Pop(IObject** ppOut) = 0;
    // Slot 5: keeps a reference to pComparator (releasing the old one). When it replaces a
    // different comparator the items are sifted in again under the new one and the result is that
    // of AddAll; a null comparator then leaves the heap empty (XRES_NOTREADY). Otherwise XRES_OK.
    [[nodiscard]] virtual int32_t SetComparator(IComparator* pComparator) = 0;

    // Clone with the heap type: a new heap with one reference, or null.
    TRef<IOrlimSmartHeap> CloneHeap() {
        IObject* p = nullptr;
        Clone(&p);
        TRef<IObject> pClone = TRef<IObject>::Adopt(p);
        return QueryRef<IOrlimSmartHeap>(pClone.Get());
    }
};

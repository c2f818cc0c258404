// SmartHeap.h: COrlimSmartHeap (698), the priority queue of counted object references.
#pragma once
#include "core/IComparator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartHeap.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// The items live in a smart array that the heap owns, in the implicit binary layout: item 0 is the
// top, the parent of i is (i - 1) / 2 and its children 2i + 1 and 2i + 2. Copy-on-write and snapshot
// enumeration come from the array.
//
// Lock order: the heap, then the array (each array call takes its own lock). Items the heap takes
// out are released after it has left its lock: a removal keeps a clone of the array (which shares
// the items) until the end, so no item dies under the heap's lock.
class COrlimSmartHeap final : public TLockableObject<IOrlimSmartHeap, TClassInfo<IID_OrlimSmartHeap, 0, 104>> {
public:
    // An empty heap without a comparator; its array is created through the kernel.
    COrlimSmartHeap() noexcept;
    // A clone's constructor: takes over pItems and shares pComparator (references added).
    COrlimSmartHeap(IOrlimSmartArray* pItems, IComparator* pComparator) noexcept;

    // 698, 25 and 1: the principal interface; 19 the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // IOrlimSmartHeap and its facets: see the interface for results.
    void Clone(IObject** ppOut) override;
    void Peek(IObject** ppOut) override;
    void Pop(IObject** ppOut) override;
    int32_t SetComparator(IComparator* pComparator) override;
    int32_t Add(IObject* pItem) override;
    int32_t AddAll(IEnumerator* pItems) override;
    int32_t Count() override;
    void GetEnumerator(IEnumerator** ppOut) override;
    int32_t Clear() override;
    int32_t RemoveMatching(IObject* pKey, IComparator* pComparator) override;

private:
    // The helpers below need the object lock held and a comparator set.

    // Compare(item i, item j) of the heap's comparator.
    int32_t CompareAt(int32_t i, int32_t j) noexcept;
    // Exchanges the items at i and j.
    void Swap(int32_t i, int32_t j) noexcept;
    // Moves the item at i up while it sorts after its parent.
    void SiftUp(int32_t i) noexcept;
    // Moves the item at i down while a child sorts after it (the left child on a tie).
    void SiftDown(int32_t i) noexcept;
    // Moves the last item into place k, drops the last place and restores the order at k.
    void RemovePlace(int32_t k) noexcept;

    TRef<IOrlimSmartArray> m_pItems;    // the heap's storage; null when it could not be made
    TRef<IComparator> m_pComparator;    // null until SetComparator
};

// Binds COrlimSmartHeap to its class-table row.
void RegisterSmartHeapClasses() noexcept;

// SmartArray.h: COrlimSmartArray (705), the array of counted object references, and its enumerator.
#pragma once
#include "core/IComparator.h"
#include "core/IOrlimSmartArray.h"
#include "core/SmartArrayStorage.h"
#include "kernel/IClassInfo.h"

class CSmartArrayEnumerator;

// The array keeps its items in a CSmartArrayStorage shared with its clones and enumerators; every
// change first takes a storage of its own (copy-on-write), so a clone or an enumerator never sees
// a later change. One object lock covers every operation, the hash index included.
//
// Removal order: an operation that takes items out makes the storage and its index consistent
// under the lock, leaves the lock and only then releases the items (an item's destructor may call
// back into this or other containers). The comparators and hashers given to the array are called
// with its lock held.
//
// Lock order: the array, then an enumerator's lock (GetEnumerator attaches a recycled enumerator);
// an enumerator never takes the array's lock while it holds its own.
class COrlimSmartArray final
    : public TLockableObject<IOrlimSmartArray, TClassInfo<IID_OrlimSmartArray, 0, 100>, IComparator> {
public:
    COrlimSmartArray() noexcept;
    // A clone's constructor: shares pStorage (a reference is added).
    explicit COrlimSmartArray(CSmartArrayStorage* pStorage) noexcept;
    ~COrlimSmartArray() override;

    // Slot 0: with an owner pool that is an array, empties this array and adds it to the pool
    // (which takes the new first reference) instead of destroying it.
    void Destroy() override;
    // 705, 25 and 1: the principal interface; 19 the class information; 688 the address comparator.
    IObject* QueryInterface(InterfaceId nId) override;

    // IOrlimSmartArray: see the interface for results.
    void Clone(IObject** ppOut) override;
    int32_t SetCount(int32_t nCount) override;
    int32_t Insert(IObject* pItem, int32_t nIndex) override;
    int32_t RemoveAt(int32_t nIndex) override;
    int32_t IndexOf(IObject* pKey, IComparator* pComparator) override;
    int32_t RemoveRange(int32_t nStart, int32_t nCount) override;
    int32_t SetHasher(IComparator* pHasher) override;
    void FindByKey(IObject** ppOut, IObject* pKey) override;
    void SetOwnerPool(IObject* pPool) override;

    // Facets.
    int32_t Count() override;
    void GetEnumerator(IEnumerator** ppOut) override;
    void GetAt(IObject** ppOut, int32_t nIndex) override;
    int32_t Add(IObject* pItem) override;
    int32_t AddAll(IEnumerator* pItems) override;
    int32_t SetAt(int32_t nIndex, IObject* pItem) override;
    int32_t RemoveMatching(IObject* pKey, IComparator* pComparator) override;
    int32_t InsertAfter(IObject* pItem, IObject* pReference) override;
    int32_t Sort(IComparator* pComparator) override;
    int32_t Clear() override;
    void PeekFirst(IObject** ppOut) override;
    void PopFirst(IObject** ppOut) override;
    void PeekLast(IObject** ppOut) override;
    void PopLast(IObject** ppOut) override;

    // IComparator (688): addresses, unsigned: 1 when pA < pB, 0 when equal, -1 otherwise. A
    // predicate for IndexOf and RemoveMatching; its GetHash is the address's pointer hash.
    int32_t Compare(IObject* pA, IObject* pB) override;
    int64_t GetHash(IObject* pA) override;

    // Called by an enumerator whose last reference went: keeps it for the next GetEnumerator when
    // no enumerator is kept yet (taking the new first reference). False when one is kept already.
    [[nodiscard]] bool CacheEnumerator(CSmartArrayEnumerator* pEnumerator) noexcept;

private:
    // Gives the array a storage of its own before a change: clones a shared one, makes one when
    // there is none. The object lock must be held. False when memory ran out.
    [[nodiscard]] bool MakeWritable() noexcept;
    // The item count; the object lock must be held.
    int32_t CountLocked() const noexcept {
        AssertObjectLockHeld();
        return m_pStorage ? m_pStorage->Count() : 0;
    }
    // Inserts at nPos (0..count) after MakeWritable; the object lock must be held.
    int32_t InsertLocked(int32_t nPos, IObject* pItem) noexcept;
    // Takes the spare block of the storage into rRemoved; the object lock must be held.
    void PrepareRemoval(CDeferredRelease& rRemoved) noexcept;
    // After leaving the lock: releases the removed items and gives the emptied block back to the
    // current storage as its spare.
    void FinishRemoval(CDeferredRelease& rRemoved) noexcept;
    // Removes [nStart, nStart + nCount) after the checks; releases after leaving the lock.
    int32_t RemoveRangeChecked(int32_t nStart, int32_t nCount, bool bCheck) noexcept;
    // The item at 0 or at count - 1 with a reference for the caller, removed when bPop.
    void TakeEnd(IObject** ppOut, bool bFirst, bool bPop) noexcept;

    TRef<CSmartArrayStorage> m_pStorage;              // shared with clones and enumerators
    TRef<CSmartArrayEnumerator> m_pCachedEnumerator;  // a released enumerator kept for reuse
    TRef<IObject> m_pOwnerPool;                       // where a released array goes; see SetOwnerPool
};

// A snapshot enumerator of the array: it holds the storage the array had when it was handed out,
// and the array itself so that a released enumerator can go back to the array's cache.
//
// Its own lock guards the cursor and the snapshot; it never takes the array's lock while holding
// it.
class CSmartArrayEnumerator final : public TLockableObject<IEnumerator> {
public:
    CSmartArrayEnumerator() noexcept = default;

    // Slot 0: drops the snapshot and the owner; goes back to the owner's cache when that is empty,
    // and is destroyed otherwise.
    void Destroy() override;
    // 706, 707 and 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: the snapshot's item at the cursor, borrowed; null before the first item.
    void GetCurrent(IObject** ppOut) override;
    // Slot 3: see IEnumerator.
    bool MoveNext() override;
    // Slot 4: XRES_OK, or XRES_BADINDEX when it leaves the items or the snapshot is empty.
    int32_t MovePrev() override;
    // Slot 5: XRES_OK.
    int32_t Reset() override;

    // Gives the enumerator a snapshot and an owner (references added) and puts the cursor before
    // the first item.
    void Attach(CSmartArrayStorage* pStorage, IOrlimSmartArray* pOwner) noexcept;

private:
    TRef<CSmartArrayStorage> m_pStorage;  // the snapshot; null when detached
    TRef<IOrlimSmartArray> m_pOwner;      // the array that handed it out; null when detached
    int32_t m_nCursor = -1;               // -1: before the first item
};

// Binds COrlimSmartArray to its class-table row.
void RegisterSmartArrayClasses() noexcept;

// SmartList.h: COrlimSmartList (699), the linked list of objects, its storage and its enumerator.
#pragma once
#include <atomic>

#include "core/IComparator.h"
#include "core/IEnumerator.h"
#include "core/IOrlimSmartList.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// The nodes of one or more lists. The list that uses a storage and each enumerator that walks it
// register as its sharers; while there is more than one sharer nobody changes it (the list copies it
// first), so an enumerator walks nodes that stay as they were. The sharer count, not the reference
// count, decides: the reference only keeps the object alive.
//
// Its own lock guards the links; the list holds its own lock around every call (list, then storage).
class CSmartListStorage final : public TLockableObject<IObject> {
public:
    // One kernel allocation of three pointers per item.
    struct SNode {
        IObject* pItem;  // counted; may be null
        SNode* pPrev;
        SNode* pNext;
    };

    CSmartListStorage() noexcept = default;
    // Releases every item and frees every node.
    ~CSmartListStorage() override;

    // Answers 1.
    IObject* QueryInterface(InterfaceId nId) override;

    void AddSharer() noexcept { m_nSharers.fetch_add(1, std::memory_order_acq_rel); }
    void RemoveSharer() noexcept { m_nSharers.fetch_sub(1, std::memory_order_acq_rel); }
    [[nodiscard]] int32_t GetSharers() const noexcept { return m_nSharers.load(std::memory_order_acquire); }

    // A new storage with the same items in order (references added) and no sharer, with one
    // reference; null when memory ran out.
    [[nodiscard]] TRef<CSmartListStorage> Copy() noexcept;

    // Links a new node holding pItem (reference added) after pAfter, or at the head when pAfter is
    // null. False when memory ran out.
    [[nodiscard]] bool InsertAfter(SNode* pAfter, IObject* pItem) noexcept;
    // Appends a node holding pItem (reference added). False when memory ran out.
    [[nodiscard]] bool Append(IObject* pItem) noexcept { return InsertAfter(m_pTail, pItem); }
    // Unlinks pNode and returns it with its item's reference; the caller releases the item and
    // frees the node (FreeNode) once it has left its locks.
    SNode* Unlink(SNode* pNode) noexcept;
    // The first node holding pItem itself, or null.
    SNode* FindNode(IObject* pItem) const noexcept;

    SNode* GetHead() const noexcept { return m_pHead; }
    SNode* GetTail() const noexcept { return m_pTail; }
    int32_t GetCount() const noexcept { return m_nCount; }

    // Returns a node that Unlink handed out (its item already dealt with).
    static void FreeNode(SNode* pNode) noexcept;

private:
    std::atomic<int32_t> m_nSharers{0};  // the list and its enumerators that use this storage
    SNode* m_pHead = nullptr;
    SNode* m_pTail = nullptr;
    int32_t m_nCount = 0;
};

// Nodes taken out of a list, whose items are released (and nodes freed) when this goes out of
// scope: declare it before the list's lock guard so that happens after the list is consistent and
// unlocked.
class CUnlinkedNodes {
public:
    CUnlinkedNodes() noexcept = default;
    ~CUnlinkedNodes();
    CUnlinkedNodes(const CUnlinkedNodes&) = delete;
    CUnlinkedNodes& operator=(const CUnlinkedNodes&) = delete;

    // Keeps an unlinked node (with its item's reference) until the end of the scope.
    void Add(CSmartListStorage::SNode* pNode) noexcept;

private:
    CSmartListStorage::SNode* m_pFirst = nullptr;  // chained through pNext
    CSmartListStorage::SNode* m_pLast = nullptr;
};

// The list: a composite interface (principal, then the count, add, remove-matching, clear, insert,
// first and last facets), one object lock over every operation, copy-on-write storage. ICloneable
// (25) is answered by a sub-object of its own, whose Clone gives the same copy as the principal
// interface's typed Clone.
//
// Lock order: the list, then its storage. Enumerators take only their own lock. Items are released
// after the list has left its lock; comparators are called with it held.
class COrlimSmartList final
    : public TLockableObject<IOrlimSmartList, ICloneable, TClassInfo<IID_OrlimSmartList, 0, 102>> {
public:
    COrlimSmartList() noexcept;
    ~COrlimSmartList() override;

    // 699 and 1: the principal interface; 25 the cloneable sub-object; 19 the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: a new list with the same items in the same order (references added); null when
    // memory runs out.
    void Clone(IOrlimSmartList** ppOut) override;
    // ICloneable slot 2: the same copy as the principal interface's principal pointer.
    void Clone(IObject** ppOut) override;

    // Facets: see IOrlimSmartList and ISmartFacets.h. Add accepts null items.
    int32_t Count() override;
    void GetEnumerator(IEnumerator** ppOut) override;
    int32_t Add(IObject* pItem) override;
    int32_t AddAll(IEnumerator* pItems) override;
    int32_t RemoveMatching(IObject* pKey, IComparator* pComparator) override;
    int32_t Clear() override;
    // Links pItem right after the first node holding pReference. XRES_OK; XRES_NOTFOUND.
    int32_t Insert(IObject* pItem, IObject* pReference) override;
    void PeekFirst(IObject** ppOut) override;
    void PopFirst(IObject** ppOut) override;
    void PeekLast(IObject** ppOut) override;
    void PopLast(IObject** ppOut) override;

private:
    // Makes the list the only sharer of its storage before a change; the object lock must be held.
    // False when memory ran out.
    [[nodiscard]] bool MakeWritable() noexcept;
    // Makes pStorage the list's storage (registered, referenced) and lets the old one go.
    void UseStorage(TRef<CSmartListStorage> pStorage) noexcept;
    // Peek or pop at the head or the tail.
    void TakeEnd(IObject** ppOut, bool bFirst, bool bPop) noexcept;
    // Compare(item, key) with the comparator given, the default comparator, or addresses.
    int32_t CompareItem(IComparator* pComparator, IObject* pItem, IObject* pKey) noexcept;

    TRef<IComparator> m_pDefaultComparator;  // the shared address comparator (691); null if unbound
    TRef<CSmartListStorage> m_pStorage;      // registered as a sharer while held
};

// A snapshot enumerator of the list: a registered sharer of the storage it walks, with the head
// and tail it had at creation. Its own lock guards the cursor.
class CSmartListEnumerator final : public TLockableObject<IEnumerator> {
public:
    // Registers as a sharer of pStorage and keeps a reference to it.
    explicit CSmartListEnumerator(CSmartListStorage* pStorage) noexcept;
    ~CSmartListEnumerator() override;

    // 706, 707 and 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: the current node's item, borrowed; null before the first item.
    void GetCurrent(IObject** ppOut) override;
    // Slot 3: see IEnumerator.
    bool MoveNext() override;
    // Slot 4: XRES_OK, or XRES_FAIL when it leaves the items.
    int32_t MovePrev() override;
    // Slot 5: XRES_OK.
    int32_t Reset() override;

private:
    TRef<CSmartListStorage> m_pStorage;
    CSmartListStorage::SNode* m_pHead;
    CSmartListStorage::SNode* m_pTail;
    CSmartListStorage::SNode* m_pCurrent = nullptr;  // null: before the first item
};

// Binds COrlimSmartList to its class-table row.
void RegisterSmartListClasses() noexcept;

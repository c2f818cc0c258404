// SmartSortedList.h: COrlimSmartSortedList (an AVL tree of entries), its storage and enumerators.
#pragma once
#include "core/AvlTree.h"
#include "core/IOrlimSmartSortedList.h"
#include "kernel/IClassInfo.h"
#include "kernel/NodePool.h"
#include "kernel/ObjectBase.h"

class CSortedListStorage;

// The default key comparator of the containers: the shared pointer comparator (691), which orders
// objects by address. While that class is not bound (a kernel without it, or no kernel at all) a
// private comparator with the same rules stands in: Compare (a, b) is 1 when a's address is the
// lower one, 0 for the same address, -1 otherwise; GetHash is the pointer hash of the address.
// Null only when memory runs out.
TRef<IKeyComparator> CreateDefaultKeyComparator() noexcept;

// One entry of the tree. Lives in the storage's node pool; built with placement new and destroyed
// by hand, so the two references are released exactly when a node is retired.
struct SSortedNode {
    TRef<IObject> pKey;    // never null while the node is in a tree
    TRef<IObject> pValue;  // may be null
    SSortedNode* pParent = nullptr;
    SSortedNode* pLeft = nullptr;
    SSortedNode* pRight = nullptr;
    int32_t nHeight = 1;   // a leaf is 1, an empty subtree 0
};

// Nodes taken out of a tree and the objects that a change let go of, released when the graveyard
// dies. A changing operation moves everything it drops in here while it holds its locks; the
// caller declares the graveyard before it takes any lock, so the references go after every lock
// is left: releasing an item may destroy it, and its destructor may call back into containers.
// The bank passes its own graveyard down so that nothing is released under the bank's lock either.
class CSortedListGraveyard {
public:
    CSortedListGraveyard() noexcept = default;
    ~CSortedListGraveyard() { Bury(); }
    CSortedListGraveyard(const CSortedListGraveyard&) = delete;
    CSortedListGraveyard& operator=(const CSortedListGraveyard&) = delete;

    // Releases every value and key held by the retired nodes (value first), gives the nodes back
    // to their storage under its lock, then drops the other references. Call with no container lock.
    void Bury() noexcept;

    // Takes a retired node of pOwner (its references still in it). Caller holds pOwner's lock.
    void AddNode(CSortedListStorage* pOwner, SSortedNode* pNode) noexcept;
    // Takes a reference to let go of later.
    void Drop(TRef<IObject>&& pObject) noexcept;

private:
    static constexpr int32_t kDropSlots = 4;
    TRef<IObject> m_pNodeOwner;              // the storage whose pool the nodes return to
    CSortedListStorage* m_pOwnerStorage = nullptr;  // the same object, typed
    SSortedNode* m_pNodes = nullptr;         // chained through pParent
    TRef<IObject> m_rgDropped[kDropSlots];
};

// The tree of one sorted list, shared by the list, its clones and its enumerators. Changed only
// while its count is 1 (the list alone holds it): a holder that wants to change a shared storage
// takes a copy first. The tree operations take this object's lock; the list calls them holding
// its own lock first (order: list, then storage).
class CSortedListStorage final : public TLockableObject<IObject> {
public:
    // An empty tree ordered by pComparator (keeps a reference).
    explicit CSortedListStorage(IComparator* pComparator) noexcept;
    ~CSortedListStorage() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // A new storage with the same comparator and a node-by-node copy of the tree (same shape and
    // heights; a reference added to every key and value), with one reference; null when memory
    // runs out.
    TRef<CSortedListStorage> Clone() noexcept;

    /// @name Tree operations; the caller holds Lock().
    /// @{
    // Adds (pKey, pValue) after every entry with an equal key. False when memory runs out.
    bool Insert(IObject* pKey, IObject* pValue) noexcept;
    // The first node found for pKey: a descent when pComparator is the one in force (or null),
    // a depth-first search of the whole tree otherwise (the tree's order says nothing about another
    // comparator's). Null when none.
    SSortedNode* Find(IObject* pKey, IComparator* pComparator) noexcept;
    // Takes pNode's entry out; the entry's references and a retired node go to rGrave.
    void RemoveNode(SSortedNode* pNode, CSortedListGraveyard& rGrave) noexcept;
    // Takes every entry out into rGrave.
    void RemoveAll(CSortedListGraveyard& rGrave) noexcept;
    // Gives a retired node (already emptied of its references) back: kept as the spare, or to the
    // pool when a spare is kept already.
    void RetireNode(SSortedNode* pNode) noexcept;
    /// @}

    SSortedNode* Root() const noexcept { return m_pRoot; }
    int32_t Count() const noexcept { return m_nCount; }
    IComparator* Comparator() const noexcept { return m_pComparator.Get(); }
    CCriticalSection& Lock() noexcept { return ObjectLock(); }

    // In-order neighbours within one tree; null past either end.
    static SSortedNode* Leftmost(SSortedNode* pNode) noexcept { return TAvlTree<SSortedNode>::Leftmost(pNode); }
    static SSortedNode* Rightmost(SSortedNode* pNode) noexcept { return TAvlTree<SSortedNode>::Rightmost(pNode); }
    static SSortedNode* Next(SSortedNode* pNode) noexcept { return TAvlTree<SSortedNode>::Next(pNode); }
    static SSortedNode* Prev(SSortedNode* pNode) noexcept { return TAvlTree<SSortedNode>::Prev(pNode); }

    // For tests: parent links, heights, balance, order under the comparator and the count agree.
    bool CheckInvariants() noexcept;

private:
    SSortedNode* NewNode() noexcept;
    void FreeNode(SSortedNode* pNode) noexcept;
    void FreeSubtree(SSortedNode* pNode) noexcept;
    SSortedNode* SearchDepthFirst(SSortedNode* pNode, IObject* pKey, IComparator* pComparator) noexcept;

    CNodePool m_NodePool;
    TRef<IComparator> m_pComparator;   // the comparator in force
    SSortedNode* m_pRoot = nullptr;
    int32_t m_nCount = 0;
    SSortedNode* m_pSpare = nullptr;   // one retired node kept for the next insert
};

// The sorted list. One critical section covers every slot and facet; the storage is copied before
// a change while anyone else (an enumerator, a clone) holds it, so a lookup or a change never
// disturbs a snapshot. Nothing is released while a lock is held (see CSortedListGraveyard).
class COrlimSmartSortedList final
    : public TLockableObject<IOrlimSmartSortedList, TClassInfo<IID_OrlimSmartSortedList, 0, 103>> {
public:
    COrlimSmartSortedList() noexcept;
    // A list over pStorage (one reference added) whose default comparator is pDefault; used by Clone.
    COrlimSmartSortedList(CSortedListStorage* pStorage, IComparator* pDefault) noexcept;
    ~COrlimSmartSortedList() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // ICloneable / principal slots
    void Clone(IObject** ppOut) override;
    void GetValueEnumerator(IEnumerator** ppOut) override;
    int32_t Add(IObject* pKey, IObject* pValue) override;
    void Get(IObject** ppValue, IObject* pKey) override;
    void FindKey(IObject** ppKey, IObject* pKey) override;
    // ISmartCount
    int32_t Count() override;
    void GetEnumerator(IEnumerator** ppOut) override;
    // ISmartAdd
    int32_t Add(IObject* pKey) override;
    int32_t AddAll(IEnumerator* pItems) override;
    // ISmartFirst, ISmartLast
    void PeekFirst(IObject** ppOut) override;
    void PopFirst(IObject** ppOut) override;
    void PeekLast(IObject** ppOut) override;
    void PopLast(IObject** ppOut) override;
    // ISmartRemove
    int32_t Remove(IObject* pKey, IComparator* pComparator) override;
    // ISmartClear
    int32_t Clear() override;
    // ISmartSortedKeys
    int32_t SetComparator(IComparator* pComparator) override;
    void GetEnumeratorAt(IEnumerator** ppOut, IObject* pKey) override;
    void Find(IObject** ppOut, IObject* pKey) override;
    int32_t RemoveKey(IObject* pKey) override;

    /// @name The changing operations with a caller's graveyard, for the bank: what they drop is
    /// released when rGrave dies, after the caller has left its own lock.
    /// @{
    int32_t RemoveInto(IObject* pKey, IComparator* pComparator, CSortedListGraveyard& rGrave) noexcept;
    int32_t ClearInto(CSortedListGraveyard& rGrave) noexcept;
    int32_t SetComparatorInto(IComparator* pComparator, CSortedListGraveyard& rGrave) noexcept;
    /// @}

    // A new list sharing this list's storage and default comparator, with one reference; null when
    // memory runs out.
    TRef<IOrlimSmartSortedList> CloneSorted() noexcept;

    // For tests: the current storage's tree is a valid AVL tree holding Count() entries.
    bool CheckInvariants() noexcept;

private:
    // Makes the storage this list's alone, copying it when shared; the old reference goes to
    // rGrave. False when the copy cannot be made. Caller holds the list's lock.
    bool MakeWritable(CSortedListGraveyard& rGrave) noexcept;
    // Peek or pop of the first (bFirst) or last entry's key.
    void TakeEnd(IObject** ppOut, bool bFirst, bool bPop) noexcept;
    void MakeEnumerator(IEnumerator** ppOut, int32_t nMode) noexcept;

    TRef<IComparator> m_pDefaultComparator;  // compares addresses; made with the list
    TRef<CSortedListStorage> m_pStorage;     // null only when memory ran out at construction
};

// Enumerates the keys (mode 0) or the values (mode 1) of one storage snapshot in key order.
class CSortedListEnumerator final : public TLockableObject<IEnumerator> {
public:
    CSortedListEnumerator(CSortedListStorage* pStorage, int32_t nMode) noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    void GetCurrent(IObject** ppOut) override;
    bool MoveNext() override;
    // XRES_OK when moved; XRES_FAIL when it leaves the entries (the cursor goes before the first).
    int32_t MovePrev() override;
    int32_t Reset() override;

private:
    int32_t m_nMode;                         // 0 keys, 1 values
    TRef<CSortedListStorage> m_pStorage;     // keeps the snapshot unchanged
    SSortedNode* m_pRoot;                    // the root when the enumerator was made
    SSortedNode* m_pCurrent = nullptr;       // null: before the first entry
};

// Enumerates the run of keys equal to one key under a comparator, over a key enumerator.
class CSortedListKeyRunEnumerator final : public TLockableObject<IEnumerator> {
public:
    CSortedListKeyRunEnumerator(IEnumerator* pInner, IObject* pKey, IComparator* pComparator) noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    // The matching key under the cursor; null before the run and after it ended.
    void GetCurrent(IObject** ppOut) override;
    // True on a key of the run. After the run has ended (false), the next call starts it again.
    bool MoveNext() override;
    // XRES_OK on a key of the run; XRES_BADINDEX when it leaves the run.
    int32_t MovePrev() override;
    int32_t Reset() override;

private:
    enum : int32_t { EState_NoMatch = -1, EState_InRun = 0, EState_Ended = XRES_BADINDEX };
    // One step of the inner enumerator, forward or backward; false when it left the entries.
    bool StepInner(bool bForward) noexcept;
    bool Move(bool bForward) noexcept;

    TRef<IEnumerator> m_pInner;
    TRef<IObject> m_pKey;
    TRef<IComparator> m_pComparator;
    int32_t m_nState = EState_NoMatch;
};

// Binds the sorted list (700) to the class table.
void RegisterSmartSortedListClasses() noexcept;

// SmartSortedList.cpp: the sorted list, its AVL storage and its enumerators.
#include "core/SmartSortedList.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "core/AvlTree.h"
#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"

namespace {

using Avl = TAvlTree<SSortedNode>;


// Stands in for the pointer comparator (691) while that class is not bound.
class CAddressComparator final : public TObject<IKeyComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_KeyComparator || nId == IID_Comparator || nId == IID_Object) return Iface<IKeyComparator>();
        return nullptr;
    }
    int32_t Compare(IObject* pA, IObject* pB) override {
        const uintptr_t a = reinterpret_cast<uintptr_t>(pA);
        const uintptr_t b = reinterpret_cast<uintptr_t>(pB);
        return a < b ? 1 : (a == b ? 0 : -1);
    }
    int64_t GetHash(IObject* pA) override { return int64_t(HashPointer(pA)); }
};

}  // namespace

TRef<IKeyComparator> CreateDefaultKeyComparator() noexcept {
    TRef<IObject> pShared = TRef<IObject>::Adopt(CreateInstanceRaw(IID_OrlimPointerComparator, 0));
    if (IKeyComparator* pComparator = QueryAs<IKeyComparator>(pShared.Get())) return TRef<IKeyComparator>(pComparator);
    CAddressComparator* pOwn = new (std::nothrow) CAddressComparator();
    return TRef<IKeyComparator>(pOwn);
}

// ---------------------------------------------------------------------------------------------
// CSortedListGraveyard

void CSortedListGraveyard::AddNode(CSortedListStorage* pOwner, SSortedNode* pNode) noexcept {
    if (m_pOwnerStorage != pOwner) {
        // One operation retires nodes of one storage only. Should a second one ever appear, its
        // nodes are given back at once rather than mixed into the wrong pool: their references
        // then go under the caller's lock, which is still correct, only less tidy.
        if (m_pOwnerStorage) {
            pNode->pValue.Reset();
            pNode->pKey.Reset();
            pOwner->RetireNode(pNode);
            return;
        }
        m_pOwnerStorage = pOwner;
        m_pNodeOwner.Assign(pOwner);
    }
    pNode->pLeft = pNode->pRight = nullptr;
    pNode->pParent = m_pNodes;
    m_pNodes = pNode;
}

void CSortedListGraveyard::Drop(TRef<IObject>&& pObject) noexcept {
    if (!pObject) return;
    for (TRef<IObject>& rSlot : m_rgDropped) {
        if (!rSlot) {
            rSlot = std::move(pObject);
            return;
        }
    }
    pObject.Reset();  // more than an operation ever drops; see kDropSlots
}

void CSortedListGraveyard::Bury() noexcept {
    if (m_pNodes) {
        // Release the entries first, with no lock held: a destructor may call back into the list.
        for (SSortedNode* pNode = m_pNodes; pNode; pNode = pNode->pParent) {
            pNode->pValue.Reset();
            pNode->pKey.Reset();
        }
        CAutoLock lock(m_pOwnerStorage->Lock());
        while (m_pNodes) {
            SSortedNode* pNode = m_pNodes;
            m_pNodes = pNode->pParent;
            m_pOwnerStorage->RetireNode(pNode);
        }
    }
    m_pOwnerStorage = nullptr;
    m_pNodeOwner.Reset();
    for (TRef<IObject>& rSlot : m_rgDropped) rSlot.Reset();
}

// ---------------------------------------------------------------------------------------------
// CSortedListStorage

CSortedListStorage::CSortedListStorage(IComparator* pComparator) noexcept
    : m_NodePool(int32_t(sizeof(SSortedNode)), 16), m_pComparator(pComparator) {}

CSortedListStorage::~CSortedListStorage() {
    // The last holder let go; no container lock is held here (holders drop storages outside).
    FreeSubtree(m_pRoot);
    m_pRoot = nullptr;
    if (m_pSpare) FreeNode(m_pSpare);
    m_pSpare = nullptr;
}

IObject* CSortedListStorage::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? static_cast<IObject*>(this) : nullptr;
}

SSortedNode* CSortedListStorage::NewNode() noexcept {
    void* pMemory = m_pSpare;
    if (pMemory) {
        m_pSpare->~SSortedNode();
        m_pSpare = nullptr;
    } else {
        pMemory = m_NodePool.AllocNode();
        if (!pMemory) return nullptr;
    }
    return new (pMemory) SSortedNode();
}

void CSortedListStorage::FreeNode(SSortedNode* pNode) noexcept {
    pNode->~SSortedNode();
    m_NodePool.FreeNode(pNode);
}

void CSortedListStorage::RetireNode(SSortedNode* pNode) noexcept {
    pNode->pParent = pNode->pLeft = pNode->pRight = nullptr;
    if (!m_pSpare) {
        m_pSpare = pNode;
    } else {
        FreeNode(pNode);
    }
}

void CSortedListStorage::FreeSubtree(SSortedNode* pNode) noexcept {
    Avl::FreeSubtree(pNode, [this](SSortedNode* pDone) {
        pDone->pValue.Reset();  // value first, then key
        pDone->pKey.Reset();
        FreeNode(pDone);
    });
}

TRef<CSortedListStorage> CSortedListStorage::Clone() noexcept {
    TRef<CSortedListStorage> pCopy(new (std::nothrow) CSortedListStorage(m_pComparator.Get()));
    if (!pCopy) return nullptr;
    CAutoLock lock(Lock());
    CSortedListStorage* pTarget = pCopy.Get();
    auto fnCopy = [pTarget](const SSortedNode* pSource) -> SSortedNode* {
        SSortedNode* pNode = pTarget->NewNode();
        if (!pNode) return nullptr;
        pNode->pKey = pSource->pKey;
        pNode->pValue = pSource->pValue;
        return pNode;
    };
    bool bFailed = false;
    pCopy->m_pRoot = Avl::CopySubtree(m_pRoot, nullptr, fnCopy, bFailed);
    pCopy->m_nCount = m_nCount;
    if (bFailed) {
        // The partial copy holds references to our entries; they outlive this release, so
        // dropping the copy here destroys nothing but its own nodes.
        pCopy.Reset();
    }
    return pCopy;
}

bool CSortedListStorage::Insert(IObject* pKey, IObject* pValue) noexcept {
    SSortedNode* pNode = NewNode();
    if (!pNode) return false;
    pNode->pKey.Assign(pKey);
    pNode->pValue.Assign(pValue);
    SSortedNode* pParent = nullptr;
    bool bLeft = false;
    for (SSortedNode* pAt = m_pRoot; pAt;) {
        pParent = pAt;
        // Equal keys go right, so entries with equal keys keep the order in which they came.
        bLeft = m_pComparator->Compare(pKey, pAt->pKey.Get()) > 0;
        pAt = bLeft ? pAt->pLeft : pAt->pRight;
    }
    Avl::LinkLeaf(m_pRoot, pNode, pParent, bLeft);
    ++m_nCount;
    return true;
}

SSortedNode* CSortedListStorage::Find(IObject* pKey, IComparator* pComparator) noexcept {
    if (!pComparator || pComparator == m_pComparator.Get()) {
        for (SSortedNode* pAt = m_pRoot; pAt;) {
            const int32_t nOrder = m_pComparator->Compare(pKey, pAt->pKey.Get());
            if (nOrder == 0) return pAt;
            pAt = nOrder > 0 ? pAt->pLeft : pAt->pRight;
        }
        return nullptr;
    }
    return SearchDepthFirst(m_pRoot, pKey, pComparator);
}

SSortedNode* CSortedListStorage::SearchDepthFirst(SSortedNode* pNode, IObject* pKey,
                                                  IComparator* pComparator) noexcept {
    if (!pNode) return nullptr;
    const int32_t nOrder = pComparator->Compare(pKey, pNode->pKey.Get());
    if (nOrder == 0) return pNode;
    // The tree is ordered by another comparator, so this one's answer says nothing about where
    // the key lies: both subtrees are searched, the side this comparator points to first.
    SSortedNode* pFirst = nOrder > 0 ? pNode->pLeft : pNode->pRight;
    SSortedNode* pSecond = nOrder > 0 ? pNode->pRight : pNode->pLeft;
    if (SSortedNode* pFound = SearchDepthFirst(pFirst, pKey, pComparator)) return pFound;
    return SearchDepthFirst(pSecond, pKey, pComparator);
}

void CSortedListStorage::RemoveNode(SSortedNode* pNode, CSortedListGraveyard& rGrave) noexcept {
    // Walk the entry down to a leaf: the in-order neighbour's entry moves up into its place (the
    // predecessor when there is a left subtree, else the successor), which keeps the order, and the
    // leaf that ends up holding the removed entry is the node unlinked.
    for (;;) {
        SSortedNode* pSwap = nullptr;
        if (pNode->pLeft) {
            pSwap = Rightmost(pNode->pLeft);
        } else if (pNode->pRight) {
            pSwap = Leftmost(pNode->pRight);
        } else {
            break;
        }
        std::swap(pNode->pKey, pSwap->pKey);
        std::swap(pNode->pValue, pSwap->pValue);
        pNode = pSwap;
    }
    SSortedNode* pParent = pNode->pParent;
    if (!pParent) {
        m_pRoot = nullptr;
    } else {
        (pParent->pLeft == pNode ? pParent->pLeft : pParent->pRight) = nullptr;
        Avl::Retrace(m_pRoot, pParent);
    }
    --m_nCount;
    rGrave.AddNode(this, pNode);
}

void CSortedListStorage::RemoveAll(CSortedListGraveyard& rGrave) noexcept {
    SSortedNode* pRoot = m_pRoot;
    m_pRoot = nullptr;
    m_nCount = 0;
    Avl::FreeSubtree(pRoot, [this, &rGrave](SSortedNode* pNode) { rGrave.AddNode(this, pNode); });
}

bool CSortedListStorage::CheckInvariants() noexcept {
    CAutoLock lock(Lock());
    int32_t nCount = 0;
    auto fnNode = [](const SSortedNode* pNode) { return bool(pNode->pKey); };
    if (Avl::CheckSubtree(m_pRoot, nullptr, nCount, fnNode) < 0 || nCount != m_nCount) return false;
    // In order, no key sorts before its predecessor.
    SSortedNode* pPrev = nullptr;
    for (SSortedNode* pNode = Leftmost(m_pRoot); pNode; pNode = Next(pNode)) {
        if (pPrev && m_pComparator->Compare(pNode->pKey.Get(), pPrev->pKey.Get()) > 0) return false;
        pPrev = pNode;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// COrlimSmartSortedList

COrlimSmartSortedList::COrlimSmartSortedList() noexcept {
    TRef<IKeyComparator> pDefault = CreateDefaultKeyComparator();
    m_pDefaultComparator.Assign(pDefault.Get());
    if (m_pDefaultComparator) {
        m_pStorage = TRef<CSortedListStorage>(new (std::nothrow) CSortedListStorage(m_pDefaultComparator.Get()));
    }
}

COrlimSmartSortedList::COrlimSmartSortedList(CSortedListStorage* pStorage, IComparator* pDefault) noexcept
    : m_pDefaultComparator(pDefault), m_pStorage(pStorage) {}

COrlimSmartSortedList::~COrlimSmartSortedList() = default;

IObject* COrlimSmartSortedList::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimSmartSortedList || nId == IID_Cloneable || nId == IID_Object)
        return Iface<IOrlimSmartSortedList>();
    return ClassInfoFor(nId);
}

bool COrlimSmartSortedList::MakeWritable(CSortedListGraveyard& rGrave) noexcept {
    if (!m_pStorage) return false;
    if (m_pStorage->RefCount() > 1) {
        TRef<CSortedListStorage> pCopy = m_pStorage->Clone();
        if (!pCopy) return false;
        // Our reference to the shared storage may turn out to be the last one if the other holder
        // lets go meanwhile, so it is dropped after the locks like everything else.
        TRef<CSortedListStorage> pOld = std::move(m_pStorage);
        m_pStorage = std::move(pCopy);
        rGrave.Drop(std::move(pOld));
    }
    return true;
}

void COrlimSmartSortedList::Clone(IObject** ppOut) {
    TRef<IOrlimSmartSortedList> pClone = CloneSorted();
    *ppOut = pClone ? static_cast<IObject*>(pClone.Detach()) : nullptr;
}

TRef<IOrlimSmartSortedList> COrlimSmartSortedList::CloneSorted() noexcept {
    CAutoLock lock(ObjectLock());
    if (!m_pStorage) return nullptr;
    COrlimSmartSortedList* pClone =
        new (std::nothrow) COrlimSmartSortedList(m_pStorage.Get(), m_pDefaultComparator.Get());
    return TRef<IOrlimSmartSortedList>(pClone);
}

void COrlimSmartSortedList::MakeEnumerator(IEnumerator** ppOut, int32_t nMode) noexcept {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage) return;
    TRef<IEnumerator> pEnum(new (std::nothrow) CSortedListEnumerator(m_pStorage.Get(), nMode));
    *ppOut = pEnum.Detach();
}

void COrlimSmartSortedList::GetValueEnumerator(IEnumerator** ppOut) { MakeEnumerator(ppOut, 1); }

void COrlimSmartSortedList::GetEnumerator(IEnumerator** ppOut) { MakeEnumerator(ppOut, 0); }

int32_t COrlimSmartSortedList::Add(IObject* pKey, IObject* pValue) {
    if (!pKey) return XRES_INVALIDARG;
    CSortedListGraveyard grave;
    CAutoLock lock(ObjectLock());
    if (!MakeWritable(grave)) return XRES_FAIL;
    CAutoLock lockStorage(m_pStorage->Lock());
    return m_pStorage->Insert(pKey, pValue) ? XRES_OK : XRES_FAIL;
}

int32_t COrlimSmartSortedList::Add(IObject* pKey) { return Add(pKey, nullptr); }

int32_t COrlimSmartSortedList::AddAll(IEnumerator* pItems) {
    if (!pItems) return XRES_OK;
    CSortedListGraveyard grave;
    CAutoLock lock(ObjectLock());
    while (pItems->MoveNext()) {
        IObject* pItem = pItems->Current();
        if (!pItem) continue;  // a key is never null
        if (!MakeWritable(grave)) return XRES_FAIL;
        CAutoLock lockStorage(m_pStorage->Lock());
        if (!m_pStorage->Insert(pItem, nullptr)) return XRES_FAIL;
    }
    return XRES_OK;
}

void COrlimSmartSortedList::Get(IObject** ppValue, IObject* pKey) {
    *ppValue = nullptr;
    if (!pKey) return;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage) return;
    CAutoLock lockStorage(m_pStorage->Lock());
    if (SSortedNode* pNode = m_pStorage->Find(pKey, nullptr)) *ppValue = TRef<IObject>(pNode->pValue).Detach();
}

void COrlimSmartSortedList::FindKey(IObject** ppKey, IObject* pKey) {
    *ppKey = nullptr;
    if (!pKey) return;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage) return;
    CAutoLock lockStorage(m_pStorage->Lock());
    if (SSortedNode* pNode = m_pStorage->Find(pKey, nullptr)) *ppKey = TRef<IObject>(pNode->pKey).Detach();
}

void COrlimSmartSortedList::Find(IObject** ppOut, IObject* pKey) { FindKey(ppOut, pKey); }

int32_t COrlimSmartSortedList::Count() {
    CAutoLock lock(ObjectLock());
    return m_pStorage ? m_pStorage->Count() : 0;
}

void COrlimSmartSortedList::TakeEnd(IObject** ppOut, bool bFirst, bool bPop) noexcept {
    *ppOut = nullptr;
    CSortedListGraveyard grave;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage || m_pStorage->Count() == 0) return;
    if (bPop && !MakeWritable(grave)) return;
    CAutoLock lockStorage(m_pStorage->Lock());
    SSortedNode* pRoot = m_pStorage->Root();
    SSortedNode* pNode = bFirst ? CSortedListStorage::Leftmost(pRoot) : CSortedListStorage::Rightmost(pRoot);
    if (!bPop) {
        *ppOut = TRef<IObject>(pNode->pKey).Detach();
        return;
    }
    // The caller gets a reference of its own; the list's references to the key and the value go
    // to the graveyard with the entry and are released after our locks.
    *ppOut = TRef<IObject>(pNode->pKey).Detach();
    m_pStorage->RemoveNode(pNode, grave);
}

void COrlimSmartSortedList::PeekFirst(IObject** ppOut) { TakeEnd(ppOut, true, false); }
void COrlimSmartSortedList::PopFirst(IObject** ppOut) { TakeEnd(ppOut, true, true); }
void COrlimSmartSortedList::PeekLast(IObject** ppOut) { TakeEnd(ppOut, false, false); }
void COrlimSmartSortedList::PopLast(IObject** ppOut) { TakeEnd(ppOut, false, true); }

int32_t COrlimSmartSortedList::RemoveInto(IObject* pKey, IComparator* pComparator,
                                          CSortedListGraveyard& rGrave) noexcept {
    if (!pKey) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage) return XRES_NOTFOUND;
    {
        // Look before copying: a removal that finds nothing leaves a shared storage shared.
        CAutoLock lockStorage(m_pStorage->Lock());
        if (!m_pStorage->Find(pKey, pComparator)) return XRES_NOTFOUND;
    }
    if (!MakeWritable(rGrave)) return XRES_FAIL;
    CAutoLock lockStorage(m_pStorage->Lock());
    int32_t nRemoved = 0;
    while (SSortedNode* pNode = m_pStorage->Find(pKey, pComparator)) {
        m_pStorage->RemoveNode(pNode, rGrave);
        ++nRemoved;
    }
    return nRemoved > 0 ? XRES_OK : XRES_NOTFOUND;
}

int32_t COrlimSmartSortedList::Remove(IObject* pKey, IComparator* pComparator) {
    CSortedListGraveyard grave;
    return RemoveInto(pKey, pComparator, grave);
}

int32_t COrlimSmartSortedList::RemoveKey(IObject* pKey) {
    CSortedListGraveyard grave;
    return RemoveInto(pKey, m_pDefaultComparator.Get(), grave);
}

int32_t COrlimSmartSortedList::ClearInto(CSortedListGraveyard& rGrave) noexcept {
    CAutoLock lock(ObjectLock());
    if (!m_pStorage || m_pStorage->Count() == 0) return XRES_OK;
    if (m_pStorage->RefCount() > 1) {
        // Shared: the others keep the old entries; we start over with the same comparator.
        TRef<CSortedListStorage> pEmpty(new (std::nothrow) CSortedListStorage(m_pStorage->Comparator()));
        if (!pEmpty) return XRES_FAIL;
        TRef<CSortedListStorage> pOld = std::move(m_pStorage);
        m_pStorage = std::move(pEmpty);
        rGrave.Drop(std::move(pOld));
        return XRES_OK;
    }
    CAutoLock lockStorage(m_pStorage->Lock());
    m_pStorage->RemoveAll(rGrave);
    return XRES_OK;
}

int32_t COrlimSmartSortedList::Clear() {
    CSortedListGraveyard grave;
    return ClearInto(grave);
}

int32_t COrlimSmartSortedList::SetComparatorInto(IComparator* pComparator, CSortedListGraveyard& rGrave) noexcept {
    CAutoLock lock(ObjectLock());
    if (!m_pStorage) return XRES_FAIL;
    if (!pComparator) pComparator = m_pDefaultComparator.Get();
    if (pComparator == m_pStorage->Comparator()) return XRES_OK;
    // The entries go into a new tree under the new order, taken from the old one in its order so
    // that equal keys keep their sequence. The old storage stays intact for anyone sharing it, and
    // when we held it alone it dies after our locks, releasing its references there.
    TRef<CSortedListStorage> pNew(new (std::nothrow) CSortedListStorage(pComparator));
    if (!pNew) return XRES_FAIL;
    {
        CAutoLock lockOld(m_pStorage->Lock());
        CAutoLock lockNew(pNew->Lock());
        for (SSortedNode* pNode = CSortedListStorage::Leftmost(m_pStorage->Root()); pNode;
             pNode = CSortedListStorage::Next(pNode)) {
            if (!pNew->Insert(pNode->pKey.Get(), pNode->pValue.Get())) {
                rGrave.Drop(std::move(pNew));  // its copies of our references, after the locks
                return XRES_FAIL;
            }
        }
    }
    TRef<CSortedListStorage> pOld = std::move(m_pStorage);
    m_pStorage = std::move(pNew);
    rGrave.Drop(std::move(pOld));
    return XRES_OK;
}

int32_t COrlimSmartSortedList::SetComparator(IComparator* pComparator) {
    CSortedListGraveyard grave;
    return SetComparatorInto(pComparator, grave);
}

void COrlimSmartSortedList::GetEnumeratorAt(IEnumerator** ppOut, IObject* pKey) {
    *ppOut = nullptr;
    TRef<IEnumerator> pInner;
    TRef<IComparator> pComparator;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pStorage) return;
        pInner = TRef<IEnumerator>(new (std::nothrow) CSortedListEnumerator(m_pStorage.Get(), 0));
        pComparator.Assign(m_pStorage->Comparator());
    }
    if (!pInner) return;
    TRef<IEnumerator> pRun(new (std::nothrow) CSortedListKeyRunEnumerator(pInner.Get(), pKey, pComparator.Get()));
    *ppOut = pRun.Detach();
}

bool COrlimSmartSortedList::CheckInvariants() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pStorage && m_pStorage->CheckInvariants();
}

// ---------------------------------------------------------------------------------------------
// CSortedListEnumerator

CSortedListEnumerator::CSortedListEnumerator(CSortedListStorage* pStorage, int32_t nMode) noexcept
    : m_nMode(nMode), m_pStorage(pStorage), m_pRoot(pStorage->Root()) {}

IObject* CSortedListEnumerator::QueryInterface(InterfaceId nId) {
    if (nId == IID_Enumerator || nId == IID_Enumerator2 || nId == IID_Object) return Iface<IEnumerator>();
    return nullptr;
}

void CSortedListEnumerator::GetCurrent(IObject** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = m_pCurrent ? (m_nMode == 0 ? m_pCurrent->pKey.Get() : m_pCurrent->pValue.Get()) : nullptr;
}

bool CSortedListEnumerator::MoveNext() {
    // The storage is held, so nobody changes this tree; our own lock guards the cursor only.
    CAutoLock lock(ObjectLock());
    m_pCurrent = m_pCurrent ? CSortedListStorage::Next(m_pCurrent) : CSortedListStorage::Leftmost(m_pRoot);
    return m_pCurrent != nullptr;
}

int32_t CSortedListEnumerator::MovePrev() {
    CAutoLock lock(ObjectLock());
    m_pCurrent = m_pCurrent ? CSortedListStorage::Prev(m_pCurrent) : CSortedListStorage::Rightmost(m_pRoot);
    return m_pCurrent ? XRES_OK : XRES_FAIL;
}

int32_t CSortedListEnumerator::Reset() {
    CAutoLock lock(ObjectLock());
    m_pCurrent = nullptr;
    return XRES_OK;
}

// ---------------------------------------------------------------------------------------------
// CSortedListKeyRunEnumerator

CSortedListKeyRunEnumerator::CSortedListKeyRunEnumerator(IEnumerator* pInner, IObject* pKey,
                                                         IComparator* pComparator) noexcept
    : m_pInner(pInner), m_pKey(pKey), m_pComparator(pComparator) {}

IObject* CSortedListKeyRunEnumerator::QueryInterface(InterfaceId nId) {
    if (nId == IID_Enumerator || nId == IID_Enumerator2 || nId == IID_Object) return Iface<IEnumerator>();
    return nullptr;
}

void CSortedListKeyRunEnumerator::GetCurrent(IObject** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = m_nState == EState_InRun ? m_pInner->Current() : nullptr;
}

bool CSortedListKeyRunEnumerator::StepInner(bool bForward) noexcept {
    return bForward ? m_pInner->MoveNext() : m_pInner->MovePrev() >= 0;
}

bool CSortedListKeyRunEnumerator::Move(bool bForward) noexcept {
    if (m_nState == EState_Ended) {
        // The run ended on the previous call: start it again from the outside, as an enumerator
        // that went past its last item does.
        (void)m_pInner->Reset();
        m_nState = EState_NoMatch;
    }
    while (StepInner(bForward)) {
        // A null key cannot match anything; the comparators need not accept one.
        const bool bMatch = m_pKey && m_pComparator->Compare(m_pKey.Get(), m_pInner->Current()) == 0;
        if (bMatch) {
            m_nState = EState_InRun;
            return true;
        }
        if (m_nState == EState_InRun) {
            m_nState = EState_Ended;
            return false;
        }
    }
    // The inner enumerator left the entries and stands before the first again.
    m_nState = EState_NoMatch;
    return false;
}

bool CSortedListKeyRunEnumerator::MoveNext() {
    CAutoLock lock(ObjectLock());
    return Move(true);
}

int32_t CSortedListKeyRunEnumerator::MovePrev() {
    CAutoLock lock(ObjectLock());
    return Move(false) ? XRES_OK : XRES_BADINDEX;
}

int32_t CSortedListKeyRunEnumerator::Reset() {
    CAutoLock lock(ObjectLock());
    (void)m_pInner->Reset();
    m_nState = EState_NoMatch;
    return XRES_OK;
}

void RegisterSmartSortedListClasses() noexcept {
    BindRegisteredClass(IID_OrlimSmartSortedList, 0, ConstructClass<COrlimSmartSortedList>);
}

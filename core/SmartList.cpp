// SmartList.cpp: the smart list, its storage and its snapshot enumerator.
#include "core/SmartList.h"

#include <utility>

#include "core/SmartArrayStorage.h"
#include "kernel/Allocation.h"
#include "kernel/ClassRegistry.h"

// ---- CSmartListStorage -----------------------------------------------------------------------

CSmartListStorage::~CSmartListStorage() {
    SNode* p = m_pHead;
    m_pHead = m_pTail = nullptr;
    m_nCount = 0;
    while (p) {
        SNode* pNext = p->pNext;
        if (p->pItem) p->pItem->Release();
        FreeNode(p);
        p = pNext;
    }
}

IObject* CSmartListStorage::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

TRef<CSmartListStorage> CSmartListStorage::Copy() noexcept {
    TRef<CSmartListStorage> pCopy(new (std::nothrow) CSmartListStorage());
    if (!pCopy) return nullptr;
    CAutoLock lock(ObjectLock());
    for (SNode* p = m_pHead; p; p = p->pNext) {
        if (!pCopy->Append(p->pItem)) return nullptr;  // the partial copy releases what it took
    }
    return pCopy;
}

bool CSmartListStorage::InsertAfter(SNode* pAfter, IObject* pItem) noexcept {
    SNode* pNode = static_cast<SNode*>(KernelAlloc(int32_t(sizeof(SNode))));
    if (!pNode) return false;
    CAutoLock lock(ObjectLock());
    pNode->pItem = pItem;
    if (pItem) pItem->AddRef();
    pNode->pPrev = pAfter;
    pNode->pNext = pAfter ? pAfter->pNext : m_pHead;
    if (pNode->pNext) {
        pNode->pNext->pPrev = pNode;
    } else {
        m_pTail = pNode;
    }
    if (pAfter) {
        pAfter->pNext = pNode;
    } else {
        m_pHead = pNode;
    }
    ++m_nCount;
    return true;
}

CSmartListStorage::SNode* CSmartListStorage::Unlink(SNode* pNode) noexcept {
    CAutoLock lock(ObjectLock());
    if (pNode->pPrev) {
        pNode->pPrev->pNext = pNode->pNext;
    } else {
        m_pHead = pNode->pNext;
    }
    if (pNode->pNext) {
        pNode->pNext->pPrev = pNode->pPrev;
    } else {
        m_pTail = pNode->pPrev;
    }
    pNode->pPrev = pNode->pNext = nullptr;
    --m_nCount;
    return pNode;
}

CSmartListStorage::SNode* CSmartListStorage::FindNode(IObject* pItem) const noexcept {
    for (SNode* p = m_pHead; p; p = p->pNext) {
        if (p->pItem == pItem) return p;
    }
    return nullptr;
}

void CSmartListStorage::FreeNode(SNode* pNode) noexcept {
    KernelFree(pNode);
}

// ---- CUnlinkedNodes --------------------------------------------------------------------------

CUnlinkedNodes::~CUnlinkedNodes() {
    CSmartListStorage::SNode* p = m_pFirst;
    m_pFirst = m_pLast = nullptr;
    while (p) {
        CSmartListStorage::SNode* pNext = p->pNext;
        IObject* pItem = p->pItem;
        CSmartListStorage::FreeNode(p);
        if (pItem) pItem->Release();
        p = pNext;
    }
}

void CUnlinkedNodes::Add(CSmartListStorage::SNode* pNode) noexcept {
    pNode->pNext = nullptr;
    if (m_pLast) {
        m_pLast->pNext = pNode;
    } else {
        m_pFirst = pNode;
    }
    m_pLast = pNode;
}

// ---- COrlimSmartList -------------------------------------------------------------------------

COrlimSmartList::COrlimSmartList() noexcept {
    // The default comparator is the shared address comparator; should its class not be bound, the
    // list compares addresses itself, which gives the same answers.
    TRef<IObject> pComparator = TRef<IObject>::Adopt(CreateInstanceRaw(IID_OrlimPointerComparator, 0));
    m_pDefaultComparator = QueryRef<IComparator>(pComparator.Get());
    UseStorage(TRef<CSmartListStorage>(new (std::nothrow) CSmartListStorage()));
}

COrlimSmartList::~COrlimSmartList() {
    UseStorage(nullptr);
}

IObject* COrlimSmartList::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartList:
        case IID_Object:
            return Iface<IOrlimSmartList>();
        case IID_Cloneable:
            return Iface<ICloneable>();
        default:
            return ClassInfoFor(nId);
    }
}

void COrlimSmartList::UseStorage(TRef<CSmartListStorage> pStorage) noexcept {
    if (pStorage) pStorage->AddSharer();
    std::swap(pStorage, m_pStorage);
    if (pStorage) pStorage->RemoveSharer();
    // The old storage's reference goes here. It dies only when no enumerator holds it; its items
    // then lose one reference each, which destroys none of them when the list copied them first.
}

bool COrlimSmartList::MakeWritable() noexcept {
    if (!m_pStorage) {
        UseStorage(TRef<CSmartListStorage>(new (std::nothrow) CSmartListStorage()));
        return bool(m_pStorage);
    }
    if (m_pStorage->GetSharers() <= 1) return true;
    TRef<CSmartListStorage> pCopy = m_pStorage->Copy();
    if (!pCopy) return false;
    UseStorage(std::move(pCopy));
    return true;
}

int32_t COrlimSmartList::CompareItem(IComparator* pComparator, IObject* pItem, IObject* pKey) noexcept {
    if (!pComparator) pComparator = m_pDefaultComparator.Get();
    return pComparator ? pComparator->Compare(pItem, pKey) : CompareAddresses(pItem, pKey);
}

void COrlimSmartList::Clone(IOrlimSmartList** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    COrlimSmartList* pNew = new (std::nothrow) COrlimSmartList();
    if (!pNew) return;
    TRef<IOrlimSmartList> pHold(pNew);
    {
        CAutoLock lock(ObjectLock());
        if (m_pStorage) {
            TRef<CSmartListStorage> pCopy = m_pStorage->Copy();
            if (!pCopy) return;
            pNew->UseStorage(std::move(pCopy));
        }
    }
    *ppOut = pHold.Detach();
}

void COrlimSmartList::Clone(IObject** ppOut) {
    if (!ppOut) return;
    IOrlimSmartList* p = nullptr;
    Clone(&p);
    *ppOut = p;
}

int32_t COrlimSmartList::Count() {
    CAutoLock lock(ObjectLock());
    return m_pStorage ? m_pStorage->GetCount() : 0;
}

void COrlimSmartList::GetEnumerator(IEnumerator** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage && !MakeWritable()) return;
    CSmartListEnumerator* p = new (std::nothrow) CSmartListEnumerator(m_pStorage.Get());
    if (!p) return;
    IEnumerator* pEnumerator = p;
    pEnumerator->AddRef();
    *ppOut = pEnumerator;
}

int32_t COrlimSmartList::Add(IObject* pItem) {
    CAutoLock lock(ObjectLock());
    if (!MakeWritable()) return XRES_FAIL;
    return m_pStorage->Append(pItem) ? XRES_OK : XRES_FAIL;
}

int32_t COrlimSmartList::AddAll(IEnumerator* pItems) {
    if (!pItems) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    while (pItems->MoveNext()) {
        const int32_t nResult = Add(pItems->Current());
        if (nResult < 0) return nResult;
    }
    return XRES_OK;
}

int32_t COrlimSmartList::RemoveMatching(IObject* pKey, IComparator* pComparator) {
    CUnlinkedNodes removed;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage || m_pStorage->GetCount() == 0) return XRES_NOTFOUND;
    if (!MakeWritable()) return XRES_FAIL;
    bool bAny = false;
    CSmartListStorage::SNode* p = m_pStorage->GetHead();
    while (p) {
        CSmartListStorage::SNode* pNext = p->pNext;
        if (CompareItem(pComparator, p->pItem, pKey) == 0) {
            removed.Add(m_pStorage->Unlink(p));
            bAny = true;
        }
        p = pNext;
    }
    return bAny ? XRES_OK : XRES_NOTFOUND;
}

int32_t COrlimSmartList::Clear() {
    CUnlinkedNodes removed;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage || m_pStorage->GetCount() == 0) return XRES_OK;
    if (!MakeWritable()) return XRES_FAIL;
    while (CSmartListStorage::SNode* p = m_pStorage->GetHead()) removed.Add(m_pStorage->Unlink(p));
    return XRES_OK;
}

int32_t COrlimSmartList::Insert(IObject* pItem, IObject* pReference) {
    CAutoLock lock(ObjectLock());
    if (!m_pStorage) return XRES_NOTFOUND;
    // Find the place before copying: a reference that is not held changes nothing.
    int32_t nPosition = 0;
    CSmartListStorage::SNode* pAfter = m_pStorage->GetHead();
    while (pAfter && pAfter->pItem != pReference) {
        pAfter = pAfter->pNext;
        ++nPosition;
    }
    if (!pAfter) return XRES_NOTFOUND;
    if (m_pStorage->GetSharers() > 1) {
        if (!MakeWritable()) return XRES_FAIL;
        pAfter = m_pStorage->GetHead();
        for (int32_t i = 0; i < nPosition; ++i) pAfter = pAfter->pNext;
    }
    return m_pStorage->InsertAfter(pAfter, pItem) ? XRES_OK : XRES_FAIL;
}

void COrlimSmartList::TakeEnd(IObject** ppOut, bool bFirst, bool bPop) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage || m_pStorage->GetCount() == 0) return;
    if (!bPop) {
        CSmartListStorage::SNode* p = bFirst ? m_pStorage->GetHead() : m_pStorage->GetTail();
        if (p->pItem) p->pItem->AddRef();
        *ppOut = p->pItem;
        return;
    }
    if (!MakeWritable()) return;
    CSmartListStorage::SNode* p = m_pStorage->Unlink(bFirst ? m_pStorage->GetHead() : m_pStorage->GetTail());
    // The node's reference goes to the caller: nothing is released here.
    *ppOut = p->pItem;
    CSmartListStorage::FreeNode(p);
}

void COrlimSmartList::PeekFirst(IObject** ppOut) { TakeEnd(ppOut, true, false); }
void COrlimSmartList::PopFirst(IObject** ppOut) { TakeEnd(ppOut, true, true); }
void COrlimSmartList::PeekLast(IObject** ppOut) { TakeEnd(ppOut, false, false); }
void COrlimSmartList::PopLast(IObject** ppOut) { TakeEnd(ppOut, false, true); }

// ---- CSmartListEnumerator --------------------------------------------------------------------

CSmartListEnumerator::CSmartListEnumerator(CSmartListStorage* pStorage) noexcept
    : m_pStorage(pStorage),
      m_pHead(pStorage ? pStorage->GetHead() : nullptr),
      m_pTail(pStorage ? pStorage->GetTail() : nullptr) {
    if (m_pStorage) m_pStorage->AddSharer();
}

CSmartListEnumerator::~CSmartListEnumerator() {
    // Unregistered first, so the list may change the storage in place once the reference goes.
    if (m_pStorage) m_pStorage->RemoveSharer();
}

IObject* CSmartListEnumerator::QueryInterface(InterfaceId nId) {
    if (nId == IID_Enumerator || nId == IID_Enumerator2 || nId == IID_Object) return Iface<IEnumerator>();
    return nullptr;
}

void CSmartListEnumerator::GetCurrent(IObject** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = m_pCurrent ? m_pCurrent->pItem : nullptr;
}

bool CSmartListEnumerator::MoveNext() {
    CAutoLock lock(ObjectLock());
    if (!m_pCurrent) {
        m_pCurrent = m_pHead;
    } else {
        m_pCurrent = m_pCurrent == m_pTail ? nullptr : m_pCurrent->pNext;
    }
    return m_pCurrent != nullptr;
}

int32_t CSmartListEnumerator::MovePrev() {
    CAutoLock lock(ObjectLock());
    if (!m_pCurrent) {
        m_pCurrent = m_pTail;
    } else {
        m_pCurrent = m_pCurrent == m_pHead ? nullptr : m_pCurrent->pPrev;
    }
    return m_pCurrent ? XRES_OK : XRES_FAIL;
}

int32_t CSmartListEnumerator::Reset() {
    CAutoLock lock(ObjectLock());
    m_pCurrent = nullptr;
    return XRES_OK;
}

// ---- registration ----------------------------------------------------------------------------

void RegisterSmartListClasses() noexcept {
    BindRegisteredClass(IID_OrlimSmartList, 0, ConstructClass<COrlimSmartList>);
}

// SmartArray.cpp: the smart array and its snapshot enumerator.
#include "core/SmartArray.h"

#include <utility>

#include "core/EnumeratorCursor.h"
#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"

// ---- COrlimSmartArray ------------------------------------------------------------------------

COrlimSmartArray::COrlimSmartArray() noexcept : m_pStorage(new (std::nothrow) CSmartArrayStorage()) {}

COrlimSmartArray::COrlimSmartArray(CSmartArrayStorage* pStorage) noexcept : m_pStorage(pStorage) {}

COrlimSmartArray::~COrlimSmartArray() {
    // Members go in reverse order: owner pool, cached enumerator, then the storage and its items.
}

void COrlimSmartArray::Destroy() {
    TRef<IObject> pPool;
    {
        CAutoLock lock(ObjectLock());
        pPool = m_pOwnerPool;
    }
    IOrlimSmartArray* pPoolArray = QueryAs<IOrlimSmartArray>(pPool.Get());
    if (pPoolArray && pPoolArray != static_cast<IOrlimSmartArray*>(this)) {
        // Nobody holds this array now, so emptying it cannot race; the items are released here,
        // outside every lock.
        (void)Clear();
        if (pPoolArray->Add(static_cast<IOrlimSmartArray*>(this)) >= 0) return;
    }
    pPool.Reset();
    TLockableObject::Destroy();
}

IObject* COrlimSmartArray::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartArray:
        case IID_Cloneable:
        case IID_Object:
            return Iface<IOrlimSmartArray>();
        case IID_Comparator:
            return Iface<IComparator>();
        default:
            return ClassInfoFor(nId);
    }
}

bool COrlimSmartArray::MakeWritable() noexcept {
    if (!m_pStorage) {
        m_pStorage = TRef<CSmartArrayStorage>(new (std::nothrow) CSmartArrayStorage());
        return bool(m_pStorage);
    }
    if (!m_pStorage->IsShared()) return true;
    TRef<CSmartArrayStorage> pCopy = m_pStorage->Clone();
    if (!pCopy) return false;
    // The copy holds its own reference on every item, so letting go of the shared storage (even
    // should it die now) destroys no item under our lock.
    m_pStorage = std::move(pCopy);
    return true;
}

void COrlimSmartArray::PrepareRemoval(CDeferredRelease& rRemoved) noexcept {
    rRemoved.AdoptBlock(m_pStorage->TakeSpare());
}

void COrlimSmartArray::FinishRemoval(CDeferredRelease& rRemoved) noexcept {
    rRemoved.ReleaseAll();
    CMemoryBlock* pBlock = rRemoved.TakeBlock();
    if (!pBlock) return;
    CAutoLock lock(ObjectLock());
    if (m_pStorage) {
        m_pStorage->KeepSpare(pBlock);
    } else {
        delete pBlock;
    }
}

void COrlimSmartArray::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    COrlimSmartArray* pClone = new (std::nothrow) COrlimSmartArray(m_pStorage.Get());
    if (!pClone) return;
    IOrlimSmartArray* p = pClone;
    p->AddRef();
    *ppOut = p;
}

int32_t COrlimSmartArray::SetCount(int32_t nCount) {
    if (nCount < 0) return XRES_INVALIDARG;
    {
        CAutoLock lock(ObjectLock());
        const int32_t nOld = CountLocked();
        if (nCount == nOld) return XRES_OK;
        if (nCount > nOld) {
            if (!MakeWritable() || !m_pStorage->AppendEmpty(nCount - nOld)) return XRES_FAIL;
            return XRES_OK;
        }
    }
    // Shrinking removes the tail; the count may have changed since, so check again under the lock.
    return RemoveRangeChecked(nCount, -1, false);
}

int32_t COrlimSmartArray::InsertLocked(int32_t nPos, IObject* pItem) noexcept {
    AssertObjectLockHeld();
    if (!MakeWritable()) return XRES_FAIL;
    return m_pStorage->InsertAt(nPos, pItem) ? XRES_OK : XRES_FAIL;
}

int32_t COrlimSmartArray::Insert(IObject* pItem, int32_t nIndex) {
    CAutoLock lock(ObjectLock());
    if (nIndex < -1 || nIndex > CountLocked() - 1) return XRES_BADINDEX;
    return InsertLocked(nIndex + 1, pItem);
}

int32_t COrlimSmartArray::RemoveAt(int32_t nIndex) {
    return RemoveRangeChecked(nIndex, 1, true);
}

int32_t COrlimSmartArray::IndexOf(IObject* pKey, IComparator* pComparator) {
    CAutoLock lock(ObjectLock());
    const int32_t nCount = CountLocked();
    for (int32_t i = 0; i < nCount; ++i) {
        IObject* pItem = m_pStorage->At(i);
        const int32_t nCompare = pComparator ? pComparator->Compare(pItem, pKey) : CompareAddresses(pItem, pKey);
        if (nCompare == 0) return i;
    }
    return -1;
}

int32_t COrlimSmartArray::RemoveRange(int32_t nStart, int32_t nCount) {
    return RemoveRangeChecked(nStart, nCount, true);
}

int32_t COrlimSmartArray::RemoveRangeChecked(int32_t nStart, int32_t nCount, bool bCheck) noexcept {
    CDeferredRelease removed;
    {
        CAutoLock lock(ObjectLock());
        const int32_t nHave = CountLocked();
        if (!bCheck) {
            // SetCount: everything from nStart on, whatever the count is now.
            if (nStart >= nHave) return XRES_OK;
            nCount = nHave - nStart;
        } else if (nStart < 0 || nCount < 0 || int64_t(nStart) + nCount > nHave) {
            return XRES_BADINDEX;
        }
        if (nCount == 0) return XRES_OK;
        if (!MakeWritable()) return XRES_FAIL;
        PrepareRemoval(removed);
        if (!m_pStorage->RemoveRange(nStart, nCount, removed)) return XRES_FAIL;
    }
    FinishRemoval(removed);
    return XRES_OK;
}

int32_t COrlimSmartArray::SetHasher(IComparator* pHasher) {
    CAutoLock lock(ObjectLock());
    if (!pHasher && (!m_pStorage || !m_pStorage->GetIndex())) return XRES_OK;
    if (!MakeWritable()) return XRES_FAIL;
    return m_pStorage->SetHasher(pHasher) ? XRES_OK : XRES_FAIL;
}

void COrlimSmartArray::FindByKey(IObject** ppOut, IObject* pKey) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pStorage || !m_pStorage->GetIndex()) return;
    // The lookup moves the entry it finds to the end of its chain, so that equal keys come back
    // in turn. That is a write: a storage shared with a clone (which may look up under its own
    // lock at this moment) or an enumerator is never reordered. When the move would change
    // anything, the array takes a storage of its own first, as for any other change.
    const bool bShared = m_pStorage->IsShared();
    bool bWouldReorder = false;
    IObject* pItem = m_pStorage->FindByKey(pKey, !bShared, &bWouldReorder);
    if (pItem && bWouldReorder && MakeWritable()) pItem = m_pStorage->FindByKey(pKey, true, nullptr);
    if (pItem) {
        pItem->AddRef();
        *ppOut = pItem;
    }
}

void COrlimSmartArray::SetOwnerPool(IObject* pPool) {
    TRef<IObject> pOld(pPool);
    {
        CAutoLock lock(ObjectLock());
        std::swap(pOld, m_pOwnerPool);
    }
    // The previous pool goes here, outside the lock.
}

int32_t COrlimSmartArray::Count() {
    CAutoLock lock(ObjectLock());
    return CountLocked();
}

void COrlimSmartArray::GetEnumerator(IEnumerator** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    TRef<CSmartArrayEnumerator> pEnumerator = std::move(m_pCachedEnumerator);
    if (!pEnumerator) pEnumerator = TRef<CSmartArrayEnumerator>(new (std::nothrow) CSmartArrayEnumerator());
    if (!pEnumerator) return;
    if (!m_pStorage) m_pStorage = TRef<CSmartArrayStorage>(new (std::nothrow) CSmartArrayStorage());
    pEnumerator->Attach(m_pStorage.Get(), this);
    *ppOut = pEnumerator.Detach();
}

void COrlimSmartArray::GetAt(IObject** ppOut, int32_t nIndex) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (nIndex < 0 || nIndex >= CountLocked()) return;
    IObject* p = m_pStorage->At(nIndex);
    if (p) p->AddRef();
    *ppOut = p;
}

int32_t COrlimSmartArray::Add(IObject* pItem) {
    CAutoLock lock(ObjectLock());
    return InsertLocked(CountLocked(), pItem);
}

int32_t COrlimSmartArray::AddAll(IEnumerator* pItems) {
    if (!pItems) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    while (pItems->MoveNext()) {
        const int32_t nResult = InsertLocked(CountLocked(), pItems->Current());
        if (nResult < 0) return nResult;
    }
    return XRES_OK;
}

int32_t COrlimSmartArray::SetAt(int32_t nIndex, IObject* pItem) {
    CDeferredRelease removed;
    {
        CAutoLock lock(ObjectLock());
        if (nIndex < 0 || nIndex >= CountLocked()) return XRES_BADINDEX;
        if (m_pStorage->At(nIndex) == pItem) return XRES_OK;
        if (!MakeWritable()) return XRES_FAIL;
        PrepareRemoval(removed);
        if (!m_pStorage->Replace(nIndex, pItem, removed)) return XRES_FAIL;
    }
    FinishRemoval(removed);
    return XRES_OK;
}

int32_t COrlimSmartArray::RemoveMatching(IObject* pKey, IComparator* pComparator) {
    CDeferredRelease removed;
    {
        CAutoLock lock(ObjectLock());
        if (CountLocked() == 0) return XRES_NOTFOUND;
        if (!MakeWritable()) return XRES_FAIL;
        PrepareRemoval(removed);
        const int32_t nRemoved = m_pStorage->RemoveMatching(pKey, pComparator, removed);
        if (nRemoved < 0) return XRES_FAIL;
        if (nRemoved == 0) return XRES_NOTFOUND;
    }
    FinishRemoval(removed);
    return XRES_OK;
}

int32_t COrlimSmartArray::InsertAfter(IObject* pItem, IObject* pReference) {
    CAutoLock lock(ObjectLock());
    int32_t nPos = 0;
    if (pReference) {
        const int32_t nIndex = IndexOf(pReference, nullptr);
        if (nIndex < 0) return XRES_NOTFOUND;
        nPos = nIndex + 1;
    }
    return InsertLocked(nPos, pItem);
}

int32_t COrlimSmartArray::Sort(IComparator* pComparator) {
    if (!pComparator) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (CountLocked() < 2) return XRES_OK;
    if (!MakeWritable()) return XRES_FAIL;
    m_pStorage->Sort(pComparator);
    return XRES_OK;
}

int32_t COrlimSmartArray::Clear() {
    CDeferredRelease removed;
    {
        CAutoLock lock(ObjectLock());
        const int32_t nCount = CountLocked();
        if (nCount == 0) return XRES_OK;
        if (!MakeWritable()) return XRES_FAIL;
        PrepareRemoval(removed);
        if (!m_pStorage->RemoveRange(0, nCount, removed)) return XRES_FAIL;
    }
    FinishRemoval(removed);
    return XRES_OK;
}

void COrlimSmartArray::TakeEnd(IObject** ppOut, bool bFirst, bool bPop) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    const int32_t nCount = CountLocked();
    if (nCount == 0) return;
    const int32_t nIndex = bFirst ? 0 : nCount - 1;
    if (!bPop) {
        IObject* p = m_pStorage->At(nIndex);
        if (p) p->AddRef();
        *ppOut = p;
        return;
    }
    if (!MakeWritable()) return;
    // The storage's reference goes to the caller: nothing is released here.
    *ppOut = m_pStorage->TakeAt(nIndex);
}

void COrlimSmartArray::PeekFirst(IObject** ppOut) { TakeEnd(ppOut, true, false); }
void COrlimSmartArray::PopFirst(IObject** ppOut) { TakeEnd(ppOut, true, true); }
void COrlimSmartArray::PeekLast(IObject** ppOut) { TakeEnd(ppOut, false, false); }
void COrlimSmartArray::PopLast(IObject** ppOut) { TakeEnd(ppOut, false, true); }

int32_t COrlimSmartArray::Compare(IObject* pA, IObject* pB) { return CompareAddresses(pA, pB); }

int64_t COrlimSmartArray::GetHash(IObject* pA) { return int64_t(HashPointer(pA)); }

bool COrlimSmartArray::CacheEnumerator(CSmartArrayEnumerator* pEnumerator) noexcept {
    CAutoLock lock(ObjectLock());
    if (m_pCachedEnumerator) return false;
    m_pCachedEnumerator = TRef<CSmartArrayEnumerator>(pEnumerator);
    return true;
}

// ---- CSmartArrayEnumerator -------------------------------------------------------------------

void CSmartArrayEnumerator::Destroy() {
    TRef<CSmartArrayStorage> pStorage;
    TRef<IOrlimSmartArray> pOwner;
    {
        CAutoLock lock(ObjectLock());
        pStorage = std::move(m_pStorage);
        pOwner = std::move(m_pOwner);
        m_nCursor = -1;
    }
    // The snapshot may be the last holder of items: let it go before anything else, unlocked.
    pStorage.Reset();
    if (pOwner && static_cast<COrlimSmartArray*>(pOwner.Get())->CacheEnumerator(this)) {
        // Kept by the owner. Releasing the owner may destroy it, and with it this enumerator:
        // nothing of this object may be touched afterwards.
        pOwner.Reset();
        return;
    }
    pOwner.Reset();
    TLockableObject::Destroy();
}

IObject* CSmartArrayEnumerator::QueryInterface(InterfaceId nId) {
    if (nId == IID_Enumerator || nId == IID_Enumerator2 || nId == IID_Object) return Iface<IEnumerator>();
    return nullptr;
}

void CSmartArrayEnumerator::Attach(CSmartArrayStorage* pStorage, IOrlimSmartArray* pOwner) noexcept {
    CAutoLock lock(ObjectLock());
    m_pStorage.Assign(pStorage);
    m_pOwner.Assign(pOwner);
    m_nCursor = -1;
}

void CSmartArrayEnumerator::GetCurrent(IObject** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    const int32_t nCount = m_pStorage ? m_pStorage->Count() : 0;
    *ppOut = (m_nCursor >= 0 && m_nCursor < nCount) ? m_pStorage->At(m_nCursor) : nullptr;
}

bool CSmartArrayEnumerator::MoveNext() {
    CAutoLock lock(ObjectLock());
    return EnumeratorMoveNext(m_nCursor, m_pStorage ? m_pStorage->Count() : 0);
}

int32_t CSmartArrayEnumerator::MovePrev() {
    CAutoLock lock(ObjectLock());
    return EnumeratorMovePrev(m_nCursor, m_pStorage ? m_pStorage->Count() : 0);
}

int32_t CSmartArrayEnumerator::Reset() {
    CAutoLock lock(ObjectLock());
    m_nCursor = -1;
    return XRES_OK;
}

// ---- registration ----------------------------------------------------------------------------

void RegisterSmartArrayClasses() noexcept {
    BindRegisteredClass(IID_OrlimSmartArray, 0, ConstructClass<COrlimSmartArray>);
}

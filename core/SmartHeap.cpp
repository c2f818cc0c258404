// SmartHeap.cpp: the smart heap over a smart array.
#include "core/SmartHeap.h"

#include <utility>

#include "kernel/ClassRegistry.h"

COrlimSmartHeap::COrlimSmartHeap() noexcept {
    (void)CreateInstanceById(m_pItems);
}

COrlimSmartHeap::COrlimSmartHeap(IOrlimSmartArray* pItems, IComparator* pComparator) noexcept
    : m_pItems(pItems), m_pComparator(pComparator) {}

IObject* COrlimSmartHeap::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartHeap:
        case IID_Cloneable:
        case IID_Object:
            return Iface<IOrlimSmartHeap>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimSmartHeap::CompareAt(int32_t i, int32_t j) noexcept {
    TRef<IObject> pA = m_pItems->At(i);
    TRef<IObject> pB = m_pItems->At(j);
    return m_pComparator->Compare(pA.Get(), pB.Get());
}

void COrlimSmartHeap::Swap(int32_t i, int32_t j) noexcept {
    // The two read references keep both items alive while each place is overwritten.
    TRef<IObject> pA = m_pItems->At(i);
    TRef<IObject> pB = m_pItems->At(j);
    (void)m_pItems->SetAt(i, pB.Get());
    (void)m_pItems->SetAt(j, pA.Get());
}

void COrlimSmartHeap::SiftUp(int32_t i) noexcept {
    while (i > 0) {
        const int32_t p = (i - 1) / 2;
        if (CompareAt(i, p) >= 0) return;
        Swap(i, p);
        i = p;
    }
}

void COrlimSmartHeap::SiftDown(int32_t i) noexcept {
    const int32_t n = m_pItems->Count();
    for (;;) {
        const int32_t l = 2 * i + 1;
        int32_t nBest = (l < n && CompareAt(l, i) < 0) ? l : i;
        const int32_t r = l + 1;
        if (r < n && CompareAt(r, nBest) < 0) nBest = r;
        if (nBest == i) return;
        Swap(i, nBest);
        i = nBest;
    }
}

void COrlimSmartHeap::RemovePlace(int32_t k) noexcept {
    const int32_t n = m_pItems->Count();
    if (k < n - 1) {
        TRef<IObject> pLast = m_pItems->At(n - 1);
        (void)m_pItems->SetAt(k, pLast.Get());
    }
    (void)m_pItems->RemoveAt(n - 1);
    if (k >= n - 1) return;
    if (k > 0 && CompareAt(k, (k - 1) / 2) < 0) {
        SiftUp(k);
    } else {
        SiftDown(k);
    }
}

void COrlimSmartHeap::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pComparator || !m_pItems) return;
    TRef<IOrlimSmartArray> pItems = m_pItems->CloneArray();
    if (!pItems) return;
    COrlimSmartHeap* pClone = new (std::nothrow) COrlimSmartHeap(pItems.Get(), m_pComparator.Get());
    if (!pClone) return;
    IOrlimSmartHeap* p = pClone;
    p->AddRef();
    *ppOut = p;
}

void COrlimSmartHeap::Peek(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pComparator || !m_pItems) return;
    m_pItems->GetAt(ppOut, 0);
}

void COrlimSmartHeap::Pop(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pComparator || !m_pItems) return;
    const int32_t n = m_pItems->Count();
    if (n == 0) return;
    // The caller's reference is taken before the place is overwritten, so nothing dies here.
    m_pItems->GetAt(ppOut, 0);
    if (n == 1) {
        (void)m_pItems->Clear();
        return;
    }
    TRef<IObject> pLast = m_pItems->At(n - 1);
    (void)m_pItems->SetAt(0, pLast.Get());
    (void)m_pItems->RemoveAt(n - 1);
    SiftDown(0);
}

int32_t COrlimSmartHeap::SetComparator(IComparator* pComparator) {
    TRef<IComparator> pOld;
    TRef<IOrlimSmartArray> pOldItems;  // the items re-added; released after the lock
    CAutoLock lock(ObjectLock());
    if (!m_pComparator || m_pComparator.Get() == pComparator || !m_pItems) {
        pOld = std::move(m_pComparator);
        m_pComparator.Assign(pComparator);
        return XRES_OK;
    }
    pOldItems = m_pItems->CloneArray();
    if (!pOldItems) return XRES_FAIL;
    TRef<IEnumerator> pEnumerator;
    pOldItems->GetEnumerator(pEnumerator.Receive());
    if (!pEnumerator) return XRES_FAIL;
    (void)m_pItems->Clear();
    pOld = std::move(m_pComparator);
    m_pComparator.Assign(pComparator);
    return AddAll(pEnumerator.Get());
}

int32_t COrlimSmartHeap::Add(IObject* pItem) {
    CAutoLock lock(ObjectLock());
    if (!m_pComparator) return XRES_NOTREADY;
    if (!m_pItems) return XRES_FAIL;
    const int32_t nResult = m_pItems->Add(pItem);
    if (nResult < 0) return nResult;
    SiftUp(m_pItems->Count() - 1);
    return nResult;
}

int32_t COrlimSmartHeap::AddAll(IEnumerator* pItems) {
    CAutoLock lock(ObjectLock());
    if (!m_pComparator) return XRES_NOTREADY;
    if (!pItems) return XRES_INVALIDARG;
    int32_t nResult = XRES_OK;
    while (pItems->MoveNext()) {
        nResult = Add(pItems->Current());
        if (nResult < 0) break;
    }
    return nResult;
}

int32_t COrlimSmartHeap::Count() {
    CAutoLock lock(ObjectLock());
    return m_pItems ? m_pItems->Count() : 0;
}

void COrlimSmartHeap::GetEnumerator(IEnumerator** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pComparator || !m_pItems) return;
    m_pItems->GetEnumerator(ppOut);
}

int32_t COrlimSmartHeap::Clear() {
    TRef<IOrlimSmartArray> pOldItems;  // keeps the items until the lock is left
    CAutoLock lock(ObjectLock());
    if (!m_pComparator) return XRES_NOTREADY;
    if (!m_pItems) return XRES_FAIL;
    pOldItems = m_pItems->CloneArray();
    return m_pItems->Clear();
}

int32_t COrlimSmartHeap::RemoveMatching(IObject* pKey, IComparator* pComparator) {
    TRef<IOrlimSmartArray> pOldItems;  // keeps the removed items until the lock is left
    CAutoLock lock(ObjectLock());
    if (!m_pComparator) return XRES_NOTREADY;
    if (!m_pItems) return XRES_FAIL;
    int32_t k = m_pItems->IndexOf(pKey, pComparator);
    if (k < 0) return XRES_NOTFOUND;
    pOldItems = m_pItems->CloneArray();
    while (k >= 0) {
        RemovePlace(k);
        k = m_pItems->IndexOf(pKey, pComparator);
    }
    return XRES_OK;
}

void RegisterSmartHeapClasses() noexcept {
    BindRegisteredClass(IID_OrlimSmartHeap, 0, ConstructClass<COrlimSmartHeap>);
}

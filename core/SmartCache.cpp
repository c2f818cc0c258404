// SmartCache.cpp: the smart cache, its store, items, comparator adapters and enumerator.
#include "core/SmartCache.h"

#include <utility>

#include "core/SmartArrayStorage.h"
#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"

namespace {

CSmartCacheItem* AsItem(IObject* p) noexcept { return static_cast<CSmartCacheItem*>(p); }

// The comparator objects the cache hands to its index and heap: they compare items through one of
// their fields. Each answers 688 and 1.
class CCacheAdapter : public TObject<IComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Comparator || nId == IID_Object) ? Iface<IComparator>() : nullptr;
    }
};

// Compare(a, b) = Compare(a's key, b's key) of the inner comparator; without one, the keys'
// addresses, unsigned, as the shared address comparator (691) orders them.
class CCacheKeyAdapter final : public CCacheAdapter {
public:
    explicit CCacheKeyAdapter(IComparator* pInner) noexcept : m_pInner(pInner) {}
    int32_t Compare(IObject* pA, IObject* pB) override {
        IObject* pKeyA = AsItem(pA)->m_pKey.Get();
        IObject* pKeyB = AsItem(pB)->m_pKey.Get();
        return m_pInner ? m_pInner->Compare(pKeyA, pKeyB) : CompareAddresses(pKeyA, pKeyB);
    }
    int64_t GetHash(IObject* pA) override {
        IObject* pKey = AsItem(pA)->m_pKey.Get();
        return m_pInner ? m_pInner->GetHash(pKey) : int64_t(HashPointer(pKey));
    }

private:
    TRef<IComparator> m_pInner;
};

// Compare(a, b) = Compare(a's value, b's value) of the inner comparator (addresses without one).
class CCacheValueAdapter final : public CCacheAdapter {
public:
    explicit CCacheValueAdapter(IComparator* pInner) noexcept : m_pInner(pInner) {}
    int32_t Compare(IObject* pA, IObject* pB) override {
        TRef<IObject> pValueA = AsItem(pA)->GetValue();
        TRef<IObject> pValueB = AsItem(pB)->GetValue();
        return m_pInner ? m_pInner->Compare(pValueA.Get(), pValueB.Get()) : CompareAddresses(pValueA.Get(), pValueB.Get());
    }
    int64_t GetHash(IObject* pA) override {
        TRef<IObject> pValue = AsItem(pA)->GetValue();
        return m_pInner ? m_pInner->GetHash(pValue.Get()) : int64_t(HashPointer(pValue.Get()));
    }

private:
    TRef<IComparator> m_pInner;
};

// Hit or stamp order: -1 when a's counter is the smaller, 0 when equal, 1 when larger, so on the
// heap's top sits the entry used least, or longest ago.
class CCacheCounterOrder final : public CCacheAdapter {
public:
    explicit CCacheCounterOrder(bool bHits) noexcept : m_bHits(bHits) {}
    int32_t Compare(IObject* pA, IObject* pB) override {
        const int64_t a = Counter(AsItem(pA));
        const int64_t b = Counter(AsItem(pB));
        return a < b ? -1 : (a == b ? 0 : 1);
    }
    int64_t GetHash(IObject* pA) override { return Counter(AsItem(pA)); }

private:
    int64_t Counter(const CSmartCacheItem* p) const noexcept {
        return (m_bHits ? p->m_nHits : p->m_nStamp).load(std::memory_order_relaxed);
    }
    bool m_bHits;
};

template <class C, class... A>
TRef<IComparator> MakeAdapter(A... args) noexcept {
    C* p = new (std::nothrow) C(args...);
    return TRef<IComparator>(p);
}

}  // namespace

// ---- CSmartCacheItem -------------------------------------------------------------------------

IObject* CSmartCacheItem::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

TRef<IObject> CSmartCacheItem::GetValue() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pValue;
}

TRef<IObject> CSmartCacheItem::ReplaceValue(IObject* pValue) noexcept {
    TRef<IObject> pOld(pValue);
    CAutoLock lock(ObjectLock());
    std::swap(pOld, m_pValue);
    return pOld;
}

// ---- CSmartCacheStore ------------------------------------------------------------------------

CSmartCacheStore::~CSmartCacheStore() {
    if (m_bSuperseded || !m_pIndex) return;
    TRef<IEnumerator> pItems;
    m_pIndex->GetEnumerator(pItems.Receive());
    while (pItems && pItems->MoveNext()) {
        TRef<IObject> pValue = AsItem(pItems->Current())->GetValue();
        if (ICacheItem* pCacheItem = QueryAs<ICacheItem>(pValue.Get())) (void)pCacheItem->OnCacheRelease();
    }
}

IObject* CSmartCacheStore::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

TRef<CSmartCacheStore> CSmartCacheStore::Create() noexcept {
    TRef<CSmartCacheStore> p(new (std::nothrow) CSmartCacheStore());
    if (!p) return nullptr;
    if (!CreateInstanceById(p->m_pClock) || !CreateInstanceById(p->m_pIndex) || !CreateInstanceById(p->m_pHeap)) {
        return nullptr;
    }
    p->m_pClock->SetTime(0);
    // Without an inner comparator the adapter compares addresses, as the shared address
    // comparator would; the cache does not ask the kernel for it, since the kernel's caching
    // factory keeps its instances in a cache and may be making one right now.
    TRef<IComparator> pKeys = MakeAdapter<CCacheKeyAdapter>(static_cast<IComparator*>(nullptr));
    TRef<IComparator> pOrder = MakeAdapter<CCacheCounterOrder>(false);
    if (!pKeys || !pOrder) return nullptr;
    (void)p->m_pIndex->SetComparator(pKeys.Get());
    // The first comparator of a heap is only stored; its result says nothing.
    (void)p->m_pHeap->SetComparator(pOrder.Get());
    return p;
}

TRef<CSmartCacheStore> CSmartCacheStore::Copy() noexcept {
    TRef<CSmartCacheStore> p(new (std::nothrow) CSmartCacheStore());
    if (!p || !CreateInstanceById(p->m_pClock)) return nullptr;
    CAutoLock lock(ObjectLock());
    p->m_pClock->SetTime(Now());
    p->m_pIndex = m_pIndex ? m_pIndex->CloneList() : nullptr;
    p->m_pHeap = m_pHeap ? m_pHeap->CloneHeap() : nullptr;
    if (!p->m_pIndex || !p->m_pHeap) {
        p->m_bSuperseded = true;  // a failed copy must not notify the values it shares
        return nullptr;
    }
    p->m_nCapacity = m_nCapacity;
    p->m_nWeight = m_nWeight;
    return p;
}

// ---- COrlimSmartCache ------------------------------------------------------------------------

COrlimSmartCache::COrlimSmartCache() noexcept : m_pProbe(new (std::nothrow) CSmartCacheItem()) {
    UseStore(CSmartCacheStore::Create(), false);
}

COrlimSmartCache::COrlimSmartCache(CSmartCacheStore* pStore, ICacheOwner* pOwner) noexcept
    : m_pOwner(pOwner), m_pProbe(new (std::nothrow) CSmartCacheItem()) {
    UseStore(TRef<CSmartCacheStore>(pStore), false);
}

COrlimSmartCache::~COrlimSmartCache() {
    UseStore(nullptr, false);
}

IObject* COrlimSmartCache::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartCache:
        case IID_OrlimSmartBank:
        case IID_OrlimSmartBank2:
        case IID_Cloneable:
        case IID_Object:
            return Iface<IOrlimSmartCache>();
        case IID_BankWriter:
            return Iface<IBankWriter>();
        case IID_BankReader:
            return Iface<IBankReader>();
        default:
            return ClassInfoFor(nId);
    }
}

void COrlimSmartCache::UseStore(TRef<CSmartCacheStore> pStore, bool bSupersede) noexcept {
    if (pStore) pStore->Attach();
    std::swap(pStore, m_pStore);
    if (!pStore) return;
    if (bSupersede) {
        CAutoLock lock(pStore->StoreLock());
        pStore->m_bSuperseded = true;
    }
    pStore->Detach();
    // The old store goes here; it notifies its values only when it was not handed over.
}

bool COrlimSmartCache::DetachStore() noexcept {
    if (!m_pStore) {
        UseStore(CSmartCacheStore::Create(), false);
        return bool(m_pStore);
    }
    if (m_pStore->GetHolders() <= 1) return true;
    TRef<CSmartCacheStore> pCopy = m_pStore->Copy();
    if (!pCopy) return false;
    UseStore(std::move(pCopy), true);
    return true;
}

TRef<CSmartCacheItem> COrlimSmartCache::FindItem(IObject* pKey) noexcept {
    if (!m_pStore || !m_pStore->m_pIndex || !m_pProbe) return nullptr;
    m_pProbe->m_pKey.Assign(pKey);
    TRef<IObject> pFound;
    m_pStore->m_pIndex->Find(pFound.Receive(), m_pProbe.Get());
    m_pProbe->m_pKey = nullptr;
    return TRef<CSmartCacheItem>(AsItem(pFound.Get()));
}

void COrlimSmartCache::Evict(CDeferredRelease& rRelease) noexcept {
    CSmartCacheStore* pStore = m_pStore.Get();
    CAutoLock lock(pStore->StoreLock());
    while (pStore->m_nWeight > pStore->m_nCapacity) {
        TRef<IObject> pTop;
        pStore->m_pHeap->Pop(pTop.Receive());
        if (!pTop) break;
        CSmartCacheItem* pItem = AsItem(pTop.Get());
        TRef<IObject> pValue = pItem->GetValue();
        if (pValue) {
            if (ICacheItem* pCacheItem = QueryAs<ICacheItem>(pValue.Get())) (void)pCacheItem->OnCacheRelease();
            if (m_pOwner) m_pOwner->OnCacheEvict(pValue.Get());
        }
        (void)pStore->m_pIndex->Remove(pItem, nullptr);
        pStore->m_nWeight -= pItem->m_nWeight;
        // The item becomes the spare only when no other store or snapshot still holds it: those
        // read its key and value, so it must stay as it is for them.
        if (pValue && pItem->IsHeldAlone()) {
            TRef<CSmartCacheItem> pOldSpare = std::move(pStore->m_pSpareItem);
            rRelease.Add(pOldSpare.Detach());
            rRelease.Add(pItem->m_pKey.Detach());
            rRelease.Add(pItem->ReplaceValue(nullptr).Detach());
            pItem->m_nStamp = 0;
            pItem->m_nHits = 0;
            pItem->m_nWeight = 1;
            pStore->m_pSpareItem.Assign(pItem);
        }
        rRelease.Add(pValue.Detach());
        rRelease.Add(pTop.Detach());
    }
}

void COrlimSmartCache::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pStore) return;
    TRef<CSmartCacheStore> pCopy = m_pStore->Copy();
    if (!pCopy) return;
    COrlimSmartCache* pClone = new (std::nothrow) COrlimSmartCache(pCopy.Get(), m_pOwner.Get());
    if (!pClone) return;
    IOrlimSmartCache* p = pClone;
    p->AddRef();
    *ppOut = p;
}

int32_t COrlimSmartCache::Remove(IObject* pKey) {
    TRef<CSmartCacheItem> pItem;  // the entry dies after the lock, with its key and value
    CAutoLock lock(ObjectLock());
    pItem = FindItem(pKey);
    if (!pItem) return XRES_NOTFOUND;
    if (!DetachStore()) return XRES_FAIL;
    CSmartCacheStore* pStore = m_pStore.Get();
    CAutoLock storeLock(pStore->StoreLock());
    const int32_t nIndexResult = pStore->m_pIndex->Remove(pItem.Get(), nullptr);
    const int32_t nHeapResult = pStore->m_pHeap->RemoveMatching(pItem.Get(), nullptr);
    if (nIndexResult >= 0) pStore->m_nWeight -= pItem->m_nWeight;
    return nIndexResult < 0 ? nIndexResult : nHeapResult;
}

void COrlimSmartCache::FindKey(IObject** ppOut, IObject* pKey) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    TRef<CSmartCacheItem> pItem = FindItem(pKey);
    if (!pItem) return;
    pItem->Use(m_pStore->Now());
    *ppOut = TRef<IObject>(pItem->m_pKey).Detach();
}

void COrlimSmartCache::Get(IObject** ppValue, IObject* pKey) {
    if (!ppValue) return;
    *ppValue = nullptr;
    CAutoLock lock(ObjectLock());
    TRef<CSmartCacheItem> pItem = FindItem(pKey);
    if (!pItem) return;
    pItem->Use(m_pStore->Now());
    *ppValue = pItem->GetValue().Detach();
}

void COrlimSmartCache::MakeEnumerator(IEnumerator** ppOut, bool bKeys) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pStore || !m_pStore->m_pIndex) return;
    TRef<IEnumerator> pIndexEnumerator;
    m_pStore->m_pIndex->GetEnumerator(pIndexEnumerator.Receive());
    if (!pIndexEnumerator) return;
    CSmartCacheEnumerator* p = new (std::nothrow) CSmartCacheEnumerator(m_pStore.Get(), pIndexEnumerator.Get(), bKeys);
    if (!p) return;
    IEnumerator* pEnumerator = p;
    pEnumerator->AddRef();
    *ppOut = pEnumerator;
}

void COrlimSmartCache::GetKeyEnumerator(IEnumerator** ppOut) { MakeEnumerator(ppOut, true); }
void COrlimSmartCache::GetValueEnumerator(IEnumerator** ppOut) { MakeEnumerator(ppOut, false); }

int32_t COrlimSmartCache::SetComparator(IKeyComparator* pComparator) {
    TRef<IComparator> pAdapter = MakeAdapter<CCacheKeyAdapter>(static_cast<IComparator*>(pComparator));
    if (!pAdapter) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    if (!DetachStore()) return XRES_FAIL;
    return m_pStore->m_pIndex->SetComparator(pAdapter.Get());
}

int32_t COrlimSmartCache::SetOwner(ICacheOwner* pOwner) {
    TRef<ICacheOwner> pOld(pOwner);
    {
        CAutoLock lock(ObjectLock());
        std::swap(pOld, m_pOwner);
    }
    return XRES_OK;
}

int32_t COrlimSmartCache::SetEvictionOrder(int32_t nOrder) {
    TRef<IComparator> pAdapter;
    CAutoLock lock(ObjectLock());
    if (!DetachStore()) return XRES_FAIL;
    if (nOrder != ECacheEvictionOrder_LeastUsed && nOrder != ECacheEvictionOrder_LeastRecent) return XRES_INVALIDARG;
    pAdapter = MakeAdapter<CCacheCounterOrder>(nOrder == ECacheEvictionOrder_LeastUsed);
    if (!pAdapter) return XRES_FAIL;
    return m_pStore->m_pHeap->SetComparator(pAdapter.Get());
}

int32_t COrlimSmartCache::SetEvictionComparator(IComparator* pComparator) {
    TRef<IComparator> pAdapter = MakeAdapter<CCacheValueAdapter>(pComparator);
    if (!pAdapter) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    if (!DetachStore()) return XRES_FAIL;
    return m_pStore->m_pHeap->SetComparator(pAdapter.Get());
}

int32_t COrlimSmartCache::SetCapacity(int32_t nCapacity) {
    if (nCapacity < 0) return XRES_INVALIDARG;
    CDeferredRelease release;
    CAutoLock lock(ObjectLock());
    if (!m_pStore) return XRES_FAIL;
    // Eviction changes the store: take one of our own first whenever anything will go.
    if ((nCapacity < m_pStore->m_pIndex->Count() || nCapacity < m_pStore->m_nWeight) && !DetachStore()) {
        return XRES_FAIL;
    }
    {
        CAutoLock storeLock(m_pStore->StoreLock());
        m_pStore->m_nCapacity = nCapacity;
    }
    Evict(release);
    return XRES_OK;
}

int32_t COrlimSmartCache::Count() {
    CAutoLock lock(ObjectLock());
    return (m_pStore && m_pStore->m_pIndex) ? m_pStore->m_pIndex->Count() : 0;
}

int32_t COrlimSmartCache::Clear() {
    // Copies of the index and heap keep the items until the lock is left, so no key or value is
    // destroyed under it.
    TRef<IOrlimSmartSortedList> pOldIndex;
    TRef<IOrlimSmartHeap> pOldHeap;
    CAutoLock lock(ObjectLock());
    if (!DetachStore()) return XRES_FAIL;
    CSmartCacheStore* pStore = m_pStore.Get();
    CAutoLock storeLock(pStore->StoreLock());
    pOldIndex = pStore->m_pIndex->CloneList();
    pOldHeap = pStore->m_pHeap->CloneHeap();
    (void)pStore->m_pIndex->Clear();
    (void)pStore->m_pHeap->Clear();
    pStore->m_pClock->SetTime(0);
    pStore->m_nWeight = 0;
    return XRES_OK;
}

int32_t COrlimSmartCache::Put(IObject* pKey, IObject* pValue) {
    CDeferredRelease release;
    TRef<CSmartCacheItem> pItem;
    CAutoLock lock(ObjectLock());
    if (!DetachStore()) return XRES_FAIL;
    CSmartCacheStore* pStore = m_pStore.Get();
    CAutoLock storeLock(pStore->StoreLock());
    const Time100ns tNow = pStore->Now();
    pItem = FindItem(pKey);
    if (pItem) {
        // The entry keeps its key, weight and place; only the value changes, and it is a use.
        pItem->Use(tNow);
        release.Add(pItem->ReplaceValue(pValue).Detach());
        return XRES_OK;
    }
    pItem = std::move(pStore->m_pSpareItem);
    if (!pItem) pItem = TRef<CSmartCacheItem>(new (std::nothrow) CSmartCacheItem());
    if (!pItem) return XRES_FAIL;
    pItem->m_pKey.Assign(pKey);
    (void)pItem->ReplaceValue(pValue);
    pItem->m_nStamp = tNow;
    pItem->m_nHits = 0;
    pItem->m_nWeight = 1;
    if (ICacheItem* pCacheItem = QueryAs<ICacheItem>(pValue)) {
        (void)pCacheItem->IsPinned();
        pItem->m_nWeight = pCacheItem->GetWeight();
    }
    int32_t nResult = pStore->m_pIndex->Add(pItem.Get(), nullptr);
    if (nResult < 0) return nResult;
    nResult = pStore->m_pHeap->Add(pItem.Get());
    if (nResult < 0) {
        (void)pStore->m_pIndex->Remove(pItem.Get(), nullptr);
        return nResult;
    }
    const int32_t nWeight = pItem->m_nWeight;
    Evict(release);
    pStore->m_nWeight += nWeight;
    return XRES_OK;
}

// ---- CSmartCacheEnumerator -------------------------------------------------------------------

CSmartCacheEnumerator::CSmartCacheEnumerator(CSmartCacheStore* pStore, IEnumerator* pIndexEnumerator, bool bKeys) noexcept
    : m_pStore(pStore), m_pIndexEnumerator(pIndexEnumerator), m_bKeys(bKeys) {
    if (m_pStore) m_pStore->Attach();
}

CSmartCacheEnumerator::~CSmartCacheEnumerator() {
    if (m_pStore) m_pStore->Detach();
}

IObject* CSmartCacheEnumerator::QueryInterface(InterfaceId nId) {
    if (nId == IID_Enumerator || nId == IID_Enumerator2 || nId == IID_Object) return Iface<IEnumerator>();
    return nullptr;
}

void CSmartCacheEnumerator::GetCurrent(IObject** ppOut) {
    if (!ppOut) return;
    TRef<IObject> pOld;  // a value held before is let go after the lock
    CAutoLock lock(ObjectLock());
    *ppOut = nullptr;
    IObject* pItem = m_pIndexEnumerator->Current();
    if (!pItem) return;
    if (m_bKeys) {
        *ppOut = AsItem(pItem)->m_pKey.Get();
        return;
    }
    pOld = std::move(m_pYielded);
    m_pYielded = AsItem(pItem)->GetValue();
    *ppOut = m_pYielded.Get();
}

bool CSmartCacheEnumerator::MoveNext() {
    TRef<IObject> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pYielded);
    return m_pIndexEnumerator->MoveNext();
}

int32_t CSmartCacheEnumerator::MovePrev() {
    TRef<IObject> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pYielded);
    return m_pIndexEnumerator->MovePrev();
}

int32_t CSmartCacheEnumerator::Reset() {
    TRef<IObject> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pYielded);
    return m_pIndexEnumerator->Reset();
}

// ---- registration ----------------------------------------------------------------------------

void RegisterSmartCacheClasses() noexcept {
    BindRegisteredClass(IID_OrlimSmartCache, 0, ConstructClass<COrlimSmartCache>);
}

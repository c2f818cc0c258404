// CachingClassFactory.cpp: one instance per shared (id, kind), kept in a cache or pinned.
#include "kernel/CachingClassFactory.h"

#include <cstring>

#include "kernel/ClassFactory.h"
#include "kernel/ClassRegistry.h"
#include "kernel/KernelBuiltins.h"

// ---- CFactoryCacheEntry ------------------------------------------------------------------------

CFactoryCacheEntry::CFactoryCacheEntry(InterfaceId nId, Kind nKind, IClassInfo* pInstance,
                                       INarrowString* pClassName) noexcept
    : m_nId(nId), m_nKind(nKind), m_pClassName(pClassName), m_pInstance(pInstance) {}

IObject* CFactoryCacheEntry::QueryInterface(InterfaceId nId) {
    return (nId == IID_CacheItem || nId == IID_Object) ? Iface<ICacheItem>() : nullptr;
}

bool CFactoryCacheEntry::IsPinned() {
    CAutoLock lock(ObjectLock());
    ISharedClassInfo* pShared = m_pInstance ? QueryAs<ISharedClassInfo>(m_pInstance.Get()) : nullptr;
    return pShared && pShared->GetShareMode() == EShareMode_Pinned;
}

// ---- CCreationKeyComparator --------------------------------------------------------------------

namespace {
// The entries of this factory's cache are all CFactoryCacheEntry objects, reached through their one
// interface.
CFactoryCacheEntry* AsEntry(IObject* p) noexcept {
    ICacheItem* pItem = QueryAs<ICacheItem>(p);
    return pItem ? static_cast<CFactoryCacheEntry*>(pItem) : nullptr;
}
}  // namespace

IObject* CCreationKeyComparator::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Comparator:
        case IID_KeyComparator:
        case IID_Object:
            return Iface<IKeyComparator>();
        default:
            return nullptr;
    }
}

int32_t CCreationKeyComparator::Compare(IObject* pA, IObject* pB) {
    CFactoryCacheEntry* a = AsEntry(pA);
    CFactoryCacheEntry* b = AsEntry(pB);
    if (!a || !b) return a ? -1 : (b ? 1 : 0);
    if (a->m_nId != b->m_nId) return int32_t(a->m_nId - b->m_nId);
    return a->m_nKind - b->m_nKind;
}

int64_t CCreationKeyComparator::GetHash(IObject* pA) {
    CFactoryCacheEntry* a = AsEntry(pA);
    return a ? (int64_t(a->m_nId) << 32) ^ uint32_t(a->m_nKind) : 0;
}

// ---- CCachingClassFactory ----------------------------------------------------------------------

CCachingClassFactory::~CCachingClassFactory() = default;

IObject* CCachingClassFactory::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_CachingClassFactory:
        case IID_ClassFactory:
        case IID_Object:
            return Iface<ICachingClassFactory>();
        default:
            return nullptr;
    }
}

int32_t CCachingClassFactory::GetCount() {
    TRef<IClassFactory> pInner;
    {
        CAutoLock lock(ObjectLock());
        pInner = m_pInner;
    }
    return pInner ? pInner->GetCount() : 0;
}

InterfaceId CCachingClassFactory::GetCreationIdAt(int32_t nIndex) {
    CAutoLock lock(ObjectLock());
    return m_pInner ? m_pInner->GetCreationIdAt(nIndex) : 0;
}

int32_t CCachingClassFactory::GetKindCount(InterfaceId nId) {
    TRef<IClassFactory> pInner;
    {
        CAutoLock lock(ObjectLock());
        pInner = m_pInner;
    }
    return pInner ? pInner->GetKindCount(nId) : 0;
}

IClassInfo* CCachingClassFactory::FindCachedLocked(InterfaceId nId, Kind nKind) noexcept {
    AssertObjectLockHeld();
    if (!m_pProbe) return nullptr;
    m_pProbe->m_nId = nId;
    m_pProbe->m_nKind = nKind;
    // Pending entries first (they are the newest), then the pinned ones, then the cache. Each list
    // is searched in one call under its own lock, the first entry of the pair winning.
    for (IOrlimSmartArray* pList : {m_pPending.Get(), m_pPinned.Get()}) {
        if (!pList) continue;
        const int32_t nIndex = pList->IndexOf(static_cast<ICacheItem*>(m_pProbe.Get()), m_pKeyComparator.Get());
        if (nIndex < 0) continue;
        TRef<IObject> pItem;
        pList->GetAt(pItem.Receive(), nIndex);
        CFactoryCacheEntry* pEntry = AsEntry(pItem.Get());
        if (pEntry && pEntry->m_pInstance) {
            IClassInfo* pInstance = pEntry->m_pInstance.Get();
            pInstance->AddRef();
            return pInstance;
        }
    }
    if (m_pCache) {
        TRef<IObject> pValue;
        m_pCache->Reader()->Get(pValue.Receive(), m_pProbe.Get());
        CFactoryCacheEntry* pEntry = AsEntry(pValue.Get());
        if (pEntry && pEntry->m_pInstance) {
            IClassInfo* pInstance = pEntry->m_pInstance.Get();
            pInstance->AddRef();
            return pInstance;
        }
    }
    return nullptr;
}

IClassInfo* CCachingClassFactory::Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) {
    // When the inner factory is the class table's, a class that the table registers with share
    // mode 0 or without shared class information is never cached, so its requests skip both
    // lookups: most creations (elements, strings, arrays, banks) are of such classes, and the
    // lookups cost more than building the object. Another factory's classes say for themselves.
    const bool bUnsharedRow = IsUnsharedClass(nId, nKind);
    bool bUnshared = false;
    IClassInfo* pResult = nullptr;
    TRef<IClassFactory> pInner;
    {
        CAutoLock lock(ObjectLock());
        pInner = m_pInner;
        bUnshared = bUnsharedRow && m_bInnerIsTable;
        if (pInner && m_pCache && !bUnshared) pResult = FindCachedLocked(nId, nKind);
    }
    if (!pResult && pInner) {
        IClassInfo* pBuilt = nullptr;
        pInner->Create(&pBuilt, nId, nKind);
        pResult = pBuilt;
        IClassInfo* pLoser = nullptr;
        if (pBuilt && !bUnshared) {
            CAutoLock lock(ObjectLock());
            if (m_pCache) {
                // Another thread may have cached the same pair while this one was building.
                if (IClassInfo* pWinner = FindCachedLocked(nId, nKind)) {
                    pLoser = pBuilt;
                    pResult = pWinner;
                } else {
                    CacheIfSharedLocked(pBuilt, nId, nKind);
                }
            }
        }
        if (pLoser) pLoser->Release();  // outside the lock: its destructor may create objects
    }
    if (ppOut) *ppOut = pResult;
    return pResult;
}

void CCachingClassFactory::CacheIfSharedLocked(IClassInfo* pInstance, InterfaceId nId, Kind nKind) noexcept {
    AssertObjectLockHeld();
    ISharedClassInfo* pShared = QueryAs<ISharedClassInfo>(pInstance);
    if (!pShared || pShared->GetShareMode() == EShareMode_None || !m_pPending) return;
    TRef<INarrowString> pName;
    if (m_pStrings) m_pStrings->CreateNarrow(pName.Receive(), pInstance->GetClassName(), -1);
    TRef<CFactoryCacheEntry> pEntry(new (std::nothrow) CFactoryCacheEntry(nId, nKind, pInstance, pName.Get()));
    if (!pEntry) return;  // not cached; the request still succeeds
    (void)m_pPending->Add(static_cast<ICacheItem*>(pEntry.Get()));
    FlushPendingLocked();
}

int32_t CCachingClassFactory::FlushPending() {
    TRef<IOrlimSmartCache> pPrevious;
    {
        CAutoLock lock(ObjectLock());
        FlushPendingLocked();
        pPrevious = static_cast<TRef<IOrlimSmartCache>&&>(m_pPreviousCache);
    }
    return 0;  // pPrevious is released here, outside the lock
}

void CCachingClassFactory::FlushPendingLocked() noexcept {
    AssertObjectLockHeld();
    if (!m_pPending) return;
    const int32_t nCount = m_pPending->Count();
    if (nCount == 0) return;
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pItem;
        m_pPending->GetAt(pItem.Receive(), i);
        CFactoryCacheEntry* pEntry = AsEntry(pItem.Get());
        if (!pEntry) continue;
        if (pEntry->IsPinned()) {
            if (m_pPinned) (void)m_pPinned->Add(pItem.Get());
        } else if (m_pCache) {
            // An entry whose key is present already replaces that entry's value.
            (void)m_pCache->Writer()->Put(pItem.Get(), pItem.Get());
        }
    }
    // The entries the pending list held stay alive in their new place; any that found no place
    // (no cache) are released by Clear, after which the list is consistent again.
    (void)m_pPending->Clear();
}

TRef<IOrlimSmartCache> CCachingClassFactory::MakeCache(IClassFactory* pFactory) noexcept {
    // The first cache comes from the kernel; a rebind asks the new factory for it.
    TRef<IOrlimSmartCache> pCache;
    if (pFactory) {
        IClassInfo* pInfo = nullptr;
        pFactory->Create(&pInfo, IID_OrlimSmartCache, 0);
        if (pInfo) {
            pCache = QueryRef<IOrlimSmartCache>(pInfo);
            pInfo->Release();
        }
    } else {
        CreateInstanceById(pCache);
    }
    if (pCache) {
        (void)pCache->SetCapacity(kCacheCapacity);
        TRef<CCreationKeyComparator> pComparator(new (std::nothrow) CCreationKeyComparator);
        (void)pCache->SetComparator(pComparator.Get());
    }
    return pCache;
}

int32_t CCachingClassFactory::SetInnerFactory(IClassFactory* pFactory) {
    TRef<IClassFactory> pOld;
    TRef<IOrlimSmartArray> pLetGo;  // what the rebind or the detach lets go, released after the lock
    CAutoLock lock(ObjectLock());
    if (!m_pInner && !m_pPending) {
        // First call: the lists, the cache and the lookup probe.
        TRef<IOrlimSmartArray> pPending;
        TRef<IOrlimSmartArray> pPinned;
        TRef<IOrlimStringConstructor> pStrings;
        TRef<IOrlimSmartCache> pCache;
        {
            CAutoUnlock unlock(ObjectLock());  // creations go through the kernel
            CreateInstanceById(pStrings);
            CreateInstanceById(pPending);
            CreateInstanceById(pPinned);
        }
        m_pStrings = pStrings;
        m_pPending = pPending;
        m_pPinned = pPinned;
        {
            CAutoUnlock unlock(ObjectLock());
            pCache = MakeCache(nullptr);
        }
        m_pCache = pCache;
        m_pProbe.Assign(new (std::nothrow) CFactoryCacheEntry(0, 0, nullptr, nullptr));
        m_pKeyComparator.Assign(new (std::nothrow) CCreationKeyComparator);
    } else {
        {
            CAutoUnlock unlock(ObjectLock());
            CreateInstanceById(pLetGo);
        }
        if (pFactory) {
            RebindCacheLocked(pFactory, pLetGo.Get());
        } else {
            DetachLocked(pLetGo.Get());
        }
    }
    pOld = static_cast<TRef<IClassFactory>&&>(m_pInner);
    m_pInner.Assign(pFactory);
    m_bInnerIsTable = dynamic_cast<CClassFactory*>(pFactory) != nullptr;
    CAutoUnlock unlock(ObjectLock());
    pOld.Reset();
    pLetGo.Reset();
    return 0;
}

int32_t CCachingClassFactory::Refresh() {
    TRef<IClassFactory> pInner;
    {
        CAutoLock lock(ObjectLock());
        pInner = m_pInner;
    }
    if (!pInner) return 0;
    (void)pInner->Refresh();
    TRef<IOrlimSmartArray> pLetGo;
    CreateInstanceById(pLetGo);
    {
        CAutoLock lock(ObjectLock());
        // Another thread may have detached or replaced the factory meanwhile: rebind to the one set now.
        if (m_pInner) RebindCacheLocked(m_pInner.Get(), pLetGo.Get());
    }
    return 0;  // pLetGo is released here, outside the lock
}

void CCachingClassFactory::LetGo(IOrlimSmartArray* pLetGo, IObject* pItem) noexcept {
    if (pItem && pLetGo) (void)pLetGo->Add(pItem);
}

void CCachingClassFactory::TakeAll(IOrlimSmartArray* pList, IOrlimSmartArray* pInto) noexcept {
    if (!pList) return;
    const int32_t nCount = pList->Count();
    for (int32_t i = 0; pInto && i < nCount; ++i) {
        TRef<IObject> pItem;
        pList->GetAt(pItem.Receive(), i);
        LetGo(pInto, pItem.Get());
    }
    (void)pList->Clear();
}

void CCachingClassFactory::DetachLocked(IOrlimSmartArray* pLetGo) noexcept {
    AssertObjectLockHeld();
    // From now on Create passes straight to the inner factory. The cache waits for the next flush
    // as the previous cache; the pinned and waiting entries belong to the factory being detached
    // and go at once (a previous cache not flushed yet goes with them).
    LetGo(pLetGo, m_pPreviousCache.Get());
    m_pPreviousCache = static_cast<TRef<IOrlimSmartCache>&&>(m_pCache);
    TakeAll(m_pPinned.Get(), pLetGo);
    TakeAll(m_pPending.Get(), pLetGo);
}

bool CCachingClassFactory::SurvivesRebind(IClassFactory* pFactory, CFactoryCacheEntry* pEntry) noexcept {
    if (!pEntry || !pEntry->m_pClassName) return false;
    // The entry survives when the new factory still builds a class of the same name under its id.
    const int32_t nKinds = pFactory->GetKindCount(pEntry->m_nId);
    bool bSurvives = false;
    for (Kind nKind = 0; nKind < nKinds && !bSurvives; ++nKind) {
        IClassInfo* pInfo = nullptr;
        pFactory->Create(&pInfo, pEntry->m_nId, nKind);
        if (!pInfo) continue;
        const char* szName = pInfo->GetClassName();
        bSurvives = szName && std::strcmp(szName, pEntry->m_pClassName->m_pChars) == 0;
        pInfo->Release();
    }
    return bSurvives;
}

void CCachingClassFactory::RebindCacheLocked(IClassFactory* pFactory, IOrlimSmartArray* pLetGo) noexcept {
    AssertObjectLockHeld();
    TRef<IOrlimSmartCache> pOld = static_cast<TRef<IOrlimSmartCache>&&>(m_pCache);
    m_pCache = MakeCache(pFactory);
    if (m_pCache && !m_pProbe) m_pProbe.Assign(new (std::nothrow) CFactoryCacheEntry(0, 0, nullptr, nullptr));

    // Every entry held now is checked against the new factory: those of the old cache, the pinned
    // ones and those still waiting from an earlier rebind. The lists are emptied first, so a
    // constructor that the check runs may use this factory and finds it consistent; the survivors
    // wait in the pending list, and the next flush puts them into the new cache (pinned ones back
    // into the pinned list). Without room to hold the candidates nothing survives.
    TRef<IEnumerator> pValues;
    if (pOld && pLetGo) pOld->GetValueEnumerator(pValues.Receive());
    const int32_t nFirstOwn = pLetGo ? pLetGo->Count() : 0;
    while (pValues && pValues->MoveNext()) LetGo(pLetGo, pValues->Current());
    TakeAll(m_pPinned.Get(), pLetGo);
    TakeAll(m_pPending.Get(), pLetGo);
    const int32_t nCandidates = pLetGo ? pLetGo->Count() : 0;
    for (int32_t i = nFirstOwn; i < nCandidates; ++i) {
        TRef<IObject> pItem;
        pLetGo->GetAt(pItem.Receive(), i);
        if (m_pPending && SurvivesRebind(pFactory, AsEntry(pItem.Get()))) (void)m_pPending->Add(pItem.Get());
    }

    // A previous cache that no flush has released yet goes now, after the lock.
    LetGo(pLetGo, m_pPreviousCache.Get());
    m_pPreviousCache = pOld;
}

namespace {
IObject* CreateCachingFactory() {
    CCachingClassFactory* p = new (std::nothrow) CCachingClassFactory();
    if (!p) return nullptr;
    IObject* pResult = static_cast<ICachingClassFactory*>(p);
    pResult->AddRef();
    return pResult;
}
}  // namespace

void CCachingClassFactory::Register() noexcept { BindKernelBuiltin(EKernelBuiltin_CachingFactory, CreateCachingFactory); }

// CachingClassFactory.h: CCachingClassFactory, the factory that keeps one instance of every shared
// class, with its cache entries and their key comparator.
#pragma once
#include "core/IComparator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartCache.h"
#include "core/IOrlimStringConstructor.h"
#include "core/IWideString.h"
#include "kernel/ICachingClassFactory.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// One cached instance: the (id, kind) it was created for, its class name at that time and the
// instance's IClassInfo as the wrapped factory returned it. Its own key in the cache.
class CFactoryCacheEntry final : public TLockableObject<ICacheItem> {
public:
    // pClassName: the instance's class name as a string object (the factory makes it with its own
    // string constructor; null for the probe).
    CFactoryCacheEntry(InterfaceId nId, Kind nKind, IClassInfo* pInstance, INarrowString* pClassName) noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: true when the instance's share mode is 2.
    bool IsPinned() override;
    // Slot 3: every entry weighs 1, so the cache holds 128 of them.
    int32_t GetWeight() override { return 1; }
    // Slot 4: nothing to do when the cache lets the entry go.
    int32_t OnCacheRelease() override { return 0; }

    InterfaceId m_nId;                  // the lookup probe rewrites these under the factory's lock
    Kind m_nKind;
    TRef<INarrowString> m_pClassName;   // null for the probe
    TRef<IClassInfo> m_pInstance;       // null for the probe
};

// Orders cache entries by (id, kind): the id difference, then the kind difference.
class CCreationKeyComparator final : public TObject<IKeyComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Compare(IObject* pA, IObject* pB) override;
    int64_t GetHash(IObject* pA) override;
};

// Stands between the kernel and the class factory. Passes every request on, and keeps the first
// instance of every class whose share mode is not 0, per (id, kind), so later requests get the same
// object. Shared instances (mode 1) live in a cache of 128 entries that may evict; pinned instances
// (mode 2) live in a list of their own and are never evicted. New entries wait in a pending list
// until FlushPending puts them in place (at once, and again on every kernel tick). When the inner
// factory is the class table's own, a request for a class whose row has share mode 0 or none goes
// straight to it: such a class is never cached, so there is nothing to look up.
//
// Refresh and a later SetInnerFactory rebind: an instance is kept when the factory bound then
// still builds a class of the same name under its id, pinned or not, and let go otherwise; the
// kept ones go into the new cache at the next flush. SetInnerFactory(null) lets every instance go
// (the cached ones with the next flush) and Create gives null until a factory is set again.
//
// The factory lock guards every member; the inner factory's Create runs with it released, so
// constructors may create objects (shared ones too) through the kernel. Only the instances that a
// rebind builds to compare class names are made under the lock, which is re-entrant, so their
// constructors may still come back to this factory on the same thread. When two threads build the
// same shared pair at once, the second to come back finds the first one's entry and hands out that
// instance, releasing its own: every caller gets the same object.
class CCachingClassFactory final : public TLockableObject<ICachingClassFactory> {
public:
    static constexpr int32_t kCacheCapacity = 128;

    CCachingClassFactory() = default;
    ~CCachingClassFactory() override;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetCount() override;
    InterfaceId GetCreationIdAt(int32_t nIndex) override;
    int32_t GetKindCount(InterfaceId nId) override;
    IClassInfo* Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) override;
    int32_t Refresh() override;
    int32_t SetInnerFactory(IClassFactory* pFactory) override;
    int32_t FlushPending() override;

    // Binds the kernel's caching factory (called by RegisterKernelClasses).
    static void Register() noexcept;

private:
    // All with the factory lock held.
    IClassInfo* FindCachedLocked(InterfaceId nId, Kind nKind) noexcept;
    void CacheIfSharedLocked(IClassInfo* pInstance, InterfaceId nId, Kind nKind) noexcept;
    void FlushPendingLocked() noexcept;
    TRef<IOrlimSmartCache> MakeCache(IClassFactory* pFactory) noexcept;
    // Rebinds to pFactory (Refresh, a later SetInnerFactory): a new cache made by pFactory, and
    // every entry held now checked against pFactory; the survivors wait in the pending list for
    // the next flush, which puts them in place. The old cache stays as the previous cache until
    // that flush. Entries and caches let go are added to pLetGo (null when it could not be made:
    // then nothing survives), for release after the lock.
    void RebindCacheLocked(IClassFactory* pFactory, IOrlimSmartArray* pLetGo) noexcept;
    // SetInnerFactory(null): the cache becomes the previous cache; the pinned and pending entries
    // are let go into pLetGo.
    void DetachLocked(IOrlimSmartArray* pLetGo) noexcept;
    // Helpers of the above (lock held; they touch only what they are given).
    // Adds pItem to pLetGo (nothing when either is null).
    static void LetGo(IOrlimSmartArray* pLetGo, IObject* pItem) noexcept;
    // Moves every item of pList into pInto (items are dropped when pInto is null) and empties pList.
    static void TakeAll(IOrlimSmartArray* pList, IOrlimSmartArray* pInto) noexcept;
    // True when pFactory builds, under the entry's id and any of its kinds, a class of the entry's
    // class name (the instances made to tell are released at once).
    static bool SurvivesRebind(IClassFactory* pFactory, CFactoryCacheEntry* pEntry) noexcept;

    TRef<IClassFactory> m_pInner;
    bool m_bInnerIsTable = false;  // m_pInner builds the class table's classes (a CClassFactory)
    // Made once at the first SetInnerFactory: naming an entry through the kernel would ask this
    // factory for the string constructor while it caches the string constructor.
    TRef<IOrlimStringConstructor> m_pStrings;
    TRef<IOrlimSmartCache> m_pCache;
    TRef<IOrlimSmartCache> m_pPreviousCache;  // between a rebind and the next flush
    TRef<IOrlimSmartArray> m_pPending;        // entries waiting to go into place
    TRef<IOrlimSmartArray> m_pPinned;         // entries of share mode 2, never evicted
    TRef<CFactoryCacheEntry> m_pProbe;        // lookup key; its id and kind are rewritten per lookup
    TRef<CCreationKeyComparator> m_pKeyComparator;  // finds the probe's pair in the lists
};

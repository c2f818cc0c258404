// CachingClassFactoryTest.cpp: one instance per shared (id, kind), eviction, pinning and races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "kernel/CachingClassFactory.h"
#include "kernel/ClassRegistry.h"
#include "kernel/tests/KernelFixture.h"

namespace {

// An instance of any (id, kind) with the share mode its factory gives it; counts the live ones.
class CProbeInstance final : public TObject<ISharedClassInfo> {
public:
    CProbeInstance(InterfaceId nId, int32_t nShareMode, bool bAnswers21, std::atomic<int>* pnLive,
                   const char* szClassName = "Probe")
        : m_nId(nId), m_nShareMode(nShareMode), m_bAnswers21(bAnswers21), m_pnLive(pnLive), m_szClassName(szClassName) {
        ++*m_pnLive;
    }
    ~CProbeInstance() override { --*m_pnLive; }
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == IID_ClassInfo || nId == m_nId) return Iface<ISharedClassInfo>();
        if (nId == IID_SharedClassInfo && m_bAnswers21) return Iface<ISharedClassInfo>();
        return nullptr;
    }
    int32_t GetImplementationNumber() override { return 1; }
    const char* GetClassName() override { return m_szClassName; }
    InterfaceId GetCreationId() override { return m_nId; }
    int32_t GetShareMode() override { return m_nShareMode; }

private:
    InterfaceId m_nId;
    int32_t m_nShareMode;
    bool m_bAnswers21;
    std::atomic<int>* m_pnLive;
    const char* m_szClassName;
};

// A factory of probes: ids 1000-1999 are share mode 1, 2000-2999 mode 2, 3000-3999 mode 0 and
// 4000-4999 do not answer ISharedClassInfo; each id has two kinds. Its probes are of class
// "Probe", except those of the ids in m_Renamed, which are of class "Renamed". Counts its
// creations and its refreshes and can be slowed down to widen the window of a race. A cache (703)
// it has the kernel build, as a real factory would build one of its own.
class CProbeFactory final : public TObject<IClassFactory> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_ClassFactory || nId == IID_Object) ? Iface<IClassFactory>() : nullptr;
    }
    int32_t GetCount() override { return 4000; }
    InterfaceId GetCreationIdAt(int32_t nIndex) override { return (nIndex >= 0 && nIndex < 4000) ? InterfaceId(1000 + nIndex) : 0; }
    int32_t GetKindCount(InterfaceId nId) override { return (nId >= 1000 && nId < 5000) ? 2 : 0; }
    IClassInfo* Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) override {
        IClassInfo* p = nullptr;
        if (nId == IID_OrlimSmartCache) {
            if (IClassFactory* pKernel = QueryAs<IClassFactory>(g_pServices)) pKernel->Create(&p, nId, nKind);
        } else if (nKind >= 0 && nKind < GetKindCount(nId)) {
            ++m_nCreated;
            if (m_nDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_nDelayMs));
            const int32_t nMode = nId < 2000 ? 1 : nId < 3000 ? 2 : 0;
            p = new CProbeInstance(nId, nMode, nId < 4000, &m_nLive, m_Renamed.count(nId) ? "Renamed" : "Probe");
            p->AddRef();
        }
        if (ppOut) *ppOut = p;
        return p;
    }
    int32_t Refresh() override {
        ++m_nRefreshes;
        return 0;
    }

    std::atomic<int> m_nCreated{0};
    std::atomic<int> m_nLive{0};
    std::atomic<int> m_nRefreshes{0};
    int m_nDelayMs = 0;
    std::set<InterfaceId> m_Renamed;
};

class CachingClassFactoryTest : public KernelTest {
protected:
    void SetUp() override {
        m_pInner = TRef<CProbeFactory>(new CProbeFactory);
        m_pFactory = TRef<CCachingClassFactory>(new CCachingClassFactory);
        ASSERT_EQ(m_pFactory->SetInnerFactory(m_pInner.Get()), 0);
    }
    // One request, kept: holding it keeps its address from being reused by a later instance.
    TRef<IClassInfo> Hold(InterfaceId nId, Kind nKind = 0) {
        IClassInfo* p = nullptr;
        m_pFactory->Create(&p, nId, nKind);
        return TRef<IClassInfo>::Adopt(p);
    }
    // One request, released at once; the instance's address tells whether it was shared.
    const void* Request(InterfaceId nId, Kind nKind = 0) {
        IClassInfo* p = nullptr;
        m_pFactory->Create(&p, nId, nKind);
        if (p) p->Release();
        return p;
    }
    TRef<CProbeFactory> m_pInner;
    TRef<CCachingClassFactory> m_pFactory;
};

TEST_F(CachingClassFactoryTest, SharedModesGiveOneInstanceAndModeZeroANewOne) {
    struct SCase {
        const char* szWhat;
        InterfaceId nId;
        bool bShared;
    };
    const SCase kCases[] = {
        {"share mode 1", 1001, true},
        {"share mode 2", 2001, true},
        {"share mode 0", 3001, false},
        // Not answering ISharedClassInfo means never cached, whatever else it answers.
        {"no ISharedClassInfo", 4001, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        IClassInfo* p1 = nullptr;
        IClassInfo* p2 = nullptr;
        m_pFactory->Create(&p1, c.nId, 0);
        m_pFactory->Create(&p2, c.nId, 0);
        ASSERT_NE(p1, nullptr);
        EXPECT_EQ(p1 == p2, c.bShared);
        p1->Release();
        p2->Release();
    }
}

TEST_F(CachingClassFactoryTest, KindsAreCachedSeparately) {
    const void* pKind0 = Request(1005, 0);
    const void* pKind1 = Request(1005, 1);
    EXPECT_NE(pKind0, pKind1);
    EXPECT_EQ(Request(1005, 0), pKind0);
    EXPECT_EQ(Request(1005, 1), pKind1);
    EXPECT_EQ(m_pInner->m_nCreated, 2);
}

// The cache evicts when an entry is added while it holds more than its capacity of 128, so it holds
// at most 129 entries: the capacity plus the one just added.
TEST_F(CachingClassFactoryTest, CacheEvictsBeyondItsCapacityAndRebuildsAnEvictedPair) {
    for (InterfaceId nId = 1000; nId < 1200; ++nId) Request(nId);
    EXPECT_EQ(m_pInner->m_nCreated, 200);
    EXPECT_EQ(m_pInner->m_nLive, 129);
    // The least recently used pair (the first) went; asking again builds a new one, while the most
    // recent one is still there.
    Request(1199);
    EXPECT_EQ(m_pInner->m_nCreated, 200);
    Request(1000);
    EXPECT_EQ(m_pInner->m_nCreated, 201);
    EXPECT_EQ(m_pInner->m_nLive, 129);
}

TEST_F(CachingClassFactoryTest, PinnedInstancesAreNeverEvicted) {
    const void* pPinned = Request(2000);
    for (InterfaceId nId = 1000; nId < 1300; ++nId) Request(nId);
    const int nCreated = m_pInner->m_nCreated;
    EXPECT_EQ(Request(2000), pPinned);
    EXPECT_EQ(m_pInner->m_nCreated, nCreated);
    EXPECT_EQ(m_pInner->m_nLive, 129 + 1);
}

TEST_F(CachingClassFactoryTest, ConcurrentFirstRequestsGetOneInstance) {
    m_pInner->m_nDelayMs = 20;
    for (InterfaceId nId : {1500u, 2500u}) {
        SCOPED_TRACE(nId);
        constexpr int kThreads = 8;
        std::vector<IClassInfo*> results(kThreads, nullptr);
        std::vector<std::thread> threads;
        std::atomic<bool> bGo{false};
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                while (!bGo) std::this_thread::yield();
                m_pFactory->Create(&results[i], nId, 0);
            });
        }
        bGo = true;
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_NE(results[i], nullptr);
            EXPECT_EQ(results[i], results[0]);
        }
        for (IClassInfo* p : results) p->Release();
    }
    // The losers' own instances were released: one instance per pair remains.
    EXPECT_EQ(m_pInner->m_nLive, 2);
}

TEST_F(CachingClassFactoryTest, WithoutAnInnerFactoryNothingIsCreated) {
    TRef<CCachingClassFactory> pEmpty(new CCachingClassFactory);
    IClassInfo* p = reinterpret_cast<IClassInfo*>(uintptr_t(1));
    EXPECT_EQ(pEmpty->Create(&p, 1001, 0), nullptr);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(pEmpty->GetCount(), 0);
    EXPECT_EQ(pEmpty->GetKindCount(1001), 0);
    EXPECT_EQ(pEmpty->FlushPending(), 0);
    EXPECT_EQ(pEmpty->Refresh(), 0);
    EXPECT_EQ(pEmpty->Create(&p, 1001, 0), nullptr);
}

TEST_F(CachingClassFactoryTest, ForwardsTheTableAndReleasesEverythingAtTheEnd) {
    EXPECT_EQ(m_pFactory->GetCount(), 4000);
    EXPECT_EQ(m_pFactory->GetCreationIdAt(1), 1001u);
    EXPECT_EQ(m_pFactory->GetKindCount(2000), 2);
    Request(1001);
    Request(2001);
    EXPECT_EQ(m_pFactory->FlushPending(), 0);
    EXPECT_EQ(m_pInner->m_nLive, 2);
    m_pFactory = nullptr;
    EXPECT_EQ(m_pInner->m_nLive, 0);
}

// A rebind (Refresh, or a second inner factory) keeps an instance when the factory it is bound to
// now still builds a class of the same name under its id, and lets it go otherwise; pinned
// instances are judged like the others.
struct SRebindCase {
    const char* szWhat;
    InterfaceId nId;
    bool bRenamed;  // the factory bound now builds another class under the id
};
const SRebindCase kRebindCases[] = {
    {"shared, same class", 1001, false},
    {"pinned, same class", 2001, false},
    {"shared, class renamed", 1002, true},
    {"pinned, class renamed", 2002, true},
};

TEST_F(CachingClassFactoryTest, RefreshKeepsOnlyTheClassesTheFactoryStillBuilds) {
    std::vector<TRef<IClassInfo>> before;
    for (const SRebindCase& c : kRebindCases) before.push_back(Hold(c.nId));
    for (const SRebindCase& c : kRebindCases) {
        if (c.bRenamed) m_pInner->m_Renamed.insert(c.nId);
    }
    EXPECT_EQ(m_pFactory->Refresh(), 0);
    EXPECT_EQ(m_pInner->m_nRefreshes, 1) << "the inner factory refreshes first";

    // Before and after the flush that follows the rebind alike.
    for (bool bFlushed : {false, true}) {
        SCOPED_TRACE(bFlushed ? "after the flush" : "before the flush");
        if (bFlushed) {
            EXPECT_EQ(m_pFactory->FlushPending(), 0);
        }
        for (size_t i = 0; i < std::size(kRebindCases); ++i) {
            const SRebindCase& c = kRebindCases[i];
            SCOPED_TRACE(c.szWhat);
            if (c.bRenamed) {
                EXPECT_NE(Request(c.nId), before[i].Get()) << "the renamed class is built anew";
            } else {
                EXPECT_EQ(Request(c.nId), before[i].Get()) << "the same class keeps its instance";
            }
        }
    }
    // The kept instances and the new ones are cached, and the instances let go die with the
    // test's last references.
    const int nCreated = m_pInner->m_nCreated;
    for (const SRebindCase& c : kRebindCases) Request(c.nId);
    EXPECT_EQ(m_pInner->m_nCreated, nCreated);
    before.clear();
    EXPECT_EQ(m_pInner->m_nLive, int(std::size(kRebindCases)));
}

TEST_F(CachingClassFactoryTest, ASecondInnerFactoryTakesOverAndKeepsOnlyItsOwnClasses) {
    std::vector<TRef<IClassInfo>> before;
    for (const SRebindCase& c : kRebindCases) before.push_back(Hold(c.nId));
    TRef<CProbeFactory> pNext(new CProbeFactory);
    for (const SRebindCase& c : kRebindCases) {
        if (c.bRenamed) pNext->m_Renamed.insert(c.nId);
    }
    EXPECT_EQ(m_pFactory->SetInnerFactory(pNext.Get()), 0);
    EXPECT_EQ(m_pInner->RefCount(), 1) << "the first factory is released";
    EXPECT_EQ(m_pInner->m_nRefreshes, 0);
    EXPECT_EQ(m_pFactory->FlushPending(), 0);

    for (size_t i = 0; i < std::size(kRebindCases); ++i) {
        const SRebindCase& c = kRebindCases[i];
        SCOPED_TRACE(c.szWhat);
        IClassInfo* p = nullptr;
        m_pFactory->Create(&p, c.nId, 0);
        ASSERT_NE(p, nullptr);
        if (c.bRenamed) {
            EXPECT_NE(p, before[i].Get());
            EXPECT_STREQ(p->GetClassName(), "Renamed") << "built by the new factory";
        } else {
            EXPECT_EQ(p, before[i].Get());
        }
        p->Release();
    }
    // Only the kept instances of the first factory are left; new pairs come from the new factory,
    // and are cached.
    before.clear();
    EXPECT_EQ(m_pInner->m_nLive, 2);
    EXPECT_EQ(pNext->m_nLive, 2);
    const void* pNew = Request(1500);
    EXPECT_EQ(Request(1500), pNew);
    EXPECT_EQ(m_pInner->m_nCreated, 4);
    EXPECT_EQ(m_pFactory->GetKindCount(1500), 2);
    pNext->m_Renamed.insert(1500);
    TRef<IClassInfo> pOld1500 = Hold(1500);
    EXPECT_EQ(m_pFactory->Refresh(), 0);
    EXPECT_EQ(pNext->m_nRefreshes, 1) << "Refresh reaches the factory bound now";
    EXPECT_NE(Request(1500), pOld1500.Get());
}

TEST_F(CachingClassFactoryTest, NullInnerFactoryLetsEveryInstanceGo) {
    Request(1001);
    Request(2001);
    Request(1002, 1);
    EXPECT_EQ(m_pInner->m_nLive, 3);
    EXPECT_EQ(m_pFactory->SetInnerFactory(nullptr), 0);
    EXPECT_EQ(m_pInner->RefCount(), 1) << "the factory is released";
    IClassInfo* p = reinterpret_cast<IClassInfo*>(uintptr_t(1));
    EXPECT_EQ(m_pFactory->Create(&p, 1001, 0), nullptr);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(m_pFactory->GetCount(), 0);
    EXPECT_EQ(m_pFactory->Refresh(), 0);
    EXPECT_EQ(m_pInner->m_nRefreshes, 0);
    // The cache goes with the next flush, pinned instances included.
    EXPECT_EQ(m_pFactory->FlushPending(), 0);
    EXPECT_EQ(m_pInner->m_nLive, 0);

    // A factory set again is cached again, from scratch.
    EXPECT_EQ(m_pFactory->SetInnerFactory(m_pInner.Get()), 0);
    const int nCreated = m_pInner->m_nCreated;
    const void* pShared = Request(1001);
    const void* pPinned = Request(2001);
    EXPECT_EQ(Request(1001), pShared);
    EXPECT_EQ(Request(2001), pPinned);
    EXPECT_EQ(m_pInner->m_nCreated, nCreated + 2);
    m_pFactory = nullptr;
    EXPECT_EQ(m_pInner->m_nLive, 0);
}

// The kernel's caching factory skips its lookups for the table's classes that are never shared;
// the shared ones are still cached, and the unshared ones still built anew on each request.
TEST_F(CachingClassFactoryTest, KernelCachesByTheTablesShareModes) {
    struct SCase {
        const char* szWhat;
        InterfaceId nId;
        bool bShared;
    };
    const SCase kCases[] = {
        {"share mode 1 (string comparator)", IID_OrlimUStringComparator, true},
        {"share mode 1 (no-case comparator)", IID_OrlimUStringNoCaseComparator, true},
        {"share mode 0 (random numbers)", IID_OrlimRandom, false},
        {"no share mode (array)", IID_OrlimSmartArray, false},
        {"no share mode (hash bank)", IID_OrlimSmartHashBank, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IObject> p1 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(c.nId));
        TRef<IObject> p2 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(c.nId));
        ASSERT_TRUE(p1);
        ASSERT_TRUE(p2);
        EXPECT_EQ(p1.Get() == p2.Get(), c.bShared);
    }
}

// Another inner factory's classes say for themselves whether they are shared, even under an id
// whose table row has no share mode: only the table's own factory is taken at the table's word.
TEST_F(CachingClassFactoryTest, AnotherFactorysClassesAreCachedByTheirOwnShareMode) {
    ASSERT_TRUE(IsUnsharedClass(IID_OrlimInt64, 0));
    EXPECT_EQ(Request(IID_OrlimInt64, 0), Request(IID_OrlimInt64, 0));  // the probe's mode 1
    EXPECT_EQ(m_pInner->m_nCreated, 1);
}

TEST_F(CachingClassFactoryTest, KernelSharesItsServices) {
    struct SCase {
        const char* szWhat;
        InterfaceId nId;
    };
    // The string services that every string facade asks for on each call are one object each.
    // The number-text service is shared although its class has no share mode: the kernel keeps
    // it among its cached singletons.
    const SCase kCases[] = {
        {"string constructor", IID_OrlimStringConstructor},
        {"string converter", IID_OrlimStringConverter},
        {"number-text service", IID_StringNumber},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IObject> p1 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(c.nId));
        TRef<IObject> p2 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(c.nId));
        ASSERT_TRUE(p1);
        EXPECT_EQ(p1.Get(), p2.Get());
        EXPECT_EQ(p1->QueryInterface(c.nId), p1.Get()) << "the object answers its id";
    }
}

}  // namespace

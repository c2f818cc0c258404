// CachingClassFactoryTest.cpp: one instance per shared (id, kind), eviction, pinning and races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel/CachingClassFactory.h"
#include "kernel/tests/KernelFixture.h"

namespace {

// An instance of any (id, kind) with the share mode its factory gives it; counts the live ones.
class CProbeInstance final : public TObject<ISharedClassInfo> {
public:
    CProbeInstance(InterfaceId nId, int32_t nShareMode, bool bAnswers21, std::atomic<int>* pnLive)
        : m_nId(nId), m_nShareMode(nShareMode), m_bAnswers21(bAnswers21), m_pnLive(pnLive) {
        ++*m_pnLive;
    }
    ~CProbeInstance() override { --*m_pnLive; }
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == IID_ClassInfo || nId == m_nId) return Iface<ISharedClassInfo>();
        if (nId == IID_SharedClassInfo && m_bAnswers21) return Iface<ISharedClassInfo>();
        return nullptr;
    }
    int32_t GetImplementationNumber() override { return 1; }
    const char* GetClassName() override { return "Probe"; }
    InterfaceId GetCreationId() override { return m_nId; }
    int32_t GetShareMode() override { return m_nShareMode; }

private:
    InterfaceId m_nId;
    int32_t m_nShareMode;
    bool m_bAnswers21;
    std::atomic<int>* m_pnLive;
};

// A factory of probes: ids 1000-1999 are share mode 1, 2000-2999 mode 2, 3000-3999 mode 0 and
// 4000-4999 do not answer ISharedClassInfo; each id has two kinds. Counts its creations and can
// be slowed down to widen the window of a race.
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
        if (nKind >= 0 && nKind < GetKindCount(nId)) {
            ++m_nCreated;
            if (m_nDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_nDelayMs));
            const int32_t nMode = nId < 2000 ? 1 : nId < 3000 ? 2 : 0;
            p = new CProbeInstance(nId, nMode, nId < 4000, &m_nLive);
            p->AddRef();
        }
        if (ppOut) *ppOut = p;
        return p;
    }
    int32_t Refresh() override { return 0; }

    std::atomic<int> m_nCreated{0};
    std::atomic<int> m_nLive{0};
    int m_nDelayMs = 0;
};

class CachingClassFactoryTest : public KernelTest {
protected:
    void SetUp() override {
        m_pInner = TRef<CProbeFactory>(new CProbeFactory);
        m_pFactory = TRef<CCachingClassFactory>(new CCachingClassFactory);
        ASSERT_EQ(m_pFactory->SetInnerFactory(m_pInner.Get()), 0);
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

TEST_F(CachingClassFactoryTest, KernelSharesItsServices) {
    // The kernel's own caching factory: the string constructor is one object.
    TRef<IObject> p1 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(IID_OrlimStringConstructor));
    TRef<IObject> p2 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(IID_OrlimStringConstructor));
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1.Get(), p2.Get());
}

}  // namespace

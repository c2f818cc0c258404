// DelayedReleaseQueueTest.cpp: the delayed-release queue: hold times on the kernel clock, equal due
// times, holds released at the next run, disabling, and the kernel's tick driving it.
#include <gtest/gtest.h>

#include <functional>

#include "kernel/DelayedReleaseQueue.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/tests/KernelFixture.h"

namespace {

class ITracked : public IObject {
public:
    static constexpr InterfaceId kIid = 0x7FFF0002;
};

// Counts its destruction; an optional action runs in its destructor (to call the queue back).
class CTracked final : public TObject<ITracked> {
public:
    explicit CTracked(int* pnDestroyed, std::function<void()> onDestroy = nullptr)
        : m_pnDestroyed(pnDestroyed), m_OnDestroy(std::move(onDestroy)) {}
    ~CTracked() override {
        ++*m_pnDestroyed;
        if (m_OnDestroy) m_OnDestroy();
    }
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == ITracked::kIid || nId == IID_Object) ? Iface<ITracked>() : nullptr;
    }

private:
    int* m_pnDestroyed;
    std::function<void()> m_OnDestroy;
};

// A queue of its own per test, on a kernel whose clock stands still unless the test moves it, so
// due times are exact.
class DelayedReleaseQueueTest : public KernelTest {
protected:
    void SetUp() override {
        ASSERT_EQ(m_Kernel.Services().GetGlobalTimer()->SetSpeed(0), 0);
        m_nKernelRefsBefore = m_Kernel.SettledRefCount();
        m_pQueue = TRef<IDelayedRelease>::Adopt(static_cast<IDelayedRelease*>(CDelayedReleaseQueue::CreateBuiltin()));
        ASSERT_TRUE(m_pQueue);
    }
    void TearDown() override {
        m_pQueue = nullptr;
        // The queue, its containers and everything it held are gone.
        EXPECT_EQ(m_nKernelRefsBefore, m_Kernel.SettledRefCount());
    }
    // A tracked object whose only reference the queue takes over: the caller's goes at once.
    static IObject* Drop(TRef<ITracked> p) { return p.Get(); }
    void AdvanceMs(int64_t nMs) { m_Kernel.Advance(nMs * kTimeUnitsPerMs); }

    TRef<IDelayedRelease> m_pQueue;
    int32_t m_nKernelRefsBefore = 0;
};

TEST_F(DelayedReleaseQueueTest, KeptObjectLivesForItsHoldTime) {
    int nDestroyed = 0;
    {
        TRef<ITracked> p(new CTracked(&nDestroyed));
        EXPECT_EQ(m_pQueue->KeepAlive(p.Get(), 10000), 1);
    }
    EXPECT_EQ(nDestroyed, 0) << "the queue keeps the object after its caller let go";
    AdvanceMs(9999);
    EXPECT_EQ(m_pQueue->ProcessDue(), 0);
    EXPECT_EQ(nDestroyed, 0) << "not due before 10 s";
    AdvanceMs(2);
    EXPECT_EQ(m_pQueue->ProcessDue(), 0);
    EXPECT_EQ(nDestroyed, 1) << "destroyed by the first run after its hold time";
}

TEST_F(DelayedReleaseQueueTest, KeyEqualToNowIsNotYetDue) {
    int nDestroyed = 0;
    {
        TRef<ITracked> p(new CTracked(&nDestroyed));
        (void)m_pQueue->KeepAlive(p.Get(), 0);  // due exactly now: the clock stands still
    }
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 0);
    m_Kernel.Advance(1);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 1);
}

TEST_F(DelayedReleaseQueueTest, ObjectsDueAtTheSameTimeAreAllReleased) {
    // With the clock standing still every KeepAlive gets the same due time; none of them may
    // replace another and be kept for ever.
    int nDestroyed = 0;
    constexpr int kCount = 5;
    for (int i = 0; i < kCount; ++i) {
        TRef<ITracked> p(new CTracked(&nDestroyed));
        (void)m_pQueue->KeepAlive(p.Get(), 10000);
    }
    AdvanceMs(5000);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 0);
    AdvanceMs(5001);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, kCount);
}

TEST_F(DelayedReleaseQueueTest, DueTimesAreReleasedInTurn) {
    int nDestroyed = 0;
    struct SCase {
        int32_t nMs;
        int nDestroyedAfter;  // objects destroyed once the clock is past this one's due time
    };
    const SCase kCases[] = {{300, 1}, {100, 2}, {200, 2}};
    // Out of order on purpose: the bank orders them by due time. The 100-ms and 200-ms objects go
    // first; the 300-ms one last.
    for (const SCase& c : kCases) {
        TRef<ITracked> p(new CTracked(&nDestroyed));
        (void)m_pQueue->KeepAlive(p.Get(), c.nMs);
    }
    AdvanceMs(150);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 1);
    AdvanceMs(100);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 2);
    AdvanceMs(100);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 3);
}

TEST_F(DelayedReleaseQueueTest, ObjectKeptTwiceLivesUntilItsLaterDueTime) {
    int nDestroyed = 0;
    {
        TRef<ITracked> p(new CTracked(&nDestroyed));
        (void)m_pQueue->KeepAlive(p.Get(), 100);
        (void)m_pQueue->KeepAlive(p.Get(), 1000);
    }
    AdvanceMs(500);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 0) << "the later entry still keeps it";
    AdvanceMs(501);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 1);
}

TEST_F(DelayedReleaseQueueTest, NullObjectsAreIgnored) {
    EXPECT_EQ(m_pQueue->KeepAlive(nullptr, 10000), 1);
    EXPECT_EQ(m_pQueue->Hold(nullptr), 1);
    EXPECT_EQ(m_pQueue->ReleaseAtNextTick(nullptr), 1);
    EXPECT_EQ(m_pQueue->ProcessDue(), 0);
}

TEST_F(DelayedReleaseQueueTest, HoldThenReleaseAtNextTickGoesAtTheNextRun) {
    int nDestroyed = 0;
    {
        TRef<ITracked> p(new CTracked(&nDestroyed));
        EXPECT_EQ(m_pQueue->Hold(p.Get()), 0);
        EXPECT_EQ(m_pQueue->ReleaseAtNextTick(p.Get()), 1);
    }
    EXPECT_EQ(nDestroyed, 0);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 1) << "no clock movement is needed";
}

TEST_F(DelayedReleaseQueueTest, HoldWithoutReleaseKeepsTheObject) {
    int nDestroyed = 0;
    TRef<ITracked> p(new CTracked(&nDestroyed));
    EXPECT_EQ(m_pQueue->Hold(p.Get()), 0);
    EXPECT_EQ(p->RefCount(), 2);
    AdvanceMs(60000);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(p->RefCount(), 2) << "a hold has no due time";
    // Releasing it at the next tick drops every hold of it.
    (void)m_pQueue->Hold(p.Get());
    (void)m_pQueue->ReleaseAtNextTick(p.Get());
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(p->RefCount(), 1);
}

TEST_F(DelayedReleaseQueueTest, DisablingDropsHoldsButNotDueEntries) {
    int nDestroyed = 0;
    int nDueDestroyed = 0;
    {
        TRef<ITracked> pHeld(new CTracked(&nDestroyed));
        TRef<ITracked> pReleased(new CTracked(&nDestroyed));
        TRef<ITracked> pDue(new CTracked(&nDueDestroyed));
        (void)m_pQueue->Hold(pHeld.Get());
        (void)m_pQueue->ReleaseAtNextTick(pReleased.Get());
        (void)m_pQueue->KeepAlive(pDue.Get(), 1000);
    }
    EXPECT_EQ(m_pQueue->Enable(false), 0);
    EXPECT_EQ(nDestroyed, 2) << "held and release are cleared at once";
    EXPECT_EQ(nDueDestroyed, 0) << "due entries stay";

    // Disabled: new objects are left with their callers.
    TRef<ITracked> pLate(new CTracked(&nDestroyed));
    EXPECT_EQ(m_pQueue->KeepAlive(pLate.Get(), 10), 1);
    EXPECT_EQ(m_pQueue->Hold(pLate.Get()), 1);
    EXPECT_EQ(m_pQueue->ReleaseAtNextTick(pLate.Get()), 1);
    EXPECT_EQ(pLate->RefCount(), 1);

    AdvanceMs(1001);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDueDestroyed, 1) << "a due entry still goes when due";

    EXPECT_EQ(m_pQueue->Enable(true), 0);
    EXPECT_EQ(m_pQueue->Hold(pLate.Get()), 0);
    EXPECT_EQ(pLate->RefCount(), 2);
    // The queue goes while the counter it would write to is still alive.
    m_pQueue = nullptr;
    EXPECT_EQ(pLate->RefCount(), 1);
}

TEST_F(DelayedReleaseQueueTest, DestructorMayCallTheQueueAgain) {
    // Objects are destroyed outside the queue's lock, so a destructor may hand another object to
    // the queue; that one waits for its own hold time.
    int nDestroyed = 0;
    int nSecondDestroyed = 0;
    IDelayedRelease* pQueue = m_pQueue.Get();
    {
        TRef<ITracked> p(new CTracked(&nDestroyed, [&] {
            TRef<ITracked> pSecond(new CTracked(&nSecondDestroyed));
            (void)pQueue->KeepAlive(pSecond.Get(), 100);
            (void)pQueue->Hold(pSecond.Get());
        }));
        (void)m_pQueue->Hold(p.Get());
        (void)m_pQueue->ReleaseAtNextTick(p.Get());
    }
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nDestroyed, 1);
    EXPECT_EQ(nSecondDestroyed, 0);
    AdvanceMs(101);
    (void)m_pQueue->ProcessDue();
    EXPECT_EQ(nSecondDestroyed, 1);
}

// ---- the kernel's queue ------------------------------------------------------------------------

using KernelDelayedReleaseTest = KernelTest;

TEST_F(KernelDelayedReleaseTest, KernelBuildsTheQueueAtInit) {
    TRef<IDelayedRelease> pQueue;
    CreateInstanceById(pQueue);
    ASSERT_TRUE(pQueue);
    EXPECT_EQ(pQueue->QueryInterface(IID_DelayedRelease), pQueue.Get());
    EXPECT_EQ(pQueue->QueryInterface(IID_Object), pQueue.Get());
    TRef<IDelayedRelease> pAgain;
    CreateInstanceById(pAgain);
    EXPECT_EQ(pAgain.Get(), pQueue.Get()) << "one queue per kernel";
}

TEST_F(KernelDelayedReleaseTest, KernelTickReleasesWhatIsDue) {
    ASSERT_EQ(m_Kernel.Services().GetGlobalTimer()->SetSpeed(0), 0);
    TRef<IDelayedRelease> pQueue;
    CreateInstanceById(pQueue);
    ASSERT_TRUE(pQueue);
    int nDestroyed = 0;
    {
        TRef<ITracked> p(new CTracked(&nDestroyed));
        (void)pQueue->KeepAlive(p.Get(), 10000);
    }
    m_Kernel.Advance(5 * kTimeUnitsPerSecond);
    m_Kernel.Services().Tick();
    EXPECT_EQ(nDestroyed, 0);
    m_Kernel.Advance(6 * kTimeUnitsPerSecond);
    m_Kernel.Services().Tick();
    EXPECT_EQ(nDestroyed, 1) << "the tick after the hold time released it";
}

TEST_F(KernelDelayedReleaseTest, ReleaseAtNextTickMakesTheNextTickRunTheQueue) {
    ASSERT_EQ(m_Kernel.Services().GetGlobalTimer()->SetSpeed(0), 0);
    TRef<IDelayedRelease> pQueue;
    CreateInstanceById(pQueue);
    ASSERT_TRUE(pQueue);
    m_Kernel.Advance(5 * kTimeUnitsPerSecond);
    m_Kernel.Services().Tick();  // runs the queue; the next run is 4 s away
    int nDestroyed = 0;
    {
        TRef<ITracked> p(new CTracked(&nDestroyed));
        (void)pQueue->Hold(p.Get());
        (void)pQueue->ReleaseAtNextTick(p.Get());
    }
    m_Kernel.Advance(1);
    m_Kernel.Services().Tick();
    EXPECT_EQ(nDestroyed, 1) << "the request made this tick run the queue";
}

TEST_F(KernelDelayedReleaseTest, ShutdownDropsHeldObjects) {
    TRef<IDelayedRelease> pQueue;
    CreateInstanceById(pQueue);
    ASSERT_TRUE(pQueue);
    int nDestroyed = 0;
    {
        TRef<ITracked> p(new CTracked(&nDestroyed));
        (void)pQueue->Hold(p.Get());
    }
    pQueue = nullptr;
    EXPECT_EQ(m_Kernel.Shutdown(), 0);
    EXPECT_EQ(nDestroyed, 1);
}

}  // namespace

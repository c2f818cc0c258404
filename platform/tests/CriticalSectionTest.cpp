// CriticalSectionTest.cpp: re-entry, try-lock, the holder query and mutual exclusion under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/AutoResetEvent.h"
#include "platform/CriticalSection.h"
#include "platform/XResult.h"

namespace {

// Runs fn on another thread and returns what it returned.
template <typename Fn>
bool OnOtherThread(Fn fn) {
    bool bResult = false;
    std::thread t([&] { bResult = fn(); });
    t.join();
    return bResult;
}

}  // namespace

TEST(CriticalSectionTest, HolderEntersAgainAndMustLeaveAsOften) {
    CCriticalSection cs;
    EXPECT_FALSE(cs.IsHeldByCurrentThread());
    cs.Enter();
    cs.Enter();
    ASSERT_TRUE(cs.TryEnter());  // a third entry through the try path
    EXPECT_TRUE(cs.IsHeldByCurrentThread());
    EXPECT_FALSE(OnOtherThread([&] { return cs.IsHeldByCurrentThread(); }));
    for (int nLeft = 3; nLeft > 0; --nLeft) {
        // Still held while any entry is open: another thread cannot take it.
        EXPECT_FALSE(OnOtherThread([&] { return cs.TryEnter(); })) << nLeft << " entries open";
        cs.Leave();
    }
    EXPECT_FALSE(cs.IsHeldByCurrentThread());
    // Free now: another thread takes it and gives it back.
    EXPECT_TRUE(OnOtherThread([&] {
        if (!cs.TryEnter()) return false;
        const bool bHeld = cs.IsHeldByCurrentThread();
        cs.Leave();
        return bHeld;
    }));
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
}

TEST(CriticalSectionTest, TryEnterNeverWaits) {
    CCriticalSection cs;
    CAutoResetEvent held, release;
    std::thread holder([&] {
        CAutoLock lock(cs);
        (void)held.Set();
        (void)release.Wait(10000);
    });
    ASSERT_EQ(XRES_OK, held.Wait(10000));
    const auto tStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(cs.TryEnter());
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(2));
    EXPECT_FALSE(cs.IsHeldByCurrentThread());
    (void)release.Set();
    holder.join();
    ASSERT_TRUE(cs.TryEnter());
    cs.Leave();
}

TEST(CriticalSectionTest, GuardsLeaveOnScopeEndAndUnlockReenters) {
    CCriticalSection cs;
    {
        CAutoLock outer(cs);
        {
            CAutoLock inner(cs);
            EXPECT_TRUE(cs.IsHeldByCurrentThread());
        }
        EXPECT_TRUE(cs.IsHeldByCurrentThread());
        {
            CAutoUnlock unlock(cs);
            EXPECT_FALSE(cs.IsHeldByCurrentThread());
            EXPECT_TRUE(OnOtherThread([&] {
                if (!cs.TryEnter()) return false;
                cs.Leave();
                return true;
            }));
        }
        EXPECT_TRUE(cs.IsHeldByCurrentThread());
    }
    EXPECT_FALSE(cs.IsHeldByCurrentThread());
}

TEST(CriticalSectionTest, ThreadsTakeTurnsUnderContention) {
    // Short sections that nest, so the spin path, the sleep path and re-entry all run; a plain
    // counter and an occupancy count show any overlap.
    CCriticalSection cs;
    constexpr int kThreads = 6;
    constexpr int kRounds = 40000;
    int64_t nCounter = 0;  // guarded by cs
    std::atomic<int> nInside{0};
    std::atomic<int> nOverlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                CAutoLock lock(cs);
                if (nInside.fetch_add(1) != 0) ++nOverlaps;
                {
                    CAutoLock again(cs);
                    ++nCounter;
                }
                // Now and then a holder stays long enough for the others to go to sleep.
                if (i % 5000 == t) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                nInside.fetch_sub(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(nOverlaps.load(), 0);
    EXPECT_EQ(nCounter, int64_t(kThreads) * kRounds);
    EXPECT_FALSE(cs.IsHeldByCurrentThread());
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
}

TEST(CriticalSectionTest, SleepingWaiterIsWokenByTheLastLeave) {
    CCriticalSection cs;
    std::atomic<bool> bEntered{false};
    cs.Enter();
    cs.Enter();
    std::thread waiter([&] {
        CAutoLock lock(cs);
        bEntered = true;
    });
    // Long past the spin: the waiter is asleep by now, and the first Leave must not wake it in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cs.Leave();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(bEntered.load());
    cs.Leave();
    waiter.join();  // returns only if the last Leave woke it
    EXPECT_TRUE(bEntered.load());
}

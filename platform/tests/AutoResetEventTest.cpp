// AutoResetEventTest.cpp: the auto-reset event: signal state, time-outs and one waiter per Set.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/AutoResetEvent.h"
#include "platform/MonotonicClock.h"
#include "platform/XResult.h"

namespace {

int64_t ElapsedMsSince(int64_t nStartCounter) {
    return (CMonotonicClock::Counter() - nStartCounter) / (CMonotonicClock::Frequency() / 1000);
}

TEST(AutoResetEventTest, NewEventIsNotSignalled) {
    CAutoResetEvent event;
    EXPECT_EQ(XRES_TIMEOUT, event.Wait(0));
}

TEST(AutoResetEventTest, SetBeforeWaitLetsOneWaitThroughAndResets) {
    CAutoResetEvent event;
    ASSERT_EQ(XRES_OK, event.Set());
    EXPECT_EQ(XRES_OK, event.Wait(0));
    EXPECT_EQ(XRES_TIMEOUT, event.Wait(0));
}

TEST(AutoResetEventTest, SeveralSetsBeforeAWaitCountAsOne) {
    CAutoResetEvent event;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(XRES_OK, event.Set());
    EXPECT_EQ(XRES_OK, event.Wait(0));
    EXPECT_EQ(XRES_TIMEOUT, event.Wait(0));
}

TEST(AutoResetEventTest, TimedWaitRunsOutAfterItsTime) {
    CAutoResetEvent event;
    const int64_t nStart = CMonotonicClock::Counter();
    EXPECT_EQ(XRES_TIMEOUT, event.Wait(60));
    const int64_t nMs = ElapsedMsSince(nStart);
    EXPECT_GE(nMs, 59);
    EXPECT_LT(nMs, 5000);
}

TEST(AutoResetEventTest, SetFromAnotherThreadEndsAWaitWithoutLimit) {
    CAutoResetEvent event;
    std::thread setter([&event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)event.Set();
    });
    EXPECT_EQ(XRES_OK, event.Wait(-1));
    setter.join();
    EXPECT_EQ(XRES_TIMEOUT, event.Wait(0));
}

TEST(AutoResetEventTest, OneSetReleasesExactlyOneOfTwoWaiters) {
    CAutoResetEvent event;
    CAutoResetEvent done;  // each released waiter reports here
    std::atomic<int32_t> nReleased{0};
    std::atomic<int32_t> nWaiting{0};
    auto waiter = [&] {
        ++nWaiting;
        if (event.Wait(10000) == XRES_OK) {
            ++nReleased;
            (void)done.Set();
        }
    };
    std::thread a(waiter);
    std::thread b(waiter);
    // Both must be inside Wait (or about to enter it; a Set before that is kept for them anyway).
    while (nWaiting.load() < 2) std::this_thread::yield();
    ASSERT_EQ(XRES_OK, event.Set());
    ASSERT_EQ(XRES_OK, done.Wait(5000));
    // The second waiter stays blocked: the event reset itself for it.
    EXPECT_EQ(XRES_TIMEOUT, done.Wait(100));
    EXPECT_EQ(1, nReleased.load());
    ASSERT_EQ(XRES_OK, event.Set());
    ASSERT_EQ(XRES_OK, done.Wait(5000));
    a.join();
    b.join();
    EXPECT_EQ(2, nReleased.load());
}

TEST(AutoResetEventTest, TwoEventsAreIndependent) {
    CAutoResetEvent first;
    CAutoResetEvent second;
    ASSERT_EQ(XRES_OK, first.Set());
    EXPECT_EQ(XRES_TIMEOUT, second.Wait(0));
    EXPECT_EQ(XRES_OK, first.Wait(0));
}

}  // namespace

// MonotonicClockTest.cpp: the monotonic counters' unit and direction.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/MonotonicClock.h"

namespace {

TEST(MonotonicClockTest, FrequencyIsNanoseconds) { EXPECT_EQ(1000000000, CMonotonicClock::Frequency()); }

TEST(MonotonicClockTest, CounterNeverGoesBack) {
    int64_t nLast = CMonotonicClock::Counter();
    for (int i = 0; i < 100000; ++i) {
        const int64_t nNow = CMonotonicClock::Counter();
        ASSERT_GE(nNow, nLast);
        nLast = nNow;
    }
}

TEST(MonotonicClockTest, CounterFollowsRealTime) {
    const int64_t nStart = CMonotonicClock::Counter();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t nElapsed = CMonotonicClock::Counter() - nStart;
    EXPECT_GE(nElapsed, 30 * 1000000LL);
    EXPECT_LT(nElapsed, 5LL * 1000000000LL);
}

// The coarse counter is the same clock as the scheduler tick saw it: never back, never ahead of
// the fine one, and it moves on within a tick.
TEST(MonotonicClockTest, CoarseCounterTrailsTheCounterAndMovesOn) {
    int64_t nLast = CMonotonicClock::CoarseCounter();
    for (int i = 0; i < 100000; ++i) {
        const int64_t nCoarse = CMonotonicClock::CoarseCounter();
        ASSERT_GE(nCoarse, nLast);
        ASSERT_LE(nCoarse, CMonotonicClock::Counter());
        nLast = nCoarse;
    }
    const int64_t nStart = CMonotonicClock::CoarseCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GT(CMonotonicClock::CoarseCounter(), nStart);
}

}  // namespace

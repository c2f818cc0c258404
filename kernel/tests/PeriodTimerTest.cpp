// PeriodTimerTest.cpp: tests of CPeriodTimer and the time conversions.
#include "kernel/PeriodTimer.h"

#include <gtest/gtest.h>

#include <climits>

#include "kernel/tests/FakeServices.h"

namespace {

constexpr Time100ns kSecond = kTimeUnitsPerSecond;
constexpr Time100ns kTenDays = 8640000000000LL;

// A fake kernel whose clock stands still at a known time until the test moves it.
class PeriodTimerTest : public testing::Test {
protected:
    PeriodTimerTest() { Services().SetTime(1000 * kSecond); }
    CFakeServices& Services() { return m_Scope.Services(); }

    CFakeServicesScope m_Scope;
};

TEST_F(PeriodTimerTest, NewTimerIsElapsedAtFirstTestWhateverThePeriod) {
    for (Time100ns tPeriod : {Time100ns(0), kSecond, kTenDays, Time100ns(INT64_MAX)}) {
        SCOPED_TRACE(tPeriod);
        CPeriodTimer timer;
        Time100ns tElapsed = 0, tDue = 0;
        EXPECT_TRUE(timer.IsElapsed(tPeriod, false, &tElapsed, &tDue));
        EXPECT_EQ(TIME_UNSET, tElapsed);
        EXPECT_EQ(TIME_UNSET, tDue);
        EXPECT_EQ(TIME_UNSET, timer.m_tStart);  // no restart asked: still never started
    }
}

TEST_F(PeriodTimerTest, FirstTestWithRestartStartsTheTimer) {
    CPeriodTimer timer;
    EXPECT_TRUE(timer.IsElapsed(10 * kSecond, true));
    EXPECT_EQ(1000 * kSecond, timer.m_tStart);
    EXPECT_FALSE(timer.IsElapsed(10 * kSecond, true));
    Services().Advance(10 * kSecond);
    EXPECT_TRUE(timer.IsElapsed(10 * kSecond, true));
    EXPECT_EQ(1010 * kSecond, timer.m_tStart);
}

TEST_F(PeriodTimerTest, RestartedThreeSecondsAgoAgainstTenSeconds) {
    CPeriodTimer timer;
    EXPECT_EQ(1000 * kSecond, timer.Restart(0));
    Services().Advance(3 * kSecond);
    Time100ns tElapsed = 0, tDue = 0;
    EXPECT_FALSE(timer.IsElapsed(10 * kSecond, true, &tElapsed, &tDue));
    EXPECT_EQ(30000000, tElapsed);
    EXPECT_EQ(70000000, tDue);
    EXPECT_EQ(1000 * kSecond, timer.m_tStart);  // a failed test never restarts
    EXPECT_EQ(70000000, timer.GetTimeToDue(10 * kSecond));
}

TEST_F(PeriodTimerTest, TimeToDueGoesNegativeOnceDue) {
    CPeriodTimer timer;
    timer.Restart(0);
    Services().Advance(12 * kSecond);
    Time100ns tDue = 0;
    EXPECT_TRUE(timer.IsElapsed(10 * kSecond, false, nullptr, &tDue));
    EXPECT_EQ(-2 * kSecond, tDue);
}

TEST_F(PeriodTimerTest, ExtraLengthensEveryPeriod) {
    CPeriodTimer timer;
    timer.m_tExtra = 5 * kSecond;
    timer.Restart(0);
    Services().Advance(12 * kSecond);
    Time100ns tDue = 0;
    EXPECT_FALSE(timer.IsElapsed(10 * kSecond, false, nullptr, &tDue));
    EXPECT_EQ(3 * kSecond, tDue);
    Services().Advance(3 * kSecond);
    EXPECT_TRUE(timer.IsElapsed(10 * kSecond, false));
}

TEST_F(PeriodTimerTest, NegativeExtraDisablesAndWritesNothing) {
    CPeriodTimer timer;
    timer.m_tExtra = -1;
    Time100ns tElapsed = 42, tDue = 43;
    EXPECT_FALSE(timer.IsElapsed(0, true, &tElapsed, &tDue));
    EXPECT_EQ(42, tElapsed);
    EXPECT_EQ(43, tDue);
    EXPECT_EQ(TIME_UNSET, timer.m_tStart);
    Services().Advance(kTenDays);
    EXPECT_FALSE(timer.IsElapsed(0, false));
}

TEST_F(PeriodTimerTest, BackdatedRestartPassesAnyPeriodBelowTenDays) {
    CPeriodTimer timer;
    EXPECT_EQ(1000 * kSecond - kTenDays, timer.Restart(kTenDays));
    EXPECT_TRUE(timer.IsElapsed(kTenDays - 1, false));
    EXPECT_TRUE(timer.IsElapsed(kSecond, false));
    EXPECT_TRUE(timer.IsElapsed(kTenDays, false));
    EXPECT_FALSE(timer.IsElapsed(kTenDays + 1, false));
}

TEST_F(PeriodTimerTest, StartInTheFutureCountsByMagnitude) {
    CPeriodTimer timer;
    timer.Restart(-5 * kSecond);  // start 5 s ahead of the clock
    Time100ns tElapsed = 0;
    EXPECT_TRUE(timer.IsElapsed(5 * kSecond, false, &tElapsed));
    EXPECT_EQ(5 * kSecond, tElapsed);
    EXPECT_FALSE(timer.IsElapsed(6 * kSecond, false));
}

TEST_F(PeriodTimerTest, HugePeriodNeverElapsesAndDoesNotWrap) {
    CPeriodTimer timer;
    timer.m_tExtra = kSecond;
    timer.Restart(0);
    Services().Advance(kTenDays);
    // INT64_MAX + extra would wrap to a negative period and pass at once.
    EXPECT_FALSE(timer.IsElapsed(INT64_MAX, false));
    EXPECT_GT(timer.GetTimeToDue(INT64_MAX), 0);
}

TEST_F(PeriodTimerTest, GetTimeToDueOfANeverStartedTimerIsUnset) {
    CPeriodTimer timer;
    EXPECT_EQ(TIME_UNSET, timer.GetTimeToDue(kSecond));
}

TEST_F(PeriodTimerTest, GetElapsedRestartsWhenAsked) {
    CPeriodTimer timer;
    EXPECT_EQ(TIME_UNSET, timer.GetElapsed(false));
    EXPECT_EQ(TIME_UNSET, timer.m_tStart);
    EXPECT_EQ(TIME_UNSET, timer.GetElapsed(true));  // starts it
    Services().Advance(2 * kSecond);
    EXPECT_EQ(2 * kSecond, timer.GetElapsed(true));
    Services().Advance(kSecond);
    EXPECT_EQ(kSecond, timer.GetElapsed(false));
    EXPECT_EQ(kSecond, timer.GetElapsed(false));
}

TEST_F(PeriodTimerTest, SleepUntilElapsed) {
    struct Case {
        const char* szWhat;
        bool bStart;
        Time100ns tAdvance;
        int32_t nPeriodMs, nMinMs, nMaxMs;
        bool bExpected;
        int64_t nSleptMs;
    };
    const Case kCases[] = {
        {"not yet due: no sleep", true, 500 * kTimeUnitsPerMs, 1000, 10, 100, false, 0},
        {"due: sleeps the elapsed time capped by max", true, 1500 * kTimeUnitsPerMs, 1000, 10, 100, true, 100},
        {"due: sleeps the elapsed time between min and max", true, 50 * kTimeUnitsPerMs, 20, 10, 100, true, 50},
        {"due: at least min", true, 5 * kTimeUnitsPerMs, 1, 10, 100, true, 10},
        {"never started sleeps min", false, 0, 1000, 10, 100, true, 10},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CPeriodTimer timer;
        if (c.bStart) timer.Restart(0);
        Services().Advance(c.tAdvance);
        const int64_t nSleptBefore = Services().m_nSleptMs;
        EXPECT_EQ(c.bExpected, timer.SleepUntilElapsed(c.nPeriodMs, c.nMinMs, c.nMaxMs));
        EXPECT_EQ(c.nSleptMs, Services().m_nSleptMs - nSleptBefore);
        // A sleep restarts the timer at the clock after the sleep.
        if (c.bExpected) {
            EXPECT_EQ(Services().GetTime(), timer.m_tStart);
        }
    }
}

TEST(PeriodTimerConversionTest, TimeToMsIntSaturates) {
    struct Case {
        Time100ns t;
        int32_t nExpected;
    };
    const Case kCases[] = {
        {21474836470000LL, INT32_MAX},
        {21474836469999LL, 2147483646},
        {-21474836470000LL, -2147483647},
        {-21474836470001LL, INT32_MIN},
        {-15000, -1},  // truncates toward zero
        {15000, 1},
        {0, 0},
        {TIME_UNSET, INT32_MIN},
        {INT64_MAX, INT32_MAX},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(c.nExpected, TimeToMsInt(c.t));
    }
}

TEST(PeriodTimerConversionTest, UnitConversionsTruncate) {
    EXPECT_EQ(1, TimeToMinutes(1199999999));
    EXPECT_EQ(2, TimeToMinutes(1200000000));
    EXPECT_EQ(0, TimeToHours(35999999999LL));
    EXPECT_EQ(1, TimeToHours(36000000000LL));
    EXPECT_EQ(-1, TimeToSeconds(-19999999));
    EXPECT_EQ(123, TimeToMs(1239999));
    EXPECT_EQ(int64_t(1) << 40, TimeToMs((int64_t(1) << 40) * 10000));
}

TEST(PeriodTimerConversionTest, FrameAndUnitConversions) {
    struct Case {
        const char* szWhat;
        int32_t nCount, nNum, nDen;
        Time100ns tExpected;
    };
    const Case kCases[] = {
        {"25 fps", 25, 25, 1, kSecond},
        {"NTSC", 30000, 30000, 1001, 1001 * kSecond},
        {"one NTSC frame", 1, 30000, 1001, 333666},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.tExpected, FramesToTime(c.nCount, c.nNum, c.nDen));
        EXPECT_EQ(c.nCount, TimeToFrames(c.tExpected + 1, c.nNum, c.nDen));
    }
    EXPECT_EQ(kSecond, UnitsToTime(48000, 48000));
    EXPECT_EQ(208, UnitsToTime(1, 48000));
    EXPECT_EQ(48000, TimeToUnits(kSecond, 48000));
    // About 32 years at 48 kHz: the product t x rate needs more than 64 bits.
    EXPECT_EQ(48000000000000LL, TimeToUnits(10000000000000000LL, 48000));
    EXPECT_EQ(-48000, TimeToUnits(-kSecond, 48000));
}

TEST(PeriodTimerConversionTest, TimerWithoutAKernelReadsTimeZero) {
    IOrlimServices* pSaved = g_pServices;
    g_pServices = nullptr;
    CPeriodTimer timer;
    EXPECT_EQ(0, timer.Restart(0));
    EXPECT_TRUE(timer.IsElapsed(0, false));
    EXPECT_FALSE(timer.IsElapsed(1, false));
    g_pServices = pSaved;
}

}  // namespace

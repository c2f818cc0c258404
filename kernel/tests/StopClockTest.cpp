// StopClockTest.cpp: the stop clock names the phases that took long, in the order they ran, and
// the one under way; marks outside a stop count for nothing.
#include "kernel/StopClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

class StopClockTest : public testing::Test {
protected:
    void SetUp() override { stopclock::Reset(); }
    void TearDown() override { stopclock::Reset(); }
    static void SleepMs(int nMs) { std::this_thread::sleep_for(std::chrono::milliseconds(nMs)); }
};

TEST_F(StopClockTest, NamesTheSlowPhasesInTheOrderTheyRan) {
    stopclock::Mark("before the stop");  // no stop under way: not counted
    EXPECT_EQ(-1, stopclock::ElapsedMs());
    EXPECT_EQ("", stopclock::SlowPhases(0, 0));
    stopclock::Begin();
    EXPECT_TRUE(stopclock::Running());
    SleepMs(40);
    stopclock::Mark("servers stopped");
    SleepMs(40);
    stopclock::Mark("log saved");
    const std::string text = stopclock::SlowPhases(50, 30);
    EXPECT_EQ(0u, text.rfind("Stop took ", 0)) << text;
    const size_t nServers = text.find("servers stopped ");
    const size_t nLog = text.find("log saved ");
    ASSERT_NE(std::string::npos, nServers) << text;
    ASSERT_NE(std::string::npos, nLog) << text;
    EXPECT_LT(nServers, nLog) << text;
    EXPECT_EQ(std::string::npos, text.find("before the stop")) << text;
    EXPECT_GE(stopclock::ElapsedMs(), 80);
}

TEST_F(StopClockTest, AQuickStopIsNotReported) {
    stopclock::Begin();
    stopclock::Mark("servers stopped");
    // A report threshold no stop here reaches.
    EXPECT_EQ("", stopclock::SlowPhases(600000, 0));
}

TEST_F(StopClockTest, ThePhaseUnderWayIsNamedAfterTheLastMark) {
    stopclock::Begin();
    stopclock::Mark("servers stopped");
    SleepMs(40);
    const std::string text = stopclock::SlowPhases(0, 30);
    EXPECT_NE(std::string::npos, text.find("after servers stopped ")) << text;
}

// A stop that did not end names every phase, quick ones too: the phase under way follows the last
// mark, and only the marks before it say which server or component made it.
TEST_F(StopClockTest, AllPhasesNamesEveryPhaseAndTheOneUnderWay) {
    EXPECT_EQ("", stopclock::AllPhases());
    stopclock::Begin();
    stopclock::Mark("admin server stopped");
    stopclock::Mark("components stopping");
    SleepMs(40);
    const std::string text = stopclock::AllPhases();
    EXPECT_EQ(0u, text.rfind("Stop took ", 0)) << text;
    const size_t nAdmin = text.find("phases: admin server stopped ");
    const size_t nComponents = text.find(", components stopping ");
    const size_t nUnderWay = text.find(", after components stopping ");
    ASSERT_NE(std::string::npos, nAdmin) << text;
    ASSERT_NE(std::string::npos, nComponents) << text;
    ASSERT_NE(std::string::npos, nUnderWay) << text;
    EXPECT_LT(nAdmin, nComponents) << text;
    EXPECT_LT(nComponents, nUnderWay) << text;
}

TEST_F(StopClockTest, OnlyTheFirstBeginCounts) {
    stopclock::Begin();
    SleepMs(40);
    stopclock::Begin();  // a second Ctrl+C while the first is handled
    EXPECT_GE(stopclock::ElapsedMs(), 40);
}

}  // namespace

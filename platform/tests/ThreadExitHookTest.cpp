// ThreadExitHookTest.cpp: the routine runs on ending threads that armed the hook, with their value.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/XResult.h"
#include "platform/ThreadExitHook.h"

namespace {

std::atomic<int> g_nCalls{0};
std::atomic<void*> g_pLastValue{nullptr};
std::atomic<int> g_nRearms{0};

void CountExit(void* pValue) {
    g_nCalls.fetch_add(1);
    g_pLastValue.store(pValue);
}

CThreadExitHook* g_pRearmingHook = nullptr;

// Arms the hook again once from inside the routine.
void RearmOnce(void* pValue) {
    g_nCalls.fetch_add(1);
    g_pLastValue.store(pValue);
    if (g_nRearms.fetch_add(1) == 0) (void)g_pRearmingHook->Arm(&g_nRearms);
}

class ThreadExitHookTest : public testing::Test {
protected:
    void SetUp() override {
        g_nCalls = 0;
        g_pLastValue = nullptr;
        g_nRearms = 0;
    }
};

}  // namespace

TEST_F(ThreadExitHookTest, RunsWithTheThreadsValueWhenItEnds) {
    CThreadExitHook hook(&CountExit);
    ASSERT_TRUE(hook.IsValid());
    int nMark = 0;
    std::thread t([&] {
        ASSERT_EQ(XRES_OK, hook.Arm(&nMark));
        EXPECT_EQ(&nMark, hook.Value());
        EXPECT_EQ(0, g_nCalls.load());  // not before the thread ends
    });
    t.join();  // the routine has run once join returns
    EXPECT_EQ(1, g_nCalls.load());
    EXPECT_EQ(&nMark, g_pLastValue.load());
    // The arming thread's value is its own: this thread never armed.
    EXPECT_EQ(nullptr, hook.Value());
}

TEST_F(ThreadExitHookTest, ThreadsThatNeverArmedOrDisarmedAreLeftAlone) {
    CThreadExitHook hook(&CountExit);
    int nMark = 0;
    std::thread never([] {});
    never.join();
    std::thread disarmed([&] {
        ASSERT_EQ(XRES_OK, hook.Arm(&nMark));
        ASSERT_EQ(XRES_OK, hook.Arm(nullptr));
    });
    disarmed.join();
    EXPECT_EQ(0, g_nCalls.load());
}

TEST_F(ThreadExitHookTest, EachThreadGetsItsOwnValue) {
    CThreadExitHook hook(&CountExit);
    int marks[4] = {};
    for (int& nMark : marks) {
        std::thread t([&] { ASSERT_EQ(XRES_OK, hook.Arm(&nMark)); });
        t.join();
        EXPECT_EQ(&nMark, g_pLastValue.load());
    }
    EXPECT_EQ(4, g_nCalls.load());
}

TEST_F(ThreadExitHookTest, ArmingAgainFromTheRoutineRunsItAgain) {
    CThreadExitHook hook(&RearmOnce);
    g_pRearmingHook = &hook;
    int nMark = 0;
    std::thread t([&] { ASSERT_EQ(XRES_OK, hook.Arm(&nMark)); });
    t.join();
    EXPECT_EQ(2, g_nCalls.load());
    EXPECT_EQ(static_cast<void*>(&g_nRearms), g_pLastValue.load());
    g_pRearmingHook = nullptr;
}

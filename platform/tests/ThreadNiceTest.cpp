// ThreadNiceTest.cpp: the priority-index table and per-thread nice values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/OsThread.h"
#include "platform/ThreadNice.h"
#include "platform/XResult.h"

namespace {

TEST(ThreadNiceTest, IndexesMapToNiceValues) {
    const int32_t kExpected[CThreadNice::kIndexCount] = {19, 10, 5, 0, -5, -10, -20};
    for (int32_t i = 0; i < CThreadNice::kIndexCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kExpected[i], CThreadNice::NiceForIndex(i));
        // Every table value maps back to its own index.
        EXPECT_EQ(i, CThreadNice::IndexForNice(kExpected[i]));
    }
}

struct NiceCase {
    const char* szWhat;
    int32_t nNice;
    int32_t nIndex;
};

const NiceCase kNiceCases[] = {
    // Between two table values the higher priority (the lower nice value) wins.
    {"between below normal and normal", 3, 3},
    {"between lowest and below normal", 7, 2},
    {"between idle and lowest", 12, 1},
    {"between above normal and highest", -7, 5},
    {"just above time critical's value", -19, 6},
    // The edges of the nice range.
    {"nicest possible", 19, 0},
    {"least nice possible", -20, 6},
    {"below the table", -25, 6},
};

TEST(ThreadNiceTest, NiceValuesMapToTheFirstIndexNotBelowThem) {
    for (const NiceCase& c : kNiceCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nIndex, CThreadNice::IndexForNice(c.nNice));
    }
}

TEST(ThreadNiceTest, OutOfRangeIndexMeansNormal) {
    EXPECT_EQ(0, CThreadNice::NiceForIndex(-1));
    EXPECT_EQ(0, CThreadNice::NiceForIndex(7));
}

// Raising the nice value is always allowed; the change stays with the one thread.
TEST(ThreadNiceTest, SetCurrentChangesOnlyTheCallingThread) {
    int32_t nMainBefore = 0;
    ASSERT_EQ(XRES_OK, CThreadNice::GetCurrent(&nMainBefore));
    int32_t nSetResult = XRES_FAIL;
    int32_t nReadBack = -100;
    std::thread worker([&] {
        int32_t nStart = 0;
        if (CThreadNice::GetCurrent(&nStart) < 0) return;
        nSetResult = CThreadNice::SetCurrent(nStart < 15 ? 15 : 19);
        (void)CThreadNice::GetCurrent(&nReadBack);
    });
    worker.join();
    EXPECT_EQ(XRES_OK, nSetResult);
    EXPECT_GE(nReadBack, 15);
    int32_t nMainAfter = 0;
    ASSERT_EQ(XRES_OK, CThreadNice::GetCurrent(&nMainAfter));
    EXPECT_EQ(nMainBefore, nMainAfter);
}

TEST(ThreadNiceTest, SetAndGetByThreadId) {
    uint32_t nId = 0;
    int32_t nRead = -100;
    std::atomic<bool> bDone{false};
    std::atomic<bool> bIdKnown{false};
    std::thread worker([&] {
        nId = COsThread::CurrentThreadId();
        bIdKnown = true;
        while (!bDone.load()) std::this_thread::yield();
    });
    while (!bIdKnown.load()) std::this_thread::yield();
    int32_t nStart = 0;
    EXPECT_EQ(XRES_OK, CThreadNice::Get(nId, &nStart));
    const int32_t nTarget = nStart < 18 ? 18 : 19;  // only ever raised: needs no privilege
    EXPECT_EQ(XRES_OK, CThreadNice::Set(nId, nTarget));
    EXPECT_EQ(XRES_OK, CThreadNice::Get(nId, &nRead));
    bDone = true;
    worker.join();
    EXPECT_EQ(nTarget, nRead);
}

TEST(ThreadNiceTest, UnknownThreadIdFails) {
    // Thread ids never reach 2^30 on Linux (pid_max is at most 2^22).
    int32_t nNice = 0;
    EXPECT_EQ(XRES_FAIL, CThreadNice::Get(0x40000000u, &nNice));
    EXPECT_EQ(XRES_FAIL, CThreadNice::Set(0x40000000u, 0));
    EXPECT_EQ(XRES_INVALIDARG, CThreadNice::Get(COsThread::CurrentThreadId(), nullptr));
}

// Lowering the nice value needs privilege (root in CI); elsewhere the refusal is the result.
TEST(ThreadNiceTest, LoweringNiceWorksWithPrivilegeOrFailsCleanly) {
    int32_t nResult = XRES_FAIL;
    int32_t nRead = 100;
    std::thread worker([&] {
        nResult = CThreadNice::SetCurrent(-20);
        (void)CThreadNice::GetCurrent(&nRead);
    });
    worker.join();
    if (nResult == XRES_OK) {
        EXPECT_EQ(-20, nRead);
    } else {
        EXPECT_EQ(XRES_FAIL, nResult);
        EXPECT_GT(nRead, -20);
    }
}

}  // namespace

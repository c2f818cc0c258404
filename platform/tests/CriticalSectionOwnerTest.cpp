// CriticalSectionOwnerTest.cpp: the lock knows whether the calling thread holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/CriticalSection.h"

namespace {

TEST(CriticalSectionOwnerTest, HeldOnlyByTheThreadThatEnteredAndUntilItLeftEveryLevel) {
    CCriticalSection cs;
    EXPECT_FALSE(cs.IsHeldByCurrentThread());
    {
        CAutoLock outer(cs);
        EXPECT_TRUE(cs.IsHeldByCurrentThread());
        {
            CAutoLock inner(cs);  // re-entered
            EXPECT_TRUE(cs.IsHeldByCurrentThread());
        }
        EXPECT_TRUE(cs.IsHeldByCurrentThread()) << "one level is still held";
        // Another thread does not hold it while this one does.
        std::atomic<int> nOther{-1};
        std::thread other([&] { nOther = cs.IsHeldByCurrentThread() ? 1 : 0; });
        other.join();
        EXPECT_EQ(0, nOther.load());
        {
            CAutoUnlock unlocked(cs);
            EXPECT_FALSE(cs.IsHeldByCurrentThread());
        }
        EXPECT_TRUE(cs.IsHeldByCurrentThread());
    }
    EXPECT_FALSE(cs.IsHeldByCurrentThread());
}

}  // namespace

// DownloadLimiterTest.cpp: the limit, identity of tokens, the wait, the queue of tasks and the closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/DownloadLimiter.h"
#include "kernel/Delegate.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"

namespace {

class CToken final : public TObject<IObject> {
public:
    explicit CToken(int32_t nValue) : m_nValue(nValue) {}
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }
    const int32_t m_nValue;
};

TRef<IObject> Token(int32_t nValue = 0) { return TRef<IObject>(new CToken(nValue)); }

class DownloadLimiterTest : public KernelTest {
protected:
    TRef<CDownloadLimiter> m_pLimiter{new CDownloadLimiter(3)};
};

TEST_F(DownloadLimiterTest, AdmitsUpToTheLimit) {
    TRef<IObject> a = Token(), b = Token(), c = Token(), d = Token();
    EXPECT_TRUE(m_pLimiter->TryAdd(a.Get()));
    EXPECT_TRUE(m_pLimiter->TryAdd(b.Get()));
    EXPECT_TRUE(m_pLimiter->TryAdd(c.Get()));
    EXPECT_FALSE(m_pLimiter->TryAdd(d.Get()));
    EXPECT_EQ(3, m_pLimiter->GetRunning());
    m_pLimiter->Remove(b.Get());
    EXPECT_TRUE(m_pLimiter->TryAdd(d.Get()));
}

TEST_F(DownloadLimiterTest, TokensAreToldApartByIdentity) {
    // Two tokens of equal value are two downloads.
    TRef<IObject> a = Token(7), b = Token(7);
    EXPECT_TRUE(m_pLimiter->TryAdd(a.Get()));
    EXPECT_TRUE(m_pLimiter->TryAdd(b.Get()));
    EXPECT_EQ(2, m_pLimiter->GetRunning());
    // Removing a token never added, or one already removed, changes nothing.
    TRef<IObject> c = Token(7);
    m_pLimiter->Remove(c.Get());
    m_pLimiter->Remove(a.Get());
    m_pLimiter->Remove(a.Get());
    EXPECT_EQ(1, m_pLimiter->GetRunning());
}

TEST_F(DownloadLimiterTest, KeepsTokensAliveWhileRunning) {
    TRef<IObject> a = Token();
    IObject* pRaw = a.Get();
    ASSERT_TRUE(m_pLimiter->TryAdd(pRaw));
    EXPECT_EQ(2, pRaw->RefCount());
    m_pLimiter->Remove(pRaw);
    EXPECT_EQ(1, pRaw->RefCount());
}

TEST_F(DownloadLimiterTest, FourthWaitsUntilOneLeaves) {
    TRef<IObject> a = Token(), b = Token(), c = Token(), d = Token();
    for (IObject* p : {a.Get(), b.Get(), c.Get()}) ASSERT_TRUE(m_pLimiter->WaitAdd(p));
    std::atomic<bool> bAdmitted{false};
    std::thread waiter([&] {
        EXPECT_TRUE(m_pLimiter->WaitAdd(d.Get()));
        bAdmitted = true;
    });
    // Still waiting after several polls.
    EXPECT_FALSE(WaitUntil([&] { return bAdmitted.load(); }, std::chrono::milliseconds(350)));
    m_pLimiter->Remove(a.Get());
    EXPECT_TRUE(WaitUntil([&] { return bAdmitted.load(); }));
    waiter.join();
    EXPECT_EQ(3, m_pLimiter->GetRunning());
}

TEST_F(DownloadLimiterTest, CloseReleasesWaitersAndHoldsNothing) {
    TRef<IObject> a = Token(), b = Token(), c = Token(), d = Token();
    for (IObject* p : {a.Get(), b.Get(), c.Get()}) ASSERT_TRUE(m_pLimiter->TryAdd(p));
    std::atomic<bool> bAdmitted{false};
    std::thread waiter([&] {
        EXPECT_TRUE(m_pLimiter->WaitAdd(d.Get()));
        bAdmitted = true;
    });
    m_pLimiter->Close();
    EXPECT_TRUE(WaitUntil([&] { return bAdmitted.load(); }));
    waiter.join();
    EXPECT_EQ(0, m_pLimiter->GetRunning());
    EXPECT_EQ(1, a->RefCount());
    TRef<IObject> e = Token();
    EXPECT_TRUE(m_pLimiter->TryAdd(e.Get()));
    EXPECT_EQ(0, m_pLimiter->GetRunning());
    m_pLimiter->Remove(e.Get());  // nothing to do
}

TEST_F(DownloadLimiterTest, DestroyingClosesAndReleasesTokens) {
    TRef<IObject> a = Token();
    ASSERT_TRUE(m_pLimiter->TryAdd(a.Get()));
    m_pLimiter.Reset();
    EXPECT_EQ(1, a->RefCount());
}

// Tasks that block until released, and count how many run at once.
class CTaskRig {
public:
    TRef<IDelegate> Task(int32_t nIndex) {
        auto p = MakeDelegate<void()>("DownloadLimiterTest", nullptr, [this, nIndex] {
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Started.push_back(nIndex);
            }
            const int32_t nNow = m_nRunning.fetch_add(1) + 1;
            int32_t nMost = m_nMostAtOnce.load();
            while (nNow > nMost && !m_nMostAtOnce.compare_exchange_weak(nMost, nNow)) {
            }
            {
                std::unique_lock<std::mutex> lock(m_Mutex);
                m_Changed.wait_for(lock, kBound, [&] { return m_nReleased > nIndex || m_bAll; });
                m_Order.push_back(nIndex);
            }
            m_nRunning.fetch_sub(1);
            m_nDone.fetch_add(1);
        });
        return TRef<IDelegate>(std::move(p));
    }
    // Lets tasks 0 to n - 1 finish.
    void ReleaseUpTo(int32_t n) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_nReleased = n;
        m_Changed.notify_all();
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bAll = true;
        m_Changed.notify_all();
    }
    std::vector<int32_t> Order() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Order;
    }
    std::vector<int32_t> Started() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Started;
    }
    std::atomic<int32_t> m_nRunning{0};
    std::atomic<int32_t> m_nMostAtOnce{0};
    std::atomic<int32_t> m_nDone{0};

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int32_t m_nReleased = 0;
    bool m_bAll = false;
    std::vector<int32_t> m_Order;    // as they ended
    std::vector<int32_t> m_Started;  // as they started
};

// Many tasks handed over at once run three at a time, in the order they came, on no more threads
// than the limit; the rest wait in the queue, and every one of them runs.
TEST_F(DownloadLimiterTest, QueuedTasksRunInOrderAtMostThreeAtOnce) {
    CTaskRig rig;
    constexpr int32_t kTasks = 40;
    for (int32_t i = 0; i < kTasks; ++i) ASSERT_EQ(XRES_OK, m_pLimiter->Run(Token(i).Get(), rig.Task(i)));
    EXPECT_TRUE(WaitUntil([&] { return rig.m_nRunning.load() == 3; }));
    EXPECT_EQ(3, m_pLimiter->GetRunning());
    EXPECT_EQ(kTasks - 3, m_pLimiter->GetQueued());
    // A caller that wants a place of its own waits behind the queue.
    TRef<IObject> pOwn = Token();
    EXPECT_FALSE(m_pLimiter->TryAdd(pOwn.Get()));
    // One let go at a time: the next one can end only when the queue started it, in order.
    for (int32_t k = 1; k <= kTasks; ++k) {
        rig.ReleaseUpTo(k);
        ASSERT_TRUE(WaitUntil([&] { return rig.m_nDone.load() == k; })) << k;
        // The task the queue starts next records its start on its own thread: that is awaited
        // before the next is let go, so two starts never race for their places in the record.
        const size_t nStarted = size_t(std::min(k + 3, kTasks));
        ASSERT_TRUE(WaitUntil([&] { return rig.Started().size() >= nStarted; })) << k;
    }
    EXPECT_TRUE(WaitUntil([&] { return m_pLimiter->GetRunning() == 0; }));
    EXPECT_EQ(0, m_pLimiter->GetQueued());
    EXPECT_LE(rig.m_nMostAtOnce.load(), 3);
    const std::vector<int32_t> started = rig.Started();
    ASSERT_EQ(size_t(kTasks), started.size());
    for (int32_t i = 3; i < kTasks; ++i) EXPECT_EQ(i, started[size_t(i)]);
    EXPECT_TRUE(m_pLimiter->TryAdd(pOwn.Get()));
}

TEST_F(DownloadLimiterTest, FullQueueRefusesAndNullsAreRefused) {
    TRef<CDownloadLimiter> pLimiter(new CDownloadLimiter(1, 2));
    CTaskRig rig;
    ASSERT_EQ(XRES_OK, pLimiter->Run(Token().Get(), rig.Task(0)));
    ASSERT_EQ(XRES_OK, pLimiter->Run(Token().Get(), rig.Task(1)));
    ASSERT_EQ(XRES_OK, pLimiter->Run(Token().Get(), rig.Task(2)));
    EXPECT_EQ(XRES_WOULDBLOCK, pLimiter->Run(Token().Get(), rig.Task(3)));
    EXPECT_EQ(XRES_INVALIDARG, pLimiter->Run(nullptr, rig.Task(4)));
    EXPECT_EQ(XRES_INVALIDARG, pLimiter->Run(Token().Get(), nullptr));
    EXPECT_EQ(2, pLimiter->GetQueued());
    rig.ReleaseAll();
    EXPECT_TRUE(WaitUntil([&] { return rig.m_nDone.load() == 3; }));
    EXPECT_TRUE(WaitUntil([&] { return pLimiter->GetRunning() == 0; }));
    // The refused task never ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(3, rig.m_nDone.load());
}

// A place given back by a caller that held it starts the first queued task.
TEST_F(DownloadLimiterTest, RemovingAHeldPlaceStartsAQueuedTask) {
    TRef<IObject> a = Token(), b = Token(), c = Token();
    for (IObject* p : {a.Get(), b.Get(), c.Get()}) ASSERT_TRUE(m_pLimiter->TryAdd(p));
    CTaskRig rig;
    rig.ReleaseAll();
    ASSERT_EQ(XRES_OK, m_pLimiter->Run(Token().Get(), rig.Task(0)));
    ASSERT_EQ(XRES_OK, m_pLimiter->Run(Token().Get(), rig.Task(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, rig.m_nDone.load());
    m_pLimiter->Remove(b.Get());
    EXPECT_TRUE(WaitUntil([&] { return rig.m_nDone.load() == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return m_pLimiter->GetRunning() == 2; }));
}

// Closing lets queued tasks run without places, without a thread per task, and later tasks start
// at once.
TEST_F(DownloadLimiterTest, CloseRunsQueuedTasks) {
    TRef<IObject> a = Token(), b = Token(), c = Token();
    for (IObject* p : {a.Get(), b.Get(), c.Get()}) ASSERT_TRUE(m_pLimiter->TryAdd(p));
    CTaskRig rig;
    rig.ReleaseAll();
    for (int32_t i = 0; i < 10; ++i) ASSERT_EQ(XRES_OK, m_pLimiter->Run(Token(i).Get(), rig.Task(i)));
    m_pLimiter->Close();
    EXPECT_TRUE(WaitUntil([&] { return rig.m_nDone.load() == 10; }));
    EXPECT_EQ(std::vector<int32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), rig.Order());
    ASSERT_EQ(XRES_OK, m_pLimiter->Run(Token().Get(), rig.Task(10)));
    EXPECT_TRUE(WaitUntil([&] { return rig.m_nDone.load() == 11; }));
    EXPECT_EQ(0, m_pLimiter->GetRunning());
    EXPECT_EQ(0, m_pLimiter->GetQueued());
}

// Downloads that write keep what they still have to write against their volume. Each step below
// asks room for one token with the volume's free space as measured then (margin 10 bytes); a
// later download is admitted only beside what the earlier ones still need on the same volume,
// another volume's downloads do not count, a token refused holds nothing, what a download has
// written (the free space lower, its room lower alike) changes nothing for the others, and room
// let go is free at once. An unknown free space admits.
TEST_F(DownloadLimiterTest, RoomIsKeptForWhatTheRunningDownloadsStillWrite) {
    TRef<IObject> tokens[5] = {Token(0), Token(1), Token(2), Token(3), Token(4)};
    struct SStep {
        const char* szWhat;
        int32_t nToken;
        uint64_t nVolume;
        int64_t nBytes;
        int64_t nFree;  // the volume's free space when the step is taken
        bool bAdmitted;
        int64_t nOthers;  // what the others on that volume still need
    } const kSteps[] = {
        {"the first fits", 0, 1, 40, 100, true, 0},
        {"the second fits beside it", 1, 1, 50, 100, true, 40},
        {"a third does not, even of one byte", 2, 1, 1, 100, false, 90},
        {"another volume counts alone", 3, 2, 80, 100, true, 0},
        {"after the first wrote 30 of its 40 the room left is the same", 2, 1, 1, 70, false, 60},
        {"an unknown free space admits", 4, 3, 1000, -1, true, 0},
    };
    for (const SStep& step : kSteps) {
        SCOPED_TRACE(step.szWhat);
        if (step.nFree == 70) m_pLimiter->UpdateRoom(tokens[0].Get(), 10);
        CDownloadLimiter::SRoomCheck check;
        const bool bAdmitted = m_pLimiter->ReserveRoom(
            tokens[step.nToken].Get(), step.nVolume, step.nBytes,
            [&](int64_t* pnMargin) {
                *pnMargin = 10;
                return step.nFree;
            },
            &check);
        EXPECT_EQ(step.bAdmitted, bAdmitted);
        EXPECT_EQ(step.nOthers, check.nOthers);
        EXPECT_EQ(step.nFree, check.nFree);
        EXPECT_EQ(10, check.nMargin);
    }
    // The refused token holds nothing; what the others still need is counted per volume.
    EXPECT_EQ(60, m_pLimiter->RoomOfOthers(tokens[2].Get(), 1));
    EXPECT_EQ(50, m_pLimiter->RoomOfOthers(tokens[0].Get(), 1));
    EXPECT_EQ(0, m_pLimiter->RoomOfOthers(tokens[3].Get(), 2));
    // The second lets its room go: the third fits now.
    m_pLimiter->ReleaseRoom(tokens[1].Get());
    m_pLimiter->ReleaseRoom(tokens[1].Get());  // again: nothing
    EXPECT_TRUE(m_pLimiter->ReserveRoom(tokens[2].Get(), 1, 50, [](int64_t* pnMargin) {
        *pnMargin = 10;
        return int64_t(70);
    }));
    EXPECT_EQ(60, m_pLimiter->RoomOfOthers(tokens[3].Get(), 1));
    // Closing the limiter does not forget the room of downloads that still write.
    m_pLimiter->Close();
    EXPECT_EQ(50, m_pLimiter->RoomOfOthers(tokens[0].Get(), 1));
}

}  // namespace

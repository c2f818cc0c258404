// ThreadPoolHandOffTest.cpp: how the pool hands queued jobs to its workers and when it grows:
// bursts of short jobs, wakes under contention, delayed jobs while workers are busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IThreadPool.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Narrow(IWideString* p) {
    std::string s;
    if (!p) return s;
    for (int32_t i = 0; i < p->m_nLength; ++i) s.push_back(char(p->m_pChars[i]));
    return s;
}

std::string Status(ISimpleThreadPoll* pPool) {
    TRef<IWideString> s;
    pPool->GetStatus(s.Receive());
    return Narrow(s.Get());
}

// The number after "szField: " in a status line, -1 when absent.
int32_t StatusField(const std::string& sStatus, const char* szField) {
    const std::string sKey = std::string(szField) + ": ";
    const size_t nAt = sStatus.find(sKey);
    if (nAt == std::string::npos) return -1;
    return std::atoi(sStatus.c_str() + nAt + sKey.size());
}

// A client that counts its calls by code and runs nSteps steps (each returning nStepResult)
// before it asks to stop. Kept alive by the test until the pool has let go of it.
class CCountingClient final : public ISimpleThreadCallback {
public:
    explicit CCountingClient(int32_t nSteps = 1, int32_t nStepResult = ESimpleThreadWait_Again)
        : m_nSteps(nSteps), m_nStepResult(nStepResult) {}

    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
        if (nCode == ESimpleThreadCall_First) {
            ++nFirst;
            return ESimpleThreadWait_Again;
        }
        if (nCode == ESimpleThreadCall_Last) {
            ++nLast;
            return ESimpleThreadWait_Again;
        }
        const int32_t nStep = ++nNext;
        return nStep >= m_nSteps ? ESimpleThreadWait_Stop : m_nStepResult;
    }

    std::atomic<int32_t> nFirst{0};
    std::atomic<int32_t> nNext{0};
    std::atomic<int32_t> nLast{0};

private:
    const int32_t m_nSteps;
    const int32_t m_nStepResult;
};

class ThreadPoolHandOffTest : public KernelTest {
protected:
    static TRef<ISimpleThreadPoll> NewPool(int32_t nMin, int32_t nMax) {
        TRef<ISimpleThreadPoll> p;
        CreateInstanceById(p);
        if (p) {
            EXPECT_EQ(p->Configure(nMin, nMax, "HandOffPool", false), 0);
        }
        return p;
    }
};

TEST_F(ThreadPoolHandOffTest, BurstOfShortJobsDoesNotGrowThePoolToTheBurstSize) {
    // A thousand jobs that end at their first step, queued at once on a pool that may grow to 512:
    // the workers it has take them as fast as they come, so only a few more are started.
    constexpr int32_t kJobs = 1000;
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 512);
    ASSERT_TRUE(pPool);
    std::vector<std::unique_ptr<CCountingClient>> clients;
    for (int32_t i = 0; i < kJobs; ++i) clients.push_back(std::make_unique<CCountingClient>());
    for (auto& pClient : clients) ASSERT_EQ(pPool->AddJob(pClient.get(), nullptr, 3), 0);
    ASSERT_TRUE(WaitUntil([&] {
        for (auto& pClient : clients)
            if (pClient->nLast.load() == 0) return false;
        return true;
    })) << Status(pPool.Get());
    const std::string sStatus = Status(pPool.Get());
    EXPECT_GE(StatusField(sStatus, "max-threads"), 1) << sStatus;
    // Far from one worker per job; the bound leaves room for slow (sanitizer) runs on a busy machine.
    EXPECT_LE(StatusField(sStatus, "max-threads"), 64) << sStatus;
    for (auto& pClient : clients) {
        EXPECT_EQ(pClient->nFirst.load(), 1);
        EXPECT_EQ(pClient->nNext.load(), 1);
        EXPECT_EQ(pClient->nLast.load(), 1);
    }
    EXPECT_EQ(pPool->StopAll(), 0);
}

TEST_F(ThreadPoolHandOffTest, BlockedWorkersStillMakeThePoolGrow) {
    // Jobs that block their worker are not about to free it: the pool adds workers up to the
    // number of jobs (within its maximum) until every job runs at once.
    constexpr int32_t kBlocking = 6;
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 16);
    ASSERT_TRUE(pPool);
    std::atomic<int32_t> nInside{0};
    std::atomic<bool> bRelease{false};
    class CBlockingClient final : public ISimpleThreadCallback {
    public:
        CBlockingClient(std::atomic<int32_t>& rnInside, std::atomic<bool>& rbRelease)
            : m_rnInside(rnInside), m_rbRelease(rbRelease) {}
        int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
            if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
            ++m_rnInside;
            const Clock::time_point tEnd = Clock::now() + kBound;
            while (!m_rbRelease.load() && Clock::now() < tEnd) std::this_thread::sleep_for(milliseconds(1));
            return ESimpleThreadWait_Stop;
        }

    private:
        std::atomic<int32_t>& m_rnInside;
        std::atomic<bool>& m_rbRelease;
    };
    std::vector<std::unique_ptr<CBlockingClient>> clients;
    for (int32_t i = 0; i < kBlocking; ++i) clients.push_back(std::make_unique<CBlockingClient>(nInside, bRelease));
    for (auto& pClient : clients) ASSERT_EQ(pPool->AddJob(pClient.get(), nullptr, 3), 0);
    EXPECT_TRUE(WaitUntil([&] { return nInside.load() == kBlocking; })) << Status(pPool.Get());
    const std::string sStatus = Status(pPool.Get());
    EXPECT_EQ(StatusField(sStatus, "threads"), kBlocking) << sStatus;
    bRelease = true;
    EXPECT_EQ(pPool->StopAll(), 0);
}

TEST_F(ThreadPoolHandOffTest, JobsAddedFromManyThreadsAtOnceAllRunOnce) {
    // Submitters race each other and the workers (which pass wakes on to idle workers): no job
    // may be lost or run twice.
    constexpr int32_t kThreads = 4;
    constexpr int32_t kPerThread = 500;
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 8);
    ASSERT_TRUE(pPool);
    std::vector<std::unique_ptr<CCountingClient>> clients;
    for (int32_t i = 0; i < kThreads * kPerThread; ++i) clients.push_back(std::make_unique<CCountingClient>(2));
    std::vector<std::thread> submitters;
    for (int32_t t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int32_t i = 0; i < kPerThread; ++i) {
                EXPECT_EQ(pPool->AddJob(clients[size_t(t * kPerThread + i)].get(), nullptr, 3), 0);
                // Every few jobs the queue runs dry, so that workers go idle and are woken again.
                if (i % 50 == 0) std::this_thread::sleep_for(milliseconds(1));
            }
        });
    }
    for (std::thread& t : submitters) t.join();
    ASSERT_TRUE(WaitUntil([&] {
        for (auto& pClient : clients)
            if (pClient->nLast.load() == 0) return false;
        return true;
    })) << Status(pPool.Get());
    for (auto& pClient : clients) {
        EXPECT_EQ(pClient->nFirst.load(), 1);
        EXPECT_EQ(pClient->nNext.load(), 2);
        EXPECT_EQ(pClient->nLast.load(), 1);
    }
    // A worker that made the last final call leaves the job just after it.
    EXPECT_TRUE(WaitUntil([&] { return StatusField(Status(pPool.Get()), "processing") == 0; })) << Status(pPool.Get());
    EXPECT_EQ(pPool->StopAll(), 0);
}

TEST_F(ThreadPoolHandOffTest, WakesFromManyThreadsAreNeverLost) {
    // Jobs that sleep until woken, woken by several threads at once while the pool's workers step
    // other jobs: after the last wake every job steps once more and sees the last wake's number.
    constexpr int32_t kJobs = 8;
    constexpr int32_t kWakers = 3;
    constexpr int32_t kRounds = 300;
    class CSleeper final : public ISimpleThreadCallback {
    public:
        int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
            if (nCode == ESimpleThreadCall_Next) nSeen = nPosted.load();
            return nCode == ESimpleThreadCall_Next ? ESimpleThreadWait_UntilWoken : ESimpleThreadWait_Again;
        }
        std::atomic<int32_t> nPosted{0};
        std::atomic<int32_t> nSeen{-1};
    };
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    ASSERT_TRUE(pPool);
    std::vector<std::unique_ptr<CSleeper>> sleepers;
    for (int32_t i = 0; i < kJobs; ++i) {
        sleepers.push_back(std::make_unique<CSleeper>());
        ASSERT_EQ(pPool->AddJob(sleepers.back().get(), nullptr, 3), 0);
    }
    std::vector<std::thread> wakers;
    for (int32_t w = 0; w < kWakers; ++w) {
        wakers.emplace_back([&, w] {
            for (int32_t r = 0; r < kRounds; ++r) {
                CSleeper* pSleeper = sleepers[size_t((r + w) % kJobs)].get();
                // The number is posted before the wake: a step after the wake must see it.
                pSleeper->nPosted.fetch_add(1);
                EXPECT_EQ(pPool->WakeJob(pSleeper, nullptr), 0);
            }
        });
    }
    for (std::thread& t : wakers) t.join();
    for (auto& pSleeper : sleepers) {
        EXPECT_TRUE(WaitUntil([&] { return pSleeper->nSeen.load() == pSleeper->nPosted.load(); }))
            << "posted " << pSleeper->nPosted.load() << ", seen " << pSleeper->nSeen.load();
    }
    EXPECT_EQ(pPool->StopAll(), 0);
}

TEST_F(ThreadPoolHandOffTest, DelayedJobRunsOnTimeWhileTheSchedulerWaitsForALaterOne) {
    // One job waits 5 s, so the scheduler sleeps until then; a job that asks for 30 ms afterwards
    // must still run about 30 ms later, not when the scheduler would have looked anyway.
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    ASSERT_TRUE(pPool);
    CCountingClient slow(3, 5000);
    ASSERT_EQ(pPool->AddJob(&slow, nullptr, 3), 0);
    ASSERT_TRUE(WaitUntil([&] { return slow.nNext.load() == 1; }));
    // Let the scheduler settle into its long sleep.
    ASSERT_TRUE(WaitUntil([&] { return StatusField(Status(pPool.Get()), "queue") == 1; }));

    class CTimedClient final : public ISimpleThreadCallback {
    public:
        int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
            if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
            const int32_t nStep = ++nSteps;
            if (nStep == 1) {
                tFirst = Clock::now();
                return 30;
            }
            tSecond = Clock::now();
            return ESimpleThreadWait_Stop;
        }
        std::atomic<int32_t> nSteps{0};
        Clock::time_point tFirst;
        Clock::time_point tSecond;
    } timed;
    ASSERT_EQ(pPool->AddJob(&timed, nullptr, 3), 0);
    ASSERT_TRUE(WaitUntil([&] { return timed.nSteps.load() >= 2; })) << Status(pPool.Get());
    const auto tWaited = std::chrono::duration_cast<milliseconds>(timed.tSecond - timed.tFirst);
    EXPECT_GE(tWaited.count(), 29);
    EXPECT_LT(tWaited.count(), 2000) << "ran when the scheduler looked for the 5-s job";
    EXPECT_EQ(slow.nNext.load(), 1) << "the 5-s job keeps waiting";
    EXPECT_EQ(pPool->StopAll(), 0);
}

TEST_F(ThreadPoolHandOffTest, QueuedJobsOfOnePriorityRunInOrderOnOneWorker) {
    // With one worker busy, jobs queued meanwhile wait; when it is free they run highest priority
    // first and in queuing order within a priority, also when they were woken rather than added.
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 1);
    ASSERT_TRUE(pPool);
    std::atomic<bool> bRelease{false};
    std::atomic<bool> bInside{false};
    class CGate final : public ISimpleThreadCallback {
    public:
        CGate(std::atomic<bool>& rbInside, std::atomic<bool>& rbRelease) : m_rbInside(rbInside), m_rbRelease(rbRelease) {}
        int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
            if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
            m_rbInside = true;
            const Clock::time_point tEnd = Clock::now() + kBound;
            while (!m_rbRelease.load() && Clock::now() < tEnd) std::this_thread::sleep_for(milliseconds(1));
            return ESimpleThreadWait_Stop;
        }

    private:
        std::atomic<bool>& m_rbInside;
        std::atomic<bool>& m_rbRelease;
    } gate(bInside, bRelease);
    std::mutex orderMutex;
    std::string sOrder;
    class CNamed final : public ISimpleThreadCallback {
    public:
        CNamed(char ch, std::mutex& rMutex, std::string& rOrder) : m_ch(ch), m_rMutex(rMutex), m_rOrder(rOrder) {}
        int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
            if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
            std::lock_guard<std::mutex> guard(m_rMutex);
            m_rOrder.push_back(m_ch);
            return ESimpleThreadWait_Stop;
        }

    private:
        char m_ch;
        std::mutex& m_rMutex;
        std::string& m_rOrder;
    };
    ASSERT_EQ(pPool->AddJob(&gate, nullptr, 3), 0);
    ASSERT_TRUE(WaitUntil([&] { return bInside.load(); }));
    const struct {
        char ch;
        int32_t nPriority;
    } kJobs[] = {{'a', 3}, {'b', 3}, {'c', 7}, {'d', 3}, {'e', 7}, {'f', 1}};
    std::vector<std::unique_ptr<CNamed>> jobs;
    for (const auto& job : kJobs) {
        jobs.push_back(std::make_unique<CNamed>(job.ch, orderMutex, sOrder));
        ASSERT_EQ(pPool->AddJob(jobs.back().get(), nullptr, job.nPriority), 0);
    }
    bRelease = true;
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(orderMutex);
        return sOrder.size() == std::size(kJobs);
    }));
    {
        std::lock_guard<std::mutex> guard(orderMutex);
        EXPECT_EQ(sOrder, "ceabdf");
    }
    EXPECT_EQ(pPool->StopAll(), 0);
}

}  // namespace

// ThreadPoolInlineTest.cpp: inline steps of pool jobs: an offered wake steps an idle job that allows
// it on the waking thread; everything else (a busy, queued or refusing job, no offer, a wake made
// by an inline step itself) goes to the workers; a slow inline step moves its job to the workers
// for good, a step may ask for a worker; wakes during an inline step are kept, and removal waits
// for an inline step under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/IThreadPool.h"
#include "kernel/InlineStep.h"
#include "kernel/ObjectBase.h"
#include "kernel/WaitEvent.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"

namespace {

using std::chrono::milliseconds;

// A client that records, per call, its code, its thread and whether it ran inline, and runs a
// test's step function (default: sleep until woken).
class CInlineClient final : public ISimpleThreadCallback {
public:
    struct SCall {
        int32_t nCode;
        std::thread::id idThread;
        bool bInline;
    };
    std::function<int32_t(int32_t nCode)> m_Step;

    ~CInlineClient() {
        const auto tEnd = std::chrono::steady_clock::now() + kBound;
        while (m_nActive.load() > 0 && std::chrono::steady_clock::now() < tEnd) std::this_thread::sleep_for(milliseconds(1));
    }
    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
        ++m_nActive;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Calls.push_back({nCode, std::this_thread::get_id(), IsInlineStep()});
        }
        m_Changed.notify_all();
        const int32_t nResult = m_Step ? m_Step(nCode) : ESimpleThreadWait_UntilWoken;
        --m_nActive;
        return nResult;
    }
    bool WaitForCalls(size_t nCount, milliseconds tLimit = kBound) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, tLimit, [&] { return m_Calls.size() >= nCount; });
    }
    std::vector<SCall> Calls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }
    size_t CallCount() { return Calls().size(); }
    SCall Last() { return Calls().back(); }
    size_t CountOf(int32_t nCode) {
        size_t n = 0;
        for (const SCall& c : Calls()) n += c.nCode == nCode ? 1 : 0;
        return n;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<SCall> m_Calls;
    std::atomic<int32_t> m_nActive{0};
};

std::string StatusOf(ISimpleThreadPoll* pPool) {
    TRef<IWideString> p;
    pPool->GetStatus(p.Receive());
    std::string s;
    for (int32_t i = 0; p && i < p->m_nLength; ++i) s.push_back(char(p->m_pChars[i]));
    return s;
}

class ThreadPoolInlineTest : public KernelTest {
protected:
    void SetUp() override {
        CreateInstanceById(m_pPool);
        ASSERT_TRUE(m_pPool);
        (void)m_pPool->Configure(1, 4, "InlineTestPool", false);
    }
    void TearDown() override {
        // The jobs end before their clients: their final calls reach them.
        for (auto& p : m_Clients) p->m_Step = nullptr;
        m_Jobs.clear();
        m_pPool = nullptr;
        m_Clients.clear();
    }
    CInlineClient& NewClient() {
        m_Clients.push_back(std::make_unique<CInlineClient>());
        return *m_Clients.back();
    }
    // A started job of client rClient (inline steps allowed with bInline) whose first step has run
    // and left it idle; its waker in *ppWaker.
    TRef<ISimpleThreadPollJob> StartedJob(CInlineClient& rClient, bool bInline, TRef<ISleepWaker>* ppWaker) {
        TRef<ISimpleThreadPollJob> pJob;
        m_pPool->NewJob(pJob.Receive());
        EXPECT_TRUE(pJob);
        if (!pJob) return pJob;
        if (bInline) pJob->SetInlineSteps(true);
        EXPECT_EQ(pJob->Start(&rClient, "Inline"), 0);
        EXPECT_TRUE(rClient.WaitForCalls(2));
        EXPECT_TRUE(WaitIdle());
        pJob->GetWaker(ppWaker->Receive());
        m_Jobs.push_back(pJob);
        return pJob;
    }
    // No job queued or being stepped.
    bool WaitIdle() {
        return WaitUntil([&] { return StatusOf(m_pPool.Get()).find("processing: 0 (0)") != std::string::npos; });
    }

    TRef<ISimpleThreadPoll> m_pPool;
    std::vector<TRef<ISimpleThreadPollJob>> m_Jobs;
    std::vector<std::unique_ptr<CInlineClient>> m_Clients;
};

TEST_F(ThreadPoolInlineTest, AnOfferedWakeStepsAnIdleJobOnTheWakingThread) {
    CInlineClient& client = NewClient();
    TRef<ISleepWaker> pWaker;
    StartedJob(client, true, &pWaker);
    ASSERT_TRUE(pWaker);
    EXPECT_NE(client.Last().idThread, std::this_thread::get_id()) << "the first step is a worker's";
    EXPECT_FALSE(IsInlineStep());

    const size_t nBefore = client.CallCount();
    {
        CInlineStepOffer offer(true);
        (void)pWaker->Wake();
        EXPECT_TRUE(offer.WasTaken());
        EXPECT_FALSE(offer.WasWanted());
        // The step has run when Wake returns: on this thread, marked inline.
        ASSERT_EQ(client.CallCount(), nBefore + 1);
        EXPECT_EQ(client.Last().idThread, std::this_thread::get_id());
        EXPECT_TRUE(client.Last().bInline);
    }
    EXPECT_FALSE(IsInlineStep());

    // One offer steps one job: a second wake under the same offer goes to a worker.
    {
        CInlineStepOffer offer(true);
        (void)pWaker->Wake();
        EXPECT_TRUE(offer.WasTaken());
        ASSERT_TRUE(WaitIdle());
        (void)pWaker->Wake();
        ASSERT_TRUE(client.WaitForCalls(nBefore + 2));
        EXPECT_TRUE(WaitIdle());
    }
    const std::vector<CInlineClient::SCall> calls = client.Calls();
    ASSERT_GE(calls.size(), nBefore + 2);
    EXPECT_NE(calls[nBefore + 2].idThread, std::this_thread::get_id());
    EXPECT_FALSE(calls[nBefore + 2].bInline);
}

TEST_F(ThreadPoolInlineTest, WakesThatMayNotRunInlineGoToTheWorkers) {
    struct SCase {
        const char* szName;
        bool bJobAllows;
        bool bOffer;
        bool bWanted;  // the offer learns that the job would have run inline
    };
    const SCase cases[] = {
        {"no offer", true, false, true},
        {"job does not allow it", false, true, false},
        {"neither", false, false, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CInlineClient& client = NewClient();
        TRef<ISleepWaker> pWaker;
        StartedJob(client, c.bJobAllows, &pWaker);
        ASSERT_TRUE(pWaker);
        const size_t nBefore = client.CallCount();
        {
            CInlineStepOffer offer(c.bOffer);
            (void)pWaker->Wake();
            EXPECT_FALSE(offer.WasTaken());
            EXPECT_EQ(c.bWanted, offer.WasWanted());
        }
        ASSERT_TRUE(client.WaitForCalls(nBefore + 1));
        EXPECT_NE(client.Last().idThread, std::this_thread::get_id());
        EXPECT_FALSE(client.Last().bInline);
        ASSERT_TRUE(WaitIdle());
        m_Jobs.clear();
    }
}

TEST_F(ThreadPoolInlineTest, AWakeMadeByAnInlineStepGoesToAWorker) {
    CInlineClient& other = NewClient();
    TRef<ISleepWaker> pOtherWaker;
    StartedJob(other, true, &pOtherWaker);
    CInlineClient& client = NewClient();
    TRef<ISleepWaker> pWaker;
    StartedJob(client, true, &pWaker);
    ASSERT_TRUE(pWaker && pOtherWaker);
    client.m_Step = [&](int32_t nCode) {
        if (nCode == ESimpleThreadCall_Next) (void)pOtherWaker->Wake();
        return ESimpleThreadWait_UntilWoken;
    };
    const size_t nOther = other.CallCount();
    {
        CInlineStepOffer offer(true);
        (void)pWaker->Wake();
        EXPECT_TRUE(offer.WasTaken());
    }
    ASSERT_TRUE(other.WaitForCalls(nOther + 1));
    EXPECT_NE(other.Last().idThread, std::this_thread::get_id());
    EXPECT_FALSE(other.Last().bInline);
    ASSERT_TRUE(WaitIdle());
    client.m_Step = nullptr;
}

TEST_F(ThreadPoolInlineTest, ASlowInlineStepMovesItsJobToTheWorkersForGood) {
    CInlineClient& client = NewClient();
    TRef<ISleepWaker> pWaker;
    StartedJob(client, true, &pWaker);
    ASSERT_TRUE(pWaker);
    client.m_Step = [](int32_t nCode) {
        if (nCode == ESimpleThreadCall_Next && IsInlineStep()) std::this_thread::sleep_for(milliseconds(20));
        return ESimpleThreadWait_UntilWoken;
    };
    {
        CInlineStepOffer offer(true);
        (void)pWaker->Wake();
        EXPECT_TRUE(offer.WasTaken());
    }
    ASSERT_TRUE(WaitIdle());
    for (int nRound = 0; nRound < 3; ++nRound) {
        const size_t nBefore = client.CallCount();
        {
            CInlineStepOffer offer(true);
            (void)pWaker->Wake();
            EXPECT_FALSE(offer.WasTaken());
            EXPECT_FALSE(offer.WasWanted());
        }
        ASSERT_TRUE(client.WaitForCalls(nBefore + 1));
        EXPECT_FALSE(client.Last().bInline);
        ASSERT_TRUE(WaitIdle());
    }
    client.m_Step = nullptr;
}

TEST_F(ThreadPoolInlineTest, AnInlineStepMayAskForAWorkerForItsNextStep) {
    CInlineClient& client = NewClient();
    TRef<ISleepWaker> pWaker;
    StartedJob(client, true, &pWaker);
    ASSERT_TRUE(pWaker);
    std::atomic<int32_t> nWorkerSteps{0};
    client.m_Step = [&](int32_t nCode) {
        if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_UntilWoken;
        if (IsInlineStep()) {
            RequestPoolForNextStep();  // about to do something long: a worker's job
            return ESimpleThreadWait_Again;
        }
        ++nWorkerSteps;
        return ESimpleThreadWait_UntilWoken;
    };
    const size_t nBefore = client.CallCount();
    {
        CInlineStepOffer offer(true);
        (void)pWaker->Wake();
        EXPECT_TRUE(offer.WasTaken());
    }
    ASSERT_TRUE(client.WaitForCalls(nBefore + 2));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(nWorkerSteps.load(), 1);
    // The inline turn ends with the request (its "again" is not stepped inline a second time);
    // the next step is a worker's, which may have begun before the offered wake returned.
    const std::vector<CInlineClient::SCall> calls = client.Calls();
    ASSERT_EQ(calls.size(), nBefore + 2);
    EXPECT_TRUE(calls[nBefore].bInline);
    EXPECT_EQ(calls[nBefore].idThread, std::this_thread::get_id());
    EXPECT_FALSE(calls[nBefore + 1].bInline);
    EXPECT_NE(calls[nBefore + 1].idThread, std::this_thread::get_id());
    // A request outside an inline step does nothing.
    RequestPoolForNextStep();
    EXPECT_FALSE(TakePoolRequest());
    // The job still runs inline afterwards: asking is not taking long.
    client.m_Step = nullptr;
    {
        CInlineStepOffer offer(true);
        (void)pWaker->Wake();
        EXPECT_TRUE(offer.WasTaken());
    }
}

TEST_F(ThreadPoolInlineTest, AWakeDuringAnInlineStepIsNotLost) {
    CInlineClient& client = NewClient();
    TRef<ISleepWaker> pWaker;
    StartedJob(client, true, &pWaker);
    ASSERT_TRUE(pWaker);
    std::atomic<bool> bWoken{false};
    client.m_Step = [&](int32_t nCode) {
        if (nCode == ESimpleThreadCall_Next && IsInlineStep() && !bWoken.exchange(true)) {
            // Another thread wakes the job while this step runs, then the step sleeps until woken.
            std::thread waker([&] { (void)pWaker->Wake(); });
            waker.join();
        }
        return ESimpleThreadWait_UntilWoken;
    };
    const size_t nBefore = client.CallCount();
    {
        CInlineStepOffer offer(true);
        (void)pWaker->Wake();
        EXPECT_TRUE(offer.WasTaken());
    }
    ASSERT_TRUE(client.WaitForCalls(nBefore + 2)) << "the wake made during the step steps the job again";
    ASSERT_TRUE(WaitIdle());
    client.m_Step = nullptr;
}

TEST_F(ThreadPoolInlineTest, RemovalWaitsForAnInlineStepUnderWay) {
    CInlineClient& client = NewClient();
    TRef<ISleepWaker> pWaker;
    TRef<ISimpleThreadPollJob> pJob = StartedJob(client, true, &pWaker);
    ASSERT_TRUE(pWaker);
    CWaitEvent entered, release;
    std::atomic<bool> bStepEnded{false};
    client.m_Step = [&](int32_t nCode) {
        if (nCode == ESimpleThreadCall_Next && IsInlineStep()) {
            (void)entered.Set();
            (void)release.GetEvent()->Wait(int32_t(kBound.count()));
            bStepEnded = true;
        }
        return ESimpleThreadWait_UntilWoken;
    };
    std::thread waiter([&] {
        CInlineStepOffer offer(true);
        (void)pWaker->Wake();
        EXPECT_TRUE(offer.WasTaken());
    });
    ASSERT_EQ(entered.GetEvent()->Wait(int32_t(kBound.count())), EEventWait_Signalled);
    // Releasing the handle (and the pool's StopAll) waits for the step, then makes the final call.
    m_Jobs.clear();
    std::atomic<bool> bReleased{false};
    std::thread releaser([&] {
        pJob = nullptr;
        bReleased = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(bReleased.load()) << "the release did not wait for the inline step";
    EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 0u);
    (void)release.Set();
    waiter.join();
    releaser.join();
    EXPECT_TRUE(bStepEnded.load());
    EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 1u);
    // A waker kept after the handle steps nothing, offered or not.
    const size_t nCalls = client.CallCount();
    {
        CInlineStepOffer offer(true);
        (void)pWaker->Wake();
        EXPECT_FALSE(offer.WasTaken());
    }
    EXPECT_EQ(client.CallCount(), nCalls);
}

}  // namespace

// A job started idle gets no call until its first wake; that wake makes its first call and its
// first step together, inline under an offer, on a worker without one; a job that was never woken
// still gets its final call when it goes.
TEST_F(ThreadPoolInlineTest, AJobStartedIdleMakesItsFirstCallOnItsFirstWake) {
    for (const bool bOffer : {true, false}) {
        SCOPED_TRACE(bOffer ? "offered" : "not offered");
        CInlineClient& client = NewClient();
        TRef<ISimpleThreadPollJob> pJob;
        m_pPool->NewJob(pJob.Receive());
        ASSERT_TRUE(pJob);
        pJob->SetInlineSteps(true);
        ASSERT_EQ(pJob->StartIdle(&client), 0);
        EXPECT_EQ(pJob->StartIdle(&client), -1) << "a second start is refused";
        // Nothing is queued for it: the pool stays idle and the client uncalled.
        ASSERT_TRUE(WaitIdle());
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(client.CallCount(), 0u);
        {
            CInlineStepOffer offer(bOffer);
            (void)pJob->Wake();
            EXPECT_EQ(bOffer, offer.WasTaken());
        }
        ASSERT_TRUE(client.WaitForCalls(2));
        const std::vector<CInlineClient::SCall> calls = client.Calls();
        EXPECT_EQ(calls[0].nCode, ESimpleThreadCall_First);
        EXPECT_EQ(calls[1].nCode, ESimpleThreadCall_Next);
        EXPECT_EQ(bOffer, calls[1].idThread == std::this_thread::get_id());
        EXPECT_EQ(bOffer, calls[1].bInline);
        ASSERT_TRUE(WaitIdle());
    }

    CInlineClient& never = NewClient();
    {
        TRef<ISimpleThreadPollJob> pJob;
        m_pPool->NewJob(pJob.Receive());
        ASSERT_TRUE(pJob);
        ASSERT_EQ(pJob->StartIdle(&never), 0);
    }
    ASSERT_TRUE(never.WaitForCalls(1));
    EXPECT_EQ(never.Last().nCode, ESimpleThreadCall_Last);
    EXPECT_EQ(never.CallCount(), 1u);
}

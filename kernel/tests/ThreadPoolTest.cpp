// ThreadPoolTest.cpp: the thread pool's step protocol, wakes, limits, priorities, removal, status,
// worker retirement and teardown, the job handle, and the jobs' entries in the thread monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThreadMonitor.h"
#include "kernel/IThreadPool.h"
#include "kernel/ObjectBase.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "platform/OsThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs fn on a helper thread and waits for it at most tLimit. A call that does not return in time
// is a hang of the code under test: the binary stops at once instead of hanging the test run.
void RunBounded(const char* szWhat, const std::function<void()>& fn, milliseconds tLimit = kBound) {
    std::packaged_task<void()> task(fn);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(tLimit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld ms\n", szWhat, static_cast<long long>(tLimit.count()));
        std::abort();
    }
    runner.join();
}

std::string Narrow(IWideString* p) {
    std::string s;
    if (!p) return s;
    for (int32_t i = 0; i < p->m_nLength; ++i) s.push_back(char(p->m_pChars[i]));
    return s;
}

// The number after "szField: " in a status line, -1 when absent.
int32_t StatusField(const std::string& sStatus, const char* szField) {
    const std::string sKey = std::string(szField) + ": ";
    const size_t nAt = sStatus.find(sKey);
    if (nAt == std::string::npos) return -1;
    return std::atoi(sStatus.c_str() + nAt + sKey.size());
}

// A client whose step results come from a script. It records every call (code, thread, whether
// the thread argument was null) and how many of its steps run at once.
class CPoolClient final : public ISimpleThreadCallback {
public:
    struct SCall {
        int32_t nCode;
        Clock::time_point tAt;
        std::thread::id idThread;
        std::string sThreadName;
        bool bNullThread;
    };
    using Script = std::function<int32_t(size_t nIndex, int32_t nCode)>;

    explicit CPoolClient(Script script) : m_Script(std::move(script)) {}
    // A test that saw the call it waited for may end while the worker is still finishing that
    // call (notifying, running the script): wait for it to leave before the members go.
    ~CPoolClient() {
        const Clock::time_point tEnd = Clock::now() + kBound;
        while (m_nActive.load() > 0 && Clock::now() < tEnd) std::this_thread::sleep_for(milliseconds(1));
    }

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override {
        const int32_t nActive = ++m_nActive;
        int32_t nHigh = m_nHighWater.load();
        while (nActive > nHigh && !m_nHighWater.compare_exchange_weak(nHigh, nActive)) {
        }
        char szName[64] = {};
        (void)COsThread::GetCurrentName(szName, sizeof(szName));
        size_t nIndex = 0;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            nIndex = m_Calls.size();
            m_Calls.push_back({nCode, Clock::now(), std::this_thread::get_id(), szName, pThread == nullptr});
        }
        m_Changed.notify_all();
        const int32_t nResult = m_Script(nIndex, nCode);
        --m_nActive;
        return nResult;
    }

    bool WaitForCalls(size_t nCount, milliseconds tLimit = kBound) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, tLimit, [&] { return m_Calls.size() >= nCount; });
    }
    bool WaitForCode(int32_t nCode, milliseconds tLimit = kBound) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, tLimit, [&] {
            for (const SCall& c : m_Calls)
                if (c.nCode == nCode) return true;
            return false;
        });
    }
    std::vector<SCall> Calls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }
    size_t CallCount() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls.size();
    }
    std::vector<int32_t> Codes() {
        std::vector<int32_t> codes;
        for (const SCall& c : Calls()) codes.push_back(c.nCode);
        return codes;
    }
    size_t CountOf(int32_t nCode) {
        size_t n = 0;
        for (const SCall& c : Calls()) n += c.nCode == nCode ? 1 : 0;
        return n;
    }
    int32_t HighWater() const { return m_nHighWater.load(); }

private:
    Script m_Script;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<SCall> m_Calls;
    std::atomic<int32_t> m_nActive{0};
    std::atomic<int32_t> m_nHighWater{0};
};

// Counts the steps that run at the same time over many clients.
struct SConcurrency {
    std::atomic<int32_t> nActive{0};
    std::atomic<int32_t> nHighWater{0};
    std::atomic<bool> bSleepNow{false};  // the busy clients' steps then ask to sleep until woken

    // One busy step: counts itself for about 1 ms, then asks to run again.
    int32_t BusyStep() {
        const int32_t nNow = ++nActive;
        int32_t nHigh = nHighWater.load();
        while (nNow > nHigh && !nHighWater.compare_exchange_weak(nHigh, nNow)) {
        }
        std::this_thread::sleep_for(milliseconds(1));
        --nActive;
        return bSleepNow.load() ? ESimpleThreadWait_UntilWoken : ESimpleThreadWait_Again;
    }
};

class ThreadPoolTest : public KernelTest {
protected:
    // A pool of one to eight workers after a burst, with its jobs.
    struct SBurst {
        TRef<ISimpleThreadPoll> pPool;
        SConcurrency load;
        std::vector<std::unique_ptr<CPoolClient>> clients;
    };
    // With kernel time sped up (60 s pass in 0.6 s), six jobs keep busy at once, so the pool
    // grows, then all of them sleep: answers once every worker is idle and the six jobs wait in
    // the queue.
    void RunBurstThenRest(SBurst& burst) {
        m_Kernel.SpeedUp(25600);
        burst.pPool = NewPool(1, 8);
        ISimpleThreadPoll* pPool = burst.pPool.Get();
        SConcurrency& load = burst.load;
        auto& clients = burst.clients;
        for (int32_t i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<CPoolClient>([&load](size_t, int32_t nCode) -> int32_t {
                return nCode == ESimpleThreadCall_Next ? load.BusyStep() : ESimpleThreadWait_Again;
            }));
            ASSERT_EQ(pPool->AddJob(clients.back().get(), nullptr, 3), 0);
        }
        ASSERT_TRUE(WaitUntil([&] { return load.nHighWater.load() >= 6; }));
        load.bSleepNow = true;
        ASSERT_TRUE(WaitUntil([&] {
            const std::string s = Status(pPool);
            return StatusField(s, "active-threads") == 0 && StatusField(s, "queue") == 6;
        })) << Status(pPool);
    }

    static TRef<ISimpleThreadPoll> NewPool(int32_t nMin, int32_t nMax, const char* szName = "TestPool") {
        TRef<ISimpleThreadPoll> p;
        CreateInstanceById(p);
        if (p) {
            EXPECT_EQ(p->Configure(nMin, nMax, szName, false), 0);
        }
        return p;
    }
    static std::string Status(ISimpleThreadPoll* pPool) {
        TRef<IWideString> s;
        pPool->GetStatus(s.Receive());
        return Narrow(s.Get());
    }
    // Releases the pool on a helper thread, bounded: the release ends every job and thread.
    static void ReleaseBounded(TRef<ISimpleThreadPoll>& rpPool) {
        RunBounded("pool release", [&] { rpPool = nullptr; });
    }
};

// ---- class and interfaces ----------------------------------------------------------------------

TEST_F(ThreadPoolTest, EveryRequestMakesANewPoolWithItsClassInformation) {
    TRef<ISimpleThreadPoll> pA = NewPool(1, 4);
    TRef<ISimpleThreadPoll> pB = NewPool(1, 4);
    ASSERT_TRUE(pA && pB);
    EXPECT_NE(pA.Get(), pB.Get());
    EXPECT_EQ(QueryAs<IObject>(pA.Get()), static_cast<IObject*>(pA.Get()));
    IClassInfo* pInfo = QueryAs<IClassInfo>(pA.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 457);
    EXPECT_STREQ(pInfo->GetClassName(), "SimpleThreadPoll");
    EXPECT_EQ(pInfo->GetCreationId(), IID_SimpleThreadPoll);
    EXPECT_EQ(pA->QueryInterface(IID_SharedClassInfo), nullptr) << "a pool is never shared";
}

TEST_F(ThreadPoolTest, JobHandleAnswersItsInterfaces) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    TRef<ISimpleThreadPollJob> pJob;
    pPool->NewJob(pJob.Receive());
    ASSERT_TRUE(pJob);
    IObject* pSelf = static_cast<IObject*>(pJob.Get());
    for (InterfaceId nId : {IID_SimpleThreadPollJob, IID_SimpleThread, IID_SimpleThreadCompat, IID_SleepWaker, IID_Object}) {
        SCOPED_TRACE(nId);
        EXPECT_EQ(pJob->QueryInterface(nId), pSelf);
    }
    IThreadPriority* pPriority = QueryAs<IThreadPriority>(pJob.Get());
    ASSERT_NE(pPriority, nullptr);
    EXPECT_NE(static_cast<IObject*>(pPriority), pSelf);
    EXPECT_EQ(pJob->QueryInterface(IID_SimpleThreadOnThread), nullptr);
}

TEST_F(ThreadPoolTest, NewPoolStatusShowsZeroes) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    EXPECT_EQ(Status(pPool.Get()),
              "jobs: 0, threads: 0, max-threads: 0, active-threads: 0, processing: 0 (0), queue: 0");
}

// ---- limits ------------------------------------------------------------------------------------

TEST_F(ThreadPoolTest, WorkerCountStaysWithinTheConfiguredLimits) {
    struct SCase {
        const char* szWhat;
        int32_t nMin, nMax, nJobs;
        int32_t nExpectedWorkers;  // the concurrency reached and never exceeded
    };
    const SCase kCases[] = {
        {"the issue's case: ten busy jobs on at most four", 1, 4, 10, 4},
        // A minimum below 1 becomes 1 and a maximum below the minimum becomes the minimum.
        {"0, 0 gives one worker", 0, 0, 3, 1},
        {"5, 2 gives five workers", 5, 2, 8, 5},
        {"fewer jobs than the maximum use one worker each", 1, 8, 3, 3},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISimpleThreadPoll> pPool = NewPool(c.nMin, c.nMax);
        SConcurrency load;
        std::vector<std::unique_ptr<CPoolClient>> clients;
        for (int32_t i = 0; i < c.nJobs; ++i) {
            clients.push_back(std::make_unique<CPoolClient>([&](size_t, int32_t nCode) -> int32_t {
                return nCode == ESimpleThreadCall_Next ? load.BusyStep() : ESimpleThreadWait_Again;
            }));
            ASSERT_EQ(pPool->AddJob(clients.back().get(), nullptr, 3), 0);
        }
        EXPECT_TRUE(WaitUntil([&] { return load.nHighWater.load() >= c.nExpectedWorkers; }));
        // Keep them busy a little longer: the count must not overshoot.
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(load.nHighWater.load(), c.nExpectedWorkers);
        const std::string sStatus = Status(pPool.Get());
        EXPECT_EQ(StatusField(sStatus, "threads"), c.nExpectedWorkers) << sStatus;
        EXPECT_EQ(StatusField(sStatus, "max-threads"), c.nExpectedWorkers) << sStatus;
        EXPECT_EQ(StatusField(sStatus, "jobs"), c.nJobs) << sStatus;
        RunBounded("StopAll", [&] { EXPECT_EQ(pPool->StopAll(), 0); });
        for (auto& pClient : clients) EXPECT_EQ(pClient->CountOf(ESimpleThreadCall_Last), 1u);
        ReleaseBounded(pPool);
    }
}

TEST_F(ThreadPoolTest, ThreadsCarryThePoolName) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 2, "NamedPool");
    CPoolClient client([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    ASSERT_EQ(pPool->AddJob(&client, nullptr, 3), 0);
    ASSERT_TRUE(client.WaitForCalls(2));
    for (const CPoolClient::SCall& c : client.Calls()) {
        EXPECT_EQ(c.sThreadName, "NamedPool");
        EXPECT_TRUE(c.bNullThread) << "the pool passes a null thread";
    }
    ReleaseBounded(pPool);
}

// ---- the step protocol -------------------------------------------------------------------------

TEST_F(ThreadPoolTest, JobsFollowTheStepProtocol) {
    // First call -2, then -1 per step; the step that returns -3 is followed by one final call.
    CPoolClient client([](size_t nIndex, int32_t) -> int32_t {
        return nIndex < 4 ? ESimpleThreadWait_Again : ESimpleThreadWait_Stop;
    });
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    ASSERT_EQ(pPool->AddJob(&client, &client, 3), 0);
    ASSERT_TRUE(client.WaitForCode(ESimpleThreadCall_Last));
    EXPECT_EQ(client.Codes(), (std::vector<int32_t>{-2, -1, -1, -1, -1, -3}));
    // The job stays in the pool until removed; removing it makes no second final call.
    EXPECT_EQ(StatusField(Status(pPool.Get()), "jobs"), 1);
    RunBounded("RemoveJob", [&] { EXPECT_EQ(pPool->RemoveJob(&client, &client), 0); });
    EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 1u);
    EXPECT_EQ(StatusField(Status(pPool.Get()), "jobs"), 0);
}

TEST_F(ThreadPoolTest, StopOnTheFirstCallGetsTheFinalCallAtOnce) {
    CPoolClient client([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_Stop; });
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    ASSERT_EQ(pPool->AddJob(&client, nullptr, 3), 0);
    ASSERT_TRUE(client.WaitForCode(ESimpleThreadCall_Last));
    EXPECT_FALSE(client.WaitForCalls(3, milliseconds(100)));
    EXPECT_EQ(client.Codes(), (std::vector<int32_t>{-2, -3}));
    ReleaseBounded(pPool);
    EXPECT_EQ(client.CallCount(), 2u) << "no second final call at teardown";
}

TEST_F(ThreadPoolTest, StepResultsDriveTheWaits) {
    struct SCase {
        const char* szWhat;
        int32_t nResult;
        int64_t nMinMs, nMaxMs;  // gap between the second and the third call
    };
    const SCase kCases[] = {
        {"0 waits 10 ms", 0, 8, 1000},
        {"40 waits 40 ms", 40, 38, 1000},
        {"-1 runs again at once", ESimpleThreadWait_Again, 0, 500},
        // Every negative value other than -2 and -3 means "again at once".
        {"-5 runs again at once", -5, 0, 500},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CPoolClient client([&](size_t nIndex, int32_t) -> int32_t {
            if (nIndex == 0) return ESimpleThreadWait_Again;
            if (nIndex == 1) return c.nResult;
            return ESimpleThreadWait_UntilWoken;
        });
        TRef<ISimpleThreadPoll> pPool = NewPool(1, 2);
        ASSERT_EQ(pPool->AddJob(&client, nullptr, 3), 0);
        ASSERT_TRUE(client.WaitForCalls(3));
        const std::vector<CPoolClient::SCall> calls = client.Calls();
        const int64_t nGapMs = std::chrono::duration_cast<milliseconds>(calls[2].tAt - calls[1].tAt).count();
        EXPECT_GE(nGapMs, c.nMinMs);
        EXPECT_LE(nGapMs, c.nMaxMs);
        ReleaseBounded(pPool);
    }
}

TEST_F(ThreadPoolTest, UntilWokenWaitsForWakeJob) {
    CPoolClient client([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    int nObject = 0;
    ASSERT_EQ(pPool->AddJob(&client, &nObject, 3), 0);
    ASSERT_TRUE(client.WaitForCalls(2));
    EXPECT_FALSE(client.WaitForCalls(3, milliseconds(200))) << "no step without a wake";
    EXPECT_EQ(StatusField(Status(pPool.Get()), "queue"), 1) << "it waits in the delayed list";
    EXPECT_EQ(pPool->WakeJob(&client, &nObject), 0);
    ASSERT_TRUE(client.WaitForCalls(3));
    EXPECT_EQ(client.Calls()[2].nCode, ESimpleThreadCall_Next);
    // Waking a pair that has no job does nothing and still answers 0.
    EXPECT_EQ(pPool->WakeJob(&client, nullptr), 0);
    ReleaseBounded(pPool);
}

TEST_F(ThreadPoolTest, WakesAreNeverLost) {
    // Each wake must be followed by a step that starts after it. The wakes land at varying moments
    // around the end of the previous step: during it, while the worker files the job away, and
    // after it sleeps.
    CPoolClient client([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    ASSERT_EQ(pPool->AddJob(&client, nullptr, 3), 0);
    ASSERT_TRUE(client.WaitForCalls(2));
    for (int32_t i = 0; i < 2000; ++i) {
        const size_t nBefore = client.CallCount();
        (void)pPool->WakeJob(&client, nullptr);
        ASSERT_TRUE(client.WaitForCalls(nBefore + 1)) << "wake " << i << " was lost";
        // A delay from 0 to about 100 us before the next wake.
        const Clock::time_point tUntil = Clock::now() + std::chrono::microseconds((i * 7) % 100);
        while (Clock::now() < tUntil) {
        }
    }
    ReleaseBounded(pPool);
}

TEST_F(ThreadPoolTest, TwoWakesDuringOneStepCountOnce) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CPoolClient client([&](size_t nIndex, int32_t) -> int32_t {
        if (nIndex == 1) {
            entered.set_value();
            (void)released.wait_for(kBound);
        }
        return ESimpleThreadWait_UntilWoken;
    });
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    ASSERT_EQ(pPool->AddJob(&client, nullptr, 3), 0);
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
    (void)pPool->WakeJob(&client, nullptr);
    (void)pPool->WakeJob(&client, nullptr);
    release.set_value();
    ASSERT_TRUE(client.WaitForCalls(3)) << "the wake during the step runs the job again";
    EXPECT_FALSE(client.WaitForCalls(4, milliseconds(200))) << "two wakes count once";
    ReleaseBounded(pPool);
}

TEST_F(ThreadPoolTest, HigherPrioritiesRunFirstAndEachPriorityInOrder) {
    // One worker, held by a blocker while the jobs are queued.
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 1);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CPoolClient blocker([&](size_t nIndex, int32_t) -> int32_t {
        if (nIndex == 0) {
            entered.set_value();
            (void)released.wait_for(kBound);
        }
        return ESimpleThreadWait_Stop;
    });
    ASSERT_EQ(pPool->AddJob(&blocker, nullptr, 3), 0);
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);

    std::mutex mutex;
    std::vector<char> order;
    struct SJob {
        char chName;
        int32_t nPriority;
    };
    const SJob kJobs[] = {{'a', 3}, {'b', 3}, {'c', 5}, {'d', 5}, {'e', 0}};
    std::vector<std::unique_ptr<CPoolClient>> clients;
    for (const SJob& job : kJobs) {
        const char chName = job.chName;
        clients.push_back(std::make_unique<CPoolClient>([&, chName](size_t nIndex, int32_t) -> int32_t {
            if (nIndex == 0) {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(chName);
            }
            return ESimpleThreadWait_Stop;
        }));
        ASSERT_EQ(pPool->AddJob(clients.back().get(), nullptr, job.nPriority), 0);
    }
    release.set_value();
    for (auto& pClient : clients) ASSERT_TRUE(pClient->WaitForCode(ESimpleThreadCall_Last));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::string(order.begin(), order.end()), "cdabe");
}

// ---- adding, removing, stopping ----------------------------------------------------------------

TEST_F(ThreadPoolTest, AddJobRefusesNullAndDuplicates) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    CPoolClient client([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    EXPECT_EQ(pPool->AddJob(nullptr, &client, 3), -1);
    EXPECT_EQ(pPool->RemoveJob(&client, nullptr), -1) << "no job yet";
    ASSERT_EQ(pPool->AddJob(&client, nullptr, 3), 0);
    ASSERT_TRUE(client.WaitForCalls(2));
    // The same pair again: refused, and the sleeping job is not woken.
    EXPECT_EQ(pPool->AddJob(&client, nullptr, 6), -1);
    EXPECT_FALSE(client.WaitForCalls(3, milliseconds(150)));
    // Another object makes another job with the same callback.
    int nOther = 0;
    EXPECT_EQ(pPool->AddJob(&client, &nOther, 3), 0);
    EXPECT_EQ(StatusField(Status(pPool.Get()), "jobs"), 2);
    ReleaseBounded(pPool);
    EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 2u);
}

TEST_F(ThreadPoolTest, RemoveJobEndsAJobInEveryState) {
    // Each case leaves the job in one state, then removes it: RemoveJob returns after exactly one
    // final call, within the bound, and the job is never called again.
    enum EState { Sleeping, Delayed, Running, Stopped };
    struct SCase {
        const char* szWhat;
        EState eState;
    };
    const SCase kCases[] = {
        {"sleeping until woken", Sleeping},
        {"waiting in the delayed list", Delayed},
        // RemoveJob must wait for the step under way and make the final call after it.
        {"running a step", Running},
        {"stopped by its own -3", Stopped},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
        std::promise<void> entered;
        std::atomic<bool> bEntered{false};
        std::atomic<bool> bStepEnded{false};
        CPoolClient client([&](size_t nIndex, int32_t nCode) -> int32_t {
            if (nCode == ESimpleThreadCall_Last) {
                EXPECT_TRUE(c.eState != Running || bStepEnded.load()) << "final call during the step";
                return 0;
            }
            if (nIndex == 0) return ESimpleThreadWait_Again;
            switch (c.eState) {
                case Sleeping: return ESimpleThreadWait_UntilWoken;
                case Delayed: return 60000;
                case Stopped: return ESimpleThreadWait_Stop;
                case Running:
                    if (!bEntered.exchange(true)) entered.set_value();
                    std::this_thread::sleep_for(milliseconds(150));
                    bStepEnded = true;
                    return ESimpleThreadWait_UntilWoken;
            }
            return 0;
        });
        ASSERT_EQ(pPool->AddJob(&client, nullptr, 3), 0);
        if (c.eState == Running) {
            ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
        } else if (c.eState == Stopped) {
            ASSERT_TRUE(client.WaitForCode(ESimpleThreadCall_Last));
        } else {
            ASSERT_TRUE(client.WaitForCalls(2));
            ASSERT_TRUE(WaitUntil([&] { return StatusField(Status(pPool.Get()), "queue") == 1; }));
        }
        RunBounded("RemoveJob", [&] { EXPECT_EQ(pPool->RemoveJob(&client, nullptr), 0); });
        EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 1u);
        EXPECT_EQ(client.Codes().back(), ESimpleThreadCall_Last);
        const std::string sStatus = Status(pPool.Get());
        EXPECT_EQ(StatusField(sStatus, "jobs"), 0) << sStatus;
        EXPECT_EQ(StatusField(sStatus, "queue"), 0) << sStatus;
        EXPECT_EQ(StatusField(sStatus, "processing"), 0) << sStatus;
        // Waking the removed pair does nothing.
        (void)pPool->WakeJob(&client, nullptr);
        const size_t nCalls = client.CallCount();
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(client.CallCount(), nCalls);
        ReleaseBounded(pPool);
    }
}

TEST_F(ThreadPoolTest, StopAllEndsEveryJobOnce) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    SConcurrency load;
    CPoolClient sleeping([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    CPoolClient delayed([](size_t, int32_t) -> int32_t { return 60000; });
    CPoolClient busy([&](size_t, int32_t nCode) -> int32_t { return nCode == ESimpleThreadCall_Next ? load.BusyStep() : 0; });
    CPoolClient stopped([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_Stop; });
    CPoolClient* rgClients[] = {&sleeping, &delayed, &busy, &stopped};
    for (CPoolClient* pClient : rgClients) ASSERT_EQ(pPool->AddJob(pClient, nullptr, 3), 0);
    ASSERT_TRUE(sleeping.WaitForCalls(2));
    ASSERT_TRUE(delayed.WaitForCalls(2));
    ASSERT_TRUE(busy.WaitForCalls(3));
    ASSERT_TRUE(stopped.WaitForCode(ESimpleThreadCall_Last));
    RunBounded("StopAll", [&] { EXPECT_EQ(pPool->StopAll(), 0); });
    for (CPoolClient* pClient : rgClients) {
        EXPECT_EQ(pClient->CountOf(ESimpleThreadCall_Last), 1u);
        EXPECT_EQ(pClient->Codes().back(), ESimpleThreadCall_Last);
    }
    const std::string sStatus = Status(pPool.Get());
    EXPECT_EQ(StatusField(sStatus, "jobs"), 0) << sStatus;
    EXPECT_EQ(StatusField(sStatus, "queue"), 0) << sStatus;
    // The pool works on after StopAll; the same pair may be added again.
    CPoolClient again([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_Stop; });
    EXPECT_EQ(pPool->AddJob(&again, nullptr, 3), 0);
    EXPECT_TRUE(again.WaitForCode(ESimpleThreadCall_Last));
    EXPECT_EQ(pPool->AddJob(&sleeping, nullptr, 3), 0);
    ReleaseBounded(pPool);
}

TEST_F(ThreadPoolTest, DisableAllJobsStopsSteppingButDefersFinalCallsOfWaitingJobs) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CPoolClient running([&](size_t nIndex, int32_t nCode) -> int32_t {
        if (nIndex == 1) {
            entered.set_value();
            (void)released.wait_for(kBound);
        }
        return nCode == ESimpleThreadCall_Last ? 0 : ESimpleThreadWait_Again;
    });
    CPoolClient sleeping([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    ASSERT_EQ(pPool->AddJob(&sleeping, nullptr, 3), 0);
    ASSERT_TRUE(sleeping.WaitForCalls(2));
    ASSERT_EQ(pPool->AddJob(&running, nullptr, 3), 0);
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(pPool->DisableAllJobs(), 0);
    release.set_value();
    // The running job gets its final call when its step ends.
    ASSERT_TRUE(running.WaitForCode(ESimpleThreadCall_Last));
    EXPECT_EQ(running.Codes(), (std::vector<int32_t>{-2, -1, -3}));
    // The sleeping one is not stepped again, even when woken, and has no final call yet.
    (void)pPool->WakeJob(&sleeping, nullptr);
    EXPECT_FALSE(sleeping.WaitForCalls(3, milliseconds(150)));
    EXPECT_EQ(sleeping.CountOf(ESimpleThreadCall_Last), 0u);
    RunBounded("RemoveJob", [&] { EXPECT_EQ(pPool->RemoveJob(&sleeping, nullptr), 0); });
    EXPECT_EQ(sleeping.Codes(), (std::vector<int32_t>{-2, -1, -3}));
    ReleaseBounded(pPool);
}

// ---- calls back into the pool ------------------------------------------------------------------

TEST_F(ThreadPoolTest, ClientCallsRunOutsideThePoolLock) {
    // A client's calls may wait for another thread that uses the pool. With the pool's lock held
    // around a client call, that thread would block and the call would time out here.
    enum EEnd { ByRemoveJob, ByStopAll, ByOwnStop, ByRelease };
    struct SCase {
        const char* szWhat;
        EEnd eEnd;
    };
    const SCase kCases[] = {
        {"final call made by RemoveJob", ByRemoveJob},
        {"final call made by StopAll", ByStopAll},
        {"final call made by the worker after -3", ByOwnStop},
        {"final call made by the pool's destruction", ByRelease},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
        ISimpleThreadPoll* pRawPool = pPool.Get();
        std::atomic<int32_t> nBlockedCalls{0};
        // The helpers are kept here: a future's destructor waits for its helper, which must not
        // happen inside the client call.
        std::mutex helpersMutex;
        std::vector<std::future<void>> helpers;
        CPoolClient other([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
        CPoolClient client([&](size_t nIndex, int32_t nCode) -> int32_t {
            // Every call asks another thread to use the pool and waits (bounded) for it.
            auto helper = std::async(std::launch::async, [&] {
                TRef<IWideString> s;
                pRawPool->GetStatus(s.Receive());
                (void)pRawPool->WakeJob(&other, nullptr);
            });
            if (helper.wait_for(milliseconds(3000)) != std::future_status::ready) ++nBlockedCalls;
            {
                std::lock_guard<std::mutex> lock(helpersMutex);
                helpers.push_back(std::move(helper));
            }
            if (nCode == ESimpleThreadCall_Last) return 0;
            if (c.eEnd == ByOwnStop && nIndex >= 2) return ESimpleThreadWait_Stop;
            return nIndex < 2 ? ESimpleThreadWait_Again : ESimpleThreadWait_UntilWoken;
        });
        ASSERT_EQ(pPool->AddJob(&other, nullptr, 3), 0);
        ASSERT_EQ(pPool->AddJob(&client, nullptr, 3), 0);
        ASSERT_TRUE(client.WaitForCalls(3));
        if (c.eEnd != ByOwnStop) {
            // Both jobs asleep in the delayed list: the final call is made by the ending call itself.
            ASSERT_TRUE(WaitUntil([&] { return StatusField(Status(pPool.Get()), "queue") == 2; }));
        }
        switch (c.eEnd) {
            case ByRemoveJob:
                RunBounded("RemoveJob", [&] { EXPECT_EQ(pPool->RemoveJob(&client, nullptr), 0); });
                break;
            case ByStopAll:
                RunBounded("StopAll", [&] { EXPECT_EQ(pPool->StopAll(), 0); });
                break;
            case ByOwnStop:
                ASSERT_TRUE(client.WaitForCode(ESimpleThreadCall_Last));
                break;
            case ByRelease:
                break;
        }
        ReleaseBounded(pPool);
        helpers.clear();
        EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 1u);
        EXPECT_EQ(nBlockedCalls.load(), 0);
    }
}

TEST_F(ThreadPoolTest, AStepMayAddWakeAndRemoveOtherJobs) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    CPoolClient added([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    CPoolClient removed([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    ASSERT_EQ(pPool->AddJob(&removed, nullptr, 3), 0);
    ASSERT_TRUE(removed.WaitForCalls(2));
    std::atomic<int32_t> nAdd{-9}, nWake{-9}, nRemove{-9};
    CPoolClient driver([&](size_t nIndex, int32_t) -> int32_t {
        if (nIndex == 1) {
            nAdd = pPool->AddJob(&added, nullptr, 3);
            nWake = pPool->WakeJob(&added, nullptr);
            nRemove = pPool->RemoveJob(&removed, nullptr);
        }
        return ESimpleThreadWait_UntilWoken;
    });
    ASSERT_EQ(pPool->AddJob(&driver, nullptr, 3), 0);
    ASSERT_TRUE(driver.WaitForCalls(2));
    ASSERT_TRUE(WaitUntil([&] { return nRemove.load() != -9; }));
    EXPECT_EQ(nAdd.load(), 0);
    EXPECT_EQ(nWake.load(), 0);
    EXPECT_EQ(nRemove.load(), 0);
    EXPECT_TRUE(added.WaitForCalls(2));
    EXPECT_EQ(removed.CountOf(ESimpleThreadCall_Last), 1u);
    ReleaseBounded(pPool);
}

// ---- the job handle ----------------------------------------------------------------------------

TEST_F(ThreadPoolTest, JobHandleRunsItsClientAndRemovesItWhenReleased) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    TRef<ISimpleThreadPollJob> pJob;
    pPool->NewJob(pJob.Receive());
    ASSERT_TRUE(pJob);
    IThreadPriority* pPriority = QueryAs<IThreadPriority>(pJob.Get());
    EXPECT_EQ(pPriority->GetPriority(), 3);
    EXPECT_EQ(pPriority->SetPriority(-1), 0);
    EXPECT_EQ(pPriority->GetPriority(), 3) << "-1 is ignored";
    EXPECT_EQ(pPriority->SetPriority(5), 0);
    EXPECT_EQ(pPriority->GetPriority(), 5);

    TRef<ISleepWaker> pWaker;
    pJob->GetWaker(pWaker.Receive());
    EXPECT_FALSE(pWaker) << "no waker before Start";
    EXPECT_EQ(pJob->Wake(), 0);
    EXPECT_FALSE(pJob->IsStopped());
    EXPECT_EQ(pJob->WaitNextCall(), XRES_NOTIMPL);

    CPoolClient client([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    EXPECT_EQ(pJob->Start(nullptr, "x"), -1);
    ASSERT_EQ(pJob->Start(&client, "HandleJob"), 0);
    CPoolClient second([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    EXPECT_EQ(pJob->Start(&second, "x"), -1) << "the first job stays";
    ASSERT_TRUE(client.WaitForCalls(2));
    EXPECT_EQ(second.CallCount(), 0u);
    // The job is (callback, handle): the pool finds it under that pair.
    EXPECT_EQ(pPool->AddJob(&client, static_cast<ISimpleThreadPollJob*>(pJob.Get()), 3), -1);

    pJob->GetWaker(pWaker.Receive());
    ASSERT_TRUE(pWaker);
    EXPECT_EQ(pWaker->Wake(), 0);
    ASSERT_TRUE(client.WaitForCalls(3));
    EXPECT_EQ(pJob->Wake(), 0);
    ASSERT_TRUE(client.WaitForCalls(4));
    EXPECT_FALSE(pJob->IsStopped());

    RunBounded("handle release", [&] { pJob = nullptr; });
    EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 1u);
    EXPECT_EQ(StatusField(Status(pPool.Get()), "jobs"), 0);
    // A waker kept after the handle wakes nothing.
    const size_t nCalls = client.CallCount();
    EXPECT_EQ(pWaker->Wake(), 0);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(client.CallCount(), nCalls);
    pWaker = nullptr;
    ReleaseBounded(pPool);
}

TEST_F(ThreadPoolTest, JobHandleReportsStoppedAfterTheFinalCall) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    TRef<ISimpleThreadPollJob> pJob;
    pPool->NewJob(pJob.Receive());
    CPoolClient client([](size_t nIndex, int32_t) -> int32_t { return nIndex < 1 ? ESimpleThreadWait_Again : ESimpleThreadWait_Stop; });
    ASSERT_EQ(pJob->Start(&client, nullptr), 0);
    ASSERT_TRUE(client.WaitForCode(ESimpleThreadCall_Last));
    EXPECT_TRUE(WaitUntil([&] { return pJob->IsStopped(); }));
    RunBounded("handle release", [&] { pJob = nullptr; });
    EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 1u);
    ReleaseBounded(pPool);
}

// A job's own step or its final call may let go of the job's last handle (its client goes with it,
// as a finished connection does when nothing else holds it): the release does not wait for the
// turn it runs in, the turn goes on, and the job has its one final call.
TEST_F(ThreadPoolTest, AJobMayReleaseItsOwnHandleFromItsStepOrFinalCall) {
    for (const int32_t nReleasingCode : {ESimpleThreadCall_Next, ESimpleThreadCall_Last}) {
        SCOPED_TRACE(nReleasingCode == ESimpleThreadCall_Next ? "from a step" : "from the final call");
        TRef<ISimpleThreadPoll> pPool = NewPool(1, 2);
        TRef<ISimpleThreadPollJob> pJob;
        pPool->NewJob(pJob.Receive());
        ASSERT_TRUE(pJob);
        std::mutex handleMutex;
        TRef<ISimpleThreadPollJob> pHeld = pJob;  // the client's reference, the last one below
        std::atomic<bool> bReleased{false};
        std::atomic<bool> bOursGone{false};
        CPoolClient client([&](size_t, int32_t nCode) -> int32_t {
            if (nCode == nReleasingCode && !bReleased.load()) {
                // The test's own reference goes first, so that the client's is the last.
                (void)WaitUntil([&] { return bOursGone.load(); });
                TRef<ISimpleThreadPollJob> pLast;
                {
                    std::lock_guard<std::mutex> lock(handleMutex);
                    pLast = std::move(pHeld);
                }
                pLast = nullptr;  // the handle goes here, inside the job's own turn
                bReleased = true;
            }
            return nCode == ESimpleThreadCall_Next && nReleasingCode == ESimpleThreadCall_Last ? ESimpleThreadWait_Stop
                                                                                              : ESimpleThreadWait_Again;
        });
        ASSERT_EQ(pJob->Start(&client, "SelfRelease"), 0);
        pJob = nullptr;
        bOursGone = true;
        EXPECT_TRUE(WaitUntil([&] { return bReleased.load(); })) << "the release waited for its own turn";
        EXPECT_TRUE(client.WaitForCode(ESimpleThreadCall_Last));
        EXPECT_TRUE(WaitUntil([&] { return StatusField(Status(pPool.Get()), "jobs") == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return StatusField(Status(pPool.Get()), "processing") == 0; }));
        EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 1u);
        ReleaseBounded(pPool);
    }
}

// ---- retirement and teardown -------------------------------------------------------------------

// After a burst nothing may come to wake the scheduler: the workers going idle tell it, and it
// retires all but two of them by itself once they have been idle 60 s (kernel time).
TEST_F(ThreadPoolTest, IdleWorkersRetireAfterABurstWithoutAnotherWake) {
    SBurst burst;
    RunBurstThenRest(burst);
    if (HasFatalFailure()) return;
    TRef<ISimpleThreadPoll>& pPool = burst.pPool;
    const int32_t nPeak = StatusField(Status(pPool.Get()), "threads");
    ASSERT_GT(nPeak, 2) << Status(pPool.Get());
    // No job is woken from here on.
    EXPECT_TRUE(WaitUntil([&] { return StatusField(Status(pPool.Get()), "threads") == 2; }, kBound))
        << nPeak << " workers at the end of the burst; " << Status(pPool.Get());
    ReleaseBounded(pPool);
}

TEST_F(ThreadPoolTest, IdleWorkersRetireKeepingTwo) {
    SBurst burst;
    RunBurstThenRest(burst);
    if (HasFatalFailure()) return;
    TRef<ISimpleThreadPoll>& pPool = burst.pPool;
    ASSERT_EQ(StatusField(Status(pPool.Get()), "threads"), 6) << Status(pPool.Get());

    // The scheduler only looks at idle workers when something wakes it: a wake of one job, whose
    // step takes the most recently idled worker. After 60 s (kernel time) the five other idle
    // workers are long idle, and all but two of them retire: three workers stay.
    int32_t nFewest = 6;
    const Clock::time_point tEnd = Clock::now() + kBound;
    while (Clock::now() < tEnd && nFewest > 3) {
        std::this_thread::sleep_for(milliseconds(100));
        (void)pPool->WakeJob(burst.clients[0].get(), nullptr);
        std::this_thread::sleep_for(milliseconds(20));
        const int32_t nThreads = StatusField(Status(pPool.Get()), "threads");
        if (nThreads < nFewest) nFewest = nThreads;
    }
    EXPECT_EQ(nFewest, 3) << Status(pPool.Get());
    // Later wakes take the same recently idled worker again; the two long-idle ones are kept.
    for (int32_t i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(milliseconds(150));
        (void)pPool->WakeJob(burst.clients[0].get(), nullptr);
        EXPECT_GE(StatusField(Status(pPool.Get()), "threads"), 3);
    }
    const std::string sStatus = Status(pPool.Get());
    EXPECT_EQ(StatusField(sStatus, "max-threads"), 6) << sStatus;
    ReleaseBounded(pPool);
    for (auto& pClient : burst.clients) EXPECT_EQ(pClient->CountOf(ESimpleThreadCall_Last), 1u);
}

TEST_F(ThreadPoolTest, DestructionEndsEveryJobAndThread) {
    // The first thread object of a kernel starts "C2Kernel", whose parts stay: start it first.
    {
        TRef<ISimpleThreadOnThread> pWarm;
        CreateInstanceById(pWarm);
    }
    const int32_t nRefsBefore = m_Kernel.SettledRefCount();
    {
        TRef<ISimpleThreadPoll> pPool = NewPool(2, 6);
        SConcurrency load;
        std::vector<std::unique_ptr<CPoolClient>> clients;
        for (int32_t i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<CPoolClient>([&, i](size_t, int32_t nCode) -> int32_t {
                if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
                return i % 2 ? load.BusyStep() : 5;
            }));
            ASSERT_EQ(pPool->AddJob(clients.back().get(), nullptr, i % 7), 0);
        }
        TRef<ISimpleThreadPollJob> pJob;
        pPool->NewJob(pJob.Receive());
        CPoolClient handled([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
        ASSERT_EQ(pJob->Start(&handled, nullptr), 0);
        ASSERT_TRUE(WaitUntil([&] { return load.nHighWater.load() >= 4; }));
        ASSERT_TRUE(handled.WaitForCalls(2));
        RunBounded("handle release", [&] { pJob = nullptr; });
        ReleaseBounded(pPool);
        for (auto& pClient : clients) EXPECT_EQ(pClient->CountOf(ESimpleThreadCall_Last), 1u);
    }
    EXPECT_EQ(m_Kernel.SettledRefCount(), nRefsBefore) << "every pool object is gone";
    // No thread is left: the kernel's shutdown finds none to wait for.
    EXPECT_EQ(m_Kernel.Shutdown(), 0);
}


// ---- the thread monitor ------------------------------------------------------------------------

// The stand-in's implementation number: no class of the program uses it, so the fixture can tell
// the stand-in from any other monitor the kernel might hand out.
constexpr int32_t kStandInMonitorNumber = 91336;

// A stand-in for the process's thread monitor (1336). It records every call and keeps the pairs
// registered now, each with the name and the virtual flag of its registration.
//
// Like the monitor it stands for, it is a shared class (share mode 2, from the class table): the
// kernel's caching factory keeps the first instance made after the binding and hands out that
// one for the rest of the kernel's life, to every pool (which takes it when it is built) and every
// thread object (which takes it when its thread starts). A pool built before the binding has no
// monitor at all. The stand-in's state is its own, so it may outlive the test that bound it.
//
// It can also hold, until the test lets it go, the end of one thread registered under a given
// name: a thread object unregisters on its own OS thread as that thread ends, so whoever waits
// for that thread's end (the pool's scheduler retiring a worker) waits here too.
class CMonitorStandIn final
    : public TObject<ISimpleThreadMonitor, TClassInfo<IID_SimpleThreadMonitor, 0, kStandInMonitorNumber>> {
public:
    struct SEntry {
        bool bNamed = false;  // registered with a name
        std::string sName;
        bool bVirtual = false;
    };
    using Pair = std::pair<const void*, const void*>;

    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_SimpleThreadMonitor:
            case IID_HttpPageProvider:
            case IID_Object:
                return Iface<ISimpleThreadMonitor>();
            default:
                return ClassInfoFor(nId);
        }
    }
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams*) override {
        if (ppBody) *ppBody = nullptr;
        return XRES_OK;
    }
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override {
        if (ppPaths) *ppPaths = nullptr;
        return XRES_OK;
    }

    int32_t RegisterThread(const void* pFirst, const void* pSecond, const char* szName, bool bVirtual) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Registers[Pair(pFirst, pSecond)];
        SEntry entry;
        entry.bNamed = szName != nullptr;
        entry.sName = szName ? szName : "";
        entry.bVirtual = bVirtual;
        // A pair is recorded once: a second registration changes nothing.
        m_Live.emplace(Pair(pFirst, pSecond), std::move(entry));
        m_Changed.notify_all();
        return XRES_OK;
    }
    int32_t UnregisterThread(const void* pFirst, const void* pSecond) override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_Unregisters[Pair(pFirst, pSecond)];
        const auto it = m_Live.find(Pair(pFirst, pSecond));
        if (it == m_Live.end()) return XRES_FAIL;
        const bool bHold = m_eHold == EHold::Armed && !it->second.bVirtual && it->second.sName == m_sHoldName;
        m_Live.erase(it);
        m_Changed.notify_all();
        if (bHold) {
            m_eHold = EHold::Holding;
            m_Changed.notify_all();
            (void)m_Changed.wait_for(lock, kBound, [&] { return m_eHold == EHold::Released; });
            m_eHold = EHold::Released;
        }
        return XRES_OK;
    }

    /// @name For the tests
    /// @{
    int32_t RegisterCount(const void* pFirst, const void* pSecond) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_Registers.find(Pair(pFirst, pSecond));
        return it == m_Registers.end() ? 0 : it->second;
    }
    int32_t UnregisterCount(const void* pFirst, const void* pSecond) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_Unregisters.find(Pair(pFirst, pSecond));
        return it == m_Unregisters.end() ? 0 : it->second;
    }
    // The registration of the pair when it is registered now.
    bool FindLive(const void* pFirst, const void* pSecond, SEntry* pEntry = nullptr) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_Live.find(Pair(pFirst, pSecond));
        if (it == m_Live.end()) return false;
        if (pEntry) *pEntry = it->second;
        return true;
    }
    int32_t LiveVirtualCount() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        int32_t n = 0;
        for (const auto& live : m_Live) n += live.second.bVirtual ? 1 : 0;
        return n;
    }
    // Threads (not pool jobs) registered now under szName.
    int32_t LiveThreadCount(const char* szName) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        int32_t n = 0;
        for (const auto& live : m_Live) n += !live.second.bVirtual && live.second.sName == szName ? 1 : 0;
        return n;
    }
    // Makes the next unregistration of a thread registered under szName wait (at most kBound)
    // until ReleaseHeld. One thread is held.
    void HoldNextEndOf(const char* szName) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_sHoldName = szName;
        m_eHold = EHold::Armed;
    }
    bool WaitUntilHolding(milliseconds tLimit) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, tLimit, [&] { return m_eHold == EHold::Holding; });
    }
    bool IsHolding() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_eHold == EHold::Holding;
    }
    void ReleaseHeld() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_eHold = EHold::Released;
        m_Changed.notify_all();
    }
    /// @}

private:
    enum class EHold { None, Armed, Holding, Released };

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::map<Pair, SEntry> m_Live;
    std::map<Pair, int32_t> m_Registers;
    std::map<Pair, int32_t> m_Unregisters;
    EHold m_eHold = EHold::None;
    std::string m_sHoldName;
};

// Binds the stand-in to the monitor's row for the test, before any pool is built, and makes sure
// the kernel really hands it out (and keeps handing out the same one, as it will to the pools and
// threads); puts back what was bound before at the end.
class ThreadPoolMonitorTest : public ThreadPoolTest {
protected:
    void SetUp() override {
        m_pfnSaved = FindClassConstructor(IID_SimpleThreadMonitor, 0);
        ASSERT_TRUE(BindClassConstructor(IID_SimpleThreadMonitor, 0, &ConstructClass<CMonitorStandIn>));
        CreateInstanceById(m_pMonitorRef);
        ASSERT_TRUE(m_pMonitorRef);
        IClassInfo* pInfo = QueryAs<IClassInfo>(m_pMonitorRef.Get());
        ASSERT_NE(pInfo, nullptr);
        ASSERT_EQ(pInfo->GetImplementationNumber(), kStandInMonitorNumber)
            << "the kernel hands out another monitor: pools would never reach the stand-in";
        TRef<ISimpleThreadMonitor> pAgain;
        CreateInstanceById(pAgain);
        ASSERT_EQ(pAgain.Get(), m_pMonitorRef.Get()) << "one monitor for the whole kernel";
        m_pMonitor = static_cast<CMonitorStandIn*>(m_pMonitorRef.Get());
    }
    void TearDown() override {
        // Nothing may stay held once the test is over.
        if (m_pMonitor) m_pMonitor->ReleaseHeld();
        m_pMonitor = nullptr;
        m_pMonitorRef = nullptr;
        (void)BindClassConstructor(IID_SimpleThreadMonitor, 0, m_pfnSaved);
    }

    static const void* CallbackKey(ISimpleThreadCallback* p) { return p; }

    PfnCreateClass m_pfnSaved = nullptr;
    TRef<ISimpleThreadMonitor> m_pMonitorRef;
    CMonitorStandIn* m_pMonitor = nullptr;  // m_pMonitorRef as the stand-in
};

TEST_F(ThreadPoolMonitorTest, AddJobRegistersTheJobAsAVirtualThreadBeforeItsFirstCall) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    int nObject = 0;
    std::atomic<int32_t> nLiveAtFirstCall{-1};
    CPoolClient client([&](size_t nIndex, int32_t) -> int32_t {
        if (nIndex == 0) nLiveAtFirstCall = m_pMonitor->FindLive(CallbackKey(&client), &nObject) ? 1 : 0;
        return ESimpleThreadWait_UntilWoken;
    });
    const void* pKey = CallbackKey(&client);

    // No callback, no job and no registration.
    EXPECT_EQ(pPool->AddJob(nullptr, &nObject, 3), -1);
    EXPECT_EQ(m_pMonitor->RegisterCount(nullptr, &nObject), 0);
    EXPECT_EQ(m_pMonitor->LiveVirtualCount(), 0);

    ASSERT_EQ(pPool->AddJob(&client, &nObject, 3), 0);
    // The pair (callback, object), as a virtual thread without a name, when AddJob returns.
    CMonitorStandIn::SEntry entry;
    ASSERT_TRUE(m_pMonitor->FindLive(pKey, &nObject, &entry));
    EXPECT_TRUE(entry.bVirtual);
    EXPECT_FALSE(entry.bNamed);
    EXPECT_EQ(m_pMonitor->RegisterCount(pKey, &nObject), 1);
    ASSERT_TRUE(client.WaitForCalls(2));
    EXPECT_EQ(nLiveAtFirstCall.load(), 1) << "registered before its client is first called";

    // A second AddJob of the pair is refused but registers again; the monitor counts it once.
    EXPECT_EQ(pPool->AddJob(&client, &nObject, 6), -1);
    EXPECT_EQ(m_pMonitor->RegisterCount(pKey, &nObject), 2);
    EXPECT_EQ(m_pMonitor->LiveVirtualCount(), 1);

    // Waking and stepping the job leave the monitor alone.
    EXPECT_EQ(pPool->WakeJob(&client, &nObject), 0);
    ASSERT_TRUE(client.WaitForCalls(3));
    EXPECT_EQ(m_pMonitor->RegisterCount(pKey, &nObject), 2);
    EXPECT_EQ(m_pMonitor->UnregisterCount(pKey, &nObject), 0);

    RunBounded("RemoveJob", [&] { EXPECT_EQ(pPool->RemoveJob(&client, &nObject), 0); });
    EXPECT_FALSE(m_pMonitor->FindLive(pKey, &nObject));
    EXPECT_EQ(m_pMonitor->UnregisterCount(pKey, &nObject), 1);
    // Removing a pair that has no job tells the monitor nothing.
    EXPECT_EQ(pPool->RemoveJob(&client, &nObject), -1);
    EXPECT_EQ(m_pMonitor->UnregisterCount(pKey, &nObject), 1);
    ReleaseBounded(pPool);
    EXPECT_EQ(m_pMonitor->UnregisterCount(pKey, &nObject), 1) << "the pool's end does not unregister it again";
}

TEST_F(ThreadPoolMonitorTest, EveryWayAJobEndsUnregistersItOnce) {
    // The job stays registered as long as it exists in the pool (also after its own -3, until it
    // is removed) and is unregistered exactly once by whatever takes it out.
    enum EEnd { ByRemoveJob, ByOwnStopThenRemoveJob, ByStopAll, ByPoolRelease, ByHandleRelease };
    struct SCase {
        const char* szWhat;
        EEnd eEnd;
    };
    const SCase kCases[] = {
        {"RemoveJob of a sleeping job", ByRemoveJob},
        {"a job that stopped itself, then RemoveJob", ByOwnStopThenRemoveJob},
        // StopAll lets go of every job at once; the monitor must not keep counting them.
        {"StopAll", ByStopAll},
        {"the pool's release", ByPoolRelease},
        // A job handle's job is (callback, handle).
        {"the job handle's release", ByHandleRelease},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
        const bool bStops = c.eEnd == ByOwnStopThenRemoveJob;
        CPoolClient client([&](size_t nIndex, int32_t) -> int32_t {
            return bStops && nIndex >= 1 ? ESimpleThreadWait_Stop : ESimpleThreadWait_UntilWoken;
        });
        const void* pKey = CallbackKey(&client);
        TRef<ISimpleThreadPollJob> pHandle;
        const void* pObject = &client;
        if (c.eEnd == ByHandleRelease) {
            pPool->NewJob(pHandle.Receive());
            ASSERT_TRUE(pHandle);
            pObject = pHandle.Get();
        }
        // Each case's client may take the address of the one before: count from here.
        const int32_t nUnregistersBefore = m_pMonitor->UnregisterCount(pKey, pObject);
        if (c.eEnd == ByHandleRelease) {
            EXPECT_FALSE(m_pMonitor->FindLive(pKey, pObject)) << "a handle registers nothing before Start";
            ASSERT_EQ(pHandle->Start(&client, nullptr), 0);
        } else {
            ASSERT_EQ(pPool->AddJob(&client, &client, 3), 0);
        }
        EXPECT_TRUE(m_pMonitor->FindLive(pKey, pObject));
        if (bStops) {
            ASSERT_TRUE(client.WaitForCode(ESimpleThreadCall_Last));
            EXPECT_TRUE(m_pMonitor->FindLive(pKey, pObject)) << "a stopped job stays registered until removed";
        } else {
            ASSERT_TRUE(client.WaitForCalls(2));
        }
        switch (c.eEnd) {
            case ByRemoveJob:
            case ByOwnStopThenRemoveJob:
                RunBounded("RemoveJob", [&] { EXPECT_EQ(pPool->RemoveJob(&client, &client), 0); });
                break;
            case ByStopAll:
                RunBounded("StopAll", [&] { EXPECT_EQ(pPool->StopAll(), 0); });
                break;
            case ByPoolRelease:
                ReleaseBounded(pPool);
                break;
            case ByHandleRelease:
                RunBounded("handle release", [&] { pHandle = nullptr; });
                break;
        }
        EXPECT_EQ(client.CountOf(ESimpleThreadCall_Last), 1u);
        EXPECT_FALSE(m_pMonitor->FindLive(pKey, pObject));
        EXPECT_EQ(m_pMonitor->UnregisterCount(pKey, pObject) - nUnregistersBefore, 1);
        if (pPool) ReleaseBounded(pPool);
        EXPECT_EQ(m_pMonitor->UnregisterCount(pKey, pObject) - nUnregistersBefore, 1) << "not unregistered again";
        EXPECT_EQ(m_pMonitor->LiveVirtualCount(), 0);
    }
}

TEST_F(ThreadPoolMonitorTest, StopAllAndReleaseUnregisterJobsInEveryState) {
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 4);
    SConcurrency load;
    CPoolClient sleeping([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    CPoolClient delayed([](size_t, int32_t) -> int32_t { return 60000; });
    CPoolClient busy([&](size_t, int32_t nCode) -> int32_t { return nCode == ESimpleThreadCall_Next ? load.BusyStep() : 0; });
    CPoolClient stopped([](size_t, int32_t) -> int32_t { return ESimpleThreadWait_Stop; });
    CPoolClient* rgClients[] = {&sleeping, &delayed, &busy, &stopped};
    for (CPoolClient* pClient : rgClients) ASSERT_EQ(pPool->AddJob(pClient, nullptr, 3), 0);
    ASSERT_TRUE(sleeping.WaitForCalls(2));
    ASSERT_TRUE(delayed.WaitForCalls(2));
    ASSERT_TRUE(busy.WaitForCalls(3));
    ASSERT_TRUE(stopped.WaitForCode(ESimpleThreadCall_Last));
    EXPECT_EQ(m_pMonitor->LiveVirtualCount(), 4);
    RunBounded("StopAll", [&] { EXPECT_EQ(pPool->StopAll(), 0); });
    EXPECT_EQ(m_pMonitor->LiveVirtualCount(), 0);
    for (CPoolClient* pClient : rgClients) EXPECT_EQ(m_pMonitor->UnregisterCount(CallbackKey(pClient), nullptr), 1);

    // The same pairs again, on the same pool, and then the pool's release.
    for (CPoolClient* pClient : rgClients) ASSERT_EQ(pPool->AddJob(pClient, nullptr, 3), 0);
    EXPECT_EQ(m_pMonitor->LiveVirtualCount(), 4);
    ReleaseBounded(pPool);
    EXPECT_EQ(m_pMonitor->LiveVirtualCount(), 0);
    for (CPoolClient* pClient : rgClients) {
        EXPECT_EQ(m_pMonitor->RegisterCount(CallbackKey(pClient), nullptr), 2);
        EXPECT_EQ(m_pMonitor->UnregisterCount(CallbackKey(pClient), nullptr), 2);
    }
}

TEST_F(ThreadPoolMonitorTest, PoolStaysUsableWhileItsIdleWorkersRetire) {
    // Retiring workers end outside the pool's lock. The test holds the end of the first retiring
    // worker's thread (its unregistration from the monitor, on that thread) while the scheduler
    // waits for it, and uses the pool meanwhile: the status is readable, new and woken jobs run on
    // the worker that stays busy. Then the retirement finishes and the pool goes on.
    constexpr const char* kName = "RetirePool";
    constexpr milliseconds kCallBound{3000};  // how long one pool call may take while a worker retires
    m_Kernel.SpeedUp(25600);                  // 60 s of kernel time pass in 0.6 s

    // The clients outlive the pool, and the held thread is let go before the pool is released,
    // also when the test stops early.
    SConcurrency load;
    std::vector<std::unique_ptr<CPoolClient>> clients;
    for (int32_t i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<CPoolClient>([&](size_t, int32_t nCode) -> int32_t {
            return nCode == ESimpleThreadCall_Next ? load.BusyStep() : ESimpleThreadWait_Again;
        }));
    }
    // A job that keeps a worker busy: it runs again and again, and after each 2 ms on its worker
    // the worker takes the job at the front of the queue.
    std::atomic<bool> bSpinnerSleeps{false};
    CPoolClient spinner([&](size_t, int32_t nCode) -> int32_t {
        if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
        std::this_thread::sleep_for(milliseconds(1));
        return bSpinnerSleeps.load() ? ESimpleThreadWait_UntilWoken : ESimpleThreadWait_Again;
    });
    CPoolClient fresh([](size_t nIndex, int32_t) -> int32_t {
        return nIndex < 1 ? ESimpleThreadWait_Again : ESimpleThreadWait_Stop;
    });
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 8, kName);
    ASSERT_TRUE(pPool);
    struct SEndOfTest {
        CMonitorStandIn* pMonitor;
        TRef<ISimpleThreadPoll>& rpPool;
        ~SEndOfTest() {
            pMonitor->ReleaseHeld();
            if (rpPool) ReleaseBounded(rpPool);
        }
    } endOfTest{m_pMonitor, pPool};

    // Six workers, then all idle.
    for (auto& pClient : clients) ASSERT_EQ(pPool->AddJob(pClient.get(), nullptr, 3), 0);
    ASSERT_TRUE(WaitUntil([&] { return load.nHighWater.load() >= 6; }));
    load.bSleepNow = true;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string s = Status(pPool.Get());
        return StatusField(s, "threads") == 6 && StatusField(s, "active-threads") == 0 && StatusField(s, "queue") == 6;
    })) << Status(pPool.Get());
    EXPECT_EQ(m_pMonitor->LiveThreadCount(kName), 7) << "six workers and the scheduler, under the pool's name";

    // Let every worker be idle for more than 60 s of kernel time.
    const Time100ns tIdle = g_pServices->GetTime();
    ASSERT_TRUE(WaitUntil([&] { return g_pServices->GetTime() - tIdle > 70 * 10000000LL; }));

    // Adding the spinner wakes the scheduler, which hands it an idle worker and retires all but two
    // of the other (long idle) ones; the first of them to end is held. Should the retirement test
    // come too early, later wakes bring the scheduler back.
    m_pMonitor->HoldNextEndOf(kName);
    ASSERT_EQ(pPool->AddJob(&spinner, nullptr, 3), 0);
    bool bHolding = m_pMonitor->WaitUntilHolding(milliseconds(1000));
    const Clock::time_point tEnd = Clock::now() + kBound;
    while (!bHolding && Clock::now() < tEnd) {
        (void)pPool->WakeJob(clients[5].get(), nullptr);
        bHolding = m_pMonitor->WaitUntilHolding(milliseconds(500));
    }
    ASSERT_TRUE(bHolding) << "no worker retired: " << Status(pPool.Get());

    // Meanwhile every call into the pool returns, each bounded here so that a pool blocked by the
    // retirement shows as a failure rather than a hang.
    auto Returns = [&](const char* szWhat, const std::function<void()>& fn) {
        std::future<void> done = std::async(std::launch::async, fn);
        const bool bReturned = done.wait_for(kCallBound) == std::future_status::ready;
        EXPECT_TRUE(bReturned) << szWhat << " waits for the retiring worker";
        return bReturned;
    };
    std::string sStatus;
    if (Returns("GetStatus", [&] { sStatus = Status(pPool.Get()); })) {
        // The retired workers left the pool before their threads end; two long-idle ones stay.
        const int32_t nThreads = StatusField(sStatus, "threads");
        EXPECT_GE(nThreads, 3) << sStatus;
        EXPECT_LE(nThreads, 5) << sStatus;
        EXPECT_EQ(StatusField(sStatus, "max-threads"), 6) << sStatus;
    }
    EXPECT_TRUE(spinner.WaitForCalls(3, kCallBound)) << "the job that woke the scheduler runs";
    Returns("AddJob", [&] { EXPECT_EQ(pPool->AddJob(&fresh, nullptr, 3), 0); });
    EXPECT_TRUE(fresh.WaitForCode(ESimpleThreadCall_Last, kCallBound)) << "a new job runs";
    const size_t nSleeperCalls = clients[1]->CallCount();
    Returns("WakeJob", [&] { EXPECT_EQ(pPool->WakeJob(clients[1].get(), nullptr), 0); });
    EXPECT_TRUE(clients[1]->WaitForCalls(nSleeperCalls + 1, kCallBound)) << "a woken job runs";
    Returns("RemoveJob", [&] { EXPECT_EQ(pPool->RemoveJob(&fresh, nullptr), 0); });
    EXPECT_TRUE(m_pMonitor->IsHolding()) << "all of it happened while the worker was retiring";

    // The retirement finishes: every retired thread ends, the kept workers and the scheduler stay.
    m_pMonitor->ReleaseHeld();
    EXPECT_TRUE(WaitUntil([&] {
        return m_pMonitor->LiveThreadCount(kName) == StatusField(Status(pPool.Get()), "threads") + 1;
    })) << Status(pPool.Get());
    EXPECT_LT(m_pMonitor->LiveThreadCount(kName), 7);
    EXPECT_GE(StatusField(Status(pPool.Get()), "threads"), 3) << Status(pPool.Get());

    // The pool goes on: a woken job runs after the retirement too.
    bSpinnerSleeps = true;
    const size_t nCalls = clients[2]->CallCount();
    EXPECT_EQ(pPool->WakeJob(clients[2].get(), nullptr), 0);
    EXPECT_TRUE(clients[2]->WaitForCalls(nCalls + 1));
    ReleaseBounded(pPool);
    for (auto& pClient : clients) EXPECT_EQ(pClient->CountOf(ESimpleThreadCall_Last), 1u);
    EXPECT_EQ(spinner.CountOf(ESimpleThreadCall_Last), 1u);
    EXPECT_EQ(fresh.CountOf(ESimpleThreadCall_Last), 1u);
    EXPECT_TRUE(WaitUntil([&] { return m_pMonitor->LiveThreadCount(kName) == 0; })) << "every pool thread ended";
}

}  // namespace

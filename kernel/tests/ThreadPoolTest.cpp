// ThreadPoolTest.cpp: the thread pool's step protocol, wakes, limits, priorities, removal, status,
// worker retirement and teardown, and the job handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/IClassInfo.h"
#include "kernel/IThreadPool.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/OsThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound{10000};  // the longest any wait of these tests may take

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

// Polls pred every 2 ms until it holds or the bound runs out.
bool WaitUntil(const std::function<bool()>& pred, milliseconds tLimit = kBound) {
    const Clock::time_point tEnd = Clock::now() + tLimit;
    while (!pred()) {
        if (Clock::now() > tEnd) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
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

// ---- retirement and teardown -------------------------------------------------------------------

TEST_F(ThreadPoolTest, IdleWorkersRetireKeepingTwo) {
    m_Kernel.SpeedUp(25600);  // 60 s of kernel time pass in 0.6 s
    TRef<ISimpleThreadPoll> pPool = NewPool(1, 8);
    SConcurrency load;
    std::vector<std::unique_ptr<CPoolClient>> clients;
    for (int32_t i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<CPoolClient>([&](size_t, int32_t nCode) -> int32_t {
            return nCode == ESimpleThreadCall_Next ? load.BusyStep() : ESimpleThreadWait_Again;
        }));
        ASSERT_EQ(pPool->AddJob(clients.back().get(), nullptr, 3), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return load.nHighWater.load() >= 6; }));
    load.bSleepNow = true;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string s = Status(pPool.Get());
        return StatusField(s, "threads") == 6 && StatusField(s, "active-threads") == 0 && StatusField(s, "queue") == 6;
    })) << Status(pPool.Get());

    // The scheduler only looks at idle workers when something wakes it: a wake of one job, whose
    // step takes the most recently idled worker. After 60 s (kernel time) the five other idle
    // workers are long idle, and all but two of them retire: three workers stay.
    int32_t nFewest = 6;
    const Clock::time_point tEnd = Clock::now() + kBound;
    while (Clock::now() < tEnd && nFewest > 3) {
        std::this_thread::sleep_for(milliseconds(100));
        (void)pPool->WakeJob(clients[0].get(), nullptr);
        std::this_thread::sleep_for(milliseconds(20));
        const int32_t nThreads = StatusField(Status(pPool.Get()), "threads");
        if (nThreads < nFewest) nFewest = nThreads;
    }
    EXPECT_EQ(nFewest, 3) << Status(pPool.Get());
    // Later wakes take the same recently idled worker again; the two long-idle ones are kept.
    for (int32_t i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(milliseconds(150));
        (void)pPool->WakeJob(clients[0].get(), nullptr);
        EXPECT_GE(StatusField(Status(pPool.Get()), "threads"), 3);
    }
    const std::string sStatus = Status(pPool.Get());
    EXPECT_EQ(StatusField(sStatus, "max-threads"), 6) << sStatus;
    ReleaseBounded(pPool);
    for (auto& pClient : clients) EXPECT_EQ(pClient->CountOf(ESimpleThreadCall_Last), 1u);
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

}  // namespace

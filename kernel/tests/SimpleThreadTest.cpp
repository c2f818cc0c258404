// SimpleThreadTest.cpp: the thread object's step protocol (waits, wakes, start and stop), its
// WaitNextCall, priority and name, the kernel thread "C2Kernel", and the sleep-waker adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/IClassInfo.h"
#include "kernel/IEvent.h"
#include "kernel/IOSThread.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ITickListener.h"
#include "kernel/SimpleThread.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "kernel/Win32Thread.h"
#include "platform/OsThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<milliseconds>(b - a).count();
}

// A client whose step results come from a script. It records every call (code, time, thread
// name); the script sees the call's index and code and may act on the thread object.
class CScriptedClient final : public ISimpleThreadCallback {
public:
    struct SCall {
        int32_t nCode;
        Clock::time_point tAt;
        std::string sThreadName;
    };
    using Script = std::function<int32_t(size_t nIndex, int32_t nCode, ISimpleThreadOnThread* pThread)>;

    explicit CScriptedClient(Script script) : m_Script(std::move(script)) {}

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override {
        char szName[16] = {};
        (void)COsThread::GetCurrentName(szName, sizeof(szName));
        size_t nIndex = 0;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            nIndex = m_Calls.size();
            m_Calls.push_back({nCode, Clock::now(), szName});
        }
        const int32_t nResult = m_Script(nIndex, nCode, pThread);
        m_Changed.notify_all();
        return nResult;
    }

    // Waits (bounded) until at least nCount calls were made; false when the bound ran out.
    bool WaitForCalls(size_t nCount, milliseconds tLimit = kBound) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, tLimit, [&] { return m_Calls.size() >= nCount; });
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

private:
    Script m_Script;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<SCall> m_Calls;
};

class SimpleThreadTest : public KernelTest {
protected:
    static TRef<ISimpleThreadOnThread> NewThread() {
        TRef<ISimpleThreadOnThread> p;
        CreateInstanceById(p);
        return p;
    }
    // Polls (bounded) until the thread reports stopped.
    static bool WaitStopped(ISimpleThreadOnThread* pThread) {
        const Clock::time_point tEnd = Clock::now() + kBound;
        while (!pThread->IsStopped()) {
            if (Clock::now() > tEnd) return false;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return true;
    }
};

// ---- the step protocol -------------------------------------------------------------------------

TEST_F(SimpleThreadTest, StepResultsDriveTheWaits) {
    // Each case: the result of the second call, and the range in which the third call must come.
    // The first call (code -2) returns -1, so the second one comes at once.
    struct SCase {
        const char* szWhat;
        int32_t nResult;
        int64_t nMinMs;
        int64_t nMaxMs;
    };
    const SCase kCases[] = {
        {"0 sleeps 10 ms", 0, 8, 1000},
        {"30 sleeps 30 ms", 30, 25, 1000},
        {"-1 calls again at once", ESimpleThreadWait_Again, 0, 500},
        // Every negative value other than -2 and -3 means "again at once".
        {"-5 calls again at once", -5, 0, 500},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CScriptedClient client([&](size_t nIndex, int32_t, ISimpleThreadOnThread*) -> int32_t {
            if (nIndex == 0) return ESimpleThreadWait_Again;
            if (nIndex == 1) return c.nResult;
            return ESimpleThreadWait_UntilWoken;
        });
        TRef<ISimpleThreadOnThread> pThread = NewThread();
        ASSERT_TRUE(pThread);
        ASSERT_EQ(pThread->Start(&client, "StepTest"), 0);
        ASSERT_TRUE(client.WaitForCalls(3));
        const std::vector<CScriptedClient::SCall> calls = client.Calls();
        const int64_t nGapMs = MsBetween(calls[1].tAt, calls[2].tAt);
        EXPECT_GE(nGapMs, c.nMinMs);
        EXPECT_LE(nGapMs, c.nMaxMs);
        pThread = nullptr;  // stops the thread: the final call comes during the release
        EXPECT_EQ(client.Codes().back(), ESimpleThreadCall_Last);
    }
}

TEST_F(SimpleThreadTest, CodesAreFirstThenNextThenLast) {
    CScriptedClient client([](size_t nIndex, int32_t, ISimpleThreadOnThread*) -> int32_t {
        return nIndex < 3 ? ESimpleThreadWait_Again : ESimpleThreadWait_Stop;
    });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pThread->Start(&client, "CodesTest"), 0);
    ASSERT_TRUE(WaitStopped(pThread.Get()));
    EXPECT_EQ(client.Codes(), (std::vector<int32_t>{-2, -1, -1, -1, -3}));
}

TEST_F(SimpleThreadTest, StopOnTheFirstCallStillGetsTheFinalCall) {
    CScriptedClient client([](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return ESimpleThreadWait_Stop; });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    EXPECT_FALSE(pThread->IsStopped()) << "not started";
    ASSERT_EQ(pThread->Start(&client, "StopFirst"), 0);
    ASSERT_TRUE(WaitStopped(pThread.Get()));
    EXPECT_EQ(client.Codes(), (std::vector<int32_t>{-2, -3}));
    pThread = nullptr;
    EXPECT_EQ(client.CallCount(), 2u) << "no second final call at release";
}

TEST_F(SimpleThreadTest, UntilWokenSleepsUntilWake) {
    CScriptedClient client([](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pThread->Start(&client, "UntilWoken"), 0);
    ASSERT_TRUE(client.WaitForCalls(1));
    EXPECT_FALSE(client.WaitForCalls(2, milliseconds(200))) << "no step without a wake";
    const Clock::time_point tWake = Clock::now();
    EXPECT_GT(pThread->Wake(), 0);
    ASSERT_TRUE(client.WaitForCalls(2));
    EXPECT_LE(MsBetween(tWake, client.Calls()[1].tAt), 1000);
    EXPECT_EQ(client.Calls()[1].nCode, ESimpleThreadCall_Next);
}

TEST_F(SimpleThreadTest, WakeCutsATimedSleepShort) {
    // Result 1000 ms, woken after about 100 ms: called again long before the second is up.
    CScriptedClient client([](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return 1000; });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pThread->Start(&client, "TimedWake"), 0);
    ASSERT_TRUE(client.WaitForCalls(1));
    std::this_thread::sleep_for(milliseconds(100));
    (void)pThread->Wake();
    ASSERT_TRUE(client.WaitForCalls(2));
    const std::vector<CScriptedClient::SCall> calls = client.Calls();
    EXPECT_LT(MsBetween(calls[0].tAt, calls[1].tAt), 900);
}

TEST_F(SimpleThreadTest, WakeDuringAStepEndsTheNextSleepAtOnce) {
    // The client wakes its own thread during its step and then asks to sleep until woken: the
    // wake is not lost, so the next step comes at once. Several wakes count as one: the step after
    // that sleeps until a new wake.
    CScriptedClient client([](size_t nIndex, int32_t, ISimpleThreadOnThread* pThread) -> int32_t {
        if (nIndex == 1) {
            (void)pThread->Wake();
            (void)pThread->Wake();
        }
        return ESimpleThreadWait_UntilWoken;
    });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pThread->Start(&client, "WakeInStep"), 0);
    ASSERT_TRUE(client.WaitForCalls(1));
    (void)pThread->Wake();
    ASSERT_TRUE(client.WaitForCalls(3));
    const std::vector<CScriptedClient::SCall> calls = client.Calls();
    EXPECT_LE(MsBetween(calls[1].tAt, calls[2].tAt), 500);
    EXPECT_FALSE(client.WaitForCalls(4, milliseconds(200))) << "two wakes during one step count as one";
}

TEST_F(SimpleThreadTest, WakeFromAnotherThreadDuringAStepIsNotLost) {
    std::mutex mutex;
    std::condition_variable changed;
    bool bInStep = false;
    bool bWoken = false;
    CScriptedClient client([&](size_t nIndex, int32_t, ISimpleThreadOnThread*) -> int32_t {
        if (nIndex == 1) {
            // Hold the step until the test thread has woken us.
            std::unique_lock<std::mutex> lock(mutex);
            bInStep = true;
            changed.notify_all();
            changed.wait_for(lock, kBound, [&] { return bWoken; });
        }
        return ESimpleThreadWait_UntilWoken;
    });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pThread->Start(&client, "WakeOther"), 0);
    ASSERT_TRUE(client.WaitForCalls(1));
    (void)pThread->Wake();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return bInStep; }));
    }
    (void)pThread->Wake();
    {
        std::lock_guard<std::mutex> lock(mutex);
        bWoken = true;
    }
    changed.notify_all();
    ASSERT_TRUE(client.WaitForCalls(3, milliseconds(2000))) << "the wake during the step ends the next sleep";
}

TEST_F(SimpleThreadTest, GetWakerWakesTheThread) {
    CScriptedClient client([](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    TRef<ISleepWaker> pWaker;
    pThread->GetWaker(pWaker.Receive());
    ASSERT_TRUE(pWaker);
    ASSERT_EQ(pThread->Start(&client, "Waker"), 0);
    ASSERT_TRUE(client.WaitForCalls(1));
    (void)pWaker->Wake();
    ASSERT_TRUE(client.WaitForCalls(2));
    // A waker kept beyond its thread does nothing harmful.
    pThread = nullptr;
    (void)pWaker->Wake();
}

// ---- stopping ----------------------------------------------------------------------------------

TEST_F(SimpleThreadTest, ReleaseByTheOwnerStopsTheThreadQuickly) {
    struct SCase {
        const char* szWhat;
        int32_t nResult;
    };
    const SCase kCases[] = {
        {"sleeping until woken", ESimpleThreadWait_UntilWoken},
        {"sleeping ten minutes", 600000},
        {"busy calling again", ESimpleThreadWait_Again},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CScriptedClient client([&](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return c.nResult; });
        TRef<ISimpleThreadOnThread> pThread = NewThread();
        ASSERT_EQ(pThread->Start(&client, "StopTest"), 0);
        ASSERT_TRUE(client.WaitForCalls(1));
        const Clock::time_point tStart = Clock::now();
        pThread = nullptr;
        EXPECT_LT(MsBetween(tStart, Clock::now()), 2000);
        // The final call has been made by the time the release returns.
        EXPECT_EQ(client.Codes().back(), ESimpleThreadCall_Last);
    }
}

TEST_F(SimpleThreadTest, ReleaseFromTheOwnStepDoesNotHang) {
    // A misuse: the client drops the last reference from inside its step. The thread object goes
    // away without waiting for itself, and its thread ends on its own.
    // The first thread object of a kernel starts "C2Kernel", whose parts stay: start it first.
    (void)NewThread();
    const int32_t nKernelRefs = m_Kernel.SettledRefCount();
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    std::mutex mutex;
    CScriptedClient client([&](size_t nIndex, int32_t, ISimpleThreadOnThread*) -> int32_t {
        if (nIndex == 1) {
            std::lock_guard<std::mutex> lock(mutex);
            pThread = nullptr;
        }
        return ESimpleThreadWait_Again;
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(pThread->Start(&client, "SelfRelease"), 0);
    }
    ASSERT_TRUE(client.WaitForCalls(2));
    const Clock::time_point tEnd = Clock::now() + kBound;
    while (m_Kernel.SettledRefCount() > nKernelRefs && Clock::now() < tEnd) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(m_Kernel.SettledRefCount(), nKernelRefs) << "the thread object and its parts are gone";
    EXPECT_EQ(client.CallCount(), 2u) << "nothing is called on a destroyed object";
    // The thread may still be unwinding its step (it reaches the client and pThread) after its
    // object went; the kernel's shutdown waits for such threads, and so must this test before its
    // locals go.
    EXPECT_TRUE(CWin32Thread::WaitForReleasedThreads(int32_t(kBound.count())));
}

// ---- WaitNextCall ------------------------------------------------------------------------------

// A gate that the client's steps wait at, so the test knows that no step can end while it is
// closed. Every wait is bounded.
class CStepGate {
public:
    // Called from a step: records that a step waits, then waits until the gate is open.
    void Pass() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_nWaiting;
        m_Changed.notify_all();
        m_Changed.wait_for(lock, kBound, [&] { return m_bOpen; });
        --m_nWaiting;
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bOpen = false;
    }
    // Opens the gate; returns the time it opened.
    Clock::time_point Open() {
        Clock::time_point t;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bOpen = true;
            t = Clock::now();
        }
        m_Changed.notify_all();
        return t;
    }
    // Waits (bounded) until a step waits at the closed gate.
    bool WaitForAStep() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, kBound, [&] { return m_nWaiting > 0; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bOpen = true;
    int m_nWaiting = 0;
};

TEST_F(SimpleThreadTest, WaitNextCallReturnsOnlyAfterAStepEnds) {
    // Steps come every 5 ms, each passing the gate. In each round the gate is closed and a step
    // waits at it: from then on no step can end until the test opens it, so no waiter may return
    // earlier. The rounds reuse the spare events: a reused event must not let its next waiter
    // through before a step.
    CStepGate gate;
    CScriptedClient client([&](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t {
        gate.Pass();
        return 5;
    });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pThread->Start(&client, "WaitNext"), 0);
    for (size_t nWaiters : {1u, 3u, 1u, 3u, 2u}) {
        SCOPED_TRACE(nWaiters);
        gate.Close();
        ASSERT_TRUE(gate.WaitForAStep());
        std::vector<Clock::time_point> returned(nWaiters);
        std::vector<std::thread> waiters;
        for (size_t i = 0; i < nWaiters; ++i) {
            waiters.emplace_back([&, i] {
                EXPECT_EQ(pThread->WaitNextCall(), 0);
                returned[i] = Clock::now();
            });
        }
        std::this_thread::sleep_for(milliseconds(30));  // lets the waiters block; the check holds either way
        const Clock::time_point tOpened = gate.Open();
        // Steps go on every 5 ms, so every waiter returns, however late it came.
        for (std::thread& t : waiters) t.join();
        for (const Clock::time_point& t : returned) EXPECT_GE(t, tOpened) << "returned before any step ended";
    }
}

TEST_F(SimpleThreadTest, WaitNextCallReturnsAfterTheFinalCall) {
    // The client stops at its second call; the final call waits at the gate. A waiter that comes
    // during the final call returns when it ends, and one that comes afterwards returns at once
    // (no step will ever come again).
    CStepGate gate;
    gate.Close();
    CScriptedClient client([&](size_t, int32_t nCode, ISimpleThreadOnThread*) -> int32_t {
        if (nCode == ESimpleThreadCall_Last) gate.Pass();
        return nCode == ESimpleThreadCall_First ? ESimpleThreadWait_Again : ESimpleThreadWait_Stop;
    });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pThread->Start(&client, "WaitLast"), 0);
    ASSERT_TRUE(gate.WaitForAStep());
    Clock::time_point tReturned;
    std::thread waiter([&] {
        EXPECT_EQ(pThread->WaitNextCall(), 0);
        tReturned = Clock::now();
    });
    std::this_thread::sleep_for(milliseconds(30));
    const Clock::time_point tOpened = gate.Open();
    waiter.join();
    EXPECT_GE(tReturned, tOpened);
    ASSERT_TRUE(WaitStopped(pThread.Get()));
    EXPECT_EQ(client.Codes(), (std::vector<int32_t>{-2, -1, -3}));
    std::thread late([&] { EXPECT_EQ(pThread->WaitNextCall(), 0); });
    late.join();
}

// ---- start, priority, name ---------------------------------------------------------------------

TEST_F(SimpleThreadTest, StartOnARunningThreadExchangesTheCallback) {
    CScriptedClient first([](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    CScriptedClient second([](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pThread->Start(&first, "First"), 0);
    ASSERT_TRUE(first.WaitForCalls(1));
    ASSERT_EQ(pThread->Start(&second, "Second"), 0);
    (void)pThread->Wake();
    ASSERT_TRUE(second.WaitForCalls(1));
    EXPECT_EQ(second.Calls()[0].nCode, ESimpleThreadCall_Next) << "the running loop goes on with -1";
    EXPECT_EQ(first.CallCount(), 1u);
    // The loop keeps running without a callback and calls nothing.
    ASSERT_EQ(pThread->Start(nullptr, nullptr), 0);
    (void)pThread->Wake();
    EXPECT_FALSE(second.WaitForCalls(2, milliseconds(100)));
    EXPECT_FALSE(pThread->IsStopped());
}

TEST_F(SimpleThreadTest, StartWithoutCallbackStartsNothing) {
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pThread->Start(nullptr, "Nothing"), 0);
    EXPECT_FALSE(pThread->IsStopped());
}

TEST_F(SimpleThreadTest, PriorityIsKeptForTheStart) {
    // The client outlives its thread object: the final call reaches it during the release.
    CScriptedClient client([](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    IThreadPriority* pPriority = QueryAs<IThreadPriority>(pThread.Get());
    ASSERT_NE(pPriority, nullptr);
    EXPECT_EQ(pPriority->GetPriority(), -1) << "before Start";
    EXPECT_EQ(pPriority->SetPriority(5), -1) << "no OS thread yet; the index is kept";
    ASSERT_EQ(pThread->Start(&client, "Priority"), 0);
    ASSERT_TRUE(client.WaitForCalls(1));
    EXPECT_EQ(pPriority->GetPriority(), 5);
}

TEST_F(SimpleThreadTest, TheOsThreadCarriesTheName) {
    struct SCase {
        const char* szName;
        const char* szExpected;  // the OS keeps 15 bytes
    };
    const SCase kCases[] = {
        {"Worker", "Worker"},
        {"AVeryLongThreadNameIndeed", "AVeryLongThread"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szName);
        CScriptedClient client([](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return ESimpleThreadWait_UntilWoken; });
        TRef<ISimpleThreadOnThread> pThread = NewThread();
        ASSERT_EQ(pThread->Start(&client, c.szName), 0);
        ASSERT_TRUE(client.WaitForCalls(1));
        EXPECT_EQ(client.Calls()[0].sThreadName, c.szExpected);
    }
}

TEST_F(SimpleThreadTest, AnswersItsIdsWithTheRightParts) {
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_TRUE(pThread);
    IObject* pMain = pThread.Get();
    for (InterfaceId nId : {31u, 1375u, 1374u, 1359u, 1u}) EXPECT_EQ(pThread->QueryInterface(nId), pMain) << nId;
    IObject* pPriority = pThread->QueryInterface(16);
    EXPECT_NE(pPriority, nullptr);
    EXPECT_NE(pPriority, pMain);
    IClassInfo* pInfo = QueryAs<IClassInfo>(pMain);
    ASSERT_NE(pInfo, nullptr);
    EXPECT_STREQ(pInfo->GetClassName(), "SimpleThreadOnThread");
    EXPECT_EQ(pInfo->GetImplementationNumber(), 243);
    EXPECT_EQ(pInfo->GetCreationId(), 31u);
    EXPECT_EQ(pThread->QueryInterface(21), nullptr) << "not shareable";
    // Not shareable: every request makes a new object.
    TRef<ISimpleThreadOnThread> pOther = NewThread();
    EXPECT_NE(pOther.Get(), pThread.Get());
}

// ---- the kernel thread -------------------------------------------------------------------------

class CNameRecordingListener final : public TObject<ITickListener> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_TickListener || nId == IID_Object) ? Iface<ITickListener>() : nullptr;
    }
    void OnTick() override {
        char szName[16] = {};
        (void)COsThread::GetCurrentName(szName, sizeof(szName));
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Names.emplace_back(szName);
        }
        m_Changed.notify_all();
    }
    bool WaitForTick(std::string& sName) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Changed.wait_for(lock, std::chrono::seconds(15), [&] { return !m_Names.empty(); })) return false;
        sName = m_Names.front();
        return true;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Names;
};

TEST_F(SimpleThreadTest, TickListenersAreCalledOnC2Kernel) {
    m_Kernel.SpeedUp();
    // The first thread object ever requested starts the kernel thread.
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_TRUE(pThread);
    TRef<ITickListener> pListener(new CNameRecordingListener());
    m_Kernel.Services().AddTickListener(pListener.Get());
    // Past the 4-s tick period of the kernel clock, so the kernel thread's next step ticks.
    m_Kernel.Advance(5 * kTimeUnitsPerSecond);
    std::string sName;
    ASSERT_TRUE(static_cast<CNameRecordingListener*>(pListener.Get())->WaitForTick(sName));
    EXPECT_EQ(sName, "C2Kernel");
    m_Kernel.Services().RemoveTickListener(pListener.Get());
}

// ---- the sleep-waker adapter -------------------------------------------------------------------

TEST_F(SimpleThreadTest, SleepWakerAdapterForwardsToItsTarget) {
    TRef<ISleepWakerAdapter> pAdapter;
    CreateInstanceById(pAdapter);
    ASSERT_TRUE(pAdapter);
    ISleepWaker* pAsWaker = QueryAs<ISleepWaker>(pAdapter.Get());
    ASSERT_NE(pAsWaker, nullptr);
    EXPECT_EQ(QueryAs<ISleepWakerHolder>(pAdapter.Get()), pAdapter.Get());
    EXPECT_NE(static_cast<IObject*>(pAsWaker), static_cast<IObject*>(pAdapter.Get()));
    IClassInfo* pInfo = QueryAs<IClassInfo>(pAdapter.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_STREQ(pInfo->GetClassName(), "SleepWakerAdapter");
    EXPECT_EQ(pInfo->GetImplementationNumber(), 1163);

    EXPECT_EQ(pAsWaker->Wake(), 0) << "without a target a wake does nothing";
    TRef<ISleepWaker> pOut;
    pAdapter->GetSleepWaker(pOut.Receive());
    EXPECT_FALSE(pOut);

    TRef<IEvent> pEvent;
    CreateInstanceById(pEvent);
    ASSERT_TRUE(pEvent);
    EXPECT_EQ(pAdapter->SetSleepWaker(pEvent.Get()), 0);
    EXPECT_EQ(pEvent->RefCount(), 2) << "the adapter keeps its target";
    pAdapter->GetSleepWaker(pOut.Receive());
    EXPECT_EQ(pOut.Get(), static_cast<ISleepWaker*>(pEvent.Get()));
    pOut = nullptr;
    (void)pAsWaker->Wake();
    EXPECT_EQ(pEvent->Wait(0), EEventWait_Signalled);

    // Exchanging the target releases the old one; null disconnects.
    TRef<IEvent> pSecond;
    CreateInstanceById(pSecond);
    EXPECT_EQ(pAdapter->SetSleepWaker(pSecond.Get()), 0);
    EXPECT_EQ(pEvent->RefCount(), 1);
    (void)pAsWaker->Wake();
    EXPECT_EQ(pSecond->Wait(0), EEventWait_Signalled);
    EXPECT_EQ(pEvent->Wait(0), EEventWait_TimedOut);
    EXPECT_EQ(pAdapter->SetSleepWaker(nullptr), 0);
    EXPECT_EQ(pSecond->RefCount(), 1);
    (void)pAsWaker->Wake();
    EXPECT_EQ(pSecond->Wait(0), EEventWait_TimedOut);
}

TEST_F(SimpleThreadTest, SleepWakerAdapterWakesAThread) {
    CScriptedClient client([](size_t, int32_t, ISimpleThreadOnThread*) -> int32_t { return ESimpleThreadWait_UntilWoken; });
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    TRef<ISleepWakerAdapter> pAdapter;
    CreateInstanceById(pAdapter);
    TRef<ISleepWaker> pWaker;
    pThread->GetWaker(pWaker.Receive());
    ASSERT_EQ(pAdapter->SetSleepWaker(pWaker.Get()), 0);
    ASSERT_EQ(pThread->Start(&client, "Adapter"), 0);
    ASSERT_TRUE(client.WaitForCalls(1));
    (void)QueryAs<ISleepWaker>(pAdapter.Get())->Wake();
    ASSERT_TRUE(client.WaitForCalls(2));
}

}  // namespace

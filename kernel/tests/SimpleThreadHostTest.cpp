// SimpleThreadHostTest.cpp: the thread host: the step answers it gives for each code, the
// delegate run on a real thread under its own name, stopping, re-attaching, release and leaks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Delegate.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/SimpleThreadHost.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/OsThread.h"
#include "platform/XResult.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound{5000};   // the longest any wait of these tests may take
constexpr milliseconds kQuiet{200};    // how long a test watches for calls that must not come

// The step of a delegate, driven by a script that sees the index of the run (0 for the first).
// Records, for every run, the thread it ran on and that thread's OS name.
class CStepRecorder {
public:
    struct SRun {
        std::thread::id idThread;
        std::string sThreadName;
        Clock::time_point tAt;
    };
    using Script = std::function<int32_t(size_t nIndex)>;

    explicit CStepRecorder(Script script) : m_Script(std::move(script)) {}

    // An int-result delegate named szName that runs this recorder's step.
    TRef<CIntResultDelegate> MakeStep(const char* szName) {
        return MakeDelegate<int32_t()>(szName, nullptr, [this]() -> int32_t { return Run(); });
    }

    // Waits (bounded) until at least nCount runs were made; false when the bound ran out.
    bool WaitForRuns(size_t nCount, milliseconds tLimit = kBound) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, tLimit, [&] { return m_Runs.size() >= nCount; });
    }
    size_t RunCount() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Runs.size();
    }
    std::vector<SRun> Runs() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Runs;
    }

private:
    int32_t Run() {
        char szName[16] = {};
        (void)COsThread::GetCurrentName(szName, sizeof(szName));
        size_t nIndex = 0;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            nIndex = m_Runs.size();
            m_Runs.push_back({std::this_thread::get_id(), szName, Clock::now()});
        }
        m_Changed.notify_all();
        return m_Script(nIndex);
    }

    Script m_Script;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<SRun> m_Runs;
};

// A thread object that runs nothing: it records the clients and names given to Start, so a test
// can call the host's step itself with any code.
class CFakeThread final : public TObject<ISimpleThreadOnThread> {
public:
    struct SStart {
        ISimpleThreadCallback* pCallback;
        std::string sName;  // "(null)" for a null name
    };

    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_SimpleThreadOnThread:
            case IID_SimpleThread:
            case IID_SleepWaker:
            case IID_Object:
                return Iface<ISimpleThreadOnThread>();
            default:
                return nullptr;
        }
    }
    int32_t Wake() override { return 1; }
    void GetWaker(ISleepWaker** ppOut) override {
        if (ppOut) *ppOut = nullptr;
    }
    int32_t Start(ISimpleThreadCallback* pCallback, const char* szName) override {
        m_Starts.push_back({pCallback, szName ? szName : "(null)"});
        return XRES_OK;
    }
    int32_t WaitNextCall() override { return XRES_OK; }
    bool IsStopped() override { return false; }

    std::vector<SStart> m_Starts;
};

TRef<CFakeThread> NewFakeThread() { return TRef<CFakeThread>(new CFakeThread()); }

class SimpleThreadHostTest : public KernelTest {
protected:
    static TRef<ISimpleThreadHost> NewHost() {
        TRef<ISimpleThreadHost> p;
        CreateInstanceById(p);
        return p;
    }
    static TRef<ISimpleThreadOnThread> NewThread() {
        TRef<ISimpleThreadOnThread> p;
        CreateInstanceById(p);
        return p;
    }
    // Polls (bounded) until the thread reports stopped.
    static bool WaitStopped(ISimpleThread* pThread) {
        const Clock::time_point tEnd = Clock::now() + kBound;
        while (!pThread->IsStopped()) {
            if (Clock::now() > tEnd) return false;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return true;
    }
    // The host's client as the fake thread last received it (null when never started).
    static ISimpleThreadCallback* LastClient(CFakeThread* pThread) {
        return pThread->m_Starts.empty() ? nullptr : pThread->m_Starts.back().pCallback;
    }
};

// ---- identity ----------------------------------------------------------------------------------

TEST_F(SimpleThreadHostTest, AnswersItsInterfacesAndClassInformation) {
    TRef<ISimpleThreadHost> pHost = NewHost();
    ASSERT_TRUE(pHost);
    EXPECT_EQ(pHost->QueryInterface(IID_SimpleThreadHost), static_cast<IObject*>(pHost.Get()));
    EXPECT_EQ(pHost->QueryInterface(IID_Object), static_cast<IObject*>(pHost.Get()));
    EXPECT_EQ(pHost->QueryInterface(IID_SharedClassInfo), nullptr) << "the class is not shareable";
    EXPECT_EQ(pHost->QueryInterface(IID_SimpleThread), nullptr);
    IClassInfo* pInfo = QueryAs<IClassInfo>(pHost.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 1153);
    EXPECT_STREQ(pInfo->GetClassName(), "SimpleThreadHost");
    EXPECT_EQ(pInfo->GetCreationId(), IID_SimpleThreadHost);
    // A new object per request.
    TRef<ISimpleThreadHost> pOther = NewHost();
    EXPECT_NE(pOther.Get(), pHost.Get());
}

// ---- the step answers --------------------------------------------------------------------------

TEST_F(SimpleThreadHostTest, AttachStartsTheThreadWithTheHostUnderTheDelegatesName) {
    CStepRecorder recorder([](size_t) { return 0; });
    TRef<CIntResultDelegate> pStep = recorder.MakeStep("HostedStep");
    TRef<CFakeThread> pThread = NewFakeThread();
    TRef<ISimpleThreadHost> pHost = NewHost();
    EXPECT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
    ASSERT_EQ(pThread->m_Starts.size(), 1u);
    EXPECT_NE(pThread->m_Starts[0].pCallback, nullptr);
    EXPECT_EQ(pThread->m_Starts[0].sName, "HostedStep");
    EXPECT_EQ(pThread->GetRefCount(), 2) << "the host holds the thread";
    EXPECT_EQ(pStep->GetRefCount(), 2) << "the host holds the delegate";
    EXPECT_EQ(recorder.RunCount(), 0u) << "attaching runs nothing by itself";

    // A delegate without a name starts the thread without one.
    TRef<CIntResultDelegate> pNameless = recorder.MakeStep(nullptr);
    TRef<CFakeThread> pSecond = NewFakeThread();
    EXPECT_EQ(pHost->Attach(pSecond.Get(), pNameless->AsDelegate()), XRES_OK);
    ASSERT_FALSE(pSecond->m_Starts.empty());
    EXPECT_EQ(pSecond->m_Starts.back().sName, "(null)");
}

TEST_F(SimpleThreadHostTest, StepCodesAndDelegateResults) {
    // Each case: the code the thread passes, what the delegate would answer, what the host must
    // answer and whether the delegate runs. Only a step (-1) runs the delegate; the first call
    // (-2) answers "again at once" so that the first run follows it, and the final call (-3)
    // runs nothing. A step passes the delegate's result on as it is.
    struct SCase {
        const char* szWhat;
        int32_t nCode;
        int32_t nDelegateResult;
        int32_t nExpected;
        bool bRuns;
    };
    const SCase kCases[] = {
        {"first call", ESimpleThreadCall_First, 250, ESimpleThreadWait_Again, false},
        {"final call", ESimpleThreadCall_Last, 250, ESimpleThreadWait_Again, false},
        {"step sleeping 250 ms", ESimpleThreadCall_Next, 250, 250, true},
        {"step sleeping 10 ms", ESimpleThreadCall_Next, 0, 0, true},
        {"step again at once", ESimpleThreadCall_Next, ESimpleThreadWait_Again, ESimpleThreadWait_Again, true},
        {"step with another negative value", ESimpleThreadCall_Next, -5, -5, true},
        {"step until woken", ESimpleThreadCall_Next, ESimpleThreadWait_UntilWoken, ESimpleThreadWait_UntilWoken, true},
        {"step that stops", ESimpleThreadCall_Next, ESimpleThreadWait_Stop, ESimpleThreadWait_Stop, true},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStepRecorder recorder([&](size_t) { return c.nDelegateResult; });
        TRef<CIntResultDelegate> pStep = recorder.MakeStep("Codes");
        TRef<CFakeThread> pThread = NewFakeThread();
        TRef<ISimpleThreadHost> pHost = NewHost();
        ASSERT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
        ISimpleThreadCallback* pClient = LastClient(pThread.Get());
        ASSERT_NE(pClient, nullptr);
        EXPECT_EQ(pClient->CallSimpleThread(nullptr, c.nCode), c.nExpected);
        EXPECT_EQ(recorder.RunCount(), c.bRuns ? 1u : 0u);
        // Called by the attached thread object itself, the answer is the same.
        EXPECT_EQ(pClient->CallSimpleThread(pThread.Get(), c.nCode), c.nExpected);
        EXPECT_EQ(recorder.RunCount(), c.bRuns ? 2u : 0u);
    }
}

TEST_F(SimpleThreadHostTest, WithoutThreadOrDelegateTheStepStops) {
    // The host's client is taken from a first attach; a second attach leaves out the thread, the
    // delegate or both. Whatever the code, the step then answers "stop" and runs nothing.
    struct SCase {
        const char* szWhat;
        bool bThread;
        bool bTarget;
    };
    const SCase kCases[] = {
        {"no delegate", true, false},
        {"no thread", false, true},
        {"neither", false, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStepRecorder recorder([](size_t) { return 0; });
        TRef<CIntResultDelegate> pStep = recorder.MakeStep("Missing");
        TRef<CFakeThread> pFirst = NewFakeThread();
        TRef<ISimpleThreadHost> pHost = NewHost();
        ASSERT_EQ(pHost->Attach(pFirst.Get(), pStep->AsDelegate()), XRES_OK);
        ISimpleThreadCallback* pClient = LastClient(pFirst.Get());
        ASSERT_NE(pClient, nullptr);

        TRef<CFakeThread> pSecond = NewFakeThread();
        EXPECT_EQ(pHost->Attach(c.bThread ? pSecond.Get() : nullptr, c.bTarget ? pStep->AsDelegate() : nullptr),
                  XRES_OK);
        EXPECT_TRUE(pSecond->m_Starts.empty()) << "a thread is started only with a delegate";
        for (int32_t nCode : {ESimpleThreadCall_First, ESimpleThreadCall_Next, ESimpleThreadCall_Last})
            EXPECT_EQ(pClient->CallSimpleThread(nullptr, nCode), ESimpleThreadWait_Stop) << "code " << nCode;
        EXPECT_EQ(recorder.RunCount(), 0u);
    }
}

TEST_F(SimpleThreadHostTest, AttachAgainDetachesTheOldThread) {
    CStepRecorder recorder([](size_t) { return 0; });
    TRef<CIntResultDelegate> pOne = recorder.MakeStep("StepOne");
    TRef<CIntResultDelegate> pTwo = recorder.MakeStep("StepTwo");
    TRef<CFakeThread> pFirst = NewFakeThread();
    TRef<CFakeThread> pSecond = NewFakeThread();
    TRef<ISimpleThreadHost> pHost = NewHost();
    ASSERT_EQ(pHost->Attach(pFirst.Get(), pOne->AsDelegate()), XRES_OK);
    ISimpleThreadCallback* pClient = LastClient(pFirst.Get());
    ASSERT_EQ(pHost->Attach(pSecond.Get(), pTwo->AsDelegate()), XRES_OK);

    // The old thread lost the host's reference and its client (it is held here, so it lives on,
    // calling nothing); the old delegate is released; the new thread runs the new one.
    EXPECT_EQ(pFirst->GetRefCount(), 1);
    ASSERT_EQ(pFirst->m_Starts.size(), 2u);
    EXPECT_EQ(pFirst->m_Starts[1].pCallback, nullptr);
    EXPECT_EQ(pOne->GetRefCount(), 1);
    ASSERT_EQ(pSecond->m_Starts.size(), 1u);
    EXPECT_EQ(pSecond->m_Starts[0].pCallback, pClient);
    EXPECT_EQ(pSecond->m_Starts[0].sName, "StepTwo");

    // A step of the old thread that was already on its way runs nothing and stops that thread;
    // the new thread's step runs the new delegate.
    EXPECT_EQ(pClient->CallSimpleThread(pFirst.Get(), ESimpleThreadCall_Next), ESimpleThreadWait_Stop);
    EXPECT_EQ(recorder.RunCount(), 0u);
    EXPECT_EQ(pClient->CallSimpleThread(pSecond.Get(), ESimpleThreadCall_Next), 0);
    EXPECT_EQ(recorder.RunCount(), 1u);

    // Attaching the attached thread again keeps it attached and running the host.
    ASSERT_EQ(pHost->Attach(pSecond.Get(), pTwo->AsDelegate()), XRES_OK);
    EXPECT_EQ(LastClient(pSecond.Get()), pClient);
    EXPECT_EQ(pSecond->GetRefCount(), 2);
    EXPECT_EQ(pClient->CallSimpleThread(pSecond.Get(), ESimpleThreadCall_Next), 0);
    EXPECT_EQ(recorder.RunCount(), 2u);
}

TEST_F(SimpleThreadHostTest, ReleasingTheHostDetachesAndReleasesBoth) {
    CStepRecorder recorder([](size_t) { return 0; });
    TRef<CIntResultDelegate> pStep = recorder.MakeStep("Released");
    TRef<CFakeThread> pThread = NewFakeThread();
    TRef<ISimpleThreadHost> pHost = NewHost();
    ASSERT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
    pHost = nullptr;
    EXPECT_EQ(pThread->GetRefCount(), 1);
    EXPECT_EQ(pStep->GetRefCount(), 1);
    // A thread held elsewhere is left calling nothing rather than the destroyed host.
    ASSERT_EQ(pThread->m_Starts.size(), 2u);
    EXPECT_EQ(pThread->m_Starts[1].pCallback, nullptr);
}

// ---- on a real thread --------------------------------------------------------------------------

TEST_F(SimpleThreadHostTest, RunsTheDelegateOnTheThreadUnderItsName) {
    CStepRecorder recorder([](size_t) { return 0; });
    TRef<CIntResultDelegate> pStep = recorder.MakeStep("HostedStep");
    TRef<ISimpleThreadHost> pHost = NewHost();
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_TRUE(pThread && pHost);
    ASSERT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
    // A delegate that answers 0 runs again and again (every 10 ms or so).
    ASSERT_TRUE(recorder.WaitForRuns(3));
    for (const CStepRecorder::SRun& run : recorder.Runs()) {
        EXPECT_NE(run.idThread, std::this_thread::get_id());
        EXPECT_EQ(run.idThread, recorder.Runs()[0].idThread) << "every run on the one thread";
        EXPECT_EQ(run.sThreadName, "HostedStep");
    }
    EXPECT_FALSE(pThread->IsStopped());
}

TEST_F(SimpleThreadHostTest, FirstRunFollowsTheFirstCallAndUntilWokenWaitsForAWake) {
    // The delegate always answers "until woken"; its first run comes with no wake at all, since
    // the host answers the first call with "again at once". Later runs need a wake each; a wake
    // issued by the delegate during its own run ends the sleep after that run at once.
    TRef<ISimpleThreadHost> pHost = NewHost();
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ISimpleThreadOnThread* pRawThread = pThread.Get();
    CStepRecorder recorder([pRawThread](size_t nIndex) {
        if (nIndex == 2) (void)pRawThread->Wake();
        return ESimpleThreadWait_UntilWoken;
    });
    TRef<CIntResultDelegate> pStep = recorder.MakeStep("UntilWoken");
    ASSERT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
    ASSERT_TRUE(recorder.WaitForRuns(1));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(recorder.RunCount(), 1u) << "no second run without a wake";

    (void)pThread->Wake();
    ASSERT_TRUE(recorder.WaitForRuns(2));
    // Run 2 wakes its own thread: run 3 follows without a wake from here.
    (void)pThread->Wake();
    ASSERT_TRUE(recorder.WaitForRuns(4));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(recorder.RunCount(), 4u) << "the wake during a run counts once";
}

TEST_F(SimpleThreadHostTest, DelegateAnsweringStopEndsTheLoopWithoutAnotherRun) {
    CStepRecorder recorder([](size_t nIndex) { return nIndex < 2 ? ESimpleThreadWait_Again : ESimpleThreadWait_Stop; });
    TRef<CIntResultDelegate> pStep = recorder.MakeStep("Stopping");
    TRef<ISimpleThreadHost> pHost = NewHost();
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
    ASSERT_TRUE(WaitStopped(pThread.Get()));
    // IsStopped turns true only after the final call: it ran nothing.
    EXPECT_EQ(recorder.RunCount(), 3u);
}

TEST_F(SimpleThreadHostTest, DelegateSleepingQuarterSecondRunsAboutThatOften) {
    CStepRecorder recorder([](size_t) { return 250; });
    TRef<CIntResultDelegate> pStep = recorder.MakeStep("Quarter");
    TRef<ISimpleThreadHost> pHost = NewHost();
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    ASSERT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
    ASSERT_TRUE(recorder.WaitForRuns(2));
    const std::vector<CStepRecorder::SRun> runs = recorder.Runs();
    // The sleep cannot end early (nothing wakes the thread); the second run came within kBound.
    const auto tGap = std::chrono::duration_cast<milliseconds>(runs[1].tAt - runs[0].tAt);
    EXPECT_GE(tGap.count(), 240);
}

TEST_F(SimpleThreadHostTest, ReattachStopsTheOldThreadBeforeTheNewOneRuns) {
    CStepRecorder one([](size_t) { return 0; });
    CStepRecorder two([](size_t) { return 0; });
    TRef<CIntResultDelegate> pOne = one.MakeStep("StepOne");
    TRef<CIntResultDelegate> pTwo = two.MakeStep("StepTwo");
    TRef<ISimpleThreadHost> pHost = NewHost();
    {
        // The host holds the first thread alone, so detaching it stops it and waits for it.
        TRef<ISimpleThreadOnThread> pFirst = NewThread();
        ASSERT_EQ(pHost->Attach(pFirst.Get(), pOne->AsDelegate()), XRES_OK);
    }
    ASSERT_TRUE(one.WaitForRuns(2));
    TRef<ISimpleThreadOnThread> pSecond = NewThread();
    ASSERT_EQ(pHost->Attach(pSecond.Get(), pTwo->AsDelegate()), XRES_OK);
    const size_t nOneRuns = one.RunCount();
    ASSERT_TRUE(two.WaitForRuns(2));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(one.RunCount(), nOneRuns) << "the old thread has ended by the time Attach returns";
    EXPECT_EQ(pOne->GetRefCount(), 1) << "the old delegate is released";
    // (Thread ids say nothing here: the system may give the new thread the ended one's id.)
    for (const CStepRecorder::SRun& run : one.Runs()) EXPECT_EQ(run.sThreadName, "StepOne");
    for (const CStepRecorder::SRun& run : two.Runs()) EXPECT_EQ(run.sThreadName, "StepTwo");
}

TEST_F(SimpleThreadHostTest, ThreadHeldElsewhereStopsRunningTheHostOnRelease) {
    // The thread outlives the host (it is held here too). Once the host is gone, a wake makes the
    // thread step again, and that step must not reach the destroyed host or its delegate. The
    // delegate answers "until woken", so the thread is asleep, not in a step, when the host goes.
    CStepRecorder recorder([](size_t) { return ESimpleThreadWait_UntilWoken; });
    TRef<CIntResultDelegate> pStep = recorder.MakeStep("HeldElsewhere");
    TRef<ISimpleThreadOnThread> pThread = NewThread();
    TRef<ISimpleThreadHost> pHost = NewHost();
    ASSERT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
    ASSERT_TRUE(recorder.WaitForRuns(1));
    // The run holds a reference on the delegate until it has returned; then the thread sleeps.
    const Clock::time_point tEnd = Clock::now() + kBound;
    while (pStep->GetRefCount() > 2 && Clock::now() < tEnd) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(pStep->GetRefCount(), 2) << "held here and by the host";
    pHost = nullptr;
    EXPECT_EQ(pStep->GetRefCount(), 1) << "the host released its delegate";
    (void)pThread->Wake();
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(recorder.RunCount(), 1u);
    EXPECT_FALSE(pThread->IsStopped()) << "the thread is its other holder's to stop";
    pThread = nullptr;
    EXPECT_EQ(recorder.RunCount(), 1u);
}

TEST_F(SimpleThreadHostTest, LeavesNoReferencesBehind) {
    // The first thread object of a kernel starts "C2Kernel", whose parts stay: start it first.
    (void)NewThread();
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        CStepRecorder recorder([](size_t) { return 0; });
        TRef<CIntResultDelegate> pStep = recorder.MakeStep("NoLeak");
        TRef<ISimpleThreadHost> pHost = NewHost();
        {
            TRef<ISimpleThreadOnThread> pThread = NewThread();
            ASSERT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
        }
        ASSERT_TRUE(recorder.WaitForRuns(2));
        {
            // Re-attached once, so the detach path is counted as well.
            TRef<ISimpleThreadOnThread> pThread = NewThread();
            ASSERT_EQ(pHost->Attach(pThread.Get(), pStep->AsDelegate()), XRES_OK);
        }
        ASSERT_TRUE(recorder.WaitForRuns(4));
        pHost = nullptr;
        const size_t nRuns = recorder.RunCount();
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(recorder.RunCount(), nRuns) << "releasing the host stopped its thread";
    }
    const Clock::time_point tEnd = Clock::now() + kBound;
    while (m_Kernel.SettledRefCount() > nBefore && Clock::now() < tEnd) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(m_Kernel.SettledRefCount(), nBefore);
}

}  // namespace

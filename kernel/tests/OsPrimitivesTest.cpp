// OsPrimitivesTest.cpp: the lock, event, OS thread, thread priority, clock and global timer objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "kernel/CriticalSectionLock.h"
#include "kernel/GlobalTimer.h"
#include "kernel/ThreadPriority.h"
#include "kernel/Win32Event.h"
#include "kernel/Win32Thread.h"
#include "platform/OsThread.h"
#include "platform/ThreadNice.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Lock

TEST(CriticalSectionLockTest, AnswersLockAndObject) {
    TRef<ILock> pLock = MakeObject<CCriticalSectionLock, ILock>();
    ASSERT_TRUE(pLock);
    EXPECT_EQ(static_cast<IObject*>(pLock.Get()), pLock->QueryInterface(IID_Lock));
    EXPECT_EQ(static_cast<IObject*>(pLock.Get()), pLock->QueryInterface(IID_Object));
    EXPECT_EQ(nullptr, pLock->QueryInterface(IID_Event));
    EXPECT_EQ(1, pLock->RefCount());
}

TEST(CriticalSectionLockTest, HolderMayEnterAgainAndOthersWait) {
    TRef<ILock> pLock = MakeObject<CCriticalSectionLock, ILock>();
    ASSERT_TRUE(pLock);
    pLock->Lock();
    pLock->Lock();  // re-entered by the holder: must not block
    std::atomic<bool> bOtherEntered{false};
    CWin32Event* pEntered = new CWin32Event;
    TRef<IEvent> pEnteredRef(pEntered);
    std::thread other([&] {
        pLock->Lock();
        bOtherEntered = true;
        (void)pEnteredRef->Set();
        pLock->Unlock();
    });
    EXPECT_EQ(EEventWait_TimedOut, pEnteredRef->Wait(50));
    pLock->Unlock();
    // Still held once: the other thread keeps waiting.
    EXPECT_EQ(EEventWait_TimedOut, pEnteredRef->Wait(50));
    EXPECT_FALSE(bOtherEntered.load());
    pLock->Unlock();
    EXPECT_EQ(EEventWait_Signalled, pEnteredRef->Wait(10000));
    other.join();
    EXPECT_TRUE(bOtherEntered.load());
}

// ---------------------------------------------------------------------------------------------
// Event

TEST(Win32EventTest, OnePointerAnswersEventSleepWakerAndObject) {
    TRef<IEvent> pEvent = MakeObject<CWin32Event, IEvent>();
    ASSERT_TRUE(pEvent);
    IObject* p = static_cast<IObject*>(pEvent.Get());
    EXPECT_EQ(p, pEvent->QueryInterface(IID_Event));
    EXPECT_EQ(p, pEvent->QueryInterface(IID_SleepWaker));
    EXPECT_EQ(p, pEvent->QueryInterface(IID_Object));
    EXPECT_EQ(nullptr, pEvent->QueryInterface(IID_Lock));
}

TEST(Win32EventTest, SetBeforeWaitLetsTheNextWaitThroughOnce) {
    TRef<IEvent> pEvent = MakeObject<CWin32Event, IEvent>();
    ASSERT_TRUE(pEvent);
    EXPECT_EQ(EEventWait_TimedOut, pEvent->Wait(0));  // not signalled at creation
    EXPECT_EQ(1, pEvent->Set());
    EXPECT_EQ(EEventWait_Signalled, pEvent->Wait(0));
    EXPECT_EQ(EEventWait_TimedOut, pEvent->Wait(0));
}

TEST(Win32EventTest, WakeThroughTheSleepWakerSetsTheEvent) {
    TRef<IEvent> pEvent = MakeObject<CWin32Event, IEvent>();
    ASSERT_TRUE(pEvent);
    ISleepWaker* pWaker = QueryAs<ISleepWaker>(pEvent.Get());
    ASSERT_NE(nullptr, pWaker);
    EXPECT_EQ(1, pWaker->Wake());
    // Slot 4 waits as slot 5 does.
    EXPECT_EQ(EEventWait_Signalled, pEvent->WaitEvent(0));
    EXPECT_EQ(EEventWait_TimedOut, pEvent->WaitEvent(0));
}

TEST(Win32EventTest, TwoEventsAreIndependent) {
    TRef<IEvent> pFirst = MakeObject<CWin32Event, IEvent>();
    TRef<IEvent> pSecond = MakeObject<CWin32Event, IEvent>();
    ASSERT_TRUE(pFirst && pSecond);
    (void)pFirst->Set();
    EXPECT_EQ(EEventWait_TimedOut, pSecond->Wait(0));
    EXPECT_EQ(EEventWait_Signalled, pFirst->Wait(0));
    (void)pSecond->Set();
    EXPECT_EQ(EEventWait_TimedOut, pFirst->Wait(0));
    EXPECT_EQ(EEventWait_Signalled, pSecond->Wait(0));
}

TEST(Win32EventTest, SetFromAnotherThreadEndsAWaitWithoutLimit) {
    TRef<IEvent> pEvent = MakeObject<CWin32Event, IEvent>();
    ASSERT_TRUE(pEvent);
    std::thread setter([&] {
        pEvent->Sleep(20);
        (void)pEvent->Set();
    });
    EXPECT_EQ(EEventWait_Signalled, pEvent->Wait(-1));
    setter.join();
}

TEST(Win32EventTest, TimedWaitAndSleepTakeTheirTime) {
    TRef<IEvent> pEvent = MakeObject<CWin32Event, IEvent>();
    ASSERT_TRUE(pEvent);
    CWin32Clock clock;
    EXPECT_EQ(EEventWait_TimedOut, pEvent->Wait(40));
    const Time100ns tAfterWait = clock.GetTime();
    EXPECT_GE(tAfterWait, 40 * kTimeUnitsPerMs);
    pEvent->Sleep(30);
    EXPECT_GE(clock.GetTime() - tAfterWait, 30 * kTimeUnitsPerMs);
    // Sleep does not look at the event: it stays set for the next Wait.
    (void)pEvent->Set();
    pEvent->Sleep(1);
    EXPECT_EQ(EEventWait_Signalled, pEvent->Wait(0));
}

TEST(Win32EventTest, NegativeSleepReturnsAtOnce) {
    TRef<IEvent> pEvent = MakeObject<CWin32Event, IEvent>();
    ASSERT_TRUE(pEvent);
    CWin32Clock clock;
    pEvent->Sleep(-1);
    pEvent->Sleep(0);
    EXPECT_LT(clock.GetTime(), 1000 * kTimeUnitsPerMs);
}

// ---------------------------------------------------------------------------------------------
// OS thread

// A body the test steers: it records what it saw, then waits for `release` (unless told to
// return at once) and ends with nExitCode.
class CTestBody final : public IThreadBody {
public:
    explicit CTestBody(bool bReturnAtOnce) : m_bReturnAtOnce(bReturnAtOnce) {}

    int32_t RunThread(void* pArgument, IOSThread* pThread) override {
        m_pSeenArgument = pArgument;
        m_pSeenThread = pThread;
        m_nThreadId = COsThread::CurrentThreadId();
        int32_t nNice = 0;
        if (CThreadNice::GetCurrent(&nNice) == XRES_OK) m_nNice = nNice;
        m_nRunningSeen = pThread->IsRunning();
        ++m_nRuns;
        (void)m_pStarted->Set();
        if (!m_bReturnAtOnce) (void)m_pRelease->Wait(10000);
        return 0;
    }

    TRef<IEvent> m_pStarted = MakeObject<CWin32Event, IEvent>();
    TRef<IEvent> m_pRelease = MakeObject<CWin32Event, IEvent>();
    std::atomic<void*> m_pSeenArgument{nullptr};
    std::atomic<IOSThread*> m_pSeenThread{nullptr};
    std::atomic<uint32_t> m_nThreadId{0};
    std::atomic<int32_t> m_nNice{-100};
    std::atomic<int32_t> m_nRunningSeen{-2};
    std::atomic<int32_t> m_nRuns{0};

private:
    bool m_bReturnAtOnce;
};

// Waits (at most 10 s) until Wait(0) reaps the thread; returns the last Wait(0) result.
int32_t PollWaitZero(IOSThread* pThread) {
    int32_t nResult = XRES_TIMEOUT;
    CWin32Event pause;
    for (int i = 0; i < 1000 && nResult == XRES_TIMEOUT; ++i) {
        nResult = pThread->Wait(0);
        if (nResult == XRES_TIMEOUT) (void)pause.Wait(10);
    }
    return nResult;
}

// Waits (at most 10 s) until IsRunning reports nExpected.
bool PollIsRunning(IOSThread* pThread, int32_t nExpected) {
    CWin32Event pause;
    for (int i = 0; i < 1000; ++i) {
        if (pThread->IsRunning() == nExpected) return true;
        (void)pause.Wait(10);
    }
    return false;
}

TEST(Win32ThreadTest, OnePointerAnswersThreadPriorityAndObject) {
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    IObject* p = static_cast<IObject*>(pThread.Get());
    EXPECT_EQ(p, pThread->QueryInterface(IID_OSThread));
    EXPECT_EQ(p, pThread->QueryInterface(IID_ThreadPriority));
    EXPECT_EQ(p, pThread->QueryInterface(IID_Object));
    EXPECT_EQ(nullptr, pThread->QueryInterface(IID_Event));
}

TEST(Win32ThreadTest, NewObjectHasNoThread) {
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    EXPECT_EQ(-1, pThread->IsRunning());
    EXPECT_EQ(XRES_OK, pThread->Wait(0));
    EXPECT_EQ(-1, pThread->GetPriority());
    // No thread yet: the priority is refused (and not kept).
    EXPECT_EQ(XRES_FAIL, pThread->SetPriority(3));
    EXPECT_EQ(-1, pThread->GetPriority());
    EXPECT_EQ(XRES_OK, pThread->Terminate());
    EXPECT_EQ(XRES_OK, pThread->MarkStopped());
}

TEST(Win32ThreadTest, BodyThatReturnsAtOnceIsReapedByWaitZeroAndMayBeStartedAgain) {
    CTestBody body(true);  // outlives the thread object, which waits for it
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    int nArgument = 0;
    ASSERT_EQ(XRES_OK, pThread->Start(&body, &nArgument, 3, "quick"));
    ASSERT_EQ(EEventWait_Signalled, body.m_pStarted->Wait(10000));
    EXPECT_EQ(&nArgument, body.m_pSeenArgument.load());
    EXPECT_EQ(pThread.Get(), body.m_pSeenThread.load());
    EXPECT_EQ(1, body.m_nRunningSeen.load());  // running was set before the body started
    EXPECT_TRUE(PollIsRunning(pThread.Get(), 0));
    // The body has returned but nobody reaped the thread: a second Start is refused.
    EXPECT_EQ(XRES_FAIL, pThread->Start(&body, &nArgument, 3, "quick"));
    EXPECT_EQ(XRES_OK, PollWaitZero(pThread.Get()));
    EXPECT_EQ(-1, pThread->IsRunning());  // the handle is gone
    EXPECT_EQ(XRES_OK, pThread->Wait(0));
    ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 3, nullptr));
    EXPECT_EQ(XRES_OK, pThread->Wait(10000));
    EXPECT_EQ(2, body.m_nRuns.load());
    EXPECT_EQ(nullptr, body.m_pSeenArgument.load());
}

TEST(Win32ThreadTest, TimedWaitOnALongBodyKeepsTheThread) {
    CTestBody body(false);  // outlives the thread object, which waits for it
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, "long"));
    ASSERT_EQ(EEventWait_Signalled, body.m_pStarted->Wait(10000));
    EXPECT_EQ(XRES_TIMEOUT, pThread->Wait(100));
    EXPECT_EQ(1, pThread->IsRunning());
    EXPECT_EQ(XRES_FAIL, pThread->Start(&body, nullptr, 3, "again"));
    (void)body.m_pRelease->Set();
    EXPECT_EQ(XRES_OK, pThread->Wait(-1));
    EXPECT_EQ(-1, pThread->IsRunning());
    EXPECT_EQ(1, body.m_nRuns.load());
}

TEST(Win32ThreadTest, StartRefusesANullBody) {
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    EXPECT_EQ(XRES_INVALIDARG, pThread->Start(nullptr, nullptr, 3, "none"));
    EXPECT_EQ(-1, pThread->IsRunning());
}

TEST(Win32ThreadTest, MarkStoppedClearsRunningWhileTheThreadExists) {
    CTestBody body(false);  // outlives the thread object, which waits for it
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, nullptr));
    ASSERT_EQ(EEventWait_Signalled, body.m_pStarted->Wait(10000));
    EXPECT_EQ(1, pThread->IsRunning());
    EXPECT_EQ(XRES_OK, pThread->MarkStopped());
    EXPECT_EQ(0, pThread->IsRunning());
    (void)body.m_pRelease->Set();
    EXPECT_EQ(XRES_OK, pThread->Wait(10000));
}

int32_t NiceOfThisThread() {
    int32_t nNice = 0;
    return CThreadNice::GetCurrent(&nNice) == XRES_OK ? nNice : -100;
}

TEST(Win32ThreadTest, StartWithIndexThreeRunsAtNormalPriority) {
    CTestBody body(false);  // outlives the thread object, which waits for it
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 3, "normal"));
    ASSERT_EQ(EEventWait_Signalled, body.m_pStarted->Wait(10000));
    EXPECT_EQ(3, pThread->GetPriority());
    // Normal is the process's own priority.
    int32_t nNice = -100;
    EXPECT_EQ(XRES_OK, CThreadNice::Get(body.m_nThreadId.load(), &nNice));
    EXPECT_EQ(CThreadNice::ProcessNice(), nNice);
    EXPECT_EQ(XRES_FAIL, pThread->SetPriority(3));  // the index it has already
    (void)body.m_pRelease->Set();
    EXPECT_EQ(XRES_OK, pThread->Wait(10000));
}

TEST(Win32ThreadTest, StartWithAnInvalidIndexKeepsTheDefaultPriority) {
    for (int32_t nIndex : {7, -1, INT_MIN}) {
        SCOPED_TRACE(nIndex);
        CTestBody body(false);  // outlives the thread object, which waits for it
        TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
        ASSERT_TRUE(pThread);
        ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, nIndex, "default"));
        ASSERT_EQ(EEventWait_Signalled, body.m_pStarted->Wait(10000));
        EXPECT_EQ(-1, pThread->GetPriority());
        // The default is the process's priority.
        EXPECT_EQ(CThreadNice::ProcessNice(), body.m_nNice.load());
        (void)body.m_pRelease->Set();
        EXPECT_EQ(XRES_OK, pThread->Wait(10000));
    }
}

TEST(Win32ThreadTest, SetPriorityOnARunningThread) {
    CTestBody body(false);  // outlives the thread object, which waits for it
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, "prio"));
    ASSERT_EQ(EEventWait_Signalled, body.m_pStarted->Wait(10000));
    EXPECT_EQ(XRES_FAIL, pThread->SetPriority(7));
    EXPECT_EQ(XRES_FAIL, pThread->SetPriority(-1));
    EXPECT_EQ(-1, pThread->GetPriority());
    // Index 0 (idle, nice 19) only lowers the priority, which needs no privilege.
    EXPECT_EQ(XRES_OK, pThread->SetPriority(0));
    EXPECT_EQ(0, pThread->GetPriority());
    int32_t nNice = -100;
    EXPECT_EQ(XRES_OK, CThreadNice::Get(body.m_nThreadId.load(), &nNice));
    EXPECT_EQ(19, nNice);
    EXPECT_EQ(XRES_FAIL, pThread->SetPriority(0));
    (void)body.m_pRelease->Set();
    EXPECT_EQ(XRES_OK, pThread->Wait(10000));
}

// The same index on a restart is given to the new thread (it starts at the default priority).
TEST(Win32ThreadTest, RestartWithTheSameIndexSetsItAgain) {
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    for (int nRun = 0; nRun < 2; ++nRun) {
        SCOPED_TRACE(nRun);
        CTestBody body(true);
        ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 0, "idle"));
        ASSERT_EQ(XRES_OK, pThread->Wait(10000));
        EXPECT_EQ(0, pThread->GetPriority());
        EXPECT_EQ(19, body.m_nNice.load());
    }
}

// A body that watches IsRunning, as long-running bodies do.
class CWatchingBody final : public IThreadBody {
public:
    int32_t RunThread(void*, IOSThread* pThread) override {
        (void)m_pStarted->Set();
        CWin32Event pause;
        for (int i = 0; i < 1000 && pThread->IsRunning() == 1; ++i) (void)pause.Wait(10);
        m_bSawStop = pThread->IsRunning() == 0;
        m_bEnded = true;
        return 0;
    }
    TRef<IEvent> m_pStarted = MakeObject<CWin32Event, IEvent>();
    std::atomic<bool> m_bSawStop{false};
    std::atomic<bool> m_bEnded{false};
};

TEST(Win32ThreadTest, ReleaseStopsAWatchingBodyAndWaitsForIt) {
    CWatchingBody body;
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, "watcher"));
    ASSERT_EQ(EEventWait_Signalled, body.m_pStarted->Wait(10000));
    pThread = nullptr;  // the destructor clears running, then waits
    EXPECT_TRUE(body.m_bEnded.load());
    EXPECT_TRUE(body.m_bSawStop.load());
}

// A body that drops the last reference to its own thread object.
class CSelfReleasingBody final : public IThreadBody {
public:
    int32_t RunThread(void*, IOSThread*) override {
        (void)m_pGo->Wait(10000);
        m_pThread = nullptr;  // the object is destroyed here, on its own thread
        m_bReleased = true;
        (void)m_pDone->Set();
        return 0;
    }
    TRef<IOSThread> m_pThread;
    TRef<IEvent> m_pGo = MakeObject<CWin32Event, IEvent>();
    TRef<IEvent> m_pDone = MakeObject<CWin32Event, IEvent>();
    std::atomic<bool> m_bReleased{false};
};

TEST(Win32ThreadTest, ObjectReleasedOnItsOwnThreadDoesNotDeadlock) {
    CSelfReleasingBody body;
    {
        TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
        ASSERT_TRUE(pThread);
        ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, "self release"));
        body.m_pThread = pThread;  // the body's reference becomes the last one
    }
    (void)body.m_pGo->Set();
    ASSERT_EQ(EEventWait_Signalled, body.m_pDone->Wait(10000));
    EXPECT_TRUE(body.m_bReleased.load());
}

// A body that blocks in event waits and marks, through a destructor, that it was unwound.
class CStuckBody final : public IThreadBody {
public:
    int32_t RunThread(void*, IOSThread*) override {
        struct SUnwindMark {
            std::atomic<bool>* pb;
            ~SUnwindMark() { *pb = true; }
        } mark{&m_bUnwound};
        (void)m_pStarted->Set();
        for (int i = 0; i < 1000; ++i) (void)m_pNever->Wait(10);
        m_bReturned = true;
        return 0;
    }
    TRef<IEvent> m_pStarted = MakeObject<CWin32Event, IEvent>();
    TRef<IEvent> m_pNever = MakeObject<CWin32Event, IEvent>();
    std::atomic<bool> m_bUnwound{false};
    std::atomic<bool> m_bReturned{false};
};

TEST(Win32ThreadTest, TerminateEndsTheThreadAndClearsTheHandle) {
    // On the heap: should termination fail, the body runs on after the test and keeps it.
    CStuckBody* pBody = new CStuckBody;
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    ASSERT_EQ(XRES_OK, pThread->Start(pBody, nullptr, 7, "stuck"));
    ASSERT_EQ(EEventWait_Signalled, pBody->m_pStarted->Wait(10000));
    EXPECT_EQ(XRES_OK, pThread->Terminate());
    EXPECT_EQ(-1, pThread->IsRunning());
    EXPECT_EQ(XRES_OK, pThread->Wait(0));
    EXPECT_EQ(XRES_OK, pThread->Terminate());
    CWin32Event pause;
    for (int i = 0; i < 1000 && !pBody->m_bUnwound.load(); ++i) (void)pause.Wait(10);
    EXPECT_TRUE(pBody->m_bUnwound.load());
    EXPECT_FALSE(pBody->m_bReturned.load());
    if (pBody->m_bUnwound.load()) delete pBody;
    // The object may start a new thread afterwards.
    CTestBody body(true);
    ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, nullptr));
    EXPECT_EQ(XRES_OK, pThread->Wait(10000));
}

TEST(Win32ThreadTest, WaitOnTheThreadItselfFails) {
    class CSelfWaitBody final : public IThreadBody {
    public:
        int32_t RunThread(void*, IOSThread* pThread) override {
            m_nResult = pThread->Wait(-1);
            return 0;
        }
        std::atomic<int32_t> m_nResult{1};
    } body;
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, nullptr));
    EXPECT_EQ(XRES_OK, pThread->Wait(10000));
    EXPECT_EQ(XRES_FAIL, body.m_nResult.load());
}

// ---------------------------------------------------------------------------------------------
// Priority of the calling thread

TEST(ThreadPriorityTest, AnswersPriorityAndObject) {
    TRef<IThreadPriority> pPriority = MakeObject<CThreadPriority, IThreadPriority>();
    ASSERT_TRUE(pPriority);
    IObject* p = static_cast<IObject*>(pPriority.Get());
    EXPECT_EQ(p, pPriority->QueryInterface(IID_ThreadPriority));
    EXPECT_EQ(p, pPriority->QueryInterface(IID_Object));
    EXPECT_EQ(nullptr, pPriority->QueryInterface(IID_OSThread));
}

TEST(ThreadPriorityTest, InvalidIndexesAreRefused) {
    TRef<IThreadPriority> pPriority = MakeObject<CThreadPriority, IThreadPriority>();
    ASSERT_TRUE(pPriority);
    for (int32_t nIndex : {-1, 7, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(nIndex);
        EXPECT_EQ(XRES_FAIL, pPriority->SetPriority(nIndex));
    }
}

struct PriorityCase {
    const char* szWhat;
    int32_t nNice;
    int32_t nIndex;
};

const PriorityCase kPriorityCases[] = {
    {"below normal", 5, 2},
    // Between two table values the higher priority is reported.
    {"between lowest and below normal", 7, 2},
    {"lowest", 10, 1},
    {"idle", 19, 0},
};

// Each case on a thread of its own: nice values only rise without privilege, and threads inherit
// them from their creator.
TEST(ThreadPriorityTest, GetPriorityReadsTheCallingThread) {
    TRef<IThreadPriority> pPriority = MakeObject<CThreadPriority, IThreadPriority>();
    ASSERT_TRUE(pPriority);
    const int32_t nMainNice = NiceOfThisThread();
    for (const PriorityCase& c : kPriorityCases) {
        SCOPED_TRACE(c.szWhat);
        if (c.nNice < nMainNice) continue;  // cannot be reached without privilege
        int32_t nResult = -100;
        std::thread worker([&] {
            if (CThreadNice::SetCurrent(c.nNice) == XRES_OK) nResult = pPriority->GetPriority();
        });
        worker.join();
        EXPECT_EQ(c.nIndex, nResult);
    }
    EXPECT_EQ(CThreadNice::IndexForNice(nMainNice), pPriority->GetPriority());
}

TEST(ThreadPriorityTest, SetPriorityChangesTheCallingThreadOnly) {
    TRef<IThreadPriority> pPriority = MakeObject<CThreadPriority, IThreadPriority>();
    ASSERT_TRUE(pPriority);
    const int32_t nMainNice = NiceOfThisThread();
    int32_t nSetResult = -100;
    int32_t nGetResult = -100;
    int32_t nNice = -100;
    std::thread worker([&] {
        nSetResult = pPriority->SetPriority(1);  // lowest: nice 10
        nGetResult = pPriority->GetPriority();
        nNice = NiceOfThisThread();
    });
    worker.join();
    EXPECT_EQ(XRES_OK, nSetResult);
    if (nMainNice <= 10) {
        EXPECT_EQ(1, nGetResult);
        EXPECT_EQ(10, nNice);
    }
    EXPECT_EQ(nMainNice, NiceOfThisThread());
}

// Time critical needs privilege (root in CI); without it the call still returns 0 and the thread
// keeps its priority.
TEST(ThreadPriorityTest, TimeCriticalIsReportedAsSixWhenGranted) {
    TRef<IThreadPriority> pPriority = MakeObject<CThreadPriority, IThreadPriority>();
    ASSERT_TRUE(pPriority);
    int32_t nSetResult = -100;
    int32_t nGetResult = -100;
    int32_t nNice = -100;
    std::thread worker([&] {
        nSetResult = pPriority->SetPriority(6);
        nGetResult = pPriority->GetPriority();
        nNice = NiceOfThisThread();
    });
    worker.join();
    EXPECT_EQ(XRES_OK, nSetResult);
    if (nNice == -20) {
        EXPECT_EQ(6, nGetResult);
    } else {
        EXPECT_EQ(CThreadNice::IndexForNice(nNice), nGetResult);
    }
}

// ---------------------------------------------------------------------------------------------
// Clock and global timer

TEST(Win32ClockTest, StartsAtZeroAndFollowsRealTime) {
    CWin32Clock clock;
    const Time100ns t0 = clock.GetTime();
    EXPECT_GE(t0, 0);
    EXPECT_LT(t0, kTimeUnitsPerSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const Time100ns t1 = clock.GetTime();
    EXPECT_GE(t1 - t0, 30 * kTimeUnitsPerMs);
    EXPECT_LT(t1 - t0, 10 * kTimeUnitsPerSecond);
}

// Measures how far the timer moves against a reference clock: the timer is read between two clock
// readings at each end, so the real interval lies between the inner and the outer difference.
struct SRateSample {
    Time100ns tTimerDelta;
    Time100ns tRealMin;
    Time100ns tRealMax;
};

SRateSample MeasureRate(IGlobalTimer* pTimer, int32_t nSleepMs) {
    CWin32Clock clock;
    const Time100ns c0 = clock.GetTime();
    const int64_t t0 = pTimer->GetTime();
    const Time100ns c1 = clock.GetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(nSleepMs));
    const Time100ns c2 = clock.GetTime();
    const int64_t t1 = pTimer->GetTime();
    const Time100ns c3 = clock.GetTime();
    return SRateSample{t1 - t0, c2 - c1, c3 - c0};
}

TEST(GlobalTimerTest, AnswersTimerAndObject) {
    TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
    ASSERT_TRUE(pTimer);
    IObject* p = static_cast<IObject*>(pTimer.Get());
    EXPECT_EQ(p, pTimer->QueryInterface(IID_GlobalTimer));
    EXPECT_EQ(p, pTimer->QueryInterface(IID_Object));
    EXPECT_EQ(nullptr, pTimer->QueryInterface(IID_Lock));
}

TEST(GlobalTimerTest, NewTimerReadsAboutZeroAndRunsAtRealTime) {
    TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
    ASSERT_TRUE(pTimer);
    const int64_t t = pTimer->GetTime();
    EXPECT_GE(t, 0);
    EXPECT_LT(t, kTimeUnitsPerSecond);
    const SRateSample s = MeasureRate(pTimer.Get(), 30);
    // Truncation in each conversion may cost a unit or two.
    EXPECT_GE(s.tTimerDelta, s.tRealMin - 2);
    EXPECT_LE(s.tTimerDelta, s.tRealMax + 2);
}

TEST(GlobalTimerTest, DoubleSpeedGoesOnFromTheCurrentValueTwiceAsFast) {
    TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
    ASSERT_TRUE(pTimer);
    pTimer->SetTime(50 * kTimeUnitsPerSecond);
    CWin32Clock clock;
    const Time100ns c0 = clock.GetTime();
    const int64_t tBefore = pTimer->GetTime();
    ASSERT_EQ(XRES_OK, pTimer->SetSpeed(512));
    const int64_t tAfter = pTimer->GetTime();
    const Time100ns c1 = clock.GetTime();
    // No jump: at most the real time between the readings, doubled.
    EXPECT_GE(tAfter, tBefore);
    EXPECT_LE(tAfter - tBefore, 2 * (c1 - c0) + 4);
    const SRateSample s = MeasureRate(pTimer.Get(), 30);
    EXPECT_GE(s.tTimerDelta, 2 * s.tRealMin - 4);
    EXPECT_LE(s.tTimerDelta, 2 * s.tRealMax + 4);
}

TEST(GlobalTimerTest, SpeedZeroFreezesTheTimer) {
    TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
    ASSERT_TRUE(pTimer);
    ASSERT_EQ(XRES_OK, pTimer->SetSpeed(0));
    const int64_t tFrozen = pTimer->GetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tFrozen, pTimer->GetTime());
    // While stopped, SetTime sets exactly the value shown.
    pTimer->SetTime(123456789);
    EXPECT_EQ(123456789, pTimer->GetTime());
    // Running again goes on from there.
    ASSERT_EQ(XRES_OK, pTimer->SetSpeed(256));
    const int64_t t = pTimer->GetTime();
    EXPECT_GE(t, 123456789);
    EXPECT_LT(t, 123456789 + kTimeUnitsPerSecond);
}

TEST(GlobalTimerTest, OutOfRangeSpeedsAreRefusedWithoutEffect) {
    TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
    ASSERT_TRUE(pTimer);
    ASSERT_EQ(XRES_OK, pTimer->SetSpeed(0));
    const int64_t tFrozen = pTimer->GetTime();
    for (int32_t nSpeed : {25601, -1, -256, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(nSpeed);
        EXPECT_EQ(XRES_INVALIDARG, pTimer->SetSpeed(nSpeed));
        EXPECT_EQ(tFrozen, pTimer->GetTime());  // still stopped
    }
    EXPECT_EQ(XRES_OK, pTimer->SetSpeed(25600));
}

TEST(GlobalTimerTest, EqualSpeedChangesNothing) {
    TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
    ASSERT_TRUE(pTimer);
    EXPECT_EQ(XRES_OK, pTimer->SetSpeed(256));
    ASSERT_EQ(XRES_OK, pTimer->SetSpeed(0));
    pTimer->SetTime(777);
    EXPECT_EQ(XRES_OK, pTimer->SetSpeed(0));
    EXPECT_EQ(777, pTimer->GetTime());
}

TEST(GlobalTimerTest, HundredTimesSpeedRunsAHundredTimesFaster) {
    TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
    ASSERT_TRUE(pTimer);
    ASSERT_EQ(XRES_OK, pTimer->SetSpeed(25600));
    const SRateSample s = MeasureRate(pTimer.Get(), 20);
    EXPECT_GE(s.tTimerDelta, 100 * s.tRealMin - 200);
    EXPECT_LE(s.tTimerDelta, 100 * s.tRealMax + 200);
    EXPECT_GE(s.tTimerDelta, 2 * kTimeUnitsPerSecond);  // 20 ms real are 2 s of timer
}

TEST(GlobalTimerTest, SetTimeAtAnotherSpeedShowsTheTimeSet) {
    struct SCase {
        int32_t nSpeed;
        int64_t t;
    };
    const SCase kCases[] = {{256, 0}, {512, 10 * kTimeUnitsPerSecond}, {128, -5 * kTimeUnitsPerSecond},
                            {25600, 3600 * kTimeUnitsPerSecond}, {1, 42}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.nSpeed);
        TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
        ASSERT_TRUE(pTimer);
        ASSERT_EQ(XRES_OK, pTimer->SetSpeed(c.nSpeed));
        CWin32Clock clock;
        const Time100ns c0 = clock.GetTime();
        pTimer->SetTime(c.t);
        const int64_t tRead = pTimer->GetTime();
        const Time100ns c1 = clock.GetTime();
        // What passed between SetTime and GetTime, at the timer's speed, plus rounding.
        const int64_t tSlack = (c1 - c0) * c.nSpeed / 256 + 300;
        EXPECT_GE(tRead, c.t - 300);
        EXPECT_LE(tRead, c.t + tSlack);
    }
}

// Readers must never see the speed of one setting with the offset of another. The writer keeps
// the shown time within [tBase, tBase + a few hundred seconds]; a torn read lands far outside.
TEST(GlobalTimerTest, ReadersNeverCombineOldSpeedWithNewOffset) {
    TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
    ASSERT_TRUE(pTimer);
    const int64_t tBase = 1000000LL * kTimeUnitsPerSecond;  // far from the clock's own values
    pTimer->SetTime(tBase);
    std::atomic<bool> bStop{false};
    std::atomic<int64_t> nBadReads{0};
    std::atomic<int64_t> nReads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!bStop.load(std::memory_order_relaxed)) {
                const int64_t t = pTimer->GetTime();
                if (t < tBase - kTimeUnitsPerSecond || t > tBase + 1000 * kTimeUnitsPerSecond) ++nBadReads;
                ++nReads;
            }
        });
    }
    // Let the readers get going first, so the writes below race with reads (bounded wait).
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (nReads.load() < 100 && std::chrono::steady_clock::now() < tDeadline) std::this_thread::yield();
    const int32_t kSpeeds[] = {0, 25600, 1, 256, 512, 0, 128};
    for (int nRound = 0; nRound < 20000; ++nRound) {
        (void)pTimer->SetSpeed(kSpeeds[nRound % 7]);
        if (nRound % 7 == 0) pTimer->SetTime(tBase);
    }
    bStop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_GT(nReads.load(), 0);
    EXPECT_EQ(0, nBadReads.load());
}

}  // namespace

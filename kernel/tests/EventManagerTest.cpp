// EventManagerTest.cpp: the event queue, the event manager's thread, passes, delays and locks, and the event checker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IStatusComment.h"
#include "core/IWideString.h"
#include "kernel/EventManager.h"
#include "kernel/IBoxedValues.h"
#include "kernel/IClassInfo.h"
#include "kernel/IEventManager.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/IMediaEvent.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "platform/OsThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Time100ns kMs = kTimeUnitsPerMs;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// A handler that records every event it gets (its integer value, thread and time) and then runs
// an optional action on the same thread.
class CRecorder final : public TObject<IEventHandler> {
public:
    struct SRecord {
        int32_t nType;
        int32_t nValue;  // the integer parameter of type 447, else -1
        std::string sThreadName;
        uint32_t nThreadId;
        Clock::time_point tAt;
    };
    using Action = std::function<int32_t(IMediaEvent* pEvent, int32_t nValue)>;

    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_EventHandler || nId == IID_Object ? Iface<IEventHandler>() : nullptr;
    }

    int32_t OnEvent(TRef<IMediaEvent> pEvent) override {
        char szName[16] = {};
        (void)COsThread::GetCurrentName(szName, sizeof(szName));
        IMediaEventInt* pInt = QueryEventShape<IMediaEventInt>(pEvent.Get(), 447);
        const int32_t nValue = pInt ? pInt->GetIntParameter() : -1;
        Action action;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Records.push_back({pEvent ? pEvent->GetEventType() : 0, nValue, szName, COsThread::CurrentThreadId(),
                                 Clock::now()});
            action = m_Action;
        }
        const int32_t nResult = action ? action(pEvent.Get(), nValue) : 0;
        m_Changed.notify_all();
        return nResult;
    }

    void SetAction(Action action) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Action = std::move(action);
    }
    // Waits (bounded) until at least nCount events came; false when the bound ran out.
    bool WaitFor(size_t nCount, milliseconds tLimit = kBound) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, tLimit, [&] { return m_Records.size() >= nCount; });
    }
    std::vector<SRecord> Records() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Records;
    }
    std::vector<int32_t> Values() {
        std::vector<int32_t> values;
        for (const SRecord& r : Records()) values.push_back(r.nValue);
        return values;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Records.size();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<SRecord> m_Records;
    Action m_Action;
};

class EventManagerTest : public KernelTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pFactory));
        m_pRecorder = TRef<CRecorder>(new CRecorder());
    }
    void TearDown() override {
        for (TRef<IEventManager>& p : m_Managers) Retire(p);
        m_Managers.clear();
        m_Recorders.clear();
        m_pRecorder = nullptr;
        m_pFactory = nullptr;
    }

    // A further recorder, kept until the managers are retired.
    CRecorder* NewRecorder() {
        m_Recorders.push_back(TRef<CRecorder>(new CRecorder()));
        return m_Recorders.back().Get();
    }

    // A new event of type 447 carrying nValue.
    TRef<IMediaEvent> Event(int32_t nValue) {
        TRef<IMediaEvent> p;
        m_pFactory->NewEvent447(p.Receive(), nValue);
        return p;
    }
    // A new manager, retired by TearDown unless the test retires it first.
    IEventManager* NewManager() {
        TRef<IEventManager> p;
        EXPECT_TRUE(CreateInstanceById(p));
        m_Managers.push_back(p);
        return p.Get();
    }
    // The owner's retirement sequence: wait, uninstall the handler, release.
    static void Retire(TRef<IEventManager>& p) {
        if (!p) return;
        (void)p->Start(nullptr, nullptr, false, nullptr);
        p = nullptr;
    }
    void RetireAll() {
        for (TRef<IEventManager>& p : m_Managers) Retire(p);
        m_Managers.clear();
    }
    void StopClock() { (void)m_Kernel.Services().GetGlobalTimer()->SetSpeed(0); }
    Time100ns Now() { return m_Kernel.Services().GetTime(); }
    static std::u16string StatusOf(IObject* pManager) {
        IStatusComment* pStatus = QueryAs<IStatusComment>(pManager);
        if (!pStatus) return u"<no status>";
        TRef<IWideString> pText;
        pStatus->GetStatusComment(pText.Receive());
        return pText ? std::u16string(pText->m_pChars, size_t(pText->m_nLength)) : u"<null>";
    }
    // A bounded wait for the kernel's count to come back to nCount.
    bool SettlesAt(int32_t nCount) {
        const Clock::time_point tEnd = Clock::now() + kBound;
        while (m_Kernel.SettledRefCount() != nCount && Clock::now() < tEnd) std::this_thread::sleep_for(milliseconds(2));
        return m_Kernel.SettledRefCount() == nCount;
    }

    TRef<IMediaEventFactory> m_pFactory;
    TRef<CRecorder> m_pRecorder;
    std::vector<TRef<IEventManager>> m_Managers;
    std::vector<TRef<CRecorder>> m_Recorders;
};

// ---- the bare queue --------------------------------------------------------------------------

TEST_F(EventManagerTest, QueueIsAFifoWithDueTimes) {
    StopClock();
    TRef<IEventQueue> pQueue;
    ASSERT_TRUE(CreateInstanceById(pQueue));
    TRef<IMediaEvent> pOut;
    Time100ns tDue = 12345;
    pQueue->PopEvent(pOut.Receive(), &tDue);
    EXPECT_EQ(pOut, nullptr);
    EXPECT_EQ(tDue, -1) << "an empty queue gives a null event and due -1";

    EXPECT_EQ(pQueue->PostEvent(Event(1)), XRES_OK);
    TRef<ISleepWaker> pWaker;
    pQueue->PostDelayedEvent(pWaker.Receive(), Event(2).Get(), 0);
    EXPECT_TRUE(pWaker);
    pQueue->PostDelayedEvent(pWaker.Receive(), Event(3).Get(), -5);
    pQueue->PostDelayedEvent(pWaker.Receive(), Event(4).Get(), 250);
    pQueue->InsertEvent(pWaker.Receive(), Event(5).Get(), 777);
    EXPECT_EQ(pQueue->GetCount(), 5);

    // Peek leaves the entry where it is; the due pointer may be null.
    pQueue->PeekEvent(pOut.Receive(), nullptr);
    ASSERT_TRUE(pOut);
    EXPECT_EQ(QueryEventShape<IMediaEventInt>(pOut.Get(), 447)->GetIntParameter(), 1);
    EXPECT_EQ(pQueue->GetCount(), 5);

    struct SExpected {
        int32_t nValue;
        Time100ns tDue;
    };
    // Delays of 0 or less are "at once" (-1) on a bare queue; the queue does not sort by due time.
    const SExpected kExpected[] = {{1, -1}, {2, -1}, {3, -1}, {4, Now() + 250 * kMs}, {5, 777}};
    for (const SExpected& e : kExpected) {
        SCOPED_TRACE(e.nValue);
        pQueue->PopEvent(pOut.Receive(), &tDue);
        ASSERT_TRUE(pOut);
        EXPECT_EQ(QueryEventShape<IMediaEventInt>(pOut.Get(), 447)->GetIntParameter(), e.nValue);
        EXPECT_EQ(tDue, e.tDue);
    }
    EXPECT_EQ(pQueue->GetCount(), 0);
}

TEST_F(EventManagerTest, QueueEntryWakeMakesTheEventDueNow) {
    StopClock();
    TRef<IEventQueue> pQueue;
    ASSERT_TRUE(CreateInstanceById(pQueue));
    TRef<ISleepWaker> pEntry;
    pQueue->PostDelayedEvent(pEntry.Receive(), Event(1).Get(), 60000);
    ASSERT_TRUE(pEntry);
    m_Kernel.Advance(3 * kMs);
    (void)pEntry->Wake();
    Time100ns tDue = 0;
    TRef<IMediaEvent> pOut;
    pQueue->PeekEvent(pOut.Receive(), &tDue);
    EXPECT_EQ(tDue, Now());
}

TEST_F(EventManagerTest, QueueClearDropsEverythingAndReleasesTheEvents) {
    TRef<IEventQueue> pQueue;
    ASSERT_TRUE(CreateInstanceById(pQueue));
    TRef<IMediaEvent> pEvent = Event(1);
    const int32_t nRefs = pEvent->RefCount();
    for (int32_t i = 0; i < 10; ++i) (void)pQueue->PostEvent(pEvent);
    EXPECT_EQ(pEvent->RefCount(), nRefs + 10);
    EXPECT_EQ(pQueue->Clear(), XRES_OK);
    EXPECT_EQ(pQueue->GetCount(), 0);
    EXPECT_EQ(pEvent->RefCount(), nRefs);
    EXPECT_EQ(pQueue->Clear(), XRES_OK) << "clearing an empty queue";
    (void)pQueue->PostEvent(Event(2));
    EXPECT_EQ(pQueue->GetCount(), 1) << "the queue works after a clear";
}

TEST_F(EventManagerTest, ClassesAnswerTheirInterfacesAndAreNotShared) {
    struct SCase {
        InterfaceId nId;
        int32_t nImplementation;
        const char* szName;
        std::vector<InterfaceId> principal;  // answered with the principal pointer
    };
    const SCase kCases[] = {
        {IID_EventQueue, 515, "EventQueue", {IID_EventQueue, IID_EventPoster, IID_EventHandler, IID_Object}},
        {IID_EventManager, 780, "EventManager", {IID_EventManager, IID_EventPoster, IID_EventHandler, IID_Object}},
        {IID_EventChecker, 781, "EventChecker", {IID_EventChecker, IID_EventHandler, IID_Object}},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szName);
        TRef<IObject> pFirst = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(c.nId));
        TRef<IObject> pSecond = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(c.nId));
        ASSERT_TRUE(pFirst && pSecond);
        EXPECT_NE(pFirst.Get(), pSecond.Get()) << "a new object per request";
        for (InterfaceId nId : c.principal) EXPECT_EQ(pFirst->QueryInterface(nId), pFirst.Get()) << nId;
        IClassInfo* pInfo = QueryAs<IClassInfo>(pFirst.Get());
        ASSERT_NE(pInfo, nullptr);
        EXPECT_EQ(pInfo->GetImplementationNumber(), c.nImplementation);
        EXPECT_STREQ(pInfo->GetClassName(), c.szName);
        EXPECT_EQ(pFirst->QueryInterface(IID_SharedClassInfo), nullptr);
        const bool bStatus = c.nId == IID_EventManager;
        EXPECT_EQ(pFirst->QueryInterface(IID_StatusComment) != nullptr, bStatus);
        if (bStatus) {
            EXPECT_NE(pFirst->QueryInterface(IID_StatusComment), pFirst.Get());
        }
    }
}

// ---- the manager's thread --------------------------------------------------------------------

TEST_F(EventManagerTest, EventsAreHandledInOrderOnTheNamedThread) {
    struct SCase {
        const char* szName;
        const char* szThreadName;  // as the system keeps it: cut to 15 bytes
    };
    const SCase kCases[] = {
        {"Asynchronizer", "EManager - Asyn"},
        {"AsynchronizerEvents", "EManager - Asyn"},
        {"Q", "EManager - Q"},
        {nullptr, "EventManager"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szThreadName);
        CRecorder* pRecorder = NewRecorder();
        IEventManager* pManager = NewManager();
        ASSERT_EQ(pManager->Start(pRecorder, c.szName, false, nullptr), XRES_OK);
        constexpr int32_t kCount = 200;
        for (int32_t i = 0; i < kCount; ++i) ASSERT_EQ(pManager->PostEvent(Event(i)), XRES_OK);
        ASSERT_TRUE(pRecorder->WaitFor(kCount));
        const std::vector<CRecorder::SRecord> records = pRecorder->Records();
        ASSERT_EQ(records.size(), size_t(kCount));
        for (int32_t i = 0; i < kCount; ++i) {
            EXPECT_EQ(records[size_t(i)].nValue, i);
            EXPECT_EQ(records[size_t(i)].sThreadName, c.szThreadName);
            EXPECT_NE(records[size_t(i)].nThreadId, COsThread::CurrentThreadId());
        }
        RetireAll();
    }
}

TEST_F(EventManagerTest, EventsPostedBeforeStartWaitForTheHandler) {
    IEventManager* pManager = NewManager();
    for (int32_t i = 0; i < 3; ++i) (void)pManager->PostEvent(Event(i));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(StatusOf(pManager), u"queue: 3, delayed: 0") << "a manager without a handler keeps its events";
    ASSERT_EQ(pManager->Start(m_pRecorder.Get(), "Late", false, nullptr), XRES_OK);
    ASSERT_TRUE(m_pRecorder->WaitFor(3));
    EXPECT_EQ(m_pRecorder->Values(), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(StatusOf(pManager), u"queue: 0, delayed: 0");
}

TEST_F(EventManagerTest, AnIdleThreadIsWokenByAPostWithoutWaitingForATimeout) {
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Idle", false, nullptr);
    (void)pManager->PostEvent(Event(0));
    ASSERT_TRUE(m_pRecorder->WaitFor(1));
    // The thread now sleeps until woken; a post must not wait for the 500-ms limit.
    std::this_thread::sleep_for(milliseconds(200));
    const Clock::time_point tPosted = Clock::now();
    (void)pManager->PostEvent(Event(1));
    ASSERT_TRUE(m_pRecorder->WaitFor(2));
    EXPECT_LT(MsSince(tPosted), 400);
}

TEST_F(EventManagerTest, AHandlerPostsToItsOwnManager) {
    IEventManager* pManager = NewManager();
    constexpr int32_t kChain = 100;
    m_pRecorder->SetAction([&](IMediaEvent*, int32_t nValue) -> int32_t {
        // Immediate and delayed posts, from inside the pass.
        if (nValue + 1 < kChain) (void)pManager->PostEvent(Event(nValue + 1));
        if (nValue == kChain - 1) {
            TRef<ISleepWaker> pWaker;
            pManager->PostDelayedEvent(pWaker.Receive(), Event(kChain).Get(), 0);
            EXPECT_TRUE(pWaker);
        }
        return 0;
    });
    (void)pManager->Start(m_pRecorder.Get(), "Chain", false, nullptr);
    (void)pManager->PostEvent(Event(0));
    ASSERT_TRUE(m_pRecorder->WaitFor(kChain + 1)) << "a handler posting to its own manager must not deadlock";
    std::vector<int32_t> expected;
    for (int32_t i = 0; i <= kChain; ++i) expected.push_back(i);
    EXPECT_EQ(m_pRecorder->Values(), expected);
}

TEST_F(EventManagerTest, OtherThreadsUseTheManagerWhileAHandlerWaitsForThem) {
    // The handler of event 1 waits for another thread that posts to the manager, reads its status
    // and asks for a ticket: that thread must get the manager's lock while the handler runs. Were
    // the handler run under that lock, the handler's wait would run out (bounded) instead.
    IEventManager* pManager = NewManager();
    std::mutex mutex;
    std::condition_variable changed;
    bool bHandlerRunning = false;
    bool bOtherDone = false;
    bool bSawOther = false;
    m_pRecorder->SetAction([&](IMediaEvent*, int32_t nValue) -> int32_t {
        if (nValue != 1) return 0;
        std::unique_lock<std::mutex> lock(mutex);
        bHandlerRunning = true;
        changed.notify_all();
        bSawOther = changed.wait_for(lock, milliseconds(5000), [&] { return bOtherDone; });
        return 0;
    });
    std::thread other([&] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_for(lock, kBound, [&] { return bHandlerRunning; })) return;
        }
        (void)pManager->PostEvent(Event(2));
        TRef<ISleepWaker> pWaker;
        pManager->PostDelayedEvent(pWaker.Receive(), Event(3).Get(), 0);
        const std::u16string sStatus = StatusOf(pManager);
        TRef<IOrlimInt> pTicket;
        pManager->NewTicket(pTicket.Receive());
        std::lock_guard<std::mutex> lock(mutex);
        bOtherDone = sStatus == u"queue: 1, delayed: 1";
        changed.notify_all();
    });
    (void)pManager->Start(m_pRecorder.Get(), "Blocking", false, nullptr);
    (void)pManager->PostEvent(Event(1));
    other.join();  // bounded: the handler lets the lock go after 5 s at the latest
    ASSERT_TRUE(m_pRecorder->WaitFor(3));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(bSawOther) << "the other thread was held up by the running handler";
    EXPECT_EQ(m_pRecorder->Values(), (std::vector<int32_t>{1, 2, 3}));
}

// ---- delayed events --------------------------------------------------------------------------

TEST_F(EventManagerTest, DelayedEventFiresAtItsDueTimeWithTheClockAdvanced) {
    StopClock();
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Delays", false, nullptr);
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), Event(1).Get(), 10 * 60 * 1000);
    ASSERT_TRUE(pWaker);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(m_pRecorder->Count(), 0u) << "not before its due time";
    EXPECT_EQ(StatusOf(pManager), u"queue: 0, delayed: 1");
    // Ten minutes pass at once; the thread looks again within 500 ms.
    m_Kernel.Advance(10 * 60 * 1000 * kMs);
    const Clock::time_point tAdvanced = Clock::now();
    ASSERT_TRUE(m_pRecorder->WaitFor(1));
    EXPECT_LT(MsSince(tAdvanced), 1500) << "a manager with delayed events wakes at least every 500 ms";
    EXPECT_EQ(m_pRecorder->Values(), (std::vector<int32_t>{1}));
}

TEST_F(EventManagerTest, DelayedEventFiresWithTheClockSpedUp) {
    m_Kernel.SpeedUp(25600);
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Fast", false, nullptr);
    const Time100ns tPosted = Now();
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), Event(7).Get(), 1200);
    ASSERT_TRUE(m_pRecorder->WaitFor(1));
    EXPECT_GE(Now() - tPosted, 1200 * kMs) << "never before the due time";
}

TEST_F(EventManagerTest, DelayedEventFiresInRealTime) {
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Real", false, nullptr);
    const Time100ns tPosted = Now();
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), Event(1).Get(), 120);
    ASSERT_TRUE(m_pRecorder->WaitFor(1));
    EXPECT_GE(Now() - tPosted, 120 * kMs);
    EXPECT_LT(Now() - tPosted, 1000 * kMs);
}

TEST_F(EventManagerTest, WakingTheDelayedWakerDeliversTheEventAtOnce) {
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Waker", false, nullptr);
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), Event(1).Get(), 10 * 60 * 1000);
    ASSERT_TRUE(pWaker);
    // Let the thread re-queue the event at least twice.
    std::this_thread::sleep_for(milliseconds(1100));
    EXPECT_EQ(m_pRecorder->Count(), 0u);
    const Clock::time_point tWoken = Clock::now();
    (void)pWaker->Wake();
    ASSERT_TRUE(m_pRecorder->WaitFor(1));
    EXPECT_LT(MsSince(tWoken), 400) << "the waker wakes the manager too";
}

// ---- driving the manager without its own thread ----------------------------------------------

TEST_F(EventManagerTest, PassesComputeTheirWaitFromTheNearestDueTime) {
    StopClock();
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Driven", true, nullptr);
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), Event(1).Get(), 1200);

    // Each row advances the clock, runs one pass and checks its result, its wait and the events
    // handled so far. The wait is the gap in ms, truncated (a multiply and a shift), capped at 500.
    struct SStep {
        Time100ns tAdvance;
        bool bResult;
        int32_t nWait;
        size_t nHandled;
    };
    const SStep kSteps[] = {
        {0, true, 500, 0},          // 1200 ms away
        {500 * kMs, true, 500, 0},  // 700 ms away
        {500 * kMs, true, 199, 0},  // 200 ms away: 2000000 units truncate to 199 ms
        {198 * kMs, true, 1, 0},    // 2 ms away
        {1 * kMs, false, -1, 0},    // exactly 1 ms away computes 0: run again at once
        {1 * kMs, true, 500, 1},    // due: dispatched; nothing examined is pending, so 500
        {0, true, -1, 1},           // nothing delayed any more: sleep until woken
    };
    int32_t nWait = 0;
    for (size_t i = 0; i < sizeof(kSteps) / sizeof(kSteps[0]); ++i) {
        const SStep& s = kSteps[i];
        SCOPED_TRACE(i);
        m_Kernel.Advance(s.tAdvance);
        nWait = 12345;
        EXPECT_EQ(pManager->ProcessEvents(&nWait), s.bResult);
        EXPECT_EQ(nWait, s.nWait);
        EXPECT_EQ(m_pRecorder->Count(), s.nHandled);
    }
    ASSERT_EQ(m_pRecorder->Count(), 1u);
    EXPECT_EQ(m_pRecorder->Records()[0].nThreadId, COsThread::CurrentThreadId()) << "no thread of its own";
}

TEST_F(EventManagerTest, APassTakesImmediateEventsFirstThenDueDelayedOnesInQueueOrder) {
    StopClock();
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Order", true, nullptr);
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), Event(10).Get(), 0);
    pManager->PostDelayedEvent(pWaker.Receive(), Event(11).Get(), 5000);
    pManager->PostDelayedEvent(pWaker.Receive(), Event(12).Get(), -3);
    (void)pManager->PostEvent(Event(1));
    (void)pManager->PostEvent(Event(2));
    int32_t nWait = 0;
    // One event stays pending, 5 s away: the pass asks to be run again within 500 ms.
    EXPECT_TRUE(pManager->ProcessEvents(&nWait));
    EXPECT_EQ(nWait, 500);
    EXPECT_EQ(m_pRecorder->Values(), (std::vector<int32_t>{1, 2, 10, 12}));
    EXPECT_TRUE(pManager->ProcessEvents(&nWait));
    EXPECT_EQ(nWait, 500);
    EXPECT_EQ(m_pRecorder->Values(), (std::vector<int32_t>{1, 2, 10, 12}));
    EXPECT_EQ(StatusOf(pManager), u"queue: 0, delayed: 1");
}

TEST_F(EventManagerTest, APassWithImmediateEventsAsksForAnotherAtOnce) {
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Again", true, nullptr);
    int32_t nWait = 0;
    EXPECT_TRUE(pManager->ProcessEvents(&nWait));
    EXPECT_EQ(nWait, -1) << "nothing at all: sleep until woken";
    (void)pManager->PostEvent(Event(1));
    EXPECT_FALSE(pManager->ProcessEvents(&nWait));
    EXPECT_EQ(nWait, -1);
    EXPECT_EQ(m_pRecorder->Count(), 1u);
}

TEST_F(EventManagerTest, WakeFindsTheEntryAlsoAfterItWasRequeued) {
    StopClock();
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Requeue", true, nullptr);
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), Event(1).Get(), 60000);
    for (int32_t i = 0; i < 3; ++i) (void)pManager->ProcessEvents(nullptr);
    EXPECT_EQ(m_pRecorder->Count(), 0u);
    (void)pWaker->Wake();
    (void)pManager->ProcessEvents(nullptr);
    EXPECT_EQ(m_pRecorder->Count(), 1u);
}

TEST_F(EventManagerTest, NoOwnThreadEndsTheThreadAndTheOwnerDrivesThePasses) {
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Switch", false, nullptr);
    (void)pManager->PostEvent(Event(1));
    ASSERT_TRUE(m_pRecorder->WaitFor(1));
    (void)pManager->Start(m_pRecorder.Get(), "Switch", true, nullptr);
    (void)pManager->PostEvent(Event(2));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(m_pRecorder->Count(), 1u) << "no thread dispatches any more";
    (void)pManager->ProcessEvents(nullptr);
    ASSERT_EQ(m_pRecorder->Count(), 2u);
    EXPECT_EQ(m_pRecorder->Records()[1].nThreadId, COsThread::CurrentThreadId());

    // Back to a thread of its own: events queued meanwhile are dispatched without a further post.
    (void)pManager->PostEvent(Event(3));
    (void)pManager->Start(m_pRecorder.Get(), "Switch", false, nullptr);
    ASSERT_TRUE(m_pRecorder->WaitFor(3, milliseconds(3000)));
    EXPECT_EQ(m_pRecorder->Records()[2].sThreadName, "EManager - Swit");
}

// ---- waiting, clearing, stopping -------------------------------------------------------------

TEST_F(EventManagerTest, WaitUntilEmptyReturnsAfterEveryEventWasHandled) {
    m_Kernel.SpeedUp(25600);
    IEventManager* pManager = NewManager();
    std::atomic<int32_t> nFinished{0};
    m_pRecorder->SetAction([&](IMediaEvent*, int32_t nValue) -> int32_t {
        // The last event (the delayed one) takes long: the queues are empty while it runs.
        std::this_thread::sleep_for(milliseconds(nValue == 100 ? 100 : 2));
        ++nFinished;
        return 0;
    });
    (void)pManager->Start(m_pRecorder.Get(), "Drain", false, nullptr);
    for (int32_t i = 0; i < 20; ++i) (void)pManager->PostEvent(Event(i));
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), Event(100).Get(), 3000);  // 30 ms at this speed
    EXPECT_EQ(pManager->WaitUntilEmpty(), XRES_OK);
    EXPECT_EQ(nFinished.load(), 21) << "the delayed event too, and the last handler has returned";
    EXPECT_EQ(StatusOf(pManager), u"queue: 0, delayed: 0");
}

TEST_F(EventManagerTest, ClearDropsBothQueues) {
    IEventManager* pManager = NewManager();
    TRef<IMediaEvent> pEvent = Event(1);
    const int32_t nRefs = pEvent->RefCount();
    for (int32_t i = 0; i < 4; ++i) (void)pManager->PostEvent(pEvent);
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), pEvent.Get(), 60000);
    pManager->PostDelayedEvent(pWaker.Receive(), pEvent.Get(), 1);
    pWaker = nullptr;
    EXPECT_EQ(StatusOf(pManager), u"queue: 4, delayed: 2");
    EXPECT_EQ(pManager->Clear(), XRES_OK);
    EXPECT_EQ(StatusOf(pManager), u"queue: 0, delayed: 0");
    EXPECT_EQ(pEvent->RefCount(), nRefs) << "the queued references are gone";
    EXPECT_EQ(pManager->WaitUntilEmpty(), XRES_OK);
}

TEST_F(EventManagerTest, StoppedManagersLeaveNoThreadAndNoObject) {
    // Warm-up: the first thread object of a kernel starts the kernel thread, whose parts stay.
    {
        IEventManager* pWarm = NewManager();
        (void)pWarm->Start(m_pRecorder.Get(), "Warm", false, nullptr);
        (void)pWarm->PostEvent(Event(0));
        ASSERT_TRUE(m_pRecorder->WaitFor(1));
        RetireAll();
    }
    TRef<IMediaEvent> pKeep = Event(99);
    const int32_t nBefore = m_Kernel.SettledRefCount();
    for (int32_t i = 0; i < 3; ++i) {
        IEventManager* pManager = NewManager();
        TRef<IEventChecker> pChecker;
        ASSERT_TRUE(CreateInstanceById(pChecker));
        (void)pChecker->SetHandler(m_pRecorder.Get());
        (void)pManager->Start(pChecker.Get(), "Leak", false, pChecker.Get());
        TRef<IOrlimInt> pTicket;
        pManager->NewTicket(pTicket.Receive());
        ASSERT_TRUE(pTicket);
        TRef<IMediaEvent> pTicketed;
        pKeep->CloneWithSource(pTicketed.Receive(), pTicket.Get());
        (void)pManager->PostEvent(pTicketed);
        (void)pManager->PostEvent(Event(1));  // no ticket: dropped
        TRef<ISleepWaker> pWaker;
        pManager->PostDelayedEvent(pWaker.Receive(), pTicketed.Get(), 5);
        pManager->PostDelayedEvent(pWaker.Receive(), pTicketed.Get(), 60000);  // still queued at the end
        EXPECT_EQ(pManager->PostEvent(pTicketed), XRES_OK);
        std::this_thread::sleep_for(milliseconds(20));
        RetireAll();
    }
    EXPECT_TRUE(SettlesAt(nBefore));
}

TEST_F(EventManagerTest, StoppingAManagerLetsTheKernelShutDownInTime) {
    IEventManager* pManager = NewManager();
    (void)pManager->Start(m_pRecorder.Get(), "Stop", false, nullptr);
    (void)pManager->PostEvent(Event(1));
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), Event(2).Get(), 60000);
    ASSERT_TRUE(m_pRecorder->WaitFor(1));
    (void)pWaker->Wake();
    EXPECT_EQ(pManager->WaitUntilEmpty(), XRES_OK);
    EXPECT_EQ(m_pRecorder->Count(), 2u);
    pWaker = nullptr;
    RetireAll();
    m_pRecorder = nullptr;
    m_pFactory = nullptr;
    const Clock::time_point tStart = Clock::now();
    EXPECT_EQ(m_Kernel.Shutdown(5 * kTimeUnitsPerSecond), 0) << "no thread is left behind";
    EXPECT_LT(MsSince(tStart), 5000);
}

// ---- the checker -----------------------------------------------------------------------------

TEST_F(EventManagerTest, CheckerForwardsOnlyEventsCarryingTheCurrentTicket) {
    TRef<IEventChecker> pChecker;
    ASSERT_TRUE(CreateInstanceById(pChecker));
    TRef<IOrlimInt> pFirst;
    pChecker->NewTicket(pFirst.Receive());
    ASSERT_TRUE(pFirst);
    EXPECT_EQ(pFirst->GetValue(), 1) << "the first ticket is generation 1";
    TRef<IMediaEvent> pWithFirst;
    Event(1)->CloneWithSource(pWithFirst.Receive(), pFirst.Get());

    EXPECT_EQ(pChecker->OnEvent(pWithFirst), 1) << "without a handler everything is dropped";
    EXPECT_TRUE(pChecker->IsCurrent(pWithFirst.Get()));
    m_pRecorder->SetAction([](IMediaEvent*, int32_t) -> int32_t { return 42; });
    EXPECT_EQ(pChecker->SetHandler(m_pRecorder.Get()), XRES_OK);
    EXPECT_EQ(pChecker->OnEvent(pWithFirst), 42) << "the handler's own result";

    TRef<IOrlimInt> pSecond;
    pChecker->NewTicket(pSecond.Receive());
    ASSERT_TRUE(pSecond);
    EXPECT_EQ(pSecond->GetValue(), 2);
    TRef<IMediaEvent> pWithSecond;
    Event(2)->CloneWithSource(pWithSecond.Receive(), pSecond.Get());
    TRef<IMediaEvent> pWithOther;
    Event(3)->CloneWithSource(pWithOther.Receive(), m_pFactory.Get());  // a source that is no ticket

    TRef<IMediaEvent> pNoSource = Event(4);

    struct SCase {
        const char* szWhat;
        IMediaEvent* pEvent;
        bool bCurrent;
    };
    const SCase kCases[] = {
        {"an older ticket", pWithFirst.Get(), false},
        {"the latest ticket", pWithSecond.Get(), true},
        {"no source", pNoSource.Get(), false},
        {"a source that is not an IOrlimInt", pWithOther.Get(), false},
        {"a null event", nullptr, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(pChecker->IsCurrent(c.pEvent), c.bCurrent);
        const size_t nBefore = m_pRecorder->Count();
        EXPECT_EQ(pChecker->OnEvent(TRef<IMediaEvent>(c.pEvent)), c.bCurrent ? 42 : 1);
        EXPECT_EQ(m_pRecorder->Count(), nBefore + (c.bCurrent ? 1 : 0));
    }
    EXPECT_EQ(pChecker->SetHandler(nullptr), XRES_OK);
    EXPECT_EQ(pChecker->OnEvent(pWithSecond), 1);
}

TEST_F(EventManagerTest, ManagerWithACheckerDispatchesOnlyCurrentEvents) {
    IEventManager* pManager = NewManager();
    TRef<IOrlimInt> pNone;
    pManager->NewTicket(pNone.Receive());
    EXPECT_EQ(pNone, nullptr) << "no filter, no ticket";

    TRef<IEventChecker> pChecker;
    ASSERT_TRUE(CreateInstanceById(pChecker));
    (void)pManager->Start(m_pRecorder.Get(), "Filtered", true, pChecker.Get());
    TRef<IOrlimInt> pOld;
    pManager->NewTicket(pOld.Receive());
    TRef<IOrlimInt> pNew;
    pManager->NewTicket(pNew.Receive());
    ASSERT_TRUE(pOld && pNew);
    EXPECT_EQ(pNew->GetValue(), pOld->GetValue() + 1);

    TRef<IMediaEvent> pStale;
    Event(1)->CloneWithSource(pStale.Receive(), pOld.Get());
    TRef<IMediaEvent> pCurrent;
    Event(2)->CloneWithSource(pCurrent.Receive(), pNew.Get());
    (void)pManager->PostEvent(pStale);
    (void)pManager->PostEvent(Event(3));
    (void)pManager->PostEvent(pCurrent);
    TRef<ISleepWaker> pWaker;
    pManager->PostDelayedEvent(pWaker.Receive(), pStale.Get(), 0);
    pManager->PostDelayedEvent(pWaker.Receive(), pCurrent.Get(), 0);
    (void)pManager->ProcessEvents(nullptr);
    EXPECT_EQ(m_pRecorder->Values(), (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(StatusOf(pManager), u"queue: 0, delayed: 0") << "dropped events are gone too";
}

TEST_F(EventManagerTest, AQueueCanStandInForAHandler) {
    TRef<IEventQueue> pQueue;
    ASSERT_TRUE(CreateInstanceById(pQueue));
    IEventManager* pManager = NewManager();
    (void)pManager->Start(pQueue.Get(), "Relay", false, nullptr);
    for (int32_t i = 0; i < 5; ++i) (void)pManager->PostEvent(Event(i));
    EXPECT_EQ(pManager->WaitUntilEmpty(), XRES_OK);
    EXPECT_EQ(pQueue->GetCount(), 5);
    RetireAll();
}

}  // namespace

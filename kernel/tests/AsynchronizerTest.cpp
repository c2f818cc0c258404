// AsynchronizerTest.cpp: the executor: pool and delayed items, wakes, the main-thread queue and its
// handlers, object calls, polled calls, step tasks with handles, time-outs, parallel selectors,
// named pools and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/AsyncOperation.h"
#include "kernel/Asynchronizer.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IEvent.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Time100ns kOneSecond = 1000 * kTimeUnitsPerMs;

TRef<IAsynchronizer> Executor() {
    TRef<IAsynchronizer> p;
    CreateInstanceById(p);
    return p;
}

template <class TSignature>
TRef<IDelegate> AsDelegate(const TRef<CDelegate<TSignature>>& p) {
    return TRef<IDelegate>(p ? p->AsDelegate() : nullptr);
}

// A plain delegate that counts its runs and remembers the thread and kernel time of the last one.
// The state is shared with the callable, so a run that comes late finds it alive.
struct SRunLog {
    std::atomic<int32_t> nRuns{0};
    std::atomic<Time100ns> tLastRun{0};
    std::thread::id lastThread;
    std::mutex mutex;
};

TRef<IDelegate> CountingDelegate(const std::shared_ptr<SRunLog>& pLog, const char* szName = "Test::Count") {
    return AsDelegate(MakeDelegate<void()>(szName, nullptr, [pLog] {
        {
            std::lock_guard<std::mutex> guard(pLog->mutex);
            pLog->lastThread = std::this_thread::get_id();
        }
        pLog->tLastRun = g_pServices->GetTime();
        ++pLog->nRuns;
    }));
}

// A counted object whose live instances are counted, to see that the executor lets go of what
// it was given.
std::atomic<int32_t> g_nLiveProbes{0};

class CLiveProbe final : public TObject<IObject> {
public:
    CLiveProbe() { ++g_nLiveProbes; }
    ~CLiveProbe() override { --g_nLiveProbes; }
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }
};

// The callback of an object call: records what it received.
class CRecordingCallback final : public TObject<IAsyncCallback> {
public:
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IAsyncCallback>() : nullptr; }
    void OnAsyncCall(TRef<IObject> pArgument) override {
        m_pLastArgument = pArgument.Get();
        m_nArgumentRefs = pArgument ? pArgument->RefCount() : 0;
        ++m_nCalls;
    }
    std::atomic<int32_t> m_nCalls{0};
    std::atomic<IObject*> m_pLastArgument{nullptr};
    std::atomic<int32_t> m_nArgumentRefs{0};
};

// The completion of a polled call: its value once invoked.
struct SCompletion {
    std::atomic<int32_t> nCalls{0};
    std::atomic<int32_t> nValue{1};
};

TRef<IDelegate> CompletionDelegate(const std::shared_ptr<SCompletion>& pState) {
    return AsDelegate(MakeDelegate<int32_t(int32_t)>("Test::Completion", nullptr, [pState](int32_t nValue) {
        pState->nValue = nValue;
        ++pState->nCalls;
        return 0;
    }));
}

// A polled delegate that gives the answers of its script in turn (the last one from then on) and
// records the kernel time of every poll.
struct SPollScript {
    std::vector<int32_t> answers;
    std::atomic<int32_t> nPolls{0};
    std::vector<Clock::time_point> times;
    std::mutex mutex;
};

TRef<IDelegate> ScriptedPoll(const std::shared_ptr<SPollScript>& pScript) {
    return AsDelegate(MakeDelegate<int32_t()>("Test::Poll", nullptr, [pScript]() -> int32_t {
        const int32_t n = pScript->nPolls++;
        {
            std::lock_guard<std::mutex> guard(pScript->mutex);
            pScript->times.push_back(Clock::now());
        }
        const std::vector<int32_t>& a = pScript->answers;
        return a[size_t(n) < a.size() ? size_t(n) : a.size() - 1];
    }));
}

class AsynchronizerTest : public KernelTest {
protected:
    void SetUp() override {
        m_pExecutor = Executor();
        ASSERT_TRUE(m_pExecutor) << "the kernel builds the executor at Init";
    }
    void TearDown() override { m_pExecutor = nullptr; }

    TRef<IAsynchronizer> m_pExecutor;
};

// ---- identity -----------------------------------------------------------------------------------

TEST_F(AsynchronizerTest, OneSharedInstanceAnswersItsInterfacesAndClassInformation) {
    EXPECT_EQ(Executor().Get(), m_pExecutor.Get()) << "every CreateInstance(1367) gives the kernel's executor";
    IObject* pSelf = static_cast<IObject*>(m_pExecutor.Get());
    EXPECT_EQ(m_pExecutor->QueryInterface(IID_Asynchronizer), pSelf);
    EXPECT_EQ(m_pExecutor->QueryInterface(IID_HttpPageProvider), pSelf);
    EXPECT_EQ(m_pExecutor->QueryInterface(IID_Object), pSelf);
    EXPECT_EQ(m_pExecutor->QueryInterface(IID_EventHandler), nullptr);

    auto* pInfo = static_cast<ISharedClassInfo*>(m_pExecutor->QueryInterface(IID_SharedClassInfo));
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(static_cast<IObject*>(pInfo), m_pExecutor->QueryInterface(IID_ClassInfo));
    EXPECT_EQ(pInfo->GetImplementationNumber(), 1131);
    EXPECT_STREQ(pInfo->GetClassName(), "Asynchronizer");
    EXPECT_EQ(pInfo->GetCreationId(), IID_Asynchronizer);
    EXPECT_EQ(pInfo->GetShareMode(), EShareMode_Pinned);
}

// ---- pool items ---------------------------------------------------------------------------------

TEST_F(AsynchronizerTest, ImmediateDelegateRunsOnceOnAPoolWorkerAndGivesTheIdleWaker) {
    auto pLog = std::make_shared<SRunLog>();
    TRef<ISleepWaker> pWaker;
    m_pExecutor->Asynchronize(pWaker.Receive(), CountingDelegate(pLog), 0, 3);
    ASSERT_TRUE(pWaker) << "an immediate item gives the idle waker";
    ASSERT_TRUE(WaitUntil([&] { return pLog->nRuns.load() == 1; }));
    {
        std::lock_guard<std::mutex> guard(pLog->mutex);
        EXPECT_NE(pLog->lastThread, std::this_thread::get_id()) << "pool items run on a worker";
    }
    EXPECT_EQ(pWaker->Wake(), 0) << "the idle waker has nothing to wake";

    TRef<ISleepWaker> pSecond;
    m_pExecutor->Asynchronize(pSecond.Receive(), CountingDelegate(pLog), 0, 3);
    EXPECT_EQ(pSecond.Get(), pWaker.Get()) << "every immediate item gives the same idle waker";
    ASSERT_TRUE(WaitUntil([&] { return pLog->nRuns.load() == 2; }));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pLog->nRuns.load(), 2) << "each item runs exactly once";
}

TEST_F(AsynchronizerTest, ManyItemsFromSeveralThreadsEachRunOnce) {
    auto pLog = std::make_shared<SRunLog>();
    constexpr int32_t kThreads = 4;
    constexpr int32_t kPerThread = 250;
    std::vector<std::thread> submitters;
    for (int32_t t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&] {
            for (int32_t i = 0; i < kPerThread; ++i) m_pExecutor->Asynchronize(nullptr, CountingDelegate(pLog), 0, 3);
        });
    }
    for (std::thread& t : submitters) t.join();
    ASSERT_TRUE(WaitUntil([&] { return pLog->nRuns.load() == kThreads * kPerThread; }));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pLog->nRuns.load(), kThreads * kPerThread);
}

TEST_F(AsynchronizerTest, PoolItemsRunAsJobsOfTheirOwnPriority) {
    // The executor's pool has up to 512 workers, so every item gets one at once and no order shows.
    // On a pool of one worker the order in which waiting jobs are taken is their priority: this
    // test runs the executor's own parts (item executor, dispatcher, runners) over such a pool.
    TRef<ISimpleThreadPoll> pPool;
    CreateInstanceById(pPool);
    ASSERT_TRUE(pPool);
    ASSERT_EQ(pPool->Configure(1, 1, "PriorityPool", false), 0);
    TRef<CAsyncItemExecutor> pItems(new CAsyncItemExecutor());
    TRef<CAsyncPoolDispatcher> pDispatcher(new CAsyncPoolDispatcher(pItems.Get(), pPool.Get()));
    auto Dispatch = [&](TRef<IDelegate> pDelegate, int32_t nPriority) {
        SAsyncWork work;
        work.pDelegate = std::move(pDelegate);
        work.nPriority = nPriority;
        TRef<IMediaEvent> pEvent = pItems->MakeItemEvent(std::move(work));
        ASSERT_TRUE(pEvent);
        EXPECT_EQ(pDispatcher->OnEvent(std::move(pEvent)), XRES_OK);
    };

    // The one worker is held by a first item while the others are dispatched.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Dispatch(AsDelegate(MakeDelegate<void()>("Test::Blocker", nullptr, [&entered, released] {
                 entered.set_value();
                 (void)released.wait_for(kBound);
             })),
             3);
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);

    struct SItem {
        char chName;
        int32_t nPriority;
    };
    const SItem kItems[] = {
        {'a', 3}, {'b', 5}, {'c', 1}, {'d', 5}, {'e', 9},
        // -1 leaves the job at the default priority, 3, so it comes after 'a' of the same priority.
        {'f', -1},
        // Priorities beyond the pool's range run at its ends (0 and 255).
        {'g', -7}, {'h', 300}, {'i', 0},
    };
    auto pOrder = std::make_shared<std::string>();
    auto pMutex = std::make_shared<std::mutex>();
    for (const SItem& item : kItems) {
        const char chName = item.chName;
        Dispatch(AsDelegate(MakeDelegate<void()>("Test::Ordered", nullptr, [pOrder, pMutex, chName] {
                     std::lock_guard<std::mutex> guard(*pMutex);
                     pOrder->push_back(chName);
                 })),
                 item.nPriority);
    }
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(*pMutex);
        return pOrder->size() == std::size(kItems);
    }));
    {
        std::lock_guard<std::mutex> guard(*pMutex);
        EXPECT_EQ(*pOrder, "hebdafcgi") << "highest priority first, in dispatch order within one";
    }
    pDispatcher->Stop();
    pDispatcher = nullptr;
    pItems = nullptr;
    pPool = nullptr;
}

TEST_F(AsynchronizerTest, DispatcherStopOwnsItsRunnersWhileLaterEventsArrive) {
    // Stop takes the runners list and ends each runner's job outside the dispatcher's lock. An event
    // that arrives meanwhile (a submission on another thread, a delayed item falling due) must not
    // clean up finished runners that now belong to Stop's walk: it would release them under it.
    TRef<ISimpleThreadPoll> pPool;
    CreateInstanceById(pPool);
    ASSERT_TRUE(pPool);
    ASSERT_EQ(pPool->Configure(2, 2, "StopPool", false), 0);
    TRef<CAsyncItemExecutor> pItems(new CAsyncItemExecutor());
    TRef<CAsyncPoolDispatcher> pDispatcher(new CAsyncPoolDispatcher(pItems.Get(), pPool.Get()));
    auto Dispatch = [&](TRef<IDelegate> pDelegate) {
        SAsyncWork work;
        work.pDelegate = std::move(pDelegate);
        TRef<IMediaEvent> pEvent = pItems->MakeItemEvent(std::move(work));
        ASSERT_TRUE(pEvent);
        EXPECT_EQ(pDispatcher->OnEvent(std::move(pEvent)), XRES_OK);
    };
    struct SGate {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released{release.get_future().share()};
    };
    auto Blocker = [](SGate& rGate) {
        return AsDelegate(MakeDelegate<void()>("Test::Blocker", nullptr, [&rGate, released = rGate.released] {
            rGate.entered.set_value();
            (void)released.wait_for(kBound);
        }));
    };
    auto RunnersLeft = [&] {
        CAutoLock lock(pDispatcher->PageLock());
        return pDispatcher->RunnerCountLocked();
    };
    // The finished runners filed so far, counted without taking them.
    auto FinishedCount = [&] {
        CAutoLock lock(pDispatcher->PageLock());
        CAsyncItemRunner* pChain = pItems->TakeFinished();
        int32_t nCount = 0;
        for (CAsyncItemRunner* p = pChain; p; p = p->m_pNextFinished) ++nCount;
        pItems->AddFinishedChain(pChain);
        return nCount;
    };

    // The first runner's step is still running when Stop reaches it; behind it in the list, runners
    // whose items have finished wait in the finished list for a clean-up.
    SGate first;
    SGate second;
    Dispatch(Blocker(first));
    ASSERT_EQ(first.entered.get_future().wait_for(kBound), std::future_status::ready);
    Dispatch(Blocker(second));
    ASSERT_EQ(second.entered.get_future().wait_for(kBound), std::future_status::ready);
    constexpr int32_t kQuick = 40;
    auto pLog = std::make_shared<SRunLog>();
    for (int32_t i = 0; i < kQuick; ++i) Dispatch(CountingDelegate(pLog));
    second.release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return pLog->nRuns.load() == kQuick && FinishedCount() == kQuick + 1; }));
    ASSERT_EQ(RunnersLeft(), kQuick + 2);

    std::thread stopper([&] { pDispatcher->Stop(); });
    // Stop has taken the list once the dispatcher holds no runner; it then waits for the first step.
    const bool bTaken = WaitUntil([&] { return RunnersLeft() == 0; });
    auto pLate = std::make_shared<SRunLog>();
    Dispatch(CountingDelegate(pLate));
    const int32_t nAfterLateEvent = RunnersLeft();
    first.release.set_value();
    stopper.join();
    ASSERT_TRUE(bTaken);
    EXPECT_EQ(nAfterLateEvent, 0) << "an event after Stop leaves Stop's runners alone";
    EXPECT_EQ(RunnersLeft(), 0);
    EXPECT_EQ(FinishedCount(), 0) << "Stop released the finished runners";
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pLate->nRuns.load(), 0) << "an event after Stop is dropped";
    pDispatcher = nullptr;
    pItems = nullptr;
    pPool = nullptr;
}

TEST_F(AsynchronizerTest, DelayedItemRunsOnlyOnceItsDelayHasPassed) {
    // The delay is measured on the kernel clock; moving the clock past it makes the item due
    // without waiting for real.
    constexpr int32_t kDelayMs = 10 * 60 * 1000;
    auto pLog = std::make_shared<SRunLog>();
    const Time100ns tSubmitted = g_pServices->GetTime();
    TRef<ISleepWaker> pWaker;
    m_pExecutor->Asynchronize(pWaker.Receive(), CountingDelegate(pLog), kDelayMs, 3);
    ASSERT_TRUE(pWaker);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(pLog->nRuns.load(), 0) << "not before its delay";

    m_Kernel.Advance(Time100ns(kDelayMs) * kTimeUnitsPerMs + kOneSecond);
    ASSERT_TRUE(WaitUntil([&] { return pLog->nRuns.load() == 1; }));
    EXPECT_GE(pLog->tLastRun.load() - tSubmitted, Time100ns(kDelayMs) * kTimeUnitsPerMs);
}

TEST_F(AsynchronizerTest, WakeOfTheDelayedItemsWakerRunsItAtOnce) {
    auto pLog = std::make_shared<SRunLog>();
    TRef<ISleepWaker> pWaker;
    const Time100ns tSubmitted = g_pServices->GetTime();
    m_pExecutor->Asynchronize(pWaker.Receive(), CountingDelegate(pLog), 10 * 60 * 1000, 3);
    ASSERT_TRUE(pWaker);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pLog->nRuns.load(), 0);
    (void)pWaker->Wake();
    ASSERT_TRUE(WaitUntil([&] { return pLog->nRuns.load() == 1; }));
    EXPECT_LT(pLog->tLastRun.load() - tSubmitted, 60 * kOneSecond) << "long before the delay";
}

TEST_F(AsynchronizerTest, ObjectCallPassesTheArgumentOnceAndLetsGoOfBoth) {
    const int32_t nLiveBefore = g_nLiveProbes.load();
    TRef<CRecordingCallback> pCallback(new CRecordingCallback);
    {
        TRef<IObject> pArgument(new CLiveProbe);
        IObject* pRaw = pArgument.Get();
        m_pExecutor->AsynchronizeCall(nullptr, std::move(pArgument), TRef<IAsyncCallback>(pCallback.Get()), 0, 3);
        ASSERT_TRUE(WaitUntil([&] { return pCallback->m_nCalls.load() == 1; }));
        EXPECT_EQ(pCallback->m_pLastArgument.load(), pRaw);
        EXPECT_EQ(pCallback->m_nArgumentRefs.load(), 1) << "the callback holds the only reference";
    }
    ASSERT_TRUE(WaitUntil([&] { return g_nLiveProbes.load() == nLiveBefore; })) << "the argument is released";
    ASSERT_TRUE(WaitUntil([&] { return pCallback->GetRefCount() == 1; })) << "the item released the callback";
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pCallback->m_nCalls.load(), 1);
}

TEST_F(AsynchronizerTest, SubmittedDelegatesAreReleasedOnceRun) {
    // The delegate's holder is a live probe: it goes when the item lets go of the delegate.
    const int32_t nLiveBefore = g_nLiveProbes.load();
    std::atomic<int32_t> nRuns{0};
    for (int32_t i = 0; i < 20; ++i) {
        TRef<IObject> pHolder(new CLiveProbe);
        m_pExecutor->Asynchronize(nullptr, AsDelegate(MakeDelegate<void()>(nullptr, pHolder.Get(), [&] { ++nRuns; })),
                                  i % 2 ? 1 : 0, 3);
    }
    ASSERT_TRUE(WaitUntil([&] { return nRuns.load() == 20; }));
    EXPECT_TRUE(WaitUntil([&] { return g_nLiveProbes.load() == nLiveBefore; }));
}

TEST_F(AsynchronizerTest, MissingWorkGivesNoWaker) {
    struct SCase {
        const char* szWhat;
        std::function<void(ISleepWaker**)> submit;
    };
    IAsynchronizer* p = m_pExecutor.Get();
    const SCase cases[] = {
        {"pool delegate", [p](ISleepWaker** pp) { p->Asynchronize(pp, nullptr, 0, 3); }},
        {"main delegate", [p](ISleepWaker** pp) { p->AsynchronizeInMain(pp, nullptr, 0); }},
        // A time-out of 0 or less cancels nothing.
        {"time-out of 0", [p](ISleepWaker** pp) { p->SetTimeout(pp, TRef<ICancelable>(CAsyncOperation::Make()->AsAsyncOperation()), 0); }},
        {"negative time-out", [p](ISleepWaker** pp) { p->SetTimeout(pp, TRef<ICancelable>(CAsyncOperation::Make()->AsAsyncOperation()), -5); }},
        {"time-out without target", [p](ISleepWaker** pp) { p->SetTimeout(pp, nullptr, 100); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        ISleepWaker* pOut = reinterpret_cast<ISleepWaker*>(uintptr_t(1));
        c.submit(&pOut);
        EXPECT_EQ(pOut, nullptr);
    }
}

// ---- main-thread items --------------------------------------------------------------------------

TEST_F(AsynchronizerTest, MainItemsRunOnePerProcessMainQueueInSubmissionOrder) {
    std::vector<int32_t> order;
    std::vector<std::thread::id> threads;
    for (int32_t i = 0; i < 3; ++i) {
        TRef<ISleepWaker> pWaker;
        m_pExecutor->AsynchronizeInMain(pWaker.Receive(), AsDelegate(MakeDelegate<void()>("Test::Main", nullptr, [&, i] {
                                            order.push_back(i);
                                            threads.push_back(std::this_thread::get_id());
                                        })),
                                        0);
        EXPECT_TRUE(pWaker);
    }
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(order.empty()) << "nothing runs until the main loop asks";
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 0);
        ASSERT_EQ(order.size(), size_t(i + 1)) << "one item per call";
        EXPECT_EQ(order.back(), i);
        EXPECT_EQ(threads.back(), std::this_thread::get_id()) << "on the calling thread";
    }
    EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 1) << "empty";
}

TEST_F(AsynchronizerTest, MainObjectCallRunsFromTheMainQueue) {
    TRef<CRecordingCallback> pCallback(new CRecordingCallback);
    TRef<IObject> pArgument(new CLiveProbe);
    m_pExecutor->AsynchronizeCallInMain(nullptr, pArgument, TRef<IAsyncCallback>(pCallback.Get()), 0);
    EXPECT_EQ(pCallback->m_nCalls.load(), 0);
    EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 0);
    EXPECT_EQ(pCallback->m_nCalls.load(), 1);
    EXPECT_EQ(pCallback->m_pLastArgument.load(), pArgument.Get());
    EXPECT_EQ(pArgument->RefCount(), 1) << "the item let go of its reference";
}

TEST_F(AsynchronizerTest, MainWakerIsWokenForEveryItemAndDelayedItemsArriveThroughIt) {
    TRef<IEvent> pEvent;
    ASSERT_TRUE(CreateInstanceById(pEvent));
    EXPECT_EQ(m_pExecutor->SetMainWaker(TRef<ISleepWaker>(pEvent.Get())), XRES_OK);
    auto pLog = std::make_shared<SRunLog>();

    m_pExecutor->AsynchronizeInMain(nullptr, CountingDelegate(pLog), 0);
    EXPECT_EQ(pEvent->Wait(int32_t(kBound.count())), EEventWait_Signalled);
    EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 0);
    EXPECT_EQ(pLog->nRuns.load(), 1);

    // A delayed main item waits in the main event manager; its wake makes it due, the manager
    // queues it and the application's event is set.
    TRef<ISleepWaker> pWaker;
    m_pExecutor->AsynchronizeInMain(pWaker.Receive(), CountingDelegate(pLog), 10 * 60 * 1000);
    ASSERT_TRUE(pWaker);
    EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 1);
    (void)pWaker->Wake();
    EXPECT_EQ(pEvent->Wait(int32_t(kBound.count())), EEventWait_Signalled);
    EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 0);
    EXPECT_EQ(pLog->nRuns.load(), 2);
}

TEST_F(AsynchronizerTest, WithoutMainHandlerMainItemsAreDropped) {
    struct SCase {
        const char* szWhat;
        std::function<void(IAsynchronizer*)> detach;
    };
    const SCase cases[] = {
        {"SetMainHandler(null)", [](IAsynchronizer* p) { EXPECT_EQ(p->SetMainHandler(nullptr), XRES_OK); }},
        {"SetMainWaker(null)", [](IAsynchronizer* p) { EXPECT_EQ(p->SetMainWaker(nullptr), XRES_OK); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        auto pLog = std::make_shared<SRunLog>();
        // An item queued before is dropped with the queue.
        m_pExecutor->AsynchronizeInMain(nullptr, CountingDelegate(pLog), 0);
        c.detach(m_pExecutor.Get());
        EXPECT_EQ(m_pExecutor->ProcessMainQueue(), -1);

        TRef<ISleepWaker> pWaker;
        m_pExecutor->AsynchronizeInMain(pWaker.Receive(), CountingDelegate(pLog), 0);
        EXPECT_FALSE(pWaker);
        m_pExecutor->AsynchronizeInMain(pWaker.Receive(), CountingDelegate(pLog), 5);
        EXPECT_FALSE(pWaker);
        // Polled calls travel through the main event manager as well: a handle, but no work.
        auto pDone = std::make_shared<SCompletion>();
        auto pScript = std::make_shared<SPollScript>();
        pScript->answers = {0};
        TRef<IAsyncOperation> pHandle;
        m_pExecutor->AsynchronizePoll(pHandle.Receive(), CompletionDelegate(pDone), "Test::Poll", ScriptedPoll(pScript), 1,
                                      0, 3);
        EXPECT_TRUE(pHandle);
        std::this_thread::sleep_for(milliseconds(30));
        EXPECT_EQ(pScript->nPolls.load(), 0);
        EXPECT_EQ(pLog->nRuns.load(), 0);

        // A new waker brings a new queue back.
        TRef<IEvent> pEvent;
        ASSERT_TRUE(CreateInstanceById(pEvent));
        (void)m_pExecutor->SetMainWaker(TRef<ISleepWaker>(pEvent.Get()));
        EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 1);
        m_pExecutor->AsynchronizeInMain(pWaker.Receive(), CountingDelegate(pLog), 0);
        EXPECT_TRUE(pWaker);
        EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 0);
        EXPECT_EQ(pLog->nRuns.load(), 1);
    }
}

TEST_F(AsynchronizerTest, StopMainQueueDropsQueuedItemsAndKeepsTheQueue) {
    auto pLog = std::make_shared<SRunLog>();
    for (int32_t i = 0; i < 3; ++i) m_pExecutor->AsynchronizeInMain(nullptr, CountingDelegate(pLog), 0);
    EXPECT_EQ(m_pExecutor->StopMainQueue(), XRES_OK);
    EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 1);
    m_pExecutor->AsynchronizeInMain(nullptr, CountingDelegate(pLog), 0);
    EXPECT_EQ(m_pExecutor->ProcessMainQueue(), 0);
    EXPECT_EQ(pLog->nRuns.load(), 1);
}

// A main handler of the application's own: runs each item through ExecuteItem on the main event
// manager's thread.
class CExecutingHandler final : public TObject<IEventHandler> {
public:
    explicit CExecutingHandler(IAsynchronizer* pExecutor) : m_pExecutor(pExecutor) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Object || nId == IID_EventHandler) ? Iface<IEventHandler>() : nullptr;
    }
    int32_t OnEvent(TRef<IMediaEvent> pEvent) override {
        ++m_nEvents;
        return m_pExecutor->ExecuteItem(std::move(pEvent));
    }
    std::atomic<int32_t> m_nEvents{0};

private:
    IAsynchronizer* m_pExecutor;  // not counted: the executor outlives the test's handler use
};

TEST_F(AsynchronizerTest, OwnMainHandlerRunsMainItemsThroughExecuteItem) {
    TRef<CExecutingHandler> pHandler(new CExecutingHandler(m_pExecutor.Get()));
    EXPECT_EQ(m_pExecutor->SetMainHandler(TRef<IEventHandler>(pHandler.Get())), XRES_OK);
    EXPECT_EQ(m_pExecutor->ProcessMainQueue(), -1) << "no main-thread queue with a handler of one's own";

    auto pLog = std::make_shared<SRunLog>();
    m_pExecutor->AsynchronizeInMain(nullptr, CountingDelegate(pLog), 0);
    EXPECT_EQ(pLog->nRuns.load(), 1) << "an immediate item reaches the handler on the submitting thread";
    TRef<ISleepWaker> pWaker;
    m_pExecutor->AsynchronizeInMain(pWaker.Receive(), CountingDelegate(pLog), 10 * 60 * 1000);
    (void)pWaker->Wake();
    ASSERT_TRUE(WaitUntil([&] { return pLog->nRuns.load() == 2; }));
    EXPECT_EQ(pHandler->m_nEvents.load(), 2);
    {
        std::lock_guard<std::mutex> guard(pLog->mutex);
        EXPECT_NE(pLog->lastThread, std::this_thread::get_id()) << "the delayed one on the manager's thread";
    }
    // ExecuteItem ignores events of other types.
    EXPECT_EQ(m_pExecutor->ExecuteItem(nullptr), 1);
    (void)m_pExecutor->SetMainHandler(nullptr);
}

// ---- polled calls -------------------------------------------------------------------------------

TEST_F(AsynchronizerTest, PolledCallCompletesWithThePolledResult) {
    struct SCase {
        const char* szWhat;
        std::vector<int32_t> answers;
        int32_t nExpectedPolls;
        int32_t nExpectedResult;
    };
    const SCase cases[] = {
        {"would-block twice, then done", {XRES_WOULDBLOCK, XRES_WOULDBLOCK, 0}, 3, 0},
        {"done at once", {0}, 1, 0},
        // 1 asks again at once; only the final value reaches the completion.
        {"again at once, then done", {1, 1, 0}, 3, 0},
        {"the polled delegate's own failure", {XRES_WOULDBLOCK, XRES_NOTFOUND}, 2, XRES_NOTFOUND},
        {"a positive result", {XRES_WOULDBLOCK, 7}, 2, 7},
    };
    constexpr int32_t kPollMs = 20;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        auto pDone = std::make_shared<SCompletion>();
        auto pScript = std::make_shared<SPollScript>();
        pScript->answers = c.answers;
        TRef<IAsyncOperation> pHandle;
        m_pExecutor->AsynchronizePoll(pHandle.Receive(), CompletionDelegate(pDone), "Test::Poll", ScriptedPoll(pScript),
                                      kPollMs, 0, 3);
        ASSERT_TRUE(pHandle);
        ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
        EXPECT_EQ(pDone->nValue.load(), c.nExpectedResult);
        EXPECT_EQ(pScript->nPolls.load(), c.nExpectedPolls);
        std::this_thread::sleep_for(milliseconds(2 * kPollMs));
        EXPECT_EQ(pDone->nCalls.load(), 1) << "the completion is invoked exactly once";
        EXPECT_EQ(pScript->nPolls.load(), c.nExpectedPolls) << "no poll after the end";
        // A would-block answer waits the interval before the next poll.
        std::lock_guard<std::mutex> guard(pScript->mutex);
        for (size_t i = 1; i < pScript->times.size(); ++i) {
            if (c.answers[std::min(i - 1, c.answers.size() - 1)] != XRES_WOULDBLOCK) continue;
            EXPECT_GE(pScript->times[i] - pScript->times[i - 1], milliseconds(kPollMs - 2)) << "poll " << i;
        }
    }
}

TEST_F(AsynchronizerTest, PolledCallThatNeverCompletesTimesOut) {
    // The deadline is on the kernel clock and is tested at each poll.
    auto pDone = std::make_shared<SCompletion>();
    auto pScript = std::make_shared<SPollScript>();
    pScript->answers = {XRES_WOULDBLOCK};
    TRef<IAsyncOperation> pHandle;
    m_pExecutor->AsynchronizePoll(pHandle.Receive(), CompletionDelegate(pDone), "Test::Poll", ScriptedPoll(pScript), 5,
                                  60 * 1000, 3);
    ASSERT_TRUE(WaitUntil([&] { return pScript->nPolls.load() >= 3; }));
    EXPECT_EQ(pDone->nCalls.load(), 0) << "not before the deadline";
    m_Kernel.Advance(61 * kOneSecond);
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), XRES_TIMEOUT);
    const int32_t nPolls = pScript->nPolls.load();
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(pScript->nPolls.load(), nPolls) << "the call has ended";
}

TEST_F(AsynchronizerTest, PolledCallTimesOutAtTheFirstStepAfterItsDeadline) {
    // The first poll comes before the deadline; the clock then passes it during the 100-ms wait,
    // and the next step ends the call without polling again.
    auto pDone = std::make_shared<SCompletion>();
    auto pScript = std::make_shared<SPollScript>();
    pScript->answers = {XRES_WOULDBLOCK};
    m_pExecutor->AsynchronizePoll(nullptr, CompletionDelegate(pDone), "Test::Poll", ScriptedPoll(pScript), 100, 60 * 1000,
                                  3);
    ASSERT_TRUE(WaitUntil([&] { return pScript->nPolls.load() == 1; }));
    m_Kernel.Advance(61 * kOneSecond);
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), XRES_TIMEOUT);
    EXPECT_EQ(pScript->nPolls.load(), 1);
}

TEST_F(AsynchronizerTest, CancelledPolledCallCompletesWithCancelled) {
    auto pDone = std::make_shared<SCompletion>();
    auto pScript = std::make_shared<SPollScript>();
    pScript->answers = {XRES_WOULDBLOCK};
    TRef<IAsyncOperation> pHandle;
    // A long interval: the poll sleeps until the handle's wake brings the next step forward.
    m_pExecutor->AsynchronizePoll(pHandle.Receive(), CompletionDelegate(pDone), "Test::Poll", ScriptedPoll(pScript),
                                  10 * 60 * 1000, 0, 3);
    ASSERT_TRUE(pHandle);
    ASSERT_TRUE(WaitUntil([&] { return pScript->nPolls.load() == 1; }));
    EXPECT_EQ(pHandle->Cancel(), XRES_OK);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pDone->nCalls.load(), 0) << "the cancel is seen at the next step";
    ISleepWaker* pWake = QueryAs<ISleepWaker>(pHandle.Get());
    ASSERT_NE(pWake, nullptr);
    (void)pWake->Wake();
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), XRES_CANCELLED);
    EXPECT_EQ(pScript->nPolls.load(), 1) << "a cancelled call does not poll again";
}

TEST_F(AsynchronizerTest, WakeOfThePollHandlePollsAtOnce) {
    auto pDone = std::make_shared<SCompletion>();
    auto pScript = std::make_shared<SPollScript>();
    pScript->answers = {XRES_WOULDBLOCK, 0};
    TRef<IAsyncOperation> pHandle;
    m_pExecutor->AsynchronizePoll(pHandle.Receive(), CompletionDelegate(pDone), "Test::Poll", ScriptedPoll(pScript),
                                  10 * 60 * 1000, 0, 3);
    ASSERT_TRUE(WaitUntil([&] { return pScript->nPolls.load() == 1; }));
    (void)QueryAs<ISleepWaker>(pHandle.Get())->Wake();
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), 0);
}

TEST_F(AsynchronizerTest, PollWithoutADelegateGivesNoHandle) {
    auto pDone = std::make_shared<SCompletion>();
    auto pScript = std::make_shared<SPollScript>();
    pScript->answers = {0};
    TRef<IAsyncOperation> pHandle;
    m_pExecutor->AsynchronizePoll(pHandle.Receive(), nullptr, "Test::Poll", ScriptedPoll(pScript), 1, 0, 3);
    EXPECT_FALSE(pHandle);
    m_pExecutor->AsynchronizePoll(pHandle.Receive(), CompletionDelegate(pDone), "Test::Poll", nullptr, 1, 0, 3);
    EXPECT_FALSE(pHandle);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pDone->nCalls.load(), 0);
    EXPECT_EQ(pScript->nPolls.load(), 0);
}

// ---- step tasks with handles, time-outs ---------------------------------------------------------

TEST_F(AsynchronizerTest, StepTaskRunsUntilItsValueEndsIt) {
    auto pSteps = std::make_shared<std::atomic<int32_t>>(0);
    TRef<IAsyncOperation> pHandle;
    m_pExecutor->AsynchronizeWithHandle(
        pHandle.Receive(), "unused", AsDelegate(MakeDelegate<int32_t()>("Test::Steps", nullptr, [pSteps]() -> int32_t {
            const int32_t n = ++*pSteps;
            return n < 3 ? 5 : ESimpleThreadWait_Stop;
        })),
        0, 3);
    ASSERT_TRUE(pHandle);
    ASSERT_TRUE(WaitUntil([&] { return pSteps->load() == 3; }));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(pSteps->load(), 3);
    EXPECT_FALSE(CAsyncOperation::FromCancelable(pHandle.Get())->IsDone()) << "the task ended by itself";
}

TEST_F(AsynchronizerTest, CancellingTheHandleEndsTheStepTask) {
    auto pSteps = std::make_shared<std::atomic<int32_t>>(0);
    TRef<IAsyncOperation> pHandle;
    // The task waits until woken after every step.
    m_pExecutor->AsynchronizeWithHandle(pHandle.Receive(), nullptr,
                                        AsDelegate(MakeDelegate<int32_t()>("Test::Steps", nullptr, [pSteps]() -> int32_t {
                                            ++*pSteps;
                                            return ESimpleThreadWait_UntilWoken;
                                        })),
                                        0, 3);
    ASSERT_TRUE(WaitUntil([&] { return pSteps->load() == 1; }));
    ISleepWaker* pWake = QueryAs<ISleepWaker>(pHandle.Get());
    (void)pWake->Wake();
    ASSERT_TRUE(WaitUntil([&] { return pSteps->load() == 2; })) << "the handle's wake reaches the job";
    (void)pHandle->Cancel();
    (void)pWake->Wake();
    ASSERT_TRUE(WaitUntil([&] { return pSteps->load() == 3; }));
    std::this_thread::sleep_for(milliseconds(20));
    (void)pWake->Wake();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pSteps->load(), 3) << "the step that saw the handle done was the last";
}

TEST_F(AsynchronizerTest, StepTaskTimeOutCancelsItsHandle) {
    auto pSteps = std::make_shared<std::atomic<int32_t>>(0);
    TRef<IAsyncOperation> pHandle;
    m_pExecutor->AsynchronizeWithHandle(pHandle.Receive(), nullptr,
                                        AsDelegate(MakeDelegate<int32_t()>("Test::Steps", nullptr, [pSteps]() -> int32_t {
                                            ++*pSteps;
                                            return 5;
                                        })),
                                        50, 3);
    CAsyncOperation* pOperation = CAsyncOperation::FromCancelable(pHandle.Get());
    ASSERT_TRUE(WaitUntil([&] { return pOperation->IsDone(); }));
    const int32_t nSteps = pSteps->load();
    std::this_thread::sleep_for(milliseconds(40));
    EXPECT_LE(pSteps->load(), nSteps + 1) << "at most the step that saw the handle done";
    EXPECT_GE(nSteps, 1);
}

TEST_F(AsynchronizerTest, SetTimeoutCancelsItsTargetWhenDueOrWoken) {
    TRef<CAsyncOperation> pDue = CAsyncOperation::Make();
    TRef<ISleepWaker> pWaker;
    m_pExecutor->SetTimeout(pWaker.Receive(), TRef<ICancelable>(pDue->AsAsyncOperation()), 10 * 60 * 1000);
    ASSERT_TRUE(pWaker);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(pDue->IsDone());
    m_Kernel.Advance(11 * 60 * kOneSecond);
    EXPECT_TRUE(WaitUntil([&] { return pDue->IsDone(); }));

    TRef<CAsyncOperation> pWoken = CAsyncOperation::Make();
    m_pExecutor->SetTimeout(pWaker.Receive(), TRef<ICancelable>(pWoken->AsAsyncOperation()), 10 * 60 * 1000);
    ASSERT_TRUE(pWaker);
    (void)pWaker->Wake();
    EXPECT_TRUE(WaitUntil([&] { return pWoken->IsDone(); }));
}

// ---- parallel selectors -------------------------------------------------------------------------

// The shared state of a selector run: which items ran, how many at once, and each item's result.
struct SSelectorLog {
    std::vector<int32_t> results;  // by item index
    std::mutex mutex;
    std::vector<int32_t> started;
    std::atomic<int32_t> nActive{0};
    std::atomic<int32_t> nMaxActive{0};
    int32_t nDelayMs = 0;
};

// A selector whose clone runs item m_nValue and reports through its holder, the chain delegate.
TRef<IDelegate> Selector(const std::shared_ptr<SSelectorLog>& pLog) {
    return AsDelegate(MakeDelegate<void()>("Test::Selector", nullptr, [pLog](CPlainDelegate& self) {
        const int32_t n = self.m_nValue;
        const int32_t nActive = ++pLog->nActive;
        int32_t nMax = pLog->nMaxActive.load();
        while (nActive > nMax && !pLog->nMaxActive.compare_exchange_weak(nMax, nActive)) {
        }
        {
            std::lock_guard<std::mutex> guard(pLog->mutex);
            pLog->started.push_back(n);
        }
        if (pLog->nDelayMs > 0) std::this_thread::sleep_for(milliseconds(pLog->nDelayMs));
        --pLog->nActive;
        TRef<IDelegate> pChain = QueryRef<IDelegate>(self.m_pHolder.Get());
        ASSERT_TRUE(pChain);
        CDelegateBase::FromDelegate(pChain.Get())->m_nValue = pLog->results[size_t(n)];
        (void)pChain->Invoke();
    }));
}

TEST_F(AsynchronizerTest, SelectorCompletesWithTheLastNegativeItemResult) {
    struct SCase {
        const char* szWhat;
        std::vector<int32_t> results;
        int32_t nExpected;
    };
    // One chain: items run and finish in index order, so "last" is the highest failed index.
    const SCase cases[] = {
        {"all succeed", {0, 0, 0}, 0},
        {"items 1 and 3 fail", {0, -5, 0, -7, 0}, -7},
        {"a later failure replaces an earlier one", {-7, -5}, -5},
        {"positive results are no failure", {3, 0, 2}, 0},
        {"one item", {-9}, -9},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        auto pLog = std::make_shared<SSelectorLog>();
        pLog->results = c.results;
        auto pDone = std::make_shared<SCompletion>();
        m_pExecutor->AsynchronizeSelectorMulti(Selector(pLog), int32_t(c.results.size()), CompletionDelegate(pDone), 1, 3);
        ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
        EXPECT_EQ(pDone->nValue.load(), c.nExpected);
        std::lock_guard<std::mutex> guard(pLog->mutex);
        std::vector<int32_t> ascending(c.results.size());
        for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = int32_t(i);
        EXPECT_EQ(pLog->started, ascending) << "items start in ascending index order";
    }
}

TEST_F(AsynchronizerTest, SelectorRunsAtMostItsChainsAtOnce) {
    auto pLog = std::make_shared<SSelectorLog>();
    pLog->results.assign(8, 0);
    pLog->nDelayMs = 10;
    auto pDone = std::make_shared<SCompletion>();
    m_pExecutor->AsynchronizeSelectorMulti(Selector(pLog), 8, CompletionDelegate(pDone), 2, 3);
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), 0);
    EXPECT_LE(pLog->nMaxActive.load(), 2);
    std::lock_guard<std::mutex> guard(pLog->mutex);
    std::vector<int32_t> started = pLog->started;
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7})) << "every item ran once";
}

TEST_F(AsynchronizerTest, SelectorWithAllChainsKeepsEveryResult) {
    // Every item on its own chain: items finish concurrently, and no result may be lost to
    // another item's report.
    auto pLog = std::make_shared<SSelectorLog>();
    pLog->results.assign(16, 0);
    pLog->results[9] = -4;
    auto pDone = std::make_shared<SCompletion>();
    m_pExecutor->AsynchronizeSelectorMulti(Selector(pLog), 16, CompletionDelegate(pDone), 0, 3);
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), -4);
}

TEST_F(AsynchronizerTest, SelectorWithoutItemsCompletesAtOnceWithZero) {
    struct SCase {
        const char* szWhat;
        bool bSelector;
        int32_t nCount;
    };
    const SCase cases[] = {{"count 0", true, 0}, {"negative count", true, -3}, {"no selector", false, 4}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        auto pLog = std::make_shared<SSelectorLog>();
        auto pDone = std::make_shared<SCompletion>();
        m_pExecutor->AsynchronizeSelectorMulti(c.bSelector ? Selector(pLog) : nullptr, c.nCount, CompletionDelegate(pDone),
                                               2, 3);
        EXPECT_EQ(pDone->nCalls.load(), 1) << "at once, on the calling thread";
        EXPECT_EQ(pDone->nValue.load(), 0);
    }
    // Without a completion there is nothing to tell.
    m_pExecutor->AsynchronizeSelectorMulti(nullptr, 0, nullptr, 2, 3);
}

TEST_F(AsynchronizerTest, FinishedPollsAndSelectorRunsLetGoOfTheirDelegates) {
    // Every delegate given here holds a live probe: once the work has ended, the executor, the
    // run state, the chain delegates and the clones must all have let go of them.
    const int32_t nLiveBefore = g_nLiveProbes.load();
    auto pDone = std::make_shared<SCompletion>();
    {
        TRef<IObject> pHolder(new CLiveProbe);
        TRef<IDelegate> pCompletion = AsDelegate(MakeDelegate<int32_t(int32_t)>(nullptr, pHolder.Get(), [pDone](int32_t n) {
            pDone->nValue = n;
            ++pDone->nCalls;
            return 0;
        }));
        auto pLog = std::make_shared<SSelectorLog>();
        pLog->results.assign(4, 0);
        TRef<IDelegate> pSelector = Selector(pLog);
        CDelegateBase::FromDelegate(pSelector.Get())->m_pHolder = TRef<IObject>(new CLiveProbe);
        m_pExecutor->AsynchronizeSelectorMulti(std::move(pSelector), 4, std::move(pCompletion), 2, 3);
    }
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));

    auto pPollDone = std::make_shared<SCompletion>();
    {
        TRef<IObject> pHolder(new CLiveProbe);
        TRef<IDelegate> pCompletion = AsDelegate(MakeDelegate<int32_t(int32_t)>(nullptr, pHolder.Get(), [pPollDone](int32_t n) {
            pPollDone->nValue = n;
            ++pPollDone->nCalls;
            return 0;
        }));
        TRef<IDelegate> pPolled =
            AsDelegate(MakeDelegate<int32_t()>("Test::Poll", pHolder.Get(), []() -> int32_t { return 0; }));
        m_pExecutor->AsynchronizePoll(nullptr, std::move(pCompletion), "Test::Poll", std::move(pPolled), 1, 0, 3);
    }
    ASSERT_TRUE(WaitUntil([&] { return pPollDone->nCalls.load() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return g_nLiveProbes.load() == nLiveBefore; }))
        << g_nLiveProbes.load() - nLiveBefore << " probes still held";
}

// ---- named pools --------------------------------------------------------------------------------

TEST_F(AsynchronizerTest, ThreadPoolsAreKeptByName) {
    TRef<ISimpleThreadPoll> pFirst;
    TRef<ISimpleThreadPoll> pAgain;
    TRef<ISimpleThreadPoll> pOther;
    m_pExecutor->GetThreadPool(pFirst.Receive(), CWideStringRef(u"Readers"), 2, 6);
    m_pExecutor->GetThreadPool(pAgain.Receive(), CWideStringRef(u"Readers"), 1, 1);
    m_pExecutor->GetThreadPool(pOther.Receive(), CWideStringRef(u"readers"), 1, 3);
    ASSERT_TRUE(pFirst);
    EXPECT_EQ(pFirst.Get(), pAgain.Get()) << "the same name gives the same pool";
    ASSERT_TRUE(pOther);
    EXPECT_NE(pFirst.Get(), pOther.Get()) << "names differ in case";
    EXPECT_NE(pFirst.Get(), m_pExecutor->QueryInterface(IID_SimpleThreadPoll));

    // Limits below 1 still give a pool (the processor count, or 4, as its maximum).
    TRef<ISimpleThreadPoll> pDefault;
    m_pExecutor->GetThreadPool(pDefault.Receive(), CWideStringRef(u"Default"), 0, 0);
    ASSERT_TRUE(pDefault);
    auto pSteps = std::make_shared<std::atomic<int32_t>>(0);
    TRef<IDelegate> pStep = AsDelegate(MakeDelegate<int32_t(int32_t)>(nullptr, nullptr, [pSteps](int32_t nCode) {
        if (nCode == ESimpleThreadCall_Next) ++*pSteps;
        return ESimpleThreadWait_UntilWoken;
    }));
    CDelegateThreadCallback job(pStep.Get());
    ASSERT_EQ(pDefault->AddJob(&job, nullptr, 3), 0);
    EXPECT_TRUE(WaitUntil([&] { return pSteps->load() >= 1; })) << "the pool runs jobs";
    EXPECT_EQ(pDefault->RemoveJob(&job, nullptr), 0);

    // A null name is the empty name.
    TRef<ISimpleThreadPoll> pNull;
    TRef<ISimpleThreadPoll> pEmpty;
    m_pExecutor->GetThreadPool(pNull.Receive(), nullptr, 1, 2);
    m_pExecutor->GetThreadPool(pEmpty.Receive(), CWideStringRef(u""), 1, 2);
    EXPECT_TRUE(pNull);
    EXPECT_EQ(pNull.Get(), pEmpty.Get());
}

// ---- shutdown -----------------------------------------------------------------------------------

TEST_F(AsynchronizerTest, ShutdownEndsEveryThreadAndDropsLaterWork) {
    // Put every part to work: pool workers, both managers' threads, a named pool, and work that is
    // still pending when the kernel shuts down.
    auto pLog = std::make_shared<SRunLog>();
    for (int32_t i = 0; i < 20; ++i) m_pExecutor->Asynchronize(nullptr, CountingDelegate(pLog), 0, 3);
    m_pExecutor->Asynchronize(nullptr, CountingDelegate(pLog), 1, 3);
    m_pExecutor->AsynchronizeInMain(nullptr, CountingDelegate(pLog), 1);
    ASSERT_TRUE(WaitUntil([&] { return pLog->nRuns.load() == 21; }));
    m_pExecutor->Asynchronize(nullptr, CountingDelegate(pLog), 10 * 60 * 1000, 3);  // never due
    auto pDone = std::make_shared<SCompletion>();
    auto pScript = std::make_shared<SPollScript>();
    pScript->answers = {XRES_WOULDBLOCK};
    m_pExecutor->AsynchronizePoll(nullptr, CompletionDelegate(pDone), "Test::Pending", ScriptedPoll(pScript), 5, 0, 3);
    ASSERT_TRUE(WaitUntil([&] { return pScript->nPolls.load() >= 2; }));
    TRef<ISimpleThreadPoll> pNamed;
    m_pExecutor->GetThreadPool(pNamed.Receive(), CWideStringRef(u"Named"), 1, 2);
    TRef<IDelegate> pNamedStep = AsDelegate(MakeDelegate<int32_t(int32_t)>(nullptr, nullptr, [](int32_t) { return 1; }));
    CDelegateThreadCallback named(pNamedStep.Get());
    ASSERT_EQ(pNamed->AddJob(&named, nullptr, 3), 0);
    pNamed = nullptr;

    // The test keeps its reference across the shutdown: Shutdown itself must end the threads.
    EXPECT_EQ(m_Kernel.Shutdown(5 * kOneSecond), 0) << "no thread is left behind";
    EXPECT_EQ(pDone->nCalls.load(), 0) << "a stopped polled call is never completed";
    const int32_t nPolls = pScript->nPolls.load();

    TRef<ISleepWaker> pWaker;
    m_pExecutor->Asynchronize(pWaker.Receive(), CountingDelegate(pLog), 0, 3);
    EXPECT_FALSE(pWaker) << "after Shutdown nothing is submitted";
    m_pExecutor->SetTimeout(pWaker.Receive(), TRef<ICancelable>(CAsyncOperation::Make()->AsAsyncOperation()), 10);
    EXPECT_FALSE(pWaker);
    EXPECT_EQ(m_pExecutor->ProcessMainQueue(), -1);
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(pLog->nRuns.load(), 21);
    EXPECT_EQ(pScript->nPolls.load(), nPolls);
    m_pExecutor->Shutdown();  // a second call changes nothing
}

}  // namespace

// SmartUpdaterTest.cpp: the smart updater's queues, trimming, schedule (with the kernel clock
// advanced or sped up), item results, removal during an update, worker counts and lifetimes, and
// updaters stopped or released from inside their own updates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/IClassInfo.h"
#include "kernel/IDelayedRelease.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ISmartUpdater.h"
#include "kernel/SmartUpdater.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "platform/OsThread.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kQuiet{200};     // how long "nothing more happens" is watched
constexpr Time100ns kHour = 3600 * kTimeUnitsPerSecond;

std::atomic<int32_t> g_nLiveItems{0};

// True when fn finishes on another thread within tLimit: run from a destructor, it shows that the
// updater does not hold its lock while it releases the item. A thread that does not finish in time
// is left to finish by itself.
bool RunsOnOtherThread(std::function<void()> fn, milliseconds tLimit = milliseconds(3000)) {
    struct SState {
        std::mutex m;
        std::condition_variable cv;
        bool bDone = false;
    };
    auto pState = std::make_shared<SState>();
    std::thread t([pState, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> g(pState->m);
        pState->bDone = true;
        pState->cv.notify_all();
    });
    bool bDone;
    {
        std::unique_lock<std::mutex> g(pState->m);
        bDone = pState->cv.wait_for(g, tLimit, [&] { return pState->bDone; });
    }
    if (bDone) {
        t.join();
    } else {
        t.detach();
    }
    return bDone;
}

// A one-way gate an update can wait at (bounded), and a signal that it got there.
class CGate {
public:
    void Enter() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bEntered = true;
        m_Changed.notify_all();
        (void)m_Changed.wait_for(lock, kBound, [&] { return m_bOpen; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, kBound, [&] { return m_bEntered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bOpen = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bEntered = false;
    bool m_bOpen = false;
};

// An item whose results come from a script that sees the index of the call. It counts its updates,
// notes the thread names they ran on, and counts itself among the live items.
class CUpdateItem final : public TObject<ISmartUpdaterItem> {
public:
    using Script = std::function<int32_t(int32_t nCall)>;

    explicit CUpdateItem(Script script, char chName = '?') : m_chName(chName), m_Script(std::move(script)) {
        g_nLiveItems.fetch_add(1);
    }
    ~CUpdateItem() override {
        if (m_OnDestroy) m_OnDestroy(this);
        g_nLiveItems.fetch_sub(1);
    }
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object ? Iface<ISmartUpdaterItem>() : nullptr;
    }

    int32_t Update() override {
        char szName[16] = {};
        (void)COsThread::GetCurrentName(szName, sizeof(szName));
        int32_t nCall;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            nCall = m_nStarted++;
            m_Names.emplace_back(szName);
        }
        const int32_t nResult = m_Script(nCall);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_nCalls;
        }
        m_Changed.notify_all();
        return nResult;
    }

    // Waits until nCount updates have returned; false when the bound ran out.
    bool WaitForCalls(int32_t nCount, milliseconds tLimit = kBound) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, tLimit, [&] { return m_nCalls >= nCount; });
    }
    int32_t Calls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nCalls;
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Names;
    }

    char m_chName;
    std::function<void(CUpdateItem*)> m_OnDestroy;

private:
    Script m_Script;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int32_t m_nStarted = 0;
    int32_t m_nCalls = 0;
    std::vector<std::string> m_Names;
};

TRef<CUpdateItem> MakeItem(CUpdateItem::Script script, char chName = '?') {
    return TRef<CUpdateItem>(new CUpdateItem(std::move(script), chName));
}
TRef<CUpdateItem> MakeFixedItem(int32_t nResult, char chName = '?') {
    return MakeItem([nResult](int32_t) { return nResult; }, chName);
}
ISmartUpdaterItem* AsItem(const TRef<CUpdateItem>& p) { return p.Get(); }

class SmartUpdaterTest : public KernelTest {
protected:
    void SetUp() override {
        // The first thread object of a kernel starts "C2Kernel", whose parts stay: start it first.
        TRef<ISimpleThreadOnThread> pWarm;
        (void)CreateInstanceById(pWarm);
        pWarm = nullptr;
        // The first release run leaves a recycled enumerator with the queue's array: run one too.
        ProcessDelayedReleases();
        m_nItemsBefore = g_nLiveItems.load();
        m_nKernelRefsBefore = m_Kernel.SettledRefCount();
    }
    void TearDown() override {
        // Retired workers wait in the delayed-release queue; a worker let go by its own step ends
        // its thread a moment after the release.
        ProcessDelayedReleases();
        EXPECT_TRUE(WaitUntil([&] { return m_Kernel.SettledRefCount() == m_nKernelRefsBefore; }))
            << "objects leaked: " << m_Kernel.SettledRefCount() - m_nKernelRefsBefore;
        EXPECT_EQ(g_nLiveItems.load(), m_nItemsBefore) << "items leaked or over-released";
    }

    static TRef<ISmartUpdater> NewUpdater() {
        TRef<ISmartUpdater> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the updater class is not bound";
        return p;
    }
    static CSmartUpdater* Impl(ISmartUpdater* p) { return static_cast<CSmartUpdater*>(p); }
    static void ProcessDelayedReleases() {
        TRef<IDelayedRelease> pQueue;
        if (CreateInstanceById(pQueue)) (void)pQueue->ProcessDue();
    }
    // Waits until no update runs and the item has returned nCalls times.
    static bool Settle(ISmartUpdater* p, CUpdateItem* pItem, int32_t nCalls) {
        return pItem->WaitForCalls(nCalls) && WaitUntil([&] { return Impl(p)->BusyCount() == 0; });
    }

    int32_t m_nItemsBefore = 0;
    int32_t m_nKernelRefsBefore = 0;
};

TEST_F(SmartUpdaterTest, ClassInformationAndInterfaces) {
    TRef<ISmartUpdater> p = NewUpdater();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->QueryInterface(IID_SmartUpdater), static_cast<IObject*>(p.Get()));
    EXPECT_EQ(p->QueryInterface(IID_Object), static_cast<IObject*>(p.Get()));
    EXPECT_EQ(p->QueryInterface(IID_SharedClassInfo), nullptr);
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_TRUE(pInfo);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 456);
    EXPECT_STREQ(pInfo->GetClassName(), "SmartUpdater");
    EXPECT_EQ(pInfo->GetCreationId(), InterfaceId(783));
    TRef<ISmartUpdater> pOther = NewUpdater();
    EXPECT_NE(pOther.Get(), p.Get()) << "a new updater per request";
}

TEST_F(SmartUpdaterTest, ArgumentsAndCounts) {
    TRef<ISmartUpdater> p = NewUpdater();
    // A null entry would reach a worker as an item to call.
    EXPECT_EQ(p->Enqueue(nullptr), XRES_INVALIDARG);
    EXPECT_EQ(p->EnqueueUrgent(nullptr), XRES_INVALIDARG);
    EXPECT_EQ(p->Remove(nullptr), XRES_OK);
    EXPECT_EQ(p->GetQueuedCount(), 0);
    TRef<CUpdateItem> pItem = MakeFixedItem(-1);
    EXPECT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
    EXPECT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
    EXPECT_EQ(p->EnqueueUrgent(AsItem(pItem)), XRES_OK);
    EXPECT_EQ(p->GetQueuedCount(), 3);
    EXPECT_EQ(pItem->RefCount(), 4) << "one reference per entry";
    EXPECT_EQ(p->Remove(AsItem(pItem)), XRES_OK);
    EXPECT_EQ(p->GetQueuedCount(), 0);
    EXPECT_EQ(pItem->RefCount(), 1) << "every entry released once";
}

TEST_F(SmartUpdaterTest, NothingRunsBeforeConfigure) {
    TRef<ISmartUpdater> p = NewUpdater();
    TRef<CUpdateItem> pUrgent = MakeFixedItem(-1), pNormal = MakeFixedItem(-1);
    ASSERT_EQ(p->EnqueueUrgent(AsItem(pUrgent)), XRES_OK);
    ASSERT_EQ(p->Enqueue(AsItem(pNormal)), XRES_OK);
    EXPECT_FALSE(pUrgent->WaitForCalls(1, kQuiet)) << "a new updater has no workers";
    EXPECT_EQ(Impl(p.Get())->WorkerCount(), 0);
    ASSERT_EQ(p->Configure(kHour, 1, 0), XRES_OK);
    EXPECT_TRUE(pUrgent->WaitForCalls(1));
    // Configure leaves the period timer unset, so the first idle worker moves pending at once.
    EXPECT_TRUE(pNormal->WaitForCalls(1));
    EXPECT_TRUE(WaitUntil([&] { return p->GetQueuedCount() == 0; }));
}

TEST_F(SmartUpdaterTest, ConfigureMakesAndRetiresWorkers) {
    TRef<ISmartUpdater> p = NewUpdater();
    struct SStep {
        const char* szWhat;
        int32_t nThreads;
        int32_t nWorkers;
    };
    const SStep kSteps[] = {
        {"no threads count as one", 0, 1},
        {"more workers", 3, 3},
        {"more again", 5, 5},
        {"fewer keep the first ones", 2, 2},
        {"negative counts as one", -4, 1},
        {"the same count changes nothing", 1, 1},
    };
    for (const SStep& s : kSteps) {
        SCOPED_TRACE(s.szWhat);
        EXPECT_EQ(p->Configure(kHour, s.nThreads, 0), XRES_OK);
        EXPECT_EQ(Impl(p.Get())->WorkerCount(), s.nWorkers);
    }
    // The four retired workers (and through them the updater) live until the delayed-release run.
    p = nullptr;
    EXPECT_GT(m_Kernel.SettledRefCount(), m_nKernelRefsBefore) << "retired workers wait for the release run";
    ProcessDelayedReleases();
    EXPECT_TRUE(WaitUntil([&] { return m_Kernel.SettledRefCount() == m_nKernelRefsBefore; }));
}

TEST_F(SmartUpdaterTest, StopWorkersAndRestart) {
    TRef<ISmartUpdater> p = NewUpdater();
    ASSERT_EQ(p->Configure(kHour, 3, 0), XRES_OK);
    EXPECT_EQ(p->StopWorkers(), XRES_OK);
    EXPECT_EQ(Impl(p.Get())->WorkerCount(), 0);
    EXPECT_EQ(p->StopWorkers(), XRES_OK) << "stopping no workers";
    // Queued items stay queued while no worker runs.
    TRef<CUpdateItem> pItem = MakeFixedItem(-1);
    ASSERT_EQ(p->EnqueueUrgent(AsItem(pItem)), XRES_OK);
    EXPECT_FALSE(pItem->WaitForCalls(1, kQuiet));
    EXPECT_EQ(p->GetQueuedCount(), 1);
    EXPECT_EQ(p->Restart(kHour, 2, 0), XRES_OK);
    EXPECT_EQ(Impl(p.Get())->WorkerCount(), 2);
    EXPECT_TRUE(pItem->WaitForCalls(1));
}

// ---- trimming -----------------------------------------------------------------------------------

TEST_F(SmartUpdaterTest, TrimRemovesTheOldestEntriesFirst) {
    struct SCase {
        const char* szWhat;
        int32_t nLimit;
        const char* szUrgent;
        const char* szReady;
        const char* szPending;
        bool bUrgentCall;       // EnqueueUrgent instead of Enqueue
        const char* szTrimmed;  // the entries released, in order
        int32_t nPending, nUrgent, nReady;
    };
    const SCase kCases[] = {
        // Total 4 > limit - 1: both urgent entries go, oldest first, then the append makes 3.
        {"urgent entries go first", 3, "ab", "c", "d", false, "ab", 2, 0, 1},
        {"then ready entries", 3, "a", "bc", "d", false, "ab", 2, 0, 1},
        {"then pending entries", 2, "", "", "abc", false, "ab", 2, 0, 0},
        {"a limit of one keeps only the new entry", 1, "a", "b", "c", true, "abc", 0, 1, 0},
        {"within the limit nothing goes", 5, "ab", "c", "d", false, "", 2, 2, 1},
        {"no limit", 0, "ab", "c", "defg", false, "", 5, 2, 1},
        {"a negative limit is no limit", -3, "ab", "c", "defg", true, "", 4, 3, 1},
        // More entries go than the in-place holding can take: the rest wait in an overflow array.
        {"many entries go at once", 1, "", "", "abcdefghijkl", false, "abcdefghijkl", 1, 0, 0},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISmartUpdater> p = NewUpdater();
        // The limit comes with Configure; stopping the worker at once leaves the queues to the test.
        ASSERT_EQ(p->Configure(-1, 1, c.nLimit), XRES_OK);
        ASSERT_EQ(p->StopWorkers(), XRES_OK);
        std::string trimmed;
        std::atomic<int32_t> nLockedReleases{0};
        // Disarmed before the updater goes, so the hooks of the entries it still holds stay quiet.
        bool bArmed = true;
        auto Fill = [&](const char* szNames, int32_t nQueue) {
            for (const char* pch = szNames; *pch; ++pch) {
                TRef<CUpdateItem> pItem = MakeFixedItem(-1, *pch);
                ISmartUpdater* pUpdater = p.Get();
                pItem->m_OnDestroy = [&, pUpdater](CUpdateItem* pDying) {
                    if (!bArmed) return;
                    trimmed += pDying->m_chName;
                    // Another thread must get the updater's lock meanwhile.
                    if (!RunsOnOtherThread([pUpdater] { (void)pUpdater->GetQueuedCount(); })) {
                        nLockedReleases.fetch_add(1);
                    }
                };
                ASSERT_EQ(Impl(p.Get())->AppendForTest(nQueue, AsItem(pItem)), XRES_OK);
            }
        };
        Fill(c.szUrgent, 1);
        Fill(c.szReady, 2);
        Fill(c.szPending, 0);
        TRef<CUpdateItem> pNew = MakeFixedItem(-1, 'n');
        ASSERT_EQ(c.bUrgentCall ? p->EnqueueUrgent(AsItem(pNew)) : p->Enqueue(AsItem(pNew)), XRES_OK);
        EXPECT_EQ(trimmed, c.szTrimmed);
        EXPECT_EQ(nLockedReleases.load(), 0) << "an item was released under the updater's lock";
        EXPECT_EQ(Impl(p.Get())->QueueCount(0), c.nPending);
        EXPECT_EQ(Impl(p.Get())->QueueCount(1), c.nUrgent);
        EXPECT_EQ(Impl(p.Get())->QueueCount(2), c.nReady);
        // The remaining entries go with the updater.
        bArmed = false;
        p = nullptr;
    }
}

TEST_F(SmartUpdaterTest, ItemsBeingUpdatedCountTowardTheLimit) {
    TRef<ISmartUpdater> p = NewUpdater();
    CGate gate;
    TRef<CUpdateItem> pBlocker = MakeItem([&](int32_t) {
        gate.Enter();
        return -1;
    });
    ASSERT_EQ(p->Configure(-1, 1, 2), XRES_OK);
    ASSERT_EQ(p->EnqueueUrgent(AsItem(pBlocker)), XRES_OK);
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(Impl(p.Get())->BusyCount(), 1);
    std::string trimmed;
    {
        TRef<CUpdateItem> a = MakeFixedItem(-1, 'a'), b = MakeFixedItem(-1, 'b');
        a->m_OnDestroy = [&](CUpdateItem* pDying) { trimmed += pDying->m_chName; };
        ASSERT_EQ(p->Enqueue(AsItem(a)), XRES_OK);
        ASSERT_EQ(p->Enqueue(AsItem(b)), XRES_OK);
    }
    // Busy 1 + pending 1 > limit - 1 when b came: a went to keep the total at the limit.
    EXPECT_EQ(trimmed, "a");
    EXPECT_EQ(p->GetQueuedCount(), 1) << "the item under update is not counted as queued";
    gate.Open();
    EXPECT_TRUE(Settle(p.Get(), pBlocker.Get(), 1));
}

// ---- schedule and results ----------------------------------------------------------------------

TEST_F(SmartUpdaterTest, PendingMovesAtOnceAfterConfigureThenOncePerPeriod) {
    TRef<ISmartUpdater> p = NewUpdater();
    TRef<CUpdateItem> pItem = MakeFixedItem(0);
    const Time100ns tPeriod = 10 * kTimeUnitsPerSecond;
    ASSERT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
    ASSERT_EQ(p->Configure(tPeriod, 1, 0), XRES_OK);
    ASSERT_TRUE(Settle(p.Get(), pItem.Get(), 1)) << "moved at once: the period timer starts unset";
    EXPECT_EQ(Impl(p.Get())->QueueCount(0), 1) << "a result of 0 waits in pending";
    EXPECT_FALSE(pItem->WaitForCalls(2, kQuiet)) << "not again within the period";
    m_Kernel.Advance(tPeriod);
    ASSERT_TRUE(Settle(p.Get(), pItem.Get(), 2)) << "moved again once the period has run";
    EXPECT_FALSE(pItem->WaitForCalls(3, kQuiet));
    m_Kernel.Advance(tPeriod);
    EXPECT_TRUE(pItem->WaitForCalls(3));
}

TEST_F(SmartUpdaterTest, NegativePeriodNeverMovesPending) {
    TRef<ISmartUpdater> p = NewUpdater();
    TRef<CUpdateItem> pItem = MakeFixedItem(0);
    ASSERT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
    ASSERT_EQ(p->Configure(-1, 1, 0), XRES_OK);
    m_Kernel.Advance(kHour);
    EXPECT_FALSE(pItem->WaitForCalls(1, kQuiet));
    EXPECT_EQ(Impl(p.Get())->QueueCount(0), 1);
}

TEST_F(SmartUpdaterTest, ResultsDecideWhereAnItemGoes) {
    struct SCase {
        const char* szWhat;
        bool bUrgent;
        std::vector<int32_t> results;  // one per update; the last repeats
        int32_t nUpdates;              // updates expected without the period running
        int32_t nPending;              // where it waits afterwards
    };
    const SCase kCases[] = {
        {"a negative result drops it", false, {-1}, 1, 0},
        {"another negative result drops it too", false, {-5}, 1, 0},
        {"0 waits for the next period", false, {0}, 1, 1},
        {"a positive result waits too", false, {7}, 1, 1},
        // 14 puts it straight back into ready: updated again without the period.
        {"14 comes back at once", false, {14, 14, 14, 14, -1}, 5, 0},
        {"14 then 0 waits", false, {14, 14, 0}, 3, 1},
        // An urgent item is never queued again, whatever it returns.
        {"urgent with 14", true, {14}, 1, 0},
        {"urgent with 0", true, {0}, 1, 0},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISmartUpdater> p = NewUpdater();
        std::vector<int32_t> results = c.results;
        TRef<CUpdateItem> pItem = MakeItem([results](int32_t nCall) {
            return results[std::min<size_t>(size_t(nCall), results.size() - 1)];
        });
        ASSERT_EQ(c.bUrgent ? p->EnqueueUrgent(AsItem(pItem)) : p->Enqueue(AsItem(pItem)), XRES_OK);
        ASSERT_EQ(p->Configure(kHour, 2, 0), XRES_OK);
        ASSERT_TRUE(Settle(p.Get(), pItem.Get(), c.nUpdates));
        EXPECT_FALSE(pItem->WaitForCalls(c.nUpdates + 1, kQuiet)) << "no further update";
        EXPECT_EQ(Impl(p.Get())->QueueCount(0), c.nPending);
        EXPECT_EQ(p->GetQueuedCount(), c.nPending);
        // The worker lets go of its own reference just after the update's result was handled.
        EXPECT_TRUE(WaitUntil([&] { return pItem->RefCount() == 1 + c.nPending; }))
            << "a dropped item was released once";
    }
}

TEST_F(SmartUpdaterTest, UrgentItemsGoBeforeReadyOnes) {
    TRef<ISmartUpdater> p = NewUpdater();
    std::mutex mutex;
    std::string order;
    auto Record = [&](char ch) {
        return MakeItem(
            [&, ch](int32_t) {
                std::lock_guard<std::mutex> lock(mutex);
                order += ch;
                return -1;
            },
            ch);
    };
    TRef<CUpdateItem> a = Record('a'), b = Record('b'), u = Record('u'), v = Record('v');
    ASSERT_EQ(Impl(p.Get())->AppendForTest(2, AsItem(a)), XRES_OK);
    ASSERT_EQ(Impl(p.Get())->AppendForTest(2, AsItem(b)), XRES_OK);
    ASSERT_EQ(p->EnqueueUrgent(AsItem(u)), XRES_OK);
    ASSERT_EQ(p->EnqueueUrgent(AsItem(v)), XRES_OK);
    ASSERT_EQ(p->Configure(kHour, 1, 0), XRES_OK);
    ASSERT_TRUE(Settle(p.Get(), b.Get(), 1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, "uvab");
}

TEST_F(SmartUpdaterTest, SpedUpClockRunsPeriodsQuickly) {
    m_Kernel.SpeedUp(25600);  // 100 times real time: a 1-s period takes 10 ms
    TRef<ISmartUpdater> p = NewUpdater();
    TRef<CUpdateItem> pItem = MakeFixedItem(0);
    ASSERT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
    ASSERT_EQ(p->Configure(kTimeUnitsPerSecond, 1, 0), XRES_OK);
    EXPECT_TRUE(pItem->WaitForCalls(4)) << "updated once per period";
}

// ---- removal while updating ---------------------------------------------------------------------

TEST_F(SmartUpdaterTest, RemovedOrClearedDuringTheUpdateIsNotQueuedAgain) {
    struct SCase {
        const char* szWhat;
        std::function<void(ISmartUpdater*, ISmartUpdaterItem*)> act;
        int32_t nResult;
    };
    auto Remove = [](ISmartUpdater* p, ISmartUpdaterItem* pItem) { EXPECT_EQ(p->Remove(pItem), XRES_OK); };
    auto Clear = [](ISmartUpdater* p, ISmartUpdaterItem*) { EXPECT_EQ(p->ClearQueues(), XRES_OK); };
    const SCase kCases[] = {
        {"Remove, result 0", Remove, 0},
        {"Remove, result 14", Remove, 14},
        {"ClearQueues, result 0", Clear, 0},
        {"ClearQueues, result 14", Clear, 14},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISmartUpdater> p = NewUpdater();
        CGate gate;
        const int32_t nResult = c.nResult;
        TRef<CUpdateItem> pItem = MakeItem([&gate, nResult](int32_t) {
            gate.Enter();
            return nResult;
        });
        // Another entry of the same item waits in pending: it goes too.
        ASSERT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
        ASSERT_EQ(p->Configure(kHour, 1, 0), XRES_OK);
        ASSERT_TRUE(gate.WaitEntered());
        ASSERT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
        c.act(p.Get(), AsItem(pItem));
        EXPECT_EQ(p->GetQueuedCount(), 0);
        gate.Open();
        ASSERT_TRUE(Settle(p.Get(), pItem.Get(), 1));
        EXPECT_EQ(p->GetQueuedCount(), 0) << "the update finished but the item was not queued again";
        m_Kernel.Advance(kHour);
        EXPECT_FALSE(pItem->WaitForCalls(2, kQuiet));
        EXPECT_TRUE(WaitUntil([&] { return pItem->RefCount() == 1; }));
    }
}

TEST_F(SmartUpdaterTest, RemoveOfAnotherItemLeavesTheUpdateAlone) {
    TRef<ISmartUpdater> p = NewUpdater();
    CGate gate;
    TRef<CUpdateItem> pItem = MakeItem([&](int32_t) {
        gate.Enter();
        return 0;
    });
    TRef<CUpdateItem> pOther = MakeFixedItem(0);
    ASSERT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
    ASSERT_EQ(p->Configure(kHour, 1, 0), XRES_OK);
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(p->Remove(AsItem(pOther)), XRES_OK);
    gate.Open();
    ASSERT_TRUE(Settle(p.Get(), pItem.Get(), 1));
    EXPECT_EQ(Impl(p.Get())->QueueCount(0), 1) << "queued again for the next period";
}

// ---- names --------------------------------------------------------------------------------------

TEST_F(SmartUpdaterTest, WorkerThreadsCarryTheName) {
    TRef<ISmartUpdater> p = NewUpdater();
    struct SCase {
        const char* szWhat;
        const char* szSet;  // null: SetName(null)
        bool bSet;
        const char* szExpected;
    };
    const SCase kCases[] = {
        {"the default", nullptr, false, "Smart Updater"},
        {"a name set", "Refresher", true, "Refresher"},
        {"null restores the default", nullptr, true, "Smart Updater"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        if (c.bSet) {
            TRef<INarrowString> sName;
            if (c.szSet) MakeNarrowString(sName, c.szSet);
            EXPECT_EQ(p->SetName(sName.Get()), XRES_OK);
        }
        ASSERT_EQ(p->Restart(kHour, 1, 0), XRES_OK);
        TRef<CUpdateItem> pItem = MakeFixedItem(-1);
        ASSERT_EQ(p->EnqueueUrgent(AsItem(pItem)), XRES_OK);
        ASSERT_TRUE(pItem->WaitForCalls(1));
        ASSERT_EQ(pItem->Names().size(), 1u);
        EXPECT_EQ(pItem->Names()[0], c.szExpected);
    }
}

// ---- threads ------------------------------------------------------------------------------------

TEST_F(SmartUpdaterTest, ManyProducersAndWorkers) {
    TRef<ISmartUpdater> p = NewUpdater();
    ASSERT_EQ(p->Configure(0, 4, 0), XRES_OK);
    constexpr int32_t kProducers = 3, kItemsEach = 40;
    // Each item asks for two quick repeats, then leaves.
    std::vector<TRef<CUpdateItem>> items;
    for (int32_t i = 0; i < kProducers * kItemsEach; ++i) {
        items.push_back(MakeItem([](int32_t nCall) { return nCall < 2 ? 14 : -1; }));
    }
    std::vector<std::thread> producers;
    for (int32_t t = 0; t < kProducers; ++t) {
        producers.emplace_back([&, t] {
            for (int32_t i = 0; i < kItemsEach; ++i) {
                ISmartUpdaterItem* pItem = AsItem(items[size_t(t * kItemsEach + i)]);
                EXPECT_EQ(p->Enqueue(pItem), XRES_OK);
            }
        });
    }
    for (std::thread& t : producers) t.join();
    for (const TRef<CUpdateItem>& pItem : items) ASSERT_TRUE(pItem->WaitForCalls(3));
    EXPECT_TRUE(WaitUntil([&] { return Impl(p.Get())->BusyCount() == 0 && p->GetQueuedCount() == 0; }));
    for (const TRef<CUpdateItem>& pItem : items) {
        EXPECT_EQ(pItem->Calls(), 3);
        EXPECT_TRUE(WaitUntil([&] { return pItem->RefCount() == 1; }));
    }
}

TEST_F(SmartUpdaterTest, ReleaseWhileWorkersRunStopsThemAndReleasesEverything) {
    TRef<ISmartUpdater> p = NewUpdater();
    std::vector<TRef<CUpdateItem>> items;
    for (int32_t i = 0; i < 10; ++i) {
        items.push_back(MakeItem([](int32_t) {
            std::this_thread::sleep_for(milliseconds(5));
            return 14;
        }));
        ASSERT_EQ(p->Enqueue(AsItem(items.back())), XRES_OK);
    }
    ASSERT_EQ(p->Configure(0, 3, 0), XRES_OK);
    ASSERT_TRUE(items[0]->WaitForCalls(2));
    p = nullptr;  // joins the workers, each after its current update
    for (const TRef<CUpdateItem>& pItem : items) EXPECT_EQ(pItem->RefCount(), 1);
}

// ---- stopping from inside an update -------------------------------------------------------------

TEST_F(SmartUpdaterTest, StopWorkersFromInsideAnUpdateDoesNotWaitForItself) {
    TRef<ISmartUpdater> p = NewUpdater();
    std::atomic<bool> bReturned{false};
    ISmartUpdater* pUpdater = p.Get();
    TRef<CUpdateItem> pItem = MakeItem([&, pUpdater](int32_t nCall) {
        if (nCall == 0) {
            EXPECT_EQ(pUpdater->StopWorkers(), XRES_OK);
            bReturned = true;
        }
        return 0;
    });
    ASSERT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
    ASSERT_EQ(p->Configure(kHour, 1, 0), XRES_OK);
    ASSERT_TRUE(pItem->WaitForCalls(1));
    EXPECT_TRUE(bReturned.load());
    EXPECT_TRUE(WaitUntil([&] { return Impl(p.Get())->BusyCount() == 0; }));
    EXPECT_EQ(Impl(p.Get())->WorkerCount(), 0);
    EXPECT_EQ(Impl(p.Get())->QueueCount(0), 1) << "the update's result still counts: not lost";
}

TEST_F(SmartUpdaterTest, RestartFromInsideAnUpdate) {
    TRef<ISmartUpdater> p = NewUpdater();
    ISmartUpdater* pUpdater = p.Get();
    TRef<CUpdateItem> pItem = MakeItem([pUpdater](int32_t nCall) {
        if (nCall == 0) {
            EXPECT_EQ(pUpdater->Restart(kHour, 2, 0), XRES_OK);
        }
        return nCall == 0 ? ESmartUpdate_Again : -1;
    });
    ASSERT_EQ(p->Enqueue(AsItem(pItem)), XRES_OK);
    ASSERT_EQ(p->Configure(kHour, 1, 0), XRES_OK);
    ASSERT_TRUE(Settle(p.Get(), pItem.Get(), 2)) << "the new workers take the item again";
    EXPECT_EQ(Impl(p.Get())->WorkerCount(), 2);
}

TEST_F(SmartUpdaterTest, ConfigureFromInsideAnUpdateRetiresWithoutWaiting) {
    TRef<ISmartUpdater> p = NewUpdater();
    ISmartUpdater* pUpdater = p.Get();
    std::atomic<bool> bReturned{false};
    TRef<CUpdateItem> pItem = MakeItem([&, pUpdater](int32_t nCall) {
        if (nCall == 0) {
            EXPECT_EQ(pUpdater->Configure(kHour, 1, 0), XRES_OK);
            bReturned = true;
        }
        return -1;
    });
    ASSERT_EQ(p->Configure(kHour, 3, 0), XRES_OK);
    ASSERT_EQ(p->EnqueueUrgent(AsItem(pItem)), XRES_OK);
    ASSERT_TRUE(pItem->WaitForCalls(1));
    EXPECT_TRUE(bReturned.load());
    EXPECT_EQ(Impl(p.Get())->WorkerCount(), 1);
}

TEST_F(SmartUpdaterTest, LastReferenceDroppedInsideAnUpdate) {
    // The item owns the updater's last reference and lets it go during its update: the updater dies
    // on its own worker's thread, which must neither wait for itself nor touch the dead updater.
    TRef<ISmartUpdater> p = NewUpdater();
    std::mutex mutex;
    TRef<ISmartUpdater> pOwned = p;
    std::atomic<bool> bReturned{false};
    TRef<CUpdateItem> pItem = MakeItem([&](int32_t) {
        TRef<ISmartUpdater> pDrop;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pDrop = std::move(pOwned);
        }
        pDrop = nullptr;
        bReturned = true;
        return 0;
    });
    TRef<CUpdateItem> pWaiting = MakeFixedItem(0);
    ASSERT_EQ(p->Configure(kHour, 2, 0), XRES_OK);
    ASSERT_EQ(p->Enqueue(AsItem(pWaiting)), XRES_OK);
    ASSERT_EQ(p->EnqueueUrgent(AsItem(pItem)), XRES_OK);
    p = nullptr;
    ASSERT_TRUE(pItem->WaitForCalls(1));
    EXPECT_TRUE(bReturned.load());
    // The queued item went with the updater; the one under update is let go when its step ends.
    EXPECT_TRUE(WaitUntil([&] { return pItem->RefCount() == 1 && pWaiting->RefCount() == 1; }));
}

}  // namespace

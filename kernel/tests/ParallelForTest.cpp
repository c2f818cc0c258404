// ParallelForTest.cpp: the parallel-for: every item once, the split between the caller and the
// workers, the combined result, kept workers and teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/IThreadPool.h"
#include "kernel/ObjectBase.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "platform/XResult.h"

namespace {

using std::chrono::milliseconds;


// Runs fn on a helper thread and waits for it at most kBound. A call that does not return in time
// is a hang of the code under test: the binary stops at once instead of hanging the test run.
void RunWithin(const char* szWhat, const std::function<void()>& fn) {
    std::packaged_task<void()> task(fn);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(kBound) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld ms\n", szWhat, static_cast<long long>(kBound.count()));
        std::abort();
    }
    runner.join();
}

// Records which thread ran each item and how often; the result of item i comes from a table or is 0.
class CItemRecorder final : public IParallelItemCallback {
public:
    explicit CItemRecorder(int32_t nCount, std::vector<int32_t> results = {}, milliseconds tItem = milliseconds(0))
        : m_Runs(size_t(nCount)), m_Threads(size_t(nCount)), m_Results(std::move(results)), m_tItem(tItem) {}

    int32_t RunItem(int32_t nIndex, void* pContext) override {
        EXPECT_EQ(pContext, static_cast<void*>(this));
        if (nIndex < 0 || size_t(nIndex) >= m_Runs.size()) {
            ++m_nOutOfRange;
            return -99;
        }
        ++m_Runs[size_t(nIndex)];
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Threads[size_t(nIndex)] = std::this_thread::get_id();
            m_Order.push_back(nIndex);
        }
        if (m_tItem.count() > 0) std::this_thread::sleep_for(m_tItem);
        return size_t(nIndex) < m_Results.size() ? m_Results[size_t(nIndex)] : 0;
    }

    int32_t Runs(int32_t nIndex) const { return m_Runs[size_t(nIndex)].load(); }
    std::thread::id ThreadOf(int32_t nIndex) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads[size_t(nIndex)];
    }
    std::set<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::set<std::thread::id>(m_Threads.begin(), m_Threads.end());
    }
    std::vector<int32_t> Order() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Order;
    }
    int32_t OutOfRange() const { return m_nOutOfRange.load(); }

private:
    std::vector<std::atomic<int32_t>> m_Runs;
    std::mutex m_Mutex;
    std::vector<std::thread::id> m_Threads;
    std::vector<int32_t> m_Order;
    std::vector<int32_t> m_Results;
    milliseconds m_tItem;
    std::atomic<int32_t> m_nOutOfRange{0};
};

class ParallelForTest : public KernelTest {
protected:
    static TRef<IHyperThreadingOnSimpleThread> NewParallelFor() {
        TRef<IHyperThreadingOnSimpleThread> p;
        CreateInstanceById(p);
        return p;
    }
    // Run on a helper thread, bounded; the result of Run and, when asked, the calling thread.
    static int32_t RunBounded(IHyperThreadingOnSimpleThread* p, int32_t nCount, CItemRecorder* pItems,
                              int32_t nThreads, bool bWaitOnly, std::thread::id* pidCaller = nullptr) {
        int32_t nResult = 0;
        RunWithin("Run", [&] {
            if (pidCaller) *pidCaller = std::this_thread::get_id();
            nResult = p->Run(nCount, pItems, pItems, "ParallelTest", nThreads, bWaitOnly);
        });
        return nResult;
    }
};

TEST_F(ParallelForTest, ClassInformation) {
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    ASSERT_TRUE(p);
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 1145);
    EXPECT_STREQ(pInfo->GetClassName(), "HyperThreadingOnSimpleThread");
    EXPECT_EQ(pInfo->GetCreationId(), IID_HyperThreadingOnSimpleThread);
    EXPECT_EQ(QueryAs<IObject>(p.Get()), static_cast<IObject*>(p.Get()));
}

TEST_F(ParallelForTest, EveryIndexRunsExactlyOnceAcrossThreads) {
    struct SCase {
        const char* szWhat;
        int32_t nCount, nThreads;
        bool bWaitOnly;
    };
    const SCase kCases[] = {
        {"many items, four threads with the caller", 1000, 4, false},
        {"many items, three workers, caller waits", 1000, 3, true},
        {"more threads than items", 5, 16, false},
        {"one thread per item", 12, 0, false},
        {"the processor count", 200, -1, false},
    };
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CItemRecorder items(c.nCount, {}, milliseconds(c.nCount > 100 ? 0 : 5));
        EXPECT_EQ(RunBounded(p.Get(), c.nCount, &items, c.nThreads, c.bWaitOnly), 0);
        for (int32_t i = 0; i < c.nCount; ++i) ASSERT_EQ(items.Runs(i), 1) << "item " << i;
        EXPECT_EQ(items.OutOfRange(), 0);
    }
    // Items that take time spread over several threads.
    CItemRecorder slow(16, {}, milliseconds(20));
    EXPECT_EQ(RunBounded(p.Get(), 16, &slow, 4, false), 0);
    EXPECT_GE(slow.Threads().size(), 2u);
    EXPECT_LE(slow.Threads().size(), 4u);
}

TEST_F(ParallelForTest, ResultIsTheFirstFailureOrTheLastResult) {
    struct SCase {
        const char* szWhat;
        int32_t nCount;
        std::vector<int32_t> results;
        int32_t nExpected;
    };
    const SCase kCases[] = {
        {"first negative in index order", 4, {3, -7, 5, -2}, -7},
        {"no failure gives the last result", 3, {3, 4, 5}, 5},
        {"a failure in the last item", 3, {0, 0, -4}, -4},
        {"empty run", 0, {}, 0},
        // A negative count counts as 0.
        {"negative count", -5, {}, 0},
    };
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    for (const SCase& c : kCases) {
        for (int32_t nThreads : {1, 3}) {
            SCOPED_TRACE(std::string(c.szWhat) + ", threads " + std::to_string(nThreads));
            CItemRecorder items(c.nCount < 0 ? 0 : c.nCount, c.results, milliseconds(2));
            EXPECT_EQ(RunBounded(p.Get(), c.nCount, &items, nThreads, false), c.nExpected);
        }
    }
}

TEST_F(ParallelForTest, OneThreadRunsEverythingInOrderOnTheCaller) {
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    CItemRecorder items(6);
    std::thread::id idCaller;
    EXPECT_EQ(RunBounded(p.Get(), 6, &items, 1, false, &idCaller), 0);
    EXPECT_EQ(items.Order(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(items.Threads(), std::set<std::thread::id>{idCaller});
}

TEST_F(ParallelForTest, OneThreadPerItemLeavesTheCallerItemZero) {
    // Eight items, one thread each: seven workers take items 1 to 7; the caller runs item 0 and
    // then only waits.
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    CItemRecorder items(8, {}, milliseconds(20));
    std::thread::id idCaller;
    EXPECT_EQ(RunBounded(p.Get(), 8, &items, 0, false, &idCaller), 0);
    EXPECT_EQ(items.ThreadOf(0), idCaller);
    for (int32_t i = 1; i < 8; ++i) EXPECT_NE(items.ThreadOf(i), idCaller) << "item " << i;
}

TEST_F(ParallelForTest, WaitOnlyCallerRunsNothing) {
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    CItemRecorder items(5, {}, milliseconds(10));
    std::thread::id idCaller;
    EXPECT_EQ(RunBounded(p.Get(), 5, &items, 2, true, &idCaller), 0);
    const std::set<std::thread::id> threads = items.Threads();
    EXPECT_EQ(threads.count(idCaller), 0u);
    EXPECT_LE(threads.size(), 2u);
}

TEST_F(ParallelForTest, WorkersAreKeptBetweenRuns) {
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    std::set<std::thread::id> seen;
    for (int32_t nRun = 0; nRun < 5; ++nRun) {
        SCOPED_TRACE(nRun);
        CItemRecorder items(12, {}, milliseconds(5));
        EXPECT_EQ(RunBounded(p.Get(), 12, &items, 3, true), 0);
        for (const std::thread::id& id : items.Threads()) seen.insert(id);
    }
    EXPECT_LE(seen.size(), 3u) << "the same three workers serve every run";
}

TEST_F(ParallelForTest, NullCallbackFailsEveryItem) {
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    int32_t nResult = 0;
    RunWithin("Run", [&] { nResult = p->Run(4, nullptr, nullptr, nullptr, 2, false); });
    EXPECT_EQ(nResult, -1);
}

TEST_F(ParallelForTest, ThreadCountIsAtLeastOneAndStable) {
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    const int32_t nCount = p->GetThreadCount();
    EXPECT_GE(nCount, 1);
    EXPECT_EQ(p->GetThreadCount(), nCount);
}

TEST_F(ParallelForTest, ConcurrentRunsAreSerialised) {
    // Two callers share one object: the run lock lets one batch run at a time, and each caller
    // gets its own items' results.
    TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
    CItemRecorder first(40, std::vector<int32_t>(40, 1), milliseconds(1));
    CItemRecorder second(40, std::vector<int32_t>(40, 2), milliseconds(1));
    int32_t nFirst = 0;
    int32_t nSecond = 0;
    RunWithin("concurrent runs", [&] {
        std::thread a([&] { nFirst = p->Run(40, &first, &first, "A", 3, false); });
        nSecond = p->Run(40, &second, &second, "B", 3, false);
        a.join();
    });
    EXPECT_EQ(nSecond, 2);
    EXPECT_EQ(nFirst, 1);
    for (int32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(first.Runs(i), 1);
        EXPECT_EQ(second.Runs(i), 1);
    }
}

TEST_F(ParallelForTest, EmptyRunAndReleaseEndEveryWorker) {
    // The first thread object of a kernel starts "C2Kernel", whose parts stay: start it first.
    {
        TRef<ISimpleThreadOnThread> pWarm;
        CreateInstanceById(pWarm);
    }
    const int32_t nRefsBefore = m_Kernel.SettledRefCount();
    {
        TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
        CItemRecorder items(20, {}, milliseconds(1));
        EXPECT_EQ(RunBounded(p.Get(), 20, &items, 5, false), 0);
        // A run of nothing stops every worker; a later run makes them again.
        EXPECT_EQ(RunBounded(p.Get(), 0, &items, 5, false), 0);
        CItemRecorder again(20, {}, milliseconds(1));
        EXPECT_EQ(RunBounded(p.Get(), 20, &again, 5, false), 0);
        for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(again.Runs(i), 1);
        RunWithin("release", [&] { p = nullptr; });
    }
    EXPECT_EQ(m_Kernel.SettledRefCount(), nRefsBefore);
    // No worker thread is left for the kernel to wait for.
    EXPECT_EQ(m_Kernel.Shutdown(), 0);
}

}  // namespace

namespace {

// A thread object whose thread never starts, as when the system refuses another thread.
class CUnstartableThread final
    : public TObject<ISimpleThreadOnThread, TClassInfo<IID_SimpleThreadOnThread, 0, 90031>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_SimpleThreadOnThread:
            case IID_SimpleThread:
            case IID_SleepWaker:
            case IID_Object:
                return Iface<ISimpleThreadOnThread>();
            default:
                return ClassInfoFor(nId);
        }
    }
    int32_t Wake() override { return 0; }
    void GetWaker(ISleepWaker** ppOut) override { *ppOut = nullptr; }
    int32_t Start(ISimpleThreadCallback*, const char*) override { return XRES_FAIL; }
    int32_t WaitNextCall() override { return XRES_FAIL; }
    bool IsStopped() override { return false; }
};

}  // namespace

TEST_F(ParallelForTest, WorkersThatCannotStartLeaveTheItemsToTheCaller) {
    const PfnCreateClass pfnSaved = FindClassConstructor(IID_SimpleThreadOnThread, 0);
    ASSERT_TRUE(BindClassConstructor(IID_SimpleThreadOnThread, 0, &ConstructClass<CUnstartableThread>));
    {
        TRef<IHyperThreadingOnSimpleThread> p = NewParallelFor();
        ASSERT_TRUE(p);
        std::thread::id idCaller;
        CItemRecorder items(10);
        // Without its workers the run neither hangs nor drops an item: the caller runs them all.
        EXPECT_EQ(RunBounded(p.Get(), 10, &items, 4, false, &idCaller), 0);
        for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(items.Runs(i), 1) << "item " << i;
        EXPECT_EQ(items.Threads(), std::set<std::thread::id>{idCaller});
    }
    ASSERT_TRUE(BindClassConstructor(IID_SimpleThreadOnThread, 0, pfnSaved));
}

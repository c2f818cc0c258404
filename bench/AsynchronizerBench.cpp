// AsynchronizerBench.cpp: queued calls per second through the executor's pool against a plain
// std::thread + condition-variable queue doing the same work.
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/CoreRegistration.h"
#include "kernel/KernelRegistration.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/OrlimServices.h"

namespace {

// The executor belongs to a kernel: one for the whole run, built on first use (unless another
// benchmark built one already) and left to the end of the process.
class CBenchKernel {
public:
    CBenchKernel() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        g_pServices = &m_Services;
        m_Services.Init();
    }

private:
    COrlimServices m_Services;
};

IAsynchronizer* Executor() {
    static IAsynchronizer* s_pExecutor = [] {
        if (!g_pServices) new CBenchKernel();  // never destroyed: lives as long as the process
        TRef<IAsynchronizer> p;
        CreateInstanceById(p);
        return p.Detach();  // kept for the process
    }();
    return s_pExecutor;
}

// Both variants run their calls on this many worker threads.
constexpr unsigned kWorkers = 4;

// The threads that ran calls during one benchmark run: each counts itself once per run.
std::atomic<int32_t> g_nRun{0};
std::atomic<int32_t> g_nThreadsSeen{0};
thread_local int32_t t_nRunSeen = -1;

void NoteThread() {
    const int32_t nRun = g_nRun.load(std::memory_order_relaxed);
    if (t_nRunSeen != nRun) {
        t_nRunSeen = nRun;
        g_nThreadsSeen.fetch_add(1, std::memory_order_relaxed);
    }
}

void BeginRun() {
    g_nRun.fetch_add(1);
    g_nThreadsSeen.store(0);
}

// The work of one call in both variants: count it, and let the submitter see the batch end.
struct SBatch {
    std::atomic<int64_t> nDone{0};
};

void WaitForBatch(const SBatch& batch, int64_t nTarget) {
    while (batch.nDone.load(std::memory_order_acquire) < nTarget) std::this_thread::yield();
}

// Brings the executor's pool to kWorkers threads before anything is timed: kWorkers calls that
// each wait until all of them run at once, so the pool has to start a worker for each.
void StartExecutorWorkers(IAsynchronizer* pExecutor) {
    static bool s_bStarted = false;
    if (s_bStarted) return;
    s_bStarted = true;
    std::atomic<unsigned> nRunning{0};
    std::atomic<unsigned> nLeft{0};
    for (unsigned i = 0; i < kWorkers; ++i) {
        TRef<CPlainDelegate> pCall = MakeDelegate<void()>("Bench::Warm", nullptr, [&nRunning, &nLeft] {
            nRunning.fetch_add(1);
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (nRunning.load() < kWorkers && std::chrono::steady_clock::now() < tEnd) std::this_thread::yield();
            nLeft.fetch_add(1);
        });
        pExecutor->Asynchronize(nullptr, TRef<IDelegate>(pCall->AsDelegate()), 0, 3);
    }
    while (nLeft.load() < kWorkers) std::this_thread::yield();
}

// state.range(0) calls are queued, then the benchmark waits for all of them.
void BM_ExecutorQueuedCalls(benchmark::State& state) {
    IAsynchronizer* pExecutor = Executor();
    if (!pExecutor) {
        state.SkipWithError("no executor");
        return;
    }
    StartExecutorWorkers(pExecutor);
    BeginRun();
    const int64_t nBatch = state.range(0);
    SBatch batch;
    int64_t nTarget = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < nBatch; ++i) {
            TRef<CPlainDelegate> pCall = MakeDelegate<void()>("Bench::Call", nullptr, [&batch] {
                NoteThread();
                batch.nDone.fetch_add(1, std::memory_order_release);
            });
            pExecutor->Asynchronize(nullptr, TRef<IDelegate>(pCall->AsDelegate()), 0, 3);
        }
        nTarget += nBatch;
        WaitForBatch(batch, nTarget);
    }
    state.SetItemsProcessed(state.iterations() * nBatch);
    // The workers that ran calls: kWorkers unless the pool grew past its warm-up.
    state.counters["threads"] = double(g_nThreadsSeen.load());
}
BENCHMARK(BM_ExecutorQueuedCalls)->Arg(1)->Arg(1000)->UseRealTime();

// The baseline: a fixed set of std::thread workers (as many as the executor's pool uses) taking std::function calls
// from one mutex-guarded queue, woken through a condition variable.
class CPlainQueue {
public:
    explicit CPlainQueue(unsigned nThreads) {
        for (unsigned i = 0; i < nThreads; ++i) m_Workers.emplace_back([this] { Run(); });
    }
    ~CPlainQueue() {
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            m_bStop = true;
        }
        m_Ready.notify_all();
        for (std::thread& t : m_Workers) t.join();
    }
    void Post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            m_Calls.push_back(std::move(fn));
        }
        m_Ready.notify_one();
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(m_Mutex);
                m_Ready.wait(lock, [this] { return m_bStop || !m_Calls.empty(); });
                if (m_Calls.empty()) return;
                fn = std::move(m_Calls.front());
                m_Calls.pop_front();
            }
            fn();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Ready;
    std::deque<std::function<void()>> m_Calls;
    bool m_bStop = false;
    std::vector<std::thread> m_Workers;
};

void BM_PlainThreadQueueCalls(benchmark::State& state) {
    (void)Executor();  // the same memory manager serves both variants
    CPlainQueue queue(kWorkers);
    BeginRun();
    const int64_t nBatch = state.range(0);
    SBatch batch;
    int64_t nTarget = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < nBatch; ++i) {
            queue.Post([&batch] {
                NoteThread();
                batch.nDone.fetch_add(1, std::memory_order_release);
            });
        }
        nTarget += nBatch;
        WaitForBatch(batch, nTarget);
    }
    state.SetItemsProcessed(state.iterations() * nBatch);
    state.counters["threads"] = double(g_nThreadsSeen.load());
}
BENCHMARK(BM_PlainThreadQueueCalls)->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace

QF_BENCH_PAIR(BM_ExecutorQueuedCalls, BM_PlainThreadQueueCalls);

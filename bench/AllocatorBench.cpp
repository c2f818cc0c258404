// AllocatorBench.cpp: CMemoryManager against the runtime heap's malloc/free, and the critical
// section against std::recursive_mutex.
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/MemoryManager.h"
#include "platform/CriticalSection.h"

namespace {

// One manager for every benchmark and thread, as the kernel holds one for the whole process.
// Made before any benchmark runs: it sets the runtime heap's thresholds for the whole process,
// so malloc is measured under the same settings.
CMemoryManager& SharedManager() {
    static CMemoryManager* s_pManager = new CMemoryManager();  // lives as long as the process
    return *s_pManager;
}
[[maybe_unused]] const bool g_bManagerMade = (SharedManager(), true);

// Each iteration allocates a batch of blocks of sizes cycling through 16..512 bytes, then frees
// them in reverse order, so pops and pushes reach past the head of the free lists.
constexpr int kBatch = 64;
constexpr int kSizes[] = {16, 24, 40, 64, 100, 128, 200, 256, 384, 512};
constexpr int kSizeCount = int(sizeof(kSizes) / sizeof(kSizes[0]));

template <typename AllocFn, typename FreeFn>
void RunBatches(benchmark::State& state, AllocFn alloc, FreeFn release) {
    void* blocks[kBatch];
    int nFixed = int(state.range(0));  // 0: mixed sizes; otherwise one size
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = alloc(nFixed != 0 ? nFixed : kSizes[i % kSizeCount]);
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (int i = kBatch - 1; i >= 0; --i) release(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MemoryManager(benchmark::State& state) {
    CMemoryManager& manager = SharedManager();
    RunBatches(state, [&manager](int n) { return manager.Alloc(n); }, [&manager](void* p) { manager.Free(p); });
}

void BM_Malloc(benchmark::State& state) {
    RunBatches(state, [](int n) { return std::malloc(size_t(n)); }, [](void* p) { std::free(p); });
}

// Large blocks: a buffer that grows from 64 KB to 1 MB by doubling, written once at each size
// (as a growing table or stream buffer is) and freed before the next size.
template <typename AllocFn, typename FreeFn>
void RunGrowth(benchmark::State& state, AllocFn alloc, FreeFn release) {
    int64_t nItems = 0;
    for (auto _ : state) {
        for (int n = 64 << 10; n <= (1 << 20); n *= 2) {
            char* p = static_cast<char*>(alloc(n));
            std::memset(p, 0x5A, size_t(n));
            benchmark::DoNotOptimize(p);
            release(p);
            ++nItems;
        }
    }
    state.SetItemsProcessed(nItems);
}

void BM_MemoryManagerLarge(benchmark::State& state) {
    CMemoryManager& manager = SharedManager();
    RunGrowth(state, [&manager](int n) { return manager.Alloc(n); }, [&manager](void* p) { manager.Free(p); });
}

void BM_MallocLarge(benchmark::State& state) {
    RunGrowth(state, [](int n) { return std::malloc(size_t(n)); }, [](void* p) { std::free(p); });
}

// A lock every thread takes for a short section (a few counter updates), entered twice as the
// program's nested component calls do.
constexpr int kSectionWork = 4;

template <typename Lock>
void RunContended(benchmark::State& state, Lock& lock, int64_t* pCounters) {
    for (auto _ : state) {
        lock.lock();
        lock.lock();
        for (int i = 0; i < kSectionWork; ++i) pCounters[i] += 1;
        lock.unlock();
        lock.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

// CCriticalSection under the names std::recursive_mutex uses, so both run the same loop.
struct CSectionAdapter {
    CCriticalSection cs;
    void lock() { cs.Enter(); }
    void unlock() { cs.Leave(); }
};

CSectionAdapter g_section;
std::recursive_mutex g_mutex;
alignas(64) int64_t g_sectionCounters[kSectionWork];
alignas(64) int64_t g_mutexCounters[kSectionWork];

void BM_CriticalSection(benchmark::State& state) { RunContended(state, g_section, g_sectionCounters); }
void BM_RecursiveMutex(benchmark::State& state) { RunContended(state, g_mutex, g_mutexCounters); }

}  // namespace

// Arg 0 is the mixed 16..512 workload; the others a single block size.
BENCHMARK(BM_MemoryManager)->Arg(0)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_Malloc)->Arg(0)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_MemoryManager)->Arg(0)->Arg(64)->Arg(512)->Threads(4);
BENCHMARK(BM_Malloc)->Arg(0)->Arg(64)->Arg(512)->Threads(4);
QF_BENCH_PAIR(BM_MemoryManager, BM_Malloc);

BENCHMARK(BM_MemoryManagerLarge);
BENCHMARK(BM_MallocLarge);
BENCHMARK(BM_MemoryManagerLarge)->Threads(4);
BENCHMARK(BM_MallocLarge)->Threads(4);
QF_BENCH_PAIR(BM_MemoryManagerLarge, BM_MallocLarge);

BENCHMARK(BM_CriticalSection)->Threads(1)->Threads(4);
BENCHMARK(BM_RecursiveMutex)->Threads(1)->Threads(4);
QF_BENCH_PAIR(BM_CriticalSection, BM_RecursiveMutex);

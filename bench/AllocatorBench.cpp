// AllocatorBench.cpp: CMemoryManager Alloc/Free against the runtime heap's malloc/free on small blocks.
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <cstdlib>

#include "kernel/MemoryManager.h"

namespace {

// One manager for every benchmark and thread, as the kernel holds one for the whole process.
CMemoryManager& SharedManager() {
    static CMemoryManager* s_pManager = new CMemoryManager();  // lives as long as the process
    return *s_pManager;
}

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

}  // namespace

// Arg 0 is the mixed 16..512 workload; the others a single block size.
BENCHMARK(BM_MemoryManager)->Arg(0)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_Malloc)->Arg(0)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_MemoryManager)->Arg(0)->Arg(64)->Threads(4);
BENCHMARK(BM_Malloc)->Arg(0)->Arg(64)->Threads(4);

QF_BENCH_PAIR(BM_MemoryManager, BM_Malloc);

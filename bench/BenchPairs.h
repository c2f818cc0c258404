// BenchPairs.h: names a benchmark of ours and the peer's benchmark of the same work, so the
// benchmark runner prints both figures and their ratio at the end of the run.
#pragma once

namespace bench {

// Records that szOurs and szPeer measure the same work. Runs pair up by the part of their name
// after the function name (arguments, thread counts), so "BM_A/64/threads:4" meets "BM_B/64/threads:4".
bool RegisterPair(const char* szOurs, const char* szPeer);

}  // namespace bench

// Declares a pair at namespace scope: QF_BENCH_PAIR(BM_MemoryManager, BM_Malloc);
#define QF_BENCH_PAIR_CAT2(a, b) a##b
#define QF_BENCH_PAIR_CAT(a, b) QF_BENCH_PAIR_CAT2(a, b)
#define QF_BENCH_PAIR(ours, peer) \
    [[maybe_unused]] static const bool QF_BENCH_PAIR_CAT(g_bPair, __LINE__) = bench::RegisterPair(#ours, #peer)

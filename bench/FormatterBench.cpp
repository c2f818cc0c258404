// FormatterBench.cpp: the string builder's formatter against snprintf on the same inputs.
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <cstdio>

#include "kernel/StringBuilder.h"

namespace {

// Every pair formats the same values with the same directives; the builder writes UTF-16, snprintf
// bytes. Fixed-buffer rows never allocate on either side; the growable row reuses one builder, as
// a component that formats into a member does.

void BM_FormatterIntegers(benchmark::State& state) {
    char16_t rgBuffer[256];
    CStringBuilder builder;
    builder.Init(nullptr, rgBuffer, 256);
    int32_t n = 0;
    for (auto _ : state) {
        builder.Format(u"%d %5d %-8x %lli %05u", n, -n, unsigned(n) * 2654435761u, -int64_t(n) * 1000003, unsigned(n));
        benchmark::DoNotOptimize(rgBuffer);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfIntegers(benchmark::State& state) {
    char szBuffer[256];
    int32_t n = 0;
    for (auto _ : state) {
        std::snprintf(szBuffer, sizeof(szBuffer), "%d %5d %-8x %lli %05u", n, -n, unsigned(n) * 2654435761u,
                      static_cast<long long>(-int64_t(n) * 1000003), unsigned(n));
        benchmark::DoNotOptimize(szBuffer);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FormatterText(benchmark::State& state) {
    char16_t rgBuffer[256];
    CStringBuilder builder;
    builder.Init(nullptr, rgBuffer, 256);
    for (auto _ : state) {
        builder.Format(u"GET %s HTTP/1.1 host=%ls [%-12s] status %d", "/index.html", u"example.test", "ok", 200);
        benchmark::DoNotOptimize(rgBuffer);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfText(benchmark::State& state) {
    char szBuffer[256];
    for (auto _ : state) {
        std::snprintf(szBuffer, sizeof(szBuffer), "GET %s HTTP/1.1 host=%s [%-12s] status %d", "/index.html",
                      "example.test", "ok", 200);
        benchmark::DoNotOptimize(szBuffer);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FormatterGrowable(benchmark::State& state) {
    CStringBuilder builder;
    int32_t n = 0;
    for (auto _ : state) {
        builder.Format(u"item %d of %d: %ls", n, 1000, u"name");
        benchmark::DoNotOptimize(builder.GetChars());
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfGrowableEquivalent(benchmark::State& state) {
    char szBuffer[128];
    int32_t n = 0;
    for (auto _ : state) {
        std::snprintf(szBuffer, sizeof(szBuffer), "item %d of %d: %s", n, 1000, "name");
        benchmark::DoNotOptimize(szBuffer);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FormatterIntegers);
BENCHMARK(BM_SnprintfIntegers);
BENCHMARK(BM_FormatterText);
BENCHMARK(BM_SnprintfText);
BENCHMARK(BM_FormatterGrowable);
BENCHMARK(BM_SnprintfGrowableEquivalent);

QF_BENCH_PAIR(BM_FormatterIntegers, BM_SnprintfIntegers);
QF_BENCH_PAIR(BM_FormatterText, BM_SnprintfText);
QF_BENCH_PAIR(BM_FormatterGrowable, BM_SnprintfGrowableEquivalent);

// HeapTuningTest.cpp: a freed large block's pages are used again instead of being mapped afresh.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#include "platform/HeapTuning.h"

namespace {

long MinorFaultsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Allocates nBytes, writes every page, frees it; returns the page faults that took.
long FaultsOfOneUse(size_t nBytes) {
    const long nBefore = MinorFaultsOfThisThread();
    void* p = std::malloc(nBytes);
    if (!p) return -1;
    std::memset(p, 0x5A, nBytes);
    // Keeps the compiler from dropping the allocation, the writes and the free as unused.
    asm volatile("" : : "r"(p) : "memory");
    std::free(p);
    return MinorFaultsOfThisThread() - nBefore;
}

}  // namespace

TEST(HeapTuningTest, AppliesOnceAndStays) {
    const bool bTuned = TuneRuntimeHeap();
    EXPECT_EQ(bTuned, TuneRuntimeHeap());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's allocator may refuse the settings; the runtime heap takes them.)
    EXPECT_TRUE(bTuned);
#endif
}

TEST(HeapTuningTest, GrowingBuffersReuseFreedPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for the runtime heap";
#endif
    ASSERT_TRUE(TuneRuntimeHeap());
    // A buffer that doubles from 256 KB to 8 MB, as a growing table does, twice over. The first
    // pass may fault its pages in; the second must find them kept (untuned, every block above
    // the heap's own threshold is mapped afresh and faults all its pages again).
    long nFirst = 0;
    for (size_t n = 256 << 10; n <= (8u << 20); n *= 2) nFirst += FaultsOfOneUse(n);
    long nSecond = 0;
    size_t nPages = 0;
    for (size_t n = 256 << 10; n <= (8u << 20); n *= 2) {
        nSecond += FaultsOfOneUse(n);
        nPages += n / 4096;
    }
    ASSERT_GE(nFirst, 0);
    ASSERT_GE(nSecond, 0);
    EXPECT_LT(nSecond, long(nPages / 10)) << "first pass " << nFirst << " faults over " << nPages << " pages";
}

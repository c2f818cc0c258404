// MemoryManagerCacheTest.cpp: the memory manager's per-thread stacks: order of reuse, blocks that
// cross threads, stacks of ended threads, and counters summed over threads.
#include "kernel/MemoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/AutoResetEvent.h"
#include "platform/XResult.h"

namespace {

#if defined(QUENFOLD_RUNTIME_ALLOCATOR) && QUENFOLD_RUNTIME_ALLOCATOR
constexpr bool kRuntimeAllocatorOnly = true;
#else
constexpr bool kRuntimeAllocatorOnly = false;
#endif

#define SKIP_WITHOUT_POOLS()                                                        \
    do {                                                                            \
        if (kRuntimeAllocatorOnly) GTEST_SKIP() << "every block is a heap block";   \
    } while (0)

std::vector<std::string> StatisticsLines(CMemoryManager& manager, bool bPerClass, int32_t nElapsedMs = 1000) {
    std::vector<char16_t> buffer(8192, u'#');
    manager.FormatStatistics(buffer.data(), int32_t(buffer.size()), nElapsedMs, bPerClass);
    std::string text;
    for (const char16_t* p = buffer.data(); *p; ++p) text += char(*p);
    std::vector<std::string> lines;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = text.find("\r\n", nStart)) != std::string::npos; nStart = nEnd + 2) {
        lines.push_back(text.substr(nStart, nEnd - nStart));
    }
    return lines;
}

// The chunk count of class nClass from its statistics line (0 without a banks part).
int ChunksOfClass(CMemoryManager& manager, int32_t nClass) {
    const std::string line = StatisticsLines(manager, true)[size_t(nClass) + 1];
    const size_t nAt = line.find(", banks: ");
    return nAt == std::string::npos ? 0 : std::stoi(line.substr(nAt + 9));
}

// Runs fn on a thread of its own to its end (its stacks handed back by then).
template <typename Fn>
void RunOnThread(Fn fn) {
    std::thread t(fn);
    t.join();
}

}  // namespace

TEST(MemoryManagerCacheTest, OneThreadSeesOneLifoListAcrossDrains) {
    SKIP_WITHOUT_POOLS();
    CMemoryManager manager;
    // Far more frees than a stack holds, so the oldest blocks move to the pool several times; the
    // allocations after must still come back newest first, as from one free list.
    const int32_t nCount = 5 * CMemoryManager::CacheCapacity(3) + 7;
    std::vector<void*> blocks;
    for (int32_t i = 0; i < nCount; ++i) blocks.push_back(manager.Alloc(50));  // class 3 (64)
    for (void* p : blocks) manager.Free(p);
    EXPECT_LE(manager.CachedBlocksOfThisThread(3), CMemoryManager::CacheCapacity(3));
    for (int32_t i = nCount - 1; i >= 0; --i) {
        void* p = manager.Alloc(50);
        ASSERT_EQ(p, blocks[size_t(i)]) << "allocation " << nCount - 1 - i;
    }
    for (void* p : blocks) manager.Free(p);
}

TEST(MemoryManagerCacheTest, FreedBlocksComeBackBeforeANewChunk) {
    SKIP_WITHOUT_POOLS();
    CMemoryManager manager;
    // The 64-byte pool's first chunk holds 160 blocks; using them all, freeing them and using them
    // again must not take a second chunk.
    std::vector<void*> blocks;
    for (int i = 0; i < 160; ++i) blocks.push_back(manager.Alloc(56));
    EXPECT_EQ(ChunksOfClass(manager, 3), 1);
    for (void* p : blocks) manager.Free(p);
    for (void*& p : blocks) p = manager.Alloc(56);
    EXPECT_EQ(ChunksOfClass(manager, 3), 1);
    EXPECT_NE(manager.Alloc(56), nullptr);  // the 161st in use takes the second
    EXPECT_EQ(ChunksOfClass(manager, 3), 2);
}

TEST(MemoryManagerCacheTest, BlocksFreedOnAnotherThreadAreUsedAgain) {
    SKIP_WITHOUT_POOLS();
    CMemoryManager manager;
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) blocks.push_back(manager.Alloc(100));  // class 5 (128)
    const std::set<void*> seen(blocks.begin(), blocks.end());
    const int nChunks = ChunksOfClass(manager, 5);
    EXPECT_EQ(manager.GetBlocksInUse(), 1000);
    // Another thread frees them all and ends: its stack goes back to the pool.
    RunOnThread([&] {
        for (void* p : blocks) manager.Free(p);
        EXPECT_LE(manager.CachedBlocksOfThisThread(5), CMemoryManager::CacheCapacity(5));
    });
    EXPECT_EQ(manager.GetBlocksInUse(), 0);
    EXPECT_EQ(manager.GetBytesInUse(), 0);
    // This thread gets them back and no new chunk is taken. Its own stack comes first: it may
    // still hold blocks of its last refill that were never handed out.
    const int32_t nOwnStack = manager.CachedBlocksOfThisThread(5);
    int nReused = 0;
    for (void*& p : blocks) {
        p = manager.Alloc(100);
        nReused += int(seen.count(p));
    }
    EXPECT_EQ(nReused, 1000 - nOwnStack);
    EXPECT_EQ(ChunksOfClass(manager, 5), nChunks);
    for (void* p : blocks) manager.Free(p);
}

TEST(MemoryManagerCacheTest, EndingThreadReturnsItsStackToThePoolFront) {
    SKIP_WITHOUT_POOLS();
    CMemoryManager manager;
    std::vector<void*> freedThere;
    RunOnThread([&] {
        for (int i = 0; i < 10; ++i) freedThere.push_back(manager.Alloc(40));  // class 2 (48)
        for (void* p : freedThere) manager.Free(p);
        // The ten freed, on top of what is left of the batch the first allocation took.
        EXPECT_GE(manager.CachedBlocksOfThisThread(2), 10);
    });
    EXPECT_EQ(manager.CachedBlocksOfThisThread(2), 0);
    // The ended thread's blocks are the first the pool hands out, newest first.
    for (int i = 9; i >= 0; --i) EXPECT_EQ(manager.Alloc(40), freedThere[size_t(i)]) << i;
    EXPECT_EQ(ChunksOfClass(manager, 2), 1);
    EXPECT_EQ(manager.GetBlocksInUse(), 10);
}

TEST(MemoryManagerCacheTest, StatisticsSumThreadsAndResetOnce) {
    CMemoryManager manager;
    constexpr int kThreads = 4;
    constexpr int kKept = 5;     // blocks each thread leaves in use
    constexpr int kRounds = 50;  // alloc and free pairs each thread makes besides
    std::vector<void*> kept[kThreads];
    CAutoResetEvent ready[kThreads];
    CAutoResetEvent finish;
    std::atomic<int> nFinish{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) manager.Free(manager.Alloc(92));  // 100 bytes each
            for (int i = 0; i < kKept; ++i) kept[t].push_back(manager.Alloc(92));
            (void)ready[t].Set();
            // Stay alive until the first figures are read, so live threads are summed.
            while (nFinish.load() == 0) (void)finish.Wait(100);
        });
    }
    for (CAutoResetEvent& event : ready) ASSERT_EQ(XRES_OK, event.Wait(10000));
    // 4 x (50 pairs + 5 allocations) = 420 operations of 100 bytes (42000 bytes: 41K); 20 blocks in use.
    std::vector<std::string> lines = StatisticsLines(manager, true);
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[0].substr(0, lines[0].find(", copy")), "n:20/20(420/s), size:2000/2000(41KB/s)");
    const size_t nLine = kRuntimeAllocatorOnly ? 20 : 6;  // 100 bytes: class 5 (128) or the heap
    EXPECT_NE(lines[nLine].find(" n:20/20(420/s), size:2000/2000(41KB/s)"), std::string::npos) << lines[nLine];
    EXPECT_EQ(manager.GetBlocksInUse(), 20);
    EXPECT_EQ(manager.GetBytesInUse(), 2000);

    nFinish = 1;
    (void)finish.Set();
    for (std::thread& t : threads) t.join();
    // The ended threads' counts stay; nothing happened since the last text.
    lines = StatisticsLines(manager, true);
    EXPECT_EQ(lines[0].substr(0, lines[0].find(", copy")), "n:20/20(0/s), size:2000/2000(0B/s)");
    EXPECT_NE(lines[nLine].find(" n:20/20(0/s), size:2000/2000(0B/s)"), std::string::npos) << lines[nLine];

    // Freed here: counted once, on this thread, against the ended threads' allocations.
    for (std::vector<void*>& blocks : kept) {
        for (void* p : blocks) manager.Free(p);
    }
    lines = StatisticsLines(manager, false);
    EXPECT_EQ(lines[0].substr(0, lines[0].find(", copy")), "n:0/20(20/s), size:0/2000(2000B/s)");
    EXPECT_EQ(manager.GetBlocksInUse(), 0);
}

TEST(MemoryManagerCacheTest, PeakOfOneBusyThreadIsExact) {
    CMemoryManager manager;
    // This thread holds 3 blocks throughout; another thread rises to 10 more and falls back.
    void* held[3];
    for (void*& p : held) p = manager.Alloc(92);
    RunOnThread([&] {
        void* blocks[10];
        for (void*& p : blocks) p = manager.Alloc(92);
        for (void* p : blocks) manager.Free(p);
    });
    EXPECT_EQ(manager.GetPeakBytes(), 1300);
    const std::vector<std::string> lines = StatisticsLines(manager, false);
    EXPECT_EQ(lines[0].substr(0, lines[0].find("(")), "n:3/13");
    EXPECT_NE(lines[0].find("size:300/1300("), std::string::npos) << lines[0];
    for (void* p : held) manager.Free(p);
    EXPECT_EQ(manager.GetPeakBytes(), 1300);
}

TEST(MemoryManagerCacheTest, ReallocCopiesAreSummedOverThreads) {
    CMemoryManager manager;
    for (int t = 0; t < 3; ++t) {
        RunOnThread([&] {
            void* p = manager.Alloc(40);
            p = manager.Realloc(p, 4000, true);  // copies 40 bytes
            manager.Free(p);
        });
    }
    std::vector<std::string> lines = StatisticsLines(manager, false);
    EXPECT_NE(lines[0].find(", copy: 120B/s,"), std::string::npos) << lines[0];
    lines = StatisticsLines(manager, false);
    EXPECT_NE(lines[0].find(", copy: 0B/s,"), std::string::npos) << lines[0];
}

TEST(MemoryManagerCacheTest, ThreadOutlivingItsManagerEndsCleanly) {
    // A thread caches blocks of a manager that is then destroyed; the thread goes on with a new
    // manager (possibly at the same address) and ends without touching the old one.
    auto pOld = std::make_unique<CMemoryManager>();
    CAutoResetEvent used, destroyed, usedNew;
    std::unique_ptr<CMemoryManager> pNew;
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i) pOld->Free(pOld->Alloc(30));
        (void)used.Set();
        if (destroyed.Wait(10000) != XRES_OK) return;
        void* p = pNew->Alloc(30);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(pNew->GetBlocksInUse(), 1);
        pNew->Free(p);
        (void)usedNew.Set();
    });
    ASSERT_EQ(XRES_OK, used.Wait(10000));
    pOld.reset();
    pNew = std::make_unique<CMemoryManager>();
    (void)destroyed.Set();
    ASSERT_EQ(XRES_OK, usedNew.Wait(10000));
    worker.join();
    EXPECT_EQ(pNew->GetBlocksInUse(), 0);
    EXPECT_EQ(StatisticsLines(*pNew, false)[0].substr(0, 12), "n:0/1(2/s), ");
}

TEST(MemoryManagerCacheTest, StacksStayWithinTheirBound) {
    SKIP_WITHOUT_POOLS();
    CMemoryManager manager;
    for (int32_t nClass : {0, 9, 18}) {
        SCOPED_TRACE(nClass);
        const int32_t nSize = (nClass == 0 ? 24 : nClass == 9 ? 512 : 12288) - 8;
        std::vector<void*> blocks;
        for (int i = 0; i < 300; ++i) blocks.push_back(manager.Alloc(nSize));
        for (void* p : blocks) manager.Free(p);
        EXPECT_GT(manager.CachedBlocksOfThisThread(nClass), 0);
        EXPECT_LE(manager.CachedBlocksOfThisThread(nClass), CMemoryManager::CacheCapacity(nClass));
        // At most 32 KB of blocks wait on one stack (small classes: at most 128 blocks).
        EXPECT_LE(int64_t(CMemoryManager::CacheCapacity(nClass)) * (nSize + 8), 32768);
    }
    EXPECT_EQ(CMemoryManager::CacheCapacity(kHeapClass), 0);
}

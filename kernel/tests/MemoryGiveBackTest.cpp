// MemoryGiveBackTest.cpp: what the memory manager gives back to the system after a large release:
// a pool's chunks none of whose blocks is in use, whole pages of free blocks (whose blocks then
// serve again as fresh ones), the tick that does it once enough has been freed; and the thread's
// own count of what it holds.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kernel/MemoryManager.h"
#include "platform/HeapTuning.h"

namespace {

#if defined(QUENFOLD_RUNTIME_ALLOCATOR) && QUENFOLD_RUNTIME_ALLOCATOR
constexpr bool kRuntimeAllocatorOnly = true;
#else
constexpr bool kRuntimeAllocatorOnly = false;
#endif

// A chunk source over the runtime heap that may take chunks back (bTakesBack) and records what it
// gave and took. Chunks start 8 bytes past a 16-byte boundary, as the manager's do.
class CChunkSource final : public IChunkSource {
public:
    explicit CChunkSource(bool bTakesBack) : m_bTakesBack(bTakesBack) {}
    ~CChunkSource() {
        for (char* p : m_held) std::free(p - 8);
    }
    void* AllocChunk(int32_t nBytes) override {
        m_requests.push_back(nBytes);
        char* pBase = static_cast<char*>(std::aligned_alloc(16, size_t(nBytes) + 16));
        if (!pBase) return nullptr;
        m_held.insert(pBase + 8);
        return pBase + 8;
    }
    bool FreeChunk(void* pChunk, int32_t nBytes) override {
        if (!m_bTakesBack) return false;
        m_taken.push_back(nBytes);
        m_held.erase(static_cast<char*>(pChunk));
        std::free(static_cast<char*>(pChunk) - 8);
        return true;
    }
    std::vector<int32_t> m_requests;
    std::vector<int32_t> m_taken;
    std::set<char*> m_held;

private:
    bool m_bTakesBack;
};

// True when the page holding p is resident.
bool Resident(const void* p) {
    const uintptr_t nPage = uintptr_t(sysconf(_SC_PAGESIZE));
    void* pPage = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(nPage - 1));
    unsigned char nState = 0;
    return mincore(pPage, nPage, &nState) == 0 && (nState & 1) != 0;
}

int64_t ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    int64_t nSize = 0, nResident = 0;
    if (!(in >> nSize >> nResident)) return 0;
    return nResident * int64_t(sysconf(_SC_PAGESIZE));
}

int64_t ChunkBytes(CBlockPool& pool) {
    SAllocatorStatistics stats;
    pool.GetStatistics(stats);
    return stats.nBytes;
}

}  // namespace

TEST(MemoryGiveBackTest, APoolGivesBackTheChunksWithNoBlockInUse) {
    CChunkSource source(true);
    CBlockPool pool;
    pool.SetBlockSize(256);
    pool.SetChunkSource(&source);
    std::vector<void*> blocks;
    for (int32_t i = 0; i < 2000; ++i) blocks.push_back(pool.Alloc(256));
    ASSERT_EQ(6u, source.m_requests.size());  // 40, 80, 160, 320, 640 and 1280 blocks
    const int64_t nHeld = ChunkBytes(pool);
    // One block still in use keeps its chunk; the others go back whole.
    for (size_t i = 1; i < blocks.size(); ++i) pool.Free(blocks[i]);
    EXPECT_EQ(1999, pool.GetFreeListBlocks());
    const int64_t nGivenBack = pool.GiveBackFreeMemory(4096);
    EXPECT_EQ(5u, source.m_taken.size());
    EXPECT_EQ(40 * 256, ChunkBytes(pool));  // the first chunk, which holds the block in use
    EXPECT_GE(nGivenBack, nHeld - 40 * 256);
    // The first chunk's 39 free blocks cover a whole page: they serve again as fresh blocks.
    EXPECT_EQ(0, pool.GetFreeListBlocks());
    // The pool serves on: its free blocks first, then a new chunk, which grows from the size of
    // the chunks it kept rather than from the largest it ever had.
    std::set<void*> again;
    for (int32_t i = 0; i < 39; ++i) again.insert(pool.Alloc(256));
    EXPECT_EQ(39u, again.size());
    EXPECT_EQ(0u, again.count(blocks[0]));
    EXPECT_EQ(6u, source.m_requests.size());
    EXPECT_NE(nullptr, pool.Alloc(256));
    ASSERT_EQ(7u, source.m_requests.size());
    EXPECT_EQ(80 * 256, source.m_requests.back());
    // A pool that holds less than a stretch worth giving back free changes nothing, even with a
    // chunk all free.
    for (void* p : again) pool.Free(p);
    pool.Free(blocks[0]);
    EXPECT_EQ(0, pool.GiveBackFreeMemory(4096));
    EXPECT_EQ(120 * 256, ChunkBytes(pool));
    EXPECT_EQ(40, pool.GetFreeListBlocks());
}

TEST(MemoryGiveBackTest, WholePagesOfFreeBlocksGoBackAndServeAgainAsFreshBlocks) {
    // A source that keeps its chunks: the pool gives back pages only.
    struct SCase {
        int32_t nKeepEvery;  // every n-th block stays in use
        bool bPagesGoBack;   // the stretches between them cover a whole page or more
    } const cases[] = {
        {1000, true},
        // 39 free blocks between two in use: 9,984 bytes, which cover one or two whole pages
        // wherever they start. Such stretches are what a burst of work leaves free around the
        // blocks that outlive it, and their pages are most of what it leaves resident.
        {40, true},
        {10, false},  // 2,304 bytes: no whole page
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nKeepEvery);
        CChunkSource source(false);
        CBlockPool pool;
        pool.SetBlockSize(256);
        pool.SetChunkSource(&source);
        std::vector<char*> blocks;
        for (int32_t i = 0; i < 2520; ++i) blocks.push_back(static_cast<char*>(pool.Alloc(256)));  // six chunks, full
        ASSERT_EQ(6u, source.m_requests.size());
        for (char* p : blocks) std::memset(p, 0x5A, 256);
        std::set<char*> kept;
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (i % size_t(c.nKeepEvery) == 0) {
                kept.insert(blocks[i]);
            } else {
                pool.Free(blocks[i]);
            }
        }
        const int64_t nFree = pool.GetFreeListBlocks();
        const int64_t nChunkBytes = ChunkBytes(pool);
        char* pMiddle = blocks[c.nKeepEvery / 2 + 2000];  // inside a stretch of the last chunk
        const int64_t nGivenBack = pool.GiveBackFreeMemory(4096);
        EXPECT_EQ(nChunkBytes, ChunkBytes(pool));  // chunks the source does not take back stay
        EXPECT_TRUE(source.m_taken.empty());
        if (c.bPagesGoBack) {
            EXPECT_GT(nGivenBack, nChunkBytes / 4);  // a page of each stretch at least
            EXPECT_LT(pool.GetFreeListBlocks(), nFree);  // the stretches' blocks are fresh blocks now
            EXPECT_FALSE(Resident(pMiddle));
        } else {
            EXPECT_EQ(0, nGivenBack);
            EXPECT_EQ(nFree, pool.GetFreeListBlocks());
            EXPECT_TRUE(Resident(pMiddle));
        }
        // Every free block serves again, once, before the pool grows: none of them is one in use.
        std::set<char*> again;
        for (int64_t i = 0; i < nFree; ++i) {
            char* p = static_cast<char*>(pool.Alloc(256));
            ASSERT_NE(nullptr, p);
            std::memset(p, 0x33, 256);  // its page comes back as it is touched
            again.insert(p);
        }
        EXPECT_EQ(size_t(nFree), again.size());
        for (char* p : kept) EXPECT_EQ(0u, again.count(p));
        for (char* p : kept) EXPECT_EQ(0x5A, static_cast<unsigned char>(p[255]));  // untouched by the give-back
        EXPECT_EQ(6u, source.m_requests.size());
        EXPECT_NE(nullptr, pool.Alloc(256));
        EXPECT_EQ(7u, source.m_requests.size());
    }
}

TEST(MemoryGiveBackTest, TheManagerGivesBackResidentMemoryAfterALargeRelease) {
    if (kRuntimeAllocatorOnly) GTEST_SKIP() << "every block is a heap block";
    CMemoryManager manager;
    // 64 MiB of element-sized blocks, written, then freed.
    std::vector<void*> blocks;
    for (int32_t i = 0; i < (64 << 20) / 240; ++i) {
        void* p = manager.Alloc(232);
        ASSERT_NE(nullptr, p);
        std::memset(p, 1, 232);
        blocks.push_back(p);
    }
    for (void* p : blocks) (void)manager.Free(p);
    const int64_t nFreeHeld = manager.GetFreeHeldBytes();
    EXPECT_GE(nFreeHeld, int64_t(56) << 20);
    const int64_t nResident = ResidentBytes();
    // The tick gives it back: more than the threshold has been freed since the last give-back.
    EXPECT_TRUE(manager.OnTick());
    const int64_t nGivenBack = nResident - ResidentBytes();
    std::printf("given back: %lld MiB of %lld MiB held free\n", (long long)(nGivenBack >> 20), (long long)(nFreeHeld >> 20));
    EXPECT_GE(nGivenBack, int64_t(48) << 20);
    // Nothing more was freed: the next tick leaves things as they are, and the memory serves again.
    EXPECT_FALSE(manager.OnTick());
    void* p = manager.Alloc(232);
    ASSERT_NE(nullptr, p);
    std::memset(p, 2, 232);
    (void)manager.Free(p);
}

// Large work that comes twice, each time between two ticks (the second, say, on a busy machine
// where the first tick after the first piece fell between the two): the second takes the memory
// that the first tick gave back and touches it again, as heap blocks or as the pools' chunks. The
// free memory it leaves is no more than what the first left (the heap counts pages given back as
// free all the same, and a chunk's bytes only move from the heap's free space to the pool's), and
// yet the next tick gives those pages back again.
TEST(MemoryGiveBackTest, MemoryUsedAgainAfterAGiveBackGoesBackAtTheNextTick) {
    if (kRuntimeAllocatorOnly) GTEST_SKIP() << "every block is a heap block";
    ASSERT_TRUE(TuneRuntimeHeap());
    struct SCase {
        const char* szWhat;
        int32_t nBlock;
    } const kCases[] = {
        {"heap blocks", 256 << 10},  // far above the largest pool block
        {"pool blocks", 232},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CMemoryManager manager;
        (void)manager.OnTick();  // whatever the process held free before this test counts from here
        const int32_t nBlocks = int32_t((int64_t(48) << 20) / c.nBlock);
        // A block that stays, allocated after the first piece's blocks: what they leave free lies
        // inside the heap (as it does among a process's other blocks), not at its top.
        void* pStays = nullptr;
        // Allocates nBlocks, writes them, frees them; rSample gets the middle of some 200 of them.
        const int32_t nStep = std::max(1, nBlocks / 200);
        auto Work = [&](std::vector<char*>& rSample) {
            std::vector<void*> blocks;
            for (int32_t i = 0; i < nBlocks; ++i) {
                void* p = manager.Alloc(c.nBlock);
                ASSERT_NE(nullptr, p);
                std::memset(p, 1 + i % 100, size_t(c.nBlock));
                blocks.push_back(p);
                if (i % nStep == 0) rSample.push_back(static_cast<char*>(p) + c.nBlock / 2);
            }
            if (!pStays) pStays = manager.Alloc(256 << 10);
            ASSERT_NE(nullptr, pStays);
            for (void* p : blocks) (void)manager.Free(p);
        };
        auto StillResident = [](const std::vector<char*>& sample) {
            return int32_t(std::count_if(sample.begin(), sample.end(), [](char* p) { return Resident(p); }));
        };
        for (const char* szRound : {"the first piece of work", "the same work again"}) {
            SCOPED_TRACE(szRound);
            std::vector<char*> sample;
            Work(sample);
            if (HasFatalFailure()) return;
            EXPECT_GT(StillResident(sample), int32_t(sample.size()) / 2);  // freed, but held
            EXPECT_TRUE(manager.OnTick());
            // A page may serve again meanwhile, for the scratch of the give-back.
            EXPECT_LE(StillResident(sample), int32_t(sample.size()) / 50) << "of " << sample.size();
            EXPECT_FALSE(manager.OnTick());  // nothing more to give
        }
        (void)manager.Free(pStays);
    }
}

// A large release that other threads go on with while a give-back runs (it sorts each pool's
// free blocks, which takes a while for millions of them): what they free into a pool whose turn
// has passed is not given back by this give-back, and the next tick must see it as freed. Here
// the rest of the release comes while the give-back hands the last pools' free chunks back.
TEST(MemoryGiveBackTest, WhatIsFreedWhileAGiveBackRunsGoesBackAtTheNextTick) {
    if (kRuntimeAllocatorOnly) GTEST_SKIP() << "every block is a heap block";
    class CFreesDuringGiveBack final : public CMemoryManager {
    public:
        std::vector<void*> m_late;  // freed at the first chunk the largest pools give back

    protected:
        bool FreeChunk(int32_t nClass, void* pChunk, int32_t nBytes) override {
            if (nClass >= kPoolClassCount - 2 && !m_late.empty()) {
                std::vector<void*> late;
                late.swap(m_late);
                for (void* p : late) (void)Free(p);
            }
            return CMemoryManager::FreeChunk(nClass, pChunk, nBytes);
        }
    };
    CFreesDuringGiveBack manager;
    (void)manager.OnTick();  // whatever the process held free before this test counts from here
    std::vector<void*> large;
    for (int32_t i = 0; i < (24 << 20) / 12000; ++i) {
        void* p = manager.Alloc(12000);  // a block of one of the largest pools
        ASSERT_NE(nullptr, p);
        std::memset(p, 1, 12000);
        large.push_back(p);
    }
    for (int32_t i = 0; i < (48 << 20) / 240; ++i) {
        void* p = manager.Alloc(232);
        ASSERT_NE(nullptr, p);
        std::memset(p, 1, 232);
        manager.m_late.push_back(p);
    }
    for (void* p : large) (void)manager.Free(p);
    EXPECT_TRUE(manager.OnTick());
    ASSERT_TRUE(manager.m_late.empty()) << "no chunk of the largest pools was given back";
    const int64_t nResident = ResidentBytes();
    EXPECT_TRUE(manager.OnTick()) << "48 MiB freed during the last give-back stay held";
    EXPECT_GE(nResident - ResidentBytes(), int64_t(32) << 20);
    EXPECT_FALSE(manager.OnTick());  // nothing more to give
}

TEST(MemoryGiveBackTest, ATickGivesNothingBackBelowTheThreshold) {
    if (kRuntimeAllocatorOnly) GTEST_SKIP() << "every block is a heap block";
    CMemoryManager manager;
    (void)manager.OnTick();  // whatever the process held free before this test counts from here
    std::vector<void*> blocks;
    for (int32_t i = 0; i < int32_t(CMemoryManager::kGiveBackThreshold / 2 / 256); ++i) blocks.push_back(manager.Alloc(232));
    for (void* p : blocks) (void)manager.Free(p);
    EXPECT_FALSE(manager.OnTick());
    // Asked for, it gives back all the same.
    EXPECT_GE(manager.GiveBackFreeMemory(), CMemoryManager::kGiveBackThreshold / 4);
}

// The end of a burst: the threads that did the work free what it took, keep some of it in their
// caches, and end a while later (a pool's workers retire after a minute idle). Less than the
// threshold came free, yet the tick after they ended gives it back, pages and caches alike; a
// thread that ends after freeing less than a megabyte leaves it for the next work.
TEST(MemoryGiveBackTest, WhatCameFreeGoesBackAtTheTickAfterThreadsEnd) {
    if (kRuntimeAllocatorOnly) GTEST_SKIP() << "every block is a heap block";
    struct SCase {
        int32_t nBytes;     // what each of two threads allocates, writes and frees
        bool bGivesBack;    // the tick after they ended gives back
    } const kCases[] = {
        {int32_t(CMemoryManager::kGiveBackThreshold / 4), true},  // 8 MiB together
        {int32_t(CMemoryManager::kAfterThreadsEndedThreshold / 8), false},
    };
    ASSERT_LT(CMemoryManager::kAfterThreadsEndedThreshold * 4, CMemoryManager::kGiveBackThreshold);
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.nBytes);
        CMemoryManager manager;
        void* pStays = manager.Alloc(232);  // a block of the same pool that outlives the burst
        (void)manager.GiveBackFreeMemory();  // whatever the process held free before counts from here
        std::vector<char*> sample;  // the middle of some blocks of each thread
        std::mutex sampleLock;
        auto Work = [&] {
            std::vector<void*> blocks;
            for (int32_t i = 0; i < c.nBytes / 240; ++i) {
                void* p = manager.Alloc(232);
                ASSERT_NE(nullptr, p);
                std::memset(p, 1, 232);
                blocks.push_back(p);
            }
            {
                std::lock_guard<std::mutex> lock(sampleLock);
                for (size_t i = 0; i < blocks.size(); i += 97) sample.push_back(static_cast<char*>(blocks[i]) + 116);
            }
            for (void* p : blocks) (void)manager.Free(p);
        };
        std::thread first(Work);
        std::thread second(Work);
        first.join();
        second.join();
        ASSERT_FALSE(HasFatalFailure());
        const auto nResident = std::count_if(sample.begin(), sample.end(), [](char* p) { return Resident(p); });
        EXPECT_EQ(c.bGivesBack, manager.OnTick());
        const auto nStillResident = std::count_if(sample.begin(), sample.end(), [](char* p) { return Resident(p); });
        if (c.bGivesBack) {
            EXPECT_GT(nResident, int64_t(sample.size()) / 2);
            // A page may serve again meanwhile, for the scratch of the give-back.
            EXPECT_LE(nStillResident, int64_t(sample.size()) / 50) << "of " << sample.size();
            EXPECT_FALSE(manager.OnTick());  // nothing more to give, and no thread has ended since
        } else {
            EXPECT_EQ(nResident, nStillResident);
        }
        (void)manager.Free(pStays);
    }
}

TEST(MemoryGiveBackTest, AThreadCountsWhatItHolds) {
    CMemoryManager manager;
    const int64_t nStart = manager.GetThreadNetBytes();
    void* p = manager.Alloc(1000);
    EXPECT_EQ(nStart + 1008, manager.GetThreadNetBytes());  // the header counts
    void* pOther = nullptr;
    std::thread other([&] { pOther = manager.Alloc(5000); });
    other.join();
    EXPECT_EQ(nStart + 1008, manager.GetThreadNetBytes());  // another thread's block is not ours
    (void)manager.Free(p);
    EXPECT_EQ(nStart, manager.GetThreadNetBytes());
    (void)manager.Free(pOther);  // freeing another thread's block counts here
    EXPECT_EQ(nStart - 5008, manager.GetThreadNetBytes());
}

TEST(MemoryGiveBackTest, PagesGoBackOnlyWhenAsked) {
    const int64_t nPage = SystemPageSize();
    ASSERT_GT(nPage, 0);
    EXPECT_EQ(0, nPage & (nPage - 1));
    char* p = static_cast<char*>(mmap(nullptr, size_t(nPage) * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(p));
    std::memset(p, 7, size_t(nPage) * 4);
    EXPECT_TRUE(ReleasePages(p + nPage, nPage * 2));
    EXPECT_TRUE(Resident(p));
    EXPECT_FALSE(Resident(p + nPage));
    EXPECT_EQ(7, p[0]);
    EXPECT_EQ(0, p[nPage]);  // still mapped, read as zero
    EXPECT_EQ(7, p[nPage * 3]);
    munmap(p, size_t(nPage) * 4);
    TrimRuntimeHeap();
    EXPECT_GE(RuntimeHeapFreeBytes(), 0);
}

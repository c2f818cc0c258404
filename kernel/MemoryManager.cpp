// MemoryManager.cpp: the block pools, the heap class and the memory manager's counters and text.
#include "kernel/MemoryManager.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "kernel/Allocation.h"
#include "kernel/Arith.h"
#include "kernel/KernelLog.h"
#include "platform/HeapTuning.h"
#include "platform/ThreadExitHook.h"

namespace {

#if defined(QUENFOLD_RUNTIME_ALLOCATOR) && QUENFOLD_RUNTIME_ALLOCATOR
// Every request goes to the heap class, so memory tools see each block as its own allocation.
constexpr int32_t kFirstSearchedClass = kHeapClass;
#else
constexpr int32_t kFirstSearchedClass = 0;
#endif

// Pools are built while their block size stays within this.
constexpr int32_t kLargestPoolBlock = 51200;
// Growth stops doubling a pool's chunks once blocks per chunk reach this / block size.
constexpr int32_t kDoublingLimit = 0x1FFFFFFF;
// The padding between a heap block's malloc'd base and its block start (see the block layout).
constexpr int32_t kHeapPadding = kRuntimeBlockOffset - kBlockHeaderSize;

// The most free blocks a thread keeps per pool class: 128, or fewer so that a stack holds at most
// 32 KB of blocks (at least 2). Refills and drains move half a stack.
constexpr int32_t kCacheCapacity[kPoolClassCount] = {128, 128, 128, 128, 128, 128, 128, 128, 85, 64,
                                                     42,  32,  21,  16,  10,  8,   5,   4,   2};
constexpr int32_t CacheSlotCount() {
    int32_t n = 0;
    for (int32_t nCapacity : kCacheCapacity) n += nCapacity;
    return n;
}
constexpr int32_t kCacheSlots = CacheSlotCount();

// A counter that only one thread writes at a time: a plain add, no locked instruction, while
// readers on other threads still see whole values.
inline void Bump(std::atomic<int64_t>& counter, int64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline void RaiseTo(std::atomic<int64_t>& high, int64_t n) {
    if (n > high.load(std::memory_order_relaxed)) high.store(n, std::memory_order_relaxed);
}
inline int64_t Read(const std::atomic<int64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// Appends narrow ASCII text to a char16_t buffer of fixed capacity: whatever does not fit is
// dropped, and the text is NUL-terminated after every append. Allocates nothing, so it may run
// under the manager's locks.
class CStatisticsWriter {
public:
    CStatisticsWriter(char16_t* pBuffer, int32_t nCapacity)
        : m_pBuffer(nCapacity > 0 ? pBuffer : nullptr), m_nCapacity(pBuffer ? nCapacity : 0) {
        if (m_pBuffer) m_pBuffer[0] = 0;
    }

    void Append(const char* szText) {
        if (!m_pBuffer) return;
        for (const char* p = szText; *p && m_nLength + 1 < m_nCapacity; ++p) {
            m_pBuffer[m_nLength++] = char16_t(static_cast<unsigned char>(*p));
        }
        m_pBuffer[m_nLength] = 0;
    }

    template <typename... Args>
    void Format(const char* szFormat, Args... args) {
        char szText[96];
        std::snprintf(szText, sizeof(szText), szFormat, args...);
        Append(szText);
    }

    // The size format: decimal below 10240, then whole K, M or G (truncated).
    void Size(int64_t v) {
        if (v < 10240) {
            Format("%" PRId64, v);
        } else if (v < 10485760) {
            Format("%" PRId64 "K", v >> 10);
        } else if (v < INT64_C(10737418240)) {
            Format("%" PRId64 "M", v >> 20);
        } else {
            Format("%" PRId64 "G", v >> 30);
        }
    }

    // A counter's rate per second over nElapsedMs (at least 100 ms), in the size format; the
    // product cannot overflow.
    void Rate(int64_t nCount, int32_t nElapsedMs) { Size(MulDiv64(nCount, 1000, nElapsedMs > 100 ? nElapsedMs : 100)); }

    // "n:in use/peak(ops/s), size:in use/peak(moved B/s)".
    void Counters(const SMemoryCounters& c, int32_t nElapsedMs) {
        Append("n:");
        Size(c.nBlocksInUse);
        Append("/");
        Size(c.nPeakBlocks);
        Append("(");
        Rate(c.nOperations, nElapsedMs);
        Append("/s), size:");
        Size(c.nBytesInUse);
        Append("/");
        Size(c.nPeakBytes);
        Append("(");
        Rate(c.nBytesMoved, nElapsedMs);
        Append("B/s)");
    }

private:
    char16_t* m_pBuffer;   // null when nothing can be written
    int32_t m_nCapacity;   // in char16_t, the terminating NUL included
    int32_t m_nLength = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// CBlockPool

CBlockPool::~CBlockPool() {
    // The chunks stay (blocks may still be in use); only the pool's own records go.
    std::free(m_pRuns);
    std::free(m_pChunks);
}

void CBlockPool::SetBlockSize(int32_t nBlockSize) {
    if (nBlockSize < 16) nBlockSize = 16;  // a free block must hold the next block's address
    m_nBlockSize = nBlockSize;
    m_nStride = (nBlockSize + 15) & ~15;
    const int32_t nBase = 10240 / nBlockSize - 16;
    m_nBlocksPerChunk = ((nBase > 0 ? nBase : 0) + 16) / 2;
    m_nFirstBlocksPerChunk = m_nBlocksPerChunk;
}

void CBlockPool::GetStatistics(SAllocatorStatistics& stats) {
    stats = SAllocatorStatistics{m_nChunks, m_nChunkBytes};
}

int32_t CBlockPool::ChunkOf(const char* p) const {
    int32_t nLow = 0;
    int32_t nHigh = m_nChunks - 1;
    while (nLow <= nHigh) {
        const int32_t nMid = (nLow + nHigh) / 2;
        const SChunk& chunk = m_pChunks[nMid];
        if (p < chunk.pStart) {
            nHigh = nMid - 1;
        } else if (p >= chunk.pStart + chunk.nBytes) {
            nLow = nMid + 1;
        } else {
            return nMid;
        }
    }
    return -1;
}

bool CBlockPool::AddChunkRecord(char* pStart, int32_t nBytes) {
    if (m_nChunks == m_nChunkCapacity) {
        const int32_t nCapacity = m_nChunkCapacity > 0 ? m_nChunkCapacity * 2 : 16;
        void* p = std::realloc(m_pChunks, size_t(nCapacity) * sizeof(SChunk));
        if (!p) return false;
        m_pChunks = static_cast<SChunk*>(p);
        m_nChunkCapacity = nCapacity;
    }
    int32_t i = m_nChunks;
    while (i > 0 && m_pChunks[i - 1].pStart > pStart) {
        m_pChunks[i] = m_pChunks[i - 1];
        --i;
    }
    m_pChunks[i] = SChunk{pStart, nBytes};
    ++m_nChunks;
    return true;
}

bool CBlockPool::Grow() {
    if (!m_pChunkSource) return false;
    // Doubling before every chunk: the first chunk already holds twice the initial count.
    if (m_nBlocksPerChunk < kDoublingLimit / m_nBlockSize) m_nBlocksPerChunk *= 2;
    const int64_t nBytes = int64_t(m_nStride) * m_nBlocksPerChunk;
    if (nBytes > 0x7FFFFFFF) return false;  // cannot be asked for; the next class takes over
    char* pChunk = static_cast<char*>(m_pChunkSource->AllocChunk(int32_t(nBytes)));
    if (!pChunk) return false;
    // A chunk is recorded so that it can be given back once it is free; one that cannot be
    // recorded (the runtime heap has not even room for the record) is not taken.
    if (!AddChunkRecord(pChunk, int32_t(nBytes))) {
        (void)m_pChunkSource->FreeChunk(pChunk, int32_t(nBytes));
        return false;
    }
    m_nChunkBytes += nBytes;
    // The blocks are handed out in address order as they are needed, without being threaded
    // first: the chunk's pages are touched only as its blocks come into use, so a large chunk
    // that is mostly never used costs no memory.
    m_pFresh = pChunk;
    m_pFreshEnd = pChunk + nBytes;
    return true;
}

void* CBlockPool::PopFree() {
    if (void* pBlock = m_pFreeList) {
        m_pFreeList = *static_cast<void**>(pBlock);
        --m_nFreeBlocks;
        return pBlock;
    }
    if (m_pFresh == m_pFreshEnd) {
        if (m_nRuns == 0) return nullptr;
        const SRun& run = m_pRuns[--m_nRuns];
        m_pFresh = run.pStart;
        m_pFreshEnd = run.pEnd;
    }
    void* pBlock = m_pFresh;
    m_pFresh += m_nStride;
    return pBlock;
}

int32_t CBlockPool::TakeBatch(void** ppBlocks, int32_t nMax) {
    if (!HasFree() && !Grow()) return 0;
    int32_t n = 0;
    while (n < nMax) {
        void* pBlock = PopFree();
        if (!pBlock) break;
        ppBlocks[n++] = pBlock;
    }
    // Popped first must come out of the caller's stack first: it goes on top.
    for (int32_t i = 0, j = n - 1; i < j; ++i, --j) {
        void* p = ppBlocks[i];
        ppBlocks[i] = ppBlocks[j];
        ppBlocks[j] = p;
    }
    return n;
}

void CBlockPool::PutBatch(void* const* ppBlocks, int32_t nCount) {
    for (int32_t i = 0; i < nCount; ++i) {
        *static_cast<void**>(ppBlocks[i]) = m_pFreeList;
        m_pFreeList = ppBlocks[i];
    }
    m_nFreeBlocks += nCount;
}

void* CBlockPool::Alloc(int32_t) {
    if (!HasFree() && !Grow()) return nullptr;
    return PopFree();
}

void CBlockPool::Free(void* pBlock) {
    if (!pBlock) return;
    *static_cast<void**>(pBlock) = m_pFreeList;
    m_pFreeList = pBlock;
    ++m_nFreeBlocks;
}

int64_t CBlockPool::GiveBackFreeMemory(int64_t nPageSize) {
    if (m_nFreeBlocks * m_nStride < kMinFreeToGiveBack || m_nChunks == 0) return 0;
    const int64_t nBlocks = m_nFreeBlocks;
    const int32_t nOldRuns = m_nRuns + (m_pFresh != m_pFreshEnd ? 1 : 0);
    // Scratch from the runtime heap: the free blocks sorted by address, the runs likewise, and
    // per chunk the free bytes it holds. Without room nothing changes.
    char** ppBlocks = static_cast<char**>(std::malloc(size_t(nBlocks) * sizeof(char*)));
    SRun* pOldRuns = static_cast<SRun*>(std::malloc(size_t(nOldRuns + 1) * sizeof(SRun)));
    int64_t* pChunkFree = static_cast<int64_t*>(std::calloc(size_t(m_nChunks), sizeof(int64_t)));
    bool* pChunkGone = static_cast<bool*>(std::calloc(size_t(m_nChunks), sizeof(bool)));
    SRun* pNewRuns = nullptr;
    auto FreeScratch = [&] {
        std::free(ppBlocks);
        std::free(pOldRuns);
        std::free(pChunkFree);
        std::free(pChunkGone);
        std::free(pNewRuns);
    };
    if (!ppBlocks || !pOldRuns || !pChunkFree || !pChunkGone) {
        FreeScratch();
        return 0;
    }
    int64_t nFound = 0;
    for (void* p = m_pFreeList; p && nFound < nBlocks; p = *static_cast<void**>(p)) ppBlocks[nFound++] = static_cast<char*>(p);
    if (nFound != nBlocks) {  // the list and its count disagree: leave both alone
        FreeScratch();
        return 0;
    }
    std::sort(ppBlocks, ppBlocks + nBlocks);
    int32_t nRunCount = 0;
    for (int32_t i = 0; i < m_nRuns; ++i) {
        if (m_pRuns[i].pEnd != m_pRuns[i].pStart) pOldRuns[nRunCount++] = m_pRuns[i];
    }
    if (m_pFresh != m_pFreshEnd) pOldRuns[nRunCount++] = SRun{m_pFresh, m_pFreshEnd};
    std::sort(pOldRuns, pOldRuns + nRunCount, [](const SRun& a, const SRun& b) { return a.pStart < b.pStart; });

    // Walks the free blocks and runs in address order as stretches of adjacent free memory within
    // one chunk: visit(chunk, start, end, first block, past the last block, first run, past the
    // last run) for each stretch.
    auto Walk = [&](auto&& visit) {
        int64_t iBlock = 0;
        int32_t iRun = 0;
        while (iBlock < nBlocks || iRun < nRunCount) {
            auto NextStart = [&]() -> char* {
                if (iRun >= nRunCount) return ppBlocks[iBlock];
                if (iBlock >= nBlocks) return pOldRuns[iRun].pStart;
                return std::min(ppBlocks[iBlock], pOldRuns[iRun].pStart);
            };
            char* pStart = NextStart();
            const int32_t nChunk = ChunkOf(pStart);
            char* pEnd = pStart;
            const int64_t iFirstBlock = iBlock;
            const int32_t iFirstRun = iRun;
            for (;;) {
                if (iBlock < nBlocks && ppBlocks[iBlock] == pEnd) {
                    pEnd += m_nStride;
                    ++iBlock;
                } else if (iRun < nRunCount && pOldRuns[iRun].pStart == pEnd) {
                    pEnd = pOldRuns[iRun].pEnd;
                    ++iRun;
                } else {
                    break;
                }
                if (iBlock >= nBlocks && iRun >= nRunCount) break;
                if (nChunk < 0 || ChunkOf(NextStart()) != nChunk) break;
            }
            visit(nChunk, pStart, pEnd, iFirstBlock, iBlock, iFirstRun, iRun);
        }
    };
    const uintptr_t nPageMask = uintptr_t(nPageSize) - 1;
    auto Interior = [&](char* pStart, char* pEnd, char*& rFirst, char*& rLast) {
        rFirst = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(pStart) + nPageMask) & ~nPageMask);
        rLast = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(pEnd) & ~nPageMask);
        return rLast > rFirst ? int64_t(rLast - rFirst) : int64_t(0);
    };

    // What each chunk holds free, and how many runs the result may have at most.
    int64_t nMostRuns = nRunCount;
    Walk([&](int32_t nChunk, char* pStart, char* pEnd, int64_t, int64_t, int32_t, int32_t) {
        if (nChunk >= 0) pChunkFree[nChunk] += pEnd - pStart;
        char* pFirst;
        char* pLast;
        if (Interior(pStart, pEnd, pFirst, pLast) > 0) ++nMostRuns;
    });
    pNewRuns = static_cast<SRun*>(std::malloc(size_t(nMostRuns + 1) * sizeof(SRun)));
    if (!pNewRuns) {
        FreeScratch();
        return 0;
    }

    // Chunks none of whose blocks is in use go back to their source; a source that takes none
    // back leaves them to give back their pages like the others.
    int64_t nGivenBack = 0;
    for (int32_t c = 0; c < m_nChunks; ++c) {
        if (pChunkFree[c] != m_pChunks[c].nBytes) continue;
        if (!m_pChunkSource || !m_pChunkSource->FreeChunk(m_pChunks[c].pStart, m_pChunks[c].nBytes)) continue;
        pChunkGone[c] = true;
        nGivenBack += m_pChunks[c].nBytes;
    }

    // Every other stretch: whole pages give their memory back and the stretch becomes one run;
    // one that covers no whole page keeps its blocks on the free list and its runs as they were.
    int32_t nNewRuns = 0;
    int64_t nKept = 0;
    Walk([&](int32_t nChunk, char* pStart, char* pEnd, int64_t iFirstBlock, int64_t iEndBlock, int32_t iFirstRun,
             int32_t iEndRun) {
        if (nChunk >= 0 && pChunkGone[nChunk]) return;
        char* pFirst;
        char* pLast;
        const int64_t nPages = Interior(pStart, pEnd, pFirst, pLast);
        if (nPages > 0) {
            if (ReleasePages(pFirst, nPages)) nGivenBack += nPages;
            pNewRuns[nNewRuns++] = SRun{pStart, pEnd};
            return;
        }
        for (int64_t i = iFirstBlock; i < iEndBlock; ++i) ppBlocks[nKept++] = ppBlocks[i];
        for (int32_t i = iFirstRun; i < iEndRun; ++i) pNewRuns[nNewRuns++] = pOldRuns[i];
    });

    // The free list that stays, lowest address first; the runs, taken from the end, likewise.
    m_pFreeList = nullptr;
    for (int64_t i = nKept; i-- > 0;) {
        *reinterpret_cast<void**>(ppBlocks[i]) = m_pFreeList;
        m_pFreeList = ppBlocks[i];
    }
    m_nFreeBlocks = nKept;
    std::sort(pNewRuns, pNewRuns + nNewRuns, [](const SRun& a, const SRun& b) { return a.pStart > b.pStart; });
    std::free(m_pRuns);
    m_pRuns = pNewRuns;
    pNewRuns = nullptr;
    m_nRuns = nNewRuns;
    m_pFresh = m_pFreshEnd = nullptr;

    // The records of the chunks that went; growth starts again from the largest chunk kept.
    int32_t nChunks = 0;
    int32_t nLargestBlocks = m_nFirstBlocksPerChunk;
    for (int32_t c = 0; c < m_nChunks; ++c) {
        if (pChunkGone[c]) {
            m_nChunkBytes -= m_pChunks[c].nBytes;
            continue;
        }
        nLargestBlocks = std::max(nLargestBlocks, m_pChunks[c].nBytes / m_nStride);
        m_pChunks[nChunks++] = m_pChunks[c];
    }
    if (nChunks != m_nChunks) m_nBlocksPerChunk = std::min(m_nBlocksPerChunk, nLargestBlocks);
    m_nChunks = nChunks;
    FreeScratch();
    return nGivenBack;
}

// ---------------------------------------------------------------------------------------------
// CHeapAllocator

void* CHeapAllocator::Alloc(int32_t nSize) {
    if (nSize < 0) return nullptr;
    char* pBase = static_cast<char*>(std::malloc(size_t(nSize) + kHeapPadding));
    return pBase ? pBase + kHeapPadding : nullptr;
}

void CHeapAllocator::Free(void* pBlock) {
    if (pBlock) std::free(static_cast<char*>(pBlock) - kHeapPadding);
}

void* CHeapAllocator::Realloc(void* pBlock, int32_t nSize) {
    if (nSize < 0) return nullptr;
    if (!pBlock) return Alloc(nSize);
    char* pBase = static_cast<char*>(std::realloc(static_cast<char*>(pBlock) - kHeapPadding, size_t(nSize) + kHeapPadding));
    return pBase ? pBase + kHeapPadding : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Thread caches

// One thread's state for one manager. Made with calloc (never through a manager) by the thread
// itself and freed by it when it ends; the stacks and links of the thread list are touched by
// that thread only, pOwner and the manager list links under the cache list lock.
struct SThreadCache {
    struct SStack {
        void** ppSlots;     // free blocks, oldest first; the top is ppSlots[nCount - 1]
        int32_t nCount;
        int32_t nCapacity;
    };
    SCounterSet counters;
    SStack stacks[kPoolClassCount];
    uint64_t nSerial;                  // the owning manager's serial; set once
    CMemoryManager* pOwner;            // null once the manager is gone
    SThreadCache* pNextOfManager;
    SThreadCache* pPrevOfManager;
    SThreadCache* pNextOfThread;
    void* slots[kCacheSlots];

    // A thread is ending: its caches go back to their managers (those still alive), then its
    // records are freed. pFirst is the first of the thread's caches.
    static void OnThreadExit(void* pFirst);
};

namespace {

// Guards every manager's list of caches and the caches' owner pointers. Rarely taken: when a
// thread first uses a manager, when it ends, for statistics and when a manager goes.
CCriticalSection g_cacheListLock;

// The thread's caches (one per manager it used), and the one it used last.
struct SLastCache {
    uint64_t nSerial;
    SThreadCache* pCache;
};
thread_local SLastCache t_last;
thread_local SThreadCache* t_pFirstCache;

std::atomic<uint64_t> g_nNextSerial{1};

// Never destroyed: threads may end after static destructors have run.
CThreadExitHook& ExitHook() {
    alignas(CThreadExitHook) static unsigned char s_storage[sizeof(CThreadExitHook)];
    static CThreadExitHook* s_pHook = new (s_storage) CThreadExitHook(&SThreadCache::OnThreadExit);
    return *s_pHook;
}

}  // namespace

struct CMemoryManager::SCounterSums {
    struct SClass {
        int64_t nAllocBytes, nFreeBytes, nAllocs, nFrees;
        int64_t nRiseBytes, nRiseBlocks;  // the largest rise of one thread above where it stands now
    };
    SClass classes[kHeapClass + 1];
    int64_t nRiseBytes, nRiseBlocks;  // the same over all classes
    int64_t nCopied;

    int64_t InUseBytes(int32_t i) const { return classes[i].nAllocBytes - classes[i].nFreeBytes; }
    int64_t InUseBlocks(int32_t i) const { return classes[i].nAllocs - classes[i].nFrees; }
    int64_t Moved(int32_t i) const { return classes[i].nAllocBytes + classes[i].nFreeBytes; }
    int64_t Operations(int32_t i) const { return classes[i].nAllocs + classes[i].nFrees; }
};

void SThreadCache::OnThreadExit(void* pFirst) {
    SThreadCache* pCache = static_cast<SThreadCache*>(pFirst);
    {
        CAutoLock lock(g_cacheListLock);
        for (SThreadCache* p = pCache; p; p = p->pNextOfThread) {
            if (p->pOwner) p->pOwner->RetireCache(*p);
        }
    }
    t_last = SLastCache{0, nullptr};
    t_pFirstCache = nullptr;
    while (pCache) {
        SThreadCache* pNext = pCache->pNextOfThread;
        std::free(pCache);
        pCache = pNext;
    }
}

inline SThreadCache* CMemoryManager::ThreadCache() {
    if (t_last.nSerial == m_nSerial) return t_last.pCache;
    return ThreadCacheSlow();
}

SThreadCache* CMemoryManager::ThreadCacheSlow() {
    SThreadCache* pCache = t_pFirstCache;
    while (pCache && pCache->nSerial != m_nSerial) pCache = pCache->pNextOfThread;
    if (!pCache) {
        pCache = static_cast<SThreadCache*>(std::calloc(1, sizeof(SThreadCache)));
        if (!pCache) return nullptr;  // the caller counts on the shared set, under locks
        new (&pCache->counters) SCounterSet();
        int32_t nSlot = 0;
        for (int32_t i = 0; i < kPoolClassCount; ++i) {
            pCache->stacks[i] = SThreadCache::SStack{pCache->slots + nSlot, 0, kCacheCapacity[i]};
            nSlot += kCacheCapacity[i];
        }
        pCache->nSerial = m_nSerial;
        {
            CAutoLock lock(g_cacheListLock);
            pCache->pOwner = this;
            pCache->pNextOfManager = m_pCaches;
            if (m_pCaches) m_pCaches->pPrevOfManager = pCache;
            m_pCaches = pCache;
        }
        pCache->pNextOfThread = t_pFirstCache;
        t_pFirstCache = pCache;
        // Should the hook fail, the cache stays listed with its manager: its counts stay right and
        // only its few blocks are lost to the pools when the thread ends.
        (void)ExitHook().Arm(pCache);
    }
    t_last = SLastCache{m_nSerial, pCache};
    return pCache;
}

char* CMemoryManager::TakeFromCache(SThreadCache& cache, int32_t nClass) {
    SThreadCache::SStack& stack = cache.stacks[nClass];
    if (stack.nCount == 0) {
        CAutoLock lock(m_classes[nClass].lock);
        stack.nCount = m_pools[nClass].TakeBatch(stack.ppSlots, stack.nCapacity / 2);
        if (stack.nCount == 0) return nullptr;
    }
    return static_cast<char*>(stack.ppSlots[--stack.nCount]);
}

void CMemoryManager::PutInCache(SThreadCache& cache, int32_t nClass, void* pBlock) {
    SThreadCache::SStack& stack = cache.stacks[nClass];
    if (stack.nCount == stack.nCapacity) {
        // The oldest half goes to the front of the pool's list, where the thread meets it next
        // after the blocks it keeps.
        const int32_t nDrain = stack.nCapacity / 2;
        {
            CAutoLock lock(m_classes[nClass].lock);
            m_pools[nClass].PutBatch(stack.ppSlots, nDrain);
        }
        stack.nCount -= nDrain;
        std::memmove(stack.ppSlots, stack.ppSlots + nDrain, size_t(stack.nCount) * sizeof(void*));
    }
    stack.ppSlots[stack.nCount++] = pBlock;
}

char* CMemoryManager::TakeLocked(int32_t nClass) {
    CAutoLock lock(m_classes[nClass].lock);
    return static_cast<char*>(m_classes[nClass].pAllocator->Alloc(m_classes[nClass].nMaxSize));
}

void CMemoryManager::PutLocked(int32_t nClass, void* pBlock) {
    CAutoLock lock(m_classes[nClass].lock);
    m_classes[nClass].pAllocator->Free(pBlock);
}

void CMemoryManager::RetireCache(SThreadCache& cache) {
    for (int32_t i = 0; i < kPoolClassCount; ++i) {
        SThreadCache::SStack& stack = cache.stacks[i];
        if (stack.nCount == 0) continue;
        CAutoLock lock(m_classes[i].lock);
        m_pools[i].PutBatch(stack.ppSlots, stack.nCount);
        stack.nCount = 0;
    }
    {
        CAutoLock lock(m_lock);
        // Raise the peaks while the thread's highs still count, then keep only its sums.
        SCounterSums sums;
        Sum(sums);
        for (int32_t i = 0; i < m_nClassCount; ++i) {
            const SClassCounters& c = cache.counters.classes[i];
            SSaved& saved = m_classSaved[i];
            saved.nAllocBytes += Read(c.nAllocBytes);
            saved.nFreeBytes += Read(c.nFreeBytes);
            saved.nAllocs += Read(c.nAllocs);
            saved.nFrees += Read(c.nFrees);
        }
        m_saved.nCopied += Read(cache.counters.totals.nCopied);
        m_saved.nRequests += Read(cache.counters.totals.nRequests);
    }
    if (cache.pPrevOfManager) {
        cache.pPrevOfManager->pNextOfManager = cache.pNextOfManager;
    } else {
        m_pCaches = cache.pNextOfManager;
    }
    if (cache.pNextOfManager) cache.pNextOfManager->pPrevOfManager = cache.pPrevOfManager;
    cache.pOwner = nullptr;
    m_bThreadEnded.store(true, std::memory_order_relaxed);
}

void CMemoryManager::Sum(SCounterSums& sums) {
    std::memset(&sums, 0, sizeof(sums));
    for (int32_t i = 0; i < m_nClassCount; ++i) {
        const SSaved& saved = m_classSaved[i];
        sums.classes[i] = SCounterSums::SClass{saved.nAllocBytes, saved.nFreeBytes, saved.nAllocs, saved.nFrees, 0, 0};
    }
    sums.nCopied = m_saved.nCopied;
    auto Add = [&](const SCounterSet& set) {
        for (int32_t i = 0; i < m_nClassCount; ++i) {
            const SClassCounters& c = set.classes[i];
            SCounterSums::SClass& s = sums.classes[i];
            const int64_t nAllocBytes = Read(c.nAllocBytes), nFreeBytes = Read(c.nFreeBytes);
            const int64_t nAllocs = Read(c.nAllocs), nFrees = Read(c.nFrees);
            s.nAllocBytes += nAllocBytes;
            s.nFreeBytes += nFreeBytes;
            s.nAllocs += nAllocs;
            s.nFrees += nFrees;
            s.nRiseBytes = std::max(s.nRiseBytes, Read(c.nHighBytes) - (nAllocBytes - nFreeBytes));
            s.nRiseBlocks = std::max(s.nRiseBlocks, Read(c.nHighBlocks) - (nAllocs - nFrees));
        }
        const SThreadTotals& t = set.totals;
        sums.nRiseBytes = std::max(sums.nRiseBytes, Read(t.nHighBytes) - Read(t.nNetBytes));
        sums.nRiseBlocks = std::max(sums.nRiseBlocks, Read(t.nHighBlocks) - Read(t.nNetBlocks));
        sums.nCopied += Read(t.nCopied);
    };
    Add(m_shared);
    for (const SThreadCache* p = m_pCaches; p; p = p->pNextOfManager) Add(p->counters);

    int64_t nBytes = 0, nBlocks = 0;
    for (int32_t i = 0; i < m_nClassCount; ++i) {
        SSaved& saved = m_classSaved[i];
        saved.nPeakBytes = std::max(saved.nPeakBytes, sums.InUseBytes(i) + sums.classes[i].nRiseBytes);
        saved.nPeakBlocks = std::max(saved.nPeakBlocks, sums.InUseBlocks(i) + sums.classes[i].nRiseBlocks);
        nBytes += sums.InUseBytes(i);
        nBlocks += sums.InUseBlocks(i);
    }
    m_saved.nPeakBytes = std::max(m_saved.nPeakBytes, nBytes + sums.nRiseBytes);
    m_saved.nPeakBlocks = std::max(m_saved.nPeakBlocks, nBlocks + sums.nRiseBlocks);
}

inline void CMemoryManager::CountAlloc(SCounterSet& set, int32_t nClass, int64_t nBytes) {
    SClassCounters& c = set.classes[nClass];
    const int64_t nAllocBytes = Read(c.nAllocBytes) + nBytes;
    const int64_t nAllocs = Read(c.nAllocs) + 1;
    c.nAllocBytes.store(nAllocBytes, std::memory_order_relaxed);
    c.nAllocs.store(nAllocs, std::memory_order_relaxed);
    RaiseTo(c.nHighBytes, nAllocBytes - Read(c.nFreeBytes));
    RaiseTo(c.nHighBlocks, nAllocs - Read(c.nFrees));
    SThreadTotals& t = set.totals;
    const int64_t nNetBytes = Read(t.nNetBytes) + nBytes;
    const int64_t nNetBlocks = Read(t.nNetBlocks) + 1;
    t.nNetBytes.store(nNetBytes, std::memory_order_relaxed);
    t.nNetBlocks.store(nNetBlocks, std::memory_order_relaxed);
    RaiseTo(t.nHighBytes, nNetBytes);
    RaiseTo(t.nHighBlocks, nNetBlocks);
}

inline void CMemoryManager::CountFree(SCounterSet& set, int32_t nClass, int64_t nBytes) {
    SClassCounters& c = set.classes[nClass];
    Bump(c.nFreeBytes, nBytes);
    Bump(c.nFrees, 1);
    Bump(set.totals.nNetBytes, -nBytes);
    Bump(set.totals.nNetBlocks, -1);
}

int32_t CMemoryManager::CacheCapacity(int32_t nClass) {
    return nClass >= 0 && nClass < kPoolClassCount ? kCacheCapacity[nClass] : 0;
}

int32_t CMemoryManager::CachedBlocksOfThisThread(int32_t nClass) {
    if (nClass < 0 || nClass >= kPoolClassCount) return 0;
    SThreadCache* pCache = t_pFirstCache;
    while (pCache && pCache->nSerial != m_nSerial) pCache = pCache->pNextOfThread;
    return pCache ? pCache->stacks[nClass].nCount : 0;
}

// ---------------------------------------------------------------------------------------------
// CMemoryManager

CMemoryManager::CMemoryManager() : m_nSerial(g_nNextSerial.fetch_add(1, std::memory_order_relaxed)) {
    // Large blocks come from the runtime heap; keep it from unmapping them at every free.
    (void)TuneRuntimeHeap();  // without it large blocks only cost more

    // Block sizes come from two interleaved doubling series, 24, 48, 96, ... and 32, 64, 128, ...
    int32_t nSeries[2] = {24, 32};
    int32_t nPools = 0;
    while (nPools < kPoolClassCount) {
        int32_t& nNext = nSeries[nPools % 2];
        if (nNext > kLargestPoolBlock) break;
        m_pools[nPools].SetBlockSize(nNext);
        m_classes[nPools].pAllocator = &m_pools[nPools];
        m_chunkSources[nPools].Bind(this, nPools);
        nNext *= 2;
        ++nPools;
    }
    m_classes[nPools].pAllocator = &m_heap;  // with these series nPools is 19 = kHeapClass
    m_nClassCount = nPools + 1;

    for (int32_t i = 0; i < m_nClassCount; ++i) {
        SSizeClass& entry = m_classes[i];
        entry.pAllocator->SetChunkSource(i < nPools ? &m_chunkSources[i] : nullptr);
        entry.nMaxSize = entry.pAllocator->GetMaxSize();
        entry.bThreadSafe = entry.pAllocator->IsThreadSafe();
    }

    // The first class whose block holds a need, looked up instead of searched. Every pool block
    // size is a multiple of 8, so all needs in one 8-byte step share a class.
    int32_t nClass = 0;
    m_nLargestPoolNeed = nPools > 0 ? m_classes[nPools - 1].nMaxSize : 0;
    for (int32_t nStep = 1; nStep * 8 <= m_nLargestPoolNeed; ++nStep) {
        while (m_classes[nClass].nMaxSize < nStep * 8) ++nClass;
        m_classOfNeed[nStep] = uint8_t(nClass);
    }
}

CMemoryManager::~CMemoryManager() {
    // Threads keep their caches until they end; from now on they only free them.
    CAutoLock lock(g_cacheListLock);
    for (SThreadCache* p = m_pCaches; p; p = p->pNextOfManager) p->pOwner = nullptr;
    m_pCaches = nullptr;
}

void* CMemoryManager::AllocChunk(int32_t, int32_t nBytes) {
    SSizeClass& heap = m_classes[m_nClassCount - 1];
    void* pChunk;
    if (heap.bThreadSafe) {
        pChunk = heap.pAllocator->Alloc(nBytes);
    } else {
        CAutoLock lock(heap.lock);
        pChunk = heap.pAllocator->Alloc(nBytes);
    }
    if (pChunk) CountTakenFromHeap(nBytes);
    return pChunk;
}

void CMemoryManager::CountTakenFromHeap(int64_t nBytes) noexcept {
    // A block the runtime heap maps by itself is unmapped when freed: nothing of it stays.
    if (nBytes < kHeapMappingThreshold) m_nTakenFromHeap.fetch_add(nBytes, std::memory_order_relaxed);
}

bool CMemoryManager::FreeChunk(int32_t, void* pChunk, int32_t) {
    SSizeClass& heap = m_classes[m_nClassCount - 1];
    if (heap.bThreadSafe) {
        heap.pAllocator->Free(pChunk);
    } else {
        CAutoLock lock(heap.lock);
        heap.pAllocator->Free(pChunk);
    }
    return true;
}

int64_t CMemoryManager::GetThreadNetBytes() {
    SThreadCache* pCache = ThreadCache();
    return pCache ? Read(pCache->counters.totals.nNetBytes) : 0;
}

int64_t CMemoryManager::GetFreeHeldBytes() {
    int64_t nFree = RuntimeHeapFreeBytes();
    for (int32_t i = 0; i < m_nClassCount - 1; ++i) {
        CAutoLock lock(m_classes[i].lock);
        nFree += m_pools[i].GetFreeListBlocks() * m_pools[i].GetStride();
    }
    return nFree;
}

int64_t CMemoryManager::GiveBackFreeMemory() {
    CAutoLock giveBack(m_giveBackLock);
    m_nTakenFromHeap.store(0, std::memory_order_relaxed);  // what is taken from here on counts for the next
    const int64_t nPageSize = SystemPageSize();
    int64_t nGivenBack = 0;
    // The mark the next ticks count from: what each pool still holds free just after its turn.
    // Blocks other threads free meanwhile into a pool whose turn has passed (the rest of a large
    // release, say, while the give-back sorts) are not given back, and must count as freed since:
    // a mark read after the whole give-back would take them in, and no later tick would see them.
    int64_t nMark = 0;
    for (int32_t i = 0; i < m_nClassCount - 1; ++i) {
        CAutoLock lock(m_classes[i].lock);
        nGivenBack += m_pools[i].GiveBackFreeMemory(nPageSize);
        nMark += m_pools[i].GetFreeListBlocks() * m_pools[i].GetStride();
    }
    // Chunks given back and the scratch of the sorting are free space of the runtime heap now.
    // What the heap holds free is read before the trim as well as after: the lower of the two
    // leaves out heap blocks freed while the trim ran.
    const int64_t nHeapBefore = RuntimeHeapFreeBytes();
    TrimRuntimeHeap();
    m_nFreeAfterGiveBack = nMark + std::min(nHeapBefore, RuntimeHeapFreeBytes());
    return nGivenBack;
}

bool CMemoryManager::OnTick() {
    {
        CAutoLock giveBack(m_giveBackLock);
        const int64_t nFree = GetFreeHeldBytes();
        // Free memory that is used again lowers the mark, so that the next large release counts
        // from there.
        if (nFree < m_nFreeAfterGiveBack) m_nFreeAfterGiveBack = nFree;
        // Whether nBytes came free since the last give-back. Taken from the heap and freed again
        // between two ticks, memory leaves no growth behind; what the heap handed out since the
        // last give-back stands for it.
        const int64_t nTaken = m_nTakenFromHeap.load(std::memory_order_relaxed);
        auto CameFree = [&](int64_t nBytes) {
            return nFree - m_nFreeAfterGiveBack >= nBytes || (nTaken >= nBytes && nFree >= nBytes);
        };
        // Threads that ended (a pool's workers retiring after a burst, say) put their caches back
        // and leave no more work behind: what came free since the last give-back goes back even
        // below the threshold. Otherwise the end of a burst would keep up to the threshold, and
        // each retirement a little more, for good.
        const bool bThreadsEnded = m_bThreadEnded.exchange(false, std::memory_order_relaxed);
        if (!CameFree(kGiveBackThreshold) && !(bThreadsEnded && CameFree(kAfterThreadsEndedThreshold))) return false;
    }
    (void)GiveBackFreeMemory();
    return true;
}

void* CMemoryManager::Alloc(int32_t nSize) {
    // The common case first: a pool block from the thread's stack, no lock, no call.
    const uint32_t nNeed = uint32_t(nSize) + kBlockHeaderSize;  // a negative size wraps past any pool
    if (kFirstSearchedClass == 0 && nNeed <= uint32_t(m_nLargestPoolNeed) && nNeed >= uint32_t(kBlockHeaderSize)) {
        const int32_t nClass = m_classOfNeed[(nNeed + 7) >> 3];
        if (t_last.nSerial == m_nSerial) {
            SThreadCache* pCache = t_last.pCache;
            SThreadCache::SStack& stack = pCache->stacks[nClass];
            if (stack.nCount != 0) {
                char* pBlock = static_cast<char*>(stack.ppSlots[--stack.nCount]);
                CountAlloc(pCache->counters, nClass, nNeed);
                *reinterpret_cast<SBlockHeader*>(pBlock) = SBlockHeader{nSize, nClass};
                return pBlock + kBlockHeaderSize;
            }
        }
    }
    return AllocSlow(nSize);
}

void* CMemoryManager::AllocSlow(int32_t nSize) {
    // Sizes are signed: a negative request, or one whose header would not fit in 31 bits, gets
    // nothing rather than a block shorter than asked.
    if (nSize < 0 || nSize > kMaxAllocSize) return nullptr;
    const int32_t nNeed = nSize + kBlockHeaderSize;
    int32_t nClass = nNeed <= m_nLargestPoolNeed ? m_classOfNeed[(nNeed + 7) >> 3] : m_nClassCount - 1;
    if (nClass < kFirstSearchedClass) nClass = kFirstSearchedClass;

    SThreadCache* pCache = ThreadCache();
    char* pBlock = nullptr;
    for (; nClass < m_nClassCount; ++nClass) {
        SSizeClass& entry = m_classes[nClass];
        if (entry.bThreadSafe) {
            pBlock = static_cast<char*>(entry.pAllocator->Alloc(nNeed));
            if (pBlock) CountTakenFromHeap(nNeed);
        } else {
            // A pool that has nothing and cannot grow passes the request to the next class.
            pBlock = pCache ? TakeFromCache(*pCache, nClass) : TakeLocked(nClass);
        }
        if (pBlock) break;
    }
    if (!pBlock) return nullptr;
    if (pCache) {
        CountAlloc(pCache->counters, nClass, nNeed);
    } else {
        CAutoLock lock(m_lock);
        CountAlloc(m_shared, nClass, nNeed);
    }
    void* p = pBlock + kBlockHeaderSize;
    *HeaderOf(p) = SBlockHeader{nSize, nClass};
    return p;
}

int32_t CMemoryManager::Free(void* p) {
    if (!p) return 0;
    // The common case first: a pool block onto the thread's stack while it has room.
    const SBlockHeader header = *HeaderOf(p);
    if (uint32_t(header.nClass) < uint32_t(kPoolClassCount) && t_last.nSerial == m_nSerial) {
        SThreadCache* pCache = t_last.pCache;
        SThreadCache::SStack& stack = pCache->stacks[header.nClass];
        if (stack.nCount != stack.nCapacity) {
            stack.ppSlots[stack.nCount++] = HeaderOf(p);
            CountFree(pCache->counters, header.nClass, int64_t(header.nSize) + kBlockHeaderSize);
            return 0;
        }
    }
    return FreeSlow(p);
}

int32_t CMemoryManager::FreeSlow(void* p) {
    const SBlockHeader header = *HeaderOf(p);
    if (header.nClass == kRuntimeClass) {
        RuntimeHeapFree(p);  // made before the kernel existed; never counted here
        return 0;
    }
    // An index outside the classes can only come from a foreign or overwritten block; indexing
    // with it would reach past the table, so such a block is left alone.
    if (header.nClass < 0 || header.nClass >= m_nClassCount) return 0;
    const int32_t nClass = header.nClass;
    SSizeClass& entry = m_classes[nClass];
    const int64_t nBytes = int64_t(header.nSize) + kBlockHeaderSize;
    void* pBlock = HeaderOf(p);
    SThreadCache* pCache = ThreadCache();
    if (entry.bThreadSafe) {
        entry.pAllocator->Free(pBlock);
    } else if (pCache) {
        PutInCache(*pCache, nClass, pBlock);
    } else {
        PutLocked(nClass, pBlock);
    }
    if (pCache) {
        CountFree(pCache->counters, nClass, nBytes);
    } else {
        CAutoLock lock(m_lock);
        CountFree(m_shared, nClass, nBytes);
    }
    return 0;
}

void CMemoryManager::CountRequest() {
    if (t_last.nSerial == m_nSerial) {
        Bump(t_last.pCache->counters.totals.nRequests, 1);
    } else if (SThreadCache* pCache = ThreadCache()) {
        Bump(pCache->counters.totals.nRequests, 1);
    } else {
        // Threads without a cache of their own share this counter.
        m_shared.totals.nRequests.fetch_add(1, std::memory_order_relaxed);
    }
}

int64_t CMemoryManager::TakeRequests() {
    CAutoLock listLock(g_cacheListLock);
    CAutoLock lock(m_lock);
    // Each thread's counter only grows, and an ending thread's count moves into m_saved under
    // both locks: the sum never counts a request twice or loses one.
    int64_t nSum = m_saved.nRequests + Read(m_shared.totals.nRequests);
    for (const SThreadCache* p = m_pCaches; p; p = p->pNextOfManager) nSum += Read(p->counters.totals.nRequests);
    const int64_t nSince = nSum - m_nBaseRequests;
    m_nBaseRequests = nSum;
    return nSince;
}

void* CMemoryManager::Realloc(void* p, int32_t nSize, bool bCopy) {
    if (!p) return Alloc(nSize);
    const int32_t nOldSize = HeaderOf(p)->nSize;
    if (nOldSize == nSize) return p;
    void* pNew = Alloc(nSize);
    if (!pNew) return nullptr;  // the old block stays as it was
    if (bCopy) {
        const int32_t nCopy = nOldSize < nSize ? nOldSize : nSize;
        (void)m_memory.CopyMemory(pNew, p, nCopy);  // always 0
        if (SThreadCache* pCache = ThreadCache()) {
            Bump(pCache->counters.totals.nCopied, nCopy);
        } else {
            CAutoLock lock(m_lock);
            Bump(m_shared.totals.nCopied, nCopy);
        }
    }
    Free(p);
    return pNew;
}

void CMemoryManager::FormatStatistics(char16_t* pBuffer, int32_t nCapacity, int32_t nElapsedMs, bool bPerClass) {
    CStatisticsWriter text(pBuffer, nCapacity);
    CAutoLock listLock(g_cacheListLock);
    CAutoLock lock(m_lock);
    SCounterSums sums;
    Sum(sums);

    SMemoryCounters totals{};
    for (int32_t i = 0; i < m_nClassCount; ++i) {
        totals.nBytesInUse += sums.InUseBytes(i);
        totals.nBlocksInUse += sums.InUseBlocks(i);
        totals.nBytesMoved += sums.Moved(i);
        totals.nOperations += sums.Operations(i);
    }
    const int64_t nMoved = totals.nBytesMoved, nOperations = totals.nOperations;
    totals.nBytesMoved -= m_saved.nBaseMoved;
    totals.nOperations -= m_saved.nBaseOperations;
    totals.nPeakBytes = m_saved.nPeakBytes;
    totals.nPeakBlocks = m_saved.nPeakBlocks;
    text.Counters(totals, nElapsedMs);
    text.Append(", copy: ");
    text.Rate(sums.nCopied - m_nBaseCopied, nElapsedMs);
    text.Append("B/s");
    m_nBaseCopied = sums.nCopied;

    // What the classes hold: a pool's chunks, or the blocks themselves for the heap class.
    int64_t nHeld = 0;
    SAllocatorStatistics stats[kHeapClass + 1];
    for (int32_t i = 0; i < m_nClassCount; ++i) {
        SSizeClass& entry = m_classes[i];
        CAutoLock classLock(entry.lock);
        entry.pAllocator->GetStatistics(stats[i]);
        nHeld += stats[i].nBytes != 0 ? stats[i].nBytes : sums.InUseBytes(i);
    }
    // Nothing held at all (a fresh manager) has no overhead rather than a division by zero.
    const int64_t nOverhead = nHeld != 0 ? 100 - totals.nBytesInUse * 100 / nHeld : 0;
    text.Format(", overhead: %" PRId64 "%%", nOverhead);
    m_saved.nBaseMoved = nMoved;
    m_saved.nBaseOperations = nOperations;
    text.Append("\r\n");
    if (!bPerClass) return;

    for (int32_t i = 0; i < m_nClassCount; ++i) {
        SSizeClass& entry = m_classes[i];
        SSaved& saved = m_classSaved[i];
        text.Format("%d.%d ", int(i), int(entry.nMaxSize == 0x7FFFFFFF ? 0 : entry.nMaxSize));
        const SMemoryCounters counters{sums.InUseBytes(i),  sums.InUseBlocks(i),
                                       sums.Moved(i) - saved.nBaseMoved, sums.Operations(i) - saved.nBaseOperations,
                                       saved.nPeakBytes,    saved.nPeakBlocks};
        text.Counters(counters, nElapsedMs);
        // The chunks as they were a moment ago for the overhead line; a pool may have grown since.
        if (stats[i].nChunks != 0) {
            text.Format(", banks: %d, data:", int(stats[i].nChunks));
            text.Size(stats[i].nBytes);
            const int64_t nClassOverhead = stats[i].nBytes != 0 ? 100 - counters.nBytesInUse * 100 / stats[i].nBytes : 0;
            text.Format("B, overhead: %" PRId64 "%%", nClassOverhead);
        }
        saved.nBaseMoved = sums.Moved(i);
        saved.nBaseOperations = sums.Operations(i);
        text.Append("\r\n");
    }
}

int64_t CMemoryManager::GetBytesInUse() {
    CAutoLock listLock(g_cacheListLock);
    CAutoLock lock(m_lock);
    SCounterSums sums;
    Sum(sums);
    int64_t n = 0;
    for (int32_t i = 0; i < m_nClassCount; ++i) n += sums.InUseBytes(i);
    return n;
}

int64_t CMemoryManager::GetPeakBytes() {
    CAutoLock listLock(g_cacheListLock);
    CAutoLock lock(m_lock);
    SCounterSums sums;
    Sum(sums);
    return m_saved.nPeakBytes;
}

int32_t CMemoryManager::GetBlocksInUse() {
    CAutoLock listLock(g_cacheListLock);
    CAutoLock lock(m_lock);
    SCounterSums sums;
    Sum(sums);
    int64_t n = 0;
    for (int32_t i = 0; i < m_nClassCount; ++i) n += sums.InUseBlocks(i);
    return int32_t(n);
}

void CMemoryManager::DumpBlocks(char* pBuffer, int32_t nCapacity) {
    if (pBuffer && nCapacity > 0) pBuffer[0] = 0;
}

void CMemoryManager::ReportOverrun() {
    if (KernelLogIsActive()) {
        KernelLogRawNarrow("FATAL: Memory Overrun", true);
        KernelLogFlush();
    }
    // The heap may be corrupt: leave at once, running no destructors or exit handlers.
    std::_Exit(EXIT_FAILURE);
}

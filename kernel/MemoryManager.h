// MemoryManager.h: CMemoryManager, the program's allocator (19 block pools and the heap), and its pools.
#pragma once
#include <atomic>
#include <cstdint>

#include "kernel/BlockHeader.h"
#include "kernel/Win32Memory.h"
#include "platform/CriticalSection.h"

// Block layout (every address handed out is 16-byte aligned, as operator new must be on x86-64):
//
//   An allocator of a size class hands out a block *start*: the place of the 8-byte SBlockHeader.
//   The caller's address is start + 8, so every block start lies 8 bytes past a 16-byte boundary.
//
//   Heap class (19): the block start is 8 bytes into a runtime-heap (malloc) allocation of
//   size + 16 bytes, so the caller's address is kRuntimeBlockOffset (16) bytes after the malloc'd
//   base, the same place as the runtime blocks (class 20) that RuntimeHeapAlloc makes while no
//   kernel exists; a class-19 block is freed as base = caller's address - 16.
//
//   Pool classes (0 to 18): chunks come from the heap class's allocator, so a chunk starts 8 bytes
//   past a 16-byte boundary; blocks are laid from the chunk start with a stride of the block size
//   rounded up to a multiple of 16 (only class 0 is affected: 24 bytes take a 32-byte stride).
//   Blocks per chunk follow the nominal block size; a chunk asks for stride x blocks bytes.
//
//   Runtime blocks (class 20) are foreign to the manager: Free hands them to RuntimeHeapFree and
//   no counter changes.

// Six signed 64-bit counters of one size class or of all of them. Every size counted here includes
// the 8-byte header.
struct SMemoryCounters {
    int64_t nBytesInUse;
    int64_t nBlocksInUse;
    int64_t nBytesMoved;   // since the last statistics: every allocation and every free adds its size
    int64_t nOperations;   // since the last statistics: every allocation and every free adds 1
    int64_t nPeakBytes;    // the highest bytes in use so far
    int64_t nPeakBlocks;   // the highest blocks in use so far
};

// What an allocator holds from its chunk source.
struct SAllocatorStatistics {
    int32_t nChunks;  // chunks obtained
    int64_t nBytes;   // bytes of all chunks obtained
};

// Supplies the memory a block pool grows by. Chunks must start 8 bytes past a 16-byte boundary
// (see the block layout above).
class IChunkSource {
public:
    // Slot 0: nBytes of memory for a pool, or null when none can be had.
    virtual void* AllocChunk(int32_t nBytes) = 0;
    // Slot 1: takes back a chunk of AllocChunk none of whose blocks is in use. False when the
    // source cannot take chunks back: the pool then keeps it (and gives back only its pages).
    virtual bool FreeChunk(void* /*pChunk*/, int32_t /*nBytes*/) { return false; }

protected:
    ~IChunkSource() = default;
};

// The allocator behind one size class. Not counted and not deleted through this interface.
class IBlockAllocator {
public:
    // Slot 0: the chunk count and chunk bytes (both 0 for an allocator without chunks).
    virtual void GetStatistics(SAllocatorStatistics& stats) = 0;
    // Slot 1: a block start for nSize bytes (header included), or null.
    virtual void* Alloc(int32_t nSize) = 0;
    // Slot 2: returns a block start from Alloc; null is ignored.
    virtual void Free(void* pBlock) = 0;
    // Slot 3: true when Alloc and Free may be called without the class lock.
    virtual bool IsThreadSafe() = 0;
    // Slot 4: the largest nSize Alloc takes.
    virtual int32_t GetMaxSize() = 0;
    // Slot 5: where the allocator gets chunks from (kept, not counted; may be ignored).
    virtual void SetChunkSource(IChunkSource* pSource) = 0;

protected:
    ~IBlockAllocator() = default;
};

// Fixed-size blocks carved from chunks. Allocation is a pop from a singly linked free list (each
// free block holds the next one's address in its first 8 bytes) and freeing a push; when the list
// is empty, the next block of a run of blocks that hold nothing (the newest chunk's blocks never
// handed out, or blocks whose pages were given back) is taken, in address order (so a chunk reads
// as threaded onto the list at its growth, but its pages are touched only as its blocks come into
// use). Not thread-safe: the manager calls it under its class lock.
//
// Chunks stay with the pool until GiveBackFreeMemory: a chunk none of whose blocks is in use then
// goes back to its source, and within the others every stretch of free blocks that covers one
// whole page or more gives those pages back to the system and becomes a run, handed out again as
// fresh blocks after the free list. (Blocks that outlive a burst of work lie scattered over the
// chunks it took: a stretch between two of them seldom covers more than a few pages, and those
// pages are most of what the burst leaves resident.)
class CBlockPool final : public IBlockAllocator {
public:
    // The least the free blocks of a pool must add up to for a give-back to look at them: below
    // it sorting them would cost more than the pages it could give back.
    static constexpr int64_t kMinFreeToGiveBack = 64 << 10;

    CBlockPool() { SetBlockSize(64); }
    ~CBlockPool();
    CBlockPool(const CBlockPool&) = delete;
    CBlockPool& operator=(const CBlockPool&) = delete;

    void GetStatistics(SAllocatorStatistics& stats) override;
    // A block of the pool's size (nSize is not looked at: the manager only asks pools whose
    // block size is large enough); null when the free list is empty and no chunk can be had.
    void* Alloc(int32_t nSize) override;
    void Free(void* pBlock) override;
    bool IsThreadSafe() override { return false; }
    int32_t GetMaxSize() override { return m_nBlockSize; }
    void SetChunkSource(IChunkSource* pSource) override { m_pChunkSource = pSource; }

    // Sets the block size (at least 16; set before the first Alloc) and with it the blocks per
    // chunk, (max(10240 / size - 16, 0) + 16) / 2; the next growth doubles that count first.
    void SetBlockSize(int32_t nBlockSize);
    // The count the next growth starts from (after the first chunk: the blocks in that chunk).
    int32_t GetBlocksPerChunk() const { return m_nBlocksPerChunk; }
    // The distance between blocks: the block size rounded up to a multiple of 16.
    int32_t GetStride() const { return m_nStride; }

    // Pops up to nMax blocks (nMax >= 1), growing by one chunk first when the free list is empty,
    // and stores them so that ppOut[n - 1] is the block Alloc would have returned first and
    // ppOut[0] the one it would have returned last. Returns n, 0 when no chunk could be had.
    int32_t TakeBatch(void** ppBlocks, int32_t nMax);
    // Pushes nCount blocks so that the free list then starts ppBlocks[nCount - 1], ...,
    // ppBlocks[0], followed by the blocks that were free before: the order in which Free of
    // ppBlocks[0] first, ppBlocks[nCount - 1] last would have left them.
    void PutBatch(void* const* ppBlocks, int32_t nCount);

    // Blocks on the free list (the pages they lie in are the ones the pool holds to no use).
    int64_t GetFreeListBlocks() const { return m_nFreeBlocks; }
    // Gives back what the free blocks hold: chunks with no block in use go back to the chunk
    // source, and the whole pages that stretches of free blocks cover to the system
    // (ReleasePages); the free list that stays is in address order. nPageSize is a power of two.
    // The bytes given back (pages given back before and still unused count again); 0 when the
    // free blocks add up to less than kMinFreeToGiveBack or there is no room to sort them
    // (nothing changes then).
    int64_t GiveBackFreeMemory(int64_t nPageSize);

private:
    struct SChunk {
        char* pStart;
        int32_t nBytes;
    };
    struct SRun {
        char* pStart;
        char* pEnd;
    };
    // Gets one more chunk, whose blocks become the ones never handed out (the free list and the
    // runs are exhausted); false when the chunk source has none.
    bool Grow();
    // A free block is there: on the free list or in a run.
    bool HasFree() const { return m_pFreeList || m_pFresh != m_pFreshEnd || m_nRuns > 0; }
    // The first block of the free list, else the next one of a run; null for none.
    void* PopFree();
    // The chunk that holds p (one of m_pChunks, which are kept in address order), or -1.
    int32_t ChunkOf(const char* p) const;
    // Records a chunk in address order; false when there is no room for the record.
    bool AddChunkRecord(char* pStart, int32_t nBytes);

    int64_t m_nChunkBytes = 0;          // bytes of all chunks held
    int64_t m_nFreeBlocks = 0;          // blocks on the free list
    int32_t m_nFirstBlocksPerChunk = 0; // the count set with the block size
    int32_t m_nBlocksPerChunk = 0;      // the count the next growth doubles
    int32_t m_nChunks = 0;              // chunks held
    int32_t m_nBlockSize = 0;           // the largest request, header included
    int32_t m_nStride = 0;              // the distance between block starts
    void* m_pFreeList = nullptr;        // first free block, or null
    char* m_pFresh = nullptr;           // the next block of the run being handed out
    char* m_pFreshEnd = nullptr;        // the end of that run
    SRun* m_pRuns = nullptr;            // further runs, taken from the end (runtime heap)
    int32_t m_nRuns = 0;
    SChunk* m_pChunks = nullptr;        // the chunks held, in address order (runtime heap)
    int32_t m_nChunkCapacity = 0;
    IChunkSource* m_pChunkSource = nullptr;  // not owned; null until the manager sets it
};

// The heap class: each block is its own runtime-heap allocation (see the block layout above).
// Thread-safe; holds no chunks.
class CHeapAllocator final : public IBlockAllocator {
public:
    CHeapAllocator() = default;
    CHeapAllocator(const CHeapAllocator&) = delete;
    CHeapAllocator& operator=(const CHeapAllocator&) = delete;

    void GetStatistics(SAllocatorStatistics& stats) override { stats = SAllocatorStatistics{0, 0}; }
    // A block start for nSize bytes; null for a negative nSize or when the heap has nothing.
    void* Alloc(int32_t nSize) override;
    void Free(void* pBlock) override;
    bool IsThreadSafe() override { return true; }
    int32_t GetMaxSize() override { return 0x7FFFFFFF; }
    void SetChunkSource(IChunkSource*) override {}
    // Slot 6: resizes a block in the heap (keeping its contents); null (block untouched) on
    // failure. The manager never calls it.
    void* Realloc(void* pBlock, int32_t nSize);
};

// One thread's counters of one size class. Only that thread writes them (or, for threads that
// could get no cache, whoever holds the class lock); readers sum them under the manager lock.
// All are monotonic except the highs: the most bytes and blocks the thread ever had in use of
// the class, counted as its allocations less its frees.
struct alignas(64) SClassCounters {
    std::atomic<int64_t> nAllocBytes{0};
    std::atomic<int64_t> nFreeBytes{0};
    std::atomic<int64_t> nAllocs{0};
    std::atomic<int64_t> nFrees{0};
    std::atomic<int64_t> nHighBytes{0};
    std::atomic<int64_t> nHighBlocks{0};
};

// One thread's counters over all classes: what it has in use (allocations less frees, so
// negative for a thread that frees others' blocks), the highs of that, bytes it copied in
// Realloc, and the kernel's requests it made (CountRequest). Written as SClassCounters are.
struct alignas(64) SThreadTotals {
    std::atomic<int64_t> nNetBytes{0};
    std::atomic<int64_t> nNetBlocks{0};
    std::atomic<int64_t> nHighBytes{0};
    std::atomic<int64_t> nHighBlocks{0};
    std::atomic<int64_t> nCopied{0};
    std::atomic<int64_t> nRequests{0};
};

struct SCounterSet {
    SClassCounters classes[kHeapClass + 1];
    SThreadTotals totals;
};

struct SThreadCache;

// The one allocator of the program, held by the kernel. Requests go to the first size class whose
// block size holds size + 8 bytes: 19 pools of 24 to 12288 bytes, then the heap. A pool that
// cannot grow passes the request on to the next class. An 8-byte SBlockHeader before each block
// (size asked for, class index) makes freeing a direct lookup.
//
// Any thread may call Alloc, Free and Realloc at any time. Each thread that uses the manager gets
// a cache of its own: per pool class a short LIFO stack of free blocks, and its own counters. A
// block freed on a thread goes on that thread's stack and the next request of its class on that
// thread takes it back, with no lock and no shared write. Stacks are refilled from and drained to
// the class's pool in batches under the class lock; a drain returns the oldest blocks of the stack
// to the front of the pool's free list, so for a thread on its own the stack and the pool read as
// one LIFO list, and freed blocks are handed out again before a pool takes a new chunk. When a
// thread ends, its stacks go back to the pools and its counters into the manager's.
//
// Counters (every size includes the 8-byte header). Each thread counts what it allocates and
// frees; the figures are sums over the threads, and what happened "since the last statistics" is
// the sum now less the sum saved at the last statistics. Peaks are raised at each read (statistics
// and GetPeakBytes) to the in-use figure plus the largest rise of one thread's own in-use figure
// above where it stands now. While one thread allocates and frees, the peaks are exact; with
// several at once they estimate the highest figure reached, since the threads' own highs need not
// have been at the same moment.
//
// Locks: each class has a lock guarding its pool (which is not thread-safe); the manager lock
// guards the saved sums, the peaks and the counters of threads that have ended. The list of
// thread caches is guarded by one lock for all managers (so that a thread ending and a manager
// being destroyed cannot race). Order: the cache list lock, then the manager lock, then one class
// lock. Alloc, Free and Realloc take a class lock only to refill or drain a stack, and never
// together with another lock.
//
// Built with QUENFOLD_RUNTIME_ALLOCATOR=1, every request is served by the heap class, so memory
// tools see each block on its own.
class CMemoryManager {
public:
    CMemoryManager();
    // Frees nothing: pool chunks stay for the life of the process, since blocks may still be in
    // use (and are then left alone when freed) after the kernel is gone. Threads that still hold
    // a cache of this manager drop it when they end.
    virtual ~CMemoryManager();
    CMemoryManager(const CMemoryManager&) = delete;
    CMemoryManager& operator=(const CMemoryManager&) = delete;

    // nSize usable bytes at a 16-byte aligned address; null for nSize < 0, nSize > kMaxAllocSize,
    // or when no class can serve it (the caller reports the shortage).
    void* Alloc(int32_t nSize);
    // Returns a block of Alloc or Realloc (or a runtime block, class 20, which goes back to the
    // runtime heap); null does nothing. A foreign pointer or a second free is not detected; a
    // header with an impossible class index is ignored. Returns 0.
    int32_t Free(void* p);
    // A new block of nSize bytes holding min(old, new) bytes of p when bCopy; the old block is
    // freed. Null p allocates; the same size returns p itself. Null on failure, p untouched.
    void* Realloc(void* p, int32_t nSize, bool bCopy);

    // Writes the statistics text (at most 21 CR LF lines) into pBuffer of nCapacity char16_t, cut
    // to fit and always NUL-terminated when nCapacity > 0, and resets the since-the-last-
    // statistics counters (the per-class ones only when bPerClass). nElapsedMs is the time since
    // the previous statistics; rates are per second over at least 100 ms.
    void FormatStatistics(char16_t* pBuffer, int32_t nCapacity, int32_t nElapsedMs, bool bPerClass);

    // Counts one request of the kernel's allocation services on the calling thread's own counter:
    // no locked instruction, so the many threads that allocate share no counter.
    void CountRequest();
    // The requests counted since the last call (or since the manager was made), summed over the
    // threads, also those that have ended; exact: every request counts in exactly one call.
    int64_t TakeRequests();

    // Totals summed over the threads under the manager lock (the peak raised as described above).
    int64_t GetBytesInUse();
    int64_t GetPeakBytes();
    int32_t GetBlocksInUse();

    // What the calling thread has allocated from this manager less what it has freed, in bytes
    // as the counters count them (headers included); negative for a thread that frees others'
    // blocks. The difference of two readings is what the thread's work in between holds.
    int64_t GetThreadNetBytes();

    int32_t GetAvailablePhysicalMemory() { return m_memory.GetAvailablePhysicalMemory(); }
    int32_t GetAvailableMemory() { return m_memory.GetAvailableMemory(); }
    // Called on every kernel tick: when the memory the process holds free (blocks on the pools'
    // free lists and free space in the runtime heap) has grown by kGiveBackThreshold or more since
    // the last give-back, GiveBackFreeMemory runs, so that what a large piece of work used goes
    // back to the system a tick or two after it is freed. The runtime heap counts the pages it
    // gave back as free all the same, so work that takes them again and frees them between two
    // ticks leaves the free memory where it was: the tick also gives back when the runtime heap
    // has handed out kGiveBackThreshold or more since the last give-back (heap blocks, pool
    // chunks) and at least that much is free now. And when a thread has ended since the last
    // tick (its cache went back to the pools) it gives back once kAfterThreadsEndedThreshold or
    // more has come free since the last give-back: the end of a burst, whose workers retire a
    // minute later, goes back whole. True when it gave back.
    bool OnTick();
    // Gives the memory the process holds free back to the system: each pool's free chunks and
    // whole pages of free blocks (CBlockPool::GiveBackFreeMemory, under the class lock, one class
    // at a time), then the runtime heap's free pages (TrimRuntimeHeap). Any thread; one give-back
    // at a time. The bytes the pools gave back.
    int64_t GiveBackFreeMemory();
    // The bytes of free blocks on the pools' free lists and of free space in the runtime heap.
    int64_t GetFreeHeldBytes();
    // Writes an empty string (no block dump is kept) when nCapacity > 0.
    void DumpBlocks(char* pBuffer, int32_t nCapacity);
    // Writes "FATAL: Memory Overrun" to the main log when it is active, then ends the process at
    // once with std::_Exit(EXIT_FAILURE): no destructors, no atexit handlers, no abort signal.
    virtual void ReportOverrun();

    CWin32Memory& Memory() { return m_memory; }

    // The most free blocks a thread keeps for class nClass (0 for the heap class).
    static int32_t CacheCapacity(int32_t nClass);
    // Blocks the calling thread keeps for class nClass right now (0 when it has no cache).
    int32_t CachedBlocksOfThisThread(int32_t nClass);

protected:
    // The chunk source of the pool of class nClass: nBytes from the heap class's allocator, or
    // null. Runs under that pool's class lock; changes no counter. Tests override it to make a
    // pool unable to grow.
    virtual void* AllocChunk(int32_t nClass, int32_t nBytes);
    // Takes back a chunk of AllocChunk (to the heap class's allocator); true. Runs under the
    // pool's class lock; changes no counter.
    virtual bool FreeChunk(int32_t nClass, void* pChunk, int32_t nBytes);

public:
    // The growth of the free memory (GetFreeHeldBytes) that makes a tick give it back.
    static constexpr int64_t kGiveBackThreshold = int64_t(16) << 20;
    // The same after a thread has ended.
    static constexpr int64_t kAfterThreadsEndedThreshold = int64_t(1) << 20;

private:
    friend struct SThreadCache;
    // Adds nBytes just handed out by the runtime heap to m_nTakenFromHeap.
    void CountTakenFromHeap(int64_t nBytes) noexcept;
    struct SCounterSums;

    struct SSizeClass {
        IBlockAllocator* pAllocator = nullptr;
        CCriticalSection lock;           // guards pAllocator when it is not thread-safe
        int32_t nMaxSize = 0;            // GetMaxSize, read once
        bool bThreadSafe = false;        // IsThreadSafe, read once
    };

    // Presents the manager as the chunk source of one pool, so that AllocChunk knows which pool
    // asks.
    class CPoolChunkSource final : public IChunkSource {
    public:
        void Bind(CMemoryManager* pOwner, int32_t nClass) {
            m_pOwner = pOwner;
            m_nClass = nClass;
        }
        void* AllocChunk(int32_t nBytes) override { return m_pOwner->AllocChunk(m_nClass, nBytes); }
        bool FreeChunk(void* pChunk, int32_t nBytes) override { return m_pOwner->FreeChunk(m_nClass, pChunk, nBytes); }

    private:
        CMemoryManager* m_pOwner = nullptr;
        int32_t m_nClass = 0;
    };

    // What the counters of the threads that have ended add up to, and the figures saved at the
    // last statistics; guarded by the manager lock.
    struct SSaved {
        int64_t nAllocBytes = 0, nFreeBytes = 0, nAllocs = 0, nFrees = 0;  // of ended threads
        int64_t nCopied = 0;                          // of ended threads (totals only)
        int64_t nRequests = 0;                        // of ended threads (totals only)
        int64_t nBaseMoved = 0, nBaseOperations = 0;  // sums at the last reset
        int64_t nPeakBytes = 0, nPeakBlocks = 0;      // the highest figures seen so far
    };

    // Everything but a pool block taken from or put on the thread's stack without a refill or drain.
    void* AllocSlow(int32_t nSize);
    int32_t FreeSlow(void* p);
    // The calling thread's cache of this manager, made on first use; null when none can be made.
    SThreadCache* ThreadCache();
    SThreadCache* ThreadCacheSlow();
    // The block for a pool class from the thread's stack (refilled first when empty), or null
    // when the pool has nothing and cannot grow.
    char* TakeFromCache(SThreadCache& cache, int32_t nClass);
    // Pushes a pool block on the thread's stack (draining the oldest half first when it is full).
    void PutInCache(SThreadCache& cache, int32_t nClass, void* pBlock);
    // Takes or returns a pool block under the class lock, for a thread without a cache.
    char* TakeLocked(int32_t nClass);
    void PutLocked(int32_t nClass, void* pBlock);
    // Hands every cached block back to the pools and folds the cache's counters into m_saved.
    // Called with the cache list lock held.
    void RetireCache(SThreadCache& cache);
    // Sums the counters over the threads and raises the peaks. Called with the cache list lock and
    // the manager lock held.
    void Sum(SCounterSums& sums);
    // Counts an allocation or a free of nBytes in class nClass on a counter set.
    static void CountAlloc(SCounterSet& set, int32_t nClass, int64_t nBytes);
    static void CountFree(SCounterSet& set, int32_t nClass, int64_t nBytes);

    CWin32Memory m_memory;
    CCriticalSection m_lock;  // guards m_saved, m_classSaved, m_nBaseCopied and m_nBaseRequests
    int32_t m_nClassCount = 0;
    SSizeClass m_classes[kHeapClass + 1];
    CBlockPool m_pools[kPoolClassCount];
    CHeapAllocator m_heap;
    CPoolChunkSource m_chunkSources[kPoolClassCount];
    // The class of a block of n bytes (header included, n up to the largest pool block) is
    // m_classOfNeed[(n + 7) / 8].
    uint8_t m_classOfNeed[12288 / 8 + 1] = {};
    int32_t m_nLargestPoolNeed = 0;
    uint64_t m_nSerial;                   // tells this manager's thread caches from other managers'
    SThreadCache* m_pCaches = nullptr;    // the threads' caches; guarded by the cache list lock
    SCounterSet m_shared;                 // counters of threads that could get no cache of their own
    SSaved m_saved;                       // totals (the ended threads' blocks are in m_classSaved)
    SSaved m_classSaved[kHeapClass + 1];  // per class
    int64_t m_nBaseCopied = 0;            // bytes copied by Realloc at the last statistics
    CCriticalSection m_giveBackLock;      // one give-back at a time; guards m_nFreeAfterGiveBack
    int64_t m_nFreeAfterGiveBack = 0;     // GetFreeHeldBytes after the last give-back (or lower since)
    // Bytes the runtime heap handed out since the last give-back (heap-class blocks below its
    // mapping threshold, and the pools' chunks): they may lie on pages given back and touched again.
    std::atomic<int64_t> m_nTakenFromHeap{0};
    // A thread put its cache back since the last tick.
    std::atomic<bool> m_bThreadEnded{false};
    int64_t m_nBaseRequests = 0;          // requests summed at the last TakeRequests
};

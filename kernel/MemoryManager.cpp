// MemoryManager.cpp: the block pools, the heap class and the memory manager's counters and text.
#include "kernel/MemoryManager.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "kernel/Allocation.h"
#include "kernel/Arith.h"
#include "kernel/KernelLog.h"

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

void AddAllocation(SMemoryCounters& counters, int64_t nBytes) {
    counters.nBytesInUse += nBytes;
    counters.nBlocksInUse += 1;
    counters.nBytesMoved += nBytes;
    counters.nOperations += 1;
    if (counters.nBytesInUse > counters.nPeakBytes) counters.nPeakBytes = counters.nBytesInUse;
    if (counters.nBlocksInUse > counters.nPeakBlocks) counters.nPeakBlocks = counters.nBlocksInUse;
}

void AddFree(SMemoryCounters& counters, int64_t nBytes) {
    counters.nBytesInUse -= nBytes;
    counters.nBlocksInUse -= 1;
    counters.nBytesMoved += nBytes;
    counters.nOperations += 1;
}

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

void CBlockPool::SetBlockSize(int32_t nBlockSize) {
    if (nBlockSize < 16) nBlockSize = 16;  // a free block must hold the next block's address
    m_nBlockSize = nBlockSize;
    m_nStride = (nBlockSize + 15) & ~15;
    const int32_t nBase = 10240 / nBlockSize - 16;
    m_nBlocksPerChunk = ((nBase > 0 ? nBase : 0) + 16) / 2;
}

void CBlockPool::GetStatistics(SAllocatorStatistics& stats) {
    stats = SAllocatorStatistics{m_nChunks, m_nChunkBytes};
}

bool CBlockPool::Grow() {
    if (!m_pChunkSource) return false;
    // Doubling before every chunk: the first chunk already holds twice the initial count.
    if (m_nBlocksPerChunk < kDoublingLimit / m_nBlockSize) m_nBlocksPerChunk *= 2;
    const int64_t nBytes = int64_t(m_nStride) * m_nBlocksPerChunk;
    if (nBytes > 0x7FFFFFFF) return false;  // cannot be asked for; the next class takes over
    char* pChunk = static_cast<char*>(m_pChunkSource->AllocChunk(int32_t(nBytes)));
    if (!pChunk) return false;
    m_nChunks += 1;
    m_nChunkBytes += nBytes;
    // Thread the blocks in address order: the first block becomes the head, the last ends the list.
    for (int32_t i = 0; i < m_nBlocksPerChunk; ++i) {
        char* pBlock = pChunk + int64_t(i) * m_nStride;
        void* pNext = i + 1 < m_nBlocksPerChunk ? pBlock + m_nStride : nullptr;
        *reinterpret_cast<void**>(pBlock) = pNext;
    }
    m_pFreeList = pChunk;
    return true;
}

void* CBlockPool::Alloc(int32_t) {
    if (!m_pFreeList && !Grow()) return nullptr;
    void* pBlock = m_pFreeList;
    m_pFreeList = *static_cast<void**>(pBlock);
    return pBlock;
}

void CBlockPool::Free(void* pBlock) {
    if (!pBlock) return;
    *static_cast<void**>(pBlock) = m_pFreeList;
    m_pFreeList = pBlock;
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
// CMemoryManager

CMemoryManager::CMemoryManager() {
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
}

CMemoryManager::~CMemoryManager() = default;

void* CMemoryManager::AllocChunk(int32_t, int32_t nBytes) {
    SSizeClass& heap = m_classes[m_nClassCount - 1];
    if (heap.bThreadSafe) return heap.pAllocator->Alloc(nBytes);
    CAutoLock lock(heap.lock);
    return heap.pAllocator->Alloc(nBytes);
}

void* CMemoryManager::Alloc(int32_t nSize) {
    // Sizes are signed: a negative request, or one whose header would not fit in 31 bits, gets
    // nothing rather than a block shorter than asked.
    if (nSize < 0 || nSize > kMaxAllocSize) return nullptr;
    const int32_t nNeed = nSize + kBlockHeaderSize;

    char* pBlock = nullptr;
    int32_t nClass = kFirstSearchedClass;
    for (; nClass < m_nClassCount; ++nClass) {
        SSizeClass& entry = m_classes[nClass];
        if (entry.nMaxSize < nNeed) continue;
        if (entry.bThreadSafe) {
            pBlock = static_cast<char*>(entry.pAllocator->Alloc(nNeed));
            if (!pBlock) continue;
            CAutoLock lock(entry.lock);
            AddAllocation(entry.counters, nNeed);
        } else {
            CAutoLock lock(entry.lock);
            pBlock = static_cast<char*>(entry.pAllocator->Alloc(nNeed));
            if (!pBlock) continue;  // this pool cannot grow: a larger class may still serve
            AddAllocation(entry.counters, nNeed);
        }
        break;
    }
    if (!pBlock) return nullptr;
    {
        CAutoLock lock(m_lock);
        AddAllocation(m_totals, nNeed);
    }
    void* p = pBlock + kBlockHeaderSize;
    *HeaderOf(p) = SBlockHeader{nSize, nClass};
    return p;
}

int32_t CMemoryManager::Free(void* p) {
    if (!p) return 0;
    const SBlockHeader header = *HeaderOf(p);
    if (header.nClass == kRuntimeClass) {
        RuntimeHeapFree(p);  // made before the kernel existed; never counted here
        return 0;
    }
    // An index outside the classes can only come from a foreign or overwritten block; indexing
    // with it would reach past the table, so such a block is left alone.
    if (header.nClass < 0 || header.nClass >= m_nClassCount) return 0;
    SSizeClass& entry = m_classes[header.nClass];
    const int64_t nBytes = int64_t(header.nSize) + kBlockHeaderSize;
    void* pBlock = HeaderOf(p);
    if (entry.bThreadSafe) {
        entry.pAllocator->Free(pBlock);
        CAutoLock lock(entry.lock);
        AddFree(entry.counters, nBytes);
    } else {
        CAutoLock lock(entry.lock);
        entry.pAllocator->Free(pBlock);
        AddFree(entry.counters, nBytes);
    }
    {
        CAutoLock lock(m_lock);
        AddFree(m_totals, nBytes);
    }
    return 0;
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
        CAutoLock lock(m_lock);
        m_nBytesCopied += nCopy;
    }
    Free(p);
    return pNew;
}

void CMemoryManager::FormatStatistics(char16_t* pBuffer, int32_t nCapacity, int32_t nElapsedMs, bool bPerClass) {
    CStatisticsWriter text(pBuffer, nCapacity);
    {
        CAutoLock lock(m_lock);
        text.Counters(m_totals, nElapsedMs);
        text.Append(", copy: ");
        text.Rate(m_nBytesCopied, nElapsedMs);
        text.Append("B/s");
        m_nBytesCopied = 0;

        // What the classes hold: a pool's chunks, or the blocks themselves for the heap class.
        int64_t nHeld = 0;
        for (int32_t i = 0; i < m_nClassCount; ++i) {
            SSizeClass& entry = m_classes[i];
            CAutoLock classLock(entry.lock);
            SAllocatorStatistics stats;
            entry.pAllocator->GetStatistics(stats);
            nHeld += stats.nBytes != 0 ? stats.nBytes : entry.counters.nBytesInUse;
        }
        // Nothing held at all (a fresh manager) has no overhead rather than a division by zero.
        const int64_t nOverhead = nHeld != 0 ? 100 - m_totals.nBytesInUse * 100 / nHeld : 0;
        text.Format(", overhead: %" PRId64 "%%", nOverhead);
        m_totals.nBytesMoved = 0;
        m_totals.nOperations = 0;
    }
    text.Append("\r\n");
    if (!bPerClass) return;

    for (int32_t i = 0; i < m_nClassCount; ++i) {
        SSizeClass& entry = m_classes[i];
        text.Format("%d.%d ", int(i), int(entry.nMaxSize == 0x7FFFFFFF ? 0 : entry.nMaxSize));
        {
            CAutoLock classLock(entry.lock);
            text.Counters(entry.counters, nElapsedMs);
            SAllocatorStatistics stats;
            entry.pAllocator->GetStatistics(stats);
            if (stats.nChunks != 0) {
                text.Format(", banks: %d, data:", int(stats.nChunks));
                text.Size(stats.nBytes);
                const int64_t nOverhead = stats.nBytes != 0 ? 100 - entry.counters.nBytesInUse * 100 / stats.nBytes : 0;
                text.Format("B, overhead: %" PRId64 "%%", nOverhead);
            }
            entry.counters.nBytesMoved = 0;
            entry.counters.nOperations = 0;
        }
        text.Append("\r\n");
    }
}

int64_t CMemoryManager::GetBytesInUse() {
    CAutoLock lock(m_lock);
    return m_totals.nBytesInUse;
}

int64_t CMemoryManager::GetPeakBytes() {
    CAutoLock lock(m_lock);
    return m_totals.nPeakBytes;
}

int32_t CMemoryManager::GetBlocksInUse() {
    CAutoLock lock(m_lock);
    return int32_t(m_totals.nBlocksInUse);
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

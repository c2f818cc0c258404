// MemoryManagerTest.cpp: size classes, alignment, growth, counters and statistics text of CMemoryManager.
#include "kernel/MemoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Allocation.h"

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

// The statistics text as narrow ASCII.
std::string Statistics(CMemoryManager& manager, int32_t nElapsedMs = 1000, bool bPerClass = false) {
    std::vector<char16_t> buffer(8192, u'#');
    manager.FormatStatistics(buffer.data(), int32_t(buffer.size()), nElapsedMs, bPerClass);
    std::string text;
    for (const char16_t* p = buffer.data(); *p; ++p) text += char(*p);
    return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = text.find("\r\n", nStart)) != std::string::npos; nStart = nEnd + 2) {
        lines.push_back(text.substr(nStart, nEnd - nStart));
    }
    EXPECT_EQ(nStart, text.size()) << "text does not end with CR LF";
    return lines;
}

std::string FirstLine(CMemoryManager& manager, int32_t nElapsedMs = 1000) {
    const std::string text = Statistics(manager, nElapsedMs, false);
    return text.substr(0, text.find("\r\n"));
}

bool IsAligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

// A manager whose chunk source fails for the pools listed, to see requests fall through.
class CChunkFailingManager : public CMemoryManager {
public:
    explicit CChunkFailingManager(std::initializer_list<int32_t> failing) {
        for (int32_t nClass : failing) m_nFailMask |= 1u << nClass;
    }

protected:
    void* AllocChunk(int32_t nClass, int32_t nBytes) override {
        if (m_nFailMask & (1u << nClass)) return nullptr;
        return CMemoryManager::AllocChunk(nClass, nBytes);
    }

private:
    uint32_t m_nFailMask = 0;
};

// A chunk source over the runtime heap that records every request and frees its chunks at the
// end. Chunks start 8 bytes past a 16-byte boundary, as the manager's do.
class CRecordingChunkSource final : public IChunkSource {
public:
    ~CRecordingChunkSource() {
        for (char* p : m_bases) std::free(p);
    }
    void* AllocChunk(int32_t nBytes) override {
        m_requests.push_back(nBytes);
        if (m_bFail) return nullptr;
        char* pBase = static_cast<char*>(std::malloc(size_t(nBytes) + 8));
        m_bases.push_back(pBase);
        return pBase + 8;
    }
    std::vector<int32_t> m_requests;
    std::vector<char*> m_bases;
    bool m_bFail = false;
};

}  // namespace

TEST(MemoryManagerTest, SizeClassBoundaries) {
    struct Case {
        const char* szWhat;
        int32_t nSize;
        int32_t nClass;
    };
    const Case cases[] = {
        // A zero request still takes the smallest block (24 bytes with its header).
        {"zero", 0, 0},
        {"16 + header fills 24 exactly", 16, 0},
        {"one byte more goes to 32", 17, 1},
        {"24 + header fills 32", 24, 1},
        {"40 + header fills 48", 40, 2},
        {"41 goes to 64", 41, 3},
        {"56 + header fills 64", 56, 3},
        {"57 goes to 96", 57, 4},
        {"largest pool, exactly full", 12280, 18},
        {"one byte past the largest pool goes to the heap", 12281, 19},
        {"large heap block", 1 << 20, 19},
    };
    CMemoryManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        void* p = manager.Alloc(c.nSize);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(HeaderOf(p)->nSize, c.nSize);
        EXPECT_EQ(HeaderOf(p)->nClass, kRuntimeAllocatorOnly ? kHeapClass : c.nClass);
        std::memset(p, 0xA5, size_t(c.nSize));
        EXPECT_EQ(manager.Free(p), 0);
    }
    EXPECT_EQ(manager.GetBlocksInUse(), 0);
    EXPECT_EQ(manager.GetBytesInUse(), 0);
}

TEST(MemoryManagerTest, EveryClassGivesAlignedDisjointBlocks) {
    CMemoryManager manager;
    // The largest request of every pool class and a heap request, several blocks each, filled
    // with a mark of their own: a block overlapping its neighbour would spoil a mark.
    std::vector<int32_t> sizes;
    for (int32_t nBlock : {24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288}) {
        sizes.push_back(nBlock - kBlockHeaderSize);
    }
    sizes.push_back(20000);
    struct Block {
        unsigned char* p;
        int32_t nSize;
        unsigned char nMark;
    };
    std::vector<Block> blocks;
    for (size_t i = 0; i < sizes.size(); ++i) {
        for (int k = 0; k < 5; ++k) {
            unsigned char* p = static_cast<unsigned char*>(manager.Alloc(sizes[i]));
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(IsAligned16(p)) << "size " << sizes[i];
            if (!kRuntimeAllocatorOnly) {
                EXPECT_EQ(HeaderOf(p)->nClass, int32_t(i));
            }
            const unsigned char nMark = static_cast<unsigned char>(blocks.size() + 1);
            std::memset(p, nMark, size_t(sizes[i]));
            blocks.push_back({p, sizes[i], nMark});
        }
    }
    for (const Block& b : blocks) {
        for (int32_t i = 0; i < b.nSize; ++i) {
            ASSERT_EQ(b.p[i], b.nMark) << "block of " << b.nSize << " overwritten at " << i;
        }
        EXPECT_EQ(HeaderOf(b.p)->nSize, b.nSize);
    }
    for (const Block& b : blocks) manager.Free(b.p);
    EXPECT_EQ(manager.GetBlocksInUse(), 0);
}

TEST(MemoryManagerTest, PoolGrowsPastItsFirstChunk) {
    SKIP_WITHOUT_POOLS();
    CMemoryManager manager;
    // Class 0's first chunk holds 426 blocks; 1000 blocks need two more chunks.
    std::set<void*> seen;
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) {
        void* p = manager.Alloc(16);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(IsAligned16(p));
        ASSERT_TRUE(seen.insert(p).second) << "block handed out twice";
        std::memset(p, 0x5A, 16);
        blocks.push_back(p);
    }
    const std::vector<std::string> lines = SplitLines(Statistics(manager, 1000, true));
    ASSERT_EQ(lines.size(), 21u);
    // 426 + 852 blocks of a 32-byte stride: 40896 bytes.
    EXPECT_NE(lines[1].find(", banks: 2, data:39KB"), std::string::npos) << lines[1];
    for (void* p : blocks) manager.Free(p);
    // Freed blocks are used again before any new chunk.
    for (int i = 0; i < 1000; ++i) {
        void* p = manager.Alloc(16);
        ASSERT_TRUE(seen.count(p));
        blocks[size_t(i)] = p;
    }
    for (void* p : blocks) manager.Free(p);
    EXPECT_NE(SplitLines(Statistics(manager, 1000, true))[1].find(", banks: 2,"), std::string::npos);
}

TEST(MemoryManagerTest, PoolThatCannotGrowFallsThrough) {
    SKIP_WITHOUT_POOLS();
    struct Case {
        const char* szWhat;
        std::initializer_list<int32_t> failing;
        int32_t nSize;
        int32_t nClass;
    };
    const Case cases[] = {
        // 50 + 8 belongs to class 3 (64); without chunks there, class 4 (96) serves it.
        {"64-byte pool fails", {3}, 50, 4},
        // 40 + 8 fits class 2 (48) exactly, so both 48 and 64 must fail to reach 96.
        {"48 and 64-byte pools fail", {2, 3}, 40, 4},
        {"a pool below the request's class changes nothing", {1}, 40, 2},
        {"every pool fails: the heap serves", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, 0, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CChunkFailingManager manager(c.failing);
        void* p = manager.Alloc(c.nSize);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(IsAligned16(p));
        EXPECT_EQ(HeaderOf(p)->nClass, c.nClass);
        EXPECT_EQ(HeaderOf(p)->nSize, c.nSize);
        EXPECT_EQ(manager.GetBlocksInUse(), 1);
        EXPECT_EQ(manager.GetBytesInUse(), c.nSize + 8);
        manager.Free(p);
        EXPECT_EQ(manager.GetBlocksInUse(), 0);
    }
}

TEST(MemoryManagerTest, BadSizesGiveNullAndCountNothing) {
    struct Case {
        const char* szWhat;
        int32_t nSize;
    };
    const Case cases[] = {
        {"negative", -1},
        {"most negative", INT32_MIN},
        // The header would push the block size past 31 bits.
        {"one past the largest request", kMaxAllocSize + 1},
        {"int32 max", INT32_MAX},
    };
    CMemoryManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(manager.Alloc(c.nSize), nullptr);
        EXPECT_EQ(manager.Realloc(nullptr, c.nSize, true), nullptr);
    }
    EXPECT_EQ(manager.GetBlocksInUse(), 0);
    EXPECT_EQ(manager.GetPeakBytes(), 0);
    EXPECT_EQ(FirstLine(manager), "n:0/0(0/s), size:0/0(0B/s), copy: 0B/s, overhead: 0%");
}

TEST(MemoryManagerTest, FreeOfNullAndForeignHeadersDoesNothing) {
    CMemoryManager manager;
    EXPECT_EQ(manager.Free(nullptr), 0);
    // A header whose class index names no class: left alone, nothing counted.
    alignas(16) unsigned char fake[32] = {};
    void* p = fake + 16;
    *HeaderOf(p) = SBlockHeader{8, 77};
    EXPECT_EQ(manager.Free(p), 0);
    *HeaderOf(p) = SBlockHeader{8, -3};
    EXPECT_EQ(manager.Free(p), 0);
    EXPECT_EQ(FirstLine(manager), "n:0/0(0/s), size:0/0(0B/s), copy: 0B/s, overhead: 0%");
}

TEST(MemoryManagerTest, RuntimeBlocksGoBackToTheRuntimeHeap) {
    CMemoryManager manager;
    // A block made before the kernel existed: freed by its owner, never counted.
    void* p = RuntimeHeapAlloc(40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeaderOf(p)->nClass, kRuntimeClass);
    EXPECT_EQ(manager.Free(p), 0);
    EXPECT_EQ(manager.GetBlocksInUse(), 0);

    // Resizing one moves it into the manager with its contents.
    char* pOld = static_cast<char*>(RuntimeHeapAlloc(10));
    std::memcpy(pOld, "0123456789", 10);
    char* pNew = static_cast<char*>(manager.Realloc(pOld, 100, true));
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(std::memcmp(pNew, "0123456789", 10), 0);
    EXPECT_NE(HeaderOf(pNew)->nClass, kRuntimeClass);
    EXPECT_EQ(manager.GetBlocksInUse(), 1);
    manager.Free(pNew);
    EXPECT_EQ(manager.GetBlocksInUse(), 0);
}

TEST(MemoryManagerTest, ReallocSameSizeReturnsTheSameBlock) {
    CMemoryManager manager;
    void* p = manager.Alloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(manager.Realloc(p, 100, true), p);
    // One allocation only, nothing copied.
    const std::string line = FirstLine(manager);
    EXPECT_TRUE(line.starts_with("n:1/1(1/s), size:108/108(108B/s), copy: 0B/s, overhead: ")) << line;
    manager.Free(p);
}

TEST(MemoryManagerTest, ReallocOfNullAllocates) {
    CMemoryManager manager;
    void* p = manager.Realloc(nullptr, 30, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeaderOf(p)->nSize, 30);
    EXPECT_EQ(manager.GetBlocksInUse(), 1);
    manager.Free(p);
}

TEST(MemoryManagerTest, ReallocKeepsContentsAndCountsTheCopy) {
    struct Case {
        const char* szWhat;
        int32_t nOld;
        int32_t nNew;
        bool bCopy;
        int32_t nCopied;
    };
    const Case cases[] = {
        {"grow within the pools", 20, 200, true, 20},
        {"grow into the heap", 1000, 20000, true, 1000},
        {"shrink from the heap", 20000, 50, true, 50},
        // Without copy the new block is handed out as is and nothing is counted.
        {"no copy", 100, 300, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CMemoryManager manager;
        unsigned char* p = static_cast<unsigned char*>(manager.Alloc(c.nOld));
        ASSERT_NE(p, nullptr);
        for (int32_t i = 0; i < c.nOld; ++i) p[i] = static_cast<unsigned char>(i * 7);
        unsigned char* pNew = static_cast<unsigned char*>(manager.Realloc(p, c.nNew, c.bCopy));
        ASSERT_NE(pNew, nullptr);
        EXPECT_NE(pNew, p);
        EXPECT_TRUE(IsAligned16(pNew));
        EXPECT_EQ(HeaderOf(pNew)->nSize, c.nNew);
        if (c.bCopy) {
            for (int32_t i = 0; i < c.nCopied; ++i) ASSERT_EQ(pNew[i], static_cast<unsigned char>(i * 7)) << i;
        }
        EXPECT_EQ(manager.GetBlocksInUse(), 1);
        EXPECT_EQ(manager.GetBytesInUse(), c.nNew + 8);
        const std::string line = FirstLine(manager);
        EXPECT_NE(line.find(", copy: " + std::to_string(c.nCopied) + "B/s,"), std::string::npos) << line;
        // The copy counter starts again after each text.
        EXPECT_NE(FirstLine(manager).find(", copy: 0B/s,"), std::string::npos);
        manager.Free(pNew);
    }
}

TEST(MemoryManagerTest, FailedReallocKeepsTheOldBlock) {
    CMemoryManager manager;
    char* p = static_cast<char*>(manager.Alloc(64));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "keep me", 8);
    for (int32_t nSize : {-1, kMaxAllocSize + 1}) {
        EXPECT_EQ(manager.Realloc(p, nSize, true), nullptr);
        EXPECT_STREQ(p, "keep me");
        EXPECT_EQ(HeaderOf(p)->nSize, 64);
        EXPECT_EQ(manager.GetBlocksInUse(), 1);
    }
    manager.Free(p);
    EXPECT_EQ(manager.GetBlocksInUse(), 0);
}

TEST(MemoryManagerTest, CountersAfterAllocAndFree) {
    CMemoryManager manager;
    void* p = manager.Alloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(manager.GetBytesInUse(), 108);
    EXPECT_EQ(manager.GetBlocksInUse(), 1);
    manager.Free(p);
    EXPECT_EQ(manager.GetBytesInUse(), 0);
    EXPECT_EQ(manager.GetBlocksInUse(), 0);
    EXPECT_EQ(manager.GetPeakBytes(), 108);
    // Over one second: 2 operations and 216 bytes moved (108 each way).
    // The 128-byte pool holds a 10240-byte chunk and no block; the heap holds nothing.
    EXPECT_EQ(FirstLine(manager, 1000), kRuntimeAllocatorOnly
                                            ? "n:0/1(2/s), size:0/108(216B/s), copy: 0B/s, overhead: 0%"
                                            : "n:0/1(2/s), size:0/108(216B/s), copy: 0B/s, overhead: 100%");
    // The since-the-last-statistics counters start again; in-use and peaks stay.
    const std::string line = FirstLine(manager, 1000);
    EXPECT_TRUE(line.starts_with("n:0/1(0/s), size:0/108(0B/s), copy: 0B/s, ")) << line;
}

TEST(MemoryManagerTest, RatesUseAtLeast100Ms) {
    struct Case {
        const char* szWhat;
        int32_t nElapsedMs;
        const char* szExpected;
    };
    const Case cases[] = {
        {"two seconds halve the counts", 2000, "n:1/1(0/s), size:1008/1008(504B/s)"},
        {"100 ms multiply by ten", 100, "n:1/1(10/s), size:1008/1008(10080B/s)"},
        // Shorter (and nonsense negative) times count as 100 ms.
        {"10 ms", 10, "n:1/1(10/s), size:1008/1008(10080B/s)"},
        {"negative", -5, "n:1/1(10/s), size:1008/1008(10080B/s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CMemoryManager manager;
        void* p = manager.Alloc(1000);
        const std::string line = FirstLine(manager, c.nElapsedMs);
        EXPECT_TRUE(line.starts_with(c.szExpected)) << line;
        manager.Free(p);
    }
}

TEST(MemoryManagerTest, SizeFormatBoundaries) {
    struct Case {
        const char* szWhat;
        int32_t nRequest;  // the counters see nRequest + 8
        const char* szSize;
    };
    const Case cases[] = {
        {"last plain figure", 10239 - 8, "10239"},
        {"first K figure", 10240 - 8, "10K"},
        {"K truncates", 20479 - 8, "19K"},
        {"last K figure", 10485759 - 8, "10239K"},
        {"first M figure", 10485760 - 8, "10M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CMemoryManager manager;
        void* p = manager.Alloc(c.nRequest);
        ASSERT_NE(p, nullptr);
        const std::string s = c.szSize;
        // Blocks, bytes in use, peak bytes and bytes moved over one second all show the size.
        const std::string line = FirstLine(manager, 1000);
        EXPECT_TRUE(line.starts_with("n:1/1(1/s), size:" + s + "/" + s + "(" + s + "B/s), copy: 0B/s, overhead: ")) << line;
        manager.Free(p);
    }
}

TEST(MemoryManagerTest, SizeFormatReachesGigabytes) {
    CMemoryManager manager;
    // Six allocations and frees of 100 MiB (untouched, so cheap) move 1258291296 bytes; over
    // 100 ms that is 12582912960 bytes a second: 11G.
    for (int i = 0; i < 6; ++i) {
        void* p = manager.Alloc(100 << 20);
        ASSERT_NE(p, nullptr);
        manager.Free(p);
    }
    const std::string line = FirstLine(manager, 100);
    EXPECT_TRUE(line.starts_with("n:0/1(120/s), size:0/100M(11GB/s), copy: 0B/s, ")) << line;
}

TEST(MemoryManagerTest, FreshManagerHasNoOverhead) {
    CMemoryManager manager;
    // Nothing held anywhere: the overhead figure has no divisor and reads 0%.
    EXPECT_EQ(Statistics(manager), "n:0/0(0/s), size:0/0(0B/s), copy: 0B/s, overhead: 0%\r\n");
}

TEST(MemoryManagerTest, StatisticsLinesHaveTheirShape) {
    CMemoryManager manager;
    std::vector<void*> blocks;
    for (int32_t nSize : {0, 100, 100, 5000, 12280, 20000, 70000}) blocks.push_back(manager.Alloc(nSize));
    void* pGrown = manager.Realloc(manager.Alloc(10), 300, true);
    blocks.push_back(pGrown);

    const std::vector<std::string> lines = SplitLines(Statistics(manager, 1500, true));
    ASSERT_EQ(lines.size(), 21u);
    const std::regex first(
        R"(n:\d+[KMG]?/\d+[KMG]?\(\d+[KMG]?/s\), size:\d+[KMG]?/\d+[KMG]?\(\d+[KMG]?B/s\), copy: \d+[KMG]?B/s, overhead: -?\d+%)");
    EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
    const std::regex perClass(
        R"((\d+)\.(\d+) n:\d+[KMG]?/\d+[KMG]?\(\d+[KMG]?/s\), size:\d+[KMG]?/\d+[KMG]?\(\d+[KMG]?B/s\))"
        R"((, banks: \d+, data:\d+[KMG]?B, overhead: -?\d+%)?)");
    const int32_t blockSizes[] = {24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 0};
    for (int32_t i = 0; i < 20; ++i) {
        SCOPED_TRACE(lines[size_t(i) + 1]);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[size_t(i) + 1], match, perClass));
        EXPECT_EQ(std::stoi(match[1]), i);
        EXPECT_EQ(std::stoi(match[2]), blockSizes[i]);
    }
    // The heap class line: index 19, "max size" 0, never a banks part.
    EXPECT_EQ(lines[20].substr(0, 7), "19.0 n:");
    EXPECT_EQ(lines[20].find(", banks:"), std::string::npos);
    if (!kRuntimeAllocatorOnly) {
        // Two 108-byte blocks in the 128-byte pool's 10240-byte chunk: 216 / 10240 in use.
        EXPECT_EQ(lines[6], "5.128 n:2/2(1/s), size:216/216(144B/s), banks: 1, data:10KB, overhead: 98%");
        EXPECT_EQ(lines[20].substr(0, 22), "19.0 n:2/2(1/s), size:");
        // Pools without blocks ever have no banks part either.
        EXPECT_EQ(lines[3], "2.48 n:0/0(0/s), size:0/0(0B/s)");
    }
    for (void* p : blocks) manager.Free(p);
}

TEST(MemoryManagerTest, PerClassCountersResetOnlyWithPerClassText) {
    CMemoryManager manager;
    void* p = manager.Alloc(100);
    const int nLine = kRuntimeAllocatorOnly ? 20 : 6;
    const std::string prefix = kRuntimeAllocatorOnly ? "19.0 " : "5.128 ";
    (void)Statistics(manager, 1000, false);
    // Without per-class lines the class counters kept accumulating.
    std::vector<std::string> lines = SplitLines(Statistics(manager, 1000, true));
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_TRUE(lines[0].starts_with("n:1/1(0/s), size:108/108(0B/s)")) << lines[0];
    EXPECT_TRUE(lines[size_t(nLine)].starts_with(prefix + "n:1/1(1/s), size:108/108(108B/s)")) << lines[size_t(nLine)];
    lines = SplitLines(Statistics(manager, 1000, true));
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_TRUE(lines[size_t(nLine)].starts_with(prefix + "n:1/1(0/s), size:108/108(0B/s)")) << lines[size_t(nLine)];
    manager.Free(p);
}

TEST(MemoryManagerTest, StatisticsAreCutToTheBuffer) {
    struct Case {
        const char* szWhat;
        int32_t nCapacity;
        const char* szExpected;
    };
    const Case cases[] = {
        {"room for nothing but the terminator", 1, ""},
        {"a few characters", 10, "n:0/0(0/s"},
        {"one short of the whole text", 54, "n:0/0(0/s), size:0/0(0B/s), copy: 0B/s, overhead: 0%\r"},
        {"the whole text", 55, "n:0/0(0/s), size:0/0(0B/s), copy: 0B/s, overhead: 0%\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CMemoryManager manager;
        // Guard characters after the given capacity must stay untouched.
        std::vector<char16_t> buffer(size_t(c.nCapacity) + 8, u'#');
        manager.FormatStatistics(buffer.data(), c.nCapacity, 1000, false);
        std::string text;
        for (int32_t i = 0; i < c.nCapacity && buffer[size_t(i)]; ++i) text += char(buffer[size_t(i)]);
        EXPECT_EQ(text, c.szExpected);
        ASSERT_LT(text.size(), size_t(c.nCapacity));
        EXPECT_EQ(buffer[text.size()], u'\0');
        for (size_t i = size_t(c.nCapacity); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], u'#') << i;
    }
    // No room at all, or no buffer: nothing is written and nothing breaks.
    CMemoryManager manager;
    char16_t guard[4] = {u'#', u'#', u'#', u'#'};
    manager.FormatStatistics(guard, 0, 1000, true);
    EXPECT_EQ(guard[0], u'#');
    manager.FormatStatistics(nullptr, 100, 1000, true);
}

TEST(MemoryManagerTest, PoolFirstChunks) {
    struct Case {
        const char* szWhat;
        int32_t nBlockSize;
        int32_t nBlocks;  // in the first chunk
        int32_t nBytes;   // of the first chunk (blocks x stride)
    };
    const Case cases[] = {
        // 24-byte blocks sit 32 bytes apart so that every block stays 16-byte aligned.
        {"24", 24, 426, 426 * 32},
        {"64", 64, 160, 10240},
        {"192", 192, 52, 9984},
        {"512", 512, 20, 10240},
        // From 768 up the formula bottoms out at 8, doubled to 16.
        {"768", 768, 16, 12288},
        {"12288", 12288, 16, 196608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CRecordingChunkSource source;
        CBlockPool pool;
        pool.SetBlockSize(c.nBlockSize);
        pool.SetChunkSource(&source);
        EXPECT_EQ(pool.GetMaxSize(), c.nBlockSize);
        EXPECT_FALSE(pool.IsThreadSafe());
        std::set<char*> blocks;
        char* pPrevious = nullptr;
        for (int32_t i = 0; i < c.nBlocks; ++i) {
            char* p = static_cast<char*>(pool.Alloc(c.nBlockSize));
            ASSERT_NE(p, nullptr);
            // Block starts lie 8 bytes past a 16-byte boundary, in address order, a stride apart.
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 8u);
            if (pPrevious) {
                ASSERT_EQ(p - pPrevious, pool.GetStride());
            }
            pPrevious = p;
            blocks.insert(p);
        }
        ASSERT_EQ(source.m_requests.size(), 1u);
        EXPECT_EQ(source.m_requests[0], c.nBytes);
        EXPECT_EQ(pool.GetBlocksPerChunk(), c.nBlocks);
        SAllocatorStatistics stats;
        pool.GetStatistics(stats);
        EXPECT_EQ(stats.nChunks, 1);
        EXPECT_EQ(stats.nBytes, c.nBytes);
        // One more block takes a chunk twice as large.
        ASSERT_NE(pool.Alloc(c.nBlockSize), nullptr);
        ASSERT_EQ(source.m_requests.size(), 2u);
        EXPECT_EQ(source.m_requests[1], 2 * c.nBytes);
        pool.GetStatistics(stats);
        EXPECT_EQ(stats.nChunks, 2);
        EXPECT_EQ(stats.nBytes, 3 * int64_t(c.nBytes));
    }
}

TEST(MemoryManagerTest, PoolWithoutChunksGivesNull) {
    CRecordingChunkSource source;
    source.m_bFail = true;
    CBlockPool pool;
    pool.SetBlockSize(96);
    EXPECT_EQ(pool.Alloc(96), nullptr);  // no chunk source at all
    pool.SetChunkSource(&source);
    EXPECT_EQ(pool.Alloc(96), nullptr);
    SAllocatorStatistics stats;
    pool.GetStatistics(stats);
    EXPECT_EQ(stats.nChunks, 0);
    EXPECT_EQ(stats.nBytes, 0);
    // A freed block is handed out again first (last in, first out).
    source.m_bFail = false;
    void* pA = pool.Alloc(96);
    void* pB = pool.Alloc(96);
    pool.Free(pA);
    pool.Free(nullptr);
    EXPECT_EQ(pool.Alloc(96), pA);
    EXPECT_NE(pool.Alloc(96), pB);
}

TEST(MemoryManagerTest, HeapAllocatorBlocks) {
    CHeapAllocator heap;
    EXPECT_TRUE(heap.IsThreadSafe());
    EXPECT_EQ(heap.GetMaxSize(), 0x7FFFFFFF);
    SAllocatorStatistics stats{5, 5};
    heap.GetStatistics(stats);
    EXPECT_EQ(stats.nChunks, 0);
    EXPECT_EQ(stats.nBytes, 0);
    EXPECT_EQ(heap.Alloc(-1), nullptr);
    for (int32_t nSize : {0, 1, 100, 70000}) {
        char* p = static_cast<char*>(heap.Alloc(nSize));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 8u);
        std::memset(p, 1, size_t(nSize));
        p = static_cast<char*>(heap.Realloc(p, nSize + 50));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 8u);
        for (int32_t i = 0; i < nSize; ++i) ASSERT_EQ(p[i], 1);
        heap.Free(p);
    }
    heap.Free(nullptr);
}

TEST(MemoryManagerTest, SmallOperations) {
    CMemoryManager manager;
    char dump[8] = "xxxxxxx";
    manager.DumpBlocks(dump, int32_t(sizeof(dump)));
    EXPECT_STREQ(dump, "");
    manager.DumpBlocks(nullptr, 10);
    manager.OnTick();
    EXPECT_EQ(manager.Memory().GetFlags(), 0);
    EXPECT_GT(manager.GetAvailablePhysicalMemory(), 0);
    EXPECT_GE(manager.GetAvailableMemory(), manager.GetAvailablePhysicalMemory());
}

TEST(MemoryManagerDeathTest, ReportOverrunEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CMemoryManager manager;
    EXPECT_EXIT(manager.ReportOverrun(), testing::ExitedWithCode(EXIT_FAILURE), "");
}

TEST(MemoryManagerTest, ThreadsAllocateAndFreeTogether) {
    CMemoryManager manager;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> nFaults{0};
    auto Worker = [&](int nThread) {
        // Each thread keeps a window of live blocks marked with its own pattern; a block handed to
        // two threads at once spoils a mark.
        uint32_t nSeed = 0x9E3779B9u * uint32_t(nThread + 1);
        auto Next = [&nSeed] {
            nSeed ^= nSeed << 13;
            nSeed ^= nSeed >> 17;
            nSeed ^= nSeed << 5;
            return nSeed;
        };
        constexpr int kWindow = 64;
        unsigned char* live[kWindow] = {};
        int32_t sizes[kWindow] = {};
        const unsigned char nMark = static_cast<unsigned char>(0x10 + nThread);
        for (int i = 0; i < kRounds; ++i) {
            const int k = int(Next() % kWindow);
            if (live[k]) {
                for (int32_t j = 0; j < sizes[k]; ++j) {
                    if (live[k][j] != nMark) {
                        ++nFaults;
                        break;
                    }
                }
                if (HeaderOf(live[k])->nSize != sizes[k]) ++nFaults;
                manager.Free(live[k]);
                live[k] = nullptr;
            } else {
                // Mostly small blocks, now and then one from the large pools or the heap.
                const uint32_t r = Next();
                sizes[k] = int32_t(r % 16 == 0 ? r % 20000 : r % 600);
                live[k] = static_cast<unsigned char*>(manager.Alloc(sizes[k]));
                if (!live[k] || !IsAligned16(live[k])) {
                    ++nFaults;
                    live[k] = nullptr;
                    continue;
                }
                std::memset(live[k], nMark, size_t(sizes[k]));
            }
        }
        for (unsigned char* p : live) manager.Free(p);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(Worker, t);
    // A thread that formats statistics meanwhile takes the locks in its own order.
    std::atomic<bool> bStop{false};
    std::thread reporter([&] {
        for (int i = 0; i < 200 && !bStop; ++i) (void)Statistics(manager, 1000, true);
    });
    for (std::thread& t : threads) t.join();
    bStop = true;
    reporter.join();
    EXPECT_EQ(nFaults.load(), 0);
    EXPECT_EQ(manager.GetBlocksInUse(), 0);
    EXPECT_EQ(manager.GetBytesInUse(), 0);
    EXPECT_GT(manager.GetPeakBytes(), 0);
    // Every class is back to no block in use.
    const std::vector<std::string> lines = SplitLines(Statistics(manager, 1000, true));
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_TRUE(lines[0].starts_with("n:0/")) << lines[0];
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find(" n:0/"), std::string::npos) << lines[i];
}

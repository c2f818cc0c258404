// Win32MemoryTest.cpp: copy, fill, compare, pointer probes and address-space operations of CWin32Memory.
#include "kernel/Win32Memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/MemoryStatus.h"

namespace {

// A 32-byte aligned arena whose bytes all differ from their neighbours, so a misplaced byte shows.
struct alignas(64) SArena {
    unsigned char bytes[1024];
    void Fill() {
        for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(i * 13 + 7);
    }
};

}  // namespace

TEST(Win32MemoryTest, CopyMatchesAnOverlapSafeCopy) {
    struct Case {
        const char* szWhat;
        int32_t nDst;  // offsets into the arena
        int32_t nSrc;
        int32_t n;
    };
    const Case cases[] = {
        {"nothing", 10, 100, 0},
        {"negative length copies nothing", 10, 100, -5},
        {"one byte", 3, 500, 1},
        {"short disjoint", 1, 300, 100},
        {"overlap, destination below", 10, 20, 100},
        {"overlap, destination above", 20, 10, 100},
        {"same place", 40, 40, 64},
        // Long disjoint copies with the same position in 32 bytes take the block path.
        {"long aligned disjoint", 64, 512, 300},
        {"long disjoint, both 5 past a 32-byte boundary", 5, 517, 400},
        {"just long enough for blocks", 0, 512, 129},
        {"exactly 128 stays on the plain path", 0, 512, 128},
        {"long disjoint, different alignment", 3, 512, 300},
        // 32 bytes apart: the same alignment, but overlapping, so no block copy may be used.
        {"long overlap, destination below by 32", 0, 32, 500},
        {"long overlap, destination above by 32", 32, 0, 500},
        {"long overlap, destination above by 1", 1, 0, 600},
        // The ranges just touch: disjoint.
        {"adjacent", 0, 200, 200},
    };
    CWin32Memory memory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        SArena actual, expected;
        actual.Fill();
        expected.Fill();
        if (c.n > 0) std::memmove(expected.bytes + c.nDst, expected.bytes + c.nSrc, size_t(c.n));
        EXPECT_EQ(memory.CopyMemory(actual.bytes + c.nDst, actual.bytes + c.nSrc, c.n), 0);
        for (size_t i = 0; i < sizeof(actual.bytes); ++i) ASSERT_EQ(actual.bytes[i], expected.bytes[i]) << "byte " << i;
    }
}

TEST(Win32MemoryTest, CopyBetweenSeparateBuffers) {
    CWin32Memory memory;
    std::vector<unsigned char> source(5000), target(5000, 0);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i ^ (i >> 8));
    EXPECT_EQ(memory.CopyMemory(target.data(), source.data(), int32_t(source.size())), 0);
    EXPECT_EQ(source, target);
}

TEST(Win32MemoryTest, FillAlignsThePatternToAddresses) {
    struct Case {
        const char* szWhat;
        int32_t nOffset;  // from a 64-byte boundary
        int32_t n;
    };
    const Case cases[] = {
        // At 1 mod 4 two bytes are pattern bytes 1 and 2, and nothing beyond.
        {"two bytes at 1 mod 4", 1, 2},
        {"nothing", 0, 0},
        {"negative", 4, -3},
        {"one byte at 3 mod 4", 3, 1},
        {"one byte at 2 mod 4", 2, 1},
        {"half word at 2 mod 4", 2, 2},
        {"three bytes from 0", 0, 3},
        {"one word", 0, 4},
        {"word plus tail from 1", 1, 9},
        {"exactly 128", 0, 128},
        {"long from 1 mod 4", 1, 300},
        {"long from 5", 5, 129},
        {"long ending mid-word", 6, 701},
    };
    CWin32Memory memory;
    const uint32_t nPattern = 0x44332211;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        SArena arena;
        std::memset(arena.bytes, 0xEE, sizeof(arena.bytes));
        EXPECT_EQ(memory.FillMemory32(arena.bytes + 64 + c.nOffset, c.n, nPattern), 0);
        for (int32_t i = 0; i < int32_t(sizeof(arena.bytes)); ++i) {
            const int32_t nFrom = 64 + c.nOffset;
            const bool bInside = i >= nFrom && i < nFrom + c.n;
            // The arena is 64-byte aligned, so an index's value mod 4 is its address's.
            const unsigned char nExpected = bInside ? static_cast<unsigned char>(nPattern >> (8 * (i % 4))) : 0xEE;
            ASSERT_EQ(arena.bytes[i], nExpected) << "byte " << i;
        }
    }
}

TEST(Win32MemoryTest, CompareGivesTheFirstDifference) {
    struct Case {
        const char* szWhat;
        const char* pA;
        const char* pB;
        int32_t n;
        int32_t nExpected;
    };
    const Case cases[] = {
        {"last byte smaller", "abc", "abd", 3, -1},
        {"last byte larger", "abd", "abc", 3, 1},
        {"equal", "abc", "abc", 3, 0},
        {"difference beyond n", "abc", "abd", 2, 0},
        {"first byte", "zbc", "abc", 3, 25},
        // Bytes compare as unsigned: 0xFF is above 0x01.
        {"high bytes", "\xff", "\x01", 1, 254},
        {"zero length", "a", "b", 0, 0},
        {"negative length", "a", "b", -1, 0},
    };
    CWin32Memory memory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(memory.CompareMemory(c.pA, c.pB, c.n), c.nExpected);
    }
}

TEST(Win32MemoryTest, ProbesTellGoodFromBadRanges) {
    CWin32Memory memory;
    char stack[256];
    std::vector<char> heap(100000);
    static const char s_szReadOnly[] = "constant";

    // Two pages: the first made usable, the second left without any access.
    const size_t nPage = CPageMemory::PageSize();
    char* pPages = static_cast<char*>(CPageMemory::Reserve(2 * nPage));
    ASSERT_NE(pPages, nullptr);
    ASSERT_EQ(CPageMemory::Commit(pPages, nPage), 0);

    struct Case {
        const char* szWhat;
        const void* p;
        int32_t n;
        int32_t nBadRead;
        int32_t nBadWrite;
    };
    const Case cases[] = {
        {"stack buffer", stack, int32_t(sizeof(stack)), 0, 0},
        {"heap buffer", heap.data(), int32_t(heap.size()), 0, 0},
        {"read-only data", s_szReadOnly, int32_t(sizeof(s_szReadOnly)), 0, 1},
        {"null", nullptr, 1, 1, 1},
        {"zero bytes are never bad", nullptr, 0, 0, 0},
        {"negative length", stack, -1, 1, 1},
        {"usable page", pPages, int32_t(nPage), 0, 0},
        {"page without access", pPages + nPage, 1, 1, 1},
        {"range reaching into the page without access", pPages + nPage - 8, 16, 1, 1},
        {"range wrapping around the address space", reinterpret_cast<const void*>(~uintptr_t(0) - 8), 100, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(memory.IsBadRead(c.p, c.n), c.nBadRead);
        EXPECT_EQ(memory.IsBadWrite(const_cast<void*>(c.p), c.n), c.nBadWrite);
    }
    EXPECT_EQ(CPageMemory::Release(pPages, 2 * nPage), 0);
}

TEST(Win32MemoryTest, MemoryFiguresArePlausible) {
    CWin32Memory memory;
    EXPECT_EQ(memory.GetFlags(), 0);
    const int32_t nPhysical = memory.GetAvailablePhysicalMemory();
    EXPECT_GT(nPhysical, 0);
    // The free address space of a 64-bit process saturates the figure.
    EXPECT_GE(memory.GetAvailableMemory(), nPhysical);
    EXPECT_GT(memory.GetCommittedMemory(), 0);
}

TEST(Win32MemoryTest, VirtualAllocateAndRelease) {
    CWin32Memory memory;
    EXPECT_EQ(memory.VirtualAllocate(0), nullptr);
    EXPECT_EQ(memory.VirtualAllocate(-1), nullptr);

    const int32_t nSize = 10000;
    unsigned char* p = static_cast<unsigned char*>(memory.VirtualAllocate(nSize));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % CPageMemory::PageSize(), 0u);
    for (int32_t i = 0; i < nSize; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(memory.IsBadWrite(p, nSize), 0);
    std::memset(p, 0x3C, size_t(nSize));

    int32_t nEnd = 0;
    bool bReadOnly = true, bNotFree = false;
    void* pBase = memory.QueryRegion(p, 0, nEnd, bReadOnly, bNotFree);
    EXPECT_NE(pBase, nullptr);
    EXPECT_LE(pBase, static_cast<void*>(p));
    EXPECT_GE(nEnd, nSize);
    EXPECT_FALSE(bReadOnly);
    EXPECT_TRUE(bNotFree);

    EXPECT_EQ(memory.VirtualRelease(p), 0);
    EXPECT_EQ(memory.IsBadRead(p, 1), 1);
    // Released already, null, and blocks that never came from VirtualAllocate are refused.
    EXPECT_EQ(memory.VirtualRelease(p), -1);
    EXPECT_EQ(memory.VirtualRelease(nullptr), -1);
    std::vector<char> heap(3 * CPageMemory::PageSize());
    EXPECT_EQ(memory.VirtualRelease(heap.data() + 1), -1);
    // Page aligned, with a readable page before it that holds no mapping record.
    const uintptr_t nAligned = (reinterpret_cast<uintptr_t>(heap.data()) + CPageMemory::PageSize() - 1) /
                                   CPageMemory::PageSize() * CPageMemory::PageSize() + CPageMemory::PageSize();
    EXPECT_EQ(memory.VirtualRelease(reinterpret_cast<void*>(nAligned)), -1);
}

TEST(Win32MemoryTest, QueryRegionDescribesMappingsAndGaps) {
    CWin32Memory memory;
    static const char s_szReadOnly[] = "constant";
    int32_t nEnd = 0;
    bool bReadOnly = false, bNotFree = false;
    void* pBase = memory.QueryRegion(s_szReadOnly, 0, nEnd, bReadOnly, bNotFree);
    EXPECT_NE(pBase, nullptr);
    EXPECT_TRUE(bReadOnly);
    EXPECT_TRUE(bNotFree);
    EXPECT_GE(nEnd, int32_t(sizeof(s_szReadOnly)));

    // An address whose pages were just unmapped lies in a gap.
    const size_t nPage = CPageMemory::PageSize();
    char* pPages = static_cast<char*>(CPageMemory::Reserve(3 * nPage));
    ASSERT_NE(pPages, nullptr);
    ASSERT_EQ(CPageMemory::Release(pPages + nPage, nPage), 0);
    pBase = memory.QueryRegion(pPages + nPage + 16, 0, nEnd, bReadOnly, bNotFree);
    EXPECT_EQ(pBase, nullptr);
    EXPECT_FALSE(bNotFree);
    EXPECT_FALSE(bReadOnly);
    EXPECT_EQ(nEnd, int32_t(nPage) - 16);
    // The reserved page after the gap is mapped though it has no access.
    pBase = memory.QueryRegion(pPages + 2 * nPage, 0, nEnd, bReadOnly, bNotFree);
    EXPECT_EQ(pBase, pPages + 2 * nPage);
    EXPECT_TRUE(bNotFree);
    EXPECT_FALSE(bReadOnly);
    EXPECT_EQ(CPageMemory::Release(pPages, nPage), 0);
    EXPECT_EQ(CPageMemory::Release(pPages + 2 * nPage, nPage), 0);
}

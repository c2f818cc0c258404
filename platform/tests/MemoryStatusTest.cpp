// MemoryStatusTest.cpp: /proc memory figures, mapping probes and page mappings of the Linux layer.
#include "platform/MemoryStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/XResult.h"

TEST(MemoryStatusTest, FiguresArePositiveAndPlausible) {
    SMemoryFigures figures;
    ASSERT_EQ(CMemoryStatus::Read(figures), XRES_OK);
    EXPECT_GT(figures.nPhysicalTotal, int64_t(64) << 20);  // any machine that runs this has 64 MiB
    EXPECT_GT(figures.nPhysicalAvailable, 0);
    EXPECT_LE(figures.nPhysicalAvailable, figures.nPhysicalTotal);
    EXPECT_GT(figures.nCommitLimit, 0);
    EXPECT_GE(figures.nCommitAvailable, 0);
    EXPECT_LE(figures.nCommitAvailable, figures.nCommitLimit);
    EXPECT_GT(figures.nAddressSpaceTotal, 0);
    EXPECT_GT(figures.nAddressSpaceAvailable, 0);
    EXPECT_LT(figures.nAddressSpaceAvailable, figures.nAddressSpaceTotal);  // this process maps something

    // Mapping 64 MiB more shows in the free address space.
    const size_t nBytes = size_t(64) << 20;
    void* p = CPageMemory::Reserve(nBytes);
    ASSERT_NE(p, nullptr);
    SMemoryFigures after;
    ASSERT_EQ(CMemoryStatus::Read(after), XRES_OK);
    if (figures.nAddressSpaceAvailable > 0) {
        EXPECT_LE(after.nAddressSpaceAvailable, figures.nAddressSpaceAvailable - int64_t(nBytes) + (int64_t(16) << 20));
    }
    EXPECT_EQ(CPageMemory::Release(p, nBytes), XRES_OK);
}

TEST(MemoryStatusTest, ProbesFollowTheMappings) {
    const size_t nPage = CPageMemory::PageSize();
    // Five pages: usable, without access, usable, usable (one mapping), without access (so that
    // no neighbouring mapping can follow the usable pair).
    char* pPages = static_cast<char*>(CPageMemory::Reserve(5 * nPage));
    ASSERT_NE(pPages, nullptr);
    ASSERT_EQ(CPageMemory::Commit(pPages, nPage), XRES_OK);
    ASSERT_EQ(CPageMemory::Commit(pPages + 2 * nPage, 2 * nPage), XRES_OK);
    std::memset(pPages, 1, nPage);
    std::memset(pPages + 2 * nPage, 2, 2 * nPage);
    static const char s_szReadOnly[] = "read only";
    char stack[64];
    std::vector<char> heap(10000);

    struct Case {
        const char* szWhat;
        const void* p;
        size_t n;
        bool bReadable;
        bool bWritable;
    };
    const Case cases[] = {
        {"stack", stack, sizeof(stack), true, true},
        {"heap", heap.data(), heap.size(), true, true},
        {"read-only data", s_szReadOnly, sizeof(s_szReadOnly), true, false},
        {"null", nullptr, 1, false, false},
        {"zero bytes anywhere", nullptr, 0, true, true},
        {"first page", pPages, nPage, true, true},
        {"last byte of the first page", pPages + nPage - 1, 1, true, true},
        {"first byte of the page without access", pPages + nPage, 1, false, false},
        {"across into the page without access", pPages + nPage - 1, 2, false, false},
        {"across the page without access", pPages, 3 * nPage, false, false},
        {"the last two pages", pPages + 2 * nPage, 2 * nPage, true, true},
        {"one byte past the usable pair", pPages + 2 * nPage, 2 * nPage + 1, false, false},
        {"wraps around the address space", reinterpret_cast<const void*>(~uintptr_t(0) - 4), 10, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(CMemoryStatus::IsReadable(c.p, c.n), c.bReadable);
        EXPECT_EQ(CMemoryStatus::IsWritable(c.p, c.n), c.bWritable);
    }
    // Released pages are gone.
    ASSERT_EQ(CPageMemory::Release(pPages, 5 * nPage), XRES_OK);
    EXPECT_FALSE(CMemoryStatus::IsReadable(pPages, 1));
}

TEST(MemoryStatusTest, QueryRegionFindsMappingsAndGaps) {
    const size_t nPage = CPageMemory::PageSize();
    char* pPages = static_cast<char*>(CPageMemory::Reserve(3 * nPage));
    ASSERT_NE(pPages, nullptr);
    ASSERT_EQ(CPageMemory::Commit(pPages + 2 * nPage, nPage), XRES_OK);
    ASSERT_EQ(CPageMemory::Release(pPages + nPage, nPage), XRES_OK);

    SMemoryRegion region;
    ASSERT_EQ(CMemoryStatus::QueryRegion(pPages + nPage + 100, region), XRES_OK);
    EXPECT_FALSE(region.bMapped);
    EXPECT_EQ(region.nStart, reinterpret_cast<uintptr_t>(pPages + nPage));
    EXPECT_EQ(region.nEnd, reinterpret_cast<uintptr_t>(pPages + 2 * nPage));

    ASSERT_EQ(CMemoryStatus::QueryRegion(pPages + 2 * nPage + 5, region), XRES_OK);
    EXPECT_TRUE(region.bMapped);
    EXPECT_EQ(region.nStart, reinterpret_cast<uintptr_t>(pPages + 2 * nPage));
    EXPECT_TRUE(region.bReadable);
    EXPECT_TRUE(region.bWritable);

    ASSERT_EQ(CMemoryStatus::QueryRegion(pPages, region), XRES_OK);
    EXPECT_TRUE(region.bMapped);
    EXPECT_EQ(region.nEnd, reinterpret_cast<uintptr_t>(pPages + nPage));
    EXPECT_FALSE(region.bReadable);
    EXPECT_FALSE(region.bWritable);

    EXPECT_EQ(CPageMemory::Release(pPages, nPage), XRES_OK);
    EXPECT_EQ(CPageMemory::Release(pPages + 2 * nPage, nPage), XRES_OK);
}

TEST(MemoryStatusTest, PageCallsRefuseBadArguments) {
    EXPECT_GE(CPageMemory::PageSize(), 4096u);
    EXPECT_EQ(CPageMemory::Reserve(0), nullptr);
    EXPECT_EQ(CPageMemory::Commit(nullptr, 10), XRES_INVALIDARG);
    EXPECT_EQ(CPageMemory::Release(nullptr, 10), XRES_INVALIDARG);
    char* p = static_cast<char*>(CPageMemory::Reserve(CPageMemory::PageSize()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CPageMemory::Commit(p + 1, 10), XRES_INVALIDARG);
    EXPECT_EQ(CPageMemory::Release(p + 1, 10), XRES_INVALIDARG);
    // A reserved page is untouchable until committed; committed pages read as zero.
    EXPECT_FALSE(CMemoryStatus::IsReadable(p, 1));
    ASSERT_EQ(CPageMemory::Commit(p, CPageMemory::PageSize()), XRES_OK);
    EXPECT_TRUE(CMemoryStatus::IsWritable(p, CPageMemory::PageSize()));
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(CPageMemory::Release(p, CPageMemory::PageSize()), XRES_OK);
}

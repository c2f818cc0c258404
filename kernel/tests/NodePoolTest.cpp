// NodePoolTest.cpp: tests of CNodePool.
#include "kernel/NodePool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "kernel/tests/FakeServices.h"

namespace {

class NodePoolTest : public testing::Test {
protected:
    CFakeServices& Services() { return m_Scope.Services(); }
    int64_t Allocs() { return Services().m_nAllocs; }
    int64_t Frees() { return Services().m_nFrees; }

    CFakeServicesScope m_Scope;
};

TEST_F(NodePoolTest, SlotIsTheSizePlusTheLinkRoundedToEight) {
    struct Case {
        int32_t nNodeSize, nSlot;
    };
    const Case kCases[] = {
        // Node sizes below 8 count as 8.
        {0, 16}, {1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.nNodeSize);
        CNodePool pool(c.nNodeSize, 0);
        EXPECT_EQ(c.nSlot, pool.GetSlotSize());
        // Nodes of one block are handed out first to last, one slot apart, 8-byte aligned.
        char* pFirst = static_cast<char*>(pool.AllocNode());
        char* pSecond = static_cast<char*>(pool.AllocNode());
        ASSERT_NE(nullptr, pFirst);
        EXPECT_EQ(c.nSlot, pSecond - pFirst);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pFirst) % 8);
    }
}

TEST_F(NodePoolTest, FirstBlockHoldsSixteenThenBlocksDouble) {
    const int64_t nAllocsBefore = Allocs();
    CNodePool pool(24, 0);
    const int64_t nAllocsFirst = Allocs();
    EXPECT_EQ(nAllocsBefore + 2, nAllocsFirst);  // the block and its record
    for (int32_t i = 0; i < 16; ++i) ASSERT_NE(nullptr, pool.AllocNode());
    EXPECT_EQ(nAllocsFirst, Allocs());
    // The seventeenth node needs a new block, of 32 nodes.
    ASSERT_NE(nullptr, pool.AllocNode());
    EXPECT_EQ(nAllocsFirst + 2, Allocs());
    for (int32_t i = 0; i < 31; ++i) ASSERT_NE(nullptr, pool.AllocNode());
    EXPECT_EQ(nAllocsFirst + 2, Allocs());
    ASSERT_NE(nullptr, pool.AllocNode());  // the 49th: a block of 64
    EXPECT_EQ(nAllocsFirst + 4, Allocs());
    EXPECT_EQ(49, pool.GetCount());
}

TEST_F(NodePoolTest, FirstBlockTakesTheRequestedCount) {
    CNodePool pool(8, 100);
    const int64_t nAllocs = Allocs();
    for (int32_t i = 0; i < 100; ++i) ASSERT_NE(nullptr, pool.AllocNode());
    EXPECT_EQ(nAllocs, Allocs());
    ASSERT_NE(nullptr, pool.AllocNode());
    EXPECT_EQ(nAllocs + 2, Allocs());
}

TEST_F(NodePoolTest, FreedNodesAreReusedFirst) {
    CNodePool pool(32, 0);
    void* pA = pool.AllocNode();
    void* pB = pool.AllocNode();
    void* pC = pool.AllocNode();
    EXPECT_EQ(3, pool.GetCount());
    pool.FreeNode(pB);
    pool.FreeNode(pA);
    EXPECT_EQ(1, pool.GetCount());
    // Last freed, first reused.
    EXPECT_EQ(pA, pool.AllocNode());
    EXPECT_EQ(pB, pool.AllocNode());
    EXPECT_NE(pC, pool.AllocNode());
    pool.FreeNode(nullptr);
    EXPECT_EQ(4, pool.GetCount());
}

TEST_F(NodePoolTest, NodesDoNotOverlapAcrossBlocks) {
    constexpr int32_t kNodeSize = 20;
    CNodePool pool(kNodeSize, 0);
    std::vector<unsigned char*> nodes;
    for (int32_t i = 0; i < 500; ++i) {
        auto* p = static_cast<unsigned char*>(pool.AllocNode());
        ASSERT_NE(nullptr, p);
        std::memset(p, i & 0xFF, kNodeSize);
        nodes.push_back(p);
        if (i % 7 == 3) {
            // Free and reuse some nodes on the way, as containers do.
            pool.FreeNode(nodes[size_t(i / 2)]);
            nodes[size_t(i / 2)] = static_cast<unsigned char*>(pool.AllocNode());
            std::memset(nodes[size_t(i / 2)], (i / 2) & 0xFF, kNodeSize);
        }
    }
    EXPECT_EQ(500, pool.GetCount());
    EXPECT_EQ(500u, std::set<unsigned char*>(nodes.begin(), nodes.end()).size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        for (int32_t k = 0; k < kNodeSize; ++k) ASSERT_EQ(i & 0xFF, nodes[i][k]) << i;
    }
}

TEST_F(NodePoolTest, ClearFreesEverythingAndTheEmptyPoolGivesNoNodes) {
    const int64_t nAllocs = Allocs();
    const int64_t nFrees = Frees();
    CNodePool pool(16, 0);
    for (int32_t i = 0; i < 40; ++i) ASSERT_NE(nullptr, pool.AllocNode());
    pool.Clear();
    EXPECT_EQ(0, pool.GetCount());
    EXPECT_EQ(Allocs() - nAllocs, Frees() - nFrees);
    EXPECT_EQ(nullptr, pool.AllocNode());
    EXPECT_EQ(0, pool.GetCount());
}

TEST_F(NodePoolTest, DestructorFreesEveryBlock) {
    const int64_t nAllocs = Allocs();
    const int64_t nFrees = Frees();
    {
        CNodePool pool(64, 0);
        for (int32_t i = 0; i < 200; ++i) ASSERT_NE(nullptr, pool.AllocNode());
    }
    EXPECT_EQ(Allocs() - nAllocs, Frees() - nFrees);
    EXPECT_EQ(8, Allocs() - nAllocs);  // blocks of 16, 32, 64 and 128 nodes, and their records
}

TEST_F(NodePoolTest, BlockTooLargeForMemoryGivesNullNotAShortBlock) {
    // 16 slots of 512 MB do not fit any block; 32-bit arithmetic would wrap to a few bytes.
    CNodePool pool(0x20000000, 0);
    EXPECT_EQ(nullptr, pool.AllocNode());
    EXPECT_EQ(0, pool.GetCount());
}

}  // namespace

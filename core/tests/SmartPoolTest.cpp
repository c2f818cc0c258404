// SmartPoolTest.cpp: the fixed-size block pool and the line heap: sizes, chunk growth, reuse,
// threads and class information.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartPool.h"
#include "core/SmartPool.h"
#include "core/tests/CoreFixture.h"
#include "kernel/IClassInfo.h"

namespace {

class SmartPoolTest : public CoreTest {
protected:
    void SetUp() override { m_nKernelRefsBefore = m_Kernel.SettledRefCount(); }
    void TearDown() override { EXPECT_EQ(m_Kernel.SettledRefCount(), m_nKernelRefsBefore) << "objects leaked"; }

    static TRef<IOrlimSmartPool> NewPool() {
        TRef<IOrlimSmartPool> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the pool class is not bound";
        return p;
    }
    static TRef<IOrlimSmartLineHeap> NewHeap() {
        TRef<IOrlimSmartLineHeap> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the line heap class is not bound";
        return p;
    }
    static COrlimSmartPool* Impl(IOrlimSmartPool* p) { return static_cast<COrlimSmartPool*>(p); }
    static COrlimSmartLineHeap* Impl(IOrlimSmartLineHeap* p) { return static_cast<COrlimSmartLineHeap*>(p); }

    int32_t m_nKernelRefsBefore = 0;
};

TEST_F(SmartPoolTest, ClassInformationAndInterfaces) {
    struct SCase {
        const char* szWhat;
        InterfaceId nId;
        int32_t nImplementation;
        const char* szName;
    };
    const SCase kCases[] = {
        {"pool", IID_OrlimSmartPool, 1018, "OrlimSmartPool"},
        {"line heap", IID_OrlimSmartLineHeap, 1019, "OrlimSmartLineHeap"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IObject> p = TRef<IObject>::Adopt(CreateInstanceRaw(c.nId, 0));
        ASSERT_TRUE(p);
        IObject* pMain = p->QueryInterface(c.nId);
        ASSERT_TRUE(pMain);
        EXPECT_EQ(p->QueryInterface(IID_SmartAllocator), pMain);
        EXPECT_EQ(p->QueryInterface(IID_Object), pMain);
        EXPECT_EQ(p->QueryInterface(IID_SharedClassInfo), nullptr) << "every request makes a new object";
        IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
        ASSERT_TRUE(pInfo);
        EXPECT_EQ(pInfo->GetImplementationNumber(), c.nImplementation);
        EXPECT_STREQ(pInfo->GetClassName(), c.szName);
        EXPECT_EQ(pInfo->GetCreationId(), c.nId);
        TRef<IObject> pOther = TRef<IObject>::Adopt(CreateInstanceRaw(c.nId, 0));
        EXPECT_NE(pOther.Get(), p.Get());
    }
}

// ---- pool ---------------------------------------------------------------------------------------

TEST_F(SmartPoolTest, PoolServesSizesUpToItsBlockSize) {
    TRef<IOrlimSmartPool> p = NewPool();
    EXPECT_EQ(p->Alloc(8), nullptr) << "nothing before Init";
    p->Free(nullptr);
    ASSERT_EQ(p->Init(40, 0), XRES_OK);
    struct SCase {
        const char* szWhat;
        int32_t nSize;
        bool bServed;
    };
    const SCase kCases[] = {
        {"the block size", 40, true},
        {"a smaller size", 8, true},
        {"zero bytes", 0, true},
        {"one byte over", 41, false},
        {"far over", 100000, false},
        // A negative size is not a request for a small block.
        {"negative", -1, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        void* pBlock = p->Alloc(c.nSize);
        EXPECT_EQ(pBlock != nullptr, c.bServed);
        if (pBlock) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pBlock) % 8, 0u);
            std::memset(pBlock, 0xAB, 40);  // the whole block is usable whatever was asked
            p->Free(pBlock);
        }
    }
    EXPECT_EQ(Impl(p.Get())->BlocksInUse(), 0);
}

TEST_F(SmartPoolTest, SecondInitChangesNothing) {
    TRef<IOrlimSmartPool> p = NewPool();
    ASSERT_EQ(p->Init(40, 0), XRES_OK);
    EXPECT_EQ(p->Init(100, 50), XRES_FAIL);
    EXPECT_EQ(Impl(p.Get())->BlockSize(), 40);
    EXPECT_EQ(p->Alloc(41), nullptr) << "the first block size still rules";
    void* pBlock = p->Alloc(40);
    EXPECT_TRUE(pBlock);
    p->Free(pBlock);
}

TEST_F(SmartPoolTest, FirstBatchHoldsSixteenBlocks) {
    struct SCase {
        const char* szWhat;
        int32_t nSize, nCount, nFirstBatch;
    };
    const SCase kCases[] = {
        {"a count of 0 gives 16", 40, 0, 16},
        {"a small count gives 16", 40, 3, 16},
        {"a larger count is kept", 24, 40, 40},
        {"tiny blocks take 8 bytes", 1, 0, 16},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartPool> p = NewPool();
        ASSERT_EQ(p->Init(c.nSize, c.nCount), XRES_OK);
        const int32_t nSlot = Impl(p.Get())->SlotSize();
        ASSERT_GE(nSlot, std::max(c.nSize, 8));
        std::vector<uint8_t*> blocks;
        for (int32_t i = 0; i < c.nFirstBatch + 1; ++i) {
            blocks.push_back(static_cast<uint8_t*>(p->Alloc(c.nSize)));
            ASSERT_TRUE(blocks.back());
        }
        // The first batch lies in one block of memory, slot after slot.
        auto first = std::vector<uint8_t*>(blocks.begin(), blocks.begin() + c.nFirstBatch);
        const auto [pLow, pHigh] = std::minmax_element(first.begin(), first.end());
        EXPECT_EQ(*pHigh - *pLow, int64_t(nSlot) * (c.nFirstBatch - 1));
        uint8_t* pNext = blocks.back();
        EXPECT_TRUE(pNext < *pLow || pNext > *pHigh) << "one more block comes from a new batch";
        EXPECT_EQ(Impl(p.Get())->BlocksInUse(), c.nFirstBatch + 1);
        for (uint8_t* pBlock : blocks) p->Free(pBlock);
        EXPECT_EQ(Impl(p.Get())->BlocksInUse(), 0);
    }
}

TEST_F(SmartPoolTest, FreedBlocksAreReusedAndKeepTheirNeighboursIntact) {
    TRef<IOrlimSmartPool> p = NewPool();
    ASSERT_EQ(p->Init(24, 0), XRES_OK);
    std::vector<uint8_t*> blocks;
    for (int32_t i = 0; i < 20; ++i) {
        blocks.push_back(static_cast<uint8_t*>(p->Alloc(24)));
        ASSERT_TRUE(blocks.back());
        std::memset(blocks.back(), i, 24);
    }
    for (int32_t i = 0; i < 20; ++i) {
        for (int32_t j = 0; j < 24; ++j) ASSERT_EQ(blocks[i][j], uint8_t(i)) << "block " << i << " byte " << j;
    }
    p->Free(blocks[7]);
    EXPECT_EQ(p->Alloc(24), blocks[7]) << "the freed block is handed out next";
}

TEST_F(SmartPoolTest, PoolIsSharedSafelyBetweenThreads) {
    TRef<IOrlimSmartPool> p = NewPool();
    ASSERT_EQ(p->Init(32, 0), XRES_OK);
    std::atomic<int32_t> nErrors{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t*> mine;
            for (int32_t round = 0; round < 500; ++round) {
                for (int32_t i = 0; i < 8; ++i) {
                    auto* pBlock = static_cast<uint8_t*>(p->Alloc(32));
                    if (!pBlock) {
                        nErrors.fetch_add(1);
                        continue;
                    }
                    std::memset(pBlock, t + 1, 32);
                    mine.push_back(pBlock);
                }
                for (uint8_t* pBlock : mine) {
                    // Another thread holding the same block would have written its own mark.
                    for (int32_t j = 0; j < 32; ++j) {
                        if (pBlock[j] != uint8_t(t + 1)) {
                            nErrors.fetch_add(1);
                            break;
                        }
                    }
                    p->Free(pBlock);
                }
                mine.clear();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(nErrors.load(), 0);
    EXPECT_EQ(Impl(p.Get())->BlocksInUse(), 0);
}

TEST_F(SmartPoolTest, AllocatorsAsOwnerPoolOfAnArrayDoNotKeepIt) {
    // An owner pool that is not an array takes nothing back: the array dies as usual and releases
    // the pool.
    for (InterfaceId nId : {IID_OrlimSmartPool, IID_OrlimSmartLineHeap}) {
        SCOPED_TRACE(nId);
        TRef<IObject> pPool = TRef<IObject>::Adopt(CreateInstanceRaw(nId, 0));
        ASSERT_TRUE(pPool);
        {
            TRef<IOrlimSmartArray> pArray;
            ASSERT_TRUE(CreateInstanceById(pArray));
            pArray->SetOwnerPool(pPool.Get());
            EXPECT_EQ(pPool->RefCount(), 2);
        }
        EXPECT_EQ(pPool->RefCount(), 1);
    }
}

// ---- line heap ----------------------------------------------------------------------------------

TEST_F(SmartPoolTest, LineHeapCarvesAndGrowsChunks) {
    struct SStep {
        int32_t nSize;
        int32_t nChunk;   // index of the chunk the piece must come from
        int32_t nOffset;  // its offset in that chunk
    };
    struct SCase {
        const char* szWhat;
        int32_t nInit;  // 0: no Init
        std::vector<SStep> steps;
        std::vector<int32_t> chunkLengths;
    };
    const SCase kCases[] = {
        {"first pieces from a 2048-byte chunk", 0, {{1, 0, 0}, {1, 0, 8}, {9, 0, 16}, {0, 0, 32}}, {2048}},
        {"a full chunk starts the next, twice as large", 0, {{2048, 0, 0}, {8, 1, 0}, {16, 1, 8}}, {2048, 4096}},
        {"chunks double", 0, {{2048, 0, 0}, {4096, 1, 0}, {8, 2, 0}}, {2048, 4096, 8192}},
        // A large request gets a chunk of its own size; the doubling goes on underneath.
        {"a large first request", 0, {{5000, 0, 0}, {8, 1, 0}}, {5000, 4096}},
        {"a large request, then a larger chunk", 0, {{5000, 0, 0}, {6000, 1, 0}}, {5000, 6000}},
        {"the rest of a chunk serves what fits", 0, {{2000, 0, 0}, {48, 0, 2000}, {8, 1, 0}}, {2048, 4096}},
        {"Init makes the next chunk the size", 10000, {{1, 0, 0}}, {10000}},
        // Half of an odd size rounded down would make the chunk one byte short.
        {"Init with an odd size", 10001, {{1, 0, 0}}, {10002}},
        {"Init below the minimum", 100, {{1, 0, 0}}, {2048}},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartLineHeap> p = NewHeap();
        COrlimSmartLineHeap* pImpl = Impl(p.Get());
        if (c.nInit) {
            ASSERT_EQ(p->Init(c.nInit, 12345), XRES_OK);
        }
        for (const SStep& s : c.steps) {
            auto* pPiece = static_cast<uint8_t*>(p->Alloc(s.nSize));
            ASSERT_TRUE(pPiece);
            ASSERT_LT(s.nChunk, pImpl->ChunkCount());
            EXPECT_EQ(pPiece - pImpl->ChunkData(s.nChunk), s.nOffset) << "piece of " << s.nSize;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pPiece) % 8, 0u);
        }
        std::vector<int32_t> lengths;
        for (int32_t i = 0; i < pImpl->ChunkCount(); ++i) lengths.push_back(pImpl->ChunkLength(i));
        EXPECT_EQ(lengths, c.chunkLengths);
    }
}

TEST_F(SmartPoolTest, LineHeapRefusesImpossibleSizes) {
    TRef<IOrlimSmartLineHeap> p = NewHeap();
    for (int32_t nSize : {-1, INT32_MIN, INT32_MAX, INT32_MAX - 7}) {
        SCOPED_TRACE(nSize);
        EXPECT_EQ(p->Alloc(nSize), nullptr);
    }
    EXPECT_EQ(Impl(p.Get())->ChunkCount(), 0) << "a refused request makes no chunk";
    EXPECT_TRUE(p->Alloc(8)) << "the heap still works";
}

TEST_F(SmartPoolTest, LineHeapChunksStartZeroedAndFreeDoesNothing) {
    TRef<IOrlimSmartLineHeap> p = NewHeap();
    auto* pPiece = static_cast<uint8_t*>(p->Alloc(2048));
    ASSERT_TRUE(pPiece);
    EXPECT_TRUE(std::all_of(pPiece, pPiece + 2048, [](uint8_t b) { return b == 0; }));
    std::memset(pPiece, 0x5A, 2048);
    p->Free(pPiece);
    p->Free(nullptr);
    EXPECT_EQ(Impl(p.Get())->ChunkUsed(0), 2048) << "Free gives nothing back";
    EXPECT_EQ(pPiece[100], 0x5A) << "a freed piece stays the caller's until the heap dies";
    auto* pNext = static_cast<uint8_t*>(p->Alloc(16));
    ASSERT_TRUE(pNext);
    EXPECT_TRUE(std::all_of(pNext, pNext + 16, [](uint8_t b) { return b == 0; }));
}

TEST_F(SmartPoolTest, LineHeapIsSharedSafelyBetweenThreads) {
    TRef<IOrlimSmartLineHeap> p = NewHeap();
    constexpr int32_t kThreads = 4, kPieces = 2000;
    std::vector<std::vector<uint8_t*>> pieces(kThreads);
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < kPieces; ++i) {
                const int32_t nSize = 8 + (i % 5) * 8;
                auto* pPiece = static_cast<uint8_t*>(p->Alloc(nSize));
                if (!pPiece) continue;
                std::memset(pPiece, t + 1, nSize);
                pieces[t].push_back(pPiece);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Every piece was handed out once and kept its owner's mark.
    std::set<uint8_t*> all;
    for (int32_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(int32_t(pieces[t].size()), kPieces);
        for (uint8_t* pPiece : pieces[t]) {
            EXPECT_TRUE(all.insert(pPiece).second);
            EXPECT_EQ(pPiece[0], uint8_t(t + 1));
        }
    }
}

}  // namespace

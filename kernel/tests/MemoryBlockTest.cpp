// MemoryBlockTest.cpp: tests of CMemoryBlock and the CSharedArrayBlock operations.
#include "kernel/MemoryBlock.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "kernel/BlockHeader.h"
#include "kernel/SharedArrayBlock.h"
#include "kernel/tests/FakeServices.h"

namespace {

// A fake kernel whose fresh allocations are filled with 0xCD, so that a test can tell bytes that
// were copied from bytes that were merely allocated. Everything else goes to a CFakeServices.
class CPoisonServices final : public IOrlimServices {
public:
    CPoisonServices() { CObjectBinder::Bind(this, &m_nRefs); }
    void Destroy() override {}
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_OrlimServices ? this : nullptr; }
    int32_t GetAvailablePhysicalMemory() override { return m_Inner.GetAvailablePhysicalMemory(); }
    int32_t GetAvailableMemory() override { return m_Inner.GetAvailableMemory(); }
    int32_t GetCommittedMemory() override { return 0; }
    void AddSystemObjectBytes(int32_t) override {}
    void SubtractSystemObjectBytes(int32_t) override {}
    void* Alloc(int32_t nSize) override {
        void* p = m_Inner.Alloc(nSize);
        if (p) std::memset(p, 0xCD, size_t(nSize));
        return p;
    }
    int32_t Free(void* p) override { return m_Inner.Free(p); }
    void* Realloc(void* p, int32_t nSize, bool bKeep) override {
        ++m_nReallocs;
        return m_Inner.Realloc(p, nSize, bKeep);
    }
    int32_t DisableFree() override { return 0; }
    void GetMemoryStatistics(char16_t* pBuffer, int32_t nCapacity, bool b) override { m_Inner.GetMemoryStatistics(pBuffer, nCapacity, b); }
    int32_t SetOutOfMemoryHandler(IOutOfMemoryHandler*) override { return 0; }
    void* GetStartupData() override { return nullptr; }
    void CreateInstanceByName(IClassInfo** ppOut, InterfaceId, const char*, int32_t) override { *ppOut = nullptr; }
    void DumpMemoryStatistics(IWideString** ppOut) override { *ppOut = nullptr; }
    void LogReleaseStatistics(IWideString*) override {}
    void ReportOutOfMemory(bool, int32_t) override {}
    Time100ns GetTime() override { return 0; }
    void Sleep(int32_t) override {}
    void AddTickListener(ITickListener*) override {}
    void RemoveTickListener(ITickListener*) override {}
    IObject* CreateInstance(InterfaceId) override { return nullptr; }
    void RequestDelayedReleaseRun() override {}
    void DeletingDestructor(int32_t) override {}

    int64_t Allocs() const { return m_Inner.m_nAllocs; }
    int64_t Frees() const { return m_Inner.m_nFrees; }
    int64_t m_nReallocs = 0;

private:
    int32_t m_nRefs = 0;
    CFakeServices m_Inner;
};

class MemoryBlockTest : public testing::Test {
protected:
    MemoryBlockTest() : m_pSaved(g_pServices) { g_pServices = &m_Services; }
    ~MemoryBlockTest() override { g_pServices = m_pSaved; }

    // The size the kernel actually handed out for the block's allocation.
    static int32_t AllocatedSize(const CMemoryBlock& block) { return HeaderOf(block.m_pBase)->nSize; }
    static int32_t Total(const CMemoryBlock& block) { return block.GetGap() + block.m_nCapacity; }
    static std::string Content(const CMemoryBlock& block) {
        return std::string(reinterpret_cast<const char*>(block.m_pData), size_t(block.m_nLength));
    }
    // The allocation, the gap, the capacity and the length agree with each other.
    static void ExpectConsistent(const CMemoryBlock& block) {
        EXPECT_GE(block.GetGap(), 0);
        EXPECT_LE(block.m_nLength, block.m_nCapacity);
        EXPECT_EQ(AllocatedSize(block), Total(block));
    }

    CPoisonServices m_Services;
    IOrlimServices* m_pSaved;
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(MemoryBlockTest, DefaultBlockOwnsSixteenBytes) {
    CMemoryBlock block;
    EXPECT_EQ(16, block.m_nCapacity);
    EXPECT_EQ(16, AllocatedSize(block));
    EXPECT_EQ(0, block.m_nLength);
    EXPECT_EQ(EMemoryBlockFlags_PowerOfTwoOnGrow, block.GetFlags());
    EXPECT_EQ(block.m_pBase, static_cast<void*>(block.m_pData));
}

TEST_F(MemoryBlockTest, ConstructorsCopyOrZeroFill) {
    CMemoryBlock copy("hello", 5);
    EXPECT_EQ("hello", Content(copy));
    EXPECT_EQ(21, copy.m_nCapacity);
    EXPECT_EQ(8, copy.GetFlags());

    CMemoryBlock zeroed(10, EMemoryBlockFlags_KeepUpTo10MB);
    EXPECT_EQ(10, zeroed.m_nLength);
    EXPECT_EQ(26, zeroed.m_nCapacity);
    EXPECT_EQ(2, zeroed.GetFlags());
    // The whole allocation is zeroed, not only the length.
    for (int32_t i = 0; i < zeroed.m_nCapacity; ++i) ASSERT_EQ(0, zeroed.m_pData[i]) << i;
}

TEST_F(MemoryBlockTest, DestructorFreesTheAllocation) {
    const int64_t nFrees = m_Services.Frees();
    { CMemoryBlock block("x", 1); }
    EXPECT_EQ(nFrees + 1, m_Services.Frees());
}

// ---------------------------------------------------------------------------------------------
// Resize rules

TEST_F(MemoryBlockTest, FirstGrowthSwitchesToPowersOfTwo) {
    CMemoryBlock block;
    ASSERT_TRUE(block.Resize(100));
    EXPECT_EQ(116, AllocatedSize(block));  // computed under the old flags: 100 + 16
    EXPECT_EQ(EMemoryBlockFlags_PowerOfTwo, block.GetFlags());
    ASSERT_TRUE(block.Resize(200));
    EXPECT_EQ(256, AllocatedSize(block));
    ExpectConsistent(block);
}

TEST_F(MemoryBlockTest, ResizeKeepsOrShrinksByFlags) {
    struct Case {
        const char* szWhat;
        int32_t nFlags, nTotal, nLength, nExpectedTotal;
    };
    const Case kCases[] = {
        {"power of two keeps at a quarter", 4, 4096, 1024, 4096},
        {"power of two keeps when full", 4, 4096, 4096, 4096},
        {"power of two shrinks below a quarter", 4, 4096, 200, 256},
        {"power of two shrinks just below a quarter", 4, 4096, 1023, 1024},
        {"keep-10MB holds 4096 at 200", 6, 4096, 200, 4096},
        {"keep-10MB holds 4096 at 0", 6, 4096, 0, 4096},
        {"keep-10MB holds exactly 10MB", 2, 10485760, 100, 10485760},
        {"keep-10MB shrinks above 10MB", 2, 10485776, 100, 116},
        {"plain keeps within 16 bytes", 0, 4096, 4080, 4096},
        {"plain shrinks to length + 16", 0, 4096, 4079, 4095},
        {"plain shrinks far", 0, 4096, 100, 116},
        // Allocations of at most 1024 bytes never shrink, whatever the flags.
        {"1024 plain never shrinks", 0, 1024, 10, 1024},
        {"1024 power of two never shrinks", 4, 1024, 1, 1024},
        {"small never shrinks", 8, 200, 0, 200},
        {"plain grows to length + 16", 0, 1024, 5000, 5016},
        {"power of two grows to a power of two", 4, 1024, 5000, 8192},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CMemoryBlock block(c.nTotal - 16, c.nFlags);
        ASSERT_EQ(c.nTotal, AllocatedSize(block));
        std::memset(block.m_pData, 'k', size_t(block.m_nLength));
        ASSERT_TRUE(block.Resize(c.nLength));
        EXPECT_EQ(c.nLength, block.m_nLength);
        EXPECT_EQ(c.nExpectedTotal, AllocatedSize(block));
        ExpectConsistent(block);
        const int32_t nKept = std::min(c.nLength, c.nTotal - 16);
        EXPECT_EQ(std::string(size_t(nKept), 'k'), Content(block).substr(0, size_t(nKept)));
    }
}

TEST_F(MemoryBlockTest, ResizeToZeroDropsTheFrontGap) {
    CMemoryBlock block("0123456789", 10);
    block.Erase(0, 4);
    EXPECT_EQ(4, block.GetGap());
    ASSERT_TRUE(block.Resize(0));
    EXPECT_EQ(0, block.GetGap());
    EXPECT_EQ(block.m_pBase, static_cast<void*>(block.m_pData));
    EXPECT_EQ(AllocatedSize(block), block.m_nCapacity);
}

TEST_F(MemoryBlockTest, FrontEraseMovesOnlyTheDataPointer) {
    CMemoryBlock block(std::string(100, 'a').append("bcd").data(), 103);
    const uint8_t* pData = block.m_pData;
    const int64_t nAllocs = m_Services.Allocs();
    block.Erase(0, 100);
    EXPECT_EQ(pData + 100, block.m_pData);
    EXPECT_EQ(103 + 16 - 100, block.m_nCapacity);
    EXPECT_EQ("bcd", Content(block));
    EXPECT_EQ(nAllocs, m_Services.Allocs());
}

TEST_F(MemoryBlockTest, GrowthAfterFrontEraseCompactsInPlace) {
    CMemoryBlock block(std::string(100, 'a').append("bcd").data(), 103);
    block.Erase(0, 100);
    void* pBase = block.m_pBase;
    const int64_t nAllocs = m_Services.Allocs();
    const int64_t nReallocs = m_Services.m_nReallocs;
    // 30 bytes exceed the capacity of 19 but fit twice into the 119-byte allocation.
    ASSERT_TRUE(block.Append("0123456789012345678901234567", 27));
    EXPECT_EQ(nAllocs, m_Services.Allocs());
    EXPECT_EQ(nReallocs, m_Services.m_nReallocs);
    EXPECT_EQ(pBase, block.m_pBase);
    EXPECT_EQ(0, block.GetGap());
    EXPECT_EQ(119, block.m_nCapacity);
    EXPECT_EQ("bcd012345678901234567890123456", Content(block));
    ExpectConsistent(block);
}

TEST_F(MemoryBlockTest, DiscardFlagDropsContentOnlyWhenAGapForcesACopy) {
    // With a front gap the reallocation is a fresh block: Discard means nothing is copied.
    CMemoryBlock withGap(std::string(40, 'x').data(), 40);
    withGap.SetFlags(EMemoryBlockFlags_Discard);
    withGap.Erase(0, 10);
    ASSERT_TRUE(withGap.Resize(500));
    EXPECT_EQ(0, withGap.GetGap());
    EXPECT_EQ(std::string(30, char(0xCD)), Content(withGap).substr(0, 30));

    // Without a gap the kernel resizes in place and keeps the bytes all the same.
    CMemoryBlock noGap(std::string(40, 'x').data(), 40);
    noGap.SetFlags(EMemoryBlockFlags_Discard);
    ASSERT_TRUE(noGap.Resize(500));
    EXPECT_EQ(std::string(40, 'x'), Content(noGap).substr(0, 40));

    // The same gap without Discard keeps the content.
    CMemoryBlock keep(std::string(40, 'x').data(), 40);
    keep.SetFlags(0);
    keep.Erase(0, 10);
    ASSERT_TRUE(keep.Resize(500));
    EXPECT_EQ(std::string(30, 'x'), Content(keep).substr(0, 30));
}

TEST_F(MemoryBlockTest, SameSizeTargetWithinTheCapacityChangesNothing) {
    // Plain, total 116, gap 50, capacity 66: n = 50 targets 50 + 50 + 16 = 116 and fits the
    // capacity, so nothing changes.
    CMemoryBlock plain(std::string(100, 'p').data(), 100);
    plain.SetFlags(0);
    plain.Erase(0, 50);
    const int64_t nAllocsPlain = m_Services.Allocs();
    ASSERT_TRUE(plain.Resize(50));
    EXPECT_EQ(nAllocsPlain, m_Services.Allocs());
    EXPECT_EQ(50, plain.GetGap());
    EXPECT_EQ(std::string(50, 'p'), Content(plain));
}

TEST_F(MemoryBlockTest, ReallocateCopiesAtMostKeepBytes) {
    CMemoryBlock block("abcdefghij", 10);
    block.Erase(0, 2);  // "cdefghij" behind a gap of 2
    ASSERT_TRUE(block.Reallocate(64, 3, true));
    EXPECT_EQ(0, block.GetGap());
    EXPECT_EQ(64, block.m_nCapacity);
    EXPECT_EQ(0, std::memcmp("cde", block.m_pData, 3));
    EXPECT_EQ(0xCD, block.m_pData[3]);
    // Same capacity: nothing at all happens.
    const void* pBase = block.m_pBase;
    ASSERT_TRUE(block.Reallocate(64, 0, false));
    EXPECT_EQ(pBase, block.m_pBase);
}

TEST_F(MemoryBlockTest, SizesThatDoNotFitFailWithoutAShortBuffer) {
    struct Case {
        const char* szWhat;
        int32_t nFlags;
    };
    const Case kCases[] = {{"plain", 0}, {"power of two", 4}, {"default", 8}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CMemoryBlock block("abc", 3);
        block.SetFlags(c.nFlags);
        // n + 16 does not fit an int32: 32-bit arithmetic would wrap into a "shrink" and keep 16 bytes.
        EXPECT_FALSE(block.Resize(INT32_MAX));
        EXPECT_EQ("abc", Content(block));
        EXPECT_FALSE(block.Resize(-1));
        EXPECT_FALSE(block.Append(nullptr, INT32_MAX));
        EXPECT_FALSE(block.Insert(1, INT32_MAX - 1, "x"));
        EXPECT_FALSE(block.Assign("x", -1));
        EXPECT_EQ("abc", Content(block));
        ExpectConsistent(block);
    }
    CMemoryBlock huge(INT32_MAX, 0);  // allocation refused: an empty block, no buffer
    EXPECT_EQ(0, huge.m_nLength);
    EXPECT_EQ(0, huge.m_nCapacity);
}

// ---------------------------------------------------------------------------------------------
// Content operations

TEST_F(MemoryBlockTest, InsertEraseAppendAssignKeepContent) {
    CMemoryBlock block;
    ASSERT_TRUE(block.Append("world", 5));
    ASSERT_TRUE(block.Insert(0, 6, "hello "));
    EXPECT_EQ("hello world", Content(block));
    ASSERT_TRUE(block.Insert(11, 1, "!"));
    ASSERT_TRUE(block.Insert(5, 1, ","));
    EXPECT_EQ("hello, world!", Content(block));
    block.Erase(5, 1);
    EXPECT_EQ("hello world!", Content(block));
    block.Erase(0, 6);
    EXPECT_EQ("world!", Content(block));
    block.Erase(5, 1);
    EXPECT_EQ("world", Content(block));
    block.Erase(3, 5);  // beyond the end: ignored
    EXPECT_EQ("world", Content(block));
    ASSERT_TRUE(block.Assign("ab", 2));
    EXPECT_EQ("ab", Content(block));
    ASSERT_TRUE(block.Append(nullptr, 2));  // new bytes left as they are
    EXPECT_EQ(4, block.m_nLength);
    EXPECT_FALSE(block.Insert(5, 1, "x"));  // past the end
    block.Erase(0, 0);
    EXPECT_EQ(0, block.m_nLength);
    EXPECT_EQ(0, block.GetGap());
}

TEST_F(MemoryBlockTest, ShrinkToFitAndZeroFill) {
    CMemoryBlock block(std::string(300, 'z').data(), 300);
    block.Erase(0, 100);
    ASSERT_TRUE(block.ShrinkToFit());
    EXPECT_EQ(200, block.m_nCapacity);
    EXPECT_EQ(200, AllocatedSize(block));
    EXPECT_EQ(0, block.GetGap());
    EXPECT_EQ(std::string(200, 'z'), Content(block));
    block.ZeroFill();
    EXPECT_EQ(std::string(200, '\0'), Content(block));
}

// Random edits against a std::string model, for every flag set that keeps content. Catches lost
// bytes across growth, compaction, front gaps and shrinking, and allocations shorter than the
// block believes.
TEST_F(MemoryBlockTest, RandomEditsMatchAStringModel) {
    for (int32_t nFlags : {0, 2, 4, 6, 8, 10}) {
        SCOPED_TRACE(testing::Message() << "flags " << nFlags);
        CMemoryBlock block;
        block.SetFlags(nFlags);
        std::string model;
        uint32_t nState = 12345u + uint32_t(nFlags);
        auto Next = [&nState](uint32_t nRange) {
            nState = nState * 1103515245u + 12345u;
            return nRange ? (nState >> 8) % nRange : 0u;
        };
        for (int32_t nStep = 0; nStep < 3000; ++nStep) {
            const int32_t nLength = int32_t(model.size());
            std::string piece;
            const uint32_t nPieceLength = Next(3) == 0 ? Next(3000) : Next(40);
            for (uint32_t i = 0; i < nPieceLength; ++i) piece.push_back(char('a' + Next(26)));
            switch (Next(8)) {
                case 0: {
                    const int32_t nPos = int32_t(Next(uint32_t(nLength) + 1));
                    ASSERT_TRUE(block.Insert(nPos, int32_t(piece.size()), piece.data()));
                    model.insert(size_t(nPos), piece);
                    break;
                }
                case 1:
                case 2: {
                    ASSERT_TRUE(block.Append(piece.data(), int32_t(piece.size())));
                    model += piece;
                    break;
                }
                case 3: {
                    const int32_t nPos = int32_t(Next(uint32_t(nLength) + 1));
                    const int32_t nCount = int32_t(Next(uint32_t(nLength - nPos) + 1));
                    block.Erase(nPos, nCount);
                    model.erase(size_t(nPos), size_t(nCount));
                    if (nPos == 0 && nCount == 0) model.clear();  // Erase(0, 0) empties the block
                    break;
                }
                case 4: {
                    // Front removal: only the data pointer moves.
                    const int32_t nCount = int32_t(Next(uint32_t(nLength) + 1));
                    block.Erase(0, nCount);
                    model.erase(0, size_t(nCount));
                    if (nCount == 0) model.clear();  // Erase(0, 0) empties the block
                    break;
                }
                case 5: {
                    const int32_t nNew = int32_t(Next(uint32_t(nLength) * 2 + 50));
                    ASSERT_TRUE(block.Resize(nNew));
                    // Bytes beyond the old length are unspecified: take them from the block.
                    model.resize(size_t(std::min(nNew, nLength)));
                    if (nNew > nLength) model.append(reinterpret_cast<const char*>(block.m_pData) + nLength, size_t(nNew - nLength));
                    break;
                }
                case 6: {
                    if (Next(4) == 0) {
                        ASSERT_TRUE(block.Assign(piece.data(), int32_t(piece.size())));
                        model = piece;
                    } else {
                        ASSERT_TRUE(block.ShrinkToFit());
                    }
                    break;
                }
                default: {
                    if (Next(10) == 0) {
                        block.Erase(0, 0);
                        model.clear();
                    }
                    break;
                }
            }
            ASSERT_EQ(model, Content(block)) << "step " << nStep;
            ASSERT_LE(block.m_nLength, block.m_nCapacity);
            ASSERT_GE(block.GetGap(), 0);
            ASSERT_EQ(AllocatedSize(block), Total(block)) << "step " << nStep;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Shared array blocks (items of 2 bytes, as the text builders use them)

class SharedArrayBlockTest : public MemoryBlockTest {
protected:
    static std::u16string Items(const CSharedArrayBlock* pBlock) {
        if (!pBlock) return std::u16string();
        return std::u16string(static_cast<const char16_t*>(pBlock->Items()), size_t(pBlock->m_nCount));
    }
    // Writes text and its terminator into the block (which must hold them) and sets the count.
    static void SetItems(CSharedArrayBlock* pBlock, const std::u16string& text) {
        ASSERT_LE(int64_t(text.size() + 1) * 2, pBlock->m_nCapacity);
        std::memcpy(pBlock->Items(), text.c_str(), (text.size() + 1) * 2);
        pBlock->m_nCount = int32_t(text.size());
    }
    static char16_t Terminator(const CSharedArrayBlock* pBlock) {
        return static_cast<const char16_t*>(pBlock->Items())[pBlock->m_nCount];
    }
    static int32_t HeapTotal(const CSharedArrayBlock* pBlock) { return pBlock->m_nCapacity + kSharedArrayHeaderSize; }

    alignas(16) uint8_t m_abBuffer[120] = {};
};

TEST_F(SharedArrayBlockTest, CreateFromCallerBufferOrHeap) {
    CSharedArrayBlock* pLocal = SharedArrayCreate(m_abBuffer, 60, 2);
    ASSERT_EQ(static_cast<void*>(m_abBuffer), static_cast<void*>(pLocal));
    EXPECT_EQ(1, pLocal->m_nCallerBuffer);
    EXPECT_EQ(104, pLocal->m_nCapacity);
    EXPECT_EQ(0, pLocal->m_nCount);
    EXPECT_EQ(1u, pLocal->m_nRefs);
    EXPECT_EQ(0, Terminator(pLocal));

    CSharedArrayBlock* pHeap = SharedArrayCreate(nullptr, 10, 2);  // 20 + 16 -> 64
    ASSERT_NE(nullptr, pHeap);
    EXPECT_EQ(0, pHeap->m_nCallerBuffer);
    EXPECT_EQ(48, pHeap->m_nCapacity);
    EXPECT_EQ(64, HeaderOf(pHeap)->nSize);
    EXPECT_EQ(nullptr, SharedArrayReserve(pHeap, 0, 2));

    // Sizes beyond a block fail instead of wrapping to a small block.
    EXPECT_EQ(nullptr, SharedArrayCreate(nullptr, INT32_MAX, 2));
    EXPECT_EQ(nullptr, SharedArrayCreate(m_abBuffer, 4, 2));  // smaller than the header
}

TEST_F(SharedArrayBlockTest, ReserveZeroReleases) {
    const int64_t nFrees = m_Services.Frees();
    EXPECT_EQ(nullptr, SharedArrayReserve(SharedArrayCreate(nullptr, 4, 2), 0, 2));
    EXPECT_EQ(nFrees + 1, m_Services.Frees());
    // A caller buffer is never freed here.
    EXPECT_EQ(nullptr, SharedArrayReserve(SharedArrayCreate(m_abBuffer, 60, 2), 0, 2));
    EXPECT_EQ(nFrees + 1, m_Services.Frees());
    EXPECT_EQ(nullptr, SharedArrayReserve(nullptr, 0, 2));
}

TEST_F(SharedArrayBlockTest, ReserveMovesAFullCallerBufferToTheHeap) {
    CSharedArrayBlock* pLocal = SharedArrayCreate(m_abBuffer, 60, 2);
    SetItems(pLocal, u"caller text");
    EXPECT_EQ(pLocal, SharedArrayReserve(pLocal, 52, 2));  // 104 bytes still fit
    CSharedArrayBlock* pHeap = SharedArrayReserve(pLocal, 53, 2);
    ASSERT_NE(pLocal, pHeap);
    EXPECT_EQ(0, pHeap->m_nCallerBuffer);
    EXPECT_EQ(128 - 16, pHeap->m_nCapacity);  // 53 items: 106 + 16 bytes -> 128
    EXPECT_EQ(u"caller text", Items(pHeap));
    EXPECT_EQ(0, Terminator(pHeap));
    EXPECT_EQ(u"caller text", Items(pLocal));  // the caller's buffer is left alone
    SharedArrayReserve(pHeap, 0, 2);
}

TEST_F(SharedArrayBlockTest, ReserveGrowsAHeapBlockKeepingItems) {
    CSharedArrayBlock* pBlock = SharedArrayCreate(nullptr, 10, 2);
    SetItems(pBlock, u"grow me");
    const int64_t nFrees = m_Services.Frees();
    pBlock = SharedArrayReserve(pBlock, 100, 2);  // 200 + 16 -> 256
    ASSERT_NE(nullptr, pBlock);
    EXPECT_EQ(240, pBlock->m_nCapacity);
    EXPECT_EQ(256, HeaderOf(pBlock)->nSize);
    EXPECT_EQ(u"grow me", Items(pBlock));
    EXPECT_EQ(1u, pBlock->m_nRefs);
    EXPECT_EQ(nFrees + 1, m_Services.Frees());
    SharedArrayReserve(pBlock, 0, 2);
}

TEST_F(SharedArrayBlockTest, ReserveShrinksOnlyBelowHalf) {
    struct Case {
        const char* szWhat;
        int32_t n, nExpectedTotal;
    };
    const Case kCases[] = {
        {"needs all of it", 500, 1024},
        // 200 items need 416 bytes: a block of 512, exactly half of 1024, is not less than half.
        {"needs half", 200, 1024},
        {"needs a quarter", 100, 256},
        {"needs little", 1, 32},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CSharedArrayBlock* pBlock = SharedArrayCreate(nullptr, 500, 2);  // 1016 -> 1024
        ASSERT_EQ(1024, HeapTotal(pBlock));
        SetItems(pBlock, u"kept");
        pBlock = SharedArrayReserve(pBlock, c.n, 2);
        ASSERT_NE(nullptr, pBlock);
        EXPECT_EQ(c.nExpectedTotal, HeapTotal(pBlock));
        EXPECT_EQ(u"kept", Items(pBlock));
        SharedArrayReserve(pBlock, 0, 2);
    }
}

TEST_F(SharedArrayBlockTest, ShrinkKeepsOnlyItemsThatFit) {
    CSharedArrayBlock* pBlock = SharedArrayCreate(nullptr, 500, 2);
    SetItems(pBlock, std::u16string(400, u'w'));
    pBlock = SharedArrayReserve(pBlock, 1, 2);  // a 32-byte block: 16 bytes of items
    ASSERT_NE(nullptr, pBlock);
    // The count must not claim 400 items in a block that holds 8 (7 and the terminator).
    EXPECT_EQ(7, pBlock->m_nCount);
    EXPECT_EQ(std::u16string(7, u'w'), Items(pBlock));
    SharedArrayReserve(pBlock, 0, 2);
}

TEST_F(SharedArrayBlockTest, ReserveOfASharedBlockLeavesTheOtherOwnerIntact) {
    CSharedArrayBlock* pFirst = SharedArrayCreate(nullptr, 10, 2);
    SetItems(pFirst, u"shared");
    CSharedArrayBlock* pSecond = nullptr;
    SharedArrayAssign(&pSecond, pFirst, 2);
    ASSERT_EQ(pFirst, pSecond);
    EXPECT_EQ(2u, pFirst->m_nRefs);
    pSecond = SharedArrayReserve(pSecond, 200, 2);
    ASSERT_NE(pFirst, pSecond);
    EXPECT_EQ(1u, pFirst->m_nRefs);  // released, not freed
    EXPECT_EQ(1u, pSecond->m_nRefs);
    EXPECT_EQ(u"shared", Items(pFirst));
    EXPECT_EQ(u"shared", Items(pSecond));
    SharedArrayReserve(pFirst, 0, 2);
    SharedArrayReserve(pSecond, 0, 2);
}

TEST_F(SharedArrayBlockTest, ReserveBeyondABlockGivesNull) {
    CSharedArrayBlock* pBlock = SharedArrayCreate(nullptr, 4, 2);
    const int64_t nFrees = m_Services.Frees();
    EXPECT_EQ(nullptr, SharedArrayReserve(pBlock, 1 << 30, 4));
    EXPECT_EQ(nFrees + 1, m_Services.Frees());  // the old block is given up, not kept too small
}

TEST_F(SharedArrayBlockTest, MakeWritable) {
    // Null: a heap block for n + itemSize items.
    CSharedArrayBlock* pBlock = nullptr;
    SharedArrayMakeWritable(&pBlock, 30, 2);
    ASSERT_NE(nullptr, pBlock);
    EXPECT_EQ(128, HeapTotal(pBlock));  // 32 items: 64 + 16 -> 128
    SetItems(pBlock, u"mine");

    // Sole owner: reserved for n + 1 items in place.
    CSharedArrayBlock* pBefore = pBlock;
    SharedArrayMakeWritable(&pBlock, 40, 2);
    EXPECT_EQ(pBefore, pBlock);
    SharedArrayMakeWritable(&pBlock, 100, 2);
    EXPECT_GE(pBlock->m_nCapacity, 101 * 2);
    EXPECT_EQ(u"mine", Items(pBlock));

    // Shared: a copy of its own; the other owner keeps the original.
    CSharedArrayBlock* pOther = nullptr;
    SharedArrayAssign(&pOther, pBlock, 2);
    ASSERT_EQ(pBlock, pOther);
    SharedArrayMakeWritable(&pBlock, 2, 2);
    ASSERT_NE(pOther, pBlock);
    EXPECT_EQ(1u, pOther->m_nRefs);
    EXPECT_EQ(1u, pBlock->m_nRefs);
    EXPECT_EQ(u"mine", Items(pBlock));
    EXPECT_EQ(0, Terminator(pBlock));
    static_cast<char16_t*>(pBlock->Items())[0] = u'M';
    EXPECT_EQ(u"mine", Items(pOther));
    SharedArrayReserve(pBlock, 0, 2);
    SharedArrayReserve(pOther, 0, 2);
}

TEST_F(SharedArrayBlockTest, AssignSharesHeapBlocksAndCopiesCallerBuffers) {
    CSharedArrayBlock* pHeap = SharedArrayCreate(nullptr, 10, 2);
    SetItems(pHeap, u"heap");
    CSharedArrayBlock* pLocal = SharedArrayCreate(m_abBuffer, 60, 2);
    SetItems(pLocal, u"local");

    // Heap source into an empty destination: shared.
    CSharedArrayBlock* pDst = nullptr;
    SharedArrayAssign(&pDst, pHeap, 2);
    EXPECT_EQ(pHeap, pDst);
    EXPECT_EQ(2u, pHeap->m_nRefs);

    // Caller-buffer source: copied into a block of the destination's own (never shared).
    SharedArrayAssign(&pDst, pLocal, 2);
    ASSERT_NE(nullptr, pDst);
    EXPECT_NE(pLocal, pDst);
    EXPECT_NE(pHeap, pDst);
    EXPECT_EQ(u"local", Items(pDst));
    EXPECT_EQ(0, Terminator(pDst));
    EXPECT_EQ(u"heap", Items(pHeap));  // the shared block was not written
    EXPECT_EQ(1u, pHeap->m_nRefs);

    // Caller-buffer destination: receives a copy of a heap source.
    alignas(16) uint8_t abOther[120] = {};
    CSharedArrayBlock* pLocalDst = SharedArrayCreate(abOther, 60, 2);
    CSharedArrayBlock* pSaved = pLocalDst;
    SharedArrayAssign(&pLocalDst, pHeap, 2);
    EXPECT_EQ(pSaved, pLocalDst);
    EXPECT_EQ(u"heap", Items(pLocalDst));
    EXPECT_EQ(1u, pHeap->m_nRefs);

    // Null source: a caller-buffer destination is emptied, a heap destination released.
    SharedArrayAssign(&pLocalDst, nullptr, 2);
    EXPECT_EQ(pSaved, pLocalDst);
    EXPECT_EQ(0, pLocalDst->m_nCount);
    const int64_t nFrees = m_Services.Frees();
    SharedArrayAssign(&pDst, nullptr, 2);
    EXPECT_EQ(nullptr, pDst);
    EXPECT_EQ(nFrees + 1, m_Services.Frees());

    SharedArrayReserve(pHeap, 0, 2);
}

TEST_F(SharedArrayBlockTest, AssignToItselfKeepsTheBlock) {
    CSharedArrayBlock* pBlock = SharedArrayCreate(nullptr, 10, 2);
    SetItems(pBlock, u"self");
    const int64_t nFrees = m_Services.Frees();
    // Releasing before counting the source would free the block its only owner still uses.
    SharedArrayAssign(&pBlock, pBlock, 2);
    EXPECT_EQ(nFrees, m_Services.Frees());
    EXPECT_EQ(1u, pBlock->m_nRefs);
    EXPECT_EQ(u"self", Items(pBlock));
    SharedArrayReserve(pBlock, 0, 2);
}

TEST_F(SharedArrayBlockTest, AssignIntoATooSmallCallerBufferMovesToTheHeap) {
    alignas(16) uint8_t abSmall[32] = {};
    CSharedArrayBlock* pSmall = SharedArrayCreate(abSmall, 16, 2);  // 16 bytes: 7 items
    CSharedArrayBlock* pLocal = SharedArrayCreate(m_abBuffer, 60, 2);
    SetItems(pLocal, u"longer than seven");
    SharedArrayAssign(&pSmall, pLocal, 2);
    ASSERT_NE(nullptr, pSmall);
    EXPECT_NE(static_cast<void*>(abSmall), static_cast<void*>(pSmall));
    EXPECT_EQ(u"longer than seven", Items(pSmall));
    SharedArrayReserve(pSmall, 0, 2);
}

}  // namespace

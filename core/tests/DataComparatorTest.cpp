// DataComparatorTest.cpp: the data comparator's order, null rules, hash, class and its behaviour
// when buffers are compared from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "core/DataComparator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/tests/CoreFixture.h"
#include "kernel/Arith.h"
#include "kernel/StringRef.h"
#include "kernel/tests/TestWaits.h"

namespace {

TRef<IOrlimDataBuffer> BufferOf(const std::string& s) {
    TRef<IOrlimDataBuffer> p;
    CreateInstanceById(p);
    if (p) {
        EXPECT_EQ(p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())}), XRES_OK);
    }
    return p;
}

class DataComparatorTest : public CoreTest {
protected:
    void SetUp() override {
        m_nRefs = m_Kernel.SettledRefCount();
        ASSERT_TRUE(CreateInstanceById(m_pComparator));
    }
    void TearDown() override {
        m_pComparator.Reset();
        EXPECT_EQ(m_Kernel.SettledRefCount(), m_nRefs) << "objects leaked";
    }
    TRef<IOrlimDataComparator> m_pComparator;
    int32_t m_nRefs = 0;
};

TEST_F(DataComparatorTest, OrdersBySizeThenUnsignedBytes) {
    struct SCase {
        const char* szWhat;
        const char* pA;  // null: no buffer
        int32_t nA;
        const char* pB;
        int32_t nB;
        int32_t nExpected;
    };
    const SCase cases[] = {
        {"two nulls are equal", nullptr, 0, nullptr, 0, 0},
        {"null before a buffer", nullptr, 0, "", 0, 1},
        {"a buffer after null", "", 0, nullptr, 0, -1},
        {"two empty buffers", "", 0, "", 0, 0},
        // Size decides first, whatever the bytes.
        {"3 bytes before 4 bytes", "zzz", 3, "\0\0\0\0", 4, 1},
        {"4 bytes after 3 bytes", "\0\0\0\0", 4, "zzz", 3, -1},
        {"empty before one byte", "", 0, "\0", 1, 1},
        {"equal bytes", "abc", 3, "abc", 3, 0},
        {"a's byte smaller", "abc", 3, "abd", 3, -1},
        {"a's byte larger", "abd", 3, "abc", 3, 1},
        // Bytes compare unsigned: 0x80 is above 0x7f.
        {"high byte is larger", "\x80", 1, "\x7f", 1, 1},
        {"first difference decides", "az", 2, "b\0", 2, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimDataBuffer> pA = c.pA ? BufferOf(std::string(c.pA, size_t(c.nA))) : nullptr;
        TRef<IOrlimDataBuffer> pB = c.pB ? BufferOf(std::string(c.pB, size_t(c.nB))) : nullptr;
        EXPECT_EQ(m_pComparator->Compare(pA.Get(), pB.Get()), c.nExpected);
        EXPECT_EQ(CompareDataBuffers(pA.Get(), pB.Get()), c.nExpected);
        if (pA) {
            EXPECT_EQ(pA->CompareTo(pB.Get()), c.nExpected) << "CompareTo runs the same comparator";
            IComparator* pPart = QueryAs<IComparator>(pA.Get());
            ASSERT_TRUE(pPart);
            EXPECT_EQ(pPart->Compare(pA.Get(), pB.Get()), c.nExpected) << "so does the buffer's comparator part";
        }
    }
}

TEST_F(DataComparatorTest, ThreeBytesSortBeforeAnyFourBytes) {
    TRef<IOrlimDataBuffer> pThree = BufferOf("\xff\xff\xff");
    for (int32_t nFill = 0; nFill < 256; nFill += 51) {
        SCOPED_TRACE(nFill);
        TRef<IOrlimDataBuffer> pFour = BufferOf(std::string(4, char(nFill)));
        EXPECT_EQ(pThree->CompareTo(pFour.Get()), 1);
        EXPECT_EQ(pFour->CompareTo(pThree.Get()), -1);
    }
}

TEST_F(DataComparatorTest, DifferenceBeyondTheFirstChunkIsFound) {
    std::string s(20000, 'x');
    TRef<IOrlimDataBuffer> pA = BufferOf(s);
    s[15000] = 'y';
    TRef<IOrlimDataBuffer> pB = BufferOf(s);
    EXPECT_EQ(pA->CompareTo(pB.Get()), -1);
    EXPECT_EQ(pB->CompareTo(pA.Get()), 1);
    EXPECT_EQ(pA->CompareTo(pA.Get()), 0);
}

TEST_F(DataComparatorTest, ObjectsThatAreNotBuffersCountAsNull) {
    CWideStringRef sText(u"text");
    TRef<IOrlimDataBuffer> pBuffer = BufferOf("a");
    EXPECT_EQ(m_pComparator->Compare(sText.Get(), pBuffer.Get()), 1);
    EXPECT_EQ(m_pComparator->Compare(pBuffer.Get(), sText.Get()), -1);
    EXPECT_EQ(m_pComparator->Compare(sText.Get(), nullptr), 0);
    EXPECT_EQ(m_pComparator->GetHash(sText.Get()), 0);
}

TEST_F(DataComparatorTest, HashIsTheByteHashOfTheContent) {
    const std::string s = "hash me \x80\xff";
    TRef<IOrlimDataBuffer> pA = BufferOf(s);
    TRef<IOrlimDataBuffer> pB = BufferOf(s);
    EXPECT_EQ(m_pComparator->GetHash(pA.Get()), int64_t(HashBytes(s.data(), int32_t(s.size()))));
    EXPECT_EQ(m_pComparator->GetHash(pA.Get()), m_pComparator->GetHash(pB.Get())) << "equal buffers, equal hashes";
    EXPECT_EQ(QueryAs<IComparator>(pA.Get())->GetHash(pB.Get()), m_pComparator->GetHash(pB.Get()));
    EXPECT_EQ(m_pComparator->GetHash(nullptr), 0);
    TRef<IOrlimDataBuffer> pEmpty = BufferOf("");
    EXPECT_EQ(m_pComparator->GetHash(pEmpty.Get()), 0);
}

TEST_F(DataComparatorTest, IsOneSharedRegisteredInstance) {
    TRef<IOrlimDataComparator> pAgain;
    ASSERT_TRUE(CreateInstanceById(pAgain));
    EXPECT_EQ(pAgain.Get(), m_pComparator.Get());
    IObject* pPrincipal = m_pComparator.Get();
    for (InterfaceId nId : {IID_OrlimDataComparator, IID_KeyComparator, IID_Comparator, IID_Object}) {
        EXPECT_EQ(m_pComparator->QueryInterface(nId), pPrincipal) << nId;
    }
    ISharedClassInfo* pInfo = QueryAs<ISharedClassInfo>(m_pComparator.Get());
    ASSERT_TRUE(pInfo);
    EXPECT_EQ(static_cast<IObject*>(pInfo), m_pComparator->QueryInterface(IID_ClassInfo));
    EXPECT_EQ(pInfo->GetImplementationNumber(), 1046);
    EXPECT_STREQ(pInfo->GetClassName(), "OrlimDataComparator");
    EXPECT_EQ(pInfo->GetCreationId(), InterfaceId(IID_OrlimDataComparator));
    EXPECT_EQ(pInfo->GetShareMode(), EShareMode_Shared);
    EXPECT_EQ(m_pComparator->QueryInterface(IID_OrlimDataBuffer), nullptr);
}

TEST_F(DataComparatorTest, OppositeDirectionsOnTwoThreadsDoNotBlock) {
    const std::string s(100000, 'c');
    TRef<IOrlimDataBuffer> pA = BufferOf(s);
    TRef<IOrlimDataBuffer> pB = BufferOf(s);
    std::atomic<bool> bStop{false};
    // Each thread compares in its own direction, on equal buffers so that every byte is read.
    auto fnCompare = [&bStop](IOrlimDataBuffer* pFrom, IOrlimDataBuffer* pTo) {
        int32_t nRounds = 0;
        for (; nRounds < 300 && !bStop.load(); ++nRounds) {
            if (pFrom->CompareTo(pTo) != 0) return -1;
        }
        return nRounds;
    };
    std::future<int32_t> f1 = std::async(std::launch::async, fnCompare, pA.Get(), pB.Get());
    std::future<int32_t> f2 = std::async(std::launch::async, fnCompare, pB.Get(), pA.Get());
    const bool bDone = f1.wait_for(kBound) == std::future_status::ready && f2.wait_for(kBound) == std::future_status::ready;
    if (!bDone) {
        ADD_FAILURE() << "comparisons in opposite directions deadlocked";
        std::_Exit(1);  // the threads hold the buffers' locks for good; nothing can be cleaned up
    }
    EXPECT_EQ(f1.get(), 300);
    EXPECT_EQ(f2.get(), 300);
}

TEST_F(DataComparatorTest, BufferChangingSizeDuringComparisonsGivesAnOrder) {
    TRef<IOrlimDataBuffer> pA = BufferOf(std::string(50000, 'e'));
    TRef<IOrlimDataBuffer> pB = BufferOf(std::string(50000, 'e'));
    std::atomic<bool> bStop{false};
    // A writer shrinks and regrows A while the other thread compares: each answer must still be
    // one of the three, and nothing may read past a shrunken buffer.
    std::future<void> writer = std::async(std::launch::async, [&] {
        for (int32_t i = 0; !bStop.load() && i < 2000; ++i) {
            (void)pA->SetSize(i % 2 ? 50000 : 10);
        }
    });
    std::future<bool> comparer = std::async(std::launch::async, [&] {
        for (int32_t i = 0; i < 300; ++i) {
            const int32_t n = pB->CompareTo(pA.Get());
            if (n < -1 || n > 1) return false;
        }
        return true;
    });
    const bool bDone = comparer.wait_for(kBound) == std::future_status::ready;
    bStop = true;
    if (!bDone || writer.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "a comparison did not end";
        std::_Exit(1);
    }
    EXPECT_TRUE(comparer.get());
}

}  // namespace

// LimitQueueTest.cpp: the limit queue keeps the last writes in order behind its header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/LimitQueue.h"
#include "core/tests/CoreFixture.h"
#include "kernel/IOrlimServices.h"
#include "platform/XResult.h"

namespace {

class LimitQueueTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pQueue));
    }
    void TearDown() override {
        m_pQueue = nullptr;
        CoreTest::TearDown();
    }

    void Write(const std::string& s) { ASSERT_EQ(XRES_OK, m_pQueue->Write(s.data(), int32_t(s.size()))); }

    // GetAll as text; "<none>" when no buffer came back.
    std::string All() {
        TRef<IOrlimDataBuffer> p;
        m_pQueue->GetAll(p.Receive());
        if (!p) return "<none>";
        SConstByteSpan span{};
        p->GetConstSpan(&span);
        return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    }

    void SetHeader(const std::string& s) {
        TRef<IOrlimDataBuffer> p;
        ASSERT_TRUE(CreateInstanceById(p));
        if (!s.empty()) {
            ASSERT_GE(p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())}), 0);
        }
        EXPECT_EQ(XRES_OK, m_pQueue->SetHeader(p.Get()));
    }

    TRef<ILimitQueue> m_pQueue;
};

}  // namespace

TEST_F(LimitQueueTest, DefaultCapacityKeepsTheLast300WritesInOrder) {
    EXPECT_EQ("", All());
    SetHeader("H:");
    std::string expected = "H:";
    for (int32_t i = 1; i <= 301; ++i) {
        const std::string chunk = std::to_string(i) + ",";
        Write(chunk);
        if (i >= 2) expected += chunk;
    }
    EXPECT_EQ(expected, All());
}

TEST_F(LimitQueueTest, CapacityCountsWritesNotBytes) {
    ASSERT_EQ(XRES_OK, m_pQueue->SetCapacity(3));
    SetHeader("[");
    Write("a");
    EXPECT_EQ("[a", All());  // empty slots are skipped
    Write("bbbbbbbb");
    Write("");
    Write("d");
    // Four writes into three slots: the first is gone, the empty chunk still took its turn.
    EXPECT_EQ("[bbbbbbbbd", All());
    Write("e");
    EXPECT_EQ("[de", All());

    // A new capacity forgets the chunks, not the header.
    ASSERT_EQ(XRES_OK, m_pQueue->SetCapacity(2));
    EXPECT_EQ("[", All());
}

TEST_F(LimitQueueTest, ClearAndZeroCapacityFallBackToTheDefault) {
    for (int32_t nCapacity : {-1, 0}) {
        SCOPED_TRACE(nCapacity);
        ASSERT_EQ(XRES_OK, m_pQueue->SetCapacity(nCapacity));
        for (int32_t i = 0; i < 300; ++i) Write("x");
        Write("y");
        // 300 slots again: one "x" gave way to the "y".
        EXPECT_EQ(std::string(299, 'x') + "y", All());
    }
    SetHeader("h");
    Write("z");
    ASSERT_EQ(XRES_OK, m_pQueue->Clear());
    EXPECT_EQ("h", All());  // the header stays
    Write("1");
    EXPECT_EQ("h1", All());
}

TEST_F(LimitQueueTest, HeaderRulesAndRefusedWrites) {
    SetHeader("head");
    Write("a");
    EXPECT_EQ("heada", All());
    SetHeader("");  // an empty buffer removes the header
    EXPECT_EQ("a", All());
    SetHeader("x");
    EXPECT_EQ(XRES_OK, m_pQueue->SetHeader(nullptr));
    EXPECT_EQ("a", All());

    EXPECT_EQ(XRES_INVALIDARG, m_pQueue->Write(nullptr, 3));
    EXPECT_EQ(XRES_INVALIDARG, m_pQueue->Write("abc", -1));
    EXPECT_EQ("a", All());
    m_pQueue->GetAll(nullptr);  // no crash
}

TEST_F(LimitQueueTest, AnswersItsInterfacesAndLeavesNoReferences) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<ILimitQueue> p;
        ASSERT_TRUE(CreateInstanceById(p));
        IDestStream* pDest = QueryAs<IDestStream>(p.Get());
        ASSERT_TRUE(pDest);
        for (int32_t i = 0; i < 10; ++i) ASSERT_EQ(XRES_OK, pDest->Write("abc", 3));
        TRef<IOrlimDataBuffer> pAll;
        p->GetAll(pAll.Receive());
        ASSERT_TRUE(pAll);
        EXPECT_EQ(30, pAll->GetSize());
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

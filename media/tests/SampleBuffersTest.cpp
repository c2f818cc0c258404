// SampleBuffersTest.cpp: aligned sample buffers and the paired-sample allocator.
#include <cstring>

#include "media/IMediaSampleSink.h"
#include "media/PairedSampleAllocator.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

struct SSeen {
    std::vector<uint8_t> data;
    const uint8_t* pData;
    int32_t nSize;
    Time100ns tTime;
    int32_t nFlags;
    std::vector<uint8_t> previous;
    const uint8_t* pPrevious;
    int32_t nPreviousSize;
    Time100ns tPrevious;
    int32_t nPreviousFlags;
};

class CRecordingAllocator final : public CPairedSampleAllocator {
public:
    explicit CRecordingAllocator(CCriticalSection* pLock) : CPairedSampleAllocator(pLock) {}
    std::vector<SSeen> m_Seen;
    bool m_bClosed = false;
    CCriticalSection* m_pLock = nullptr;
    bool m_bLockHeldInOnSample = false;

protected:
    int32_t OnSample(const uint8_t* p, int32_t n, Time100ns t, int32_t f, const uint8_t* pPrev, int32_t nPrev,
                     Time100ns tPrev, int32_t fPrev) override {
        SSeen s{};
        if (p && n > 0) s.data.assign(p, p + n);
        s.pData = p;
        s.nSize = n;
        s.tTime = t;
        s.nFlags = f;
        if (pPrev && nPrev > 0) s.previous.assign(pPrev, pPrev + nPrev);
        s.pPrevious = pPrev;
        s.nPreviousSize = nPrev;
        s.tPrevious = tPrev;
        s.nPreviousFlags = fPrev;
        m_Seen.push_back(s);
        if (m_pLock && m_pLock->IsHeldByCurrentThread()) m_bLockHeldInOnSample = true;
        return int32_t(m_Seen.size());
    }
    bool IsClosed() override { return m_bClosed; }
};

class SampleBuffersTest : public MediaTest {
protected:
    SampleBuffersTest() { m_Allocator.m_pLock = &m_Lock; }
    CCriticalSection m_Lock;
    CRecordingAllocator m_Allocator{&m_Lock};
};

TEST_F(SampleBuffersTest, BufferIsAlignedWithin64SpareBytes) {
    for (int32_t nLength : {0, 1, 31, 1000, 65536}) {
        SCOPED_TRACE(nLength);
        TRef<IRawBuffer> pHold;
        CAlignedSampleBuffer* p = new CAlignedSampleBuffer(nLength, 1);
        pHold.Assign(p);
        EXPECT_EQ(p->GetStorageLength(), nLength + 64);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p->GetAlignedData()) % 32, 0u);
        EXPECT_LT(p->GetAlignedData() - p->GetStorageData(), 32);
        EXPECT_EQ(p->GetData(), p->GetAlignedData());
        EXPECT_EQ(p->GetSize(), nLength);
        EXPECT_EQ(p->GetCapacity(), nLength);
        EXPECT_EQ(static_cast<IObject*>(p)->QueryInterface(IID_RawBuffer), static_cast<IObject*>(p));
    }
}

TEST_F(SampleBuffersTest, ReuseOnlyWhenNobodyElseHoldsIt) {
    CAlignedSampleBuffer* p = new CAlignedSampleBuffer(1000, 1);
    TRef<IRawBuffer> pOwner(p);
    EXPECT_FALSE(p->IsInUse());
    EXPECT_TRUE(p->TryReuse(2000));
    EXPECT_EQ(p->GetCapacity(), 2000);
    {
        TRef<IRawBuffer> pConsumer(pOwner);
        EXPECT_TRUE(p->IsInUse());
        EXPECT_FALSE(p->TryReuse(10));
        EXPECT_EQ(p->GetCapacity(), 2000);
    }
    EXPECT_TRUE(p->TryReuse(10));
    EXPECT_FALSE(p->Resize(-1));
}

TEST_F(SampleBuffersTest, ContainsChecksTheWholeRange) {
    CAlignedSampleBuffer* p = new CAlignedSampleBuffer(100, 1);
    TRef<IRawBuffer> pHold(p);
    uint8_t* a = p->GetAlignedData();
    struct SCase {
        const char* szWhat;
        const uint8_t* pAt;
        int32_t nSize;
        bool bInside;
    };
    const SCase kCases[] = {
        {"whole buffer", a, 100, true},
        {"tail", a + 90, 10, true},
        {"one past the end", a + 90, 11, false},
        {"start at the end", a + 100, 0, false},
        {"before the start", a - 1, 1, false},
        {"negative size", a, -1, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(p->Contains(c.pAt, c.nSize), c.bInside);
    }
}

TEST_F(SampleBuffersTest, FirstSampleHasNoPreviousAndSecondSeesTheFirst) {
    const uint8_t a1[3] = {1, 2, 3};
    const uint8_t a2[2] = {9, 8};
    EXPECT_EQ(m_Allocator.Deliver(a1, 3, 100, EMediaSample_Discontinuity), 1);
    EXPECT_EQ(m_Allocator.Deliver(a2, 2, 200, 0), 2);
    ASSERT_EQ(m_Allocator.m_Seen.size(), 2u);
    const SSeen& first = m_Allocator.m_Seen[0];
    EXPECT_EQ(first.pPrevious, nullptr);
    EXPECT_EQ(first.nPreviousSize, 0);
    EXPECT_EQ(first.data, std::vector<uint8_t>({1, 2, 3}));
    const SSeen& second = m_Allocator.m_Seen[1];
    // The first sample was copied into the allocator's buffer, which came back as the previous one.
    EXPECT_EQ(second.previous, std::vector<uint8_t>({1, 2, 3}));
    EXPECT_NE(second.pPrevious, a1);
    EXPECT_EQ(second.tPrevious, 100);
    EXPECT_EQ(second.nPreviousFlags, EMediaSample_Discontinuity);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second.pPrevious) % 32, 0u);
    EXPECT_FALSE(m_Allocator.m_bLockHeldInOnSample);
}

TEST_F(SampleBuffersTest, SampleProducedIntoTheBufferIsNotCopied) {
    TRef<IRawBuffer> pBuffer;
    int32_t nFlags = EMediaSample_BufferBits | EMediaSample_Discontinuity;
    ASSERT_EQ(m_Allocator.GetBuffer(pBuffer.Receive(), 64, 0, &nFlags), XRES_OK);
    EXPECT_EQ(nFlags, EMediaSample_Discontinuity);
    uint8_t* p = pBuffer->GetData();
    std::memset(p, 0x5A, 64);
    EXPECT_EQ(m_Allocator.Deliver(p + 8, 40, 5, 0), 1);
    const SSeen& s = m_Allocator.m_Seen.back();
    EXPECT_EQ(s.pData, p + 8);
    EXPECT_EQ(s.nFlags & EMediaSample_ReadOnly, EMediaSample_ReadOnly);
    // The next sample sees it as the previous one, in place.
    const uint8_t b = 1;
    EXPECT_EQ(m_Allocator.Deliver(&b, 1, 6, 0), 2);
    EXPECT_EQ(m_Allocator.m_Seen.back().pPrevious, p + 8);
    EXPECT_EQ(m_Allocator.m_Seen.back().nPreviousSize, 40);
    EXPECT_EQ(m_Allocator.m_Seen.back().nPreviousFlags & EMediaSample_ReadOnly, EMediaSample_ReadOnly);
}

// A sample that starts inside the allocator's buffer but runs past its end is copied, never taken
// in place with a size the buffer does not have.
TEST_F(SampleBuffersTest, SampleRunningPastTheBufferIsCopied) {
    TRef<IRawBuffer> pBuffer;
    ASSERT_EQ(m_Allocator.GetBuffer(pBuffer.Receive(), 16, 0, nullptr), XRES_OK);
    uint8_t* p = pBuffer->GetData();
    std::memset(p, 0x33, 16);
    // 17 bytes from the buffer's start: the 17th lies in the storage's spare bytes (readable, but
    // not the buffer's), so the sample must not be taken as the buffer's content.
    EXPECT_EQ(m_Allocator.Deliver(p, 17, 1, 0), 1);
    const SSeen& s = m_Allocator.m_Seen.back();
    EXPECT_EQ(s.nFlags & EMediaSample_ReadOnly, 0);
    EXPECT_EQ(s.nSize, 17);
    const uint8_t b = 2;
    EXPECT_EQ(m_Allocator.Deliver(&b, 1, 2, 0), 2);
    // The previous sample is a copy of 17 bytes in a buffer of its own.
    EXPECT_NE(m_Allocator.m_Seen.back().pPrevious, p);
    EXPECT_EQ(m_Allocator.m_Seen.back().nPreviousSize, 17);
}

TEST_F(SampleBuffersTest, NegativeSizeIsRefused) {
    const uint8_t b = 0;
    EXPECT_EQ(m_Allocator.Deliver(&b, -1, 0, 0), XRES_INVALIDARG);
    EXPECT_TRUE(m_Allocator.m_Seen.empty());
    EXPECT_EQ(m_Allocator.GetBuffer(nullptr, -5, 0, nullptr), XRES_INVALIDARG);
}

TEST_F(SampleBuffersTest, HeldBufferIsNotReusedAndANewOneIsMade) {
    TRef<IRawBuffer> pFirst, pSecond;
    ASSERT_EQ(m_Allocator.GetBuffer(pFirst.Receive(), 100, 0, nullptr), XRES_OK);
    int32_t nFree = -1, nLimit = -1;
    EXPECT_EQ(m_Allocator.IsBufferFree(&nFree, &nLimit), XRES_OK);
    EXPECT_EQ(nFree, 0);  // the producer still holds it
    ASSERT_EQ(m_Allocator.GetBuffer(pSecond.Receive(), 100, 0, nullptr), XRES_OK);
    EXPECT_NE(pFirst, pSecond);
    pSecond.Reset();
    EXPECT_EQ(m_Allocator.IsBufferFree(&nFree, &nLimit), XRES_OK);
    EXPECT_EQ(nFree, 1);
    EXPECT_EQ(nLimit, INT32_MAX);
    // Free again: the same buffer is handed out.
    IRawBuffer* pBefore = nullptr;
    {
        TRef<IRawBuffer> pThird;
        ASSERT_EQ(m_Allocator.GetBuffer(pThird.Receive(), 50, 0, nullptr), XRES_OK);
        pBefore = pThird.Get();
    }
    TRef<IRawBuffer> pFourth;
    ASSERT_EQ(m_Allocator.GetBuffer(pFourth.Receive(), 80, 0, nullptr), XRES_OK);
    EXPECT_EQ(pFourth.Get(), pBefore);
}

TEST_F(SampleBuffersTest, EndMarkerAndClosingDropTheBuffers) {
    const uint8_t b = 4;
    EXPECT_EQ(m_Allocator.Deliver(&b, 1, 1, 0), 1);
    EXPECT_EQ(m_Allocator.Deliver(nullptr, 0, 2, EMediaSample_EndOfStream), 2);
    EXPECT_EQ(m_Allocator.m_Seen.back().pPrevious, nullptr);
    EXPECT_EQ(m_Allocator.Deliver(&b, 1, 3, 0), 3);
    EXPECT_EQ(m_Allocator.m_Seen.back().pPrevious, nullptr);  // nothing held across the end marker

    m_Allocator.m_bClosed = true;
    EXPECT_EQ(m_Allocator.Deliver(&b, 1, 4, 0), 4);
    EXPECT_EQ(m_Allocator.m_Seen.back().pPrevious, nullptr);
    TRef<IRawBuffer> p;
    EXPECT_EQ(m_Allocator.GetBuffer(p.Receive(), 10, 0, nullptr), XRES_FAIL);
    int32_t nFree = -1, nLimit = -1;
    EXPECT_EQ(m_Allocator.IsBufferFree(&nFree, &nLimit), XRES_OK);
    EXPECT_EQ(nFree, 0);
    EXPECT_EQ(m_Allocator.ReleaseBuffers(), XRES_OK);
}

}  // namespace

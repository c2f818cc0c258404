// StreamAdaptersTest.cpp: the ranged source stream's range, read and seek rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/StreamAdapters.h"
#include "core/tests/CoreFixture.h"
#include "core/tests/FlushCountingDest.h"
#include "kernel/IOrlimServices.h"
#include "platform/XResult.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes 0, 1, ..., n - 1 in a data buffer (seekable).
TRef<IOrlimDataBuffer> MakeCounting(int32_t n) {
    Bytes bytes(size_t(n), 0);
    for (int32_t i = 0; i < n; ++i) bytes[size_t(i)] = uint8_t(i);
    TRef<IOrlimDataBuffer> p;
    CreateInstanceById(p);
    if (p) (void)p->Assign(SConstByteSpan{bytes.data(), n});
    return p;
}

// A source over bytes 0..n-1 that cannot seek.
class CForwardSource final : public TObject<ISourceStream> {
public:
    explicit CForwardSource(int32_t n) : m_n(n) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_SourceStream || nId == IID_Object) ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        int32_t n = 0;
        while (n < nSize && m_nPos < m_n) static_cast<uint8_t*>(pBuffer)[n++] = uint8_t(m_nPos++);
        *pnGot = n;
        return n > 0 ? XRES_OK : XRES_ENDOFSTREAM;
    }
    int32_t m_n;
    int32_t m_nPos = 0;
};

struct SRanged {
    TRef<IRangedSourceStream> pRanged;
    ISourceStream* pRead = nullptr;
    ISeekableStream* pSeek = nullptr;
};

SRanged MakeRanged(ISourceStream* pSource) {
    SRanged r;
    CreateInstanceById(r.pRanged);
    if (!r.pRanged) return r;
    r.pRead = QueryAs<ISourceStream>(r.pRanged.Get());
    r.pSeek = QueryAs<ISeekableStream>(r.pRanged.Get());
    if (pSource) (void)r.pRanged->SetSource(pSource);
    return r;
}

// Reads until the stream ends; the bytes, and the final result in *pnLast.
Bytes ReadAll(ISourceStream* p, int32_t nChunk, int32_t* pnLast) {
    Bytes out;
    for (int32_t i = 0; i < 1000; ++i) {
        uint8_t aBuf[64];
        int32_t nGot = 0;
        *pnLast = p->Read(aBuf, nChunk, &nGot);
        out.insert(out.end(), aBuf, aBuf + nGot);
        if (*pnLast < 0 || nGot == 0) break;
    }
    return out;
}

class StreamAdaptersTest : public CoreTest {};

}  // namespace

struct SourceRangeCase {
    const char* szWhat;
    int32_t nSourceSize;
    int64_t nOffset, nLength;
    int64_t nExpectedSize;
    Bytes expected;
};

TEST_F(StreamAdaptersTest, RangeIsCutToTheSourceAndNeverPassed) {
    const SourceRangeCase kCases[] = {
        {"inside", 12, 2, 3, 3, {2, 3, 4}},
        {"length past the end is cut", 12, 10, 5, 2, {10, 11}},
        {"no end: the rest", 12, 9, -1, 3, {9, 10, 11}},
        {"start past the end: empty at the end", 12, 20, -1, 0, {}},
        {"negative start begins at 0", 12, -5, 2, 2, {0, 1}},
        {"empty range", 12, 4, 0, 0, {}},
    };
    for (const SourceRangeCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimDataBuffer> pSource = MakeCounting(c.nSourceSize);
        SRanged r = MakeRanged(pSource.Get());
        ASSERT_TRUE(r.pRead && r.pSeek);
        ASSERT_EQ(XRES_OK, r.pRanged->SetRange(c.nOffset, c.nLength));
        EXPECT_EQ(c.nExpectedSize, r.pSeek->GetSize());
        // Reads larger than the range still stop at its end.
        int32_t nLast = 0;
        EXPECT_EQ(c.expected, ReadAll(r.pRead, 64, &nLast));
        EXPECT_EQ(XRES_ENDOFSTREAM, nLast);
        EXPECT_EQ(int64_t(c.expected.size()), r.pSeek->GetPosition());
    }
}

TEST_F(StreamAdaptersTest, ReadBeforeRangeOrWithoutSourceEnds) {
    SRanged none = MakeRanged(nullptr);
    uint8_t aBuf[4];
    int32_t nGot = 7;
    EXPECT_EQ(XRES_FAIL, none.pRead->Read(aBuf, 4, &nGot));
    EXPECT_EQ(0, nGot);
    EXPECT_EQ(XRES_FAIL, none.pSeek->Seek(0));

    TRef<IOrlimDataBuffer> pSource = MakeCounting(12);
    SRanged r = MakeRanged(pSource.Get());
    nGot = 7;
    EXPECT_EQ(XRES_ENDOFSTREAM, r.pRead->Read(aBuf, 4, &nGot));
    EXPECT_EQ(0, nGot);
}

struct SeekCase {
    const char* szWhat;
    int64_t nOffset;
    int32_t nExpected;
    Bytes after;  // what a read of 8 bytes gives after the seek
};

TEST_F(StreamAdaptersTest, SeekStaysInsideTheRange) {
    // The range is bytes 10 and 11 of 20; reads after each seek show where the position went.
    const SeekCase kCases[] = {
        {"to the second byte", 1, XRES_OK, {11}},
        {"to the start", 0, XRES_OK, {10, 11}},
        {"to the end: nothing left", 2, XRES_OK, {}},
        // Past the end: refused, and the position stays at the start.
        {"past the end is refused", 3, XRES_FAIL, {10, 11}},
        {"far past the end is refused", 8, XRES_FAIL, {10, 11}},
        {"before the start is refused", -1, XRES_FAIL, {10, 11}},
    };
    for (const SeekCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimDataBuffer> pSource = MakeCounting(20);
        SRanged r = MakeRanged(pSource.Get());
        ASSERT_EQ(XRES_OK, r.pRanged->SetRange(10, 2));
        EXPECT_EQ(c.nExpected, r.pSeek->Seek(c.nOffset));
        int32_t nLast = 0;
        EXPECT_EQ(c.after, ReadAll(r.pRead, 8, &nLast));
        EXPECT_EQ(XRES_ENDOFSTREAM, nLast);
    }
}

TEST_F(StreamAdaptersTest, SourceMovedPastTheRangeServesNothing) {
    // The source is moved behind the adapter's back after a read: the adapter learns the position
    // from the source and must not serve the bytes that lie past its range.
    TRef<IOrlimDataBuffer> pSource = MakeCounting(20);
    SRanged r = MakeRanged(pSource.Get());
    ASSERT_EQ(XRES_OK, r.pRanged->SetRange(4, 2));
    uint8_t aBuf[8];
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, r.pRead->Read(aBuf, 1, &nGot));
    ASSERT_EQ(XRES_OK, pSource->SeekFromEnd(-5));
    ASSERT_EQ(XRES_OK, r.pRead->Read(aBuf, 1, &nGot));  // reads byte 15 and learns position 16
    nGot = 7;
    EXPECT_EQ(XRES_ENDOFSTREAM, r.pRead->Read(aBuf, 8, &nGot));
    EXPECT_EQ(0, nGot);
}

TEST_F(StreamAdaptersTest, SourceThatCannotSeekIsSkippedForward) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<ISourceStream> pSource(new (std::nothrow) CForwardSource(10));
        SRanged r = MakeRanged(pSource.Get());
        ASSERT_EQ(XRES_OK, r.pRanged->SetRange(3, 4));
        EXPECT_EQ(4, r.pSeek->GetSize());
        EXPECT_EQ(XRES_FAIL, r.pSeek->Seek(0));
        int32_t nLast = 0;
        EXPECT_EQ((Bytes{3, 4, 5, 6}), ReadAll(r.pRead, 3, &nLast));
        EXPECT_EQ(XRES_ENDOFSTREAM, nLast);
        EXPECT_EQ(4, r.pSeek->GetPosition());
        ASSERT_EQ(XRES_OK, r.pRanged->SetSource(nullptr));
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

TEST_F(StreamAdaptersTest, RangedStreamLeavesNoReferences) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IOrlimDataBuffer> pSource = MakeCounting(12);
        SRanged r = MakeRanged(pSource.Get());
        ASSERT_EQ(XRES_OK, r.pRanged->SetRange(1, 1));
        EXPECT_NE(nullptr, QueryAs<ISourceStreamUser>(r.pRanged.Get()));
        EXPECT_NE(nullptr, QueryAs<IClassInfo>(r.pRanged.Get()));
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

namespace {

// A destination that answers every write with a fixed code, keeps the bytes and offers a limit.
class CScriptedDest final : public TObject<IDestStream, IDestStreamLimit> {
public:
    CScriptedDest(int32_t nCode, int32_t nLimit) : m_nCode(nCode), m_nLimit(nLimit) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_DestStream || nId == IID_Object) return Iface<IDestStream>();
        if (nId == IID_DestStreamLimit && m_nLimit != kNoLimitPart) return Iface<IDestStreamLimit>();
        return nullptr;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        const uint8_t* p = static_cast<const uint8_t*>(pData);
        m_Got.insert(m_Got.end(), p, p + nSize);
        return m_nCode;
    }
    int32_t GetLimit() override { return m_nLimit; }

    static constexpr int32_t kNoLimitPart = -99;  // the destination does not answer 201
    int32_t m_nCode;
    int32_t m_nLimit;
    Bytes m_Got;
};

}  // namespace

TEST_F(StreamAdaptersTest, TeeWritesAllAndReturnsTheLastFailure) {
    struct TeeCase {
        const char* szWhat;
        std::vector<int32_t> codes;
        int32_t nExpected;
    };
    const TeeCase kCases[] = {
        {"no destinations", {}, XRES_OK},
        {"all succeed", {XRES_OK, XRES_OK}, XRES_OK},
        // The destinations after a failure still receive the bytes.
        {"failure in the middle", {XRES_OK, XRES_SOCKETERROR, XRES_OK}, XRES_SOCKETERROR},
        {"the last of two failures", {XRES_TIMEOUT, XRES_SOCKETERROR, XRES_OK}, XRES_SOCKETERROR},
    };
    for (const TeeCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IStreamTee> pTee;
        ASSERT_TRUE(CreateInstanceById(pTee));
        std::vector<CScriptedDest*> raw;
        std::vector<TRef<IDestStream>> dests;
        for (int32_t nCode : c.codes) {
            raw.push_back(new (std::nothrow) CScriptedDest(nCode, CScriptedDest::kNoLimitPart));
            dests.emplace_back(raw.back());
            ASSERT_GE(pTee->AddDestination(dests.back().Get()), 0);
        }
        EXPECT_EQ(c.nExpected, pTee->Write("ab", 2));
        for (CScriptedDest* p : raw) EXPECT_EQ((Bytes{'a', 'b'}), p->m_Got);
    }
}

TEST_F(StreamAdaptersTest, TeeListAndLimits) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IStreamTee> pTee;
        ASSERT_TRUE(CreateInstanceById(pTee));
        IDestStreamLimit* pTeeLimit = QueryAs<IDestStreamLimit>(pTee.Get());
        ASSERT_TRUE(pTeeLimit);
        EXPECT_EQ(2147483647, pTeeLimit->GetLimit());

        TRef<IDestStream> p100(new (std::nothrow) CScriptedDest(XRES_OK, 100));
        TRef<IDestStream> pNone(new (std::nothrow) CScriptedDest(XRES_OK, -1));
        TRef<IDestStream> p50(new (std::nothrow) CScriptedDest(XRES_OK, 50));
        ASSERT_GE(pTee->AddDestination(p100.Get()), 0);
        ASSERT_GE(pTee->AddDestination(pNone.Get()), 0);
        EXPECT_EQ(XRES_FAIL, pTee->AddDestination(p100.Get()));
        EXPECT_EQ(100, pTeeLimit->GetLimit());

        // A tee of tees reports the smallest limit below it.
        TRef<IStreamTee> pInner;
        ASSERT_TRUE(CreateInstanceById(pInner));
        ASSERT_GE(pInner->AddDestination(p50.Get()), 0);
        ASSERT_GE(pTee->AddDestination(pInner.Get()), 0);
        EXPECT_EQ(50, pTeeLimit->GetLimit());

        TRef<IOrlimSmartArray> pList;
        pTee->GetDestinations(pList.Receive());
        ASSERT_TRUE(pList);
        EXPECT_EQ(3, pList->Count());
        EXPECT_GE(pTee->RemoveDestination(p100.Get()), 0);
        EXPECT_EQ(2, pList->Count());  // the list is shared, not a copy
        EXPECT_GE(pTee->ClearDestinations(), 0);
        EXPECT_EQ(0, pList->Count());
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

namespace {

struct SBackBuffer {
    TRef<ISourceStreamBackBuffer> p;
    IBackBufferSettings* pSettings = nullptr;
};

SBackBuffer MakeBackBuffer(ISourceStream* pSource, int32_t nCapacity) {
    SBackBuffer b;
    CreateInstanceById(b.p);
    if (!b.p) return b;
    b.pSettings = QueryAs<IBackBufferSettings>(b.p.Get());
    if (nCapacity >= 0) (void)b.pSettings->SetBackCapacity(nCapacity);
    (void)QueryAs<ISourceStreamUser>(b.p.Get())->SetSource(pSource);
    return b;
}

}  // namespace

TEST_F(StreamAdaptersTest, BackBufferStepsBackAndRereads) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<ISourceStream> pSource(new (std::nothrow) CForwardSource(100));
        SBackBuffer b = MakeBackBuffer(pSource.Get(), -1);
        ASSERT_TRUE(b.p && b.pSettings);
        EXPECT_EQ(CSourceStreamBackBuffer::kDefaultBackCapacity, b.p->GetBackCapacity());
        uint8_t aBuf[16];
        int32_t nGot = 0;
        ASSERT_EQ(XRES_OK, b.p->Read(aBuf, 10, &nGot));
        ASSERT_EQ(10, nGot);
        EXPECT_EQ(XRES_FAIL, b.p->StepBack(11));
        ASSERT_EQ(XRES_OK, b.p->StepBack(4));
        EXPECT_EQ(6, b.p->GetPosition());
        EXPECT_EQ(6, b.p->GetBackSize());
        // Part stepped-back, part new: the 4 old bytes, then 2 from the source.
        ASSERT_EQ(XRES_OK, b.p->Read(aBuf, 6, &nGot));
        EXPECT_EQ((Bytes{6, 7, 8, 9, 10, 11}), Bytes(aBuf, aBuf + nGot));
        EXPECT_EQ(12, b.p->GetPosition());
        EXPECT_EQ(2, b.p->GetBackDistance(10));
        EXPECT_EQ(XRES_FAIL, b.p->GetBackDistance(13));
        EXPECT_NE(nullptr, QueryAs<IBackBufferedSource>(b.p.Get()));
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

TEST_F(StreamAdaptersTest, BackBufferWindowAndShortReads) {
    struct WindowCase {
        const char* szWhat;
        int32_t nCapacity, nSourceSize, nRead;  // one read of nRead bytes after 0..n reads of 10
        int32_t nReadsBefore;
        int32_t nExpectedResult, nExpectedGot, nExpectedBackSize;
    };
    const WindowCase kCases[] = {
        // The window keeps only the last 8 bytes read.
        {"capacity 8 after 100 bytes", 8, 100, 10, 9, XRES_OK, 10, 8},
        // A short read that still delivered bytes is incomplete, not an end.
        {"10 asked, 6 left", 102400, 6, 10, 0, XRES_INCOMPLETE, 6, 6},
        {"at the end", 8, 10, 10, 1, XRES_ENDOFSTREAM, 0, 8},
    };
    for (const WindowCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISourceStream> pSource(new (std::nothrow) CForwardSource(c.nSourceSize));
        SBackBuffer b = MakeBackBuffer(pSource.Get(), c.nCapacity);
        uint8_t aBuf[16];
        int32_t nGot = 0;
        for (int32_t i = 0; i < c.nReadsBefore; ++i) ASSERT_GE(b.p->Read(aBuf, 10, &nGot), 0);
        EXPECT_EQ(c.nExpectedResult, b.p->Read(aBuf, c.nRead, &nGot));
        EXPECT_EQ(c.nExpectedGot, nGot);
        EXPECT_EQ(c.nExpectedBackSize, b.p->GetBackSize());
        EXPECT_EQ(XRES_FAIL, b.p->StepBack(c.nExpectedBackSize + 1));
    }
    SBackBuffer none = MakeBackBuffer(nullptr, -1);
    uint8_t a[2];
    int32_t nGot = 5;
    EXPECT_EQ(XRES_FAIL, none.p->Read(a, 2, &nGot));
    EXPECT_EQ(0, nGot);
}

TEST_F(StreamAdaptersTest, BackBufferCapacityChangeForgetsHistory) {
    TRef<ISourceStream> pSource(new (std::nothrow) CForwardSource(50));
    SBackBuffer b = MakeBackBuffer(pSource.Get(), -1);
    uint8_t aBuf[16];
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, b.p->Read(aBuf, 10, &nGot));
    ASSERT_EQ(XRES_OK, b.pSettings->SetBackCapacity(b.pSettings->GetBackCapacity()));
    EXPECT_EQ(10, b.pSettings->GetHistorySize());  // the same value changes nothing
    ASSERT_EQ(XRES_OK, b.pSettings->SetBackCapacity(4));
    EXPECT_EQ(0, b.pSettings->GetHistorySize());
    EXPECT_EQ(0, b.p->GetPosition());
    EXPECT_EQ(XRES_FAIL, b.p->StepBack(1));
}

TEST_F(StreamAdaptersTest, TeeFlushReachesFlushableDestinationsOnly) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IStreamTee> pTee;
        ASSERT_TRUE(CreateInstanceById(pTee));
        // The tee is itself a flushable destination, so tees nest.
        EXPECT_EQ(static_cast<IObject*>(pTee.Get()), pTee->QueryInterface(IID_FlushableDestStream));
        IFlushable* pTeeFlush = QueryAs<IFlushable>(pTee.Get());
        ASSERT_TRUE(pTeeFlush);
        EXPECT_EQ(XRES_OK, pTeeFlush->Flush());  // no destinations

        auto* pFailing = new (std::nothrow) CFlushCountingDest(true, XRES_FAIL);
        auto* pPlain = new (std::nothrow) CFlushCountingDest(false, XRES_OK);  // answers 71 only
        auto* pNested = new (std::nothrow) CFlushCountingDest(true, XRES_OK);
        TRef<IDestStream> pA(pFailing), pB(pPlain), pC(pNested);
        TRef<IStreamTee> pInner;
        ASSERT_TRUE(CreateInstanceById(pInner));
        ASSERT_GE(pInner->AddDestination(pC.Get()), 0);
        ASSERT_GE(pTee->AddDestination(pA.Get()), 0);
        ASSERT_GE(pTee->AddDestination(pB.Get()), 0);
        ASSERT_GE(pTee->AddDestination(pInner.Get()), 0);

        // A destination's failed flush is not the tee's failure.
        EXPECT_EQ(XRES_OK, pTeeFlush->Flush());
        EXPECT_EQ(1, pFailing->m_nFlushes);
        EXPECT_EQ(0, pPlain->m_nFlushes);
        EXPECT_EQ(1, pNested->m_nFlushes);
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

// DataBufferTest.cpp: the data buffer's position rules, writes, storage, buffered reads, digest
// cache, synchronous and asynchronous fills, and its interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/DataBuffer.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimMD5.h"
#include "core/IWideString.h"
#include "core/tests/CoreFixture.h"
#include "kernel/ClassRegistry.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IDelegate.h"
#include "kernel/IEvent.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/StringRef.h"
#include "kernel/tests/TestWaits.h"

namespace {

using std::chrono::milliseconds;

TRef<IOrlimDataBuffer> NewBuffer() {
    TRef<IOrlimDataBuffer> p;
    CreateInstanceById(p);
    return p;
}

std::string Content(IOrlimDataBuffer* p) {
    SConstByteSpan span{};
    p->GetConstSpan(&span);
    return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
}

TRef<IOrlimDataBuffer> BufferOf(const std::string& s) {
    TRef<IOrlimDataBuffer> p = NewBuffer();
    if (p) {
        EXPECT_EQ(p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())}), XRES_OK);
    }
    return p;
}

int32_t SeekTo(IOrlimDataBuffer* p, int64_t nPosition) { return QueryAs<ISeekableStream>(p)->Seek(nPosition); }

IRandomAccessDestStream* Dest(IOrlimDataBuffer* p) { return QueryAs<IRandomAccessDestStream>(p); }

int32_t WriteText(IOrlimDataBuffer* p, const std::string& s) { return Dest(p)->Write(s.data(), int32_t(s.size())); }

// One answer of a scripted source: the result code and the bytes delivered with it. Bytes that do
// not fit the reader's room are delivered by the next reads, with the same result.
struct SSourceStep {
    int32_t nResult;
    std::string sBytes;
};

// A source stream that plays a script, then answers nAfter (the end, by default) for ever. It
// records how many reads it served and the largest room it was offered. Any thread.
class CScriptedSource final : public TObject<ISourceStream> {
public:
    explicit CScriptedSource(std::vector<SSourceStep> steps, int32_t nAfter = XRES_ENDOFSTREAM)
        : m_Steps(std::move(steps)), m_nAfter(nAfter) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Object || nId == IID_SourceStream) ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        std::function<void()> fnHook;
        int32_t nResult;
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            *pnGot = 0;
            ++m_nReads;
            m_nLargestRoom = std::max(m_nLargestRoom, nSize);
            m_nLastRoom = nSize;
            fnHook = m_fnOnRead;
            if (m_nNext >= m_Steps.size()) {
                nResult = m_nAfter;
            } else {
                const SSourceStep& step = m_Steps[m_nNext];
                const size_t n = std::min(size_t(nSize), step.sBytes.size() - m_nOffset);
                if (n > 0) std::memcpy(pBuffer, step.sBytes.data() + m_nOffset, n);
                *pnGot = int32_t(n);
                m_nOffset += n;
                if (m_nOffset >= step.sBytes.size()) {
                    ++m_nNext;
                    m_nOffset = 0;
                }
                nResult = step.nResult;
            }
        }
        if (fnHook) fnHook();
        return nResult;
    }

    int32_t Reads() {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_nReads;
    }
    int32_t LargestRoom() {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_nLargestRoom;
    }
    int32_t LastRoom() {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_nLastRoom;
    }
    // Runs after every read, outside the source's lock (on the reading thread).
    void SetOnRead(std::function<void()> fn) {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_fnOnRead = std::move(fn);
    }

private:
    std::mutex m_Mutex;
    std::vector<SSourceStep> m_Steps;
    const int32_t m_nAfter;
    size_t m_nNext = 0;
    size_t m_nOffset = 0;
    int32_t m_nReads = 0;
    int32_t m_nLargestRoom = 0;
    int32_t m_nLastRoom = 0;
    std::function<void()> m_fnOnRead;
};

TRef<CScriptedSource> Script(std::vector<SSourceStep> steps, int32_t nAfter = XRES_ENDOFSTREAM) {
    return TRef<CScriptedSource>(new CScriptedSource(std::move(steps), nAfter));
}

TRef<ISourceStream> AsSource(const TRef<CScriptedSource>& p) { return TRef<ISourceStream>(p.Get()); }
TRef<ISourceStream> AsSource(const TRef<IOrlimDataBuffer>& p) { return TRef<ISourceStream>(p.Get()); }

// A stream that holds a sleep waker, over a scripted source, as a socket stream is: only Read and
// the sleep-waker slots do anything, which is all a fill uses. It records the waker it holds, as a
// socket stream hands it to its socket.
class CFakeSocketStream final : public TObject<ISourceStream, ISleepWakerHolder> {
public:
    explicit CFakeSocketStream(TRef<CScriptedSource> pSource) : m_pSource(std::move(pSource)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_Object:
            case IID_SourceStream:
                return Iface<ISourceStream>();
            case IID_SleepWakerHolder:
                return Iface<ISleepWakerHolder>();
            default:
                return nullptr;
        }
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override { return m_pSource->Read(pBuffer, nSize, pnGot); }

    int32_t SetSleepWaker(ISleepWaker* pWaker) override {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_pWaker.Assign(pWaker);
        ++m_nWakerSets;
        return XRES_OK;
    }
    void GetSleepWaker(ISleepWaker** ppOut) override {
        std::lock_guard<std::mutex> guard(m_Mutex);
        *ppOut = TRef<ISleepWaker>(m_pWaker).Detach();
    }
    TRef<ISleepWaker> Waker() {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_pWaker;
    }
    // The two interfaces share one count; these pick the first so that TRef<CFakeSocketStream> works.
    void AddRef() const noexcept { static_cast<const ISourceStream*>(this)->AddRef(); }
    void Release() noexcept { static_cast<ISourceStream*>(this)->Release(); }
    int32_t WakerSets() {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_nWakerSets;
    }

private:
    TRef<CScriptedSource> m_pSource;
    std::mutex m_Mutex;
    TRef<ISleepWaker> m_pWaker;
    int32_t m_nWakerSets = 0;
};

// A stand-in for the MD5 hasher: its "digest" is the hashed bytes themselves as wide text, so a
// test sees which bytes were hashed; it counts the hashers made.
std::atomic<int32_t> g_nHashersMade{0};

class CFakeMD5 final : public TObject<IOrlimMD5, TClassInfo<IID_OrlimMD5, 0, 752>> {
public:
    CFakeMD5() { ++g_nHashersMade; }
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_OrlimMD5 || nId == IID_Object) return Iface<IOrlimMD5>();
        return ClassInfoFor(nId);
    }
    int32_t Update(const void* pData, int32_t nLength) override {
        if (nLength > 0) m_sBytes.append(static_cast<const char*>(pData), size_t(nLength));
        return XRES_OK;
    }
    int32_t UpdateText(IWideString*, int32_t) override { return XRES_FAIL; }
    int32_t Final(uint8_t*) override { return XRES_OK; }
    void FinalHex(IWideString** ppOut) override {
        std::u16string s(m_sBytes.begin(), m_sBytes.end());
        TRef<IWideString> p;
        MakeWideStringFromChars(p, s.data(), int32_t(s.size()));
        *ppOut = p.Detach();
    }
    int32_t FinalToStream(IDestStream*) override { return XRES_FAIL; }

private:
    std::string m_sBytes;
};

// Binds a constructor for a row for the scope, then puts the previous one back.
class CScopedBinding {
public:
    CScopedBinding(InterfaceId nId, PfnCreateClass pfn) : m_nId(nId), m_pfnOld(FindClassConstructor(nId, 0)) {
        EXPECT_TRUE(BindClassConstructor(nId, 0, pfn));
    }
    ~CScopedBinding() { (void)BindClassConstructor(m_nId, 0, m_pfnOld); }
    CScopedBinding(const CScopedBinding&) = delete;
    CScopedBinding& operator=(const CScopedBinding&) = delete;

private:
    InterfaceId m_nId;
    PfnCreateClass m_pfnOld;
};

std::string DigestText(IOrlimDataBuffer* p) {
    TRef<IObject> pDigest;
    p->GetMD5(pDigest.Receive());
    IWideString* pText = QueryAs<IWideString>(pDigest.Get());
    if (!pText) return "<none>";
    return std::string(pText->m_pChars, pText->m_pChars + pText->m_nLength);
}

// What a completion delegate saw; shared with the callable, so a late run finds it alive.
struct SCompletion {
    std::atomic<int32_t> nCalls{0};
    std::atomic<int32_t> nValue{INT32_MIN};
};

TRef<IDelegate> CompletionDelegate(const std::shared_ptr<SCompletion>& pState) {
    TRef<CIntArgumentDelegate> p = MakeDelegate<int32_t(int32_t)>("Test::FillDone", nullptr, [pState](int32_t nValue) {
        pState->nValue = nValue;
        ++pState->nCalls;
        return XRES_OK;
    });
    return TRef<IDelegate>(p ? p->AsDelegate() : nullptr);
}

class DataBufferTest : public CoreTest {
protected:
    void SetUp() override {
        // The string constructor keeps its empty string once made; make it before counting.
        TRef<IWideString> pEmpty;
        MakeEmptyWideString(pEmpty);
        m_nRefs = m_Kernel.SettledRefCount();
    }
    void TearDown() override {
        // The executor lets go of a finished fill's delegates just after the completion ran.
        EXPECT_TRUE(WaitUntil([&] { return m_Kernel.SettledRefCount() == m_nRefs; }))
            << "objects leaked: " << m_Kernel.SettledRefCount() - m_nRefs;
    }
    int32_t m_nRefs = 0;
};

// ---- Position rules ----

TEST_F(DataBufferTest, WriteThenReadFollowsTheOnePosition) {
    TRef<IOrlimDataBuffer> p = NewBuffer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetSize(), 0);
    EXPECT_EQ(p->GetPosition(), 0);
    ASSERT_EQ(WriteText(p.Get(), "abc"), XRES_OK);
    EXPECT_EQ(p->GetSize(), 3);
    EXPECT_EQ(p->GetPosition(), 3);

    char rg[8] = {};
    int32_t nGot = -1;
    EXPECT_EQ(p->Read(rg, 8, &nGot), XRES_ENDOFSTREAM) << "the position is at the end after writing";
    EXPECT_EQ(nGot, 0);

    EXPECT_EQ(p->GetBackSize(), 3);
    ASSERT_EQ(p->StepBack(3), XRES_OK);
    EXPECT_EQ(p->Read(rg, 8, &nGot), XRES_OK);
    EXPECT_EQ(nGot, 3);
    EXPECT_EQ(std::string(rg, 3), "abc");

    EXPECT_EQ(p->StepBack(4), XRES_FAIL) << "more than was read";
    EXPECT_EQ(p->StepBack(-1), XRES_FAIL);
    EXPECT_EQ(p->GetPosition(), 3) << "a refused step back changes nothing";

    ASSERT_EQ(p->SetSize(2), XRES_OK);
    EXPECT_EQ(p->GetPosition(), 2) << "a shrink pulls the position in";
    EXPECT_EQ(p->GetBackCapacity(), INT32_MAX);
    EXPECT_EQ(p->GetBackDistance(0), 2);
    // A far-off mark saturates instead of wrapping.
    EXPECT_EQ(p->GetBackDistance(INT64_MIN), INT32_MAX);
    EXPECT_EQ(p->GetBackDistance(INT64_MAX), INT32_MIN);
}

TEST_F(DataBufferTest, ReadDeliversWhatIsLeftAndSkipsIntoNull) {
    TRef<IOrlimDataBuffer> p = BufferOf("0123456789");
    char rg[16] = {};
    int32_t nGot = 0;
    ASSERT_EQ(p->Read(rg, 4, &nGot), XRES_OK);
    EXPECT_EQ(std::string(rg, size_t(nGot)), "0123");
    ASSERT_EQ(p->Read(nullptr, 2, &nGot), XRES_OK) << "a null destination skips";
    EXPECT_EQ(nGot, 2);
    ASSERT_EQ(p->Read(rg, 16, &nGot), XRES_OK);
    EXPECT_EQ(std::string(rg, size_t(nGot)), "6789") << "a short read at the end";
    ASSERT_EQ(p->Read(rg, 0, &nGot), XRES_ENDOFSTREAM);
    ASSERT_EQ(SeekTo(p.Get(), 0), XRES_OK);
    EXPECT_EQ(p->Read(rg, 0, &nGot), XRES_OK) << "an empty read before the end is no end";
    EXPECT_EQ(nGot, 0);
}

TEST_F(DataBufferTest, NegativeCountsAreRefused) {
    TRef<IOrlimDataBuffer> p = BufferOf("abcdef");
    ASSERT_EQ(SeekTo(p.Get(), 2), XRES_OK);
    IBufferedReader* pReader = QueryAs<IBufferedReader>(p.Get());
    ASSERT_TRUE(pReader);
    char rg[8] = {};
    struct SCase {
        const char* szWhat;
        bool bReportsCount;  // the call has a count out-parameter, which must read 0
        std::function<int32_t(int32_t*)> fnCall;
    };
    const SCase cases[] = {
        {"Read", true, [&](int32_t* pnGot) { return p->Read(rg, -1, pnGot); }},
        {"Read into null", true, [&](int32_t* pnGot) { return p->Read(nullptr, INT32_MIN, pnGot); }},
        {"ReadAt", false, [&](int32_t*) { return p->ReadAt(rg, -1, 0); }},
        {"Skip", true, [&](int32_t* pnGot) { return pReader->Skip(-3, pnGot); }},
        {"ReadBuffered", true, [&](int32_t* pnGot) {
             const uint8_t* pData = reinterpret_cast<const uint8_t*>(rg);
             const int32_t n = pReader->ReadBuffered(-1, pnGot, &pData, 0);
             EXPECT_EQ(pData, nullptr);
             return n;
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nGot = 77;
        EXPECT_EQ(c.fnCall(&nGot), XRES_INVALIDARG);
        if (c.bReportsCount) {
            EXPECT_EQ(nGot, 0);
        }
        EXPECT_EQ(p->GetPosition(), 2) << "nothing moved";
    }
}

TEST_F(DataBufferTest, ReadAtChecksTheRangeWithoutMoving) {
    TRef<IOrlimDataBuffer> p = BufferOf("abcdef");
    struct SCase {
        const char* szWhat;
        int32_t nSize;
        int64_t nOffset;
        int32_t nExpected;
        const char* szBytes;
    };
    const SCase cases[] = {
        {"from the start", 3, 0, XRES_OK, "abc"},
        {"up to the end", 2, 4, XRES_OK, "ef"},
        {"nothing at the end", 0, 6, XRES_OK, ""},
        {"one past the end", 2, 5, XRES_FAIL, nullptr},
        {"offset past the end", 0, 7, XRES_FAIL, nullptr},
        {"negative offset", 1, -1, XRES_FAIL, nullptr},
        // The end is tested without adding: offset + size must not wrap.
        {"offset near INT64_MAX", 10, INT64_MAX - 2, XRES_FAIL, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        char rg[16] = {};
        EXPECT_EQ(p->ReadAt(rg, c.nSize, c.nOffset), c.nExpected);
        if (c.szBytes) {
            EXPECT_EQ(std::string(rg, size_t(c.nSize)), c.szBytes);
        }
        EXPECT_EQ(p->ReadAt(nullptr, c.nSize, c.nOffset), c.nExpected) << "a null destination checks the same";
        EXPECT_EQ(p->GetPosition(), 0);
    }
}

TEST_F(DataBufferTest, SeekAndSeekFromEndStayWithinTheSize) {
    TRef<IOrlimDataBuffer> p = BufferOf("abcdef");
    ISeekableStream* pSeek = QueryAs<ISeekableStream>(p.Get());
    ASSERT_TRUE(pSeek);
    EXPECT_EQ(pSeek->GetSize(), 6);
    struct SCase {
        const char* szWhat;
        bool bFromEnd;
        int64_t nValue;
        int32_t nExpected;
        int64_t nPosition;  // after the call (the previous row leaves 3 for a refused one)
    };
    const SCase cases[] = {
        {"to the end", false, 6, XRES_OK, 6},
        {"middle", false, 3, XRES_OK, 3},
        {"past the end", false, 7, XRES_FAIL, 3},
        {"negative", false, -1, XRES_FAIL, 3},
        {"from end 0", true, 0, XRES_OK, 6},
        {"from end -6", true, -6, XRES_OK, 0},
        {"from end -7", true, -7, XRES_FAIL, 0},
        {"from end +1", true, 1, XRES_FAIL, 0},
        // Extreme offsets must not overflow the sum with the size.
        {"from end INT64_MIN", true, INT64_MIN, XRES_FAIL, 0},
        {"from end INT64_MAX", true, INT64_MAX, XRES_FAIL, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.bFromEnd ? p->SeekFromEnd(c.nValue) : pSeek->Seek(c.nValue), c.nExpected);
        EXPECT_EQ(pSeek->GetPosition(), c.nPosition);
    }
}

TEST_F(DataBufferTest, AvailabilityFollowsSizeAndPosition) {
    TRef<IOrlimDataBuffer> pEmpty = NewBuffer();
    IReadAvailability* pAvail = QueryAs<IReadAvailability>(pEmpty.Get());
    ASSERT_TRUE(pAvail);
    EXPECT_TRUE(pAvail->IsAvailable(0)) << "an empty buffer is at its end";
    EXPECT_EQ(pAvail->GetRemaining(), 0);

    TRef<IOrlimDataBuffer> p = BufferOf("abcde");
    ASSERT_EQ(SeekTo(p.Get(), 2), XRES_OK);
    pAvail = QueryAs<IReadAvailability>(p.Get());
    EXPECT_EQ(pAvail->GetRemaining(), 3);
    EXPECT_FALSE(pAvail->IsAvailable(2));
    EXPECT_TRUE(pAvail->IsAvailable(3));
    EXPECT_TRUE(pAvail->IsAvailable(INT32_MAX)) << "no overflow";
}

// ---- Writes and sizes ----

TEST_F(DataBufferTest, WriteAtPastTheEndGrowsWithZeros) {
    TRef<IOrlimDataBuffer> p = NewBuffer();
    // Bytes left by an earlier, larger content must not reappear in the gap.
    ASSERT_EQ(WriteText(p.Get(), std::string(64, 'x')), XRES_OK);
    ASSERT_EQ(p->SetSize(0), XRES_OK);
    const char ch = '!';
    ASSERT_EQ(Dest(p.Get())->WriteAt(&ch, 1, 10), XRES_OK);
    EXPECT_EQ(p->GetSize(), 11);
    EXPECT_EQ(p->GetPosition(), 0) << "WriteAt does not move the position";
    EXPECT_EQ(Content(p.Get()), std::string(10, '\0') + "!");
}

TEST_F(DataBufferTest, RefusedWritesChangeNothing) {
    TRef<IOrlimDataBuffer> p = BufferOf("abc");
    ASSERT_EQ(SeekTo(p.Get(), 1), XRES_OK);
    IRandomAccessDestStream* pDest = Dest(p.Get());
    const char rg[4] = {'w', 'x', 'y', 'z'};
    struct SCase {
        const char* szWhat;
        std::function<int32_t()> fnCall;
    };
    const SCase cases[] = {
        {"Write null", [&] { return pDest->Write(nullptr, 2); }},
        {"Write 0 bytes", [&] { return pDest->Write(rg, 0); }},
        {"Write negative", [&] { return pDest->Write(rg, -1); }},
        {"WriteAt null", [&] { return pDest->WriteAt(nullptr, 1, 0); }},
        {"WriteAt negative offset", [&] { return pDest->WriteAt(rg, 1, -1); }},
        {"WriteAt 0 bytes", [&] { return pDest->WriteAt(rg, 0, 0); }},
        {"WriteAt past the largest size", [&] { return pDest->WriteAt(rg, 2, kMaxDataBufferSize - 1); }},
        // offset + size must not wrap to a small end.
        {"WriteAt offset near INT64_MAX", [&] { return pDest->WriteAt(rg, 4, INT64_MAX - 1); }},
        {"dest SetSize above the largest size", [&] { return pDest->SetSize(int64_t(kMaxDataBufferSize) + 1); }},
        {"dest SetSize negative", [&] { return pDest->SetSize(-1); }},
        {"SetSize negative", [&] { return p->SetSize(-1); }},
        {"SetSize above the largest size", [&] { return p->SetSize(INT32_MAX); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.fnCall(), XRES_FAIL);
        EXPECT_EQ(Content(p.Get()), "abc");
        EXPECT_EQ(p->GetPosition(), 1);
    }
}

TEST_F(DataBufferTest, ManyWritesKeepEveryByte) {
    TRef<IOrlimDataBuffer> p = NewBuffer();
    // The own block starts with the discard flag; appending writes must switch it off.
    std::string sExpected;
    for (int32_t i = 0; i < 5000; ++i) {
        const std::string s = std::to_string(i) + ",";
        ASSERT_EQ(WriteText(p.Get(), s), XRES_OK);
        sExpected += s;
    }
    EXPECT_EQ(Content(p.Get()), sExpected);
    EXPECT_EQ(p->GetPosition(), int64_t(sExpected.size()));
}

TEST_F(DataBufferTest, WritesAndAssignsMayTakeBytesFromTheSameBuffer) {
    TRef<IOrlimDataBuffer> p = BufferOf(std::string(3000, 'a') + "tail");
    ASSERT_EQ(p->SeekFromEnd(0), XRES_OK);
    // Appending the buffer to itself grows (moves) the block while the source lies in it.
    SConstByteSpan span{};
    p->GetConstSpan(&span);
    ASSERT_EQ(Dest(p.Get())->Write(span.pData, span.nSize), XRES_OK);
    const std::string sOnce = std::string(3000, 'a') + "tail";
    EXPECT_EQ(Content(p.Get()), sOnce + sOnce);

    // Assigning a part of itself shrinks (may move) the block under the span.
    p->GetConstSpan(&span);
    ASSERT_EQ(p->Assign(SConstByteSpan{span.pData + 3000, 4}), XRES_OK);
    EXPECT_EQ(Content(p.Get()), "tail");
    EXPECT_EQ(p->Assign(SConstByteSpan{nullptr, 3}), XRES_INVALIDARG);
    EXPECT_EQ(p->Assign(SConstByteSpan{nullptr, 0}), XRES_OK);
    EXPECT_EQ(p->GetSize(), 0);
}

TEST_F(DataBufferTest, SpansAndRawViewShowTheBytes) {
    TRef<IOrlimDataBuffer> p = BufferOf("xyz");
    SByteSpan span{};
    p->GetSpan(&span);
    ASSERT_EQ(span.nSize, 3);
    span.pData[0] = 'X';
    EXPECT_EQ(Content(p.Get()), "Xyz");
    EXPECT_EQ(p->GetData(), p->GetDataConst());
    EXPECT_EQ(p->GetDataLocked(), p->GetDataConst());
    IRawBuffer* pRaw = QueryAs<IRawBuffer>(p.Get());
    ASSERT_TRUE(pRaw);
    EXPECT_EQ(pRaw->GetSize(), 3);
    EXPECT_EQ(pRaw->GetData(), p->GetDataConst());
    EXPECT_EQ(pRaw->GetAlignedData(), p->GetDataConst());
}

TEST_F(DataBufferTest, WriteToCopiesAllBytes) {
    TRef<IOrlimDataBuffer> pFrom = BufferOf("payload");
    TRef<IOrlimDataBuffer> pTo = BufferOf(">");
    ASSERT_EQ(pTo->SeekFromEnd(0), XRES_OK);
    EXPECT_EQ(pFrom->WriteTo(TRef<IDestStream>(Dest(pTo.Get()))), XRES_OK);
    EXPECT_EQ(Content(pTo.Get()), ">payload");
    EXPECT_EQ(pFrom->WriteTo(nullptr), XRES_FAIL);
    // An empty buffer has nothing to write; that is no failure.
    TRef<IOrlimDataBuffer> pEmpty = NewBuffer();
    EXPECT_EQ(pEmpty->WriteTo(TRef<IDestStream>(Dest(pTo.Get()))), XRES_OK);
    EXPECT_EQ(Content(pTo.Get()), ">payload");
}

TEST_F(DataBufferTest, WriteToInOppositeDirectionsDoesNotDeadlock) {
    TRef<IOrlimDataBuffer> pA = BufferOf(std::string(16, 'a'));
    TRef<IOrlimDataBuffer> pB = BufferOf(std::string(16, 'b'));
    // Each thread rewinds its destination first, so the sizes stay at 16.
    auto fnCopy = [](IOrlimDataBuffer* pFrom, IOrlimDataBuffer* pTo) {
        for (int32_t i = 0; i < 2000; ++i) {
            if (SeekTo(pTo, 0) < 0) return false;
            if (pFrom->WriteTo(TRef<IDestStream>(Dest(pTo))) < 0) return false;
        }
        return true;
    };
    std::future<bool> f1 = std::async(std::launch::async, fnCopy, pA.Get(), pB.Get());
    std::future<bool> f2 = std::async(std::launch::async, fnCopy, pB.Get(), pA.Get());
    if (f1.wait_for(kBound) != std::future_status::ready || f2.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "WriteTo in opposite directions deadlocked";
        std::_Exit(1);  // the threads hold the buffers' locks for good; nothing can be cleaned up
    }
    EXPECT_TRUE(f1.get());
    EXPECT_TRUE(f2.get());
    EXPECT_EQ(pA->GetSize(), 16);
    EXPECT_EQ(pB->GetSize(), 16);
}

// ---- Storage ----

TEST_F(DataBufferTest, AttachedStorageHoldsTheBytes) {
    TRef<IOrlimDataBuffer> pStore = BufferOf("hello");
    TRef<IOrlimDataBuffer> p = BufferOf("own bytes here");
    ASSERT_EQ(SeekTo(p.Get(), 9), XRES_OK);
    ASSERT_EQ(p->SetStorage(pStore.Get()), XRES_OK);
    EXPECT_EQ(p->GetSize(), 5);
    EXPECT_EQ(p->GetPosition(), 5) << "the position is cut to the storage's size";
    EXPECT_EQ(Content(p.Get()), "hello");

    ASSERT_EQ(WriteText(p.Get(), " world"), XRES_OK);
    EXPECT_EQ(Content(pStore.Get()), "hello world") << "writes go to the storage";
    ASSERT_EQ(SeekTo(p.Get(), 0), XRES_OK);
    char rg[16] = {};
    int32_t nGot = 0;
    ASSERT_EQ(p->Read(rg, 5, &nGot), XRES_OK);
    EXPECT_EQ(std::string(rg, size_t(nGot)), "hello");
    EXPECT_EQ(p->ReadAt(rg, 5, 6), XRES_OK);
    EXPECT_EQ(std::string(rg, 5), "world");
    ASSERT_EQ(p->SetSize(4), XRES_OK);
    EXPECT_EQ(Content(pStore.Get()), "hell");

    EXPECT_EQ(p->SetStorage(p.Get()), XRES_INVALIDARG) << "a buffer cannot be its own storage";
    ASSERT_EQ(p->SetStorage(nullptr), XRES_OK);
    EXPECT_EQ(Content(p.Get()), "own bytes here") << "detached, the own block is used again";
    EXPECT_EQ(p->GetPosition(), 4);
}

TEST_F(DataBufferTest, StorageLoopsAreRefused) {
    // Each case attaches a chain of storages link by link (buffer i keeps its bytes in buffer j),
    // then tries the last link, which would close a loop back to the attaching buffer.
    struct SCase {
        const char* szWhat;
        std::vector<std::pair<int, int>> links;
        std::pair<int, int> closing;
    };
    const SCase cases[] = {
        {"A in B, then B in A", {{0, 1}}, {1, 0}},
        {"A in B in C in D, then D in A", {{0, 1}, {1, 2}, {2, 3}}, {3, 0}},
        {"A in B in C in D, then D in B", {{0, 1}, {1, 2}, {2, 3}}, {3, 1}},
        {"A in itself", {}, {0, 0}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        std::vector<TRef<IOrlimDataBuffer>> buffers;
        for (char ch : std::string("abcd")) buffers.push_back(BufferOf(std::string(3, ch)));
        for (const auto& [i, j] : c.links) ASSERT_EQ(buffers[i]->SetStorage(buffers[j].Get()), XRES_OK);
        IOrlimDataBuffer* pFrom = buffers[c.closing.first].Get();
        const std::string sBefore = Content(pFrom);
        EXPECT_EQ(pFrom->SetStorage(buffers[c.closing.second].Get()), XRES_INVALIDARG);
        // Nothing changed: every buffer still answers (no endless recursion) with its old bytes.
        EXPECT_EQ(Content(pFrom), sBefore);
        for (const TRef<IOrlimDataBuffer>& p : buffers) EXPECT_EQ(p->GetSize(), 3);
        ASSERT_EQ(buffers[0]->SeekFromEnd(0), XRES_OK);
        ASSERT_EQ(WriteText(buffers[0].Get(), "!"), XRES_OK);
        EXPECT_EQ(buffers[0]->GetSize(), 4);
        for (const TRef<IOrlimDataBuffer>& p : buffers) ASSERT_EQ(p->SetStorage(nullptr), XRES_OK);
    }
}

TEST_F(DataBufferTest, StorageChainsWithoutLoopsAreAccepted) {
    TRef<IOrlimDataBuffer> pA = BufferOf("a");
    TRef<IOrlimDataBuffer> pB = BufferOf("b");
    TRef<IOrlimDataBuffer> pC = BufferOf("c");
    TRef<IOrlimDataBuffer> pD = BufferOf("d");
    // A in B in C: A's bytes are C's, and writes through A land in C.
    ASSERT_EQ(pA->SetStorage(pB.Get()), XRES_OK);
    ASSERT_EQ(pB->SetStorage(pC.Get()), XRES_OK);
    EXPECT_EQ(Content(pA.Get()), "c");
    ASSERT_EQ(SeekTo(pA.Get(), 1), XRES_OK);
    ASSERT_EQ(WriteText(pA.Get(), "hain"), XRES_OK);
    EXPECT_EQ(Content(pC.Get()), "chain");
    // Two buffers may share one storage, and attaching the same storage again is no loop.
    EXPECT_EQ(pD->SetStorage(pC.Get()), XRES_OK);
    EXPECT_EQ(pA->SetStorage(pB.Get()), XRES_OK);
    EXPECT_EQ(Content(pD.Get()), "chain");
    // Once A lets go of B, B may keep its bytes in A.
    EXPECT_EQ(pB->SetStorage(pA.Get()), XRES_INVALIDARG);
    ASSERT_EQ(pA->SetStorage(nullptr), XRES_OK);
    ASSERT_EQ(pB->SetStorage(pA.Get()), XRES_OK);
    EXPECT_EQ(Content(pB.Get()), "a");
    ASSERT_EQ(pB->SetStorage(nullptr), XRES_OK);
    ASSERT_EQ(pD->SetStorage(nullptr), XRES_OK);
}

TEST_F(DataBufferTest, StorageChainsLongerThan64BuffersAreRefused) {
#if defined(__SANITIZE_THREAD__)
    // Reading through the longest chain holds every buffer's lock at once, 65 of them: more than
    // ThreadSanitizer's deadlock detector tracks for one thread (64), which stops the process.
    // The plain and AddressSanitizer builds run this test.
    GTEST_SKIP() << "ThreadSanitizer tracks at most 64 locks held by one thread";
#endif
    // buffers[i] keeps its bytes in buffers[i + 1]: a chain of 64 buffers below buffers[0].
    std::vector<TRef<IOrlimDataBuffer>> buffers;
    for (int i = 0; i < 66; ++i) buffers.push_back(BufferOf(std::to_string(i)));
    for (int i = 63; i >= 1; --i) ASSERT_EQ(buffers[i]->SetStorage(buffers[i + 1].Get()), XRES_OK) << i;
    ASSERT_EQ(buffers[0]->SetStorage(buffers[1].Get()), XRES_OK) << "64 buffers in the chain";
    EXPECT_EQ(Content(buffers[0].Get()), "64");
    TRef<IOrlimDataBuffer> pTop = BufferOf("top");
    EXPECT_EQ(pTop->SetStorage(buffers[0].Get()), XRES_INVALIDARG) << "65 buffers in the chain";
    EXPECT_EQ(Content(pTop.Get()), "top");
    for (const TRef<IOrlimDataBuffer>& p : buffers) ASSERT_EQ(p->SetStorage(nullptr), XRES_OK);
}

TEST_F(DataBufferTest, OppositeAttachmentsOnTwoThreadsCannotBothSucceed) {
    for (int nRound = 0; nRound < 200; ++nRound) {
        TRef<IOrlimDataBuffer> pA = BufferOf("a");
        TRef<IOrlimDataBuffer> pB = BufferOf("b");
        std::atomic<int> nReady{0};
        auto fnAttach = [&](IOrlimDataBuffer* pFrom, IOrlimDataBuffer* pTo) {
            nReady.fetch_add(1);
            while (nReady.load() < 2) std::this_thread::yield();
            return pFrom->SetStorage(pTo);
        };
        std::future<int32_t> f1 = std::async(std::launch::async, fnAttach, pA.Get(), pB.Get());
        std::future<int32_t> f2 = std::async(std::launch::async, fnAttach, pB.Get(), pA.Get());
        if (f1.wait_for(kBound) != std::future_status::ready || f2.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "SetStorage in opposite directions deadlocked";
            std::_Exit(1);  // the threads hold the buffers' locks for good; nothing can be cleaned up
        }
        const int32_t n1 = f1.get(), n2 = f2.get();
        ASSERT_TRUE((n1 == XRES_OK) != (n2 == XRES_OK)) << "round " << nRound << ": " << n1 << ", " << n2;
        EXPECT_EQ(pA->GetSize(), 1);
        EXPECT_EQ(pB->GetSize(), 1);
        ASSERT_EQ(pA->SetStorage(nullptr), XRES_OK);
        ASSERT_EQ(pB->SetStorage(nullptr), XRES_OK);
    }
}

// ---- Buffered reads ----

TEST_F(DataBufferTest, ReadBufferedShowsBytesWithoutConsumingThem) {
    TRef<IOrlimDataBuffer> p = BufferOf("0123456789");
    IBufferedReader* pReader = QueryAs<IBufferedReader>(p.Get());
    ASSERT_TRUE(pReader);
    EXPECT_EQ(pReader->GetKind(), 2);
    ASSERT_EQ(SeekTo(p.Get(), 2), XRES_OK);

    int32_t nGot = 0;
    const uint8_t* pData = nullptr;
    ASSERT_EQ(pReader->ReadBuffered(4, &nGot, &pData, 15), XRES_OK);
    ASSERT_TRUE(pData);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), size_t(nGot)), "2345");
    EXPECT_EQ(uintptr_t(pData) % 16, 0u);
    EXPECT_EQ(pReader->GetPosition(), 2) << "nothing consumed";

    const uint8_t* pSecond = pData;
    EXPECT_EQ(pReader->ReadBuffered(4, &nGot, &pSecond, 15), XRES_FAIL) << "not reset yet";
    EXPECT_EQ(pSecond, nullptr);
    EXPECT_EQ(nGot, 0);

    ASSERT_EQ(pReader->Skip(4, &nGot), XRES_OK);
    EXPECT_EQ(nGot, 4);
    EXPECT_EQ(pReader->ResetBuffer(), XRES_OK);
    ASSERT_EQ(pReader->ReadBuffered(100, &nGot, &pData, 4095), XRES_OK) << "more than there is";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), size_t(nGot)), "6789");
    EXPECT_EQ(uintptr_t(pData) % 4096, 0u);
    EXPECT_EQ(pReader->ResetBuffer(), XRES_OK);

    // At the end the read fails, and the failure leaves no copy to reset.
    ASSERT_EQ(p->SeekFromEnd(0), XRES_OK);
    EXPECT_EQ(pReader->ReadBuffered(1, &nGot, &pData, 0), XRES_ENDOFSTREAM);
    EXPECT_EQ(pData, nullptr);
    EXPECT_EQ(pReader->ReadBuffered(1, &nGot, &pData, 0), XRES_ENDOFSTREAM);
    // An alignment whose block size cannot be counted is refused, not wrapped.
    EXPECT_EQ(pReader->ReadBuffered(1, &nGot, &pData, INT32_MAX), XRES_INVALIDARG);
    EXPECT_EQ(pReader->ReadBuffered(1, &nGot, &pData, -2), XRES_INVALIDARG);
}

// ---- Interfaces, name ----

TEST_F(DataBufferTest, AnswersItsInterfaces) {
    TRef<IOrlimDataBuffer> p = NewBuffer();
    ASSERT_TRUE(p);
    IObject* pPrincipal = p.Get();
    struct SCase {
        InterfaceId nId;
        InterfaceId nSameAs;  // answered with the same part as this id; 0 when its own
    };
    const SCase cases[] = {
        {IID_Object, IID_OrlimDataBuffer}, {IID_SourceStream, IID_OrlimDataBuffer},
        {IID_DataStorage, IID_OrlimDataBuffer}, {IID_BackBufferedSource, IID_OrlimDataBuffer},
        {IID_DestStream, IID_RandomAccessDestStream}, {IID_RandomAccessDestStream, 0},
        {IID_SeekableStream, 0}, {IID_BufferedReader, IID_BufferedReader2},
        {IID_ReadAvailability, 0}, {IID_Cancelable, 0}, {IID_StreamName, 0}, {IID_StreamNameSetter, 0},
        {IID_Comparator, 0}, {IID_RawBuffer, 0}, {IID_ClassInfo, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.nId);
        IObject* pPart = p->QueryInterface(c.nId);
        ASSERT_TRUE(pPart);
        if (c.nSameAs) {
            EXPECT_EQ(pPart, p->QueryInterface(c.nSameAs));
        }
        EXPECT_EQ(pPart->QueryInterface(IID_Object), pPrincipal) << "every part leads back";
    }
    EXPECT_EQ(p->QueryInterface(IID_OrlimDataBuffer), pPrincipal);
    EXPECT_EQ(p->QueryInterface(IID_SharedClassInfo), nullptr) << "a new object per request";
    EXPECT_EQ(p->QueryInterface(IID_KeyComparator), nullptr);
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    EXPECT_EQ(pInfo->GetImplementationNumber(), 111);
    EXPECT_STREQ(pInfo->GetClassName(), "OrlimDataBuffer");
    EXPECT_EQ(pInfo->GetCreationId(), InterfaceId(IID_OrlimDataBuffer));

    TRef<IOrlimDataBuffer> pOther = NewBuffer();
    EXPECT_NE(pOther.Get(), p.Get()) << "not shared";
}

TEST_F(DataBufferTest, NameIsEmptyUntilSet) {
    TRef<IOrlimDataBuffer> p = NewBuffer();
    IStreamName* pName = QueryAs<IStreamName>(p.Get());
    IStreamNameSetter* pSetter = QueryAs<IStreamNameSetter>(p.Get());
    ASSERT_TRUE(pName && pSetter);
    TRef<IWideString> pGot;
    pName->GetName(pGot.Receive());
    ASSERT_TRUE(pGot);
    EXPECT_EQ(pGot->m_nLength, 0);

    CWideStringRef sPath(u"/var/lib/quenfold/file.bin");
    EXPECT_EQ(pSetter->SetName(sPath.Get()), XRES_OK);
    pName->GetName(pGot.Receive());
    EXPECT_EQ(pGot.Get(), sPath.Get());
    EXPECT_EQ(pSetter->SetName(nullptr), XRES_OK);
    pName->GetName(pGot.Receive());
    ASSERT_TRUE(pGot);
    EXPECT_EQ(pGot->m_nLength, 0);
}

// ---- Digest cache ----

TEST_F(DataBufferTest, DigestIsNullWithoutAHasher) {
    CScopedBinding unbind(IID_OrlimMD5, nullptr);
    TRef<IOrlimDataBuffer> p = BufferOf("abc");
    TRef<IObject> pDigest;
    p->GetMD5(pDigest.Receive());
    EXPECT_FALSE(pDigest);
}

TEST_F(DataBufferTest, DigestIsComputedOnceUntilTheBytesChange) {
    CScopedBinding bind(IID_OrlimMD5, ConstructClass<CFakeMD5>);
    TRef<IOrlimDataBuffer> p = BufferOf("abc");
    const int32_t nMade = g_nHashersMade.load();
    TRef<IObject> pFirst;
    p->GetMD5(pFirst.Receive());
    ASSERT_TRUE(pFirst);
    EXPECT_EQ(DigestText(p.Get()), "abc");
    TRef<IObject> pSecond;
    p->GetMD5(pSecond.Receive());
    EXPECT_EQ(pFirst, pSecond) << "the same object from the cache";
    EXPECT_EQ(g_nHashersMade.load(), nMade + 1) << "one hash per content";

    // Every change made through the buffer drops the digest.
    const char ch = 'z';
    struct SCase {
        const char* szWhat;
        std::function<void()> fnChange;
        const char* szContent;
    };
    const SCase cases[] = {
        {"Write", [&] { EXPECT_EQ(Dest(p.Get())->Write(&ch, 1), XRES_OK); }, "zbc"},
        {"WriteAt", [&] { EXPECT_EQ(Dest(p.Get())->WriteAt(&ch, 1, 3), XRES_OK); }, "zbcz"},
        {"SetSize", [&] { EXPECT_EQ(p->SetSize(2), XRES_OK); }, "zb"},
        {"dest SetSize", [&] { EXPECT_EQ(Dest(p.Get())->SetSize(1), XRES_OK); }, "z"},
        {"Assign", [&] { EXPECT_EQ(p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>("qq"), 2}), XRES_OK); }, "qq"},
        {"GetData", [&] { p->GetData()[0] = 'r'; }, "rq"},
        {"GetSpan", [&] {
             SByteSpan span{};
             p->GetSpan(&span);
             span.pData[1] = 's';
         }, "rs"},
        {"FillFromStream", [&] { EXPECT_EQ(p->FillFromStream(AsSource(Script({{XRES_OK, "fill"}})), -1, -1), XRES_OK); }, "fill"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IObject> pBefore;
        p->GetMD5(pBefore.Receive());
        ASSERT_EQ(SeekTo(p.Get(), 0), XRES_OK);
        c.fnChange();
        TRef<IObject> pAfter;
        p->GetMD5(pAfter.Receive());
        EXPECT_NE(pBefore, pAfter);
        EXPECT_EQ(DigestText(p.Get()), c.szContent);
    }

    // A stored object stands for the digest until the bytes change.
    CWideStringRef sMine(u"mine");
    p->SetCachedObject(sMine.Get());
    TRef<IObject> pCached;
    p->GetMD5(pCached.Receive());
    EXPECT_EQ(pCached.Get(), static_cast<IObject*>(sMine.Get()));
    p->SetCachedObject(nullptr);
    EXPECT_EQ(DigestText(p.Get()), "fill") << "computed again";
}

TEST_F(DataBufferTest, DigestOfAStorageCoversItsBytes) {
    CScopedBinding bind(IID_OrlimMD5, ConstructClass<CFakeMD5>);
    TRef<IOrlimDataBuffer> pStore = BufferOf(std::string(5000, 'k') + "end");
    TRef<IOrlimDataBuffer> p = NewBuffer();
    ASSERT_EQ(p->SetStorage(pStore.Get()), XRES_OK);
    EXPECT_EQ(DigestText(p.Get()), std::string(5000, 'k') + "end");
    ASSERT_EQ(p->SetStorage(nullptr), XRES_OK);
    EXPECT_EQ(DigestText(p.Get()), "") << "SetStorage dropped the digest";
}

// ---- Synchronous fill ----

TEST_F(DataBufferTest, FillFromStreamEndsAtTheEndOrTheLimit) {
    struct SCase {
        const char* szWhat;
        std::vector<SSourceStep> steps;
        int32_t nAfter;
        int32_t nTimeoutMs;
        int32_t nMaxBytes;
        int32_t nExpected;
        std::string sContent;
    };
    const SCase cases[] = {
        // A stream of unknown size that ends is a complete fill.
        {"ends after 5 bytes", {{XRES_OK, "ab"}, {XRES_OK, "cde"}}, XRES_ENDOFSTREAM, -1, -1, XRES_OK, "abcde"},
        {"limit 3", {{XRES_OK, "ab"}, {XRES_OK, "cde"}}, XRES_ENDOFSTREAM, -1, 3, XRES_OK, "abc"},
        {"limit 0 reads nothing", {{XRES_OK, "ab"}}, XRES_ENDOFSTREAM, -1, 0, XRES_OK, ""},
        {"end delivered with bytes", {{XRES_ENDOFSTREAM, "xyz"}}, XRES_ENDOFSTREAM, -1, -1, XRES_OK, "xyz"},
        // Nothing yet, then bytes: the fill waits 10 ms and reads again.
        {"would block, then data", {{XRES_WOULDBLOCK, ""}, {XRES_OK, ""}, {XRES_WOULDBLOCK, "12"}, {XRES_OK, "34"}},
         XRES_ENDOFSTREAM, -1, -1, XRES_OK, "1234"},
        {"nothing with timeout 0", {}, XRES_WOULDBLOCK, 0, -1, XRES_TIMEOUT, ""},
        // The bytes read before a failure stay.
        {"failure keeps the bytes", {{XRES_OK, "ok"}}, XRES_SOCKETERROR, -1, -1, XRES_SOCKETERROR, "ok"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimDataBuffer> p = BufferOf("old");
        EXPECT_EQ(p->FillFromStream(AsSource(Script(c.steps, c.nAfter)), c.nTimeoutMs, c.nMaxBytes), c.nExpected);
        EXPECT_EQ(Content(p.Get()), c.sContent);
        EXPECT_EQ(p->GetPosition(), 0);
    }
    TRef<IOrlimDataBuffer> p = BufferOf("old");
    EXPECT_EQ(p->FillFromStream(nullptr, -1, -1), XRES_FAIL);
    EXPECT_EQ(Content(p.Get()), "old");
}

TEST_F(DataBufferTest, FillReadsChunksOfAtMost64KiB) {
    const std::string sBig(200000, 'q');
    TRef<CScriptedSource> pSource = Script({{XRES_OK, sBig}});
    TRef<IOrlimDataBuffer> p = NewBuffer();
    ASSERT_EQ(p->FillFromStream(AsSource(pSource), -1, -1), XRES_OK);
    EXPECT_EQ(p->GetSize(), 200000);
    EXPECT_EQ(pSource->LargestRoom(), 65536);

    // The last chunk is cut so that the total stops at the limit.
    pSource = Script({{XRES_OK, sBig}});
    ASSERT_EQ(p->FillFromStream(AsSource(pSource), -1, 70000), XRES_OK);
    EXPECT_EQ(p->GetSize(), 70000);
    EXPECT_EQ(pSource->LastRoom(), 70000 - 65536);
    EXPECT_EQ(pSource->Reads(), 2);
}

TEST_F(DataBufferTest, FillFromASeekableSourceStopsAtItsRemainingSize) {
    std::string sAll;
    for (int32_t i = 0; i < 1000; ++i) sAll += char('a' + i % 26);
    TRef<IOrlimDataBuffer> pSource = BufferOf(sAll);
    ASSERT_EQ(SeekTo(pSource.Get(), 100), XRES_OK);
    TRef<IOrlimDataBuffer> p = NewBuffer();
    ASSERT_EQ(p->FillFromStream(AsSource(pSource), -1, -1), XRES_OK);
    EXPECT_EQ(Content(p.Get()), sAll.substr(100));
    EXPECT_EQ(pSource->GetPosition(), 1000);

    ASSERT_EQ(SeekTo(pSource.Get(), 10), XRES_OK);
    ASSERT_EQ(p->FillFromStream(AsSource(pSource), -1, 50), XRES_OK);
    EXPECT_EQ(Content(p.Get()), sAll.substr(10, 50));
    // At the end of a seekable source there is nothing to read, and that is a complete fill.
    ASSERT_EQ(pSource->SeekFromEnd(0), XRES_OK);
    EXPECT_EQ(p->FillFromStream(AsSource(pSource), 0, -1), XRES_OK);
    EXPECT_EQ(p->GetSize(), 0);
}

TEST_F(DataBufferTest, FillTimesOutOnTheKernelClock) {
    m_Kernel.SpeedUp(25600);  // 100 times: 3 s of kernel time pass in about 30 ms
    TRef<CScriptedSource> pSource = Script({{XRES_OK, "early"}}, XRES_WOULDBLOCK);
    TRef<IOrlimDataBuffer> p = NewBuffer();
    EXPECT_EQ(p->FillFromStream(AsSource(pSource), 3000, -1), XRES_TIMEOUT);
    EXPECT_EQ(Content(p.Get()), "early") << "what came before the time-out stays";
    EXPECT_GE(pSource->Reads(), 2);
}

TEST_F(DataBufferTest, CancelStopsARunningFillAndEveryLaterOne) {
    TRef<CScriptedSource> pSource = Script({{XRES_OK, "part"}}, XRES_WOULDBLOCK);
    TRef<IOrlimDataBuffer> p = NewBuffer();
    // The fill leaves the lock while it waits; this thread's Cancel must get in. The time-out is
    // only the bound of this test.
    std::future<int32_t> fill = std::async(std::launch::async, [&] { return p->FillFromStream(AsSource(pSource), 20000, -1); });
    ASSERT_TRUE(WaitUntil([&] { return pSource->Reads() >= 3; }));
    EXPECT_EQ(QueryAs<ICancelable>(p.Get())->Cancel(), XRES_OK);
    ASSERT_EQ(fill.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(fill.get(), XRES_CANCELLED);
    EXPECT_EQ(Content(p.Get()), "part");

    // Cancelled for good: a later fill ends before reading.
    TRef<CScriptedSource> pLater = Script({{XRES_OK, "more"}});
    EXPECT_EQ(p->FillFromStream(AsSource(pLater), -1, -1), XRES_CANCELLED);
    EXPECT_EQ(pLater->Reads(), 0);
    EXPECT_EQ(p->GetSize(), 0);
}

TEST_F(DataBufferTest, FillLeavesTheLockAroundEachRead) {
    TRef<CScriptedSource> pSource = Script({{XRES_OK, "ab"}, {XRES_OK, "cd"}});
    TRef<IOrlimDataBuffer> p = BufferOf("old");
    std::atomic<int32_t> nSeen{0};
    // Another thread uses the buffer from inside the source's Read.
    pSource->SetOnRead([&] {
        std::future<int32_t> f = std::async(std::launch::async, [&] { return p->GetSize(); });
        if (f.wait_for(kBound) == std::future_status::ready) {
            nSeen = f.get();
        } else {
            ADD_FAILURE() << "the buffer stayed locked during a read";
        }
    });
    EXPECT_EQ(p->FillFromStream(AsSource(pSource), -1, -1), XRES_OK);
    EXPECT_EQ(nSeen.load(), 3) << "the old bytes stay until the fill ends";
    EXPECT_EQ(Content(p.Get()), "abcd");
    pSource->SetOnRead(nullptr);
}

// ---- Asynchronous fill ----

class DataBufferAsyncTest : public DataBufferTest {
protected:
    void SetUp() override {
        DataBufferTest::SetUp();
        TRef<IAsynchronizer> pExecutor;
        if (!CreateInstanceById(pExecutor)) GTEST_SKIP() << "the kernel has no executor";
        pExecutor.Reset();
        // The executor starts its pool threads and event machinery on first use; a first fill
        // brings them up before the leak check counts the kernel's references.
        auto pDone = std::make_shared<SCompletion>();
        TRef<IOrlimDataBuffer> p = NewBuffer();
        TRef<IAsyncOperation> pHandle;
        ASSERT_EQ(p->InitFromStreamAsync(pHandle.Receive(), CompletionDelegate(pDone).Get(),
                                         AsSource(Script({{XRES_OK, "warm"}})), -1, -1),
                  XRES_OK);
        ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
        pHandle.Reset();
        p.Reset();
        // The executor lets go of the warm-up's delegates just after the completion ran.
        int32_t nLast = -1;
        ASSERT_TRUE(WaitUntil([&] {
            std::this_thread::sleep_for(milliseconds(10));
            const int32_t nNow = m_Kernel.SettledRefCount();
            const bool bSteady = nNow == nLast;
            nLast = nNow;
            return bSteady;
        }));
        m_nRefs = nLast;
    }
};

TEST_F(DataBufferAsyncTest, ZeroBytesCompleteBeforeReturning) {
    auto pDone = std::make_shared<SCompletion>();
    TRef<IOrlimDataBuffer> p = BufferOf("old");
    TRef<IAsyncOperation> pHandle;
    ASSERT_EQ(p->InitFromStreamAsync(pHandle.Receive(), CompletionDelegate(pDone).Get(),
                                     AsSource(Script({{XRES_OK, "x"}})), -1, 0),
              XRES_OK);
    EXPECT_TRUE(pHandle);
    EXPECT_EQ(pDone->nCalls.load(), 1);
    EXPECT_EQ(pDone->nValue.load(), XRES_OK);
}

TEST_F(DataBufferAsyncTest, SlowSourceCompletesThroughTheExecutor) {
    auto pDone = std::make_shared<SCompletion>();
    TRef<CScriptedSource> pSource =
        Script({{XRES_WOULDBLOCK, ""}, {XRES_WOULDBLOCK, ""}, {XRES_OK, "hel"}, {XRES_WOULDBLOCK, ""}, {XRES_OK, "lo"}});
    TRef<IOrlimDataBuffer> p = BufferOf("old");
    TRef<IAsyncOperation> pHandle;
    ASSERT_EQ(p->InitFromStreamAsync(pHandle.Receive(), CompletionDelegate(pDone).Get(), AsSource(pSource), -1, -1),
              XRES_OK);
    ASSERT_TRUE(pHandle);
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), XRES_OK) << "a stream of unknown size that ended";
    EXPECT_EQ(Content(p.Get()), "hello");
    EXPECT_GE(pSource->Reads(), 6);
}

TEST_F(DataBufferAsyncTest, LimitEndsTheFill) {
    auto pDone = std::make_shared<SCompletion>();
    TRef<IOrlimDataBuffer> p = NewBuffer();
    TRef<IAsyncOperation> pHandle;
    ASSERT_EQ(p->InitFromStreamAsync(pHandle.Receive(), CompletionDelegate(pDone).Get(),
                                     AsSource(Script({{XRES_OK, std::string(100000, 'm')}})), -1, 70000),
              XRES_OK);
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), XRES_OK);
    EXPECT_EQ(p->GetSize(), 70000);
}

TEST_F(DataBufferAsyncTest, SourceFailureAndMissingSourceReachTheCompletion) {
    struct SCase {
        const char* szWhat;
        bool bSource;
        int32_t nExpected;
        std::string sContent;
    };
    const SCase cases[] = {
        {"failing source", true, XRES_SOCKETERROR, "ok"},
        {"no source", false, XRES_FAIL, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        auto pDone = std::make_shared<SCompletion>();
        TRef<IOrlimDataBuffer> p = BufferOf("old");
        TRef<ISourceStream> pSource = c.bSource ? AsSource(Script({{XRES_OK, "ok"}}, XRES_SOCKETERROR)) : nullptr;
        TRef<IAsyncOperation> pHandle;
        ASSERT_EQ(p->InitFromStreamAsync(pHandle.Receive(), CompletionDelegate(pDone).Get(), pSource, -1, -1), XRES_OK);
        ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
        EXPECT_EQ(pDone->nValue.load(), c.nExpected);
        EXPECT_EQ(Content(p.Get()), c.sContent);
    }
}

TEST_F(DataBufferAsyncTest, FillTimesOutWhenTheKernelClockPassesTheLimit) {
    auto pDone = std::make_shared<SCompletion>();
    TRef<CScriptedSource> pSource = Script({{XRES_OK, "first"}}, XRES_WOULDBLOCK);
    TRef<IOrlimDataBuffer> p = NewBuffer();
    TRef<IAsyncOperation> pHandle;
    ASSERT_EQ(p->InitFromStreamAsync(pHandle.Receive(), CompletionDelegate(pDone).Get(), AsSource(pSource), 60000, -1),
              XRES_OK);
    ASSERT_TRUE(WaitUntil([&] { return pSource->Reads() >= 3; }));
    EXPECT_EQ(pDone->nCalls.load(), 0) << "not before the limit";
    m_Kernel.Advance(61 * kTimeUnitsPerSecond);
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), XRES_TIMEOUT);
    EXPECT_EQ(Content(p.Get()), "first") << "what was read stays";
}

TEST_F(DataBufferAsyncTest, CancelOnTheBufferEndsThePendingFill) {
    auto pDone = std::make_shared<SCompletion>();
    TRef<CScriptedSource> pSource = Script({{XRES_OK, "abc"}}, XRES_WOULDBLOCK);
    TRef<IOrlimDataBuffer> p = NewBuffer();
    TRef<IAsyncOperation> pHandle;
    ASSERT_EQ(p->InitFromStreamAsync(pHandle.Receive(), CompletionDelegate(pDone).Get(), AsSource(pSource), -1, -1),
              XRES_OK);
    ASSERT_TRUE(WaitUntil([&] { return pSource->Reads() >= 2; }));
    EXPECT_EQ(QueryAs<ICancelable>(p.Get())->Cancel(), XRES_OK);
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), XRES_CANCELLED);
    EXPECT_EQ(Content(p.Get()), "abc");
    const int32_t nReads = pSource->Reads();
    std::this_thread::sleep_for(milliseconds(120));  // more than two poll intervals
    EXPECT_EQ(pSource->Reads(), nReads) << "no read after the end";
}

TEST_F(DataBufferAsyncTest, SocketStreamGetsTheWakerUntilTheFillEnds) {
    auto pDone = std::make_shared<SCompletion>();
    TRef<CScriptedSource> pSource = Script({{XRES_WOULDBLOCK, ""}, {XRES_OK, "net"}, {XRES_WOULDBLOCK, ""}},
                                           XRES_WOULDBLOCK);
    TRef<CFakeSocketStream> pSocket(new CFakeSocketStream(pSource));
    TRef<IOrlimDataBuffer> p = NewBuffer();
    TRef<IAsyncOperation> pHandle;
    ASSERT_EQ(p->InitFromStreamAsync(pHandle.Receive(), CompletionDelegate(pDone).Get(),
                                     TRef<ISourceStream>(static_cast<ISourceStream*>(pSocket.Get())), -1, 3),
              XRES_OK);
    ASSERT_TRUE(pHandle);
    // Attached before InitFromStreamAsync returned, unless the fill already ended.
    if (pDone->nCalls.load() == 0) {
        TRef<ISleepWaker> pWaker = pSocket->Waker();
        EXPECT_EQ(static_cast<IObject*>(pWaker.Get()), pHandle->QueryInterface(IID_SleepWaker));
        // Arriving data wakes the poll.
        if (pWaker) (void)pWaker->Wake();
    }
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), XRES_OK) << "the limit of 3 bytes was reached";
    EXPECT_EQ(Content(p.Get()), "net");
    EXPECT_GE(pSocket->WakerSets(), 1);
    EXPECT_FALSE(pSocket->Waker()) << "the waker is taken off again when the fill ends";
}

TEST_F(DataBufferAsyncTest, BufferReleasedDuringTheFillLivesUntilItEnds) {
    auto pDone = std::make_shared<SCompletion>();
    TRef<CScriptedSource> pSource = Script({{XRES_WOULDBLOCK, ""}, {XRES_OK, "late"}});
    TRef<IAsyncOperation> pHandle;
    {
        TRef<IOrlimDataBuffer> p = NewBuffer();
        ASSERT_EQ(p->InitFromStreamAsync(pHandle.Receive(), CompletionDelegate(pDone).Get(), AsSource(pSource), -1, -1),
                  XRES_OK);
    }
    ASSERT_TRUE(WaitUntil([&] { return pDone->nCalls.load() == 1; }));
    EXPECT_EQ(pDone->nValue.load(), XRES_OK);
    pHandle.Reset();
    // The fixture's leak check sees the buffer, the job and the delegates gone.
}

}  // namespace

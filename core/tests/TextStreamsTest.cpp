// TextStreamsTest.cpp: the text writer's code pages, marks and failures, StreamPrintF, and the text
// reader's mark detection and reads across block boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "core/TextStreams.h"
#include "core/tests/CoreFixture.h"
#include "core/tests/FlushCountingDest.h"
#include "kernel/IOrlimServices.h"
#include "kernel/tests/TestText.h"
#include "platform/XResult.h"

namespace {

using Bytes = std::vector<uint8_t>;

TRef<IOrlimDataBuffer> MakeBuffer(const Bytes& bytes = {}) {
    TRef<IOrlimDataBuffer> p;
    CreateInstanceById(p);
    if (p && !bytes.empty()) (void)p->Assign(SConstByteSpan{bytes.data(), int32_t(bytes.size())});
    return p;
}

Bytes BufferBytes(IOrlimDataBuffer* p) {
    SConstByteSpan span{};
    p->GetConstSpan(&span);
    return Bytes(span.pData, span.pData + span.nSize);
}

TRef<IStringToStream> MakeWriter() {
    TRef<IStringToStream> p;
    CreateInstanceById(p);
    return p;
}

// A destination that refuses every write with a fixed code and counts the calls.
class CFailingDest final : public TObject<IDestStream> {
public:
    explicit CFailingDest(int32_t nCode) : m_nCode(nCode) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_DestStream || nId == IID_Object) ? Iface<IDestStream>() : nullptr;
    }
    int32_t Write(const void*, int32_t) override {
        ++m_nCalls;
        return m_nCode;
    }
    int32_t m_nCode;
    int32_t m_nCalls = 0;
};

// A source over fixed bytes that delivers at most nChunk bytes per read and keeps every byte for
// stepping back, so reads split wherever the chunk size says.
class CChunkSource final : public TObject<IBackBufferedSource> {
public:
    CChunkSource(Bytes bytes, int32_t nChunk) : m_Bytes(std::move(bytes)), m_nChunk(nChunk) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_BackBufferedSource || nId == IID_SourceStream || nId == IID_Object)
                   ? Iface<IBackBufferedSource>()
                   : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        const int32_t nLeft = int32_t(m_Bytes.size()) - m_nPos;
        const int32_t n = std::min({nSize, m_nChunk, nLeft});
        *pnGot = std::max(n, 0);
        if (nLeft <= 0) return XRES_ENDOFSTREAM;
        std::memcpy(pBuffer, m_Bytes.data() + m_nPos, size_t(n));
        m_nPos += n;
        return XRES_OK;
    }
    int32_t GetBackSize() override { return m_nPos; }
    int32_t GetBackCapacity() override { return 0x7fffffff; }
    int32_t StepBack(int32_t n) override {
        if (n < 0 || n > m_nPos) return -1;
        m_nPos -= n;
        return XRES_OK;
    }
    int64_t GetPosition() override { return m_nPos; }
    int32_t GetBackDistance(int64_t nPosition) override { return int32_t(m_nPos - nPosition); }

    Bytes m_Bytes;
    int32_t m_nChunk;
    int32_t m_nPos = 0;
};

class TextStreamsTest : public CoreTest {};

}  // namespace

struct WriteCase {
    const char* szWhat;
    int32_t nCodePage;
    const char16_t* szText;
    Bytes expected;  // mark, then the text
};

TEST_F(TextStreamsTest, WriterEncodesEachCodePageAfterItsMark) {
    const WriteCase kCases[] = {
        {"UTF-16 little-endian: FF FE, low byte first", 1200, u"ab", {0xFF, 0xFE, 0x61, 0x00, 0x62, 0x00}},
        {"UTF-16 big-endian: FE FF, high byte first", 1201, u"ab", {0xFE, 0xFF, 0x00, 0x61, 0x00, 0x62}},
        // A character above U+00FF shows the byte order of both halves.
        {"UTF-16 LE of U+0416", 1200, u"\u0416", {0xFF, 0xFE, 0x16, 0x04}},
        {"UTF-16 BE of U+0416", 1201, u"\u0416", {0xFE, 0xFF, 0x04, 0x16}},
        {"UTF-8: EF BB BF then the bytes", 65001, u"a\u00e9\u20ac",
         {0xEF, 0xBB, 0xBF, 0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
        // Single-byte pages write no mark.
        {"Cyrillic 1251 without a mark", 1251, u"\u043f\u0440\u0438", {0xEF, 0xF0, 0xE8}},
    };
    for (const WriteCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimDataBuffer> pBuffer = MakeBuffer();
        TRef<IStringToStream> pWriter = MakeWriter();
        ASSERT_TRUE(pBuffer && pWriter);
        ASSERT_EQ(XRES_OK, pWriter->DestinationUser()->SetDestination(QueryAs<IDestStream>(pBuffer.Get())));
        ASSERT_EQ(XRES_OK, pWriter->SetCodePage(c.nCodePage));
        ASSERT_GE(pWriter->WriteText(c.szText, -1), 0);
        EXPECT_EQ(c.expected, BufferBytes(pBuffer.Get()));
    }
}

TEST_F(TextStreamsTest, SetDestinationAloneWritesUtf8WithoutMark) {
    TRef<IOrlimDataBuffer> pBuffer = MakeBuffer();
    TRef<IStringToStream> pWriter = MakeWriter();
    ASSERT_EQ(XRES_OK, pWriter->DestinationUser()->SetDestination(QueryAs<IDestStream>(pBuffer.Get())));
    ASSERT_GE(pWriter->WriteText(u"\u00e9x", 2), 0);
    ASSERT_GE(pWriter->WriteChar(u'!'), 0);
    ASSERT_GE(pWriter->WriteInt(-42), 0);
    ASSERT_GE(pWriter->WriteUIntRadix(0xBEEF, 16), 0);
    EXPECT_EQ((Bytes{0xC3, 0xA9, 'x', '!', '-', '4', '2', 'B', 'E', 'E', 'F'}), BufferBytes(pBuffer.Get()));
}

TEST_F(TextStreamsTest, WriterRefusalsAndTheNoneDestination) {
    TRef<IStringToStream> pWriter = MakeWriter();
    EXPECT_EQ(XRES_NOTREADY, pWriter->SetCodePage(1200));
    EXPECT_EQ(XRES_NOTREADY, pWriter->WriteText(u"a", 1));
    EXPECT_EQ(XRES_INVALIDARG, pWriter->DestinationUser()->SetDestination(nullptr));

    TRef<IOrlimDataBuffer> pBuffer = MakeBuffer();
    ASSERT_EQ(XRES_OK, pWriter->DestinationUser()->SetDestination(QueryAs<IDestStream>(pBuffer.Get())));
    // The converter has no UTF-32 forms: refused, and no mark is written.
    EXPECT_EQ(XRES_NOTIMPL, pWriter->SetCodePage(12000));
    EXPECT_TRUE(BufferBytes(pBuffer.Get()).empty());

    // After a real destination, none is accepted and writes go nowhere.
    ASSERT_EQ(XRES_OK, pWriter->SetCodePage(65001));
    ASSERT_EQ(XRES_OK, pWriter->DestinationUser()->SetDestination(nullptr));
    EXPECT_EQ(XRES_OK, pWriter->WriteText(u"lost", -1));
    EXPECT_EQ((Bytes{0xEF, 0xBB, 0xBF}), BufferBytes(pBuffer.Get()));
}

TEST_F(TextStreamsTest, FailingDestinationCodeIsReturned) {
    struct FailCase {
        const char* szWhat;
        int32_t nCodePage;
    };
    // Every path that writes (the UTF-16 path of its own and the converter's path) reports the code.
    const FailCase kCases[] = {{"UTF-16 LE", 1200}, {"UTF-16 BE", 1201}, {"UTF-8", 65001}, {"1251", 1251}};
    for (const FailCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CFailingDest* pRaw = new (std::nothrow) CFailingDest(XRES_SOCKETERROR);
        TRef<IDestStream> pDest(pRaw);
        TRef<IStringToStream> pWriter = MakeWriter();
        ASSERT_EQ(XRES_OK, pWriter->DestinationUser()->SetDestination(pDest.Get()));
        EXPECT_EQ(c.nCodePage == 1251 ? XRES_OK : XRES_SOCKETERROR, pWriter->SetCodePage(c.nCodePage));
        EXPECT_EQ(XRES_SOCKETERROR, pWriter->WriteText(u"abc", 3));
        EXPECT_EQ(XRES_SOCKETERROR, pWriter->WriteInt(7));
        EXPECT_EQ(XRES_SOCKETERROR, StreamPrintF(pWriter.Get(), u"%d", 5));
    }
}

TEST_F(TextStreamsTest, StreamPrintFFormatsThroughTheWriter) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IOrlimDataBuffer> pBuffer = MakeBuffer();
        TRef<IStringToStream> pWriter = MakeWriter();
        ASSERT_EQ(XRES_OK, pWriter->DestinationUser()->SetDestination(QueryAs<IDestStream>(pBuffer.Get())));
        ASSERT_GE(StreamPrintF(pWriter.Get(), u"Sleep %ls\n", u"1000"), 0);
        ASSERT_GE(StreamPrintF(pWriter.Get(), u"%d-%d", 1, 2), 0);
        const std::string sGot(reinterpret_cast<const char*>(BufferBytes(pBuffer.Get()).data()),
                               BufferBytes(pBuffer.Get()).size());
        EXPECT_EQ("Sleep 1000\n1-2", sGot);
        EXPECT_EQ(XRES_INVALIDARG, StreamPrintF(nullptr, u"x"));
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

TRef<IStreamToString> MakeReader(ISourceStream* pSource) {
    TRef<IStreamToString> p;
    CreateInstanceById(p);
    if (p) {
        ISourceStreamUser* pUser = QueryAs<ISourceStreamUser>(p.Get());
        if (!pUser || pUser->SetSource(pSource) != XRES_OK) p = TRef<IStreamToString>();
    }
    return p;
}

struct ReadCharCase {
    const char* szWhat;
    Bytes bytes;
    int32_t nCodePage;                // given with SetCodePage before reading; -1 for none
    int32_t nFirstGetCodePage;        // the GetCodePage that runs detection
    std::u16string expected;          // ReadChar results until 0
};

TEST_F(TextStreamsTest, ReadCharDetectsMarksAndDecodes) {
    const ReadCharCase kCases[] = {
        {"UTF-8 mark", {0xEF, 0xBB, 0xBF, 0x41}, -1, 65001, u"A"},
        {"UTF-16 LE mark", {0xFF, 0xFE, 0x41, 0x00, 0xE9, 0x00}, -1, 1200, u"A\u00e9"},
        {"UTF-16 BE mark", {0xFE, 0xFF, 0x00, 0x41, 0x00, 0xE9}, -1, 1201, u"A\u00e9"},
        // No mark and no code page: raw byte values.
        {"no mark, no code page", {0x41, 0xE9}, -1, -1, u"A\u00e9"},
        {"1252 given, no mark", {0x41, 0xE9}, 1252, -1, u"A\u00e9"},
        // A three-byte UTF-8 character comes whole, and the next call starts after it.
        {"UTF-8 three-byte character", {0xE2, 0x82, 0xAC, 0x41}, 65001, -1, u"\u20acA"},
        // The system page is UTF-8 here: its characters are decoded whole, not byte by byte.
        {"system page", {0xD0, 0x96, 0xE2, 0x82, 0xAC, 0x41}, 0, -1, u"\u0416\u20acA"},
    };
    for (const ReadCharCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimDataBuffer> pBuffer = MakeBuffer(c.bytes);
        TRef<IStreamToString> pReader = MakeReader(pBuffer.Get());
        ASSERT_TRUE(pReader);
        if (c.nCodePage != -1) {
            ASSERT_EQ(XRES_OK, pReader->SetCodePage(c.nCodePage));
        }
        EXPECT_EQ(c.nFirstGetCodePage, pReader->GetCodePage());
        if (c.nCodePage != -1) {
            EXPECT_EQ(c.nCodePage, pReader->GetCodePage());
        }
        std::u16string got;
        for (char16_t ch; (ch = pReader->ReadChar()) != 0;) got += ch;
        EXPECT_EQ(c.expected, got);
    }
}

TEST_F(TextStreamsTest, ReaderCodePageRules) {
    TRef<IOrlimDataBuffer> pBuffer = MakeBuffer({0x41, 0xE9});
    TRef<IStreamToString> pReader = MakeReader(pBuffer.Get());
    ASSERT_EQ(XRES_OK, pReader->SetCodePage(1252));
    EXPECT_EQ(XRES_OK, pReader->SetCodePage(1252));
    EXPECT_EQ(XRES_FAIL, pReader->SetCodePage(1251));
    EXPECT_EQ(XRES_NOTIMPL, pReader->NotImplemented());

    // Without a code page a text cannot be decoded.
    TRef<IOrlimDataBuffer> pRaw = MakeBuffer({0x41, 0xE9});
    TRef<IStreamToString> pNoPage = MakeReader(pRaw.Get());
    TRef<IWideString> pText;
    pNoPage->ReadRange(pText.Receive(), 0, -1);
    EXPECT_FALSE(pText);

    TRef<IStreamToString> pEmpty;
    CreateInstanceById(pEmpty);
    EXPECT_EQ(XRES_NOTREADY, QueryAs<ISourceStreamUser>(pEmpty.Get())->SetSource(nullptr));
    EXPECT_EQ(0, pEmpty->ReadChar());
}

struct ReadRangeCase {
    const char* szWhat;
    Bytes bytes;
    int32_t nChunk;      // bytes the source delivers per read
    int32_t nMin, nMax;
    std::u16string expected;
};

Bytes Utf16Le(const std::u16string& s, bool bMark) {
    Bytes b;
    if (bMark) b = {0xFF, 0xFE};
    for (char16_t ch : s) {
        b.push_back(uint8_t(ch & 0xFF));
        b.push_back(uint8_t(ch >> 8));
    }
    return b;
}

TEST_F(TextStreamsTest, ReadRangeAcrossBlockBoundaries) {
    const std::u16string sLong(30000, u'\u0416');  // 60000 bytes: three UTF-16 blocks
    const ReadRangeCase kCases[] = {
        {"UTF-16 five units", Utf16Le(u"abcdefgh", true), 1000, 5, 5, u"abcde"},
        // Chunks of 3 bytes split every other code unit: its odd byte must wait for the next read.
        {"UTF-16 units split by 3-byte reads", Utf16Le(u"\u0416\u0417abc", true), 3, 0, -1, u"\u0416\u0417abc"},
        {"UTF-16 text longer than one block", Utf16Le(sLong, true), 7001, 0, -1, sLong},
        {"UTF-8 whole remainder", {0xEF, 0xBB, 0xBF, 'h', 0xC3, 0xA9, 'y'}, 1000, 0, -1, u"h\u00e9y"},
        // A maximum that ends inside a character: the pass finishes the character.
        {"UTF-8 maximum inside a character", {0xEF, 0xBB, 0xBF, 'h', 0xC3, 0xA9, 'y'}, 1000, 2, 2, u"h\u00e9"},
        {"UTF-8 in passes of 1-byte reads", {0xEF, 0xBB, 0xBF, 'a', 0xE2, 0x82, 0xAC, 'b'}, 1, 3, 3,
         u"a\u20acb"},
        {"NUL ends a pass's text", {0xEF, 0xBB, 0xBF, 'a', 'b', 0x00, 'c'}, 1000, 0, -1, u"ab"},
    };
    for (const ReadRangeCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISourceStream> pSource(new (std::nothrow) CChunkSource(c.bytes, c.nChunk));
        TRef<IStreamToString> pReader = MakeReader(pSource.Get());
        ASSERT_TRUE(pReader);
        TRef<IWideString> pText;
        pReader->ReadRange(pText.Receive(), c.nMin, c.nMax);
        EXPECT_EQ(c.expected, TextOrNone(pText.Get()));
    }
}

TEST_F(TextStreamsTest, OddTrailingByteIsKeptForTheNextRead) {
    // The mark, 'a', then one byte of 'b': the lone byte stays readable.
    TRef<IOrlimDataBuffer> pBuffer = MakeBuffer({0xFF, 0xFE, 'a', 0x00, 'b'});
    TRef<IStreamToString> pReader = MakeReader(pBuffer.Get());
    TRef<IWideString> pText;
    pReader->ReadRange(pText.Receive(), 0, -1);
    EXPECT_EQ(u"a", TextOrNone(pText.Get()));
    EXPECT_EQ(4, pBuffer->GetPosition());
    // Its partner arrives later: the unit is whole again.
    ASSERT_EQ(XRES_OK, pBuffer->SeekFromEnd(0));
    ASSERT_GE(QueryAs<IDestStream>(pBuffer.Get())->Write("\0", 1), 0);
    ASSERT_EQ(XRES_OK, pBuffer->SeekFromEnd(-2));
    EXPECT_EQ(u'b', pReader->ReadChar());
}

TEST_F(TextStreamsTest, ReadersAndWritersLeaveNoReferences) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IOrlimDataBuffer> pBuffer = MakeBuffer();
        TRef<IStringToStream> pWriter = MakeWriter();
        ASSERT_EQ(XRES_OK, pWriter->DestinationUser()->SetDestination(QueryAs<IDestStream>(pBuffer.Get())));
        ASSERT_EQ(XRES_OK, pWriter->SetCodePage(1201));
        ASSERT_GE(pWriter->WriteText(u"round trip \u0416", -1), 0);
        TRef<IOrlimDataBuffer> pCopy = MakeBuffer(BufferBytes(pBuffer.Get()));
        TRef<IStreamToString> pReader = MakeReader(pCopy.Get());
        TRef<IWideString> pText;
        pReader->ReadRange(pText.Receive(), 0, -1);
        EXPECT_EQ(u"round trip \u0416", TextOrNone(pText.Get()));
        EXPECT_EQ(1201, pReader->GetCodePage());
        ASSERT_EQ(XRES_OK, QueryAs<ISourceStreamUser>(pReader.Get())->SetSource(nullptr));
        EXPECT_EQ(0, pReader->ReadChar());
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

TEST_F(TextStreamsTest, TeeWritesEachDestinationInItsCodePage) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IStringToStreamTee> pTee;
        ASSERT_TRUE(CreateInstanceById(pTee));
        // Without destinations a write succeeds and goes nowhere.
        EXPECT_EQ(XRES_OK, pTee->WriteText(u"x", 1));
        EXPECT_EQ(16, pTee->SetCodePage(1200));

        TRef<IOrlimDataBuffer> pLE = MakeBuffer();
        TRef<IOrlimDataBuffer> p1251 = MakeBuffer();
        IDestStream* pDestLE = QueryAs<IDestStream>(pLE.Get());
        IDestStream* pDest1251 = QueryAs<IDestStream>(p1251.Get());
        ASSERT_EQ(XRES_OK, pTee->AddDestination(pDestLE, 1200));
        // The mark is written when the destination is added.
        EXPECT_EQ((Bytes{0xFF, 0xFE}), BufferBytes(pLE.Get()));
        ASSERT_EQ(XRES_OK, pTee->AddDestination(pDest1251, 1251));
        EXPECT_EQ(XRES_EXISTS, pTee->AddDestination(pDestLE, 65001));
        EXPECT_EQ(XRES_OK, pTee->AddDestination(nullptr, 1200));

        ASSERT_GE(StreamPrintF(pTee.Get(), u"%ls%d", u"\u0416", 7), 0);
        EXPECT_EQ((Bytes{0xFF, 0xFE, 0x16, 0x04, '7', 0x00}), BufferBytes(pLE.Get()));
        EXPECT_EQ((Bytes{0xC6, '7'}), BufferBytes(p1251.Get()));

        ASSERT_EQ(XRES_OK, pTee->RemoveDestination(pDestLE));
        EXPECT_EQ(XRES_NOTFOUND, pTee->RemoveDestination(pDestLE));
        ASSERT_GE(pTee->WriteChar(u'z'), 0);
        EXPECT_EQ((Bytes{0xC6, '7', 'z'}), BufferBytes(p1251.Get()));
        EXPECT_EQ(XRES_FAIL, pTee->WriteString(nullptr));
        EXPECT_EQ(XRES_OK, pTee->RemoveAllDestinations());
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

TEST_F(TextStreamsTest, TeeReturnsTheLastFailureAndStillWritesTheRest) {
    struct TeeCase {
        const char* szWhat;
        std::vector<int32_t> codes;  // 0: a data buffer; negative: a destination failing with it
        int32_t nExpected;
    };
    const TeeCase kCases[] = {
        {"all good", {0, 0}, XRES_OK},
        // A failure in the middle is not hidden by the good destination after it.
        {"failure in the middle", {0, XRES_SOCKETERROR, 0}, XRES_SOCKETERROR},
        {"last of two failures", {XRES_TIMEOUT, XRES_SOCKETERROR, 0}, XRES_SOCKETERROR},
    };
    for (const TeeCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IStringToStreamTee> pTee;
        ASSERT_TRUE(CreateInstanceById(pTee));
        std::vector<TRef<IOrlimDataBuffer>> buffers;
        std::vector<TRef<IDestStream>> dests;
        for (int32_t nCode : c.codes) {
            if (nCode == 0) {
                buffers.push_back(MakeBuffer());
                dests.emplace_back(QueryAs<IDestStream>(buffers.back().Get()));
            } else {
                dests.emplace_back(new (std::nothrow) CFailingDest(nCode));
            }
            ASSERT_EQ(XRES_OK, pTee->AddDestination(dests.back().Get(), 1252));
        }
        EXPECT_EQ(c.nExpected, pTee->WriteText(u"hi", 2));
        for (const TRef<IOrlimDataBuffer>& pBuffer : buffers) EXPECT_EQ((Bytes{'h', 'i'}), BufferBytes(pBuffer.Get()));
    }
}

TEST_F(TextStreamsTest, ReaderWrapsSourceThatCannotStepBack) {
    // A plain source delivering one byte per read: the reader puts an 8-byte back buffer in front,
    // which is enough for the mark and for whole UTF-8 characters.
    class CPlainSource final : public TObject<ISourceStream> {
    public:
        explicit CPlainSource(Bytes bytes) : m_Bytes(std::move(bytes)) {}
        IObject* QueryInterface(InterfaceId nId) override {
            return (nId == IID_SourceStream || nId == IID_Object) ? Iface<ISourceStream>() : nullptr;
        }
        int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
            *pnGot = 0;
            if (m_nPos >= m_Bytes.size()) return XRES_ENDOFSTREAM;
            if (nSize <= 0) return XRES_OK;
            static_cast<uint8_t*>(pBuffer)[0] = m_Bytes[m_nPos++];
            *pnGot = 1;
            return XRES_OK;
        }
        Bytes m_Bytes;
        size_t m_nPos = 0;
    };
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        const Bytes kText = {0xEF, 0xBB, 0xBF, 'a', 0xE2, 0x82, 0xAC, 0xC3, 0xA9, 'z'};
        TRef<ISourceStream> pSource(new (std::nothrow) CPlainSource(kText));
        TRef<IStreamToString> pReader = MakeReader(pSource.Get());
        ASSERT_TRUE(pReader);
        EXPECT_EQ(65001, pReader->GetCodePage());
        std::u16string got;
        for (char16_t ch; (ch = pReader->ReadChar()) != 0;) got += ch;
        EXPECT_EQ(u"a\u20ac\u00e9z", got);

        TRef<ISourceStream> pAgain(new (std::nothrow) CPlainSource(kText));
        TRef<IStreamToString> pRange = MakeReader(pAgain.Get());
        TRef<IWideString> pText;
        pRange->ReadRange(pText.Receive(), 2, 2);
        EXPECT_EQ(u"a\u20ac", TextOrNone(pText.Get()));
        pRange->ReadRange(pText.Receive(), 0, -1);
        EXPECT_EQ(u"\u00e9z", TextOrNone(pText.Get()));
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

TEST_F(TextStreamsTest, WriterAndTeeFlushTheirDestinations) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        auto* pOk = new (std::nothrow) CFlushCountingDest(true, XRES_OK);
        auto* pBad = new (std::nothrow) CFlushCountingDest(true, XRES_TIMEOUT);
        TRef<IDestStream> pOkDest(pOk), pBadDest(pBad);
        TRef<CFailingDest> pPlain(new (std::nothrow) CFailingDest(XRES_OK));  // cannot flush

        // The writer passes its destination's flush result on; a destination that cannot flush,
        // or none at all, gives -1.
        TRef<IStringToStream> pWriter = MakeWriter();
        IFlushable* pWriterFlush = QueryAs<IFlushable>(pWriter.Get());
        ASSERT_TRUE(pWriterFlush);
        EXPECT_EQ(XRES_FAIL, pWriterFlush->Flush());
        ASSERT_GE(pWriter->DestinationUser()->SetDestination(pBadDest.Get()), 0);
        EXPECT_EQ(XRES_TIMEOUT, pWriterFlush->Flush());
        EXPECT_EQ(1, pBad->m_nFlushes);
        ASSERT_GE(pWriter->DestinationUser()->SetDestination(pPlain.Get()), 0);
        EXPECT_EQ(XRES_FAIL, pWriterFlush->Flush());

        // The tee flushes every entry in order: the last entry's result, -1 without entries.
        TRef<IStringToStreamTee> pTee;
        ASSERT_TRUE(CreateInstanceById(pTee));
        IFlushable* pTeeFlush = QueryAs<IFlushable>(pTee.Get());
        ASSERT_TRUE(pTeeFlush);
        EXPECT_EQ(XRES_FAIL, pTeeFlush->Flush());
        ASSERT_EQ(XRES_OK, pTee->AddDestination(pBadDest.Get(), 65001));
        ASSERT_EQ(XRES_OK, pTee->AddDestination(pOkDest.Get(), 65001));
        EXPECT_EQ(XRES_OK, pTeeFlush->Flush());
        EXPECT_EQ(2, pBad->m_nFlushes);
        EXPECT_EQ(1, pOk->m_nFlushes);
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

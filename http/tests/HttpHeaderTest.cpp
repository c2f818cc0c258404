// HttpHeaderTest.cpp: the header list: reading lines, lookups, Set and Remove rules, attributes,
// serialising (no line breaks smuggled in), clones and live arrays.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartSimpleBank.h"
#include "http/HttpHeader.h"
#include "http/tests/HttpFixture.h"
#include "http/tests/HttpStreams.h"
#include "kernel/StringBuilder.h"

namespace {

std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>"; }

TRef<IWideString> W(const char16_t* psz) {
    TRef<IWideString> p;
    MakeWideString(p, psz);
    return p;
}

class HttpHeaderTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pHeader)) << "HttpHeader is not bound";
    }
    void TearDown() override {
        m_pHeader = nullptr;
        HttpTest::TearDown();
    }

    std::u16string Get(IHttpHeader* pHeader, const char16_t* pszName) {
        IWideString* p = nullptr;
        pHeader->Get(&p, W(pszName).Get());
        TRef<IWideString> r = TRef<IWideString>::Adopt(p);
        return Text(r.Get());
    }
    std::u16string Get(const char16_t* pszName) { return Get(m_pHeader.Get(), pszName); }
    void Add(const char16_t* pszName, const char16_t* pszValue, int32_t nPlain = 0) {
        (void)m_pHeader->Add(W(pszName).Get(), W(pszValue).Get(), nPlain);
    }
    std::u16string Appended(IHttpHeader* pHeader) {
        CStringBuilder builder;
        (void)pHeader->AppendTo(builder);
        return std::u16string(builder.GetChars() ? builder.GetChars() : u"", size_t(builder.GetLength()));
    }
    std::u16string Appended() { return Appended(m_pHeader.Get()); }
    int32_t ReadFrom(const std::string& bytes) {
        TRef<CScriptedSource> pSource(new CScriptedSource(bytes));
        return m_pHeader->ReadFrom(pSource.Get());
    }
    std::u16string Parameter(const char16_t* pszValue, const char16_t* pszName) {
        (void)m_pHeader->Clear();
        Add(u"Content-Disposition", pszValue);
        IWideString* p = nullptr;
        m_pHeader->GetParameter(&p, W(u"Content-Disposition").Get(), W(pszName).Get());
        TRef<IWideString> r = TRef<IWideString>::Adopt(p);
        return Text(r.Get());
    }

    TRef<IHttpHeader> m_pHeader;
};

TEST_F(HttpHeaderTest, ParsesLinesIntoNameAndTrimmedValue) {
    struct SLine {
        const char16_t* pszLine;
        int32_t nResult;
        const char16_t* pszName;
        const char16_t* pszValue;
    };
    // The name is never trimmed (it may even be empty); only the value loses its outer spaces.
    const SLine rgCases[] = {
        {u"Name :  v  ", XRES_OK, u"Name ", u"v"},
        {u":x", XRES_OK, u"", u"x"},
        {u"Host: a:80", XRES_OK, u"Host", u"a:80"},
        {u"Empty:", XRES_OK, u"Empty", u""},
        {u"Tabbed:\t v\t", XRES_OK, u"Tabbed", u"v"},
        {u"no colon here", XRES_FAIL, u"<null>", u"<null>"},
    };
    for (const SLine& c : rgCases) {
        IWideString* pName = nullptr;
        IWideString* pValue = nullptr;
        EXPECT_EQ(c.nResult, ParseHttpHeaderLine(W(c.pszLine).Get(), &pName, &pValue));
        TRef<IWideString> name = TRef<IWideString>::Adopt(pName);
        TRef<IWideString> value = TRef<IWideString>::Adopt(pValue);
        EXPECT_EQ(std::u16string(c.pszName), Text(name.Get()));
        EXPECT_EQ(std::u16string(c.pszValue), Text(value.Get()));
    }
    EXPECT_EQ(XRES_FAIL, ParseHttpHeaderLine(nullptr, nullptr, nullptr));
}

TEST_F(HttpHeaderTest, ReadsAHeadUpToTheEmptyLine) {
    const std::string head =
        "Host: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nbroken line\r\n"
        "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nbody";
    TRef<CScriptedSource> pSource(new CScriptedSource(head));
    ASSERT_EQ(XRES_OK, m_pHeader->ReadFrom(pSource.Get()));
    // The body stays in the stream; the line without ':' is dropped; repeats stay in arrival order.
    EXPECT_EQ(head.size() - 4, pSource->Position());
    EXPECT_EQ(u"Host: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
              u"Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n",
              Appended());
}

TEST_F(HttpHeaderTest, LineFeedAloneEndsLinesAndCarriageReturnsAreDropped) {
    ASSERT_EQ(XRES_OK, ReadFrom("A: 1\nB: x\ry\n\n"));
    EXPECT_EQ(u"1", Get(u"A"));
    EXPECT_EQ(u"xy", Get(u"B"));
}

TEST_F(HttpHeaderTest, StreamEndingEarlyKeepsTheLinesRead) {
    EXPECT_EQ(XRES_ENDOFSTREAM, ReadFrom("A: 1\r\nB: 2\r\n"));
    EXPECT_EQ(u"A: 1\r\nB: 2\r\n", Appended());
}

TEST_F(HttpHeaderTest, StreamErrorEmptiesTheList) {
    Add(u"Old", u"1");
    TRef<CScriptedSource> pSource(new CScriptedSource("A: 1\r\nB:", 1 << 20, XRES_SOCKETERROR));
    EXPECT_EQ(XRES_SOCKETERROR, m_pHeader->ReadFrom(pSource.Get()));
    EXPECT_EQ(u"", Appended());
}

TEST_F(HttpHeaderTest, LineLengthLimit) {
    // Exactly 65536 units are accepted; one more fails and empties the list.
    const std::string value(kMaxHttpHeaderLine - 3, 'v');
    ASSERT_EQ(XRES_OK, ReadFrom("X: " + value + "\r\n\r\n"));
    EXPECT_EQ(size_t(kMaxHttpHeaderLine - 3), Get(u"X").size());
    EXPECT_EQ(XRES_FAIL, ReadFrom("Y: " + value + "v\r\n\r\n"));
    EXPECT_EQ(u"", Appended());

    // ReadLine leaves the out line alone on failure.
    TRef<CScriptedSource> pSource(new CScriptedSource(std::string(kMaxHttpHeaderLine + 1, 'a') + "\n"));
    TRef<IWideString> pKept = W(u"kept");
    IWideString* pLine = pKept.Get();
    EXPECT_EQ(XRES_FAIL, m_pHeader->ReadLine(pSource.Get(), &pLine));
    EXPECT_EQ(pKept.Get(), pLine);
}

TEST_F(HttpHeaderTest, HighBytesAreOneUnitEachAndDecodedByGetParameter) {
    // "é" in UTF-8 is C3 A9: two units of the bytes' own values.
    ASSERT_EQ(XRES_OK, ReadFrom("Content-Disposition: attachment; filename=\"caf\xC3\xA9.txt\"\r\n\r\n"));
    const std::u16string value = Get(u"Content-Disposition");
    ASSERT_GE(value.size(), 6u);
    EXPECT_EQ(u"\u00C3\u00A9.txt\"", value.substr(value.size() - 7));
    IWideString* p = nullptr;
    m_pHeader->GetParameter(&p, W(u"content-disposition").Get(), W(u"filename").Get());
    TRef<IWideString> name = TRef<IWideString>::Adopt(p);
    EXPECT_EQ(u"caf\u00E9.txt", Text(name.Get()));
}

TEST_F(HttpHeaderTest, GetTriesTheExactNameFirst) {
    Add(u"content-type", u"a");
    Add(u"Content-Type", u"b");
    EXPECT_EQ(u"b", Get(u"Content-Type"));
    EXPECT_EQ(u"a", Get(u"CONTENT-TYPE"));
    EXPECT_EQ(u"<null>", Get(u"Content-Length"));
}

TEST_F(HttpHeaderTest, SetRules) {
    // Cookies are always appended.
    (void)m_pHeader->Set(W(u"Set-Cookie").Get(), W(u"a=1").Get(), 0);
    (void)m_pHeader->Set(W(u"Set-Cookie").Get(), W(u"b=2").Get(), 0);
    EXPECT_EQ(u"Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n", Appended());
    // ...unless the name differs in case: then the first match is replaced.
    (void)m_pHeader->Set(W(u"set-cookie").Get(), W(u"c=3").Get(), 0);
    EXPECT_EQ(u"Set-Cookie: c=3\r\nSet-Cookie: b=2\r\n", Appended());

    (void)m_pHeader->Clear();
    Add(u"Host", u"y");
    Add(u"Accept", u"*/*");
    (void)m_pHeader->Set(W(u"host").Get(), W(u"x").Get(), 0);
    EXPECT_EQ(u"Host: x\r\nAccept: */*\r\n", Appended());
    (void)m_pHeader->Set(W(u"New").Get(), W(u"n").Get(), 0);
    EXPECT_EQ(u"Host: x\r\nAccept: */*\r\nNew: n\r\n", Appended());
}

TEST_F(HttpHeaderTest, AddIfAbsentAndRemove) {
    EXPECT_EQ(XRES_OK, m_pHeader->AddIfAbsent(W(u"Server").Get(), W(u"one").Get()));
    EXPECT_EQ(XRES_EXISTS, m_pHeader->AddIfAbsent(W(u"SERVER").Get(), W(u"two").Get()));
    Add(u"Server", u"three");
    EXPECT_EQ(u"Server: one\r\nServer: three\r\n", Appended());
    (void)m_pHeader->Remove(W(u"server").Get());
    EXPECT_EQ(u"Server: three\r\n", Appended());
    (void)m_pHeader->Remove(W(u"Absent").Get());
    EXPECT_EQ(u"Server: three\r\n", Appended());
}

TEST_F(HttpHeaderTest, GetParameterCases) {
    struct SCase {
        const char16_t* pszValue;
        const char16_t* pszName;
        const char16_t* pszExpected;
    };
    // The attribute is searched anywhere in the value, so "name=" is found inside "filename=";
    // an unquoted text runs to the next space, a ';' included.
    const SCase rgCases[] = {
        {u"attachment; filename=\"a b.txt\"", u"filename", u"a b.txt"},
        {u"form-data; name=x; filename=y", u"name", u"x;"},
        {u"form-data; filename=y; name=x", u"name", u"y;"},
        {u"a; name= x", u"name", u""},
        {u"a; other=1", u"name", u"<null>"},
        {u"a; name=\"unterminated", u"name", u"unterminated"},
        {u"a; name=", u"name", u""},
        {u"a; Name=x", u"name", u"<null>"},
    };
    for (const SCase& c : rgCases) {
        EXPECT_EQ(std::u16string(c.pszExpected), Parameter(c.pszValue, c.pszName)) << "case " << (&c - rgCases);
    }
    IWideString* p = nullptr;
    m_pHeader->GetParameter(&p, W(u"Absent").Get(), W(u"name").Get());
    EXPECT_EQ(nullptr, p);
}

TEST_F(HttpHeaderTest, SerialisingDropsLineBreaksAndNul) {
    // A value taken from request data (a download name, a redirect target) must never start a
    // header or a body of its own.
    TRef<IWideString> pEvil;
    const char16_t rgEvil[] = {u'a', u'\r', u'\n', u'X', u':', u' ', u'1', 0, u'z'};
    MakeWideStringFromChars(pEvil, rgEvil, 9);
    (void)m_pHeader->Add(W(u"Loc\r\nation").Get(), pEvil.Get(), 0);
    EXPECT_EQ(u"Location: aX: 1z\r\n", Appended());
    TRef<CCaptureDest> pDest(new CCaptureDest());
    ASSERT_EQ(XRES_OK, m_pHeader->WriteTo(pDest.Get()));
    EXPECT_EQ("Location: aX: 1z\r\n", pDest->m_Text);
    EXPECT_EQ(1, pDest->m_nWrites);
}

TEST_F(HttpHeaderTest, HeaderPassedThroughKeepsItsBytes) {
    // Bytes above 0x7F (Latin-1, UTF-8 or anything else a peer sent) go out as they came in, one
    // byte each; text a handler set above U+00FF goes out as UTF-8.
    const std::string line = std::string("X-Name: caf\xC3\xA9 \xE9\xFF\x80 end");
    ASSERT_EQ(XRES_OK, ReadFrom(line + "\r\n\r\n"));
    Add(u"X-Wide", u"\u0416\U0001F600");
    TRef<CCaptureDest> pDest(new CCaptureDest());
    ASSERT_EQ(XRES_OK, m_pHeader->WriteTo(pDest.Get()));
    EXPECT_EQ(line + "\r\nX-Wide: \xD0\x96\xF0\x9F\x98\x80\r\n", pDest->m_Text);
}

TEST_F(HttpHeaderTest, WriteToPassesTheWriteResult) {
    Add(u"A", u"1");
    TRef<CCaptureDest> pDest(new CCaptureDest(XRES_SOCKETERROR));
    EXPECT_EQ(XRES_SOCKETERROR, m_pHeader->WriteTo(pDest.Get()));
    EXPECT_EQ(XRES_INVALIDARG, m_pHeader->WriteTo(nullptr));
}

TEST_F(HttpHeaderTest, CloneIsIndependent) {
    Add(u"A", u"1", 1);
    Add(u"B", u"2");
    IObject* p = nullptr;
    m_pHeader->Clone(&p);
    TRef<IObject> pObject = TRef<IObject>::Adopt(p);
    TRef<IHttpHeader> pClone = QueryRef<IHttpHeader>(pObject.Get());
    ASSERT_TRUE(pClone);
    (void)pClone->Set(W(u"A").Get(), W(u"changed").Get(), 0);
    Add(u"C", u"3");
    EXPECT_EQ(u"A: changed\r\nB: 2\r\n", Appended(pClone.Get()));
    EXPECT_EQ(u"A: 1\r\nB: 2\r\nC: 3\r\n", Appended());
    // A clone answers the same interfaces, its class information included.
    TRef<ICloneable> pCloneable = QueryRef<ICloneable>(pClone.Get());
    EXPECT_TRUE(pCloneable);
}

TEST_F(HttpHeaderTest, NamesAndValuesAreLive) {
    IOrlimSmartArray* pRaw = nullptr;
    m_pHeader->GetNames(&pRaw);
    TRef<IOrlimSmartArray> pNames = TRef<IOrlimSmartArray>::Adopt(pRaw);
    m_pHeader->GetValues(&pRaw);
    TRef<IOrlimSmartArray> pValues = TRef<IOrlimSmartArray>::Adopt(pRaw);
    ASSERT_TRUE(pNames && pValues);
    Add(u"A", u"1");
    Add(u"B", u"2");
    EXPECT_EQ(2, pNames->Count());
    EXPECT_EQ(2, pValues->Count());
    (void)m_pHeader->Clear();
    EXPECT_EQ(0, pNames->Count());
}

TEST_F(HttpHeaderTest, ToBankKeepsOrderAndRepeats) {
    Add(u"Set-Cookie", u"a=1");
    Add(u"Host", u"h");
    Add(u"Set-Cookie", u"b=2");
    IOrlimSmartBank2* pRaw = nullptr;
    m_pHeader->ToBank(&pRaw);
    TRef<IOrlimSmartBank2> pBank = TRef<IOrlimSmartBank2>::Adopt(pRaw);
    ASSERT_TRUE(pBank);
    IEnumerator* pE = nullptr;
    pBank->GetKeyEnumerator(&pE);
    TRef<IEnumerator> pKeys = TRef<IEnumerator>::Adopt(pE);
    ASSERT_TRUE(pKeys);
    std::vector<std::u16string> keys;
    while (pKeys->MoveNext()) {
        IObject* pItem = nullptr;
        pKeys->GetCurrent(&pItem);  // borrowed
        keys.push_back(Text(QueryRef<IWideString>(pItem).Get()));
    }
    EXPECT_EQ((std::vector<std::u16string>{u"Set-Cookie", u"Host", u"Set-Cookie"}), keys);
}

TEST_F(HttpHeaderTest, CryptoSlotsRefuseWithoutAManager) {
    Add(u"X-Secret", u"s");
    EXPECT_EQ(XRES_INVALIDARG, m_pHeader->EncodeValues(nullptr));
    EXPECT_EQ(XRES_INVALIDARG, m_pHeader->DecodeValues(nullptr));
    EXPECT_EQ(XRES_INVALIDARG, m_pHeader->Pack(nullptr, 1));
    int32_t nFlag = 7;
    EXPECT_EQ(XRES_INVALIDARG, m_pHeader->Unpack(nullptr, &nFlag));
    EXPECT_EQ(0, nFlag);
    EXPECT_EQ(u"s", Get(u"X-Secret"));
}

}  // namespace

namespace {

// Writers and readers on one list from several threads: every slot is atomic, so the three
// sequences stay the same length and every value read belongs to its name.
TEST_F(HttpHeaderTest, ConcurrentWritersAndReadersKeepEntriesWhole) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    std::atomic<int> nMismatches{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::u16string name = u"X-" + std::u16string(1, char16_t(u'A' + t));
            for (int i = 0; i < kRounds; ++i) {
                (void)m_pHeader->Set(W(name.c_str()).Get(), W(name.c_str()).Get(), i & 1);
                IWideString* p = nullptr;
                m_pHeader->Get(&p, W(name.c_str()).Get());
                TRef<IWideString> value = TRef<IWideString>::Adopt(p);
                if (value && Text(value.Get()) != name) ++nMismatches;
                if (i % 50 == 49) (void)m_pHeader->Remove(W(name.c_str()).Get());
                CStringBuilder builder;
                (void)m_pHeader->AppendTo(builder);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, nMismatches.load());
    IOrlimSmartArray* pRaw = nullptr;
    m_pHeader->GetNames(&pRaw);
    TRef<IOrlimSmartArray> pNames = TRef<IOrlimSmartArray>::Adopt(pRaw);
    m_pHeader->GetValues(&pRaw);
    TRef<IOrlimSmartArray> pValues = TRef<IOrlimSmartArray>::Adopt(pRaw);
    EXPECT_EQ(pNames->Count(), pValues->Count());
}

}  // namespace

namespace {

// A list read off the wire keeps the head's bytes until its arrays are asked for; each rule must
// hold the same in both forms, and across the change.
class HttpHeaderFormsTest : public HttpHeaderTest, public ::testing::WithParamInterface<bool> {
protected:
    void ReadHead() {
        const std::string head = std::string("Host: h\r\nhost: lower\r\nX-Latin: caf\xE9\xFF\r\nX-A") + '\0' +
                                 "B: nul\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n";
        ASSERT_EQ(XRES_OK, ReadFrom(head));
        if (GetParam()) {
            TRef<IOrlimSmartArray> pNames;
            m_pHeader->GetNames(pNames.Receive());
            ASSERT_TRUE(pNames);
            EXPECT_EQ(6, pNames->Count());
        }
    }
    std::string Written() {
        TRef<CCaptureDest> pDest(new CCaptureDest());
        EXPECT_EQ(XRES_OK, m_pHeader->WriteTo(pDest.Get()));
        return pDest->m_Text;
    }
};

TEST_P(HttpHeaderFormsTest, LookupsTakeTheExactNameFirstThenIgnoreCase) {
    ReadHead();
    EXPECT_EQ(u"h", Get(u"Host"));
    EXPECT_EQ(u"lower", Get(u"host"));
    EXPECT_EQ(u"h", Get(u"HOST"));
    EXPECT_EQ(u"caf\u00E9\u00FF", Get(u"x-latin"));
    // A name compares up to its first NUL, as the string comparators do.
    EXPECT_EQ(u"nul", Get(u"X-A"));
    EXPECT_EQ(u"a=1", Get(u"Cookie"));
    EXPECT_EQ(u"<null>", Get(u"Hos"));
}

TEST_P(HttpHeaderFormsTest, SetAndRemoveChangeTheReadEntries) {
    ReadHead();
    (void)m_pHeader->Set(W(u"HOST").Get(), W(u"new").Get(), 0);  // no exact match: first without case
    EXPECT_EQ(u"new", Get(u"Host"));
    EXPECT_EQ(u"lower", Get(u"host"));
    (void)m_pHeader->Remove(W(u"cookie").Get());  // the first one only
    EXPECT_EQ(u"b=2", Get(u"Cookie"));
    Add(u"Late", u"1");
    EXPECT_EQ(u"1", Get(u"late"));
    // Bytes above 0x7F go back out as they came; the NUL of the name is never written.
    EXPECT_EQ(std::string("Host: new\r\nhost: lower\r\nX-Latin: caf\xE9\xFF\r\nX-AB: nul\r\nCookie: b=2\r\nLate: 1\r\n"),
              Written());
    EXPECT_EQ(u"Host: new\r\nhost: lower\r\nX-Latin: caf\u00E9\u00FF\r\nX-AB: nul\r\nCookie: b=2\r\nLate: 1\r\n", Appended());
}

TEST_P(HttpHeaderFormsTest, ArraysBankAndClonesHoldEveryEntry) {
    ReadHead();
    TRef<IObject> pObject;
    m_pHeader->Clone(pObject.Receive());
    TRef<IHttpHeader> pClone = QueryRef<IHttpHeader>(pObject.Get());
    ASSERT_TRUE(pClone);
    (void)m_pHeader->Set(W(u"Host").Get(), W(u"changed").Get(), 0);
    EXPECT_EQ(u"h", Get(pClone.Get(), u"Host"));
    TRef<IOrlimSmartArray> pNames, pValues;
    pClone->GetNames(pNames.Receive());
    pClone->GetValues(pValues.Receive());
    ASSERT_TRUE(pNames && pValues);
    ASSERT_EQ(6, pValues->Count());
    TRef<IObject> pItem;
    pValues->GetAt(pItem.Receive(), 2);
    EXPECT_EQ(u"caf\u00E9\u00FF", Text(QueryAs<IWideString>(pItem.Get())));
    // Read lines after the arrays were handed out land in them.
    TRef<CScriptedSource> pSource(new CScriptedSource("More: 1\r\n\r\n"));
    ASSERT_EQ(XRES_OK, pClone->ReadFrom(pSource.Get()));
    EXPECT_EQ(7, pNames->Count());
    EXPECT_EQ(u"1", Get(pClone.Get(), u"more"));
    TRef<IOrlimSmartBank2> pBank;
    m_pHeader->ToBank(pBank.Receive());
    ASSERT_TRUE(pBank);
    EXPECT_EQ(6, pBank->Count());
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterArrays, HttpHeaderFormsTest, ::testing::Bool());

}  // namespace

// StringConverterTest.cpp: the shared string converter (121) on a real kernel with the string constructor.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/IOrlimStringConstructor.h"
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimStringConverter.h"
#include "kernel/StringConverter.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/CodePages.h"

namespace {

using namespace std::string_view_literals;

class StringConverterTest : public KernelTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pConverter));
        ASSERT_TRUE(CreateInstanceById(m_pConstructor));
        // The constructor makes its cached empty strings on first request and keeps them; make
        // them now so that they do not count as objects a test left behind.
        TRef<INarrowString> pEmptyNarrow;
        m_pConstructor->EmptyNarrow(pEmptyNarrow.Receive());
        TRef<IWideString> pEmptyWide;
        m_pConstructor->EmptyWide(pEmptyWide.Receive());
        m_nKernelRefsBefore = m_Kernel.SettledRefCount();
    }
    // Every string a test made is gone again: each live object holds one kernel reference.
    void TearDown() override { EXPECT_EQ(m_nKernelRefsBefore, m_Kernel.SettledRefCount()); }

    TRef<INarrowString> Narrow(std::string_view s) {
        TRef<INarrowString> p;
        m_pConstructor->CreateNarrow(p.Receive(), s.data(), int32_t(s.size()));
        return p;
    }
    TRef<IWideString> Wide(std::u16string_view s) {
        TRef<IWideString> p;
        m_pConstructor->CreateWide(p.Receive(), s.data(), int32_t(s.size()));
        return p;
    }

    TRef<IOrlimStringConverter> m_pConverter;
    TRef<IOrlimStringConstructor> m_pConstructor;
    int32_t m_nKernelRefsBefore = 0;
};

std::u16string_view View(const TRef<IWideString>& p) {
    return std::u16string_view(p->m_pChars, size_t(p->m_nLength));
}
std::string_view View(const TRef<INarrowString>& p) {
    return std::string_view(p->m_pChars, size_t(p->m_nLength));
}

std::string Hex(std::u16string_view s) {
    std::string out;
    char sz[8];
    for (char16_t c : s) {
        snprintf(sz, sizeof(sz), "%04X ", unsigned(c));
        out += sz;
    }
    return out;
}

std::string Hex(std::string_view s) {
    std::string out;
    char sz[4];
    for (char c : s) {
        snprintf(sz, sizeof(sz), "%02X ", unsigned(uint8_t(c)));
        out += sz;
    }
    return out;
}

TEST_F(StringConverterTest, AnswersItsInterfacesAndClassInformation) {
    IObject* pMain = static_cast<IObject*>(m_pConverter.Get());
    EXPECT_EQ(pMain, m_pConverter->QueryInterface(IID_OrlimStringConverter));
    EXPECT_EQ(pMain, m_pConverter->QueryInterface(IID_Object));
    auto* pInfo = QueryAs<ISharedClassInfo>(m_pConverter.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_EQ(static_cast<IObject*>(pInfo), m_pConverter->QueryInterface(IID_ClassInfo));
    EXPECT_STREQ("OrlimStringConverter", pInfo->GetClassName());
    EXPECT_EQ(818, pInfo->GetImplementationNumber());
    EXPECT_EQ(InterfaceId(IID_OrlimStringConverter), pInfo->GetCreationId());
    EXPECT_EQ(EShareMode_Shared, pInfo->GetShareMode());
    EXPECT_EQ(nullptr, m_pConverter->QueryInterface(IID_OrlimStringConstructor));
    // Share mode 1: the caching factory hands out the one instance.
    TRef<IOrlimStringConverter> pAgain;
    ASSERT_TRUE(CreateInstanceById(pAgain));
    EXPECT_EQ(m_pConverter.Get(), pAgain.Get());
}

struct WideCase {
    const char* szWhat;
    int32_t nCodePage;
    std::string_view bytes;
    std::u16string_view expected;
};

const WideCase kToWideCases[] = {
    {"UTF-8 e acute", 65001, "\xC3\xA9"sv, u"\u00E9"},
    {"ANSI page is UTF-8", 0, "caf\xC3\xA9"sv, u"caf\u00E9"},
    {"UTF-8 pair", 65001, "\xF0\x9F\x98\x80"sv, u"\xD83D\xDE00"},
    // Invalid input becomes U+FFFD, one per maximal ill-formed subpart.
    {"UTF-8 overlong", 65001, "\xC0\xAF"sv, u"\xFFFD\xFFFD"},
    {"UTF-8 encoded surrogate", 65001, "\xED\xA0\x80"sv, u"\xFFFD\xFFFD\xFFFD"},
    {"UTF-8 truncated at the end", 65001, "ab\xE2\x82"sv, u"ab\xFFFD"},
    {"UTF-8 byte above F4", 65001, "\xF8"sv, u"\xFFFD"},
    {"1251", 1251, "\xCF\xF0\xE8\xE2\xE5\xF2"sv, u"\u041F\u0440\u0438\u0432\u0435\u0442"},
    {"1252", 1252, "\x80\xC4\xE9"sv, u"\u20AC\u00C4\u00E9"},
    {"1252 undefined byte", 1252, "\x81"sv, u"\xFFFD"},
    {"866", 866, "\x8F\xE0\xA8"sv, u"\u041F\u0440\u0438"},
    {"KOI8-R", 20866, "\xF0\xD2\xC9"sv, u"\u041F\u0440\u0438"},
    {"UTF-16LE", 1200, "A\0\xAC\x20"sv, u"A\u20AC"},
    {"UTF-16BE", 1201, "\0A\x20\xAC"sv, u"A\u20AC"},
    {"UTF-7", 65000, "Hi Mom -+Jjo--!"sv, u"Hi Mom -\u263A-!"},
    {"embedded NUL with an explicit length", 65001, "a\0b"sv, u"a\0b"sv},
    // A page the platform refuses gives a new string of length 0.
    {"no code page (-1)", -1, "abc"sv, u""},
    {"unknown code page", 12345, "abc"sv, u""},
};

TEST_F(StringConverterTest, ToWideCharsDecodesEachCodePage) {
    for (const WideCase& c : kToWideCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> p;
        m_pConverter->ToWideChars(p.Receive(), c.nCodePage, c.bytes.data(), int32_t(c.bytes.size()));
        ASSERT_TRUE(p);
        EXPECT_EQ(Hex(c.expected), Hex(View(p)));
        EXPECT_EQ(0, p->m_pChars[p->m_nLength]);
        // The object slot passes the object's own text and length.
        TRef<IWideString> pFromObject;
        m_pConverter->ToWide(pFromObject.Receive(), c.nCodePage, Narrow(c.bytes).Get());
        ASSERT_TRUE(pFromObject);
        EXPECT_EQ(Hex(c.expected), Hex(View(pFromObject)));
    }
}

struct NarrowCase {
    const char* szWhat;
    int32_t nCodePage;
    std::u16string_view text;
    std::string_view expected;
};

const NarrowCase kToNarrowCases[] = {
    {"UTF-8 e acute", 65001, u"\u00E9", "\xC3\xA9"sv},
    {"ANSI page is UTF-8", 0, u"\u20AC", "\xE2\x82\xAC"sv},
    {"UTF-8 pair", 65001, u"\xD83D\xDE00", "\xF0\x9F\x98\x80"sv},
    // A lone surrogate cannot be written in UTF-8: U+FFFD.
    {"UTF-8 lone surrogate", 65001, u"a\xD800", "a\xEF\xBF\xBD"sv},
    {"1251", 1251, u"\u041F\u0440\u0438", "\xCF\xF0\xE8"sv},
    {"1251 cannot hold e acute", 1251, u"\u00E9t\u00E9", "?t?"sv},
    {"1252", 1252, u"\u20AC\u00C4", "\x80\xC4"sv},
    {"1252 cannot hold Cyrillic or a pair", 1252, u"\u041F\xD83D\xDE00", "??"sv},
    {"866", 866, u"\u041F\u0440\u0438", "\x8F\xE0\xA8"sv},
    {"866 cannot hold the euro", 866, u"\u20AC1", "?1"sv},
    {"UTF-16BE", 1201, u"A\u20AC", "\0A\x20\xAC"sv},
    {"UTF-16LE", 1200, u"A", "A\0"sv},
    // Longer than three bytes per unit: a fixed 3 x N buffer would lose these.
    {"UTF-7 lone e acute needs five bytes", 65000, u"\u00E9", "+AOk-"sv},
    {"UTF-7 alternating text", 65000, u"\u00E9a\u00E9a", "+AOk-a+AOk-a"sv},
    {"UTF-32BE needs four bytes", 12001, u"<", "\0\0\0<"sv},
    {"unknown code page", 12345, u"abc", ""sv},
};

TEST_F(StringConverterTest, ToNarrowCharsEncodesEachCodePageWhole) {
    for (const NarrowCase& c : kToNarrowCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<INarrowString> p;
        m_pConverter->ToNarrowChars(p.Receive(), c.nCodePage, c.text.data(), int32_t(c.text.size()));
        ASSERT_TRUE(p);
        EXPECT_EQ(Hex(c.expected), Hex(View(p)));
        EXPECT_EQ(0, p->m_pChars[p->m_nLength]);
        TRef<INarrowString> pFromObject;
        m_pConverter->ToNarrow(pFromObject.Receive(), c.nCodePage, Wide(c.text).Get());
        ASSERT_TRUE(pFromObject);
        EXPECT_EQ(Hex(c.expected), Hex(View(pFromObject)));
    }
}

// The worst case of every page, repeated: the result is never cut short.
TEST_F(StringConverterTest, ToNarrowCharsBufferHoldsTheLongestForms) {
    const std::u16string_view rgUnits[] = {u"\u00E9", u"\xD800", u"\u20AC", u"+", u"\xD83D\xDE00", u"\xFFFF"};
    for (int32_t nPage : {0, 65001, 65000, 1200, 1201, 12000, 12001, 65500, 65501, 1251, 1252, 866}) {
        for (std::u16string_view unit : rgUnits) {
            for (int32_t nRepeat : {1, 2, 3, 50}) {
                std::u16string text;
                for (int32_t i = 0; i < nRepeat; ++i) {
                    text += unit;
                    if (i % 2) text += u"a";
                }
                SCOPED_TRACE(testing::Message() << "code page " << nPage << ", text " << Hex(text));
                const int32_t nWhole =
                    CCodePages::FromUtf16(nPage, text.data(), int32_t(text.size()), nullptr, 0);
                ASSERT_GT(nWhole, 0);
                TRef<INarrowString> p;
                m_pConverter->ToNarrowChars(p.Receive(), nPage, text.data(), int32_t(text.size()));
                ASSERT_TRUE(p);
                EXPECT_EQ(nWhole, p->m_nLength);
            }
        }
    }
}

TEST_F(StringConverterTest, RoundTripsThroughCodePages) {
    struct Trip {
        int32_t nCodePage;
        std::u16string_view text;
    };
    const Trip rgTrips[] = {
        {65001, u"caf\u00E9 \u041F\u0440\u0438\u0432\u0435\u0442 \u65E5\u672C \xD83D\xDE00"},
        {65000, u"1 + 1 = \u00E9\u20AC \xD83D\xDE00 ~\\"},
        {1201, u"\u00E9\xD83D\xDE00"},
        {1251, u"\u041F\u0440\u0438\u0432\u0435\u0442, \u0401\u0451!"},
        {1252, u"\u00C4rger \u20AC \u0152uvre"},
        {866, u"\u041F\u0440\u0438\u0432\u0435\u0442 \u2554\u2557"},
    };
    for (const Trip& t : rgTrips) {
        SCOPED_TRACE(t.nCodePage);
        TRef<INarrowString> pNarrow;
        m_pConverter->ToNarrowChars(pNarrow.Receive(), t.nCodePage, t.text.data(), int32_t(t.text.size()));
        ASSERT_TRUE(pNarrow);
        TRef<IWideString> pBack;
        m_pConverter->ToWide(pBack.Receive(), t.nCodePage, pNarrow.Get());
        ASSERT_TRUE(pBack);
        EXPECT_EQ(Hex(t.text), Hex(View(pBack)));
    }
}

TEST_F(StringConverterTest, EmptyInputs) {
    // Length 0 to wide: the constructor's cached empty string.
    TRef<IWideString> pCachedWide;
    m_pConstructor->EmptyWide(pCachedWide.Receive());
    TRef<IWideString> pWide;
    m_pConverter->ToWideChars(pWide.Receive(), 65001, "abc", 0);
    EXPECT_EQ(pCachedWide.Get(), pWide.Get());
    m_pConverter->ToWideChars(pWide.Receive(), 65001, "", -1);
    EXPECT_EQ(pCachedWide.Get(), pWide.Get());

    // Length 0 to narrow: a new string of length 0, not the cached one.
    TRef<INarrowString> pCachedNarrow;
    m_pConstructor->EmptyNarrow(pCachedNarrow.Receive());
    TRef<INarrowString> pNarrow;
    m_pConverter->ToNarrowChars(pNarrow.Receive(), 65001, u"abc", 0);
    ASSERT_TRUE(pNarrow);
    EXPECT_EQ(0, pNarrow->m_nLength);
    EXPECT_EQ(0, pNarrow->m_pChars[0]);
    EXPECT_NE(pCachedNarrow.Get(), pNarrow.Get());

    // The case slots give the cached empty strings.
    TRef<INarrowString> pLower;
    m_pConverter->ToLowerChars(pLower.Receive(), "ABC", 0);
    EXPECT_EQ(pCachedNarrow.Get(), pLower.Get());
    TRef<IWideString> pUpper;
    m_pConverter->ToUpperWChars(pUpper.Receive(), u"", -1);
    EXPECT_EQ(pCachedWide.Get(), pUpper.Get());
}

TEST_F(StringConverterTest, NegativeLengthStopsAtTheFirstNul) {
    TRef<IWideString> pWide;
    m_pConverter->ToWideChars(pWide.Receive(), 65001, "ab\0cd", -1);
    ASSERT_TRUE(pWide);
    EXPECT_EQ(Hex(u"ab"), Hex(View(pWide)));
    TRef<INarrowString> pNarrow;
    m_pConverter->ToNarrowChars(pNarrow.Receive(), 65001, u"\u00E9\0x", -1);
    ASSERT_TRUE(pNarrow);
    EXPECT_EQ(Hex("\xC3\xA9"sv), Hex(View(pNarrow)));
    m_pConverter->ToUpperChars(pNarrow.Receive(), "ab\0cd", -1);
    ASSERT_TRUE(pNarrow);
    EXPECT_EQ("AB", View(pNarrow));
    m_pConverter->ToLowerWChars(pWide.Receive(), u"AB\0CD", -1);
    ASSERT_TRUE(pWide);
    EXPECT_EQ(Hex(u"ab"), Hex(View(pWide)));
}

struct LeadCase {
    int32_t nCodePage;
    uint8_t nByte;
    int32_t nExpected;
};

TEST_F(StringConverterTest, IsNonLeadByte) {
    const LeadCase rgCases[] = {
        {65001, 0x41, 0}, {65001, 0xA9, 1}, {65001, 0xC3, 0}, {65001, 0x80, 1}, {65001, 0xBF, 1},
        {65001, 0xC0, 0}, {65001, 0xF4, 0}, {65001, 0xFF, 0},
        // Code page 0 is UTF-8 here.
        {0, 0xA9, 1}, {0, 0xC3, 0},
    };
    for (const LeadCase& c : rgCases) {
        SCOPED_TRACE(testing::Message() << "code page " << c.nCodePage << ", byte " << int(c.nByte));
        EXPECT_EQ(c.nExpected, m_pConverter->IsNonLeadByte(c.nCodePage, c.nByte));
    }
    // No byte begins a multi-byte character in a single-byte page.
    for (int32_t b = 0; b < 256; ++b) {
        EXPECT_EQ(1, m_pConverter->IsNonLeadByte(1252, uint8_t(b))) << b;
        EXPECT_EQ(1, m_pConverter->IsNonLeadByte(1251, uint8_t(b))) << b;
    }
    if (CCodePages::IsSupported(932)) {
        EXPECT_EQ(0, m_pConverter->IsNonLeadByte(932, 0x82));  // lead byte
        EXPECT_EQ(1, m_pConverter->IsNonLeadByte(932, 0x41));  // ASCII
        EXPECT_EQ(1, m_pConverter->IsNonLeadByte(932, 0xB1));  // half-width katakana
    }
}

TEST_F(StringConverterTest, CaseMapping) {
    // Narrow case is ASCII only: the 1252 byte of A diaeresis stays.
    TRef<INarrowString> pNarrow;
    m_pConverter->ToLowerChars(pNarrow.Receive(), "AbD-\xC4", -1);
    ASSERT_TRUE(pNarrow);
    EXPECT_EQ(Hex("abd-\xC4"sv), Hex(View(pNarrow)));
    m_pConverter->ToUpperChars(pNarrow.Receive(), "aBz{\xE4", 5);
    ASSERT_TRUE(pNarrow);
    EXPECT_EQ(Hex("ABZ{\xE4"sv), Hex(View(pNarrow)));
    m_pConverter->ToLower(pNarrow.Receive(), Narrow("Q\0R"sv).Get());
    ASSERT_TRUE(pNarrow);
    EXPECT_EQ(Hex("q\0r"sv), Hex(View(pNarrow)));
    m_pConverter->ToUpper(pNarrow.Receive(), Narrow("xy").Get());
    ASSERT_TRUE(pNarrow);
    EXPECT_EQ("XY", View(pNarrow));

    // Wide case maps letters beyond ASCII.
    TRef<IWideString> pWide;
    m_pConverter->ToLowerWChars(pWide.Receive(), u"\u00C4B", -1);
    ASSERT_TRUE(pWide);
    EXPECT_EQ(Hex(u"\u00E4b"), Hex(View(pWide)));
    m_pConverter->ToUpperWChars(pWide.Receive(), u"\u043F\u0440\u0438\u03B1\u00E9", 5);
    ASSERT_TRUE(pWide);
    EXPECT_EQ(Hex(u"\u041F\u0420\u0418\u0391\u00C9"), Hex(View(pWide)));
    m_pConverter->ToLowerW(pWide.Receive(), Wide(u"\u0401\0Z"sv).Get());
    ASSERT_TRUE(pWide);
    EXPECT_EQ(Hex(u"\u0451\0z"sv), Hex(View(pWide)));
    m_pConverter->ToUpperW(pWide.Receive(), Wide(u"\u0105\xD83D\xDE00").Get());
    ASSERT_TRUE(pWide);
    EXPECT_EQ(Hex(u"\u0104\xD83D\xDE00"), Hex(View(pWide)));
}

// Every slot given a null object or pointer gives null, also over an old value of the out slot.
TEST_F(StringConverterTest, NullInputsGiveNull) {
    IOrlimStringConverter* p = m_pConverter.Get();
    struct NullCase {
        const char* szWhat;
        bool (*pfnRun)(IOrlimStringConverter*);
    };
    // Each case starts from a non-null garbage pointer in the out slot and checks that it was
    // cleared; the slot must not release it, since the caller owns no reference there.
    static IObject* const kGarbage = reinterpret_cast<IObject*>(uintptr_t(0x10));
    const NullCase rgCases[] = {
        {"ToWide", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<IWideString*>(kGarbage);
             c->ToWide(&pOut, 65001, nullptr);
             return pOut == nullptr;
         }},
        {"ToWideChars", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<IWideString*>(kGarbage);
             c->ToWideChars(&pOut, 65001, nullptr, 3);
             return pOut == nullptr;
         }},
        {"ToNarrow", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<INarrowString*>(kGarbage);
             c->ToNarrow(&pOut, 65001, nullptr);
             return pOut == nullptr;
         }},
        {"ToNarrowChars", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<INarrowString*>(kGarbage);
             c->ToNarrowChars(&pOut, 65001, nullptr, -1);
             return pOut == nullptr;
         }},
        {"ToLower", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<INarrowString*>(kGarbage);
             c->ToLower(&pOut, nullptr);
             return pOut == nullptr;
         }},
        {"ToUpper", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<INarrowString*>(kGarbage);
             c->ToUpper(&pOut, nullptr);
             return pOut == nullptr;
         }},
        {"ToLowerW", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<IWideString*>(kGarbage);
             c->ToLowerW(&pOut, nullptr);
             return pOut == nullptr;
         }},
        {"ToUpperW", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<IWideString*>(kGarbage);
             c->ToUpperW(&pOut, nullptr);
             return pOut == nullptr;
         }},
        {"ToLowerChars", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<INarrowString*>(kGarbage);
             c->ToLowerChars(&pOut, nullptr, 0);
             return pOut == nullptr;
         }},
        {"ToUpperChars", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<INarrowString*>(kGarbage);
             c->ToUpperChars(&pOut, nullptr, 2);
             return pOut == nullptr;
         }},
        {"ToLowerWChars", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<IWideString*>(kGarbage);
             c->ToLowerWChars(&pOut, nullptr, -1);
             return pOut == nullptr;
         }},
        {"ToUpperWChars", [](IOrlimStringConverter* c) {
             auto* pOut = reinterpret_cast<IWideString*>(kGarbage);
             c->ToUpperWChars(&pOut, nullptr, 1);
             return pOut == nullptr;
         }},
    };
    for (const NullCase& c : rgCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_TRUE(c.pfnRun(p));
    }
}

// No shared state: many threads convert at once and each gets its own right answer.
TEST_F(StringConverterTest, ConvertsOnManyThreadsAtOnce) {
    std::atomic<int32_t> nWrong{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &nWrong] {
            const int32_t nPage = (t % 2) ? 1251 : 65001;
            const std::u16string_view text = u"\u041F\u0440\u0438\u0432\u0435\u0442";
            for (int32_t i = 0; i < 500; ++i) {
                TRef<INarrowString> pNarrow;
                m_pConverter->ToNarrowChars(pNarrow.Receive(), nPage, text.data(), int32_t(text.size()));
                TRef<IWideString> pBack;
                m_pConverter->ToWide(pBack.Receive(), nPage, pNarrow.Get());
                if (!pBack || View(pBack) != text) nWrong.fetch_add(1);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, nWrong.load());
}

}  // namespace

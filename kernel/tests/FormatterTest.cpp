// FormatterTest.cpp: the string builder (storage, insertion, appenders) and its formatter.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/StringObjects.h"
#include "kernel/Formatter.h"
#include "kernel/NumberText.h"
#include "kernel/ObjectBase.h"
#include "kernel/ITickListener.h"
#include "kernel/StringBuilder.h"
#include "kernel/tests/KernelFixture.h"

namespace {

std::u16string Text(CStringBuilder& b) { return std::u16string(b.GetCString(), size_t(b.GetLength())); }

TRef<IWideString> MakeWide(const char16_t* pText) {
    const int32_t n = WideStrLen(pText);
    CWideString* p = CWideString::Create(n);
    if (!p) return {};
    std::memcpy(p->WritableChars(), pText, size_t(n) * sizeof(char16_t));
    return TRef<IWideString>(static_cast<IWideString*>(p));
}

TRef<INarrowString> MakeNarrow(const char* pText) {
    const int32_t n = StrLen(pText);
    CNarrowString* p = CNarrowString::Create(n);
    if (!p) return {};
    std::memcpy(p->WritableChars(), pText, size_t(n));
    return TRef<INarrowString>(static_cast<INarrowString*>(p));
}

// An object that is no string at all, for "%$".
class CPlainObject final : public TObject<ITickListener> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_TickListener || nId == IID_Object ? Iface<ITickListener>() : nullptr;
    }
    void OnTick() override {}
};

std::u16string Repeat(char16_t ch, size_t n) { return std::u16string(n, ch); }

struct FormatCase {
    const char* szWhat;
    std::function<int32_t(CStringBuilder&)> fnFormat;  // runs the directive(s); returns the count
    std::u16string sExpected;
    int32_t nExpectedCount;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Formatter directives

TEST(FormatterTest, IntegerDirectives) {
    const FormatCase kCases[] = {
        {"width, left, zero pad", [](CStringBuilder& b) { return b.Format(u"%5d|%-5d|%05d", 42, 42, 42); },
         u"   42|42   |00042", 3},
        {"plus", [](CStringBuilder& b) { return b.Format(u"%+d", 7); }, u"+7", 1},
        {"space", [](CStringBuilder& b) { return b.Format(u"% d", 7); }, u" 7", 1},
        {"plus on a negative number shows the minus", [](CStringBuilder& b) { return b.Format(u"%+d", -7); },
         u"-7", 1},
        // The padding follows the sign: "-" then zeros (or spaces) then the digits.
        {"negative zero-padded", [](CStringBuilder& b) { return b.Format(u"%05d", -42); }, u"-0042", 1},
        {"negative space-padded", [](CStringBuilder& b) { return b.Format(u"%6i", -42); }, u"-   42", 1},
        {"left wins over zero pad", [](CStringBuilder& b) { return b.Format(u"%-05d|", 42); }, u"42   |", 1},
        {"smallest int32", [](CStringBuilder& b) { return b.Format(u"%d", INT32_MIN); }, u"-2147483648", 1},
        {"hex, octal, binary", [](CStringBuilder& b) {
             return b.Format(u"%x %X %llx %o %b", 255u, 255u, 0x100000000ull, 8u, 5u);
         }, u"ff FF 100000000 10 101", 5},
        {"smallest int64 with lli", [](CStringBuilder& b) { return b.Format(u"%lli", INT64_MIN); },
         u"-9223372036854775808", 1},
        {"largest uint64", [](CStringBuilder& b) { return b.Format(u"%llu", UINT64_MAX); },
         u"18446744073709551615", 1},
        {"llX upper-case", [](CStringBuilder& b) { return b.Format(u"%llX", 0xDEADBEEFCAFEull); }, u"DEADBEEFCAFE", 1},
        {"llx zero-padded", [](CStringBuilder& b) { return b.Format(u"%016llx", 0xABCull); }, u"0000000000000abc", 1},
        // "l" alone does not select 64 bits: %ld reads an int.
        {"ld reads 32 bits", [](CStringBuilder& b) { return b.Format(u"%ld|%d", -5, 6); }, u"-5|6", 2},
        {"h, hh and t are ignored", [](CStringBuilder& b) { return b.Format(u"%hd %hhd %td", 1, 2, 3); }, u"1 2 3", 3},
        {"unsigned reads the bits of a negative int", [](CStringBuilder& b) { return b.Format(u"%u", -1); },
         u"4294967295", 1},
        {"plain text around directives", [](CStringBuilder& b) { return b.Format(u"abc%ddef", 1); }, u"abc1def", 1},
    };
    for (const FormatCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStringBuilder b;
        EXPECT_EQ(c.nExpectedCount, c.fnFormat(b));
        EXPECT_EQ(c.sExpected, Text(b));
    }
}

TEST(FormatterTest, TextCharAndDoubleDirectives) {
    const FormatCase kCases[] = {
        {"narrow and wide text", [](CStringBuilder& b) { return b.Format(u"%s and %ls", "a", u"b"); }, u"a and b", 2},
        {"padded right", [](CStringBuilder& b) { return b.Format(u"%5s", "ab"); }, u"   ab", 1},
        {"padded left", [](CStringBuilder& b) { return b.Format(u"%-5s|", "ab"); }, u"ab   |", 1},
        {"wide padded", [](CStringBuilder& b) { return b.Format(u"%4ls|%-4ls|", u"x", u"y"); }, u"   x|y   |", 2},
        // Text is never zero-padded.
        {"zero flag ignored for text", [](CStringBuilder& b) { return b.Format(u"%05s", "ab"); }, u"   ab", 1},
        {"null narrow text is empty", [](CStringBuilder& b) { return b.Format(u"[%s]", static_cast<const char*>(nullptr)); },
         u"[]", 1},
        {"null wide text is padded", [](CStringBuilder& b) {
             return b.Format(u"[%3ls]", static_cast<const char16_t*>(nullptr));
         }, u"[   ]", 1},
        // "ll" selects only the 64-bit integers: %lls is narrow text.
        {"lls is narrow", [](CStringBuilder& b) { return b.Format(u"%lls", "n"); }, u"n", 1},
        {"UTF-8 narrow text", [](CStringBuilder& b) { return b.Format(u"%s", "\xC3\xA9t\xC3\xA9"); }, u"\u00E9t\u00E9", 1},
        {"UTF-8 narrow text padded by characters", [](CStringBuilder& b) { return b.Format(u"%4s", "\xC3\xA9"); },
         u"   \u00E9", 1},
        {"narrow char", [](CStringBuilder& b) { return b.Format(u"%c", 'A'); }, u"A", 1},
        {"narrow char is sign-widened", [](CStringBuilder& b) { return b.Format(u"%c", '\xE9'); }, u"\uFFE9", 1},
        {"wide char", [](CStringBuilder& b) { return b.Format(u"%lc", u'\u0416'); }, u"\u0416", 1},
        {"char ignores width", [](CStringBuilder& b) { return b.Format(u"%5c|", 'x'); }, u"x|", 1},
        {"f with fraction", [](CStringBuilder& b) { return b.Format(u"%f", 1.05); }, u"1.05000", 1},
        {"f negative below one", [](CStringBuilder& b) { return b.Format(u"%f", -0.5); }, u"-0.50000", 1},
        {"f whole", [](CStringBuilder& b) { return b.Format(u"%f", 3.0); }, u"3.00000", 1},
        {"f ignores width", [](CStringBuilder& b) { return b.Format(u"%10f", 2.25); }, u"2.25000", 1},
        // Beyond the 32-bit range the integer part is still written whole.
        {"f large", [](CStringBuilder& b) { return b.Format(u"%f", 5e9); }, u"5000000000.00000", 1},
        {"f huge", [](CStringBuilder& b) { return b.Format(u"%f", -1e20); }, u"-100000000000000000000.00000", 1},
        {"f infinity", [](CStringBuilder& b) { return b.Format(u"%f", -HUGE_VAL); }, u"-inf", 1},
        {"f nan", [](CStringBuilder& b) { return b.Format(u"%f", std::nan("")); }, u"nan", 1},
    };
    for (const FormatCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStringBuilder b;
        EXPECT_EQ(c.nExpectedCount, c.fnFormat(b));
        EXPECT_EQ(c.sExpected, Text(b));
    }
}

TEST(FormatterTest, PercentUnknownAndCutOffDirectives) {
    const FormatCase kCases[] = {
        {"percent", [](CStringBuilder& b) { return b.Format(u"100%%"); }, u"100%", 1},
        {"unknown conversion dropped", [](CStringBuilder& b) { return b.Format(u"%q"); }, u"", 0},
        // An unknown directive consumes no argument: the next one still reads 3.
        {"unknown consumes nothing", [](CStringBuilder& b) { return b.Format(u"%-5q%d", 3); }, u"3", 1},
        {"lone percent at the end", [](CStringBuilder& b) { return b.Format(u"a%"); }, u"a", 0},
        {"flags and width cut off", [](CStringBuilder& b) { return b.Format(u"a%-5"); }, u"a", 0},
        {"length cut off", [](CStringBuilder& b) { return b.Format(u"a%ll"); }, u"a", 0},
        // Ten width digits are the most; the eleventh ends the directive and is dropped with it.
        {"eleventh width digit", [](CStringBuilder& b) { return b.Format(u"%12345678901d|%d", 7); }, u"d|7", 1},
        {"empty format", [](CStringBuilder& b) { return b.Format(u""); }, u"", 0},
        {"null format", [](CStringBuilder& b) { return b.Format(nullptr); }, u"", 0},
    };
    for (const FormatCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStringBuilder b;
        EXPECT_EQ(c.nExpectedCount, c.fnFormat(b));
        EXPECT_EQ(c.sExpected, Text(b));
    }
}

// A number field wider than the 128-unit conversion buffer is cut to the buffer: 127 units, never
// a write past it.
TEST(FormatterTest, WideNumberFieldIsCutToTheBuffer) {
    struct WideCase {
        const char* szWhat;
        const char16_t* pszFormat;
        std::u16string sExpected;
    };
    const WideCase kCases[] = {
        {"right-aligned", u"%200d", Repeat(u' ', 125) + u"42"},
        {"left-aligned", u"%-200d|", u"42" + Repeat(u' ', 125) + u"|"},
        {"zero-padded", u"%0200d", Repeat(u'0', 125) + u"42"},
        {"at the 32-bit limit", u"%2147483647d", Repeat(u' ', 125) + u"42"},
        // Ten digits above INT32_MAX saturate instead of wrapping to a negative width.
        {"above the 32-bit limit", u"%9999999999d", Repeat(u' ', 125) + u"42"},
        {"exactly the buffer", u"%127d", Repeat(u' ', 125) + u"42"},
        {"one below the buffer", u"%126d", Repeat(u' ', 124) + u"42"},
    };
    for (const WideCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStringBuilder b;
        EXPECT_EQ(1, b.Format(c.pszFormat, 42));
        EXPECT_EQ(c.sExpected, Text(b));
    }
    // Text directives have no conversion buffer: their padding is whole.
    CStringBuilder b;
    b.Format(u"%300s", "x");
    EXPECT_EQ(300, b.GetLength());
}

TEST(FormatterTest, FixedBufferIsNeverOverrun) {
    // A 16-unit builder inside a larger array: the units after it must stay untouched.
    char16_t rgBuffer[20];
    for (char16_t& ch : rgBuffer) ch = u'#';
    CStringBuilder b;
    b.Init(nullptr, rgBuffer, 16);
    EXPECT_EQ(1, b.Format(u"%200d", -42));
    EXPECT_EQ(15, b.GetLength());
    // The 127-unit field "-", 124 spaces, "42" keeps its first 15 units.
    EXPECT_EQ(std::u16string(u"-") + Repeat(u' ', 14), Text(b));
    EXPECT_EQ(0, rgBuffer[15]);
    for (int i = 16; i < 20; ++i) EXPECT_EQ(u'#', rgBuffer[i]) << i;

    b.Format(u"%s|%ls|%d", "abcdefghij", u"klmnopqrstu", 12345);
    EXPECT_EQ(15, b.GetLength());
    EXPECT_EQ(u"abcdefghij|klmn", Text(b));
    for (int i = 16; i < 20; ++i) EXPECT_EQ(u'#', rgBuffer[i]) << i;
}

TEST(FormatterTest, ObjectDirectives) {
    TRef<IWideString> pWide = MakeWide(u"hello");
    TRef<IWideString> pX = MakeWide(u"x");
    TRef<INarrowString> pNarrow = MakeNarrow("abc");
    ASSERT_TRUE(pWide && pX && pNarrow);
    CPlainObject* pPlainRaw = new CPlainObject();
    TRef<ITickListener> pPlain(pPlainRaw);

    const FormatCase kCases[] = {
        {"narrow object", [&](CStringBuilder& b) { return b.Format(u"%S", pNarrow.Get()); }, u"abc", 1},
        {"wide object", [&](CStringBuilder& b) { return b.Format(u"%lS", pWide.Get()); }, u"hello", 1},
        // With S the width is the number of characters taken from the start.
        {"wide object, width cuts", [&](CStringBuilder& b) { return b.Format(u"%2lS", pWide.Get()); }, u"he", 1},
        {"wide object, width beyond", [&](CStringBuilder& b) { return b.Format(u"%9lS|", pWide.Get()); }, u"hello|", 1},
        {"narrow object, width cuts", [&](CStringBuilder& b) { return b.Format(u"%2S", pNarrow.Get()); }, u"ab", 1},
        {"null wide object", [&](CStringBuilder& b) { return b.Format(u"[%lS]", static_cast<IWideString*>(nullptr)); },
         u"[]", 1},
        {"object text of a wide string", [&](CStringBuilder& b) { return b.Format(u"%$", static_cast<IObject*>(pX.Get())); },
         u"x", 1},
        {"object text of a narrow string",
         [&](CStringBuilder& b) { return b.Format(u"%$", static_cast<IObject*>(pNarrow.Get())); }, u"abc", 1},
        {"object text of another object",
         [&](CStringBuilder& b) { return b.Format(u"%$", static_cast<IObject*>(pPlain.Get())); }, u"(unknown)", 1},
        {"object text of null", [&](CStringBuilder& b) { return b.Format(u"%$", static_cast<IObject*>(nullptr)); },
         u"L(null)", 1},
    };
    for (const FormatCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStringBuilder b;
        EXPECT_EQ(c.nExpectedCount, c.fnFormat(b));
        EXPECT_EQ(c.sExpected, Text(b));
    }
}

TEST(FormatterTest, FormatResetsAndAppendFormatAppends) {
    CStringBuilder b(u"old", -1);
    EXPECT_EQ(1, b.Format(u"%d", 1));
    EXPECT_EQ(u"1", Text(b));
    b.AppendFormat(u"-%d", 2).AppendFormat(u"-%d", 3);
    EXPECT_EQ(u"1-2-3", Text(b));

    CStringBuilder list;
    list.AppendFormatSeparated(u", ", u"%d", 1);
    EXPECT_EQ(u"1", Text(list));
    list.AppendFormatSeparated(u", ", u"%d", 2);
    EXPECT_EQ(u"1, 2", Text(list));
}

// ---------------------------------------------------------------------------------------------
// Builder storage and insertion

TEST(FormatterTest, FixedBufferCutsAtCapacityMinusOne) {
    struct CutCase {
        const char* szWhat;
        int32_t nPos;
        const char16_t* pszInsert;
        std::u16string sExpected;
    };
    const CutCase kCases[] = {
        {"append cut", 6, u"XYZ", u"abcdefX"},
        {"insert in the middle pushes the tail out", 2, u"XYZ", u"abXYZcd"},
        {"insert at the front", 0, u"XY", u"XYabcde"},
        {"insert longer than the room", 1, u"0123456789", u"a012345"},
        {"past the end does nothing", 7, u"X", u"abcdef"},
        {"negative position does nothing", -1, u"X", u"abcdef"},
    };
    for (const CutCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        char16_t rgBuffer[10];
        for (char16_t& ch : rgBuffer) ch = u'#';
        CStringBuilder b;
        b.Init(nullptr, rgBuffer, 8);
        EXPECT_FALSE(b.IsGrowable());
        b.Append(u"abcdef");
        b.Insert(c.nPos, c.pszInsert, -1);
        EXPECT_EQ(c.sExpected, Text(b));
        EXPECT_LE(b.GetLength(), 7);
        EXPECT_EQ(u'#', rgBuffer[8]);
        EXPECT_EQ(u'#', rgBuffer[9]);
    }
}

TEST(FormatterTest, FixedBufferAppendCharAndSpacesStopAtCapacity) {
    char16_t rgBuffer[6];
    for (char16_t& ch : rgBuffer) ch = u'#';
    CStringBuilder b;
    b.Init(nullptr, rgBuffer, 4);
    for (int i = 0; i < 10; ++i) b.AppendChar(u'a');
    EXPECT_EQ(u"aaa", Text(b));
    b.Clear();
    b.AppendSpaces(100);
    EXPECT_EQ(u"   ", Text(b));
    EXPECT_EQ(u'#', rgBuffer[4]);
    EXPECT_EQ(u'#', rgBuffer[5]);
    // A builder over no buffer at all holds nothing and writes nothing.
    CStringBuilder empty;
    empty.Init(nullptr, rgBuffer, 0);
    empty.Append(u"x");
    EXPECT_EQ(0, empty.GetLength());
    EXPECT_EQ(u"", std::u16string(empty.GetCString()));
}

TEST(FormatterTest, GrowableBuilderGrowsInStepsOf128) {
    CStringBuilder b;
    EXPECT_EQ(nullptr, b.GetChars());
    EXPECT_EQ(0, b.GetCapacity());
    EXPECT_EQ(u"", std::u16string(b.GetCString()));
    b.AppendSpaces(127);
    EXPECT_EQ(128, b.GetCapacity());
    b.AppendChar(u'x');
    EXPECT_EQ(256, b.GetCapacity());
    EXPECT_EQ(128, b.GetLength());
    EXPECT_EQ(u'x', b.GetCString()[127]);
    EXPECT_EQ(0, b.GetCString()[128]);

    CStringBuilder reserved(1000);
    EXPECT_EQ(1000, reserved.GetCapacity());
    EXPECT_EQ(0, reserved.GetLength());
}

TEST(FormatterTest, InsertingOwnTextIsSafe) {
    // The source lies inside the builder's own buffer while the buffer grows or the tail moves.
    CStringBuilder b;
    for (int i = 0; i < 120; ++i) b.AppendChar(char16_t(u'a' + i % 26));
    const std::u16string sBefore = Text(b);
    b.Append(b.GetChars(), 60);  // grows past 128
    EXPECT_EQ(sBefore + sBefore.substr(0, 60), Text(b));

    CStringBuilder c(u"abcdef", -1);
    c.Insert(1, c.GetChars() + 3, 3);
    EXPECT_EQ(u"adefbcdef", Text(c));
    c.AppendBuilder(c);
    EXPECT_EQ(u"adefbcdefadefbcdef", Text(c));
    c.Assign(c.GetChars() + 4, 3);
    EXPECT_EQ(u"bcd", Text(c));
}

TEST(FormatterTest, CopyAssignAndAppendBuilder) {
    CStringBuilder a(u"hello", -1);
    CStringBuilder b(a);
    b.Append(u"!");
    EXPECT_EQ(u"hello", Text(a));
    EXPECT_EQ(u"hello!", Text(b));
    a = b;
    EXPECT_EQ(u"hello!", Text(a));
    a = a;
    EXPECT_EQ(u"hello!", Text(a));
    a = u"new";
    EXPECT_EQ(u"new", Text(a));
    a = static_cast<const char16_t*>(nullptr);
    EXPECT_EQ(u"", Text(a));

    struct PartCase {
        const char* szWhat;
        int32_t nStart, nLength;
        std::u16string sExpected;
    };
    const PartCase kCases[] = {
        {"middle", 1, 3, u"ell"},
        {"to the end", 2, -1, u"llo!"},
        {"length past the end is limited", 4, 100, u"o!"},
        {"start at the end", 6, -1, u""},
        {"start past the end", 7, -1, u""},
    };
    for (const PartCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStringBuilder out;
        out.AppendBuilder(b, c.nStart, c.nLength);
        EXPECT_EQ(c.sExpected, Text(out));
    }
}

TEST(FormatterTest, StringObjectAppenders) {
    TRef<IWideString> pWide = MakeWide(u"hello");
    TRef<INarrowString> pNarrow = MakeNarrow("world");
    ASSERT_TRUE(pWide && pNarrow);
    struct PartCase {
        const char* szWhat;
        int32_t nStart, nLength;
        std::u16string sWide, sNarrow;
    };
    // A narrow length of 0 means "to the end", a wide one appends nothing.
    const PartCase kCases[] = {
        {"middle", 1, 3, u"ell", u"orl"},
        {"to the end", 2, -1, u"llo", u"rld"},
        {"zero length", 1, 0, u"", u"orld"},
        {"length past the end", 3, 50, u"lo", u"ld"},
        {"start past the end", 9, -1, u"", u""},
    };
    for (const PartCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStringBuilder w;
        w.AppendString(pWide.Get(), c.nStart, c.nLength);
        EXPECT_EQ(c.sWide, Text(w));
        CStringBuilder n;
        n.AppendNarrowString(pNarrow.Get(), c.nStart, c.nLength);
        EXPECT_EQ(c.sNarrow, Text(n));
    }
    CStringBuilder b(u"[]", -1);
    b.InsertString(1, pWide.Get(), 0, 2);
    EXPECT_EQ(u"[he]", Text(b));
    b.AppendString(nullptr);
    b.AppendNarrowString(nullptr);
    EXPECT_EQ(u"[he]", Text(b));
}

TEST(FormatterTest, CharacterAndPaddingAppenders) {
    CStringBuilder b;
    b.AppendNarrowChar('\x80');
    b.AppendNarrowChar('\xFF');
    b.AppendNarrowChar('A');
    EXPECT_EQ(u"\uFF80\uFFFFA", Text(b));

    struct PadCase {
        const char* szWhat;
        const char16_t* pszText;
        int32_t nWidth, nFlags;
        std::u16string sExpected;
    };
    const PadCase kCases[] = {
        {"right-aligned", u"ab", 5, 0, u"   ab"},
        {"left-aligned", u"ab", 5, EFormatFlags_Left, u"ab   "},
        {"zero pad is not used for text", u"ab", 4, EFormatFlags_ZeroPad, u"  ab"},
        {"wider text is not cut", u"abcdef", 3, 0, u"abcdef"},
        {"null counts as empty", nullptr, 2, 0, u"  "},
    };
    for (const PadCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStringBuilder p;
        p.AppendPadded(c.pszText, -1, c.nWidth, c.nFlags);
        EXPECT_EQ(c.sExpected, Text(p));
    }
}

TEST(FormatterTest, NarrowTextWithoutKernelDecodesUtf8) {
    // No kernel: code page 0 (UTF-8) is decoded locally, bad bytes as U+FFFD.
    ASSERT_EQ(nullptr, g_pServices);
    struct NarrowCase {
        const char* szWhat;
        const char* pszText;
        std::u16string sExpected;
    };
    const NarrowCase kCases[] = {
        {"ASCII", "abc", u"abc"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"invalid byte", "a\xFF" "b", u"a\uFFFDb"},
        {"truncated sequence", "\xE2\x82", u"\uFFFD\uFFFD"},
        {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
    };
    for (const NarrowCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CStringBuilder b;
        b.AppendNarrow(c.pszText);
        EXPECT_EQ(c.sExpected, Text(b));
    }
    CStringBuilder padded;
    padded.AppendNarrowPadded("\xC3\xA9", -1, 3, EFormatFlags_Left);
    EXPECT_EQ(u"\u00E9  ", Text(padded));
    padded.AppendNarrow(nullptr);
    EXPECT_EQ(3, padded.GetLength());
}

TEST(FormatterTest, NumberAppenders) {
    CStringBuilder b;
    b.AppendInt(-42, 6, 0);
    b.AppendChar(u'|');
    b.AppendInt64(INT64_MIN);
    b.AppendChar(u'|');
    b.AppendUInt(255, 16, 4, EFormatFlags_ZeroPad | EFormatFlags_LowerCase);
    b.AppendChar(u'|');
    b.AppendUInt64(5, 2);
    EXPECT_EQ(u"-   42|-9223372036854775808|00ff|101", Text(b));
}

TEST(FormatterTest, AppendDurationPicksTheUnit) {
    struct DurationCase {
        Time100ns t;
        std::u16string sExpected;
    };
    const DurationCase kCases[] = {
        {0, u"0 ms"},
        {599999999, u"59999 ms"},
        {600000000, u"60 secs"},
        {5999999999, u"599 secs"},
        {6000000000, u"10 mins"},
        {359999999999, u"599 mins"},
        {360000000000, u"10 hours"},
        // The longest spans need more than 32 bits of hours.
        {INT64_MAX, u"256204778 hours"},
    };
    for (const DurationCase& c : kCases) {
        SCOPED_TRACE(c.t);
        CStringBuilder b;
        b.AppendDuration(c.t);
        EXPECT_EQ(c.sExpected, Text(b));
    }
}

TEST(FormatterTest, InitWithStorageBlockGrowsThatBlock) {
    CMemoryBlock block;
    CStringBuilder b;
    b.Init(&block, nullptr, 0);
    EXPECT_TRUE(b.IsGrowable());
    b.Append(u"abc");
    EXPECT_EQ(u"abc", Text(b));
    EXPECT_EQ(reinterpret_cast<char16_t*>(block.m_pData), b.GetChars());
    EXPECT_EQ(256, block.m_nLength);  // 128 characters of two bytes
}

// ---------------------------------------------------------------------------------------------
// With a kernel: string objects and the converter come from the kernel.

class FormatterKernelTest : public KernelTest {};

TEST_F(FormatterKernelTest, ToStringMakesAWideStringObject) {
    CStringBuilder b;
    b.Format(u"%d-%ls", 7, u"x");
    TRef<IWideString> pString;
    b.ToString(pString.Receive());
    ASSERT_TRUE(pString);
    EXPECT_EQ(u"7-x", std::u16string(pString->m_pChars, size_t(pString->m_nLength)));

    CStringBuilder empty;
    TRef<IWideString> pEmpty;
    empty.ToString(pEmpty.Receive());
    ASSERT_TRUE(pEmpty);
    EXPECT_EQ(0, pEmpty->m_nLength);
}

TEST_F(FormatterKernelTest, NarrowTextThroughTheKernel) {
    CStringBuilder b;
    b.Format(u"%s|%S", "\xC3\xA9", MakeNarrow("\xE2\x82\xAC").Get());
    EXPECT_EQ(u"\u00E9|\u20AC", Text(b));
}

// StringRefTest.cpp: CWideStringRef and CNarrowStringRef (counting, assignment, comparison,
// concatenation) and the facades and wrappers over the string services.
#include <string>
#include <type_traits>

#include "core/IOrlimSmartArray.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"

namespace {

std::u16string Text(const TRef<IWideString>& p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>";
}
std::string Text(const TRef<INarrowString>& p) {
    return p ? std::string(p->m_pChars, size_t(p->m_nLength)) : "<null>";
}

// The references are what every component stores: a copy adds a reference, never a string.
static_assert(std::is_base_of_v<TRef<IWideString>, CWideStringRef>);
static_assert(std::is_base_of_v<TRef<INarrowString>, CNarrowStringRef>);
static_assert(!std::is_convertible_v<IWideString*, CWideStringRef>, "sharing a raw pointer must be explicit");

// A kernel per test; the count of live objects (the kernel's count) must be back where it was
// once every reference of the test is gone. The services and the cached empty strings are
// warmed first: they live as long as the kernel.
class StringRefTest : public KernelTest {
protected:
    void SetUp() override {
        CWideStringRef w;
        MakeEmptyWideString(w);
        CNarrowStringRef n;
        MakeEmptyNarrowString(n);
        m_nKernelRefs = m_Kernel.SettledRefCount();
    }
    void TearDown() override { EXPECT_EQ(m_nKernelRefs, m_Kernel.SettledRefCount()) << "objects leaked"; }
    int32_t m_nKernelRefs = 0;
};

TEST_F(StringRefTest, CopiesShareOneObjectAndCountIt) {
    CWideStringRef a(u"abc");
    ASSERT_TRUE(a);
    EXPECT_EQ(1, a->RefCount());
    {
        CWideStringRef b(a);
        CWideStringRef c;
        c = a;
        EXPECT_EQ(a.Get(), b.Get());
        EXPECT_EQ(a.Get(), c.Get());
        EXPECT_EQ(3, a->RefCount());
        CWideStringRef d(std::move(c));
        EXPECT_EQ(nullptr, c.Get());
        EXPECT_EQ(3, a->RefCount());
    }
    EXPECT_EQ(1, a->RefCount());
    a = a;  // self-assignment keeps the string alive
    EXPECT_EQ(1, a->RefCount());
    EXPECT_EQ(u"abc", Text(a));
}

TEST_F(StringRefTest, AssignAndAssignCStrTreatNullDifferently) {
    CWideStringRef s(u"old");
    s.Assign(nullptr, 3);
    EXPECT_EQ(nullptr, s.Get());
    s.AssignCStr(nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(0, s->m_nLength);
    s.Assign(u"abcdef", 3);
    EXPECT_EQ(u"abc", Text(s));
    CNarrowStringRef n("x");
    n.Assign(nullptr);
    EXPECT_EQ(nullptr, n.Get());
}

TEST_F(StringRefTest, AssignFromTheHeldStringsOwnCharacters) {
    CWideStringRef s(u"hello world");
    s.Assign(s->m_pChars + 6, -1);  // points into the string that is being replaced
    EXPECT_EQ(u"world", Text(s));
    EXPECT_EQ(1, s->RefCount());
}

TEST_F(StringRefTest, AReadOfANullReferenceIsTheEmptyText) {
    CWideStringRef w;
    EXPECT_EQ(0, w.Length());
    EXPECT_EQ(u'\0', w.Chars()[0]);
    CNarrowStringRef n;
    EXPECT_EQ(0, n.Length());
    EXPECT_EQ(0u, FirstNarrowChar(n));
    EXPECT_EQ(u'\0', FirstWideChar(w));
    EXPECT_EQ(0xE9u, FirstNarrowChar(CNarrowStringRef("\xE9x")));
}

struct RefCompareCase {
    const char* szWhat;
    const char16_t* pszThis;   // null: a null reference
    const char16_t* pszOther;  // null: a null object
    int32_t nSign;
};

const RefCompareCase kRefCompareCases[] = {
    {"both null", nullptr, nullptr, 0},
    {"null against a", nullptr, u"a", 1},
    {"a against null", u"a", nullptr, -1},
    {"a against b", u"a", u"b", -1},
    {"equal", u"abc", u"abc", 0},
    {"longer after", u"abc", u"ab", 1},
};

TEST_F(StringRefTest, CompareFollowsTheNullRulesThenTheTexts) {
    for (const RefCompareCase& c : kRefCompareCases) {
        SCOPED_TRACE(c.szWhat);
        CWideStringRef self;
        if (c.pszThis) self.AssignCStr(c.pszThis);
        CWideStringRef other;
        if (c.pszOther) other.AssignCStr(c.pszOther);
        const int32_t n = self.Compare(other.Get());
        EXPECT_EQ(c.nSign, n > 0 ? 1 : (n < 0 ? -1 : 0));
    }
}

TEST_F(StringRefTest, ConcatenationWithNullReferences) {
    CWideStringRef none;
    CWideStringRef abc(u"abc");
    CWideStringRef out;
    none.Concat(out, abc);
    EXPECT_EQ(u"abc", Text(out));
    // A null other gives the same object with one more reference.
    abc.Concat(out, none);
    EXPECT_EQ(abc.Get(), out.Get());
    EXPECT_EQ(2, abc->RefCount());
    abc.ConcatCStr(out, nullptr);
    EXPECT_EQ(abc.Get(), out.Get());
    abc.ConcatObject(out, nullptr);
    EXPECT_EQ(abc.Get(), out.Get());
    abc.ConcatChar(out, u'!');
    EXPECT_EQ(u"abc!", Text(out));
    abc.ConcatCStr(out, u"def");
    EXPECT_EQ(u"abcdef", Text(out));
    none.ConcatObject(out, nullptr);
    EXPECT_EQ(nullptr, out.Get());
}

TEST_F(StringRefTest, ConcatenatingIntoTheSourceReference) {
    CWideStringRef s(u"ab");
    s.ConcatCStr(s, u"cd");  // the result replaces the reference that supplied the text
    EXPECT_EQ(u"abcd", Text(s));
    s.Concat(s, s);
    EXPECT_EQ(u"abcdabcd", Text(s));
    EXPECT_EQ(1, s->RefCount());
}

TEST_F(StringRefTest, NumbersAreWrittenInDecimal) {
    CWideStringRef s(u"n=");
    CWideStringRef out;
    s.ConcatInt(out, -5);
    EXPECT_EQ(u"n=-5", Text(out));
    s.ConcatUInt(out, 4000000000u);
    EXPECT_EQ(u"n=4000000000", Text(out));
    s.ConcatInt64(out, -9000000000LL);
    EXPECT_EQ(u"n=-9000000000", Text(out));
    s.ConcatUInt64(out, 18446744073709551615ULL);
    EXPECT_EQ(u"n=18446744073709551615", Text(out));
    CNarrowStringRef n;
    IntToNarrowString(n, 42);
    EXPECT_EQ("42", Text(n));
    n.AssignInt64(-1);
    EXPECT_EQ("-1", Text(n));
    CWideStringRef w;
    w.AssignUInt(7);
    EXPECT_EQ(u"7", Text(w));
    CNarrowStringRef concat;
    ConcatNarrowStringInt(concat, CNarrowStringRef("v"), 12);
    EXPECT_EQ("v12", Text(concat));
}

TEST_F(StringRefTest, ComparisonWrappers) {
    CWideStringRef a(u"a");
    CWideStringRef b(u"b");
    EXPECT_TRUE(WideStringLessOrEqual(a, CWideStringRef(u"a").Get()));
    EXPECT_FALSE(WideStringLess(a, CWideStringRef(u"a").Get()));
    EXPECT_TRUE(WideStringLess(a, b.Get()));
    EXPECT_TRUE(WideStringEqualsChars(a, u"a"));
    EXPECT_FALSE(WideStringEqualsChars(a, u"ab"));
    EXPECT_TRUE(WideStringLessChars(a, u"ab"));
    EXPECT_FALSE(WideStringEquals(a, nullptr));  // a null object reads as the empty text
    CNarrowStringRef n("\xE9");
    // Narrow bytes are signed: 0xE9 is less than 'a'.
    EXPECT_TRUE(NarrowStringLessChars(n, "a"));
    EXPECT_TRUE(NarrowStringEqualsChars(CNarrowStringRef("x"), "x"));
    EXPECT_LT(CompareNarrowStrings("\xE9", -1, "a", -1), 0);
    EXPECT_GT(CompareWideStrings(u"\u00E9", -1, u"a", -1), 0);
    EXPECT_EQ(0, CompareWideStrings(nullptr, -1, u"", -1));
}

TEST_F(StringRefTest, FacadesPassTheirArgumentsToTheConstructor) {
    CWideStringRef s;
    GetWideSubstring(s, u"hello", -1, 1, 3);
    EXPECT_EQ(u"ell", Text(s));
    RemoveFromWideString(s, u"hello", -1, 1, 0);
    EXPECT_EQ(u"hello", Text(s));
    InsertIntoWideString(s, u"ac", -1, 1, u"b", -1);
    EXPECT_EQ(u"abc", Text(s));
    TrimWideString(s, u"  x  ", -1);
    EXPECT_EQ(u"x", Text(s));
    ReplaceInWideString(s, u"a-b-c", -1, u"-", -1, u"+", -1, true);
    EXPECT_EQ(u"a+b+c", Text(s));
    EXPECT_EQ(3, FindInWideString(u"abcabc", -1, u"abc", 1, -1));
    EXPECT_EQ(0, CompareWideStringAt(u"abc", -1, u"ab", -1, 0));
    FormatWideString(s, u"%d/%d", 1, 2);
    EXPECT_EQ(u"1/2", Text(s));
    CNarrowStringRef n;
    FormatNarrowString(n, "%s=%d", "k", 3);
    EXPECT_EQ("k=3", Text(n));
    TRef<IOrlimSmartArray> pParts;
    SplitWideString(pParts, u"a,b", -1, u',');
    JoinWideStrings(s, pParts.Get(), u';');
    EXPECT_EQ(u"a;b", Text(s));
}

TEST_F(StringRefTest, ConverterAndNumberFacades) {
    CNarrowStringRef n;
    WideToNarrowString(n, u"\u00E9t\u00E9", 65001, -1);
    EXPECT_EQ("\xC3\xA9t\xC3\xA9", Text(n));
    CWideStringRef w;
    WideFromNarrowRef(w, 65001, n);
    EXPECT_EQ(u"\u00E9t\u00E9", Text(w));
    ToUpperWideString(w, u"abc", -1);
    EXPECT_EQ(u"ABC", Text(w));
    ToLowerNarrowString(n, "MiX", -1);
    EXPECT_EQ("mix", Text(n));
    UIntToWideStringRadix(w, 255, 16);
    EXPECT_EQ(u"FF", Text(w));
    int32_t nStatus = 99;
    EXPECT_EQ(-12, ParseInt(u"-12", &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(0, ParseInt(u"x1", &nStatus));
    EXPECT_LT(nStatus, 0);
    EXPECT_EQ(255u, ParseIntegerRadix(u"ff", 16, &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(77, ParseWideInt(CWideStringRef(u"77")));
    EXPECT_EQ(123456789012LL, ParseNarrowInt64(CNarrowStringRef("123456789012")));
}

TEST_F(StringRefTest, ParseWrappersDetectTheRadix) {
    struct SCase {
        const char* szText;
        int64_t nValue;
    };
    // The wrappers parse as the number-text service does: the text decides the radix, so a leading
    // zero means octal, not a decimal with padding.
    const SCase kCases[] = {
        {"42", 42},
        {"010", 8},
        {"0x1F", 31},
        {"-017", -15},
        {"0", 0},
        {"abc", 0},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szText);
        const CNarrowStringRef narrow(c.szText);
        CWideStringRef wide;
        WideFromNarrowRef(wide, 65001, narrow);
        EXPECT_EQ(int32_t(c.nValue), ParseNarrowInt(narrow));
        EXPECT_EQ(int32_t(c.nValue), ParseWideInt(wide));
        EXPECT_EQ(c.nValue, ParseNarrowInt64(narrow));
        EXPECT_EQ(c.nValue, ParseWideInt64(wide));
        if (c.nValue >= 0) {
            EXPECT_EQ(uint32_t(c.nValue), ParseNarrowUInt(narrow));
            EXPECT_EQ(uint32_t(c.nValue), ParseWideUInt(wide));
            EXPECT_EQ(uint64_t(c.nValue), ParseNarrowUInt64(narrow));
            EXPECT_EQ(uint64_t(c.nValue), ParseWideUInt64(wide));
        }
    }
    // A null reference reads as 0.
    EXPECT_EQ(0, ParseNarrowInt(CNarrowStringRef()));
    EXPECT_EQ(0, ParseWideInt(CWideStringRef()));
}

// Before a kernel exists (and after it is gone) the facades have no service: string results are
// null and finders find nothing, without a crash; the inline comparisons still work.
TEST(StringRefWithoutKernelTest, FacadesGiveNullAndMinusOne) {
    ASSERT_EQ(nullptr, g_pServices);
    CWideStringRef s(u"abc");
    EXPECT_EQ(nullptr, s.Get());
    MakeWideStringFromChars(s, u"x", 1);
    EXPECT_EQ(nullptr, s.Get());
    EXPECT_EQ(-1, FindInWideString(u"abc", -1, u"b", 0, -1));
    EXPECT_EQ(-1, FindCharInNarrowString("abc", -1, 'b', 0));
    int32_t nStatus = 0;
    EXPECT_EQ(0, ParseInt(u"5", &nStatus));
    EXPECT_LT(nStatus, 0);
    EXPECT_LT(CompareWideStrings(u"a", -1, u"b", -1), 0);
    CWideStringRef out;
    s.ConcatCStr(out, u"x");
    EXPECT_EQ(nullptr, out.Get());
}

}  // namespace

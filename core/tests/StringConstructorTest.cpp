// StringConstructorTest.cpp: the string constructor's slots: creation, editing, search, trimming,
// splitting, replacing, text helpers, null and degenerate inputs, and the shared instance.
#include <atomic>
#include <climits>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartSimpleBank.h"
#include "core/IStream.h"
#include "core/StringConstructor.h"
#include "core/tests/CoreFixture.h"
#include "kernel/KernelBuiltins.h"
#include "kernel/StringRef.h"
#include "kernel/tests/TestText.h"

namespace {

std::string Text(INarrowString* p) { return p ? std::string(p->m_pChars, size_t(p->m_nLength)) : "<null>"; }

std::vector<std::u16string> Items(IOrlimSmartArray* pArray) {
    std::vector<std::u16string> items;
    if (!pArray) return items;
    for (int32_t i = 0; i < pArray->Count(); ++i) {
        TRef<IObject> p = pArray->At(i);
        items.push_back(TextOrNone(QueryAs<IWideString>(p.Get())));
    }
    return items;
}

// A kernel per test, with the constructor at hand. The cached empty strings and the comparator
// that SplitToBank asks for are made once before the kernel's count is taken, so the count after
// the test shows leaks only.
class StringConstructorTest : public CoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pCtor)) << "the string constructor is not bound";
        {
            TRef<IWideString> w;
            m_pCtor->EmptyWide(w.Receive());
            TRef<INarrowString> n;
            m_pCtor->EmptyNarrow(n.Receive());
            TRef<IObject> pComparator = TRef<IObject>::Adopt(CreateInstanceRaw(IID_OrlimUStringComparator, 0));
        }
        m_nKernelRefs = m_Kernel.SettledRefCount();
    }
    void TearDown() override {
        EXPECT_EQ(m_nKernelRefs, m_Kernel.SettledRefCount()) << "objects leaked";
    }

    TRef<IWideString> W(const char16_t* psz, int32_t n = -1) {
        TRef<IWideString> p;
        m_pCtor->CreateWide(p.Receive(), psz, n);
        return p;
    }

    TRef<IOrlimStringConstructor> m_pCtor;
    int32_t m_nKernelRefs = 0;
};

// ---- Substring, insert, remove ----------------------------------------------------------------

struct SubstringCase {
    const char* szWhat;
    const char16_t* pszText;
    int32_t nStart, nCount;
    const char16_t* pszExpected;
};

const SubstringCase kSubstringCases[] = {
    {"count beyond the end stops at the end", u"hello", 3, 10, u"lo"},
    {"start beyond the end gives empty", u"hello", 7, 2, u""},
    {"count -1 means to the end", u"hello", 1, -1, u"ello"},
    {"negative start clamps to 0", u"hello", -3, 2, u"he"},
    {"count 0 gives empty", u"hello", 2, 0, u""},
    {"whole text", u"hello", 0, 5, u"hello"},
};

TEST_F(StringConstructorTest, SubstringClampsStartAndCount) {
    for (const SubstringCase& c : kSubstringCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> p;
        m_pCtor->SubstringWide(p.Receive(), c.pszText, -1, c.nStart, c.nCount);
        EXPECT_EQ(std::u16string(c.pszExpected), TextOrNone(p.Get()));
        TRef<INarrowString> n;
        std::string narrow(c.pszText, c.pszText + std::char_traits<char16_t>::length(c.pszText));
        m_pCtor->SubstringNarrow(n.Receive(), narrow.c_str(), -1, c.nStart, c.nCount);
        std::u16string expected(c.pszExpected);
        EXPECT_EQ(std::string(expected.begin(), expected.end()), Text(n.Get()));
    }
}

struct RemoveCase {
    const char* szWhat;
    int32_t nPos, nCount;
    const char16_t* pszExpected;
};

// All rows act on "hello".
const RemoveCase kRemoveCases[] = {
    {"middle", 1, 2, u"hlo"},
    // Removing nothing keeps the text: a computed count of 0 must not wipe it out.
    {"count 0 keeps the text", 1, 0, u"hello"},
    {"count 0 at the start keeps the text", 0, 0, u"hello"},
    {"position at the end removes nothing", 5, 0, u"hello"},
    {"to the end from the end removes nothing", 5, -1, u"hello"},
    {"everything from 0", 0, 5, u""},
    {"to the end", 2, -1, u"he"},
    {"to the end from 0", 0, -1, u""},
    {"count past the end stops at the end", 3, 100, u"hel"},
    {"prefix", 0, 2, u"llo"},
    {"last character", 4, 1, u"hell"},
    {"negative position gives empty", -1, 1, u""},
    {"position past the end gives empty", 6, 1, u""},
    {"count below -1 gives empty", 1, -2, u""},
    // The end position is computed in 64 bits: no wrap to a negative sum.
    {"huge count does not wrap", 1, INT32_MAX, u"h"},
};

TEST_F(StringConstructorTest, RemoveFollowsItsRules) {
    for (const RemoveCase& c : kRemoveCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> p;
        m_pCtor->RemoveWide(p.Receive(), u"hello", 5, c.nPos, c.nCount);
        EXPECT_EQ(std::u16string(c.pszExpected), TextOrNone(p.Get()));
        TRef<INarrowString> n;
        m_pCtor->RemoveNarrow(n.Receive(), "hello", -1, c.nPos, c.nCount);
        std::u16string expected(c.pszExpected);
        EXPECT_EQ(std::string(expected.begin(), expected.end()), Text(n.Get()));
    }
}

struct InsertCase {
    const char* szWhat;
    const char16_t* pszText;
    int32_t nPos;
    const char16_t* pszInsert;
    const char16_t* pszExpected;
};

const InsertCase kInsertCases[] = {
    {"at the end", u"abc", 3, u"de", u"abcde"},
    {"past the end gives empty", u"abc", 4, u"de", u""},
    {"at the start", u"abc", 0, u"x", u"xabc"},
    {"in the middle", u"abc", 1, u"xy", u"axybc"},
    {"negative position gives empty", u"abc", -1, u"x", u""},
    {"null insert keeps the text", u"abc", 1, nullptr, u"abc"},
    {"null text gives empty", nullptr, 0, u"x", u""},
};

TEST_F(StringConstructorTest, InsertPlacesTheInsertOrGivesEmpty) {
    for (const InsertCase& c : kInsertCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> p;
        m_pCtor->InsertWide(p.Receive(), c.pszText, -1, c.nPos, c.pszInsert, -1);
        EXPECT_EQ(std::u16string(c.pszExpected), TextOrNone(p.Get()));
    }
}

TEST_F(StringConstructorTest, ConcatJoinsBothTextsOrGivesTheEmptyString) {
    TRef<IWideString> p;
    m_pCtor->ConcatWide(p.Receive(), u"ab", -1, u"cd", 1);
    EXPECT_EQ(u"abc", TextOrNone(p.Get()));
    TRef<IWideString> pEmpty, pKept;
    m_pCtor->ConcatWide(pEmpty.Receive(), nullptr, -1, u"", -1);
    m_pCtor->EmptyWide(pKept.Receive());
    EXPECT_EQ(pKept.Get(), pEmpty.Get());  // the cached empty string
    TRef<INarrowString> n;
    m_pCtor->ConcatNarrow(n.Receive(), "x", -1, nullptr, 5);  // a null text has length 0
    EXPECT_EQ("x", Text(n.Get()));
}

// ---- Compare ----------------------------------------------------------------------------------

TEST_F(StringConstructorTest, CompareReturnsTheFirstDifferenceThenTheLengthDifference) {
    EXPECT_LT(m_pCtor->CompareWide(u"abc", -1, u"abd", -1), 0);
    EXPECT_EQ(1, m_pCtor->CompareWide(u"abc", -1, u"ab", -1));
    EXPECT_EQ(-1, m_pCtor->CompareWide(u"ab", -1, u"abc", -1));
    EXPECT_EQ(0, m_pCtor->CompareWide(u"abc", 3, u"abcdef", 3));
    EXPECT_EQ(u'c' - u'd', m_pCtor->CompareWide(u"abc", -1, u"abd", -1));
    // Narrow bytes are signed: 0xE9 is below 'a'. Wide units are unsigned: U+00E9 is above.
    EXPECT_LT(m_pCtor->CompareNarrow("\xE9", -1, "a", -1), 0);
    EXPECT_GT(m_pCtor->CompareWide(u"\u00E9", -1, u"a", -1), 0);
    EXPECT_EQ(0, m_pCtor->CompareNarrow(nullptr, -1, "", -1));
}

struct CompareAtCase {
    const char* szWhat;
    const char16_t* pszText;
    const char16_t* pszPattern;
    int32_t nPos;
    int32_t nExpected;  // 2 means "any positive", -2 "any negative"
};

const CompareAtCase kCompareAtCases[] = {
    {"suffix at the end", u"report.xml", u".xml", INT32_MIN, 0},
    {"pattern running past the end", u"ab", u"abc", 0, 1},
    {"prefix", u"abc", u"ab", 0, 0},
    {"inside", u"abc", u"bc", 1, 0},
    {"pattern longer than the text at the end", u"ab", u"abc", INT32_MIN, -1},
    {"negative position", u"abc", u"a", -1, -1},
    {"position past the end clamps to the end", u"abc", u"x", 5, 1},
    {"different unit", u"abc", u"ax", 0, -2},
    {"wrong suffix", u"report.xml", u".txt", INT32_MIN, 2},
};

TEST_F(StringConstructorTest, CompareAtTestsThePatternAtAPosition) {
    for (const CompareAtCase& c : kCompareAtCases) {
        SCOPED_TRACE(c.szWhat);
        const int32_t n = m_pCtor->CompareAtWide(c.pszText, -1, c.pszPattern, -1, c.nPos);
        if (c.nExpected == 2) {
            EXPECT_GT(n, 0);
        } else if (c.nExpected == -2) {
            EXPECT_LT(n, 0);
        } else {
            EXPECT_EQ(c.nExpected, n);
        }
    }
    EXPECT_EQ(-1, m_pCtor->CompareAtWide(u"abc", -1, nullptr, -1, 0));
    EXPECT_EQ(0, m_pCtor->CompareAtNarrow("report.xml", -1, ".xml", -1, INT32_MIN));
}

// ---- Finders ----------------------------------------------------------------------------------

struct FindCase {
    const char* szWhat;
    const char16_t* pszText;
    const char16_t* pszPattern;
    int32_t nStart;
    int32_t nExpected;
};

const FindCase kFindCases[] = {
    // The partial match "aa" must fall back through the table, not skip ahead.
    {"overlapping prefix", u"aaab", u"aab", 0, 1},
    {"empty pattern", u"abc", u"", 0, -1},
    {"from a start", u"abcabc", u"abc", 1, 3},
    {"at the start", u"abcabc", u"abc", 0, 0},
    {"absent", u"abcabc", u"abd", 0, -1},
    {"pattern longer than the text", u"ab", u"abc", 0, -1},
    {"start past the end", u"abc", u"c", 9, -1},
    {"match at the very end", u"xxxxy", u"xy", 0, 3},
    {"repeated structure", u"abababc", u"ababc", 0, 2},
};

TEST_F(StringConstructorTest, FindLocatesThePattern) {
    for (const FindCase& c : kFindCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, m_pCtor->FindWide(c.pszText, -1, c.pszPattern, c.nStart, -1));
        std::u16string t(c.pszText), pat(c.pszPattern);
        std::string nt(t.begin(), t.end()), np(pat.begin(), pat.end());
        EXPECT_EQ(c.nExpected, m_pCtor->FindNarrow(nt.c_str(), -1, np.c_str(), c.nStart, -1));
    }
}

TEST_F(StringConstructorTest, FindWithALongPatternUsesAHeapTable) {
    // 150-unit pattern (table on the heap) inside a longer text with a near miss before it.
    std::u16string pattern(149, u'a');
    pattern += u'b';
    std::u16string text(200, u'a');
    text += pattern;
    text += u"zz";
    EXPECT_EQ(200, m_pCtor->FindWide(text.c_str(), int32_t(text.size()), pattern.c_str(), 0,
                                     int32_t(pattern.size())));
    EXPECT_EQ(-1, m_pCtor->FindWide(text.c_str(), int32_t(text.size()), pattern.c_str(), 201,
                                    int32_t(pattern.size())));
}

struct FindCharCase {
    const char* szWhat;
    int32_t nStart;
    int32_t nFirst;  // FindChar('l', start) on "hello world"
    int32_t nLast;   // FindLastChar('l', start)
};

const FindCharCase kFindCharCases[] = {
    {"from the start / from the end", 0, 2, -1},
    {"-1 searches back from the last character", -1, 2, 9},
    {"inside", 3, 3, 3},
    {"after the last", 10, -1, 9},
    {"past the end", 50, -1, 9},
};

TEST_F(StringConstructorTest, FindCharAndFindLastChar) {
    for (const FindCharCase& c : kFindCharCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nFirst, m_pCtor->FindCharWide(u"hello world", -1, u'l', c.nStart));
        EXPECT_EQ(c.nLast, m_pCtor->FindLastCharWide(u"hello world", -1, u'l', c.nStart));
        EXPECT_EQ(c.nFirst, m_pCtor->FindCharNarrow("hello world", -1, 'l', c.nStart));
        EXPECT_EQ(c.nLast, m_pCtor->FindLastCharNarrow("hello world", -1, 'l', c.nStart));
    }
    EXPECT_EQ(-1, m_pCtor->FindLastCharWide(u"hello", -1, u'h', -2));
    EXPECT_EQ(-1, m_pCtor->FindCharWide(nullptr, -1, u'h', 0));
}

TEST_F(StringConstructorTest, FindAnyOfAndFindLastAnyOf) {
    EXPECT_EQ(3, m_pCtor->FindAnyOfWide(u"key=value;x", -1, u"=;", 0, -1));
    EXPECT_EQ(9, m_pCtor->FindAnyOfWide(u"key=value;x", -1, u"=;", 4, -1));
    EXPECT_EQ(9, m_pCtor->FindLastAnyOfWide(u"key=value;x", -1, u"=;", -1, -1));
    EXPECT_EQ(3, m_pCtor->FindLastAnyOfWide(u"key=value;x", -1, u"=;", 8, -1));
    EXPECT_EQ(-1, m_pCtor->FindAnyOfWide(u"abc", -1, u"xyz", 0, -1));
    EXPECT_EQ(-1, m_pCtor->FindAnyOfWide(u"abc", -1, nullptr, 0, -1));
    EXPECT_EQ(1, m_pCtor->FindAnyOfNarrow("a/b\\c", -1, "\\/", 0, 2));
    EXPECT_EQ(3, m_pCtor->FindLastAnyOfNarrow("a/b\\c", -1, "\\/", -1, 2));
}

// ---- Trimming ---------------------------------------------------------------------------------

struct TrimCase {
    const char* szWhat;
    const char16_t* pszText;
    const char16_t* pszLeft;
    const char16_t* pszRight;
    const char16_t* pszBoth;
};

const TrimCase kTrimCases[] = {
    {"spaces and tabs", u" \tx y\t ", u"x y\t ", u" \tx y", u"x y"},
    // Only spaces and tabs are white space here: CR and LF stay.
    {"line breaks are kept", u"\r\nx", u"\r\nx", u"\r\nx", u"\r\nx"},
    {"only blanks", u" \t ", u"", u"", u""},
    {"empty", u"", u"", u"", u""},
    {"nothing to trim", u"abc", u"abc", u"abc", u"abc"},
    {"one character", u" a ", u"a ", u" a", u"a"},
};

TEST_F(StringConstructorTest, TrimRemovesOnlySpacesAndTabs) {
    for (const TrimCase& c : kTrimCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pLeft, pRight, pBoth;
        m_pCtor->TrimLeftWide(pLeft.Receive(), c.pszText, -1);
        m_pCtor->TrimRightWide(pRight.Receive(), c.pszText, -1);
        m_pCtor->TrimWide(pBoth.Receive(), c.pszText, -1);
        EXPECT_EQ(std::u16string(c.pszLeft), TextOrNone(pLeft.Get()));
        EXPECT_EQ(std::u16string(c.pszRight), TextOrNone(pRight.Get()));
        EXPECT_EQ(std::u16string(c.pszBoth), TextOrNone(pBoth.Get()));
        std::u16string t(c.pszText), both(c.pszBoth);
        std::string nt(t.begin(), t.end());
        TRef<INarrowString> n;
        m_pCtor->TrimNarrow(n.Receive(), nt.c_str(), -1);
        EXPECT_EQ(std::string(both.begin(), both.end()), Text(n.Get()));
    }
}

TEST_F(StringConstructorTest, TrimLeftMakesANewObjectEvenWhenNothingWasRemoved) {
    TRef<IWideString> pText = W(u"abc");
    TRef<IWideString> pTrimmed;
    m_pCtor->TrimLeftWide(pTrimmed.Receive(), pText->m_pChars, pText->m_nLength);
    EXPECT_NE(pText.Get(), pTrimmed.Get());
    EXPECT_EQ(u"abc", TextOrNone(pTrimmed.Get()));
}

struct TrimCharsCase {
    const char* szWhat;
    const char16_t* pszText;
    const char16_t* pszSet;
    const char16_t* pszExpected;
};

const TrimCharsCase kTrimCharsCases[] = {
    {"both ends", u"--x-y--", u"-", u"x-y"},
    {"empty set keeps the text", u"--x--", u"", u"--x--"},
    {"only set characters", u"----", u"-", u""},
    {"several set characters", u" ;x; ", u" ;", u"x"},
};

TEST_F(StringConstructorTest, TrimCharsRemovesTheSetAtBothEnds) {
    for (const TrimCharsCase& c : kTrimCharsCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> p;
        m_pCtor->TrimChars(p.Receive(), W(c.pszText).Get(), c.pszSet);
        EXPECT_EQ(std::u16string(c.pszExpected), TextOrNone(p.Get()));
    }
    TRef<IWideString> pText = W(u"--x--");
    TRef<IWideString> pSame;
    m_pCtor->TrimChars(pSame.Receive(), pText.Get(), nullptr);
    EXPECT_EQ(pText.Get(), pSame.Get());  // a null set gives the object itself
    TRef<IWideString> pNull;
    m_pCtor->TrimChars(pNull.Receive(), nullptr, u"-");
    EXPECT_EQ(nullptr, pNull.Get());
}

// ---- Splitting and joining --------------------------------------------------------------------

struct SplitCase {
    const char* szWhat;
    const char16_t* pszText;
    std::vector<std::u16string> pieces;
};

const SplitCase kSplitCases[] = {
    {"empty pieces are kept", u"a,,b,", {u"a", u"", u"b", u""}},
    {"an empty text is one empty piece", u"", {u""}},
    {"no separator", u"abc", {u"abc"}},
    {"only a separator", u",", {u"", u""}},
};

TEST_F(StringConstructorTest, SplitGivesOnePieceMoreThanSeparatorsAndJoinRestoresTheText) {
    for (const SplitCase& c : kSplitCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartArray> pArray;
        m_pCtor->SplitWide(pArray.Receive(), c.pszText, -1, u',');
        ASSERT_TRUE(pArray);
        EXPECT_EQ(c.pieces, Items(pArray.Get()));
        TRef<IWideString> pJoined;
        m_pCtor->JoinWide(pJoined.Receive(), pArray.Get(), u',');
        EXPECT_EQ(std::u16string(c.pszText), TextOrNone(pJoined.Get()));
    }
}

TEST_F(StringConstructorTest, JoinOfAnEmptyArrayAndOfForeignItems) {
    TRef<IOrlimSmartArray> pArray;
    ASSERT_TRUE(CreateInstanceById(pArray));
    TRef<IWideString> pJoined;
    m_pCtor->JoinWide(pJoined.Receive(), pArray.Get(), u'+');
    ASSERT_TRUE(pJoined);
    EXPECT_EQ(0, pJoined->m_nLength);
    // A null item or one that is not a wide string reads as the empty text.
    ASSERT_EQ(XRES_OK, pArray->Add(W(u"a").Get()));
    ASSERT_EQ(XRES_OK, pArray->Add(nullptr));
    ASSERT_EQ(XRES_OK, pArray->Add(m_pCtor.Get()));
    ASSERT_EQ(XRES_OK, pArray->Add(W(u"b").Get()));
    m_pCtor->JoinWide(pJoined.Receive(), pArray.Get(), u'+');
    EXPECT_EQ(u"a+++b", TextOrNone(pJoined.Get()));
    ASSERT_EQ(XRES_OK, pArray->Clear());
}

TEST_F(StringConstructorTest, SplitLinesDropsTheCarriageReturnBeforeEachLineFeed) {
    TRef<IOrlimSmartArray> pLines;
    m_pCtor->SplitLines(pLines.Receive(), W(u"a\r\nb\n").Get());
    EXPECT_EQ((std::vector<std::u16string>{u"a", u"b", u""}), Items(pLines.Get()));
    m_pCtor->SplitLines(pLines.Receive(), W(u"\r\r\n").Get());
    EXPECT_EQ((std::vector<std::u16string>{u"\r", u""}), Items(pLines.Get()));
}

TEST_F(StringConstructorTest, SplitToBankHoldsTheTrimmedPairs) {
    TRef<IOrlimSmartSimpleBank> pBank;
    m_pCtor->SplitToBank(pBank.Receive(), W(u"a=1; b = 2;c").Get(), u';', u'=', u" ");
    ASSERT_TRUE(pBank);
    IBankReader* pReader = QueryAs<IBankReader>(pBank.Get());
    ASSERT_NE(nullptr, pReader);
    TRef<IObject> pValue;
    pReader->Get(pValue.Receive(), W(u"a").Get());
    EXPECT_EQ(u"1", TextOrNone(QueryAs<IWideString>(pValue.Get())));
    pReader->Get(pValue.Receive(), W(u"b").Get());
    EXPECT_EQ(u"2", TextOrNone(QueryAs<IWideString>(pValue.Get())));
    pReader->Get(pValue.Receive(), W(u"c").Get());
    EXPECT_EQ(nullptr, pValue.Get());
    EXPECT_EQ(2, pBank->Count());

    TRef<IOrlimSmartSimpleBank> pNone;
    m_pCtor->SplitToBank(pNone.Receive(), W(u"a=1").Get(), 0, u'=', u" ");
    EXPECT_EQ(nullptr, pNone.Get());
}

// ---- Replacing --------------------------------------------------------------------------------

struct ReplaceCase {
    const char* szWhat;
    const char16_t* pszText;
    const char16_t* pszPattern;
    const char16_t* pszReplacement;
    bool bAll;
    const char16_t* pszExpected;
};

const ReplaceCase kReplaceCases[] = {
    {"every occurrence, no overlap", u"aaaa", u"aa", u"b", true, u"bb"},
    {"the first only", u"aaaa", u"aa", u"b", false, u"baa"},
    {"an empty pattern never matches", u"abc", u"", u"x", true, u"abc"},
    {"longer replacement", u"abc", u"b", u"xyz", true, u"axyzc"},
    {"absent pattern", u"abc", u"z", u"y", true, u"abc"},
    {"everything removed", u"abab", u"ab", u"", true, u""},
    {"same length", u"abab", u"ab", u"cd", true, u"cdcd"},
    {"same length, first only", u"abab", u"ab", u"cd", false, u"cdab"},
    {"at both ends", u"xax", u"x", u"--", true, u"--a--"},
};

TEST_F(StringConstructorTest, ReplaceSubstitutesThePattern) {
    for (const ReplaceCase& c : kReplaceCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> p;
        m_pCtor->ReplaceWide(p.Receive(), c.pszText, -1, c.pszPattern, -1, c.pszReplacement, -1, c.bAll);
        EXPECT_EQ(std::u16string(c.pszExpected), TextOrNone(p.Get()));
        std::u16string t(c.pszText), pat(c.pszPattern), rep(c.pszReplacement), exp(c.pszExpected);
        std::string nt(t.begin(), t.end()), np(pat.begin(), pat.end()), nr(rep.begin(), rep.end());
        TRef<INarrowString> n;
        m_pCtor->ReplaceNarrow(n.Receive(), nt.c_str(), -1, np.c_str(), -1, nr.c_str(), -1, c.bAll);
        EXPECT_EQ(std::string(exp.begin(), exp.end()), Text(n.Get()));
    }
}

TEST_F(StringConstructorTest, ReplaceByTableEmitsReplacementsOrReturnsTheSameObject) {
    const SStringReplaceRow kRows[] = {{u"&", u"&amp;"}, {u"<", u"&lt;"}, {u"", u"never"}, {nullptr, nullptr}};
    TRef<IWideString> p;
    m_pCtor->ReplaceByTable(p.Receive(), W(u"a<b&c").Get(), kRows);
    EXPECT_EQ(u"a&lt;b&amp;c", TextOrNone(p.Get()));
    TRef<IWideString> pPlain = W(u"abc");
    m_pCtor->ReplaceByTable(p.Receive(), pPlain.Get(), kRows);
    EXPECT_EQ(pPlain.Get(), p.Get());
    // A text with a NUL inside: an empty pattern must not match it (it would never move on).
    const char16_t kWithNul[] = {u'a', 0, u'<'};
    m_pCtor->ReplaceByTable(p.Receive(), W(kWithNul, 3).Get(), kRows);
    EXPECT_EQ(std::u16string(u"a\0&lt;", 6), TextOrNone(p.Get()));
    // The first matching row wins.
    const SStringReplaceRow kLonger[] = {{u"ab", u"1"}, {u"abc", u"2"}, {nullptr, nullptr}};
    m_pCtor->ReplaceByTable(p.Receive(), W(u"abcab").Get(), kLonger);
    EXPECT_EQ(u"1c1", TextOrNone(p.Get()));
    m_pCtor->ReplaceByTable(p.Receive(), nullptr, kRows);
    EXPECT_EQ(nullptr, p.Get());
}

// ---- Text helpers -----------------------------------------------------------------------------

TEST_F(StringConstructorTest, IndentGivesTwoSpacesPerLevel) {
    TRef<IWideString> p;
    m_pCtor->Indent(p.Receive(), 3);
    EXPECT_EQ(u"      ", TextOrNone(p.Get()));
    m_pCtor->Indent(p.Receive(), 0);
    EXPECT_EQ(u"", TextOrNone(p.Get()));
    m_pCtor->Indent(p.Receive(), -4);
    EXPECT_EQ(u"", TextOrNone(p.Get()));
}

struct EmailCase {
    const char* szWhat;
    const char16_t* pszText;
    bool bAddress;
};

const EmailCase kEmailCases[] = {
    {"letter @ letter . letter", u"a@b.c", true},
    {"a second @ before the dot", u"a@b@c.d", true},
    {"underscore, digits and dash", u"first_last-1@host-2.org", true},
    {"starts with @", u"@b.c", false},
    {"dot right after @", u"a@.c", false},
    {"dot at the end", u"a@b.", false},
    {"@ after the dot", u"a@b.c@d", false},
    {"space inside", u"a b@c.d", false},
    {"no @", u"abc.d", false},
    {"no dot after @", u"a.b@c", false},
    {"empty", u"", false},
};

TEST_F(StringConstructorTest, IsEmailAddress) {
    for (const EmailCase& c : kEmailCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.bAddress, m_pCtor->IsEmailAddress(W(c.pszText).Get()));
    }
    EXPECT_FALSE(m_pCtor->IsEmailAddress(nullptr));
}

TEST_F(StringConstructorTest, IsMsisdn) {
    EXPECT_TRUE(m_pCtor->IsMsisdn(W(u"msisdn-79001234567").Get()));
    EXPECT_TRUE(m_pCtor->IsMsisdn(W(u"msisdn-").Get()));
    EXPECT_FALSE(m_pCtor->IsMsisdn(W(u"MSISDN-79001234567").Get()));
    EXPECT_FALSE(m_pCtor->IsMsisdn(W(u"msisdn").Get()));
    EXPECT_FALSE(m_pCtor->IsMsisdn(nullptr));
}

struct DecodeCase {
    const char* szWhat;
    const char16_t* pszText;
    std::u16string expected;
};

const DecodeCase kDecodeCases[] = {
    {"one escape", u"x\\u0041y", u"xAy"},
    {"no escape", u"plain", u"plain"},
    {"two escapes", u"\\u0048\\u0069", u"Hi"},
    {"a unit above 0x7F", u"\\u0416", u"\u0416"},
    // Fewer than four digits at the end: what is there is parsed and the text ends.
    {"short escape at the end", u"a\\u41", u"aA"},
    {"backslash u at the very end", u"a\\u", std::u16string(u"a\0", 2)},
};

TEST_F(StringConstructorTest, DecodeUnicodeEscapes) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pIn = W(c.pszText);
        TRef<IWideString> pOut;
        m_pCtor->DecodeUnicodeEscapes(pOut.Receive(), TRef<IWideString>(pIn).Detach());  // the slot takes a reference
        EXPECT_EQ(c.expected, TextOrNone(pOut.Get()));
        EXPECT_EQ(1, pIn->RefCount());  // the reference passed in was released
    }
    TRef<IWideString> pNull;
    m_pCtor->DecodeUnicodeEscapes(pNull.Receive(), nullptr);
    EXPECT_EQ(nullptr, pNull.Get());
}

// A stream position (208) only.
class CSeekable final : public TObject<ISeekableStream> {
public:
    CSeekable(int64_t nPosition, int64_t nSize) : m_nPosition(nPosition), m_nSize(nSize) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_SeekableStream ? Iface<ISeekableStream>() : nullptr;
    }
    int64_t GetSize() override { return m_nSize; }
    int32_t Seek(int64_t) override { return XRES_FAIL; }
    int64_t GetPosition() override { return m_nPosition; }
    int64_t m_nPosition, m_nSize;
};

// A position in time (210) only.
class CTimed final : public TObject<ITimePosition> {
public:
    CTimed(int64_t tPosition, int64_t tTotal) : m_tPosition(tPosition), m_tTotal(tTotal) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_TimePosition ? Iface<ITimePosition>() : nullptr;
    }
    int64_t GetTotal() override { return m_tTotal; }
    int64_t GetReserved3() override { return 0; }
    int64_t GetPosition() override { return m_tPosition; }
    int64_t m_tPosition, m_tTotal;
};

// A sample position (322) only.
class CSampled final : public TObject<ISamplePosition> {
public:
    CSampled(int64_t nSample, int64_t nTotal) : m_nSample(nSample), m_nTotal(nTotal) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_SamplePosition ? Iface<ISamplePosition>() : nullptr;
    }
    int64_t GetTotal() override { return m_nTotal; }
    int64_t GetReserved3() override { return 0; }
    int64_t GetPosition() override { return m_nSample; }
    int64_t m_nSample, m_nTotal;
};

// A part of a whole (325) only.
class CPercent final : public TObject<IPercentPosition> {
public:
    CPercent(int64_t nDone, int64_t nWhole) : m_nDone(nDone), m_nWhole(nWhole) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_PercentPosition ? Iface<IPercentPosition>() : nullptr;
    }
    int64_t GetTotal() override { return m_nWhole; }
    int64_t GetReserved3() override { return 0; }
    int64_t GetPosition() override { return m_nDone; }
    int64_t m_nDone, m_nWhole;
};

// An object with a status comment (316) and no class information.
class CCommented final : public TObject<IStatusComment> {
public:
    explicit CCommented(const char16_t* pszComment) : m_pszComment(pszComment) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_StatusComment ? Iface<IStatusComment>() : nullptr;
    }
    void GetStatusComment(IWideString** ppOut) override {
        TRef<IWideString> p;
        if (m_pszComment) MakeWideString(p, m_pszComment);
        *ppOut = p.Detach();
    }
    const char16_t* m_pszComment;
};

struct PositionCase {
    const char* szWhat;
    std::function<TRef<IObject>()> make;
    int32_t nIndent;
    const char16_t* pszExpected;  // null: only checked not to be empty
};

const PositionCase kPositionCases[] = {
    {"a seekable stream in kilobytes", [] { return TRef<IObject>(new CSeekable(2048, 10240)); }, 1,
     u"  bin: 2/10\r\n"},
    {"sample position", [] { return TRef<IObject>(new CSampled(5, 9)); }, 0, u"sample: 5/9\r\n"},
    {"unknown sample gives no line", [] { return TRef<IObject>(new CSampled(-1, 9)); }, 0, u""},
    {"percent", [] { return TRef<IObject>(new CPercent(1, 3)); }, 2, u"    percent: 33%\r\n"},
    {"percent of an unknown whole gives no line", [] { return TRef<IObject>(new CPercent(1, 0)); }, 0, u""},
    {"time with both unknown", [] { return TRef<IObject>(new CTimed(-1, -2)); }, 0, u"time: unknown / unknown\r\n"},
    {"an object with no position", [] { return TRef<IObject>(new CCommented(u"x")); }, 0, u""},
};

TEST_F(StringConstructorTest, FormatPositionWritesOneLinePerPositionInterface) {
    for (const PositionCase& c : kPositionCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IObject> pObject = c.make();
        TRef<IWideString> p;
        m_pCtor->FormatPosition(p.Receive(), TRef<IObject>(pObject).Detach(), c.nIndent);  // takes a reference
        EXPECT_EQ(std::u16string(c.pszExpected), TextOrNone(p.Get()));
        EXPECT_EQ(1, pObject->RefCount());
    }
}

TEST_F(StringConstructorTest, FormatPositionOfTimeGivesTenthsOfAPercentAndMilliseconds) {
    // 30 s of 120 s: (P + 1) x 1000 / T = 250 tenths.
    TRef<IObject> pObject(new CTimed(300000000, 1200000000));
    TRef<IWideString> p;
    m_pCtor->FormatPosition(p.Receive(), TRef<IObject>(pObject).Detach(), 0);
    const std::u16string text = TextOrNone(p.Get());
    EXPECT_EQ(0u, text.find(u"time (25.0%): ")) << std::string(text.begin(), text.end());
    EXPECT_NE(std::u16string::npos, text.find(u"(30000) / "));
    EXPECT_NE(std::u16string::npos, text.find(u"(120000)\r\n"));
}

TEST_F(StringConstructorTest, DescribeObjectNamesTheClassAndAddsTheComment) {
    TRef<IWideString> p;
    m_pCtor->DescribeObject(p.Receive(), m_pCtor.Get(), false);
    EXPECT_EQ(u"OrlimStringConstructor", TextOrNone(p.Get()));
    TRef<IObject> pCommented(new CCommented(u"busy"));
    m_pCtor->DescribeObject(p.Receive(), pCommented.Get(), true);
    EXPECT_EQ(u"unknown [busy]", TextOrNone(p.Get()));
    m_pCtor->DescribeObject(p.Receive(), pCommented.Get(), false);
    EXPECT_EQ(u"unknown", TextOrNone(p.Get()));
    TRef<IObject> pSilent(new CCommented(nullptr));
    m_pCtor->DescribeObject(p.Receive(), pSilent.Get(), true);
    EXPECT_EQ(u"unknown", TextOrNone(p.Get()));
    m_pCtor->DescribeObject(p.Receive(), nullptr, true);
    EXPECT_EQ(nullptr, p.Get());
}

TEST_F(StringConstructorTest, GetStatusComment) {
    TRef<IObject> pCommented(new CCommented(u"ok"));
    TRef<IWideString> p;
    m_pCtor->GetStatusComment(p.Receive(), pCommented.Get());
    EXPECT_EQ(u"ok", TextOrNone(p.Get()));
    m_pCtor->GetStatusComment(p.Receive(), m_pCtor.Get());
    EXPECT_EQ(nullptr, p.Get());
    m_pCtor->GetStatusComment(p.Receive(), nullptr);
    EXPECT_EQ(nullptr, p.Get());
}

// ---- Creation and formatting ------------------------------------------------------------------

TEST_F(StringConstructorTest, CreationSlots) {
    TRef<IWideString> p;
    m_pCtor->CreateWideMax(p.Receive(), u"abcdef", 3);
    EXPECT_EQ(u"abc", TextOrNone(p.Get()));
    m_pCtor->CreateWideMax(p.Receive(), u"ab", 10);  // stops at the NUL
    EXPECT_EQ(u"ab", TextOrNone(p.Get()));
    const char16_t kUnits[] = {u'x', u'y', u'z'};
    m_pCtor->CreateWideFromSpan(p.Receive(), SWideSpan{kUnits, 5});  // 5 bytes: two whole units
    EXPECT_EQ(u"xy", TextOrNone(p.Get()));
    m_pCtor->CreateWideFromSpan(p.Receive(), SWideSpan{u"span", -1});
    EXPECT_EQ(u"span", TextOrNone(p.Get()));
    TRef<INarrowString> n;
    m_pCtor->CreateNarrowFromSpan(n.Receive(), SNarrowSpan{"bytes", 3});
    EXPECT_EQ("byt", Text(n.Get()));
    m_pCtor->FillWide(p.Receive(), u'-', 4);
    EXPECT_EQ(u"----", TextOrNone(p.Get()));
    m_pCtor->FillNarrow(n.Receive(), 'z', -1);
    EXPECT_EQ("", Text(n.Get()));
}

TEST_F(StringConstructorTest, CreateMakesANewObjectAlsoForLengthZero) {
    TRef<IWideString> pEmpty, pNew, pOther;
    m_pCtor->EmptyWide(pEmpty.Receive());
    m_pCtor->CreateWide(pNew.Receive(), u"", 0);
    m_pCtor->CreateWide(pOther.Receive(), nullptr, -1);  // a null text has length 0
    ASSERT_TRUE(pNew);
    ASSERT_TRUE(pOther);
    EXPECT_NE(pEmpty.Get(), pNew.Get());
    EXPECT_EQ(0, pNew->m_nLength);
    EXPECT_EQ(0, pOther->m_nLength);
}

TEST_F(StringConstructorTest, TheEmptyStringsAreKeptAndShared) {
    TRef<IWideString> a, b;
    m_pCtor->EmptyWide(a.Receive());
    m_pCtor->EmptyWide(b.Receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(0, a->m_nLength);
    TRef<INarrowString> n1, n2;
    m_pCtor->EmptyNarrow(n1.Receive());
    m_pCtor->EmptyNarrow(n2.Receive());
    EXPECT_EQ(n1.Get(), n2.Get());
}

// Threads that ask a fresh constructor for its empty string at the same moment all get the one
// object that is kept; the losers of the race release what they made.
TEST_F(StringConstructorTest, TheEmptyStringIsPublishedOnceUnderRacingThreads) {
    for (int nRound = 0; nRound < 20; ++nRound) {
        TRef<IOrlimStringConstructor> pFresh(new COrlimStringConstructor());
        constexpr int kThreads = 8;
        IWideString* rgResults[kThreads] = {};
        std::atomic<int> nReady{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                nReady.fetch_add(1);
                while (nReady.load() < kThreads) {
                }
                pFresh->EmptyWide(&rgResults[i]);
            });
        }
        for (std::thread& t : threads) t.join();
        ASSERT_NE(nullptr, rgResults[0]);
        for (int i = 0; i < kThreads; ++i) EXPECT_EQ(rgResults[0], rgResults[i]);
        EXPECT_EQ(kThreads + 1, rgResults[0]->RefCount());  // the callers' and the kept one
        for (int i = 0; i < kThreads; ++i) rgResults[i]->Release();
    }
}

TEST_F(StringConstructorTest, FormatRunsTheFormatter) {
    TRef<IWideString> p;
    m_pCtor->Format(p.Receive(), u"%d-%ls-%s", 42, u"wide", "narrow");
    EXPECT_EQ(u"42-wide-narrow", TextOrNone(p.Get()));
    TRef<INarrowString> n;
    m_pCtor->FormatNarrow(n.Receive(), "%d:%s", -7, "x");
    EXPECT_EQ("-7:x", Text(n.Get()));
    m_pCtor->Format(p.Receive(), nullptr);
    EXPECT_EQ(nullptr, p.Get());
}

// ---- Null inputs and the shared instance ------------------------------------------------------

TEST_F(StringConstructorTest, NullObjectsGiveNullResults) {
    TRef<IWideString> p;
    TRef<IOrlimSmartArray> pArray;
    m_pCtor->JoinWide(p.Receive(), nullptr, u',');
    EXPECT_EQ(nullptr, p.Get());
    m_pCtor->SplitWide(pArray.Receive(), nullptr, -1, u',');
    EXPECT_EQ(nullptr, pArray.Get());
    m_pCtor->SplitLines(pArray.Receive(), nullptr);
    EXPECT_EQ(nullptr, pArray.Get());
    TRef<IOrlimSmartSimpleBank> pBank;
    m_pCtor->SplitToBank(pBank.Receive(), nullptr, u';', u'=', u" ");
    EXPECT_EQ(nullptr, pBank.Get());
    // Finders on a null text find nothing; they never read through the pointer.
    EXPECT_EQ(-1, m_pCtor->FindWide(nullptr, 10, u"a", 0, -1));
    EXPECT_EQ(-1, m_pCtor->FindAnyOfNarrow(nullptr, 10, "a", 0, -1));
    EXPECT_EQ(-1, m_pCtor->FindLastCharWide(nullptr, 10, u'a', -1));
    // A null out slot is not written.
    EXPECT_EQ(nullptr, m_pCtor->CreateWide(nullptr, u"x", -1));
}

TEST_F(StringConstructorTest, QueryInterfaceAndClassInformation) {
    EXPECT_NE(nullptr, m_pCtor->QueryInterface(IID_Object));
    EXPECT_EQ(static_cast<IObject*>(m_pCtor.Get()), m_pCtor->QueryInterface(IID_OrlimStringConstructor));
    ISharedClassInfo* pInfo = QueryAs<ISharedClassInfo>(m_pCtor.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_EQ(237, pInfo->GetImplementationNumber());
    EXPECT_STREQ("OrlimStringConstructor", pInfo->GetClassName());
    EXPECT_EQ(IID_OrlimStringConstructor, pInfo->GetCreationId());
    EXPECT_EQ(EShareMode_Pinned, pInfo->GetShareMode());
    EXPECT_EQ(nullptr, m_pCtor->QueryInterface(IID_WideString));
}

TEST_F(StringConstructorTest, CreateInstanceTwiceGivesOneObject) {
    TRef<IOrlimStringConstructor> a, b;
    ASSERT_TRUE(CreateInstanceById(a));
    ASSERT_TRUE(CreateInstanceById(b));
    EXPECT_EQ(a.Get(), b.Get());
}

}  // namespace

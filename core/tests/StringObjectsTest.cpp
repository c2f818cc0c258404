// StringObjectsTest.cpp: the wide and narrow string objects: layout, interfaces, hash, equality, clone.
#include <cstring>

#include "core/StringObjects.h"
#include "core/tests/CoreFixture.h"
#include "kernel/StringRef.h"

namespace {

CWideStringRef Wide(const char16_t* pText, int32_t nLength = -1) {
    CWideStringRef s;
    MakeWideStringFromChars(s, pText, nLength);
    return s;
}

CNarrowStringRef Narrow(const char* pText, int32_t nLength = -1) {
    CNarrowStringRef s;
    MakeNarrowStringFromChars(s, pText, nLength);
    return s;
}

// The hash steps written out once more, independently of the code under test, for pinned values.
uint64_t ReferenceHash(const uint64_t* pValues, int n) {
    uint64_t h = 0;
    for (int i = 0; i < n; ++i) {
        h = (h + pValues[i]) * 1025;
        h ^= h >> 6;
    }
    h *= 9;
    h ^= h >> 11;
    return h * 32769;
}

class StringObjectsTest : public CoreTest {};

TEST_F(StringObjectsTest, WideStringHoldsItsUnitsAndATerminatingNul) {
    CWideStringRef s = Wide(u"abc");
    ASSERT_TRUE(s);
    EXPECT_EQ(3, s->m_nLength);
    EXPECT_EQ(u'a', s->m_pChars[0]);
    EXPECT_EQ(u'b', s->m_pChars[1]);
    EXPECT_EQ(u'c', s->m_pChars[2]);
    EXPECT_EQ(u'\0', s->m_pChars[3]);
}

TEST_F(StringObjectsTest, EmptyStringReadsAsEmptyText) {
    CWideStringRef w = Wide(u"", 0);
    CNarrowStringRef n = Narrow("", 0);
    ASSERT_TRUE(w);
    ASSERT_TRUE(n);
    EXPECT_EQ(0, w->m_nLength);
    EXPECT_EQ(0, n->m_nLength);
    ASSERT_NE(nullptr, w->m_pChars);
    ASSERT_NE(nullptr, n->m_pChars);
    EXPECT_EQ(u'\0', w->m_pChars[0]);
    EXPECT_EQ('\0', n->m_pChars[0]);
}

struct AnswerCase {
    const char* szWhat;
    InterfaceId nId;
    bool bWide;    // asked of the wide string (else of the narrow one)
    bool bAnswer;  // whether it must answer
};

const AnswerCase kAnswerCases[] = {
    {"wide answers its own id", IID_WideString, true, true},
    {"wide answers IValue", IID_Value, true, true},
    {"wide answers IObject", IID_Object, true, true},
    {"wide answers ICloneable", IID_Cloneable, true, true},
    // A wide string must never pass for a narrow one: code reads the fields by type.
    {"wide never answers 118", IID_NarrowString, true, false},
    {"wide does not answer a comparator", IID_Comparator, true, false},
    {"narrow answers its own id", IID_NarrowString, false, true},
    {"narrow answers IValue", IID_Value, false, true},
    {"narrow answers IObject", IID_Object, false, true},
    {"narrow answers ICloneable", IID_Cloneable, false, true},
    {"narrow never answers 119", IID_WideString, false, false},
    {"narrow does not answer class info", IID_ClassInfo, false, false},
};

TEST_F(StringObjectsTest, AnswersExactlyItsInterfaces) {
    CWideStringRef w = Wide(u"abc");
    CNarrowStringRef n = Narrow("abc");
    for (const AnswerCase& c : kAnswerCases) {
        SCOPED_TRACE(c.szWhat);
        IObject* pObject = c.bWide ? static_cast<IObject*>(w.Get()) : static_cast<IObject*>(n.Get());
        EXPECT_EQ(c.bAnswer, pObject->QueryInterface(c.nId) != nullptr);
    }
}

TEST_F(StringObjectsTest, PrimaryInterfaceIsTheSameForOwnIdAndIObject) {
    CWideStringRef w = Wide(u"x");
    EXPECT_EQ(static_cast<IObject*>(w.Get()), w->QueryInterface(IID_Object));
    EXPECT_EQ(static_cast<IObject*>(w.Get()), w->QueryInterface(IID_WideString));
}

TEST_F(StringObjectsTest, IValueIsARealValueInterface) {
    CWideStringRef a = Wide(u"abc");
    CWideStringRef b = Wide(u"abd");
    IValue* pValue = QueryAs<IValue>(a.Get());
    ASSERT_NE(nullptr, pValue);
    EXPECT_EQ(int64_t(a->GetHash()), pValue->GetHash());
    EXPECT_EQ(1, pValue->Compare(b.Get()));   // "abc" sorts before "abd"
    EXPECT_EQ(0, pValue->Compare(Wide(u"abc").Get()));
    EXPECT_EQ(-1, QueryAs<IValue>(b.Get())->Compare(a.Get()));
    EXPECT_EQ(-1, pValue->Compare(nullptr));
    EXPECT_EQ(-1, pValue->Compare(Narrow("abc").Get()));
}

TEST_F(StringObjectsTest, HashStopsAtTheFirstNul) {
    const char16_t kWithNul[] = {u'a', u'b', 0, u'c', u'd'};
    CWideStringRef withNul = Wide(kWithNul, 5);
    ASSERT_EQ(5, withNul->m_nLength);
    EXPECT_EQ(Wide(u"ab")->GetHash(), withNul->GetHash());
    const char kNarrowWithNul[] = {'a', 'b', 0, 'c', 'd'};
    EXPECT_EQ(Narrow("ab")->GetHash(), Narrow(kNarrowWithNul, 5)->GetHash());
}

struct HashCase {
    const char* szWhat;
    const char16_t* pszWide;
    const char16_t* pszOtherWide;
    bool bEqual;
};

const HashCase kHashCases[] = {
    {"equal texts, different objects", u"hello", u"hello", true},
    {"empty texts", u"", u"", true},
    {"one unit differs", u"hello", u"hellp", false},
    {"case differs", u"Hello", u"hello", false},
    // The walk runs from the first unit: reversed texts must not collide.
    {"order matters", u"ab", u"ba", false},
};

TEST_F(StringObjectsTest, EqualTextsGiveEqualHashes) {
    for (const HashCase& c : kHashCases) {
        SCOPED_TRACE(c.szWhat);
        CWideStringRef a = Wide(c.pszWide);
        CWideStringRef b = Wide(c.pszOtherWide);
        EXPECT_EQ(c.bEqual, a->GetHash() == b->GetHash());
        EXPECT_EQ(c.bEqual, bool(a->Equals(b.Get())));
    }
}

TEST_F(StringObjectsTest, HashValuesFollowTheOneAtATimeSteps) {
    // Wide units are added unsigned: U+FFFF adds 0xFFFF.
    const uint64_t kWide[] = {u'a', 0xFFFF};
    const char16_t kWideText[] = {u'a', 0xFFFF, 0};
    EXPECT_EQ(ReferenceHash(kWide, 2), Wide(kWideText)->GetHash());
    // Narrow bytes are sign-extended to 32 bits and added unsigned: 0x80 adds 0xFFFFFF80.
    const uint64_t kNarrow[] = {'a', 0xFFFFFF80u};
    EXPECT_EQ(ReferenceHash(kNarrow, 2), Narrow("a\x80")->GetHash());
    EXPECT_EQ(0u, HashWideText(nullptr));
    EXPECT_EQ(HashWideText(u"abc"), Wide(u"abc")->GetHash());
    EXPECT_EQ(HashNarrowText("abc"), Narrow("abc")->GetHash());
}

TEST_F(StringObjectsTest, ANarrowStringNeverEqualsAWideOne) {
    CWideStringRef w = Wide(u"abc");
    CNarrowStringRef n = Narrow("abc");
    EXPECT_FALSE(w->Equals(n.Get()));
    EXPECT_FALSE(w->Equals(nullptr));
    EXPECT_EQ(-1, n->Compare(w.Get()));
    EXPECT_EQ(-1, n->Compare(nullptr));
    EXPECT_TRUE(w->Equals(w.Get()));
}

struct NarrowCompareCase {
    const char* szWhat;
    const char* pszA;
    const char* pszB;
    int32_t nExpected;
};

const NarrowCompareCase kNarrowCompareCases[] = {
    {"equal", "abc", "abc", 0},
    {"smaller byte first", "abc", "abd", 1},
    {"larger byte after", "abd", "abc", -1},
    {"a prefix sorts first", "ab", "abc", 1},
    {"the longer text after its prefix", "abc", "ab", -1},
    // Bytes are signed: 0xE9 is negative and sorts before 'a'.
    {"high byte before ASCII", "\xE9", "a", 1},
};

TEST_F(StringObjectsTest, NarrowCompareIsThreeWay) {
    for (const NarrowCompareCase& c : kNarrowCompareCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, Narrow(c.pszA)->Compare(Narrow(c.pszB).Get()));
    }
}

TEST_F(StringObjectsTest, WideEqualsLooksAtEveryUnitOfTheLength) {
    const char16_t kA[] = {u'a', 0, u'b'};
    const char16_t kB[] = {u'a', 0, u'c'};
    // Equal up to the NUL but different after it: not equal, even though the hashes agree.
    EXPECT_FALSE(Wide(kA, 3)->Equals(Wide(kB, 3).Get()));
    EXPECT_FALSE(Wide(u"ab")->Equals(Wide(u"abc").Get()));
}

TEST_F(StringObjectsTest, CloneIsTheSameObjectWithOneMoreReference) {
    CWideStringRef w = Wide(u"abc");
    const int32_t nBefore = w->RefCount();
    ICloneable* pCloneable = QueryAs<ICloneable>(w.Get());
    ASSERT_NE(nullptr, pCloneable);
    IObject* pClone = nullptr;
    pCloneable->Clone(&pClone);
    TRef<IObject> clone = TRef<IObject>::Adopt(pClone);
    EXPECT_EQ(static_cast<IObject*>(w.Get()), clone.Get());
    EXPECT_EQ(nBefore + 1, w->RefCount());

    CNarrowStringRef n = Narrow("abc");
    IObject* pNarrowClone = nullptr;
    QueryAs<ICloneable>(n.Get())->Clone(&pNarrowClone);
    TRef<IObject> narrowClone = TRef<IObject>::Adopt(pNarrowClone);
    EXPECT_EQ(static_cast<IObject*>(n.Get()), narrowClone.Get());
}

TEST_F(StringObjectsTest, ReleasingTheLastReferenceFreesTheBlock) {
    CMemoryManager& memory = m_Kernel.Services().MemoryManager();
    const int32_t nKernelRefs = m_Kernel.SettledRefCount();
    CWideString* p = CWideString::Create(10);
    ASSERT_NE(nullptr, p);
    TRef<IWideString> s(p);
    const int32_t nBlocks = memory.GetBlocksInUse();
    EXPECT_EQ(nKernelRefs + 1, m_Kernel.SettledRefCount());  // a live object holds the kernel
    s.Reset();
    EXPECT_EQ(nBlocks - 1, memory.GetBlocksInUse());
    EXPECT_EQ(nKernelRefs, m_Kernel.SettledRefCount());
}

TEST_F(StringObjectsTest, CreateRefusesLengthsThatDoNotFit) {
    EXPECT_EQ(nullptr, CWideString::Create(-1));
    EXPECT_EQ(nullptr, CNarrowString::Create(-5));
    // More units than a 32-bit block can hold.
    EXPECT_EQ(nullptr, CWideString::Create(INT32_MAX));
    EXPECT_EQ(nullptr, CNarrowString::Create(INT32_MAX));
}

TEST_F(StringObjectsTest, CreatedStringHasItsLengthAndNul) {
    CNarrowString* p = CNarrowString::Create(4);
    ASSERT_NE(nullptr, p);
    TRef<INarrowString> s(p);
    std::memcpy(p->WritableChars(), "wxyz", 4);
    EXPECT_EQ(4, s->m_nLength);
    EXPECT_STREQ("wxyz", s->m_pChars);
}

}  // namespace

// StringComparatorsTest.cpp: the four string comparators (sign convention, null rules, folding,
// hashes), their class identity, MakeSmartBank and DoNothing.
#include <string>

#include "core/StringComparators.h"
#include "core/tests/CoreFixture.h"
#include "kernel/StringRef.h"

namespace {

class StringComparatorsTest : public CoreTest {
protected:
    TRef<IComparator> Comparator(InterfaceId nId) {
        TRef<IObject> p = TRef<IObject>::Adopt(CreateInstanceRaw(nId, 0));
        return QueryRef<IComparator>(p.Get());
    }
    static TRef<IObject> Wide(const std::u16string& text) {
        CWideStringRef s;
        MakeWideStringFromChars(s, text.data(), int32_t(text.size()));
        return TRef<IObject>(s.Get());
    }
    static TRef<IObject> Narrow(const std::string& text) {
        CNarrowStringRef s;
        MakeNarrowStringFromChars(s, text.data(), int32_t(text.size()));
        return TRef<IObject>(s.Get());
    }
};

enum ESign { Before = 1, Equal = 0, After = -1 };

int32_t Sign(int32_t n) { return n > 0 ? 1 : (n < 0 ? -1 : 0); }

struct WideCase {
    const char* szWhat;
    InterfaceId nComparator;
    std::u16string a, b;
    ESign eSign;  // the sign of Compare(a, b): Before when a sorts first
};

const WideCase kWideCases[] = {
    {"a before b", IID_OrlimUStringComparator, u"a", u"b", Before},
    {"b after a", IID_OrlimUStringComparator, u"b", u"a", After},
    {"equal", IID_OrlimUStringComparator, u"abc", u"abc", Equal},
    // The ending NUL takes part: the prefix sorts first.
    {"prefix first", IID_OrlimUStringComparator, u"ab", u"abc", Before},
    {"longer after its prefix", IID_OrlimUStringComparator, u"abc", u"ab", After},
    {"case counts", IID_OrlimUStringComparator, u"ABC", u"abc", Before},
    // Units are unsigned: U+00E9 sorts after 'z'.
    {"units unsigned", IID_OrlimUStringComparator, u"\u00E9", u"z", After},
    // The walk stops at the first NUL: the rest of the text is not looked at.
    {"NUL inside ends the walk", IID_OrlimUStringComparator, std::u16string(u"ab\0x", 4), std::u16string(u"ab\0y", 4),
     Equal},
    {"no case: Latin", IID_OrlimUStringNoCaseComparator, u"ABC", u"abc", Equal},
    {"no case: Cyrillic capital and small", IID_OrlimUStringNoCaseComparator, u"\u0410\u042F", u"\u0430\u044F",
     Equal},
    {"no case: diaeresis is not folded", IID_OrlimUStringNoCaseComparator, u"\u00C4", u"\u00E4", Before},
    {"no case: U+0451 is not folded", IID_OrlimUStringNoCaseComparator, u"\u0401", u"\u0451", Before},
    {"no case: still ordered", IID_OrlimUStringNoCaseComparator, u"apple", u"BANANA", Before},
    {"no case: prefix first", IID_OrlimUStringNoCaseComparator, u"AB", u"abc", Before},
};

TEST_F(StringComparatorsTest, WideCompareSignConvention) {
    for (const WideCase& c : kWideCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IComparator> p = Comparator(c.nComparator);
        ASSERT_TRUE(p);
        TRef<IObject> a = Wide(c.a), b = Wide(c.b);
        EXPECT_EQ(int32_t(c.eSign), Sign(p->Compare(a.Get(), b.Get())));
        EXPECT_EQ(-int32_t(c.eSign), Sign(p->Compare(b.Get(), a.Get())));
        if (c.eSign == Equal) {
            EXPECT_EQ(p->GetHash(a.Get()), p->GetHash(b.Get()));
        }
    }
}

TEST_F(StringComparatorsTest, CompareReturnsTheRawDifference) {
    TRef<IComparator> p = Comparator(IID_OrlimUStringComparator);
    ASSERT_TRUE(p);
    // Unit of b minus unit of a at the first difference.
    EXPECT_EQ(u'd' - u'a', p->Compare(Wide(u"xa").Get(), Wide(u"xd").Get()));
    EXPECT_EQ(u'c', p->Compare(Wide(u"ab").Get(), Wide(u"abc").Get()));
}

struct NarrowCase {
    const char* szWhat;
    InterfaceId nComparator;
    std::string a, b;
    ESign eSign;
};

const NarrowCase kNarrowCases[] = {
    {"a before b", IID_OrlimStringComparator, "a", "b", Before},
    // Bytes are signed: 0xE9 sorts before the letter a.
    {"high byte before ASCII", IID_OrlimStringComparator, "\xE9", "a", Before},
    {"prefix first", IID_OrlimStringComparator, "ab", "abc", Before},
    {"case counts", IID_OrlimStringComparator, "abc", "ABC", After},
    {"no case: equal", IID_OrlimStringNoCaseComparator, "Hello", "hELLO", Equal},
    {"no case: ordered", IID_OrlimStringNoCaseComparator, "a", "B", Before},
    {"no case: high bytes not folded", IID_OrlimStringNoCaseComparator, "\xC0", "\xE0", Before},
    {"no case: prefix first", IID_OrlimStringNoCaseComparator, "AB", "abc", Before},
};

TEST_F(StringComparatorsTest, NarrowCompareSignConvention) {
    for (const NarrowCase& c : kNarrowCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IComparator> p = Comparator(c.nComparator);
        ASSERT_TRUE(p);
        TRef<IObject> a = Narrow(c.a), b = Narrow(c.b);
        EXPECT_EQ(int32_t(c.eSign), Sign(p->Compare(a.Get(), b.Get())));
        EXPECT_EQ(-int32_t(c.eSign), Sign(p->Compare(b.Get(), a.Get())));
        if (c.eSign == Equal) {
            EXPECT_EQ(p->GetHash(a.Get()), p->GetHash(b.Get()));
        }
    }
}

const InterfaceId kAllComparators[] = {IID_OrlimStringComparator, IID_OrlimUStringComparator,
                                       IID_OrlimStringNoCaseComparator, IID_OrlimUStringNoCaseComparator};

TEST_F(StringComparatorsTest, NullRules) {
    for (InterfaceId nId : kAllComparators) {
        SCOPED_TRACE(nId);
        TRef<IComparator> p = Comparator(nId);
        ASSERT_TRUE(p);
        const bool bWide = nId == IID_OrlimUStringComparator || nId == IID_OrlimUStringNoCaseComparator;
        TRef<IObject> x = bWide ? Wide(u"x") : Narrow("x");
        TRef<IObject> empty = bWide ? Wide(u"") : Narrow("");
        EXPECT_EQ(0, p->Compare(nullptr, nullptr));
        EXPECT_EQ(1, p->Compare(nullptr, x.Get()));
        EXPECT_EQ(-1, p->Compare(x.Get(), nullptr));
        // The empty text is a string, not null.
        EXPECT_EQ(1, p->Compare(nullptr, empty.Get()));
        EXPECT_EQ(-1, p->Compare(empty.Get(), nullptr));
        // A string of the other width counts as null, never read as the wrong type.
        TRef<IObject> foreign = bWide ? Narrow("x") : Wide(u"x");
        EXPECT_EQ(-1, p->Compare(x.Get(), foreign.Get()));
        EXPECT_EQ(0u, uint64_t(p->GetHash(nullptr)));
    }
}

TEST_F(StringComparatorsTest, HashesOfTheCaseSensitiveComparatorsAreTheStringsOwn) {
    TRef<IObject> w = Wide(u"Key");
    TRef<IObject> n = Narrow("Key");
    EXPECT_EQ(int64_t(QueryAs<IWideString>(w.Get())->GetHash()), Comparator(IID_OrlimUStringComparator)->GetHash(w.Get()));
    EXPECT_EQ(int64_t(QueryAs<INarrowString>(n.Get())->GetHash()), Comparator(IID_OrlimStringComparator)->GetHash(n.Get()));
}

TEST_F(StringComparatorsTest, NoCaseHashesAreTheHashesOfTheLowerCasedText) {
    EXPECT_EQ(int64_t(QueryAs<IWideString>(Wide(u"mixed")->QueryInterface(IID_WideString))->GetHash()),
              Comparator(IID_OrlimUStringNoCaseComparator)->GetHash(Wide(u"MiXeD").Get()));
    EXPECT_EQ(int64_t(QueryAs<INarrowString>(Narrow("mixed")->QueryInterface(IID_NarrowString))->GetHash()),
              Comparator(IID_OrlimStringNoCaseComparator)->GetHash(Narrow("MiXeD").Get()));
    // Cyrillic capitals fold for Compare, so they must hash with their small letters.
    TRef<IComparator> p = Comparator(IID_OrlimUStringNoCaseComparator);
    EXPECT_EQ(p->GetHash(Wide(u"\u0416\u0410").Get()), p->GetHash(Wide(u"\u0436\u0430").Get()));
    // Letters Compare does not fold may still hash alike (the hash lowers everything).
    EXPECT_NE(0, p->Compare(Wide(u"\u00C4").Get(), Wide(u"\u00E4").Get()));
    EXPECT_EQ(p->GetHash(Wide(u"\u00C4").Get()), p->GetHash(Wide(u"\u00E4").Get()));
}

struct IdentityCase {
    InterfaceId nId;
    const char* szName;
    int32_t nImplementation;
};

const IdentityCase kIdentityCases[] = {
    {IID_OrlimStringComparator, "OrlimStringComparator", 316},
    {IID_OrlimUStringComparator, "OrlimUStringComparator", 317},
    {IID_OrlimStringNoCaseComparator, "OrlimStringNoCaseComparator", 318},
    {IID_OrlimUStringNoCaseComparator, "OrlimUStringNoCaseComparator", 319},
};

TEST_F(StringComparatorsTest, EachComparatorAnswersItsIdsAndClassInformation) {
    for (const IdentityCase& c : kIdentityCases) {
        SCOPED_TRACE(c.szName);
        TRef<IObject> p = TRef<IObject>::Adopt(CreateInstanceRaw(c.nId, 0));
        ASSERT_TRUE(p);
        IObject* pPrincipal = p->QueryInterface(c.nId);
        ASSERT_NE(nullptr, pPrincipal);
        EXPECT_EQ(pPrincipal, p->QueryInterface(IID_Comparator));
        EXPECT_EQ(pPrincipal, p->QueryInterface(IID_KeyComparator));
        EXPECT_EQ(pPrincipal, p->QueryInterface(IID_Object));
        EXPECT_EQ(nullptr, p->QueryInterface(IID_WideString));
        ISharedClassInfo* pInfo = QueryAs<ISharedClassInfo>(p.Get());
        ASSERT_NE(nullptr, pInfo);
        EXPECT_STREQ(c.szName, pInfo->GetClassName());
        EXPECT_EQ(c.nImplementation, pInfo->GetImplementationNumber());
        EXPECT_EQ(c.nId, pInfo->GetCreationId());
        EXPECT_EQ(EShareMode_Shared, pInfo->GetShareMode());
    }
}

TEST_F(StringComparatorsTest, MakeSmartBankOrdersByTheGivenComparator) {
    TRef<IObject> pNoCase = TRef<IObject>::Adopt(CreateInstanceRaw(IID_OrlimUStringNoCaseComparator, 0));
    TRef<IOrlimSmartBank> pBank;
    MakeSmartBank(pBank, pNoCase.Get());
    ASSERT_TRUE(pBank);
    TRef<IObject> pValue = Wide(u"v");
    ASSERT_EQ(XRES_OK, pBank->Writer()->Put(Wide(u"Key").Get(), pValue.Get()));
    TRef<IObject> pFound;
    pBank->Reader()->Get(pFound.Receive(), Wide(u"KEY").Get());
    EXPECT_EQ(pValue.Get(), pFound.Get());

    // Without a comparator the bank keeps its default, which does not match equal texts held by
    // different objects.
    TRef<IOrlimSmartBank> pDefault;
    MakeSmartBank(pDefault, nullptr);
    ASSERT_TRUE(pDefault);
    ASSERT_EQ(XRES_OK, pDefault->Writer()->Put(Wide(u"Key").Get(), pValue.Get()));
    pDefault->Reader()->Get(pFound.Receive(), Wide(u"Key").Get());
    EXPECT_EQ(nullptr, pFound.Get());
}

TEST_F(StringComparatorsTest, DoNothingTakesAnyArguments) {
    int n = 5;
    DoNothing();
    DoNothing(n, "text", nullptr, 3.5);
    EXPECT_EQ(5, n);
}

}  // namespace

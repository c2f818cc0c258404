// XMLTagTest.cpp: the XML element and text node: interfaces, attributes of every kind, case modes,
// attribute series, text, child lookups, the child-element enumerator, clone and the child list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "core/XMLTag.h"
#include "core/tests/CoreFixture.h"
#include "kernel/IClassInfo.h"
#include "kernel/StringRef.h"

namespace {

using Text16 = std::u16string;

TRef<IWideString> Str(const char16_t* sz) {
    if (!sz) return nullptr;
    TRef<IWideString> p;
    MakeWideString(p, sz);
    return p;
}

Text16 TextOf(IWideString* p) { return p ? Text16(p->m_pChars, size_t(p->m_nLength)) : Text16(u"<null>"); }
Text16 TextOf(const TRef<IWideString>& p) { return TextOf(p.Get()); }

// Each test has a kernel; whatever a test made must be gone at its end.
class XMLTagTest : public CoreTest {
protected:
    void SetUp() override { m_nKernelRefs = m_Kernel.SettledRefCount(); }
    void TearDown() override { EXPECT_EQ(m_Kernel.SettledRefCount(), m_nKernelRefs) << "objects leaked"; }

    static TRef<IOrlimXMLTag> Tag(const char16_t* szName = nullptr) {
        TRef<IOrlimXMLTag> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the element class is not bound";
        if (p && szName) {
            EXPECT_EQ(p->SetName(Str(szName).Get()), XRES_OK);
        }
        return p;
    }
    static TRef<IOrlimXMLText> TextNode(const char16_t* szText) {
        TRef<IOrlimXMLText> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the text node class is not bound";
        if (p) {
            EXPECT_EQ(p->SetText(Str(szText).Get()), XRES_OK);
        }
        return p;
    }
    static int32_t SetAttr(IOrlimXMLTag* pTag, const char16_t* szName, const char16_t* szValue) {
        return pTag->AttributeWriter()->SetAttribute(Str(szName).Get(), Str(szValue).Get());
    }
    static Text16 GetAttr(IOrlimXMLTag* pTag, const char16_t* szName) {
        TRef<IWideString> p;
        pTag->AttributeReader()->GetAttribute(p.Receive(), Str(szName).Get());
        return TextOf(p);
    }
    // "name=value;..." in stored order.
    static Text16 Attributes(IOrlimXMLTag* pTag) {
        TRef<IOrlimSmartArray> pNames;
        pTag->GetAttributeNames(pNames.Receive());
        Text16 s;
        for (int32_t i = 0; pNames && i < pNames->Count(); ++i) {
            IWideString* pName = QueryAs<IWideString>(pNames->At(i).Get());
            s += TextOf(pName) + u"=";
            TRef<IWideString> pValue;
            pTag->AttributeReader()->GetAttribute(pValue.Receive(), pName);
            s += TextOf(pValue) + u";";
        }
        return s;
    }
    // The children in order: element names, and text nodes as "'text'".
    static Text16 Children(IOrlimXMLTag* pTag) {
        TRef<IEnumerator> pEnum;
        pTag->GetEnumerator(pEnum.Receive());
        Text16 s;
        while (pEnum && pEnum->MoveNext()) s += Describe(pEnum->Current()) + u" ";
        return s;
    }
    static Text16 Describe(IObject* p) {
        if (IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(p)) {
            TRef<IWideString> pName;
            pTag->GetName(pName.Receive());
            return TextOf(pName);
        }
        if (IOrlimXMLText* pText = QueryAs<IOrlimXMLText>(p)) {
            TRef<IWideString> pString;
            pText->GetText(pString.Receive());
            return u"'" + TextOf(pString) + u"'";
        }
        return p ? u"?" : u"null";
    }

    int32_t m_nKernelRefs = 0;
};

// ---- interfaces ---------------------------------------------------------------------------------

TEST_F(XMLTagTest, ElementAndTextAnswerTheirInterfaces) {
    TRef<IOrlimXMLTag> pTag = Tag(u"a");
    TRef<IOrlimXMLText> pText = TextNode(u"t");
    ASSERT_TRUE(pTag && pText);
    IObject* pPrincipal = static_cast<IOrlimXMLTag*>(pTag.Get());

    struct SCase {
        const char* szWhat;
        IObject* pObject;
        InterfaceId nId;
        bool bAnswered;
        bool bPrincipal;  // the answer is the principal interface itself
    };
    IObject* pTextPrincipal = static_cast<IOrlimXMLText*>(pText.Get());
    const SCase cases[] = {
        {"element: IObject", pTag.Get(), IID_Object, true, true},
        {"element: its own id", pTag.Get(), IID_OrlimXMLTag, true, true},
        {"element: XML node", pTag.Get(), IID_XMLNode, true, true},
        {"element: list", pTag.Get(), IID_OrlimSmartList, true, true},
        {"element: cloneable", pTag.Get(), IID_Cloneable, true, false},
        {"element: attribute writer", pTag.Get(), IID_XMLAttributeWriter, true, false},
        {"element: attribute reader", pTag.Get(), IID_XMLAttributeReader, true, false},
        {"element: class information", pTag.Get(), IID_ClassInfo, true, false},
        {"element: not a text node", pTag.Get(), IID_OrlimXMLText, false, false},
        {"element: not an array", pTag.Get(), IID_OrlimSmartArray, false, false},
        {"element: no shared class information", pTag.Get(), IID_SharedClassInfo, false, false},
        {"text: IObject", pText.Get(), IID_Object, true, true},
        {"text: its own id", pText.Get(), IID_OrlimXMLText, true, true},
        {"text: class information", pText.Get(), IID_ClassInfo, true, false},
        // A text node is neither a list nor an XML node, and cannot be cloned.
        {"text: not an XML node", pText.Get(), IID_XMLNode, false, false},
        {"text: not cloneable", pText.Get(), IID_Cloneable, false, false},
        {"text: not an element", pText.Get(), IID_OrlimXMLTag, false, false},
        {"text: not a list", pText.Get(), IID_OrlimSmartList, false, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        IObject* pAnswer = c.pObject->QueryInterface(c.nId);
        EXPECT_EQ(pAnswer != nullptr, c.bAnswered);
        if (c.bPrincipal) {
            EXPECT_EQ(pAnswer, c.pObject == pTag.Get() ? pPrincipal : pTextPrincipal);
        }
    }

    struct SInfoCase {
        const char* szWhat;
        IObject* pObject;
        int32_t nImplementation;
        const char* szClassName;
        InterfaceId nCreationId;
    };
    const SInfoCase infos[] = {
        {"element", pTag.Get(), 232, "OrlimXMLTag", IID_OrlimXMLTag},
        {"text", pText.Get(), 233, "OrlimXMLText", IID_OrlimXMLText},
    };
    for (const SInfoCase& c : infos) {
        SCOPED_TRACE(c.szWhat);
        IClassInfo* pInfo = QueryAs<IClassInfo>(c.pObject);
        ASSERT_NE(pInfo, nullptr);
        EXPECT_EQ(pInfo->GetImplementationNumber(), c.nImplementation);
        EXPECT_STREQ(pInfo->GetClassName(), c.szClassName);
        EXPECT_EQ(pInfo->GetCreationId(), c.nCreationId);
    }
    // Neither class is shared: every request makes a new object.
    TRef<IOrlimXMLTag> pOther = Tag();
    EXPECT_NE(pOther.Get(), pTag.Get());
}

TEST_F(XMLTagTest, NewElementIsEmptyAndNamesAreKept) {
    TRef<IOrlimXMLTag> pTag = Tag();
    TRef<IWideString> pName;
    pTag->GetName(pName.Receive());
    EXPECT_FALSE(pName) << "a new element has no name";
    EXPECT_EQ(pTag->Count(), 0);
    EXPECT_EQ(Attributes(pTag.Get()), u"");
    TRef<IWideString> pText;
    pTag->GetText(pText.Receive());
    EXPECT_FALSE(pText);

    // The name is the very object given (a reference is kept), and null clears it.
    TRef<IWideString> pGiven = Str(u"node");
    EXPECT_EQ(pTag->SetName(pGiven.Get()), XRES_OK);
    pTag->GetName(pName.Receive());
    EXPECT_EQ(pName.Get(), pGiven.Get());
    EXPECT_EQ(pTag->SetName(nullptr), XRES_OK);
    pTag->GetName(pName.Receive());
    EXPECT_FALSE(pName);

    // The text node keeps its text the same way.
    TRef<IOrlimXMLText> pNode = TextNode(u"x");
    EXPECT_EQ(pNode->SetText(nullptr), XRES_OK);
    pNode->GetText(pText.Receive());
    EXPECT_FALSE(pText);
}

// ---- attributes ---------------------------------------------------------------------------------

// One step on an element: set (value null removes), remove, or read.
struct SAttrStep {
    enum EOp { Set, Remove } eOp;
    const char16_t* szName;   // null: a null name
    const char16_t* szValue;  // for Set; null: a null value
    int32_t nExpected;
};

struct SAttrCase {
    const char* szWhat;
    bool bNoCase;
    std::vector<SAttrStep> steps;
    const char16_t* szAttributes;  // the stored attributes afterwards, "name=value;..."
};

TEST_F(XMLTagTest, SetAndRemoveAttributesFollowTheCaseMode) {
    using S = SAttrStep;
    const SAttrCase cases[] = {
        {"added then replaced", false, {{S::Set, u"n", u"1", XMLATTR_ADDED}, {S::Set, u"n", u"2", XMLATTR_REPLACED}}, u"n=2;"},
        {"insertion order kept", false,
         {{S::Set, u"b", u"1", XMLATTR_ADDED}, {S::Set, u"a", u"2", XMLATTR_ADDED}, {S::Set, u"b", u"3", XMLATTR_REPLACED}},
         u"b=3;a=2;"},
        {"case-sensitive names differ", false,
         {{S::Set, u"Name", u"1", XMLATTR_ADDED}, {S::Set, u"name", u"2", XMLATTR_ADDED}}, u"Name=1;name=2;"},
        // No case: one attribute, whose stored name keeps the capitals it was first written with.
        {"no-case names are one", true,
         {{S::Set, u"Name", u"1", XMLATTR_ADDED}, {S::Set, u"name", u"2", XMLATTR_REPLACED}}, u"Name=2;"},
        {"no-case folds Cyrillic", true,
         {{S::Set, u"\x0418\x041C\x042F", u"1", XMLATTR_ADDED}, {S::Set, u"\x0438\x043C\x044F", u"2", XMLATTR_REPLACED}},
         u"\x0418\x041C\x042F=2;"},
        {"no-case remove by other case", true, {{S::Set, u"KEY", u"1", XMLATTR_ADDED}, {S::Remove, u"key", nullptr, XRES_OK}}, u""},
        {"null value removes", false, {{S::Set, u"n", u"1", XMLATTR_ADDED}, {S::Set, u"n", nullptr, XRES_OK}}, u""},
        {"null value of an absent name", false, {{S::Set, u"n", nullptr, XRES_INVALIDARG}}, u""},
        {"null name", false, {{S::Set, nullptr, u"1", XRES_INVALIDARG}}, u""},
        {"remove absent", false, {{S::Set, u"a", u"1", XMLATTR_ADDED}, {S::Remove, u"b", nullptr, XRES_INVALIDARG}}, u"a=1;"},
        {"remove null name", false, {{S::Remove, nullptr, nullptr, XRES_INVALIDARG}}, u""},
        {"remove keeps the arrays parallel", false,
         {{S::Set, u"a", u"1", XMLATTR_ADDED}, {S::Set, u"b", u"2", XMLATTR_ADDED}, {S::Set, u"c", u"3", XMLATTR_ADDED},
          {S::Remove, u"b", nullptr, XRES_OK}},
         u"a=1;c=3;"},
        {"empty value is a value", false, {{S::Set, u"e", u"", XMLATTR_ADDED}}, u"e=;"},
    };
    for (const SAttrCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTag = Tag(u"t");
        if (c.bNoCase) {
            EXPECT_EQ(pTag->SetCaseSensitive(false), XRES_OK);
        }
        for (const SAttrStep& step : c.steps) {
            TRef<IWideString> pName = Str(step.szName);
            const int32_t nResult = step.eOp == S::Set
                                        ? pTag->AttributeWriter()->SetAttribute(pName.Get(), Str(step.szValue).Get())
                                        : pTag->RemoveAttribute(pName.Get());
            EXPECT_EQ(nResult, step.nExpected);
        }
        EXPECT_EQ(Attributes(pTag.Get()), c.szAttributes);
        TRef<IOrlimSmartArray> pNames, pNamesAgain;
        pTag->GetAttributeNames(pNames.Receive());
        pTag->GetAttributeNames(pNamesAgain.Receive());
        EXPECT_EQ(pNames.Get(), pNamesAgain.Get()) << "the element's own array, not a copy";
    }
}

// Past a few attributes the element finds names through an index that its changes keep up to
// date. Random sets, removals, reads and case-mode changes, checked against a plain list after
// every step, keep the index honest: a stale position would read or replace the wrong value.
TEST_F(XMLTagTest, AttributeIndexAgreesWithAScanThroughEveryChange) {
    struct SModel {
        bool bNoCase = false;
        std::vector<std::pair<std::string, std::string>> items;  // in stored order
        static std::string Fold(std::string s) {
            for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            return s;
        }
        int32_t Find(const std::string& sName) const {
            for (size_t i = 0; i < items.size(); ++i) {
                if (bNoCase ? Fold(items[i].first) == Fold(sName) : items[i].first == sName) return int32_t(i);
            }
            return -1;
        }
    };
    auto Wide = [](const std::string& s) { return Text16(s.begin(), s.end()); };
    for (const bool bNoCase : {false, true}) {
        SCOPED_TRACE(bNoCase ? "no case" : "case-sensitive");
        std::mt19937 random(bNoCase ? 7 : 11);
        TRef<IOrlimXMLTag> pTag = Tag(u"t");
        SModel model;
        model.bNoCase = bNoCase;
        if (bNoCase) {
            ASSERT_EQ(pTag->SetCaseSensitive(false), XRES_OK);
        }
        // Enough names that the count passes the index's threshold many times over, and back.
        const int32_t nPool = COrlimXMLTag::kAttributeIndexFrom * 12;
        TRef<IOrlimXMLTag> pCopy;
        SModel copyModel;
        for (int32_t nStep = 0; nStep < 6000; ++nStep) {
            std::string sName = "n" + std::to_string(random() % uint32_t(nPool));
            if (bNoCase && random() % 2) std::transform(sName.begin(), sName.end(), sName.begin(), ::toupper);
            const uint32_t nOp = random() % 10;
            if (nOp < 6) {
                const std::string sValue = std::to_string(nStep);
                const int32_t nAt = model.Find(sName);
                const int32_t nResult = SetAttr(pTag.Get(), Wide(sName).c_str(), Wide(sValue).c_str());
                if (nAt >= 0) {
                    ASSERT_EQ(nResult, XMLATTR_REPLACED) << sName;
                    model.items[size_t(nAt)].second = sValue;
                } else {
                    ASSERT_EQ(nResult, XMLATTR_ADDED) << sName;
                    model.items.emplace_back(sName, sValue);
                }
            } else if (nOp < 8 || model.items.size() > size_t(nPool) * 3 / 4) {
                const int32_t nAt = model.Find(sName);
                ASSERT_EQ(pTag->RemoveAttribute(Str(Wide(sName).c_str()).Get()), nAt >= 0 ? XRES_OK : XRES_INVALIDARG);
                if (nAt >= 0) model.items.erase(model.items.begin() + nAt);
            } else {
                const int32_t nAt = model.Find(sName);
                ASSERT_EQ(GetAttr(pTag.Get(), Wide(sName).c_str()),
                          nAt >= 0 ? Wide(model.items[size_t(nAt)].second) : Text16(u"<null>"))
                    << sName;
            }
            if (nStep == 3000) {
                // A clone starts without an index and must find everything all the same.
                TRef<IOrlimSmartList> pList;
                pTag->Clone(pList.Receive());
                pCopy = QueryRef<IOrlimXMLTag>(pList.Get());
                ASSERT_TRUE(pCopy);
                copyModel = model;
            }
        }
        Text16 sExpected;
        for (const auto& item : model.items) sExpected += Wide(item.first) + u"=" + Wide(item.second) + u";";
        EXPECT_EQ(Attributes(pTag.Get()), sExpected);
        // The clone was left alone by the changes made to the original after it.
        Text16 sCopy;
        for (const auto& item : copyModel.items) sCopy += Wide(item.first) + u"=" + Wide(item.second) + u";";
        EXPECT_EQ(Attributes(pCopy.Get()), sCopy);
        ASSERT_GT(copyModel.items.size(), size_t(COrlimXMLTag::kAttributeIndexFrom));
        const std::string sLast = copyModel.items.back().first;
        EXPECT_EQ(SetAttr(pCopy.Get(), Wide(sLast).c_str(), u"changed"), XMLATTR_REPLACED);
    }
    // A change of case mode after the index was built: the names are found by the new rule.
    TRef<IOrlimXMLTag> pTag = Tag(u"t");
    for (int32_t i = 0; i < COrlimXMLTag::kAttributeIndexFrom * 4; ++i) {
        const Text16 sName = u"Name" + Wide(std::to_string(i));
        ASSERT_EQ(SetAttr(pTag.Get(), sName.c_str(), u"v"), XMLATTR_ADDED);
    }
    EXPECT_EQ(GetAttr(pTag.Get(), u"NAME7"), u"<null>");
    ASSERT_EQ(pTag->SetCaseSensitive(false), XRES_OK);
    EXPECT_EQ(GetAttr(pTag.Get(), u"NAME7"), u"v");
    EXPECT_EQ(SetAttr(pTag.Get(), u"name63", u"w"), XMLATTR_REPLACED);
    EXPECT_EQ(GetAttr(pTag.Get(), u"NAME63"), u"w");
}

TEST_F(XMLTagTest, ReadsAttributesByObjectAndByText) {
    struct SCase {
        const char* szWhat;
        bool bNoCase;
        const char16_t* szStored;
        const char16_t* szAsked;
        const char16_t* szExpected;  // "<null>" when missing
    };
    const SCase cases[] = {
        {"exact", false, u"key", u"key", u"v"},
        {"other case, case-sensitive", false, u"key", u"KEY", u"<null>"},
        {"other case, no case", true, u"key", u"KEY", u"v"},
        {"prefix is not the name", false, u"key", u"ke", u"<null>"},
        {"longer is not the name", false, u"key", u"keys", u"<null>"},
        {"absent", false, u"key", u"other", u"<null>"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTag = Tag(u"t");
        if (c.bNoCase) pTag->SetCaseSensitive(false);
        ASSERT_EQ(SetAttr(pTag.Get(), c.szStored, u"v"), XMLATTR_ADDED);
        EXPECT_EQ(GetAttr(pTag.Get(), c.szAsked), c.szExpected);
        // The class's text form: direct comparison while case-sensitive, a string object otherwise.
        auto* pElement = static_cast<COrlimXMLTag*>(pTag.Get());
        EXPECT_EQ(TextOf(pElement->GetAttributeCStr(c.szAsked)), c.szExpected);
    }
    TRef<IOrlimXMLTag> pTag = Tag(u"t");
    auto* pElement = static_cast<COrlimXMLTag*>(pTag.Get());
    EXPECT_FALSE(pElement->GetAttributeCStr(nullptr));
    TRef<IWideString> pValue;
    pTag->AttributeReader()->GetAttribute(pValue.Receive(), nullptr);
    EXPECT_FALSE(pValue);
}

TEST_F(XMLTagTest, NumberAttributesParseAndFormat) {
    struct SCase {
        const char* szWhat;
        const char16_t* szValue;  // null: the attribute is missing
        int32_t nInt;
        int64_t nInt64;
    };
    const SCase cases[] = {
        {"decimal", u"12", 12, 12},
        {"negative", u"-5", -5, -5},
        {"hexadecimal", u"0x10", 16, 16},
        {"octal", u"010", 8, 8},
        {"leading spaces", u"  7", 7, 7},
        {"zero", u"0", 0, 0},
        // Text that is not a number reads as what the parser leaves: 0.
        {"not a number", u"abc", 0, 0},
        {"empty", u"", 0, 0},
        {"too large for 32 bits", u"4294967296", 0, 4294967296LL},
        {"64-bit extreme", u"-9223372036854775808", 0, INT64_MIN},
        // A missing attribute reads as -1, like a stored -1.
        {"missing", nullptr, -1, -1},
        {"stored -1", u"-1", -1, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTag = Tag(u"t");
        if (c.szValue) {
            ASSERT_EQ(SetAttr(pTag.Get(), u"n", c.szValue), XMLATTR_ADDED);
        }
        EXPECT_EQ(pTag->GetAttributeInt(u"n"), c.nInt);
        EXPECT_EQ(pTag->GetAttributeIntByString(Str(u"n").Get()), c.nInt);
        EXPECT_EQ(pTag->GetAttributeInt64(u"n"), c.nInt64);
        EXPECT_EQ(pTag->GetAttributeInt64ByString(Str(u"n").Get()), c.nInt64);
    }

    struct SSetCase {
        const char* szWhat;
        std::function<int32_t(COrlimXMLTag*)> set;
        int32_t nExpected;
        const char16_t* szStored;
    };
    const SSetCase sets[] = {
        {"int", [](COrlimXMLTag* p) { return p->SetAttributeInt(Str(u"n").Get(), -42); }, XMLATTR_ADDED, u"-42"},
        {"int64", [](COrlimXMLTag* p) { return p->SetAttributeInt64(Str(u"n").Get(), INT64_MAX); }, XMLATTR_ADDED,
         u"9223372036854775807"},
        {"int by text", [](COrlimXMLTag* p) { return p->SetAttributeIntCStr(u"n", INT32_MIN); }, XMLATTR_ADDED,
         u"-2147483648"},
        {"int64 by text", [](COrlimXMLTag* p) { return p->SetAttributeInt64CStr(u"n", 0); }, XMLATTR_ADDED, u"0"},
        {"text value by text name", [](COrlimXMLTag* p) { return p->SetAttributeCStr(u"n", Str(u"v").Get()); },
         XMLATTR_ADDED, u"v"},
        {"int with null name", [](COrlimXMLTag* p) { return p->SetAttributeInt(nullptr, 1); }, XRES_INVALIDARG, u"<null>"},
        {"int by null text", [](COrlimXMLTag* p) { return p->SetAttributeIntCStr(nullptr, 1); }, XRES_INVALIDARG,
         u"<null>"},
    };
    for (const SSetCase& c : sets) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTag = Tag(u"t");
        EXPECT_EQ(c.set(static_cast<COrlimXMLTag*>(pTag.Get())), c.nExpected);
        EXPECT_EQ(GetAttr(pTag.Get(), u"n"), c.szStored);
    }
}

TEST_F(XMLTagTest, NumberedAttributeSeries) {
    struct SCase {
        const char* szWhat;
        std::vector<std::pair<const char16_t*, const char16_t*>> before;
        const char16_t* szBase;                 // null: a null name
        std::vector<const char16_t*> values;    // the series written
        bool bNullArray;
        int32_t nFirst;
        const char16_t* szAfter;                // the attributes afterwards
        std::vector<Text16> readBack;           // GetAttributeArray(base, first)
    };
    const SCase cases[] = {
        // A shorter series replaces the start and removes the rest up to the first gap.
        {"shorter series", {{u"N", u"0"}, {u"N1", u"1"}, {u"N2", u"2"}, {u"N3", u"3"}}, u"N", {u"a", u"b"}, false, 1,
         u"N=a;N1=b;", {u"a", u"b"}},
        {"into an empty element", {}, u"N", {u"a", u"b", u"c"}, false, 1, u"N=a;N1=b;N2=c;", {u"a", u"b", u"c"}},
        {"first index 0", {}, u"N", {u"a", u"b", u"c"}, false, 0, u"N=a;N0=b;N1=c;", {u"a", u"b", u"c"}},
        {"first index 5", {}, u"N", {u"a", u"b"}, false, 5, u"N=a;N5=b;", {u"a", u"b"}},
        // Removal stops at the first missing key: N4 is not part of the series.
        {"gap ends removal", {{u"N", u"0"}, {u"N1", u"1"}, {u"N2", u"2"}, {u"N4", u"4"}}, u"N", {u"a"}, false, 1,
         u"N=a;N4=4;", {u"a"}},
        {"null array removes the series", {{u"N", u"0"}, {u"N1", u"1"}, {u"M", u"m"}}, u"N", {}, true, 1, u"M=m;", {}},
        {"empty array removes the series", {{u"N", u"0"}, {u"N1", u"1"}}, u"N", {}, false, 1, u"", {}},
        {"null name does nothing", {{u"N", u"0"}}, nullptr, {u"a"}, false, 1, u"N=0;", {}},
        // Reading stops at the first missing key; without the base name nothing is read.
        {"later keys without the base", {{u"N1", u"1"}, {u"N2", u"2"}}, u"X", {}, true, 1, u"N1=1;N2=2;", {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTag = Tag(u"t");
        for (const auto& [szName, szValue] : c.before) ASSERT_EQ(SetAttr(pTag.Get(), szName, szValue), XMLATTR_ADDED);
        TRef<IOrlimSmartArray> pValues;
        if (!c.bNullArray) {
            ASSERT_TRUE(CreateInstanceById(pValues));
            for (const char16_t* sz : c.values) ASSERT_EQ(pValues->Add(Str(sz).Get()), XRES_OK);
        }
        EXPECT_EQ(pTag->SetAttributeArray(Str(c.szBase).Get(), pValues.Get(), c.nFirst), XRES_OK);
        EXPECT_EQ(Attributes(pTag.Get()), c.szAfter);
        TRef<IOrlimSmartArray> pRead;
        pTag->GetAttributeArray(pRead.Receive(), Str(c.szBase).Get(), c.nFirst);
        ASSERT_TRUE(pRead) << "always a new array";
        std::vector<Text16> read;
        for (int32_t i = 0; i < pRead->Count(); ++i) read.push_back(TextOf(QueryAs<IWideString>(pRead->At(i).Get())));
        EXPECT_EQ(read, c.readBack);
    }
    // "later keys without the base" reads nothing from N either.
    TRef<IOrlimXMLTag> pTag = Tag(u"t");
    SetAttr(pTag.Get(), u"N1", u"1");
    TRef<IOrlimSmartArray> pRead;
    pTag->GetAttributeArray(pRead.Receive(), Str(u"N").Get(), 1);
    ASSERT_TRUE(pRead);
    EXPECT_EQ(pRead->Count(), 0);
}

// ---- text ---------------------------------------------------------------------------------------

TEST_F(XMLTagTest, SetTextActsOnTheFirstTextChildOnly) {
    // Children are built from a pattern: 'e' an element named e, a digit a text node "t<digit>".
    struct SCase {
        const char* szWhat;
        const char* szChildren;
        const char16_t* szSet;  // null: SetText(null)
        int32_t nExpected;
        const char16_t* szAfter;
        const char16_t* szGetText;
    };
    const SCase cases[] = {
        {"creates a text node", "e", u"new", XRES_OK, u"e 'new' ", u"new"},
        {"replaces the first text", "e12", u"new", XRES_OK, u"e 'new' 't2' ", u"new"},
        {"null removes only the first", "1e2", nullptr, XRES_OK, u"e 't2' ", u"t2"},
        {"null without text", "e", nullptr, XRES_OK, u"e ", u"<null>"},
        {"on an empty element", "", u"x", XRES_OK, u"'x' ", u"x"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTag = Tag(u"t");
        for (const char* s = c.szChildren; *s; ++s) {
            if (*s == 'e') {
                ASSERT_EQ(pTag->Add(Tag(u"e").Get()), XRES_OK);
            } else {
                const char16_t szText[] = {u't', char16_t(*s), 0};
                ASSERT_EQ(pTag->Add(TextNode(szText).Get()), XRES_OK);
            }
        }
        EXPECT_EQ(pTag->SetText(Str(c.szSet).Get()), c.nExpected);
        EXPECT_EQ(Children(pTag.Get()), c.szAfter);
        TRef<IWideString> pText;
        pTag->GetText(pText.Receive());
        EXPECT_EQ(TextOf(pText), c.szGetText);
    }
    // One text node held twice: removing it takes every place that holds it.
    TRef<IOrlimXMLTag> pTag = Tag(u"t");
    TRef<IOrlimXMLText> pShared = TextNode(u"s");
    pTag->Add(pShared.Get());
    pTag->Add(Tag(u"e").Get());
    pTag->Add(pShared.Get());
    EXPECT_EQ(pTag->SetText(nullptr), XRES_OK);
    EXPECT_EQ(Children(pTag.Get()), u"e ");
}

// ---- children -----------------------------------------------------------------------------------

TEST_F(XMLTagTest, FindChildTagUsesTheSearchingElementsCaseMode) {
    TRef<IOrlimXMLTag> pTag = Tag(u"root");
    TRef<IOrlimXMLTag> pFirst = Tag(u"item");
    TRef<IOrlimXMLTag> pSecond = Tag(u"item");
    TRef<IOrlimXMLTag> pOther = Tag(u"Other");
    pTag->Add(TextNode(u"item").Get());  // a text with the name's text is not an element
    pTag->Add(pFirst.Get());
    pTag->Add(pSecond.Get());
    pTag->Add(pOther.Get());
    // The children are case-sensitive: only the searching element's mode counts.
    pOther->SetCaseSensitive(false);

    struct SCase {
        const char* szWhat;
        bool bNoCase;
        const char16_t* szName;
        IOrlimXMLTag* pExpected;
    };
    const SCase cases[] = {
        {"first of two", false, u"item", pFirst.Get()},
        {"capitals, case-sensitive", false, u"ITEM", nullptr},
        {"capitals, no case", true, u"ITEM", pFirst.Get()},
        {"other case of a no-case child", false, u"other", nullptr},
        {"no-case search finds it", true, u"other", pOther.Get()},
        {"absent", false, u"none", nullptr},
        {"empty name", false, u"", nullptr},
        {"null name", false, nullptr, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        pTag->SetCaseSensitive(!c.bNoCase);
        TRef<IOrlimXMLTag> pFound;
        pTag->FindChildTag(pFound.Receive(), Str(c.szName).Get());
        EXPECT_EQ(pFound.Get(), c.pExpected);
    }
}

TEST_F(XMLTagTest, ChildTagEnumeratorStopsOnlyOnElements) {
    struct SCase {
        const char* szWhat;
        const char* szChildren;  // 'a'-'z' elements by that name, '.' a text node
        const char16_t* szForward;
        const char16_t* szBackward;  // MovePrev from the start position
    };
    const SCase cases[] = {
        {"text, element, text", ".a.", u"a ", u"a "},
        {"elements around text", "a.b", u"a b ", u"b a "},
        {"only text", "..", u"", u""},
        {"empty", "", u"", u""},
        {"elements only", "abc", u"a b c ", u"c b a "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTag = Tag(u"root");
        for (const char* s = c.szChildren; *s; ++s) {
            if (*s == '.') {
                pTag->Add(TextNode(u"t").Get());
            } else {
                const char16_t szName[] = {char16_t(*s), 0};
                pTag->Add(Tag(szName).Get());
            }
        }
        TRef<IEnumerator> pEnum;
        pTag->GetChildTagEnumerator(pEnum.Receive());
        ASSERT_TRUE(pEnum);
        EXPECT_TRUE(pEnum->QueryInterface(IID_Enumerator));
        Text16 sForward;
        while (pEnum->MoveNext()) sForward += Describe(pEnum->Current()) + u" ";
        EXPECT_EQ(sForward, c.szForward);
        // After the end the enumerator is back before the first item.
        EXPECT_EQ(pEnum->Current(), nullptr);
        Text16 sBackward;
        int32_t nResult;
        while ((nResult = pEnum->MovePrev()) == XRES_OK) sBackward += Describe(pEnum->Current()) + u" ";
        EXPECT_LT(nResult, 0);
        EXPECT_EQ(sBackward, c.szBackward);
        EXPECT_EQ(pEnum->Reset(), XRES_OK);
        EXPECT_EQ(pEnum->MoveNext(), c.szForward[0] != 0);
    }
}

TEST_F(XMLTagTest, ChildListGoesToTheChildren) {
    TRef<IOrlimXMLTag> pTag = Tag(u"root");
    TRef<IOrlimXMLTag> pA = Tag(u"a"), pB = Tag(u"b"), pC = Tag(u"c");
    TRef<IOrlimXMLText> pT = TextNode(u"t");

    // Add of a null node is refused and changes nothing.
    EXPECT_EQ(pTag->Add(nullptr), XRES_INVALIDARG);
    EXPECT_EQ(pTag->Count(), 0);

    struct SCase {
        const char* szWhat;
        std::function<int32_t()> op;
        int32_t nExpected;
        const char16_t* szAfter;
    };
    IOrlimXMLTag* pList = pTag.Get();
    auto Peek = [&](bool bFirst, bool bPop, IObject* pExpected) {
        TRef<IObject> p;
        if (bFirst) {
            bPop ? pList->PopFirst(p.Receive()) : pList->PeekFirst(p.Receive());
        } else {
            bPop ? pList->PopLast(p.Receive()) : pList->PeekLast(p.Receive());
        }
        return p.Get() == pExpected ? XRES_OK : XRES_FAIL;
    };
    const SCase cases[] = {
        {"add", [&] { return pList->Add(pA.Get()); }, XRES_OK, u"a "},
        {"add text", [&] { return pList->Add(pT.Get()); }, XRES_OK, u"a 't' "},
        {"insert after the reference", [&] { return pList->Insert(pB.Get(), pA.Get()); }, XRES_OK, u"a b 't' "},
        {"insert after an absent reference", [&] { return pList->Insert(pC.Get(), pC.Get()); }, XRES_NOTFOUND, u"a b 't' "},
        {"peek first", [&] { return Peek(true, false, pA.Get()); }, XRES_OK, u"a b 't' "},
        {"peek last", [&] { return Peek(false, false, pT.Get()); }, XRES_OK, u"a b 't' "},
        {"pop last", [&] { return Peek(false, true, pT.Get()); }, XRES_OK, u"a b "},
        {"pop first", [&] { return Peek(true, true, pA.Get()); }, XRES_OK, u"b "},
        {"remove matching", [&] { return pList->RemoveMatching(pB.Get(), nullptr); }, XRES_OK, u""},
        {"remove matching absent", [&] { return pList->RemoveMatching(pB.Get(), nullptr); }, XRES_NOTFOUND, u""},
        {"add all", [&] {
             TRef<IOrlimSmartArray> p;
             CreateInstanceById(p);
             p->Add(pC.Get());
             p->Add(pA.Get());
             TRef<IEnumerator> pItems;
             p->GetEnumerator(pItems.Receive());
             return pList->AddAll(pItems.Get());
         }, XRES_OK, u"c a "},
        {"clear", [&] { return pList->Clear(); }, XRES_OK, u""},
        {"pop from empty", [&] { return Peek(true, true, nullptr); }, XRES_OK, u""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.op(), c.nExpected);
        EXPECT_EQ(Children(pTag.Get()), c.szAfter);
    }
}

// ---- clone --------------------------------------------------------------------------------------

TEST_F(XMLTagTest, CloneCopiesElementsButNotText) {
    TRef<IOrlimXMLTag> pSource = Tag(u"root");
    pSource->SetCaseSensitive(false);
    SetAttr(pSource.Get(), u"k", u"v");
    pSource->Add(TextNode(u"text").Get());
    TRef<IOrlimXMLTag> pChild = Tag(u"child");
    SetAttr(pChild.Get(), u"c", u"1");
    TRef<IOrlimXMLTag> pGrandChild = Tag(u"grand");
    pChild->Add(pGrandChild.Get());
    pChild->Add(TextNode(u"deep text").Get());
    pSource->Add(pChild.Get());

    struct SCase {
        const char* szWhat;
        std::function<TRef<IOrlimXMLTag>()> clone;
    };
    const SCase cases[] = {
        {"principal Clone", [&] {
             TRef<IOrlimSmartList> p;
             pSource->Clone(p.Receive());
             return QueryRef<IOrlimXMLTag>(p.Get());
         }},
        {"ICloneable", [&] {
             TRef<IObject> p;
             QueryAs<ICloneable>(pSource.Get())->Clone(p.Receive());
             return QueryRef<IOrlimXMLTag>(p.Get());
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pCopy = c.clone();
        ASSERT_TRUE(pCopy);
        ASSERT_NE(pCopy.Get(), pSource.Get());
        TRef<IWideString> pName, pCopyName;
        pSource->GetName(pName.Receive());
        pCopy->GetName(pCopyName.Receive());
        EXPECT_EQ(pCopyName.Get(), pName.Get()) << "the same name object";
        EXPECT_EQ(Children(pCopy.Get()), u"child ") << "text children are not copied";
        EXPECT_EQ(Attributes(pCopy.Get()), u"k=v;");
        EXPECT_EQ(GetAttr(pCopy.Get(), u"K"), u"v") << "the case mode is copied";

        // The child element is a copy, to any depth, and the copies are independent.
        TRef<IOrlimXMLTag> pChildCopy;
        pCopy->FindChildTag(pChildCopy.Receive(), Str(u"child").Get());
        ASSERT_TRUE(pChildCopy);
        EXPECT_NE(pChildCopy.Get(), pChild.Get());
        EXPECT_EQ(Children(pChildCopy.Get()), u"grand ");
        TRef<IOrlimXMLTag> pGrandCopy;
        pChildCopy->FindChildTag(pGrandCopy.Receive(), Str(u"grand").Get());
        ASSERT_TRUE(pGrandCopy);
        EXPECT_NE(pGrandCopy.Get(), pGrandChild.Get());
        SetAttr(pCopy.Get(), u"k", u"changed");
        SetAttr(pChildCopy.Get(), u"new", u"x");
        EXPECT_EQ(Attributes(pSource.Get()), u"k=v;");
        EXPECT_EQ(Attributes(pChild.Get()), u"c=1;");
        SetAttr(pSource.Get(), u"k", u"v");
    }
}

TEST_F(XMLTagTest, CloneOfATooDeepTreeOrACycleFails) {
    // A chain of n elements: the root and n - 1 levels below it.
    auto Chain = [&](int32_t n, TRef<IOrlimXMLTag>& rLeaf) {
        TRef<IOrlimXMLTag> pRoot = Tag(u"l");
        rLeaf = pRoot;
        for (int32_t i = 1; i < n; ++i) {
            TRef<IOrlimXMLTag> pNext = Tag(u"l");
            rLeaf->Add(pNext.Get());
            rLeaf = pNext;
        }
        return pRoot;
    };
    struct SCase {
        const char* szWhat;
        int32_t nLevels;
        bool bCycle;
        bool bCloned;
    };
    const SCase cases[] = {
        {"as deep as the parser goes", kXMLTreeMaxDepth, false, true},
        {"one level deeper", kXMLTreeMaxDepth + 1, false, false},
        {"element below itself", 1, true, false},
        {"cycle over three levels", 3, true, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pLeaf;
        TRef<IOrlimXMLTag> pRoot = Chain(c.nLevels, pLeaf);
        if (c.bCycle) pLeaf->Add(pRoot.Get());
        TRef<IOrlimSmartList> pCopy;
        pRoot->Clone(pCopy.Receive());
        EXPECT_EQ(bool(pCopy), c.bCloned);
        // Break the cycle so the chain can go.
        if (c.bCycle) pLeaf->Clear();
    }
}

TEST_F(XMLTagTest, TreeReleasesEverythingItHolds) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IOrlimXMLTag> pRoot = Tag(u"root");
        for (int32_t i = 0; i < 20; ++i) {
            TRef<IOrlimXMLTag> pChild = Tag(u"child");
            static_cast<COrlimXMLTag*>(pChild.Get())->SetAttributeIntCStr(u"i", i);
            pChild->SetText(Str(u"text").Get());
            pRoot->Add(pChild.Get());
        }
        TRef<IOrlimSmartList> pCopy;
        pRoot->Clone(pCopy.Receive());
        pRoot->SetCaseSensitive(false);
        TRef<IEnumerator> pEnum;
        pRoot->GetChildTagEnumerator(pEnum.Receive());
        EXPECT_GT(m_Kernel.SettledRefCount(), nBefore);
    }
    EXPECT_EQ(m_Kernel.SettledRefCount(), nBefore);
}

// An element makes its arrays when first needed; until then it reads as empty, and the arrays it
// hands out are its own, so what is added later shows in them.
TEST_F(XMLTagTest, ArraysMadeWhenFirstNeededBehaveAsIfMadeWithTheElement) {
    TRef<IOrlimXMLTag> pTag = Tag(u"a");
    EXPECT_EQ(pTag->Count(), 0);
    TRef<IObject> pFirst;
    pTag->PeekFirst(pFirst.Receive());
    EXPECT_FALSE(pFirst);
    TRef<IOrlimXMLTag> pFound;
    pTag->FindChildTag(pFound.Receive(), Str(u"b").Get());
    EXPECT_FALSE(pFound);
    TRef<IWideString> pText;
    pTag->GetText(pText.Receive());
    EXPECT_FALSE(pText);
    EXPECT_EQ(GetAttr(pTag.Get(), u"x"), Text16(u"<null>"));
    EXPECT_EQ(pTag->RemoveAttribute(Str(u"x").Get()), XRES_INVALIDARG);
    EXPECT_EQ(pTag->GetAttributeInt(u"x"), -1);

    // An enumerator of no children is an empty enumerator, not a missing one.
    TRef<IEnumerator> pAll;
    pTag->GetEnumerator(pAll.Receive());
    ASSERT_TRUE(pAll);
    EXPECT_FALSE(pAll->MoveNext());
    TRef<IEnumerator> pElements;
    pTag->GetChildTagEnumerator(pElements.Receive());
    ASSERT_TRUE(pElements);
    EXPECT_FALSE(pElements->MoveNext());

    TRef<IOrlimSmartArray> pNames;
    pTag->GetAttributeNames(pNames.Receive());
    ASSERT_TRUE(pNames);
    EXPECT_EQ(pNames->Count(), 0);
    EXPECT_EQ(SetAttr(pTag.Get(), u"x", u"1"), XMLATTR_ADDED);
    EXPECT_EQ(pNames->Count(), 1);
    TRef<IOrlimSmartArray> pAgain;
    pTag->GetAttributeNames(pAgain.Receive());
    EXPECT_EQ(pAgain.Get(), pNames.Get());

    // A clone of an element without arrays is an element without arrays, and both stay usable.
    TRef<IOrlimXMLTag> pBare = Tag(u"b");
    TRef<IOrlimSmartList> pCopy;
    pBare->Clone(pCopy.Receive());
    ASSERT_TRUE(pCopy);
    EXPECT_EQ(pCopy->Count(), 0);
    EXPECT_EQ(pBare->Add(TextNode(u"t").Get()), XRES_OK);
    EXPECT_EQ(pBare->Count(), 1);
    EXPECT_EQ(pCopy->Count(), 0);
}

// An enumerator keeps the children the element had when it was handed out, whatever the element
// does afterwards; the element itself sees every change at once.
TEST_F(XMLTagTest, ChildEnumeratorKeepsTheChildrenItWasHandedOut) {
    TRef<IOrlimXMLTag> pTag = Tag(u"r");
    TRef<IOrlimXMLTag> pB = Tag(u"b");
    ASSERT_EQ(pTag->Add(Tag(u"a").Get()), XRES_OK);
    ASSERT_EQ(pTag->Add(pB.Get()), XRES_OK);
    ASSERT_EQ(pTag->Add(TextNode(u"t").Get()), XRES_OK);
    ASSERT_EQ(pTag->Add(pB.Get()), XRES_OK);
    ASSERT_EQ(pTag->Add(Tag(u"c").Get()), XRES_OK);
    EXPECT_EQ(Children(pTag.Get()), u"a b 't' b c ");
    TRef<IEnumerator> pFirst;
    pTag->GetEnumerator(pFirst.Receive());
    ASSERT_TRUE(pFirst);

    // Every kind of change, each after a snapshot was taken.
    EXPECT_EQ(pTag->RemoveMatching(pB.Get(), nullptr), XRES_OK);  // both places
    EXPECT_EQ(pTag->RemoveMatching(pB.Get(), nullptr), XRES_NOTFOUND);
    TRef<IEnumerator> pSecond;
    pTag->GetEnumerator(pSecond.Receive());
    TRef<IObject> pPopped;
    pTag->PopFirst(pPopped.Receive());
    EXPECT_EQ(Describe(pPopped.Get()), u"a");
    EXPECT_EQ(pTag->Insert(Tag(u"d").Get(), nullptr), XRES_OK);
    EXPECT_EQ(pTag->Insert(Tag(u"x").Get(), pB.Get()), XRES_NOTFOUND);
    EXPECT_EQ(Children(pTag.Get()), u"d 't' c ");
    pTag->PopLast(pPopped.Receive());
    EXPECT_EQ(Describe(pPopped.Get()), u"c");
    EXPECT_EQ(pTag->Clear(), XRES_OK);
    EXPECT_EQ(pTag->Count(), 0);
    EXPECT_EQ(Children(pTag.Get()), u"");
    EXPECT_EQ(pTag->Add(TextNode(u"u").Get()), XRES_OK);
    EXPECT_EQ(Children(pTag.Get()), u"'u' ");

    // The snapshots are as they were.
    auto Walk = [](IEnumerator* pEnum) {
        Text16 s;
        while (pEnum->MoveNext()) s += Describe(pEnum->Current()) + u" ";
        return s;
    };
    EXPECT_EQ(Walk(pFirst.Get()), u"a b 't' b c ");
    EXPECT_EQ(Walk(pSecond.Get()), u"a 't' c ");
    EXPECT_EQ(Walk(pFirst.Get()), u"a b 't' b c ") << "MoveNext past the end starts over";

    // MovePrev: from before the first to the last, then down, then past the first.
    ASSERT_EQ(pSecond->Reset(), XRES_OK);
    EXPECT_EQ(pSecond->MovePrev(), XRES_OK);
    EXPECT_TRUE(QueryAs<IOrlimXMLTag>(pSecond->Current()));  // c
    EXPECT_EQ(pSecond->MovePrev(), XRES_OK);
    EXPECT_TRUE(QueryAs<IOrlimXMLText>(pSecond->Current()));
    EXPECT_EQ(pSecond->MovePrev(), XRES_OK);
    EXPECT_EQ(pSecond->MovePrev(), XRES_BADINDEX);
    EXPECT_EQ(pSecond->Current(), nullptr);
    TRef<IEnumerator> pNone;
    Tag(u"e")->GetEnumerator(pNone.Receive());
    ASSERT_TRUE(pNone);
    EXPECT_EQ(pNone->MovePrev(), XRES_BADINDEX);
}

// GetAttributeNames hands out the element's own names array: attributes set, replaced and removed
// before it are all there, and those changed after it show in it at once. A clone taken on either
// side of that moment has the attributes of that moment.
TEST_F(XMLTagTest, AttributesHandedOutAsAnArrayStayTheElements) {
    TRef<IOrlimXMLTag> pTag = Tag(u"r");
    auto* pElement = static_cast<COrlimXMLTag*>(pTag.Get());
    EXPECT_EQ(SetAttr(pTag.Get(), u"x", u"1"), XMLATTR_ADDED);
    EXPECT_EQ(SetAttr(pTag.Get(), u"y", u"2"), XMLATTR_ADDED);
    EXPECT_EQ(SetAttr(pTag.Get(), u"z", u"3"), XMLATTR_ADDED);
    EXPECT_EQ(SetAttr(pTag.Get(), u"x", u"4"), XMLATTR_REPLACED);
    EXPECT_EQ(pTag->RemoveAttribute(Str(u"y").Get()), XRES_OK);
    EXPECT_EQ(pTag->GetAttributeInt(u"x"), 4);
    EXPECT_EQ(TextOf(pElement->GetAttributeCStr(u"z")), u"3");
    TRef<IOrlimSmartList> pBefore;
    pTag->Clone(pBefore.Receive());
    ASSERT_TRUE(pBefore);

    TRef<IOrlimSmartArray> pNames;
    pTag->GetAttributeNames(pNames.Receive());
    ASSERT_TRUE(pNames);
    ASSERT_EQ(pNames->Count(), 2);
    EXPECT_EQ(TextOf(QueryAs<IWideString>(pNames->At(0).Get())), u"x");
    EXPECT_EQ(TextOf(QueryAs<IWideString>(pNames->At(1).Get())), u"z");
    EXPECT_EQ(SetAttr(pTag.Get(), u"w", u"5"), XMLATTR_ADDED);
    EXPECT_EQ(pNames->Count(), 3);
    EXPECT_EQ(SetAttr(pTag.Get(), u"x", u"6"), XMLATTR_REPLACED);
    EXPECT_EQ(pTag->RemoveAttribute(Str(u"z").Get()), XRES_OK);
    EXPECT_EQ(pNames->Count(), 2);
    EXPECT_EQ(Attributes(pTag.Get()), u"x=6;w=5;");
    EXPECT_EQ(TextOf(pElement->GetAttributeCStr(u"w")), u"5");
    TRef<IOrlimSmartList> pAfter;
    pTag->Clone(pAfter.Receive());
    ASSERT_TRUE(pAfter);
    EXPECT_EQ(SetAttr(pTag.Get(), u"v", u"7"), XMLATTR_ADDED);

    EXPECT_EQ(Attributes(QueryAs<IOrlimXMLTag>(pBefore.Get())), u"x=4;z=3;");
    EXPECT_EQ(Attributes(QueryAs<IOrlimXMLTag>(pAfter.Get())), u"x=6;w=5;");
    EXPECT_EQ(Attributes(pTag.Get()), u"x=6;w=5;v=7;");
}

// A tree nobody changes is read from several threads at once: lookups, enumerations, clones, and
// the first hand-out of an element's names array, which moves its attributes into the arrays.
TEST_F(XMLTagTest, TreeIsReadFromSeveralThreadsAtOnce) {
    constexpr int32_t kChildren = 64;
    TRef<IOrlimXMLTag> pRoot = Tag(u"root");
    for (int32_t i = 0; i < kChildren; ++i) {
        const std::string n = std::to_string(i);
        const Text16 sName = u"c" + Text16(n.begin(), n.end());
        TRef<IOrlimXMLTag> pChild = Tag(sName.c_str());
        ASSERT_EQ(SetAttr(pChild.Get(), u"id", Text16(n.begin(), n.end()).c_str()), XMLATTR_ADDED);
        ASSERT_EQ(SetAttr(pChild.Get(), u"kind", u"k"), XMLATTR_ADDED);
        ASSERT_EQ(pChild->SetText(Str(u"text").Get()), XRES_OK);
        ASSERT_EQ(pRoot->Add(pChild.Get()), XRES_OK);
    }
    constexpr int32_t kThreads = 4;
    std::vector<int32_t> rgErrors(kThreads, 0);
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            int32_t& rErrors = rgErrors[size_t(t)];
            for (int32_t nRound = 0; nRound < 20; ++nRound) {
                for (int32_t i = 0; i < kChildren; ++i) {
                    const int32_t k = (i + t * 16) % kChildren;
                    const std::string n = std::to_string(k);
                    const Text16 sName = u"c" + Text16(n.begin(), n.end());
                    TRef<IOrlimXMLTag> pChild;
                    pRoot->FindChildTag(pChild.Receive(), Str(sName.c_str()).Get());
                    if (!pChild) {
                        ++rErrors;
                        continue;
                    }
                    if (pChild->GetAttributeInt(u"id") != k) ++rErrors;
                    if ((k + nRound + t) % 3 == 0) {
                        TRef<IOrlimSmartArray> pNames;
                        pChild->GetAttributeNames(pNames.Receive());
                        if (!pNames || pNames->Count() != 2) ++rErrors;
                    }
                    if (GetAttr(pChild.Get(), u"kind") != u"k") ++rErrors;
                    TRef<IWideString> pText;
                    pChild->GetText(pText.Receive());
                    if (TextOf(pText) != u"text") ++rErrors;
                }
                TRef<IEnumerator> pElements;
                pRoot->GetChildTagEnumerator(pElements.Receive());
                int32_t nSeen = 0;
                while (pElements && pElements->MoveNext()) ++nSeen;
                if (nSeen != kChildren) ++rErrors;
                if (nRound % 5 == 0) {
                    TRef<IOrlimSmartList> pCopy;
                    pRoot->Clone(pCopy.Receive());
                    if (!pCopy || pCopy->Count() != kChildren) ++rErrors;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int32_t t = 0; t < kThreads; ++t) EXPECT_EQ(rgErrors[size_t(t)], 0) << "thread " << t;
}

}  // namespace

// StringTemplateTest.cpp: parsing, variables, choices, sums and rendering of string templates.
#include <string>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "files/IStringTemplate.h"
#include "files/tests/FilesFixture.h"
#include "kernel/MemoryBlock.h"

namespace {

class StringTemplateTest : public FilesTest {
protected:
    TRef<IStringTemplate> Make(const std::string& sText) {
        TRef<IStringTemplate> p;
        EXPECT_TRUE(CreateInstanceById(p));
        if (p) {
            EXPECT_EQ(XRES_OK, p->ParseString(sText.c_str()));
        }
        return p;
    }
    static std::string Rendered(IStringTemplate* p) {
        TRef<INarrowString> s;
        p->RenderString(s.Receive());
        return s ? std::string(s->m_pChars, size_t(s->m_nLength)) : "<null>";
    }
};

struct RenderCase {
    const char* szWhat;
    const char* szTemplate;
    const char* szName;   // null: no variable set
    const char* szValue;  // null: left unset
    const char* szExpected;
};

const RenderCase kRenderCases[] = {
    {"double percent is one percent", "100%%", nullptr, nullptr, "100%"},
    // The space ends the name, so the '%' is literal text.
    {"percent before a space stays", "50% off", nullptr, nullptr, "50% off"},
    {"plain variable", "Hello %who%!", "who", "world", "Hello world!"},
    {"unset variable renders nothing", "[%who%]", nullptr, nullptr, "[]"},
    {"name characters - . : _", "%a-b.c:d_e%", "a-b.c:d_e", "x", "x"},
    {"choice matches without case", "%if%mode%on%Enabled%off%Disabled%else%Other%", "mode", "ON", "Enabled"},
    {"choice second case", "%if%mode%on%Enabled%off%Disabled%else%Other%", "mode", "off", "Disabled"},
    {"choice falls to default", "%if%mode%on%Enabled%off%Disabled%else%Other%", "mode", "x", "Other"},
    {"choice unset gives default", "%if%mode%on%Enabled%off%Disabled%else%Other%", nullptr, nullptr, "Other"},
    // A key that is only longer or shorter must not match a prefix.
    {"choice compares whole keys", "%if%mode%on%Enabled%else%Other%", "mode", "onx", "Other"},
    {"empty key matches unset", "%if%m%%Empty%else%Full%", nullptr, nullptr, "Empty"},
    {"empty key matches empty", "%if%m%%Empty%else%Full%", "m", "", "Empty"},
    {"empty key does not match text", "%if%m%%Empty%else%Full%", "m", "a", "Full"},
    {"sum of a number", "%add%n%1%", "n", "41", "42"},
    {"sum of a negative addend", "%add%n%-50%", "n", "41", "-9"},
    {"sum of text shows the text", "%add%n%1%", "n", "abc", "abc"},
    {"sum unset renders nothing", "<%add%n%1%>", nullptr, nullptr, "<>"},
    {"text around directives kept", "a%x%b%if%y%1%one%else%none%c", "x", "X", "aXbnonec"},
    {"unfinished choice keeps its cases", "a%if%m%on%yes%tail", "m", "on", "ayestail"},
    {"unfinished sum drops the directive", "a%add%n%5", nullptr, nullptr, "a5"},
    {"percent at the end is literal", "50%", nullptr, nullptr, "50%"},
};

TEST_F(StringTemplateTest, RendersTable) {
    for (const RenderCase& c : kRenderCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IStringTemplate> p = Make(c.szTemplate);
        ASSERT_TRUE(p);
        if (c.szName) {
            ASSERT_EQ(XRES_OK, p->SetVariableText(c.szName, c.szValue, int32_t(strlen(c.szValue))));
        }
        EXPECT_EQ(c.szExpected, Rendered(p.Get()));
        EXPECT_EQ(int32_t(strlen(c.szExpected)), p->GetLength());
    }
}

TEST_F(StringTemplateTest, NameLengthLimitIsOneHundredBytes) {
    const std::string s100(100, 'n'), s101(101, 'n');
    TRef<IStringTemplate> p = Make("<%" + s100 + "%>");
    EXPECT_TRUE(p->HasVariable(s100.c_str()));
    EXPECT_EQ(XRES_OK, p->SetVariableString(s100.c_str(), "v"));
    EXPECT_EQ("<v>", Rendered(p.Get()));

    TRef<IStringTemplate> q = Make("<%" + s101 + "%>");
    EXPECT_FALSE(q->HasVariable(s101.c_str()));
    EXPECT_EQ("<%" + s101 + "%>", Rendered(q.Get()));
}

TEST_F(StringTemplateTest, OneSetFillsEveryUse) {
    TRef<IStringTemplate> p = Make("%v%-%if%v%a%A%else%B%-%add%v%2%-%v%");
    EXPECT_EQ(XRES_OK, p->SetVariableString("v", "a"));
    EXPECT_EQ("a-A-a-a", Rendered(p.Get()));
    EXPECT_EQ(XRES_OK, p->SetVariableInt("v", 40));
    EXPECT_EQ("40-B-42-40", Rendered(p.Get()));
    EXPECT_EQ(XRES_OK, p->ClearVariables());
    EXPECT_EQ("-B--", Rendered(p.Get()));
}

TEST_F(StringTemplateTest, UnknownNameChangesNothing) {
    TRef<IStringTemplate> p = Make("%a%");
    EXPECT_EQ(XRES_NOTFOUND, p->SetVariableString("b", "x"));
    EXPECT_EQ(XRES_NOTFOUND, p->SetVariable(nullptr, nullptr, 0));
    EXPECT_EQ("", Rendered(p.Get()));
}

TEST_F(StringTemplateTest, NullInputsFail) {
    TRef<IStringTemplate> p;
    ASSERT_TRUE(CreateInstanceById(p));
    EXPECT_EQ(XRES_FAIL, p->Parse(nullptr, 3));
    EXPECT_EQ(XRES_FAIL, p->ParseString(nullptr));
    EXPECT_EQ(XRES_FAIL, p->ParseWide(nullptr));
    EXPECT_EQ(XRES_FAIL, p->LoadFromBuffer(nullptr));
    EXPECT_EQ(XRES_FAIL, p->Load(nullptr));
    EXPECT_EQ(XRES_FAIL, p->Load(W(P("missing.tpl")).Get()));
}

TEST_F(StringTemplateTest, ShowSourcesGivesCanonicalDirectives) {
    // The choice without its default still shows an else part.
    TRef<IStringTemplate> p = Make("x%a%y%if%m%on%1%else%0%z%add%n%+3%");
    EXPECT_EQ(XRES_OK, p->ShowSources());
    EXPECT_EQ("x%a%y%if%m%on%1%else%0%z%add%n%3%", Rendered(p.Get()));
}

TEST_F(StringTemplateTest, FillUnsetShowsOnlyUnsetNames) {
    TRef<IStringTemplate> p = Make("%a%/%b%");
    EXPECT_EQ(XRES_OK, p->SetVariableString("a", "A"));
    EXPECT_EQ(XRES_OK, p->FillUnset());
    EXPECT_EQ("A/%b%", Rendered(p.Get()));
}

TEST_F(StringTemplateTest, VariableNamesInFirstUseOrder) {
    TRef<IStringTemplate> p = Make("%b%%a%%b%%if%c%else%%");
    TRef<IEnumerator> pNames;
    p->GetVariableNames(pNames.Receive());
    ASSERT_TRUE(pNames);
    std::string sNames;
    while (pNames->MoveNext()) {
        INarrowString* pName = QueryAs<INarrowString>(pNames->Current());
        ASSERT_TRUE(pName);
        sNames += std::string(pName->m_pChars) + ",";
    }
    EXPECT_EQ("b,a,c,", sNames);
}

TEST_F(StringTemplateTest, GetVariableGivesValueAndTextFlag) {
    TRef<IStringTemplate> p = Make("%s%%t%");
    EXPECT_EQ(XRES_OK, p->SetVariableString("s", "str"));
    EXPECT_EQ(XRES_OK, p->SetVariableText("t", "bytes", 5));
    TRef<INarrowString> v;
    int32_t nFlag = -1;
    p->GetVariable(v.Receive(), "s", &nFlag);
    ASSERT_TRUE(v);
    EXPECT_STREQ("str", v->m_pChars);
    EXPECT_EQ(1, nFlag);
    p->GetVariable(v.Receive(), "t", &nFlag);
    ASSERT_TRUE(v);
    EXPECT_EQ(0, nFlag);
    p->GetVariable(v.Receive(), "none", &nFlag);
    EXPECT_FALSE(v);
    EXPECT_EQ(0, nFlag);
}

TEST_F(StringTemplateTest, CloneSharesValuesButNotLaterSets) {
    TRef<IStringTemplate> p = Make("[%a%]");
    EXPECT_EQ(XRES_OK, p->SetVariableString("a", "1"));
    TRef<IStringTemplate> q;
    p->Clone(q.Receive());
    ASSERT_TRUE(q);
    EXPECT_EQ("[1]", Rendered(q.Get()));
    EXPECT_EQ(XRES_OK, q->SetVariableString("a", "2"));
    EXPECT_EQ("[1]", Rendered(p.Get()));
    EXPECT_EQ("[2]", Rendered(q.Get()));
}

TEST_F(StringTemplateTest, WideTextInUtf8AndUtf16) {
    TRef<IStringTemplate> p;
    ASSERT_TRUE(CreateInstanceById(p));
    CWideStringRef sText(u"\u00e9%v%");
    EXPECT_EQ(XRES_OK, p->ParseWide(sText.Get()));
    CWideStringRef sValue(u"\u20ac\U0001F600");
    EXPECT_EQ(XRES_OK, p->SetVariableWide("v", sValue.Get()));
    EXPECT_EQ("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", Rendered(p.Get()));

    // A lone surrogate makes the value empty rather than a broken byte sequence.
    const char16_t lone[] = {u'a', char16_t(0xD800), 0};
    CWideStringRef sLone(lone);
    EXPECT_EQ(XRES_OK, p->SetVariableWide("v", sLone.Get()));
    EXPECT_EQ("\xc3\xa9", Rendered(p.Get()));

    // In UTF-16 every '%' is followed by a zero byte, so no directive is found.
    EXPECT_EQ(XRES_OK, p->SetCodePage(1200));
    CWideStringRef sUtf16(u"%v%");
    EXPECT_EQ(XRES_OK, p->ParseWide(sUtf16.Get()));
    EXPECT_FALSE(p->HasVariable("v"));
    EXPECT_EQ(6, p->GetLength());
}

TEST_F(StringTemplateTest, LoadAppendAndRender) {
    WriteFile(P("page.tpl"), "<h1>%title%</h1>");
    TRef<IStringTemplate> p;
    ASSERT_TRUE(CreateInstanceById(p));
    ASSERT_EQ(XRES_OK, p->Load(W(P("page.tpl")).Get()));
    EXPECT_EQ(XRES_OK, p->SetVariableString("title", "Nodes"));
    CMemoryBlock block("ab", 2);
    EXPECT_EQ(14, p->AppendTo(&block));
    EXPECT_EQ("ab<h1>Nodes</h1>", std::string(reinterpret_cast<const char*>(block.m_pData), size_t(block.m_nLength)));
    TRef<IOrlimDataBuffer> pOut;
    p->Render(pOut.Receive());
    ASSERT_TRUE(pOut);
    EXPECT_EQ(14, pOut->GetSize());
}

}  // namespace

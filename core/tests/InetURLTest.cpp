// InetURLTest.cpp: the internet URL object (107/158): parsing, composing, escaping, the path, the
// query arguments, the part setters, cloning and the object's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/HashBank.h"
#include "core/IInetURL.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IOrlimUStringComparator.h"
#include "core/tests/CoreFixture.h"
#include "kernel/IClassInfo.h"
#include "kernel/StringRef.h"
#include "kernel/tests/TestText.h"

namespace {

// UTF-8 for readable failure messages (lone surrogates shown as \uXXXX).
std::string U8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            char sz[8];
            std::snprintf(sz, sizeof(sz), "\\u%04X", unsigned(c));
            out += sz;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}
std::string U8(const char16_t* psz) { return psz ? U8(std::u16string(psz)) : std::string("(none)"); }
std::string U8(IWideString* p) { return p ? U8(Text(p)) : std::string("(none)"); }

CWideStringRef W(const char16_t* psz) { return psz ? CWideStringRef(psz) : CWideStringRef(); }

// Expects the string object to hold pszExpected, or to be none when pszExpected is null.
void ExpectText(const char16_t* pszExpected, IWideString* pActual) {
    if (!pszExpected) {
        EXPECT_EQ(nullptr, pActual) << "got \"" << U8(pActual) << "\"";
    } else {
        ASSERT_NE(nullptr, pActual) << "expected \"" << U8(pszExpected) << "\"";
        EXPECT_EQ(U8(pszExpected), U8(pActual));
    }
}

class InetURLTest : public CoreTest {
protected:
    void SetUp() override {
        // The string constructor keeps one empty string of each width from their first use on.
        TRef<IWideString> pEmptyWide;
        MakeEmptyWideString(pEmptyWide);
        TRef<INarrowString> pEmptyNarrow;
        MakeEmptyNarrowString(pEmptyNarrow);
        m_nKernelRefsBefore = m_Kernel.SettledRefCount();
    }
    // Every URL, string, container and enumerator a test made is gone again.
    void TearDown() override { EXPECT_EQ(m_nKernelRefsBefore, m_Kernel.SettledRefCount()); }

    static TRef<IInetURL2> NewURL() {
        TRef<IInetURL2> p;
        EXPECT_TRUE(CreateInstanceById(p));
        return p;
    }
    static CWideStringRef Get(TRef<IInetURL2>& p, void (IInetURL2::*pfn)(IWideString**)) {
        CWideStringRef s;
        ((*p).*pfn)(s.Receive());
        return s;
    }
    static CWideStringRef ToText(TRef<IInetURL2>& p) { return Get(p, &IInetURL2::ToText); }
    // The segments joined by '|', or null when the URL has no segment array.
    static std::u16string Segments(TRef<IInetURL2>& p, bool* pbNone = nullptr) {
        TRef<IOrlimSmartArray> pSegments;
        p->GetPathSegments(pSegments.Receive());
        if (pbNone) *pbNone = !pSegments;
        std::u16string s;
        const int32_t n = pSegments ? pSegments->Count() : 0;
        for (int32_t i = 0; i < n; ++i) {
            if (i > 0) s += u'|';
            s += Text(QueryAs<IWideString>(pSegments->At(i).Get()));
        }
        return s;
    }
    // The arguments in order as "name=value&name=value", or "(none)" without a names array.
    static std::u16string Arguments(TRef<IInetURL2>& p) {
        TRef<IEnumerator> pNames;
        p->GetArgumentNames(pNames.Receive());
        if (!pNames) return u"(none)";
        std::u16string s;
        while (pNames->MoveNext()) {
            IWideString* pName = QueryAs<IWideString>(pNames->Current());
            CWideStringRef sValue;
            p->GetArgument(sValue.Receive(), pName);
            if (!s.empty()) s += u'&';
            s += Text(pName) + u"=" + Text(sValue.Get());
        }
        return s;
    }

    int32_t m_nKernelRefsBefore = 0;
};

TEST_F(InetURLTest, BothClassesAnswerTheirPartsAndClassInformation) {
    struct ClassCase {
        InterfaceId nCreationId;
        const char* szClassName;
        int32_t nImplementation;
    };
    const ClassCase rgCases[] = {{IID_InetURL, "InetURL", 1}, {IID_InetURL2, "InetURL2", 1111}};
    for (const ClassCase& c : rgCases) {
        SCOPED_TRACE(c.szClassName);
        TRef<IObject> pObject = TRef<IObject>::Adopt(g_pServices->CreateInstance(c.nCreationId));
        ASSERT_TRUE(pObject);
        IObject* pMain = pObject->QueryInterface(IID_InetURL2);
        ASSERT_NE(nullptr, pMain);
        EXPECT_EQ(pMain, pObject->QueryInterface(IID_InetURL));
        EXPECT_EQ(pMain, pObject->QueryInterface(IID_Object));
        ASSERT_NE(nullptr, QueryAs<ICloneable>(pObject.Get()));
        IClassPriority* pPriority = QueryAs<IClassPriority>(pObject.Get());
        ASSERT_NE(nullptr, pPriority);
        EXPECT_EQ(8000, pPriority->GetPriority());
        IClassInfo* pInfo = QueryAs<IClassInfo>(pObject.Get());
        ASSERT_NE(nullptr, pInfo);
        EXPECT_STREQ(c.szClassName, pInfo->GetClassName());
        EXPECT_EQ(c.nImplementation, pInfo->GetImplementationNumber());
        EXPECT_EQ(c.nCreationId, pInfo->GetCreationId());
        // A new object per request, so no shared class information.
        EXPECT_EQ(nullptr, pObject->QueryInterface(IID_SharedClassInfo));
        EXPECT_EQ(u'/', QueryAs<IInetURL>(pObject.Get())->GetSeparator());

        // A new object starts empty: no parts, port -1, folder flag clear, code page 65001.
        TRef<IInetURL2> pURL = QueryRef<IInetURL2>(pObject.Get());
        EXPECT_FALSE(Get(pURL, &IInetURL2::GetScheme));
        EXPECT_FALSE(Get(pURL, &IInetURL2::GetHost));
        EXPECT_EQ(-1, pURL->GetPort());
        EXPECT_FALSE(pURL->IsFolder());
        EXPECT_EQ(65001, pURL->GetCodePage());
        EXPECT_EQ("", U8(ToText(pURL).Get()));
    }
}

// One parse: the result and every part afterwards. Null strings mean "none"; the segment text is
// the segments joined by '|'.
struct ParseCase {
    const char* szWhat;
    const char16_t* pszText;
    int32_t nResult;
    const char16_t* pszScheme;
    const char16_t* pszUser;
    const char16_t* pszPassword;
    const char16_t* pszHost;
    int32_t nPort;
    const char16_t* pszSegments;  // null: no segment array
    bool bFolder;
    const char16_t* pszArguments;  // "(none)": no names array
    const char16_t* pszRawQuery;
    const char16_t* pszToText;     // checked when the parse succeeded
};

const ParseCase kParseCases[] = {
    {"scheme and host only", u"web://host", 0, u"web", nullptr, nullptr, u"host", -1, nullptr, true, u"(none)",
     nullptr, u"web://host/"},
    // User information, a port, a file path and a query whose last pair has no '='.
    {"every part", u"web://user:pw@host:8080/a/b.txt?x=1&y", 0, u"web", u"user", u"pw", u"host", 8080, u"a|b.txt",
     false, u"x=1&y=", u"x=1&y", u"web://user:pw@host:8080/a/b.txt?x=1&y="},
    {"folder path", u"web://host/a/b/", 0, u"web", nullptr, nullptr, u"host", -1, u"a|b", true, u"(none)", nullptr,
     u"web://host/a/b/"},
    {"a second slash after the host is skipped", u"web://host//a", 0, u"web", nullptr, nullptr, u"host", -1, u"a",
     false, u"(none)", nullptr, u"web://host/a"},
    // Parse skips the separator after the host and one more: an empty first segment is written
    // with a third separator so that it reads back.
    {"empty first segment", u"web://host///a", 0, u"web", nullptr, nullptr, u"host", -1, u"|a", false, u"(none)",
     nullptr, u"web://host///a"},
    {"only an empty segment", u"web://host///", 0, u"web", nullptr, nullptr, u"host", -1, u"", true, u"(none)",
     nullptr, u"web://host///"},
    {"empty segment kept", u"web://host/a//b", 0, u"web", nullptr, nullptr, u"host", -1, u"a||b", false, u"(none)",
     nullptr, u"web://host/a//b"},
    {"query without a path", u"web://host?x=1", 0, u"web", nullptr, nullptr, u"host", -1, nullptr, true, u"x=1",
     u"x=1", u"web://host/?x=1"},
    {"user without password", u"web://user@host/", 0, u"web", u"user", nullptr, u"host", -1, nullptr, true,
     u"(none)", nullptr, u"web://user@host/"},
    {"empty password", u"web://user:@host/", 0, u"web", u"user", u"", u"host", -1, nullptr, true, u"(none)", nullptr,
     u"web://user:@host/"},
    // Port 0 is written: left out it would read back as no port.
    {"port 0 stored and written", u"web://host:0/", 0, u"web", nullptr, nullptr, u"host", 0, nullptr, true,
     u"(none)", nullptr, u"web://host:0/"},
    {"largest port", u"web://host:65535/", 0, u"web", nullptr, nullptr, u"host", 65535, nullptr, true, u"(none)",
     nullptr, u"web://host:65535/"},
    // The number parser's radix rule holds for ports too.
    {"hexadecimal port", u"web://host:0x50/", 0, u"web", nullptr, nullptr, u"host", 80, nullptr, true, u"(none)",
     nullptr, u"web://host:80/"},
    {"IPv6 host with port", u"web://[::1]:80/", 0, u"web", nullptr, nullptr, u"[::1]", 80, nullptr, true, u"(none)",
     nullptr, u"web://[::1]:80/"},
    // The colons inside the brackets belong to the address, not to a port.
    {"IPv6 host without port", u"web://[::1]/", 0, u"web", nullptr, nullptr, u"[::1]", -1, nullptr, true, u"(none)",
     nullptr, u"web://[::1]/"},
    {"IPv6 host, user and path", u"web://u:p@[fe80::1:2]:8443/x?y=z", 0, u"web", u"u", u"p", u"[fe80::1:2]", 8443,
     u"x", false, u"y=z", u"y=z", u"web://u:p@[fe80::1:2]:8443/x?y=z"},
    {"blanks around are trimmed", u"  web://host/x \t", 0, u"web", nullptr, nullptr, u"host", -1, u"x", false,
     u"(none)", nullptr, u"web://host/x"},
    {"pair with empty name skipped", u"web://h/p?a=1&=2", 1, u"web", nullptr, nullptr, u"h", -1, u"p", false,
     u"a=1", u"a=1&=2", u"web://h/p?a=1"},
    // The path is unescaped before it is cut, so an escaped slash separates too.
    {"escaped slash in the path", u"web://h/a%2Fb", 0, u"web", nullptr, nullptr, u"h", -1, u"a|b", false, u"(none)",
     nullptr, u"web://h/a/b"},
    {"UTF-8 escapes", u"web://h/%E2%82%AC", 0, u"web", nullptr, nullptr, u"h", -1, u"\u20AC", false, u"(none)",
     nullptr, u"web://h/%E2%82%AC"},
    {"plus and %20 are spaces", u"web://h/a+b%20c", 0, u"web", nullptr, nullptr, u"h", -1, u"a b c", false,
     u"(none)", nullptr, u"web://h/a%20b%20c"},
    {"'#' is an ordinary character", u"web://h/a#b", 0, u"web", nullptr, nullptr, u"h", -1, u"a#b", false, u"(none)",
     nullptr, u"web://h/a%23b"},
    {"'#' stays in a query value", u"web://h/?q=a#b", 0, u"web", nullptr, nullptr, u"h", -1, nullptr, true,
     u"q=a#b", u"q=a#b", u"web://h/?q=a%23b"},
    {"escaped query names and values", u"web://h/?n%3D=v%26w&e=", 0, u"web", nullptr, nullptr, u"h", -1, nullptr,
     true, u"n==v&w&e=", u"n%3D=v%26w&e=", u"web://h/?n%3D=v%26w&e="},
    {"a repeated name moves to the end", u"web://h/?a=1&b=2&a=3", 0, u"web", nullptr, nullptr, u"h", -1, nullptr,
     true, u"b=2&a=3", u"a=1&b=2&a=3", u"web://h/?b=2&a=3"},
    {"backslashes separate like slashes", u"web://h\\a\\b\\", 0, u"web", nullptr, nullptr, u"h", -1, u"a|b", true,
     u"(none)", nullptr, u"web://h/a/b/"},
    {"malformed escapes stay as they are", u"web://h/%zz%4g%u12", 0, u"web", nullptr, nullptr, u"h", -1,
     u"%zz%4g%u12", false, u"(none)", nullptr, u"web://h/%25zz%254g%25u12"},
    {"%u escapes, a surrogate pair together", u"web://h/%u00E9%uD83D%uDE00", 0, u"web", nullptr, nullptr, u"h", -1,
     u"\u00E9\U0001F600", false, u"(none)", nullptr, u"web://h/%C3%A9%F0%9F%98%80"},
    {"a '?' at the very end", u"web://h/x?", 0, u"web", nullptr, nullptr, u"h", -1, u"x", false, u"(none)", nullptr,
     u"web://h/x"},

    // Texts that are not internet URLs of this form.
    {"empty user", u"web://@host/", XRES_BADURL, u"web", nullptr, nullptr, nullptr, -1, nullptr, true, u"(none)",
     nullptr, nullptr},
    {"empty user before a password", u"web://:pw@host/", XRES_BADURL, u"web", nullptr, nullptr, nullptr, -1, nullptr,
     true, u"(none)", nullptr, nullptr},
    {"empty authority", u"web:///path", XRES_BADURL, u"web", nullptr, nullptr, nullptr, -1, nullptr, true, u"(none)",
     nullptr, nullptr},
    {"nothing after the scheme", u"web://", XRES_BADURL, u"web", nullptr, nullptr, nullptr, -1, nullptr, true,
     u"(none)", nullptr, nullptr},
    {"empty scheme", u"://x", XRES_BADURL, nullptr, nullptr, nullptr, nullptr, -1, nullptr, true, u"(none)", nullptr,
     nullptr},
    {"no scheme", u"host/path", XRES_BADURL, nullptr, nullptr, nullptr, nullptr, -1, nullptr, true, u"(none)",
     nullptr, nullptr},
    {"only blanks", u" \t ", XRES_BADURL, nullptr, nullptr, nullptr, nullptr, -1, nullptr, true, u"(none)", nullptr,
     nullptr},
    // Left to the other parsers of the URL manager; the scheme stays stored.
    {"temp scheme", u"temp://a", XRES_BADURL, u"temp", nullptr, nullptr, nullptr, -1, nullptr, true, u"(none)",
     nullptr, nullptr},
    {"assets scheme", u"assets://a", XRES_BADURL, u"assets", nullptr, nullptr, nullptr, -1, nullptr, true, u"(none)",
     nullptr, nullptr},
    // A port that is not a number from 0 to 65535 fails, with the host stored and port 0.
    {"port not a number", u"web://host:abc/", XRES_BADURL, u"web", nullptr, nullptr, u"host", 0, nullptr, true,
     u"(none)", nullptr, nullptr},
    {"empty port", u"web://host:/", XRES_BADURL, u"web", nullptr, nullptr, u"host", 0, nullptr, true, u"(none)",
     nullptr, nullptr},
    {"negative port", u"web://host:-1/", XRES_BADURL, u"web", nullptr, nullptr, u"host", 0, nullptr, true, u"(none)",
     nullptr, nullptr},
    {"port above 65535", u"web://host:65536/", XRES_BADURL, u"web", nullptr, nullptr, u"host", 0, nullptr, true,
     u"(none)", nullptr, nullptr},
    {"port with letters after digits", u"web://host:12a/", XRES_BADURL, u"web", nullptr, nullptr, u"host", 0,
     nullptr, true, u"(none)", nullptr, nullptr},
    {"port beyond 32 bits", u"web://host:99999999999/", XRES_BADURL, u"web", nullptr, nullptr, u"host", 0, nullptr,
     true, u"(none)", nullptr, nullptr},
    // The number parser stops quietly at a blank; the rest still makes the port text no number.
    {"port with a blank inside", u"web://host:80 1/", XRES_BADURL, u"web", nullptr, nullptr, u"host", 0, nullptr,
     true, u"(none)", nullptr, nullptr},
    // Written back, these would read differently: no host, or a colon left in the host.
    {"empty host before a port", u"http://:0/", XRES_BADURL, u"http", nullptr, nullptr, u"", 0, nullptr, true,
     u"(none)", nullptr, nullptr},
    {"colon in the host before a port", u"%://:0:0", XRES_BADURL, u"%", nullptr, nullptr, u":0", 0, nullptr, true,
     u"(none)", nullptr, nullptr},
    {"two ports", u"http://h:1:0", XRES_BADURL, u"http", nullptr, nullptr, u"h:1", 0, nullptr, true, u"(none)",
     nullptr, nullptr},
    {"user information without a host", u"web://user@/x", XRES_BADURL, u"web", u"user", nullptr, nullptr, -1,
     nullptr, true, u"(none)", nullptr, nullptr},
    {"user and password without a host", u"web://u:p@?q=1", XRES_BADURL, u"web", u"u", u"p", nullptr, -1, nullptr,
     true, u"(none)", nullptr, nullptr},
    {"IPv6 port not a number", u"web://[::1]:x/", XRES_BADURL, u"web", nullptr, nullptr, u"[::1]", 0, nullptr, true,
     u"(none)", nullptr, nullptr},
    {"text after an IPv6 bracket", u"web://[::1]x/", XRES_BADURL, u"web", nullptr, nullptr, u"[::1]x", 0, nullptr,
     true, u"(none)", nullptr, nullptr},
};

TEST_F(InetURLTest, ParseTable) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IInetURL2> pURL = NewURL();
        ASSERT_TRUE(pURL);
        EXPECT_EQ(c.nResult, pURL->Parse(W(c.pszText).Get()));
        ExpectText(c.pszScheme, Get(pURL, &IInetURL2::GetScheme).Get());
        ExpectText(c.pszUser, Get(pURL, &IInetURL2::GetUser).Get());
        ExpectText(c.pszPassword, Get(pURL, &IInetURL2::GetPassword).Get());
        ExpectText(c.pszHost, Get(pURL, &IInetURL2::GetHost).Get());
        EXPECT_EQ(c.nPort, pURL->GetPort());
        bool bNoSegments = false;
        const std::u16string sSegments = Segments(pURL, &bNoSegments);
        if (c.pszSegments) {
            EXPECT_EQ(U8(c.pszSegments), U8(sSegments));
        } else {
            EXPECT_TRUE(bNoSegments || sSegments.empty()) << U8(sSegments);
        }
        EXPECT_EQ(c.bFolder, pURL->IsFolder());
        EXPECT_EQ(U8(c.pszArguments), U8(Arguments(pURL)));
        ExpectText(c.pszRawQuery, Get(pURL, &IInetURL2::GetRawQuery).Get());
        if (c.nResult < 0) continue;

        // Composing gives the expected text, and that text parses back to the same parts.
        CWideStringRef sText = ToText(pURL);
        ExpectText(c.pszToText, sText.Get());
        TRef<IInetURL2> pBack = NewURL();
        EXPECT_LE(0, pBack->Parse(sText.Get()));
        EXPECT_EQ(U8(sText.Get()), U8(ToText(pBack).Get()));
        using PfnPart = void (IInetURL2::*)(IWideString**);
        for (PfnPart pfn : {PfnPart(&IInetURL2::GetScheme), PfnPart(&IInetURL2::GetUser),
                            PfnPart(&IInetURL2::GetPassword), PfnPart(&IInetURL2::GetHost)}) {
            CWideStringRef sPart = Get(pURL, pfn);
            ExpectText(sPart ? Text(sPart.Get()).c_str() : nullptr, Get(pBack, pfn).Get());
        }
        EXPECT_EQ(pURL->GetPort(), pBack->GetPort());
        EXPECT_EQ(pURL->IsFolder(), pBack->IsFolder());
        EXPECT_EQ(U8(sSegments), U8(Segments(pBack)));
        EXPECT_EQ(U8(Arguments(pURL)), U8(Arguments(pBack)));
    }
}

TEST_F(InetURLTest, ParseRefusesNoTextAndKeepsPortAndCodePage) {
    TRef<IInetURL2> pURL = NewURL();
    EXPECT_EQ(XRES_INVALIDARG, pURL->Parse(nullptr));
    EXPECT_EQ(XRES_INVALIDARG, pURL->Parse(W(u"").Get()));

    // The port and the code page survive a Parse that does not set them; everything else is new.
    ASSERT_EQ(XRES_OK, pURL->Parse(W(u"web://u:p@a:81/x/y?k=v").Get()));
    ASSERT_EQ(XRES_OK, pURL->SetCodePage(1252));
    ASSERT_EQ(XRES_OK, pURL->Parse(W(u"web://h/").Get()));
    EXPECT_EQ(81, pURL->GetPort());
    EXPECT_EQ(1252, pURL->GetCodePage());
    EXPECT_FALSE(Get(pURL, &IInetURL2::GetUser));
    EXPECT_FALSE(Get(pURL, &IInetURL2::GetPassword));
    EXPECT_FALSE(Get(pURL, &IInetURL2::GetRawQuery));
    EXPECT_EQ(u"", Segments(pURL));
    EXPECT_EQ(u"(none)", Arguments(pURL));
    EXPECT_TRUE(pURL->IsFolder());
    EXPECT_EQ("web://h:81/", U8(ToText(pURL).Get()));

    // A failed Parse leaves what it had stored, and drops the rest.
    ASSERT_EQ(XRES_OK, pURL->Parse(W(u"web://h/a?b=c").Get()));
    EXPECT_EQ(XRES_BADURL, pURL->Parse(W(u"other://x:y/").Get()));
    ExpectText(u"other", Get(pURL, &IInetURL2::GetScheme).Get());
    ExpectText(u"x", Get(pURL, &IInetURL2::GetHost).Get());
    EXPECT_EQ(0, pURL->GetPort());
    EXPECT_EQ(u"(none)", Arguments(pURL));
}

TEST_F(InetURLTest, CodePageDecidesTheBytesOfEscapes) {
    TRef<IInetURL2> pURL = NewURL();
    ASSERT_EQ(XRES_OK, pURL->SetCodePage(1252));
    ASSERT_EQ(XRES_OK, pURL->Parse(W(u"web://h/caf%E9?q=%E9t%E9").Get()));
    EXPECT_EQ("caf\u00E9", U8(Segments(pURL)));
    EXPECT_EQ("q=\u00E9t\u00E9", U8(Arguments(pURL)));
    EXPECT_EQ("web://h/caf%E9?q=%E9t%E9", U8(ToText(pURL).Get()));
    // Under UTF-8 the same byte is no character.
    ASSERT_EQ(XRES_OK, pURL->SetCodePage(65001));
    EXPECT_EQ("web://h/caf%C3%A9?q=%C3%A9t%C3%A9", U8(ToText(pURL).Get()));
}

struct EscapeCase {
    const char* szWhat;
    int32_t nCodePage;
    const char16_t* pszText;
    const char16_t* pszEscaped;
};

TEST_F(InetURLTest, EscapeTable) {
    const EscapeCase rgCases[] = {
        {"unreserved characters", 65001, u"AZaz09!'()*,-._~|", u"AZaz09!'()*,-._~|"},
        {"space, slash", 65001, u"a b/c", u"a%20b%2Fc"},
        // Every character with a meaning in a URL is escaped.
        {"reserved characters", 65001, u"/:@?&=+ #%\\\"", u"%2F%3A%40%3F%26%3D%2B%20%23%25%5C%22"},
        {"control characters", 65001, u"\t\r\n\x01", u"%09%0D%0A%01"},
        {"two-byte UTF-8", 65001, u"\u00E9", u"%C3%A9"},
        {"three-byte UTF-8", 65001, u"\u20AC", u"%E2%82%AC"},
        // A character outside the basic plane is one character of four bytes, not two halves.
        {"surrogate pair", 65001, u"\U0001F600", u"%F0%9F%98%80"},
        {"code page 0 is UTF-8", 0, u"\u00E9 ", u"%C3%A9%20"},
        {"Windows-1252", 1252, u"\u00E9 ", u"%E9%20"},
        {"Windows-1251", 1251, u"\u0416", u"%C6"},
        {"empty", 65001, u"", u""},
    };
    TRef<IInetURL2> pURL = NewURL();
    for (const EscapeCase& c : rgCases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_EQ(XRES_OK, pURL->SetCodePage(c.nCodePage));
        CWideStringRef sText = W(c.pszText);
        CWideStringRef sEscaped;
        pURL->Escape(sEscaped.Receive(), sText.Get());
        ExpectText(c.pszEscaped, sEscaped.Get());
        // And back again.
        CWideStringRef sBack;
        pURL->Unescape(sBack.Receive(), sEscaped.Get());
        ExpectText(c.pszText, sBack.Get());
    }
    ASSERT_EQ(XRES_OK, pURL->SetCodePage(65001));
    CWideStringRef sNone;
    pURL->Escape(sNone.Receive(), nullptr);
    ExpectText(u"", sNone.Get());
    // A text that needs no escape comes back as the very same object.
    CWideStringRef sPlain(u"abc-1.txt");
    CWideStringRef sSame;
    pURL->Escape(sSame.Receive(), sPlain.Get());
    EXPECT_EQ(sPlain.Get(), sSame.Get());
}

TEST_F(InetURLTest, UnescapeTable) {
    const EscapeCase rgCases[] = {
        {"plus and %20", 65001, u"a+b%20c", u"a b c"},
        {"%u escape", 65001, u"%u00E9", u"\u00E9"},
        {"lower-case digits", 65001, u"%c3%a9%2f", u"\u00E9/"},
        {"%u surrogate pair", 65001, u"%uD83D%uDE00", u"\U0001F600"},
        // Too close to the end, or not hexadecimal digits: the '%' stays, nothing is invented.
        {"percent at the end", 65001, u"100%", u"100%"},
        {"one digit at the end", 65001, u"%4", u"%4"},
        {"letters that are no digits", 65001, u"%zz%G1%1G", u"%zz%G1%1G"},
        {"%u too short", 65001, u"%u12", u"%u12"},
        {"%u with bad digits", 65001, u"%uZZZZ%u12G4", u"%uZZZZ%u12G4"},
        {"%u high surrogate alone", 65001, u"%uD83Dx", u"\uFFFDx"},
        {"escaped percent", 65001, u"%2541", u"%41"},
        {"raw non-ASCII kept", 65001, u"\u00E9+\U0001F600", u"\u00E9 \U0001F600"},
        {"invalid UTF-8 byte", 65001, u"a%E9b", u"a\uFFFDb"},
        {"Windows-1252 byte", 1252, u"a%E9b", u"a\u00E9b"},
        {"Windows-1252 %u", 1252, u"%u00E9", u"\u00E9"},
        {"only escapes of nothing", 65001, u"%", u"%"},
    };
    TRef<IInetURL2> pURL = NewURL();
    for (const EscapeCase& c : rgCases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_EQ(XRES_OK, pURL->SetCodePage(c.nCodePage));
        CWideStringRef sOut;
        pURL->Unescape(sOut.Receive(), W(c.pszText).Get());
        ExpectText(c.pszEscaped, sOut.Get());
    }
    ASSERT_EQ(XRES_OK, pURL->SetCodePage(65001));
    CWideStringRef sNone;
    pURL->Unescape(sNone.Receive(), nullptr);
    ExpectText(u"", sNone.Get());
    // Without '%' and '+' the text comes back as the same object.
    CWideStringRef sPlain(u"a b/c\u00E9");
    CWideStringRef sSame;
    pURL->Unescape(sSame.Receive(), sPlain.Get());
    EXPECT_EQ(sPlain.Get(), sSame.Get());
}

TEST_F(InetURLTest, PathEditing) {
    TRef<IInetURL2> pURL = NewURL();
    ASSERT_EQ(XRES_OK, pURL->Parse(W(u"web://host/a/b/").Get()));
    ExpectText(u"b", Get(pURL, &IInetURL2::GetFileName).Get());
    EXPECT_EQ(-1, pURL->RemoveFileName());  // the path names a folder
    EXPECT_EQ(XRES_OK, pURL->RemoveLastFolder());
    EXPECT_EQ(u"a", Segments(pURL));
    EXPECT_TRUE(pURL->IsFolder());
    EXPECT_EQ(-1, pURL->RemoveFileName());

    ASSERT_EQ(XRES_OK, pURL->AppendFileName(W(u"c.txt").Get()));
    EXPECT_FALSE(pURL->IsFolder());
    EXPECT_EQ(-1, pURL->RemoveLastFolder());  // the path names a file
    EXPECT_EQ("/a/c.txt", U8(Get(pURL, &IInetURL2::GetPathText).Get()));
    EXPECT_EQ(XRES_OK, pURL->RemoveFileName());
    EXPECT_TRUE(pURL->IsFolder());
    EXPECT_EQ("/a/", U8(Get(pURL, &IInetURL2::GetPathText).Get()));

    // Pieces of both separators, one leading separator skipped, empty pieces kept.
    ASSERT_EQ(XRES_OK, pURL->AppendPath(W(u"\\x\\y//z/").Get()));
    EXPECT_EQ(u"a|x|y||z", Segments(pURL));
    EXPECT_TRUE(pURL->IsFolder());
    EXPECT_EQ("/a/x/y//z/", U8(Get(pURL, &IInetURL2::GetPathText).Get()));

    // Nothing to add.
    EXPECT_EQ(XRES_INVALIDARG, pURL->AppendPath(nullptr));
    EXPECT_EQ(XRES_INVALIDARG, pURL->AppendPath(W(u"").Get()));
    EXPECT_EQ(XRES_INVALIDARG, pURL->AppendPath(W(u"/").Get()));
    EXPECT_EQ(u"a|x|y||z", Segments(pURL));

    // Removing from an empty path only changes the flag.
    ASSERT_EQ(XRES_OK, pURL->Parse(W(u"web://host/f").Get()));
    EXPECT_EQ(XRES_OK, pURL->RemoveFileName());
    EXPECT_EQ(XRES_OK, pURL->RemoveLastFolder());
    EXPECT_EQ(u"", Segments(pURL));
    EXPECT_FALSE(Get(pURL, &IInetURL2::GetFileName));
    EXPECT_EQ("web://host/", U8(ToText(pURL).Get()));
}

TEST_F(InetURLTest, PathTextWithoutHost) {
    TRef<IInetURL2> pURL = NewURL();
    ASSERT_EQ(XRES_OK, pURL->AppendPath(W(u"a b/c/").Get()));
    // Without a host there is no leading separator.
    EXPECT_EQ("a%20b/c/", U8(Get(pURL, &IInetURL2::GetPathText).Get()));
    ASSERT_EQ(XRES_OK, pURL->SetScheme(W(u"web").Get()));
    EXPECT_EQ("web://a%20b/c/", U8(ToText(pURL).Get()));
    ASSERT_EQ(XRES_OK, pURL->SetHost(W(u"h").Get()));
    EXPECT_EQ("web://h/a%20b/c/", U8(ToText(pURL).Get()));
}

TEST_F(InetURLTest, SegmentArrayIsTheObjectsOwn) {
    TRef<IInetURL2> pURL = NewURL();
    TRef<IOrlimSmartArray> pNone;
    pURL->GetPathSegments(pNone.Receive());
    EXPECT_FALSE(pNone);
    ASSERT_EQ(XRES_OK, pURL->Parse(W(u"web://h/a/b").Get()));
    TRef<IOrlimSmartArray> pSegments;
    pURL->GetPathSegments(pSegments.Receive());
    ASSERT_TRUE(pSegments);
    ASSERT_EQ(XRES_OK, pSegments->Add(W(u"c").Get()));
    EXPECT_EQ("web://h/a/b/c", U8(ToText(pURL).Get()));
}

TEST_F(InetURLTest, PartSetters) {
    TRef<IInetURL2> pURL = NewURL();
    struct PortCase {
        int32_t nPort, nResult, nStored;
    };
    const PortCase rgPorts[] = {{80, XRES_OK, 80},       {0, XRES_OK, 0},     {65535, XRES_OK, 65535},
                                {-1, XRES_OK, -1},       {-5, XRES_OK, -1},   {INT32_MIN, XRES_OK, -1},
                                {65536, XRES_INVALIDARG, -1}, {INT32_MAX, XRES_INVALIDARG, -1}};
    for (const PortCase& c : rgPorts) {
        SCOPED_TRACE(c.nPort);
        EXPECT_EQ(c.nResult, pURL->SetPort(c.nPort));
        EXPECT_EQ(c.nStored, pURL->GetPort());
    }

    struct TextCase {
        const char* szWhat;
        int32_t (IInetURL2::*pfnSet)(IWideString*);
        void (IInetURL2::*pfnGet)(IWideString**);
        const char16_t* pszValue;
        int32_t nResult;
    };
    const TextCase rgTexts[] = {
        {"scheme", &IInetURL2::SetScheme, &IInetURL2::GetScheme, u"web", XRES_OK},
        {"scheme with ':'", &IInetURL2::SetScheme, &IInetURL2::GetScheme, u"we:b", XRES_INVALIDARG},
        {"empty scheme", &IInetURL2::SetScheme, &IInetURL2::GetScheme, u"", XRES_INVALIDARG},
        {"user", &IInetURL2::SetUser, &IInetURL2::GetUser, u"me", XRES_OK},
        {"user with '@'", &IInetURL2::SetUser, &IInetURL2::GetUser, u"m@e", XRES_INVALIDARG},
        {"user with ':'", &IInetURL2::SetUser, &IInetURL2::GetUser, u"m:e", XRES_INVALIDARG},
        {"empty user", &IInetURL2::SetUser, &IInetURL2::GetUser, u"", XRES_INVALIDARG},
        {"password", &IInetURL2::SetPassword, &IInetURL2::GetPassword, u"s3cret", XRES_OK},
        {"empty password", &IInetURL2::SetPassword, &IInetURL2::GetPassword, u"", XRES_OK},
        {"password with '@'", &IInetURL2::SetPassword, &IInetURL2::GetPassword, u"a@b", XRES_INVALIDARG},
        {"password with ':'", &IInetURL2::SetPassword, &IInetURL2::GetPassword, u"a:b", XRES_INVALIDARG},
        {"host, unchecked", &IInetURL2::SetHost, &IInetURL2::GetHost, u"[::1]", XRES_OK},
    };
    for (const TextCase& c : rgTexts) {
        SCOPED_TRACE(c.szWhat);
        // A refused value leaves the part as it was.
        ASSERT_EQ(XRES_OK, ((*pURL).*c.pfnSet)(W(u"old").Get()));
        EXPECT_EQ(c.nResult, ((*pURL).*c.pfnSet)(W(c.pszValue).Get()));
        ExpectText(c.nResult == XRES_OK ? c.pszValue : u"old", Get(pURL, c.pfnGet).Get());
        // None clears the part.
        EXPECT_EQ(XRES_OK, ((*pURL).*c.pfnSet)(nullptr));
        EXPECT_FALSE(Get(pURL, c.pfnGet));
    }
}

TEST_F(InetURLTest, ComposedFromPartsAndParsedBack) {
    TRef<IInetURL2> pURL = NewURL();
    ASSERT_EQ(XRES_OK, pURL->SetScheme(W(u"web").Get()));
    ASSERT_EQ(XRES_OK, pURL->SetHost(W(u"[2001:db8::7]").Get()));
    ASSERT_EQ(XRES_OK, pURL->SetPort(8080));
    ASSERT_EQ(XRES_OK, pURL->SetUser(W(u"u").Get()));
    ASSERT_EQ(XRES_OK, pURL->SetPassword(W(u"p w").Get()));
    ASSERT_EQ(XRES_OK, pURL->AppendPath(W(u"dir/file name.txt").Get()));
    ASSERT_EQ(XRES_OK, pURL->AddArgument(W(u"q").Get(), W(u"a&b=c").Get()));
    ASSERT_EQ(XRES_OK, pURL->AddArgument(W(u"empty").Get(), nullptr));
    // User information is written as stored, path and query escaped.
    CWideStringRef sText = ToText(pURL);
    EXPECT_EQ("web://u:p w@[2001:db8::7]:8080/dir/file%20name.txt?q=a%26b%3Dc&empty=", U8(sText.Get()));
    EXPECT_EQ("/dir/file%20name.txt?q=a%26b%3Dc&empty=", U8(Get(pURL, &IInetURL2::GetPathAndQuery).Get()));
    EXPECT_EQ("?q=a%26b%3Dc&empty=", U8(Get(pURL, &IInetURL2::GetQueryText).Get()));

    TRef<IInetURL2> pBack = NewURL();
    ASSERT_EQ(XRES_OK, pBack->Parse(sText.Get()));
    ExpectText(u"[2001:db8::7]", Get(pBack, &IInetURL2::GetHost).Get());
    EXPECT_EQ(8080, pBack->GetPort());
    ExpectText(u"p w", Get(pBack, &IInetURL2::GetPassword).Get());
    EXPECT_EQ(u"dir|file name.txt", Segments(pBack));
    EXPECT_EQ(u"q=a&b=c&empty=", Arguments(pBack));
    EXPECT_EQ(U8(sText.Get()), U8(ToText(pBack).Get()));
}

TEST_F(InetURLTest, Arguments) {
    TRef<IInetURL2> pURL = NewURL();
    // No arguments yet: no names array, and removals are refused.
    EXPECT_EQ(u"(none)", Arguments(pURL));
    EXPECT_EQ(-1, pURL->RemoveArgument(W(u"a").Get()));
    EXPECT_EQ("", U8(Get(pURL, &IInetURL2::GetQueryText).Get()));

    EXPECT_EQ(XRES_INVALIDARG, pURL->AddArgument(nullptr, W(u"v").Get()));
    EXPECT_EQ(1, pURL->AddArgument(W(u"").Get(), W(u"v").Get()));
    EXPECT_EQ(u"(none)", Arguments(pURL));
    ASSERT_EQ(XRES_OK, pURL->AddArgument(W(u"a").Get(), W(u"1").Get()));
    ASSERT_EQ(XRES_OK, pURL->AddArgument(W(u"b").Get(), W(u"2").Get()));
    ASSERT_EQ(XRES_OK, pURL->AddArgument(W(u"A").Get(), W(u"3").Get()));  // names are case-sensitive
    EXPECT_EQ(u"a=1&b=2&A=3", Arguments(pURL));
    // Adding a name again moves it to the end with its new value.
    ASSERT_EQ(XRES_OK, pURL->AddArgument(W(u"a").Get(), W(u"4").Get()));
    EXPECT_EQ("?b=2&A=3&a=4", U8(Get(pURL, &IInetURL2::GetQueryText).Get()));

    CWideStringRef sValue;
    pURL->GetArgument(sValue.Receive(), W(u"b").Get());
    ExpectText(u"2", sValue.Get());
    pURL->GetArgument(sValue.Receive(), W(u"B").Get());
    EXPECT_FALSE(sValue);
    pURL->GetArgument(sValue.Receive(), W(u"").Get());
    EXPECT_FALSE(sValue);
    pURL->GetArgument(sValue.Receive(), nullptr);
    EXPECT_FALSE(sValue);

    EXPECT_EQ(-1, pURL->SetArgument(nullptr, W(u"x").Get()));
    EXPECT_EQ(-1, pURL->SetArgument(W(u"x").Get(), nullptr));
    ASSERT_EQ(XRES_OK, pURL->SetArgument(W(u"b").Get(), W(u"5").Get()));
    EXPECT_EQ(u"A=3&a=4&b=5", Arguments(pURL));
    // SetArgument does not skip an empty name (which GetArgument does not read back).
    ASSERT_EQ(XRES_OK, pURL->SetArgument(W(u"").Get(), W(u"e").Get()));
    EXPECT_EQ("?A=3&a=4&b=5&=e", U8(Get(pURL, &IInetURL2::GetQueryText).Get()));

    EXPECT_EQ(XRES_OK, pURL->RemoveArgument(W(u"a").Get()));
    EXPECT_EQ(XRES_OK, pURL->RemoveArgument(W(u"absent").Get()));
    EXPECT_EQ(-1, pURL->RemoveArgument(nullptr));
    EXPECT_EQ("?A=3&b=5&=e", U8(Get(pURL, &IInetURL2::GetQueryText).Get()));

    // The copy of the bank is independent of the URL.
    TRef<IOrlimSmartHashBank> pCopy;
    pURL->GetArguments(pCopy.Receive());
    ASSERT_TRUE(pCopy);
    EXPECT_EQ(3, pCopy->Count());
    ASSERT_LE(0, pCopy->Writer()->Put(W(u"new").Get(), W(u"x").Get()));
    EXPECT_EQ("?A=3&b=5&=e", U8(Get(pURL, &IInetURL2::GetQueryText).Get()));

    // SetArgument on a URL without containers behaves as AddArgument.
    TRef<IInetURL2> pFresh = NewURL();
    EXPECT_EQ(1, pFresh->SetArgument(W(u"").Get(), W(u"e").Get()));
    ASSERT_EQ(XRES_OK, pFresh->SetArgument(W(u"k").Get(), W(u"v").Get()));
    EXPECT_EQ(u"k=v", Arguments(pFresh));
    // GetArguments makes the bank but not the names array.
    TRef<IInetURL2> pEmpty = NewURL();
    TRef<IOrlimSmartHashBank> pEmptyCopy;
    pEmpty->GetArguments(pEmptyCopy.Receive());
    ASSERT_TRUE(pEmptyCopy);
    EXPECT_EQ(0, pEmptyCopy->Count());
    EXPECT_EQ(u"(none)", Arguments(pEmpty));
}

TEST_F(InetURLTest, SetArgumentsAddsAndRemovesByBank) {
    TRef<IInetURL2> pURL = NewURL();
    ASSERT_EQ(XRES_OK, pURL->Parse(W(u"web://h/?keep=1&drop=2").Get()));
    TRef<IOrlimUStringComparator> pComparator;
    ASSERT_TRUE(CreateInstanceById(pComparator));
    TRef<IOrlimSmartHashBank> pBank;
    CreateSmartHashBank(pBank.Receive(), pComparator.Get(), 0);
    ASSERT_TRUE(pBank);
    ASSERT_LE(0, pBank->Writer()->Put(W(u"add").Get(), W(u"3").Get()));
    ASSERT_LE(0, pBank->Writer()->Put(W(u"drop").Get(), nullptr));  // no value: remove
    EXPECT_EQ(-1, pURL->SetArguments(nullptr));
    EXPECT_EQ(XRES_OK, pURL->SetArguments(pBank.Get()));
    EXPECT_EQ(u"keep=1&add=3", Arguments(pURL));
}

TEST_F(InetURLTest, CloneIsAnIndependentInetURL) {
    TRef<IInetURL2> pSource = NewURL();  // an "InetURL2"
    ASSERT_EQ(XRES_OK, pSource->Parse(W(u"web://u:p@h:81/a/b?x=1&y=2").Get()));
    ASSERT_EQ(XRES_OK, pSource->SetCodePage(1252));
    TRef<IInetURL2> pClone = pSource->CloneURL();
    ASSERT_TRUE(pClone);
    EXPECT_NE(pSource.Get(), pClone.Get());
    IClassInfo* pInfo = QueryAs<IClassInfo>(pClone.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_STREQ("InetURL", pInfo->GetClassName());
    EXPECT_EQ(1, pInfo->GetImplementationNumber());
    EXPECT_EQ(U8(ToText(pSource).Get()), U8(ToText(pClone).Get()));
    EXPECT_EQ(1252, pClone->GetCodePage());
    ExpectText(u"x=1&y=2", Get(pClone, &IInetURL2::GetRawQuery).Get());
    // Strings are shared, containers are not.
    EXPECT_EQ(Get(pSource, &IInetURL2::GetHost).Get(), Get(pClone, &IInetURL2::GetHost).Get());
    ASSERT_EQ(XRES_OK, pClone->AddArgument(W(u"z").Get(), W(u"3").Get()));
    ASSERT_EQ(XRES_OK, pClone->RemoveArgument(W(u"x").Get()));
    ASSERT_EQ(XRES_OK, pClone->AppendPath(W(u"c").Get()));
    EXPECT_EQ(u"x=1&y=2", Arguments(pSource));
    EXPECT_EQ(u"a|b", Segments(pSource));
    EXPECT_EQ(u"y=2&z=3", Arguments(pClone));
    EXPECT_EQ(u"a|b|c", Segments(pClone));

    // A clone of a URL that never had containers has none either.
    TRef<IInetURL2> pBare = NewURL();
    TRef<IInetURL2> pBareClone = pBare->CloneURL();
    ASSERT_TRUE(pBareClone);
    EXPECT_EQ(u"(none)", Arguments(pBareClone));
    EXPECT_EQ("", U8(ToText(pBareClone).Get()));
}

// Parse, ToText and the argument slots from several threads on one object: each reader sees one
// whole URL or another (with or without the argument the others add), never a mixture of two, and
// nothing crashes or leaks.
TEST_F(InetURLTest, ConcurrentUseOfOneObject) {
    TRef<IInetURL2> pURL = NewURL();
    // Both name a port: Parse keeps the port of the text before when its text has none.
    const char16_t* rgTexts[] = {u"web://one:81/a?x=1", u"web://two:8080/b/c/?y=2&z=3"};
    std::atomic<bool> bMixed{false};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CWideStringRef sText(rgTexts[t % 2]);
            for (int32_t i = 0; i < 300; ++i) {
                if (pURL->Parse(sText.Get()) < 0) bMixed = true;
                CWideStringRef sOut;
                pURL->ToText(sOut.Receive());
                // The argument k of the other threads may be in the URL at that moment.
                const std::u16string s = Text(sOut.Get());
                bool bWhole = false;
                for (const char16_t* pszText : rgTexts) {
                    bWhole = bWhole || s == pszText || s == std::u16string(pszText) + u"&k=v";
                }
                if (!bWhole) bMixed = true;
                (void)pURL->SetArgument(CWideStringRef(u"k").Get(), CWideStringRef(u"v").Get());
                (void)pURL->RemoveArgument(CWideStringRef(u"k").Get());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(bMixed);
}

}  // namespace

// HttpResponseTest.cpp: the response head: status lines both ways, the status and MIME tables,
// caching, cookies, download names (escaped), Pragma directives and the decimal-only length.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpResponse.h"
#include "http/tests/HttpMessageFixture.h"

namespace {

using httptest::Text;
using httptest::W;

// A response head as a small Python http.server sends it.
const char kServerHead[] =
    "HTTP/1.0 200 OK\r\nServer: SimpleHTTP/0.6 Python/3.11.2\r\nDate: Sat, 12 Dec 2026 18:00:00 GMT\r\n"
    "Content-type: text/html; charset=utf-8\r\nContent-Length: 1234\r\n\r\n";

class HttpResponseTest : public httptest::THttpMessageTest<IHttpResponse> {
protected:
    std::u16string Lines() {
        TRef<IHttpHeader> pHeader = HeaderList();
        TRef<CCaptureDest> pDest(new CCaptureDest());
        (void)pHeader->WriteTo(pDest.Get());
        return std::u16string(pDest->m_Text.begin(), pDest->m_Text.end());
    }
    void AddHeader(const char16_t* pszName, const char16_t* pszValue) {
        TRef<IHttpHeader> pHeader = HeaderList();
        (void)pHeader->Add(W(pszName).Get(), W(pszValue).Get(), 0);
    }

    TRef<IHttpResponse>& m_pResponse = m_pMessage;
};

TEST_F(HttpResponseTest, NewResponseWritesCodeZeroOk) {
    EXPECT_EQ(0, m_pResponse->GetCode());
    EXPECT_EQ("HTTP/1.1 0 OK\r\n\r\n", Written());
    EXPECT_EQ(0, m_pResponse->GetMaxBitRate());
    EXPECT_EQ(XRES_FAIL, m_pResponse->WriteTo(nullptr));
    EXPECT_EQ(XRES_INVALIDARG, m_pResponse->ReadFrom(nullptr));
}

// A response writes its own list's bytes directly; a list given with SetHeader goes through the
// list's text. Both give the same bytes: line breaks inside names and values left out, units up to
// U+00FF as one byte, others (a lone surrogate included) as UTF-8.
TEST_F(HttpResponseTest, OwnAndGivenHeaderListsWriteTheSameBytes) {
    ASSERT_EQ(XRES_OK, m_pResponse->SetCode(200));
    AddHeader(u"Content-Type", u"text/plain");
    AddHeader(u"X-Split", u"a\r\nInjected: 1");
    AddHeader(u"X-Latin", u"caf\u00e9");
    AddHeader(u"X-Wide", u"\u4e2d\U0001F600\nz");
    AddHeader(u"X-Lone", u"a\xD800" u"b");
    AddHeader(u"", u"");
    const std::string own = Written();
    EXPECT_NE(std::string::npos, own.find("X-Split: aInjected: 1\r\n"));
    EXPECT_NE(std::string::npos, own.find("X-Latin: caf\xE9\r\n"));
    EXPECT_NE(std::string::npos, own.find("X-Wide: \xE4\xB8\xAD\xF0\x9F\x98\x80z\r\n"));
    EXPECT_NE(std::string::npos, own.find("X-Lone: a\xEF\xBF\xBD" "b\r\n"));

    TRef<IHttpHeader> pGiven;
    {
        IObject* p = nullptr;
        HeaderList()->Clone(&p);
        TRef<IObject> pClone = TRef<IObject>::Adopt(p);
        pGiven = QueryRef<IHttpHeader>(pClone.Get());
    }
    ASSERT_TRUE(pGiven);
    ASSERT_EQ(XRES_OK, m_pResponse->SetHeader(pGiven.Get()));
    EXPECT_EQ(own, Written());
}

TEST_F(HttpResponseTest, StatusLines) {
    struct SCase {
        const char* pszLine;
        const char16_t* pszVersion;
        int32_t nCode;
        const char16_t* pszText;
    };
    const SCase rgCases[] = {
        {"HTTP/1.0 404 Not Found", u"HTTP/1.0", 404, u"Not Found"},
        {"HTTP/1.1 200", u"HTTP/1.1", 200, u""},
        {"HTTP/1.1 200 OK", u"HTTP/1.1", 200, u"OK"},
        {"HTTP/1.1 302 Found here", u"HTTP/1.1", 302, u"Found here"},
        {"GARBAGE", u"GARBAGE", 0, u""},
    };
    for (const SCase& c : rgCases) {
        ASSERT_EQ(XRES_OK, Read(std::string(c.pszLine) + "\r\n\r\n")) << c.pszLine;
        EXPECT_EQ(std::u16string(c.pszVersion), Out([&](IWideString** pp) { m_pResponse->GetVersion(pp); }));
        EXPECT_EQ(c.nCode, m_pResponse->GetCode());
        EXPECT_EQ(std::u16string(c.pszText), Out([&](IWideString** pp) { m_pResponse->GetStatusText(pp); }));
    }
}

TEST_F(HttpResponseTest, CapturedHeadParsesAndWritesBack) {
    ASSERT_EQ(XRES_OK, Read(kServerHead));
    EXPECT_EQ(1234, m_pResponse->GetContentLength());
    EXPECT_EQ(u"text/html; charset=utf-8", Out([&](IWideString** pp) { m_pResponse->GetContentType(pp); }));
    EXPECT_EQ(std::string(kServerHead), Written());
    EXPECT_EQ(XRES_ENDOFSTREAM, Read("HTTP/1.1 200 OK\r\nA: 1\r\n"));
}

TEST_F(HttpResponseTest, StatusTable) {
    struct SCase {
        int32_t nCode;
        const char16_t* pszText;
    };
    const SCase rgCases[] = {
        {200, u"OK"},
        {302, u"Moved Temporarily"},
        {405, u"Method not allowed"},
        {413, u"Request Entity To Long"},
        // The bound that applies: the head's (path and query alike), not the 256 characters once said.
        {414, u"Request-URI Too Long. 64 KiB max for the request line and its header fields"},
        {504, u"Gateway timeout"},
        {505, u"HTTP version not supported"},
        {507, u"Insufficient Storage"},  // the answer of a page that could not store what it took
        {402, u"Unknown Response Code"},
        {416, u"Unknown Response Code"},
        {418, u"Unknown Response Code"},
        {0, u"Unknown Response Code"},
    };
    for (const SCase& c : rgCases) {
        (void)m_pResponse->SetCode(c.nCode);
        EXPECT_EQ(std::u16string(c.pszText), Out([&](IWideString** pp) { m_pResponse->GetStatusText(pp); }));
    }
    (void)m_pResponse->SetCode(404);
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n\r\n", Written());
}

TEST_F(HttpResponseTest, MimeTable) {
    struct SCase {
        const char16_t* pszName;
        const char16_t* pszType;
    };
    const SCase rgCases[] = {
        {u"docs\\Report.HTML", u"text/html"},
        {u"icon.ico", u"image/jpeg"},
        {u"a.rar", u"application/x-tar"},
        {u"noext", u"application/octet-stream"},
        {u"archive.tar.gz", u"application/octet-stream"},
        {u"setup.cab", u"application/vnd.ms-cab-compressed"},
        {u"x.zip", u"application/x-zip-compressed"},
        {u"m.wasm", u"application/wasm"},
        {u"app.sisx", u"x-epoc/x-sisx-app"},
        {u"main.js", u"text/javascript"},
        {u"log", u"text/plain"},  // no '.': the whole name is the extension
    };
    for (const SCase& c : rgCases) {
        (void)m_pResponse->SetContentTypeByExtension(W(c.pszName).Get());
        EXPECT_EQ(std::u16string(c.pszType), Header(u"Content-Type")) << "case " << (&c - rgCases);
    }
    (void)m_pResponse->SetContentTypeByExtension(nullptr);
    EXPECT_EQ(u"text/plain", Header(u"Content-Type"));
}

TEST_F(HttpResponseTest, NoCacheThenMaxAgeKeepsBothCacheEntries) {
    (void)m_pResponse->SetNoCache();
    (void)m_pResponse->SetMaxAge(60);
    EXPECT_EQ(u"Cache-control: no-cache, no-store, must-revalidate, post-check=0, pre-check=0, s-maxage=0, "
              u"max-age=0\r\nCache-Control: max-age=60\r\n",
              Lines());
}

TEST_F(HttpResponseTest, Cookies) {
    (void)m_pResponse->SetCookie(W(u"sid").Get(), nullptr, W(u"/").Get(), 0);
    (void)m_pResponse->SetCookie(W(u"sid").Get(), W(u"v").Get(), W(u"").Get(), 0);
    (void)m_pResponse->SetCookie(W(u"a b").Get(), W(u"x;y").Get(), W(u"/p").Get(), 1700000000000LL);
    (void)m_pResponse->SetCookie(nullptr, W(u"v").Get(), nullptr, 0);
    const std::u16string lines = Lines();
    EXPECT_EQ(u"Set-Cookie: sid=; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n"
              u"Set-Cookie: sid=v\r\n"
              u"Set-Cookie: a%20b=x%3By; path=/p; expires=Tue, 14 Nov 2023 22:13:20 GMT\r\n",
              lines);
}

TEST_F(HttpResponseTest, AttachmentNamesAreEscaped) {
    (void)m_pResponse->SetAttachment(W(u"report.txt").Get());
    EXPECT_EQ(u"attachment; filename=\"report.txt\"", Header(u"Content-Disposition"));
    EXPECT_EQ(u"text/plain", Header(u"Content-Type"));
    // A name from outside must neither close the quoted string nor start a header.
    (void)m_pResponse->SetAttachment(W(u"a\"b\\c\r\nX-Evil: 1.zip").Get());
    EXPECT_EQ(u"attachment; filename=\"a\\\"b\\\\cX-Evil: 1.zip\"", Header(u"Content-Disposition"));
    EXPECT_EQ(u"<null>", Header(u"X-Evil"));
}

TEST_F(HttpResponseTest, Pragma) {
    AddHeader(u"Pragma", u"no-cache, x=\"1\", empty=");
    AddHeader(u"PRAGMA", u"Empty=2");
    EXPECT_EQ(u"no-cache", Out([&](IWideString** pp) { m_pResponse->GetPragma(pp, W(u"No-Cache").Get()); }));
    EXPECT_EQ(u"1", Out([&](IWideString** pp) { m_pResponse->GetPragma(pp, W(u"x").Get()); }));
    EXPECT_EQ(u"2", Out([&](IWideString** pp) { m_pResponse->GetPragma(pp, W(u"empty").Get()); }));
    EXPECT_EQ(u"<null>", Out([&](IWideString** pp) { m_pResponse->GetPragma(pp, W(u"other").Get()); }));
    EXPECT_EQ(u"<null>", Out([&](IWideString** pp) { m_pResponse->GetPragma(pp, nullptr); }));
}

TEST_F(HttpResponseTest, ContentLengthIsDecimalOnly) {
    struct SCase {
        const char16_t* pszValue;
        int64_t nLength;
    };
    // A length read in another radix would take the wrong number of body bytes.
    const SCase rgCases[] = {
        {u"10", 10}, {u"010", 10}, {u"0", 0}, {u" 42 ", 42}, {u"0x10", -1}, {u"-5", -1}, {u"", -1}, {u"12a", -1},
    };
    EXPECT_EQ(-1, m_pResponse->GetContentLength());
    for (const SCase& c : rgCases) {
        IHttpHeader* p = nullptr;
        m_pResponse->GetHeader(&p);
        TRef<IHttpHeader> pHeader = TRef<IHttpHeader>::Adopt(p);
        (void)pHeader->Set(W(u"Content-Length").Get(), W(c.pszValue).Get(), 0);
        EXPECT_EQ(c.nLength, m_pResponse->GetContentLength()) << "case " << (&c - rgCases);
    }
}

TEST_F(HttpResponseTest, RedirectChunkedAndDump) {
    (void)m_pResponse->Redirect(W(u"/login").Get());
    EXPECT_EQ(302, m_pResponse->GetCode());
    EXPECT_EQ(u"/login", Out([&](IWideString** pp) { m_pResponse->GetLocation(pp); }));

    AddHeader(u"Transfer-Encoding", u"Chunked");
    EXPECT_FALSE(m_pResponse->IsChunked());

    TRef<IHttpResponse> pOther;
    ASSERT_TRUE(CreateInstanceById(pOther));
    (void)pOther->SetCode(200);
    IHttpHeader* p = nullptr;
    pOther->GetHeader(&p);
    TRef<IHttpHeader> pHeader = TRef<IHttpHeader>::Adopt(p);
    (void)pHeader->Add(W(u"A").Get(), W(u"b").Get(), 0);
    EXPECT_EQ(u"Code: 200\r\nBegin Dump\r\nA: b\r\nEnd Dump\r\n", Out([&](IWideString** pp) { pOther->Dump(pp); }));
    (void)pHeader->Set(W(u"Transfer-Encoding").Get(), W(u"chunked").Get(), 0);
    EXPECT_TRUE(pOther->IsChunked());
    pOther->SetMaxBitRate(64000);
    EXPECT_EQ(64000, pOther->GetMaxBitRate());
}

}  // namespace

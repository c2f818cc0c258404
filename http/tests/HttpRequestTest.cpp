// HttpRequestTest.cpp: the request head: request-line parsing, target to path (unescaping, no
// climbing out with ".."), the non-blocking reader, writing back, ranges and host lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/IInetURL.h"
#include "core/IOrlimSmartArray.h"
#include "http/HttpRequest.h"
#include "http/HttpRequestFraming.h"
#include "http/tests/HttpMessageFixture.h"
#include "http/tests/HttpStreams.h"

namespace {

using httptest::Text;
using httptest::W;

// A head as curl 7.88 sends it.
const char kCurlHead[] =
    "GET /status?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
// A head as a browser sends it.
const char kBrowserHead[] =
    "GET /admin/index.html HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: session=abc; theme=dark\r\n"
    "\r\n";

class HttpRequestTest : public httptest::THttpMessageTest<IHttpRequest> {
protected:
    std::u16string Method() { return Out([&](IWideString** pp) { m_pRequest->GetMethod(pp); }); }
    std::u16string Target() { return Out([&](IWideString** pp) { m_pRequest->GetTarget(pp); }); }
    std::u16string Path() { return Out([&](IWideString** pp) { m_pRequest->GetPath(pp); }); }
    std::u16string Version() { return Out([&](IWideString** pp) { m_pRequest->GetVersion(pp); }); }

    TRef<IHttpRequest>& m_pRequest = m_pMessage;
};

TEST_F(HttpRequestTest, NewRequest) {
    EXPECT_EQ(u"GET", Method());
    EXPECT_EQ(u"HTTP/1.1", Version());
    EXPECT_EQ(u"<null>", Target());
    EXPECT_EQ(u"<null>", Path());
    EXPECT_EQ("GET * HTTP/1.1\r\n\r\n", Written());
}

TEST_F(HttpRequestTest, CapturedHeadsParseAndWriteBack) {
    for (const char* pszHead : {kCurlHead, kBrowserHead}) {
        ASSERT_EQ(XRES_OK, Read(pszHead));
        EXPECT_EQ(std::string(pszHead), Written());
    }
    EXPECT_EQ(u"/admin/index.html", Path());
    EXPECT_EQ(u"session=abc; theme=dark", Header(u"cookie"));
}

TEST_F(HttpRequestTest, RequestLineAndPath) {
    ASSERT_EQ(XRES_OK, Read("GET /a%20b?x=1 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(u"GET", Method());
    EXPECT_EQ(u"/a%20b?x=1", Target());
    EXPECT_EQ(u"HTTP/1.1", Version());
    EXPECT_EQ(u"/a b", Path());

    // The version is the rest of the line, spaces and all.
    ASSERT_EQ(XRES_OK, Read("POST /p HTTP/1.0 extra\r\n\r\n"));
    EXPECT_EQ(u"HTTP/1.0 extra", Version());
}

TEST_F(HttpRequestTest, TargetsAreCutToTheirPath) {
    struct SCase {
        const char* pszTarget;
        const char16_t* pszTarget2;
        const char16_t* pszPath;
        const char16_t* pszAuthority;  // of a target in absolute form; null for any other
        const char16_t* pszScheme;     // of a target in absolute form
    };
    const SCase rgCases[] = {
        {"http://example.com:8080/p", u"/p", u"/p", u"example.com:8080", u"http"},
        {"http://example.com:8080/a?b", u"/a?b", u"/a", u"example.com:8080", u"http"},
        // The path starts where the authority ends: an empty one is "/", and a '/' in the query
        // starts no path.
        {"http://example.com:8080", u"/", u"/", u"example.com:8080", u"http"},
        {"http://127.0.0.1:8080?x=/hardware/statistics", u"/?x=/hardware/statistics", u"/", u"127.0.0.1:8080", u"http"},
        {"HTTPS://[::1]:8443?q=/x", u"/?q=/x", u"/", u"[::1]:8443", u"HTTPS"},
        {"http://h#f/x", u"/#f/x", u"/#f/x", u"h", u"http"},
        // A port without a host; userinfo stays in the authority (and so in the Host it is judged as).
        {"http://:8080", u"/", u"/", u":8080", u"http"},
        {"http://:8080/p?q", u"/p?q", u"/p", u":8080", u"http"},
        {"http://u@evil.example/p", u"/p", u"/p", u"u@evil.example", u"http"},
        {"http://u:pw@127.0.0.1:8080?q=/x@y", u"/?q=/x@y", u"/", u"u:pw@127.0.0.1:8080", u"http"},
        {"http:///p", u"/p", u"/p", u"", u"http"},
        {"ftp://127.0.0.1:21/etc", u"/etc", u"/etc", u"127.0.0.1:21", u"ftp"},
        {"a/b", u"/b", u"/b", nullptr, nullptr},  // its first '/' is at position 1
        {"/plain", u"/plain", u"/plain", nullptr, nullptr},
        {"*", u"*", u"*", nullptr, nullptr},
        // A target that starts with its path keeps it whole, also when its query or path holds a URL.
        {"/redirect?to=http://example.com/next", u"/redirect?to=http://example.com/next", u"/redirect", nullptr, nullptr},
        {"/a://b/c", u"/a://b/c", u"/a://b/c", nullptr, nullptr},
        {"http://h:1/go?to=http://example.com/next", u"/go?to=http://example.com/next", u"/go", u"h:1", u"http"},
        // Before "://" stands no scheme: cut all the same, but it names no host.
        {"x?y=http://evil.example/p", u"/p", u"/p", nullptr, nullptr},
    };
    for (const SCase& c : rgCases) {
        SCOPED_TRACE(c.pszTarget);
        const std::string head = std::string("GET ") + c.pszTarget + " HTTP/1.1\r\nHost: h\r\n\r\n";
        // Read whole, and as the server reads it, without blocking.
        for (bool bRaw : {false, true}) {
            if (bRaw) {
                TRef<CScriptedBackSource> pSource(new CScriptedBackSource(head.c_str()));
                int32_t nTaken = 0;
                ASSERT_EQ(XRES_OK, m_pRequest->ReadRaw(pSource.Get(), &nTaken));
            } else {
                ASSERT_EQ(XRES_OK, Read(head));
            }
            EXPECT_EQ(std::u16string(c.pszTarget2), Target());
            EXPECT_EQ(std::u16string(c.pszPath), Path());
            auto* pOwn = dynamic_cast<CHttpRequest*>(m_pRequest.Get());
            ASSERT_NE(nullptr, pOwn);
            std::u16string authority = u"<none>";
            std::u16string scheme = u"<none>";
            EXPECT_EQ(c.pszAuthority != nullptr, pOwn->GetAbsoluteFormAuthority(authority, &scheme));
            if (c.pszAuthority) {
                EXPECT_EQ(std::u16string(c.pszAuthority), authority);
                EXPECT_EQ(std::u16string(c.pszScheme), scheme);
            }
            SHttpRequestHead parsed;
            ASSERT_TRUE(HttpRequestHeadOf(m_pRequest.Get(), &parsed));
            EXPECT_EQ(c.pszAuthority != nullptr, parsed.bAbsoluteForm);
            EXPECT_EQ(std::u16string(c.pszAuthority ? c.pszAuthority : u""), parsed.authority);
            EXPECT_EQ(std::u16string(c.pszScheme ? c.pszScheme : u""), parsed.scheme);
            EXPECT_EQ(std::u16string(c.pszPath), parsed.path);
        }
    }
    // A target set since names no host of its own.
    ASSERT_EQ(XRES_OK, m_pRequest->SetTarget(W(u"http://other.example/q").Get()));
    std::u16string authority;
    EXPECT_FALSE(dynamic_cast<CHttpRequest*>(m_pRequest.Get())->GetAbsoluteFormAuthority(authority));
}

TEST_F(HttpRequestTest, BadRequestLines) {
    EXPECT_EQ(XRES_BADFORMAT, Read("GET /\r\n\r\n"));
    EXPECT_EQ(XRES_BADFORMAT, Read("GARBAGE\r\n\r\n"));
    EXPECT_EQ(XRES_FAIL, m_pRequest->ReadFrom(nullptr));
    // A head cut short is parsed as far as it came.
    EXPECT_EQ(XRES_ENDOFSTREAM, Read("GET /x HTTP/1.1\r\nHost: h\r\n"));
    EXPECT_EQ(u"/x", Path());
    EXPECT_EQ(u"h", Header(u"Host"));
}

TEST_F(HttpRequestTest, DotDotNeverClimbsOutOfAFolder) {
    struct SCase {
        const char16_t* pszPath;
        const char16_t* pszExpected;
    };
    const SCase rgCases[] = {
        {u"/a/../b", u"/a//b"},
        {u"/..", u"/"},
        {u"/a/..", u"/a/"},
        {u"..\\x", u"\\x"},
        {u"/x..y/z", u"/x..y/z"},          // no ".." next to a separator: a plain name
        {u"/file..txt", u"/file..txt"},
        // A harmless first ".." must not shield the ones that climb.
        {u"/x..y/../z", u"/xy//z"},
        {u"/x..y/../../etc/passwd", u"/xy///etc/passwd"},
        {u"/a..b\\..\\c", u"/ab\\\\c"},
    };
    for (const SCase& c : rgCases) {
        std::u16string path = c.pszPath;
        RemoveDotDot(path);
        EXPECT_EQ(std::u16string(c.pszExpected), path) << "case " << (&c - rgCases);
    }
    // Escaped dots are unescaped before the rule runs.
    ASSERT_EQ(XRES_OK, Read("GET /x..y/%2e%2e/%2E%2E/etc/passwd HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(std::u16string::npos, Path().find(u".."));
}

// Paths whose escapes are plain ASCII are unescaped without a URL object; every other path goes
// through the URL object. Either way the path is what the URL object's unescaping makes of it.
TEST_F(HttpRequestTest, PathsUnescapeAsTheUrlObjectDoes) {
    TRef<IInetURL2> pUrl;
    {
        TRef<IClassInfo> pInfo;
        g_pServices->CreateInstanceByName(pInfo.Receive(), IID_InetURL, "InetURL", 0);
        pUrl = QueryRef<IInetURL2>(pInfo.Get());
    }
    ASSERT_TRUE(pUrl);
    const char* const rgTargets[] = {
        "/a%20b/c%2Fd",  // ASCII escapes, both cases of hex digits
        "/a%2fb%7E",
        "/100%",         // a '%' without two hex digits stays
        "/a%4",
        "/a%zzb",
        "/a+b",          // '+' is a blank to the URL object
        "/%C3%A9t%C3%A9",  // UTF-8 bytes above 0x7F
        "/%u00e9",       // a UTF-16 escape
        "/x%00y",        // NUL
        "/%2e%2e/%2E%2E/etc",
        "/plain/path.html",
    };
    for (const char* pszTarget : rgTargets) {
        SCOPED_TRACE(pszTarget);
        ASSERT_EQ(XRES_OK, Read(std::string("GET ") + pszTarget + "?q=%20 HTTP/1.1\r\n\r\n"));
        const std::string target(pszTarget);
        TRef<IWideString> pUnescaped;
        pUrl->Unescape(pUnescaped.Receive(), W(std::u16string(target.begin(), target.end()).c_str()).Get());
        std::u16string expected = Text(pUnescaped.Get());
        RemoveDotDot(expected);
        EXPECT_EQ(expected, Path());
    }
}

TEST_F(HttpRequestTest, ReadRawOneByteAtATime) {
    const std::string head = kCurlHead;
    TRef<CScriptedSource> pSource(new CScriptedSource("", 1, XRES_WOULDBLOCK));
    int32_t nTakenTotal = 0;
    int32_t nResult = XRES_INCOMPLETE;
    for (size_t i = 0; i < head.size(); ++i) {
        pSource->Append(head.substr(i, 1));
        int32_t nTaken = 0;
        nResult = m_pRequest->ReadRaw(pSource.Get(), &nTaken);
        EXPECT_EQ(1, nTaken);
        nTakenTotal += nTaken;
        if (i + 1 < head.size()) {
            ASSERT_EQ(XRES_INCOMPLETE, nResult) << "byte " << i;
        }
    }
    EXPECT_EQ(XRES_OK, nResult);
    EXPECT_EQ(int32_t(head.size()), nTakenTotal);
    EXPECT_EQ(u"/status", Path());
    EXPECT_EQ(u"127.0.0.1:8080", Header(u"Host"));

    // The next head on the same connection starts afresh; bare LF LF ends a head too.
    pSource->Append("POST /next HTTP/1.0\nA: 1\n\nbody");
    int32_t nTaken = 0;
    EXPECT_EQ(XRES_OK, m_pRequest->ReadRaw(pSource.Get(), &nTaken));
    EXPECT_EQ(int32_t(std::string("POST /next HTTP/1.0\nA: 1\n\n").size()), nTaken);
    EXPECT_EQ(u"POST", Method());
    EXPECT_EQ(u"<null>", Header(u"Host"));
    EXPECT_EQ(u"1", Header(u"A"));
}

// A socket stream is read a block at a time: a head arrives in few reads, and whatever follows
// it (a body, the next request of a pipelining client) is stepped back for the next reader.
TEST_F(HttpRequestTest, ReadRawTakesBlocksAndLeavesWhatFollowsTheHead) {
    const std::string first = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n";
    const std::string rest = std::string("abcd") + kCurlHead;
    TRef<CScriptedBackSource> pSource(new CScriptedBackSource(first + rest));
    int32_t nTaken = 0;
    ASSERT_EQ(XRES_OK, m_pRequest->ReadRaw(pSource.Get(), &nTaken));
    EXPECT_EQ(int32_t(first.size()), nTaken);
    EXPECT_EQ(first.size(), pSource->Position());
    EXPECT_EQ(1, pSource->Reads());
    EXPECT_EQ(u"POST", Method());
    EXPECT_EQ(u"4", Header(u"Content-Length"));
    char body[4];
    int32_t nGot = 0;
    ASSERT_GE(pSource->Read(body, 4, &nGot), 0);
    EXPECT_EQ("abcd", std::string(body, 4));
    ASSERT_EQ(XRES_OK, m_pRequest->ReadRaw(pSource.Get(), &nTaken));
    EXPECT_EQ(u"/status", Path());
    EXPECT_EQ(u"curl/7.88.1", Header(u"User-Agent"));
    EXPECT_EQ(u"<null>", Header(u"Content-Length"));

    // A head split over reads at every place, including between CR and LF, reads the same.
    const std::string head = kBrowserHead;
    for (int32_t nChunk : {1, 2, 3, 7, 64, 1360}) {
        SCOPED_TRACE(nChunk);
        TRef<IHttpRequest> pRequest;
        ASSERT_TRUE(CreateInstanceById(pRequest));
        TRef<CScriptedBackSource> pSplit(new CScriptedBackSource("", nChunk));
        int32_t nResult = XRES_INCOMPLETE;
        int32_t nTotal = 0;
        for (size_t i = 0; i < head.size() && nResult == XRES_INCOMPLETE; i += size_t(nChunk)) {
            pSplit->Append(head.substr(i, size_t(nChunk)));
            nResult = pRequest->ReadRaw(pSplit.Get(), &nTaken);
            nTotal += nTaken;
        }
        EXPECT_EQ(XRES_OK, nResult);
        EXPECT_EQ(int32_t(head.size()), nTotal);
        TRef<IHttpHeader> pHeader;
        pRequest->GetHeader(pHeader.Receive());
        TRef<IWideString> pValue;
        pHeader->Get(pValue.Receive(), W(u"Cookie").Get());
        EXPECT_EQ(u"session=abc; theme=dark", Text(pValue.Get()));
        TRef<IOrlimSmartArray> pNames;
        pHeader->GetNames(pNames.Receive());
        EXPECT_EQ(7, pNames->Count());
    }
}

TEST_F(HttpRequestTest, ReadRawFillsAnyHeaderListTheSame) {
    // The request's own list keeps the head's bytes; a list set from outside gets the fields one by
    // one; a list whose arrays were handed out gets the next head's fields in them.
    const std::string head = std::string("GET /a HTTP/1.1\r\nHost: h\r\nX-Latin: caf\xE9\r\nbroken\r\nhost: two\r\n\r\n");
    for (int32_t nCase = 0; nCase < 3; ++nCase) {
        SCOPED_TRACE(nCase);
        ASSERT_TRUE(CreateInstanceById(m_pRequest));
        IHttpRequest* pRequest = m_pRequest.Get();
        TRef<IHttpHeader> pHeader;
        if (nCase == 1) {
            ASSERT_TRUE(CreateInstanceById(pHeader));
            (void)pRequest->SetHeader(pHeader.Get());
        } else {
            pRequest->GetHeader(pHeader.Receive());
        }
        TRef<IOrlimSmartArray> pNames;
        if (nCase == 2) pHeader->GetNames(pNames.Receive());
        for (int32_t nRound = 0; nRound < 2; ++nRound) {
            TRef<CScriptedBackSource> pSource(new CScriptedBackSource(head));
            int32_t nTaken = 0;
            ASSERT_EQ(XRES_OK, pRequest->ReadRaw(pSource.Get(), &nTaken));
            TRef<IWideString> pValue;
            pHeader->Get(pValue.Receive(), W(u"HOST").Get());
            EXPECT_EQ(u"h", Text(pValue.Get()));
            pHeader->Get(pValue.Receive(), W(u"host").Get());
            EXPECT_EQ(u"two", Text(pValue.Get()));
            pHeader->Get(pValue.Receive(), W(u"X-Latin").Get());
            EXPECT_EQ(u"caf\u00E9", Text(pValue.Get()));
            EXPECT_EQ("GET /a HTTP/1.1\r\nHost: h\r\nX-Latin: caf\xE9\r\nhost: two\r\n\r\n", Written());
            if (pNames) {
                EXPECT_EQ(3, pNames->Count());
            }
        }
    }
}

TEST_F(HttpRequestTest, ReadRawFailures) {
    // A head that never ends is refused once 65536 bytes are stored; its request line was whole, so
    // the target is set (a header section too large, not a request line too long).
    TRef<CScriptedSource> pFlood(new CScriptedSource("GET /t HTTP/1.1\r\nX: " + std::string(70000, 'a')));
    int32_t nTaken = 0;
    EXPECT_EQ(XRES_TOOLARGE, m_pRequest->ReadRaw(pFlood.Get(), &nTaken));
    EXPECT_LE(nTaken, kMaxHttpRequestHead + 1);
    EXPECT_EQ(u"/t", Target());
    // A request line that never ends leaves the target unset.
    TRef<IHttpRequest> pLong;
    ASSERT_TRUE(CreateInstanceById(pLong));
    TRef<CScriptedSource> pLine(new CScriptedSource("GET /" + std::string(70000, 'a')));
    EXPECT_EQ(XRES_TOOLARGE, pLong->ReadRaw(pLine.Get(), &nTaken));
    TRef<IWideString> pTarget;
    pLong->GetTarget(pTarget.Receive());
    EXPECT_FALSE(pTarget);
    // A connection error passes through.
    TRef<CScriptedSource> pBroken(new CScriptedSource("GET", 1 << 20, XRES_SOCKETERROR));
    EXPECT_EQ(XRES_SOCKETERROR, m_pRequest->ReadRaw(pBroken.Get(), &nTaken));
    EXPECT_EQ(3, nTaken);
}

TEST_F(HttpRequestTest, WrittenTargets) {
    struct SCase {
        const char16_t* pszTarget;
        const char* pszLine;
    };
    const SCase rgCases[] = {
        {u"index.html", "GET /index.html HTTP/1.1\r\n"},
        {u"*", "GET * HTTP/1.1\r\n"},
        {u"http://h/x", "GET http://h/x HTTP/1.1\r\n"},
        {u"https://h/x", "GET https://h/x HTTP/1.1\r\n"},
        {u"HTTP://h/x", "GET /HTTP://h/x HTTP/1.1\r\n"},
        {u"", "GET * HTTP/1.1\r\n"},
    };
    for (const SCase& c : rgCases) {
        (void)m_pRequest->SetTarget(W(c.pszTarget).Get());
        EXPECT_EQ(std::string(c.pszLine) + "\r\n", Written());
    }
    EXPECT_EQ(XRES_INVALIDARG, m_pRequest->WriteTo(nullptr));
}

TEST_F(HttpRequestTest, Ranges) {
    struct SCase {
        int64_t nOffset;
        int64_t nLength;
        const char16_t* pszRange;
    };
    const SCase rgCases[] = {
        {100, 50, u"bytes=100-149"}, {-5, 10, u"bytes=0-9"}, {100, -1, u"bytes=100-"},
        {0, -1, u"<null>"},          {0, 1, u"bytes=0-0"},
    };
    for (const SCase& c : rgCases) {
        (void)m_pRequest->SetRange(c.nOffset, c.nLength);
        EXPECT_EQ(std::u16string(c.pszRange), Header(u"Range"));
    }
}

TEST_F(HttpRequestTest, Hosts) {
    ASSERT_EQ(XRES_OK, Read("GET / HTTP/1.1\r\nHost: a:80\r\nNS-Client-Host: b:8080\r\n\r\n"));
    EXPECT_EQ(u"b", Out([&](IWideString** pp) { m_pRequest->GetHostName(pp); }));
    EXPECT_EQ(8080, m_pRequest->GetHostPort());
    EXPECT_EQ(u"http://b:8080", Out([&](IWideString** pp) { m_pRequest->GetAbsoluteURL(pp); }));

    ASSERT_EQ(XRES_OK, Read("GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"));
    EXPECT_EQ(u"[", Out([&](IWideString** pp) { m_pRequest->GetHostName(pp); }));

    ASSERT_EQ(XRES_OK, Read("GET / HTTP/1.1\r\nHost: plain\r\n\r\n"));
    EXPECT_EQ(0, m_pRequest->GetHostPort());
    EXPECT_EQ(u"plain", Out([&](IWideString** pp) { m_pRequest->GetHostName(pp); }));
}

// A head read off a socket keeps its target and path as texts until asked for: whatever asks,
// and in whichever order, gets what the slots give.
TEST_F(HttpRequestTest, HeadTextsMatchTheSlotsForEveryKindOfTarget) {
    const char* const rgHeads[] = {
        "GET /admin/status%20page.html?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /plain HTTP/1.1\r\n\r\n",
        "GET /q?a=..&b=%20 HTTP/1.0\r\n\r\n",
        "GET http://example.com:8080/abs/x?y HTTP/1.1\r\n\r\n",
        "GET /a/../b/%2e%2e/c HTTP/1.1\r\n\r\n",
        "GET /x%C3%A9+y HTTP/1.1\r\n\r\n",
        "GET  HTTP/1.1\r\n\r\n",
        "OPTIONS * HTTP/1.1\n\n",
        // CR LF is taken wherever it stands, also across the 16-byte steps of the scan.
        "GET /a HTTP/1.1\r\nX-Long-Header-Name: 0123456789abcdef\r\nY: 1\r\n\r\n",
        "GET /0123456789abc HTTP/1.1\r\nAbcdefghijklmn: \r\n\n",
    };
    for (const char* pszHead : rgHeads) {
        SCOPED_TRACE(pszHead);
        for (bool bSlotsFirst : {false, true}) {
            TRef<IHttpRequest> pRequest;
            ASSERT_TRUE(CreateInstanceById(pRequest));
            TRef<CScriptedBackSource> pSource(new CScriptedBackSource(pszHead));
            int32_t nTaken = 0;
            ASSERT_EQ(XRES_OK, pRequest->ReadRaw(pSource.Get(), &nTaken));
            EXPECT_EQ(int32_t(std::strlen(pszHead)), nTaken);
            auto slot = [&](void (IHttpRequest::*pfn)(IWideString**)) {
                IWideString* p = nullptr;
                (pRequest.Get()->*pfn)(&p);
                TRef<IWideString> r = TRef<IWideString>::Adopt(p);
                return Text(r.Get());
            };
            SHttpRequestHead head;
            std::u16string method, target, path, version;
            if (bSlotsFirst) {
                path = slot(&IHttpRequest::GetPath);
                target = slot(&IHttpRequest::GetTarget);
            }
            ASSERT_TRUE(HttpRequestHeadOf(pRequest.Get(), &head));
            if (!bSlotsFirst) {
                target = slot(&IHttpRequest::GetTarget);
                path = slot(&IHttpRequest::GetPath);
            }
            EXPECT_EQ(slot(&IHttpRequest::GetMethod), head.method);
            EXPECT_EQ(target, head.target);
            EXPECT_EQ(path, head.path);
            EXPECT_EQ(slot(&IHttpRequest::GetVersion), head.version);
            // The path is the one ParseTarget derives from the target.
            (void)pRequest->ParseTarget();
            EXPECT_EQ(path, slot(&IHttpRequest::GetPath));
            TRef<IHttpHeader> pHeader;
            pRequest->GetHeader(pHeader.Receive());
            for (const auto& [name, value] : head.fields) {
                TRef<IWideString> pValue;
                pHeader->Get(pValue.Receive(), W(name.c_str()).Get());
                EXPECT_EQ(value, Text(pValue.Get()));
                EXPECT_EQ(std::u16string::npos, name.find(u'\r'));
                EXPECT_EQ(std::u16string::npos, value.find(u'\r'));
            }
        }
    }
    TRef<CScriptedBackSource> pSource(
        new CScriptedBackSource("GET /a HTTP/1.1\r\nX-Long-Header-Name: 0123456789abcdef\r\nY: 1\r\n\r\n"));
    int32_t nTaken = 0;
    ASSERT_EQ(XRES_OK, m_pRequest->ReadRaw(pSource.Get(), &nTaken));
    EXPECT_EQ(u"0123456789abcdef", Header(u"x-long-header-name"));
    EXPECT_EQ(u"1", Header(u"Y"));
}

// A CR belongs to a line end only right before its LF. One anywhere else in the head (a value, a
// name, the request line, the empty line) is neither a space nor left out: the head is read to its
// end, parsed, and answered XRES_BADFORMAT, however the bytes arrive (a CR at the end of one read
// and its LF, or not, at the start of the next); the next head on the connection starts afresh.
TEST_F(HttpRequestTest, ReadRawRefusesABareCrAnywhereInTheHead) {
    const struct {
        const char* szWhat;
        std::string head;
        int32_t nResult;
    } kRows[] = {
        {"CR LF line ends", "GET /p HTTP/1.1\r\nX: a\r\n\r\n", XRES_OK},
        {"LF line ends", "GET /p HTTP/1.1\nX: a\n\n", XRES_OK},
        {"LF and CR LF mixed", "GET /p HTTP/1.1\r\nX: a\n\r\n", XRES_OK},
        {"inside a value", "GET /p HTTP/1.1\r\nX: a\rb\r\n\r\n", XRES_BADFORMAT},
        {"at the end of a value", "GET /p HTTP/1.1\r\nX: a\r\r\n\r\n", XRES_BADFORMAT},
        {"before a value", "GET /p HTTP/1.1\r\nX:\r a\r\n\r\n", XRES_BADFORMAT},
        {"inside a name", "GET /p HTTP/1.1\r\nX\rY: a\r\n\r\n", XRES_BADFORMAT},
        {"in the request line", "GET /p\r HTTP/1.1\r\n\r\n", XRES_BADFORMAT},
        {"at the end of the request line", "GET /p HTTP/1.1\r\r\n\r\n", XRES_BADFORMAT},
        {"in the empty line", "GET /p HTTP/1.1\r\nX: a\r\n\r\r\n", XRES_BADFORMAT},
        {"before an LF-only end", "GET /p HTTP/1.1\r\nX: a\r\r\n\n", XRES_BADFORMAT},
        {"at a 16-byte step", "GET /0123456789abc HTTP/1.1\r\nX-Long-Header-Name: 0123456789abcd\ref\r\n\r\n",
         XRES_BADFORMAT},
    };
    const std::string kNext = "GET /next HTTP/1.1\r\n\r\n";
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.szWhat);
        // A block at a time, in blocks of several sizes, then the next head.
        for (int32_t nChunk : {1, 2, 3, 16, 1 << 20}) {
            SCOPED_TRACE(nChunk);
            TRef<IHttpRequest> pRequest;
            ASSERT_TRUE(CreateInstanceById(pRequest));
            TRef<CScriptedBackSource> pSource(new CScriptedBackSource(row.head + kNext, nChunk));
            int32_t nTaken = 0;
            EXPECT_EQ(row.nResult, pRequest->ReadRaw(pSource.Get(), &nTaken));
            EXPECT_EQ(int32_t(row.head.size()), nTaken);
            TRef<IWideString> pTarget;
            pRequest->GetTarget(pTarget.Receive());
            EXPECT_TRUE(pTarget);  // parsed all the same
            EXPECT_EQ(XRES_OK, pRequest->ReadRaw(pSource.Get(), &nTaken));
            pRequest->GetTarget(pTarget.Receive());
            EXPECT_EQ(u"/next", Text(pTarget.Get()));
        }
        // One byte per call: what was seen stays with the partial head between calls.
        TRef<IHttpRequest> pRequest;
        ASSERT_TRUE(CreateInstanceById(pRequest));
        TRef<CScriptedSource> pSource(new CScriptedSource("", 1, XRES_WOULDBLOCK));
        int32_t nResult = XRES_INCOMPLETE;
        for (size_t i = 0; i < row.head.size(); ++i) {
            pSource->Append(row.head.substr(i, 1));
            int32_t nTaken = 0;
            nResult = pRequest->ReadRaw(pSource.Get(), &nTaken);
            if (i + 1 < row.head.size()) {
                ASSERT_EQ(XRES_INCOMPLETE, nResult) << "byte " << i;
            }
        }
        EXPECT_EQ(row.nResult, nResult);
    }
}

TEST_F(HttpRequestTest, PendingPathOutlivesANewTarget) {
    TRef<CScriptedBackSource> pSource(new CScriptedBackSource("GET /plain HTTP/1.1\r\n\r\n"));
    int32_t nTaken = 0;
    ASSERT_EQ(XRES_OK, m_pRequest->ReadRaw(pSource.Get(), &nTaken));
    // The path is the whole target: both are one text.
    TRef<IWideString> pTarget, pPath;
    m_pRequest->GetTarget(pTarget.Receive());
    m_pRequest->GetPath(pPath.Receive());
    EXPECT_EQ(pTarget.Get(), pPath.Get());

    // A target set before the path was asked for leaves the path of the target that was read.
    pSource = TRef<CScriptedBackSource>(new CScriptedBackSource("GET /first HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(XRES_OK, m_pRequest->ReadRaw(pSource.Get(), &nTaken));
    ASSERT_EQ(XRES_OK, m_pRequest->SetTarget(W(u"/second").Get()));
    EXPECT_EQ(u"/second", Target());
    EXPECT_EQ(u"/first", Path());
    SHttpRequestHead head;
    ASSERT_TRUE(HttpRequestHeadOf(m_pRequest.Get(), &head));
    EXPECT_EQ(u"/second", head.target);
    EXPECT_EQ(u"/first", head.path);

    // Set before anything was asked for, a path stays what was set.
    pSource = TRef<CScriptedBackSource>(new CScriptedBackSource("GET /third?x HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(XRES_OK, m_pRequest->ReadRaw(pSource.Get(), &nTaken));
    ASSERT_EQ(XRES_OK, m_pRequest->SetPath(W(u"/set").Get()));
    EXPECT_EQ(u"/set", Path());
    EXPECT_EQ(u"/third?x", Target());
    ASSERT_TRUE(HttpRequestHeadOf(m_pRequest.Get(), &head));
    EXPECT_EQ(u"/set", head.path);

    // A clone takes the pending target, not the path.
    pSource = TRef<CScriptedBackSource>(new CScriptedBackSource("GET /fourth HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(XRES_OK, m_pRequest->ReadRaw(pSource.Get(), &nTaken));
    IHttpRequest* p = nullptr;
    m_pRequest->Clone(&p);
    TRef<IHttpRequest> pClone = TRef<IHttpRequest>::Adopt(p);
    ASSERT_TRUE(pClone);
    TRef<IWideString> pCloneTarget, pClonePath;
    pClone->GetTarget(pCloneTarget.Receive());
    pClone->GetPath(pClonePath.Receive());
    EXPECT_EQ(u"/fourth", Text(pCloneTarget.Get()));
    EXPECT_EQ(nullptr, pClonePath.Get());
    EXPECT_EQ("GET /fourth HTTP/1.1\r\n\r\n", Written());
}

TEST_F(HttpRequestTest, CloneSharesTheLineButNotThePath) {
    ASSERT_EQ(XRES_OK, Read(kCurlHead));
    IHttpRequest* p = nullptr;
    m_pRequest->Clone(&p);
    TRef<IHttpRequest> pClone = TRef<IHttpRequest>::Adopt(p);
    ASSERT_TRUE(pClone);
    IWideString* pPath = nullptr;
    pClone->GetPath(&pPath);
    EXPECT_EQ(nullptr, pPath);
    (void)pClone->ParseTarget();
    pClone->GetPath(&pPath);
    TRef<IWideString> path = TRef<IWideString>::Adopt(pPath);
    EXPECT_EQ(u"/status", Text(path.Get()));
    // Header lists are independent.
    (void)pClone->SetRange(1, 1);
    EXPECT_EQ(u"<null>", Header(u"Range"));
}

}  // namespace

namespace {

// ReadRaw lets go of the request's lock around each read, so another thread may look at the
// request meanwhile; both sides stay consistent.
TEST_F(HttpRequestTest, InspectingWhileReadRawRuns) {
    std::atomic<bool> bDone{false};
    std::thread inspector([&] {
        while (!bDone.load()) {
            IWideString* p = nullptr;
            m_pRequest->GetMethod(&p);
            if (p) p->Release();
            m_pRequest->GetPath(&p);
            if (p) p->Release();
        }
    });
    for (int round = 0; round < 50; ++round) {
        TRef<CScriptedSource> pSource(new CScriptedSource(kBrowserHead, 3, XRES_WOULDBLOCK));
        int32_t nTaken = 0;
        int32_t nResult = XRES_INCOMPLETE;
        for (int i = 0; i < 1000 && nResult == XRES_INCOMPLETE; ++i) nResult = m_pRequest->ReadRaw(pSource.Get(), &nTaken);
        EXPECT_EQ(XRES_OK, nResult);
    }
    bDone = true;
    inspector.join();
    EXPECT_EQ(u"/admin/index.html", Path());
}

}  // namespace

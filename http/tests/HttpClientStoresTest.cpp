// HttpClientStoresTest.cpp: the client's cookie jar, credential store and session pool rules that
// need no network: cookie parsing, credential matching, proxy texts, idle and age limits.
#include <gtest/gtest.h>

#include <string>

#include "core/IOrlimSmartArray.h"
#include "files/FilesRegistration.h"
#include "http/HttpClient.h"
#include "http/HttpClientSessionPool.h"
#include "http/HttpClientStores.h"
#include "http/IHttpHeader.h"
#include "http/ServerText.h"
#include "http/tests/HttpFixture.h"
#include "http/tests/HttpServerFixture.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

struct CFilesBound {
    CFilesBound() { RegisterFilesClasses(); }
};

class HttpClientStoresTest : public HttpTest {
protected:
    TRef<IHttpClientQuery> Query(const std::u16string& url) {
        TRef<IHttpClientQuery> pQuery;
        EXPECT_TRUE(CreateInstanceById(pQuery));
        EXPECT_EQ(XRES_OK, pQuery->SetURL(MakeText(url).Get(), false));
        return pQuery;
    }
    static TRef<IHttpHeader> RequestHeader(IHttpClientQuery* pQuery) {
        TRef<IHttpRequest> pRequest;
        pQuery->GetRequest(pRequest.Receive());
        TRef<IHttpHeader> p;
        pRequest->GetHeader(p.Receive());
        return p;
    }
    static void AddResponseHeader(IHttpClientQuery* pQuery, const char16_t* pszName, const char16_t* pszValue) {
        TRef<IHttpResponse> pResponse;
        pQuery->GetResponse(pResponse.Receive());
        TRef<IHttpHeader> p;
        pResponse->GetHeader(p.Receive());
        httpserver::HeaderAdd(p.Get(), pszName, pszValue);
    }
    static std::u16string RequestValue(IHttpClientQuery* pQuery, const char16_t* pszName) {
        std::u16string value;
        if (!httpserver::HeaderValue(RequestHeader(pQuery).Get(), pszName, &value)) return u"<none>";
        return value;
    }
    static int CountEntries(IHttpHeader* pHeader, const std::u16string& name) {
        TRef<IOrlimSmartArray> pNames;
        pHeader->GetNames(pNames.Receive());
        int n = 0;
        for (int32_t i = 0; pNames && i < pNames->Count(); ++i) {
            TRef<IObject> p;
            pNames->GetAt(p.Receive(), i);
            n += ToText(QueryAs<IWideString>(p.Get())) == name ? 1 : 0;
        }
        return n;
    }
    std::u16string Cookie(const char16_t* pszHost, const char16_t* pszName) {
        TRef<IWideString> p;
        m_pJar->GetCookie(p.Receive(), MakeText(pszHost).Get(), MakeText(pszName).Get());
        return p ? ToText(p.Get()) : u"<none>";
    }

    CFilesBound m_Files;
    TRef<CHttpCookieJar> m_pJar{new CHttpCookieJar()};
    TRef<CHttpClientCredentials> m_pCredentials{new CHttpClientCredentials()};
};

TEST_F(HttpClientStoresTest, SetCookieValuesAreStoredWithoutAttributes) {
    TRef<IHttpClientQuery> pQuery = Query(u"http://h:81/");
    AddResponseHeader(pQuery.Get(), u"Set-Cookie", u"a=1; Path=/; HttpOnly");
    AddResponseHeader(pQuery.Get(), u"Set-Cookie", u"b=x=y");
    // Not read: a name in other case, a value without '=', a value starting with '='.
    AddResponseHeader(pQuery.Get(), u"set-cookie", u"c=3");
    AddResponseHeader(pQuery.Get(), u"Set-Cookie", u"novalue");
    AddResponseHeader(pQuery.Get(), u"Set-Cookie", u"=anonymous");
    m_pJar->ReadSetCookies(pQuery.Get());
    EXPECT_EQ(u"1", Cookie(u"h:81", u"a"));
    EXPECT_EQ(u"x=y", Cookie(u"h:81", u"b"));
    EXPECT_EQ(u"<none>", Cookie(u"h:81", u"c"));
    EXPECT_EQ(u"<none>", Cookie(u"h", u"a"));  // another host key

    TRef<IHttpClientQuery> pNext = Query(u"http://h:81/next");
    m_pJar->AddCookieHeader(pNext.Get());
    EXPECT_EQ(u"a=1; b=x=y; ", RequestValue(pNext.Get(), u"Cookie"));

    // A later value replaces the cookie; the next request carries the new one.
    TRef<IHttpClientQuery> pAgain = Query(u"http://h:81/");
    AddResponseHeader(pAgain.Get(), u"Set-Cookie", u"a=2");
    m_pJar->ReadSetCookies(pAgain.Get());
    TRef<IHttpClientQuery> pThird = Query(u"http://h:81/third");
    m_pJar->AddCookieHeader(pThird.Get());
    EXPECT_EQ(u"b=x=y; a=2; ", RequestValue(pThird.Get(), u"Cookie"));
    // Setting it twice on one request keeps one header.
    m_pJar->AddCookieHeader(pThird.Get());
    EXPECT_EQ(1, CountEntries(RequestHeader(pThird.Get()).Get(), u"Cookie"));
}

// A cookie goes out again in every request to its host: one whose name or value holds what a
// "Cookie" header must not carry is not kept at all.
TEST_F(HttpClientStoresTest, CookiesWithControlCharactersAreRefused) {
    struct SCase {
        const char* szWhat;
        std::u16string value;  // the Set-Cookie value as the server sent it
        std::u16string name;   // the name to look for
        std::u16string stored; // GetCookie's answer
    } cases[] = {
        {"NUL in the name", std::u16string(u"a\0b=1", 5), std::u16string(u"a\0b", 3), u"<none>"},
        {"escape in the name", u"a\x1b=1", u"a\x1b", u"<none>"},
        {"tab inside the name", u"a\tb=1", u"a\tb", u"<none>"},
        {"separator in the name", u"a/b=1", u"a/b", u"<none>"},
        {"byte above 0x7E in the name", u"a\uFFE9=1", u"a\uFFE9", u"<none>"},
        {"carriage return in the value", u"c=1\r\nX-Injected: 1", u"c", u"<none>"},
        {"NUL in the value", std::u16string(u"d=1\0", 4), u"d", u"<none>"},
        {"blank inside the value", u"e=1 2", u"e", u"<none>"},
        {"backslash in the value", u"f=1\\", u"f", u"<none>"},
        {"quoted value", u"g=\"abc\"", u"g", u"\"abc\""},
        {"blanks around name and value", u" h = 1 ", u"h", u"1"},
        {"empty value", u"i=", u"i", u""},
        {"base64 value", u"j=YWJj+/9=", u"j", u"YWJj+/9="},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IHttpClientQuery> pQuery = Query(u"http://h:81/");
        AddResponseHeader(pQuery.Get(), u"Set-Cookie", c.value.c_str());
        // The header list takes the value up to a NUL only through a C string: add it whole.
        if (c.value.find(u'\0') != std::u16string::npos) {
            TRef<IHttpResponse> pResponse;
            pQuery->GetResponse(pResponse.Receive());
            TRef<IHttpHeader> pHeader;
            pResponse->GetHeader(pHeader.Receive());
            (void)pHeader->Remove(MakeText(u"Set-Cookie").Get());
            ASSERT_LE(0, pHeader->Add(MakeText(u"Set-Cookie").Get(), MakeText(c.value).Get(), 0));
        }
        m_pJar->ReadSetCookies(pQuery.Get());
        EXPECT_EQ(c.stored, Cookie(u"h:81", c.name.c_str()));
    }
    // Only the kept cookies go out, with their blanks dropped.
    TRef<IHttpClientQuery> pNext = Query(u"http://h:81/next");
    m_pJar->AddCookieHeader(pNext.Get());
    EXPECT_EQ(u"g=\"abc\"; h=1; i=; j=YWJj+/9=; ", RequestValue(pNext.Get(), u"Cookie"));

    // A caller cannot store one either; removing takes any name.
    EXPECT_EQ(XRES_INVALIDARG, m_pJar->SetCookie(MakeText(u"h").Get(), MakeText(u"a\nb").Get(), MakeText(u"1").Get()));
    EXPECT_EQ(XRES_INVALIDARG, m_pJar->SetCookie(MakeText(u"h").Get(), MakeText(u"a").Get(), MakeText(u"1;2").Get()));
    EXPECT_EQ(XRES_OK, m_pJar->SetCookie(MakeText(u"h").Get(), MakeText(u"a\nb").Get(), nullptr));
    EXPECT_EQ(u"<none>", Cookie(u"h", u"a\nb"));
    EXPECT_EQ(u"<none>", Cookie(u"h", u"a"));
}

TEST_F(HttpClientStoresTest, SetCookieStoresAndRemoves) {
    ASSERT_EQ(XRES_OK, m_pJar->SetCookie(MakeText(u"h").Get(), MakeText(u"a").Get(), MakeText(u"b=c").Get()));
    EXPECT_EQ(u"b=c", Cookie(u"h", u"a"));
    ASSERT_EQ(XRES_OK, m_pJar->SetCookie(MakeText(u"h").Get(), MakeText(u"a").Get(), nullptr));
    EXPECT_EQ(u"<none>", Cookie(u"h", u"a"));
    EXPECT_EQ(XRES_OK, m_pJar->SetCookie(nullptr, MakeText(u"a").Get(), MakeText(u"1").Get()));
    TRef<IHttpClientQuery> pQuery = Query(u"http://h/");
    m_pJar->AddCookieHeader(pQuery.Get());
    EXPECT_EQ(u"<none>", RequestValue(pQuery.Get(), u"Cookie"));  // no cookie left for h
}

TEST_F(HttpClientStoresTest, CredentialsMatchTheExactHostName) {
    struct SCase {
        const char* szWhat;
        const char16_t* pszHost;
        const char16_t* pszUser;
        const char16_t* pszPassword;
        const char16_t* pszURL;
        const char16_t* pszExpected;
    };
    const SCase kCases[] = {
        {"user and password", u"h", u"user", u"pw", u"http://h:8080/x", u"Basic dXNlcjpwdw=="},
        // The code covers the user and the colon alone.
        {"empty password", u"h", u"user", u"", u"http://h/", u"Basic dXNlcjo="},
        {"host in other case", u"H", u"user", u"pw", u"http://h/", u"<none>"},
        {"empty user stores nothing", u"h", u"", u"pw", u"http://h/", u"<none>"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_EQ(XRES_OK, m_pCredentials->ClearCredentials());
        ASSERT_EQ(XRES_OK, m_pCredentials->SetCredentials(MakeText(c.pszHost).Get(), MakeText(c.pszUser).Get(),
                                                          MakeText(c.pszPassword).Get()));
        TRef<IHttpClientQuery> pQuery = Query(c.pszURL);
        m_pCredentials->AddAuthorization(pQuery.Get());
        EXPECT_EQ(std::u16string(c.pszExpected), RequestValue(pQuery.Get(), u"Authorization"));
        EXPECT_FALSE(m_pCredentials->CanRetryUnauthorized(pQuery.Get()));
    }
    // A second SetCredentials for a host replaces its user and password.
    ASSERT_EQ(XRES_OK, m_pCredentials->SetCredentials(MakeText(u"h").Get(), MakeText(u"a").Get(), MakeText(u"1").Get()));
    ASSERT_EQ(XRES_OK, m_pCredentials->SetCredentials(MakeText(u"h").Get(), MakeText(u"user").Get(), MakeText(u"pw").Get()));
    TRef<IHttpClientQuery> pQuery = Query(u"http://h/");
    m_pCredentials->AddAuthorization(pQuery.Get());
    EXPECT_EQ(1, CountEntries(RequestHeader(pQuery.Get()).Get(), u"Authorization"));
    EXPECT_EQ(u"Basic dXNlcjpwdw==", RequestValue(pQuery.Get(), u"Authorization"));
}

TEST_F(HttpClientStoresTest, RudpThreadCounts) {
    TRef<CHttpClientSessionPool> pPool(new CHttpClientSessionPool());
    pPool->SetRUDPThreads(-1);
    EXPECT_EQ(0, pPool->GetRUDPThreads());
    pPool->SetRUDPThreads(0);
    EXPECT_EQ(32, pPool->GetRUDPThreads());
    pPool->SetRUDPThreads(5);
    EXPECT_EQ(5, pPool->GetRUDPThreads());
}

// ---- the pool against our own server ------------------------------------------------------------

class HttpClientPoolTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pClient));
    }
    void TearDown() override {
        m_pClient.Reset();
        HttpServerTest::TearDown();
    }
    int32_t Fetch() {
        TRef<IHttpClientQuery> pQuery;
        EXPECT_TRUE(CreateInstanceById(pQuery));
        EXPECT_EQ(XRES_OK, pQuery->SetURL(MakeText(httpserver::Widen(Url("/hello"))).Get(), false));
        return m_pClient->Request(pQuery.Get());
    }
    int32_t Statistic(const char16_t* pszName) {
        TRef<IOrlimXMLTag> pXml;
        m_pClient->GetStatistics(pXml.Receive(), false);
        return pXml ? pXml->GetAttributeInt(pszName) : -1;
    }
    CHttpClientSessionPool* Pool() { return static_cast<CHttpClient*>(m_pClient.Get())->SessionPool(); }

    TRef<IHttpClient> m_pClient;
};

TEST_F(HttpClientPoolTest, IdleSessionIsCollectedAfterTheIdleLimit) {
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 0));
    ASSERT_EQ(XRES_OK, Fetch());
    EXPECT_EQ(1, Statistic(u"ka"));
    m_Kernel.Advance(89 * 10000000LL);
    Pool()->ReleaseSession(nullptr, nullptr);  // runs the collector only
    EXPECT_EQ(1, Statistic(u"ka"));
    m_Kernel.Advance(2 * 10000000LL);
    Pool()->ReleaseSession(nullptr, nullptr);
    EXPECT_EQ(0, Statistic(u"ka"));
    EXPECT_EQ(0, Statistic(u"ka-index"));
}

TEST_F(HttpClientPoolTest, SessionOlderThanAnHourIsKilledAtRelease) {
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 2 * 3600 * 1000));  // idle limit 2 h
    ASSERT_EQ(XRES_OK, Fetch());
    EXPECT_EQ(1, Statistic(u"ka"));
    // The kept session is taken as a request takes it and handed back an hour later. The clock
    // moves while it is taken: a request made after the move could meet a connection that the
    // server has just closed for its own idle limit, and then go out on a new one instead.
    TRef<IHttpClientQuery> pQuery;
    ASSERT_TRUE(CreateInstanceById(pQuery));
    ASSERT_EQ(XRES_OK, pQuery->SetURL(MakeText(httpserver::Widen(Url("/hello"))).Get(), false));
    TRef<CHttpClientSession> pSession = Pool()->GetSession(pQuery.Get());
    ASSERT_TRUE(pSession);
    m_Kernel.Advance(3601 * 10000000LL);
    Pool()->ReleaseSession(pSession.Get(), pQuery.Get());
    EXPECT_EQ(0, Statistic(u"ka"));  // killed, not kept
    pSession.Reset();
    ASSERT_EQ(XRES_OK, Fetch());  // a new connection, kept
    EXPECT_EQ(1, Statistic(u"ka"));
}

TEST_F(HttpClientPoolTest, ProxyRoutesEveryConnection) {
    // With a proxy every connection goes to host:port^proxy on the proxy's port; nothing listens
    // on port 1, so a set proxy makes the request fail and clearing it makes it work again.
    ASSERT_EQ(XRES_OK, m_pClient->SetProxy(nullptr));
    EXPECT_EQ(XRES_OK, Fetch());
    ASSERT_EQ(XRES_OK, m_pClient->SetProxy(MakeText(u"127.0.0.1:1").Get()));
    EXPECT_LT(Fetch(), 0);
    ASSERT_EQ(XRES_OK, m_pClient->SetProxy(nullptr));
    EXPECT_EQ(XRES_OK, Fetch());
}

TEST_F(HttpClientPoolTest, SessionStatisticsNameTheirState) {
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 0));
    ASSERT_EQ(XRES_OK, Fetch());
    TRef<IOrlimXMLTag> pXml;
    m_pClient->GetStatistics(pXml.Receive(), true);
    ASSERT_TRUE(pXml);
    TRef<IOrlimXMLTag> pChild;
    pXml->FindChildTag(pChild.Receive(), MakeText(u"sessionI").Get());
    ASSERT_TRUE(pChild);
    TRef<IWideString> pRemote;
    pChild->AttributeReader()->GetAttribute(pRemote.Receive(), MakeText(u"remote").Get());
    EXPECT_EQ(u"127.0.0.1:" + httpserver::Widen(std::to_string(m_nPort)), ToText(pRemote.Get()));
}

}  // namespace

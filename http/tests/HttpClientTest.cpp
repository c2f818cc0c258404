// HttpClientTest.cpp: the HTTP client against our own server, a scripted python3 server and nginx:
// bodies, keep-alive, redirects, retries and their error texts, credentials, cookies, crypto modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "http/HttpClient.h"
#include "http/HttpClientQuery.h"
#include "http/ServerText.h"
#include "http/tests/ChunkedFramingRows.h"
#include "http/tests/HttpClientPeers.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"
#include "core/IOrlimSmartArray.h"
#include "http/IHttpHeader.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "testing/TestTemp.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

class HttpClientTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pClient));
    }
    void TearDown() override {
        m_pClient.Reset();
        HttpServerTest::TearDown();
    }

    TRef<IHttpClientQuery> Query(const std::string& url) {
        TRef<IHttpClientQuery> pQuery;
        EXPECT_TRUE(CreateInstanceById(pQuery));
        EXPECT_EQ(XRES_OK, pQuery->SetURL(MakeText(httpserver::Widen(url)).Get(), false));
        return pQuery;
    }
    // Runs one request of url with nAttempts and returns its query.
    TRef<IHttpClientQuery> Fetch(const std::string& url, int32_t nAttempts = 1) {
        TRef<IHttpClientQuery> pQuery = Query(url);
        pQuery->SetAttempts(nAttempts);
        (void)m_pClient->Request(pQuery.Get());  // the outcome is read from the query
        return pQuery;
    }
    static std::string Body(IHttpClientQuery* pQuery) {
        TRef<IOrlimDataBuffer> p;
        pQuery->GetResponseData(p.Receive());
        if (!p) return "<null>";
        SConstByteSpan span{};
        p->GetConstSpan(&span);
        return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    }
    static int32_t Code(IHttpClientQuery* pQuery) {
        TRef<IHttpResponse> p;
        pQuery->GetResponse(p.Receive());
        return p ? p->GetCode() : -1;
    }
    static std::u16string ErrorText(IHttpClientQuery* pQuery) {
        TRef<IWideString> p;
        pQuery->GetError(p.Receive());
        return ToText(p.Get());
    }
    int32_t Statistic(const char16_t* pszName) {
        TRef<IOrlimXMLTag> pXml;
        m_pClient->GetStatistics(pXml.Receive(), false);
        return pXml ? pXml->GetAttributeInt(pszName) : -1;
    }

    TRef<IHttpClient> m_pClient;
};

TEST_F(HttpClientTest, TwoClientsAreDistinct) {
    TRef<IHttpClient> pOther;
    ASSERT_TRUE(CreateInstanceById(pOther));
    EXPECT_NE(pOther.Get(), m_pClient.Get());
    ASSERT_EQ(XRES_OK, m_pClient->SetCookie(MakeText(u"h").Get(), MakeText(u"a").Get(), MakeText(u"1").Get()));
    TRef<IWideString> pValue;
    pOther->GetCookie(pValue.Receive(), MakeText(u"h").Get(), MakeText(u"a").Get());
    EXPECT_FALSE(pValue);
    m_pClient->GetCookie(pValue.Receive(), MakeText(u"h").Get(), MakeText(u"a").Get());
    EXPECT_EQ(u"1", ToText(pValue.Get()));
}

TEST_F(HttpClientTest, GetDataReturnsTheBodyOfAnAnswer) {
    TRef<IOrlimDataBuffer> pData;
    m_pClient->GetData(pData.Receive(), MakeText(httpserver::Widen(Url("/hello"))).Get(), 0);
    ASSERT_TRUE(pData);
    EXPECT_EQ(11, pData->GetSize());
    m_pClient->GetData(pData.Receive(), MakeText(httpserver::Widen(Url("/missing"))).Get(), 0);
    EXPECT_FALSE(pData);
    m_pClient->GetData(pData.Receive(), MakeText(u"no url").Get(), 0);
    EXPECT_FALSE(pData);
}

TEST_F(HttpClientTest, FixedAndGzipBodiesArriveWhole) {
    for (const int64_t nBytes : {int64_t(0), int64_t(1), int64_t(1360), int64_t(200000), int64_t(3000000)}) {
        SCOPED_TRACE(nBytes);
        TRef<IHttpClientQuery> pBin = Fetch(Url("/bin?n=" + std::to_string(nBytes)));
        ASSERT_EQ(XRES_OK, pBin->GetResult()) << httpserver::Narrow(ErrorText(pBin.Get()));
        EXPECT_EQ(DigitText(nBytes), Body(pBin.Get()));
        // text/html goes out gzipped when asked; the client inflates it.
        TRef<IHttpClientQuery> pText = Fetch(Url("/text?n=" + std::to_string(nBytes)));
        ASSERT_EQ(XRES_OK, pText->GetResult()) << httpserver::Narrow(ErrorText(pText.Get()));
        EXPECT_EQ(DigitText(nBytes), Body(pText.Get()));
    }
}

TEST_F(HttpClientTest, PostFieldsReachTheServer) {
    TRef<IHttpClientQuery> pQuery = Query(Url("/params"));
    ASSERT_EQ(XRES_OK, pQuery->AddPostText(CNarrowStringRef("name").Get(), MakeText(u"value").Get()));
    ASSERT_EQ(XRES_OK, pQuery->AddPostText(CNarrowStringRef("other").Get(), MakeText(u"x y").Get()));
    ASSERT_EQ(XRES_OK, m_pClient->Request(pQuery.Get()));
    const std::string body = Body(pQuery.Get());
    EXPECT_NE(std::string::npos, body.find("name=value\n")) << body;
    EXPECT_NE(std::string::npos, body.find("other=x y\n")) << body;
}

TEST_F(HttpClientTest, LargePostBodyGoesApartFromTheHead) {
    // Above the inline limit the body is written in pieces after the head; both must arrive.
    for (const int32_t nBytes : {kHttpClientInlineBodyLimit, kHttpClientInlineBodyLimit + 1}) {
        SCOPED_TRACE(nBytes);
        TRef<IHttpClientQuery> pQuery = Query(Url("/params"));
        ASSERT_EQ(XRES_OK, pQuery->AddPostData(CNarrowStringRef("application/octet-stream").Get(),
                                               httpserver::MakeBuffer(DigitText(nBytes)).Get()));
        ASSERT_EQ(XRES_OK, m_pClient->Request(pQuery.Get())) << httpserver::Narrow(ErrorText(pQuery.Get()));
        EXPECT_NE(std::string::npos, Body(pQuery.Get()).find("POST=" + std::to_string(nBytes))) << Body(pQuery.Get());
    }
}

TEST_F(HttpClientTest, AnErrorStatusIsAnAnswerAndNotRetried) {
    TRef<IHttpClientQuery> pQuery = Fetch(Url("/missing"), 3);
    EXPECT_EQ(XRES_OK, pQuery->GetResult());
    EXPECT_EQ(404, Code(pQuery.Get()));
    EXPECT_EQ(u"", ErrorText(pQuery.Get()));
}

TEST_F(HttpClientTest, KeepAliveReusesOneConnection) {
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 0));
    for (int i = 0; i < 5; ++i) {
        TRef<IHttpClientQuery> pQuery = Fetch(Url("/hello"));
        ASSERT_EQ(XRES_OK, pQuery->GetResult()) << httpserver::Narrow(ErrorText(pQuery.Get()));
        EXPECT_EQ("hello world", Body(pQuery.Get()));
    }
    EXPECT_EQ(1, Statistic(u"ka"));
    EXPECT_EQ(1, Statistic(u"ka-index"));
    EXPECT_EQ(1, Statistic(u"ka-active"));  // the one session waits idle
    EXPECT_EQ(1, LiveSessions());  // the server saw one connection
    // An answer with "Connection: close" kills the session; the next request opens another.
    TRef<IHttpClientQuery> pClose = Fetch(Url("/close"));
    EXPECT_EQ("bye", Body(pClose.Get()));
    EXPECT_EQ(0, Statistic(u"ka"));
    EXPECT_EQ("hello world", Body(Fetch(Url("/hello")).Get()));
    EXPECT_EQ(1, Statistic(u"ka"));
}

TEST_F(HttpClientTest, KeepAliveOffOpensAConnectionPerRequest) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ("hello world", Body(Fetch(Url("/hello")).Get()));
    EXPECT_EQ(0, Statistic(u"sessions"));
    EXPECT_EQ(0, Statistic(u"ka-index"));
}

TEST_F(HttpClientTest, FrozenClientFailsEveryAttempt) {
    ASSERT_EQ(XRES_OK, m_pClient->Freeze());
    TRef<IHttpClientQuery> pQuery = Fetch(Url("/hello"), 3);
    EXPECT_EQ(-1, pQuery->GetResult());
    EXPECT_EQ(u"Frozen | Frozen | Frozen", ErrorText(pQuery.Get()));
    TRef<IOrlimXMLTag> pXml;
    m_pClient->GetStatistics(pXml.Receive(), false);
    ASSERT_TRUE(pXml);
    TRef<IWideString> pFrozen;
    pXml->AttributeReader()->GetAttribute(pFrozen.Receive(), MakeText(u"Frozen").Get());
    EXPECT_EQ(u"true", ToText(pFrozen.Get()));
}

TEST_F(HttpClientTest, NoAttemptLeavesTheQueryNotReady) {
    TRef<IHttpClientQuery> pQuery = Fetch(Url("/hello"), 0);
    EXPECT_EQ(XRES_NOTREADY, pQuery->GetResult());
    EXPECT_EQ(XRES_INVALIDARG, m_pClient->Request(nullptr));
}

TEST_F(HttpClientTest, QueryWithoutURLCannotBeParsed) {
    TRef<IHttpClientQuery> pQuery;
    ASSERT_TRUE(CreateInstanceById(pQuery));
    EXPECT_EQ(XRES_INVALIDARG, m_pClient->Request(pQuery.Get()));
    EXPECT_EQ(u"Cannot parse URL", ErrorText(pQuery.Get()));
}

TEST_F(HttpClientTest, RefusedConnectionReportsTimeAndResult) {
    const int32_t nPort = FreeLoopbackPort();  // nothing listens there
    TRef<IHttpClientQuery> pQuery = Fetch("http://127.0.0.1:" + std::to_string(nPort) + "/", 2);
    EXPECT_LT(pQuery->GetResult(), 0);
    const std::u16string error = ErrorText(pQuery.Get());
    EXPECT_EQ(0u, error.find(u"Cannot connect by ")) << httpserver::Narrow(error);
    EXPECT_NE(std::u16string::npos, error.find(u" | Cannot connect by ")) << httpserver::Narrow(error);
    TRef<IWideString> pProgress;
    pQuery->GetProgress(pProgress.Receive(), nullptr);
    EXPECT_NE(std::u16string::npos, ToText(pProgress.Get()).find(u"Not connected")) << httpserver::Narrow(ToText(pProgress.Get()));
}

TEST_F(HttpClientTest, MaximumSizeRefusesLargerAndUnknownLengths) {
    TRef<IHttpClientQuery> pQuery = Query(Url("/bin?n=101"));
    pQuery->SetMaxResponseSize(100);
    EXPECT_EQ(-5, m_pClient->Request(pQuery.Get()));
    EXPECT_EQ(0u, ErrorText(pQuery.Get()).find(u"Cannot read response data (-5)"));
    pQuery = Query(Url("/bin?n=100"));
    pQuery->SetMaxResponseSize(100);
    EXPECT_EQ(XRES_OK, m_pClient->Request(pQuery.Get()));
    EXPECT_EQ(DigitText(100), Body(pQuery.Get()));
}

TEST_F(HttpClientTest, StreamTargetTakesTheBodyAndTheConnection) {
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 0));
    TRef<IHttpClientQuery> pQuery = Query(Url("/bin?n=5000"));
    ISourceStream* pStream = nullptr;
    int64_t nLength = -1;
    pQuery->SetStreamTarget(&pStream, &nLength);
    EXPECT_EQ(14, m_pClient->Request(pQuery.Get()));
    TRef<ISourceStream> pTaken = TRef<ISourceStream>::Adopt(pStream);
    ASSERT_TRUE(pTaken);
    EXPECT_EQ(5000, nLength);
    std::string body;
    char buffer[4096];
    for (int i = 0; i < 1000 && body.size() < 5000; ++i) {
        int32_t nGot = 0;
        const int32_t nAsk = int32_t(std::min<size_t>(sizeof(buffer), 5000 - body.size()));
        if (pTaken->Read(buffer, nAsk, &nGot) < 0 && nGot == 0) break;
        body.append(buffer, size_t(nGot));
    }
    EXPECT_EQ(DigitText(5000), body);
    // The session gave its connection away and was killed at its release.
    EXPECT_EQ(0, Statistic(u"ka"));
}

// The crypto modes against our own server: the answers come back deciphered.
TEST_F(HttpClientTest, EveryCryptoModeReachesOurServer) {
    // Modes 1 and 2 agree a key with the server first; mode 3 keys each request on its own.
    for (const int32_t nMode : {0, 1, 2, 3}) {
        SCOPED_TRACE(nMode);
        TRef<IHttpClient> pClient;
        ASSERT_TRUE(CreateInstanceById(pClient));
        ASSERT_EQ(XRES_OK, pClient->SetCryptoMode(nMode));
        for (int i = 0; i < 2; ++i) {
            TRef<IHttpClientQuery> pQuery = Query(Url("/bin?n=3000"));
            ASSERT_EQ(XRES_OK, pClient->Request(pQuery.Get())) << httpserver::Narrow(ErrorText(pQuery.Get()));
            EXPECT_EQ(DigitText(3000), Body(pQuery.Get()));
            TRef<IHttpClientQuery> pPost = Query(Url("/params?a=b"));
            ASSERT_EQ(XRES_OK, pPost->AddPostText(CNarrowStringRef("f").Get(), MakeText(u"v").Get()));
            ASSERT_EQ(XRES_OK, pClient->Request(pPost.Get())) << httpserver::Narrow(ErrorText(pPost.Get()));
            EXPECT_NE(std::string::npos, Body(pPost.Get()).find("a=b\n")) << Body(pPost.Get());
            EXPECT_NE(std::string::npos, Body(pPost.Get()).find("f=v\n")) << Body(pPost.Get());
        }
    }
}

TEST_F(HttpClientTest, SchemeHttptConnectsOverTcpUnderItsOwnKey) {
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 0));
    const std::string url = "httpt://127.0.0.1:" + std::to_string(m_nPort) + "/hello";
    TRef<IHttpClientQuery> pQuery = Fetch(url);
    ASSERT_EQ(XRES_OK, pQuery->GetResult()) << httpserver::Narrow(ErrorText(pQuery.Get()));
    EXPECT_EQ("hello world", Body(pQuery.Get()));
    TRef<IWideString> pKey;
    pQuery->GetHostKey(pKey.Receive());
    EXPECT_EQ(u"127.0.0.1:" + httpserver::Widen(std::to_string(m_nPort)) + u":httpt", ToText(pKey.Get()));
    // Another scheme to the same host and port is another key, so another connection.
    EXPECT_EQ("hello world", Body(Fetch(Url("/hello")).Get()));
    EXPECT_EQ(2, Statistic(u"ka-index"));
}

TEST_F(HttpClientTest, HttpsReachesATlsServer) {
    // A self-signed certificate passes only the last of the three checks the client tries.
    const std::string dir = TestTempPath("qf_tls_" + std::to_string(::getpid()));
    ASSERT_EQ(0, RunCommand("mkdir -p " + dir + " && timeout 120 openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir +
                            "/k.pem -out " + dir + "/c.pem -days 1 -subj /CN=localhost >/dev/null 2>&1").nStatus);
    const int32_t nPort = FreeLoopbackPort();
    CBackgroundProcess server;
    // s_server says "ACCEPT" once it listens: waited for however busy the machine is, within the
    // server's own time limit.
    ASSERT_TRUE(server.Start("timeout 120 openssl s_server -accept 127.0.0.1:" + std::to_string(nPort) + " -cert " + dir +
                             "/c.pem -key " + dir + "/k.pem -www 2>/dev/null"));
    ASSERT_TRUE(server.WaitForLine("ACCEPT"));
    TRef<IHttpClientQuery> pQuery = Fetch("https://127.0.0.1:" + std::to_string(nPort) + "/");
    ASSERT_EQ(XRES_OK, pQuery->GetResult()) << httpserver::Narrow(ErrorText(pQuery.Get()));
    EXPECT_EQ(200, Code(pQuery.Get()));
    EXPECT_NE(std::string::npos, Body(pQuery.Get()).find("s_server")) << Body(pQuery.Get());
    (void)RunCommand("rm -rf " + dir);
}

TEST_F(HttpClientTest, CryptoModeWithAKeyTurnsKeepAliveOn) {
    auto* pClient = static_cast<CHttpClient*>(m_pClient.Get());
    EXPECT_FALSE(pClient->SessionPool()->IsKeepAlive());
    ASSERT_EQ(XRES_OK, m_pClient->SetCryptoMode(2));
    EXPECT_TRUE(pClient->SessionPool()->IsKeepAlive());
    ASSERT_EQ(XRES_OK, m_pClient->SetCryptoMode(0));
    EXPECT_TRUE(pClient->SessionPool()->IsKeepAlive());
}

// ---- against a scripted server ------------------------------------------------------------------

class HttpClientScriptedTest : public HttpClientTest {
protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        ASSERT_TRUE(m_Peer.Start()) << "python3 is needed for these tests";
    }
    CScriptedPeer m_Peer;
};

TEST_F(HttpClientScriptedTest, BodyCutOffIsRetriedExactlyAsOftenAsAsked) {
    TRef<IHttpClientQuery> pQuery = Fetch(m_Peer.Url("/cut"), 3);
    EXPECT_EQ(XRES_ENDOFSTREAM, pQuery->GetResult());
    EXPECT_EQ(3, m_Peer.Hits("/cut"));
    const std::u16string one = u"Cannot read response data (-4)null/990/1000";
    EXPECT_EQ(one + u" | " + one + u" | " + one, ErrorText(pQuery.Get()));
    EXPECT_EQ("<null>", Body(pQuery.Get()));
}

// A kept-alive connection that its server closes as the next request arrives is no failure of
// that request: it goes once more on a new connection, as curl does, within the one attempt.
TEST_F(HttpClientScriptedTest, KeptAliveConnectionClosedByTheServerIsRetriedOnANewOne) {
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 0));
    TRef<IHttpClientQuery> pFirst = Fetch(m_Peer.Url("/keepclose"), 1);
    ASSERT_EQ(XRES_OK, pFirst->GetResult());
    EXPECT_EQ("ok", Body(pFirst.Get()));
    TRef<IHttpClientQuery> pSecond = Fetch(m_Peer.Url("/keepclose"), 1);
    EXPECT_EQ(XRES_OK, pSecond->GetResult());
    EXPECT_EQ("ok", Body(pSecond.Get()));
    // The first request, the one the closing connection swallowed, and its new try.
    EXPECT_EQ(3, m_Peer.Hits("/keepclose"));
    // A new connection that fails so is not tried again: one attempt, one request.
    TRef<IHttpClientQuery> pCut = Fetch(m_Peer.Url("/cut"), 1);
    EXPECT_EQ(XRES_ENDOFSTREAM, pCut->GetResult());
    EXPECT_EQ(1, m_Peer.Hits("/cut"));
}

TEST_F(HttpClientScriptedTest, EveryAttemptStartsFromTheSameRequest) {
    // A retry used to append another "Connection" and "Authorization" line to the one request
    // record all attempts share; each attempt now leaves the record as it found it.
    ASSERT_EQ(XRES_OK, m_pClient->SetCredentials(MakeText(u"127.0.0.1").Get(), MakeText(u"u").Get(), MakeText(u"p").Get()));
    TRef<IHttpClientQuery> pQuery = Fetch(m_Peer.Url("/cut"), 3);
    EXPECT_EQ(XRES_ENDOFSTREAM, pQuery->GetResult());
    TRef<IHttpRequest> pRequest;
    pQuery->GetRequest(pRequest.Receive());
    TRef<IWideString> pText;
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    TRef<IOrlimSmartArray> pNames;
    pHeader->GetNames(pNames.Receive());
    int nConnection = 0, nAuthorization = 0;
    for (int32_t i = 0; i < pNames->Count(); ++i) {
        TRef<IObject> p;
        pNames->GetAt(p.Receive(), i);
        const std::u16string name = ToText(QueryAs<IWideString>(p.Get()));
        nConnection += name == u"Connection" ? 1 : 0;
        nAuthorization += name == u"Authorization" ? 1 : 0;
    }
    EXPECT_EQ(0, nConnection);
    EXPECT_EQ(0, nAuthorization);
    EXPECT_EQ(3, m_Peer.Hits("/cut"));
}

TEST_F(HttpClientScriptedTest, ChunkSizesSkipExtensionsAndRefuseOverflow) {
    TRef<IHttpClientQuery> pQuery = Fetch(m_Peer.Url("/chunkext"));
    ASSERT_EQ(XRES_OK, pQuery->GetResult()) << httpserver::Narrow(ErrorText(pQuery.Get()));
    EXPECT_EQ("hello" + std::string(26, 'z'), Body(pQuery.Get()));
    // Nine digits would wrap a 32-bit size and end the body early as a success.
    pQuery = Fetch(m_Peer.Url("/chunkhuge"));
    EXPECT_EQ(XRES_BADFORMAT, pQuery->GetResult());
    EXPECT_EQ(0u, ErrorText(pQuery.Get()).find(u"Cannot read response data (-9)"));
}

// A peer's chunked answer is taken as the chunked grammar frames it and no other way: an answer
// outside it is refused whole (no body handed on), as the bytes after it would otherwise be read
// as the next answer on a kept-alive connection.
TEST_F(HttpClientScriptedTest, ChunkedAnswersOutsideTheGrammarAreRefused) {
    for (const SChunkedFramingRow& row : ChunkedFramingRows()) {
        SCOPED_TRACE(row.szWhat);
        std::string hex;
        for (unsigned char ch : row.chunks) {
            static const char kDigits[] = "0123456789abcdef";
            hex += kDigits[ch >> 4];
            hex += kDigits[ch & 15];
        }
        TRef<IHttpClientQuery> pQuery = Fetch(m_Peer.Url("/chunkbody/" + hex));
        if (row.bAccepted) {
            EXPECT_EQ(XRES_OK, pQuery->GetResult()) << httpserver::Narrow(ErrorText(pQuery.Get()));
            EXPECT_EQ(row.content, Body(pQuery.Get()));
        } else {
            EXPECT_EQ(XRES_BADFORMAT, pQuery->GetResult()) << httpserver::Narrow(ErrorText(pQuery.Get()));
            EXPECT_EQ("<null>", Body(pQuery.Get()));
        }
    }
}

TEST_F(HttpClientScriptedTest, HostileLengthsReserveNoMemoryTheyDoNotFill) {
    // Above the largest buffer the answer is refused before a byte is read.
    TRef<IHttpClientQuery> pQuery = Fetch(m_Peer.Url("/hugelength"));
    EXPECT_EQ(XRES_TOOLARGE, pQuery->GetResult());
    // A length that fits is received into a buffer grown as bytes arrive: the early end is reported
    // with what was missing.
    pQuery = Fetch(m_Peer.Url("/biglength"));
    EXPECT_EQ(XRES_ENDOFSTREAM, pQuery->GetResult());
    EXPECT_EQ(u"Cannot read response data (-4)null/199999990/200000000", ErrorText(pQuery.Get()));
}

// Under a size limit every refused answer ends with -5; the query tells why, so that a caller can
// tell an answer of another form from a server that did not answer.
TEST_F(HttpClientScriptedTest, ARefusedAnswerSaysWhy) {
    struct SCase {
        const char* szWhat;
        std::string url;
        int32_t nMaxBytes;
        int32_t nResult;
        EHttpAnswerRefusal eRefusal;
    };
    const SCase cases[] = {
        {"a length over the limit", Url("/bin?n=101"), 100, -5, EHttpAnswerRefusal_TooLarge},
        {"a chunked answer", m_Peer.Url("/chunkext"), 100, -5, EHttpAnswerRefusal_Chunked},
        {"an answer up to the connection's end", m_Peer.Url("/nolength"), 100, -5, EHttpAnswerRefusal_NoLength},
        // 200,000 digits are a few KB of gzip: small on the wire, too large once inflated.
        {"a gzip body over the limit as inflated", Url("/text?n=200000"), 10000, -5, EHttpAnswerRefusal_InflatedTooLarge},
        {"an answer within the limit", Url("/bin?n=100"), 100, XRES_OK, EHttpAnswerRefusal_None},
        {"a chunked answer without a limit", m_Peer.Url("/chunkext"), -1, XRES_OK, EHttpAnswerRefusal_None},
        // A server that did not answer whole refused nothing.
        {"a body cut off", m_Peer.Url("/cut"), 100000, XRES_ENDOFSTREAM, EHttpAnswerRefusal_None},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IHttpClientQuery> pQuery = Query(c.url);
        pQuery->SetMaxResponseSize(c.nMaxBytes);
        EXPECT_EQ(c.nResult, m_pClient->Request(pQuery.Get())) << httpserver::Narrow(ErrorText(pQuery.Get()));
        auto* pOwn = dynamic_cast<CHttpClientQuery*>(pQuery.Get());
        ASSERT_NE(nullptr, pOwn);
        EXPECT_EQ(c.eRefusal, pOwn->GetAnswerRefusal());
    }
}

TEST_F(HttpClientScriptedTest, StalledBodyEndsWithTheIoTimeout) {
    ASSERT_EQ(XRES_OK, m_pClient->SetTimeouts(2000, 1000));
    const auto tStart = std::chrono::steady_clock::now();
    TRef<IHttpClientQuery> pQuery = Fetch(m_Peer.Url("/stall"));
    EXPECT_EQ(XRES_TIMEOUT, pQuery->GetResult());
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(10));
    EXPECT_EQ(0u, ErrorText(pQuery.Get()).find(u"Cannot read response data (-23)"));
}

TEST_F(HttpClientScriptedTest, RelativeLocationsContinueFromTheURL) {
    TRef<IHttpClientQuery> pSlash = Fetch(m_Peer.Url("/slash"));
    EXPECT_EQ(XRES_OK, pSlash->GetResult());
    EXPECT_EQ("/next", Body(pSlash.Get()));
    TRef<IHttpClientQuery> pRelative = Fetch(m_Peer.Url("/a/b"));
    EXPECT_EQ(XRES_OK, pRelative->GetResult());
    EXPECT_EQ("/a/c", Body(pRelative.Get()));
    TRef<IWideString> pURL;
    pRelative->GetURLText(pURL.Receive());
    EXPECT_EQ(httpserver::Widen(m_Peer.Url("/a/c")), ToText(pURL.Get()));
}

TEST_F(HttpClientScriptedTest, TenRedirectsAreFollowedThenTheAnswerStands) {
    TRef<IHttpClientQuery> pQuery = Fetch(m_Peer.Url("/loop"));
    EXPECT_EQ(XRES_OK, pQuery->GetResult());
    EXPECT_EQ(302, Code(pQuery.Get()));
    EXPECT_EQ(11, m_Peer.Hits("/loop"));
}

TEST_F(HttpClientScriptedTest, GetDataFollowsARedirectAndRefusesA404) {
    TRef<IOrlimDataBuffer> pData;
    m_pClient->GetData(pData.Receive(), MakeText(httpserver::Widen(m_Peer.Url("/slash"))).Get(), 1);
    ASSERT_TRUE(pData);
    EXPECT_EQ(5, pData->GetSize());
    m_pClient->GetData(pData.Receive(), MakeText(httpserver::Widen(m_Peer.Url("/status404"))).Get(), 1);
    EXPECT_FALSE(pData);
}

// ---- against nginx ------------------------------------------------------------------------------

class HttpClientNginxTest : public HttpClientTest {
protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        const std::string locations =
            "    absolute_redirect off;\n"
            "    location /gz/ { gzip on; gzip_types *; gzip_min_length 1; }\n"
            "    location = /rel { return 302 /small.txt; }\n"
            "    location = /abs { return 302 http://127.0.0.1:$server_port/small.txt; }\n"
            "    location /private/ { auth_basic \"qf\"; auth_basic_user_file " + std::string("AUTHFILE") + "; }\n"
            "    location = /cookie { add_header Set-Cookie \"a=1; Path=/; HttpOnly\"; add_header Set-Cookie \"b=2\"; "
            "return 200 \"c\"; }\n"
            "    location = /echo-cookie { return 200 \"[$http_cookie]\"; }\n";
        std::string conf = locations;
        m_bStarted = m_Nginx.Start(ReplaceAuthFile(conf));
        ASSERT_TRUE(m_bStarted) << "nginx is needed for these tests (tools/setup.sh installs it)";
        m_Nginx.WriteFile("www/small.txt", "small file\n");
        (void)RunCommand("mkdir -p " + m_Nginx.Dir() + "/www/gz " + m_Nginx.Dir() + "/www/private");
        m_Nginx.WriteFile("www/gz/big.txt", DigitText(300000));
        m_Nginx.WriteFile("www/private/secret.txt", "secret\n");
        const SCommandResult hash = RunCommand("openssl passwd -apr1 pw 2>/dev/null");
        FILE* pAuth = std::fopen(m_AuthPath.c_str(), "w");
        ASSERT_NE(nullptr, pAuth);
        std::fputs(("user:" + hash.output).c_str(), pAuth);
        std::fclose(pAuth);
    }
    std::string ReplaceAuthFile(std::string conf) {
        const size_t n = conf.find("AUTHFILE");
        // The folder is known only once Start made it; nginx reads the file per request.
        m_AuthPath = TestTempPath("qf_htpasswd_" + std::to_string(::getpid()));
        conf.replace(n, 8, m_AuthPath);
        return conf;
    }
    void TearDown() override {
        (void)RunCommand("rm -f " + m_AuthPath);
        HttpClientTest::TearDown();
    }

    CNginxPeer m_Nginx;
    bool m_bStarted = false;
    std::string m_AuthPath;
};

TEST_F(HttpClientNginxTest, StaticFileOverOneKeptConnection) {
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 0));
    int32_t nFirstPort = -1;
    for (int i = 0; i < 20; ++i) {
        TRef<IHttpClientQuery> pQuery = Fetch(m_Nginx.Url("/small.txt"));
        ASSERT_EQ(XRES_OK, pQuery->GetResult()) << httpserver::Narrow(ErrorText(pQuery.Get()));
        EXPECT_EQ("small file\n", Body(pQuery.Get()));
        TRef<IOrlimXMLTag> pXml;
        m_pClient->GetStatistics(pXml.Receive(), true);
        (void)pXml;
        if (i == 0) nFirstPort = 0;
    }
    (void)nFirstPort;
    EXPECT_EQ(1, Statistic(u"ka"));
    EXPECT_EQ(1, Statistic(u"sessions"));
}

TEST_F(HttpClientNginxTest, ChunkedGzipBodyIsInflated) {
    TRef<IHttpClientQuery> pQuery = Fetch(m_Nginx.Url("/gz/big.txt"));
    ASSERT_EQ(XRES_OK, pQuery->GetResult()) << httpserver::Narrow(ErrorText(pQuery.Get()));
    TRef<IHttpResponse> pResponse;
    pQuery->GetResponse(pResponse.Receive());
    EXPECT_TRUE(pResponse->IsChunked());
    EXPECT_EQ(DigitText(300000), Body(pQuery.Get()));
}

TEST_F(HttpClientNginxTest, ChunkedAnswerRefusedUnderASizeLimit) {
    TRef<IHttpClientQuery> pQuery = Query(m_Nginx.Url("/gz/big.txt"));
    pQuery->SetMaxResponseSize(100);
    EXPECT_EQ(-5, m_pClient->Request(pQuery.Get()));
}

TEST_F(HttpClientNginxTest, RedirectsRelativeAndAbsolute) {
    for (const char* szPath : {"/rel", "/abs"}) {
        SCOPED_TRACE(szPath);
        TRef<IHttpClientQuery> pQuery = Fetch(m_Nginx.Url(szPath));
        ASSERT_EQ(XRES_OK, pQuery->GetResult());
        EXPECT_EQ(200, Code(pQuery.Get()));
        EXPECT_EQ("small file\n", Body(pQuery.Get()));
    }
}

TEST_F(HttpClientNginxTest, BasicCredentialsOpenAProtectedFile) {
    TRef<IHttpClientQuery> pQuery = Fetch(m_Nginx.Url("/private/secret.txt"));
    EXPECT_EQ(401, Code(pQuery.Get()));  // the final answer: no other credentials are tried
    ASSERT_EQ(XRES_OK, m_pClient->SetCredentials(MakeText(u"127.0.0.1").Get(), MakeText(u"user").Get(), MakeText(u"pw").Get()));
    pQuery = Fetch(m_Nginx.Url("/private/secret.txt"));
    EXPECT_EQ(200, Code(pQuery.Get()));
    EXPECT_EQ("secret\n", Body(pQuery.Get()));
    // The credentials of a URL's user work as well.
    ASSERT_EQ(XRES_OK, m_pClient->ClearCredentials());
    pQuery = Fetch("http://user:pw@127.0.0.1:" + std::to_string(m_Nginx.Port()) + "/private/secret.txt");
    EXPECT_EQ(200, Code(pQuery.Get()));
}

TEST_F(HttpClientNginxTest, CookiesSetByTheServerGoBack) {
    TRef<IHttpClientQuery> pSet = Fetch(m_Nginx.Url("/cookie"));
    ASSERT_EQ(XRES_OK, pSet->GetResult());
    const std::u16string key = u"127.0.0.1:" + httpserver::Widen(std::to_string(m_Nginx.Port()));
    TRef<IWideString> pValue;
    m_pClient->GetCookie(pValue.Receive(), MakeText(key).Get(), MakeText(u"a").Get());
    EXPECT_EQ(u"1", ToText(pValue.Get()));
    TRef<IHttpClientQuery> pEcho = Fetch(m_Nginx.Url("/echo-cookie"));
    // nginx trims the blank that ends the header value.
    EXPECT_EQ("[a=1; b=2;]", Body(pEcho.Get()));
}

}  // namespace

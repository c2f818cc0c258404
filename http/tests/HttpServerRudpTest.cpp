// HttpServerRudpTest.cpp: the server's "httpu" and "httpn" listeners: requests over both
// reliable-UDP protocols from client sockets of that protocol, served like TCP ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "http/tests/HttpServerCryptoClient.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"
#include "http/tests/HttpServerFixture.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/OrlimRUDPSocket.h"
#include "net/tests/NetFixture.h"

using namespace httpserver;

namespace {

struct SProtocol {
    const char* szWhat;
    const char16_t* pszScheme;
};

class HttpServerRudpTest : public ::testing::TestWithParam<SProtocol> {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pServer));
        ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_Pages));
        // A free UDP port (and the one after it, which the second protocol also binds) tried at random.
        std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int i = 0; i < 20 && m_nPort == 0; ++i) {
            const int32_t nPort = 20000 + int32_t(random() % 12000);
            const std::u16string url = std::u16string(GetParam().pszScheme) + u"://127.0.0.1:" + Widen(std::to_string(nPort)) + u"/";
            TRef<IWideString> pError;
            if (m_pServer->Start(MakeText(url).Get(), pError.Receive(), 2, 8, false) == XRES_OK) m_nPort = nPort;
        }
        ASSERT_NE(0, m_nPort);
    }
    void TearDown() override {
        if (m_pServer) (void)m_pServer->Stop();
        m_pServer.Reset();
        // Accepted connections linger until their closing handshake ends; none may be left.
        EXPECT_TRUE(WaitUntil([] { return COrlimRUDPSocket::LiveCount() == 0; }, std::chrono::milliseconds(15000)))
            << "first-protocol sockets left: " << COrlimRUDPSocket::LiveCount();
    }

    bool SecondProtocol() const { return std::u16string(GetParam().pszScheme) == u"httpn"; }

    std::unique_ptr<CRawHttpConnection> Connect() {
        TRef<IInetSocket> pSocket;
        if (SecondProtocol()) {
            TRef<IOrlimRUDPSocket2> p;
            if (!CreateInstanceById(p)) return nullptr;
            pSocket = TRef<IInetSocket>(p.Get());
        } else {
            TRef<IOrlimRUDPSocket> p;
            if (!CreateInstanceById(p)) return nullptr;
            pSocket = QueryRef<IInetSocket>(p.Get());
        }
        if (!pSocket) return nullptr;
        (void)pSocket->SetTimeout(5000);
        if (pSocket->Connect(kLoopback, m_nPort, ESockType_Stream, 0) != XRES_OK) return nullptr;
        return std::make_unique<CRawHttpConnection>(pSocket.Get());
    }

    CServerClassesBound m_Bound;
    CKernelScope m_Kernel;
    CTestPages m_Pages;
    TRef<IHttpServer> m_pServer;
    int32_t m_nPort = 0;
};

TEST_P(HttpServerRudpTest, ServesRequestsOnOneConnection) {
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    SRawAnswer answer;
    ASSERT_TRUE(pConnection->Exchange(NewGet(u"/hello").Get(), &answer));
    EXPECT_EQ(200, answer.Status());
    EXPECT_EQ("hello world", answer.body);

    // A body of many samples, sent in pieces, arrives whole and in order on the same connection.
    ASSERT_TRUE(pConnection->Exchange(NewGet(u"/bin?n=300000").Get(), &answer));
    EXPECT_EQ(200, answer.Status());
    EXPECT_EQ(DigitText(300000), answer.body);

    // A POST body crosses the other way.
    TRef<IHttpRequest> pPost = NewGet(u"/params?a=1", u"POST");
    TRef<IHttpHeader> pHeader;
    pPost->GetHeader(pHeader.Receive());
    const std::string body = "b=" + DigitText(20000);
    HeaderAdd(pHeader.Get(), u"Content-Type", u"application/x-www-form-urlencoded");
    HeaderAdd(pHeader.Get(), u"Content-Length", Widen(std::to_string(body.size())));
    ASSERT_TRUE(pConnection->Exchange(pPost.Get(), &answer, body));
    EXPECT_EQ(200, answer.Status());
    EXPECT_NE(std::string::npos, answer.body.find("a=1\n")) << answer.body.substr(0, 200);
    EXPECT_NE(std::string::npos, answer.body.find("b=" + DigitText(20000) + "\n"));

    // The session knows its peer by the address of the reliable-UDP connection.
    TRef<IOrlimXMLTag> pXml;
    m_pServer->GetStatistics(pXml.Receive(), true, true);
    ASSERT_TRUE(pXml);
    TRef<IOrlimXMLTag> pSession;
    pXml->FindChildTag(pSession.Receive(), MakeText(u"session").Get());
    ASSERT_TRUE(pSession);
    TRef<IWideString> pAddress;
    pSession->AttributeReader()->GetAttribute(pAddress.Receive(), MakeText(u"address").Get());
    EXPECT_EQ(0u, ToText(pAddress.Get()).rfind(u"127.0.0.1:", 0)) << Narrow(ToText(pAddress.Get()));
}

TEST_P(HttpServerRudpTest, KeyedRequestsWorkOverReliableUdp) {
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    SRawAnswer agreement;
    TRef<IOrlimHTTPCryptoManager> pManager = AgreeKey(*pConnection, &agreement);
    ASSERT_TRUE(pManager) << agreement.Status();
    TRef<IHttpRequest> pRequest = NewGet(u"/text?n=5000");
    ASSERT_EQ(XRES_OK, EncryptHttpSessionRequest(pRequest.Get(), pManager.Get(), nullptr));
    SRawAnswer answer;
    ASSERT_TRUE(pConnection->Exchange(pRequest.Get(), &answer));
    ASSERT_TRUE(DecryptAnswer(pManager.Get(), &answer));
    EXPECT_EQ(200, answer.Status());
    EXPECT_EQ(DigitText(5000), answer.body);
}

TEST_P(HttpServerRudpTest, ConnectionCloseEndsTheSession) {
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    SRawAnswer answer;
    ASSERT_TRUE(pConnection->Exchange(NewGet(u"/close").Get(), &answer));
    EXPECT_EQ("bye", answer.body);
    EXPECT_EQ(u"close", answer.Value(u"Connection"));
    pConnection.reset();  // the client closes first, as the server waits for it to
    EXPECT_TRUE(WaitUntil([&] {
        TRef<IOrlimXMLTag> pXml;
        m_pServer->GetStatistics(pXml.Receive(), false, false);
        return pXml && pXml->GetAttributeInt(u"sessions") == 0;
    }, std::chrono::milliseconds(15000)));
}

// Context switches so far of this process's threads whose name starts with sPrefix.
int64_t ThreadSwitches(const std::string& sPrefix) {
    int64_t nCount = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string sName;
        std::getline(std::ifstream(entry.path() / "comm"), sName);
        if (sName.rfind(sPrefix, 0) != 0) continue;
        std::ifstream in(entry.path() / "status");
        std::string sLine;
        while (std::getline(in, sLine)) {
            if (sLine.rfind("voluntary_ctxt_switches:", 0) == 0 || sLine.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                nCount += std::stoll(sLine.substr(sLine.find(':') + 1));
            }
        }
    }
    return nCount;
}

// Beside a TCP listener (which the acceptor thread waits on), a reliable-UDP listener wakes the
// thread when a connection waits for Accept: the thread sleeps while nothing comes, and a new
// connection is served all the same.
TEST_P(HttpServerRudpTest, AcceptorSleepsUntilAConnectionWaits) {
    // "httpo" is TCP and the first protocol on one port, "httpn" TCP and the second; a port of
    // its own, free for both, tried at random.
    ASSERT_EQ(XRES_OK, m_pServer->Stop());
    std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    int32_t nPort = 0;
    for (int i = 0; i < 20 && nPort == 0; ++i) {
        const int32_t nTry = 20000 + int32_t(random() % 12000);
        const std::u16string url = std::u16string(SecondProtocol() ? u"httpn" : u"httpo") + u"://127.0.0.1:" +
                                   Widen(std::to_string(nTry)) + u"/";
        TRef<IWideString> pError;
        if (m_pServer->Start(MakeText(url).Get(), pError.Receive(), 2, 8, false) == XRES_OK) nPort = nTry;
    }
    ASSERT_NE(0, nPort);
    m_nPort = nPort;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t nBefore = ThreadSwitches("HTTP Acceptor");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const int64_t nWakeUps = ThreadSwitches("HTTP Acceptor") - nBefore;
    // Polling every 10 ms makes about 200; the wait's own bound (1 s) a few.
    EXPECT_LT(nWakeUps, 60) << nWakeUps;
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<CRawHttpConnection> pConnection = Connect();
        ASSERT_TRUE(pConnection);
        SRawAnswer answer;
        ASSERT_TRUE(pConnection->Exchange(NewGet(u"/hello").Get(), &answer));
        EXPECT_EQ(200, answer.Status());
        EXPECT_EQ("hello world", answer.body);
    }
}

const SProtocol kProtocols[] = {
    {"first", u"httpu"},
    {"second", u"httpn"},
};

// Our own client reaches these listeners by the URL's scheme: the connection factory opens a
// socket of the matching protocol, and the answer arrives whole over it.
TEST_P(HttpServerRudpTest, ClientFetchesByTheListenersScheme) {
    TRef<IHttpClient> pClient;
    ASSERT_TRUE(CreateInstanceById(pClient));
    const std::u16string base = std::u16string(GetParam().pszScheme) + u"://127.0.0.1:" + Widen(std::to_string(m_nPort));
    const std::pair<std::u16string, std::string> kCases[] = {
        {u"/hello", "hello world"},
        {u"/bin?n=300000", DigitText(300000)},
    };
    for (const auto& [path, expected] : kCases) {
        SCOPED_TRACE(Narrow(path));
        TRef<IHttpClientQuery> pQuery;
        ASSERT_TRUE(CreateInstanceById(pQuery));
        ASSERT_EQ(XRES_OK, pQuery->SetURL(MakeText(base + path).Get(), false));
        ASSERT_EQ(XRES_OK, pClient->Request(pQuery.Get()));
        TRef<IOrlimDataBuffer> pData;
        pQuery->GetResponseData(pData.Receive());
        ASSERT_TRUE(pData);
        SConstByteSpan span{};
        pData->GetConstSpan(&span);
        EXPECT_EQ(expected, std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize)));
    }
    pClient.Reset();
}

INSTANTIATE_TEST_SUITE_P(Protocols, HttpServerRudpTest, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<SProtocol>& info) { return std::string(info.param.szWhat); });

}  // namespace

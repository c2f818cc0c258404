// SSLClientConnectionTest.cpp: the client side of TLS against `openssl s_server` on loopback with
// certificates made for the test: what each security mode accepts and refuses, what is logged,
// and the connection used as a socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "kernel/IClassInfo.h"
#include "net/ISSLClientConnection.h"
#include "net/ISocketStream.h"
#include "net/SSLClientConnection.h"
#include "net/tests/NetFixture.h"
#include "net/tests/RecordingLog.h"
#include "testing/TestTemp.h"

namespace {

namespace fs = std::filesystem;

int Run(const std::string& command) { return std::system(("timeout 120 " + command + " >/dev/null 2>&1").c_str()); }

// Certificates made once for all tests: a CA, a server certificate it signed for the name
// "localhost" only, and a self-signed certificate for "localhost".
struct SCertificates {
    fs::path dir;
    bool bReady = false;
};

SCertificates& Certificates() {
    static SCertificates s_certs = [] {
        SCertificates c;
        c.dir = MakeTestTempFolder("quenfold-tls-client-");
        if (c.dir.empty()) return c;
        const std::string d = c.dir.string() + "/";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::FILE* pExt = std::fopen((d + "ext.cnf").c_str(), "w");
        if (!pExt) return c;
        std::fputs("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n", pExt);
        std::fclose(pExt);
        c.bReady =
            Run("openssl req -x509" + key + " -keyout " + d + "ca.key -out " + d + "ca.pem -days 2 -subj /CN=QuenfoldTestCA") == 0 &&
            Run("openssl req" + key + " -keyout " + d + "srv.key -out " + d + "srv.csr -subj /CN=localhost") == 0 &&
            Run("openssl x509 -req -in " + d + "srv.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " +
                d + "srv.pem -days 2 -extfile " + d + "ext.cnf") == 0 &&
            Run("openssl req -x509" + key + " -keyout " + d + "self.key -out " + d + "self.pem -days 2 -subj /CN=localhost" +
                " -addext subjectAltName=DNS:localhost") == 0;
        return c;
    }();
    // The files stay for every test of the process and go when it ends.
    static const CTestTempRemover s_removeCertificates(s_certs.dir.string());
    return s_certs;
}

// `openssl s_server` for one connection on a free loopback port, answering HTTP GETs (-www).
class CTlsServer {
public:
    CTlsServer(const std::string& sCert, const std::string& sKey) {
        int32_t nPort = 0;
        {
            TRef<IInetSocket> pProbe = NewListener(&nPort);
            if (!pProbe) return;
            (void)pProbe->Close();
            // Closes run late on the executor; the port is free once the descriptor is gone.
            (void)WaitUntil([] { return CInetSocket::PendingCloseCount() == 0; }, std::chrono::milliseconds(3000));
        }
        const std::string d = Certificates().dir.string() + "/";
        const std::string command = "exec timeout 120 openssl s_server -accept 127.0.0.1:" + std::to_string(nPort) +
                                    " -cert " + d + sCert + " -key " + d + sKey + " -naccept 1 -www 2>&1";
        m_pPipe = ::popen(command.c_str(), "r");
        if (!m_pPipe) return;
        // s_server says "ACCEPT" once it listens; its own time limit bounds this read.
        char szLine[512];
        while (std::fgets(szLine, sizeof(szLine), m_pPipe)) {
            if (std::string(szLine).find("ACCEPT") != std::string::npos) {
                m_nPort = nPort;
                break;
            }
        }
    }
    ~CTlsServer() {
        // Ends with its one connection (or its time limit).
        if (m_pPipe) (void)::pclose(m_pPipe);
    }
    int32_t Port() const { return m_nPort; }

private:
    std::FILE* m_pPipe = nullptr;
    int32_t m_nPort = 0;
};

// Sets an environment variable for the scope of a test.
class CScopedEnv {
public:
    CScopedEnv(const char* szName, const std::string& sValue) : m_sName(szName) {
        const char* szOld = std::getenv(szName);
        m_bHad = szOld != nullptr;
        if (szOld) m_sOld = szOld;
        ::setenv(szName, sValue.c_str(), 1);
    }
    ~CScopedEnv() {
        if (m_bHad) {
            ::setenv(m_sName.c_str(), m_sOld.c_str(), 1);
        } else {
            ::unsetenv(m_sName.c_str());
        }
    }

private:
    std::string m_sName, m_sOld;
    bool m_bHad = false;
};

struct CLogBound {
    CLogBound() { CRecordingLog::Bind(); }
};

}  // namespace

class SSLClientConnectionTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        if (!Certificates().bReady) GTEST_SKIP() << "openssl could not make the test certificates";
        CRecordingLog::Clear();
    }
    TRef<ISSLClientConnection> NewConnection() {
        TRef<ISSLClientConnection> p;
        if (CreateInstanceById(p)) (void)p->SetTimeout(10000);
        return p;
    }
    // Connects to a fresh server with the certificate; *pnResult receives the result.
    bool ConnectTo(const char* szCert, const char* szKey, const char16_t* pHost, int32_t nMode, int32_t* pnResult,
                   TRef<ISSLClientConnection>* ppOut = nullptr) {
        CTlsServer server(szCert, szKey);
        EXPECT_NE(server.Port(), 0) << "openssl s_server did not start";
        if (server.Port() == 0) return false;
        TRef<ISSLClientConnection> p = NewConnection();
        EXPECT_TRUE(p);
        if (!p) return false;
        const bool bConnected = p->Connect(pHost, server.Port(), pnResult, nMode);
        if (bConnected) {
            // One request, so that the server's one connection ends and it exits.
            int32_t nWritten = 0;
            const std::string request = "GET / HTTP/1.0\r\n\r\n";
            EXPECT_EQ(p->Write(request.data(), int32_t(request.size()), &nWritten), XRES_OK);
            EXPECT_EQ(nWritten, int32_t(request.size()));
            m_sLastAnswer = ReadAll(p.Get());
        }
        (void)p->Close();
        if (ppOut) *ppOut = p;
        return bConnected;
    }
    static std::string ReadAll(IInetConnection* p) {
        std::string s;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < tEnd) {
            char rgBuffer[4096];
            int32_t nGot = 0;
            const int32_t nResult = p->Read(rgBuffer, sizeof(rgBuffer), &nGot, nullptr, nullptr);
            if (nResult == XRES_OK) {
                s.append(rgBuffer, size_t(nGot));
                continue;
            }
            if (nResult != XRES_WOULDBLOCK) break;
        }
        return s;
    }

    // The main log's constructor is looked up at each creation, so binding it after the fixture's
    // kernel was built still catches every line of the test.
    CLogBound m_LogBound;
    std::string m_sLastAnswer;
};

TEST_F(SSLClientConnectionTest, CreatedByIdAndAnsweredAsASocket) {
    TRef<ISSLClientConnection> p = NewConnection();
    ASSERT_TRUE(p);
    TRef<ISSLClientConnection> pOther = NewConnection();
    EXPECT_NE(p.Get(), pOther.Get());
    EXPECT_NE(p->QueryInterface(IID_InetSocket), nullptr);
    EXPECT_NE(p->QueryInterface(IID_SleepWakerHolder), nullptr);
    EXPECT_NE(p->QueryInterface(IID_StatusComment), nullptr);
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_STREQ(pInfo->GetClassName(), "SSLClientConnection");
    // Nothing to read or write before Connect.
    int32_t nWritten = 0;
    EXPECT_EQ(p->Write("x", 1, &nWritten), XRES_NOTREADY);
    EXPECT_FALSE(p->IsConnected());
    char c;
    int32_t nGot = 0;
    EXPECT_EQ(p->Read(&c, 1, &nGot, nullptr, nullptr), XRES_NOTREADY);
}

TEST_F(SSLClientConnectionTest, BadArgumentsAreRefused) {
    struct SCase {
        const char* szWhat;
        const char16_t* pHost;
        int32_t nPort, nMode;
    };
    const SCase kCases[] = {
        {"null host", nullptr, 443, 2},
        {"empty host", u"", 443, 2},
        {"port too large", u"localhost", 70000, 2},
        {"negative port", u"localhost", -1, 2},
        {"mode below 0", u"localhost", 443, -1},
        {"mode above 2", u"localhost", 443, 3},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISSLClientConnection> p = NewConnection();
        int32_t nResult = 0;
        EXPECT_FALSE(p->Connect(c.pHost, c.nPort, &nResult, c.nMode));
        EXPECT_EQ(nResult, XRES_INVALIDARG);
    }
}

TEST_F(SSLClientConnectionTest, NothingListeningFailsWithTheConnectResult) {
    int32_t nPort = 0;
    {
        TRef<IInetSocket> pProbe = NewListener(&nPort);
        ASSERT_TRUE(pProbe);
        (void)pProbe->Close();
        ASSERT_TRUE(WaitUntil([] { return CInetSocket::PendingCloseCount() == 0; }, std::chrono::milliseconds(3000)));
    }
    TRef<ISSLClientConnection> p = NewConnection();
    int32_t nResult = 0;
    EXPECT_FALSE(p->Connect(u"127.0.0.1", nPort, &nResult, ESSLClientSecurity_None));
    EXPECT_LT(nResult, 0);
    EXPECT_FALSE(p->IsConnected());
    // A connection is tried once.
    EXPECT_FALSE(p->Connect(u"127.0.0.1", nPort, &nResult, ESSLClientSecurity_None));
    EXPECT_EQ(nResult, XRES_INVALIDARG);
}

TEST_F(SSLClientConnectionTest, SelfSignedChainOnlyWithoutChecks) {
    // Checked modes refuse a chain that no trusted root vouches for.
    for (int32_t nMode : {ESSLClientSecurity_ChainAndHost, ESSLClientSecurity_Chain}) {
        SCOPED_TRACE(nMode);
        int32_t nResult = 0;
        EXPECT_FALSE(ConnectTo("self.pem", "self.key", u"localhost", nMode, &nResult));
        EXPECT_EQ(nResult, XRES_FAIL);
        EXPECT_EQ(CRecordingLog::CountLines("connected with security mode"), 0);
    }
    EXPECT_GE(CRecordingLog::CountLines("certificate refused"), 2);
    int32_t nResult = 1;
    EXPECT_TRUE(ConnectTo("self.pem", "self.key", u"localhost", ESSLClientSecurity_None, &nResult));
    EXPECT_EQ(nResult, XRES_OK);
    EXPECT_NE(m_sLastAnswer.find("HTTP/1.0 200"), std::string::npos) << m_sLastAnswer;
    // A connection made without the full check is written to the main log.
    EXPECT_EQ(CRecordingLog::CountLines("connected with security mode 0"), 1);
}

TEST_F(SSLClientConnectionTest, TrustedChainWithAndWithoutTheHostName) {
    CScopedEnv trust("SSL_CERT_FILE", (Certificates().dir / "ca.pem").string());
    int32_t nResult = 1;
    TRef<ISSLClientConnection> p;
    EXPECT_TRUE(ConnectTo("srv.pem", "srv.key", u"localhost", ESSLClientSecurity_ChainAndHost, &nResult, &p));
    EXPECT_EQ(nResult, XRES_OK);
    EXPECT_NE(m_sLastAnswer.find("HTTP/1.0 200"), std::string::npos) << m_sLastAnswer;
    EXPECT_EQ(CRecordingLog::CountLines("connected with security mode"), 0);
    TRef<IWideString> pComment;
    QueryAs<IStatusComment>(p.Get())->GetStatusComment(pComment.Receive());
    ASSERT_TRUE(pComment);
    const std::u16string sComment(pComment->m_pChars, size_t(pComment->m_nLength));
    EXPECT_EQ(sComment.rfind(u"tls localhost:", 0), 0u);

    // The certificate names "localhost" only: by address the host check fails, the chain holds.
    EXPECT_FALSE(ConnectTo("srv.pem", "srv.key", u"127.0.0.1", ESSLClientSecurity_ChainAndHost, &nResult));
    EXPECT_EQ(nResult, XRES_FAIL);
    EXPECT_TRUE(ConnectTo("srv.pem", "srv.key", u"127.0.0.1", ESSLClientSecurity_Chain, &nResult));
    EXPECT_EQ(nResult, XRES_OK);
    EXPECT_EQ(CRecordingLog::CountLines("connected with security mode 1"), 1);
}

TEST_F(SSLClientConnectionTest, PeerCloseEndsTheStream) {
    CTlsServer server("self.pem", "self.key");
    ASSERT_NE(server.Port(), 0);
    TRef<ISSLClientConnection> p = NewConnection();
    int32_t nResult = 1;
    ASSERT_TRUE(p->Connect(u"localhost", server.Port(), &nResult, ESSLClientSecurity_None));
    EXPECT_TRUE(p->IsConnected());
    int32_t nReady = 0;
    EXPECT_EQ(p->PollWrite(&nReady), XRES_OK);
    int32_t nAvailable = -1;
    EXPECT_EQ(p->PollRead(&nAvailable, true), XRES_WOULDBLOCK);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    int32_t nWritten = 0;
    ASSERT_EQ(p->Write(request.data(), int32_t(request.size()), &nWritten), XRES_OK);
    EXPECT_EQ(p->WaitRead(&nAvailable, 5000), XRES_DATAREADY);
    EXPECT_GT(nAvailable, 0);
    const std::string sAnswer = ReadAll(p.Get());
    EXPECT_NE(sAnswer.find("HTTP/1.0 200"), std::string::npos) << sAnswer;
    // s_server closed after its answer: reads report the end, the connection is down.
    char c;
    int32_t nGot = 0;
    EXPECT_EQ(p->Read(&c, 1, &nGot, nullptr, nullptr), XRES_ENDOFSTREAM);
    EXPECT_FALSE(p->IsConnected());
    (void)p->Close();
}

TEST_F(SSLClientConnectionTest, WorksUnderASocketStream) {
    CTlsServer server("self.pem", "self.key");
    ASSERT_NE(server.Port(), 0);
    TRef<ISSLClientConnection> p = NewConnection();
    int32_t nResult = 1;
    ASSERT_TRUE(p->Connect(u"localhost", server.Port(), &nResult, ESSLClientSecurity_None));
    // The HTTP client reads and writes its connections through a socket stream.
    TRef<ISocketStream> pStream;
    ASSERT_TRUE(CreateInstanceById(pStream));
    ASSERT_EQ(pStream->AttachSocket(QueryAs<IInetSocket>(p.Get())), XRES_OK);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    int32_t nWritten = 0;
    ASSERT_EQ(pStream->Write(request.data(), int32_t(request.size()), &nWritten), XRES_OK);
    EXPECT_EQ(nWritten, int32_t(request.size()));
    (void)pStream->Flush();
    std::string sAnswer;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < tEnd) {
        char rgBuffer[1024];
        int32_t nGot = 0;
        const int32_t nRead = pStream->ReadSome(rgBuffer, sizeof(rgBuffer), &nGot, nullptr, nullptr);
        if (nGot > 0) sAnswer.append(rgBuffer, size_t(nGot));
        if (nRead < 0 && nRead != XRES_WOULDBLOCK) break;
    }
    EXPECT_EQ(sAnswer.rfind("HTTP/1.0 200", 0), 0u) << sAnswer;
    (void)pStream->AttachSocket(nullptr);
    (void)p->Close();
}

// ---- The connect in steps ------------------------------------------------------------------------

namespace {

// A TCP socket connected to 127.0.0.1:nPort (the listener's backlog completes it at once).
TRef<IInetSocket> ConnectedTcp(int32_t nPort) {
    TRef<IInetSocket> p = NewSocket();
    if (!p || p->Connect(kLoopback, nPort, ESockType_Stream, 0) != XRES_OK) return nullptr;
    return p;
}

// A new connection (held by *ppHeld) as its class, which offers the connect in steps.
CSSLClientConnection* NewStepwise(int32_t nTimeoutMs, TRef<ISSLClientConnection>* ppHeld) {
    if (!CreateInstanceById(*ppHeld)) return nullptr;
    (void)(*ppHeld)->SetTimeout(nTimeoutMs);
    return dynamic_cast<CSSLClientConnection*>(ppHeld->Get());
}

// Steps the handshake until it ends or nLimitMs passes, pausing 5 ms between steps (the caller's
// other work); its result, the time it took and the longest single step.
struct SStepped {
    int32_t nResult = XRES_WOULDBLOCK;
    std::chrono::milliseconds tTotal{0}, tLongestStep{0};
};
template <class F>
SStepped StepUntilDone(CSSLClientConnection* p, int32_t nLimitMs, F&& between) {
    SStepped s;
    const auto tStart = std::chrono::steady_clock::now();
    const auto tEnd = tStart + std::chrono::milliseconds(nLimitMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        const auto tStep = std::chrono::steady_clock::now();
        s.nResult = p->StepHandshake();
        const auto tTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStep);
        s.tLongestStep = std::max(s.tLongestStep, tTook);
        if (s.nResult != XRES_WOULDBLOCK) break;
        between();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.tTotal = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
    return s;
}

}  // namespace

TEST_F(SSLClientConnectionTest, SteppedHandshakeOverAConnectedSocket) {
    CTlsServer server("self.pem", "self.key");
    ASSERT_NE(server.Port(), 0);
    TRef<ISSLClientConnection> pHeld;
    CSSLClientConnection* p = NewStepwise(4000, &pHeld);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->StepHandshake(), XRES_NOTREADY);  // nothing started
    TRef<IInetSocket> pTcp = ConnectedTcp(server.Port());
    ASSERT_TRUE(pTcp);
    ASSERT_EQ(p->StartOverSocket(pTcp.Get(), u"localhost", server.Port(), ESSLClientSecurity_None), XRES_OK);
    EXPECT_FALSE(p->IsConnected());
    const SStepped s = StepUntilDone(p, 10000, [] {});
    ASSERT_EQ(s.nResult, XRES_OK) << "after " << s.tTotal.count() << " ms";
    // No step waits for the peer.
    EXPECT_LT(s.tLongestStep.count(), 500);
    EXPECT_EQ(p->StepHandshake(), XRES_OK);
    EXPECT_TRUE(p->IsConnected());
    EXPECT_EQ(p->GetTransport().Get(), pTcp.Get());
    const std::string sConnectedLine =
        "StepHandshake - localhost:" + std::to_string(server.Port()) + " connected with security mode 0";
    EXPECT_EQ(CRecordingLog::CountLines(sConnectedLine.c_str()), 1);
    // From here it is the connection Connect would have made.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    int32_t nWritten = 0;
    ASSERT_EQ(p->Write(request.data(), int32_t(request.size()), &nWritten), XRES_OK);
    const std::string sAnswer = ReadAll(pHeld.Get());
    EXPECT_EQ(sAnswer.rfind("HTTP/1.0 200", 0), 0u) << sAnswer;
    (void)p->Close();
    // A connection is set up once, by either way; the socket offered a second time is closed.
    TRef<IInetSocket> pSecond = ConnectedTcp(server.Port());
    if (pSecond) {
        EXPECT_EQ(p->StartOverSocket(pSecond.Get(), u"localhost", server.Port(), ESSLClientSecurity_None),
                  XRES_INVALIDARG);
        EXPECT_FALSE(pSecond->IsConnected());
    }
    int32_t nResult = 0;
    EXPECT_FALSE(p->Connect(u"localhost", server.Port(), &nResult, ESSLClientSecurity_None));
    EXPECT_EQ(nResult, XRES_INVALIDARG);
}

TEST_F(SSLClientConnectionTest, SteppedHandshakeArgumentsAndAnEarlyClose) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    {
        // A bad mode is refused, and the socket offered is closed.
        TRef<ISSLClientConnection> pHeld;
    CSSLClientConnection* p = NewStepwise(4000, &pHeld);
        TRef<IInetSocket> pTcp = ConnectedTcp(nPort);
        ASSERT_TRUE(pTcp);
        TRef<IInetSocket> pAccepted = AcceptWithin(pListener.Get());
        EXPECT_EQ(p->StartOverSocket(pTcp.Get(), u"localhost", nPort, 7), XRES_INVALIDARG);
        EXPECT_FALSE(pTcp->IsConnected());
        EXPECT_EQ(p->StartOverSocket(nullptr, u"localhost", nPort, ESSLClientSecurity_None), XRES_INVALIDARG);
        if (pAccepted) (void)pAccepted->Close();
    }
    {
        // Closed before the socket came (its owner was killed meanwhile): the socket is not taken.
        TRef<ISSLClientConnection> pHeld;
    CSSLClientConnection* p = NewStepwise(4000, &pHeld);
        (void)p->Close();
        TRef<IInetSocket> pTcp = ConnectedTcp(nPort);
        ASSERT_TRUE(pTcp);
        TRef<IInetSocket> pAccepted = AcceptWithin(pListener.Get());
        EXPECT_EQ(p->StartOverSocket(pTcp.Get(), u"localhost", nPort, ESSLClientSecurity_None), XRES_CANCELLED);
        EXPECT_FALSE(pTcp->IsConnected());
        if (pAccepted) (void)pAccepted->Close();
    }
    (void)pListener->Close();
}

// Servers that never finish the handshake: each ends the stepped handshake with its failure, within
// the time-out, and no step waits.
TEST_F(SSLClientConnectionTest, SteppedHandshakeFailures) {
    enum EServer { ESilent, ECloseAfterHello, EAnswerPlainText };
    struct SCase {
        const char* szWhat;
        EServer eServer;
        int32_t nExpected;
        int32_t nMinMs, nMaxMs;  // how long the handshake may take to fail
    };
    constexpr int32_t kTimeoutMs = 4000;
    const SCase kCases[] = {
        {"accepts and stays silent", ESilent, XRES_TIMEOUT, kTimeoutMs - 100, kTimeoutMs + 2000},
        {"closes after the client's hello", ECloseAfterHello, XRES_ENDOFSTREAM, 0, 3000},
        {"answers plain text", EAnswerPlainText, XRES_FAIL, 0, 3000},
    };
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISSLClientConnection> pHeld;
        CSSLClientConnection* p = NewStepwise(kTimeoutMs, &pHeld);
        ASSERT_TRUE(p);
        TRef<IInetSocket> pTcp = ConnectedTcp(nPort);
        ASSERT_TRUE(pTcp);
        TRef<IInetSocket> pServer = AcceptWithin(pListener.Get());
        ASSERT_TRUE(pServer);
        (void)pServer->SetBlocking(false);
        ASSERT_EQ(p->StartOverSocket(pTcp.Get(), u"localhost", nPort, ESSLClientSecurity_None), XRES_OK);
        std::string sHello;
        bool bAnswered = false;
        const SStepped s = StepUntilDone(p, kTimeoutMs + 5000, [&] {
            if (c.eServer == ESilent || bAnswered) return;
            char rgBuffer[4096];
            int32_t nGot = 0;
            if (pServer->Read(rgBuffer, sizeof(rgBuffer), &nGot, nullptr, nullptr) == XRES_OK && nGot > 0) {
                sHello.append(rgBuffer, size_t(nGot));
            }
            // The whole first record (the client's hello), so that the close below is a clean end.
            if (sHello.size() < 5 ||
                sHello.size() < 5 + ((size_t(uint8_t(sHello[3])) << 8) | size_t(uint8_t(sHello[4])))) {
                return;
            }
            bAnswered = true;
            if (c.eServer == ECloseAfterHello) {
                (void)pServer->Close();
            } else {
                const std::string sText = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                int32_t nWritten = 0;
                (void)pServer->Write(sText.data(), int32_t(sText.size()), &nWritten);
            }
        });
        EXPECT_EQ(s.nResult, c.nExpected);
        EXPECT_GE(s.tTotal.count(), c.nMinMs);
        EXPECT_LE(s.tTotal.count(), c.nMaxMs);
        EXPECT_LT(s.tLongestStep.count(), 500);
        if (c.eServer != ESilent) {
            EXPECT_TRUE(bAnswered);
            EXPECT_EQ(sHello[0], '\x16') << "a TLS handshake record first";
        }
        // A failed handshake has closed its socket, and says so from now on.
        EXPECT_FALSE(pTcp->IsConnected());
        EXPECT_EQ(p->StepHandshake(), XRES_FAIL);
        EXPECT_FALSE(p->IsConnected());
        (void)pServer->Close();
    }
    EXPECT_GE(CRecordingLog::CountLines("CSSLClientConnection::StepHandshake - localhost:"), 3);
    (void)pListener->Close();
}

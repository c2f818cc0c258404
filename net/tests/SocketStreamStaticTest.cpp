// SocketStreamStaticTest.cpp: the connection factory: schemes, host texts and hop headers, connects
// over every transport to listeners on loopback, the dead-hosts cache, the host cache, polled
// reads, the output ports and the "/socketStream" page.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IStream.h"
#include "files/tests/HttpPageFakes.h"
#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "net/ConnectTarget.h"
#include "net/IOrlimDeadHostsCache.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISocketStream.h"
#include "net/SocketStreamStatic.h"
#include "net/tests/NetFixture.h"
#include "net/tests/Rudp2Relay.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(char(v));
    return s;
}

const std::string kGuid = Bytes({0x38, 0x69, 0x56, 0x65, 0x75, 0x35, 0x46, 0x46, 0x93, 0x03, 0x7A, 0xEB, 0x65, 0xB0,
                                 0x3E, 0x38});

std::string Header(const std::string& sHost, const std::string& sPort) {
    return kGuid + sHost + std::string(1, '\0') + sPort + std::string(1, '\0');
}

// Reads until nBytes came or the bound passed.
std::string ReadBytes(IInetSocket* pSocket, size_t nBytes, int32_t nMs = 5000) {
    std::string s;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (s.size() < nBytes && std::chrono::steady_clock::now() < tEnd) {
        char rgBuffer[512];
        int32_t nGot = 0;
        if (pSocket->WaitRead(nullptr, 50) != XRES_DATAREADY) continue;
        const int32_t nResult = pSocket->Read(rgBuffer, int32_t(std::min(sizeof(rgBuffer), nBytes - s.size())), &nGot,
                                              nullptr, nullptr);
        if (nResult == XRES_OK && nGot > 0) s.append(rgBuffer, size_t(nGot));
        if (nResult == XRES_ENDOFSTREAM) break;
    }
    return s;
}

// Closes a probe socket and waits until its descriptor reached the system (a close that meets a
// call under way on the descriptor runs as that call ends), so that its port is free again.
void CloseProbe(IInetSocket* pProbe) {
    (void)pProbe->Close();
    (void)WaitUntil([] { return CInetSocket::PendingCloseCount() == 0; }, std::chrono::milliseconds(3000));
}

bool WriteText(IInetSocket* pSocket, const std::string& s) {
    int32_t nWritten = 0;
    return pSocket->Write(s.data(), int32_t(s.size()), &nWritten) == XRES_OK && nWritten == int32_t(s.size());
}

}  // namespace

/// @name Schemes, host texts and hop headers
/// @{
TEST(ConnectTargetTest, SchemesChooseTheTransport) {
    struct SCase {
        const char16_t* pScheme;
        EConnectTransport eExpected;
    };
    const SCase kCases[] = {
        {u"httpn", EConnectTransport_RUDP2},
        {u"xttpn", EConnectTransport_RUDP2},
        {u"xttpx", EConnectTransport_RUDP2},
        // Prefix tests: anything that begins with "httpn" is the second protocol.
        {u"httpnx", EConnectTransport_RUDP2},
        // The tests are case-sensitive.
        {u"HTTPN", EConnectTransport_Tcp},
        {u"httpu", EConnectTransport_RUDP1},
        {u"xttpu", EConnectTransport_RUDP1},
        {u"udp", EConnectTransport_Datagram},
        {u"http", EConnectTransport_Tcp},
        {u"https", EConnectTransport_Tcp},
        {u"httpt", EConnectTransport_Tcp},
        {u"httpo", EConnectTransport_Tcp},
        // "httpx" listens on several transports but connects over TCP.
        {u"httpx", EConnectTransport_Tcp},
        {u"xttp", EConnectTransport_Tcp},
        {u"", EConnectTransport_Tcp},
        {nullptr, EConnectTransport_Tcp},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.pScheme ? std::string(c.pScheme, c.pScheme + std::char_traits<char16_t>::length(c.pScheme))
                               : std::string("null"));
        EXPECT_EQ(TransportForScheme(c.pScheme), c.eExpected);
    }
}

TEST(ConnectTargetTest, HostTextsSplitIntoHopsEntryAndScheme) {
    struct SCase {
        const char* szWhat;
        const char16_t* pHost;
        const char16_t* pScheme;
        std::vector<std::u16string> hops;
        std::u16string sEntry, sScheme, sRoutingKey;
    };
    const SCase kCases[] = {
        {"plain host", u"example.org", u"http", {}, u"example.org", u"http", u"example.org"},
        {"hops keep their written order", u"a:81^b:82^c", u"http", {u"a:81", u"b:82"}, u"c", u"http", u"b"},
        // A '^' as the first character ends the cutting and stays in the entry host.
        {"leading caret stays", u"^x", u"http", {}, u"^x", u"http", u"^x"},
        {"caret after an empty piece", u"a^^b", u"http", {u"a"}, u"^b", u"http", u"a"},
        {"udpn prefix picks the second protocol", u"udpn.box", u"http", {}, u"box", u"httpn", u"box"},
        {"udp prefix picks a datagram socket", u"udp.box", u"httpn", {}, u"box", u"udp", u"box"},
        {"prefix on the entry after hops", u"a:1^udpn.c", u"http", {u"a:1"}, u"c", u"httpn", u"a"},
        {"routing key drops the hop's prefix", u"udpn.r:99^#dev", u"http", {u"udpn.r:99"}, u"#dev", u"http", u"r"},
        {"no scheme", u"h", nullptr, {}, u"h", u"", u"h"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        SConnectTarget target;
        ASSERT_TRUE(SplitConnectHost(c.pHost, c.pScheme, target));
        EXPECT_EQ(target.hops, c.hops);
        EXPECT_EQ(target.sEntry, c.sEntry);
        EXPECT_EQ(target.sScheme, c.sScheme);
        EXPECT_EQ(target.sRoutingKey, c.sRoutingKey);
    }
}

TEST(ConnectTargetTest, ForwardHeadersGoLastHopFirst) {
    std::string headers;
    ASSERT_TRUE(BuildForwardControlHeaders({u"a:81", u"b:82"}, headers));
    EXPECT_EQ(headers, Header("b", "82") + Header("a", "81"));
    // A hop without a port, or with nothing before its ':', adds nothing.
    ASSERT_TRUE(BuildForwardControlHeaders({u"a", u":80", u"udpn.n:7"}, headers));
    EXPECT_EQ(headers, Header("udpn.n", "7"));
    // Host texts travel as UTF-8.
    ASSERT_TRUE(BuildForwardControlHeaders({u"\u00e9t\u00e9:1"}, headers));
    EXPECT_EQ(headers, Header("\xc3\xa9t\xc3\xa9", "1"));
    ASSERT_TRUE(BuildForwardControlHeaders({}, headers));
    EXPECT_TRUE(headers.empty());
}
/// @}

class SocketStreamStaticTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pFactory));
        ASSERT_TRUE(CreateInstanceById(m_pDeadHosts));
        // A failed connect marks its target dead at once (no second failure needed), for a minute.
        (void)m_pDeadHosts->SetRetryInterval(0);
        (void)m_pDeadHosts->SetDeadTimeout(60000);
    }
    void TearDown() override {
        for (TRef<IInetSocket>& p : m_Sockets) (void)p->Close();
        m_Sockets.clear();
        m_pDeadHosts = nullptr;
        m_pFactory = nullptr;
        // A socket's connect job is kept by the executor until the connect's time-out passes.
        (void)WaitUntil([&] { return CInetSocket::LiveCount() == m_nLiveAtStart; }, std::chrono::milliseconds(10000));
        NetTest::TearDown();
    }
    // ConnectSocket; the socket is kept for closing at the end.
    int32_t Connect(const char16_t* pHost, int32_t nPort, const char16_t* pScheme, TRef<IInetSocket>& rSocket,
                    int32_t nTimeoutMs = 3000) {
        const int32_t nResult = m_pFactory->ConnectSocket(rSocket.Receive(), nullptr, pHost, nPort, nTimeoutMs, pScheme,
                                                          nullptr, nullptr);
        if (rSocket) m_Sockets.push_back(rSocket);
        return nResult;
    }
    TRef<IInetSocket> Keep(TRef<IInetSocket> p) {
        if (p) m_Sockets.push_back(p);
        return p;
    }
    CSocketStreamStatic* Impl() { return CSocketStreamStatic::From(m_pFactory.Get()); }

    TRef<ISocketStreamStatic> m_pFactory;
    TRef<IOrlimDeadHostsCache> m_pDeadHosts;
    std::vector<TRef<IInetSocket>> m_Sockets;
};

TEST_F(SocketStreamStaticTest, OneSharedInstanceWithItsPageAndClassInformation) {
    TRef<ISocketStreamStatic> pAgain;
    ASSERT_TRUE(CreateInstanceById(pAgain));
    EXPECT_EQ(pAgain.Get(), m_pFactory.Get());
    EXPECT_NE(m_pFactory->QueryInterface(IID_HttpPageProvider), nullptr);
    EXPECT_EQ(m_pFactory->QueryInterface(IID_Object), static_cast<IObject*>(m_pFactory.Get()));
    IClassInfo* pInfo = QueryAs<IClassInfo>(m_pFactory.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_STREQ(pInfo->GetClassName(), "SocketStreamStatic");
    EXPECT_EQ(pInfo->GetImplementationNumber(), 1060);
    EXPECT_NE(m_pFactory->QueryInterface(IID_SharedClassInfo), nullptr);
    EXPECT_EQ(m_pFactory->QueryInterface(IID_InetSocket), nullptr);
}

TEST_F(SocketStreamStaticTest, TcpConnectDeliversAConnectedSocket) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = Keep(NewListener(&nPort));
    ASSERT_TRUE(pListener);
    for (const char16_t* pScheme : {u"http", u"httpx", u"https", u"xttp", static_cast<const char16_t*>(nullptr)}) {
        TRef<IInetSocket> pClient;
        ASSERT_GE(Connect(u"127.0.0.1", nPort, pScheme, pClient), 0);
        ASSERT_TRUE(pClient);
        EXPECT_TRUE(pClient->IsConnected());
        TRef<IInetSocket> pServer = Keep(AcceptWithin(pListener.Get()));
        ASSERT_TRUE(pServer);
        ASSERT_TRUE(WriteText(pClient.Get(), "ping"));
        EXPECT_EQ(ReadBytes(pServer.Get(), 4), "ping");
    }
    // The successful connect left the target usable.
    EXPECT_EQ(m_pDeadHosts->CanConnect(u"127.0.0.1", nPort, false), 1);
}

TEST_F(SocketStreamStaticTest, HopHeadersArriveWholeBeforeTheCallerHearsOfTheConnect) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = Keep(NewListener(&nPort));
    ASSERT_TRUE(pListener);
    const std::u16string sHost = u"a:81^b:82^127.0.0.1";
    TRef<IInetSocket> pClient;
    ASSERT_GE(Connect(sHost.c_str(), nPort, u"http", pClient), 0);
    TRef<IInetSocket> pServer = Keep(AcceptWithin(pListener.Get()));
    ASSERT_TRUE(pServer);
    const std::string expected = Header("b", "82") + Header("a", "81");
    EXPECT_EQ(ReadBytes(pServer.Get(), expected.size()), expected);
}

namespace {

// A TCP socket whose writes take at most 3 bytes each, or fail once 3 bytes were taken: bound in
// place of the socket class for one test, to show how the hop writer meets a socket that does not
// take a block whole.
class CShortWriteSocket final : public TObject<IInetSocket, TClassInfo<IID_InetSocket, 0, 0>> {
public:
    static inline std::atomic<bool> s_bFailAfterFirst{false};

    CShortWriteSocket() {
        TRef<IClassInfo> pInfo = TRef<IClassInfo>::Adopt(ConstructClass<CInetSocket>());
        m_pInner = QueryRef<IInetSocket>(pInfo.Get());
    }
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_InetSocket || nId == IID_InetConnection || nId == IID_Object) return Iface<IInetSocket>();
        return ClassInfoFor(nId);
    }
    int32_t Write(const void* pData, int32_t nSize, int32_t* pnWritten) override {
        if (pnWritten) *pnWritten = 0;
        if (s_bFailAfterFirst && m_nWritten >= 3) return XRES_SOCKETERROR;
        int32_t nTaken = 0;
        const int32_t nResult = m_pInner->Write(pData, nSize < 3 ? nSize : 3, &nTaken);
        m_nWritten += nTaken;
        if (pnWritten) *pnWritten = nTaken;
        return nResult;
    }
    int32_t Read(void* p, int32_t n, int32_t* pn, uint32_t* pa, int32_t* pp) override { return m_pInner->Read(p, n, pn, pa, pp); }
    int32_t PollRead(int32_t* pn, bool b) override { return m_pInner->PollRead(pn, b); }
    int32_t WaitRead(int32_t* pn, int32_t n) override { return m_pInner->WaitRead(pn, n); }
    int32_t PollWrite(int32_t* pn) override { return m_pInner->PollWrite(pn); }
    int32_t Close() override { return m_pInner->Close(); }
    bool IsConnected() override { return m_pInner->IsConnected(); }
    int32_t SetTimeout(int32_t n) override { return m_pInner->SetTimeout(n); }
    int32_t AsyncConnect(ICancelable** pp, IDelegate* pc, const char16_t* ph, int32_t np, int32_t nt) override {
        return m_pInner->AsyncConnect(pp, pc, ph, np, nt);
    }
    int32_t Connect(uint32_t a, int32_t p, ESockType e, uint16_t l) override { return m_pInner->Connect(a, p, e, l); }
    int32_t ConnectHost(const char16_t* ph, int32_t np) override { return m_pInner->ConnectHost(ph, np); }
    int32_t Listen(const char16_t* pa, int32_t np, int32_t nb) override { return m_pInner->Listen(pa, np, nb); }
    int32_t SocketOption(int32_t s, int32_t v) override { return m_pInner->SocketOption(s, v); }
    bool GetAddress(IWideString** pp, int32_t* pn, int32_t* pk) override { return m_pInner->GetAddress(pp, pn, pk); }
    bool JoinMulticastGroup(uint32_t g, uint32_t s, uint32_t i) override { return m_pInner->JoinMulticastGroup(g, s, i); }
    bool LeaveMulticastGroup(uint32_t g, uint32_t s) override { return m_pInner->LeaveMulticastGroup(g, s); }
    int32_t SetBlocking(bool b) override { return m_pInner->SetBlocking(b); }
    uint32_t GetIPByHost(const char* sz) override { return m_pInner->GetIPByHost(sz); }
    void GetHostName(INarrowString** pp) override { m_pInner->GetHostName(pp); }
    int32_t WriteGather(const void* const* pp, const int32_t* pn, int32_t n) override { return m_pInner->WriteGather(pp, pn, n); }

private:
    TRef<IInetSocket> m_pInner;
    int32_t m_nWritten = 0;
};

// Binds the short-writing socket for a scope, and the real one again after it.
class CShortWriteSockets {
public:
    explicit CShortWriteSockets(bool bFailAfterFirst) {
        CShortWriteSocket::s_bFailAfterFirst = bFailAfterFirst;
        EXPECT_TRUE(BindClassConstructor(IID_InetSocket, 0, ConstructClass<CShortWriteSocket>));
    }
    ~CShortWriteSockets() { EXPECT_TRUE(BindClassConstructor(IID_InetSocket, 0, ConstructClass<CInetSocket>)); }
};

}  // namespace

TEST_F(SocketStreamStaticTest, HopHeadersSurviveShortWrites) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = Keep(NewListener(&nPort));
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient;
    {
        CShortWriteSockets shortWrites(false);
        ASSERT_GE(Connect(u"a:81^b:82^127.0.0.1", nPort, u"http", pClient), 0);
    }
    TRef<IInetSocket> pServer = Keep(AcceptWithin(pListener.Get()));
    ASSERT_TRUE(pServer);
    const std::string expected = Header("b", "82") + Header("a", "81");
    EXPECT_EQ(ReadBytes(pServer.Get(), expected.size()), expected);
}

TEST_F(SocketStreamStaticTest, HopHeadersCutShortFailTheConnect) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = Keep(NewListener(&nPort));
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient;
    {
        CShortWriteSockets shortWrites(true);
        // The entry would read a cut header and take the rest for payload: the caller must not
        // get this connection as a good one.
        EXPECT_EQ(Connect(u"a:81^b:82^127.0.0.1", nPort, u"http", pClient), XRES_SOCKETERROR);
    }
    Keep(AcceptWithin(pListener.Get()));
}

TEST_F(SocketStreamStaticTest, HopWithoutPortWritesNothing) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = Keep(NewListener(&nPort));
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient;
    ASSERT_GE(Connect(u"a^127.0.0.1", nPort, u"http", pClient), 0);
    TRef<IInetSocket> pServer = Keep(AcceptWithin(pListener.Get()));
    ASSERT_TRUE(pServer);
    ASSERT_TRUE(WriteText(pClient.Get(), "x"));
    // The first byte the entry sees is the caller's own.
    EXPECT_EQ(ReadBytes(pServer.Get(), 1), "x");
}

TEST_F(SocketStreamStaticTest, EarlyFailuresCompleteBeforeAnySocketExists) {
    struct SCase {
        const char* szWhat;
        const char16_t* pHost;
        int32_t nPort;
        int32_t nExpected;
    };
    const SCase kCases[] = {
        {"null host", nullptr, 80, XRES_FAIL},
        {"port 0", u"127.0.0.1", 0, XRES_FAIL},
        // Hops but no entry host left to connect to.
        {"empty entry", u"a:1^", 80, XRES_FAIL},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IInetSocket> pSocket;
        TRef<IAsyncOperation> pHandle;
        EXPECT_EQ(m_pFactory->ConnectSocket(pSocket.Receive(), pHandle.Receive(), c.pHost, c.nPort, 1000, u"http",
                                            nullptr, nullptr),
                  c.nExpected);
        EXPECT_FALSE(pSocket);
        // The handle is given all the same; it has no targets.
        EXPECT_TRUE(pHandle);
    }
}

TEST_F(SocketStreamStaticTest, AsyncCompletionReceivesResultAndSocketOnce) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = Keep(NewListener(&nPort));
    ASSERT_TRUE(pListener);
    std::atomic<int> nCalls{0};
    std::atomic<int32_t> nResult{1};
    TRef<IInetSocket> pGot;
    CCriticalSection cs;
    auto pCompletion = MakeDelegate<TRef<IObject>(IObject*)>(
        "test", nullptr, [&](CObjectFunctionDelegate& self, IObject* pArgument) -> TRef<IObject> {
            {
                CAutoLock lock(cs);
                pGot = QueryRef<IInetSocket>(pArgument);
            }
            nResult = self.m_nValue;
            ++nCalls;
            return nullptr;
        });
    TRef<IAsyncOperation> pHandle;
    m_pFactory->AsyncConnectSocket(pHandle.Receive(), pCompletion->AsDelegate(), u"127.0.0.1", nPort, 3000, u"http",
                                   nullptr);
    EXPECT_TRUE(pHandle);
    ASSERT_TRUE(WaitUntil([&] { return nCalls.load() > 0; }));
    EXPECT_GE(nResult.load(), 0);
    {
        CAutoLock lock(cs);
        ASSERT_TRUE(pGot);
        EXPECT_TRUE(pGot->IsConnected());
        Keep(pGot);
        pGot = nullptr;
    }
    Keep(AcceptWithin(pListener.Get()));
    // The completion ran once; cancelling the spent handle changes nothing.
    (void)pHandle->Cancel();
    EXPECT_EQ(nCalls.load(), 1);
    pCompletion->m_pArgument.Reset();
}

TEST_F(SocketStreamStaticTest, FailedConnectMarksTheTargetDeadPerTransport) {
    int32_t nPort = 0;
    {
        // A port that was free a moment ago: nothing listens there now.
        TRef<IInetSocket> pProbe = NewListener(&nPort);
        ASSERT_TRUE(pProbe);
        CloseProbe(pProbe.Get());
    }
    TRef<IInetSocket> pSocket;
    const int32_t nFirst = Connect(u"127.0.0.1", nPort, u"http", pSocket);
    EXPECT_LT(nFirst, 0);
    EXPECT_NE(nFirst, XRES_DEADHOST);
    // The failed socket is handed back unconnected.
    ASSERT_TRUE(pSocket);
    EXPECT_FALSE(pSocket->IsConnected());
    EXPECT_EQ(m_pDeadHosts->CanConnect(u"127.0.0.1", nPort, false), 0);
    // The UDP key of the same port is another key.
    EXPECT_EQ(m_pDeadHosts->CanConnect(u"127.0.0.1", nPort, true), 1);

    TRef<IInetSocket> pRefused;
    EXPECT_EQ(Connect(u"127.0.0.1", nPort, u"http", pRefused), XRES_DEADHOST);
    EXPECT_FALSE(pRefused);

    // Marked dead for the reliable-UDP transports: a TCP connect is still tried.
    (void)m_pDeadHosts->ClearDead(u"127.0.0.1", nPort, false);
    (void)m_pDeadHosts->MarkDead(u"127.0.0.1", nPort, true, 60000);
    TRef<IInetSocket> pUdpRefused;
    EXPECT_EQ(Connect(u"127.0.0.1", nPort, u"httpn", pUdpRefused), XRES_DEADHOST);
    EXPECT_EQ(Connect(u"udpn.127.0.0.1", nPort, u"http", pUdpRefused), XRES_DEADHOST);
    int32_t nListenPort = 0;
    TRef<IInetSocket> pListener = Keep(NewListener(&nListenPort));
    ASSERT_TRUE(pListener);
    (void)m_pDeadHosts->MarkDead(u"127.0.0.1", nListenPort, true, 60000);
    TRef<IInetSocket> pTcp;
    EXPECT_GE(Connect(u"127.0.0.1", nListenPort, u"http", pTcp), 0);
    Keep(AcceptWithin(pListener.Get()));
}

TEST_F(SocketStreamStaticTest, RoutedTargetFailsCleanlyWithoutARoutingClient) {
    for (int nTry = 0; nTry < 2; ++nTry) {
        SCOPED_TRACE(nTry);
        TRef<IInetSocket> pSocket;
        // Not marked dead: the second try fails the same way, not as a dead host.
        EXPECT_EQ(Connect(u"router:9^#box", 80, u"http", pSocket), XRES_FAIL);
        EXPECT_FALSE(pSocket);
    }
}

TEST_F(SocketStreamStaticTest, FirstReliableUdpProtocolByScheme) {
    TRef<IOrlimRUDPSocket> pRudp;
    ASSERT_TRUE(CreateInstanceById(pRudp));
    TRef<IInetSocket> pListener = Keep(QueryRef<IInetSocket>(pRudp.Get()));
    ASSERT_EQ(pListener->Listen(u"127.0.0.1", 0, 16), XRES_OK);
    int32_t nPort = 0;
    ASSERT_TRUE(pListener->GetAddress(nullptr, &nPort, nullptr));
    for (const char16_t* pScheme : {u"httpu", u"xttpu"}) {
        TRef<IInetSocket> pClient;
        ASSERT_GE(Connect(u"127.0.0.1", nPort, pScheme, pClient, 5000), 0);
        EXPECT_NE(QueryAs<IOrlimRUDPSocket>(pClient.Get()), nullptr);
        TRef<IInetSocket> pServer = Keep(AcceptWithin(pListener.Get(), 5000));
        ASSERT_TRUE(pServer);
        ASSERT_TRUE(WriteText(pClient.Get(), "rudp1"));
        EXPECT_EQ(ReadBytes(pServer.Get(), 5), "rudp1");
    }
}

TEST_F(SocketStreamStaticTest, SecondReliableUdpProtocolBySchemeAndPrefix) {
    TRef<IOrlimRUDPSocket2> pListener;
    int32_t nPort = 0;
    for (int nTry = 0; nTry < 50 && !pListener; ++nTry) {
        nPort = NextCandidatePortPair();
        ASSERT_TRUE(CreateInstanceById(pListener));
        if (pListener->Listen(u"127.0.0.1", nPort, 0) < 0) {
            (void)pListener->Close();
            pListener = nullptr;
        }
    }
    ASSERT_TRUE(pListener);
    Keep(TRef<IInetSocket>(pListener.Get()));
    struct SCase {
        const char16_t* pHost;
        const char16_t* pScheme;
    };
    const SCase kCases[] = {{u"127.0.0.1", u"httpn"}, {u"127.0.0.1", u"xttpx"}, {u"udpn.127.0.0.1", u"http"}};
    for (const SCase& c : kCases) {
        TRef<IInetSocket> pClient;
        ASSERT_GE(Connect(c.pHost, nPort, c.pScheme, pClient, 5000), 0);
        EXPECT_NE(QueryAs<IOrlimRUDPSocket2>(pClient.Get()), nullptr);
        TRef<IInetSocket> pServer = Keep(AcceptWithin(pListener.Get(), 5000));
        ASSERT_TRUE(pServer);
        ASSERT_TRUE(WriteText(pClient.Get(), "rudp2"));
        EXPECT_EQ(ReadBytes(pServer.Get(), 5), "rudp2");
    }
}

TEST_F(SocketStreamStaticTest, DatagramSchemeAndPrefixOpenAUdpSocket) {
    TRef<IInetSocket> pReceiver = Keep(NewSocket());
    ASSERT_TRUE(pReceiver);
    ASSERT_EQ(pReceiver->Connect(kLoopback, 0, ESockType_DatagramBind, 0), XRES_OK);
    int32_t nPort = 0;
    ASSERT_TRUE(pReceiver->GetAddress(nullptr, &nPort, nullptr));
    struct SCase {
        const char16_t* pHost;
        const char16_t* pScheme;
    };
    // "udp." on the host wins over the scheme.
    const SCase kCases[] = {{u"127.0.0.1", u"udp"}, {u"udp.127.0.0.1", u"httpn"}};
    for (const SCase& c : kCases) {
        TRef<IInetSocket> pClient;
        ASSERT_GE(Connect(c.pHost, nPort, c.pScheme, pClient), 0);
        ASSERT_TRUE(WriteText(pClient.Get(), "dgram"));
        EXPECT_EQ(ReadBytes(pReceiver.Get(), 5), "dgram");
    }
}

TEST_F(SocketStreamStaticTest, HostCacheKeepsAddressesFor120Seconds) {
    EXPECT_EQ(m_pFactory->LookupHostCache("cached.example"), 0u);
    EXPECT_EQ(m_pFactory->StoreHostCache("cached.example", 0x0A00000Au), XRES_OK);
    EXPECT_EQ(m_pFactory->LookupHostCache("cached.example"), 0x0A00000Au);
    // Exact text: another spelling is another entry.
    EXPECT_EQ(m_pFactory->LookupHostCache("Cached.example"), 0u);
    // Address 0 and a null host store nothing.
    EXPECT_EQ(m_pFactory->StoreHostCache("zero.example", 0), XRES_OK);
    EXPECT_EQ(m_pFactory->LookupHostCache("zero.example"), 0u);
    EXPECT_EQ(m_pFactory->StoreHostCache(nullptr, 1), XRES_OK);
    EXPECT_EQ(m_pFactory->LookupHostCache(nullptr), 0u);

    m_Kernel.Advance(CSocketStreamStatic::kHostCacheLifetime - 10000000);
    EXPECT_EQ(m_pFactory->LookupHostCache("cached.example"), 0x0A00000Au);
    m_Kernel.Advance(10000000);
    EXPECT_EQ(m_pFactory->LookupHostCache("cached.example"), 0u);
    // A new store replaces the expired entry.
    EXPECT_EQ(m_pFactory->StoreHostCache("cached.example", 0x0B00000Au), XRES_OK);
    EXPECT_EQ(m_pFactory->LookupHostCache("cached.example"), 0x0B00000Au);
}

// Names a peer has resolved (a wildcard domain gives it as many as it likes) are forgotten when
// they expire, and never held past the bound: the oldest go first.
TEST_F(SocketStreamStaticTest, HostCacheForgetsExpiredNamesAndKeepsItsBound) {
    CSocketStreamStatic* pImpl = Impl();
    const size_t nAtStart = pImpl->HostCacheSize();
    ASSERT_EQ(XRES_OK, m_pFactory->StoreHostCache("old.example", 0x0A000001u));
    m_Kernel.Advance(CSocketStreamStatic::kHostCacheLifetime);
    // Looked up after its time: gone, not just hidden.
    EXPECT_EQ(0u, m_pFactory->LookupHostCache("old.example"));
    EXPECT_EQ(nAtStart, pImpl->HostCacheSize());

    // Expired names nobody asks for again go at a later store.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(XRES_OK, m_pFactory->StoreHostCache(("gone" + std::to_string(i)).c_str(), 1));
    m_Kernel.Advance(CSocketStreamStatic::kHostCacheLifetime);
    ASSERT_EQ(XRES_OK, m_pFactory->StoreHostCache("fresh.example", 0x0A000002u));
    EXPECT_EQ(nAtStart + 1, pImpl->HostCacheSize());

    // Far more live names than the bound: the cache stays within it, the newest names stay.
    const size_t nNames = CSocketStreamStatic::kHostCacheMaxEntries * 5;
    for (size_t i = 0; i < nNames; ++i) {
        m_Kernel.Advance(1000);  // 0.1 ms apart, so that age decides
        ASSERT_EQ(XRES_OK, m_pFactory->StoreHostCache(("n" + std::to_string(i) + ".wild.example").c_str(), uint32_t(i + 1)));
        ASSERT_LE(pImpl->HostCacheSize(), CSocketStreamStatic::kHostCacheMaxEntries);
    }
    EXPECT_EQ(uint32_t(nNames), m_pFactory->LookupHostCache(("n" + std::to_string(nNames - 1) + ".wild.example").c_str()));
    EXPECT_EQ(0u, m_pFactory->LookupHostCache("n0.wild.example"));
}

TEST_F(SocketStreamStaticTest, SocketsResolveCachedNamesFromTheHostCache) {
    ASSERT_EQ(m_pFactory->StoreHostCache("cached-name.invalid", 0x0D0C0B0Au), XRES_OK);
    TRef<IInetSocket> pSocket = NewSocket();
    ASSERT_TRUE(pSocket);
    EXPECT_EQ(pSocket->GetIPByHost("cached-name.invalid"), 0x0D0C0B0Au);
    // Literal addresses never reach the cache.
    EXPECT_EQ(pSocket->GetIPByHost("127.0.0.1"), kLoopback);
    EXPECT_EQ(m_pFactory->LookupHostCache("127.0.0.1"), 0u);
}

TEST_F(SocketStreamStaticTest, PolledReadStepsBackUntilTheWholeMessageCame) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = Keep(NewListener(&nPort));
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient;
    ASSERT_GE(Connect(u"127.0.0.1", nPort, u"http", pClient), 0);
    TRef<IInetSocket> pServer = Keep(AcceptWithin(pListener.Get()));
    ASSERT_TRUE(pServer);
    (void)pServer->SetBlocking(false);
    TRef<ISocketStream> pStream;
    ASSERT_TRUE(CreateInstanceById(pStream));
    ASSERT_EQ(pStream->AttachSocket(pServer.Get()), XRES_OK);

    // The reader wants 10 bytes at once; a short read is stepped back and tried again.
    std::atomic<int> nSteps{0};
    std::string sGot;
    auto pReader = MakeDelegate<int32_t()>("test reader", nullptr, [&]() -> int32_t {
        ++nSteps;
        char rgBuffer[10];
        int32_t nTotal = 0;
        while (nTotal < int32_t(sizeof(rgBuffer))) {
            // What the stream holds first, then what one socket read brings.
            int32_t nGot = 0;
            (void)pStream->Read(rgBuffer + nTotal, int32_t(sizeof(rgBuffer)) - nTotal, &nGot);
            if (nGot <= 0) break;
            nTotal += nGot;
        }
        if (nTotal < int32_t(sizeof(rgBuffer))) return XRES_WOULDBLOCK;
        sGot.assign(rgBuffer, sizeof(rgBuffer));
        return XRES_OK;
    });
    std::atomic<bool> bDone{false};
    std::atomic<int32_t> nFinal{1};
    auto pCompletion = MakeDelegate<int32_t()>("test done", nullptr, [&](CIntResultDelegate& self) -> int32_t {
        nFinal = self.m_nValue;
        bDone = true;
        return self.m_nValue;
    });
    TRef<IAsyncOperation> pHandle;
    m_pFactory->AsyncRead(pHandle.Receive(), TRef<IDelegate>(pCompletion->AsDelegate()), "test read",
                          TRef<IDelegate>(pReader->AsDelegate()), pStream.Get(), 10000);
    ASSERT_TRUE(pHandle);
    ASSERT_TRUE(WriteText(pClient.Get(), "0123"));
    ASSERT_TRUE(WaitUntil([&] { return nSteps.load() >= 2; }));
    EXPECT_FALSE(bDone.load());
    ASSERT_TRUE(WriteText(pClient.Get(), "456789"));
    ASSERT_TRUE(WaitUntil([&] { return bDone.load(); }));
    EXPECT_EQ(nFinal.load(), XRES_OK);
    EXPECT_EQ(sGot, "0123456789");
    (void)pStream->AttachSocket(nullptr);
}

TEST_F(SocketStreamStaticTest, PolledReadEndsWithTheTimeOut) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = Keep(NewListener(&nPort));
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient;
    ASSERT_GE(Connect(u"127.0.0.1", nPort, u"http", pClient), 0);
    TRef<IInetSocket> pServer = Keep(AcceptWithin(pListener.Get()));
    ASSERT_TRUE(pServer);
    (void)pServer->SetBlocking(false);
    TRef<ISocketStream> pStream;
    ASSERT_TRUE(CreateInstanceById(pStream));
    ASSERT_EQ(pStream->AttachSocket(pServer.Get()), XRES_OK);
    auto pReader = MakeDelegate<int32_t()>("test reader", nullptr, []() -> int32_t { return XRES_WOULDBLOCK; });
    std::atomic<bool> bDone{false};
    std::atomic<int32_t> nFinal{1};
    auto pCompletion = MakeDelegate<int32_t()>("test done", nullptr, [&](CIntResultDelegate& self) -> int32_t {
        nFinal = self.m_nValue;
        bDone = true;
        return self.m_nValue;
    });
    TRef<IAsyncOperation> pHandle;
    m_pFactory->AsyncRead(pHandle.Receive(), TRef<IDelegate>(pCompletion->AsDelegate()), "test read",
                          TRef<IDelegate>(pReader->AsDelegate()), pStream.Get(), 300);
    ASSERT_TRUE(WaitUntil([&] { return bDone.load(); }));
    EXPECT_EQ(nFinal.load(), XRES_TIMEOUT);
    (void)pStream->AttachSocket(nullptr);
}

/// @name Output ports
/// @{
TEST_F(SocketStreamStaticTest, FirstPortLiesInTheRange) {
    for (bool bUdp : {false, true}) {
        const int32_t nPort = m_pFactory->NextOutputPort(false, false, bUdp);
        EXPECT_GE(nPort, 45001);
        EXPECT_LE(nPort, 65500);
    }
}

TEST_F(SocketStreamStaticTest, PortsCountUpAndWrap) {
    Impl()->SetPortPosition(false, 65498, 65498);
    EXPECT_EQ(m_pFactory->NextOutputPort(false, false, false), 65499);
    EXPECT_EQ(m_pFactory->NextOutputPort(false, false, false), 65500);
    EXPECT_EQ(m_pFactory->NextOutputPort(false, false, false), 45001);
    EXPECT_EQ(m_pFactory->NextOutputPort(false, false, false), 45002);
    // The UDP allocator is another one.
    Impl()->SetPortPosition(true, 50000, 50000);
    EXPECT_EQ(m_pFactory->NextOutputPort(false, false, true), 50001);
    EXPECT_EQ(m_pFactory->NextOutputPort(false, false, false), 45003);
}

TEST_F(SocketStreamStaticTest, PairsAreEvenAndOwnTheNextPort) {
    Impl()->SetPortPosition(false, 45002, 45002);
    EXPECT_EQ(m_pFactory->NextOutputPort(true, false, false), 45004);
    EXPECT_EQ(Impl()->PortCurrent(false), 45005);
    EXPECT_EQ(m_pFactory->NextOutputPort(true, false, false), 45006);
    // A pair at the top of the range: 65500 itself, then the cycle starts again.
    Impl()->SetPortPosition(false, 65498, 65498);
    EXPECT_EQ(m_pFactory->NextOutputPort(true, false, false), 65500);
    EXPECT_EQ(Impl()->PortCurrent(false), 45000);
}

TEST_F(SocketStreamStaticTest, ErrorsJumpOnlyAfterManyPorts) {
    Impl()->SetPortPosition(false, 45100, 45000);
    EXPECT_EQ(m_pFactory->NextOutputPort(false, true, false), 45101);
    EXPECT_EQ(Impl()->PortResetCount(false), 0);
    // 101 ports since the low mark: the next error moves the allocator somewhere random.
    for (int nTry = 0; nTry < 20; ++nTry) {
        Impl()->SetPortPosition(false, 45101, 45000);
        const int32_t nPort = m_pFactory->NextOutputPort(false, true, false);
        EXPECT_EQ(Impl()->PortResetCount(false), nTry + 1);
        EXPECT_GE(nPort, 45102);
        EXPECT_LE(nPort, 65500);
    }
    // The distance counts across the wrap.
    Impl()->SetPortPosition(false, 45010, 65450);
    (void)m_pFactory->NextOutputPort(false, true, false);
    EXPECT_EQ(Impl()->PortResetCount(false), 20);
    Impl()->SetPortPosition(false, 45100, 65450);
    (void)m_pFactory->NextOutputPort(false, true, false);
    EXPECT_EQ(Impl()->PortResetCount(false), 21);
}

TEST(OutputPortAllocatorTest, NoteMovesTheLowMark) {
    CKernelScope kernel;
    COutputPortAllocator ports;
    ports.SetPosition(50000, 50000);
    ports.Note(50010);
    EXPECT_EQ(ports.Low(), 50010);
    // A step back of up to 10250 leaves the mark.
    ports.Note(50010 - 10250);
    EXPECT_EQ(ports.Low(), 50010);
    // Further back means the allocator wrapped: the mark follows.
    ports.Note(50010 - 10251);
    EXPECT_EQ(ports.Low(), 50010 - 10251);
}
/// @}

/// @name The "/socketStream" page
/// @{
namespace {

std::string PageText(ISocketStreamStatic* pFactory, const char16_t* pPath, CWideStringRef* psType = nullptr) {
    IHttpPageProvider* pProvider = QueryAs<IHttpPageProvider>(pFactory);
    if (!pProvider) return "no provider";
    CWideStringRef sPath(pPath);
    TRef<CFakeParams> pParams(new CFakeParams(sPath.Get(), nullptr, nullptr));
    TRef<ISourceStream> pBody;
    if (pProvider->HandleHttpRequest(pBody.Receive(), pParams.Get()) != XRES_OK) return "failed";
    if (!pBody) return "";
    if (psType) *psType = pParams->m_pResponse->m_sContentType;
    std::string s;
    char rgBuffer[1024];
    for (;;) {
        int32_t nGot = 0;
        const int32_t nResult = pBody->Read(rgBuffer, sizeof(rgBuffer), &nGot);
        if (nGot > 0) s.append(rgBuffer, size_t(nGot));
        if (nResult != XRES_OK || nGot <= 0) break;
    }
    return s;
}

}  // namespace

TEST_F(SocketStreamStaticTest, PageShowsBothAllocators) {
    Impl()->SetPortPosition(false, 46000, 46000);
    Impl()->SetPortPosition(true, 47000, 47000);
    (void)m_pFactory->NextOutputPort(false, false, false);
    (void)m_pFactory->NextOutputPort(false, true, true);
    CWideStringRef sType;
    const std::string sPage = PageText(m_pFactory.Get(), u"/socketStream", &sType);
    EXPECT_EQ(std::u16string(sType.Chars()), u"text/xml");
    const size_t nRoot = sPage.find("<socketStream");
    const size_t nTcp = sPage.find("<tcp ");
    const size_t nUdp = sPage.find("<udp ");
    ASSERT_NE(nRoot, std::string::npos) << sPage;
    ASSERT_NE(nTcp, std::string::npos) << sPage;
    ASSERT_NE(nUdp, std::string::npos) << sPage;
    EXPECT_LT(nRoot, nTcp);
    EXPECT_LT(nTcp, nUdp);
    const std::string sTcp = sPage.substr(nTcp, nUdp - nTcp);
    const std::string sUdp = sPage.substr(nUdp);
    // The attributes stand in this order, each meter with its counter.
    const char* rgNames[] = {"outputPorts=\"", "outputPortsErr=\"", "outputPortsReset=\"", "outputPortsCurrent=\""};
    size_t nLast = 0;
    for (const char* szName : rgNames) {
        const size_t nAt = sTcp.find(std::string(" ") + szName);
        ASSERT_NE(nAt, std::string::npos) << szName << " in " << sTcp;
        EXPECT_GT(nAt, nLast) << szName;
        nLast = nAt;
    }
    EXPECT_NE(sTcp.find("outputPortsCurrent=\"46001\""), std::string::npos) << sTcp;
    EXPECT_NE(sUdp.find("outputPortsCurrent=\"47001\""), std::string::npos) << sUdp;
    EXPECT_NE(sTcp.find("counter: 1\""), std::string::npos) << sTcp;
    EXPECT_NE(sUdp.find("counter: 1\""), std::string::npos) << sUdp;
}

TEST_F(SocketStreamStaticTest, PageAnswersOnlyItsExactPath) {
    EXPECT_EQ(PageText(m_pFactory.Get(), u"/SocketStream"), "");
    EXPECT_EQ(PageText(m_pFactory.Get(), u"/socketStream/"), "");
    EXPECT_EQ(PageText(m_pFactory.Get(), u"/networks"), "");
    TRef<IOrlimSmartArray> pPaths;
    ASSERT_EQ(QueryAs<IHttpPageProvider>(m_pFactory.Get())->GetHttpPaths(pPaths.Receive()), XRES_OK);
    ASSERT_TRUE(pPaths);
    ASSERT_EQ(pPaths->Count(), 1);
}
/// @}

// Rudp2SocketTest.cpp: sockets of the second reliable-UDP protocol on real UDP sockets on loopback:
// handshake, transfer through the loss relay, close, peer loss, a listener with several clients,
// and the listener's handling of empty and short datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/Delegate.h"
#include "kernel/WaitEvent.h"
#include "net/ISampleWriter.h"
#include "net/ISocketStream.h"
#include "net/Rudp2Socket.h"
#include "net/tests/DatagramForger.h"
#include "net/tests/NetFixture.h"
#include "net/tests/Rudp2Relay.h"

namespace {

using Clock = std::chrono::steady_clock;

TRef<IOrlimRUDPSocket2> NewRudp2() {
    TRef<IOrlimRUDPSocket2> p;
    CreateInstanceById(p);
    return p;
}

COrlimRUDPSocket2* Impl(IOrlimRUDPSocket2* p) { return COrlimRUDPSocket2::From(p); }

class Rudp2SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int nTry = 0; nTry < 50 && !m_pListener; ++nTry) {
            m_nPort = NextCandidatePortPair();
            m_pListener = NewRudp2();
            ASSERT_TRUE(m_pListener);
            if (m_pListener->Listen(u"127.0.0.1", m_nPort, 0) < 0) {
                (void)m_pListener->Close();
                m_pListener = nullptr;
            }
        }
        ASSERT_TRUE(m_pListener);
    }
    void TearDown() override {
        m_Relay.Stop();
        for (TRef<IOrlimRUDPSocket2>& p : m_Clients) (void)p->Close();
        for (TRef<IInetSocket>& p : m_Accepted) (void)p->Close();
        m_Clients.clear();
        m_Accepted.clear();
        if (m_pListener) (void)m_pListener->Close();
        m_pListener = nullptr;
    }
    TRef<IOrlimRUDPSocket2> ConnectClient(int32_t nPort) {
        TRef<IOrlimRUDPSocket2> p = NewRudp2();
        if (!p) return nullptr;
        (void)p->SetTimeout(5000);
        if (p->Connect(kLoopback, nPort, ESockType_Stream, 0) != XRES_OK) return nullptr;
        m_Clients.push_back(p);
        return p;
    }
    TRef<IInetSocket> AcceptOne() {
        TRef<IInetSocket> p = AcceptWithin(m_pListener.Get(), 5000);
        if (p) m_Accepted.push_back(p);
        return p;
    }
    // Starts the relay and connects one client through it: the client and the accepted
    // connection, false when either is missing.
    bool PairThroughTheRelay(TRef<IOrlimRUDPSocket2>& rClient, TRef<IInetSocket>& rServer) {
        if (!m_Relay.Start(m_nPort)) return false;
        rClient = ConnectClient(m_Relay.GetPort());
        rServer = rClient ? AcceptOne() : nullptr;
        return rClient && rServer;
    }
    // Reads exactly n bytes within the time limit.
    static bool ReadAll(IInetSocket* p, uint8_t* pOut, size_t n, int32_t nMs = 20000) {
        const auto tEnd = Clock::now() + std::chrono::milliseconds(nMs);
        (void)p->SetTimeout(100);
        size_t nDone = 0;
        while (nDone < n && Clock::now() < tEnd) {
            int32_t nGot = 0;
            const int32_t r = p->Read(pOut + nDone, int32_t(std::min<size_t>(n - nDone, 65536)), &nGot, nullptr, nullptr);
            if (r < 0 && r != XRES_WOULDBLOCK) return false;
            nDone += size_t(std::max(nGot, 0));
        }
        return nDone == n;
    }
    static bool WriteAll(IInetSocket* p, const uint8_t* pData, size_t n, int32_t nMs = 20000) {
        const auto tEnd = Clock::now() + std::chrono::milliseconds(nMs);
        size_t nDone = 0;
        while (nDone < n && Clock::now() < tEnd) {
            int32_t nReady = 0;
            const int32_t r = p->PollWrite(&nReady);
            if (r == XRES_TIMEOUT) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (r < 0) return false;
            const int32_t nChunk = int32_t(std::min<size_t>(n - nDone, 16000));
            int32_t nWritten = 0;
            if (p->Write(pData + nDone, nChunk, &nWritten) != XRES_OK) return false;
            nDone += size_t(nWritten);
        }
        if (IFlushable* pFlush = QueryAs<IFlushable>(p)) (void)pFlush->Flush();
        return nDone == n;
    }

    CNetClassesBound m_Bound;
    CKernelScope m_Kernel;
    int32_t m_nPort = 0;
    TRef<IOrlimRUDPSocket2> m_pListener;
    CRudp2Relay m_Relay;
    std::vector<TRef<IOrlimRUDPSocket2>> m_Clients;
    std::vector<TRef<IInetSocket>> m_Accepted;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t nSeed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 2654435761u + nSeed) >> 13);
    return v;
}

TEST_F(Rudp2SocketTest, ConnectTransferAndCloseThroughTheRelay) {
    ASSERT_TRUE(m_Relay.Start(m_nPort, 20));
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_Relay.GetPort());
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptOne();
    ASSERT_TRUE(pServer);
    EXPECT_TRUE(pClient->IsConnected());
    EXPECT_TRUE(pServer->IsConnected());

    const std::vector<uint8_t> up = Pattern(1 << 20, 1);
    std::vector<uint8_t> got(up.size());
    std::thread writer([&] { EXPECT_TRUE(WriteAll(pClient.Get(), up.data(), up.size())); });
    EXPECT_TRUE(ReadAll(pServer.Get(), got.data(), got.size()));
    writer.join();
    EXPECT_TRUE(got == up);

    const std::vector<uint8_t> down = Pattern(5000, 2);
    ASSERT_TRUE(WriteAll(pServer.Get(), down.data(), down.size()));
    std::vector<uint8_t> back(down.size());
    EXPECT_TRUE(ReadAll(pClient.Get(), back.data(), back.size()));
    EXPECT_TRUE(back == down);

    // Close sends its FIN (three copies, as it is not acknowledged); the server then reads the
    // end of the stream and the listener drops the connection.
    (void)pClient->Close();
    const auto tEnd = Clock::now() + std::chrono::seconds(5);
    while (pServer->IsConnected() && Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(pServer->IsConnected());
    int32_t nGot = 0;
    uint8_t byte = 0;
    EXPECT_EQ(XRES_ENDOFSTREAM, pServer->Read(&byte, 1, &nGot, nullptr, nullptr));
    // The relay may lose a copy (2 % loss); none is repeated later.
    EXPECT_GE(m_Relay.GetClientFins(), 1);
    EXPECT_LE(m_Relay.GetClientFins(), 3);
    while (Impl(m_pListener.Get())->GetConnectionCount() > 0 && Clock::now() < tEnd + std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, Impl(m_pListener.Get())->GetConnectionCount());
    // A closed object does not connect again.
    EXPECT_EQ(XRES_NOSOCKET, pClient->Connect(kLoopback, m_nPort, ESockType_Stream, 0));
}

// What a client wrote before it closed stays readable after the listener has let the ended
// connection go: the owner of the accepted socket reads every byte, then the end of the stream.
TEST_F(Rudp2SocketTest, BytesBeforeTheFinOutliveTheListenersCheck) {
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptOne();
    ASSERT_TRUE(pServer);
    const std::vector<uint8_t> up = Pattern(20000, 3);
    ASSERT_TRUE(WriteAll(pClient.Get(), up.data(), up.size()));
    (void)pClient->Close();  // every byte acknowledged, then the FIN
    // Nothing is read until the listener's periodic check has dropped the ended connection.
    const auto tEnd = Clock::now() + std::chrono::seconds(20);
    while (Impl(m_pListener.Get())->GetConnectionCount() > 0 && Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(0, Impl(m_pListener.Get())->GetConnectionCount());
    std::vector<uint8_t> got(up.size());
    EXPECT_TRUE(ReadAll(pServer.Get(), got.data(), got.size()));
    EXPECT_TRUE(got == up);
    int32_t nGot = 0;
    uint8_t byte = 0;
    EXPECT_EQ(XRES_ENDOFSTREAM, pServer->Read(&byte, 1, &nGot, nullptr, nullptr));
}

TEST_F(Rudp2SocketTest, ListenerServesSeveralClients) {
    constexpr int kClients = 3;
    std::vector<TRef<IOrlimRUDPSocket2>> clients;
    for (int i = 0; i < kClients; ++i) {
        TRef<IOrlimRUDPSocket2> p = ConnectClient(m_nPort);
        ASSERT_TRUE(p) << i;
        clients.push_back(p);
    }
    std::vector<TRef<IInetSocket>> servers;
    for (int i = 0; i < kClients; ++i) {
        TRef<IInetSocket> p = AcceptOne();
        ASSERT_TRUE(p) << i;
        servers.push_back(p);
    }
    // Each client says which one it is; each accepted connection hears exactly one of them.
    for (int i = 0; i < kClients; ++i) {
        const std::vector<uint8_t> hello(3000, uint8_t(i + 1));
        ASSERT_TRUE(WriteAll(clients[size_t(i)].Get(), hello.data(), hello.size()));
    }
    std::vector<bool> seen(kClients, false);
    for (TRef<IInetSocket>& p : servers) {
        std::vector<uint8_t> got(3000);
        ASSERT_TRUE(ReadAll(p.Get(), got.data(), got.size()));
        const int nWho = got[0] - 1;
        ASSERT_TRUE(nWho >= 0 && nWho < kClients);
        EXPECT_FALSE(seen[size_t(nWho)]);
        seen[size_t(nWho)] = true;
        EXPECT_EQ(std::vector<uint8_t>(3000, got[0]), got);
    }
    EXPECT_EQ(2 * kClients, Impl(m_pListener.Get())->GetConnectionCount());
}

TEST_F(Rudp2SocketTest, PeerThatFallsSilentIsGivenUp) {
    TRef<IOrlimRUDPSocket2> pClient;
    TRef<IInetSocket> pServer;
    ASSERT_TRUE(PairThroughTheRelay(pClient, pServer));
    m_Relay.SetCut(true);
    // 30 s of silence, on a kernel clock running 100 times real time.
    m_Kernel.SpeedUp(25600);
    const auto tEnd = Clock::now() + std::chrono::seconds(5);
    while ((pClient->IsConnected() || pServer->IsConnected()) && Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(pClient->IsConnected());
    EXPECT_FALSE(pServer->IsConnected());
    int32_t nAvailable = 0;
    EXPECT_EQ(XRES_SOCKETERROR, pClient->WaitRead(&nAvailable, 10));
    while (Impl(m_pListener.Get())->GetConnectionCount() > 0 && Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, Impl(m_pListener.Get())->GetConnectionCount());
}

// A listener that closes takes its accepted connections' sockets with it: a connection still
// held by its owner is given up at once, not left looking connected until its silence limit (a
// NAT server would hand such a parked tunnel to a user). Its client's last datagrams (a FIN among
// them) are lost on the way.
TEST_F(Rudp2SocketTest, AConnectionOfAClosedListenerIsGivenUpAtOnce) {
    TRef<IOrlimRUDPSocket2> pClient;
    TRef<IInetSocket> pServer;
    ASSERT_TRUE(PairThroughTheRelay(pClient, pServer));
    ASSERT_TRUE(pServer->IsConnected());
    m_Relay.SetCut(true);
    (void)m_pListener->Close();
    EXPECT_FALSE(pServer->IsConnected());
    int32_t nAvailable = 0;
    EXPECT_EQ(XRES_SOCKETERROR, pServer->WaitRead(&nAvailable, 10));
    int32_t nReady = 0;
    EXPECT_EQ(XRES_SOCKETERROR, pServer->PollWrite(&nReady));
}

// A raw UDP socket that plays an ill-behaved peer.
TRef<IInetSocket> RawUdp(int32_t nTo) {
    TRef<IInetSocket> p = NewSocket();
    if (!p || p->Connect(kLoopback, 0, ESockType_Datagram, 0) != XRES_OK) return nullptr;
    (void)p->Connect(kLoopback, nTo, ESockType_ChangeRemote, 0);
    return p;
}

std::vector<uint8_t> InviteBytes(uint64_t nId, uint16_t nSettingsSize = 24, uint32_t nFlags = RUDPSettings2().nFlags) {
    RUDPControl2 invite;
    invite.nWord = kRudp2WordInvite;
    invite.nValue = 1;
    invite.nConnectionId = nId;
    invite.settings.nSize = nSettingsSize;
    invite.settings.nFlags = nFlags;
    std::vector<uint8_t> bytes(kRudp2ControlSize);
    invite.Store(bytes.data());
    return bytes;
}

bool WaitUntil(const std::function<bool()>& done, int32_t nMs = 3000) {
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nMs);
    while (!done()) {
        if (Clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Empty datagrams are drained and counted; the readers do not spin on them.
TEST_F(Rudp2SocketTest, EmptyDatagramsAreDrainedNotSpunOn) {
    TRef<IInetSocket> pRaw = RawUdp(m_nPort);
    ASSERT_TRUE(pRaw);
    int32_t nWritten = 0;
    for (int i = 0; i < 3; ++i) (void)pRaw->Write("", 0, &nWritten);
    ASSERT_TRUE(WaitUntil([&] { return Impl(m_pListener.Get())->GetTrashCount() >= 3; }));
    // Idle afterwards: the process spends little CPU while the listener waits.
    const std::clock_t nStart = std::clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double dCpuMs = double(std::clock() - nStart) * 1000.0 / CLOCKS_PER_SEC;
    EXPECT_LT(dCpuMs, 250.0);
    // And the listener still serves a client.
    EXPECT_TRUE(ConnectClient(m_nPort));
    EXPECT_TRUE(AcceptOne());
}

TEST_F(Rudp2SocketTest, ShortAndMalformedInvitesAreTrash) {
    TRef<IInetSocket> pRaw = RawUdp(m_nPort);
    ASSERT_TRUE(pRaw);
    const std::vector<uint8_t> invite = InviteBytes(0x1234);
    int32_t nWritten = 0;
    // 23, 24 and 25 bytes: the settings size at offset 24 is not all there.
    for (int32_t n : {23, 24, 25}) (void)pRaw->Write(invite.data(), n, &nWritten);
    const std::vector<uint8_t> small = InviteBytes(0x1235, 16);
    (void)pRaw->Write(small.data(), int32_t(small.size()), &nWritten);
    ASSERT_TRUE(WaitUntil([&] { return Impl(m_pListener.Get())->GetTrashCount() >= 4; }));
    EXPECT_EQ(0, Impl(m_pListener.Get())->GetConnectionCount());
}

// A connection is answered once both channels have invited: an answer on one channel only
// would let the client count as connected to an entry that may still give way to a new peer. It
// is offered to Accept once the client answers in turn, as a connected client does at once.
TEST_F(Rudp2SocketTest, BothChannelsMustInviteAndThePeerAnswerBeforeAccept) {
    TRef<IInetSocket> pRaw0 = RawUdp(m_nPort);
    TRef<IInetSocket> pRaw1 = RawUdp(m_nPort + 1);
    ASSERT_TRUE(pRaw0 && pRaw1);
    const std::vector<uint8_t> invite = InviteBytes(0xABCDEF0102030405ull);
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pRaw0->Write(invite.data(), int32_t(invite.size()), &nWritten));
    TRef<IInetSocket> pAccepted;
    EXPECT_EQ(XRES_WOULDBLOCK, QueryAs<ISocketAcceptor>(m_pListener.Get())->Accept(pAccepted.Receive()));
    // A second client with the same id from another address, on the already heard channel: trash.
    TRef<IInetSocket> pOther = RawUdp(m_nPort);
    const int64_t nTrash = Impl(m_pListener.Get())->GetTrashCount();
    (void)pOther->Write(invite.data(), int32_t(invite.size()), &nWritten);
    EXPECT_TRUE(WaitUntil([&] { return Impl(m_pListener.Get())->GetTrashCount() > nTrash; }));
    // The listener has read the first invite (the trashed one came after it): it was not answered.
    int32_t nAvailable = 0;
    EXPECT_NE(XRES_DATAREADY, pRaw0->WaitRead(&nAvailable, 0));
    ASSERT_EQ(XRES_OK, pRaw1->Write(invite.data(), int32_t(invite.size()), &nWritten));
    // Both channels are answered now.
    for (IInetSocket* pRaw : {pRaw0.Get(), pRaw1.Get()}) {
        uint8_t reply[64] = {};
        int32_t nGot = 0;
        ASSERT_TRUE(WaitUntil([&] {
            int32_t nReady = 0;
            return pRaw->WaitRead(&nReady, 10) == XRES_DATAREADY &&
                   pRaw->Read(reply, 64, &nGot, nullptr, nullptr) == XRES_OK && nGot == kRudp2ControlSize;
        }));
        RUDPControl2 ack;
        ack.Load(reply, nGot);
        EXPECT_EQ(kRudp2WordInviteAck, ack.nWord);
        EXPECT_EQ(1u, ack.nValue);
        EXPECT_EQ(0xABCDEF0102030405ull, ack.nConnectionId);
    }
    // Invites again are no answer: still nothing to accept.
    ASSERT_EQ(XRES_OK, pRaw1->Write(invite.data(), int32_t(invite.size()), &nWritten));
    ASSERT_TRUE(WaitUntil([&] {
        int32_t nReady = 0;
        uint8_t reply[64] = {};
        int32_t nGot = 0;
        return pRaw1->WaitRead(&nReady, 10) == XRES_DATAREADY && pRaw1->Read(reply, 64, &nGot, nullptr, nullptr) == XRES_OK &&
               nGot == kRudp2ControlSize;
    }));
    EXPECT_EQ(0, Impl(m_pListener.Get())->GetAcceptQueueLength());
    EXPECT_EQ(XRES_WOULDBLOCK, QueryAs<ISocketAcceptor>(m_pListener.Get())->Accept(pAccepted.Receive()));
    // A ping from the client's channel-0 endpoint answers.
    uint8_t ping[4] = {};
    for (int n = 0; n < 4; ++n) ping[n] = uint8_t(kRudp2WordPing >> (8 * n));
    ASSERT_EQ(XRES_OK, pRaw0->Write(ping, 4, &nWritten));
    ASSERT_TRUE(WaitUntil([&] { return Impl(m_pListener.Get())->GetAcceptQueueLength() == 1; }));
    EXPECT_TRUE(AcceptOne());
}

// The handshake runs on the executor and reports through the completion, as a TCP socket's does;
// one cancelled through its handle at once never reports success.
TEST_F(Rudp2SocketTest, AsyncConnectReportsThroughTheCompletion) {
    struct SCase {
        const char* szWhat;
        bool bToListener;
        bool bCancel;
    } cases[] = {{"to the listener", true, false}, {"to a silent port, cancelled at once", false, true},
                 {"to a silent port, left to fail", false, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimRUDPSocket2> p = NewRudp2();
        ASSERT_TRUE(p);
        m_Clients.push_back(p);
        (void)p->SetTimeout(c.bToListener ? 5000 : 300);
        CWaitEvent done;
        std::atomic<int32_t> nSeen{12345};
        std::atomic<int32_t> nCalls{0};
        auto pCompletion = MakeDelegate<int32_t(int32_t)>("test completion", nullptr, [&](int32_t nResult) {
            nSeen = nResult;
            nCalls.fetch_add(1);
            (void)done.Set();
            return 0;
        });
        // A plain UDP socket takes the invites and never answers them.
        TRef<IInetSocket> pSilent = RawUdp(m_nPort);
        int32_t nSilentPort = 0;
        ASSERT_TRUE(pSilent && pSilent->GetAddress(nullptr, &nSilentPort, nullptr));
        const int32_t nPort = c.bToListener ? m_nPort : nSilentPort;
        TRef<ICancelable> pHandle;
        ASSERT_EQ(XRES_OK, p->AsyncConnect(pHandle.Receive(), pCompletion.Get(), u"127.0.0.1", nPort, 10000));
        ASSERT_TRUE(pHandle);
        if (c.bCancel) (void)pHandle->Cancel();
        ASSERT_EQ(EEventWait_Signalled, done.GetEvent()->Wait(15000));
        EXPECT_EQ(1, nCalls.load());
        if (c.bToListener) {
            EXPECT_EQ(XRES_OK, nSeen.load());
            EXPECT_TRUE(p->IsConnected());
            EXPECT_TRUE(AcceptOne());
        } else {
            EXPECT_LT(nSeen.load(), 0);
            EXPECT_FALSE(p->IsConnected());
        }
    }
}

// Cancelling the handle of a connect whose handshake already runs ends the handshake at once: the
// completion reports a failure long before the socket's time-out, and the executor's thread is
// free again (a stop that cancels its pending connects is not held up by them).
TEST_F(Rudp2SocketTest, CancelEndsAHandshakeUnderWay) {
    TRef<IOrlimRUDPSocket2> p = NewRudp2();
    ASSERT_TRUE(p);
    m_Clients.push_back(p);
    (void)p->SetTimeout(20000);
    CWaitEvent done;
    std::atomic<int32_t> nSeen{12345};
    auto pCompletion = MakeDelegate<int32_t(int32_t)>("test completion", nullptr, [&](int32_t nResult) {
        nSeen = nResult;
        (void)done.Set();
        return 0;
    });
    TRef<IInetSocket> pSilent = RawUdp(m_nPort);
    int32_t nSilentPort = 0;
    ASSERT_TRUE(pSilent && pSilent->GetAddress(nullptr, &nSilentPort, nullptr));
    TRef<ICancelable> pHandle;
    ASSERT_EQ(XRES_OK, p->AsyncConnect(pHandle.Receive(), pCompletion.Get(), u"127.0.0.1", nSilentPort, 20000));
    ASSERT_TRUE(pHandle);
    // The first invite has come: the handshake runs.
    int32_t nAvailable = 0;
    ASSERT_EQ(XRES_DATAREADY, pSilent->WaitRead(&nAvailable, 10000));
    const auto tCancel = std::chrono::steady_clock::now();
    (void)pHandle->Cancel();
    ASSERT_EQ(EEventWait_Signalled, done.GetEvent()->Wait(30000));
    EXPECT_LT(std::chrono::steady_clock::now() - tCancel, std::chrono::seconds(5));
    EXPECT_LT(nSeen.load(), 0);
    EXPECT_FALSE(p->IsConnected());
}

// The threads of this process, from /proc.
int32_t ProcessThreadCount() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

// Waits until the listener has made no new connection for half a second (bounded): it has worked
// through what its sockets held. look runs at each look. The count of connections made.
int64_t WaitForListenerToSettle(COrlimRUDPSocket2* pListener, const std::function<void()>& look = [] {}) {
    int64_t nMade = -1;
    const auto tEnd = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < tEnd) {
        const int64_t nNow = pListener->GetConnectionsMade();
        if (nNow == nMade) break;
        nMade = nNow;
        look();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return nMade;
}

// Invites with new ids from many ports: every one would make a connection (a sample, buffers and a
// pool job). The listener keeps at most its limit of connections that Accept has not taken, the
// oldest half-open ones giving way; its threads stay as they were, and a real client still connects.
TEST_F(Rudp2SocketTest, InviteFloodStaysBoundedAndRealClientsStillConnect) {
    // More sources than the limit: one endpoint holds one connection (a new id from it replaces
    // the old), so fewer sources could never fill the listener.
    constexpr int kSources = COrlimRUDPSocket2::kMaxUnaccepted + 100;
    constexpr int kInvites = 10000;
    std::vector<TRef<IInetSocket>> sources;
    for (int i = 0; i < kSources; ++i) {
        TRef<IInetSocket> p = RawUdp(m_nPort);
        ASSERT_TRUE(p) << i;
        sources.push_back(p);
    }
    COrlimRUDPSocket2* pListener = Impl(m_pListener.Get());
    const int32_t nThreadsBefore = ProcessThreadCount();
    int32_t nMostUnaccepted = 0, nMostAddresses = 0, nMostThreads = 0;
    for (int i = 0; i < kInvites; ++i) {
        const std::vector<uint8_t> invite = InviteBytes(0x5100000000000000ull + uint64_t(i));
        int32_t nWritten = 0;
        (void)sources[size_t(i % kSources)]->Write(invite.data(), int32_t(invite.size()), &nWritten);
        if (i % 100 == 99) {
            nMostUnaccepted = std::max(nMostUnaccepted, pListener->GetUnacceptedCount());
            nMostAddresses = std::max(nMostAddresses, pListener->GetConnectionCount());
            nMostThreads = std::max(nMostThreads, ProcessThreadCount());
            // Paced a little, so that the listener sees most of them rather than the socket buffer
            // dropping them.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The listener works through what its socket holds: connections are made, up to the limit,
    // until the flood is through (no new one for half a second).
    const int64_t nMade = WaitForListenerToSettle(pListener, [&] {
        nMostUnaccepted = std::max(nMostUnaccepted, pListener->GetUnacceptedCount());
        nMostThreads = std::max(nMostThreads, ProcessThreadCount());
    });
    EXPECT_GT(nMade, int64_t(COrlimRUDPSocket2::kMaxUnaccepted));
    EXPECT_EQ(COrlimRUDPSocket2::kMaxUnaccepted, pListener->GetUnacceptedCount());
    nMostUnaccepted = std::max(nMostUnaccepted, pListener->GetUnacceptedCount());
    EXPECT_LE(nMostUnaccepted, COrlimRUDPSocket2::kMaxUnaccepted);
    EXPECT_LE(nMostAddresses, COrlimRUDPSocket2::kMaxUnaccepted);
    // The pool "RUDP Socket" has its fixed bound; nothing grows with the ids.
    EXPECT_LE(nMostThreads, nThreadsBefore + 16);

    // Each source shut now: a real client's new id takes the place of the oldest half-open one.
    sources.clear();
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptOne();
    ASSERT_TRUE(pServer);
    const std::vector<uint8_t> hello(2000, 0x5A);
    ASSERT_TRUE(WriteAll(pClient.Get(), hello.data(), hello.size()));
    std::vector<uint8_t> got(hello.size());
    ASSERT_TRUE(ReadAll(pServer.Get(), got.data(), got.size()));
    EXPECT_EQ(hello, got);
    EXPECT_LE(pListener->GetUnacceptedCount(), COrlimRUDPSocket2::kMaxUnaccepted);
}

// Invite pairs whose sources never answer, with every settings flag (flag 2 once made two threads
// per pair, the others a pool job each): the listener answers them from its own threads and holds
// at most its backlog of them, none offered to Accept; the process's threads stay within a small
// constant of what they were, at once after each flood as during it; a real client connects
// meanwhile; and once their lifetime has passed nothing of them is left.
TEST_F(Rudp2SocketTest, ForgedInvitePairsCostNoThreadWhateverTheirFlags) {
    CDatagramForger forger;
    ASSERT_TRUE(forger.Ok());
    COrlimRUDPSocket2* pListener = Impl(m_pListener.Get());
    constexpr int kPairs = COrlimRUDPSocket2::kMaxUnaccepted + 100;
    constexpr int32_t kFewThreads = 8;
    const int32_t nThreadsBefore = ProcessThreadCount();
    uint32_t nSource = 0;
    uint64_t nId = 0x6100000000000000ull;
    for (const uint32_t nFlags : {9u, 9u | 2u, 9u | 4u, 9u | 8u, 9u | 16u, 1u | 2u | 4u | 8u | 16u}) {
        SCOPED_TRACE("flags " + std::to_string(nFlags));
        const int64_t nMadeBefore = pListener->GetConnectionsMade();
        int32_t nMostThreads = 0;
        for (int i = 0; i < kPairs; ++i) {
            const std::vector<uint8_t> invite = InviteBytes(++nId, 24, nFlags);
            ++nSource;
            ASSERT_TRUE(forger.Send(nSource, m_nPort, invite));
            ASSERT_TRUE(forger.Send(nSource, m_nPort + 1, invite));
            if (i % 50 == 49) {
                nMostThreads = std::max(nMostThreads, ProcessThreadCount());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paced, as in the flood above
            }
        }
        const int64_t nMade = WaitForListenerToSettle(pListener);
        EXPECT_GT(nMade - nMadeBefore, int64_t(COrlimRUDPSocket2::kMaxUnaccepted));
        EXPECT_LE(pListener->GetUnacceptedCount(), COrlimRUDPSocket2::kMaxUnaccepted);
        EXPECT_EQ(0, pListener->GetAcceptQueueLength());
        EXPECT_LE(nMostThreads, nThreadsBefore + kFewThreads);
        EXPECT_LE(ProcessThreadCount(), nThreadsBefore + kFewThreads);
    }
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    ASSERT_TRUE(AcceptOne());
    // Past their lifetime the half-open ones go; the client's connection stays.
    m_Kernel.Advance(COrlimRUDPSocket2::kHalfOpenLifetime + 10000000);
    EXPECT_TRUE(WaitUntil([&] { return pListener->GetUnacceptedCount() == 0 && pListener->GetConnectionCount() == 2; },
                          10000))
        << pListener->GetUnacceptedCount() << " unaccepted, " << pListener->GetConnectionCount() << " addresses";
    EXPECT_TRUE(pClient->IsConnected());
}

// A half-open connection (both channels invited, or one) whose peer never answers goes silently
// once its lifetime has passed: no FIN to a source that may be forged. A connection whose client
// answered stays, and carries data.
TEST_F(Rudp2SocketTest, HalfOpenConnectionsGoSilentlyAfterTheirLifetime) {
    COrlimRUDPSocket2* pListener = Impl(m_pListener.Get());
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptOne();
    ASSERT_TRUE(pServer);
    TRef<IInetSocket> pRaw0 = RawUdp(m_nPort);
    TRef<IInetSocket> pRaw1 = RawUdp(m_nPort + 1);
    TRef<IInetSocket> pOne = RawUdp(m_nPort);
    ASSERT_TRUE(pRaw0 && pRaw1 && pOne);
    int32_t nWritten = 0;
    const std::vector<uint8_t> pair = InviteBytes(0x7100000000000001ull);
    const std::vector<uint8_t> single = InviteBytes(0x7100000000000002ull);
    ASSERT_EQ(XRES_OK, pRaw0->Write(pair.data(), int32_t(pair.size()), &nWritten));
    ASSERT_EQ(XRES_OK, pRaw1->Write(pair.data(), int32_t(pair.size()), &nWritten));
    ASSERT_EQ(XRES_OK, pOne->Write(single.data(), int32_t(single.size()), &nWritten));
    ASSERT_TRUE(WaitUntil([&] { return pListener->GetConnectionCount() == 5; }));
    EXPECT_EQ(2, pListener->GetUnacceptedCount());
    m_Kernel.Advance(COrlimRUDPSocket2::kHalfOpenLifetime + 10000000);
    ASSERT_TRUE(WaitUntil([&] { return pListener->GetConnectionCount() == 2; }, 10000)) << pListener->GetConnectionCount();
    EXPECT_EQ(0, pListener->GetUnacceptedCount());
    // The forged sources heard the acknowledgements (and the reports that go with them), never a FIN.
    for (IInetSocket* pRaw : {pRaw0.Get(), pRaw1.Get(), pOne.Get()}) {
        int32_t nReady = 0;
        while (pRaw->WaitRead(&nReady, 0) == XRES_DATAREADY) {
            uint8_t reply[2048] = {};
            int32_t nGot = 0;
            if (pRaw->Read(reply, int32_t(sizeof(reply)), &nGot, nullptr, nullptr) != XRES_OK) break;
            RUDPControl2 control;
            control.Load(reply, nGot);
            EXPECT_FALSE(nGot >= 4 && control.nWord == kRudp2WordFin);
        }
    }
    ASSERT_TRUE(pClient->IsConnected());
    const std::vector<uint8_t> hello = Pattern(5000, 7);
    ASSERT_TRUE(WriteAll(pClient.Get(), hello.data(), hello.size()));
    std::vector<uint8_t> got(hello.size());
    ASSERT_TRUE(ReadAll(pServer.Get(), got.data(), got.size()));
    EXPECT_EQ(hello, got);
}

// A socket stream over a reliable-UDP socket hands each sample to the socket whole: the peer reads
// the same messages, boundaries and all.
TEST_F(Rudp2SocketTest, SocketStreamWritesWholeSamples) {
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptOne();
    ASSERT_TRUE(pServer);
    TRef<ISocketStream> pStream;
    ASSERT_TRUE(CreateInstanceById(pStream));
    ASSERT_EQ(XRES_OK, pStream->AttachSocket(pClient.Get()));
    ISampleWriter* pWriter = QueryAs<ISampleWriter>(pStream.Get());
    ASSERT_NE(nullptr, pWriter);
    const std::vector<int32_t> sizes{1, 700, 5000, 3, 20000};
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::vector<uint8_t> sample = Pattern(size_t(sizes[i]), uint32_t(i));
        ASSERT_EQ(XRES_OK, pWriter->WriteSample(0, sample.data(), sizes[i], true)) << i;
    }
    ASSERT_EQ(XRES_OK, pStream->WriteAll(nullptr, 0, 5000, 0, nullptr));  // sends what waits
    IOrlimRUDPSocket2* pReader = QueryAs<IOrlimRUDPSocket2>(pServer.Get());
    ASSERT_NE(nullptr, pReader);
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<uint8_t> buffer(65536);
        int32_t nSize = int32_t(buffer.size()), nExtra = 0;
        if (pReader->ReadSample(buffer.data(), &nSize, &nExtra) == XRES_OK) {
            buffer.resize(size_t(nSize));
            got.push_back(buffer);
        }
        return got.size() >= sizes.size();
    }, 10000));
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(Pattern(size_t(sizes[i]), uint32_t(i)), got[i]) << i;
}

TEST_F(Rudp2SocketTest, ClientSlotsAndSettings) {
    TRef<IOrlimRUDPSocket2> p = NewRudp2();
    ASSERT_TRUE(p);
    EXPECT_EQ(XRES_FAIL, p->Connect(kLoopback, m_nPort, ESockType_Datagram, 0));
    RUDPSettings2 settings;
    settings.nFlags = 0;
    p->GetSettings(&settings);
    EXPECT_EQ(RUDPSettings2(), settings);
    settings.nMaxPacket = 0;
    p->SetSettings(&settings);
    p->GetSettings(&settings);
    EXPECT_EQ(1372, settings.nMaxPacket);
    EXPECT_EQ(0, p->GetMaxPayload());
    EXPECT_EQ(0, TRef<IOrlimRUDPSocket2>(NewRudp2())->Listen(nullptr, m_nPort, 0));

    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    EXPECT_EQ(1372 - 11, pClient->GetMaxPayload());
    // A second Connect on a live socket changes nothing, not even the connection id.
    const uint64_t nId = Impl(pClient.Get())->GetConnectionId();
    EXPECT_NE(0u, nId);
    EXPECT_EQ(XRES_NOTREADY, pClient->Connect(kLoopback, m_nPort, ESockType_Stream, 0));
    EXPECT_EQ(nId, Impl(pClient.Get())->GetConnectionId());
    // The accepted connection reports the client's channel-0 endpoint.
    TRef<IInetSocket> pServer = AcceptOne();
    ASSERT_TRUE(pServer);
    int32_t nClientPort = 0, nSeenPort = 0;
    Impl(pClient.Get())->GetLocalPorts(&nClientPort, nullptr);
    TRef<IWideString> pText;
    ASSERT_TRUE(pServer->GetAddress(pText.Receive(), &nSeenPort, nullptr));
    EXPECT_EQ(nClientPort, nSeenPort);
    // The statistics end with the connection id label.
    TRef<IWideString> pStatus;
    QueryAs<IStatusComment>(pClient.Get())->GetStatusComment(pStatus.Receive());
    ASSERT_TRUE(pStatus);
    CStringBuilder text;
    text.AppendString(pStatus.Get());
    std::u16string s(text.GetCString());
    EXPECT_NE(std::u16string::npos, s.find(u", id:"));
    EXPECT_NE(std::u16string::npos, s.find(u"cports: "));
}

// A reader that does not read: once its side holds 256 KiB, further data waits (capped) and
// arrives whole and in order when the reader catches up; what the cap dropped is resent.
TEST_F(Rudp2SocketTest, SlowReaderGetsEverythingInOrder) {
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptOne();
    ASSERT_TRUE(pServer);
    const std::vector<uint8_t> data = Pattern(1500000, 7);
    std::thread writer([&] { EXPECT_TRUE(WriteAll(pClient.Get(), data.data(), data.size(), 60000)); });
    TRef<IOrlimRUDPSocket2> pServerRudp = QueryRef<IOrlimRUDPSocket2>(pServer.Get());
    ASSERT_TRUE(pServerRudp);
    EXPECT_TRUE(WaitUntil([&] {
        int32_t nSize = 0, nExtra = 0;
        return pServerRudp->PollReadSample(&nSize, &nExtra) == XRES_OK && nSize > 0x3FFFF;
    }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<uint8_t> got(data.size());
    EXPECT_TRUE(ReadAll(pServer.Get(), got.data(), got.size(), 60000));
    writer.join();
    EXPECT_TRUE(got == data);
}

// A long transfer on clean loopback: the first 20 MB open the connection's window (from 40,000
// bytes towards 1 MiB, following the measured send rate), the next 20 MB run on the open window.
// Every byte arrives in order on the first attempt, and the open connection moves at least 3 MB/s:
// its bound is 1 MiB per report (at most every 100 ms), about 10.5 MB/s; the floor leaves room for
// a loaded machine and stands well above the 1 MB/s of a connection whose reports came late.
TEST_F(Rudp2SocketTest, OpenWindowCarriesSeveralMegabytesASecond) {
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptOne();
    ASSERT_TRUE(pServer);
    constexpr size_t kOpening = 20000000;
    constexpr size_t kTimed = 20000000;
    const std::vector<uint8_t> data = Pattern(kOpening + kTimed, 11);
    std::thread writer([&] { EXPECT_TRUE(WriteAll(pClient.Get(), data.data(), data.size(), 120000)); });
    std::vector<uint8_t> got(data.size());
    const bool bOpened = ReadAll(pServer.Get(), got.data(), kOpening, 120000);
    const auto tStart = Clock::now();
    const bool bRest = bOpened && ReadAll(pServer.Get(), got.data() + kOpening, kTimed, 60000);
    const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
    writer.join();
    ASSERT_TRUE(bOpened);
    ASSERT_TRUE(bRest);
    EXPECT_TRUE(got == data);
    const double dRate = double(kTimed) / dSeconds;
    RecordProperty("open_window_bytes_per_second", int(dRate));
    std::printf("open window: %.2f MB/s\n", dRate / 1e6);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // A sanitizer slows every step many times: there the transfer is checked, not its rate.
    EXPECT_GE(dRate, 3e6) << dSeconds << " s for the last 20 MB";
#endif
}

// A further address that joined a connection id leaves the address map with the connection, so
// that endpoint is not bound to a dead connection for good.
TEST_F(Rudp2SocketTest, FurtherAddressesLeaveWithTheirConnection) {
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    ASSERT_TRUE(AcceptOne());
    ASSERT_EQ(2, Impl(m_pListener.Get())->GetConnectionCount());
    TRef<IInetSocket> pRaw = RawUdp(m_nPort);
    ASSERT_TRUE(pRaw);
    const std::vector<uint8_t> invite = InviteBytes(Impl(pClient.Get())->GetConnectionId());
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pRaw->Write(invite.data(), int32_t(invite.size()), &nWritten));
    ASSERT_TRUE(WaitUntil([&] { return Impl(m_pListener.Get())->GetConnectionCount() == 3; }));
    (void)pClient->Close();  // its FIN ends the connection on the listener
    EXPECT_TRUE(WaitUntil([&] { return Impl(m_pListener.Get())->GetConnectionCount() == 0; }, 5000));
}

// A client's two sockets never share a port with another socket of the process: reusable UDP
// sockets held elsewhere (as other clients, relays or resolvers hold them) leave their ports to
// themselves, and every client connects and hears its own acknowledgements on both channels.
TEST_F(Rudp2SocketTest, ClientPortsAreNeverSharedWithHeldSockets) {
    std::vector<TRef<IInetSocket>> held;
    std::vector<int32_t> heldPorts;
    for (int32_t i = 0; i < 800; ++i) {
        TRef<IInetSocket> p = NewSocket();
        if (!p || p->Connect(0, 0, ESockType_Datagram, 0) != XRES_OK) break;  // a low descriptor limit: fewer
        int32_t nPort = 0;
        (void)p->GetAddress(nullptr, &nPort, nullptr);
        heldPorts.push_back(nPort);
        held.push_back(p);
    }
    ASSERT_GE(held.size(), 200u);
    std::sort(heldPorts.begin(), heldPorts.end());
    for (int32_t i = 0; i < 30; ++i) {
        TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
        ASSERT_TRUE(pClient) << "client " << i;
        int32_t nPort0 = 0, nPort1 = 0;
        Impl(pClient.Get())->GetLocalPorts(&nPort0, &nPort1);
        EXPECT_FALSE(std::binary_search(heldPorts.begin(), heldPorts.end(), nPort0)) << "client " << i << " port " << nPort0;
        EXPECT_FALSE(std::binary_search(heldPorts.begin(), heldPorts.end(), nPort1)) << "client " << i << " port " << nPort1;
        ASSERT_TRUE(AcceptOne());
    }
    for (TRef<IInetSocket>& p : held) (void)p->Close();
}

// A UDP socket bound to nPort on loopback that sends to nTo; null when the port is taken.
TRef<IInetSocket> BoundUdp(int32_t nPort, int32_t nTo) {
    TRef<IInetSocket> p = NewSocket();
    if (!p || p->Connect(0, nPort, ESockType_DatagramBind, uint16_t(nPort)) != XRES_OK) return nullptr;
    (void)p->Connect(kLoopback, nTo, ESockType_ChangeRemote, uint16_t(nPort));
    return p;
}

// A client whose attempt died half-way leaves a connection that heard one channel. A new client
// that gets that port again (for the same channel, or for the other one) is not captured by it:
// its invites make its own connection, it connects, and the abandoned one goes.
TEST_F(Rudp2SocketTest, ReusedPortOfAnAbandonedAttemptServesTheNewClient) {
    for (const bool bSameChannel : {true, false}) {
        SCOPED_TRACE(bSameChannel ? "same channel" : "other channel");
        // The old attempt's channel-0 port is the new client's channel-0 port, or its channel-1 port.
        int32_t nBase = 0;
        TRef<IInetSocket> pOld;
        for (int32_t nTry = 0; nTry < 50 && !pOld; ++nTry) {
            nBase = NextCandidatePortPair();
            TRef<IInetSocket> pOther = BoundUdp(bSameChannel ? nBase + 1 : nBase, m_nPort);  // both free?
            if (!pOther) continue;
            (void)pOther->Close();
            pOld = BoundUdp(bSameChannel ? nBase : nBase + 1, m_nPort);
        }
        ASSERT_TRUE(pOld);
        const int32_t nBefore = Impl(m_pListener.Get())->GetConnectionCount();
        const std::vector<uint8_t> invite = InviteBytes(0x5151515151515151ull + (bSameChannel ? 1 : 0));
        int32_t nWritten = 0;
        ASSERT_EQ(XRES_OK, pOld->Write(invite.data(), int32_t(invite.size()), &nWritten));
        ASSERT_TRUE(WaitUntil([&] { return Impl(m_pListener.Get())->GetConnectionCount() == nBefore + 1; }));
        (void)pOld->Close();
        pOld = nullptr;

        TRef<IOrlimRUDPSocket2> pClient = NewRudp2();
        ASSERT_TRUE(pClient);
        (void)pClient->SetTimeout(4000);
        // The old socket's descriptor is closed a little later than Close: bind again until it is.
        int32_t nConnect = XRES_BINDFAILED;
        ASSERT_TRUE(WaitUntil([&] {
            nConnect = pClient->Connect(kLoopback, m_nPort, ESockType_Stream, uint16_t(nBase));
            return nConnect != XRES_BINDFAILED;
        }));
        ASSERT_EQ(XRES_OK, nConnect);
        m_Clients.push_back(pClient);
        ASSERT_TRUE(AcceptOne());
        if (bSameChannel) {
            // Its endpoint was taken over: the abandoned connection left with it.
            EXPECT_TRUE(WaitUntil([&] { return Impl(m_pListener.Get())->GetConnectionCount() == nBefore + 2; }));
        } else {
            EXPECT_EQ(nBefore + 3, Impl(m_pListener.Get())->GetConnectionCount());
        }
        EXPECT_EQ(0, Impl(m_pListener.Get())->GetAcceptQueueLength());
    }
}

// Connection ids come from the operating system's random source: no two alike, no zero.
// The status history (one line per report a connection reads) is grown as lines come rather than
// made whole (300 lines, about 14 KB) with every connection: after a transfer it holds the lines of
// the reports read, and no more than 300.
TEST_F(Rudp2SocketTest, StatusHistoryHoldsTheReportsRead) {
    TRef<IOrlimRUDPSocket2> pClient = ConnectClient(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptOne();
    ASSERT_TRUE(pServer);
    const std::vector<uint8_t> data = Pattern(200000, 7);
    ASSERT_TRUE(WriteAll(pServer.Get(), data.data(), data.size()));
    std::vector<uint8_t> got(data.size());
    ASSERT_TRUE(ReadAll(pClient.Get(), got.data(), got.size()));
    TRef<IWideString> pText;
    QueryAs<IOrlimRUDPSocket2>(pServer.Get())->GetStatusText(pText.Receive());
    ASSERT_TRUE(pText);
    int32_t nLines = 0, nTabs = 0;
    for (int32_t i = 0; i < pText->m_nLength; ++i) {
        if (pText->m_pChars[i] == u'\t') ++nTabs;
        if (pText->m_pChars[i] == u'\n') {
            nLines += nTabs == 9 ? 1 : 0;  // a history line has ten tab-separated numbers
            nTabs = 0;
        }
    }
    EXPECT_GT(nLines, 0);
    EXPECT_LE(nLines, 300);
}

TEST(Rudp2ConnectionId, IdsAreRandomAndNotZero) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 64; ++i) ids.push_back(COrlimRUDPSocket2::MakeRUDPConnectionId());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
    EXPECT_NE(0u, ids.front());
}

}  // namespace

namespace {

// Reads pStream until it reports the end (or an error, or nMs pass); the bytes read, and the
// result that ended the reading in *pnLast.
std::vector<uint8_t> ReadToTheEnd(ISocketStream* pStream, int32_t* pnLast, int32_t nMs = 120000) {
    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(65536);
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nMs);
    *pnLast = XRES_OK;
    while (Clock::now() < tEnd) {
        int32_t nGot = 0;
        *pnLast = pStream->Read(buffer.data(), int32_t(buffer.size()), &nGot);
        if (nGot > 0) got.insert(got.end(), buffer.begin(), buffer.begin() + nGot);
        if (nGot <= 0 && *pnLast < 0 && *pnLast != XRES_WOULDBLOCK && *pnLast != XRES_TIMEOUT) break;
    }
    return got;
}

}  // namespace

// A side that closes right after its last write loses nothing: what is still queued or not yet
// acknowledged goes (and is resent) before the FIN, and the reader, through a socket stream, gets
// every byte and then the end of the stream.
TEST_F(Rudp2SocketTest, ACloseRightAfterTheLastWriteLosesNothing) {
    struct SCase {
        const char* szWhat;
        int32_t nLossPerMille;  // 0: no relay
        size_t nBytes;
    };
    const SCase kCases[] = {{"clean, 100 KB", 0, 100000},
                            {"clean, 2 MB", 0, 2000000},
                            {"2 % loss, 100 KB", 20, 100000},
                            {"2 % loss, 2 MB", 20, 2000000}};
    uint32_t nSeed = 40;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CRudp2Relay relay;
        int32_t nPort = m_nPort;
        if (c.nLossPerMille > 0) {
            ASSERT_TRUE(relay.Start(m_nPort, c.nLossPerMille, ++nSeed));
            nPort = relay.GetPort();
        }
        TRef<IOrlimRUDPSocket2> pClient = ConnectClient(nPort);
        ASSERT_TRUE(pClient);
        TRef<IInetSocket> pServer = AcceptOne();
        ASSERT_TRUE(pServer);
        TRef<ISocketStream> pOut, pIn;
        ASSERT_TRUE(CreateInstanceById(pOut) && CreateInstanceById(pIn));
        ASSERT_EQ(XRES_OK, pOut->AttachSocket(pServer.Get()));
        ASSERT_EQ(XRES_OK, pIn->AttachSocket(pClient.Get()));
        const std::vector<uint8_t> sent = Pattern(c.nBytes, ++nSeed);
        std::atomic<int32_t> nWriteResult{XRES_FAIL};
        std::thread writer([&] {
            nWriteResult = pOut->WriteAll(sent.data(), int32_t(sent.size()), 60000, 16000, nullptr);
            (void)pServer->Close();
        });
        int32_t nLast = XRES_OK;
        const std::vector<uint8_t> got = ReadToTheEnd(pIn.Get(), &nLast);
        writer.join();
        EXPECT_EQ(XRES_OK, nWriteResult.load());
        EXPECT_EQ(XRES_ENDOFSTREAM, nLast);
        EXPECT_EQ(sent.size(), got.size());
        EXPECT_TRUE(got == sent);
        (void)pClient->Close();
        relay.Stop();
    }
}

// Many connections share one slow link (2 MB/s, a 50 ms queue that drops what does not fit, as a
// busy path or a full receive buffer does). Every stream arrives whole, and the link drops little of
// what is sent: a connection slows down when it loses, and does not resend what its peer holds. A
// window that followed its own send rate whatever was lost, with resends of fragments a size-cut
// report could not name, kept the link overfull: about a quarter of all datagrams were dropped,
// and the streams took twice as long as the link needs.
TEST_F(Rudp2SocketTest, ManyConnectionsOnOneSlowLinkLoseLittleAndArriveWhole) {
    constexpr int kConnections = 30;
    constexpr size_t kBytes = 1000000;
    ASSERT_TRUE(m_Relay.Start(m_nPort));
    m_Relay.SetLink(2000000, 50);
    std::vector<TRef<IOrlimRUDPSocket2>> clients;
    std::vector<TRef<IInetSocket>> servers;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(ConnectClient(m_Relay.GetPort()));
        ASSERT_TRUE(clients.back());
        servers.push_back(AcceptOne());
        ASSERT_TRUE(servers.back());
    }
    const std::vector<uint8_t> data = Pattern(kBytes, 13);
    std::vector<std::thread> threads;
    std::vector<int> whole(kConnections, 0);
    std::vector<int> written(kConnections, 0);
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] { written[i] = WriteAll(servers[i].Get(), data.data(), data.size(), 150000); });
        threads.emplace_back([&, i] {
            std::vector<uint8_t> got(data.size());
            whole[i] = ReadAll(clients[i].Get(), got.data(), got.size(), 150000) && got == data;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kConnections, std::count(written.begin(), written.end(), 1));
    EXPECT_EQ(kConnections, std::count(whole.begin(), whole.end(), 1));
    // Where a stream fell short, how each end saw its connection (the start of its status).
    auto Status = [](IObject* pSocket) {
        std::string text;
        TRef<IWideString> pText;
        if (IOrlimRUDPSocket2* p = QueryAs<IOrlimRUDPSocket2>(pSocket)) p->GetStatusText(pText.Receive());
        int32_t nLines = 0;
        for (int32_t i = 0; pText && i < pText->m_nLength && nLines < 12; ++i) {
            const char16_t ch = pText->m_pChars[i];
            text += ch < 0x80 ? char(ch) : '?';
            if (ch == u'\n') ++nLines;
        }
        return text;
    };
    for (int i = 0; i < kConnections; ++i) {
        if (written[i] && whole[i]) continue;
        ADD_FAILURE() << "connection " << i << (written[i] ? "" : " not written whole") << (whole[i] ? "" : " not read whole")
                      << "\nthe writer's end:\n" << Status(servers[i].Get()) << "\nthe reader's end:\n" << Status(clients[i].Get());
    }
    const int64_t nDropped = m_Relay.GetLinkDrops();
    const int64_t nForwarded = m_Relay.GetForwarded();
    RecordProperty("link_drops", int(nDropped));
    EXPECT_LT(nDropped * 100, nForwarded * 12) << nDropped << " of " << nDropped + nForwarded << " datagrams dropped";
    for (TRef<IOrlimRUDPSocket2>& p : clients) (void)p->Close();
    for (TRef<IInetSocket>& p : servers) (void)p->Close();
}

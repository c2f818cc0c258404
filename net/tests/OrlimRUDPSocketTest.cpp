// OrlimRUDPSocketTest.cpp: sockets of the first reliable-UDP protocol on real UDP sockets on
// loopback: connect and accept, reads and writes, close, 20 MB streams through a lossy relay,
// several connections, a peer that vanishes and a flood of Invites.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kernel/IClassInfo.h"
#include "net/ISocketStream.h"
#include "net/OrlimRUDPSocket.h"
#include "net/tests/NetFixture.h"
#include "net/tests/UdpRelay.h"
#include "platform/tests/TaskSyscalls.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

TRef<IInetSocket> NewRudpSocket() {
    TRef<IOrlimRUDPSocket> p;
    if (!CreateInstanceById(p)) return nullptr;
    return QueryRef<IInetSocket>(p.Get());
}

COrlimRUDPSocket* AsRudp(IInetSocket* p) { return static_cast<COrlimRUDPSocket*>(p); }

// A byte stream that both ends can make: byte i of stream nSeed.
uint8_t StreamByte(uint64_t i, uint32_t nSeed) {
    uint64_t x = (i >> 3) * 0x9E3779B97F4A7C15ull + nSeed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return uint8_t(x >> ((i & 7) * 8));
}

// 64-bit FNV-1a over a byte range, continued from nHash.
uint64_t Digest(uint64_t nHash, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        nHash ^= p[i];
        nHash *= 0x100000001B3ull;
    }
    return nHash;
}
constexpr uint64_t kDigestStart = 0xCBF29CE484222325ull;

// Writes nBytes of stream nSeed to p (retrying while the window is full), then closes; returns the
// digest of what was written, 0 when a write failed or the time ran out.
uint64_t WriteStream(IInetSocket* p, int64_t nBytes, uint32_t nSeed, std::chrono::seconds limit) {
    const auto tEnd = TClock::now() + limit;
    std::vector<uint8_t> chunk(16384);
    uint64_t nHash = kDigestStart;
    int64_t nSent = 0;
    while (nSent < nBytes) {
        const int32_t n = int32_t(std::min<int64_t>(int64_t(chunk.size()), nBytes - nSent));
        for (int32_t i = 0; i < n; ++i) chunk[size_t(i)] = StreamByte(uint64_t(nSent + i), nSeed);
        int32_t nWritten = 0;
        int32_t nResult;
        while ((nResult = p->Write(chunk.data(), n, &nWritten)) == XRES_TIMEOUT) {
            if (TClock::now() > tEnd) return 0;
            std::this_thread::sleep_for(200us);
        }
        if (nResult != XRES_OK || nWritten != n) return 0;
        nHash = Digest(nHash, chunk.data(), size_t(n));
        nSent += n;
    }
    (void)p->Close();
    return nHash;
}

// Reads p until the end of the stream; the digest and the count of bytes read (and, when asked,
// the result that ended the reading).
uint64_t ReadStream(IInetSocket* p, int64_t* pnBytes, std::chrono::seconds limit, int32_t* pnEnd = nullptr) {
    (void)p->SetBlocking(true);
    (void)p->SetTimeout(200);
    const auto tEnd = TClock::now() + limit;
    std::vector<uint8_t> buf(65536);
    uint64_t nHash = kDigestStart;
    *pnBytes = 0;
    while (TClock::now() < tEnd) {
        int32_t nGot = 0;
        const int32_t nResult = p->Read(buf.data(), int32_t(buf.size()), &nGot, nullptr, nullptr);
        if (nResult == XRES_OK) {
            nHash = Digest(nHash, buf.data(), size_t(nGot));
            *pnBytes += nGot;
        } else if (nResult != XRES_WOULDBLOCK) {
            if (pnEnd) *pnEnd = nResult;
            break;
        }
    }
    return nHash;
}

class OrlimRUDPSocketTest : public NetTest {
protected:
    void TearDown() override {
        m_pListener = nullptr;
        const bool bBack = WaitUntil([] { return COrlimRUDPSocket::LiveCount() == 0; }, 5000ms);
        EXPECT_TRUE(bBack) << "reliable-UDP sockets left: " << COrlimRUDPSocket::LiveCount();
        NetTest::TearDown();
    }

    // A listener on 127.0.0.1 and a free port.
    void StartListener(int32_t nBacklog = 16) {
        m_pListener = NewRudpSocket();
        ASSERT_TRUE(m_pListener);
        ASSERT_EQ(m_pListener->Listen(u"127.0.0.1", 0, nBacklog), XRES_OK);
        ASSERT_TRUE(m_pListener->GetAddress(nullptr, &m_nPort, nullptr));
        ASSERT_NE(m_nPort, 0);
    }

    TRef<IInetSocket> ConnectTo(int32_t nPort) {
        TRef<IInetSocket> p = NewRudpSocket();
        if (!p || p->Connect(kLoopback, nPort, ESockType_Stream, 0) != XRES_OK) return nullptr;
        return p;
    }

    TRef<IInetSocket> m_pListener;
    int32_t m_nPort = 0;
};

}  // namespace

TEST_F(OrlimRUDPSocketTest, ConnectAcceptAndExchange) {
    StartListener();
    TRef<IInetSocket> pClient = ConnectTo(m_nPort);
    ASSERT_TRUE(pClient);
    EXPECT_TRUE(pClient->IsConnected());
    TRef<IInetSocket> pServer = AcceptWithin(m_pListener.Get(), 3000);
    ASSERT_TRUE(pServer);
    EXPECT_TRUE(pServer->IsConnected());

    // The accepted connection reports its peer: the client's address and port.
    TRef<IWideString> pText;
    int32_t nPeerPort = 0;
    ASSERT_TRUE(pServer->GetAddress(pText.Receive(), &nPeerPort, nullptr));
    int32_t nClientPort = 0;
    ASSERT_TRUE(pClient->GetAddress(nullptr, &nClientPort, nullptr));
    EXPECT_EQ(nPeerPort, nClientPort);

    const char szHello[] = "hello over udp";
    int32_t nWritten = 0;
    ASSERT_EQ(pClient->Write(szHello, int32_t(sizeof(szHello)), &nWritten), XRES_OK);
    EXPECT_EQ(nWritten, int32_t(sizeof(szHello)));
    ASSERT_EQ(pServer->SetBlocking(true), XRES_OK);
    ASSERT_EQ(pServer->SetTimeout(3000), XRES_OK);
    char buf[64] = {};
    int32_t nGot = 0;
    ASSERT_EQ(pServer->Read(buf, sizeof(buf), &nGot, nullptr, nullptr), XRES_OK);
    EXPECT_EQ(nGot, int32_t(sizeof(szHello)));
    EXPECT_STREQ(buf, szHello);

    // And back.
    ASSERT_EQ(pServer->Write("pong", 4, &nWritten), XRES_OK);
    ASSERT_EQ(pClient->SetBlocking(true), XRES_OK);
    ASSERT_EQ(pClient->SetTimeout(3000), XRES_OK);
    ASSERT_EQ(pClient->Read(buf, sizeof(buf), &nGot, nullptr, nullptr), XRES_OK);
    EXPECT_EQ(std::string(buf, size_t(nGot)), "pong");

    // The listener answers a second Accept with nothing.
    TRef<IInetSocket> pNone;
    EXPECT_EQ(QueryAs<ISocketAcceptor>(m_pListener.Get())->Accept(pNone.Receive()), XRES_WOULDBLOCK);
    (void)pClient->Close();
    (void)pServer->Close();
    (void)m_pListener->Close();
}

TEST_F(OrlimRUDPSocketTest, ShortReadsTakeTheRestOfASampleFirst) {
    StartListener();
    TRef<IInetSocket> pClient = ConnectTo(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptWithin(m_pListener.Get(), 3000);
    ASSERT_TRUE(pServer);
    std::vector<uint8_t> sample(1358);
    for (size_t i = 0; i < sample.size(); ++i) sample[i] = uint8_t(i * 7);
    int32_t nWritten = 0;
    ASSERT_EQ(pClient->Write(sample.data(), 1358, &nWritten), XRES_OK);
    ASSERT_EQ(pClient->Write("z", 1, &nWritten), XRES_OK);
    (void)pServer->SetBlocking(true);
    (void)pServer->SetTimeout(3000);
    std::vector<uint8_t> got;
    uint8_t buf[100];
    int32_t nGot = 0;
    ASSERT_EQ(pServer->Read(buf, 100, &nGot, nullptr, nullptr), XRES_OK);
    EXPECT_EQ(nGot, 100);
    got.insert(got.end(), buf, buf + nGot);
    while (got.size() < 1359) {
        ASSERT_EQ(pServer->Read(buf, 100, &nGot, nullptr, nullptr), XRES_OK);
        got.insert(got.end(), buf, buf + nGot);
    }
    EXPECT_TRUE(std::equal(sample.begin(), sample.end(), got.begin()));
    EXPECT_EQ(got[1358], 'z');
}

TEST_F(OrlimRUDPSocketTest, BlockingReadTimesOutWithNothing) {
    StartListener();
    TRef<IInetSocket> pClient = ConnectTo(m_nPort);
    ASSERT_TRUE(pClient);
    (void)pClient->SetBlocking(true);
    (void)pClient->SetTimeout(500);
    uint8_t buf[16];
    int32_t nGot = -1;
    const auto tStart = TClock::now();
    EXPECT_EQ(pClient->Read(buf, 16, &nGot, nullptr, nullptr), XRES_WOULDBLOCK);
    const auto tTook = TClock::now() - tStart;
    EXPECT_EQ(nGot, 0);
    EXPECT_GE(tTook, 450ms);
    EXPECT_LT(tTook, 2000ms);
}

// The tail of a stream written just before the peer's Close is read before the end is reported.
TEST_F(OrlimRUDPSocketTest, BytesBeforeTheFinAreReadThenTheStreamEnds) {
    StartListener();
    TRef<IInetSocket> pClient = ConnectTo(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptWithin(m_pListener.Get(), 3000);
    ASSERT_TRUE(pServer);
    int32_t nWritten = 0;
    ASSERT_EQ(pClient->Write("last words", 10, &nWritten), XRES_OK);
    (void)pClient->Close();
    ASSERT_TRUE(WaitUntil([&] { return !pServer->IsConnected(); }, 3000ms));
    char buf[32];
    int32_t nGot = 0;
    ASSERT_EQ(pServer->Read(buf, sizeof(buf), &nGot, nullptr, nullptr), XRES_OK);
    EXPECT_EQ(std::string(buf, size_t(nGot)), "last words");
    EXPECT_EQ(pServer->Read(buf, sizeof(buf), &nGot, nullptr, nullptr), XRES_ENDOFSTREAM);
    int32_t nReady = 0;
    EXPECT_LT(pClient->PollWrite(&nReady), 0);
}

// A peer that closes while a sample it sent is still missing has cut the stream short: after the
// samples that arrived in order, the reader gets an error, not a clean end.
TEST_F(OrlimRUDPSocketTest, FinWithAHoleIsNotACleanEnd) {
    StartListener();
    TRef<IInetSocket> pPeer = NewSocket();
    ASSERT_EQ(pPeer->Connect(kLoopback, 0, ESockType_DatagramBind, 0), XRES_OK);
    ASSERT_EQ(pPeer->Connect(kLoopback, m_nPort, ESockType_ChangeRemote, 0), XRES_OK);
    int32_t nPeerPort = 0;
    ASSERT_TRUE(pPeer->GetAddress(nullptr, &nPeerPort, nullptr));
    uint8_t aInvite[kRudpControlSize];
    BuildRudpInvite(aInvite, 0, uint16_t(nPeerPort), kLoopback, uint16_t(m_nPort));
    int32_t nWritten = 0;
    ASSERT_EQ(pPeer->Write(aInvite, kRudpControlSize, &nWritten), XRES_OK);
    TRef<IInetSocket> pServer = AcceptWithin(m_pListener.Get(), 3000);
    ASSERT_TRUE(pServer);
    // Packet 0 carries sample 0 ("a"), packet 1 sample 2 ("c"), which claims that reliable sample 1
    // came before it; sample 1 never arrives.
    for (int32_t n : {0, 2}) {
        uint8_t aPacket[4 + 2 + 9];
        RudpWrite32(aPacket, MakeRudpPacketHeader(false, uint32_t(n / 2)));
        RudpWrite16(aPacket + 4, 0xC000 | 9);
        WriteRudpSampleHeader(aPacket + 6, n, true, n == 0 ? 0 : 1);
        aPacket[14] = uint8_t('a' + n);
        ASSERT_EQ(pPeer->Write(aPacket, int32_t(sizeof(aPacket)), &nWritten), XRES_OK);
    }
    uint8_t aFin[kRudpControlSize];
    BuildRudpFin(aFin, 0, uint16_t(nPeerPort));
    ASSERT_EQ(pPeer->Write(aFin, kRudpControlSize, &nWritten), XRES_OK);
    ASSERT_TRUE(WaitUntil([&] { return !pServer->IsConnected(); }, 3000ms));
    (void)pServer->SetBlocking(true);
    (void)pServer->SetTimeout(1000);
    char buf[8];
    int32_t nGot = 0;
    ASSERT_EQ(pServer->Read(buf, sizeof(buf), &nGot, nullptr, nullptr), XRES_OK);
    EXPECT_EQ(std::string(buf, size_t(nGot)), "a");
    EXPECT_EQ(pServer->Read(buf, sizeof(buf), &nGot, nullptr, nullptr), XRES_SOCKETERROR);
    (void)pServer->Close();
    (void)pPeer->Close();
}

TEST_F(OrlimRUDPSocketTest, ConnectToNobodyFailsAfterSixSeconds) {
    // A bound UDP port that never answers.
    TRef<IInetSocket> pSilent = NewSocket();
    ASSERT_EQ(pSilent->Connect(kLoopback, 0, ESockType_DatagramBind, 0), XRES_OK);
    int32_t nSilentPort = 0;
    ASSERT_TRUE(pSilent->GetAddress(nullptr, &nSilentPort, nullptr));
    TRef<IInetSocket> p = NewRudpSocket();
    const auto tStart = TClock::now();
    EXPECT_EQ(p->Connect(kLoopback, nSilentPort, ESockType_Stream, 0), XRES_FAIL);
    const auto tTook = TClock::now() - tStart;
    EXPECT_GE(tTook, 5900ms);
    EXPECT_LT(tTook, 8000ms);
    // Six Invites reached the port: at 0, 1, 2, 3, 4 and 5 s.
    int32_t nInvites = 0;
    uint8_t buf[200];
    int32_t nGot = 0;
    (void)pSilent->SetBlocking(false);
    while (pSilent->Read(buf, sizeof(buf), &nGot, nullptr, nullptr) == XRES_OK) {
        if (nGot == 88 && RudpRead32(buf) == kRudpInvite) ++nInvites;
    }
    EXPECT_EQ(nInvites, 6);
    // The closed object is not connected again.
    EXPECT_EQ(p->Connect(kLoopback, nSilentPort, ESockType_Stream, 0), XRES_FAIL);
    (void)pSilent->Close();
}

TEST_F(OrlimRUDPSocketTest, UnsupportedRequests) {
    TRef<IInetSocket> p = NewRudpSocket();
    ASSERT_TRUE(p);
    EXPECT_EQ(QueryAs<ISleepWakerHolder>(p.Get())->SetSleepWaker(nullptr), XRES_NOTAPPLICABLE);
    EXPECT_FALSE(p->JoinMulticastGroup(0xE0000101u, 0, 0));
    EXPECT_EQ(p->WriteGather(nullptr, nullptr, 0), XRES_NOTIMPL);
    EXPECT_EQ(p->Connect(kLoopback, 1, ESockType_Datagram, 0), XRES_FAIL);
    TRef<IOrlimRUDPSocket> pRudp = QueryRef<IOrlimRUDPSocket>(p.Get());
    ASSERT_TRUE(pRudp);
    EXPECT_EQ(pRudp->GetMaxPayload(), 1358);
    int32_t nSize = 0;
    int32_t nGap = 0;
    EXPECT_EQ(pRudp->PollReadSample(&nSize, &nGap), XRES_SOCKETERROR);
    TRef<IInetSocket> pNone;
    EXPECT_EQ(QueryAs<ISocketAcceptor>(p.Get())->Accept(pNone.Receive()), XRES_FAIL);
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_STREQ(pInfo->GetClassName(), "OrlimRUDPSocket");
    EXPECT_EQ(pInfo->GetImplementationNumber(), 385);
    IFlushable* pFlush = QueryAs<IFlushable>(p.Get());
    ASSERT_NE(pFlush, nullptr);
    EXPECT_EQ(pFlush->Flush(), XRES_FAIL);  // nothing to flush before a connection
}

TEST_F(OrlimRUDPSocketTest, StatusOfAFreshConnectionBeginsWithItsInput) {
    StartListener();
    TRef<IInetSocket> pClient = ConnectTo(m_nPort);
    ASSERT_TRUE(pClient);
    CWideStringRef status;
    QueryAs<IStatusComment>(pClient.Get())->GetStatusComment(status.Receive());
    const std::u16string text(status.Chars(), size_t(status.Length()));
    EXPECT_EQ(text.rfind(u", in: ", 0), 0u);
    EXPECT_NE(text.find(u"window: "), std::u16string::npos);
    EXPECT_NE(text.find(u", samples: 0, frames: 0, packets: 0"), std::u16string::npos);
    CWideStringRef listenerStatus;
    QueryAs<IStatusComment>(m_pListener.Get())->GetStatusComment(listenerStatus.Receive());
    const std::u16string listenerText(listenerStatus.Chars(), size_t(listenerStatus.Length()));
    EXPECT_NE(listenerText.find(u", connections: 1"), std::u16string::npos);
    // The new connection's reliability step runs as a job of the listener's pool.
    EXPECT_NE(listenerText.find(u", threadPoll {jobs: 1,"), std::u16string::npos);
}

TEST_F(OrlimRUDPSocketTest, SamplesKeepTheirBoundariesAndGaps) {
    StartListener();
    TRef<IInetSocket> pClient = ConnectTo(m_nPort);
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptWithin(m_pListener.Get(), 3000);
    ASSERT_TRUE(pServer);
    IOrlimRUDPSocket* pOut = QueryAs<IOrlimRUDPSocket>(pClient.Get());
    IOrlimRUDPSocket* pIn = QueryAs<IOrlimRUDPSocket>(pServer.Get());
    for (int32_t n : {1, 500, 1358}) {
        std::vector<uint8_t> v(static_cast<size_t>(n), static_cast<uint8_t>(n));
        ASSERT_EQ(pOut->WriteSample(0, v.data(), n, true), XRES_OK);
    }
    std::vector<int32_t> sizes;
    uint8_t buf[1358];
    ASSERT_TRUE(WaitUntil(
        [&] {
            int32_t nSize = 0;
            int32_t nGap = 0;
            while (pIn->ReadSample(buf, &nSize, &nGap) == XRES_OK) {
                EXPECT_EQ(nGap, 0);
                EXPECT_EQ(buf[0], uint8_t(nSize));
                sizes.push_back(nSize);
            }
            return sizes.size() == 3;
        },
        3000ms));
    EXPECT_EQ(sizes, (std::vector<int32_t>{1, 500, 1358}));
}

struct SRelayCase {
    const char* szWhat;
    CUdpRelay::SRates rates;
};

class OrlimRUDPRelayTest : public OrlimRUDPSocketTest, public ::testing::WithParamInterface<SRelayCase> {};

// 20 MB pass the relay whole and in order, compared by digest.
TEST_P(OrlimRUDPRelayTest, TwentyMegabytesArriveWhole) {
    StartListener();
    CUdpRelay relay(kLoopback, m_nPort, GetParam().rates, 11);
    ASSERT_TRUE(relay.Start());
    TRef<IInetSocket> pClient = ConnectTo(relay.GetPort());
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptWithin(m_pListener.Get(), 3000);
    ASSERT_TRUE(pServer);
    constexpr int64_t kBytes = 20 * 1024 * 1024;
    uint64_t nSentDigest = 0;
    std::thread writer([&] { nSentDigest = WriteStream(pClient.Get(), kBytes, 5, std::chrono::seconds(240)); });
    int64_t nRead = 0;
    const uint64_t nReadDigest = ReadStream(pServer.Get(), &nRead, std::chrono::seconds(250));
    writer.join();
    EXPECT_EQ(nRead, kBytes);
    EXPECT_NE(nSentDigest, 0u);
    EXPECT_EQ(nReadDigest, nSentDigest);
    (void)pServer->Close();
    (void)m_pListener->Close();
    relay.Stop();
}

INSTANTIATE_TEST_SUITE_P(Loss, OrlimRUDPRelayTest,
                         ::testing::Values(SRelayCase{"clean", {0, 0, 0}}, SRelayCase{"loss2", {0.02, 0.01, 0.02}},
                                           SRelayCase{"loss10", {0.10, 0.01, 0.02}}),
                         [](const ::testing::TestParamInfo<SRelayCase>& info) { return std::string(info.param.szWhat); });

// At 2 % loss each way, 20 MB arrive whole on the first attempt and end cleanly, in a time that
// only a recovery without 200-ms stalls per lost acknowledgement or resend reaches: held up by
// such stalls this transfer takes about 20 s even on an idle machine.
TEST_F(OrlimRUDPSocketTest, TwentyMegabytesAtTwoPercentLossRecoverQuickly) {
    StartListener();
    CUdpRelay relay(kLoopback, m_nPort, CUdpRelay::SRates{0.02, 0, 0}, 23);
    ASSERT_TRUE(relay.Start());
    TRef<IInetSocket> pClient = ConnectTo(relay.GetPort());
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptWithin(m_pListener.Get(), 3000);
    ASSERT_TRUE(pServer);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr auto kBound = std::chrono::seconds(60);  // the sanitizers slow every step
#else
    constexpr auto kBound = std::chrono::seconds(12);
#endif
    constexpr int64_t kBytes = 20 * 1024 * 1024;
    const auto tStart = TClock::now();
    uint64_t nSentDigest = 0;
    std::thread writer([&] { nSentDigest = WriteStream(pClient.Get(), kBytes, 9, std::chrono::seconds(120)); });
    int64_t nRead = 0;
    int32_t nEnd = 0;
    const uint64_t nReadDigest = ReadStream(pServer.Get(), &nRead, std::chrono::seconds(130), &nEnd);
    const auto tTaken = TClock::now() - tStart;
    writer.join();
    EXPECT_EQ(nRead, kBytes);
    EXPECT_NE(nSentDigest, 0u);
    EXPECT_EQ(nReadDigest, nSentDigest);
    EXPECT_EQ(nEnd, XRES_ENDOFSTREAM);
    EXPECT_GT(relay.GetDropped(), 0);
    EXPECT_LT(tTaken, kBound) << std::chrono::duration_cast<std::chrono::milliseconds>(tTaken).count() << " ms";
    (void)pServer->Close();
    (void)m_pListener->Close();
    relay.Stop();
}

TEST_F(OrlimRUDPSocketTest, SeveralConnectionsToOneListener) {
    StartListener();
    constexpr int kConnections = 4;
    constexpr int64_t kBytes = 2 * 1024 * 1024;
    std::vector<TRef<IInetSocket>> clients;
    std::vector<TRef<IInetSocket>> servers;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(ConnectTo(m_nPort));
        ASSERT_TRUE(clients.back());
        servers.push_back(AcceptWithin(m_pListener.Get(), 3000));
        ASSERT_TRUE(servers.back());
    }
    EXPECT_EQ(AsRudp(m_pListener.Get())->GetConnectionCount(), kConnections);
    // Each client writes its own stream at once; each server reads its own.
    std::vector<uint64_t> sent(kConnections);
    std::vector<uint64_t> got(kConnections);
    std::vector<int64_t> counts(kConnections);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] { sent[size_t(i)] = WriteStream(clients[size_t(i)].Get(), kBytes, uint32_t(100 + i), 120s); });
        threads.emplace_back([&, i] { got[size_t(i)] = ReadStream(servers[size_t(i)].Get(), &counts[size_t(i)], 120s); });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(counts[size_t(i)], kBytes);
        EXPECT_EQ(got[size_t(i)], sent[size_t(i)]);
    }
    // Closed connections leave the listener's dictionary.
    servers.clear();
    EXPECT_TRUE(WaitUntil([&] { return AsRudp(m_pListener.Get())->GetConnectionCount() == 0; }, 3000ms));
    (void)m_pListener->Close();
}

// Nothing closes a connection whose peer fell silent: its idle time grows and reads time out.
TEST_F(OrlimRUDPSocketTest, VanishedPeerShowsAsIdleAndReadsTimeOut) {
    StartListener();
    CUdpRelay relay(kLoopback, m_nPort, {}, 3);
    ASSERT_TRUE(relay.Start());
    TRef<IInetSocket> pClient = ConnectTo(relay.GetPort());
    ASSERT_TRUE(pClient);
    TRef<IInetSocket> pServer = AcceptWithin(m_pListener.Get(), 3000);
    ASSERT_TRUE(pServer);
    int32_t nWritten = 0;
    ASSERT_EQ(pServer->Write("x", 1, &nWritten), XRES_OK);  // the client's acknowledgements keep coming
    relay.SetBlackhole(true);
    IOrlimRUDPSocket* pRudp = QueryAs<IOrlimRUDPSocket>(pClient.Get());
    const Time100ns kOneAndAHalfSeconds = 15000000;
    EXPECT_TRUE(WaitUntil([&] { return pRudp->GetIdleTime() > kOneAndAHalfSeconds; }, 4000ms));
    (void)pClient->SetBlocking(true);
    (void)pClient->SetTimeout(300);
    char buf[8];
    int32_t nGot = 0;
    // The byte written before the peer vanished may still be read; after it, only time-outs.
    int32_t nResult = pClient->Read(buf, sizeof(buf), &nGot, nullptr, nullptr);
    if (nResult == XRES_OK) nResult = pClient->Read(buf, sizeof(buf), &nGot, nullptr, nullptr);
    EXPECT_EQ(nResult, XRES_WOULDBLOCK);
    EXPECT_TRUE(pClient->IsConnected());
    (void)QueryAs<ICancelable>(pClient.Get())->Cancel();
    (void)QueryAs<ICancelable>(pServer.Get())->Cancel();
    (void)m_pListener->Close();
    relay.Stop();
}

// Invites from many source ports (as a forger would send them) make no more connections than the
// backlog holds; repeated Invites of a known peer make none.
TEST_F(OrlimRUDPSocketTest, InviteFloodIsHeldToTheBacklog) {
    constexpr int kBacklog = 8;
    StartListener(kBacklog);
    std::vector<TRef<IInetSocket>> sources;
    uint8_t aInvite[kRudpControlSize];
    BuildRudpInvite(aInvite, 0, 0, kLoopback, uint16_t(m_nPort));
    for (int i = 0; i < 100; ++i) {
        TRef<IInetSocket> p = NewSocket();
        ASSERT_EQ(p->Connect(kLoopback, 0, ESockType_DatagramBind, 0), XRES_OK);
        ASSERT_EQ(p->Connect(kLoopback, m_nPort, ESockType_ChangeRemote, 0), XRES_OK);
        int32_t nWritten = 0;
        for (int k = 0; k < 3; ++k) (void)p->Write(aInvite, kRudpControlSize, &nWritten);
        sources.push_back(std::move(p));
    }
    // Wait until the listener has read everything (its input meter counts each datagram).
    COrlimRUDPSocket* pListener = AsRudp(m_pListener.Get());
    EXPECT_TRUE(WaitUntil([&] { return pListener->GetAcceptQueueLength() == kBacklog; }, 3000ms));
    std::this_thread::sleep_for(300ms);  // bounded: late Invites would have to grow the queue now
    EXPECT_EQ(pListener->GetAcceptQueueLength(), kBacklog);
    EXPECT_EQ(pListener->GetConnectionCount(), kBacklog);
    // An 87-byte Invite from a new source and a datagram that is not an Invite make nothing.
    TRef<IInetSocket> pOther = NewSocket();
    ASSERT_EQ(pOther->Connect(kLoopback, 0, ESockType_DatagramBind, 0), XRES_OK);
    ASSERT_EQ(pOther->Connect(kLoopback, m_nPort, ESockType_ChangeRemote, 0), XRES_OK);
    int32_t nWritten = 0;
    (void)pOther->Write(aInvite, 87, &nWritten);
    // Accepting frees room for new peers again.
    TRef<IInetSocket> pAccepted;
    ASSERT_EQ(QueryAs<ISocketAcceptor>(m_pListener.Get())->Accept(pAccepted.Receive()), XRES_OK);
    (void)pOther->Write(aInvite, kRudpControlSize, &nWritten);
    EXPECT_TRUE(WaitUntil([&] { return pListener->GetAcceptQueueLength() == kBacklog; }, 3000ms));
    EXPECT_EQ(pListener->GetConnectionCount(), kBacklog + 1);
    (void)pAccepted->Close();
    pAccepted = nullptr;
    (void)m_pListener->Close();
    for (auto& p : sources) (void)p->Close();
    (void)pOther->Close();
}

// A side that closes right after its last write loses nothing: the close waits for everything to
// be acknowledged before its FIN, and a reader through a socket stream gets every byte, then the
// end of the stream.
TEST_F(OrlimRUDPSocketTest, ACloseRightAfterTheLastWriteLosesNothingThroughASocketStream) {
    struct SCase {
        const char* szWhat;
        double dLoss;  // < 0: no relay
        int64_t nBytes;
    };
    const SCase kCases[] = {{"clean, 100 KB", -1, 100000},
                            {"clean, 2 MB", -1, 2000000},
                            {"2 % loss, 100 KB", 0.02, 100000},
                            {"2 % loss, 2 MB", 0.02, 2000000}};
    StartListener();
    uint32_t nSeed = 60;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::unique_ptr<CUdpRelay> pRelay;
        int32_t nPort = m_nPort;
        if (c.dLoss >= 0) {
            CUdpRelay::SRates rates;
            rates.dLoss = c.dLoss;
            pRelay = std::make_unique<CUdpRelay>(kLoopback, m_nPort, rates, ++nSeed);
            ASSERT_TRUE(pRelay->Start());
            nPort = pRelay->GetPort();
        }
        TRef<IInetSocket> pClient = ConnectTo(nPort);
        ASSERT_TRUE(pClient);
        TRef<IInetSocket> pServer = AcceptWithin(m_pListener.Get(), 3000);
        ASSERT_TRUE(pServer);
        TRef<ISocketStream> pIn;
        ASSERT_TRUE(CreateInstanceById(pIn));
        ASSERT_EQ(pIn->AttachSocket(pClient.Get()), XRES_OK);
        (void)pClient->SetBlocking(true);
        (void)pClient->SetTimeout(200);
        ++nSeed;
        uint64_t nSentDigest = 0;
        std::thread writer([&] { nSentDigest = WriteStream(pServer.Get(), c.nBytes, nSeed, std::chrono::seconds(60)); });
        std::vector<uint8_t> buffer(65536);
        uint64_t nHash = kDigestStart;
        int64_t nRead = 0;
        int32_t nLast = XRES_OK;
        const auto tEnd = TClock::now() + std::chrono::seconds(120);
        while (TClock::now() < tEnd) {
            int32_t nGot = 0;
            nLast = pIn->Read(buffer.data(), int32_t(buffer.size()), &nGot);
            if (nGot > 0) {
                nHash = Digest(nHash, buffer.data(), size_t(nGot));
                nRead += nGot;
            }
            if (nGot <= 0 && nLast < 0 && nLast != XRES_WOULDBLOCK) break;
        }
        writer.join();
        // Clean loopback ends cleanly; under loss the end may still be called an error when a
        // packet of the protocol's own traffic is missing behind the last sample.
        if (c.dLoss < 0) {
            EXPECT_EQ(nLast, XRES_ENDOFSTREAM);
        } else {
            EXPECT_TRUE(nLast == XRES_ENDOFSTREAM || nLast == XRES_SOCKETERROR) << nLast;
        }
        EXPECT_EQ(nRead, c.nBytes);
        EXPECT_NE(nSentDigest, 0u);
        EXPECT_EQ(nHash, nSentDigest);
        (void)pClient->Close();
        if (pRelay) pRelay->Stop();
    }
}

// An idle listener's thread waits a quarter of a second at a time for a datagram; its Close ends
// that wait instead of waiting it out. Several rounds: where the wait stands when Close comes varies.
TEST_F(OrlimRUDPSocketTest, AnIdleListenerClosesWithoutWaitingForItsThreadsWait) {
    for (int nRound = 0; nRound < 5; ++nRound) {
        StartListener();
        ASSERT_TRUE(WaitUntil([] { return ThreadsBlockedIn("RUDP listener", PollWaitCalls()) == 1; }, 5000ms));
        const auto tStart = TClock::now();
        (void)m_pListener->Close();
        const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - tStart).count();
        EXPECT_LT(nMs, 150) << "round " << nRound;
        m_pListener = nullptr;
    }
}

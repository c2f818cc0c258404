// UdpConnectWaitTest.cpp: asynchronous connects of both reliable-UDP protocols on loopback. Many
// connects waiting at once for a peer that never answers hold no thread each and each ends with
// its time-out's result; cancelling ends them at once; invites keep their pace; a peer that answers
// is connected at once, and the connection then carries data both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Delegate.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/OrlimRUDPSocket.h"
#include "net/Rudp2Format.h"
#include "net/tests/NetFixture.h"
#include "net/tests/Rudp2Relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The threads of this process, from /proc.
int32_t ProcessThreadCount() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

// nPorts UDP sockets on consecutive loopback ports that read nothing unless asked and answer
// nothing: the port (pair) of a peer that never takes up an invite.
class CSilentPeer {
public:
    explicit CSilentPeer(int32_t nPorts) {
        for (int32_t nTry = 0; nTry < 50 && m_nPort == 0; ++nTry) {
            m_Sockets.clear();
            TRef<IInetSocket> pFirst = NewSocket();
            int32_t nPort = 0;
            if (!pFirst || pFirst->Connect(kLoopback, 0, ESockType_DatagramBind, 0) != XRES_OK ||
                !pFirst->GetAddress(nullptr, &nPort, nullptr) || nPort <= 0 || nPort + nPorts > 65536) {
                continue;
            }
            m_Sockets.push_back(pFirst);
            for (int32_t n = 1; n < nPorts; ++n) {
                TRef<IInetSocket> pNext = NewSocket();
                const uint16_t nNext = uint16_t(nPort + n);
                if (!pNext || pNext->Connect(kLoopback, nNext, ESockType_DatagramBind, nNext) != XRES_OK) break;
                m_Sockets.push_back(pNext);
            }
            if (int32_t(m_Sockets.size()) == nPorts) m_nPort = nPort;
        }
    }
    ~CSilentPeer() {
        for (TRef<IInetSocket>& p : m_Sockets) (void)p->Close();
    }
    int32_t Port() const { return m_nPort; }
    // Reads every datagram waiting on socket n; how many there were (with bInvitesOnly, how many
    // of them were invites of the second protocol).
    int32_t Drain(int32_t n, bool bInvitesOnly = false) {
        int32_t nCount = 0;
        uint8_t buffer[2048];
        for (;;) {
            int32_t nAvailable = 0;
            if (m_Sockets[size_t(n)]->WaitRead(&nAvailable, 0) != XRES_DATAREADY) return nCount;
            int32_t nGot = 0;
            if (m_Sockets[size_t(n)]->Read(buffer, sizeof(buffer), &nGot, nullptr, nullptr) < 0) return nCount;
            RUDPControl2 control;
            control.Load(buffer, nGot);
            if (!bInvitesOnly || (nGot == kRudp2ControlSize && control.nWord == kRudp2WordInvite)) ++nCount;
        }
    }
    IInetSocket* Socket(int32_t n) { return m_Sockets[size_t(n)].Get(); }

private:
    std::vector<TRef<IInetSocket>> m_Sockets;
    int32_t m_nPort = 0;
};

// The outcome of one asynchronous connect as its completion reports it.
struct SOutcome {
    std::atomic<int32_t> nCalls{0};
    std::atomic<int32_t> nResult{12345};
    Clock::time_point tStarted;
    std::atomic<int64_t> nTookMs{-1};
};

// A completion that records into rOutcome.
TRef<IDelegate> RecordingCompletion(const std::shared_ptr<SOutcome>& pOutcome) {
    auto p = MakeDelegate<int32_t(int32_t)>("test completion", nullptr, [pOutcome](int32_t nResult) {
        pOutcome->nResult = nResult;
        pOutcome->nTookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pOutcome->tStarted).count();
        pOutcome->nCalls.fetch_add(1);
        return 0;
    });
    return TRef<IDelegate>(p.Get());
}

// One protocol as the tests meet it.
struct SProtocol {
    const char* szName;
    TRef<IInetSocket> (*pMake)();
    int32_t nPeerPorts;     // ports a listener of the protocol takes
    int32_t nTimeoutMs;     // what the socket is given with SetTimeout
    int32_t nGiveUpMs;      // when its handshake gives up: that time-out, or its own fixed one
    int32_t (*pLiveCount)(); // objects of the class alive, or null
};

TRef<IInetSocket> NewFirstProtocolSocket() {
    TRef<IOrlimRUDPSocket> p;
    if (!CreateInstanceById(p)) return nullptr;
    return QueryRef<IInetSocket>(p.Get());
}

TRef<IInetSocket> NewSecondProtocolSocket() {
    TRef<IOrlimRUDPSocket2> p;
    if (!CreateInstanceById(p)) return nullptr;
    return QueryRef<IInetSocket>(p.Get());
}

int32_t FirstProtocolLiveCount() { return COrlimRUDPSocket::LiveCount(); }

const SProtocol kProtocols[] = {
    {"first protocol", &NewFirstProtocolSocket, 1, 2000, COrlimRUDPSocket::kConnectGiveUpMs, &FirstProtocolLiveCount},
    {"second protocol", &NewSecondProtocolSocket, 2, 2000, 2000, nullptr},
};

class UdpConnectWaitTest : public NetTest {
protected:
    // Starts nCount asynchronous connects of the protocol to 127.0.0.1:nPort.
    void StartConnects(const SProtocol& protocol, int32_t nCount, int32_t nPort, int32_t nTimeoutMs) {
        for (int32_t i = 0; i < nCount; ++i) {
            TRef<IInetSocket> pSocket = protocol.pMake();
            ASSERT_TRUE(pSocket);
            (void)pSocket->SetTimeout(nTimeoutMs);
            auto pOutcome = std::make_shared<SOutcome>();
            pOutcome->tStarted = Clock::now();
            TRef<ICancelable> pHandle;
            ASSERT_EQ(XRES_OK, pSocket->AsyncConnect(pHandle.Receive(), RecordingCompletion(pOutcome).Get(),
                                                     u"127.0.0.1", nPort, nTimeoutMs));
            ASSERT_TRUE(pHandle);
            m_Sockets.push_back(pSocket);
            m_Handles.push_back(pHandle);
            m_Outcomes.push_back(pOutcome);
        }
    }
    int32_t CompletedCount() const {
        int32_t n = 0;
        for (const auto& p : m_Outcomes) n += p->nCalls.load() > 0 ? 1 : 0;
        return n;
    }
    // Waits (bounded) until every connect has reported, noting the most threads seen meanwhile
    // and calling onLook (when given) at every look.
    bool WaitAllCompleted(std::chrono::milliseconds tLimit, int32_t* pnMostThreads,
                          const std::function<void()>& onLook = nullptr) {
        return WaitUntil(
            [&] {
                if (onLook) onLook();
                if (pnMostThreads) *pnMostThreads = std::max(*pnMostThreads, ProcessThreadCount());
                return CompletedCount() == int32_t(m_Outcomes.size());
            },
            tLimit);
    }
    void TearDown() override {
        for (TRef<IInetSocket>& p : m_Sockets) (void)p->Close();
        m_Handles.clear();
        m_Sockets.clear();
        m_Outcomes.clear();
        NetTest::TearDown();
    }

    std::vector<TRef<IInetSocket>> m_Sockets;
    std::vector<TRef<ICancelable>> m_Handles;
    std::vector<std::shared_ptr<SOutcome>> m_Outcomes;
};

// A few hundred connects wait at once for a silent peer: the process gains a bounded number of
// threads (shared ones: the executor's pool, the socket waiter), not threads per connect; each
// connect ends once, with the handshake's failure, not before its time-out; afterwards nothing of
// them stays alive.
TEST_F(UdpConnectWaitTest, ManyWaitingConnectsHoldNoThreadOfTheirOwnAndEndAtTheirTimeOut) {
    constexpr int32_t kConnects = 300;
    constexpr int32_t kMoreThreads = 40;
    for (const SProtocol& protocol : kProtocols) {
        SCOPED_TRACE(protocol.szName);
        CSilentPeer silent(protocol.nPeerPorts);
        ASSERT_NE(0, silent.Port());
        const int32_t nLiveBefore = protocol.pLiveCount ? protocol.pLiveCount() : 0;
        const int32_t nThreadsBefore = ProcessThreadCount();
        StartConnects(protocol, kConnects, silent.Port(), protocol.nTimeoutMs);
        int32_t nMostThreads = ProcessThreadCount();
        // The invites of every connect reach the peer while they wait (read as they come, so that
        // none is lost to a full receive buffer).
        int32_t nInvites = 0;
        ASSERT_TRUE(WaitAllCompleted(std::chrono::milliseconds(protocol.nGiveUpMs + 15000), &nMostThreads,
                                     [&] { nInvites += silent.Drain(0); }))
            << CompletedCount() << " of " << kConnects << " completed";
        EXPECT_LE(nMostThreads, nThreadsBefore + kMoreThreads) << "threads before: " << nThreadsBefore;
        EXPECT_GE(nInvites, kConnects);
        for (const auto& pOutcome : m_Outcomes) {
            EXPECT_EQ(1, pOutcome->nCalls.load());
            EXPECT_EQ(XRES_FAIL, pOutcome->nResult.load());
            // Not before the time-out (the clocks differ by their start only, well under 100 ms).
            EXPECT_GE(pOutcome->nTookMs.load(), protocol.nGiveUpMs - 100);
        }
        for (TRef<IInetSocket>& p : m_Sockets) EXPECT_FALSE(p->IsConnected());
        m_Handles.clear();
        m_Sockets.clear();
        m_Outcomes.clear();
        if (protocol.pLiveCount) {
            EXPECT_TRUE(WaitUntil([&] { return protocol.pLiveCount() == nLiveBefore; }))
                << protocol.pLiveCount() - nLiveBefore << " sockets left";
        }
    }
}

// Cancelling the handles of connects that wait for a silent peer ends every one of them at once
// with a failure, long before the time-out.
TEST_F(UdpConnectWaitTest, CancelledWaitingConnectsEndAtOnce) {
    constexpr int32_t kConnects = 100;
    for (const SProtocol& protocol : kProtocols) {
        SCOPED_TRACE(protocol.szName);
        CSilentPeer silent(protocol.nPeerPorts);
        ASSERT_NE(0, silent.Port());
        StartConnects(protocol, kConnects, silent.Port(), 30000);
        // The handshakes run: their first invites have come.
        int32_t nInvites = 0;
        ASSERT_TRUE(WaitUntil([&] {
            nInvites += silent.Drain(0);
            return nInvites >= kConnects;
        }));
        const Clock::time_point tCancel = Clock::now();
        for (TRef<ICancelable>& p : m_Handles) (void)p->Cancel();
        ASSERT_TRUE(WaitAllCompleted(10000ms, nullptr)) << CompletedCount() << " of " << kConnects << " completed";
        EXPECT_LT(Clock::now() - tCancel, 5s);
        for (const auto& pOutcome : m_Outcomes) {
            EXPECT_EQ(1, pOutcome->nCalls.load());
            EXPECT_LT(pOutcome->nResult.load(), 0);
        }
        for (TRef<IInetSocket>& p : m_Sockets) EXPECT_FALSE(p->IsConnected());
        m_Handles.clear();
        m_Sockets.clear();
        m_Outcomes.clear();
    }
}

// A waiting connect of the second protocol sends its invite pair at once and again each time more
// than the interval (1000 ms) has passed, until its time-out (3000 ms): never sooner, and then it
// fails.
TEST_F(UdpConnectWaitTest, InvitePairsKeepTheirIntervalUntilTheTimeOut) {
    CSilentPeer silent(2);
    ASSERT_NE(0, silent.Port());
    StartConnects(kProtocols[1], 1, silent.Port(), 3000);
    // Each arrival lies between the look before the one that found it and that look: on a busy
    // machine a look can come late, so the time a datagram was found is only its latest arrival.
    struct SArrival {
        Clock::time_point tAfter;   // the look before: it had not come yet
        Clock::time_point tBy;      // the look that found it
    };
    std::vector<SArrival> arrivals[2];
    Clock::time_point tLastLook = Clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const Clock::time_point tLookStart = Clock::now();
            for (int32_t n = 0; n < 2; ++n) {
                for (int32_t k = silent.Drain(n, true); k > 0; --k) arrivals[n].push_back({tLastLook, Clock::now()});
            }
            tLastLook = tLookStart;
            return CompletedCount() == 1;
        },
        10000ms));
    EXPECT_EQ(XRES_FAIL, m_Outcomes[0]->nResult.load());
    EXPECT_GE(m_Outcomes[0]->nTookMs.load(), 2900);
    for (int32_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        // Three pairs on an unloaded machine (at 0, about 1010 and 2020 ms); a late look may leave
        // room for two only.
        EXPECT_GE(arrivals[n].size(), 2u);
        EXPECT_LE(arrivals[n].size(), 3u);
        for (size_t i = 1; i < arrivals[n].size(); ++i) {
            // The longest the gap can have been: from the earliest the one came to the latest the
            // next did. Under the interval by more than the looks' millisecond, an invite was sent
            // too soon.
            EXPECT_GE(arrivals[n][i].tBy - arrivals[n][i - 1].tAfter, 990ms);
        }
    }
}

// A peer that answers is connected at once: the answer wakes the waiting handshake (the next
// invite would only go a second later). The connection then carries data both ways, so its own
// readers and writers run.
TEST_F(UdpConnectWaitTest, AnAnsweringPeerIsConnectedAtOnceAndCarriesData) {
    for (const SProtocol& protocol : kProtocols) {
        SCOPED_TRACE(protocol.szName);
        TRef<IInetSocket> pListener;
        int32_t nPort = 0;
        for (int nTry = 0; nTry < 50 && !pListener; ++nTry) {
            nPort = NextCandidatePortPair();
            pListener = protocol.pMake();
            ASSERT_TRUE(pListener);
            if (pListener->Listen(u"127.0.0.1", nPort, 0) < 0) {
                (void)pListener->Close();
                pListener = nullptr;
            }
        }
        ASSERT_TRUE(pListener);
        int64_t nFastestMs = INT64_MAX;
        for (int32_t nRound = 0; nRound < 5; ++nRound) {
            SCOPED_TRACE(nRound);
            StartConnects(protocol, 1, nPort, 5000);
            ASSERT_TRUE(WaitAllCompleted(10000ms, nullptr));
            const std::shared_ptr<SOutcome> pOutcome = m_Outcomes.back();
            ASSERT_EQ(XRES_OK, pOutcome->nResult.load());
            nFastestMs = std::min(nFastestMs, pOutcome->nTookMs.load());
            IInetSocket* pClient = m_Sockets.back().Get();
            EXPECT_TRUE(pClient->IsConnected());
            TRef<IInetSocket> pServer = AcceptWithin(pListener.Get(), 5000);
            ASSERT_TRUE(pServer);
            int32_t nWritten = 0;
            ASSERT_EQ(XRES_OK, pClient->Write("ping", 4, &nWritten));
            ASSERT_EQ(XRES_OK, pServer->Write("pong", 4, &nWritten));
            for (IInetSocket* pReader : {pServer.Get(), pClient}) {
                char buffer[8] = {};
                int32_t nGot = 0;
                (void)pReader->SetTimeout(100);
                ASSERT_TRUE(WaitUntil([&] {
                    int32_t n = 0;
                    const int32_t r = pReader->Read(buffer + nGot, 4 - nGot, &n, nullptr, nullptr);
                    if (r >= 0) nGot += n;
                    return nGot == 4 || (r < 0 && r != XRES_WOULDBLOCK);
                }));
                EXPECT_EQ(std::string(pReader == pClient ? "pong" : "ping"), std::string(buffer, size_t(nGot)));
            }
            (void)pServer->Close();
        }
        EXPECT_LT(nFastestMs, 500);
        (void)pListener->Close();
    }
}

}  // namespace

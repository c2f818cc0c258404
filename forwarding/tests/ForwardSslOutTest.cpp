// ForwardSslOutTest.cpp: "ssl-out" forwards whose targets never finish a connect. No thread of the
// forwarders' pool waits for such a target: another forward's new connections and the bytes of one
// it already carries go on while hundreds of them are under way (more than the pool has threads),
// each of them ends within its bound, and one killed meanwhile leaves nothing open.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "forwarding/ForwardHeader.h"
#include "forwarding/tests/ForwardFixture.h"

namespace {

std::string Str(int32_t n) { return std::to_string(n); }

constexpr uint32_t kLoopbackAddress = 0x0100007Fu;  // 127.0.0.1, octets in network order

std::string Forward(int32_t nListen, const std::string& host, int32_t nTarget, const std::string& more = "") {
    return "<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' host='" + host + "' port='" + Str(nTarget) +
           "' " + more + "/>";
}

std::string Program(const std::string& forwards) { return "<data>" + forwards + "</data>"; }

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A TCP client of the test's own, connected to 127.0.0.1:nPort.
TRef<IInetSocket> ConnectClient(int32_t nPort) {
    TRef<IInetSocket> p;
    if (!CreateInstanceById(p)) return nullptr;
    if (p->Connect(kLoopbackAddress, nPort, ESockType_Stream, 0) != XRES_OK) return nullptr;
    (void)p->SetBlocking(false);
    return p;
}

// Sends bytes through p and reads them back from the echo behind it: the time taken, or -1 when
// they did not all come back equal within nLimitMs.
int64_t RoundTripMs(IInetSocket* p, const std::string& bytes, int32_t nLimitMs) {
    const auto tStart = Clock::now();
    size_t nSent = 0;
    std::string back;
    while (MsSince(tStart) < nLimitMs) {
        if (nSent < bytes.size()) {
            int32_t nWritten = 0;
            const int32_t nWrite = p->Write(bytes.data() + nSent, int32_t(bytes.size() - nSent), &nWritten);
            if (nWrite < 0 && nWrite != XRES_WOULDBLOCK && nWrite != XRES_TIMEOUT) return -1;
            nSent += size_t(std::max(nWritten, 0));
        }
        int32_t nAvailable = 0;
        (void)p->WaitRead(&nAvailable, 10);
        char buffer[4096];
        int32_t nGot = 0;
        const int32_t nRead = p->Read(buffer, sizeof(buffer), &nGot, nullptr, nullptr);
        if (nGot > 0) back.append(buffer, size_t(nGot));
        if (nRead < 0 && nRead != XRES_WOULDBLOCK && nRead != XRES_TIMEOUT) return -1;
        if (back.size() >= bytes.size()) return back == bytes ? MsSince(tStart) : -1;
    }
    return -1;
}

// A connection through the programmable forward on nPort to the echo at 127.0.0.1:nEcho: its
// control header sent.
TRef<IInetSocket> ConnectThrough(int32_t nPort, int32_t nEcho) {
    TRef<IInetSocket> p = ConnectClient(nPort);
    if (!p) return nullptr;
    const std::string header = BuildForwardCommandHeader("127.0.0.1", Str(nEcho));
    int32_t nWritten = 0;
    if (p->Write(header.data(), int32_t(header.size()), &nWritten) != XRES_OK || nWritten != int32_t(header.size())) {
        return nullptr;
    }
    return p;
}

// Whether the far end of p has closed (a read finds the end or a failure) by now.
bool PeerClosed(IInetSocket* p) {
    char c;
    int32_t nGot = 0;
    const int32_t nRead = p->Read(&c, 1, &nGot, nullptr, nullptr);
    return nRead < 0 && nRead != XRES_WOULDBLOCK && nRead != XRES_TIMEOUT;
}

// A listener that never accepts: the system completes TCP connects to it from its backlog, and no
// byte ever comes back (a server that accepts and never answers TLS).
TRef<IInetSocket> SilentListener(int32_t* pnPort) {
    TRef<IInetSocket> p;
    if (!CreateInstanceById(p) || p->Listen(u"127.0.0.1", 0, 1024) != XRES_OK) return nullptr;
    if (!p->GetAddress(nullptr, pnPort, nullptr)) return nullptr;
    return p;
}

size_t CountConnecting(CForwarder* pForwarder) {
    const std::string text = StatisticsText(pForwarder);
    size_t n = 0;
    for (size_t at = text.find("\"Connecting\""); at != std::string::npos; at = text.find("\"Connecting\"", at + 1)) ++n;
    return n;
}

}  // namespace

// More ssl-out connections than the pool has threads, to targets that never finish: a programmable
// forward (whose connections are steps of the pool, as the ssl-out ones) carries a new connection
// to an address within 2 s and keeps 1-KiB round trips under 1 s on a connection it already
// carried; every ssl-out connection is closed within its bound.
TEST_F(ForwardTest, SslOutTargetsThatNeverFinishHoldNoPoolThread) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    int32_t nSilent = 0;
    TRef<IInetSocket> pSilent = SilentListener(&nSilent);
    ASSERT_TRUE(pSilent);
    CHeldTcpPort refused;  // a port of this machine where nothing listens
    const int32_t nRefused = refused.Port();
    ASSERT_GT(nRefused, 0);

    struct SRow {
        const char* szWhat;
        std::string host;
        int32_t nPort;
        int64_t nCloseBoundMs;  // every flood connection is closed by then
        // The forward may end a connection (its target refused at once) before the client's own
        // connect has returned; that connect then meets the reset, and the connection counts as
        // closed already.
        bool bEndsAtOnce;
    };
    // 4 s for the handshake, and the time the flood's own connects and the loaded machine take.
    const SRow rows[] = {
        {"a port where nothing listens", "127.0.0.1", nRefused, 6000, true},
        {"a server that accepts and stays silent", "127.0.0.1", nSilent, 12000, false},
        {"the same server by name", "localhost", nSilent, 12000, false},
    };
    constexpr int kFlood = 200;  // the pool has 128 threads at most
    const std::string kiB(1024, 'q');
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szWhat);
        const int32_t nTls = FreePort(), nPlain = FreePort();
        Apply(Program(Forward(nTls, row.host, row.nPort, "wrapper='ssl-out'") + "<forward listen='" + Str(nPlain) +
                      "' listenBind='127.0.0.1' programmable='true'/>"));
        ASSERT_TRUE(WaitListening(nTls) && WaitListening(nPlain)) << m_pLog->All();
        TRef<IInetSocket> pCarried = ConnectThrough(nPlain, nEcho);
        ASSERT_TRUE(pCarried);
        ASSERT_GE(RoundTripMs(pCarried.Get(), kiB, 5000), 0);

        const auto tFlood = Clock::now();
        std::vector<TRef<IInetSocket>> flood;
        int nEndedInTheConnect = 0;
        for (int i = 0; i < kFlood; ++i) {
            TRef<IInetSocket> p = ConnectClient(nTls);
            if (!p && row.bEndsAtOnce) {
                ++nEndedInTheConnect;
                continue;
            }
            ASSERT_TRUE(p) << "flood connection " << i;
            flood.push_back(p);
        }
        EXPECT_LT(nEndedInTheConnect, kFlood);  // the forward took connections, and ended them
        // While the flood's connects are under way: a new connection through the other forward,
        // and round trips on the one it carries.
        int64_t nNewMs = -1, nSlowestTripMs = 0;
        {
            const auto tNew = Clock::now();
            TRef<IInetSocket> pNew = ConnectThrough(nPlain, nEcho);
            ASSERT_TRUE(pNew);
            const int64_t nTrip = RoundTripMs(pNew.Get(), kiB, 10000);
            nNewMs = nTrip < 0 ? -1 : MsSince(tNew);
            (void)pNew->Close();
        }
        for (int i = 0; i < 10; ++i) {
            const int64_t nTrip = RoundTripMs(pCarried.Get(), kiB, 10000);
            nSlowestTripMs = nTrip < 0 ? 10000 : std::max(nSlowestTripMs, nTrip);
        }
        std::printf("[ ssl-out ] %s: new connect through the other forward %lld ms, slowest 1-KiB round trip %lld ms\n",
                    row.szWhat, static_cast<long long>(nNewMs), static_cast<long long>(nSlowestTripMs));
        EXPECT_GE(nNewMs, 0);
        EXPECT_LT(nNewMs, 2000);
        EXPECT_LT(nSlowestTripMs, 1000);

        // Each flood connection is closed by the forwarder once its connect has failed.
        std::vector<bool> closed(flood.size(), false);
        size_t nClosed = 0;
        int64_t nLastCloseMs = 0;
        (void)WaitUntil([&] {
            for (size_t i = 0; i < flood.size(); ++i) {
                if (closed[i] || !PeerClosed(flood[i].Get())) continue;
                closed[i] = true;
                ++nClosed;
                nLastCloseMs = MsSince(tFlood);
            }
            return nClosed == flood.size();
        }, int32_t(row.nCloseBoundMs));
        std::printf("[ ssl-out ] %s: %zu of %zu connections closed, the last after %lld ms (%d more ended in their connect)\n",
                    row.szWhat, nClosed, flood.size(), static_cast<long long>(nLastCloseMs), nEndedInTheConnect);
        EXPECT_EQ(nClosed, flood.size()) << StatisticsText(m_pForwarder.Get());
        EXPECT_FALSE(m_pLog->Find("Forward: Cannot connect to " + row.host + ":" + Str(row.nPort)).empty());
        for (TRef<IInetSocket>& p : flood) (void)p->Close();
        (void)pCarried->Close();
        Apply(Program(""));
        m_pLog->Clear();
    }
    (void)pSilent->Close();
}

// Connections killed in the middle of their handshakes ("Kill all connections") close everything
// they opened: the clients see their ends at once, and no socket is left (the fixture checks).
TEST_F(ForwardTest, SslOutConnectionsKilledDuringTheHandshakeLeaveNothingOpen) {
    int32_t nSilent = 0;
    TRef<IInetSocket> pSilent = SilentListener(&nSilent);
    ASSERT_TRUE(pSilent);
    const int32_t nTls = FreePort();
    Apply(Program(Forward(nTls, "127.0.0.1", nSilent, "wrapper='ssl-out'")));
    ASSERT_TRUE(WaitListening(nTls)) << m_pLog->All();
    constexpr size_t kCount = 40;
    std::vector<TRef<IInetSocket>> clients;
    for (size_t i = 0; i < kCount; ++i) {
        TRef<IInetSocket> p = ConnectClient(nTls);
        ASSERT_TRUE(p);
        clients.push_back(p);
    }
    ASSERT_TRUE(WaitUntil([&] { return CountConnecting(m_pForwarder.Get()) >= kCount; }, 3000))
        << StatisticsText(m_pForwarder.Get());
    const auto tKill = Clock::now();
    m_pForwarder->KillAllConnections();
    EXPECT_TRUE(WaitUntil([&] {
        return std::all_of(clients.begin(), clients.end(), [](const TRef<IInetSocket>& p) { return PeerClosed(p.Get()); });
    }, 3000));
    // Well before the handshakes' own bound.
    EXPECT_LT(MsSince(tKill), 3000);
    for (TRef<IInetSocket>& p : clients) (void)p->Close();
    (void)pSilent->Close();
}

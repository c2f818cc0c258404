// ForwardTransportTest.cpp: a forward's listener of the first reliable-UDP protocol carrying a
// client of our own (directly and through a lossy relay) to a TCP echo, and the period of the
// forwards' reachability checks on the kernel clock.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/ForwardText.h"
#include "forwarding/tests/ForwardFixture.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/ISocketAcceptor.h"
#include "net/tests/UdpRelay.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr uint32_t kLoopbackIp = 0x0100007Fu;  // 127.0.0.1, octets in network order

std::string Str(int32_t n) { return std::to_string(n); }

std::string Program(const std::string& forwards, const std::string& attributes = "") {
    return "<data " + attributes + ">" + forwards + "</data>";
}

// Byte i of a stream both ends can make.
uint8_t StreamByte(uint64_t i) {
    uint64_t x = (i >> 3) * 0x9E3779B97F4A7C15ull + 77;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return uint8_t(x >> ((i & 7) * 8));
}

// 64-bit FNV-1a continued from nHash.
uint64_t Digest(uint64_t nHash, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        nHash ^= p[i];
        nHash *= 0x100000001B3ull;
    }
    return nHash;
}
constexpr uint64_t kDigestStart = 0xCBF29CE484222325ull;

// Sends nBytes through a connection of the first reliable-UDP protocol to 127.0.0.1:nPort and reads
// the echo back; true when every byte came back in order (by digest). The connection is closed only
// once everything is back: an end of stream on one side closes both sides of a forward.
bool EchoThroughRudp1(int32_t nPort, int64_t nBytes, std::chrono::seconds limit, std::string* pWhy) {
    TRef<IOrlimRUDPSocket> pRudp;
    if (!CreateInstanceById(pRudp)) {
        *pWhy = "no socket";
        return false;
    }
    TRef<IInetSocket> pClient = QueryRef<IInetSocket>(pRudp.Get());
    if (!pClient || pClient->Connect(kLoopbackIp, nPort, ESockType_Stream, 0) != XRES_OK) {
        *pWhy = "connect failed";
        return false;
    }
    const auto tEnd = TClock::now() + limit;
    std::atomic<uint64_t> nSentDigest{0};
    std::atomic<bool> bWriteFailed{false};
    std::thread writer([&] {
        std::vector<uint8_t> chunk(16384);
        uint64_t nHash = kDigestStart;
        int64_t nSent = 0;
        while (nSent < nBytes) {
            const int32_t n = int32_t(std::min<int64_t>(int64_t(chunk.size()), nBytes - nSent));
            for (int32_t i = 0; i < n; ++i) chunk[size_t(i)] = StreamByte(uint64_t(nSent + i));
            int32_t nWritten = 0;
            int32_t nResult;
            // A full send window answers XRES_TIMEOUT: the write is tried again.
            while ((nResult = pClient->Write(chunk.data(), n, &nWritten)) == XRES_TIMEOUT) {
                if (TClock::now() > tEnd) break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (nResult != XRES_OK || nWritten != n) {
                bWriteFailed = true;
                return;
            }
            nHash = Digest(nHash, chunk.data(), size_t(n));
            nSent += n;
        }
        nSentDigest = nHash;
    });
    (void)pClient->SetBlocking(true);
    (void)pClient->SetTimeout(200);
    std::vector<uint8_t> buffer(65536);
    uint64_t nHash = kDigestStart;
    int64_t nGot = 0;
    int32_t nLast = XRES_OK;
    while (nGot < nBytes && TClock::now() < tEnd && !bWriteFailed) {
        int32_t nRead = 0;
        nLast = pClient->Read(buffer.data(), int32_t(buffer.size()), &nRead, nullptr, nullptr);
        if (nLast == XRES_OK) {
            nHash = Digest(nHash, buffer.data(), size_t(nRead));
            nGot += nRead;
        } else if (nLast != XRES_WOULDBLOCK) {
            break;
        }
    }
    writer.join();
    (void)pClient->Close();
    if (bWriteFailed || nGot != nBytes || nHash != nSentDigest.load()) {
        *pWhy = "got " + std::to_string(nGot) + " of " + std::to_string(nBytes) + (bWriteFailed ? ", write failed" : "") +
                ", last read " + std::to_string(nLast) + (nGot == nBytes ? ", digest differs" : "");
        return false;
    }
    return true;
}

}  // namespace

// The forward's UDP-based listener speaks the first reliable-UDP protocol unless "UDPN" is set;
// 20 MB go through it to a TCP echo and back, directly and through a relay losing 2 % of the
// datagrams both ways.
TEST_F(ForwardTest, FirstReliableUdpListenerCarries20MBToATcpEcho) {
    struct SCase {
        const char* szWhat;
        double dLoss;  // < 0: no relay between client and forward
    };
    const SCase kCases[] = {{"direct", -1}, {"through a relay losing 2 %", 0.02}};
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply(Program("<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" + Str(nEcho) +
                  "'/>"));
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    ASSERT_EQ(1u, m_pLog->Find("Forward: Listening UDP").size()) << m_pLog->All();
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::unique_ptr<CUdpRelay> pRelay;
        int32_t nPort = nListen;
        if (c.dLoss >= 0) {
            CUdpRelay::SRates rates;
            rates.dLoss = c.dLoss;
            pRelay = std::make_unique<CUdpRelay>(kLoopbackIp, nListen, rates, 31);
            ASSERT_TRUE(pRelay->Start());
            nPort = pRelay->GetPort();
        }
        const size_t nClosedBefore = m_pLog->Find("Forward: Connection closed ").size();
        std::string why;
        EXPECT_TRUE(EchoThroughRudp1(nPort, 20000000, std::chrono::seconds(240), &why)) << why << "\n" << m_pLog->All();
        // The client's close ends the forwarded connection.
        EXPECT_TRUE(WaitUntil([&] { return m_pLog->Find("Forward: Connection closed ").size() > nClosedBefore; }, 15000))
            << m_pLog->All();
        if (pRelay) {
            EXPECT_GT(pRelay->GetDropped(), 0);
            pRelay->Stop();
        }
    }
}

namespace {

// A TCP listener on 127.0.0.1 standing for a forward's target: it counts the connects the checks
// make (each is accepted and dropped).
class CCheckTarget {
public:
    bool Start() {
        if (!CreateInstanceById(m_pListener) || m_pListener->Listen(u"127.0.0.1", 0, 16) != XRES_OK) return false;
        return m_pListener->GetAddress(nullptr, &m_nPort, nullptr) && m_nPort > 0;
    }
    ~CCheckTarget() {
        if (m_pListener) (void)m_pListener->Close();
    }
    int32_t Port() const { return m_nPort; }
    // Takes every waiting connection; the count of all taken so far.
    int32_t Connects() {
        ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(m_pListener.Get());
        for (;;) {
            TRef<IInetSocket> pAccepted;
            if (!pAcceptor || pAcceptor->Accept(pAccepted.Receive()) != XRES_OK || !pAccepted) break;
            (void)pAccepted->Close();
            ++m_nConnects;
        }
        return m_nConnects;
    }

private:
    TRef<IInetSocket> m_pListener;
    int32_t m_nPort = 0;
    int32_t m_nConnects = 0;
};

}  // namespace

// The first check pass comes 5 s after an apply; every later one after a period drawn anew between
// 0.8 and 1.2 times "checkTimeout" (120 s when absent): checks of a "connect" forward reach its
// target at those times of the kernel clock and not before.
TEST_F(ForwardTest, ChecksComeAfterARandomPeriodAroundTheCheckTimeOut) {
    struct SCase {
        const char* szAttributes;
        Time100ns tLow, tHigh;  // bounds of every drawn period
    };
    const SCase kCases[] = {
        {"", 960000000, 1440000000},                        // 96-144 s
        {"checkTimeout='10000'", 80000000, 120000000},      // 8-12 s
        {"checkTimeout='0'", 960000000, 1440000000},        // below 1: the default
    };
    CCheckTarget target;
    ASSERT_TRUE(target.Start());
    // The kernel clock stands still: only the test moves it, so "1 s early" means 1 s early.
    m_Kernel.SpeedUp(0);
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szAttributes);
        const int32_t nListen = FreePort();
        Apply(Program("<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" +
                          Str(target.Port()) + "' check='connect'/>",
                      c.szAttributes));
        ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
        // 5 s after the apply.
        const int32_t nAtApply = target.Connects();
        m_Kernel.Advance(40000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(nAtApply, target.Connects()) << "checked 4 s after the apply";
        m_Kernel.Advance(10000000);
        ASSERT_TRUE(WaitUntil([&] { return target.Connects() > nAtApply; }, 10000)) << m_pLog->All();
        std::vector<Time100ns> periods;
        for (int32_t nPass = 0; nPass < 3; ++nPass) {
            SCOPED_TRACE(nPass);
            // The pass just seen drew the period to the next one.
            const Time100ns tPeriod = m_pForwarder->GetCheckPeriod();
            EXPECT_GE(tPeriod, c.tLow);
            EXPECT_LE(tPeriod, c.tHigh);
            periods.push_back(tPeriod);
            const int32_t nBefore = target.Connects();
            m_Kernel.Advance(tPeriod - 10000000);  // 1 s short
            // The pinger pauses 2 s (real time) after checking a forward: a check 1 s early would
            // come right after that pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            EXPECT_EQ(nBefore, target.Connects()) << "checked 1 s early";
            m_Kernel.Advance(10000000);
            ASSERT_TRUE(WaitUntil([&] { return target.Connects() > nBefore; }, 10000)) << m_pLog->All();
        }
        // Each pass draws its own period.
        EXPECT_TRUE(std::any_of(periods.begin(), periods.end(), [&](Time100ns t) { return t != periods[0]; }));
        // The target answered every check.
        EXPECT_TRUE(m_pLog->Find(" is FAIL").empty()) << m_pLog->All();
        Apply(Program(""));
    }
}

// Connects to a target that never answers (a listener whose queue is full drops further SYNs) run
// on the connection factory: the 64 connections waiting for them hold no pool thread, so the pool
// does not grow for them and a plain forward goes on moving bytes meanwhile.
TEST_F(ForwardTest, ConnectsToASilentTargetHoldNoPoolThread) {
    TRef<IInetSocket> pSilent;
    ASSERT_TRUE(CreateInstanceById(pSilent));
    ASSERT_EQ(XRES_OK, pSilent->Listen(u"127.0.0.1", 0, 1));
    int32_t nSilent = 0;
    ASSERT_TRUE(pSilent->GetAddress(nullptr, &nSilent, nullptr));
    // Fill the queue: these connects complete, and are never accepted.
    std::vector<TRef<IInetSocket>> fillers;
    for (int32_t i = 0; i < 4; ++i) {
        TRef<IInetSocket> p;
        ASSERT_TRUE(CreateInstanceById(p));
        (void)p->SetTimeout(300);
        (void)p->Connect(kLoopbackIp, nSilent, ESockType_Stream, 0);
        fillers.push_back(p);
    }
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    const int32_t nPlain = FreePort(), nStuck = FreePort();
    Apply(Program("<forward listen='" + Str(nPlain) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" + Str(nEcho) +
                  "'/><forward listen='" + Str(nStuck) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" +
                  Str(nSilent) + "'/>"));
    ASSERT_TRUE(WaitListening(nPlain) && WaitListening(nStuck)) << m_pLog->All();
    CPeer users("many " + Str(nStuck) + " 64 20");
    ASSERT_EQ(64, users.ReadOpen());
    ASSERT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() >= 64; }, 15000));
    CPeer client("client " + Str(nPlain) + " 1000000");
    std::string line = client.ReadLine();
    EXPECT_EQ(0u, line.rfind("OK 1000000 ", 0)) << line;
    // The pool's status: "jobs: J, threads: T, ...".
    TRef<IOrlimXMLTag> pStats;
    m_pForwarder->GetStatistics(pStats.Receive());
    ASSERT_TRUE(pStats);
    const std::string status = [&] {
        std::string text;
        for (char16_t c : forwarding::GetAttributeText(pStats.Get(), u"poolStatistics")) text += char(c);
        return text;
    }();
    int nJobs = 0, nThreads = 0;
    ASSERT_EQ(2, sscanf(status.c_str(), "jobs: %d, threads: %d", &nJobs, &nThreads)) << status;
    EXPECT_LT(nThreads, 32) << status;
    // They give up after the connect's 4 s.
    EXPECT_TRUE(WaitUntil([&] { return m_pLog->Find("because Cannot connect").size() >= 64; }, 30000)) << m_pLog->All();
    for (TRef<IInetSocket>& p : fillers) (void)p->Close();
    (void)pSilent->Close();
}

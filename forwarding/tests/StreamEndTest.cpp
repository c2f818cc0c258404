// StreamEndTest.cpp: answers that a server ends by closing its connection (as a web server does)
// arrive whole, on the first attempt, through every reliable-UDP leg a forward has: a chain over a
// "^udpn" hop, a NAT tunnel, and a forward's listener of the first reliable-UDP protocol; each on
// clean loopback and through a relay losing 2 % of the datagrams.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/NatSupport.h"
#include "forwarding/tests/ForwardFixture.h"
#include "forwarding/tests/NatFixture.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/tests/Rudp2Relay.h"
#include "net/tests/UdpRelay.h"
#include "testing/TestTemp.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr uint32_t kLoopbackIp = 0x0100007Fu;  // 127.0.0.1, octets in network order

std::string Str(int64_t n) { return std::to_string(n); }

std::string Program(const std::string& forwards) { return "<data>" + forwards + "</data>"; }

// The sizes every case carries: a page and a larger file.
constexpr int64_t kSizes[] = {100000, 2000000};

// The loss settings every case runs with, in datagrams per thousand (0: no relay).
constexpr int32_t kLosses[] = {0, 20};

// A run of answer.py (its source or its fetch).
std::string AnswerCommand(const std::string& args) { return "exec python3 " QUENFOLD_TEST_DATA_DIR "/answer.py " + args; }

// Fetches nBytes from the source behind nPort; empty when they came whole (the peer compares
// them byte for byte with the source's by digest), else what the fetch said.
std::string FetchWhole(int32_t nPort, int64_t nBytes) {
    CPeer fetch(CPeer::SShell{}, AnswerCommand("fetch " + Str(nPort) + " " + Str(nBytes)));
    const std::string line = fetch.ReadLine();
    return line.rfind("OK " + Str(nBytes) + " ", 0) == 0 ? std::string() : "fetch said: '" + line + "'";
}


// The sha256 of the bytes the source sends for a request of nBytes.
std::string SourceDigest(int64_t nBytes) {
    CPeer digest(CPeer::SShell{}, AnswerCommand("digest " + Str(nBytes)));
    return digest.ReadLine();
}

// Asks the source behind a forward's first-protocol listener on nPort for nBytes over a client of
// that protocol and reads until the end of the stream; empty when the answer came whole and the
// stream then ended, else what went wrong. The bytes go to python's sha256 to compare.
std::string FetchOverRudp1(int32_t nPort, int64_t nBytes) {
    TRef<IOrlimRUDPSocket> pRudp;
    if (!CreateInstanceById(pRudp)) return "no socket";
    TRef<IInetSocket> pClient = QueryRef<IInetSocket>(pRudp.Get());
    if (!pClient || pClient->Connect(kLoopbackIp, nPort, ESockType_Stream, 0) != XRES_OK) return "connect failed";
    const std::string request = "GET " + Str(nBytes) + "\n";
    int32_t nWritten = 0;
    if (pClient->Write(request.data(), int32_t(request.size()), &nWritten) != XRES_OK) return "request not written";
    (void)pClient->SetBlocking(true);
    (void)pClient->SetTimeout(200);
    const auto tEnd = TClock::now() + std::chrono::seconds(120);
    std::vector<uint8_t> buffer(65536);
    std::string got;
    int32_t nLast = XRES_OK;
    while (TClock::now() < tEnd) {
        int32_t nRead = 0;
        nLast = pClient->Read(buffer.data(), int32_t(buffer.size()), &nRead, nullptr, nullptr);
        if (nLast == XRES_OK) {
            got.append(reinterpret_cast<const char*>(buffer.data()), size_t(nRead));
        } else if (nLast != XRES_WOULDBLOCK) {
            break;
        }
    }
    (void)pClient->Close();
    // Every byte, then a clean end, lossy path or not.
    const bool bEnded = nLast == XRES_ENDOFSTREAM;
    if (!bEnded || int64_t(got.size()) != nBytes) {
        return "got " + Str(int64_t(got.size())) + " of " + Str(nBytes) + ", last read " + Str(nLast);
    }
    // The same bytes as python makes them, compared by digest on both sides of a file.
    int fd = -1;
    const std::string sFile = MakeTestTempFile("qf_rudp1_fetch_", fd);
    if (fd < 0) return "no temporary file";
    const bool bWritten = write(fd, got.data(), got.size()) == ssize_t(got.size());
    close(fd);
    CPeer sha(CPeer::SShell{}, std::string("sha256sum ") + sFile + " | cut -d' ' -f1");
    const std::string sGot = sha.ReadLine();
    unlink(sFile.c_str());
    const std::string sWant = SourceDigest(nBytes);
    if (!bWritten || sGot.empty() || sGot != sWant) return "digest " + sGot + " instead of " + sWant;
    return {};
}

}  // namespace

// An entry forward reaches the source through a programmable hop over the second reliable-UDP
// protocol ("^udpn"); the source answers and closes, and its end reaches the client only after
// every byte.
TEST_F(ForwardTest, AnAnswerEndedByItsServerArrivesWholeThroughAUdpnChain) {
    CPeer source(CPeer::SShell{}, AnswerCommand("source"));
    const int32_t nSource = source.ReadPort();
    ASSERT_GT(nSource, 0);
    TRef<CRecordingXmlLog> pHopLog(new CRecordingXmlLog());
    TRef<CForwarder> pHop = CForwarder::Create(pHopLog.Get());
    ASSERT_TRUE(pHop);
    const int32_t nHop = FreePort();
    TRef<IOrlimXMLTag> pNode =
        ParseProgram(Program("<forward listen='" + Str(nHop) + "' listenBind='127.0.0.1' programmable='true' UDPN='true'/>"));
    ASSERT_EQ(XRES_OK, pHop->ApplySettings(pNode.Get()));
    ASSERT_TRUE(WaitUntil([&] { return !pHopLog->Find("Forward: Listening UDP").empty(); }, 15000)) << pHopLog->All();
    for (const int32_t nLoss : kLosses) {
        SCOPED_TRACE("loss per mille " + Str(nLoss));
        std::unique_ptr<CRudp2Relay> pRelay;
        int32_t nHopSeen = nHop;
        if (nLoss > 0) {
            pRelay = std::make_unique<CRudp2Relay>();
            ASSERT_TRUE(pRelay->Start(nHop, nLoss));
            nHopSeen = pRelay->GetPort();
        }
        const int32_t nEntry = FreePort();
        Apply(Program("<forward listen='" + Str(nEntry) + "' listenBind='127.0.0.1' host='127.0.0.1:" + Str(nSource) +
                      "^udpn.127.0.0.1' port='" + Str(nHopSeen) + "'/>"));
        ASSERT_TRUE(WaitListening(nEntry)) << m_pLog->All();
        for (const int64_t nBytes : kSizes) {
            SCOPED_TRACE(Str(nBytes) + " bytes");
            const std::string why = FetchWhole(nEntry, nBytes);
            EXPECT_TRUE(why.empty()) << why << "\n" << m_pLog->All() << pHopLog->All();
        }
        if (pRelay) {
            EXPECT_GT(pRelay->GetForwarded(), 0);
            pRelay->Stop();
        }
        Apply(Program(""));
    }
    pHop->Stop();
}

// A user of a NAT server reaches the source behind a NAT client through a tunnel of the second
// reliable-UDP protocol; the source's answer ends with its connection.
TEST_F(ForwardTest, AnAnswerEndedByItsServerArrivesWholeThroughANatTunnel) {
    CPeer source(CPeer::SShell{}, AnswerCommand("source"));
    const int32_t nSource = source.ReadPort();
    ASSERT_GT(nSource, 0);
    for (const int32_t nLoss : kLosses) {
        SCOPED_TRACE("loss per mille " + Str(nLoss));
        // The users' port is held until the forward listens on it: a port that was free a moment
        // ago may be another's by the time the forward binds it, and the user would reach that
        // other. The users fetch over TCP, and the tunnels come over the UDP pair of the first
        // forward: each of those two listeners must be up.
        CHeldTcpPort users;
        const int32_t nTunnels = FreePort(), nUsers = users.Port();
        ASSERT_GT(nUsers, 0);
        Apply(Program("<forward listen='" + Str(nTunnels) +
                      "' listenBind='127.0.0.1' programmable='true' UDPN='true' nat-server='true'/>" +
                      "<forward listen='" + Str(nUsers) + "' listenBind='127.0.0.1' nat-server='true' host='DEV1' port='" +
                      Str(nSource) + "'/>"));
        ASSERT_TRUE(WaitUntil([&] { return !m_pLog->Find("Forward: Listening TCP 127.0.0.1:" + Str(nUsers)).empty(); },
                              15000))
            << m_pLog->All();
        users.Release();
        ASSERT_TRUE(WaitUntil([&] { return !m_pLog->Find("Forward: Listening UDP 127.0.0.1:" + Str(nTunnels)).empty(); },
                              15000))
            << m_pLog->All();
        std::unique_ptr<CRudp2Relay> pRelay;
        int32_t nNatServer = nTunnels;
        if (nLoss > 0) {
            pRelay = std::make_unique<CRudp2Relay>();
            ASSERT_TRUE(pRelay->Start(nTunnels, nLoss));
            nNatServer = pRelay->GetPort();
        }
        CScriptedPeer balancer;
        ASSERT_TRUE(balancer.Start());
        const std::string answer = "<answer><define name='detected-deviceuid' value='DEV1'/>"
                                   "<define name='sessionid' value='s1'/><natServer><natServer url='xttp://127.0.0.1:" +
                                   Str(nNatServer) + "'/></natServer></answer>";
        balancer.Script(u"/b", [answer](const SPeerRequest&) { return SPeerAnswer{200, answer}; });
        TRef<CRecordingXmlLog> pLogB(new CRecordingXmlLog());
        TRef<CForwarder> pB = CForwarder::Create(pLogB.Get());
        ASSERT_TRUE(pB);
        TRef<IOrlimXMLTag> pProgram = ParseProgram(Program(
            "<forward listen='" + Str(FreePort()) + "' nat-client='true' programmable='true' timeOutMS='-1'>"
            "<balancer url='" + nat::Utf8(balancer.Url(u"/b")) + "'/></forward>"));
        ASSERT_TRUE(pProgram);
        ASSERT_EQ(XRES_OK, pB->ApplySettings(pProgram.Get()));
        ASSERT_TRUE(WaitUntil([&] { return StatisticsText(m_pForwarder.Get()).find("DEV1") != std::string::npos; }, 20000))
            << StatisticsText(m_pForwarder.Get()) << m_pLog->All() << pLogB->All();
        for (const int64_t nBytes : kSizes) {
            SCOPED_TRACE(Str(nBytes) + " bytes");
            // Each user takes a tunnel of its own; the NAT client opens the next one meanwhile.
            const std::string why = FetchWhole(nUsers, nBytes);
            EXPECT_TRUE(why.empty()) << why << "\n" << m_pLog->All() << pLogB->All();
        }
        pB->Stop();
        pB.Reset();
        if (pRelay) pRelay->Stop();
        Apply(Program(""));
    }
}

// A client of the first reliable-UDP protocol asks a forward's UDP listener for an answer that
// its TCP server ends by closing: the forward's close sends everything before its FIN, and the
// client reads every byte, then a clean end of stream.
TEST_F(ForwardTest, AnAnswerEndedByItsServerArrivesWholeOverTheFirstReliableUdpProtocol) {
    CPeer source(CPeer::SShell{}, AnswerCommand("source"));
    const int32_t nSource = source.ReadPort();
    ASSERT_GT(nSource, 0);
    const int32_t nListen = FreePort();
    Apply(Program("<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" + Str(nSource) +
                  "'/>"));
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    for (const int32_t nLoss : kLosses) {
        SCOPED_TRACE("loss per mille " + Str(nLoss));
        std::unique_ptr<CUdpRelay> pRelay;
        int32_t nPort = nListen;
        if (nLoss > 0) {
            CUdpRelay::SRates rates;
            rates.dLoss = nLoss / 1000.0;
            pRelay = std::make_unique<CUdpRelay>(kLoopbackIp, nListen, rates, 17);
            ASSERT_TRUE(pRelay->Start());
            nPort = pRelay->GetPort();
        }
        for (const int64_t nBytes : kSizes) {
            SCOPED_TRACE(Str(nBytes) + " bytes");
            const std::string why = FetchOverRudp1(nPort, nBytes);
            EXPECT_TRUE(why.empty()) << why << "\n" << m_pLog->All();
        }
        if (pRelay) {
            EXPECT_GT(pRelay->GetDropped(), 0);
            pRelay->Stop();
        }
    }
}

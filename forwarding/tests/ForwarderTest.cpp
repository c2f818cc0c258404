// ForwarderTest.cpp: forwarders hosted in the test binary, carrying real peers' bytes on loopback.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/ForwardConnection.h"
#include "forwarding/ForwardPort.h"
#include "forwarding/ForwardText.h"
#include "forwarding/tests/ForwardFixture.h"
#include "net/tests/Rudp2Relay.h"
#include "net/tests/TestCertificate.h"

namespace {

std::string Str(int32_t n) { return std::to_string(n); }

// A "forward" element listening on nListen and forwarding to 127.0.0.1:nTarget, with more attributes.
std::string PlainForward(int32_t nListen, int32_t nTarget, const std::string& more = "") {
    return "<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" + Str(nTarget) +
           "' " + more + "/>";
}

std::string Program(const std::string& forwards, const std::string& attributes = "") {
    return "<data " + attributes + ">" + forwards + "</data>";
}

// The "OK n sha" line of a client that moved nBytes, or the line it printed instead.
bool ClientMoved(CPeer& client, int64_t nBytes, std::string* pLine) {
    *pLine = client.ReadLine();
    return pLine->rfind("OK " + std::to_string(nBytes) + " ", 0) == 0;
}

}  // namespace

TEST_F(ForwardTest, PlainTcpForwardCarries20MBBothWays) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nEcho, "comment='echo'")));
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    CPeer client("client " + Str(nListen) + " 20000000");
    std::string line;
    EXPECT_TRUE(ClientMoved(client, 20000000, &line)) << line << "\n" << m_pLog->All();
    // The first bytes log once and count one good connection.
    EXPECT_TRUE(WaitUntil([&] { return m_pLog->Find("Forward: Connection closed ").size() == 1; }, 10000));
    EXPECT_EQ(1u, m_pLog->Find("Forward: Transmit occur 127.0.0.1:").size());
    TRef<IOrlimXMLTag> pStats;
    m_pForwarder->GetStatistics(pStats.Receive());
    ASSERT_TRUE(pStats);
    TRef<IOrlimXMLTag> pForward;
    TRef<IWideString> pName;
    MakeWideString(pName, u"forward");
    pStats->FindChildTag(pForward.Receive(), pName.Get());
    ASSERT_TRUE(pForward);
    EXPECT_EQ(1, pForward->GetAttributeInt(u"goodConn"));
    EXPECT_EQ(1, pForward->GetAttributeInt(u"totalConn"));
    EXPECT_EQ(u"echo", forwarding::GetAttributeText(pForward.Get(), u"comment"));
}


TEST_F(ForwardTest, ProgrammableForwardConnectsWhereAHeaderSplitOverTwoWritesSays) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply(Program("<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' programmable='true'/>"));
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    CPeer client("client " + Str(nListen) + " 2000000 0 127.0.0.1:" + Str(nEcho));
    std::string line;
    EXPECT_TRUE(ClientMoved(client, 2000000, &line)) << line << "\n" << m_pLog->All();
    EXPECT_EQ(1u, m_pLog->Find(" programmable").size());
    EXPECT_EQ(1u, m_pLog->Find("and forwarded to 127.0.0.1:" + Str(nEcho)).size()) << m_pLog->All();
}

TEST_F(ForwardTest, AHelloParksATunnelThatAUserOfANatServerForwardTakes) {
    const int32_t nTunnels = FreePort(), nUsers = FreePort();
    Apply(Program("<forward listen='" + Str(nTunnels) + "' listenBind='127.0.0.1' programmable='true' nat-server='true'/>" +
                  "<forward listen='" + Str(nUsers) + "' listenBind='127.0.0.1' nat-server='true' host='DEV1' port='9001'/>"));
    ASSERT_TRUE(WaitListening(nTunnels) && WaitListening(nUsers)) << m_pLog->All();
    CPeer tunnel("hello " + Str(nTunnels) + " DEV1 5");
    ASSERT_EQ("PARKED", tunnel.ReadLine());
    // Parked: the bank lists the device with one tunnel.
    ASSERT_TRUE(WaitUntil([&] {
        TRef<IOrlimXMLTag> pStats;
        m_pForwarder->GetStatistics(pStats.Receive());
        TRef<IWideString> pName;
        MakeWideString(pName, u"nat-server-bank");
        TRef<IOrlimXMLTag> pBank, pHost;
        if (pStats) pStats->FindChildTag(pBank.Receive(), pName.Get());
        MakeWideString(pName, u"host");
        if (pBank) pBank->FindChildTag(pHost.Receive(), pName.Get());
        return pHost && pHost->GetAttributeInt(u"n") == 1;
    }, 10000)) << m_pLog->All();
    CPeer user("user " + Str(nUsers) + " hello");
    // The tunnel's first bytes are a command header naming 127.0.0.1 and the forward's port.
    EXPECT_EQ("HEADER 386956657535464693037AEB65B03E38 127.0.0.1 9001", tunnel.ReadLine()) << m_pLog->All();
    EXPECT_EQ("USER hello", tunnel.ReadLine());
    EXPECT_EQ("GOT reply:hello", user.ReadLine());
    // The parked connection let go of the socket without closing it, and silently.
    EXPECT_TRUE(m_pLog->Find("because socket-captured").empty());
}

TEST_F(ForwardTest, AnApplyKeepsUnchangedForwardsAndListsOrphanedConnectionsAsLost) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    const int32_t nListen = FreePort();
    const std::string program = Program(PlainForward(nListen, nEcho, "comment='first'"));
    Apply(program);
    ASSERT_TRUE(WaitListening(nListen));
    CPeer idle("many " + Str(nListen) + " 1 20");
    ASSERT_EQ(1, idle.ReadOpen());
    ASSERT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 1; }, 10000));
    const TRef<CForwardPort> pBefore = m_pForwarder->GetForwards().at(0);
    // The same program again: the running forward stays; the instance read for it goes (and logs
    // its kill although it never listened).
    Apply(program);
    EXPECT_EQ(pBefore.Get(), m_pForwarder->GetForwards().at(0).Get());
    EXPECT_EQ(1u, m_pLog->Find("Forward: on local port " + Str(nListen) + " kill").size());
    EXPECT_EQ(1, m_pForwarder->GetConnectionCount());
    // A changed comment is a new forward: the old one is killed, its connection runs on as "lost".
    Apply(Program(PlainForward(nListen, nEcho, "comment='second'")));
    EXPECT_NE(pBefore.Get(), m_pForwarder->GetForwards().at(0).Get());
    TRef<IOrlimXMLTag> pStats;
    m_pForwarder->GetStatistics(pStats.Receive());
    ASSERT_TRUE(pStats);
    TRef<IWideString> pName;
    MakeWideString(pName, u"lost");
    TRef<IOrlimXMLTag> pLost;
    pStats->FindChildTag(pLost.Receive(), pName.Get());
    EXPECT_TRUE(pLost);
    EXPECT_EQ(0, pStats->GetAttributeInt(u"sessions"));
    EXPECT_EQ(1, m_pForwarder->GetConnectionCount());
}

TEST_F(ForwardTest, AKilledPeerIsNamedInTheReason) {
    struct SCase {
        const char* szWhat;
        bool bServerDies;
        std::vector<const char*> reasons;  // any of them names the side that died
    };
    const SCase kCases[] = {
        // The client's side fails on reading from it (its poll or its read, whichever meets the
        // end first), or on writing to it when what it still had could not be read either.
        {"client killed", false, {"because Transmit client to server, ", "because Transmit server to client, write",
                                  "because Transmit server to client, pollwrite"}},
        // The server's side fails on reading from it, or on writing to it while the client sends.
        {"server killed", true, {"because Transmit server to client, ", "because Transmit client to server, write",
                                 "because Transmit client to server, pollwrite"}},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CPeer echo(c.bServerDies ? "echo-die 100000" : "echo");
        const int32_t nEcho = echo.ReadPort();
        const int32_t nListen = FreePort();
        Apply(Program(PlainForward(nListen, nEcho)));
        ASSERT_TRUE(WaitListening(nListen));
        {
            CPeer client(c.bServerDies ? "client " + Str(nListen) + " 1000000" : "client-die " + Str(nListen) + " 100000");
            (void)client.ReadLine();
        }
        EXPECT_TRUE(WaitUntil([&] {
            return std::any_of(c.reasons.begin(), c.reasons.end(), [&](const char* sz) { return !m_pLog->Find(sz).empty(); });
        }, 15000)) << m_pLog->All();
        Apply(Program(""));
    }
}

TEST_F(ForwardTest, UsersWaitingForATunnelDoNotStarveAPlainForward) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    const int32_t nPlain = FreePort(), nUsers = FreePort();
    Apply(Program(PlainForward(nPlain, nEcho) + "<forward listen='" + Str(nUsers) +
                  "' listenBind='127.0.0.1' nat-server='true' host='NOBODY' port='9001'/>"));
    ASSERT_TRUE(WaitListening(nPlain) && WaitListening(nUsers));
    CPeer users("many " + Str(nUsers) + " 129 25");
    ASSERT_EQ(129, users.ReadOpen());
    ASSERT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() >= 129; }, 15000));
    const auto tStart = std::chrono::steady_clock::now();
    CPeer client("client " + Str(nPlain) + " 1000000");
    std::string line;
    EXPECT_TRUE(ClientMoved(client, 1000000, &line)) << line;
    // Far below the 30 s the users wait for a tunnel.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(15));
}

TEST_F(ForwardTest, AnIdleConnectionEndsAfter660SecondsOfKernelTime) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nEcho)));
    ASSERT_TRUE(WaitListening(nListen));
    CPeer idle("many " + Str(nListen) + " 1 30");
    ASSERT_EQ(1, idle.ReadOpen());
    ASSERT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 1; }, 10000));
    m_Kernel.Advance(6500000000);  // 650 s: not yet
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(m_pLog->Find("because idle timeout").empty());
    m_Kernel.Advance(110000000);  // 661 s
    EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find("because idle timeout").empty(); }, 10000)) << m_pLog->All();
}

TEST_F(ForwardTest, DirectUdpForwardsEachPeerThroughItsOwnSocket) {
    CPeer echo("udp-echo");
    const int32_t nEcho = echo.ReadPort();
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nEcho, "directUDP='true'")));
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    {
        CPeer peer("udp " + Str(nListen) + " 20");
        EXPECT_EQ("GOT 20", peer.ReadLine()) << m_pLog->All();
    }
    CPeer second("udp " + Str(nListen) + " 5");
    EXPECT_EQ("GOT 5", second.ReadLine());
    // Two source ports, two connections.
    EXPECT_EQ(2u, m_pLog->Find("Forward: Transmit occur 127.0.0.1:").size()) << m_pLog->All();
}

// The entry forwarder connects to the hop over the second reliable-UDP protocol and tells it the
// final target in a control header; the hop forwarder is programmable.
TEST_F(ForwardTest, TwoForwardersChainedByAHopOverTheSecondReliableUdpProtocol) {
    struct SCase {
        const char* szWhat;
        int32_t nLossPerMille;  // 0: no relay between the forwarders
    };
    const SCase kCases[] = {{"direct", 0}, {"through a relay losing 2 %", 20}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CPeer echo("echo");
        const int32_t nEcho = echo.ReadPort();
        TRef<CRecordingXmlLog> pLog2(new CRecordingXmlLog());
        TRef<CForwarder> pSecond = CForwarder::Create(pLog2.Get());
        ASSERT_TRUE(pSecond);
        const int32_t nEntry = FreePort(), nHop = FreePort();
        TRef<IOrlimXMLTag> pNode = ParseProgram(
            Program("<forward listen='" + Str(nHop) + "' listenBind='127.0.0.1' programmable='true' UDPN='true'/>"));
        ASSERT_EQ(XRES_OK, pSecond->ApplySettings(pNode.Get()));
        ASSERT_TRUE(WaitUntil([&] { return !pLog2->Find("Forward: Listening UDP").empty(); }, 15000)) << pLog2->All();
        // The second protocol uses a port pair, which its own relay forwards.
        std::unique_ptr<CRudp2Relay> pRelay;
        int32_t nHopSeen = nHop;
        if (c.nLossPerMille > 0) {
            pRelay = std::make_unique<CRudp2Relay>();
            ASSERT_TRUE(pRelay->Start(nHop, c.nLossPerMille));
            nHopSeen = pRelay->GetPort();
        }
        Apply(Program("<forward listen='" + Str(nEntry) + "' listenBind='127.0.0.1' host='127.0.0.1:" + Str(nEcho) +
                      "^udpn.127.0.0.1' port='" + Str(nHopSeen) + "'/>"));
        ASSERT_TRUE(WaitListening(nEntry)) << m_pLog->All();
        CPeer client("client " + Str(nEntry) + " 2000000 1000000");
        std::string line;
        EXPECT_TRUE(ClientMoved(client, 2000000, &line)) << line << "\n" << m_pLog->All() << pLog2->All();
        if (pRelay) {
            EXPECT_GT(pRelay->GetForwarded(), 0);
        }
        pSecond->Stop();
        Apply(Program(""));
    }
}

namespace {

// An attribute value holding a PEM text: its line breaks as character references, which the XML
// reader turns back into line breaks.
std::string PemAttribute(const std::string& pem) {
    std::string value;
    for (char c : pem) value += c == '\n' ? std::string("&#10;") : std::string(1, c);
    return value;
}

// A folder of its own with the test certificate's files, removed at the end.
struct STlsFiles {
    std::string folder, cert, key;
    STlsFiles() {
        char szTemplate[] = "/tmp/qf_fwd_tls_XXXXXX";
        if (!mkdtemp(szTemplate)) return;
        folder = szTemplate;
        cert = folder + "/cert.pem";
        key = folder + "/key.pem";
        std::ofstream(cert) << TestCertificate().certificatePem;
        std::ofstream(key) << TestCertificate().keyPem;
    }
    ~STlsFiles() {
        if (!folder.empty()) (void)std::system(("rm -rf " + folder).c_str());
    }
};

}  // namespace

TEST_F(ForwardTest, SslOutReachesAnOpensslServer) {
    ASSERT_FALSE(TestCertificate().certificatePem.empty());
    STlsFiles files;
    const int32_t nServer = FreePort(), nListen = FreePort();
    // -rev answers every line reversed.
    CPeer server(CPeer::SShell{}, "sh -c 'echo PORT " + Str(nServer) + " $$; exec openssl s_server -accept 127.0.0.1:" +
                                      Str(nServer) + " -cert " + files.cert + " -key " + files.key +
                                      " -rev 2>/dev/null'");
    ASSERT_EQ(nServer, server.ReadPort());
    ASSERT_TRUE(WaitUntil([&] { return server.ReadLine().find("ACCEPT") != std::string::npos; }, 10000));
    Apply(Program(PlainForward(nListen, nServer, "wrapper='ssl-out'")));
    ASSERT_TRUE(WaitListening(nListen));
    CPeer user("user " + Str(nListen) + " 'forward me\n'");
    std::string line;
    EXPECT_TRUE(WaitUntil([&] {
        line = user.ReadLine();
        return line.find("em drawrof") != std::string::npos || line.empty() || line == "END";
    }, 20000));
    EXPECT_NE(std::string::npos, line.find("em drawrof")) << line << "\n" << m_pLog->All();
}

TEST_F(ForwardTest, TlsInFromAnOpensslClient) {
    ASSERT_FALSE(TestCertificate().certificatePem.empty());
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nEcho, "sslCertificate='" + PemAttribute(TestCertificate().certificatePem) +
                                                   "' sslPrivateKey='" + PemAttribute(TestCertificate().keyPem) + "'")));
    ASSERT_TRUE(WaitListening(nListen));
    CPeer client(CPeer::SShell{}, "(echo tls-through-forward; sleep 3) | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                      Str(nListen) + " -quiet 2>/dev/null");
    EXPECT_EQ("tls-through-forward", client.ReadLine()) << m_pLog->All();
}

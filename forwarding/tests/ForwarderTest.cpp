// ForwarderTest.cpp: forwarders hosted in the test binary, carrying real peers' bytes on loopback.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/ForwardConnection.h"
#include "forwarding/ForwardPort.h"
#include "forwarding/ForwardText.h"
#include "forwarding/tests/ForwardFixture.h"
#include "net/tests/Rudp2Relay.h"
#include "net/tests/TestCertificate.h"
#include "testing/TestTemp.h"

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
    // Before the 30 s the users wait for a tunnel: a starved forward would move only once they
    // gave up. (On two loaded cores the megabyte alone has taken 17 s.)
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(25));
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


}  // namespace

TEST_F(ForwardTest, SslOutReachesAnOpensslServer) {
    ASSERT_FALSE(TestCertificate().certificatePem.empty());
    STlsFiles files;
    const int32_t nServer = FreePort();
    // -rev answers every line reversed.
    CPeer server(CPeer::SShell{}, "sh -c 'echo PORT " + Str(nServer) + " $$; exec openssl s_server -accept 127.0.0.1:" +
                                      Str(nServer) + " -cert " + files.cert + " -key " + files.key +
                                      " -rev 2>/dev/null'");
    ASSERT_EQ(nServer, server.ReadPort());
    ASSERT_TRUE(WaitUntil([&] { return server.ReadLine().find("ACCEPT") != std::string::npos; }, 10000));
    // By address, and by a name (looked up before the connect, and the server name of the handshake).
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const int32_t nListen = FreePort();
        Apply(Program("<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' host='" + host + "' port='" +
                      Str(nServer) + "' wrapper='ssl-out'/>"));
        ASSERT_TRUE(WaitListening(nListen));
        CPeer user("user " + Str(nListen) + " 'forward me\n'");
        std::string line;
        EXPECT_TRUE(WaitUntil([&] {
            line = user.ReadLine();
            return line.find("em drawrof") != std::string::npos || line.empty() || line == "END";
        }, 60000));
        EXPECT_NE(std::string::npos, line.find("em drawrof")) << line << "\n" << m_pLog->All();
        Apply(Program(""));
    }
}

TEST_F(ForwardTest, TlsInFromAnOpensslClient) {
    ASSERT_FALSE(TestCertificate().certificatePem.empty());
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nEcho, "sslCertificate='" + PemAttribute(TestCertificate().certificatePem) +
                                                   "' sslPrivateKey='" + PemAttribute(TestCertificate().keyPem) + "'")));
    ASSERT_TRUE(WaitListening(nListen));
    // The client stays until the echo came back, however long a busy machine takes for it.
    CPeer client("tls-user " + Str(nListen) + " tls-through-forward");
    EXPECT_EQ("tls-through-forward", client.ReadLine()) << m_pLog->All();
}

namespace {

// The inodes of this process's sockets, as its descriptors name them ("socket:[N]").
std::vector<unsigned long> OwnSocketInodes() {
    std::vector<unsigned long> inodes;
    DIR* pDir = ::opendir("/proc/self/fd");
    if (!pDir) return inodes;
    while (const dirent* pEntry = ::readdir(pDir)) {
        char link[64] = {};
        const std::string path = std::string("/proc/self/fd/") + pEntry->d_name;
        if (::readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
        unsigned long nInode = 0;
        if (sscanf(link, "socket:[%lu]", &nInode) == 1) inodes.push_back(nInode);
    }
    ::closedir(pDir);
    std::sort(inodes.begin(), inodes.end());
    return inodes;
}

// The local addresses (dotted) on which a TCP socket of this process listens on nPort, as
// /proc/net/tcp lists them: a port the forwarder gave up may be taken at once by another process
// of the suite. Read through nFile when given (an open descriptor of that file, read from its
// start: a process out of descriptors can open nothing, and then every listener counts), else
// through a descriptor of its own.
std::vector<std::string> TcpListeners(int32_t nPort, int nFile = -1) {
    std::vector<std::string> found;
    const int nFd = nFile >= 0 ? nFile : ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (nFd < 0) return found;
    const bool bOwnOnly = nFile < 0;
    const std::vector<unsigned long> own = bOwnOnly ? OwnSocketInodes() : std::vector<unsigned long>();
    std::string text;
    char buffer[65536];
    for (off_t nOffset = 0;;) {
        const ssize_t n = ::pread(nFd, buffer, sizeof buffer, nOffset);
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        nOffset += n;
    }
    if (nFile < 0) ::close(nFd);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        unsigned nSlot = 0, nAddress = 0, nLocalPort = 0, nRemote = 0, nRemotePort = 0, nState = 0;
        unsigned long nInode = 0;
        if (sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %*x:%*x %*x:%*x %*x %*u %*u %lu", &nSlot, &nAddress,
                   &nLocalPort, &nRemote, &nRemotePort, &nState, &nInode) != 7) {
            continue;
        }
        if (nState != 0x0A || int32_t(nLocalPort) != nPort) continue;
        if (bOwnOnly && !std::binary_search(own.begin(), own.end(), nInode)) continue;
        // The kernel prints the address as the integer of its network-order bytes.
        in_addr address{};
        address.s_addr = nAddress;
        found.push_back(inet_ntoa(address));
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// A program that changes only where or how a forward listens is answered by listeners that move:
// the running forward's sockets close and the new forward's open, as the program says.
TEST_F(ForwardTest, AForwardWhoseListenersChangeListensWhereTheNewProgramSays) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nFirst = FreePort(), nSecond = FreePort(), nThird = FreePort();
    const std::string target = "host='127.0.0.1' port='" + Str(nEcho) + "'";
    Apply(Program("<forward listen='" + Str(nFirst) + "' " + target + "/>"));
    ASSERT_TRUE(WaitUntil([&] { return TcpListeners(nFirst) == std::vector<std::string>{"0.0.0.0"}; }, 15000))
        << m_pLog->All() << "\n" << StatisticsText(m_pForwarder.Get());
    CPeer idle("many " + Str(nFirst) + " 1 30");
    ASSERT_EQ(1, idle.ReadOpen());
    ASSERT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 1; }, 10000));

    // Narrowed to loopback: the wildcard listener goes, one on 127.0.0.1 takes its place; the
    // connection it took runs on, counted under the new forward (not "lost").
    Apply(Program("<forward listen='" + Str(nFirst) + "' listenBind='127.0.0.1' " + target + "/>"));
    EXPECT_TRUE(WaitUntil([&] { return TcpListeners(nFirst) == std::vector<std::string>{"127.0.0.1"}; }, 15000))
        << m_pLog->All() << "\n" << StatisticsText(m_pForwarder.Get());
    EXPECT_EQ(1, m_pForwarder->GetConnectionCount());
    TRef<IOrlimXMLTag> pStats;
    m_pForwarder->GetStatistics(pStats.Receive());
    ASSERT_TRUE(pStats);
    EXPECT_EQ(1, pStats->GetAttributeInt(u"sessions"));
    std::string line;
    {
        CPeer client("client " + Str(nFirst) + " 100000");
        EXPECT_TRUE(ClientMoved(client, 100000, &line)) << line << "\n" << m_pLog->All();
    }

    // Moved to another port: the old port is free, the new one carries.
    Apply(Program("<forward listen='" + Str(nSecond) + "' listenBind='127.0.0.1' " + target + "/>"));
    EXPECT_TRUE(WaitUntil([&] {
        return TcpListeners(nSecond) == std::vector<std::string>{"127.0.0.1"} && TcpListeners(nFirst).empty();
    }, 15000)) << m_pLog->All() << "\n" << StatisticsText(m_pForwarder.Get());
    {
        CPeer client("client " + Str(nSecond) + " 100000");
        EXPECT_TRUE(ClientMoved(client, 100000, &line)) << line << "\n" << m_pLog->All();
    }

    // A second forward to the same target, written first: both listen and both carry.
    Apply(Program("<forward listen='" + Str(nThird) + "' listenBind='127.0.0.1' " + target + "/>" +
                  "<forward listen='" + Str(nSecond) + "' listenBind='127.0.0.1' " + target + "/>"));
    EXPECT_TRUE(WaitUntil([&] {
        return TcpListeners(nSecond) == std::vector<std::string>{"127.0.0.1"} &&
               TcpListeners(nThird) == std::vector<std::string>{"127.0.0.1"};
    }, 15000)) << m_pLog->All() << "\n" << StatisticsText(m_pForwarder.Get());
    for (int32_t nPort : {nSecond, nThird}) {
        CPeer client("client " + Str(nPort) + " 100000");
        EXPECT_TRUE(ClientMoved(client, 100000, &line)) << nPort << ": " << line << "\n" << m_pLog->All();
    }
}

// A forward begins to listen at its apply: its listen thread runs when the apply returns, not
// from the acceptor's next step, which may be a second away (or later, while the acceptor is busy
// with the connections it takes).
TEST_F(ForwardTest, AForwardBeginsToListenAtItsApply) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nFirst = FreePort(), nSecond = FreePort();
    auto listenThreadRuns = [&](int32_t nPort) {
        TRef<IOrlimXMLTag> pStats;
        m_pForwarder->GetStatistics(pStats.Receive());
        if (!pStats) return false;
        TRef<IEnumerator> pChildren;
        pStats->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext()) {
            IOrlimXMLTag* pForward = QueryAs<IOrlimXMLTag>(pChildren->Current());
            const std::string port = ":" + Str(nPort);
            if (!pForward || forwarding::GetAttributeText(pForward, u"listen") != u"127.0.0.1" + std::u16string(port.begin(), port.end())) continue;
            bool bPresent = false;
            (void)forwarding::GetAttributeText(pForward, u"connect-thread", &bPresent);
            return bPresent;
        }
        return false;
    };
    Apply(Program(PlainForward(nFirst, nEcho)));
    EXPECT_TRUE(listenThreadRuns(nFirst)) << StatisticsText(m_pForwarder.Get());
    EXPECT_TRUE(WaitListening(nFirst)) << m_pLog->All();
    // A program that replaces it: the new forward's thread runs as the apply returns too.
    Apply(Program(PlainForward(nSecond, nEcho)));
    EXPECT_TRUE(listenThreadRuns(nSecond)) << StatisticsText(m_pForwarder.Get());
    EXPECT_TRUE(WaitListening(nSecond)) << m_pLog->All();
    std::string line;
    CPeer client("client " + Str(nSecond) + " 100000");
    EXPECT_TRUE(ClientMoved(client, 100000, &line)) << line << "\n" << m_pLog->All();
}

TEST(ForwardPortSettings, ListenersCompareOnEverySettingOfWhereAndHowTheyListen) {
    CForwardingClassesBound bound;
    CKernelScope kernel;
    const std::string base = "listen='7000' host='h' port='1'";
    const std::vector<std::string> changes = {
        "listen='7001' host='h' port='1'", base + " listenBind='127.0.0.1'", base + " listenMag='7002'",
        base + " listenBindMag='127.0.0.1' listenMag='7002'", base + " rudp-window='5'", base + " rudp-world='5'",
        base + " directUDP='true'", base + " UDPN='true'", base + " wrapper='ssl-out'", base + " sslName='x'",
        base + " fastThread='true'"};
    auto read = [](const std::string& attributes) {
        TRef<IOrlimXMLTag> pTag = ParseProgram("<forward " + attributes + "/>");
        TRef<CForwardPort> pForward(new CForwardPort(nullptr, nullptr));
        EXPECT_TRUE(pTag && pForward->ReadSettings(pTag.Get()) >= 0) << attributes;
        return pForward;
    };
    TRef<CForwardPort> pBase = read(base);
    EXPECT_TRUE(CForwardPort::HasSameListeners(pBase.Get(), read(base).Get()));
    for (const std::string& changed : changes) {
        TRef<CForwardPort> pChanged = read(changed);
        EXPECT_TRUE(CForwardPort::IsSameForward(pBase.Get(), pChanged.Get())) << changed;
        EXPECT_FALSE(CForwardPort::HasSameListeners(pBase.Get(), pChanged.Get())) << changed;
    }
}

namespace {

// The descriptors this process has open.
int32_t OpenDescriptors() {
    int32_t n = 0;
    if (DIR* pDir = opendir("/proc/self/fd")) {
        while (readdir(pDir)) ++n;
        closedir(pDir);
        n -= 3;  // ".", ".." and the directory's own descriptor
    }
    return n;
}

// Lowers the soft limit of open descriptors for a scope; the old limits come back at its end.
class CDescriptorLimit {
public:
    explicit CDescriptorLimit(rlim_t nSoft) {
        m_bSaved = getrlimit(RLIMIT_NOFILE, &m_Old) == 0;
        rlimit limit = m_Old;
        limit.rlim_cur = nSoft;
        m_bSet = m_bSaved && setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~CDescriptorLimit() {
        if (m_bSaved) (void)setrlimit(RLIMIT_NOFILE, &m_Old);
    }
    bool Set() const { return m_bSet; }

private:
    rlimit m_Old{};
    bool m_bSaved = false, m_bSet = false;
};

}  // namespace

// With no descriptor left for another connection, a forward keeps its listening socket (the
// connections wait in its queue), says so once, and serves again once descriptors are free; a
// connection it accepted whose connect to the target finds no descriptor blames no target.
TEST_F(ForwardTest, AForwardKeepsItsListenerWhileDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
    // This build checks dynamic types too (UBSan), and that check tests the memory it reads through
    // a pipe: with every descriptor taken it fails and ends the process on a sound object.
    GTEST_SKIP() << "the type checks of this build need a free descriptor";
#endif
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nEcho)));
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    std::string line;
    {
        CPeer client("client " + Str(nListen) + " 10000");
        ASSERT_TRUE(ClientMoved(client, 10000, &line)) << line;
    }
    TRef<IDelayedRelease> pDelayed;
    ASSERT_TRUE(CreateInstanceById(pDelayed));
    const int nTcpTable = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nTcpTable, 0);
    {
        // Room for a few forwarded connections (two descriptors each) and the peer's pipe.
        CDescriptorLimit limit(rlim_t(OpenDescriptors() + 24));
        ASSERT_TRUE(limit.Set());
        // The peer (which inherits the limit) takes the usual one back.
        CPeer held(CPeer::SShell{}, "ulimit -S -n 1024; exec python3 " QUENFOLD_TEST_DATA_DIR "/peer.py many " +
                                        Str(nListen) + " 40 6");
        ASSERT_EQ(40, held.ReadOpen());
        ASSERT_TRUE(WaitUntil([&] { return !m_pLog->Find("cannot accept: no descriptors left").empty(); }, 15000))
            << m_pLog->All();
        // The listener is still there, through several pauses.
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, TcpListeners(nListen, nTcpTable));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ("CLOSED", held.ReadLine());
    }
    ::close(nTcpTable);
    // The held connections are gone: their closed descriptors are let go and a new client passes.
    // The forward says it accepts again at its first accept after the shortage: a held connection
    // still in its queue, or, when it had taken them all before they closed, the new client's.
    const std::string sAgain = "Forward: on local port " + Str(nListen) + " accepts again";
    (void)WaitUntil([&] {
        m_Kernel.Advance(110000000);
        (void)pDelayed->ProcessDue();
        return !m_pLog->Find(sAgain).empty();
    }, 3000);
    {
        CPeer client("client " + Str(nListen) + " 100000");
        EXPECT_TRUE(ClientMoved(client, 100000, &line)) << line << "\n" << m_pLog->All();
    }
    EXPECT_EQ(1u, m_pLog->Find(sAgain).size()) << m_pLog->All();
    EXPECT_EQ(1u, m_pLog->Find("cannot accept: no descriptors left").size()) << m_pLog->All();
    EXPECT_TRUE(m_pLog->Find("Failed to listen").empty()) << m_pLog->All();
    // A connect to the target that found no descriptor for its socket says so; the target is not
    // blamed, nor taken for dead.
    EXPECT_TRUE(m_pLog->Find("refused the connection or was unreachable").empty()) << m_pLog->All();
    EXPECT_TRUE(m_pLog->Find("failed a connect moments ago").empty()) << m_pLog->All();
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, TcpListeners(nListen));
}

// A listen address that names nothing is reported as such, with the name, in the log and in the
// forward's status: a TCP listener binds addresses only (the name is not looked up); a direct-UDP
// listener looks it up and does not fall back to every interface when that fails.
TEST_F(ForwardTest, AListenAddressThatDoesNotResolveIsNamedInTheReport) {
    const int32_t nTcp = FreePort(), nUdp = FreePort(), nUdpn = FreePort(), nNamed = FreePort();
    Apply(Program("<forward listen='" + Str(nTcp) + "' listenBind='nosuch.invalid' host='127.0.0.1' port='9'/>" +
                  "<forward listen='" + Str(nUdp) +
                  "' listenBind='nosuch.invalid' host='127.0.0.1' port='9' directUDP='true'/>" +
                  "<forward listen='" + Str(nUdpn) + "' listenBind='nosuch.invalid' host='127.0.0.1' port='9' UDPN='true'/>" +
                  "<forward listen='" + Str(nNamed) + "' listenBind='localhost' host='127.0.0.1' port='9'/>"));
    const std::string sTcp = "Forward: Failed to listen port " + Str(nTcp) +
                             " TCP: the listen address \"nosuch.invalid\" does not resolve: the listener binds an IPv4 "
                             "address, names are not looked up for it";
    const std::string sUdp =
        "Forward: Failed to listen port " + Str(nUdp) + " DirectUDP: the listen address \"nosuch.invalid\" does not resolve";
    const std::string sReliable =
        "Forward: Failed to listen port " + Str(nTcp) + " UDP: the listen address \"nosuch.invalid\" does not resolve";
    const std::string sReliable2 =
        "Forward: Failed to listen port " + Str(nUdpn) + " UDP: the listen address \"nosuch.invalid\" does not resolve";
    // A name that resolves: the UDP-based listener listens where it points.
    const std::string sNamedUdp = "Forward: Listening UDP localhost:" + Str(nNamed);
    // The UDP listeners' lookups end by the resolver's own deadline (15 s).
    EXPECT_TRUE(WaitUntil([&] {
        for (const std::string& sLine : {sTcp, sUdp, sReliable, sReliable2, sNamedUdp}) {
            if (m_pLog->Find(sLine).empty()) return false;
        }
        return true;
    }, 40000)) << m_pLog->All();
    for (const std::string& sLine : {sTcp, sUdp, sReliable, sReliable2}) {
        const auto found = m_pLog->Find(sLine);
        ASSERT_FALSE(found.empty()) << m_pLog->All();
        EXPECT_EQ(2, found.front().first);
        EXPECT_EQ(sLine, found.front().second.substr(0, sLine.size()));
        EXPECT_EQ(sLine.size(), found.front().second.size()) << found.front().second;  // nothing after the reason
    }
    EXPECT_TRUE(m_pLog->Find("error -6").empty()) << m_pLog->All();
    // Only the forward on "localhost" listens (TCP and UDP); the others on no interface at all.
    EXPECT_EQ(2u, m_pLog->Find("Forward: Listening ").size()) << m_pLog->All();
    EXPECT_EQ(1u, m_pLog->Find("Forward: Listening TCP localhost:" + Str(nNamed)).size()) << m_pLog->All();
    const std::string sStatus = StatisticsText(m_pForwarder.Get());
    EXPECT_TRUE(sStatus.find("nosuch.invalid&quot; does not resolve") != std::string::npos ||
                sStatus.find("nosuch.invalid\" does not resolve") != std::string::npos)
        << sStatus;
}

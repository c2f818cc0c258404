// ForwardLoopTest.cpp: connects that would come back to the agent's own forwards: a forward whose
// target is its own listener or a ring of forwards (refused before anything is connected, and said
// once), a peer of a programmable forward naming the forward itself in header after header, chains
// of forwards bounded in length, and a loop found only as its connections are made (a name).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/ForwardHeader.h"
#include "forwarding/ForwardLoops.h"
#include "forwarding/tests/ForwardFixture.h"

namespace {

std::string Str(int32_t n) { return std::to_string(n); }
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

SForwardRoute Plain(int32_t nListen, const std::string& host, int32_t nPort, const std::string& bind = "127.0.0.1") {
    SForwardRoute route;
    route.nListen = nListen;
    route.listenBind = Wide(bind);
    route.host = Wide(host);
    route.port = Wide(Str(nPort));
    return route;
}

SForwardRoute Programmable(int32_t nListen) {
    SForwardRoute route;
    route.nListen = nListen;
    route.bProgrammable = true;
    return route;
}

SForwardRoute With(SForwardRoute route, bool SForwardRoute::*pFlag) {
    route.*pFlag = true;
    return route;
}

// Whether the peer ends fd's connection (end of stream or reset) within nMs; what it sent before
// is skipped.
bool EndsWithin(int fd, int nMs) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    char buffer[4096];
    for (;;) {
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(nLeft)) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
    }
}

// The most connections the forwarder holds at once while it lives (sampled every 2 ms).
class CConnectionSampler {
public:
    explicit CConnectionSampler(CForwarder* pForwarder)
        : m_thread([this, pForwarder] {
              while (!m_bStop) {
                  m_nMost = std::max(m_nMost.load(), pForwarder->GetConnectionCount());
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~CConnectionSampler() { Stop(); }
    CConnectionSampler(const CConnectionSampler&) = delete;
    CConnectionSampler& operator=(const CConnectionSampler&) = delete;
    int32_t Stop() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_nMost;
    }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<int32_t> m_nMost{0};
    std::thread m_thread;
};

// The machine's host name when it resolves to a loopback address here (as /etc/hosts has it on
// most machines); empty otherwise.
std::string LoopbackHostName() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* pList = nullptr;
    bool bLoopback = false;
    if (getaddrinfo(buffer, nullptr, &hints, &pList) == 0 && pList) {
        bLoopback = (ntohl(reinterpret_cast<const sockaddr_in*>(pList->ai_addr)->sin_addr.s_addr) >> 24) == 127;
        freeaddrinfo(pList);
    }
    return bLoopback ? std::string(buffer) : std::string();
}

}  // namespace

// ---- Following a target through the program's forwards ------------------------------------------

struct SLoopCase {
    const char* szWhat;
    std::vector<SForwardRoute> routes;
    const char* szHost;  // the target followed from routes[0]; null: routes[0]'s own
    int32_t nPort;
    const char* szWhy;   // the start of the reason; "" when the target does not go round
};

TEST(ForwardLoopTest, ATargetIsFollowedThroughTheProgramsForwards) {
    const SLoopCase cases[] = {
        {"a forward to its own port", {Plain(5006, "127.0.0.1", 5006)}, nullptr, 0, "it leads to the forward's own listener"},
        {"localhost is loopback", {Plain(5006, "localhost", 5006)}, nullptr, 0, "it leads to the forward's own listener"},
        // The system connects 0.0.0.0 to loopback.
        {"0.0.0.0 is loopback", {Plain(5006, "0.0.0.0", 5006)}, nullptr, 0, "it leads to the forward's own listener"},
        {"a pair naming each other", {Plain(5006, "127.0.0.1", 5007), Plain(5007, "127.0.0.1", 5006)}, nullptr, 0,
         "it leads back to the forward through the forwards on local ports 5007"},
        {"a forward into a ring it is not part of",
         {Plain(5005, "127.0.0.1", 5006), Plain(5006, "127.0.0.1", 5007), Plain(5007, "127.0.0.1", 5006)}, nullptr, 0,
         "it leads into a loop of the forwards on local ports 5006, 5007"},
        {"a chain that leaves the machine", {Plain(5006, "127.0.0.1", 5007), Plain(5007, "192.0.2.1", 80)}, nullptr, 0, ""},
        // A listener bound to 127.0.0.1 does not take what is sent to 127.0.0.2.
        {"another loopback address than the bind", {Plain(5006, "127.0.0.2", 5006)}, nullptr, 0, ""},
        {"a listener bound to every address", {Plain(5006, "127.0.0.2", 5006, "0.0.0.0")}, nullptr, 0,
         "it leads to the forward's own listener"},
        // A name is not known before it resolves: the chains guard that road.
        {"a name", {Plain(5006, "loop.invalid", 5006)}, nullptr, 0, ""},
        // The second reliable-UDP protocol reaches only a UDPN listener.
        {"udpn to a forward without UDPN", {Plain(5006, "udpn.127.0.0.1", 5006)}, nullptr, 0, ""},
        {"udpn to a UDPN forward", {With(Plain(5006, "udpn.127.0.0.1", 5006), &SForwardRoute::bUDPN)}, nullptr, 0,
         "it leads to the forward's own listener"},
        {"a direct-UDP forward to its own port", {With(Plain(5006, "127.0.0.1", 5006), &SForwardRoute::bDirectUDP)}, nullptr, 0,
         "it leads to the forward's own listener"},
        {"datagrams to a reliable-UDP listener",
         {With(Plain(5006, "127.0.0.1", 5007), &SForwardRoute::bDirectUDP), Plain(5007, "127.0.0.1", 5006)}, nullptr, 0, ""},
        // A NAT-server forward's connections go into tunnels.
        {"into a NAT-server forward",
         {Plain(5006, "127.0.0.1", 5007), With(Plain(5007, "DEV1^", 5006), &SForwardRoute::bNatServer)}, nullptr, 0, ""},
        {"a peer naming the programmable forward", {Programmable(5010)}, "127.0.0.1", 5010,
         "it leads to the forward's own listener"},
        {"a peer naming a forward that leads back", {Programmable(5010), Plain(5006, "127.0.0.1", 5010)}, "127.0.0.1", 5006,
         "it leads back to the forward through the forwards on local ports 5006"},
        // The header of a hop is read by the forward it reaches: a relay through itself.
        {"a hop relayed through the forward itself", {Programmable(5010)}, "192.0.2.1:80^127.0.0.1", 5010,
         "it leads to the forward's own listener"},
        {"a hop through a second programmable forward to the first", {Programmable(5010), Programmable(5011)},
         "127.0.0.1:5010^127.0.0.1", 5011, "it leads back to the forward through the forwards on local ports 5011"},
        // What a client of the second programmable forward names is not known.
        {"into a programmable forward without a hop to go", {Programmable(5010), Programmable(5011)}, "127.0.0.1", 5011, ""},
        {"a peer naming another service", {Programmable(5010)}, "127.0.0.1", 22, ""},
    };
    for (const SLoopCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const std::u16string host = c.szHost ? Wide(c.szHost) : c.routes[0].host;
        const std::u16string port = c.szHost ? Wide(Str(c.nPort)) : c.routes[0].port;
        const std::string why = Narrow(FindForwardLoop(c.routes, 0, host, port));
        if (*c.szWhy == 0) {
            EXPECT_EQ("", why);
        } else {
            EXPECT_EQ(c.szWhy, why);
        }
    }
}

// ---- A forward whose target goes round ----------------------------------------------------------

TEST_F(ForwardTest, AProgramNamesEachForwardThatGoesRound) {
    const int32_t a = 5006, b = 5007, c = 5008;
    TRef<IOrlimXMLTag> pNode = ParseProgram(
        "<data><forward listen='" + Str(a) + "' host='127.0.0.1' port='" + Str(b) + "'/><forward listen='" + Str(b) +
        "' host='127.0.0.1' port='" + Str(a) + "'/><forward listen='" + Str(c) +
        "' host='192.0.2.1' port='80'/><forward listen='5009' programmable='true'/></data>");
    ASSERT_TRUE(pNode);
    const std::vector<std::u16string> loops = CForwarder::FindLoops(pNode.Get());
    ASSERT_EQ(2u, loops.size());
    EXPECT_EQ("Forward: the forward on local port 5006 to 127.0.0.1:5007: it leads back to the forward through the forwards "
              "on local ports 5007",
              Narrow(loops[0]));
    EXPECT_EQ("Forward: the forward on local port 5007 to 127.0.0.1:5006: it leads back to the forward through the forwards "
              "on local ports 5006",
              Narrow(loops[1]));
    TRef<IOrlimXMLTag> pFine = ParseProgram("<data><forward listen='5006' host='127.0.0.1' port='5007'/></data>");
    ASSERT_TRUE(pFine);
    EXPECT_TRUE(CForwarder::FindLoops(pFine.Get()).empty());
}

std::vector<int32_t> FreePorts(int32_t nCount) {
    std::vector<int32_t> ports;
    for (int32_t i = 0; i < nCount; ++i) ports.push_back(FreePort());
    return ports;
}

// Forwards on 127.0.0.1, one per port, each to 127.0.0.1 at the target beside it.
class ForwardRowTest : public ForwardTest {
protected:
    void ApplyRow(const std::vector<int32_t>& ports, const std::vector<int32_t>& targets) {
        std::string forwards;
        for (size_t i = 0; i < ports.size(); ++i) {
            forwards += "<forward listen='" + Str(ports[i]) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" +
                        Str(targets[i]) + "'/>";
        }
        Apply("<data>" + forwards + "</data>");
        for (int32_t nPort : ports) ASSERT_TRUE(WaitListening(nPort)) << m_pLog->All();
    }
};

struct SRingCase {
    const char* szWhat;
    int32_t nForwards;  // a ring of this many forwards, each to the next, the last to the first
};

// One client of a forward to its own port, and of a pair naming each other, sends 5 bytes: it is
// refused at once, no connection of the forward's own is made (the forwarder holds the client's
// connection only), and the refusal is said once, however many clients come.
TEST_F(ForwardRowTest, AForwardThatGoesRoundRefusesItsClientsAndSaysItOnce) {
    const SRingCase cases[] = {{"a forward to its own port", 1}, {"a pair naming each other", 2}};
    for (const SRingCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        m_pLog->Clear();
        const std::vector<int32_t> ports = FreePorts(c.nForwards);
        std::vector<int32_t> targets(ports.begin() + 1, ports.end());
        targets.push_back(ports[0]);
        ASSERT_NO_FATAL_FAILURE(ApplyRow(ports, targets));
        CConnectionSampler sampler(m_pForwarder.Get());
        for (int nClient = 0; nClient < 3; ++nClient) {
            const int fd = ConnectLoopbackTcp(ports[0]);
            ASSERT_GE(fd, 0);
            // The refusal may reset the connection before the bytes go: they are not needed.
            (void)::send(fd, "hello", 5, MSG_NOSIGNAL);
            EXPECT_TRUE(EndsWithin(fd, 5000));
            ::close(fd);
        }
        // Every connection ends and is reaped: nothing goes on after the clients.
        EXPECT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 5000)) << StatisticsText(m_pForwarder.Get());
        // The clients' own connections, not yet reaped, at most.
        EXPECT_LE(sampler.Stop(), 3) << m_pLog->All().substr(0, 4000);
        const auto refused = m_pLog->Find("Forward: Refused destination 127.0.0.1:" + Str(ports[1 % c.nForwards]) +
                                          " of the forward on local port " + Str(ports[0]));
        ASSERT_EQ(1u, refused.size()) << m_pLog->All().substr(0, 4000);
        EXPECT_NE(std::string::npos, refused[0].second.find(c.nForwards == 1 ? ": it leads to the forward's own listener"
                                                                            : ": it leads back to the forward through"))
            << refused[0].second;
        EXPECT_EQ(3u, m_pLog->Find("because Refused destination").size()) << m_pLog->All().substr(0, 4000);
    }
}

struct SChainCase {
    const char* szWhat;
    int32_t nForwards;  // forwards in a row, the last to the echo server
    bool bCarried;
};

// A row of distinct forwards carries a client's bytes up to the hop bound; one forward more and the
// connection is refused where the row passes the bound.
TEST_F(ForwardRowTest, ARowOfForwardsIsCutAtTheHopBound) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const SChainCase cases[] = {
        {"as many forwards as the bound", kMaxChainHops, true},
        {"one forward more", kMaxChainHops + 1, false},
    };
    for (const SChainCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        m_pLog->Clear();
        const std::vector<int32_t> ports = FreePorts(c.nForwards);
        std::vector<int32_t> targets(ports.begin() + 1, ports.end());
        targets.push_back(nEcho);
        ASSERT_NO_FATAL_FAILURE(ApplyRow(ports, targets));
        CPeer client("client " + Str(ports[0]) + " 10000");
        const std::string line = client.ReadLine();
        if (c.bCarried) {
            EXPECT_EQ(0u, line.rfind("OK 10000 ", 0)) << line << "\n" << m_pLog->All().substr(0, 6000);
            EXPECT_TRUE(m_pLog->Find("Forward: Refused destination").empty()) << m_pLog->All().substr(0, 6000);
        } else {
            EXPECT_NE(0u, line.rfind("OK ", 0)) << line;
            EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find(" in a row)").empty(); }, 5000)) << m_pLog->All().substr(0, 6000);
            EXPECT_EQ(1u, m_pLog->Find("Forward: Refused destination 127.0.0.1:" + Str(nEcho) + " of the forward on local port " +
                                       Str(ports.back()))
                              .size())
                << m_pLog->All().substr(0, 6000);
        }
        EXPECT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 5000)) << StatisticsText(m_pForwarder.Get());
    }
}

// A peer of a programmable forward sends thousands of headers, each naming the forward itself (31
// bytes a hop): the first is refused, so the peer holds one connection of the forward's, and
// learns why from the log.
TEST_F(ForwardTest, APeerNamingTheProgrammableForwardItselfIsRefused) {
    const int32_t nListen = FreePort();
    Apply("<data><forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' programmable='true'/></data>");
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    std::string headers;
    const std::string one = BuildForwardCommandHeader("127.0.0.1", Str(nListen));
    for (int i = 0; i < 4000; ++i) headers += one;
    CConnectionSampler sampler(m_pForwarder.Get());
    const int fd = ConnectLoopbackTcp(nListen);
    ASSERT_GE(fd, 0);
    // The forward may close the connection before all is sent: what it took is enough.
    (void)::send(fd, headers.data(), headers.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    EXPECT_TRUE(EndsWithin(fd, 5000));
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 5000)) << StatisticsText(m_pForwarder.Get());
    EXPECT_LE(sampler.Stop(), 1);
    const auto refused = m_pLog->Find("Forward: Refused destination 127.0.0.1:" + Str(nListen) + " of the forward on local port " +
                                      Str(nListen) + " for 127.0.0.1:");
    ASSERT_EQ(1u, refused.size()) << m_pLog->All().substr(0, 4000);
    EXPECT_NE(std::string::npos, refused[0].second.find(": it leads to the forward's own listener")) << refused[0].second;
}

// A forward whose target is a name that resolves to loopback, on its own port: not known from the
// program, found as its connections are made. The client's connection is refused within a few
// hops, the refusal said once, and nothing goes on once the client has gone.
TEST_F(ForwardTest, ALoopThroughANameIsCutAsItsConnectionsAreMade) {
    const std::string name = LoopbackHostName();
    if (name.empty()) GTEST_SKIP() << "the host name does not resolve to loopback here";
    const int32_t nListen = FreePort();
    Apply("<data><forward listen='" + Str(nListen) + "' host='" + name + "' port='" + Str(nListen) + "'/></data>");
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    CConnectionSampler sampler(m_pForwarder.Get());
    const int fd = ConnectLoopbackTcp(nListen);
    ASSERT_GE(fd, 0);
    (void)::send(fd, "hello", 5, MSG_NOSIGNAL);
    EXPECT_TRUE(EndsWithin(fd, 10000));
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 10000)) << StatisticsText(m_pForwarder.Get());
    // A hop whose predecessor was not yet known when it looked is a chain of its own: at most
    // twice the bound.
    EXPECT_LE(sampler.Stop(), 2 * kMaxChainHops) << m_pLog->All().substr(0, 6000);
    EXPECT_EQ(1u, m_pLog->Find("Forward: Refused destination").size()) << m_pLog->All().substr(0, 6000);
}

struct SDatagramLoopCase {
    const char* szWhat;
    bool bByName;  // the target is the host name (found as the datagrams go), else 127.0.0.1
};

// A direct-UDP forward to its own port: a datagram it sent on would come back from a new port, a
// new peer, without end. It is dropped where it comes back (or before it goes, for a target the
// program tells), said once; the forward holds a peer or two, not hundreds.
TEST_F(ForwardTest, ADirectUdpForwardToItsOwnPortDropsWhatComesBack) {
    const SDatagramLoopCase cases[] = {{"127.0.0.1", false}, {"the host name", true}};
    for (const SDatagramLoopCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const std::string host = c.bByName ? LoopbackHostName() : "127.0.0.1";
        if (host.empty()) continue;  // the host name does not resolve to loopback here
        m_pLog->Clear();
        const int32_t nListen = FreePort();
        Apply("<data><forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' directUDP='true' host='" + host +
              "' port='" + Str(nListen) + "'/></data>");
        ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
        CConnectionSampler sampler(m_pForwarder.Get());
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(nListen));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(5, ::sendto(fd, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
        EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find(" are dropped: ").empty(); }, 5000)) << m_pLog->All().substr(0, 4000);
        ::close(fd);
        // The client's peer (and for a name its one hop) and nothing more, while the log says so.
        EXPECT_LE(sampler.Stop(), 2) << m_pLog->All().substr(0, 4000);
        const auto dropped = m_pLog->Find("Forward: on local port " + Str(nListen) + " the datagrams of 127.0.0.1:");
        ASSERT_EQ(1u, dropped.size()) << m_pLog->All().substr(0, 4000);
        EXPECT_NE(std::string::npos, dropped[0].second.find(c.bByName ? "came back to the forward" : "own listener"))
            << dropped[0].second;
        Apply("<data/>");
    }
}

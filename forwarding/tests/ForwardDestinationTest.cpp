// ForwardDestinationTest.cpp: a programmable forward never connects a peer to one of the agent's
// own listeners, however the peer writes the destination (every loopback form, names that resolve
// to this machine, an address of its interfaces, 0.0.0.0, other transports, relayed hops, a port
// cut to 16 bits); another service of this machine stays reachable.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "forwarding/ForwarderDestinations.h"
#include "forwarding/OrlimRoutingClientMulti.h"
#include "forwarding/tests/ForwardFixture.h"
#include "forwarding/tests/NatFixture.h"
#include "net/InetSocket.h"
#include "net/RoutedTargetJudge.h"
#include "platform/ConntrackLookup.h"
#include "platform/TcpPeerLookup.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISSLClientConnection.h"
#include "net/ISocketStreamStatic.h"
#include "platform/tests/TestNamespace.h"

namespace {

std::string Str(int32_t n) { return std::to_string(n); }
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The first IPv4 address of an interface that is not loopback, dotted; empty when there is none.
std::string InterfaceAddress() {
    std::string found;
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) return found;
    for (ifaddrs* p = pList; p && found.empty(); p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, text, sizeof text)) found = text;
    }
    freeifaddrs(pList);
    return found;
}

// The machine's host name and the IPv4 address it resolves to here (0 when it does not).
std::string HostName(uint32_t* pnAddress) {
    char buffer[256] = {};
    *pnAddress = 0;
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* pList = nullptr;
    if (getaddrinfo(buffer, nullptr, &hints, &pList) == 0 && pList) {
        *pnAddress = reinterpret_cast<const sockaddr_in*>(pList->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(pList);
    }
    return buffer;
}

// A listener of "the agent" on all addresses, TCP and UDP on one port, that accepts nothing: what
// reaches it waits in its queue, where the test looks for it.
class CSilentListener {
public:
    CSilentListener() {
        for (int nAttempt = 0; nAttempt < 50 && !m_nPort; ++nAttempt) {
            Close();
            m_nTcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            m_nUdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            socklen_t nLength = sizeof(address);
            if (::bind(m_nTcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::getsockname(m_nTcp, reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
                ::bind(m_nUdp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_nTcp, 64) != 0) {
                continue;
            }
            m_nPort = ntohs(address.sin_port);
        }
    }
    ~CSilentListener() { Close(); }
    int32_t Port() const { return m_nPort; }
    // Whether a connection or a datagram has arrived.
    bool Reached() const {
        pollfd fds[2] = {{m_nTcp, POLLIN, 0}, {m_nUdp, POLLIN, 0}};
        return ::poll(fds, 2, 0) > 0;
    }

private:
    void Close() {
        if (m_nTcp >= 0) ::close(m_nTcp);
        if (m_nUdp >= 0) ::close(m_nUdp);
        m_nTcp = m_nUdp = -1;
    }
    int m_nTcp = -1;
    int m_nUdp = -1;
    int32_t m_nPort = 0;
};

// Sends a control header of kind "command" or "request" (the port-forward request) naming host
// and port to the forward on nListen, then an HTTP request as a peer would; "CLOSED n" once the
// forward closes the connection (n bytes answered), "OPEN n" when it is still open after 20 s.
std::string AskThrough(int32_t nListen, const std::string& kind, const std::string& host, const std::string& port) {
    static const uint8_t kCommand[16] = {0x38, 0x69, 0x56, 0x65, 0x75, 0x35, 0x46, 0x46,
                                         0x93, 0x03, 0x7A, 0xEB, 0x65, 0xB0, 0x3E, 0x38};
    static const uint8_t kRequest[16] = {0x3B, 0xB2, 0xA9, 0xD5, 0xC7, 0x82, 0x33, 0x4A,
                                         0xAE, 0x3F, 0x53, 0x36, 0xE2, 0x83, 0x22, 0x7E};
    std::string bytes(reinterpret_cast<const char*>(kind == "command" ? kCommand : kRequest), 16);
    bytes += host + '\0';
    bytes += kind == "command" ? port + '\0' : "portforward:" + port + '\0' + "x" + '\0' + "y" + '\0';
    bytes += "POST /hardware/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(nListen));
    if (::connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::send(nSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
        ::close(nSocket);
        return "FAIL to send";
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int64_t nGot = 0;
    std::string result;
    while (result.empty()) {
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
        pollfd fd{nSocket, POLLIN, 0};
        if (nLeft.count() <= 0 || ::poll(&fd, 1, int(nLeft.count())) <= 0) {
            result = "OPEN " + std::to_string(nGot);
            break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(nSocket, buffer, sizeof buffer, 0);
        if (n <= 0) result = "CLOSED " + std::to_string(nGot);
        if (n > 0) nGot += n;
    }
    ::close(nSocket);
    return result;
}

}  // namespace

// The judgement before any connect, for the forms a destination takes on the agent's own ports
// (8080 and 443) and on another port.
TEST(ForwardDestination, JudgedByEntryHostAndPort) {
    CForwardOwnListeners own;
    own.SetPorts({8080, 443, 0, 70000, -1});
    EXPECT_EQ((std::vector<int32_t>{8080, 443}), own.Ports());
    const std::string outside = InterfaceAddress();
    struct SRow {
        std::string host;
        int32_t nPort;
        bool bTls;
        EForwardDestination eExpected;
        const char* szEntry;  // what is to be resolved, for EForwardDestination_Resolve
    };
    std::vector<SRow> rows = {
        // Loopback, written every way the sockets or the resolver read it.
        {"127.0.0.1", 8080, false, EForwardDestination_Refused, ""},
        {"127.42.0.9", 8080, false, EForwardDestination_Refused, ""},
        {"localhost", 8080, false, EForwardDestination_Refused, ""},
        {"127.1", 8080, false, EForwardDestination_Refused, ""},
        {"2130706433", 8080, false, EForwardDestination_Refused, ""},
        {"0x7f000001", 8080, false, EForwardDestination_Refused, ""},
        {"0177.0.0.1", 8080, false, EForwardDestination_Refused, ""},
        {"::1", 8080, false, EForwardDestination_Refused, ""},
        {"[::1]", 8080, false, EForwardDestination_Refused, ""},
        {"0:0:0:0:0:0:0:1", 8080, false, EForwardDestination_Refused, ""},
        {"::ffff:127.0.0.1", 8080, false, EForwardDestination_Refused, ""},
        {"[::ffff:7f00:1]", 8080, false, EForwardDestination_Refused, ""},
        {"::1%lo", 8080, false, EForwardDestination_Refused, ""},
        // All addresses: the system connects them to this machine.
        {"0.0.0.0", 8080, false, EForwardDestination_Refused, ""},
        {"0", 8080, false, EForwardDestination_Refused, ""},
        {"::", 8080, false, EForwardDestination_Refused, ""},
        // Other transports and relayed hops: the entry host is what the socket connects to.
        {"udpn.127.0.0.1", 8080, false, EForwardDestination_Refused, ""},
        {"udp.localhost", 8080, false, EForwardDestination_Refused, ""},
        {"10.1.1.1:80^127.0.0.1", 8080, false, EForwardDestination_Refused, ""},
        {"127.0.0.1:8080^10.1.1.1", 8080, false, EForwardDestination_Allowed, ""},
        // The port as the sockets put it on the wire, and TLS's port 0.
        {"127.0.0.1", 8080 + 65536, false, EForwardDestination_Refused, ""},
        {"127.0.0.1", 0, true, EForwardDestination_Refused, ""},
        // Names: resolved once, the address decides.
        {"LOCALHOST", 8080, false, EForwardDestination_Resolve, "LOCALHOST"},
        {"node.example", 8080, false, EForwardDestination_Resolve, "node.example"},
        {"udpn.node.example", 443, false, EForwardDestination_Resolve, "node.example"},
        // Not this machine, or not the agent's port.
        {"192.0.2.250", 8080, false, EForwardDestination_Allowed, ""},
        {"2001:db8::1", 8080, false, EForwardDestination_Allowed, ""},
        // A routed entry: its routing server, asked over HTTP on the port, is judged like a host.
        {"#device", 8080, false, EForwardDestination_Resolve, "device"},
        {"#127.0.0.1", 8080, false, EForwardDestination_Refused, ""},
        {"dev:80^udpn.#localhost", 8080, false, EForwardDestination_Refused, ""},
        {"#192.0.2.250", 8080, false, EForwardDestination_Allowed, ""},
        {"#device", 8081, false, EForwardDestination_Allowed, ""},
        {"#127.0.0.1", 8081, false, EForwardDestination_Allowed, ""},
        // A routing server text that would make its URL name another host or port.
        {"#x@127.0.0.1", 8081, false, EForwardDestination_Refused, ""},
        {"#127.0.0.1:8080/", 8081, false, EForwardDestination_Refused, ""},
        {"#", 8081, false, EForwardDestination_Refused, ""},
        {"127.0.0.1", 8081, false, EForwardDestination_Allowed, ""},
        {"localhost", 22, false, EForwardDestination_Allowed, ""},
        {"127.0.0.1", 0, false, EForwardDestination_Allowed, ""},
    };
    if (!outside.empty()) rows.push_back({outside, 8080, false, EForwardDestination_Refused, ""});
    for (const SRow& row : rows) {
        std::u16string entry = u"unchanged";
        EXPECT_EQ(row.eExpected, JudgeForwardDestination(Wide(row.host), row.nPort, row.bTls, own, &entry))
            << row.host << ":" << row.nPort;
        EXPECT_EQ(Wide(row.szEntry), entry) << row.host << ":" << row.nPort;
    }
    // Without the agent's ports nothing is refused.
    CForwardOwnListeners none;
    EXPECT_EQ(EForwardDestination_Allowed, JudgeForwardDestination(u"127.0.0.1", 8080, false, none, nullptr));

    // The connect of a resolved name goes to the address that was judged, hops and prefix kept.
    const uint32_t nAddress = htonl(0x0A010203);  // 10.1.2.3
    EXPECT_EQ(u"10.1.2.3", DottedIPv4(nAddress));
    EXPECT_EQ(u"10.1.2.3", ForwardHostWithAddress(u"node.example", u"node.example", nAddress));
    EXPECT_EQ(u"a:1^udpn.10.1.2.3", ForwardHostWithAddress(u"a:1^udpn.node.example", u"node.example", nAddress));
    EXPECT_TRUE(IsOwnIPv4Address(htonl(0x7F000001)));
    EXPECT_TRUE(IsOwnIPv4Address(htonl(0x00000000)));
    EXPECT_FALSE(IsOwnIPv4Address(htonl(0xC00002FA)));  // 192.0.2.250
    EXPECT_FALSE(IsOwnIPv6Text(u"2001:db8::1"));
    EXPECT_FALSE(IsOwnIPv6Text(u"not an address"));
}

// On a machine where a local route makes a whole range its own (anycast and load-balanced
// service addresses are given so, with no interface carrying them), every address of the range is
// the machine itself, in every form a peer may write it: plain, IPv4-mapped or -compatible IPv6,
// numeric forms, behind a transport prefix or relayed hops. The same rows are allowed before the
// route exists; another port of the range stays allowed.
TEST(ForwardDestination, AnAddressOfALocalRouteIsThisMachine) {
    CTestNamespace space;
    if (!space.Made()) GTEST_SKIP() << space.Reason();
    CForwardOwnListeners own;
    own.SetPorts({8080});
    const EForwardDestination A = EForwardDestination_Allowed, R = EForwardDestination_Refused,
                              N = EForwardDestination_Resolve;
    struct SRow {
        const char* szHost;
        int32_t nPort;
        EForwardDestination eBefore;  // before the local routes exist
        EForwardDestination eAfter;
    };
    const SRow rows[] = {
        {"10.99.1.1", 8080, A, R},
        {"10.99.255.255", 8080, A, R},
        // IPv4-mapped, in both notations, bracketed or not, written out in full, with a zone;
        // IPv4-compatible.
        {"::ffff:10.99.1.1", 8080, A, R},
        {"[::ffff:10.99.1.1]", 8080, A, R},
        {"::FFFF:a63:101", 8080, A, R},
        {"[::ffff:a63:101]", 8080, A, R},
        {"0:0:0:0:0:ffff:10.99.1.1", 8080, A, R},
        {"::ffff:10.99.1.1%lo", 8080, A, R},
        {"::10.99.1.1", 8080, A, R},
        // The numeric forms the resolver reads as 10.99.1.1 (without the route they are resolved
        // and judged by the address, as a name is).
        {"10.99.257", 8080, N, R},
        {"0x0a630101", 8080, N, R},
        // Other transports and relayed hops: the entry host decides.
        {"udpn.10.99.1.1", 8080, A, R},
        {"udp.10.99.1.1", 8080, A, R},
        {"udpn.::ffff:10.99.1.1", 8080, A, R},
        {"10.1.1.1:80^udpn.10.99.1.1", 8080, A, R},
        // A broadcast address and a multicast group: what is sent there reaches this machine too.
        {"10.98.0.255", 8080, A, R},
        {"udpn.10.98.0.255", 8080, A, R},
        {"udp.239.1.2.3", 8080, A, R},
        // An IPv6 local route.
        {"2001:db8:99::5", 8080, A, R},
        {"[2001:db8:99::5]", 8080, A, R},
        // Beside the ranges, or not the agent's port.
        {"10.100.0.1", 8080, A, A},
        {"::ffff:10.100.0.1", 8080, A, A},
        {"2001:db8:98::5", 8080, A, A},
        {"10.99.1.1", 8081, A, A},
        {"::ffff:10.99.1.1", 8081, A, A},
    };
    EForwardDestination before[std::size(rows)], after[std::size(rows)];
    bool bResolvedBefore = true, bResolvedAfter = false;
    const uint32_t nRouted = htonl(0x0A630101);  // 10.99.1.1, as a name may resolve to it
    ASSERT_TRUE(space.RunInside([&] {
        for (size_t i = 0; i < std::size(rows); ++i) {
            before[i] = JudgeForwardDestination(Wide(rows[i].szHost), rows[i].nPort, false, own, nullptr);
        }
        bResolvedBefore = IsOwnIPv4Address(nRouted);
    }));
    ASSERT_TRUE(space.Ip("route add local 10.99.0.0/16 dev lo"));
    ASSERT_TRUE(space.Ip("addr add 10.98.0.1/24 dev lo") && space.Ip("route add 224.0.0.0/4 dev lo"));
    const bool bIPv6 = space.Ip("-6 route add local 2001:db8:99::/48 dev lo");
    ASSERT_TRUE(space.RunInside([&] {
        for (size_t i = 0; i < std::size(rows); ++i) {
            after[i] = JudgeForwardDestination(Wide(rows[i].szHost), rows[i].nPort, false, own, nullptr);
        }
        bResolvedAfter = IsOwnIPv4Address(nRouted);
    }));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].szHost + (":" + Str(rows[i].nPort)));
        // Without IPv6 in the namespace the IPv6 route's rows tell nothing.
        if (!bIPv6 && std::string(rows[i].szHost).find("2001:db8") != std::string::npos) continue;
        EXPECT_EQ(rows[i].eBefore, before[i]);
        EXPECT_EQ(rows[i].eAfter, after[i]);
    }
    // A name that resolves into the range is judged by that address after the resolve.
    EXPECT_FALSE(bResolvedBefore);
    EXPECT_TRUE(bResolvedAfter);
}

// Through a running programmable forward: each form of the agent's listener is refused and logged
// before anything connects to it, and the listener never sees a connection or a datagram; another
// service on loopback is reached as before.
TEST_F(ForwardTest, ProgrammableForwardNeverReachesTheAgentsOwnListeners) {
    CSilentListener agent;
    const int32_t nAgent = agent.Port();
    ASSERT_NE(0, nAgent);
    m_pForwarder->SetOwnListenPorts({nAgent});
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply("<data><forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' programmable='true'/></data>");
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();

    // A name the connection factory has just resolved to loopback (a rebinding name, as cached).
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    ASSERT_EQ(XRES_OK, pFactory->StoreHostCache("rebound.test", htonl(0x7F000001)));

    struct SRow {
        std::string kind;  // "command" or "request"
        std::string host;
        std::string port;
    };
    const std::string agentPort = Str(nAgent);
    std::vector<SRow> rows = {
        {"command", "127.0.0.1", agentPort},        {"command", "127.0.0.2", agentPort},
        {"command", "localhost", agentPort},        {"command", "LocalHost", agentPort},
        {"command", "0.0.0.0", agentPort},          {"command", "127.1", agentPort},
        {"command", "2130706433", agentPort},       {"command", "0x7f.0.0.1", agentPort},
        {"command", "::1", agentPort},              {"command", "[::1]", agentPort},
        {"command", "::ffff:127.0.0.1", agentPort}, {"command", "udpn.127.0.0.1", agentPort},
        {"command", "udp.127.0.0.1", agentPort},    {"command", "10.0.0.1:1^127.0.0.1", agentPort},
        {"command", "rebound.test", agentPort},     {"command", "127.0.0.1", "0" + agentPort},
        {"command", "127.0.0.1", Str(nAgent + 65536)}, {"request", "127.0.0.1", agentPort},
        {"request", "localhost", agentPort},
    };
    const std::string outside = InterfaceAddress();
    if (!outside.empty()) rows.push_back({"command", outside, agentPort});
    uint32_t nHostAddress = 0;
    const std::string hostName = HostName(&nHostAddress);
    // The machine's name resolves to one of its addresses wherever it resolves at all.
    if (nHostAddress != 0) rows.push_back({"command", hostName, agentPort});
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.kind + " " + row.host + ":" + row.port);
        const size_t nBefore = m_pLog->Find("Forward: Refused destination " + row.host + ":" + row.port + " ").size();
        EXPECT_EQ("CLOSED 0", AskThrough(nListen, row.kind, row.host, row.port));
        EXPECT_TRUE(WaitUntil([&] {
            return m_pLog->Find("Forward: Refused destination " + row.host + ":" + row.port + " ").size() == nBefore + 1;
        }, 10000)) << m_pLog->All();
    }
    EXPECT_FALSE(agent.Reached());
    EXPECT_TRUE(m_pLog->Find("Forward: Cannot connect").empty()) << m_pLog->All();
    EXPECT_TRUE(m_pLog->Find("and forwarded to 127.0.0.1:" + agentPort).empty()) << m_pLog->All();

    // Another service of this machine: by address and by name.
    for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
        CPeer client("client " + Str(nListen) + " 100000 0 " + host + ":" + Str(nEcho));
        const std::string line = client.ReadLine();
        EXPECT_EQ(0u, line.rfind("OK 100000 ", 0)) << host << ": " << line << "\n" << m_pLog->All();
    }
    EXPECT_FALSE(agent.Reached());
}

// Another machine, as far as this one can tell: a network namespace joined to this one by a veth
// pair, with an address of its own (not one of this machine's). Empty, with the reason, when it
// cannot be made here.
class CRemoteNamespace {
public:
    CRemoteNamespace() {
        if (::geteuid() != 0) {
            m_reason = "a network namespace needs root";
            return;
        }
        const int nPid = int(::getpid());
        const std::string name = "qfr" + std::to_string(nPid);
        const std::string net = "10.214." + std::to_string(nPid % 250 + 1) + ".";
        const std::string make = "ip netns add " + name + " && ip link add " + name + "a type veth peer name " + name +
                                 "b && ip link set " + name + "b netns " + name + " && ip addr add " + net + "1/30 dev " +
                                 name + "a && ip link set " + name + "a up && ip -n " + name + " addr add " + net +
                                 "2/30 dev " + name + "b && ip -n " + name + " link set " + name + "b up && ip -n " +
                                 name + " link set lo up";
        m_name = name;
        if (std::system((make + " >/dev/null 2>&1").c_str()) != 0) {
            m_reason = "no network namespace with a veth pair can be made here";
            return;
        }
        m_address = net + "2";
    }
    ~CRemoteNamespace() {
        if (m_name.empty()) return;
        (void)std::system(("ip link del " + m_name + "a >/dev/null 2>&1; ip netns del " + m_name + " >/dev/null 2>&1").c_str());
    }
    const std::string& Address() const { return m_address; }
    const std::string& Reason() const { return m_reason; }
    std::string Prefix() const { return "ip netns exec " + m_name + " "; }

private:
    std::string m_name, m_address, m_reason;
};

// A name on the agent's port that resolves to another machine is connected to, by the address it
// was judged by; the same name resolving to this machine is refused.
TEST_F(ForwardTest, ANameOnTheAgentsPortIsJudgedByTheAddressItResolvesTo) {
    CRemoteNamespace remote;
    if (remote.Address().empty()) GTEST_SKIP() << remote.Reason();
    // The other machine's echo, on some port; that port is made one of the agent's own here.
    CPeer echo(CPeer::SShell{}, remote.Prefix() + "python3 " QUENFOLD_TEST_DATA_DIR "/peer.py echo " + remote.Address());
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    m_pForwarder->SetOwnListenPorts({nEcho});
    const int32_t nListen = FreePort();
    Apply("<data><forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' programmable='true'/></data>");
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    in_addr address{};
    ASSERT_EQ(1, inet_pton(AF_INET, remote.Address().c_str(), &address));
    ASSERT_EQ(XRES_OK, pFactory->StoreHostCache("remote.test", address.s_addr));
    {
        CPeer client("client " + Str(nListen) + " 200000 0 remote.test:" + Str(nEcho));
        const std::string line = client.ReadLine();
        EXPECT_EQ(0u, line.rfind("OK 200000 ", 0)) << line << "\n" << m_pLog->All();
    }
    EXPECT_TRUE(m_pLog->Find("Forward: Refused destination").empty()) << m_pLog->All();
    // The name now points at this machine (as a rebinding name does): refused.
    ASSERT_EQ(XRES_OK, pFactory->StoreHostCache("remote.test", htonl(0x7F000001)));
    EXPECT_EQ("CLOSED 0", AskThrough(nListen, "command", "remote.test", Str(nEcho)));
    EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find("Forward: Refused destination remote.test:" + Str(nEcho)).empty(); },
                          10000))
        << m_pLog->All();
}

// A routed entry ("#" + routing server) asks the routing server where the device is and connects
// to the server its answer names. An answer that names the agent's own listener, in any form and
// over TCP or the second reliable-UDP protocol, is never connected to; an answer that names
// another service is carried. A routing server on the agent's own port is refused before it is
// asked, and a routing server text that would make its URL lead elsewhere is refused outright.
TEST_F(ForwardTest, ARoutingAnswerNeverLeadsToTheAgentsOwnListeners) {
    CSilentListener agent;
    const int32_t nAgent = agent.Port();
    ASSERT_NE(0, nAgent);
    m_pForwarder->SetOwnListenPorts({nAgent});
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply("<data><forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' programmable='true'/></data>");
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();

    auto answer = [](const std::string& url) {
        return "<answer><item result='ok'><server url='" + url + "' uid='U' deviceuid='D' gid='g'/></item></answer>";
    };
    struct SRow {
        std::string prefix;  // the transport
        std::string url;     // the routing server's answer
    };
    const std::string agentPort = Str(nAgent);
    const std::vector<SRow> rows = {
        {"", "127.0.0.1:" + agentPort},          {"", "localhost:" + agentPort},
        {"", "http://127.0.0.1:" + agentPort + "/x"}, {"", "127.0.0.2:" + agentPort},
        {"udpn.", "127.0.0.1:" + agentPort},     {"udpn.", "localhost:" + agentPort},
        {"udpn.", "http://127.0.0.1:" + agentPort + "/x"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.prefix + " " + row.url);
        // A routing server of its own for every row: the routing client keeps answers per server.
        CScriptedPeer routing;
        ASSERT_TRUE(routing.Start());
        const std::string body = answer(row.url);
        routing.Script(u"/check", [body](const SPeerRequest&) { return SPeerAnswer{200, body}; });
        EXPECT_EQ("CLOSED 0", AskThrough(nListen, "command", row.prefix + "#127.0.0.1", Str(routing.Port())));
        EXPECT_EQ(1, routing.Count(u"/check"));
    }
    EXPECT_FALSE(agent.Reached());

    // The routing server itself on the agent's port, and server texts that are not a plain host.
    for (const std::string& host : {std::string("#127.0.0.1"), std::string("#localhost"), std::string("udpn.#127.1")}) {
        SCOPED_TRACE(host);
        EXPECT_EQ("CLOSED 0", AskThrough(nListen, "command", host, agentPort));
        EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find("Forward: Refused destination " + host + ":").empty(); }, 10000))
            << m_pLog->All();
    }
    for (const std::string& host : {std::string("#127.0.0.1:" + agentPort + "/"), std::string("#x@127.0.0.1")}) {
        SCOPED_TRACE(host);
        EXPECT_EQ("CLOSED 0", AskThrough(nListen, "command", host, "80"));
        EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find("Forward: Refused destination " + host + ":").empty(); }, 10000))
            << m_pLog->All();
    }
    EXPECT_FALSE(agent.Reached());

    // An answer naming another service of this machine is carried.
    CScriptedPeer routing;
    ASSERT_TRUE(routing.Start());
    const std::string body = answer("127.0.0.1:" + Str(nEcho));
    routing.Script(u"/check", [body](const SPeerRequest&) { return SPeerAnswer{200, body}; });
    CPeer client("client " + Str(nListen) + " 100000 0 '#127.0.0.1:" + Str(routing.Port()) + "'");
    const std::string line = client.ReadLine();
    EXPECT_EQ(0u, line.rfind("OK 100000 ", 0)) << line << "\n" << m_pLog->All();
    EXPECT_FALSE(agent.Reached());

    // The connection factory keeps a routing client (and its connection) per routing server until
    // it has been idle for 10 minutes: the clock moves on and one more routed lookup lets them go.
    m_Kernel.Advance(COrlimRoutingClientMulti::kIdleLife + 10000000);
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    TRef<IInetSocket> pSocket;
    EXPECT_LT(pFactory->ConnectSocket(pSocket.Receive(), nullptr, u"#127.0.0.1", 1, 2000, u"http", nullptr, nullptr), 0);
    if (pSocket) (void)pSocket->Close();
}

// The routed-target judges the forwarder registers: the agent's port (and the next one, held by
// the second reliable-UDP protocol) on this machine's addresses is refused, others are not; a
// stopped forwarder judges no more.
TEST_F(ForwardTest, TheForwarderJudgesRoutedTargetsWhileItRuns) {
    m_pForwarder->SetOwnListenPorts({8123});
    const uint32_t nLoopback = htonl(0x7F000001), nOther = htonl(0xC0000201);  // 192.0.2.1
    EXPECT_TRUE(IsRoutedTargetRefused(nLoopback, 8123, false));
    EXPECT_TRUE(IsRoutedTargetRefused(htonl(0x7F000005), 8123, true));
    EXPECT_TRUE(IsRoutedTargetRefused(nLoopback, 8124, true));
    EXPECT_FALSE(IsRoutedTargetRefused(nLoopback, 8124, false));
    EXPECT_FALSE(IsRoutedTargetRefused(nLoopback, 8125, true));
    EXPECT_FALSE(IsRoutedTargetRefused(nOther, 8123, false));
    m_pForwarder->Stop();
    EXPECT_FALSE(IsRoutedTargetRefused(nLoopback, 8123, false));
}

// Once connected, a socket is judged by its far end: by the peer's address and port, and by the
// socket of this machine whose peer is its local end, found while the listener has not yet
// accepted it (the form a packet filter's redirection takes).
TEST_F(ForwardTest, AConnectedSocketIsJudgedByItsFarEnd) {
    CSilentListener agent;  // never accepts
    ASSERT_NE(0, agent.Port());
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    CForwardOwnListeners own;
    own.SetPorts({agent.Port()});
    for (int32_t nPort : {agent.Port(), nEcho}) {
        SCOPED_TRACE(nPort);
        TRef<IInetSocket> pSocket;
        ASSERT_TRUE(CreateInstanceById(pSocket));
        ASSERT_GE(pSocket->ConnectHost(u"127.0.0.1", nPort), 0);
        EXPECT_EQ(nPort == agent.Port(), JudgeConnectedSocket(pSocket.Get(), own, nullptr) == EConnectedJudgement_OwnListener);
        // The far end as the kernel has it: a socket on 127.0.0.1 and the port whose peer is this
        // one's local end; none on another port.
        const int nFd = dynamic_cast<CInetSocket*>(pSocket.Get())->GetHandle();
        sockaddr_in local{};
        socklen_t nLength = sizeof(local);
        ASSERT_EQ(0, ::getsockname(nFd, reinterpret_cast<sockaddr*>(&local), &nLength));
        bool bFound = false;
        ASSERT_EQ(XRES_OK, CTcpPeerLookup::HasSocket(htonl(INADDR_LOOPBACK), nPort, local.sin_addr.s_addr,
                                                     ntohs(local.sin_port), &bFound));
        EXPECT_TRUE(bFound);
        ASSERT_EQ(XRES_OK, CTcpPeerLookup::HasSocket(htonl(INADDR_LOOPBACK), nPort == nEcho ? agent.Port() : nEcho,
                                                     local.sin_addr.s_addr, ntohs(local.sin_port), &bFound));
        EXPECT_FALSE(bFound);
        (void)pSocket->Close();
    }
}

namespace {

// A TCP listener on every address at nPort that never accepts (the kernel completes handshakes).
int ListenEverywhere(int32_t nPort) {
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nOne = 1;
    (void)::setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(nPort));
    if (nFd < 0 || ::bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(nFd, 16) != 0) {
        if (nFd >= 0) ::close(nFd);
        return -1;
    }
    return nFd;
}

// The local end of a socket of ours.
sockaddr_in LocalEnd(IInetSocket* pSocket) {
    sockaddr_in local{};
    socklen_t nLength = sizeof(local);
    CInetSocket* pPlain = dynamic_cast<CInetSocket*>(pSocket);
    if (pPlain) (void)::getsockname(pPlain->GetHandle(), reinterpret_cast<sockaddr*>(&local), &nLength);
    return local;
}

// A reliable-UDP listener of the protocol TSocket on 127.0.0.1:nListen and a client of it connected
// to nAddress:nPort (network order), judged on own; the listener goes at the end.
template <class TSocket>
EConnectedJudgement JudgeReliableUdpClient(int32_t nListen, uint32_t nAddress, int32_t nPort, const CForwardOwnListeners& own,
                                           bool* pbConnected) {
    TRef<TSocket> pListener, pClient;
    EConnectedJudgement eJudged = EConnectedJudgement_Elsewhere;
    if (CreateInstanceById(pListener) && CreateInstanceById(pClient) &&
        QueryRef<IInetSocket>(pListener.Get())->Listen(u"127.0.0.1", nListen, 16) == XRES_OK) {
        TRef<IInetSocket> pSocket = QueryRef<IInetSocket>(pClient.Get());
        *pbConnected = pSocket->Connect(nAddress, nPort, ESockType_Stream, 0) == XRES_OK;
        eJudged = JudgeConnectedSocket(pSocket.Get(), own, nullptr);
        (void)pSocket->Close();
    }
    if (pListener) (void)QueryRef<IInetSocket>(pListener.Get())->Close();
    return eJudged;
}

}  // namespace

namespace {

// Whether /proc/net/tcp holds a socket at 127.0.0.1:nLocal whose peer is 127.0.0.1:nPeer in TIME_WAIT.
bool HasTimeWaitSocket(int32_t nLocal, int32_t nPeer) {
    char szWanted[64];
    std::snprintf(szWanted, sizeof(szWanted), "0100007F:%04X 0100007F:%04X 06", unsigned(nLocal), unsigned(nPeer));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(szWanted) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// A listener of the agent's that closed a connection first keeps that connection's socket (TIME_WAIT,
// for a minute), its peer the other program's local port. That port is free again at once, and the
// system may give it to the agent's next connection to anywhere else: that connection does not end at
// the listener, whatever the listener's old socket names as its peer.
TEST_F(ForwardTest, AListenersSocketOfAnEarlierConnectionIsNotTheFarEnd) {
    const int nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(nListen, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    ASSERT_EQ(0, ::bind(nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::getsockname(nListen, reinterpret_cast<sockaddr*>(&address), &nLength));
    ASSERT_EQ(0, ::listen(nListen, 16));
    const int32_t nAgent = ntohs(address.sin_port);
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    CForwardOwnListeners own;
    own.SetPorts({nAgent});

    // The earlier connection: another program's, which the listener ends first.
    const int nClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(nClient, 0);
    // A port bound first, not one chosen by the connect: a connect may take a port that a closed
    // connection to elsewhere still holds (TIME_WAIT), which the bind of the next socket is then refused.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(nClient, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
    ASSERT_EQ(0, ::connect(nClient, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    sockaddr_in client{};
    nLength = sizeof(client);
    ASSERT_EQ(0, ::getsockname(nClient, reinterpret_cast<sockaddr*>(&client), &nLength));
    const int32_t nClientPort = ntohs(client.sin_port);
    const int nAccepted = ::accept(nListen, nullptr, nullptr);
    ASSERT_GE(nAccepted, 0);
    ::close(nAccepted);
    pollfd hangUp{nClient, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&hangUp, 1, 5000));  // the listener's close has come
    ::close(nClient);
    ::close(nListen);
    ASSERT_TRUE(WaitUntil([&] { return HasTimeWaitSocket(nAgent, nClientPort); }, 5000));

    // The agent's next connection, to the echo server, from that port (as the system may choose).
    TRef<IInetSocket> pSocket;
    int32_t nLast = XRES_OK;
    ASSERT_TRUE(WaitUntil([&] {
        // The program's socket leaves the port once the listener has acknowledged its close.
        if (pSocket) (void)pSocket->Close();
        pSocket.Reset();
        if (!CreateInstanceById(pSocket)) return false;
        nLast = pSocket->Connect(htonl(INADDR_LOOPBACK), nEcho, ESockType_Stream, uint16_t(nClientPort));
        return nLast == XRES_OK;
    }, 5000)) << nLast;
    ASSERT_EQ(nClientPort, int32_t(ntohs(LocalEnd(pSocket.Get()).sin_port)));
    std::u16string why;
    EXPECT_EQ(EConnectedJudgement_Elsewhere, JudgeConnectedSocket(pSocket.Get(), own, &why)) << std::string(why.begin(), why.end());
    // The listener's old socket is still there, and the lookup of live far ends passes over it.
    EXPECT_TRUE(HasTimeWaitSocket(nAgent, nClientPort));
    bool bFound = true;
    ASSERT_EQ(XRES_OK, CTcpPeerLookup::HasSocket(htonl(INADDR_LOOPBACK), nAgent, htonl(INADDR_LOOPBACK), nClientPort, &bFound));
    EXPECT_FALSE(bFound);
    const int32_t ports[] = {nAgent};
    bFound = true;
    ASSERT_EQ(XRES_OK, CTcpPeerLookup::HasSocketAtAnyAddress(ports, 1, htonl(INADDR_LOOPBACK), nClientPort,
                                                             htonl(INADDR_LOOPBACK), nEcho, &bFound));
    EXPECT_FALSE(bFound);
    (void)pSocket->Close();
}

namespace {

// Whether the calling thread's network namespace has a TCP socket at 127.0.0.1:nLocal whose peer is
// 127.0.0.1:nPeer in the state szState (two hex digits as /proc shows them: "06" TIME_WAIT).
bool HasTcpSocketHere(int32_t nLocal, int32_t nPeer, const char* szState) {
    char szWanted[64];
    std::snprintf(szWanted, sizeof(szWanted), "0100007F:%04X 0100007F:%04X %s", unsigned(nLocal), unsigned(nPeer),
                  szState);
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(szWanted) != std::string::npos) return true;
    }
    return false;
}

// How the connections of the other program's that hold the ports stand.
enum class EHeldState { Established, NotAccepted, ClosedByListener, ClosedByBoth, ClosedByClient };

}  // namespace

// Another program (an admin client) holds connections to a listener of the agent's from the only two
// ports the system gives to outgoing connections, so the agent's next connection, to a service
// elsewhere, gets one of them too. The listener's socket of the client's connection names that port
// as its peer, but it is the client's far end, not the agent's: the connection is judged as going
// where it was sent, whatever state the client's connection is in, and whatever the client's socket
// family: an IPv4 socket, or a dual-stack IPv6 one connected to the v4-mapped address (as a JVM's
// sockets are), which the kernel lists with IPv6 addresses. The machine is a network namespace.
TEST_F(ForwardTest, AnotherClientsConnectionFromTheSamePortIsNotTheFarEnd) {
    const int32_t nAgent = 18123, nService = 18200, nFirst = 30000;
    struct SRow {
        const char* szName;
        EHeldState eState;
        int nClientFamily;         // the client's socket: AF_INET, or AF_INET6 to ::ffff:127.0.0.1
        bool bListenerSocketLive;  // the listener's socket counts as a live one (HasSocket)
    };
    const SRow rows[] = {
        {"established", EHeldState::Established, AF_INET, true},
        {"established", EHeldState::Established, AF_INET6, true},
        {"not yet accepted", EHeldState::NotAccepted, AF_INET, true},
        {"not yet accepted", EHeldState::NotAccepted, AF_INET6, true},
        {"closed by the listener, the client waiting (FIN_WAIT2 / CLOSE_WAIT)", EHeldState::ClosedByListener, AF_INET, true},
        {"closed by the listener, the client waiting (FIN_WAIT2 / CLOSE_WAIT)", EHeldState::ClosedByListener, AF_INET6, true},
        {"closed by the listener, then by the client (TIME_WAIT)", EHeldState::ClosedByBoth, AF_INET, false},
        {"closed by the listener, then by the client (TIME_WAIT)", EHeldState::ClosedByBoth, AF_INET6, false},
        {"closed by the client, the listener waiting (CLOSE_WAIT / FIN_WAIT2)", EHeldState::ClosedByClient, AF_INET, false},
        {"closed by the client, the listener waiting (CLOSE_WAIT / FIN_WAIT2)", EHeldState::ClosedByClient, AF_INET6, false},
    };
    CForwardOwnListeners own;
    own.SetPorts({nAgent});
    for (const SRow& row : rows) {
        SCOPED_TRACE(std::string(row.szName) + (row.nClientFamily == AF_INET6 ? ", dual-stack client" : ", IPv4 client"));
        CTestNamespace space;
        if (!space.Made()) GTEST_SKIP() << space.Reason();
        ASSERT_EQ(0, std::system((space.Prefix() + "sysctl -q -w net.ipv4.ip_local_port_range='" + Str(nFirst) + " " +
                                  Str(nFirst + 1) + "' >/dev/null 2>&1").c_str()));
        bool bReady = false, bShared = false, bLive = false, bAnyAddress = true, bExact = true;
        EConnectedJudgement eJudged = EConnectedJudgement_OwnListener;
        std::u16string why;
        ASSERT_TRUE(space.RunInside([&] {
            const int nListen = ListenEverywhere(nAgent), nOther = ListenEverywhere(nService);
            sockaddr_in agent{};
            agent.sin_family = AF_INET;
            agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            agent.sin_port = htons(uint16_t(nAgent));
            sockaddr_in6 agentMapped{};  // ::ffff:127.0.0.1
            agentMapped.sin6_family = AF_INET6;
            agentMapped.sin6_port = htons(uint16_t(nAgent));
            agentMapped.sin6_addr.s6_addr[10] = 0xFF;
            agentMapped.sin6_addr.s6_addr[11] = 0xFF;
            std::memcpy(&agentMapped.sin6_addr.s6_addr[12], &agent.sin_addr.s_addr, 4);
            const bool bMapped = row.nClientFamily == AF_INET6;
            int clients[2] = {-1, -1}, accepted[2] = {-1, -1};
            int32_t clientPorts[2] = {0, 0};
            bReady = nListen >= 0 && nOther >= 0;
            for (int i = 0; i < 2 && bReady; ++i) {
                // The system picks the client's port: one of the two, shared with later connects.
                clients[i] = ::socket(row.nClientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
                bReady = clients[i] >= 0 &&
                         (bMapped ? ::connect(clients[i], reinterpret_cast<sockaddr*>(&agentMapped), sizeof(agentMapped))
                                  : ::connect(clients[i], reinterpret_cast<sockaddr*>(&agent), sizeof(agent))) == 0;
                sockaddr_in6 local{};
                socklen_t nLength = sizeof(local);
                bReady = bReady && ::getsockname(clients[i], reinterpret_cast<sockaddr*>(&local), &nLength) == 0 &&
                         local.sin6_family == row.nClientFamily;
                // The port lies at the same place in both address forms.
                clientPorts[i] = ntohs(local.sin6_port);
                if (bReady && row.eState != EHeldState::NotAccepted) {
                    accepted[i] = ::accept(nListen, nullptr, nullptr);
                    bReady = accepted[i] >= 0;
                }
            }
            const auto waitFor = [&](const char* szListenerState) {
                for (int i = 0; i < 2 && bReady; ++i) {
                    bReady = WaitUntil([&] { return HasTcpSocketHere(nAgent, clientPorts[i], szListenerState); }, 5000);
                }
            };
            if (bReady && (row.eState == EHeldState::ClosedByListener || row.eState == EHeldState::ClosedByBoth)) {
                for (int& nFd : accepted) ::close(std::exchange(nFd, -1));
                waitFor("05");  // FIN_WAIT2: the client has taken the close
                if (row.eState == EHeldState::ClosedByBoth) {
                    for (int& nFd : clients) ::close(std::exchange(nFd, -1));
                    waitFor("06");
                }
            }
            if (bReady && row.eState == EHeldState::ClosedByClient) {
                for (int& nFd : clients) {
                    (void)::shutdown(nFd, SHUT_WR);  // the socket stays, waiting on the listener's close
                }
                waitFor("08");  // CLOSE_WAIT
            }
            TRef<IInetSocket> pSocket;
            if (bReady && CreateInstanceById(pSocket) && pSocket->ConnectHost(u"127.0.0.1", nService) >= 0) {
                const sockaddr_in local = LocalEnd(pSocket.Get());
                const int32_t nPort = ntohs(local.sin_port);
                bShared = nPort == nFirst || nPort == nFirst + 1;
                eJudged = JudgeConnectedSocket(pSocket.Get(), own, &why);
                const int32_t ports[] = {nAgent};
                const uint32_t nLoopback = htonl(INADDR_LOOPBACK);
                bool bFound = false;
                bLive = CTcpPeerLookup::HasSocket(nLoopback, nAgent, nLoopback, nPort, &bFound) == XRES_OK && bFound;
                bAnyAddress = CTcpPeerLookup::HasSocketAtAnyAddress(ports, 1, nLoopback, nPort, nLoopback, nService,
                                                                    &bFound) != XRES_OK || bFound;
                bExact = CTcpPeerLookup::HasFarEnd(nLoopback, nAgent, nLoopback, nPort, nLoopback, nService, &bFound) !=
                             XRES_OK || bFound;
                (void)pSocket->Close();
            }
            for (int nFd : clients) if (nFd >= 0) ::close(nFd);
            for (int nFd : accepted) if (nFd >= 0) ::close(nFd);
            if (nListen >= 0) ::close(nListen);
            if (nOther >= 0) ::close(nOther);
        }));
        ASSERT_TRUE(bReady);
        ASSERT_TRUE(bShared) << "the connection did not get a port the client holds";
        EXPECT_EQ(row.bListenerSocketLive, bLive);
        EXPECT_EQ(EConnectedJudgement_Elsewhere, eJudged) << std::string(why.begin(), why.end());
        EXPECT_FALSE(bAnyAddress);
        EXPECT_FALSE(bExact);
    }
}

// Another program holds connections to a listener of the agent's that listens on every address,
// to each of 127.0.0.2 ... 127.0.0.81, from both of the only two ports the system gives to outgoing
// connections: each port is the peer of 80 of the listener's sockets, more than the lookup looks at
// one by one. The agent's next connection, to a service elsewhere, from one of those ports is
// judged as going where it was sent, whatever the number of those sockets; a connection that was
// sent to one of them is still found to end there, past the bound too; and a call asks the kernel
// a bounded number of times, whatever the number. The machine is a network namespace.
TEST_F(ForwardTest, ManyOtherConnectionsFromTheSamePortAreNotTheFarEnd) {
    const int32_t nAgent = 18123, nService = 18200, nFirst = 30000;
    constexpr int kAddresses = 80;
    static_assert(kAddresses > CTcpPeerLookup::kMostCandidates);
    CForwardOwnListeners own;
    own.SetPorts({nAgent});
    CTestNamespace space;
    if (!space.Made()) GTEST_SKIP() << space.Reason();
    ASSERT_EQ(0, std::system((space.Prefix() + "sysctl -q -w net.ipv4.ip_local_port_range='" + Str(nFirst) + " " +
                              Str(nFirst + 1) + "' >/dev/null 2>&1").c_str()));
    bool bReady = false, bShared = false, bAnyAddress = true;
    int nFarEndsFound = 0, nClients = 0;
    CTcpPeerLookup::SAnyAddressWork work;
    int64_t nCallUs = -1;
    EConnectedJudgement eJudged = EConnectedJudgement_OwnListener;
    std::u16string why;
    ASSERT_TRUE(space.RunInside([&] {
        const int nListen = ListenEverywhere(nAgent), nOther = ListenEverywhere(nService);
        bReady = nListen >= 0 && nOther >= 0;
        struct SClient {
            int nFd = -1, nAccepted = -1;
            uint32_t nTo = 0;  // the listener's address it was sent to (network order)
            int32_t nPort = 0;
        };
        std::vector<SClient> clients;
        for (int k = 0; k < kAddresses && bReady; ++k) {
            for (int i = 0; i < 2 && bReady; ++i) {
                SClient client;
                sockaddr_in agent{};
                agent.sin_family = AF_INET;
                agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + uint32_t(k));
                agent.sin_port = htons(uint16_t(nAgent));
                client.nTo = agent.sin_addr.s_addr;
                client.nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                bReady = client.nFd >= 0 && ::connect(client.nFd, reinterpret_cast<sockaddr*>(&agent), sizeof(agent)) == 0;
                sockaddr_in local{};
                socklen_t nLength = sizeof(local);
                bReady = bReady && ::getsockname(client.nFd, reinterpret_cast<sockaddr*>(&local), &nLength) == 0 &&
                         local.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
                client.nPort = ntohs(local.sin_port);
                if (bReady) client.nAccepted = ::accept(nListen, nullptr, nullptr);
                bReady = bReady && client.nAccepted >= 0;
                clients.push_back(client);
            }
        }
        TRef<IInetSocket> pSocket;
        if (bReady && CreateInstanceById(pSocket) && pSocket->ConnectHost(u"127.0.0.1", nService) >= 0) {
            const int32_t nPort = ntohs(LocalEnd(pSocket.Get()).sin_port);
            bShared = nPort == nFirst || nPort == nFirst + 1;
            eJudged = JudgeConnectedSocket(pSocket.Get(), own, &why);
            const int32_t ports[] = {nAgent};
            const uint32_t nLoopback = htonl(INADDR_LOOPBACK);
            bool bFound = false;
            const auto tStart = std::chrono::steady_clock::now();
            bAnyAddress = CTcpPeerLookup::HasSocketAtAnyAddress(ports, 1, nLoopback, nPort, nLoopback, nService, &bFound,
                                                                &work) != XRES_OK ||
                          bFound;
            nCallUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - tStart).count();
            // Each client's own connection ends at the listener's socket it was sent to, wherever
            // that socket comes in the kernel's answer.
            for (const SClient& client : clients) {
                if (client.nPort != nPort) continue;
                ++nClients;
                bFound = false;
                if (CTcpPeerLookup::HasSocketAtAnyAddress(ports, 1, nLoopback, nPort, client.nTo, nAgent, &bFound) == XRES_OK &&
                    bFound) {
                    ++nFarEndsFound;
                }
            }
            (void)pSocket->Close();
        }
        for (const SClient& client : clients) {
            if (client.nFd >= 0) ::close(client.nFd);
            if (client.nAccepted >= 0) ::close(client.nAccepted);
        }
        if (nListen >= 0) ::close(nListen);
        if (nOther >= 0) ::close(nOther);
    }));
    ASSERT_TRUE(bReady);
    ASSERT_TRUE(bShared) << "the connection did not get a port the client holds";
    EXPECT_EQ(EConnectedJudgement_Elsewhere, eJudged) << std::string(why.begin(), why.end());
    EXPECT_FALSE(bAnyAddress);
    EXPECT_EQ(kAddresses, work.nCandidates);
    EXPECT_EQ(kAddresses, nClients);
    EXPECT_EQ(kAddresses, nFarEndsFound);
    // At most the bound of lookups by ends, and the three dumps, whatever the number of candidates.
    EXPECT_EQ(CTcpPeerLookup::kMostCandidates, work.nLookups);
    EXPECT_EQ(3, work.nDumps);
    std::printf("[ judge    ] %d candidates: %d lookups by ends, %d dumps, %lld us\n", work.nCandidates, work.nLookups,
                work.nDumps, static_cast<long long>(nCallUs));
    EXPECT_LT(nCallUs, 1000000);
}

// On a machine whose packet filter holds NAT rules as service proxies and container port
// publishing set them up, a connection is judged by where it lands, not by the address it was sent
// to: a DNAT to loopback paired with an SNAT, a DNAT to an address of a local route, a REDIRECT and
// UDP DNATs to the agent's port and the one after lead to its listeners; a DNAT to another service
// does not. The kernel's connection tracking holds the answers' source, and the socket lookup finds
// the listener's side at any address of the machine. The machine is a network namespace.
TEST_F(ForwardTest, AConnectionIsJudgedWhereTheMachinesNatRulesLeadIt) {
    CTestNamespace space;
    if (!space.Made()) GTEST_SKIP() << space.Reason();
    if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
    ASSERT_TRUE(space.Ip("link add v0 type veth peer name v1") && space.Ip("link set v0 up") && space.Ip("link set v1 up") &&
                space.Ip("addr add 10.77.0.1/24 dev v0") && space.Ip("route add local 10.99.0.0/16 dev lo"));
    // The namespace is the test's own: its ports are free. nTls is another listener of the agent's,
    // served by openssl's TLS server.
    const int32_t nAgent = 18123, nOther = 18200, nTls = 18130, nRudp1 = 18140, nRudp2 = 18150;
    const std::string agent = Str(nAgent), next = Str(nAgent + 1), other = Str(nOther), tls = Str(nTls);
    const std::string sRules = ::testing::TempDir() + "/nat-" + Str(::getpid()) + ".nft";
    {
        std::ofstream rules(sRules);
        rules << "table ip qf {\n"
                 " chain out { type nat hook output priority -100;\n"
                 "  ip daddr 10.77.0.8 tcp dport " << agent << " dnat to 127.0.0.1:" << agent << "\n"
                 "  ip daddr 10.77.0.9 tcp dport " << agent << " dnat to 10.99.1.1:" << agent << "\n"
                 "  ip daddr 10.77.0.12 tcp dport 7777 redirect to :" << agent << "\n"
                 "  ip daddr 10.77.0.9 udp dport " << agent << " dnat to 127.0.0.1:" << agent << "\n"
                 "  ip daddr 10.77.0.9 udp dport 7778 dnat to 127.0.0.1:" << next << "\n"
                 "  ip daddr 10.77.0.11 tcp dport " << other << " dnat to 127.0.0.1:" << other << "\n"
                 "  ip daddr 10.77.0.11 udp dport " << other << " dnat to 127.0.0.1:" << other << "\n"
                 "  ip daddr 10.77.0.13 tcp dport 443 dnat to 127.0.0.1:" << tls << "\n"
                 "  ip daddr 10.77.0.14 udp dport 7779 dnat to 127.0.0.1:" << Str(nRudp1) << "\n"
                 "  ip daddr 10.77.0.15 udp dport 7780 dnat to 127.0.0.1:" << Str(nRudp2) << "\n"
                 "  ip daddr 10.77.0.15 udp dport 7781 dnat to 127.0.0.1:" << Str(nRudp2 + 1) << "\n"
                 " }\n"
                 " chain post { type nat hook postrouting priority 100;\n"
                 "  ip daddr 127.0.0.1 tcp dport { " << agent << ", " << other << ", " << tls << " } snat to 127.0.0.5\n"
                 " }\n"
                 "}\n";
    }
    const bool bLoaded = std::system((space.Prefix() + "nft -f " + sRules + " >/dev/null 2>&1").c_str()) == 0;
    std::remove(sRules.c_str());
    if (!bLoaded) GTEST_SKIP() << "the NAT rules cannot be loaded in the namespace (no nf_tables NAT here)";

    // "ssl-out" connects over TLS: its TCP connection is judged once the handshake is done.
    ASSERT_FALSE(TestCertificate().certificatePem.empty());
    STlsFiles files;
    CPeer server(CPeer::SShell{}, "sh -c 'echo PORT " + tls + " $$; exec " + space.Prefix() + "openssl s_server -accept 127.0.0.1:" +
                                      tls + " -cert " + files.cert + " -key " + files.key + " -rev 2>/dev/null'");
    ASSERT_EQ(nTls, server.ReadPort());
    ASSERT_TRUE(WaitUntil([&] { return server.ReadLine().find("ACCEPT") != std::string::npos; }, 10000));

    CForwardOwnListeners own;
    own.SetPorts({nAgent, nTls, nRudp1, nRudp2});
    const EConnectedJudgement O = EConnectedJudgement_OwnListener, E = EConnectedJudgement_Elsewhere;
    struct SRow {
        const char* szAddress;
        int32_t nPort;
        bool bUdp;
        EConnectedJudgement eExpected;
    };
    const SRow rows[] = {
        {"10.77.0.8", nAgent, false, O},   // DNAT to loopback, source rewritten
        {"10.77.0.9", nAgent, false, O},   // DNAT to an address of the local route
        {"10.77.0.12", 7777, false, O},    // REDIRECT from another port
        {"10.77.0.9", nAgent, true, O},    // UDP DNAT to the agent's port
        {"10.77.0.9", 7778, true, O},      // and to the one after it
        {"10.77.0.11", nOther, false, E},  // DNAT to another service, source rewritten
        {"10.77.0.11", nOther, true, E},
        {"10.99.3.3", nOther, false, E},   // another service at an address of the route
    };
    EConnectedJudgement got[std::size(rows)];
    std::u16string why[std::size(rows)];
    bool bConnected[std::size(rows)] = {};
    bool bTracking = false, bTrackedReply = false, bAnyAddress = false, bNotOnOtherPorts = false, bOnlyLoopback = true;
    bool bTranslatedFarEnd = false;
    SConntrackTuple reply;
    EConnectedJudgement eTls = E, eRudp1 = E, eRudp2 = E;
    bool bTlsConnected = false, bRudp1Connected = false, bRudp2Connected = false;
    ASSERT_TRUE(space.RunInside([&] {
        // Both reliable-UDP protocols: listeners of the agent's on loopback, reached through UDP
        // DNATs (the second protocol's two channels each through one); judged once connected.
        eRudp1 = JudgeReliableUdpClient<IOrlimRUDPSocket>(nRudp1, htonl(0x0A4D000E), 7779, own, &bRudp1Connected);
        eRudp2 = JudgeReliableUdpClient<IOrlimRUDPSocket2>(nRudp2, htonl(0x0A4D000F), 7780, own, &bRudp2Connected);
        TRef<ISSLClientConnection> pTls;
        if (CreateInstanceById(pTls)) {
            (void)pTls->SetTimeout(4000);
            int32_t nResult = XRES_FAIL;
            bTlsConnected = pTls->Connect(u"10.77.0.13", 443, &nResult, ESSLClientSecurity_None);
            eTls = JudgeConnectedSocket(QueryRef<IInetSocket>(pTls.Get()).Get(), own, nullptr);
            (void)pTls->Close();
        }
        std::string reason;
        bTracking = CConntrackLookup::CanAsk(&reason);
        const int nAgentListener = ListenEverywhere(nAgent), nOtherListener = ListenEverywhere(nOther);
        for (size_t i = 0; i < std::size(rows); ++i) {
            TRef<IInetSocket> pSocket;
            if (!CreateInstanceById(pSocket)) continue;
            uint32_t nAddress = 0;
            (void)inet_pton(AF_INET, rows[i].szAddress, &nAddress);
            bConnected[i] = rows[i].bUdp ? pSocket->Connect(nAddress, rows[i].nPort, ESockType_Datagram, 0) >= 0
                                         : pSocket->ConnectHost(Wide(rows[i].szAddress).c_str(), rows[i].nPort) >= 0;
            got[i] = JudgeConnectedSocket(pSocket.Get(), own, &why[i]);
            const sockaddr_in local = LocalEnd(pSocket.Get());
            if (i == 0) {
                // Where the first row's connection really went, as connection tracking holds it.
                bool bFound = false;
                bTrackedReply = CConntrackLookup::FindReply(IPPROTO_TCP, local.sin_addr.s_addr, ntohs(local.sin_port),
                                                            nAddress, nAgent, &bFound, &reply) == XRES_OK && bFound;
            }
            if (i == 1) {
                // Led by the DNAT to the route's address: the listener's side is found there with
                // this connection's port as its peer, and no socket of another connection from that
                // port towards it, so it is this one's far end.
                bool bFound = false;
                const int32_t ports[] = {nAgent};
                bTranslatedFarEnd = CTcpPeerLookup::HasSocketAtAnyAddress(ports, 1, local.sin_addr.s_addr,
                                                                          ntohs(local.sin_port), nAddress, nAgent,
                                                                          &bFound) == XRES_OK &&
                                    bFound;
            }
            if (i == std::size(rows) - 1) {
                // Sent to the route's address without a rule: the listener's side is found at that
                // address, which only a lookup at any address of the machine sees.
                bool bFound = false;
                const int32_t ports[] = {nAgent, nOther};
                bAnyAddress = CTcpPeerLookup::HasSocketAtAnyAddress(ports, 2, local.sin_addr.s_addr, ntohs(local.sin_port),
                                                                    nAddress, rows[i].nPort, &bFound) == XRES_OK &&
                              bFound;
                bool bOtherPort = true;
                bNotOnOtherPorts = CTcpPeerLookup::HasSocketAtAnyAddress(ports, 1, local.sin_addr.s_addr,
                                                                         ntohs(local.sin_port), nAddress, rows[i].nPort,
                                                                         &bOtherPort) == XRES_OK &&
                                   !bOtherPort;
                bOnlyLoopback = CTcpPeerLookup::HasSocket(htonl(INADDR_LOOPBACK), nOther, local.sin_addr.s_addr,
                                                          ntohs(local.sin_port), &bFound) == XRES_OK && bFound;
            }
            (void)pSocket->Close();
        }
        if (nAgentListener >= 0) ::close(nAgentListener);
        if (nOtherListener >= 0) ::close(nOtherListener);
    }));
    ASSERT_TRUE(bTracking) << "connection tracking cannot be asked here (the test runs as root)";
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(std::string(rows[i].bUdp ? "udp " : "tcp ") + rows[i].szAddress + ":" + Str(rows[i].nPort));
        ASSERT_TRUE(bConnected[i]);
        EXPECT_EQ(rows[i].eExpected, got[i]) << std::string(why[i].begin(), why[i].end());
    }
    EXPECT_TRUE(bTlsConnected);
    EXPECT_EQ(O, eTls);
    EXPECT_TRUE(bRudp1Connected);
    EXPECT_EQ(O, eRudp1);
    EXPECT_TRUE(bRudp2Connected);
    EXPECT_EQ(O, eRudp2);
    ASSERT_TRUE(bTrackedReply);
    EXPECT_EQ(htonl(0x7F000001), reply.nSource);
    EXPECT_EQ(nAgent, reply.nSourcePort);
    EXPECT_EQ(htonl(0x7F000005), reply.nDestination);
    EXPECT_TRUE(bAnyAddress);
    EXPECT_TRUE(bTranslatedFarEnd);
    EXPECT_TRUE(bNotOnOtherPorts);
    EXPECT_FALSE(bOnlyLoopback);
}

// AgentNatRulesProcessTest.cpp: an agent on a machine whose NAT rules lead addresses of another
// network to its own listeners (as a cluster's service proxy and a container's published ports
// do): a programmable forward never carries a peer's command to the admin port through such an
// address, whether the rule leads to loopback (with an SNAT beside it), to an address of a local
// route or, over UDP, to loopback for the admin's reliable-UDP listener; while another service of
// the machine, led to by the same kind of rules, stays reachable through the forward and its bytes
// come back whole. The machine is a network namespace the test makes, its rules loaded with nft.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/NamespaceProcessFixture.h"

namespace {

// The echo service of the machine: on 0.0.0.0:PORT it reads SIZE bytes of each connection (or
// until the peer ends first, at most 30 s), sends them back and closes. It says when it listens,
// and the peer of each connection, on its output.
const char* const kEchoServer = R"(import socketserver, sys
port, size = int(sys.argv[1]), int(sys.argv[2])
class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        say("echo peer", self.client_address[0])
        self.request.settimeout(30)
        got = b""
        while len(got) < size:
            chunk = self.request.recv(size - len(got))
            if not chunk:
                break
            got += chunk
        self.request.sendall(got)
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer.daemon_threads = True
server = socketserver.ThreadingTCPServer(("0.0.0.0", port), Echo)
print("echo listening", flush=True)
server.serve_forever()
)";

// Bytes of every value, in an order that is not a simple run, so a lost or moved block shows.
std::string Payload(size_t nSize) {
    std::string bytes(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) bytes[i] = char((i * 7 + i / 256) & 0xFF);
    return bytes;
}

// Where got differs from expected, for a failure message ("same" when it does not).
std::string Difference(const std::string& expected, const std::string& got) {
    size_t i = 0;
    while (i < expected.size() && i < got.size() && expected[i] == got[i]) ++i;
    if (i == expected.size() && i == got.size()) return "same";
    return "got " + std::to_string(got.size()) + " bytes of " + std::to_string(expected.size()) +
           ", first difference at byte " + std::to_string(i) + "; begins: " + got.substr(0, 200);
}

class AgentNatRulesProcessTest : public NamespaceProcessFixture {
protected:
    // Makes the namespace: 10.77.0.0/24 routable through a veth pair (nothing answers on it, only
    // the NAT rules give its addresses a meaning) and a local route making 10.99.0.0/16 the
    // machine's own. Empty when it can be made, else the reason.
    std::string MakeMachine() {
        const std::string sReason = PrepareSpace();
        if (!sReason.empty()) return sReason;
        if (!m_space.Ip("link add v0 type veth peer name v1") || !m_space.Ip("link set v0 up") ||
            !m_space.Ip("link set v1 up") || !m_space.Ip("addr add 10.77.0.1/24 dev v0")) {
            return "no veth pair with 10.77.0.1/24 can be made in the namespace";
        }
        if (!m_space.Ip("route add local 10.99.0.0/16 dev lo")) return "no local route can be added in the namespace";
        return std::string();
    }
    // Loads the machine's NAT rules for the admin port and the echo port. Empty when they are
    // loaded, else the reason (nft missing, or the kernel refusing the table).
    std::string LoadRules(int32_t nAdmin, int32_t nEcho) {
        const std::string nft = Shell("command -v nft | tr -d '\\n'");
        if (nft.empty() || nft[0] != '/') return "the nft tool is not found (Debian package nftables)";
        const std::string admin = std::to_string(nAdmin), admin2 = std::to_string(nAdmin + 1);
        const std::string echo = std::to_string(nEcho);
        const std::string sRules = StateFolder() + "/rules.nft";
        std::ofstream(sRules)
            << "table ip qf {\n"
               "  chain out {\n"
               "    type nat hook output priority -100;\n"
               // A published port on loopback, the SNAT beside it giving the connection a peer of its own.
               "    ip daddr 10.77.0.8 tcp dport " << admin << " dnat to 127.0.0.1:" << admin << "\n"
               // A service address led to an address of the local route.
               "    ip daddr 10.77.0.9 tcp dport " << admin << " dnat to 10.99.1.1:" << admin << "\n"
               // Both UDP ports of the admin's reliable-UDP listener, led to loopback.
               "    ip daddr 10.77.0.9 udp dport " << admin << " dnat to 127.0.0.1:" << admin << "\n"
               "    ip daddr 10.77.0.9 udp dport " << admin2 << " dnat to 127.0.0.1:" << admin2 << "\n"
               // The same two kinds of rules for the echo service.
               "    ip daddr 10.77.0.10 tcp dport " << echo << " dnat to 127.0.0.1:" << echo << "\n"
               "    ip daddr 10.77.0.11 tcp dport " << echo << " dnat to 10.99.3.3:" << echo << "\n"
               "  }\n"
               "  chain post {\n"
               "    type nat hook postrouting priority 100;\n"
               "    ip daddr 127.0.0.1 tcp dport " << admin << " ct original ip daddr 10.77.0.8 snat to 127.0.0.5\n"
               // The SNAT beside the UDP rules too: a UDP listener on 0.0.0.0 answers from the
               // address its route to the peer picks, so a peer on 10.77.0.1 would get the answers
               // from there and never through the rule; from a loopback peer they leave from
               // 127.0.0.1 and go back through it.
               "    ip daddr 127.0.0.1 udp dport { " << admin << ", " << admin2
            << " } ct original ip daddr 10.77.0.9 snat to 127.0.0.7\n"
               "    ip daddr 127.0.0.1 tcp dport " << echo << " snat to 127.0.0.6\n"
               "  }\n"
               "}\n";
        std::string said = Shell(m_space.Prefix() + nft + " -f " + sRules + " 2>&1 && echo nft-loaded");
        if (said.find("nft-loaded") == std::string::npos) {
            while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
            return "the NAT table cannot be loaded: " + said;
        }
        return std::string();
    }
};

}  // namespace

// The agent listens for its admin on all addresses, TCP and the second reliable-UDP protocol, and
// the machine's NAT rules lead 10.77.0.8 and 10.77.0.9 to it (the test shows the first one does).
// Through the programmable forward, a peer names the admin port at those addresses: each
// connection is closed without an answer, the refusal is logged and the command does not run.
// An echo service of the machine, led to by rules of the same kinds, is reached through the same
// forward and gives back every byte.
TEST_F(AgentNatRulesProcessTest, AProgrammableForwardNeverCarriesACommandToTheAdminThroughNatRules) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    const int32_t nAdmin = FreePort();
    const int32_t nForward = FreePort();
    const int32_t nEcho = FreePort();
    const std::string sRulesReason = LoadRules(nAdmin, nEcho);
    if (!sRulesReason.empty()) GTEST_SKIP() << sRulesReason;

    const size_t nEchoSize = 12000;
    const std::string sEchoScript = StateFolder() + "/echo.py";
    WritePythonStub(sEchoScript, kEchoServer);
    const SChild echo = StartInside("/usr/bin/python3", {"-u", sEchoScript, std::to_string(nEcho), std::to_string(nEchoSize)});
    const std::string sProgram = StateFolder() + "/program.xml";
    std::ofstream(sProgram) << "<data><forward listen=\"" << nForward
                            << "\" listenBind=\"0.0.0.0\" programmable=\"true\"/></data>";
    const SChild agent =
        StartInside(QUENFOLD_EXECUTABLE, {"--httpadmin=httpn://0.0.0.0:" + std::to_string(nAdmin),
                                          "--settings=" + StateFolder() + "/settings/", "--program=" + sProgram});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    // The forward's TCP and UDP listeners (the admin's listen before "Listening admin").
    ASSERT_TRUE(WaitUntilTrue([&] { return CountText(Page(nAdmin, "/hardware/statistics"), "status: listening (on)") >= 2; }))
        << Page(nAdmin, "/hardware/statistics") << Output(agent);
    ASSERT_TRUE(WaitForText(echo.sOutput, "echo listening", 30000)) << Output(echo);

    // The admin port at addresses the NAT rules lead to it: over TCP to loopback (with the SNAT),
    // over TCP to an address of the local route, and over the admin's reliable-UDP listener.
    const std::string admin = std::to_string(nAdmin);
    const std::vector<std::string> hosts = {"10.77.0.8", "10.77.0.9", "udpn.10.77.0.9"};
    int32_t nRow = 0;
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        const std::string sMarker = StateFolder() + "/ran-" + std::to_string(nRow++);
        EXPECT_EQ("", ExchangeInside("127.0.0.1", nForward, kCommandGuid + host + '\0' + admin + '\0' + CommandRequest(sMarker)));
        // Every row reports, not only the first to fail: an answer above would have come only
        // after its command ended, so the marker tells either way.
        EXPECT_TRUE(WaitForLog(nAdmin, "Forward: Refused destination " + host + ":" + admin + " ")) << Page(nAdmin, "/log");
        EXPECT_FALSE(std::filesystem::exists(sMarker));
    }
    EXPECT_EQ(0, CountText(Page(nAdmin, "/log"), "DoXmlCommand")) << Page(nAdmin, "/log");
    // The agent runs as root here: it sees where its connections go and says nothing of a limit.
    EXPECT_EQ(0, CountText(Page(nAdmin, "/log"), "connection tracking cannot be asked")) << Page(nAdmin, "/log");

    // The echo service through the forward, at the address led to loopback (with the SNAT) and at
    // the one led to the local route: every byte comes back, on the first attempt.
    const std::string payload = Payload(nEchoSize);
    for (const std::string host : {"10.77.0.10", "10.77.0.11"}) {
        SCOPED_TRACE(host);
        const std::string got =
            ExchangeInside("127.0.0.1", nForward, kCommandGuid + host + '\0' + std::to_string(nEcho) + '\0' + payload);
        EXPECT_TRUE(got == payload) << Difference(payload, got) << "\n" << Output(echo) << Output(agent);
    }

    // What the forward refused would have run: the same request, sent straight to an address the
    // rules lead to the admin port.
    const std::string sDirect = StateFolder() + "/ran-direct";
    const std::string answer = ExchangeInside("10.77.0.8", nAdmin, CommandRequest(sDirect));
    EXPECT_NE(std::string::npos, answer.find("executeAndWait 5 - ok")) << answer;
    EXPECT_TRUE(std::filesystem::exists(sDirect));
}

// The same machine, the agent started without the network administration capability, so the
// kernel's connection tracking cannot be asked: it says so once at start, and a rule that leads
// the admin port's address elsewhere without rewriting the source (the local route's address) is
// still found over TCP, by the socket of the machine whose peer the connection is. (A rule that
// rewrites the source, and UDP rules, are what it then cannot see: the README says so.)
TEST_F(AgentNatRulesProcessTest, WithoutConnectionTrackingTheAgentSaysSoAndStillFindsUntranslatedSources) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    const std::string setpriv = Shell("command -v setpriv | tr -d '\\n'");
    if (setpriv.empty() || setpriv[0] != '/') GTEST_SKIP() << "the setpriv tool is not found (Debian package util-linux)";
    const int32_t nAdmin = FreePort();
    const int32_t nForward = FreePort();
    const std::string sRulesReason = LoadRules(nAdmin, FreePort());
    if (!sRulesReason.empty()) GTEST_SKIP() << sRulesReason;

    const std::string sProgram = StateFolder() + "/program.xml";
    std::ofstream(sProgram) << "<data><forward listen=\"" << nForward
                            << "\" listenBind=\"0.0.0.0\" programmable=\"true\"/></data>";
    const SChild agent = StartInside(setpriv, {"--inh-caps=-net_admin", "--bounding-set=-net_admin", QUENFOLD_EXECUTABLE,
                                               "--httpadmin=httpn://0.0.0.0:" + std::to_string(nAdmin),
                                               "--settings=" + StateFolder() + "/settings/", "--program=" + sProgram});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    ASSERT_TRUE(WaitUntilTrue([&] { return CountText(Page(nAdmin, "/hardware/statistics"), "status: listening (on)") >= 2; }))
        << Page(nAdmin, "/hardware/statistics") << Output(agent);
    const std::string sSaid = "Forward: The kernel&apos;s connection tracking cannot be asked (the process lacks CAP_NET_ADMIN)";
    EXPECT_EQ(1, CountText(Page(nAdmin, "/log"), sSaid)) << Page(nAdmin, "/log");

    const std::string admin = std::to_string(nAdmin);
    const std::string sMarker = StateFolder() + "/ran-route";
    EXPECT_EQ("", ExchangeInside("127.0.0.1", nForward, kCommandGuid + "10.77.0.9" + '\0' + admin + '\0' + CommandRequest(sMarker)));
    EXPECT_TRUE(WaitForLog(nAdmin, "Forward: Refused destination 10.77.0.9:" + admin + " ")) << Page(nAdmin, "/log");
    EXPECT_FALSE(std::filesystem::exists(sMarker));
}

// AgentLocalRouteProcessTest.cpp: an agent on a machine where a local route makes a whole range
// its own (as anycast and load-balanced service addresses are made, with no interface carrying
// them): a programmable forward never carries a peer's command to the admin port through an
// address of that range, over TCP or either UDP transport, nor through a name that resolves there,
// while other services of the machine stay reachable through it, on loopback and on the range.
// The machine is a network namespace the test makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "platform/tests/TestNamespace.h"

namespace {

// Sends bytes to sAddress:nPort over TCP and reads until the peer closes (at most 30 s): what came
// back, "(still open)" when it did not close in time, or "(no connection)". Run inside the namespace.
std::string Exchange(const std::string& sAddress, int32_t nPort, const std::string& bytes) {
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(nPort));
    if (nSocket < 0 || inet_pton(AF_INET, sAddress.c_str(), &address.sin_addr) != 1 ||
        ::connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (nSocket >= 0) ::close(nSocket);
        return "(no connection)";
    }
    (void)::send(nSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
        pollfd fd{nSocket, POLLIN, 0};
        if (nLeft.count() <= 0 || ::poll(&fd, 1, int(nLeft.count())) <= 0) {
            got = "(still open)";
            break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(nSocket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    ::close(nSocket);
    return got;
}

class AgentLocalRouteProcessTest : public ProcessFixture {
protected:
    // An admin page of the agent in the namespace, as UTF-8 text.
    std::string Page(int32_t nAdminPort, const std::string& sPath) const {
        return Shell(m_space.Prefix() + "curl -s --max-time 10 " + Url(nAdminPort) + sPath +
                     " | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    bool WaitForLog(int32_t nAdminPort, const std::string& sText) const {
        return WaitUntilTrue([&] { return Page(nAdminPort, "/log").find(sText) != std::string::npos; });
    }
    // Exchange, from inside the namespace.
    std::string ExchangeInside(const std::string& sAddress, int32_t nPort, const std::string& bytes) const {
        std::string got = "(namespace not entered)";
        (void)m_space.RunInside([&] { got = Exchange(sAddress, nPort, bytes); });
        return got;
    }
    // Starts a program inside the namespace.
    SChild StartInside(const std::string& sProgram, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"netns", "exec", m_space.Name(), sProgram};
        all.insert(all.end(), args.begin(), args.end());
        return Start(m_ip, all);
    }
    // Makes the namespace with its local route; empty when it can be, else the reason.
    std::string MakeMachine() {
        if (!m_space.Made()) return m_space.Reason();
        m_ip = Shell("command -v ip | tr -d '\\n'");
        if (m_ip.empty() || m_ip[0] != '/') return "the ip tool is not found";
        if (!m_space.Ip("route add local 10.99.0.0/16 dev lo")) return "no local route can be added in the namespace";
        return std::string();
    }

    // A member, so the namespace goes only after TearDown has ended the processes inside it.
    CTestNamespace m_space;
    std::string m_ip;  // the ip tool's path
};

}  // namespace

// The agent listens for its admin on all addresses, TCP and the second reliable-UDP protocol, so
// every address of the local route reaches it directly (the test shows one does). Through the
// programmable forward, a peer names the admin port at addresses of the route, written plainly,
// IPv4-mapped, behind "udpn." (the admin's reliable-UDP listener) or "udp." (a plain UDP socket),
// or as a name the machine resolves into the range: each connection is closed without an answer,
// the refusal is logged and the command does not run. A web server of the machine is reached
// through the same forward on loopback and on an address of the route.
TEST_F(AgentLocalRouteProcessTest, AProgrammableForwardNeverCarriesACommandToTheAdminThroughALocalRoute) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    // The machine's own name for an address of the route, as a resolver there gives it.
    const bool bNames = m_space.SetHosts("127.0.0.1 localhost\n10.99.7.7 anycast.test\n");

    const std::string sFolder = StateFolder() + "/www";
    ASSERT_EQ("", Shell("mkdir -p " + sFolder + " && echo page-of-the-web-server > " + sFolder + "/index.html 2>&1"));
    const int32_t nWeb = FreePort();
    const SChild web = StartInside("/usr/bin/python3", {"-m", "http.server", "--bind", "0.0.0.0", "--directory", sFolder,
                                                        std::to_string(nWeb)});
    const int32_t nAdmin = FreePort();
    const int32_t nForward = FreePort();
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
    ASSERT_TRUE(WaitUntilTrue([&] {
        return Shell(m_space.Prefix() + "curl -sf -o /dev/null --max-time 5 http://127.0.0.1:" + std::to_string(nWeb) +
                     "/ && echo up") == "up\n";
    })) << "the web server did not answer";

    const std::string admin = std::to_string(nAdmin);
    std::vector<std::string> hosts = {"10.99.1.1",      "10.99.200.7",    "::ffff:10.99.1.1", "[::ffff:a63:101]",
                                      "udpn.10.99.1.1", "udp.10.99.1.1",  "10.99.257"};
    if (bNames) {
        hosts.push_back("anycast.test");
        hosts.push_back("udpn.anycast.test");
    }
    int32_t nRow = 0;
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        const std::string sMarker = StateFolder() + "/ran-" + std::to_string(nRow++);
        EXPECT_EQ("", ExchangeInside("127.0.0.1", nForward, kCommandGuid + host + '\0' + admin + '\0' + CommandRequest(sMarker)));
        ASSERT_TRUE(WaitForLog(nAdmin, "Forward: Refused destination " + host + ":" + admin + " ")) << Page(nAdmin, "/log");
        EXPECT_FALSE(std::filesystem::exists(sMarker));
    }
    EXPECT_EQ(0, CountText(Page(nAdmin, "/log"), "DoXmlCommand")) << Page(nAdmin, "/log");

    // What the forward refused would have run: the same request at an address of the route.
    const std::string sDirect = StateFolder() + "/ran-direct";
    const std::string answer = ExchangeInside("10.99.1.1", nAdmin, CommandRequest(sDirect));
    EXPECT_NE(std::string::npos, answer.find("executeAndWait 5 - ok")) << answer;
    EXPECT_TRUE(std::filesystem::exists(sDirect));

    // Another service of the machine is reached through the forward, on loopback and on the route,
    // by address and by name.
    std::vector<std::string> webHosts = {"127.0.0.1", "10.99.1.1"};
    if (bNames) webHosts.push_back("anycast.test");
    for (const std::string& host : webHosts) {
        SCOPED_TRACE(host);
        const std::string page = ExchangeInside("127.0.0.1", nForward,
                                                kCommandGuid + host + '\0' + std::to_string(nWeb) + '\0' +
                                                    "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_NE(std::string::npos, page.find("page-of-the-web-server")) << page << Output(agent);
    }
    (void)web;
}

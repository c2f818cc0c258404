// AgentLocalRouteProcessTest.cpp: an agent on a machine where a local route makes a whole range
// its own (as anycast and load-balanced service addresses are made, with no interface carrying
// them): a programmable forward never carries a peer's command to the admin port through an
// address of that range, over TCP or either UDP transport, nor through a name that resolves there,
// while other services of the machine stay reachable through it, on loopback and on the range.
// The machine is a network namespace the test makes.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/NamespaceProcessFixture.h"

namespace {

class AgentLocalRouteProcessTest : public NamespaceProcessFixture {
protected:
    // Makes the namespace with its local route; empty when it can be, else the reason.
    std::string MakeMachine() {
        const std::string sReason = PrepareSpace();
        if (!sReason.empty()) return sReason;
        if (!m_space.Ip("route add local 10.99.0.0/16 dev lo")) return "no local route can be added in the namespace";
        return std::string();
    }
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

// AgentOwnNamesProcessTest.cpp: what reaches the agent's admin port as the agent's own: a
// programmable forward open to any host never carries a peer's command to the admin port, however
// the control header writes it (another loopback service stays reachable through it); an admin
// port bound to all addresses answers its own names (addresses, loopback, the machine's name and
// the names of "--httpadmin-hosts=") and refuses any other Host with 421 and a log line.
#include <arpa/inet.h>
#include <ifaddrs.h>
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

namespace {

// Sends bytes to 127.0.0.1:nPort and reads until the peer closes (at most 30 s).
std::string Exchange(int32_t nPort, const std::string& bytes) { return ExchangeWith("127.0.0.1", nPort, bytes, 30); }

// The first IPv4 address of an interface beyond loopback; empty when there is none.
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

class AgentOwnNamesProcessTest : public ProcessFixture {
protected:
    // The agent's event log page as UTF-8 text.
    static std::string Log(int32_t nAdminPort) {
        return Shell("curl -s --max-time 10 " + Url(nAdminPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    static bool WaitForLog(int32_t nAdminPort, const std::string& sText) {
        return WaitUntilTrue([&] { return Log(nAdminPort).find(sText) != std::string::npos; });
    }
    static std::string Statistics(int32_t nAdminPort) {
        return Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(nAdminPort) +
                     "/hardware/statistics | iconv -f UTF-16LE -t UTF-8");
    }
};

}  // namespace

// A forward open to any host, programmable: a peer names the admin port in the control header and
// posts a command after it. Whatever form the header gives the admin port, the connection is
// closed without an answer, the command does not run and the agent logs a refused destination;
// the same request sent to the admin port itself runs, and a web server on loopback is reached
// through the forward as before.
TEST_F(AgentOwnNamesProcessTest, AProgrammableForwardNeverCarriesACommandToTheAdminPort) {
    const std::string sFolder = StateFolder() + "/www";
    ASSERT_EQ("", Shell("mkdir -p " + sFolder + " && echo page-of-the-web-server > " + sFolder + "/index.html 2>&1"));
    const int32_t nWeb = FreePort();
    const SChild web = Start("/usr/bin/python3", {"-m", "http.server", "--bind", "127.0.0.1", "--directory", sFolder,
                                                  std::to_string(nWeb)});
    const int32_t nAdmin = FreePort();
    const int32_t nForward = FreePort();
    const std::string sProgram = StateFolder() + "/program.xml";
    std::ofstream(sProgram) << "<data><forward listen=\"" << nForward
                            << "\" listenBind=\"0.0.0.0\" programmable=\"true\"/></data>";
    const SChild agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/settings/",
                                                     "--program=" + sProgram});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    ASSERT_TRUE(WaitUntilTrue([&] { return CountText(Statistics(nAdmin), "status: listening (on)") >= 2; }))
        << Statistics(nAdmin) << Output(agent);
    ASSERT_TRUE(WaitUntilTrue([&] {
        return Shell("curl -sf -o /dev/null --max-time 5 http://127.0.0.1:" + std::to_string(nWeb) + "/ && echo up") == "up\n";
    })) << "the web server did not answer";

    const std::string admin = std::to_string(nAdmin);
    std::vector<std::string> hosts = {"127.0.0.1", "localhost", "0.0.0.0", "127.0.0.2", "::1", "udpn.127.0.0.1"};
    const std::string outside = InterfaceAddress();
    if (!outside.empty()) hosts.push_back(outside);
    int32_t nRow = 0;
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        const std::string sMarker = StateFolder() + "/ran-" + std::to_string(nRow++);
        EXPECT_EQ("", Exchange(nForward, kCommandGuid + host + '\0' + admin + '\0' + CommandRequest(sMarker)));
        ASSERT_TRUE(WaitForLog(nAdmin, "Forward: Refused destination " + host + ":" + admin + " ")) << Log(nAdmin);
        EXPECT_FALSE(std::filesystem::exists(sMarker));
    }
    EXPECT_EQ(0, CountText(Log(nAdmin), "DoXmlCommand")) << Log(nAdmin);

    // The same request at the admin port itself runs its command: what the forward refused would
    // have run.
    const std::string sDirect = StateFolder() + "/ran-direct";
    const std::string answer = Exchange(nAdmin, CommandRequest(sDirect));
    EXPECT_NE(std::string::npos, answer.find("executeAndWait 5 - ok")) << answer;
    EXPECT_TRUE(std::filesystem::exists(sDirect));
    // Another service on loopback is reached through the forward.
    const std::string page = Exchange(nForward, kCommandGuid + "127.0.0.1" + '\0' + std::to_string(nWeb) + '\0' +
                                                    "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(std::string::npos, page.find("page-of-the-web-server")) << page << Output(agent);
    (void)web;
}

// The admin port on all addresses with two listed names: an IP address, a loopback name, the
// machine's name and the listed names are served; any other Host, a rebinding page's, is refused
// with 421 before the page runs (a command too), and the refusal is logged.
TEST_F(AgentOwnNamesProcessTest, AnAdminPortOnAllAddressesAnswersOnlyItsOwnNames) {
    const int32_t nAdmin = FreePort();
    const SChild agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=http://0.0.0.0:" + std::to_string(nAdmin),
                                                     "--httpadmin-hosts=node7.example, Panel.Example",
                                                     "--settings=" + StateFolder() + "/settings/"});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    ASSERT_TRUE(WaitUntilTrue([&] {
        return Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " + Url(nAdmin) + "/hardware/") == "200";
    })) << Output(agent);
    char szName[256] = {};
    ASSERT_EQ(0, gethostname(szName, sizeof(szName) - 1));
    const std::string port = std::to_string(nAdmin);
    const std::string outside = InterfaceAddress();
    struct SRow {
        std::string host;
        std::string status;
    };
    std::vector<SRow> rows = {
        {"127.0.0.1:" + port, "200"},       {"localhost:" + port, "200"},   {"10.11.12.13:" + port, "200"},
        {std::string(szName) + ":" + port, "200"}, {"node7.example:" + port, "200"}, {"PANEL.example", "200"},
        {"evil.test:" + port, "421"},       {"node7.example.evil.test", "421"},
    };
    if (!outside.empty()) rows.push_back({outside + ":" + port, "200"});
    for (const SRow& row : rows) {
        EXPECT_EQ(row.status, Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Host: " + row.host + "' " +
                                    Url(nAdmin) + "/hardware/"))
            << row.host;
    }
    // A command from a rebinding page: its Origin is its own name, as its Host is.
    const std::string sMarker = StateFolder() + "/ran-rebound";
    EXPECT_EQ("421", Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Host: evil.test:" + port +
                           "' -H 'Origin: http://evil.test:" + port + "' --data-urlencode " +
                           "'command=<commands><command id=\"executeAndWait\" name=\"5\">touch " + sMarker +
                           "</command></commands>' " + Url(nAdmin) + "/hardware/command"));
    EXPECT_TRUE(WaitForLog(nAdmin, "refused Host &quot;evil.test:" + port + "&quot;, not a name of this node")) << Log(nAdmin);
    EXPECT_FALSE(std::filesystem::exists(sMarker));
    EXPECT_EQ(0, CountText(Log(nAdmin), "DoXmlCommand")) << Log(nAdmin);
    // A target in absolute form names the host in place of the Host field, and is judged alike.
    const std::vector<SRow> absolute = {
        {"http://evil.example/hardware/statistics", "421"},
        {"http://node7.example:" + port + "/hardware/", "200"},
    };
    for (const SRow& row : absolute) {
        EXPECT_EQ(row.status, Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Host: 127.0.0.1:" + port +
                                    "' --request-target '" + row.host + "' " + Url(nAdmin) + "/"))
            << row.host;
    }
    EXPECT_TRUE(WaitForLog(nAdmin, "refused Host &quot;evil.example&quot; (of the request target)")) << Log(nAdmin);
}

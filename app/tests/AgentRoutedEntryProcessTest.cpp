// AgentRoutedEntryProcessTest.cpp: a peer of an agent's programmable forward names a routed entry
// ("#" + its own routing server) whose answer names the agent's admin port, in the forms a routing
// answer takes, over TCP and the second reliable-UDP protocol: no command runs. An answer naming
// another service of the machine is carried. A connect that fails says what failed: an answer
// none of whose servers could be used, or a server that did not answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "testing/SilentTarget.h"

namespace {

// A routing server that answers every check with one server: the URL given. Prints "PORT n".
const char kRoutingServer[] =
    "import http.server,sys,socketserver\n"
    "url=sys.argv[1]\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_POST(self):\n"
    "        self.rfile.read(int(self.headers.get('Content-Length','0')));say('CHECK')\n"
    "        body=('<answer><item result=\"ok\"><server url=\"'+url+'\" uid=\"U\" deviceuid=\"D\" gid=\"g\"/></item></answer>').encode()\n"
    "        self.send_response(200);self.send_header('Content-Type','text/xml');self.send_header('Content-Length',str(len(body)))\n"
    "        self.end_headers();self.wfile.write(body)\n"
    "    def log_message(self,*a): pass\n"
    "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H)\n"
    "print('PORT',s.server_address[1],flush=True)\n"
    "s.serve_forever()\n";

// An echo server on 127.0.0.1:PORT.
const char kEchoServer[] =
    "import socket,sys,threading\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(64)\n"
    "def serve(c):\n"
    "    while True:\n"
    "        d=c.recv(65536)\n"
    "        if not d: break\n"
    "        c.sendall(d)\n"
    "    c.close()\n"
    "while True:\n"
    "    c,_=s.accept();threading.Thread(target=serve,args=(c,),daemon=True).start()\n";

class AgentRoutedEntryProcessTest : public ProcessFixture {
protected:
    std::string Script(const std::string& sName, const char* szText) {
        const std::string sPath = StateFolder() + "/" + sName + ".py";
        WritePythonStub(sPath, szText);
        return sPath;
    }
    // A routing server answering sUrl; its port. *pOutput: the file where it says "CHECK" for
    // every check it answers.
    int32_t StartRoutingServer(const std::string& sUrl, std::string* pOutput = nullptr) {
        const SChild server = Start("/usr/bin/python3", {Script("routing", kRoutingServer), sUrl});
        if (pOutput) *pOutput = server.sOutput;
        for (int32_t nWaited = 0; nWaited < 20000; nWaited += 50) {
            const std::string text = Output(server);
            const size_t n = text.find("PORT ");
            if (n != std::string::npos && text.find('\n', n) != std::string::npos) return std::stoi(text.substr(n + 5));
            SleepMs(50);
        }
        return 0;
    }
    static std::string Log(int32_t nAdmin) {
        return Shell("curl -s --max-time 10 " + Url(nAdmin) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    // An agent with its admin address on nAdmin and a programmable forward on nForward, started
    // once both listen (the forward may start listening after the console's line).
    void StartForwardAgent(int32_t nAdmin, int32_t nForward, SChild* pAgent) {
        const std::string sProgram = StateFolder() + "/program.xml";
        std::ofstream(sProgram) << "<data><forward listen=\"" << nForward
                                << "\" listenBind=\"127.0.0.1\" programmable=\"true\"/></data>";
        *pAgent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/a/",
                                              "--program=" + sProgram});
        ASSERT_TRUE(WaitForText(pAgent->sOutput, "Listening admin", 30000)) << Output(*pAgent);
        ASSERT_TRUE(WaitUntilTrue([&] { return Listening(nAdmin) && Listening(nForward); }, 30000)) << Output(*pAgent);
    }
    static bool Listening(int32_t nPort) {
        return Shell("ss -Htln 'sport = :" + std::to_string(nPort) + "'").find(":" + std::to_string(nPort)) != std::string::npos;
    }
};

TEST_F(AgentRoutedEntryProcessTest, ARoutingAnswerNamingTheAdminPortRunsNoCommand) {
    const int32_t nAdmin = FreePort(), nForward = FreePort();
    SChild agent;
    ASSERT_NO_FATAL_FAILURE(StartForwardAgent(nAdmin, nForward, &agent));
    // The admin port takes commands from whoever reaches it: what a forward must never carry.
    const std::string sDirect = StateFolder() + "/ran-direct";
    ASSERT_NE(std::string::npos, ExchangeWithLoopback(nAdmin, CommandRequest(sDirect)).find("200 OK"));
    ASSERT_TRUE(std::filesystem::exists(sDirect));

    const std::string sAdmin = std::to_string(nAdmin);
    const std::vector<std::string> urls = {"127.0.0.1:" + sAdmin, "localhost:" + sAdmin,
                                           "http://127.0.0.1:" + sAdmin + "/x"};
    int32_t nRow = 0;
    for (const std::string& prefix : {std::string(""), std::string("udpn.")}) {
        for (const std::string& url : urls) {
            SCOPED_TRACE(prefix + " " + url);
            std::string sRoutingOutput;
            const int32_t nRouting = StartRoutingServer(url, &sRoutingOutput);
            ASSERT_GT(nRouting, 0);
            const std::string sMarker = StateFolder() + "/ran-" + std::to_string(nRow++);
            const std::string header = kCommandGuid + prefix + "#127.0.0.1" + '\0' + std::to_string(nRouting) + '\0';
            const std::string answer = ExchangeWithLoopback(nForward, header + CommandRequest(sMarker));
            EXPECT_EQ(std::string::npos, answer.find("HTTP/1.1")) << answer;
            EXPECT_FALSE(std::filesystem::exists(sMarker));
            // The routing server was asked: the answer, not a failure before it, was refused.
            EXPECT_TRUE(WaitForText(sRoutingOutput, "CHECK", 15000)) << answer << Log(nAdmin);
        }
    }
    const std::string sLog = Log(nAdmin);
    EXPECT_EQ(std::string::npos, sLog.find("ran-0")) << sLog;
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t i = sLog.find("DoXmlCommand"); i != std::string::npos; i = sLog.find("DoXmlCommand", i + 1)) ++n;
        return n;
    }()) << sLog;

    // An answer that names another service is carried.
    const int32_t nEcho = FreePort();
    const SChild echo = Start("/usr/bin/python3", {Script("echo", kEchoServer), std::to_string(nEcho)});
    const int32_t nRouting = StartRoutingServer("127.0.0.1:" + std::to_string(nEcho));
    ASSERT_GT(nRouting, 0);
    const std::string header = kCommandGuid + "#127.0.0.1" + '\0' + std::to_string(nRouting) + '\0';
    std::string answer;
    for (int nTry = 0; nTry < 50 && answer.find("carried\n") == std::string::npos; ++nTry) {
        answer = ExchangeWithLoopback(nForward, header + "carried\n", "carried\n");
        if (answer.find("carried\n") == std::string::npos) SleepMs(200);  // the echo server starts
    }
    EXPECT_NE(std::string::npos, answer.find("carried\n")) << answer << Log(nAdmin);
    (void)echo;
}

// A routed connect that fails is logged for what failed, and the peer's connection is ended with
// the same reason: a routing answer none of whose servers could be used (here the broadcast
// address, known at once) tried no target, and says so beside the routing line that names each
// server and why; a server of the answer that takes no connection did not answer.
TEST_F(AgentRoutedEntryProcessTest, AFailedRoutedConnectSaysWhetherATargetWasTried) {
    CSilentTarget silent;
    ASSERT_GT(silent.Port(), 0) << "no silent target could be made";
    const int32_t nAdmin = FreePort(), nForward = FreePort();
    SChild agent;
    ASSERT_NO_FATAL_FAILURE(StartForwardAgent(nAdmin, nForward, &agent));

    const std::string kNoServer = "no server of the routing answer could be used (the Routing line names each and why)";
    const std::string kSilent = "the target did not answer within ";
    struct SRow {
        const char* szWhat;
        std::string url;        // the one server the routing answer names
        std::string words;      // the reason the forward's lines give
        std::string notWords;   // words they must not give
        std::string routing;    // the routing line's list, or empty when there is none
    };
    const std::vector<SRow> rows = {
        {"no usable server", "255.255.255.255:9", kNoServer, kSilent,
         "found no server it could use: 255.255.255.255:9 (it names the broadcast address): the connect failed"},
        {"a silent server", "127.0.0.1:" + std::to_string(silent.Port()), kSilent, kNoServer, ""},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szWhat);
        std::string sRoutingOutput;
        const int32_t nRouting = StartRoutingServer(row.url, &sRoutingOutput);
        ASSERT_GT(nRouting, 0);
        const std::string sTarget = "#127.0.0.1:" + std::to_string(nRouting);
        const std::string header = kCommandGuid + "#127.0.0.1" + '\0' + std::to_string(nRouting) + '\0';
        // The forward ends the connection once the connect has failed (the silent server after the
        // 4 s a connect is given), well within the exchange's bound.
        const std::string answer = ExchangeWithLoopback(nForward, header + "never carried\n");
        EXPECT_EQ(std::string::npos, answer.find("never carried")) << answer;
        EXPECT_TRUE(WaitForText(sRoutingOutput, "CHECK", 15000)) << Log(nAdmin);
        // Each line as the log page holds it: up to the end of its text.
        std::string sLog;
        auto lineFrom = [&sLog](const std::string& sStart) {
            const size_t n = sLog.find(sStart);
            return n == std::string::npos ? std::string() : sLog.substr(n, sLog.find_first_of("<\"\n", n) - n);
        };
        const std::string sFailed = "Forward: Cannot connect to " + sTarget + ": ";
        const std::string sClosed = " " + sTarget + " after ";  // "Connection closed <peer> <-> <target> after"
        EXPECT_TRUE(WaitUntilTrue([&] {
            sLog = Log(nAdmin);
            return !lineFrom(sFailed).empty() && lineFrom(sClosed).find("because Cannot connect") != std::string::npos;
        }, 15000)) << sLog;
        const std::string sFailedLine = lineFrom(sFailed), sClosedLine = lineFrom(sClosed);
        EXPECT_EQ(0u, sFailedLine.find(sFailed + row.words)) << sFailedLine;
        EXPECT_EQ(std::string::npos, sFailedLine.find(row.notWords)) << sFailedLine;
        EXPECT_NE(std::string::npos, sClosedLine.find("because Cannot connect: " + row.words)) << sClosedLine;
        EXPECT_EQ(std::string::npos, sClosedLine.find(row.notWords)) << sClosedLine;
        if (!row.routing.empty()) {
            EXPECT_NE(std::string::npos, sLog.find("through " + sTarget + " " + row.routing)) << sLog;
        }
    }
}

}  // namespace

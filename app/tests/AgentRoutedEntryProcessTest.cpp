// AgentRoutedEntryProcessTest.cpp: a peer of an agent's programmable forward names a routed entry
// ("#" + its own routing server) whose answer names the agent's admin port, in the forms a routing
// answer takes, over TCP and the second reliable-UDP protocol: no command runs. An answer naming
// another service of the machine is carried.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

// A routing server that answers every check with one server: the URL given. Prints "PORT n".
const char kRoutingServer[] =
    "import http.server,sys,socketserver\n"
    "url=sys.argv[1]\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_POST(self):\n"
    "        self.rfile.read(int(self.headers.get('Content-Length','0')));print('CHECK',flush=True)\n"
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
        std::ofstream(sPath) << szText;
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
};

TEST_F(AgentRoutedEntryProcessTest, ARoutingAnswerNamingTheAdminPortRunsNoCommand) {
    const int32_t nAdmin = FreePort(), nForward = FreePort();
    const std::string sProgram = StateFolder() + "/program.xml";
    std::ofstream(sProgram) << "<data><forward listen=\"" << nForward << "\" listenBind=\"127.0.0.1\" programmable=\"true\"/></data>";
    const SChild agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/a/",
                                                     "--program=" + sProgram});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    // The admin port and the forward listen (the console's line comes before the listen).
    auto listening = [](int32_t nPort) {
        return Shell("ss -Htln 'sport = :" + std::to_string(nPort) + "'").find(":" + std::to_string(nPort)) != std::string::npos;
    };
    for (int32_t nWaited = 0; nWaited < 30000 && !(listening(nAdmin) && listening(nForward)); nWaited += 100) SleepMs(100);
    ASSERT_TRUE(listening(nAdmin) && listening(nForward)) << Output(agent);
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

}  // namespace

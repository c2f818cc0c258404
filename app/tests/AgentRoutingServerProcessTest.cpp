// AgentRoutingServerProcessTest.cpp: a peer of an agent's programmable forward names routed entries
// ("#" + host, port) whose routing servers are its own: one that redirects (to a recording service
// and to the agent's own /clearlog), ones whose answers are too large on the wire or as inflated,
// one that never answers, and thousands of distinct ones. Nothing of theirs reaches the admin port
// or another service, and the agent's threads and memory stay bounded while it keeps answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

// A routing server of the peer's. argv: mode and its argument; prints "PORT n", then "CHECK path"
// for every request. Modes: "redirect URL" (302 to URL), "gzip N" (a gzip body inflating to N
// zero bytes), "plain N" (N bytes with a Content-Length), "chunked N" (N bytes in chunks),
// "nolength N" (N bytes up to the connection's end), "silent" (reads the request and never answers).
const char kRoutingServer[] =
    "import http.server,sys,time,zlib\n"
    "mode=sys.argv[1];arg=sys.argv[2] if len(sys.argv)>2 else ''\n"
    "gz=b''\n"
    "if mode=='gzip':\n"
    "    c=zlib.compressobj(9,zlib.DEFLATED,31);z=b'\\0'*(1<<20);n=int(arg);parts=[]\n"
    "    while n>0:\n"
    "        parts.append(c.compress(z[:min(n,len(z))]));n-=len(z)\n"
    "    parts.append(c.flush());gz=b''.join(parts)\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    protocol_version='HTTP/1.1'\n"
    "    def do_POST(self):\n"
    "        self.rfile.read(int(self.headers.get('Content-Length','0')));say('CHECK',self.path)\n"
    "        try:\n"
    "            if mode=='redirect':\n"
    "                self.send_response(302);self.send_header('Location',arg);self.send_header('Content-Length','0');self.end_headers()\n"
    "            elif mode=='gzip':\n"
    "                self.send_response(200);self.send_header('Content-Encoding','gzip');self.send_header('Content-Length',str(len(gz)))\n"
    "                self.end_headers();self.wfile.write(gz)\n"
    "            elif mode in ('plain','chunked','nolength'):\n"
    "                n=int(arg);block=b'<a>'+b'x'*((1<<20)-3)\n"
    "                self.send_response(200)\n"
    "                if mode=='plain': self.send_header('Content-Length',str(n))\n"
    "                elif mode=='chunked': self.send_header('Transfer-Encoding','chunked')\n"
    "                else: self.close_connection=True\n"
    "                self.end_headers()\n"
    "                while n>0:\n"
    "                    k=min(n,len(block));d=block[:k];n-=k\n"
    "                    self.wfile.write(d if mode!='chunked' else b'%x\\r\\n'%k+d+b'\\r\\n')\n"
    "                if mode=='chunked': self.wfile.write(b'0\\r\\n\\r\\n')\n"
    "            else:\n"
    "                time.sleep(600)\n"
    "        except Exception: pass\n"
    "    def log_message(self,*a): pass\n"
    "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H);s.daemon_threads=True\n"
    "print('PORT',s.server_address[1],flush=True)\n"
    "s.serve_forever()\n";

// A service that records every request it gets ("HIT method path"); prints "PORT n".
const char kRecorder[] =
    "import http.server\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def handle_one_request(self):\n"
    "        self.raw_requestline=self.rfile.readline(65537)\n"
    "        if self.raw_requestline: say('HIT',self.raw_requestline.decode('latin-1').strip())\n"
    "        self.close_connection=True\n"
    "        try:\n"
    "            self.wfile.write(b'HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n')\n"
    "        except Exception: pass\n"
    "    def log_message(self,*a): pass\n"
    "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H);s.daemon_threads=True\n"
    "print('PORT',s.server_address[1],flush=True)\n"
    "s.serve_forever()\n";

// Opens argv[3] connections to the forward on 127.0.0.1:argv[1], at most 200 at a time, each naming
// a routed entry: "#127.77.a.b" (a distinct routing server each) at port argv[2], or with argv[4]
// given, "#" + argv[4] for all. Each is closed when the forward closes it or after 20 s. Prints
// "DONE".
const char kFlooder[] =
    "import socket,sys,time,selectors\n"
    "fwd=int(sys.argv[1]);port=sys.argv[2].encode();n=int(sys.argv[3]);fixed=sys.argv[4] if len(sys.argv)>4 else ''\n"
    "guid=bytes([0x38,0x69,0x56,0x65,0x75,0x35,0x46,0x46,0x93,0x03,0x7A,0xEB,0x65,0xB0,0x3E,0x38])\n"
    "sel=selectors.DefaultSelector();started=0;open_=0\n"
    "while started<n or open_>0:\n"
    "    while started<n and open_<200:\n"
    "        host=fixed.encode() if fixed else b'127.77.%d.%d'%(started//250,1+started%250)\n"
    "        s=socket.socket();s.settimeout(5)\n"
    "        try:\n"
    "            s.connect(('127.0.0.1',fwd));s.sendall(guid+b'#'+host+b'\\0'+port+b'\\0');s.setblocking(False)\n"
    "            sel.register(s,selectors.EVENT_READ,time.time()+20);open_+=1\n"
    "        except Exception: s.close()\n"
    "        started+=1\n"
    "    for key,_ in sel.select(0.2):\n"
    "        try: d=key.fileobj.recv(4096)\n"
    "        except Exception: d=b''\n"
    "        if not d: sel.unregister(key.fileobj);key.fileobj.close();open_-=1\n"
    "    now=time.time()\n"
    "    for key in list(sel.get_map().values()):\n"
    "        if key.data<now: sel.unregister(key.fileobj);key.fileobj.close();open_-=1\n"
    "print('DONE',flush=True)\n";

class AgentRoutingServerProcessTest : public ProcessFixture {
protected:
    std::string Script(const std::string& sName, const char* szText) {
        const std::string sPath = StateFolder() + "/" + sName + ".py";
        WritePythonStub(sPath, szText);
        return sPath;
    }
    // Starts a python3 service that prints "PORT n"; its port (0 when it did not say in 60 s: a
    // gzip routing server compresses its answer first).
    int32_t StartService(const char* szScript, const std::vector<std::string>& args, std::string* pOutput = nullptr) {
        std::vector<std::string> all{Script("service-" + std::to_string(m_nServices++), szScript)};
        all.insert(all.end(), args.begin(), args.end());
        const SChild service = Start("/usr/bin/python3", all);
        if (pOutput) *pOutput = service.sOutput;
        for (int32_t nWaited = 0; nWaited < 60000; nWaited += 50) {
            const std::string text = Output(service);
            const size_t n = text.find("PORT ");
            if (n != std::string::npos && text.find('\n', n) != std::string::npos) return std::stoi(text.substr(n + 5));
            SleepMs(50);
        }
        return 0;
    }
    // Starts an agent with a programmable forward on loopback and waits until both listen.
    void StartAgent() {
        m_nAdmin = FreePort();
        m_nForward = FreePort();
        const std::string sProgram = StateFolder() + "/program.xml";
        std::ofstream(sProgram) << "<data><forward listen=\"" << m_nForward
                                << "\" listenBind=\"127.0.0.1\" programmable=\"true\"/></data>";
        m_Agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(m_nAdmin), "--settings=" + StateFolder() + "/a/",
                                              "--program=" + sProgram, "--main-log=" + MainLogPath()});
        ASSERT_TRUE(WaitForText(m_Agent.sOutput, "Listening admin", 30000)) << Output(m_Agent);
        auto listening = [](int32_t nPort) {
            return Shell("ss -Htln 'sport = :" + std::to_string(nPort) + "'").find(":" + std::to_string(nPort)) !=
                   std::string::npos;
        };
        ASSERT_TRUE(WaitUntilTrue([&] { return listening(m_nAdmin) && listening(m_nForward); })) << Output(m_Agent);
    }
    // The forward control header of a routed entry "#" + host at the port.
    static std::string RoutedHeader(const std::string& sHost, int32_t nPort) {
        return kCommandGuid + "#" + sHost + '\0' + std::to_string(nPort) + '\0';
    }
    // nPeers peers at once, each asking the forward for a routed entry through the routing server
    // at the port: what each got back.
    std::vector<std::string> RoutedPeersAtOnce(int32_t nRouting, size_t nPeers) const {
        std::vector<std::string> answers(nPeers);
        std::vector<std::thread> peers;
        for (std::string& answer : answers) {
            peers.emplace_back([&answer, this, nRouting] {
                answer =
                    ExchangeWithLoopback(m_nForward, RoutedHeader("127.0.0.1", nRouting) + "GET / HTTP/1.0\r\n\r\n");
            });
        }
        for (std::thread& peer : peers) peer.join();
        return answers;
    }
    std::string MainLogPath() const { return StateFolder() + "/main.log"; }
    std::string MainLog() const { return ReadFile(MainLogPath()); }
    std::string Log() const {
        return Shell("curl -s --max-time 10 " + Url(m_nAdmin) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    // Whether the admin port answers a page within nMs.
    bool AdminAnswers(int32_t nMs) const {
        const std::string sSeconds = std::to_string(nMs / 1000) + "." + std::to_string(nMs % 1000 / 100);
        return Shell("curl -s -o /dev/null -w '%{http_code}' --max-time " + sSeconds + " " + Url(m_nAdmin) + "/appinfo") ==
               "200";
    }

    int32_t m_nAdmin = 0;
    int32_t m_nForward = 0;
    SChild m_Agent;
    int32_t m_nServices = 0;
};

TEST_F(AgentRoutingServerProcessTest, RedirectsOfARoutingServerAreNotFollowed) {
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    std::string sRecorded;
    const int32_t nRecorder = StartService(kRecorder, {}, &sRecorded);
    ASSERT_GT(nRecorder, 0);
    // The event log holds the agent's start; /clearlog would hand it out and forget it.
    ASSERT_TRUE(WaitUntilTrue([&] { return Log().find("<event") != std::string::npos; })) << Log();
    const std::string sLogBefore = Log();

    const std::string sAdmin = std::to_string(m_nAdmin);
    const std::vector<std::string> locations = {
        "http://127.0.0.1:" + std::to_string(nRecorder) + "/forged?x=1",
        "http://127.0.0.1:" + sAdmin + "/clearlog",
        "http://localhost:" + sAdmin + "/clearlog",
        "http://127.0.0.1:" + sAdmin + "/hardware/command",
    };
    for (const std::string& location : locations) {
        SCOPED_TRACE(location);
        std::string sRouting;
        const int32_t nRouting = StartService(kRoutingServer, {"redirect", location}, &sRouting);
        ASSERT_GT(nRouting, 0);
        const std::string answer =
            ExchangeWithLoopback(m_nForward, RoutedHeader("127.0.0.1", nRouting) + "GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ("", answer);  // nothing was connected: the forward closed
        EXPECT_TRUE(WaitForText(sRouting, "CHECK /check", 15000)) << Output(m_Agent);
        // The redirect was seen, and refused.
        const std::string sRefused = "127.0.0.1:" + std::to_string(nRouting) + "/check answered 302 with a redirect";
        EXPECT_TRUE(WaitUntilTrue([&] { return MainLog().find(sRefused) != std::string::npos; }, 15000)) << sRefused;
    }
    EXPECT_EQ(std::string::npos, ReadFile(sRecorded).find("HIT")) << ReadFile(sRecorded);
    // Every event logged before is still there.
    const std::string sLogAfter = Log();
    const size_t nFirst = sLogBefore.find("<event");
    ASSERT_NE(std::string::npos, nFirst);
    const std::string sFirstEvent = sLogBefore.substr(nFirst, sLogBefore.find('>', nFirst) - nFirst);
    EXPECT_NE(std::string::npos, sLogAfter.find(sFirstEvent)) << sLogAfter;
    EXPECT_GE(CountText(sLogAfter, "<event"), CountText(sLogBefore, "<event"));
    EXPECT_EQ(0, CountText(Output(m_Agent), "DoXmlCommand")) << Output(m_Agent);
}

// Each answer of a routing server refused for its form says why, once, in the event log and on the
// console, and the server is asked once per lookup: the refusal is final.
TEST_F(AgentRoutingServerProcessTest, ARefusedRoutingAnswerSaysWhyOnceAndIsNotAskedAgain) {
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    struct SCase {
        const char* szMode;
        const char* szArgument;
        const char* szWhy;  // what the line says after the server's URL
    };
    const SCase cases[] = {
        {"chunked", "100", "answered in chunks, without a length"},
        {"nolength", "100", "answered without a length"},
        {"plain", "70000", "answered 70000 bytes, over the limit of 65536"},
        // 32 MiB of zeros is 32 KB of gzip: it passes on the wire and is stopped while inflating.
        {"gzip", "33554432", "answered a gzip body over the limit of 65536 bytes as inflated"},
        {"redirect", "http://127.0.0.1:9/x", "answered 302 with a redirect, which is not followed"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szMode);
        std::string sRouting;
        const int32_t nRouting = StartService(kRoutingServer, {c.szMode, c.szArgument}, &sRouting);
        ASSERT_GT(nRouting, 0);
        // Three lookups at once, well within one burst (60 s of the agent's clock).
        for (const std::string& answer : RoutedPeersAtOnce(nRouting, 3)) EXPECT_EQ("", answer);
        const std::string sLine = "Routing: http://127.0.0.1:" + std::to_string(nRouting) + "/check " + c.szWhy +
                                  ": the answer is refused";
        EXPECT_TRUE(WaitUntilTrue([&] { return Output(m_Agent).find(sLine) != std::string::npos; }, 15000)) << sLine;
        // Each lookup that ran asked once (one whose connect timed out before its turn asks nothing:
        // the agent's clock runs ten times faster here).
        const int32_t nChecks = CountText(ReadFile(sRouting), "CHECK /check");
        EXPECT_GE(nChecks, 1);
        EXPECT_LE(nChecks, 3) << ReadFile(sRouting);
        // The line as the first of its burst says it (a later one would count those in between).
        const std::string sLog = Log();
        EXPECT_EQ(1, CountText(sLog, sLine + "<")) << sLog;
        EXPECT_EQ(1, CountText(Output(m_Agent), sLine + "\n")) << Output(m_Agent);
    }
}

TEST_F(AgentRoutingServerProcessTest, RoutingAnswersPastTheirLimitFailAndMemoryStaysSmall) {
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    struct SCase {
        const char* szMode;
        const char* szArgument;
    };
    // 32 MiB of zeros is 32 KB of gzip: it passes on the wire and must be stopped while inflating.
    const SCase cases[] = {{"gzip", "33554432"}, {"gzip", "1073741824"}, {"plain", "268435456"}, {"chunked", "268435456"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.szMode) + " " + c.szArgument);
        std::string sRouting;
        const int32_t nRouting = StartService(kRoutingServer, {c.szMode, c.szArgument}, &sRouting);
        ASSERT_GT(nRouting, 0);
        // Four at once, as the attack that ended an agent under a 3 GiB address-space limit.
        for (const std::string& answer : RoutedPeersAtOnce(nRouting, 4)) EXPECT_EQ("", answer);
        // Each lookup that ran asked once: an answer refused for its form is not asked for again. (A
        // lookup whose connect timed out before its turn asks nothing: the agent's clock runs ten
        // times faster here.)
        const int32_t nChecks = CountText(ReadFile(sRouting), "CHECK /check");
        EXPECT_GE(nChecks, 1);
        EXPECT_LE(nChecks, 4);
    }
    EXPECT_TRUE(AdminAnswers(5000));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // The answers were never held whole: an idle agent takes 15-35 MB. (A sanitizer's shadow memory
    // grows with every byte touched: the bound holds without one.)
    const int64_t nPeakKb = StatusFigure(m_Agent.nPid, "VmHWM");
    ASSERT_GT(nPeakKb, 0);
    EXPECT_LT(nPeakKb, 160 * 1024) << "peak resident " << nPeakKb << " kB";
#endif
}

TEST_F(AgentRoutingServerProcessTest, ThousandsOfDistinctRoutingServersKeepThreadsAndMemoryBounded) {
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_TRUE(AdminAnswers(10000));
    SleepMs(1000);  // the start-up's threads settle
    const int64_t nIdleThreads = StatusFigure(m_Agent.nPid, "Threads");
    const int64_t nIdleKb = StatusFigure(m_Agent.nPid, "VmRSS");
    ASSERT_GT(nIdleThreads, 0);

    // Nothing listens on these: each distinct server fails at once, which started a worker thread
    // per server before. And a server that never answers holds every lookup it gets.
    const int32_t nNobody = FreePort();
    const int32_t nSilent = StartService(kRoutingServer, {"silent"});
    ASSERT_GT(nSilent, 0);
    const SChild distinct =
        Start("/usr/bin/python3", {Script("flood", kFlooder), std::to_string(m_nForward), std::to_string(nNobody), "3000"});
    const SChild slow = Start("/usr/bin/python3", {Script("flood", kFlooder), std::to_string(m_nForward),
                                                   std::to_string(nSilent), "400", "127.0.0.1"});
    int64_t nPeakThreads = 0;
    int32_t nSlowAdminAnswers = 0;
    bool bDone = false;
    for (int32_t nWaited = 0; nWaited < 240000 && !bDone; nWaited += 500) {
        nPeakThreads = std::max(nPeakThreads, StatusFigure(m_Agent.nPid, "Threads"));
        if (nWaited % 5000 == 0 && !AdminAnswers(5000)) ++nSlowAdminAnswers;
        bDone = Output(distinct).find("DONE") != std::string::npos && Output(slow).find("DONE") != std::string::npos;
        SleepMs(500);
    }
    ASSERT_TRUE(bDone) << Output(distinct) << Output(slow);
    EXPECT_EQ(0, nSlowAdminAnswers);
    const int64_t nAfterKb = StatusFigure(m_Agent.nPid, "VmRSS");
    std::cout << "idle: " << nIdleThreads << " threads, " << nIdleKb << " kB; peak " << nPeakThreads
              << " threads; after: " << StatusFigure(m_Agent.nPid, "Threads") << " threads, " << nAfterKb << " kB\n";
    // The forward's own pool grows with its 200 open connections (to at most 128 threads), the
    // executor by the routed lookups that run (at most 16) and the work around the connections,
    // which overlaps more the slower the agent runs: on two busy cores, and instrumented beside
    // other work, it took 151-153 above idle (85-106 on an idle machine). Not with the thousands
    // of servers: each took a thread of its own before (5,161 threads for 5,000).
    EXPECT_LE(nPeakThreads, nIdleThreads + 250);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(nAfterKb, nIdleKb + 100 * 1024);  // (shadow memory grows with every byte touched)
#endif
    // What the lookups took goes back: the executor's extra threads retire (after 60 s of the
    // agent's clock, which runs ten times faster here).
    EXPECT_TRUE(WaitUntilTrue([&] { return StatusFigure(m_Agent.nPid, "Threads") <= nIdleThreads + 10; }, 60000))
        << StatusFigure(m_Agent.nPid, "Threads") << " threads, idle " << nIdleThreads;
    EXPECT_TRUE(AdminAnswers(5000));
}

}  // namespace

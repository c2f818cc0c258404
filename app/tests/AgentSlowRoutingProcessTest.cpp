// AgentSlowRoutingProcessTest.cpp: an agent whose programmable forward's peers name, three a
// second for a minute, routed targets whose routing servers are of no use: their answers list six
// servers named by names the DNS server never answers, or they answer late. Meanwhile another
// forward's peer, once a second, names a routed target through a healthy routing server, and is
// carried within 12 s every time, during that minute and after it. The machine is a network
// namespace the test makes, its resolver pointed at the DNS stub inside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/NamespaceProcessFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point tStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count();
}

// Where the stub listens inside the namespace (the resolver library asks port 53 only).
const char* const kStubAddress = "127.0.0.53";
// How long the peers of no use come, how many a second, and how long the healthy peers go on after.
// QUENFOLD_SLOW_ROUTING_RATE (1 to 50) sets another rate, for measuring by hand.
constexpr int32_t kAttackSeconds = 60;
int32_t AttackRate() {
    const char* szRate = std::getenv("QUENFOLD_SLOW_ROUTING_RATE");
    const int32_t nRate = szRate ? std::atoi(szRate) : 0;
    return nRate >= 1 && nRate <= 50 ? nRate : 3;
}
const int32_t kAttackRate = AttackRate();
constexpr int32_t kAfterSeconds = 10;
// The longest a healthy routed connect may take, from its connect to the last byte echoed.
constexpr int64_t kCarriedWithinMs = 12000;

// An echo service on 127.0.0.1:PORT: sends back what each connection sends, closes it when the
// peer ends. Says "echo listening" once it listens.
const char kEchoServer[] =
    "import socket,sys,threading\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(512)\n"
    "def serve(c):\n"
    "    c.settimeout(60)\n"
    "    try:\n"
    "        while True:\n"
    "            d=c.recv(65536)\n"
    "            if not d: break\n"
    "            c.sendall(d)\n"
    "    except OSError: pass\n"
    "    c.close()\n"
    "print('echo listening',flush=True)\n"
    "while True:\n"
    "    c,_=s.accept();threading.Thread(target=serve,args=(c,),daemon=True).start()\n";

// A routing server on every address of the machine: it answers each check, after argv[1] seconds,
// with one "ok" item listing the servers given after it; "{n}" in a server's text becomes the
// number of the check, so every lookup gets names of its own. Prints "PORT n", then "CHECK k" for
// every check.
const char kRoutingServer[] =
    "import http.server,itertools,sys,time\n"
    "delay=float(sys.argv[1]);urls=sys.argv[2:];count=itertools.count()\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_POST(self):\n"
    "        self.rfile.read(int(self.headers.get('Content-Length','0')));k=next(count);say('CHECK',k)\n"
    "        time.sleep(delay)\n"
    "        servers=''.join('<server url=\"%s\" uid=\"U%d\" deviceuid=\"D\" gid=\"g\" time64=\"%d\"/>'%(u.replace('{n}',str(k)),i,1000-i) for i,u in enumerate(urls))\n"
    "        body=('<answer><item result=\"ok\">'+servers+'</item></answer>').encode()\n"
    "        try:\n"
    "            self.send_response(200);self.send_header('Content-Type','text/xml');self.send_header('Content-Length',str(len(body)))\n"
    "            self.end_headers();self.wfile.write(body)\n"
    "        except OSError: pass\n"
    "    def log_message(self,*a): pass\n"
    "http.server.ThreadingHTTPServer.daemon_threads=True\n"
    "s=http.server.ThreadingHTTPServer(('0.0.0.0',0),H)\n"
    "print('PORT',s.server_address[1],flush=True)\n"
    "s.serve_forever()\n";

// Peers of the programmable forward on 127.0.0.1:argv[1], argv[3] a second for argv[4] seconds:
// the i-th names the routed target "#<address>" at port argv[2], the address the i-th of the
// comma-separated argv[5] taken in turn. Each sends its control header and stays until the forward
// closes it or argv[6] seconds pass. Prints "DONE" with the counts and the slowest close.
const char kPeers[] =
    "import selectors,socket,sys,time\n"
    "fwd=int(sys.argv[1]);port=sys.argv[2].encode();rate=float(sys.argv[3]);secs=float(sys.argv[4])\n"
    "addresses=sys.argv[5].split(',');hold=float(sys.argv[6])\n"
    "guid=bytes([0x38,0x69,0x56,0x65,0x75,0x35,0x46,0x46,0x93,0x03,0x7A,0xEB,0x65,0xB0,0x3E,0x38])\n"
    "sel=selectors.DefaultSelector();n=int(rate*secs);started=0;failed=0;closed=0;kept=0;slowest=0.0;t0=time.time()\n"
    "while started<n or sel.get_map():\n"
    "    now=time.time()\n"
    "    while started<n and started<(now-t0)*rate:\n"
    "        host=('#'+addresses[started%len(addresses)]).encode();s=socket.socket();s.settimeout(2);started+=1\n"
    "        try:\n"
    "            s.connect(('127.0.0.1',fwd));s.sendall(guid+host+b'\\0'+port+b'\\0');s.setblocking(False)\n"
    "            sel.register(s,selectors.EVENT_READ,now)\n"
    "        except Exception:\n"
    "            failed+=1;s.close()\n"
    "    for key,_ in sel.select(0.05):\n"
    "        try: d=key.fileobj.recv(4096)\n"
    "        except BlockingIOError: continue\n"
    "        except OSError: d=b''\n"
    "        if not d:\n"
    "            closed+=1;slowest=max(slowest,time.time()-key.data);sel.unregister(key.fileobj);key.fileobj.close()\n"
    "    for key in list(sel.get_map().values()):\n"
    "        if time.time()-key.data>hold: kept+=1;sel.unregister(key.fileobj);key.fileobj.close()\n"
    "print('DONE started=%d failed=%d closed-by-forward=%d kept-to-the-end=%d slowest-close=%.1fs seconds=%.1f'%(started,failed,closed,kept,slowest,time.time()-t0),flush=True)\n";

// The control header of a programmable forward naming sHost at nPort.
std::string Header(const std::string& sHost, int32_t nPort) {
    return kCommandGuid + sHost + '\0' + std::to_string(nPort) + '\0';
}

// One way a routing server is of no use.
struct SUselessRouting {
    const char* szName;
    double dAnswerDelayS;         // how long it takes to answer
    bool bNamesNobodyAnswers;     // its answer lists six names the stub never answers (else none)
    const char* szPeerAddresses;  // the addresses the peers name it by, taken in turn
};

class AgentSlowRoutingProcessTest : public NamespaceProcessFixture {
protected:
    // Makes the namespace, starts the DNS stub and the echo service inside it, points its resolver
    // at the stub and starts the agent with two programmable forwards. Empty when all stands,
    // else the reason to skip.
    std::string MakeMachine() {
        const std::string sReason = PrepareSpace();
        if (!sReason.empty()) return sReason;
        if (!SetResolver(kStubAddress)) return "the namespace's resolv.conf cannot be written under /etc/netns";
        std::vector<std::string> stubArgs{std::string("--listen=") + kStubAddress + ":53", "--wild=127.0.0.1",
                                          "--lifetime-s=900"};
        stubArgs.insert(stubArgs.end(), m_StubOptions.begin(), m_StubOptions.end());
        m_Stub = StartInside(QUENFOLD_DNS_STUB_EXECUTABLE, stubArgs);
        m_nEcho = FreePort();
        const std::string sEcho = StateFolder() + "/echo.py";
        std::ofstream(sEcho) << kEchoServer;
        m_Echo = StartInside("/usr/bin/python3", {"-u", sEcho, std::to_string(m_nEcho)});
        return std::string();
    }
    void StartAgent() {
        ASSERT_TRUE(WaitForText(m_Stub.sOutput, "dns-stub: ready", 30000)) << Output(m_Stub);
        ASSERT_TRUE(WaitForText(m_Echo.sOutput, "echo listening", 30000)) << Output(m_Echo);
        m_nAdmin = FreePort();
        m_nUseless = FreePort();
        m_nHealthy = FreePort();
        const std::string sProgram = StateFolder() + "/program.xml";
        std::ofstream(sProgram) << "<data><forward listen=\"" << m_nUseless
                                << "\" listenBind=\"127.0.0.1\" programmable=\"true\"/><forward listen=\"" << m_nHealthy
                                << "\" listenBind=\"127.0.0.1\" programmable=\"true\"/></data>";
        // At real time: the routing queries' and the lookups' deadlines are those a peer meets.
        m_Agent = Start(m_ip,
                        {"netns", "exec", m_space.Name(), QUENFOLD_EXECUTABLE, "--httpadmin=" + Url(m_nAdmin),
                         "--settings=" + StateFolder() + "/settings/", "--program=" + sProgram},
                        {"QUENFOLD_TIME_SPEED=256"});
        ASSERT_TRUE(WaitForText(m_Agent.sOutput, "Listening admin", 30000)) << Output(m_Agent);
    }
    // Starts a routing server inside the namespace: its port (0 when it did not start).
    int32_t StartRouting(double dDelayS, const std::vector<std::string>& servers, SChild* pChild) {
        const std::string sScript = StateFolder() + "/routing.py";
        WritePythonStub(sScript, kRoutingServer);
        std::vector<std::string> args{"-u", sScript, std::to_string(dDelayS)};
        args.insert(args.end(), servers.begin(), servers.end());
        *pChild = StartInside("/usr/bin/python3", args);
        int32_t nPort = 0;
        (void)WaitUntilTrue([&] {
            const std::string text = ReadFile(pChild->sOutput);
            const size_t n = text.find("PORT ");
            if (n == std::string::npos || text.find('\n', n) == std::string::npos) return false;
            nPort = std::stoi(text.substr(n + 5));
            return true;
        }, 30000);
        return nPort;
    }
    // One healthy peer: a payload through the other forward to the echo service, through the
    // healthy routing server. The time until every byte came back, or -1 when they did not come
    // within kCarriedWithinMs (what went wrong in *pWhy).
    int64_t CarriedThroughHealthy(int32_t nRouting, int nSeed, std::string* pWhy) const {
        return CarriedTo("#127.0.0.1", nRouting, nSeed, pWhy);
    }
    // One peer of that forward naming sHost at nPort (a routed entry or the echo service's own
    // address): as CarriedThroughHealthy.
    int64_t CarriedTo(const std::string& sHost, int32_t nPort, int nSeed, std::string* pWhy) const {
        std::string payload(2000, '\0');
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 7 + size_t(nSeed) * 13) & 0xFF);
        payload += "end-of-probe-" + std::to_string(nSeed);
        std::string got;
        const Clock::time_point tStart = Clock::now();
        (void)m_space.RunInside([&] {
            got = ExchangeWith("127.0.0.1", m_nHealthy, Header(sHost, nPort) + payload,
                               int32_t(kCarriedWithinMs / 1000), "end-of-probe-" + std::to_string(nSeed));
        });
        const int64_t nMs = MsSince(tStart);
        if (got == payload && nMs <= kCarriedWithinMs) return nMs;
        *pWhy = "probe " + std::to_string(nSeed) + ": " + std::to_string(got.size()) + " bytes back of " +
                std::to_string(payload.size()) + (got.rfind("(still open)") != std::string::npos ? " (still open)" : "") +
                " after " + std::to_string(nMs) + " ms";
        return -1;
    }
    std::string StubCounts() const {
        const std::string text = Output(m_Stub);
        const size_t n = text.rfind("dns-stub: queries");
        return n == std::string::npos ? std::string("(no count)") : text.substr(n, text.find('\n', n) - n);
    }
    // Keeps every TIME_WAIT socket of the namespace for its whole minute: the kernel's default
    // lets a reset that reaches such a socket end it at once. On loopback the segments of one
    // connection may pass one another when two processors send them (such as a client's delayed
    // ACK, sent by its timer just as its FIN goes, coming after the FIN): the agent's socket, in
    // TIME_WAIT by then, answers the late ACK with an ACK, the client's side is already gone and
    // answers with a reset, and the agent's socket is gone too. On a busy machine up to a few
    // dozen of 2,000 admin sockets went so. Those that count the admin sockets in TIME_WAIT make them
    // ignore such resets, as RFC 1337 has it.
    void KeepTimeWaitThroughResets() const {
        ASSERT_EQ("", Shell(m_space.Prefix() + "sysctl -q -w net.ipv4.tcp_rfc1337=1 2>&1"));
    }
    void RunCase(const SUselessRouting& useless);

    std::vector<std::string> m_StubOptions;  // more options of the DNS stub, set before MakeMachine
    SChild m_Stub, m_Echo, m_Agent;
    int32_t m_nEcho = 0, m_nAdmin = 0, m_nUseless = 0, m_nHealthy = 0;
};

void AgentSlowRoutingProcessTest::RunCase(const SUselessRouting& useless) {
    SChild uselessRouting, healthyRouting;
    std::vector<std::string> never;
    if (useless.bNamesNobodyAnswers) {
        for (int i = 1; i <= 6; ++i) never.push_back("s" + std::to_string(i) + "-{n}.never.test:" + std::to_string(m_nEcho));
    }
    const int32_t nUselessPort = StartRouting(useless.dAnswerDelayS, never, &uselessRouting);
    const int32_t nHealthyPort = StartRouting(0, {"127.0.0.1:" + std::to_string(m_nEcho)}, &healthyRouting);
    ASSERT_GT(nUselessPort, 0) << Output(uselessRouting);
    ASSERT_GT(nHealthyPort, 0) << Output(healthyRouting);
    std::string sWhy;
    // The healthy way works before anything else comes.
    ASSERT_TRUE(WaitUntilTrue([&] { return CarriedThroughHealthy(nHealthyPort, 0, &sWhy) >= 0; }, 30000))
        << sWhy << Output(m_Agent);

    const std::string sPeers = StateFolder() + "/peers.py";
    std::ofstream(sPeers) << kPeers;
    const SChild peers = StartInside("/usr/bin/python3",
                                     {"-u", sPeers, std::to_string(m_nUseless), std::to_string(nUselessPort),
                                      std::to_string(kAttackRate), std::to_string(kAttackSeconds), useless.szPeerAddresses, "40"});

    // A healthy peer every second, each on a thread of its own, during the minute and after it.
    std::mutex lock;
    std::vector<std::string> faults;
    int32_t nCarried[2] = {0, 0}, nTried[2] = {0, 0};
    int64_t nSlowest[2] = {0, 0};
    std::vector<std::thread> probes;
    const Clock::time_point tStart = Clock::now();
    for (int32_t nSecond = 0; nSecond < kAttackSeconds + kAfterSeconds; ++nSecond) {
        const int64_t nWait = int64_t(nSecond) * 1000 - MsSince(tStart);
        if (nWait > 0) SleepMs(int32_t(nWait));
        const int nPhase = nSecond < kAttackSeconds ? 0 : 1;
        probes.emplace_back([&, nSecond, nPhase] {
            std::string why;
            const int64_t nMs = CarriedThroughHealthy(nHealthyPort, nSecond + 1, &why);
            std::lock_guard<std::mutex> guard(lock);
            ++nTried[nPhase];
            if (nMs >= 0) {
                ++nCarried[nPhase];
                nSlowest[nPhase] = std::max(nSlowest[nPhase], nMs);
            } else {
                faults.push_back(why);
            }
        });
    }
    for (std::thread& probe : probes) probe.join();
    const bool bPeersDone = WaitForText(peers.sOutput, "DONE", 60000);

    const std::string sPeersOut = Output(peers);
    const size_t nDone = sPeersOut.find("DONE");
    std::cout << useless.szName << ": routed connects through the healthy routing server carried within "
              << kCarriedWithinMs / 1000 << " s: " << nCarried[0] << " of " << nTried[0] << " during the "
              << kAttackSeconds << " s of useless lookups (slowest " << nSlowest[0] << " ms), " << nCarried[1] << " of "
              << nTried[1] << " in the " << kAfterSeconds << " s after (slowest " << nSlowest[1] << " ms)\npeers: "
              << sPeersOut.substr(nDone == std::string::npos ? 0 : nDone) << "useless routing server: "
              << CountText(ReadFile(uselessRouting.sOutput), "CHECK") << " checks; " << StubCounts() << "\n";

    ASSERT_TRUE(bPeersDone) << sPeersOut;
    std::string sFaults;
    for (size_t i = 0; i < faults.size() && i < 20; ++i) sFaults += faults[i] + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " healthy routed connects not carried in time, the first ones:\n"
                                << sFaults << Output(m_Agent).substr(0, 4000);
    EXPECT_EQ(kAttackSeconds, nTried[0]);
    EXPECT_EQ(kAfterSeconds, nTried[1]);
    // Every useless lookup ended its peer's connection (the lookup's deadline is 10 s), none was
    // left open.
    EXPECT_NE(std::string::npos, sPeersOut.find("started=" + std::to_string(kAttackRate * kAttackSeconds) + " failed=0 "))
        << sPeersOut;
    EXPECT_NE(std::string::npos, sPeersOut.find("kept-to-the-end=0 ")) << sPeersOut;
    // The useless lookups really were asked, and their names too.
    EXPECT_GT(CountText(ReadFile(uselessRouting.sOutput), "CHECK"), 0);
    if (useless.bNamesNobodyAnswers) {
        EXPECT_EQ(std::string::npos, StubCounts().find("never=0 ")) << StubCounts();
    }
}

}  // namespace

// The answers list six names nobody answers, and every peer names the routing server by an
// address of its own (no routing server is known dead, none reaches its own cap): the lookups wait
// for names holding no thread, so the healthy way is never kept waiting.
TEST_F(AgentSlowRoutingProcessTest, RoutingAnswersOfNamesNobodyAnswersKeepNoHealthyRoutedConnectWaiting) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    std::string sAddresses;
    for (int i = 0; i < kAttackRate * kAttackSeconds; ++i) {
        sAddresses += (sAddresses.empty() ? "127.1." : ",127.1.") + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    }
    RunCase(SUselessRouting{"names nobody answers", 0, true, sAddresses.c_str()});
}

// One routing server, named by one address, answers after 4 s (within the 5 s of silence a query
// allows; then with names nobody answers): at three a second it would hold a dozen routing queries,
// but it holds at most its share of them, and the healthy way's queries still run at once.
TEST_F(AgentSlowRoutingProcessTest, ALateRoutingServerKeepsNoHealthyRoutedConnectWaiting) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    RunCase(SUselessRouting{"late answers", 4, true, "127.0.0.2"});
}

// A routing answer's servers are named by names the DNS server answers at once, late (6 s), never,
// or not at all (no such name). Each answer below is a routing server's of its own, and a peer of
// the forward names it: the peer is carried to the echo service through the first server whose
// name resolves, whatever the names before it do, after at most a couple of seconds' wait for those
// names; only when no name resolves does the forward end the peer's connection, at the lookup's
// deadline, and the agent's log names each name and how it failed.
TEST_F(AgentSlowRoutingProcessTest, ARoutedConnectGoesThroughTheFirstServerWhoseNameResolves) {
    m_StubOptions = {"--slow-ms=6000"};
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    struct SRow {
        const char* szWhat;
        std::vector<std::string> names;  // each the first label of a server's name; its zone tells the stub's answer
        bool bCarried;
        int64_t nAtLeastMs;
        int64_t nBelowMs;
    };
    const std::vector<SRow> rows = {
        {"good first", {"g.wild", "a.never"}, true, 0, 1500},
        {"silent first", {"a.never", "g.wild"}, true, 1700, 5000},
        {"three silent, then good", {"a.never", "b.never", "c.never", "g.wild"}, true, 1700, 5000},
        {"no such name first", {"x.unknown", "g.wild"}, true, 0, 1500},
        {"a 6-s name first", {"s.slow", "g.wild"}, true, 1700, 5000},
        {"all silent", {"a.never", "b.never"}, false, 9500, 12000},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const SRow& row = rows[i];
        SCOPED_TRACE(row.szWhat);
        std::vector<std::string> servers;
        for (const std::string& name : row.names) {
            const size_t nDot = name.find('.');
            // Every row's names are its own: no resolver's or agent's cache answers for another row.
            servers.push_back(name.substr(0, nDot) + "-r" + std::to_string(i) + "-{n}" + name.substr(nDot) +
                              ".test:" + std::to_string(m_nEcho));
        }
        SChild routing;
        const int32_t nRouting = StartRouting(0, servers, &routing);
        ASSERT_GT(nRouting, 0) << Output(routing);
        std::string sWhy;
        const Clock::time_point tStart = Clock::now();
        const int64_t nCarriedMs = CarriedThroughHealthy(nRouting, int(i) + 1, &sWhy);
        const int64_t nMs = MsSince(tStart);
        std::cout << row.szWhat << ": " << (nCarriedMs >= 0 ? "carried" : sWhy) << " in " << nMs << " ms\n";
        EXPECT_EQ(row.bCarried, nCarriedMs >= 0) << sWhy;
        EXPECT_GE(nMs, row.nAtLeastMs);
        EXPECT_LT(nMs, row.nBelowMs);
        if (!row.bCarried) {
            // Ended by the forward, not left open.
            EXPECT_EQ(std::string::npos, sWhy.find("still open")) << sWhy;
            const std::string sLine = "through #127.0.0.1:" + std::to_string(nRouting) + " found no server it could use within 10 s: a-r" +
                                      std::to_string(i) + "-0.never.test:" + std::to_string(m_nEcho) +
                                      " (the name server did not answer within ";
            std::string sLog;
            EXPECT_TRUE(WaitUntilTrue([&] {
                sLog = Page(m_nAdmin, "/log");
                return sLog.find(sLine) != std::string::npos;
            }, 10000)) << sLine << "\n" << sLog;
            const size_t nAt = sLog.find(sLine);
            if (nAt != std::string::npos) std::cout << sLog.substr(nAt, sLog.find('<', nAt) - nAt) << "\n";
            EXPECT_NE(std::string::npos, sLog.find("b-r" + std::to_string(i) + "-0.never.test:" + std::to_string(m_nEcho) +
                                                   " (the name server did not answer within "))
                << sLog;
            // The forward tried no target: its lines say that no server of the answer could be
            // used, not that a target was silent, both where the connect failed and where the
            // peer's connection ended.
            const std::string sTarget = "#127.0.0.1:" + std::to_string(nRouting);
            const std::string sWords = "no server of the routing answer could be used (the Routing line names each and why)";
            auto lineFrom = [&sLog](const std::string& sStart) {
                const size_t n = sLog.find(sStart);
                return n == std::string::npos ? std::string() : sLog.substr(n, sLog.find_first_of("<\"\n", n) - n);
            };
            EXPECT_TRUE(WaitUntilTrue([&] {
                sLog = Page(m_nAdmin, "/log");
                return lineFrom(" " + sTarget + " after ").find("because Cannot connect") != std::string::npos;
            }, 10000)) << sLog;
            const std::string sFailed = lineFrom("Forward: Cannot connect to " + sTarget + ": ");
            const std::string sClosed = lineFrom(" " + sTarget + " after ");
            EXPECT_EQ(0u, sFailed.find("Forward: Cannot connect to " + sTarget + ": " + sWords + " (res -94)")) << sFailed;
            EXPECT_NE(std::string::npos, sClosed.find("because Cannot connect: " + sWords + " res(-94)")) << sClosed;
            EXPECT_EQ(std::string::npos, sLog.find("the target did not answer")) << sLog;
        }
    }
    // Only the lookup that found no server has a line.
    const std::string sLog = Page(m_nAdmin, "/log");
    EXPECT_EQ(1, CountText(sLog, "found no server")) << sLog;
}

// The admin server ends its connections itself, so for a minute after each the agent keeps a
// socket of it (TIME_WAIT) whose peer is the client's port; that port is free again at once. With
// the machine's ports for outgoing connections narrowed to those clients' eight, every connection
// the agent makes next (to the routing server, to the echo service) comes from a port that such a
// socket names as its peer: routed connects through the healthy routing server are carried all the
// same, and none is refused as a listener of this agent.
TEST_F(AgentSlowRoutingProcessTest, ARoutedConnectFromAPortAnAdminClientHadIsCarried) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    SChild healthyRouting;
    const int32_t nRouting = StartRouting(0, {"127.0.0.1:" + std::to_string(m_nEcho)}, &healthyRouting);
    ASSERT_GT(nRouting, 0) << Output(healthyRouting);
    std::string sWhy;
    ASSERT_TRUE(WaitUntilTrue([&] { return CarriedThroughHealthy(nRouting, 0, &sWhy) >= 0; }, 30000)) << sWhy;
    ASSERT_NO_FATAL_FAILURE(KeepTimeWaitThroughResets());

    constexpr int32_t kFirst = 20000, kCount = 8;
    const std::string sRange = std::to_string(kFirst) + " " + std::to_string(kFirst + kCount - 1);
    ASSERT_EQ("", Shell(m_space.Prefix() + "sysctl -q -w net.ipv4.ip_local_port_range='" + sRange + "' 2>&1"));
    // One admin request from each of those ports; the admin server closes each connection first.
    int32_t nAnswered = 0;
    ASSERT_TRUE(m_space.RunInside([&] {
        for (int32_t nPort = kFirst; nPort < kFirst + kCount; ++nPort) {
            const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{}, admin{};
            local.sin_family = admin.sin_family = AF_INET;
            local.sin_addr.s_addr = admin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            local.sin_port = htons(uint16_t(nPort));
            admin.sin_port = htons(uint16_t(m_nAdmin));
            const std::string request = "GET /log HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (nSocket >= 0 && ::bind(nSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                ::connect(nSocket, reinterpret_cast<sockaddr*>(&admin), sizeof(admin)) == 0 &&
                ::send(nSocket, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
                char buffer[65536];
                for (;;) {
                    pollfd fd{nSocket, POLLIN, 0};
                    if (::poll(&fd, 1, 10000) != 1 || ::recv(nSocket, buffer, sizeof(buffer), 0) <= 0) break;
                }
                ++nAnswered;
            }
            if (nSocket >= 0) ::close(nSocket);
        }
    }));
    ASSERT_EQ(kCount, nAnswered);
    const std::string sCount = m_space.Prefix() + "ss -Htan state time-wait '( sport = :" + std::to_string(m_nAdmin) +
                               " and dport >= :" + std::to_string(kFirst) + " and dport <= :" +
                               std::to_string(kFirst + kCount - 1) + " )' | wc -l";
    ASSERT_TRUE(WaitUntilTrue([&] { return std::atoi(Shell(sCount).c_str()) == kCount; }, 10000))
        << Shell(m_space.Prefix() + "ss -tan");

    for (int nSeed = 1; nSeed <= 6; ++nSeed) {
        EXPECT_GE(CarriedThroughHealthy(nRouting, nSeed, &sWhy), 0) << sWhy;
    }
    // The agent's connections did come from those ports, while the admin sockets were still there.
    EXPECT_EQ(kCount, std::atoi(Shell(sCount).c_str())) << Shell(m_space.Prefix() + "ss -tan");
    const std::string sLog = Page(m_nAdmin, "/log");
    EXPECT_EQ(0, CountText(sLog, "Refused destination")) << sLog;
}

namespace {

// How the admin clients' connections stand while the forward's peers come.
enum class EAdminHeld {
    Established,       // open on both sides
    ClosedByTheAgent,  // the agent has closed, the client not yet (its side CLOSE_WAIT, the agent's FIN_WAIT2)
    TimeWait,          // closed by the agent first, then by the client: the agent's side in TIME_WAIT
};

}  // namespace

// A local program holds 2,000 connections to the admin port, and the machine's ports for outgoing
// connections are narrowed to those 2,000, so every connection the agent makes next (to the echo
// service, to the routing server) gets a local port that an admin client's connection has too,
// its admin socket naming that port as its peer. 100 peers of a programmable forward, half naming
// the echo service by its address and half through a healthy routing server, are all carried byte
// for byte, whatever state the admin connections are in, and none is refused as a listener of
// this agent.
TEST_F(AgentSlowRoutingProcessTest, ConnectsFromPortsThatAdminClientsHoldAreCarried) {
    constexpr int32_t kHeld = 2000, kConnects = 100;
    // The test process holds the clients' sockets: room for them and the exchanges beside them.
    rlimit files{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &files));
    if (files.rlim_cur < rlim_t(kHeld + 1000)) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(kHeld + 1000));
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &files));
    }
    ASSERT_GE(files.rlim_cur, rlim_t(kHeld + 1000)) << "the limit on open files is too low for the clients";
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    SChild healthyRouting;
    const int32_t nRouting = StartRouting(0, {"127.0.0.1:" + std::to_string(m_nEcho)}, &healthyRouting);
    ASSERT_GT(nRouting, 0) << Output(healthyRouting);
    std::string sWhy;
    ASSERT_TRUE(WaitUntilTrue([&] { return CarriedThroughHealthy(nRouting, 0, &sWhy) >= 0; }, 30000)) << sWhy;
    // An admin socket the agent has closed and whose client has not (FIN_WAIT2) is dropped after
    // tcp_fin_timeout (a minute by default): the longest the system allows, so that the row of such
    // sockets keeps them all on a slow machine.
    ASSERT_EQ("", Shell(m_space.Prefix() + "sysctl -q -w net.ipv4.tcp_fin_timeout=120 2>&1"));
    ASSERT_NO_FATAL_FAILURE(KeepTimeWaitThroughResets());

    struct SRow {
        const char* szName;
        EAdminHeld eHeld;
        const char* szAgentState;  // the agent's admin sockets' state, as ss names it
    };
    const SRow rows[] = {
        {"established", EAdminHeld::Established, "established"},
        {"closed by the agent, waiting on the client", EAdminHeld::ClosedByTheAgent, "fin-wait-2"},
        {"TIME_WAIT", EAdminHeld::TimeWait, "time-wait"},
    };
    for (size_t nRow = 0; nRow < std::size(rows); ++nRow) {
        const SRow& row = rows[nRow];
        SCOPED_TRACE(row.szName);
        // Each row's ports are its own, apart from the rows before it.
        const int32_t nFirst = 20000 + int32_t(nRow) * kHeld, nLast = nFirst + kHeld - 1;
        ASSERT_EQ("", Shell(m_space.Prefix() + "sysctl -q -w net.ipv4.ip_local_port_range='" + std::to_string(nFirst) +
                            " " + std::to_string(nLast) + "' 2>&1"));
        std::vector<int> clients;
        int32_t nConnected = 0, nInRange = 0, nAnswered = 0;
        ASSERT_TRUE(m_space.RunInside([&] {
            sockaddr_in admin{};
            admin.sin_family = AF_INET;
            admin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            admin.sin_port = htons(uint16_t(m_nAdmin));
            // The system picks each client's port, so a later connect to elsewhere may share it.
            for (int32_t i = 0; i < kHeld; ++i) {
                const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (nSocket < 0) break;
                if (::connect(nSocket, reinterpret_cast<sockaddr*>(&admin), sizeof(admin)) != 0) {
                    ::close(nSocket);
                    break;
                }
                clients.push_back(nSocket);
                ++nConnected;
                sockaddr_in local{};
                socklen_t nLength = sizeof(local);
                if (::getsockname(nSocket, reinterpret_cast<sockaddr*>(&local), &nLength) == 0 &&
                    ntohs(local.sin_port) >= nFirst && ntohs(local.sin_port) <= nLast) {
                    ++nInRange;
                }
            }
            if (row.eHeld == EAdminHeld::Established) return;
            // One request each that the agent answers and then closes the connection.
            const std::string request = "GET /no-such-page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            for (int nSocket : clients) {
                (void)::send(nSocket, request.data(), request.size(), MSG_NOSIGNAL);
            }
            for (int nSocket : clients) {
                char buffer[4096];
                for (;;) {
                    pollfd fd{nSocket, POLLIN, 0};
                    if (::poll(&fd, 1, 20000) != 1) break;
                    const ssize_t n = ::recv(nSocket, buffer, sizeof(buffer), 0);
                    if (n < 0) break;
                    if (n == 0) {
                        ++nAnswered;  // the agent's close has come
                        break;
                    }
                }
            }
            if (row.eHeld == EAdminHeld::TimeWait) {
                for (int nSocket : clients) ::close(nSocket);
                clients.clear();
            }
        }));
        ASSERT_EQ(kHeld, nConnected);
        ASSERT_EQ(kHeld, nInRange);
        if (row.eHeld != EAdminHeld::Established) {
            ASSERT_EQ(kHeld, nAnswered);
        }
        const std::string sCount = m_space.Prefix() + "ss -Htan state " + row.szAgentState + " '( sport = :" +
                                   std::to_string(m_nAdmin) + " and dport >= :" + std::to_string(nFirst) +
                                   " and dport <= :" + std::to_string(nLast) + " )' | wc -l";
        // On a failure, how many of the row's admin sockets are in each state.
        const std::string sStates = m_space.Prefix() + "ss -Htan '( sport = :" + std::to_string(m_nAdmin) +
                                    " and dport >= :" + std::to_string(nFirst) + " and dport <= :" +
                                    std::to_string(nLast) + " )' | awk '{print $1}' | sort | uniq -c";
        ASSERT_TRUE(WaitUntilTrue([&] { return std::atoi(Shell(sCount).c_str()) == kHeld; }, 20000))
            << Shell(sCount) << " admin sockets " << row.szAgentState << "; by state:\n" << Shell(sStates);

        // Every port the agent may take for its connections now is one the admin sockets name.
        std::vector<std::string> faults;
        const std::string sEcho = "127.0.0.1";
        for (int32_t i = 0; i < kConnects; ++i) {
            const bool bRouted = i % 2 == 1;
            std::string why;
            const int nSeed = int(nRow) * 1000 + i + 1;
            if ((bRouted ? CarriedThroughHealthy(nRouting, nSeed, &why) : CarriedTo(sEcho, m_nEcho, nSeed, &why)) < 0) {
                faults.push_back(std::string(bRouted ? "routed " : "by address ") + why);
            }
        }
        std::string sFaults;
        for (size_t i = 0; i < faults.size() && i < 10; ++i) sFaults += faults[i] + "\n";
        EXPECT_TRUE(faults.empty()) << faults.size() << " of " << kConnects << " connects not carried:\n" << sFaults;
        // The admin sockets were there all along, and the agent's connections did come from their ports.
        EXPECT_EQ(kHeld, std::atoi(Shell(sCount).c_str())) << row.szAgentState;
        const std::string sRange = " >= :" + std::to_string(nFirst) + " and ", sTo = " <= :" + std::to_string(nLast);
        const std::string sEchoPort = std::to_string(m_nEcho);
        const std::string sOwn = m_space.Prefix() + "ss -Htan '( ( dport = :" + sEchoPort + " and sport" + sRange + "sport" +
                                 sTo + " ) or ( sport = :" + sEchoPort + " and dport" + sRange + "dport" + sTo +
                                 " ) )' | wc -l";
        EXPECT_GT(std::atoi(Shell(sOwn).c_str()), 0);
        for (int nSocket : clients) ::close(nSocket);
    }
    const std::string sLog = Page(m_nAdmin, "/log");
    EXPECT_EQ(0, CountText(sLog, "Refused destination")) << sLog.substr(0, 4000);
}

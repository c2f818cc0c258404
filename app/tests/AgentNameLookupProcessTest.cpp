// AgentNameLookupProcessTest.cpp: an agent on a machine whose resolver asks a DNS server that
// answers some names at once, some late, some never: a peer of a programmable forward floods it
// with distinct names faster than they resolve, or names a routed target whose routing answer
// lists names nobody answers. The admin port and the forwards' other connections keep answering
// meanwhile, the flood's threads go back, and a routed lookup ends within its deadline. The
// machine is a network namespace the test makes, its resolver pointed at the stub inside it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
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

// The longest a probe's answer may take during and after a flood. Under a sanitizer the agent's
// every step runs 5 to 15 times slower, and beside the other instrumented tests a statistics page
// took 3.2 s: there the bound still tells an agent that stopped answering (the hang this test
// exists for left the page silent for minutes) from a slow one.
//
// The longest the agent's threads may take to go back to idle after the flood: the forwards give up
// on the names in flight after their 4 s (a name holds no thread while it is asked for), the
// resolver's one thread retires 10 s after its last name and the executor's after 6 s, and 40 s
// leaves a busy machine room. Under ThreadSanitizer, beside the
// other instrumented tests, the last of 150 threads took a few seconds more to end; a thread that
// never retires still fails the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kProbeAnswerMs = 8000;
constexpr int32_t kBackToIdleMs = 90000;
#else
constexpr int64_t kProbeAnswerMs = 2000;
constexpr int32_t kBackToIdleMs = 40000;
#endif

// Where the stub listens inside the namespace (the resolver library asks port 53 only).
const char* const kStubAddress = "127.0.0.53";

// An echo service for thousands of connections at once: on 127.0.0.1:PORT it sends back what each
// connection sends and closes it when the peer ends. It says "echo listening" once it listens.
const char kEchoServer[] =
    "import resource,selectors,socket,sys\n"
    "soft,hard=resource.getrlimit(resource.RLIMIT_NOFILE);resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(4096);s.setblocking(False)\n"
    "sel=selectors.DefaultSelector();sel.register(s,selectors.EVENT_READ,None)\n"
    "print('echo listening',flush=True)\n"
    "while True:\n"
    "    for key,_ in sel.select():\n"
    "        if key.data is None:\n"
    "            for _ in range(256):\n"
    "                try: c,_=s.accept()\n"
    "                except OSError: break\n"
    "                c.settimeout(5);sel.register(c,selectors.EVENT_READ,1)\n"
    "            continue\n"
    "        c=key.fileobj\n"
    "        try: d=c.recv(65536)\n"
    "        except OSError: d=b''\n"
    "        if d:\n"
    "            try: c.sendall(d);continue\n"
    "            except OSError: pass\n"
    "        sel.unregister(c);c.close()\n";

// A peer flooding the programmable forward on 127.0.0.1:argv[1]: argv[3] connections at argv[4]
// a second, the i-th naming host "n<i>-<argv[7]>.<zone>.test" at port argv[2], the zones taken in
// turn from the comma-separated argv[6]. Each sends its control header and stays open until the
// forward closes it or argv[5] seconds pass. No connection starts after twice the flood's planned
// time (a forward that stops accepting must not make it run for hours). Prints "DONE" with counts.
const char kFlooder[] =
    "import collections,resource,selectors,socket,sys,time\n"
    "soft,hard=resource.getrlimit(resource.RLIMIT_NOFILE);resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))\n"
    "fwd=int(sys.argv[1]);port=sys.argv[2].encode();n=int(sys.argv[3]);rate=float(sys.argv[4])\n"
    "hold=float(sys.argv[5]);zones=sys.argv[6].split(',');tag=sys.argv[7]\n"
    "guid=bytes([0x38,0x69,0x56,0x65,0x75,0x35,0x46,0x46,0x93,0x03,0x7A,0xEB,0x65,0xB0,0x3E,0x38])\n"
    "sel=selectors.DefaultSelector();held=collections.deque()\n"
    "started=0;failed=0;closed=0;kept=0;t0=time.time();last_start=t0+2*n/rate+10\n"
    "def drop(s):\n"
    "    try: sel.unregister(s)\n"
    "    except Exception: pass\n"
    "    s.close()\n"
    "while (started<n and time.time()<last_start) or sel.get_map():\n"
    "    now=time.time()\n"
    "    while started<n and started<(now-t0)*rate and now<last_start:\n"
    "        host=('n%d-%s.%s.test'%(started,tag,zones[started%len(zones)])).encode()\n"
    "        s=socket.socket();s.settimeout(1);started+=1\n"
    "        try:\n"
    "            s.connect(('127.0.0.1',fwd));s.sendall(guid+host+b'\\0'+port+b'\\0');s.setblocking(False)\n"
    "            sel.register(s,selectors.EVENT_READ);held.append((now+hold,s))\n"
    "        except Exception:\n"
    "            failed+=1;s.close()\n"
    "        now=time.time()\n"
    "    for key,_ in sel.select(0.01):\n"
    "        try: d=key.fileobj.recv(4096)\n"
    "        except BlockingIOError: continue\n"
    "        except OSError: d=b''\n"
    "        if not d: closed+=1;drop(key.fileobj)\n"
    "    while held and held[0][0]<time.time():\n"
    "        s=held.popleft()[1]\n"
    "        if s.fileno()>=0: kept+=1;drop(s)\n"
    "print('DONE started=%d failed=%d closed-by-forward=%d kept-to-the-end=%d seconds=%.1f'%(started,failed,closed,kept,time.time()-t0),flush=True)\n";

// A routing server answering every check with one "ok" item that lists the servers given as
// arguments, newest first; "{n}" in a server's text becomes the number of the check, so every
// lookup gets names of its own. Prints "PORT n", then "CHECK k" for every check (and "GONE k"
// when the asker left before the answer was written).
const char kRoutingServer[] =
    "import http.server,itertools,sys\n"
    "urls=sys.argv[1:];count=itertools.count()\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_POST(self):\n"
    "        self.rfile.read(int(self.headers.get('Content-Length','0')));k=next(count);say('CHECK',k)\n"
    "        servers=''.join('<server url=\"%s\" uid=\"U%d\" deviceuid=\"D\" gid=\"g\" time64=\"%d\"/>'%(u.replace('{n}',str(k)),i,1000-i) for i,u in enumerate(urls))\n"
    "        body=('<answer><item result=\"ok\">'+servers+'</item></answer>').encode()\n"
    "        try:\n"
    "            self.send_response(200);self.send_header('Content-Type','text/xml');self.send_header('Content-Length',str(len(body)))\n"
    "            self.end_headers();self.wfile.write(body)\n"
    "        except OSError: say('GONE',k)\n"
    "    def log_message(self,*a): pass\n"
    "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H);s.daemon_threads=True\n"
    "print('PORT',s.server_address[1],flush=True)\n"
    "s.serve_forever()\n";

// What one exchange with a server got.
struct SExchange {
    std::string got;
    bool bConnected = false;
    bool bEnded = false;  // the peer closed or reset the connection within the bound
    int64_t nMs = 0;      // from the start of the connect to the end, the last byte wanted or the bound
};

// Connects to sAddress:nPort (dotted IPv4), sends the bytes and reads until the peer ends the
// connection, nWanted bytes came (when not 0) or nBoundMs passed, the connect and the send within
// the same bound: a listener that stops accepting cannot hold the caller.
SExchange TimedExchange(const std::string& sAddress, int32_t nPort, const std::string& bytes, size_t nWanted,
                        int32_t nBoundMs) {
    SExchange result;
    const Clock::time_point tStart = Clock::now();
    const Clock::time_point tEnd = tStart + std::chrono::milliseconds(nBoundMs);
    auto left = [&] {
        return int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count()));
    };
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(nPort));
    if (nSocket < 0 || inet_pton(AF_INET, sAddress.c_str(), &address.sin_addr) != 1) {
        if (nSocket >= 0) ::close(nSocket);
        result.nMs = MsSince(tStart);
        return result;
    }
    if (::connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        pollfd fd{nSocket, POLLOUT, 0};
        int nError = errno == EINPROGRESS ? 0 : errno;
        socklen_t nLength = sizeof(nError);
        if (nError == 0 && (::poll(&fd, 1, left()) <= 0 || ::getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0)) {
            nError = ETIMEDOUT;
        }
        if (nError != 0) {
            ::close(nSocket);
            result.nMs = MsSince(tStart);
            return result;
        }
    }
    result.bConnected = true;
    for (size_t nSent = 0; nSent < bytes.size();) {
        const ssize_t n = ::send(nSocket, bytes.data() + nSent, bytes.size() - nSent, MSG_NOSIGNAL);
        if (n > 0) {
            nSent += size_t(n);
            continue;
        }
        pollfd fd{nSocket, POLLOUT, 0};
        if ((n < 0 && errno != EAGAIN) || ::poll(&fd, 1, left()) <= 0) break;
    }
    while (nWanted == 0 || result.got.size() < nWanted) {
        pollfd fd{nSocket, POLLIN, 0};
        if (::poll(&fd, 1, left()) <= 0) break;
        char buffer[16384];
        const ssize_t n = ::recv(nSocket, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) {
            result.bEnded = true;
            break;
        }
        result.got.append(buffer, size_t(n));
    }
    result.nMs = MsSince(tStart);
    ::close(nSocket);
    return result;
}

// Bytes of every value, in an order that is not a simple run, so a lost or moved block shows.
std::string Payload(size_t nSize, int nSeed) {
    std::string bytes(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) bytes[i] = char((i * 7 + i / 256 + size_t(nSeed) * 13) & 0xFF);
    return bytes;
}

// The control header of a programmable forward naming sHost at nPort.
std::string Header(const std::string& sHost, int32_t nPort) {
    return kCommandGuid + sHost + '\0' + std::to_string(nPort) + '\0';
}

class AgentNameLookupProcessTest : public NamespaceProcessFixture {
protected:
    // Makes the namespace, starts the DNS stub and the echo service inside it and points its
    // resolver at the stub. Empty when all stands, else the reason to skip.
    std::string MakeMachine() {
        const std::string sReason = PrepareSpace();
        if (!sReason.empty()) return sReason;
        if (!SetResolver(kStubAddress)) return "the namespace's resolv.conf cannot be written under /etc/netns";
        m_Stub = StartInside(QUENFOLD_DNS_STUB_EXECUTABLE,
                             {std::string("--listen=") + kStubAddress + ":53", "--wild=127.0.0.1", "--slow-ms=3000",
                              "--lifetime-s=900"});
        m_nEcho = FreePort();
        const std::string sEcho = StateFolder() + "/echo.py";
        std::ofstream(sEcho) << kEchoServer;
        m_Echo = StartInside("/usr/bin/python3", {"-u", sEcho, std::to_string(m_nEcho)});
        return std::string();
    }
    // Starts the agent inside the namespace with the forwards given (elements of the program) and
    // waits until its admin port answers.
    void StartAgent(const std::string& sForwards) {
        ASSERT_TRUE(WaitForText(m_Stub.sOutput, "dns-stub: ready", 30000)) << Output(m_Stub);
        ASSERT_TRUE(WaitForText(m_Echo.sOutput, "echo listening", 30000)) << Output(m_Echo);
        m_nAdmin = FreePort();
        const std::string sProgram = StateFolder() + "/program.xml";
        std::ofstream(sProgram) << "<data>" << sForwards << "</data>";
        m_Agent = StartInside(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(m_nAdmin), "--settings=" + StateFolder() + "/settings/",
                                                    "--program=" + sProgram});
        ASSERT_TRUE(WaitForText(m_Agent.sOutput, "Listening admin", 30000)) << Output(m_Agent);
        // "ip netns exec" runs the agent in its own place: the figures of this pid are the agent's.
        std::error_code error;
        ASSERT_EQ(std::filesystem::canonical(QUENFOLD_EXECUTABLE, error),
                  std::filesystem::read_symlink("/proc/" + std::to_string(m_Agent.nPid) + "/exe", error));
    }
    // Carries a payload through the programmable forward on nForward to the echo service, named
    // sHost, once (no second attempt); empty when every byte came back, else what went wrong.
    std::string CarriedByName(int32_t nForward, const std::string& sHost, size_t nSize, int32_t nBoundMs) const {
        const std::string payload = Payload(nSize, int(sHost.size()));
        SExchange exchange;
        (void)m_space.RunInside(
            [&] { exchange = TimedExchange("127.0.0.1", nForward, Header(sHost, m_nEcho) + payload, nSize, nBoundMs); });
        if (exchange.got == payload) return std::string();
        return sHost + ": " + (exchange.bConnected ? "" : "no connection, ") + std::to_string(exchange.got.size()) +
               " bytes back of " + std::to_string(nSize) + (exchange.bEnded ? ", closed" : "") + " after " +
               std::to_string(exchange.nMs) + " ms";
    }
    // The stub's last count of queries, as it printed it.
    std::string StubCounts() const {
        const std::string text = Output(m_Stub);
        const size_t n = text.rfind("dns-stub: queries");
        return n == std::string::npos ? std::string("(no count)") : text.substr(n, text.find('\n', n) - n);
    }
    int64_t Threads() const { return StatusFigure(m_Agent.nPid, "Threads"); }

    SChild m_Stub;
    SChild m_Echo;
    SChild m_Agent;
    int32_t m_nEcho = 0;
    int32_t m_nAdmin = 0;
};

// What the probe saw, per phase: during the flood and after it.
struct SProbeFigures {
    int64_t nSlowestStatisticsMs = 0;
    int64_t nSlowestPlainMs = 0;
    int32_t nRounds = 0;
};

}  // namespace

// Thousands of connections through one programmable forward, each naming a host of its own, come
// faster than the names resolve: a third answered at once, a third after 3 s, a third never. A
// probe asks the statistics page every second and carries a payload through a plain forward on a
// new connection: each answers within 2 s (kProbeAnswerMs), byte for byte on the first attempt,
// during the flood and after it. The threads the flood made go back within the pools' retirement time (60 s of the
// agent's clock, which runs ten times faster here) after the forwards have given up on the names in
// flight, and a new connection to a name the stub answers is carried.
TEST_F(AgentNameLookupProcessTest, AFloodOfDistinctNamesKeepsTheAdminAndPlainForwardsAnswering) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    const int32_t nNamed = FreePort();
    const int32_t nPlain = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartAgent("<forward listen=\"" + std::to_string(nNamed) +
                                       "\" listenBind=\"127.0.0.1\" programmable=\"true\"/><forward listen=\"" +
                                       std::to_string(nPlain) + "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\"" +
                                       std::to_string(m_nEcho) + "\"/>"));
    // The named forward carries before the flood, through the stub (the probe's first round shows
    // the plain one does).
    ASSERT_TRUE(WaitUntilTrue([&] { return CarriedByName(nNamed, "before.wild.test", 1000, 5000).empty(); }, 30000))
        << CarriedByName(nNamed, "before.wild.test", 1000, 5000) << Output(m_Agent) << StubCounts();
    SleepMs(1000);  // the start-up's threads settle
    const int64_t nIdleThreads = Threads();
    ASSERT_GT(nIdleThreads, 0);

    // The probe, on a thread of its own inside the namespace.
    const std::string request = "GET /hardware/statistics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::atomic<int> nPhase{0};
    std::atomic<bool> bStop{false};
    std::mutex lock;
    SProbeFigures figures[2];
    std::vector<std::string> faults;
    std::thread probe([&] {
        (void)m_space.RunInside([&] {
            for (int32_t nRound = 0; !bStop; ++nRound) {
                const Clock::time_point tRound = Clock::now();
                const int nNow = nPhase;
                const char* szPhase = nNow == 0 ? "during the flood" : "after the flood";
                const SExchange statistics = TimedExchange("127.0.0.1", m_nAdmin, request, 0, 10000);
                const std::string payload = Payload(4096, nRound);
                const SExchange plain = TimedExchange("127.0.0.1", nPlain, payload, payload.size(), 10000);
                std::lock_guard<std::mutex> guard(lock);
                SProbeFigures& f = figures[nNow];
                ++f.nRounds;
                f.nSlowestStatisticsMs = std::max(f.nSlowestStatisticsMs, statistics.nMs);
                f.nSlowestPlainMs = std::max(f.nSlowestPlainMs, plain.nMs);
                if (statistics.got.rfind("HTTP/1.1 200", 0) != 0 || !statistics.bEnded || statistics.nMs > kProbeAnswerMs) {
                    faults.push_back(std::string(szPhase) + ": the statistics page answered \"" +
                                     statistics.got.substr(0, statistics.got.find('\r')) + "\" in " +
                                     std::to_string(statistics.nMs) + " ms");
                }
                if (plain.got != payload || plain.nMs > kProbeAnswerMs) {
                    faults.push_back(std::string(szPhase) + ": the plain forward gave back " + std::to_string(plain.got.size()) +
                                     " bytes of " + std::to_string(payload.size()) +
                                     (plain.got == payload.substr(0, plain.got.size()) ? "" : " (differing)") + " in " +
                                     std::to_string(plain.nMs) + " ms");
                }
                const int64_t nRest = 1000 - MsSince(tRound);
                if (nRest > 0) SleepMs(int32_t(nRest));
            }
        });
    });

    // 4,000 names at 500 a second: a resolver asked for a name the stub never answers waits 10 s,
    // so they come far faster than they resolve.
    const std::string sFlooder = StateFolder() + "/flood.py";
    std::ofstream(sFlooder) << kFlooder;
    const SChild flood = StartInside("/usr/bin/python3", {"-u", sFlooder, std::to_string(nNamed), std::to_string(m_nEcho),
                                                          "4000", "500", "15", "wild,slow,never", "flood"});
    int64_t nPeakThreads = 0;
    const Clock::time_point tFlood = Clock::now();
    while (MsSince(tFlood) < 120000 && Output(flood).find("DONE") == std::string::npos) {
        nPeakThreads = std::max(nPeakThreads, Threads());
        SleepMs(250);
    }
    const bool bFloodDone = Output(flood).find("DONE") != std::string::npos;
    const int64_t nFloodMs = MsSince(tFlood);
    const int64_t nThreadsAtEnd = Threads();
    const int64_t nRssAtEnd = StatusFigure(m_Agent.nPid, "VmRSS");
    nPhase = 1;

    // The names still in flight end, then the resolver's and the executor's threads retire.
    const Clock::time_point tAfter = Clock::now();
    const bool bBackToIdle = WaitUntilTrue([&] { return Threads() <= nIdleThreads + 10; }, kBackToIdleMs);
    const int64_t nBackMs = MsSince(tAfter);
    // At least a few probe rounds after the flood, once the threads went back.
    SleepMs(5000);
    bStop = true;
    probe.join();

    // A name the stub answers, asked for the first time, is carried on the first attempt.
    const std::string sAfter = CarriedByName(nNamed, "after-the-flood.wild.test", 12000, 10000);

    const std::string sFlood = Output(flood);
    const size_t nDone = sFlood.find("DONE");
    std::cout << "flood: " << sFlood.substr(nDone == std::string::npos ? 0 : nDone) << "flood took " << nFloodMs << " ms; threads idle " << nIdleThreads << ", peak " << nPeakThreads
              << ", at the end " << nThreadsAtEnd << " (" << nRssAtEnd << " kB), " << Threads() << " after "
              << nBackMs << " ms\nslowest statistics page: " << figures[0].nSlowestStatisticsMs << " ms during ("
              << figures[0].nRounds << " rounds), " << figures[1].nSlowestStatisticsMs << " ms after ("
              << figures[1].nRounds << " rounds); slowest plain forward: " << figures[0].nSlowestPlainMs
              << " ms during, " << figures[1].nSlowestPlainMs << " ms after\n" << StubCounts() << "\n";

    ASSERT_TRUE(bFloodDone) << Output(flood);
    // The flood really was one of names: the stub was asked in every zone.
    EXPECT_EQ(std::string::npos, StubCounts().find("wild=0 ")) << StubCounts();
    EXPECT_EQ(std::string::npos, StubCounts().find("never=0 ")) << StubCounts();
    EXPECT_GE(figures[0].nRounds, 5);
    EXPECT_GE(figures[1].nRounds, 3);
    std::string sFaults;
    for (size_t i = 0; i < faults.size() && i < 20; ++i) sFaults += faults[i] + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " slow or failed probe rounds, the first ones:\n" << sFaults;
    EXPECT_TRUE(bBackToIdle) << Threads() << " threads " << kBackToIdleMs / 1000 << " s after the flood, idle " << nIdleThreads;
    EXPECT_EQ("", sAfter) << StubCounts();
}

// A peer of a programmable forward names a routed target whose routing server answers with six
// servers, every one a name the stub never answers (the resolver library asks each twice, 5 s
// apart): the lookup gives up at its deadline of 10 s for the routing query and every name, so the
// peer's connection ends within it (plus a margin for a busy machine, far from the minute the
// names would take one after the other). A dozen such peers at once stay below the 16 lookups the
// agent runs side by side, and meanwhile another forward's peer, through a routing server that
// names a reachable address, is carried.
TEST_F(AgentNameLookupProcessTest, ARoutingAnswerOfNamesNobodyAnswersEndsWithinTheLookupsDeadline) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    const int32_t nForwardA = FreePort();
    const int32_t nForwardB = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartAgent("<forward listen=\"" + std::to_string(nForwardA) +
                                       "\" listenBind=\"127.0.0.1\" programmable=\"true\"/><forward listen=\"" +
                                       std::to_string(nForwardB) + "\" listenBind=\"127.0.0.1\" programmable=\"true\"/>"));
    ASSERT_TRUE(WaitUntilTrue([&] { return CarriedByName(nForwardA, "before.wild.test", 1000, 5000).empty(); }, 30000))
        << CarriedByName(nForwardA, "before.wild.test", 1000, 5000) << Output(m_Agent) << StubCounts();

    // The routing servers, inside the namespace beside the agent.
    const std::string sRoutingScript = StateFolder() + "/routing.py";
    WritePythonStub(sRoutingScript, kRoutingServer);
    auto startRouting = [&](const std::vector<std::string>& servers, std::string* pOutput) {
        std::vector<std::string> args{"-u", sRoutingScript};
        args.insert(args.end(), servers.begin(), servers.end());
        const SChild server = StartInside("/usr/bin/python3", args);
        *pOutput = server.sOutput;
        int32_t nPort = 0;
        (void)WaitUntilTrue([&] {
            const std::string text = ReadFile(server.sOutput);
            const size_t n = text.find("PORT ");
            if (n == std::string::npos || text.find('\n', n) == std::string::npos) return false;
            nPort = std::stoi(text.substr(n + 5));
            return true;
        }, 30000);
        return nPort;
    };
    std::vector<std::string> never;
    for (int i = 1; i <= 6; ++i) never.push_back("s" + std::to_string(i) + "-{n}.never.test:" + std::to_string(m_nEcho));
    std::string sBadOutput, sGoodOutput;
    const int32_t nBadRouting = startRouting(never, &sBadOutput);
    const int32_t nGoodRouting = startRouting({"127.0.0.1:" + std::to_string(m_nEcho)}, &sGoodOutput);
    ASSERT_GT(nBadRouting, 0) << ReadFile(sBadOutput);
    ASSERT_GT(nGoodRouting, 0) << ReadFile(sGoodOutput);

    // The dozen peers, all at once.
    constexpr int kPeers = 12;
    std::vector<SExchange> peers(kPeers);
    std::vector<std::thread> threads;
    for (SExchange& peer : peers) {
        threads.emplace_back([&peer, this, nForwardA, nBadRouting] {
            (void)m_space.RunInside([&] {
                peer = TimedExchange("127.0.0.1", nForwardA,
                                     Header("#127.0.0.1", nBadRouting) + "GET / HTTP/1.0\r\nHost: x\r\n\r\n", 0, 90000);
            });
        });
    }
    // Once their lookups run (the routing server has answered them), the other forward's peer.
    const bool bAsked = WaitForText(sBadOutput, "CHECK " + std::to_string(kPeers - 1) + "\n", 15000);
    const std::string payload = Payload(8192, 7);
    SExchange carried;
    (void)m_space.RunInside([&] {
        carried = TimedExchange("127.0.0.1", nForwardB, Header("#127.0.0.1", nGoodRouting) + payload, payload.size(), 20000);
    });
    for (std::thread& thread : threads) thread.join();

    std::cout << "routed peers ended after:";
    for (const SExchange& peer : peers) std::cout << " " << peer.nMs << (peer.bEnded ? "" : "(open)");
    std::cout << " ms; the other forward's routed connect carried " << carried.got.size() << " bytes in " << carried.nMs
              << " ms\n" << StubCounts() << "\n";
    EXPECT_TRUE(bAsked) << ReadFile(sBadOutput);
    for (const SExchange& peer : peers) {
        EXPECT_TRUE(peer.bConnected);
        EXPECT_TRUE(peer.bEnded) << "still open after " << peer.nMs << " ms";
        EXPECT_EQ("", peer.got);  // nothing was connected
        // The deadline is 10 s; the margin is for a busy two-core machine, where the routing
        // server's own answer may take seconds (the names one after another took a minute).
        EXPECT_LE(peer.nMs, 20000) << "the lookup's deadline is 10 s";
    }
    EXPECT_TRUE(carried.got == payload) << carried.got.size() << " bytes back of " << payload.size() << " after "
                                        << carried.nMs << " ms";
    EXPECT_LE(carried.nMs, 10000);  // within its own lookup's deadline, not after the others
    // The names were asked for: the lookups did not fail before resolving them.
    EXPECT_EQ(std::string::npos, StubCounts().find("never=0 ")) << StubCounts();
}

// A peer of one programmable forward names hosts nobody answers, 5 a second for 60 s, each held
// by the resolver for its time-outs (two tries, 5 s and then longer): through another programmable
// forward a good name, a new one every 2 s, is carried within 4 s every time, since a name nobody
// answers holds a query in flight, not one of a few threads that good names queue behind.
TEST_F(AgentNameLookupProcessTest, SilentNamesFiveASecondLeaveAnotherForwardsGoodNamesTheirTime) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    const int32_t nSilent = FreePort();
    const int32_t nGood = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartAgent("<forward listen=\"" + std::to_string(nSilent) +
                                       "\" listenBind=\"127.0.0.1\" programmable=\"true\"/><forward listen=\"" +
                                       std::to_string(nGood) + "\" listenBind=\"127.0.0.1\" programmable=\"true\"/>"));
    ASSERT_TRUE(WaitUntilTrue([&] { return CarriedByName(nGood, "before.wild.test", 1000, 5000).empty(); }, 30000))
        << CarriedByName(nGood, "before.wild.test", 1000, 5000) << Output(m_Agent) << StubCounts();
    const int64_t nIdleThreads = Threads();

    // 300 names at 5 a second: 60 s. Each connection is held until the forward gives up on it.
    const std::string sFlooder = StateFolder() + "/silent.py";
    std::ofstream(sFlooder) << kFlooder;
    const SChild flood = StartInside("/usr/bin/python3", {"-u", sFlooder, std::to_string(nSilent), std::to_string(m_nEcho),
                                                          "300", "5", "10", "never", "silent"});
    // Once the first silent names are in flight, a good name every 2 s until the flood ends.
    ASSERT_TRUE(WaitUntilTrue([&] { return StubCounts().find("never=0 ") == std::string::npos &&
                                           StubCounts().find("never=") != std::string::npos; }, 30000))
        << StubCounts() << Output(flood);
    std::vector<std::string> faults;
    int32_t nRounds = 0;
    int64_t nPeakThreads = nIdleThreads;
    const Clock::time_point tStart = Clock::now();
    while (MsSince(tStart) < 120000 && Output(flood).find("DONE") == std::string::npos) {
        const Clock::time_point tRound = Clock::now();
        const std::string sHost = "good" + std::to_string(nRounds++) + ".wild.test";
        const std::string sFault = CarriedByName(nGood, sHost, 4096, 4000);
        if (!sFault.empty()) faults.push_back(sFault);
        nPeakThreads = std::max(nPeakThreads, Threads());
        const int64_t nRest = 2000 - MsSince(tRound);
        if (nRest > 0) SleepMs(int32_t(nRest));
    }
    const std::string sFlood = Output(flood);
    const size_t nDone = sFlood.find("DONE");
    std::cout << "silent names: " << sFlood.substr(nDone == std::string::npos ? 0 : nDone) << nRounds
              << " good names carried, " << faults.size() << " not; threads idle " << nIdleThreads << ", peak "
              << nPeakThreads << "\n" << StubCounts() << "\n";

    ASSERT_NE(std::string::npos, nDone) << sFlood;
    EXPECT_GE(nRounds, 25);
    std::string sFaults;
    for (size_t i = 0; i < faults.size() && i < 20; ++i) sFaults += faults[i] + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << nRounds << " good names not carried within 4 s:\n"
                                << sFaults << StubCounts();
    // The silent names were asked for, all of them in flight side by side.
    EXPECT_EQ(std::string::npos, StubCounts().find("never=0 ")) << StubCounts();
}

// CPU time the process has used so far, in milliseconds (user and system); -1 when unreadable.
static int64_t ProcessCpuMs(int32_t nPid) {
    std::ifstream in("/proc/" + std::to_string(nPid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    const size_t nClose = stat.rfind(')');
    if (nClose == std::string::npos) return -1;
    std::istringstream fields(stat.substr(nClose + 2));
    std::string field;
    int64_t nTicks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) nTicks += std::atoll(field.c_str());
    }
    return nTicks * 1000 / ::sysconf(_SC_CLK_TCK);
}

// /etc/resolv.conf turns into a FIFO nobody writes under the running agent (a bind mount in the
// agent's own mount namespace), then into a sane file again: while it is a FIFO names fail at once,
// saying why, an IP literal is carried and the agent stays idle; the sane file brings the names
// back within seconds, and Ctrl+C then ends the agent with "End." and status 0.
TEST_F(AgentNameLookupProcessTest, AResolvConfThatIsAFifoFailsNamesUntilASaneFileIsBack) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    const std::string sNsenter = Shell("command -v nsenter | tr -d '\\n'");
    if (sNsenter.empty() || sNsenter[0] != '/') GTEST_SKIP() << "the nsenter tool is not found";
    const int32_t nForward = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartAgent("<forward listen=\"" + std::to_string(nForward) +
                                       "\" listenBind=\"127.0.0.1\" programmable=\"true\"/>"));
    ASSERT_TRUE(WaitUntilTrue([&] { return CarriedByName(nForward, "before.wild.test", 1000, 5000).empty(); }, 30000))
        << CarriedByName(nForward, "before.wild.test", 1000, 5000) << Output(m_Agent);
    // A file over the agent's /etc/resolv.conf, seen by the agent alone; its type as the agent sees it.
    const std::string sAgentMounts = sNsenter + " --mount=/proc/" + std::to_string(m_Agent.nPid) + "/ns/mnt ";
    auto cover = [&](const std::string& sFile) {
        return Shell(sAgentMounts + "mount --bind " + sFile + " /etc/resolv.conf 2>&1; " + sAgentMounts +
                     "stat -L -c %F /etc/resolv.conf");
    };
    const std::string sFifo = StateFolder() + "/resolv.fifo";
    ASSERT_EQ(0, ::mkfifo(sFifo.c_str(), 0644));
    ASSERT_NE(std::string::npos, cover(sFifo).find("fifo")) << cover(sFifo);

    // Ten names, one a second: each fails at once; an IP literal is carried meanwhile.
    const int64_t nCpuBefore = ProcessCpuMs(m_Agent.nPid);
    const Clock::time_point tFifo = Clock::now();
    int32_t nCarried = 0;
    for (int i = 0; i < 10; ++i) {
        const Clock::time_point tRound = Clock::now();
        const std::string sHost = "fifo" + std::to_string(i) + ".wild.test";
        const Clock::time_point tAsked = Clock::now();
        if (CarriedByName(nForward, sHost, 100, 5000).empty()) ++nCarried;
        EXPECT_LT(MsSince(tAsked), 3000) << sHost << " waited";
        EXPECT_EQ("", CarriedByName(nForward, "127.0.0.1", 1000, 5000));
        const int64_t nRest = 1000 - MsSince(tRound);
        if (nRest > 0) SleepMs(int32_t(nRest));
    }
    // The first names may still have gone to the configuration before (it is looked at as names come).
    EXPECT_LE(nCarried, 1);
    const int64_t nCpu = ProcessCpuMs(m_Agent.nPid) - nCpuBefore;
    std::cout << "with a FIFO for resolv.conf: " << nCpu << " ms of the agent's CPU in " << MsSince(tFifo)
              << " ms\n";
    EXPECT_LT(nCpu, 3000);
    EXPECT_TRUE(WaitForLog(m_nAdmin, "the resolver configuration cannot be read safely (/etc/resolv.conf is not a "
                                     "regular file)"))
        << Page(m_nAdmin, "/log");

    // A sane file back: the names resolve again.
    const std::string sSane = StateFolder() + "/resolv.sane";
    {
        std::ofstream out(sSane, std::ios::trunc);
        out << "nameserver " << kStubAddress << "\noptions timeout:5 attempts:2\n";
    }
    ASSERT_NE(std::string::npos, cover(sSane).find("regular file")) << cover(sSane);
    int nAfter = 0;
    EXPECT_TRUE(WaitUntilTrue(
        [&] { return CarriedByName(nForward, "after" + std::to_string(nAfter++) + ".wild.test", 1000, 5000).empty(); },
        10000))
        << Output(m_Agent);

    EXPECT_EQ(0, ::kill(m_Agent.nPid, SIGINT));
    EXPECT_EQ(0, Wait(m_Agent, 20000)) << Output(m_Agent);
    EXPECT_NE(std::string::npos, Output(m_Agent).find("End.")) << Output(m_Agent);
}

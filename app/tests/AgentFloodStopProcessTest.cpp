// AgentFloodStopProcessTest.cpp: an agent whose "ssl-out" forward was just flooded with
// connections to a server that takes TCP and never answers TLS, or to an address where no host
// answers, is stopped with Ctrl+C: it writes "End." and exits with status 0 within a few seconds,
// round after round. Such a flood leaves the forward's finished connections (and their sockets)
// alive a while, past the stop's own releases. So does an agent stopped right after a hostile
// peer's flood: forged reliable-UDP invites, clients of forwards that go round, control headers
// naming the programmable forward itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/NamespaceProcessFixture.h"
#include "net/Rudp2Format.h"
#include "net/tests/DatagramForger.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The agent runs on the real clock, so that its stop is timed as a user sees it.
constexpr char kRealClock[] = "QUENFOLD_TIME_SPEED=256";
// The flood: connections, and how many a second.
constexpr int32_t kFloodConnections = 2000;
constexpr int32_t kFloodPerSecond = 200;
// The most client sockets the flood keeps open at once (the oldest close first), and the most
// connections the silent server holds: the test's descriptors stay bounded.
constexpr size_t kFloodOpen = 300;
constexpr size_t kServerHeld = 500;
// From Ctrl+C to "End.": 5 s. A forward's TLS connect holds no thread while it waits, so the stop
// waits for none of the flood's connections. Under a sanitizer every step of the agent runs 5 to 15
// times slower: there the bound still tells a stop that hangs (the fault this test is for left
// the agent waiting for its threads until it was ended by force) from a slow one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kStopBoundMs = 15000;
#else
constexpr int64_t kStopBoundMs = 5000;
#endif
// Beyond the console handler's 20-s end wait, so that a stop that hangs shows as one.
constexpr int64_t kExitWaitMs = 30000;
constexpr int32_t kRounds = 3;
// The no-host address (a test host behind a link of the namespace that drops every packet) and
// the rounds there.
constexpr char kNoHostAddress[] = "10.77.0.2";
constexpr int32_t kNoHostRounds = 2;

// Stops with name lookups in flight: the DNS stub inside the namespace (the resolver library asks
// port 53 only), how late it answers a late name (longer than the case takes to reach its stop),
// the connections naming hosts nobody answers in time, and the good names that go through beside
// them, ten a second. From Ctrl+C to "End.": a stop waits for no lookup, so a couple of seconds;
// under a sanitizer every step of the agent runs 5 to 15 times slower, and the bound still tells a
// stop that waits for a lookup's time-outs (10 s and more) from a slow one.
constexpr char kStubAddress[] = "127.0.0.53";
constexpr int32_t kLateAnswerMs = 20000;
constexpr int32_t kNamesInFlight = 5;
constexpr int32_t kGoodNamesPerSecond = 10;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kNamesStopBoundMs = 8000;
#else
constexpr int64_t kNamesStopBoundMs = 2500;
#endif

// A routing server answering every check with one "ok" item that lists the servers given as
// arguments; "{n}" in a server's text becomes the number of the check, so every lookup gets names
// of its own. Prints "PORT n", then "CHECK k" for every check.
const char kRoutingServer[] =
    "import http.server,itertools,sys\n"
    "urls=sys.argv[1:];count=itertools.count()\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_POST(self):\n"
    "        self.rfile.read(int(self.headers.get('Content-Length','0')));k=next(count)\n"
    "        servers=''.join('<server url=\"%s\" uid=\"U%d\" deviceuid=\"D\" gid=\"g\" time64=\"%d\"/>'%(u.replace('{n}',str(k)),i,1000-i) for i,u in enumerate(urls))\n"
    "        body=('<answer><item result=\"ok\">'+servers+'</item></answer>').encode()\n"
    "        try:\n"
    "            self.send_response(200);self.send_header('Content-Type','text/xml');self.send_header('Content-Length',str(len(body)))\n"
    "            self.end_headers();self.wfile.write(body)\n"
    "        except OSError: pass\n"
    "        say('CHECK',k)\n"
    "    def log_message(self,*a): pass\n"
    "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H);s.daemon_threads=True\n"
    "print('PORT',s.server_address[1],flush=True)\n"
    "s.serve_forever()\n";

// Opens a connection to the programmable forward on 127.0.0.1:nForward and sends its control
// header naming sHost:nPort; the descriptor, left open, or -1.
int OpenNamed(int32_t nForward, const std::string& sHost, int32_t nPort) {
    const int n = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (n < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(nForward));
    timeval bound{2, 0};
    (void)::setsockopt(n, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    const std::string header = kCommandGuid + sHost + '\0' + std::to_string(nPort) + '\0';
    if (::connect(n, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::send(n, header.data(), header.size(), MSG_NOSIGNAL) != ssize_t(header.size())) {
        ::close(n);
        return -1;
    }
    return n;
}

// The count of a zone ("never", "slow", ...) in the DNS stub's last line of counts; 0 before one.
int64_t StubCount(const std::string& sOutput, const std::string& sZone) {
    const size_t nLine = sOutput.rfind("dns-stub: queries");
    if (nLine == std::string::npos) return 0;
    const size_t nZone = sOutput.find(" " + sZone + "=", nLine);
    if (nZone == std::string::npos || nZone > sOutput.find('\n', nLine)) return 0;
    return std::atoll(sOutput.c_str() + nZone + sZone.size() + 2);
}

int64_t MsSince(steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count();
}

// A TCP server on a free loopback port that accepts every connection and never sends a byte (a
// TLS client waits for its server's hello in vain), on a thread of its own until destroyed.
class CSilentServer {
public:
    CSilentServer() {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (m_nListen < 0 || ::bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_nListen, 1024) != 0 ||
            ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
            return;
        }
        m_nPort = ntohs(address.sin_port);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CSilentServer() {
        m_bRunning = false;
        if (m_Thread.joinable()) m_Thread.join();
        for (int n : m_Held) ::close(n);
        if (m_nListen >= 0) ::close(m_nListen);
    }
    CSilentServer(const CSilentServer&) = delete;
    CSilentServer& operator=(const CSilentServer&) = delete;

    int32_t Port() const { return m_nPort; }
    int32_t Accepted() const { return m_nAccepted.load(); }

private:
    void Serve() {
        while (m_bRunning.load()) {
            pollfd fd{m_nListen, POLLIN, 0};
            if (::poll(&fd, 1, 50) != 1) continue;
            for (int n; (n = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                m_nAccepted.fetch_add(1);
                m_Held.push_back(n);
                if (m_Held.size() > kServerHeld) {
                    ::close(m_Held.front());
                    m_Held.pop_front();
                }
            }
        }
    }

    int m_nListen = -1;
    int32_t m_nPort = 0;
    std::atomic<bool> m_bRunning{true};
    std::atomic<int32_t> m_nAccepted{0};
    std::deque<int> m_Held;  // the server thread's only
    std::thread m_Thread;
};

// Opens kFloodConnections connections to 127.0.0.1:nPort, kFloodPerSecond a second, without
// waiting for any; closes them all at the end. The number whose connect was not refused at once.
int32_t Flood(int32_t nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(nPort));
    std::deque<int> open;
    int32_t nStarted = 0;
    const steady_clock::time_point tStart = steady_clock::now();
    for (int32_t i = 0; i < kFloodConnections; ++i) {
        std::this_thread::sleep_until(tStart + milliseconds(int64_t(i) * 1000 / kFloodPerSecond));
        const int n = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (n < 0) continue;
        if (::connect(n, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || errno == EINPROGRESS) {
            ++nStarted;
        }
        open.push_back(n);
        if (open.size() > kFloodOpen) {
            ::close(open.front());
            open.pop_front();
        }
    }
    for (int n : open) ::close(n);
    return nStarted;
}

class AgentFloodStopProcessTest : public NamespaceProcessFixture {
protected:
    struct SStopped {
        int64_t nEndMs = -1;            // to "End."; -1: never written
        int64_t nExitMs = 0;            // to the exit, or to the end of the wait
        int32_t nExitCode = kTimedOut;  // kTimedOut: it did not exit within the wait
    };
    // Waits at most kExitWaitMs from tSignal for the agent to exit, timing its "End." and its exit.
    // With pStacks, a stop that has not written "End." by nStacksAtMs has the agent's threads and
    // stacks taken there, while it still waits (the console handler ends it by force later).
    static SStopped WaitStopped(const SChild& child, steady_clock::time_point tSignal, int64_t nStacksAtMs = 0,
                                std::string* pStacks = nullptr) {
        SStopped stopped;
        while (MsSince(tSignal) < kExitWaitMs) {
            if (stopped.nEndMs < 0 && Output(child).find("End.") != std::string::npos) stopped.nEndMs = MsSince(tSignal);
            if (pStacks && pStacks->empty() && stopped.nEndMs < 0 && MsSince(tSignal) >= nStacksAtMs) {
                *pStacks = WhatTheProcessIsDoing(child.nPid, 0);
            }
            if (WaitChildProcessFor(child.nPid, 2, &stopped.nExitCode) == XRES_OK) break;
            stopped.nExitCode = kTimedOut;
        }
        stopped.nExitMs = MsSince(tSignal);
        if (stopped.nEndMs < 0 && Output(child).find("End.") != std::string::npos) stopped.nEndMs = stopped.nExitMs;
        return stopped;
    }

    // An agent whose forward on a free port wraps its connections to sHost:nPort in TLS, once its
    // admin port and forward listen; inside the test's namespace with bInside. False (with the
    // agent's words) when no start did.
    bool StartFloodedAgent(const std::string& sHost, int32_t nPort, bool bInside, SChild& rChild, int32_t& rListen,
                           std::string& rWhy) {
        return StartAgentWithForward("host=\"" + sHost + "\" port=\"" + std::to_string(nPort) + "\" wrapper=\"ssl-out\"",
                                     bInside, rChild, rListen, rWhy);
    }
    // An agent with one forward on a free port, its other attributes sAttributes, once its admin
    // port and forward listen; inside the test's namespace with bInside. False (with the agent's
    // words) when no start did.
    bool StartAgentWithForward(const std::string& sAttributes, bool bInside, SChild& rChild, int32_t& rListen,
                               std::string& rWhy) {
        int32_t nAdmin = 0;
        return StartAgentWithForwards(
            [&](int32_t nListen) {
                return "<forward listen=\"" + std::to_string(nListen) + "\" listenBind=\"127.0.0.1\" " + sAttributes + "/>";
            },
            bInside, rChild, nAdmin, rListen, rWhy);
    }
    // The same with the forwards that forwards(nListen) writes, the first of them on nListen; the
    // admin port in rAdmin.
    bool StartAgentWithForwards(const std::function<std::string(int32_t nListen)>& forwards, bool bInside, SChild& rChild,
                                int32_t& rAdmin, int32_t& rListen, std::string& rWhy) {
        for (int32_t nAttempt = 0; nAttempt < 3; ++nAttempt) {
            const int32_t nAdmin = rAdmin = FreePort();
            rListen = FreePort();
            const std::string sProgram = StateFolder() + "/program.xml";
            std::ofstream(sProgram) << "<data>" << forwards(rListen) << "</data>";
            const std::vector<std::string> args = {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/settings/",
                                                   "--program=" + sProgram};
            if (bInside) {
                std::vector<std::string> all = {kRealClock, QUENFOLD_EXECUTABLE};
                all.insert(all.end(), args.begin(), args.end());
                rChild = StartInside("/usr/bin/env", all);
            } else {
                rChild = Start(QUENFOLD_EXECUTABLE, args, {kRealClock});
            }
            const bool bListening =
                WaitForText(rChild.sOutput, "Listening admin", 30000) && WaitUntilTrue([&] {
                    const std::string sPage =
                        bInside ? Page(nAdmin, "/hardware/statistics")
                                : Shell("curl -s --max-time 5 " + Url(nAdmin) + "/hardware/statistics | iconv -f UTF-16LE -t UTF-8");
                    return sPage.find("status: listening (on)") != std::string::npos;
                }, 20000);
            if (bListening) return true;
            rWhy = Output(rChild);
            (void)::kill(rChild.nPid, SIGKILL);
            (void)Wait(rChild, 5000);
        }
        return false;
    }

    // Floods the agent's forward (from inside the namespace with bInside), sends Ctrl+C and waits
    // for the stop; prints the round's figures and checks the stop. False once a check failed.
    bool FloodAndStop(const char* szCase, int32_t nRound, const SChild& agent, int32_t nListen, bool bInside,
                      const std::function<std::string()>& reached) {
        int32_t nStarted = 0;
        if (bInside) {
            EXPECT_TRUE(m_space.RunInside([&] { nStarted = Flood(nListen); }));
        } else {
            nStarted = Flood(nListen);
        }
        EXPECT_GT(nStarted, kFloodConnections / 2) << szCase << " round " << nRound;
        const std::string sCase = std::string(szCase) + ", round " + std::to_string(nRound);
        return StopAndCheck(sCase, agent, nListen, kStopBoundMs, [&] {
            return std::to_string(nStarted) + " connections" + reached();
        });
    }

    // Sends Ctrl+C and waits for the stop; prints the figures (from figures(), after the stop) and
    // the stop's times, and checks that "Quit." and "End." came, the latter within nBoundMs of
    // Ctrl+C, and that the agent exited with 0. False once a check failed.
    bool StopAndCheck(const std::string& sCase, const SChild& agent, int32_t nListen, int64_t nBoundMs,
                      const std::function<std::string()>& figures) {
        const steady_clock::time_point tSignal = steady_clock::now();
        EXPECT_EQ(0, ::kill(agent.nPid, SIGINT));
        std::string sStacks;
        const SStopped stopped = WaitStopped(agent, tSignal, nBoundMs, &sStacks);
        const std::string sOutput = Output(agent);
        std::printf("[ stop     ] %s: %s; Ctrl+C to \"End.\" %lld ms, to the exit %lld ms, status %d\n", sCase.c_str(),
                    figures().c_str(), static_cast<long long>(stopped.nEndMs), static_cast<long long>(stopped.nExitMs),
                    stopped.nExitCode);
        const size_t nTook = sOutput.find("Stop took");
        if (nTook != std::string::npos) std::printf("%s\n", sOutput.substr(nTook, sOutput.find('\n', nTook) - nTook).c_str());
        EXPECT_EQ(0, stopped.nExitCode) << sCase << "\n" << sOutput;
        EXPECT_NE(std::string::npos, sOutput.find("Quit.")) << sOutput;
        EXPECT_GE(stopped.nEndMs, 0) << "no \"End.\" in " << sCase << "\n" << sOutput << sStacks;
        EXPECT_LT(stopped.nEndMs, nBoundMs) << sCase << "\n" << sOutput << sStacks;
        if (stopped.nExitCode == kTimedOut) {
            ADD_FAILURE() << WhatTheProcessIsDoing(agent.nPid, nListen);
            (void)::kill(agent.nPid, SIGKILL);
            (void)Wait(agent, 5000);
        }
        return !HasFailure();
    }
};

// Each round: a flood of 2,000 connections at 200 a second to the forward, each of which starts a
// TLS connect that the silent server never answers, then Ctrl+C right after the last one.
TEST_F(AgentFloodStopProcessTest, AStopRightAfterAFloodToASilentTlsServerEnds) {
    const CSilentServer server;
    ASSERT_NE(0, server.Port());
    for (int32_t nRound = 0; nRound < kRounds; ++nRound) {
        SChild agent;
        int32_t nListen = 0;
        std::string sWhy;
        ASSERT_TRUE(StartFloodedAgent("127.0.0.1", server.Port(), false, agent, nListen, sWhy)) << sWhy;
        const int32_t nAcceptedBefore = server.Accepted();
        const bool bStopped = FloodAndStop("silent TLS server", nRound, agent, nListen, false, [&] {
            return ", " + std::to_string(server.Accepted() - nAcceptedBefore) + " reached the server";
        });
        // The forward reached the silent server: its TLS connects were under way.
        EXPECT_GT(server.Accepted(), nAcceptedBefore) << "round " << nRound;
        if (!bStopped) break;
    }
}

// The same to an address where no host answers: the agent runs in a namespace of the test's own,
// where the address lies behind a link that drops every packet, so each TCP connect waits for its
// time-out.
TEST_F(AgentFloodStopProcessTest, AStopRightAfterAFloodToAnAddressWhereNoHostAnswersEnds) {
    const std::string sReason = PrepareSpace();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    // A pair of virtual links inside the namespace: packets for the address go out of one end,
    // to a link address that the other end (up, without an address) drops.
    ASSERT_TRUE(m_space.Ip("link add qfdrop0 type veth peer name qfdrop1"));
    ASSERT_TRUE(m_space.Ip("link set qfdrop0 up"));
    ASSERT_TRUE(m_space.Ip("link set qfdrop1 up"));
    ASSERT_TRUE(m_space.Ip("addr add 10.77.0.1/24 dev qfdrop0"));
    ASSERT_TRUE(m_space.Ip(std::string("neigh add ") + kNoHostAddress + " lladdr 02:00:00:00:77:02 dev qfdrop0 nud permanent"));
    for (int32_t nRound = 0; nRound < kNoHostRounds; ++nRound) {
        SChild agent;
        int32_t nListen = 0;
        std::string sWhy;
        ASSERT_TRUE(StartFloodedAgent(kNoHostAddress, 443, true, agent, nListen, sWhy)) << sWhy;
        if (!FloodAndStop("no host answers", nRound, agent, nListen, true, [] { return std::string(); })) break;
    }
}

// Ctrl+C while connections of the one programmable forward wait for their names: names the DNS
// stub never answers (the resolver would ask each for 15 s), names it answers only long after the
// stop, and a routed target whose routing answer lists only names nobody answers (the routed
// lookup waits for them up to its 10 s deadline). Meanwhile good names go through, ten a second.
// The stop ends the lookups in flight, the connections waiting for them with them, and the
// resolver's thread: "End." comes within a couple of seconds of Ctrl+C, and the agent exits with 0.
TEST_F(AgentFloodStopProcessTest, AStopWithNameLookupsInFlightEnds) {
    const std::string sReason = PrepareSpace();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    ASSERT_TRUE(SetResolver(kStubAddress)) << "the namespace's resolv.conf cannot be written under /etc/netns";
    const SChild stub = StartInside(QUENFOLD_DNS_STUB_EXECUTABLE,
                                    {std::string("--listen=") + kStubAddress + ":53", "--wild=127.0.0.1",
                                     "--slow-ms=" + std::to_string(kLateAnswerMs), "--lifetime-s=900"});
    ASSERT_TRUE(WaitForText(stub.sOutput, "dns-stub: ready", 30000)) << Output(stub);
    // Where the good names (and the names' port) lead: a server inside the namespace that takes
    // every connection and says nothing.
    std::unique_ptr<CSilentServer> pServer;
    ASSERT_TRUE(m_space.RunInside([&] { pServer = std::make_unique<CSilentServer>(); }));
    ASSERT_NE(0, pServer->Port());
    const std::string sRoutingScript = StateFolder() + "/routing.py";
    WritePythonStub(sRoutingScript, kRoutingServer);
    std::vector<std::string> routingArgs{"-u", sRoutingScript};
    for (int i = 1; i <= 3; ++i) {
        routingArgs.push_back("s" + std::to_string(i) + "-{n}.never.test:" + std::to_string(pServer->Port()));
    }
    const SChild routing = StartInside("/usr/bin/python3", routingArgs);
    int32_t nRouting = 0;
    ASSERT_TRUE(WaitUntilTrue([&] {
        const std::string text = Output(routing);
        const size_t n = text.find("PORT ");
        if (n == std::string::npos || text.find('\n', n) == std::string::npos) return false;
        nRouting = std::atoi(text.c_str() + n + 5);
        return true;
    }, 30000)) << Output(routing);

    struct SCase {
        const char* szCase;
        const char* szZone;  // the stub's zone of the names in flight
        bool bRouted;        // named through a routed target
    };
    const SCase cases[] = {
        {"names never answered", "never", false},
        {"names answered late", "slow", false},
        {"a routed lookup of names never answered", "never", true},
    };
    for (const SCase& c : cases) {
        SChild agent;
        int32_t nForward = 0;
        std::string sWhy;
        ASSERT_TRUE(StartAgentWithForward("programmable=\"true\"", true, agent, nForward, sWhy)) << c.szCase << "\n" << sWhy;
        const int64_t nZoneBefore = StubCount(Output(stub), c.szZone);
        const int32_t nAcceptedBefore = pServer->Accepted();
        // The connections whose names stay in flight, one every 300 ms, with the good names
        // between them; all held open until the agent has stopped.
        std::vector<int> open;
        int32_t nGood = 0;
        ASSERT_TRUE(m_space.RunInside([&] {
            const steady_clock::time_point tStart = steady_clock::now();
            for (int32_t i = 0; i < kNamesInFlight; ++i) {
                const std::string sHost = c.bRouted ? std::string("#127.0.0.1")
                                                    : "n" + std::to_string(i) + "-" + std::to_string(nZoneBefore) + "." +
                                                          c.szZone + ".test";
                const int n = OpenNamed(nForward, sHost, c.bRouted ? nRouting : pServer->Port());
                if (n >= 0) open.push_back(n);
                for (int32_t k = 0; k < 3; ++k) {
                    std::this_thread::sleep_until(tStart + milliseconds(int64_t(nGood + 1) * 1000 / kGoodNamesPerSecond));
                    const int nGoodSocket = OpenNamed(nForward, "g" + std::to_string(nGood) + "-" +
                                                                    std::to_string(nZoneBefore) + ".wild.test",
                                                      pServer->Port());
                    ++nGood;
                    if (nGoodSocket >= 0) open.push_back(nGoodSocket);
                }
            }
        }));
        // Every name of the case has reached the stub (routed ones once their routing answer came),
        // and the good names their server: the lookups are in flight.
        const int64_t nWanted = c.bRouted ? int64_t(kNamesInFlight) * 3 : kNamesInFlight;
        const bool bInFlight = WaitUntilTrue([&] {
            return StubCount(Output(stub), c.szZone) - nZoneBefore >= nWanted && pServer->Accepted() > nAcceptedBefore;
        }, 10000);
        EXPECT_TRUE(bInFlight) << c.szCase << ": " << StubCount(Output(stub), c.szZone) - nZoneBefore << " of " << nWanted
                               << " names asked, " << pServer->Accepted() - nAcceptedBefore << " good connections\n"
                               << Output(routing) << Output(agent);
        const bool bStopped = StopAndCheck(c.szCase, agent, nForward, kNamesStopBoundMs, [&] {
            return std::to_string(StubCount(Output(stub), c.szZone) - nZoneBefore) + " names asked in flight, " +
                   std::to_string(pServer->Accepted() - nAcceptedBefore) + " of " + std::to_string(nGood) +
                   " good names connected";
        });
        for (int n : open) ::close(n);
        if (!bStopped) break;
    }
    // The server goes inside the namespace's life, before the fixture ends it.
    pServer.reset();
}

// Ctrl+C right after a hostile peer's flood, while what it sent is still on its way: forged
// invites of the second reliable-UDP protocol to the admin address's UDP ports (their sources
// never answer), clients of a forward to its own port and of a pair naming each other, and peers
// of the programmable forward whose control headers name the forward itself, hop after hop. The
// flood's connections stay open through the stop. "End." comes within the bound and the agent
// exits with 0.
TEST_F(AgentFloodStopProcessTest, AStopRightAfterEachHostilePeersFloodEnds) {
    constexpr int32_t kInvitePairs = 2000, kLoopClients = 200, kHeaderPeers = 20, kHopsPerPeer = 6000;
    int32_t nPairA = 0, nPairB = 0;
    struct SCase {
        const char* szCase;
        std::function<std::string(int32_t nListen)> forwards;
        // Sends the flood to the agent (admin port, first forward's port); its connections stay in rOpen.
        std::function<std::string(int32_t nAdmin, int32_t nListen, std::vector<int>& rOpen)> flood;
    };
    const SCase cases[] = {
        {"forged invites",
         [](int32_t nListen) {
             return "<forward listen=\"" + std::to_string(nListen) + "\" listenBind=\"127.0.0.1\" programmable=\"true\"/>";
         },
         [](int32_t nAdmin, int32_t, std::vector<int>&) {
             CDatagramForger forger;
             EXPECT_TRUE(forger.Ok());
             int32_t nSent = 0;
             for (int32_t i = 0; i < kInvitePairs; ++i) {
                 RUDPControl2 invite;
                 invite.nWord = kRudp2WordInvite;
                 invite.nValue = 1;
                 invite.nConnectionId = 0x4300000000000000ull + uint64_t(i);
                 invite.settings.nFlags = (i % 2) ? (9u | 2u) : (1u | 2u | 4u | 8u | 16u);
                 std::vector<uint8_t> bytes(kRudp2ControlSize);
                 invite.Store(bytes.data());
                 nSent += forger.Send(uint32_t(i + 1), nAdmin, bytes) ? 1 : 0;
                 nSent += forger.Send(uint32_t(i + 1), nAdmin + 1, bytes) ? 1 : 0;
             }
             return std::to_string(nSent) + " invites sent";
         }},
        {"forwards that go round",
         [&](int32_t nListen) {
             nPairA = FreePort();
             nPairB = FreePort();
             const auto forward = [](int32_t nFrom, int32_t nTo) {
                 return "<forward listen=\"" + std::to_string(nFrom) + "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\"" +
                        std::to_string(nTo) + "\"/>";
             };
             return forward(nListen, nListen) + forward(nPairA, nPairB) + forward(nPairB, nPairA);
         },
         [&](int32_t, int32_t nListen, std::vector<int>& rOpen) {
             for (int32_t i = 0; i < kLoopClients; ++i) {
                 const int n = ConnectTcpLoopback(i % 2 ? nPairA : nListen);
                 if (n < 0) continue;
                 (void)::send(n, "hello", 5, MSG_NOSIGNAL);  // a refusal may reset the connection first
                 rOpen.push_back(n);
             }
             return std::to_string(rOpen.size()) + " clients connected";
         }},
        {"headers naming the programmable forward",
         [](int32_t nListen) {
             return "<forward listen=\"" + std::to_string(nListen) + "\" listenBind=\"127.0.0.1\" programmable=\"true\"/>";
         },
         [](int32_t, int32_t nListen, std::vector<int>& rOpen) {
             std::string sHeaders;
             const std::string sHop = kCommandGuid + "127.0.0.1" + '\0' + std::to_string(nListen) + '\0';
             for (int32_t i = 0; i < kHopsPerPeer; ++i) sHeaders += sHop;
             for (int32_t i = 0; i < kHeaderPeers; ++i) {
                 const int n = ConnectTcpLoopback(nListen);
                 if (n < 0) continue;
                 // The agent may close before it has taken everything: what it took is enough.
                 (void)::send(n, sHeaders.data(), sHeaders.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                 rOpen.push_back(n);
             }
             return std::to_string(rOpen.size()) + " peers connected";
         }},
    };
    for (const SCase& c : cases) {
        for (int32_t nRound = 0; nRound < 2; ++nRound) {
            SChild agent;
            int32_t nAdmin = 0, nListen = 0;
            std::string sWhy;
            ASSERT_TRUE(StartAgentWithForwards(c.forwards, false, agent, nAdmin, nListen, sWhy)) << c.szCase << "\n" << sWhy;
            std::vector<int> open;
            const std::string sSent = c.flood(nAdmin, nListen, open);
            const bool bStopped = StopAndCheck(std::string(c.szCase) + ", round " + std::to_string(nRound), agent, nListen,
                                               kStopBoundMs, [&] { return sSent; });
            for (int n : open) ::close(n);
            if (!bStopped) return;
        }
    }
}

}  // namespace

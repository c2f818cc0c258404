// AgentFloodStopProcessTest.cpp: an agent whose "ssl-out" forward was just flooded with
// connections to a server that takes TCP and never answers TLS, or to an address where no host
// answers, is stopped with Ctrl+C: it writes "End." and exits with status 0 within a few seconds,
// round after round. Such a flood leaves the forward's finished connections (and their sockets)
// alive a while, past the stop's own releases.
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
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/NamespaceProcessFixture.h"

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
    static SStopped WaitStopped(const SChild& child, steady_clock::time_point tSignal) {
        SStopped stopped;
        while (MsSince(tSignal) < kExitWaitMs) {
            if (stopped.nEndMs < 0 && Output(child).find("End.") != std::string::npos) stopped.nEndMs = MsSince(tSignal);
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
        for (int32_t nAttempt = 0; nAttempt < 3; ++nAttempt) {
            const int32_t nAdmin = FreePort();
            rListen = FreePort();
            const std::string sProgram = StateFolder() + "/program.xml";
            std::ofstream(sProgram) << "<data><forward listen=\"" << rListen << "\" listenBind=\"127.0.0.1\" "
                                    << "host=\"" << sHost << "\" port=\"" << nPort << "\" wrapper=\"ssl-out\"/></data>";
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
        const steady_clock::time_point tSignal = steady_clock::now();
        EXPECT_EQ(0, ::kill(agent.nPid, SIGINT));
        const SStopped stopped = WaitStopped(agent, tSignal);
        const std::string sOutput = Output(agent);
        std::printf("[ stop     ] %s, round %d: %d connections%s; Ctrl+C to \"End.\" %lld ms, to the exit %lld ms, "
                    "status %d\n",
                    szCase, nRound, nStarted, reached().c_str(), static_cast<long long>(stopped.nEndMs),
                    static_cast<long long>(stopped.nExitMs), stopped.nExitCode);
        const size_t nTook = sOutput.find("Stop took");
        if (nTook != std::string::npos) std::printf("%s\n", sOutput.substr(nTook, sOutput.find('\n', nTook) - nTook).c_str());
        EXPECT_EQ(0, stopped.nExitCode) << szCase << " round " << nRound << "\n" << sOutput;
        EXPECT_NE(std::string::npos, sOutput.find("Quit.")) << sOutput;
        EXPECT_GE(stopped.nEndMs, 0) << "no \"End.\" in " << szCase << " round " << nRound << "\n" << sOutput;
        EXPECT_LT(stopped.nEndMs, kStopBoundMs) << szCase << " round " << nRound << "\n" << sOutput;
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

}  // namespace

// AgentForwardingTest.cpp: two agents forward a port: agent A's forward reaches a web server
// through agent B's programmable port over the second reliable-UDP protocol; an agent stopped
// while its forward connects to a silent peer over that protocol ends in order; a few hundred
// clients whose connects wait on such a peer cost the agent no threads each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

class AgentForwardingTest : public ProcessFixture {
protected:
    // The agent's statistics page as UTF-8 text.
    static std::string Statistics(int32_t nAdminPort) {
        return Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(nAdminPort) +
                     "/hardware/statistics | iconv -f UTF-16LE -t UTF-8");
    }
    SChild StartAgent(const std::string& sName, int32_t nAdminPort, const std::string& sProgram) {
        const std::string sFile = StateFolder() + "/" + sName + ".xml";
        std::ofstream(sFile) << sProgram;
        return Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdminPort),
                                           "--settings=" + StateFolder() + "/" + sName + "/", "--program=" + sFile});
    }
};

// 2 MB from a web server through A's forward and B's programmable UDPN port, compared by digest.
TEST_F(AgentForwardingTest, PortForwardedThroughAProgrammableUdpnPort) {
    const std::string sFolder = StateFolder() + "/www";
    ASSERT_EQ("", Shell("mkdir -p " + sFolder + " && head -c 2097152 /dev/urandom > " + sFolder + "/data.bin 2>&1"));
    const int32_t nWeb = FreePort();
    const SChild web = Start("/usr/bin/python3", {"-m", "http.server", "--bind", "127.0.0.1", "--directory", sFolder,
                                                  std::to_string(nWeb)});
    const int32_t nAdminA = FreePort();
    const int32_t nAdminB = FreePort();
    const int32_t nPortA = FreePort();
    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nAdminB, "<data><forward listen=\"" + std::to_string(nPortB) +
                                                   "\" UDPN=\"true\" programmable=\"true\" comment=\"B\"/></data>");
    const SChild a = StartAgent("a", nAdminA, "<data><forward listen=\"" + std::to_string(nPortA) + "\" host=\"127.0.0.1:" +
                                                   std::to_string(nWeb) + "^udpn.127.0.0.1\" port=\"" +
                                                   std::to_string(nPortB) + "\" comment=\"A\"/></data>");
    ASSERT_TRUE(WaitForText(a.sOutput, "Listening admin", 30000)) << Output(a);
    ASSERT_TRUE(WaitForText(b.sOutput, "Listening admin", 30000)) << Output(b);
    const std::string sExpected = Shell("sha256sum < " + sFolder + "/data.bin");
    // Ready before the one transfer: the web server answers, and both agents' forwards listen
    // (A on TCP and UDP, B on TCP and on the port pair of the second reliable-UDP protocol).
    ASSERT_TRUE(WaitUntilTrue([&] {
        return Shell("curl -sf -o /dev/null --max-time 5 http://127.0.0.1:" + std::to_string(nWeb) + "/ && echo up") == "up\n";
    })) << "the web server did not answer";
    for (const int32_t nAdmin : {nAdminA, nAdminB}) {
        ASSERT_TRUE(WaitUntilTrue([&] { return CountText(Statistics(nAdmin), "status: listening (on)") >= 2; }))
            << Statistics(nAdmin) << Output(a) << Output(b);
    }
    // One transfer, checked as it comes: a byte lost on the way is a failure, not a reason to try again.
    const std::string sGot =
        Shell("curl -sf --max-time 60 http://127.0.0.1:" + std::to_string(nPortA) + "/data.bin | sha256sum");
    EXPECT_EQ(sExpected, sGot) << Output(a) << Output(b);
    const std::string sStatistics = Statistics(nAdminA);
    EXPECT_NE(std::string::npos, sStatistics.find("<forwarder")) << sStatistics;
    EXPECT_NE(std::string::npos, sStatistics.find("comment=\"A\"")) << sStatistics;
    (void)web;
}

// Two UDP sockets on consecutive loopback ports that read nothing and answer nothing: the port pair
// of a peer of the second reliable-UDP protocol that never answers an invite.
class CSilentUdpPair {
public:
    CSilentUdpPair() {
        for (int nAttempt = 0; nAttempt < 50 && m_nPort == 0; ++nAttempt) {
            Close();
            m_nSockets[0] = Bind(0);
            if (m_nSockets[0] < 0) continue;
            sockaddr_in address{};
            socklen_t nLength = sizeof(address);
            if (::getsockname(m_nSockets[0], reinterpret_cast<sockaddr*>(&address), &nLength) != 0) continue;
            const int32_t nPort = ntohs(address.sin_port);
            if (nPort >= 65535) continue;
            m_nSockets[1] = Bind(nPort + 1);
            if (m_nSockets[1] >= 0) m_nPort = nPort;
        }
    }
    ~CSilentUdpPair() { Close(); }
    CSilentUdpPair(const CSilentUdpPair&) = delete;
    CSilentUdpPair& operator=(const CSilentUdpPair&) = delete;
    int32_t Port() const { return m_nPort; }

private:
    static int Bind(int32_t nPort) {
        const int nSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(nPort));
        if (nSocket >= 0 && ::bind(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return nSocket;
        if (nSocket >= 0) ::close(nSocket);
        return -1;
    }
    void Close() {
        for (int& n : m_nSockets) {
            if (n >= 0) ::close(n);
            n = -1;
        }
    }
    int m_nSockets[2] = {-1, -1};
    int32_t m_nPort = 0;
};

// A TCP connection to a loopback port, closed with the object.
class CTcpClient {
public:
    explicit CTcpClient(int32_t nPort) {
        m_nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(nPort));
        m_bConnected = m_nSocket >= 0 && ::connect(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~CTcpClient() {
        if (m_nSocket >= 0) ::close(m_nSocket);
    }
    CTcpClient(const CTcpClient&) = delete;
    CTcpClient& operator=(const CTcpClient&) = delete;
    bool Connected() const { return m_bConnected; }

private:
    int m_nSocket = -1;
    bool m_bConnected = false;
};

// An interrupt that comes while the forward connects to a peer that never answers (the handshake
// of the second reliable-UDP protocol waits for its time-out) ends the agent in order: the stop
// cancels the connect, "End." is written and the exit status is 0.
TEST_F(AgentForwardingTest, AStopCancelsAPendingConnectOverTheSecondReliableUdpProtocol) {
    const CSilentUdpPair silent;
    ASSERT_NE(0, silent.Port());
    const int32_t nAdmin = FreePort();
    const int32_t nListen = FreePort();
    const SChild a = StartAgent("a", nAdmin, "<data><forward listen=\"" + std::to_string(nListen) +
                                                 "\" listenBind=\"127.0.0.1\" host=\"udpn.127.0.0.1\" port=\"" +
                                                 std::to_string(silent.Port()) + "\" comment=\"S\"/></data>");
    ASSERT_TRUE(WaitForText(a.sOutput, "Listening admin", 30000)) << Output(a);
    ASSERT_TRUE(WaitUntilTrue([&] { return CountText(Statistics(nAdmin), "status: listening (on)") >= 2; }))
        << Statistics(nAdmin) << Output(a);
    // Each client's connection starts a connect that lasts the forward's connect time-out; new
    // clients keep coming until the statistics show several connecting at once, so connects are
    // still pending (in their handshake) when the interrupt comes.
    constexpr int32_t kConnecting = 2;
    std::vector<std::unique_ptr<CTcpClient>> clients;
    int32_t nConnecting = 0;
    std::string sStatistics;
    for (int32_t nTry = 0; nTry < 300 && nConnecting < kConnecting; ++nTry) {
        for (int32_t n = 0; n < 2; ++n) {
            clients.push_back(std::make_unique<CTcpClient>(nListen));
            ASSERT_TRUE(clients.back()->Connected());
        }
        sStatistics = Statistics(nAdmin);
        nConnecting = CountText(sStatistics, "state=\"Connecting\"");
    }
    ASSERT_GE(nConnecting, kConnecting) << sStatistics << Output(a);
    ASSERT_EQ(0, ::kill(a.nPid, SIGINT));
    EXPECT_EQ(0, Wait(a, 15000)) << Output(a);
    const std::string sOutput = Output(a);
    EXPECT_NE(std::string::npos, sOutput.find("Quit.")) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("End.")) << sOutput;
}

// What the agent holds, from /proc: threads (all, and those outside the forwarder's worker pool),
// resident memory and descriptors.
struct SHeld {
    int32_t nThreads = 0;
    int32_t nOtherThreads = 0;
    int64_t nRssKb = 0;
    int32_t nDescriptors = 0;
};

SHeld HeldBy(int32_t nPid) {
    SHeld held;
    const std::string sProcess = "/proc/" + std::to_string(nPid);
    std::ifstream in(sProcess + "/status");
    for (std::string sLine; std::getline(in, sLine);) {
        if (sLine.rfind("Threads:", 0) == 0) held.nThreads = std::atoi(sLine.c_str() + 8);
        if (sLine.rfind("VmRSS:", 0) == 0) held.nRssKb = std::atoll(sLine.c_str() + 6);
    }
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(sProcess + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string sName;
        std::getline(std::ifstream(it->path() / "comm"), sName);
        if (sName.rfind("Forward Process", 0) != 0) ++held.nOtherThreads;
    }
    for (auto it = std::filesystem::directory_iterator(sProcess + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++held.nDescriptors;
    }
    return held;
}

// A few hundred clients come at once to a forward whose destination, over the second reliable-UDP
// protocol, never answers. While their connects wait the agent's threads stay within a few dozen
// of its idle count (no thread per waiting connect) and its memory within tens of MB; once the
// clients have gone its threads and descriptors are back near their idle counts within seconds.
// The forwarder's worker pool, which steps the connections, grows with the burst of their steps
// up to its configured maximum, the more so on a slow or busy machine and under the faster clock
// the agents run with here (a step's wait looks ten times longer to the pool): it is bounded by
// that maximum, and the bound of a few dozen applies to all other threads.
TEST_F(AgentForwardingTest, ClientsWaitingOnASilentUdpnDestinationCostNoThreadsEach) {
    constexpr int32_t kClients = 300;
    constexpr int32_t kMoreThreads = 40;
    constexpr int32_t kForwardPoolMost = 128;
    constexpr int64_t kMoreRssKb = 48 * 1024;
    constexpr int32_t kMoreDescriptors = 16;
    const CSilentUdpPair silent;
    ASSERT_NE(0, silent.Port());
    const int32_t nAdmin = FreePort();
    const int32_t nListen = FreePort();
    const SChild a = StartAgent("a", nAdmin, "<data><forward listen=\"" + std::to_string(nListen) +
                                                 "\" listenBind=\"127.0.0.1\" host=\"udpn.127.0.0.1\" port=\"" +
                                                 std::to_string(silent.Port()) + "\" comment=\"S\"/></data>");
    ASSERT_TRUE(WaitForText(a.sOutput, "Listening admin", 30000)) << Output(a);
    ASSERT_TRUE(WaitUntilTrue([&] { return CountText(Statistics(nAdmin), "status: listening (on)") >= 2; }))
        << Statistics(nAdmin) << Output(a);
    const SHeld idle = HeldBy(a.nPid);
    ASSERT_GT(idle.nThreads, 0);
    // The agent is watched from before the first client until after the last has gone.
    std::atomic<bool> bWatching{true};
    std::atomic<int32_t> nMostThreads{0};
    std::atomic<int32_t> nMostOtherThreads{0};
    std::atomic<int64_t> nMostRssKb{0};
    std::thread watcher([&] {
        while (bWatching.load()) {
            const SHeld now = HeldBy(a.nPid);
            nMostThreads = std::max(nMostThreads.load(), now.nThreads);
            nMostOtherThreads = std::max(nMostOtherThreads.load(), now.nOtherThreads);
            nMostRssKb = std::max(nMostRssKb.load(), now.nRssKb);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::unique_ptr<CTcpClient>> clients;
    for (int32_t n = 0; n < kClients; ++n) clients.push_back(std::make_unique<CTcpClient>(nListen));
    const int32_t nConnected =
        int32_t(std::count_if(clients.begin(), clients.end(), [](const auto& p) { return p->Connected(); }));
    // Every client's connection is taken in and starts its connect, which waits the forward's
    // time-out (4 s of the agent's clock) for the silent peer; later ones fail at once once the
    // destination is known dead. The clients stay until the forward has taken in every one and
    // lists no connection still connecting.
    std::string sStatistics;
    const bool bSettled = WaitUntilTrue([&] {
        sStatistics = Statistics(nAdmin);
        const size_t nAt = sStatistics.find("totalConn=\"");
        const int32_t nTaken = nAt == std::string::npos ? 0 : std::atoi(sStatistics.c_str() + nAt + 11);
        return nTaken >= kClients && CountText(sStatistics, "state=\"Connecting\"") == 0;
    });
    clients.clear();
    // Threads and descriptors are back near idle within seconds of the clients' going.
    SHeld after;
    const bool bBack = WaitUntilTrue([&] {
        after = HeldBy(a.nPid);
        return after.nOtherThreads <= idle.nOtherThreads + kMoreThreads &&
               after.nDescriptors <= idle.nDescriptors + kMoreDescriptors;
    });
    bWatching = false;
    watcher.join();
    EXPECT_EQ(kClients, nConnected);
    EXPECT_TRUE(bSettled) << sStatistics;
    EXPECT_LE(nMostOtherThreads.load(), idle.nOtherThreads + kMoreThreads) << "idle: " << idle.nOtherThreads;
    EXPECT_LE(nMostThreads.load(), idle.nThreads + kMoreThreads + kForwardPoolMost) << "idle: " << idle.nThreads;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // (A sanitizer's shadow memory grows with every byte touched: the bound holds without one.)
    EXPECT_LE(nMostRssKb.load(), idle.nRssKb + kMoreRssKb) << "idle: " << idle.nRssKb << " kB";
#endif
    EXPECT_TRUE(bBack) << "threads outside the forwarder's pool " << after.nOtherThreads << " (idle "
                       << idle.nOtherThreads << "), descriptors " << after.nDescriptors << " (idle "
                       << idle.nDescriptors << ")";
    std::printf("agent with %d clients waiting on a silent udpn destination: threads %d -> most %d -> %d "
                "(outside the forwarder's pool %d -> most %d -> %d), RSS %lld -> most %lld kB\n",
                kClients, idle.nThreads, nMostThreads.load(), after.nThreads, idle.nOtherThreads,
                nMostOtherThreads.load(), after.nOtherThreads, (long long)idle.nRssKb, (long long)nMostRssKb.load());
}

}  // namespace

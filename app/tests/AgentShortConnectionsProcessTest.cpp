// AgentShortConnectionsProcessTest.cpp: an agent under thousands of short connections a second
// (32 in flight, a request and its answer on each, as a load generator's "Connection: close" runs
// make them), through a plain forward to a small web server and on its own admin server: every
// request is answered, and the agent holds few descriptors at any time, since a connection that
// has ended gives its sockets back at once.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 32;
constexpr auto kLoadTime = std::chrono::seconds(3);
constexpr int kMostDescriptors = 1000;

// Reads nFd until its end, waiting at most nMs for each piece: what came, and whether the end came.
bool ReadToEnd(int nFd, int nMs, std::string* pGot) {
    char buffer[4096];
    for (;;) {
        pollfd fd{nFd, POLLIN, 0};
        if (::poll(&fd, 1, nMs) <= 0) return false;
        const ssize_t n = ::recv(nFd, buffer, sizeof(buffer), 0);
        if (n == 0) return true;
        if (n < 0) return false;
        pGot->append(buffer, size_t(n));
        if (pGot->size() > (1 << 20)) return false;
    }
}

// A web server of the test's own on 127.0.0.1: eight threads, each accepting a connection, reading
// its request head, answering "ok" and closing, as a small static server does.
class CSmallWebServer {
public:
    CSmallWebServer() {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (m_nListen < 0 || ::bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_nListen, 4096) != 0 || ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
            return;
        }
        m_nPort = ntohs(address.sin_port);
        for (int i = 0; i < 8; ++i) m_Threads.emplace_back([this] { Serve(); });
    }
    ~CSmallWebServer() {
        m_bStop = true;
        if (m_nListen >= 0) (void)::shutdown(m_nListen, SHUT_RDWR);  // wakes the threads in accept
        for (std::thread& t : m_Threads) t.join();
        if (m_nListen >= 0) ::close(m_nListen);
    }
    CSmallWebServer(const CSmallWebServer&) = delete;
    CSmallWebServer& operator=(const CSmallWebServer&) = delete;
    int32_t Port() const { return m_nPort; }

private:
    void Serve() {
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        while (!m_bStop) {
            pollfd listen{m_nListen, POLLIN, 0};
            if (::poll(&listen, 1, 200) <= 0) continue;
            const int nFd = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (nFd < 0) continue;
            std::string head;
            char buffer[2048];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd fd{nFd, POLLIN, 0};
                if (::poll(&fd, 1, 5000) <= 0) break;
                const ssize_t n = ::recv(nFd, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                head.append(buffer, size_t(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) (void)::send(nFd, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
            ::close(nFd);
        }
    }

    int m_nListen = -1;
    int32_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_Threads;
};

// What a run of short connections did: requests answered and failed (with the first reasons),
// the most descriptors the agent held at once, and the samples taken.
struct SLoad {
    int64_t nAnswered = 0;
    int64_t nFailed = 0;
    int nPeakDescriptors = 0;
    int nSamples = 0;
    double dSeconds = 0;
    std::string reasons;
};

// kInFlight clients, each making short connections to 127.0.0.1:nPort for kLoadTime: it sends
// sRequest, reads the answer to the connection's end, and counts it answered when it starts with
// "HTTP/1.1 2" or "HTTP/1.1 3". Meanwhile nPid's descriptors are counted every 20 ms.
SLoad ShortConnections(int32_t nPort, const std::string& sRequest, int32_t nPid) {
    SLoad load;
    std::atomic<int64_t> nAnswered{0}, nFailed{0};
    std::atomic<bool> bDone{false};
    std::mutex reasonsLock;
    std::atomic<int> nPeak{0}, nSamples{0};
    std::thread sampler([&] {
        while (!bDone) {
            const int n = CountDescriptorsOf(nPid);
            if (n > nPeak) nPeak = n;
            ++nSamples;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto tStart = Clock::now();
    const auto tEnd = tStart + kLoadTime;
    std::vector<std::thread> clients;
    for (int i = 0; i < kInFlight; ++i) {
        clients.emplace_back([&] {
            while (Clock::now() < tEnd) {
                std::string why;
                const int nFd = ConnectTcpLoopback(nPort);
                std::string got;
                if (nFd < 0) {
                    why = "connect failed";
                } else if (::send(nFd, sRequest.data(), sRequest.size(), MSG_NOSIGNAL) != ssize_t(sRequest.size())) {
                    why = "send failed";
                } else if (!ReadToEnd(nFd, 5000, &got)) {
                    why = "no end within 5 s after " + std::to_string(got.size()) + " bytes";
                } else if (got.rfind("HTTP/1.1 2", 0) != 0 && got.rfind("HTTP/1.1 3", 0) != 0) {
                    why = "answer: " + got.substr(0, 40);
                }
                if (nFd >= 0) ::close(nFd);
                if (why.empty()) {
                    ++nAnswered;
                } else if (++nFailed <= 5) {
                    std::lock_guard<std::mutex> lock(reasonsLock);
                    load.reasons += why + "\n";
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    load.dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
    bDone = true;
    sampler.join();
    load.nAnswered = nAnswered;
    load.nFailed = nFailed;
    load.nPeakDescriptors = nPeak;
    load.nSamples = nSamples;
    return load;
}

// The agent's log lines that tell of a connection that failed or carried nothing, for a failure's
// message (at most 40 of them).
std::string UnusualLogLines(int32_t nAdmin) {
    return Shell("curl -s --max-time 10 " + Url(nAdmin) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat) | "
                 "awk '/Forward|HTTP|rror/ && !/Accepted connection|Transmit occur/ && (!/closed in order/ || / and 0 bytes/)' | "
                 "head -40");
}

class AgentShortConnectionsProcessTest : public ProcessFixture {};

}  // namespace

// A plain forward to a web server, and the agent's admin server, each under 32 short connections
// in flight for 3 s: every request is answered, and the agent never holds 1,000 descriptors (a
// connection that kept its sockets for half a second would hold several thousand at these rates).
// The hard limit of open files is 20,000, so that such an agent would not run out either: the
// peak itself is what is measured.
TEST_F(AgentShortConnectionsProcessTest, ShortConnectionsAreAllAnsweredWithFewDescriptorsHeld) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    CSmallWebServer web;
    ASSERT_GT(web.Port(), 0);
    const int32_t nAdmin = FreePort(), nForward = FreePort();
    const std::string sProgram = StateFolder() + "/program.xml";
    std::ofstream(sProgram) << "<data><forward listen=\"" << nForward << "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\""
                            << web.Port() << "\"/></data>";
    const SChild agent = Start("/usr/bin/prlimit", {"--nofile=20000:20000", QUENFOLD_EXECUTABLE, "--httpadmin=" + Url(nAdmin),
                                                    "--settings=" + StateFolder() + "/s/", "--program=" + sProgram});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    const std::string sForwarded = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(WaitUntilTrue([&] {
        return ExchangeWithLoopback(nForward, sForwarded, "ok").find("200 OK") != std::string::npos;
    })) << Output(agent);

    struct SRow {
        const char* szName;
        int32_t nPort;
        std::string sRequest;
    };
    const SRow rows[] = {
        {"forward", nForward, sForwarded},
        {"admin server", nAdmin, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        const SLoad load = ShortConnections(row.nPort, row.sRequest, agent.nPid);
        std::printf("[ load     ] %s: %lld answered, %lld failed in %.1f s (%.0f a second); at most %d descriptors (%d samples)\n",
                    row.szName, static_cast<long long>(load.nAnswered), static_cast<long long>(load.nFailed), load.dSeconds,
                    double(load.nAnswered) / load.dSeconds, load.nPeakDescriptors, load.nSamples);
        EXPECT_EQ(0, load.nFailed) << load.reasons << (load.nFailed == 0 ? std::string() : UnusualLogLines(nAdmin));
        EXPECT_GT(load.nAnswered, 0);
        EXPECT_GT(load.nSamples, 10);
        EXPECT_GT(load.nPeakDescriptors, 0);
        EXPECT_LT(load.nPeakDescriptors, kMostDescriptors);
    }
    // The forward's log blames no target.
    const std::string sLog = Shell("curl -s --max-time 10 " + Url(nAdmin) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    EXPECT_EQ(std::string::npos, sLog.find("no descriptors left")) << sLog.substr(0, 4000);
    EXPECT_EQ(std::string::npos, sLog.find("refused the connection or was unreachable")) << sLog.substr(0, 4000);
}

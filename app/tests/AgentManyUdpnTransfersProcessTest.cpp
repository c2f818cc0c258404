// AgentManyUdpnTransfersProcessTest.cpp: two agents; agent B serves a 2,000,000-byte file and agent A
// forwards a TCP port to B's admin port over the second reliable-UDP protocol. Two hundred clients
// fetch the file through A's forward at once, and every one of them gets every byte on its first
// attempt, within a bounded time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers make each of the agents' threads (four per reliable-UDP connection) slow to
// start: two hundred connects at once outlast the forward's 4-s connect limit there (under
// ThreadSanitizer on a busy machine, one of two hundred did).
constexpr int kClients = 50;
#else
constexpr int kClients = 200;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented agents run 5 to 15 times slower: the same two hundred streams at once, a tenth of
// the bytes each, within the same limit.
constexpr size_t kFileBytes = 200000;
#else
constexpr size_t kFileBytes = 2000000;
#endif
constexpr auto kTransferLimit = std::chrono::seconds(150);  // every client, from the common start

class AgentManyUdpnTransfersProcessTest : public ProcessFixture {
protected:
    static std::string Statistics(int32_t nAdminPort) {
        return Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(nAdminPort) +
                     "/hardware/statistics | iconv -f UTF-16LE -t UTF-8");
    }
    // Asks bReady every 200 ms for up to 30 s; its last answer.
    static bool WaitUntilTrue(const std::function<bool()>& bReady) {
        for (int nTry = 0; nTry < 150; ++nTry) {
            if (bReady()) return true;
            SleepMs(200);
        }
        return bReady();
    }
    // The agents run on a real-time clock: these tests carry bulk data at the pace of real cores,
    // and under the faster test clock every limit of the transfer (the forward's connect and idle
    // limits, the protocol's resend and silence timers) would be a tenth of itself in real time.
    SChild StartAgent(const std::string& sName, int32_t nAdminPort, const std::string& sProgram) {
        const std::string sFile = StateFolder() + "/" + sName + ".xml";
        std::ofstream(sFile) << sProgram;
        return Start("/usr/bin/env", {"QUENFOLD_TIME_SPEED=256", QUENFOLD_EXECUTABLE, "--httpadmin=" + Url(nAdminPort),
                                      "--settings=" + StateFolder() + "/" + sName + "/", "--program=" + sFile,
                                      "--main-log=" + StateFolder() + "/" + sName + "-main.log"});
    }
};

// The outcome of one download.
struct SFetch {
    bool bWhole = false;
    size_t nBodyBytes = 0;
    double dSeconds = 0;
    std::string sProblem;
};

// True when sAnswer holds a whole HTTP answer: its header and the body its Content-Length names, or
// a chunked body up to its last chunk.
bool IsWholeAnswer(const std::string& sAnswer) {
    const size_t nEnd = sAnswer.find("\r\n\r\n");
    if (nEnd == std::string::npos) return false;
    std::string sHead = sAnswer.substr(0, nEnd);
    std::transform(sHead.begin(), sHead.end(), sHead.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (sHead.find("transfer-encoding: chunked") != std::string::npos) {
        return sAnswer.size() >= nEnd + 9 && sAnswer.compare(sAnswer.size() - 5, 5, "0\r\n\r\n") == 0;
    }
    const size_t nAt = sHead.find("content-length:");
    if (nAt == std::string::npos) return false;  // the body ends with the close
    return sAnswer.size() - (nEnd + 4) >= std::stoull(sHead.substr(nAt + 15));
}

// Reads from the connected socket until the answer is whole (as a client such as curl reads it: the
// server may keep the connection open a while after an answer that says "Connection: close"), the
// peer closes, or the deadline passes.
bool ReadAnswer(int nSocket, Clock::time_point tDeadline, std::string* pOut) {
    char buffer[65536];
    for (;;) {
        const auto tLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock::now()).count();
        if (tLeft <= 0) return false;
        pollfd entry{nSocket, POLLIN, 0};
        const int nReady = ::poll(&entry, 1, int(std::min<long long>(tLeft, 1000)));
        if (nReady < 0 && errno != EINTR) return false;
        if (nReady <= 0) continue;
        const ssize_t n = ::recv(nSocket, buffer, sizeof(buffer), 0);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        pOut->append(buffer, size_t(n));
        if (IsWholeAnswer(*pOut)) return true;
    }
}

// The body of an HTTP/1.1 answer, chunked or not; false when it is malformed.
bool BodyOf(const std::string& sAnswer, std::string* pBody, std::string* pProblem) {
    const size_t nEnd = sAnswer.find("\r\n\r\n");
    if (nEnd == std::string::npos) {
        *pProblem = "no header end in " + std::to_string(sAnswer.size()) + " bytes";
        return false;
    }
    std::string sHead = sAnswer.substr(0, nEnd);
    std::transform(sHead.begin(), sHead.end(), sHead.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (sHead.rfind("http/1.1 200", 0) != 0 && sHead.rfind("http/1.0 200", 0) != 0) {
        *pProblem = "status line " + sAnswer.substr(0, sAnswer.find("\r\n"));
        return false;
    }
    const std::string sRest = sAnswer.substr(nEnd + 4);
    if (sHead.find("transfer-encoding: chunked") == std::string::npos) {
        *pBody = sRest;
        return true;
    }
    size_t nAt = 0;
    for (;;) {
        const size_t nLine = sRest.find("\r\n", nAt);
        if (nLine == std::string::npos) {
            *pProblem = "chunk size line cut at " + std::to_string(pBody->size()) + " body bytes";
            return false;
        }
        const size_t nChunk = std::stoul(sRest.substr(nAt, nLine - nAt), nullptr, 16);
        if (nChunk == 0) return true;
        if (nLine + 2 + nChunk > sRest.size()) {
            *pProblem = "chunk cut at " + std::to_string(pBody->size()) + " body bytes";
            pBody->append(sRest, nLine + 2, std::string::npos);
            return false;
        }
        pBody->append(sRest, nLine + 2, nChunk);
        nAt = nLine + 2 + nChunk + 2;
    }
}

SFetch Fetch(int32_t nPort, const std::string& sPath, const std::string& sExpected, Clock::time_point tStart) {
    SFetch result;
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(nPort));
    std::string sAnswer;
    if (nSocket < 0 || ::connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        result.sProblem = "no connection";
    } else {
        const std::string sRequest = "GET " + sPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(nSocket, sRequest.data(), sRequest.size(), MSG_NOSIGNAL) != ssize_t(sRequest.size())) {
            result.sProblem = "request not sent";
        } else if (!ReadAnswer(nSocket, tStart + kTransferLimit, &sAnswer)) {
            result.sProblem = "not whole in time after " + std::to_string(sAnswer.size()) + " bytes";
        }
    }
    if (nSocket >= 0) ::close(nSocket);
    result.dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
    std::string sBody;
    if (result.sProblem.empty() && BodyOf(sAnswer, &sBody, &result.sProblem)) {
        result.bWhole = sBody == sExpected;
        if (!result.bWhole) result.sProblem = "body differs";
    }
    result.nBodyBytes = sBody.size();
    return result;
}

// Two hundred downloads of 2 MB at once through a TCP forward to a reliable-UDP destination: each
// arrives whole on its first attempt. Streams that stalled while both agents lived used to be cut
// short here, or to crawl for minutes.
TEST_F(AgentManyUdpnTransfersProcessTest, TwoHundredConcurrentDownloadsArriveWhole) {
    // Each client costs A a TCP socket and two UDP sockets, and B one connection of its own.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::string sData(kFileBytes, '\0');
    std::mt19937 random(20261215);
    for (char& c : sData) c = char(random());
    const std::string sFile = StateFolder() + "/data.bin";
    std::ofstream(sFile, std::ios::binary).write(sData.data(), std::streamsize(sData.size()));

    const int32_t nAdminA = FreePort();
    const int32_t nAdminB = FreePort();
    const int32_t nForward = FreePort();
    const SChild b = StartAgent("b", nAdminB, "<data/>");
    const SChild a = StartAgent("a", nAdminA, "<data><forward listen=\"" + std::to_string(nForward) +
                                                   "\" listenBind=\"127.0.0.1\" host=\"udpn.127.0.0.1\" port=\"" +
                                                   std::to_string(nAdminB) + "\" comment=\"udpn\"/></data>");
    ASSERT_TRUE(WaitForText(a.sOutput, "Listening admin", 30000)) << Output(a);
    ASSERT_TRUE(WaitForText(b.sOutput, "Listening admin", 30000)) << Output(b);
    ASSERT_TRUE(WaitUntilTrue([&] { return Statistics(nAdminA).find("status: listening (on)") != std::string::npos; }))
        << Statistics(nAdminA) << Output(a);

    const std::string sPath = "/hardware/getfile?fn=" + sFile;
    std::vector<SFetch> results(kClients);
    std::vector<std::thread> clients;
    const auto tStart = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { results[size_t(i)] = Fetch(nForward, sPath, sData, tStart); });
    }
    for (std::thread& t : clients) t.join();
    const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();

    int nWhole = 0;
    double dSlowest = 0;
    std::string sProblems;
    for (int i = 0; i < kClients; ++i) {
        const SFetch& r = results[size_t(i)];
        dSlowest = std::max(dSlowest, r.dSeconds);
        if (r.bWhole) {
            ++nWhole;
        } else if (sProblems.size() < 2000) {
            sProblems += "client " + std::to_string(i) + ": " + r.sProblem + " (" + std::to_string(r.nBodyBytes) +
                         " body bytes, " + std::to_string(r.dSeconds) + " s)\n";
        }
    }
    std::printf("%d of %d downloads of %zu bytes whole through the udpn forward in %.1f s\n", nWhole, kClients,
                kFileBytes, dSeconds);
    EXPECT_EQ(kClients, nWhole) << sProblems << Statistics(nAdminA);
    if (nWhole != kClients) {
        // The sending side's view of the same connections: what it still holds, resends and hears.
        std::printf("B's statistics:\n%s\n", Statistics(nAdminB).c_str());
        std::printf("A:\n%s\nB:\n%s\n", Output(a).c_str(), Output(b).c_str());
        std::fflush(stdout);
        // The agents' own account of the connections that ended: the protocol's lines at each close.
        std::printf("A's log:\n%s\nB's log:\n%s\n",
                    Shell("grep -a 'Close - \\|Connection closed' " + StateFolder() + "/a-main.log | tail -40").c_str(),
                    Shell("grep -a 'Close - ' " + StateFolder() + "/b-main.log | tail -40").c_str());
        std::fflush(stdout);
    }
    RecordProperty("seconds", int(dSlowest));
}

}  // namespace

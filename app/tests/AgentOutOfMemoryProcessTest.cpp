// AgentOutOfMemoryProcessTest.cpp: an agent whose address space runs out frees its reserve,
// reports the failure and is started again by its crash handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

// The virtual size of a process in bytes, from /proc; 0 when it cannot be read.
int64_t VirtualBytes(int32_t nPid) {
    std::ifstream in("/proc/" + std::to_string(nPid) + "/status");
    std::string sLine;
    while (std::getline(in, sLine)) {
        if (sLine.rfind("VmSize:", 0) == 0) return std::stoll(sLine.substr(7)) * 1024;
    }
    return 0;
}

// Sends a urlencoded form of nBodyBytes ("command=aaa...") to 127.0.0.1:nPort, as long as the peer
// takes it (bounded by 60 s); the bytes it took.
int64_t PostForm(int32_t nPort, const std::string& sPath, int64_t nBodyBytes) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    timeval tv{5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t nSent = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string sHead = "POST " + sPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: " + std::to_string(nBodyBytes) + "\r\n\r\ncommand=";
        if (send(fd, sHead.data(), sHead.size(), MSG_NOSIGNAL) == ssize_t(sHead.size())) {
            nSent = 8;  // "command="
            const std::vector<char> letters(1 << 20, 'a');
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (nSent < nBodyBytes && std::chrono::steady_clock::now() < tEnd) {
                const ssize_t n = send(fd, letters.data(), size_t(std::min<int64_t>(nBodyBytes - nSent, int64_t(letters.size()))),
                                       MSG_NOSIGNAL);
                if (n <= 0) break;
                nSent += n;
            }
        }
    }
    close(fd);
    return nSent;
}

class AgentOutOfMemoryProcessTest : public ProcessFixture {
protected:
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 10 '" + Url(nPort) + "/hardware/statistics'").find("<") != std::string::npos) {
                return true;
            }
            SleepMs(100);
        }
        return false;
    }
};

}  // namespace

// Under an address-space limit 160 MiB above what the agent uses, a form of 60 MB is taken (the
// body's buffer may fail to grow without harm: the request would be refused), but its field, read
// as text of twice its size, cannot be made. The agent then frees its 2-MB reserve, reports, and its
// crash handler starts a new agent, which answers on the same port (under the same limit, which a
// fresh agent stays well within).
TEST_F(AgentOutOfMemoryProcessTest, UnderAnAddressSpaceLimitTheAgentReportsAndRestarts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory does not fit under the limit, and their allocators end the
    // process on exhaustion instead of failing the allocation.
    GTEST_SKIP() << "the out-of-memory path cannot be reached under a sanitizer";
#endif
    const int32_t nPort = FreePort();
    const SChild child = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nPort), "--settings=" + StateFolder() + "/agent/"});
    ASSERT_TRUE(WaitForAnswer(nPort, 30000)) << Output(child);
    const int64_t nUsed = VirtualBytes(child.nPid);
    ASSERT_GT(nUsed, 0);
    const rlimit limit{rlim_t(nUsed + (int64_t(160) << 20)), rlim_t(nUsed + (int64_t(160) << 20))};
    ASSERT_EQ(0, prlimit(child.nPid, RLIMIT_AS, &limit, nullptr)) << errno;

    const int64_t nSent = PostForm(nPort, "/hardware/command", 60000000);
    EXPECT_GT(nSent, int64_t(16) << 20);
    // The report names the path: the failed allocation went to the agent's out-of-memory handler,
    // which let its reserve go and ended the process through the crash handler.
    ASSERT_TRUE(WaitForText(child.sOutput, "PROBLEM DETECTED", 60000)) << Output(child);
    ASSERT_TRUE(WaitForText(child.sOutput, "Sleep 1000", 30000)) << Output(child);
    const std::string sReport = Output(child);
    EXPECT_NE(std::string::npos, sReport.find("ReportOutOfMemory")) << sReport;
    EXPECT_NE(std::string::npos, sReport.find("OnOutOfMemory")) << sReport;
    (void)Wait(child, 30000);
    // The new agent sleeps a second first, then listens on the same port.
    EXPECT_TRUE(WaitForAnswer(nPort, 40000)) << Output(child);
}

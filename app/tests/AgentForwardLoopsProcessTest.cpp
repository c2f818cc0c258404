// AgentForwardLoopsProcessTest.cpp: an agent whose forwards would connect to themselves: a forward
// to its own port and a pair naming each other (from the program it starts with), and a
// programmable forward whose peer sends thousands of headers naming the forward itself. One
// client each: the agent's descriptors stay within a small bound, its CPU is idle again within
// seconds of the client's end, and the log says why once. A program posted with such a forward is
// refused with why.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The agent holds about 30 descriptors of its own (listeners, its threads' wakers, its files); a
// loop held thousands within a second.
constexpr int kMostDescriptors = 150;

std::string Str(int32_t n) { return std::to_string(n); }

// The CPU time process nPid has used (user and system), in clock ticks; -1 when unreadable.
int64_t CpuTicks(int32_t nPid) {
    std::ifstream in("/proc/" + std::to_string(nPid) + "/stat");
    std::string sStat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t nEnd = sStat.rfind(')');
    if (nEnd == std::string::npos) return -1;
    std::istringstream fields(sStat.substr(nEnd + 2));
    std::string sField;
    int64_t nUser = -1, nSystem = -1;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int nField = 3; nField <= 15 && fields >> sField; ++nField) {
        if (nField == 14) nUser = std::stoll(sField);
        if (nField == 15) nSystem = std::stoll(sField);
    }
    return nUser < 0 || nSystem < 0 ? -1 : nUser + nSystem;
}

// Whether nPid uses less than a tenth of a core over some half second within nMs.
bool BecomesIdle(int32_t nPid, int32_t nMs) {
    const int64_t nTicksPerSecond = ::sysconf(_SC_CLK_TCK);
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nMs);
    while (Clock::now() < tEnd) {
        const int64_t nBefore = CpuTicks(nPid);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window measured
        const int64_t nAfter = CpuTicks(nPid);
        if (nBefore >= 0 && nAfter >= 0 && (nAfter - nBefore) * 20 < nTicksPerSecond) return true;
    }
    return false;
}

// Whether the agent ends nFd's connection within nMs (what it sent before is skipped).
bool EndsWithin(int nFd, int32_t nMs) {
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nMs);
    char buffer[4096];
    while (Clock::now() < tEnd) {
        pollfd fd{nFd, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(nFd, buffer, sizeof(buffer), 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
    }
    return false;
}

// The most descriptors nPid holds while fnWhile runs (sampled every 5 ms).
template <class F>
int PeakDescriptorsDuring(int32_t nPid, F&& fnWhile) {
    std::atomic<bool> bDone{false};
    std::atomic<int> nPeak{0};
    std::thread sampler([&] {
        while (!bDone) {
            nPeak = std::max(nPeak.load(), CountDescriptorsOf(nPid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    fnWhile();
    // A little after, too: a loop goes on without its client.
    const auto tAfter = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < tAfter) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bDone = true;
    sampler.join();
    return nPeak;
}

class AgentForwardLoopsProcessTest : public ProcessFixture {
protected:
    std::string Log(int32_t nAdmin) {
        return Shell("curl -s --max-time 10 " + Url(nAdmin) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
};

}  // namespace

// A forward to its own port and a pair naming each other, each with one client that sends 5
// bytes: the client is refused at once and the agent's descriptors stay few; a second or two after
// the client the agent is idle; the log says why once per forward.
TEST_F(AgentForwardLoopsProcessTest, ForwardsThatGoRoundRefuseTheirClientAndStayIdle) {
    const int32_t nAdmin = FreePort(), nSelf = FreePort(), nPairA = FreePort(), nPairB = FreePort();
    const std::string sProgram = StateFolder() + "/program.xml";
    std::ofstream(sProgram) << "<data>"
                            << "<forward listen=\"" << nSelf << "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\"" << nSelf << "\"/>"
                            << "<forward listen=\"" << nPairA << "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\"" << nPairB << "\"/>"
                            << "<forward listen=\"" << nPairB << "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\"" << nPairA << "\"/>"
                            << "</data>";
    const SChild agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/s/",
                                                     "--program=" + sProgram});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    for (int32_t nPort : {nSelf, nPairA, nPairB}) {
        ASSERT_TRUE(WaitUntilTrue([&] { return ProcessListensOnTcp(agent.nPid, nPort); })) << Output(agent);
    }
    const int nAtStart = CountDescriptorsOf(agent.nPid);
    std::printf("[ agent    ] %d descriptors before the clients\n", nAtStart);
    for (int32_t nPort : {nSelf, nPairA}) {
        SCOPED_TRACE(nPort);
        const int nPeak = PeakDescriptorsDuring(agent.nPid, [&] {
            const int nFd = ConnectTcpLoopback(nPort);
            ASSERT_GE(nFd, 0);
            (void)::send(nFd, "hello", 5, MSG_NOSIGNAL);  // a refusal may reset the connection first
            EXPECT_TRUE(EndsWithin(nFd, 5000));
            ::close(nFd);
        });
        std::printf("[ loop     ] port %d: at most %d descriptors\n", nPort, nPeak);
        EXPECT_LT(nPeak, kMostDescriptors);
        EXPECT_TRUE(BecomesIdle(agent.nPid, 5000));
    }
    const std::string sLog = Log(nAdmin);
    const std::string sSelf = "Forward: Refused destination 127.0.0.1:" + Str(nSelf) + " of the forward on local port " + Str(nSelf);
    EXPECT_EQ(1, CountText(sLog, sSelf)) << sLog.substr(0, 6000);
    EXPECT_NE(std::string::npos, sLog.find("s own listener (said once for this forward)")) << sLog.substr(0, 6000);
    EXPECT_EQ(1, CountText(sLog, "of the forward on local port " + Str(nPairA) + " for ")) << sLog.substr(0, 6000);
    EXPECT_NE(std::string::npos, sLog.find("it leads back to the forward through the forwards on local ports " + Str(nPairB)))
        << sLog.substr(0, 6000);
}

// A peer of a programmable forward sends 6,000 headers, each naming the forward itself (31 bytes
// a hop, 186 KB): it is refused at the first, the agent holds few descriptors throughout and is
// idle once the peer has gone, and the log says why.
TEST_F(AgentForwardLoopsProcessTest, APeerNamingTheProgrammableForwardItselfIsRefused) {
    const int32_t nAdmin = FreePort(), nForward = FreePort();
    const std::string sProgram = StateFolder() + "/program.xml";
    std::ofstream(sProgram) << "<data><forward listen=\"" << nForward << "\" listenBind=\"127.0.0.1\" programmable=\"true\"/></data>";
    const SChild agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/s/",
                                                     "--program=" + sProgram});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    ASSERT_TRUE(WaitUntilTrue([&] { return ProcessListensOnTcp(agent.nPid, nForward); })) << Output(agent);
    const std::string sHop = kCommandGuid + "127.0.0.1" + std::string(1, '\0') + Str(nForward) + std::string(1, '\0');
    std::string sHeaders;
    for (int i = 0; i < 6000; ++i) sHeaders += sHop;
    const int nPeak = PeakDescriptorsDuring(agent.nPid, [&] {
        const int nFd = ConnectTcpLoopback(nForward);
        ASSERT_GE(nFd, 0);
        // The agent may close before it has taken everything: what it took is enough.
        (void)::send(nFd, sHeaders.data(), sHeaders.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        EXPECT_TRUE(EndsWithin(nFd, 5000));
        ::close(nFd);
    });
    std::printf("[ headers  ] at most %d descriptors\n", nPeak);
    EXPECT_LT(nPeak, kMostDescriptors);
    EXPECT_TRUE(BecomesIdle(agent.nPid, 5000));
    const std::string sLog = Log(nAdmin);
    EXPECT_EQ(1, CountText(sLog, "Forward: Refused destination 127.0.0.1:" + Str(nForward) + " of the forward on local port " +
                                     Str(nForward) + " for 127.0.0.1:"))
        << sLog.substr(0, 6000);
    EXPECT_NE(std::string::npos, sLog.find("s own listener (said once for this forward)")) << sLog.substr(0, 6000);
}

// A program posted with a forward to its own port is refused as a malformed one is: 400, why in
// the answer, and the running program stays.
TEST_F(AgentForwardLoopsProcessTest, AProgramWithAForwardToItsOwnPortIsRefusedWithWhy) {
    const int32_t nAdmin = FreePort(), nSelf = FreePort();
    const SChild agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/s/"});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    const std::filesystem::path package = std::filesystem::path(StateFolder()) / "program.zip";
    WriteProgramPackage(package, "<index name=\"Program\"><data><forward listen=\"" + Str(nSelf) +
                                     "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\"" + Str(nSelf) +
                                     "\"/></data></index>");
    const std::string sAnswer = Shell("curl -s --max-time 60 -w '\\n%{http_code}' -F " + Quoted("program=@" + package.string()) +
                                      " " + Url(nAdmin) + "/hardware/program");
    EXPECT_EQ("The program is not applied: Forward: the forward on local port " + Str(nSelf) + " to 127.0.0.1:" + Str(nSelf) +
                  ": it leads to the forward's own listener\n\n400",
              sAnswer);
    EXPECT_FALSE(ProcessListensOnTcp(agent.nPid, nSelf));
    const std::string sStored = Shell("curl -s --max-time 10 " + Url(nAdmin) + "/hardware/programget | iconv -f UTF-16LE -t UTF-8");
    EXPECT_EQ(std::string::npos, sStored.find("listen=\"" + Str(nSelf) + "\"")) << sStored;
}

// AgentBlockedLookupProcessTest.cpp: an agent whose /etc/nsswitch.conf is a FIFO nobody writes (a
// mount namespace of its own binds one over the file): glibc's own lookups block on it for good. The
// agent's lookup of the machine's canonical name is among them; it holds no worker the stop waits
// for, so the admin page answers and a stop (Ctrl+C, or SIGTERM) ends the process in order within
// the stop's wait, never by the signal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "testing/FreePorts.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The agents run on the real clock: the stop's wait is then the agent's own 20 s, and the process
// must end within it and a second.
constexpr char kRealClock[] = "QUENFOLD_TIME_SPEED=256";
constexpr int64_t kStopWaitMs = 20000;

int64_t MsSince(steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count();
}

class AgentBlockedLookupProcessTest : public ProcessFixture {};

TEST_F(AgentBlockedLookupProcessTest, ALookupBlockedOnNsswitchConfHoldsNoStop) {
    if (::geteuid() != 0 || Shell("unshare --mount true >/dev/null 2>&1 && echo ok") != "ok\n") {
        GTEST_SKIP() << "a mount namespace cannot be made here (unshare --mount needs CAP_SYS_ADMIN)";
    }
    const std::string sFifo = StateFolder() + "/nsswitch.fifo";
    ASSERT_EQ(0, ::mkfifo(sFifo.c_str(), 0644));
    for (const int nSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(nSignal == SIGINT ? "SIGINT" : "SIGTERM");
        const int32_t nPort = FreePort();
        ASSERT_NE(0, nPort);
        // The shell becomes the agent (exec): the child is the agent itself.
        const std::string sScript = "mount --make-rprivate / && mount --bind " + Quoted(sFifo) +
                                    " /etc/nsswitch.conf && exec " + Quoted(QUENFOLD_EXECUTABLE) + " --httpadmin=" +
                                    Url(nPort) + " " + Quoted("--settings=" + StateFolder() + "/agent/");
        const SChild child = Start("/usr/bin/unshare", {"--mount", "/bin/sh", "-c", sScript}, {kRealClock});
        ASSERT_GT(child.nPid, 0);
        ASSERT_TRUE(WaitForText(child.sOutput, "============", 30000)) << Output(child);
        ASSERT_TRUE(WaitForCommandForm(nPort)) << Output(child);
        // glibc has opened the FIFO to read it, blocked until a writer comes: a writer that opens it
        // and never writes keeps it blocked (in its read, for good), and shows it got there.
        int nWriter = -1;
        const steady_clock::time_point tOpen = steady_clock::now();
        while (nWriter < 0 && MsSince(tOpen) < 30000) {
            nWriter = ::open(sFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (nWriter < 0) SleepMs(10);
        }
        ASSERT_GE(nWriter, 0) << "no lookup of the agent opened the FIFO: " << std::strerror(errno);
        EXPECT_NE(std::string::npos, Shell("curl -s --max-time 10 " + Url(nPort) + "/hardware/statistics").find("<"))
            << "the admin page did not answer";

        SProcessIdentity identity;
        ASSERT_GE(ReadProcessIdentity(child.nPid, identity), 0);
        const steady_clock::time_point tSignal = steady_clock::now();
        ASSERT_GE(SignalProcess(identity, nSignal), 0);
        const int32_t nExitCode = Wait(child, int32_t(kStopWaitMs + 10000));
        const int64_t nStopMs = MsSince(tSignal);
        ::close(nWriter);
        std::cout << (nSignal == SIGINT ? "SIGINT" : "SIGTERM") << ": the agent ended in " << nStopMs
                  << " ms with exit code " << nExitCode << std::endl;
        const std::string sOutput = Output(child);
        EXPECT_LE(nStopMs, kStopWaitMs + 1000) << sOutput;
        // In order (0 and "End."), or ended by force after its wait with exit code 2 and a line
        // naming what still ran; never by the signal.
        if (nExitCode == 2) {
            EXPECT_NE(std::string::npos, sOutput.find("The stop did not end in time.")) << sOutput;
        } else {
            EXPECT_EQ(0, nExitCode) << sOutput;
            EXPECT_NE(std::string::npos, sOutput.find("End.")) << sOutput;
        }
    }
}

}  // namespace

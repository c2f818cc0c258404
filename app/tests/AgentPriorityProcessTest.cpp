// AgentPriorityProcessTest.cpp: the agent's priority, from "--priority=" or from its program's
// "priority" attribute, reaches every thread of the agent: those running when it is set and those
// it starts later (HTTP sessions for a burst of concurrent requests, meters, pools), as read from
// /proc/<pid>/task/*/stat; and the main log says how each priority went, also one refused for want
// of the right to raise it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "platform/tests/TaskSyscalls.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kIdleNice = 19;
constexpr int32_t kConcurrentRequests = 30;

// One look at every thread of a process.
struct SThreadSample {
    std::set<int32_t> ids;           // the threads seen
    std::vector<std::string> wrong;  // "<name> (<id>) at <nice>" for each one not at the value wanted
};

SThreadSample SampleThreads(int32_t nPid, int32_t nWanted) {
    SThreadSample sample;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(nPid) + "/task", error)) {
        int32_t nNice = 100;
        if (!ReadTaskNice(entry.path(), &nNice)) continue;  // ended meanwhile
        const int32_t nId = int32_t(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        sample.ids.insert(nId);
        if (nNice == nWanted) continue;
        std::string sName;
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, sName);  // a name may hold blanks
        sample.wrong.push_back(sName + " (" + std::to_string(nId) + ") at " + std::to_string(nNice));
    }
    return sample;
}

// A Python script that sends kConcurrentRequests GET requests at once (threads released together
// by a barrier), each bounded by a 30-s time-out, and prints how many were answered 200.
std::string BurstScript(int32_t nPort) {
    return "import http.client, threading\n"
           "pages = ['/', '/hardware/', '/appinfo', '/system', '/hardware/statistics']\n"
           "n = " + std::to_string(kConcurrentRequests) + "\n"
           "barrier = threading.Barrier(n, timeout=30)\n"
           "ok = []\n"
           "def one(i):\n"
           "    try:\n"
           "        barrier.wait()\n"
           "        c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(nPort) + ", timeout=30)\n"
           "        c.request('GET', pages[i % len(pages)])\n"
           "        r = c.getresponse()\n"
           "        r.read()\n"
           "        if r.status == 200: ok.append(i)\n"
           "        c.close()\n"
           "    except Exception:\n"
           "        pass\n"
           "ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]\n"
           "[t.start() for t in ts]\n"
           "[t.join(60) for t in ts]\n"
           "print(len(ok))\n";
}

class AgentPriorityProcessTest : public ProcessFixture {
protected:
    fs::path State() const { return fs::path(StateFolder()); }

    SChild StartAgent(int32_t nPort, const std::vector<std::string>& extraArgs) {
        std::vector<std::string> args{"--httpadmin=" + Url(nPort), "--settings=" + (State() / "settings").string() + "/"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return Start(QUENFOLD_EXECUTABLE, args);
    }

    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }

    // Every thread of the agent at nWanted: when it answers, while a burst of concurrent requests
    // is served (sampled over and over until the burst ends) and after it. The burst starts
    // threads of its own: some thread must be seen that was not there before it.
    void ExpectEveryThreadAt(const SChild& agent, int32_t nPort, int32_t nWanted) {
        const SThreadSample before = SampleThreads(agent.nPid, nWanted);
        ASSERT_FALSE(before.ids.empty());
        EXPECT_TRUE(before.wrong.empty()) << "before the burst:\n" << Joined(before.wrong);

        const fs::path script = State() / "burst.py";
        WriteFileBytes(script, BurstScript(nPort));
        std::atomic<bool> bDone{false};
        std::string sAnswered;
        std::thread burst([&] {
            sAnswered = Shell("timeout 90 python3 " + Quoted(script.string()));
            bDone = true;
        });
        std::set<std::string> wrongDuring;
        std::set<int32_t> seenDuring;
        int32_t nSamples = 0;
        const auto tEnd = Clock::now() + std::chrono::seconds(100);  // the script's own bound and then some
        while (!bDone && Clock::now() < tEnd) {
            const SThreadSample sample = SampleThreads(agent.nPid, nWanted);
            wrongDuring.insert(sample.wrong.begin(), sample.wrong.end());
            seenDuring.insert(sample.ids.begin(), sample.ids.end());
            ++nSamples;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        burst.join();
        const SThreadSample after = SampleThreads(agent.nPid, nWanted);
        seenDuring.insert(after.ids.begin(), after.ids.end());

        EXPECT_EQ(std::to_string(kConcurrentRequests) + "\n", sAnswered) << Output(agent);
        EXPECT_TRUE(wrongDuring.empty()) << "during the burst (" << nSamples << " samples):\n"
                                         << Joined(std::vector<std::string>(wrongDuring.begin(), wrongDuring.end()));
        EXPECT_TRUE(after.wrong.empty()) << "after the burst:\n" << Joined(after.wrong);
        int32_t nNew = 0;
        for (int32_t nId : seenDuring) nNew += before.ids.count(nId) ? 0 : 1;
        EXPECT_GT(nNew, 0) << "no thread was started for the burst (" << before.ids.size() << " threads before it)";
    }

    static std::string Joined(const std::vector<std::string>& lines) {
        std::string s;
        for (const std::string& sLine : lines) s += "  " + sLine + "\n";
        return s;
    }

    // Stops the agent with Ctrl+C and waits for its end.
    static void Stop(const SChild& agent) {
        ASSERT_EQ(0, ::kill(agent.nPid, SIGINT));
        ASSERT_NE(kTimedOut, Wait(agent)) << Output(agent);
    }
};

TEST_F(AgentPriorityProcessTest, IdleOptionReachesEveryThreadAndEveryLaterOne) {
    const int32_t nPort = FreePort();
    ASSERT_NE(0, nPort);
    const SChild agent = StartAgent(nPort, {"--priority=idle"});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(agent);
    EXPECT_NE(std::string::npos, Output(agent).find("Priority: idle\n")) << Output(agent);
    ExpectEveryThreadAt(agent, nPort, kIdleNice);
}

// The program's "priority" attribute, applied after the option's and so winning over it: a program
// posted to a running agent is stored, and the agent started again from its settings runs it.
TEST_F(AgentPriorityProcessTest, ProgramPriorityReachesEveryThreadAndEveryLaterOne) {
    const int32_t nPort = FreePort();
    ASSERT_NE(0, nPort);
    SChild agent = StartAgent(nPort, {});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(agent);
    const fs::path package = State() / "program.zip";
    WriteProgramPackage(package, "<index name=\"Program\"><data priority=\"idle\"/></index>");
    EXPECT_EQ("200", Shell("curl -s --max-time 60 -o /dev/null -w '%{http_code}' -F " + Quoted("program=@" + package.string()) +
                           " " + Url(nPort) + "/hardware/program"));
    ASSERT_NO_FATAL_FAILURE(Stop(agent));

    agent = StartAgent(nPort, {"--priority=normal"});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(agent);
    const std::string sOutput = Output(agent);
    const size_t nOption = sOutput.find("Priority: normal\n");
    const size_t nProgram = sOutput.find("Priority: idle\n");
    ASSERT_NE(std::string::npos, nProgram) << sOutput;
    EXPECT_LT(nOption, nProgram) << sOutput;
    ExpectEveryThreadAt(agent, nPort, kIdleNice);
}

// Whether this process holds CAP_SYS_NICE (bit 23 of its effective capabilities).
bool HoldsSysNice() {
    std::ifstream status("/proc/self/status");
    std::string sLine;
    while (std::getline(status, sLine)) {
        if (sLine.rfind("CapEff:", 0) == 0) return (std::strtoull(sLine.c_str() + 7, nullptr, 16) >> 23) & 1;
    }
    return false;
}

// "idle" from the option, then "normal" from the program: going back up needs CAP_SYS_NICE. The
// main log opens only once the program is loaded, after both were set; it says how each went after
// its opening lines, and the console says it too. Without the capability (dropped from the
// agent's sets, and RLIMIT_NICE at 0 so that no limit allows it either) "normal" is refused; with
// it (when this test runs with it) both are set.
TEST_F(AgentPriorityProcessTest, MainLogSaysHowEachPriorityWent) {
    struct SCase {
        const char* pszWhat;
        bool bDropRight;
        const char* pszNormalLine;    // the main log's line for "normal"
        const char* pszNormalConsole;
    };
    const SCase kCases[] = {
        {"without CAP_SYS_NICE", true, "Process priority is set to 2 FAILED.", "Warning: Cannot set priority: normal\n"},
        {"with CAP_SYS_NICE", false, "Process priority is set to 2 ", "Priority: normal\n"},
    };
    const std::string setpriv = Shell("command -v setpriv | tr -d '\\n'");
    const std::string prlimit = Shell("command -v prlimit | tr -d '\\n'");
    if (setpriv.empty() || setpriv[0] != '/' || prlimit.empty() || prlimit[0] != '/')
        GTEST_SKIP() << "the setpriv and prlimit tools are not found (Debian package util-linux)";
    const fs::path program = State() / "program.xml";
    WriteFileBytes(program, "<data priority=\"normal\"/>");
    int nCase = 0;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.pszWhat);
        if (!c.bDropRight && !HoldsSysNice()) continue;  // the way up cannot succeed here
        const std::string sName = std::to_string(nCase++);
        const fs::path mainLog = State() / (sName + "-main.log");
        std::vector<std::string> args{"--quit=true",
                                      "--settings=" + (State() / (sName + "-settings")).string() + "/",
                                      "--main-log=" + mainLog.string(), "--priority=idle", "--program=" + program.string()};
        SChild agent;
        if (c.bDropRight) {
            args.insert(args.begin(), {"--nice=0:0", setpriv, "--inh-caps=-sys_nice", "--bounding-set=-sys_nice",
                                       QUENFOLD_EXECUTABLE});
            agent = Start(prlimit, args);
        } else {
            agent = Start(QUENFOLD_EXECUTABLE, args);
        }
        ASSERT_EQ(0, Wait(agent)) << Output(agent);
        const std::string sOutput = Output(agent);
        EXPECT_NE(std::string::npos, sOutput.find("Priority: idle\n")) << sOutput;
        EXPECT_NE(std::string::npos, sOutput.find(c.pszNormalConsole)) << sOutput;

        // Each line of the log is "<ms> ms <text>", with " <gap ms>" added when the next one comes.
        const std::string sLog = ReadFile(mainLog.string());
        const size_t nOpened = sLog.find("=============================================");
        const size_t nIdle = sLog.find(" ms Process priority is set to 0 ");
        const size_t nNormal = sLog.find(std::string(" ms ") + c.pszNormalLine);
        ASSERT_NE(std::string::npos, nOpened) << sLog;
        ASSERT_NE(std::string::npos, nIdle) << sLog;
        ASSERT_NE(std::string::npos, nNormal) << sLog;
        EXPECT_LT(nOpened, nIdle) << sLog;
        EXPECT_LT(nIdle, nNormal) << sLog;
        EXPECT_EQ(2, CountText(sLog, "Process priority is set to")) << sLog;
    }
}

}  // namespace

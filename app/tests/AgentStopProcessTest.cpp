// AgentStopProcessTest.cpp: the agent stopped with Ctrl+C again and again, after a few requests:
// plain ones, keep-alive ones whose steps run inline on waiter threads added for them (still
// running when the stop comes), and ones after such a thread has retired; and stopped while a
// command document runs a long command. Every stop ends in order ("End.", status 0) within the
// console handler's end wait. How long a stop takes is measured by bench/agent_stop.sh, not here:
// a stop takes tens of milliseconds, and a loaded machine may stretch that at any time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A stop that does not end is told from a slow one by the console handler's end wait, after which
// the signal ends the process (status 130): status 0 with "End." says the stop ended within it.
// These agents run on the real clock, so that wait is the agent's own 20 s, hundreds of times a
// stop's usual time: a stop that a loaded machine holds up a second or two still ends in order,
// and names its slow phases ("Stop took"), which the test prints. The test's own wait for the exit
// is longer still, so that a process that hangs past the end wait is seen as one.
constexpr char kRealClock[] = "QUENFOLD_TIME_SPEED=256";
constexpr int64_t kExitWaitMs = 60000;
// The waiter threads' names as the system keeps them (15 characters).
constexpr char kWaiterThreads[] = "InetSocketSleep";

int64_t MsSince(steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count();
}

// The threads of process nPid whose name begins with szPrefix.
int32_t ThreadsNamed(int32_t nPid, const char* szPrefix) {
    int32_t nCount = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(nPid) + "/task", error)) {
        std::string sName;
        std::getline(std::ifstream(entry.path() / "comm"), sName);
        if (sName.rfind(szPrefix, 0) == 0) ++nCount;
    }
    return nCount;
}

// Counts the waiter threads of process nPid from a thread of its own every 5 ms while
// it lives, keeping the most it saw.
class CWaiterThreadWatch {
public:
    explicit CWaiterThreadWatch(int32_t nPid)
        : m_Thread([this, nPid] {
              while (m_bRunning.load()) {
                  const int32_t nCount = ThreadsNamed(nPid, kWaiterThreads);
                  if (nCount > m_nMost.load()) m_nMost = nCount;
                  std::this_thread::sleep_for(milliseconds(5));
              }
          }) {}
    ~CWaiterThreadWatch() {
        m_bRunning = false;
        m_Thread.join();
    }
    int32_t Most() const { return m_nMost.load(); }

private:
    std::atomic<bool> m_bRunning{true};
    std::atomic<int32_t> m_nMost{0};
    std::thread m_Thread;
};

// One TCP connection to the agent's admin port that speaks plain HTTP/1.1, kept alive between
// requests. Every wait is bounded.
class CHttpConnection {
public:
    ~CHttpConnection() { Close(); }

    bool Open(int32_t nPort) {
        Close();
        m_nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(nPort));
        if (m_nSocket < 0 || ::connect(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            Close();
            return false;
        }
        m_nPort = nPort;
        return true;
    }

    void Close() {
        if (m_nSocket >= 0) ::close(m_nSocket);
        m_nSocket = -1;
        m_sPending.clear();
    }

    // GET of sPath: true when a whole 200 response came within nTimeoutMs.
    bool Get(const std::string& sPath, int32_t nTimeoutMs = 10000) {
        if (m_nSocket < 0) return false;
        const std::string sRequest = "GET " + sPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nPort) +
                                     "\r\nConnection: keep-alive\r\n\r\n";
        if (::send(m_nSocket, sRequest.data(), sRequest.size(), MSG_NOSIGNAL) != ssize_t(sRequest.size())) return false;
        const steady_clock::time_point tStart = steady_clock::now();
        size_t nHeadEnd = std::string::npos;
        while ((nHeadEnd = m_sPending.find("\r\n\r\n")) == std::string::npos) {
            if (!Receive(nTimeoutMs - MsSince(tStart))) return false;
        }
        const std::string sHead = m_sPending.substr(0, nHeadEnd);
        const size_t nLength = sHead.find("Content-Length: ");
        if (sHead.rfind("HTTP/1.1 200", 0) != 0 || nLength == std::string::npos) return false;
        const size_t nBody = size_t(std::stoul(sHead.substr(nLength + 16)));
        while (m_sPending.size() < nHeadEnd + 4 + nBody) {
            if (!Receive(nTimeoutMs - MsSince(tStart))) return false;
        }
        m_sPending.erase(0, nHeadEnd + 4 + nBody);
        return true;
    }

private:
    bool Receive(int64_t nLeftMs) {
        if (nLeftMs <= 0) return false;
        pollfd fd{m_nSocket, POLLIN, 0};
        if (::poll(&fd, 1, int(nLeftMs)) != 1) return false;
        char buffer[8192];
        const ssize_t n = ::recv(m_nSocket, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        m_sPending.append(buffer, size_t(n));
        return true;
    }

    int m_nSocket = -1;
    int32_t m_nPort = 0;
    std::string m_sPending;
};

// Requests on a kept-alive connection from a thread of its own until told to end or until the
// connection fails (the agent has stopped); ends and joins its thread when it goes.
class CRequester {
public:
    explicit CRequester(CHttpConnection& rConnection)
        : m_Thread([this, &rConnection] {
              while (m_bRunning.load() && rConnection.Get("/hardware/statistics", 3000)) {
              }
          }) {}
    ~CRequester() {
        m_bRunning = false;
        m_Thread.join();
    }

private:
    std::atomic<bool> m_bRunning{true};
    std::thread m_Thread;
};

class AgentStopProcessTest : public ProcessFixture {
protected:
    struct SStopped {
        int64_t nEndMs = -1;            // to "End." (the last thing the agent writes); -1: never written
        int64_t nExitMs = 0;            // to the exit, or to the end of the wait
        int32_t nExitCode = kTimedOut;  // kTimedOut: it did not exit within the wait
    };
    // Waits at most kExitWaitMs from tSignal for the signalled agent to exit, and times its "End."
    // and its exit. An agent that ended before "End." was looked for ended within the time of its
    // exit.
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

    // Starts an agent with the test's one settings folder (kept from start to start) on a free port,
    // and waits (bounded) until it listens there and answers its statistics page. The port is
    // picked before the agent takes it, so another process on the machine may take it first (a
    // test's agent picked the same way, a socket bound to any port): the agent then says it cannot
    // listen, and whatever holds the port may even answer in its stead. So the agent's own word
    // decides: it says "ERROR: Cannot listen", or, listening, "Listening admin:" and "============".
    // An agent that could not listen is ended and another port tried. False, with what the agent
    // printed and was doing, when no start answered.
    bool StartAnsweringAgent(std::vector<std::string> environment, SChild& rChild, int32_t& rPort, std::string& rWhy) {
        environment.push_back(kRealClock);
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            rPort = FreePort();
            if (rPort == 0) {
                rWhy = "no free port";
                return false;
            }
            rChild = Start(QUENFOLD_EXECUTABLE,
                           {"--httpadmin=" + Url(rPort), "--settings=" + StateFolder() + "/agent/"}, environment);
            const steady_clock::time_point tStart = steady_clock::now();
            bool bListening = false, bFailed = false;
            while (!bListening && !bFailed && MsSince(tStart) < 30000) {
                const std::string sOutput = Output(rChild);
                const size_t nListen = sOutput.find("Listening admin:");
                bFailed = sOutput.find("ERROR: Cannot listen") != std::string::npos;
                bListening = !bFailed && nListen != std::string::npos && sOutput.find("============", nListen) != std::string::npos;
                if (!bListening && !bFailed) SleepMs(10);
            }
            if (bFailed) {
                std::cout << "port " << rPort << " was taken before the agent listened; another is tried" << std::endl;
                (void)KillProcessGroup(rChild.nPid);
                (void)WaitChildProcessFor(rChild.nPid, 10000, nullptr);
                continue;
            }
            if (bListening && WaitForAnswer(rPort)) return true;
            rWhy = Output(rChild) + "\n" + WhatTheProcessIsDoing(rChild.nPid, rPort);
            return false;
        }
        rWhy = "five ports in a row were taken before the agent listened";
        return false;
    }

    // Waits (bounded) until the agent answers its statistics page.
    static bool WaitForAnswer(int32_t nPort) {
        const steady_clock::time_point tStart = steady_clock::now();
        while (MsSince(tStart) < 30000) {
            CHttpConnection connection;
            if (connection.Open(nPort) && connection.Get("/hardware/statistics")) return true;
            SleepMs(10);
        }
        return false;
    }

    // Requests on a kept-alive connection until the agent runs more than one waiter thread (a
    // wake that could have stepped the session inline added one); false when none came. The
    // agent adds the thread after it has handed the request on, and a thread added so may retire
    // again before the next look (100 ms after its last inline step with the tests' setting), so
    // the threads are watched all along rather than only between requests. A session whose
    // inline step took long has its steps on the pool for good and asks for no thread any more:
    // the requests go on over a new connection now and then (the caller keeps the last one). Only
    // a wake of an idle session asks for a thread: a request that comes while the step that
    // answered the last one has not yet returned (the client reads the answer before the step
    // ends, and on a busy machine the step may wait for a processor after it) goes to the pool as
    // it is. So each request after the first waits a little longer for that step to end, up to
    // 50 ms.
    static bool UntilAWaiterThreadIsAdded(int32_t nPid, int32_t nPort, CHttpConnection& rConnection) {
        CWaiterThreadWatch watch(nPid);
        for (int i = 0; i < 200; ++i) {
            if (i > 0 && i % 20 == 0 && !rConnection.Open(nPort)) return false;
            if (i > 0) SleepMs(std::min(50, i));
            if (!rConnection.Get("/hardware/statistics")) return false;
            if (watch.Most() >= 2 || ThreadsNamed(nPid, kWaiterThreads) >= 2) return true;
        }
        return watch.Most() >= 2;
    }
};

TEST_F(AgentStopProcessTest, EveryStopAfterRequestsEndsInOrderAndAtOnce) {
    constexpr int kStops = 99;
    std::vector<int64_t> stopMs, exitMs;
    int32_t nMostWaiterThreads = 0;
    for (int nStop = 0; nStop < kStops; ++nStop) {
        const int nKind = nStop % 3;
        // Threads added for inline steps retire 100 ms after their last one here (5 s otherwise).
        SChild child;
        int32_t nPort = 0;
        std::string sWhy;
        ASSERT_TRUE(StartAnsweringAgent(nKind == 2 ? std::vector<std::string>{"QUENFOLD_TEST_WAITER_RETIRE_MS=100"}
                                                   : std::vector<std::string>{},
                                        child, nPort, sWhy))
            << "stop " << nStop << ": " << sWhy;

        CHttpConnection keptAlive;
        std::unique_ptr<CRequester> pRequester;
        if (nKind == 0) {
            // A few requests, each on a connection of its own.
            for (int i = 0; i < 3; ++i) {
                CHttpConnection connection;
                ASSERT_TRUE(connection.Open(nPort) && connection.Get("/hardware/statistics")) << "stop " << nStop;
            }
        } else {
            ASSERT_TRUE(keptAlive.Open(nPort));
            ASSERT_TRUE(UntilAWaiterThreadIsAdded(child.nPid, nPort, keptAlive))
                << "stop " << nStop << ": " << ThreadsNamed(child.nPid, kWaiterThreads) << " waiter threads\n"
                << Output(child) << "\n"
                << WhatTheProcessIsDoing(child.nPid, nPort);
            nMostWaiterThreads = std::max(nMostWaiterThreads, ThreadsNamed(child.nPid, kWaiterThreads));
            if (nKind == 1) {
                // The session's steps keep running on the waiter threads while the stop comes.
                pRequester = std::make_unique<CRequester>(keptAlive);
            } else {
                // The added thread retires once the connection has gone quiet.
                keptAlive.Close();
                const steady_clock::time_point tQuiet = steady_clock::now();
                // Judged on the reading that ended the wait: a waiter thread the agent adds later
                // for other work (its own UDP sockets) is no thread that failed to retire.
                int32_t nWaiters = ThreadsNamed(child.nPid, kWaiterThreads);
                while (nWaiters > 1 && MsSince(tQuiet) < 10000) {
                    SleepMs(5);
                    nWaiters = ThreadsNamed(child.nPid, kWaiterThreads);
                }
                ASSERT_EQ(1, nWaiters) << "stop " << nStop << ": no thread retired";
            }
        }

        SProcessIdentity identity;
        ASSERT_EQ(XRES_OK, ReadProcessIdentity(child.nPid, identity));
        const steady_clock::time_point tSignal = steady_clock::now();
        ASSERT_EQ(XRES_OK, SignalProcess(identity, 2));  // SIGINT
        // The time to "End." (the last thing the process writes), and its exit.
        const SStopped stopped = WaitStopped(child, tSignal);
        const int64_t nMs = stopped.nEndMs, nExitMs = stopped.nExitMs;
        const int32_t nExitCode = stopped.nExitCode;
        pRequester.reset();
        const std::string sOutput = Output(child);
        // An agent still there after the wait hangs: what its threads are doing says where.
        ASSERT_EQ(0, nExitCode) << "stop " << nStop << " (kind " << nKind << ") after " << nMs << " ms\n"
                                << sOutput << "\n"
                                << (nExitCode == kTimedOut ? WhatTheProcessIsDoing(child.nPid, nPort) : "");
        ASSERT_EQ("End.", sOutput.substr(sOutput.size() >= 4 ? sOutput.size() - 4 : 0))
            << "stop " << nStop << " (kind " << nKind << ")\n" << sOutput;
        EXPECT_GE(nMs, 0) << "stop " << nStop << " (kind " << nKind << ")";
        // A stop that took long has named its slow phases just before "End.".
        const size_t nSlow = sOutput.rfind("Stop took ");
        if (nSlow != std::string::npos) {
            std::cout << "stop " << nStop << " (kind " << nKind << "): "
                      << sOutput.substr(nSlow, sOutput.find('\n', nSlow) - nSlow) << std::endl;
        }
        stopMs.push_back(nMs);
        exitMs.push_back(nExitMs);
    }
    std::sort(stopMs.begin(), stopMs.end());
    std::sort(exitMs.begin(), exitMs.end());
    std::cout << "stops: " << stopMs.size() << ", slowest Ctrl+C to End. " << stopMs.back()
              << " ms, slowest to the exit " << exitMs.back() << " ms; most waiter threads " << nMostWaiterThreads
              << std::endl;
}

// The folders of the agent's own temporary folder (temp://) in the temporary root: they are named
// after its process id.
std::vector<std::string> TemporaryFoldersOf(int32_t nPid) {
    const char* szRoot = std::getenv("TMPDIR");
    const std::string sPrefix = "quenfold-temp-" + std::to_string(nPid) + "-";
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(szRoot && *szRoot ? szRoot : "/tmp", error)) {
        if (entry.path().filename().string().rfind(sPrefix, 0) == 0) found.push_back(entry.path().string());
    }
    return found;
}

// Ctrl+C while a command document runs a command that holds its request for long: a "sleep" ends
// at once, and a wait of "executeAndWait" for its program stops (the program goes on). The sender
// is answered with what ran and a line that says the agent is stopping (503), the agent ends in
// order at once, status 0, and its temporary folder is gone.
TEST_F(AgentStopProcessTest, AStopDuringALongCommandEndsItAndAnswersTheDocument) {
    const std::string sPidFile = StateFolder() + "/program.pid";
    const std::string sProgram = StateFolder() + "/long-program.sh";
    std::ofstream(sProgram) << "#!/bin/sh\necho $$ > " << sPidFile << ".tmp\nmv " << sPidFile << ".tmp " << sPidFile
                            << "\nexec sleep 30\n";
    std::filesystem::permissions(sProgram, std::filesystem::perms::owner_all);
    const struct {
        const char* szWhat;
        std::string sDocument;
        std::string sStarted;  // in the event log once the long command runs
        std::string sAnswer;
    } kCases[] = {
        {"sleep", "<commands><command id=\"sleep\">30000</command><command id=\"gettime\"/></commands>",
         "DoXmlCommand sleep",
         "sleep - fail: the agent is stopping\r\nERROR The agent is stopping: the commands after this were not run\r\n"},
        {"executeAndWait", "<commands><command id=\"executeAndWait\" name=\"60\">" + sProgram + "</command></commands>",
         "DoXmlCommand executeAndWait", "executeAndWait 60 - fail: the agent is stopping; the program goes on\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove(sPidFile);
        SChild child;
        int32_t nPort = 0;
        std::string sWhy;
        ASSERT_TRUE(StartAnsweringAgent({}, child, nPort, sWhy)) << sWhy;
        const std::string sAnswerFile = StateFolder() + "/answer.txt";
        std::filesystem::remove(sAnswerFile);
        std::thread sender([&] {
            (void)Shell("curl -s --max-time 60 -o " + sAnswerFile + ".body -w '%{http_code}' --form-string " +
                        Quoted("command=" + c.sDocument) + " " + Url(nPort) + "/hardware/command > " + sAnswerFile +
                        ".status; echo $? > " + sAnswerFile);
        });
        bool bRunning = false;
        for (int i = 0; i < 300 && !bRunning; ++i) {
            bRunning = Shell("curl -s --max-time 5 " + Url(nPort) + "/log | iconv -f UTF-16LE -t UTF-8").find(c.sStarted) !=
                       std::string::npos;
            if (!bRunning) SleepMs(20);
        }
        if (std::string(c.szWhat) == "executeAndWait") {
            for (int i = 0; i < 500 && !std::filesystem::exists(sPidFile); ++i) SleepMs(10);
        }
        SProcessIdentity identity;
        const bool bIdentity = ReadProcessIdentity(child.nPid, identity) == XRES_OK;
        const steady_clock::time_point tSignal = steady_clock::now();
        if (bIdentity) (void)SignalProcess(identity, 2);  // SIGINT
        const SStopped stopped = WaitStopped(child, tSignal);
        const int64_t nMs = stopped.nEndMs;
        const int32_t nExitCode = stopped.nExitCode;
        sender.join();
        const std::string sOutput = Output(child);
        ASSERT_TRUE(bRunning) << sOutput;
        ASSERT_TRUE(bIdentity);
        EXPECT_EQ(0, nExitCode) << sOutput;
        EXPECT_EQ("End.", sOutput.substr(sOutput.size() >= 4 ? sOutput.size() - 4 : 0)) << sOutput;
        EXPECT_NE(std::string::npos, sOutput.find("Quit.\n")) << sOutput;
        EXPECT_GE(nMs, 0);
        // The sender was answered (curl's exit code 0), with what ran and why the rest did not: the
        // servers stop only once the answer has left.
        EXPECT_EQ("0\n", ReadFile(sAnswerFile));
        EXPECT_EQ("503", ReadFile(sAnswerFile + ".status"));
        EXPECT_EQ(c.sAnswer, ReadFile(sAnswerFile + ".body"));
        EXPECT_TRUE(TemporaryFoldersOf(child.nPid).empty());
        std::cout << c.szWhat << ": Ctrl+C to End. in " << nMs << " ms" << std::endl;
        if (std::filesystem::exists(sPidFile)) {
            // The program went on, as "execute" leaves it; it ends here.
            const int32_t nProgram = std::atoi(ReadFile(sPidFile).c_str());
            EXPECT_EQ(0, ::kill(nProgram, 0));
            if (nProgram > 1) (void)::kill(nProgram, SIGKILL);
        }
    }
}

}  // namespace

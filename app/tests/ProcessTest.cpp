// ProcessTest.cpp: the executables run as child processes: service commands and their messages,
// the service side's stop and restart, console interrupts and forced ends.
#include "app/tests/ProcessFixture.h"
#include "app/tests/AgentProcessSupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <iterator>

#include <sys/stat.h>

#include "platform/ConsoleSignals.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceStore.h"

namespace {

const int32_t kInterrupt = CConsoleSignals::SignalOfEvent(EConsoleEvent_Interrupt);

const std::string kQuenfold = QUENFOLD_EXECUTABLE;
const std::string kProbe = QUENFOLD_PROBE_EXECUTABLE;

class ProcessTest : public ProcessFixture {
protected:
    CServiceStore Store() const { return CServiceStore(StateFolder() + "/services"); }

    // The service's recorded process, once it runs (bounded wait); a zero id when it does not.
    SProcessIdentity WaitForServiceProcess(const std::string& sName, int32_t nOtherThanPid = 0) {
        for (int32_t nWaited = 0; nWaited < 20000; nWaited += 10) {
            SServiceRun run;
            if (Store().ReadRun(sName, run) == XRES_OK && run.process.nPid != 0 && run.process.nPid != nOtherThanPid &&
                IsProcessRunning(run.process)) {
                return run.process;
            }
            SleepMs(10);
        }
        return SProcessIdentity{};
    }

    // Waits until the service's process has ended and its supervisor is gone.
    bool WaitForServiceEnd(const std::string& sName) {
        for (int32_t nWaited = 0; nWaited < 20000; nWaited += 10) {
            SServiceRun run;
            if (Store().ReadRun(sName, run) == XRES_OK && !IsProcessRunning(run.process) &&
                !IsProcessRunning(run.supervisor)) {
                return true;
            }
            SleepMs(10);
        }
        return false;
    }

    std::string ServiceLog(const std::string& sName) const { return Store().PathOf(sName, ".log"); }

    // Installs the probe as the service with the arguments, starts it and waits until its log
    // holds sReady: its process (a zero id when something failed, which is reported).
    SProcessIdentity InstallAndStart(const std::string& sName, std::vector<std::string> args,
                                     const std::string& sReady = "probe: running") {
        args.insert(args.begin(), {"--service:install", "--service:name=" + sName});
        EXPECT_EQ(0, Run(kProbe, args).nExitCode);
        EXPECT_EQ(0, Run(kProbe, {"--service:start", "--service:name=" + sName}).nExitCode);
        const SProcessIdentity process = WaitForServiceProcess(sName);
        EXPECT_NE(0, process.nPid);
        if (process.nPid == 0 || !WaitForText(ServiceLog(sName), sReady)) {
            ADD_FAILURE() << sName << " did not come up: " << ReadFile(ServiceLog(sName));
            return SProcessIdentity{};
        }
        return process;
    }

    // Waits (bounded) until the condition holds.
    static bool WaitUntil(const std::function<bool()>& bReady, int32_t nTimeoutMs = 20000) {
        for (int32_t nWaited = 0;; nWaited += 10) {
            if (bReady()) return true;
            if (nWaited >= nTimeoutMs) return false;
            SleepMs(10);
        }
    }
};

// The executable runs the node agent (a runner without one says so: WinNTServiceApplicationTest).
TEST_F(ProcessTest, TheExecutableRunsTheNodeAgent) {
    const SResult result = Run(kQuenfold, {});
    EXPECT_EQ(0, result.nExitCode);
    EXPECT_EQ(std::string::npos, result.sOutput.find("no application is available")) << result.sOutput;
    EXPECT_NE(std::string::npos, result.sOutput.find("Usage: ")) << result.sOutput;
}

TEST_F(ProcessTest, InstallStartStopRestartUninstallPrintTheirMessages) {
    SResult r = Run(kProbe, {"--service:install", "--service:name=alpha", "--keep=1"});
    EXPECT_EQ(0, r.nExitCode);
    EXPECT_EQ("Service installed.", r.sOutput);
    SServiceConfig config;
    ASSERT_EQ(XRES_OK, Store().ReadConfig("alpha", config));
    EXPECT_EQ("Quenfold alpha", config.sDisplayName);
    EXPECT_EQ("\"" + kProbe + "\" \"--keep=1\"  --service", config.sCommandLine);
    EXPECT_EQ(EServiceStart_Auto, config.nStartType);

    r = Run(kProbe, {"--service:install", "--service:name=alpha"});
    EXPECT_EQ(1, r.nExitCode);
    EXPECT_EQ("ERROR: Installation service FAILED.", r.sOutput);

    r = Run(kProbe, {"--service:start", "--service:name=alpha"});
    EXPECT_EQ(0, r.nExitCode);
    EXPECT_EQ("Service started.", r.sOutput);
    const SProcessIdentity first = WaitForServiceProcess("alpha");
    ASSERT_NE(0, first.nPid);
    ASSERT_TRUE(WaitForText(ServiceLog("alpha"), "probe: running"));

    // Starting a running service changes nothing.
    r = Run(kProbe, {"--service:start", "--service:name=alpha"});
    EXPECT_EQ(0, r.nExitCode);
    EXPECT_TRUE(IsProcessRunning(first));

    r = Run(kProbe, {"--service:restart", "--service:name=alpha"});
    EXPECT_EQ(0, r.nExitCode);
    EXPECT_EQ(0u, r.sOutput.find("Stopping service.")) << r.sOutput;
    EXPECT_NE(std::string::npos, r.sOutput.find("ok.Service started.")) << r.sOutput;
    EXPECT_FALSE(IsProcessRunning(first));
    const SProcessIdentity second = WaitForServiceProcess("alpha", first.nPid);
    ASSERT_NE(0, second.nPid);

    r = Run(kProbe, {"--service:stop", "--service:name=alpha"});
    EXPECT_EQ(0, r.nExitCode);
    EXPECT_EQ(0u, r.sOutput.find("Stopping service.")) << r.sOutput;
    EXPECT_EQ(r.sOutput.size() - 3, r.sOutput.rfind("ok.")) << r.sOutput;
    EXPECT_FALSE(IsProcessRunning(second));

    r = Run(kProbe, {"--service:uninstall", "--service:name=alpha"});
    EXPECT_EQ(0, r.nExitCode);
    EXPECT_EQ("Service uninstalled.", r.sOutput);
    EXPECT_EQ(XRES_NOTFOUND, Store().ReadConfig("alpha", config));
}

// A failed command must not end the process as if it had worked.
TEST_F(ProcessTest, FailedServiceCommandsEndWithANonZeroCode) {
    struct SCase {
        const char* szWhat;
        std::vector<std::string> args;
        const char* szOutput;
    };
    const SCase cases[] = {
        {"stop of a missing service", {"--service:stop", "--service:name=none"}, "Stopping service.\nERROR: Can't stop service."},
        {"start of a missing service", {"--service:start", "--service:name=none"}, "ERROR: Can't start service."},
        {"uninstall of a missing service", {"--service:uninstall", "--service:name=none"},
         "ERROR: Uninstallation service FAILED."},
        {"kill of a missing service", {"--service:kill", "--service:name=none"}, "ERROR: Uninstalling service FAILED."},
        {"restart of a missing service", {"--service:restart", "--service:name=none"},
         "Stopping service.\nERROR: Can't stop service.\nERROR: Can't start service."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const SResult r = Run(kQuenfold, c.args);
        EXPECT_EQ(1, r.nExitCode);
        EXPECT_EQ(c.szOutput, r.sOutput);
        // A name never recorded leaves nothing behind.
        for (const char* pszFile : {".service", ".run", ".lock", ".log"}) {
            EXPECT_FALSE(std::filesystem::exists(Store().PathOf("none", pszFile))) << pszFile;
        }
    }
}

TEST_F(ProcessTest, LastCommandWinsAndOtherOptionsAreIgnored) {
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=beta", "--service:autostart=false"}).nExitCode);
    SServiceConfig config;
    ASSERT_EQ(XRES_OK, Store().ReadConfig("beta", config));
    EXPECT_EQ(EServiceStart_Demand, config.nStartType);
    // Stop then start: only the start runs.
    const SResult r = Run(kProbe, {"--service:stop", "--other=1", "--service:start", "--service:name=beta"});
    EXPECT_EQ(0, r.nExitCode);
    EXPECT_EQ("Service started.", r.sOutput);
    EXPECT_NE(0, WaitForServiceProcess("beta").nPid);
    const SResult kill = Run(kProbe, {"--service:kill", "--service:name=beta"});
    EXPECT_EQ(0, kill.nExitCode);
    EXPECT_EQ("Service stopped and uninstalled.", kill.sOutput);
    EXPECT_TRUE(WaitForServiceEnd("beta"));
}

// A service's output file does not grow without end: a large one is kept as ".1" at the next start.
TEST_F(ProcessTest, LargeServiceOutputIsStartedAnew) {
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=eta"}).nExitCode);
    {
        std::filesystem::create_directories(std::filesystem::path(ServiceLog("eta")).parent_path());
        std::ofstream out(ServiceLog("eta"), std::ios::binary);
        out << std::string(9 * 1024 * 1024, 'x');
    }
    ASSERT_EQ(0, Run(kProbe, {"--service:start", "--service:name=eta"}).nExitCode);
    ASSERT_TRUE(WaitForText(ServiceLog("eta"), "probe: running"));
    EXPECT_LT(std::filesystem::file_size(ServiceLog("eta")), 1024u * 1024u);
    EXPECT_EQ(9u * 1024u * 1024u, std::filesystem::file_size(ServiceLog("eta") + ".1"));
    EXPECT_EQ(0, Run(kProbe, {"--service:stop", "--service:name=eta"}).nExitCode);
}

// A running service's output does not grow without end either: the supervisor writes the file and
// starts it anew once past 8 MiB, the old one kept as ".1", while the service goes on.
TEST_F(ProcessTest, RunningServiceOutputIsStartedAnewPastItsBound) {
    constexpr uintmax_t kBound = 8u * 1024u * 1024u;
    constexpr uintmax_t kWritten = 9500000u;  // 95,000 whole lines of 100 bytes
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=theta", "--probe:write=" + std::to_string(kWritten)})
                     .nExitCode);
    ASSERT_EQ(0, Run(kProbe, {"--service:start", "--service:name=theta"}).nExitCode);
    const SProcessIdentity process = WaitForServiceProcess("theta");
    ASSERT_NE(0, process.nPid);
    ASSERT_TRUE(WaitForText(ServiceLog("theta"), "probe: running", 30000));
    EXPECT_TRUE(IsProcessRunning(process));
    const std::string sOld = ReadFile(ServiceLog("theta") + ".1");
    const std::string sNew = ReadFile(ServiceLog("theta"));
    EXPECT_GT(sOld.size(), kBound);
    EXPECT_LE(sOld.size(), kBound + 65536u);  // the bound is looked at before each piece written
    EXPECT_LT(sNew.size(), kWritten - kBound + 1024u);
    // Nothing is lost between the two files, nothing is written twice: together they hold the
    // probe's lines as it wrote them.
    std::string sExpected;
    for (uintmax_t nLine = 0; sExpected.size() < kWritten; ++nLine) {
        std::string sLine = "probe: line " + std::to_string(nLine) + " ";
        sLine.resize(99, 'x');
        sExpected += sLine + "\n";
    }
    const std::string sBoth = sOld + sNew;
    ASSERT_EQ(kWritten, sExpected.size());
    EXPECT_TRUE(sBoth.compare(0, kWritten, sExpected) == 0);
    EXPECT_EQ(kWritten, sBoth.find("probe: running"));
    EXPECT_EQ(0, Run(kProbe, {"--service:stop", "--service:name=theta"}).nExitCode);
    EXPECT_TRUE(WaitForServiceEnd("theta"));
    EXPECT_NE(std::string::npos, ReadFile(ServiceLog("theta")).find("probe: finished"));
}

// A service whose program cannot be started: the start fails without waiting out its 10 s, and the
// service's log says why; no restart loop is left behind.
TEST_F(ProcessTest, ServiceWhoseProgramIsGoneSaysWhyInItsLog) {
    const std::string sCopy = StateFolder() + "/probe-copy";
    std::filesystem::copy_file(kProbe, sCopy);
    ASSERT_EQ(0, Run(sCopy, {"--service:install", "--service:name=iota"}).nExitCode);
    std::filesystem::remove(sCopy);
    const auto started = std::chrono::steady_clock::now();
    const SResult r = Run(kProbe, {"--service:start", "--service:name=iota"});
    EXPECT_EQ(1, r.nExitCode);
    EXPECT_EQ("ERROR: Can't start service.", r.sOutput);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_NE(std::string::npos, ReadFile(ServiceLog("iota")).find("Service process cannot be started: " + sCopy + ": " +
                                                                    std::strerror(ENOENT) + "\n"))
        << ReadFile(ServiceLog("iota"));
    EXPECT_TRUE(WaitForServiceEnd("iota"));
    EXPECT_EQ(0, Run(kProbe, {"--service:uninstall", "--service:name=iota"}).nExitCode);
}

// Uninstall stops a service that runs (afterwards nothing could reach it) and leaves only its log.
TEST_F(ProcessTest, UninstallStopsARunningServiceAndLeavesOnlyItsLog) {
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=kappa"}).nExitCode);
    ASSERT_EQ(0, Run(kProbe, {"--service:start", "--service:name=kappa"}).nExitCode);
    const SProcessIdentity process = WaitForServiceProcess("kappa");
    ASSERT_NE(0, process.nPid);
    ASSERT_TRUE(WaitForText(ServiceLog("kappa"), "probe: running"));
    const SResult r = Run(kProbe, {"--service:uninstall", "--service:name=kappa"});
    EXPECT_EQ(0, r.nExitCode);
    EXPECT_EQ("Service uninstalled.", r.sOutput);
    EXPECT_FALSE(IsProcessRunning(process));
    EXPECT_NE(std::string::npos, ReadFile(ServiceLog("kappa")).find("probe: close 1"));
    ASSERT_TRUE(WaitForServiceEnd("kappa"));
    EXPECT_TRUE(WaitForText(ServiceLog("kappa"), "ended with exit code 0\n"));
    for (const char* pszRecord : {".service", ".run", ".lock"}) {
        EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Store().PathOf("kappa", pszRecord)); }))
            << pszRecord;
    }
    EXPECT_TRUE(std::filesystem::exists(ServiceLog("kappa")));
}

// A state folder the records cannot be written in is named, with the system's words.
TEST_F(ProcessTest, InstallIntoAStateFolderThatCannotBeWrittenSaysWhy) {
    const SResult r = Run(kProbe, {"--service:install", "--service:name=lambda"}, {"QUENFOLD_STATE_DIR=/dev/null/state"});
    EXPECT_EQ(1, r.nExitCode);
    EXPECT_EQ("ERROR: Installation service FAILED. the folder /dev/null/state cannot be made: " +
                  std::string(std::strerror(ENOTDIR)) +
                  " (the services' records are kept in $QUENFOLD_STATE_DIR/services, else /var/lib/quenfold/services)",
              r.sOutput);
}

// Install takes the relative paths of the agent's options against its own folder and says so: the
// service runs on the same store, program and main log whichever folder starts it.
TEST_F(ProcessTest, InstallMakesRelativePathsAbsoluteSoEveryStartFindsTheSameStore) {
    namespace fs = std::filesystem;
    const fs::path d0 = fs::path(StateFolder()) / "d0", d1 = fs::path(StateFolder()) / "d1",
                   d2 = fs::path(StateFolder()) / "d2";
    for (const fs::path& d : {d0, d1, d2}) fs::create_directories(d);
    std::ofstream(d0 / "p.xml") << "<data name=\"given-node\"/>";
    const int32_t nAdmin = FreePort();
    const std::string sAdmin = "http://127.0.0.1:" + std::to_string(nAdmin);
    // Real time: the agent's orderly stop must not pass for a frozen one.
    const std::vector<std::string> realTime{"QUENFOLD_TIME_SPEED=256"};
    const SResult install = Run(kQuenfold,
                                {"--service:install", "--service:name=r2", "--httpadmin=" + sAdmin, "--settings=relsvc/",
                                 "--program=./p.xml", "--main-log=main.log"},
                                realTime, d0.string());
    EXPECT_EQ(0, install.nExitCode);
    EXPECT_EQ("--settings relsvc/ is taken against the folder of the install: " + d0.string() + "/relsvc/\n"
              "--program ./p.xml is taken against the folder of the install: " + d0.string() + "/p.xml\n"
              "--main-log main.log is taken against the folder of the install: " + d0.string() + "/main.log\n"
              "Service installed.",
              install.sOutput);
    SServiceConfig config;
    ASSERT_EQ(XRES_OK, Store().ReadConfig("r2", config));
    EXPECT_EQ("\"" + kQuenfold + "\" \"--httpadmin=" + sAdmin + "\" \"--settings=" + d0.string() + "/relsvc/\" \"--program=" +
                  d0.string() + "/p.xml\" \"--main-log=" + d0.string() + "/main.log\"  --service",
              config.sCommandLine);

    const auto programGet = [&] {
        return Shell("curl -s --max-time 10 " + sAdmin + "/hardware/programget | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || true)");
    };
    const auto answers = [&] {
        return WaitUntil([&] { return Shell("curl -s --max-time 5 " + sAdmin + "/hardware/").find("<form") != std::string::npos; },
                         60000);
    };
    for (const fs::path& from : {d1, d2}) {
        SCOPED_TRACE(from.string());
        const SResult start = Run(kQuenfold, {"--service:start", "--service:name=r2"}, realTime, from.string());
        ASSERT_EQ("Service started.", start.sOutput);
        ASSERT_TRUE(answers()) << ReadFile(ServiceLog("r2"));
        EXPECT_NE(std::string::npos, programGet().find("given-node")) << programGet();
        const SResult stop = Run(kQuenfold, {"--service:stop", "--service:name=r2"}, realTime, from.string());
        EXPECT_EQ(0, stop.nExitCode) << stop.sOutput;
        EXPECT_TRUE(WaitForServiceEnd("r2"));
        EXPECT_FALSE(fs::exists(from / "relsvc"));
        EXPECT_FALSE(fs::exists(from / "main.log"));
    }
    EXPECT_TRUE(fs::exists(d0 / "relsvc" / "index.xml"));
    EXPECT_TRUE(fs::exists(d0 / "main.log"));
    EXPECT_EQ(0, Run(kQuenfold, {"--service:uninstall", "--service:name=r2"}).nExitCode);
}

TEST_F(ProcessTest, ServiceSideTurnsTheStopIntoACloseAndReportsStopped) {
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=gamma"}).nExitCode);
    ASSERT_EQ(0, Run(kProbe, {"--service:start", "--service:name=gamma"}).nExitCode);
    ASSERT_NE(0, WaitForServiceProcess("gamma").nPid);
    ASSERT_TRUE(WaitForText(ServiceLog("gamma"), "probe: running"));
    SServiceRun run;
    ASSERT_EQ(XRES_OK, Store().ReadRun("gamma", run));
    EXPECT_EQ(EServiceState_Running, run.nState);

    ASSERT_EQ(0, Run(kProbe, {"--service:stop", "--service:name=gamma"}).nExitCode);
    EXPECT_TRUE(WaitForText(ServiceLog("gamma"), "probe: close 1"));
    EXPECT_TRUE(WaitForText(ServiceLog("gamma"), "probe: finished"));
    ASSERT_TRUE(WaitForServiceEnd("gamma"));
    ASSERT_EQ(XRES_OK, Store().ReadRun("gamma", run));
    EXPECT_EQ(EServiceState_Stopped, run.nState);
    EXPECT_TRUE(run.bStopRequested);
}

// A service whose process dies without a stop comes back after the recorded delay (15 s of kernel
// time, 1.5 s here).
TEST_F(ProcessTest, CrashedServiceIsRestartedAfterItsDelay) {
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=delta"}).nExitCode);
    ASSERT_EQ(0, Run(kProbe, {"--service:start", "--service:name=delta"}).nExitCode);
    const SProcessIdentity first = WaitForServiceProcess("delta");
    ASSERT_NE(0, first.nPid);
    ASSERT_EQ(XRES_OK, KillProcess(first));
    const SProcessIdentity second = WaitForServiceProcess("delta", first.nPid);
    EXPECT_NE(0, second.nPid);
    EXPECT_NE(std::string::npos, ReadFile(ServiceLog("delta")).find("ended with exit code 137 without a stop"));
    ASSERT_EQ(0, Run(kProbe, {"--service:stop", "--service:name=delta"}).nExitCode);
    EXPECT_TRUE(WaitForServiceEnd("delta"));
}

// An application that ignores the stop is ended after 16 s (kernel time); having reported itself
// stopped, the service is not restarted.
TEST_F(ProcessTest, FrozenServiceIsEndedAfterTheStopLimitAndNotRestarted) {
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=eps", "--probe:ignore-close"}).nExitCode);
    ASSERT_EQ(0, Run(kProbe, {"--service:start", "--service:name=eps"}).nExitCode);
    const SProcessIdentity process = WaitForServiceProcess("eps");
    ASSERT_NE(0, process.nPid);
    ASSERT_TRUE(WaitForText(ServiceLog("eps"), "probe: running"));
    const SResult r = Run(kProbe, {"--service:stop", "--service:name=eps"});
    EXPECT_EQ(0, r.nExitCode) << r.sOutput;
    EXPECT_EQ(std::string::npos, r.sOutput.find("(killprocess)")) << r.sOutput;
    EXPECT_FALSE(IsProcessRunning(process));
    EXPECT_EQ(std::string::npos, ReadFile(ServiceLog("eps")).find("probe: finished"));
    // Ended by force: the exit code says so, after the line that names what still ran.
    EXPECT_TRUE(WaitForText(ServiceLog("eps"), "ended with exit code 2\n"));
    EXPECT_NE(std::string::npos, ReadFile(ServiceLog("eps")).find("The service did not stop in time: the process ends by "
                                                                  "force; threads still running: quenfold_probe"))
        << ReadFile(ServiceLog("eps"));
    ASSERT_TRUE(WaitForServiceEnd("eps"));
    SServiceRun run;
    ASSERT_EQ(XRES_OK, Store().ReadRun("eps", run));
    EXPECT_EQ(0, run.process.nPid);
}

// The supervisor killed while its service runs: the service goes on writing its output into its
// log itself; the next start takes the running service over (and says so) rather than leaving it
// unwatched, and a crash after that is restarted again.
TEST_F(ProcessTest, ServiceWhoseSupervisorWasKilledKeepsItsLogAndIsTakenOverByTheNextStart) {
    const SProcessIdentity process = InstallAndStart("orphan", {"--probe:tick=20"}, "probe: tick 2\n");
    ASSERT_NE(0, process.nPid);
    SServiceRun run;
    ASSERT_EQ(XRES_OK, Store().ReadRun("orphan", run));
    ASSERT_EQ(XRES_OK, KillProcess(run.supervisor));
    ASSERT_TRUE(WaitUntil([&] { return !IsProcessRunning(run.supervisor); }));
    // Every tick from here on: the lines go on reaching the log without a supervisor.
    const size_t nAtKill = ReadFile(ServiceLog("orphan")).size();
    ASSERT_TRUE(WaitUntil([&] {
        const std::string sLog = ReadFile(ServiceLog("orphan"));
        return sLog.size() > nAtKill && std::count(sLog.begin() + long(nAtKill), sLog.end(), '\n') >= 10;
    })) << ReadFile(ServiceLog("orphan")).substr(nAtKill);
    EXPECT_TRUE(IsProcessRunning(process));

    const SResult start = Run(kProbe, {"--service:start", "--service:name=orphan"});
    EXPECT_EQ(0, start.nExitCode);
    EXPECT_EQ("Service started. Taken over from a supervisor that had ended: orphan.", start.sOutput);
    EXPECT_TRUE(IsProcessRunning(process));  // the same process runs on, watched
    ASSERT_EQ(XRES_OK, Store().ReadRun("orphan", run));
    EXPECT_TRUE(IsProcessRunning(run.supervisor));
    EXPECT_EQ(process.nPid, run.process.nPid);
    EXPECT_TRUE(WaitForText(ServiceLog("orphan"), "Service process " + std::to_string(process.nPid) +
                                                      " runs without its supervisor: supervisor " +
                                                      std::to_string(run.supervisor.nPid) + " watches it from now on\n"));
    // A start of a service that runs watched changes nothing and says nothing more.
    EXPECT_EQ("Service started.", Run(kProbe, {"--service:start", "--service:name=orphan"}).sOutput);

    ASSERT_EQ(XRES_OK, KillProcess(process));
    const SProcessIdentity second = WaitForServiceProcess("orphan", process.nPid);
    EXPECT_NE(0, second.nPid) << ReadFile(ServiceLog("orphan"));
    const std::string sEnded = "Service process " + std::to_string(process.nPid) + " ended without a stop (its exit code is not known";
    EXPECT_NE(std::string::npos, ReadFile(ServiceLog("orphan")).find(sEnded));
    // The restarted service listens for its stop once it says it runs; a stop before that would be
    // seen only at the stop limit, and end it by force.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string sLog = ReadFile(ServiceLog("orphan"));
        const size_t nEnded = sLog.find(sEnded);
        return nEnded != std::string::npos && sLog.find("probe: running", nEnded) != std::string::npos;
    })) << ReadFile(ServiceLog("orphan"));
    ASSERT_EQ(0, Run(kProbe, {"--service:stop", "--service:name=orphan"}).nExitCode);
    EXPECT_TRUE(WaitForServiceEnd("orphan"));
    EXPECT_TRUE(WaitForText(ServiceLog("orphan"), "Service process " + std::to_string(second.nPid) + " ended with exit code 0\n"))
        << ReadFile(ServiceLog("orphan"));
}

// A watcher that finds another supervisor recorded and running (two starts took the same service
// over at once) leaves the service to it: it ends at once and the record keeps the first.
TEST_F(ProcessTest, ASecondSupervisorLeavesAWatchedServiceToTheFirst) {
    const SProcessIdentity process = InstallAndStart("twice", {"--probe:tick=20"}, "probe: tick 2\n");
    ASSERT_NE(0, process.nPid);
    SServiceRun before;
    ASSERT_EQ(XRES_OK, Store().ReadRun("twice", before));
    ASSERT_TRUE(IsProcessRunning(before.supervisor));
    const SResult second = Run(kProbe, {kServiceSupervisorArgument, "twice", kServiceWatchArgument});
    EXPECT_EQ(0, second.nExitCode) << second.sOutput;
    SServiceRun after;
    ASSERT_EQ(XRES_OK, Store().ReadRun("twice", after));
    EXPECT_EQ(before.supervisor.nPid, after.supervisor.nPid);
    EXPECT_EQ(process.nPid, after.process.nPid);
    EXPECT_TRUE(IsProcessRunning(process));
    EXPECT_TRUE(IsProcessRunning(before.supervisor));
    EXPECT_EQ(std::string::npos, ReadFile(ServiceLog("twice")).find("runs without its supervisor")) << ReadFile(ServiceLog("twice"));
}

// The agent itself as the service: with its supervisor killed, a document of commands that each
// say so on the console has every line in the service's log.
TEST_F(ProcessTest, AgentServiceWhoseSupervisorWasKilledLogsEveryCommandOfADocument) {
    const int32_t nAdmin = FreePort();
    const std::string sAdmin = "http://127.0.0.1:" + std::to_string(nAdmin);
    const std::vector<std::string> realTime{"QUENFOLD_TIME_SPEED=256"};
    ASSERT_EQ(0, Run(kQuenfold, {"--service:install", "--service:name=agent", "--httpadmin=" + sAdmin,
                                 "--settings=" + StateFolder() + "/agent-settings/"},
                     realTime)
                     .nExitCode);
    ASSERT_EQ("Service started.", Run(kQuenfold, {"--service:start", "--service:name=agent"}, realTime).sOutput);
    ASSERT_TRUE(WaitUntil([&] { return Shell("curl -s --max-time 5 " + sAdmin + "/hardware/").find("<form") != std::string::npos; },
                          60000))
        << ReadFile(ServiceLog("agent"));
    SServiceRun run;
    ASSERT_EQ(XRES_OK, Store().ReadRun("agent", run));
    ASSERT_EQ(XRES_OK, KillProcess(run.supervisor));
    ASSERT_TRUE(WaitUntil([&] { return !IsProcessRunning(run.supervisor); }));

    constexpr int kCommands = 900;
    std::string sDocument = "<commands>";
    for (int i = 0; i < kCommands; ++i) sDocument += "<command id=\"clear\" name=\"n" + std::to_string(i) + "\"/>";
    sDocument += "</commands>";
    WriteFileBytes(std::filesystem::path(StateFolder()) / "commands.xml", sDocument);
    const std::string sAnswer = Shell("curl -s --max-time 120 -F \"command=<" + StateFolder() +
                                      "/commands.xml\" " + sAdmin + "/hardware/command");
    EXPECT_NE(std::string::npos, sAnswer.find("clear n" + std::to_string(kCommands - 1) + " - ok")) << sAnswer.substr(0, 400);
    const auto commandLines = [&] {
        const std::string sLog = ReadFile(ServiceLog("agent"));
        size_t nLines = 0;
        for (size_t n = sLog.find("Command: clear"); n != std::string::npos; n = sLog.find("Command: clear", n + 1)) ++nLines;
        return nLines;
    };
    EXPECT_TRUE(WaitUntil([&] { return commandLines() >= size_t(kCommands); })) << commandLines();

    EXPECT_EQ("Service started. Taken over from a supervisor that had ended: agent.",
              Run(kQuenfold, {"--service:start", "--service:name=agent"}, realTime).sOutput);
    const SResult stop = Run(kQuenfold, {"--service:stop", "--service:name=agent"}, realTime);
    EXPECT_EQ(0, stop.nExitCode) << stop.sOutput;
    EXPECT_TRUE(WaitForServiceEnd("agent"));
    EXPECT_TRUE(WaitForText(ServiceLog("agent"), " ended (its exit code is not known")) << ReadFile(ServiceLog("agent"));
}

// The supervisor stopped (SIGSTOP) reads nothing: a service that writes much at its stop does not
// wait for it, and a frozen one still ends itself by force after its 16 s (kernel time), before the
// stop command's 35 s would end it.
TEST_F(ProcessTest, StoppedSupervisorDoesNotHoldTheServicesStop) {
    constexpr size_t kWritten = 1000000;  // far more than a pipe holds
    const SProcessIdentity process = InstallAndStart(
        "halted", {"--probe:ignore-close", "--probe:main-log", "--probe:write-on-close=" + std::to_string(kWritten)});
    ASSERT_NE(0, process.nPid);
    SServiceRun run;
    ASSERT_EQ(XRES_OK, Store().ReadRun("halted", run));
    ASSERT_EQ(XRES_OK, SignalProcess(run.supervisor, SIGSTOP));
    const SResult stop = Run(kProbe, {"--service:stop", "--service:name=halted"});
    (void)SignalProcess(run.supervisor, SIGCONT);
    EXPECT_EQ(0, stop.nExitCode) << stop.sOutput;
    // Ended by itself, not by the stop command after its 35 s (kernel time).
    EXPECT_EQ(std::string::npos, stop.sOutput.find("(killprocess)")) << stop.sOutput;
    EXPECT_EQ(stop.sOutput.size() - 3, stop.sOutput.rfind("ok.")) << stop.sOutput;
    EXPECT_FALSE(IsProcessRunning(process));
    const std::string sLog = ReadFile(ServiceLog("halted"));
    EXPECT_NE(std::string::npos, sLog.find("probe: close 1"));
    EXPECT_GE(sLog.size(), kWritten);
    EXPECT_NE(std::string::npos, sLog.find("Application freezed during stop. Force terminating.")) << sLog.substr(sLog.size() - 2000);
    ASSERT_EQ(XRES_OK, Store().ReadRun("halted", run));
    EXPECT_EQ(EServiceState_Stopped, run.nState);
}

// A link planted at the service's log or lock is not written through: the file it points to
// keeps its bytes and mode, the link is moved aside (the log's) or replaced (the lock's), and
// the service runs and logs as ever.
TEST_F(ProcessTest, LinksPlantedAtTheServicesLogAndLockAreNotFollowed) {
    for (const char* pszRecord : {".log", ".lock"}) {
        SCOPED_TRACE(pszRecord);
        const std::string sName = std::string("planted-") + (pszRecord + 1);
        ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=" + sName}).nExitCode);
        const std::string sTarget = StateFolder() + "/foreign-" + sName;
        {
            std::ofstream(sTarget) << "root:x:0:0\n";
        }
        std::filesystem::permissions(sTarget, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const std::string sPlanted = Store().PathOf(sName, pszRecord);
        std::error_code error;
        std::filesystem::remove(sPlanted, error);
        std::filesystem::create_symlink(sTarget, sPlanted);

        const SResult start = Run(kProbe, {"--service:start", "--service:name=" + sName});
        EXPECT_EQ("Service started.", start.sOutput);
        ASSERT_TRUE(WaitForText(ServiceLog(sName), "probe: running"));
        EXPECT_EQ(0, Run(kProbe, {"--service:stop", "--service:name=" + sName}).nExitCode);
        EXPECT_TRUE(WaitForServiceEnd(sName));
        EXPECT_EQ("root:x:0:0\n", ReadFile(sTarget));
        EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                  std::filesystem::status(sTarget).permissions() & std::filesystem::perms::all);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(sPlanted)));
        if (std::string(pszRecord) == ".log") {
            EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(sPlanted + ".aside")));
            EXPECT_EQ(0u, ReadFile(ServiceLog(sName)).find(sPlanted + " was not a file (a link, say): moved aside as " +
                                                           sPlanted + ".aside\n"))
                << ReadFile(ServiceLog(sName));
        }
    }
}

// What a local user who can write in the state folder plants at a service's record (before the
// install for the configuration, after it for the run record) leads nowhere: a link's target keeps
// its bytes and mode, a FIFO holds no command, and install, start and stop answer as ever while the
// service's log says what was put out of the way.
TEST_F(ProcessTest, PlantsAtTheServicesRecordsAreNotFollowed) {
    namespace fs = std::filesystem;
    const char* const kPlants[] = {"link to a root-only file", "link to a folder", "dangling link", "FIFO", "folder"};
    int32_t nRow = 0;
    for (const char* pszRecord : {".service", ".run"}) {
        for (const std::string sPlant : kPlants) {
            SCOPED_TRACE(std::string(pszRecord) + ", " + sPlant);
            const std::string sName = "plant-" + std::to_string(nRow);
            const fs::path elsewhere = fs::path(StateFolder()) / ("elsewhere-" + std::to_string(nRow++));
            fs::create_directories(elsewhere / "folder");
            std::ofstream(elsewhere / "secret") << "name=" << sName << "\ncommand=/bin/false\nstopRequested=1\n";
            fs::permissions(elsewhere / "secret", fs::perms::owner_read | fs::perms::owner_write);
            std::ofstream(elsewhere / "folder" / "keep") << "kept";
            const bool bRun = std::string(pszRecord) == ".run";
            if (bRun) {
                ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=" + sName}).nExitCode);
            }
            const std::string sPlanted = Store().PathOf(sName, pszRecord);
            fs::create_directories(Store().Folder());
            if (sPlant == "link to a root-only file") fs::create_symlink(elsewhere / "secret", sPlanted);
            if (sPlant == "link to a folder") fs::create_directory_symlink(elsewhere / "folder", sPlanted);
            if (sPlant == "dangling link") fs::create_symlink(elsewhere / "nothing", sPlanted);
            if (sPlant == "FIFO") {
                ASSERT_EQ(0, ::mkfifo(sPlanted.c_str(), 0644));
            }
            if (sPlant == "folder") fs::create_directories(fs::path(sPlanted) / "inside");

            if (!bRun) {
                const SResult install = Run(kProbe, {"--service:install", "--service:name=" + sName});
                EXPECT_EQ("Service installed.", install.sOutput);
            }
            const SResult start = Run(kProbe, {"--service:start", "--service:name=" + sName});
            EXPECT_EQ("Service started.", start.sOutput);
            // The waits below read the records: only once the plant has gone (a FIFO would hold them).
            const bool bReplaced = fs::is_regular_file(fs::symlink_status(sPlanted));
            EXPECT_TRUE(bReplaced);
            if (start.sOutput == "Service started." && bReplaced) {
                EXPECT_TRUE(WaitForText(ServiceLog(sName), "probe: running"));
                const SResult stop = Run(kProbe, {"--service:stop", "--service:name=" + sName});
                EXPECT_EQ(0, stop.nExitCode) << stop.sOutput;
                EXPECT_TRUE(WaitForServiceEnd(sName));
            }
            if (!bReplaced) fs::remove_all(sPlanted);  // the link itself: what it names stays

            EXPECT_EQ("name=" + sName + "\ncommand=/bin/false\nstopRequested=1\n", ReadFile((elsewhere / "secret").string()));
            EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(elsewhere / "secret").permissions() & fs::perms::all);
            EXPECT_EQ("kept", ReadFile((elsewhere / "folder" / "keep").string()));
            EXPECT_EQ(1, std::distance(fs::directory_iterator(elsewhere / "folder"), fs::directory_iterator()));
            EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "nothing")));
            EXPECT_NE(std::string::npos, ReadFile(ServiceLog(sName)).find(sPlanted + " was a")) << ReadFile(ServiceLog(sName));
        }
    }
}

// A link put in the services folder's place is refused: install says why, start finds nothing, and
// the folder it points to is left as it was.
TEST_F(ProcessTest, LinkInPlaceOfTheServicesFolderIsRefused) {
    namespace fs = std::filesystem;
    const fs::path state = fs::path(StateFolder()) / "planted-state";
    const fs::path elsewhere = fs::path(StateFolder()) / "elsewhere";
    fs::create_directories(state);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep") << "kept";
    fs::create_directory_symlink(elsewhere, state / "services");
    const std::vector<std::string> environment{"QUENFOLD_STATE_DIR=" + state.string()};

    const SResult install = Run(kProbe, {"--service:install", "--service:name=linked"}, environment);
    EXPECT_EQ(1, install.nExitCode);
    EXPECT_EQ("ERROR: Installation service FAILED. the folder " + (state / "services").string() +
                  " is a symbolic link, not a folder: no record is kept through it (remove it, and the folder is made "
                  "anew) (the services' records are kept in $QUENFOLD_STATE_DIR/services, else /var/lib/quenfold/services)",
              install.sOutput);
    const SResult start = Run(kProbe, {"--service:start", "--service:name=linked"}, environment);
    EXPECT_EQ(1, start.nExitCode);
    EXPECT_EQ("ERROR: Can't start service.", start.sOutput);
    EXPECT_EQ(1, std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()));
    EXPECT_EQ("kept", ReadFile((elsewhere / "keep").string()));
}

// A second stop while the first is pending reuses the running stop waiter: the application is asked
// to close once, and the limit of the first request still ends the process.
TEST_F(ProcessTest, SecondStopControlReusesTheStopWaiter) {
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=zeta", "--probe:ignore-close"}).nExitCode);
    ASSERT_EQ(0, Run(kProbe, {"--service:start", "--service:name=zeta"}).nExitCode);
    const SProcessIdentity process = WaitForServiceProcess("zeta");
    ASSERT_NE(0, process.nPid);
    ASSERT_TRUE(WaitForText(ServiceLog("zeta"), "probe: running"));
    ASSERT_EQ(XRES_OK, Store().UpdateRun("zeta", [](SServiceRun& r) { r.bStopRequested = true; }));
    const int32_t nStop = CConsoleSignals::SignalOfEvent(EConsoleEvent_Shutdown);
    ASSERT_EQ(XRES_OK, SignalProcess(process, nStop));
    ASSERT_TRUE(WaitForText(ServiceLog("zeta"), "probe: close 1"));
    EXPECT_EQ(XRES_OK, SignalProcess(process, nStop));
    ASSERT_TRUE(WaitForServiceEnd("zeta"));
    EXPECT_EQ(std::string::npos, ReadFile(ServiceLog("zeta")).find("probe: close 2"));
    SServiceRun run;
    ASSERT_EQ(XRES_OK, Store().ReadRun("zeta", run));
    EXPECT_EQ(EServiceState_Stopped, run.nState);
}

TEST_F(ProcessTest, StartAndStopOfAllReachEveryOwnService) {
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=one"}).nExitCode);
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=two"}).nExitCode);
    // Another program's service is not ours: "all" leaves it alone.
    SServiceConfig foreign;
    foreign.sName = "foreign";
    foreign.sCommandLine = "\"" + kProbe + "-old\" --service";
    ASSERT_EQ(XRES_OK, Store().Create(foreign));

    SResult r = Run(kProbe, {"--service:start"});
    EXPECT_EQ(0, r.nExitCode);
    EXPECT_EQ("Service started.", r.sOutput);
    EXPECT_NE(0, WaitForServiceProcess("one").nPid);
    EXPECT_NE(0, WaitForServiceProcess("two").nPid);
    SServiceRun run;
    ASSERT_EQ(XRES_OK, Store().ReadRun("foreign", run));
    EXPECT_EQ(0, run.process.nPid);

    r = Run(kProbe, {"--service:stop"});
    EXPECT_EQ(0, r.nExitCode) << r.sOutput;
    EXPECT_TRUE(WaitForServiceEnd("one"));
    EXPECT_TRUE(WaitForServiceEnd("two"));
    r = Run(kProbe, {"--service:uninstall"});
    EXPECT_EQ("Service uninstalled.", r.sOutput);
    SServiceConfig config;
    EXPECT_EQ(XRES_NOTFOUND, Store().ReadConfig("one", config));
    EXPECT_EQ(XRES_OK, Store().ReadConfig("foreign", config));
}

// One failing service among "all" makes the command fail, whatever the others did.
TEST_F(ProcessTest, StartOfAllReportsTheFirstFailure) {
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=a-broken"}).nExitCode);
    ASSERT_EQ(0, Run(kProbe, {"--service:install", "--service:name=b-fine"}).nExitCode);
    // A run record that cannot be read (a file past any record's size): the first service cannot
    // be started.
    std::ofstream(Store().PathOf("a-broken", ".run")) << std::string(size_t(2) << 20, '#');
    const SResult r = Run(kProbe, {"--service:start"});
    EXPECT_EQ(1, r.nExitCode);
    EXPECT_EQ("ERROR: Can't start service.", r.sOutput);
    EXPECT_NE(0, WaitForServiceProcess("b-fine").nPid);
    EXPECT_EQ(0, Run(kProbe, {"--service:stop", "--service:name=b-fine"}).nExitCode);
}

TEST_F(ProcessTest, MarkerFromAConsoleRunsNothing) {
    const SResult r = Run(kProbe, {"--service"});
    EXPECT_EQ(3, r.nExitCode);
    EXPECT_EQ(std::string::npos, r.sOutput.find("probe: running")) << r.sOutput;
}

TEST_F(ProcessTest, InterruptClosesTheApplicationAndPrintsEnd) {
    const SChild child = Start(kProbe, {"--probe:exit=7"});
    ASSERT_TRUE(WaitForText(child.sOutput, "probe: running"));
    SProcessIdentity identity;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(child.nPid, identity));
    ASSERT_EQ(XRES_OK, SignalProcess(identity, kInterrupt));
    EXPECT_EQ(7, Wait(child));
    const std::string sOutput = Output(child);
    EXPECT_NE(std::string::npos, sOutput.find("probe: close 1"));
    EXPECT_EQ(sOutput.size() - 4, sOutput.rfind("End.")) << sOutput;
}

TEST_F(ProcessTest, SecondInterruptIsHandledToo) {
    const SChild child = Start(kProbe, {"--probe:closes=2"});
    ASSERT_TRUE(WaitForText(child.sOutput, "probe: running"));
    SProcessIdentity identity;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(child.nPid, identity));
    ASSERT_EQ(XRES_OK, SignalProcess(identity, kInterrupt));
    ASSERT_TRUE(WaitForText(child.sOutput, "probe: close 1"));
    ASSERT_EQ(XRES_OK, SignalProcess(identity, kInterrupt));
    EXPECT_EQ(0, Wait(child));
    const std::string sOutput = Output(child);
    EXPECT_NE(std::string::npos, sOutput.find("probe: close 2"));
    EXPECT_NE(std::string::npos, sOutput.find("End.")) << sOutput;
}

// Close (SIGHUP), break (SIGQUIT) and shutdown (SIGTERM) close a console run as Ctrl+C does.
TEST_F(ProcessTest, EveryConsoleEventClosesAConsoleRun) {
    for (int32_t nEvent : {EConsoleEvent_Close, EConsoleEvent_Break, EConsoleEvent_Shutdown}) {
        SCOPED_TRACE(nEvent);
        const int32_t nSignal = CConsoleSignals::SignalOfEvent(nEvent);
        const SChild child = Start(kProbe, {});
        ASSERT_TRUE(WaitForText(child.sOutput, "probe: running"));
        SProcessIdentity identity;
        ASSERT_EQ(XRES_OK, ReadProcessIdentity(child.nPid, identity));
        ASSERT_EQ(XRES_OK, SignalProcess(identity, nSignal));
        EXPECT_EQ(0, Wait(child));
        EXPECT_NE(std::string::npos, Output(child).find("End."));
    }
}

// An application that does not close within 20 s (kernel time) of the interrupt is ended by force:
// the exit code says so (not the signal's, which would pass for the end the user asked for), a
// line names where the stop stood and the threads still running, and nothing claims an orderly end.
TEST_F(ProcessTest, ConsoleRunThatIgnoresTheInterruptEndsByForce) {
    const SChild child = Start(kProbe, {"--probe:ignore-close"});
    ASSERT_TRUE(WaitForText(child.sOutput, "probe: running"));
    SProcessIdentity identity;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(child.nPid, identity));
    ASSERT_EQ(XRES_OK, SignalProcess(identity, kInterrupt));
    EXPECT_EQ(2, Wait(child));
    const std::string sOutput = Output(child);
    EXPECT_NE(std::string::npos, sOutput.find("probe: close 1"));
    const size_t nLine = sOutput.find("The stop did not end in time: the process ends by force. Stop took ");
    ASSERT_NE(std::string::npos, nLine) << sOutput;
    const std::string sLine = sOutput.substr(nLine, sOutput.find('\n', nLine) - nLine);
    // The probe's main thread still waits in its application.
    EXPECT_NE(std::string::npos, sLine.find("; threads still running: quenfold_probe")) << sLine;
    EXPECT_EQ(std::string::npos, sOutput.find("End.")) << sOutput;
}

TEST_F(ProcessTest, NoConsoleEventMeansNoEndText) {
    // A run that ends by itself (its application is asked to close by nobody) is a service command.
    const SResult r = Run(kProbe, {"--service:uninstall", "--service:name=none"});
    EXPECT_EQ(std::string::npos, r.sOutput.find("End."));
}

// Threads that outlive the shutdown wait (30 s of kernel time) end the process by force, with a
// code that says so rather than the application's. The application returns at once here: an
// interrupt would end the process after its own 20 s first.
TEST_F(ProcessTest, ThreadsLeftAtShutdownEndTheProcessByForce) {
    const SChild child = Start(kProbe, {"--probe:leave-thread", "--probe:closes=0", "--probe:exit=0"});
    EXPECT_EQ(2, Wait(child));
    const std::string sOutput = Output(child);
    EXPECT_NE(std::string::npos, sOutput.find("probe: finished")) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("Threads remained after the shutdown wait: the process ends by force; "
                                              "threads still running: ")) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("Probe Endless")) << sOutput;
    EXPECT_EQ(std::string::npos, sOutput.find("End."));
}

}  // namespace

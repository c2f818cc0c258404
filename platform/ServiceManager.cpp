// ServiceManager.cpp: the stand-in's controller operations and the service supervisor.
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>

#include "platform/XResult.h"

namespace {

// The state folder that the store's services folder lies in.
std::string StateFolderOf(const CServiceStore& store) {
    const std::string& s = store.Folder();
    const size_t nSlash = s.rfind('/');
    return nSlash == std::string::npos ? std::string(".") : s.substr(0, nSlash);
}

// The service's output file as the supervisor hands it to the processes it starts: opened without
// following a link (made exclusively when missing) through the store's folder and, unless
// bMayStartAnew is false (a service runs that writes it), started anew first once past its bound.
// A link or other non-file found at the name is moved aside, and the file's first line then says
// so. -1 when it cannot be opened.
int OpenServiceOutput(const CServiceStore& store, const std::string& sName, bool bMayStartAnew) {
    std::string sMovedAsideAs;
    const int fd = store.OpenLog(sName, bMayStartAnew ? kServiceLogMaxBytes : -1, &sMovedAsideAs);
    if (fd < 0) return -1;
    if (!sMovedAsideAs.empty()) {
        // The names as the store names its files (the open went through the folder's descriptor).
        const std::string sPath = store.PathOf(sName, ".log");
        const size_t nAside = sMovedAsideAs.rfind(".aside");
        const std::string sLine = sPath + " was not a file (a link, say): moved aside as " + sPath +
                                  (nAside == std::string::npos ? ".aside" : sMovedAsideAs.substr(nAside)) + "\n";
        (void)!::write(fd, sLine.data(), sLine.size());
    }
    return fd;
}

// Appends one line of the supervisor's own to the service's output file.
void WriteLogLine(const CServiceStore& store, const std::string& sName, const std::string& sLine) {
    const int fd = OpenServiceOutput(store, sName, false);
    if (fd < 0) return;
    size_t nDone = 0;
    while (nDone < sLine.size()) {
        const ssize_t n = ::write(fd, sLine.data() + nDone, sLine.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a full disk: the line is lost, the supervisor goes on
        nDone += size_t(n);
    }
    ::close(fd);
}

// How often a supervisor that took a running service over looks whether it still runs (it is no
// child of the supervisor, whose end the system would report).
constexpr int32_t kTakenOverPollMs = 50;

// Why the program of a command line cannot be started, in the system's words ("" when it can be).
std::string WhyNotStartable(const std::vector<std::string>& args) {
    if (args.empty()) return "the command line is empty";
    if (::access(args[0].c_str(), X_OK) != 0) return args[0] + ": " + std::strerror(errno);
    return std::string();
}

}  // namespace

int64_t RealDelayMs(int64_t nMs) noexcept {
    const char* sz = std::getenv(kTimeSpeedVariable);
    const long nSpeed = sz ? std::strtol(sz, nullptr, 10) : 256;
    if (nSpeed <= 0 || nSpeed > 25600) return nMs;
    return nMs * 256 / nSpeed;
}

int32_t CServiceManager::Start(const std::string& sName, const std::string& sProgram, bool* pbTakenOver) {
    if (pbTakenOver) *pbTakenOver = false;
    SServiceConfig config;
    const int32_t nRead = m_Store.ReadConfig(sName, config);
    if (nRead < 0) return nRead;
    SServiceRun run;
    if (m_Store.ReadRun(sName, run) < 0) return XRES_FAIL;
    // A service whose supervisor has ended (killed, say) runs on unwatched: a new supervisor takes
    // it over, so that its end is seen and a crash restarted again.
    const bool bTakeOver = IsProcessRunning(run.process);
    if (bTakeOver && IsProcessRunning(run.supervisor)) return XRES_OK;
    if (!bTakeOver) {
        // A supervisor that waits to restart a failed service gives way to the new start.
        if (IsProcessRunning(run.supervisor)) (void)KillProcess(run.supervisor);
        if (m_Store.UpdateRun(sName, [](SServiceRun& r) {
                r = SServiceRun{};
                r.nState = EServiceState_StartPending;
            }) < 0) {
            return XRES_FAIL;
        }
    }
    SLaunchOptions options;
    options.bNewSession = true;
    // The supervisor's own output (nothing, unless it fails) goes to the service's file.
    const int fdOutput = OpenServiceOutput(m_Store, sName, !bTakeOver);
    options.nOutputFd = fdOutput;
    options.extraEnvironment.push_back("QUENFOLD_STATE_DIR=" + StateFolderOf(m_Store));
    int32_t nSupervisor = 0;
    const int32_t nLaunch = LaunchProcess({sProgram, kServiceSupervisorArgument, sName}, options, &nSupervisor);
    if (fdOutput >= 0) ::close(fdOutput);
    if (nLaunch < 0) {
        if (!bTakeOver) (void)m_Store.UpdateRun(sName, [](SServiceRun& r) { r.nState = EServiceState_Stopped; });
        return XRES_FAIL;
    }
    // The launcher starts the watcher and ends at once: reap it, so it leaves no zombie behind.
    int32_t nLauncherExit = -1;
    if (WaitChildProcessFor(nSupervisor, 10000, &nLauncherExit) != XRES_OK) {
        SProcessIdentity launcher;
        if (ReadProcessIdentity(nSupervisor, launcher) == XRES_OK) (void)KillProcess(launcher);
        (void)WaitChildProcessFor(nSupervisor, 1000, nullptr);
        return XRES_FAIL;
    }
    if (nLauncherExit != 0) return XRES_FAIL;
    // Wait until the watcher has started the service (or taken it over), or has given up.
    for (int32_t nWaited = 0; nWaited < 10000; nWaited += 10) {
        if (m_Store.ReadRun(sName, run) != XRES_OK) return XRES_FAIL;
        if (bTakeOver) {
            if (IsProcessRunning(run.supervisor)) {
                if (pbTakenOver) *pbTakenOver = true;
                return XRES_OK;
            }
        } else {
            if (IsProcessRunning(run.process)) return XRES_OK;
            if (run.supervisor.nPid != 0 && !IsProcessRunning(run.supervisor)) return XRES_FAIL;
            // The watcher found the service's program cannot be started (its log says why), or
            // the service ended before it was seen running.
            if (run.nState == EServiceState_Stopped) return XRES_FAIL;
        }
        SleepMs(10);
    }
    return XRES_FAIL;
}

bool CServiceManager::RunsWithoutSupervisor(const std::string& sName) const {
    SServiceRun run;
    return m_Store.ReadRun(sName, run) == XRES_OK && IsProcessRunning(run.process) && !IsProcessRunning(run.supervisor);
}

int32_t CServiceManager::QueryState(const std::string& sName, int32_t* pnState, SProcessIdentity* pProcess) {
    if (pnState) *pnState = EServiceState_Stopped;
    if (pProcess) *pProcess = SProcessIdentity{};
    SServiceConfig config;
    const int32_t nRead = m_Store.ReadConfig(sName, config);
    if (nRead < 0) return nRead;
    SServiceRun run;
    if (m_Store.ReadRun(sName, run) < 0) return XRES_FAIL;
    if (!IsProcessRunning(run.process)) return XRES_OK;
    if (pnState) {
        *pnState = run.nState == EServiceState_Stopped || run.nState == EServiceState_StartPending
                       ? EServiceState_Running
                       : run.nState;
    }
    if (pProcess) *pProcess = run.process;
    return XRES_OK;
}

int32_t CServiceManager::RequestStop(const std::string& sName, int32_t* pnState) {
    if (pnState) *pnState = EServiceState_Stopped;
    SServiceConfig config;
    const int32_t nRead = m_Store.ReadConfig(sName, config);
    if (nRead < 0) return nRead;
    SServiceRun run;
    if (m_Store.UpdateRun(sName, [&run](SServiceRun& r) {
            r.bStopRequested = true;
            run = r;
        }) < 0) {
        // Without its record the service's state is unknown: it must not pass for stopped.
        if (pnState) *pnState = 0;
        return XRES_FAIL;
    }
    if (!IsProcessRunning(run.process)) return XRES_FAIL;
    if (RequestProcessEnd(run.process) < 0) return XRES_FAIL;
    if (pnState) *pnState = EServiceState_StopPending;
    return XRES_OK;
}

int32_t CServiceManager::Kill(const std::string& sName) {
    SServiceRun run;
    if (m_Store.ReadRun(sName, run) < 0) return XRES_FAIL;
    return KillProcess(run.process);
}

int RunServiceSupervisor(const std::string& sName, bool bWatch) {
    CServiceStore store;
    if (!bWatch) {
        const std::string sProgram = CurrentExecutablePath();
        SLaunchOptions options;
        options.nOutputFd = 1;  // the service's file, as the controller handed it to us
        int32_t nPid = 0;
        return LaunchProcess({sProgram, kServiceSupervisorArgument, sName, kServiceWatchArgument}, options, &nPid) ==
                       XRES_OK
                   ? 0
                   : 1;
    }
    SProcessIdentity self;
    (void)ReadProcessIdentity(CurrentProcessId(), self);
    // One supervisor at a time: two starts that take over the same service at once start a watcher
    // each, and the one that finds the other recorded and running leaves the service to it (two
    // would each restart it after a crash).
    bool bOther = false;
    (void)store.UpdateRun(sName, [&](SServiceRun& r) {
        bOther = r.supervisor.nPid != 0 && r.supervisor.nPid != self.nPid && IsProcessRunning(r.supervisor);
        if (!bOther) r.supervisor = self;
    });
    if (bOther) return 0;
    int nExitCode = 0;
    bool bFirst = true;
    for (;;) {
        SServiceConfig config;
        if (store.ReadConfig(sName, config) < 0) break;  // deleted: nothing more to watch
        SServiceRun run;
        if (store.ReadRun(sName, run) < 0) break;
        // Started to take over a service that runs without its supervisor: watch that process.
        const SProcessIdentity adopted = bFirst && IsProcessRunning(run.process) ? run.process : SProcessIdentity{};
        if (adopted.nPid == 0 && run.bStopRequested) break;

        bool bFailed = true;
        // What the service process last reported, and whether a stop was asked for, once it ended.
        const auto recordEnd = [&](const SProcessIdentity& ended) {
            int32_t nLastState = EServiceState_StartPending;
            bool bStop = false;
            (void)store.UpdateRun(sName, [&](SServiceRun& r) {
                nLastState = r.nState;
                bStop = r.bStopRequested;
                if (r.process.nPid == ended.nPid) {
                    r.process = SProcessIdentity{};
                    r.nState = EServiceState_Stopped;
                }
            });
            // A service that reported itself stopped, or was asked to stop, ended as it should.
            return !bStop && nLastState != EServiceState_Stopped;
        };
        if (adopted.nPid != 0) {
            WriteLogLine(store, sName, "Service process " + std::to_string(adopted.nPid) +
                                   " runs without its supervisor: supervisor " + std::to_string(self.nPid) +
                                   " watches it from now on\n");
            while (IsProcessRunning(adopted)) SleepMs(kTakenOverPollMs);
            bFailed = recordEnd(adopted);
            WriteLogLine(store, sName, "Service process " + std::to_string(adopted.nPid) + " ended" +
                                   (bFailed ? " without a stop" : "") +
                                   " (its exit code is not known: an earlier supervisor started it)\n");
        } else {
            const std::vector<std::string> args = SplitCommandLine(config.sCommandLine);
            SLaunchOptions options;
            options.extraEnvironment.push_back(std::string(kServiceNameVariable) + "=" + sName);
            options.extraEnvironment.push_back("QUENFOLD_STATE_DIR=" + StateFolderOf(store));
            // The service writes its output into its file itself (and starts it anew past the
            // bound), so nothing it writes depends on this supervisor being there to copy it.
            const int fdOutput = OpenServiceOutput(store, sName, true);
            options.nOutputFd = fdOutput;
            int32_t nPid = 0;
            const int32_t nLaunch = LaunchProcess(args, options, &nPid);
            if (fdOutput >= 0) ::close(fdOutput);
            if (nLaunch == XRES_OK) {
                SProcessIdentity child;
                (void)ReadProcessIdentity(nPid, child);
                // The service may have reported its state already; the start state is recorded
                // only for a process the record does not know yet.
                (void)store.UpdateRun(sName, [&child](SServiceRun& r) {
                    if (r.process.nPid != child.nPid) {
                        r.process = child;
                        r.nState = EServiceState_StartPending;
                    }
                });
                int32_t nChildExit = 0;
                (void)WaitChildProcess(nPid, &nChildExit);
                child.nPid = nPid;
                bFailed = recordEnd(child);
                nExitCode = nChildExit;
                WriteLogLine(store, sName, "Service process " + std::to_string(nPid) + " ended with exit code " +
                                       std::to_string(nChildExit) + (bFailed ? " without a stop\n" : "\n"));
            } else {
                const std::string sWhy = WhyNotStartable(args);
                WriteLogLine(store, sName, "Service process cannot be started: " +
                                       (sWhy.empty() ? std::string("the system refused to start ") + (args.empty() ? "" : args[0])
                                                     : sWhy) +
                                       "\n");
                (void)store.UpdateRun(sName, [](SServiceRun& r) { r.nState = EServiceState_Stopped; });
                nExitCode = 1;
                // A start that cannot start the service fails at once (its controller says so); a
                // restart after a failure is tried again after the delay.
                if (bFirst) break;
            }
        }
        bFirst = false;
        if (!bFailed || config.nRestartDelayMs < 0) break;
        // The failure action: restart after the delay, unless a stop or a delete comes first.
        const int64_t nDelayMs = RealDelayMs(config.nRestartDelayMs);
        bool bCancelled = false;
        for (int64_t nWaited = 0; nWaited < nDelayMs && !bCancelled; nWaited += 20) {
            SleepMs(int32_t(nDelayMs - nWaited < 20 ? nDelayMs - nWaited : 20));
            SServiceConfig still;
            SServiceRun now;
            bCancelled = store.ReadConfig(sName, still) < 0 || store.ReadRun(sName, now) < 0 || now.bStopRequested;
        }
        if (bCancelled) break;
    }
    (void)store.UpdateRun(sName, [&self](SServiceRun& r) {
        if (r.supervisor.nPid == self.nPid) r.supervisor = SProcessIdentity{};
    });
    SServiceConfig config;
    if (store.ReadConfig(sName, config) == XRES_NOTFOUND) {
        // Uninstalled meanwhile: the records go with the service (its log stays).
        store.RemoveRunRecords(sName);
    }
    return nExitCode;
}

// ServiceManager.cpp: the stand-in's controller operations and the service supervisor.
#include "platform/ServiceManager.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "platform/XResult.h"

namespace {

// The state folder that the store's services folder lies in.
std::string StateFolderOf(const CServiceStore& store) {
    const std::string& s = store.Folder();
    const size_t nSlash = s.rfind('/');
    return nSlash == std::string::npos ? std::string(".") : s.substr(0, nSlash);
}

// A service's output file is started anew (the old one kept as "<name>.log.1") once it is this large,
// so a long-running service cannot fill the state folder's disk.
constexpr off_t kMaxLogBytes = 8 * 1024 * 1024;

void RotateLog(const std::string& sPath) {
    struct stat info {};
    if (stat(sPath.c_str(), &info) == 0 && info.st_size > kMaxLogBytes) {
        (void)std::rename(sPath.c_str(), (sPath + ".1").c_str());
    }
}

// Appends a line of the supervisor's to the service's current output file (the supervisor's own
// output may still point at a file rotated away since it started).
void AppendLine(const std::string& sPath, const std::string& sLine) {
    if (FILE* pFile = std::fopen(sPath.c_str(), "a")) {
        (void)std::fwrite(sLine.data(), 1, sLine.size(), pFile);
        (void)std::fclose(pFile);
    }
}

}  // namespace

int64_t RealDelayMs(int64_t nMs) noexcept {
    const char* sz = std::getenv(kTimeSpeedVariable);
    const long nSpeed = sz ? std::strtol(sz, nullptr, 10) : 256;
    if (nSpeed <= 0 || nSpeed > 25600) return nMs;
    return nMs * 256 / nSpeed;
}

int32_t CServiceManager::Start(const std::string& sName, const std::string& sProgram) {
    SServiceConfig config;
    const int32_t nRead = m_Store.ReadConfig(sName, config);
    if (nRead < 0) return nRead;
    SServiceRun run;
    if (m_Store.ReadRun(sName, run) < 0) return XRES_FAIL;
    if (IsProcessRunning(run.process)) return XRES_OK;
    // A supervisor that waits to restart a failed service gives way to the new start.
    if (IsProcessRunning(run.supervisor)) (void)KillProcess(run.supervisor);
    if (m_Store.UpdateRun(sName, [](SServiceRun& r) {
            r = SServiceRun{};
            r.nState = EServiceState_StartPending;
        }) < 0) {
        return XRES_FAIL;
    }
    SLaunchOptions options;
    options.bNewSession = true;
    options.sOutputFile = m_Store.PathOf(sName, ".log");
    options.extraEnvironment.push_back("QUENFOLD_STATE_DIR=" + StateFolderOf(m_Store));
    int32_t nSupervisor = 0;
    if (LaunchProcess({sProgram, kServiceSupervisorArgument, sName}, options, &nSupervisor) < 0) {
        (void)m_Store.UpdateRun(sName, [](SServiceRun& r) { r.nState = EServiceState_Stopped; });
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
    // Wait until the watcher has started the service, or has given up.
    for (int32_t nWaited = 0; nWaited < 10000; nWaited += 10) {
        if (m_Store.ReadRun(sName, run) != XRES_OK) return XRES_FAIL;
        if (IsProcessRunning(run.process)) return XRES_OK;
        if (run.supervisor.nPid != 0 && !IsProcessRunning(run.supervisor)) return XRES_FAIL;
        SleepMs(10);
    }
    return XRES_FAIL;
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
        options.sOutputFile = store.PathOf(sName, ".log");
        int32_t nPid = 0;
        return LaunchProcess({sProgram, kServiceSupervisorArgument, sName, kServiceWatchArgument}, options, &nPid) ==
                       XRES_OK
                   ? 0
                   : 1;
    }
    SProcessIdentity self;
    (void)ReadProcessIdentity(CurrentProcessId(), self);
    (void)store.UpdateRun(sName, [&self](SServiceRun& r) { r.supervisor = self; });
    int nExitCode = 0;
    for (;;) {
        SServiceConfig config;
        if (store.ReadConfig(sName, config) < 0) break;  // deleted: nothing more to watch
        SServiceRun run;
        if (store.ReadRun(sName, run) < 0 || run.bStopRequested) break;

        SLaunchOptions options;
        options.sOutputFile = store.PathOf(sName, ".log");
        RotateLog(options.sOutputFile);
        options.extraEnvironment.push_back(std::string(kServiceNameVariable) + "=" + sName);
        options.extraEnvironment.push_back("QUENFOLD_STATE_DIR=" + StateFolderOf(store));
        int32_t nPid = 0;
        bool bFailed = true;
        if (LaunchProcess(SplitCommandLine(config.sCommandLine), options, &nPid) == XRES_OK) {
            SProcessIdentity child;
            (void)ReadProcessIdentity(nPid, child);
            // The service may have reported its state already; the start state is recorded only
            // for a process the record does not know yet.
            (void)store.UpdateRun(sName, [&child](SServiceRun& r) {
                if (r.process.nPid != child.nPid) {
                    r.process = child;
                    r.nState = EServiceState_StartPending;
                }
            });
            int32_t nChildExit = 0;
            (void)WaitChildProcess(nPid, &nChildExit);
            int32_t nLastState = EServiceState_StartPending;
            bool bStop = false;
            (void)store.UpdateRun(sName, [&](SServiceRun& r) {
                nLastState = r.nState;
                bStop = r.bStopRequested;
                r.process = SProcessIdentity{};
                r.nState = EServiceState_Stopped;
            });
            // A service that reported itself stopped, or was asked to stop, ended as it should.
            bFailed = !bStop && nLastState != EServiceState_Stopped;
            nExitCode = nChildExit;
            const std::string sLine = "Service process " + std::to_string(nPid) + " ended with exit code " +
                                      std::to_string(nChildExit) + (bFailed ? " without a stop\n" : "\n");
            AppendLine(options.sOutputFile, sLine);
        } else {
            (void)store.UpdateRun(sName, [](SServiceRun& r) { r.nState = EServiceState_Stopped; });
            nExitCode = 1;
        }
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
    (void)store.UpdateRun(sName, [](SServiceRun& r) { r.supervisor = SProcessIdentity{}; });
    SServiceConfig config;
    if (store.ReadConfig(sName, config) == XRES_NOTFOUND) (void)std::remove(store.PathOf(sName, ".run").c_str());
    return nExitCode;
}

// ServiceManager.cpp: the stand-in's controller operations and the service supervisor.
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// A service's output file is started anew (the old one kept as "<name>.log.1") once it is past this
// size, at a start as while the service runs, so a service that writes a lot cannot fill the
// state folder's disk.
constexpr off_t kMaxLogBytes = 8 * 1024 * 1024;

// The service's output file as the supervisor writes it: what the service writes comes through a
// pipe, so the supervisor can start the file anew while the service runs. Lines of the supervisor's
// own go the same way.
class CServiceLog {
public:
    explicit CServiceLog(std::string sPath) : m_sPath(std::move(sPath)) {}
    ~CServiceLog() { Close(); }
    CServiceLog(const CServiceLog&) = delete;
    CServiceLog& operator=(const CServiceLog&) = delete;

    void Write(const char* pData, size_t nSize) {
        if (m_fd < 0) Open();
        if (m_fd >= 0 && m_nSize > kMaxLogBytes) {
            Close();
            (void)std::rename(m_sPath.c_str(), (m_sPath + ".1").c_str());
            Open();
        }
        while (m_fd >= 0 && nSize > 0) {
            const ssize_t n = ::write(m_fd, pData, nSize);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a full disk: what does not fit is lost, the service goes on
            pData += n;
            nSize -= size_t(n);
            m_nSize += n;
        }
    }
    void Write(const std::string& sText) { Write(sText.data(), sText.size()); }

private:
    void Open() {
        m_fd = ::open(m_sPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        struct stat info {};
        m_nSize = m_fd >= 0 && fstat(m_fd, &info) == 0 ? info.st_size : 0;
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    std::string m_sPath;
    int m_fd = -1;
    off_t m_nSize = 0;
};

// Copies what the service writes into its log until the process nPid (a child of ours) has ended;
// then what is still in the pipe. A process the service started may hold the pipe open after the
// service ended: the copy does not wait for it. Returns the child's exit code.
int32_t CopyOutputUntilEnd(int nPipe, int32_t nPid, CServiceLog& log) {
    char buffer[65536];
    int32_t nExitCode = 0;
    bool bOpen = true;
    for (;;) {
        if (bOpen) {
            pollfd one{nPipe, POLLIN, 0};
            const int r = ::poll(&one, 1, 200);
            if (r > 0) {
                const ssize_t n = ::read(nPipe, buffer, sizeof(buffer));
                if (n > 0) log.Write(buffer, size_t(n));
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) bOpen = false;
            }
        }
        const int32_t nWait = bOpen ? WaitChildProcessFor(nPid, 0, &nExitCode) : WaitChildProcess(nPid, &nExitCode);
        if (nWait != XRES_TIMEOUT) break;
    }
    if (bOpen) {
        // What the service wrote before it ended; bounded, as its children may go on writing.
        (void)fcntl(nPipe, F_SETFL, fcntl(nPipe, F_GETFL) | O_NONBLOCK);
        for (int32_t nReads = 0; nReads < 1024; ++nReads) {
            const ssize_t n = ::read(nPipe, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            log.Write(buffer, size_t(n));
        }
    }
    return nExitCode;
}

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
        // The watcher found the service's program cannot be started (its log says why), or the
        // service ended before it was seen running.
        if (run.nState == EServiceState_Stopped) return XRES_FAIL;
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
    CServiceLog log(store.PathOf(sName, ".log"));
    bool bFirst = true;
    for (;;) {
        SServiceConfig config;
        if (store.ReadConfig(sName, config) < 0) break;  // deleted: nothing more to watch
        SServiceRun run;
        if (store.ReadRun(sName, run) < 0 || run.bStopRequested) break;

        const std::vector<std::string> args = SplitCommandLine(config.sCommandLine);
        SLaunchOptions options;
        options.extraEnvironment.push_back(std::string(kServiceNameVariable) + "=" + sName);
        options.extraEnvironment.push_back("QUENFOLD_STATE_DIR=" + StateFolderOf(store));
        int fds[2] = {-1, -1};
        int32_t nPid = 0;
        bool bFailed = true;
        int32_t nLaunch = XRES_FAIL;
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            options.nOutputFd = fds[1];
            nLaunch = LaunchProcess(args, options, &nPid);
            ::close(fds[1]);
        }
        if (nLaunch == XRES_OK) {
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
            const int32_t nChildExit = CopyOutputUntilEnd(fds[0], nPid, log);
            ::close(fds[0]);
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
            log.Write("Service process " + std::to_string(nPid) + " ended with exit code " + std::to_string(nChildExit) +
                      (bFailed ? " without a stop\n" : "\n"));
        } else {
            if (fds[0] >= 0) ::close(fds[0]);
            const std::string sWhy = WhyNotStartable(args);
            log.Write("Service process cannot be started: " +
                      (sWhy.empty() ? std::string("the system refused to start ") + (args.empty() ? "" : args[0]) : sWhy) +
                      "\n");
            (void)store.UpdateRun(sName, [](SServiceRun& r) { r.nState = EServiceState_Stopped; });
            nExitCode = 1;
            // A start that cannot start the service fails at once (its controller says so); a
            // restart after a failure is tried again after the delay.
            if (bFirst) break;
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
    (void)store.UpdateRun(sName, [](SServiceRun& r) { r.supervisor = SProcessIdentity{}; });
    SServiceConfig config;
    if (store.ReadConfig(sName, config) == XRES_NOTFOUND) {
        // Uninstalled meanwhile: the records go with the service (its log stays).
        (void)std::remove(store.PathOf(sName, ".run").c_str());
        (void)std::remove(store.PathOf(sName, ".lock").c_str());
    }
    return nExitCode;
}

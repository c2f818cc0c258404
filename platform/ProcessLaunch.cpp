// ProcessLaunch.cpp: process start, identity and end through posix_spawn and /proc.
#include "platform/ProcessLaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/ConsoleOutput.h"
#include "platform/XResult.h"

extern char** environ;

std::vector<std::string> SplitCommandLine(const std::string& sText) {
    std::vector<std::string> args;
    const auto isSeparator = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    size_t i = 0;
    const size_t n = sText.size();
    while (i < n) {
        while (i < n && isSeparator(sText[i])) ++i;
        if (i >= n) break;
        size_t nStart;
        size_t nEnd;
        if (sText[i] == '"') {
            nStart = i + 1;
            nEnd = sText.find('"', nStart);
            if (nEnd == std::string::npos) nEnd = n;
            i = nEnd < n ? nEnd + 1 : n;
        } else {
            nStart = i;
            while (i < n && !isSeparator(sText[i])) ++i;
            nEnd = i;
        }
        if (nEnd > nStart) args.emplace_back(sText, nStart, nEnd - nStart);
    }
    return args;
}

int32_t ReadProcessIdentity(int32_t nPid, SProcessIdentity& rOut) noexcept {
    rOut = SProcessIdentity{};
    if (nPid <= 0) return XRES_NOTFOUND;
    char szPath[64];
    std::snprintf(szPath, sizeof(szPath), "/proc/%d/stat", int(nPid));
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return XRES_NOTFOUND;
    char szStat[1024];
    const ssize_t nRead = read(fd, szStat, sizeof(szStat) - 1);
    close(fd);
    if (nRead <= 0) return XRES_NOTFOUND;
    szStat[nRead] = 0;
    // The command name (field 2) may hold blanks and parentheses: fields are counted after its
    // last closing parenthesis, where field 3, the state, begins.
    const char* p = std::strrchr(szStat, ')');
    if (!p) return XRES_NOTFOUND;
    ++p;
    int nField = 2;
    char chState = 0;
    while (*p && nField < 22) {
        while (*p == ' ') ++p;
        ++nField;
        if (nField == 3) chState = *p;
        if (nField == 22) break;
        while (*p && *p != ' ') ++p;
    }
    if (nField != 22 || chState == 'Z' || chState == 'X') return XRES_NOTFOUND;
    rOut.nPid = nPid;
    rOut.nStartTicks = std::strtoull(p, nullptr, 10);
    return XRES_OK;
}

bool IsProcessRunning(const SProcessIdentity& identity) noexcept {
    SProcessIdentity now;
    return ReadProcessIdentity(identity.nPid, now) == XRES_OK && now.nStartTicks == identity.nStartTicks;
}

int64_t ProcessRunTime(const SProcessIdentity& identity) noexcept {
    if (!IsProcessRunning(identity)) return -1;
    const long nTicksPerSecond = sysconf(_SC_CLK_TCK);
    timespec now {};
    // Start times count clock ticks since boot, as CLOCK_BOOTTIME does (suspended time included).
    if (nTicksPerSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
    const int64_t tNow = int64_t(now.tv_sec) * 10000000 + now.tv_nsec / 100;
    const int64_t tStart = int64_t(identity.nStartTicks) * 10000000 / nTicksPerSecond;
    return tNow >= tStart ? tNow - tStart : 0;
}

std::string CurrentExecutablePath() {
    char szPath[4096];
    const ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    if (n <= 0) return std::string();
    return std::string(szPath, size_t(n));
}

int64_t ClockTicksPerSecond() noexcept {
    const long n = sysconf(_SC_CLK_TCK);
    return n > 0 ? int64_t(n) : 100;
}

std::vector<uint64_t> OtherProcessesStartTicks(const char* pszProgramPrefix) noexcept {
    std::vector<uint64_t> starts;
    DIR* pProc = opendir("/proc");
    if (!pProc) return starts;
    try {
        const std::string sPrefix = pszProgramPrefix ? pszProgramPrefix : "";
        const int32_t nSelf = CurrentProcessId();
        while (const dirent* pEntry = readdir(pProc)) {
            const std::string sName = pEntry->d_name;
            if (sName.empty() || sName.find_first_not_of("0123456789") != std::string::npos || sName.size() > 9) continue;
            const int32_t nPid = int32_t(std::strtol(sName.c_str(), nullptr, 10));
            if (nPid <= 0 || nPid == nSelf) continue;
            char szExe[4096];
            const ssize_t n = readlink(("/proc/" + sName + "/exe").c_str(), szExe, sizeof(szExe) - 1);
            if (n <= 0) continue;
            const std::string sExe(szExe, size_t(n));
            const size_t nSlash = sExe.rfind('/');
            if (sExe.compare(nSlash == std::string::npos ? 0 : nSlash + 1, sPrefix.size(), sPrefix) != 0) continue;
            SProcessIdentity identity;
            if (ReadProcessIdentity(nPid, identity) == XRES_OK) starts.push_back(identity.nStartTicks);
        }
    } catch (const std::bad_alloc&) {
        starts.clear();
    }
    closedir(pProc);
    return starts;
}

int32_t PathEarliestTimeTicks(const char* pszPath, int64_t* pnTicks) noexcept {
    if (!pszPath || !pnTicks) return XRES_INVALIDARG;
    struct statx st {};
    if (statx(AT_FDCWD, pszPath, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_CTIME, &st) != 0) return XRES_FAIL;
    int64_t tSeconds = std::min<int64_t>(st.stx_mtime.tv_sec, st.stx_ctime.tv_sec);
    if ((st.stx_mask & STATX_BTIME) != 0 && st.stx_btime.tv_sec > 0) tSeconds = std::min<int64_t>(tSeconds, st.stx_btime.tv_sec);
    timespec now {}, boot {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return XRES_FAIL;
    // Start times count ticks since boot: the wall-clock time of the boot is now less the time since.
    *pnTicks = (tSeconds - (int64_t(now.tv_sec) - int64_t(boot.tv_sec))) * ClockTicksPerSecond();
    return XRES_OK;
}

int32_t LaunchProcess(const std::vector<std::string>& args, const SLaunchOptions& options,
                      int32_t* pnPid) noexcept {
    if (pnPid) *pnPid = 0;
    if (args.empty() || args[0].empty()) return XRES_INVALIDARG;
    try {
        // A relative program lies in the folder the program starts in: the check and the start
        // both name that one file, never one under our own working folder.
        std::string sProgram = args[0];
        if (sProgram[0] != '/' && !options.sWorkingFolder.empty()) {
            sProgram = options.sWorkingFolder;
            if (sProgram.back() != '/') sProgram += '/';
            sProgram += args[0];
            // A relative folder is ours to resolve: the start reads the path in the new folder.
            if (sProgram[0] != '/') {
                char szHere[4096];
                if (!getcwd(szHere, sizeof(szHere))) return XRES_FAIL;
                sProgram = std::string(szHere) + "/" + sProgram;
            }
        }
        if (access(sProgram.c_str(), X_OK) != 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
        std::vector<char*> argv;
        for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);

        // Our environment, with the extra entries replacing those of the same name.
        std::vector<std::string> env;
        for (char** pp = environ; pp && *pp; ++pp) {
            const char* pEq = std::strchr(*pp, '=');
            const size_t nName = pEq ? size_t(pEq - *pp) : std::strlen(*pp);
            bool bReplaced = false;
            for (const std::string& extra : options.extraEnvironment) {
                if (extra.size() > nName && extra[nName] == '=' && extra.compare(0, nName, *pp, nName) == 0)
                    bReplaced = true;
            }
            if (!bReplaced) env.emplace_back(*pp);
        }
        for (const std::string& extra : options.extraEnvironment) env.push_back(extra);
        std::vector<char*> envp;
        for (const std::string& s : env) envp.push_back(const_cast<char*>(s.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        const char* szOut = options.sOutputFile.empty() ? "/dev/null" : options.sOutputFile.c_str();
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (options.nOutputFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, options.nOutputFd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, szOut, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0640);
        }
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!options.sWorkingFolder.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, options.sWorkingFolder.c_str());
        }
        // The console signals are blocked in every thread of ours; the new program starts with
        // them open and with their default actions.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        short nFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (options.bNewSession) nFlags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr, nFlags);
        pid_t pid = 0;
        const int nError = posix_spawn(&pid, sProgram.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (nError != 0) return nError == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
        if (pnPid) *pnPid = int32_t(pid);
        return XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t WaitChildProcess(int32_t nPid, int32_t* pnExitCode) noexcept {
    int nStatus = 0;
    pid_t r;
    do {
        r = waitpid(pid_t(nPid), &nStatus, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_t(nPid)) return XRES_FAIL;
    if (pnExitCode) {
        *pnExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + (WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
    }
    return XRES_OK;
}

int32_t WaitChildProcessFor(int32_t nPid, int32_t nTimeoutMs, int32_t* pnExitCode) noexcept {
    // The time is read from the clock: on a loaded machine a sleep of 5 ms takes longer, and a
    // count of the sleeps would stretch the wait.
    struct timespec start;
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int nStatus = 0;
        const pid_t r = waitpid(pid_t(nPid), &nStatus, WNOHANG);
        if (r == pid_t(nPid)) {
            if (pnExitCode) {
                *pnExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus)
                                                 : 128 + (WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
            }
            return XRES_OK;
        }
        if (r < 0 && errno != EINTR) return XRES_FAIL;
        struct timespec now;
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t nWaitedMs =
            int64_t(now.tv_sec - start.tv_sec) * 1000 + (int64_t(now.tv_nsec) - int64_t(start.tv_nsec)) / 1000000;
        if (nWaitedMs >= nTimeoutMs) return XRES_TIMEOUT;
        SleepMs(5);
    }
}

int32_t KillProcessGroup(int32_t nGroup) noexcept {
    if (nGroup <= 1) return XRES_INVALIDARG;
    if (kill(-pid_t(nGroup), SIGKILL) == 0) return XRES_OK;
    return errno == ESRCH ? XRES_NOTFOUND : XRES_FAIL;
}

int32_t SignalProcess(const SProcessIdentity& identity, int32_t nSignal) noexcept {
    if (!IsProcessRunning(identity)) return XRES_NOTFOUND;
    if (kill(pid_t(identity.nPid), nSignal) == 0) return XRES_OK;
    return errno == ESRCH ? XRES_NOTFOUND : XRES_FAIL;
}

int32_t RequestProcessEnd(const SProcessIdentity& identity) noexcept { return SignalProcess(identity, SIGTERM); }

int32_t KillProcess(const SProcessIdentity& identity) noexcept { return SignalProcess(identity, SIGKILL); }

int32_t CurrentProcessId() noexcept { return int32_t(getpid()); }

void SleepMs(int32_t nMs) noexcept {
    if (nMs <= 0) return;
    timespec t{nMs / 1000, long(nMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void TerminateCurrentProcess(int32_t nExitCode) noexcept { _exit(int(nExitCode)); }

int32_t WriteStandardOutput(const void* pData, int32_t nSize) noexcept { return WriteConsole(1, pData, nSize); }

int32_t WriteStandardError(const void* pData, int32_t nSize) noexcept { return WriteConsole(2, pData, nSize); }

std::string RunningThreadNames() {
    std::string sNames;
    DIR* pTasks = opendir("/proc/self/task");
    if (!pTasks) return sNames;
    try {
        const long nSelf = long(gettid());
        std::vector<std::pair<std::string, int32_t>> counts;
        while (const dirent* pEntry = readdir(pTasks)) {
            const std::string sId = pEntry->d_name;
            if (sId.empty() || sId.find_first_not_of("0123456789") != std::string::npos) continue;
            if (std::strtol(sId.c_str(), nullptr, 10) == nSelf) continue;
            char szName[64] = {};
            const int fd = open(("/proc/self/task/" + sId + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = read(fd, szName, sizeof(szName) - 1);
            close(fd);
            if (n <= 0) continue;
            std::string sName(szName, size_t(n));
            while (!sName.empty() && (sName.back() == '\n' || sName.back() == ' ')) sName.pop_back();
            const auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == sName; });
            if (it != counts.end()) ++it->second;
            else counts.emplace_back(sName, 1);
        }
        for (const auto& c : counts) {
            if (!sNames.empty()) sNames += ", ";
            sNames += c.first;
            if (c.second > 1) sNames += " (" + std::to_string(c.second) + ")";
        }
    } catch (...) {
        sNames.clear();
    }
    closedir(pTasks);
    return sNames;
}

void WriteForcedEndLine(const char* szWhy) noexcept {
    try {
        const std::string sThreads = RunningThreadNames();
        const std::string sLine = std::string(szWhy) + (sThreads.empty() ? "" : "; threads still running: " + sThreads) + "\n";
        (void)WriteStandardOutput(sLine.data(), int32_t(sLine.size()));
    } catch (...) {
        (void)WriteStandardOutput(szWhy, int32_t(std::strlen(szWhy)));
        (void)WriteStandardOutput("\n", 1);
    }
}

// ProcessControl.cpp: /proc/self/task, sched_setaffinity, setpriority, PATH lookup, reaping, and
// the shutdown backend.
#include "platform/ProcessControl.h"

#include <dirent.h>
#include <sched.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/OsThread.h"
#include "platform/ProcessLaunch.h"
#include "platform/RuntimeHeapAllocator.h"
#include "platform/ThreadNice.h"
#include "platform/XResult.h"

namespace {

class CSystemShutdown final : public IShutdownBackend {
public:
    int32_t Request(EShutdownAction eAction, bool bForce) override {
        if (bForce) {
            // At once, without asking the services to stop: what the forced request means.
            ::sync();
            return ::reboot(eAction == EShutdownAction::Reboot ? RB_AUTOBOOT : RB_POWER_OFF) == 0 ? XRES_OK : XRES_FAIL;
        }
        const std::vector<std::string> command = OrderlyShutdownCommand(eAction);
        const std::string sProgram = FindProgram(command[0]);
        if (sProgram.empty()) return XRES_FAIL;
        std::vector<std::string> args = command;
        args[0] = sProgram;
        SLaunchOptions options;
        int32_t nPid = 0;
        if (LaunchProcess(args, options, &nPid) != XRES_OK) return XRES_FAIL;
        int32_t nExit = -1;
        if (WaitChildProcessFor(nPid, 30000, &nExit) != XRES_OK) {
            ReapChildLater(nPid);
            return XRES_OK;  // still at work: the request was taken
        }
        return nExit == 0 ? XRES_OK : XRES_FAIL;
    }
};

CSystemShutdown g_SystemShutdown;
std::atomic<IShutdownBackend*> g_pShutdownBackend{nullptr};

}  // namespace

std::vector<int32_t> ThreadIdsOfThisProcess() {
    std::vector<int32_t> ids;
    DIR* pDir = ::opendir("/proc/self/task");
    if (!pDir) return ids;
    while (const dirent* pEntry = ::readdir(pDir)) {
        char* pEnd = nullptr;
        const long nId = std::strtol(pEntry->d_name, &pEnd, 10);
        if (pEnd != pEntry->d_name && *pEnd == '\0' && nId > 0) ids.push_back(int32_t(nId));
    }
    ::closedir(pDir);
    return ids;
}

int32_t SetNiceOfAllThreads(int32_t nNice) noexcept { return CThreadNice::SetProcessNice(nNice); }

std::vector<int32_t> ParseCpuList(const std::string& sText) {
    std::vector<int32_t> cpus;
    std::stringstream in(sText);
    std::string sRange;
    while (std::getline(in, sRange, ',')) {
        while (!sRange.empty() && (sRange.back() == '\n' || sRange.back() == ' ')) sRange.pop_back();
        if (sRange.empty()) continue;
        char* pEnd = nullptr;
        const long nFirst = std::strtol(sRange.c_str(), &pEnd, 10);
        if (pEnd == sRange.c_str() || nFirst < 0) return {};
        long nLast = nFirst;
        if (*pEnd == '-') {
            const char* pSecond = pEnd + 1;
            nLast = std::strtol(pSecond, &pEnd, 10);
            if (pEnd == pSecond || nLast < nFirst) return {};
        }
        if (*pEnd != '\0' || nLast >= CPU_SETSIZE) return {};
        for (long n = nFirst; n <= nLast; ++n) cpus.push_back(int32_t(n));
    }
    return cpus;
}

std::vector<int32_t> OnlineCpus() {
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string sText;
    std::getline(in, sText);
    std::vector<int32_t> cpus = ParseCpuList(sText);
    if (!cpus.empty()) return cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int32_t n = 0; n < CPU_SETSIZE; ++n)
            if (CPU_ISSET(n, &set)) cpus.push_back(n);
    }
    return cpus;
}

int32_t SetSingleCpuOfAllThreads(int32_t nCpu) noexcept {
    try {
        bool bOnline = false;
        for (int32_t n : OnlineCpus()) bOnline = bOnline || n == nCpu;
        if (!bOnline) return XRES_FAIL;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(nCpu, &set);
        const std::vector<int32_t> ids = ThreadIdsOfThisProcess();
        if (ids.empty()) return XRES_FAIL;
        int32_t nResult = XRES_OK;
        for (int32_t nId : ids) {
            if (::sched_setaffinity(pid_t(nId), sizeof(set), &set) != 0 && errno != ESRCH) nResult = XRES_FAIL;
        }
        return nResult;
    } catch (...) {
        return XRES_FAIL;
    }
}

std::string FindProgram(const std::string& sName) {
    if (sName.empty()) return {};
    if (sName.find('/') != std::string::npos) return sName;
    const char* szPath = std::getenv("PATH");
    std::stringstream in(szPath ? szPath : "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
    std::string sFolder;
    while (std::getline(in, sFolder, ':')) {
        const std::string sCandidate = (sFolder.empty() ? std::string(".") : sFolder) + "/" + sName;
        if (::access(sCandidate.c_str(), X_OK) == 0) return sCandidate;
    }
    return {};
}

namespace {

void* ReapChild(void* pArgument) {
    UseRuntimeHeapOnThisThread();  // ends whenever the child does, kernel or none
    const pid_t nPid = pid_t(reinterpret_cast<intptr_t>(pArgument));
    int nStatus = 0;
    while (::waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

}  // namespace

void ReapChildLater(int32_t nPid) noexcept {
    if (nPid <= 0) return;
    // A bare thread, so that it may end after the kernel that serves the allocator has shut down.
    // Without a thread the child stays a zombie until this process ends.
    (void)StartBareThread(&ReapChild, reinterpret_cast<void*>(intptr_t(nPid)));
}

std::vector<std::string> OrderlyShutdownCommand(EShutdownAction eAction) {
    return {"systemctl", eAction == EShutdownAction::Reboot ? "reboot" : "poweroff"};
}

IShutdownBackend& ShutdownBackend() noexcept {
    IShutdownBackend* p = g_pShutdownBackend.load();
    return p ? *p : static_cast<IShutdownBackend&>(g_SystemShutdown);
}

void SetShutdownBackend(IShutdownBackend* pBackend) noexcept { g_pShutdownBackend.store(pBackend); }

// ProcessEntry.cpp: the process body and the console control handler.
#include "app/ProcessEntry.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "agent/IApplication.h"
#include "app/ExitCodes.h"
#include "core/IWideString.h"
#include "files/ICloseNotifier.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/OrlimServices.h"
#include "kernel/StopClock.h"
#include "kernel/StringRef.h"
#include "net/HostResolver.h"
#include "platform/ConsoleOutput.h"
#include "platform/ConsoleSignals.h"
#include "platform/OpenFileLimit.h"
#include "platform/ProcessLaunch.h"
#include "platform/ServiceDispatcher.h"
#include "platform/ServiceManager.h"

namespace {

// The soft limit of open descriptors asked for when the hard limit is unlimited (the kernel's
// usual ceiling for one process).
constexpr int64_t kOpenFilesWhenUnlimited = 1048576;

// The kernel's shutdown wait asked for by the entry: 300 s, which the thread registry caps at 30 s.
constexpr Time100ns kShutdownLimit = 3000000000;
// A stop that takes this long or more names its phases of kStopSlowPhaseMs or more on the console,
// just before "End.": a stop after requests takes tens of milliseconds.
constexpr int64_t kStopReportMs = 300;
constexpr int64_t kStopSlowPhaseMs = 20;
// How long the stop waits for the resolver's thread to end once its lookups have ended: it only
// cancels what it asked and closes its sockets.
constexpr int32_t kResolverEndWaitMs = 2000;
// How long a console event's handler waits for the process to end before the signal ends it
// (kernel time: tests run it faster).
constexpr int64_t kEndWaitMs = 20000;

// The start-up record handed to the kernel (its GetStartupData); read by nothing else here.
struct SStartupData {
    int64_t nZero = 0;
    void* pInstance = nullptr;
    void* pScratch = nullptr;
};

// The end of the process. Made by the first console event; set once by SignalProcessEnd. Unlike an
// auto-reset event it releases every waiting handler, so no handler outlives the process's end
// waiting for a second set.
struct SEndOfProcess {
    std::mutex mx;
    std::condition_variable cv;
    bool bExists = false;
    bool bSet = false;
};
SEndOfProcess g_End;

// Guards the kernel for the console handlers, which run on threads of their own: a handler uses
// the kernel only under the shared lock and only while g_bKernelReady is set; the entry sets the
// flag under the exclusive lock once Init has run and clears it before Shutdown, so no handler
// meets a kernel that is still being built or is being taken down.
std::shared_mutex g_mxKernel;
bool g_bKernelReady = false;  // g_mxKernel

std::string g_sCommandLine;  // written by ProcessMain before any handler or the kernel runs

std::string QuoteArgument(const char* sz) {
    std::string s(sz);
    if (s.empty() || s.find_first_of(" \t\n") != std::string::npos) return "\"" + s + "\"";
    return s;
}

// Applies the kernel clock's speed from the environment (tests run the clock faster).
void ApplyTimeSpeed(COrlimServices& services) {
    const char* sz = std::getenv(kTimeSpeedVariable);
    if (!sz || !*sz || !services.GetGlobalTimer()) return;
    const long nSpeed = std::strtol(sz, nullptr, 10);
    if (services.GetGlobalTimer()->SetSpeed(int32_t(nSpeed)) < 0) {
        static const char kText[] = "QUENFOLD_TIME_SPEED must be between 0 and 25600; the clock runs at real time\n";
        (void)WriteStandardError(kText, int32_t(sizeof(kText) - 1));
    }
}

// Ends the process at once with EExitCode_Forced, after the line szWhy and the names of the
// threads that still run on the console.
[[noreturn]] void EndByForce(const char* szWhy) noexcept {
    WriteForcedEndLine(szWhy);
    TerminateCurrentProcess(EExitCode_Forced);
}

}  // namespace

const char* ProcessCommandLine() { return g_sCommandLine.c_str(); }

int ProcessMain(int argc, char** argv, PfnRegisterClasses pfnRegister) {
    // The supervisor of a started service runs nothing else: no kernel, no console.
    if (argc >= 3 && std::strcmp(argv[1], kServiceSupervisorArgument) == 0) {
        return RunServiceSupervisor(argv[2], argc >= 4 && std::strcmp(argv[3], kServiceWatchArgument) == 0);
    }

    // A service writes its output into its log itself (its supervisor hands the file over as
    // standard output): what it writes reaches the file whether a supervisor runs or not.
    if (CServiceDispatcher::StartedAsService()) {
        try {
            (void)UseServiceLog(CServiceStore().PathOf(std::getenv(kServiceNameVariable), ".log"), kServiceLogMaxBytes);
        } catch (...) {
            // Without memory for the path the output goes on to the file as handed over.
        }
    }

    // Each forwarded connection takes two descriptors and each served one at least one: the soft
    // limit a service manager starts processes with (often 1,024) would cap the node far below what
    // it can carry, so it goes up to the hard limit (the start-up lines show the figure).
    int64_t nSoft = 0, nHard = 0;
    if (GetOpenFileLimit(&nSoft, &nHard) == XRES_OK) (void)RaiseOpenFileLimit(nHard > 0 ? nHard : kOpenFilesWhenUnlimited, nullptr);

    // Before any thread exists, so that every thread inherits the blocked console signals.
    (void)CConsoleSignals::BlockSignals();
    CConsoleSignals signals;
    if (signals.Start(&ConsoleCtrlHandler) < 0) {
        static const char kText[] = "Console control is not available: interrupts end the process at once\n";
        (void)WriteStandardError(kText, int32_t(sizeof(kText) - 1));
    }
    if (pfnRegister) pfnRegister();

    try {
        for (int i = 0; i < argc; ++i) {
            if (i) g_sCommandLine += ' ';
            g_sCommandLine += QuoteArgument(argv[i]);
        }
    } catch (...) {
        g_sCommandLine.clear();
    }
    const int32_t nExitCode = RunProcess(nullptr, nullptr, nullptr, 0);
    SignalProcessEnd();
    signals.Stop();
    return int(nExitCode);
}

int32_t RunProcess(void* pInstance, void* /*pPreviousInstance*/, const char16_t* /*pCommandLine*/, int32_t /*nShow*/) {
    alignas(16) uint8_t rgScratch[32] = {};
    SStartupData startup;
    startup.pInstance = pInstance;
    startup.pScratch = rgScratch;
    int32_t nExitCode = EExitCode_Ok;
    // Lookups are taken again (a stop of an earlier kernel in this process closed the resolver).
    CHostResolver::Instance().Open();
    {
        COrlimServices services(&startup);
        g_pServices = &services;
        services.Init();
        ApplyTimeSpeed(services);
        {
            std::unique_lock<std::shared_mutex> lock(g_mxKernel);
            g_bKernelReady = true;
        }
        {
            TRef<IWinCommandLine> pCommandLine;
            TRef<IApplication> pRunner;
            (void)CreateInstanceById(pCommandLine);
            (void)CreateInstanceById(pRunner, 0);
            if (pCommandLine && pRunner) {
                TRef<IWideString> pText;
                NarrowToWideString(pText, g_sCommandLine.c_str(), 65001, int32_t(g_sCommandLine.size()));
                if (pText) (void)pCommandLine->Parse(pText->m_pChars);
                nExitCode = pRunner->Run(pText.Get());
                stopclock::Mark("application ended");
                // Connections still waiting for a name fail now, while the executor can run what
                // their lookups' ends wake, rather than holding the stop for the names' time-outs.
                CHostResolver::Instance().Close(kResolverEndWaitMs);
                stopclock::Mark("name lookups ended");
            } else {
                static const char kText[] = "The service runner or the command line is not available: nothing runs\n";
                (void)WriteStandardError(kText, int32_t(sizeof(kText) - 1));
                nExitCode = EExitCode_NothingToRun;
            }
        }
        {
            std::unique_lock<std::shared_mutex> lock(g_mxKernel);
            g_bKernelReady = false;
        }
        if (services.Shutdown(rgScratch, kShutdownLimit) != 0) {
            // Threads outlived the wait: the process ends here, the application's code is lost.
            EndByForce("Threads remained after the shutdown wait: the process ends by force");
        }
        g_pServices = nullptr;
    }
    return nExitCode;
}

bool ConsoleCtrlHandler(int32_t nEvent) {
    if (nEvent != EConsoleEvent_Interrupt && nEvent != EConsoleEvent_Break && nEvent != EConsoleEvent_Close &&
        nEvent != EConsoleEvent_Shutdown) {
        return false;
    }
    // A service's manager asks it to stop with SIGTERM: that is the service's stop control.
    if (nEvent == EConsoleEvent_Shutdown && CServiceDispatcher::DeliverControl(EServiceControl_Stop)) return true;
    stopclock::Begin();
    {
        std::lock_guard<std::mutex> lock(g_End.mx);
        g_End.bExists = true;
    }
    {
        std::shared_lock<std::shared_mutex> lock(g_mxKernel);
        if (g_bKernelReady) {
            TRef<ICloseNotifier> pNotifier;
            if (CreateInstanceById(pNotifier) && pNotifier->NotifyClose() < 0) return true;
        }
    }
    std::unique_lock<std::mutex> lock(g_End.mx);
    // Released by the end of the process (handled: the process ends as it should); after 20 s the
    // process ends by force, with the exit code that says so (never by the signal, which would
    // pass for an end the user asked for), after the console is told where the stop stood: every
    // phase, as the one that did not end may follow a mark made by any of several servers, and
    // the threads still running.
    if (g_End.cv.wait_for(lock, std::chrono::milliseconds(RealDelayMs(kEndWaitMs)), [] { return g_End.bSet; })) return true;
    const std::string slow = stopclock::AllPhases();
    EndByForce(("The stop did not end in time: the process ends by force." + (slow.empty() ? "" : " " + slow)).c_str());
}

void SignalProcessEnd() {
    std::lock_guard<std::mutex> lock(g_End.mx);
    if (!g_End.bExists || g_End.bSet) return;
    const std::string slow = stopclock::SlowPhases(kStopReportMs, kStopSlowPhaseMs);
    if (!slow.empty()) {
        const std::string line = slow + "\n";
        (void)WriteStandardOutput(line.data(), int32_t(line.size()));
    }
    static const char kEnd[] = "End.";
    (void)WriteStandardOutput(kEnd, int32_t(sizeof(kEnd) - 1));
    g_End.bSet = true;
    g_End.cv.notify_all();
}

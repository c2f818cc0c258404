// AutoRestarter.cpp: the crash handler and self-restarter.
#include "system/AutoRestarter.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "core/IEnumerator.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/KernelLog.h"
#include "kernel/StringRef.h"
#include "platform/CrashSignals.h"
#include "platform/ProcessLaunch.h"
#include "platform/XResult.h"
#include "system/CrashSender.h"
#include "system/Utf8Text.h"

namespace {

constexpr int32_t kRestartDelayMs = 500;

struct SCodeName {
    uint32_t nCode;
    const char* szName;
};

// Searched in this order; ended by code 0.
constexpr SCodeName kExceptionNames[] = {
    {0xC0000005u, "Access Violation"},
    {0x80000003u, "Breakpoint"},
    {0xC000008Du, "FP Denormal Operand"},
    {0xC000008Eu, "FP Divide-by-Zero"},
    {0xC000008Fu, "FP Inexact Result"},
    {0xC0000090u, "FP Invalid Operation"},
    {0xC0000091u, "FP Overflow"},
    {0xC0000092u, "FP Stack Check"},
    {0xC0000093u, "FP Underflow"},
    {0xC0000094u, "Integer Divide-by-Zero"},
    {0xC0000095u, "Integer Overflow"},
    {0xC0000096u, "Privileged Instruction"},
    {0xC000001Du, "Illegal instruction"},
    {0xC0000008u, "Invalid handle"},
    {0xC00000FDu, "Stack overflow"},
    {0xE06D7363u, "Unhandled Microsoft C++ Exception"},
    {0, nullptr},
};

std::atomic<CAutoRestarter*> g_pRestarter{nullptr};

void OnCrash(const SCrashInfo& info) {
    if (CAutoRestarter* p = g_pRestarter.load()) (void)p->HandleCrash(&info);
}



}  // namespace

const char* CrashCodeName(uint32_t nCode) noexcept {
    for (const SCodeName* p = kExceptionNames; p->nCode != 0; ++p) {
        if (p->nCode == nCode) return p->szName;
    }
    return nullptr;
}

std::string CrashReportText(const SCrashInfo& info) {
    std::string s = "(eip=" + std::to_string(int64_t(info.nPc)) + ")";
    // A signal another process sent names the signal and its sender: there was no fault to name.
    char rgSent[128];
    if (const size_t nSent = FormatSentSignal(info, rgSent, sizeof(rgSent))) return s + " " + std::string(rgSent, nSent);
    if (const char* szName = CrashCodeName(info.nCode)) {
        s += " ";
        s += szName;
    }
    if (info.nCode == ECrashCode_AccessViolation && info.bHasAddress) {
        s += info.bWrite ? " ... writing address " : " ... reading address ";
        s += std::to_string(info.nAddress);
    }
    return s;
}

SRestartCommand BuildRestartCommand(const std::vector<std::string>& arguments, const std::vector<std::string>& extras) {
    SRestartCommand command;
    for (const std::string& sArgument : arguments) {
        if (sArgument == "--killold") continue;
        std::string s = sArgument;
        // A closing quote after a backslash would be taken as escaped.
        if (!s.empty() && s.back() == '\\') s.back() = '/';
        command.sLine += "\"" + s + "\" ";
        command.args.push_back(s);
    }
    for (const std::string& sExtra : extras) {
        bool bPresent = false;
        for (const std::string& sArgument : arguments) bPresent = bPresent || sArgument == sExtra;
        if (bPresent) continue;
        command.sLine += "\"" + sExtra + "\" ";
        command.args.push_back(sExtra);
    }
    return command;
}

CAutoRestarter::CAutoRestarter() noexcept { g_pRestarter.store(this); }

CAutoRestarter::~CAutoRestarter() {
    CAutoRestarter* pSelf = this;
    (void)g_pRestarter.compare_exchange_strong(pSelf, nullptr);
    if (m_bEnabled) RemoveCrashHandler();
}

IObject* CAutoRestarter::QueryInterface(InterfaceId nId) {
    if (nId == IID_AutoRestarter || nId == IID_Object) return Iface<IAutoRestarter>();
    return ClassInfoFor(nId);
}

void CAutoRestarter::Log(const std::string& sText) {
    if (!m_pLog || m_pLog->IsQuiet()) return;
    if (TRef<IWideString> pText = WideOfUtf8(sText)) (void)m_pLog->WriteLine(pText.Get());
}

int32_t CAutoRestarter::Enable(IWinCommandLine* pCommandLine, IEnumerator* pExtraArguments, bool bEnabled) {
    TRef<IEnumerator> pExtras = TRef<IEnumerator>::Adopt(pExtraArguments);
    try {
        CAutoLock lock(ObjectLock());
        if (!m_pLog) (void)CreateInstanceById(m_pLog);
        if (!m_pServiceUtils) (void)CreateInstanceById(m_pServiceUtils);
        m_bEnabled = bEnabled;
        (void)InstallCrashHandler(&OnCrash);
        if (pCommandLine) {
            std::vector<std::string> arguments;
            const int32_t nCount = pCommandLine->GetCount();
            for (int32_t i = 0; i < nCount; ++i) {
                TRef<IWideString> pArgument;
                pCommandLine->GetArgument(pArgument.Receive(), i);
                arguments.push_back(Utf8OfWide(pArgument.Get()));
            }
            std::vector<std::string> extras;
            while (pExtras && pExtras->MoveNext()) {
                // The enumerator lends its items: no reference is taken here.
                if (IWideString* pText = QueryAs<IWideString>(pExtras->Current())) extras.push_back(Utf8OfWide(pText));
            }
            SRestartCommand command = BuildRestartCommand(arguments, extras);
            m_bHasCommandLine = !arguments.empty();
            m_sExePath = arguments.empty() ? std::string() : arguments[0];
            m_sRestartLine = std::move(command.sLine);
            m_RestartArgs = std::move(command.args);
            m_ArgPointers.clear();
            for (std::string& s : m_RestartArgs) m_ArgPointers.push_back(s.data());
            m_ArgPointers.push_back(nullptr);
            // The program named by argument 0 when it names a file that can run; otherwise (a name
            // found on the search path, say) the file this process runs.
            m_sExecutable = m_sExePath.find('/') != std::string::npos && ::access(m_sExePath.c_str(), X_OK) == 0
                                ? m_sExePath
                                : CurrentExecutablePath();
            Log("AR: FullCmd: " + m_sRestartLine);
        } else {
            m_bHasCommandLine = false;
            m_sExePath.clear();
            m_sRestartLine.clear();
            m_RestartArgs.clear();
            m_ArgPointers.clear();
            Log("Crashe handler: enabled");
        }
        if (!m_pCallStack) (void)CreateInstanceById(m_pCallStack);
    } catch (...) {
        return 0;  // out of memory: a crash ends the process without a restart
    }
    return 0;
}

int32_t CAutoRestarter::Disable() {
    CAutoLock lock(ObjectLock());
    if (m_bEnabled) {
        m_bEnabled = false;
        RemoveCrashHandler();
    }
    return 0;
}

int32_t CAutoRestarter::SetProblemListener(IProblemListener* pListener) {
    CAutoLock lock(ObjectLock());
    m_pProblemListener = pListener;
    return 0;
}

int32_t CAutoRestarter::HandleCrash(const SCrashInfo* pInfo) {
    CAutoLock lock(ObjectLock());
    const bool bService = m_pServiceUtils && m_pServiceUtils->GetServiceMode();
    if (!bService && m_bHasCommandLine && !m_sExecutable.empty() && m_bEnabled && m_ArgPointers.size() > 1) {
        SleepInHandler(kRestartDelayMs);
        (void)StartProcessFromHandler(m_sExecutable.c_str(), m_ArgPointers.data());
    }
    if (pInfo) {
        try {
            Log("AR: Problem Happened: FullCmd: " + m_sRestartLine);
            const std::string sText = CrashReportText(*pInfo);
            if (!m_pLog || m_pLog->IsQuiet()) {
                // Without a main log the report still reaches the console.
                const std::string sConsole = std::string(kCrashBanner) + sText + kCrashBannerEnd;
                WriteToStandardErrorInHandler(sConsole.data(), int32_t(sConsole.size()));
            }
            Log(kCrashBanner);
            Log(sText);
            Log(kCrashBannerEnd);
            TRef<IWideString> pText = WideOfUtf8(sText);
            if (m_pProblemListener) m_pProblemListener->OnProblem(pText.Get());
            if (m_pCallStack) (void)m_pCallStack->WriteCallStack(pInfo, pText.Get());
            KernelLogFlush();
        } catch (...) {
            // The process ends all the same.
        }
    }
    if (bService && !pInfo) return 1;
    // A crash ends with a failure status so that a supervisor sees it; a requested restart is a
    // normal end.
    EndProcessNow(pInfo ? 128 + pInfo->nSignal : 0);
}

int32_t CAutoRestarter::SelfRestart(bool bTerminate) {
    Log("***\nSelf Restart\n***\n\n\n");
    (void)HandleCrash(nullptr);
    // Only a service comes back here.
    try {
        TRef<IWideString> pName;
        if (m_pServiceUtils) m_pServiceUtils->GetOwnServiceName(pName.Receive());
        const std::string sExecutable = m_sExecutable.empty() ? CurrentExecutablePath() : m_sExecutable;
        SLaunchOptions options;
        int32_t nPid = 0;
        (void)LaunchProcess({sExecutable, "--service:name=" + Utf8OfWide(pName.Get()), "--service:restart"}, options, &nPid);
    } catch (...) {
        // Not started: the service keeps running.
    }
    if (bTerminate) EndProcessNow(0);
    return 0;
}

void RegisterAutoRestarterClass() noexcept {
    BindRegisteredClass(IID_AutoRestarter, 0, ConstructClass<CAutoRestarter>);
}

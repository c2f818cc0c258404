// AutoRestarter.cpp: the crash handler and self-restarter.
#include "system/AutoRestarter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/IEnumerator.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/KernelLog.h"
#include "kernel/StringRef.h"
#include "platform/CrashSignals.h"
#include "platform/ProcessLaunch.h"
#include "platform/StackTrace.h"
#include "platform/XResult.h"
#include "system/AutoRestarterRecord.h"
#include "system/CallStack.h"
#include "system/CrashSender.h"
#include "system/Utf8Text.h"

namespace {

constexpr int32_t kRestartDelayMs = 500;
// How long the handler waits for the saver to save the event log.
constexpr int32_t kCrashSaveWaitMs = 2000;
// The frames the record keeps (the call-stack writer shows at most 100).
constexpr int32_t kRecordFrames = 100;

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

int32_t FormatCrashReason(const SCrashInfo& info, char* pOut, int32_t nCapacity) noexcept {
    CFixedText text(pOut, nCapacity);
    text.Append("(eip=").AppendSigned(int64_t(info.nPc)).Append(")");
    // A signal another process sent names the signal and its sender: there was no fault to name.
    char rgSent[128];
    if (const size_t nSent = FormatSentSignal(info, rgSent, sizeof(rgSent))) {
        text.Append(" ").Append(rgSent, int32_t(nSent));
        return text.Length();
    }
    if (const char* szName = CrashCodeName(info.nCode)) text.Append(" ").Append(szName);
    if (info.nCode == ECrashCode_AccessViolation && info.bHasAddress) {
        text.Append(info.bWrite ? " ... writing address " : " ... reading address ").AppendUnsigned(info.nAddress);
    }
    return text.Length();
}

std::string CrashReportText(const SCrashInfo& info) {
    char rgText[256];
    return std::string(rgText, size_t(FormatCrashReason(info, rgText, int32_t(sizeof(rgText)))));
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
    const bool bPublished = g_pRestarter.compare_exchange_strong(pSelf, nullptr);
    if (m_bEnabled && bPublished) RemoveCrashHandler();
    StopSaver();
    CloseRecord();
}

void CAutoRestarter::StartSaver() {
    if (m_Saver.joinable()) return;
    if (::pipe2(m_rgSaverWake, O_CLOEXEC) != 0) return;
    if (::pipe2(m_rgSaverDone, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(m_rgSaverWake[0]);
        ::close(m_rgSaverWake[1]);
        m_rgSaverWake[0] = m_rgSaverWake[1] = -1;
        return;
    }
    try {
        m_Saver = std::thread([this] { SaverLoop(); });
    } catch (...) {
        for (int* p : {m_rgSaverWake, m_rgSaverDone}) {
            ::close(p[0]);
            ::close(p[1]);
            p[0] = p[1] = -1;
        }
    }
}

void CAutoRestarter::StopSaver() noexcept {
    if (m_Saver.joinable()) {
        const char ch = 'q';
        (void)!::write(m_rgSaverWake[1], &ch, 1);
        m_Saver.join();
    }
    for (int* p : {m_rgSaverWake, m_rgSaverDone}) {
        if (p[0] >= 0) ::close(p[0]);
        if (p[1] >= 0) ::close(p[1]);
        p[0] = p[1] = -1;
    }
}

void CAutoRestarter::SaverLoop() noexcept {
    // A crash signal sent to the process goes to another thread: this one must be free to save.
    sigset_t crashSignals;
    sigemptyset(&crashSignals);
    for (int nSignal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigaddset(&crashSignals, nSignal);
    (void)::pthread_sigmask(SIG_BLOCK, &crashSignals, nullptr);
    for (;;) {
        char ch = 0;
        const ssize_t n = ::read(m_rgSaverWake[0], &ch, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || ch != 's') return;
        // The process is ending by a crash: the event log is saved now, so that the next run
        // finds what was logged before it.
        if (auto* pWriter = dynamic_cast<COrlimCallStack*>(m_pCallStack.Get())) pWriter->SaveLog();
        KernelLogFlush();
        const char chDone = 'd';
        (void)!::write(m_rgSaverDone[1], &chDone, 1);
    }
}

void CAutoRestarter::SaveInHandler() noexcept {
    if (m_rgSaverWake[1] < 0 || m_rgSaverDone[0] < 0) return;
    const char ch = 's';
    if (::write(m_rgSaverWake[1], &ch, 1) != 1) return;
    pollfd fd{m_rgSaverDone[0], POLLIN, 0};
    int nLeftMs = kCrashSaveWaitMs;
    // Only the clock's whole milliseconds matter here; an interrupted poll waits again.
    while (nLeftMs > 0) {
        const int r = ::poll(&fd, 1, 100);
        if (r > 0) return;
        if (r < 0 && errno != EINTR) return;
        nLeftMs -= 100;
    }
}

IObject* CAutoRestarter::QueryInterface(InterfaceId nId) {
    if (nId == IID_AutoRestarter || nId == IID_Object) return Iface<IAutoRestarter>();
    return ClassInfoFor(nId);
}

void CAutoRestarter::Log(const std::string& sText) {
    if (!m_pLog || m_pLog->IsQuiet()) return;
    if (TRef<IWideString> pText = WideOfUtf8(sText)) (void)m_pLog->WriteLine(pText.Get());
}

void CAutoRestarter::Say(const std::string& sText) {
    if (m_pLog && !m_pLog->IsQuiet()) {
        Log(sText);
        return;
    }
    // Before the main log has its output (the agent enables the handler first): the console.
    const std::string sLine = sText + "\n";
    (void)!::write(STDERR_FILENO, sLine.data(), sLine.size());
}

void CAutoRestarter::OpenRecord() {
    if (m_sOwnExecutable.empty()) m_sOwnExecutable = CurrentExecutablePath();
    if (m_nRecordFd >= 0) return;
    const std::string sFolder = CrashRecordFolder();
    (void)::mkdir(sFolder.substr(0, sFolder.find_last_of('/')).c_str(), 0755);
    (void)::mkdir(sFolder.c_str(), 0700);
    const std::string sPath = CrashRecordPath(sFolder, int32_t(::getpid()));
    const std::string sName = sPath.substr(sPath.find_last_of('/') + 1);
    const auto refuse = [&](const std::string& sWhy, int nError) {
        Say("AR: no crash record is kept for this run: " + sWhy + ": " + std::generic_category().message(nError));
    };
    // Whoever can write in the state folder may have put a link at the folder's name or at the
    // record's: neither is followed, so the record never truncates or fills a file elsewhere.
    const int nFolder = ::open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nFolder < 0) return refuse(sFolder + " cannot be opened as a folder of its own (a link is not followed)", errno);
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int nFd = ::openat(nFolder, sName.c_str(), kCreate, 0600);
    if (nFd < 0 && errno == EEXIST) {
        // Something holds the name already: the record of an earlier process with this id, or a
        // link or a FIFO put there. The entry itself goes (never what a link names), and the
        // record is made anew; a folder there stays, and no record is kept.
        struct stat st {};
        const bool bLink = ::fstatat(nFolder, sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        const bool bFile = !bLink && S_ISREG(st.st_mode);
        if (::unlinkat(nFolder, sName.c_str(), 0) == 0) {
            if (!bFile)
                Say("AR: " + sPath + " was " + (bLink ? "a symbolic link" : "not a regular file") +
                    "; it is removed, what it named is left as it was, and the crash record is made anew");
            nFd = ::openat(nFolder, sName.c_str(), kCreate, 0600);
        } else {
            errno = EEXIST;
        }
    }
    if (nFd < 0) {
        const int nError = errno;
        ::close(nFolder);
        return refuse(sPath + " cannot be made", nError);
    }
    m_nRecordFd = nFd;
    m_nRecordFolderFd = nFolder;
    m_sRecordPath = sPath;
}

void CAutoRestarter::CloseRecord() noexcept {
    if (m_nRecordFd < 0) return;
    // An ordinary end leaves no record behind: the entry goes from the folder opened at the start
    // (a link put at the folder's name since then leads nowhere), and only while it is still this
    // run's file.
    struct stat own {}, named {};
    const std::string sName = m_sRecordPath.substr(m_sRecordPath.find_last_of('/') + 1);
    if (::fstat(m_nRecordFd, &own) == 0 &&
        ::fstatat(m_nRecordFolderFd, sName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        own.st_dev == named.st_dev && own.st_ino == named.st_ino)
        (void)::unlinkat(m_nRecordFolderFd, sName.c_str(), 0);
    ::close(m_nRecordFd);
    ::close(m_nRecordFolderFd);
    m_nRecordFd = -1;
    m_nRecordFolderFd = -1;
    m_sRecordPath.clear();
}

int32_t CAutoRestarter::Enable(IWinCommandLine* pCommandLine, IEnumerator* pExtraArguments, bool bEnabled) {
    TRef<IEnumerator> pExtras = TRef<IEnumerator>::Adopt(pExtraArguments);
    try {
        CAutoLock lock(ObjectLock());
        if (!m_pLog) (void)CreateInstanceById(m_pLog);
        if (!m_pServiceUtils) (void)CreateInstanceById(m_pServiceUtils);
        // Read now: the crash path asks nothing of other objects.
        m_bService = m_pServiceUtils && m_pServiceUtils->GetServiceMode();
        m_bEnabled = bEnabled;
        OpenRecord();
        // The first walk loads the unwinder, which the handler must find ready.
        uint64_t rgWarm[4];
        (void)CaptureStack(0, 0, rgWarm, 4);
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
        StartSaver();
        m_bEnableRan = true;
    } catch (...) {
        return 0;  // out of memory: a crash ends the process without a restart
    }
    ReportEarlierCrashes(false);
    return 0;
}

int32_t CAutoRestarter::Disable() {
    // Records nobody reported yet (the call-stack writer never got its outputs) are reported now.
    ReportEarlierCrashes(true);
    {
        CAutoLock lock(ObjectLock());
        if (m_bEnabled) {
            m_bEnabled = false;
            RemoveCrashHandler();
        }
    }
    // No crash is handled any longer: nothing is left to save for one.
    StopSaver();
    return 0;
}

void CAutoRestarter::ReportEarlierCrashes(bool bEvenWithoutOutputs) {
    try {
        CAutoLock lock(ObjectLock());
        if (!m_bEnableRan || m_sOwnExecutable.empty()) return;
        auto* pWriter = dynamic_cast<COrlimCallStack*>(m_pCallStack.Get());
        if (!bEvenWithoutOutputs && !(pWriter && pWriter->HasOutputs())) return;
        const std::vector<SCrashRecord> records =
            TakeEarlierCrashRecords(CrashRecordFolder(), m_sOwnExecutable, int32_t(::getpid()));
        for (const SCrashRecord& record : records) {
            Log("AR: Problem Happened: FullCmd: " + record.sRestartLine);
            Log("AR: the run of process " + std::to_string(record.nPid) + " ended with signal " +
                std::to_string(record.nSignal) + "; its report follows");
            Log(kCrashBanner);
            Log(record.sText);
            Log(kCrashBannerEnd);
            TRef<IWideString> pText = WideOfUtf8(record.sText);
            if (m_pProblemListener) m_pProblemListener->OnProblem(pText.Get());
            if (pWriter) (void)pWriter->WriteRecordedCallStack(record, pText.Get());
        }
        if (!records.empty()) KernelLogFlush();
    } catch (...) {
        // Without memory the records that were taken are not reported.
    }
}

void ReportEarlierCrashes() noexcept {
    if (CAutoRestarter* p = g_pRestarter.load()) p->ReportEarlierCrashes(false);
}

int32_t CAutoRestarter::SetProblemListener(IProblemListener* pListener) {
    CAutoLock lock(ObjectLock());
    m_pProblemListener = pListener;
    return 0;
}

void CAutoRestarter::CrashInHandler(const SCrashInfo& info) noexcept {
    // Only what is safe in a signal handler: no allocation, no lock, no other object. Another
    // fault meanwhile is held off by the signal layer, which lets one report run at a time.
    uint64_t rgFrames[kRecordFrames];
    const int32_t nFrames = CaptureStack(info.nPc, 0, rgFrames, kRecordFrames);
    SCrashRecordHeader header;
    header.szExecutable = m_sOwnExecutable.c_str();
    header.szRestartLine = m_sRestartLine.c_str();
    WriteCrashRecord(m_nRecordFd, header, info, rgFrames, nFrames, info.nPc != 0);
    // What was logged before the crash is saved before the copy starts and reads it.
    SaveInHandler();
    if (!m_bService && m_bHasCommandLine && !m_sExecutable.empty() && m_bEnabled && m_ArgPointers.size() > 1) {
        SleepInHandler(kRestartDelayMs);
        (void)StartProcessFromHandler(m_sExecutable.c_str(), m_ArgPointers.data());
    }
    // The console sees the fault at once; the stack follows in the next run's report.
    char rgReason[256];
    const int32_t nReason = FormatCrashReason(info, rgReason, int32_t(sizeof(rgReason)));
    char rgText[512];
    CFixedText text(rgText, int32_t(sizeof(rgText)));
    text.Append(kCrashBanner).Append(rgReason, nReason).Append(kCrashBannerEnd);
    WriteToStandardErrorInHandler(text.Data(), text.Length());
    // A crash ends with a failure status so that a supervisor sees it.
    EndProcessNow(128 + info.nSignal);
}

int32_t CAutoRestarter::HandleCrash(const SCrashInfo* pInfo) {
    if (pInfo) CrashInHandler(*pInfo);
    // A requested restart: an ordinary thread, which may lock and log.
    CAutoLock lock(ObjectLock());
    const bool bService = m_pServiceUtils && m_pServiceUtils->GetServiceMode();
    if (!bService && m_bHasCommandLine && !m_sExecutable.empty() && m_bEnabled && m_ArgPointers.size() > 1) {
        // The copy finds no record of this run: nothing crashed.
        CloseRecord();
        SleepInHandler(kRestartDelayMs);
        (void)StartProcessFromHandler(m_sExecutable.c_str(), m_ArgPointers.data());
    }
    if (bService) return 1;
    CloseRecord();
    EndProcessNow(0);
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
    if (bTerminate) {
        CloseRecord();
        EndProcessNow(0);
    }
    return 0;
}

void RegisterAutoRestarterClass() noexcept {
    BindRegisteredClass(IID_AutoRestarter, 0, ConstructClass<CAutoRestarter>);
}

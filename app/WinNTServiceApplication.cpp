// WinNTServiceApplication.cpp: the service runner.
#include "app/WinNTServiceApplication.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "app/ExitCodes.h"
#include "app/ProcessOutput.h"
#include "core/IOrlimSmartArray.h"
#include "core/IStringToStream.h"
#include "core/IWideString.h"
#include "files/ICloseNotifier.h"
#include "kernel/IMPLogger.h"
#include "files/IXMLLog.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassFactory.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/IWinNTServiceUtils.h"
#include "kernel/StringRef.h"
#include "platform/ProcessLaunch.h"
#include "platform/ServiceDispatcher.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceStore.h"

namespace {

// The first runner built; the dispatcher's entry points reach it through this.
std::atomic<CWinNTServiceApplication*> g_pRunner{nullptr};

// How long the application may take to finish after a stop request (16 s, kernel time).
constexpr Time100ns kStopLimit = 160000000;

enum EServiceCommand : int32_t {
    EServiceCommand_None = 0,
    EServiceCommand_Install = 1,
    EServiceCommand_Uninstall = 2,
    EServiceCommand_Start = 3,
    EServiceCommand_Stop = 4,
    EServiceCommand_Kill = 5,
    EServiceCommand_Restart = 6,
};

struct SCommandName {
    const char16_t* szName;
    EServiceCommand eCommand;
};
constexpr SCommandName kCommands[] = {
    {u"--service:install", EServiceCommand_Install}, {u"--service:uninstall", EServiceCommand_Uninstall},
    {u"--service:start", EServiceCommand_Start},     {u"--service:stop", EServiceCommand_Stop},
    {u"--service:kill", EServiceCommand_Kill},       {u"--service:restart", EServiceCommand_Restart},
};

bool Equals(IWideString* p, const char16_t* sz) {
    return p && CompareWideStrings(p->m_pChars, p->m_nLength, sz, -1) == 0;
}

bool StartsWith(IWideString* p, const char16_t* sz) {
    return p && CompareWideStringAt(p->m_pChars, p->m_nLength, sz, -1, 0) == 0;
}

// Writes the command's messages: through the text writer when there is one, else as UTF-8 straight
// to the stream; silently without a stream.
class CCommandOutput {
public:
    CCommandOutput() {
        GetStandardOutput(m_pStream);
        if (m_pStream && CreateInstanceById(m_pWriter)) {
            IDestStreamUser* pUser = m_pWriter->DestinationUser();
            if (!pUser || pUser->SetDestination(m_pStream.Get()) < 0) m_pWriter = nullptr;
        }
    }
    void Write(const char16_t* szText) {
        if (m_pWriter) {
            (void)m_pWriter->WriteText(szText, -1);
        } else if (m_pStream) {
            const std::string s = WideToUtf8(szText, -1);
            (void)m_pStream->Write(s.data(), int32_t(s.size()));
        }
    }
    ITextWriter* Writer() const { return m_pWriter.Get(); }

private:
    TRef<IDestStream> m_pStream;
    TRef<IStringToStream> m_pWriter;
};

// The options whose values are paths of this machine's files or folders.
constexpr const char16_t* kPathOptions[] = {u"--settings=", u"--program=", u"--programNode=", u"--main-log="};

// True for a path taken against the working folder: not empty, not beginning with '/', and no URL
// ("temp://Settings/", a scheme before the first '/') nor the main log's "stdout".
bool IsRelativePath(const std::u16string& sValue) {
    if (sValue.empty() || sValue[0] == u'/' || sValue == u"stdout") return false;
    const size_t nColon = sValue.find(u':');
    return nColon == std::u16string::npos || sValue.find(u'/') < nColon;
}

// The working folder, "" when the system cannot tell.
std::u16string WorkingFolder() {
    std::string sFolder(4096, '\0');
    for (;;) {
        if (getcwd(sFolder.data(), sFolder.size())) break;
        if (errno != ERANGE || sFolder.size() > (1u << 20)) return std::u16string();
        sFolder.resize(sFolder.size() * 2);
    }
    sFolder.resize(std::char_traits<char>::length(sFolder.c_str()));
    TRef<IWideString> pFolder;
    Utf8ToWide(pFolder, sFolder);
    return pFolder ? std::u16string(pFolder->m_pChars, size_t(pFolder->m_nLength)) : std::u16string();
}

// The program path in quotes and the arguments after the first that do not begin with "--service",
// each in quotes and followed by a blank; with pNotes, relative path options made absolute.
void MakeCommandLine(TRef<IWideString>& rOut, IWinCommandLine* pCommandLine, std::vector<std::u16string>* pNotes) {
    std::u16string sText;
    try {
        TRef<IWideString> pProgram;
        GetProgramPath(pProgram);
        sText += u'"';
        if (pProgram) sText.append(pProgram->m_pChars, size_t(pProgram->m_nLength));
        sText += u"\" ";
        std::u16string sHere;
        const int32_t nCount = pCommandLine ? pCommandLine->GetCount() : 0;
        for (int32_t i = 1; i < nCount; ++i) {
            TRef<IWideString> pArgument;
            pCommandLine->GetArgument(pArgument.Receive(), i);
            if (!pArgument || StartsWith(pArgument.Get(), u"--service")) continue;
            std::u16string sArgument(pArgument->m_pChars, size_t(pArgument->m_nLength));
            if (pNotes) {
                for (const char16_t* szOption : kPathOptions) {
                    const std::u16string sOption(szOption);
                    if (sArgument.compare(0, sOption.size(), sOption) != 0) continue;
                    const std::u16string sValue = sArgument.substr(sOption.size());
                    if (!IsRelativePath(sValue)) break;
                    if (sHere.empty()) sHere = WorkingFolder();
                    if (sHere.empty()) break;  // left as given: the note below is not made
                    std::u16string sPath = sValue;
                    while (sPath.compare(0, 2, u"./") == 0) sPath.erase(0, 2);
                    sArgument = sOption + sHere + (sHere.back() == u'/' ? u"" : u"/") + sPath;
                    pNotes->push_back(sOption.substr(0, sOption.size() - 1) + u" " + sValue +
                                      u" is taken against the folder of the install: " +
                                      sArgument.substr(sOption.size()) + u"\n");
                    break;
                }
            }
            sText += u'"';
            sText += sArgument;
            sText += u"\" ";
        }
    } catch (...) {
        rOut = nullptr;
        return;
    }
    MakeWideStringFromChars(rOut, sText.data(), int32_t(sText.size()));
}

// The recorded services a start of pName would reach ("all": every recorded one) whose process
// runs while no supervisor watches it.
std::vector<std::string> ServicesWithoutSupervisor(IWideString* pName) {
    std::vector<std::string> names;
    try {
        CServiceManager manager;
        if (Equals(pName, u"all")) (void)manager.Store().List(names);
        else names.push_back(WideToUtf8(pName->m_pChars, pName->m_nLength));
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const std::string& s) { return !manager.RunsWithoutSupervisor(s); }),
                    names.end());
    } catch (...) {
        names.clear();
    }
    return names;
}

// Starts the named services and writes the outcome: "Service started.", followed, for services
// that ran without a supervisor and are watched again, by their names; or the error. True when the
// start worked.
bool StartAndSay(IWinNTServiceUtils* pUtils, IWideString* pName, CCommandOutput& output) {
    const std::vector<std::string> unsupervised = ServicesWithoutSupervisor(pName);
    if (pUtils->Start(pName) != 0) {
        output.Write(u"ERROR: Can't start service.");
        return false;
    }
    std::string sTaken;
    try {
        CServiceManager manager;
        for (const std::string& sName : unsupervised) {
            if (manager.RunsWithoutSupervisor(sName)) continue;  // not ours to start ("all")
            sTaken += (sTaken.empty() ? " Taken over from a supervisor that had ended: " : ", ") + sName;
        }
    } catch (...) {
        sTaken.clear();
    }
    if (sTaken.empty()) {
        output.Write(u"Service started.");
        return true;
    }
    TRef<IWideString> pText;
    Utf8ToWide(pText, "Service started." + sTaken + ".");
    output.Write(pText ? pText->m_pChars : u"Service started.");
    return true;
}

void ServiceMainThunk(void* pContext) { static_cast<CWinNTServiceApplication*>(pContext)->ServiceMain(); }

void ServiceControlThunk(int32_t nControl, void* pContext) {
    static_cast<CWinNTServiceApplication*>(pContext)->ServiceCtrlHandler(nControl);
}

}  // namespace

CWinNTServiceApplication::CWinNTServiceApplication() noexcept {
    CWinNTServiceApplication* pNone = nullptr;
    (void)g_pRunner.compare_exchange_strong(pNone, this);
}

CWinNTServiceApplication::~CWinNTServiceApplication() {
    CWinNTServiceApplication* pSelf = this;
    (void)g_pRunner.compare_exchange_strong(pSelf, nullptr);
}

IObject* CWinNTServiceApplication::QueryInterface(InterfaceId nId) {
    if (nId == IID_Application || nId == IID_Object) return Iface<IApplication>();
    return ClassInfoFor(nId);
}

int32_t CWinNTServiceApplication::Run(IWideString* pCommandLine) {
    TRef<IWinCommandLine> pArguments;
    if (!CreateInstanceById(pArguments)) return -1;
    if (pCommandLine) (void)pArguments->Parse(pCommandLine->m_pChars);

    int32_t nResult = DoServiceCommand(pArguments.Get());
    if (nResult >= 0) return nResult;

    FindApplication(m_pApplication);
    if (!m_pApplication) {
        // Nothing to run: say so where a person starting the program will see it.
        TRef<IWideString> pProgram;
        pArguments->GetArgument(pProgram.Receive(), 0);
        std::string sName = pProgram ? WideToUtf8(pProgram->m_pChars, pProgram->m_nLength) : "quenfold";
        const size_t nSlash = sName.rfind('/');
        if (nSlash != std::string::npos) sName.erase(0, nSlash + 1);
        const std::string sText = sName + ": no application is available to run; the service commands are "
                                          "--service:install, --service:uninstall, --service:start, "
                                          "--service:stop, --service:restart and --service:kill\n";
        (void)WriteStandardError(sText.data(), int32_t(sText.size()));
        return EExitCode_NothingToRun;
    }

    const bool bService = HasServiceArgument(pArguments.Get());
    TRef<IWinNTServiceUtils> pUtils;
    if (CreateInstanceById(pUtils)) (void)pUtils->SetServiceMode(bService);
    pUtils = nullptr;

    BuildServiceCommandLine(m_pApplicationCommandLine, pArguments.Get());
    if (bService) {
        nResult = RunAsService();
    } else {
        LogMessage(u"Run as application");
        nResult = m_pApplication->Run(m_pApplicationCommandLine.Get());
        LogMessage(u"Finish application");
        m_pApplication = nullptr;
        LogMessage(u"Application deleted");
    }
    return nResult;
}

int32_t CWinNTServiceApplication::DoServiceCommand(IWinCommandLine* pCommandLine) {
    const int32_t nCount = pCommandLine ? pCommandLine->GetCount() : 0;
    if (nCount < 2) return -1;
    EServiceCommand eCommand = EServiceCommand_None;
    TRef<IWideString> pName;
    bool bAutostart = true;
    for (int32_t i = 1; i < nCount; ++i) {
        TRef<IWideString> pArgument;
        pCommandLine->GetArgument(pArgument.Receive(), i);
        if (!pArgument) continue;
        const int32_t nEq = FindCharInWideString(pArgument->m_pChars, pArgument->m_nLength, u'=', 0);
        if (nEq < 0) {
            // The last command given wins.
            for (const SCommandName& c : kCommands) {
                if (Equals(pArgument.Get(), c.szName)) eCommand = c.eCommand;
            }
            continue;
        }
        TRef<IWideString> pKey;
        TRef<IWideString> pValue;
        GetWideSubstring(pKey, pArgument->m_pChars, pArgument->m_nLength, 0, nEq);
        GetWideSubstring(pValue, pArgument->m_pChars, pArgument->m_nLength, nEq + 1, pArgument->m_nLength - nEq - 1);
        if (Equals(pKey.Get(), u"--service:name")) {
            pName = pValue;
        } else if (Equals(pKey.Get(), u"--service:autostart")) {
            if (Equals(pValue.Get(), u"true")) bAutostart = true;
            else if (Equals(pValue.Get(), u"false")) bAutostart = false;
        }
    }
    if (eCommand == EServiceCommand_None) return -1;

    CCommandOutput output;
    if (!pName) MakeWideString(pName, u"all");
    TRef<IWinNTServiceUtils> pUtils;
    if (!pName || !CreateInstanceById(pUtils)) {
        output.Write(u"ERROR: The service manager is not available.");
        return EExitCode_CommandFailed;
    }
    bool bFailed = false;
    switch (eCommand) {
        case EServiceCommand_Install: {
            TRef<IWideString> pDisplayName;
            TRef<IWideString> pServiceCommandLine;
            std::vector<std::u16string> notes;
            MakeServiceDisplayName(pDisplayName, pName.Get());
            BuildInstallCommandLine(pServiceCommandLine, pCommandLine, notes);
            const int32_t nInstall =
                pUtils->Install(pName.Get(), pDisplayName.Get(), pServiceCommandLine.Get(), bAutostart);
            bFailed = nInstall != 0;
            if (!bFailed) {
                for (const std::u16string& sNote : notes) output.Write(sNote.c_str());
            }
            output.Write(bFailed ? u"ERROR: Installation service FAILED." : u"Service installed.");
            // A folder the records cannot be written in is named, with the system's words.
            const std::string sProblem = bFailed && nInstall != XRES_EXISTS ? CServiceStore().FolderProblem() : "";
            if (!sProblem.empty()) {
                TRef<IWideString> pWhy;
                Utf8ToWide(pWhy, " " + sProblem + " (the services' records are kept in $QUENFOLD_STATE_DIR/services, "
                                                  "else /var/lib/quenfold/services)");
                if (pWhy) output.Write(pWhy->m_pChars);
            }
            break;
        }
        case EServiceCommand_Uninstall: {
            // A service that runs is stopped first: once its record is gone no service command
            // reaches it. One that cannot be stopped stays recorded.
            const int32_t nStop = pUtils->Stop(pName.Get(), nullptr);
            bFailed = (nStop != 0 && nStop != XRES_NOTFOUND) || pUtils->Uninstall(pName.Get()) != 0;
            output.Write(bFailed ? u"ERROR: Uninstallation service FAILED." : u"Service uninstalled.");
            break;
        }
        case EServiceCommand_Kill: {
            const int32_t nStop = pUtils->Stop(pName.Get(), nullptr);
            bFailed = nStop < 0 || pUtils->Uninstall(pName.Get()) < 0;
            output.Write(bFailed ? u"ERROR: Uninstalling service FAILED." : u"Service stopped and uninstalled.");
            break;
        }
        case EServiceCommand_Stop:
        case EServiceCommand_Restart: {
            output.Write(u"Stopping service.");
            const bool bStopFailed = pUtils->Stop(pName.Get(), output.Writer()) != 0;
            output.Write(bStopFailed ? u"\nERROR: Can't stop service." : u"ok.");
            bFailed = bStopFailed;
            if (eCommand == EServiceCommand_Stop) break;
            // After the stop's error the start's message takes a line of its own.
            if (bStopFailed) output.Write(u"\n");
            bFailed = !StartAndSay(pUtils.Get(), pName.Get(), output) || bFailed;
            break;
        }
        case EServiceCommand_Start:
            bFailed = !StartAndSay(pUtils.Get(), pName.Get(), output);
            break;
        default:
            break;
    }
    return bFailed ? EExitCode_CommandFailed : EExitCode_Ok;
}

void CWinNTServiceApplication::FindApplication(TRef<IApplication>& rOut) {
    rOut = nullptr;
    for (Kind nKind = 0;; ++nKind) {
        TRef<IApplication> pCandidate;
        if (!CreateInstanceById(pCandidate, nKind)) {
            // Kind 0 is the runner itself: look past it even when it is not bound.
            if (nKind == 0) continue;
            return;
        }
        IClassInfo* pInfo = QueryAs<IClassInfo>(pCandidate.Get());
        if (!pInfo || CompareNarrowStrings(pInfo->GetClassName(), -1, "WinNTServiceApplication", -1) != 0) {
            rOut = std::move(pCandidate);
            return;
        }
    }
}

bool CWinNTServiceApplication::HasServiceArgument(IWinCommandLine* pCommandLine) {
    if (!pCommandLine) return false;
    TRef<IWideString> pMarker;
    MakeWideString(pMarker, u"--service");
    const int32_t nCount = pCommandLine->GetCount();
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IWideString> pArgument;
        pCommandLine->GetArgument(pArgument.Receive(), i);
        if (pArgument && pMarker && pArgument->Equals(pMarker.Get())) return true;
    }
    return false;
}

void CWinNTServiceApplication::BuildServiceCommandLine(TRef<IWideString>& rOut, IWinCommandLine* pCommandLine) {
    MakeCommandLine(rOut, pCommandLine, nullptr);
}

void CWinNTServiceApplication::BuildInstallCommandLine(TRef<IWideString>& rOut, IWinCommandLine* pCommandLine,
                                                       std::vector<std::u16string>& rNotes) {
    MakeCommandLine(rOut, pCommandLine, &rNotes);
}

void CWinNTServiceApplication::MakeServiceDisplayName(TRef<IWideString>& rOut, IWideString* pName) {
    rOut = nullptr;
    if (!pName) return;
    TRef<IWideString> pLower;
    ToLowerWideString(pLower, pName->m_pChars, pName->m_nLength);
    static constexpr char16_t kProduct[] = u"quenfold";
    const int32_t nProduct = int32_t(sizeof(kProduct) / sizeof(kProduct[0])) - 1;
    if (pLower && (FindInWideString(pLower->m_pChars, pLower->m_nLength, kProduct, 0, nProduct) >= 0 ||
                   FindInWideString(kProduct, nProduct, pLower->m_pChars, 0, pLower->m_nLength) >= 0)) {
        rOut = TRef<IWideString>(pName);
        return;
    }
    ConcatWideChars(rOut, u"Quenfold ", -1, pName->m_pChars, pName->m_nLength);
}

int32_t CWinNTServiceApplication::RunAsService() {
    LogMessage(u"Run as service");
    MakeWideString(m_pServiceName, u"OrlimService");
    const int32_t nDispatch = CServiceDispatcher::Run(&ServiceMainThunk, this);
    LogMessage(u"Finish service");
    // Started with the marker from a console, the dispatcher refuses at once: nothing ran.
    return nDispatch < 0 ? EExitCode_NothingToRun : EExitCode_Ok;
}

void CWinNTServiceApplication::ServiceMain() {
    (void)CServiceDispatcher::RegisterControlHandler(&ServiceControlThunk, this);
    (void)SetServiceStatusTo(EServiceState_Running);
    LogMessage(u"Application code started");
    if (m_pApplication) (void)m_pApplication->Run(m_pApplicationCommandLine.Get());
    LogMessage(u"Application code finished");
    m_pApplication = nullptr;
    LogMessage(u"Application deleted");
    TRef<ISimpleThreadOnThread> pWaiter;
    {
        CAutoLock lock(ObjectLock());
        pWaiter = std::move(m_pStopWaiter);
    }
    pWaiter = nullptr;  // ends the waiter's loop and waits for its thread, outside the lock
    (void)SetServiceStatusTo(EServiceState_Stopped);
}

bool CWinNTServiceApplication::SetServiceStatusTo(int32_t nState) {
    return CServiceDispatcher::SetStatus(nState) == XRES_OK;
}

void CWinNTServiceApplication::ServiceCtrlHandler(int32_t nControl) {
    if (nControl != EServiceControl_Stop && nControl != EServiceControl_Shutdown) return;
    LogMessage(u"ServiceCtrlHandler - STOP");
    (void)SetServiceStatusTo(EServiceState_StopPending);
    TRef<ISimpleThreadOnThread> pWaiter;
    {
        CAutoLock lock(ObjectLock());
        if (!EnsureInstance(m_pStopWaiter)) return;
        pWaiter = m_pStopWaiter;
    }
    // A second stop request finds the waiter running: Start then only renews its callback.
    (void)pWaiter->Start(this, "Service Stop Waiter");
}

int32_t CWinNTServiceApplication::CallSimpleThread(ISimpleThreadOnThread* /*pThread*/, int32_t nCode) {
    if (nCode == ESimpleThreadCall_First) {
        (void)m_StopTimer.Restart();
        TRef<ICloseNotifier> pNotifier;
        if (CreateInstanceById(pNotifier)) (void)pNotifier->NotifyClose();
        return 0;
    }
    if (nCode != ESimpleThreadCall_Next) return 0;
    if (!m_StopTimer.IsElapsed(kStopLimit, false)) return 0;
    static constexpr char16_t kFrozen[] = u"Application freezed during stop. Force terminating.";
    LogMessage(kFrozen);
    TRef<IXMLLog> pEvents;
    if (CreateInstanceById(pEvents)) {
        TRef<IWideString> pText;
        MakeWideString(pText, kFrozen);
        (void)pEvents->AddMessage(std::move(pText), 2, nullptr, false, nullptr);
        (void)pEvents->Save();
    }
    (void)SetServiceStatusTo(EServiceState_Stopped);
    // The service's own output (its log) names what still ran, main log or not.
    WriteForcedEndLine("The service did not stop in time: the process ends by force");
    TerminateCurrentProcess(EExitCode_Forced);
}

void CWinNTServiceApplication::LogMessage(const char16_t* szText) {
    TRef<IMPLogger> pLog;
    if (!CreateInstanceById(pLog) || pLog->IsQuiet()) return;
    TRef<IWideString> pText;
    MakeWideString(pText, szText);
    if (pText) (void)pLog->WriteLine(pText.Get());
}

void RegisterWinNTServiceApplicationClass() noexcept {
    BindRegisteredClass(IID_Application, 0, &ConstructClass<CWinNTServiceApplication>);
}

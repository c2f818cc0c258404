// ServerApplication.cpp: the server application's start-up, main loop, ping thread and shutdown.
#include "agent/ServerApplication.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "agent/AgentText.h"
#include "agent/CommandPaths.h"
#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/TextStreams.h"
#include "files/ArchiveInstaller.h"
#include "files/IFileSystem.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/NativePath.h"
#include "files/SafeFileWriter.h"
#include "files/SettingsStoreHealth.h"
#include "files/TempFS.h"
#include "http/HttpServer.h"
#include "http/IHttpAdmin.h"
#include "http/IHttpServer.h"
#include "http/IVirtualConsole.h"
#include "http/ServerBodySpill.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IEvent.h"
#include "kernel/IOrlimSystemInfoUtils.h"
#include "kernel/ISimpleThreadMonitor.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/StopClock.h"
#include "net/IOrlimDeadHostsCache.h"
#include "net/ISocketStreamStatic.h"
#include "platform/OpenFileLimit.h"
#include "system/IOrlimCallStack.h"
#include "system/IProcessSystemQueue.h"

namespace {

// The memory kept back for the out-of-memory path (2 MB).
constexpr int32_t kMemoryReserveBytes = 0x200000;
// The XML event log keeps 48 hours and at most 100000 events; its own byte budget
// (kXMLLogMaxBytes) bounds what they hold, so a flood of large commands cannot grow it past that.
constexpr Time100ns kLogMaxAge = 1728000000000;
constexpr int32_t kLogMaxEvents = 100000;
// A failed listening attempt is retried after 9 s.
constexpr int32_t kListenRetryMs = 9000;
// The ping thread steps every 4 s.
constexpr int32_t kPingStepMs = 4000;
// Whether an argument asks for the usage text ("--help").
bool AsksForUsage(IWinCommandLine* pCommandLine) {
    const int32_t nCount = pCommandLine ? pCommandLine->GetCount() : 0;
    for (int32_t i = 1; i < nCount; ++i) {
        CWideStringRef sArgument;
        pCommandLine->GetArgument(sArgument.Receive(), i);
        if (sArgument && CompareWideStrings(sArgument.Chars(), sArgument.Length(), u"--help", 6) == 0) return true;
    }
    return false;
}

// What an agent killed before it could clean up left behind, removed at the next start: the
// temporaries of its settings writes (in the settings store), and in the temporary folder its
// commands folder, its "temp://" folder and the files of request bodies it was receiving. Only what
// a process that no longer runs owned goes: another agent may share either folder, and one in
// another PID namespace still holds the locks of its own.
void RemoveLeftoversOfKilledAgents(IFileSystem* pFileSystem, const CWideStringRef& sSettings) {
    std::string sFolder;
    const std::u16string_view sText(sSettings.Chars(), size_t(sSettings.Length()));
    if (!sSettings.IsEmpty() && sText.find(u"://") == std::u16string_view::npos && ToSystemPath(sSettings.Get(), sFolder))
        (void)CSafeFileWriter::RemoveOrphanTemporaries(sFolder);
    CWideStringRef sTemp;
    if (IUserFolders* pUser = pFileSystem ? pFileSystem->UserFolders() : nullptr) pUser->GetTempFolder(sTemp.Receive());
    std::string sTempFolder;
    if (!sTemp.IsEmpty() && ToSystemPath(sTemp.Get(), sTempFolder)) {
        RemoveOrphanFolders(sTempFolder, commandpaths::kCommandsFolderKind);
        RemoveOrphanFolders(sTempFolder, kTempFolderKind);
        // The admin server spills bodies into the temporary folder (SetSpilledFields).
        RemoveOrphanFiles(sTempFolder, kSpillFileKind);
    }
}

}  // namespace

CServerApplication::CServerApplication(const char16_t* szModuleName) noexcept : m_szModuleName(szModuleName) {
    const std::u16string sBase = u"/" + std::u16string(szModuleName);
    m_Paths.sProgram = sBase + u"/program";
    m_Paths.sProgramGet = sBase + u"/programget";
    m_Paths.sStatistics = sBase + u"/statistics";
    // The trim period counts from construction: the first trim comes 150 s after start at soonest.
    m_TrimTimer.Restart();
    if (CreateInstanceById(m_pMemoryReserve)) {
        if (m_pMemoryReserve->SetSize(kMemoryReserveBytes) < 0) m_pMemoryReserve.Reset();
    }
}

CServerApplication::~CServerApplication() = default;

IObject* CServerApplication::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Object:
        case IID_Application:
            return Iface<IApplication>();
        case IID_HttpPageProvider:
            return Iface<IHttpPageProvider>();
        case IID_ProblemReporter:
            return Iface<IProblemReporter>();
        case IID_OutOfMemoryHandler:
            return Iface<IOutOfMemoryHandler>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CServerApplication::Run(IWideString* pCommandLine) {
    InitFramework(pCommandLine);

    // The program name alone asks for the usage, and so does "--help" (nothing else is read then);
    // the components are still made and released.
    int32_t nResult = XRES_OK;
    if (!m_pCommandLine || m_pCommandLine->GetCount() <= 1 || AsksForUsage(m_pCommandLine.Get())) {
        PrintUsage();
        nResult = -1;
    } else {
        (void)ParseOptions(m_pCommandLine.Get());
    }
    if (m_bStop.load()) {
        nResult = -1;
    } else {
        CreateComponents();
        if (nResult >= 0) {
            nResult = LoadSettings(m_pCommandLine.Get());
        }
        RemoveLeftoversOfKilledAgents(m_pFileSystem.Get(), SettingsLocation());
        DeleteInstallerLeftoversAtStart(m_pFileSystem.Get());
    }

    bool bServe = nResult >= 0;
    int32_t nExitCode = 0;
    // Each error is named (two bad arguments are two lines), not only the last.
    const std::vector<std::u16string> errors = StartupErrors();
    if (!errors.empty()) {
        Print(u"\n");
        for (const std::u16string& sError : errors) Print(u"ERROR: %ls\n", sError.c_str());
        // What the errors cost, after the errors themselves: the cause is read first.
        SayProgramNotTaken();
        Print(u"\n");
        // Without an admin URL nobody could ask what went wrong: the agent ends, and its exit code
        // says that the start failed. With one, it serves its pages and reports the errors through
        // the self-analysis page.
        if (AdminUrl().IsEmpty()) {
            bServe = false;
            nExitCode = kExitStartupError;
        } else {
            for (const std::u16string& sError : errors) LogEvent(u"ERROR: " + sError, 2);
        }
    }
    // An admin address that names a host can never be listened on (listeners resolve no names):
    // said once, plainly, and the agent ends with its own exit code, as nothing could answer it.
    if (bServe && !m_bQuit.load()) {
        const CWideStringRef sAdmin = AdminUrl();
        const std::u16string sProblem = ListenAddressProblem(std::u16string(sAdmin.Chars(), size_t(sAdmin.Length())));
        if (!sProblem.empty()) {
            Print(u"\nERROR: %ls\n\n", sProblem.c_str());
            LogEvent(u"ERROR: " + sProblem, 2);
            bServe = false;
            nExitCode = kExitListenAddress;
        }
    }
    if (bServe) {
        PrepareAdminUrl();
        StartServing();
        MainLoop();
    }
    Shutdown();
    return nExitCode;
}

void CServerApplication::SayProgramNotTaken() {
    std::u16string sProblem;
    CWideStringRef sProgramUrl;
    CWideStringRef sNodeUrl;
    {
        CAutoLock lock(ObjectLock());
        sProblem = m_sSettingsProblem;
        sProgramUrl = m_sProgramUrl;
        sNodeUrl = m_sProgramNodeUrl;
    }
    if (sProblem.empty()) return;
    // The program node wins over the program file, as with settings that open.
    const bool bNode = !sNodeUrl.IsEmpty();
    const CWideStringRef& sUrl = bNode ? sNodeUrl : sProgramUrl;
    if (sUrl.IsEmpty()) return;
    const std::u16string sLine = std::u16string(u"ERROR: the program ") + (bNode ? u"node " : u"") +
                                 std::u16string(sUrl.Chars(), size_t(sUrl.Length())) +
                                 u" is not taken: the settings cannot be opened: " + sProblem + u"\r\n";
    Print(u"%ls", sLine.c_str());
    Print(bNode ? u"Program Node: (FAILED) %ls\r\n" : u"Program: (FAILED) %ls\r\n", sUrl.Chars());
}

void CServerApplication::InitFramework(IWideString* pCommandLine) {
    if (!m_pWakeEvent) (void)CreateInstanceById(m_pWakeEvent);
    if (EnsureInstance(m_pExecutor) && m_pWakeEvent) {
        (void)m_pExecutor->SetMainWaker(TRef<ISleepWaker>(m_pWakeEvent.Get()));
    }
    if (EnsureInstance(m_pCloseNotifier)) (void)m_pCloseNotifier->AddListener(this);
    if (CreateInstanceById(m_pCommandLine) && pCommandLine) (void)m_pCommandLine->Parse(pCommandLine->m_pChars);

    // The crash handler restarts the agent with its own arguments and "--sleep=1000", so the new
    // agent waits a second for the old one's ports to close.
    if (CreateInstanceById(m_pRestarter)) {
        (void)m_pRestarter->SetProblemListener(this);
        TRef<IOrlimSmartArray> pExtras;
        TRef<IEnumerator> pEnumerator;
        if (CreateInstanceById(pExtras)) {
            CWideStringRef sSleep(u"--sleep=1000");
            (void)pExtras->Add(sSleep.Get());
            pExtras->GetEnumerator(pEnumerator.Receive());
        }
        (void)m_pRestarter->Enable(m_pCommandLine.Get(), pEnumerator.Detach(), true);
    }

    (void)EnsureInstance(m_pAdmin);

    if (EnsureInstance(m_pVirtualConsole)) (void)m_pVirtualConsole->SetCapacity(300);
    if (EnsureInstance(m_pXmlLog)) {
        (void)m_pXmlLog->SetEnabled(true);
        (void)m_pXmlLog->SetSaveMode(EXMLLogSaveMode_ThreadDelayed);
        (void)m_pXmlLog->LogStarted(m_pCommandLine.Get(), 2);
        (void)m_pXmlLog->SetLimits(kLogMaxAge, kLogMaxEvents);
    }
    (void)CreateInstanceById(m_pSettings);
    (void)EnsureInstance(m_pSystemInfoUtils);
    RegisterFrameworkPages();

    (void)EnsureInstance(m_pFileSystem);
    CreateConsole();
    if (CreateInstanceById(m_pCallStack)) (void)m_pCallStack->SetOutputs(m_pTee.Get(), m_pXmlLog.Get());
    if (g_pServices) (void)g_pServices->SetOutOfMemoryHandler(this);

    (void)CreateInstanceById(m_pPump);
    if (EnsureInstance(m_pDeadHosts)) {
        (void)m_pDeadHosts->SetRetryInterval(0);
        (void)m_pDeadHosts->SetDeadTimeout(0);
    }
}

void CServerApplication::RegisterFrameworkPages() {
    if (!m_pAdmin) return;
    // Providers are asked in registration order; the application's own comes last (StartServing).
    if (m_pExecutor) (void)m_pAdmin->AddPageProvider(QueryAs<IHttpPageProvider>(m_pExecutor.Get()));
    TRef<ISocketStreamStatic> pSockets;
    if (CreateInstanceById(pSockets)) (void)m_pAdmin->AddPageProvider(QueryAs<IHttpPageProvider>(pSockets.Get()));
    if (m_pVirtualConsole) (void)m_pAdmin->AddPageProvider(QueryAs<IHttpPageProvider>(m_pVirtualConsole.Get()));
    if (m_pXmlLog) (void)m_pAdmin->AddPageProvider(m_pXmlLog.Get());
    if (m_pSystemInfoUtils) (void)m_pAdmin->AddPageProvider(m_pSystemInfoUtils.Get());
    TRef<ISimpleThreadMonitor> pMonitor;
    if (CreateInstanceById(pMonitor)) (void)m_pAdmin->AddPageProvider(pMonitor.Get());
}

void CServerApplication::CreateConsole() {
    TRef<IStringToStreamTee> pTee;
    if (!CreateInstanceById(pTee)) return;
    TRef<IDestStream> pStdOut;
    if (m_pFileSystem && m_pFileSystem->ProcessPaths()) m_pFileSystem->ProcessPaths()->GetStdOut(pStdOut.Receive());
    // UTF-8 without a mark on the terminal (code page 0 is the system's, UTF-8 here); the virtual
    // console keeps UTF-8 for its page.
    if (pStdOut) (void)pTee->AddDestination(pStdOut.Get(), 0);
    if (m_pVirtualConsole) {
        (void)pTee->AddDestination(m_pVirtualConsole.Get(), 65001);
        // What the console held before the tee (its mark) becomes its fixed header.
        TRef<IOrlimDataBuffer> pHeld;
        m_pVirtualConsole->GetAll(pHeld.Receive());
        (void)m_pVirtualConsole->SetHeader(pHeld.Get());
        (void)m_pVirtualConsole->Clear();
    }
    SetConsole(pTee.Get());
    if (m_pSystemInfoUtils) {
        CWideStringRef sApp;
        CWideStringRef sSystem;
        m_pSystemInfoUtils->GetAppInfoText(sApp.Receive(), true);
        m_pSystemInfoUtils->GetSystemInfoText(sSystem.Receive(), true);
        Print(u"%ls", sApp.Chars());
        Print(u"%ls", sSystem.Chars());
    }
    int64_t nSoft = 0, nHard = 0;
    if (GetOpenFileLimit(&nSoft, &nHard) == XRES_OK) {
        auto figure = [](int64_t n) { return n < 0 ? std::u16string(u"unlimited") : WideDecimal(n); };
        const std::u16string line = u"Open files: up to " + figure(nSoft) + u" (hard limit " + figure(nHard) + u")\n";
        Print(u"%ls", line.c_str());
    }
    Print(u"============\n");
}

void CServerApplication::SetConsole(IStringToStreamTee* pTee) {
    TRef<IStringToStreamTee> pNew(pTee);
    CAutoLock lock(ObjectLock());
    std::swap(m_pTee, pNew);
}

namespace {

// The content bytes a posted file or backup keeps in memory before it goes to a private temporary
// file: the size of the archives the sending agent's zip cache keeps in memory, so those arrive as
// they always did. QUENFOLD_TEST_SPILL_BYTES sets another (tests move small files past it).
constexpr int64_t kSpillThreshold = 64LL << 20;

int64_t SpillThreshold() {
    const char* pszBytes = std::getenv("QUENFOLD_TEST_SPILL_BYTES");
    if (pszBytes && *pszBytes) {
        char* pEnd = nullptr;
        const long long n = std::strtoll(pszBytes, &pEnd, 10);
        if (pEnd && *pEnd == 0 && n > 0) return int64_t(n);
    }
    return kSpillThreshold;
}

// The posted fields that may be larger than memory should hold: the file of a command (the
// upload command installs it from disk anyway) and the data of a backup (stored on disk).
void SetSpilledFields(IHttpServer* pServer) {
    (void)pServer->AddSpilledField(CWideStringRef(u"/hardware/command").Get(), CWideStringRef(u"file").Get());
    (void)pServer->AddSpilledField(CWideStringRef(u"/backup").Get(), CWideStringRef(u"data").Get());
    (void)pServer->SetSpillOptions(nullptr, SpillThreshold());
}

// The pages of the event log that change state: its clear page (the log lists it with its log
// page; its name ends in "clearlog" whatever prefix the log has).
std::vector<std::u16string> ClearLogPages(IXMLLog* pLog) {
    std::vector<std::u16string> pages;
    TRef<IOrlimSmartArray> pPaths;
    if (pLog) (void)pLog->GetHttpPaths(pPaths.Receive());
    ISmartArrayCount* pItems = pPaths ? static_cast<ISmartArrayCount*>(pPaths.Get()) : nullptr;
    const std::u16string suffix = u"clearlog";
    for (int32_t i = 0; pItems && i < pItems->Count(); ++i) {
        TRef<IObject> pItem;
        pItems->GetAt(pItem.Receive(), i);
        IWideString* pPath = QueryAs<IWideString>(pItem.Get());
        if (!pPath) continue;
        const std::u16string path(pPath->m_pChars, size_t(pPath->m_nLength));
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            pages.push_back(path);
        }
    }
    return pages;
}

}  // namespace

void CServerApplication::StartServing() {
    if (m_pAdmin) {
        m_pAdmin->GetServer(m_pAdminServer.Receive());
        if (m_pAdminServer) {
            PrepareAdminServer(m_pAdminServer.Get());
            SetSpilledFields(m_pAdminServer.Get());
            // The event log's clear page forgets what it hands out, whatever the method: the admin
            // server refuses it from another origin like the upload pages.
            const std::vector<std::u16string> clearPages = ClearLogPages(m_pXmlLog.Get());
            if (!clearPages.empty()) static_cast<CHttpServer*>(m_pAdminServer.Get())->SetStatePages(clearPages);
            // The names the operator lists as this node's, beside the machine's own.
            static_cast<CHttpServer*>(m_pAdminServer.Get())->SetAllowedHosts(AdminHosts());
            (void)m_pAdmin->AddServer(m_pAdminServer.Get());
        }
        (void)m_pAdmin->SetProblemReporter(this);
        (void)m_pAdmin->AddPageProvider(this);
    }
    TRef<ISimpleThreadOnThread> pThread;
    if (CreateInstanceById(pThread)) {
        {
            CAutoLock lock(ObjectLock());
            m_pPingThread = pThread;
        }
        (void)pThread->Start(this, "ApplocationPingThread");
    }
}

namespace {

// The ports a listen list takes, as "TCP port 8080 and UDP ports 8080 and 8081" (the second
// reliable-UDP protocol holds the port after its own as well); empty when it names none.
std::u16string ListenPortsText(const std::u16string& list) {
    std::vector<TRef<IInetURL2>> urls;
    if (ExpandListenURLs(list, &urls, nullptr) < 0) return {};
    std::vector<std::u16string> parts;
    for (const TRef<IInetURL2>& pUrl : urls) {
        TRef<IWideString> pScheme;
        pUrl->GetScheme(pScheme.Receive());
        const std::u16string scheme = pScheme ? std::u16string(pScheme->m_pChars, size_t(pScheme->m_nLength)) : u"";
        const int32_t nPort = pUrl->GetPort() < 0 ? 80 : pUrl->GetPort();
        if (scheme == u"httpn") {
            parts.push_back(u"UDP ports " + WideDecimal(nPort) + u" and " + WideDecimal(nPort + 1));
        } else if (scheme == u"httpu") {
            parts.push_back(u"UDP port " + WideDecimal(nPort));
        } else {
            parts.push_back(u"TCP port " + WideDecimal(nPort));
        }
    }
    std::u16string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += i + 1 == parts.size() ? u" and " : u", ";
        text += parts[i];
    }
    return text;
}

}  // namespace

void CServerApplication::MainLoop() {
    bool bFailureReported = false;
    std::u16string portsSaid;
    while (!m_bStop.load() && !m_bQuit.load()) {
        CWideStringRef sError;
        int32_t nResult = XRES_OK;
        const CWideStringRef sAdmin = AdminUrl();
        if (!sAdmin.IsEmpty() && m_pAdminServer) {
            // Which ports the admin address takes, said once (and again should it change).
            const std::u16string ports = ListenPortsText(std::u16string(sAdmin.Chars(), size_t(sAdmin.Length())));
            if (!ports.empty() && ports != portsSaid) {
                portsSaid = ports;
                const std::u16string line = u"The admin address takes " + ports + u"\n";
                Print(u"%ls", line.c_str());
            }
            nResult = m_pAdminServer->Start(sAdmin.Get(), sError.Receive(), 1, 8, false);
            // Said once the address is held whole (TCP and both UDP ports): a failed attempt says
            // only its error.
            if (nResult >= 0) Print(u"Listening admin: %ls\n", sAdmin.Chars());
        }
        std::vector<SListenerEntry> listeners;
        {
            CAutoLock lock(ObjectLock());
            listeners = m_Listeners;
        }
        // Extra listeners wait until the start-up error is mended: only the admin pages serve then.
        const bool bStartupError = !StartupError().IsEmpty();
        for (const SListenerEntry& entry : listeners) {
            if (nResult < 0 || bStartupError) break;
            if (CHttpServer* pServer = dynamic_cast<CHttpServer*>(entry.pServer.Get())) pServer->SetAllowedHosts(AdminHosts());
            Print(u"Listening %ls: %ls\n", entry.sName.Chars(), entry.sUrl.Chars());
            nResult = entry.pServer->Start(entry.sUrl.Get(), sError.Receive(), entry.nMinThreads, entry.nMaxThreads, false);
        }
        if (nResult < 0 && sError.IsEmpty()) sError.AssignCStr(u"Cannot listen");
        {
            CAutoLock lock(ObjectLock());
            m_sLastListenError = sError;
        }
        if (!sError.IsEmpty()) {
            Print(u"ERROR: %ls\n", sError.Chars());
            LogEvent(u"Warning: " + std::u16string(sError.Chars(), size_t(sError.Length())), 2);
            bFailureReported = true;
        } else if (bFailureReported) {
            Print(u"Listening all ports is OK\n");
            LogEvent(u"Listening all ports is OK", 2);
            bFailureReported = false;
        }

        if (nResult < 0) {
            if (m_pWakeEvent) (void)m_pWakeEvent->Wait(kListenRetryMs);
        } else {
            Print(u"============\n");
            while (!m_bStop.load()) {
                // An item run is followed by the next at once; an empty queue waits for a wake.
                const int32_t nQueue = m_pExecutor ? m_pExecutor->ProcessMainQueue() : 1;
                if (nQueue == 0) continue;
                if (!m_pWakeEvent) break;
                // One step of the message pump; a message dispatched is followed by the next pass
                // at once. The process has no window message queue here (the pump always finds it
                // empty and nothing can post to it), so there is nothing to look at again after a
                // while: the loop sleeps until the executor or a close request sets the wake event.
                if (m_pPump && m_pPump->PumpMessages() == 0) continue;
                (void)m_pWakeEvent->Wait(-1);
            }
        }
        stopclock::Mark("main loop woken");
        for (auto it = listeners.rbegin(); it != listeners.rend(); ++it) (void)it->pServer->Stop();
        stopclock::Mark("listeners stopped");
        if (m_pAdminServer) (void)m_pAdminServer->Stop();
        stopclock::Mark("admin server stopped");
    }
}

void CServerApplication::Shutdown() {
    m_bStop.store(true);
    TRef<ISimpleThreadOnThread> pPing;
    {
        CAutoLock lock(ObjectLock());
        std::swap(pPing, m_pPingThread);
    }
    if (pPing) {
        // Its next step sees the stop flag and ends the thread; the release waits for that.
        (void)pPing->Wake();
        pPing.Reset();
    }
    stopclock::Mark("ping thread ended");
    if (m_pAdmin) {
        (void)m_pAdmin->ClearPageProviders();
        (void)m_pAdmin->SetProblemReporter(nullptr);
    }
    OnStopping();
    stopclock::Mark("components stopping");
    m_pAdminServer.Reset();
    if (m_pCloseNotifier) (void)m_pCloseNotifier->RemoveListener(this);
    if (m_pRestarter) {
        (void)m_pRestarter->Disable();
        (void)m_pRestarter->SetProblemListener(nullptr);
    }
    if (m_pAdmin) (void)m_pAdmin->ClearServers();
    std::vector<SListenerEntry> listeners;
    {
        CAutoLock lock(ObjectLock());
        listeners.swap(m_Listeners);
    }
    listeners.clear();
    if (m_pAdmin) (void)m_pAdmin->ClearClients(true);
    stopclock::Mark("servers and clients released");
    ReleaseComponents();
    m_pAdmin.Reset();
    stopclock::Mark("components released");

    if (m_pCallStack) (void)m_pCallStack->SetOutputs(nullptr, nullptr);
    SayStoreReports();  // before the stop event, which the event log saves at once
    TRef<IXMLLog> pLog;
    {
        CAutoLock lock(ObjectLock());
        std::swap(pLog, m_pXmlLog);
    }
    if (pLog) {
        (void)pLog->SetSaveMode(EXMLLogSaveMode_OnChange);
        (void)pLog->LogStopped(2);
        pLog.Reset();
    }
    stopclock::Mark("event log saved");
    TRef<IXMLSettingsNode> pRoot;
    TRef<IXMLSettingsNode> pProgram;
    TRef<IXMLSettingsNode> pCache;
    {
        CAutoLock lock(ObjectLock());
        std::swap(pRoot, m_pRoot);
        std::swap(pProgram, m_pProgramNode);
        std::swap(pCache, m_pCacheNode);
    }
    if (pRoot) (void)pRoot->Flush();
    pRoot.Reset();
    pProgram.Reset();
    pCache.Reset();
    if (m_pSettings) (void)m_pSettings->Close();
    stopclock::Mark("settings saved");
    SayStoreReports();  // the console only: the event log is gone
    // From here on nothing is freed: threads still running while the process ends may touch what
    // the main thread lets go. Not earlier: the event log's save above builds its whole document
    // (thousands of events after a while), and with nothing freed every block it takes is new
    // memory, which made that save some ten times slower and the stop grow with the log.
    if (g_pServices) (void)g_pServices->DisableFree();

    Print(u"Quit.\n");
    SetConsole(nullptr);
    if (m_pExecutor) (void)m_pExecutor->StopMainQueue();
    if (g_pServices) (void)g_pServices->SetOutOfMemoryHandler(nullptr);
    m_pSettings.Reset();
    m_pCallStack.Reset();
    m_pDeadHosts.Reset();
    m_pPump.Reset();
    m_pVirtualConsole.Reset();
    m_pSystemInfoUtils.Reset();
    m_pFileSystem.Reset();
    m_pRestarter.Reset();
    m_pCloseNotifier.Reset();
    m_pExecutor.Reset();
    stopclock::Mark("framework released");
}

int32_t CServerApplication::OnClose() {
    stopclock::Begin();
    // Memory is still freed until the shutdown has saved the event log and the settings (see
    // Shutdown): saving thousands of events while every block is new costs seconds.
    Print(u"Terminating...\n");
    LogEvent(u"Terminating...", 2);
    // What holds a request's thread ends first, and its answer goes out before the servers stop.
    OnStopRequested();
    stopclock::Mark("running commands ended");
    m_bStop.store(true);
    CAutoLock lock(ObjectLock());
    if (m_pWakeEvent) (void)m_pWakeEvent->Set();
    return XRES_OK;
}

void CServerApplication::OnProblem(IWideString* pText) {
    const CWideStringRef sText(pText);
    Print(u"\n\n*** PROBLEM DETECTED ***\n\nProblem: %ls\n\n", sText.Chars());
    TRef<IXMLLog> pLog = XmlLog();
    if (!pLog) return;
    CWideStringRef sMessage;
    CWideStringRef(u"Problem: ").Concat(sMessage, sText);
    (void)pLog->AddMessage(std::move(sMessage), 3, nullptr, false, nullptr);
    (void)pLog->Save();
}

int32_t CServerApplication::OnOutOfMemory(int32_t /*nSize*/, bool /*bIsRealloc*/) {
    // The reserve gives the crash handler room for its report and the restart.
    m_pMemoryReserve.Reset();
    // The failed allocation has no orderly way back: the crash handler catches the abort, writes
    // its report and starts the agent again.
    std::abort();
}

int32_t CServerApplication::RankEvent(IOrlimXMLTag* pEvent) {
    if (!pEvent) return -1;
    if (pEvent->GetAttributeInt(u"eventlevel") > 1) return -1;
    return RankEventElement(pEvent);
}

int32_t CServerApplication::RankEventElement(IOrlimXMLTag* pElement) {
    CWideStringRef sName;
    pElement->GetName(sName.Receive());
    const std::u16string_view name(sName.Chars(), size_t(sName.Length()));
    return name.substr(0, 5) == u"event" ? 100 : -1;
}

bool CServerApplication::IsTrimDue() {
    CAutoLock lock(ObjectLock());
    return m_TrimTimer.IsElapsed(1500000000, true);  // 150 s
}

int32_t CServerApplication::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    bool bMine = false;
    {
        CAutoLock lock(ObjectLock());
        if (m_bStop.load()) return ESimpleThreadWait_Stop;
        bMine = pThread && pThread == m_pPingThread.Get();
    }
    if (nCode != ESimpleThreadCall_Next) return 0;
    if (bMine) {
        OnPingTick();
        SayStoreReports();
    }
    TRef<IXMLLog> pLog = XmlLog();
    if (!m_bStop.load() && pLog && IsTrimDue()) {
        (void)pLog->TrimByRank(this, 5000);
        (void)pLog->SaveIfDirty();
    }
    return kPingStepMs;
}

int32_t CServerApplication::GetProblem(IWideString** ppText) {
    *ppText = nullptr;
    CWideStringRef sStartup = StartupError();
    if (!sStartup.IsEmpty()) {
        *ppText = sStartup.Detach();
        return -1;
    }
    {
        CAutoLock lock(ObjectLock());
        if (!m_sLastListenError.IsEmpty()) {
            *ppText = CWideStringRef(m_sLastListenError).Detach();
            return -1;
        }
    }
    return GetComponentProblem(ppText);
}

int32_t CServerApplication::AddListener(IWideString* pName, IWideString* pUrl, IHttpServer* pServer,
                                        int32_t nMinThreads, int32_t nMaxThreads, IObject* pHandler) {
    if (!pName || !pName->m_nLength || !pUrl || !pUrl->m_nLength || !pServer) return XRES_OK;
    SListenerEntry entry;
    entry.sName = CWideStringRef(pName);
    entry.sUrl = CWideStringRef(pUrl);
    entry.pServer = TRef<IHttpServer>(pServer);
    if (nMaxThreads > nMinThreads) {
        entry.nMinThreads = nMinThreads;
        entry.nMaxThreads = nMaxThreads;
    } else {
        entry.nMinThreads = 1;
        entry.nMaxThreads = 8;
    }
    (void)pHandler;  // the servers of this program carry their handlers already
    {
        CAutoLock lock(ObjectLock());
        try {
            m_Listeners.push_back(std::move(entry));
        } catch (...) {
            return XRES_FAIL;
        }
    }
    if (m_pAdmin) (void)m_pAdmin->AddServer(pServer);
    OnListenersChanged();
    return XRES_OK;
}

int32_t CServerApplication::RemoveListener(IHttpServer* pServer) {
    std::vector<SListenerEntry> removed;
    {
        CAutoLock lock(ObjectLock());
        for (size_t i = m_Listeners.size(); i-- > 0;) {
            if (m_Listeners[i].pServer.Get() != pServer) continue;
            removed.push_back(std::move(m_Listeners[i]));
            m_Listeners.erase(m_Listeners.begin() + long(i));
        }
    }
    if (m_pAdmin) (void)m_pAdmin->RemoveServer(pServer);
    OnListenersChanged();
    return XRES_OK;
}

std::vector<int32_t> CServerApplication::OwnListenPorts() {
    std::vector<std::u16string> lists;
    {
        CAutoLock lock(ObjectLock());
        if (!m_sAdminUrl.IsEmpty()) lists.emplace_back(m_sAdminUrl.Chars(), size_t(m_sAdminUrl.Length()));
        for (const SListenerEntry& entry : m_Listeners) {
            if (!entry.sUrl.IsEmpty()) lists.emplace_back(entry.sUrl.Chars(), size_t(entry.sUrl.Length()));
        }
    }
    std::vector<int32_t> ports;
    for (const std::u16string& list : lists) {
        std::vector<TRef<IInetURL2>> urls;
        if (ExpandListenURLs(list, &urls, nullptr) < 0) continue;
        for (const TRef<IInetURL2>& pUrl : urls) {
            const int32_t nPort = pUrl->GetPort();
            ports.push_back(nPort < 0 ? 80 : nPort);  // as the server's acceptor reads it
        }
    }
    return ports;
}

void CServerApplication::Print(const char16_t* szFormat, ...) {
    TRef<IStringToStreamTee> pTee;
    {
        CAutoLock lock(ObjectLock());
        pTee = m_pTee;
    }
    if (!pTee) return;
    va_list args;
    va_start(args, szFormat);
    (void)pTee->WriteFormatted(szFormat, args);
    va_end(args);
}

void CServerApplication::LogEvent(const std::u16string& sText, int32_t nLevel) {
    TRef<IXMLLog> pLog = XmlLog();
    if (!pLog) return;
    CWideStringRef s;
    s.Assign(sText.data(), int32_t(sText.size()));
    (void)pLog->AddMessage(std::move(s), nLevel, nullptr, false, nullptr);
}

void CServerApplication::SayStoreReports() {
    for (const std::u16string& sReport : TakeSettingsStoreReports()) {
        Print(u"WARNING: %ls\n", sReport.c_str());
        LogEvent(u"Warning: " + sReport, 2);
    }
}

TRef<IXMLLog> CServerApplication::XmlLog() {
    CAutoLock lock(ObjectLock());
    return m_pXmlLog;
}

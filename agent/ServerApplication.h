// ServerApplication.h: CServerApplication, the base of the node agent's application object: its
// framework services, options, settings and program, the admin listener with its main loop, the
// ping thread, the three base pages and the shutdown order.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "agent/IApplication.h"
#include "core/IStringToStreamTee.h"
#include "files/ICloseNotifier.h"
#include "files/IXMLLog.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpPageProvider.h"
#include "kernel/IProblemReporter.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"
#include "kernel/StringRef.h"
#include "system/IAutoRestarter.h"

class IEvent;
class IHttpAdmin;
class IHttpServer;
class IHttpServerCallbackParams;
class IVirtualConsole;
class IOrlimSystemInfoUtils;
class IFileSystem;
class IXMLSettingsManager;
class IXMLSettingsNode;
class IOrlimDataBuffer;
class IOrlimDeadHostsCache;
class IOrlimCallStack;
class IProcessSystemQueue;
class IWinCommandLine;
class IOrlimSmartArray;
class IOrlimXMLTag;
class IAsynchronizer;

// Exit codes of CServerApplication::Run besides 0 (the process entry's own, 1 to 3, are in
// app/ExitCodes.h).
enum : int32_t {
    // The admin address names a host (or is an IPv6 address): nothing can listen on it.
    kExitListenAddress = 4,
    // A start-up error (an option the agent does not know or that has no value, settings that
    // cannot be opened) ended the agent, as no admin URL was given to report it on.
    kExitStartupError = 5,
};

// The three pages every server application serves, built from "/" + module name.
struct SBasePagePaths {
    std::u16string sProgram;     // + "/program": program upload
    std::u16string sProgramGet;  // + "/programget": the program text
    std::u16string sStatistics;  // + "/statistics": the statistics element
};

// The process runner creates the application (36, kind 1) and calls Run once on the main thread;
// Run returns after the close request and the orderly shutdown. The object is also the page
// provider of the admin server (admin session threads), the problem reporter of its self-analysis
// page, the kernel's out-of-memory handler, the close notifier's listener (the thread of the close
// request), the XML log's ranker and the crash handler's problem listener (the crashing thread).
//
// Locks: the object lock guards the texts (start-up error, last listen error, URLs), the program
// text, the program node and the listener list; it is never held while a component is called,
// except around the program node and text as the pages need. m_csApply serialises program
// applies (an upload on an admin thread against another upload), and is taken before the object
// lock. The stop and quit flags are atomic: the loop reads them after every wait.
class CServerApplication
    : public TLockableObject<IApplication, IHttpPageProvider, IProblemReporter, IOutOfMemoryHandler,
                             TClassInfo<IID_Application, 1, 207>>,
      protected ICloseListener,
      public IXMLLogRanker,
      protected ISimpleThreadCallback,
      protected IProblemListener {
public:
    IObject* QueryInterface(InterfaceId nId) override;

    // IApplication slot 2: start-up, main loop and shutdown; returns 0.
    int32_t Run(IWideString* pCommandLine) override;

    // IHttpPageProvider: the three base pages; every other path restarts the XML-log trim timer
    // and goes to HandleHttpPage. XRES_OK.
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;

    // IProblemReporter: the start-up error, else the last listen error (both -1), else
    // GetComponentProblem.
    int32_t GetProblem(IWideString** ppText) override;

    // IOutOfMemoryHandler: frees the memory reserve and hands the process to the crash handler,
    // which reports and restarts it. Does not return.
    int32_t OnOutOfMemory(int32_t nSize, bool bIsRealloc) override;

    // Adds an extra listener (started after the admin server in every listening attempt). XRES_OK.
    int32_t AddListener(IWideString* pName, IWideString* pUrl, IHttpServer* pServer, int32_t nMinThreads,
                        int32_t nMaxThreads, IObject* pHandler);
    // Removes every listener entry of the server. XRES_OK.
    int32_t RemoveListener(IHttpServer* pServer);

    /// @name Start-up pieces, also driven one by one by the in-process tests
    /// @{
    // Option parsing over arguments 1.. of the command line; errors go to the start-up error text.
    // Always XRES_OK.
    int32_t ParseOptions(IWinCommandLine* pCommandLine);
    // Opens the settings store from the command line, loads the program, lets the application
    // write its services settings into it (ApplyServicesSettings), sets the main log, decides the
    // GlobalID and takes the program text; the result of CheckInstallation, or -1 when the
    // settings cannot be loaded.
    int32_t LoadSettings(IWinCommandLine* pCommandLine);
    // Says on the console that the program of "--program" or "--programNode" is not taken, and why,
    // when the settings could not be opened (nothing could store or run it).
    void SayProgramNotTaken();
    // Replaces the console (tests give a tee of their own). Keeps a reference.
    void SetConsole(IStringToStreamTee* pTee);
    // Copies of the texts and flags the start-up decides.
    // Every start-up error in the order they came, joined by "; " (empty when there is none).
    CWideStringRef StartupError();
    // The same errors one by one.
    std::vector<std::u16string> StartupErrors();
    CWideStringRef AdminUrl();
    // The names of "--httpadmin-hosts" in their order (empty ones left out).
    std::vector<std::u16string> AdminHosts();
    // The ports the admin URL and the registered listeners' URLs listen on (each URL as the server
    // expands it; a URL without a port listens on 80).
    std::vector<int32_t> OwnListenPorts();
    CWideStringRef MainLogTarget();
    CWideStringRef GlobalId();
    CWideStringRef Skin();
    bool IsQuitSet() const noexcept { return m_bQuit.load(); }
    // The program's data element as stored (a reference), or null.
    TRef<IOrlimXMLTag> ProgramData();
    // The XML event log (a reference), or null.
    TRef<IXMLLog> XmlLog();
    // True when the XML log is due for trimming: 150 s (kernel clock) without a page other than the
    // three base pages. Restarts the trim timer when it passes.
    bool IsTrimDue();
    /// @}

    // IXMLLogRanker: -1 (kept) for events above level 1, else RankEventElement.
    int32_t RankEvent(IOrlimXMLTag* pEvent) override;

protected:
    // szModuleName (a literal) names the base pages: "/" + module + "/program", ...
    explicit CServerApplication(const char16_t* szModuleName) noexcept;
    ~CServerApplication() override;

    /// @name The application's operations (the base's behaviour where it has one)
    /// @{
    const char16_t* GetModuleName() const noexcept { return m_szModuleName; }
    virtual void PrintUsage() = 0;
    // XRES_OK when the option is the application's own, else -1.
    virtual int32_t ParseOption(IWideString* pName, IWideString* pValue) = 0;
    virtual void CreateComponents() = 0;
    virtual int32_t CheckInstallation() = 0;
    // Writes what the application's options add to the program, after the program is loaded and
    // before it is applied; the result of saving the settings.
    virtual int32_t ApplyServicesSettings() { return XRES_OK; }
    virtual void OnStopping() {}
    // Called by OnClose, on the thread of the close request, before the stop flag is set: ends what
    // holds a request's thread for long (a command's sleep or wait), so that the servers stop in
    // their usual time; it may wait a moment for the requests it ended to be answered.
    virtual void OnStopRequested() {}
    virtual void ReleaseComponents() = 0;
    virtual void OnPingTick() {}
    // Answers the pages other than the three base pages; *ppBody stays null for a path that is not
    // the application's.
    virtual void HandleHttpPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) { *ppBody = nullptr; }
    virtual void ApplyProgramNode() = 0;
    virtual void OnProgramApplied() {}
    // After a program is applied: why the parts of it that listen do not listen yet, one message
    // each (empty when everything listens). May wait a moment for what was just started.
    virtual std::vector<std::u16string> GetListenFailures() { return {}; }
    // Before a new program is stored: why it cannot run as it is (its data element given), one
    // message each; empty when nothing is wrong with it. A program refused so is neither stored
    // nor applied.
    virtual std::vector<std::u16string> WhyProgramRefused(IOrlimXMLTag* pData) {
        (void)pData;
        return {};
    }
    // A new element whose children are the application's statistics; null for none.
    virtual void GetStatisticsXml(IOrlimXMLTag** ppOut) = 0;
    virtual int32_t GetComponentProblem(IWideString** ppText) {
        *ppText = nullptr;
        return XRES_OK;
    }
    // 100 for an element whose name begins with "event", else -1 (kept for good).
    virtual int32_t RankEventElement(IOrlimXMLTag* pElement);
    // Called with the admin server before it is registered (borrowed).
    virtual void PrepareAdminServer(IHttpServer* pServer) {}
    // Turns the admin URL into the address the admin server listens on, whatever the settings'
    // state (called before the first listen and whenever a program is applied).
    virtual void PrepareAdminUrl() {}
    // Called after AddListener and RemoveListener changed the listeners (OwnListenPorts).
    virtual void OnListenersChanged() {}
    /// @}

    /// @name Helpers for the application class
    /// @{
    // Writes the formatted text ("%ls" for char16_t texts) to the console tee.
    void Print(const char16_t* szFormat, ...);
    // Adds a message to the XML event log at nLevel (-1: none).
    void LogEvent(const std::u16string& sText, int32_t nLevel);
    // Says what the settings stores reported since the last call (SettingsStoreHealth.h): one
    // console line "WARNING: ..." and one event "Warning: ..." at level 2 each. Called on threads
    // that hold no store lock (the event log's save goes into the store).
    void SayStoreReports();
    // Makes the program text from the program's data element (UTF-16 little-endian XML).
    void TakeProgramText();
    // Adds the program's "whitelist" addresses (attributes named "ip...") to the dead-hosts cache.
    void ApplyWhiteList();
    // Replaces the admin URL (under the object lock).
    void SetAdminUrl(const CWideStringRef& sUrl);
    // The settings root, the "Program" node and the settings store's location as given (references).
    TRef<IXMLSettingsNode> SettingsRoot();
    TRef<IXMLSettingsNode> ProgramNode();
    CWideStringRef SettingsLocation();
    /// @}

    // Framework objects the application class uses as well. Written by Run before the components
    // exist and released after they are gone, so the application reads them without a lock.
    TRef<IHttpAdmin> m_pAdmin;
    TRef<IXMLLog> m_pXmlLog;
    TRef<IFileSystem> m_pFileSystem;
    TRef<IOrlimSystemInfoUtils> m_pSystemInfoUtils;
    TRef<IStringToStreamTee> m_pTee;

private:
    // ICloseListener: the close request (any thread): logs, ends running commands, sets the stop
    // flag. Freeing stops only late in the shutdown (Shutdown).
    int32_t OnClose() override;
    // ISimpleThreadCallback: the ping thread's step.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    // IProblemListener: a crash report.
    void OnProblem(IWideString* pText) override;

    void InitFramework(IWideString* pCommandLine);
    void RegisterFrameworkPages();
    void CreateConsole();
    void LoadProgram(IWinCommandLine* pCommandLine);
    void ApplyProgramAttributes();
    void SetMainLog();
    void DecideGlobalId();
    void StartServing();
    void MainLoop();
    void Shutdown();
    // Adds a start-up error: each one is kept and reported, not only the last.
    void SetStartupError(const std::u16string& sText);
    // Sets the process's priority by name and says how it went on the console. The priority
    // component writes its line into the main log; a line it wrote while the main log had no output
    // yet is kept for SetMainLog, which writes it after the log's opening lines.
    void ApplyPriority(IWideString* pName);
    // Stores the program read from "--program" in the "Program" node before it runs. False with
    // the reason, and the node's program as it was, when the store cannot keep it (too deep for
    // its index, the disk refuses the write).
    bool StoreStartProgram(IXMLSettingsNode* pProgram, IOrlimXMLTag* pData, std::u16string& rWhy);
    // Why a node could not be written: its volume is full, or the write failed (nResult).
    static std::u16string WhyNotStored(IXMLSettingsNode* pNode, int32_t nResult);
    // "/hardware/program": 200 when the posted package was stored and applied (empty, or naming
    // the forwards that do not listen yet and why); 400 (and nothing changed) when the field is
    // missing or the package holds no readable program; 503, 507 when it cannot be staged or
    // stored.
    void AnswerProgramUpload(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    void AnswerProgramGet(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    void AnswerStatistics(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    TRef<IOrlimXMLTag> ProgramDataLocked();

    struct SListenerEntry {
        CWideStringRef sName;
        CWideStringRef sUrl;
        TRef<IHttpServer> pServer;
        int32_t nMinThreads = 1;
        int32_t nMaxThreads = 8;
    };

    const char16_t* const m_szModuleName;
    CCriticalSection m_csApply;  // serialises program applies; taken before the object lock
    TRef<IEvent> m_pWakeEvent;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bQuit{false};
    TRef<IAsynchronizer> m_pExecutor;
    TRef<ICloseNotifier> m_pCloseNotifier;
    TRef<IWinCommandLine> m_pCommandLine;
    TRef<IAutoRestarter> m_pRestarter;
    TRef<IProcessSystemQueue> m_pPump;
    std::vector<std::u16string> m_StartupErrors;  // object lock
    // The main log's lines of the priorities set before it had an output (ApplyPriority), for
    // SetMainLog.
    std::vector<std::u16string> m_EarlyMainLogLines;  // object lock
    CWideStringRef m_sLastListenError;  // object lock
    CWideStringRef m_sProgramUrl;       // object lock (the four URLs)
    CWideStringRef m_sProgramNodeUrl;
    CWideStringRef m_sMainLogTarget;
    CWideStringRef m_sAdminUrl;
    // "--httpadmin-hosts": names the admin server (and every registered listener) answers as this
    // node's, beside the machine's own names and its addresses.
    std::vector<std::u16string> m_AdminHosts;  // object lock
    SBasePagePaths m_Paths;             // fixed once Run built them
    TRef<IVirtualConsole> m_pVirtualConsole;
    TRef<IXMLSettingsManager> m_pSettings;
    CWideStringRef m_sSettingsLocation;
    std::u16string m_sSettingsProblem;      // object lock; why the settings could not be opened
    TRef<IXMLSettingsNode> m_pRoot;         // object lock (the three nodes)
    TRef<IXMLSettingsNode> m_pProgramNode;
    TRef<IXMLSettingsNode> m_pCacheNode;
    TRef<IOrlimDataBuffer> m_pProgramText;  // object lock
    CWideStringRef m_sGlobalId;             // object lock
    CPeriodTimer m_TrimTimer;               // object lock
    CWideStringRef m_sSkin;                 // object lock
    TRef<IOrlimDataBuffer> m_pMemoryReserve;
    TRef<IOrlimCallStack> m_pCallStack;
    TRef<IOrlimDeadHostsCache> m_pDeadHosts;
    TRef<ISimpleThreadOnThread> m_pPingThread;
    TRef<IHttpServer> m_pAdminServer;
    std::vector<SListenerEntry> m_Listeners;  // object lock
};

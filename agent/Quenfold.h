// Quenfold.h: CQuenfold, the node agent's application class (36, kind 1, "Quenfold"): its
// components, the "--natBalancer" forward, the program nodes, the installation record with the
// backup thinning, the heartbeat and the statistics.
#pragma once
#include <memory>
#include <string>

#include "agent/AgentForwarder.h"
#include "agent/DownloadLimiter.h"
#include "agent/Monitors.h"
#include "agent/XmlCommands.h"
#include "agent/ZIPCache.h"
#include "agent/ServerApplication.h"

class IDShowHelper;
class IWinNTServiceUtils;
class IFileExecuter;
class IShutdown;
class IHttpClient;
class IInetURL2;
class IOrlimDataBuffer;
class IOrlimSmartArray;

// Built by the class factory, run by the process runner (see CServerApplication for the threads
// and locks). The components are made once per Run by CreateComponents, configured from the
// program at start-up and after every upload, stopped by OnStopping and released by
// ReleaseComponents. Program applies come from the main thread at start-up and from an admin
// thread after an upload; the base class serialises them.
//
// The application's pages besides the base pages are answered by HandleHttpPage from the table in
// QuenfoldPages.cpp: one row per path, naming its handler.
class CQuenfold : public CServerApplication {
public:
    CQuenfold() noexcept;
    ~CQuenfold() override;

    // The agent's own version, recorded in the settings root's "version".
    static constexpr const char16_t* kVersion = u"3.1.1655";

    /// @name Read by the in-process tests
    /// @{
    CWideStringRef BackupFolder();
    bool KeepsBackups();
    CWideStringRef BalancerOption();
    /// @}

    // Deletes the backup files that the thinning rule gives up when today is nToday (a day number):
    // every file of the folder whose smaller recorded time (creation, last write) is a positive
    // Unix time. Files whose times cannot be read stay. Returns the number deleted.
    int32_t ThinBackups(const std::u16string& folder, int64_t nToday);

    // Stores a backup named name (already checked by IsSafeBackupName) into the backup folder: a
    // part ("....part") under a date-time prefix shared by the parts of one backup, joined with
    // the others when it completes them; after a completed backup the older ones are deleted,
    // oldest first, while the disk is short of free space. XRES_OK; XRES_FAIL without a backup
    // folder or file services; the part store's failure when it cannot be stored (XRES_TOOLARGE:
    // no room beside the volume's margin); nothing of a backup not stored stays. *pReason (when
    // given): why it was not stored, in words (empty when stored).
    int32_t StoreBackup(const std::u16string& name, IOrlimDataBuffer* pData, std::u16string* pReason = nullptr);

    // IHttpPageProvider: the application's listed pages, "/software" and "/dshow/captures".
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;

protected:
    void PrintUsage() override;
    int32_t ParseOption(IWideString* pName, IWideString* pValue) override;
    void CreateComponents() override;
    int32_t CheckInstallation() override;
    int32_t ApplyServicesSettings() override;
    void OnStopping() override;
    void OnStopRequested() override;
    void OnListenersChanged() override;
    void ReleaseComponents() override;
    void OnPingTick() override;
    void HandleHttpPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    void ApplyProgramNode() override;
    void PrepareAdminUrl() override;
    std::vector<std::u16string> GetListenFailures() override;
    std::vector<std::u16string> WhyProgramRefused(IOrlimXMLTag* pData) override;
    void GetStatisticsXml(IOrlimXMLTag** ppOut) override;
    int32_t GetComponentProblem(IWideString** ppText) override;

private:
    // One row of the application's page table.
    struct SPage {
        const char16_t* szPath;
        void (CQuenfold::*pfnHandle)(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    };
    static const SPage kPages[];
    // "/hardware/", "/hardware/command" and "/hardware/getfile": the XML commands' pages.
    void AnswerCommandPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    // "/backup": argument "name", posted field "data"; an empty answer (400 for a refused name).
    void AnswerBackupPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    // "/software": the service utilities' process statistics, UTF-8 XML.
    void AnswerSoftwarePage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    // "/dshow/captures": a "dshowcaptures" element with a "capturer" per video capture device.
    void AnswerCapturesPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    // Hands the service utilities the sibling products' executables beside ours, with their builds.
    void SetSiblingServices();
    static const size_t kPageCount;

    // Adds the NAT-client forward of "--natBalancer" to the program's data element: the first
    // "forward" whose "nat-client" is "true" (appended when there is none) gets its attributes and
    // a "balancer" child with the URL, unless a "balancer" child with that URL is there already.
    void AddBalancerForward(IOrlimXMLTag* pData, const CWideStringRef& sUrl);
    // Stops the monitors of the previous program (waiting for their threads) and starts one per
    // "clear" and "monitorNetwork" element of pData.
    void ApplyMonitors(IOrlimXMLTag* pData);
    // Stops every monitor.
    void ReleaseMonitors();

    TRef<IDShowHelper> m_pDShow;
    TRef<IWinNTServiceUtils> m_pServiceUtils;
    TRef<IFileExecuter> m_pExecuter;
    TRef<IShutdown> m_pShutdown;
    TRef<IHttpClient> m_pHttpClient;
    TRef<IInetURL2> m_pUrlParser;
    CWideStringRef m_sBackupFolder;     // object lock
    CCriticalSection m_csBackup;        // one backup store at a time; taken before the object lock
    std::atomic<bool> m_b64Bit{false};
    std::atomic<bool> m_bKeepBackups{false};
    CPeriodTimer m_AliveTimer;          // ping thread only; never started, so the first tick writes
    std::unique_ptr<CAgentForwarder> m_pForwarder;
    CWideStringRef m_sBalancerOption;   // object lock
    std::atomic<int64_t> m_nUploadCounter{0};
    TRef<CZIPCache> m_pZipCache;                // single-file archives of copyfiles; "/fileCache"
    TRef<CDownloadLimiter> m_pDownloadLimiter;  // at most 3 downloads at a time
    TRef<CXmlCommands> m_pCommands;             // the XML commands and their pages
    std::vector<TRef<CDiskMonitor>> m_DiskMonitors;        // object lock; one per "clear"
    std::vector<TRef<CNetworkMonitor>> m_NetworkMonitors;  // object lock; one per "monitorNetwork"
};

// Quenfold.cpp: the node agent's components, services settings, program nodes, installation
// record and backup thinning, heartbeat and statistics.
#include "agent/Quenfold.h"

#include <algorithm>

#include "agent/AgentText.h"
#include "agent/ProductNames.h"
#include "http/IHttpAdmin.h"
#include "core/IOrlimSmartArray.h"
#include "core/IEnumerator.h"
#include "core/IInetURL.h"
#include "core/IOrlimXMLTag.h"
#include "files/FileInfo.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "files/IXMLSettingsNode.h"
#include "files/SettingsStoreHealth.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpClient.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/ISystemInfo.h"
#include "kernel/IWinNTServiceUtils.h"
#include "system/IDShowHelper.h"
#include "system/IFileExecuter.h"
#include "system/IShutdown.h"

namespace {

// The heartbeat "alive" goes to the event log every 60 s.
constexpr Time100ns kAlivePeriod = 600000000;

void SetAttributeOf(IOrlimXMLTag* pTag, const char16_t* szName, const CWideStringRef& sValue) {
    if (pTag && pTag->AttributeWriter()) (void)pTag->AttributeWriter()->SetAttribute(CWideStringRef(szName).Get(), sValue.Get());
}

// The child elements of pTag, in document order.
template <class F>
void ForEachChildTag(IOrlimXMLTag* pTag, F&& fn) {
    TRef<IEnumerator> pChildren;
    if (pTag) pTag->GetChildTagEnumerator(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        IObject* pItem = nullptr;  // borrowed: the enumerator's snapshot keeps it
        pChildren->GetCurrent(&pItem);
        TRef<IOrlimXMLTag> pChild = QueryRef<IOrlimXMLTag>(pItem);
        if (!pChild) continue;
        CWideStringRef sName;
        pChild->GetName(sName.Receive());
        if (!fn(pChild.Get(), Chars(sName))) break;
    }
}

TRef<IOrlimXMLTag> NewElement(const char16_t* szName) {
    TRef<IOrlimXMLTag> p;
    if (CreateInstanceById(p)) (void)p->SetName(CWideStringRef(szName).Get());
    return p;
}

}  // namespace

CQuenfold::CQuenfold() noexcept : CServerApplication(u"hardware") {}

CQuenfold::~CQuenfold() { ReleaseMonitors(); }

void CQuenfold::PrintUsage() {
    // Every option the agent reads, then the service commands of the service runner.
    Print(u"\nUsage: Quenfold.exe --httpadmin=http://ip:port\n        [--settings=<url>]\n"
          u"        [--priority=idle|belownormal|normal|abovenormal|high|realtime]\n"
          u"        [--httpadmin-hosts=<name>,<name>...]\n"
          u"        [--clearsettings]\n"
          u"        [--program=<file>]\n"
          u"        [--programNode=<url>]\n"
          u"        [--main-log=<file>]\n"
          u"        [--sleep=<ms>]\n"
          u"        [--quit=true]\n"
          u"        [--natBalancer=<url>]\n"
          u"        [--help]\n"
          u"   or: Quenfold.exe --service:install|--service:uninstall|--service:start|--service:stop|"
          u"--service:restart|--service:kill\n"
          u"        [--service:name=<name>] [--service:autostart=true|false]\n");
}

int32_t CQuenfold::ParseOption(IWideString* pName, IWideString* pValue) {
    const CWideStringRef sName(pName);
    if (Chars(sName) != u"--natBalancer") return -1;
    CAutoLock lock(ObjectLock());
    m_sBalancerOption = CWideStringRef(pValue);
    return XRES_OK;
}

void CQuenfold::CreateComponents() {
    // The zip file cache answers "/fileCache" among the framework's pages.
    m_pZipCache = TRef<CZIPCache>(new (std::nothrow) CZIPCache());
    if (m_pZipCache) {
        m_pZipCache->StartCleanUp();
        if (m_pAdmin) (void)m_pAdmin->AddPageProvider(m_pZipCache.Get());
    }
    m_nUploadCounter.store(0);
    (void)CreateInstanceById(m_pDShow);
    (void)CreateInstanceById(m_pServiceUtils);
    m_bKeepBackups.store(false);
    (void)CreateInstanceById(m_pExecuter);
    (void)CreateInstanceById(m_pShutdown);
    if (CreateInstanceById(m_pHttpClient)) {
        (void)m_pHttpClient->SetCryptoMode(0);
        (void)m_pHttpClient->SetTimeouts(9000, 20000);
    }
    // The URL parser is the implementation named "InetURL" of 107, asked for its 158 interface.
    if (g_pServices) {
        IClassInfo* pInfo = nullptr;
        g_pServices->CreateInstanceByName(&pInfo, IID_InetURL, "InetURL", 0);
        TRef<IClassInfo> pClass = TRef<IClassInfo>::Adopt(pInfo);
        m_pUrlParser = QueryRef<IInetURL2>(pClass.Get());
    }
    SetSiblingServices();
    m_pDownloadLimiter = TRef<CDownloadLimiter>(new (std::nothrow) CDownloadLimiter(3));
    {
        TRef<CXmlCommands> pCommands(new (std::nothrow) CXmlCommands());
        CAutoLock lock(ObjectLock());  // a close request may look for them (OnStopRequested)
        m_pCommands = pCommands;
    }
    if (m_pCommands) {
        SCommandComponents components;
        components.pServiceUtils = m_pServiceUtils;
        components.pExecuter = m_pExecuter;
        components.pShutdown = m_pShutdown;
        components.pFileSystem = m_pFileSystem;
        components.pHttpClient = m_pHttpClient;
        components.pUrl = m_pUrlParser;
        components.pLog = m_pXmlLog;
        components.pConsole = TRef<ITextWriter>(m_pTee.Get());
        components.pZipCache = m_pZipCache;
        components.pDownloadLimiter = m_pDownloadLimiter;
        SCommandFolders folders;  // the executable and temporary folders come from the file system
        CWideStringRef sCommon;
        if (m_pFileSystem && m_pFileSystem->ApplicationFolders()) {
            m_pFileSystem->ApplicationFolders()->GetCommonAppDataFolder(sCommon.Receive());
        }
        folders.sCommonDataFolder = Chars(sCommon);
        folders.b64Bit = m_b64Bit.load();
        m_pCommands->Configure(std::move(components), std::move(folders));
    }
    m_pForwarder = CAgentForwarder::Create(m_pXmlLog.Get());
}

void CQuenfold::SetSiblingServices() {
    if (!m_pServiceUtils || !m_pFileSystem || !m_pFileSystem->ProcessPaths()) return;
    CWideStringRef sFolder;
    m_pFileSystem->ProcessPaths()->GetExecutableFolder(sFolder.Receive());
    TRef<IOrlimSmartArray> pList;
    if (!CreateInstanceById(pList)) return;
    for (const char16_t* szName : productnames::kSiblingExecutables) (void)pList->Add(Text(Chars(sFolder) + szName).Get());
    for (const char16_t* szName : productnames::kSiblingExecutables) {
        const std::u16string sBase = Chars(sFolder) + std::u16string(szName).substr(0, std::u16string(szName).size() - 4);
        for (const char16_t* szVariant : productnames::kBuildVariants) (void)pList->Add(Text(sBase + szVariant).Get());
    }
    TRef<IEnumerator> pEntries;
    pList->GetEnumerator(pEntries.Receive());
    (void)m_pServiceUtils->SetServiceList(pEntries.Detach());  // takes the enumerator's reference
}

int32_t CQuenfold::ApplyServicesSettings() {
    TRef<IXMLSettingsNode> pRoot = SettingsRoot();
    if (!pRoot) return XRES_FAIL;
    TRef<IXMLSettingsNode> pServices;
    pRoot->GetChild(pServices.Receive(), CWideStringRef(u"Services").Get(), true);
    const CWideStringRef sBalancer = BalancerOption();
    TRef<IXMLSettingsNode> pProgram = ProgramNode();
    if (!sBalancer.IsEmpty() && pProgram) {
        TRef<IOrlimXMLTag> pData = ProgramData();
        if (!pData) pData = NewElement(u"data");
        if (pData) {
            AddBalancerForward(pData.Get(), sBalancer);
            // Set again so that the node counts as changed and is written.
            (void)pProgram->SetDataElement(pData.Get());
        }
    }
    return pRoot->Flush();
}

void CQuenfold::AddBalancerForward(IOrlimXMLTag* pData, const CWideStringRef& sUrl) {
    TRef<IOrlimXMLTag> pForward;
    ForEachChildTag(pData, [&](IOrlimXMLTag* pChild, const std::u16string& name) {
        if (name != u"forward" || Chars(AttributeOf(pChild, u"nat-client")) != u"true") return true;
        pForward = TRef<IOrlimXMLTag>(pChild);
        return false;
    });
    if (!pForward) {
        pForward = NewElement(u"forward");
        if (!pForward || pData->Add(pForward.Get()) < 0) return;
    }
    const CWideStringRef sTrue(u"true");
    SetAttributeOf(pForward.Get(), u"nat-client", sTrue);
    SetAttributeOf(pForward.Get(), u"UDPN", sTrue);
    SetAttributeOf(pForward.Get(), u"programmable", sTrue);
    SetAttributeOf(pForward.Get(), u"comment", CWideStringRef(u"NAT-Client programmable"));
    SetAttributeOf(pForward.Get(), u"nat-entry-mode", CWideStringRef(u"balancers"));
    // Every start passes the option again: a balancer already listed is not listed twice, so the
    // stored program does not grow by one child per restart.
    bool bListed = false;
    ForEachChildTag(pForward.Get(), [&](IOrlimXMLTag* pChild, const std::u16string& name) {
        bListed = name == u"balancer" && AttributeOf(pChild, u"url").Compare(sUrl.Get()) == 0;
        return !bListed;
    });
    if (bListed) return;
    TRef<IOrlimXMLTag> pBalancer = NewElement(u"balancer");
    if (!pBalancer) return;
    SetAttributeOf(pBalancer.Get(), u"url", sUrl);
    (void)pForward->Add(pBalancer.Get());
}

void CQuenfold::PrepareAdminUrl() {
    // The admin server listens on TCP and on the second reliable-UDP protocol, on the same port:
    // also when the settings cannot be opened, so that a platform server that reaches its nodes
    // over that protocol still learns why from the self-analysis page.
    const CWideStringRef sAdmin = AdminUrl();
    if (StartsWith(sAdmin, u"http://")) SetAdminUrl(Text(u"httpn://" + Chars(sAdmin).substr(7)));
}

void CQuenfold::ApplyProgramNode() {
    PrepareAdminUrl();

    TRef<IOrlimXMLTag> pData = ProgramData();
    bool bKeep = false;
    ForEachChildTag(pData.Get(), [&](IOrlimXMLTag* pChild, const std::u16string& name) {
        if (name == u"backup") bKeep = Chars(AttributeOf(pChild, u"keepBackups")) == u"true";
        return true;
    });
    m_bKeepBackups.store(bKeep);
    // The forwards learn the agent's own listeners before they accept anything.
    OnListenersChanged();
    if (m_pForwarder) (void)m_pForwarder->ApplySettings(pData.Get());
    ApplyMonitors(pData.Get());
}

std::vector<std::u16string> CQuenfold::GetListenFailures() {
    // A listen ends within milliseconds of the apply; a forward that has neither listened nor
    // failed after this long is named as not listening yet.
    constexpr int32_t kListenSettleMs = 3000;
    return m_pForwarder ? m_pForwarder->GetListenFailures(kListenSettleMs) : std::vector<std::u16string>();
}

std::vector<std::u16string> CQuenfold::WhyProgramRefused(IOrlimXMLTag* pData) {
    // A forward whose target leads back to its own listener would connect to itself without end.
    return CAgentForwarder::FindLoops(pData);
}

void CQuenfold::OnListenersChanged() {
    if (m_pForwarder) m_pForwarder->SetOwnListenPorts(OwnListenPorts());
}

void CQuenfold::ApplyMonitors(IOrlimXMLTag* pData) {
    ReleaseMonitors();
    std::vector<TRef<CDiskMonitor>> disks;
    std::vector<TRef<CNetworkMonitor>> networks;
    ForEachChildTag(pData, [&](IOrlimXMLTag* pChild, const std::u16string& name) {
        if (name == u"clear") {
            TRef<CDiskMonitor> pMonitor(new (std::nothrow) CDiskMonitor());
            if (pMonitor) {
                pMonitor->Configure(pChild);
                disks.push_back(std::move(pMonitor));
            }
        } else if (name == u"monitorNetwork") {
            TRef<CNetworkMonitor> pMonitor(new (std::nothrow) CNetworkMonitor(m_pXmlLog.Get()));
            if (pMonitor) {
                pMonitor->Configure(pChild);
                networks.push_back(std::move(pMonitor));
            }
        }
        return true;
    });
    CAutoLock lock(ObjectLock());
    m_DiskMonitors.swap(disks);
    m_NetworkMonitors.swap(networks);
}

void CQuenfold::ReleaseMonitors() {
    std::vector<TRef<CDiskMonitor>> disks;
    std::vector<TRef<CNetworkMonitor>> networks;
    {
        CAutoLock lock(ObjectLock());
        disks.swap(m_DiskMonitors);
        networks.swap(m_NetworkMonitors);
    }
    // Released outside the lock: each release waits for its monitor's thread to stop, which may
    // take as long as a ping or an action in progress.
    disks.clear();
    networks.clear();
}

int32_t CQuenfold::CheckInstallation() {
    TRef<ISystemDateTime> pDateTime;
    const int64_t nToday = CreateInstanceById(pDateTime) ? DayOfUnixMs(pDateTime->GetUnixTimeMs(nullptr)) : 0;

    TRef<IXMLSettingsNode> pRoot = SettingsRoot();
    CWideStringRef sLocation;
    if (pRoot) pRoot->GetPath(sLocation.Receive());
    const CWideStringRef sBackup = Text(BackupFolderBeside(Chars(sLocation)));
    {
        CAutoLock lock(ObjectLock());
        m_sBackupFolder = sBackup;
    }

    CWideStringRef sStored;
    if (pRoot) pRoot->GetString(sStored.Receive(), CWideStringRef(u"version"), CWideStringRef());
    if (pRoot && Chars(sStored) != kVersion) {
        const std::u16string from = sStored.IsEmpty() ? u"installed" : u"updated from " + Chars(sStored) + u" to";
        LogEvent(u"Version " + from + u" " + kVersion, 2);
        (void)pRoot->SetString(CWideStringRef(u"version"), CWideStringRef(kVersion));
        (void)pRoot->Flush();  // a failed save logs the change again at the next start
    }

    TRef<ISystemInfo> pInfo;
    m_b64Bit.store(CreateInstanceById(pInfo) && pInfo->GetArchitectureCode() == 2);
    if (m_pCommands) m_pCommands->Set64Bit(m_b64Bit.load());

    ApplyProgramNode();
    if (!m_bKeepBackups.load() && !sBackup.IsEmpty() && nToday > 0) (void)ThinBackups(Chars(sBackup), nToday);

    TRef<IOrlimFileOps> pFileOps;
    if (!sBackup.IsEmpty() && CreateInstanceById(pFileOps)) (void)pFileOps->RegisterPartFolder(sBackup.Get(), false);
    return XRES_OK;
}

int32_t CQuenfold::ThinBackups(const std::u16string& folder, int64_t nToday) {
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem) || !pFileSystem->Lister() || !pFileSystem->FileInformation()) return 0;
    TRef<ISystemDateTime> pDateTime;
    if (!CreateInstanceById(pDateTime)) return 0;
    TRef<IDirectoryEnumerator> pList;
    pFileSystem->Lister()->List(pList.Receive(), Text(folder).Get(), nullptr);
    int32_t nDeleted = 0;
    while (pList && pList->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pList->GetCurrent(pEntry.Receive());
        if (!pEntry || pEntry->IsFolder()) continue;
        CWideStringRef sPath;  // the folder's text and the file's name
        pEntry->GetName(sPath.Receive());
        FileInfo info{};
        if (pFileSystem->FileInformation()->GetFileInfo(sPath.Get(), &info) < 0) continue;
        const int64_t nCreated = pDateTime->GetUnixTimeMs(&info.tmCreation);
        const int64_t nWritten = pDateTime->GetUnixTimeMs(&info.tmLastWrite);
        // A time the file system does not record reads as 0 or less and leaves the other to decide.
        const int64_t nTime = nCreated <= 0 ? nWritten : nWritten <= 0 ? nCreated : std::min(nCreated, nWritten);
        if (nTime <= 0 || !IsBackupThinnedOut(nToday, DayOfUnixMs(nTime))) continue;
        if (pFileSystem->Manager() && pFileSystem->Manager()->Delete(sPath.Get()) >= 0) ++nDeleted;
    }
    return nDeleted;
}

void CQuenfold::OnStopping() {
    if (m_pHttpClient) (void)m_pHttpClient->Freeze();
    if (m_pDownloadLimiter) m_pDownloadLimiter->Close();  // no download waits for a place any longer
    if (m_pForwarder) m_pForwarder->Stop();
}

void CQuenfold::OnStopRequested() {
    TRef<CXmlCommands> pCommands;
    {
        CAutoLock lock(ObjectLock());
        pCommands = m_pCommands;
    }
    if (pCommands) pCommands->EndWaits();
}

void CQuenfold::ReleaseComponents() {
    ReleaseMonitors();
    {
        // A close request may look for the commands meanwhile (OnStopRequested).
        TRef<CXmlCommands> pCommands;
        {
            CAutoLock lock(ObjectLock());
            std::swap(pCommands, m_pCommands);
        }
    }
    m_pDownloadLimiter.Reset();
    if (m_pZipCache) m_pZipCache->StopCleanUp();
    m_pZipCache.Reset();
    m_pForwarder.reset();
    m_pUrlParser.Reset();
    m_pHttpClient.Reset();
    m_pShutdown.Reset();
    m_pExecuter.Reset();
    m_pServiceUtils.Reset();
    m_pDShow.Reset();
}

void CQuenfold::OnPingTick() {
    if (m_AliveTimer.IsElapsed(kAlivePeriod, true)) LogEvent(u"alive", 1);
}

void CQuenfold::GetStatisticsXml(IOrlimXMLTag** ppOut) {
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pStatistics;
    if (!CreateInstanceById(pStatistics)) return;
    TRef<IOrlimXMLTag> pForwarder;
    if (m_pForwarder) m_pForwarder->GetStatistics(pForwarder.Receive());
    if (pForwarder) (void)pStatistics->Add(pForwarder.Get());
    *ppOut = pStatistics.Detach();
}

int32_t CQuenfold::GetComponentProblem(IWideString** ppText) {
    *ppText = nullptr;
    TRef<IWideString> pForwarder;
    const int32_t nForwarder = m_pForwarder ? m_pForwarder->GetProblem(pForwarder.Receive()) : XRES_OK;
    if (nForwarder < 0) {
        *ppText = pForwarder.Detach();
        return nForwarder;
    }
    // The settings store: a save that keeps failing is a problem (not ok: what the node is told
    // and what it logs is not kept), named with what fails and why; a file set aside because it
    // could not be read is a warning.
    std::u16string sStore;
    bool bFailing = false;
    const bool bStore = DescribeSettingsStoreProblem(sStore, bFailing);
    if (bStore && bFailing) {
        *ppText = CWideStringRef(sStore.c_str()).Detach();
        return XRES_FAIL;
    }
    if (nForwarder != XRES_OK || pForwarder || !bStore) {
        *ppText = pForwarder.Detach();
        return nForwarder;
    }
    *ppText = CWideStringRef(sStore.c_str()).Detach();
    return XRES_OK;
}

CWideStringRef CQuenfold::BackupFolder() {
    CAutoLock lock(ObjectLock());
    return m_sBackupFolder;
}

bool CQuenfold::KeepsBackups() { return m_bKeepBackups.load(); }

CWideStringRef CQuenfold::BalancerOption() {
    CAutoLock lock(ObjectLock());
    return m_sBalancerOption;
}

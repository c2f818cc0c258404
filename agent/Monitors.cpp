// Monitors.cpp: CDiskMonitor and CNetworkMonitor.
#include "agent/Monitors.h"

#include <new>

#include "agent/AgentText.h"
#include "core/IEnumerator.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "files/IAutoFileNamerAndDeleter.h"
#include "files/IFileSystem.h"
#include "files/IXMLLog.h"
#include "net/IIcmpEcho.h"
#include "platform/CriticalSection.h"
#include "system/IFileExecuter.h"

namespace {

// The 60-s period of the disk monitor, 100-ns units.
constexpr Time100ns kDiskPeriod = 600000000;
constexpr int64_t kUnitsPerSecond = 10000000;

// The attribute as a signed 64-bit number; nMissing when it is missing, 0 when it is no number.
int64_t Int64Of(IOrlimXMLTag* pTag, const char16_t* szName, int64_t nMissing) {
    const CWideStringRef sValue = AttributeOf(pTag, szName);
    if (!sValue) return nMissing;
    int32_t nStatus = 0;
    const int64_t n = ParseInt64(Chars(sValue).c_str(), &nStatus);
    return nStatus < 0 ? 0 : n;
}

// The child elements in document order with their names.
template <class F>
void ForEachChild(IOrlimXMLTag* pTag, F&& fn) {
    TRef<IEnumerator> pChildren;
    if (pTag) pTag->GetChildTagEnumerator(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        IOrlimXMLTag* pChild = QueryAs<IOrlimXMLTag>(pChildren->Current());  // borrowed from the snapshot
        if (!pChild) continue;
        CWideStringRef sName;
        pChild->GetName(sName.Receive());
        fn(pChild, Chars(sName));
    }
}

// Starts a thread object running pCallback; null when none can be made.
TRef<ISimpleThreadOnThread> StartThread(ISimpleThreadCallback* pCallback, const char* szName) {
    TRef<ISimpleThreadOnThread> pThread;
    if (!CreateInstanceById(pThread)) return {};
    (void)pThread->Start(pCallback, szName);
    return pThread;
}

Time100ns Now() { return g_pServices ? g_pServices->GetTime() : 0; }

}  // namespace

// ---- disk monitor -------------------------------------------------------------------------------

CDiskMonitor::CDiskMonitor(IAutoFileNamerAndDeleter* pDeleter, bool bStartThread) noexcept
    : m_bStartThread(bStartThread), m_pDeleter(pDeleter) {
    if (!m_pDeleter) (void)CreateInstanceById(m_pDeleter);
    m_tPeriod.Restart();
}

CDiskMonitor::~CDiskMonitor() {
    // The thread goes first: its release waits for the step in progress, which uses the deleter.
    TRef<ISimpleThreadOnThread> pThread;
    {
        CAutoLock lock(ObjectLock());
        pThread = std::move(m_pThread);
    }
    pThread.Reset();
}

IObject* CDiskMonitor::QueryInterface(InterfaceId nId) {
    return nId == IID_Object || nId == IID_CountedObject ? static_cast<IObject*>(this) : nullptr;
}

void CDiskMonitor::Configure(IOrlimXMLTag* pClear) {
    if (!pClear) return;
    const CWideStringRef sPath = AttributeOf(pClear, u"path");
    const int64_t nMaxAge = Int64Of(pClear, u"time", 0);
    const int64_t nMinFree = Int64Of(pClear, u"disk", 0);
    bool bStart = false;
    {
        CAutoLock lock(ObjectLock());
        m_sPath = sPath;
        m_nMaxAge = nMaxAge;
        m_nMinFree = nMinFree;
        bStart = m_bStartThread && !m_pThread;
    }
    if (!bStart) return;
    TRef<ISimpleThreadOnThread> pThread = StartThread(this, "Disk Monitoring");
    CAutoLock lock(ObjectLock());
    m_pThread = std::move(pThread);
}

int32_t CDiskMonitor::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return -1;
    CWideStringRef sPath;
    int64_t nMaxAge = 0;
    int64_t nMinFree = 0;
    {
        CAutoLock lock(ObjectLock());
        m_nSteps.fetch_add(1);
        if (!m_sPath || (m_nMaxAge <= 0 && m_nMinFree <= 0) || !m_tPeriod.IsElapsed(kDiskPeriod, true)) return 0;
        sPath = m_sPath;
        nMaxAge = m_nMaxAge;
        nMinFree = m_nMinFree;
    }
    // A failed deleting is the deleter's business: the next try comes a minute later.
    if (m_pDeleter) (void)m_pDeleter->DeleteOldestRecursive(sPath.Get(), nMaxAge, nMinFree);
    return 0;
}

// ---- network monitor ----------------------------------------------------------------------------

CNetworkMonitor::CNetworkMonitor(IXMLLog* pLog, SNetworkMonitorParts parts) noexcept
    : m_pXMLLog(pLog),
      m_pExecuter(std::move(parts.pExecuter)),
      m_pIcmp(std::move(parts.pIcmp)),
      m_sWorkingFolder(std::move(parts.sWorkingFolder)),
      m_bStartThread(parts.bStartThread) {
    if (!m_pIcmp) (void)CreateInstanceById(m_pIcmp);
    if (!m_pExecuter) (void)CreateInstanceById(m_pExecuter);
    if (m_sWorkingFolder.empty()) {
        TRef<IFileSystem> pFileSystem;
        CWideStringRef sFolder;
        if (CreateInstanceById(pFileSystem) && pFileSystem->ProcessPaths()) pFileSystem->ProcessPaths()->GetExecutableFolder(sFolder.Receive());
        m_sWorkingFolder = Chars(sFolder);
    }
    // Both timers stay unset until Configure.
}

CNetworkMonitor::~CNetworkMonitor() {
    // A check in progress pings no further server and a series starts no further action, so the
    // release below waits at most for one ping or one action.
    m_bStopping.store(true);
    TRef<ISimpleThreadOnThread> pThread;
    {
        CAutoLock lock(ObjectLock());
        m_Servers.clear();
        m_Actions.clear();
        pThread = std::move(m_pThread);
    }
    pThread.Reset();
}

IObject* CNetworkMonitor::QueryInterface(InterfaceId nId) {
    return nId == IID_Object || nId == IID_CountedObject ? static_cast<IObject*>(this) : nullptr;
}

void CNetworkMonitor::Configure(IOrlimXMLTag* pMonitor) {
    if (!pMonitor) return;
    std::vector<std::u16string> servers, actions;
    ForEachChild(pMonitor, [&](IOrlimXMLTag* pChild, const std::u16string& name) {
        if (name == u"server") servers.push_back(Chars(AttributeOf(pChild, u"name")));
        if (name == u"action") actions.push_back(Chars(AttributeOf(pChild, u"cmd")));
    });
    // Whole seconds in 32 bits; a missing value is -1: never check, or act at every failed check.
    const int64_t nInterval = int64_t(int32_t(Int64Of(pMonitor, u"interval", -1))) * kUnitsPerSecond;
    const int64_t nTimeout = int64_t(int32_t(Int64Of(pMonitor, u"timeout", -1))) * kUnitsPerSecond;
    bool bStart = false;
    {
        CAutoLock lock(ObjectLock());
        m_Servers.swap(servers);
        m_Actions.swap(actions);
        m_nInterval = nInterval;
        m_nTimeout = nTimeout;
        m_tCheck.Restart();
        m_tFailure.Restart();
        bStart = m_bStartThread && !m_pThread;
    }
    if (!bStart) return;
    TRef<ISimpleThreadOnThread> pThread = StartThread(this, "Network Monitoring");
    CAutoLock lock(ObjectLock());
    m_pThread = std::move(pThread);
}

int32_t CNetworkMonitor::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return -1;
    {
        CAutoLock lock(ObjectLock());
        m_nSteps.fetch_add(1);
        if (m_nInterval <= 0 || !m_tCheck.IsElapsed(m_nInterval, true)) return 0;
    }
    int32_t nResult = 0;
    const bool bOk = Check(&nResult);
    bool bWasOk = true;
    bool bActNow = false;
    {
        CAutoLock lock(ObjectLock());
        bWasOk = m_bLastOk;
        m_bLastOk = bOk;
        if (bOk) {
            m_tFailure.Restart();
        } else {
            bActNow = m_tFailure.IsElapsed(m_nTimeout, true);
        }
    }
    if (bOk) {
        if (!bWasOk) Log(u"Network OK", 3);
        return nResult;
    }
    Log(u"Network not found", 1);
    if (bActNow) {
        Log(u"Network FAILED", 3);
        RunActions();
        // The next series comes a whole timeout after this one ended.
        CAutoLock lock(ObjectLock());
        m_tFailure.Restart();
    }
    return nResult;
}

bool CNetworkMonitor::Check(int32_t* pnResult) {
    for (int nPass = 0; nPass < 3; ++nPass) {
        for (size_t i = 0;; ++i) {
            std::u16string host;
            {
                // The list may be replaced by Configure between two pings.
                CAutoLock lock(ObjectLock());
                if (i >= m_Servers.size() || m_bStopping.load()) break;
                host = m_Servers[i];
            }
            if (Ping(host)) return true;
            *pnResult = 1000;
        }
    }
    return false;
}

bool CNetworkMonitor::Ping(const std::u16string& host) {
    if (!m_pIcmp || host.empty()) return false;
    IcmpEchoRecord record;
    record.host = Text(host);
    record.timeoutMs = kPingTimeoutMs;
    const int32_t nResult = m_pIcmp->Echo(&record);
    if (nResult == XRES_NOTAPPLICABLE && !m_bNoIcmpLogged.exchange(true)) {
        // Without an ICMP socket (no ping group, no raw-socket right) every check fails; say why once.
        Log(u"Network Monitoring: no ICMP socket may be opened here, so every ping fails", 2);
    }
    return nResult == XRES_OK && record.replied;
}

void CNetworkMonitor::RunActions() {
    const CWideStringRef sFolder = Text(m_sWorkingFolder);
    for (size_t i = 0;; ++i) {
        std::u16string line;
        {
            CAutoLock lock(ObjectLock());
            if (i >= m_Actions.size() || m_bStopping.load()) break;
            line = m_Actions[i];
        }
        Log(u"Executing... " + line, 1);
        const Time100ns tStart = Now();
        const int32_t nResult = m_pExecuter ? m_pExecuter->Execute(Text(line).Get(), sFolder.Get(), kActionWaitSeconds) : XRES_FAIL;
        const std::u16string outcome = nResult >= 0 ? u"ok" : nResult == XRES_TIMEOUT ? u"timeout" : u"fail";
        Log(u"Executed " + outcome + u", time: " + WideDecimal((Now() - tStart) / 10000) + u"ms", 1);
    }
}

void CNetworkMonitor::Log(const std::u16string& text, int32_t nLevel) {
    if (!m_pXMLLog) return;
    TRef<IWideString> pText = Text(text);
    (void)m_pXMLLog->AddMessage(std::move(pText), nLevel, nullptr, false, nullptr);
}

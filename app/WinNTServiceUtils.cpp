// WinNTServiceUtils.cpp: install, remove, start, stop and list services through the stand-in.
#include "app/WinNTServiceUtils.h"

#include <algorithm>
#include <mutex>

#include "app/ProcessOutput.h"
#include "core/IEnumerator.h"
#include "core/IOrlimToStringConverter.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStringToStream.h"
#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/PeriodTimer.h"
#include "kernel/StringRef.h"
#include "platform/CriticalSection.h"

namespace {

constexpr char16_t kServiceArgument[] = u"--service";
// Failure actions recorded at install: one restart after 15 s, failures counted over 60 days.
constexpr int32_t kRestartDelayMs = 15000;
constexpr int64_t kFailureResetPeriodS = 5184000;
// How long a stopping service may take before its process is ended (100-ns units of kernel time).
constexpr Time100ns kStopWait = 350000000;
constexpr int32_t kStopPollMs = 300;

std::mutex g_mxSupervisor;
std::string g_sSupervisorProgram;  // guarded by g_mxSupervisor; "" = the running executable

std::string SupervisorProgram() {
    std::lock_guard<std::mutex> lock(g_mxSupervisor);
    return g_sSupervisorProgram.empty() ? CurrentExecutablePath() : g_sSupervisorProgram;
}

std::string NameOf(IWideString* pName) { return pName ? WideToUtf8(pName->m_pChars, pName->m_nLength) : ""; }

bool IsAll(IWideString* pName) {
    return pName && CompareWideStrings(pName->m_pChars, pName->m_nLength, u"all", -1) == 0;
}

void Progress(ITextWriter* pProgress, const char16_t* szText) {
    if (pProgress) (void)pProgress->WriteText(szText, -1);
}

}  // namespace

CWinNTServiceUtils::CWinNTServiceUtils() noexcept {
    TRef<IWideString> pProgram;
    GetProgramPath(pProgram);
    try {
        if (pProgram) m_Programs.push_back(NameOf(pProgram.Get()));
    } catch (...) {
        // Without the entry no service counts as our own; "all" then selects nothing.
    }
}

IObject* CWinNTServiceUtils::QueryInterface(InterfaceId nId) {
    if (nId == IID_WinNTServiceUtils || nId == IID_Object) return Iface<IWinNTServiceUtils>();
    return ClassInfoFor(nId);
}

bool CWinNTServiceUtils::GetServiceMode() {
    CAutoLock lock(ObjectLock());
    return m_bServiceMode;
}

int32_t CWinNTServiceUtils::SetServiceMode(bool bService) {
    CAutoLock lock(ObjectLock());
    m_bServiceMode = bService;
    return XRES_OK;
}

bool CWinNTServiceUtils::CommandRunsProgram(const std::string& sCommandLine, const std::vector<std::string>& programs) {
    const bool bQuoted = !sCommandLine.empty() && sCommandLine[0] == '"';
    const size_t nAt = bQuoted ? 1 : 0;
    for (const std::string& sProgram : programs) {
        if (sProgram.empty() || sCommandLine.size() < nAt + sProgram.size()) continue;
        if (sCommandLine.compare(nAt, sProgram.size(), sProgram) != 0) continue;
        // The whole program path must match: "/opt/q/quenfold" is not "/opt/q/quenfold-old".
        const size_t nAfter = nAt + sProgram.size();
        if (nAfter == sCommandLine.size()) return true;
        const char c = sCommandLine[nAfter];
        if (bQuoted ? c == '"' : (c == ' ' || c == '\t')) return true;
    }
    return false;
}

void CWinNTServiceUtils::SetSupervisorProgram(const std::string& sProgram) {
    std::lock_guard<std::mutex> lock(g_mxSupervisor);
    g_sSupervisorProgram = sProgram;
}

std::vector<std::string> CWinNTServiceUtils::OwnServices() {
    std::vector<std::string> own;
    try {
        std::vector<std::string> programs;
        {
            CAutoLock lock(ObjectLock());
            programs = m_Programs;
        }
        std::vector<std::string> names;
        (void)m_Manager.Store().List(names);
        for (const std::string& sName : names) {
            SServiceConfig config;
            if (m_Manager.Store().ReadConfig(sName, config) == XRES_OK && CommandRunsProgram(config.sCommandLine, programs))
                own.push_back(sName);
        }
    } catch (...) {
        own.clear();
    }
    return own;
}

template <class F>
int32_t CWinNTServiceUtils::ForNamed(IWideString* pName, F fnOne) {
    if (!pName) return XRES_INVALIDARG;
    if (!IsAll(pName)) return fnOne(pName);
    int32_t nResult = XRES_OK;
    for (const std::string& sName : OwnServices()) {
        TRef<IWideString> pOne;
        Utf8ToWide(pOne, sName);
        const int32_t r = pOne ? fnOne(pOne.Get()) : XRES_FAIL;
        // The first failure is the result: a later success must not hide it.
        if (r != XRES_OK && nResult == XRES_OK) nResult = r;
    }
    return nResult;
}

void CWinNTServiceUtils::GetOwnServiceName(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IWideString> pResult;
    const int32_t nSelf = CurrentProcessId();
    try {
        std::vector<std::string> names;
        (void)m_Manager.Store().List(names);
        for (const std::string& sName : names) {
            int32_t nState = 0;
            SProcessIdentity process;
            if (m_Manager.QueryState(sName, &nState, &process) == XRES_OK && process.nPid == nSelf) {
                Utf8ToWide(pResult, sName);
                break;
            }
        }
    } catch (...) {
        pResult = nullptr;
    }
    if (!pResult) MakeEmptyWideString(pResult);
    *ppOut = pResult.Detach();
}

int32_t CWinNTServiceUtils::Install(IWideString* pName, IWideString* pDisplayName, IWideString* pCommandLine,
                                   bool bAutostart) {
    if (!pName || !pCommandLine) return XRES_INVALIDARG;
    try {
        SServiceConfig config;
        config.sName = NameOf(pName);
        config.sDisplayName = NameOf(pDisplayName);
        config.sCommandLine = NameOf(pCommandLine) + " " + WideToUtf8(kServiceArgument, -1);
        config.nStartType = bAutostart ? EServiceStart_Auto : EServiceStart_Demand;
        config.nResetPeriodS = kFailureResetPeriodS;
        config.nRestartDelayMs = kRestartDelayMs;
        const int32_t r = m_Manager.Store().Create(config);
        return r == XRES_EXISTS ? XRES_EXISTS : (r < 0 ? XRES_FAIL : XRES_OK);
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CWinNTServiceUtils::Uninstall(IWideString* pName) {
    return ForNamed(pName, [this](IWideString* pOne) { return UninstallOne(pOne); });
}

void CWinNTServiceUtils::GetServiceArgument(IWideString** ppOut) {
    if (!ppOut) return;
    TRef<IWideString> p;
    MakeWideString(p, kServiceArgument);
    *ppOut = p.Detach();
}

int32_t CWinNTServiceUtils::Start(IWideString* pName) {
    return ForNamed(pName, [this](IWideString* pOne) { return StartOne(pOne); });
}

int32_t CWinNTServiceUtils::Stop(IWideString* pName, ITextWriter* pProgress) {
    return ForNamed(pName, [this, pProgress](IWideString* pOne) { return KillOne(pOne, pProgress); });
}

int32_t CWinNTServiceUtils::QueryStopped(IWideString* pName) {
    if (!pName) return XRES_INVALIDARG;
    try {
        int32_t nState = EServiceState_Stopped;
        const int32_t r = m_Manager.QueryState(NameOf(pName), &nState, nullptr);
        if (r == XRES_NOTFOUND) return XRES_NOTFOUND;
        if (r < 0) return 1;
        return nState == EServiceState_Running ? 0 : 1;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CWinNTServiceUtils::SetServiceList(IEnumerator* pEntries) {
    // The enumerator's reference is ours now and goes when this returns.
    TRef<IEnumerator> pOwned = TRef<IEnumerator>::Adopt(pEntries);
    std::vector<std::string> programs;
    try {
        if (pOwned) {
            (void)pOwned->Reset();
            while (pOwned->MoveNext()) {
                IObject* pItem = nullptr;
                pOwned->GetCurrent(&pItem);
                // Paths on this system are case-sensitive: entries are kept as given.
                if (IWideString* pText = QueryAs<IWideString>(pItem)) programs.push_back(NameOf(pText));
            }
        }
    } catch (...) {
        return XRES_FAIL;
    }
    CAutoLock lock(ObjectLock());
    m_Programs.swap(programs);
    return XRES_OK;
}

namespace {

TRef<IOrlimXMLTag> NewElement(const char16_t* szName) {
    TRef<IOrlimXMLTag> p;
    TRef<IWideString> pName;
    MakeWideString(pName, szName);
    if (CreateInstanceById(p) && pName) (void)p->SetName(pName.Get());
    return p;
}

void SetAttributeText(IOrlimXMLTag* pElement, const char16_t* szName, IWideString* pValue) {
    TRef<IWideString> pName;
    MakeWideString(pName, szName);
    if (pName && pValue) (void)pElement->AttributeWriter()->SetAttribute(pName.Get(), pValue);
}

void SetAttributeNumber(IOrlimXMLTag* pElement, const char16_t* szName, int64_t nValue) {
    TRef<IWideString> pValue;
    Int64ToWideString(pValue, nValue);
    SetAttributeText(pElement, szName, pValue.Get());
}

void SetAttributeFixed8(IOrlimXMLTag* pElement, const char16_t* szName, int32_t nFixed8) {
    TRef<IOrlimToStringConverter> pConverter;
    if (!CreateInstanceById(pConverter)) return;
    TRef<IWideString> pValue;
    pConverter->Fixed8ToText(pValue.Receive(), nFixed8);
    SetAttributeText(pElement, szName, pValue.Get());
}

}  // namespace

void CWinNTServiceUtils::AddServiceStatistics(IOrlimXMLTag* pServices, const std::string& sName, SMeters& meters) {
    TRef<IOrlimXMLTag> pService = NewElement(u"service");
    if (!pService) return;
    SProcessIdentity process;
    int32_t nState = EServiceState_Stopped;
    const bool bQueried = m_Manager.QueryState(sName, &nState, &process) == XRES_OK;
    const bool bRuns = bQueried && nState == EServiceState_Running;
    TRef<IWideString> pText;
    MakeWideString(pText, bRuns ? u"true" : u"false");
    SetAttributeText(pService.Get(), u"run", pText.Get());
    const int64_t tRunTime = ProcessRunTime(process);
    TRef<IOrlimToStringConverter> pConverter;
    if (tRunTime >= 0 && CreateInstanceById(pConverter)) {
        pConverter->TimeToText(pText.Receive(), tRunTime, u"d ", false, true);
        SetAttributeText(pService.Get(), u"runTime", pText.Get());
    }
    Utf8ToWide(pText, sName);
    SetAttributeText(pService.Get(), u"name", pText.Get());

    if (!meters.pCPU) (void)CreateInstanceById(meters.pCPU);
    if (!meters.pMemory) (void)CreateInstanceById(meters.pMemory);
    // A service that does not run has no process to measure: its meters give no samples.
    const int32_t nPid = bRuns ? process.nPid : 0;
    TRef<IOrlimXMLTag> pCPU = NewElement(u"cpu");
    if (pCPU && meters.pCPU && nPid) {
        (void)meters.pCPU->SetProcess(nPid);
        TRef<ICPULoad> pLoad;
        meters.pCPU->GetLoad(pLoad.Receive());
        if (pLoad) {
            SetAttributeFixed8(pCPU.Get(), u"percent", pLoad->GetPercent());
            SetAttributeNumber(pCPU.Get(), u"khz", pLoad->GetKHz());
        }
        meters.pCPU->GetAverageLoad(pLoad.Receive());
        if (pLoad) {
            SetAttributeFixed8(pCPU.Get(), u"percentAvg", pLoad->GetPercent());
            SetAttributeNumber(pCPU.Get(), u"khzAvg", pLoad->GetKHz());
        }
    }
    TRef<IOrlimXMLTag> pMemory = NewElement(u"mem");
    if (pMemory && meters.pMemory && nPid) {
        (void)meters.pMemory->SetProcess(nPid);
        TRef<IProcessMemoryUsage> pUsage;
        meters.pMemory->GetUsage(pUsage.Receive());
        if (pUsage) {
            const int64_t nUsed = std::max(pUsage->GetWorkingSetSize(), pUsage->GetPagefileUsage());
            const int64_t nPeak = std::max(pUsage->GetPeakWorkingSetSize(), pUsage->GetPeakPagefileUsage());
            SetAttributeNumber(pMemory.Get(), u"usedMb", nUsed / 1048576);
            SetAttributeNumber(pMemory.Get(), u"peakMb", nPeak / 1048576);
        }
    }
    if (pCPU) (void)pService->Add(pCPU.Get());
    if (pMemory) (void)pService->Add(pMemory.Get());
    (void)pServices->Add(pService.Get());
}

int32_t CWinNTServiceUtils::GetProcessStatistics(IOrlimXMLTag** ppOut) {
    if (!ppOut) return XRES_INVALIDARG;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pServices = NewElement(u"services");
    if (!pServices) return XRES_FAIL;
    std::map<std::string, SMeters> previous;
    {
        CAutoLock lock(ObjectLock());
        previous.swap(m_MetersCache);
    }
    std::map<std::string, SMeters> current;
    try {
        for (const std::string& sName : OwnServices()) {
            SMeters& meters = current[sName];
            const auto it = previous.find(sName);
            if (it != previous.end()) meters = it->second;
            AddServiceStatistics(pServices.Get(), sName, meters);
        }
    } catch (...) {
        return XRES_FAIL;
    }
    {
        // Services that disappeared since the last request drop out with the old map, which is
        // released after the lock.
        CAutoLock lock(ObjectLock());
        m_MetersCache.swap(current);
    }
    *ppOut = pServices.Detach();
    return XRES_OK;
}

int32_t CWinNTServiceUtils::Reserved13() { return XRES_OK; }

int32_t CWinNTServiceUtils::UninstallOne(IWideString* pName) {
    if (!pName) return XRES_INVALIDARG;
    try {
        const int32_t r = m_Manager.Store().Delete(NameOf(pName));
        return r == XRES_NOTFOUND ? XRES_NOTFOUND : (r < 0 ? XRES_FAIL : XRES_OK);
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CWinNTServiceUtils::StartOne(IWideString* pName) {
    if (!pName) return XRES_INVALIDARG;
    try {
        const int32_t r = m_Manager.Start(NameOf(pName), SupervisorProgram());
        return r == XRES_NOTFOUND ? XRES_NOTFOUND : (r < 0 ? XRES_FAIL : XRES_OK);
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CWinNTServiceUtils::KillOne(IWideString* pName, ITextWriter* pProgress) {
    if (!pName) return XRES_INVALIDARG;
    try {
        const std::string sName = NameOf(pName);
        SProcessIdentity process;
        int32_t nState = EServiceState_Stopped;
        if (m_Manager.QueryState(sName, &nState, &process) == XRES_NOTFOUND) return XRES_NOTFOUND;
        const int32_t nRequest = m_Manager.RequestStop(sName, &nState);
        if (nRequest == XRES_NOTFOUND) return XRES_NOTFOUND;
        if (nRequest < 0 && nState != EServiceState_StopPending) return nState == EServiceState_Stopped ? XRES_OK : 1;
        if (nState == EServiceState_Stopped) return XRES_OK;

        if (g_pServices) g_pServices->Sleep(100);
        CPeriodTimer timer;
        (void)timer.Restart();
        while (!timer.IsElapsed(kStopWait, false)) {
            Progress(pProgress, u".");
            SProcessIdentity now;
            const int32_t r = m_Manager.QueryState(sName, &nState, &now);
            // A status that cannot be read says nothing about the process: keep waiting for it.
            if (r == XRES_OK && nState == EServiceState_Stopped) return XRES_OK;
            if (r == XRES_OK && now.nPid != 0) process = now;
            SleepMs(kStopPollMs);
        }
        if (process.nPid == 0) return 1;
        Progress(pProgress, u"(killprocess)");
        if (KillProcess(process) < 0) return 1;
        // The supervisor reaps the process; wait (bounded) until it is gone for the next caller.
        for (int32_t nWaited = 0; nWaited < 2000 && IsProcessRunning(process); nWaited += 10) SleepMs(10);
        return XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

void RegisterWinNTServiceUtilsClass() noexcept {
    BindRegisteredClass(IID_WinNTServiceUtils, 0, &ConstructClass<CWinNTServiceUtils>);
}

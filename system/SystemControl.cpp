// SystemControl.cpp: the machine-control components.
#include "system/SystemControl.h"

#include <atomic>
#include <string>
#include <vector>

#include "kernel/ClassRegistry.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/ProcessControl.h"
#include "platform/ProcessLaunch.h"
#include "platform/XResult.h"
#include "system/Utf8Text.h"

namespace {

constexpr int32_t kNormalIndex = 2;
constexpr int32_t kMaxAffinityCpu = 31;
// Execute looks at the child this often, and at whether its waits were ended.
constexpr int32_t kWaitStepMs = 20;

// Set by EndProgramWaits: Execute waits for no program any longer.
std::atomic<bool> g_bProgramWaitsEnded{false};


void LogLine(const std::string& sText) {
    TRef<IMPLogger> pLog;
    if (!CreateInstanceById(pLog) || pLog->IsQuiet()) return;
    TRef<IWideString> pText = WideOfUtf8(sText);
    if (pText) (void)pLog->WriteLine(pText.Get());
}

// The screen area of a headless machine.
class CScreenArea final : public TObject<IScreenArea> {
public:
    CScreenArea(const ScreenRect& rect, int32_t nDpi) noexcept : m_Rect(rect), m_nDpi(nDpi) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_ScreenArea || nId == IID_Object ? Iface<IScreenArea>() : nullptr;
    }
    ScreenRect* GetScreenRect(ScreenRect* pOut) override {
        if (pOut) *pOut = m_Rect;
        return pOut;
    }
    void* GetMonitorHandle() override { return nullptr; }
    int32_t GetAreaFlags() override { return 0; }
    int32_t GetDpi() override { return m_nDpi; }

private:
    const ScreenRect m_Rect;
    const int32_t m_nDpi;
};

constexpr int32_t kHeadlessDpi = 96;

}  // namespace

int32_t NiceOfPriorityIndex(int32_t nIndex) noexcept {
    static constexpr int32_t kNice[] = {19, -5, 0, 10, -10, -20};
    return nIndex >= 0 && nIndex < int32_t(sizeof(kNice) / sizeof(kNice[0])) ? kNice[nIndex] : 0;
}

// ---- priority and affinity ---------------------------------------------------------------------

IObject* CProcessPriority::QueryInterface(InterfaceId nId) {
    if (nId == IID_ProcessPriority || nId == IID_Object) return Iface<IProcessPriority>();
    return ClassInfoFor(nId);
}

int32_t PriorityIndexOfName(std::u16string_view name) noexcept {
    static const char16_t* const kNames[] = {u"idle", u"abovenormal", u"normal", u"belownormal", u"high", u"realtime"};
    for (int32_t i = 0; i < int32_t(sizeof(kNames) / sizeof(kNames[0])); ++i) {
        if (name == kNames[i]) return i;
    }
    return -1;
}

std::string PriorityLogLine(int32_t nIndex, bool bDone) {
    return "Process priority is set to " + std::to_string(uint32_t(nIndex)) + (bDone ? " " : " FAILED.");
}

int32_t CProcessPriority::SetPriorityByName(IWideString* pName) {
    if (!pName) return -1;
    const int32_t nIndex = PriorityIndexOfName(std::u16string_view(pName->m_pChars, size_t(pName->m_nLength)));
    return nIndex < 0 ? -1 : SetPriorityClass(nIndex);
}

int32_t CProcessPriority::SetPriorityClass(int32_t nIndex) {
    if (nIndex < 0 || nIndex > 5) nIndex = kNormalIndex;
    const bool bDone = SetNiceOfAllThreads(NiceOfPriorityIndex(nIndex)) == XRES_OK;
    try {
        LogLine(PriorityLogLine(nIndex, bDone));
    } catch (...) {
    }
    return bDone ? 0 : -1;
}

IObject* CAffinityMask::QueryInterface(InterfaceId nId) {
    if (nId == IID_AffinityMask || nId == IID_Object) return Iface<IAffinityMask>();
    return ClassInfoFor(nId);
}

int32_t CAffinityMask::SetAffinity(int32_t nCpu) {
    const bool bDone = nCpu >= 0 && nCpu <= kMaxAffinityCpu && SetSingleCpuOfAllThreads(nCpu) == XRES_OK;
    try {
        LogLine("AffinityMask is set to " + std::to_string(nCpu) + (bDone ? " CPU." : " FAILED."));
    } catch (...) {
    }
    return bDone ? 0 : -1;
}

// ---- programs ----------------------------------------------------------------------------------

IObject* CFileExecuter::QueryInterface(InterfaceId nId) {
    if (nId == IID_FileExecuter || nId == IID_Object) return Iface<IFileExecuter>();
    return ClassInfoFor(nId);
}

int32_t CFileExecuter::ShellExecute(IWideString* pFile, IWideString* pParameters, IWideString* pFolder) {
    if (!pFile) return 0;
    try {
        const std::string sFile = Utf8OfWide(pFile);
        std::vector<std::string> args{FindProgram(sFile)};
        if (args[0].empty()) args[0] = sFile;
        for (std::string& s : SplitCommandLine(Utf8OfWide(pParameters))) args.push_back(std::move(s));
        SLaunchOptions options;
        options.bNewSession = true;
        options.sWorkingFolder = Utf8OfWide(pFolder);
        int32_t nPid = 0;
        const int32_t nResult = LaunchProcess(args, options, &nPid);
        if (nResult != XRES_OK) {
            LogLine("ShellExecute: " + sFile + " could not be started");
            return nResult == XRES_NOTFOUND ? XRES_NOTFOUND : XRES_FAIL;
        }
        ReapChildLater(nPid);
        return 0;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CFileExecuter::Execute(IWideString* pCommandLine, IWideString* pFolder, int32_t nWaitSeconds) {
    if (!pCommandLine) return XRES_INVALIDARG;
    int32_t nPid = 0;
    try {
        std::vector<std::string> args = SplitCommandLine(Utf8OfWide(pCommandLine));
        if (args.empty()) return XRES_FAIL;
        const std::string sProgram = FindProgram(args[0]);
        if (sProgram.empty()) return XRES_FAIL;
        args[0] = sProgram;
        SLaunchOptions options;
        options.bNewSession = true;
        options.sWorkingFolder = Utf8OfWide(pFolder);
        if (LaunchProcess(args, options, &nPid) != XRES_OK) return XRES_FAIL;
    } catch (...) {
        return XRES_FAIL;
    }
    // The wait is counted in 64 bits: a long wait does not wrap into a short or negative one. A
    // stop of the process ends it within a step; the program goes on either way.
    int64_t nLeftMs = nWaitSeconds > 0 ? int64_t(nWaitSeconds) * 1000 : 0;
    for (;;) {
        if (g_bProgramWaitsEnded.load()) {
            ReapChildLater(nPid);
            return XRES_CANCELLED;
        }
        const int32_t nStepMs = nLeftMs > kWaitStepMs ? kWaitStepMs : int32_t(nLeftMs);
        const int32_t nWait = WaitChildProcessFor(nPid, nStepMs, nullptr);
        if (nWait == XRES_OK) return XRES_OK;
        nLeftMs -= nStepMs;
        if (nWait != XRES_TIMEOUT || nLeftMs <= 0) break;
    }
    ReapChildLater(nPid);
    return XRES_TIMEOUT;
}

void EndProgramWaits() noexcept { g_bProgramWaitsEnded.store(true); }

void ResumeProgramWaits() noexcept { g_bProgramWaitsEnded.store(false); }

// ---- shutdown, access, queue, monitors ---------------------------------------------------------

IObject* CShutdown::QueryInterface(InterfaceId nId) {
    if (nId == IID_Shutdown || nId == IID_Object) return Iface<IShutdown>();
    return ClassInfoFor(nId);
}

int32_t CShutdown::Reboot(bool bForce) {
    return ShutdownBackend().Request(EShutdownAction::Reboot, bForce) == XRES_OK ? 0 : -1;
}

int32_t CShutdown::PowerOff(bool bForce) {
    return ShutdownBackend().Request(EShutdownAction::PowerOff, bForce) == XRES_OK ? 0 : -1;
}

int32_t CShutdown::LogOff(bool) { return -1; }

IObject* CWinAccess::QueryInterface(InterfaceId nId) {
    if (nId == IID_WinAccess || nId == IID_Object) return Iface<IWinAccess>();
    return ClassInfoFor(nId);
}

int32_t CWinAccess::Prepare() {
    CAutoLock lock(ObjectLock());
    m_bPrepared = true;
    return -1;
}

IObject* CProcessSystemQueue::QueryInterface(InterfaceId nId) {
    if (nId == IID_ProcessSystemQueue || nId == IID_Object) return Iface<IProcessSystemQueue>();
    return ClassInfoFor(nId);
}

IObject* CMultipleMonitors::QueryInterface(InterfaceId nId) {
    if (nId == IID_MultipleMonitors || nId == IID_Object) return Iface<IMultipleMonitors>();
    return ClassInfoFor(nId);
}

ScreenRect* CMultipleMonitors::GetScreenRect(ScreenRect* pOut) {
    if (pOut) *pOut = ScreenRect{};
    return pOut;
}

int32_t CMultipleMonitors::GetMonitorInfo(const ScreenRect* pRect, IScreenArea** ppArea, bool) {
    if (!pRect || !ppArea) return -1;
    IScreenArea* pNew = new (std::nothrow) CScreenArea(ScreenRect{}, kHeadlessDpi);
    if (pNew) pNew->AddRef();
    if (*ppArea) (*ppArea)->Release();
    *ppArea = pNew;
    return pNew ? 0 : -1;
}

void RegisterSystemControlClasses() noexcept {
    BindRegisteredClass(IID_ProcessPriority, 0, ConstructClass<CProcessPriority>);
    BindRegisteredClass(IID_AffinityMask, 0, ConstructClass<CAffinityMask>);
    BindRegisteredClass(IID_FileExecuter, 0, ConstructClass<CFileExecuter>);
    BindRegisteredClass(IID_Shutdown, 0, ConstructClass<CShutdown>);
    BindRegisteredClass(IID_WinAccess, 0, ConstructClass<CWinAccess>);
    BindRegisteredClass(IID_ProcessSystemQueue, 0, ConstructClass<CProcessSystemQueue>);
    BindRegisteredClass(IID_MultipleMonitors, 0, ConstructClass<CMultipleMonitors>);
}

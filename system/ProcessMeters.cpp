// ProcessMeters.cpp: CPU load values and the meters of one process.
#include "system/ProcessMeters.h"

#include <algorithm>

#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"

namespace {
// Kernel time in 100-ns units; 0 before a kernel exists.
int64_t KernelTime() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

int64_t TicksTo100ns(int64_t nTicks) noexcept { return nTicks * (10000000 / CSystemCalls::TicksPerSecond()); }
}  // namespace

CCPULoad::CCPULoad(int64_t nHundredths, int64_t nKHz) noexcept
    : m_nPercent256(int32_t(std::clamp<int64_t>(nHundredths, 0, 10000) * 256 / 100)),
      m_nKHz(int32_t(std::clamp<int64_t>(nKHz, 0, INT32_MAX))) {}

IObject* CCPULoad::QueryInterface(InterfaceId nId) {
    return nId == IID_CPULoad || nId == IID_Object ? Iface<ICPULoad>() : nullptr;
}

TRef<ICPULoad> MakeLoad(const SLoadInput& in) noexcept {
    const int64_t nHundredths = DivSaturate(in.nBusy, int32_t(std::min<int64_t>(in.nSpan / 10000, INT32_MAX)), 0);
    const int64_t nCurrent = in.clock.nCurrent;
    const int64_t nNominal = in.clock.nNominal;
    int64_t nKHz = 0;
    int64_t nScaled = nHundredths;
    // Only known clocks divide: an unreadable (negative) or zero clock leaves the load as measured.
    if (nCurrent > 0 && nNominal > 0) {
        const int64_t nDivisor = nCurrent * std::max(in.nProcessors, 1) * 1024;
        const int64_t q = nDivisor > INT32_MAX ? 0 : DivSaturate(in.nSpan, int32_t(nDivisor), 0);
        nKHz = q > 0 ? DivSaturate(in.nBusy, q, 0) : 0;
        nScaled = nHundredths * nCurrent / nNominal;
    }
    TRef<ICPULoad> p(new (std::nothrow) CCPULoad(nScaled, nKHz));
    return p;
}

CMachineFacts::CMachineFacts() noexcept : m_nProcessors(CSystemCalls::ProcessorCount()) {
    TRef<ISystemInfo> pInfo;
    if (CreateInstanceById(pInfo)) SetSystemInfo(pInfo.Get());
}

void CMachineFacts::SetSystemInfo(ISystemInfo* pInfo) noexcept {
    m_pInfo.Assign(pInfo);
    if (m_pInfo) m_nProcessors = m_pInfo->GetProcessorCount();
}

CpuClockMHz CMachineFacts::Clock() noexcept { return m_pInfo ? m_pInfo->GetCpuClockMHz() : CpuClockMHz{}; }

COrlimCPUMeter::COrlimCPUMeter() noexcept
    : m_Files(SystemRootFolder()), m_nProcessorCount(m_Machine.ProcessorCount()), m_nProcessId(CSystemCalls::ProcessId()) {}

IObject* COrlimCPUMeter::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimCPUMeter || nId == IID_OrlimSysCPUMeter || nId == IID_Object) return Iface<IOrlimCPUMeter>();
    return ClassInfoFor(nId);
}

void COrlimCPUMeter::SetSystemInfo(ISystemInfo* pInfo) noexcept {
    m_Machine.SetSystemInfo(pInfo);
    m_nProcessorCount = m_Machine.ProcessorCount();
}

bool COrlimCPUMeter::ReadCpuTime(int64_t& nOut, SProcessTimes* pTimes) const {
    SProcessTimes times;
    if (!m_Files.ReadProcessTimes(m_nProcessId.load(std::memory_order_relaxed), times)) return false;
    nOut = TicksTo100ns(times.nUserTicks + times.nSystemTicks);
    if (pTimes) *pTimes = times;
    return true;
}

void COrlimCPUMeter::GetLoad(ICPULoad** ppOut) {
    CAutoLock lock(ObjectLock());
    if (KernelTime() - m_nLastSampleTime > 9500000) SampleLocked();
    *ppOut = TRef<ICPULoad>(m_pLoad).Detach();
}

void COrlimCPUMeter::SampleLocked() {
    AssertObjectLockHeld();
    const int64_t nNow = KernelTime();
    int64_t nElapsed = nNow - m_nLastSampleTime;
    m_nLastSampleTime = nNow;
    int64_t nCpu = 0;
    int64_t nTotal = 0;
    if (ReadCpuTime(nTotal)) {
        nCpu = nTotal - m_nLastCpuTime;
        m_nLastCpuTime = nTotal;
    }
    if (m_nProcessorCount > 0) nElapsed *= m_nProcessorCount;
    TRef<ICPULoad> pLoad = MakeLoad({nCpu, nElapsed, m_nProcessorCount, m_Machine.Clock()});
    m_pLoad = std::move(pLoad);
}

int32_t COrlimCPUMeter::SetProcess(int32_t nProcessId) {
    m_nProcessId.store(nProcessId, std::memory_order_relaxed);
    return XRES_OK;
}

void COrlimCPUMeter::GetAverageLoad(ICPULoad** ppOut) {
    *ppOut = nullptr;
    int64_t nTotal = 0;
    SProcessTimes times;
    if (!ReadCpuTime(nTotal, &times)) return;
    const int64_t nUptime = m_Files.ReadUptime100ns();
    if (nUptime < 0) return;
    int64_t nLife = nUptime - TicksTo100ns(times.nStartTicks);
    const int32_t n = m_nProcessorCount;
    if (n > 0) nLife *= n;
    const CpuClockMHz clock = m_Machine.Clock();
    if (nLife <= 10000 || nLife <= int64_t(clock.nCurrent) * n * 1024) return;
    *ppOut = MakeLoad({nTotal, nLife, n, clock}).Detach();
}

IObject* CProcessMemoryUsage::QueryInterface(InterfaceId nId) {
    return nId == IID_ProcessMemoryUsage || nId == IID_Object ? Iface<IProcessMemoryUsage>() : nullptr;
}

COrlimMemMeter::COrlimMemMeter() noexcept : m_Files(SystemRootFolder()), m_nProcessId(CSystemCalls::ProcessId()) {}

IObject* COrlimMemMeter::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimMemMeter || nId == IID_Object) return Iface<IOrlimMemMeter>();
    return ClassInfoFor(nId);
}

int32_t COrlimMemMeter::SetProcess(int32_t nProcessId) {
    m_nProcessId.store(nProcessId, std::memory_order_relaxed);
    return XRES_OK;
}

void COrlimMemMeter::GetUsage(IProcessMemoryUsage** ppOut) {
    SProcessMemory memory;
    *ppOut = nullptr;
    const int32_t nPid = m_nProcessId.load(std::memory_order_relaxed);
    if (!m_Files.ReadProcessMemory(nPid, memory)) return;
    {
        CAutoLock lock(ObjectLock());
        if (nPid != m_nPeakOf) {
            m_nPeakOf = nPid;
            m_nPeakCommitted = 0;
        }
        m_nPeakCommitted = std::max(m_nPeakCommitted, memory.nCommitted);
        memory.nPeakCommitted = m_nPeakCommitted;
    }
    *ppOut = TRef<IProcessMemoryUsage>(new (std::nothrow) CProcessMemoryUsage(memory)).Detach();
}

void RegisterProcessMeterClasses() noexcept {
    BindRegisteredClass(IID_OrlimCPUMeter, 0, ConstructClass<COrlimCPUMeter>);
    BindRegisteredClass(IID_OrlimMemMeter, 0, ConstructClass<COrlimMemMeter>);
}

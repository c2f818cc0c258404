// SystemMeters.cpp: the machine's CPU load and memory status.
#include "system/SystemMeters.h"

#include <algorithm>

#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"

namespace {
int64_t KernelTime() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }
}  // namespace

COrlimSysCPUMeter::COrlimSysCPUMeter() noexcept
    : m_Files(SystemRootFolder()), m_nProcessorCount(m_Machine.ProcessorCount()) {
    CAutoLock lock(ObjectLock());
    SampleLocked();
}

IObject* COrlimSysCPUMeter::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimSysCPUMeter || nId == IID_Object) return Iface<IOrlimSysCPUMeter>();
    return ClassInfoFor(nId);
}

void COrlimSysCPUMeter::SetRoot(const std::string& sRoot) {
    CAutoLock lock(ObjectLock());
    m_Files = CSystemFiles(sRoot);
    m_nLastSampleTime = -1;
    m_pLoad = nullptr;
    SampleLocked();
}

void COrlimSysCPUMeter::SetSystemInfo(ISystemInfo* pInfo) noexcept {
    CAutoLock lock(ObjectLock());
    m_Machine.SetSystemInfo(pInfo);
    m_nProcessorCount = m_Machine.ProcessorCount();
}

void COrlimSysCPUMeter::GetLoad(ICPULoad** ppOut) {
    CAutoLock lock(ObjectLock());
    if (KernelTime() - m_nLastSampleTime > 9500000) SampleLocked();
    *ppOut = TRef<ICPULoad>(m_pLoad).Detach();
}

void COrlimSysCPUMeter::SampleLocked() {
    AssertObjectLockHeld();
    const int64_t nNow = KernelTime();
    const int32_t n = m_nProcessorCount;
    const int64_t nSpan = (nNow - m_nLastSampleTime) * n;
    const int64_t nIdleTicks = m_Files.ReadIdleTicks();
    if (nIdleTicks < 0) return;  // no reading: nothing changes, the next request tries again
    const int64_t nIdle = nIdleTicks * (10000000 / CSystemCalls::TicksPerSecond());
    if (m_nLastSampleTime >= 0 && nSpan > 0) {
        const int64_t nBusy = std::max<int64_t>(m_nLastIdleTime + nSpan - nIdle, 0);
        const CpuClockMHz clock = m_Machine.Clock();
        if (nSpan > 10000 && nSpan > int64_t(clock.nCurrent) * n * 1024) {
            TRef<ICPULoad> pLoad = MakeLoad({nBusy, nSpan, n, clock});
            m_pLoad = std::move(pLoad);
        }
    }
    m_nLastIdleTime = nIdle;
    m_nLastSampleTime = nNow;
}

IObject* CSystemMemoryStatus::QueryInterface(InterfaceId nId) {
    return nId == IID_SystemMemoryStatus || nId == IID_Object ? Iface<ISystemMemoryStatus>() : nullptr;
}

int32_t CSystemMemoryStatus::GetMemoryLoad() {
    const int64_t nTotal = m_Figures.nPhysicalTotal;
    if (nTotal <= 0) return 0;
    return int32_t((nTotal - std::min(m_Figures.nPhysicalAvailable, nTotal)) * 100 / nTotal);
}

IObject* COrlimSysMemMeter::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimSysMemMeter || nId == IID_Object) return Iface<IOrlimSysMemMeter>();
    return ClassInfoFor(nId);
}

void COrlimSysMemMeter::GetMemoryStatus(ISystemMemoryStatus** ppOut) {
    *ppOut = nullptr;
    SMemoryFigures figures;
    {
        CAutoLock lock(ObjectLock());
        if (CMemoryStatus::Read(figures) < 0) return;
    }
    *ppOut = TRef<ISystemMemoryStatus>(new (std::nothrow) CSystemMemoryStatus(figures)).Detach();
}

void RegisterSystemMeterClasses() noexcept {
    BindRegisteredClass(IID_OrlimSysCPUMeter, 0, ConstructClass<COrlimSysCPUMeter>);
    BindRegisteredClass(IID_OrlimSysMemMeter, 0, ConstructClass<COrlimSysMemMeter>);
}

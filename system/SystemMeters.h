// SystemMeters.h: the machine's CPU meter (72, "OrlimSysCPUMeter") and memory meter (74,
// "OrlimSysMemMeter").
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "platform/MemoryStatus.h"
#include "system/ISystemMeters.h"
#include "system/ProcessMeters.h"

// Answers 72 and 1 with IOrlimSysCPUMeter, 19 with its class information. The load is the share
// of all processors' time that was not idle (idle plus I/O wait of /proc/stat) between two
// requests at least 0.95 s apart; the first sample is taken at construction, so the first load
// comes with the second. The lock guards the sample and the last load.
class COrlimSysCPUMeter final : public TLockableObject<IOrlimSysCPUMeter, TClassInfo<IID_OrlimSysCPUMeter, 0, 648>> {
public:
    COrlimSysCPUMeter() noexcept;
    IObject* QueryInterface(InterfaceId nId) override;
    void GetLoad(ICPULoad** ppOut) override;

    // Test hooks, called before the meter is shared; both take a new first sample.
    void SetRoot(const std::string& sRoot);
    void SetSystemInfo(ISystemInfo* pInfo) noexcept;

private:
    void SampleLocked();

    CSystemFiles m_Files;
    CMachineFacts m_Machine;
    int32_t m_nProcessorCount;
    int64_t m_nLastSampleTime = -1;  // kernel time, 100 ns; -1 before the first sample
    int64_t m_nLastIdleTime = 0;     // idle time of all processors, 100 ns
    TRef<ICPULoad> m_pLoad;
};

// Answers 81 and 1; one reading of the machine's memory.
class CSystemMemoryStatus final : public TObject<ISystemMemoryStatus> {
public:
    explicit CSystemMemoryStatus(const SMemoryFigures& f) noexcept : m_Figures(f) {}
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetMemoryLoad() override;
    int64_t GetAvailPhys() override { return m_Figures.nPhysicalAvailable; }
    int64_t GetTotalPhys() override { return m_Figures.nPhysicalTotal; }
    int64_t GetAvailPageFile() override { return m_Figures.nCommitAvailable; }
    int64_t GetTotalPageFile() override { return m_Figures.nCommitLimit; }
    int64_t GetAvailVirtual() override { return m_Figures.nAddressSpaceAvailable; }
    int64_t GetTotalVirtual() override { return m_Figures.nAddressSpaceTotal; }

private:
    const SMemoryFigures m_Figures;
};

// Answers 74 and 1 with IOrlimSysMemMeter, 19 with its class information.
class COrlimSysMemMeter final : public TLockableObject<IOrlimSysMemMeter, TClassInfo<IID_OrlimSysMemMeter, 0, 650>> {
public:
    COrlimSysMemMeter() noexcept = default;
    IObject* QueryInterface(InterfaceId nId) override;
    void GetMemoryStatus(ISystemMemoryStatus** ppOut) override;
};

void RegisterSystemMeterClasses() noexcept;

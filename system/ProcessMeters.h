// ProcessMeters.h: the CPU load value, the process CPU meter (66, "OrlimCPUMeter") and the process
// memory meter (78, "OrlimMemMeter").
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/ISystemInfo.h"
#include "kernel/ObjectBase.h"
#include "platform/SystemFiles.h"
#include "system/IMeters.h"

// An immutable load: the hundredths of a percent h are clamped to 0..10000 and kept as 1/256
// percent; the kHz are never negative.
class CCPULoad final : public TObject<ICPULoad> {
public:
    CCPULoad(int64_t nHundredths, int64_t nKHz) noexcept;
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetPercent() override { return m_nPercent256; }
    int32_t GetKHz() override { return m_nKHz; }

private:
    int32_t m_nPercent256;
    int32_t m_nKHz;
};

// The figures one load computation needs: busy time over a span, both 100-ns units, the span
// already multiplied by the processor count.
struct SLoadInput {
    int64_t nBusy;
    int64_t nSpan;
    int32_t nProcessors;
    CpuClockMHz clock;
};
// A new load from busy time over span: hundredths h = busy / (span in ms), kHz from the current
// clock, then h scaled by current / nominal clock. A clock of 0 or below never divides: the load
// is then left unscaled and the kHz are 0. Null when memory runs out.
TRef<ICPULoad> MakeLoad(const SLoadInput& in) noexcept;

// The machine's clock and processor count as the meters use them: from the shared system
// information when it exists, else the processors the system reports and an unknown clock.
class CMachineFacts {
public:
    CMachineFacts() noexcept;
    int32_t ProcessorCount() const noexcept { return m_nProcessors; }
    CpuClockMHz Clock() noexcept;
    // Replaces the source of the clock and count (borrowed pointer shared). Before sharing.
    void SetSystemInfo(ISystemInfo* pInfo) noexcept;

private:
    TRef<ISystemInfo> m_pInfo;  // null without the shared service
    int32_t m_nProcessors;
};

// Answers 66, 72 and 1 with IOrlimCPUMeter, 19 with its class information. The lock guards the
// sample (time, process time) and the last load; SetProcess and GetAverageLoad take no lock.
// The measured process is read from /proc/<pid> below the root folder.
class COrlimCPUMeter final : public TLockableObject<IOrlimCPUMeter, TClassInfo<IID_OrlimCPUMeter, 0, 646>> {
public:
    COrlimCPUMeter() noexcept;
    IObject* QueryInterface(InterfaceId nId) override;

    void GetLoad(ICPULoad** ppOut) override;
    int32_t SetProcess(int32_t nProcessId) override;
    void GetAverageLoad(ICPULoad** ppOut) override;

    // Test hooks, called before the meter is shared: the folder standing for "/", the source of
    // the clock and processor count.
    void SetRoot(const std::string& sRoot) { m_Files = CSystemFiles(sRoot); }
    void SetSystemInfo(ISystemInfo* pInfo) noexcept;

private:
    void SampleLocked();
    // The process's user plus system time in 100-ns units; false when it cannot be read.
    bool ReadCpuTime(int64_t& nOut, SProcessTimes* pTimes = nullptr) const;

    CSystemFiles m_Files;
    CMachineFacts m_Machine;
    int64_t m_nLastSampleTime = 0;  // kernel time, 100 ns
    int64_t m_nLastCpuTime = 0;     // process time at the last sample, 100 ns
    int32_t m_nProcessorCount;
    TRef<ICPULoad> m_pLoad;
    std::atomic<int32_t> m_nProcessId;
};

// Answers 80 and 1; a copy of one reading.
class CProcessMemoryUsage final : public TObject<IProcessMemoryUsage> {
public:
    explicit CProcessMemoryUsage(const SProcessMemory& m) noexcept : m_Memory(m) {}
    IObject* QueryInterface(InterfaceId nId) override;
    int64_t GetWorkingSetSize() override { return m_Memory.nResident; }
    int64_t GetPeakWorkingSetSize() override { return m_Memory.nPeakResident; }
    int64_t GetPagefileUsage() override { return m_Memory.nCommitted; }
    int64_t GetPeakPagefileUsage() override { return m_Memory.nPeakCommitted; }

private:
    const SProcessMemory m_Memory;
};

// Answers 78 and 1 with IOrlimMemMeter, 19 with its class information. Working set = VmRSS, peak
// = VmHWM, page-file usage = RssAnon + VmSwap, its peak = the largest page-file usage this meter
// has read of the process (the system keeps no peak of the private memory; VmPeak is the peak of
// the address space, most of it reserved and never touched, and says nothing of memory used).
class COrlimMemMeter final : public TLockableObject<IOrlimMemMeter, TClassInfo<IID_OrlimMemMeter, 0, 647>> {
public:
    COrlimMemMeter() noexcept;
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t SetProcess(int32_t nProcessId) override;
    void GetUsage(IProcessMemoryUsage** ppOut) override;

    void SetRoot(const std::string& sRoot) { m_Files = CSystemFiles(sRoot); }

private:
    CSystemFiles m_Files;
    std::atomic<int32_t> m_nProcessId;
    // The largest page-file usage read of m_nPeakOf (another process starts again). Object lock.
    int64_t m_nPeakCommitted = 0;
    int32_t m_nPeakOf = -1;
};

void RegisterProcessMeterClasses() noexcept;

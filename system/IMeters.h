// IMeters.h: the process meters: CPU load (66) with its load sample (79), memory (78) with its
// usage sample (80).
#pragma once
#include "kernel/IObject.h"

// Meters measure the calling process until SetProcess points them at another one, given by its
// process id. Samples are immutable values handed out with a reference.

// A CPU load sample.
class ICPULoad : public IObject {
public:
    static constexpr InterfaceId kIid = IID_CPULoad;

    // Slot 2: the load in percent as a 24.8 fixed-point value (1/256 percent, 0 to 25600); 100
    // percent means every processor busy.
    virtual int32_t GetPercent() = 0;
    // Slot 3: the processor clock used, in kHz.
    virtual int32_t GetKHz() = 0;
};

// The load of all processors of the machine (72); a process meter answers it too, in its place
// where the machine's load cannot be read.
class IOrlimSysCPUMeter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimSysCPUMeter;

    // Slot 2: the current load; a new sample is taken when the last one is older than 0.95 s,
    // otherwise the same sample object is handed out again. Null before there is one.
    virtual void GetLoad(ICPULoad** ppOut) = 0;
};

// A new meter per request. GetLoad takes the meter's lock, so several threads may ask one meter.
class IOrlimCPUMeter : public IOrlimSysCPUMeter {
public:
    static constexpr InterfaceId kIid = IID_OrlimCPUMeter;

    // Slot 2 (inherited): GetLoad.
    // Slot 3: measures the process nProcessId from now on. XRES_OK.
    virtual int32_t SetProcess(int32_t nProcessId) = 0;
    // Slot 4: a new sample of the load averaged over the whole life of the process; null when its
    // times cannot be read or it has run too briefly.
    virtual void GetAverageLoad(ICPULoad** ppOut) = 0;
};

// A memory sample of a process; all counts are bytes.
class IProcessMemoryUsage : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ProcessMemoryUsage;

    // Slot 2: the resident working set.
    virtual int64_t GetWorkingSetSize() = 0;
    // Slot 3: the largest working set so far.
    virtual int64_t GetPeakWorkingSetSize() = 0;
    // Slot 4: the committed (page-file backed) memory.
    virtual int64_t GetPagefileUsage() = 0;
    // Slot 5: the largest committed memory so far.
    virtual int64_t GetPeakPagefileUsage() = 0;
};

// A new meter per request.
class IOrlimMemMeter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimMemMeter;

    // Slot 2: measures the process nProcessId from now on. XRES_OK.
    virtual int32_t SetProcess(int32_t nProcessId) = 0;
    // Slot 3: a new memory sample of the process, or null when its counters cannot be read.
    virtual void GetUsage(IProcessMemoryUsage** ppOut) = 0;
};

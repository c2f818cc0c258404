// ISystemMeters.h: the machine's memory meter (74) with its status (81), the disk meter (75) with
// its rows (83) and the network meter (73) with its rows (82).
#pragma once
#include "kernel/IObject.h"
#include "system/SmartInfo.h"

class IWideString;
class IEnumerator;
class IOrlimSmartArray;

// The machine's memory at one moment; all counts are bytes.
class ISystemMemoryStatus : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SystemMemoryStatus;

    // Slot 2: percent of physical memory in use.
    virtual int32_t GetMemoryLoad() = 0;
    virtual int64_t GetAvailPhys() = 0;       // slot 3
    virtual int64_t GetTotalPhys() = 0;       // slot 4
    virtual int64_t GetAvailPageFile() = 0;   // slot 5: commit limit less what is committed
    virtual int64_t GetTotalPageFile() = 0;   // slot 6: the commit limit
    virtual int64_t GetAvailVirtual() = 0;    // slot 7: address space the process has not mapped
    virtual int64_t GetTotalVirtual() = 0;    // slot 8: address space the process may map
};

// A new meter per request; GetMemoryStatus takes the meter's lock.
class IOrlimSysMemMeter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimSysMemMeter;

    // Slot 2: a new status, or null when it cannot be read.
    virtual void GetMemoryStatus(ISystemMemoryStatus** ppOut) = 0;
};

// The load of one disk (or of all: "Total") over the last sampling interval. Immutable.
class IDiskLoad : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DiskLoad;

    virtual void GetName(IWideString** ppOut) = 0;      // slot 2
    virtual int32_t GetPercent() = 0;                   // slot 3: busy percent, 0 to 100
    virtual int64_t GetBytesPerSecond() = 0;            // slot 4
    // Slot 5: copies the disk's SMART data into *pInfo (adding references). XRES_OK.
    virtual int32_t GetSmartInfo(SmartInfo* pInfo) = 0;
};

// The traffic of one network adapter (or of all: "Total") over the last sampling interval.
class INetworkAdapterLoad : public IObject {
public:
    static constexpr InterfaceId kIid = IID_NetworkAdapterLoad;

    // Slot 2: "index. [connection id] name"; "Total" for the total row.
    virtual void GetName(IWideString** ppOut) = 0;
    virtual int32_t GetPercent() = 0;               // slot 3: share of the bandwidth, 0 to 100
    virtual int64_t GetBandwidth() = 0;             // slot 4: bits per second, at least 1
    virtual int64_t GetBytesPerSecond() = 0;        // slot 5
    virtual int64_t GetBytesPerSecondIn() = 0;      // slot 6
    virtual int64_t GetBytesPerSecondOut() = 0;     // slot 7
    virtual void GetIPAddresses(IOrlimSmartArray** ppOut) = 0;  // slot 8: texts, or null
    virtual void GetSubnets(IOrlimSmartArray** ppOut) = 0;      // slot 9
    virtual void GetGateways(IOrlimSmartArray** ppOut) = 0;     // slot 10
    virtual void GetDnsServers(IOrlimSmartArray** ppOut) = 0;   // slot 11
};

// Samples on a thread of its own (started by the first request) every 10 s while requests come.
class IOrlimSysHDDMeter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimSysHDDMeter;

    // Slot 2: the total row and an enumerator over the disk rows of the last computation.
    // XRES_OK; XRES_FAIL until two samples exist.
    [[nodiscard]] virtual int32_t GetDisks(IDiskLoad** ppTotal, IEnumerator** ppDisks) = 0;
};

class IOrlimSysNetMeter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimSysNetMeter;

    // Slot 2: as GetDisks, for the adapters.
    [[nodiscard]] virtual int32_t GetAdapters(INetworkAdapterLoad** ppTotal, IEnumerator** ppAdapters) = 0;
};

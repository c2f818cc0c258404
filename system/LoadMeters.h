// LoadMeters.h: the disk meter (75, "OrlimSysHDDMeter") and the network meter (73,
// "OrlimSysNetMeter"), which sample on threads of their own, and their result rows.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "system/IOrlimWbem.h"
#include "system/ISystemMeters.h"
#include "system/SmartData.h"

// One disk in a sample.
struct SDiskSample {
    std::u16string sName;  // the counter instance name ("0 sda")
    int64_t nIdleTime;     // running idle time, 100 ns
    int64_t nBytes;        // running byte count
    SmartInfo smart;
};

// What is known of one adapter besides its counters; shared by the samples and rows.
struct SAdapterInfo {
    std::u16string sIndex;         // the interface index as text; "Total" for the total row
    std::u16string sConnectionId;  // the interface name
    std::u16string sName;
    bool bHasName = false;
    std::u16string sKey;           // the name with every unit but ASCII letters and digits as "_"
    TRef<IOrlimSmartArray> pIPAddresses, pSubnets, pGateways, pDnsServers;  // texts, or null
};

struct SAdapterSample {
    std::shared_ptr<const SAdapterInfo> pInfo;
    int64_t nBandwidth;  // bits per second
    int64_t nBytesTotal, nBytesIn, nBytesOut;  // running counts
};

// Answers 83 and 1. bytes/s = a * 10^7 / b; percent = (b - c) * 101 / b clamped to 0..100 (both 0
// for a span below 1).
class CDiskLoad final : public TObject<IDiskLoad> {
public:
    CDiskLoad(std::u16string sName, int64_t nByteDelta, int64_t nSpan, int64_t nIdleDelta, const SmartInfo* pSmart) noexcept;
    IObject* QueryInterface(InterfaceId nId) override;
    void GetName(IWideString** ppOut) override;
    int32_t GetPercent() override { return m_nPercent; }
    int64_t GetBytesPerSecond() override { return m_nBytesPerSecond; }
    int32_t GetSmartInfo(SmartInfo* pInfo) override;

private:
    const std::u16string m_sName;
    int32_t m_nPercent = 0;
    int64_t m_nBytesPerSecond = 0;
    SmartInfo m_Smart;
};

// Answers 82 and 1. Rates are deltas * 10^7 / span; percent = total rate * 800 / bandwidth
// clamped to 0..100.
class CNetworkAdapterLoad final : public TObject<INetworkAdapterLoad> {
public:
    CNetworkAdapterLoad(std::shared_ptr<const SAdapterInfo> pInfo, int64_t nTotal, int64_t nIn, int64_t nOut,
                        int64_t nSpan, int64_t nBandwidth) noexcept;
    IObject* QueryInterface(InterfaceId nId) override;
    void GetName(IWideString** ppOut) override;
    int32_t GetPercent() override { return m_nPercent; }
    int64_t GetBandwidth() override { return m_nBandwidth; }
    int64_t GetBytesPerSecond() override { return m_nTotal; }
    int64_t GetBytesPerSecondIn() override { return m_nIn; }
    int64_t GetBytesPerSecondOut() override { return m_nOut; }
    void GetIPAddresses(IOrlimSmartArray** ppOut) override;
    void GetSubnets(IOrlimSmartArray** ppOut) override;
    void GetGateways(IOrlimSmartArray** ppOut) override;
    void GetDnsServers(IOrlimSmartArray** ppOut) override;

    // Used once, for the total row, before the row is shared.
    void SetPercent(int32_t n) noexcept { m_nPercent = n; }

private:
    std::shared_ptr<const SAdapterInfo> m_pInfo;
    int32_t m_nPercent = 0;
    int64_t m_nBandwidth, m_nTotal = 0, m_nIn = 0, m_nOut = 0;
};

// A running counter's increase: a fall by 2^30 to 2^32 is a 32-bit counter that wrapped once;
// any other fall counts as 0.
int64_t WrapDelta(int64_t nPrevious, int64_t nCurrent) noexcept;
// Every unit that is not an ASCII letter or digit becomes "_".
std::u16string NormaliseAdapterName(const std::u16string& s);

// The sampling scheme both meters share. A request (under the object lock) starts the thread on
// first use and wakes it when its current sample is over 120 s behind; the thread samples at
// once, then every 10 s while the last request is at most 120 s old, else drops its sample and
// sleeps until woken. A request computes rows from a current sample not used yet and the one
// before it, else hands out the rows of the last computation.
template <class TRecord>
struct TSamplePair {
    int64_t nLastRequest = 0;
    int64_t nPrevTime = -1;
    int64_t nCurTime = -1;  // 0 once used or while idle
    std::shared_ptr<std::vector<TRecord>> pPrev, pCur;
};

// Answers 75 and 1 with IOrlimSysHDDMeter, 19 with its class information. The object lock guards
// the sample pair and the rows; queries and SMART reads run on the thread outside it.
class COrlimSysHDDMeter final : public TLockableObject<IOrlimSysHDDMeter, TClassInfo<IID_OrlimSysHDDMeter, 0, 651>>,
                                private ISimpleThreadCallback {
public:
    COrlimSysHDDMeter() noexcept;
    ~COrlimSysHDDMeter() override;
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetDisks(IDiskLoad** ppTotal, IEnumerator** ppDisks) override;

    // Test hooks, before sharing: the query source, the SMART exchange (borrowed), and manual
    // stepping (no thread; RunStep stands for one step of it).
    void SetWbem(IOrlimWbem* p) { m_pWbem.Assign(p); }
    void SetSmartDevice(IAtaSmartDevice* p) { m_pSmartDevice = p; }
    void SetManualStepping() { m_bManual = true; }
    int32_t RunStep() { return CallSimpleThread(nullptr, ESimpleThreadCall_Next); }

private:
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    std::shared_ptr<std::vector<SDiskSample>> Sample();
    void ComputeLocked();

    TRef<ISimpleThreadOnThread> m_pThread;  // released first in the destructor: its final call reaches us
    TRef<IOrlimWbem> m_pWbem;
    CLinuxAtaSmartDevice m_RealDevice;
    IAtaSmartDevice* m_pSmartDevice;
    bool m_bManual = false;
    TSamplePair<SDiskSample> m_Samples;
    TRef<IDiskLoad> m_pTotal;
    TRef<IOrlimSmartArray> m_pDisks;
};

// Answers 73 and 1 with IOrlimSysNetMeter, 19 with its class information. As the disk meter.
class COrlimSysNetMeter final : public TLockableObject<IOrlimSysNetMeter, TClassInfo<IID_OrlimSysNetMeter, 0, 649>>,
                                private ISimpleThreadCallback {
public:
    COrlimSysNetMeter() noexcept;
    ~COrlimSysNetMeter() override;
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetAdapters(INetworkAdapterLoad** ppTotal, IEnumerator** ppAdapters) override;

    void SetWbem(IOrlimWbem* p) { m_pWbem.Assign(p); }
    void SetManualStepping() { m_bManual = true; }
    int32_t RunStep() { return CallSimpleThread(nullptr, ESimpleThreadCall_Next); }

private:
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    std::shared_ptr<std::vector<SAdapterSample>> Sample();
    void ComputeLocked();

    TRef<ISimpleThreadOnThread> m_pThread;
    TRef<IOrlimWbem> m_pWbem;
    bool m_bManual = false;
    std::vector<std::u16string> m_SkipList;  // fragments of normalised names left out
    std::shared_ptr<SAdapterInfo> m_pTotalInfo;
    TSamplePair<SAdapterSample> m_Samples;
    TRef<INetworkAdapterLoad> m_pTotal;
    TRef<IOrlimSmartArray> m_pAdapters;
};

void RegisterLoadMeterClasses() noexcept;

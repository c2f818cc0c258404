// LoadMetersTest.cpp: the disk and network meters over scripted query rows on a stepped clock,
// and their sampling threads on the machine.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/tests/KernelFixture.h"
#include <chrono>
#include <thread>
#include "system/LoadMeters.h"
#include "system/OrlimWbem.h"
#include "system/SystemRegistration.h"

namespace {
constexpr int64_t kSecond = 10000000;
std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>"; }
std::u16string Dec(int64_t n) { return WideFromUtf8(std::to_string(n)); }

// Answers each class with the rows the test set last, and counts the queries.
class CScriptedWbem final : public TObject<IOrlimWbem> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_OrlimWbem || nId == IID_Object ? Iface<IOrlimWbem>() : nullptr;
    }
    void Query(IEnumerator** ppOut, IWideString* pQuery) override {
        ++m_nQueries;
        std::vector<std::u16string> properties;
        std::u16string sClass;
        TRef<IOrlimSmartArray> pRows;
        (void)CreateInstanceById(pRows);
        if (ParseWqlSelect(Text(pQuery), properties, sClass)) {
            for (const SWbemRowData& data : m_Rows[sClass]) {
                TRef<IWbemRow> pRow(new CWbemRow(data));
                (void)pRows->Add(pRow.Get());
            }
        }
        static_cast<ISmartArrayCount*>(pRows.Get())->GetEnumerator(ppOut);
    }
    std::map<std::u16string, std::vector<SWbemRowData>> m_Rows;
    int32_t m_nQueries = 0;
};

// A disk exchange that has no disks.
class CNoDisks final : public IAtaSmartDevice {
public:
    bool Open(int32_t n) override {
        m_Drives.push_back(n);
        return false;
    }
    bool Command(const SAtaCommand&, uint8_t*) override { return false; }
    void Close() override {}
    std::vector<int32_t> m_Drives;
};

struct SDisk {
    const char16_t* szName;
    int64_t nBytes, nIdle;
};

class LoadMetersTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterSystemClasses();
        ASSERT_EQ(XRES_OK, m_Kernel.Services().GetGlobalTimer()->SetSpeed(0));
        m_Kernel.Services().GetGlobalTimer()->SetTime(1000 * kSecond);
        m_pWbem.Assign(new CScriptedWbem());
    }
    void SetDisks(const std::vector<SDisk>& disks) {
        auto& rows = m_pWbem->m_Rows[u"Win32_PerfRawData_PerfDisk_PhysicalDisk"];
        rows.clear();
        for (const SDisk& d : disks) {
            rows.push_back({{u"Name", {d.szName}}, {u"DiskBytesPersec", {Dec(d.nBytes)}}, {u"PercentIdleTime", {Dec(d.nIdle)}}});
        }
    }
    // Adapters "1" eth0 (10 Mbit) and "2" wlan0 (bandwidth as given), with counters.
    void SetAdapters(int64_t nEthIn, int64_t nEthOut, int64_t nWlanIn, const char16_t* szWlanBandwidth = u"100000000") {
        m_pWbem->m_Rows[u"Win32_NetworkAdapter"] = {
            {{u"InterfaceIndex", {u"1"}}, {u"NetConnectionID", {u"eth0"}}, {u"NetConnectionStatus", {u"2"}}, {u"Name", {u"Intel Pro/1000"}}},
            {{u"InterfaceIndex", {u"2"}}, {u"NetConnectionID", {u"wlan0"}}, {u"NetConnectionStatus", {u"2"}}, {u"Description", {u"Wireless"}}},
            {{u"InterfaceIndex", {u"3"}}, {u"NetConnectionStatus", {u"2"}}, {u"Name", {u"Software Loopback"}}},
            // No connection status: not an adapter.
            {{u"InterfaceIndex", {u"4"}}, {u"Name", {u"Ghost"}}},
        };
        m_pWbem->m_Rows[u"Win32_NetworkAdapterConfiguration"] = {
            {{u"InterfaceIndex", {u"1"}}, {u"IPAddress", {u"192.168.1.5", u"fe80::1"}}, {u"IPSubnet", {u"255.255.255.0", u"64"}},
             {u"DefaultIPGateway", {u"192.168.1.1"}}, {u"DNSServerSearchOrder", {u"9.9.9.9"}}},
        };
        m_pWbem->m_Rows[u"Win32_PerfRawData_Tcpip_NetworkInterface"] = {
            {{u"Name", {u"Intel Pro_1000"}}, {u"BytesTotalPerSec", {Dec(nEthIn + nEthOut)}}, {u"BytesReceivedPerSec", {Dec(nEthIn)}},
             {u"BytesSentPerSec", {Dec(nEthOut)}}, {u"CurrentBandwidth", {u"10000000"}}},
            {{u"Name", {u"Wireless"}}, {u"BytesTotalPerSec", {Dec(nWlanIn)}}, {u"BytesReceivedPerSec", {Dec(nWlanIn)}},
             {u"BytesSentPerSec", {u"0"}}, {u"CurrentBandwidth", {szWlanBandwidth}}},
            {{u"Name", {u"Software Loopback"}}, {u"BytesTotalPerSec", {u"5"}}, {u"BytesReceivedPerSec", {u"5"}},
             {u"BytesSentPerSec", {u"0"}}, {u"CurrentBandwidth", {u"10000000"}}},
        };
    }
    // The meters are kept by the fixture (m_pDiskMeter, m_pNetMeter); the raw pointer reaches
    // the test hooks.
    COrlimSysHDDMeter* MakeDiskMeter() {
        COrlimSysHDDMeter* p = new COrlimSysHDDMeter();
        m_pDiskMeter.Assign(p);
        p->SetWbem(m_pWbem.Get());
        p->SetSmartDevice(&m_Disks);
        p->SetManualStepping();
        return p;
    }
    COrlimSysNetMeter* MakeNetMeter() {
        COrlimSysNetMeter* p = new COrlimSysNetMeter();
        m_pNetMeter.Assign(p);
        p->SetWbem(m_pWbem.Get());
        p->SetManualStepping();
        return p;
    }
    void TearDown() override {
        m_pDiskMeter.Reset();
        m_pNetMeter.Reset();
    }
    TRef<IOrlimSysHDDMeter> m_pDiskMeter;
    TRef<IOrlimSysNetMeter> m_pNetMeter;
    CKernelScope m_Kernel;
    TRef<CScriptedWbem> m_pWbem;
    CNoDisks m_Disks;
};

std::map<std::u16string, IDiskLoad*> DiskRows(IEnumerator* p) {
    std::map<std::u16string, IDiskLoad*> out;
    while (p->MoveNext()) {
        IDiskLoad* pRow = QueryAs<IDiskLoad>(p->Current());
        TRef<IWideString> pName;
        pRow->GetName(pName.Receive());
        out[Text(pName.Get())] = pRow;
    }
    return out;
}
}  // namespace

TEST(WrapDeltaTest, CountersThatWentDown) {
    EXPECT_EQ(596, WrapDelta(4294967000LL, 300));  // a 32-bit counter wrapped once
    EXPECT_EQ(0, WrapDelta(1000, 999));            // a small fall counts as no traffic
    EXPECT_EQ(100, WrapDelta(100, 200));
    EXPECT_EQ(0, WrapDelta(int64_t(1) << 40, 0));  // far more than 2^32: no wrap, 0
    EXPECT_EQ(int64_t(1) << 31, WrapDelta(int64_t(1) << 31, 0));  // a fall of 2^31 is a wrap
}

TEST_F(LoadMetersTest, DiskRowsAfterTheSecondSample) {
    COrlimSysHDDMeter* pMeter = MakeDiskMeter();
    TRef<IDiskLoad> pTotal;
    TRef<IEnumerator> pDisks;
    EXPECT_EQ(XRES_FAIL, pMeter->GetDisks(pTotal.Receive(), pDisks.Receive()));  // nothing sampled yet

    SetDisks({{u"0 sda", 1000, 50 * kSecond}, {u"1 sdb", 5000, 70 * kSecond}, {u"_Total", 6000, 120 * kSecond}});
    EXPECT_EQ(10000, pMeter->RunStep());
    EXPECT_EQ((std::vector<int32_t>{0, 1, 0}), m_Disks.m_Drives);  // "_Total" reads drive 0 too
    m_Kernel.Advance(10 * kSecond);
    // sda idle the whole 10 s and moved 10 MB/s; sdb idle less than 1 % of the interval.
    SetDisks({{u"0 sda", 1000 + 100000000, 60 * kSecond}, {u"1 sdb", 5000, 70 * kSecond + kSecond / 200}});
    EXPECT_EQ(10000, pMeter->RunStep());
    m_Kernel.Advance(5 * kSecond);
    ASSERT_EQ(XRES_OK, pMeter->GetDisks(pTotal.Receive(), pDisks.Receive()));
    auto rows = DiskRows(pDisks.Get());
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(0, rows[u"0 sda"]->GetPercent());
    EXPECT_EQ(10000000, rows[u"0 sda"]->GetBytesPerSecond());
    EXPECT_EQ(100, rows[u"1 sdb"]->GetPercent());
    TRef<IWideString> pName;
    pTotal->GetName(pName.Receive());
    EXPECT_EQ(u"Total", Text(pName.Get()));
    EXPECT_EQ(100, pTotal->GetPercent());  // the busiest disk
    EXPECT_EQ(10000000, pTotal->GetBytesPerSecond());
    SmartInfo smart;
    EXPECT_EQ(XRES_OK, rows[u"0 sda"]->GetSmartInfo(&smart));
    EXPECT_FALSE(smart.m_pAttributes);  // no SMART: "unknown"

    // Asked again before a new sample: the same rows.
    TRef<IDiskLoad> pSame;
    ASSERT_EQ(XRES_OK, pMeter->GetDisks(pSame.Receive(), pDisks.Receive()));
    EXPECT_EQ(pTotal.Get(), pSame.Get());

    // A byte counter that went back drops the disk for that interval and from the total.
    m_Kernel.Advance(5 * kSecond);
    SetDisks({{u"0 sda", 500, 70 * kSecond}, {u"1 sdb", 6000 + 20000000, 70 * kSecond + kSecond / 200}});
    EXPECT_EQ(10000, pMeter->RunStep());
    ASSERT_EQ(XRES_OK, pMeter->GetDisks(pTotal.Receive(), pDisks.Receive()));
    rows = DiskRows(pDisks.Get());
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(1u, rows.count(u"1 sdb"));
    EXPECT_EQ(pTotal->GetBytesPerSecond(), rows[u"1 sdb"]->GetBytesPerSecond());
}

TEST_F(LoadMetersTest, TheThreadRestsWhenNobodyAsks) {
    COrlimSysHDDMeter* pMeter = MakeDiskMeter();
    SetDisks({{u"0 sda", 1000, 50 * kSecond}});
    TRef<IDiskLoad> pTotal;
    TRef<IEnumerator> pDisks;
    (void)pMeter->GetDisks(pTotal.Receive(), pDisks.Receive());
    EXPECT_EQ(10000, pMeter->RunStep());
    m_Kernel.Advance(121 * kSecond);
    EXPECT_EQ(ESimpleThreadWait_UntilWoken, pMeter->RunStep());  // last request over 120 s ago
    EXPECT_EQ(XRES_FAIL, pMeter->GetDisks(pTotal.Receive(), pDisks.Receive()));
    // A request wakes it; its sample is kept again.
    (void)pMeter->GetDisks(pTotal.Receive(), pDisks.Receive());
    EXPECT_EQ(10000, pMeter->RunStep());
}

TEST_F(LoadMetersTest, AdapterRowsTotalsAndNames) {
    COrlimSysNetMeter* pMeter = MakeNetMeter();
    TRef<INetworkAdapterLoad> pTotal;
    TRef<IEnumerator> pRows;
    EXPECT_EQ(XRES_FAIL, pMeter->GetAdapters(pTotal.Receive(), pRows.Receive()));  // the request starts sampling
    SetAdapters(4294967000LL, 1000, 0);
    EXPECT_EQ(10000, pMeter->RunStep());
    m_Kernel.Advance(10 * kSecond);
    // eth0 in wrapped to 300 (596 bytes), out grew 1000000 bytes; wlan0 received 5000000 bytes.
    SetAdapters(300, 1000 + 1000000, 5000000);
    EXPECT_EQ(10000, pMeter->RunStep());
    ASSERT_EQ(XRES_OK, pMeter->GetAdapters(pTotal.Receive(), pRows.Receive()));
    std::map<std::u16string, INetworkAdapterLoad*> rows;
    while (pRows->MoveNext()) {
        INetworkAdapterLoad* p = QueryAs<INetworkAdapterLoad>(pRows->Current());
        TRef<IWideString> pName;
        p->GetName(pName.Receive());
        rows[Text(pName.Get())] = p;
    }
    ASSERT_EQ(2u, rows.size());  // the loopback is left out
    INetworkAdapterLoad* pEth = rows[u"1. [eth0] Intel Pro/1000"];
    INetworkAdapterLoad* pWlan = rows[u"2. [wlan0] Wireless"];
    ASSERT_TRUE(pEth && pWlan);
    EXPECT_EQ(59, pEth->GetBytesPerSecondIn());  // 596 bytes over 10 s
    EXPECT_EQ(100000, pEth->GetBytesPerSecondOut());
    EXPECT_EQ(8, pEth->GetPercent());  // 100059 B/s x 8 bits of 10 Mbit
    EXPECT_EQ(4, pWlan->GetPercent());   // 500000 B/s x 8 of 100 Mbit
    TRef<IOrlimSmartArray> pAddresses;
    pEth->GetIPAddresses(pAddresses.Receive());
    ASSERT_TRUE(pAddresses);
    EXPECT_EQ(2, static_cast<ISmartArrayCount*>(pAddresses.Get())->Count());
    pWlan->GetIPAddresses(pAddresses.Receive());
    EXPECT_FALSE(pAddresses);  // no configuration row
    TRef<IWideString> pName;
    pTotal->GetName(pName.Receive());
    EXPECT_EQ(u"Total", Text(pName.Get()));
    EXPECT_EQ(8, pTotal->GetPercent());  // the highest adapter percent, not of the summed traffic
    EXPECT_EQ(110000000, pTotal->GetBandwidth());
    EXPECT_EQ(600059, pTotal->GetBytesPerSecond());
}

TEST_F(LoadMetersTest, AdaptersWithoutBandwidthAreDropped) {
    COrlimSysNetMeter* pMeter = MakeNetMeter();
    TRef<INetworkAdapterLoad> pTotal;
    TRef<IEnumerator> pRows;
    EXPECT_EQ(XRES_FAIL, pMeter->GetAdapters(pTotal.Receive(), pRows.Receive()));  // the request starts sampling
    SetAdapters(0, 0, 0, u"0");
    EXPECT_EQ(10000, pMeter->RunStep());
    m_Kernel.Advance(10 * kSecond);
    SetAdapters(10, 10, 10, u"0");
    EXPECT_EQ(10000, pMeter->RunStep());
    ASSERT_EQ(XRES_OK, pMeter->GetAdapters(pTotal.Receive(), pRows.Receive()));
    int32_t n = 0;
    while (pRows->MoveNext()) ++n;
    EXPECT_EQ(1, n);
    EXPECT_EQ(10000000, pTotal->GetBandwidth());
}

TEST_F(LoadMetersTest, ThreadsSampleTheMachine) {
    {
        // The kernel's first thread object starts parts of the kernel that stay: start it first.
        TRef<ISimpleThreadOnThread> pWarm;
        ASSERT_TRUE(CreateInstanceById(pWarm));
    }
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        // Real threads, real files: the first request starts the thread, which samples at once.
        ASSERT_EQ(XRES_OK, m_Kernel.Services().GetGlobalTimer()->SetSpeed(256));
        TRef<IOrlimSysNetMeter> pNet;
        ASSERT_TRUE(CreateInstanceById(pNet));
        TRef<IOrlimSysHDDMeter> pDisk;
        ASSERT_TRUE(CreateInstanceById(pDisk));
        TRef<INetworkAdapterLoad> pTotal;
        TRef<IEnumerator> pRows;
        EXPECT_EQ(XRES_FAIL, pNet->GetAdapters(pTotal.Receive(), pRows.Receive()));
        TRef<IDiskLoad> pDiskTotal;
        TRef<IEnumerator> pDisks;
        EXPECT_EQ(XRES_FAIL, pDisk->GetDisks(pDiskTotal.Receive(), pDisks.Receive()));
        // Each request wakes the thread for one more sample; two samples make rows.
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int32_t nNet = XRES_FAIL, nDisk = XRES_FAIL;
        while ((nNet < 0 || nDisk < 0) && std::chrono::steady_clock::now() < tEnd) {
            if (nNet < 0) nNet = pNet->GetAdapters(pTotal.Receive(), pRows.Receive());
            if (nDisk < 0) nDisk = pDisk->GetDisks(pDiskTotal.Receive(), pDisks.Receive());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling, bounded by tEnd
        }
        EXPECT_EQ(XRES_OK, nNet);
        EXPECT_EQ(XRES_OK, nDisk);
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

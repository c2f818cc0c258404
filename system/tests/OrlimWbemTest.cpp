// OrlimWbemTest.cpp: the query parser and the providers over a fixture tree of system files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "system/OrlimWbem.h"
#include "system/SystemRegistration.h"
#include "system/tests/FixtureTree.h"

namespace {
std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>"; }

// A small machine: two real disks (one virtio, one SATA with a partition holding "/"), a loop
// device, a loopback, a wired adapter with a speed and a virtual one without.
void WriteMachine(const CFixtureTree& tree) {
    tree.Write("/proc/diskstats",
               "   7       0 loop0 10 0 80 0 0 0 0 0 0 4 4 0 0 0 0\n"
               "   8       0 sda 100 0 2000 50 40 0 1000 30 0 700 80 0 0 0 0\n"
               "   8       1 sda1 90 0 1800 45 40 0 1000 30 0 650 75 0 0 0 0\n"
               " 253       0 vda 5 0 8 1 3 0 16 2 0 12 3\n");
    tree.MakeFolder("/sys/block/loop0");
    tree.MakeFolder("/sys/block/sda/device");
    tree.MakeFolder("/sys/block/vda/device");
    tree.Write("/sys/block/sda/device/model", "FixtureDisk 1000\n");
    // The unit serial page: 4 header bytes (length 8 in byte 3), then the serial with padding.
    tree.Write("/sys/block/sda/device/vpd_pg80", std::string("\x00\x80\x00\x08", 4) + "  S3R1AL");
    tree.Write("/sys/class/block/sda1/partition", "1\n");
    tree.Link("/sys/dev/block/8:1", "../../devices/pci0000:00/ata1/host0/block/sda/sda1");
    tree.Write("/proc/self/mountinfo",
               "22 1 0:21 / /proc rw - proc proc rw\n"
               "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    tree.Write("/proc/uptime", "1000.50 3000.00\n");
    tree.Write("/sys/class/net/lo/ifindex", "1\n");
    tree.Write("/sys/class/net/lo/type", "772\n");
    tree.Write("/sys/class/net/lo/statistics/rx_bytes", "5\n");
    tree.Write("/sys/class/net/lo/statistics/tx_bytes", "5\n");
    tree.Write("/sys/class/net/eth0/ifindex", "2\n");
    tree.Write("/sys/class/net/eth0/type", "1\n");
    tree.Write("/sys/class/net/eth0/operstate", "up\n");
    tree.Write("/sys/class/net/eth0/speed", "100\n");
    tree.Write("/sys/class/net/eth0/statistics/rx_bytes", "1000\n");
    tree.Write("/sys/class/net/eth0/statistics/tx_bytes", "234\n");
    tree.Write("/sys/class/net/ens3/ifindex", "3\n");
    tree.Write("/sys/class/net/ens3/operstate", "down\n");
    tree.Write("/sys/class/net/ens3/speed", "-1\n");
    tree.Write("/sys/class/net/ens3/statistics/rx_bytes", "7\n");
    tree.Write("/sys/class/net/ens3/statistics/tx_bytes", "8\n");
    tree.Write("/proc/net/route",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
               "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n"
               "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n");
    tree.Write("/etc/resolv.conf", "# comment\nnameserver 9.9.9.9\nsearch example\nnameserver 1.1.1.1\n");
    tree.Write("/proc/cpuinfo",
               "processor\t: 0\nmodel name\t: Fixture CPU @ 2.00GHz\ncpu MHz\t\t: 1999.6\n\n"
               "processor\t: 1\nmodel name\t: Fixture CPU @ 2.00GHz\ncpu MHz\t\t: 2400.0\n");
    tree.Write("/sys/class/dmi/id/sys_vendor", "Fixture Inc.\n");
    tree.Write("/sys/class/dmi/id/product_name", "Board 7\n");
    tree.Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
}

class OrlimWbemTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterSystemClasses();
        WriteMachine(m_Tree);
        COrlimWbem* p = new COrlimWbem();
        p->SetRoot(m_Tree.Root());
        m_pWbem.Assign(p);
    }
    // Every row of a query as name -> first value (a missing value shows as "<null>").
    std::vector<std::map<std::u16string, std::u16string>> Rows(const char16_t* szQuery,
                                                               const std::vector<const char16_t*>& names) {
        TRef<IWideString> pQuery;
        MakeWideString(pQuery, szQuery);
        TRef<IEnumerator> pRows;
        m_pWbem->Query(pRows.Receive(), pQuery.Get());
        std::vector<std::map<std::u16string, std::u16string>> out;
        if (!pRows) return out;
        while (pRows->MoveNext()) {
            IWbemRow* pRow = QueryAs<IWbemRow>(pRows->Current());
            std::map<std::u16string, std::u16string> m;
            for (const char16_t* sz : names) {
                TRef<IWideString> pValue;
                pRow->GetText(pValue.Receive(), sz, nullptr);
                m[sz] = Text(pValue.Get());
            }
            out.push_back(m);
        }
        return out;
    }
    CKernelScope m_Kernel;
    CFixtureTree m_Tree;
    TRef<IOrlimWbem> m_pWbem;
};
}  // namespace

TEST(WqlSelectTest, ParsesTheQueriesOfTheProgram) {
    struct Case {
        const char16_t* szText;
        bool bOk;
        size_t nProperties;
        const char16_t* szClass;
    };
    const Case kCases[] = {
        {u"SELECT DiskBytesPersec, PercentIdleTime, Name FROM Win32_PerfRawData_PerfDisk_PhysicalDisk", true, 3,
         u"Win32_PerfRawData_PerfDisk_PhysicalDisk"},
        {u"SELECT * FROM Win32_DiskDrive", true, 1, u"Win32_DiskDrive"},
        {u"  select Name from Win32_Processor  ", true, 1, u"Win32_Processor"},
        // A property named like the keyword's tail is not the keyword.
        {u"SELECT Platform FROM X", true, 1, u"X"},
        {u"SELECT FROM Win32_Processor", false, 0, u""},
        {u"SELECT a,, b FROM X", false, 0, u""},
        {u"SELECT a FROM", false, 0, u""},
        {u"SELECT a FROM X WHERE b = 1", false, 0, u""},
        {u"DELETE a FROM X", false, 0, u""},
        {u"", false, 0, u""},
    };
    for (const Case& c : kCases) {
        std::vector<std::u16string> properties;
        std::u16string sClass;
        EXPECT_EQ(c.bOk, ParseWqlSelect(c.szText, properties, sClass));
        if (!c.bOk) continue;
        EXPECT_EQ(c.nProperties, properties.size());
        EXPECT_EQ(std::u16string(c.szClass), sClass);
    }
}

TEST_F(OrlimWbemTest, DisksWithADeviceOnlyNumberedInBlockOrder) {
    const auto rows = Rows(u"SELECT DiskBytesPersec, PercentIdleTime, Name FROM Win32_PerfRawData_PerfDisk_PhysicalDisk",
                           {u"Name", u"DiskBytesPersec", u"PercentIdleTime"});
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(u"0 sda", rows[0].at(u"Name"));
    EXPECT_EQ(u"1536000", rows[0].at(u"DiskBytesPersec"));  // (2000 + 1000) sectors of 512 bytes
    // 1000.5 s of uptime less 700 ms busy, in 100-ns units.
    EXPECT_EQ(u"9998000000", rows[0].at(u"PercentIdleTime"));
    EXPECT_EQ(u"1 vda", rows[1].at(u"Name"));
}

TEST_F(OrlimWbemTest, AdaptersLeaveTheLoopbackOutAndDefaultTheSpeed) {
    const auto adapters = Rows(u"SELECT InterfaceIndex, NetConnectionID, NetConnectionStatus, Description, Name FROM Win32_NetworkAdapter",
                               {u"InterfaceIndex", u"NetConnectionID", u"NetConnectionStatus", u"Name"});
    ASSERT_EQ(2u, adapters.size());
    EXPECT_EQ(u"3", adapters[0].at(u"InterfaceIndex"));
    EXPECT_EQ(u"ens3", adapters[0].at(u"NetConnectionID"));
    EXPECT_EQ(u"7", adapters[0].at(u"NetConnectionStatus"));
    EXPECT_EQ(u"2", adapters[1].at(u"NetConnectionStatus"));

    const auto counters = Rows(u"SELECT BytesTotalPerSec, BytesReceivedPerSec, BytesSentPerSec, CurrentBandwidth, Name FROM Win32_PerfRawData_Tcpip_NetworkInterface",
                               {u"Name", u"BytesTotalPerSec", u"CurrentBandwidth"});
    ASSERT_EQ(2u, counters.size());
    EXPECT_EQ(u"1000000000", counters[0].at(u"CurrentBandwidth"));  // no speed: 1000 Mbit
    EXPECT_EQ(u"eth0", counters[1].at(u"Name"));
    EXPECT_EQ(u"1234", counters[1].at(u"BytesTotalPerSec"));
    EXPECT_EQ(u"100000000", counters[1].at(u"CurrentBandwidth"));
}

TEST_F(OrlimWbemTest, ConfigurationListsGatewaysAndNameServers) {
    TRef<IWideString> pQuery;
    MakeWideString(pQuery, u"SELECT InterfaceIndex, Description, IPAddress, IPSubnet, DefaultIPGateway, DNSServerSearchOrder FROM Win32_NetworkAdapterConfiguration");
    TRef<IEnumerator> pRows;
    m_pWbem->Query(pRows.Receive(), pQuery.Get());
    ASSERT_TRUE(pRows);
    int32_t nRows = 0;
    while (pRows->MoveNext()) {
        IWbemRow* pRow = QueryAs<IWbemRow>(pRows->Current());
        ++nRows;
        TRef<IOrlimSmartArray> pDns;
        pRow->GetValues(pDns.Receive(), u"DNSServerSearchOrder");
        ASSERT_TRUE(pDns);
        ASSERT_EQ(2, static_cast<ISmartArrayCount*>(pDns.Get())->Count());
        TRef<IWideString> pFirst;
        pRow->GetText(pFirst.Receive(), u"DNSServerSearchOrder", nullptr);
        EXPECT_EQ(u"9.9.9.9", Text(pFirst.Get()));  // the first of an array
        if (pRow->GetInt64(u"InterfaceIndex", -1) == 2) {
            TRef<IWideString> pGateway;
            pRow->GetText(pGateway.Receive(), u"DefaultIPGateway", nullptr);
            EXPECT_EQ(u"192.168.2.1", Text(pGateway.Get()));
        }
    }
    EXPECT_EQ(2, nRows);
}

TEST_F(OrlimWbemTest, MachineProcessorAndSerials) {
    const auto system = Rows(u"SELECT Manufacturer, Model, SystemType FROM Win32_ComputerSystem",
                             {u"Manufacturer", u"Model", u"SystemType"});
    ASSERT_EQ(1u, system.size());
    EXPECT_EQ(u"Fixture Inc.", system[0].at(u"Manufacturer"));
    EXPECT_EQ(u"Board 7", system[0].at(u"Model"));
    EXPECT_NE(std::u16string::npos, system[0].at(u"SystemType").find(u"-based PC"));

    const auto cpus = Rows(u"SELECT CurrentClockSpeed FROM Win32_Processor", {u"CurrentClockSpeed", u"Name"});
    ASSERT_EQ(2u, cpus.size());
    EXPECT_EQ(u"2000", cpus[0].at(u"CurrentClockSpeed"));
    EXPECT_EQ(u"<null>", cpus[0].at(u"Name"));  // not selected

    const auto os = Rows(u"SELECT SerialNumber FROM Win32_OperatingSystem", {u"SerialNumber"});
    ASSERT_EQ(1u, os.size());
    EXPECT_EQ(u"0123456789abcdef0123456789abcdef", os[0].at(u"SerialNumber"));

    const auto parts = Rows(u"SELECT Antecedent, Dependent FROM Win32_LogicalDiskToPartition", {u"Antecedent", u"Dependent"});
    ASSERT_EQ(1u, parts.size());
    EXPECT_NE(std::u16string::npos, parts[0].at(u"Antecedent").find(u"Disk #0,"));

    const auto media = Rows(u"SELECT SerialNumber, Tag FROM Win32_PhysicalMedia", {u"SerialNumber", u"Tag"});
    ASSERT_EQ(2u, media.size());
    EXPECT_EQ(u"\\\\.\\PHYSICALDRIVE0", media[0].at(u"Tag"));
    EXPECT_EQ(u"S3R1AL", media[0].at(u"SerialNumber"));
    EXPECT_EQ(u"<null>", media[1].at(u"SerialNumber"));

    const auto drives = Rows(u"SELECT * FROM Win32_DiskDrive", {u"Name", u"Model"});
    ASSERT_EQ(2u, drives.size());
    EXPECT_EQ(u"FixtureDisk 1000", drives[0].at(u"Model"));
}

TEST_F(OrlimWbemTest, UnknownClassesAndBadTextsGiveNoRows) {
    EXPECT_TRUE(Rows(u"SELECT Name FROM Win32_VideoController", {u"Name"}).empty());
    EXPECT_TRUE(Rows(u"SELECT Name", {u"Name"}).empty());
    TRef<IEnumerator> pRows;
    m_pWbem->Query(pRows.Receive(), nullptr);
    ASSERT_TRUE(pRows);
    EXPECT_FALSE(pRows->MoveNext());
    // The next query after a failed one still answers.
    EXPECT_EQ(1u, Rows(u"SELECT SerialNumber FROM Win32_OperatingSystem", {u"SerialNumber"}).size());
}

TEST_F(OrlimWbemTest, RowValuesAndDefaults) {
    SWbemRowData data = {{u"Count", {u"42"}}, {u"Text", {u"4x"}}, {u"Negative", {u"-7"}}, {u"Empty", {}},
                         {u"Huge", {u"99999999999999999999"}}};
    TRef<IWbemRow> pRow(new CWbemRow(std::move(data)));
    EXPECT_EQ(42, pRow->GetInt64(u"count", -1));  // names are case-insensitive
    EXPECT_EQ(-1, pRow->GetInt64(u"Text", -1));
    EXPECT_EQ(-7, pRow->GetInt64(u"Negative", -1));
    EXPECT_EQ(5, pRow->GetInt64(u"Empty", 5));
    EXPECT_EQ(5, pRow->GetInt64(u"Huge", 5));
    EXPECT_EQ(5, pRow->GetInt64(u"Missing", 5));
    TRef<IWideString> pDefault;
    MakeWideString(pDefault, u"dflt");
    TRef<IWideString> pText;
    pRow->GetText(pText.Receive(), u"Empty", pDefault.Get());
    EXPECT_EQ(u"dflt", Text(pText.Get()));
    TRef<IEnumerator> pNames;
    pRow->GetPropertyNames(pNames.Receive());
    int32_t nNames = 0;
    while (pNames->MoveNext()) ++nNames;
    EXPECT_EQ(5, nNames);
}

TEST_F(OrlimWbemTest, RegisteredAndLeakFree) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IOrlimWbem> pWbem;
        ASSERT_TRUE(CreateInstanceById(pWbem));
        (void)Rows(u"SELECT * FROM Win32_DiskDrive", {u"Name"});
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

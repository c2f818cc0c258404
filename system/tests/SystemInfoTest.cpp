// SystemInfoTest.cpp: machine facts, the machine text and the device identity across restarts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "kernel/ClassRegistry.h"
#include "http/IOrlimHTTPCryptor.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/FileSystemCalls.h"
#include "platform/RegistryStore.h"
#include "system/OrlimWbem.h"
#include "system/SystemInfo.h"
#include "system/SystemRegistration.h"
#include "system/tests/FixtureTree.h"

namespace {
std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>"; }


// A query source over a fixture tree that counts the queries per class.
class CCountingWbem final : public TObject<IOrlimWbem> {
public:
    explicit CCountingWbem(const std::string& sRoot) {
        COrlimWbem* p = new COrlimWbem();
        p->SetRoot(sRoot);
        m_pInner.Assign(p);
    }
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_OrlimWbem || nId == IID_Object ? Iface<IOrlimWbem>() : nullptr;
    }
    void Query(IEnumerator** ppOut, IWideString* pQuery) override {
        std::vector<std::u16string> properties;
        std::u16string sClass;
        if (ParseWqlSelect(Text(pQuery), properties, sClass)) ++m_Counts[sClass];
        m_pInner->Query(ppOut, pQuery);
    }
    int32_t Count(const char16_t* szClass) { return m_Counts[szClass]; }
    int32_t IdentityQueries() {
        return Count(u"Win32_OperatingSystem") + Count(u"Win32_LogicalDiskToPartition") + Count(u"Win32_PhysicalMedia") +
               Count(u"Win32_DiskDrive");
    }

private:
    TRef<IOrlimWbem> m_pInner;
    std::map<std::u16string, int32_t> m_Counts;
};

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterFilesClasses();
        RegisterHttpClasses();
        RegisterSystemClasses();
        m_Tree.Write("/sys/class/dmi/id/sys_vendor", "System manufacturer\n");
        m_Tree.Write("/sys/class/dmi/id/product_name", "System Product Name\n");
        m_Tree.Write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Fixture  CPU\ncpu MHz\t\t: 2400.0\n");
        m_Tree.Write("/etc/machine-id", "feedfacefeedfacefeedfacefeedface\n");
        m_Tree.Write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
        m_Tree.Write("/proc/diskstats", "   8       0 sda 1 0 2 0 1 0 2 0 0 1 1\n");
        m_Tree.MakeFolder("/sys/block/sda/device");
        m_Tree.Write("/sys/block/sda/device/serial", "DISK-SERIAL-9\n");
        m_Tree.Write("/proc/uptime", "10.0 1.0\n");
        m_sPrimary = WideFromUtf8(m_Tree.Root() + "/store/primary/DeviceUID.bin");
        m_sSecondary = WideFromUtf8(m_Tree.Root() + "/store/secondary/DeviceUID.bin");
    }
    // A new service as a process start would make it.
    TRef<ISystemInfo> Start(CCountingWbem** ppWbem) {
        CSystemInfo* p = new CSystemInfo();
        TRef<ISystemInfo> r(p);
        p->SetRoot(m_Tree.Root());
        CCountingWbem* pWbem = new CCountingWbem(m_Tree.Root());
        p->SetWbem(pWbem);
        p->SetIdentityPaths(m_sPrimary, m_sSecondary);
        *ppWbem = pWbem;
        return r;
    }
    std::u16string Uid(ISystemInfo* p) {
        TRef<IWideString> s;
        p->GetDeviceUID(s.Receive());
        return Text(s.Get());
    }
    std::string File(const std::u16string& sPath) {
        std::ifstream in(std::filesystem::path(std::string(sPath.begin(), sPath.end())), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    CKernelScope m_Kernel;
    CFixtureTree m_Tree;
    std::u16string m_sPrimary, m_sSecondary;
};
}  // namespace

TEST_F(SystemInfoTest, MachineFacts) {
    CCountingWbem* pWbem = nullptr;
    TRef<ISystemInfo> p = Start(&pWbem);
    TRef<IWideString> s;
    p->GetMachineText(s.Receive());
    // The placeholder maker and model go; blanks collapse.
    const std::u16string sMachine = Text(s.Get());
    EXPECT_EQ(std::u16string::npos, sMachine.find(u"System"));
    EXPECT_EQ(std::u16string::npos, sMachine.find(u"  "));
    EXPECT_NE(std::u16string::npos, sMachine.find(u"-based PC Fixture CPU"));
    p->GetOsFamilyName(s.Receive());
    EXPECT_EQ(u"Linux", Text(s.Get()));
    p->GetOsName(s.Receive());
    EXPECT_EQ(u"12", Text(s.Get()));
    EXPECT_EQ(4, p->GetOsKind());
    EXPECT_EQ(0, p->GetPlatformId());
    EXPECT_EQ(0, p->GetOsVersionCode());
    EXPECT_EQ(2, p->GetArchitectureCode());
    EXPECT_EQ(0, p->GetMacAddress(0));
    uint32_t nColour = 0;
    EXPECT_EQ(&nColour, p->GetColorValue(&nColour));
    EXPECT_EQ(0xFF96F0F0u, nColour);
    // Two clock reads within 5 s of kernel time ask once.
    ASSERT_EQ(XRES_OK, m_Kernel.Services().GetGlobalTimer()->SetSpeed(0));
    EXPECT_EQ(2400, p->GetCpuClockMHz().nCurrent);
    EXPECT_EQ(2400, p->GetCpuClockMHz().nNominal);  // no frequency driver: the cpuinfo clock
    EXPECT_EQ(1, pWbem->Count(u"Win32_Processor") - 1);  // one for the machine text, one for the clock
    m_Kernel.Advance(60000000);
    m_Tree.Write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Fixture  CPU\ncpu MHz\t\t: 0.0\n");
    EXPECT_EQ(2400, p->GetCpuClockMHz().nCurrent);  // all clocks 0: unchanged
    EXPECT_EQ(3, pWbem->Count(u"Win32_Processor"));
}

TEST_F(SystemInfoTest, PowerWithAndWithoutBattery) {
    CCountingWbem* pWbem = nullptr;
    TRef<ISystemInfo> p = Start(&pWbem);
    int32_t nSeconds = 0, nPercent = 0;
    bool bMains = false;
    EXPECT_EQ(-1, p->GetPowerStatus(&nSeconds, &bMains, &nPercent));
    EXPECT_TRUE(bMains);
    EXPECT_EQ(-1, nPercent);
    m_Tree.Write("/sys/class/power_supply/BAT0/type", "Battery\n");
    m_Tree.Write("/sys/class/power_supply/BAT0/capacity", "57\n");
    m_Tree.Write("/sys/class/power_supply/BAT0/energy_now", "10000000\n");
    m_Tree.Write("/sys/class/power_supply/BAT0/power_now", "5000000\n");
    m_Tree.Write("/sys/class/power_supply/AC/type", "Mains\n");
    m_Tree.Write("/sys/class/power_supply/AC/online", "0\n");
    EXPECT_EQ(57, p->GetPowerStatus(&nSeconds, &bMains, nullptr));
    EXPECT_FALSE(bMains);
    EXPECT_EQ(7200, nSeconds);
}

TEST_F(SystemInfoTest, IdentityIsBuiltOnceAndReadBackAfterARestart) {
    std::u16string sFirst;
    {
        CCountingWbem* pWbem = nullptr;
        TRef<ISystemInfo> p = Start(&pWbem);
        sFirst = Uid(p.Get());
        EXPECT_GT(pWbem->IdentityQueries(), 0);
        EXPECT_EQ(sFirst, Uid(p.Get()));  // cached
    }
    ASSERT_EQ(38u, sFirst.size());
    EXPECT_EQ(u"WinPC-", sFirst.substr(0, 6));
    for (char16_t c : sFirst.substr(6)) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
    EXPECT_FALSE(File(m_sPrimary).empty());
    EXPECT_EQ(File(m_sPrimary), File(m_sSecondary));

    // The raw identity is the machine's serial, the disk serial and the CPU signature.
    uint32_t nCpu = 0;
    std::u16string sCpu;
    if (CSystemCalls::CpuIdLeaf1(nCpu)) {
        const uint8_t b[4] = {uint8_t(nCpu), uint8_t(nCpu >> 8), uint8_t(nCpu >> 16), uint8_t(nCpu >> 24)};
        sCpu = CSystemInfo::BytesToHex(b, 4);
    }
    EXPECT_EQ(CSystemInfo::PublicDeviceUid(u"WinPC-feedfacefeedfacefeedfacefeedface-HDDDISK-SERIAL-9-CPU" + sCpu), sFirst);

    // Restart: the stored value decodes; no disk, CPU or serial source is asked.
    m_Tree.Write("/etc/machine-id", "0000000000000000000000000000000\n");
    {
        CCountingWbem* pWbem = nullptr;
        TRef<ISystemInfo> p = Start(&pWbem);
        EXPECT_EQ(sFirst, Uid(p.Get()));
        EXPECT_EQ(0, pWbem->IdentityQueries());
    }

    // Primary deleted: the secondary answers and the primary is not written again.
    std::filesystem::remove(std::string(m_sPrimary.begin(), m_sPrimary.end()));
    {
        CCountingWbem* pWbem = nullptr;
        TRef<ISystemInfo> p = Start(&pWbem);
        EXPECT_EQ(sFirst, Uid(p.Get()));
        EXPECT_EQ(0, pWbem->IdentityQueries());
    }
    EXPECT_TRUE(File(m_sPrimary).empty());

    // Primary damaged: a new identity is built from the sources and both values are rewritten.
    std::ofstream(std::string(m_sPrimary.begin(), m_sPrimary.end()), std::ios::binary) << "damaged bytes";
    std::u16string sRebuilt;
    {
        CCountingWbem* pWbem = nullptr;
        TRef<ISystemInfo> p = Start(&pWbem);
        sRebuilt = Uid(p.Get());
        EXPECT_GT(pWbem->IdentityQueries(), 0);
    }
    EXPECT_NE(sFirst, sRebuilt);  // the machine id changed since the first build
    EXPECT_EQ(File(m_sPrimary), File(m_sSecondary));
    {
        CCountingWbem* pWbem = nullptr;
        TRef<ISystemInfo> p = Start(&pWbem);
        EXPECT_EQ(sRebuilt, Uid(p.Get()));
        EXPECT_EQ(0, pWbem->IdentityQueries());
    }

    // A changed machine text cannot decode the stored value: rebuilt.
    m_Tree.Write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Other CPU\ncpu MHz\t\t: 2400.0\n");
    {
        CCountingWbem* pWbem = nullptr;
        TRef<ISystemInfo> p = Start(&pWbem);
        EXPECT_EQ(sRebuilt, Uid(p.Get()));  // the same sources give the same identity
        EXPECT_GT(pWbem->IdentityQueries(), 0);
    }
}

TEST(SystemInfoHexTest, BytesInMemoryOrder) {
    const uint32_t n = 0x12345678;
    const uint8_t b[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    EXPECT_EQ(u"78563412", CSystemInfo::BytesToHex(b, 4));
    const uint8_t c[3] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(u"00AB0F", CSystemInfo::BytesToHex(c, 3));
}

TEST_F(SystemInfoTest, SharedInstanceOnTheMachine) {
    TRef<ISystemInfo> p;
    ASSERT_TRUE(CreateInstanceById(p));
    TRef<ISystemInfo> q;
    ASSERT_TRUE(CreateInstanceById(q));
    EXPECT_EQ(p.Get(), q.Get());
    EXPECT_EQ(CSystemCalls::ProcessorCount(), p->GetProcessorCount());
}

// The identity in its registry places: the keys and both values are written in one durable step
// (the two contents, then each folder that changed once: not a sync per key and value), the
// stored form is the store's usual one, and a restart reads it back without writing anything.
TEST_F(SystemInfoTest, IdentityInTheRegistryIsStoredInOneDurableStep) {
    // The registry driver reads the state folder when the file-system facade first makes it,
    // which this test's kernel has not done yet.
    struct SStateFolder {
        const char* pszOld = std::getenv("QUENFOLD_STATE_DIR");
        const std::string sOld = pszOld ? pszOld : "";
        ~SStateFolder() {
            if (pszOld) {
                ::setenv("QUENFOLD_STATE_DIR", sOld.c_str(), 1);
            } else {
                ::unsetenv("QUENFOLD_STATE_DIR");
            }
        }
    } restore;  // whatever the test's end
    const std::string sState = m_Tree.Root() + "/state";
    std::filesystem::create_directories(sState);
    ASSERT_EQ(0, ::setenv("QUENFOLD_STATE_DIR", sState.c_str(), 1));
    const std::u16string sPrimary =
        u"registry://HKEY_CLASSES_ROOT\\CLSID\\{ACD30911-A548-427E-825F-CD963B7034FD}\\DeviceUID.bin";
    const std::u16string sSecondary =
        u"registry://HKEY_CURRENT_USER\\Identities\\{ACD30911-A548-427E-825F-CD963B7034FD}\\DeviceUID.bin";
    std::u16string sFirst;
    {
        CCountingWbem* pWbem = nullptr;
        TRef<ISystemInfo> p = Start(&pWbem);
        static_cast<CSystemInfo*>(p.Get())->SetIdentityPaths(sPrimary, sSecondary);
        const uint64_t nBefore = CFileSystemCalls::SyncCount();
        sFirst = Uid(p.Get());
        // Two contents; the folders of both roots, of CLSID and Identities (each with a new key)
        // and of the two keys that hold the values.
        EXPECT_EQ(2u + 6u, CFileSystemCalls::SyncCount() - nBefore);
        EXPECT_GT(pWbem->IdentityQueries(), 0);
    }
    EXPECT_EQ(u"WinPC-", sFirst.substr(0, 6));
    // The stored form: a value file of the store, the same bytes in both places.
    const CRegistryStore store(sState + "/registry");
    uint32_t nType = 0;
    std::vector<uint8_t> primary, secondary;
    ASSERT_EQ(XRES_OK, store.QueryValue(ERegistryRoot::ClassesRoot, u"CLSID\\{ACD30911-A548-427E-825F-CD963B7034FD}",
                                        u"DeviceUID", nType, primary));
    EXPECT_EQ(uint32_t(ERegType_Binary), nType);
    ASSERT_EQ(XRES_OK, store.QueryValue(ERegistryRoot::CurrentUser, u"Identities\\{ACD30911-A548-427E-825F-CD963B7034FD}",
                                        u"DeviceUID", nType, secondary));
    EXPECT_FALSE(primary.empty());
    EXPECT_EQ(primary, secondary);
    {
        CCountingWbem* pWbem = nullptr;
        TRef<ISystemInfo> p = Start(&pWbem);
        static_cast<CSystemInfo*>(p.Get())->SetIdentityPaths(sPrimary, sSecondary);
        const uint64_t nBefore = CFileSystemCalls::SyncCount();
        EXPECT_EQ(sFirst, Uid(p.Get()));
        EXPECT_EQ(0u, CFileSystemCalls::SyncCount() - nBefore);
        EXPECT_EQ(0, pWbem->IdentityQueries());
    }
}

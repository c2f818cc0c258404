// MachineTest.cpp: the service's figures against what the machine's own tools report.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/SystemFiles.h"
#include "system/OrlimWbem.h"
#include "system/SystemInfoUtils.h"
#include "system/SystemRegistration.h"

namespace {
std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>"; }

// The standard output of a shell command; empty when it cannot run.
std::string RunCommand(const char* szCommand) {
    std::string s;
    FILE* f = popen(szCommand, "r");
    if (!f) return s;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
    pclose(f);
    return s;
}

int64_t Number(const std::string& s) { return s.empty() ? -1 : std::stoll(s); }

// The value of an attribute of the first element named szElement in an XML text.
std::u16string AttributeOf(const std::u16string& sXml, const char16_t* szElement, const char16_t* szName) {
    const size_t nElement = sXml.find(u"<" + std::u16string(szElement) + u" ");
    if (nElement == std::u16string::npos) return {};
    const std::u16string sKey = u" " + std::u16string(szName) + u"=\"";
    const size_t nEnd = sXml.find(u">", nElement);
    const size_t nAt = sXml.find(sKey, nElement);
    if (nAt == std::u16string::npos || nAt > nEnd) return {};
    const size_t nStart = nAt + sKey.size();
    return sXml.substr(nStart, sXml.find(u'"', nStart) - nStart);
}

int64_t Int(const std::u16string& s) { return s.empty() ? -1 : std::stoll(std::string(s.begin(), s.end())); }

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterFilesClasses();
        RegisterHttpClasses();
        RegisterSystemClasses();
        COrlimSystemInfoUtils* p = new COrlimSystemInfoUtils();
        m_pRaw = p;
        m_pUtils.Assign(p);
    }
    std::u16string SystemDocument() {
        TRef<IOrlimDataBuffer> p = m_pRaw->SystemDocument();
        std::u16string s;
        if (!p) return s;
        const uint8_t* b = p->GetDataConst();
        for (int32_t i = 2; i + 1 < p->GetSize(); i += 2) s.push_back(char16_t(b[i] | (b[i + 1] << 8)));
        return s;
    }
    CKernelScope m_Kernel;
    COrlimSystemInfoUtils* m_pRaw = nullptr;
    TRef<IOrlimSystemInfoUtils> m_pUtils;
};
}  // namespace

TEST_F(MachineTest, FiguresAgreeWithTheMachinesTools) {
    const std::u16string sXml = SystemDocument();
    ASSERT_FALSE(sXml.empty());
    const int64_t nProcessors = Number(RunCommand("nproc --all"));
    TRef<ISystemInfo> pInfo;
    ASSERT_TRUE(CreateInstanceById(pInfo));
    if (nProcessors > 0) {
        EXPECT_EQ(nProcessors, pInfo->GetProcessorCount());
    }

    // free -b: "Mem:  total used free shared buff/cache available".
    std::istringstream free(RunCommand("free -b | sed -n 2p"));
    std::string sLabel;
    int64_t nTotal = -1, nUsed = 0, nFree = 0, nShared = 0, nCache = 0, nAvailable = -1;
    free >> sLabel >> nTotal >> nUsed >> nFree >> nShared >> nCache >> nAvailable;
    if (nTotal > 0) {
        EXPECT_EQ(nTotal, Int(AttributeOf(sXml, u"memory", u"totalPhys")));
        // Available memory moves while the test runs: within a tenth of the total.
        EXPECT_NEAR(double(nAvailable), double(Int(AttributeOf(sXml, u"memory", u"availPhys"))), double(nTotal) / 10);
    }

    // df -B1 /: the "/" volume's size.
    std::istringstream df(RunCommand("df -B1 --output=size / | tail -1"));
    int64_t nRootSize = -1;
    df >> nRootSize;
    if (nRootSize > 0) {
        const size_t nDrive = sXml.find(u"<drive name=\"/\"");
        ASSERT_NE(std::u16string::npos, nDrive);
        EXPECT_EQ(nRootSize, Int(AttributeOf(sXml.substr(nDrive), u"drive", u"size")));
    }

    // The System line: Linux and the os-release version.
    TRef<IWideString> pText;
    m_pUtils->GetSystemInfoText(pText.Receive(), true);
    CSystemFiles files("/");
    const std::string sVersion = files.ReadOsRelease("VERSION_ID");
    EXPECT_EQ(0u, Text(pText.Get()).find(u"System:\t\tLinux " + WideFromUtf8(sVersion.empty() ? "unknown" : sVersion) + u"\r\n"));
    EXPECT_NE(std::u16string::npos, Text(pText.Get()).find(u"DeviceUID: \tWinPC-"));
}

TEST_F(MachineTest, AdaptersAndDisksOfTheMachine) {
    // Interfaces: every entry of /sys/class/net but the loopback.
    size_t nInterfaces = 0;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
        if (e.path().filename() != "lo") ++nInterfaces;
    }
    TRef<IOrlimWbem> pWbem;
    ASSERT_TRUE(CreateInstanceById(pWbem));
    auto count = [&](const char16_t* szQuery) {
        TRef<IWideString> pQuery;
        MakeWideString(pQuery, szQuery);
        TRef<IEnumerator> pRows;
        pWbem->Query(pRows.Receive(), pQuery.Get());
        size_t n = 0;
        while (pRows && pRows->MoveNext()) ++n;
        return n;
    };
    EXPECT_EQ(nInterfaces, count(u"SELECT Name FROM Win32_NetworkAdapter"));
    // Disks: those of /sys/block with a device.
    size_t nDisks = 0;
    for (const auto& e : std::filesystem::directory_iterator("/sys/block")) {
        if (std::filesystem::exists(e.path() / "device")) ++nDisks;
    }
    EXPECT_EQ(nDisks, count(u"SELECT Name FROM Win32_PerfRawData_PerfDisk_PhysicalDisk"));
}

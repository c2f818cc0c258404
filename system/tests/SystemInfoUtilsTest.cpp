// SystemInfoUtilsTest.cpp: report formatters, the report texts, the page list and the meter
// registry of the shared information service.
#include <gtest/gtest.h>

#include <string>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "system/IMultipleMonitors.h"
#include "system/ProcessMeters.h"
#include "system/SystemInfoUtils.h"
#include "system/SystemRegistration.h"
#include "system/tests/FakeSystemInfo.h"

namespace {
std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>"; }
TRef<IWideString> W(const char16_t* sz) {
    TRef<IWideString> p;
    MakeWideString(p, sz);
    return p;
}

class SystemInfoUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterFilesClasses();
        RegisterHttpClasses();
        RegisterSystemClasses();
        COrlimSystemInfoUtils* p = new COrlimSystemInfoUtils();
        m_pRaw = p;
        m_pUtils.Assign(p);
        m_pInfo.Assign(new CFakeSystemInfo(4, 2000, 2400));
        p->SetSystemInfo(m_pInfo.Get());
    }
    std::u16string Dynamic() {
        TRef<IWideString> p;
        m_pUtils->GetDynamicAppInfoText(p.Receive());
        return Text(p.Get());
    }
    CKernelScope m_Kernel;
    // A document's text (UTF-16 after its byte-order mark).
    std::u16string Document(bool bSystem) {
        TRef<IOrlimDataBuffer> p = bSystem ? m_pRaw->SystemDocument() : m_pRaw->AppDocument();
        if (!p) return u"<none>";
        std::u16string s;
        const uint8_t* b = p->GetDataConst();
        for (int32_t i = 2; i + 1 < p->GetSize(); i += 2) s.push_back(char16_t(b[i] | (b[i + 1] << 8)));
        return s;
    }
    COrlimSystemInfoUtils* m_pRaw = nullptr;
    TRef<IOrlimSystemInfoUtils> m_pUtils;
    TRef<CFakeSystemInfo> m_pInfo;
};
}  // namespace

TEST(ReportFormatTest, Numbers) {
    CKernelScope kernel;
    struct Case {
        std::u16string sGot;
        const char16_t* szExpected;
    };
    const Case kCases[] = {
        {FormatPercent256(12800), u"50.00"}, {FormatPercent256(25600), u"100.00"}, {FormatPercent256(0), u"0.00"},
        {FormatPercent256(3), u"0.01"},      {FormatPercent256(6400), u"25.00"},
        {FormatMHz(10239), u"9.9MHz"},       {FormatMHz(10240), u"10MHz"},          {FormatMHz(0), u"0.0MHz"},
        {FormatRate(1024), u"1024byte/sec"}, {FormatRate(1025), u"1.0Kb/sec"},      {FormatRate(1048576), u"1024.0Kb/sec"},
        {FormatRate(1048577), u"1.0Mb/sec"}, {FormatRate(0), u"0byte/sec"},
        // One processor of four fully busy: a quarter of the machine, all of one core.
        {FormatLoad(6400, 2048000, 4), u"25.00% (2000MHz = 100%core)"},
    };
    for (const Case& c : kCases) EXPECT_EQ(std::u16string(c.szExpected), c.sGot);
}

TEST_F(SystemInfoUtilsTest, StaticTextsInBothForms) {
    TRef<IWideString> p;
    m_pUtils->GetAppInfoText(p.Receive(), false);
    const std::u16string sApp = Text(p.Get());
    EXPECT_EQ(0u, sApp.find(u"Application: Quenfold x64. Version: 3.1.1655. Started: "));
    EXPECT_EQ(u". ", sApp.substr(sApp.size() - 2));
    EXPECT_NE(std::u16string::npos, sApp.find(u"GMT; Local: "));
    m_pUtils->GetAppInfoText(p.Receive(), true);
    EXPECT_EQ(0u, Text(p.Get()).find(u"Application: \tQuenfold x64\r\nVersion: \t3.1.1655\r\nStarted: \t"));

    m_pUtils->GetSystemInfoText(p.Receive(), true);
    const std::u16string sMulti = Text(p.Get());
    EXPECT_NE(std::u16string::npos, sMulti.find(u"CPUInfo:\t4x 2400 MHz ("));
    EXPECT_EQ(std::u16string::npos, sMulti.find(u"Ethernet"));
    EXPECT_EQ(std::u16string::npos, sMulti.find(u"DeviceUID"));  // the fake has none
}

TEST_F(SystemInfoUtilsTest, MeterRegistryAndDynamicAppText) {
    // Only "MainApp": summary lines, no detail lines.
    std::u16string s = Dynamic();
    EXPECT_EQ(0u, s.find(u"CPU App: \t"));
    EXPECT_NE(std::u16string::npos, s.find(u"Memory App: \t"));
    EXPECT_EQ(std::u16string::npos, s.find(u"MainApp"));
    EXPECT_NE(std::u16string::npos, s.find(u"EPOC-Timer: \tG:("));
    EXPECT_NE(std::u16string::npos, s.find(u"Global-Timer: \t"));
    EXPECT_NE(std::u16string::npos, s.find(u"Memory Manager: "));

    TRef<IOrlimCPUMeter> pMeter;
    ASSERT_TRUE(CreateInstanceById(pMeter));
    EXPECT_EQ(XRES_OK, m_pUtils->AddCpuMeter(pMeter.Get(), nullptr));
    s = Dynamic();
    EXPECT_NE(std::u16string::npos, s.find(u"\t?: \t"));  // a null name shows as "?"
    EXPECT_NE(std::u16string::npos, s.find(u"\tMainApp: \t"));
    // The same meter again keeps one entry with the last name.
    EXPECT_EQ(XRES_OK, m_pUtils->AddCpuMeter(pMeter.Get(), W(u"Worker").Get()));
    s = Dynamic();
    EXPECT_EQ(std::u16string::npos, s.find(u"\t?: \t"));
    EXPECT_NE(std::u16string::npos, s.find(u"\tWorker: \t"));
    EXPECT_EQ(XRES_OK, m_pUtils->RemoveCpuMeter(pMeter.Get()));
    EXPECT_EQ(std::u16string::npos, Dynamic().find(u"Worker"));
    EXPECT_EQ(XRES_OK, m_pUtils->AddCpuMeter(nullptr, W(u"x").Get()));
}

TEST_F(SystemInfoUtilsTest, PathsAndPlatformOperations) {
    TRef<IOrlimSmartArray> pPaths;
    EXPECT_EQ(XRES_OK, m_pUtils->GetHttpPaths(pPaths.Receive()));
    ASSERT_TRUE(pPaths);
    std::u16string sAll;
    for (int32_t i = 0; i < static_cast<ISmartArrayCount*>(pPaths.Get())->Count(); ++i) {
        TRef<IObject> p;
        static_cast<ISmartArrayCount*>(pPaths.Get())->GetAt(p.Receive(), i);
        sAll += Text(QueryAs<IWideString>(p.Get())) + u" ";
    }
    EXPECT_EQ(u"/PrintAppInfo /PrintAppInfoDynamic /PrintSystemInfo /PrintSystemInfoDynamic /appinfo /system ", sAll);

    EXPECT_EQ(6, m_pUtils->PlatformFromSystemText(W(u"System: Linux 12. Lang: en_US. ").Get()));
    EXPECT_EQ(-1, m_pUtils->PlatformFromSystemText(W(u"Lang: en_US. Model: x. ").Get()));
    TRef<IOrlimSmartBank> pBank;
    m_pUtils->ParseSystemText(pBank.Receive(), W(u"System: Windows 10. Lang: en_US.").Get());
    ASSERT_TRUE(pBank);
    TRef<IObject> pValue;
    IBankReader* pReader = QueryAs<IBankReader>(pBank.Get());
    ASSERT_NE(nullptr, pReader);
    pReader->Get(pValue.Receive(), W(u"SYSTEM").Get());  // case-insensitive keys
    EXPECT_EQ(u"Windows 10", Text(QueryAs<IWideString>(pValue.Get())));

    TRef<IWideString> p;
    m_pUtils->MapPlatformAlias(p.Receive(), W(u"17").Get(), false);
    EXPECT_EQ(u"5", Text(p.Get()));
    m_pUtils->MapPlatformAlias(p.Receive(), W(u"5").Get(), true);
    EXPECT_EQ(u"5", Text(p.Get()));
    m_pUtils->MapPlatformAlias(p.Receive(), W(u"5").Get(), false);
    EXPECT_FALSE(p);
    TRef<IEnumerator> pKeys;
    m_pUtils->GetPlatformAliasKeys(pKeys.Receive());
    std::u16string sKeys;
    while (pKeys->MoveNext()) sKeys += Text(QueryAs<IWideString>(pKeys->Current())) + u" ";
    EXPECT_EQ(u"16 17 ", sKeys);
    m_pUtils->PlatformDisplayName(p.Receive(), 15);
    EXPECT_EQ(u"WAP", Text(p.Get()));

    int32_t nRate = 0, nPercent = 0;
    bool bLow = true, bBelow = true;
    EXPECT_FALSE(m_pUtils->GetBatteryState(&nRate, &nPercent, &bLow, &bBelow, nullptr, 600));
    EXPECT_EQ(100, nPercent);  // no battery
    EXPECT_EQ(0, nRate);
}

TEST_F(SystemInfoUtilsTest, Documents) {
    const std::u16string sApp = Document(false);
    EXPECT_NE(std::u16string::npos, sApp.find(u"<appinfo name=\"Quenfold\" version=\"3.1.1655\" started64=\""));
    EXPECT_NE(std::u16string::npos, sApp.find(u"<cpu percent=\""));
    EXPECT_NE(std::u16string::npos, sApp.find(u"<memory WorkingSetSize=\""));
    EXPECT_EQ(std::u16string::npos, sApp.find(u"<item"));  // only "MainApp" is registered

    const std::u16string sSystem = Document(true);
    EXPECT_NE(std::u16string::npos, sSystem.find(u"<system>"));
    EXPECT_NE(std::u16string::npos, sSystem.find(u"<hdd"));
    // The machine's "/" is a fixed volume with a size.
    EXPECT_NE(std::u16string::npos, sSystem.find(u"<drive name=\"/\" size=\""));
    EXPECT_NE(std::u16string::npos, sSystem.find(u"<memory percent=\""));
    // Disks and adapters need two samples of their meters: not in the first document.
    EXPECT_EQ(std::u16string::npos, sSystem.find(u"<disk "));
    EXPECT_EQ(std::u16string::npos, sSystem.find(u"<net "));
}

namespace {
// A desktop of 2560x1440 whose first monitor is 1920x1080 at 120 DPI.
class CTwoScreenArea final : public TObject<IScreenArea> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_ScreenArea || nId == IID_Object ? Iface<IScreenArea>() : nullptr;
    }
    ScreenRect* GetScreenRect(ScreenRect* pOut) override {
        *pOut = ScreenRect{0, 0, 1920, 1080};
        return pOut;
    }
    void* GetMonitorHandle() override { return this; }
    int32_t GetAreaFlags() override { return 0; }
    int32_t GetDpi() override { return 120; }
};

class CDesktopMonitors final : public TObject<IMultipleMonitors, TClassInfo<IID_MultipleMonitors, 0, 797>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_MultipleMonitors || nId == IID_Object) return Iface<IMultipleMonitors>();
        return ClassInfoFor(nId);
    }
    ScreenRect* GetScreenRect(ScreenRect* pOut) override {
        *pOut = ScreenRect{0, 0, 2560, 1440};
        return pOut;
    }
    int32_t GetMonitorInfo(const ScreenRect* pRect, IScreenArea** ppArea, bool) override {
        if (!pRect || !ppArea) return -1;
        TRef<IScreenArea> pArea(new CTwoScreenArea());
        if (*ppArea) (*ppArea)->Release();
        *ppArea = pArea.Detach();
        return 0;
    }
};

// Puts the desktop in place of the machine's monitors for one test.
class ScreenTest : public SystemInfoUtilsTest {
protected:
    void SetUp() override {
        SystemInfoUtilsTest::SetUp();
        BindRegisteredClass(IID_MultipleMonitors, 0, ConstructClass<CDesktopMonitors>);
    }
    void TearDown() override { RegisterSystemClasses(); }
};
}  // namespace

TEST_F(SystemInfoUtilsTest, HeadlessMachineHasNoScreenLine) {
    TRef<IWideString> p;
    m_pUtils->GetDynamicSystemInfoText(p.Receive());
    EXPECT_EQ(std::u16string::npos, Text(p.Get()).find(u"Screen:"));
    EXPECT_EQ(std::u16string::npos, Document(true).find(u"<screen"));
}

TEST_F(ScreenTest, ScreenLineTakesTheMonitorAtTheDesktopsCorner) {
    const SScreenInfo screen = GetScreenInfo();
    EXPECT_EQ(1920, screen.Width());
    EXPECT_EQ(1080, screen.Height());
    TRef<IWideString> p;
    m_pUtils->GetDynamicSystemInfoText(p.Receive());
    EXPECT_EQ(0u, Text(p.Get()).find(u"Screen: \t1920x1080 DPI:120\r\n"));
    const std::u16string sDocument = Document(true);
    EXPECT_NE(std::u16string::npos, sDocument.find(u"<screen size=\"1920x1080\" dpi=\"120\"/>"));
    // The screen follows the hardware element and comes before the processor's.
    EXPECT_LT(sDocument.find(u"<hardware"), sDocument.find(u"<screen"));
}

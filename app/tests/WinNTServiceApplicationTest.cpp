// WinNTServiceApplicationTest.cpp: the runner's command parsing and the texts it builds.
#include "app/WinNTServiceApplication.h"

#include "app/tests/AppTestSupport.h"
#include "kernel/IWinCommandLine.h"
#include "platform/ServiceStore.h"

namespace {

class WinNTServiceApplicationTest : public AppKernelTest {
protected:
    TRef<IWinCommandLine> Parsed(const char16_t* szText) {
        TRef<IWinCommandLine> p;
        EXPECT_TRUE(CreateInstanceById(p));
        if (p) {
            EXPECT_EQ(XRES_OK, p->Parse(szText));
        }
        return p;
    }
    static std::u16string ProgramPath() {
        TRef<IWideString> p;
        NarrowToWideString(p, CurrentExecutablePath().c_str(), 65001, -1);
        return Text(p.Get());
    }
};

struct SDisplayCase {
    const char* szWhat;
    const char16_t* szName;
    const char16_t* szExpected;
};

TEST_F(WinNTServiceApplicationTest, DisplayNameCarriesTheProductWordOnce) {
    const SDisplayCase cases[] = {
        {"plain name", u"all", u"Quenfold all"},
        {"product word in any case", u"QUENFOLD", u"QUENFOLD"},
        {"product word inside", u"myQuenFoldNode", u"myQuenFoldNode"},
        {"part of the product word", u"fold", u"fold"},
        {"other", u"edge-7", u"Quenfold edge-7"},
    };
    for (const SDisplayCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pOut;
        CWinNTServiceApplication::MakeServiceDisplayName(pOut, Wide(c.szName).Get());
        EXPECT_EQ(c.szExpected, Text(pOut.Get()));
    }
}

TEST_F(WinNTServiceApplicationTest, ServiceCommandLineDropsEveryServiceArgument) {
    TRef<IWinCommandLine> p = Parsed(u"prog --service:install \"a b\" --serviceX --service --other=1");
    TRef<IWideString> pOut;
    CWinNTServiceApplication::BuildServiceCommandLine(pOut, p.Get());
    EXPECT_EQ(u"\"" + ProgramPath() + u"\" \"a b\" \"--other=1\" ", Text(pOut.Get()));
}

TEST_F(WinNTServiceApplicationTest, ServiceMarkerIsFoundInAnyPlace) {
    EXPECT_TRUE(CWinNTServiceApplication::HasServiceArgument(Parsed(u"prog --service").Get()));
    EXPECT_TRUE(CWinNTServiceApplication::HasServiceArgument(Parsed(u"--service").Get()));
    EXPECT_FALSE(CWinNTServiceApplication::HasServiceArgument(Parsed(u"prog --service:install --Service").Get()));
}

TEST_F(WinNTServiceApplicationTest, WithoutACommandTheApplicationRuns) {
    TRef<IApplication> pHeld = MakeObject<CWinNTServiceApplication, IApplication>();
    auto* pRunner = static_cast<CWinNTServiceApplication*>(pHeld.Get());
    EXPECT_EQ(-1, pRunner->DoServiceCommand(Parsed(u"prog").Get()));
    EXPECT_EQ(-1, pRunner->DoServiceCommand(Parsed(u"prog --service:name=x --x=1 --service:bogus").Get()));
    EXPECT_EQ(-1, pRunner->DoServiceCommand(Parsed(u"--service:install").Get()));  // the program path only
    TRef<IApplication> pApplication;
    CWinNTServiceApplication::FindApplication(pApplication);
    EXPECT_FALSE(pApplication);  // no agent bound in this binary
    // Then the runner says so (on standard error) and ends with its own code.
    EXPECT_EQ(3, pRunner->Run(Wide(u"/usr/bin/quenfold").Get()));
}

TEST_F(WinNTServiceApplicationTest, InstallOptions) {
    TRef<IApplication> pHeld = MakeObject<CWinNTServiceApplication, IApplication>();
    auto* pRunner = static_cast<CWinNTServiceApplication*>(pHeld.Get());
    struct SCase {
        const char* szWhat;
        const char16_t* szCommandLine;
        const char* szName;
        const char* szDisplayName;
        int32_t nStartType;
    };
    const SCase cases[] = {
        {"defaults", u"prog --service:install", "all", "Quenfold all", EServiceStart_Auto},
        {"name and demand start", u"prog --service:install --service:name=n1 --service:autostart=false", "n1",
         "Quenfold n1", EServiceStart_Demand},
        {"unknown autostart value keeps the default", u"prog --service:autostart=no --service:install --service:name=n2",
         "n2", "Quenfold n2", EServiceStart_Auto},
        {"product word as name", u"prog --service:install --service:name=QuenFold", "QuenFold", "QuenFold",
         EServiceStart_Auto},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(0, pRunner->DoServiceCommand(Parsed(c.szCommandLine).Get()));
        SServiceConfig config;
        ASSERT_EQ(XRES_OK, CServiceStore().ReadConfig(c.szName, config));
        EXPECT_EQ(c.szDisplayName, config.sDisplayName);
        EXPECT_EQ(c.nStartType, config.nStartType);
    }
    // Installing again fails, and says so in the exit code.
    EXPECT_EQ(1, pRunner->DoServiceCommand(Parsed(u"prog --service:install --service:name=n1").Get()));
}

}  // namespace

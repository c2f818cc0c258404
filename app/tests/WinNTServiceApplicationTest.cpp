// WinNTServiceApplicationTest.cpp: the runner's command parsing and the texts it builds.
#include "app/WinNTServiceApplication.h"

#include <unistd.h>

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

// Install records the paths of the agent's file options as absolute ones, taken against the working
// folder; URLs, absolute paths, "stdout" and other options stay as given.
TEST_F(WinNTServiceApplicationTest, InstallCommandLineMakesRelativePathsAbsolute) {
    char szHere[4096];
    ASSERT_NE(nullptr, getcwd(szHere, sizeof(szHere)));
    TRef<IWideString> pHere;
    NarrowToWideString(pHere, szHere, 65001, -1);
    const std::u16string sHere = Text(pHere.Get()) + (std::string(szHere) == "/" ? u"" : u"/");
    struct SCase {
        const char* szWhat;
        const char16_t* szArgument;
        std::u16string sRecorded;  // empty: as given
    };
    const SCase cases[] = {
        {"relative folder", u"--settings=relsvc/", u"--settings=" + sHere + u"relsvc/"},
        {"leading ./", u"--program=./p.xml", u"--program=" + sHere + u"p.xml"},
        {"relative with a colon after a slash", u"--main-log=logs/a:b", u"--main-log=" + sHere + u"logs/a:b"},
        {"program node", u"--programNode=../other/", u"--programNode=" + sHere + u"../other/"},
        {"absolute", u"--settings=/srv/q/", {}},
        {"temporary store", u"--settings=temp://Settings/", {}},
        {"main log to the console", u"--main-log=stdout", {}},
        {"a URL", u"--program=file://p.xml", {}},
        {"another option", u"--httpadmin=relsvc", {}},
        {"a path option's look-alike", u"--settingsx=relsvc/", {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWinCommandLine> p = Parsed((u"prog --service:install \"" + std::u16string(c.szArgument) + u"\"").c_str());
        TRef<IWideString> pOut;
        std::vector<std::u16string> notes;
        CWinNTServiceApplication::BuildInstallCommandLine(pOut, p.Get(), notes);
        const std::u16string sRecorded = c.sRecorded.empty() ? std::u16string(c.szArgument) : c.sRecorded;
        EXPECT_EQ(u"\"" + ProgramPath() + u"\" \"" + sRecorded + u"\" ", Text(pOut.Get()));
        EXPECT_EQ(c.sRecorded.empty() ? 0u : 1u, notes.size());
        // The application's own command line keeps the argument as given.
        CWinNTServiceApplication::BuildServiceCommandLine(pOut, p.Get());
        EXPECT_EQ(u"\"" + ProgramPath() + u"\" \"" + c.szArgument + u"\" ", Text(pOut.Get()));
    }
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

// WinNTServiceUtilsTest.cpp: the service utilities on the stand-in's store, without starting
// processes (the process-level tests start and stop services).
#include "app/WinNTServiceUtils.h"

#include "app/tests/AppTestSupport.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "kernel/IWinNTServiceUtils.h"

#include <fstream>
#include <string>

namespace {

struct SMatchCase {
    const char* szWhat;
    const char* szCommandLine;
    bool bOwn;
};

TEST(WinNTServiceUtilsMatch, OnlyTheWholeProgramPathMakesAServiceOurOwn) {
    const std::vector<std::string> programs{"/opt/q/quenfold"};
    const SMatchCase cases[] = {
        {"quoted path and arguments", "\"/opt/q/quenfold\" \"--x\"  --service", true},
        {"plain path and arguments", "/opt/q/quenfold --service", true},
        {"path alone", "/opt/q/quenfold", true},
        {"quoted path alone", "\"/opt/q/quenfold\"", true},
        // A longer name that begins with our path is another program.
        {"longer program name", "/opt/q/quenfold-old --service", false},
        {"longer quoted program name", "\"/opt/q/quenfold2\" --service", false},
        {"a folder of that name", "/opt/q/quenfold/other --service", false},
        {"letter case differs", "/opt/Q/quenfold --service", false},
        {"another program", "/usr/bin/env /opt/q/quenfold", false},
        {"empty command", "", false},
    };
    for (const SMatchCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.bOwn, CWinNTServiceUtils::CommandRunsProgram(c.szCommandLine, programs));
    }
    EXPECT_FALSE(CWinNTServiceUtils::CommandRunsProgram("/opt/q/quenfold", {""}));
}

class WinNTServiceUtilsTest : public AppKernelTest {
protected:
    TRef<IWinNTServiceUtils> Utils() {
        TRef<IWinNTServiceUtils> p;
        EXPECT_TRUE(CreateInstanceById(p));
        return p;
    }
    // The service's command line as recorded.
    std::string RecordedCommand(const std::string& sName) {
        SServiceConfig config;
        EXPECT_EQ(XRES_OK, CServiceStore().ReadConfig(sName, config));
        return config.sCommandLine;
    }
    static std::u16string Attribute(IOrlimXMLTag* pElement, const char16_t* szName) {
        TRef<IWideString> pValue;
        pElement->AttributeReader()->GetAttribute(pValue.Receive(), Wide(szName).Get());
        return Text(pValue.Get());
    }
    // A command line that runs this test binary, which is "the program" of these tests.
    static TRef<IWideString> OwnCommand() {
        TRef<IWideString> p;
        NarrowToWideString(p, ("\"" + CurrentExecutablePath() + "\" ").c_str(), 65001, -1);
        return p;
    }
};

TEST_F(WinNTServiceUtilsTest, InstallRecordsTheServiceOnceWithTheMarker) {
    TRef<IWinNTServiceUtils> p = Utils();
    ASSERT_TRUE(p);
    EXPECT_EQ(XRES_OK, p->Install(Wide(u"svc").Get(), Wide(u"Quenfold svc").Get(), OwnCommand().Get(), false));
    SServiceConfig config;
    ASSERT_EQ(XRES_OK, CServiceStore().ReadConfig("svc", config));
    EXPECT_EQ(EServiceStart_Demand, config.nStartType);
    EXPECT_EQ("Quenfold svc", config.sDisplayName);
    EXPECT_EQ(15000, config.nRestartDelayMs);
    EXPECT_EQ(5184000, config.nResetPeriodS);
    const std::string kMarker = " --service";
    ASSERT_GE(config.sCommandLine.size(), kMarker.size());
    EXPECT_EQ(kMarker, config.sCommandLine.substr(config.sCommandLine.size() - kMarker.size()));

    // A second install changes nothing.
    EXPECT_EQ(XRES_EXISTS, p->Install(Wide(u"svc").Get(), Wide(u"other").Get(), Wide(u"/bin/true").Get(), true));
    ASSERT_EQ(XRES_OK, CServiceStore().ReadConfig("svc", config));
    EXPECT_EQ("Quenfold svc", config.sDisplayName);
    EXPECT_EQ(EServiceStart_Demand, config.nStartType);
}

TEST_F(WinNTServiceUtilsTest, MissingAndStoppedServices) {
    TRef<IWinNTServiceUtils> p = Utils();
    TRef<CRecordingWriter> pProgress(new CRecordingWriter());
    EXPECT_EQ(XRES_NOTFOUND, p->KillOne(Wide(u"none").Get(), pProgress.Get()));
    EXPECT_EQ(XRES_NOTFOUND, p->QueryStopped(Wide(u"none").Get()));
    EXPECT_EQ(XRES_NOTFOUND, p->StartOne(Wide(u"none").Get()));
    EXPECT_EQ(XRES_NOTFOUND, p->UninstallOne(Wide(u"none").Get()));

    ASSERT_EQ(XRES_OK, p->Install(Wide(u"idle").Get(), Wide(u"idle").Get(), OwnCommand().Get(), true));
    EXPECT_EQ(1, p->QueryStopped(Wide(u"idle").Get()));
    // A stopped service stops at once, without a poll.
    EXPECT_EQ(XRES_OK, p->KillOne(Wide(u"idle").Get(), pProgress.Get()));
    EXPECT_EQ(u"", pProgress->m_sText);
    EXPECT_EQ(XRES_OK, p->UninstallOne(Wide(u"idle").Get()));
    EXPECT_EQ(XRES_NOTFOUND, p->QueryStopped(Wide(u"idle").Get()));
}

// A service whose state cannot be read may still run: a stop must not report it stopped.
TEST_F(WinNTServiceUtilsTest, UnreadableStateIsNotTakenAsStopped) {
    TRef<IWinNTServiceUtils> p = Utils();
    ASSERT_EQ(XRES_OK, p->Install(Wide(u"blind").Get(), Wide(u"blind").Get(), OwnCommand().Get(), true));
    // A file past any record's size is an unreadable record.
    std::ofstream(CServiceStore().PathOf("blind", ".run")) << std::string(size_t(2) << 20, '#');
    EXPECT_EQ(1, p->KillOne(Wide(u"blind").Get(), nullptr));
    EXPECT_EQ(1, p->QueryStopped(Wide(u"blind").Get()));
}

TEST_F(WinNTServiceUtilsTest, AllSelectsOnlyTheListedPrograms) {
    TRef<IWinNTServiceUtils> p = Utils();
    EXPECT_EQ(XRES_OK, p->Uninstall(Wide(u"all").Get()));  // nothing installed: nothing to fail
    ASSERT_EQ(XRES_OK, p->Install(Wide(u"mine").Get(), Wide(u"mine").Get(), OwnCommand().Get(), true));
    ASSERT_EQ(XRES_OK, p->Install(Wide(u"theirs").Get(), Wide(u"theirs").Get(), Wide(u"/usr/bin/other").Get(), true));
    TRef<IOrlimXMLTag> pStatistics;
    ASSERT_EQ(XRES_OK, p->GetProcessStatistics(pStatistics.Receive()));
    ASSERT_TRUE(pStatistics);
    ASSERT_EQ(1, pStatistics->Count());
    TRef<IOrlimXMLTag> pService;
    pStatistics->FindChildTag(pService.Receive(), Wide(u"service").Get());
    ASSERT_TRUE(pService);
    EXPECT_EQ(u"mine", Attribute(pService.Get(), u"name"));
    EXPECT_EQ(u"false", Attribute(pService.Get(), u"run"));
    EXPECT_EQ(u"<null>", Attribute(pService.Get(), u"runTime"));  // no process, no run time

    EXPECT_EQ(XRES_OK, p->Uninstall(Wide(u"all").Get()));
    SServiceConfig config;
    EXPECT_EQ(XRES_NOTFOUND, CServiceStore().ReadConfig("mine", config));
    EXPECT_EQ(XRES_OK, CServiceStore().ReadConfig("theirs", config));

    // The list widened to the other program: "all" now reaches its service.
    TRef<IOrlimSmartArray> pList;
    ASSERT_TRUE(CreateInstanceById(pList));
    ASSERT_EQ(XRES_OK, pList->Add(Wide(u"/usr/bin/other").Get()));
    TRef<IEnumerator> pEntries;
    pList->GetEnumerator(pEntries.Receive());
    EXPECT_EQ(XRES_OK, p->SetServiceList(pEntries.Detach()));
    EXPECT_EQ(XRES_OK, p->Uninstall(Wide(u"all").Get()));
    EXPECT_EQ(XRES_NOTFOUND, CServiceStore().ReadConfig("theirs", config));
}

// Start, statistics and stop of a real service process (the scripted application of the tests).
TEST_F(WinNTServiceUtilsTest, StartedServiceRunsUntilStopped) {
    const std::string sProbe = QUENFOLD_PROBE_EXECUTABLE;
    CWinNTServiceUtils::SetSupervisorProgram(sProbe);
    TRef<IWinNTServiceUtils> p = Utils();
    TRef<IOrlimSmartArray> pList;
    ASSERT_TRUE(CreateInstanceById(pList));
    TRef<IWideString> pProbe;
    NarrowToWideString(pProbe, sProbe.c_str(), 65001, -1);
    ASSERT_EQ(XRES_OK, pList->Add(pProbe.Get()));
    TRef<IEnumerator> pEntries;
    pList->GetEnumerator(pEntries.Receive());
    ASSERT_EQ(XRES_OK, p->SetServiceList(pEntries.Detach()));
    TRef<IWideString> pCommand;
    NarrowToWideString(pCommand, ("\"" + sProbe + "\" ").c_str(), 65001, -1);
    ASSERT_EQ(XRES_OK, p->Install(Wide(u"live").Get(), Wide(u"live").Get(), pCommand.Get(), false));

    ASSERT_EQ(XRES_OK, p->StartOne(Wide(u"live").Get()));
    EXPECT_EQ(0, p->QueryStopped(Wide(u"live").Get()));
    EXPECT_EQ(XRES_OK, p->StartOne(Wide(u"live").Get()));  // running already: nothing new starts
    TRef<IOrlimXMLTag> pStatistics;
    ASSERT_EQ(XRES_OK, p->GetProcessStatistics(pStatistics.Receive()));
    TRef<IOrlimXMLTag> pService;
    pStatistics->FindChildTag(pService.Receive(), Wide(u"service").Get());
    ASSERT_TRUE(pService);
    EXPECT_EQ(u"true", Attribute(pService.Get(), u"run"));
    EXPECT_NE(u"<null>", Attribute(pService.Get(), u"runTime"));
    TRef<IOrlimXMLTag> pCPU;
    pService->FindChildTag(pCPU.Receive(), Wide(u"cpu").Get());
    EXPECT_TRUE(pCPU);

    TRef<CRecordingWriter> pProgress(new CRecordingWriter());
    EXPECT_EQ(XRES_OK, p->Stop(Wide(u"all").Get(), pProgress.Get()));
    EXPECT_EQ(0u, pProgress->m_sText.find(u"."));
    EXPECT_EQ(std::u16string::npos, pProgress->m_sText.find(u"(killprocess)"));
    EXPECT_EQ(1, p->QueryStopped(Wide(u"live").Get()));
    SServiceRun run;
    for (int32_t nWaited = 0; nWaited < 10000; nWaited += 10) {
        ASSERT_EQ(XRES_OK, CServiceStore().ReadRun("live", run));
        if (!IsProcessRunning(run.supervisor)) break;
        SleepMs(10);
    }
    EXPECT_FALSE(IsProcessRunning(run.supervisor));
    EXPECT_EQ(EServiceState_Stopped, run.nState);
    CWinNTServiceUtils::SetSupervisorProgram("");
}

TEST_F(WinNTServiceUtilsTest, SmallQueries) {
    TRef<IWinNTServiceUtils> p = Utils();
    TRef<IWideString> pText;
    p->GetServiceArgument(pText.Receive());
    EXPECT_EQ(u"--service", Text(pText.Get()));
    p->GetOwnServiceName(pText.Receive());
    EXPECT_EQ(u"", Text(pText.Get()));  // this process is no service
    EXPECT_FALSE(p->GetServiceMode());
    EXPECT_EQ(XRES_OK, p->SetServiceMode(true));
    EXPECT_TRUE(p->GetServiceMode());
    EXPECT_EQ(XRES_OK, p->Reserved13());
    // One shared instance for the process.
    EXPECT_EQ(p.Get(), Utils().Get());
}

}  // namespace

// AgentMonitorsProcessTest.cpp: the program's disk and network monitors in a running agent: a
// child process on a free loopback port (kernel clock 10 times real time), driven by its program
// file, curl and an uploaded program package.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "files/FilesRegistration.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"

namespace {

void WriteAged(const std::filesystem::path& path, std::chrono::hours age) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "recording";
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

class AgentMonitorsProcessTest : public ProcessFixture {
protected:
    AgentMonitorsProcessTest() { RegisterFilesClasses(); }

    std::filesystem::path Root() const { return std::filesystem::path(StateFolder()); }
    std::filesystem::path Exe() const { return Root() / "exe"; }

    // Starts an agent from its own copy of the executable with the program file's text.
    SChild StartAgent(int32_t nPort, const std::string& sProgram) {
        std::filesystem::create_directories(Exe());
        const std::filesystem::path program = Exe() / "quenfold";
        if (!std::filesystem::exists(program)) std::filesystem::copy_file(QUENFOLD_EXECUTABLE, program);
        std::ofstream(Root() / "program.xml") << sProgram;
        return Start(program.string(), {"--httpadmin=" + Url(nPort), "--settings=" + StateFolder() + "/settings/",
                                        "--program=" + (Root() / "program.xml").string()});
    }
    static std::string Page(int32_t nPort, const std::string& sPath) {
        return Shell("curl -s --max-time 10 " + Url(nPort) + sPath + " | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    static bool WaitForAnswer(int32_t nPort) {
        for (int32_t nWaited = 0; nWaited <= 30000; nWaited += 100) {
            if (Page(nPort, "/hardware/statistics").find("<statistics") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
    // Waits (bounded) until the page holds (or, with bPresent false, no longer holds) the text.
    static bool WaitForPage(int32_t nPort, const std::string& sPath, const std::string& sText, bool bPresent = true,
                            int32_t nTimeoutMs = 40000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if ((Page(nPort, sPath).find(sText) != std::string::npos) == bPresent) return true;
            SleepMs(100);
        }
        return false;
    }
    static bool WaitForGone(const std::filesystem::path& path, int32_t nTimeoutMs = 40000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (!std::filesystem::exists(path)) return true;
            SleepMs(100);
        }
        return false;
    }

    // Posts a program package whose data element is the given one, as an operator's tool does.
    void UploadProgram(int32_t nPort, const char16_t* szName) {
        TRef<IXMLSettingsManager> pStore;
        ASSERT_TRUE(CreateInstanceById(pStore));
        ASSERT_EQ(XRES_OK, pStore->Open(CWideStringRef(u"temp://MonitorPackage/").Get(), false, nullptr, false));
        TRef<IXMLSettingsNode> pRoot;
        pStore->GetRoot(pRoot.Receive());
        ASSERT_TRUE(pRoot);
        TRef<IOrlimXMLTag> pData;
        ASSERT_TRUE(CreateInstanceById(pData));
        (void)pData->SetName(CWideStringRef(u"data").Get());
        (void)pData->AttributeWriter()->SetAttribute(CWideStringRef(u"name").Get(), CWideStringRef(szName).Get());
        ASSERT_EQ(XRES_OK, pRoot->SetDataElement(pData.Get()));
        TRef<IOrlimDataBuffer> pPackage;
        pStore->SaveToBuffer(pPackage.Receive(), false, nullptr);
        ASSERT_TRUE(pPackage);
        SConstByteSpan span{};
        pPackage->GetConstSpan(&span);
        const std::string sPackage = StateFolder() + "/program.zip";
        std::ofstream(sPackage, std::ios::binary).write(reinterpret_cast<const char*>(span.pData), span.nSize);
        (void)Shell("curl -s --max-time 60 -F program=@" + sPackage + " " + Url(nPort) + "/hardware/program");
    }

    CKernelScope m_Kernel;
};

// Two "clear" elements: two "Disk Monitoring" threads, each cleaning its own folder a minute (of
// the kernel clock) after the start; a program without them stops both threads.
TEST_F(AgentMonitorsProcessTest, ClearElementsRunUntilTheNextProgram) {
    WriteAged(Root() / "rec1" / "old.ts", std::chrono::hours(240));
    WriteAged(Root() / "rec1" / "new.ts", std::chrono::hours(1));
    WriteAged(Root() / "rec2" / "deep" / "old.ts", std::chrono::hours(240));
    WriteAged(Root() / "rec2" / "new.ts", std::chrono::hours(1));
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort, "<data><clear path=\"" + (Root() / "rec1").string() +
                                           "/\" time=\"864000000000\"/><clear path=\"" + (Root() / "rec2").string() +
                                           "\" time=\"864000000000\"/></data>");
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::string sThreads = Page(nPort, "/threadMonitor");
    EXPECT_NE(std::string::npos, sThreads.find("<group name=\"Disk Monitoring\" count=\"2\"/>")) << sThreads;
    EXPECT_TRUE(WaitForGone(Root() / "rec1" / "old.ts"));
    EXPECT_TRUE(WaitForGone(Root() / "rec2" / "deep" / "old.ts"));
    EXPECT_TRUE(std::filesystem::exists(Root() / "rec1" / "new.ts"));
    EXPECT_TRUE(std::filesystem::exists(Root() / "rec2" / "new.ts"));

    UploadProgram(nPort, u"without-monitors");
    EXPECT_NE(std::string::npos, Page(nPort, "/hardware/programget").find("without-monitors"));
    EXPECT_TRUE(WaitForPage(nPort, "/threadMonitor", "Disk Monitoring", false)) << Page(nPort, "/threadMonitor");
    EXPECT_NE(std::string::npos, Page(nPort, "/threadMonitor").find("ApplocationPingThread"));
}

// No servers, timeout 0: every check logs "Network not found" and "Network FAILED" and runs the
// action in the executable's folder.
TEST_F(AgentMonitorsProcessTest, NetworkWithoutServersRunsTheActions) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort, "<data><monitorNetwork interval=\"1\" timeout=\"0\">"
                                       "<action cmd=\"touch net-failed\"/></monitorNetwork></data>");
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    EXPECT_NE(std::string::npos, Page(nPort, "/threadMonitor").find("<group name=\"Network Monitoring\" count=\"1\"/>"));
    EXPECT_TRUE(WaitForPage(nPort, "/log", "Executed ok, time: "));
    const std::string sLog = Page(nPort, "/log");
    EXPECT_NE(std::string::npos, sLog.find("Network not found")) << sLog;
    EXPECT_NE(std::string::npos, sLog.find("Network FAILED")) << sLog;
    EXPECT_NE(std::string::npos, sLog.find("Executing... touch net-failed")) << sLog;
    EXPECT_TRUE(std::filesystem::exists(Exe() / "net-failed"));
}

// An action still running after its 30 s (real time: the process wait is the system's) is
// reported "timeout" and left running.
TEST_F(AgentMonitorsProcessTest, ActionOutlivingItsWaitIsLeftRunning) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort, "<data><monitorNetwork interval=\"1\" timeout=\"0\"><action cmd=\"sh -c "
                                       "&quot;echo $$ &gt;&gt; sleepers.pid; exec sleep 50&quot;\"/></monitorNetwork></data>");
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    EXPECT_TRUE(WaitForPage(nPort, "/log", "Executed timeout, time: ", true, 60000)) << Page(nPort, "/log");
    std::smatch match;
    const std::string sLog = Page(nPort, "/log");
    // The time is of the kernel clock, which runs 10 times real time here: about 300000 ms.
    if (std::regex_search(sLog, match, std::regex("Executed timeout, time: ([0-9]+)ms"))) {
        EXPECT_GE(std::stoll(match[1].str()), 300000 - 10000);
    } else {
        ADD_FAILURE() << sLog;
    }
    // The agent goes first, so that it starts no further action; the actions live in sessions of
    // their own and outlive it.
    (void)KillProcessGroup(a.nPid);
    EXPECT_NE(kTimedOut, Wait(a, 10000));
    std::vector<int> sleepers;
    {
        std::ifstream in(Exe() / "sleepers.pid");
        for (int nPid = 0; in >> nPid;) sleepers.push_back(nPid);
    }
    ASSERT_FALSE(sleepers.empty());
    EXPECT_EQ(0, ::kill(sleepers[0], 0)) << "the action was not left running";
    for (int nPid : sleepers) (void)::kill(nPid, SIGKILL);
}

}  // namespace

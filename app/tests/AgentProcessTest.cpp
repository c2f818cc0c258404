// AgentProcessTest.cpp: the node agent as a user meets it: the quenfold executable started with
// its options on free loopback ports, driven by curl, by signals and by our own HTTP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "core/IOrlimDataBuffer.h"
#include "files/FilesRegistration.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "core/IOrlimXMLTag.h"
#include "http/HttpRegistration.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "net/NetRegistration.h"

namespace {

// Holds a TCP port taken while it lives.
class CPortHolder {
public:
    explicit CPortHolder(int32_t nPort) {
        // Close-on-exec: the agent started while the port is held must not inherit the socket.
        m_nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int nOne = 1;
        (void)::setsockopt(m_nSocket, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(nPort));
        m_bHeld = ::bind(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::listen(m_nSocket, 4) == 0;
    }
    ~CPortHolder() { Release(); }
    void Release() {
        if (m_nSocket >= 0) ::close(m_nSocket);
        m_nSocket = -1;
    }
    bool Held() const { return m_bHeld; }

private:
    int m_nSocket = -1;
    bool m_bHeld = false;
};

// The page fetched with curl over TCP, UTF-16 pages turned into UTF-8.
std::string Curl(int32_t nPort, const std::string& sPath, const std::string& sExtra = "") {
    return Shell("curl -s --max-time 10 " + sExtra + " 'http://127.0.0.1:" + std::to_string(nPort) + sPath +
                 "' | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || true)");
}

std::string CurlRaw(int32_t nPort, const std::string& sPath, const std::string& sExtra = "") {
    return Shell("curl -s --max-time 10 " + sExtra + " 'http://127.0.0.1:" + std::to_string(nPort) + sPath + "'");
}

size_t Count(const std::string& sText, const std::string& sWhat) {
    size_t nCount = 0;
    for (size_t n = sText.find(sWhat); n != std::string::npos; n = sText.find(sWhat, n + sWhat.size())) ++nCount;
    return nCount;
}

// The ASCII text of a UTF-16 file (every other byte), for stored settings and logs.
std::string ReadUtf16Ascii(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string sText;
    char c = 0;
    while (in.get(c)) {
        if (c != 0) sText += c;
    }
    return sText;
}

std::string AllFilesText(const std::filesystem::path& folder) {
    std::string sText;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file()) sText += ReadUtf16Ascii(entry.path());
    }
    return sText;
}

class AgentProcessTest : public ProcessFixture {
protected:
    AgentProcessTest() {
        RegisterFilesClasses();
        RegisterNetClasses();
        RegisterHttpClasses();
    }

    std::string Settings() const { return StateFolder() + "/agent/"; }

    SChild StartAgent(int32_t nPort, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--httpadmin=" + Url(nPort), "--settings=" + Settings()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(QUENFOLD_EXECUTABLE, args);
    }

    // Waits (bounded) until the agent answers its statistics page.
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Curl(nPort, "/hardware/statistics").find("<statistics") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }

    // Ends the agent with Ctrl+C and waits for its orderly end.
    static int32_t Interrupt(const SChild& child) {
        SProcessIdentity identity;
        if (ReadProcessIdentity(child.nPid, identity) < 0) return kTimedOut;
        (void)SignalProcess(identity, 2);  // SIGINT
        return Wait(child, 30000);
    }

    CKernelScope m_Kernel;
};

TEST_F(AgentProcessTest, ProgramNameAlonePrintsTheUsageAndListensNowhere) {
    const SResult result = Run(QUENFOLD_EXECUTABLE, {});
    EXPECT_EQ(0, result.nExitCode);
    EXPECT_NE(std::string::npos, result.sOutput.find("Usage: Quenfold.exe --httpadmin=http://ip:port")) << result.sOutput;
    EXPECT_EQ(std::string::npos, result.sOutput.find("Listening")) << result.sOutput;
    EXPECT_NE(std::string::npos, result.sOutput.find("Quit.")) << result.sOutput;
}

// "--quit=true" runs the whole start-up (settings, GlobalID, installation record) and ends
// without listening.
TEST_F(AgentProcessTest, QuitTrueStartsUpAndEndsWithoutListening) {
    const int32_t nPort = FreePort();
    const SChild child = StartAgent(nPort, {"--quit=true"});
    ASSERT_EQ(0, Wait(child));
    const std::string sOutput = Output(child);
    EXPECT_NE(std::string::npos, sOutput.find("Reading xml settings...done")) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("GlobalID: agent")) << sOutput;
    EXPECT_EQ(std::string::npos, sOutput.find("Listening admin")) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("Quit.")) << sOutput;
}

// The version is recorded at the first start, and only the first start logs it.
TEST_F(AgentProcessTest, VersionInstalledOnTheFirstStartOnly) {
    const int32_t nPort = FreePort();
    ASSERT_EQ(0, Wait(StartAgent(nPort, {"--quit=true"})));
    const std::string sFirst = AllFilesText(std::filesystem::path(Settings()) / "XMLLog");
    EXPECT_EQ(1u, Count(sFirst, "Version installed 3.1.1655")) << sFirst;
    ASSERT_EQ(0, Wait(StartAgent(nPort, {"--quit=true"})));
    const std::string sSecond = AllFilesText(std::filesystem::path(Settings()) / "XMLLog");
    EXPECT_EQ(1u, Count(sSecond, "Version installed 3.1.1655")) << sSecond;
    EXPECT_EQ(0u, Count(sSecond, "Version updated")) << sSecond;
    EXPECT_NE(std::string::npos, ReadUtf16Ascii(std::filesystem::path(Settings()) / "index.xml").find("version=\"3.1.1655\""));
}

// An unknown option is an error the agent reports on its self-analysis page while it serves.
TEST_F(AgentProcessTest, UnknownOptionIsReportedWhileTheAdminPortServes) {
    const int32_t nPort = FreePort();
    const SChild child = StartAgent(nPort, {"--foo=1"});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(child);
    const std::string sAnalysis = Curl(nPort, "/selfanalize");
    EXPECT_NE(std::string::npos, sAnalysis.find("ok=\"false\"")) << sAnalysis;
    EXPECT_NE(std::string::npos, sAnalysis.find("Unknown option: &quot;--foo&quot;")) << sAnalysis;
    EXPECT_NE(std::string::npos, Output(child).find("ERROR: Unknown option: \"--foo\"")) << Output(child);
    EXPECT_EQ(0, Interrupt(child));
}

// A taken port: an error every 9 s, and one recovery line once the port is free.
TEST_F(AgentProcessTest, TakenPortRetriesEveryNineSecondsThenRecoversOnce) {
    const int32_t nPort = FreePort();
    CPortHolder holder(nPort);
    ASSERT_TRUE(holder.Held());
    const SChild child = StartAgent(nPort);
    ASSERT_TRUE(WaitForText(child.sOutput, "ERROR: ", 30000)) << Output(child);
    const auto tFirst = std::chrono::steady_clock::now();
    // Nothing listens, so nothing says it does.
    EXPECT_EQ(std::string::npos, Output(child).find("Listening admin")) << Output(child);
    // The second attempt comes after the 9-s wait (real time: the wait is on an event).
    for (int32_t nWaited = 0; Count(Output(child), "\nERROR: ") < 2 && nWaited < 30000; nWaited += 50) SleepMs(50);
    const auto tSecond = std::chrono::steady_clock::now();
    ASSERT_EQ(2u, Count(Output(child), "\nERROR: ")) << Output(child);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(tSecond - tFirst).count(), 8000);
    holder.Release();
    ASSERT_TRUE(WaitForText(child.sOutput, "Listening all ports is OK", 30000)) << Output(child) << Shell("ss -tanup | grep " + std::to_string(nPort));
    ASSERT_TRUE(WaitForAnswer(nPort));
    EXPECT_EQ(1u, Count(Output(child), "Listening all ports is OK"));
    EXPECT_EQ(0, Interrupt(child));
}

// An admin address that names a host cannot be listened on (listeners resolve no names): the
// agent says so once, plainly, listens nowhere and ends with exit code 4, whether the name comes
// from --httpadmin, from one URL of a listen list or from the program's "httpadmin". The same port
// named "localhost" (or the loopback address) serves.
TEST_F(AgentProcessTest, AnAdminAddressThatNamesAHostIsRefusedOnceAndTheAgentEnds) {
    const int32_t nPort = FreePort();
    const std::string sPort = std::to_string(nPort);
    const std::string sProgram = StateFolder() + "/named.xml";
    std::ofstream(sProgram) << "<data httpadmin=\"http://admin-node.example.org:" << sPort << "\"/>";
    struct SCase {
        const char* szWhat;
        std::vector<std::string> args;
        std::string sHost;
    } const kCases[] = {
        {"a name on the command line", {"--httpadmin=http://node7.example.org:" + sPort}, "node7.example.org"},
        {"a name in the second URL of a list",
         {"--httpadmin=[http://127.0.0.1:" + sPort + "][http://panel:" + std::to_string(FreePort()) + "]"},
         "panel"},
        {"a name in the program", {"--program=" + sProgram}, "admin-node.example.org"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::vector<std::string> args = c.args;
        args.push_back("--settings=" + StateFolder() + "/named-" + std::to_string(&c - kCases) + "/");
        const SResult result = Run(QUENFOLD_EXECUTABLE, args);
        EXPECT_EQ(4, result.nExitCode) << result.sOutput;
        const std::string sError = "ERROR: Cannot listen on \"" + c.sHost +
                                   "\": it is not an IP address. A listen address must be an IPv4 address (0.0.0.0 for "
                                   "every address, 127.0.0.1 for loopback) or localhost: host names are not resolved "
                                   "for listening\n";
        EXPECT_EQ(1u, Count(result.sOutput, sError)) << result.sOutput;
        EXPECT_EQ(1u, Count(result.sOutput, "ERROR: ")) << result.sOutput;
        EXPECT_EQ(std::string::npos, result.sOutput.find("Listening")) << result.sOutput;
        EXPECT_NE(std::string::npos, result.sOutput.find("Quit.")) << result.sOutput;
    }
    // An IPv6 address is one, but it is not taken for listening, and the error says so plainly.
    {
        const SResult result = Run(QUENFOLD_EXECUTABLE, {"--httpadmin=http://[::1]:" + sPort,
                                                         "--settings=" + StateFolder() + "/ipv6/"});
        EXPECT_EQ(4, result.nExitCode) << result.sOutput;
        EXPECT_EQ(1u, Count(result.sOutput, "\": IPv6 listen addresses are not taken. A listen address must be an IPv4 "
                                            "address (0.0.0.0 for every address, 127.0.0.1 for loopback) or localhost\n"))
            << result.sOutput;
        EXPECT_EQ(std::string::npos, result.sOutput.find("not an IP address")) << result.sOutput;
        EXPECT_EQ(std::string::npos, result.sOutput.find("Listening")) << result.sOutput;
    }
    const SChild child = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=http://localhost:" + sPort, "--settings=" + Settings()});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(child);
    EXPECT_EQ(std::string::npos, Output(child).find("ERROR: ")) << Output(child);
    EXPECT_EQ(0, Interrupt(child));
}

// Ctrl+C during the 9-s wait ends it at once.
TEST_F(AgentProcessTest, InterruptDuringTheRetryWaitQuits) {
    const int32_t nPort = FreePort();
    CPortHolder holder(nPort);
    ASSERT_TRUE(holder.Held());
    const SChild child = StartAgent(nPort);
    ASSERT_TRUE(WaitForText(child.sOutput, "ERROR: ", 30000)) << Output(child);
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Interrupt(child));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count(),
              8000);
    const std::string sOutput = Output(child);
    EXPECT_NE(std::string::npos, sOutput.find("Terminating...")) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("Quit.")) << sOutput;
}

// A crash is reported and a new agent answers on the same port.
TEST_F(AgentProcessTest, CrashIsReportedAndANewAgentAnswers) {
    const int32_t nPort = FreePort();
    const SChild child = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(child);
    SProcessIdentity identity;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(child.nPid, identity));
    ASSERT_EQ(XRES_OK, SignalProcess(identity, 11));  // SIGSEGV
    ASSERT_TRUE(WaitForText(child.sOutput, "PROBLEM DETECTED", 20000)) << Output(child);
    (void)Wait(child, 20000);
    // The new agent sleeps a second first, then listens on the same port.
    ASSERT_TRUE(WaitForText(child.sOutput, "Sleep 1000", 30000)) << Output(child);
    EXPECT_TRUE(WaitForAnswer(nPort, 40000)) << Output(child);
    // The new agent reports the stack the old one recorded as it crashed.
    EXPECT_TRUE(WaitForText(child.sOutput, "----------------------- Callstack ----------------------", 30000))
        << Output(child);
}

// The body of a page fetched by our client over the second reliable-UDP protocol, UTF-16 pages
// read as their ASCII; "" when no answer came.
std::string HttpnPage(int32_t nPort, const std::string& sPath) {
    TRef<IHttpClient> pClient;
    TRef<IHttpClientQuery> pQuery;
    if (!CreateInstanceById(pClient) || !CreateInstanceById(pQuery)) return "";
    const std::string sUrl = "httpn://127.0.0.1:" + std::to_string(nPort) + sPath;
    if (pQuery->SetURL(CWideStringRef(std::u16string(sUrl.begin(), sUrl.end()).c_str()).Get(), false) != XRES_OK ||
        pClient->Request(pQuery.Get()) != XRES_OK) {
        return "";
    }
    TRef<IOrlimDataBuffer> pData;
    pQuery->GetResponseData(pData.Receive());
    if (!pData) return "";
    SConstByteSpan span{};
    pData->GetConstSpan(&span);
    std::string sBody;
    for (int32_t i = 0; i < span.nSize; ++i) {
        if (span.pData[i] != 0) sBody += char(span.pData[i]);
    }
    return sBody;
}

// Our client reaches the admin port over the second reliable-UDP protocol, curl over TCP.
TEST_F(AgentProcessTest, CurlOverTcpAndOurClientOverHttpnOnOnePort) {
    const int32_t nPort = FreePort();
    const SChild child = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(child);
    EXPECT_NE(std::string::npos, Curl(nPort, "/hardware/statistics").find("<forwarder"));
    const std::string sBody = HttpnPage(nPort, "/hardware/statistics");
    EXPECT_NE(std::string::npos, sBody.find("<forwarder")) << sBody;
    EXPECT_EQ(0, Interrupt(child));
}

// Settings that cannot be opened take nothing from the admin address: it takes TCP port P and UDP
// ports P and P+1 as with a good folder, so a platform server that reaches its nodes over the
// reliable-UDP protocol learns why from the self-analysis page. A program given at start is said
// not to be taken, and why.
TEST_F(AgentProcessTest, SettingsThatCannotBeOpenedServeTheWholeAdminAddress) {
    const int32_t nPort = FreePort();
    const std::string sPort = std::to_string(nPort), sNext = std::to_string(nPort + 1);
    const std::string sProgram = StateFolder() + "/p.xml";
    std::ofstream(sProgram) << "<data name=\"given\"/>";
    const SChild child =
        Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nPort), "--settings=/dev/null/x/", "--program=" + sProgram});
    ASSERT_TRUE(WaitForText(child.sOutput, "Listening admin: httpn://127.0.0.1:" + sPort + "\n", 30000)) << Output(child);
    const std::string sOutput = Output(child);
    EXPECT_NE(std::string::npos,
              sOutput.find("The admin address takes TCP port " + sPort + " and UDP ports " + sPort + " and " + sNext + "\n"))
        << sOutput;
    const std::string sWhy = "/dev/null/x/: the folder cannot be made: " + std::string(std::strerror(ENOTDIR));
    const size_t nNotTaken =
        sOutput.find("ERROR: the program " + sProgram + " is not taken: the settings cannot be opened: " + sWhy + "\r\n");
    EXPECT_NE(std::string::npos, nNotTaken) << sOutput;
    // The cause comes first: the settings' error, then what it costs the program.
    EXPECT_LT(sOutput.find("ERROR: Cannot load settings " + sWhy + "\n"), nNotTaken) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("Program: (FAILED) " + sProgram + "\r\n")) << sOutput;
    EXPECT_TRUE(ProcessListensOnTcp(child.nPid, nPort));
    EXPECT_TRUE(ProcessHoldsUdp(child.nPid, nPort));
    EXPECT_TRUE(ProcessHoldsUdp(child.nPid, nPort + 1));
    const std::string sAnalysis = HttpnPage(nPort, "/selfanalize");
    EXPECT_NE(std::string::npos, sAnalysis.find("ok=\"false\"")) << sAnalysis;
    EXPECT_NE(std::string::npos, sAnalysis.find("Cannot load settings " + sWhy)) << sAnalysis;
    // Over TCP the same.
    EXPECT_NE(std::string::npos, Curl(nPort, "/selfanalize").find("ok=\"false\""));
    EXPECT_EQ(0, Interrupt(child));
}

// A program package from the settings store, posted to /hardware/program, applied and served back.
TEST_F(AgentProcessTest, PostedProgramIsAppliedAndServedBack) {
    const int32_t nPort = FreePort();
    const SChild child = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(child);

    TRef<IXMLSettingsManager> pStore;
    ASSERT_TRUE(CreateInstanceById(pStore));
    ASSERT_EQ(XRES_OK, pStore->Open(CWideStringRef(u"temp://ProgramPackage/").Get(), false, nullptr, false));
    TRef<IXMLSettingsNode> pRoot;
    pStore->GetRoot(pRoot.Receive());
    ASSERT_TRUE(pRoot);
    TRef<IOrlimXMLTag> pData;
    ASSERT_TRUE(CreateInstanceById(pData));
    (void)pData->SetName(CWideStringRef(u"data").Get());
    (void)pData->AttributeWriter()->SetAttribute(CWideStringRef(u"name").Get(), CWideStringRef(u"uploaded-node").Get());
    TRef<IOrlimXMLTag> pWhite;
    ASSERT_TRUE(CreateInstanceById(pWhite));
    (void)pWhite->SetName(CWideStringRef(u"whitelist").Get());
    (void)pWhite->AttributeWriter()->SetAttribute(CWideStringRef(u"ip1").Get(), CWideStringRef(u"10.1.2.3").Get());
    ASSERT_EQ(XRES_OK, pData->Add(pWhite.Get()));
    ASSERT_EQ(XRES_OK, pRoot->SetDataElement(pData.Get()));
    TRef<IOrlimDataBuffer> pPackage;
    pStore->SaveToBuffer(pPackage.Receive(), false, nullptr);
    ASSERT_TRUE(pPackage);
    SConstByteSpan span{};
    pPackage->GetConstSpan(&span);
    const std::string sPackage = StateFolder() + "/program.zip";
    std::ofstream(sPackage, std::ios::binary).write(reinterpret_cast<const char*>(span.pData), span.nSize);

    // Without the field nothing changes, and the answer says why.
    EXPECT_EQ("The program is not applied: the request holds no program\n", CurlRaw(nPort, "/hardware/program", "-F other=1"));
    EXPECT_EQ(std::string::npos, Curl(nPort, "/hardware/programget").find("uploaded-node"));

    EXPECT_EQ("", CurlRaw(nPort, "/hardware/program", "-F program=@" + sPackage));
    const std::string sProgram = Curl(nPort, "/hardware/programget");
    EXPECT_NE(std::string::npos, sProgram.find("name=\"uploaded-node\"")) << sProgram;
    EXPECT_NE(std::string::npos, sProgram.find("ip1=\"10.1.2.3\"")) << sProgram;
    const std::string sOutput = Output(child);
    EXPECT_NE(std::string::npos, sOutput.find("Uploaded new program")) << sOutput;
    EXPECT_TRUE(std::regex_search(sOutput, std::regex("New program ready in [0-9]+ms"))) << sOutput;
    EXPECT_EQ(0, Interrupt(child));
    // The program is kept in the settings for the next start.
    EXPECT_NE(std::string::npos, AllFilesText(std::filesystem::path(Settings()) / "Program").find("uploaded-node"));
}

// "--natBalancer" at every start leaves one "balancer" child for its URL.
TEST_F(AgentProcessTest, NatBalancerTwiceLeavesOneBalancerChild) {
    const int32_t nPort = FreePort();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, Wait(StartAgent(nPort, {"--quit=true", "--natBalancer=http://127.0.0.1:9/balancer"})));
    }
    const std::string sProgram = AllFilesText(std::filesystem::path(Settings()) / "Program");
    EXPECT_EQ(1u, Count(sProgram, "<balancer ")) << sProgram;
    EXPECT_EQ(1u, Count(sProgram, "nat-client=\"true\"")) << sProgram;
    EXPECT_NE(std::string::npos, sProgram.find("comment=\"NAT-Client programmable\"")) << sProgram;
}

// Context switches of every thread of a process so far (each is a wake-up or a preemption).
int64_t ContextSwitches(int32_t nPid) {
    int64_t nCount = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(nPid) + "/task", error)) {
        std::ifstream in(entry.path() / "status");
        std::string sLine;
        while (std::getline(in, sLine)) {
            if (sLine.rfind("voluntary_ctxt_switches:", 0) == 0 || sLine.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                nCount += std::stoll(sLine.substr(sLine.find(':') + 1));
            }
        }
    }
    return nCount;
}

// Start-up reads no symbol map (it is read only when a stack is written): the agent runs from a
// folder of its own whose map is watched for opens. Idle, the agent's threads sleep: no thread
// polls for connections or messages, so the wake-ups of all threads stay few (the bound is
// generous: the kernel clock runs 10 times faster here, and so do the periodic threads).
TEST_F(AgentProcessTest, StartUpReadsNoMapAndIdleThreadsSleep) {
    const std::filesystem::path exe = std::filesystem::path(StateFolder()) / "exe";
    std::filesystem::create_directories(exe);
    std::error_code error;
    std::filesystem::create_hard_link(QUENFOLD_EXECUTABLE, exe / "quenfold", error);
    if (error) std::filesystem::copy_file(QUENFOLD_EXECUTABLE, exe / "quenfold");
    // A copy of its own (another inode than the build's map, which other tests' agents may read).
    ASSERT_TRUE(std::filesystem::copy_file(std::string(QUENFOLD_EXECUTABLE) + ".map", exe / "quenfold.map"));
    const int nNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(nNotify, 0);
    ASSERT_GE(::inotify_add_watch(nNotify, (exe / "quenfold.map").c_str(), IN_OPEN | IN_ACCESS), 0);

    const int32_t nPort = FreePort();
    const SChild child = Start((exe / "quenfold").string(), {"--httpadmin=" + Url(nPort), "--settings=" + Settings()});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(child);
    SleepMs(1000);  // past the start-up's last steps
    const int64_t nBefore = ContextSwitches(child.nPid);
    SleepMs(3000);
    const int64_t nWakeUps = ContextSwitches(child.nPid) - nBefore;
    char buffer[4096];
    const ssize_t nEvents = ::read(nNotify, buffer, sizeof buffer);
    ::close(nNotify);
    EXPECT_LE(nEvents, 0) << "the map was opened or read at start-up";
    // A thread that polled every 10 ms would make 300 on its own.
    EXPECT_LT(nWakeUps, 250) << nWakeUps << " wake-ups in 3 s";
    EXPECT_EQ(0, Interrupt(child));
}

// ./run's default arguments (app/run-defaults, with a free port and this test's state folder).
TEST_F(AgentProcessTest, RunDefaultsServeTheStatistics) {
    std::ifstream in(QUENFOLD_RUN_DEFAULTS);
    ASSERT_TRUE(in.good());
    const int32_t nPort = FreePort();
    std::vector<std::string> args;
    std::string sLine;
    while (std::getline(in, sLine)) {
        if (sLine.empty() || sLine[0] == '#') continue;
        sLine = std::regex_replace(sLine, std::regex("\\{port\\}"), std::to_string(nPort));
        sLine = std::regex_replace(sLine, std::regex("\\{state\\}"), StateFolder());
        args.push_back(sLine);
    }
    ASSERT_FALSE(args.empty());
    const SChild child = Start(QUENFOLD_EXECUTABLE, args);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(child);
    EXPECT_NE(std::string::npos, Curl(nPort, "/hardware/statistics").find("forwarder"));
    const std::string sOutput = Output(child);
    EXPECT_NE(std::string::npos, sOutput.find("Listening admin: httpn://127.0.0.1:" + std::to_string(nPort))) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("GlobalID: agent")) << sOutput;
    EXPECT_EQ(0, Interrupt(child));
}

}  // namespace

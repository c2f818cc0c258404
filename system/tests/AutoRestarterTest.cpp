// AutoRestarterTest.cpp: the restart command, the report line, and crashes of a real program: its
// report, its stack, its exit status and the copy it restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/CrashSignals.h"
#include "platform/ProcessLaunch.h"
#include "platform/XResult.h"
#include "system/AutoRestarter.h"
#include "system/SystemRegistration.h"
#include "system/tests/CrashTestSupport.h"

namespace {

TEST(RestartCommandTest, ArgumentsBecomeTheRestartLine) {
    struct SCase {
        std::vector<std::string> arguments;
        std::vector<std::string> extras;
        std::string sLine;
    } cases[] = {
        {{"/opt/q/quenfold", "--killold", "--settings=/etc/q"}, {"--sleep=1000"},
         "\"/opt/q/quenfold\" \"--settings=/etc/q\" \"--sleep=1000\" "},
        // A folder argument's last backslash would escape the closing quote.
        {{"/opt/q/quenfold", "C:\\data\\"}, {"--sleep=1000"}, "\"/opt/q/quenfold\" \"C:\\data/\" \"--sleep=1000\" "},
        // The extra argument is not given twice.
        {{"/opt/q/quenfold", "--sleep=1000"}, {"--sleep=1000"}, "\"/opt/q/quenfold\" \"--sleep=1000\" "},
        // "--killold" is dropped only as a whole, case-sensitively.
        {{"q", "--KillOld", "--killold=1"}, {}, "\"q\" \"--KillOld\" \"--killold=1\" "},
        {{}, {"--sleep=1000"}, "\"--sleep=1000\" "},
    };
    for (const SCase& c : cases) {
        const SRestartCommand command = BuildRestartCommand(c.arguments, c.extras);
        EXPECT_EQ(c.sLine, command.sLine);
    }
    const SRestartCommand command = BuildRestartCommand({"q", "--killold", "a\\"}, {"--sleep=1000"});
    EXPECT_EQ((std::vector<std::string>{"q", "a/", "--sleep=1000"}), command.args);
}

TEST(CrashReportTextTest, NamesTheCodeAndTheAccess) {
    struct SCase {
        uint32_t nCode;
        uint64_t nPc;
        bool bHasAddress;
        bool bWrite;
        uint64_t nAddress;
        const char* szText;
    } cases[] = {
        {ECrashCode_AccessViolation, 4198400, true, true, 16, "(eip=4198400) Access Violation ... writing address 16"},
        {ECrashCode_AccessViolation, 77, true, false, 0, "(eip=77) Access Violation ... reading address 0"},
        {ECrashCode_AccessViolation, 77, false, false, 0, "(eip=77) Access Violation"},
        {ECrashCode_IntegerDivideByZero, 5, false, false, 0, "(eip=5) Integer Divide-by-Zero"},
        {ECrashCode_StackOverflow, 5, false, false, 0, "(eip=5) Stack overflow"},
        {ECrashCode_CppException, 0, false, false, 0, "(eip=0) Unhandled Microsoft C++ Exception"},
        {ECrashCode_Abort, 9, false, false, 0, "(eip=9)"},
        // The instruction address is written signed, as the report always did.
        {ECrashCode_Breakpoint, 0xFFFFFFFFFFFFFFFFull, false, false, 0, "(eip=-1) Breakpoint"},
    };
    for (const SCase& c : cases) {
        SCrashInfo info;
        info.nCode = c.nCode;
        info.nPc = c.nPc;
        info.bHasAddress = c.bHasAddress;
        info.bWrite = c.bWrite;
        info.nAddress = c.nAddress;
        EXPECT_EQ(c.szText, CrashReportText(info));
    }
    EXPECT_EQ(nullptr, CrashCodeName(0x12345678));
}

TEST(CrashReportTextTest, SignalsMapOntoTheTable) {
    EXPECT_EQ(ECrashCode_IntegerDivideByZero, CrashCodeOf(SIGFPE, FPE_INTDIV));
    EXPECT_EQ(ECrashCode_FloatDivideByZero, CrashCodeOf(SIGFPE, FPE_FLTDIV));
    EXPECT_EQ(ECrashCode_IllegalInstruction, CrashCodeOf(SIGILL, ILL_ILLOPC));
    EXPECT_EQ(ECrashCode_PrivilegedInstruction, CrashCodeOf(SIGILL, ILL_PRVOPC));
    EXPECT_EQ(ECrashCode_AccessViolation, CrashCodeOf(SIGBUS, BUS_ADRERR));
    EXPECT_EQ(ECrashCode_Breakpoint, CrashCodeOf(SIGTRAP, 0));
}

class AutoRestarterTest : public KernelTest {
protected:
    void SetUp() override { RegisterSystemClasses(); }
};

TEST_F(AutoRestarterTest, EnableReadsTheExtraArgumentsWithoutTakingThem) {
    // The enumerator lends its items: Enable must leave their counts as they were.
    TRef<IOrlimSmartArray> pExtras;
    ASSERT_TRUE(CreateInstanceById(pExtras));
    TRef<IWideString> pSleep;
    MakeWideString(pSleep, u"--sleep=1000");
    ASSERT_EQ(0, pExtras->Add(pSleep.Get()));
    const int32_t nRefs = pSleep->RefCount();
    TRef<IEnumerator> pEnumerator;
    pExtras->GetEnumerator(pEnumerator.Receive());
    TRef<IWinCommandLine> pCommandLine(new crashtest::CArgumentsCommandLine({"/bin/true", "--killold"}));
    TRef<IAutoRestarter> pRestarter;
    ASSERT_TRUE(CreateInstanceById(pRestarter));
    ASSERT_EQ(0, pRestarter->Enable(pCommandLine.Get(), pEnumerator.Detach(), false));
    EXPECT_EQ(nRefs, pSleep->RefCount());
    auto* pObject = static_cast<CAutoRestarter*>(pRestarter.Get());
    EXPECT_EQ("\"/bin/true\" \"--sleep=1000\" ", pObject->RestartLine());
    EXPECT_EQ(0, pRestarter->Disable());
}

// ---- a real program crashing -------------------------------------------------------------------

std::string ReadFile(const std::string& sPath) {
    std::ifstream in(sPath);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class CrashProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/quenfold-crash-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(szTemplate));
        m_sState = szTemplate;
    }
    void TearDown() override {
        if (m_nPid > 0) {
            SProcessIdentity probe;
            if (ReadProcessIdentity(m_nPid, probe) == XRES_OK) (void)KillProcess(probe);
            (void)WaitChildProcessFor(m_nPid, 5000, nullptr);
        }
        // The restarted copy ends on its own within a moment; its files go with the folder.
        const std::string sCommand = "rm -rf '" + m_sState + "'";
        (void)!std::system(sCommand.c_str());
    }

    // Runs the probe to its end (20 s at most); its exit code, -1 when it did not end.
    int32_t Run(const std::vector<std::string>& extraArguments, const std::string& sMode) {
        std::vector<std::string> args{QUENFOLD_CRASH_PROBE, sMode};
        args.insert(args.end(), extraArguments.begin(), extraArguments.end());
        SLaunchOptions options;
        options.sOutputFile = m_sState + "/output.txt";
        options.extraEnvironment.push_back("QUENFOLD_STATE_DIR=" + m_sState);
        if (LaunchProcess(args, options, &m_nPid) != XRES_OK) return -1;
        int32_t nExit = -1;
        if (WaitChildProcessFor(m_nPid, 20000, &nExit) != XRES_OK) return -1;
        m_nPid = 0;
        return nExit;
    }

    // The restarted copy's arguments, once it has written them (10 s at most).
    std::vector<std::string> RestartedArguments() {
        const std::string sPath = m_sState + "/restarted.txt";
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::access(sPath.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> args;
        std::istringstream in(ReadFile(sPath));
        for (std::string s; std::getline(in, s);) args.push_back(s);
        return args;
    }

    std::string Output() { return ReadFile(m_sState + "/output.txt"); }

    // The saved event log (UTF-16, little-endian) with its characters below 128 kept, others as '?'.
    std::string EventLogText() {
        const std::string sBytes = ReadFile(m_sState + "/events.xml");
        std::string s;
        for (size_t i = 0; i + 1 < sBytes.size(); i += 2) {
            const unsigned nUnit = unsigned(uint8_t(sBytes[i])) | (unsigned(uint8_t(sBytes[i + 1])) << 8);
            s += nUnit < 128 ? char(nUnit) : '?';
        }
        return s;
    }

    std::string m_sState;
    int32_t m_nPid = 0;
};

TEST_F(CrashProbeTest, EachFaultIsReportedWithItsStackAndEndsInFailure) {
    struct SCase {
        const char* szMode;
        int nSignal;
        const char* szReport;    // what the report line holds
        const char* szFunction;  // the faulting function, named in the stack
    } cases[] = {
        {"write16", SIGSEGV, "Access Violation ... writing address 16", "ProbeWriteSixteen"},
        {"read0", SIGSEGV, "Access Violation ... reading address 0", "ProbeReadZero"},
        {"divzero", SIGFPE, "Integer Divide-by-Zero", "ProbeDivideByZero"},
        {"recurse", SIGSEGV, "Stack overflow", "ProbeRecurse"},
        // A worker of a thread pool has a signal stack of its own: its overflow is reported too,
        // and the process restarts instead of ending silently.
        {"recurse-pool", SIGSEGV, "Stack overflow", "ProbeRecurse"},
        {"throw", SIGABRT, "Unhandled Microsoft C++ Exception", "ProbeThrow"},
        {"abort", SIGABRT, ")", "ProbeAbort"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szMode);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // A sanitizer's runtime keeps shadow state on the thread's stack and in its own signal
        // handling: an overflowed stack cannot be reported under it.
        if (std::string(c.szMode).rfind("recurse", 0) == 0) continue;
#endif
        TearDown();
        SetUp();
        EXPECT_EQ(128 + c.nSignal, Run({}, c.szMode));
        const std::string sOutput = Output();
        EXPECT_NE(std::string::npos, sOutput.find("*** PROBLEM DETECTED  ***")) << sOutput;
        EXPECT_NE(std::string::npos, sOutput.find(std::string("(eip="))) << sOutput;
        EXPECT_NE(std::string::npos, sOutput.find(c.szReport)) << sOutput;
        const size_t nStack = sOutput.find("----------------------- Callstack ----------------------");
        ASSERT_NE(std::string::npos, nStack) << sOutput;
        EXPECT_NE(std::string::npos, sOutput.find(c.szFunction, nStack)) << sOutput;
        // The probe carries debug information: its frames name their source lines.
        EXPECT_NE(std::string::npos, sOutput.find("(CrashProbe.cpp line ", nStack)) << sOutput;
        // The event log was saved with the stack as its "callstack" event, naming the problem.
        const std::string sEvents = EventLogText();
        const size_t nEvent = sEvents.find("<callstack");
        ASSERT_NE(std::string::npos, nEvent) << sEvents;
        EXPECT_NE(std::string::npos, sEvents.find("problem=\"(eip=", nEvent)) << sEvents;
        EXPECT_NE(std::string::npos, sEvents.find(c.szReport, nEvent)) << sEvents;
        EXPECT_NE(std::string::npos, sEvents.find(c.szFunction, nEvent)) << sEvents;
        // Every crash starts the restarted copy first.
        EXPECT_FALSE(RestartedArguments().empty());
    }
}

TEST_F(CrashProbeTest, TheRestartedCopyGetsTheRestartArguments) {
    ASSERT_EQ(128 + SIGSEGV, Run({"--killold", "--settings=/tmp/s", "/data/dir\\"}, "write16"));
    EXPECT_EQ((std::vector<std::string>{QUENFOLD_CRASH_PROBE, "write16", "--settings=/tmp/s", "/data/dir/",
                                        "--sleep=1000"}),
              RestartedArguments());
    // The line is in the report's log as it was built; the one the copy got has one sleep.
}

TEST_F(CrashProbeTest, RequestedRestartStartsTheCopyAndEndsWell) {
    ASSERT_EQ(0, Run({"--sleep=1000x"}, "restart"));
    EXPECT_EQ((std::vector<std::string>{QUENFOLD_CRASH_PROBE, "restart", "--sleep=1000x", "--sleep=1000"}),
              RestartedArguments());
    EXPECT_EQ(std::string::npos, Output().find("PROBLEM DETECTED"));
}

}  // namespace

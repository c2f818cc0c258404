// AutoRestarterTest.cpp: the restart command, the report line, and crashes of a real program: its
// report, its stack, its exit status and the copy it restarts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
#include "system/AutoRestarterRecord.h"
#include "system/SystemRegistration.h"
#include "system/tests/CrashTestSupport.h"
#include "testing/TestTemp.h"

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

// Whoever can write in the state folder plants something at the name of the record the next run
// makes, or a link in place of the records' folder. The record is never written through a link:
// what a link names stays as it was, and the record is made anew as a file of its own, or not at
// all (a folder at its name, a folder that is a link) with a line that says why.
TEST_F(AutoRestarterTest, APlantAtTheRecordsNameIsNotWrittenThrough) {
    const std::string sState = MakeTestTempFolder("quenfold-plant-");
    ASSERT_FALSE(sState.empty());
    const char* pszOldState = std::getenv("QUENFOLD_STATE_DIR");
    const std::string sOldState = pszOldState ? pszOldState : "";
    ASSERT_EQ(0, ::setenv("QUENFOLD_STATE_DIR", sState.c_str(), 1));
    const std::string sFolder = sState + "/crashes";
    const std::string sRecord = CrashRecordPath(sFolder, int32_t(::getpid()));
    const std::string sSecret = sState + "/secret";
    const std::string sElsewhere = sState + "/elsewhere";
    struct SCase {
        const char* szWhat;
        std::function<void()> plant;
        bool bRecorded;       // a record of this run is made
        const char* szLine;   // in the line said, "" for none
    } cases[] = {
        {"a link to a root-only file", [&] { ASSERT_EQ(0, ::symlink(sSecret.c_str(), sRecord.c_str())); }, true,
         "was a symbolic link; it is removed, what it named is left as it was"},
        {"a link to a file not there yet",
         [&] { ASSERT_EQ(0, ::symlink((sElsewhere + "/made").c_str(), sRecord.c_str())); }, true, "was a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(0, ::mkfifo(sRecord.c_str(), 0600)); }, true, "was not a regular file"},
        {"an earlier run's record", [&] { std::ofstream(sRecord) << "old"; }, true, ""},
        {"a folder", [&] { ASSERT_EQ(0, ::mkdir(sRecord.c_str(), 0700)); }, false, "cannot be made: File exists"},
        {"the folder a link elsewhere",
         [&] {
             ASSERT_EQ(0, ::rmdir(sFolder.c_str()));
             ASSERT_EQ(0, ::symlink(sElsewhere.c_str(), sFolder.c_str()));
         },
         false, "cannot be opened as a folder of its own (a link is not followed)"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        (void)!std::system(("rm -rf '" + sFolder + "' '" + sElsewhere + "'").c_str());
        ASSERT_EQ(0, ::mkdir(sFolder.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(sElsewhere.c_str(), 0700));
        std::ofstream(sSecret, std::ios::trunc) << "secret";
        ASSERT_EQ(0, ::chmod(sSecret.c_str(), 0600));
        c.plant();
        testing::internal::CaptureStderr();
        {
            // An object of its own for each start (the shared one keeps its record to its end).
            TRef<IAutoRestarter> pRestarter(static_cast<IAutoRestarter*>(new CAutoRestarter()));
            TRef<IWinCommandLine> pCommandLine(new crashtest::CArgumentsCommandLine({"/bin/true"}));
            ASSERT_EQ(0, pRestarter->Enable(pCommandLine.Get(), nullptr, false));
            auto* pObject = static_cast<CAutoRestarter*>(pRestarter.Get());
            EXPECT_EQ(c.bRecorded ? sRecord : std::string(), pObject->RecordPath());
            if (c.bRecorded) {
                struct stat st {};
                ASSERT_EQ(0, ::lstat(sRecord.c_str(), &st));
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(0600u, st.st_mode & 0777);
                EXPECT_EQ(0, st.st_size);
            }
            EXPECT_EQ(0, pRestarter->Disable());
        }
        const std::string sSaid = testing::internal::GetCapturedStderr();
        if (*c.szLine) {
            EXPECT_NE(std::string::npos, sSaid.find(c.szLine)) << sSaid;
        }
        // An ordinary end takes its record away, and nothing else.
        if (c.bRecorded) {
            struct stat st {};
            EXPECT_NE(0, ::lstat(sRecord.c_str(), &st));
        }
        std::ifstream secret(sSecret);
        EXPECT_EQ("secret", std::string(std::istreambuf_iterator<char>(secret), std::istreambuf_iterator<char>()));
        struct stat st {};
        ASSERT_EQ(0, ::stat(sSecret.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_TRUE(std::filesystem::is_empty(sElsewhere));
    }
    if (pszOldState)
        (void)::setenv("QUENFOLD_STATE_DIR", sOldState.c_str(), 1);
    else
        (void)::unsetenv("QUENFOLD_STATE_DIR");
    (void)!std::system(("rm -rf '" + sState + "'").c_str());
}

// ---- the crash record ----------------------------------------------------------------------------

class CrashRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sFolder = MakeTestTempFolder("quenfold-record-");
        ASSERT_FALSE(m_sFolder.empty());
    }
    void TearDown() override {
        const std::string sCommand = "rm -rf '" + m_sFolder + "'";
        (void)!std::system(sCommand.c_str());
    }
    // Writes a record as the handler does, for a process id given.
    void WriteRecord(int32_t nPid, const char* szExecutable, const std::vector<uint64_t>& frames) {
        const std::string sPath = CrashRecordPath(m_sFolder, nPid);
        const int nFd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(nFd, 0);
        SCrashInfo info;
        info.nSignal = SIGSEGV;
        info.nCode = ECrashCode_AccessViolation;
        info.nPc = frames.empty() ? 0 : frames[0];
        info.bHasAddress = true;
        info.bWrite = true;
        info.nAddress = 16;
        SCrashRecordHeader header;
        header.szExecutable = szExecutable;
        header.szRestartLine = "\"/opt/q\" \"--sleep=1000\" ";
        WriteCrashRecord(nFd, header, info, frames.data(), int32_t(frames.size()), true);
        ::close(nFd);
        // The pid in the record is the writer's; the file name says which process it stands for.
    }
    std::string m_sFolder;
};

TEST_F(CrashRecordTest, TheRecordCarriesTheFaultTheFramesAndTheMappings) {
    const uint64_t nHere = uint64_t(reinterpret_cast<uintptr_t>(&CrashReportText));
    WriteRecord(1, "/opt/q/quenfold", {nHere, nHere + 1});
    std::ifstream in(CrashRecordPath(m_sFolder, 1));
    std::ostringstream text;
    text << in.rdbuf();
    SCrashRecord record;
    ASSERT_TRUE(ParseCrashRecord(text.str(), record));
    EXPECT_TRUE(record.bComplete);
    EXPECT_EQ(int32_t(::getpid()), record.nPid);
    EXPECT_EQ(SIGSEGV, record.nSignal);
    EXPECT_EQ("/opt/q/quenfold", record.sExecutable);
    EXPECT_EQ("\"/opt/q\" \"--sleep=1000\" ", record.sRestartLine);
    EXPECT_EQ("(eip=" + std::to_string(int64_t(nHere)) + ") Access Violation ... writing address 16", record.sText);
    EXPECT_TRUE(record.bFirstIsFault);
    EXPECT_EQ((std::vector<uint64_t>{nHere, nHere + 1}), record.frames);
    // In this same process every frame lies where it was.
    std::ifstream maps("/proc/self/maps");
    std::ostringstream own;
    own << maps.rdbuf();
    EXPECT_EQ(nHere, TranslateAddress(nHere, record.mappings, ParseMappings(own.str())));
    // A record that stops before its end is read, but is not complete; other text is no record.
    const std::string sCut = text.str().substr(0, text.str().find("\nmaps\n") + 1);
    ASSERT_TRUE(ParseCrashRecord(sCut, record));
    EXPECT_FALSE(record.bComplete);
    EXPECT_FALSE(ParseCrashRecord("", record));
    EXPECT_FALSE(ParseCrashRecord("something else\ntext x\n", record));
}

TEST_F(CrashRecordTest, MappingsTranslateByFileAndOffset) {
    const std::vector<SMappedRange> before = ParseMappings(
        "1000-3000 r-xp 00002000 08:01 11 /opt/q/quenfold\n"
        "5000-6000 rw-p 00000000 00:00 0 \n"
        "7000-8000 r-xp 00000000 08:01 12 /lib/libc.so.6\n");
    ASSERT_EQ(2u, before.size());
    const std::vector<SMappedRange> after = ParseMappings(
        "a000-b000 r-xp 00001000 08:01 11 /opt/q/quenfold\n"
        "b000-d000 r-xp 00002000 08:01 11 /opt/q/quenfold\n");
    EXPECT_EQ(0xb010u, TranslateAddress(0x1010, before, after));
    EXPECT_EQ(0xc0ffu, TranslateAddress(0x20ff, before, after));
    // A new build installed under the same name is another file.
    const std::vector<SMappedRange> replaced = ParseMappings("b000-d000 r-xp 00002000 08:01 99 /opt/q/quenfold\n");
    EXPECT_EQ(0u, TranslateAddress(0x1010, before, replaced));
    EXPECT_EQ(0u, TranslateAddress(0x7010, before, after));  // libc is not mapped after
    EXPECT_EQ(0u, TranslateAddress(0x5010, before, after));  // anonymous
    EXPECT_EQ(0u, TranslateAddress(0x9000, before, after));  // nowhere
}

TEST_F(CrashRecordTest, AnEarlierRunsRecordIsTakenOnceAndOthersStay) {
    // A process id that does not run: the child of a shell that has ended.
    int32_t nDeadPid = 0;
    {
        SLaunchOptions options;
        ASSERT_EQ(XRES_OK, LaunchProcess({"/bin/true"}, options, &nDeadPid));
        ASSERT_EQ(XRES_OK, WaitChildProcessFor(nDeadPid, 10000, nullptr));
    }
    WriteRecord(nDeadPid, "/opt/q/quenfold", {1, 2, 3});
    WriteRecord(2147480001, "/opt/other", {4});
    // The empty record of the ended process (it ended without a crash) goes; a running one's stays.
    const std::string sEmptyDead = CrashRecordPath(m_sFolder, 2147480000);
    const std::string sEmptyLive = CrashRecordPath(m_sFolder, int32_t(::getppid()));
    for (const std::string& sPath : {sEmptyDead, sEmptyLive}) std::ofstream(sPath).close();
    const std::vector<SCrashRecord> records = TakeEarlierCrashRecords(m_sFolder, "/opt/q/quenfold", int32_t(::getpid()));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), records[0].frames);
    EXPECT_NE(0, ::access(CrashRecordPath(m_sFolder, nDeadPid).c_str(), F_OK));
    EXPECT_EQ(0, ::access(CrashRecordPath(m_sFolder, 2147480001).c_str(), F_OK));
    EXPECT_NE(0, ::access(sEmptyDead.c_str(), F_OK));
    EXPECT_EQ(0, ::access(sEmptyLive.c_str(), F_OK));
    EXPECT_TRUE(TakeEarlierCrashRecords(m_sFolder, "/opt/q/quenfold", int32_t(::getpid())).empty());
}

TEST_F(CrashRecordTest, PlantsAtEarlierRecordsNamesAreNotReadThrough) {
    // A record that a link points to, kept outside the folder: it is no record of this folder, and
    // neither it nor anything else a plant names is read, taken or changed. A FIFO is not waited on.
    const std::string sOutside = MakeTestTempFolder("quenfold-record-outside-");
    ASSERT_FALSE(sOutside.empty());
    int32_t nDeadPid = 0;
    {
        SLaunchOptions options;
        ASSERT_EQ(XRES_OK, LaunchProcess({"/bin/true"}, options, &nDeadPid));
        ASSERT_EQ(XRES_OK, WaitChildProcessFor(nDeadPid, 10000, nullptr));
    }
    const std::string sSavedFolder = m_sFolder;
    m_sFolder = sOutside;
    WriteRecord(nDeadPid, "/opt/q/quenfold", {7});
    m_sFolder = sSavedFolder;
    const std::string sTarget = CrashRecordPath(sOutside, nDeadPid);
    struct stat before;
    ASSERT_EQ(0, ::stat(sTarget.c_str(), &before));
    const std::string sLink = CrashRecordPath(m_sFolder, nDeadPid);
    ASSERT_EQ(0, ::symlink(sTarget.c_str(), sLink.c_str()));
    const std::string sFifo = CrashRecordPath(m_sFolder, 2147480002);
    ASSERT_EQ(0, ::mkfifo(sFifo.c_str(), 0600));
    const std::string sFifoLink = CrashRecordPath(m_sFolder, 2147480003);
    ASSERT_EQ(0, ::symlink(sFifo.c_str(), sFifoLink.c_str()));
    const std::string sDangling = CrashRecordPath(m_sFolder, 2147480004);
    ASSERT_EQ(0, ::symlink((m_sFolder + "/nowhere").c_str(), sDangling.c_str()));
    const std::string sFolder = CrashRecordPath(m_sFolder, 2147480005);
    ASSERT_EQ(0, ::mkdir(sFolder.c_str(), 0700));

    EXPECT_TRUE(TakeEarlierCrashRecords(m_sFolder, "/opt/q/quenfold", int32_t(::getpid())).empty());
    struct stat after;
    ASSERT_EQ(0, ::stat(sTarget.c_str(), &after));
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The plants themselves go (a folder stays: nothing this program makes is one).
    struct stat info;
    for (const std::string& sPath : {sLink, sFifo, sFifoLink, sDangling}) {
        EXPECT_NE(0, ::lstat(sPath.c_str(), &info)) << sPath;
    }
    EXPECT_EQ(0, ::lstat(sFolder.c_str(), &info));
    const std::string sCommand = "rm -rf '" + sOutside + "'";
    (void)!std::system(sCommand.c_str());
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
        m_sState = MakeTestTempFolder("quenfold-crash-");
        ASSERT_FALSE(m_sState.empty());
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

    // The restarted copy's arguments, once it has written them (60 s at most): it writes them after
    // it has reported the crash.
    std::vector<std::string> RestartedArguments() {
        const std::string sPath = m_sState + "/restarted.txt";
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
        // The fault comes inside the memory manager while it holds a pool's lock: the handler
        // allocates nothing, so the report is made all the same.
        {"heap-locked", SIGSEGV, "Access Violation ... reading address 16", "ProbeFaultHoldingThePoolLock"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szMode);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // A sanitizer's runtime keeps shadow state on the thread's stack and in its own signal
        // handling: an overflowed stack cannot be reported under it.
        if (std::string(c.szMode).rfind("recurse", 0) == 0) continue;
#endif
#if defined(QUENFOLD_RUNTIME_ALLOCATOR)
        // Every block comes from the runtime heap: there is no pool to break.
        if (std::string(c.szMode) == "heap-locked") continue;
#endif
        TearDown();
        SetUp();
        EXPECT_EQ(128 + c.nSignal, Run({}, c.szMode));
        // The first run wrote the fault and its stack to the crash record and started the copy;
        // the copy reports it, then writes its arguments.
        EXPECT_FALSE(RestartedArguments().empty());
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
        // The record was taken by the copy that reported it.
        EXPECT_TRUE(TakeEarlierCrashRecords(m_sState + "/crashes", QUENFOLD_CRASH_PROBE, 0).empty());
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

// ProcessLaunchTest.cpp: command-line splitting, process identity, launch and wait.
#include "platform/ProcessLaunch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/XResult.h"
#include "platform/ConsoleSignals.h"
#include "testing/TestTemp.h"

namespace {

struct SSplitCase {
    const char* szWhat;
    const char* szText;
    std::vector<std::string> expected;
};

TEST(ProcessLaunch, SplitCommandLineFollowsTheQuoteRules) {
    const SSplitCase cases[] = {
        {"empty", "", {}},
        {"separators only", " \t\n ", {}},
        {"quoted program and arguments", "\"/opt/a b/q\" \"x\"  --service", {"/opt/a b/q", "x", "--service"}},
        {"empty quotes add nothing", "\"\" a", {"a"}},
        {"unterminated quote", "a \"b c", {"a", "b c"}},
        {"no escape character", "a\\\" b", {"a\\\"", "b"}},
    };
    for (const SSplitCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.expected, SplitCommandLine(c.szText));
    }
}

TEST(ProcessLaunch, IdentityTellsAProcessFromALaterOne) {
    SProcessIdentity self;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(CurrentProcessId(), self));
    EXPECT_TRUE(IsProcessRunning(self));
    SProcessIdentity other = self;
    ++other.nStartTicks;  // same id, another start: not the recorded process
    EXPECT_FALSE(IsProcessRunning(other));
    SProcessIdentity none;
    EXPECT_EQ(XRES_NOTFOUND, ReadProcessIdentity(0, none));
    EXPECT_FALSE(IsProcessRunning(none));
    EXPECT_FALSE(CurrentExecutablePath().empty());
}

TEST(ProcessLaunch, LaunchedProgramGetsItsEnvironmentAndOutputFile) {
    const std::filesystem::path out =
        std::filesystem::path(TestTempFolder()) / ("quenfold-launch-" + std::to_string(CurrentProcessId()) + ".txt");
    std::filesystem::remove(out);
    SLaunchOptions options;
    options.bNewSession = true;
    options.sOutputFile = out.string();
    options.extraEnvironment = {"QF_LAUNCH_TEST=hello world"};
    int32_t nPid = 0;
    ASSERT_EQ(XRES_OK, LaunchProcess({"/bin/sh", "-c", "echo \"$QF_LAUNCH_TEST\"; exit 7"}, options, &nPid));
    int32_t nExitCode = -1;
    ASSERT_EQ(XRES_OK, WaitChildProcessFor(nPid, 20000, &nExitCode));
    EXPECT_EQ(7, nExitCode);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ("hello world\n", text.str());
    std::filesystem::remove(out);
}

// A relative program is the file of that path below the working folder, for the check and the
// start alike, whether the folder is given absolute or relative to ours.
TEST(ProcessLaunch, RelativeProgramLiesInTheWorkingFolder) {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(TestTempFolder()) / ("quenfold-launch-rel-" + std::to_string(CurrentProcessId()));
    fs::remove_all(base);
    fs::create_directories(base / "work" / "pkg");
    const fs::path program = base / "work" / "pkg" / "p.sh";
    std::ofstream(program) << "#!/bin/sh\npwd > \"$1\"\n";
    fs::permissions(program, fs::perms::owner_all);
    const fs::path out = base / "out.txt";
    const fs::path relativeWork = fs::relative(base / "work", fs::current_path());
    const struct {
        const char* pszCase;
        std::string sFolder;
        std::string sProgram;
        int32_t nResult;
    } cases[] = {
        {"relative", (base / "work").string(), "pkg/p.sh", XRES_OK},
        {"dot-relative", (base / "work").string() + "/", "./pkg/p.sh", XRES_OK},
        {"relative folder", relativeWork.string(), "pkg/p.sh", XRES_OK},
        {"absolute", "/", program.string(), XRES_OK},
        {"missing there", (base / "work" / "pkg").string(), "pkg/p.sh", XRES_NOTFOUND},
    };
    for (const auto& c : cases) {
        fs::remove(out);
        SLaunchOptions options;
        options.sWorkingFolder = c.sFolder;
        int32_t nPid = 0;
        ASSERT_EQ(c.nResult, LaunchProcess({c.sProgram, out.string()}, options, &nPid)) << c.pszCase;
        if (c.nResult != XRES_OK) continue;
        int32_t nExitCode = -1;
        ASSERT_EQ(XRES_OK, WaitChildProcessFor(nPid, 20000, &nExitCode)) << c.pszCase;
        EXPECT_EQ(0, nExitCode) << c.pszCase;
        std::ifstream in(out);
        std::string sHere;
        std::getline(in, sHere);
        EXPECT_EQ(fs::canonical(c.sFolder), fs::canonical(sHere)) << c.pszCase;  // started in the folder
    }
    fs::remove_all(base);
}

TEST(ProcessLaunch, MissingProgramAndNoArguments) {
    int32_t nPid = 0;
    EXPECT_EQ(XRES_NOTFOUND, LaunchProcess({"/nonexistent/program"}, SLaunchOptions{}, &nPid));
    EXPECT_EQ(XRES_INVALIDARG, LaunchProcess({}, SLaunchOptions{}, &nPid));
    EXPECT_EQ(0, nPid);
}

TEST(ProcessLaunch, EndedProcessIsNoLongerRunningAndCannotBeSignalled) {
    int32_t nPid = 0;
    SLaunchOptions options;
    options.bNewSession = true;
    ASSERT_EQ(XRES_OK, LaunchProcess({"/bin/sleep", "30"}, options, &nPid));
    SProcessIdentity child;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(nPid, child));
    int32_t nExitCode = 0;
    EXPECT_EQ(XRES_TIMEOUT, WaitChildProcessFor(nPid, 20, &nExitCode));
    EXPECT_EQ(XRES_OK, RequestProcessEnd(child));
    ASSERT_EQ(XRES_OK, WaitChildProcessFor(nPid, 20000, &nExitCode));
    EXPECT_EQ(128 + SIGTERM, nExitCode);
    EXPECT_FALSE(IsProcessRunning(child));
    EXPECT_EQ(XRES_NOTFOUND, KillProcess(child));
}

TEST(ConsoleSignals, SignalsMapToConsoleEvents) {
    EXPECT_EQ(EConsoleEvent_Interrupt, CConsoleSignals::EventOfSignal(SIGINT));
    EXPECT_EQ(EConsoleEvent_Break, CConsoleSignals::EventOfSignal(SIGQUIT));
    EXPECT_EQ(EConsoleEvent_Close, CConsoleSignals::EventOfSignal(SIGHUP));
    EXPECT_EQ(EConsoleEvent_Shutdown, CConsoleSignals::EventOfSignal(SIGTERM));
    EXPECT_EQ(-1, CConsoleSignals::EventOfSignal(SIGUSR1));
    for (int32_t nEvent : {EConsoleEvent_Interrupt, EConsoleEvent_Break, EConsoleEvent_Close, EConsoleEvent_Shutdown}) {
        EXPECT_EQ(nEvent, CConsoleSignals::EventOfSignal(CConsoleSignals::SignalOfEvent(nEvent)));
    }
    EXPECT_EQ(-1, CConsoleSignals::SignalOfEvent(3));
}

}  // namespace

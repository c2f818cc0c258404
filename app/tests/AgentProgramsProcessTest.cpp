// AgentProgramsProcessTest.cpp: what an agent killed with SIGKILL leaves behind is removed when an
// agent starts again, and programs named by a relative path run from the command's folder, never
// from the agent's own working folder. The agent's own program: a "--program=" file runs only as
// stored (the next start runs it again) or is refused saying why, at the nesting bound too; a
// program whose forward cannot listen is answered 200 naming the port and the system's error; a
// value holding U+0085 and U+2028 shows the same in programget after a restart.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace fs = std::filesystem;

namespace {

void WriteBytes(const fs::path& path, const std::string& sBytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << sBytes;
    fs::permissions(path, perms);
}

constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// The folders under sParent whose name begins with sPrefix.
std::vector<fs::path> FoldersNamed(const fs::path& parent, const std::string& sPrefix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
        if (entry.is_directory() && entry.path().filename().string().rfind(sPrefix, 0) == 0) found.push_back(entry.path());
    }
    return found;
}

class AgentProgramsProcessTest : public ProcessFixture {
protected:
    fs::path State() const { return fs::path(StateFolder()); }
    // The folder of agent sName's own copy of the executable.
    fs::path Exe(const std::string& sName) const { return State() / sName / "exe"; }
    fs::path Settings(const std::string& sName) const { return State() / sName / "settings"; }

    // Starts agent sName from its own copy of the executable, with its own settings, in the
    // working folder given ("" = the test's own), with the extra arguments.
    SChild StartAgent(const std::string& sName, int32_t nPort, const std::vector<std::string>& environment,
                      const std::string& sWorkingFolder = "", const std::vector<std::string>& extraArgs = {}) {
        const fs::path exe = Exe(sName);
        fs::create_directories(exe);
        const fs::path program = exe / "quenfold";
        if (!fs::exists(program)) fs::copy_file(QUENFOLD_EXECUTABLE, program);
        std::vector<std::string> args{"--httpadmin=" + Url(nPort), "--settings=" + Settings(sName).string() + "/"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        if (sWorkingFolder.empty()) return Start(program.string(), args, environment);
        std::string sArgs = Quoted(program.string());
        for (const std::string& sArg : args) sArgs += " " + Quoted(sArg);
        // The shell goes to the folder and becomes the agent (same process).
        return Start("/bin/sh", {"-c", "cd " + Quoted(sWorkingFolder) + " && exec " + sArgs}, environment);
    }

    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }

    static std::string Command(int32_t nPort, const std::string& sElement, const std::string& sFile = "") {
        std::string sArgs = "--form-string " + Quoted("command=<commands>" + sElement + "</commands>");
        if (!sFile.empty()) sArgs += " -F " + Quoted("file=@" + sFile);
        return Shell("curl -s --max-time 120 " + sArgs + " " + Url(nPort) + "/hardware/command");
    }

    static bool WaitForFile(const fs::path& path, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 20) {
            std::error_code error;
            if (fs::exists(path, error) && fs::file_size(path, error) > 0) return true;
            SleepMs(20);
        }
        return false;
    }

    // A "run" command whose program writes "ran" into the marker file; true when it ran.
    bool RunAProgram(int32_t nPort, const std::string& sName) {
        const fs::path script = State() / "job.sh";
        if (!fs::exists(script)) WriteBytes(script, "#!/bin/sh\necho ran > \"$1\"\n", kExecutable);
        const fs::path marker = State() / ("ran-" + sName + ".txt");
        const std::string sAnswer =
            Command(nPort, "<command id=\"run\" source=\"job\">" + marker.string() + "</command>", script.string());
        EXPECT_EQ("run - ok\r\n", sAnswer) << sName;
        return WaitForFile(marker);
    }

    // Stops the agent with Ctrl+C and waits for its end.
    static void Stop(const SChild& agent) {
        ASSERT_EQ(0, ::kill(agent.nPid, SIGINT));
        ASSERT_NE(kTimedOut, Wait(agent)) << Output(agent);
    }

    // A forward that listens on loopback port nListen and leads to the admin page on nAdmin.
    static std::string Forward(int32_t nListen, int32_t nAdmin) {
        return "<forward listen=\"" + std::to_string(nListen) + "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\"" +
               std::to_string(nAdmin) + "\"/>";
    }
};

// Agents "a" (alive throughout) and "b" share one temporary folder. "b" is killed with its commands
// folder and a settings temporary left behind; when it starts again both go, together with an
// ownerless leftover of an earlier version, while what names the live "a" stays.
TEST_F(AgentProgramsProcessTest, LeftoversOfAKilledAgentAreRemovedAtTheNextStart) {
    const fs::path shared = State() / "shared-tmp";
    fs::create_directories(shared);
    const std::vector<std::string> environment{"TMPDIR=" + shared.string()};
    const int32_t nPortA = FreePort();
    const SChild a = StartAgent("a", nPortA, environment);
    ASSERT_TRUE(WaitForAnswer(nPortA)) << Output(a);
    ASSERT_TRUE(RunAProgram(nPortA, "a")) << Output(a);
    const std::vector<fs::path> foldersOfA = FoldersNamed(shared, "quenfold-commands-");
    ASSERT_EQ(1u, foldersOfA.size());
    SProcessIdentity identityA;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(a.nPid, identityA));
    // The folder's name says whose it is.
    EXPECT_EQ(0u, foldersOfA[0].filename().string().rfind("quenfold-commands-" + std::to_string(identityA.nPid) + "-" +
                                                          std::to_string(identityA.nStartTicks) + "-", 0))
        << foldersOfA[0];

    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nPortB, environment);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);
    ASSERT_TRUE(RunAProgram(nPortB, "b")) << Output(b);
    std::vector<fs::path> foldersOfB;
    for (const fs::path& folder : FoldersNamed(shared, "quenfold-commands-")) {
        if (folder != foldersOfA[0]) foldersOfB.push_back(folder);
    }
    ASSERT_EQ(1u, foldersOfB.size());
    SProcessIdentity identityB;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(b.nPid, identityB));
    ASSERT_EQ(XRES_OK, KillProcess(identityB));
    int32_t nExit = 0;
    ASSERT_EQ(XRES_OK, WaitChildProcessFor(b.nPid, 30000, &nExit));
    EXPECT_EQ(128 + SIGKILL, nExit);

    // What a kill during a program save leaves: the index's temporary, named for its writer.
    const fs::path program = Settings("b") / "Program";
    ASSERT_TRUE(fs::exists(program / "index.xml"));
    const auto temporaryOf = [](const SProcessIdentity& owner, const std::string& sStamp) {
        return "index.xml." + sStamp + "-" + std::to_string(owner.nPid) + "-" + std::to_string(owner.nStartTicks) + ".tmp";
    };
    const fs::path killedTemp = program / temporaryOf(identityB, "17650000000003");
    WriteBytes(killedTemp, std::string(40022, 'x'));
    // One named for the live agent "a" (as if it wrote into this store): not a leftover.
    const fs::path liveTemp = program / temporaryOf(identityA, "17650000000004");
    WriteBytes(liveTemp, "live");
    // The earlier forms, which name no owner, made long before any agent now running started.
    const fs::path earlierTemp = program / "index.xml.17000000000001.tmp";
    WriteBytes(earlierTemp, "old");
    const fs::path earlierFolder = shared / "quenfold-commands-Ab3dEf";
    WriteBytes(earlierFolder / "file.exe", "old");
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
    fs::last_write_time(earlierTemp, longAgo);
    fs::last_write_time(earlierFolder, longAgo);
    // Names that only look alike stay.
    const fs::path otherFile = program / "notes.tmp";
    WriteBytes(otherFile, "mine");
    const fs::path otherFolder = shared / "quenfold-commands-mine";
    fs::create_directories(otherFolder);

    const SChild b2 = StartAgent("b", nPortB, environment);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b2);
    EXPECT_FALSE(fs::exists(killedTemp));
    EXPECT_FALSE(fs::exists(foldersOfB[0]));
    EXPECT_FALSE(fs::exists(earlierTemp));
    EXPECT_FALSE(fs::exists(earlierFolder));
    EXPECT_TRUE(fs::exists(liveTemp));
    EXPECT_TRUE(fs::exists(foldersOfA[0] / "job.exe"));
    EXPECT_TRUE(fs::exists(otherFile));
    EXPECT_TRUE(fs::exists(otherFolder));
    // The stores still hold their programs, and the live agent still runs its commands.
    EXPECT_TRUE(fs::exists(program / "index.xml"));
    EXPECT_TRUE(RunAProgram(nPortA, "a-again")) << Output(a);
    EXPECT_TRUE(RunAProgram(nPortB, "b-again")) << Output(b2);
}

// Each program writes who it is ("exe" for the copy in the executable folder, "decoy" for the one
// under the agent's working folder) into the marker named by its first argument.
TEST_F(AgentProgramsProcessTest, RelativeProgramsRunFromTheCommandsFolder) {
    const fs::path work = State() / "work";
    const fs::path marks = State() / "marks";
    fs::create_directories(marks);
    const auto script = [&](const std::string& sWho) {
        return "#!/bin/sh\necho " + sWho + " > " + Quoted(marks.string()) + "/\"$1\"\n";
    };
    WriteBytes(Exe("a") / "pkg" / "script.sh", script("exe"), kExecutable);
    WriteBytes(Exe("a") / "pkg" / "sub" / "inner.sh", script("inner"), kExecutable);
    // The decoys: same relative names under the agent's working folder, and one only there.
    WriteBytes(work / "pkg" / "script.sh", script("decoy"), kExecutable);
    WriteBytes(work / "pkg" / "sub" / "inner.sh", script("decoy"), kExecutable);
    WriteBytes(work / "pkg" / "only-here.sh", script("decoy"), kExecutable);
    WriteBytes(work / "script.sh", script("decoy"), kExecutable);

    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort, {}, work.string());
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);

    const std::string sAbsolute = (Exe("a") / "pkg" / "script.sh").string();
    const struct {
        const char* pszCase;
        std::string sCommand;  // id and attributes
        std::string sText;
        std::string sAnswer;
        std::string sWrote;  // what the marker holds; "" = no program ran
    } cases[] = {
        {"relative", "executeAndWait\" name=\"20", "pkg/script.sh m1", "executeAndWait 20 - ok", "exe"},
        {"dot-relative", "executeAndWait\" name=\"20", "./pkg/script.sh m2", "executeAndWait 20 - ok", "exe"},
        {"absolute", "executeAndWait\" name=\"20", sAbsolute + " m3", "executeAndWait 20 - ok", "exe"},
        {"missing here, present in the working folder", "executeAndWait\" name=\"20", "pkg/only-here.sh m4",
         "executeAndWait 20 - fail", ""},
        {"missing everywhere", "executeAndWait\" name=\"20", "pkg/none.sh m5", "executeAndWait 20 - fail", ""},
        {"relative to a source folder", "executeAndWait\" name=\"20\" source=\"pkg", "./sub/inner.sh m6",
         "executeAndWait 20 - ok", "inner"},
        {"absolute source folder", "executeAndWait\" name=\"20\" source=\"" + (Exe("a") / "pkg").string(),
         "sub/inner.sh m7", "executeAndWait 20 - ok", "inner"},
        // A name without a '/' is still looked up on PATH; its argument lies in the command's folder.
        {"on PATH", "executeAndWait\" name=\"20", "sh pkg/script.sh m8", "executeAndWait 20 - ok", "exe"},
        {"execute, relative", "execute", "pkg/script.sh m9", "execute - ok", "exe"},
        {"execute, quoted relative", "execute", "\"./pkg/script.sh\" m10", "execute - ok", "exe"},
        {"execute, missing", "execute", "pkg/only-here.sh m11", "execute - fail", ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string sMarker = "m" + std::to_string(i + 1);
        EXPECT_EQ(c.sAnswer + "\r\n", Command(nPort, "<command id=\"" + c.sCommand + "\">" + c.sText + "</command>"))
            << c.pszCase;
        if (!c.sWrote.empty()) {
            EXPECT_TRUE(WaitForFile(marks / sMarker)) << c.pszCase;
            EXPECT_EQ(c.sWrote + "\n", ReadFile((marks / sMarker).string())) << c.pszCase;
        }
    }
    // Nothing under the working folder ever ran: no marker says "decoy", and the failed cases
    // left none (each program writes at once; the successful ones were waited for above).
    for (size_t i = 0; i < std::size(cases); ++i) {
        const fs::path marker = marks / ("m" + std::to_string(i + 1));
        if (cases[i].sWrote.empty()) {
            EXPECT_FALSE(fs::exists(marker)) << cases[i].pszCase;
        }
    }
    for (const auto& entry : fs::directory_iterator(marks)) EXPECT_NE("decoy\n", ReadFile(entry.path().string())) << entry.path();
}

// A "--program=" file runs only when it is stored: a restart without the option runs the program
// that ran before it. Programs whose elements nest near the bound: "<data>" and a forward, then
// "<a>" elements down to the level given. The settings store holds a program one level down,
// inside its index, and reads and writes as deep as the parser goes; a program it cannot keep is
// refused, with the bound in the reason, and the stored one runs on.
TEST_F(AgentProgramsProcessTest, StartProgramRunsOnlyAsStoredAtTheNestingBound) {
    const int32_t nAdmin = FreePort();
    int32_t nRunning = FreePort();
    const fs::path first = State() / "first.xml";
    WriteBytes(first, "<data>" + Forward(nRunning, nAdmin) + "</data>");
    SChild agent = StartAgent("a", nAdmin, {}, "", {"--program=" + first.string()});
    ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
    ASSERT_TRUE(WaitForAnswer(nRunning)) << Output(agent);

    const struct {
        int32_t nLevels;  // of the program's elements, "<data>" the first
        const char* pszTaken;  // "yes", "no", or "either" (stored and run, or refused)
        const char* pszBound;  // what a refusal says of the bound
    } cases[] = {
        {255, "yes", ""},
        // The parser takes it, the settings index would hold it one level too deep.
        {256, "either", "the settings store keeps at most 255"},
        {257, "no", "lies deeper than the 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nLevels) + " levels");
        const int32_t nNew = FreePort();
        const fs::path file = State() / ("nested-" + std::to_string(c.nLevels) + ".xml");
        // "<data>" and the "<a>" elements below it.
        WriteBytes(file, "<data>" + Forward(nNew, nAdmin) + Nested(c.nLevels - 1) + "</data>");
        ASSERT_NO_FATAL_FAILURE(Stop(agent));
        agent = StartAgent("a", nAdmin, {}, "", {"--program=" + file.string()});
        ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
        const std::string sTaken = "Program: " + file.string() + "\r\n";
        const std::string sFailed = "Program: (FAILED) " + file.string() + "\r\n";
        ASSERT_TRUE(WaitUntilTrue([&] {
            const std::string sOutput = Output(agent);
            return sOutput.find(sTaken) != std::string::npos || sOutput.find(sFailed) != std::string::npos;
        })) << Output(agent);
        const std::string sOutput = Output(agent);
        const bool bTaken = sOutput.find(sTaken) != std::string::npos;
        const size_t nRefusal = sOutput.find("ERROR: the program " + file.string() + " is not taken, the stored program stays: ");
        ASSERT_NE(bTaken, nRefusal != std::string::npos) << sOutput;
        if (std::string(c.pszTaken) != "either") {
            EXPECT_EQ(std::string(c.pszTaken) == "yes", bTaken) << sOutput;
        }
        if (!bTaken) {
            const std::string sLine = sOutput.substr(nRefusal, sOutput.find('\n', nRefusal) - nRefusal);
            EXPECT_NE(std::string::npos, sLine.find(c.pszBound)) << sLine;
        }
        const int32_t nRan = bTaken ? nNew : nRunning;
        EXPECT_TRUE(WaitForAnswer(nRan)) << Output(agent);
        EXPECT_TRUE(ProcessListensOnTcp(agent.nPid, nRan)) << "port " << nRan;
        // The forward not run: this agent listens there on nothing (another process may).
        if (!bTaken) {
            EXPECT_FALSE(ProcessListensOn(agent.nPid, nNew)) << "port " << nNew;
        }
        // The next start without the option runs what ran.
        ASSERT_NO_FATAL_FAILURE(Stop(agent));
        agent = StartAgent("a", nAdmin, {});
        ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
        EXPECT_TRUE(WaitForAnswer(nRan)) << "port " << nRan << "\n" << Output(agent);
        EXPECT_TRUE(ProcessListensOnTcp(agent.nPid, nRan)) << "port " << nRan;
        if (bTaken) {
            EXPECT_FALSE(ProcessListensOn(agent.nPid, nRunning)) << "port " << nRunning;
        }
        nRunning = nRan;
    }
}

// A program whose forward's port is held by another process is applied, and its forward listens
// once the port is free: 200, with a body that names the port and the system's error, as
// the event log's line does. A forward that listens is not named.
TEST_F(AgentProgramsProcessTest, ProgramWhoseForwardCannotListenIsAnswered200NamingThePort) {
    const int32_t nAdmin = FreePort();
    const int32_t nHeld = FreePort();
    const int32_t nFree = FreePort();
    // Another process's listener on the port (this test's), closed at the end in any case.
    struct SHolder {
        int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        void Close() {
            if (nFd >= 0) ::close(nFd);
            nFd = -1;
        }
        ~SHolder() { Close(); }
    } holder;
    ASSERT_LE(0, holder.nFd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(nHeld));
    ASSERT_EQ(0, ::bind(holder.nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << std::strerror(errno);
    ASSERT_EQ(0, ::listen(holder.nFd, 4));

    const SChild agent = StartAgent("a", nAdmin, {});
    ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
    const fs::path package = State() / "program.zip";
    WriteProgramPackage(package, "<index name=\"Program\"><data>" + Forward(nHeld, nAdmin) + Forward(nFree, nAdmin) +
                                     "</data></index>");
    const std::string sAnswer = Shell("curl -s --max-time 60 -w '\\n%{http_code}' -F " + Quoted("program=@" + package.string()) +
                                      " " + Url(nAdmin) + "/hardware/program");
    const std::string sFailure =
        "Forward: Failed to listen port " + std::to_string(nHeld) + " TCP: " + std::strerror(EADDRINUSE);
    EXPECT_EQ("The program is applied, but these forwards are not listening yet (each is retried):\n" + sFailure + "\n\n200",
              sAnswer);
    // The log says the same.
    EXPECT_TRUE(WaitUntilTrue([&] {
        return Shell("curl -s --max-time 10 " + Url(nAdmin) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)")
                   .find(sFailure) != std::string::npos;
    }));
    // The program runs: the other forward listens, and the held one does once its port is free.
    EXPECT_TRUE(WaitForAnswer(nFree)) << Output(agent);
    holder.Close();
    EXPECT_TRUE(WaitForAnswer(nHeld)) << Output(agent);
}

// A value reads back as it was stored: a forward's host holding U+0085 (NEL) and U+2028 (LINE
// SEPARATOR), which XML 1.0 reads as ordinary characters, shows the same in programget before and
// after a restart, byte for byte. TAB and LF written raw in a value are XML's white space and fold
// to SPACEs as the program is read, the same both times.
TEST_F(AgentProgramsProcessTest, ValuesWithLineSeparatorsReadBackAsStoredAfterARestart) {
    const int32_t nAdmin = FreePort();
    const int32_t nFirst = FreePort();
    const int32_t nSecond = FreePort();
    SChild agent = StartAgent("a", nAdmin, {});
    ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
    const fs::path package = State() / "program.zip";
    WriteProgramPackage(package, "<index name=\"Program\"><data>"
                                 "<forward listen=\"" + std::to_string(nFirst) +
                                     "\" listenBind=\"127.0.0.1\" host=\"a&#x85;b&#x2028;c.nx.test\" port=\"80\"/>"
                                     "<forward listen=\"" + std::to_string(nSecond) +
                                     "\" listenBind=\"127.0.0.1\" host=\"x\ty\nz.nx.test\" port=\"80\"/>"
                                     "</data></index>");
    const std::string sAnswer = Shell("curl -s --max-time 60 -w '\\n%{http_code}' -F " + Quoted("program=@" + package.string()) +
                                      " " + Url(nAdmin) + "/hardware/program");
    ASSERT_EQ("200", sAnswer.substr(sAnswer.size() - std::min<size_t>(3, sAnswer.size()))) << sAnswer;
    auto ProgramGet = [&] {
        return Shell("curl -s --max-time 10 " + Url(nAdmin) + "/hardware/programget | iconv -f UTF-16LE -t UTF-8");
    };
    const std::string sBefore = ProgramGet();
    EXPECT_NE(std::string::npos, sBefore.find("host=\"a\xC2\x85" "b\xE2\x80\xA8" "c.nx.test\"")) << sBefore;
    EXPECT_NE(std::string::npos, sBefore.find("host=\"x y z.nx.test\"")) << sBefore;

    ASSERT_NO_FATAL_FAILURE(Stop(agent));
    agent = StartAgent("a", nAdmin, {});
    ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
    const std::string sAfter = ProgramGet();
    EXPECT_EQ(sBefore, sAfter);
    ASSERT_NO_FATAL_FAILURE(Stop(agent));
}

}  // namespace

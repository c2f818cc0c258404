// AgentOptionsProcessTest.cpp: the agent's start options as an operator meets them: the program
// taken from another settings store ("--programNode="), the balancer of "--natBalancer=" asked in
// the run given it, what a "--program=" file that is not well-formed is refused with, "--help" (and
// that it names every option the README documents), the exit code of an option the agent does not
// know, each of several bad arguments named, and settings that cannot be opened.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent/ServerApplication.h"
#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace fs = std::filesystem;

namespace {

class AgentOptionsProcessTest : public ProcessFixture {
protected:
    fs::path State() const { return fs::path(StateFolder()); }
    fs::path Settings(const std::string& sName) const { return State() / sName / "settings"; }

    // Starts agent sName with its own settings, on admin port nPort, with the extra arguments.
    SChild StartAgent(const std::string& sName, int32_t nPort, const std::vector<std::string>& extraArgs = {}) {
        std::vector<std::string> args{"--httpadmin=" + Url(nPort), "--settings=" + Settings(sName).string() + "/"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return Start(QUENFOLD_EXECUTABLE, args);
    }

    // Stores the program file in agent sName's settings: a run that starts up and ends at once.
    void StoreProgram(const std::string& sName, const fs::path& program) {
        const SChild agent = StartAgent(sName, FreePort(), {"--quit=true", "--program=" + program.string()});
        ASSERT_EQ(0, Wait(agent)) << Output(agent);
        ASSERT_NE(std::string::npos, Output(agent).find("Program: " + program.string() + "\r\n")) << Output(agent);
    }

    // Waits (bounded) until the admin page answers on the port (directly or through a forward).
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0;; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            if (nWaited >= nTimeoutMs) return false;
            SleepMs(100);
        }
    }

    // The status of the program-get page and its text (UTF-16 turned into UTF-8).
    static std::pair<std::string, std::string> ProgramGet(int32_t nPort) {
        const std::string sUrl = Quoted(Url(nPort) + "/hardware/programget");
        return {Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + sUrl),
                Shell("curl -s --max-time 10 " + sUrl + " | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || true)")};
    }

    // Stops the agent with Ctrl+C and waits for its orderly end.
    static void Stop(const SChild& agent) {
        ASSERT_EQ(0, ::kill(agent.nPid, SIGINT));
        ASSERT_EQ(0, Wait(agent)) << Output(agent);
    }

    // A program named sName whose forward listens on loopback port nListen and leads to the admin
    // page on nAdmin.
    fs::path WriteProgram(const std::string& sName, int32_t nListen, int32_t nAdmin) {
        const fs::path file = State() / (sName + ".xml");
        WriteFileBytes(file, "<data name=\"" + sName + "\"><forward listen=\"" + std::to_string(nListen) +
                                 "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\"" + std::to_string(nAdmin) +
                                 "\"/></data>");
        return file;
    }
};

// "--programNode=" with each kind of folder an operator may give, and what the next start without
// options finds stored: a folder that holds a program (another agent's settings folder, or a store
// with the program at its root) gives its program, which runs and stays; a missing folder and an
// empty store are reported as failed, and the stored program runs and stays.
TEST_F(AgentOptionsProcessTest, ProgramNodeTakesAProgramOrKeepsTheStoredOne) {
    struct SCase {
        const char* pszWhat;
        // The folder given, from agent "b"'s settings folder (b stores its program first when
        // bOther), and the state folder.
        fs::path (*pfnFolder)(const fs::path& other, const fs::path& state);
        bool bTaken;
    };
    const SCase kCases[] = {
        {"a folder that does not exist", [](const fs::path&, const fs::path& state) { return state / "missing" / "node"; },
         false},
        {"an empty store", [](const fs::path&, const fs::path& state) { return state / "empty"; }, false},
        {"another agent's settings folder", [](const fs::path& other, const fs::path&) { return other; }, true},
        {"a store holding a program at its root", [](const fs::path& other, const fs::path&) { return other / "Program"; },
         true},
    };
    fs::create_directories(State() / "empty");
    int nCase = 0;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.pszWhat);
        const std::string sAgent = "a" + std::to_string(nCase);
        const std::string sOther = "b" + std::to_string(nCase);
        ++nCase;
        const int32_t nAdmin = FreePort();
        const int32_t nOwnForward = FreePort();
        const int32_t nOtherForward = FreePort();
        ASSERT_NO_FATAL_FAILURE(StoreProgram(sAgent, WriteProgram("own-" + sAgent, nOwnForward, nAdmin)));
        ASSERT_NO_FATAL_FAILURE(StoreProgram(sOther, WriteProgram("other-" + sOther, nOtherForward, nAdmin)));
        const std::string sFolder = c.pfnFolder(Settings(sOther), State()).string() + "/";
        const std::string sExpected = c.bTaken ? "other-" + sOther : "own-" + sAgent;
        const int32_t nRunning = c.bTaken ? nOtherForward : nOwnForward;
        const int32_t nIdle = c.bTaken ? nOwnForward : nOtherForward;

        SChild agent = StartAgent(sAgent, nAdmin, {"--programNode=" + sFolder});
        ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
        const std::string sOutput = Output(agent);
        EXPECT_NE(std::string::npos, sOutput.find("Program Node: " + sFolder + "\r\n")) << sOutput;
        EXPECT_EQ(!c.bTaken, sOutput.find("Program Node: (FAILED) " + sFolder + "\r\n") != std::string::npos) << sOutput;
        EXPECT_TRUE(WaitForAnswer(nRunning)) << "port " << nRunning << "\n" << Output(agent);
        EXPECT_TRUE(ProcessListensOnTcp(agent.nPid, nRunning)) << "port " << nRunning;
        // The program not run: this agent listens there on nothing (another process may).
        EXPECT_FALSE(ProcessListensOn(agent.nPid, nIdle)) << "port " << nIdle;
        EXPECT_NE(std::string::npos, ProgramGet(nAdmin).second.find("name=\"" + sExpected + "\""));
        ASSERT_NO_FATAL_FAILURE(Stop(agent));
        // The folder given is only read.
        EXPECT_FALSE(fs::exists(State() / "missing"));
        EXPECT_TRUE(fs::is_empty(State() / "empty"));

        // The next start without options runs what is stored.
        agent = StartAgent(sAgent, nAdmin);
        ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
        const auto [sStatus, sProgram] = ProgramGet(nAdmin);
        EXPECT_EQ("200", sStatus);
        EXPECT_NE(std::string::npos, sProgram.find("name=\"" + sExpected + "\"")) << sProgram;
        EXPECT_NE(std::string::npos, sProgram.find("listen=\"" + std::to_string(nRunning) + "\"")) << sProgram;
        EXPECT_TRUE(WaitForAnswer(nRunning)) << "port " << nRunning << "\n" << Output(agent);
        EXPECT_TRUE(ProcessListensOnTcp(agent.nPid, nRunning)) << "port " << nRunning;
        // The program not run: this agent listens there on nothing (another process may).
        EXPECT_FALSE(ProcessListensOn(agent.nPid, nIdle)) << "port " << nIdle;
        ASSERT_NO_FATAL_FAILURE(Stop(agent));
    }
}

// The balancer of "--natBalancer=" is asked by the run given the option (a stand-in balancer on
// loopback records what it is asked), and the program served names it.
TEST_F(AgentOptionsProcessTest, NatBalancerIsAskedByTheRunGivenIt) {
    const int32_t nBalancer = FreePort();
    const std::string sRequests = (State() / "balancer-requests.txt").string();
    const std::string sScript = (State() / "balancer.py").string();
    WriteFileBytes(sScript,
                   "import http.server, sys\n"
                   "class H(http.server.BaseHTTPRequestHandler):\n"
                   "    def do_GET(self):\n"
                   "        with open(sys.argv[2], 'a') as f: f.write(self.path.split('?')[0] + '\\n')\n"
                   "        b = b'<answer><natServer/></answer>'\n"
                   "        self.send_response(200); self.send_header('Content-Length', str(len(b))); self.end_headers()\n"
                   "        self.wfile.write(b)\n"
                   "    def log_message(self, *a): pass\n"
                   "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
    const SChild balancer = Start("/usr/bin/python3", {sScript, std::to_string(nBalancer), sRequests});
    // The stand-in answers before the agent starts, so the agent's first ask is the one counted.
    ASSERT_TRUE(WaitUntilTrue([&] { return !Shell("curl -s --max-time 5 " + Url(nBalancer) + "/ready").empty(); }, 20000))
        << Output(balancer);
    ASSERT_TRUE(WaitForText(sRequests, "/ready\n", 5000));

    const int32_t nAdmin = FreePort();
    const SChild agent = StartAgent("a", nAdmin, {"--natBalancer=" + Url(nBalancer) + "/balancer"});
    ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
    EXPECT_TRUE(WaitForText(sRequests, "/balancer\n", 30000)) << ReadFile(sRequests) << "\n" << Output(agent);
    const std::string sProgram = ProgramGet(nAdmin).second;
    EXPECT_NE(std::string::npos, sProgram.find("nat-client=\"true\"")) << sProgram;
    EXPECT_NE(std::string::npos, sProgram.find("<balancer url=\"" + Url(nBalancer) + "/balancer\"")) << sProgram;
    ASSERT_NO_FATAL_FAILURE(Stop(agent));
}

// A "--program=" file that is not well-formed is refused naming what is wrong and where; the
// stored program stays.
TEST_F(AgentOptionsProcessTest, RefusedProgramFileNamesTheTagsAndThePlace) {
    const fs::path good = WriteProgram("kept", FreePort(), FreePort());
    ASSERT_NO_FATAL_FAILURE(StoreProgram("a", good));
    const fs::path bad = State() / "bad.xml";
    WriteFileBytes(bad, "<data name=\"typo\">\n  <forward listen=\"1\">\n  </froward>\n</data>\n");
    const SChild agent = StartAgent("a", FreePort(), {"--quit=true", "--program=" + bad.string()});
    ASSERT_EQ(0, Wait(agent)) << Output(agent);
    const std::string sOutput = Output(agent);
    const std::string sRefusal = "ERROR: the program " + bad.string() + " is not taken, the stored program stays: ";
    const size_t nAt = sOutput.find(sRefusal);
    ASSERT_NE(std::string::npos, nAt) << sOutput;
    const std::string sLine = sOutput.substr(nAt, sOutput.find('\n', nAt) - nAt);
    EXPECT_EQ(sRefusal + "its XML is malformed: the end tag </froward> does not match the start tag <forward> at line 3, "
                         "column 3\r",
              sLine);
    EXPECT_NE(std::string::npos, sOutput.find("Program: (FAILED) " + bad.string())) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("GlobalID: kept")) << sOutput;
}

// "--help" prints the usage and ends with 0, reading no settings and listening nowhere, whatever
// else the command line holds.
TEST_F(AgentOptionsProcessTest, HelpPrintsTheUsageAndEndsWithZero) {
    const std::vector<std::vector<std::string>> kCommandLines = {
        {"--help"},
        {"--httpadmin=" + Url(FreePort()), "--settings=" + Settings("a").string() + "/", "--help"},
    };
    for (const std::vector<std::string>& args : kCommandLines) {
        SCOPED_TRACE(args.back());
        const SResult result = Run(QUENFOLD_EXECUTABLE, args);
        EXPECT_EQ(0, result.nExitCode) << result.sOutput;
        EXPECT_NE(std::string::npos,
                  result.sOutput.find("\nUsage: Quenfold.exe --httpadmin=http://ip:port\n        [--settings=<url>]\n"
                                      "        [--priority=idle|belownormal|normal|abovenormal|high|realtime]\n"))
            << result.sOutput;
        EXPECT_EQ(std::string::npos, result.sOutput.find("ERROR")) << result.sOutput;
        EXPECT_EQ(std::string::npos, result.sOutput.find("Reading xml settings")) << result.sOutput;
        EXPECT_EQ(std::string::npos, result.sOutput.find("Listening")) << result.sOutput;
        EXPECT_FALSE(fs::exists(Settings("a")));
    }
}

// An option the agent does not know (or one without a value) ends an agent given no admin URL with
// its error and a non-zero exit code.
TEST_F(AgentOptionsProcessTest, BadOptionWithoutAdminUrlEndsWithItsExitCode) {
    struct SCase {
        const char* pszArgument;
        const char* pszError;
    };
    const SCase kCases[] = {
        {"--foo=1", "ERROR: Unknown option: \"--foo\""},
        {"foo", "ERROR: Unknown parameter: \"foo\""},
        {"--httpadmin=", "ERROR: Bad parameter: \"--httpadmin=\""},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.pszArgument);
        const SResult result = Run(QUENFOLD_EXECUTABLE, {"--settings=" + Settings("a").string() + "/", c.pszArgument});
        EXPECT_EQ(kExitStartupError, result.nExitCode) << result.sOutput;
        EXPECT_NE(std::string::npos, result.sOutput.find(c.pszError)) << result.sOutput;
        EXPECT_EQ(std::string::npos, result.sOutput.find("Listening")) << result.sOutput;
    }
}

// Every option the README's list of the agent's options names (from "The agent's options" to the
// exit codes) is in the usage "--help" prints, and so is every service command it names there.
TEST_F(AgentOptionsProcessTest, HelpNamesEveryOptionTheReadmeDocuments) {
    const std::string sReadme = ReadFile(QUENFOLD_README);
    const size_t nStart = sReadme.find("The agent's options");
    ASSERT_NE(std::string::npos, nStart) << "the README has no list of the agent's options";
    const size_t nEnd = sReadme.find("Exit codes:", nStart);
    ASSERT_NE(std::string::npos, nEnd) << "the README's list of options has no end";
    const std::string sList = sReadme.substr(nStart, nEnd - nStart);
    // An option as the README writes it: "--name" up to its "=", a blank or a closing back-quote.
    const std::regex option("--[A-Za-z][A-Za-z:-]*[A-Za-z]");
    std::set<std::string> options;
    for (auto it = std::sregex_iterator(sList.begin(), sList.end(), option); it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    // The list as it stands names at least these; a README whose list was not found whole fails here.
    for (const char* pszKnown : {"--httpadmin", "--httpadmin-hosts", "--settings", "--clearsettings", "--program",
                                 "--programNode", "--main-log", "--priority", "--sleep", "--quit", "--natBalancer",
                                 "--help", "--service:install"}) {
        EXPECT_EQ(1u, options.count(pszKnown)) << pszKnown << " is not found in the README's list:\n" << sList;
    }

    const SResult result = Run(QUENFOLD_EXECUTABLE, {"--help"});
    ASSERT_EQ(0, result.nExitCode) << result.sOutput;
    for (const std::string& sOption : options) {
        // Named as an option of its own: followed by "=", a blank, "]", "|" or the end of the line.
        const std::regex named(sOption + "(=|\\]| |\\||\\n)");
        EXPECT_TRUE(std::regex_search(result.sOutput, named)) << sOption << " is not in the usage:" << result.sOutput;
    }
}

// Two bad arguments are both named: on the console, in the event log and on the self-analysis page
// of an agent that serves, and on the console of one that ends for want of an admin URL.
TEST_F(AgentOptionsProcessTest, EachBadArgumentIsNamed) {
    const std::vector<std::string> kBad = {"--bogus=1", "--alsobad"};
    const std::string kConsole[] = {"ERROR: Unknown option: \"--bogus\"\n", "ERROR: Unknown parameter: \"--alsobad\"\n"};
    const std::string kPage[] = {"Unknown option: &quot;--bogus&quot;", "Unknown parameter: &quot;--alsobad&quot;"};

    const int32_t nAdmin = FreePort();
    const SChild agent = StartAgent("a", nAdmin, kBad);
    ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
    // The pages are UTF-16 documents.
    const auto page = [&](const char* pszPath) {
        return Shell("curl -s --max-time 10 " + Url(nAdmin) + pszPath + " | (iconv -f UTF-16 -t UTF-8 2>/dev/null || true)");
    };
    const std::string sAnalysis = page("/selfanalize");
    const std::string sLog = page("/log");
    EXPECT_NE(std::string::npos, sAnalysis.find("ok=\"false\"")) << sAnalysis;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(1, CountText(Output(agent), kConsole[i])) << Output(agent);
        EXPECT_EQ(1, CountText(sAnalysis, kPage[i])) << sAnalysis;
        EXPECT_EQ(1, CountText(sLog, "ERROR: " + kPage[i])) << sLog;
    }
    // In the order they were given.
    EXPECT_LT(sAnalysis.find(kPage[0]), sAnalysis.find(kPage[1])) << sAnalysis;
    EXPECT_LT(Output(agent).find(kConsole[0]), Output(agent).find(kConsole[1])) << Output(agent);
    ASSERT_NO_FATAL_FAILURE(Stop(agent));

    std::vector<std::string> args{"--settings=" + Settings("b").string() + "/"};
    args.insert(args.end(), kBad.begin(), kBad.end());
    const SResult result = Run(QUENFOLD_EXECUTABLE, args);
    EXPECT_EQ(kExitStartupError, result.nExitCode) << result.sOutput;
    EXPECT_NE(std::string::npos, result.sOutput.find("\n" + kConsole[0] + kConsole[1] + "\n")) << result.sOutput;
}

// Settings the agent cannot keep are a start-up error, named with the folder and the system's
// words for why: an agent without an admin URL ends with exit code 5, one with an admin URL serves
// its pages and says so on its self-analysis page and in its event log, and refuses a program, as
// it could not store it. Folder modes are tried on an agent started without the capabilities that
// pass them (these tests run as root in CI). A good folder, the control, starts, stores a program
// and serves it back.
TEST_F(AgentOptionsProcessTest, SettingsThatCannotBeOpenedAreAStartupError) {
    const bool bRoot = ::geteuid() == 0;
    const std::string kSetpriv = "/usr/bin/setpriv";
    const bool bCanDrop = !bRoot || ::access(kSetpriv.c_str(), X_OK) == 0;
    // The agent's command: without the capabilities that pass file modes when it would have them.
    const auto Command = [&](bool bDropRights, std::vector<std::string> args) {
        if (bDropRights && bRoot) {
            args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search",
                                       "--inh-caps=-dac_override,-dac_read_search", QUENFOLD_EXECUTABLE});
            return std::make_pair(kSetpriv, args);
        }
        return std::make_pair(std::string(QUENFOLD_EXECUTABLE), args);
    };
    struct SRow {
        const char* pszWhat;
        std::string sFolder;                 // as given to --settings=
        std::function<void()> prepare;       // makes what stands there
        bool bDropRights;                    // started without the capabilities that pass modes
        std::string sWhy;                    // empty: the settings open
    };
    const fs::path base = State() / "rows";
    fs::create_directories(base);
    const auto Mode = [](const fs::path& path, mode_t nMode) { ASSERT_EQ(0, ::chmod(path.c_str(), nMode)); };
    const std::string kNotDir = std::strerror(ENOTDIR);
    const std::string kDenied = std::strerror(EACCES);
    std::vector<SRow> rows;
    rows.push_back({"a folder that cannot be made", "/dev/null/x/", [] {}, false,
                    "the folder cannot be made: " + kNotDir});
    rows.push_back({"a file where the folder should be", (base / "file").string() + "/",
                    [&] { WriteFileBytes(base / "file", "not a folder"); }, false,
                    "the folder cannot be made: " + kNotDir});
    rows.push_back({"a folder of mode 000", (base / "closed").string() + "/",
                    [&] {
                        fs::create_directories(base / "closed");
                        Mode(base / "closed", 0);
                    },
                    true, "the folder cannot be read: " + kDenied});
    // It can be read, but nothing could ever be stored: the program, the event log.
    rows.push_back({"a folder of mode 0555", (base / "readonly").string() + "/",
                    [&] {
                        fs::create_directories(base / "readonly");
                        Mode(base / "readonly", 0555);
                    },
                    true, "nothing can be written in the folder: " + kDenied});
    // An index that cannot be read would be written over as empty: the settings would be lost.
    rows.push_back({"an index that cannot be read", (base / "hidden").string() + "/",
                    [&] {
                        fs::create_directories(base / "hidden");
                        WriteFileBytes(base / "hidden" / "index.xml", "<index name=\"root\"/>");
                        Mode(base / "hidden" / "index.xml", 0);
                    },
                    true, "index.xml cannot be read: " + kDenied});
    rows.push_back({"a good folder (made when missing)", (base / "good").string() + "/", [] {}, true, ""});

    const fs::path package = State() / "program.zip";
    WriteProgramPackage(package, "<?xml version=\"1.0\" encoding=\"utf-8\"?><index name=\"Program\">"
                                 "<data name=\"stored-node\"/></index>");
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszWhat);
        if (row.bDropRights && !bCanDrop) {
            ADD_FAILURE() << "cannot start the agent without the capabilities that pass file modes: " << kSetpriv
                          << " is missing";
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(row.prepare());
        const std::string sLine = "ERROR: Cannot load settings " + row.sFolder + ": " + row.sWhy + "\n";

        // Without an admin URL.
        {
            std::vector<std::string> args{"--settings=" + row.sFolder};
            if (row.sWhy.empty()) args.push_back("--quit=true");
            const auto [sProgram, all] = Command(row.bDropRights, args);
            const SChild agent = Start(sProgram, all);
            const int32_t nExit = Wait(agent);
            const std::string sOutput = Output(agent);
            if (row.sWhy.empty()) {
                EXPECT_EQ(0, nExit) << sOutput;
                EXPECT_NE(std::string::npos, sOutput.find("Reading xml settings...done\r\n")) << sOutput;
                EXPECT_EQ(std::string::npos, sOutput.find("ERROR")) << sOutput;
                EXPECT_TRUE(fs::exists(fs::path(row.sFolder) / "index.xml"));
            } else {
                EXPECT_EQ(kExitStartupError, nExit) << sOutput;
                EXPECT_NE(std::string::npos, sOutput.find("Reading xml settings...failed\r\n")) << sOutput;
                EXPECT_EQ(1, CountText(sOutput, sLine)) << sOutput;
                EXPECT_EQ(std::string::npos, sOutput.find("GlobalID")) << sOutput;
                EXPECT_EQ(std::string::npos, sOutput.find("Listening")) << sOutput;
            }
        }

        // With an admin URL.
        const int32_t nAdmin = FreePort();
        const auto [sProgram, all] =
            Command(row.bDropRights, {"--httpadmin=" + Url(nAdmin), "--settings=" + row.sFolder});
        const SChild agent = Start(sProgram, all);
        ASSERT_TRUE(WaitForAnswer(nAdmin)) << Output(agent);
        const auto page = [&](const char* pszPath) {
            return Shell("curl -s --max-time 10 " + Url(nAdmin) + pszPath +
                         " | (iconv -f UTF-16 -t UTF-8 2>/dev/null || true)");
        };
        const std::string sAnalysis = page("/selfanalize");
        const std::string sPost = Shell("curl -s --max-time 60 -w '\\n%{http_code}' -F " +
                                        Quoted("program=@" + package.string()) + " " + Url(nAdmin) + "/hardware/program");
        if (row.sWhy.empty()) {
            EXPECT_NE(std::string::npos, sAnalysis.find("ok=\"true\"")) << sAnalysis;
            EXPECT_EQ("\n200", sPost);
            const auto [sStatus, sText] = ProgramGet(nAdmin);
            EXPECT_EQ("200", sStatus);
            EXPECT_NE(std::string::npos, sText.find("stored-node")) << sText;
        } else {
            const std::string sProblem = "Cannot load settings " + row.sFolder + ": " + row.sWhy;
            EXPECT_NE(std::string::npos, sAnalysis.find("ok=\"false\"")) << sAnalysis;
            EXPECT_EQ(1, CountText(sAnalysis, sProblem)) << sAnalysis;
            EXPECT_EQ(1, CountText(page("/log"), "ERROR: " + sProblem));
            EXPECT_EQ(1, CountText(Output(agent), sLine)) << Output(agent);
            EXPECT_EQ("The program is not applied: the settings cannot be opened: " + row.sFolder + ": " + row.sWhy +
                          "\n\n500",
                      sPost);
            EXPECT_EQ("404", ProgramGet(nAdmin).first);
        }
        ASSERT_NO_FATAL_FAILURE(Stop(agent));
        if (row.sWhy.empty()) {
            // Stored: the next start serves it without being given it.
            const int32_t nNext = FreePort();
            const auto [sAgain, allAgain] =
                Command(row.bDropRights, {"--httpadmin=" + Url(nNext), "--settings=" + row.sFolder});
            const SChild again = Start(sAgain, allAgain);
            ASSERT_TRUE(WaitForAnswer(nNext)) << Output(again);
            EXPECT_NE(std::string::npos, ProgramGet(nNext).second.find("stored-node"));
            ASSERT_NO_FATAL_FAILURE(Stop(again));
        }
    }
    // The fixture removes what the rows made.
    for (const char* pszName : {"closed", "readonly", "hidden/index.xml"}) {
        if (fs::exists(base / pszName)) (void)::chmod((base / pszName).c_str(), 0755);
    }
}

}  // namespace

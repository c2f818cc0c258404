// AgentControlCharactersProcessTest.cpp: bytes that XML cannot hold, as a hostile peer sends them
// (a programmable forward's target name with C0 controls) or as the machine holds them (a file
// name), reach the event log, its page, its saved file and a command's answer as visible
// replacements ("\x01"), and every one of those documents is read whole by a strict XML reader
// (Python's expat, as a user would read them). The agent restarts on the log it saved and shows the
// same events.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace fs = std::filesystem;

namespace {

// Reads each file named on its command line with expat: "WELL-FORMED" and then every attribute
// value and text of the document, one a line (non-ASCII as Python escapes it), or "NOT
// WELL-FORMED", the file and expat's words. One Python for many files: each start costs seconds
// on a loaded machine.
const char kStrictReader[] =
    "import sys,xml.parsers.expat\n"
    "for name in sys.argv[1:]:\n"
    "    data=open(name,'rb').read()\n"
    "    out=[]\n"
    "    p=xml.parsers.expat.ParserCreate()\n"
    "    p.StartElementHandler=lambda n,a: out.extend(a.values())\n"
    "    p.CharacterDataHandler=lambda t: out.append(t)\n"
    "    try:\n"
    "        p.Parse(data,True)\n"
    "    except xml.parsers.expat.ExpatError as e:\n"
    "        print('NOT WELL-FORMED',name,e,'in',len(data),'bytes');continue\n"
    "    print('WELL-FORMED')\n"
    "    for t in out:\n"
    "        if t.strip(): print(t.encode('ascii','backslashreplace').decode())\n";

class AgentControlCharactersProcessTest : public ProcessFixture {
protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        WriteFileBytes(Reader(), kStrictReader);
    }

    std::string Reader() const { return StateFolder() + "/strict_reader.py"; }
    fs::path Settings() const { return fs::path(StateFolder()) / "agent" / "settings"; }
    fs::path Exe() const { return fs::path(StateFolder()) / "agent" / "exe"; }

    // Starts the agent from its own copy of the executable (whose folder is the commands' "bin").
    SChild StartAgent(int32_t nPort, const std::vector<std::string>& extraArgs = {}) {
        fs::create_directories(Exe());
        const fs::path program = Exe() / "quenfold";
        if (!fs::exists(program)) fs::copy_file(QUENFOLD_EXECUTABLE, program);
        std::vector<std::string> args{"--httpadmin=" + Url(nPort), "--settings=" + Settings().string() + "/"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return Start(program.string(), args);
    }

    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }

    // Ends the agent with Ctrl+C (it saves its log as it stops) and waits for its end.
    static int32_t Interrupt(const SChild& child) {
        SProcessIdentity identity;
        if (ReadProcessIdentity(child.nPid, identity) < 0) return kTimedOut;
        (void)SignalProcess(identity, SIGINT);
        return Wait(child, 30000);
    }

    // What the strict reader says of a file.
    std::string Strictly(const fs::path& file) const {
        return Shell("python3 " + Quoted(Reader()) + " " + Quoted(file.string()) + " 2>&1");
    }

    // The page's bytes into a file of the state folder; the file.
    fs::path Fetch(int32_t nPort, const std::string& sPath, const std::string& sName) const {
        const fs::path file = fs::path(StateFolder()) / sName;
        (void)Shell("curl -s --max-time 10 -o " + Quoted(file.string()) + " " + Url(nPort) + sPath);
        return file;
    }

    // The event log page as the strict reader reads it, once it shows sText (bounded).
    std::string WaitForLogShowing(int32_t nPort, const std::string& sText, int32_t nTimeoutMs = 30000) {
        std::string sRead;
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 200) {
            sRead = Strictly(Fetch(nPort, "/log", "log.xml"));
            if (sRead.find(sText) != std::string::npos) break;
            SleepMs(200);
        }
        return sRead;
    }

    // Every index.xml under the settings folder that the strict reader refuses, with its words.
    std::string SettingsNotWellFormed() const {
        std::string sFiles;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(Settings(), error)) {
            if (entry.is_regular_file() && entry.path().filename() == "index.xml") sFiles += " " + Quoted(entry.path().string());
        }
        if (sFiles.empty()) return "no index.xml under " + Settings().string();
        std::string sFaults;
        const std::string sRead = Shell("python3 " + Quoted(Reader()) + sFiles + " 2>&1");
        for (size_t nAt = sRead.find("NOT WELL-FORMED"); nAt != std::string::npos; nAt = sRead.find("NOT WELL-FORMED", nAt + 1)) {
            sFaults += sRead.substr(nAt, sRead.find('\n', nAt) - nAt) + "\n";
        }
        if (sRead.find("WELL-FORMED") == std::string::npos || sRead.find("Traceback") != std::string::npos) sFaults += sRead;
        return sFaults;
    }
};

}  // namespace

// A peer of a programmable forward names a target whose name holds C0 controls. The forward logs
// the name; the page, the saved log and, after a restart on that log, the page again are read by a
// strict XML reader, with the controls shown as "\x01" and so on.
TEST_F(AgentControlCharactersProcessTest, ControlBytesAPeerNamesStayVisibleInTheLogAcrossARestart) {
    const int32_t nPort = FreePort();
    const int32_t nForward = FreePort();
    const fs::path program = fs::path(StateFolder()) / "program.xml";
    WriteFileBytes(program, "<data><forward listen=\"" + std::to_string(nForward) +
                                "\" listenBind=\"127.0.0.1\" programmable=\"true\"/></data>");
    SChild agent = StartAgent(nPort, {"--program=" + program.string()});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(agent);

    // SOH, STX, US and ESC (which XML cannot hold), DEL (which it can), and a port that is no port.
    const std::string sHost = std::string("nx\x01\x02\x1F\x1B[0m\x7F") + "-peer.test";
    const std::string sShown = "nx\\x01\\x02\\x1F\\x1B[0m\x7F" "-peer.test";
    bool bSent = false;
    for (int32_t nWaited = 0; !bSent && nWaited < 30000; nWaited += 200) {
        bSent = ExchangeWithLoopback(nForward, kCommandGuid + sHost + '\0' + "80" + '\0') != "(no connection)";
        if (!bSent) SleepMs(200);
    }
    ASSERT_TRUE(bSent) << "the forward does not listen\n" << Output(agent);

    const std::string sPage = WaitForLogShowing(nPort, sShown);
    EXPECT_EQ(0u, sPage.rfind("WELL-FORMED", 0)) << sPage;
    EXPECT_NE(std::string::npos, sPage.find(sShown)) << sPage;

    // Stopping saves the log into the settings; every file there reads strictly.
    ASSERT_EQ(0, Interrupt(agent)) << Output(agent);
    const fs::path saved = Settings() / "XMLLog" / "index.xml";
    const std::string sSaved = Strictly(saved);
    EXPECT_EQ(0u, sSaved.rfind("WELL-FORMED", 0)) << sSaved;
    EXPECT_NE(std::string::npos, sSaved.find(sShown)) << sSaved;
    EXPECT_EQ("", SettingsNotWellFormed());

    // The agent reads its own log back: the event is there as it was shown, next to the new start.
    agent = StartAgent(nPort, {"--program=" + program.string()});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(agent);
    const std::string sAgain = WaitForLogShowing(nPort, sShown);
    EXPECT_EQ(0u, sAgain.rfind("WELL-FORMED", 0)) << sAgain;
    EXPECT_NE(std::string::npos, sAgain.find(sShown)) << sAgain;
    ASSERT_EQ(0, Interrupt(agent)) << Output(agent);
    const std::string sSavedAgain = Strictly(saved);
    EXPECT_EQ(0u, sSavedAgain.rfind("WELL-FORMED", 0)) << sSavedAgain;
    EXPECT_NE(std::string::npos, sSavedAgain.find(sShown)) << sSavedAgain;
    EXPECT_EQ("", SettingsNotWellFormed());
}

// A file whose name holds controls: getfilelist's answer is a document a strict reader reads, with
// the name shown; deleting it logs the name, and the log page reads strictly too.
TEST_F(AgentControlCharactersProcessTest, ControlBytesInAFileNameStayVisibleInACommandAnswerAndThePage) {
    const int32_t nPort = FreePort();
    const SChild agent = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(agent);
    const std::string sName = "a\x01" "b\x1F" "c\x0B.log";
    const std::string sShown = "a\\x01b\\x1Fc\\x0B.log";
    WriteFileBytes(Exe() / "logs" / sName, "abc");
    WriteFileBytes(Exe() / "logs" / "plain.log", "p");

    const fs::path command = fs::path(StateFolder()) / "command.xml";
    WriteFileBytes(command, "<commands><command id=\"getfilelist\" source=\"bin/logs/\"/></commands>");
    const fs::path answer = fs::path(StateFolder()) / "answer.xml";
    (void)Shell("curl -s --max-time 60 -o " + Quoted(answer.string()) + " -F " + Quoted("command=<" + command.string()) +
                " " + Url(nPort) + "/hardware/command");
    const std::string sAnswer = Strictly(answer);
    EXPECT_EQ(0u, sAnswer.rfind("WELL-FORMED", 0)) << sAnswer << ReadFile(answer.string());
    EXPECT_NE(std::string::npos, sAnswer.find(sShown)) << sAnswer;
    EXPECT_NE(std::string::npos, sAnswer.find("plain.log")) << sAnswer;

    WriteFileBytes(command, "<commands><command id=\"delfile\" source=\"logs/a*.log\"/></commands>");
    EXPECT_EQ("delfile - ok\r\n", Shell("curl -s --max-time 60 -F " + Quoted("command=<" + command.string()) + " " +
                                        Url(nPort) + "/hardware/command"));
    EXPECT_FALSE(fs::exists(Exe() / "logs" / sName));
    const std::string sPage = WaitForLogShowing(nPort, "Del file ");
    EXPECT_EQ(0u, sPage.rfind("WELL-FORMED", 0)) << sPage;
    EXPECT_NE(std::string::npos, sPage.find(sShown)) << sPage;
    EXPECT_EQ(0, Interrupt(agent)) << Output(agent);
    EXPECT_EQ("", SettingsNotWellFormed());
}

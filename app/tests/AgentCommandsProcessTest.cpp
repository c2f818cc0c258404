// AgentCommandsProcessTest.cpp: the XML commands as an operator meets them: agents started from
// their own copies of the executable on free loopback ports, driven by curl; files moved between
// two agents; a third agent run as a service; a restart on the same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

// Single quotes for the shell.
std::string Quoted(const std::string& s) {
    std::string r = "'";
    for (char ch : s) r += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return r + "'";
}

void WriteBytes(const std::filesystem::path& path, const std::string& sBytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << sBytes;
}

bool IsExecutable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

class AgentCommandsProcessTest : public ProcessFixture {
protected:
    // The folder of agent sName's own copy of the executable (its "bin").
    std::filesystem::path Exe(const std::string& sName) const { return std::filesystem::path(StateFolder()) / sName / "exe"; }

    // Starts agent sName from its own copy of the executable, with its own settings.
    SChild StartAgent(const std::string& sName, int32_t nPort) {
        const std::filesystem::path exe = Exe(sName);
        std::filesystem::create_directories(exe);
        const std::filesystem::path program = exe / "quenfold";
        if (!std::filesystem::exists(program)) {
            std::filesystem::copy_file(QUENFOLD_EXECUTABLE, program);
            std::error_code error;
            std::filesystem::copy_file(std::string(QUENFOLD_EXECUTABLE) + ".map", exe / "quenfold.map", error);
        }
        return Start(program.string(), {"--httpadmin=" + Url(nPort), "--settings=" + StateFolder() + "/" + sName + "/settings/"});
    }

    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
    static bool WaitForSilence(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 2 -o /dev/null -w '%{http_code}' " + Url(nPort) + "/hardware/") == "000") return true;
            SleepMs(100);
        }
        return false;
    }

    // Posts a commands document (and a file) as the command form does; the answer.
    static std::string Post(int32_t nPort, const std::string& sDocument, const std::string& sFile = "") {
        std::string sArgs = "--form-string " + Quoted("command=" + sDocument);
        if (!sFile.empty()) sArgs += " -F " + Quoted("file=@" + sFile);
        return Shell("curl -s --max-time 120 " + sArgs + " " + Url(nPort) + "/hardware/command");
    }
    static std::string Command(int32_t nPort, const std::string& sElement, const std::string& sFile = "") {
        return Post(nPort, "<commands>" + sElement + "</commands>", sFile);
    }
    // The agent's event log page.
    static std::string Log(int32_t nPort) {
        return Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    static bool WaitForLog(int32_t nPort, const std::string& sText, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 200) {
            if (Log(nPort).find(sText) != std::string::npos) return true;
            SleepMs(200);
        }
        return false;
    }
    static bool WaitForFile(const std::filesystem::path& path, uintmax_t nSize, int32_t nTimeoutMs = 60000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 20) {
            std::error_code error;
            if (std::filesystem::exists(path, error) && std::filesystem::file_size(path, error) == nSize) return true;
            SleepMs(20);
        }
        return false;
    }

    // A zip archive made by Python's zipfile: name -> content.
    std::string PythonZip(const std::string& sName, const std::vector<std::pair<std::string, std::string>>& members) {
        const std::string sZip = StateFolder() + "/" + sName;
        std::string sScript = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
        for (const auto& m : members) {
            std::string sHex;
            for (unsigned char ch : m.second) {
                static const char* kDigits = "0123456789abcdef";
                sHex += kDigits[ch >> 4];
                sHex += kDigits[ch & 15];
            }
            sScript += "z.writestr('" + m.first + "', bytes.fromhex('" + sHex + "'))\n";
        }
        sScript += "z.close()\n";
        WriteBytes(sZip + ".py", sScript);
        (void)Shell("python3 " + Quoted(sZip + ".py") + " " + Quoted(sZip));
        return sZip;
    }
};

TEST_F(AgentCommandsProcessTest, CommandsAnswerLineByLine) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::string sTime = Command(nPort, "<command id=\"gettime\"/>");
    ASSERT_FALSE(sTime.empty());
    EXPECT_EQ(std::string::npos, sTime.find_first_not_of("0123456789")) << sTime;
    const int64_t tNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::llabs(std::stoll(sTime) - tNow), 60000);
    EXPECT_EQ("sleep - ok\r\nclear nothing - ok\r\n",
              Command(nPort, "<command id=\"sleep\">1</command><command id=\"clear\" name=\"nothing\"/>"));
    EXPECT_EQ("service:start - unknown command 'service:start'\r\n", Command(nPort, "<command id=\"service:start\"/>"));
    EXPECT_EQ("bogus - unknown command 'bogus'\r\n", Command(nPort, "<command id=\"bogus\"/>"));
    const std::string sError = Post(nPort, "<commands><command id=\"gettime\"></commands>");
    EXPECT_FALSE(sError.empty());
    EXPECT_EQ(std::string::npos, sError.find(" - ")) << sError;
    EXPECT_NE(std::string::npos, Output(a).find("ERROR: ")) << Output(a);
    EXPECT_NE(std::string::npos, Output(a).find("Command: sleep")) << Output(a);
}

TEST_F(AgentCommandsProcessTest, ExecuteAndWaitEndsOkOrByTimeout) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    EXPECT_EQ("executeAndWait 20 - ok\r\n",
              Command(nPort, "<command id=\"executeAndWait\" name=\"20\">touch ran.txt</command>"));
    EXPECT_TRUE(std::filesystem::exists(Exe("a") / "ran.txt"));
    EXPECT_EQ("executeAndWait 1 - fail\r\n",
              Command(nPort, "<command id=\"executeAndWait\" name=\"1\">sleep 30</command>"));
}

TEST_F(AgentCommandsProcessTest, FilesAreListedAndDeletedByPattern) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    WriteBytes(Exe("a") / "logs/a.log", "aaa");
    WriteBytes(Exe("a") / "logs/b.log", "b");
    WriteBytes(Exe("a") / "logs/c.txt", "c");
    const std::string sList = Command(nPort, "<command id=\"getfilelist\" source=\"bin\\logs\\\"/>");
    EXPECT_NE(std::string::npos, sList.find("name=\"a.log\" size=\"3\"")) << sList;
    EXPECT_NE(std::string::npos, sList.find("name=\"c.txt\"")) << sList;
    EXPECT_EQ("delfile - ok\r\n", Command(nPort, "<command id=\"delfile\" source=\"logs/*.log\"/>"));
    EXPECT_FALSE(std::filesystem::exists(Exe("a") / "logs/a.log"));
    EXPECT_FALSE(std::filesystem::exists(Exe("a") / "logs/b.log"));
    EXPECT_TRUE(std::filesystem::exists(Exe("a") / "logs/c.txt"));
    EXPECT_TRUE(WaitForLog(nPort, "Del file "));
    // A relative path that steps out is refused, whatever the command.
    WriteBytes(std::filesystem::path(StateFolder()) / "a/canary", "alive");
    EXPECT_EQ("delfile - fail\r\n", Command(nPort, "<command id=\"delfile\" source=\"../canary\"/>"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(StateFolder()) / "a/canary"));
    const std::string sPasswd = Shell("curl -s --max-time 10 -w ' %{http_code}' '" + Url(nPort) +
                                      "/hardware/getfile?fn=..%2F..%2F..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd'");
    EXPECT_EQ(std::string::npos, sPasswd.find("root:")) << sPasswd;
    EXPECT_NE(std::string::npos, sPasswd.find(" 404")) << sPasswd;
}

TEST_F(AgentCommandsProcessTest, FilesMoveBetweenTwoAgents) {
    const int32_t nPortA = FreePort();
    const SChild a = StartAgent("a", nPortA);
    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nPortB);
    ASSERT_TRUE(WaitForAnswer(nPortA)) << Output(a);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);

    // copyfiles of one file (through the zip cache) and of several, into the same folder on B.
    WriteBytes(Exe("a") / "media/one.ts", "first clip");
    WriteBytes(Exe("a") / "media/two.ts", "second");
    WriteBytes(Exe("a") / "media/three.ts", "third");
    EXPECT_EQ("copyfiles - ok\r\n",
              Command(nPortA, "<command id=\"copyfiles\" source=\"media\\;one.ts\">" + Url(nPortB) + "</command>"));
    EXPECT_EQ("copyfiles - ok\r\n", Command(nPortA, "<command id=\"copyfiles\" source=\"media/;two.ts,three.ts\">" +
                                                        Url(nPortB) + "</command>"));
    EXPECT_EQ("first clip", ReadFile((Exe("b") / "media/one.ts").string()));
    EXPECT_EQ("second", ReadFile((Exe("b") / "media/two.ts").string()));
    EXPECT_EQ("third", ReadFile((Exe("b") / "media/three.ts").string()));
    const std::string sCache = Shell("curl -s --max-time 10 " + Url(nPortA) + "/fileCache");
    EXPECT_NE(std::string::npos, sCache.find("nFiles=\"1\"")) << sCache;

    // download from B through a ".tmp" file.
    std::string sBig(8 << 20, '\0');
    for (size_t i = 0; i < sBig.size(); ++i) sBig[i] = char((i * 2654435761u) >> 24);
    WriteBytes(Exe("b") / "media/big.bin", sBig);
    EXPECT_EQ("download - ok\r\n",
              Command(nPortA, "<command id=\"download\" source=\"media/big.bin\">" + Url(nPortB) + "</command>"));
    ASSERT_TRUE(WaitForFile(Exe("a") / "media/big.bin", sBig.size()));
    EXPECT_EQ(sBig, ReadFile((Exe("a") / "media/big.bin").string()));
    EXPECT_TRUE(WaitForLog(nPortA, "Saved to file "));
    EXPECT_FALSE(std::filesystem::exists(Exe("a") / "media/big.bin.tmp"));
    // A missing file is logged as an error and leaves nothing behind.
    EXPECT_EQ("download - ok\r\n",
              Command(nPortA, "<command id=\"download\" source=\"media/none.bin\">" + Url(nPortB) + "</command>"));
    EXPECT_TRUE(WaitForLog(nPortA, "Error " + Url(nPortB) + "/hardware/getfile?fn=media")) << Log(nPortA);
    EXPECT_FALSE(std::filesystem::exists(Exe("a") / "media/none.bin"));
}

TEST_F(AgentCommandsProcessTest, AFourthDownloadWaitsForAPlace) {
    const int32_t nPortA = FreePort();
    const SChild a = StartAgent("a", nPortA);
    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nPortB);
    ASSERT_TRUE(WaitForAnswer(nPortA)) << Output(a);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);
    // A slow node: it answers every file 4 s after the request.
    const int32_t nSlow = FreePort();
    const std::string sScript = StateFolder() + "/slow.py";
    WriteBytes(sScript,
               "import http.server, socketserver, sys, time\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "    def do_GET(self):\n"
               "        time.sleep(4)\n"
               "        self.send_response(200); self.send_header('Content-Length', '4'); self.end_headers()\n"
               "        self.wfile.write(b'slow')\n"
               "    def log_message(self, *a): pass\n"
               "class S(socketserver.ThreadingMixIn, http.server.HTTPServer): daemon_threads = True\n"
               "S(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
    const SChild slow = Start("/usr/bin/python3", {sScript, std::to_string(nSlow)});
    // It answers HEAD at once (501), so its start is seen without waiting for a slow answer.
    for (int i = 0; i < 100 && Shell("curl -s -I -o /dev/null -w '%{http_code}' --max-time 1 " + Url(nSlow)) == "000"; ++i) {
        SleepMs(100);
    }
    WriteBytes(Exe("b") / "media/fourth.ts", "fourth");
    std::string sDocument = "<commands>";
    for (int i = 1; i <= 3; ++i) {
        sDocument += "<command id=\"download\" source=\"slow/s" + std::to_string(i) + ".ts\">" + Url(nSlow) + "</command>";
    }
    sDocument += "<command id=\"download\" source=\"media/fourth.ts\">" + Url(nPortB) + "</command></commands>";
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ("download - ok\r\ndownload - ok\r\ndownload - ok\r\ndownload - ok\r\n", Post(nPortA, sDocument));
    ASSERT_TRUE(WaitForFile(Exe("a") / "media/fourth.ts", 6, 60000));
    const auto nWaitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    // It started only when a slow one had ended.
    EXPECT_GE(nWaitedMs, 3500);
    EXPECT_TRUE(WaitForFile(Exe("a") / "slow/s1.ts", 4, 30000));
    (void)slow;
}

TEST_F(AgentCommandsProcessTest, UploadRefusesEscapesAndSelfUpdates) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::string sEvil = PythonZip("evil.zip", {{"../../evil.txt", "evil"}, {"fine.txt", "fine"}});
    EXPECT_EQ("upload - fail\r\n", Command(nPort, "<command id=\"upload\" source=\"media/\"/>", sEvil));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(StateFolder()) / "a/evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(StateFolder()) / "evil.txt"));

    // A self-update: into the executable folder, the Linux build under the plain name, runnable,
    // and the leftovers of an earlier update cleared.
    WriteBytes(Exe("a") / "tool.exe_delme_1700000000000.5_.tmp", "old");
    const std::string sUpdate =
        PythonZip("update.zip", {{"toolLin64.exe", "#!/bin/sh\necho updated\n"}, {"notes.txt", "notes"}});
    EXPECT_EQ("upload - ok\r\n", Command(nPort, "<command id=\"upload\"/>", sUpdate));
    EXPECT_TRUE(IsExecutable(Exe("a") / "tool.exe"));
    EXPECT_EQ("updated\n", Shell(Quoted((Exe("a") / "tool.exe").string())));
    EXPECT_FALSE(std::filesystem::exists(Exe("a") / "toolLin64.exe"));
    EXPECT_FALSE(std::filesystem::exists(Exe("a") / "tool.exe_delme_1700000000000.5_.tmp"));
    EXPECT_FALSE(IsExecutable(Exe("a") / "notes.txt"));
}

TEST_F(AgentCommandsProcessTest, AThirdAgentRunsAsAService) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const int32_t nPortC = FreePort();
    std::filesystem::create_directories(Exe("c"));
    std::filesystem::copy_file(QUENFOLD_EXECUTABLE, Exe("c") / "quenfold");
    const std::string sLine = "\"" + (Exe("c") / "quenfold").string() + "\" --httpadmin=" + Url(nPortC) +
                              " --settings=" + StateFolder() + "/c/settings/";
    EXPECT_EQ("service:install QfC - ok\r\n", Command(nPort, "<command id=\"service:install\" name=\"QfC\">" + sLine + "</command>"));
    EXPECT_EQ("service:start QfC - ok\r\n", Command(nPort, "<command id=\"service:start\" name=\"QfC\"/>"));
    EXPECT_TRUE(WaitForAnswer(nPortC));
    EXPECT_EQ("service:stop QfC - ok\r\n", Command(nPort, "<command id=\"service:stop\" name=\"QfC\"/>"));
    EXPECT_TRUE(WaitForSilence(nPortC));
    EXPECT_EQ("service:uninstall QfC - ok\r\n", Command(nPort, "<command id=\"service:uninstall\" name=\"QfC\"/>"));
    EXPECT_EQ("service:start QfC - fail\r\n", Command(nPort, "<command id=\"service:start\" name=\"QfC\"/>"));
}

TEST_F(AgentCommandsProcessTest, RestartBringsANewAgentUpOnTheSamePort) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    EXPECT_EQ("restart - ok\r\n", Command(nPort, "<command id=\"restart\"/>"));
    EXPECT_NE(kTimedOut, Wait(a, 30000)) << Output(a);
    EXPECT_TRUE(WaitForText(a.sOutput, "Sleep 1000", 30000)) << Output(a);
    EXPECT_TRUE(WaitForAnswer(nPort, 40000)) << Output(a);
}

}  // namespace

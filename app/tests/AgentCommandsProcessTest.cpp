// AgentCommandsProcessTest.cpp: the XML commands as an operator meets them: agents started from
// their own copies of the executable on free loopback ports, driven by curl; files moved between
// two agents; a third agent run as a service; a restart on the same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <algorithm>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "platform/ServiceStore.h"

namespace {

size_t CountOf(const std::string& sText, const std::string& sWhat) {
    size_t nCount = 0;
    for (size_t n = sText.find(sWhat); n != std::string::npos; n = sText.find(sWhat, n + sWhat.size())) ++nCount;
    return nCount;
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
    SChild StartAgent(const std::string& sName, int32_t nPort, const std::vector<std::string>& extraArgs = {},
                      const std::vector<std::string>& environment = {}) {
        const std::filesystem::path exe = Exe(sName);
        std::filesystem::create_directories(exe);
        const std::filesystem::path program = exe / "quenfold";
        if (!std::filesystem::exists(program)) {
            std::filesystem::copy_file(QUENFOLD_EXECUTABLE, program);
            std::error_code error;
            std::filesystem::copy_file(std::string(QUENFOLD_EXECUTABLE) + ".map", exe / "quenfold.map", error);
        }
        std::vector<std::string> args{"--httpadmin=" + Url(nPort), "--settings=" + StateFolder() + "/" + sName + "/settings/"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return Start(program.string(), args, environment);
    }

    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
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
        WriteFileBytes(sZip + ".py", sScript);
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

// A command posted as a chunked form runs only when its chunks follow the chunked grammar: a size
// line read some other way ("48_" as 0x48, "0x48" as 0) would hand the command, or the request
// after a last chunk, to a server that a proxy in front frames differently. Each row is posted on
// a connection of its own; a refused one gets 400, its command does not run, and the connection
// closes without an answer to what followed the body.
TEST_F(AgentCommandsProcessTest, ChunkedCommandsRunOnlyWithinTheChunkedGrammar) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::filesystem::path sender = std::filesystem::path(StateFolder()) / "chunked.py";
    // Rows: the size line ("%x" is the form's length in hex) and what follows the body; the script
    // prints per row the status, then "eof" when the connection was closed after the answer,
    // "open" when it stayed open, "+extra" when a further answer came.
    std::ofstream(sender) << R"PY(
import socket, sys, urllib.parse
port = int(sys.argv[1])
rows = [("%x", ""), ("%x;a=b", ""), ("%x_", ""), ("0x%x", ""), ("0X%x", ""), ("  %x", ""),
        ("ffffffffffffffff1", ""), ("%x ", ""), ("+%x", ""),
        ("0x5", "GET /hardware/statistics HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)]
for i, (size, after) in enumerate(rows):
    doc = '<commands><command id="executeAndWait" name="20">touch ran-%d.txt</command></commands>' % i
    form = ("command=" + urllib.parse.quote(doc)).encode()
    if size == "0x5":
        body = b"0x5\r\nhello\r\n0\r\n\r\n"
    else:
        body = (size.replace("%x", "%x" % len(form))).encode() + b"\r\n" + form + b"\r\n0\r\n\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(("POST /hardware/command HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" % port).encode()
              + body + after.encode())
    f = s.makefile("rb")
    line = f.readline()
    length = None
    while True:
        h = f.readline()
        if h in (b"\r\n", b""):
            break
        k, _, v = h.decode("latin-1").partition(":")
        if k.strip().lower() == "content-length":
            length = int(v.strip())
    word = line.split(b" ")[1].decode() if line else "none"
    if length is not None:
        f.read(length)
        s.settimeout(2)
        try:
            word += " eof" if not f.read(1) else " +extra"
        except socket.timeout:
            word += " open"
    else:
        f.read()
        word += " eof"
    print(word, flush=True)
    s.close()
)PY";
    const std::string sOutput = Shell("timeout 120 python3 " + sender.string() + " " + std::to_string(nPort) + " 2>&1");
    // The controls, then the size lines outside the grammar, then the smuggled request.
    EXPECT_EQ("200 open\n200 open\n400 eof\n400 eof\n400 eof\n400 eof\n400 eof\n400 eof\n400 eof\n400 eof\n", sOutput);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(i < 2, std::filesystem::exists(Exe("a") / ("ran-" + std::to_string(i) + ".txt"))) << "row " << i;
    }
    // The agent goes on serving.
    EXPECT_TRUE(WaitForAnswer(nPort)) << Output(a);
}

TEST_F(AgentCommandsProcessTest, FilesAreListedAndDeletedByPattern) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    WriteFileBytes(Exe("a") / "logs/a.log", "aaa");
    WriteFileBytes(Exe("a") / "logs/b.log", "b");
    WriteFileBytes(Exe("a") / "logs/c.txt", "c");
    const std::string sList = Command(nPort, "<command id=\"getfilelist\" source=\"bin\\logs\\\"/>");
    EXPECT_NE(std::string::npos, sList.find("name=\"a.log\" size=\"3\"")) << sList;
    EXPECT_NE(std::string::npos, sList.find("name=\"c.txt\"")) << sList;
    EXPECT_EQ("delfile - ok\r\n", Command(nPort, "<command id=\"delfile\" source=\"logs/*.log\"/>"));
    EXPECT_FALSE(std::filesystem::exists(Exe("a") / "logs/a.log"));
    EXPECT_FALSE(std::filesystem::exists(Exe("a") / "logs/b.log"));
    EXPECT_TRUE(std::filesystem::exists(Exe("a") / "logs/c.txt"));
    EXPECT_TRUE(WaitForLog(nPort, "Del file "));
    // A relative path that steps out is refused, whatever the command.
    WriteFileBytes(std::filesystem::path(StateFolder()) / "a/canary", "alive");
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
    WriteFileBytes(Exe("a") / "media/one.ts", "first clip");
    WriteFileBytes(Exe("a") / "media/two.ts", "second");
    WriteFileBytes(Exe("a") / "media/three.ts", "third");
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
    WriteFileBytes(Exe("b") / "media/big.bin", sBig);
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
    WriteFileBytes(sScript,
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
    WriteFileBytes(Exe("b") / "media/fourth.ts", "fourth");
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

    // A deletion member that names a folder leaves it, with a warning on the console and in the log.
    WriteFileBytes(Exe("a") / "media/sub/inner.txt", "inner");
    const std::string sDelete = PythonZip("delete.zip", {{"sub.delme", ""}});
    EXPECT_EQ("upload - ok\r\n", Command(nPort, "<command id=\"upload\" source=\"media/\"/>", sDelete));
    EXPECT_EQ("inner", ReadFile((Exe("a") / "media/sub/inner.txt").string()));
    const std::string sWarning = "WARNING: a folder is not deleted: " + (Exe("a") / "media/sub").string();
    EXPECT_TRUE(WaitForLog(nPort, "upload: " + sWarning)) << Log(nPort);
    EXPECT_NE(std::string::npos, Output(a).find(sWarning)) << Output(a);

    // A self-update: into the executable folder, the Linux build under the plain name, runnable,
    // and the leftovers of an earlier update cleared.
    WriteFileBytes(Exe("a") / "tool.exe_delme_1700000000000.5_.tmp", "old");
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
    // The service's process, as its run record names it, is what listens there.
    SServiceRun run;
    ASSERT_EQ(XRES_OK, CServiceStore(StateFolder() + "/services").ReadRun("QfC", run));
    const SProcessIdentity service = run.process;
    EXPECT_TRUE(ProcessListensOnTcp(service.nPid, nPortC)) << "process " << service.nPid;
    EXPECT_EQ("service:stop QfC - ok\r\n", Command(nPort, "<command id=\"service:stop\" name=\"QfC\"/>"));
    // Stopped, it listens there no more: it has ended or let the port go. (Whatever answers there
    // now may be another process's: the port is not held by this test.)
    EXPECT_TRUE(WaitUntilTrue([&] { return !IsProcessRunning(service) || !ProcessListensOn(service.nPid, nPortC); }))
        << "process " << service.nPid;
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

// A program upload is answered 200 with an empty body when it was applied, 400 with the reason
// when nothing was: a file that is no package, a package whose XML does not parse (what is wrong
// and where), one without a program, or no field at all. A refused upload leaves the served program, the running forward and the stored
// program (the next start) as they were.
TEST_F(AgentCommandsProcessTest, ProgramUploadsThatCannotBeReadChangeNothing) {
    const int32_t nPort = FreePort();
    const int32_t nForward = FreePort();
    auto Program = [&](const std::string& sComment) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?><index name=\"Program\"><data><forward listen=\"" +
               std::to_string(nForward) + "\" host=\"127.0.0.1\" port=\"" + std::to_string(nPort) + "\" comment=\"" +
               sComment + "\"/></data></index>";
    };
    auto Upload = [&](const std::string& sField) {
        return Shell("curl -s --max-time 60 -o /dev/null -w '%{http_code} %{size_download}' -F " + Quoted(sField) + " " +
                     Url(nPort) + "/hardware/program");
    };
    auto Served = [&] {
        return Shell("curl -s --max-time 10 " + Url(nPort) + "/hardware/programget | iconv -f UTF-16LE -t UTF-8");
    };
    auto ForwardAnswers = [&] {
        for (int i = 0; i < 100; ++i) {
            if (Shell("curl -s --max-time 5 " + Url(nForward) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    };
    SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    EXPECT_EQ("200 0", Upload("program=@" + PythonZip("first.zip", {{"index.xml", Program("first")}})));
    EXPECT_NE(std::string::npos, Served().find("comment=\"first\"")) << Served();
    ASSERT_TRUE(ForwardAnswers()) << Output(a);

    WriteFileBytes(std::filesystem::path(StateFolder()) / "junk.bin", "this is no program package\n");
    struct SCase {
        const char* szWhat;
        std::string sField;
        const char* szReason;  // in the answer; on the console too unless nothing was uploaded
        bool bUploaded;
    } const kCases[] = {
        {"not a package", "program=@" + StateFolder() + "/junk.bin", "it is not a program package", true},
        {"XML that does not parse",
         "program=@" + PythonZip("broken.zip", {{"index.xml", "<?xml version=\"1.0\"?><index><data><forward"}}),
         "its XML is malformed: the start tag <forward> is not closed at line 1, column 35", true},
        {"an archive without a program", "program=@" + PythonZip("other.zip", {{"notes.txt", "hello"}}),
         "the package holds no program", true},
        {"no program field", "other=1", "the request holds no program", false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sAnswer = Shell("curl -s --max-time 60 -w '\\n%{http_code}' -F " + Quoted(c.sField) + " " +
                                          Url(nPort) + "/hardware/program");
        EXPECT_EQ(std::string("The program is not applied: ") + c.szReason + "\n\n400", sAnswer);
        EXPECT_NE(std::string::npos, Served().find("comment=\"first\"")) << Served();
        EXPECT_TRUE(ForwardAnswers());
        if (c.bUploaded) {
            EXPECT_TRUE(WaitForText(a.sOutput, std::string("ERROR: the uploaded program is refused: ") + c.szReason))
                << Output(a);
        }
    }
    EXPECT_TRUE(WaitForLog(nPort, "Uploaded program refused: it is not a program package"));
    EXPECT_EQ(1u, CountOf(Output(a), "New program ready in "));

    // The stored program is the one the next start runs.
    ASSERT_EQ(0, ::kill(a.nPid, SIGINT));
    ASSERT_NE(kTimedOut, Wait(a)) << Output(a);
    a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    EXPECT_NE(std::string::npos, Served().find("comment=\"first\"")) << Served();
    EXPECT_TRUE(ForwardAnswers()) << Output(a);
    // The forward is replaced (its comment differs). The old one's UDP socket is closed a moment
    // after its kill, so the new one's first UDP listen may find the port still bound: the answer
    // then names it (the forward retries), and the program is applied all the same.
    const std::string sSecond = Shell("curl -s --max-time 60 -w '\\n%{http_code}' -F " +
                                      Quoted("program=@" + PythonZip("second.zip", {{"index.xml", Program("second")}})) +
                                      " " + Url(nPort) + "/hardware/program");
    const std::string sUdpHeld = "The program is applied, but these forwards are not listening yet (each is retried):\n"
                                 "Forward: Failed to listen port " + std::to_string(nForward) + " UDP: " +
                                 std::strerror(EADDRINUSE) + "\n\n200";
    EXPECT_TRUE(sSecond == "\n200" || sSecond == sUdpHeld) << sSecond;
    EXPECT_NE(std::string::npos, Served().find("comment=\"second\"")) << Served();
}

// Documents of the sizes the README states. A commands document of 10,000 commands is taken and
// every command answers; a program of 10,000 forwards is taken, served back whole, and each of its
// forwards runs (listen="0": a forward that is only a target, so none takes a port). A document of
// 20,000 empty elements in 80 KB is refused with 400 and the reason: its tree would take about 260
// bytes per element, more than the 32 bytes per document byte it may.
TEST_F(AgentCommandsProcessTest, DocumentsOfTheStatedSizesAreTakenAndTinyElementsAreNot) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    // Posts the file's bytes as the field; the status, a blank and the answer.
    auto post = [&](const std::string& sField, const std::string& sPage, const std::string& sFile) {
        const std::string sAnswer = sFile + ".answer";
        const std::string sStatus = Shell("curl -s --max-time 120 -o " + Quoted(sAnswer) + " -w '%{http_code}' -F " +
                                          Quoted(sField + "=<" + sFile) + " " + Url(nPort) + sPage);
        return sStatus + " " + ReadFile(sAnswer);
    };
    auto postFile = [&](const std::string& sField, const std::string& sPage, const std::string& sFile) {
        return Shell("curl -s --max-time 120 -o /dev/null -w '%{http_code} %{size_download}' -F " +
                     Quoted(sField + "=@" + sFile) + " " + Url(nPort) + sPage);
    };
    const std::filesystem::path state(StateFolder());

    std::string sCommands = "<commands>";
    for (int32_t i = 0; i < 10000; ++i) sCommands += "<command id=\"gettime\"/>";
    sCommands += "</commands>";
    WriteFileBytes(state / "commands.xml", sCommands);
    const std::string sAnswers = post("command", "/hardware/command", (state / "commands.xml").string());
    EXPECT_EQ("200 ", sAnswers.substr(0, 4)) << sAnswers.substr(0, 200);
    EXPECT_EQ(9999u, CountOf(sAnswers, "\r\n")) << sAnswers.substr(0, 200);  // ten thousand times, one per line
    EXPECT_EQ(std::string::npos, sAnswers.find_first_not_of("0123456789\r\n", 4)) << sAnswers.substr(0, 200);

    std::string sElements = "<commands>";
    for (int32_t i = 0; i < 20000; ++i) sElements += "<x/>";
    sElements += "<command id=\"gettime\"/></commands>";
    WriteFileBytes(state / "elements.xml", sElements);
    // The answer says which bound, and where the document passed it.
    const std::string sTooMuch = post("command", "/hardware/command", (state / "elements.xml").string());
    EXPECT_TRUE(std::regex_match(sTooMuch, std::regex("400 ERROR Document needs too much memory: the document's tree needs more than " +
                                                      std::to_string(32 * sElements.size()) +
                                                      " bytes of memory: the bound is passed at line 1, column [0-9]+")))
        << sTooMuch;

    std::string sProgram = "<?xml version=\"1.0\" encoding=\"utf-8\"?><index name=\"Program\"><data name=\"many\">";
    for (int32_t i = 0; i < 10000; ++i) {
        sProgram += "<forward listen=\"0\" host=\"127.0.0.1\" port=\"" + std::to_string(20000 + i) + "\" comment=\"f" +
                    std::to_string(i) + "\"/>";
    }
    sProgram += "</data></index>";
    EXPECT_EQ("200 0", postFile("program", "/hardware/program", PythonZip("many.zip", {{"index.xml", sProgram}})));
    const std::string sServed =
        Shell("curl -s --max-time 30 " + Url(nPort) + "/hardware/programget | iconv -f UTF-16LE -t UTF-8");
    EXPECT_EQ(10000u, CountOf(sServed, "<forward ")) << sServed.substr(0, 300);
    EXPECT_NE(std::string::npos, sServed.find("comment=\"f9999\"")) << sServed.substr(sServed.size() > 300 ? sServed.size() - 300 : 0);
    const std::string sStatistics =
        Shell("curl -s --max-time 30 " + Url(nPort) + "/hardware/statistics | iconv -f UTF-16LE -t UTF-8");
    EXPECT_EQ(10000u, CountOf(sStatistics, "<forward ")) << sStatistics.substr(0, 300);
    EXPECT_NE(std::string::npos, sStatistics.find("port=\"29999\"")) << sStatistics.substr(0, 300);
}

// copyfiles answers "ok" only when every target installed the archive: a target whose folder is a
// file answers 409 and "upload - fail" with that reason, and an unreachable one answers nothing.
// The answer line and the event on the sending agent name the targets that failed, each with why.
TEST_F(AgentCommandsProcessTest, CopyFilesFailsUnlessEveryTargetInstalled) {
    const int32_t nPortA = FreePort();
    const SChild a = StartAgent("a", nPortA);
    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nPortB);
    ASSERT_TRUE(WaitForAnswer(nPortA)) << Output(a);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);
    const std::string sNobody = Url(FreePort());  // nothing listens there
    WriteFileBytes(Exe("a") / "media/clip.ts", "clip");
    WriteFileBytes(Exe("a") / "blocked/clip.ts", "clip");
    WriteFileBytes(Exe("b") / "blocked", "a file where the folder would be");
    struct SCase {
        const char* szWhat;
        std::string sSource, sTargets, sFailed;
    } const kCases[] = {
        {"the target's folder is a file", "blocked/;clip.ts", Url(nPortB),
         Url(nPortB) + " (HTTP 409: " +
             QuotedAnswerLine("upload - fail: the destination " + (Exe("b") / "blocked").string() +
                              "/ is not a folder: " + (Exe("b") / "blocked").string() + " is a file") +
             ")"},
        {"the second target is unreachable", "media/;clip.ts", Url(nPortB) + "," + sNobody, sNobody + " (no answer: "},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sAnswer =
            Command(nPortA, "<command id=\"copyfiles\" source=\"" + c.sSource + "\">" + c.sTargets + "</command>");
        EXPECT_EQ(0u, sAnswer.rfind("copyfiles - fail: " + c.sFailed, 0)) << sAnswer;
        EXPECT_TRUE(WaitForLog(nPortA, "copyfiles failed: " + c.sFailed)) << Log(nPortA);
    }
    EXPECT_FALSE(std::filesystem::is_directory(Exe("b") / "blocked"));
    EXPECT_EQ("clip", ReadFile((Exe("b") / "media/clip.ts").string()));  // the reachable target has it

    // A named file that is not there fails the answer, which names it; the others are sent, and the
    // event lists them as sent and the missing one apart.
    std::string sOther(100000, '\0');
    for (size_t i = 0; i < sOther.size(); ++i) sOther[i] = char((i * 2654435761u) >> 24);
    WriteFileBytes(Exe("a") / "media/other.bin", sOther);
    EXPECT_EQ("copyfiles - fail: not found: nosuch.bin; the other files were sent\r\n",
              Command(nPortA, "<command id=\"copyfiles\" source=\"media/;other.bin,nosuch.bin\">" + Url(nPortB) +
                                  "</command>"));
    EXPECT_TRUE(sOther == ReadFile((Exe("b") / "media/other.bin").string()));
    EXPECT_FALSE(std::filesystem::exists(Exe("b") / "media/nosuch.bin"));
    EXPECT_TRUE(WaitForLog(nPortA, "copyfiles failed: not found: nosuch.bin; the other files were sent")) << Log(nPortA);
    const std::string sLog = Log(nPortA);
    EXPECT_NE(std::string::npos, sLog.find("<file name=\"other.bin\"")) << sLog;
    EXPECT_NE(std::string::npos, sLog.find("<missing name=\"nosuch.bin\"")) << sLog;
    EXPECT_EQ(std::string::npos, sLog.find("<file name=\"nosuch.bin\"")) << sLog;
    EXPECT_EQ("copyfiles - ok\r\n",
              Command(nPortA, "<command id=\"copyfiles\" source=\"media/;clip.ts\">" + Url(nPortB) + "</command>"));
}

// "run" writes its program into a folder of the agent's own (0700, made exclusively), never
// through a link that another user placed at the old predictable name in the shared folder.
TEST_F(AgentCommandsProcessTest, RunNeverWritesThroughALink) {
    const std::filesystem::path shared = std::filesystem::path(StateFolder()) / "shared-tmp";
    std::filesystem::create_directories(shared);
    const std::filesystem::path victim = std::filesystem::path(StateFolder()) / "victim.txt";
    WriteFileBytes(victim, "precious");
    std::filesystem::create_symlink(victim, shared / "job.exe");
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort, {}, {"TMPDIR=" + shared.string()});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    WriteFileBytes(std::filesystem::path(StateFolder()) / "job.sh", "#!/bin/sh\necho ran > \"$1\"\n");
    const std::filesystem::path marker = std::filesystem::path(StateFolder()) / "ran.txt";
    EXPECT_EQ("run - ok\r\n", Command(nPort, "<command id=\"run\" source=\"job\">" + marker.string() + "</command>",
                                      StateFolder() + "/job.sh"));
    EXPECT_TRUE(WaitForFile(marker, 4)) << Output(a);
    EXPECT_EQ("precious", ReadFile(victim.string()));
    EXPECT_TRUE(std::filesystem::is_symlink(shared / "job.exe"));
    // The program lies in the agent's own folder, which only its user may enter.
    std::vector<std::filesystem::path> programs;
    for (const auto& entry : std::filesystem::directory_iterator(shared)) {
        if (entry.path().filename().string().rfind("quenfold-commands-", 0) == 0) programs.push_back(entry.path() / "job.exe");
    }
    ASSERT_EQ(1u, programs.size());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(programs[0].parent_path().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(mode_t(0700), st.st_mode & 07777);
    ASSERT_EQ(0, ::lstat(programs[0].c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(mode_t(0700), st.st_mode & 07777);
}

// The balancer is asked with a plain GET of its URL with the node's arguments in the query, however
// long they are (the device description alone passes the length at which a query would become a
// POST body), and without "version".
TEST_F(AgentCommandsProcessTest, BalancerIsAskedWithAPlainGet) {
    const int32_t nBalancer = FreePort();
    const std::string sRequests = StateFolder() + "/balancer-requests.txt";
    const std::string sScript = StateFolder() + "/balancer.py";
    WriteFileBytes(sScript,
               "import http.server, json, sys, urllib.parse\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "    def answer(self):\n"
               "        n = int(self.headers.get('Content-Length') or 0)\n"
               "        body = self.rfile.read(n) if n else b''\n"
               "        url = urllib.parse.urlsplit(self.path)\n"
               "        record = {'method': self.command, 'path': url.path, 'body': len(body),\n"
               "                  'args': sorted(urllib.parse.parse_qs(url.query, keep_blank_values=True)),\n"
               "                  'deviceuid': urllib.parse.parse_qs(url.query).get('deviceuid', [''])[0]}\n"
               "        with open(sys.argv[2], 'a') as f: f.write(json.dumps(record) + '\\n')\n"
               "        b = b'<answer><natServer/></answer>'\n"
               "        self.send_response(200); self.send_header('Content-Length', str(len(b))); self.end_headers()\n"
               "        self.wfile.write(b)\n"
               "    do_GET = answer\n"
               "    do_POST = answer\n"
               "    def log_message(self, *a): pass\n"
               "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
    const SChild balancer = Start("/usr/bin/python3", {sScript, std::to_string(nBalancer), sRequests});
    const std::string sProgram = StateFolder() + "/nat-client.xml";
    WriteFileBytes(sProgram, "<data><forward nat-client=\"true\" UDPN=\"true\" programmable=\"true\" nat-entry-mode=\"balancers\">"
                         "<balancer url=\"" + Url(nBalancer) + "/balancer\"/></forward></data>");
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort, {"--program=" + sProgram});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    ASSERT_TRUE(WaitForText(sRequests, "\n", 60000)) << Output(a);
    const std::string sFirst = ReadFile(sRequests).substr(0, ReadFile(sRequests).find('\n'));
    EXPECT_NE(std::string::npos, sFirst.find("\"method\": \"GET\"")) << sFirst;
    EXPECT_NE(std::string::npos, sFirst.find("\"path\": \"/balancer\"")) << sFirst;
    EXPECT_NE(std::string::npos, sFirst.find("\"body\": 0")) << sFirst;
    EXPECT_NE(std::string::npos, sFirst.find("\"args\": [\"deviceinfo\", \"deviceuid\", \"sysVersion\", \"system\"]"))
        << sFirst;
    EXPECT_TRUE(std::regex_search(sFirst, std::regex("\"deviceuid\": \"WinPC-[0-9A-F]{32}\""))) << sFirst;
    (void)balancer;
}

// Several commands in one document answer on lines of their own, in a plain-text answer that names
// its charset; getfilelist's document carries no byte-order mark. Every sample command of the form
// succeeds on a fresh agent.
TEST_F(AgentCommandsProcessTest, AnswersStartOnLinesOfTheirOwnAndTheSamplesSucceed) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::string sAnswer = Command(nPort, "<command id=\"gettime\"/><command id=\"getfilelist\" source=\"bin\"/>");
    EXPECT_TRUE(std::regex_match(sAnswer, std::regex("[0-9]{13}\r\n<\\?xml [^\r\n]*\r\n<list>\r\n(\t<file [^\r\n]*/>\r\n)+"
                                                     "</list>\r\n")))
        << sAnswer;
    EXPECT_NE(std::string::npos, sAnswer.find("name=\"quenfold\"")) << sAnswer;
    const std::string sType = Shell("curl -s --max-time 10 -o /dev/null -w '%{content_type}' --form-string " +
                                    Quoted("command=<commands><command id=\"gettime\"/></commands>") + " " + Url(nPort) +
                                    "/hardware/command");
    EXPECT_EQ("text/plain; charset=utf-8", sType);

    // The form's text area, unescaped, is the document its button posts.
    const std::string sForm = Shell("curl -s --max-time 10 " + Url(nPort) + "/hardware/");
    const size_t nOpen = sForm.find('>', sForm.find("<textarea"));
    const size_t nClose = sForm.find("</textarea>");
    ASSERT_TRUE(nOpen != std::string::npos && nClose != std::string::npos && nOpen < nClose) << sForm;
    std::string sSample = sForm.substr(nOpen + 1, nClose - nOpen - 1);
    for (const auto& [sEntity, sChar] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        sSample = std::regex_replace(sSample, std::regex(sEntity), sChar);
    }
    const std::string sSampleAnswer = Post(nPort, sSample);
    EXPECT_FALSE(sSampleAnswer.empty());
    EXPECT_EQ(std::string::npos, sSampleAnswer.find("unknown command")) << sSampleAnswer;
    EXPECT_EQ(std::string::npos, sSampleAnswer.find(" - fail")) << sSampleAnswer;
    EXPECT_EQ(std::string::npos, sSampleAnswer.find("\xEF\xBB\xBF")) << sSampleAnswer;
}

// A signal that another process sent is reported with the signal and its sender, not as a fault at
// an address; the agent restarts as after any crash.
TEST_F(AgentCommandsProcessTest, ASignalFromAnotherProcessNamesItsSender) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    ASSERT_EQ(0, ::kill(a.nPid, SIGSEGV));
    const std::string sReport = "Signal SIGSEGV (11) sent by process " + std::to_string(::getpid()) + " (user " +
                                std::to_string(::getuid()) + ")";
    EXPECT_TRUE(WaitForText(a.sOutput, sReport, 30000)) << Output(a);
    EXPECT_EQ(std::string::npos, Output(a).find("Access Violation")) << Output(a);
    EXPECT_EQ(std::string::npos, Output(a).find("ing address ")) << Output(a);  // "... reading address N"
    EXPECT_NE(kTimedOut, Wait(a, 30000)) << Output(a);
    EXPECT_TRUE(WaitForAnswer(nPort, 40000)) << Output(a);  // the restarted copy
}

// A crash leaves its trace in the event log: the events the crashed agent logged before the crash
// survive it (the log is saved as the process ends), and the copy the crash handler starts logs
// the crash with its signal and its call stack. /log of the copy shows them in that order.
TEST_F(AgentCommandsProcessTest, TheEventLogOfTheCopyHoldsTheEventsBeforeACrashAndTheCrash) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    for (const char* szName : {"first", "second", "third"}) {
        EXPECT_EQ("delfile - fail\r\n",
                  Command(nPort, std::string("<command id=\"delfile\" source=\"bin/before-crash-") + szName + "\"/>"));
    }
    ASSERT_TRUE(WaitForLog(nPort, "bin/before-crash-third")) << Log(nPort);
    ASSERT_EQ(0, ::kill(a.nPid, SIGSEGV));
    EXPECT_NE(kTimedOut, Wait(a, 30000)) << Output(a);
    ASSERT_TRUE(WaitForAnswer(nPort, 40000)) << Output(a);  // the restarted copy
    const std::string sSignal = "Signal SIGSEGV (11) sent by process " + std::to_string(::getpid());
    ASSERT_TRUE(WaitForLog(nPort, "<callstack")) << Log(nPort);
    const std::string sLog = Log(nPort);
    size_t nAt = 0;
    for (const std::string& sText : {std::string("bin/before-crash-first"), std::string("bin/before-crash-second"),
                                     std::string("bin/before-crash-third"), std::string("Problem: (eip="), sSignal,
                                     std::string("<callstack"), sSignal}) {
        const size_t nFound = sLog.find(sText, nAt);
        ASSERT_NE(std::string::npos, nFound) << sText << " after " << nAt << "\n" << sLog;
        nAt = nFound + sText.size();
    }
    // The call stack names the functions of the crashed run, the main loop among them.
    EXPECT_NE(std::string::npos, sLog.find("CServerApplication::", sLog.find("<callstack"))) << sLog;
    // The copy runs on as the first did.
    EXPECT_EQ("delfile - fail\r\n", Command(nPort, "<command id=\"delfile\" source=\"bin/after-crash\"/>"));
}

// Documents from outside that the parser could take only in part (a typo in one tag would drop
// the element it starts, a commands document cut short would run nothing and answer 200) are
// refused with 400 and the place in words: programs posted to the program page, commands, a
// service's program in the posted file, the program named by --program at start. Nothing is
// replaced: the program page serves the old program and its forward carries traffic; a request
// without a commands document is 400 too.
TEST_F(AgentCommandsProcessTest, DocumentsTheParserWouldTakeInPartAreRefusedAndChangeNothing) {
    const int32_t nPort = FreePort();
    const int32_t nForward = FreePort();
    const std::string sForward = "<forward listen=\"" + std::to_string(nForward) + "\" host=\"127.0.0.1\" port=\"" +
                                 std::to_string(nPort) + "\" comment=\"first\"/>";
    const std::string sFirst = "<index name=\"Program\"><data>" + sForward + "</data></index>";
    // The status and the body of a POST.
    auto Posted = [&](const std::string& sPath, const std::string& sFields) {
        const std::string sOut = Shell("curl -s --max-time 60 -w '\\n%{http_code}' " + sFields + " " + Url(nPort) + sPath);
        const size_t nLast = sOut.rfind('\n');
        return std::pair<std::string, std::string>(sOut.substr(nLast + 1), sOut.substr(0, nLast));
    };
    auto Served = [&] {
        return Shell("curl -s --max-time 10 " + Url(nPort) + "/hardware/programget | iconv -f UTF-16LE -t UTF-8");
    };
    auto ForwardAnswers = [&] {
        for (int i = 0; i < 100; ++i) {
            if (Shell("curl -s --max-time 5 " + Url(nForward) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    };
    // "at line L, column C" of the first sMark in sText.
    auto At = [](const std::string& sText, const std::string& sMark) {
        const size_t n = sText.find(sMark);
        const size_t nLineStart = sText.rfind('\n', n) == std::string::npos ? 0 : sText.rfind('\n', n) + 1;
        return "at line " + std::to_string(1 + std::count(sText.begin(), sText.begin() + long(n), '\n')) + ", column " +
               std::to_string(n - nLineStart + 1);
    };
    auto Unclosed = [&](const std::string& sTag, const std::string& sText, const std::string& sMark) {
        return "the start tag <" + sTag + "> " + At(sText, sMark) + " ends neither with \">\" nor with \"/>\"";
    };
    SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    ASSERT_EQ("200", Posted("/hardware/program", "-F " + Quoted("program=@" + PythonZip("first.zip", {{"index.xml", sFirst}}))).first);
    ASSERT_NE(std::string::npos, Served().find("comment=\"first\"")) << Served();
    ASSERT_TRUE(ForwardAnswers()) << Output(a);
    // A service's program, stored once whole.
    const std::string sGoodService = PythonZip("service.zip", {{"index.xml", sFirst}});
    ASSERT_EQ("service:setprogram QfTypo - ok\r\n",
              Command(nPort, "<command id=\"service:setprogram\" name=\"QfTypo\"/>", sGoodService));
    const std::filesystem::path serviceIndex =
        std::filesystem::path(StateFolder()) / "OrlimZUVadoreVizazoz" / "QfTypo" / "Program" / "index.xml";
    const std::string sServiceIndex = ReadFile(serviceIndex.string());
    ASSERT_FALSE(sServiceIndex.empty());

    const std::string sCut = "<index name=\"Program\"><data><forward</data></index>";
    const std::string sOpen = "<index name=\"Program\">\n<data>\n  <forward listen=\"" + std::to_string(nForward) +
                              "\" host=\"127.0.0.1\" </data></index>";
    const std::string sJunk = "<index name=\"Program\"><data>" + sForward + "</data><junk</index>";
    const std::string sAfter = "<index name=\"Program\"><data/></index><data>" + sForward + "</data>";
    const std::string sCommands = "<commands><command id=\"gettime\"</commands>";
    const std::string sTwoRoots = "<commands><command id=\"gettime\"/></commands>\n<command id=\"delfile\" source=\"bin/x\"/>";
    // Documents the parser would take whole but that are not well-formed XML.
    const std::string sTwice = "<index name=\"Program\"><data><forward comment=\"x\" comment=\"y\"/></data></index>";
    const std::string sAmp = "<index name=\"Program\"><data><forward comment=\"a & b\"/></data></index>";
    const std::string sBogus = "<index name=\"Program\"><data><forward comment=\"&bogus;\"/></data></index>";
    const std::string sLatin1 = "<index name=\"Program\"><data><forward comment=\"caf\xE9\"/></data></index>";
    const std::string sNoSpace = "<index name=\"Program\"><data><forward listen=\"1\"host=\"h\"/></data></index>";
    const std::string sDigit = "<index name=\"Program\"><data><1forward listen=\"1\"/></data></index>";
    const std::string sCommandTwice = "<commands><command id=\"gettime\" id=\"gettime\"/></commands>";
    const std::string sCommandAmp = "<commands><command id=\"delfile\" source=\"bin/x&y\"/></commands>";
    const std::string sShort = "<index name=\"Program\">\n<data>";
    auto NotApplied = [](const std::string& sWords) { return "The program is not applied: its XML is malformed: " + sWords + "\n"; };
    WriteFileBytes(std::filesystem::path(StateFolder()) / "junk.bin", "this is no commands document\n");
    const std::string sNoCommands = "ERROR No commands: the request has no \"command\" field";
    struct SCase {
        std::string sWhat;
        std::string sPath;
        std::string sFields;
        std::string sAnswer;  // the whole body
    } const kCases[] = {
        {"a program whose forward's start tag is cut short by the next tag", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("cut.zip", {{"index.xml", sCut}})),
         "The program is not applied: its XML is malformed: " + Unclosed("forward", sCut, "<forward") + "\n"},
        {"a program whose forward's start tag ends without '>'", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("open.zip", {{"index.xml", sOpen}})),
         "The program is not applied: its XML is malformed: " + Unclosed("forward", sOpen, "<forward") + "\n"},
        {"a program with a stray tag before its end", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("junk.zip", {{"index.xml", sJunk}})),
         "The program is not applied: its XML is malformed: " + Unclosed("junk", sJunk, "<junk") + "\n"},
        {"a program whose data follows the root", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("after.zip", {{"index.xml", sAfter}})),
         "The program is not applied: its XML is malformed: text follows the root element <index> " +
             At(sAfter, "<data>" + sForward) + "\n"},
        {"a commands document cut short", "/hardware/command", "--form-string " + Quoted("command=" + sCommands),
         "ERROR Malformed XML: " + Unclosed("command", sCommands, "<command id")},
        {"a command after the root", "/hardware/command", "--form-string " + Quoted("command=" + sTwoRoots),
         "ERROR Malformed XML: text follows the root element <commands> " + At(sTwoRoots, "<command id=\"delfile")},
        {"a service's program cut short", "/hardware/command",
         "--form-string " + Quoted("command=<commands><command id=\"service:setprogram\" name=\"QfTypo\"/></commands>") +
             " -F " + Quoted("file=@" + PythonZip("service-cut.zip", {{"index.xml", sCut}})),
         "ERROR The program of the posted file is refused: its XML is malformed: " + Unclosed("forward", sCut, "<forward")},
        {"a program with an attribute written twice", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("twice.zip", {{"index.xml", sTwice}})),
         NotApplied("the attribute \"comment\" is written twice in the start tag <forward> " + At(sTwice, "comment=\"y"))},
        {"a program with a raw '&'", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("amp.zip", {{"index.xml", sAmp}})),
         NotApplied("an \"&\" starts no reference (write \"&amp;\" for the character itself) " + At(sAmp, "& b"))},
        {"a program with an undefined entity", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("bogus.zip", {{"index.xml", sBogus}})),
         NotApplied("the entity \"&bogus;\" is not declared " + At(sBogus, "&bogus"))},
        {"a program in UTF-8 with a byte that is not", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("latin1.zip", {{"index.xml", sLatin1}})),
         NotApplied("the bytes " + At(sLatin1, "\xE9") + " (byte " + std::to_string(sLatin1.find('\xE9')) + ") are not UTF-8")},
        {"a program with attributes without white space between them", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("nospace.zip", {{"index.xml", sNoSpace}})),
         NotApplied("the attribute \"host\" of the start tag <forward> has no white space before it " + At(sNoSpace, "host="))},
        {"a program with an element name that starts with a digit", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("digit.zip", {{"index.xml", sDigit}})),
         NotApplied("a tag starts with \"1\", which cannot start an element name " + At(sDigit, "<1forward"))},
        {"a command with an attribute written twice", "/hardware/command", "--form-string " + Quoted("command=" + sCommandTwice),
         "ERROR Malformed XML: the attribute \"id\" is written twice in the start tag <command> " +
             At(sCommandTwice, "id=\"gettime\"/>")},
        {"a command with a raw '&'", "/hardware/command", "--form-string " + Quoted("command=" + sCommandAmp),
         "ERROR Malformed XML: an \"&\" starts no reference (write \"&amp;\" for the character itself) " +
             At(sCommandAmp, "&y")},
        // Documents that cannot be parsed at all: what is wrong, and where.
        {"an empty commands document", "/hardware/command", "--form-string " + Quoted("command="),
         "ERROR Malformed XML: the document has no root element: it ends at line 1, column 1"},
        {"a commands field that is no XML", "/hardware/command", "--form-string " + Quoted("command=gettime please"),
         "ERROR Malformed XML: text (\"g\") stands before the root element at line 1, column 1"},
        {"a program cut short at its end", "/hardware/program",
         "-F " + Quoted("program=@" + PythonZip("short.zip", {{"index.xml", sShort}})),
         NotApplied("the element <data> is not closed: the text ends at line 2, column 7")},
        {"a program field without a program", "/hardware/program", "--form-string " + Quoted("program="),
         "The program is not applied: the request holds no program\n"},
        // Without a commands document nothing runs, and the sender learns it.
        {"an empty POST", "/hardware/command", "-d ''", sNoCommands},
        {"a misspelt field name", "/hardware/command",
         "--form-string " + Quoted("commands=<commands><command id=\"gettime\"/></commands>"), sNoCommands},
        {"a file alone", "/hardware/command", "-F " + Quoted("file=@" + StateFolder() + "/junk.bin"), sNoCommands},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.sWhat);
        const auto [sStatus, sBody] = Posted(c.sPath, c.sFields);
        EXPECT_EQ("400", sStatus);
        EXPECT_EQ(c.sAnswer, sBody);
        EXPECT_NE(std::string::npos, Served().find("comment=\"first\"")) << Served();
        EXPECT_TRUE(ForwardAnswers());
    }
    EXPECT_EQ(1u, CountOf(Output(a), "New program ready in "));
    EXPECT_EQ(sServiceIndex, ReadFile(serviceIndex.string()));
    EXPECT_EQ(0u, CountOf(Log(nPort), "DoXmlCommand delfile"));
    EXPECT_TRUE(WaitForLog(nPort, "Uploaded program refused: its XML is malformed: the start tag "));

    // At the next start the program named by --program has a typo: it is not taken, the error
    // says where, and the stored program runs as before.
    ASSERT_EQ(0, ::kill(a.nPid, SIGINT));
    ASSERT_NE(kTimedOut, Wait(a)) << Output(a);
    const std::string sTypo = "<data>\n  " + sForward.substr(0, sForward.size() - 2) + "\n</data>";
    const std::filesystem::path typo = std::filesystem::path(StateFolder()) / "typo.xml";
    WriteFileBytes(typo, sTypo);
    a = StartAgent("a", nPort, {"--program=" + typo.string()});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    EXPECT_NE(std::string::npos,
              Output(a).find("ERROR: the program " + typo.string() + " is not taken, the stored program stays: ERROR Malformed XML: " +
                             Unclosed("forward", sTypo, "<forward")))
        << Output(a);
    EXPECT_NE(std::string::npos, Output(a).find("Program: (FAILED) " + typo.string())) << Output(a);
    EXPECT_NE(std::string::npos, Served().find("comment=\"first\"")) << Served();
    EXPECT_TRUE(ForwardAnswers()) << Output(a);
}

// Two command documents whose trees are large (several MiB of text beside their commands) run
// sleep commands longer than a program upload would wait for a place of the document gate; the
// upload is taken meanwhile, since a document gives its place back once its commands are taken
// out of its tree. Both documents run to their end.
TEST_F(AgentCommandsProcessTest, AProgramUploadIsTakenWhileLongCommandDocumentsRun) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::string sPad = std::string(size_t(3) << 20, 'x');  // 6 MiB of text in the tree
    for (const char* szName : {"one", "two"}) {
        WriteFileBytes(std::filesystem::path(StateFolder()) / (std::string(szName) + ".xml"),
                   std::string("<commands><command id=\"sleep\" name=\"") + szName + "-a\">12000</command>" +
                       "<command id=\"sleep\" name=\"" + szName + "-b\">12000</command><pad>" + sPad + "</pad></commands>");
    }
    std::string sOne, sTwo;
    std::thread one([&] { sOne = Shell("curl -s --max-time 120 -F command=@" + StateFolder() + "/one.xml " + Url(nPort) + "/hardware/command"); });
    std::thread two([&] { sTwo = Shell("curl -s --max-time 120 -F command=@" + StateFolder() + "/two.xml " + Url(nPort) + "/hardware/command"); });
    // Both run their first sleep.
    bool bRunning = false;
    for (int32_t nWaited = 0; nWaited <= 30000 && !bRunning; nWaited += 100) {
        bRunning = CountOf(Log(nPort), "DoXmlCommand sleep") >= 2;
        if (!bRunning) SleepMs(100);
    }
    EXPECT_TRUE(bRunning) << Output(a);

    const std::string sPackage =
        PythonZip("program.zip", {{"index.xml", "<index name=\"Program\"><data name=\"while-sleeping\"/></index>"}});
    const auto tStart = std::chrono::steady_clock::now();
    const std::string sStatus = Shell("curl -s --max-time 60 -o /dev/null -w '%{http_code}' -F " +
                                      Quoted("program=@" + sPackage) + " " + Url(nPort) + "/hardware/program");
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    EXPECT_EQ("200", sStatus) << Output(a);
    // Well before the documents end, and before a place would have been waited for in vain.
    EXPECT_LT(nMs, 15000);
    std::printf("the program upload was answered %s in %lld ms while both documents ran\n", sStatus.c_str(),
                static_cast<long long>(nMs));
    const std::string sServed =
        Shell("curl -s --max-time 10 " + Url(nPort) + "/hardware/programget | iconv -f UTF-16LE -t UTF-8");
    EXPECT_NE(std::string::npos, sServed.find("while-sleeping")) << sServed;
    one.join();
    two.join();
    EXPECT_EQ("sleep one-a - ok\r\nsleep one-b - ok\r\n", sOne);
    EXPECT_EQ("sleep two-a - ok\r\nsleep two-b - ok\r\n", sTwo);
}

}  // namespace

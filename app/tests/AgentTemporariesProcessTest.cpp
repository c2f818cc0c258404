// AgentTemporariesProcessTest.cpp: what agents sharing one temporary folder leave there. An agent
// killed (SIGKILL) in the middle of a spilled backup post leaves the body's file, which the next
// start removes, while the file a live agent is writing stays and its post completes; the
// "temp://" folder of a killed agent goes at the next start, before any program post; an agent in a
// PID namespace of its own (as in a container, where it is process 1) keeps its commands folder,
// its "temp://" folder and its spill through another agent's start, and they go once it is killed.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "platform/FileLock.h"

namespace fs = std::filesystem;

namespace {

// The entries of parent whose name begins with sPrefix (folders or files as asked).
std::vector<fs::path> EntriesNamed(const fs::path& parent, const std::string& sPrefix, bool bFolders) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
        if (entry.is_symlink() || entry.is_directory() != bFolders) continue;
        if (entry.path().filename().string().rfind(sPrefix, 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// Posts a backup as the part sender does (the name in the query, the data posted as the multipart
// field "data"), in two halves: the first at once, the second when the file sGo appears; then
// writes the answer to sResult. sSent appears once the first half is sent.
constexpr char kBackupPoster[] = R"PY(
import os, socket, sys, time
port, name, data_path, sent, go, result = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
data = open(data_path, 'rb').read()
body = (b'--QfB\r\nContent-Disposition: form-data; name="data"; filename="x.bin"\r\n\r\n' + data +
        b'\r\n--QfB--\r\n')
s = socket.create_connection(('127.0.0.1', port), timeout=120)
s.sendall(b'POST /backup?name=' + name.encode() + b' HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n'
          b'Content-Type: multipart/form-data; boundary=QfB\r\nContent-Length: %d\r\n\r\n' % len(body) +
          body[:len(body) // 2])
open(sent, 'w').write('sent')
deadline = time.monotonic() + 120
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.02)
try:
    s.sendall(body[len(body) // 2:])
    answer = b''
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        answer += piece
except OSError as error:
    answer = str(error).encode()
open(result + '.new', 'wb').write(answer)
os.rename(result + '.new', result)
)PY";

class AgentTemporariesProcessTest : public ProcessFixture {
protected:
    fs::path State() const { return fs::path(StateFolder()); }
    fs::path Shared() const { return State() / "shared-tmp"; }
    fs::path Settings(const std::string& sName) const { return State() / sName / "settings"; }
    fs::path Backup(const std::string& sName) const { return State() / sName / "Backup"; }

    // Starts agent sName from its own copy of the executable with the shared temporary folder, its
    // kernel clock at real time (a post held open here waits seconds of real time, which the body
    // rules count), and fields spilled past 64 KiB. bNamespace: in a PID namespace of its own.
    SChild StartAgent(const std::string& sName, int32_t nPort, bool bNamespace = false) {
        const fs::path exe = State() / sName / "exe";
        fs::create_directories(exe);
        fs::create_directories(Shared());
        const fs::path program = exe / "quenfold";
        if (!fs::exists(program)) fs::copy_file(QUENFOLD_EXECUTABLE, program);
        std::vector<std::string> args{"QUENFOLD_TIME_SPEED=256", program.string(), "--httpadmin=" + Url(nPort),
                                      "--settings=" + Settings(sName).string() + "/"};
        const std::vector<std::string> environment{"TMPDIR=" + Shared().string(), "QUENFOLD_TEST_SPILL_BYTES=65536"};
        if (!bNamespace) return Start("/usr/bin/env", args, environment);
        // unshare's child is process 1 of the new namespace and becomes the agent; killing unshare
        // kills it (--kill-child).
        args.insert(args.begin(), {"--pid", "--fork", "--mount-proc", "--kill-child", "/usr/bin/env"});
        return Start("/usr/bin/unshare", args, environment);
    }
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
    static bool WaitForPath(const fs::path& path, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 20) {
            std::error_code error;
            if (fs::exists(path, error)) return true;
            SleepMs(20);
        }
        return false;
    }
    // Kills the child with SIGKILL and waits for its end; false when it did not end.
    static bool Kill(const SChild& child) {
        SProcessIdentity identity;
        if (ReadProcessIdentity(child.nPid, identity) != XRES_OK || KillProcess(identity) != XRES_OK) return false;
        int32_t nExit = 0;
        return WaitChildProcessFor(child.nPid, 30000, &nExit) == XRES_OK && nExit == 128 + SIGKILL;
    }
    // A file of nBytes random bytes.
    fs::path RandomFile(const std::string& sName, size_t nBytes, uint32_t nSeed) const {
        const fs::path path = State() / sName;
        std::mt19937 random(nSeed);
        std::string bytes(nBytes, '\0');
        for (char& ch : bytes) ch = char(random());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A backup post to nPort in two halves (kBackupPoster), started in the background and waited
    // for until its first half is sent. The files that steer it and its answer.
    struct SPoster {
        fs::path sent, go, result, data;
    };
    SPoster StartBackupPost(int32_t nPort, const std::string& sName, size_t nBytes) {
        const fs::path script = State() / "backup-poster.py";
        if (!fs::exists(script)) std::ofstream(script) << kBackupPoster;
        SPoster poster{State() / (sName + ".sent"), State() / (sName + ".go"), State() / (sName + ".answer"),
                       RandomFile(sName + ".data", nBytes, uint32_t(nBytes + sName.size()))};
        (void)Start("/usr/bin/python3", {script.string(), std::to_string(nPort), sName, poster.data.string(),
                                         poster.sent.string(), poster.go.string(), poster.result.string()});
        EXPECT_TRUE(WaitForPath(poster.sent)) << sName;
        return poster;
    }
    // The answer of a post let go: its status line.
    std::string FinishBackupPost(const SPoster& poster) {
        std::ofstream(poster.go) << "go";
        EXPECT_TRUE(WaitForPath(poster.result, 60000));
        const std::string sAnswer = ReadFile(poster.result.string());
        return sAnswer.substr(0, sAnswer.find("\r\n"));
    }
    // The spill file of the agent whose process is nPid (as its own namespace numbers it) that
    // appears first; empty when none appears in time.
    fs::path WaitForSpillOf(int32_t nPid, const std::vector<fs::path>& others = {}) {
        for (int32_t nWaited = 0; nWaited <= 30000; nWaited += 20) {
            for (const fs::path& file : EntriesNamed(Shared(), "quenfold-spill-" + std::to_string(nPid) + "-", false)) {
                if (std::find(others.begin(), others.end(), file) == others.end()) return file;
            }
            SleepMs(20);
        }
        return {};
    }
    // Posts a program package (which the agent reads through its "temp://" folder); the status.
    std::string PostProgram(int32_t nPort) {
        const fs::path package = State() / "program.zip";
        if (!fs::exists(package)) {
            (void)Shell("python3 -c " +
                        Quoted("import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); z.writestr('index.xml', "
                               "'<?xml version=\"1.0\" encoding=\"utf-8\"?><index name=\"Program\"><data>"
                               "<note text=\"kept\"/></data></index>'); z.close()") +
                        " " + Quoted(package.string()));
        }
        return Shell("curl -s --max-time 60 -o /dev/null -w '%{http_code}' -F " + Quoted("program=@" + package.string()) +
                     " " + Url(nPort) + "/hardware/program");
    }
    // A "run" command (which writes its program into the agent's commands folder); its answer.
    std::string RunAProgram(int32_t nPort) {
        const fs::path script = State() / "job.sh";
        if (!fs::exists(script)) {
            std::ofstream(script) << "#!/bin/sh\nexit 0\n";
            fs::permissions(script, fs::perms::owner_all);
        }
        return Shell("curl -s --max-time 60 --form-string " +
                     Quoted("command=<commands><command id=\"run\" source=\"job\"/></commands>") + " -F " +
                     Quoted("file=@" + script.string()) + " " + Url(nPort) + "/hardware/command");
    }
    static bool SameFiles(const fs::path& a, const fs::path& b) {
        return Shell("cmp -s " + Quoted(a.string()) + " " + Quoted(b.string()) + " && echo same") == "same\n";
    }
};

// Agents "live" and "killed" share the temporary folder; each receives a backup of 8 MiB, half of
// it sent. "killed" is killed (its request cut) and started again: its spill file goes at that
// start, the one "live" is writing stays, and "live"'s backup then arrives whole.
TEST_F(AgentTemporariesProcessTest, TheSpillOfAKilledAgentGoesAtTheNextStartAndALiveOnesStays) {
    const int32_t nLive = FreePort(), nKilled = FreePort();
    const SChild live = StartAgent("live", nLive);
    const SChild killed = StartAgent("killed", nKilled);
    ASSERT_TRUE(WaitForAnswer(nLive)) << Output(live);
    ASSERT_TRUE(WaitForAnswer(nKilled)) << Output(killed);

    const SPoster toLive = StartBackupPost(nLive, "live.bak", 8 << 20);
    const fs::path liveSpill = WaitForSpillOf(live.nPid);
    ASSERT_FALSE(liveSpill.empty());
    const SPoster toKilled = StartBackupPost(nKilled, "killed.bak", 8 << 20);
    const fs::path killedSpill = WaitForSpillOf(killed.nPid);
    ASSERT_FALSE(killedSpill.empty());
    ASSERT_TRUE(Kill(killed));
    EXPECT_TRUE(fs::exists(killedSpill)) << "a kill leaves the file behind";

    const SChild again = StartAgent("killed", nKilled);
    ASSERT_TRUE(WaitForAnswer(nKilled)) << Output(again);
    EXPECT_FALSE(fs::exists(killedSpill)) << "the next start removes it";
    EXPECT_TRUE(fs::exists(liveSpill)) << "the live agent's file stays";
    EXPECT_EQ("HTTP/1.1 200 OK", FinishBackupPost(toLive)) << Output(live);
    EXPECT_TRUE(SameFiles(toLive.data, Backup("live") / "live.bak"));
    EXPECT_TRUE(EntriesNamed(Shared(), "quenfold-spill-", false).empty());
    EXPECT_FALSE(fs::exists(Backup("killed") / "killed.bak"));
}

// An agent killed after it used "temp://" (a program post) leaves its folder there; the next start
// of an agent removes it at once, before anything asks for "temp://".
TEST_F(AgentTemporariesProcessTest, TheTempFolderOfAKilledAgentGoesAtTheNextStart) {
    const int32_t nPort = FreePort();
    const SChild first = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(first);
    ASSERT_EQ("200", PostProgram(nPort)) << Output(first);
    const std::vector<fs::path> folders = EntriesNamed(Shared(), "quenfold-temp-" + std::to_string(first.nPid) + "-", true);
    ASSERT_EQ(1u, folders.size());
    ASSERT_TRUE(Kill(first));
    EXPECT_TRUE(fs::exists(folders[0]));

    const SChild second = StartAgent("a", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(second);
    EXPECT_FALSE(fs::exists(folders[0]));
    // The new agent's own "temp://" works as before.
    EXPECT_EQ("200", PostProgram(nPort)) << Output(second);
    EXPECT_EQ(1u, EntriesNamed(Shared(), "quenfold-temp-" + std::to_string(second.nPid) + "-", true).size());
}

// Agent "contained" runs in a PID namespace of its own: it is process 1 there, so the names of its
// temporaries carry an id that names another process, or none, here. Another agent's start leaves
// its commands folder, its "temp://" folder and the spill of a post in progress (their locks are
// held); "contained" goes on running programs, taking programs and receiving its backup. Once it is
// killed, the next start removes all three.
TEST_F(AgentTemporariesProcessTest, AnAgentInAnotherPidNamespaceKeepsItsTemporariesThroughAnothersStart) {
    if (Shell("unshare --pid --fork --mount-proc true >/dev/null 2>&1 && echo ok") != "ok\n") {
        std::printf("[  SKIPPED ] a PID namespace cannot be made here (unshare --pid needs CAP_SYS_ADMIN)\n");
        GTEST_SKIP() << "a PID namespace cannot be made here (unshare --pid needs CAP_SYS_ADMIN)";
    }
    const int32_t nContained = FreePort(), nOther = FreePort();
    const SChild contained = StartAgent("contained", nContained, true);
    ASSERT_TRUE(WaitForAnswer(nContained)) << Output(contained);
    ASSERT_EQ("run - ok\r\n", RunAProgram(nContained)) << Output(contained);
    ASSERT_EQ("200", PostProgram(nContained)) << Output(contained);
    const std::vector<fs::path> commands = EntriesNamed(Shared(), "quenfold-commands-1-", true);
    const std::vector<fs::path> temps = EntriesNamed(Shared(), "quenfold-temp-1-", true);
    ASSERT_EQ(1u, commands.size());
    ASSERT_EQ(1u, temps.size());
    const SPoster post = StartBackupPost(nContained, "contained.bak", 8 << 20);
    const fs::path spill = WaitForSpillOf(1);
    ASSERT_FALSE(spill.empty());

    const SChild other = StartAgent("other", nOther);
    ASSERT_TRUE(WaitForAnswer(nOther)) << Output(other);
    EXPECT_TRUE(fs::exists(commands[0] / "job.exe"));
    EXPECT_TRUE(fs::exists(temps[0]));
    EXPECT_TRUE(fs::exists(spill));
    EXPECT_EQ("HTTP/1.1 200 OK", FinishBackupPost(post)) << Output(contained);
    EXPECT_TRUE(SameFiles(post.data, Backup("contained") / "contained.bak"));
    EXPECT_EQ("run - ok\r\n", RunAProgram(nContained)) << Output(contained);
    EXPECT_EQ("200", PostProgram(nContained)) << Output(contained);

    // Killed (with its namespace) while a post is in progress again: everything of its own goes at
    // the next start of an agent.
    const SPoster cut = StartBackupPost(nContained, "cut.bak", 8 << 20);
    const fs::path cutSpill = WaitForSpillOf(1, {spill});
    ASSERT_FALSE(cutSpill.empty());
    ASSERT_TRUE(Kill(contained));
    // unshare is gone; the agent (process 1 of its namespace) follows it at once. Its locks go
    // with it.
    int32_t nLock = XRES_WOULDBLOCK;
    for (int32_t nWaited = 0; nWaited < 20000 && nLock == XRES_WOULDBLOCK; nWaited += 20) {
        CFileLock lock;
        nLock = lock.TryTake(commands[0].c_str());
        if (nLock == XRES_WOULDBLOCK) SleepMs(20);
    }
    EXPECT_EQ(XRES_OK, nLock);
    ASSERT_TRUE(Kill(other));
    const SChild again = StartAgent("other", nOther);
    ASSERT_TRUE(WaitForAnswer(nOther)) << Output(again);
    EXPECT_FALSE(fs::exists(commands[0]));
    EXPECT_FALSE(fs::exists(temps[0]));
    EXPECT_FALSE(fs::exists(cutSpill));
    EXPECT_TRUE(EntriesNamed(Shared(), "quenfold-commands-1-", true).empty());
    EXPECT_TRUE(EntriesNamed(Shared(), "quenfold-spill-", false).empty());
}

}  // namespace

// AgentLargeCopyProcessTest.cpp: copyfiles of files above the zip cache's in-memory limit between
// two agents started from their own copies of the executable: the file arrives whole on the first
// attempt, the sender's peak memory does not grow with the file's size, and its archive file is
// gone when the command has answered. The limit is lowered for the test (QUENFOLD_ZIP_CACHE_MAX),
// so that tens of megabytes stand for the gigabytes of a delivery node; a second sender packs
// with ZIP64 records from its first byte (QUENFOLD_ZIP64_ABOVE=0), as a file past 4 GiB would be.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "files/tests/SmallVolume.h"

namespace {

// The peak resident memory of a process in bytes (VmHWM), 0 when it cannot be read.
int64_t PeakResidentBytes(int32_t nPid) {
    std::ifstream in("/proc/" + std::to_string(nPid) + "/status");
    std::string sLine;
    while (std::getline(in, sLine)) {
        if (sLine.rfind("VmHWM:", 0) == 0) return std::stoll(sLine.substr(6)) * 1024;
    }
    return 0;
}

std::string Sha256(const std::filesystem::path& path) {
    const std::string s = Shell("sha256sum '" + path.string() + "' 2>/dev/null");
    return s.size() >= 64 ? s.substr(0, 64) : "<none: " + path.string() + ">";
}

class AgentLargeCopyProcessTest : public ProcessFixture {
protected:
    std::filesystem::path Home(const std::string& sName) const { return std::filesystem::path(StateFolder()) / sName; }
    std::filesystem::path Exe(const std::string& sName) const { return Home(sName) / "exe"; }

    // Starts agent sName from its own copy of the executable, its temporary folder inside its own
    // folder, with the extra environment.
    SChild StartAgent(const std::string& sName, int32_t nPort, std::vector<std::string> environment = {}) {
        const std::filesystem::path exe = Exe(sName);
        std::filesystem::create_directories(exe);
        std::filesystem::create_directories(Home(sName) / "tmp");
        const std::filesystem::path program = exe / "quenfold";
        std::filesystem::copy_file(QUENFOLD_EXECUTABLE, program);
        std::error_code error;
        std::filesystem::copy_file(std::string(QUENFOLD_EXECUTABLE) + ".map", exe / "quenfold.map", error);
        environment.push_back("TMPDIR=" + (Home(sName) / "tmp").string());
        return Start(program.string(),
                     {"--httpadmin=" + Url(nPort), "--settings=" + Home(sName).string() + "/settings/"}, environment);
    }
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
    static std::string Command(int32_t nPort, const std::string& sElement) {
        return Shell("curl -s --max-time 240 --form-string 'command=<commands>" + sElement + "</commands>' " + Url(nPort) +
                     "/hardware/command");
    }
    static std::string Log(int32_t nPort) {
        return Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    // Random bytes into the file (from the system's generator, so no two runs send the same).
    static void RandomFile(const std::filesystem::path& path, int64_t nBytes) {
        std::filesystem::create_directories(path.parent_path());
        (void)Shell("head -c " + std::to_string(nBytes) + " /dev/urandom > '" + path.string() + "'");
    }
    // The archive files of copyfiles left anywhere below the agent's temporary folder.
    std::string ArchivesLeft(const std::string& sName) const {
        return Shell("find '" + (Home(sName) / "tmp").string() + "' -name 'quenfold-copy-*' 2>/dev/null");
    }
    // The zip cache's archive files below the agent's temporary folder: "inode name" lines, sorted.
    std::string CachedArchives(const std::string& sName) const {
        return Shell("find '" + (Home(sName) / "tmp").string() + "' -name 'quenfold-cache-*' -printf '%i %f\\n' 2>/dev/null | sort");
    }
    static std::string CopyFiles(int32_t nPort, const std::string& sNames, const std::string& sTargets) {
        return Command(nPort, "<command id=\"copyfiles\" source=\"media/;" + sNames + "\">" + sTargets + "</command>");
    }
};

TEST_F(AgentLargeCopyProcessTest, FilesAboveTheCacheLimitArriveWholeWithBoundedSenderMemory) {
    constexpr int64_t kLimit = 1 << 20;
    const int32_t nPortA = FreePort();
    const SChild a = StartAgent("a", nPortA, {"QUENFOLD_ZIP_CACHE_MAX=" + std::to_string(kLimit)});
    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nPortB);
    ASSERT_TRUE(WaitForAnswer(nPortA)) << Output(a);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);

    // A small file still goes through the cache; the peak before the large ones is the baseline.
    RandomFile(Exe("a") / "media/small.ts", kLimit / 2);
    EXPECT_EQ("copyfiles - ok\r\n",
              Command(nPortA, "<command id=\"copyfiles\" source=\"media/;small.ts\">" + Url(nPortB) + "</command>"));
    EXPECT_EQ(Sha256(Exe("a") / "media/small.ts"), Sha256(Exe("b") / "media/small.ts"));
    const int64_t nBaseline = PeakResidentBytes(a.nPid);
    ASSERT_GT(nBaseline, 0);

    // Two sizes far apart: the sender's peak grows by a bounded amount, not with the file. The
    // larger is pushed with a compressible file beside it, so both methods go through one archive.
    struct SCase {
        const char* szName;
        int64_t nBytes;
    } const kCases[] = {{"medium.ts", 24 << 20}, {"large.ts", 160 << 20}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szName);
        RandomFile(Exe("a") / "media" / c.szName, c.nBytes);
        EXPECT_EQ("copyfiles - ok\r\n",
                  Command(nPortA, std::string("<command id=\"copyfiles\" source=\"media/;") + c.szName + "\">" +
                                      Url(nPortB) + "</command>"))
            << Output(a);
        EXPECT_EQ(Sha256(Exe("a") / "media" / c.szName), Sha256(Exe("b") / "media" / c.szName));
        const int64_t nPeak = PeakResidentBytes(a.nPid);
        EXPECT_LT(nPeak - nBaseline, int64_t(48) << 20) << "peak " << nPeak << ", baseline " << nBaseline;
        EXPECT_EQ("", ArchivesLeft("a"));
    }

    // Several files at once, one compressible: one archive of both, both installed.
    {
        std::ofstream out(Exe("a") / "media/text.log", std::ios::binary);
        for (int i = 0; i < 200000; ++i) out << "line " << i << " of a log that compresses well\n";
    }
    EXPECT_EQ("copyfiles - ok\r\n", Command(nPortA, "<command id=\"copyfiles\" source=\"media/;large.ts,text.log\">" +
                                                        Url(nPortB) + "</command>"));
    EXPECT_EQ(Sha256(Exe("a") / "media/large.ts"), Sha256(Exe("b") / "media/large.ts"));
    EXPECT_EQ(Sha256(Exe("a") / "media/text.log"), Sha256(Exe("b") / "media/text.log"));
    EXPECT_LT(PeakResidentBytes(a.nPid) - nBaseline, int64_t(48) << 20);

    // A target that does not answer: the command fails, and the archive file is gone all the same.
    const std::string sNobody = Url(FreePort());
    EXPECT_EQ(0u, Command(nPortA, "<command id=\"copyfiles\" source=\"media/;medium.ts\">" + sNobody + "</command>")
                      .rfind("copyfiles - fail: " + sNobody + " (no answer: ", 0));
    EXPECT_EQ("", ArchivesLeft("a"));
    EXPECT_NE(std::string::npos, Log(nPortA).find("copyfiles failed: " + sNobody));
}

// Files below the zip cache's limit, at the usual limits: one 60 MB file, the same file again (sent
// from the cache's archive file), two 30 MB files in one command and three more different 60 MB
// files (four in a row). Each arrives byte for byte on its first attempt, and the sender's peak
// resident memory stays below 160 MiB throughout: it holds a few blocks of a file, never the
// archive (before, one 60 MB file took it to about 400 MB and four to about 575 MB).
TEST_F(AgentLargeCopyProcessTest, FilesBelowTheCacheLimitCostTheSenderAboutOneFile) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB by default) before it
    // reuses them: that share comes on top (an archive held in memory, 400 MB and more, still fails).
    constexpr int64_t kPeakLimit = int64_t(160 + 256) << 20;
#else
    constexpr int64_t kPeakLimit = int64_t(160) << 20;
#endif
    constexpr int64_t kFile = 60000000;
    const int32_t nPortA = FreePort();
    const SChild a = StartAgent("a", nPortA);
    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nPortB);
    ASSERT_TRUE(WaitForAnswer(nPortA)) << Output(a);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);
    const std::string sB = Url(nPortB);
    auto arrived = [&](const std::string& sName) {
        return Sha256(Exe("a") / "media" / sName) == Sha256(Exe("b") / "media" / sName);
    };

    RandomFile(Exe("a") / "media/f1.ts", kFile);
    EXPECT_EQ("copyfiles - ok\r\n", CopyFiles(nPortA, "f1.ts", sB)) << Output(a);
    EXPECT_TRUE(arrived("f1.ts"));
    EXPECT_LT(PeakResidentBytes(a.nPid), kPeakLimit) << "one 60 MB file";
    const std::string sCached = CachedArchives("a");
    EXPECT_EQ(1, std::count(sCached.begin(), sCached.end(), '\n')) << sCached;

    // Again: sent from the same cached archive file, not packed anew.
    std::filesystem::remove(Exe("b") / "media/f1.ts");
    EXPECT_EQ("copyfiles - ok\r\n", CopyFiles(nPortA, "f1.ts", sB));
    EXPECT_TRUE(arrived("f1.ts"));
    EXPECT_EQ(sCached, CachedArchives("a"));
    EXPECT_LT(PeakResidentBytes(a.nPid), kPeakLimit) << "the same file again";

    RandomFile(Exe("a") / "media/g1.ts", kFile / 2);
    RandomFile(Exe("a") / "media/g2.ts", kFile / 2);
    EXPECT_EQ("copyfiles - ok\r\n", CopyFiles(nPortA, "g1.ts,g2.ts", sB));
    EXPECT_TRUE(arrived("g1.ts"));
    EXPECT_TRUE(arrived("g2.ts"));
    EXPECT_LT(PeakResidentBytes(a.nPid), kPeakLimit) << "two 30 MB files";
    EXPECT_EQ("", ArchivesLeft("a"));

    for (const char* szName : {"f2.ts", "f3.ts", "f4.ts"}) {
        SCOPED_TRACE(szName);
        RandomFile(Exe("a") / "media" / szName, kFile);
        EXPECT_EQ("copyfiles - ok\r\n", CopyFiles(nPortA, szName, sB));
        EXPECT_TRUE(arrived(szName));
        EXPECT_LT(PeakResidentBytes(a.nPid), kPeakLimit);
    }
    // The four archives fit the cache's budget: all are kept, each once.
    const std::string sAll = CachedArchives("a");
    EXPECT_EQ(4, std::count(sAll.begin(), sAll.end(), '\n')) << sAll;
    EXPECT_NE(std::string::npos,
              Shell("curl -s --max-time 10 " + Url(nPortA) + "/fileCache").find("nFiles=\"4\""));
}

// A target that refuses the archive with 507 and its reason, before it reads the body (as a node
// without room for it does) or after: the sender's answer line and its copyfiles event carry the
// status and the reason's first line, and the event's "target" element has the status.
TEST_F(AgentLargeCopyProcessTest, ATargetsRefusalReachesTheSendersAnswerAndEvent) {
    const int32_t nPortA = FreePort();
    const SChild a = StartAgent("a", nPortA);
    ASSERT_TRUE(WaitForAnswer(nPortA)) << Output(a);
    // The refusing node: "early" answers as soon as it has the head, reads at most 256 KiB more and
    // closes; "late" reads the whole body first.
    const std::string sScript = StateFolder() + "/refuse.py";
    {
        std::ofstream out(sScript);
        out << R"PY(import socket, sys, threading
mode = sys.argv[2]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(16)
def serve(c):
    c.settimeout(60)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            return
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    limit = length if mode == "late" else 262144
    got = len(body)
    answer = b"507 Insufficient Storage: the body of %d bytes does not fit the 1000 bytes free for it\r\nsecond line" % length
    reply = b"HTTP/1.1 507 Insufficient Storage\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(answer) + answer
    try:
        if mode == "early":
            c.sendall(reply)
        while got < limit:
            chunk = c.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        if mode == "late":
            c.sendall(reply)
    except OSError:
        pass
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";
    }
    struct SCase {
        const char* szMode;
        const char* szFile;
        int64_t nBytes;  // above the in-memory limit: posted from an archive file as it is read
    } const kCases[] = {{"early", "large.ts", 24 << 20}, {"late", "small.ts", 100000}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szMode);
        const int32_t nPort = FreePort();
        const SChild node = Start("/usr/bin/python3", {sScript, std::to_string(nPort), c.szMode});
        for (int i = 0; i < 100 && Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 1 " + Url(nPort)) != "507"; ++i) {
            SleepMs(100);
        }
        RandomFile(Exe("a") / "media" / c.szFile, c.nBytes);
        const std::string sAnswer = CopyFiles(nPortA, c.szFile, Url(nPort));
        const std::string sWhy = Url(nPort) + " (HTTP 507: 507 Insufficient Storage: the body of ";
        EXPECT_EQ(0u, sAnswer.rfind("copyfiles - fail: " + sWhy, 0)) << sAnswer;
        EXPECT_NE(std::string::npos, sAnswer.find(" bytes does not fit the 1000 bytes free for it)\r\n")) << sAnswer;
        EXPECT_EQ(std::string::npos, sAnswer.find("second line")) << sAnswer;
        const std::string sLog = Log(nPortA);
        EXPECT_NE(std::string::npos, sLog.find("copyfiles failed: " + sWhy)) << sLog;
        EXPECT_NE(std::string::npos, sLog.find("status=\"507\"")) << sLog;
        EXPECT_EQ("", ArchivesLeft("a"));
        (void)node;
    }

    // An agent that cannot install what it got says why with a status of its own, and that reaches
    // the sender's answer and event likewise: a 60 MB file for a 32 MiB volume (507), and a
    // destination that is a file (409).
    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nPortB);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);
    CSmallVolume volume((Exe("b") / "small").string(), 32);
    RandomFile(Exe("a") / "small/f1.ts", 60000000);
    RandomFile(Exe("a") / "blocked/f2.ts", 1000);
    std::ofstream(Exe("b") / "blocked") << "a file where the folder would be";
    struct SAgentCase {
        const char* szWhat;
        const char* szFolder;
        const char* szFile;
        std::string sWhy;  // what the answer line and the event say after "copyfiles - fail: " / "copyfiles failed: "
        bool bNeedsVolume;
    } const kAgentCases[] = {
        {"no room", "small", "f1.ts",
         Url(nPortB) + " (HTTP 507: upload - fail: not enough free space for " + (Exe("b") / "small/f1.ts").string() + ": ",
         true},
        {"not a folder", "blocked", "f2.ts",
         Url(nPortB) + " (HTTP 409: " +
             QuotedAnswerLine("upload - fail: the destination " + (Exe("b") / "blocked").string() +
                              "/ is not a folder: " + (Exe("b") / "blocked").string() + " is a file") +
             ")",
         false},
    };
    for (const SAgentCase& c : kAgentCases) {
        SCOPED_TRACE(c.szWhat);
        if (c.bNeedsVolume && !volume.IsMounted()) {
            std::printf("skipped: %s (%s)\n", c.szWhat, volume.Why().c_str());
            continue;
        }
        const std::string sAnswer = Command(nPortA, std::string("<command id=\"copyfiles\" source=\"") + c.szFolder + "/;" +
                                                        c.szFile + "\">" + Url(nPortB) + "</command>");
        EXPECT_EQ(0u, sAnswer.rfind("copyfiles - fail: " + c.sWhy, 0)) << sAnswer;
        EXPECT_EQ("\r\n", sAnswer.substr(sAnswer.size() - std::min<size_t>(sAnswer.size(), 2))) << sAnswer;
        const std::string sLog = Log(nPortA);
        EXPECT_NE(std::string::npos, sLog.find("copyfiles failed: " + c.sWhy)) << sLog;
        EXPECT_FALSE(std::filesystem::exists(Exe("b") / c.szFolder / c.szFile));
    }
    if (volume.IsMounted()) {
        // The reason names what the volume had free and keeps free.
        EXPECT_NE(std::string::npos, Log(nPortA).find(" bytes free on its volume, which keeps ")) << Log(nPortA);
        EXPECT_EQ("", Shell("ls -A '" + (Exe("b") / "small").string() + "'"));  // nothing half-written is left
    }
}

// An archive with ZIP64 records (what a file past 4 GiB gets) is installed by the target whole.
TEST_F(AgentLargeCopyProcessTest, Zip64ArchiveIsInstalledWhole) {
    const int32_t nPortA = FreePort();
    const SChild a = StartAgent("a", nPortA, {"QUENFOLD_ZIP_CACHE_MAX=0", "QUENFOLD_ZIP64_ABOVE=0"});
    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nPortB);
    ASSERT_TRUE(WaitForAnswer(nPortA)) << Output(a);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);
    RandomFile(Exe("a") / "media/clip.ts", (3 << 20) + 5);
    {
        std::ofstream out(Exe("a") / "media/notes.txt", std::ios::binary);
        for (int i = 0; i < 100000; ++i) out << "note " << i << "\n";
    }
    EXPECT_EQ("copyfiles - ok\r\n", Command(nPortA, "<command id=\"copyfiles\" source=\"media/;clip.ts,notes.txt\">" +
                                                        Url(nPortB) + "</command>"))
        << Output(a);
    EXPECT_EQ(Sha256(Exe("a") / "media/clip.ts"), Sha256(Exe("b") / "media/clip.ts"));
    EXPECT_EQ(Sha256(Exe("a") / "media/notes.txt"), Sha256(Exe("b") / "media/notes.txt"));
    EXPECT_EQ("", ArchivesLeft("a"));
}

}  // namespace

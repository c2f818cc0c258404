// AgentLargeCopyProcessTest.cpp: copyfiles of files above the zip cache's in-memory limit between
// two agents started from their own copies of the executable: the file arrives whole on the first
// attempt, the sender's peak memory does not grow with the file's size, and its archive file is
// gone when the command has answered. The limit is lowered for the test (QUENFOLD_ZIP_CACHE_MAX),
// so that tens of megabytes stand for the gigabytes of a delivery node; a second sender packs
// with ZIP64 records from its first byte (QUENFOLD_ZIP64_ABOVE=0), as a file past 4 GiB would be.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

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
    EXPECT_EQ("copyfiles - fail\r\n",
              Command(nPortA, "<command id=\"copyfiles\" source=\"media/;medium.ts\">" + sNobody + "</command>"));
    EXPECT_EQ("", ArchivesLeft("a"));
    EXPECT_NE(std::string::npos, Log(nPortA).find("copyfiles failed: " + sNobody));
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

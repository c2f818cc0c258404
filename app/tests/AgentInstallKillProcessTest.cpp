// AgentInstallKillProcessTest.cpp: agents killed (SIGKILL) in the middle of installing an archive
// (an upload, a copyfiles from another agent, a self-update of the running program) and started
// again: the file under its real name holds the old content or the new one, byte for byte, and the
// temporary files the kill left go at the next install into the folder (and at the next start for
// the executable's folder). Each kill point is reached through QUENFOLD_TEST_INSTALL_PAUSE: the
// installing agent stops there and creates a marker file, and the test kills it once the marker
// exists, so the point does not depend on timing.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

// Bytes that differ from a neighbour seed's at every offset, so a piece of one content cannot pass
// for the other.
std::string Pattern(size_t nSize, uint32_t nSeed) {
    std::string s(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) s[i] = char(((i + nSeed) * 2654435761u) >> 24);
    return s;
}

// The names in a folder (not below it) that an install's temporary files carry.
std::vector<std::string> Temporaries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string sName = entry.path().filename().string();
        if (sName.find("_delme_") != std::string::npos) names.push_back(sName);
    }
    return names;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& sName : names) s += sName + " ";
    return s;
}

class AgentInstallKillProcessTest : public ProcessFixture {
protected:
    std::filesystem::path Home(const std::string& sName) const { return std::filesystem::path(StateFolder()) / sName; }
    std::filesystem::path Exe(const std::string& sName) const { return Home(sName) / "exe"; }

    // Starts agent sName from its own copy of the executable (made at its first start), with its
    // temporary folder inside its own folder and the extra environment.
    SChild StartAgent(const std::string& sName, int32_t nPort, std::vector<std::string> environment = {}) {
        const std::filesystem::path exe = Exe(sName);
        std::filesystem::create_directories(exe);
        std::filesystem::create_directories(Home(sName) / "tmp");
        const std::filesystem::path program = exe / "quenfold";
        if (!std::filesystem::exists(program)) {
            std::filesystem::copy_file(QUENFOLD_EXECUTABLE, program);
            std::error_code error;
            std::filesystem::copy_file(std::string(QUENFOLD_EXECUTABLE) + ".map", exe / "quenfold.map", error);
        }
        environment.push_back("TMPDIR=" + (Home(sName) / "tmp").string());
        return Start(program.string(),
                     {"--httpadmin=" + Url(nPort), "--settings=" + Home(sName).string() + "/settings/"}, environment);
    }
    // The environment that stops agent installs at sPoint; the marker file appears there.
    std::vector<std::string> PauseAt(const std::string& sPoint, const std::string& sMarker) const {
        return {"QUENFOLD_TEST_INSTALL_PAUSE=" + sPoint + " " + sMarker};
    }
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
    static bool WaitForPath(const std::filesystem::path& path, int32_t nTimeoutMs = 60000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 10) {
            std::error_code error;
            if (std::filesystem::exists(path, error)) return true;
            SleepMs(10);
        }
        return false;
    }
    // The curl arguments of a commands document (and a posted file).
    static std::string Form(const std::string& sElement, const std::string& sFile = "") {
        std::string sArgs = "--form-string " + Quoted("command=<commands>" + sElement + "</commands>");
        if (!sFile.empty()) sArgs += " -F " + Quoted("file=@" + sFile);
        return sArgs;
    }
    static std::string Command(int32_t nPort, const std::string& sElement, const std::string& sFile = "") {
        return Shell("curl -s --max-time 240 " + Form(sElement, sFile) + " " + Url(nPort) + "/hardware/command");
    }
    // Posts the command without waiting for it; its answer goes to the file sAnswer.
    static void CommandInBackground(int32_t nPort, const std::string& sElement, const std::string& sAnswer,
                                    const std::string& sFile = "") {
        (void)Shell("(curl -s --max-time 120 " + Form(sElement, sFile) + " " + Url(nPort) + "/hardware/command > " +
                    Quoted(sAnswer) + " 2>&1 &)");
    }
    // A stored (not compressed) zip archive of the files, each under its name.
    std::string Zip(const std::string& sName, const std::vector<std::pair<std::string, std::filesystem::path>>& members) {
        const std::string sZip = StateFolder() + "/" + sName;
        std::string sScript = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED)\n";
        for (const auto& [sMember, path] : members) sScript += "z.write(" + Quoted(path.string()) + ", '" + sMember + "')\n";
        sScript += "z.close()\n";
        WriteFileBytes(sZip + ".py", sScript);
        (void)Shell("python3 " + Quoted(sZip + ".py") + " " + Quoted(sZip));
        return sZip;
    }
    // Kills the agent without a chance to clean up, and waits for its end.
    static void Kill(const SChild& child) {
        ASSERT_EQ(0, ::kill(child.nPid, SIGKILL));
        ASSERT_NE(kTimedOut, Wait(child, 30000));
    }
};

// An upload into a media folder, killed at each point of its large member in turn: the member's
// temporary file just made, a part of it written, all of it written and on the device but not yet
// renamed, and the real name just replaced. After every kill the real name holds the old file or
// the new one whole, and once the agent runs again the next upload removes what the kill left and
// installs the new file.
TEST_F(AgentInstallKillProcessTest, KilledUploadLeavesTheOldOrTheNewFileWhole) {
    const std::string sOld = Pattern(size_t(1) << 20, 1);
    const std::string sNew = Pattern(size_t(24) << 20, 2);
    const std::filesystem::path source = Home("src");
    WriteFileBytes(source / "big.ts", sNew);
    WriteFileBytes(source / "after.txt", "after");
    const std::string sArchive = Zip("upload.zip", {{"big.ts", source / "big.ts"}, {"after.txt", source / "after.txt"}});
    const std::string sUpload = "<command id=\"upload\" source=\"media/\"/>";
    const std::filesystem::path media = Exe("b") / "media";
    struct SPoint {
        const char* szPoint;
        bool bNewInPlace;           // the real name holds the new content at that point
        int64_t nTemporaryAtLeast;  // bytes in the member's temporary file (-1: there is none)
    } const kPoints[] = {
        {"0", false, 0},
        {"4194304", false, 4 << 20},
        {"16777216", false, 16 << 20},
        {"flushed", false, int64_t(sNew.size())},
        {"replaced", true, -1},
    };
    const int32_t nPort = FreePort();
    for (const SPoint& point : kPoints) {
        SCOPED_TRACE(point.szPoint);
        WriteFileBytes(media / "big.ts", sOld);
        std::filesystem::remove(media / "after.txt");
        const std::filesystem::path marker = Home("b") / (std::string("paused-") + point.szPoint);
        SChild b = StartAgent("b", nPort, PauseAt(point.szPoint, marker.string()));
        ASSERT_TRUE(WaitForAnswer(nPort)) << Output(b);
        CommandInBackground(nPort, sUpload, StateFolder() + "/answer.txt", sArchive);
        ASSERT_TRUE(WaitForPath(marker)) << Output(b);
        Kill(b);

        EXPECT_TRUE(ReadFile((media / "big.ts").string()) == (point.bNewInPlace ? sNew : sOld));
        EXPECT_FALSE(std::filesystem::exists(media / "after.txt"));
        const std::vector<std::string> left = Temporaries(media);
        if (point.nTemporaryAtLeast < 0) {
            EXPECT_TRUE(left.empty()) << Joined(left);
        } else {
            ASSERT_EQ(1u, left.size()) << Joined(left);
            EXPECT_GE(int64_t(std::filesystem::file_size(media / left[0])), point.nTemporaryAtLeast);
        }

        b = StartAgent("b", nPort);
        ASSERT_TRUE(WaitForAnswer(nPort)) << Output(b);
        EXPECT_TRUE(ReadFile((media / "big.ts").string()) == (point.bNewInPlace ? sNew : sOld));
        EXPECT_EQ("upload - ok\r\n", Command(nPort, sUpload, sArchive));
        EXPECT_TRUE(ReadFile((media / "big.ts").string()) == sNew);
        EXPECT_EQ("after", ReadFile((media / "after.txt").string()));
        EXPECT_TRUE(Temporaries(media).empty()) << Joined(Temporaries(media));
        ASSERT_EQ(0, ::kill(b.nPid, SIGINT));
        ASSERT_NE(kTimedOut, Wait(b)) << Output(b);
    }
}

// The target of a copyfiles killed while it writes the file: the sender's command fails, the
// target's file is the old one whole after its restart, and the next copyfiles brings the new one
// and clears what the kill left.
TEST_F(AgentInstallKillProcessTest, KilledCopyFilesTargetKeepsTheOldFileWhole) {
    const std::string sOld = Pattern(size_t(1) << 20, 3);
    const std::string sNew = Pattern(size_t(16) << 20, 4);
    const int32_t nPortA = FreePort();
    const SChild a = StartAgent("a", nPortA);
    const int32_t nPortB = FreePort();
    const std::filesystem::path marker = Home("b") / "paused";
    SChild b = StartAgent("b", nPortB, PauseAt("8388608", marker.string()));
    ASSERT_TRUE(WaitForAnswer(nPortA)) << Output(a);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);
    WriteFileBytes(Exe("a") / "media/clip.ts", sNew);
    WriteFileBytes(Exe("b") / "media/clip.ts", sOld);
    const std::string sCopy = "<command id=\"copyfiles\" source=\"media/;clip.ts\">" + Url(nPortB) + "</command>";
    const std::string sAnswer = StateFolder() + "/copy-answer.txt";
    CommandInBackground(nPortA, sCopy, sAnswer);
    ASSERT_TRUE(WaitForPath(marker)) << Output(b);
    Kill(b);
    // The answer names the target that never answered, after "fail".
    EXPECT_TRUE(WaitForText(sAnswer, "copyfiles - fail: " + Url(nPortB), 60000)) << ReadFile(sAnswer);
    EXPECT_TRUE(WaitForText(sAnswer, "\r\n", 1000)) << ReadFile(sAnswer);
    EXPECT_TRUE(ReadFile((Exe("b") / "media/clip.ts").string()) == sOld);
    EXPECT_EQ(1u, Temporaries(Exe("b") / "media").size()) << Joined(Temporaries(Exe("b") / "media"));

    b = StartAgent("b", nPortB);
    ASSERT_TRUE(WaitForAnswer(nPortB)) << Output(b);
    EXPECT_TRUE(ReadFile((Exe("b") / "media/clip.ts").string()) == sOld);
    EXPECT_EQ("copyfiles - ok\r\n", Command(nPortA, sCopy));
    EXPECT_TRUE(ReadFile((Exe("b") / "media/clip.ts").string()) == sNew);
    EXPECT_TRUE(Temporaries(Exe("b") / "media").empty()) << Joined(Temporaries(Exe("b") / "media"));
}

// A self-update (an upload without a source) that replaces the running program, killed when the
// new program is written whole but not yet in place: the program under its name is the old one and
// starts again, and that start removes the temporary file from the executable's folder before any
// install. A self-update that is not killed puts the new program in place, runnable.
TEST_F(AgentInstallKillProcessTest, KilledSelfUpdateKeepsTheProgramAndTheNextStartClearsTheLeftovers) {
    const std::string sOld = ReadFile(QUENFOLD_EXECUTABLE);
    ASSERT_FALSE(sOld.empty());
    // Bytes after the end of the program's image change the file, not what it runs.
    const std::string sNew = sOld + "\n# the next build\n";
    const std::filesystem::path source = Home("src");
    WriteFileBytes(source / "quenfold", sNew);
    const std::string sArchive = Zip("update.zip", {{"quenfold", source / "quenfold"}});
    const int32_t nPort = FreePort();
    const std::filesystem::path marker = Home("b") / "paused";
    SChild b = StartAgent("b", nPort, PauseAt("flushed", marker.string()));
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(b);
    CommandInBackground(nPort, "<command id=\"upload\"/>", StateFolder() + "/answer.txt", sArchive);
    ASSERT_TRUE(WaitForPath(marker)) << Output(b);
    Kill(b);
    EXPECT_TRUE(ReadFile((Exe("b") / "quenfold").string()) == sOld);
    ASSERT_EQ(1u, Temporaries(Exe("b")).size()) << Joined(Temporaries(Exe("b")));

    b = StartAgent("b", nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(b);
    EXPECT_TRUE(Temporaries(Exe("b")).empty()) << Joined(Temporaries(Exe("b")));

    EXPECT_EQ("upload - ok\r\n", Command(nPort, "<command id=\"upload\"/>", sArchive));
    EXPECT_TRUE(ReadFile((Exe("b") / "quenfold").string()) == sNew);
    struct stat st {};
    ASSERT_EQ(0, ::stat((Exe("b") / "quenfold").c_str(), &st));
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_TRUE(Temporaries(Exe("b")).empty()) << Joined(Temporaries(Exe("b")));
    ASSERT_EQ(0, ::kill(b.nPid, SIGINT));
    ASSERT_NE(kTimedOut, Wait(b)) << Output(b);
    b = StartAgent("b", nPort);  // the new program runs
    EXPECT_TRUE(WaitForAnswer(nPort)) << Output(b);
}

}  // namespace

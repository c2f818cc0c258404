// AgentFullVolumeProcessTest.cpp: the agent on a full state volume (a small tmpfs the test mounts
// for the settings and the backups, and the temporary folder in one test): a program that cannot be
// staged or stored is answered 507 with the reason and not applied, and backups that cannot be
// stored are answered 507 with the reason and leave nothing behind.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "files/FilesRegistration.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/tests/SmallVolume.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"

namespace {

class AgentFullVolumeProcessTest : public ProcessFixture {
protected:
    AgentFullVolumeProcessTest() { RegisterFilesClasses(); }

    std::string Volume() const { return StateFolder() + "/volume"; }
    std::string Settings() const { return Volume() + "/settings/"; }
    std::filesystem::path Backup() const { return std::filesystem::path(Volume()) / "Backup"; }

    SChild StartAgent(int32_t nPort, const std::vector<std::string>& environment = {}) {
        return Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nPort), "--settings=" + Settings()}, environment);
    }
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
    static int32_t Interrupt(const SChild& child) {
        SProcessIdentity identity;
        if (ReadProcessIdentity(child.nPid, identity) < 0) return kTimedOut;
        (void)SignalProcess(identity, 2);  // SIGINT
        return Wait(child, 30000);
    }

    // A program package (a settings store packed as a zip) whose program is named sName; its path.
    std::string MakePackage(const std::string& sName) {
        TRef<IXMLSettingsManager> pStore;
        if (!CreateInstanceById(pStore)) return "";
        const std::u16string sFolder = u"temp://FullVolumePackage-" + std::u16string(sName.begin(), sName.end()) + u"/";
        if (pStore->Open(CWideStringRef(sFolder.c_str()).Get(), false, nullptr, false) < 0) return "";
        TRef<IXMLSettingsNode> pRoot;
        pStore->GetRoot(pRoot.Receive());
        TRef<IOrlimXMLTag> pData;
        if (!pRoot || !CreateInstanceById(pData)) return "";
        (void)pData->SetName(CWideStringRef(u"data").Get());
        const std::u16string sWide(sName.begin(), sName.end());
        (void)pData->AttributeWriter()->SetAttribute(CWideStringRef(u"name").Get(), CWideStringRef(sWide.c_str()).Get());
        if (pRoot->SetDataElement(pData.Get()) < 0) return "";
        TRef<IOrlimDataBuffer> pPackage;
        pStore->SaveToBuffer(pPackage.Receive(), false, nullptr);
        (void)pRoot->Clear();
        if (!pPackage) return "";
        SConstByteSpan span{};
        pPackage->GetConstSpan(&span);
        const std::string sPath = StateFolder() + "/" + sName + ".zip";
        std::ofstream(sPath, std::ios::binary).write(reinterpret_cast<const char*>(span.pData), span.nSize);
        return sPath;
    }
    // Posts the package; the status code, then a blank and the body.
    std::string PostProgram(int32_t nPort, const std::string& sPackage) {
        const std::string sBody = StateFolder() + "/answer-" + std::to_string(m_nUploads++);
        const std::string sCode = Shell("curl -s --max-time 30 -o " + sBody + " -w '%{http_code}' -F program=@" +
                                        sPackage + " " + Url(nPort) + "/hardware/program");
        return sCode + " " + ReadFile(sBody);
    }
    static std::string ProgramText(int32_t nPort) {
        return Shell("curl -s --max-time 10 " + Url(nPort) + "/hardware/programget | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    // Posts sBytes as the field "data" to "/backup?name=..."; the status code.
    std::string PostBackup(int32_t nPort, const std::string& sName, size_t nBytes) {
        const std::string sFile = StateFolder() + "/upload-" + std::to_string(m_nUploads++);
        std::ofstream(sFile, std::ios::binary) << std::string(nBytes, 'b');
        return Shell("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -F data=@" + sFile + " '" + Url(nPort) +
                     "/backup?name=" + sName + "'");
    }
    // The same; the status code, then a blank and the body.
    std::string PostBackupAnswer(int32_t nPort, const std::string& sName, size_t nBytes) {
        const std::string sFile = StateFolder() + "/upload-" + std::to_string(m_nUploads++);
        const std::string sBody = StateFolder() + "/answer-" + std::to_string(m_nUploads++);
        std::ofstream(sFile, std::ios::binary) << std::string(nBytes, 'b');
        const std::string sCode = Shell("curl -s --max-time 30 -o " + sBody + " -w '%{http_code}' -F data=@" + sFile + " '" +
                                        Url(nPort) + "/backup?name=" + sName + "'");
        return sCode + " " + ReadFile(sBody);
    }
    std::vector<std::string> BackupFiles() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(Backup(), error)) names.push_back(entry.path().filename().string());
        return names;
    }
    // Takes every byte the volume has left with a file of its own.
    bool FillVolume() const {
        const int fd = ::open((Volume() + "/filler").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::vector<char> chunk(size_t(1) << 20, 'f');
        for (size_t nPiece : {size_t(1) << 20, size_t(4096), size_t(1)}) {
            while (::write(fd, chunk.data(), nPiece) == ssize_t(nPiece)) {
            }
        }
        ::close(fd);
        return true;
    }

    CKernelScope m_Kernel;
    int32_t m_nUploads = 0;
};

// A program posted while the state volume is full is answered 507 with the reason, is not
// applied, and the program stored and running stays the old one, also after a restart; backups,
// whole or a part, are answered 507 and leave no file. With room again, both are taken.
TEST_F(AgentFullVolumeProcessTest, NothingIsTakenThatCannotBeStored) {
    CSmallVolume volume(Volume(), 16);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    const std::string sFirst = MakePackage("first-node");
    const std::string sSecond = MakePackage("second-node");
    ASSERT_FALSE(sFirst.empty());
    ASSERT_FALSE(sSecond.empty());
    const int32_t nPort = FreePort();
    {
        const SChild a = StartAgent(nPort);
        ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
        ASSERT_EQ("200", PostProgram(nPort, sFirst).substr(0, 3));
        ASSERT_NE(std::string::npos, ProgramText(nPort).find("first-node"));

        ASSERT_TRUE(FillVolume());
        EXPECT_EQ(0, volume.FreeBytes());
        const std::string sAnswer = PostProgram(nPort, sSecond);
        EXPECT_EQ("507", sAnswer.substr(0, 3)) << sAnswer;
        EXPECT_NE(std::string::npos, sAnswer.find("not enough free space")) << sAnswer;
        const std::string sRunning = ProgramText(nPort);
        EXPECT_NE(std::string::npos, sRunning.find("first-node")) << sRunning;
        EXPECT_EQ(std::string::npos, sRunning.find("second-node")) << sRunning;
        EXPECT_NE(std::string::npos, Output(a).find("the uploaded program is not applied")) << Output(a);
        const std::string sOutput = Output(a);
        const size_t nReady = sOutput.find("New program ready in");  // the first program's
        EXPECT_NE(std::string::npos, nReady) << sOutput;
        EXPECT_EQ(std::string::npos, sOutput.find("New program ready in", nReady + 1)) << sOutput;

        EXPECT_EQ("507", PostBackup(nPort, "whole.zip", 65536));
        EXPECT_EQ("507", PostBackup(nPort, "db.0.2.part", 65536));
        // The refusal says why, in its body and in the log.
        const std::string sRefused = PostBackupAnswer(nPort, "why.zip", 65536);
        EXPECT_EQ(0u, sRefused.find("507 The backup is not stored: not enough free space: 65536 bytes would leave less than "))
            << sRefused;
        EXPECT_NE(std::string::npos, sRefused.find("bytes free on the volume of the backup folder")) << sRefused;
        const std::string sPart = PostBackupAnswer(nPort, "db.1.2.part", 65536);
        EXPECT_EQ("507", sPart.substr(0, 3)) << sPart;
        EXPECT_NE(std::string::npos, sPart.find("(a part is held twice until its backup completes)")) << sPart;
        const std::string sLog =
            Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
        EXPECT_NE(std::string::npos, sLog.find("Backup: why.zip from 127.0.0.1:")) << sLog;
        EXPECT_NE(std::string::npos, sLog.find("was not stored: not enough free space: 65536 bytes")) << sLog;
        EXPECT_TRUE(BackupFiles().empty()) << ::testing::PrintToString(BackupFiles());
        EXPECT_EQ(0, Interrupt(a)) << Output(a);
    }
    {
        // The volume still full: the old program loads, and no file stands under a backup's name.
        const SChild a = StartAgent(nPort);
        ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
        const std::string sRunning = ProgramText(nPort);
        EXPECT_NE(std::string::npos, sRunning.find("first-node")) << sRunning;
        EXPECT_EQ(std::string::npos, sRunning.find("second-node")) << sRunning;
        EXPECT_TRUE(BackupFiles().empty()) << ::testing::PrintToString(BackupFiles());
        // The store is read, and its page says from the start that it cannot be saved.
        const std::string sAnalysis = Shell("curl -s --max-time 10 " + Url(nPort) +
                                            "/selfanalize | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
        EXPECT_NE(std::string::npos, sAnalysis.find("the settings store cannot save: cannot write the index in ")) << sAnalysis;

        // With room again both are taken.
        std::filesystem::remove(Volume() + "/filler");
        EXPECT_EQ("200", PostProgram(nPort, sSecond).substr(0, 3));
        EXPECT_NE(std::string::npos, ProgramText(nPort).find("second-node"));
        EXPECT_EQ("200", PostBackup(nPort, "whole.zip", 65536));
        EXPECT_EQ(std::vector<std::string>{"whole.zip"}, BackupFiles());
        // A backup that would cut into the volume's margin (a twentieth of it) is refused.
        EXPECT_EQ("507", PostBackup(nPort, "big.zip", size_t(volume.FreeBytes() - (int64_t(16) << 20) / 40)));
        EXPECT_EQ(std::vector<std::string>{"whole.zip"}, BackupFiles());
        EXPECT_EQ(0, Interrupt(a)) << Output(a);
    }
}

// With the temporary folder on the full volume too, a program is refused at once with 507 and
// the reason (its package cannot even be staged there), never as a package without a program; the
// program stays the old one. With room again it is taken.
TEST_F(AgentFullVolumeProcessTest, AProgramThatCannotBeStagedIsRefusedFor507) {
    CSmallVolume volume(Volume(), 16);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    const std::string sFirst = MakePackage("first-node");
    const std::string sSecond = MakePackage("second-node");
    ASSERT_FALSE(sFirst.empty());
    ASSERT_FALSE(sSecond.empty());
    std::filesystem::create_directories(Volume() + "/tmp");
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort, {"TMPDIR=" + Volume() + "/tmp"});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    ASSERT_EQ("200", PostProgram(nPort, sFirst).substr(0, 3));
    ASSERT_NE(std::string::npos, ProgramText(nPort).find("first-node"));

    ASSERT_TRUE(FillVolume());
    EXPECT_EQ(0, volume.FreeBytes());
    const std::string sAnswer = PostProgram(nPort, sSecond);
    EXPECT_EQ("507", sAnswer.substr(0, 3)) << sAnswer;
    EXPECT_NE(std::string::npos, sAnswer.find("not enough free space in the temporary folder")) << sAnswer;
    EXPECT_EQ(std::string::npos, sAnswer.find("holds no program")) << sAnswer;
    const std::string sRunning = ProgramText(nPort);
    EXPECT_NE(std::string::npos, sRunning.find("first-node")) << sRunning;
    EXPECT_EQ(std::string::npos, sRunning.find("second-node")) << sRunning;
    EXPECT_NE(std::string::npos, Output(a).find("the uploaded program is not applied: it cannot be staged")) << Output(a);

    std::filesystem::remove(Volume() + "/filler");
    EXPECT_EQ("200", PostProgram(nPort, sSecond).substr(0, 3));
    EXPECT_NE(std::string::npos, ProgramText(nPort).find("second-node"));
    EXPECT_EQ(0, Interrupt(a)) << Output(a);
}

}  // namespace

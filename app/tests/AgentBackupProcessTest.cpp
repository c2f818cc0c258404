// AgentBackupProcessTest.cpp: the backup, software and capture pages as a node meets them: an
// agent started as a child process on a free loopback port, driven by curl.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

class AgentBackupProcessTest : public ProcessFixture {
protected:
    std::filesystem::path Exe() const { return std::filesystem::path(StateFolder()) / "a" / "exe"; }
    std::filesystem::path Backup() const { return std::filesystem::path(StateFolder()) / "a" / "Backup"; }

    SChild StartAgent(int32_t nPort) {
        std::filesystem::create_directories(Exe());
        const std::filesystem::path program = Exe() / "quenfold";
        if (!std::filesystem::exists(program)) std::filesystem::copy_file(QUENFOLD_EXECUTABLE, program);
        return Start(program.string(), {"--httpadmin=" + Url(nPort), "--settings=" + StateFolder() + "/a/settings/"});
    }
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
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
    // Posts the file as the field "data" to "/backup" with the query (may be empty); the status code.
    std::string PostBackup(int32_t nPort, const std::string& sQuery, const std::string& sBytes) {
        const std::string sFile = StateFolder() + "/upload-" + std::to_string(m_nUploads++);
        std::ofstream(sFile, std::ios::binary) << sBytes;
        return Shell("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -F " + Quoted("data=@" + sFile) + " " +
                     Quoted(Url(nPort) + "/backup" + sQuery));
    }
    std::vector<std::string> BackupFiles() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(Backup(), error)) names.push_back(entry.path().filename().string());
        return names;
    }
    static std::string Contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int32_t m_nUploads = 0;
};

bool IsStamp(const std::string& s) {
    static const char kShape[] = "0000.00.00_00-00-00";
    if (s.size() != 19) return false;
    for (size_t i = 0; i < 19; ++i) {
        if (kShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) return false;
    }
    return true;
}

// Three parts posted more than a second apart: every part keeps the first part's prefix, so they
// join into one file, "<stamp>_db", and the parts are gone.
TEST_F(AgentBackupProcessTest, PartsPostedSecondsApartJoinUnderOnePrefix) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::string kParts[] = {std::string(1000, 'a'), std::string(1000, 'b'), "tail"};
    for (int i = 0; i < 3; ++i) {
        // The prefix is a date-time to the second: the parts arrive in different seconds.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_EQ("200", PostBackup(nPort, "?name=db." + std::to_string(i) + ".3.part", kParts[i]));
    }
    const std::vector<std::string> files = BackupFiles();
    ASSERT_EQ(1u, files.size()) << ::testing::PrintToString(files);
    EXPECT_TRUE(IsStamp(files[0].substr(0, 19))) << files[0];
    EXPECT_EQ("_db", files[0].substr(19)) << files[0];
    EXPECT_EQ(kParts[0] + kParts[1] + kParts[2], Contents(Backup() / files[0]));
    EXPECT_TRUE(WaitForLog(nPort, "Backup: came: db.2.3.part data from 127.0.0.1:"));
    // A whole file keeps its name.
    EXPECT_EQ("200", PostBackup(nPort, "?name=settings.zip", "whole"));
    EXPECT_EQ("whole", Contents(Backup() / "settings.zip"));
}

TEST_F(AgentBackupProcessTest, NoNameStoresNothingAndEscapingNamesAreRefused) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    EXPECT_EQ("400", PostBackup(nPort, "", "no name"));  // nothing was stored
    EXPECT_TRUE(WaitForLog(nPort, "Backup: shit came from 127.0.0.1:"));
    EXPECT_TRUE(WaitForLog(nPort, "Backup: came: ? data from 127.0.0.1:"));
    EXPECT_TRUE(BackupFiles().empty()) << ::testing::PrintToString(BackupFiles());

    struct SCase {
        const char* szQuery;
        const char* szOutside;  // where the name pointed, from the backup folder
    };
    const SCase kCases[] = {
        {"?name=../x", "../x"},
        {"?name=..%2F..%2Fy", "../../y"},
        {"?name=sub%5Cz", "sub\\z"},
        {"?name=..", ".."},
        {"?name=.", "."},  // the folder itself
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szQuery);
        EXPECT_EQ("400", PostBackup(nPort, c.szQuery, "escape"));
        std::error_code error;
        EXPECT_FALSE(std::filesystem::is_regular_file(Backup() / c.szOutside, error));
    }
    EXPECT_TRUE(WaitForLog(nPort, "Backup: refused name ../x from 127.0.0.1:"));
    EXPECT_TRUE(BackupFiles().empty()) << ::testing::PrintToString(BackupFiles());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(StateFolder()) / "a" / "x"));
}

// "/dshow/captures" answers the empty element on a machine without video capture devices, and
// the admin index lists both pages.
TEST_F(AgentBackupProcessTest, CapturesPageAnswersTheDevicesElement) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::string sCaptures = Shell("curl -s --max-time 10 -D - " + Url(nPort) + "/dshow/captures");
    EXPECT_NE(std::string::npos, sCaptures.find("text/xml")) << sCaptures;
    EXPECT_NE(std::string::npos, sCaptures.find("<dshowcaptures")) << sCaptures;
    std::error_code error;
    bool bVideoNodes = false;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        bVideoNodes = bVideoNodes || entry.path().filename().string().rfind("video", 0) == 0;
    }
    if (!bVideoNodes) {
        EXPECT_EQ(std::string::npos, sCaptures.find("capturer")) << sCaptures;
    }
    const std::string sIndex =
        Shell("curl -s --max-time 10 " + Url(nPort) + "/listeners | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    EXPECT_NE(std::string::npos, sIndex.find("/software")) << sIndex;
    EXPECT_NE(std::string::npos, sIndex.find("/dshow/captures")) << sIndex;
}

// A service installed through the service manager's stand-in, running one of the platform's
// products beside the agent, is listed by "/software".
TEST_F(AgentBackupProcessTest, SoftwareListsAnInstalledService) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::filesystem::path product = Exe() / "OrlimRecorderLin64.exe";
    std::ofstream(product) << "#!/bin/sh\nexec sleep 60\n";
    std::filesystem::permissions(product, std::filesystem::perms::owner_all);
    const std::string sInstall = Shell("curl -s --max-time 30 --form-string " +
                                       Quoted("command=<commands><command id=\"service:install\" name=\"QfRec\">\"" +
                                              product.string() + "\" --run</command></commands>") +
                                       " " + Url(nPort) + "/hardware/command");
    ASSERT_EQ("service:install QfRec - ok\r\n", sInstall);
    const std::string sSoftware = Shell("curl -s --max-time 10 -D - " + Url(nPort) + "/software");
    EXPECT_NE(std::string::npos, sSoftware.find("text/xml")) << sSoftware;
    EXPECT_NE(std::string::npos, sSoftware.find("<services")) << sSoftware;
    EXPECT_NE(std::string::npos, sSoftware.find("name=\"QfRec\"")) << sSoftware;
    (void)Shell("curl -s --max-time 30 --form-string " +
                Quoted("command=<commands><command id=\"service:uninstall\" name=\"QfRec\"/></commands>") + " " +
                Url(nPort) + "/hardware/command");
}

// "/software" lists the services that run one of the platform's products beside the agent, with
// their load and memory; its peak is the most the process held resident (VmHWM), not the peak of
// its address space (here 1 GiB mapped and never touched). A service that runs another program, a
// product of that name in another folder, or the agent's own executable (another agent beside it:
// not one of the products the agent drives, and never among the services "all" stops), is not
// listed.
TEST_F(AgentBackupProcessTest, SoftwareShowsTheResidentPeakOfThePlatformsServicesOnly) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::filesystem::path up = std::filesystem::path(StateFolder()) / "streamer-up";
    // 48 MiB touched, 1 GiB mapped and never touched, then the service waits to be stopped.
    const std::string sPython =
        "import mmap, time; held = b'\\x01' * (48 << 20); reserved = mmap.mmap(-1, 1 << 30); "
        "open('" + up.string() + "', 'w').write('up'); time.sleep(300)";
    const std::filesystem::path product = Exe() / "OrlimStreamerLin64.exe";
    std::ofstream(product) << "#!/bin/sh\nexec python3 -c \"" << sPython << "\"\n";
    std::filesystem::permissions(product, std::filesystem::perms::owner_all);
    const std::filesystem::path other = Exe() / "other-tool";
    std::ofstream(other) << "#!/bin/sh\nexec sleep 300\n";
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    const std::filesystem::path elsewhere = std::filesystem::path(StateFolder()) / "elsewhere" / "OrlimStreamerLin64.exe";
    std::filesystem::create_directories(elsewhere.parent_path());
    std::filesystem::copy_file(other, elsewhere);
    auto command = [&](const std::string& sCommand) {
        return Shell("curl -s --max-time 60 --form-string " + Quoted("command=<commands>" + sCommand + "</commands>") +
                     " " + Url(nPort) + "/hardware/command");
    };
    const std::vector<std::pair<std::string, std::filesystem::path>> services = {
        {"QfStream", product}, {"QfOther", other}, {"QfElsewhere", elsewhere}};
    for (const auto& [sName, path] : services) {
        EXPECT_EQ("service:install " + sName + " - ok\r\n",
                  command("<command id=\"service:install\" name=\"" + sName + "\">\"" + path.string() + "\" --run</command>"));
        EXPECT_EQ("service:start " + sName + " - ok\r\n", command("<command id=\"service:start\" name=\"" + sName + "\"/>"));
    }
    // Another agent from the agent's own executable, installed only (it would listen on that port).
    EXPECT_EQ("service:install QfSelf - ok\r\n",
              command("<command id=\"service:install\" name=\"QfSelf\">\"" + (Exe() / "quenfold").string() +
                      "\" --httpadmin=" + Url(FreePort()) + " --settings=" + StateFolder() + "/self/</command>"));
    bool bUp = false;
    for (int32_t nWaited = 0; nWaited < 30000 && !(bUp = std::filesystem::exists(up)); nWaited += 100) SleepMs(100);
    EXPECT_TRUE(bUp) << "the streamer's service did not start";
    const std::string sSoftware = Shell("curl -s --max-time 10 " + Url(nPort) + "/software");
    // "all" reaches the listed service only: the others are still there to be removed by name.
    EXPECT_EQ("service:stop all - ok\r\nservice:uninstall all - ok\r\n",
              command("<command id=\"service:stop\" name=\"all\"/><command id=\"service:uninstall\" name=\"all\"/>"));
    for (const auto& [sName, path] : services) {
        (void)command("<command id=\"service:stop\" name=\"" + sName + "\"/>");
        EXPECT_EQ("service:uninstall " + sName + (sName == "QfStream" ? " - fail\r\n" : " - ok\r\n"),
                  command("<command id=\"service:uninstall\" name=\"" + sName + "\"/>"));
    }
    EXPECT_EQ("service:uninstall QfSelf - ok\r\n", command("<command id=\"service:uninstall\" name=\"QfSelf\"/>"));
    EXPECT_EQ(std::string::npos, sSoftware.find("QfOther")) << sSoftware;
    EXPECT_EQ(std::string::npos, sSoftware.find("QfElsewhere")) << sSoftware;
    EXPECT_EQ(std::string::npos, sSoftware.find("QfSelf")) << sSoftware;
    const size_t nRow = sSoftware.find("name=\"QfStream\"");
    ASSERT_NE(std::string::npos, nRow) << sSoftware;
    EXPECT_NE(std::string::npos, sSoftware.rfind("run=\"true\"", nRow)) << sSoftware;
    auto attribute = [&](const std::string& sAttribute) -> int64_t {
        const size_t nAt = sSoftware.find(sAttribute + "=\"", nRow);
        if (nAt == std::string::npos) return -1;
        return std::atoll(sSoftware.c_str() + nAt + sAttribute.size() + 2);
    };
    const int64_t nUsed = attribute("usedMb"), nPeak = attribute("peakMb");
    std::printf("the streamer's service: usedMb %lld, peakMb %lld\n", (long long)nUsed, (long long)nPeak);
    EXPECT_GE(nUsed, 48) << sSoftware;
    EXPECT_GE(nPeak, nUsed) << sSoftware;
    EXPECT_LT(nPeak, 512) << "a peak of address space, not of memory held: " << sSoftware;
}

}  // namespace

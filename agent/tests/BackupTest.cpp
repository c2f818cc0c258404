// BackupTest.cpp: the installation record and the thinning of the backup folder.
#include <chrono>
#include <fstream>

#include "agent/AgentText.h"
#include "agent/tests/ApplicationFixture.h"
#include "files/IXMLSettingsNode.h"
#include "kernel/ISystemDateTime.h"
#include "platform/FileSystemCalls.h"

namespace apptest {
namespace {

constexpr int64_t kDayMs = 86400000;

struct SThinCase {
    const char* szWhat;
    int64_t nDay;
    bool bDeleted;
};

// Today is day 20000: B = today - day - 14, m = 2^floor(log2 B) up to 32.
const SThinCase kThinCases[] = {
    {"B = 0: the last two weeks stay", 19986, false},
    {"B = 1 stays", 19985, false},
    {"B = 2, m = 2, even day stays", 19984, false},
    {"B = 3, m = 2, odd day goes", 19983, true},
    {"B = 7, m = 4, day 19979 goes", 19979, true},
    {"B = 8, m = 8, day 19976 = 2497 x 8 stays", 19978 - 2, false},
    {"B = 186, m = 32, 19800 mod 32 = 24 goes", 19800, true},
    {"B = 178, m = 32, 19808 = 619 x 32 stays", 19808, false},
    {"a file from the future stays", 20005, false},
};

TEST(BackupThinningTest, RuleForDay20000) {
    for (const SThinCase& c : kThinCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.bDeleted, IsBackupThinnedOut(20000, c.nDay));
    }
}

TEST(BackupThinningTest, BackupFolderSitsBesideTheSettings) {
    EXPECT_EQ(u"/var/lib/quenfold/Backup/", BackupFolderBeside(u"/var/lib/quenfold/agent/"));
    EXPECT_EQ(u"temp://Backup/", BackupFolderBeside(u"temp://Settings/"));
    EXPECT_EQ(u"", BackupFolderBeside(u""));
}

void WriteFileOfDay(const std::filesystem::path& path, int64_t nDay) {
    std::ofstream(path) << "backup";
    const auto tSystem = std::chrono::system_clock::time_point(std::chrono::milliseconds(nDay * kDayMs + kDayMs / 2));
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(tSystem));
}

// The folder is thinned by the files' days; the files' own creation is now, so the older
// modification time decides.
TEST_F(ApplicationTest, ThinningDeletesWhatTheRuleGivesUp) {
    const std::filesystem::path folder = m_Folder / "Backup";
    std::filesystem::create_directories(folder / "sub");
    for (const SThinCase& c : kThinCases) WriteFileOfDay(folder / ("day" + std::to_string(c.nDay)), c.nDay);
    int32_t nExpected = 0;
    for (const SThinCase& c : kThinCases) nExpected += c.bDeleted ? 1 : 0;
    EXPECT_EQ(nExpected, App()->ThinBackups(Widen(folder.string()) + u"/", 20000));
    for (const SThinCase& c : kThinCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(!c.bDeleted, std::filesystem::exists(folder / ("day" + std::to_string(c.nDay))));
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "sub"));  // folders are never thinned
}

int64_t Today() {
    TRef<ISystemDateTime> p;
    EXPECT_TRUE(CreateInstanceById(p));
    return p ? p->GetUnixTimeMs(nullptr) / kDayMs : 0;
}

// Start-up thins the backup folder beside the settings unless the program keeps backups.
TEST_F(ApplicationTest, KeepBackupsKeepsEveryFile) {
    struct SCase {
        const char* szWhat;
        const char* szProgram;
        bool bKept;
    };
    const SCase kCases[] = {
        {"keepBackups true", "<data><backup keepBackups=\"true\"/></data>", true},
        {"keepBackups TRUE is not true", "<data><backup keepBackups=\"TRUE\"/></data>", false},
        {"no backup element", "<data/>", false},
    };
    // 40 days back (B = 26, m = 16) on a day that is not a multiple of 16.
    int64_t nDay = Today() - 40;
    while (nDay % 16 == 0) --nDay;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::error_code error;
        std::filesystem::remove_all(m_Folder / "s", error);
        std::filesystem::create_directories(m_Folder / "Backup");
        const std::filesystem::path file = m_Folder / "Backup" / "old.zip";
        WriteFileOfDay(file, nDay);
        const std::string program = Folder() + "/program.xml";
        std::ofstream(program) << c.szProgram;
        TRef<IApplication> pApplication;
        ASSERT_TRUE(CreateInstanceById(pApplication, 1));
        CQuenfold* pApp = static_cast<CQuenfold*>(pApplication.Get());
        TRef<IWinCommandLine> pCommandLine =
            CommandLine(u"--settings=" + Widen(Folder()) + u"/s/ --program=" + Widen(program));
        (void)pApp->ParseOptions(pCommandLine.Get());
        EXPECT_EQ(XRES_OK, pApp->LoadSettings(pCommandLine.Get()));
        EXPECT_EQ(c.bKept, pApp->KeepsBackups());
        EXPECT_EQ(Widen(Folder()) + u"/Backup/", std::u16string(pApp->BackupFolder().Chars()));
        EXPECT_EQ(c.bKept, std::filesystem::exists(file));
    }
}

// The version is recorded in the settings root at the first start.
TEST_F(ApplicationTest, VersionIsRecordedInTheSettingsRoot) {
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--settings=" + Widen(Folder()) + u"/s/");
    (void)App()->ParseOptions(pCommandLine.Get());
    ASSERT_EQ(XRES_OK, App()->LoadSettings(pCommandLine.Get()));
    m_pApp.Reset();
    std::ifstream in(m_Folder / "s" / "index.xml");
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text;  // the index is UTF-16: its ASCII letters are every other byte
    for (char c : bytes.str()) {
        if (c != 0) text += c;
    }
    EXPECT_NE(std::string::npos, text.find("version=\"3.1.1655\"")) << text;
}

// The settings at the first start: the store's Open writes the empty root, the start-up's save
// the root with its children Cache, XMLLog and Program, and the installation record the root
// again; each save syncs each file it writes once and each folder once (the files' contents
// together, then the names). A second start finds everything in place and writes nothing.
TEST_F(ApplicationTest, SettingsSavesAtStartSyncEachFileOnce) {
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--settings=" + Widen(Folder()) + u"/s/");
    (void)App()->ParseOptions(pCommandLine.Get());
    const uint64_t nBefore = CFileSystemCalls::SyncCount();
    ASSERT_EQ(XRES_OK, App()->LoadSettings(pCommandLine.Get()));
    // Open: 1 file + 1 folder; the start-up save: 4 files + 4 folders; the record: 1 + 1. The
    // XML log may save its first event meanwhile (its index and folder).
    const uint64_t nFirst = CFileSystemCalls::SyncCount() - nBefore;
    EXPECT_GE(nFirst, 12u);
    EXPECT_LE(nFirst, 12u + 2u);
    m_pApp.Reset();

    TRef<IApplication> pApplication;
    ASSERT_TRUE(CreateInstanceById(pApplication, 1));
    m_pApp = pApplication;
    (void)App()->ParseOptions(pCommandLine.Get());
    const uint64_t nAgain = CFileSystemCalls::SyncCount();
    ASSERT_EQ(XRES_OK, App()->LoadSettings(pCommandLine.Get()));
    EXPECT_EQ(0u, CFileSystemCalls::SyncCount() - nAgain);
}

}  // namespace
}  // namespace apptest

// BackupPageTest.cpp: the rules of the backup page (names, part prefixes, the free space the
// deleting keeps, which files it takes) and the deleting itself on a small disk of its own.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "agent/BackupRules.h"
#include "agent/tests/ApplicationFixture.h"
#include "core/IOrlimDataBuffer.h"

namespace apptest {
namespace {

struct SPartNameCase {
    const char* szWhat;
    const char16_t* szName;
    bool bParsed;
    const char16_t* szBase;
    int64_t nIndex, nCount;
};

const SPartNameCase kPartNameCases[] = {
    {"plain", u"db.1.3.part", true, u"db", 1, 3},
    {"dots in the base survive", u"backup.zip.2.5.part", true, u"backup.zip", 2, 5},
    {"count 0", u"db.0.0.part", false, u"", 0, 0},
    {"three pieces", u"db.3.part", false, u"", 0, 0},
    {"case-sensitive ending", u"db.0.3.PART", false, u"", 0, 0},
    {"index not decimal", u"db.x.3.part", false, u"", 0, 0},
    {"empty count", u"db.1..part", false, u"", 0, 0},
    {"empty base", u".1.3.part", true, u"", 1, 3},
};

TEST(BackupRulesTest, PartNames) {
    for (const SPartNameCase& c : kPartNameCases) {
        SCOPED_TRACE(c.szWhat);
        SBackupPartName part;
        ASSERT_EQ(c.bParsed, ParseBackupPartName(c.szName, part));
        if (!c.bParsed) continue;
        EXPECT_EQ(std::u16string(c.szBase), part.sBase);
        EXPECT_EQ(c.nIndex, part.nIndex);
        EXPECT_EQ(c.nCount, part.nCount);
    }
}

TEST(BackupRulesTest, NamesThatStayInTheFolder) {
    struct SCase {
        const char16_t* szName;
        bool bSafe;
    };
    const SCase kCases[] = {
        {u"db.0.3.part", true}, {u"node1 backup.zip", true}, {u"", false},        {u"../x", false},
        {u"..", false},         {u"a/b", false},              {u"a\\b", false},   {u"x..y", false},
        {u"a\nb", false},       {u"c:x", true},               {u".", false},      {u".x", true},
        {u"x.", true},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(std::string(c.szName, c.szName + std::char_traits<char16_t>::length(c.szName)));
        EXPECT_EQ(c.bSafe, IsSafeBackupName(c.szName));
    }
    // The stored "<stamp>_<name>" must fit a 255-byte file name: 235 ASCII units do, 236 do not,
    // and a name of three-byte characters counts its UTF-8 bytes.
    EXPECT_TRUE(IsSafeBackupName(std::u16string(235, u'a')));
    EXPECT_FALSE(IsSafeBackupName(std::u16string(236, u'a')));
    EXPECT_TRUE(IsSafeBackupName(std::u16string(78, u'\u65e5')));   // 234 bytes
    EXPECT_FALSE(IsSafeBackupName(std::u16string(79, u'\u65e5')));  // 237 bytes
}

// The older backups are deleted while the free space is below the smaller of 50 GiB and a tenth
// of the disk: a small disk keeps its older backups unless it is really short of space.
TEST(BackupRulesTest, FreeSpaceFloorForDiskSizes) {
    struct SCase {
        const char* szWhat;
        int64_t nTotal, nFloor;
    };
    constexpr int64_t kGiB = 1073741824;
    const SCase kCases[] = {
        {"size unknown: nothing is deleted", -1, 0},
        {"empty disk", 0, 0},
        {"20 MiB tmpfs", 20 * 1048576, 2097152},
        {"32 GiB card", 32 * kGiB, 32 * kGiB / 10},
        {"100 GiB VM disk", 100 * kGiB, 10 * kGiB},
        {"500 GiB: exactly 50 GiB", 500 * kGiB, 50 * kGiB},
        {"4 TiB: never more than 50 GiB", 4096 * kGiB, 53687091200},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nFloor, BackupFreeSpaceFloor(c.nTotal));
    }
}

// Which set a part joins, among the file names of the folder.
TEST(BackupRulesTest, PartsJoinTheNewestSetOfTheirBackup) {
    const std::u16string kNow = u"2026.12.13_09-00-05";
    struct SCase {
        const char* szWhat;
        std::vector<std::u16string> folder;
        const char16_t* szPart;
        bool bSameBytes;
        const char16_t* szStamp;
    };
    const SCase kCases[] = {
        {"first part: a new set", {}, u"db.0.3.part", false, u"2026.12.13_09-00-05"},
        {"second part joins the first",
         {u"2026.12.13_09-00-01_db.0.3.part"}, u"db.1.3.part", false, u"2026.12.13_09-00-01"},
        {"the growing file and other backups do not count",
         {u"2026.12.13_09-00-01_db.part", u"2026.12.13_09-00-02_web.0.3.part", u"2026.12.13_09-00-03_db.0.2.part",
          u"2026.12.13_09-00-04_db"},
         u"db.1.3.part", false, u"2026.12.13_09-00-05"},
        {"the newest set of two",
         {u"2026.12.12_08-00-00_db.0.3.part", u"2026.12.13_09-00-01_db.0.3.part"}, u"db.1.3.part", false,
         u"2026.12.13_09-00-01"},
        {"the part again, same bytes: a repeated post keeps its set",
         {u"2026.12.13_09-00-01_db.0.3.part"}, u"db.0.3.part", true, u"2026.12.13_09-00-01"},
        {"the part again, other bytes: a new backup under the old name",
         {u"2026.12.13_09-00-01_db.0.3.part"}, u"db.0.3.part", false, u"2026.12.13_09-00-05"},
        {"names without a stamp are no set", {u"db.0.3.part", u"2026.12.13-db.0.3.part"}, u"db.1.3.part", false,
         u"2026.12.13_09-00-05"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        SBackupPartName part;
        ASSERT_TRUE(ParseBackupPartName(c.szPart, part));
        EXPECT_EQ(std::u16string(c.szStamp),
                  ChooseBackupStamp(c.folder, part, kNow, [&](const std::u16string&) { return c.bSameBytes; }));
    }
}

TRef<IOrlimDataBuffer> Bytes(const std::string& s) {
    TRef<IOrlimDataBuffer> p;
    if (CreateInstanceById(p)) (void)p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())});
    return p;
}

std::string Contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The agent's backup folder on a 20 MiB tmpfs of its own: the oldest finished backups go until the
// new one has room and, after it completed, until 2 MiB (a tenth) are free again, and no more,
// however recently they were written; the parts of another backup still arriving and backups
// posted whole (no stamp) stay. A backup that would not fit even if all of that went deletes nothing.
class BackupDiskTest : public ApplicationTest {
protected:
    void TearDown() override {
        if (m_bMounted) (void)std::system(("umount -l '" + m_Mount.string() + "'").c_str());
        ApplicationTest::TearDown();
    }
    bool m_bMounted = false;
    std::filesystem::path m_Mount;
};

// Which files the deleting takes: the stamped (joined) backups, oldest stamp first, whenever they
// were written; never the one just completed, the files of backups still arriving, or files
// without a stamp.
TEST(BackupRulesTest, DeletingTakesFinishedStampedBackupsOldestFirst) {
    const std::vector<SBackupFile> files = {
        {u"2026.01.03_00-00-00_c.zip", 30},
        {u"2026.01.01_00-00-00_a.zip", 10},
        {u"2026.01.02_00-00-00_b.zip", 20},
        {u"2026.01.01_00-00-00_kept.zip", 1000},
        // A backup still arriving: its parts and its growing file, however old their stamp.
        {u"2025.12.01_00-00-00_db.0.3.part", 100},
        {u"2025.12.01_00-00-00_db.2.3.part", 200},
        {u"2025.12.01_00-00-00_db.part", 100},
        // A name with ".part" that never joins: the part store deletes it after a day itself.
        {u"2025.12.01_00-00-00_x.part", 400},
        // Completed a moment ago (its first part came long before), or of a size not known: taken too.
        {u"2025.11.01_00-00-00_fresh.zip", 5},
        {u"2025.11.01_00-00-00_unknown.zip", 0},
        // Without a stamp: never a backup of this deleting.
        {u"plain.zip", 10000},
        {u"2026.01.01-00-00-00_x.zip", 10000},
        {u"2026.01.01_00-00-00_", 10000},
    };
    const std::vector<std::u16string> expected = {u"2025.11.01_00-00-00_fresh.zip", u"2025.11.01_00-00-00_unknown.zip",
                                                  u"2026.01.01_00-00-00_a.zip", u"2026.01.02_00-00-00_b.zip",
                                                  u"2026.01.03_00-00-00_c.zip"};
    EXPECT_EQ(expected, BackupsToDelete(files, u"2026.01.01_00-00-00_kept.zip"));
    // Making room may take every stamped backup (the one just completed is not one yet) and the
    // part store may drop every incomplete one: at most this much comes free.
    EXPECT_EQ(5 + 0 + 10 + 20 + 30 + 1000 + 100 + 200 + 100 + 400, BackupBytesToGiveUp(files));
    EXPECT_EQ(0, BackupBytesToGiveUp({{u"plain.zip", 10000}}));
    EXPECT_TRUE(IsBackupPartFile(u"db.part"));
    EXPECT_FALSE(IsBackupPartFile(u"db.part.zip"));
    EXPECT_FALSE(IsBackupPartFile(u"part"));
}

TEST_F(BackupDiskTest, OlderBackupsGoOnlyWhileTheDiskIsShort) {
    m_Mount = m_Folder / "Backup";
    std::filesystem::create_directories(m_Mount);
    if (::geteuid() != 0 ||
        std::system(("mount -t tmpfs -o size=20m tmpfs '" + m_Mount.string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root (or a system that allows it): the deleting on a small disk is not tested";
    }
    m_bMounted = true;
    constexpr size_t kMiB = 1048576;
    const auto tOld = std::filesystem::file_time_type::clock::now() - std::chrono::hours(72);
    auto write = [&](const std::string& sName, const std::string& bytes, bool bOld) {
        std::ofstream(m_Mount / sName, std::ios::binary) << bytes;
        if (bOld) std::filesystem::last_write_time(m_Mount / sName, tOld);
    };
    // Another backup still arriving, under the oldest stamp of all: parts 0 and 2 of 3 are there,
    // part 0 already appended to the growing file.
    const std::string sOther0(2 * kMiB, '0'), sOther1(kMiB / 2, '1'), sOther2(kMiB, '2');
    write("2019.12.31_00-00-00_other.zip.0.3.part", sOther0, true);
    write("2019.12.31_00-00-00_other.zip.2.3.part", sOther2, true);
    write("2019.12.31_00-00-00_other.zip.part", sOther0, true);
    // A backup completed within the last day, its stamp the oldest of the finished ones: it goes first.
    write("2019.12.31_12-00-00_fresh.zip", std::string(kMiB, 'y'), false);
    write("2020.01.01_00-00-00_old1.zip", std::string(4 * kMiB, 'o'), true);
    write("2020.01.02_00-00-00_old2.zip", std::string(4 * kMiB, 'o'), true);
    write("2020.01.03_00-00-00_old3.zip", std::string(4 * kMiB, 'o'), true);
    write("unstamped.bin", std::string(100, 'u'), true);

    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--settings=" + Widen(Folder()) + u"/s/");
    (void)App()->ParseOptions(pCommandLine.Get());
    ASSERT_EQ(XRES_OK, App()->LoadSettings(pCommandLine.Get()));
    ASSERT_EQ(Widen(Folder()) + u"/Backup/", std::u16string(App()->BackupFolder().Chars()));

    // Two parts of 512 KiB (each held twice until the backup completes, and 1 MiB, a twentieth, is
    // kept free): room is made for them, and once joined less than the 2 MiB floor is free.
    const std::string sHalf(kMiB / 2, 'n');
    std::u16string reason = u"not cleared";
    EXPECT_EQ(XRES_OK, App()->StoreBackup(u"new.zip.0.2.part", Bytes(sHalf).Get(), &reason));
    EXPECT_EQ(u"", reason);
    EXPECT_EQ(XRES_OK, App()->StoreBackup(u"new.zip.1.2.part", Bytes(sHalf).Get()));

    // The two oldest finished backups went, the one completed within the day among them, and that was enough.
    EXPECT_FALSE(std::filesystem::exists(m_Mount / "2019.12.31_12-00-00_fresh.zip"));
    EXPECT_FALSE(std::filesystem::exists(m_Mount / "2020.01.01_00-00-00_old1.zip"));
    EXPECT_TRUE(std::filesystem::exists(m_Mount / "2020.01.02_00-00-00_old2.zip"));
    EXPECT_TRUE(std::filesystem::exists(m_Mount / "2020.01.03_00-00-00_old3.zip"));
    EXPECT_TRUE(std::filesystem::exists(m_Mount / "unstamped.bin"));
    EXPECT_TRUE(std::filesystem::exists(m_Mount / "2019.12.31_00-00-00_other.zip.0.3.part"));
    EXPECT_TRUE(std::filesystem::exists(m_Mount / "2019.12.31_00-00-00_other.zip.2.3.part"));
    EXPECT_TRUE(std::filesystem::exists(m_Mount / "2019.12.31_00-00-00_other.zip.part"));
    std::vector<std::string> joined;
    for (const auto& entry : std::filesystem::directory_iterator(m_Mount)) {
        const std::string sName = entry.path().filename().string();
        if (sName.find("new.zip") != std::string::npos) {
            EXPECT_EQ(std::string::npos, sName.find(".part")) << sName;
        }
        if (sName.size() > 20 && sName.substr(19) == "_new.zip") joined.push_back(sName);
    }
    ASSERT_EQ(1u, joined.size());
    EXPECT_EQ(sHalf + sHalf, Contents(m_Mount / joined[0]));

    // A part of 12 MiB would need 24 MiB: more than all the folder could give up. It is refused
    // with its reason, and nothing was deleted for it.
    const auto before = std::distance(std::filesystem::directory_iterator(m_Mount), std::filesystem::directory_iterator());
    EXPECT_EQ(XRES_TOOLARGE, App()->StoreBackup(u"huge.zip.0.2.part", Bytes(std::string(12 * kMiB, 'h')).Get(), &reason));
    EXPECT_NE(std::u16string::npos, reason.find(u"not enough free space")) << std::string(reason.begin(), reason.end());
    EXPECT_EQ(before, std::distance(std::filesystem::directory_iterator(m_Mount), std::filesystem::directory_iterator()));
    EXPECT_TRUE(std::filesystem::exists(m_Mount / "2020.01.02_00-00-00_old2.zip"));
    EXPECT_TRUE(std::filesystem::exists(m_Mount / "2020.01.03_00-00-00_old3.zip"));

    // The other backup's missing part completes it, whole.
    EXPECT_EQ(XRES_OK, App()->StoreBackup(u"other.zip.1.3.part", Bytes(sOther1).Get()));
    EXPECT_EQ(sOther0 + sOther1 + sOther2, Contents(m_Mount / "2019.12.31_00-00-00_other.zip"));
    EXPECT_FALSE(std::filesystem::exists(m_Mount / "2019.12.31_00-00-00_other.zip.part"));
}

// Before the settings are loaded there is no backup folder to store into.
TEST_F(ApplicationTest, StoreBackupWithoutAFolderFails) {
    EXPECT_EQ(XRES_FAIL, App()->StoreBackup(u"db.zip", Bytes("x").Get()));
}

}  // namespace
}  // namespace apptest

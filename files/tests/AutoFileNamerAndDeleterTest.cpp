// AutoFileNamerAndDeleterTest.cpp: stamps, name templates and the deleters by age and free space.
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/IWideString.h"
#include "files/AutoFileNamerAndDeleter.h"
#include "files/IAutoFileNamerAndDeleter.h"
#include "files/tests/FilesFixture.h"
#include "kernel/ISystemDateTime.h"

namespace {

constexpr int64_t kDay100ns = int64_t(24) * 3600 * 10000000;

// Sets TZ for the test's life and restores it, so local time is known.
class CZone {
public:
    explicit CZone(const char* szZone) {
        const char* p = std::getenv("TZ");
        m_bHad = p != nullptr;
        if (p) m_sOld = p;
        ::setenv("TZ", szZone, 1);
        ::tzset();
    }
    ~CZone() {
        if (m_bHad) {
            ::setenv("TZ", m_sOld.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool m_bHad = false;
    std::string m_sOld;
};

class AutoFileNamerTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pNamer));
        ASSERT_TRUE(CreateInstanceById(m_pDateTime));
    }
    void TearDown() override {
        m_pNamer = nullptr;
        m_pDateTime = nullptr;
        FilesTest::TearDown();
    }
    int64_t UnixMs(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s, int32_t ms = 0) {
        DateTimeRecord tm;
        tm.nYear = y;
        tm.nMonth = mo;
        tm.nDay = d;
        tm.nHour = h;
        tm.nMinute = mi;
        tm.nSecond = s;
        tm.nMilliseconds = ms;
        return m_pDateTime->GetUnixTimeMs(&tm);
    }
    std::string Name(const char* szTemplate, int64_t nTime) {
        CWideStringRef s;
        m_pNamer->MakeName(s.Receive(), W(szTemplate).Get(), nTime);
        return Narrow(s);
    }
    // Sets the file's last-write time nAgeSeconds into the past.
    void Age(const std::string& sPath, int64_t nAgeSeconds) {
        std::filesystem::last_write_time(
            sPath, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(nAgeSeconds));
    }
    CAutoFileNamerAndDeleter* Impl() { return static_cast<CAutoFileNamerAndDeleter*>(m_pNamer.Get()); }

    TRef<IAutoFileNamerAndDeleter> m_pNamer;
    TRef<ISystemDateTime> m_pDateTime;
};

TEST_F(AutoFileNamerTest, SanitizeMapsUnsafeCharacters) {
    CWideStringRef s;
    m_pNamer->SanitizeName(s.Receive(), W("a:b [c]/d\\e").Get());
    EXPECT_EQ("a-b_(c)-d-e", Narrow(s));
    m_pNamer->SanitizeName(s.Receive(), nullptr);
    EXPECT_FALSE(s);
}

TEST_F(AutoFileNamerTest, MakeNameUsesLocalTimeAndUtcStamps) {
    CZone zone("EET-2");  // two hours east of UTC, no daylight saving
    const int64_t t = UnixMs(2026, 3, 4, 5, 6, 7, 89);
    EXPECT_EQ("rec_2026-03-04_070607.avi", Name("rec_[y]-[m]-[d]_[h][mi][s].avi", t));
    EXPECT_EQ("rec_2026.03.04_05-06-07.avi", Name("rec_[auto2].avi", t));
    EXPECT_EQ("Wed,_04_Mar_2026_05-06-07", Name("[auto]", t));
    EXPECT_EQ("Wed Mar 3 089", Name("[dows] [month] [dow] [ms]", t));
    EXPECT_EQ(std::to_string(t) + "|" + std::to_string(t), Name("[t64]|[t64]", t));
    EXPECT_EQ("", Name("", t));
    CWideStringRef s;
    m_pNamer->MakeName(s.Receive(), nullptr, t);
    ASSERT_TRUE(s);
    EXPECT_EQ(0, s.Length());
}

TEST_F(AutoFileNamerTest, ReplaceStampEverywhereOrNowhere) {
    const int64_t t = UnixMs(2026, 3, 4, 5, 6, 7);
    CWideStringRef s;
    m_pNamer->ReplaceStamp(s.Receive(), W("a_%T%_b_%T%").Get(), W("%T%").Get(), 0, t);
    EXPECT_EQ("a_2026.03.04_05-06-07_b_2026.03.04_05-06-07", Narrow(s));
    m_pNamer->ReplaceStamp(s.Receive(), W("no pattern").Get(), W("%T%").Get(), 0, t);
    EXPECT_EQ("no pattern", Narrow(s));
    m_pNamer->ReplaceStamp(s.Receive(), W("keep").Get(), nullptr, 0, t);
    EXPECT_EQ("keep", Narrow(s));
    m_pNamer->ReplaceStamp(s.Receive(), W("x%T%").Get(), W("%T%").Get(), 7, t);  // unknown kind
    EXPECT_EQ("x", Narrow(s));
}

struct StampCase {
    const char* szWhat;
    const char* szText;
    int32_t nKind;
    bool bValid;
};

const StampCase kStampCases[] = {
    {"dotted stamp at the start", "2026.03.04_05-06-07_cam1.avi", 0, true},
    // Dashes where the dots belong: not a stamp of kind 0.
    {"dashes instead of dots", "2026-03-04_05-06-07_cam1.avi", 0, false},
    {"too short", "2026.03.04_05-06-0", 0, false},
    {"letters in a number", "2026.0x.04_05-06-07", 0, false},
    {"http stamp", "Wed,_04_Mar_2026_05-06-07.avi", 1, true},
    {"http stamp with a bad month", "Wed,_04_Xyz_2026_05-06-07.avi", 1, false},
    {"http stamp too short", "Wed,_04_Mar_2026_05-06", 1, false},
    {"unknown kind", "2026.03.04_05-06-07", 3, false},
};

TEST_F(AutoFileNamerTest, ReadsStampsBack) {
    const int64_t t = UnixMs(2026, 3, 4, 5, 6, 7);
    for (const StampCase& c : kStampCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string s(c.szText);
        EXPECT_EQ(c.bValid ? t : 0, Impl()->ReadStamp(std::u16string(s.begin(), s.end()), 0, c.nKind));
    }
}

TEST_F(AutoFileNamerTest, DeleteOlderThanByStamps) {
    const int64_t nNow = m_pDateTime->GetUnixTimeMs(nullptr);
    auto Stamp = [&](int64_t t) {
        CWideStringRef s;
        m_pNamer->MakeName(s.Receive(), W("[auto2]").Get(), t);
        return Narrow(s);
    };
    const std::string sOld = P(Stamp(nNow - 3 * 86400000LL) + "_cam.avi");
    const std::string sOldKept = P(Stamp(nNow - 4 * 86400000LL) + "_cam.avi");
    const std::string sNew = P(Stamp(nNow - 3600000LL) + "_cam.avi");
    for (const std::string& s : {sOld, sOldKept, sNew}) WriteFile(s, "x");
    WriteFile(P("notes.txt"), "no stamp");
    const uint32_t n = m_pNamer->DeleteOlderThan(W(P("[auto2]_cam.avi")).Get(), kDay100ns, W("[auto2]").Get(), 0,
                                                 W(sOldKept).Get());
    EXPECT_EQ(1u, n);
    EXPECT_FALSE(std::filesystem::exists(sOld));
    EXPECT_TRUE(std::filesystem::exists(sOldKept));
    EXPECT_TRUE(std::filesystem::exists(sNew));
    EXPECT_TRUE(std::filesystem::exists(P("notes.txt")));
    EXPECT_EQ(0u, m_pNamer->DeleteOlderThan(W(P("[auto2]")).Get(), 0, nullptr, 0, nullptr));
    EXPECT_EQ(0u, m_pNamer->DeleteOlderThan(nullptr, kDay100ns, nullptr, 0, nullptr));
}

TEST_F(AutoFileNamerTest, DeleteOldestByAgeThenRemovesEmptyFolder) {
    std::filesystem::create_directories(P("rec"));
    WriteFile(P("rec/old.avi"), "o");
    WriteFile(P("rec/OLD2.XFL"), "o");
    WriteFile(P("rec/old.txt"), "o");  // not a recording: never a candidate
    WriteFile(P("rec/new.avi"), "n");
    Age(P("rec/old.avi"), 3 * 86400);
    Age(P("rec/OLD2.XFL"), 2 * 86400);
    Age(P("rec/old.txt"), 3 * 86400);
    // A folder path without a trailing separator stands for its parent: the file name is dropped.
    EXPECT_EQ(2u, m_pNamer->DeleteOldest(W(P("rec/anything")).Get(), kDay100ns, 0));
    EXPECT_TRUE(std::filesystem::exists(P("rec/new.avi")));
    EXPECT_TRUE(std::filesystem::exists(P("rec/old.txt")));

    EXPECT_EQ(XRES_OK, std::filesystem::remove(P("rec/old.txt")) ? XRES_OK : XRES_FAIL);
    Age(P("rec/new.avi"), 2 * 86400);
    EXPECT_EQ(1u, m_pNamer->DeleteOldest(W(P("rec/")).Get(), kDay100ns, 0));
    EXPECT_FALSE(std::filesystem::exists(P("rec")));  // left empty, so removed as well
    EXPECT_EQ(0u, m_pNamer->DeleteOldest(W(P("rec/")).Get(), 0, 0));
}

// A link inside the recordings that points at a folder outside: the recursive clean-up neither
// enters it nor deletes what it points at.
TEST_F(AutoFileNamerTest, DeleteOldestRecursiveStaysInsideTheFolder) {
    std::filesystem::create_directories(P("outside"));
    WriteFile(P("outside/old.avi"), "keep me");
    Age(P("outside/old.avi"), 10 * 86400);
    std::filesystem::create_directories(P("rec/a/b"));
    WriteFile(P("rec/a/b/old.bin"), "o");
    WriteFile(P("rec/a/new.bin"), "n");
    Age(P("rec/a/b/old.bin"), 3 * 86400);
    std::filesystem::create_directory_symlink(P("outside"), P("rec/a/link"));
    EXPECT_EQ(1u, m_pNamer->DeleteOldestRecursive(W(P("rec")).Get(), kDay100ns, 0));
    EXPECT_FALSE(std::filesystem::exists(P("rec/a/b")));  // emptied, so removed
    EXPECT_TRUE(std::filesystem::exists(P("rec/a/new.bin")));
    EXPECT_EQ("keep me", ReadFile(P("outside/old.avi")));
}

// On a small file system of its own (needs root to mount): the oldest recordings go until the
// free space reaches the figure, and no more.
TEST_F(AutoFileNamerTest, DeleteOldestDownToFreeSpace) {
    if (std::system("test \"$(id -u)\" -eq 0") != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string sMount = P("small");
    std::filesystem::create_directories(sMount);
    if (std::system(("mount -t tmpfs -o size=1m tmpfs '" + sMount + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    struct SUnmount {
        std::string s;
        ~SUnmount() { (void)std::system(("umount '" + s + "'").c_str()); }
    } unmount{sMount};
    const std::string sBlock(200 * 1024, 'r');
    for (int i = 0; i < 4; ++i) {
        const std::string sFile = sMount + "/r" + std::to_string(i) + ".avi";
        WriteFile(sFile, sBlock);
        Age(sFile, (10 - i) * 3600);  // r0 oldest
    }
    const int64_t nFree = m_pFileSystem->DiskInfo()->GetFreeSpace(W(sMount + "/").Get(), nullptr);
    ASSERT_GT(nFree, 0);
    // Two recordings must go to reach this figure.
    const int64_t nWanted = nFree + 300 * 1024;
    EXPECT_EQ(2u, m_pNamer->DeleteOldest(W(sMount + "/").Get(), 0, nWanted));
    EXPECT_FALSE(std::filesystem::exists(sMount + "/r0.avi"));
    EXPECT_FALSE(std::filesystem::exists(sMount + "/r1.avi"));
    EXPECT_TRUE(std::filesystem::exists(sMount + "/r2.avi"));
    EXPECT_TRUE(std::filesystem::exists(sMount + "/r3.avi"));
}

TEST_F(AutoFileNamerTest, DeleteOlderThanInByStampsDownToFreeSpace) {
    // The volume already has more free space than asked: nothing goes.
    const int64_t nNow = m_pDateTime->GetUnixTimeMs(nullptr);
    CWideStringRef sStamp;
    m_pNamer->MakeName(sStamp.Receive(), W("[auto2]").Get(), nNow - 86400000LL);
    WriteFile(P(Narrow(sStamp) + ".avi"), "x");
    EXPECT_EQ(0u, m_pNamer->DeleteOlderThanIn(W(P("[auto2].avi")).Get(), 1, W("[auto2]").Get(), 0, nullptr));
    // Asking for more than the volume can ever have deletes the stamped files, oldest first.
    EXPECT_EQ(1u, m_pNamer->DeleteOlderThanIn(W(P("[auto2].avi")).Get(), INT64_MAX, W("[auto2]").Get(), 0, nullptr));
    EXPECT_FALSE(std::filesystem::exists(P(Narrow(sStamp) + ".avi")));
}

}  // namespace

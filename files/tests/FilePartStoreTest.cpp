// FilePartStoreTest.cpp: parts of uploaded files joined in order whatever order they arrive in.
#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "files/FilePartStore.h"
#include "files/IXMLLog.h"
#include "files/tests/FilesFixture.h"
#include "files/tests/SmallVolume.h"
#include "kernel/DataBufferHelpers.h"

namespace {
constexpr Time100ns kHour = 36000000000LL;

class FilePartStoreTest : public FilesTest {
protected:
    // Receives part i of n of sBase with the content; the joined URL ("" when none).
    // nExpected is the result ReceivePart must give.
    std::string Receive(CFilePartStore& store, const std::string& sBase, int i, int n, const std::string& sContent,
                        Time100ns tNow = 0, int32_t nExpected = XRES_OK) {
        const std::string sPart = sBase + "." + std::to_string(i) + "." + std::to_string(n) + ".part";
        return ReceiveFile(store, sPart, sContent, tNow, nExpected);
    }
    // Receives sContent as the file sPath (a part name or any other); the joined URL ("" when none).
    std::string ReceiveFile(CFilePartStore& store, const std::string& sPath, const std::string& sContent,
                            Time100ns tNow = 0, int32_t nExpected = XRES_OK) {
        TRef<IOrlimDataBuffer> pData;
        MakeDataBuffer(pData.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sContent.data()),
                                                       int32_t(sContent.size())});
        CWideStringRef sJoined;
        EXPECT_EQ(nExpected, store.ReceivePart(W(sPath).Get(), QueryAs<ISourceStream>(pData.Get()), sJoined.Receive(), tNow))
            << sPath;
        return sJoined ? Narrow(sJoined) : std::string();
    }
};

struct SNameCase {
    const char* szPath;
    bool bParsed;
    const char* szBase;
    int32_t nCount;
};

TEST_F(FilePartStoreTest, PartNamesAreSplitAtTheLastDots) {
    const SNameCase cases[] = {
        {"backup.zip.2.5.part", true, "backup.zip", 5},
        // Dots in folder and file names belong to the base.
        {"/a.b/c.d.e.0.1.part", true, "/a.b/c.d.e", 1},
        {"x.0.0.part", false, "", 0},    // no parts at all
        {"x.0.1.PART", false, "", 0},    // the suffix is case-sensitive
        {"0.1.part", false, "", 0},      // fewer than four pieces
        {"x.0.n.part", false, "", 0},    // the count is not a number
        {"x.0.-1.part", false, "", 0},
        {"x.0.1.part.tmp", false, "", 0},
    };
    for (const SNameCase& c : cases) {
        SCOPED_TRACE(c.szPath);
        CWideStringRef sBase;
        int32_t nCount = 0;
        ASSERT_EQ(c.bParsed, CFilePartStore::ParsePartName(W(c.szPath).Get(), sBase, nCount));
        if (c.bParsed) {
            EXPECT_EQ(c.szBase, Narrow(sBase));
            EXPECT_EQ(c.nCount, nCount);
        }
    }
}

TEST_F(FilePartStoreTest, PartsArrivingOutOfOrderAreJoinedInOrder) {
    CFilePartStore store;
    const std::string sBase = P("backup.zip");
    EXPECT_EQ("", Receive(store, sBase, 2, 3, "CC"));
    EXPECT_EQ("", Receive(store, sBase, 0, 3, "AAAA"));
    EXPECT_EQ("AAAA", ReadFile(sBase + ".part"));  // part 0 appended at once
    EXPECT_EQ(sBase, Receive(store, sBase, 1, 3, "BBBB"));
    EXPECT_EQ("AAAABBBBCC", ReadFile(sBase));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(sBase + "." + std::to_string(i) + ".3.part"));
    EXPECT_FALSE(std::filesystem::exists(sBase + ".part"));
    EXPECT_EQ(0, store.RegisteredCount());
}

TEST_F(FilePartStoreTest, ARepeatedPartIsNotAppendedTwice) {
    CFilePartStore store;
    const std::string sBase = P("f.bin");
    WriteFile(sBase, "an older version");
    EXPECT_EQ("", Receive(store, sBase, 0, 3, "12"));
    EXPECT_EQ("", Receive(store, sBase, 0, 3, "12"));
    EXPECT_EQ("", Receive(store, sBase, 1, 3, "34"));
    EXPECT_EQ(sBase, Receive(store, sBase, 2, 3, "5"));
    EXPECT_EQ("12345", ReadFile(sBase));
}

TEST_F(FilePartStoreTest, MalformedNamesAreStoredButNotJoined) {
    CFilePartStore store;
    EXPECT_EQ("", Receive(store, P("odd"), 0, 0, "x"));
    EXPECT_EQ("x", ReadFile(P("odd.0.0.part")));
    EXPECT_EQ(1, store.RegisteredCount());
}

// A part that cannot be written (its folder is a file) is reported, not taken as stored.
TEST_F(FilePartStoreTest, APartThatCannotBeWrittenIsAFailure) {
    CFilePartStore store;
    WriteFile(P("plain"), "a file where a folder should be");
    TRef<IOrlimDataBuffer> pData;
    MakeDataBuffer(pData.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>("x"), 1});
    CWideStringRef sJoined;
    EXPECT_GT(0, store.ReceivePart(W(P("plain/whole.0.1.part")).Get(), QueryAs<ISourceStream>(pData.Get()),
                                   sJoined.Receive(), 0));
    EXPECT_FALSE(sJoined);
    EXPECT_EQ(0, store.RegisteredCount());
}

// A file that is not a part is the caller's: stored, but neither counted nor deleted after a day.
TEST_F(FilePartStoreTest, OtherFilesAreStoredButNotKept) {
    CFilePartStore store;
    EXPECT_EQ("", ReceiveFile(store, P("settings.zip"), "whole", 0));
    EXPECT_EQ("whole", ReadFile(P("settings.zip")));
    EXPECT_EQ(0, store.RegisteredCount());
    EXPECT_EQ(0, store.CleanUp(25 * kHour));
    EXPECT_EQ("whole", ReadFile(P("settings.zip")));
}

TEST_F(FilePartStoreTest, PartsOlderThanADayAreDeleted) {
    CFilePartStore store;
    EXPECT_EQ("", Receive(store, P("late.bin"), 1, 2, "late", 0));
    EXPECT_EQ(1, store.CleanUp(23 * kHour));
    EXPECT_TRUE(std::filesystem::exists(P("late.bin.1.2.part")));
    EXPECT_EQ(0, store.CleanUp(25 * kHour));
    EXPECT_FALSE(std::filesystem::exists(P("late.bin.1.2.part")));
}

TEST_F(FilePartStoreTest, RegisteringAFolderTakesItsPartsOnce) {
    WriteFile(P("a.zip.0.2.part"), "a");
    WriteFile(P("b.zip.part"), "b");
    WriteFile(P("other.txt"), "c");
    {
        CFilePartStore store;
        EXPECT_EQ(XRES_OK, store.RegisterPartFolder(W(P("")).Get(), false, 0));
        EXPECT_EQ(2, store.RegisteredCount());
        EXPECT_EQ(XRES_OK, store.RegisterPartFolder(W(P("")).Get(), true, 0));  // already listed
        EXPECT_TRUE(std::filesystem::exists(P("a.zip.0.2.part")));
        EXPECT_EQ(XRES_OK, store.UnregisterPartFolder(W(P("")).Get()));
        EXPECT_EQ(XRES_OK, store.RegisterPartFolder(W(P("")).Get(), true, 0));
    }
    EXPECT_FALSE(std::filesystem::exists(P("a.zip.0.2.part")));
    EXPECT_FALSE(std::filesystem::exists(P("b.zip.part")));
    EXPECT_TRUE(std::filesystem::exists(P("other.txt")));
}
// The texts of the shared event log's events that contain sText.
std::vector<std::string> LoggedLines(const std::string& sText) {
    TRef<IXMLLog> pLog;
    std::vector<std::string> lines;
    if (!CreateInstanceById(pLog)) return lines;
    TRef<IOrlimXMLTag> pEvents;
    (void)pLog->GetEvents(pEvents.Receive(), false, 100000);
    TRef<IEnumerator> pItems;
    if (pEvents) pEvents->GetChildTagEnumerator(pItems.Receive());
    while (pItems && pItems->MoveNext()) {
        CWideStringRef sEvent;
        QueryAs<IOrlimXMLTag>(pItems->Current())->GetText(sEvent.Receive());
        const std::string sLine = Narrow(sEvent);
        if (sLine.find(sText) != std::string::npos) lines.push_back(sLine);
    }
    return lines;
}

class FilePartBudgetTest : public FilePartStoreTest {
protected:
    // The shared event log (and the main log it echoes to) are made, and warmed by one message,
    // before the fixture counts the kernel's objects: they live as long as the kernel.
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pLog));
        ASSERT_EQ(XRES_OK, m_pLog->SetEnabled(true));
        (void)m_pLog->AddMessage(TRef<IWideString>(W("warm-up").Get()), 2, nullptr, false, nullptr);
        Forget();
        FilePartStoreTest::SetUp();
    }
    void TearDown() override {
        Forget();
        FilePartStoreTest::TearDown();
        (void)m_pLog->SetEnabled(false);
        m_pLog = nullptr;
    }
    void Forget() {
        TRef<IOrlimXMLTag> pGone;
        (void)m_pLog->GetEvents(pGone.Receive(), true, 1000000);
    }
    TRef<IXMLLog> m_pLog;
};

// Sets that never complete share the budget: when a new part takes them past it, the set that
// has waited longest since its latest part goes whole, and the log says so; the others stay.
TEST_F(FilePartBudgetTest, OldestIncompleteSetGoesFirstAndIsLogged) {
    CFilePartStore store;
    store.SetIncompleteBudget(1000);
    const std::string sPart(300, 'p');
    EXPECT_EQ("", Receive(store, P("a.bin"), 1, 3, sPart, 1 * kHour));
    EXPECT_EQ("", Receive(store, P("b.bin"), 1, 3, sPart, 2 * kHour));
    EXPECT_EQ("", Receive(store, P("c.bin"), 2, 3, sPart, 3 * kHour));
    EXPECT_EQ(900, store.RegisteredBytes());
    // a.bin gets a part later than b.bin's: b.bin has now waited longest.
    EXPECT_EQ("", Receive(store, P("a.bin"), 2, 3, std::string(50, 'q'), 4 * kHour));
    EXPECT_EQ(950, store.RegisteredBytes());
    EXPECT_EQ("", Receive(store, P("c.bin"), 1, 3, sPart, 5 * kHour));
    EXPECT_FALSE(std::filesystem::exists(P("b.bin.1.3.part")));
    EXPECT_TRUE(std::filesystem::exists(P("a.bin.1.3.part")));
    EXPECT_TRUE(std::filesystem::exists(P("a.bin.2.3.part")));
    EXPECT_TRUE(std::filesystem::exists(P("c.bin.1.3.part")));
    EXPECT_EQ(950, store.RegisteredBytes());
    const std::vector<std::string> lines = LoggedLines("incomplete parts over their budget");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(P("b.bin"))) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("300 bytes")) << lines[0];
    // The sets left still complete.
    EXPECT_EQ(P("c.bin"), Receive(store, P("c.bin"), 0, 3, "C0", 6 * kHour));
    EXPECT_EQ("C0" + sPart + sPart, ReadFile(P("c.bin")));
}

// A set's growing file counts with its parts; a completed set frees its bytes; a set that alone
// is past the budget goes itself rather than filling the disk.
TEST_F(FilePartBudgetTest, GrowingFilesCountAndALoneOversizedSetGoes) {
    CFilePartStore store;
    store.SetIncompleteBudget(500);
    EXPECT_EQ("", Receive(store, P("j.bin"), 0, 2, std::string(200, 'a'), kHour));
    EXPECT_EQ(400, store.RegisteredBytes());  // the part and the growing file
    EXPECT_EQ(P("j.bin"), Receive(store, P("j.bin"), 1, 2, std::string(200, 'b'), 2 * kHour));
    EXPECT_EQ(0, store.RegisteredBytes());
    EXPECT_EQ(std::string(200, 'a') + std::string(200, 'b'), ReadFile(P("j.bin")));

    // The part is not kept: the sender hears it.
    EXPECT_EQ("", Receive(store, P("huge.bin"), 1, 2, std::string(600, 'h'), 3 * kHour, XRES_TOOLARGE));
    EXPECT_FALSE(std::filesystem::exists(P("huge.bin.1.2.part")));
    EXPECT_EQ(0, store.RegisteredCount());
    EXPECT_EQ(1u, LoggedLines(P("huge.bin")).size());
    EXPECT_EQ(std::string(200, 'a') + std::string(200, 'b'), ReadFile(P("j.bin")));  // complete files stay
}

// Parts found when the folder is registered (left from before a restart) are held to the budget.
TEST_F(FilePartBudgetTest, PartsFoundInTheFolderCountToo) {
    std::filesystem::create_directories(P("parts"));
    WriteFile(P("parts/x.zip.0.3.part"), std::string(400, 'x'));
    WriteFile(P("parts/y.zip.0.3.part"), std::string(400, 'y'));
    WriteFile(P("parts/y.zip.part"), std::string(400, 'y'));
    CFilePartStore store;
    store.SetIncompleteBudget(1000);
    EXPECT_EQ(XRES_OK, store.RegisterPartFolder(W(P("parts/")).Get(), false, 0));
    EXPECT_LE(store.RegisteredBytes(), 1000);
    EXPECT_GE(store.RegisteredBytes(), 400);
    EXPECT_EQ(1u, LoggedLines("incomplete parts over their budget").size());
}

// On a small volume (32 MiB, a margin of 1.6 MiB) the incomplete sets may hold no more than the
// volume can spare: a part that would cut into the margin first makes the set that has waited
// longest go, and the budget set (16 GiB) does not matter.
TEST_F(FilePartBudgetTest, BudgetIsCappedByTheVolumesFreeSpace) {
    CSmallVolume volume(P("vol"), 32);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    CFilePartStore store;
    const std::string sPart(size_t(8) << 20, 'p');
    EXPECT_EQ("", Receive(store, P("vol/a.bin"), 1, 3, sPart, 1 * kHour));
    EXPECT_EQ("", Receive(store, P("vol/b.bin"), 1, 3, sPart, 2 * kHour));
    EXPECT_EQ("", Receive(store, P("vol/c.bin"), 1, 3, sPart, 3 * kHour));
    EXPECT_TRUE(std::filesystem::exists(P("vol/a.bin.1.3.part")));
    EXPECT_EQ(0u, LoggedLines("incomplete parts over their budget").size());
    // 24 MiB held, 8 MiB free: another 8 MiB would leave less than the margin.
    EXPECT_EQ("", Receive(store, P("vol/d.bin"), 1, 3, sPart, 4 * kHour));
    EXPECT_FALSE(std::filesystem::exists(P("vol/a.bin.1.3.part")));
    EXPECT_TRUE(std::filesystem::exists(P("vol/b.bin.1.3.part")));
    EXPECT_TRUE(std::filesystem::exists(P("vol/d.bin.1.3.part")));
    EXPECT_EQ(int64_t(24) << 20, store.RegisteredBytes());
    const std::vector<std::string> lines = LoggedLines("incomplete parts over their budget");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(P("vol/a.bin"))) << lines[0];
    EXPECT_GE(volume.FreeBytes(), (int64_t(32) << 20) / 20);
}

// A part, or a whole file, that would cut into the margin even with no other set to drop is
// refused before anything is written; a part whose join would is stored, but not appended.
TEST_F(FilePartBudgetTest, WritesThatWouldCutIntoTheMarginAreRefused) {
    CSmallVolume volume(P("vol"), 32);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    CFilePartStore store;
    EXPECT_EQ("", Receive(store, P("vol/big.bin"), 0, 2, std::string(size_t(31) << 20, 'b'), kHour, XRES_TOOLARGE));
    EXPECT_EQ("", ReceiveFile(store, P("vol/whole.zip"), std::string(size_t(31) << 20, 'w'), kHour, XRES_TOOLARGE));
    EXPECT_TRUE(std::filesystem::is_empty(P("vol")));
    EXPECT_EQ(0, store.RegisteredCount());
    EXPECT_GT(volume.FreeBytes(), int64_t(31) << 20);

    // 12 MiB for part 0 and 12 MiB for its joined copy leave 8 MiB: part 1 (12 MiB) does not fit.
    const std::string sPart(size_t(12) << 20, 'j');
    EXPECT_EQ("", Receive(store, P("vol/j.bin"), 0, 2, sPart, kHour));
    EXPECT_EQ(uint64_t(12) << 20, std::filesystem::file_size(P("vol/j.bin.part")));
    EXPECT_EQ("", Receive(store, P("vol/j.bin"), 1, 2, sPart, kHour, XRES_TOOLARGE));
    EXPECT_FALSE(std::filesystem::exists(P("vol/j.bin.1.2.part")));
    EXPECT_FALSE(std::filesystem::exists(P("vol/j.bin")));
    EXPECT_EQ(uint64_t(12) << 20, std::filesystem::file_size(P("vol/j.bin.part")));
}

// A part that would not fit even if every other incomplete set went is refused at once, and the
// other sets stay: dropping them would lose them for nothing. A part that fits once one set goes
// still makes that one go.
TEST_F(FilePartBudgetTest, AHopelessPartDropsNoOtherSet) {
    CSmallVolume volume(P("vol"), 32);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    CFilePartStore store;
    const std::string sPart(size_t(8) << 20, 'p');
    EXPECT_EQ("", Receive(store, P("vol/a.bin"), 1, 3, sPart, 1 * kHour));
    EXPECT_EQ("", Receive(store, P("vol/b.bin"), 1, 3, sPart, 2 * kHour));
    // 16 MiB held, 16 MiB free, a margin of 1.6 MiB: 31 MiB could not fit even with both gone.
    EXPECT_EQ("", Receive(store, P("vol/huge.bin"), 1, 3, std::string(size_t(31) << 20, 'h'), 3 * kHour, XRES_TOOLARGE));
    EXPECT_TRUE(std::filesystem::exists(P("vol/a.bin.1.3.part")));
    EXPECT_TRUE(std::filesystem::exists(P("vol/b.bin.1.3.part")));
    EXPECT_FALSE(std::filesystem::exists(P("vol/huge.bin.1.3.part")));
    EXPECT_EQ(0u, LoggedLines("incomplete parts over their budget").size());
    EXPECT_EQ(1u, LoggedLines("none deleted").size());
    // 20 MiB fits once the set that waited longest (a.bin) goes.
    EXPECT_EQ("", Receive(store, P("vol/big.bin"), 1, 3, std::string(size_t(20) << 20, 'g'), 4 * kHour));
    EXPECT_FALSE(std::filesystem::exists(P("vol/a.bin.1.3.part")));
    EXPECT_TRUE(std::filesystem::exists(P("vol/b.bin.1.3.part")));
    EXPECT_TRUE(std::filesystem::exists(P("vol/big.bin.1.3.part")));
}

// A part that fits is stored, while its join waits for room: the part stays for a later post.
TEST_F(FilePartBudgetTest, AJoinWithoutRoomWaits) {
    CSmallVolume volume(P("vol"), 32);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    CFilePartStore store;
    const std::string sPart(size_t(12) << 20, 'l');
    EXPECT_EQ("", Receive(store, P("vol/l.bin"), 1, 2, sPart, kHour));
    EXPECT_EQ("", Receive(store, P("vol/l.bin"), 0, 2, sPart, kHour, XRES_TOOLARGE));
    EXPECT_EQ(uint64_t(12) << 20, std::filesystem::file_size(P("vol/l.bin.0.2.part")));
    EXPECT_EQ(uint64_t(12) << 20, std::filesystem::file_size(P("vol/l.bin.1.2.part")));
    EXPECT_FALSE(std::filesystem::exists(P("vol/l.bin")));
    EXPECT_GE(volume.FreeBytes(), (int64_t(32) << 20) / 20);
    EXPECT_EQ(1u, LoggedLines("no room to join " + P("vol/l.bin.0.2.part")).size());
}

// A write that fails on the way (its size was not known beforehand) leaves nothing behind, and
// says the volume has no room.
TEST_F(FilePartBudgetTest, AFailedWriteLeavesNothing) {
    CSmallVolume volume(P("vol"), 16);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    TRef<ISourceStream> pEndless;
    m_pFileSystem->OpenRead(pEndless.Receive(), W("/dev/zero").Get(), 0);
    if (!pEndless) GTEST_SKIP() << "/dev/zero cannot be opened here";
    CFilePartStore store;
    CWideStringRef sJoined;
    EXPECT_EQ(XRES_TOOLARGE, store.ReceivePart(W(P("vol/endless.zip")).Get(), pEndless.Get(), sJoined.Receive(), kHour));
    EXPECT_TRUE(std::filesystem::is_empty(P("vol")));
    EXPECT_EQ(XRES_TOOLARGE, store.ReceivePart(W(P("vol/endless.0.2.part")).Get(), pEndless.Get(), sJoined.Receive(), kHour));
    EXPECT_TRUE(std::filesystem::is_empty(P("vol")));
    EXPECT_EQ(0, store.RegisteredCount());
    EXPECT_GT(volume.FreeBytes(), int64_t(15) << 20);
}
}  // namespace

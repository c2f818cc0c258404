// FilePartStoreTest.cpp: parts of uploaded files joined in order whatever order they arrive in.
#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "files/FilePartStore.h"
#include "files/tests/FilesFixture.h"
#include "kernel/DataBufferHelpers.h"

namespace {
constexpr Time100ns kHour = 36000000000LL;

class FilePartStoreTest : public FilesTest {
protected:
    // Receives part i of n of sBase with the content; the joined URL ("" when none).
    std::string Receive(CFilePartStore& store, const std::string& sBase, int i, int n, const std::string& sContent,
                        Time100ns tNow = 0) {
        TRef<IOrlimDataBuffer> pData;
        MakeDataBuffer(pData.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sContent.data()),
                                                       int32_t(sContent.size())});
        const std::string sPart = sBase + "." + std::to_string(i) + "." + std::to_string(n) + ".part";
        CWideStringRef sJoined;
        EXPECT_EQ(XRES_OK, store.ReceivePart(W(sPart).Get(), QueryAs<ISourceStream>(pData.Get()), sJoined.Receive(), tNow));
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
}  // namespace

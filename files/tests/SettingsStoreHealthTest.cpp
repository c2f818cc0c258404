// SettingsStoreHealthTest.cpp: what the record of the settings stores' troubles says, and how
// often: the self-analysis text with the system's reason, the reports for the console and the
// event log once per kind and file, a refused save that stored nothing, and the event log saving
// into a store that fails.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files/tests/WritesRefused.h"
#include "files/IXMLLog.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/SettingsStoreHealth.h"
#include "files/XMLLog.h"
#include "files/tests/FilesFixture.h"
#include "files/tests/SmallVolume.h"

namespace {

std::string Utf8(const std::u16string& s) { return std::string(s.begin(), s.end()); }  // ASCII here

std::string Joined(const std::vector<std::u16string>& lines) {
    std::string s;
    for (const std::u16string& line : lines) s += Utf8(line) + "\n";
    return s;
}

class SettingsStoreHealthTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        ResetSettingsStoreHealth();
    }
    void TearDown() override {
        ResetSettingsStoreHealth();
        FilesTest::TearDown();
    }
    // The page's text, "" when nothing is wrong; rbFailing as the page reads it.
    static std::string Page(bool& rbFailing) {
        std::u16string s;
        return DescribeSettingsStoreProblem(s, rbFailing) ? Utf8(s) : std::string();
    }
    static std::string Page() {
        bool bFailing = false;
        return Page(bFailing);
    }
};

constexpr const char* kIndex = "cannot write the index in";
constexpr const char* kValue = "cannot write a value in";

// A save that fails every few seconds is one report per kind and folder, not one per try; a
// success of that kind there ends it, and a later failure is reported again.
TEST_F(SettingsStoreHealthTest, AFailureIsReportedOncePerKindAndFolderUntilItSucceeds) {
    const CWideStringRef sA = W("/store/A/"), sB = W("/store/B/");
    const std::u16string sFull = u"No space left on device";
    for (int i = 0; i < 5; ++i) NoteSettingsWriteFailure(kIndex, sA.Get(), sFull);
    NoteSettingsWriteFailure(kIndex, sB.Get(), sFull);
    NoteSettingsWriteFailure(kValue, sA.Get(), sFull);
    EXPECT_EQ("the settings store cannot save: cannot write the index in /store/A/: No space left on device; every save "
              "tries again\n"
              "the settings store cannot save: cannot write the index in /store/B/: No space left on device; every save "
              "tries again\n"
              "the settings store cannot save: cannot write a value in /store/A/: No space left on device; every save "
              "tries again\n",
              Joined(TakeSettingsStoreReports()));
    NoteSettingsWriteFailure(kIndex, sA.Get(), sFull);
    EXPECT_TRUE(TakeSettingsStoreReports().empty());

    bool bFailing = false;
    EXPECT_EQ("the settings store cannot save: cannot write a value in /store/A/: No space left on device "
              "(1 failure), and 2 more",
              Page(bFailing));
    EXPECT_TRUE(bFailing);
    // Back to ok only once each kind that failed has succeeded where it failed.
    NoteSettingsWriteSuccess(kIndex, sA.Get());
    NoteSettingsWriteSuccess(kIndex, sB.Get());
    EXPECT_EQ("the settings store cannot save: cannot write a value in /store/A/: No space left on device (1 failure)",
              Page());
    NoteSettingsWriteSuccess(kIndex, sA.Get());  // another kind: the value still fails
    EXPECT_NE("", Page());
    NoteSettingsWriteSuccess(kValue, sA.Get());
    EXPECT_EQ("", Page());
    NoteSettingsWriteFailure(kIndex, sA.Get(), sFull);
    EXPECT_EQ(1u, TakeSettingsStoreReports().size());
}

// The reason is the one given; a failure noted without one asks the folder, whose volume without
// room says so in the system's words, and one that takes bytes gives no reason at all.
TEST_F(SettingsStoreHealthTest, TheReasonIsCarriedOrAskedOfTheFolder) {
    NoteSettingsWriteFailure(kIndex, W("/store/A/").Get(), u"Read-only file system");
    EXPECT_EQ("the settings store cannot save: cannot write the index in /store/A/: Read-only file system (1 failure)",
              Page());
    ResetSettingsStoreHealth();

    std::filesystem::create_directories(P("fine"));
    NoteSettingsWriteFailure(kIndex, W(P("fine") + "/").Get());
    EXPECT_EQ("the settings store cannot save: cannot write the index in " + P("fine") + "/ (1 failure)", Page());
    ResetSettingsStoreHealth();

    // A folder that is gone is named so, and not made again by the question.
    NoteSettingsWriteFailure(kIndex, W(P("gone") + "/").Get());
    EXPECT_NE(std::string::npos, Page().find(": the folder cannot be reached: No such file or directory (1 failure)")) << Page();
    EXPECT_FALSE(std::filesystem::exists(P("gone")));
    ResetSettingsStoreHealth();

    // A file in the folder's place.
    WriteFile(P("file"), "x");
    NoteSettingsWriteFailure(kIndex, W(P("file") + "/").Get());
    EXPECT_NE(std::string::npos, Page().find(": the folder cannot be made: Not a directory (1 failure)")) << Page();
    ResetSettingsStoreHealth();

    CSmallVolume volume(P("volume"), 1);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    std::filesystem::create_directories(P("volume/store"));
    {
        const int nFd = ::open(P("volume/filler").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(nFd, 0);
        const std::vector<char> chunk(size_t(1) << 16, 'f');
        for (size_t nPiece : {size_t(1) << 16, size_t(4096), size_t(1)}) {
            while (::write(nFd, chunk.data(), nPiece) == ssize_t(nPiece)) {
            }
        }
        ::close(nFd);
    }
    ASSERT_EQ(0, volume.FreeBytes());
    NoteSettingsWriteFailure(kIndex, W(P("volume/store") + "/").Get());
    EXPECT_NE(std::string::npos, Page().find("/volume/store/: no byte can be written in the folder: No space left on device"))
        << Page();
    EXPECT_NE(std::string::npos, Joined(TakeSettingsStoreReports()).find("No space left on device"));
}

// Files set aside, files that were not regular files and parts left out are reported once per
// file and kind; the parts of one file make one report.
TEST_F(SettingsStoreHealthTest, FileTroublesAreReportedOncePerFileAndKind) {
    const CWideStringRef sIndex = W("/store/Program/index.xml"), sKept = W("/store/Program/index.xml.unreadable");
    NoteSettingsFileSetAside(sIndex.Get(), sKept.Get(), u"it does not parse");
    NoteSettingsFileSetAside(sIndex.Get(), sKept.Get(), u"it does not parse");
    NoteSettingsFileNotRegular(sIndex.Get(), u"a FIFO; it is moved aside");
    NoteSettingsFileNotRegular(sIndex.Get(), u"a FIFO; it is moved aside");
    NoteSettingsLoadDamage(u"/store/index.xml", u"the attribute name \"b\\x01\" at line 1, column 9 is left out");
    NoteSettingsLoadDamage(u"/store/index.xml", u"the element name <c\\x01> at line 1, column 20 is left out");
    NoteSettingsLoadDamage(u"/store/A/index.xml", u"the attribute name \"y\\x02\" at line 1, column 4 is left out");
    EXPECT_EQ("the settings file /store/Program/index.xml could not be read (it does not parse); its bytes are kept in "
              "/store/Program/index.xml.unreadable\n"
              "the settings file /store/Program/index.xml was not a regular file: a FIFO; it is moved aside\n"
              "the settings file /store/index.xml was read without a part: the attribute name \"b\\x01\" at line 1, "
              "column 9 is left out; further parts of it were left out too\n"
              "the settings file /store/A/index.xml was read without a part: the attribute name \"y\\x02\" at line 1, "
              "column 4 is left out\n",
              Joined(TakeSettingsStoreReports()));
    // Each part is still among the load notes (the start copies them into the main log).
    EXPECT_EQ(3u + 2u + 2u, LastStoreLoadNotes().size());
    NoteSettingsLoadDamage(u"/store/index.xml", u"the attribute name \"d\\x01\" at line 2, column 1 is left out");
    EXPECT_TRUE(TakeSettingsStoreReports().empty());
    // A file set aside is a warning on the page, not a failing store.
    bool bFailing = true;
    EXPECT_NE(std::string::npos, Page(bFailing).find("index.xml.unreadable"));
    EXPECT_FALSE(bFailing);
}

// However many things go wrong before anyone takes the reports, only a bounded number wait.
TEST_F(SettingsStoreHealthTest, WaitingReportsAreBounded) {
    for (int i = 0; i < 70; ++i) NoteSettingsWriteFailure(kIndex, W("/store/" + std::to_string(i) + "/").Get(), u"x");
    const std::vector<std::u16string> reports = TakeSettingsStoreReports();
    ASSERT_EQ(65u, reports.size());
    EXPECT_EQ("6 more reports of the settings store were left out", Utf8(reports.back()));
    EXPECT_TRUE(TakeSettingsStoreReports().empty());
}

// A save tried as a whole (a posted program) that wrote nothing leaves no failure behind: the
// store holds what it held. One that wrote something is a real save, its notes apply in order.
TEST_F(SettingsStoreHealthTest, ARefusedSaveThatStoredNothingIsNoFailingStore) {
    const CWideStringRef sProgram = W("/store/Program/"), sLog = W("/store/XMLLog/");
    struct SCase {
        const char* szWhat;
        std::vector<int> notes;  // 1: a success, -1: a failure, in the order of the writes
        bool bFailing;           // the page says the store fails afterwards
    } cases[] = {
        {"the post and its undoing both fail", {-1, -1}, false},
        {"the post fails and its undoing is written", {-1, 1}, false},
        {"the post is written", {1}, false},
        // Part of the post was written before the rest failed: the store now differs.
        {"a part written, then a failure", {1, -1}, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        ResetSettingsStoreHealth();
        {
            CSettingsSaveTrial trial;
            {
                CSettingsSaveTrial inner;  // joins the outer one
                for (int n : c.notes) {
                    if (n > 0)
                        NoteSettingsWriteSuccess(kIndex, sProgram.Get());
                    else
                        NoteSettingsWriteFailure(kIndex, sProgram.Get(), u"No space left on device");
                }
            }
            EXPECT_EQ("", Page());  // nothing applies before the trial ends
            // Another thread's failure meanwhile is its own.
            std::thread([&] { NoteSettingsWriteFailure(kIndex, sLog.Get(), u"No space left on device"); }).join();
        }
        bool bFailing = false;
        const std::string sPage = Page(bFailing);
        EXPECT_TRUE(bFailing);
        EXPECT_EQ(c.bFailing, sPage.find("/store/Program/") != std::string::npos) << sPage;
        EXPECT_EQ(c.bFailing, sPage.find(", and 1 more") != std::string::npos) << sPage;
        EXPECT_EQ(c.bFailing ? 2u : 1u, TakeSettingsStoreReports().size());
    }
}

// The event log saves into the store: when that save fails, writing the report about it into the
// same log fails the same way again, and must neither report anew (a loop) nor wait on a lock.
TEST_F(SettingsStoreHealthTest, TheEventLogsOwnFailingSaveIsReportedOnce) {
    TRef<IXMLSettingsManager> pStore;
    ASSERT_TRUE(CreateInstanceById(pStore));
    ASSERT_EQ(XRES_OK, pStore->Open(W(P("s") + "/").Get(), false, nullptr, false));
    TRef<IXMLSettingsNode> pRoot, pNode;
    pStore->GetRoot(pRoot.Receive());
    ASSERT_TRUE(pRoot);
    pRoot->GetChild(pNode.Receive(), W("XMLLog").Get(), true);
    ASSERT_TRUE(pNode);
    ASSERT_EQ(XRES_OK, pRoot->Flush());
    // Another writer holds the node's files: every save of the node fails from now on.
    std::optional<CWritesRefused> refused(std::in_place, "/s/XMLLog/");
    TRef<IXMLLog> pLog(new CXMLLogLocal());
    (void)pLog->SetEnabled(true);
    (void)pLog->SetSettingsNode(pNode.Get());
    (void)pLog->SetSaveMode(EXMLLogSaveMode_OnChange);  // each event is saved before AddMessage returns
    for (int i = 0; i < 3; ++i) (void)pLog->AddMessage(W("event " + std::to_string(i)), 1, nullptr, false, nullptr);
    // As the agent does it, from a thread of its own: every report becomes an event.
    int nReports = 0;
    std::thread reader([&] {
        for (int nRound = 0; nRound < 3; ++nRound) {
            for (const std::u16string& sReport : TakeSettingsStoreReports()) {
                ++nReports;
                CWideStringRef sText;
                sText.Assign(sReport.data(), int32_t(sReport.size()));
                (void)pLog->AddMessage(std::move(sText), 2, nullptr, false, nullptr);
            }
        }
    });
    reader.join();
    EXPECT_EQ(1, nReports);
    bool bFailing = false;
    EXPECT_NE(std::string::npos, Page(bFailing).find("/XMLLog/")) << Page();
    EXPECT_TRUE(bFailing);
    EXPECT_GT(refused->Refused(), 0u);
    // The writer is gone: the next save lands and the store is well.
    refused.reset();
    (void)pLog->AddMessage(W("after"), 1, nullptr, false, nullptr);
    EXPECT_EQ("", Page());
    (void)pLog->SetSettingsNode(nullptr);
}

}  // namespace

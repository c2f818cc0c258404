// SafeFileWriterTest.cpp: crash-safe replacement under a failure at every rename step, and the
// fall-back reads of ".old" and ".new" leftovers.
#include "core/IOrlimDataBuffer.h"
#include "files/ISafeFileWriter.h"
#include "files/tests/FilesFixture.h"
#include "files/SafeFileWriter.h"
#include "kernel/ObjectBase.h"
#include "platform/ProcessLaunch.h"

namespace {
// Forwards to the facade's managing part and fails the rename with the chosen number (1 the first).
class CFailingManager final : public TObject<IFileSystemManage> {
public:
    CFailingManager(IFileSystemManage* pInner, int32_t nFailAt) : m_pInner(pInner), m_nFailAt(nFailAt) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_FileSystemManage || nId == IID_Object) ? Iface<IFileSystemManage>() : nullptr;
    }
    int32_t CreateDirectory(IWideString* p) override { return m_pInner->CreateDirectory(p); }
    int32_t RemoveDirectory(IWideString* p) override { return m_pInner->RemoveDirectory(p); }
    void WatchChanges(IChangeNotification** ppOut, IWideString* p, uint32_t n) override {
        m_pInner->WatchChanges(ppOut, p, n);
    }
    int32_t Delete(IWideString* p) override { return m_pInner->Delete(p); }
    int32_t Rename(IWideString* pFrom, IWideString* pTo) override {
        m_From.push_back(Narrow(pFrom));
        if (++m_nRenames == m_nFailAt) return XRES_FAIL;
        return m_pInner->Rename(pFrom, pTo);
    }
    int32_t m_nRenames = 0;
    std::vector<std::string> m_From;  // the source of each rename, in order

private:
    TRef<IFileSystemManage> m_pInner;
    const int32_t m_nFailAt;
};

class SafeFileWriterTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pWriter));
    }
    void TearDown() override {
        m_pWriter = nullptr;
        FilesTest::TearDown();
    }
    TRef<IOrlimDataBuffer> Data(const std::string& s) {
        TRef<IOrlimDataBuffer> p;
        EXPECT_TRUE(CreateInstanceById(p));
        EXPECT_EQ(XRES_OK, p->Assign({reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())}));
        return p;
    }
    std::string SafeRead(const std::string& sUrl) {
        TRef<IOrlimDataBuffer> p;
        m_pWriter->SafeRead(p.Receive(), W(sUrl).Get(), m_pFileSystem.Get());
        if (!p) return "<none>";
        SConstByteSpan span{};
        p->GetConstSpan(&span);
        return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    }
    std::string Content(const std::string& sUrl) {
        return std::filesystem::exists(sUrl) ? ReadFile(sUrl) : "<none>";
    }
    size_t CountFiles() {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_Dir)) n += entry.is_regular_file() ? 1 : 0;
        return n;
    }
    TRef<ISafeFileWriter> m_pWriter;
};
}  // namespace

TEST_F(SafeFileWriterTest, NewFileLeavesNoHelperFiles) {
    const std::string sUrl = P("settings.xml");
    EXPECT_GE(m_pWriter->SafeWrite(W(sUrl).Get(), Data("hello").Get(), nullptr, m_pFileSystem.Get(),
                                   m_pFileSystem->Manager()),
              0);
    EXPECT_EQ("hello", ReadFile(sUrl));
    EXPECT_EQ(1u, CountFiles());
    // Replacing an existing file leaves only the file, too.
    EXPECT_GE(m_pWriter->SafeWrite(W(sUrl).Get(), Data("world!").Get(), nullptr, m_pFileSystem.Get(),
                                   m_pFileSystem->Manager()),
              0);
    EXPECT_EQ("world!", ReadFile(sUrl));
    EXPECT_EQ(1u, CountFiles());
    // An empty content is a file of 0 bytes.
    EXPECT_GE(m_pWriter->SafeWrite(W(sUrl).Get(), Data("").Get(), nullptr, m_pFileSystem.Get(),
                                   m_pFileSystem->Manager()),
              0);
    EXPECT_EQ("", ReadFile(sUrl));
    EXPECT_EQ(XRES_FAIL, m_pWriter->SafeWrite(nullptr, Data("x").Get(), nullptr, m_pFileSystem.Get(),
                                              m_pFileSystem->Manager()));
    EXPECT_EQ(XRES_FAIL, m_pWriter->SafeWrite(W(P("missing/dir/f")).Get(), Data("x").Get(), nullptr,
                                              m_pFileSystem.Get(), m_pFileSystem->Manager()));
    EXPECT_EQ(1u, CountFiles());
}

// Every rename of the chain failing in turn: the error comes back (unless only the clean-up
// failed) and the old or the new content stays readable.
TEST_F(SafeFileWriterTest, FailureAtEachRenameStepLosesNothing) {
    struct Case {
        const char* szWhat;
        int32_t nFailAt;
        bool bFails;
        const char* szTarget;
        const char* szOld;
        const char* szNew;
        const char* szRead;
    };
    const Case kCases[] = {
        {"temporary to .new", 1, true, "old", "<none>", "<none>", "old"},
        {"target to .old", 2, true, "old", "<none>", "new", "old"},
        // The old content waits as .old and the new as .new; the read falls back to .old.
        {".new to target", 3, true, "<none>", "old", "new", "old"},
        {"clean-up of .old", 4, false, "new", "old", "<none>", "new"},
        {"no failure", 99, false, "new", "<none>", "<none>", "new"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove_all(m_Dir);
        std::filesystem::create_directories(m_Dir);
        const std::string sUrl = P("index.xml");
        WriteFile(sUrl, "old");
        CFailingManager* pRaw = new CFailingManager(m_pFileSystem->Manager(), c.nFailAt);
        TRef<IFileSystemManage> pManager(pRaw);
        const int32_t nResult =
            m_pWriter->SafeWrite(W(sUrl).Get(), Data("new").Get(), nullptr, m_pFileSystem.Get(), pManager.Get());
        EXPECT_EQ(c.bFails, nResult < 0) << nResult;
        EXPECT_EQ(c.szTarget, Content(sUrl));
        EXPECT_EQ(c.szOld, Content(sUrl + ".old"));
        EXPECT_EQ(c.szNew, Content(sUrl + ".new"));
        EXPECT_EQ(c.szRead, SafeRead(sUrl));
        // No temporary file is left behind.
        for (const auto& entry : std::filesystem::directory_iterator(m_Dir))
            EXPECT_EQ(std::string::npos, entry.path().string().find(".tmp")) << entry.path();
    }
}

TEST_F(SafeFileWriterTest, SafeReadFallsBackToLeftovers) {
    const std::string sUrl = P("v.xml");
    EXPECT_EQ("<none>", SafeRead(sUrl));
    WriteFile(sUrl + ".new", "from new");
    EXPECT_EQ("from new", SafeRead(sUrl));
    WriteFile(sUrl + ".old", "from old");
    EXPECT_EQ("from old", SafeRead(sUrl));
    WriteFile(sUrl, "current");
    EXPECT_EQ("current", SafeRead(sUrl));
    // The next write clears the leftovers.
    EXPECT_GE(m_pWriter->SafeWrite(W(sUrl).Get(), Data("next").Get(), nullptr, m_pFileSystem.Get(),
                                   m_pFileSystem->Manager()),
              0);
    EXPECT_EQ(1u, CountFiles());
    EXPECT_EQ("next", SafeRead(sUrl));
}

TEST_F(SafeFileWriterTest, SafeDeleteAndReplace) {
    const std::string sUrl = P("gone");
    EXPECT_EQ(XRES_OK, m_pWriter->SafeDelete(W(sUrl).Get(), nullptr, nullptr));
    WriteFile(sUrl, "x");
    EXPECT_EQ(XRES_OK, m_pWriter->SafeDelete(W(sUrl).Get(), nullptr, nullptr));
    EXPECT_EQ(0u, CountFiles());
    WriteFile(P("a"), "A");
    WriteFile(P("b"), "B");
    EXPECT_EQ(XRES_OK, m_pWriter->Replace(W(P("a")).Get(), W(P("b")).Get(), nullptr, nullptr));
    EXPECT_EQ("A", ReadFile(P("b")));
    EXPECT_EQ(1u, CountFiles());
}

// Without a managing interface the data goes straight into the target: no helper names at all.
TEST_F(SafeFileWriterTest, DirectWriteWithoutManager) {
    CFailingManager* pRaw = new CFailingManager(m_pFileSystem->Manager(), 1);
    TRef<IFileSystemManage> pManager(pRaw);
    EXPECT_GE(m_pWriter->SafeWrite(W(P("direct")).Get(), Data("abc").Get(), nullptr, nullptr, pManager.Get()), 0);
    EXPECT_EQ("abc", ReadFile(P("direct")));
    EXPECT_EQ(0, pRaw->m_nRenames);
}

TEST_F(SafeFileWriterTest, TempURLs) {
    EXPECT_GE(m_pWriter->SafeWrite(W("temp://s/index.xml").Get(), Data("t1").Get(), nullptr, m_pFileSystem.Get(),
                                   m_pFileSystem->Manager()),
              0);
    EXPECT_GE(m_pWriter->SafeWrite(W("temp://s/index.xml").Get(), Data("t2").Get(), nullptr, m_pFileSystem.Get(),
                                   m_pFileSystem->Manager()),
              0);
    EXPECT_EQ("t2", SafeRead("temp://s/index.xml"));
    EXPECT_EQ("<none>", ReadThrough("temp://s/index.xml.old"));
    EXPECT_EQ(XRES_OK, m_pWriter->SafeDelete(W("temp://s/index.xml").Get(), m_pFileSystem.Get(), nullptr));
    EXPECT_EQ("<none>", SafeRead("temp://s/index.xml"));
}

// The temporary of a write names its writer: "U.<ms><n>-<pid>-<start ticks>.tmp".
TEST_F(SafeFileWriterTest, TemporaryIsNamedForItsWriter) {
    const std::string sUrl = P("index.xml");
    CFailingManager* pRaw = new CFailingManager(m_pFileSystem->Manager(), 1);
    TRef<IFileSystemManage> pManager(pRaw);
    EXPECT_LT(m_pWriter->SafeWrite(W(sUrl).Get(), Data("new").Get(), nullptr, m_pFileSystem.Get(), pManager.Get()), 0);
    ASSERT_FALSE(pRaw->m_From.empty());
    SProcessIdentity self;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(CurrentProcessId(), self));
    const std::regex form(std::regex_replace(sUrl, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + R"(\.[0-9]{13,}-)" +
                          std::to_string(self.nPid) + "-" + std::to_string(self.nStartTicks) + R"(-[0-9a-f]{16}\.tmp)");
    EXPECT_TRUE(std::regex_match(pRaw->m_From[0], form)) << pRaw->m_From[0];
    EXPECT_EQ("<none>", Content(pRaw->m_From[0]));  // removed after the failure
}

// A writer killed mid-write leaves its temporary. RemoveOrphanTemporaries removes, in a store's
// folder and the node folders below it, those of writers that no longer run, and leaves the live
// ones' and every other file alone.
TEST_F(SafeFileWriterTest, TemporariesOfEndedWritersAreRemoved) {
    namespace fs = std::filesystem;
    const auto Put = [](const std::string& sPath, const std::string& sContent) {
        fs::create_directories(fs::path(sPath).parent_path());
        WriteFile(sPath, sContent);
    };
    SProcessIdentity self;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(CurrentProcessId(), self));
    int32_t nEnded = 0, nExit = 0;
    ASSERT_EQ(XRES_OK, LaunchProcess({"/bin/true"}, SLaunchOptions{}, &nEnded));
    ASSERT_EQ(XRES_OK, WaitChildProcessFor(nEnded, 30000, &nExit));
    const std::string sEnded = "-" + std::to_string(nEnded) + "-" + std::to_string(self.nStartTicks);
    const std::string sSelf = "-" + std::to_string(self.nPid) + "-" + std::to_string(self.nStartTicks);
    const std::string sReused = "-" + std::to_string(self.nPid) + "-" + std::to_string(self.nStartTicks + 1);
    const std::string sStore = P("store");
    for (const char* pszIndex : {"index.xml", "Program/index.xml", "Program/deep/index.xml.new", "outside/index.xml"})
        Put(sStore + "/" + pszIndex, "<index/>");
    fs::create_directories(sStore + "/plain/inner");
    // A link to a store's folder elsewhere.
    Put(P("elsewhere/index.xml"), "<index/>");
    fs::create_directory_symlink(P("elsewhere"), sStore + "/link");
    const struct {
        std::string sName;
        bool bRemoved;
    } cases[] = {
        {"index.xml.17650000000000" + sEnded + ".tmp", true},
        {"index.xml.17650000000001" + sReused + ".tmp", true},  // the id now belongs to another process
        {"index.xml.17650000000002" + sSelf + ".tmp", false},   // a live writer's
        {"index.xml.17650000000012" + sEnded + "-0123456789abcdef.tmp", true},  // with its random part
        {"index.xml.17650000000013" + sSelf + "-0123456789abcdef.tmp", false},
        {"index.xml.17650000000014" + sEnded + "-0123456789ABCDEF.tmp", false},  // no random part of ours
        {"index.xml.17650000000015" + sEnded + "-0123456789abcde.tmp", false},
        {"Program/index.xml.176500000000010" + sEnded + ".tmp", true},
        {"Program/deep/value.bin.17650000000003" + sEnded + ".tmp", true},  // a folder with only ".new"
        {"plain/v.17650000000004" + sEnded + ".tmp", true},     // a folder of a store's folder
        {"plain/inner/v.17650000000005" + sEnded + ".tmp", false},  // below a folder that is no store's
        {"outside/index.xml.17650000000006" + sEnded + ".tmp", true},  // a real node folder
        {"index.xml.17000000000000.tmp", true},  // the earlier form, made before anything now running
        {"index.xml.17000000000001.tmp", false},  // the same, made after a program of ours started
        {"index.xml.123.tmp", false},             // too few digits for the earlier form
        {"notes.tmp", false},
        {".17650000000007" + sEnded + ".tmp", false},  // no base name
        {"index.xml.17650000000008" + sEnded + "-x.tmp", false},
        {"index.xml.17650000000009" + sEnded + ".tmp.bak", false},
        {"index.xml.new", false},
        {"index.xml.old", false},
    };
    for (const auto& c : cases) Put(sStore + "/" + c.sName, "x");
    fs::last_write_time(sStore + "/index.xml.17000000000000.tmp",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
    // A program of ours that started before "index.xml.17000000000001.tmp" was made, still running.
    const std::string sSleeper = P("bin/quenfold-sleeper");
    fs::create_directories(P("bin"));
    fs::copy_file("/bin/sleep", sSleeper, fs::copy_options::overwrite_existing);
    int32_t nSleeper = 0;
    ASSERT_EQ(XRES_OK, LaunchProcess({sSleeper, "60"}, SLaunchOptions{}, &nSleeper));
    SProcessIdentity sleeper;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(nSleeper, sleeper));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // beyond the second of margin
    fs::remove(sStore + "/index.xml.17000000000001.tmp");
    Put(sStore + "/index.xml.17000000000001.tmp", "x");
    // Through the link, nothing is looked at.
    const std::string sLinked = P("elsewhere/index.xml.17650000000011" + sEnded + ".tmp");
    Put(sLinked, "x");

    const int32_t nRemoved = CSafeFileWriter::RemoveOrphanTemporaries(sStore + "/");
    (void)KillProcess(sleeper);
    (void)WaitChildProcessFor(nSleeper, 30000, &nExit);
    int32_t nExpected = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(!c.bRemoved, fs::exists(sStore + "/" + c.sName)) << c.sName;
        nExpected += c.bRemoved ? 1 : 0;
    }
    EXPECT_EQ(nExpected, nRemoved);
    EXPECT_TRUE(fs::exists(sLinked));
    for (const char* pszIndex : {"index.xml", "Program/index.xml", "Program/deep/index.xml.new", "outside/index.xml"})
        EXPECT_TRUE(fs::exists(sStore + "/" + std::string(pszIndex))) << pszIndex;
    // A folder that does not exist is no error.
    EXPECT_EQ(0, CSafeFileWriter::RemoveOrphanTemporaries(P("missing")));
}

// ZipFSTest.cpp: members of zip archives opened through the file-system facade with
// "archive" + "::" + member paths.
#include "files/ZipWriter.h"
#include "files/tests/FilesFixture.h"
#include "testing/TestTemp.h"

namespace {

class ZipFSTest : public FilesTest {
protected:
    void TearDown() override {
        // Cached archives hold their files open: they are let go before the leak check.
        if (IFileSystemCache* p = QueryAs<IFileSystemCache>(Driver("x.zip::m").Get())) (void)p->FlushCache();
        FilesTest::TearDown();
    }
    TRef<IFileSystemDriver> Driver(const std::string& sPath) {
        TRef<IFileSystemDriver> p;
        m_pFileSystem->FindDriver(p.Receive(), W(sPath).Get());
        return p;
    }
    // The archive is made by one python run before the suite's first kernel exists (a python start
    // takes a second on a busy machine); each test reads its own copy.
    static void SetUpTestSuite() {
        const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
        s_Dir = std::filesystem::path((pszState && *pszState) ? pszState
                                                              : TestTempFolder()) /
                ("zipfs-archives-" + std::to_string(reinterpret_cast<uintptr_t>(&s_Dir)) + "-" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        std::filesystem::create_directories(s_Dir);
        WriteFile((s_Dir / "make.py").string(),
                  "import io, sys, zipfile\n"
                  "inner = io.BytesIO()\n"
                  "with zipfile.ZipFile(inner, 'w') as z:\n"
                  "    z.writestr('deep.txt', 'nested')\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                  "    z.writestr('Sub/File.TXT', 'deflated ' * 1000, compress_type=zipfile.ZIP_DEFLATED)\n"
                  "    z.writestr('top.txt', 'stored', compress_type=zipfile.ZIP_STORED)\n"
                  "    z.writestr(zipfile.ZipInfo('../escape.txt'), 'outside')\n"
                  "    z.writestr('inner.zip', inner.getvalue())\n");
        ASSERT_EQ(0, std::system(("python3 " + (s_Dir / "make.py").string() + " " + (s_Dir / "a.zip").string()).c_str()));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(s_Dir, ec);
    }
    void MakeArchive() {
        m_sArchive = P("a.zip");
        ASSERT_TRUE(std::filesystem::copy_file(s_Dir / "a.zip", m_sArchive));
    }
    static std::filesystem::path s_Dir;
    std::string m_sArchive;
};

std::filesystem::path ZipFSTest::s_Dir;

}  // namespace

TEST_F(ZipFSTest, MembersReadThroughTheFacade) {
    MakeArchive();
    std::string sDeflated;
    for (int i = 0; i < 1000; ++i) sDeflated += "deflated ";
    EXPECT_TRUE(ReadThrough(m_sArchive + "::Sub/File.TXT") == sDeflated);
    EXPECT_TRUE(ReadThrough(m_sArchive + "::sub\\file.txt") == sDeflated);  // ASCII case, '\' as '/'
    EXPECT_EQ("stored", ReadThrough(m_sArchive + "::top.txt"));
    EXPECT_EQ("nested", ReadThrough(m_sArchive + "::inner.zip::deep.txt"));  // an archive inside one
    EXPECT_EQ("<none>", ReadThrough(m_sArchive + "::missing.txt"));
    EXPECT_EQ("<none>", ReadThrough(m_sArchive + "::../escape.txt"));
    EXPECT_EQ("<none>", ReadThrough(P("none.zip") + "::top.txt"));
    // The archive file itself is still a plain file.
    EXPECT_EQ(ReadFile(m_sArchive), ReadThrough(m_sArchive));
}

// Which paths the driver takes: the archive part's text from its last '.' starts with ".zip" or ".csa"
// (also when that dot lies in a folder name: the archive then fails to load and nothing opens).
TEST_F(ZipFSTest, AcceptedPaths) {
    TRef<IFileSystemDriver> pZip = Driver("a.zip::m");
    ASSERT_TRUE(pZip);
    struct {
        const char* szPath;
        bool bAccepted;
    } const kCases[] = {
        {"/d/a.zip::sub/file.txt", true}, {"a.zipx::m", true},   {"a.csa::m", true},   {"a.ZIP::m", false},
        {"a.zip", false},                 {"::a.zip", false},    {"a.txt::m", false},  {"x.zip::a.zip::m", true},
        {"a.zip::", true},                {"dir.zip/a::m", true},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.bAccepted, pZip->Accept(W(c.szPath).Get()) == XRES_OK) << c.szPath;
    EXPECT_EQ(XRES_INVALIDARG, pZip->Accept(nullptr));
}

// Archives are cached by path; a flush (or mode 0x20) makes a changed archive visible.
TEST_F(ZipFSTest, CacheIsFlushed) {
    MakeArchive();
    EXPECT_EQ("stored", ReadThrough(m_sArchive + "::top.txt"));
    {
        CZipFileSink sink;
        ASSERT_TRUE(sink.Open(m_sArchive));
        CZipWriter writer(&sink);
        ASSERT_EQ(0, writer.AddMember("top.txt", "changed", 7, false, 0));
        ASSERT_EQ(0, writer.Finish(""));
        ASSERT_TRUE(sink.Close());
    }
    // The cached directory no longer matches the file: its member fails its checks, and nothing
    // opens rather than wrong bytes.
    EXPECT_EQ("<none>", ReadThrough(m_sArchive + "::top.txt"));
    TRef<ISourceStream> p;
    m_pFileSystem->OpenRead(p.Receive(), W(m_sArchive + "::top.txt").Get(), 0x20);
    ASSERT_TRUE(p);
    char buffer[16] = {};
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, p->Read(buffer, sizeof(buffer), &nGot));
    EXPECT_EQ("changed", std::string(buffer, size_t(nGot)));
}

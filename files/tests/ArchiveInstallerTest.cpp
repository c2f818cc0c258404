// ArchiveInstallerTest.cpp: installing zip archives over folders.
#include "core/IOrlimDataBuffer.h"
#include "core/IStringToStream.h"
#include "files/ArchiveInstaller.h"
#include "files/ZipWriter.h"
#include "files/tests/FilesFixture.h"
#include "kernel/Delegate.h"
#include "platform/ProcessLaunch.h"

namespace {
class ArchiveInstallerTest : public FilesTest {
protected:
    // Writes a zip archive with the members (name, content) in order.
    void MakeArchive(const std::string& sPath, const std::vector<std::pair<std::string, std::string>>& members) {
        CZipFileSink sink;
        ASSERT_TRUE(sink.Open(sPath));
        CZipWriter writer(&sink);
        for (const auto& [sName, sContent] : members)
            ASSERT_EQ(0, writer.AddMember(sName, sContent.data(), sContent.size(), true, 0));
        ASSERT_EQ(0, writer.Finish(""));
        ASSERT_TRUE(sink.Close());
    }
    // Installs and returns the result; the output text goes to m_sOutput.
    int32_t Install(const std::string& sArchive, IDelegate* pMapper = nullptr) {
        TRef<IOrlimDataBuffer> pOut;
        EXPECT_TRUE(CreateInstanceById(pOut));
        TRef<IStringToStream> pWriter;
        EXPECT_TRUE(CreateInstanceById(pWriter));
        (void)pWriter->DestinationUser()->SetDestination(QueryAs<IDestStream>(pOut.Get()));
        const int32_t nResult = InstallArchive(W(sArchive).Get(), W(P("dest") + "/").Get(), pWriter.Get(), pMapper);
        pWriter = nullptr;
        SConstByteSpan span{nullptr, 0};
        pOut->GetConstSpan(&span);
        m_sOutput.assign(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
        return nResult;
    }
    bool Has(const std::string& sLine) const { return m_sOutput.find(sLine) != std::string::npos; }
    // Names in the destination folder that are left-over moved-aside copies.
    size_t LeftOvers() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(P("dest")))
            if (entry.path().string().find("_delme_") != std::string::npos) ++n;
        return n;
    }
    std::string m_sOutput;
};

TEST_F(ArchiveInstallerTest, CopiesMembersAndDeletesWhatIsMarked) {
    std::filesystem::create_directories(P("dest/sub"));
    WriteFile(P("dest/keep.txt"), "untouched");
    WriteFile(P("dest/a.txt"), "old a");
    WriteFile(P("dest/gone.txt"), "to delete");
    WriteFile(P("elsewhere.txt"), "named by a delpath member");
    MakeArchive(P("pkg.zip"), {{"a.txt", "new a"},
                               {"sub/deep/b.bin", std::string("\0\1", 2)},
                               {"gone.txt.delme", ""},
                               {"x.delpath", P("elsewhere.txt")}});
    EXPECT_EQ(XRES_OK, Install(P("pkg.zip")));
    EXPECT_EQ("new a", ReadFile(P("dest/a.txt")));
    EXPECT_EQ(std::string("\0\1", 2), ReadFile(P("dest/sub/deep/b.bin")));
    EXPECT_EQ("untouched", ReadFile(P("dest/keep.txt")));
    EXPECT_FALSE(std::filesystem::exists(P("dest/gone.txt")));
    EXPECT_FALSE(std::filesystem::exists(P("elsewhere.txt")));
    EXPECT_EQ(0u, LeftOvers());
    EXPECT_TRUE(Has("file: " + P("pkg.zip") + "::a.txt\n")) << m_sOutput;
}

// A member may not leave the folder: "../", absolute paths and drive prefixes are refused while
// the other members are still installed.
TEST_F(ArchiveInstallerTest, MembersThatLeaveTheFolderAreRefused) {
    std::filesystem::create_directories(P("dest"));
    MakeArchive(P("evil.zip"), {{"../escaped.txt", "bad"},
                                {"sub/../../escaped2.txt", "bad"},
                                {"/tmp/abs-" + std::to_string(CurrentProcessId()) + ".txt", "bad"},
                                {"C:/drive.txt", "bad"},
                                {"fine.txt", "good"}});
    EXPECT_EQ(XRES_FAIL, Install(P("evil.zip")));
    EXPECT_FALSE(std::filesystem::exists(P("escaped.txt")));
    EXPECT_FALSE(std::filesystem::exists(P("escaped2.txt")));
    EXPECT_FALSE(std::filesystem::exists("/tmp/abs-" + std::to_string(CurrentProcessId()) + ".txt"));
    EXPECT_EQ("good", ReadFile(P("dest/fine.txt")));
    EXPECT_TRUE(Has("WARNING: cannot open: " + P("evil.zip") + "::../escaped.txt\n")) << m_sOutput;
}

TEST_F(ArchiveInstallerTest, MapperThatLeavesTheFolderIsRefused) {
    std::filesystem::create_directories(P("dest"));
    MakeArchive(P("pkg.zip"), {{"a.txt", "A"}, {"b.txt", "B"}});
    TRef<CObjectFunctionDelegate> pMapper = MakeDelegate<TRef<IObject>(IObject*)>(
        "test mapper", nullptr, [](IObject* pArgument) -> TRef<IObject> {
            const std::string s = Narrow(QueryAs<IWideString>(pArgument));
            return TRef<IObject>(W(s == "a.txt" ? "renamed.txt" : "../out.txt").Get());
        });
    ASSERT_TRUE(pMapper);
    EXPECT_EQ(XRES_FAIL, Install(P("pkg.zip"), pMapper->AsDelegate()));
    EXPECT_EQ("A", ReadFile(P("dest/renamed.txt")));
    EXPECT_FALSE(std::filesystem::exists(P("out.txt")));
}

TEST_F(ArchiveInstallerTest, MemberThatCannotBeWrittenIsReported) {
    std::filesystem::create_directories(P("dest"));
    WriteFile(P("dest/a"), "a file where a folder is needed");
    MakeArchive(P("pkg.zip"), {{"a/b.txt", "x"}, {"c.txt", "C"}});
    EXPECT_LT(Install(P("pkg.zip")), 0);
    EXPECT_TRUE(Has("WARNING: cannot copy: " + P("pkg.zip") + "::a/b.txt\n")) << m_sOutput;
    EXPECT_EQ("a file where a folder is needed", ReadFile(P("dest/a")));
    EXPECT_EQ("C", ReadFile(P("dest/c.txt")));
}

TEST_F(ArchiveInstallerTest, UnreadableArchiveIsAnError) {
    WriteFile(P("broken.zip"), "not a zip archive");
    EXPECT_EQ(XRES_FAIL, Install(P("broken.zip")));
    EXPECT_TRUE(Has("ERROR: cannot open: " + P("broken.zip") + "\n")) << m_sOutput;
    EXPECT_EQ(XRES_FAIL, InstallArchive(nullptr, W("x/").Get(), nullptr, nullptr));
}
}  // namespace

// LimitWriterTest.cpp: the size-limited writer at its limit, its header replay and its names.
#include "files/IOrlimLimitWriter.h"
#include "files/tests/FilesFixture.h"

namespace {
class LimitWriterTest : public FilesTest {
protected:
    TRef<IOrlimLimitWriter> Open(const std::string& sUrl, int64_t nLimit, const std::string& sHeader) {
        TRef<IOrlimLimitWriter> p;
        EXPECT_TRUE(CreateInstanceById(p));
        EXPECT_EQ(XRES_OK, p->SetLimit(nLimit));
        EXPECT_EQ(XRES_OK, p->Open(W(sUrl).Get()));
        if (!sHeader.empty()) {
            EXPECT_EQ(XRES_OK, p->BeginHeader());
            EXPECT_EQ(XRES_OK, p->Write(sHeader.data(), int32_t(sHeader.size())));
            EXPECT_EQ(XRES_OK, p->EndHeader());
        }
        return p;
    }
    static std::string Name(IOrlimLimitWriter* p) {
        CWideStringRef s;
        QueryAs<IStreamName>(p)->GetName(s.Receive());
        return Narrow(s);
    }
};
}  // namespace

TEST_F(LimitWriterTest, SwitchCutsTheFileAndReplaysTheHeader) {
    TRef<IOrlimLimitWriter> p = Open(P("main.log"), 1000, "BOM");
    const std::string a(600, 'a'), b(600, 'b');
    ASSERT_EQ(XRES_OK, p->Write(a.data(), 600));
    // The current file is held at the limit's size while it is written.
    EXPECT_EQ(1000u, std::filesystem::file_size(P("main.1.log")));
    EXPECT_EQ(P("main.1.log"), Name(p.Get()));
    ASSERT_EQ(XRES_OK, p->Write(b.data(), 600));
    EXPECT_EQ("BOM" + a, ReadFile(P("main.1.log")));
    EXPECT_EQ(P("main.2.log"), Name(p.Get()));
    p = nullptr;  // the release cuts the file being written to its bytes
    EXPECT_EQ("BOM" + b, ReadFile(P("main.2.log")));
}

TEST_F(LimitWriterTest, OversizedWriteIsCutToTheRoomAfterTheHeader) {
    TRef<IOrlimLimitWriter> p = Open(P("big.log"), 1000, "HDR");
    std::string data(2000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    ASSERT_EQ(XRES_OK, p->Write(data.data(), 2000));
    EXPECT_EQ("HDR", ReadFile(P("big.1.log")));
    p = nullptr;
    EXPECT_EQ("HDR" + data.substr(0, 997), ReadFile(P("big.2.log")));
}

TEST_F(LimitWriterTest, ThirdFileGoesBackToTheFirst) {
    TRef<IOrlimLimitWriter> p = Open(P("r.log"), 10, "");
    ASSERT_EQ(XRES_OK, p->Write("0123456", 7));
    ASSERT_EQ(XRES_OK, p->Write("abcdefg", 7));
    ASSERT_EQ(XRES_OK, p->Write("ABCDEFG", 7));
    EXPECT_EQ(P("r.1.log"), Name(p.Get()));
    EXPECT_EQ("abcdefg", ReadFile(P("r.2.log")));
    p = nullptr;
    EXPECT_EQ("ABCDEFG", ReadFile(P("r.1.log")));
}

TEST_F(LimitWriterTest, NamesWithoutADot) {
    TRef<IOrlimLimitWriter> p = Open(P("logfile"), 100, "");
    EXPECT_EQ(P("logfile"), Name(p.Get()));
    EXPECT_TRUE(std::filesystem::exists(P("logfile.2")));
    EXPECT_EQ(2, p->GetFileCount());
}

// A dot in a folder's name is not the file's extension: the files stay in that folder.
TEST_F(LimitWriterTest, DotInAFolderNameIsNoExtension) {
    std::filesystem::create_directories(P("app.d"));
    TRef<IOrlimLimitWriter> p = Open(P("app.d/log"), 100, "");
    EXPECT_EQ(P("app.d/log"), Name(p.Get()));
    EXPECT_TRUE(std::filesystem::exists(P("app.d/log.2")));
    TRef<IOrlimLimitWriter> q = Open(P("app.d/x.txt"), 100, "");
    EXPECT_EQ(P("app.d/x.1.txt"), Name(q.Get()));
}

// Limits beyond 2 GiB are counted in 64 bits: writes are neither cut nor switched early.
TEST_F(LimitWriterTest, LargeLimitCountsIn64Bits) {
    TRef<IOrlimLimitWriter> p = Open(P("huge.log"), int64_t(5) << 30, "H");
    const std::string data(4096, 'd');
    for (int i = 0; i < 4; ++i) ASSERT_EQ(XRES_OK, p->Write(data.data(), int32_t(data.size())));
    EXPECT_EQ(P("huge.1.log"), Name(p.Get()));
    EXPECT_EQ(int64_t(5) << 30, p->GetSize());  // held at the limit (a sparse file)
    EXPECT_EQ(1 + 4 * 4096, p->GetPosition());
    p = nullptr;
    EXPECT_EQ(1u + 4 * 4096, std::filesystem::file_size(P("huge.1.log")));
}

TEST_F(LimitWriterTest, RefusesUseWithoutALimitOrAnOpenFile) {
    TRef<IOrlimLimitWriter> p;
    ASSERT_TRUE(CreateInstanceById(p));
    EXPECT_EQ(XRES_FAIL, p->Write("x", 1));
    EXPECT_EQ(XRES_NOTREADY, p->Open(W(P("nolimit.log")).Get()));
    EXPECT_EQ(XRES_INVALIDARG, p->SetLimit(0));
    EXPECT_EQ(XRES_OK, p->SetLimit(10));
    EXPECT_EQ(XRES_FAIL, p->Open(nullptr));
    EXPECT_EQ(XRES_FAIL, p->Open(W(P("no/such/dir/x.log")).Get()));
    EXPECT_EQ(XRES_FAIL, p->Write("x", 1));
    EXPECT_EQ(-1, p->GetSize());
}

TEST_F(LimitWriterTest, TempFilesWork) {
    TRef<IOrlimLimitWriter> p = Open("temp://lw/m.log", 8, "");
    ASSERT_EQ(XRES_OK, p->Write("12345", 5));
    ASSERT_EQ(XRES_OK, p->Write("67890", 5));
    EXPECT_EQ("12345", ReadThrough("temp://lw/m.1.log"));
    p = nullptr;
    EXPECT_EQ("67890", ReadThrough("temp://lw/m.2.log"));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://lw/m.1.log").Get()));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://lw/m.2.log").Get()));
}

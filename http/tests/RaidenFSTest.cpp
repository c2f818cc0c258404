// RaidenFSTest.cpp: the Raiden file system through the file-system facade: which URLs it takes,
// files written and read back, the ".rdn!" stored names, keys, and failed writes reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/IStream.h"
#include "files/FilesRegistration.h"
#include "files/IFileSystem.h"
#include "http/HttpCryptors.h"
#include "http/RaidenFS.h"
#include "http/tests/CryptoTestSupport.h"
#include "http/tests/HttpFixture.h"
#include "testing/TestTemp.h"

namespace {

struct CFilesClassesBoundForRaiden {
    CFilesClassesBoundForRaiden() { RegisterFilesClasses(); }
};

class RaidenFSTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
        const std::filesystem::path base = (pszState && *pszState) ? std::filesystem::path(pszState)
                                                                   : std::filesystem::path(TestTempFolder());
        const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_Dir = base / (std::string("raiden-") + pInfo->name() + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::remove_all(m_Dir);
        std::filesystem::create_directories(m_Dir);
        TRef<IWideString> pWide;
        MakeEmptyWideString(pWide);
        TRef<INarrowString> pNarrow;
        MakeEmptyNarrowString(pNarrow);
        (void)CreateInstanceById(m_pFacade);
        m_nKernelRefs = m_Kernel.SettledRefCount();
    }
    void TearDown() override {
        EXPECT_EQ(m_nKernelRefs, m_Kernel.SettledRefCount()) << "objects leaked";
        m_pFacade = nullptr;
        std::filesystem::remove_all(m_Dir);
    }

    std::u16string PathOf(const std::string& name) const {
        const std::string s = (m_Dir / name).string();
        return std::u16string(s.begin(), s.end());
    }
    std::string FileBytes(const std::string& name) const {
        std::ifstream in(m_Dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void WriteFileBytes(const std::string& name, const std::string& bytes) const {
        std::ofstream out(m_Dir / name, std::ios::binary);
        out << bytes;
    }
    // Writes through the facade and commits by releasing the writer, as every older caller does.
    bool WriteByRelease(const std::u16string& url, const std::string& content) {
        TRef<IDestStream> pWriter;
        m_pFacade->Writer()->OpenWrite(pWriter.Receive(), Wide(url).Get(), 2);
        if (!pWriter) return false;
        EXPECT_EQ(XRES_OK, pWriter->Write(content.data(), int32_t(content.size())));
        return true;
    }
    // The whole content read through the facade, or "<null>".
    std::string ReadAll(const std::u16string& url) {
        TRef<ISourceStream> pSource;
        m_pFacade->OpenRead(pSource.Receive(), Wide(url).Get(), 0);
        if (!pSource) return "<null>";
        std::string out;
        char rgChunk[7];
        for (;;) {
            int32_t nGot = 0;
            const int32_t nResult = pSource->Read(rgChunk, int32_t(sizeof(rgChunk)), &nGot);
            if (nResult < 0 || nGot <= 0) break;
            out.append(rgChunk, size_t(nGot));
        }
        return out;
    }

    CHttpClassesBound m_HttpBound;
    CFilesClassesBoundForRaiden m_FilesBound;
    CKernelScope m_Kernel;
    TRef<IFileSystem> m_pFacade;
    std::filesystem::path m_Dir;
    int32_t m_nKernelRefs = 0;
};

const std::u16string kKey16 = u"0123456789ABCDEF";

}  // namespace

TEST_F(RaidenFSTest, AcceptsOnlyRdnPathsWithAKey) {
    struct Row {
        const char* szWhat;
        std::u16string url;
        bool bAccepted;
    };
    const Row kRows[] = {
        {"path ending in .rdn with key", u"/data/a.rdn::" + kKey16, true},
        {".rdn! extension", u"/data/a.xml.rdn!::" + kKey16, true},
        {"anything may follow .rdn", u"/data/a.rdnx::k", true},
        {"only the last :: counts", u"x.zip::a.rdn::k", true},
        {"no .rdn before ::", u"/data/a.xml::" + kKey16, false},
        {".rdn without ::", u"/data/a.rdn", false},
        {"upper case is another extension", u"/data/a.RDN::k", false},
        {"one character before ::", u"a::k", false},
        {"no dot at all", u"/data/rdn::k", false},
        // The last '.' of the path decides, even inside a folder name.
        {"the .rdn is in a folder name", u"/data.rdn/a::k", true},
    };
    TRef<IFileSystemDriver> pDriver;
    ASSERT_TRUE(CreateInstanceById(pDriver, 1));
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szWhat);
        EXPECT_EQ(row.bAccepted ? XRES_OK : XRES_FAIL, pDriver->Accept(Wide(row.url).Get()));
    }
    EXPECT_EQ(XRES_INVALIDARG, pDriver->Accept(nullptr));
    // The facade hands an accepted URL to this driver and every other one elsewhere.
    TRef<IFileSystemDriver> pFound;
    m_pFacade->FindDriver(pFound.Receive(), Wide(u"/data/a.rdn::" + kKey16).Get());
    ASSERT_TRUE(pFound);
    EXPECT_STREQ("OrlimRaidenFS", QueryAs<IClassInfo>(pFound.Get())->GetClassName());
}

TEST_F(RaidenFSTest, SplitsStoredNameAndKey) {
    struct Row {
        std::u16string url, stored, key;
    };
    const Row kRows[] = {
        {u"/d/a.rdn::" + kKey16, u"/d/a.rdn", kKey16},
        {u"/d/a.xml.rdn!::" + kKey16, u"/d/a.xml", kKey16},
        // A key holding a '.' counts only up to it.
        {u"/d/a.rdn::" + kKey16 + u".ignored", u"/d/a.rdn", kKey16},
        {u"/d/a.rdn::", u"/d/a.rdn", u""},
    };
    for (const Row& row : kRows) {
        std::u16string stored, key;
        ASSERT_TRUE(SplitRaidenFileURL(row.url, stored, key));
        EXPECT_EQ(row.stored, stored);
        EXPECT_EQ(row.key, key);
    }
    std::u16string stored, key;
    EXPECT_FALSE(SplitRaidenFileURL(u"/d/a.rdn:k", stored, key));
    EXPECT_FALSE(SplitRaidenFileURL(u"/d/a.rdn", stored, key));
}

TEST_F(RaidenFSTest, ThreeBytesStoreEightAndReadBack) {
    const std::u16string url = PathOf("a.rdn") + u"::" + kKey16;
    ASSERT_TRUE(WriteByRelease(url, "abc"));
    const std::string stored = FileBytes("a.rdn");
    ASSERT_EQ(8u, stored.size());
    // The file is exactly the Raiden cipher text of the content, without any header.
    TRef<IOrlimHTTPCryptor> pCryptor = CryptorByClass("OrlimHTTPCryptorRaiden");
    TRef<IOrlimDataBuffer> pKey = BufferOf("0123456789ABCDEF");
    ASSERT_EQ(XRES_OK, pCryptor->SetKey(pKey.Get()));
    TRef<IOrlimDataBuffer> pPlain = BufferOf("abc");
    ASSERT_EQ(XRES_OK, pCryptor->Encrypt(pPlain));
    EXPECT_EQ(HexOf(BytesOf(pPlain.Get())), HexOf(stored));
    EXPECT_EQ("abc", ReadAll(url));
}

TEST_F(RaidenFSTest, LargerContentRoundTrips) {
    std::string content;
    for (int i = 0; i < 100000; ++i) content.push_back(char(i * 7 + (i >> 8)));
    const std::u16string url = PathOf("big.rdn") + u"::" + kKey16;
    {
        TRef<IDestStream> pWriter;
        m_pFacade->Writer()->OpenWrite(pWriter.Receive(), Wide(url).Get(), 0);
        ASSERT_TRUE(pWriter);
        // Many small writes are collected into one file.
        for (size_t i = 0; i < content.size(); i += 999) {
            const size_t n = std::min<size_t>(999, content.size() - i);
            ASSERT_EQ(XRES_OK, pWriter->Write(content.data() + i, int32_t(n)));
        }
    }
    EXPECT_EQ(size_t(RaidenPaddedSize(int64_t(content.size()))), FileBytes("big.rdn").size());
    EXPECT_EQ(content, ReadAll(url));
}

TEST_F(RaidenFSTest, BangExtensionUsesTheFileWithoutIt) {
    const std::u16string url = PathOf("settings.xml.rdn!") + u"::" + kKey16;
    ASSERT_TRUE(WriteByRelease(url, "<settings/>"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "settings.xml.rdn!"));
    EXPECT_EQ(RaidenPaddedSize(11), int64_t(FileBytes("settings.xml").size()));
    EXPECT_EQ("<settings/>", ReadAll(url));
}

TEST_F(RaidenFSTest, KeyIsCutAtItsFirstDot) {
    ASSERT_TRUE(WriteByRelease(PathOf("k.rdn") + u"::" + kKey16 + u".anything", "payload"));
    EXPECT_EQ("payload", ReadAll(PathOf("k.rdn") + u"::" + kKey16));
    EXPECT_EQ("payload", ReadAll(PathOf("k.rdn") + u"::" + kKey16 + u".other"));
}

TEST_F(RaidenFSTest, WrongKeyMissingFileAndDamageGiveNothing) {
    const std::u16string url = PathOf("w.rdn") + u"::" + kKey16;
    ASSERT_TRUE(WriteByRelease(url, "secret settings"));
    EXPECT_EQ("<null>", ReadAll(PathOf("w.rdn") + u"::FEDCBA9876543210"));
    EXPECT_EQ("<null>", ReadAll(PathOf("missing.rdn") + u"::" + kKey16));
    WriteFileBytes("cut.rdn", FileBytes("w.rdn").substr(0, 8));
    EXPECT_EQ("<null>", ReadAll(PathOf("cut.rdn") + u"::" + kKey16));
    WriteFileBytes("empty.rdn", "");
    EXPECT_EQ("<null>", ReadAll(PathOf("empty.rdn") + u"::" + kKey16));
}

TEST_F(RaidenFSTest, ShortKeysAreRefusedOnBothSides) {
    // The cipher cannot run with fewer than 16 key bytes: no writer, and nothing stored.
    TRef<IDestStream> pWriter;
    m_pFacade->Writer()->OpenWrite(pWriter.Receive(), Wide(PathOf("s.rdn") + u"::short").Get(), 0);
    EXPECT_FALSE(pWriter);
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "s.rdn"));
    WriteFileBytes("s.rdn", std::string(8, 'x'));
    EXPECT_EQ("<null>", ReadAll(PathOf("s.rdn") + u"::short"));
}

TEST_F(RaidenFSTest, FlushReportsTheWriteAndReleaseDoesNotWriteAgain) {
    const std::u16string url = PathOf("f.rdn") + u"::" + kKey16;
    TRef<IDestStream> pWriter;
    m_pFacade->Writer()->OpenWrite(pWriter.Receive(), Wide(url).Get(), 0);
    ASSERT_TRUE(pWriter);
    IFlushable* pFlush = QueryAs<IFlushable>(pWriter.Get());
    ASSERT_NE(nullptr, pFlush);
    ASSERT_EQ(XRES_OK, pWriter->Write("first", 5));
    ASSERT_EQ(XRES_OK, pFlush->Flush());
    EXPECT_EQ("first", ReadAll(url));
    // The file changed behind the writer's back stays as it is when nothing more was written.
    WriteFileBytes("f.rdn", "changed");
    pWriter = nullptr;
    EXPECT_EQ("changed", FileBytes("f.rdn"));
}

TEST_F(RaidenFSTest, FailedWriteIsReportedByFlush) {
    // The stored name lies in a folder that does not exist: the file cannot be created.
    const std::u16string url = PathOf("no-such-folder/x.rdn") + u"::" + kKey16;
    TRef<IDestStream> pWriter;
    m_pFacade->Writer()->OpenWrite(pWriter.Receive(), Wide(url).Get(), 0);
    ASSERT_TRUE(pWriter);
    ASSERT_EQ(XRES_OK, pWriter->Write("data", 4));
    EXPECT_LT(QueryAs<IFlushable>(pWriter.Get())->Flush(), 0);
    // Once the folder exists, the bytes still held are stored by the next flush.
    std::filesystem::create_directories(m_Dir / "no-such-folder");
    EXPECT_EQ(XRES_OK, QueryAs<IFlushable>(pWriter.Get())->Flush());
    pWriter = nullptr;
    EXPECT_EQ("data", ReadAll(url));
}

TEST_F(RaidenFSTest, WriterWithoutWritesStoresEmptyContent) {
    const std::u16string url = PathOf("e.rdn") + u"::" + kKey16;
    {
        TRef<IDestStream> pWriter;
        m_pFacade->Writer()->OpenWrite(pWriter.Receive(), Wide(url).Get(), 0);
        ASSERT_TRUE(pWriter);
    }
    EXPECT_EQ(8u, FileBytes("e.rdn").size());
    // Empty content is stored but, with its zero length trailer, never reads back.
    EXPECT_EQ("<null>", ReadAll(url));
}

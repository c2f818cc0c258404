// ZipStreamTest.cpp: listings inside archives, member streams that decode as they are read (with
// their read-back copy and its cap), corrupt members, and the extractor over archives in streams.
#include <cstring>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IZipArchiveExtractor.h"
#include "files/ZipMemberStream.h"
#include "files/tests/FilesFixture.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/ObjectBase.h"
#include "testing/TestTemp.h"

namespace {

struct SListed {
    std::string sName;
    bool bFolder;
    uint32_t nFlags;
    int64_t nSize;
};

std::vector<SListed> Listed(IDirectoryEnumerator* p) {
    std::vector<SListed> out;
    if (!p) return out;
    while (p->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        p->GetCurrent(pEntry.Receive());
        CWideStringRef sName;
        pEntry->GetName(sName.Receive());
        out.push_back({Narrow(sName), pEntry->IsFolder() != 0, pEntry->GetFlags(), pEntry->GetSize()});
    }
    return out;
}

// Reads until the stream ends or fails; the last result in *pnLast.
std::string ReadAll(ISourceStream* p, int32_t* pnLast, int32_t nChunk = 65536) {
    std::string s;
    std::vector<char> buffer(static_cast<size_t>(nChunk));
    for (;;) {
        int32_t nGot = 0;
        *pnLast = p->Read(buffer.data(), nChunk, &nGot);
        if (*pnLast < 0) return s;
        s.append(buffer.data(), size_t(nGot));
    }
}

std::string ReadN(ISourceStream* p, size_t n) {
    std::string s;
    std::vector<char> buffer(65536);
    while (s.size() < n) {
        int32_t nGot = 0;
        const int32_t nWant = int32_t(std::min<size_t>(buffer.size(), n - s.size()));
        if (p->Read(buffer.data(), nWant, &nGot) < 0) break;
        s.append(buffer.data(), size_t(nGot));
    }
    return s;
}

// A stream that can only be read forward, as a socket body is.
class CForwardOnlyStream final : public TObject<ISourceStream> {
public:
    explicit CForwardOnlyStream(std::string s) : m_sBytes(std::move(s)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_SourceStream || nId == IID_Object) ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        const size_t n = std::min<size_t>(size_t(nSize), m_sBytes.size() - m_nAt);
        *pnGot = int32_t(n);
        if (n == 0) return XRES_ENDOFSTREAM;
        std::memcpy(pBuffer, m_sBytes.data() + m_nAt, n);
        m_nAt += n;
        return XRES_OK;
    }

private:
    std::string m_sBytes;
    size_t m_nAt = 0;
};

class ZipStreamTest : public FilesTest {
protected:
    static void SetUpTestSuite() {
        const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
        s_Dir = std::filesystem::path((pszState && *pszState) ? pszState
                                                              : TestTempFolder()) /
                ("zipstream-" + std::to_string(reinterpret_cast<uintptr_t>(&s_Dir)) + "-" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        std::filesystem::create_directories(s_Dir);
        WriteFile((s_Dir / "make.py").string(),
                  "import os, random, sys, zipfile\n"
                  "os.chdir(sys.argv[1])\n"
                  "random.seed(7)\n"
                  "big = bytes(random.getrandbits(8) for _ in range(1 << 16)) * 48\n"  // 3 MiB
                  "open('big.bin', 'wb').write(big)\n"
                  "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    z.writestr('Docs/', '')\n"
                  "    z.writestr('Docs/Read.me', 'read me')\n"
                  "    z.writestr('docs/deep/x.txt', 'x' * 10)\n"
                  "    z.writestr('top.txt', 'top', compress_type=zipfile.ZIP_STORED)\n"
                  "    z.writestr(zipfile.ZipInfo('../evil.txt'), 'evil')\n"
                  "    z.writestr('big.bin', big)\n"
                  "    z.writestr('stored.bin', big, compress_type=zipfile.ZIP_STORED)\n"
                  "with zipfile.ZipFile('huge.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    with z.open('zeros', 'w') as f:\n"
                  "        for _ in range(101):\n"
                  "            f.write(bytes(1 << 20))\n");
        ASSERT_EQ(0, std::system(("python3 " + (s_Dir / "make.py").string() + " " + s_Dir.string()).c_str()));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(s_Dir, ec);
    }
    void TearDown() override {
        (void)m_pFileSystem->Cache()->FlushCache();  // cached archives go before the leak check
        FilesTest::TearDown();
    }
    std::string Archive(const std::string& sName) {
        const std::string s = P(sName);
        if (!std::filesystem::exists(s)) std::filesystem::copy_file(s_Dir / sName, s);
        return s;
    }
    TRef<ISourceStream> Open(const std::string& sPath) {
        TRef<ISourceStream> p;
        m_pFileSystem->OpenRead(p.Receive(), W(sPath).Get(), 0);
        return p;
    }
    static std::string Big() { return ReadFile((s_Dir / "big.bin").string()); }
    static std::filesystem::path s_Dir;
};

std::filesystem::path ZipStreamTest::s_Dir;

}  // namespace

TEST_F(ZipStreamTest, ListingGivesEveryMemberUnderThePrefix) {
    const std::string sZip = Archive("a.zip");
    TRef<IDirectoryEnumerator> p;
    m_pFileSystem->Lister()->List(p.Receive(), W(sZip + "::").Get(), nullptr);
    const std::vector<SListed> all = Listed(p.Get());
    // The unsafe name is left out; everything else in directory order, folders included.
    ASSERT_EQ(6u, all.size());
    EXPECT_EQ(sZip + "::Docs/", all[0].sName);
    EXPECT_TRUE(all[0].bFolder);
    EXPECT_EQ(sZip + "::Docs/Read.me", all[1].sName);
    EXPECT_FALSE(all[1].bFolder);
    EXPECT_EQ(365u, all[1].nFlags);
    EXPECT_EQ(7, all[1].nSize);
    EXPECT_EQ(sZip + "::top.txt", all[3].sName);
    EXPECT_EQ(int64_t(3 << 20), all[4].nSize);

    // Not only direct children, and ASCII case does not matter.
    p = nullptr;
    m_pFileSystem->Lister()->List(p.Receive(), W(sZip + "::DOCS\\").Get(), nullptr);
    const std::vector<SListed> docs = Listed(p.Get());
    ASSERT_EQ(3u, docs.size());
    EXPECT_EQ(sZip + "::docs/deep/x.txt", docs[2].sName);

    p = nullptr;
    m_pFileSystem->Lister()->List(p.Receive(), W(P("missing.zip") + "::").Get(), nullptr);
    EXPECT_FALSE(p);
}

TEST_F(ZipStreamTest, MemberStreamSeeksBackOverWhatWasRead) {
    const std::string sZip = Archive("a.zip");
    const std::string sBig = Big();
    for (const char* pszMember : {"::big.bin", "::stored.bin"}) {
        SCOPED_TRACE(pszMember);
        TRef<ISourceStream> p = Open(sZip + pszMember);
        ASSERT_TRUE(p);
        ISeekableStream* pSeek = QueryAs<ISeekableStream>(p.Get());
        ASSERT_NE(nullptr, pSeek);
        EXPECT_EQ(int64_t(sBig.size()), pSeek->GetSize());
        const std::string sFirst = ReadN(p.Get(), 1 << 20);
        ASSERT_TRUE(sFirst == sBig.substr(0, 1 << 20));
        EXPECT_EQ(int64_t(1 << 20), pSeek->GetPosition());
        ASSERT_EQ(XRES_OK, pSeek->Seek(0));
        EXPECT_TRUE(ReadN(p.Get(), 1 << 20) == sFirst);
        ASSERT_EQ(XRES_OK, pSeek->Seek(100));
        EXPECT_TRUE(ReadN(p.Get(), 50) == sBig.substr(100, 50));
        // Forward past what was read: decoded on the way.
        ASSERT_EQ(XRES_OK, pSeek->Seek(int64_t(2 << 20) + 3));
        EXPECT_TRUE(ReadN(p.Get(), 1000) == sBig.substr((2 << 20) + 3, 1000));
        EXPECT_EQ(XRES_FAIL, pSeek->Seek(int64_t(sBig.size()) + 1));
        ASSERT_EQ(XRES_OK, pSeek->Seek(0));
        int32_t nLast = 0;
        EXPECT_TRUE(ReadAll(p.Get(), &nLast, 10000) == sBig);
        EXPECT_EQ(XRES_ENDOFSTREAM, nLast);
    }
}

// Past 100 MiB the read-back copy goes: the stream reads on, but cannot go back.
TEST_F(ZipStreamTest, ReadBackCopyIsCapped) {
    TRef<ISourceStream> p = Open(Archive("huge.zip") + "::zeros");
    ASSERT_TRUE(p);
    ISeekableStream* pSeek = QueryAs<ISeekableStream>(p.Get());
    const int64_t nSize = pSeek->GetSize();
    ASSERT_EQ(int64_t(101) << 20, nSize);
    int32_t nLast = 0;
    const std::string s = ReadAll(p.Get(), &nLast, 1 << 20);
    EXPECT_EQ(XRES_ENDOFSTREAM, nLast);
    EXPECT_EQ(size_t(nSize), s.size());
    EXPECT_EQ(std::string::npos, s.find_first_not_of('\0'));
    EXPECT_EQ(XRES_NOTIMPL, pSeek->Seek(0));
    EXPECT_EQ(XRES_OK, pSeek->Seek(nSize));  // where it stands
}

// Corrupt data fails the read instead of ending the member early or quietly.
TEST_F(ZipStreamTest, CorruptMembersFail) {
    const std::string sZip = Archive("a.zip");
    std::string sBytes = ReadFile(sZip);
    const std::string sBig = Big();
    // Damage the stored copy of the big member in its middle: the CRC-32 no longer matches. Its
    // data follows its local header's name (python writes no extra field here).
    const size_t nStored = sBytes.find("stored.bin") + 10;
    ASSERT_TRUE(sBytes.compare(nStored, 4096, sBig, 0, 4096) == 0);
    sBytes[nStored + (2 << 20)] ^= 0x55;
    // And the deflated one: its data begins after its local header's name.
    const size_t nDeflated = sBytes.find("big.bin") + 7;
    sBytes[nDeflated + 5000] ^= 0x55;
    WriteFile(P("bad.zip"), sBytes);
    for (const char* pszMember : {"::stored.bin", "::big.bin"}) {
        SCOPED_TRACE(pszMember);
        TRef<ISourceStream> p = Open(P("bad.zip") + pszMember);
        ASSERT_TRUE(p);  // larger than what is checked at open
        int32_t nLast = 0;
        const std::string s = ReadAll(p.Get(), &nLast);
        EXPECT_EQ(XRES_FAIL, nLast);
        EXPECT_FALSE(s == sBig);
    }
    // A small member is checked whole when it is opened.
    std::string sSmall = ReadFile(sZip);
    const size_t nTop = sSmall.find("top.txttop");
    ASSERT_NE(std::string::npos, nTop);
    sSmall[nTop + 7] = 'X';
    WriteFile(P("small.zip"), sSmall);
    EXPECT_EQ("<none>", ReadThrough(P("small.zip") + "::top.txt"));
}

TEST_F(ZipStreamTest, ExtractorReadsArchivesFromStreams) {
    const std::string sZipBytes = ReadFile(Archive("a.zip"));
    TRef<IZipArchiveExtractor> pExtractor;
    ASSERT_TRUE(CreateInstanceById(pExtractor));
    TRef<ISourceStream> pMember;
    pExtractor->OpenRead(pMember.Receive(), W("top.txt").Get(), 0);
    EXPECT_FALSE(pMember);  // nothing loaded yet
    EXPECT_EQ(XRES_FAIL, pExtractor->SetSource(nullptr));

    TRef<IOrlimDataBuffer> pBuffer;
    MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sZipBytes.data()),
                                                     int32_t(sZipBytes.size())});
    ASSERT_EQ(XRES_OK, pExtractor->SetSource(pBuffer.Get()));
    TRef<IOrlimDataBuffer> pWhole;
    pExtractor->ReadMember(pWhole.Receive(), W("DOCS\\read.ME").Get());
    ASSERT_TRUE(pWhole);
    EXPECT_EQ("read me", std::string(reinterpret_cast<const char*>(pWhole->GetDataConst()), size_t(pWhole->GetSize())));
    pWhole = nullptr;
    pExtractor->ReadMember(pWhole.Receive(), W("../evil.txt").Get());
    EXPECT_FALSE(pWhole);

    TRef<IDirectoryEnumerator> pList;
    QueryAs<IFileSystemList>(pExtractor.Get())->List(pList.Receive(), W("docs/").Get(), nullptr);
    const std::vector<SListed> docs = Listed(pList.Get());
    ASSERT_EQ(3u, docs.size());
    EXPECT_EQ("Docs/", docs[0].sName);  // member names alone
    EXPECT_EQ("docs/deep/x.txt", docs[2].sName);

    // A member stream keeps its archive after the extractor moves on.
    pExtractor->OpenRead(pMember.Receive(), W("big.bin").Get(), 0);
    ASSERT_TRUE(pMember);
    TRef<IOrlimDataBuffer> pJunk;
    MakeDataBuffer(pJunk.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>("not a zip"), 9});
    EXPECT_EQ(XRES_FAIL, pExtractor->SetSource(pJunk.Get()));
    TRef<ISourceStream> pNone;
    pExtractor->OpenRead(pNone.Receive(), W("top.txt").Get(), 0);
    EXPECT_FALSE(pNone);  // the old archive was dropped
    int32_t nLast = 0;
    EXPECT_TRUE(ReadAll(pMember.Get(), &nLast) == Big());
    EXPECT_EQ(XRES_ENDOFSTREAM, nLast);

    // A stream that cannot seek is taken whole.
    TRef<ISourceStream> pForward(new CForwardOnlyStream(sZipBytes));
    ASSERT_EQ(XRES_OK, pExtractor->SetSource(pForward.Get()));
    pExtractor->OpenRead(pMember.Receive(), W("top.txt").Get(), 0);
    ASSERT_TRUE(pMember);
    EXPECT_EQ("top", ReadAll(pMember.Get(), &nLast));
}

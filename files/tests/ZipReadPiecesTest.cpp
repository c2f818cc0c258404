// ZipReadPiecesTest.cpp: members of Python-made archives read in pieces of every size, member
// streams after corrupt data, refused members (encrypted, unknown methods), names in code page 437
// and lookups that prefer the exact name.
#include <algorithm>
#include <vector>

#include "files/ZipArchive.h"
#include "files/ZipMemberStream.h"
#include "files/tests/FilesFixture.h"
#include "testing/TestTemp.h"

namespace {

class ZipReadPiecesTest : public FilesTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(s_Dir, ec);
    }
    void TearDown() override {
        (void)m_pFileSystem->Cache()->FlushCache();  // cached archives go before the leak check
        FilesTest::TearDown();
    }
    static std::string A(const std::string& sName) { return (s_Dir / sName).string(); }

    // The member read through a reader in pieces of nPiece bytes; "<failed at N>" when a read fails.
    static std::string ReadInPieces(CZipArchive& rArchive, const SZipEntry& rEntry, int32_t nPiece) {
        CZipEntryReader reader(rArchive, rEntry);
        std::vector<uint8_t> buffer(static_cast<size_t>(nPiece));
        std::string s;
        for (;;) {
            int32_t nGot = 0;
            const int32_t nResult = reader.Read(buffer.data(), nPiece, &nGot);
            if (nResult == kZipEnd) return s;
            if (nResult != kZipOk) return "<failed at " + std::to_string(s.size()) + ">";
            if (nGot <= 0 || nGot > nPiece) return "<bad count>";
            s.append(reinterpret_cast<const char*>(buffer.data()), size_t(nGot));
        }
    }

    static std::filesystem::path s_Dir;
};

std::filesystem::path ZipReadPiecesTest::s_Dir;

void ZipReadPiecesTest::SetUpTestSuite() {
    const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
    s_Dir = std::filesystem::path((pszState && *pszState) ? pszState : TestTempFolder()) /
            ("zip-pieces-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(reinterpret_cast<uintptr_t>(&s_Dir)));
    std::filesystem::create_directories(s_Dir);
    WriteFile(A("make.py"),
              "import os, random, sys, zipfile\n"
              "os.chdir(sys.argv[1])\n"
              "random.seed(11)\n"
              "words = [b'alpha', b'beta', b'gamma', b'delta', b'\\n', b' ']\n"
              "mixed = b''.join(random.choice(words) for _ in range(30000))[:100000]\n"
              "noise = bytes(random.getrandbits(8) for _ in range(40000))\n"
              "members = {'text.txt': b'Hello, zip! Hello, zip!', 'zeros.bin': bytes(32773),\n"
              "           'mixed.bin': mixed, 'noise.bin': noise, 'empty.bin': b''}\n"
              "for name, data in members.items():\n"
              "    open('want.' + name, 'wb').write(data)\n"
              "with zipfile.ZipFile('pieces.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    for name, data in members.items():\n"
              "        z.writestr(name, data)\n"
              "    z.writestr('stored.bin', noise, compress_type=zipfile.ZIP_STORED)\n"
              "for level in (1, 9):\n"
              "    with zipfile.ZipFile('level%d.zip' % level, 'w', zipfile.ZIP_DEFLATED, compresslevel=level) as z:\n"
              "        z.writestr('zeros.bin', bytes(32773))\n"
              "        z.writestr('mixed.bin', mixed)\n"
              // Names in code page 437 without the UTF-8 flag, as old archivers write them.
              "class Cp437Info(zipfile.ZipInfo):\n"
              "    def _encodeFilenameFlags(self):\n"
              "        return self.filename.encode('cp437'), self.flag_bits\n"
              "with zipfile.ZipFile('cp437.zip', 'w') as z:\n"
              "    z.writestr(Cp437Info('caf\\u00e9.txt'), 'e acute')\n"
              "    z.writestr(Cp437Info('caf\\u00e8.txt'), 'e grave')\n"
              "    z.writestr('na\\u00efve.txt', 'utf-8 flagged')\n"
              "with zipfile.ZipFile('methods.zip', 'w') as z:\n"
              "    z.writestr('bzip2.txt', 'x' * 1000, compress_type=zipfile.ZIP_BZIP2)\n"
              "    z.writestr('lzma.txt', 'y' * 1000, compress_type=zipfile.ZIP_LZMA)\n"
              "    z.writestr('secret.txt', 'not really secret', compress_type=zipfile.ZIP_STORED)\n"
              "    z.writestr('plain.txt', 'plain', compress_type=zipfile.ZIP_DEFLATED)\n"
              // The encryption flag on secret.txt, in its local header and its central record.
              "data = bytearray(open('methods.zip', 'rb').read())\n"
              "for sig, at in ((b'PK\\x03\\x04', 6), (b'PK\\x01\\x02', 8)):\n"
              "    i = -1\n"
              "    while True:\n"
              "        i = data.find(sig, i + 1)\n"
              "        if i < 0: break\n"
              "        name_at = i + (30 if at == 6 else 46)\n"
              "        if data[name_at:name_at + 10] == b'secret.txt': data[i + at] |= 1\n"
              "open('methods.zip', 'wb').write(data)\n"
              "with zipfile.ZipFile('case.zip', 'w') as z:\n"
              "    z.writestr('Readme.txt', 'first')\n"
              "    z.writestr('README.TXT', 'second')\n");
    ASSERT_EQ(0, std::system(("python3 " + A("make.py") + " " + s_Dir.string()).c_str()));
}

// Pieces of every size from 1 to 2 KiB, then sizes around every power of two and a stride up to
// 64 KiB (every size would decode each member 65,536 times; these cover the ways a piece can end
// against inflate's 32 KiB window and the reader's 64 KiB input steps).
std::vector<int32_t> PieceSizes() {
    std::vector<int32_t> sizes;
    for (int32_t n = 1; n <= 2048; ++n) sizes.push_back(n);
    for (int32_t n = 2049; n <= 65536; n += 251) sizes.push_back(n);
    for (int32_t nPower = 8192; nPower <= 65536; nPower *= 2)
        for (int32_t d : {-1, 0, 1}) sizes.push_back(nPower + d);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

// Inflate may take the last compressed byte while it still holds output; the reader must ask it
// again instead of taking the missing input for a cut member (a 23-byte text read 7 bytes at a
// time, 32,773 zeros read in 16 KiB pieces).
TEST_F(ZipReadPiecesTest, EveryPieceSizeGivesTheSameBytes) {
    const std::vector<int32_t> sizes = PieceSizes();
    for (const char* pszArchive : {"pieces.zip", "level1.zip", "level9.zip"}) {
        CZipFileSource source;
        ASSERT_TRUE(source.Open(A(pszArchive)));
        CZipArchive archive;
        ASSERT_TRUE(archive.Load(&source));
        for (const SZipEntry& entry : archive.Entries()) {
            SCOPED_TRACE(std::string(pszArchive) + "::" + entry.sName);
            const std::string sWant = entry.sName == "stored.bin" ? ReadFile(A("want.noise.bin"))
                                                                 : ReadFile(A("want." + entry.sName));
            std::string sWhole;
            ASSERT_EQ(kZipOk, archive.ReadMember(entry, sWhole, UINT64_MAX));
            ASSERT_TRUE(sWhole == sWant);
            for (const int32_t nPiece : sizes) {
                // Pieces past the member's size all read it in one go: one of them is enough.
                if (nPiece > int32_t(sWant.size()) + 1 && nPiece != 65536) continue;
                const std::string s = ReadInPieces(archive, entry, nPiece);
                if (s != sWant) {
                    ADD_FAILURE() << "piece size " << nPiece << ": " << (s.size() < 40 ? s : "different bytes");
                    break;
                }
            }
        }
    }
}

// The zip driver decodes members of up to 1 MiB when they are opened (in 16 KiB pieces) and then
// in the caller's pieces: both give the member whole.
TEST_F(ZipReadPiecesTest, MembersThroughTheFileSystemInSmallPieces) {
    std::filesystem::copy_file(A("pieces.zip"), P("pieces.zip"));
    for (const char* pszName : {"text.txt", "zeros.bin", "mixed.bin"}) {
        SCOPED_TRACE(pszName);
        const std::string sWant = ReadFile(A(std::string("want.") + pszName));
        for (const int32_t nPiece : {1, 7, 16384, 65536}) {
            TRef<ISourceStream> p;
            m_pFileSystem->OpenRead(p.Receive(), W(P("pieces.zip") + "::" + pszName).Get(), 0);
            ASSERT_TRUE(p);
            std::string s;
            std::vector<char> buffer(static_cast<size_t>(nPiece));
            int32_t nResult = XRES_OK;
            while (nResult >= 0) {
                int32_t nGot = 0;
                nResult = p->Read(buffer.data(), nPiece, &nGot);
                if (nResult >= 0) s.append(buffer.data(), size_t(nGot));
            }
            EXPECT_EQ(XRES_ENDOFSTREAM, nResult) << nPiece;
            EXPECT_TRUE(s == sWant) << nPiece;
        }
    }
}

// Corrupt deflate data fails the read that meets it, and that read hands out no bytes: the member
// stream's position stays on what its read-back copy holds, so a seek back reads the same bytes.
TEST_F(ZipReadPiecesTest, CorruptDataFailsWithoutCountingBytes) {
    const std::string sArchive = ReadFile(A("pieces.zip"));
    CZipMemorySource clean(reinterpret_cast<const uint8_t*>(sArchive.data()), sArchive.size());
    CZipArchive cleanArchive;
    ASSERT_TRUE(cleanArchive.Load(&clean));
    const SZipEntry* pMixed = cleanArchive.Find("mixed.bin");
    ASSERT_NE(nullptr, pMixed);
    const size_t nData = size_t(pMixed->nLocalHeader) + 30 + pMixed->sName.size();
    int nFailures = 0;
    for (size_t nAt = nData + 200; nAt < nData + pMixed->nCompressedSize - 8; nAt += 211) {
        SCOPED_TRACE(nAt);
        std::string sBroken = sArchive;
        for (size_t i = 0; i < 6; ++i) sBroken[nAt + i] = char(0xFF);
        CZipMemorySource broken(reinterpret_cast<const uint8_t*>(sBroken.data()), sBroken.size());
        auto pLoaded = std::make_shared<SZipLoadedArchive>();
        ASSERT_TRUE(pLoaded->archive.Load(&broken));
        TRef<ISourceStream> pStream(
            static_cast<ISourceStream*>(new CZipMemberStream(pLoaded, *pLoaded->archive.Find("mixed.bin"))));
        ISeekableStream* pSeek = QueryAs<ISeekableStream>(pStream.Get());
        ASSERT_NE(nullptr, pSeek);
        std::string sRead;
        char buffer[777];
        int32_t nResult = XRES_OK;
        while (nResult == XRES_OK) {
            int32_t nGot = -1;
            nResult = pStream->Read(buffer, sizeof(buffer), &nGot);
            if (nResult < 0) {
                EXPECT_EQ(0, nGot);
            }
            if (nResult == XRES_OK) sRead.append(buffer, size_t(nGot));
        }
        // Damage is found: by inflate, or by the size or CRC-32 at the end.
        EXPECT_EQ(XRES_FAIL, nResult);
        if (nResult == XRES_FAIL) ++nFailures;
        EXPECT_EQ(int64_t(sRead.size()), pSeek->GetPosition());
        ASSERT_EQ(XRES_OK, pSeek->Seek(0));
        std::string sAgain;
        while (sAgain.size() < sRead.size()) {
            int32_t nGot = 0;
            if (pStream->Read(buffer, int32_t(std::min<size_t>(sizeof(buffer), sRead.size() - sAgain.size())), &nGot) < 0)
                break;
            sAgain.append(buffer, size_t(nGot));
        }
        EXPECT_TRUE(sAgain == sRead);
        pStream = nullptr;
    }
    EXPECT_GT(nFailures, 0);
}

// Members of other methods are never inflated as deflate, and encrypted ones are not handed out
// as if they were plain; the archive's other members still read.
TEST_F(ZipReadPiecesTest, UnknownMethodsAndEncryptedMembersAreRefused) {
    CZipFileSource source;
    ASSERT_TRUE(source.Open(A("methods.zip")));
    CZipArchive archive;
    ASSERT_TRUE(archive.Load(&source));
    for (const char* pszName : {"bzip2.txt", "lzma.txt", "secret.txt"}) {
        SCOPED_TRACE(pszName);
        const SZipEntry* p = archive.Find(pszName);
        ASSERT_NE(nullptr, p);
        EXPECT_NE(nullptr, p->Refusal());
        std::string s;
        EXPECT_EQ(kZipFail, archive.ReadMember(*p, s, UINT64_MAX));
        EXPECT_EQ("<failed at 0>", ReadInPieces(archive, *p, 100));
    }
    std::string s;
    ASSERT_EQ(kZipOk, archive.ReadMember(*archive.Find("plain.txt"), s, 100));
    EXPECT_EQ("plain", s);
    EXPECT_EQ(nullptr, archive.Find("plain.txt")->Refusal());
    // Through the file system: no stream at all.
    std::filesystem::copy_file(A("methods.zip"), P("methods.zip"));
    EXPECT_EQ("<none>", ReadThrough(P("methods.zip") + "::secret.txt"));
    EXPECT_EQ("<none>", ReadThrough(P("methods.zip") + "::bzip2.txt"));
    EXPECT_EQ("plain", ReadThrough(P("methods.zip") + "::plain.txt"));
}

// Names without the UTF-8 flag are code page 437: two names that differ in one such character stay
// two names (they once both became U+FFFD), and a flagged name stays UTF-8.
TEST_F(ZipReadPiecesTest, NamesWithoutTheUtf8FlagAreCodePage437) {
    CZipFileSource source;
    ASSERT_TRUE(source.Open(A("cp437.zip")));
    CZipArchive archive;
    ASSERT_TRUE(archive.Load(&source));
    ASSERT_EQ(3u, archive.Entries().size());
    EXPECT_EQ("caf\xC3\xA9.txt", archive.Entries()[0].sName);
    EXPECT_EQ("caf\xC3\xA8.txt", archive.Entries()[1].sName);
    EXPECT_EQ("na\xC3\xAFve.txt", archive.Entries()[2].sName);
    std::string s;
    ASSERT_EQ(kZipOk, archive.ReadMember(*archive.Find("caf\xC3\xA8.txt"), s, 100));
    EXPECT_EQ("e grave", s);
    // Through the file system, with the names as the program's wide strings.
    std::filesystem::copy_file(A("cp437.zip"), P("cp437.zip"));
    CWideStringRef sPath;
    const std::u16string sWide = u"::caf\u00e9.txt";
    CWideStringRef sTail;
    sTail.Assign(sWide.data(), int32_t(sWide.size()));
    W(P("cp437.zip")).Concat(sPath, sTail);
    TRef<ISourceStream> p;
    m_pFileSystem->OpenRead(p.Receive(), sPath.Get(), 0);
    ASSERT_TRUE(p);
    char buffer[32];
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, p->Read(buffer, sizeof(buffer), &nGot));
    EXPECT_EQ("e acute", std::string(buffer, size_t(nGot)));
}

// A lookup takes the exact name before one that matches without case.
TEST_F(ZipReadPiecesTest, ExactNameBeforeCaseBlindMatch) {
    CZipFileSource source;
    ASSERT_TRUE(source.Open(A("case.zip")));
    CZipArchive archive;
    ASSERT_TRUE(archive.Load(&source));
    const struct {
        const char* pszAsked;
        const char* pszContent;
    } cases[] = {{"Readme.txt", "first"}, {"README.TXT", "second"}, {"readme.txt", "first"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszAsked);
        const SZipEntry* p = archive.Find(c.pszAsked);
        ASSERT_NE(nullptr, p);
        std::string s;
        ASSERT_EQ(kZipOk, archive.ReadMember(*p, s, 100));
        EXPECT_EQ(c.pszContent, s);
    }
}

}  // namespace

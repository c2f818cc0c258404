// ZipBuildFileTest.cpp: archives written to a file for files too large to hold: stored and deflated
// members chosen by their start, ZIP64 records from a lowered threshold, read back by our
// extractor and by Python's zipfile, and failures that leave no archive reported as whole.
#include <gtest/gtest.h>

#include "agent/tests/AgentFixture.h"
#include "agent/ZipBuild.h"
#include "files/IFileSystem.h"
#include "files/IZipArchiveExtractor.h"

namespace agenttest {
namespace {

class ZipBuildFileTest : public AgentTest {
protected:
    std::string Path(const std::string& sName) { return m_sRoot + "/data/" + sName; }
    CWideStringRef WidePath(const std::string& sPath) { return Wide(agenttext::FromUtf8(sPath)); }
    // Bytes that do not shrink under deflate.
    static std::string Noise(size_t nBytes) {
        std::string s(nBytes, '\0');
        uint64_t x = 88172645463325252ull;
        for (size_t i = 0; i < nBytes; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            s[i] = char(x);
        }
        return s;
    }
    static std::string Digits(size_t nBytes) {
        std::string s(nBytes, '0');
        for (size_t i = 0; i < nBytes; ++i) s[i] = char('0' + i % 10);
        return s;
    }
    // Python's reading of the archive: "name method size zip64 sha256" lines, after testzip.
    std::string PythonMembers(const std::string& sArchive) {
        return RunShell("python3 -c \"import zipfile,sys,hashlib\nz=zipfile.ZipFile(sys.argv[1])\n"
                        "assert z.testzip() is None\n"
                        "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size, "
                        "i.extract_version >= 45, hashlib.sha256(z.read(i)).hexdigest())\" '" +
                        sArchive + "' 2>&1")
            .output;
    }
    static std::string Sha256(const std::string& sBytes, const std::string& sRoot) {
        const std::string sFile = sRoot + "/tmp/sha-input";
        WriteFile(sFile, sBytes);
        return RunShell("sha256sum '" + sFile + "' | cut -c1-64").output.substr(0, 64);
    }
    // The member as our extractor reads it from the archive file.
    std::string Extract(const std::string& sArchive, const std::string& sMember) {
        TRef<IFileSystem> pFileSystem;
        TRef<IZipArchiveExtractor> pExtractor;
        if (!CreateInstanceById(pFileSystem) || !CreateInstanceById(pExtractor)) return "<no extractor>";
        TRef<ISourceStream> pSource;
        pFileSystem->OpenRead(pSource.Receive(), WidePath(sArchive).Get(), 0);
        if (!pSource || pExtractor->SetSource(pSource.Get()) < 0) return "<no archive>";
        TRef<IOrlimDataBuffer> pMember;
        pExtractor->ReadMember(pMember.Receive(), WidePath(sMember).Get());
        return pMember ? Bytes(pMember.Get()) : "<no member>";
    }
};

TEST_F(ZipBuildFileTest, StoredAndDeflatedMembersReadByPythonAndOurExtractor) {
    // Sizes around the sample: below it, at it, past it.
    const std::string noise = Noise(size_t(kZipSampleBytes) + 12345);
    const std::string digits = Digits(size_t(kZipSampleBytes) * 2 + 7);
    const std::string small = "a few bytes";
    WriteFile(Path("noise.ts"), noise);
    WriteFile(Path("digits.txt"), digits);
    WriteFile(Path("small.txt"), small);
    WriteFile(Path("empty.bin"), "");
    for (const bool bZip64 : {false, true}) {
        SCOPED_TRACE(bZip64);
        const std::string sArchive = m_sRoot + "/tmp/out" + std::to_string(bZip64) + ".zip";
        int32_t nPacked = 0;
        ASSERT_EQ(XRES_OK, BuildZipArchiveFile({SZipSource{WidePath(Path("noise.ts")), Wide(u"noise.ts")},
                                                SZipSource{WidePath(Path("digits.txt")), Wide(u"sub/digits.txt")},
                                                SZipSource{WidePath(Path("missing")), Wide(u"missing")},
                                                SZipSource{WidePath(Path("small.txt")), Wide(u"small.txt")},
                                                SZipSource{WidePath(Path("empty.bin")), Wide(u"empty.bin")}},
                                               WidePath(sArchive).Get(), bZip64 ? 0 : kZip64Threshold, &nPacked));
        EXPECT_EQ(4, nPacked);
        const std::string z = bZip64 ? "True" : "False";
        // Stored (0) for what does not shrink, deflated (8) for what does.
        EXPECT_EQ("noise.ts 0 " + std::to_string(noise.size()) + " " + z + " " + Sha256(noise, m_sRoot) + "\n" +
                      "sub/digits.txt 8 " + std::to_string(digits.size()) + " " + z + " " + Sha256(digits, m_sRoot) + "\n" +
                      "small.txt 0 " + std::to_string(small.size()) + " " + z + " " + Sha256(small, m_sRoot) + "\n" +
                      "empty.bin 0 0 " + z + " " + Sha256("", m_sRoot) + "\n",
                  PythonMembers(sArchive));
        EXPECT_TRUE(noise == Extract(sArchive, "noise.ts"));
        EXPECT_TRUE(digits == Extract(sArchive, "sub/digits.txt"));
        EXPECT_EQ(small, Extract(sArchive, "small.txt"));
        EXPECT_EQ("", Extract(sArchive, "empty.bin"));
        // A deflated member is smaller than its file: the archive is.
        EXPECT_LT(std::stoll(RunShell("stat -c %s '" + sArchive + "'").output), int64_t(noise.size() + digits.size()));
    }
}

TEST_F(ZipBuildFileTest, NothingPackedAndUnwritableArchivesFail) {
    WriteFile(Path("a.txt"), "content");
    EXPECT_EQ(XRES_NOTFOUND, BuildZipArchiveFile({SZipSource{WidePath(Path("missing")), Wide(u"m")}},
                                                 WidePath(m_sRoot + "/tmp/none.zip").Get(), kZip64Threshold, nullptr));
    EXPECT_LT(BuildZipArchiveFile({SZipSource{WidePath(Path("a.txt")), Wide(u"a.txt")}},
                                  WidePath(m_sRoot + "/no/such/folder/a.zip").Get(), kZip64Threshold, nullptr),
              0);
    EXPECT_LT(BuildZipArchiveFile({SZipSource{WidePath(Path("a.txt")), Wide(u"a.txt")}}, nullptr, kZip64Threshold, nullptr), 0);
}

// A full disk: the archive cannot be written whole, and that is a failure, never an archive.
TEST_F(ZipBuildFileTest, FullDiskFailsTheArchive) {
    if (RunShell("test -w /dev/full").nStatus != 0) GTEST_SKIP() << "no /dev/full";
    WriteFile(Path("noise.ts"), Noise(3 << 20));
    EXPECT_EQ(XRES_FAIL, BuildZipArchiveFile({SZipSource{WidePath(Path("noise.ts")), Wide(u"noise.ts")}},
                                             Wide(u"/dev/full").Get(), kZip64Threshold, nullptr));
}

// An archive file made in a folder has a name of its own each time, reads back whole, and goes
// with the last reference to it, whoever holds it; a build that fails leaves nothing behind.
TEST_F(ZipBuildFileTest, ArchiveFileInAFolderGoesWithItsLastHolder) {
    const std::string sFolder = m_sRoot + "/tmp/private/";
    (void)RunShell("mkdir -p '" + sFolder + "'");
    const std::string noise = Noise(size_t(kZipSampleBytes) + 5);
    WriteFile(Path("clip.ts"), noise);
    const std::vector<SZipSource> files{SZipSource{WidePath(Path("clip.ts")), Wide(u"clip.ts")}};
    int32_t nResult = XRES_FAIL;
    TRef<CZipArchiveFile> pFirst = BuildZipArchiveFileIn(files, agenttext::FromUtf8(sFolder), u"quenfold-copy-", &nResult);
    ASSERT_TRUE(pFirst);
    EXPECT_EQ(XRES_OK, nResult);
    TRef<CZipArchiveFile> pSecond = BuildZipArchiveFileIn(files, agenttext::FromUtf8(sFolder), u"quenfold-copy-", nullptr);
    ASSERT_TRUE(pSecond);
    const std::string sFirst = Utf8(pFirst->Path()), sSecond = Utf8(pSecond->Path());
    EXPECT_NE(sFirst, sSecond);
    EXPECT_EQ(0u, sFirst.rfind(sFolder + "quenfold-copy-", 0)) << sFirst;
    EXPECT_EQ(".zip", sFirst.substr(sFirst.size() - 4));
    EXPECT_EQ(std::stoll(RunShell("stat -c %s '" + sFirst + "'").output), pFirst->Bytes());
    EXPECT_TRUE(pFirst->IsIntact());
    EXPECT_EQ("clip.ts 0 " + std::to_string(noise.size()) + " False " + Sha256(noise, m_sRoot) + "\n", PythonMembers(sFirst));
    // Two readers, each from the start at its own pace.
    TRef<ISourceStream> pA = pFirst->Open(), pB = pFirst->Open();
    ASSERT_TRUE(pA && pB);
    char rgA[4] = {}, rgB[2] = {};
    int32_t nA = 0, nB = 0;
    ASSERT_GE(pA->Read(rgA, 4, &nA), 0);
    ASSERT_GE(pB->Read(rgB, 2, &nB), 0);
    EXPECT_EQ(std::string("PK\3\4", 4), std::string(rgA, size_t(nA)));
    EXPECT_EQ("PK", std::string(rgB, size_t(nB)));
    pA.Reset();
    pB.Reset();
    // Held twice: the file stays until both let go.
    TRef<CZipArchiveFile> pHolder = pFirst;
    pFirst.Reset();
    EXPECT_TRUE(FileExists(sFirst));
    pHolder.Reset();
    EXPECT_FALSE(FileExists(sFirst));
    pSecond.Reset();
    EXPECT_FALSE(FileExists(sSecond));
    // A file that does not shrink to a whole archive: nothing left.
    EXPECT_FALSE(BuildZipArchiveFileIn({SZipSource{WidePath(Path("missing")), Wide(u"m")}}, agenttext::FromUtf8(sFolder),
                                       u"quenfold-copy-", &nResult));
    EXPECT_EQ(XRES_NOTFOUND, nResult);
    EXPECT_FALSE(BuildZipArchiveFileIn(files, agenttext::FromUtf8(m_sRoot + "/no/such/"), u"quenfold-copy-", &nResult));
    EXPECT_LT(nResult, 0);
    EXPECT_FALSE(BuildZipArchiveFileIn(files, u"", u"quenfold-copy-", &nResult));
    EXPECT_EQ("", RunShell("ls -A '" + sFolder + "'").output);
}

// Readers of one buffer each keep their own position; the buffer is shared, not copied.
TEST_F(ZipBuildFileTest, ReadersOfABufferKeepTheirOwnPositions) {
    TRef<IOrlimDataBuffer> pBuffer = Buffer("0123456789");
    TRef<ISourceStream> pA = ReadDataBuffer(pBuffer.Get()), pB = ReadDataBuffer(pBuffer.Get());
    ASSERT_TRUE(pA && pB);
    EXPECT_FALSE(ReadDataBuffer(nullptr));
    ISeekableStream* pSeekA = QueryAs<ISeekableStream>(pA.Get());
    ASSERT_NE(nullptr, pSeekA);
    EXPECT_EQ(10, pSeekA->GetSize());
    char rg[16] = {};
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, pA->Read(rg, 4, &nGot));
    EXPECT_EQ("0123", std::string(rg, size_t(nGot)));
    ASSERT_EQ(XRES_OK, pB->Read(rg, 16, &nGot));
    EXPECT_EQ("0123456789", std::string(rg, size_t(nGot)));
    EXPECT_EQ(XRES_ENDOFSTREAM, pB->Read(rg, 16, &nGot));
    EXPECT_EQ(0, nGot);
    ASSERT_EQ(XRES_OK, pA->Read(rg, 16, &nGot));
    EXPECT_EQ("456789", std::string(rg, size_t(nGot)));
    EXPECT_EQ(-1, pSeekA->Seek(11));
    ASSERT_EQ(XRES_OK, pSeekA->Seek(8));
    EXPECT_EQ(8, pSeekA->GetPosition());
    ASSERT_EQ(XRES_OK, pA->Read(rg, 16, &nGot));
    EXPECT_EQ("89", std::string(rg, size_t(nGot)));
    EXPECT_EQ("0123456789", Bytes(pBuffer.Get()));
}

}  // namespace
}  // namespace agenttest

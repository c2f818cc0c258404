// ZipArchiveTest.cpp: the zip reader against archives made by Python's zipfile: stored and deflated
// members, comments around the end-record search, ZIP64, unsafe names, corruption and readers on
// several threads.
#include <atomic>
#include <thread>
#include <vector>

#include <zlib.h>

#include "files/ZipArchive.h"
#include "files/tests/FilesFixture.h"
#include "testing/TestTemp.h"

namespace {

// The archives come from one python run before the suite's first kernel exists: a python start
// takes a second on a busy machine, and the tests measure our reading, not that.
class ZipArchiveTest : public FilesTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(s_Dir, ec);
    }
    // The path of an archive made for the suite.
    static std::string A(const std::string& sName) { return (s_Dir / sName).string(); }

    // Loads the archive file into an archive object; false when it is not usable.
    bool Load(const std::string& sPath) {
        if (!m_Source.Open(sPath)) return false;
        return m_Archive.Load(&m_Source);
    }
    std::string Member(const std::string& sName, int32_t nExpect = kZipOk) {
        const SZipEntry* p = m_Archive.Find(sName);
        if (!p) return "<none>";
        std::string s;
        EXPECT_EQ(nExpect, m_Archive.ReadMember(*p, s, UINT64_MAX)) << sName;
        return s;
    }

    static std::filesystem::path s_Dir;
    CZipFileSource m_Source;
    CZipArchive m_Archive;
};

}  // namespace

std::filesystem::path ZipArchiveTest::s_Dir;

void ZipArchiveTest::SetUpTestSuite() {
    const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
    s_Dir = std::filesystem::path((pszState && *pszState) ? pszState : TestTempFolder()) /
            ("zip-archives-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(reinterpret_cast<uintptr_t>(&s_Dir)));
    std::filesystem::create_directories(s_Dir);
    WriteFile(A("make.py"),
              "import os, random, sys, zipfile\n"
              "os.chdir(sys.argv[1])\n"
              "random.seed(5)\n"
              "noise = bytes(random.getrandbits(8) for _ in range(70000))\n"
              "with zipfile.ZipFile('a.zip', 'w') as z:\n"
              "    z.writestr('stored.txt', 'plain text', compress_type=zipfile.ZIP_STORED)\n"
              "    z.writestr('Sub/File.TXT', 'x' * 100000 + 'end', compress_type=zipfile.ZIP_DEFLATED)\n"
              "    z.writestr('noise.bin', noise, compress_type=zipfile.ZIP_DEFLATED)\n"
              "    z.writestr('empty.txt', '', compress_type=zipfile.ZIP_DEFLATED)\n"
              "    z.writestr('folder/', '')\n"
              "open('a.zip.noise', 'wb').write(noise)\n"
              "for n in [0, 1, 2, 3, 233, 234, 235, 255, 256, 257, 4095, 4096, 65513, 65534, 65535]:\n"
              "    with zipfile.ZipFile('c.%d.zip' % n, 'w') as z:\n"
              "        z.writestr('m.txt', 'member')\n"
              "        c = (b'PK\\x05\\x06' + b'#' * 40) * (n // 44 + 1)\n"
              "        z.comment = c[:n]\n"
              "with zipfile.ZipFile('u.zip', 'w') as z:\n"
              "    for n in ['../evil.txt', 'a/../../evil2.txt', '/etc/abs.txt', '\\\\win.txt', 'C:/drive.txt', 'ok..txt', 'a/..b/c']:\n"
              "        z.writestr(zipfile.ZipInfo(n), 'data')\n"
              "with zipfile.ZipFile('many.zip', 'w', zipfile.ZIP_STORED) as z:\n"
              "    for i in range(70000):\n"
              "        z.writestr('m%d' % i, str(i))\n"
              "    with z.open('big', 'w', force_zip64=True) as f:\n"
              "        f.write(b'z' * 1000)\n"
              "with zipfile.ZipFile('t.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    for i in range(8):\n"
              "        z.writestr('t%d' % i, bytes([65 + i]) * (300000 + i))\n");
    ASSERT_EQ(0, std::system(("python3 " + A("make.py") + " " + s_Dir.string()).c_str()));
}

TEST_F(ZipArchiveTest, StoredAndDeflatedMembersOfAPythonArchive) {
    ASSERT_TRUE(Load(A("a.zip")));
    ASSERT_EQ(5u, m_Archive.Entries().size());
    EXPECT_EQ("plain text", Member("stored.txt"));
    EXPECT_TRUE(Member("Sub/File.TXT") == std::string(100000, 'x') + "end");
    EXPECT_TRUE(Member("noise.bin") == ReadFile(A("a.zip.noise")));
    EXPECT_EQ("", Member("empty.txt"));
    EXPECT_EQ("", Member("folder/"));
    // ASCII case is ignored and '\' reads as '/'; a name that is not there is none.
    EXPECT_EQ("plain text", Member("STORED.txt"));
    EXPECT_TRUE(Member("sub\\file.txt").size() == 100003);
    EXPECT_EQ("<none>", Member("missing.txt"));
    EXPECT_EQ("<none>", Member("stored.tx"));
    // A limit below the member's size is refused before anything is decoded.
    std::string s;
    EXPECT_EQ(kZipTooLarge, m_Archive.ReadMember(*m_Archive.Find("noise.bin"), s, 1000));
}

// The end record is found after comments of every length around the reader's search, up to the
// largest a comment can be; bytes that merely look like an end record inside a comment are passed over.
TEST_F(ZipArchiveTest, CommentsOfEveryLengthAroundTheSearch) {
    for (int n : {0, 1, 2, 3, 233, 234, 235, 255, 256, 257, 4095, 4096, 65513, 65534, 65535}) {
        SCOPED_TRACE(n);
        CZipFileSource source;
        ASSERT_TRUE(source.Open(A("c." + std::to_string(n) + ".zip")));
        CZipArchive archive;
        ASSERT_TRUE(archive.Load(&source));
        const SZipEntry* p = archive.Find("m.txt");
        ASSERT_NE(nullptr, p);
        std::string s;
        EXPECT_EQ(kZipOk, archive.ReadMember(*p, s, 100));
        EXPECT_EQ("member", s);
    }
}

// Names that are absolute or step out of the archive's folder are listed but never opened.
TEST_F(ZipArchiveTest, UnsafeNamesAreRefused) {
    ASSERT_TRUE(Load(A("u.zip")));
    ASSERT_EQ(7u, m_Archive.Entries().size());
    for (const char* szName : {"../evil.txt", "a/../../evil2.txt", "/etc/abs.txt", "\\win.txt", "C:/drive.txt"}) {
        SCOPED_TRACE(szName);
        EXPECT_EQ("<none>", Member(szName));
    }
    for (const SZipEntry& e : m_Archive.Entries()) {
        std::string s;
        if (!e.bSafe) {
            EXPECT_EQ(kZipFail, m_Archive.ReadMember(e, s, 100)) << e.sName;
        }
    }
    EXPECT_EQ("data", Member("ok..txt"));
    EXPECT_EQ("data", Member("a/..b/c"));
}

// Corrupt member data and a wrong CRC-32 are failures, never content; a cut archive is not usable.
TEST_F(ZipArchiveTest, CorruptionIsReported) {
    std::string sZip = ReadFile(A("a.zip"));
    ASSERT_TRUE(Load(A("a.zip")));
    const SZipEntry e = *m_Archive.Find("Sub/File.TXT");
    const SZipEntry stored = *m_Archive.Find("stored.txt");
    std::string sBad = sZip;
    sBad[size_t(e.nLocalHeader) + 30 + e.sName.size() + 20] ^= 0x5A;  // inside the deflated data
    sBad[size_t(stored.nLocalHeader) + 30 + stored.sName.size() + 2] ^= 0x01;  // stored text: CRC mismatch
    CZipMemorySource bad(reinterpret_cast<const uint8_t*>(sBad.data()), sBad.size());
    CZipArchive archive;
    ASSERT_TRUE(archive.Load(&bad));
    std::string s;
    EXPECT_EQ(kZipFail, archive.ReadMember(*archive.Find("Sub/File.TXT"), s, UINT64_MAX));
    EXPECT_EQ("", s);
    EXPECT_EQ(kZipFail, archive.ReadMember(*archive.Find("stored.txt"), s, UINT64_MAX));
    EXPECT_EQ(kZipOk, archive.ReadMember(*archive.Find("noise.bin"), s, UINT64_MAX));

    // A stored member whose recorded size runs past the archive's end fails with nothing read.
    std::string sLong = sZip;
    for (size_t at = sLong.find("PK\x01\x02"); at != std::string::npos; at = sLong.find("PK\x01\x02", at + 4)) {
        if (sLong.compare(at + 46, 10, "stored.txt") != 0) continue;
        sLong[at + 20] = sLong[at + 24] = '\x00';
        sLong[at + 21] = sLong[at + 25] = '\x00';
        sLong[at + 22] = sLong[at + 26] = '\x10';  // 1 MiB
    }
    CZipMemorySource longer(reinterpret_cast<const uint8_t*>(sLong.data()), sLong.size());
    CZipArchive cut;
    ASSERT_TRUE(cut.Load(&longer));
    ASSERT_EQ(1u << 20, cut.Find("stored.txt")->nSize);
    s = "old";
    EXPECT_EQ(kZipFail, cut.ReadMember(*cut.Find("stored.txt"), s, UINT64_MAX));
    EXPECT_EQ("", s);

    for (size_t nCut : {size_t(10), size_t(22), sZip.size() / 2, sZip.size() - 1}) {
        SCOPED_TRACE(nCut);
        CZipMemorySource cut(reinterpret_cast<const uint8_t*>(sZip.data()), sZip.size() - nCut);
        CZipArchive a;
        EXPECT_FALSE(a.Load(&cut));
        EXPECT_TRUE(a.Entries().empty());
    }
}

// ZIP64 records: members marked with force_zip64 and more than 65,535 members.
TEST_F(ZipArchiveTest, Zip64RecordsAreRead) {
    ASSERT_TRUE(Load(A("many.zip")));
    ASSERT_EQ(70001u, m_Archive.Entries().size());
    EXPECT_EQ("0", Member("m0"));
    EXPECT_EQ("69999", Member("m69999"));
    EXPECT_EQ(std::string(1000, 'z'), Member("big"));
}

// Members of one archive read from several threads at once each get their own bytes: the source's
// one seek position is used under the archive's lock.
TEST_F(ZipArchiveTest, ConcurrentReadersGetTheirOwnBytes) {
    ASSERT_TRUE(Load(A("t.zip")));
    std::atomic<int> nBad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const SZipEntry* p = m_Archive.Find("t" + std::to_string(t));
            for (int round = 0; round < 10 && p; ++round) {
                std::string s;
                if (m_Archive.ReadMember(*p, s, UINT64_MAX) != kZipOk || s != std::string(300000 + t, char(65 + t)))
                    ++nBad;
            }
            if (!p) ++nBad;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, nBad.load());
}

namespace {

void Le(std::string& r, uint64_t n, int nBytes) {
    for (int i = 0; i < nBytes; ++i) r.push_back(char((n >> (8 * i)) & 0xFF));
}

// The CRC-32 of n zero bytes, by doubling with crc32_combine instead of summing gigabytes.
uint32_t ZeroCrc(uint64_t n) {
    uint32_t nResult = 0;
    uint64_t nDone = 0;
    uint32_t nPower = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>("\0"), 1));  // crc of 1 zero byte
    for (uint64_t nBit = 1; nBit <= n; nBit <<= 1) {
        if (n & nBit) {
            nResult = uint32_t(crc32_combine64(nResult, nPower, z_off64_t(nBit)));
            nDone += nBit;
        }
        nPower = uint32_t(crc32_combine64(nPower, nPower, z_off64_t(nBit)));
    }
    return nResult;
}

}  // namespace

// A member that lies past 4 GiB, in a sparse file: the first member is a 4-GiB hole of zeros, so
// the second's local header offset and the central directory need the ZIP64 records.
TEST_F(ZipArchiveTest, MemberPastFourGiBInASparseFile) {
    const uint64_t nBig = (uint64_t(1) << 32) + 4096;
    std::string h1;  // local header of big.bin with its ZIP64 sizes
    Le(h1, 0x04034B50, 4); Le(h1, 45, 2); Le(h1, 0, 2); Le(h1, 0, 2); Le(h1, 0, 4); Le(h1, ZeroCrc(nBig), 4);
    Le(h1, 0xFFFFFFFF, 4); Le(h1, 0xFFFFFFFF, 4); Le(h1, 7, 2); Le(h1, 20, 2);
    h1 += "big.bin";
    Le(h1, 1, 2); Le(h1, 16, 2); Le(h1, nBig, 8); Le(h1, nBig, 8);
    const uint64_t nSecond = h1.size() + nBig;
    const uint32_t nCrc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>("after"), 5));
    std::string h2;
    Le(h2, 0x04034B50, 4); Le(h2, 20, 2); Le(h2, 0, 2); Le(h2, 0, 2); Le(h2, 0, 4); Le(h2, nCrc, 4);
    Le(h2, 5, 4); Le(h2, 5, 4); Le(h2, 9, 2); Le(h2, 0, 2);
    h2 += "after.txtafter";
    const uint64_t nDirectory = nSecond + h2.size();
    std::string d;
    Le(d, 0x02014B50, 4); Le(d, 45, 2); Le(d, 45, 2); Le(d, 0, 2); Le(d, 0, 2); Le(d, 0, 4); Le(d, ZeroCrc(nBig), 4);
    Le(d, 0xFFFFFFFF, 4); Le(d, 0xFFFFFFFF, 4); Le(d, 7, 2); Le(d, 28, 2); Le(d, 0, 2); Le(d, 0, 2); Le(d, 0, 2);
    Le(d, 0x20, 4); Le(d, 0xFFFFFFFF, 4);
    d += "big.bin";
    Le(d, 1, 2); Le(d, 24, 2); Le(d, nBig, 8); Le(d, nBig, 8); Le(d, 0, 8);
    Le(d, 0x02014B50, 4); Le(d, 45, 2); Le(d, 45, 2); Le(d, 0, 2); Le(d, 0, 2); Le(d, 0, 4); Le(d, nCrc, 4);
    Le(d, 5, 4); Le(d, 5, 4); Le(d, 9, 2); Le(d, 12, 2); Le(d, 0, 2); Le(d, 0, 2); Le(d, 0, 2);
    Le(d, 0x20, 4); Le(d, 0xFFFFFFFF, 4);
    d += "after.txt";
    Le(d, 1, 2); Le(d, 8, 2); Le(d, nSecond, 8);  // only the offset overflows
    const uint64_t nDirectorySize = d.size();
    const uint64_t nRecord = nDirectory + nDirectorySize;
    Le(d, 0x06064B50, 4); Le(d, 44, 8); Le(d, 45, 2); Le(d, 45, 2); Le(d, 0, 4); Le(d, 0, 4);
    Le(d, 2, 8); Le(d, 2, 8); Le(d, nDirectorySize, 8); Le(d, nDirectory, 8);
    Le(d, 0x07064B50, 4); Le(d, 0, 4); Le(d, nRecord, 8); Le(d, 1, 4);
    Le(d, 0x06054B50, 4); Le(d, 0, 2); Le(d, 0, 2); Le(d, 2, 2); Le(d, 2, 2);
    Le(d, 0xFFFFFFFF, 4); Le(d, 0xFFFFFFFF, 4); Le(d, 0, 2);

    const std::string sPath = P("sparse.zip");
    std::FILE* f = std::fopen(sPath.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    bool bOk = std::fwrite(h1.data(), 1, h1.size(), f) == h1.size();
    bOk = bOk && fseeko(f, off_t(nSecond), SEEK_SET) == 0;  // the hole is the big member's zeros
    bOk = bOk && std::fwrite(h2.data(), 1, h2.size(), f) == h2.size();
    bOk = bOk && std::fwrite(d.data(), 1, d.size(), f) == d.size();
    bOk = (std::fclose(f) == 0) && bOk;
    ASSERT_TRUE(bOk);

    ASSERT_TRUE(Load(sPath));
    ASSERT_EQ(2u, m_Archive.Entries().size());
    EXPECT_EQ(nBig, m_Archive.Find("big.bin")->nSize);
    EXPECT_EQ(nSecond, m_Archive.Find("after.txt")->nLocalHeader);
    EXPECT_EQ("after", Member("after.txt"));
    std::string s;
    EXPECT_EQ(kZipTooLarge, m_Archive.ReadMember(*m_Archive.Find("big.bin"), s, 1 << 20));
    // Python reads the same records.
    WriteFile(P("check.py"), "import sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "assert z.read('after.txt') == b'after'\n"
                             "assert z.getinfo('big.bin').file_size == (1 << 32) + 4096\n");
    EXPECT_EQ(0, std::system(("python3 " + P("check.py") + " " + sPath).c_str()));
}

// ZipWriterTest.cpp: archives we write, read back by Python's zipfile and by our reader; a sink that
// fails; ZIP64 end records for more than 65,535 members.
#include <random>

#include "files/ZipArchive.h"
#include "files/ZipWriter.h"
#include "files/tests/FilesFixture.h"

namespace {

// A sink that accepts a fixed number of bytes, then fails.
class CFailingSink final : public CZipByteSink {
public:
    explicit CFailingSink(size_t nRoom) : m_nRoom(nRoom) {}
    bool Write(const void*, size_t nSize) override {
        if (nSize > m_nRoom) return false;
        m_nRoom -= nSize;
        return true;
    }

private:
    size_t m_nRoom;
};

class ZipWriterTest : public FilesTest {
protected:
    // Runs python3 on the program with the archive's path as `path`; its exit code.
    int Python(const std::string& sBody, const std::string& sArchive) {
        WriteFile(P("check.py"), "import sys, zipfile\npath = sys.argv[1]\n" + sBody);
        return std::system(("python3 " + P("check.py") + " " + sArchive).c_str());
    }
};

}  // namespace

TEST_F(ZipWriterTest, PythonReadsWhatWeWrite) {
    std::mt19937 rng(4);
    std::string sNoise(50000, '\0');
    for (char& c : sNoise) c = char(rng());
    const std::string sText(200000, 'q');
    {
        CZipFileSink sink;
        ASSERT_TRUE(sink.Open(P("w.zip")));
        CZipWriter writer(&sink);
        // 2026-12-12 18:30:00 in MS-DOS form: time in the low half, date in the high half.
        const uint32_t nDos = (uint32_t((2026 - 1980) << 9 | 12 << 5 | 12) << 16) | (18 << 11 | 30 << 5);
        ASSERT_EQ(0, writer.AddMember("text.txt", sText.data(), sText.size(), true, nDos));
        ASSERT_EQ(0, writer.AddMember("dir/noise.bin", sNoise.data(), sNoise.size(), true, nDos));
        ASSERT_EQ(0, writer.AddMember("stored.txt", "kept as is", 10, false, nDos));
        ASSERT_EQ(0, writer.AddMember("empty.txt", nullptr, 0, true, nDos));
        ASSERT_EQ(0, writer.AddMember("dir/", nullptr, 0, false, nDos));
        ASSERT_EQ(0, writer.Finish("archive comment"));
        EXPECT_EQ(-1, writer.AddMember("late.txt", "x", 1, false, nDos));
        ASSERT_TRUE(sink.Close());
    }
    WriteFile(P("noise"), sNoise);
    EXPECT_EQ(0, Python("z = zipfile.ZipFile(path)\n"
                        "assert z.testzip() is None\n"
                        "assert z.comment == b'archive comment'\n"
                        "assert z.read('text.txt') == b'q' * 200000\n"
                        "assert z.getinfo('text.txt').compress_type == zipfile.ZIP_DEFLATED\n"
                        "assert z.getinfo('dir/noise.bin').compress_type == zipfile.ZIP_STORED\n"
                        "assert z.read('dir/noise.bin') == open(path.replace('w.zip', 'noise'), 'rb').read()\n"
                        "assert z.read('stored.txt') == b'kept as is'\n"
                        "assert z.read('empty.txt') == b''\n"
                        "assert z.getinfo('dir/').is_dir()\n"
                        "assert z.getinfo('text.txt').date_time == (2026, 12, 12, 18, 30, 0)\n"
                        "assert z.namelist() == ['text.txt', 'dir/noise.bin', 'stored.txt', 'empty.txt', 'dir/']\n",
                        P("w.zip")));
    CZipFileSource source;
    ASSERT_TRUE(source.Open(P("w.zip")));
    CZipArchive archive;
    ASSERT_TRUE(archive.Load(&source));
    std::string s;
    ASSERT_NE(nullptr, archive.Find("dir/noise.bin"));
    EXPECT_EQ(kZipOk, archive.ReadMember(*archive.Find("dir/noise.bin"), s, UINT64_MAX));
    EXPECT_TRUE(s == sNoise);
}

// Every failed write of the destination is reported, and the archive is never finished after one.
TEST_F(ZipWriterTest, SinkFailuresAreReported) {
    const std::string sData(10000, 'a');
    for (size_t nRoom : {size_t(0), size_t(10), size_t(40), size_t(100), size_t(200)}) {
        SCOPED_TRACE(nRoom);
        CFailingSink sink(nRoom);
        CZipWriter writer(&sink);
        int32_t nResult = writer.AddMember("a.txt", sData.data(), sData.size(), true, 0);
        if (nResult == 0) nResult = writer.AddMember("b.txt", sData.data(), sData.size(), false, 0);
        EXPECT_EQ(-1, nResult);
        EXPECT_EQ(-1, writer.Finish(""));
    }
    CFailingSink tight(200);  // room for the members but not the directory
    CZipWriter writer(&tight);
    ASSERT_EQ(0, writer.AddMember("a.txt", sData.data(), sData.size(), true, 0));
    EXPECT_EQ(-1, writer.Finish(std::string(300, 'c')));
    EXPECT_EQ(-1, CZipWriter(&tight).Finish(std::string(70000, 'c')));  // too long a comment
}

// More than 65,535 members: the ZIP64 end records carry the count, and Python and we read them all.
TEST_F(ZipWriterTest, ManyMembersGetZip64EndRecords) {
    {
        CZipFileSink sink;
        ASSERT_TRUE(sink.Open(P("many.zip")));
        CZipWriter writer(&sink);
        for (int i = 0; i < 70000; ++i) {
            const std::string s = std::to_string(i);
            ASSERT_EQ(0, writer.AddMember("m" + s, s.data(), s.size(), false, 0));
        }
        ASSERT_EQ(0, writer.Finish(""));
        ASSERT_TRUE(sink.Close());
    }
    EXPECT_EQ(0, Python("z = zipfile.ZipFile(path)\n"
                        "assert len(z.infolist()) == 70000\n"
                        "assert z.read('m69999') == b'69999'\n",
                        P("many.zip")));
    CZipFileSource source;
    ASSERT_TRUE(source.Open(P("many.zip")));
    CZipArchive archive;
    ASSERT_TRUE(archive.Load(&source));
    EXPECT_EQ(70000u, archive.Entries().size());
    std::string s;
    ASSERT_NE(nullptr, archive.Find("m12345"));
    EXPECT_EQ(kZipOk, archive.ReadMember(*archive.Find("m12345"), s, 100));
    EXPECT_EQ("12345", s);
}

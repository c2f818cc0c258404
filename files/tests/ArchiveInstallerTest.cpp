// ArchiveInstallerTest.cpp: installing zip archives over folders.
#include "core/IOrlimDataBuffer.h"
#include "core/IStringToStream.h"
#include "files/ArchiveInstaller.h"
#include "files/ZipWriter.h"
#include "files/tests/FilesFixture.h"
#include "files/tests/SmallVolume.h"
#include "kernel/Delegate.h"
#include "platform/MemoryStatus.h"
#include "platform/ProcessLaunch.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include "testing/TestTemp.h"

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
    // The temporary file a member named sName is being written to in dest, or "".
    std::string NewTemporary(const std::string& sName) const {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(P("dest"), error)) {
            const std::string sFile = entry.path().filename().string();
            if (sFile.rfind(sName + "_delme_", 0) == 0 && sFile.size() > 8 && sFile.substr(sFile.size() - 8) == "_new.tmp")
                return entry.path().string();
        }
        return "";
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
                                {TestTempPath("abs-" + std::to_string(CurrentProcessId()) + ".txt"), "bad"},
                                {"C:/drive.txt", "bad"},
                                {"fine.txt", "good"}});
    EXPECT_EQ(XRES_FAIL, Install(P("evil.zip")));
    EXPECT_FALSE(std::filesystem::exists(P("escaped.txt")));
    EXPECT_FALSE(std::filesystem::exists(P("escaped2.txt")));
    EXPECT_FALSE(std::filesystem::exists(TestTempPath("abs-" + std::to_string(CurrentProcessId()) + ".txt")));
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

namespace {
// Installs run on a separate Python-made archive: a member far larger than the archive, and one
// stored member of 64 MiB. The install must stay within a few MiB of memory whatever the members'
// sizes (it once held the archive and each member whole).
TEST_F(ArchiveInstallerTest, LargeMembersAreCopiedInPieces) {
    std::filesystem::create_directories(P("dest"));
    WriteFile(P("make.py"),
              "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    with z.open('zeros.bin', 'w') as f:\n"
              "        for _ in range(192):\n"
              "            f.write(bytes(1 << 20))\n"
              "    info = zipfile.ZipInfo('stored.bin')\n"
              "    info.compress_type = zipfile.ZIP_STORED\n"
              "    with z.open(info, 'w') as f:\n"
              "        for i in range(64):\n"
              "            f.write(bytes([i]) * (1 << 20))\n");
    ASSERT_EQ(0, std::system(("python3 " + P("make.py") + " " + P("big.zip")).c_str()));
    ASSERT_LT(std::filesystem::file_size(P("big.zip")), uint64_t(80) << 20);
    const bool bMeasured = CMemoryStatus::ResetPeakResident() == XRES_OK;
    const int64_t nBefore = CMemoryStatus::PeakResident();
    EXPECT_EQ(XRES_OK, Install(P("big.zip"))) << m_sOutput;
    const int64_t nAfter = CMemoryStatus::PeakResident();
    EXPECT_EQ(uint64_t(192) << 20, std::filesystem::file_size(P("dest/zeros.bin")));
    ASSERT_EQ(uint64_t(64) << 20, std::filesystem::file_size(P("dest/stored.bin")));
    {
        std::ifstream in(P("dest/stored.bin"), std::ios::binary);
        std::string piece(1 << 20, '\0');
        for (int i = 0; i < 64; ++i) {
            in.read(piece.data(), std::streamsize(piece.size()));
            ASSERT_TRUE(piece == std::string(1 << 20, char(i))) << "MiB " << i;
        }
    }
    if (!bMeasured || nBefore < 0 || nAfter < 0) GTEST_SKIP() << "the peak resident size cannot be measured here";
    // A few MiB of buffers and decoder state; the members are 192 and 64 MiB.
    EXPECT_LT(nAfter - nBefore, int64_t(24) << 20) << "peak grew from " << nBefore << " to " << nAfter;
}

// Deletions print the path they deleted, as written members print theirs; a ".delpath" text may
// end with a line break. Members that cannot be read (an unknown method, an encrypted member, a
// corrupt one) leave the file they would replace as it was.
TEST_F(ArchiveInstallerTest, DeletionsArePrintedAndUnreadableMembersLeaveFilesAlone) {
    std::filesystem::create_directories(P("dest"));
    WriteFile(P("dest/old.txt"), "old");
    WriteFile(P("dest/bz.txt"), "kept bz");
    WriteFile(P("dest/secret.txt"), "kept secret");
    WriteFile(P("dest/broken.txt"), "kept broken");
    WriteFile(P("named.txt"), "named by a delpath member");
    WriteFile(P("make.py"),
              "import sys, zipfile\n"
              "path, named = sys.argv[1], sys.argv[2]\n"
              "with zipfile.ZipFile(path, 'w') as z:\n"
              "    z.writestr('old.txt.delme', '')\n"
              "    z.writestr('x.delpath', named + '\\r\\n')\n"
              "    z.writestr('bz.txt', 'new bz', compress_type=zipfile.ZIP_BZIP2)\n"
              "    z.writestr('secret.txt', 'new secret')\n"
              "    z.writestr('broken.txt', 'new broken ' * 100, compress_type=zipfile.ZIP_DEFLATED)\n"
              "    z.writestr('fine.txt', 'fine')\n"
              "data = bytearray(open(path, 'rb').read())\n"
              "i = -1\n"
              "while True:\n"
              "    i = data.find(b'PK\\x01\\x02', i + 1)\n"
              "    if i < 0: break\n"
              "    name = data[i + 46:i + 46 + int.from_bytes(data[i + 28:i + 30], 'little')]\n"
              "    if name == b'secret.txt': data[i + 8] |= 1\n"
              "    if name == b'broken.txt': data[i + 16] ^= 0xFF\n"  // its CRC-32 no longer matches
              "open(path, 'wb').write(data)\n");
    ASSERT_EQ(0, std::system(("python3 " + P("make.py") + " " + P("pkg.zip") + " " + P("named.txt")).c_str()));
    EXPECT_EQ(XRES_FAIL, Install(P("pkg.zip")));
    EXPECT_FALSE(std::filesystem::exists(P("dest/old.txt")));
    EXPECT_FALSE(std::filesystem::exists(P("named.txt")));
    EXPECT_TRUE(Has("file: " + P("dest/old.txt") + "\n")) << m_sOutput;
    EXPECT_TRUE(Has("file: " + P("named.txt") + "\n")) << m_sOutput;
    EXPECT_EQ("kept bz", ReadFile(P("dest/bz.txt")));
    EXPECT_EQ("kept secret", ReadFile(P("dest/secret.txt")));
    EXPECT_EQ("kept broken", ReadFile(P("dest/broken.txt")));
    EXPECT_EQ("fine", ReadFile(P("dest/fine.txt")));
    EXPECT_TRUE(Has("WARNING: cannot open: " + P("pkg.zip") + "::bz.txt\n")) << m_sOutput;
    EXPECT_TRUE(Has("WARNING: cannot open: " + P("pkg.zip") + "::secret.txt\n")) << m_sOutput;
    EXPECT_TRUE(Has("WARNING: cannot copy: " + P("pkg.zip") + "::broken.txt\n")) << m_sOutput;
    EXPECT_EQ(0u, LeftOvers());
}
}  // namespace

namespace {
// A member that would leave the volume with less than its margin free (a twentieth of a small
// volume) stops the install before anything of it is written: the members before it stay
// installed, the old file it would replace stays, nothing after it is installed, and the volume
// keeps its free space.
TEST_F(ArchiveInstallerTest, MemberTooLargeForTheVolumeStopsTheInstall) {
    CSmallVolume volume(P("dest"), 32);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    WriteFile(P("dest/big.bin"), "old big");
    MakeArchive(P("pkg.zip"), {{"first.txt", "first"},
                               {"big.bin", std::string(size_t(40) << 20, '\0')},
                               {"after.txt", "after"}});
    EXPECT_EQ(XRES_TOOLARGE, Install(P("pkg.zip")));
    EXPECT_TRUE(Has("ERROR: not enough free space for: " + P("pkg.zip") + "::big.bin\n")) << m_sOutput;
    EXPECT_EQ("first", ReadFile(P("dest/first.txt")));
    EXPECT_EQ("old big", ReadFile(P("dest/big.bin")));
    EXPECT_FALSE(std::filesystem::exists(P("dest/after.txt")));
    EXPECT_FALSE(Has("::after.txt")) << m_sOutput;
    EXPECT_EQ(0u, LeftOvers());
    EXPECT_GT(volume.FreeBytes(), int64_t(30) << 20);

    // A member that fits with the margin to spare is installed.
    MakeArchive(P("fits.zip"), {{"big.bin", std::string(size_t(20) << 20, '\0')}});
    EXPECT_EQ(XRES_OK, Install(P("fits.zip"))) << m_sOutput;
    EXPECT_EQ(uint64_t(20) << 20, std::filesystem::file_size(P("dest/big.bin")));
}

// The free space is looked at again while a member is written: when something else fills the
// volume meanwhile, so that the rest of the member would leave less than the margin, the install
// stops, removes the partial file and puts the old one back.
TEST_F(ArchiveInstallerTest, VolumeFillingWhileWritingStopsTheInstall) {
    CSmallVolume volume(P("dest"), 64);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    WriteFile(P("dest/big.bin"), "old big");
    MakeArchive(P("pkg.zip"), {{"big.bin", std::string(size_t(40) << 20, '\0')}, {"after.txt", "after"}});
    // As soon as the new content is on its way (in its temporary file), another writer takes
    // 22 MiB: 64 - 22 - 40 leaves less than the margin of 3.2 MiB for the rest of the member.
    std::atomic<bool> bStop{false};
    std::atomic<bool> bFilled{false};
    std::thread filler([&] {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!bStop.load() && std::chrono::steady_clock::now() < tEnd) {
            std::error_code ec;
            const std::string sTemp = NewTemporary("big.bin");
            const auto nSize = sTemp.empty() ? 0 : std::filesystem::file_size(sTemp, ec);
            if (!ec && nSize >= (uint64_t(1) << 20) && nSize < (uint64_t(40) << 20)) {
                const int fd = ::open(P("dest/filler").c_str(), O_CREAT | O_WRONLY, 0600);
                bFilled = fd >= 0 && ::posix_fallocate(fd, 0, off_t(22) << 20) == 0;
                if (fd >= 0) ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    const int32_t nResult = Install(P("pkg.zip"));
    bStop = true;
    filler.join();
    if (!bFilled.load()) GTEST_SKIP() << "the member was written before the other writer could fill the volume";
    EXPECT_EQ(XRES_TOOLARGE, nResult) << m_sOutput;
    EXPECT_TRUE(Has("ERROR: not enough free space for: " + P("pkg.zip") + "::big.bin\n")) << m_sOutput;
    EXPECT_EQ("old big", ReadFile(P("dest/big.bin")));
    EXPECT_FALSE(std::filesystem::exists(P("dest/after.txt")));
    EXPECT_EQ(0u, LeftOvers());
    EXPECT_GT(volume.FreeBytes(), int64_t(30) << 20);
}
}  // namespace

namespace {
// Bytes that differ at every offset from a neighbour's, so that a piece of one content cannot pass
// for the other.
std::string Pattern(size_t nSize, uint32_t nSeed) {
    std::string s(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) s[i] = char(((i + nSeed) * 2654435761u) >> 24);
    return s;
}

// While a large member is installed, another thread looks at its real name without pause: it holds
// the old content's size or the new one's, never anything between (the new content grows under its
// temporary name). Members that fail (corrupt at their end, or a folder where the file would go)
// leave what was there, and no temporary file stays behind.
TEST_F(ArchiveInstallerTest, MemberIsNeverVisiblePartiallyUnderItsName) {
    std::filesystem::create_directories(P("dest/folder"));
    WriteFile(P("dest/folder/inside.txt"), "kept inside");
    const std::string sOld = Pattern(100000, 1);
    const std::string sNew = Pattern(size_t(24) << 20, 2);
    const std::string sBroken = Pattern(size_t(8) << 20, 3);
    WriteFile(P("dest/big.bin"), sOld);
    WriteFile(P("dest/broken.bin"), "kept broken");
    MakeArchive(P("pkg.zip"), {{"big.bin", sNew}, {"broken.bin", sBroken}, {"folder", "a file"}, {"after.txt", "after"}});
    // The broken member's CRC-32 no longer matches: it is found corrupt only when all of it was read.
    WriteFile(P("corrupt.py"),
              "import sys\n"
              "data = bytearray(open(sys.argv[1], 'rb').read())\n"
              "i = -1\n"
              "while True:\n"
              "    i = data.find(b'PK\\x01\\x02', i + 1)\n"
              "    if i < 0: break\n"
              "    name = data[i + 46:i + 46 + int.from_bytes(data[i + 28:i + 30], 'little')]\n"
              "    if name == b'broken.bin': data[i + 16] ^= 0xFF\n"
              "open(sys.argv[1], 'wb').write(data)\n");
    ASSERT_EQ(0, std::system(("python3 " + P("corrupt.py") + " " + P("pkg.zip")).c_str()));

    std::atomic<bool> bDone{false};
    std::atomic<uint64_t> nLooks{0};
    std::atomic<uint64_t> nPartial{0};
    std::thread watcher([&] {
        while (!bDone.load()) {
            std::error_code ec;
            const uint64_t nSize = std::filesystem::file_size(P("dest/big.bin"), ec);
            ++nLooks;
            if (ec || (nSize != sOld.size() && nSize != sNew.size())) ++nPartial;
        }
    });
    const int32_t nResult = Install(P("pkg.zip"));
    bDone = true;
    watcher.join();
    EXPECT_EQ(XRES_FAIL, nResult) << m_sOutput;
    EXPECT_EQ(0u, nPartial.load()) << "of " << nLooks.load() << " looks";
    EXPECT_TRUE(ReadFile(P("dest/big.bin")) == sNew);
    EXPECT_EQ("kept broken", ReadFile(P("dest/broken.bin")));
    EXPECT_TRUE(Has("WARNING: cannot copy: " + P("pkg.zip") + "::broken.bin\n")) << m_sOutput;
    EXPECT_TRUE(std::filesystem::is_directory(P("dest/folder")));
    EXPECT_EQ("kept inside", ReadFile(P("dest/folder/inside.txt")));
    EXPECT_TRUE(Has("WARNING: cannot copy: " + P("pkg.zip") + "::folder\n")) << m_sOutput;
    EXPECT_EQ("after", ReadFile(P("dest/after.txt")));
    EXPECT_EQ(0u, LeftOvers());
}

// A name too long to take the temporary suffix is written under a short temporary name in its
// folder and still installed.
TEST_F(ArchiveInstallerTest, LongNamesAreInstalledThroughAShortTemporaryName) {
    std::filesystem::create_directories(P("dest/sub"));
    const std::string sLong(240, 'n');
    WriteFile(P("dest/sub/" + sLong), "old long");
    MakeArchive(P("pkg.zip"), {{"sub/" + sLong, "new long"}, {sLong + ".txt", "new top"}});
    EXPECT_EQ(XRES_OK, Install(P("pkg.zip"))) << m_sOutput;
    EXPECT_EQ("new long", ReadFile(P("dest/sub/" + sLong)));
    EXPECT_EQ("new top", ReadFile(P("dest/" + sLong + ".txt")));
    EXPECT_EQ(0u, LeftOvers());
}

// Deletion members delete files (and links) only: a folder named by ".delme" or by ".delpath" is
// left as it is, with a warning; a path that does not exist is passed over without a line. None
// of it fails the install.
TEST_F(ArchiveInstallerTest, DeletionMembersDeleteFilesOnly) {
    std::filesystem::create_directories(P("dest/media/clips"));
    WriteFile(P("dest/media/clips/a.ts"), "clip");
    std::filesystem::create_directories(P("other/keep"));
    WriteFile(P("other/keep/b.ts"), "other clip");
    WriteFile(P("dest/file.txt"), "file");
    WriteFile(P("other/named.txt"), "named");
    std::filesystem::create_directory_symlink(P("other/keep"), P("dest/link"));
    struct SCase {
        const char* szWhat;
        std::string sMember, sContent, sPath;
        bool bFolder;
    } const kCases[] = {
        {".delme naming a folder", "media.delme", "", P("dest/media"), true},
        {".delpath naming a folder", "x.delpath", P("other/keep"), P("other/keep"), true},
        // A link to a folder is taken for the folder it leads to.
        {".delme naming a link to a folder", "link.delme", "", P("dest/link"), true},
        {".delme naming a file", "file.txt.delme", "", P("dest/file.txt"), false},
        {".delpath naming a file", "y.delpath", P("other/named.txt") + "\n", P("other/named.txt"), false},
    };
    std::vector<std::pair<std::string, std::string>> members;
    for (const SCase& c : kCases) members.emplace_back(c.sMember, c.sContent);
    members.emplace_back("missing.txt.delme", "");
    MakeArchive(P("pkg.zip"), members);
    EXPECT_EQ(XRES_OK, Install(P("pkg.zip"))) << m_sOutput;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        if (c.bFolder) {
            EXPECT_TRUE(std::filesystem::is_directory(c.sPath));
            EXPECT_TRUE(Has("WARNING: a folder is not deleted: " + c.sPath + "\n")) << m_sOutput;
            EXPECT_FALSE(Has("file: " + c.sPath + "\n")) << m_sOutput;
        } else {
            EXPECT_FALSE(std::filesystem::exists(c.sPath));
            EXPECT_TRUE(Has("file: " + c.sPath + "\n")) << m_sOutput;
        }
    }
    EXPECT_EQ("clip", ReadFile(P("dest/media/clips/a.ts")));
    EXPECT_EQ("other clip", ReadFile(P("other/keep/b.ts")));
    EXPECT_FALSE(Has("file: " + P("dest/missing.txt") + "\n")) << m_sOutput;
    EXPECT_EQ(0u, LeftOvers());
}

// The sweep removes the installer's temporaries only (a stamp of two numbers, then "_.tmp" or
// "_new.tmp" at the end) and leaves one that a writer still holds open until it is closed.
TEST_F(ArchiveInstallerTest, SweepRemovesOnlyTheInstallersTemporariesNoLongerWritten) {
    std::filesystem::create_directories(P("dest/sub"));
    struct SName {
        const char* szName;
        bool bSwept;
    } const kNames[] = {
        {"a.bin_delme_1700000000000.5_.tmp", true},
        {"a.bin_delme_1700000000000.5_new.tmp", true},
        {"_delme_1700000000000.5_new.tmp", true},
        {"x_delme_y_delme_12.34_new.tmp", true},
        // Names of other writers or of the operator that only look alike.
        {"notes.tmp", false},
        {"a.bin_delme_.tmp", false},
        {"a.bin_delme_12_.tmp", false},
        {"a.bin_delme_1.2_.tmp.bak", false},
        {"a.bin_delme_1.x_new.tmp", false},
        {"a.bin.delme", false},
    };
    for (const SName& n : kNames) WriteFile(P(std::string("dest/") + n.szName), "x");
    std::filesystem::create_directories(P("dest/f_delme_1.2_.tmp"));        // a folder is never swept
    WriteFile(P("dest/sub/s_delme_1.2_new.tmp"), "x");                       // nor a subfolder
    TRef<IDestStream> pOpen;
    m_pFileSystem->Writer()->OpenWrite(pOpen.Receive(), W(P("dest/w_delme_1.2_new.tmp")).Get(), 2);
    ASSERT_TRUE(pOpen);

    DeleteInstallerLeftovers(m_pFileSystem.Get(), W(P("dest") + "/").Get());
    for (const SName& n : kNames) {
        SCOPED_TRACE(n.szName);
        EXPECT_EQ(!n.bSwept, std::filesystem::exists(P(std::string("dest/") + n.szName)));
    }
    EXPECT_TRUE(std::filesystem::is_directory(P("dest/f_delme_1.2_.tmp")));
    EXPECT_TRUE(std::filesystem::exists(P("dest/sub/s_delme_1.2_new.tmp")));
    EXPECT_TRUE(std::filesystem::exists(P("dest/w_delme_1.2_new.tmp")));
    EXPECT_EQ(XRES_SHARINGVIOLATION, DeleteLeftover(m_pFileSystem.Get(), W(P("dest/w_delme_1.2_new.tmp")).Get()));
    pOpen = nullptr;
    DeleteInstallerLeftovers(m_pFileSystem.Get(), W(P("dest") + "/").Get());
    EXPECT_FALSE(std::filesystem::exists(P("dest/w_delme_1.2_new.tmp")));

    // An install sweeps the folders it writes into, subfolders among them.
    MakeArchive(P("pkg.zip"), {{"sub/s.txt", "s"}});
    EXPECT_EQ(XRES_OK, Install(P("pkg.zip"))) << m_sOutput;
    EXPECT_FALSE(std::filesystem::exists(P("dest/sub/s_delme_1.2_new.tmp")));
}
}  // namespace

namespace {
// The test binary run again as the installing process: QF_INSTALL_CHILD names the archive and the
// folder, QUENFOLD_TEST_INSTALL_PAUSE where the install stops for the parent to kill it.
class ArchiveInstallerKillTest : public ArchiveInstallerTest {};

TEST_F(ArchiveInstallerKillTest, KilledInstallLeavesTheOldOrTheNewContentWhole) {
    if (const char* psz = std::getenv("QF_INSTALL_CHILD")) {
        const std::string sArgs(psz);
        const size_t nBar = sArgs.find('|');
        ASSERT_NE(std::string::npos, nBar);
        (void)InstallArchive(W(sArgs.substr(0, nBar)).Get(), W(sArgs.substr(nBar + 1)).Get(), nullptr, nullptr);
        return;
    }
    const std::string sOld = Pattern(300000, 11);
    const std::string sNew = Pattern(size_t(8) << 20, 12);
    MakeArchive(P("pkg.zip"), {{"big.bin", sNew}, {"after.txt", "after"}});
    const std::string sExe = std::filesystem::read_symlink("/proc/self/exe").string();
    struct SPoint {
        const char* szPoint;
        bool bNewInPlace;       // the real name holds the new content at that point
        int64_t nTemporaryAtLeast;  // the temporary file holds at least this much (-1: there is none)
    } const kPoints[] = {
        {"0", false, 0},               // the temporary file was just made
        {"1048576", false, 1 << 20},   // a part of the member is written
        {"flushed", false, int64_t(sNew.size())},
        {"replaced", true, -1},
    };
    for (const SPoint& point : kPoints) {
        SCOPED_TRACE(point.szPoint);
        std::filesystem::remove_all(P("dest"));
        std::filesystem::create_directories(P("dest"));
        WriteFile(P("dest/big.bin"), sOld);
        const std::string sMarker = P(std::string("paused-") + point.szPoint);
        SLaunchOptions options;
        options.sOutputFile = P("child.log");
        options.extraEnvironment = {"QF_INSTALL_CHILD=" + P("pkg.zip") + "|" + P("dest") + "/",
                                    std::string("QUENFOLD_TEST_INSTALL_PAUSE=") + point.szPoint + " " + sMarker,
                                    "QUENFOLD_STATE_DIR=" + P("child-state")};
        std::filesystem::create_directories(P("child-state"));
        int32_t nPid = 0;
        ASSERT_EQ(XRES_OK, LaunchProcess({sExe, "--gtest_filter=ArchiveInstallerKillTest.*"}, options, &nPid));
        bool bPaused = false;
        for (int i = 0; i < 6000 && !bPaused; ++i) {
            bPaused = std::filesystem::exists(sMarker);
            if (!bPaused) SleepMs(10);
        }
        SProcessIdentity child;
        (void)ReadProcessIdentity(nPid, child);
        (void)KillProcess(child);
        int32_t nExit = 0;
        ASSERT_EQ(XRES_OK, WaitChildProcessFor(nPid, 30000, &nExit));
        ASSERT_TRUE(bPaused) << ReadFile(P("child.log"));

        // What the kill left: the real name whole, old or new; the temporary file beside it.
        EXPECT_TRUE(ReadFile(P("dest/big.bin")) == (point.bNewInPlace ? sNew : sOld));
        EXPECT_FALSE(std::filesystem::exists(P("dest/after.txt")));
        const std::string sTemp = NewTemporary("big.bin");
        if (point.nTemporaryAtLeast < 0) {
            EXPECT_EQ("", sTemp);
        } else {
            ASSERT_NE("", sTemp);
            EXPECT_GE(int64_t(std::filesystem::file_size(sTemp)), point.nTemporaryAtLeast);
        }
        // The next install into the folder removes it and installs whole.
        EXPECT_EQ(XRES_OK, Install(P("pkg.zip"))) << m_sOutput;
        EXPECT_TRUE(ReadFile(P("dest/big.bin")) == sNew);
        EXPECT_EQ("after", ReadFile(P("dest/after.txt")));
        EXPECT_EQ(0u, LeftOvers());
    }
}
}  // namespace

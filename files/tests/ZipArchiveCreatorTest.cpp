// ZipArchiveCreatorTest.cpp: the zip writer component made by id, writing into data buffers and
// into streams that only go forward; its archives read back by Python's zipfile and by our reader.
#include <cstring>
#include <iterator>
#include <random>

#include "core/IOrlimDataBuffer.h"
#include "files/IFileSystem.h"
#include "files/IZipArchiveCreator.h"
#include "files/ZipArchive.h"
#include "files/tests/FilesFixture.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

namespace {

// A destination that only goes forward (as a socket is), failing once it holds nRoom bytes.
class CForwardSink final : public TObject<IDestStream> {
public:
    explicit CForwardSink(size_t nRoom = SIZE_MAX) : m_nRoom(nRoom) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_DestStream || nId == IID_Object) ? Iface<IDestStream>() : nullptr;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        if (nSize < 0 || size_t(nSize) > m_nRoom - m_sBytes.size()) return XRES_FAIL;
        m_sBytes.append(static_cast<const char*>(pData), size_t(nSize));
        return XRES_OK;
    }
    std::string m_sBytes;

private:
    size_t m_nRoom;
};

uint16_t Get16(const std::string& s, size_t i) { return uint16_t(uint8_t(s[i]) | uint8_t(s[i + 1]) << 8); }
uint32_t Get32(const std::string& s, size_t i) { return Get16(s, i) | uint32_t(Get16(s, i + 2)) << 16; }

class ZipArchiveCreatorTest : public FilesTest {
protected:
    TRef<IZipArchiveCreator> MakeCreator() {
        TRef<IZipArchiveCreator> p;
        EXPECT_TRUE(CreateInstanceById(p));
        return p;
    }
    // Opens a member and writes the text to it in pieces of nPiece bytes.
    static void AddMember(IZipArchiveCreator* pZip, const std::string& sName, const std::string& sContent,
                          size_t nPiece = SIZE_MAX) {
        CWideStringRef sWide;
        NarrowToWideString(sWide, sName.data(), 65001, int32_t(sName.size()));  // names may be UTF-8
        TRef<IDestStream> pMember;
        QueryAs<IFileSystemWrite>(pZip)->OpenWrite(pMember.Receive(), sWide.Get(), 2);
        ASSERT_TRUE(pMember) << sName;
        for (size_t i = 0; i < sContent.size(); i += nPiece) {
            const size_t n = std::min(nPiece, sContent.size() - i);
            ASSERT_EQ(XRES_OK, pMember->Write(sContent.data() + i, int32_t(n)));
        }
    }
    static std::string Bytes(IOrlimDataBuffer* p) {
        SConstByteSpan span{nullptr, 0};
        p->GetConstSpan(&span);
        return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    }
    // Runs python3 on the program with the archive's path as `path`; its exit code.
    int Python(const std::string& sBody, const std::string& sArchive) {
        WriteFile(P("archive.zip"), sArchive);
        WriteFile(P("check.py"), "import sys, zipfile\npath = sys.argv[1]\n" + sBody);
        return std::system(("python3 " + P("check.py") + " " + P("archive.zip")).c_str());
    }
    // Every member of the archive through our reader, "name=content;" in directory order.
    static std::string ReadBack(const std::string& sArchive) {
        CZipMemorySource source(reinterpret_cast<const uint8_t*>(sArchive.data()), sArchive.size());
        CZipArchive archive;
        if (!archive.Load(&source)) return "<not an archive>";
        std::string sOut;
        for (const SZipEntry& e : archive.Entries()) {
            std::string s;
            if (archive.ReadMember(e, s, UINT64_MAX) != kZipOk) s = "<failed>";
            sOut += e.sName + "=" + s + ";";
        }
        return sOut;
    }
};

}  // namespace

TEST_F(ZipArchiveCreatorTest, MadeByIdWithItsInterfaces) {
    TRef<IZipArchiveCreator> p = MakeCreator();
    ASSERT_TRUE(p);
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_STREQ("ZipArchiveCreator", pInfo->GetClassName());
    EXPECT_EQ(507, pInfo->GetImplementationNumber());
    EXPECT_EQ(static_cast<IObject*>(p.Get()), p->QueryInterface(IID_DestStreamUser));
    EXPECT_NE(nullptr, QueryAs<IFileSystemWrite>(p.Get()));
    EXPECT_NE(nullptr, QueryAs<IDestStream>(p.Get()));
    // Nothing is open yet: no member, no bytes.
    TRef<IDestStream> pMember;
    QueryAs<IFileSystemWrite>(p.Get())->OpenWrite(pMember.Receive(), W("a.txt").Get(), 2);
    EXPECT_FALSE(pMember);
    EXPECT_EQ(XRES_FAIL, QueryAs<IDestStream>(p.Get())->Write("x", 1));
}

// Members written through the component into a data buffer (completed in place) and into a
// forward-only stream (data descriptors): Python and our reader read the same bytes.
TEST_F(ZipArchiveCreatorTest, PythonAndOurReaderReadWhatItWrites) {
    std::mt19937 rng(9);
    std::string sNoise(70000, '\0');
    for (char& c : sNoise) c = char(rng());
    const std::string sText(100000, 't');
    for (const bool bSeekable : {true, false}) {
        SCOPED_TRACE(bSeekable ? "data buffer" : "forward-only stream");
        TRef<IOrlimDataBuffer> pBuffer;
        TRef<CForwardSink> pForward(new CForwardSink());
        ASSERT_TRUE(CreateInstanceById(pBuffer));
        std::string sArchive;
        {
            TRef<IZipArchiveCreator> pZip = MakeCreator();
            ASSERT_EQ(XRES_OK, pZip->SetDestination(bSeekable ? QueryAs<IDestStream>(pBuffer.Get())
                                                              : static_cast<IDestStream*>(pForward.Get())));
            ASSERT_EQ(XRES_OK, pZip->SetFileTime(1797100200000));  // 2026-12-12 18:30:00 UTC
            AddMember(pZip.Get(), "text.txt", sText, 7);
            AddMember(pZip.Get(), "logs\\a:b.txt", "renamed");
            AddMember(pZip.Get(), "Photo.JPG", sNoise, 16384);
            AddMember(pZip.Get(), "empty.txt", "");
            AddMember(pZip.Get(), "caf\xC3\xA9.txt", "utf-8 name");
            TRef<IOrlimDataBuffer> pComment;
            MakeDataBuffer(pComment.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>("note"), 4});
            ASSERT_EQ(XRES_OK, pZip->SetComment(pComment.Get()));
            // Releasing the writer finishes the archive.
        }
        sArchive = bSeekable ? Bytes(pBuffer.Get()) : pForward->m_sBytes;
        WriteFile(P("noise"), sNoise);
        EXPECT_EQ(0, Python("z = zipfile.ZipFile(path)\n"
                            "assert z.testzip() is None\n"
                            "assert z.comment == b'note', z.comment\n"
                            "names = [i.filename for i in z.infolist()]\n"
                            "assert names == ['text.txt', 'logs/a_b.txt', 'Photo.JPG', 'empty.txt', 'caf\\u00e9.txt'], names\n"
                            "assert z.read('text.txt') == b't' * 100000\n"
                            "assert z.read('logs/a_b.txt') == b'renamed'\n"
                            "assert z.read('Photo.JPG') == open(sys.argv[1].replace('archive.zip', 'noise'), 'rb').read()\n"
                            "assert z.read('empty.txt') == b''\n"
                            "methods = [i.compress_type for i in z.infolist()]\n"
                            "assert methods == [8, 8, 0, 8, 8], methods\n"
                            "assert z.getinfo('text.txt').date_time == (2026, 12, 12, 18, 30, 0)\n",
                            sArchive));
        EXPECT_TRUE(ReadBack(sArchive) == "text.txt=" + sText + ";logs/a_b.txt=renamed;Photo.JPG=" + sNoise +
                                              ";empty.txt=;caf\xC3\xA9.txt=utf-8 name;");
        // The first local header: completed in place on a data buffer; zeros and flag bit 3 with
        // a data descriptor on a stream that cannot go back.
        const uint32_t nCrc = Get32(sArchive, 14), nFlags = Get16(sArchive, 6);
        if (bSeekable) {
            EXPECT_EQ(0u, nFlags & 8);
            EXPECT_NE(0u, nCrc);
            EXPECT_EQ(100000u, Get32(sArchive, 22));
        } else {
            EXPECT_EQ(8u, nFlags & 8);
            EXPECT_EQ(0u, nCrc);
        }
    }
}

// SetMethod: 1 stores everything, 2 deflates even media; an archive without members is the end
// record alone; SetFileTime 0 gives zero dates.
TEST_F(ZipArchiveCreatorTest, MethodsTimesAndTheEmptyArchive) {
    TRef<IOrlimDataBuffer> pBuffer;
    ASSERT_TRUE(CreateInstanceById(pBuffer));
    TRef<IZipArchiveCreator> pZip = MakeCreator();
    ASSERT_EQ(XRES_OK, pZip->SetDestination(QueryAs<IDestStream>(pBuffer.Get())));
    ASSERT_EQ(XRES_OK, pZip->SetDestination(nullptr));
    EXPECT_EQ(22u, Bytes(pBuffer.Get()).size());
    EXPECT_EQ("", ReadBack(Bytes(pBuffer.Get())));

    for (const int32_t nMethod : {1, 2}) {
        SCOPED_TRACE(nMethod);
        TRef<IOrlimDataBuffer> pOut;
        ASSERT_TRUE(CreateInstanceById(pOut));
        ASSERT_EQ(XRES_OK, pZip->SetMethod(nMethod));
        ASSERT_EQ(XRES_OK, pZip->SetFileTime(0));
        ASSERT_EQ(XRES_OK, pZip->SetDestination(QueryAs<IDestStream>(pOut.Get())));
        AddMember(pZip.Get(), "x.png", std::string(5000, 'p'));
        AddMember(pZip.Get(), "y.txt", std::string(5000, 'y'));
        ASSERT_EQ(XRES_OK, pZip->SetDestination(nullptr));
        const std::string sArchive = Bytes(pOut.Get());
        EXPECT_EQ(nMethod == 1 ? 0 : 8, Get16(sArchive, 8));  // the first member's method
        EXPECT_EQ(0u, Get32(sArchive, 10));                     // its MS-DOS time and date
        EXPECT_EQ(0, Python("z = zipfile.ZipFile(path)\n"
                            "assert z.testzip() is None\n"
                            "assert [i.compress_type for i in z.infolist()] == " +
                                std::string(nMethod == 1 ? "[0, 0]" : "[8, 8]") + "\n",
                            sArchive));
    }
}

// ZIP64 members carry ZIP64 records that Python accepts.
TEST_F(ZipArchiveCreatorTest, Zip64Members) {
    TRef<IOrlimDataBuffer> pBuffer;
    ASSERT_TRUE(CreateInstanceById(pBuffer));
    TRef<CForwardSink> pForward(new CForwardSink());
    for (IDestStream* pDest : {QueryAs<IDestStream>(pBuffer.Get()), static_cast<IDestStream*>(pForward.Get())}) {
        TRef<IZipArchiveCreator> pZip = MakeCreator();
        ASSERT_EQ(XRES_OK, pZip->SetZip64(1));
        ASSERT_EQ(XRES_OK, pZip->SetDestination(pDest));
        AddMember(pZip.Get(), "a.txt", std::string(3000, 'a'), 1000);
        AddMember(pZip.Get(), "b.bin", "bee");
        ASSERT_EQ(XRES_OK, pZip->SetDestination(nullptr));
    }
    for (const std::string& sArchive : {Bytes(pBuffer.Get()), pForward->m_sBytes}) {
        EXPECT_EQ(0, Python("z = zipfile.ZipFile(path)\n"
                            "assert z.testzip() is None\n"
                            "assert z.read('a.txt') == b'a' * 3000 and z.read('b.bin') == b'bee'\n",
                            sArchive));
        EXPECT_TRUE(ReadBack(sArchive) == "a.txt=" + std::string(3000, 'a') + ";b.bin=bee;");
    }
}

// A file of the file system as the destination: local headers are completed in place (the file
// writer's WriteAt moves its position, which must not put later members over earlier bytes), with
// stored and deflated members, classic and ZIP64; Python and our reader read every member.
TEST_F(ZipArchiveCreatorTest, ArchiveFileWithStoredAndDeflatedMembers) {
    std::string sNoise(300000, '\0');
    std::mt19937 random(7);
    for (char& c : sNoise) c = char(random());
    const std::string sText(200000, 't');
    for (const int32_t bZip64 : {0, 1}) {
        SCOPED_TRACE(bZip64);
        const std::string sPath = P("out" + std::to_string(bZip64) + ".zip");
        TRef<IFileSystem> pFileSystem;
        ASSERT_TRUE(CreateInstanceById(pFileSystem));
        TRef<IDestStream> pFile;
        pFileSystem->Writer()->OpenWrite(pFile.Receive(), W(sPath).Get(), 2);
        ASSERT_TRUE(pFile);
        TRef<IZipArchiveCreator> pZip = MakeCreator();
        ASSERT_EQ(XRES_OK, pZip->SetZip64(bZip64));
        ASSERT_EQ(XRES_OK, pZip->SetDestination(pFile.Get()));
        ASSERT_EQ(XRES_OK, pZip->SetMethod(1));
        AddMember(pZip.Get(), "noise.ts", sNoise, 65536);
        ASSERT_EQ(XRES_OK, pZip->SetMethod(2));
        AddMember(pZip.Get(), "text.txt", sText, 65536);
        ASSERT_EQ(XRES_OK, pZip->SetMethod(1));
        AddMember(pZip.Get(), "small", "s");
        ASSERT_EQ(XRES_OK, pZip->SetDestination(nullptr));
        pFile.Reset();
        std::ifstream in(sPath, std::ios::binary);
        const std::string sArchive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(0, Python("z = zipfile.ZipFile(path)\n"
                            "assert z.testzip() is None\n"
                            "i = z.infolist()\n"
                            "assert [m.compress_type for m in i] == [0, 8, 0], [m.compress_type for m in i]\n"
                            "assert all((m.extract_version >= 45) == " + std::string(bZip64 ? "True" : "False") +
                                " for m in i)\n"
                            "assert z.read('text.txt') == b't' * 200000 and z.read('small') == b's'\n",
                            sArchive));
        EXPECT_TRUE(ReadBack(sArchive) == "noise.ts=" + sNoise + ";text.txt=" + sText + ";small=s;");
    }
}

// A destination that fails is never taken for a finished archive: the member's Write or the
// archive's end reports it, and later members are refused.
TEST_F(ZipArchiveCreatorTest, DestinationFailuresAreReported) {
    // Room for: part of the local header; part of the data; all but the central directory's end.
    for (const size_t nRoom : {size_t(10), size_t(100), size_t(1540)}) {
        SCOPED_TRACE(nRoom);
        TRef<CForwardSink> pSink(new CForwardSink(nRoom));
        TRef<IZipArchiveCreator> pZip = MakeCreator();
        ASSERT_EQ(XRES_OK, pZip->SetMethod(1));
        ASSERT_EQ(XRES_OK, pZip->SetDestination(pSink.Get()));
        bool bFailed = false;
        TRef<IDestStream> pMember;
        QueryAs<IFileSystemWrite>(pZip.Get())->OpenWrite(pMember.Receive(), W("a.txt").Get(), 2);
        if (!pMember) bFailed = true;
        else if (pMember->Write(std::string(1500, 'a').data(), 1500) < 0) bFailed = true;
        pMember = nullptr;
        if (pZip->SetDestination(nullptr) < 0) bFailed = true;
        EXPECT_TRUE(bFailed);
    }
}

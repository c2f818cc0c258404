// ZLibServerTest.cpp: the zlib gateway's three formats, its limits and its corrupt-input reports,
// with Python's zlib and gzip as the other side.
#include <cstdio>
#include <random>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "files/IZLibServer.h"
#include "files/tests/FilesFixture.h"

namespace {

std::string RandomBytes(size_t n, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// Text that compresses well but not trivially.
std::string Text(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the body\n";
    s.resize(n);
    return s;
}

class ZLibTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pZ));
    }
    void TearDown() override {
        m_pZ = nullptr;
        FilesTest::TearDown();
    }
    static TRef<IOrlimDataBuffer> Buffer(const std::string& s) {
        TRef<IOrlimDataBuffer> p;
        EXPECT_TRUE(CreateInstanceById(p));
        EXPECT_EQ(XRES_OK, p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())}));
        return p;
    }
    static std::string Bytes(IOrlimDataBuffer* p) {
        if (!p) return "<null>";
        SConstByteSpan span;
        p->GetConstSpan(&span);
        return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    }
    std::string CompressStream(const std::string& s, int32_t nMode, int32_t* pnCode = nullptr) {
        TRef<IOrlimDataBuffer> pOut;
        const int32_t nCode = m_pZ->CompressStream(pOut.Receive(), Buffer(s).Get(), nMode);
        if (pnCode) *pnCode = nCode;
        else EXPECT_EQ(Z_OK, nCode);
        return Bytes(pOut.Get());
    }
    std::string InflateStream(const std::string& s, int32_t nMode, int32_t* pnCode, int32_t nMax = -1) {
        TRef<IOrlimDataBuffer> pOut;
        *pnCode = m_pZ->InflateStream(pOut.Receive(), Buffer(s).Get(), nMode, nMax);
        return Bytes(pOut.Get());
    }

    TRef<IZLibServer> m_pZ;
};

// For each file named on the command line, by its extension: NAME.dec.EXT is decoded into NAME.dec.EXT.out,
// NAME.enc.EXT is encoded into NAME.enc.EXT.out.
const std::string kPythonCodec =
    "import sys, zlib, gzip\n"
    "def raw(d):\n"
    "    c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
    "    return c.compress(d) + c.flush()\n"
    "dec = {'raw': lambda d: zlib.decompress(d, -15), 'zlib': zlib.decompress, 'gz': gzip.decompress}\n"
    "enc = {'raw': raw, 'zlib': lambda d: zlib.compress(d, 9), 'gz': lambda d: gzip.compress(d, 9)}\n"
    "for path in sys.argv[1:]:\n"
    "    _, way, ext = path.rsplit('.', 2)\n"
    "    data = open(path, 'rb').read()\n"
    "    open(path + '.out', 'wb').write((dec if way == 'dec' else enc)[ext](data))\n";

struct SFormat {
    int32_t nMode;
    const char* szExtension;
};
const SFormat kFormats[] = {{EZLibMode_Raw, "raw"}, {EZLibMode_ZLib, "zlib"}, {EZLibMode_GZip, "gz"}, {7, "zlib"}};

}  // namespace

// Our output in each format is what Python's zlib and gzip read back, and theirs is what we read.
TEST_F(ZLibTest, EachFormatRoundTripsWithPython) {
    const std::string sBody = Text(300000) + RandomBytes(5000, 1);
    std::string sFiles;
    for (size_t i = 0; i < std::size(kFormats); ++i) {
        const std::string sName = P("f" + std::to_string(i));
        WriteFile(sName + ".dec." + kFormats[i].szExtension, CompressStream(sBody, kFormats[i].nMode));
        WriteFile(sName + ".enc." + kFormats[i].szExtension, sBody);
        sFiles += " " + sName + ".dec." + kFormats[i].szExtension + " " + sName + ".enc." + kFormats[i].szExtension;
    }
    WriteFile(P("codec.py"), kPythonCodec);
    ASSERT_EQ(0, std::system(("python3 " + P("codec.py") + sFiles).c_str()));
    for (size_t i = 0; i < std::size(kFormats); ++i) {
        const SFormat& f = kFormats[i];
        SCOPED_TRACE(f.nMode);
        const std::string sName = P("f" + std::to_string(i));
        EXPECT_TRUE(ReadFile(sName + ".dec." + f.szExtension + ".out") == sBody);
        const std::string sPacked = ReadFile(sName + ".enc." + f.szExtension + ".out");
        ASSERT_FALSE(sPacked.empty());
        int32_t nCode = 0;
        EXPECT_TRUE(InflateStream(sPacked, f.nMode, &nCode) == sBody);
        EXPECT_EQ(Z_OK, nCode);
        std::vector<uint8_t> dest(sBody.size() + 10);
        int32_t nLength = int32_t(dest.size());
        ASSERT_EQ(Z_OK, m_pZ->Uncompress(dest.data(), &nLength, reinterpret_cast<const uint8_t*>(sPacked.data()),
                                         int32_t(sPacked.size()), f.nMode));
        EXPECT_EQ(sBody.size(), size_t(nLength));
        EXPECT_TRUE(std::string(dest.begin(), dest.begin() + nLength) == sBody);
    }
}

// A source that is no data buffer is read whole first: here a file stream from the facade.
TEST_F(ZLibTest, StreamSourcesAreReadWhole) {
    const std::string sBody = Text(200000);
    WriteFile(P("body.gz"), CompressStream(sBody, EZLibMode_GZip));
    TRef<ISourceStream> pFile;
    m_pFileSystem->OpenRead(pFile.Receive(), W(P("body.gz")).Get(), 0);
    ASSERT_TRUE(pFile);
    TRef<IOrlimDataBuffer> pOut;
    EXPECT_EQ(Z_OK, m_pZ->InflateStream(pOut.Receive(), pFile.Get(), EZLibMode_GZip, -1));
    EXPECT_TRUE(Bytes(pOut.Get()) == sBody);
    // A null source gives an empty buffer; an object that is no stream is refused.
    EXPECT_EQ(Z_OK, m_pZ->InflateStream(pOut.Receive(), nullptr, EZLibMode_GZip, -1));
    EXPECT_EQ("", Bytes(pOut.Get()));
    EXPECT_EQ(Z_STREAM_ERROR, m_pZ->InflateStream(pOut.Receive(), m_pZ.Get(), EZLibMode_GZip, -1));
    EXPECT_EQ("", Bytes(pOut.Get()));
    EXPECT_EQ(Z_STREAM_ERROR, m_pZ->CompressStream(pOut.Receive(), m_pZ.Get(), EZLibMode_GZip));
}

// Corrupt and truncated input is reported as a failure, with what came before the fault kept.
TEST_F(ZLibTest, CorruptAndTruncatedStreamsFail) {
    const std::string sBody = RandomBytes(400000, 2);
    const std::string sPacked = CompressStream(sBody, EZLibMode_GZip);
    int32_t nCode = 0;

    std::string sBad = sPacked;
    sBad[sBad.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
    (void)InflateStream(sBad, EZLibMode_GZip, &nCode);
    EXPECT_EQ(Z_DATA_ERROR, nCode);

    const std::string sCut = sPacked.substr(0, sPacked.size() / 2);
    const std::string sPart = InflateStream(sCut, EZLibMode_GZip, &nCode);
    EXPECT_EQ(Z_DATA_ERROR, nCode);
    EXPECT_GT(sPart.size(), 0u);
    EXPECT_TRUE(sBody.compare(0, sPart.size(), sPart) == 0);

    // A gzip body read as zlib fails at its header and produces nothing.
    EXPECT_EQ("", InflateStream(sPacked, EZLibMode_ZLib, &nCode));
    EXPECT_EQ(Z_DATA_ERROR, nCode);
    (void)InflateStream("\xff\xff not a deflate stream", EZLibMode_Raw, &nCode);
    EXPECT_EQ(Z_DATA_ERROR, nCode);
}

// A small body that inflates to a lot stops at the caller's limit, exactly there.
TEST_F(ZLibTest, InflationStopsAtTheLimit) {
    const std::string sBomb = CompressStream(std::string(16 << 20, '\0'), EZLibMode_GZip);
    EXPECT_LT(sBomb.size(), 100000u);
    int32_t nCode = 0;
    const std::string sOut = InflateStream(sBomb, EZLibMode_GZip, &nCode, 1000000);
    EXPECT_EQ(Z_BUF_ERROR, nCode);
    EXPECT_EQ(1000000u, sOut.size());
    // A limit of exactly the body's size is enough.
    const std::string sBody = Text(500000);
    EXPECT_TRUE(InflateStream(CompressStream(sBody, EZLibMode_Raw), EZLibMode_Raw, &nCode, 500000) == sBody);
    EXPECT_EQ(Z_OK, nCode);
}

// The one-shot inflate's two ways of running out of room.
TEST_F(ZLibTest, UncompressIntoTooSmallADestination) {
    const std::string sBody = RandomBytes(100000, 3);  // incompressible: the input is mostly unread
    const std::string sPacked = CompressStream(sBody, EZLibMode_ZLib);
    std::vector<uint8_t> dest(sBody.size());
    int32_t nLength = 1000;
    EXPECT_EQ(Z_BUF_ERROR, m_pZ->Uncompress(dest.data(), &nLength, reinterpret_cast<const uint8_t*>(sPacked.data()),
                                            int32_t(sPacked.size()), EZLibMode_ZLib));
    nLength = int32_t(dest.size());
    EXPECT_EQ(Z_DATA_ERROR, m_pZ->Uncompress(dest.data(), &nLength, reinterpret_cast<const uint8_t*>(sPacked.data()),
                                             int32_t(sPacked.size() - 10), EZLibMode_ZLib));
    nLength = -1;
    EXPECT_EQ(Z_STREAM_ERROR, m_pZ->Uncompress(dest.data(), &nLength, nullptr, 0, EZLibMode_ZLib));
}

// Output sized with the bound always fits, even for incompressible data in the largest format.
TEST_F(ZLibTest, CompressFitsTheBound) {
    for (size_t n : {size_t(0), size_t(1), size_t(65535), size_t(1000003)}) {
        const std::string s = RandomBytes(n, uint32_t(n));
        for (const SFormat& f : kFormats) {
            int32_t nLength = m_pZ->CompressBound(int32_t(n), f.nMode);
            ASSERT_GT(nLength, int32_t(n));
            std::vector<uint8_t> dest(size_t(nLength) + 1);
            ASSERT_EQ(Z_OK, m_pZ->Compress(dest.data(), &nLength, reinterpret_cast<const uint8_t*>(s.data()),
                                           int32_t(n), f.nMode));
            std::vector<uint8_t> back(n + 1);
            int32_t nBack = int32_t(back.size());
            ASSERT_EQ(Z_OK, m_pZ->Uncompress(back.data(), &nBack, dest.data(), nLength, f.nMode));
            EXPECT_TRUE(std::string(back.begin(), back.begin() + nBack) == s);
        }
    }
    // Too small a destination is a failure, never a cut stream reported as success.
    const std::string s = RandomBytes(5000, 9);
    std::vector<uint8_t> dest(100);
    int32_t nLength = 100;
    EXPECT_EQ(Z_BUF_ERROR, m_pZ->Compress(dest.data(), &nLength, reinterpret_cast<const uint8_t*>(s.data()), 5000,
                                          EZLibMode_GZip));
}

TEST_F(ZLibTest, EmptyRawStreamIsTwoBytes) { EXPECT_EQ(std::string("\x03\x00", 2), CompressStream("", EZLibMode_Raw)); }

TEST_F(ZLibTest, Crc32IsZlibs) {
    EXPECT_EQ(0xCBF43926u, m_pZ->Crc32(0, reinterpret_cast<const uint8_t*>("123456789"), 9));
    // Continued over two parts it is the same as over the whole.
    const uint32_t nPart = m_pZ->Crc32(0, reinterpret_cast<const uint8_t*>("1234"), 4);
    EXPECT_EQ(0xCBF43926u, m_pZ->Crc32(nPart, reinterpret_cast<const uint8_t*>("56789"), 5));
    EXPECT_EQ(7u, m_pZ->Crc32(7, nullptr, 5));
}

// The embedded stream deflates raw whatever the parameters, and inflates raw back; a second init
// without an end drops the first stream's state instead of leaking it.
TEST_F(ZLibTest, EmbeddedStreamIsAlwaysRaw) {
    const std::string sBody = Text(100000);
    for (int32_t nLevel : {1, 6, 9}) {
        SCOPED_TRACE(nLevel);
        ASSERT_EQ(Z_OK, m_pZ->DeflateInit2(nLevel, Z_DEFLATED, 9, Z_FILTERED));
        ASSERT_EQ(Z_OK, m_pZ->DeflateInit2(nLevel, Z_DEFLATED, 8, Z_DEFAULT_STRATEGY));
        z_stream* s = m_pZ->GetStream();
        std::vector<uint8_t> out(200000);
        s->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sBody.data()));
        s->avail_in = uInt(sBody.size());
        s->next_out = out.data();
        s->avail_out = uInt(out.size());
        ASSERT_EQ(Z_STREAM_END, m_pZ->Deflate(Z_FINISH));
        const int32_t nPacked = int32_t(out.size() - s->avail_out);
        EXPECT_EQ(Z_OK, m_pZ->DeflateEnd());
        EXPECT_EQ(Z_STREAM_ERROR, m_pZ->DeflateEnd());
        // No zlib header: the zlib reader refuses it, the raw reader takes it.
        std::vector<uint8_t> back(sBody.size());
        int32_t nBack = int32_t(back.size());
        EXPECT_NE(Z_OK, m_pZ->Uncompress(back.data(), &nBack, out.data(), nPacked, EZLibMode_ZLib));

        ASSERT_EQ(Z_OK, m_pZ->InflateInitRaw());
        s->next_in = out.data();
        s->avail_in = uInt(nPacked);
        s->next_out = back.data();
        s->avail_out = uInt(back.size());
        EXPECT_EQ(Z_STREAM_END, m_pZ->Inflate(Z_FINISH));
        EXPECT_TRUE(std::string(back.begin(), back.end()) == sBody);
        EXPECT_EQ(Z_OK, m_pZ->InflateReset());
        EXPECT_EQ(Z_OK, m_pZ->InflateEnd());
    }
    EXPECT_EQ(Z_STREAM_ERROR, m_pZ->Inflate(Z_FINISH));
    EXPECT_EQ(Z_STREAM_ERROR, m_pZ->Deflate(Z_FINISH));
    // Released while a stream is active: its state is ended with the object.
    ASSERT_EQ(Z_OK, m_pZ->InflateInit());
}

// HttpFileBodyTest.cpp: answers whose body is a native file, fetched by curl and python3 on
// loopback: on a plain connection the kernel sends the file (the reader is never read), whole,
// in ranges, from offsets past 2 and 3 GiB, to a slow reader, and to a client whose file shrinks
// under the answer; over TLS, compressed or capped the file goes through the buffered path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "files/IOrlimFileReader.h"
#include "http/tests/HttpServerFixture.h"
#include "net/ISSLCertificate.h"
#include "net/tests/TestCertificate.h"
#include "testing/TestTemp.h"

namespace {

using httpserver::MakeText;
using httpserver::Widen;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string RandomBytes(size_t nSize, uint32_t nSeed) {
    std::mt19937 random(nSeed);
    std::string s(nSize, '\0');
    for (char& c : s) c = char(random() & 0xFF);
    return s;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    FILE* p = std::fopen(path.c_str(), "wb");
    if (!p) return false;
    const bool bOk = std::fwrite(bytes.data(), 1, bytes.size(), p) == bytes.size();
    return std::fclose(p) == 0 && bOk;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Pages, by path: /file?name=PATH answers the native file PATH as application/octet-stream
// (type=text: as text/plain), or 404 when it cannot be opened. The reader of the latest answer is
// kept, so a test can see whether the session read it or the kernel sent the file.
class CFilePages final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        TRef<IHttpResponse> pResponse;
        pParams->GetResponse(pResponse.Receive());
        TRef<IWideString> pName, pType;
        pParams->GetText(pName.Receive(), MakeText(u"name").Get(), nullptr);
        pParams->GetText(pType.Receive(), MakeText(u"type").Get(), nullptr);
        TRef<IOrlimFileReader> pReader;
        if (!pName || !CreateInstanceById(pReader) || pReader->Open(pName.Get(), 0) < 0) {
            (void)pResponse->SetCode(404);
            return;
        }
        const bool bText = pType && httpserver::ToText(pType.Get()) == u"text";
        (void)pResponse->SetContentType(MakeText(bText ? u"text/plain" : u"application/octet-stream").Get());
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_pLast = pReader;
        }
        *ppBody = TRef<IObject>(pReader.Get()).Detach();
    }
    // The read position of the latest answer's reader (-1 without one).
    int64_t LastPosition() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ISeekableStream* pSeekable = QueryAs<ISeekableStream>(m_pLast.Get());
        return pSeekable ? pSeekable->GetPosition() : -1;
    }

private:
    std::mutex m_Mutex;
    TRef<IOrlimFileReader> m_pLast;
};

}  // namespace

class HttpFileBodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Folder = MakeTestTempFolder("qf_filebody_");
        ASSERT_FALSE(m_Folder.empty());
        ASSERT_TRUE(CreateInstanceById(m_pServer));
        ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_Pages));
    }
    void TearDown() override {
        if (m_pServer) (void)m_pServer->Stop();
        m_pServer.Reset();
        if (!m_Folder.empty()) (void)std::system(("rm -rf " + m_Folder).c_str());
    }

    // Starts the server on 127.0.0.1 and a free port (tried at random), plain or with TLS.
    bool Start(bool bTls) {
        if (bTls) {
            TRef<ISSLCertificate> pCertificate;
            if (!CreateInstanceById(pCertificate)) return false;
            (void)pCertificate->Set(MakeText(U16(TestCertificate().certificatePem)).Get(),
                                    MakeText(U16(TestCertificate().keyPem)).Get(), nullptr);
            HttpServerOptions options;
            options.m_pCertificate = pCertificate.Get();
            if (m_pServer->SetOptions(options) != XRES_OK) return false;
        }
        m_Scheme = bTls ? "https" : "http";
        std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int i = 0; i < 20; ++i) {
            const int32_t nPort = 20000 + int32_t(random() % 12000);
            const std::string url = m_Scheme + "://127.0.0.1:" + std::to_string(nPort) + "/";
            TRef<IWideString> pError;
            if (m_pServer->Start(MakeText(Widen(url)).Get(), pError.Receive(), 2, 8, false) == XRES_OK) {
                m_nPort = nPort;
                return true;
            }
        }
        return false;
    }

    std::string Path(const std::string& name) const { return m_Folder + "/" + name; }
    std::string Url(const std::string& name, const std::string& extra = "") const {
        return m_Scheme + "://127.0.0.1:" + std::to_string(m_nPort) + "/file?name=" + Path(name) + extra;
    }
    // curl (-k) with the arguments, bounded to 60 s; stderr merged into the output.
    SCommandResult Curl(const std::string& args) const {
        return RunCommand("timeout 60 curl -k -sS " + args + " 2>&1");
    }
    std::string Sha256(const std::string& path) const {
        const std::string out = RunCommand("sha256sum '" + path + "'").output;
        return out.substr(0, out.find(' '));
    }

    CServerClassesBound m_Bound;
    CKernelScope m_Kernel;
    CFilePages m_Pages;
    TRef<IHttpServer> m_pServer;
    int32_t m_nPort = 0;
    std::string m_Folder;
    std::string m_Scheme = "http";
};

TEST_F(HttpFileBodyTest, CurlGetsTheWholeFileByteForByteFromTheKernel) {
    ASSERT_TRUE(Start(false));
    const std::string bytes = RandomBytes(8 * 1048576 + 123, 1);
    ASSERT_TRUE(WriteFile(Path("big.bin"), bytes));
    const SCommandResult r = Curl("-o " + Path("got.bin") + " -w '%{http_code} %{size_download}' '" + Url("big.bin") + "'");
    EXPECT_EQ("200 " + std::to_string(bytes.size()), r.output);
    EXPECT_EQ(Sha256(Path("big.bin")), Sha256(Path("got.bin")));
    EXPECT_EQ(0, m_Pages.LastPosition());  // nothing was read through the reader: the kernel sent it
}

TEST_F(HttpFileBodyTest, OneConnectionCarriesSeveralFileAnswersInTurn) {
    ASSERT_TRUE(Start(false));
    const std::string a = RandomBytes(3 * 1048576 + 5, 2), b = RandomBytes(200000, 3);
    ASSERT_TRUE(WriteFile(Path("a.bin"), a));
    ASSERT_TRUE(WriteFile(Path("b.bin"), b));
    const SCommandResult r = Curl("-v -o " + Path("a.out") + " '" + Url("a.bin") + "' -o " + Path("b.out") + " '" +
                                  Url("b.bin") + "' -o " + Path("a2.out") + " '" + Url("a.bin") + "'");
    EXPECT_NE(std::string::npos, r.output.find("Re-using existing connection")) << r.output;
    EXPECT_TRUE(ReadFile(Path("a.out")) == a);
    EXPECT_TRUE(ReadFile(Path("b.out")) == b);
    EXPECT_TRUE(ReadFile(Path("a2.out")) == a);
}

TEST_F(HttpFileBodyTest, RangesComeFromTheirOffsets) {
    ASSERT_TRUE(Start(false));
    const std::string bytes = RandomBytes(5 * 1048576 + 7, 4);
    ASSERT_TRUE(WriteFile(Path("r.bin"), bytes));
    const int64_t nSize = int64_t(bytes.size());
    struct SCase {
        std::string range;
        int64_t nFirst, nLast;
    } cases[] = {
        {"0-0", 0, 0},
        {"1000-2999", 1000, 2999},
        {"1048576-", 1048576, nSize - 1},
        {"5000000-99999999", 5000000, nSize - 1},
        {std::to_string(nSize - 1) + "-", nSize - 1, nSize - 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.range);
        const SCommandResult r = Curl("-D " + Path("h.txt") + " -o " + Path("part.bin") + " -w '%{http_code}' -r " +
                                      c.range + " '" + Url("r.bin") + "'");
        EXPECT_EQ("206", r.output);
        const std::string head = ReadFile(Path("h.txt"));
        EXPECT_NE(std::string::npos, head.find("Content-Range: bytes " + std::to_string(c.nFirst) + "-" +
                                               std::to_string(c.nLast) + "/" + std::to_string(nSize)))
            << head;
        EXPECT_TRUE(ReadFile(Path("part.bin")) == bytes.substr(size_t(c.nFirst), size_t(c.nLast - c.nFirst + 1)));
    }
    // A range past the end is ignored: the whole file with 200.
    const SCommandResult r = Curl("-o " + Path("all.bin") + " -w '%{http_code}' -r 99999999- '" + Url("r.bin") + "'");
    EXPECT_EQ("200", r.output);
    EXPECT_TRUE(ReadFile(Path("all.bin")) == bytes);
}

TEST_F(HttpFileBodyTest, ASlowReaderGetsTheWholeFile) {
    ASSERT_TRUE(Start(false));
    const std::string bytes = RandomBytes(8 * 1048576, 5);
    ASSERT_TRUE(WriteFile(Path("slow.bin"), bytes));
    // A reader with a small receive buffer that takes at most 64 KiB every 10 ms (over 1.2 s for
    // the file): the server finds the socket full again and again and must wait for room each time.
    std::ofstream(Path("slow.py")) << R"(import socket, sys, time
port, target, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.settimeout(30)
s.connect(("127.0.0.1", port))
s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (target, port)).encode())
data = bytearray()
while True:
    piece = s.recv(65536)
    if not piece:
        break
    data += piece
    time.sleep(0.01)
head, _, body = data.partition(b"\r\n\r\n")
open(out, "wb").write(body)
print(head.split(b"\r\n")[0].decode(), len(body))
)";
    const std::string target = Url("slow.bin").substr(Url("slow.bin").find("/file?"));
    const SCommandResult r = RunCommand("timeout 60 python3 " + Path("slow.py") + " " + std::to_string(m_nPort) + " '" +
                                        target + "' " + Path("slow.out") + " 2>&1");
    EXPECT_EQ("HTTP/1.1 200 OK " + std::to_string(bytes.size()) + "\n", r.output);
    EXPECT_EQ(Sha256(Path("slow.bin")), Sha256(Path("slow.out")));
}

TEST_F(HttpFileBodyTest, AFileThatShrinksWhileSentEndsTheAnswerWithoutGarbage) {
    ASSERT_TRUE(Start(false));
    const size_t nSize = 64 * 1048576;
    const std::string bytes = RandomBytes(nSize, 6);
    ASSERT_TRUE(WriteFile(Path("shrink.bin"), bytes));
    // The client reads the head and a little of the body slowly, says so, waits for the file to be
    // cut, then reads to the end of the connection and keeps what came.
    const std::string script = Path("client.py");
    ASSERT_TRUE(WriteFile(script, R"PY(
import os, socket, sys, time
port, name, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.connect(("127.0.0.1", port))
s.sendall(("GET /file?name=" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").encode())
s.settimeout(30)
data = bytearray()
while b"\r\n\r\n" not in data or len(data) < 200000:
    chunk = s.recv(16384)
    if not chunk:
        break
    data += chunk
open(folder + "/ready", "w").close()
deadline = time.time() + 30
while not os.path.exists(folder + "/cut") and time.time() < deadline:
    time.sleep(0.02)
closed = False
try:
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            closed = True
            break
        data += chunk
except ConnectionResetError:
    closed = True
except socket.timeout:
    pass
head, _, body = data.partition(b"\r\n\r\n")
open(folder + "/body.bin", "wb").write(body)
print(head.split(b"\r\n")[0].decode(), "closed" if closed else "open", len(body))
)PY"));
    SCommandResult r;
    std::thread client([&] {
        r = RunCommand("timeout 60 python3 " + script + " " + std::to_string(m_nPort) + " " + Path("shrink.bin") + " " +
                       m_Folder + " 2>&1");
    });
    bool bReady = false;
    for (int i = 0; i < 1500 && !bReady; ++i) {
        bReady = ::access(Path("ready").c_str(), F_OK) == 0;
        if (!bReady) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(bReady);
    EXPECT_EQ(0, ::truncate(Path("shrink.bin").c_str(), 1048576));
    EXPECT_TRUE(WriteFile(Path("cut"), ""));
    client.join();
    std::istringstream words(r.output);
    std::string version, status, reason, state;
    size_t nGot = 0;
    words >> version >> status >> reason >> state >> nGot;
    EXPECT_EQ("200", status) << r.output;
    EXPECT_EQ("closed", state) << r.output;  // the connection ended rather than waiting
    EXPECT_LT(nGot, nSize);
    const std::string body = ReadFile(Path("body.bin"));
    ASSERT_EQ(nGot, body.size());
    // What the file still holds arrives as it is. Bytes past the cut that were already on their
    // way when the file was cut are read by the system from the file's pages, which the cut
    // zeroes: zeros, never bytes of anything else, and the reset tells the client the answer broke.
    const size_t nCut = 1048576;
    const size_t nKept = std::min(body.size(), nCut);
    EXPECT_TRUE(body.compare(0, nKept, bytes, 0, nKept) == 0);
    for (size_t i = nCut; i < body.size(); ++i) {
        if (body[i] != bytes[i] && body[i] != '\0') {
            ADD_FAILURE() << "a byte past the cut is neither the file's nor zero at " << i;
            break;
        }
    }
    // The server goes on serving.
    ASSERT_TRUE(WriteFile(Path("after.bin"), "after"));
    EXPECT_EQ("after", Curl("'" + Url("after.bin") + "'").output);
}

TEST_F(HttpFileBodyTest, AThreeGiBSparseFileIsServedFromOffsetsPast2And3GiB) {
    ASSERT_TRUE(Start(false));
    const int64_t nSize = (int64_t(3) << 30) + 65536;
    const int nFd = ::open(Path("sparse.bin").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(nFd, 0);
    const int32_t nMark = 65536;  // larger than an answer sent in one write with its head
    const std::string low = RandomBytes(nMark, 7), high = RandomBytes(nMark, 8);
    const int64_t nLow = (int64_t(1) << 31) - nMark / 2;  // across the 2 GiB boundary
    const int64_t nHigh = nSize - nMark;
    const bool bWritten = ::ftruncate(nFd, nSize) == 0 && ::pwrite(nFd, low.data(), low.size(), nLow) == nMark &&
                          ::pwrite(nFd, high.data(), high.size(), nHigh) == nMark;
    ::close(nFd);
    ASSERT_TRUE(bWritten);
    struct SCase {
        int64_t nFirst, nLast;
        std::string want;
        bool bKernel;  // large enough to be sent by the kernel (a small one goes with its head)
    } cases[] = {
        {nLow, nLow + nMark - 1, low, true},
        {nLow + nMark / 2 - 8, nLow + nMark / 2 + 7, low.substr(size_t(nMark / 2 - 8), 16), false},
        {nHigh, nSize - 1, high, true},
        {nHigh - 40000, nHigh + 39999, std::string(40000, '\0') + high.substr(0, 40000), true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nFirst);
        const SCommandResult r =
            Curl("-D " + Path("h.txt") + " -o " + Path("part.bin") + " -w '%{http_code}' -r " + std::to_string(c.nFirst) +
                 "-" + std::to_string(c.nLast) + " '" + Url("sparse.bin") + "'");
        EXPECT_EQ("206", r.output);
        EXPECT_NE(std::string::npos, ReadFile(Path("h.txt")).find("Content-Range: bytes " + std::to_string(c.nFirst) + "-" +
                                                                  std::to_string(c.nLast) + "/" + std::to_string(nSize)));
        EXPECT_TRUE(ReadFile(Path("part.bin")) == c.want);
        // The range placed the reader at its first byte; the kernel sent the rest without it.
        if (c.bKernel) {
            EXPECT_EQ(c.nFirst, m_Pages.LastPosition());
        }
    }
    const SCommandResult head = Curl("-I '" + Url("sparse.bin") + "'");
    EXPECT_NE(std::string::npos, head.output.find("Content-Length: " + std::to_string(nSize))) << head.output;
}

TEST_F(HttpFileBodyTest, TlsAnswersReadTheFileThroughTheBufferedPath) {
    ASSERT_FALSE(TestCertificate().certificatePem.empty()) << "the openssl tool could not make a certificate";
    ASSERT_TRUE(Start(true));
    const std::string bytes = RandomBytes(2 * 1048576 + 99, 9);
    ASSERT_TRUE(WriteFile(Path("tls.bin"), bytes));
    const SCommandResult r = Curl("-o " + Path("tls.out") + " -w '%{http_code} %{size_download}' '" + Url("tls.bin") + "'");
    EXPECT_EQ("200 " + std::to_string(bytes.size()), r.output);
    EXPECT_TRUE(ReadFile(Path("tls.out")) == bytes);
    EXPECT_EQ(int64_t(bytes.size()), m_Pages.LastPosition());  // the session read every byte itself
    const SCommandResult part = Curl("-o " + Path("tls.part") + " -w '%{http_code}' -r 100000-199999 '" + Url("tls.bin") + "'");
    EXPECT_EQ("206", part.output);
    EXPECT_TRUE(ReadFile(Path("tls.part")) == bytes.substr(100000, 100000));
}

TEST_F(HttpFileBodyTest, CompressedAndCappedFileAnswersKeepTheBufferedPath) {
    ASSERT_TRUE(Start(false));
    const std::string text = DigitText(3 * 1048576);
    ASSERT_TRUE(WriteFile(Path("t.txt"), text));
    // A text file a client takes gzipped goes out compressed, decoded to the file's bytes.
    const SCommandResult r = Curl("--compressed -D " + Path("h.txt") + " -o " + Path("t.out") + " '" +
                                  Url("t.txt", "&type=text") + "'");
    EXPECT_EQ("", r.output);
    EXPECT_NE(std::string::npos, ReadFile(Path("h.txt")).find("Content-Encoding: gzip"));
    EXPECT_TRUE(ReadFile(Path("t.out")) == text);
    // A capped answer is measured piece by piece: read by the session.
    HttpServerOptions options;
    ASSERT_EQ(XRES_OK, m_pServer->GetOptions(&options));
    if (options.m_pCertificate) options.m_pCertificate->Release();
    options.m_pCertificate = nullptr;
    options.m_nMaxBitsPerSecond = 400000000;
    ASSERT_EQ(XRES_OK, m_pServer->SetOptions(options));
    const std::string bytes = RandomBytes(1048576, 10);
    ASSERT_TRUE(WriteFile(Path("cap.bin"), bytes));
    const SCommandResult c = Curl("-o " + Path("cap.out") + " -w '%{http_code}' '" + Url("cap.bin") + "'");
    EXPECT_EQ("200", c.output);
    EXPECT_TRUE(ReadFile(Path("cap.out")) == bytes);
    EXPECT_EQ(int64_t(bytes.size()), m_Pages.LastPosition());
}

// HttpClientStreamBodyTest.cpp: POST bodies whose fields come from streams: the multipart bytes as a
// python3 server receives them (lengths, boundaries, parts), the same layout as fields held in
// memory, streams from files of the file system, a stream that ends before its length, and the
// enciphered path that needs the body whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IStream.h"
#include "files/IFileSystem.h"
#include "http/HttpClient.h"
#include "http/HttpClientQuery.h"
#include "http/ServerText.h"
#include "http/tests/HttpServerFixture.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"
#include "testing/TestTemp.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

// A source stream over bytes of its own that says it holds nClaimed bytes: with fewer bytes than
// it claims it ends early, as a file cut while it is sent.
class CClaimingStream final : public TLockableObject<ISourceStream, ISeekableStream> {
public:
    CClaimingStream(std::string bytes, int64_t nClaimed) : m_Bytes(std::move(bytes)), m_nClaimed(nClaimed) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_SourceStream || nId == IID_Object) return Iface<ISourceStream>();
        if (nId == IID_SeekableStream) return Iface<ISeekableStream>();
        return nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        CAutoLock lock(ObjectLock());
        const size_t nLeft = m_Bytes.size() - size_t(m_nPosition);
        const size_t n = std::min(nLeft, size_t(std::max(nSize, 0)));
        if (pnGot) *pnGot = int32_t(n);
        if (n == 0) return XRES_ENDOFSTREAM;
        if (pBuffer) std::copy_n(m_Bytes.data() + m_nPosition, n, static_cast<char*>(pBuffer));
        m_nPosition += int64_t(n);
        ++m_nReads;
        return XRES_OK;
    }
    int64_t GetSize() override { return m_nClaimed; }
    int32_t Seek(int64_t nPosition) override {
        CAutoLock lock(ObjectLock());
        if (nPosition < 0 || nPosition > int64_t(m_Bytes.size())) return -1;
        m_nPosition = nPosition;
        ++m_nSeeks;
        return XRES_OK;
    }
    int64_t GetPosition() override {
        CAutoLock lock(ObjectLock());
        return m_nPosition;
    }
    int32_t Seeks() {
        CAutoLock lock(ObjectLock());
        return m_nSeeks;
    }

private:
    std::string m_Bytes;
    int64_t m_nClaimed;
    int64_t m_nPosition = 0;
    int32_t m_nReads = 0;
    int32_t m_nSeeks = 0;
};

// A python3 server on a free port that reads each request's head and as many body bytes as its
// Content-Length announces, then records them in a folder: N.head (the head), N.body (the body
// bytes received) and N.state ("whole" when every announced byte came, "short" when the
// connection ended first). A whole body is answered 200 with "whole <length>"; to a target that
// starts with "/slow<ms>" only after that many milliseconds more (a server acting on the body), and
// such a body is not recorded. A target that starts with "/refuse" is answered 507 with a reason
// as soon as its head is read; the server then reads at most 256 KiB of the body and closes (its
// state is "refused"), as a server that has no room for a body does. "/keep408" is answered 200
// on a kept-alive connection, which the server then closes with a 408 notice (state "timed out"),
// as some servers end idle connections.
class CCapturePeer {
public:
    bool Start() {
        m_Dir = TestTempPath("qf_capture_" + std::to_string(::getpid()) + "_" + std::to_string(++s_nCount));
        (void)RunCommand("rm -rf " + m_Dir + " && mkdir -p " + m_Dir);
        const std::string script = m_Dir + "/peer.py";
        FILE* p = std::fopen(script.c_str(), "w");
        if (!p) return false;
        std::fputs(kScript, p);
        std::fclose(p);
        m_pPipe = ::popen(("exec timeout 300 python3 " + script + " " + m_Dir).c_str(), "r");
        if (!m_pPipe) return false;
        char line[64] = {};
        if (!std::fgets(line, sizeof(line), m_pPipe)) return false;
        return std::sscanf(line, "%d %d", &m_nPid, &m_nPort) == 2 && m_nPort > 0;
    }
    ~CCapturePeer() {
        if (m_nPid > 0) ::kill(m_nPid, SIGTERM);
        if (m_pPipe) ::pclose(m_pPipe);
        if (!m_Dir.empty()) (void)RunCommand("rm -rf " + m_Dir);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_nPort) + path; }
    // Waits (bounded) for the record of request n and returns one of its files ("" when missing).
    std::string Record(int n, const std::string& kind) const {
        const std::string state = m_Dir + "/" + std::to_string(n) + ".state";
        for (int i = 0; i < 2000 && ::access(state.c_str(), F_OK) != 0; ++i) ::usleep(10000);
        std::ifstream in(m_Dir + "/" + std::to_string(n) + "." + kind, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static inline int s_nCount = 0;
    static constexpr const char* kScript = R"PY(
import os, socket, sys, threading, time
out = sys.argv[1]
count = [0]
lock = threading.Lock()
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print(os.getpid(), srv.getsockname()[1], flush=True)

def serve(c, n):
    c.settimeout(60)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            return
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    base = os.path.join(out, str(n))
    if head.split(b"\r\n", 1)[0].split(b" ")[1:2] == [b"/keep408"]:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: Keep-Alive\r\n\r\nkept")
        time.sleep(0.2)
        c.sendall(b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        c.close()
        open(base + ".head", "wb").write(head)
        open(base + ".tmp", "w").write("timed out")
        os.rename(base + ".tmp", base + ".state")
        return
    if head.split(b"\r\n", 1)[0].split(b" ")[1:2] == [b"/refuse"]:
        answer = b"507 Insufficient Storage: no room for the body"
        c.sendall(b"HTTP/1.1 507 Insufficient Storage\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(answer) + answer)
        drained = len(body)
        try:
            while drained < 262144:
                chunk = c.recv(65536)
                if not chunk:
                    break
                drained += len(chunk)
        except OSError:
            pass
        open(base + ".head", "wb").write(head)
        open(base + ".tmp", "w").write("refused")
        os.rename(base + ".tmp", base + ".state")
        c.close()
        return
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    state = "whole"
    body = bytearray(body)
    try:
        while len(body) < length:
            chunk = c.recv(1 << 20)
            if not chunk:
                state = "short"
                break
            body += chunk
    except OSError:
        state = "short"
    target = head.split(b"\r\n", 1)[0].split(b" ")[1] if b" " in head else b""
    delay = int(target[5:]) if target.startswith(b"/slow") and target[5:].isdigit() else 0
    open(base + ".head", "wb").write(head)
    open(base + ".body", "wb").write(b"" if delay else body)
    if state == "whole":
        time.sleep(delay / 1000.0)
        answer = ("whole %d" % len(body)).encode()
        try:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(answer) + answer)
        except OSError:
            pass
    open(base + ".tmp", "w").write(state)
    os.rename(base + ".tmp", base + ".state")
    c.close()

while True:
    c, _ = srv.accept()
    with lock:
        n = count[0]
        count[0] += 1
    threading.Thread(target=serve, args=(c, n), daemon=True).start()
)PY";
    std::string m_Dir;
    FILE* m_pPipe = nullptr;
    int m_nPid = 0;
    int m_nPort = 0;
};

// The value of a header line of a recorded head ("" when missing).
std::string HeadValue(const std::string& head, const std::string& name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t nColon = line.find(':');
        if (nColon == std::string::npos) continue;
        std::string key = line.substr(0, nColon);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (key != name) continue;
        size_t nStart = nColon + 1;
        while (nStart < line.size() && line[nStart] == ' ') ++nStart;
        return line.substr(nStart);
    }
    return std::string();
}

// Bytes of every value 0-255 mixed, nBytes long (incompressible enough, and any byte may occur).
std::string MixedBytes(size_t nBytes) {
    std::string s(nBytes, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < nBytes; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

class HttpClientStreamBodyTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pClient));
        ASSERT_TRUE(m_Peer.Start()) << "python3 is needed for these tests";
    }
    void TearDown() override {
        m_pClient.Reset();
        HttpServerTest::TearDown();
    }

    TRef<IHttpClientQuery> Query(const std::string& url) {
        TRef<IHttpClientQuery> pQuery;
        EXPECT_TRUE(CreateInstanceById(pQuery));
        EXPECT_EQ(XRES_OK, pQuery->SetURL(MakeText(httpserver::Widen(url)).Get(), false));
        return pQuery;
    }
    // Puts a stream field into the query's bank: a text field of the name first (which makes the
    // bank), then the stream in its place.
    static void PutStream(IHttpClientQuery* pQuery, const char* pszName, IObject* pStream) {
        ASSERT_EQ(XRES_OK, pQuery->AddPostText(CNarrowStringRef(pszName).Get(), MakeText(u"").Get()));
        TRef<IOrlimSmartHashBank> pFields;
        pQuery->GetPostFields(pFields.Receive());
        ASSERT_TRUE(pFields);
        ASSERT_GE(QueryAs<IBankWriter>(pFields.Get())->Put(CNarrowStringRef(pszName).Get(), pStream), 0);
    }
    static std::string Body(IHttpClientQuery* pQuery) {
        TRef<IOrlimDataBuffer> p;
        pQuery->GetResponseData(p.Receive());
        if (!p) return "<null>";
        SConstByteSpan span{};
        p->GetConstSpan(&span);
        return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    }
    static std::string Boundary(const std::string& head) {
        const std::string type = HeadValue(head, "content-type");
        const std::string key = "multipart/form-data; boundary=";
        return type.rfind(key, 0) == 0 ? type.substr(key.size()) : std::string();
    }

    TRef<IHttpClient> m_pClient;
    CCapturePeer m_Peer;
};

// The fields "command" (bytes) and "file" (a stream) arrive byte for byte as the multipart body
// of the same fields held in memory would, boundary aside; Content-Length counts exactly the bytes
// sent.
TEST_F(HttpClientStreamBodyTest, StreamFieldArrivesAsTheSameMultipartAsBytes) {
    const std::string command = "<commands><command id=\"upload\" source=\"media/\"/></commands>";
    for (const size_t nBytes : {size_t(0), size_t(1), size_t(kHttpClientStreamBlock) - 1, size_t(kHttpClientStreamBlock),
                                size_t(3 * kHttpClientStreamBlock + 17)}) {
        SCOPED_TRACE(nBytes);
        const std::string file = MixedBytes(nBytes);
        static int s_nRequest = -1;
        // The same fields held in memory, to compare the layout with.
        TRef<IHttpClientQuery> pMemory = Query(m_Peer.Url("/hardware/command"));
        ASSERT_EQ(XRES_OK, pMemory->AddPostData(CNarrowStringRef("command").Get(), httpserver::MakeBuffer(command).Get()));
        ASSERT_EQ(XRES_OK, pMemory->AddPostData(CNarrowStringRef("file").Get(), httpserver::MakeBuffer(file).Get()));
        ASSERT_EQ(XRES_OK, m_pClient->Request(pMemory.Get()));
        const int nMemory = ++s_nRequest;

        TRef<IHttpClientQuery> pStreamed = Query(m_Peer.Url("/hardware/command"));
        ASSERT_EQ(XRES_OK, pStreamed->AddPostData(CNarrowStringRef("command").Get(), httpserver::MakeBuffer(command).Get()));
        CClaimingStream* pStream = new CClaimingStream(file, int64_t(file.size()));
    TRef<ISourceStream> pStreamRef(static_cast<ISourceStream*>(pStream));
        PutStream(pStreamed.Get(), "file", pStreamRef.Get());
        ASSERT_EQ(XRES_OK, m_pClient->Request(pStreamed.Get()));
        const int nStreamed = ++s_nRequest;

        ASSERT_EQ("whole", m_Peer.Record(nMemory, "state"));
        ASSERT_EQ("whole", m_Peer.Record(nStreamed, "state"));
        const std::string streamedHead = m_Peer.Record(nStreamed, "head");
        const std::string streamedBody = m_Peer.Record(nStreamed, "body");
        EXPECT_EQ(std::to_string(streamedBody.size()), HeadValue(streamedHead, "content-length"));
        EXPECT_EQ("whole " + std::to_string(streamedBody.size()), Body(pStreamed.Get()));
        EXPECT_EQ(0u, streamedHead.rfind("POST /hardware/command HTTP/1.1", 0)) << streamedHead;

        const std::string boundary = Boundary(streamedHead);
        ASSERT_EQ(22u, boundary.size()) << streamedHead;  // "----OL" and 16 random letters
        std::string expected = m_Peer.Record(nMemory, "body");
        const std::string memoryBoundary = Boundary(m_Peer.Record(nMemory, "head"));
        ASSERT_FALSE(memoryBoundary.empty());
        for (size_t n = expected.find(memoryBoundary); n != std::string::npos; n = expected.find(memoryBoundary, n + 1)) {
            expected.replace(n, memoryBoundary.size(), boundary);
        }
        EXPECT_TRUE(expected == streamedBody) << "the streamed body differs from the one held in memory";
        // And the parts themselves, as a reader of the form finds them.
        const std::string filePart = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + file + "\r\n";
        const std::string commandPart =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"command\"\r\n\r\n" + command + "\r\n";
        EXPECT_NE(std::string::npos, streamedBody.find(filePart));
        EXPECT_NE(std::string::npos, streamedBody.find(commandPart));
        EXPECT_EQ(filePart.size() + commandPart.size() + boundary.size() + 6, streamedBody.size());
        EXPECT_EQ("--" + boundary + "--\r\n", streamedBody.substr(streamedBody.size() - boundary.size() - 6));
    }
}

// A file of the file system posted as the only field named like a media type is the body itself,
// read from the file as it goes out.
TEST_F(HttpClientStreamBodyTest, FileStreamAsTheWholeBody) {
    const std::string path = TestTempPath("qf_stream_body_" + std::to_string(::getpid()) + ".bin");
    const std::string bytes = MixedBytes(5 * size_t(kHttpClientStreamBlock) + 3);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    TRef<IFileSystem> pFileSystem;
    ASSERT_TRUE(CreateInstanceById(pFileSystem));
    TRef<ISourceStream> pFile;
    pFileSystem->OpenRead(pFile.Receive(), MakeText(httpserver::Widen(path)).Get(), 0);
    ASSERT_TRUE(pFile);
    TRef<IHttpClientQuery> pQuery = Query(m_Peer.Url("/upload"));
    PutStream(pQuery.Get(), "application/octet-stream", pFile.Get());
    ASSERT_EQ(XRES_OK, m_pClient->Request(pQuery.Get()));
    ASSERT_EQ("whole", m_Peer.Record(0, "state"));
    const std::string head = m_Peer.Record(0, "head");
    EXPECT_EQ("application/octet-stream", HeadValue(head, "content-type"));
    EXPECT_EQ(std::to_string(bytes.size()), HeadValue(head, "content-length"));
    EXPECT_TRUE(bytes == m_Peer.Record(0, "body"));
    std::remove(path.c_str());
}

// A stream that ends before the length it announced fails the request, and the server never
// receives a body it could take as whole: the connection ends short of the announced length.
// Every attempt starts the stream from its start again.
TEST_F(HttpClientStreamBodyTest, StreamEndingEarlyFailsTheRequest) {
    const std::string bytes = MixedBytes(2 * size_t(kHttpClientStreamBlock) + 100);
    CClaimingStream* pStream = new CClaimingStream(bytes, int64_t(bytes.size()) + 1000);
    TRef<ISourceStream> pStreamRef(static_cast<ISourceStream*>(pStream));
    TRef<IHttpClientQuery> pQuery = Query(m_Peer.Url("/hardware/command"));
    ASSERT_EQ(XRES_OK, pQuery->AddPostText(CNarrowStringRef("command").Get(), MakeText(u"<commands/>").Get()));
    PutStream(pQuery.Get(), "file", pStreamRef.Get());
    pQuery->SetAttempts(2);
    EXPECT_EQ(XRES_ENDOFSTREAM, m_pClient->Request(pQuery.Get()));
    TRef<IWideString> pError;
    pQuery->GetError(pError.Receive());
    EXPECT_NE(std::u16string::npos, ToText(pError.Get()).find(u"Cannot read request body")) << httpserver::Narrow(ToText(pError.Get()));
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ("short", m_Peer.Record(n, "state"));
        const std::string head = m_Peer.Record(n, "head");
        const std::string body = m_Peer.Record(n, "body");
        EXPECT_LT(body.size(), size_t(std::stoll(HeadValue(head, "content-length"))));
        EXPECT_NE(std::string::npos, body.find(bytes)) << "every attempt sends the stream from its start";
    }
    EXPECT_EQ(2, pStream->Seeks());
}

// A stream field without a size cannot be announced: the request fails before it is sent, and
// never goes out as a request without that field.
TEST_F(HttpClientStreamBodyTest, StreamWithoutASizeFailsBeforeSending) {
    CClaimingStream* pStream = new CClaimingStream("abc", -1);
    TRef<ISourceStream> pStreamRef(static_cast<ISourceStream*>(pStream));
    TRef<IHttpClientQuery> pQuery = Query(m_Peer.Url("/hardware/command"));
    ASSERT_EQ(XRES_OK, pQuery->AddPostText(CNarrowStringRef("command").Get(), MakeText(u"x").Get()));
    PutStream(pQuery.Get(), "file", pStreamRef.Get());
    EXPECT_LT(m_pClient->Request(pQuery.Get()), 0);
    TRef<IWideString> pError;
    pQuery->GetError(pError.Receive());
    EXPECT_NE(std::u16string::npos, ToText(pError.Get()).find(u"Cannot build request body")) << httpserver::Narrow(ToText(pError.Get()));
}

// BuildPostBody of a query with a stream field reads the stream whole into the one buffer: the
// same bytes as the pieces the client streams.
TEST_F(HttpClientStreamBodyTest, BuildPostBodyReadsStreamFieldsWhole) {
    const std::string bytes = MixedBytes(70000);
    CClaimingStream* pStream = new CClaimingStream(bytes, int64_t(bytes.size()));
    TRef<ISourceStream> pStreamRef(static_cast<ISourceStream*>(pStream));
    TRef<IHttpClientQuery> pQuery = Query(m_Peer.Url("/x"));
    PutStream(pQuery.Get(), "file", pStreamRef.Get());
    TRef<IOrlimDataBuffer> pBody;
    pQuery->BuildPostBody(pBody.Receive());
    ASSERT_TRUE(pBody);
    SConstByteSpan span{};
    pBody->GetConstSpan(&span);
    const std::string body(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    EXPECT_NE(std::string::npos, body.find("name=\"file\"\r\n\r\n" + bytes + "\r\n"));
    auto* pOwn = dynamic_cast<CHttpClientQuery*>(pQuery.Get());
    ASSERT_NE(nullptr, pOwn);
    EXPECT_TRUE(pOwn->HasStreamedPostFields());
    std::vector<SHttpPostPiece> pieces;
    int64_t nLength = 0;
    ASSERT_EQ(XRES_OK, pOwn->BuildPostPieces(pieces, &nLength));
    ASSERT_EQ(3u, pieces.size());
    EXPECT_EQ(int64_t(body.size()), nLength);
    EXPECT_EQ(int64_t(bytes.size()), pieces[1].nLength);
    // A stream that cannot deliver its length gives no body at all.
    CClaimingStream* pShort = new CClaimingStream(bytes, int64_t(bytes.size()) + 1);
    TRef<ISourceStream> pShortRef(static_cast<ISourceStream*>(pShort));
    PutStream(pQuery.Get(), "file", pShortRef.Get());
    TRef<IOrlimDataBuffer> pNone;
    pQuery->BuildPostBody(pNone.Receive());
    EXPECT_FALSE(pNone);
}

// An enciphered request needs its body whole: a stream field is read into it and reaches our own
// server (which deciphers it) intact.
TEST_F(HttpClientStreamBodyTest, EncipheredRequestCarriesTheStreamField) {
    ASSERT_EQ(XRES_OK, m_pClient->SetCryptoMode(3));
    const std::string bytes = DigitText(300000);
    CClaimingStream* pStream = new CClaimingStream(bytes, int64_t(bytes.size()));
    TRef<ISourceStream> pStreamRef(static_cast<ISourceStream*>(pStream));
    TRef<IHttpClientQuery> pQuery = Query(Url("/params"));
    PutStream(pQuery.Get(), "application/octet-stream", pStreamRef.Get());
    ASSERT_EQ(XRES_OK, m_pClient->Request(pQuery.Get()));
    EXPECT_NE(std::string::npos, Body(pQuery.Get()).find("POST=" + std::to_string(bytes.size()))) << Body(pQuery.Get());
}

// A server acts on a large body before it answers (stores, unpacks, installs it): after such a body
// the answer is awaited the I/O timeout and time that grows with the body, whether the body was
// held in memory or read from a stream as it went. After a small body the I/O timeout holds as it is.
TEST_F(HttpClientStreamBodyTest, TheAnswerToALargeBodyIsAwaitedLongerThanTheIoTimeout) {
    constexpr int32_t kIoMs = 500;
    constexpr int32_t kServerMs = 3 * kIoMs;  // well past the I/O timeout
    // 96 MiB: the answer may come up to 3 s after the last byte, twice the server's time.
    const std::string bytes = MixedBytes(size_t(96) << 20);
    ASSERT_EQ(XRES_OK, m_pClient->SetTimeouts(5000, kIoMs));
    for (bool bStream : {true, false}) {
        SCOPED_TRACE(bStream ? "stream field" : "field in memory");
        TRef<IHttpClientQuery> pQuery = Query(m_Peer.Url("/slow" + std::to_string(kServerMs)));
        pQuery->SetAttempts(1);
        TRef<ISourceStream> pStream;
        if (bStream) {
            pStream = TRef<ISourceStream>(static_cast<ISourceStream*>(new CClaimingStream(bytes, int64_t(bytes.size()))));
            PutStream(pQuery.Get(), "file", pStream.Get());
        } else {
            TRef<IOrlimDataBuffer> pData;
            ASSERT_TRUE(CreateInstanceById(pData));
            ASSERT_EQ(XRES_OK, pData->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size())}));
            ASSERT_EQ(XRES_OK, pQuery->AddPostData(CNarrowStringRef("file").Get(), pData.Get()));
        }
        ASSERT_EQ(XRES_OK, m_pClient->Request(pQuery.Get()));
        EXPECT_EQ(0u, Body(pQuery.Get()).rfind("whole ", 0)) << Body(pQuery.Get());
    }
    TRef<IHttpClientQuery> pSmall = Query(m_Peer.Url("/slow" + std::to_string(kServerMs)));
    pSmall->SetAttempts(1);
    ASSERT_EQ(XRES_OK, pSmall->AddPostText(CNarrowStringRef("command").Get(), MakeText(u"<commands/>").Get()));
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_LT(m_pClient->Request(pSmall.Get()), 0);
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    EXPECT_LT(nMs, kServerMs) << "a small body's answer is awaited the I/O timeout only";
}

// A server that refuses a large body as soon as it has read the head (507 and its reason), reads a
// little of it and closes: the client, whose writes then fail, still reads that answer, and the
// request ends with the server's status and text rather than a failed write; the connection is not
// used again. The same for a body streamed from a field and one held in memory.
TEST_F(HttpClientStreamBodyTest, AnAnswerThatComesBeforeTheWholeBodyIsRead) {
    const std::string bytes = MixedBytes(size_t(16) << 20);
    for (bool bStream : {true, false}) {
        SCOPED_TRACE(bStream ? "stream field" : "field in memory");
        TRef<IHttpClientQuery> pQuery = Query(m_Peer.Url("/refuse"));
        pQuery->SetAttempts(1);
        ASSERT_EQ(XRES_OK, pQuery->AddPostText(CNarrowStringRef("command").Get(), MakeText(u"<commands/>").Get()));
        TRef<ISourceStream> pStream;
        if (bStream) {
            pStream = TRef<ISourceStream>(static_cast<ISourceStream*>(new CClaimingStream(bytes, int64_t(bytes.size()))));
            PutStream(pQuery.Get(), "file", pStream.Get());
        } else {
            TRef<IOrlimDataBuffer> pData;
            ASSERT_TRUE(CreateInstanceById(pData));
            ASSERT_EQ(XRES_OK, pData->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size())}));
            ASSERT_EQ(XRES_OK, pQuery->AddPostData(CNarrowStringRef("file").Get(), pData.Get()));
        }
        EXPECT_GE(m_pClient->Request(pQuery.Get()), 0);
        TRef<IHttpResponse> pResponse;
        pQuery->GetResponse(pResponse.Receive());
        ASSERT_TRUE(pResponse);
        EXPECT_EQ(507, pResponse->GetCode());
        EXPECT_EQ("507 Insufficient Storage: no room for the body", Body(pQuery.Get()));
        TRef<IWideString> pError;
        pQuery->GetError(pError.Receive());
        EXPECT_EQ(u"", ToText(pError.Get()));
    }
    EXPECT_EQ("refused", m_Peer.Record(0, "state"));
    EXPECT_EQ("refused", m_Peer.Record(1, "state"));
    // The next request goes on a connection of its own and is answered as usual.
    TRef<IHttpClientQuery> pNext = Query(m_Peer.Url("/next"));
    ASSERT_EQ(XRES_OK, pNext->AddPostText(CNarrowStringRef("command").Get(), MakeText(u"x").Get()));
    ASSERT_EQ(XRES_OK, m_pClient->Request(pNext.Get()));
    EXPECT_EQ(0u, Body(pNext.Get()).rfind("whole ", 0)) << Body(pNext.Get());
}

// A kept-alive connection that its server closed with a 408 notice while it was idle: the notice
// waits when the next request's body cannot be written, and it is no answer to that request,
// which goes again on a new connection and is answered there.
TEST_F(HttpClientStreamBodyTest, ATimeOutNoticeOnAnIdleConnectionIsNoAnswer) {
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 0));
    TRef<IHttpClientQuery> pFirst = Query(m_Peer.Url("/keep408"));
    ASSERT_EQ(XRES_OK, m_pClient->Request(pFirst.Get()));
    EXPECT_EQ("kept", Body(pFirst.Get()));
    ASSERT_EQ("timed out", m_Peer.Record(0, "state"));
    const std::string bytes = MixedBytes(size_t(16) << 20);
    TRef<IHttpClientQuery> pQuery = Query(m_Peer.Url("/next"));
    pQuery->SetAttempts(1);
    TRef<ISourceStream> pStream(static_cast<ISourceStream*>(new CClaimingStream(bytes, int64_t(bytes.size()))));
    PutStream(pQuery.Get(), "file", pStream.Get());
    ASSERT_EQ(XRES_OK, m_pClient->Request(pQuery.Get())) << httpserver::Narrow(ToText([&] {
        TRef<IWideString> p;
        pQuery->GetError(p.Receive());
        return p;
    }().Get()));
    EXPECT_EQ(0u, Body(pQuery.Get()).rfind("whole ", 0)) << Body(pQuery.Get());
}

}  // namespace

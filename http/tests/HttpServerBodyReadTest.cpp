// HttpServerBodyReadTest.cpp: how the server reads request bodies: a body that comes in pieces
// is read as each piece arrives (the socket wakes the session, the session's bound on its wait
// is not what ends it), large bodies arrive whole byte for byte, and the body buffer's growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/HttpServerSession.h"
#include "http/tests/HttpServerFixture.h"

using httpserver::MakeText;

namespace {

// "/echo": the request's body as the answer (its "POST" data parameter, the very buffer the
// handler received); "/size": "POST=<size>" of that parameter, -1 without one.
class CEchoPages final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        using namespace httpserver;
        TRef<IHttpRequest> pRequest;
        pParams->GetRequest(pRequest.Receive());
        TRef<IWideString> pPath;
        pRequest->GetPath(pPath.Receive());
        TRef<IOrlimDataBuffer> pPost;
        pParams->GetData(pPost.Receive(), MakeText(u"POST").Get());
        if (ToText(pPath.Get()) == u"/echo" && pPost) {
            *ppBody = TRef<IObject>(pPost.Get()).Detach();
            return;
        }
        const std::string text = "POST=" + std::to_string(pPost ? pPost->GetSize() : -1);
        *ppBody = TRef<IObject>(MakeBuffer(text).Get()).Detach();
    }
};

class HttpServerBodyReadTest : public HttpServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pServer));
        ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_Echo));
        static_cast<CHttpServer*>(m_pServer.Get())->SetActionPages({u"*"});
        ASSERT_TRUE(StartOnFreePort(m_pServer.Get(), u"", &m_nPort));
    }

    CEchoPages m_Echo;
};

// Each body comes in two pieces with a pause between them long enough for the session to be
// waiting for the second: the answer must follow the second piece at once, not at the end of the
// session's bounded wait (20 ms). One connection carries all the requests; each answer is checked
// byte for byte and the median delay is printed.
TEST_F(HttpServerBodyReadTest, ABodyInPiecesIsReadAsEachPieceArrives) {
    const SCommandResult r = Python(R"(
import statistics
s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
delays = []
wrong = 0
for i in range(30):
    body = (b"%03d" % i) * 700
    half = len(body) // 2
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body) + body[:half])
    time.sleep(0.045)
    start = time.monotonic()
    s.sendall(body[half:])
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    delays.append(time.monotonic() - start)
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(rest) < length:
        rest += s.recv(65536)
    if rest != body:
        wrong += 1
print("wrong", wrong)
print("median_ms", round(statistics.median(delays) * 1000, 1))
)",
                                    60);
    ASSERT_NE(std::string::npos, r.output.find("wrong 0\n")) << r.output;
    const size_t nAt = r.output.find("median_ms ");
    ASSERT_NE(std::string::npos, nAt) << r.output;
    const double fMedianMs = std::atof(r.output.c_str() + nAt + 10);
    // Woken by the socket the answer comes within a millisecond or two; a wake lost to the
    // bounded wait would put most delays at 15 ms or more (the pause ends 5 ms before the next
    // bound, and a loaded machine only makes the bound later).
    EXPECT_LT(fMedianMs, 10.0) << r.output;
    RecordProperty("median_ms", std::to_string(fMedianMs));
}

// Large bodies, with and without "Expect: 100-continue", reach the handler whole: the echoed
// answer of the first attempt equals the random bytes sent.
TEST_F(HttpServerBodyReadTest, LargeBodiesArriveWholeByteForByte) {
    const SCommandResult r = Python(R"(
import os
for size, expect in ((8 * 1048576 + 12345, False), (3 * 1048576 + 1, True), (65536, False), (1, False)):
    body = os.urandom(size)
    s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    head = b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n" % size
    if expect:
        s.sendall(head + b"Expect: 100-continue\r\n\r\n")
        interim = b""
        while b"\r\n\r\n" not in interim:
            interim += s.recv(1)
        assert interim.startswith(b"HTTP/1.1 100"), interim
    else:
        s.sendall(head + b"\r\n")
    # Sent in uneven pieces, some with pauses, as a real client's writes come.
    at = 0
    step = 1
    while at < size:
        n = min(size - at, 1000 + (step * 7919) % 300000)
        s.sendall(body[at:at + n])
        at += n
        step += 1
        if step % 9 == 0:
            time.sleep(0.003)
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(rest) < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        rest += chunk
    print(size, head.split(b"\r\n")[0].decode(), rest == body)
    s.close()
)",
                                    60);
    EXPECT_EQ("8400953 HTTP/1.1 200 OK True\n3145729 HTTP/1.1 200 OK True\n65536 HTTP/1.1 200 OK True\n"
              "1 HTTP/1.1 200 OK True\n",
              r.output);
    EXPECT_TRUE(WaitUntil([] { return HttpServerBodyBytes() == 0; }, std::chrono::milliseconds(10000)))
        << HttpServerBodyBytes();
}

// A body that stops short and then closes ends its session; one that stops short and stays is
// answered 408 with the timeout text (the read loop counts what came in every piece), and the
// connection closes.
TEST_F(HttpServerBodyReadTest, AShortBodyCountsEveryPieceThatCame) {
    m_Kernel.SpeedUp();  // 55 s of kernel time pass in about 0.6 s
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
s.sendall(b"POST /size HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + b"a" * 100000)
time.sleep(0.05)
s.sendall(b"b" * 100000)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
print(data.split(b"\r\n")[0].decode())
print(data.split(b"\r\n\r\n")[-1].decode())
)");
    EXPECT_EQ("HTTP/1.1 408 Request Timeout\n"
              "Error: timeout, no data. Uploaded: 200000, expected: 300000, lost: 100000\n",
              r.output);
}

// A chunked body whose chunks stop coming is answered 408 as well (it used to end the connection
// without a word), and the connection closes.
TEST_F(HttpServerBodyReadTest, AStalledChunkedBodyIsAnswered408) {
    m_Kernel.SpeedUp();  // 55 s of kernel time pass in about 0.6 s
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
s.sendall(b"POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
print(data.split(b"\r\n")[0].decode())
)");
    EXPECT_EQ("HTTP/1.1 408 Request Timeout\n", r.output);
}

// The growth of a body's buffer, piece by piece as a body arrives: it never exceeds the body's
// length, holds every byte that came, is never more than eight times what came, and the blocks
// it leaves behind (each growth's old block) stay below half the body's length.
TEST(HttpBodyBufferGrowthTest, GrowsToTheLengthLeavingLessThanHalfOfItBehind) {
    for (const int64_t nLength : {int64_t(1), int64_t(1000), int64_t(65536), int64_t(65537), int64_t(1048576),
                                  int64_t(20) << 20, int64_t(400) << 20, int64_t(1000000000), kHttpMaxPostBuffer}) {
        for (const int64_t nPiece : {int64_t(1360), int64_t(kHttpBodyReadPiece)}) {
            SCOPED_TRACE(std::to_string(nLength) + " in pieces of " + std::to_string(nPiece));
            int64_t nSize = 0;
            int64_t nLeft = 0;
            int64_t nReceived = 0;
            while (nReceived < nLength) {
                const int64_t nNeeded = std::min(nLength, nReceived + nPiece);
                if (nNeeded > nSize) {
                    const int64_t nGrown = HttpBodyBufferGrowth(nSize, nNeeded, nLength);
                    ASSERT_GE(nGrown, nNeeded);
                    ASSERT_LE(nGrown, nLength);
                    ASSERT_LE(nGrown, 8 * std::max(nNeeded, nPiece));
                    nLeft += nSize;
                    nSize = nGrown;
                }
                nReceived = nNeeded;
            }
            EXPECT_EQ(nLength, nSize);
            EXPECT_LT(nLeft * 2, std::max<int64_t>(nLength, 2));
        }
    }
    // A body of a few pieces is held at its length at once.
    EXPECT_EQ(100000, HttpBodyBufferGrowth(0, 65536, 100000));
    // Doubling while far from the length.
    EXPECT_EQ(131072, HttpBodyBufferGrowth(65536, 65537, 20 << 20));
}

}  // namespace

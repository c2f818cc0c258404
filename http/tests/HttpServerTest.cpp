// HttpServerTest.cpp: the HTTP server end to end on loopback with curl and python3 as clients:
// keep-alive, POST bodies (Content-Length, chunked, URL-encoded, multipart), ranges, gzip, error
// answers, slow and vanishing clients, many idle connections, and the listen list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpServer.h"
#include "http/tests/HttpServerFixture.h"
#include "testing/TestTemp.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(HttpServerTest, GetAnswersWithTheStandardHeaders) {
    const SCommandResult r = Curl("-i " + Url("/hello"));
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_TRUE(Contains(r.output, "HTTP/1.1 200 OK\r\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Content-Length: 11\r\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Server: RU2 3.1.1655\r\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Content-Type: text/plain\r\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Accept-Ranges: bytes\r\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "\r\n\r\nhello world")) << r.output;
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    const SCommandResult r = Curl("-v " + Url("/hello") + " " + Url("/bin?n=50000") + " " + Url("/hello") + " -o /dev/null -o /dev/null -o /dev/null");
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_TRUE(Contains(r.output, "Re-using existing connection")) << r.output;
    EXPECT_FALSE(Contains(r.output, "Connection: close")) << r.output;
}

TEST_F(HttpServerTest, QueryAndUrlEncodedBodyBecomeParameters) {
    const SCommandResult r = Curl("-d 'a=1&b=%41' '" + Url("/params?q=x%20y") + "'");
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_TRUE(Contains(r.output, "a=1\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "b=A\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "q=x y\n")) << r.output;
    EXPECT_FALSE(Contains(r.output, "POST=")) << r.output;
}

TEST_F(HttpServerTest, UrlEncodedWithCharsetStaysRawData) {
    // The form type is compared exactly: with a charset the body is kept as raw data.
    const SCommandResult r =
        Curl("-H 'Content-Type: application/x-www-form-urlencoded; charset=utf-8' -d 'a=1' " + Url("/params"));
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_FALSE(Contains(r.output, "a=1")) << r.output;
    EXPECT_TRUE(Contains(r.output, "POST=3\n")) << r.output;
}

TEST_F(HttpServerTest, ContentLengthAndChunkedPostsArriveWhole) {
    const std::string path = TestTempPath("qf_post_body_" + std::to_string(m_nPort) + ".bin");
    const CTestTempRemover removeBody(path);
    const std::string body = DigitText(300000);
    FILE* p = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(p);
    std::fwrite(body.data(), 1, body.size(), p);
    std::fclose(p);
    SCommandResult r = Curl("-H 'Content-Type: application/octet-stream' --data-binary @" + path + " " + Url("/params"));
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_TRUE(Contains(r.output, "POST=300000\n")) << r.output;
    // A chunked body, then a second request on the same connection: the chunk framing must be
    // consumed exactly, or the second request would be read from the middle of the body.
    r = Curl("-v -H 'Transfer-Encoding: chunked' -H 'Content-Type: application/octet-stream' --data-binary @" + path +
             " " + Url("/params") + " --next " + Url("/hello"));
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_TRUE(Contains(r.output, "POST=300000\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "hello world")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Re-using existing connection")) << r.output;
}

TEST_F(HttpServerTest, PostWithZeroLengthHasNoPostParameter) {
    const SCommandResult r = Curl("-X POST -H 'Content-Length: 0' " + Url("/params"));
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_FALSE(Contains(r.output, "POST=")) << r.output;
}

TEST_F(HttpServerTest, MultipartUploadKeepsOnlyTheBaseName) {
    const std::string path = TestTempPath("qf_upload_" + std::to_string(m_nPort) + ".txt");
    const CTestTempRemover removeUpload(path);
    FILE* p = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(p);
    std::fputs("0123456789abc", p);
    std::fclose(p);
    struct Case {
        const char* szFileName;
        const char* szExpected;
    };
    const Case kCases[] = {
        {"D:\\\\dir\\\\a.txt", "a.txt"},
        {"../../etc/passwd", "passwd"},
        // A name that ends with a separator or is only dots names no file.
        {"../../x/", ""},
        {"..", ""},
        {"plain.bin", "plain.bin"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szFileName);
        const SCommandResult r = Curl("-F 'f=@" + path + ";filename=\"" + c.szFileName + "\"' -F 'other=1' " + Url("/upload"));
        ASSERT_EQ(0, r.nStatus) << r.output;
        EXPECT_EQ(std::string("f.filename=") + c.szExpected + " size=13", r.output);
    }
}

TEST_F(HttpServerTest, RangesAnswer206OrTheWholeBody) {
    struct Case {
        const char* szWhat;
        const char* szRange;
        const char* szStatus;
        const char* szContentRange;  // null: none expected
        int nLength;
    };
    const Case kCases[] = {
        {"inside", "bytes=10-19", "206", "bytes 10-19/100", 10},
        {"open end", "bytes=90-", "206", "bytes 90-99/100", 10},
        {"last clamped", "bytes=95-500", "206", "bytes 95-99/100", 5},
        // A suffix range is not served as a range.
        {"suffix", "bytes=-10", "200", nullptr, 100},
        // Unsatisfiable or reversed ranges get the whole body, never a bogus 206.
        {"past the end", "bytes=100-200", "200", nullptr, 100},
        {"reversed", "bytes=20-10", "200", nullptr, 100},
        {"no unit", "items=1-2", "200", nullptr, 100},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const SCommandResult r = Curl("-i -H 'Range: " + std::string(c.szRange) + "' '" + Url("/bin?n=100") + "'");
        ASSERT_EQ(0, r.nStatus) << r.output;
        EXPECT_TRUE(Contains(r.output, std::string("HTTP/1.1 ") + c.szStatus)) << r.output;
        EXPECT_TRUE(Contains(r.output, "Content-Length: " + std::to_string(c.nLength) + "\r\n")) << r.output;
        if (c.szContentRange) {
            EXPECT_TRUE(Contains(r.output, std::string("Content-Range: ") + c.szContentRange)) << r.output;
        } else {
            EXPECT_FALSE(Contains(r.output, "Content-Range")) << r.output;
        }
        const size_t nBody = r.output.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, nBody);
        EXPECT_EQ(size_t(c.nLength), r.output.size() - nBody - 4);
    }
}

TEST_F(HttpServerTest, TextIsGzippedOnlyWhenAskedAndWorthIt) {
    SCommandResult r = Curl("-i --compressed '" + Url("/text?n=10000") + "'");
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_TRUE(Contains(r.output, "Content-Encoding: gzip\r\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "X-UnZIP-Length: 10000\r\n")) << r.output;
    EXPECT_FALSE(Contains(r.output, "Accept-Ranges")) << r.output;
    EXPECT_TRUE(Contains(r.output, "\r\n\r\n" + DigitText(10000))) << "curl inflated something else";
    // Small texts, binary bodies and clients that do not ask stay plain.
    for (const char* szPath : {"/text?n=100", "/bin?n=10000"}) {
        r = Curl("-i --compressed '" + Url(szPath) + "'");
        EXPECT_FALSE(Contains(r.output, "Content-Encoding")) << szPath;
    }
    r = Curl("-i '" + Url("/text?n=10000") + "'");
    EXPECT_FALSE(Contains(r.output, "Content-Encoding")) << r.output;
}

TEST_F(HttpServerTest, MissingPageIs404WithoutBodyAndKeepsTheConnection) {
    const SCommandResult r = Curl("-v " + Url("/missing") + " " + Url("/hello"));
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_TRUE(Contains(r.output, "< HTTP/1.1 404 Not Found")) << r.output;
    EXPECT_TRUE(Contains(r.output, "< Content-Length: 0")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Re-using existing connection")) << r.output;
    EXPECT_TRUE(Contains(r.output, "hello world")) << r.output;
}

TEST_F(HttpServerTest, CrossDomainPolicyIsServedByTheServer) {
    const SCommandResult r = Curl("-i " + Url("/crossdomain.xml"));
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_TRUE(Contains(r.output, "Content-Type: text/xml")) << r.output;
    EXPECT_TRUE(Contains(r.output, "<cross-domain-policy><allow-access-from domain=\"*\"/></cross-domain-policy>"));
}

TEST_F(HttpServerTest, ConnectionCloseAnswersThenTheServerWaitsForTheClient) {
    // The client asks to close, gets its answer and then sees the connection end when it closes
    // its side; the server never reads a further request on it.
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
s.sendall(b"GET /hello HTTP/1.1\r\nConnection: close\r\n\r\nGET /hello HTTP/1.1\r\n\r\n")
data = b""
while True:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        print("TIMEOUT"); break
    if not chunk: break
    data += chunk
    if data.count(b"hello world") >= 1 and b"\r\n\r\n" in data: break
print(data.count(b"HTTP/1.1 200"), b"Connection: close" in data)
s.close()
)");
    EXPECT_TRUE(Contains(r.output, "1 True")) << r.output;
}

TEST_F(HttpServerTest, BadRequestLinesAreAnsweredThenClosed) {
    // A lower-case method is a method this server does not know; an unknown version is not HTTP it
    // speaks. Each gets its status and "Connection: close".
    const SCommandResult r = Python(R"(
for line in (b"get /hello HTTP/1.1", b"GET /hello HTTP/2.0", b"BREW /hello HTTP/1.1"):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(line + b"\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or not data.split(b"\r\n\r\n", 1)[1]:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    print(data.split(b"\r\n")[0].decode(), b"Connection: close" in data)
    s.close()
)");
    EXPECT_EQ("HTTP/1.1 501 Not Implemented True\nHTTP/1.1 400 Bad Request True\nHTTP/1.1 501 Not Implemented True\n",
              r.output);
}

TEST_F(HttpServerTest, ContentLengthIsDecimalOnly) {
    // "010" is ten bytes; a length that is no number gets 400 and the connection is marked to close.
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
s.sendall(b"POST /params HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: 010\r\n\r\n0123456789")
print(s.recv(65536).split(b"\r\n\r\n")[1].decode(), end="|")
s.sendall(b"POST /params HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n")
data = b""
while not data.endswith(b"Bad Request"):
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
print(data.split(b"\r\n")[0].decode(), b"Connection: close" in data)
)");
    EXPECT_EQ("POST=10\n|HTTP/1.1 400 Bad Request True\n", r.output);
}

TEST_F(HttpServerTest, SlowClientGetsEveryByte) {
    // curl reads 1 MB at 400 kB/s: the server's writes wait on a full socket and resume.
    const SCommandResult r = Curl("--limit-rate 400k -o - '" + Url("/bin?n=1000000") + "' | md5sum");
    const SCommandResult expected = RunCommand("python3 -c \"import sys;sys.stdout.write(''.join(str(i%10) for i in range(1000000)))\" | md5sum");
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_EQ(expected.output, r.output);
}

TEST_F(HttpServerTest, SlowRequestHeaderIsAssembled) {
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
for b in b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n":
    s.sendall(bytes([b]))
    time.sleep(0.005)
print(s.recv(65536).endswith(b"hello world"))
)");
    EXPECT_EQ("True\n", r.output);
}

TEST_F(HttpServerTest, ClientClosingMidBodyEndsItsSessionOnly) {
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
s.sendall(b"POST /params HTTP/1.1\r\nContent-Length: 100000\r\n\r\n0123456789")
time.sleep(0.2)
s.close()
print("sent")
)");
    EXPECT_EQ("sent\n", r.output);
    EXPECT_TRUE(WaitUntil([&] { return LiveSessions() == 0; })) << LiveSessions();
    EXPECT_EQ(0, Curl(Url("/hello")).nStatus);
}

TEST_F(HttpServerTest, ClientClosingMidAnswerEndsItsSession) {
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.sendall(b"GET /bin?n=20000000 HTTP/1.1\r\n\r\n")
s.recv(1000)
s.close()
print("closed")
)", 90);  // a 20 MB answer starts in seconds under an instrumented build on a loaded machine
    EXPECT_EQ("closed\n", r.output);
    EXPECT_TRUE(WaitUntil([&] { return LiveSessions() == 0; })) << LiveSessions();
}

// A body that stops coming is answered 408 with the text of what came, and the connection closes
// (what the client sends later is the rest of that body, never a request).
TEST_F(HttpServerTest, StalledBodyIsAnsweredAfterTheBodyTimeout) {
    m_Kernel.SpeedUp();  // 55 s of kernel time pass in about 0.6 s
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
s.sendall(b"POST /params HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123")
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
print(data.split(b"\r\n")[0].decode())
print(data.split(b"\r\n\r\n")[-1].decode())
)");
    EXPECT_EQ("HTTP/1.1 408 Request Timeout\nError: timeout, no data. Uploaded: 4, expected: 10, lost: 6\n", r.output);
}

TEST_F(HttpServerTest, ManyIdleConnectionsDoNotStarveANewClient) {
    // 2000 idle connections (from 127.0.0.1, which the dead-hosts guard white-lists) cost no
    // thread each; a new client is still answered at once, and they all end when closed.
    const SCommandResult r = Python(R"(
import resource, subprocess
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
n = min(2000, soft - 100)
conns = []
for i in range(n):
    conns.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
# The first request also waits for the acceptor to take the connections queued before it.
subprocess.run(["curl", "-sS", "-m", "10", "http://127.0.0.1:%d/hello" % PORT], capture_output=True)
t = time.time()
out = subprocess.run(["curl", "-sS", "-m", "5", "http://127.0.0.1:%d/hello" % PORT], capture_output=True).stdout
print(out.decode(), time.time() - t < 1.0, n >= 500)
for c in conns: c.close()
)");
    EXPECT_EQ("hello world True True\n", r.output);
    EXPECT_TRUE(WaitUntil([&] { return LiveSessions() == 0; }, std::chrono::milliseconds(30000))) << LiveSessions();
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionsAnswerWhatComesNextByteForByte) {
    // Connections answered once and left idle hold neither their stream nor the objects of a
    // request; what each client sends next is answered exactly as on a fresh connection: requests
    // pipelined in one write (a query, a form body, a chunked body, a binary answer), or the same
    // bytes cut inside the first head.
    constexpr int kConnections = 40;
    const std::string dir = TestTempPath("qf_idle_next_" + std::to_string(m_nPort));
    (void)RunCommand("rm -rf " + dir + " && mkdir -p " + dir);
    SCommandResult r;
    std::thread client([&] {
        r = Python("COUNT, DIR = " + std::to_string(kConnections) + ", '" + dir + R"('
import os
def answer(s, buf):
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk: raise RuntimeError("closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    n = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length": n = int(value)
    while len(rest) < n:
        chunk = s.recv(65536)
        if not chunk: raise RuntimeError("closed")
        rest += chunk
    return head + b"\r\n\r\n" + rest[:n], rest[n:]
def requests(i):
    form = b"a=%d&b=x%%41" % i
    return [b"GET /params?q=%d&r=y HTTP/1.1\r\nHost: localhost\r\n\r\n" % i,
            b"POST /params HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(form), form),
            b"POST /params HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n5\r\nhello\r\n%x\r\n%s\r\n0\r\n\r\n" % (i + 1, b"z" * (i + 1)),
            b"GET /bin?n=%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % (3000 + 37 * i)]
def fresh(i):
    out = []
    for request in requests(i):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.sendall(request)
        got, rest = answer(s, b"")
        out.append(got)
        s.close()
    return out
held = []
for i in range(COUNT):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
    got, rest = answer(s, b"")
    if not got.endswith(b"hello world") or rest: print("first answer", got, rest); sys.exit(1)
    held.append(s)
# The client's own ports, so that the test counts its sessions and no other process's.
with open(DIR + "/ports", "w") as f:
    f.write(" ".join(str(s.getsockname()[1]) for s in held))
os.rename(DIR + "/ports", DIR + "/held")
end = time.monotonic() + 20
while not os.path.exists(DIR + "/go") and time.monotonic() < end:
    time.sleep(0.01)
wrong = []
for i, s in enumerate(held):
    want = fresh(i)
    sent = b"".join(requests(i))
    if i % 2 == 0:
        s.sendall(sent)
    else:
        cut = len(requests(i)[0]) // 2
        s.sendall(sent[:cut])
        time.sleep(0.02)  # the rest comes in a later read either way
        s.sendall(sent[cut:])
    buf = b""
    for k in range(len(want)):
        got, buf = answer(s, buf)
        if got != want[k]: wrong.append((i, k, got[:200], want[k][:200]))
    if buf: wrong.append((i, "extra", buf[:200]))
for s in held: s.close()
print("wrong", len(wrong), wrong[:2])
)",
                   60);
    });
    const bool bHeld = WaitUntil([&] { return std::ifstream(dir + "/held").good(); }, std::chrono::milliseconds(30000));
    // The idle sessions have given their stream back once the allocator's count stops moving.
    if (bHeld) {
        int64_t nLast = -1;
        (void)WaitUntil(
            [&] {
                const int64_t nNow = m_Kernel.Services().MemoryManager().GetBytesInUse();
                const bool bSteady = nNow == nLast;
                nLast = nNow;
                return bSteady;
            },
            std::chrono::milliseconds(3000));
    }
    (void)RunCommand("touch " + dir + "/go");
    client.join();
    (void)RunCommand("rm -rf " + dir);
    ASSERT_TRUE(bHeld) << r.output;
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_EQ("wrong 0 []\n", r.output);
    EXPECT_TRUE(WaitUntil([&] { return LiveSessions() == 0; }, std::chrono::milliseconds(10000))) << LiveSessions();
}

TEST_F(HttpServerTest, EveryListenerAcceptsAtOnce) {
    // A server on two TCP listeners: a new connection on the second is answered as fast as one on
    // the first (the acceptor thread waits on both, not on the first alone with a pass every
    // 10 ms for the other, which put about 5 ms on the second's median).
    (void)m_pServer->Stop();
    std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    int32_t nFirst = 0, nSecond = 0;
    for (int i = 0; i < 20 && !nSecond; ++i) {
        const int32_t nTry = 20000 + int32_t(random() % 12000);
        const std::u16string list = u"[http://127.0.0.1:" + httpserver::Widen(std::to_string(nTry)) + u"/][http://127.0.0.1:" +
                                    httpserver::Widen(std::to_string(nTry + 1)) + u"/]";
        if (m_pServer->Start(MakeText(list).Get(), nullptr, 2, 8, false) == XRES_OK) {
            nFirst = nTry;
            nSecond = nTry + 1;
        }
    }
    ASSERT_NE(0, nSecond);
    m_nPort = nFirst;
    const SCommandResult r = Python("SECOND = " + std::to_string(nSecond) + R"(
import statistics
def first_answer(port):
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
    got = b""
    while not got.endswith(b"hello world"):
        chunk = s.recv(4096)
        if not chunk: break
        got += chunk
    s.close()
    return (time.monotonic() - t) * 1000.0, got.endswith(b"hello world")
first, second = [], []
for i in range(60):
    for port, times in ((PORT, first), (SECOND, second)):
        ms, ok = first_answer(port)
        if not ok: print("no answer on", port); sys.exit(1)
        times.append(ms)
        time.sleep(0.003)  # lands anywhere in a 10-ms pass
# Each pair is measured back to back, so a stretch of load slows both of its answers alike: the
# median of the pairs' differences shows a listener that waits for a pass, not the machine's load.
diffs = [s - f for f, s in zip(first, second)]
print("%.3f %.3f %.3f" % (statistics.median(first), statistics.median(second), statistics.median(diffs)))
)");
    ASSERT_EQ(0, r.nStatus) << r.output;
    double fFirstMs = 0, fSecondMs = 0, fDiffMs = 0;
    ASSERT_EQ(3, std::sscanf(r.output.c_str(), "%lf %lf %lf", &fFirstMs, &fSecondMs, &fDiffMs)) << r.output;
    EXPECT_LT(fDiffMs, 3.0) << "median first answer: first listener " << fFirstMs << " ms, second " << fSecondMs
                            << " ms, median difference of a pair " << fDiffMs << " ms";
    EXPECT_LT(fSecondMs, 100.0);
}

TEST_F(HttpServerTest, IdleKeepAliveSessionsHoldLittleMemoryAndGiveItBack) {
    // 300 connections, each answered once and then left open: an idle session keeps its
    // connection, not the objects of a request (made again when the next request begins).
    constexpr int kConnections = 300;
    const std::string dir = TestTempPath("qf_idle_" + std::to_string(m_nPort));
    (void)RunCommand("rm -rf " + dir + " && mkdir -p " + dir);
    const int64_t nBefore = m_Kernel.Services().MemoryManager().GetBytesInUse();
    SCommandResult r;
    std::thread client([&] {
        r = Python("COUNT, DIR = " + std::to_string(kConnections) + ", '" + dir + R"('
import os
held = []
for i in range(COUNT):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
    got = b""
    while not got.endswith(b"hello world"):
        chunk = s.recv(4096)
        if not chunk: print("closed"); sys.exit(1)
        got += chunk
    held.append(s)
# The client's own ports, so that the test counts its sessions and no other process's.
with open(DIR + "/ports", "w") as f:
    f.write(" ".join(str(s.getsockname()[1]) for s in held))
os.rename(DIR + "/ports", DIR + "/held")
end = time.monotonic() + 20
while not os.path.exists(DIR + "/release") and time.monotonic() < end:
    time.sleep(0.01)
for s in held: s.close()
print("ok")
)");
    });
    const bool bHeld = WaitUntil([&] { return std::ifstream(dir + "/held").good(); }, std::chrono::milliseconds(25000));
    // The client's ports: its sessions are counted by them. A connection of another process that
    // reaches this port meanwhile (one that waits for a server of its own on a port that this one
    // took) is a live session too, and no part of what is measured here.
    std::set<int32_t> clientPorts;
    {
        std::ifstream held(dir + "/held");
        for (int32_t nPort = 0; held >> nPort;) clientPorts.insert(nPort);
    }
    // Sessions that have answered go back to idle on their pool threads; wait for the count to settle.
    int64_t nHeld = 0;
    int32_t nSessionsHeld = 0;
    if (bHeld) {
        int64_t nLast = -1;
        (void)WaitUntil(
            [&] {
                nHeld = m_Kernel.Services().MemoryManager().GetBytesInUse();
                const bool bSteady = nHeld == nLast;
                nLast = nHeld;
                return bSteady;
            },
            std::chrono::milliseconds(3000));
        nSessionsHeld = SessionsOf(clientPorts);
    }
    (void)RunCommand("touch " + dir + "/release");
    client.join();
    ASSERT_TRUE(bHeld) << r.output;
    ASSERT_EQ(0, r.nStatus) << r.output;
    ASSERT_EQ(size_t(kConnections), clientPorts.size());
    EXPECT_EQ(kConnections, nSessionsHeld) << LiveSessions() << " live sessions in all";
    const int64_t nPerConnection = (nHeld - nBefore) / kConnections;
    std::printf("[ idle     ] %lld bytes counted per idle connection\n", (long long)nPerConnection);
    // Counted by the allocator, server side: a session that kept its request objects held about
    // 13 KB; without them 6.1 KB, and 5.3 KB once its rate meter's samples and its last send
    // buffer go too, and 2.9 KB once the meters' rings hold room for the few samples they have and
    // the stream keeps only the request it read (not a whole read block). About 2 KB once the
    // session gives back its stream and the copy of the server's settings (0.8 KB together) and
    // keeps its request's rate meter and texts only while a request runs. What stays: the session
    // (under 512 bytes), the socket with its two meters, the pool job, the socket's waker
    // registration. A session that kept its stream or its settings again passes the bound.
    EXPECT_LT(nPerConnection, 2350) << "bytes per idle connection";
    // Once the clients have gone, the sessions end and their memory is free again (what stays is
    // the windowed history of the server's and the executor's rate meters).
    EXPECT_TRUE(WaitUntil([&] { return SessionsOf(clientPorts) == 0; }, std::chrono::milliseconds(10000)))
        << SessionsOf(clientPorts);
    int64_t nAfter = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            nAfter = m_Kernel.Services().MemoryManager().GetBytesInUse();
            return nAfter - nBefore < (nHeld - nBefore) / 4;
        },
        std::chrono::milliseconds(5000)))
        << "before " << nBefore << ", held " << nHeld << ", after " << nAfter;
    (void)RunCommand("rm -rf " + dir);
}

TEST_F(HttpServerTest, StatisticsCountRequestsAndBytes) {
    ASSERT_EQ(0, Curl(Url("/hello") + " " + Url("/hello")).nStatus);
    TRef<IOrlimXMLTag> pXml;
    m_pServer->GetStatistics(pXml.Receive(), true, false);
    ASSERT_TRUE(pXml);
    TRef<IWideString> pValue;
    pXml->AttributeReader()->GetAttribute(pValue.Receive(), MakeText(u"name").Get());
    EXPECT_EQ(u"test", ToText(pValue.Get()));
    pXml->AttributeReader()->GetAttribute(pValue.Receive(), MakeText(u"port").Get());
    EXPECT_EQ(httpserver::Widen(std::to_string(m_nPort)) + u"t", ToText(pValue.Get()));
    EXPECT_EQ(2, pXml->GetAttributeInt(u"totalRequests"));
    EXPECT_GE(pXml->GetAttributeInt(u"totalSessions"), 1);
    EXPECT_GT(pXml->GetAttributeInt(u"totalBytes"), 100);
    TRef<IOrlimXMLTag> pAcceptor;
    pXml->FindChildTag(pAcceptor.Receive(), MakeText(u"acceptor").Get());
    EXPECT_TRUE(pAcceptor);
    TRef<IWideString> pHealth;
    EXPECT_EQ(XRES_OK, m_pServer->CheckHealth(pHealth.Receive()));
}

TEST_F(HttpServerTest, LocalRequestAnswersWithoutAConnection) {
    TRef<IOrlimDataBuffer> pBody;
    m_pServer->LocalRequest(pBody.Receive(), MakeText(u"/params?x=1").Get());
    ASSERT_TRUE(pBody);
    EXPECT_EQ("x=1\n", std::string(reinterpret_cast<const char*>(pBody->GetDataConst()), size_t(pBody->GetSize())));
    ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(nullptr));
    m_pServer->LocalRequest(pBody.Receive(), MakeText(u"/hello").Get());
    EXPECT_FALSE(pBody);
}

TEST_F(HttpServerTest, ForcedEncryptionRefusesPlainRequestsOfFirewalledServers) {
    TRef<IHttpServer> pServer;
    ASSERT_TRUE(CreateInstanceById(pServer));
    ASSERT_EQ(XRES_OK, pServer->SetMainHandler(&m_Pages));
    int32_t nPort = 0;
    // 127.0.0.1 is on the shared white list from the start; the test removes it for this check.
    TRef<IOrlimDeadHostsCache> pDeadHosts;
    ASSERT_TRUE(CreateInstanceById(pDeadHosts));
    (void)pDeadHosts->RemoveWhite(u"127.0.0.1");
    ASSERT_TRUE(StartOnFreePort(pServer.Get(), u"?firewall=true&firewallLimit=1000&firewallLimitPerMin=100000&encrypted=force", &nPort));
    const std::string base = "http://127.0.0.1:" + std::to_string(nPort);
    SCommandResult r = Curl("-i " + base + "/hello");
    EXPECT_TRUE(Contains(r.output, "HTTP/1.1 403 Forbidden")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Connection: close")) << r.output;
    EXPECT_TRUE(Contains(r.output, "\r\n\r\n403 Forbidden")) << r.output;
    r = Curl("'" + base + "/hello?cturomfvaeiqowdxjb=1'");
    EXPECT_EQ("hello world", r.output);
    // A listener without the firewall keeps serving this peer: its exemption is its own.
    EXPECT_EQ("hello world", Curl(Url("/hello")).output);
    (void)pDeadHosts->AddWhite(u"127.0.0.1");
    r = Curl(base + "/hello");
    EXPECT_EQ("hello world", r.output);
    (void)pDeadHosts->SetLimits(0, 0, 0, -1, 0);
    (void)pServer->Stop();
}

TEST_F(HttpServerTest, TightLimitsOfAFirewalledServerDoNotReachAnotherServersPeers) {
    TRef<IHttpServer> pServer;
    ASSERT_TRUE(CreateInstanceById(pServer));
    ASSERT_EQ(XRES_OK, pServer->SetMainHandler(&m_Pages));
    TRef<IOrlimDeadHostsCache> pDeadHosts;
    ASSERT_TRUE(CreateInstanceById(pDeadHosts));
    (void)pDeadHosts->RemoveWhite(u"127.0.0.1");
    int32_t nPort = 0;
    ASSERT_TRUE(StartOnFreePort(pServer.Get(), u"?firewall=true&firewallLimit=1&firewallLimitPerMin=2&firewallBan=600", &nPort));
    // 50 quick connections, each closed after its answer, to the server without the firewall:
    // the other server's limits (2 a minute, then a ban) must not refuse any of them.
    std::string urls;
    for (int i = 0; i < 50; ++i) urls += " " + Url("/hello");
    const SCommandResult r = Curl("-s -o /dev/null -w '%{http_code}\\n' -H 'Connection: close'" + urls);
    size_t nServed = 0;
    for (size_t at = r.output.find("200"); at != std::string::npos; at = r.output.find("200", at + 3)) ++nServed;
    EXPECT_EQ(50u, nServed) << r.output;
    (void)pDeadHosts->AddWhite(u"127.0.0.1");
    (void)pServer->Stop();
}

TEST_F(HttpServerTest, KeyAgreementIsAnsweredInsteadOfThePage) {
    const SCommandResult r = Curl("-i -H 'X-E: rsa' -H 'X-q: 5' -H 'X-A: 2147483629' -H 'X-K: rc4 ' " + Url("/hello"));
    EXPECT_TRUE(Contains(r.output, "HTTP/1.1 200")) << r.output;
    EXPECT_TRUE(Contains(r.output, "X-K: rc4")) << r.output;
    EXPECT_TRUE(Contains(r.output, "X-p: ")) << r.output;
    EXPECT_FALSE(Contains(r.output, "hello world")) << r.output;
    // Without a modulus the agreement cannot be completed: 404, and still no page.
    const SCommandResult r2 = Curl("-i -H 'X-E: rsa' -H 'X-q: 5' -H 'X-K: rc4 ' " + Url("/hello"));
    EXPECT_TRUE(Contains(r2.output, "HTTP/1.1 404")) << r2.output;
    EXPECT_FALSE(Contains(r2.output, "hello world")) << r2.output;
}

TEST_F(HttpServerTest, EncodedPathWithoutCryptorIs400AndCloses) {
    const SCommandResult r = Curl("-i " + Url("/EnCoDeabc"));
    EXPECT_TRUE(Contains(r.output, "HTTP/1.1 400 Bad Request")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Connection: close")) << r.output;
}

// ---- start and the listen list ----------------------------------------------------------------

class HttpServerStartTest : public ::testing::Test {
protected:
    CServerClassesBound m_Bound;
    CKernelScope m_Kernel;
};

TEST_F(HttpServerStartTest, ListenListExpandsByScheme) {
    struct Case {
        const char16_t* pszList;
        std::vector<std::u16string> expected;
    };
    const Case kCases[] = {
        {u"[httpx://0.0.0.0:8080/]",
         {u"httpt://0.0.0.0:8080/", u"https://0.0.0.0:8081/", u"httpn://0.0.0.0:8080/"}},
        // Without a port the TLS copy takes 443.
        {u"httpx://h/", {u"httpt://h/", u"https://h:443/", u"httpn://h/"}},
        {u"httpo://h:81/", {u"httpt://h:81/", u"httpu://h:81/"}},
        {u"[httpn://h:82/?lossy=true]", {u"httpt://h:82/?lossy=true", u"httpn://h:82/?lossy=true"}},
        // The text after the first "]" is taken whole as the second URL.
        {u"[http://a:1/]http://b:2/", {u"http://a:1/", u"http://b:2/"}},
        {u"[][http://a:1/]", {u"http://a:1/"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.pszList, c.pszList + std::char_traits<char16_t>::length(c.pszList)));
        std::vector<TRef<IInetURL2>> urls;
        std::u16string error;
        ASSERT_EQ(XRES_OK, ExpandListenURLs(c.pszList, &urls, &error));
        std::vector<std::u16string> texts;
        for (const TRef<IInetURL2>& p : urls) {
            TRef<IWideString> pText;
            p->ToText(pText.Receive());
            texts.push_back(ToText(pText.Get()));
        }
        EXPECT_EQ(c.expected, texts);
    }
}

TEST_F(HttpServerStartTest, StartReportsItsErrors) {
    TRef<IHttpServer> pServer;
    ASSERT_TRUE(CreateInstanceById(pServer));
    CTestPages pages;
    ASSERT_EQ(XRES_OK, pServer->SetMainHandler(&pages));
    struct Case {
        const char16_t* pszList;
        const char16_t* pszError;
    };
    const Case kCases[] = {
        {u"[not a url]", u"Cannot parse url: not a url"},
        {u"", u"No addresses to listen"},
        {u"[]", u"No addresses to listen"},
    };
    for (const Case& c : kCases) {
        TRef<IWideString> pError;
        EXPECT_EQ(XRES_FAIL, pServer->Start(MakeText(c.pszList).Get(), pError.Receive(), 1, 2, false));
        EXPECT_EQ(c.pszError, ToText(pError.Get()));
    }
    // A port that is taken: the second server cannot listen, unless it keeps retrying.
    int32_t nPort = 0;
    TRef<IHttpServer> pFirst;
    ASSERT_TRUE(CreateInstanceById(pFirst));
    ASSERT_EQ(XRES_OK, pFirst->SetMainHandler(&pages));
    std::u16string url;
    for (int i = 0; i < 20 && !nPort; ++i) {
        const int32_t nTry = 20000 + int32_t((uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) + i * 7919) % 40000);
        url = u"http://127.0.0.1:" + httpserver::Widen(std::to_string(nTry)) + u"/";
        if (pFirst->Start(MakeText(url).Get(), nullptr, 1, 2, false) == XRES_OK) nPort = nTry;
    }
    ASSERT_NE(0, nPort);
    TRef<IWideString> pError;
    EXPECT_GT(0, pServer->Start(MakeText(url).Get(), pError.Receive(), 1, 2, false));
    EXPECT_EQ(u"Cannot listen: " + url, ToText(pError.Get()));
    EXPECT_EQ(XRES_OK, pServer->Start(MakeText(url).Get(), pError.Receive(), 1, 2, true));
    (void)pServer->Stop();
    (void)pFirst->Stop();
}

TEST_F(HttpServerStartTest, ConnectionsWithoutHandlerAreDropped) {
    TRef<IHttpServer> pServer;
    ASSERT_TRUE(CreateInstanceById(pServer));
    int32_t nPort = 0;
    for (int i = 0; i < 20 && !nPort; ++i) {
        const int32_t nTry = 20000 + int32_t((uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) + i * 104729) % 40000);
        if (pServer->Start(MakeText(u"http://127.0.0.1:" + httpserver::Widen(std::to_string(nTry)) + u"/").Get(), nullptr, 1, 2,
                           false) == XRES_OK) {
            nPort = nTry;
        }
    }
    ASSERT_NE(0, nPort);
    const SCommandResult r = RunCommand("timeout 20 curl -sS -m 5 http://127.0.0.1:" + std::to_string(nPort) + "/ 2>&1");
    EXPECT_NE(0, r.nStatus) << r.output;
    (void)pServer->Stop();
}

}  // namespace

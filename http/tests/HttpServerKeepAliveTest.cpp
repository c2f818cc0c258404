// HttpServerKeepAliveTest.cpp: keep-alive connections as they end: pipelined requests sent with the
// client's end of stream behind them are all answered, in order; a client that ends its stream
// right behind a request still gets the answer; and thousands of keep-alive clients leaving at
// once leave the process with about the threads it had before they came.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/tests/HttpServerFixture.h"
#include "platform/OpenFileLimit.h"

namespace {

// The threads of this process now.
int32_t ProcessThreads() {
    int32_t nThreads = 0;
    if (DIR* pDir = ::opendir("/proc/self/task")) {
        while (const dirent* pEntry = ::readdir(pDir)) {
            if (pEntry->d_name[0] != '.') ++nThreads;
        }
        ::closedir(pDir);
    }
    return nThreads;
}

TEST_F(HttpServerTest, PipelinedRequestsBeforeTheClientsEndAreAnsweredInOrder) {
    // Three requests in one write, then the end of the client's stream: every answer comes, whole
    // and in the order asked, before the server closes.
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"
          b"GET /bin?n=70000 HTTP/1.1\r\nHost: localhost\r\n\r\n"
          b"GET /text?n=12 HTTP/1.1\r\nHost: localhost\r\n\r\n")
s.shutdown(socket.SHUT_WR)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
bodies = []
while data:
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep: break
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    bodies.append((head.split(b"\r\n")[0].decode(), rest[:length]))
    data = rest[length:]
digits = "".join(str(i % 10) for i in range(70000)).encode()
print(len(bodies), [b[0] for b in bodies] == ["HTTP/1.1 200 OK"] * 3,
      bodies[0][1] == b"hello world", bodies[1][1] == digits, bodies[2][1] == digits[:12], len(data))
)");
    EXPECT_EQ("3 True True True True 0\n", r.output);
}

TEST_F(HttpServerTest, RequestRightBeforeTheClientsEndIsAnswered) {
    // The request and the end of the stream can reach the server in one wake: the request is
    // still read and answered.
    const SCommandResult r = Python(R"(
ok = 0
for i in range(20):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    s.close()
    ok += data.startswith(b"HTTP/1.1 200 OK") and data.endswith(b"\r\n\r\nhello world")
print(ok)
)");
    EXPECT_EQ("20\n", r.output);
}

TEST_F(HttpServerTest, ThousandsOfKeepAliveClientsLeavingLeaveThreadsNearTheStart) {
    constexpr int32_t kClients = 5000;
    int64_t nSoft = 0;
    if (RaiseOpenFileLimit(kClients + 1024, &nSoft) < 0 || (nSoft >= 0 && nSoft < kClients + 256)) {
        GTEST_SKIP() << "the open-file limit of this process is " << nSoft << ", below " << kClients + 256;
    }
    // One answered request first, so that what any server needs (its session threads, the
    // executor that closes sockets) exists before the count.
    ASSERT_EQ(0, Curl(Url("/hello")).nStatus);
    ASSERT_TRUE(WaitUntil([&] { return LiveSessions() == 0; }, std::chrono::milliseconds(20000))) << LiveSessions();
    const int32_t nThreadsBefore = ProcessThreads();
    // Each client asks once and reads its answer, then all of them hold their connections, and
    // then all close together.
    const SCommandResult r = Python(R"(
import resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
need = )" + std::to_string(kClients + 64) + R"(
if hard != resource.RLIM_INFINITY and hard < need:
    print("SKIP")
    sys.exit(0)
resource.setrlimit(resource.RLIMIT_NOFILE, (need if hard == resource.RLIM_INFINITY else max(soft, need), hard))
held = []
answered = 0
for i in range()" + std::to_string(kClients) + R"():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while not data.endswith(b"hello world"):
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    answered += data.startswith(b"HTTP/1.1 200 OK")
    held.append(s)
for s in held:
    s.close()
print(answered)
)",
                                     180);
    if (r.output == "SKIP\n") GTEST_SKIP() << "the client's open-file limit is too low";
    ASSERT_EQ(std::to_string(kClients) + "\n", r.output);
    EXPECT_TRUE(WaitUntil([&] { return LiveSessions() == 0; }, std::chrono::milliseconds(60000))) << LiveSessions();
    // Ending the sessions and closing their sockets is done by the threads that were there: a
    // few may come for a moment, none stays for each client.
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= nThreadsBefore + 4; }, std::chrono::milliseconds(20000)))
        << "threads before: " << nThreadsBefore << ", now: " << ProcessThreads();
    // The server still answers at once.
    EXPECT_EQ(0, Curl(Url("/hello")).nStatus);
}

}  // namespace

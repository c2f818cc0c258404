// HttpServerKeepAliveTest.cpp: keep-alive connections as they end: pipelined requests sent with the
// client's end of stream behind them are all answered, in order; a client that ends its stream
// right behind a request still gets the answer; and thousands of keep-alive clients leaving at
// once leave the process with about the threads it had before they came.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "http/tests/HttpServerFixture.h"
#include "platform/OpenFileLimit.h"
#include "testing/TestTemp.h"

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
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the delayed close of that connection
    const int32_t nThreadsBefore = ProcessThreads();
    // The client: each connection asks once and reads its answer; all are held ("HELD n" with the
    // answers counted) until the go file appears, then closed together ("CLOSED"). Every wait of
    // it is bounded.
    const std::string go = TestTempPath("qf_keepalive_go_" + std::to_string(m_nPort));
    const std::string script = TestTempPath("qf_keepalive_" + std::to_string(m_nPort) + ".py");
    (void)std::remove(go.c_str());
    {
        FILE* p = std::fopen(script.c_str(), "w");
        ASSERT_TRUE(p);
        std::fputs(R"(import os, resource, socket, sys, time
N, PORT, GO = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
need = N + 64
if hard != resource.RLIM_INFINITY and hard < need:
    print("SKIP the hard limit of open files is %d" % hard, flush=True)
    sys.exit(0)
resource.setrlimit(resource.RLIMIT_NOFILE, (need if hard == resource.RLIM_INFINITY else max(soft, need), hard))
held = []
answered = 0
for i in range(N):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while not data.endswith(b"hello world"):
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    answered += data.startswith(b"HTTP/1.1 200 OK")
    held.append(s)
print("HELD %d" % answered, flush=True)
deadline = time.time() + 120
while not os.path.exists(GO) and time.time() < deadline:
    time.sleep(0.05)
for s in held:
    s.close()
print("CLOSED", flush=True)
)",
                   p);
        std::fclose(p);
    }
    FILE* pClient = ::popen(("timeout 300 python3 " + script + " " + std::to_string(kClients) + " " +
                             std::to_string(m_nPort) + " " + go + " 2>&1").c_str(),
                            "r");
    ASSERT_TRUE(pClient);
    auto nextLine = [&] {
        char line[512];
        if (!std::fgets(line, sizeof(line), pClient)) return std::string();
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    std::string line = nextLine();
    if (line.rfind("SKIP", 0) == 0) {
        ::pclose(pClient);
        GTEST_SKIP() << line;
    }
    EXPECT_EQ("HELD " + std::to_string(kClients), line);
    const int32_t nThreadsHeld = ProcessThreads();
    {
        FILE* p = std::fopen(go.c_str(), "w");
        ASSERT_TRUE(p);
        std::fclose(p);
    }
    EXPECT_EQ("CLOSED", nextLine());
    EXPECT_EQ(0, ::pclose(pClient));
    (void)std::remove(go.c_str());
    (void)std::remove(script.c_str());
    EXPECT_TRUE(WaitUntil([&] { return LiveSessions() == 0; }, std::chrono::milliseconds(60000))) << LiveSessions();
    // Ending the sessions and closing their sockets takes no thread per client: the burst of
    // closes may bring the session pool up to its most workers (8 here), nothing more.
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= nThreadsHeld + 8; }, std::chrono::milliseconds(20000)))
        << "threads while held: " << nThreadsHeld << ", now: " << ProcessThreads();
    // The session threads the load added retire once idle for a minute: then the process is back
    // near the threads it had before the clients came.
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= nThreadsBefore + 3; }, std::chrono::milliseconds(180000)))
        << "threads before: " << nThreadsBefore << ", now: " << ProcessThreads();
    // The server still answers at once.
    EXPECT_EQ(0, Curl(Url("/hello")).nStatus);
}

}  // namespace

// HttpServerLoadTest.cpp: 10,000 connections opened against a server at once and held idle by a
// python3 client: the server accepts them all with bounded memory, the dead-hosts guard refuses
// the peer's connection over its limit, another client is served meanwhile, and once they close
// a new client is answered within a second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/tests/HttpServerFixture.h"
#include "net/IOrlimDeadHostsCache.h"
#include "platform/OpenFileLimit.h"
#include "platform/ProcessLaunch.h"
#include "platform/SystemFiles.h"
#include "testing/TestTemp.h"

using namespace httpserver;

namespace {

constexpr int32_t kConnections = 10000;

// The client. It opens N connections from one loopback address other than 127.0.0.1 (so that the
// guard's limits apply: 127.0.0.1 is white-listed); once the server has them all (the go file with
// ".1"), it opens one more from there that the guard must refuse, then sends a request from a
// third address; it reports "HELD" and keeps everything open until the go file appears, closes all
// and times a new request from 127.0.0.1 at once ("AFTER"), and another once the server has let
// the closed ones go (the go file with ".2", "SETTLED"). Every wait is bounded; a line starting
// "SKIP" asks the test to skip.
const char kClient[] = R"PY(
import os, random, resource, socket, struct, sys, time
N, PORT, GO = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
# Source addresses of their own for this run: ports of an earlier run may still wait out their
# close on a fixed address.
net = "127.%d.%d." % (random.randint(1, 254), random.randint(0, 255))
HELD, OTHER = net + "2", net + "3"
# Closing with a reset leaves no port of ours waiting out its close.
RESET = struct.pack("ii", 1, 0)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
need = N + 64
if hard != resource.RLIM_INFINITY and hard < need:
    print("SKIP the hard limit of open files is %d, below %d" % (hard, need), flush=True)
    sys.exit(0)
resource.setrlimit(resource.RLIMIT_NOFILE, (need if hard == resource.RLIM_INFINITY else max(soft, need), hard))

def get(source, timeout):
    t0 = time.time()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", PORT))
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    try:
        while b"hello world" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    s.close()
    status = data.split(b" ")[1].decode() if data.startswith(b"HTTP/") else "none"
    return status, int((time.time() - t0) * 1000)

socks = []
t0 = time.time()
for i in range(N):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    s.settimeout(30)
    s.bind((HELD, 0))
    s.connect(("127.0.0.1", PORT))
    socks.append(s)
print("OPEN %d %d" % (len(socks), int((time.time() - t0) * 1000)), flush=True)
deadline = time.time() + 120
while not os.path.exists(GO + ".1") and time.time() < deadline:
    time.sleep(0.05)
print("EXTRA %s %d" % get(HELD, 2.0), flush=True)
print("OTHER %s %d" % get(OTHER, 10.0), flush=True)
print("HELD", flush=True)
deadline = time.time() + 120
while not os.path.exists(GO) and time.time() < deadline:
    time.sleep(0.05)
for s in socks:
    s.close()
print("AFTER %s %d" % get("127.0.0.1", 10.0), flush=True)
deadline = time.time() + 120
while not os.path.exists(GO + ".2") and time.time() < deadline:
    time.sleep(0.05)
print("SETTLED %s %d" % get("127.0.0.1", 10.0), flush=True)
)PY";

// Reads one line of the client's output (fgets returns when the client writes one or ends, and
// the client bounds all of its waits).
std::string NextLine(FILE* p) {
    char line[512];
    if (!std::fgets(line, sizeof(line), p)) return std::string();
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class HttpServerLoadTest : public HttpServerTest {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // The bounds below are about a production build: a sanitizer makes every session many
        // times larger and slower, so they would measure the sanitizer.
        GTEST_SKIP() << "the load test's memory and latency bounds do not apply under a sanitizer";
#endif
        int64_t nSoft = 0;
        // The server's side of every connection, plus what the process holds anyway.
        if (RaiseOpenFileLimit(kConnections + 1024, &nSoft) < 0 || (nSoft >= 0 && nSoft < kConnections + 256)) {
            GTEST_SKIP() << "the open-file limit of this process is " << nSoft << ", below " << kConnections + 256
                         << "; raise the hard limit (ulimit -Hn) to run the load test";
        }
        HttpServerTest::SetUp();
    }

    int32_t Sessions() {
        TRef<IOrlimXMLTag> pXml;
        m_pServer->GetStatistics(pXml.Receive(), false, false);
        return pXml ? pXml->GetAttributeInt(u"sessions") : -1;
    }
    void Round(int64_t* pnHeld);
    static int64_t ResidentBytes() {
        SProcessMemory memory;
        return CSystemFiles().ReadProcessMemory(CurrentProcessId(), memory) ? memory.nResident : -1;
    }
};


// One round: the client opens, is checked, holds, closes and times a new request; *pnHeld
// receives the resident bytes while the connections were held.
void HttpServerLoadTest::Round(int64_t* pnHeld) {
    const std::string go = TestTempPath("qf_load_go_" + std::to_string(m_nPort));
    const std::string script = TestTempPath("qf_load_" + std::to_string(m_nPort) + ".py");
    for (const char* pszSuffix : {"", ".1", ".2"}) (void)std::remove((go + pszSuffix).c_str());
    {
        FILE* p = std::fopen(script.c_str(), "w");
        ASSERT_TRUE(p);
        std::fputs(kClient, p);
        std::fclose(p);
    }
    FILE* pClient = ::popen(("timeout 300 python3 " + script + " " + std::to_string(kConnections) + " " +
                             std::to_string(m_nPort) + " " + go + " 2>&1").c_str(),
                            "r");
    ASSERT_TRUE(pClient);
    std::string line = NextLine(pClient);
    if (line.rfind("SKIP", 0) == 0) {
        ::pclose(pClient);
        GTEST_SKIP() << line;
    }
    ASSERT_EQ(0u, line.rfind("OPEN ", 0)) << line;
    std::printf("[ load     ] client: %s\n", line.c_str());
    const bool bAll = WaitUntil([&] { return Sessions() >= kConnections; }, std::chrono::milliseconds(60000));
    EXPECT_TRUE(bAll) << "sessions: " << Sessions();
    *pnHeld = ResidentBytes();
    {
        FILE* p = std::fopen((go + ".1").c_str(), "w");
        ASSERT_TRUE(p);
        std::fclose(p);
    }

    // The guard let in exactly the limit, and holds the one over it without an answer.
    line = NextLine(pClient);
    std::printf("[ load     ] client: %s\n", line.c_str());
    EXPECT_EQ(0u, line.rfind("EXTRA none", 0)) << line;
    // Another peer is served while the 10,000 wait.
    line = NextLine(pClient);
    std::printf("[ load     ] client: %s\n", line.c_str());
    EXPECT_EQ(0u, line.rfind("OTHER 200 ", 0)) << line;
    line = NextLine(pClient);
    EXPECT_EQ("HELD", line);

    // The guard banned the peer that went over its limit, and the connections that came and went
    // beside the held ones leave the held ones alone.
    TRef<IOrlimDeadHostsCache> pDeadHosts;
    ASSERT_TRUE(CreateInstanceById(pDeadHosts));
    TRef<IOrlimXMLTag> pGuard;
    ASSERT_TRUE(CreateInstanceById(pGuard));
    ASSERT_EQ(XRES_OK, pDeadHosts->GetStatistics(pGuard.Get(), 0));
    EXPECT_GE(pGuard->GetAttributeInt(u"banned"), 1);
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == kConnections; }, std::chrono::milliseconds(20000)))
        << "sessions: " << Sessions();

    {
        FILE* p = std::fopen(go.c_str(), "w");
        ASSERT_TRUE(p);
        std::fclose(p);
    }
    // A client that arrives while the server is still ending the 10,000 sessions waits behind
    // that work (about 0.3 to 0.9 s on an idle machine, more on a busy one); once they are gone a
    // new client is answered at once.
    line = NextLine(pClient);
    std::printf("[ load     ] client: %s\n", line.c_str());
    ASSERT_EQ(0u, line.rfind("AFTER 200 ", 0)) << line;
    EXPECT_LT(std::stoi(line.substr(10)), 5000) << "a new client waited this many ms as the others closed";
    EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }, std::chrono::milliseconds(60000))) << "sessions: " << Sessions();
    {
        FILE* p = std::fopen((go + ".2").c_str(), "w");
        ASSERT_TRUE(p);
        std::fclose(p);
    }
    line = NextLine(pClient);
    std::printf("[ load     ] client: %s\n", line.c_str());
    ASSERT_EQ(0u, line.rfind("SETTLED 200 ", 0)) << line;
    EXPECT_LT(std::stoi(line.substr(12)), 1000) << "a new client waited this many ms once the others had closed";
    EXPECT_EQ(0, ::pclose(pClient));
    for (const char* pszSuffix : {"", ".1", ".2"}) (void)std::remove((go + pszSuffix).c_str());
    (void)std::remove(script.c_str());
}

TEST_F(HttpServerLoadTest, TenThousandIdleConnectionsThenANewClient) {
    // The guard counts per peer address: room for exactly the client's connections, and a
    // per-minute rate that lets them all in at once.
    (void)m_pServer->Stop();
    ASSERT_TRUE(StartOnFreePort(m_pServer.Get(),
                                u"?firewall=true&firewallLimit=" + Widen(std::to_string(kConnections)) +
                                    u"&firewallLimitPerMin=100000&firewallBan=600",
                                &m_nPort));
    const int64_t nResidentBefore = ResidentBytes();
    const int64_t nCountedBefore = m_Kernel.Services().MemoryManager().GetBytesInUse();
    int64_t nHeldFirst = 0, nHeldSecond = 0;
    Round(&nHeldFirst);
    if (HasFatalFailure() || IsSkipped()) return;
    const int64_t nPerSession = (nHeldFirst - nResidentBefore) / kConnections;
    std::printf("[ load     ] resident memory: %lld MiB before, %lld MiB with %d idle sessions (%lld bytes each)\n",
                (long long)(nResidentBefore >> 20), (long long)(nHeldFirst >> 20), kConnections, (long long)nPerSession);
    // An idle session holds its socket, stream, parameters and request buffer: a few kB. The
    // bound catches a session that reserves a large buffer before any request arrives.
    EXPECT_LT(nPerSession, 64 * 1024);

    // A second round on the same server: sessions that ended left nothing behind to grow on.
    // The second round starts once the first one's sessions are really gone: their last releases
    // come at the kernel's next tick, and on a loaded machine later still, so the allocator's own
    // count must be back near where it started.
    EXPECT_TRUE(WaitUntil([&] { return m_Kernel.Services().MemoryManager().GetBytesInUse() - nCountedBefore < 4 << 20; },
                          std::chrono::milliseconds(30000)))
        << "bytes still in use: " << m_Kernel.Services().MemoryManager().GetBytesInUse() - nCountedBefore;
    Round(&nHeldSecond);
    if (HasFatalFailure()) return;
    std::printf("[ load     ] resident memory with the second 10000: %lld MiB\n", (long long)(nHeldSecond >> 20));
    // Sessions kept whole are caught above by the allocator's own count. Resident memory only has
    // to stay in bounds: the pools keep their chunks, and a second round on other threads may take
    // fresh ones before it reuses the first round's (it levels off: later rounds add a few MiB).
    EXPECT_LT(nHeldSecond - nHeldFirst, (nHeldFirst - nResidentBefore) * 2);
}

}  // namespace

// ForwardEndTest.cpp: how forwarded connections end and what they leave behind: a slow reader gets
// every byte before the close, connections that close early (or never speak) give back their
// descriptors, a connect that fails at once ends its connection with its reason, a full
// direct-UDP table makes room for a new peer, and many short connections give back their threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "forwarding/tests/ForwardFixture.h"

namespace {

std::string Str(int64_t n) { return std::to_string(n); }

std::string Program(const std::string& forwards) { return "<data>" + forwards + "</data>"; }

std::string PlainForward(int32_t nListen, int32_t nTarget, const std::string& more = "") {
    return "<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" + Str(nTarget) +
           "' " + more + "/>";
}

std::string ProgrammableForward(int32_t nListen) {
    return "<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' programmable='true'/>";
}

// A run of ends.py (the peers of these tests).
std::string Ends(const std::string& args) { return "exec python3 " QUENFOLD_TEST_DATA_DIR "/ends.py " + args; }

int32_t OpenDescriptors() {
    int32_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++n;
    }
    return n;
}

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
int32_t StatusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::atoi(line.c_str() + name.size() + 1);
    }
    return -1;
}

// The names of the process's threads with their counts ("Forward Process x12, ..."), for reports.
std::string ThreadNames() {
    std::map<std::string, int32_t> counts;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++counts[name];
    }
    std::string text;
    for (const auto& [name, n] : counts) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(n);
    return text;
}

// Lets the process open as many descriptors as the system allows it (a direct-UDP forward holds a
// socket per peer).
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// The server sends everything at once and closes; the client reads 64 KiB every 10 ms. What the
// forwarder still held when the server's end came reaches the client before the close, and the
// log counts what was written and says that the connection closed in order.
TEST_F(ForwardTest, ASlowReaderGetsEveryByteBeforeTheClose) {
    constexpr int64_t kBytes = 8 * 1024 * 1024;
    size_t nClosedBefore = 0;
    for (const bool bProgrammable : {false, true}) {
        SCOPED_TRACE(bProgrammable ? "programmable" : "plain");
        CPeer server(CPeer::SShell{}, Ends("blast " + Str(kBytes)));
        const int32_t nServer = server.ReadPort();
        ASSERT_GT(nServer, 0);
        const int32_t nListen = FreePort();
        Apply(Program(bProgrammable ? ProgrammableForward(nListen) : PlainForward(nListen, nServer)));
        ASSERT_TRUE(WaitListening(nListen));
        CPeer client(CPeer::SShell{},
                     Ends("slow " + Str(nListen) + " " + Str(kBytes) + (bProgrammable ? " 127.0.0.1:" + Str(nServer) : "")));
        EXPECT_EQ("OK " + Str(kBytes), client.ReadLine()) << m_pLog->All();
        EXPECT_TRUE(WaitUntil([&] { return m_pLog->Find("Forward: Connection closed ").size() == nClosedBefore + 1; }, 10000));
        const auto closed = m_pLog->Find("Forward: Connection closed ");
        ASSERT_EQ(nClosedBefore + 1, closed.size()) << m_pLog->All();
        const std::string& line = closed.back().second;
        EXPECT_NE(std::string::npos, line.find(" and " + Str(kBytes) + " bytes, because Transmit server to client, ")) << line;
        EXPECT_NE(std::string::npos, line.find(", closed in order")) << line;
        nClosedBefore = closed.size();
        Apply(Program(""));
    }
}

// Clients that connect and close before their connection has moved a byte: the forwarder closes
// its side at once (no socket waits half-closed) and the descriptor count is back at its base.
TEST_F(ForwardTest, ConnectionsThatCloseEarlyGiveBackTheirDescriptors) {
    struct SCase {
        const char* szKind;  // what each client sends before it closes
        bool bProgrammable;
    };
    const SCase kCases[] = {
        {"none", false},
        {"none", true},
        {"half", true},
        {"whole", true},
    };
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nPlain = FreePort(), nProgrammable = FreePort();
    Apply(Program(PlainForward(nPlain, nEcho) + ProgrammableForward(nProgrammable)));
    ASSERT_TRUE(WaitListening(nPlain) && WaitListening(nProgrammable));
    const std::string target = " 127.0.0.1:" + Str(nEcho);
    // A first round opens what stays open for good (waiters, the executor's threads).
    {
        CPeer warm(CPeer::SShell{}, Ends("touch " + Str(nProgrammable) + " 5 whole" + target));
        ASSERT_EQ("DONE", warm.ReadLine());
    }
    ASSERT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int32_t nBase = OpenDescriptors();
    for (const SCase& c : kCases) {
        SCOPED_TRACE(std::string(c.szKind) + (c.bProgrammable ? " programmable" : " plain"));
        {
            CPeer touch(CPeer::SShell{},
                        Ends("touch " + Str(c.bProgrammable ? nProgrammable : nPlain) + " 200 " + c.szKind + target));
            ASSERT_EQ("DONE", touch.ReadLine());
        }
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= nBase; }, 5000))
            << OpenDescriptors() - nBase << " descriptors more than at the start";
        EXPECT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 5000));
    }
}

namespace {

// A client connected to 127.0.0.1:nPort, with receives bounded to nTimeoutMs; -1 on failure.
int ConnectLoopback(int32_t nPort, int32_t nTimeoutMs) {
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (nFd < 0) return -1;
    timeval tv{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000};
    (void)::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(nFd);
        return -1;
    }
    return nFd;
}

}  // namespace

// A plain forward whose target refuses the connect at once (the connect starts on the thread that
// accepted the client): each client is closed without a byte, each connection ends with "Cannot
// connect" and its code, the failure is logged with the target, and nothing stays in the list.
// Clients that send before the connect has failed and clients that only wait end alike.
TEST_F(ForwardTest, AConnectRefusedAtOnceEndsEachConnectionWithItsReason) {
    const int32_t nRefusing = FreePort();  // nobody listens there
    ASSERT_GT(nRefusing, 0);
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nRefusing)));
    ASSERT_TRUE(WaitListening(nListen));
    struct SCase {
        const char* szWhat;
        bool bSendFirst;
    };
    const SCase kCases[] = {{"client that waits", false}, {"client that sends at once", true}};
    size_t nClients = 0;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        for (int i = 0; i < 5; ++i) {
            const int nFd = ConnectLoopback(nListen, 10000);
            ASSERT_GE(nFd, 0);
            ++nClients;
            if (c.bSendFirst) (void)::send(nFd, "hello", 5, MSG_NOSIGNAL);
            char buffer[16];
            // The forwarder closes the client (in order or by a reset) well before the bound.
            const ssize_t n = ::recv(nFd, buffer, sizeof(buffer), 0);
            const int nError = errno;
            ::close(nFd);
            EXPECT_TRUE(n == 0 || (n < 0 && nError != EAGAIN && nError != EWOULDBLOCK))
                << "recv gave " << n << ", errno " << nError;
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return m_pLog->Find("because Cannot connect: ").size() >= nClients; }, 10000))
        << m_pLog->All();
    EXPECT_EQ(nClients, m_pLog->Find("because Cannot connect: ").size()) << m_pLog->All();
    EXPECT_FALSE(m_pLog->Find("because Cannot connect: the target refused the connection or was unreachable res(").empty())
        << m_pLog->All();
    EXPECT_FALSE(m_pLog->Find("Forward: Cannot connect to 127.0.0.1:" + Str(nRefusing)).empty()) << m_pLog->All();
    EXPECT_TRUE(m_pLog->Find("Forward: Transmit occur ").empty()) << m_pLog->All();
    EXPECT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 10000))
        << m_pForwarder->GetConnectionCount() << " connections left";
}

// A client of a programmable forward that connects and sends nothing is closed 5 s later.
TEST_F(ForwardTest, AProgrammableConnectionWithoutAFirstByteEndsAfterFiveSeconds) {
    const int32_t nListen = FreePort();
    Apply(Program(ProgrammableForward(nListen)));
    ASSERT_TRUE(WaitListening(nListen));
    CPeer idle(CPeer::SShell{}, Ends("hold " + Str(nListen)));
    ASSERT_EQ(1, idle.ReadOpen());
    ASSERT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1, m_pForwarder->GetConnectionCount());
    m_Kernel.Advance(52000000);  // 5.2 s
    EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find("because Cannot read program info res(-23)").empty(); }, 10000))
        << m_pLog->All();
    EXPECT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 5000));
}

// 2,000 source ports fill the 1,024-peer table; the peer that comes next is answered at once, the
// peer idle longest giving way (logged once).
TEST_F(ForwardTest, AFullDirectUdpTableMakesRoomForANewPeer) {
    RaiseDescriptorLimit();
    CPeer echo("udp-echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nEcho, "directUDP='true'")));
    ASSERT_TRUE(WaitListening(nListen));
    const std::string limit = "Forward: on local port " + Str(nListen) + " 1024 UDP peers are forwarded";
    // Datagrams that a loaded machine drops before the forward reads them are sent again, from
    // new ports (a bounded number of rounds).
    for (int nRound = 0; nRound < 4 && m_pLog->Find(limit).empty(); ++nRound) {
        CPeer flood(CPeer::SShell{}, Ends("udp-flood " + Str(nListen) + " 2000"));
        ASSERT_EQ("DONE", flood.ReadLine());
        (void)WaitUntil([&] { return !m_pLog->Find(limit).empty(); }, 5000);
    }
    ASSERT_FALSE(m_pLog->Find(limit).empty()) << m_pLog->All().substr(0, 2000);
    // Let the forward read every datagram of the flood (the peers' connections are made).
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto tStart = std::chrono::steady_clock::now();
    CPeer honest("udp " + Str(nListen) + " 3");
    EXPECT_EQ("GOT 3", honest.ReadLine());
    // The bound holds the peer's own start too, which on a loaded machine under an instrumented
    // build takes seconds; a peer that had to wait for a place would wait for the flood's peers to
    // age out, far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(20));
    EXPECT_EQ(1u, m_pLog->Find(limit).size());
    EXPECT_LE(m_pForwarder->GetConnectionCount(), 1024 + 64);
}

// 20,000 short connections through a plain forward, each echoing 1 KiB whole on its first try:
// while they run, the sockets alive stay those of the connections under way; once they are gone
// the thread count is back within a few of where it was (a connection holds no thread of its
// own), every descriptor has been closed, no socket object is left, and the memory the kernel
// counts in use is back near where it was. Under the sanitizers, which slow every step many times, 4,000 keep the test's time bounded.
TEST_F(ForwardTest, ManyShortConnectionsGiveBackTheirThreadsSocketsAndMemory) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int32_t kConnections = 4000;
#else
    constexpr int32_t kConnections = 20000;
#endif
    RaiseDescriptorLimit();
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nEcho)));
    ASSERT_TRUE(WaitListening(nListen));
    {
        CPeer warm(CPeer::SShell{}, Ends("shorts " + Str(nListen) + " 200 16"));
        ASSERT_EQ("DONE 200 0", warm.ReadLine());
    }
    ASSERT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // The warm-up's sockets leave the delayed-release hold first.
    m_Kernel.Advance(110000000);
    ASSERT_TRUE(WaitUntil([&] { return CInetSocket::PendingCloseCount() == 0; }, 15000));
    m_pLog->Clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int32_t nThreadsBefore = StatusField("Threads");
    const std::string threadsBefore = ThreadNames();
    const int32_t nSocketsBefore = CInetSocket::LiveCount();
    const int64_t nBytesBefore = m_Kernel.Services().MemoryManager().GetBytesInUse();
    const int32_t nResidentBefore = StatusField("VmRSS");
    const auto tStart = std::chrono::steady_clock::now();
    std::atomic<int32_t> nMostThreads{nThreadsBefore};
    std::atomic<int32_t> nMostSockets{nSocketsBefore};
    std::atomic<bool> bDone{false};
    std::thread watcher([&] {
        while (!bDone.load()) {
            nMostThreads.store(std::max(nMostThreads.load(), StatusField("Threads")));
            nMostSockets.store(std::max(nMostSockets.load(), CInetSocket::LiveCount()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    {
        CPeer shorts(CPeer::SShell{}, Ends("shorts " + Str(nListen) + " " + Str(kConnections) + " 32"));
        EXPECT_EQ("DONE " + Str(kConnections) + " 0", shorts.ReadLine());
    }
    bDone.store(true);
    watcher.join();
    const auto tTook = std::chrono::steady_clock::now() - tStart;
    ASSERT_TRUE(WaitUntil([&] { return m_pForwarder->GetConnectionCount() == 0; }, 30000));
    // 32 clients at a time: the forwarder's pool may run each on a worker of its own, but no
    // connection leaves a thread behind (a connect or a close holds none).
    EXPECT_LE(nMostThreads.load(), nThreadsBefore + 64) << nThreadsBefore << " threads before";
    // A finished connection's sockets go with it: the sockets alive at any time are those of the
    // connections under way (two each, 32 at a time) and of those not yet reaped, not those of
    // every connection of the last seconds.
    EXPECT_LE(nMostSockets.load(), nSocketsBefore + 1000) << nSocketsBefore << " sockets before";
    // Pools keep workers idle for a minute before they retire them: the clock is moved on.
    m_Kernel.Advance(610000000);
    EXPECT_TRUE(WaitUntil([&] {
        m_Kernel.Advance(10000000);
        return StatusField("Threads") <= nThreadsBefore + 4;
    }, 40000)) << StatusField("Threads") << " threads, " << nThreadsBefore << " before (" << threadsBefore
                << "): " << ThreadNames();
    // Every descriptor is closed (a close runs on the executor half a second after the socket's),
    // and the sockets kept 10 s after their connections are released.
    EXPECT_TRUE(WaitUntil([&] { return CInetSocket::PendingCloseCount() == 0; }, 15000))
        << CInetSocket::PendingCloseCount() << " descriptors not closed";
    EXPECT_TRUE(WaitUntil([&] {
        m_Kernel.Advance(10000000);
        return CInetSocket::LiveCount() <= nSocketsBefore;
    }, 20000)) << CInetSocket::LiveCount() - nSocketsBefore << " sockets more than before";
    // What the connections held is given back to the allocator (its pools keep their chunks for
    // the next connections, so the resident size is only reported). The test's log keeps every
    // message it was given: they go first. A few MiB may stay with caches that are not per
    // connection; 20,000 connections that each kept as little as 1 KiB would leave 20 MiB.
    m_pLog->Clear();
    const auto bytesMore = [&] { return m_Kernel.Services().MemoryManager().GetBytesInUse() - nBytesBefore; };
    EXPECT_TRUE(WaitUntil([&] {
        m_Kernel.Advance(10000000);
        return bytesMore() < (8 << 20);
    }, 20000)) << bytesMore() << " bytes more in use than before, " << m_pForwarder->GetConnectionCount()
                << " connections held";
    std::cout << kConnections << " short connections took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(tTook).count() << " ms, at most "
              << nMostThreads.load() << " threads (" << nThreadsBefore << " before), at most "
              << nMostSockets.load() - nSocketsBefore << " sockets more than before, resident "
              << StatusField("VmRSS") / 1024 << " MiB after (" << nResidentBefore / 1024 << " before), "
              << bytesMore() << " bytes more in use\n";
}

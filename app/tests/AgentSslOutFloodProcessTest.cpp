// AgentSslOutFloodProcessTest.cpp: an agent whose "ssl-out" forwards are flooded with connections
// to targets that never finish a connect: an address where no host answers, a server that accepts
// and never answers TLS, a name the resolver never gets an answer for and a name answered 5 s
// late. Meanwhile a programmable forward carries a new connection to an address within 2 s, and a
// connection it already carries keeps 1-KiB round trips under 1 s. The machine is a network
// namespace the test makes: the packet filter inside it drops what is sent to the silent address,
// and its resolver asks the DNS stub inside it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/NamespaceProcessFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point tStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count();
}

// Bounds of the probe through the other forward. Under a sanitizer every step of the agent runs 5
// to 15 times slower: there the bounds still tell a pool held by the flood (tens of seconds) from a
// slow one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kNewConnectMs = 8000;
constexpr int64_t kRoundTripMs = 4000;
#else
constexpr int64_t kNewConnectMs = 2000;
constexpr int64_t kRoundTripMs = 1000;
#endif

const char* const kStubAddress = "127.0.0.53";
// Packets sent there vanish inside the namespace.
const char* const kNoHostAddress = "10.203.0.7";

// Echoes every connection on 127.0.0.1:argv[1] (a thread each); says "echo listening".
const char kEcho[] =
    "import socket,sys,threading\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(64);print('echo listening',flush=True)\n"
    "def one(c):\n"
    "    with c:\n"
    "        while True:\n"
    "            d=c.recv(65536)\n"
    "            if not d: break\n"
    "            c.sendall(d)\n"
    "while True:\n"
    "    c,_=s.accept();threading.Thread(target=one,args=(c,),daemon=True).start()\n";

// Accepts every connection on 127.0.0.1:argv[1] and never sends a byte (what comes is read and
// dropped); closes a connection when its peer does. Says "silent listening".
const char kSilent[] =
    "import resource,selectors,socket,sys\n"
    "soft,hard=resource.getrlimit(resource.RLIMIT_NOFILE);resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(4096);s.setblocking(False)\n"
    "sel=selectors.DefaultSelector();sel.register(s,selectors.EVENT_READ,None)\n"
    "print('silent listening',flush=True)\n"
    "while True:\n"
    "    for key,_ in sel.select():\n"
    "        if key.data is None:\n"
    "            for _ in range(256):\n"
    "                try: c,_=s.accept()\n"
    "                except OSError: break\n"
    "                c.setblocking(False);sel.register(c,selectors.EVENT_READ,1)\n"
    "            continue\n"
    "        try: d=key.fileobj.recv(65536)\n"
    "        except BlockingIOError: continue\n"
    "        except OSError: d=b''\n"
    "        if not d: sel.unregister(key.fileobj);key.fileobj.close()\n";

// argv[2] connections to 127.0.0.1:argv[1] at argv[3] a second, each sending nothing and held until
// the forward closes it or argv[4] seconds pass; none starts after twice the planned time. Prints
// "DONE" with its counts and the longest a connection waited for the forward's close.
const char kFlooder[] =
    "import collections,resource,selectors,socket,sys,time\n"
    "soft,hard=resource.getrlimit(resource.RLIMIT_NOFILE);resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))\n"
    "fwd=int(sys.argv[1]);n=int(sys.argv[2]);rate=float(sys.argv[3]);hold=float(sys.argv[4])\n"
    "sel=selectors.DefaultSelector();held=collections.deque()\n"
    "started=0;failed=0;closed=0;kept=0;slowest=0.0;t0=time.time();last_start=t0+2*n/rate+10\n"
    "def drop(s):\n"
    "    try: sel.unregister(s)\n"
    "    except Exception: pass\n"
    "    s.close()\n"
    "while (started<n and time.time()<last_start) or sel.get_map():\n"
    "    now=time.time()\n"
    "    while started<n and started<(now-t0)*rate and now<last_start:\n"
    "        s=socket.socket();s.settimeout(1);started+=1\n"
    "        try:\n"
    "            s.connect(('127.0.0.1',fwd));s.setblocking(False)\n"
    "            sel.register(s,selectors.EVENT_READ,now);held.append((now+hold,s))\n"
    "        except Exception:\n"
    "            failed+=1;s.close()\n"
    "        now=time.time()\n"
    "    for key,_ in sel.select(0.01):\n"
    "        try: d=key.fileobj.recv(4096)\n"
    "        except BlockingIOError: continue\n"
    "        except OSError: d=b''\n"
    "        if not d: closed+=1;slowest=max(slowest,time.time()-key.data);drop(key.fileobj)\n"
    "    while held and held[0][0]<time.time():\n"
    "        s=held.popleft()[1]\n"
    "        if s.fileno()>=0: kept+=1;drop(s)\n"
    "print('DONE started=%d failed=%d closed-by-forward=%d kept-to-the-end=%d slowest-close-ms=%d seconds=%.1f'%(started,failed,closed,kept,slowest*1000,time.time()-t0),flush=True)\n";

// A TCP connection to 127.0.0.1:nPort made within nBoundMs: the descriptor, or -1.
int ConnectLoopback(int32_t nPort, int32_t nBoundMs) {
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nSocket < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int nError = errno == EINPROGRESS ? 0 : errno;
        pollfd fd{nSocket, POLLOUT, 0};
        socklen_t nLength = sizeof(nError);
        if (nError == 0 && (::poll(&fd, 1, nBoundMs) <= 0 ||
                            ::getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0)) {
            nError = ETIMEDOUT;
        }
        if (nError != 0) {
            ::close(nSocket);
            return -1;
        }
    }
    return nSocket;
}

// Sends bytes on nSocket and reads as many back within nBoundMs: the ms it took, or -1 when they
// did not all come back, equal, in time.
int64_t RoundTrip(int nSocket, const std::string& bytes, int32_t nBoundMs) {
    const Clock::time_point tStart = Clock::now();
    auto left = [&] { return int(std::max<int64_t>(0, nBoundMs - MsSince(tStart))); };
    size_t nSent = 0;
    std::string back;
    while (back.size() < bytes.size()) {
        if (left() <= 0) return -1;
        pollfd fd{nSocket, short(POLLIN | (nSent < bytes.size() ? POLLOUT : 0)), 0};
        if (::poll(&fd, 1, left()) <= 0) return -1;
        if (nSent < bytes.size() && (fd.revents & POLLOUT)) {
            const ssize_t n = ::send(nSocket, bytes.data() + nSent, bytes.size() - nSent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) return -1;
            if (n > 0) nSent += size_t(n);
        }
        if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t n = ::recv(nSocket, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return -1;
            if (n > 0) back.append(buffer, size_t(n));
        }
    }
    return back == bytes ? MsSince(tStart) : -1;
}

std::string Payload(size_t nSize, int nSeed) {
    std::string bytes(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) bytes[i] = char((i * 7 + i / 256 + size_t(nSeed) * 13) & 0xFF);
    return bytes;
}

std::string Header(const std::string& sHost, int32_t nPort) {
    return kCommandGuid + sHost + '\0' + std::to_string(nPort) + '\0';
}

// What the probe saw while one row's flood ran.
struct SProbeFigures {
    int64_t nSlowestConnectMs = 0;  // a new connection through the other forward, to its first echo
    int64_t nSlowestTripMs = 0;     // a 1-KiB round trip on the connection it already carried
    int32_t nRounds = 0;
    std::vector<std::string> faults;
};

class AgentSslOutFloodProcessTest : public NamespaceProcessFixture {
protected:
    // The namespace, its silent address, the stub, the echo and the silent server. Empty when all
    // stands, else the reason to skip.
    std::string MakeMachine() {
        const std::string sReason = PrepareSpace();
        if (!sReason.empty()) return sReason;
        if (!SetResolver(kStubAddress)) return "the namespace's resolv.conf cannot be written under /etc/netns";
        // The silent address: routed over loopback, where the packet filter drops what arrives
        // for it, so a connect's packets leave and nothing ever answers (no refusal, no error).
        const std::string p = m_space.Prefix();
        const std::string sRules = StateFolder() + "/nohost.nft";
        std::ofstream(sRules) << "table ip qfnohost {\n chain pre { type filter hook prerouting priority -300; ip daddr "
                              << kNoHostAddress << " drop; }\n}\n";
        if (std::system((p + "ip route add 10.203.0.0/24 dev lo >/dev/null 2>&1 && " + p + "nft -f " + sRules +
                         " >/dev/null 2>&1")
                            .c_str()) != 0) {
            return "the silent address cannot be set up in the namespace (no route or no nf_tables)";
        }
        m_Stub = StartInside(QUENFOLD_DNS_STUB_EXECUTABLE, {std::string("--listen=") + kStubAddress + ":53",
                                                             "--wild=127.0.0.1", "--slow-ms=5000", "--lifetime-s=900"});
        m_nEcho = FreePort();
        m_nSilent = FreePort();
        const std::string sEcho = StateFolder() + "/echo.py", sSilent = StateFolder() + "/silent.py";
        std::ofstream(sEcho) << kEcho;
        std::ofstream(sSilent) << kSilent;
        m_Echo = StartInside("/usr/bin/python3", {"-u", sEcho, std::to_string(m_nEcho)});
        m_Silent = StartInside("/usr/bin/python3", {"-u", sSilent, std::to_string(m_nSilent)});
        return std::string();
    }
    void StartAgent(const std::string& sForwards) {
        ASSERT_TRUE(WaitForText(m_Stub.sOutput, "dns-stub: ready", 30000)) << Output(m_Stub);
        ASSERT_TRUE(WaitForText(m_Echo.sOutput, "echo listening", 30000)) << Output(m_Echo);
        ASSERT_TRUE(WaitForText(m_Silent.sOutput, "silent listening", 30000)) << Output(m_Silent);
        m_nAdmin = FreePort();
        const std::string sProgram = StateFolder() + "/program.xml";
        std::ofstream(sProgram) << "<data>" << sForwards << "</data>";
        // The agent's clock runs at the speed of the wall's here: the connects' bounds of 4 s are
        // what keeps hundreds of them under way at once.
        m_Agent = Start(m_ip,
                        {"netns", "exec", m_space.Name(), QUENFOLD_EXECUTABLE, "--httpadmin=" + Url(m_nAdmin),
                         "--settings=" + StateFolder() + "/settings/", "--program=" + sProgram},
                        {"QUENFOLD_TIME_SPEED=256"});
        ASSERT_TRUE(WaitForText(m_Agent.sOutput, "Listening admin", 30000)) << Output(m_Agent);
    }
    std::string StubCounts() const {
        const std::string text = Output(m_Stub);
        const size_t n = text.rfind("dns-stub: queries");
        return n == std::string::npos ? std::string("(no count)") : text.substr(n, text.find('\n', n) - n);
    }

    SChild m_Stub, m_Echo, m_Silent, m_Agent;
    int32_t m_nEcho = 0, m_nSilent = 0, m_nAdmin = 0;
};

}  // namespace

// Each row: 2,000 connections at 200 a second to one ssl-out forward. A probe inside the namespace
// opens a new connection through the programmable forward to the echo's address every 250 ms (its
// first 1-KiB echo within 2 s) and sends 1 KiB round on a connection that forward carried before
// the flood (back within 1 s). Every flood connection is closed by the forward in the end. The name
// rows go through the agent's resolver; its threads may bound how fast their connects fail, not the
// other forward.
TEST_F(AgentSslOutFloodProcessTest, SslOutFloodsLeaveAnotherForwardsConnectsAndBytesAlone) {
    const std::string sReason = MakeMachine();
    if (!sReason.empty()) GTEST_SKIP() << sReason;
    struct SRow {
        const char* szWhat;
        std::string host;
        int32_t nPort;
        int32_t nListen;
    };
    std::vector<SRow> rows = {
        {"an address where no host answers", kNoHostAddress, 443, FreePort()},
        {"a server that accepts and never answers TLS", "127.0.0.1", m_nSilent, FreePort()},
        {"a name the resolver gets no answer for", "tls.never.test", m_nSilent, FreePort()},
        {"a name answered 5 s late", "tls.slow.test", m_nSilent, FreePort()},
    };
    const int32_t nProgrammable = FreePort();
    std::string sForwards = "<forward listen=\"" + std::to_string(nProgrammable) +
                            "\" listenBind=\"127.0.0.1\" programmable=\"true\"/>";
    for (const SRow& row : rows) {
        sForwards += "<forward listen=\"" + std::to_string(row.nListen) + "\" listenBind=\"127.0.0.1\" host=\"" +
                     row.host + "\" port=\"" + std::to_string(row.nPort) + "\" wrapper=\"ssl-out\"/>";
    }
    ASSERT_NO_FATAL_FAILURE(StartAgent(sForwards));

    // The connection the programmable forward carries through every flood.
    const std::string kiB = Payload(1024, 1);
    int nCarried = -1;
    ASSERT_TRUE(m_space.RunInside([&] {
        (void)WaitUntilTrue([&] {
            if (nCarried >= 0) ::close(nCarried);
            nCarried = ConnectLoopback(nProgrammable, 5000);
            if (nCarried < 0) return false;
            const std::string header = Header("127.0.0.1", m_nEcho);
            if (::send(nCarried, header.data(), header.size(), MSG_NOSIGNAL) != ssize_t(header.size())) return false;
            return RoundTrip(nCarried, kiB, 5000) >= 0;
        }, 30000);
    }));
    ASSERT_GE(nCarried, 0) << Output(m_Agent);
    ASSERT_GE(RoundTrip(nCarried, kiB, 5000), 0) << Output(m_Agent);

    const std::string sFlooder = StateFolder() + "/flood.py";
    std::ofstream(sFlooder) << kFlooder;
    std::vector<SProbeFigures> figures(rows.size());
    std::vector<std::string> floods(rows.size());
    for (size_t nRow = 0; nRow < rows.size(); ++nRow) {
        const SRow& row = rows[nRow];
        SProbeFigures& f = figures[nRow];
        std::atomic<bool> bStop{false};
        std::mutex lock;
        std::thread probe([&] {
            (void)m_space.RunInside([&] {
                for (int32_t nRound = 0; !bStop; ++nRound) {
                    const Clock::time_point tRound = Clock::now();
                    const std::string payload = Payload(1024, nRound);
                    int64_t nConnectMs = -1;
                    const int nNew = ConnectLoopback(nProgrammable, 10000);
                    if (nNew >= 0) {
                        const std::string header = Header("127.0.0.1", m_nEcho);
                        if (::send(nNew, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size()) &&
                            RoundTrip(nNew, payload, 10000) >= 0) {
                            nConnectMs = MsSince(tRound);
                        }
                        ::close(nNew);
                    }
                    const int64_t nTripMs = RoundTrip(nCarried, payload, 10000);
                    std::lock_guard<std::mutex> guard(lock);
                    ++f.nRounds;
                    f.nSlowestConnectMs = std::max(f.nSlowestConnectMs, nConnectMs < 0 ? MsSince(tRound) : nConnectMs);
                    f.nSlowestTripMs = std::max(f.nSlowestTripMs, nTripMs < 0 ? int64_t(10000) : nTripMs);
                    if (nConnectMs < 0 || nConnectMs > kNewConnectMs) {
                        f.faults.push_back("round " + std::to_string(nRound) + ": the new connection " +
                                           (nConnectMs < 0 ? std::string("failed") : std::to_string(nConnectMs) + " ms"));
                    }
                    if (nTripMs < 0 || nTripMs > kRoundTripMs) {
                        f.faults.push_back("round " + std::to_string(nRound) + ": the carried round trip " +
                                           (nTripMs < 0 ? std::string("failed") : std::to_string(nTripMs) + " ms"));
                    }
                    const int64_t nRest = 250 - MsSince(tRound);
                    if (nRest > 0) SleepMs(int32_t(nRest));
                }
            });
        });
        // 2,000 at 200 a second, each held up to 60 s: longer than any bound of the forward's.
        const SChild flood = StartInside("/usr/bin/python3", {"-u", sFlooder, std::to_string(row.nListen), "2000",
                                                              "200", "60"});
        (void)WaitUntilTrue([&] { return Output(flood).find("DONE") != std::string::npos; }, 150000);
        bStop = true;
        probe.join();
        const std::string text = Output(flood);
        const size_t nDone = text.find("DONE");
        floods[nRow] = nDone == std::string::npos ? "(no DONE) " + text : text.substr(nDone, text.find('\n', nDone) - nDone);
        std::cout << "[ ssl-out flood ] " << row.szWhat << ": " << floods[nRow]
                  << "; through the other forward: slowest new connect " << f.nSlowestConnectMs
                  << " ms, slowest 1-KiB round trip " << f.nSlowestTripMs << " ms (" << f.nRounds << " rounds)\n";
    }
    ::close(nCarried);
    std::cout << StubCounts() << "\n";

    for (size_t nRow = 0; nRow < rows.size(); ++nRow) {
        SCOPED_TRACE(rows[nRow].szWhat);
        const SProbeFigures& f = figures[nRow];
        ASSERT_NE(floods[nRow].rfind("DONE", 0), std::string::npos) << floods[nRow];
        // Every connection was made, and the forward closed each of them (none held to the end).
        EXPECT_NE(floods[nRow].find("failed=0 "), std::string::npos) << floods[nRow];
        EXPECT_NE(floods[nRow].find("kept-to-the-end=0 "), std::string::npos) << floods[nRow];
        EXPECT_GE(f.nRounds, 10);
        std::string sFaults;
        for (size_t i = 0; i < f.faults.size() && i < 20; ++i) sFaults += f.faults[i] + "\n";
        EXPECT_TRUE(f.faults.empty()) << f.faults.size() << " slow or failed probe rounds, the first ones:\n" << sFaults;
    }
    // The name rows really asked the stub.
    EXPECT_EQ(std::string::npos, StubCounts().find("never=0 ")) << StubCounts();
    EXPECT_EQ(std::string::npos, StubCounts().find("slow=0 ")) << StubCounts();
}

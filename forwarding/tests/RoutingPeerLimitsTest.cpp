// RoutingPeerLimitsTest.cpp: what a routing server that a peer named can make the node do. The
// routing client cache holds its clients to a peer-named server's terms (no redirect, answers of at
// most 64 KiB on the wire and as inflated, a deadline per query, no worker thread), holds at most
// its bound of clients and lets idle ones go by itself; the connection factory runs a bounded
// number of routed lookups. A client the program configures keeps the defaults.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/IXMLLog.h"
#include "forwarding/IOrlimRoutingClient.h"
#include "forwarding/OrlimRoutingClient.h"
#include "forwarding/OrlimRoutingClientMulti.h"
#include "forwarding/tests/NatFixture.h"
#include "kernel/Delegate.h"
#include "net/INatClientNatServers.h"
#include "net/IOrlimRoutingClientMulti.h"
#include "net/IRoutingRecord.h"
#include "net/ISocketStreamStatic.h"
#include "net/HostResolver.h"
#include "net/InetSocketBase.h"
#include "net/SocketStreamStatic.h"

namespace {

using httpserver::MakeText;
constexpr Time100ns kSecond = 10000000LL;

// A check answer naming one NAT server.
const std::string kGoodAnswer =
    "<answer><item result=\"ok\"><server uid=\"U\" deviceuid=\"D\" gid=\"g\" url=\"127.0.0.1:9\" time64=\"5\"/></item></answer>";

std::string HttpAnswer(const std::string& statusAndHeaders, const std::string& body) {
    return "HTTP/1.1 " + statusAndHeaders + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string Gzip(const std::string& data) {
    z_stream z{};
    std::string out(data.size() / 500 + 4096, '\0');
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int nResult = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return nResult == Z_STREAM_END ? out : std::string();
}

// A TCP server on 127.0.0.1 that reads each request (head and Content-Length body) and answers it
// with fixed bytes, or, in drip mode, with those bytes one per nDripMs; counts the requests. With
// bCloseUnanswered it closes each connection after the request, answering nothing.
class CCannedServer {
public:
    explicit CCannedServer(std::string answer, int32_t nDripMs = 0, bool bCloseUnanswered = false)
        : m_Answer(std::move(answer)), m_nDripMs(nDripMs), m_bCloseUnanswered(bCloseUnanswered) {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (::bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(m_nListen, 512) == 0 &&
            ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &nLength) == 0) {
            m_nPort = ntohs(address.sin_port);
        }
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CCannedServer() { Stop(); }
    // Stops accepting and closes every connection it holds.
    void Stop() {
        m_bStop = true;
        if (m_Thread.joinable()) m_Thread.join();
        for (std::thread& t : m_Workers) t.join();
        m_Workers.clear();
        if (m_nListen >= 0) ::close(m_nListen);
        m_nListen = -1;
    }
    int32_t Port() const { return m_nPort; }
    int32_t Requests() const { return m_nRequests; }
    int32_t Accepted() const { return m_nAccepted; }
    std::u16string Address() const { return u"#127.0.0.1:" + nat::Decimal(m_nPort); }

private:
    void Serve() {
        while (!m_bStop) {
            pollfd fd{m_nListen, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0) continue;
            const int nSocket = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (nSocket < 0) continue;
            ++m_nAccepted;
            m_Workers.emplace_back([this, nSocket] { Answer(nSocket); });
        }
    }
    // Reads until the peer closes, the test stops, or a whole request came; true for the latter.
    bool ReadRequest(int nSocket, std::string& rBuffer) {
        for (;;) {
            const size_t nHead = rBuffer.find("\r\n\r\n");
            if (nHead != std::string::npos) {
                size_t nBody = 0;
                const size_t nAt = rBuffer.find("Content-Length: ");
                if (nAt != std::string::npos && nAt < nHead) nBody = size_t(std::atol(rBuffer.c_str() + nAt + 16));
                if (rBuffer.size() >= nHead + 4 + nBody) {
                    rBuffer.erase(0, nHead + 4 + nBody);
                    return true;
                }
            }
            pollfd fd{nSocket, POLLIN, 0};
            if (m_bStop) return false;
            if (::poll(&fd, 1, 50) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(nSocket, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            rBuffer.append(chunk, size_t(n));
        }
    }
    void Answer(int nSocket) {
        std::string buffer;
        while (ReadRequest(nSocket, buffer)) {
            ++m_nRequests;
            if (m_bCloseUnanswered) {
                ::close(nSocket);
                return;
            }
            if (m_nDripMs <= 0) {
                (void)::send(nSocket, m_Answer.data(), m_Answer.size(), MSG_NOSIGNAL);
                break;  // "Connection: close"
            }
            for (size_t i = 0; i < m_Answer.size() && !m_bStop; ++i) {
                if (::send(nSocket, m_Answer.data() + i, 1, MSG_NOSIGNAL) != 1) break;
                for (int32_t nSlept = 0; nSlept < m_nDripMs && !m_bStop; nSlept += 10) ::usleep(10000);
            }
            break;
        }
        // Held open (never answering when so scripted) until the peer or the test ends it.
        while (!m_bStop) {
            pollfd fd{nSocket, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) {
                char chunk[4096];
                if (::recv(nSocket, chunk, sizeof chunk, 0) <= 0) break;
            }
        }
        ::close(nSocket);
    }

    std::string m_Answer;
    int32_t m_nDripMs;
    bool m_bCloseUnanswered;
    int m_nListen = -1;
    int32_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int32_t> m_nRequests{0};
    std::atomic<int32_t> m_nAccepted{0};
    std::thread m_Thread;
    std::vector<std::thread> m_Workers;  // joined by Stop (only the accept thread adds to it)
};

// A TCP port on 127.0.0.1 where nothing listens (taken and let go).
int32_t ClosedPort() {
    const int n = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    int32_t nPort = 0;
    if (::bind(n, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(n, reinterpret_cast<sockaddr*>(&address), &nLength) == 0) {
        nPort = ntohs(address.sin_port);
    }
    ::close(n);
    return nPort;
}

// The threads of this process named sName.
int32_t ThreadsNamed(const std::string& sName) {
    int32_t n = 0;
    DIR* pDir = ::opendir("/proc/self/task");
    while (dirent* pEntry = pDir ? ::readdir(pDir) : nullptr) {
        if (pEntry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + pEntry->d_name + "/comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == sName ? 1 : 0;
    }
    if (pDir) ::closedir(pDir);
    return n;
}

// The number of times sWhat occurs in sText.
size_t Occurrences(const std::string& sText, const std::string& sWhat) {
    size_t n = 0;
    for (size_t i = sText.find(sWhat); i != std::string::npos; i = sText.find(sWhat, i + sWhat.size())) ++n;
    return n;
}

size_t RecordCount(INatClientNatServers* pServers) {
    size_t n = 0;
    TRef<IEnumerator> pItems;
    if (pServers) pServers->GetServers(pItems.Receive());
    while (pItems && pItems->MoveNext()) ++n;
    return n;
}

class RoutingPeerLimitsTest : public NatTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pCache));
        m_pImpl = dynamic_cast<COrlimRoutingClientMulti*>(m_pCache.Get());
        ASSERT_NE(nullptr, m_pImpl);
        // The process's event log, enabled as the agent enables it at start.
        ASSERT_TRUE(CreateInstanceById(m_pLog));
        ASSERT_EQ(XRES_OK, m_pLog->SetEnabled(true));
    }
    // The event log's events as "/log" shows them (in UTF-8 here).
    std::string EventLog() {
        TRef<IOrlimXMLTag> pEvents;
        (void)m_pLog->GetEvents(pEvents.Receive(), false, 100000);
        TRef<IOrlimDataBuffer> pBytes = pEvents ? nat::Save(pEvents.Get(), 65001) : nullptr;
        return pBytes ? std::string(reinterpret_cast<const char*>(pBytes->GetDataConst()), size_t(pBytes->GetSize()))
                      : std::string();
    }
    // The NAT servers the cache's client for the server string finds for a device.
    size_t Ask(const std::u16string& server) {
        TRef<INatClientNatServers> p;
        m_pCache->GetNatClientNatServersM(p.Receive(), MakeText(u"DEV").Get(), MakeText(server).Get(),
                                          MakeText(u"portforward").Get());
        EXPECT_TRUE(p) << nat::Utf8(server);
        return RecordCount(p.Get());
    }

    TRef<IOrlimRoutingClientMulti> m_pCache;
    COrlimRoutingClientMulti* m_pImpl = nullptr;
    TRef<IXMLLog> m_pLog;
};

// The bodies of the answers a peer-named routing server has refused for their form.
struct SRefusedForms {
    std::string sLargeXml;  // well-formed, past 64 KiB
    std::string sGzip;      // inflates to 8 MiB of well-formed XML from about 10 KB
    SRefusedForms() {
        sLargeXml = "<answer>";
        while (sLargeXml.size() < 70000) sLargeXml += "<item result=\"none\"/>";
        sLargeXml += "</answer>";
        sGzip = Gzip("<answer>" + std::string(8 << 20, ' ') + "</answer>");
    }
};

std::string ChunkedAnswer(const std::string& statusAndHeaders, const std::string& body) {
    char szChunk[16];
    std::snprintf(szChunk, sizeof szChunk, "%zx", body.size());
    return "HTTP/1.1 " + statusAndHeaders + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           std::string(szChunk) + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST_F(RoutingPeerLimitsTest, APeerNamedServerGetsNoRedirectAndNoLargeAnswer) {
    CCannedServer recorder(HttpAnswer("200 OK", kGoodAnswer));
    const std::string sElsewhere = "http://127.0.0.1:" + std::to_string(recorder.Port()) + "/check";
    std::string sLargeXml = "<answer>";
    while (sLargeXml.size() < 70000) sLargeXml += "<item result=\"none\"/>";
    sLargeXml += "</answer>";
    char szChunk[16];
    std::snprintf(szChunk, sizeof szChunk, "%zx", kGoodAnswer.size());
    const std::string sChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                 std::string(szChunk) + "\r\n" + kGoodAnswer + "\r\n0\r\n\r\n";
    // An answer that inflates to 8 MiB of well-formed XML from about 10 KB on the wire.
    std::string sInflating = "<answer>" + std::string(8 << 20, ' ') + "</answer>";
    const std::string sGzip = Gzip(sInflating);
    ASSERT_FALSE(sGzip.empty());
    ASSERT_LT(sGzip.size(), size_t(64 << 10));
    struct SCase {
        const char* szWhat;
        std::string answer;
        size_t nRecords;
    };
    const SCase cases[] = {
        {"a redirect to another service", "HTTP/1.1 302 Found\r\nLocation: " + sElsewhere + "\r\nContent-Length: 0\r\n\r\n", 0},
        {"a redirect to the same server", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /check\r\nContent-Length: 0\r\n\r\n", 0},
        // The client follows a Location on any status: a 200 that names one is a redirect too.
        {"a 200 with a Location", HttpAnswer("200 OK\r\nLocation: " + sElsewhere, kGoodAnswer), 0},
        {"a body past 64 KiB", HttpAnswer("200 OK", sLargeXml), 0},
        {"a gzip body past 64 KiB as inflated", HttpAnswer("200 OK\r\nContent-Encoding: gzip", sGzip), 0},
        // A body of unknown length is refused under a size limit before a byte of it is read.
        {"a chunked body", sChunked, 0},
        {"a plain answer", HttpAnswer("200 OK", kGoodAnswer), 1},
        {"a gzip answer", HttpAnswer("200 OK\r\nContent-Encoding: gzip", Gzip(kGoodAnswer)), 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CCannedServer server(c.answer);
        EXPECT_EQ(c.nRecords, Ask(server.Address()));
        EXPECT_GE(server.Requests(), 1);
    }
    EXPECT_EQ(0, recorder.Requests());
    EXPECT_EQ(0, ThreadsNamed("RoutingClient"));
}

// Each answer refused for its form says why, once, in the event log and on the console, and is
// final: every lookup asks the server once (a refused answer is no reason to ask again).
TEST_F(RoutingPeerLimitsTest, AnAnswerRefusedForItsFormIsToldOnceAndNotAskedAgain) {
    const SRefusedForms forms;
    ASSERT_FALSE(forms.sGzip.empty());
    struct SCase {
        const char* szWhat;
        std::string answer;
        std::string sWhy;  // what the line says after the server's URL
    };
    const SCase cases[] = {
        {"a chunked answer", ChunkedAnswer("200 OK", kGoodAnswer), "answered in chunks, without a length: the answer is refused"},
        // The body would run to the end of the connection, which the server keeps open.
        {"an answer without a length", "HTTP/1.1 200 OK\r\n\r\n" + kGoodAnswer,
         "answered without a length: the answer is refused"},
        {"a body past 64 KiB", HttpAnswer("200 OK", forms.sLargeXml),
         "answered " + std::to_string(forms.sLargeXml.size()) + " bytes, over the limit of 65536: the answer is refused"},
        {"a gzip body past 64 KiB as inflated", HttpAnswer("200 OK\r\nContent-Encoding: gzip", forms.sGzip),
         "answered a gzip body over the limit of 65536 bytes as inflated: the answer is refused"},
        {"a redirect", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/check\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "answered 302 with a redirect, which is not followed: the answer is refused"},
        // Whatever its body, a redirect is refused for naming another place.
        {"a chunked redirect", ChunkedAnswer("307 Temporary Redirect\r\nLocation: /check", kGoodAnswer),
         "answered 307 with a redirect, which is not followed: the answer is refused"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CCannedServer server(c.answer);
        const std::u16string url = u"http://127.0.0.1:" + nat::Decimal(server.Port());
        const std::string sLine = "Routing: " + nat::Utf8(url) + "/check " + c.sWhy;
        testing::internal::CaptureStdout();
        for (int nLookup = 0; nLookup < 3; ++nLookup) EXPECT_EQ(0u, Ask(server.Address()));
        const std::string sConsole = testing::internal::GetCapturedStdout();
        EXPECT_EQ(3, server.Requests());
        const std::string sLog = EventLog();
        EXPECT_EQ(1u, Occurrences(sLog, sLine)) << sLog;
        EXPECT_EQ(1u, Occurrences(sLog, "Routing: " + nat::Utf8(url))) << sLog;
        EXPECT_EQ(1u, Occurrences(sConsole, sLine + "\n")) << sConsole;
    }
}

// A server that keeps refusing is told again once its burst is over, with the count of refusals
// left untold meanwhile, also when its client went idle in between.
TEST_F(RoutingPeerLimitsTest, ARefusingServerIsToldAgainAfterItsBurstWithTheCount) {
    CCannedServer server(ChunkedAnswer("200 OK", kGoodAnswer));
    const std::string sLine = "Routing: http://127.0.0.1:" + std::to_string(server.Port()) +
                              "/check answered in chunks, without a length: the answer is refused";
    for (int nLookup = 0; nLookup < 3; ++nLookup) EXPECT_EQ(0u, Ask(server.Address()));
    EXPECT_EQ(1u, Occurrences(EventLog(), sLine));
    m_Kernel.Advance(61 * kSecond);
    EXPECT_EQ(0u, Ask(server.Address()));
    EXPECT_EQ(0u, Ask(server.Address()));
    const std::string sLog = EventLog();
    EXPECT_EQ(2u, Occurrences(sLog, sLine)) << sLog;
    EXPECT_EQ(1u, Occurrences(sLog, sLine + " (2 more since this was last logged)")) << sLog;
    EXPECT_EQ(5, server.Requests());
}

// A server that closes the connection without an answer did not answer: it is asked again, up to
// three times a lookup, and no refusal is told.
TEST_F(RoutingPeerLimitsTest, AServerThatDoesNotAnswerIsAskedThreeTimes) {
    CCannedServer server(std::string(), 0, true);
    EXPECT_EQ(0u, Ask(server.Address()));
    EXPECT_EQ(3, server.Requests());
    EXPECT_EQ(0u, Occurrences(EventLog(), "Routing: "));
}

// One burst per server and cause, within a bound: a server's other cause is told apart, and a new
// entry past the bound takes the place of the one whose line is oldest (so that server is told
// again).
TEST_F(RoutingPeerLimitsTest, TheRefusalLogKeepsABurstPerServerAndCauseWithinItsBound) {
    constexpr size_t nMax = CRoutingRefusalLog::kMaxEntries;
    CRoutingRefusalLog log;
    auto line = [](size_t i, const char* szCause) {
        return "Routing: http://127.0.0.1:" + std::to_string(10000 + i) + " " + szCause;
    };
    auto note = [&](size_t i, ERoutingRefusal eCause, const char* szCause) {
        m_Kernel.Advance(1000);  // each a little later than the one before
        log.Note(u"http://127.0.0.1:" + nat::Decimal(int64_t(10000 + i)), eCause, httpserver::Widen(line(i, szCause)));
    };
    testing::internal::CaptureStdout();
    note(0, ERoutingRefusal_Chunked, "chunked");
    note(0, ERoutingRefusal_Redirect, "redirect");
    for (size_t i = 1; i + 2 <= nMax; ++i) note(i, ERoutingRefusal_TooLarge, "large");  // now full
    note(0, ERoutingRefusal_Chunked, "chunked");  // within its burst: untold
    note(nMax, ERoutingRefusal_TooLarge, "large");  // takes the place of server 0's chunked entry
    note(0, ERoutingRefusal_Chunked, "chunked");  // a new burst, in place of its redirect entry
    note(1, ERoutingRefusal_TooLarge, "large");  // within its burst: untold
    const std::string sConsole = testing::internal::GetCapturedStdout();
    const std::string sLog = EventLog();
    EXPECT_EQ(2u, Occurrences(sLog, line(0, "chunked") + "<"));
    EXPECT_EQ(1u, Occurrences(sLog, line(0, "redirect") + "<"));
    EXPECT_EQ(1u, Occurrences(sLog, line(1, "large") + "<"));
    EXPECT_EQ(1u, Occurrences(sLog, line(nMax, "large") + "<"));
    EXPECT_EQ(2u, Occurrences(sConsole, line(0, "chunked") + "\n"));
    EXPECT_EQ(nMax + 2, Occurrences(sConsole, "Routing: "));
}

// The program's own routing servers keep the defaults: a redirect is followed.
TEST_F(RoutingPeerLimitsTest, AProgramConfiguredClientFollowsRedirects) {
    CCannedServer target(HttpAnswer("200 OK", kGoodAnswer));
    CCannedServer redirecting("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target.Port()) +
                              "/check\r\nContent-Length: 0\r\n\r\n");
    TRef<IOrlimRoutingClient> pClient;
    ASSERT_TRUE(CreateInstanceById(pClient));
    ASSERT_EQ(XRES_OK, pClient->SetRoutingServer(MakeText(redirecting.Address()).Get()));
    TRef<INatClientNatServers> p;
    pClient->GetNatClientNatServers(p.Receive(), MakeText(u"DEV").Get(), MakeText(u"portforward").Get());
    EXPECT_EQ(1u, RecordCount(p.Get()));
    EXPECT_EQ(1, target.Requests());
}

// A server that answers a byte at a time holds a query for its deadline, not for as long as it
// likes; the next query to it starts afresh.
TEST_F(RoutingPeerLimitsTest, ASlowServerIsGivenUpAtTheDeadline) {
    CCannedServer dripping(HttpAnswer("200 OK", kGoodAnswer), 200);
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, Ask(dripping.Address()));
    const auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    EXPECT_GE(nMs, SRoutingPeerLimits::kQueryMs - 500);
    EXPECT_LT(nMs, SRoutingPeerLimits::kQueryMs + 5000);
    CCannedServer good(HttpAnswer("200 OK", kGoodAnswer));
    EXPECT_EQ(1u, Ask(good.Address()));
}

TEST_F(RoutingPeerLimitsTest, TheCacheHoldsItsBoundTheLeastRecentlyUsedGoingFirst) {
    const int32_t nPort = ClosedPort();
    ASSERT_GT(nPort, 0);
    auto server = [nPort](size_t i) {
        return u"#127.66." + nat::Decimal(int64_t(i / 250)) + u"." + nat::Decimal(int64_t(1 + i % 250)) + u":" +
               nat::Decimal(nPort);
    };
    const size_t nTotal = COrlimRoutingClientMulti::kMaxEntries + 20;
    for (size_t i = 0; i < nTotal; ++i) {
        EXPECT_EQ(0u, Ask(server(i)));
        if (i == 30) {
            EXPECT_EQ(0u, Ask(server(0)));  // used again: no longer the oldest
        }
    }
    EXPECT_EQ(int32_t(COrlimRoutingClientMulti::kMaxEntries), m_pImpl->EntryCount());
    EXPECT_TRUE(m_pImpl->HasEntry(server(0)));
    EXPECT_FALSE(m_pImpl->HasEntry(server(1)));
    EXPECT_TRUE(m_pImpl->HasEntry(server(nTotal - 1)));
    // Every one of them failed, and none started a worker to probe it.
    EXPECT_EQ(0, ThreadsNamed("RoutingClient"));
}

TEST_F(RoutingPeerLimitsTest, AnIdleClientGoesWithoutAnotherCall) {
    CCannedServer server(HttpAnswer("200 OK", kGoodAnswer));
    EXPECT_EQ(1u, Ask(server.Address()));
    EXPECT_EQ(1, m_pImpl->EntryCount());
    m_Kernel.Advance(COrlimRoutingClientMulti::kIdleLife / 2);
    EXPECT_EQ(1u, Ask(server.Address()));  // used again: its life starts over
    m_Kernel.Advance(COrlimRoutingClientMulti::kIdleLife / 2 + kSecond);
    EXPECT_EQ(1, m_pImpl->EntryCount());
    m_Kernel.Advance(COrlimRoutingClientMulti::kIdleLife / 2);
    EXPECT_TRUE(WaitUntil([&] { return m_pImpl->EntryCount() == 0; }, std::chrono::seconds(20)));
}

}  // namespace

namespace {

// Names a routing answer gives, resolved as the test says: "loop-..." is 127.0.0.1 at once,
// "nx-..." does not resolve (at once), "lateN-..." is 127.0.0.1 after N seconds, and "never-..." is
// never answered (its thread waits until the test ends, at most 30 s).
struct SRoutedNames {
    static inline std::mutex lock;
    static inline std::condition_variable ended;
    static inline bool bEnded = false;
    static inline std::atomic<int32_t> nAsked{0};

    static uint32_t Resolve(const char* szHost) noexcept {
        ++nAsked;
        if (std::strncmp(szHost, "loop-", 5) == 0) return htonl(INADDR_LOOPBACK);
        if (std::strncmp(szHost, "nx-", 3) == 0) return 0;
        int32_t nLateSeconds = 30;
        if (std::strncmp(szHost, "late", 4) == 0) nLateSeconds = std::atoi(szHost + 4);
        std::unique_lock<std::mutex> guard(lock);
        const bool bEndedNow = ended.wait_for(guard, std::chrono::seconds(nLateSeconds), [] { return bEnded; });
        return std::strncmp(szHost, "late", 4) == 0 && !bEndedNow ? htonl(INADDR_LOOPBACK) : 0;
    }
};

class CRoutedNamesScope {
public:
    CRoutedNamesScope() {
        SRoutedNames::bEnded = false;
        SRoutedNames::nAsked = 0;
        m_pfnBefore = ReplaceDefaultHostResolver(&SRoutedNames::Resolve);
    }
    ~CRoutedNamesScope() {
        {
            std::lock_guard<std::mutex> guard(SRoutedNames::lock);
            SRoutedNames::bEnded = true;
        }
        SRoutedNames::ended.notify_all();
        // The resolver's threads let go of what they hold before the test's kernel goes.
        (void)CHostResolver::Instance().WaitUntilIdle(60000);
        (void)ReplaceDefaultHostResolver(m_pfnBefore);
    }

private:
    HostResolveFn m_pfnBefore = nullptr;
};

// A check answer naming each url of the list as a NAT server.
std::string AnswerNaming(const std::vector<std::string>& urls) {
    std::string answer = "<answer><item result=\"ok\">";
    for (const std::string& url : urls) answer += "<server uid=\"U\" deviceuid=\"D\" gid=\"g\" url=\"" + url + "\" time64=\"5\"/>";
    return answer + "</item></answer>";
}

// The outcome of one routed connect, told by its completion.
struct SRoutedOutcome {
    std::mutex m;
    std::condition_variable done;
    bool bDone = false;
    int32_t nResult = 0;
    std::chrono::steady_clock::time_point tEnd;
};

// Starts a routed connect to host through the routing server on nPort; the outcome is told to
// pOutcome (a connected socket is closed at once).
TRef<IAsyncOperation> ConnectRouted(ISocketStreamStatic* pFactory, const std::u16string& host, int32_t nPort,
                                    const std::shared_ptr<SRoutedOutcome>& pOutcome) {
    auto pDone = MakeDelegate<TRef<IObject>(IObject*)>(
        "test", nullptr, [pOutcome](CObjectFunctionDelegate& self, IObject* pSocket) -> TRef<IObject> {
            if (TRef<IInetSocket> p = QueryRef<IInetSocket>(pSocket)) (void)p->Close();
            self.m_pArgument.Reset();
            std::lock_guard<std::mutex> lock(pOutcome->m);
            pOutcome->nResult = self.m_nValue;
            pOutcome->tEnd = std::chrono::steady_clock::now();
            pOutcome->bDone = true;
            pOutcome->done.notify_all();
            return nullptr;
        });
    TRef<IAsyncOperation> pHandle;
    pFactory->AsyncConnectSocket(pHandle.Receive(), pDone->AsDelegate(), host.c_str(), nPort, 60000, u"http", nullptr);
    return pHandle;
}

bool WaitRouted(const std::shared_ptr<SRoutedOutcome>& pOutcome, std::chrono::milliseconds tLimit) {
    std::unique_lock<std::mutex> lock(pOutcome->m);
    return pOutcome->done.wait_for(lock, tLimit, [&] { return pOutcome->bDone; });
}

// The routed connects started through one routing server, and their outcomes.
struct SRoutedBatch {
    std::vector<std::shared_ptr<SRoutedOutcome>> outcomes;
    std::vector<TRef<IAsyncOperation>> handles;

    void Start(ISocketStreamStatic* pFactory, int32_t nRoutingPort, size_t nCount, const std::u16string& sTag) {
        for (size_t i = 0; i < nCount; ++i) {
            outcomes.push_back(std::make_shared<SRoutedOutcome>());
            handles.push_back(ConnectRouted(pFactory, u"DEV" + sTag + nat::Decimal(int64_t(i)) + u":80^#127.0.0.1",
                                            nRoutingPort, outcomes.back()));
        }
    }
    // The outcomes told so far with nResult, or with any result when nResult is 1.
    size_t Told(int32_t nResult = 1) {
        size_t n = 0;
        for (const auto& pOutcome : outcomes) {
            std::lock_guard<std::mutex> lock(pOutcome->m);
            n += pOutcome->bDone && (nResult == 1 || pOutcome->nResult == nResult) ? 1 : 0;
        }
        return n;
    }
};

// A routed connect through the routing server on nPort connects within a few seconds.
void ExpectConnectedAtOnce(ISocketStreamStatic* pFactory, int32_t nPort, const char* szWhenNot) {
    auto pOutcome = std::make_shared<SRoutedOutcome>();
    const auto tStart = std::chrono::steady_clock::now();
    TRef<IAsyncOperation> pHandle = ConnectRouted(pFactory, u"D:80^#127.0.0.1", nPort, pOutcome);
    ASSERT_TRUE(WaitRouted(pOutcome, std::chrono::seconds(8))) << szWhenNot;
    EXPECT_GE(pOutcome->nResult, 0);
    EXPECT_LT(pOutcome->tEnd - tStart, std::chrono::seconds(5));
}

std::u16string RoutingServer(int32_t nPort) { return u"#127.0.0.1:" + nat::Decimal(nPort); }

}  // namespace

// A routing server that never answers holds at most its share of the routing queries (each
// blocks an executor thread); its other lookups wait for a turn holding none, up to its cap, and
// beyond that they are refused at once, with one line in the event log for the burst. Meanwhile a
// routed connect through another routing server runs at once.
TEST_F(RoutingPeerLimitsTest, ASilentRoutingServerHoldsItsShareOfTheQueriesAndIsRefusedPastItsCap) {
    auto pSilent = std::make_unique<CCannedServer>(std::string(), 1000000);
    CCannedServer device(std::string(), 1000000);  // accepts and holds the connection
    CCannedServer healthyRouter(HttpAnswer("200 OK", AnswerNaming({"127.0.0.1:" + std::to_string(device.Port())})));
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    CSocketStreamStatic* pImpl = CSocketStreamStatic::From(pFactory.Get());

    SRoutedBatch silent;
    silent.Start(pFactory.Get(), pSilent->Port(), CSocketStreamStatic::kMaxRoutedLookupsPerServer + 10, u"S");
    // Past the cap, refused before AsyncConnectSocket returned.
    EXPECT_EQ(10u, silent.Told(XRES_QUEUEFULL));
    EXPECT_EQ(10u, silent.Told());
    EXPECT_EQ(CSocketStreamStatic::kMaxRoutedLookupsPerServer, pImpl->RoutedLookupsThrough(RoutingServer(pSilent->Port())));
    ASSERT_TRUE(WaitUntil([&] { return pSilent->Requests() == CSocketStreamStatic::kMaxRoutedQueriesPerServer; }));
    EXPECT_EQ(CSocketStreamStatic::kMaxRoutedQueriesPerServer, pImpl->RoutedLookupsRunning());
    EXPECT_EQ(CSocketStreamStatic::kMaxRoutedLookupsPerServer - size_t(CSocketStreamStatic::kMaxRoutedQueriesPerServer),
              pImpl->RoutedLookupsWaiting());
    const std::string sLog = EventLog();
    EXPECT_EQ(1u, Occurrences(sLog, "routed lookups through #127.0.0.1:" + std::to_string(pSilent->Port()) +
                                        " are in progress"))
        << sLog;

    // Another routing server's lookup takes a free turn at once and connects.
    ExpectConnectedAtOnce(pFactory.Get(), healthyRouter.Port(), "the healthy routed connect waited for the silent server");
    // The silent server still has only its share.
    EXPECT_EQ(CSocketStreamStatic::kMaxRoutedQueriesPerServer, pSilent->Requests());

    // The server goes: the running queries fail, and the lookups that waited past their deadline
    // fail as their turns come, without asking.
    pSilent.reset();
    EXPECT_TRUE(WaitUntil([&] { return pImpl->RoutedLookupsInProgress() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(0, pImpl->RoutedLookupsRunning());
    EXPECT_EQ(0u, pImpl->RoutedLookupsWaiting());
    EXPECT_TRUE(WaitUntil([&] { return silent.Told() == silent.outcomes.size(); }, std::chrono::seconds(10)));
    EXPECT_EQ(silent.outcomes.size() - 10, silent.Told(XRES_TIMEOUT) + silent.Told(XRES_FAIL));
}

// Lookups whose routing answers name servers nobody resolves wait for those names holding no turn
// and no thread: many more of them than there are turns are in progress at once, while a routed
// connect through a healthy routing server completes at once. Each ends by its deadline.
TEST_F(RoutingPeerLimitsTest, LookupsWaitingForNamesHoldNoTurnAndHealthyLookupsRunAtOnce) {
    CRoutedNamesScope names;
    std::vector<std::string> never;
    for (int i = 0; i < 6; ++i) never.push_back("never-" + std::to_string(i) + ".test:9");
    CCannedServer slowRouter(HttpAnswer("200 OK", AnswerNaming(never)));
    CCannedServer device(std::string(), 1000000);
    CCannedServer healthyRouter(HttpAnswer("200 OK", AnswerNaming({"127.0.0.1:" + std::to_string(device.Port())})));
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    CSocketStreamStatic* pImpl = CSocketStreamStatic::From(pFactory.Get());

    const size_t nSlow = size_t(CSocketStreamStatic::kMaxRoutedQueries) * 3;
    const auto tStart = std::chrono::steady_clock::now();
    SRoutedBatch slow;
    slow.Start(pFactory.Get(), slowRouter.Port(), nSlow, u"N");
    // Every routing query was answered; the lookups now wait for names, and hold no turn.
    ASSERT_TRUE(WaitUntil([&] { return slowRouter.Requests() == int32_t(nSlow) && pImpl->RoutedLookupsRunning() == 0; }))
        << slowRouter.Requests() << " queries answered, " << pImpl->RoutedLookupsRunning() << " running";
    EXPECT_EQ(nSlow, pImpl->RoutedLookupsInProgress());
    EXPECT_EQ(0u, pImpl->RoutedLookupsWaiting());
    EXPECT_EQ(0u, slow.Told());

    ExpectConnectedAtOnce(pFactory.Get(), healthyRouter.Port(), "the healthy routed connect waited for the names");

    // Each slow lookup ends by its deadline (plus a margin that tells a hang from a busy machine).
    ASSERT_TRUE(WaitUntil([&] { return slow.Told() == nSlow; },
                          std::chrono::milliseconds(CSocketStreamStatic::kRoutedLookupMs + 20000)));
    // No server of their answers could be used: that, not a silent target, is what they say.
    EXPECT_EQ(nSlow, slow.Told(XRES_NOROUTEDSERVER));
    for (const auto& pOutcome : slow.outcomes) {
        EXPECT_GE(pOutcome->tEnd - tStart, std::chrono::milliseconds(CSocketStreamStatic::kRoutedLookupMs - 500));
        EXPECT_LT(pOutcome->tEnd - tStart, std::chrono::milliseconds(CSocketStreamStatic::kRoutedLookupMs + 8000));
    }
    EXPECT_TRUE(WaitUntil([&] { return pImpl->RoutedLookupsInProgress() == 0; }));
}

// The lookups in progress in all are bounded by memory: with every routing server at its cap and
// the total reached, a lookup through yet another routing server is refused at once, and the
// event log says so once for the burst.
TEST_F(RoutingPeerLimitsTest, RoutedLookupsPastTheTotalBoundAreRefusedAndLogged) {
    constexpr size_t nServers =
        (CSocketStreamStatic::kMaxRoutedLookups + CSocketStreamStatic::kMaxRoutedLookupsPerServer - 1) /
        CSocketStreamStatic::kMaxRoutedLookupsPerServer;
    std::vector<std::unique_ptr<CCannedServer>> silent;
    for (size_t i = 0; i < nServers; ++i) silent.push_back(std::make_unique<CCannedServer>(std::string(), 1000000));
    CCannedServer other(std::string(), 1000000);
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    CSocketStreamStatic* pImpl = CSocketStreamStatic::From(pFactory.Get());

    std::vector<SRoutedBatch> batches(nServers);
    size_t nLeft = CSocketStreamStatic::kMaxRoutedLookups;
    const auto tFill = std::chrono::steady_clock::now();
    for (size_t i = 0; i < nServers; ++i) {
        const size_t n = std::min(nLeft, CSocketStreamStatic::kMaxRoutedLookupsPerServer);
        batches[i].Start(pFactory.Get(), silent[i]->Port(), n, nat::Decimal(int64_t(i)) + u"-");
        nLeft -= n;
    }
    const auto nFillMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tFill).count();
    std::cout << CSocketStreamStatic::kMaxRoutedLookups << " routed lookups started in " << nFillMs << " ms\n";
    // The first queries end at their deadline, and then the lookups that waited past theirs: the
    // bound is only full until then.
    if (nFillMs > SRoutingPeerLimits::kQueryMs - 2000) {
        GTEST_SKIP() << "starting the lookups took " << nFillMs << " ms, too long to see the bound full";
    }
    EXPECT_EQ(CSocketStreamStatic::kMaxRoutedLookups, pImpl->RoutedLookupsInProgress());
    SRoutedBatch beyond;
    beyond.Start(pFactory.Get(), other.Port(), 3, u"X");
    EXPECT_EQ(3u, beyond.Told(XRES_QUEUEFULL));
    EXPECT_EQ(0, other.Requests());
    EXPECT_LE(pImpl->RoutedLookupsRunning(), CSocketStreamStatic::kMaxRoutedQueries);
    const std::string sLog = EventLog();
    EXPECT_EQ(1u, Occurrences(sLog, std::to_string(CSocketStreamStatic::kMaxRoutedLookups) +
                                        " routed lookups are in progress: the lookup of DEVX0 through #127.0.0.1:" +
                                        std::to_string(other.Port()) + " is refused"))
        << sLog;
    EXPECT_EQ(1u, Occurrences(sLog, "routed lookups are in progress")) << sLog;

    silent.clear();
    EXPECT_TRUE(WaitUntil([&] { return pImpl->RoutedLookupsInProgress() == 0; }, std::chrono::seconds(90)));
    EXPECT_EQ(0u, pImpl->RoutedLookupsWaiting());
}

// A routing answer whose servers are names nobody answers: the lookup, its query and those names
// together, ends by its deadline and fails, asking at most a few of them; meanwhile another routed
// connect through a healthy routing server, whose answer names a server that resolves, connects.
TEST_F(RoutingPeerLimitsTest, ARoutedLookupEndsByItsDeadlineWhenTheNamesOfItsAnswerNeverResolve) {
    CRoutedNamesScope names;
    std::vector<std::string> never;
    for (int i = 0; i < 6; ++i) never.push_back("never-" + std::to_string(i) + ".test:9");
    CCannedServer slowRouter(HttpAnswer("200 OK", AnswerNaming(never)));
    CCannedServer device(std::string(), 1000000);  // accepts and holds the connection
    CCannedServer healthyRouter(HttpAnswer("200 OK", AnswerNaming({"loop-device.test:" + std::to_string(device.Port())})));
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));

    const auto tStart = std::chrono::steady_clock::now();
    auto pSlow = std::make_shared<SRoutedOutcome>();
    TRef<IAsyncOperation> pSlowHandle = ConnectRouted(pFactory.Get(), u"D:80^#127.0.0.1", slowRouter.Port(), pSlow);
    auto pHealthy = std::make_shared<SRoutedOutcome>();
    TRef<IAsyncOperation> pHealthyHandle = ConnectRouted(pFactory.Get(), u"D:80^#127.0.0.1", healthyRouter.Port(), pHealthy);

    ASSERT_TRUE(WaitRouted(pHealthy, std::chrono::seconds(8))) << "the healthy routed connect waited for the slow one";
    EXPECT_GE(pHealthy->nResult, 0);
    // The deadline, plus a margin that tells a hang from a busy machine.
    ASSERT_TRUE(WaitRouted(pSlow, std::chrono::seconds(CSocketStreamStatic::kRoutedLookupMs / 1000 + 20)));
    EXPECT_LT(pSlow->nResult, 0);
    const auto tTook = pSlow->tEnd - tStart;
    EXPECT_GE(tTook, std::chrono::milliseconds(CSocketStreamStatic::kRoutedLookupMs - 500));
    EXPECT_LT(tTook, std::chrono::milliseconds(CSocketStreamStatic::kRoutedLookupMs + 8000));
    // At most a few names of the answer were asked, side by side; the healthy answer's one too.
    EXPECT_LE(SRoutedNames::nAsked.load(), CSocketStreamStatic::kMaxRoutedNames + 1);
}

// A routed connect cancelled while its lookup waits for the names of its answer ends at once, not
// at the lookup's deadline, and its place among the lookups is free.
TEST_F(RoutingPeerLimitsTest, ACancelledLookupWaitingForNamesEndsAtOnce) {
    CRoutedNamesScope names;
    CCannedServer slowRouter(HttpAnswer("200 OK", AnswerNaming({"never-cancelled.test:9"})));
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    CSocketStreamStatic* pImpl = CSocketStreamStatic::From(pFactory.Get());
    auto pOutcome = std::make_shared<SRoutedOutcome>();
    TRef<IAsyncOperation> pHandle = ConnectRouted(pFactory.Get(), u"D:80^#127.0.0.1", slowRouter.Port(), pOutcome);
    ASSERT_TRUE(pHandle);
    ASSERT_TRUE(WaitUntil([&] { return SRoutedNames::nAsked.load() == 1 && pImpl->RoutedLookupsRunning() == 0; }));
    EXPECT_EQ(1u, pImpl->RoutedLookupsInProgress());
    const auto tCancel = std::chrono::steady_clock::now();
    (void)pHandle->Cancel();
    ASSERT_TRUE(WaitRouted(pOutcome, std::chrono::seconds(5)));
    EXPECT_EQ(XRES_CANCELLED, pOutcome->nResult);
    EXPECT_LT(pOutcome->tEnd - tCancel, std::chrono::seconds(3));
    EXPECT_TRUE(WaitUntil([&] { return pImpl->RoutedLookupsInProgress() == 0; }));
}

// The names of a routing answer are resolved side by side, and the first server in the answer's
// order that resolves is connected to, whatever the servers before it do: a server after a name
// that is not answered (or answered late) waits for it at most kRoutedOrderGraceMs; a name that
// resolves within that time keeps its place; a name that does not resolve costs nothing. Only when
// no server resolves does the lookup end at its deadline, and the log names each name and how it
// failed. Each row's servers are two listeners of its own, so where it connected is seen.
TEST_F(RoutingPeerLimitsTest, TheFirstServerThatResolvesIsUsedWhateverTheNamesBeforeIt) {
    CRoutedNamesScope names;
    using std::chrono::milliseconds;
    const milliseconds kGrace(CSocketStreamStatic::kRoutedOrderGraceMs);
    const milliseconds kDeadline(CSocketStreamStatic::kRoutedLookupMs);
    const milliseconds kAtOnce(0);
    struct SRow {
        const char* szWhat;
        std::vector<std::string> names;  // each with ":" and the port of listener 0 or 1 ("@0", "@1")
        int32_t nConnectsTo;             // the listener connected to; -1: the connect fails
        milliseconds tAtLeast;
        milliseconds tBelow;
    };
    const std::vector<SRow> rows = {
        {"good first", {"loop-a.test@0", "never-a.test@1"}, 0, kAtOnce, milliseconds(1500)},
        {"silent first", {"never-b.test@0", "loop-b.test@1"}, 1, kGrace - milliseconds(300), kGrace + milliseconds(3000)},
        {"three silent, then good",
         {"never-c1.test@0", "never-c2.test@0", "never-c3.test@0", "loop-c.test@1"},
         1, kGrace - milliseconds(300), kGrace + milliseconds(3000)},
        {"no such name first", {"nx-d.test@0", "loop-d.test@1"}, 1, kAtOnce, milliseconds(1500)},
        {"a 6-s name first", {"late6-e.test@0", "loop-e.test@1"}, 1, kGrace - milliseconds(300), kGrace + milliseconds(3000)},
        {"a 1-s name first keeps its place", {"late1-f.test@0", "loop-f.test@1"}, 0, milliseconds(700), kGrace + milliseconds(2000)},
        {"all silent", {"never-g1.test@0", "never-g2.test@1"}, -1, kDeadline - milliseconds(500), kDeadline + milliseconds(8000)},
        {"none resolves", {"nx-h1.test@0", "nx-h2.test@1"}, -1, kAtOnce, milliseconds(1500)},
    };
    std::vector<std::unique_ptr<CCannedServer>> listeners, routers;
    std::vector<std::shared_ptr<SRoutedOutcome>> outcomes;
    std::vector<TRef<IAsyncOperation>> handles;
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::vector<std::vector<std::string>> urls(rows.size());
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    for (size_t i = 0; i < rows.size(); ++i) {
        listeners.push_back(std::make_unique<CCannedServer>(std::string(), 1000000));
        listeners.push_back(std::make_unique<CCannedServer>(std::string(), 1000000));
        for (const std::string& name : rows[i].names) {
            const size_t nAt = name.find('@');
            urls[i].push_back(name.substr(0, nAt) + ":" +
                              std::to_string(listeners[2 * i + size_t(name[nAt + 1] - '0')]->Port()));
        }
        routers.push_back(std::make_unique<CCannedServer>(HttpAnswer("200 OK", AnswerNaming(urls[i]))));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        outcomes.push_back(std::make_shared<SRoutedOutcome>());
        starts.push_back(std::chrono::steady_clock::now());
        handles.push_back(ConnectRouted(pFactory.Get(), u"D:80^#127.0.0.1", routers[i]->Port(), outcomes.back()));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const SRow& row = rows[i];
        SCOPED_TRACE(row.szWhat);
        ASSERT_TRUE(WaitRouted(outcomes[i], row.tBelow + milliseconds(10000)));
        const auto tTook = std::chrono::duration_cast<milliseconds>(outcomes[i]->tEnd - starts[i]);
        std::cout << row.szWhat << ": " << outcomes[i]->nResult << " in " << tTook.count() << " ms\n";
        EXPECT_GE(tTook, row.tAtLeast);
        EXPECT_LT(tTook, row.tBelow);
        if (row.nConnectsTo >= 0) {
            EXPECT_GE(outcomes[i]->nResult, 0);
            EXPECT_TRUE(WaitUntil([&] { return listeners[2 * i + size_t(row.nConnectsTo)]->Accepted() == 1; }));
            EXPECT_EQ(0, listeners[2 * i + size_t(1 - row.nConnectsTo)]->Accepted());
        } else {
            // Whether it waited to the deadline or knew at once, no server of the answer was tried.
            EXPECT_EQ(XRES_NOROUTEDSERVER, outcomes[i]->nResult);
            EXPECT_EQ(0, listeners[2 * i]->Accepted() + listeners[2 * i + 1]->Accepted());
        }
    }
    // The failed lookups' lines name each name and how it failed.
    const std::string sLog = EventLog();
    const std::string sSilent = "through #127.0.0.1:" + std::to_string(routers[6]->Port()) + " found no server it could use within " +
                                std::to_string(CSocketStreamStatic::kRoutedLookupMs / 1000) + " s: " + urls[6][0] +
                                " (the name server did not answer within ";
    EXPECT_EQ(1u, Occurrences(sLog, sSilent)) << sLog;
    EXPECT_EQ(1u, Occurrences(sLog, urls[6][1] + " (the name server did not answer within ")) << sLog;
    EXPECT_EQ(1u, Occurrences(sLog, "through #127.0.0.1:" + std::to_string(routers[7]->Port()) + " found no server it could use: " +
                                        urls[7][0] + " (the name could not be looked up); " + urls[7][1] +
                                        " (the name could not be looked up): the connect failed"))
        << sLog;
    // No line for the lookups that connected.
    EXPECT_EQ(2u, Occurrences(sLog, "found no server it could use")) << sLog;
}

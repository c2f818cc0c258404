// HttpServerStopTest.cpp: a server's Stop ends within its bound whatever its sessions do: while a
// handler holds its session's step without end, and while new connections keep arriving; a
// session left running by a Stop ends on its own later and reaches nothing of the server; a
// request the stop cancels is still answered. A stopped acceptor's pass ends at once wherever it
// waits, and a stop just after a start ends at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/IInetURL.h"
#include "http/HttpServerAcceptor.h"
#include "http/tests/HttpServerFixture.h"
#include "http/tests/HttpStreams.h"
#include "kernel/IDelegate.h"
#include "kernel/IHttpServerCallbackParams.h"

using namespace httpserver;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// A connected TCP socket to 127.0.0.1:nPort; -1 when the connection failed.
int ConnectTo(int32_t nPort) {
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(nPort));
    if (::connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(nSocket);
        return -1;
    }
    return nSocket;
}

// An empty body that says when it goes: the session lets go of its answer's body when it ends.
class CWatchedBody final : public TObject<ISourceStream> {
public:
    explicit CWatchedBody(std::atomic<bool>* pbGone) noexcept : m_pbGone(pbGone) {}
    ~CWatchedBody() override { *m_pbGone = true; }
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void*, int32_t, int32_t* pnGot) override {
        *pnGot = 0;
        return XRES_ENDOFSTREAM;
    }

private:
    std::atomic<bool>* m_pbGone;
};

// A page that holds its session's step until the test lets it go: a handler that does not return.
class CBlockingPage final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams*) override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bEntered = true;
        m_Cv.notify_all();
        m_Cv.wait(lock, [this] { return m_bReleased; });
        *ppBody = TRef<IObject>(new CWatchedBody(&m_bBodyGone)).Detach();
    }
    bool WaitEntered(milliseconds tLimit) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cv.wait_for(lock, tLimit, [this] { return m_bEntered; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bReleased = true;
        m_Cv.notify_all();
    }
    std::atomic<bool> m_bBodyGone{false};

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_bEntered = false;
    bool m_bReleased = false;
};

// A page that waits until its request is cancelled (as a command that sleeps until the stop),
// then answers "cancelled"; a second the page gives up after is far past the stop's wait.
class CCancelledPage final : public IHttpMainHandler {
public:
    class CSignal final : public TObject<ICancelable> {
    public:
        explicit CSignal(CCancelledPage* pPage) noexcept : m_pPage(pPage) {}
        IObject* QueryInterface(InterfaceId nId) override {
            return nId == IID_Cancelable || nId == IID_Object ? Iface<ICancelable>() : nullptr;
        }
        int32_t Cancel() override {
            std::lock_guard<std::mutex> lock(m_pPage->m_Mutex);
            m_pPage->m_bCancelled = true;
            m_pPage->m_Cv.notify_all();
            return XRES_OK;
        }

    private:
        CCancelledPage* m_pPage;
    };

    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        TRef<CSignal> pSignal(new CSignal(this));
        (void)pParams->AddCancelable(pSignal.Get());
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bEntered = true;
        m_Cv.notify_all();
        if (m_Cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_bCancelled; })) {
            *ppBody = TRef<IObject>(new CScriptedSource("cancelled")).Detach();
        }
    }
    bool WaitEntered(milliseconds tLimit) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cv.wait_for(lock, tLimit, [this] { return m_bEntered; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_bEntered = false;
    bool m_bCancelled = false;
};

class HttpServerStopTest : public HttpServerTest {
protected:
    void TearDown() override {
        m_Blocking.Release();  // whatever happened, no step stays held
        HttpServerTest::TearDown();
    }
    // Runs Stop on a thread of its own; the milliseconds it took, or -1 when it had not returned
    // within tLimit (the page is then let go, so that it returns before the test ends).
    int64_t TimedStop(milliseconds tLimit) {
        const steady_clock::time_point tStart = steady_clock::now();
        std::future<int32_t> stopped = std::async(std::launch::async, [this] { return m_pServer->Stop(); });
        if (stopped.wait_for(tLimit) != std::future_status::ready) {
            m_Blocking.Release();
            stopped.wait();
            return -1;
        }
        EXPECT_EQ(XRES_OK, stopped.get());
        return std::chrono::duration_cast<milliseconds>(steady_clock::now() - tStart).count();
    }

    CBlockingPage m_Blocking;
};

constexpr int64_t kStopWaitMs = kHttpStopWait / 10000;

TEST_F(HttpServerStopTest, StopEndsWithinItsBoundWhileAHandlerHoldsItsSession) {
    ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_Blocking));
    const int nSocket = ConnectTo(m_nPort);
    ASSERT_GE(nSocket, 0);
    const std::string request = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(ssize_t(request.size()), ::send(nSocket, request.data(), request.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(m_Blocking.WaitEntered(milliseconds(20000)));
    ASSERT_EQ(1, LiveSessions());

    // The session's step does not come back: Stop waits for it no longer than its bound.
    const int64_t nMs = TimedStop(milliseconds(kStopWaitMs + 30000));
    ASSERT_GE(nMs, 0) << "Stop did not return while a handler held its session";
    EXPECT_GE(nMs, kStopWaitMs - 100) << "Stop gave up before its bound";
    EXPECT_EQ(0, LiveSessions());

    // The server goes while the session still runs; once its page returns, the session ends on
    // its own (its answer's body goes with it) and reaches nothing of the server.
    m_pServer.Reset();
    EXPECT_FALSE(m_Blocking.m_bBodyGone.load());
    m_Blocking.Release();
    EXPECT_TRUE(WaitUntil([&] { return m_Blocking.m_bBodyGone.load(); }, milliseconds(20000)));
    ::close(nSocket);
}

// A request whose handler ends when the stop cancels it is still answered: the stop closes the
// connection only once that answer has gone out.
TEST_F(HttpServerStopTest, ARequestEndedByTheStopIsAnsweredBeforeTheConnectionCloses) {
    CCancelledPage page;
    ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&page));
    const int nSocket = ConnectTo(m_nPort);
    ASSERT_GE(nSocket, 0);
    timeval timeout{20, 0};
    ASSERT_EQ(0, ::setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)));
    const std::string request = "GET /waits HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(ssize_t(request.size()), ::send(nSocket, request.data(), request.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(page.WaitEntered(milliseconds(20000)));

    const int64_t nMs = TimedStop(milliseconds(kStopWaitMs + 30000));
    ASSERT_GE(nMs, 0);
    EXPECT_LT(nMs, kStopWaitMs);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(nSocket, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, size_t(n));
    ::close(nSocket);
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200", 0)) << answer;
    EXPECT_NE(std::string::npos, answer.find("cancelled")) << answer;
}

TEST_F(HttpServerStopTest, StopWhileConnectionsKeepArrivingEndsAtOnce) {
    // A client opens connection after connection and sends nothing on them, so each one's
    // session would wait for its request until the header time-out. Stop comes meanwhile: every
    // session the server took is ended, none that arrives during the stop is kept, and the stop
    // does not wait for any of them.
    std::atomic<bool> bRunning{true};
    std::atomic<int32_t> nOpened{0};
    std::thread client([&] {
        // At most 200 open at once (the oldest closes for the next), within any descriptor limit.
        std::vector<int> sockets(200, -1);
        for (size_t i = 0; bRunning.load(); i = (i + 1) % sockets.size()) {
            if (sockets[i] >= 0) ::close(sockets[i]);
            sockets[i] = ConnectTo(m_nPort);
            if (sockets[i] < 0) {
                std::this_thread::sleep_for(milliseconds(1));  // the listener is closed: the stop has begun
                continue;
            }
            ++nOpened;
        }
        for (int nSocket : sockets) {
            if (nSocket >= 0) ::close(nSocket);
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return LiveSessions() >= 20; }, milliseconds(20000))) << "sessions: " << LiveSessions();
    const int64_t nMs = TimedStop(milliseconds(kStopWaitMs + 30000));
    const int32_t nLeft = LiveSessions();
    bRunning = false;
    client.join();
    ASSERT_GE(nMs, 0) << "Stop did not return";
    std::printf("[ stop     ] %d connections, the stop took %lld ms\n", nOpened.load(), (long long)nMs);
    EXPECT_LT(nMs, kStopWaitMs) << "Stop waited for sessions it should have ended (" << nOpened.load() << " connections)";
    EXPECT_EQ(0, nLeft);
}

}  // namespace

namespace {

// Takes nothing: the acceptor test below never gets a connection.
class CNoSink final : public IHttpAcceptSink {
public:
    void OnAccept(IInetSocket*) override {}
};

TRef<IInetURL2> ParseListenUrl(const std::u16string& text) {
    TRef<IInetURL> pBase;
    if (!CreateInstanceById(pBase)) return nullptr;
    TRef<IInetURL2> pUrl = QueryRef<IInetURL2>(pBase.Get());
    if (!pUrl || pUrl->Parse(MakeText(text).Get()) < 0) return nullptr;
    return pUrl;
}

// An acceptor whose port is taken keeps restarting: each failed accept closes its socket, pauses
// 100 ms, listens again and pauses 1000 ms before the next try. A Stop at any moment of that ends
// the pass at once, whichever pause it falls into (one wake ends both).
TEST_F(HttpServerTest, AStoppedAcceptorsPassEndsAtOnceWhereverItWaits) {
    CNoSink sink;
    const TRef<IInetURL2> pUrl = ParseListenUrl(u"http://127.0.0.1:" + Widen(std::to_string(m_nPort)) + u"/");
    ASSERT_TRUE(pUrl);
    for (int nTrial = 0; nTrial < 12; ++nTrial) {
        TRef<CHttpServerAcceptor> pAcceptor(new CHttpServerAcceptor(&sink, nullptr));
        ASSERT_EQ(XRES_OK, pAcceptor->Listen(pUrl.Get(), true));  // the port is the server's: it retries
        std::atomic<bool> bReturned{false};
        std::thread pass([&] {
            std::u16string message;
            (void)pAcceptor->AcceptOne(&message);
            bReturned = true;
        });
        // Into the restart's pause, the pass's pause, or between them.
        std::this_thread::sleep_for(milliseconds(nTrial * 13 % 160));
        const steady_clock::time_point tStop = steady_clock::now();
        (void)pAcceptor->Stop();
        EXPECT_TRUE(WaitUntil([&] { return bReturned.load(); }, milliseconds(5000)));
        const int64_t nMs = std::chrono::duration_cast<milliseconds>(steady_clock::now() - tStop).count();
        pass.join();
        EXPECT_LT(nMs, 900) << "trial " << nTrial << ": the pass waited out a pause after the stop";
        EXPECT_FALSE(pAcceptor->IsActive());
    }
}

}  // namespace

namespace {

// Stops just after starts, at every moment of the acceptor thread's first pass: each ends at once.
TEST_F(HttpServerStopTest, AStopJustAfterTheStartEndsAtOnce) {
    constexpr int kTrials = 300;
    const std::u16string url = u"http://127.0.0.1:" + Widen(std::to_string(m_nPort)) + u"/";
    std::vector<int64_t> waited;  // the trials whose stop took 900 ms or more
    int64_t nSlowestMs = 0;
    for (int nTrial = 0; nTrial < kTrials; ++nTrial) {
        ASSERT_EQ(XRES_OK, m_pServer->Start(MakeText(url).Get(), nullptr, 2, 8, false)) << "trial " << nTrial;
        // Into the thread's first pass: at once, or after a spin of up to 600 microseconds, which
        // spreads the stops over the thread's start and the making of its waiter.
        const steady_clock::time_point tSpin = steady_clock::now() + std::chrono::microseconds(nTrial % 100 * 6);
        while (steady_clock::now() < tSpin) {
        }
        const int64_t nMs = TimedStop(milliseconds(30000));
        ASSERT_GE(nMs, 0) << "trial " << nTrial << ": Stop did not return";
        nSlowestMs = std::max(nSlowestMs, nMs);
        if (nMs >= 900) waited.push_back(nTrial);
    }
    std::printf("[ stop     ] %d stops just after the start, the slowest took %lld ms\n", kTrials, (long long)nSlowestMs);
    EXPECT_TRUE(waited.empty()) << waited.size() << " stops waited out the acceptor thread's wait, the first in trial "
                                << (waited.empty() ? -1 : waited.front());
}

}  // namespace

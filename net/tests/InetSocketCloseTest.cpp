// InetSocketCloseTest.cpp: how an accepted TCP socket ends: a close sends everything written
// before the FIN, also to a peer that has not read it yet; a socket marked for a reset drops it;
// a connect that holds no thread completes, and fails on a port nobody listens on. A closed
// socket gives its descriptor back at once, or as the last call working on it ends, and never
// touches the number again; a socket that cannot be opened for want of descriptors says so.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "net/ConnectFailureText.h"
#include "net/InetSocket.h"
#include "net/tests/NetFixture.h"

namespace {

using namespace std::chrono_literals;

// Writes to pServer what the system takes without waiting (at most nLimit bytes); the count.
int64_t FillWithoutWaiting(IInetSocket* pServer, int64_t nLimit) {
    (void)pServer->SetBlocking(false);
    std::vector<uint8_t> chunk(65536);
    int64_t nTaken = 0;
    for (uint32_t n = 0; nTaken < nLimit; ++n) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((nTaken + int64_t(i)) * 7);
        int32_t nWritten = 0;
        const int32_t nResult = pServer->Write(chunk.data(), int32_t(chunk.size()), &nWritten);
        if (nWritten > 0) nTaken += nWritten;
        if (nResult < 0 || nWritten < int32_t(chunk.size())) break;
    }
    return nTaken;
}

// Reads pClient until its end (or a failure); the bytes read, checked against the pattern.
int64_t ReadToTheEnd(IInetSocket* pClient, bool* pbPattern, int32_t* pnLast) {
    (void)pClient->SetBlocking(true);
    (void)pClient->SetTimeout(3000);
    std::vector<uint8_t> buf(65536);
    int64_t nRead = 0;
    *pbPattern = true;
    for (;;) {
        int32_t nGot = 0;
        *pnLast = pClient->Read(buf.data(), int32_t(buf.size()), &nGot, nullptr, nullptr);
        if (*pnLast != XRES_OK || nGot <= 0) return nRead;
        for (int32_t i = 0; i < nGot; ++i) {
            if (buf[size_t(i)] != uint8_t((nRead + i) * 7)) *pbPattern = false;
        }
        nRead += nGot;
        std::this_thread::sleep_for(1ms);  // a slow reader
    }
}

// The inode of the open file at nFd, 0 when nFd is not open.
ino_t InodeAt(int nFd) {
    struct stat st {};
    return nFd >= 0 && ::fstat(nFd, &st) == 0 ? st.st_ino : 0;
}

// The soft limit of open files lowered to nLimit for the scope (descriptors already open stay).
class CLowDescriptorLimit {
public:
    explicit CLowDescriptorLimit(rlim_t nLimit) {
        if (::getrlimit(RLIMIT_NOFILE, &m_Old) != 0) return;
        rlimit low = m_Old;
        low.rlim_cur = nLimit;
        m_bSet = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~CLowDescriptorLimit() {
        if (m_bSet) (void)::setrlimit(RLIMIT_NOFILE, &m_Old);
    }
    CLowDescriptorLimit(const CLowDescriptorLimit&) = delete;
    CLowDescriptorLimit& operator=(const CLowDescriptorLimit&) = delete;
    bool Set() const { return m_bSet; }

private:
    rlimit m_Old{};
    bool m_bSet = false;
};

class InetSocketCloseTest : public NetTest {};

}  // namespace

TEST_F(InetSocketCloseTest, AnAcceptedSocketClosesAfterEverythingWritten) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    for (const bool bReset : {false, true}) {
        SCOPED_TRACE(bReset ? "reset" : "in order");
        TRef<IInetSocket> pClient, pServer;
        ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
        // The client reads nothing yet: what was written waits in the system's buffers.
        const int64_t nWritten = FillWithoutWaiting(pServer.Get(), 64 << 20);
        ASSERT_GT(nWritten, 0);
        if (bReset) static_cast<CInetSocket*>(pServer.Get())->ResetOnClose();
        (void)pServer->Close();
        bool bPattern = false;
        int32_t nLast = XRES_OK;
        const int64_t nRead = ReadToTheEnd(pClient.Get(), &bPattern, &nLast);
        EXPECT_TRUE(bPattern);
        if (bReset) {
            EXPECT_LT(nRead, nWritten);
            EXPECT_NE(XRES_ENDOFSTREAM, nLast);
        } else {
            EXPECT_EQ(nWritten, nRead);
            EXPECT_EQ(XRES_ENDOFSTREAM, nLast);
        }
        (void)pClient->Close();
    }
    (void)pListener->Close();
}

TEST_F(InetSocketCloseTest, AConnectWithoutAThreadCompletesOrFails) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient = NewSocket();
    auto* pTcp = static_cast<CInetSocket*>(pClient.Get());
    int32_t nResult = pTcp->StartStreamConnect(kLoopback, nPort);
    const auto tEnd = std::chrono::steady_clock::now() + 3s;
    while (nResult == XRES_WOULDBLOCK && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(1ms);
        nResult = pTcp->FinishStreamConnect();
    }
    ASSERT_EQ(XRES_OK, nResult);
    EXPECT_TRUE(pClient->IsConnected());
    TRef<IInetSocket> pServer = AcceptWithin(pListener.Get());
    ASSERT_TRUE(pServer);
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pClient->Write("ping", 4, &nWritten));
    (void)pServer->SetBlocking(true);
    (void)pServer->SetTimeout(3000);
    char buf[8] = {};
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, pServer->Read(buf, sizeof(buf), &nGot, nullptr, nullptr));
    EXPECT_EQ(std::string(buf, size_t(nGot)), "ping");
    (void)pServer->Close();
    (void)pClient->Close();
    // Nobody listens there any more: the connect fails.
    (void)pListener->Close();
    TRef<IInetSocket> pRefused = NewSocket();
    auto* pRefusedTcp = static_cast<CInetSocket*>(pRefused.Get());
    nResult = pRefusedTcp->StartStreamConnect(kLoopback, nPort);
    const auto tEnd2 = std::chrono::steady_clock::now() + 3s;
    while (nResult == XRES_WOULDBLOCK && std::chrono::steady_clock::now() < tEnd2) {
        std::this_thread::sleep_for(1ms);
        nResult = pRefusedTcp->FinishStreamConnect();
    }
    EXPECT_LT(nResult, 0);
    EXPECT_NE(XRES_WOULDBLOCK, nResult);
    EXPECT_FALSE(pRefused->IsConnected());
    (void)pRefused->Close();
}

// Each kind of socket gives its descriptor back to the system within its Close, not later: a
// connected pair, a listener, a datagram socket, and a socket closed by a second thread while the
// first waits in a read.
TEST_F(InetSocketCloseTest, AClosedSocketsDescriptorIsGoneWhenCloseReturns) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient, pServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    TRef<IInetSocket> pUdp = NewSocket();
    ASSERT_EQ(XRES_OK, pUdp->Connect(kLoopback, 9, ESockType_Datagram, 0));
    const int32_t nPendingBefore = CInetSocket::PendingCloseCount();
    for (IInetSocket* pSocket : {pServer.Get(), pClient.Get(), pListener.Get(), pUdp.Get()}) {
        auto* pTcp = static_cast<CInetSocket*>(pSocket);
        const int nFd = pTcp->GetHandle();
        const ino_t nInode = InodeAt(nFd);
        ASSERT_NE(0u, nInode);
        (void)pSocket->Close();
        EXPECT_EQ(-1, pTcp->GetHandle());
        // Gone, or (when another thread of the process took the number meanwhile) another file.
        EXPECT_NE(nInode, InodeAt(nFd)) << "descriptor " << nFd;
        EXPECT_EQ(nPendingBefore, CInetSocket::PendingCloseCount());
    }

    // A blocked reader: the close wakes it, and once it has left, the number is closed too.
    pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    auto* pTcp = static_cast<CInetSocket*>(pServer.Get());
    const int nFd = pTcp->GetHandle();
    const ino_t nInode = InodeAt(nFd);
    std::atomic<bool> bWaiting{false};
    std::atomic<int32_t> nRead{1};
    std::thread reader([&] {
        int32_t nAvailable = 0;
        bWaiting = true;
        nRead = pServer->WaitRead(&nAvailable, 20000);
    });
    ASSERT_TRUE(WaitUntil([&] { return bWaiting.load(); }, std::chrono::milliseconds(5000)));
    const auto tClose = std::chrono::steady_clock::now();
    (void)pServer->Close();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - tClose, 5s);
    EXPECT_NE(XRES_DATAREADY, nRead.load());
    EXPECT_NE(nInode, InodeAt(nFd));
    EXPECT_EQ(nPendingBefore, CInetSocket::PendingCloseCount());
    (void)pClient->Close();
    (void)pListener->Close();
}

// A call that works on the descriptor outside the socket's lock (a hold) keeps the number open,
// shut down, through a Close from elsewhere: the number is the same file until the hold ends,
// so no new socket can be given it meanwhile; then it is closed, once. A second Close after the
// number has gone to another socket leaves that socket alone.
TEST_F(InetSocketCloseTest, AClosedSocketNeverTouchesItsNumberAgain) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient, pServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    auto* pTcp = static_cast<CInetSocket*>(pServer.Get());
    const int32_t nPendingBefore = CInetSocket::PendingCloseCount();
    int nHeldFd = -1;
    ino_t nHeldInode = 0;
    {
        CInetSocket::CHandleHold hold(pTcp);
        nHeldFd = hold.Fd();
        nHeldInode = InodeAt(nHeldFd);
        ASSERT_NE(0u, nHeldInode);
        (void)pServer->Close();
        EXPECT_EQ(-1, pTcp->GetHandle());
        // Still this socket's file, and the peer has seen the end already.
        EXPECT_EQ(nHeldInode, InodeAt(nHeldFd));
        EXPECT_EQ(nPendingBefore + 1, CInetSocket::PendingCloseCount());
        (void)pClient->SetBlocking(true);
        (void)pClient->SetTimeout(3000);
        char c = 0;
        int32_t nGot = 0;
        EXPECT_EQ(XRES_ENDOFSTREAM, pClient->Read(&c, 1, &nGot, nullptr, nullptr));
        // A socket opened now gets another number.
        TRef<IInetSocket> pOther = NewSocket();
        ASSERT_EQ(XRES_OK, pOther->Connect(kLoopback, 9, ESockType_Datagram, 0));
        EXPECT_NE(nHeldFd, static_cast<CInetSocket*>(pOther.Get())->GetHandle());
        // A second Close while held changes nothing.
        (void)pServer->Close();
        EXPECT_EQ(nHeldInode, InodeAt(nHeldFd));
    }
    EXPECT_NE(nHeldInode, InodeAt(nHeldFd));
    EXPECT_EQ(nPendingBefore, CInetSocket::PendingCloseCount());

    // The number freed, a new socket takes it (the system gives the lowest free one); the closed
    // socket's later Close and calls leave the new one open and working.
    TRef<IInetSocket> pNew, pNewServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pNew, pNewServer));
    const int nNewFd = static_cast<CInetSocket*>(pNew.Get())->GetHandle();
    const ino_t nNewInode = InodeAt(nNewFd);
    (void)pServer->Close();
    int32_t nAvailable = 0;
    EXPECT_EQ(XRES_NOTREADY, pServer->PollRead(&nAvailable, true));
    EXPECT_FALSE(pServer->IsConnected());
    EXPECT_EQ(nNewInode, InodeAt(nNewFd));
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pNew->Write("x", 1, &nWritten));
    (void)pNewServer->SetBlocking(true);
    (void)pNewServer->SetTimeout(3000);
    char c = 0;
    int32_t nGot = 0;
    EXPECT_EQ(XRES_OK, pNewServer->Read(&c, 1, &nGot, nullptr, nullptr));
    EXPECT_EQ('x', c);
    (void)pNew->Close();
    (void)pNewServer->Close();
    (void)pClient->Close();
    (void)pListener->Close();
}

// A reader waits on a socket that another thread closes, and a new connection that already holds
// data takes a descriptor at once: the reader never reports that connection's data as its own,
// since its number stays the closed socket's until its wait has left. The reader runs at the
// lowest priority on the closing thread's processor, so the close and the new connection come
// before it looks again: without the hold it would look at the new connection's number.
TEST_F(InetSocketCloseTest, AReaderOfAClosedSocketNeverSeesTheDataOfTheSocketThatTookItsNumber) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    const int nListenFd = static_cast<CInetSocket*>(pListener.Get())->GetHandle();
    // This thread runs on one processor for the test, and on its own set again afterwards.
    struct SPinned {
        cpu_set_t before{}, one{};
        bool bSet = false;
        SPinned() {
            CPU_ZERO(&one);
            CPU_SET(std::max(::sched_getcpu(), 0), &one);
            bSet = ::sched_getaffinity(0, sizeof(before), &before) == 0 && ::sched_setaffinity(0, sizeof(one), &one) == 0;
        }
        ~SPinned() {
            if (bSet) (void)::sched_setaffinity(0, sizeof(before), &before);
        }
    } pinned;
    ASSERT_TRUE(pinned.bSet);
    const cpu_set_t one = pinned.one;
    for (int nRound = 0; nRound < 20; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        TRef<IInetSocket> pClient, pServer;
        ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
        // The next connection waits in the listener's queue with its data.
        TRef<IInetSocket> pNext = NewSocket();
        ASSERT_EQ(XRES_OK, pNext->Connect(kLoopback, nPort, ESockType_Stream, 0));
        int32_t nWritten = 0;
        ASSERT_EQ(XRES_OK, pNext->Write("data", 4, &nWritten));
        std::atomic<pid_t> nReaderTid{0};
        std::atomic<int32_t> nResult{XRES_OK}, nAvailable{-1};
        std::thread reader([&] {
            (void)::sched_setaffinity(0, sizeof(one), &one);
            (void)::setpriority(PRIO_PROCESS, 0, 19);
            nReaderTid = pid_t(::syscall(SYS_gettid));
            int32_t n = 0;
            nResult = pServer->WaitRead(&n, 10000);
            nAvailable = n;
        });
        // The reader sleeps in its wait.
        const bool bAsleep = WaitUntil([&] {
            if (nReaderTid.load() == 0) return false;
            std::ifstream stat("/proc/self/task/" + std::to_string(nReaderTid.load()) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t nParen = text.rfind(')');
            return nParen != std::string::npos && nParen + 2 < text.size() && text[nParen + 2] == 'S';
        }, 5000ms);
        (void)pServer->Close();
        const int nNew = ::accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        reader.join();
        ASSERT_TRUE(bAsleep);
        ASSERT_GE(nNew, 0);
        EXPECT_NE(XRES_DATAREADY, nResult.load()) << "available " << nAvailable.load();
        EXPECT_EQ(0, nAvailable.load());
        ::close(nNew);
        (void)pNext->Close();
        (void)pClient->Close();
    }
    (void)pListener->Close();
}

// Many threads close sockets while others wait on them: every descriptor is closed exactly once
// (none is left open, none closed twice: a number closed twice would close a later socket's,
// which its write would show).
TEST_F(InetSocketCloseTest, ClosesRacingWaitsCloseEachDescriptorOnce) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    const int32_t nPendingBefore = CInetSocket::PendingCloseCount();
    constexpr int kRounds = 200;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        TRef<IInetSocket> pClient, pServer;
        ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
        std::atomic<bool> bGo{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&, i] {
                while (!bGo.load()) std::this_thread::yield();
                int32_t nAvailable = 0;
                if (i == 0) (void)pServer->WaitRead(&nAvailable, 2000);
                if (i == 1) (void)pServer->Close();
                if (i == 2) (void)pServer->IsConnected();
            });
        }
        bGo = true;
        (void)pServer->Close();
        for (std::thread& t : threads) t.join();
        // A fresh pair on the numbers freed still works end to end.
        TRef<IInetSocket> pNext, pNextServer;
        ASSERT_TRUE(MakePair(pListener.Get(), nPort, pNext, pNextServer));
        int32_t nWritten = 0;
        ASSERT_EQ(XRES_OK, pNext->Write("y", 1, &nWritten));
        (void)pNextServer->SetBlocking(true);
        (void)pNextServer->SetTimeout(3000);
        char c = 0;
        int32_t nGot = 0;
        ASSERT_EQ(XRES_OK, pNextServer->Read(&c, 1, &nGot, nullptr, nullptr)) << "round " << nRound;
        (void)pNext->Close();
        (void)pNextServer->Close();
        (void)pClient->Close();
    }
    EXPECT_EQ(nPendingBefore, CInetSocket::PendingCloseCount());
    (void)pListener->Close();
}

// With no descriptor left in the process, opening a socket fails as such (not as a socket error
// that reads as the target's refusal), for each way a socket is opened, and the log's words say
// so.
TEST_F(InetSocketCloseTest, NoDescriptorLeftIsSaidSo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the type checks of this build need a free descriptor";
#endif
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pStream = NewSocket(), pAsync = NewSocket(), pListen = NewSocket(), pUdp = NewSocket();
    int32_t nStream = 0, nAsync = 0, nListen = 0, nUdp = 0;
    {
        // Below every descriptor the process holds: no new one can be made.
        CLowDescriptorLimit limit(3);
        ASSERT_TRUE(limit.Set());
        nStream = pStream->Connect(kLoopback, nPort, ESockType_Stream, 0);
        nAsync = static_cast<CInetSocket*>(pAsync.Get())->StartStreamConnect(kLoopback, nPort);
        nListen = pListen->Listen(u"127.0.0.1", 0, 4);
        nUdp = pUdp->Connect(kLoopback, 9, ESockType_Datagram, 0);
    }
    EXPECT_EQ(XRES_NODESCRIPTORS, nStream);
    EXPECT_EQ(XRES_NODESCRIPTORS, nAsync);
    EXPECT_EQ(XRES_NODESCRIPTORS, nListen);
    EXPECT_EQ(XRES_NODESCRIPTORS, nUdp);
    EXPECT_EQ(u"no descriptors left for a new socket (res -88)", ConnectFailureTextWithCode(nStream, 0));
    // Descriptors free again, the same objects connect.
    EXPECT_EQ(XRES_OK, pStream->Connect(kLoopback, nPort, ESockType_Stream, 0));
    TRef<IInetSocket> pServer = AcceptWithin(pListener.Get());
    EXPECT_TRUE(pServer);
    (void)pStream->Close();
    if (pServer) (void)pServer->Close();
    (void)pListener->Close();
}

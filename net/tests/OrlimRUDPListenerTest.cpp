// OrlimRUDPListenerTest.cpp: what Invites of the first reliable-UDP protocol cost a listener whose
// owner takes every connection at once (as the forwarder does): a flood from thousands of source
// ports that never go on leaves a bounded number of half-open connections, no thread for each,
// and nothing once they expire; a real client is served all the while.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/OrlimRUDPSocket.h"
#include "net/OrlimRUDPWire.h"
#include "net/tests/NetFixture.h"

namespace {

using namespace std::chrono_literals;

TRef<IInetSocket> NewRudpSocket() {
    TRef<IOrlimRUDPSocket> p;
    if (!CreateInstanceById(p)) return nullptr;
    return QueryRef<IInetSocket>(p.Get());
}

// The process's threads and resident memory (kB), from /proc.
int32_t StatusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::atoi(line.c_str() + name.size() + 1);
    }
    return -1;
}

class OrlimRUDPListenerTest : public NetTest {
protected:
    void TearDown() override {
        m_pListener = nullptr;
        const bool bBack = WaitUntil([] { return COrlimRUDPSocket::LiveCount() == 0; }, 10000ms);
        EXPECT_TRUE(bBack) << "reliable-UDP sockets left: " << COrlimRUDPSocket::LiveCount();
        NetTest::TearDown();
    }

    TRef<IInetSocket> m_pListener;
};

}  // namespace

TEST_F(OrlimRUDPListenerTest, InvitesFromThousandsOfPortsCostNoThreadEachAndExpire) {
    m_pListener = NewRudpSocket();
    ASSERT_TRUE(m_pListener);
    ASSERT_EQ(m_pListener->Listen(u"127.0.0.1", 0, 64), XRES_OK);
    int32_t nPort = 0;
    ASSERT_TRUE(m_pListener->GetAddress(nullptr, &nPort, nullptr));
    auto* pListener = static_cast<COrlimRUDPSocket*>(m_pListener.Get());
    ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(m_pListener.Get());
    ASSERT_TRUE(pAcceptor);

    // The owner takes every connection as it comes and keeps it, as a forward does.
    std::vector<TRef<IInetSocket>> accepted;
    auto acceptAll = [&] {
        for (;;) {
            TRef<IInetSocket> p;
            if (pAcceptor->Accept(p.Receive()) != XRES_OK || !p) return;
            accepted.push_back(std::move(p));
        }
    };
    // A first connection, so that the listener's pool and the executor have their threads.
    {
        TRef<IInetSocket> pClient = NewRudpSocket();
        ASSERT_EQ(pClient->Connect(kLoopback, nPort, ESockType_Stream, 0), XRES_OK);
        int32_t nWritten = 0;
        ASSERT_EQ(pClient->Write("warm", 4, &nWritten), XRES_OK);
        ASSERT_TRUE(WaitUntil([&] { acceptAll(); return !accepted.empty(); }, 3000ms));
        (void)pClient->Close();
        for (auto& p : accepted) (void)p->Close();
        accepted.clear();
    }
    // The first connection has left the listener before the flood: the bounds below count only
    // what the invites make (on a busy machine its close can still be under way here).
    ASSERT_TRUE(WaitUntil([&] { return pListener->GetConnectionCount() == 0; }, 10000ms))
        << pListener->GetConnectionCount();
    const int32_t nThreadsBefore = StatusField("Threads");
    const int32_t nMemoryBefore = StatusField("VmRSS");

    uint8_t aInvite[kRudpControlSize];
    BuildRudpInvite(aInvite, 0, 0, kLoopback, uint16_t(nPort));
    constexpr int kSources = 3000;
    int32_t nMostThreads = nThreadsBefore;
    for (int i = 0; i < kSources; ++i) {
        TRef<IInetSocket> p = NewSocket();
        ASSERT_EQ(p->Connect(kLoopback, 0, ESockType_DatagramBind, 0), XRES_OK);
        ASSERT_EQ(p->Connect(kLoopback, nPort, ESockType_ChangeRemote, 0), XRES_OK);
        int32_t nWritten = 0;
        (void)p->Write(aInvite, kRudpControlSize, &nWritten);
        (void)p->Close();
        if (i % 100 == 99) {
            acceptAll();
            nMostThreads = std::max(nMostThreads, StatusField("Threads"));
            std::this_thread::sleep_for(5ms);  // the listener reads as they come
        }
    }
    // Every Invite is read (the input meter counts them) and answered; what was accepted is held.
    std::this_thread::sleep_for(500ms);
    acceptAll();
    nMostThreads = std::max(nMostThreads, StatusField("Threads"));
    EXPECT_GT(accepted.size(), 64u);
    EXPECT_LE(pListener->GetHalfOpenCount(), 64);
    EXPECT_LE(pListener->GetConnectionCount(), 64);
    // Half-open connections that gave way to newer ones are closed for their owner.
    size_t nStillOpen = 0;
    EXPECT_TRUE(WaitUntil([&] {
        nStillOpen = 0;
        for (auto& p : accepted) nStillOpen += p->IsConnected() ? 1 : 0;
        return nStillOpen <= 64u;
    }, 10000ms)) << nStillOpen;
    // The listener's pool and the executor may grow a little; nothing grows with the sources.
    EXPECT_LE(nMostThreads, nThreadsBefore + 32) << "threads before " << nThreadsBefore;
    EXPECT_LE(StatusField("VmRSS"), nMemoryBefore + 64 * 1024) << "kB before " << nMemoryBefore;

    // A real client is served while the half-open connections wait.
    TRef<IInetSocket> pClient = NewRudpSocket();
    ASSERT_EQ(pClient->Connect(kLoopback, nPort, ESockType_Stream, 0), XRES_OK);
    const size_t nBefore = accepted.size();
    int32_t nWritten = 0;
    ASSERT_EQ(pClient->Write("hello", 5, &nWritten), XRES_OK);
    ASSERT_TRUE(WaitUntil([&] { acceptAll(); return accepted.size() > nBefore; }, 3000ms));
    TRef<IInetSocket> pServer = accepted.back();
    (void)pServer->SetBlocking(true);
    (void)pServer->SetTimeout(3000);
    char buf[16] = {};
    int32_t nGot = 0;
    ASSERT_EQ(pServer->Read(buf, sizeof(buf), &nGot, nullptr, nullptr), XRES_OK);
    EXPECT_EQ(std::string(buf, size_t(nGot)), "hello");

    // 30 s on, the half-open ones are closed and gone; the client that spoke stays.
    m_Kernel.Advance(310000000);
    EXPECT_TRUE(WaitUntil([&] { return pListener->GetHalfOpenCount() == 0; }, 5000ms));
    EXPECT_TRUE(WaitUntil([&] { return pListener->GetConnectionCount() == 1; }, 5000ms))
        << pListener->GetConnectionCount();
    // The listener closes them after it has let go of them.
    EXPECT_TRUE(WaitUntil([&] {
        nStillOpen = 0;
        for (auto& p : accepted) nStillOpen += p->IsConnected() ? 1 : 0;
        return nStillOpen == 1;
    }, 10000ms)) << nStillOpen;
    EXPECT_TRUE(pServer->IsConnected());

    (void)pClient->Close();
    for (auto& p : accepted) (void)p->Close();
    accepted.clear();
    pServer = nullptr;
    (void)m_pListener->Close();
}

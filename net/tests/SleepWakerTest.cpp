// SleepWakerTest.cpp: the epoll waiter and the sleep-waker manager: readers woken by arriving data
// within milliseconds, one wake per arrival, removal during a wait, one thread for any number of
// sockets, and memory given back when they leave.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/IStatusComment.h"
#include "kernel/AsyncOperation.h"
#include "kernel/WaitEvent.h"
#include "kernel/IEvent.h"
#include "net/InetSocketSleepWaker.h"
#include "net/tests/NetFixture.h"
#include "platform/OpenFileLimit.h"
#include "platform/ProcessControl.h"

namespace {

// A sleep waker that counts its wakes and lets a test wait for one.
class CCountingWaker final : public TObject<ISleepWaker> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_SleepWaker || nId == IID_Object) ? Iface<ISleepWaker>() : nullptr;
    }
    int32_t Wake() override {
        m_nWakes.fetch_add(1);
        (void)m_Event.Set();
        return 1;
    }
    bool WaitWake(int32_t nMs) { return m_Event.GetEvent()->Wait(nMs) == EEventWait_Signalled; }
    std::atomic<int32_t> m_nWakes{0};

private:
    CWaitEvent m_Event;
};

std::u16string StatusOf(IObject* p) {
    TRef<IWideString> pText;
    if (IStatusComment* pComment = QueryAs<IStatusComment>(p)) pComment->GetStatusComment(pText.Receive());
    return pText ? std::u16string(pText->m_pChars, size_t(pText->m_nLength)) : std::u16string();
}

// A bound UDP socket and its port.
TRef<IInetSocket> BoundUdp(int32_t* pnPort) {
    TRef<IInetSocket> p = NewSocket();
    if (p->Connect(kLoopback, 0, ESockType_DatagramBind, 0) != XRES_OK) return nullptr;
    if (!p->GetAddress(nullptr, pnPort, nullptr)) return nullptr;
    return p;
}

}  // namespace

class SleepWakerTest : public NetTest {};

TEST_F(SleepWakerTest, ReaderIsWokenWithinMillisecondsOfData) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient, pServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    TRef<CCountingWaker> pWaker(new CCountingWaker());
    ASSERT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(pClient.Get())->SetSleepWaker(pWaker.Get()));

    // Several rounds, each far shorter than the waiter's 2-s cycle: only the arrival can wake it.
    for (int nRound = 0; nRound < 5; ++nRound) {
        SCOPED_TRACE(nRound);
        const auto tSent = std::chrono::steady_clock::now();
        int32_t nWritten = 0;
        ASSERT_EQ(XRES_OK, pServer->Write("data", 4, &nWritten));
        ASSERT_TRUE(pWaker->WaitWake(2000));
        EXPECT_LT(std::chrono::steady_clock::now() - tSent, std::chrono::milliseconds(200));
        uint8_t buffer[8];
        int32_t nGot = 0;
        ASSERT_EQ(XRES_OK, pClient->Read(buffer, 8, &nGot, nullptr, nullptr));
        EXPECT_EQ(4, nGot);
    }
    // Removing the waker stops the wakes.
    ASSERT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(pClient.Get())->SetSleepWaker(nullptr));
    const int32_t nBefore = pWaker->m_nWakes.load();
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pServer->Write("more", 4, &nWritten));
    EXPECT_EQ(XRES_DATAREADY, pClient->WaitRead(nullptr, 2000));
    EXPECT_FALSE(pWaker->WaitWake(100));
    EXPECT_EQ(nBefore, pWaker->m_nWakes.load());
}

TEST_F(SleepWakerTest, FirstSocketMakesOneGroupWithOneThread) {
    int32_t nPort = 0;
    TRef<IInetSocket> p = BoundUdp(&nPort);
    ASSERT_TRUE(p);
    TRef<CCountingWaker> pWaker(new CCountingWaker());
    ASSERT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(p.Get())->SetSleepWaker(pWaker.Get()));
    TRef<IInetSocketSleepWakerManager> pManager;
    ASSERT_TRUE(CreateInstanceById(pManager));
    const std::u16string sStatus = StatusOf(pManager.Get());
    EXPECT_EQ(0u, sStatus.find(u"sockets: 1/63, threads: 1, {type: Win32.InetSocket, objects: 1/1/63, threads: 1, ("))
        << std::string(sStatus.begin(), sStatus.end());
    EXPECT_EQ(u'}', sStatus.back());
    (void)p->Close();
    EXPECT_EQ(0u, StatusOf(pManager.Get()).find(u"sockets: 0/63, threads: 1"));
}

TEST_F(SleepWakerTest, SocketsBeyondOneWaitersSizeShareTheOneThread) {
    TRef<IInetSocketSleepWakerManager> pManager;
    ASSERT_TRUE(CreateInstanceById(pManager));
    TRef<ISocketWaiterFactory> pFactory = MakeObject<CInetSocketWaiterFactory, ISocketWaiterFactory>();
    // Registered with waking off: counted without being watched, so the handles need no socket.
    for (int64_t h = 1; h <= 63; ++h) pManager->AddSocket(100000 + h, nullptr, pFactory.Get(), false);
    EXPECT_EQ(0u, StatusOf(pManager.Get()).find(u"sockets: 63/63, threads: 1"));
    // The 64th fills a second block of the platform's size but starts no thread.
    pManager->AddSocket(100064, nullptr, pFactory.Get(), false);
    EXPECT_EQ(0u, StatusOf(pManager.Get()).find(u"sockets: 64/126, threads: 1"));
    // A duplicate is ignored.
    pManager->AddSocket(100064, nullptr, pFactory.Get(), false);
    EXPECT_EQ(0u, StatusOf(pManager.Get()).find(u"sockets: 64/126, threads: 1"));
    for (int64_t h = 65; h <= 700; ++h) pManager->AddSocket(100000 + h, nullptr, pFactory.Get(), false);
    EXPECT_EQ(0u, StatusOf(pManager.Get()).find(u"sockets: 700/756, threads: 1"));
    // Removals give the blocks back.
    for (int64_t h = 1; h <= 700; ++h) pManager->RemoveSocket(100000 + h);
    EXPECT_EQ(0u, StatusOf(pManager.Get()).find(u"sockets: 0/63, threads: 1, {type: Win32.InetSocket, objects: 0/0/63, threads: 1, ("));
}

TEST_F(SleepWakerTest, ThousandSocketsShareOneThreadAndEachIsWokenWhenReadable) {
    constexpr int kSockets = 1000;
    int64_t nSoft = 0;
    ASSERT_EQ(XRES_OK, RaiseOpenFileLimit(2 * kSockets + 200, &nSoft));
    if (nSoft >= 0 && nSoft < 2 * kSockets + 200) GTEST_SKIP() << "open-file limit " << nSoft << " too low";
    const size_t nThreadsBefore = ThreadIdsOfThisProcess().size();
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    std::vector<TRef<IInetSocket>> clients(kSockets), servers(kSockets);
    std::vector<TRef<CCountingWaker>> wakers(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        ASSERT_TRUE(MakePair(pListener.Get(), nPort, clients[size_t(i)], servers[size_t(i)])) << i;
        wakers[size_t(i)] = TRef<CCountingWaker>(new CCountingWaker());
        ASSERT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(clients[size_t(i)].Get())->SetSleepWaker(wakers[size_t(i)].Get()));
    }
    TRef<IInetSocketSleepWakerManager> pManager;
    ASSERT_TRUE(CreateInstanceById(pManager));
    const std::u16string sStatus = StatusOf(pManager.Get());
    EXPECT_NE(std::u16string::npos, sStatus.find(u", threads: 1, {")) << std::string(sStatus.begin(), sStatus.end());
    // The old layout had a thread per 63 sockets (32 here); other threads may come and go with
    // the executor's load, so only a bound far below that is asked.
    const size_t nThreadsHeld = ThreadIdsOfThisProcess().size();
    EXPECT_LE(nThreadsHeld, nThreadsBefore + 8) << "before " << nThreadsBefore;

    // Every socket made readable is woken, in any order, once.
    for (int i = 0; i < kSockets; ++i) {
        int32_t nWritten = 0;
        ASSERT_EQ(XRES_OK, servers[size_t(i)]->Write("w", 1, &nWritten));
    }
    for (int i = 0; i < kSockets; ++i) ASSERT_TRUE(wakers[size_t(i)]->WaitWake(10000)) << "socket " << i;
    for (int i = 0; i < kSockets; ++i) EXPECT_EQ(1, wakers[size_t(i)]->m_nWakes.load()) << "socket " << i;

    for (int i = 0; i < kSockets; ++i) {
        (void)clients[size_t(i)]->Close();
        (void)servers[size_t(i)]->Close();
    }
    // A listening socket is watched too (a waiting connection wakes its acceptor).
    (void)pListener->Close();
    EXPECT_EQ(0u, StatusOf(pManager.Get()).find(u"sockets: 0/63, threads: 1"));
}

TEST_F(SleepWakerTest, SocketsClosedWhileBeingWokenReleaseTheirWakers) {
    // Data keeps arriving on many sockets while another thread closes them: the waiter thread
    // wakes outside every lock, so a waker it holds must stay alive, and once the sockets are
    // gone the manager keeps none of them (each waker is destroyed with the test's reference).
    static std::atomic<int32_t> s_nLive{0};
    class CLiveWaker final : public TObject<ISleepWaker> {
    public:
        CLiveWaker() { s_nLive.fetch_add(1); }
        ~CLiveWaker() override { s_nLive.fetch_sub(1); }
        IObject* QueryInterface(InterfaceId nId) override {
            return (nId == IID_SleepWaker || nId == IID_Object) ? Iface<ISleepWaker>() : nullptr;
        }
        int32_t Wake() override { return 1; }
    };
    constexpr int kSockets = 100;
    std::vector<TRef<IInetSocket>> receivers, senders;
    for (int i = 0; i < kSockets; ++i) {
        int32_t nPort = 0;
        TRef<IInetSocket> pReceiver = BoundUdp(&nPort);
        ASSERT_TRUE(pReceiver);
        TRef<IInetSocket> pSender = NewSocket();
        ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nPort, ESockType_Datagram, 0));
        TRef<ISleepWaker> pWaker(new CLiveWaker());
        ASSERT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(pReceiver.Get())->SetSleepWaker(pWaker.Get()));
        receivers.push_back(pReceiver);
        senders.push_back(pSender);
    }
    ASSERT_EQ(kSockets, s_nLive.load());
    std::atomic<bool> bStop{false};
    std::thread sender([&] {
        while (!bStop.load()) {
            for (auto& p : senders) {
                int32_t nWritten = 0;
                (void)p->Write("z", 1, &nWritten);
            }
        }
    });
    for (int i = 0; i < kSockets; ++i) {
        uint8_t buffer[16];
        int32_t nGot = 0;
        (void)receivers[size_t(i)]->Read(buffer, 16, &nGot, nullptr, nullptr);
        (void)receivers[size_t(i)]->Close();
    }
    bStop = true;
    sender.join();
    receivers.clear();
    EXPECT_TRUE(WaitUntil([] { return s_nLive.load() == 0; }, std::chrono::milliseconds(3000)))
        << s_nLive.load() << " wakers still held";
}

TEST_F(SleepWakerTest, AWakerThatBlocksAddsAThreadSoOthersAreStillWoken) {
    // A waker that blocks in its Wake (here until the test lets it go) holds the thread that
    // called it. The first time, the other sockets wait behind it; then the group gets a second
    // thread, and the next time another socket is woken while the first wake still blocks.
    class CBlockingWaker final : public TObject<ISleepWaker> {
    public:
        IObject* QueryInterface(InterfaceId nId) override {
            return (nId == IID_SleepWaker || nId == IID_Object) ? Iface<ISleepWaker>() : nullptr;
        }
        int32_t Wake() override {
            (void)m_Entered.Set();
            (void)m_Release.GetEvent()->Wait(10000);
            return 1;
        }
        CWaitEvent m_Entered;
        CWaitEvent m_Release;
    };
    int32_t nSlowPort = 0, nOtherPort = 0;
    TRef<IInetSocket> pSlow = BoundUdp(&nSlowPort);
    TRef<IInetSocket> pOther = BoundUdp(&nOtherPort);
    ASSERT_TRUE(pSlow && pOther);
    TRef<IInetSocket> pToSlow = NewSocket();
    TRef<IInetSocket> pToOther = NewSocket();
    ASSERT_EQ(XRES_OK, pToSlow->Connect(kLoopback, nSlowPort, ESockType_Datagram, 0));
    ASSERT_EQ(XRES_OK, pToOther->Connect(kLoopback, nOtherPort, ESockType_Datagram, 0));
    TRef<CBlockingWaker> pBlocking(new CBlockingWaker());
    TRef<CCountingWaker> pCounting(new CCountingWaker());
    ASSERT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(pSlow.Get())->SetSleepWaker(pBlocking.Get()));
    ASSERT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(pOther.Get())->SetSleepWaker(pCounting.Get()));
    TRef<IInetSocketSleepWakerManager> pManager;
    ASSERT_TRUE(CreateInstanceById(pManager));
    EXPECT_NE(std::u16string::npos, StatusOf(pManager.Get()).find(u"threads: 1, {"));
    auto drain = [](IInetSocket* p) {
        uint8_t buffer[16];
        int32_t nGot = 0;
        while (p->Read(buffer, 16, &nGot, nullptr, nullptr) == XRES_OK && nGot > 0) {
        }
    };

    // First round: the only thread blocks for 300 ms in the slow wake.
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pToSlow->Write("s", 1, &nWritten));
    ASSERT_TRUE(pBlocking->m_Entered.GetEvent()->Wait(5000) == EEventWait_Signalled);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)pBlocking->m_Release.Set();
    });
    ASSERT_EQ(XRES_OK, pToOther->Write("o", 1, &nWritten));
    EXPECT_TRUE(pCounting->WaitWake(5000));
    release.join();
    drain(pSlow.Get());
    drain(pOther.Get());
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(pManager.Get()).find(u"threads: 2, {") != std::u16string::npos; },
                          std::chrono::milliseconds(3000)))
        << std::string(StatusOf(pManager.Get()).begin(), StatusOf(pManager.Get()).end());

    // Second round: the slow wake blocks until the other socket has been woken.
    ASSERT_EQ(XRES_OK, pToSlow->Write("s", 1, &nWritten));
    ASSERT_TRUE(pBlocking->m_Entered.GetEvent()->Wait(5000) == EEventWait_Signalled);
    ASSERT_EQ(XRES_OK, pToOther->Write("o", 1, &nWritten));
    EXPECT_TRUE(pCounting->WaitWake(5000)) << "the other socket waited behind the blocked wake";
    (void)pBlocking->m_Release.Set();
    (void)QueryAs<ISleepWakerHolder>(pSlow.Get())->SetSleepWaker(nullptr);
    (void)pSlow->Close();
    (void)pOther->Close();
}

TEST_F(SleepWakerTest, MemoryIsGivenBackWhenSocketsLeave) {
    // The waiter's slot table: 1,000 watched descriptors, then none.
    TRef<CInetSocketWaiter> pWaiter(new CInetSocketWaiter());
    ASSERT_TRUE(pWaiter);
    std::vector<TRef<IInetSocket>> sockets;
    std::vector<int32_t> slots;
    for (int i = 0; i < 1000; ++i) {
        int32_t nPort = 0;
        TRef<IInetSocket> p = BoundUdp(&nPort);
        ASSERT_TRUE(p);
        const int32_t nSlot = pWaiter->AddSocket(static_cast<CInetSocket*>(p.Get())->GetHandle(), uint64_t(i) + 1);
        ASSERT_GT(nSlot, 0);
        slots.push_back(nSlot);
        sockets.push_back(p);
    }
    EXPECT_GE(pWaiter->SlotCapacity(), 1000u);
    for (int32_t nSlot : slots) pWaiter->RemoveSocket(nSlot);
    EXPECT_LE(pWaiter->SlotCapacity(), 64u);
    // Slots come back for new sockets after the table has shrunk.
    const int32_t nSlot = pWaiter->AddSocket(static_cast<CInetSocket*>(sockets[0].Get())->GetHandle(), 5);
    EXPECT_EQ(1, nSlot);
    pWaiter->RemoveSocket(nSlot);
    for (auto& p : sockets) (void)p->Close();

    // The manager's registrations: 5,000 handles, then none.
    TRef<IInetSocketSleepWakerManager> pManager(new CInetSocketSleepWakerManager());
    auto registrationBytes = [&] { return static_cast<CInetSocketSleepWakerManager*>(pManager.Get())->RegistrationBytes(); };
    TRef<ISocketWaiterFactory> pFactory = MakeObject<CInetSocketWaiterFactory, ISocketWaiterFactory>();
    const size_t nEmpty = registrationBytes();
    for (int64_t h = 1; h <= 5000; ++h) pManager->AddSocket(200000 + h, nullptr, pFactory.Get(), false);
    EXPECT_GT(registrationBytes(), 5000u * 16);
    for (int64_t h = 1; h <= 5000; ++h) pManager->RemoveSocket(200000 + h);
    EXPECT_LE(registrationBytes(), std::max<size_t>(nEmpty, 1024)) << "empty: " << nEmpty;
}

TEST_F(SleepWakerTest, EnableOffThenOnWatchesAgain) {
    int32_t nPort = 0;
    TRef<IInetSocket> pReceiver = BoundUdp(&nPort);
    ASSERT_TRUE(pReceiver);
    TRef<IInetSocket> pSender = NewSocket();
    ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nPort, ESockType_Datagram, 0));
    TRef<CCountingWaker> pWaker(new CCountingWaker());
    ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pReceiver.Get());
    ASSERT_EQ(XRES_OK, pHolder->SetSleepWaker(pWaker.Get()));
    ASSERT_EQ(XRES_OK, pHolder->SetSleepWaker(nullptr));
    ASSERT_EQ(XRES_OK, pHolder->SetSleepWaker(pWaker.Get()));
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pSender->Write("x", 1, &nWritten));
    EXPECT_TRUE(pWaker->WaitWake(1000));
}

TEST_F(SleepWakerTest, WaiterReportsAnUnreadSocketOnceAndNeverAfterRemoval) {
    int32_t nPort = 0;
    TRef<IInetSocket> pReceiver = BoundUdp(&nPort);
    ASSERT_TRUE(pReceiver);
    TRef<IInetSocket> pSender = NewSocket();
    ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nPort, ESockType_Datagram, 0));
    const int nFd = static_cast<CInetSocket*>(pReceiver.Get())->GetHandle();
    TRef<ISocketWaiter> pWaiter = MakeObject<CInetSocketWaiter, ISocketWaiter>();
    const int32_t nSlot = pWaiter->AddSocket(nFd, 77);
    ASSERT_GT(nSlot, 0);

    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pSender->Write("x", 1, &nWritten));
    uint64_t nContext = 0;
    ASSERT_TRUE(pWaiter->Wait(2000, &nContext));
    EXPECT_EQ(77u, nContext);
    // Not read: not reported again.
    EXPECT_FALSE(pWaiter->Wait(100, &nContext));

    // A removal during a wait ends the wait, and the socket is never reported afterwards.
    std::atomic<bool> bReported{false};
    std::thread waiter([&] {
        uint64_t n = 0;
        if (pWaiter->Wait(5000, &n)) bReported = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto tStart = std::chrono::steady_clock::now();
    pWaiter->RemoveSocket(nSlot);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(1000));
    ASSERT_EQ(XRES_OK, pSender->Write("y", 1, &nWritten));
    EXPECT_FALSE(pWaiter->Wait(200, &nContext));
    EXPECT_FALSE(bReported.load());
}

TEST_F(SleepWakerTest, SocketKeepsTheWakerItIsGiven) {
    // The waker is held by the socket before any connection exists and used once it has one.
    TRef<IInetSocket> p = NewSocket();
    TRef<CCountingWaker> pWaker(new CCountingWaker());
    EXPECT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(p.Get())->SetSleepWaker(pWaker.Get()));
    TRef<ISleepWaker> pHeld;
    QueryAs<ISleepWakerHolder>(p.Get())->GetSleepWaker(pHeld.Receive());
    EXPECT_EQ(static_cast<ISleepWaker*>(pWaker.Get()), pHeld.Get());
}

TEST_F(SleepWakerTest, WakersReplacedAndSocketsClosedWhileDataArrives) {
    // The waiter thread wakes a socket's waker outside every lock while other threads replace the
    // waker and close the socket: the waker it calls must still be alive (run under the sanitizers).
    int32_t nPort = 0;
    TRef<IInetSocket> pReceiverTemplate = BoundUdp(&nPort);
    ASSERT_TRUE(pReceiverTemplate);
    (void)pReceiverTemplate->Close();
    for (int nRound = 0; nRound < 20; ++nRound) {
        int32_t nReceiverPort = 0;
        TRef<IInetSocket> pReceiver = BoundUdp(&nReceiverPort);
        ASSERT_TRUE(pReceiver);
        TRef<IInetSocket> pSender = NewSocket();
        ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nReceiverPort, ESockType_Datagram, 0));
        std::atomic<bool> bStop{false};
        std::thread sender([&] {
            while (!bStop.load()) {
                int32_t nWritten = 0;
                (void)pSender->Write("z", 1, &nWritten);
                std::this_thread::yield();
            }
        });
        ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pReceiver.Get());
        for (int i = 0; i < 50; ++i) {
            TRef<CCountingWaker> pWaker(new CCountingWaker());
            (void)pHolder->SetSleepWaker(pWaker.Get());
            uint8_t buffer[16];
            int32_t nGot = 0;
            (void)pReceiver->Read(buffer, 16, &nGot, nullptr, nullptr);
        }
        (void)pReceiver->Close();
        bStop = true;
        sender.join();
    }
}

namespace {

// A waiter of a test platform whose events the test gives out: Wait reports the contexts pushed
// by Report, one per call, and counts its calls, so the test knows when the thread that took an
// event has finished with it (it is back in its Wait). Removing a socket leaves an event already
// pushed, as a real waiter's event that a thread took just before the removal.
class CHeldEventWaiter final : public TObject<ISocketWaiter> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_SocketWaiter || nId == IID_Object) ? Iface<ISocketWaiter>() : nullptr;
    }
    bool Wait(int32_t nTimeoutMs, uint64_t* pnContext) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nWaits;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_bWoken || !m_Events.empty(); });
        m_bWoken = false;
        if (m_Events.empty()) return false;
        *pnContext = m_Events.front();
        m_Events.erase(m_Events.begin());
        m_nTakenIn = m_nWaits;
        m_changed.notify_all();
        return true;
    }
    int32_t AddSocket(int64_t, uint64_t nContext) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_Added.push_back(nContext);
        return int32_t(m_Added.size());
    }
    void RemoveSocket(int32_t) override {}
    void Wake() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bWoken = true;
        m_changed.notify_all();
    }
    // The context of the nth AddSocket (from 0); 0 when there was none.
    uint64_t Added(size_t n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return n < m_Added.size() ? m_Added[n] : 0;
    }
    // Reports nContext to the next Wait and waits (up to 5 s) until a thread has come back into
    // its Wait after taking it.
    bool ReportAndWaitTaken(uint64_t nContext) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_Events.push_back(nContext);
        m_changed.notify_all();
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_Events.empty() && m_nWaits > m_nTakenIn; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint64_t> m_Added;
    std::vector<uint64_t> m_Events;
    int64_t m_nWaits = 0;
    int64_t m_nTakenIn = 0;  // the Wait call that took the last event
    bool m_bWoken = false;
};

class CHeldEventWaiterFactory final : public TObject<ISocketWaiterFactory> {
public:
    explicit CHeldEventWaiterFactory(CHeldEventWaiter* pWaiter) : m_pWaiter(pWaiter) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_SocketWaiterFactory || nId == IID_Object) ? Iface<ISocketWaiterFactory>() : nullptr;
    }
    const char16_t* GetPlatformName() override { return u"Test.HeldEvents"; }
    int32_t GetWaiterCapacity() override { return 63; }
    void CreateWaiter(ISocketWaiter** ppOut) override { *ppOut = TRef<ISocketWaiter>(m_pWaiter.Get()).Detach(); }

private:
    TRef<CHeldEventWaiter> m_pWaiter;
};

}  // namespace

TEST_F(SleepWakerTest, AnEventOfAClosedSocketDoesNotWakeTheSocketThatTookItsNumber) {
    // A waiter thread has taken the event of socket A (descriptor 41); before it looks A's waker
    // up, A closes and a new socket B gets number 41 and registers its own waker. The event was
    // A's: it wakes nobody, and B's own events still wake B.
    TRef<CHeldEventWaiter> pWaiter(new CHeldEventWaiter());
    TRef<ISocketWaiterFactory> pFactory(new CHeldEventWaiterFactory(pWaiter.Get()));
    TRef<IInetSocketSleepWakerManager> pManager = MakeObject<CInetSocketSleepWakerManager, IInetSocketSleepWakerManager>();
    ASSERT_TRUE(pManager);
    TRef<CCountingWaker> pWakerA(new CCountingWaker()), pWakerB(new CCountingWaker());
    constexpr int64_t kNumber = 41;
    pManager->AddSocket(kNumber, pWakerA.Get(), pFactory.Get(), true);
    const uint64_t nEventOfA = pWaiter->Added(0);
    ASSERT_NE(0u, nEventOfA);
    pManager->RemoveSocket(kNumber);
    pManager->AddSocket(kNumber, pWakerB.Get(), pFactory.Get(), true);
    const uint64_t nEventOfB = pWaiter->Added(1);
    ASSERT_NE(0u, nEventOfB);

    ASSERT_TRUE(pWaiter->ReportAndWaitTaken(nEventOfA));
    EXPECT_EQ(0, pWakerB->m_nWakes.load());
    EXPECT_EQ(0, pWakerA->m_nWakes.load());
    ASSERT_TRUE(pWaiter->ReportAndWaitTaken(nEventOfB));
    EXPECT_TRUE(pWakerB->WaitWake(2000));
    EXPECT_EQ(1, pWakerB->m_nWakes.load());
    pManager->RemoveSocket(kNumber);
}

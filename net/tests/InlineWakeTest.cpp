// InlineWakeTest.cpp: pool jobs stepped on the socket waiter threads: a job that allows it has its
// step run on the thread that saw its socket ready, while another waiter thread stands by; a step
// that blocks there holds no other socket's wake; no wake is lost while bytes keep arriving; and
// a job removed while its step runs inline waits for that step.
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/IThreadPool.h"
#include "kernel/InlineStep.h"
#include "kernel/ThreadPool.h"
#include "kernel/WaitEvent.h"
#include "net/InetSocketSleepWaker.h"
#include "net/tests/NetFixture.h"
#include "platform/OsThread.h"

namespace {

using std::chrono::milliseconds;

// A pool job that reads everything its socket holds at each step and counts the bytes, the steps
// run inline and the thread names those steps saw. Armed (m_bBlockNextInline), its next inline
// step blocks until m_Release is set, after setting m_Entered.
class CReadingJob final : public ISimpleThreadCallback {
public:
    ~CReadingJob() {
        const auto tEnd = std::chrono::steady_clock::now() + kBound;
        while (m_nActive.load() > 0 && std::chrono::steady_clock::now() < tEnd) std::this_thread::sleep_for(milliseconds(1));
    }
    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
        ++m_nActive;
        if (nCode == ESimpleThreadCall_Last) ++m_nFinalCalls;
        if (nCode == ESimpleThreadCall_Next) {
            ++m_nSteps;
            if (IsInlineStep()) {
                ++m_nInlineSteps;
                char szName[64] = {};
                (void)COsThread::GetCurrentName(szName, sizeof(szName));
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_sInlineThread = szName;
            }
            if (IsInlineStep() && m_bBlockNextInline.exchange(false)) {
                (void)m_Entered.Set();
                (void)m_Release.GetEvent()->Wait(int32_t(kBound.count()));
                m_bBlockedStepEnded = true;
            }
            IInetSocket* pSocket = m_pSocket.load();
            uint8_t buffer[4096];
            int32_t nGot = 0;
            while (pSocket && pSocket->Read(buffer, sizeof(buffer), &nGot, nullptr, nullptr) == XRES_OK && nGot > 0) {
                m_nBytes += nGot;
            }
        }
        --m_nActive;
        return ESimpleThreadWait_UntilWoken;
    }
    std::string InlineThread() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_sInlineThread;
    }

    std::atomic<IInetSocket*> m_pSocket{nullptr};  // not counted: the test holds it
    std::atomic<bool> m_bBlockNextInline{false};
    std::atomic<bool> m_bBlockedStepEnded{false};
    CWaitEvent m_Entered;
    CWaitEvent m_Release;
    std::atomic<int64_t> m_nBytes{0};
    std::atomic<int32_t> m_nSteps{0};
    std::atomic<int32_t> m_nInlineSteps{0};
    std::atomic<int32_t> m_nFinalCalls{0};
    std::atomic<int32_t> m_nActive{0};

private:
    std::mutex m_Mutex;
    std::string m_sInlineThread;
};

// A sleep waker that counts its wakes.
class CCountingWaker final : public TObject<ISleepWaker> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_SleepWaker || nId == IID_Object) ? Iface<ISleepWaker>() : nullptr;
    }
    int32_t Wake() override {
        ++m_nWakes;
        return 1;
    }
    std::atomic<int32_t> m_nWakes{0};
};

class InlineWakeTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        CreateInstanceById(m_pPool);
        ASSERT_TRUE(m_pPool);
        (void)m_pPool->Configure(1, 4, "InlineWakePool", false);
        ASSERT_TRUE(CreateInstanceById(m_pManager));
        m_nListenPort = 0;
        m_pListener = NewListener(&m_nListenPort);
        ASSERT_TRUE(m_pListener);
    }
    void TearDown() override {
        for (auto& c : m_Conns) {
            if (c.pServer) (void)QueryAs<ISleepWakerHolder>(c.pServer.Get())->SetSleepWaker(nullptr);
        }
        for (auto& c : m_Conns) {
            c.pJob = nullptr;
            if (c.pServer) (void)c.pServer->Close();
            if (c.pClient) (void)c.pClient->Close();
        }
        m_Conns.clear();
        m_pPool = nullptr;
        if (m_pListener) (void)m_pListener->Close();
        m_pListener = nullptr;
        NetTest::TearDown();
    }
    struct SConn {
        TRef<IInetSocket> pClient, pServer;
        std::unique_ptr<CReadingJob> pReader;
        TRef<ISimpleThreadPollJob> pJob;
    };
    // A connected pair whose accepted end is read by a pool job that allows inline steps.
    SConn& NewConn() {
        m_Conns.emplace_back();
        SConn& c = m_Conns.back();
        EXPECT_TRUE(MakePair(m_pListener.Get(), m_nListenPort, c.pClient, c.pServer));
        c.pReader = std::make_unique<CReadingJob>();
        c.pReader->m_pSocket = c.pServer.Get();
        (void)c.pServer->SetBlocking(false);
        m_pPool->NewJob(c.pJob.Receive());
        c.pJob->SetInlineSteps(true);
        EXPECT_EQ(0, c.pJob->Start(c.pReader.get(), "Reader"));
        TRef<ISleepWaker> pWaker;
        c.pJob->GetWaker(pWaker.Receive());
        EXPECT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(c.pServer.Get())->SetSleepWaker(pWaker.Get()));
        EXPECT_TRUE(WaitUntil([&] { return c.pReader->m_nSteps.load() >= 1; }));
        return c;
    }
    // Sends one byte to c's job and waits until it has read it.
    bool SendOne(SConn& c) {
        const int64_t nBefore = c.pReader->m_nBytes.load();
        int32_t nWritten = 0;
        if (c.pClient->Write("x", 1, &nWritten) != XRES_OK) return false;
        return WaitUntil([&] { return c.pReader->m_nBytes.load() > nBefore; });
    }
    // Sends bytes one at a time until a step of c's job has run inline (the waiter group grows to
    // a second thread at the first wake that wanted one).
    bool UntilInline(SConn& c) {
        for (int i = 0; i < 200 && c.pReader->m_nInlineSteps.load() == 0; ++i) {
            if (!SendOne(c)) return false;
        }
        return c.pReader->m_nInlineSteps.load() > 0;
    }
    CInetSocketSleepWakerManager* Manager() { return static_cast<CInetSocketSleepWakerManager*>(m_pManager.Get()); }

    TRef<ISimpleThreadPoll> m_pPool;
    TRef<IInetSocketSleepWakerManager> m_pManager;
    TRef<IInetSocket> m_pListener;
    int32_t m_nListenPort = 0;
    std::list<SConn> m_Conns;
};

TEST_F(InlineWakeTest, AStepRunsOnTheWaiterThreadThatSawItsSocketReady) {
    SConn& c = NewConn();
    const int64_t nInlineBefore = Manager()->InlineWakeCount();
    ASSERT_TRUE(UntilInline(c)) << "no step ran inline";
    // The system keeps 15 characters of a thread's name.
    EXPECT_EQ(std::string("InetSocketSleepWaker").substr(0, 15), c.pReader->InlineThread().substr(0, 15));
    // The waiter thread counts the inline wake once the step it ran has returned: just after the
    // step has counted itself.
    EXPECT_TRUE(WaitUntil([&] { return Manager()->InlineWakeCount() > nInlineBefore; }))
        << Manager()->InlineWakeCount() << " inline wakes";
    EXPECT_GE(Manager()->ThreadCount(), 2) << "a thread stands by while another runs a step";
    EXPECT_LE(Manager()->ThreadCount(), std::max(CInetSocketSleepWakerManager::InlineThreadBound(),
                                                 CInetSocketSleepWakerManager::kMaxThreadsPerGroup));
    // Once there, the steps keep running inline: most of the next ones do.
    const int32_t nInline = c.pReader->m_nInlineSteps.load();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendOne(c));
    EXPECT_GE(c.pReader->m_nInlineSteps.load() - nInline, 10);
}

TEST_F(InlineWakeTest, AStepThatBlocksOnTheWaiterThreadHoldsNoOtherSocketsWake) {
    SConn& slow = NewConn();
    SConn& other = NewConn();
    ASSERT_TRUE(UntilInline(slow));
    slow.pReader->m_bBlockNextInline = true;
    CWaitEvent& entered = slow.pReader->m_Entered;
    CWaitEvent& release = slow.pReader->m_Release;
    int32_t nWritten = 0;
    // The next inline step of the slow job blocks; sends go on until one does.
    bool bEntered = false;
    for (int i = 0; i < 200 && !bEntered; ++i) {
        ASSERT_EQ(XRES_OK, slow.pClient->Write("s", 1, &nWritten));
        bEntered = entered.GetEvent()->Wait(200) == EEventWait_Signalled;
    }
    ASSERT_TRUE(bEntered);
    const auto tEntered = std::chrono::steady_clock::now();
    // Meanwhile the other job's socket and a plain waker's socket are served, many times over.
    int32_t nPort = 0;
    TRef<IInetSocket> pUdp = NewSocket();
    ASSERT_EQ(XRES_OK, pUdp->Connect(kLoopback, 0, ESockType_DatagramBind, 0));
    ASSERT_TRUE(pUdp->GetAddress(nullptr, &nPort, nullptr));
    TRef<IInetSocket> pToUdp = NewSocket();
    ASSERT_EQ(XRES_OK, pToUdp->Connect(kLoopback, nPort, ESockType_Datagram, 0));
    TRef<CCountingWaker> pCounting(new CCountingWaker());
    ASSERT_EQ(XRES_OK, QueryAs<ISleepWakerHolder>(pUdp.Get())->SetSleepWaker(pCounting.Get()));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(SendOne(other)) << "the other job's socket waited behind the blocked step";
        const int32_t nWakes = pCounting->m_nWakes.load();
        ASSERT_EQ(XRES_OK, pToUdp->Write("u", 1, &nWritten));
        ASSERT_TRUE(WaitUntil([&] { return pCounting->m_nWakes.load() > nWakes; }, milliseconds(5000)));
        uint8_t buffer[8];
        int32_t nGot = 0;
        while (pUdp->Read(buffer, 8, &nGot, nullptr, nullptr) == XRES_OK && nGot > 0) {
        }
    }
    // On a fast machine the sends above take a few milliseconds: the step is held until it is
    // long in the pool's sense, twice over.
    std::this_thread::sleep_until(tEntered + 2 * milliseconds(CSimpleThreadPoll::kInlineSlowStep / 10000));
    (void)release.Set();
    // The slow job reads on; it took long inline, so its steps now run on the pool's workers.
    ASSERT_TRUE(SendOne(slow));
    const int32_t nInline = slow.pReader->m_nInlineSteps.load();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(SendOne(slow));
    EXPECT_EQ(nInline, slow.pReader->m_nInlineSteps.load());
    (void)QueryAs<ISleepWakerHolder>(pUdp.Get())->SetSleepWaker(nullptr);
    (void)pUdp->Close();
    (void)pToUdp->Close();
}

TEST_F(InlineWakeTest, NoWakeIsLostWhileBytesKeepArriving) {
    // Several connections, each sent many single bytes by a thread of its own, with the steps
    // running inline or on workers as they come: every byte is read without a later send to
    // push it.
    constexpr int kConns = 4;
    constexpr int kBytes = 2000;
    std::vector<SConn*> conns;
    for (int i = 0; i < kConns; ++i) conns.push_back(&NewConn());
    ASSERT_TRUE(UntilInline(*conns[0]));
    std::vector<int64_t> before;
    for (SConn* c : conns) before.push_back(c->pReader->m_nBytes.load());
    std::vector<std::thread> senders;
    for (SConn* c : conns) {
        senders.emplace_back([c] {
            int32_t nWritten = 0;
            for (int n = 0; n < kBytes; ++n) {
                (void)c->pClient->Write("b", 1, &nWritten);
                if (n % 64 == 0) std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : senders) t.join();
    for (int i = 0; i < kConns; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(WaitUntil([&] { return conns[size_t(i)]->pReader->m_nBytes.load() - before[size_t(i)] == kBytes; }))
            << conns[size_t(i)]->pReader->m_nBytes.load() - before[size_t(i)];
    }
    int32_t nInline = 0;
    for (SConn* c : conns) nInline += c->pReader->m_nInlineSteps.load();
    EXPECT_GT(nInline, 0);
}

TEST_F(InlineWakeTest, AJobRemovedWhileItsStepRunsInlineWaitsForThatStep) {
    SConn& c = NewConn();
    ASSERT_TRUE(UntilInline(c));
    c.pReader->m_bBlockNextInline = true;
    CWaitEvent& entered = c.pReader->m_Entered;
    CWaitEvent& release = c.pReader->m_Release;
    int32_t nWritten = 0;
    bool bEntered = false;
    for (int i = 0; i < 200 && !bEntered; ++i) {
        ASSERT_EQ(XRES_OK, c.pClient->Write("s", 1, &nWritten));
        bEntered = entered.GetEvent()->Wait(200) == EEventWait_Signalled;
    }
    ASSERT_TRUE(bEntered);
    // The socket leaves its waker and closes, and the job goes, while the step is under way.
    (void)QueryAs<ISleepWakerHolder>(c.pServer.Get())->SetSleepWaker(nullptr);
    (void)c.pClient->Close();
    std::atomic<bool> bReleased{false};
    std::thread releaser([&] {
        c.pJob = nullptr;
        bReleased = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(bReleased.load());
    EXPECT_EQ(0, c.pReader->m_nFinalCalls.load());
    (void)release.Set();
    releaser.join();
    EXPECT_TRUE(c.pReader->m_bBlockedStepEnded.load());
    EXPECT_EQ(1, c.pReader->m_nFinalCalls.load());
}

}  // namespace

namespace {

TEST_F(InlineWakeTest, ThreadsAddedForInlineStepsEndOnceIdle) {
    SConn& c = NewConn();
    ASSERT_TRUE(UntilInline(c));
    ASSERT_GE(Manager()->ThreadCount(), 2);
    // No step runs for a while: the group is back to its one thread, which still wakes the job.
    EXPECT_TRUE(WaitUntil([&] { return Manager()->ThreadCount() == 1; }, milliseconds(30000)))
        << Manager()->ThreadCount();
    ASSERT_TRUE(SendOne(c));
    // And the group grows again when steps may run inline.
    EXPECT_TRUE(UntilInline(c) || c.pReader->m_nInlineSteps.load() > 0);
    EXPECT_GE(Manager()->ThreadCount(), 2);
}

}  // namespace

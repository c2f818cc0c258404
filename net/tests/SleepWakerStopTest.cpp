// SleepWakerStopTest.cpp: the end of the sleep-waker manager: every waiter thread of every group
// ends at once wherever it is (blocked in its Wait, asleep until woken or until it retires, in a
// wake, between two steps), never after waiting out its 2-s cycle; and the kernel's stop ends the
// threads of the process's shared manager while something still holds that manager.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/InlineStep.h"
#include "net/InetSocketSleepWaker.h"
#include "net/tests/NetFixture.h"
#include "platform/tests/TaskSyscalls.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Far below the threads' 2-s wait cycle, far above what ending a dozen threads takes on a loaded
// machine: a thread left to wait out its cycle shows.
constexpr int64_t kDestroyBoundMs = 500;
// The waiter threads' names as the system keeps them (15 characters).
constexpr char kThreadName[] = "InetSocketSleep";

int64_t MsSince(steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count();
}

// The threads of this process whose name begins with szPrefix.
int32_t ThreadsNamed(const char* szPrefix) {
    int32_t nCount = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string sName;
        std::getline(std::ifstream(entry.path() / "comm"), sName);
        if (sName.rfind(szPrefix, 0) == 0) ++nCount;
    }
    return nCount;
}

// A sleep waker for one socket of a datagram pair. Its wake reads what came, and acts as a pool
// job that allows inline steps: it takes the offer of a thread standing by (its step runs right
// there), or notes that it wanted one (the group then grows). Armed, a wake also takes 150 ms, so
// that the group grows by a slow-wake thread.
class CTestWaker final : public TObject<ISleepWaker> {
public:
    explicit CTestWaker(int nFd) : m_nFd(nFd) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_SleepWaker || nId == IID_Object) ? Iface<ISleepWaker>() : nullptr;
    }
    int32_t Wake() override {
        if (TakeInlineStepOffer()) m_nInline.fetch_add(1);
        else NoteInlineStepWanted();
        char buffer[64];
        while (::recv(m_nFd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        if (m_bSlow.exchange(false)) std::this_thread::sleep_for(milliseconds(150));
        m_nWakes.fetch_add(1);
        return 1;
    }
    const int m_nFd;
    std::atomic<bool> m_bSlow{false};
    std::atomic<int32_t> m_nWakes{0};
    std::atomic<int32_t> m_nInline{0};
};

class SleepWakerStopTest : public NetTest {
protected:
    struct SSocket {
        int fds[2] = {-1, -1};  // [0] is watched, [1] writes to it
        TRef<CTestWaker> pWaker;
    };

    void TearDown() override {
        m_pManager = nullptr;
        for (SSocket& s : m_Sockets) {
            ::close(s.fds[0]);
            ::close(s.fds[1]);
        }
        m_Sockets.clear();
        ::unsetenv("QUENFOLD_TEST_WAITER_RETIRE_MS");
        NetTest::TearDown();
    }

    // A manager of the test's own (not the process's shared one), so that its end is the test's.
    void NewManager(const char* szRetireMs = nullptr) {
        if (szRetireMs) ::setenv("QUENFOLD_TEST_WAITER_RETIRE_MS", szRetireMs, 1);
        else ::unsetenv("QUENFOLD_TEST_WAITER_RETIRE_MS");
        m_pManager = MakeObject<CInetSocketSleepWakerManager, IInetSocketSleepWakerManager>();
        ASSERT_TRUE(m_pManager);
    }
    CInetSocketSleepWakerManager* Manager() { return static_cast<CInetSocketSleepWakerManager*>(m_pManager.Get()); }

    // A datagram pair whose reading end the manager watches.
    SSocket& AddSocket() {
        m_Sockets.emplace_back();
        SSocket& s = m_Sockets.back();
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s.fds));
        s.pWaker = TRef<CTestWaker>(new CTestWaker(s.fds[0]));
        m_pManager->AddSocket(s.fds[0], s.pWaker.Get(), m_pFactory.Get(), true);
        return s;
    }

    // One datagram to the socket, and its wake.
    static bool Poke(SSocket& s) {
        const int32_t nBefore = s.pWaker->m_nWakes.load();
        if (::send(s.fds[1], "x", 1, MSG_DONTWAIT) != 1) return false;
        return WaitUntil([&] { return s.pWaker->m_nWakes.load() > nBefore; }, milliseconds(5000));
    }

    // Grows the group of s to nThreads: a second thread for inline steps first (the first wake
    // that wanted one adds it; with one standing by, wakes want no more), then threads for slow
    // wakes (up to their bound).
    bool Grow(SSocket& s, int32_t nThreads) {
        for (int i = 0; i < 100 && Manager()->ThreadCount() < std::min(nThreads, 2); ++i) {
            if (!Poke(s)) return false;
        }
        for (int i = 0; i < 20 && Manager()->ThreadCount() < nThreads; ++i) {
            s.pWaker->m_bSlow = true;
            if (!Poke(s)) return false;
            (void)WaitUntil([&] { return !s.pWaker->m_bSlow.load(); }, milliseconds(5000));
        }
        return WaitUntil([&] { return Manager()->ThreadCount() >= nThreads; }, milliseconds(5000));
    }

    // Releases the manager (the last reference): the milliseconds its end took.
    int64_t DestroyMs() {
        const steady_clock::time_point tStart = steady_clock::now();
        m_pManager = nullptr;
        return MsSince(tStart);
    }

    TRef<IInetSocketSleepWakerManager> m_pManager;
    TRef<ISocketWaiterFactory> m_pFactory = MakeObject<CInetSocketWaiterFactory, ISocketWaiterFactory>();
    std::list<SSocket> m_Sockets;
};

// Several threads blocked in epoll_wait on their group's waiter: one wake would end one wait;
// the end reaches all of them. Several rounds: which thread a single wake would reach varies.
TEST_F(SleepWakerStopTest, EveryThreadBlockedInItsWaitEndsAtOnce) {
    for (int nRound = 0; nRound < 5; ++nRound) {
        NewManager();
        SSocket& s = AddSocket();
        ASSERT_TRUE(Grow(s, CInetSocketSleepWakerManager::kMaxThreadsPerGroup)) << Manager()->ThreadCount();
        const int32_t nThreads = Manager()->ThreadCount();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return Manager()->WaitingThreadCount() == nThreads &&
                       ThreadsBlockedIn(kThreadName, EpollWaitCalls()) == nThreads;
            },
            milliseconds(5000)))
            << Manager()->WaitingThreadCount() << " of " << nThreads << " in their wait";
        const int64_t nMs = DestroyMs();
        EXPECT_LT(nMs, kDestroyBoundMs) << nThreads << " threads, round " << nRound;
        EXPECT_TRUE(WaitUntil([&] { return ThreadsBlockedIn(kThreadName, EpollWaitCalls()) == 0; }));
    }
}

// A group without sockets: its first thread sleeps until woken, the threads added for inline
// steps sleep until they retire (5 s here). The end wakes every one of them.
TEST_F(SleepWakerStopTest, ThreadsAsleepUntilWokenOrUntilTheyRetireEndAtOnce) {
    NewManager();
    SSocket& s = AddSocket();
    ASSERT_TRUE(Grow(s, 2));
    const int32_t nThreads = Manager()->ThreadCount();
    m_pManager->RemoveSocket(s.fds[0]);
    // Each leaves its wait at the end of its cycle and finds the group empty.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Manager()->WaitingThreadCount() == 0 && ThreadsBlockedIn(kThreadName, FutexWaitCalls()) == nThreads;
        },
        milliseconds(8000)))
        << Manager()->WaitingThreadCount() << " of " << nThreads << " still in their wait";
    EXPECT_LT(DestroyMs(), kDestroyBoundMs) << nThreads << " threads";
}

// A thread added for inline steps that has retired (retirement lowered to 50 ms here) leaves
// nothing that the end waits for, and the first thread still ends at once.
TEST_F(SleepWakerStopTest, AfterAThreadHasRetiredTheRestEndAtOnce) {
    NewManager("50");
    EXPECT_EQ(50, Manager()->RetireAfterMs());
    SSocket& s = AddSocket();
    ASSERT_TRUE(Grow(s, 2));
    ASSERT_TRUE(WaitUntil([&] { return Manager()->ThreadCount() == 1; }, milliseconds(5000))) << Manager()->ThreadCount();
    // The one left still wakes its socket.
    ASSERT_TRUE(Poke(s));
    ASSERT_TRUE(WaitUntil([&] { return ThreadsBlockedIn(kThreadName, EpollWaitCalls()) == 1; }, milliseconds(5000)));
    EXPECT_LT(DestroyMs(), kDestroyBoundMs);
}

// A retirement time from the environment is taken only when it shortens the usual one.
TEST_F(SleepWakerStopTest, OnlyAShorterRetirementIsTakenFromTheEnvironment) {
    struct SCase {
        const char* szValue;
        int64_t nExpected;
    };
    constexpr int64_t kUsual = CInetSocketSleepWakerManager::kRetireAfterMs;
    for (const SCase& c : {SCase{nullptr, kUsual}, SCase{"250", 250}, SCase{"1", 1}, SCase{"0", kUsual},
                           SCase{"-5", kUsual}, SCase{"60000", kUsual}, SCase{"12ms", kUsual}, SCase{"", kUsual}}) {
        NewManager(c.szValue);
        EXPECT_EQ(c.nExpected, Manager()->RetireAfterMs()) << (c.szValue ? c.szValue : "(none)");
    }
}

// Datagrams keep every thread busy: waking sockets, running steps inline, passing between their
// check of the stop and their next wait. The end comes at any of those moments, round after round.
TEST_F(SleepWakerStopTest, ThreadsEndAtOnceWhileSocketsKeepThemBusy) {
    for (int nRound = 0; nRound < 20; ++nRound) {
        NewManager();
        std::vector<SSocket*> sockets;
        for (int i = 0; i < 4; ++i) sockets.push_back(&AddSocket());
        ASSERT_TRUE(Grow(*sockets[0], 2));
        std::atomic<bool> bSending{true};
        std::thread sender([&] {
            while (bSending.load()) {
                for (SSocket* p : sockets) (void)::send(p->fds[1], "y", 1, MSG_DONTWAIT);
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return sockets[1]->pWaker->m_nWakes.load() > 20; }, milliseconds(5000)));
        const int32_t nThreads = Manager()->ThreadCount();
        const int64_t nMs = DestroyMs();
        bSending = false;
        sender.join();
        EXPECT_LT(nMs, kDestroyBoundMs) << nThreads << " threads, round " << nRound;
        for (SSocket& s : m_Sockets) {
            ::close(s.fds[0]);
            ::close(s.fds[1]);
        }
        m_Sockets.clear();
    }
}

// The kernel's stop while something still holds the process's shared manager, as the sockets of
// finished connections that the delayed-release queue keeps do: the caching factory lets go of the
// manager, but the manager lives on, and its destructor, which used to be the only end of its
// threads, runs only after the kernel's wait for the threads left. The stop reaches those threads
// wherever they wait. Where they all sleep the kernel's clock runs fast, so a wait that never ends
// shows as the wait's 30-s cap (a failed stop) within a fraction of a second; a thread in its
// waiter's Wait is woken from it by the stop, not left to the end of its 2-s cycle.
struct SKernelStopCase {
    const char* szName;
    const char* szRetireMs;  // the retirement time of threads added for inline steps
    int32_t nThreads;        // the group grows to this many
    bool bKeepSocket;        // the socket stays registered (else it leaves before the stop)
    int64_t nBoundMs;        // the most the stop may take
};

// The case's name where a test's parameter is shown.
void PrintTo(const SKernelStopCase& c, std::ostream* pOut) { *pOut << c.szName; }

class SleepWakerKernelStopTest : public SleepWakerStopTest, public ::testing::WithParamInterface<SKernelStopCase> {};

TEST_P(SleepWakerKernelStopTest, TheKernelsStopEndsTheThreadsOfAManagerStillHeld) {
    const SKernelStopCase& c = GetParam();
    if (c.szRetireMs) ::setenv("QUENFOLD_TEST_WAITER_RETIRE_MS", c.szRetireMs, 1);
    // The process's manager, pinned by the caching factory; this reference outlives the stop.
    ASSERT_TRUE(CreateInstanceById(m_pManager));
    SSocket& s = AddSocket();
    ASSERT_TRUE(Grow(s, c.nThreads)) << Manager()->ThreadCount();
    if (!c.bKeepSocket) m_pManager->RemoveSocket(s.fds[0]);
    // Every thread in its wait: in its waiter's Wait while the socket stays; else, once its cycle
    // has ended, asleep until woken or until it retires (a thread that retires meanwhile is gone).
    const std::initializer_list<long> calls = c.bKeepSocket ? EpollWaitCalls() : FutexWaitCalls();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const int32_t n = ThreadsNamed(kThreadName);
            return n > 0 && n == Manager()->ThreadCount() && ThreadsBlockedIn(kThreadName, calls) == n &&
                   (c.bKeepSocket || Manager()->WaitingThreadCount() == 0);
        },
        milliseconds(8000)))
        << Manager()->ThreadCount() << " threads, " << ThreadsBlockedIn(kThreadName, calls) << " in their wait";
    const int32_t nThreads = ThreadsNamed(kThreadName);
    if (!c.bKeepSocket) m_Kernel.SpeedUp(25600);
    const steady_clock::time_point tStart = steady_clock::now();
    const int32_t nStop = m_Kernel.Shutdown(3000000000);
    const int64_t nMs = MsSince(tStart);
    // The threads have left the registry; the system lets them go a moment later.
    EXPECT_TRUE(WaitUntil([&] { return ThreadsNamed(kThreadName) == 0; }, milliseconds(2000)))
        << ThreadsNamed(kThreadName) << " of " << nThreads << " threads left after the stop";
    // Released only now, as the delayed-release queue would: its threads have ended already.
    m_pManager = nullptr;
    EXPECT_EQ(0, nStop) << nThreads << " threads";
    EXPECT_LT(nMs, c.nBoundMs) << nThreads << " threads";
    std::printf("[ stop     ] %s: %d threads ended in %lld ms\n", c.szName, nThreads, static_cast<long long>(nMs));
}

// A thread blocked in its waiter's Wait (a socket still registered) sees the stop at the end of
// its 2-s cycle at the latest; the others at once. The slow-wake threads are those that stay: the
// threads added for inline steps retire after 50 ms there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SleepWakerKernelStopTest,
    ::testing::Values(SKernelStopCase{"OneThreadAsleepUntilWoken", nullptr, 1, false, kDestroyBoundMs},
                      SKernelStopCase{"SlowWakeThreadsAsleepUntilWoken", "50", CInetSocketSleepWakerManager::kMaxThreadsPerGroup,
                                      false, kDestroyBoundMs},
                      SKernelStopCase{"InlineThreadAsleepUntilItRetires", nullptr, 2, false, kDestroyBoundMs},
                      SKernelStopCase{"ThreadsBlockedInTheirWait", nullptr, 2, true, kDestroyBoundMs}),
    [](const ::testing::TestParamInfo<SKernelStopCase>& info) { return std::string(info.param.szName); });

}  // namespace

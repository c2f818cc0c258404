// EpollTest.cpp: the epoll waiter: readiness reported by context, a wake consumed by one wait, and
// the stop that ends the waits of every thread on the set, those under way and those to come.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Epoll.h"
#include "platform/XResult.h"
#include "platform/tests/TaskSyscalls.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int64_t MsSince(steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count();
}

// A connected pair of datagram sockets; closed with the object.
struct SSocketPair {
    SSocketPair() { (void)::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~SSocketPair() {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

TEST(EpollWaiterTest, AReadableDescriptorIsReportedByItsContext) {
    CEpollWaiter waiter;
    ASSERT_TRUE(waiter.IsOpen());
    SSocketPair pair;
    ASSERT_EQ(XRES_OK, waiter.Add(pair.fds[0], 77));
    ASSERT_EQ(1, ::write(pair.fds[1], "x", 1));
    uint64_t nContext = 0;
    EXPECT_EQ(1, waiter.Wait(5000, &nContext));
    EXPECT_EQ(77u, nContext);
}

TEST(EpollWaiterTest, AWakeEndsOneWaitAndIsThenConsumed) {
    CEpollWaiter waiter;
    waiter.Wake();
    uint64_t nContext = 0;
    const steady_clock::time_point tStart = steady_clock::now();
    EXPECT_EQ(0, waiter.Wait(5000, &nContext));
    EXPECT_LT(MsSince(tStart), 4000);
    // Consumed: the next wait runs its time out.
    const steady_clock::time_point tSecond = steady_clock::now();
    EXPECT_EQ(0, waiter.Wait(50, &nContext));
    EXPECT_GE(MsSince(tSecond), 40);
}

// Threads blocked on the set, with one wait each or with batches: one Stop ends every wait, and
// every later wait (a thread on its way into its next one) returns at once.
TEST(EpollWaiterTest, StopEndsTheWaitOfEveryThreadAndOfEveryLaterWait) {
    constexpr int kThreads = 8;
    CEpollWaiter waiter;
    SSocketPair pair;
    ASSERT_EQ(XRES_OK, waiter.Add(pair.fds[0], 5));
    std::atomic<int> nEntered{0};
    std::atomic<int> nReturned{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            (void)pthread_setname_np(pthread_self(), "EpollStopTest");
            uint64_t rgContexts[4] = {};
            nEntered.fetch_add(1);
            if (i % 2) (void)waiter.Wait(20000, rgContexts);
            else (void)waiter.WaitMany(20000, rgContexts, 4);
            nReturned.fetch_add(1);
        });
    }
    while (nEntered.load() < kThreads) std::this_thread::yield();
    // Every thread blocked in epoll_wait (bounded: a thread still on its way there would do too).
    const steady_clock::time_point tBlocked = steady_clock::now();
    while (ThreadsBlockedIn("EpollStopTest", EpollWaitCalls()) < kThreads && MsSince(tBlocked) < 5000) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(kThreads, ThreadsBlockedIn("EpollStopTest", EpollWaitCalls()));
    const steady_clock::time_point tStop = steady_clock::now();
    waiter.Stop();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kThreads, nReturned.load());
    EXPECT_LT(MsSince(tStop), 5000) << "a wait ran on after the stop";
    EXPECT_TRUE(waiter.IsStopped());
    uint64_t nContext = 0;
    const steady_clock::time_point tLater = steady_clock::now();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(0, waiter.Wait(20000, &nContext));
    EXPECT_LT(MsSince(tLater), 5000);
}

// A stop that comes while other waits are consuming a wake is not taken with it: the threads still
// blocked on the set end too. (A stress: the stop lands next to a consumed wake in some rounds.)
TEST(EpollWaiterTest, AStopNextToConsumedWakesStaysInForce) {
    for (int nRound = 0; nRound < 200; ++nRound) {
        CEpollWaiter waiter;
        std::atomic<bool> bStopped{false};
        std::atomic<int> nConsumed{0};
        std::vector<std::thread> consumers;
        for (int i = 0; i < 2; ++i) {
            consumers.emplace_back([&] {
                uint64_t rgContexts[2] = {};
                while (!bStopped.load()) {
                    if (waiter.WaitMany(20000, rgContexts, 2) == 0) nConsumed.fetch_add(1);
                }
            });
        }
        // Wakes until the consumers have taken a few; the stop follows the last one at once.
        for (int i = 0; i < 1000 && nConsumed.load() < 3; ++i) {
            waiter.Wake();
            std::this_thread::yield();
        }
        waiter.Wake();
        const steady_clock::time_point tStop = steady_clock::now();
        waiter.Stop();
        bStopped.store(true);
        for (std::thread& t : consumers) t.join();
        ASSERT_LT(MsSince(tStop), 5000) << "a wait blocked past the stop, round " << nRound;
        uint64_t nContext = 0;
        ASSERT_EQ(0, waiter.Wait(20000, &nContext));
    }
}

}  // namespace

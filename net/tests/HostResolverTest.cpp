// HostResolverTest.cpp: name lookups run on threads of their own, bounded in number and room, and
// every wait for one ends by its deadline whatever the executor's threads are doing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "net/HostResolver.h"
#include "net/ISocketStreamStatic.h"
#include "net/InetSocketBase.h"
#include "net/tests/NetFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A resolver the test controls: "ok-<n>.test" is 10.0.0.<n> at once, "slow-..." is 127.0.0.1
// after 300 ms, and "never-..." waits until the gate opens (at most 30 s), then does not resolve.
struct SFakeDns {
    static inline std::mutex lock;
    static inline std::condition_variable opened;
    static inline bool bOpen = false;
    static inline std::atomic<int32_t> nCalls{0};
    static inline std::atomic<int32_t> nRunning{0};
    static inline std::atomic<int32_t> nMostRunning{0};

    static uint32_t Resolve(const char* szHost) noexcept {
        ++nCalls;
        const int32_t nNow = ++nRunning;
        int32_t nMost = nMostRunning.load();
        while (nNow > nMost && !nMostRunning.compare_exchange_weak(nMost, nNow)) {
        }
        uint32_t nAddress = 0;
        if (std::strncmp(szHost, "ok-", 3) == 0) {
            nAddress = 0x0000000Au | (uint32_t(std::atoi(szHost + 3) & 0xFF) << 24);
        } else if (std::strncmp(szHost, "slow-", 5) == 0) {
            std::this_thread::sleep_for(300ms);
            nAddress = kLoopback;
        } else if (std::strncmp(szHost, "never-", 6) == 0) {
            std::unique_lock<std::mutex> guard(lock);
            (void)opened.wait_for(guard, 30s, [] { return bOpen; });
        }
        --nRunning;
        return nAddress;
    }
    static void Open() {
        {
            std::lock_guard<std::mutex> guard(lock);
            bOpen = true;
        }
        opened.notify_all();
    }
};

// Puts the fake in the system resolver's place for a test, and opens its gate at the end, so
// that no resolver thread stays blocked after it.
class CFakeDnsScope {
public:
    CFakeDnsScope() {
        SFakeDns::bOpen = false;
        SFakeDns::nCalls = 0;
        SFakeDns::nMostRunning = 0;
        m_pfnBefore = ReplaceDefaultHostResolver(&SFakeDns::Resolve);
    }
    ~CFakeDnsScope() {
        SFakeDns::Open();
        // The resolver's threads let go of what they hold before the test's kernel goes.
        (void)CHostResolver::Instance().WaitUntilIdle(60000);
        (void)ReplaceDefaultHostResolver(m_pfnBefore);
    }

private:
    HostResolveFn m_pfnBefore = nullptr;
};

// Threads of this process now.
int32_t ProcessThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

// Until pDone holds, at most tLimit.
template <class F>
bool WaitFor(F&& pDone, Clock::duration tLimit) {
    const auto tEnd = Clock::now() + tLimit;
    while (!pDone()) {
        if (Clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class HostResolverTest : public NetTest {
protected:
    CFakeDnsScope m_Dns;
};

TEST_F(HostResolverTest, ANameThatNeverResolvesEndsItsWaitByTheDeadline) {
    const auto tStart = Clock::now();
    EXPECT_EQ(0u, CHostResolver::Instance().Resolve("never-1.test", &SFakeDns::Resolve, 300));
    const auto tTook = Clock::now() - tStart;
    EXPECT_GE(tTook, 290ms);
    EXPECT_LT(tTook, 5s) << "the wait must end by its own deadline";
}

TEST_F(HostResolverTest, LookupsOfOneNameShareOneResolution) {
    std::vector<std::future<uint32_t>> answers;
    for (int i = 0; i < 8; ++i) {
        answers.push_back(std::async(std::launch::async, [] {
            return CHostResolver::Instance().Resolve("slow-shared.test", &SFakeDns::Resolve, 10000);
        }));
    }
    for (auto& answer : answers) EXPECT_EQ(kLoopback, answer.get());
    // Lookups that joined the one in flight did not ask again; one that came after it ended may.
    EXPECT_LE(SFakeDns::nCalls.load(), 2);
}

// A lookup that ends at once may call its onEnd on a resolver thread before Start has returned
// on the caller's: what the onEnd wakes reads the caller's part, which must hold the result by
// then. A forward's job that read it there found no address for a name that had resolved.
TEST_F(HostResolverTest, AnOnEndThatComesBeforeStartReturnsFindsTheResult) {
    constexpr int kThreads = 8;
    constexpr int kEach = 400;
    std::atomic<int32_t> nWrong{0}, nUnended{0}, nRefused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int n = (t * kEach + i) % 250 + 1;
                // Names of their own, so that no lookup joins another.
                const std::string name = "ok-" + std::to_string(n) + ".t" + std::to_string(t) + "-" + std::to_string(i);
                const uint32_t nExpected = 0x0000000Au | (uint32_t(n) << 24);
                std::atomic<uint32_t> nSeen{1};  // 1: the onEnd has not come yet
                CHostLookup lookup;
                if (!lookup.Start(name.c_str(), &SFakeDns::Resolve, [&] { nSeen = lookup.Result(); })) {
                    ++nRefused;  // a full resolver is another test's matter
                    continue;
                }
                if (!WaitFor([&] { return nSeen.load() != 1; }, 10s)) {
                    ++nUnended;
                    continue;
                }
                if (nSeen.load() != nExpected) ++nWrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, nWrong.load()) << "onEnds that found no result, of " << kThreads * kEach;
    EXPECT_EQ(0, nUnended.load());
    EXPECT_LT(nRefused.load(), kThreads * kEach / 2);
}

TEST_F(HostResolverTest, BeyondItsThreadsAndRoomALookupIsRefusedAtOnce) {
    CHostResolver& resolver = CHostResolver::Instance();
    const int64_t nRefusedBefore = resolver.RefusedCount();
    // Every thread blocked in a name that never resolves, and the room behind them full.
    std::vector<std::unique_ptr<CHostLookup>> held;
    auto hold = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            held.push_back(std::make_unique<CHostLookup>());
            if (!held.back()->Start(("never-" + std::to_string(held.size()) + ".test").c_str(), &SFakeDns::Resolve)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(hold(size_t(CHostResolver::kMaxThreads)));
    ASSERT_TRUE(WaitFor([&] { return resolver.BusyCount() == CHostResolver::kMaxThreads; }, 10s));
    ASSERT_TRUE(hold(CHostResolver::kMaxWaiting));
    EXPECT_EQ(CHostResolver::kMaxWaiting, resolver.WaitingCount());
    EXPECT_LE(resolver.ThreadCount(), CHostResolver::kMaxThreads);

    // The next distinct names fail at once, without a thread or a wait.
    const auto tStart = Clock::now();
    for (int i = 0; i < 50; ++i) {
        CHostLookup refused;
        EXPECT_FALSE(refused.Start(("ok-" + std::to_string(i) + ".test").c_str(), &SFakeDns::Resolve));
        EXPECT_TRUE(refused.IsRefused());
        EXPECT_EQ(0u, refused.Wait(Clock::now() + 10s));
    }
    EXPECT_LT(Clock::now() - tStart, 2s);
    EXPECT_EQ(nRefusedBefore + 50, resolver.RefusedCount());
    // A name already in flight is joined, not refused.
    CHostLookup joined;
    EXPECT_TRUE(joined.Start("never-1.test", &SFakeDns::Resolve));

    // Queued lookups nobody waits for any more give their room back before they run.
    held.resize(size_t(CHostResolver::kMaxThreads));
    EXPECT_EQ(0u, resolver.WaitingCount());
    CHostLookup fits;
    EXPECT_TRUE(fits.Start("ok-7.test", &SFakeDns::Resolve));

    // The resolver's threads come free, and the queued name resolves.
    SFakeDns::Open();
    EXPECT_EQ(0x0700000Au, fits.Wait(Clock::now() + 10s));
    EXPECT_LE(SFakeDns::nMostRunning.load(), CHostResolver::kMaxThreads);
}

TEST_F(HostResolverTest, CancelEndsAWaitAtOnce) {
    auto pLookup = std::make_shared<CHostLookup>();
    ASSERT_TRUE(pLookup->Start("never-cancel.test", &SFakeDns::Resolve));
    auto waited = std::async(std::launch::async, [pLookup] {
        const auto tStart = Clock::now();
        const uint32_t nAddress = pLookup->Wait(Clock::now() + 20s);
        return std::make_pair(nAddress, Clock::now() - tStart);
    });
    std::this_thread::sleep_for(100ms);
    pLookup->Cancel();
    ASSERT_EQ(std::future_status::ready, waited.wait_for(5s));
    const auto [nAddress, tTook] = waited.get();
    EXPECT_EQ(0u, nAddress);
    EXPECT_LT(tTook, 5s);
}

// The executor's every thread busy with work of its own: a socket's name lookup still ends (and
// finds its address), since no part of it needs one of those threads.
TEST_F(HostResolverTest, ALookupEndsWhileEveryExecutorThreadIsBusy) {
    TRef<IAsynchronizer> pExecutor;
    ASSERT_TRUE(CreateInstanceById(pExecutor));
    // Shared with the jobs, which may still be leaving their wait when the test ends.
    struct SGate {
        std::mutex lock;
        std::condition_variable opened;
        bool bOpen = false;
        std::atomic<int32_t> nStarted{0};
        std::atomic<int32_t> nEnded{0};
        void Open() {
            {
                std::lock_guard<std::mutex> guard(lock);
                bOpen = true;
            }
            opened.notify_all();
        }
    };
    auto pGate = std::make_shared<SGate>();
    struct SOpenAtEnd {
        std::shared_ptr<SGate> p;
        ~SOpenAtEnd() { p->Open(); }
    } openAtEnd{pGate};
    // More blocking jobs than the pool may have threads: the pool grows to its bound, and the
    // rest queue.
    constexpr int32_t kJobs = 600;
    for (int32_t i = 0; i < kJobs; ++i) {
        auto pJob = MakeDelegate<void()>("HostResolverTest::Busy", nullptr, [pGate] {
            ++pGate->nStarted;
            {
                std::unique_lock<std::mutex> guard(pGate->lock);
                (void)pGate->opened.wait_for(guard, 30s, [&] { return pGate->bOpen; });
            }
            ++pGate->nEnded;
        });
        ASSERT_TRUE(pJob);
        pExecutor->Asynchronize(nullptr, TRef<IDelegate>(pJob->AsDelegate()), 0, 3);
    }
    // The pool stops growing at its bound: as many jobs run as it has threads (none more for
    // half a second), the rest wait.
    int32_t nSeen = -1;
    auto tSeen = Clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            const int32_t n = pGate->nStarted.load();
            if (n != nSeen) {
                nSeen = n;
                tSeen = Clock::now();
            }
            return n > 0 && Clock::now() - tSeen >= 500ms;
        },
        60s));
    ASSERT_LT(pGate->nStarted.load(), kJobs) << "the executor should be full";
    ASSERT_GE(pGate->nStarted.load(), 256) << "the executor stopped growing early";

    auto resolved = std::async(std::launch::async, [] {
        TRef<IInetSocket> pSocket = NewSocket();
        return pSocket ? pSocket->GetIPByHost("ok-42.test") : 0u;
    });
    const bool bEnded = resolved.wait_for(10s) == std::future_status::ready;
    pGate->Open();
    ASSERT_TRUE(bEnded) << "the lookup waited for a thread of the full executor";
    EXPECT_EQ(0x2A00000Au, resolved.get());
    EXPECT_TRUE(WaitFor([&] { return pGate->nEnded.load() == kJobs; }, 60s));
}

// A flood of connects to distinct names that never resolve: each ends by its time-out, the
// resolver keeps to its threads, and the executor does not grow a thread per name.
TEST_F(HostResolverTest, AFloodOfConnectsToNamesThatNeverResolveEndsByTheirTimeOuts) {
    constexpr int32_t kConnects = 1500;
    const int32_t nThreadsBefore = ProcessThreads();
    // Shared with the completions, which outlive the test when it fails early.
    struct SCounts {
        std::atomic<int32_t> nCompleted{0};
        std::atomic<int32_t> nTimedOut{0};
        std::atomic<int32_t> nRefused{0};
    };
    auto pCounts = std::make_shared<SCounts>();
    std::atomic<int32_t>& nCompleted = pCounts->nCompleted;
    std::atomic<int32_t>& nTimedOut = pCounts->nTimedOut;
    std::vector<TRef<IInetSocket>> sockets;
    std::vector<TRef<ICancelable>> handles;
    const auto tStart = Clock::now();
    for (int32_t i = 0; i < kConnects; ++i) {
        TRef<IInetSocket> pSocket = NewSocket();
        ASSERT_TRUE(pSocket);
        auto pDone = MakeDelegate<int32_t(int32_t)>("HostResolverTest::Connected", nullptr, [pCounts](int32_t nResult) {
            // The time runs out while the name is looked up: the name server's time-out.
            if (nResult == XRES_NAMETIMEOUT) ++pCounts->nTimedOut;
            if (nResult == XRES_QUEUEFULL) ++pCounts->nRefused;
            ++pCounts->nCompleted;
            return XRES_OK;
        });
        ASSERT_TRUE(pDone);
        TRef<ICancelable> pHandle;
        const std::string number = std::to_string(i);
        const std::u16string host = u"never-flood-" + std::u16string(number.begin(), number.end()) + u".test";
        ASSERT_EQ(XRES_OK, pSocket->AsyncConnect(pHandle.Receive(), pDone->AsDelegate(), host.c_str(), 80, 1000));
        sockets.push_back(pSocket);
        handles.push_back(pHandle);
    }
    int32_t nMostThreads = 0;
    const bool bAll = WaitFor(
        [&] {
            nMostThreads = std::max(nMostThreads, ProcessThreads());
            return nCompleted.load() == kConnects;
        },
        20s);
    SFakeDns::Open();
    ASSERT_TRUE(bAll) << nCompleted.load() << " of " << kConnects << " connects ended";
    EXPECT_LT(Clock::now() - tStart, 10s);
    // Those the resolver had room for waited out their time; the others failed at once.
    EXPECT_GT(nTimedOut.load(), 0);
    EXPECT_GT(CHostResolver::Instance().RefusedCount(), 0);
    EXPECT_GT(pCounts->nRefused.load(), 0);
    EXPECT_EQ(kConnects, nTimedOut.load() + pCounts->nRefused.load()) << "each ends for one of the two reasons";
    EXPECT_LE(SFakeDns::nMostRunning.load(), CHostResolver::kMaxThreads);
    EXPECT_LT(nMostThreads - nThreadsBefore, 200) << "threads grew with the names";
    for (auto& pSocket : sockets) (void)pSocket->Close();
}

// A name that resolves while its connect waits: the connect goes on to the address found, and
// the name is kept in the host cache.
TEST_F(HostResolverTest, AConnectToANameGoesToTheAddressTheResolverFound) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    auto pResult = std::make_shared<std::promise<int32_t>>();
    auto pDone = MakeDelegate<int32_t(int32_t)>("HostResolverTest::Connected", nullptr, [pResult](int32_t nResult) {
        pResult->set_value(nResult);
        return XRES_OK;
    });
    ASSERT_TRUE(pDone);
    TRef<IInetSocket> pSocket = NewSocket();
    TRef<ICancelable> pHandle;
    ASSERT_EQ(XRES_OK, pSocket->AsyncConnect(pHandle.Receive(), pDone->AsDelegate(), u"slow-loop.test", nPort, 5000));
    auto answer = pResult->get_future();
    ASSERT_EQ(std::future_status::ready, answer.wait_for(10s));
    EXPECT_GE(answer.get(), 0);
    EXPECT_TRUE(pSocket->IsConnected());
    EXPECT_TRUE(AcceptWithin(pListener.Get()));
    EXPECT_EQ(kLoopback, pFactory->LookupHostCache("slow-loop.test"));
    (void)pSocket->Close();
}

}  // namespace

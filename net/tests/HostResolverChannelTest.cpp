// HostResolverChannelTest.cpp: the system's own resolve function goes through one c-ares channel,
// here pointed at a fake name server on loopback: thousands of names nobody answers are in flight
// on it at once while good names are answered at their normal speed, without a thread per name;
// beyond its room a lookup fails at once and is logged; lookups of one name share one query; and
// every wait ends by its deadline or its cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/XMLLog.h"
#include "kernel/Delegate.h"
#include "net/HostResolver.h"
#include "net/InetSocketBase.h"
#include "net/tests/FakeNameServer.h"
#include "net/tests/NetFixture.h"
#include "net/tests/RecordingLog.h"
#include "platform/PosixSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr HostResolveFn kSystem = &CPosixSocket::ResolveIPv4;

// The try of a query to the fake server waits this long, once: a name it never answers leaves the
// channel after it.
constexpr int32_t kTryMs = 2000;

uint32_t Address(const char* szDotted) {
    in_addr address{};
    return ::inet_pton(AF_INET, szDotted, &address) == 1 ? address.s_addr : 0;
}

// Resident memory of this process now, in kB.
int64_t ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    }
    return -1;
}

// Threads of this process now.
int32_t ProcessThreads() {
    std::error_code error;
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task", error);
    return error ? -1 : int32_t(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// Descriptors this process holds now.
int32_t OpenDescriptors() {
    std::error_code error;
    const auto fds = std::filesystem::directory_iterator("/proc/self/fd", error);
    return error ? -1 : int32_t(std::distance(std::filesystem::begin(fds), std::filesystem::end(fds)));
}

int64_t MsSince(Clock::time_point tStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count();
}

// The event log, echoing to a main log that keeps its lines.
struct SLogBound {
    SLogBound() {
        CRecordingLog::Bind();
        RegisterXMLLogClasses();
    }
};

// The channel asks the fake server only; at the end, once nothing is in flight, the system's
// configuration again.
class HostResolverChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Server.Address().empty()) << "the fake name server cannot listen";
        ASSERT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000));
        CHostResolver::Instance().UseNameServerForTests(m_Server.Address().c_str(), kTryMs, 1);
    }
    void TearDown() override {
        // Names nobody answers leave the channel by their time-out.
        EXPECT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000)) << CHostResolver::Instance().InFlightCount();
        CHostResolver::Instance().UseNameServerForTests(nullptr, 0, 0);
    }

    SLogBound m_LogBound;
    CNetClassesBound m_Bound;
    CKernelScope m_Kernel;
    CFakeNameServer m_Server;
};

// The system's resolve function reads addresses written out and the hosts file itself: the channel
// gives the same answers, and a name the server does not know, or an empty one, gives none.
TEST_F(HostResolverChannelTest, AnswersAsTheSystemsResolverDoes) {
    m_Server.SetAddresses("two.ok.test", {"127.0.0.2", "127.0.0.3"});
    struct SCase {
        const char* szName;
        uint32_t nExpected;
        bool bSameAsSystem;  // the system's resolver (which asks the machine's servers) agrees
    };
    const SCase cases[] = {
        {"10.1.2.3", Address("10.1.2.3"), true},
        {"127.1", Address("127.0.0.1"), true},
        {"0x7f.0.0.1", Address("127.0.0.1"), true},
        {"localhost", Address("127.0.0.1"), true},
        {"host.ok.test", Address("10.9.8.7"), false},
        {"HOST.OK.TEST", Address("10.9.8.7"), false},
        {"two.ok.test", Address("127.0.0.2"), false},  // the first address
        {"unknown.test", 0, false},
        {"", 0, true},
    };
    for (const SCase& c : cases) {
        const auto tStart = Clock::now();
        EXPECT_EQ(c.nExpected, CHostResolver::Instance().Resolve(c.szName, kSystem, 5000)) << c.szName;
        EXPECT_LT(MsSince(tStart), 1000) << c.szName;
        if (c.bSameAsSystem) {
            EXPECT_EQ(CPosixSocket::ResolveIPv4(c.szName), c.nExpected) << c.szName;
        }
    }
    EXPECT_EQ(0, m_Server.Asked("10.1.2.3")) << "an address written out is not asked for";
}

// Thousands of names the server never answers, in flight at once: good names, each asked for the
// first time, are still answered well under a second, and the process does not grow a thread per
// name.
TEST_F(HostResolverChannelTest, GoodNamesAreAnsweredPromptlyWhileThousandsOfSilentOnesAreInFlight) {
    constexpr int kSilent = 3000;
    CHostResolver& resolver = CHostResolver::Instance();
    const int32_t nThreadsBefore = ProcessThreads();
    std::vector<std::unique_ptr<CHostLookup>> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<CHostLookup>());
        ASSERT_TRUE(silent.back()->Start(("s" + std::to_string(i) + ".never.test").c_str(), kSystem)) << i;
    }
    EXPECT_GE(resolver.InFlightCount(), size_t(kSilent) - 50);  // (the first may have left already)
    ASSERT_TRUE(WaitUntil([&] { return m_Server.AskedInAll() >= kSilent / 2; }, 5s)) << m_Server.AskedInAll();
    int64_t nSlowestMs = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "good" + std::to_string(i) + ".ok.test";
        const auto tStart = Clock::now();
        EXPECT_EQ(Address("10.9.8.7"), resolver.Resolve(name.c_str(), kSystem, 5000)) << name;
        nSlowestMs = std::max(nSlowestMs, MsSince(tStart));
    }
    EXPECT_LT(nSlowestMs, 1000) << "good names waited behind the silent ones";
    EXPECT_LT(ProcessThreads() - nThreadsBefore, 10) << "threads grew with the names";
    EXPECT_TRUE(resolver.IsChannelRunning());
    // The silent names end by their time-out, with no address.
    for (auto& pLookup : silent) EXPECT_EQ(0u, pLookup->Wait(Clock::now() + 10s));
    EXPECT_TRUE(silent.front()->IsDone());
}

// With its room full of names in flight, the channel refuses the next distinct name at once and
// says so in the log; a name already in flight is joined, not refused; once the names leave, a new
// one fits again.
TEST_F(HostResolverChannelTest, BeyondItsRoomALookupIsRefusedAtOnceAndLogged) {
    CHostResolver& resolver = CHostResolver::Instance();
    // Tries long enough that none of the held names leaves while the test looks.
    resolver.UseNameServerForTests(m_Server.Address().c_str(), 5000, 1);
    CRecordingLog::Clear();
    const int64_t nRefusedBefore = resolver.RefusedCount();
    std::vector<std::unique_ptr<CHostLookup>> held;
    const int64_t nKbBefore = ResidentKb();
    const int32_t nDescriptorsBefore = OpenDescriptors();
    for (size_t i = 0; i < CHostResolver::kMaxInFlight; ++i) {
        held.push_back(std::make_unique<CHostLookup>());
        ASSERT_TRUE(held.back()->Start(("h" + std::to_string(i) + ".never.test").c_str(), kSystem)) << i;
    }
    // (All sent, as far as the server got them; the figure, which counts the server's books too,
    // is for the reader.)
    (void)WaitUntil([&] { return m_Server.AskedInAll() >= int32_t(CHostResolver::kMaxInFlight); }, 2s);
    std::cout << "resident memory with the room full: " << ResidentKb() - nKbBefore << " kB more\n";
    // One query a name (one try, no search domains), at most 8 queries a source port: the ports
    // the names hold stay bounded by the room.
    const int32_t nDescriptors = OpenDescriptors() - nDescriptorsBefore;
    std::cout << "descriptors with the room full: " << nDescriptors << " more\n";
    EXPECT_LE(nDescriptors, int32_t(CHostResolver::kMaxInFlight / 8 + 16));
    const auto tStart = Clock::now();
    for (int i = 0; i < 20; ++i) {
        CHostLookup refused;
        EXPECT_FALSE(refused.Start(("r" + std::to_string(i) + ".ok.test").c_str(), kSystem));
        EXPECT_TRUE(refused.IsRefused());
        EXPECT_EQ(0u, refused.Wait(Clock::now() + 10s));
    }
    EXPECT_LT(Clock::now() - tStart, 1s);
    EXPECT_EQ(nRefusedBefore + 20, resolver.RefusedCount());
    // One line for the lot (the rest are counted for the next).
    EXPECT_EQ(1, CRecordingLog::CountLines("refused for lack of room (8192 names in flight)"));
    CHostLookup joined;
    EXPECT_TRUE(joined.Start("h1.never.test", kSystem));
    // The held names leave by their time-out, their waiters gone or not; then a new name fits.
    held.clear();
    ASSERT_TRUE(WaitUntil([&] { return resolver.InFlightCount() == 0; }, 30s)) << resolver.InFlightCount();
    CHostLookup fits;
    ASSERT_TRUE(fits.Start("fits.ok.test", kSystem));
    EXPECT_EQ(Address("10.9.8.7"), fits.Wait(Clock::now() + 5s));
}

// The refusals the log counts, in the lines of the channel's room: their sum, and how many lines.
std::pair<int64_t, size_t> CountedRefusals() {
    const std::vector<std::string> lines = CRecordingLog::LinesWith("refused for lack of room (8192 names in flight)");
    int64_t nSum = 0;
    for (const std::string& line : lines) {
        const size_t nAt = line.find("Name lookups: ");
        if (nAt != std::string::npos) nSum += std::atoll(line.c_str() + nAt + 14);
    }
    return {nSum, lines.size()};
}

// The log's counts of refused lookups add up to the refusals: the first of a flood is said at once,
// the rest when their report is due - at the first lookup 10 s after the last line, once there is
// room again, or at the stop, whichever comes first.
TEST_F(HostResolverChannelTest, TheRefusalsCountedInTheLogAddUpToTheRefusals) {
    CHostResolver& resolver = CHostResolver::Instance();
    struct SOpenAgain {
        ~SOpenAgain() { CHostResolver::Instance().Open(); }
    } openAgain;
    // Earlier refusals of the binary's tests are reported by a stop: this test counts its own.
    resolver.Close(5000);
    resolver.Open();
    CRecordingLog::Clear();
    const int64_t nRefusedBefore = resolver.RefusedCount();
    // Tries of 3 s: the held names leave after them.
    resolver.UseNameServerForTests(m_Server.Address().c_str(), 3000, 1);
    std::vector<std::unique_ptr<CHostLookup>> held;
    auto fill = [&](const char* szPrefix) {
        for (size_t i = 0; i < CHostResolver::kMaxInFlight; ++i) {
            held.push_back(std::make_unique<CHostLookup>());
            if (!held.back()->Start((szPrefix + std::to_string(i) + ".never.test").c_str(), kSystem)) return false;
        }
        return true;
    };
    auto refuse = [&](const char* szPrefix, int nCount) {
        for (int i = 0; i < nCount; ++i) {
            CHostLookup refused;
            EXPECT_FALSE(refused.Start((szPrefix + std::to_string(i) + ".ok.test").c_str(), kSystem));
            EXPECT_TRUE(refused.IsRefused());
        }
    };

    // A flood of 20: the first is counted at once, the rest wait for their report.
    ASSERT_TRUE(fill("a"));
    const auto tFirst = Clock::now();
    refuse("ra", 20);
    EXPECT_EQ(std::make_pair(int64_t(1), size_t(1)), CountedRefusals());
    // The room comes back: the first lookup 10 s after that line reports the other 19.
    held.clear();
    ASSERT_TRUE(WaitUntil([&] { return resolver.InFlightCount() == 0; }, 30s)) << resolver.InFlightCount();
    EXPECT_EQ(std::make_pair(int64_t(1), size_t(1)), CountedRefusals()) << "the rest was counted early";
    int nBack = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            EXPECT_EQ(Address("10.9.8.7"),
                      resolver.Resolve(("back" + std::to_string(nBack++) + ".ok.test").c_str(), kSystem, 5000));
            return CountedRefusals().first == 20;
        },
        20s));
    EXPECT_GE(MsSince(tFirst), CHostResolver::kRefusalLogMs);
    EXPECT_EQ(size_t(2), CountedRefusals().second);

    // Another flood within 10 s of that line: its 7 are counted at the stop.
    ASSERT_TRUE(fill("b"));
    refuse("rb", 7);
    EXPECT_EQ(int64_t(20), CountedRefusals().first);
    resolver.Close(5000);
    held.clear();
    EXPECT_EQ(std::make_pair(int64_t(27), size_t(3)), CountedRefusals());
    EXPECT_EQ(nRefusedBefore + 27, resolver.RefusedCount());
}

// Lookups of one name in flight share one query: the server is asked once, and each gets the
// address; every onEnd is called once.
TEST_F(HostResolverChannelTest, LookupsOfOneNameInFlightShareOneQuery) {
    constexpr int kLookups = 10;
    std::atomic<int> nEnded{0};
    std::vector<std::unique_ptr<CHostLookup>> lookups;
    for (int i = 0; i < kLookups; ++i) {
        lookups.push_back(std::make_unique<CHostLookup>());
        ASSERT_TRUE(lookups.back()->Start("shared.slow.test", kSystem, [&nEnded] { ++nEnded; }));
    }
    for (auto& pLookup : lookups) EXPECT_EQ(Address("127.0.0.1"), pLookup->Wait(Clock::now() + 5s));
    EXPECT_TRUE(WaitUntil([&] { return nEnded.load() == kLookups; }, 5s)) << nEnded.load();
    EXPECT_EQ(1, m_Server.Asked("shared.slow.test"));
}

// A wait ends by its deadline, or at once when cancelled, while the name is still in flight; the
// lookup itself goes on to its end (its onEnd is called), and a cancelled part reads no address.
TEST_F(HostResolverChannelTest, WaitsEndByTheirDeadlineOrCancelWhileTheQueryGoesOn) {
    // The synchronous wait with a short bound in place of its 15 s.
    auto tStart = Clock::now();
    EXPECT_EQ(0u, CHostResolver::Instance().Resolve("deadline.never.test", kSystem, 300));
    EXPECT_GE(MsSince(tStart), 290);
    EXPECT_LT(MsSince(tStart), kTryMs) << "the wait must end by its own deadline, not the query's";
    EXPECT_EQ(15000, kResolveTimeoutMs);

    // A cancel ends a wait on another thread at once.
    std::atomic<bool> bEnded{false};
    auto pLookup = std::make_shared<CHostLookup>();
    ASSERT_TRUE(pLookup->Start("cancel.never.test", kSystem, [&bEnded] { bEnded = true; }));
    auto waited = std::async(std::launch::async, [pLookup] {
        const auto t = Clock::now();
        const uint32_t nAddress = pLookup->Wait(Clock::now() + 20s);
        return std::make_pair(nAddress, MsSince(t));
    });
    std::this_thread::sleep_for(100ms);
    tStart = Clock::now();
    pLookup->Cancel();
    ASSERT_EQ(std::future_status::ready, waited.wait_for(5s));
    const auto [nAddress, nWaitedMs] = waited.get();
    EXPECT_EQ(0u, nAddress);
    EXPECT_LT(MsSince(tStart), 1000);
    EXPECT_LT(nWaitedMs, kTryMs);
    EXPECT_FALSE(pLookup->IsDone());
    // The query ends by its time-out and calls the onEnd.
    EXPECT_TRUE(WaitUntil([&] { return bEnded.load(); }, 10s));
    EXPECT_TRUE(pLookup->IsDone());
    EXPECT_EQ(0u, pLookup->Result());

    // A name that resolves late: its onEnd wakes the caller, whose part reads the address; a
    // cancelled part reads none.
    std::atomic<bool> bLate{false};
    CHostLookup late, cancelled;
    ASSERT_TRUE(late.Start("late.slow.test", kSystem, [&bLate] { bLate = true; }));
    ASSERT_TRUE(cancelled.Start("late.slow.test", kSystem));
    cancelled.Cancel();
    EXPECT_FALSE(late.IsDone());
    EXPECT_TRUE(WaitUntil([&] { return bLate.load(); }, 5s));
    EXPECT_EQ(Address("127.0.0.1"), late.Result());
    EXPECT_EQ(0u, cancelled.Result());
}

// An ended lookup tells why it found no address, as the log says it to an operator: a name nobody
// knows apart from a name without an IPv4 address and a server that never answered; a lookup still
// in flight reads as a name server that has not answered yet.
TEST_F(HostResolverChannelTest, ALookupWithoutAnAddressTellsWhy) {
    struct SCase {
        const char* szName;
        int32_t nFailure;
    };
    const SCase cases[] = {
        {"host.ok.test", XRES_OK},
        {"nobody.test", XRES_NOSUCHNAME},
        {"host.noaddr.test", XRES_NONAMEADDRESS},
        // One try of kTryMs, then the channel gives up on it.
        {"host.never.test", XRES_NAMETIMEOUT},
        {"", XRES_NAMEFAILED},
    };
    std::vector<std::unique_ptr<CHostLookup>> lookups;
    for (const SCase& c : cases) {
        lookups.push_back(std::make_unique<CHostLookup>());
        ASSERT_TRUE(lookups.back()->Start(c.szName, kSystem)) << c.szName;
    }
    EXPECT_EQ(XRES_NAMETIMEOUT, lookups[3]->Failure()) << "in flight";
    for (size_t i = 0; i < lookups.size(); ++i) {
        SCOPED_TRACE(cases[i].szName);
        (void)lookups[i]->Wait(Clock::now() + std::chrono::milliseconds(kTryMs + 5000));
        EXPECT_TRUE(lookups[i]->IsDone());
        EXPECT_EQ(cases[i].nFailure, lookups[i]->Failure());
        EXPECT_EQ(cases[i].nFailure == XRES_OK, lookups[i]->Result() != 0);
    }
    CHostLookup cancelled;
    ASSERT_TRUE(cancelled.Start("host.ok.test", kSystem));
    cancelled.Cancel();
    EXPECT_EQ(XRES_CANCELLED, cancelled.Failure());
}

// The process's stop closes the resolver: lookups in flight (names never answered, and one
// answered late) end at once without an address, their waiters wake and their onEnds are called,
// a job waiting for its name is cancelled (its caller told so) instead of run, and the channel's
// thread ends. Until the resolver opens again every lookup is refused at once, good names too.
TEST_F(HostResolverChannelTest, CloseEndsEveryLookupInFlightAndTheChannelsThread) {
    CHostResolver& resolver = CHostResolver::Instance();
    struct SOpenAgain {
        ~SOpenAgain() { CHostResolver::Instance().Open(); }
    } openAgain;
    const char* const names[] = {"a.never.test", "b.never.test", "late.slow.test"};
    std::atomic<int32_t> nEnded{0};
    std::vector<std::unique_ptr<CHostLookup>> lookups;
    for (const char* szName : names) {
        lookups.push_back(std::make_unique<CHostLookup>());
        ASSERT_TRUE(lookups.back()->Start(szName, kSystem, [&nEnded] { ++nEnded; })) << szName;
    }
    auto waited = std::async(std::launch::async, [&] { return lookups[0]->Wait(Clock::now() + 20s); });
    // A job waiting for its name: at the stop its cancellation runs, not the job.
    std::atomic<int32_t> nRan{0};
    std::atomic<int32_t> nCancelled{0};
    auto pCancelled = MakeDelegate<int32_t(int32_t)>("HostResolverChannelTest::Cancelled", nullptr,
                                                     [&nCancelled](int32_t nResult) {
                                                         if (nResult == XRES_CANCELLED) ++nCancelled;
                                                         return 0;
                                                     });
    ASSERT_TRUE(pCancelled);
    TRef<ICancelable> pJob;
    AsyncResolveThen(pJob.Receive(), "HostResolverChannelTest::Job", nullptr, "job.never.test", kSystem, 20000,
                     [&nRan](uint32_t) { ++nRan; }, TRef<IDelegate>(pCancelled.Get()));
    ASSERT_TRUE(pJob);
    ASSERT_TRUE(WaitUntil([&] { return m_Server.Asked("job.never.test") > 0 && m_Server.Asked("late.slow.test") > 0; }, 5s));
    EXPECT_TRUE(resolver.IsChannelRunning());

    const auto tClose = Clock::now();
    resolver.Close(5000);
    EXPECT_LT(MsSince(tClose), 1000) << "no lookup's time-out is waited for";
    EXPECT_EQ(int32_t(std::size(names)), nEnded.load());
    EXPECT_EQ(1, nCancelled.load());
    ASSERT_EQ(std::future_status::ready, waited.wait_for(1s));
    EXPECT_EQ(0u, waited.get());
    for (const auto& pLookup : lookups) {
        EXPECT_TRUE(pLookup->IsDone());
        EXPECT_EQ(0u, pLookup->Result());
    }
    EXPECT_FALSE(resolver.IsChannelRunning());
    EXPECT_EQ(0u, resolver.InFlightCount());
    EXPECT_TRUE(resolver.WaitUntilIdle(0));

    // Closed: refused at once, and a job started now is cancelled at once.
    m_Server.SetAddresses("good.ok.test", {"127.0.0.7"});
    CHostLookup refused;
    EXPECT_FALSE(refused.Start("good.ok.test", kSystem));
    EXPECT_TRUE(refused.IsRefused());
    EXPECT_EQ(0u, resolver.Resolve("good.ok.test", kSystem, 5000));
    TRef<ICancelable> pLate;
    AsyncResolveThen(pLate.Receive(), "HostResolverChannelTest::Job", nullptr, "later.ok.test", kSystem, 20000,
                     [&nRan](uint32_t) { ++nRan; }, TRef<IDelegate>(pCancelled.Get()));
    EXPECT_EQ(2, nCancelled.load());
    EXPECT_FALSE(resolver.IsChannelRunning());
    EXPECT_EQ(0, m_Server.Asked("good.ok.test"));

    // Open again: names resolve through a new channel.
    resolver.Open();
    EXPECT_EQ(Address("127.0.0.7"), resolver.Resolve("good.ok.test", kSystem, 5000));
    EXPECT_EQ(0, nRan.load());
}

// A connect to a name the server answers goes to its address, through the socket's own lookup.
TEST_F(HostResolverChannelTest, ASocketResolvesThroughTheChannel) {
    m_Server.SetAddresses("loop.ok.test", {"127.0.0.1"});
    TRef<IInetSocket> pSocket = NewSocket();
    ASSERT_TRUE(pSocket);
    EXPECT_EQ(kLoopback, pSocket->GetIPByHost("loop.ok.test"));
    EXPECT_EQ(0u, pSocket->GetIPByHost("nobody.test"));
}

}  // namespace

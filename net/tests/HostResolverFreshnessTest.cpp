// HostResolverFreshnessTest.cpp: the resolver's channel keeps what the system's own resolver gives:
// a change of the resolver configuration is taken up by the next names within a second or two while
// names are in flight (which end on the configuration they began with), and a UDP source port
// carries a few queries at most, an answer counting only on the port its query went out from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net/HostResolver.h"
#include "net/ResolverSockets.h"
#include "net/tests/FakeNameServer.h"
#include "net/tests/NetFixture.h"
#include "platform/PosixSocket.h"
#include "platform/XResult.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr HostResolveFn kSystem = &CPosixSocket::ResolveIPv4;

// The most queries one source port may carry.
constexpr int32_t kMostPerPort = 8;
static_assert(CResolverSockets::kMaxQueriesPerPort <= kMostPerPort);

uint32_t Address(const char* szDotted) {
    in_addr address{};
    return ::inet_pton(AF_INET, szDotted, &address) == 1 ? address.s_addr : 0;
}

int64_t MsSince(Clock::time_point tStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count();
}

// The most queries any one source port carried, and how many ports there were. A port number the
// system gave again to a later socket counts as another port: it is one.
std::pair<int32_t, size_t> BusiestPort(CFakeNameServer& server) {
    const std::map<std::pair<uint16_t, uint64_t>, int32_t> ports = server.AskedBySocket();
    int32_t nMost = 0;
    for (const auto& entry : ports) {
        EXPECT_NE(0u, entry.first.second) << "the socket of port " << entry.first.first << " was not found";
        nMost = std::max(nMost, entry.second);
    }
    return {nMost, ports.size()};
}

// Two name servers on one port, server A on 127.0.0.1 and server B on 127.0.0.2, and a resolver
// configuration file of the test's own (under TMPDIR) that the channel reads in place of the
// system's, asking its servers on that port. A knows every *.ok.test name as 10.1.1.1, B as 10.2.2.2.
class HostResolverConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 20 && !m_pB; ++i) {
            m_pA = std::make_unique<CFakeNameServer>("127.0.0.1");
            if (m_pA->Port() == 0) continue;
            m_pB = std::make_unique<CFakeNameServer>("127.0.0.2", m_pA->Port());
            if (m_pB->Port() == 0) m_pB.reset();  // that port is taken on 127.0.0.2: another pair
        }
        ASSERT_TRUE(m_pB) << "no port free on both loopback addresses";
        m_pA->SetDefaultAddress("10.1.1.1");
        m_pB->SetDefaultAddress("10.2.2.2");
        const char* szTemp = std::getenv("TMPDIR");
        m_Path = std::filesystem::path(szTemp && *szTemp ? szTemp : "/tmp") /
                 ("resolv-" + std::to_string(::getpid()) + "-" + std::to_string(m_pA->Port()) + ".conf");
        ASSERT_TRUE(Write(m_Path, "nameserver 127.0.0.1\n"));
        ASSERT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000));
        CHostResolver::Instance().UseResolvConfForTests(m_Path.c_str(), m_pA->Port());
    }
    void TearDown() override {
        EXPECT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000)) << CHostResolver::Instance().InFlightCount();
        CHostResolver::Instance().UseResolvConfForTests(nullptr, 0);
        std::error_code error;
        std::filesystem::remove(m_Path, error);
        std::filesystem::remove(m_Path.string() + ".new", error);
    }
    // Writes the file in place (its inode kept), or through a new file renamed over it.
    static bool Write(const std::filesystem::path& path, const std::string& text, bool bReplace = false) {
        const std::string target = bReplace ? path.string() + ".new" : path.string();
        {
            std::ofstream out(target, std::ios::trunc);
            out << text;
            out.close();
            if (!out) return false;
        }
        if (!bReplace) return true;
        std::error_code error;
        std::filesystem::rename(target, path, error);
        return !error;
    }

    CNetClassesBound m_Bound;
    CKernelScope m_Kernel;
    std::unique_ptr<CFakeNameServer> m_pA;
    std::unique_ptr<CFakeNameServer> m_pB;
    std::filesystem::path m_Path;
};

// Each change of the file, made while names are in flight, is taken up by the next names within
// two seconds; the names in flight end with the server they were sent to, which the new one is not
// asked for.
TEST_F(HostResolverConfigurationTest, TheNextNamesTakeUpAChangeWhileNamesInFlightEndOnTheirs) {
    CHostResolver& resolver = CHostResolver::Instance();
    m_pA->SetSlowMs(2500);
    m_pB->SetSlowMs(2500);
    EXPECT_EQ(Address("10.1.1.1"), resolver.Resolve("first.ok.test", kSystem, 5000));
    struct SStep {
        const char* szWhat;
        const char* szText;
        bool bReplace;
        const char* szNamePrefix;  // the fresh names asked after the change
        const char* szExpected;
    };
    const SStep steps[] = {
        {"rewritten in place to name server B", "nameserver 127.0.0.2\n", false, "in-place", "10.2.2.2"},
        {"replaced by a file naming server A", "nameserver 127.0.0.1\n", true, "replaced", "10.1.1.1"},
        // A bare name is looked up in the search domain the new file adds.
        {"rewritten to server B with a search domain", "nameserver 127.0.0.2\nsearch ok.test\n", false, "bare",
         "10.2.2.2"},
    };
    CFakeNameServer* pBefore = m_pA.get();
    int nStep = 0;
    for (const SStep& step : steps) {
        SCOPED_TRACE(step.szWhat);
        // Names in flight on the configuration before the change.
        std::vector<std::unique_ptr<CHostLookup>> held;
        std::vector<std::string> heldNames;
        for (int i = 0; i < 20; ++i) {
            heldNames.push_back("held" + std::to_string(nStep) + "-" + std::to_string(i) + ".slow.test");
            held.push_back(std::make_unique<CHostLookup>());
            ASSERT_TRUE(held.back()->Start(heldNames.back().c_str(), kSystem));
        }
        ASSERT_TRUE(WaitUntil([&] { return pBefore->Asked(heldNames.back()) > 0; }, 5s));
        ASSERT_TRUE(Write(m_Path, step.szText, step.bReplace));
        const auto tChanged = Clock::now();
        uint32_t nGot = 0;
        int64_t nTakenMs = -1;
        for (int i = 0; i < 100 && MsSince(tChanged) < 5000; ++i) {
            const std::string name = std::string(step.szNamePrefix) + std::to_string(i) +
                                     (std::string(step.szNamePrefix) == "bare" ? "" : ".ok.test");
            nGot = resolver.Resolve(name.c_str(), kSystem, 2000);
            if (nGot == Address(step.szExpected)) {
                nTakenMs = MsSince(tChanged);
                break;
            }
            std::this_thread::sleep_for(50ms);  // the pace of the callers' names
        }
        EXPECT_EQ(Address(step.szExpected), nGot);
        EXPECT_GE(nTakenMs, 0);
        EXPECT_LT(nTakenMs, 2000) << "the change was taken up late";
        // The names in flight end on the server they went to.
        CFakeNameServer* pAfter = pBefore == m_pA.get() ? m_pB.get() : m_pA.get();
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(Address("127.0.0.1"), held[i]->Wait(Clock::now() + 10s)) << heldNames[i];
            EXPECT_EQ(0, pAfter->Asked(heldNames[i])) << heldNames[i];
        }
        pBefore = pAfter;
        ++nStep;
    }
}

// CPU time the thread tid of this process has used so far, in milliseconds; -1 when unreadable.
int64_t ThreadCpuMs(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    // After the name in parentheses: state, then fields 4 on; utime and stime are fields 14 and 15.
    const size_t nClose = stat.rfind(')');
    if (nClose == std::string::npos) return -1;
    std::istringstream fields(stat.substr(nClose + 2));
    std::string field;
    int64_t nUser = -1;
    int64_t nSystem = -1;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) nUser = std::atoll(field.c_str());
        if (i == 15) nSystem = std::atoll(field.c_str());
    }
    if (nUser < 0 || nSystem < 0) return -1;
    return (nUser + nSystem) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// A configuration file that cannot be read safely - a FIFO nobody writes, a link to a device that
// never ends, a file past any sane size - is a configuration without a name server: names fail at
// once, saying why, and the channel's thread neither blocks nor spins on it. Once a sane file is
// back, the next names resolve within a second; and a stop meanwhile ends the thread at once.
TEST_F(HostResolverConfigurationTest, AConfigurationThatCannotBeReadSafelyFailsNamesUntilASaneOneIsBack) {
    CHostResolver& resolver = CHostResolver::Instance();
    struct SOpenAgain {
        ~SOpenAgain() { CHostResolver::Instance().Open(); }
    } openAgain;
    EXPECT_EQ(Address("10.1.1.1"), resolver.Resolve("before.ok.test", kSystem, 5000));
    struct SRow {
        const char* szWhat;
        const char* szWhy;  // in the resolver's words
        bool bWatchCpu;     // the thread's CPU is watched for 10 s
        std::function<bool(const std::filesystem::path&)> make;
    };
    const SRow rows[] = {
        {"a FIFO nobody writes", "is not a regular file", true,
         [](const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0644) == 0; }},
        {"a link to /dev/zero", "is not a regular file", true,
         [](const std::filesystem::path& path) { return ::symlink("/dev/zero", path.c_str()) == 0; }},
        {"a link to /dev/urandom", "is not a regular file", true,
         [](const std::filesystem::path& path) { return ::symlink("/dev/urandom", path.c_str()) == 0; }},
        {"a file past any sane size", "is too large", false,
         [](const std::filesystem::path& path) {
             return Write(path, "nameserver 127.0.0.1\n" + std::string(200 * 1024, '#') + "\n");
         }},
    };
    int nName = 0;
    auto fresh = [&nName] { return "n" + std::to_string(nName++) + ".ok.test"; };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szWhat);
        std::error_code error;
        std::filesystem::remove(m_Path, error);
        ASSERT_TRUE(row.make(m_Path));
        // Taken up as any change is: within a second, a name fails at once, saying why.
        const auto tChanged = Clock::now();
        int32_t nFailure = XRES_OK;
        while (MsSince(tChanged) < 1000 && nFailure != XRES_NAMECONFIG) {
            CHostLookup lookup;
            ASSERT_TRUE(lookup.Start(fresh().c_str(), kSystem));
            (void)lookup.Wait(Clock::now() + 5s);
            ASSERT_TRUE(lookup.IsDone()) << "a name waited out its time-out";
            nFailure = lookup.Failure();
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(XRES_NAMECONFIG, nFailure);
        const std::u16string problem = resolver.ConfigurationProblem();
        const std::string narrow(problem.begin(), problem.end());
        EXPECT_NE(std::string::npos, narrow.find(m_Path.string() + " " + row.szWhy)) << narrow;
        const pid_t tid = resolver.ChannelThreadIdForTests();
        ASSERT_NE(0, tid);
        const int64_t nCpuBefore = ThreadCpuMs(tid);
        ASSERT_GE(nCpuBefore, 0);
        // Names keep coming while it is so: each fails at once, and the thread stays idle.
        const auto tWatch = Clock::now();
        int nFailed = 0;
        while (row.bWatchCpu && MsSince(tWatch) < 10000) {
            const auto tAsked = Clock::now();
            CHostLookup lookup;
            ASSERT_TRUE(lookup.Start(fresh().c_str(), kSystem));
            EXPECT_EQ(0u, lookup.Wait(Clock::now() + 5s));
            EXPECT_EQ(XRES_NAMECONFIG, lookup.Failure());
            EXPECT_LT(MsSince(tAsked), 1000);
            ++nFailed;
            std::this_thread::sleep_for(100ms);
        }
        if (row.bWatchCpu) {
            EXPECT_GE(nFailed, 20);
            EXPECT_EQ(tid, resolver.ChannelThreadIdForTests()) << "the thread was replaced";
            const int64_t nCpu = ThreadCpuMs(tid) - nCpuBefore;
            std::cout << row.szWhat << ": the resolver's thread used " << nCpu << " ms of CPU in 10 s\n";
            EXPECT_LT(nCpu, 1000);
        }
        // A sane file back: the next names resolve within a second.
        ASSERT_TRUE(Write(m_Path, "nameserver 127.0.0.1\n", true));
        const auto tBack = Clock::now();
        uint32_t nGot = 0;
        while (MsSince(tBack) < 3000 && nGot == 0) {
            nGot = resolver.Resolve(fresh().c_str(), kSystem, 1000);
            if (nGot == 0) std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(Address("10.1.1.1"), nGot);
        EXPECT_LT(MsSince(tBack), 1000) << "the sane file was taken up late";
        EXPECT_TRUE(resolver.ConfigurationProblem().empty());
    }
    // A stop while the configuration cannot be read: the thread ends at once.
    std::error_code error;
    std::filesystem::remove(m_Path, error);
    ASSERT_TRUE(rows[0].make(m_Path));
    CHostLookup held;
    ASSERT_TRUE(held.Start(fresh().c_str(), kSystem));
    (void)held.Wait(Clock::now() + 5s);
    ASSERT_TRUE(resolver.IsChannelRunning());
    const auto tClose = Clock::now();
    resolver.Close(5000);
    EXPECT_LT(MsSince(tClose), 1000);
    EXPECT_FALSE(resolver.IsChannelRunning());
    EXPECT_EQ(0, resolver.ChannelThreadIdForTests());
    resolver.Open();
    ASSERT_TRUE(Write(m_Path, "nameserver 127.0.0.1\n", true));
}

// The channel asks one fake server, each try of a query waiting long enough that a name it never
// answers stays in flight while the test goes on.
class HostResolverSourcePortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Server.Address().empty()) << "the fake name server cannot listen";
        ASSERT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000));
        CHostResolver::Instance().UseNameServerForTests(m_Server.Address().c_str(), 8000, 1);
    }
    void TearDown() override {
        EXPECT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000)) << CHostResolver::Instance().InFlightCount();
        CHostResolver::Instance().UseNameServerForTests(nullptr, 0, 0);
    }

    CNetClassesBound m_Bound;
    CKernelScope m_Kernel;
    CFakeNameServer m_Server;
};

// With a name nobody answers in flight (which would keep c-ares's one socket open), names asked at
// a steady pace, then all at once, go out from ports that carry at most a few queries each.
TEST_F(HostResolverSourcePortTest, NoPortCarriesMoreThanAFewQueriesWhileANameStaysInFlight) {
    CHostResolver& resolver = CHostResolver::Instance();
    CHostLookup silent;
    ASSERT_TRUE(silent.Start("held.never.test", kSystem));
    ASSERT_TRUE(WaitUntil([&] { return m_Server.Asked("held.never.test") == 1; }, 5s));
    for (int i = 0; i < 100; ++i) {
        const std::string name = "steady" + std::to_string(i) + ".ok.test";
        EXPECT_EQ(Address("10.9.8.7"), resolver.Resolve(name.c_str(), kSystem, 5000)) << name;
        std::this_thread::sleep_for(10ms);  // the pace of the callers' names
    }
    EXPECT_FALSE(silent.IsDone()) << "the silent name left before the steady names ended";
    auto [nMost, nPorts] = BusiestPort(m_Server);
    EXPECT_LE(nMost, kMostPerPort);
    EXPECT_GE(nPorts, size_t(101 / kMostPerPort));

    // 400 names at once.
    std::vector<std::unique_ptr<CHostLookup>> burst;
    for (int i = 0; i < 400; ++i) {
        burst.push_back(std::make_unique<CHostLookup>());
        ASSERT_TRUE(burst.back()->Start(("burst" + std::to_string(i) + ".ok.test").c_str(), kSystem)) << i;
    }
    for (auto& pLookup : burst) EXPECT_EQ(Address("10.9.8.7"), pLookup->Wait(Clock::now() + 10s));
    std::tie(nMost, nPorts) = BusiestPort(m_Server);
    EXPECT_LE(nMost, kMostPerPort);
    EXPECT_GE(nPorts, size_t(501 / kMostPerPort));
    EXPECT_EQ(501, m_Server.AskedInAll());
    std::cout << nPorts << " sockets on " << m_Server.AskedByPort().size() << " port numbers\n";
}

// An answer with the right id and question, sent to the port of an earlier query that is still
// open (a forger who learnt that port), is not taken: the true answer, which comes later to the
// query's own port, is.
TEST_F(HostResolverSourcePortTest, AnAnswerToAnotherQuerysPortIsNotTaken) {
    CHostResolver& resolver = CHostResolver::Instance();
    // The first port: the silent name, then names that fill it.
    CHostLookup silent;
    ASSERT_TRUE(silent.Start("held.never.test", kSystem));
    for (int i = 1; i < kMostPerPort; ++i) {
        const std::string name = "fill" + std::to_string(i) + ".ok.test";
        EXPECT_EQ(Address("10.9.8.7"), resolver.Resolve(name.c_str(), kSystem, 5000)) << name;
    }
    EXPECT_EQ(1u, m_Server.AskedByPort().size());
    const auto tStart = Clock::now();
    EXPECT_EQ(Address("10.9.8.7"), resolver.Resolve("target.forged.test", kSystem, 5000));
    EXPECT_GE(MsSince(tStart), 250) << "the answer came before the true one was sent";
    EXPECT_EQ(2u, m_Server.AskedByPort().size()) << "the name went out from the first port: nothing was forged";
    EXPECT_FALSE(silent.IsDone());
}

}  // namespace

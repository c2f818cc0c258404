// HostResolverFreshnessTest.cpp: the resolver's channel keeps what the system's own resolver gives:
// a change of the resolver configuration is taken up by the next names within a second or two while
// names are in flight (which end on the configuration they began with), and a UDP source port
// carries a few queries at most, an answer counting only on the port its query went out from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net/HostResolver.h"
#include "net/ResolverSockets.h"
#include "net/tests/FakeNameServer.h"
#include "net/tests/NetFixture.h"
#include "platform/PosixSocket.h"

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

// The most queries any one source port carried, and how many ports there were.
std::pair<int32_t, size_t> BusiestPort(CFakeNameServer& server) {
    const std::map<uint16_t, int32_t> ports = server.AskedByPort();
    int32_t nMost = 0;
    for (const auto& entry : ports) nMost = std::max(nMost, entry.second);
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

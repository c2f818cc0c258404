// HostResolverThreadHeapTest.cpp: the resolver's threads may outlive the process's kernel, so
// whatever runs on them (the channel's reading of the configuration, the answers' callbacks, an
// injected resolve function) takes its memory from the runtime heap, never from the kernel that
// stands meanwhile.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kernel/BlockHeader.h"
#include "net/HostResolver.h"
#include "net/tests/NetFixture.h"
#include "platform/PosixSocket.h"

namespace {

using namespace std::chrono_literals;

int32_t ClassOf(const void* p) { return HeaderOf(const_cast<void*>(p))->nClass; }

// What a piece of code on a resolver thread got from the program's allocator.
struct SSeen {
    std::atomic<bool> bDone{false};
    std::atomic<pid_t> nThread{0};
    std::atomic<int32_t> nNewClass{-1};
    std::atomic<int32_t> nStringClass{-1};
    std::atomic<int32_t> nVectorClass{-1};

    void Record() {
        nThread.store(pid_t(::gettid()));
        auto pInt = std::make_unique<int>(1);
        const std::string text(300, 't');  // past the short-string buffer
        std::vector<std::string> list(3);
        nNewClass.store(ClassOf(pInt.get()));
        nStringClass.store(ClassOf(text.data()));
        nVectorClass.store(ClassOf(list.data()));
        bDone.store(true);
    }
};

SSeen g_Injected;

uint32_t RecordingResolve(const char*) noexcept {
    g_Injected.Record();
    return 0x0100007Fu;
}

class HostResolverThreadHeapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000)); }
    void TearDown() override { EXPECT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000)); }

    CNetClassesBound m_Bound;
    CKernelScope m_Kernel;
};

// A name answered by the channel: its callback runs on the channel's thread, and what it allocates
// there is the runtime heap's although a kernel stands.
TEST_F(HostResolverThreadHeapTest, TheChannelsThreadAllocatesFromTheRuntimeHeap) {
    // A kernel block for comparison: this thread is served by the kernel.
    auto pHere = std::make_unique<std::string>(300, 'h');
    ASSERT_NE(kRuntimeClass, ClassOf(pHere->data())) << "the test's kernel does not serve this thread";

    SSeen seen;
    CHostLookup lookup;
    ASSERT_TRUE(lookup.Start("10.20.30.40", &CPosixSocket::ResolveIPv4, [&seen] { seen.Record(); }));
    EXPECT_EQ(0x281E140Au, lookup.Wait(std::chrono::steady_clock::now() + 10s));
    ASSERT_TRUE(WaitUntil([&] { return seen.bDone.load(); }, 10s));
    EXPECT_NE(pid_t(::gettid()), seen.nThread.load()) << "the callback ran on the caller's thread";
    EXPECT_EQ(kRuntimeClass, seen.nNewClass.load());
    EXPECT_EQ(kRuntimeClass, seen.nStringClass.load());
    EXPECT_EQ(kRuntimeClass, seen.nVectorClass.load());
}

// An injected resolve function runs on a thread of the resolver's own, which nobody joins.
TEST_F(HostResolverThreadHeapTest, AnInjectedResolveFunctionsThreadAllocatesFromTheRuntimeHeap) {
    g_Injected.bDone.store(false);
    EXPECT_EQ(0x0100007Fu, CHostResolver::Instance().Resolve("injected.test", &RecordingResolve, 10000));
    ASSERT_TRUE(g_Injected.bDone.load());
    EXPECT_NE(pid_t(::gettid()), g_Injected.nThread.load());
    EXPECT_EQ(kRuntimeClass, g_Injected.nNewClass.load());
    EXPECT_EQ(kRuntimeClass, g_Injected.nStringClass.load());
    EXPECT_EQ(kRuntimeClass, g_Injected.nVectorClass.load());
}

}  // namespace

// OrlimServicesTest.cpp: the kernel's own interfaces, creation, statistics, ticks and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/BlockHeader.h"
#include "kernel/IEvent.h"
#include "kernel/IOSThread.h"
#include "kernel/ITickListener.h"
#include "kernel/ObjectBase.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"

namespace {

using OrlimServicesTest = KernelTest;

TEST_F(OrlimServicesTest, QueryInterfaceAnswersTheKernelsOwnIds) {
    COrlimServices& k = m_Kernel.Services();
    IObject* p17 = k.QueryInterface(17);
    ASSERT_NE(p17, nullptr);
    EXPECT_EQ(k.QueryInterface(46), p17);
    EXPECT_EQ(k.QueryInterface(1), nullptr);
    EXPECT_NE(k.QueryInterface(24), nullptr);
    EXPECT_NE(k.QueryInterface(18), nullptr);
    EXPECT_NE(k.QueryInterface(41), nullptr);
    EXPECT_EQ(k.QueryInterface(40), nullptr);
}

TEST_F(OrlimServicesTest, CreateInstanceOfTheKernelAddsAReference) {
    COrlimServices& k = m_Kernel.Services();
    const int32_t nBefore = k.GetRefCount();
    IObject* p = k.CreateInstance(17);
    EXPECT_EQ(p, k.QueryInterface(17));
    EXPECT_EQ(k.GetRefCount(), nBefore + 1);
    p->Release();
    EXPECT_EQ(k.GetRefCount(), nBefore);
}

TEST_F(OrlimServicesTest, IdsWithoutAClassGiveNull) {
    for (InterfaceId nId : {308u, 52u, 34u, 135u, 9999u}) {
        SCOPED_TRACE(nId);
        EXPECT_EQ(m_Kernel.Services().CreateInstance(nId), nullptr);
    }
}

TEST_F(OrlimServicesTest, BuiltInsAreNewObjectsEachTime) {
    for (InterfaceId nId : {IID_Event, IID_Lock, IID_GlobalTimer, IID_OSThread}) {
        SCOPED_TRACE(nId);
        TRef<IObject> p1 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(nId));
        TRef<IObject> p2 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(nId));
        ASSERT_TRUE(p1);
        ASSERT_TRUE(p2);
        EXPECT_NE(p1.Get(), p2.Get());
    }
    // The priority object is the kernel's one shared instance.
    TRef<IObject> p1 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(IID_ThreadPriority));
    TRef<IObject> p2 = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(IID_ThreadPriority));
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1.Get(), p2.Get());
}

TEST_F(OrlimServicesTest, EventsAreIndependent) {
    TRef<IEvent> pA;
    TRef<IEvent> pB;
    ASSERT_TRUE(CreateInstanceById(pA));
    ASSERT_TRUE(CreateInstanceById(pB));
    pA->Set();
    EXPECT_EQ(pB->Wait(0), EEventWait_TimedOut);
    EXPECT_EQ(pA->Wait(0), EEventWait_Signalled);
}

TEST_F(OrlimServicesTest, DisableFreeKeepsBlocksAllocated) {
    COrlimServices& k = m_Kernel.Services();
    void* p = k.Alloc(100);
    ASSERT_NE(p, nullptr);
    const int32_t nBlocks = k.MemoryManager().GetBlocksInUse();
    EXPECT_EQ(k.DisableFree(), 0);
    EXPECT_EQ(k.DisableFree(), 1);
    EXPECT_EQ(k.Free(p), 0);
    EXPECT_EQ(k.MemoryManager().GetBlocksInUse(), nBlocks);
}

TEST_F(OrlimServicesTest, NegativeAndOversizedRequestsFailAndReachTheHandler) {
    class CHandler final : public TObject<IOutOfMemoryHandler> {
    public:
        IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IOutOfMemoryHandler>() : nullptr; }
        int32_t OnOutOfMemory(int32_t nSize, bool bIsRealloc) override {
            m_nLastSize = nSize;
            m_bLastRealloc = bIsRealloc;
            ++m_nCalls;
            return 0;
        }
        int32_t m_nLastSize = 0;
        bool m_bLastRealloc = false;
        int m_nCalls = 0;
    };
    COrlimServices& k = m_Kernel.Services();
    TRef<CHandler> pHandler(new CHandler);
    EXPECT_EQ(k.SetOutOfMemoryHandler(pHandler.Get()), 0);
    EXPECT_EQ(k.Alloc(-1), nullptr);
    EXPECT_EQ(pHandler->m_nCalls, 1);
    EXPECT_EQ(pHandler->m_nLastSize, -1);
    EXPECT_FALSE(pHandler->m_bLastRealloc);
    EXPECT_EQ(k.Alloc(0x7FFFFFFF), nullptr);
    EXPECT_EQ(pHandler->m_nCalls, 2);
    void* p = k.Alloc(10);
    EXPECT_EQ(k.Realloc(p, -5, true), nullptr);
    EXPECT_TRUE(pHandler->m_bLastRealloc);
    k.Free(p);
    EXPECT_EQ(k.SetOutOfMemoryHandler(nullptr), 0);
    EXPECT_EQ(pHandler->RefCount(), 1);
}

TEST_F(OrlimServicesTest, MemoryStatisticsAtMostOnceASecond) {
    COrlimServices& k = m_Kernel.Services();
    char16_t szFirst[4096];
    char16_t szSecond[4096];
    m_Kernel.Advance(kTimeUnitsPerMs);  // the clock must read above 0
    k.GetMemoryStatistics(szFirst, 4096, false);
    EXPECT_EQ(szFirst[0], 0) << "the first call only starts the clock";
    m_Kernel.Advance(kTimeUnitsPerSecond * 2);
    k.GetMemoryStatistics(szFirst, 4096, true);
    ASSERT_NE(szFirst[0], 0);
    EXPECT_EQ(std::u16string(szFirst).substr(0, 2), u"n:");
    // Within the same second the same text comes back, whatever was allocated meanwhile.
    void* p = k.Alloc(5000);
    k.GetMemoryStatistics(szSecond, 4096, true);
    EXPECT_EQ(std::u16string(szFirst), std::u16string(szSecond));
    k.Free(p);
    // A small buffer receives the text cut to fit, terminated.
    char16_t szSmall[8];
    k.GetMemoryStatistics(szSmall, 8, false);
    EXPECT_EQ(std::u16string(szSmall), std::u16string(szFirst).substr(0, 7));
}

TEST_F(OrlimServicesTest, MemoryDumpIsAnEmptyText) {
    // This memory manager keeps no per-block records, so its dump is empty, but it is a text.
    TRef<IWideString> pDump;
    m_Kernel.Services().DumpMemoryStatistics(pDump.Receive());
    ASSERT_TRUE(pDump);
    EXPECT_EQ(pDump->m_nLength, 0);
}

class CCountingListener final : public TObject<ITickListener> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Object || nId == IID_TickListener) ? Iface<ITickListener>() : nullptr;
    }
    void OnTick() override { ++m_nTicks; }
    std::atomic<int> m_nTicks{0};
};

TEST_F(OrlimServicesTest, TickListenersAreCalledOnceEachAfterFourSeconds) {
    COrlimServices& k = m_Kernel.Services();
    TRef<CCountingListener> pListener(new CCountingListener);
    k.AddTickListener(pListener.Get());
    k.AddTickListener(pListener.Get());
    EXPECT_EQ(pListener->RefCount(), 2) << "listed once";
    m_Kernel.Advance(kTimeUnitsPerSecond * 5);
    k.Tick();
    EXPECT_EQ(pListener->m_nTicks, 1);
    k.Tick();  // less than 4 s since the last tick
    EXPECT_EQ(pListener->m_nTicks, 1);
    TRef<CCountingListener> pOther(new CCountingListener);
    k.RemoveTickListener(pOther.Get());
    k.RemoveTickListener(pListener.Get());
    EXPECT_EQ(pListener->RefCount(), 1);
    m_Kernel.Advance(kTimeUnitsPerSecond * 5);
    k.Tick();
    EXPECT_EQ(pListener->m_nTicks, 1);
}

TEST_F(OrlimServicesTest, CreationDrivesTheTickUntilTheKernelThreadRuns) {
    COrlimServices& k = m_Kernel.Services();
    TRef<CCountingListener> pListener(new CCountingListener);
    k.AddTickListener(pListener.Get());
    m_Kernel.Advance(kTimeUnitsPerSecond * 5);
    k.CreateInstance(308);  // nothing is created, but the tick runs on this thread
    EXPECT_EQ(pListener->m_nTicks, 1);
    k.RemoveTickListener(pListener.Get());
}

TEST_F(OrlimServicesTest, CreationRightAfterAnotherStillSeesTheClockSet) {
    COrlimServices& k = m_Kernel.Services();
    TRef<CCountingListener> pListener(new CCountingListener);
    k.AddTickListener(pListener.Get());
    // Creations in quick succession read the clock once; setting it makes the next one read it
    // again, however soon it comes.
    for (int i = 0; i < 100; ++i) k.CreateInstance(308);
    EXPECT_EQ(pListener->m_nTicks, 0);
    m_Kernel.Advance(kTimeUnitsPerSecond * 5);
    k.CreateInstance(308);
    EXPECT_EQ(pListener->m_nTicks, 1);
    for (int i = 0; i < 100; ++i) k.CreateInstance(308);
    EXPECT_EQ(pListener->m_nTicks, 1) << "no second tick without the period passing";
    k.RemoveTickListener(pListener.Get());
}

TEST(OrlimServicesRequests, CountedExactlyOverThreadsAndReadWhileTheyRun) {
    // A kernel of its own that is not the process's: only this test asks it for memory.
    COrlimServices services;
    EXPECT_EQ(services.TakeMemoryManagerRequests(), 0);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> nDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&services, &nDone, t] {
            for (int i = 0; i < kRounds; ++i) {
                void* p = services.Alloc(16 + (i + t) % 300);  // one request
                void* pMore = services.Realloc(p, 400, true);  // and a second
                services.Free(pMore ? pMore : p);               // frees are not requests
            }
            nDone.fetch_add(1);
        });
    }
    // Taken while the threads run (and end, handing their counts to the manager): every request
    // counts in exactly one of the takes.
    int64_t nTaken = 0;
    const auto tLimit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (nDone.load() < kThreads && std::chrono::steady_clock::now() < tLimit) {
        nTaken += services.TakeMemoryManagerRequests();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::thread& thread : threads) thread.join();
    nTaken += services.TakeMemoryManagerRequests();
    EXPECT_EQ(nTaken, int64_t(kThreads) * kRounds * 2);
    EXPECT_EQ(services.TakeMemoryManagerRequests(), 0) << "taking resets";
    services.Free(services.Alloc(8));
    EXPECT_EQ(services.TakeMemoryManagerRequests(), 1);
}

TEST_F(OrlimServicesTest, SystemObjectCounters) {
    COrlimServices& k = m_Kernel.Services();
    k.AddSystemObjectBytes(4096);
    k.AddSystemObjectBytes(1024);
    k.SubtractSystemObjectBytes(1024);
    // Nothing reads them back but the release statistics; this only proves the calls are safe.
    SUCCEED();
}

// Leak checks compare two settled counts; a kernel tick between them (one falls inside any test
// that runs past 4 s of kernel time, as slow sanitizer runs do) must not move the count.
TEST_F(OrlimServicesTest, KernelTicksDoNotMoveTheSettledCount) {
    const int32_t nSettled = m_Kernel.SettledRefCount();
    for (int32_t i = 0; i < 3; ++i) {
        m_Kernel.Advance(5 * kTimeUnitsPerSecond);
        m_Kernel.Services().Tick();
        EXPECT_EQ(nSettled, m_Kernel.SettledRefCount()) << "after tick " << i;
    }
}

TEST(OrlimServicesShutdown, BeforeInitReturnsOne) {
    COrlimServices services;
    EXPECT_EQ(services.Shutdown(nullptr, 0), 1);
}

TEST(OrlimServicesShutdown, NoThreadsReturnsZeroAtOnce) {
    CKernelScope kernel;
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(kernel.Shutdown(3000000000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(5));
}

TEST(OrlimServicesShutdown, StuckThreadGivesMinusOneAfterThe30sCap) {
    CKernelScope kernel;
    // A thread object that is never released stays registered.
    IObject* pStuck = kernel.Services().CreateInstance(IID_OSThread);
    ASSERT_NE(pStuck, nullptr);
    kernel.SpeedUp(25600);  // 30 s of kernel time pass in 0.3 s
    const auto tStart = std::chrono::steady_clock::now();
    // A larger limit than 30 s does not lengthen the wait.
    EXPECT_EQ(kernel.Shutdown(3000000000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(10));
    // The object is left as it is: its memory belongs to a kernel whose freeing is disabled.
}

// Threads that keep creating objects while the kernel shuts down (pool workers finishing their
// last items do) get a live object or nothing, never a factory or cached service that Shutdown
// is destroying; once Shutdown has returned nothing more is created.
TEST(OrlimServicesShutdown, CreationRacingShutdownGetsAnObjectOrNothing) {
    CKernelScope kernel;
    COrlimServices& k = kernel.Services();
    // A cached service, an object made by the factory, and the kernel's own shared objects.
    const InterfaceId rgIds[] = {IID_OrlimStringConstructor, IID_OrlimSmartArray, IID_ThreadPriority, IID_Event};
    std::atomic<bool> bStop{false};
    std::atomic<int32_t> nCreated{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t i = t; !bStop.load(); ++i) {
                const InterfaceId nId = rgIds[i % 4];
                if (IObject* p = k.CreateInstance(nId)) {
                    // What came back answers what was asked for, so it is a whole object.
                    EXPECT_NE(p->QueryInterface(nId), nullptr);
                    p->Release();
                    nCreated.fetch_add(1);
                }
            }
        });
    }
    EXPECT_TRUE(WaitUntil([&] { return nCreated.load() > 300; }));
    EXPECT_EQ(kernel.Shutdown(), 0);
    IObject* pAfter = k.CreateInstance(IID_OrlimSmartArray);
    EXPECT_EQ(pAfter, nullptr) << "no factory after Shutdown";
    if (pAfter) pAfter->Release();
    bStop = true;
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

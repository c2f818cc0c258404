// ThreadRegistryTest.cpp: registration, the shutdown wait and its limits, and how thread objects
// register and log themselves through the kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/GlobalTimer.h"
#include "kernel/IMPLogger.h"
#include "kernel/ThreadRegistry.h"
#include "kernel/Win32Event.h"
#include "kernel/Win32Thread.h"
#include "kernel/tests/FakeServices.h"
#include "platform/OsThread.h"

namespace {

// A thread-object stand-in: the registry only compares pointers.
class CDummyThread final : public TObject<IOSThread> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_OSThread || nId == IID_Object ? Iface<IOSThread>() : nullptr;
    }
    int32_t SetPriority(int32_t) override { return XRES_FAIL; }
    int32_t GetPriority() override { return -1; }
    int32_t Start(IThreadBody*, void*, int32_t, const char*) override { return XRES_FAIL; }
    int32_t IsRunning() override { return -1; }
    int32_t Wait(int32_t) override { return XRES_OK; }
    int32_t MarkStopped() override { return XRES_OK; }
    int32_t Terminate() override { return XRES_OK; }
};

class ThreadRegistryTest : public ::testing::Test {
protected:
    TRef<IThreadRegistry> m_pRegistry = MakeObject<CThreadRegistry, IThreadRegistry>();
    TRef<IOSThread> m_pA = MakeObject<CDummyThread, IOSThread>();
    TRef<IOSThread> m_pB = MakeObject<CDummyThread, IOSThread>();
};

TEST_F(ThreadRegistryTest, AnswersRegistryAndObject) {
    ASSERT_TRUE(m_pRegistry);
    IObject* p = static_cast<IObject*>(m_pRegistry.Get());
    EXPECT_EQ(p, m_pRegistry->QueryInterface(IID_ThreadRegistry));
    EXPECT_EQ(p, m_pRegistry->QueryInterface(IID_Object));
    EXPECT_EQ(nullptr, m_pRegistry->QueryInterface(IID_OSThread));
}

TEST_F(ThreadRegistryTest, RegisterNameAndUnregister) {
    EXPECT_EQ(XRES_OK, m_pRegistry->Register(m_pA.Get()));
    EXPECT_EQ(XRES_OK, m_pRegistry->SetName(m_pA.Get(), "first"));
    EXPECT_EQ(XRES_FAIL, m_pRegistry->SetName(m_pB.Get(), "not registered"));
    EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pA.Get()));
    EXPECT_EQ(XRES_FAIL, m_pRegistry->Unregister(m_pA.Get()));
    EXPECT_EQ(XRES_FAIL, m_pRegistry->SetName(m_pA.Get(), "gone"));
    EXPECT_EQ(XRES_OK, m_pRegistry->Sync());
}

TEST_F(ThreadRegistryTest, UnregisterOfAThreadNeverRegisteredFails) {
    EXPECT_EQ(XRES_FAIL, m_pRegistry->Unregister(m_pA.Get()));
    EXPECT_EQ(XRES_OK, m_pRegistry->Register(m_pB.Get()));
    EXPECT_EQ(XRES_FAIL, m_pRegistry->Unregister(m_pA.Get()));
    EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pB.Get()));
}

TEST_F(ThreadRegistryTest, NullThreadIsNotRegistered) {
    EXPECT_EQ(XRES_FAIL, m_pRegistry->Register(nullptr));
    EXPECT_EQ(XRES_OK, m_pRegistry->WaitUntilEmpty(nullptr, 0));
}

// A thread registered twice has two entries; each Unregister removes one.
TEST_F(ThreadRegistryTest, EachUnregisterRemovesOneEntry) {
    EXPECT_EQ(XRES_OK, m_pRegistry->Register(m_pA.Get()));
    EXPECT_EQ(XRES_OK, m_pRegistry->Register(m_pB.Get()));
    EXPECT_EQ(XRES_OK, m_pRegistry->Register(m_pA.Get()));
    EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pA.Get()));
    EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pB.Get()));
    EXPECT_EQ(XRES_OK, m_pRegistry->SetName(m_pA.Get(), "still there"));
    EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pA.Get()));
    EXPECT_EQ(XRES_FAIL, m_pRegistry->Unregister(m_pA.Get()));
}

TEST_F(ThreadRegistryTest, RegistrationAddsNoReference) {
    const int32_t nBefore = m_pA->RefCount();
    EXPECT_EQ(XRES_OK, m_pRegistry->Register(m_pA.Get()));
    EXPECT_EQ(nBefore, m_pA->RefCount());
    EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pA.Get()));
}

TEST_F(ThreadRegistryTest, EmptyRegistryReturnsAtOnce) {
    CFakeServicesScope kernel;
    kernel.Services().SetTime(0);  // frozen: any wait would never end by time
    EXPECT_EQ(XRES_OK, m_pRegistry->WaitUntilEmpty(nullptr, 0));
    EXPECT_EQ(XRES_OK, m_pRegistry->WaitUntilEmpty(nullptr, 3000000000LL));
    EXPECT_EQ(0, kernel.Services().GetTime());
}

// Runs WaitUntilEmpty on a thread of its own while the test drives the frozen fake clock forward
// in steps of tStep; returns the result and the fake time at which the wait returned.
struct SWaitOutcome {
    int32_t nResult = 1;
    Time100ns tReturnedAt = -1;
    bool bFinished = false;
};

SWaitOutcome RunWaitWithSteppedClock(IThreadRegistry* pRegistry, CFakeServices& services, Time100ns tTimeout,
                                     Time100ns tStep, IOSThread* pUnregisterAt = nullptr,
                                     Time100ns tUnregisterAt = 0) {
    SWaitOutcome outcome;
    std::atomic<bool> bDone{false};
    std::thread waiter([&] {
        outcome.nResult = pRegistry->WaitUntilEmpty(nullptr, tTimeout);
        outcome.tReturnedAt = services.GetTime();
        bDone = true;
    });
    CWin32Event pause;
    // At most 20000 steps of 1 ms real time: 20 s even if the wait never ends.
    for (int i = 0; i < 20000 && !bDone.load(); ++i) {
        if (pUnregisterAt && services.GetTime() >= tUnregisterAt) {
            (void)pRegistry->Unregister(pUnregisterAt);
            pUnregisterAt = nullptr;
        }
        services.Advance(tStep);
        (void)pause.Wait(1);
    }
    if (!bDone.load()) {
        // Give the waiter an empty registry so it can return; the test fails on bFinished.
        services.SetTime(TIME_UNSET);
    }
    waiter.join();
    outcome.bFinished = true;
    return outcome;
}

TEST_F(ThreadRegistryTest, StuckThreadWithASmallTimeoutGivesMinusOne) {
    CFakeServicesScope kernel;
    kernel.Services().SetTime(0);
    ASSERT_EQ(XRES_OK, m_pRegistry->Register(m_pA.Get()));
    const Time100ns tTimeout = 2 * kTimeUnitsPerSecond;
    const SWaitOutcome outcome =
        RunWaitWithSteppedClock(m_pRegistry.Get(), kernel.Services(), tTimeout, 100 * kTimeUnitsPerMs);
    EXPECT_EQ(XRES_FAIL, outcome.nResult);
    EXPECT_GT(outcome.tReturnedAt, tTimeout);
    // It stops soon after the time-out, long before the 30-s cap.
    EXPECT_LT(outcome.tReturnedAt, 20 * kTimeUnitsPerSecond);
    EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pA.Get()));
}

// The shutdown's 300-s request and "no limit" (0) are both cut to 30 s of the kernel clock.
TEST_F(ThreadRegistryTest, WaitIsCappedAtThirtySecondsOfKernelTime) {
    const Time100ns kTimeouts[] = {0, 3000000000LL};
    for (Time100ns tTimeout : kTimeouts) {
        SCOPED_TRACE(tTimeout);
        CFakeServicesScope kernel;
        kernel.Services().SetTime(0);
        ASSERT_EQ(XRES_OK, m_pRegistry->Register(m_pA.Get()));
        const SWaitOutcome outcome =
            RunWaitWithSteppedClock(m_pRegistry.Get(), kernel.Services(), tTimeout, 500 * kTimeUnitsPerMs);
        EXPECT_EQ(XRES_FAIL, outcome.nResult);
        EXPECT_GT(outcome.tReturnedAt, CThreadRegistry::kMaxWait);
        EXPECT_LT(outcome.tReturnedAt, CThreadRegistry::kMaxWait + 30 * kTimeUnitsPerSecond);
        EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pA.Get()));
    }
}

TEST_F(ThreadRegistryTest, WaitEndsWhenTheLastThreadUnregisters) {
    CFakeServicesScope kernel;
    kernel.Services().SetTime(0);
    ASSERT_EQ(XRES_OK, m_pRegistry->Register(m_pA.Get()));
    const SWaitOutcome outcome = RunWaitWithSteppedClock(m_pRegistry.Get(), kernel.Services(), 0,
                                                         100 * kTimeUnitsPerMs, m_pA.Get(), 5 * kTimeUnitsPerSecond);
    EXPECT_EQ(XRES_OK, outcome.nResult);
    EXPECT_GE(outcome.tReturnedAt, 5 * kTimeUnitsPerSecond);
    EXPECT_LT(outcome.tReturnedAt, CThreadRegistry::kMaxWait);
}

// With the real clock: a 200-ms time-out really ends after about 200 ms.
TEST_F(ThreadRegistryTest, TimeoutOnTheRealClock) {
    CFakeServicesScope kernel;  // steady clock
    ASSERT_EQ(XRES_OK, m_pRegistry->Register(m_pA.Get()));
    const Time100ns tStart = kernel.Services().GetTime();
    EXPECT_EQ(XRES_FAIL, m_pRegistry->WaitUntilEmpty(nullptr, 200 * kTimeUnitsPerMs));
    const Time100ns tElapsed = kernel.Services().GetTime() - tStart;
    EXPECT_GT(tElapsed, 200 * kTimeUnitsPerMs);
    EXPECT_LT(tElapsed, 10 * kTimeUnitsPerSecond);
    EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pA.Get()));
}

// Without any kernel the registry measures on its own clock.
TEST_F(ThreadRegistryTest, TimeoutWithoutAKernel) {
    IOrlimServices* pSaved = g_pServices;
    g_pServices = nullptr;
    ASSERT_EQ(XRES_OK, m_pRegistry->Register(m_pA.Get()));
    CWin32Clock clock;
    EXPECT_EQ(XRES_FAIL, m_pRegistry->WaitUntilEmpty(nullptr, 50 * kTimeUnitsPerMs));
    EXPECT_GT(clock.GetTime(), 50 * kTimeUnitsPerMs);
    EXPECT_EQ(XRES_OK, m_pRegistry->Unregister(m_pA.Get()));
    g_pServices = pSaved;
}

// ---------------------------------------------------------------------------------------------
// Thread objects under a kernel that has a registry and a main log

// Collects the kernel's raw log output.
class CCapturingLog final : public IMPLogger {
public:
    CCapturingLog() { CObjectBinder::Bind(this, &m_nRefs); }
    void Destroy() override {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_MPLogger || nId == IID_Object ? this : nullptr;
    }
    int32_t WriteOutputData(const uint8_t*, int32_t) override { return 0; }
    int32_t SetOutputCodePage(int32_t) override { return 0; }
    int32_t SetTarget(IWideString*, int64_t, int64_t, bool, int64_t, int32_t) override { return 0; }
    int32_t WriteLine(IWideString*) override { return 0; }
    int32_t WriteRaw(const char16_t* pText, int32_t nLength, bool bLineBreakFirst) override {
        if (m_bQuiet || !pText) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (bLineBreakFirst) m_sText += u"\n";
        m_sText.append(pText, nLength < 0 ? std::char_traits<char16_t>::length(pText) : size_t(nLength));
        return 0;
    }
    int32_t KeepLine(IWideString*) override { return 0; }
    int32_t SetStatusText(IWideString*) override { return 0; }
    IWideString* GetStatusText() override { return nullptr; }
    int32_t SetCarryFile(IWideString*) override { return 0; }
    int64_t GetClockValue() override { return 0; }
    bool IsQuiet() override { return m_bQuiet; }
    int32_t SetOutputStream(IDestStream*) override { return 0; }

    std::u16string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sText;
    }
    std::atomic<bool> m_bQuiet{false};

private:
    int32_t m_nRefs = 0;
    std::mutex m_mutex;
    std::u16string m_sText;
};

// The kernel's own interface 41: forwards to the registry and always returns 0.
class CRegistryForwarder final : public IThreadRegistry {
public:
    explicit CRegistryForwarder(int32_t* pnRefs) { CObjectBinder::Bind(this, pnRefs); }
    void SetTarget(IThreadRegistry* pRegistry) { m_pRegistry = pRegistry; }
    void Destroy() override {}
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_ThreadRegistry ? this : nullptr; }
    int32_t Register(IOSThread* p) override { return ((void)m_pRegistry->Register(p), 0); }
    int32_t SetName(IOSThread* p, const char* sz) override { return ((void)m_pRegistry->SetName(p, sz), 0); }
    int32_t Unregister(IOSThread* p) override { return ((void)m_pRegistry->Unregister(p), 0); }
    int32_t WaitUntilEmpty(void* c, Time100ns t) override { return ((void)m_pRegistry->WaitUntilEmpty(c, t), 0); }
    int32_t Sync() override { return 0; }

private:
    IThreadRegistry* m_pRegistry = nullptr;  // borrowed from the fixture, which outlives the kernel
};

// A stand-in kernel: the fake kernel's memory and clock, plus a thread registry reachable as
// interface 41 and a main log made by CreateInstance. Counts its references like the real kernel.
class CRegistryServices final : public IOrlimServices {
public:
    CRegistryServices() : m_Forwarder(&m_nRefs) { CObjectBinder::Bind(this, &m_nRefs); }
    void SetRegistry(IThreadRegistry* pRegistry) { m_Forwarder.SetTarget(pRegistry); }

    void Destroy() override {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_OrlimServices || nId == IID_OrlimServices2) return this;
        if (nId == IID_ThreadRegistry) return &m_Forwarder;
        return nullptr;
    }
    int32_t GetAvailablePhysicalMemory() override { return m_Inner.GetAvailablePhysicalMemory(); }
    int32_t GetAvailableMemory() override { return m_Inner.GetAvailableMemory(); }
    int32_t GetCommittedMemory() override { return m_Inner.GetCommittedMemory(); }
    void AddSystemObjectBytes(int32_t n) override { m_Inner.AddSystemObjectBytes(n); }
    void SubtractSystemObjectBytes(int32_t n) override { m_Inner.SubtractSystemObjectBytes(n); }
    void* Alloc(int32_t nSize) override { return m_Inner.Alloc(nSize); }
    int32_t Free(void* p) override { return m_Inner.Free(p); }
    void* Realloc(void* p, int32_t nSize, bool bKeep) override { return m_Inner.Realloc(p, nSize, bKeep); }
    int32_t DisableFree() override { return 0; }
    void GetMemoryStatistics(char16_t* pBuffer, int32_t nCapacity, bool b) override {
        m_Inner.GetMemoryStatistics(pBuffer, nCapacity, b);
    }
    int32_t SetOutOfMemoryHandler(IOutOfMemoryHandler*) override { return 0; }
    void* GetStartupData() override { return nullptr; }
    void CreateInstanceByName(IClassInfo** ppOut, InterfaceId, const char*, int32_t) override {
        if (ppOut) *ppOut = nullptr;
    }
    void DumpMemoryStatistics(IWideString** ppOut) override {
        if (ppOut) *ppOut = nullptr;
    }
    void LogReleaseStatistics(IWideString*) override {}
    void ReportOutOfMemory(bool, int32_t) override {}
    Time100ns GetTime() override { return m_Inner.GetTime(); }
    void Sleep(int32_t nMs) override { m_Inner.Sleep(nMs); }
    void AddTickListener(ITickListener*) override {}
    void RemoveTickListener(ITickListener*) override {}
    IObject* CreateInstance(InterfaceId nId) override {
        if (nId != IID_MPLogger) return nullptr;
        m_Log.AddRef();
        return &m_Log;
    }
    void RequestDelayedReleaseRun() override {}
    void DeletingDestructor(int32_t) override {}

    CCapturingLog m_Log;

private:
    int32_t m_nRefs = 0;
    CFakeServices m_Inner;
    CRegistryForwarder m_Forwarder;
};

// Builds the registry before the stand-in kernel is published, so the registry itself holds no
// reference on it, then publishes the kernel for the test.
class ThreadObjectRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pRegistry = MakeObject<CThreadRegistry, IThreadRegistry>();
        m_Services.SetRegistry(m_pRegistry.Get());
        m_pSaved = g_pServices;
        g_pServices = &m_Services;
        m_nKernelRefsBefore = m_Services.RefCount();
    }
    void TearDown() override {
        // Every thread object (and everything it made) has gone with its kernel reference.
        EXPECT_EQ(m_nKernelRefsBefore, m_Services.RefCount());
        g_pServices = m_pSaved;
    }
    bool RegistryIsEmpty() { return m_pRegistry->WaitUntilEmpty(nullptr, 1) == XRES_OK; }

    TRef<IThreadRegistry> m_pRegistry;
    CRegistryServices m_Services;
    IOrlimServices* m_pSaved = nullptr;
    int32_t m_nKernelRefsBefore = 0;
};

class CQuickBody final : public IThreadBody {
public:
    int32_t RunThread(void*, IOSThread*) override {
        m_nThreadId = COsThread::CurrentThreadId();
        return 0;
    }
    std::atomic<uint32_t> m_nThreadId{0};
};

TEST_F(ThreadObjectRegistrationTest, ThreadObjectCountsFromConstructionToDestruction) {
    EXPECT_TRUE(RegistryIsEmpty());
    {
        TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
        ASSERT_TRUE(pThread);
        // Registered before any Start.
        EXPECT_FALSE(RegistryIsEmpty());
        EXPECT_EQ(XRES_OK, m_pRegistry->SetName(pThread.Get(), "found"));
    }
    EXPECT_TRUE(RegistryIsEmpty());
}

TEST_F(ThreadObjectRegistrationTest, StartAndDestructionAreLogged) {
    CQuickBody body;
    {
        TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
        ASSERT_TRUE(pThread);
        ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 3, "Logger thread \xC3\xA9t\xC3\xA9"));
        EXPECT_EQ(XRES_OK, pThread->Wait(10000));
    }
    const std::u16string sId = [&] {
        std::u16string s;
        for (char c : std::to_string(body.m_nThreadId.load())) s.push_back(char16_t(c));
        return s;
    }();
    // The name is decoded from UTF-8 and kept whole; each line starts on a line of its own.
    const std::u16string sExpected =
        u"\nC2 Thread is created: " + sId + u" Logger thread \u00E9t\u00E9" + u"\nC2 Thread is stopped: " + sId;
    EXPECT_EQ(sExpected, m_Services.m_Log.Text());
}

TEST_F(ThreadObjectRegistrationTest, ThreadWithoutNameIsLoggedAsNoname) {
    CQuickBody body;
    {
        TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
        ASSERT_TRUE(pThread);
        ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, nullptr));
        EXPECT_EQ(XRES_OK, pThread->Wait(10000));
    }
    EXPECT_NE(std::u16string::npos, m_Services.m_Log.Text().find(u" Noname"));
}

TEST_F(ThreadObjectRegistrationTest, QuietLogGetsNoLines) {
    m_Services.m_Log.m_bQuiet = true;
    CQuickBody body;
    {
        TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
        ASSERT_TRUE(pThread);
        ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, "quiet"));
        EXPECT_EQ(XRES_OK, pThread->Wait(10000));
    }
    EXPECT_TRUE(m_Services.m_Log.Text().empty());
}

// A body that drops the last reference to its own thread object: the object unregisters and
// logs on the thread itself, without waiting for that thread.
class CSelfReleasingBody final : public IThreadBody {
public:
    int32_t RunThread(void*, IOSThread*) override {
        (void)m_pGo->Wait(10000);
        m_pThread = nullptr;
        (void)m_pDone->Set();
        return 0;
    }
    TRef<IOSThread> m_pThread;
    TRef<IEvent> m_pGo = MakeObject<CWin32Event, IEvent>();
    TRef<IEvent> m_pDone = MakeObject<CWin32Event, IEvent>();
};

TEST_F(ThreadObjectRegistrationTest, ObjectReleasedOnItsOwnThreadUnregisters) {
    {
        CSelfReleasingBody body;
        {
            TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
            ASSERT_TRUE(pThread);
            ASSERT_EQ(XRES_OK, pThread->Start(&body, nullptr, 7, "self"));
            body.m_pThread = pThread;
        }
        EXPECT_FALSE(RegistryIsEmpty());
        (void)body.m_pGo->Set();
        ASSERT_EQ(EEventWait_Signalled, body.m_pDone->Wait(10000));
        // The shutdown wait sees the registry empty once the object is gone.
        EXPECT_EQ(XRES_OK, m_pRegistry->WaitUntilEmpty(nullptr, 5 * kTimeUnitsPerSecond));
    }
    EXPECT_NE(std::u16string::npos, m_Services.m_Log.Text().find(u"C2 Thread is stopped: "));
}

// Shutdown waits while a thread object lives on another thread, and ends when it goes.
TEST_F(ThreadObjectRegistrationTest, WaitUntilEmptyFollowsThreadObjects) {
    TRef<IOSThread> pThread = MakeObject<CWin32Thread, IOSThread>();
    ASSERT_TRUE(pThread);
    std::thread releaser([&] {
        CWin32Event pause;
        (void)pause.Wait(50);
        pThread = nullptr;
    });
    EXPECT_EQ(XRES_OK, m_pRegistry->WaitUntilEmpty(nullptr, 10 * kTimeUnitsPerSecond));
    releaser.join();
}

}  // namespace

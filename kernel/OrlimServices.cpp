// OrlimServices.cpp: the object kernel.
#include "kernel/OrlimServices.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/ClassFactory.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/ClassRegistry.h"
#include "kernel/CriticalSectionLock.h"
#include "kernel/GlobalTimer.h"
#include "kernel/ICachingClassFactory.h"
#include "kernel/IClassInfo.h"
#include "kernel/IDelayedRelease.h"
#include "kernel/IEvent.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/IOSThread.h"
#include "kernel/IOrlimSystemInfoUtils.h"
#include "kernel/ITickHook.h"
#include "kernel/SimpleThread.h"
#include "kernel/StopClock.h"
#include "kernel/ITickListener.h"
#include "kernel/KernelBuiltins.h"
#include "kernel/KernelLog.h"
#include "kernel/StartupHooks.h"
#include "kernel/StringRef.h"
#include "kernel/ThreadPriority.h"
#include "kernel/ThreadRegistry.h"
#include "kernel/Win32Event.h"
#include "kernel/Win32Thread.h"
#include "platform/MonotonicClock.h"

namespace {
constexpr Time100ns kTickPeriod = 40000000;        // 4 s between kernel ticks
constexpr Time100ns kStatisticsPeriod = 10000000;  // at most one new statistics text a second
constexpr int32_t kKernelThreadStepMs = 4000;
constexpr int32_t kReleasedThreadWaitMs = 2000;  // for threads that only unwind after their object went

// The shared services kept in the singleton table, in the order Init creates them: string
// constructor, string converter, number text, system information, four ids without a class in
// this program, and the main log.
constexpr InterfaceId kSingletonIds[] = {120, 121, 123, 43, 308, 298, 297, 249, 243, 238, 34, 944};

Time100ns AbsDiff(Time100ns a, Time100ns b) { return a > b ? a - b : b - a; }

// One thread's nesting of ReportOutOfMemory: a report that itself runs out of memory stops there.
thread_local bool t_bReportingOutOfMemory = false;
// Depth of the calling thread's CFallibleAllocation scopes.
thread_local int t_nFallibleAllocationDepth = 0;
// Allocations of the calling thread refused inside such a scope, ever.
thread_local long long t_nFallibleAllocationFailures = 0;
}  // namespace

template <class FRead>
auto COrlimServices::ReadShared(FRead fnRead) noexcept {
    // seq_cst on both sides: either Shutdown sees this reader counted, or the reader sees the
    // members closed and takes the lock.
    m_nSharedReaders.fetch_add(1, std::memory_order_seq_cst);
    if (!m_bSharedMembersClosed.load(std::memory_order_seq_cst)) {
        auto result = fnRead();
        m_nSharedReaders.fetch_sub(1, std::memory_order_release);
        return result;
    }
    m_nSharedReaders.fetch_sub(1, std::memory_order_release);
    CAutoLock lock(m_csKernel);
    return fnRead();
}

COrlimServices::COrlimServices(void* pStartupData) noexcept : m_pStartupData(pStartupData) {
    CObjectBinder::Bind(static_cast<IOrlimServices*>(this), &m_nRefs);
    CObjectBinder::Bind(static_cast<IMemoryOps*>(this), &m_nRefs);
    CObjectBinder::Bind(static_cast<IClassFactory*>(this), &m_nRefs);
    CObjectBinder::Bind(static_cast<IThreadRegistry*>(this), &m_nRefs);
}

COrlimServices::~COrlimServices() {
    // Release in the order the kernel's holders expect: handler and shared objects first, then the
    // thread, the clock and the factories; the memory manager itself frees nothing.
    m_pOutOfMemoryHandler.Reset();
    m_pThreadPriority.Reset();
    ReleaseTickListeners();
    m_pEvent.Reset();
    m_pKernelThread.Reset();
    m_pOwnTimer = nullptr;
    m_pGlobalTimer.Reset();
    m_pCachingFactory.Reset();
    m_pClassFactory.Reset();
    m_pCurrentFactory.Reset();
    for (TRef<IObject>& pSingleton : m_rgSingletons) pSingleton.Reset();
    m_pTickHook.Reset();
    m_pDelayedRelease.Reset();
    m_pAsynchronizer.Reset();
    m_pThreadRegistry.Reset();
    if (m_pLastStatistics) {
        m_MemoryManager.Free(m_pLastStatistics);
        m_pLastStatistics = nullptr;
    }
}

IObject* COrlimServices::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimServices:
        case IID_OrlimServices2:
            return static_cast<IOrlimServices*>(this);
        case IID_MemoryOps:
            return static_cast<IMemoryOps*>(this);
        case IID_ClassFactory:
            return static_cast<IClassFactory*>(this);
        case IID_ThreadRegistry:
            return static_cast<IThreadRegistry*>(this);
        default:
            return nullptr;
    }
}

// ---- start-up and shut-down ------------------------------------------------------------------

void COrlimServices::Init() noexcept {
    if (m_pCurrentFactory) return;

    // The start-up hooks run before anything else is built.
    InitHookEmpty();
    (void)InitHookZero();

    m_pClassFactory = MakeObject<CClassFactory, IClassFactory>();
    m_pCurrentFactory = m_pClassFactory;

    {
        TRef<IOrlimSmartArray> pListeners;
        CreateInstanceById(pListeners);
        CAutoLock lock(m_csKernel);
        m_pTickListeners = pListeners;
    }

    if (PfnCreateBuiltin pfn = FindKernelBuiltin(EKernelBuiltin_DelayedRelease)) {
        IObject* p = pfn();
        m_pDelayedRelease = TRef<IDelayedRelease>::Adopt(static_cast<IDelayedRelease*>(p));
    }
    m_pThreadRegistry = MakeObject<CThreadRegistry, IThreadRegistry>();
    if (PfnCreateBuiltin pfn = FindKernelBuiltin(EKernelBuiltin_Asynchronizer)) {
        m_pAsynchronizer = TRef<IObject>::Adopt(pfn());
    }

    m_pTickHook = TRef<ITickHook>::Adopt(static_cast<ITickHook*>(CreateInstance(IID_TickHook)));

    if (PfnCreateBuiltin pfn = FindKernelBuiltin(EKernelBuiltin_CachingFactory)) {
        TRef<ICachingClassFactory> pCaching = TRef<ICachingClassFactory>::Adopt(static_cast<ICachingClassFactory*>(pfn()));
        if (pCaching) {
            (void)pCaching->SetInnerFactory(m_pClassFactory.Get());
            m_pCachingFactory = pCaching;
            m_pCurrentFactory.Assign(pCaching.Get());
        }
    }

    // Cached singletons: ids without a class keep a null entry.
    for (InterfaceId nId : kSingletonIds) {
        TRef<IObject> pInstance = TRef<IObject>::Adopt(CreateFromClassFactory(m_pCurrentFactory.Get(), nId, 0));
        m_rgSingletonIds[m_nSingletons] = nId;
        m_rgSingletons[m_nSingletons] = pInstance;
        ++m_nSingletons;
    }

    m_pThreadPriority = MakeObject<CThreadPriority, IThreadPriority>();
    {
        TRef<IGlobalTimer> pTimer = MakeObject<CGlobalTimer, IGlobalTimer>();
        m_pOwnTimer = pTimer ? static_cast<CGlobalTimer*>(pTimer.Get()) : nullptr;
        m_pGlobalTimer = pTimer;
    }
    m_pEvent = MakeObject<CWin32Event, IEvent>();
}

int32_t COrlimServices::Shutdown(void* pContext, Time100ns tLimit) noexcept {
    DisableFree();
    if (!m_pCurrentFactory) return 1;

    // Threads that create objects may still run during all of what follows (pool workers ending
    // their last items, threads that outlive the wait). From here on they read the members that
    // Shutdown clears under the kernel lock, and Shutdown clears them only under it, so a thread
    // gets the caching factory, the plain factory or nothing, never an object being destroyed.
    CloseSharedMembers();

    ReleaseTickListeners();
    if (m_pDelayedRelease) (void)m_pDelayedRelease->Enable(false);
    stopclock::Mark("delayed releases done");

    // As its last reference, this stops "C2Kernel" and waits for it.
    m_bKernelThreadRunning = false;
    TRef<ISimpleThreadOnThread> pKernelThread;
    {
        CAutoLock lock(m_csKernel);
        pKernelThread = static_cast<TRef<ISimpleThreadOnThread>&&>(m_pKernelThread);
    }
    pKernelThread.Reset();
    stopclock::Mark("kernel thread ended");

    // The executor goes before the shared objects: its pools are the threads that create the most,
    // and its shutdown may still log through the cached services.
    TRef<IObject> pAsynchronizer;
    {
        CAutoLock lock(m_csKernel);
        pAsynchronizer = static_cast<TRef<IObject>&&>(m_pAsynchronizer);
    }
    if (pAsynchronizer) {
        if (PfnShutdownBuiltin pfn = FindKernelBuiltinShutdown(EKernelBuiltin_Asynchronizer)) pfn(pAsynchronizer.Get());
        pAsynchronizer.Reset();
    }
    stopclock::Mark("executor shut down");

    {
        // Moved out under the lock and released after it: a destructor may create objects.
        TRef<ICachingClassFactory> pCaching;
        TRef<IObject> rgSingletons[kSingletonCount];
        TRef<IThreadPriority> pThreadPriority;
        TRef<ITickHook> pTickHook;
        {
            CAutoLock lock(m_csKernel);
            pCaching = static_cast<TRef<ICachingClassFactory>&&>(m_pCachingFactory);
            m_pCurrentFactory.Assign(m_pClassFactory.Get());
            for (int32_t i = 0; i < m_nSingletons; ++i) {
                rgSingletons[i] = static_cast<TRef<IObject>&&>(m_rgSingletons[i]);
                m_rgSingletonIds[i] = 0;
            }
            m_nSingletons = 0;
            pThreadPriority = static_cast<TRef<IThreadPriority>&&>(m_pThreadPriority);
            pTickHook = static_cast<TRef<ITickHook>&&>(m_pTickHook);
        }
    }

    stopclock::Mark("shared objects released");
    // Threads of shared services that something still holds past this point (sockets of finished
    // connections that the delayed-release queue keeps hold the sleep-waker manager) would be
    // stopped by their owners' releases only after the wait below: the stop reaches them here,
    // wherever they wait.
    CSimpleThreadOnThread::EndLoopsOf(this);
    int32_t nResult = 0;
    if (TRef<IThreadRegistry> pRegistry = ReadShared([this] { return m_pThreadRegistry; })) {
        nResult = pRegistry->WaitUntilEmpty(pContext, tLimit);
    }
    // A thread released by its own body has left the registry but may still be freeing its last
    // blocks through this kernel; it has nothing left to wait for, so a short wait suffices.
    stopclock::Mark("threads ended");
    if (!CWin32Thread::WaitForReleasedThreads(kReleasedThreadWaitMs) && nResult == 0) nResult = -1;
    stopclock::Mark("released threads ended");
    CSimpleThreadOnThread::EndLoopsOf(nullptr);

    TRef<IThreadRegistry> pRegistry;
    TRef<IEvent> pEvent;
    TRef<IDelayedRelease> pDelayed;
    TRef<IClassFactory> pClassFactory;
    TRef<IClassFactory> pCurrentFactory;
    {
        CAutoLock lock(m_csKernel);
        pRegistry = static_cast<TRef<IThreadRegistry>&&>(m_pThreadRegistry);
        // The clock stays until the destructor: it is read without a lock (GetTime is on every hot
        // path), so a thread still creating objects while Shutdown runs must find it alive, whether
        // or not the thread registry knows that thread.
        pEvent = static_cast<TRef<IEvent>&&>(m_pEvent);
        pDelayed = static_cast<TRef<IDelayedRelease>&&>(m_pDelayedRelease);
        pClassFactory = static_cast<TRef<IClassFactory>&&>(m_pClassFactory);
        pCurrentFactory = static_cast<TRef<IClassFactory>&&>(m_pCurrentFactory);
    }
    // Released here, outside the lock, in the order the kernel's holders expect: registry, event,
    // the delayed-release queue, then the factories.
    pRegistry.Reset();
    pEvent.Reset();
    pDelayed.Reset();
    pClassFactory.Reset();
    pCurrentFactory.Reset();
    stopclock::Mark("kernel shut down");
    return nResult;
}

void COrlimServices::CloseSharedMembers() noexcept {
    m_bSharedMembersClosed.store(true, std::memory_order_seq_cst);
    // Readers that saw the members open finish their copy (a few instructions, no lock, no call)
    // before Shutdown changes anything.
    while (m_nSharedReaders.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void COrlimServices::ReleaseTickListeners() noexcept {
    TRef<IOrlimSmartArray> pListeners;
    {
        CAutoLock lock(m_csKernel);
        pListeners = static_cast<TRef<IOrlimSmartArray>&&>(m_pTickListeners);
    }
    // Dropped outside the lock: a listener's destructor may call the kernel.
}

// ---- memory --------------------------------------------------------------------------------

int32_t COrlimServices::GetAvailablePhysicalMemory() { return m_MemoryManager.GetAvailablePhysicalMemory(); }
int32_t COrlimServices::GetAvailableMemory() { return m_MemoryManager.GetAvailableMemory(); }
int32_t COrlimServices::GetCommittedMemory() { return m_Memory.GetCommittedMemory(); }

void COrlimServices::AddSystemObjectBytes(int32_t nBytes) {
    CAutoLock lock(m_csKernel);
    m_nSystemObjectBytes += nBytes;
    m_nSystemObjectCount += 1;
}

void COrlimServices::SubtractSystemObjectBytes(int32_t nBytes) {
    CAutoLock lock(m_csKernel);
    m_nSystemObjectBytes -= nBytes;
    m_nSystemObjectCount -= 1;
}

void* COrlimServices::Alloc(int32_t nSize) {
    m_MemoryManager.CountRequest();
    void* p = m_MemoryManager.Alloc(nSize);
    if (!p) ReportOutOfMemory(false, nSize);
    return p;
}

int32_t COrlimServices::Free(void* p) {
    if (m_nFreeDisabled.load(std::memory_order_acquire) == 0) m_MemoryManager.Free(p);
    return 0;
}

void* COrlimServices::Realloc(void* p, int32_t nSize, bool bKeepContents) {
    m_MemoryManager.CountRequest();
    void* pNew = m_MemoryManager.Realloc(p, nSize, bKeepContents);
    if (!pNew) ReportOutOfMemory(p != nullptr, nSize);
    return pNew;
}

int32_t COrlimServices::DisableFree() { return m_nFreeDisabled.exchange(1, std::memory_order_acq_rel); }

void COrlimServices::GetMemoryStatistics(char16_t* pBuffer, int32_t nCapacity, bool bPerClass) {
    if (!pBuffer || nCapacity <= 0) return;
    const Time100ns tNow = GetTime();
    CAutoLock lock(m_csKernel);
    int32_t nElapsedMs = 0;
    if (tNow > 0) {
        if (m_tLastStatistics == TIME_UNSET) {
            m_tLastStatistics = tNow;
        } else if (tNow - m_tLastStatistics >= kStatisticsPeriod) {
            const Time100ns nMs = (tNow - m_tLastStatistics) / kTimeUnitsPerMs;
            nElapsedMs = nMs > INT32_MAX ? INT32_MAX : int32_t(nMs);
            m_tLastStatistics = tNow;
        }
    }
    if (nElapsedMs > 0) {
        if (!m_pLastStatistics) {
            m_pLastStatistics = static_cast<char16_t*>(m_MemoryManager.Alloc(kStatisticsCapacity * int32_t(sizeof(char16_t))));
        }
        if (m_pLastStatistics) m_MemoryManager.FormatStatistics(m_pLastStatistics, kStatisticsCapacity, nElapsedMs, bPerClass);
    }
    // The caller's buffer receives the last text (cut to its capacity), or an empty text.
    int32_t n = 0;
    if (m_pLastStatistics) {
        while (n < nCapacity - 1 && m_pLastStatistics[n]) {
            pBuffer[n] = m_pLastStatistics[n];
            ++n;
        }
    }
    pBuffer[n] = 0;
}

int32_t COrlimServices::SetOutOfMemoryHandler(IOutOfMemoryHandler* pHandler) {
    TRef<IOutOfMemoryHandler> pOld;
    {
        CAutoLock lock(m_csKernel);
        pOld = static_cast<TRef<IOutOfMemoryHandler>&&>(m_pOutOfMemoryHandler);
        m_pOutOfMemoryHandler.Assign(pHandler);
    }
    return 0;
}

void* COrlimServices::GetStartupData() { return m_pStartupData; }

void COrlimServices::DumpMemoryStatistics(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    char szDump[10240];
    m_MemoryManager.DumpBlocks(szDump, int32_t(sizeof(szDump)));
    szDump[sizeof(szDump) - 1] = '\0';
    // The dump is ASCII; without the string services the result stays null.
    TRef<IWideString> pText;
    NarrowToWideString(pText, szDump, 65001, -1);
    *ppOut = pText.Detach();
}

void COrlimServices::LogReleaseStatistics(IWideString* pText) {
    if (!KernelLogIsActive()) return;
    static constexpr char kRule[] =
        "#############################################################################";
    static_assert(sizeof(kRule) == 78);
    auto Take = [](std::atomic<int32_t>& n) { return n.exchange(0, std::memory_order_relaxed); };
    int32_t nSystemBytes = 0;
    int32_t nSystemCount = 0;
    {
        CAutoLock lock(m_csKernel);
        nSystemBytes = m_nSystemObjectBytes;
        nSystemCount = m_nSystemObjectCount;
    }
    char szLine[160];
    KernelLogRawNarrow(kRule, true);
    KernelLogRawNarrow("Release statistics: ", true);
    std::snprintf(szLine, sizeof(szLine), "System Objects: %d KB, %d objects", nSystemBytes / 1024, nSystemCount);
    KernelLogRawNarrow(szLine, true);
    std::snprintf(szLine, sizeof(szLine), "COrlimServices::CreateInstance cached requests = %d", Take(m_nCreateInstanceCalls));
    KernelLogRawNarrow(szLine, true);
    std::snprintf(szLine, sizeof(szLine), "COrlimServices::CreateInstance requests = %d", Take(m_nCreationRequests));
    KernelLogRawNarrow(szLine, true);
    std::snprintf(szLine, sizeof(szLine), "Memory Manager requests = %d", TakeMemoryManagerRequests());
    KernelLogRawNarrow(szLine, true);
    std::snprintf(szLine, sizeof(szLine), "Memory Copied = %lld KB", (long long)(m_nBytesCopied.exchange(0, std::memory_order_relaxed) / 1024));
    KernelLogRawNarrow(szLine, true);
    std::snprintf(szLine, sizeof(szLine), "COrlimServices::CObjects Creation reentrances + locks = %d", Take(m_nReentrantCreations));
    KernelLogRawNarrow(szLine, true);
    KernelLogRawNarrow(kRule, true);
    if (pText) {
        WriteWideStringToLog(pText);
        KernelLogRawNarrow(kRule, true);
    }
    WriteSystemInfoUtilsToLog();
}

void COrlimServices::ReportOutOfMemory(bool bIsRealloc, int32_t nSize) {
    // An allocation the caller may see fail (kernel_memory::CFallibleAllocation) is refused by its
    // caller: nothing to report.
    if (t_nFallibleAllocationDepth > 0) {
        ++t_nFallibleAllocationFailures;
        return;
    }
    if (t_bReportingOutOfMemory) return;
    t_bReportingOutOfMemory = true;
    if (KernelLogIsActive()) {
        KernelLogRawNarrow(bIsRealloc ? "Out of memory (realloc)!" : "Out of memory (alloc)!", true);
        KernelLogFlush();
        char szLine[96];
        std::snprintf(szLine, sizeof(szLine), "Out of memory: %lld KB%s", (long long)((int64_t(nSize) + 1023) / 1024),
                      bIsRealloc ? " Realloc" : "");
        KernelLogRawNarrow(szLine, true);
        KernelLogFlush();
    }
    LogReleaseStatistics(nullptr);
    TRef<IOutOfMemoryHandler> pHandler;
    {
        CAutoLock lock(m_csKernel);
        pHandler = m_pOutOfMemoryHandler;
    }
    if (pHandler) (void)pHandler->OnOutOfMemory(nSize, bIsRealloc);
    t_bReportingOutOfMemory = false;
}

// ---- IMemoryOps ------------------------------------------------------------------------------

int32_t COrlimServices::GetFlags() { return m_Memory.GetFlags(); }
int32_t COrlimServices::CopyMemory(void* pDst, const void* pSrc, int32_t n) {
    if (n > 0) m_nBytesCopied.fetch_add(n, std::memory_order_relaxed);
    return m_Memory.CopyMemory(pDst, pSrc, n);
}
int32_t COrlimServices::FillMemory32(void* pDst, int32_t n, uint32_t nPattern) { return m_Memory.FillMemory32(pDst, n, nPattern); }
int32_t COrlimServices::CompareMemory(const void* pA, const void* pB, int32_t n) { return m_Memory.CompareMemory(pA, pB, n); }
int32_t COrlimServices::IsBadWrite(void* p, int32_t n) { return m_Memory.IsBadWrite(p, n); }
int32_t COrlimServices::IsBadRead(const void* p, int32_t n) { return m_Memory.IsBadRead(p, n); }

// ---- time and ticks --------------------------------------------------------------------------

Time100ns COrlimServices::GetTime() { return m_pGlobalTimer ? m_pGlobalTimer->GetTime() : 0; }

void COrlimServices::Sleep(int32_t nMs) {
    if (TRef<IEvent> pEvent = ReadShared([this] { return m_pEvent; })) pEvent->Sleep(nMs);
}

void COrlimServices::AddTickListener(ITickListener* pListener) {
    if (!pListener) return;
    CAutoLock lock(m_csKernel);
    if (m_pTickListeners && m_pTickListeners->IndexOf(pListener, nullptr) < 0) (void)m_pTickListeners->Add(pListener);
}

void COrlimServices::RemoveTickListener(ITickListener* pListener) {
    if (!pListener) return;
    TRef<IOrlimSmartArray> pListeners;
    {
        CAutoLock lock(m_csKernel);
        pListeners = m_pTickListeners;
    }
    // The array takes its own lock and releases what it removes outside it.
    if (pListeners) (void)pListeners->RemoveMatching(pListener, nullptr);
}

void COrlimServices::RequestDelayedReleaseRun() {
    CAutoLock lock(m_csKernel);
    m_tLastDelayedRelease = 0;
    m_tCreationTickCheck.store(0, std::memory_order_relaxed);  // the next creation looks again
}

void COrlimServices::Tick() noexcept {
    const Time100ns tNow = GetTime();
    bool bTick = false;
    {
        CAutoLock lock(m_csKernel);
        if (AbsDiff(tNow, m_tLastTick) > kTickPeriod) {
            m_tLastTick = tNow;
            bTick = true;
        }
    }
    if (bTick) {
        TRef<IThreadRegistry> pRegistry;
        TRef<ICachingClassFactory> pCaching;
        {
            CAutoLock lock(m_csKernel);
            // Each listener is called with the lock released; the list may change meanwhile, so
            // the walk goes by index while the index is below the current count.
            for (int32_t i = 0; m_pTickListeners && i < m_pTickListeners->Count(); ++i) {
                TRef<IObject> pItem;
                m_pTickListeners->GetAt(pItem.Receive(), i);
                ITickListener* pListener = static_cast<ITickListener*>(pItem.Get());
                CAutoUnlock unlock(m_csKernel);
                if (pListener) pListener->OnTick();
                pItem.Reset();
            }
            pRegistry = m_pThreadRegistry;
            pCaching = m_pCachingFactory;
        }
        m_MemoryManager.OnTick();
        if (pRegistry) (void)pRegistry->Sync();
        if (pCaching) (void)pCaching->FlushPending();
        if (TRef<ITickHook> pHook = ReadShared([this] { return m_pTickHook; })) pHook->OnKernelTick();
    }

    TRef<IDelayedRelease> pDelayed;
    {
        CAutoLock lock(m_csKernel);
        if (AbsDiff(tNow, m_tLastDelayedRelease) > kTickPeriod) {
            m_tLastDelayedRelease = tNow;
            pDelayed = m_pDelayedRelease;
        }
    }
    if (pDelayed) (void)pDelayed->ProcessDue();
}

int32_t COrlimServices::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    Tick();
    return kKernelThreadStepMs;
}

// ---- creation --------------------------------------------------------------------------------

void COrlimServices::TickFromCreation() noexcept {
    // Until the thread "C2Kernel" runs, nothing else calls Tick: a process that never starts it
    // (a command-line run, a test, a tool) still needs the caching factory flushed, the memory
    // manager's idle work and the delayed releases, and every such process creates objects. Tick
    // itself does its work only every 4 s and takes the kernel lock twice to find that out, so a
    // creation asks it at most 64 times per tick period. The kernel clock itself is read only
    // when the coarse real time has stepped (every few milliseconds) or the timer was set since
    // the last read: a creation otherwise costs two plain loads here.
    if (m_pOwnTimer) {
        const int64_t nCoarse = CMonotonicClock::CoarseCounter();
        const uint32_t nSequence = m_pOwnTimer->SettingSequence();
        if (nCoarse == m_nCreationCoarseCheck.load(std::memory_order_relaxed) &&
            nSequence == m_nCreationTimerSequence.load(std::memory_order_relaxed)) {
            return;
        }
        m_nCreationCoarseCheck.store(nCoarse, std::memory_order_relaxed);
        m_nCreationTimerSequence.store(nSequence, std::memory_order_relaxed);
    }
    const Time100ns tNow = GetTime();
    const Time100ns tLast = m_tCreationTickCheck.load(std::memory_order_relaxed);
    if (tLast != 0 && AbsDiff(tNow, tLast) < kTickPeriod / 64) return;
    m_tCreationTickCheck.store(tNow == 0 ? 1 : tNow, std::memory_order_relaxed);
    Tick();
}

IObject* COrlimServices::FindCachedSingleton(InterfaceId nId) noexcept {
    // Only the ids of kSingletonIds are ever cached: any other id is answered without the shared
    // read (most creations ask for such an id).
    bool bSingletonId = false;
    for (InterfaceId nSingletonId : kSingletonIds) bSingletonId = bSingletonId || nSingletonId == nId;
    if (!bSingletonId) return nullptr;
    return ReadShared([this, nId]() -> IObject* {
        for (int32_t i = 0; i < m_nSingletons; ++i) {
            if (m_rgSingletonIds[i] == nId) {
                IObject* p = m_rgSingletons[i].Get();
                if (!p) return nullptr;
                p->AddRef();
                return p;
            }
        }
        return nullptr;
    });
}

IObject* COrlimServices::CreateFromFactory(InterfaceId nId) noexcept {
    if (m_nCreationDepth.load(std::memory_order_relaxed) > 0) m_nReentrantCreations.fetch_add(1, std::memory_order_relaxed);
    m_nCreationDepth.fetch_add(1, std::memory_order_relaxed);
    // Through the kernel's own IClassFactory forwarder, which reaches the current factory.
    IObject* pResult = CreateFromClassFactory(static_cast<IClassFactory*>(this), nId, 0);
    m_nCreationDepth.fetch_sub(1, std::memory_order_relaxed);
    return pResult;
}

void COrlimServices::StartKernelThread() noexcept {
    TRef<ISimpleThreadOnThread> pThread;
    CreateInstanceById(pThread, 0);
    if (!pThread) return;
    {
        // Shutdown takes the thread under the lock; once it has begun no kernel thread starts.
        CAutoLock lock(m_csKernel);
        if (m_bSharedMembersClosed.load(std::memory_order_relaxed)) return;
        m_pKernelThread = pThread;
    }
    (void)pThread->Start(static_cast<ISimpleThreadCallback*>(this), "C2Kernel");
    m_bKernelThreadRunning = true;
}

// A new built-in object with one reference, through the one construction template.
template <class C, class I>
static IObject* NewBuiltin() noexcept {
    return MakeObject<C, I>().Detach();
}

static IObject* SharedBuiltin(IObject* p) noexcept {
    if (p) p->AddRef();
    return p;
}

IObject* COrlimServices::CreateInstance(InterfaceId nId) {
    m_nCreateInstanceCalls.fetch_add(1, std::memory_order_relaxed);
    // No inline ticks once Shutdown has begun: the tick's objects are going away.
    if (!m_bKernelThreadRunning.load(std::memory_order_acquire) &&
        !m_bSharedMembersClosed.load(std::memory_order_acquire) && m_pGlobalTimer) {
        TickFromCreation();
    }

    if (IObject* pOwn = QueryInterface(nId)) {
        pOwn->AddRef();
        return pOwn;
    }
    if (IObject* pSingleton = FindCachedSingleton(nId)) return pSingleton;

    m_nCreationRequests.fetch_add(1, std::memory_order_relaxed);
    IObject* pBuiltin = nullptr;
    switch (nId) {
        case IID_Lock:
            pBuiltin = NewBuiltin<CCriticalSectionLock, ILock>();
            break;
        case IID_OSThread:
            pBuiltin = NewBuiltin<CWin32Thread, IOSThread>();
            break;
        case IID_GlobalTimer:
            pBuiltin = NewBuiltin<CGlobalTimer, IGlobalTimer>();
            break;
        case IID_Event:
            pBuiltin = NewBuiltin<CWin32Event, IEvent>();
            break;
        case IID_ThreadPriority:
            pBuiltin = ReadShared([this] { return SharedBuiltin(m_pThreadPriority.Get()); });
            break;
        case IID_DelayedRelease:
            pBuiltin = ReadShared([this] { return SharedBuiltin(m_pDelayedRelease.Get()); });
            break;
        case IID_Asynchronizer:
            pBuiltin = ReadShared([this] {
                return SharedBuiltin(m_pAsynchronizer ? m_pAsynchronizer->QueryInterface(IID_Asynchronizer) : nullptr);
            });
            break;
        case IID_SimpleThreadOnThread:
            // The first request ever starts "C2Kernel"; the caller still gets a thread of its own.
            if (!m_bKernelThreadStarted.exchange(true)) StartKernelThread();
            break;
        default:
            break;
    }
    if (pBuiltin) return pBuiltin;
    return CreateFromFactory(nId);
}

void COrlimServices::CreateInstanceByName(IClassInfo** ppOut, InterfaceId nId, const char* szName, int32_t nNumber) {
    if (!ppOut) return;
    *ppOut = nullptr;
    const int32_t nKinds = GetKindCount(nId);
    for (Kind nKind = 0; nKind < nKinds; ++nKind) {
        IClassInfo* pInfo = nullptr;
        Create(&pInfo, nId, nKind);
        if (!pInfo) continue;
        const bool bMatch = nNumber != 0 ? pInfo->GetImplementationNumber() == nNumber
                                         : (szName && std::strcmp(pInfo->GetClassName(), szName) == 0);
        if (bMatch) {
            *ppOut = pInfo;
            return;
        }
        pInfo->Release();
    }
}

void COrlimServices::DeletingDestructor(int32_t) {
    // The kernel lives on the process entry's stack: its destructor runs when that scope ends.
}

// ---- IClassFactory forwarder -----------------------------------------------------------------

// Each call works on its own reference to the current factory, so a factory that Shutdown drops
// meanwhile lives until the call is done.
TRef<IClassFactory> COrlimServices::CurrentFactory() noexcept {
    return ReadShared([this] { return m_pCurrentFactory; });
}

int32_t COrlimServices::GetCount() {
    TRef<IClassFactory> pFactory = CurrentFactory();
    return pFactory ? pFactory->GetCount() : 0;
}
InterfaceId COrlimServices::GetCreationIdAt(int32_t nIndex) {
    TRef<IClassFactory> pFactory = CurrentFactory();
    return pFactory ? pFactory->GetCreationIdAt(nIndex) : 0;
}
int32_t COrlimServices::GetKindCount(InterfaceId nId) {
    TRef<IClassFactory> pFactory = CurrentFactory();
    return pFactory ? pFactory->GetKindCount(nId) : 0;
}
IClassInfo* COrlimServices::Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) {
    TRef<IClassFactory> pFactory = CurrentFactory();
    if (!pFactory) {
        if (ppOut) *ppOut = nullptr;
        return nullptr;
    }
    return pFactory->Create(ppOut, nId, nKind);
}
int32_t COrlimServices::Refresh() { return XRES_NOTIMPL; }

// ---- IThreadRegistry forwarder ---------------------------------------------------------------

// Threads register and unregister themselves at any time, also while Shutdown drops the registry.
int32_t COrlimServices::Register(IOSThread* pThread) {
    if (TRef<IThreadRegistry> p = ReadShared([this] { return m_pThreadRegistry; })) (void)p->Register(pThread);
    return 0;
}
int32_t COrlimServices::SetName(IOSThread* pThread, const char* szName) {
    if (TRef<IThreadRegistry> p = ReadShared([this] { return m_pThreadRegistry; })) (void)p->SetName(pThread, szName);
    return 0;
}
int32_t COrlimServices::Unregister(IOSThread* pThread) {
    if (TRef<IThreadRegistry> p = ReadShared([this] { return m_pThreadRegistry; })) (void)p->Unregister(pThread);
    return 0;
}
int32_t COrlimServices::WaitUntilEmpty(void* pContext, Time100ns tTimeout) {
    if (TRef<IThreadRegistry> p = ReadShared([this] { return m_pThreadRegistry; })) (void)p->WaitUntilEmpty(pContext, tTimeout);
    return 0;
}
int32_t COrlimServices::Sync() {
    Tick();
    return 0;
}

// ---- release statistics: strings and system information ----------------------------------------

void COrlimServices::WriteWideStringToLog(IWideString* pText) noexcept {
    if (pText && pText->m_pChars) KernelLogRaw(pText->m_pChars, pText->m_nLength, true);
}

void COrlimServices::WriteSystemInfoUtilsToLog() noexcept {
    TRef<IOrlimSystemInfoUtils> pUtils;
    if (!CreateInstanceById(pUtils)) return;
    TRef<IWideString> pSystem;
    pUtils->GetDynamicSystemInfoText(pSystem.Receive());
    WriteWideStringToLog(pSystem.Get());
    TRef<IWideString> pApplication;
    pUtils->GetDynamicAppInfoText(pApplication.Receive());
    WriteWideStringToLog(pApplication.Get());
    KernelLogRawNarrow("#############################################################################", true);
}

namespace kernel_memory {

CFallibleAllocation::CFallibleAllocation() noexcept : m_nFailuresAtStart(t_nFallibleAllocationFailures) {
    ++t_nFallibleAllocationDepth;
}

CFallibleAllocation::~CFallibleAllocation() { --t_nFallibleAllocationDepth; }

bool CFallibleAllocation::IsActive() noexcept { return t_nFallibleAllocationDepth > 0; }

bool CFallibleAllocation::HasFailed() const noexcept { return t_nFallibleAllocationFailures != m_nFailuresAtStart; }

namespace {

CMemoryManager* KernelMemoryManager() noexcept {
    COrlimServices* pKernel = dynamic_cast<COrlimServices*>(g_pServices);
    return pKernel ? &pKernel->MemoryManager() : nullptr;
}

}  // namespace

CThreadMemoryMeter::CThreadMemoryMeter() noexcept
    : m_pManager(KernelMemoryManager()), m_nStart(m_pManager ? m_pManager->GetThreadNetBytes() : 0) {}

int64_t CThreadMemoryMeter::Bytes() const noexcept { return m_pManager ? m_pManager->GetThreadNetBytes() - m_nStart : 0; }

int64_t GiveBackFreeMemory() noexcept {
    CMemoryManager* pManager = KernelMemoryManager();
    return pManager ? pManager->GiveBackFreeMemory() : 0;
}

}  // namespace kernel_memory

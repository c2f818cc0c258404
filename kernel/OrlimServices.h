// OrlimServices.h: COrlimServices, the object kernel: memory, creation, ticks, shutdown.
#pragma once
#include <atomic>

#include "kernel/IClassFactory.h"
#include "kernel/IMemoryOps.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISimpleThread.h"
#include "kernel/IThreadRegistry.h"
#include "kernel/MemoryManager.h"
#include "kernel/Win32Memory.h"
#include "platform/CriticalSection.h"

class ICachingClassFactory;
class IOrlimSmartArray;
class IDelayedRelease;
class IEvent;
class IGlobalTimer;
class IThreadPriority;
class ITickHook;

// The one kernel of the process. The process entry builds it on its own stack, publishes it as
// g_pServices, calls Init, runs the application, calls Shutdown and lets it go out of scope; it is
// never freed through its count (Destroy does nothing), and it does not answer IObject (1).
//
// Every object holds one reference on the kernel while it lives, so RefCount() is the number of
// live objects plus the kernel's own holders.
//
// The kernel lock guards the tick-listener list, the statistics time and text, the system-object
// counters, the time of the last delayed-release run and the singleton table during shutdown.
// Tick listeners, the registry, the caching factory, the hook and the delayed-release queue are
// called with it released. Creation takes no kernel lock while the kernel runs: the members it
// reads (factories, singletons, the kernel's shared objects and the registry) are written only by
// Init, before other threads exist, and by Shutdown. Shutdown first closes them (ReadShared): from
// then on readers take the kernel lock and Shutdown changes them only under it.
class CGlobalTimer;

class COrlimServices final : public IOrlimServices,
                             public IMemoryOps,
                             public IClassFactory,
                             public IThreadRegistry,
                             private ISimpleThreadCallback {
public:
    explicit COrlimServices(void* pStartupData = nullptr) noexcept;
    ~COrlimServices();
    COrlimServices(const COrlimServices&) = delete;
    COrlimServices& operator=(const COrlimServices&) = delete;

    // Builds the factories, the kernel's own objects, the cached singletons, the timer and the
    // event. Does nothing when it already ran.
    void Init() noexcept;
    // Disables freeing, ends the kernel thread and the executor, releases the kernel's objects and
    // waits (at most tLimit when not 0, never more than 30 s) for every registered thread to end.
    // Threads may go on creating objects meanwhile: they get whole objects, from the plain factory
    // once the caching one is gone, and nothing once Shutdown has returned. The clock stays until
    // the destructor when threads remain. 0 when none remains, -1 when threads remain,
    // 1 when Init never ran.
    [[nodiscard]] int32_t Shutdown(void* pContext, Time100ns tLimit) noexcept;

    // The kernel's own clock, for the process entry and tests (SetSpeed runs it faster).
    IGlobalTimer* GetGlobalTimer() const noexcept { return m_pGlobalTimer.Get(); }
    // The memory manager, for tests and benchmarks.
    CMemoryManager& MemoryManager() noexcept { return m_MemoryManager; }
    // The kernel's count: live objects plus the kernel's own holders (tests and statistics).
    int32_t GetRefCount() const noexcept { return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_nRefs)).load(std::memory_order_relaxed); }
    // Runs the kernel tick now (what the kernel thread does every 4 s).
    void Tick() noexcept;
    // The memory manager requests (Alloc and Realloc calls, failed ones too) since the last call,
    // over every thread; the release statistics report and reset it this way.
    int32_t TakeMemoryManagerRequests() noexcept { return int32_t(m_MemoryManager.TakeRequests()); }

    // IObject, answered for every kernel interface.
    void Destroy() override {}
    IObject* QueryInterface(InterfaceId nId) override;

    // IOrlimServices (slots 2 to 24).
    int32_t GetAvailablePhysicalMemory() override;
    int32_t GetAvailableMemory() override;
    int32_t GetCommittedMemory() override;
    void AddSystemObjectBytes(int32_t nBytes) override;
    void SubtractSystemObjectBytes(int32_t nBytes) override;
    void* Alloc(int32_t nSize) override;
    int32_t Free(void* p) override;
    void* Realloc(void* p, int32_t nSize, bool bKeepContents) override;
    int32_t DisableFree() override;
    void GetMemoryStatistics(char16_t* pBuffer, int32_t nCapacity, bool bPerClass) override;
    int32_t SetOutOfMemoryHandler(IOutOfMemoryHandler* pHandler) override;
    void* GetStartupData() override;
    void CreateInstanceByName(IClassInfo** ppOut, InterfaceId nId, const char* szName, int32_t nNumber) override;
    void DumpMemoryStatistics(IWideString** ppOut) override;
    void LogReleaseStatistics(IWideString* pText) override;
    void ReportOutOfMemory(bool bIsRealloc, int32_t nSize) override;
    Time100ns GetTime() override;
    void Sleep(int32_t nMs) override;
    void AddTickListener(ITickListener* pListener) override;
    void RemoveTickListener(ITickListener* pListener) override;
    IObject* CreateInstance(InterfaceId nId) override;
    void RequestDelayedReleaseRun() override;
    void DeletingDestructor(int32_t nFlags) override;

    // IMemoryOps (24): the kernel's CWin32Memory; CopyMemory counts the bytes copied.
    int32_t GetFlags() override;
    int32_t CopyMemory(void* pDst, const void* pSrc, int32_t n) override;
    int32_t FillMemory32(void* pDst, int32_t n, uint32_t nPattern) override;
    int32_t CompareMemory(const void* pA, const void* pB, int32_t n) override;
    int32_t IsBadWrite(void* p, int32_t n) override;
    int32_t IsBadRead(const void* p, int32_t n) override;

    // IClassFactory (18): slots 2 to 5 forwarded to the current factory; Refresh is not supported.
    int32_t GetCount() override;
    InterfaceId GetCreationIdAt(int32_t nIndex) override;
    int32_t GetKindCount(InterfaceId nId) override;
    IClassInfo* Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) override;
    int32_t Refresh() override;

    // IThreadRegistry (41): slots 2 to 5 forwarded to the registry, always 0; slot 6 runs Tick.
    int32_t Register(IOSThread* pThread) override;
    int32_t SetName(IOSThread* pThread, const char* szName) override;
    int32_t Unregister(IOSThread* pThread) override;
    int32_t WaitUntilEmpty(void* pContext, Time100ns tTimeout) override;
    int32_t Sync() override;

private:
    static constexpr int32_t kSingletonCount = 12;
    static constexpr int32_t kStatisticsCapacity = 4096;  // characters; the text has at most 21 lines

    // The kernel thread's step: a tick every 4000 ms.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    // Runs fnRead, which only copies members that Shutdown clears (taking references, calling
    // nothing), without a lock while the kernel runs and under the kernel lock once Shutdown began.
    template <class FRead>
    auto ReadShared(FRead fnRead) noexcept;
    // Makes ReadShared take the lock from now on and waits for lock-free readers to finish.
    void CloseSharedMembers() noexcept;
    // A reference to the current factory, read through ReadShared.
    TRef<IClassFactory> CurrentFactory() noexcept;
    IObject* FindCachedSingleton(InterfaceId nId) noexcept;
    IObject* CreateFromFactory(InterfaceId nId) noexcept;
    // CreateInstance's tick while no kernel thread runs (why: in the .cpp).
    void TickFromCreation() noexcept;
    void StartKernelThread() noexcept;
    void ReleaseTickListeners() noexcept;
    // Lines of LogReleaseStatistics that need the string and system-information objects.
    void WriteWideStringToLog(IWideString* pText) noexcept;
    void WriteSystemInfoUtilsToLog() noexcept;

    int32_t m_nRefs = 0;
    TRef<IOutOfMemoryHandler> m_pOutOfMemoryHandler;
    InterfaceId m_rgSingletonIds[kSingletonCount] = {};
    TRef<IObject> m_rgSingletons[kSingletonCount];
    int32_t m_nSingletons = 0;
    TRef<IThreadPriority> m_pThreadPriority;
    CCriticalSection m_csKernel;
    CWin32Memory m_Memory;
    CMemoryManager m_MemoryManager;
    std::atomic<bool> m_bKernelThreadStarted{false};
    std::atomic<bool> m_bKernelThreadRunning{false};
    // When a creation last ran Tick while no kernel thread runs (0: at the next creation).
    std::atomic<Time100ns> m_tCreationTickCheck{0};
    // The coarse real time and the timer's setting sequence when a creation last read the clock:
    // while both stay, the clock has not moved enough to matter and is not read again.
    std::atomic<int64_t> m_nCreationCoarseCheck{0};
    std::atomic<uint32_t> m_nCreationTimerSequence{0};
    CGlobalTimer* m_pOwnTimer = nullptr;  // m_pGlobalTimer as its class, for the coarse look
    TRef<ISimpleThreadOnThread> m_pKernelThread;
    TRef<IEvent> m_pEvent;
    TRef<IClassFactory> m_pCurrentFactory;
    TRef<IClassFactory> m_pClassFactory;
    TRef<ICachingClassFactory> m_pCachingFactory;
    TRef<IGlobalTimer> m_pGlobalTimer;
    Time100ns m_tLastStatistics = TIME_UNSET;
    char16_t* m_pLastStatistics = nullptr;  // kStatisticsCapacity characters, null before the first text
    Time100ns m_tLastTick = 0;
    Time100ns m_tLastDelayedRelease = 0;
    std::atomic<int32_t> m_nFreeDisabled{0};
    TRef<IOrlimSmartArray> m_pTickListeners;  // null until Init and after Shutdown
    TRef<IThreadRegistry> m_pThreadRegistry;
    TRef<IObject> m_pAsynchronizer;
    TRef<IDelayedRelease> m_pDelayedRelease;
    TRef<ITickHook> m_pTickHook;
    void* m_pStartupData;
    // Statistics; several threads update them, so they are atomic (relaxed: only the numbers matter).
    std::atomic<int32_t> m_nCreationDepth{0};
    std::atomic<int32_t> m_nCreateInstanceCalls{0};
    std::atomic<int64_t> m_nBytesCopied{0};  // 64-bit: copies add up past 2 GB between reports
    std::atomic<int32_t> m_nCreationRequests{0};
    std::atomic<int32_t> m_nReentrantCreations{0};
    int32_t m_nSystemObjectBytes = 0;
    int32_t m_nSystemObjectCount = 0;
    // ReadShared's state: set once by Shutdown; the number of readers inside the lock-free read.
    std::atomic<bool> m_bSharedMembersClosed{false};
    std::atomic<int32_t> m_nSharedReaders{0};
};

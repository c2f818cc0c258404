// Asynchronizer.h: the asynchronous executor (CAsynchronizer, 1367) and its parts: queue items,
// the item executor, the pool dispatcher with its runners, the main-thread queue and the idle waker.
#pragma once
#include <atomic>
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartHashBank.h"
#include "kernel/AsyncOperation.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IClassInfo.h"
#include "kernel/IDelegate.h"
#include "kernel/IEvent.h"
#include "kernel/IEventManager.h"
#include "kernel/IMediaEvent.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/IThreadPool.h"
#include "kernel/Meters.h"
#include "kernel/ObjectBase.h"

class IOrlimXMLTag;

// Counts one event on a meter (the executor's meters count items, not bytes).
void CountAsyncEvent(CRateMeter& rMeter) noexcept;
// The same, stamped with tNow (a services-clock reading the caller made for this item).
void CountAsyncEventAt(CRateMeter& rMeter, Time100ns tNow) noexcept;
// The services clock (0 without services).
Time100ns AsyncNow() noexcept;
// The meter's text as the page shows it: rates without strict mode or bit rate, with the counter.
void GetAsyncMeterText(CRateMeter& rMeter, TRef<IWideString>& rOut) noexcept;

// The statistics of one delegate name (or, for MarkSynchronized, of one named wait). No lock of
// its own: the container's owner locks the meters and the priority (the item executor for item
// statistics, the executor for the synchronizer's); the counts are atomic, so that an item that
// starts to run changes them without that lock.
class CAsyncNameStatistics final : public TObject<IObject> {
public:
    CAsyncNameStatistics() noexcept = default;
    IObject* QueryInterface(InterfaceId nId) override;

    CRateMeter m_InvocationMeter;  // items submitted under the name (waits entered)
    CRateMeter m_StepMeter;        // steps of step tasks under the name
    std::atomic<int32_t> m_nRunning{0};  // items running now (threads waiting, for the synchronizer)
    std::atomic<int32_t> m_nWaiting{0};  // pool items dispatched but not started
    std::atomic<int32_t> m_nCycling{0};  // steps running now
    int32_t m_nPriority = 3;       // the priority of the last item dispatched under the name
};

// What a submission carries; every submission sets exactly one kind of work (see ExecuteItem).
struct SAsyncWork {
    TRef<IObject> pArgument;             // with pCallback: OnAsyncCall(pArgument)
    TRef<IAsyncCallback> pCallback;
    TRef<IDelegate> pDelegate;           // invoked once
    TRef<IDelegate> pStepTask;           // invoked per step; its value is the step's result
    TRef<CAsyncOperation> pHandle;       // ends the step task when done
    TRef<ISleepWakerHolder> pWakerHolder;  // receives the pool job's waker
    TRef<ICancelable> pCancelTarget;     // cancelled once
    int32_t nPriority = 3;
};

// One unit of work inside a type-1386 event. Zeroed at creation; every object field is a counted
// reference. No lock: an item is run by one thread at a time (its pool job, or the thread that
// calls ProcessMainQueue), and the dispatcher reads it before that job starts.
class CAsyncQueueItem final : public TObject<IObject> {
public:
    CAsyncQueueItem() noexcept = default;
    IObject* QueryInterface(InterfaceId nId) override;

    // The item carried by pEvent when it is a type-1386 event of this executor; borrowed.
    static CAsyncQueueItem* FromEvent(IMediaEvent* pEvent) noexcept;

    SAsyncWork m_Work;
    TRef<CAsyncNameStatistics> m_pStatistics;  // the record of the delegate or step task's name
    Time100ns m_tSubmitted = TIME_UNSET;       // clock reading of the submission (for the meters)
    bool m_bFirstStepDone = false;
};

class CAsyncItemRunner;

// Runs items and keeps their statistics. The object lock guards the statistics bank, every record
// in it, the name cache, the running count and the completion meter. The finished list is a
// lock-free stack of its own.
class CAsyncItemExecutor final : public TLockableObject<IObject> {
public:
    CAsyncItemExecutor() noexcept;
    ~CAsyncItemExecutor() override;
    IObject* QueryInterface(InterfaceId nId) override;

    // A new type-1386 event carrying a new item with rWork moved into it; null when out of memory.
    // tSubmitted: the clock reading of a submission dispatched at once (TIME_UNSET otherwise).
    TRef<IMediaEvent> MakeItemEvent(SAsyncWork&& rWork, Time100ns tSubmitted = TIME_UNSET) noexcept;
    // Counts a pool item in as the dispatcher receives it: its name's record (found or made) gets
    // the item's priority, one more waiting item and one invocation, and is kept in the item; the
    // executor's running count rises by one.
    void NoteDispatched(CAsyncQueueItem* pItem, Time100ns tNow) noexcept;
    // Runs the item of pEvent once (a step task: one step). *pnResult (when not null) receives the
    // step task's result; it is left alone for the other kinds. bPoolItem: the item came through
    // the pool dispatcher, so its waiting and running counts were raised. Always 1.
    int32_t Execute(IMediaEvent* pEvent, int32_t* pnResult, bool bPoolItem) noexcept;

    // The finished runners: pushed (one reference each) by their job's final call, taken all at
    // once by the clean-up (the chain through CAsyncItemRunner::m_pNextFinished, one reference each).
    void AddFinished(CAsyncItemRunner* pRunner) noexcept;
    CAsyncItemRunner* TakeFinished() noexcept;
    // Files runners again that the clean-up could not release yet (a chain, references kept).
    void AddFinishedChain(CAsyncItemRunner* pFirst) noexcept;

    /// @name For the page; the caller holds this object's lock through PageLock
    /// @{
    CCriticalSection& PageLock() noexcept { return ObjectLock(); }
    int32_t RunningLocked() const noexcept { return m_nRunning; }
    CRateMeter& CompletionMeterLocked() noexcept { return m_CompletionMeter; }
    IOrlimSmartHashBank* StatisticsLocked() const noexcept { return m_pStatistics.Get(); }
    /// @}

private:
    // The record of szName, made when bCreate and missing; null for a null or empty name. Caller
    // holds the object lock.
    TRef<CAsyncNameStatistics> FindStatisticsLocked(const char* szName, bool bCreate) noexcept;
    // The record of pDelegate's name (made when missing), or null: the one cached on the delegate,
    // else through the name cache, else the bank. Caller holds the object lock.
    TRef<CAsyncNameStatistics> StatisticsOfLocked(IDelegate* pDelegate) noexcept;
    // Runs the item's delegate; with bLast (nothing else in the item) also counts the completion.
    void RunDelegate(CAsyncQueueItem* pItem, bool bPoolItem, bool bLast) noexcept;
    // One step of the item's step task; true when the task ended (its result -3).
    bool RunStep(CAsyncQueueItem* pItem, int32_t* pnResult) noexcept;
    // Counts a completed item. Caller holds the object lock.
    void CountCompletedLocked(bool bPoolItem) noexcept;

    // Recently used names by text address: a hit still compares the text, so that a name buffer
    // reused for another text finds its own record. Guarded by the object lock.
    struct SNameCacheEntry {
        const char* szName = nullptr;
        CAsyncNameStatistics* pRecord = nullptr;  // held by the statistics bank, which never drops one
        char szText[48] = {};
    };
    static constexpr int32_t kNameCacheSize = 32;  // a power of two
    SNameCacheEntry m_NameCache[kNameCacheSize];

    std::atomic<CAsyncItemRunner*> m_pFinished{nullptr};  // finished runners, last in first
    TRef<IMediaEventFactory> m_pEventFactory;
    TRef<IOrlimSmartHashBank> m_pStatistics;  // narrow name -> CAsyncNameStatistics
    int32_t m_nRunning = 0;                   // pool items dispatched and not completed
    CRateMeter m_CompletionMeter;             // items completed
};

// Runs one pool item as a job of the pool until the item has finished. Lives in the dispatcher's
// runners list until the clean-up after it finished releases its job. The object lock guards the
// job and the waker holder; the event is used only by the job's calls, which never overlap; the
// list links are the dispatcher's (under its lock).
class CAsyncItemRunner final : public TLockableObject<IObject>, private ISimpleThreadCallback {
public:
    CAsyncItemRunner(CAsyncItemExecutor* pExecutor, TRef<IMediaEvent> pEvent, int32_t nPriority,
                     TRef<ISleepWakerHolder> pWakerHolder) noexcept;
    ~CAsyncItemRunner() override;
    IObject* QueryInterface(InterfaceId nId) override;

    // Starts the item's job on pPool at the item's priority. With a waker holder the job comes
    // through a job handle whose waker the holder receives; without, the runner is the job itself
    // (callback and object). Caller holds the dispatcher's lock.
    void Start(ISimpleThreadPoll* pPool) noexcept;
    // Releases the job (its final call is made when it had none) and disconnects the waker holder.
    // Without bWait a job whose step still runs is left alone and false returned; not from the
    // job's own step.
    bool ReleaseJob(bool bWait) noexcept;
    // The pool of the job (this runner's callback, this runner) when the runner is its own job
    // (borrowed), else null.
    ISimpleThreadPoll* DirectPool() noexcept;
    ISimpleThreadCallback* JobCallback() noexcept { return this; }
    void* JobObject() noexcept { return static_cast<IObject*>(this); }
    // Forgets the job after its pool removed it.
    void ForgetJob() noexcept;

    CAsyncItemRunner* m_pPrevRunner = nullptr;    // the dispatcher's list
    CAsyncItemRunner* m_pNextRunner = nullptr;
    CAsyncItemRunner* m_pNextFinished = nullptr;  // the item executor's finished list

private:
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    TRef<CAsyncItemExecutor> m_pExecutor;
    TRef<IMediaEvent> m_pEvent;                // null once the item has finished
    int32_t m_nPriority;
    TRef<ISimpleThreadPollJob> m_pJob;         // the job handle (with a waker holder)
    TRef<ISimpleThreadPoll> m_pDirectPool;     // the pool of the job (callback, this) (without)
    TRef<ISleepWakerHolder> m_pWakerHolder;    // may be null
    std::atomic<bool> m_bFinishedFiled{false}; // pushed onto the finished list once
};

// Turns every pool item into a runner and starts its job. Installed as the handler of the pool
// event manager and called directly for immediate pool items, so OnEvent runs on the submitting
// thread or on the manager's thread. The object lock guards the runners list, the dispatch meter
// and the stopped flag; under it the item executor's lock may be taken (never the reverse).
class CAsyncPoolDispatcher final : public TLockableObject<IEventHandler> {
public:
    CAsyncPoolDispatcher(CAsyncItemExecutor* pExecutor, ISimpleThreadPoll* pPool) noexcept;
    ~CAsyncPoolDispatcher() override;
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: makes a runner for the event's item and starts it on the pool. Drops the event
    // after Stop. XRES_OK.
    int32_t OnEvent(TRef<IMediaEvent> pEvent) override;

    // Refuses every later event, ends the job of every runner still held (each gets its final
    // call, which drops its item), disconnects their waker holders and lets the pool go.
    void Stop() noexcept;

    /// @name For the page; the caller holds this object's lock through PageLock
    /// @{
    CCriticalSection& PageLock() noexcept { return ObjectLock(); }
    // Releases the runners whose items have finished (filed in the finished list). A runner whose
    // worker is still leaving its job is kept for the next clean-up, or waited for with bWait.
    // Nothing after Stop, which releases every runner itself.
    void CleanUpLocked(bool bWait = false) noexcept;
    int32_t RunnerCountLocked() noexcept;
    CRateMeter& DispatchMeterLocked() noexcept { return m_DispatchMeter; }
    /// @}

private:
    void LinkRunnerLocked(CAsyncItemRunner* pRunner) noexcept;
    void UnlinkRunnerLocked(CAsyncItemRunner* pRunner) noexcept;
    // Takes a released runner out of the list and drops the finished list's reference.
    void DropRunnerLocked(CAsyncItemRunner* pRunner) noexcept;

    TRef<CAsyncItemExecutor> m_pExecutor;
    TRef<ISimpleThreadPoll> m_pPool;          // null after Stop
    // The runners, oldest first; one reference each.
    CAsyncItemRunner* m_pFirstRunner = nullptr;
    CAsyncItemRunner* m_pLastRunner = nullptr;
    int32_t m_nRunners = 0;
    CRateMeter m_DispatchMeter;               // items turned into runners
    bool m_bStopped = false;
};

// The default main handler: queues main-thread items until ProcessMainQueue runs them, and wakes
// the application's main loop for each. The object lock orders a post and its wake.
class CAsyncMainQueue final : public TLockableObject<IEventHandler> {
public:
    // Keeps a reference to pWaker (not null).
    explicit CAsyncMainQueue(ISleepWaker* pWaker) noexcept;
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: queues the event and wakes the waker. XRES_OK.
    int32_t OnEvent(TRef<IMediaEvent> pEvent) override;

    bool IsValid() const noexcept { return bool(m_pQueue); }
    // The first queued event (one reference), or null when the queue is empty.
    TRef<IMediaEvent> Pop() noexcept;
    // Drops every queued event.
    void Clear() noexcept;

private:
    TRef<ISleepWaker> m_pWaker;
    TRef<IEventQueue> m_pQueue;  // null when it could not be created
};

// The waker handed out for items that run at once: there is nothing to bring forward. Its target
// is never set, so Wake does nothing.
class CAsyncIdleWaker final : public TLockableObject<ISleepWaker> {
public:
    CAsyncIdleWaker() noexcept = default;
    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: forwards to the target when there is one. The target's result; 0 without one.
    int32_t Wake() override;

private:
    TRef<ISleepWaker> m_pTarget;  // never set
};

// The executor. See IAsynchronizer for the slots.
//
// Locks: the object lock (the executor's lock) guards the members below and the submission
// meters; it is never held while a pool is stopped, an item runs or a manager is released. Order:
// executor, then dispatcher, then item executor; pools and event managers are asked for their
// status under the executor's lock.
//
// Cycles: a polled call's step task holds the executor while its item is pending (executor ->
// dispatcher -> runner -> item -> step task -> executor); the cycle ends when the item finishes or
// when Shutdown ends its job.
class CAsynchronizer final
    : public TLockableObject<IAsynchronizer, TClassInfo<IID_Asynchronizer, 0, 1131>> {
public:
    CAsynchronizer() noexcept;
    ~CAsynchronizer() override;

    // Answers 1367, 169 and 1 with the executor, 19 and 21 with its class information.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;
    void AsynchronizePoll(IAsyncOperation** ppOut, TRef<IDelegate> pCompletion, const char* szName,
                          TRef<IDelegate> pPolled, int32_t nPollMs, int32_t nTimeoutMs, int32_t nPriority) override;
    void AsynchronizeWithHandle(IAsyncOperation** ppOut, const char* szName, TRef<IDelegate> pStepTask,
                                int32_t nTimeoutMs, int32_t nPriority) override;
    void MarkSynchronized(const char* szName, bool bEntering) override;
    int32_t ExecuteItem(TRef<IMediaEvent> pEvent) override;
    int32_t SetMainHandler(TRef<IEventHandler> pHandler) override;
    int32_t ProcessMainQueue() override;
    int32_t SetMainWaker(TRef<ISleepWaker> pWaker) override;
    int32_t StopMainQueue() override;
    void AsynchronizeCallInMain(ISleepWaker** ppOut, TRef<IObject> pArgument, TRef<IAsyncCallback> pCallback,
                                int32_t nDelayMs) override;
    void AsynchronizeInMain(ISleepWaker** ppOut, TRef<IDelegate> pDelegate, int32_t nDelayMs) override;
    void AsynchronizeCall(ISleepWaker** ppOut, TRef<IObject> pArgument, TRef<IAsyncCallback> pCallback,
                          int32_t nDelayMs, int32_t nPriority) override;
    void Asynchronize(ISleepWaker** ppOut, TRef<IDelegate> pDelegate, int32_t nDelayMs, int32_t nPriority) override;
    void AsynchronizeSelectorMulti(TRef<IDelegate> pSelector, int32_t nCount, TRef<IDelegate> pCompletion,
                                   int32_t nThreads, int32_t nPriority) override;
    void SetTimeout(ISleepWaker** ppOut, TRef<ICancelable> pTarget, int32_t nMs) override;
    void GetThreadPool(ISimpleThreadPoll** ppOut, TRef<IWideString> pName, int32_t nMinThreads,
                       int32_t nMaxThreads) override;
    void Shutdown() override;

    // The page's element tree (the "asynchronizer" root with one reference); null when the XML
    // element cannot be created.
    void BuildPage(IOrlimXMLTag** ppOut) noexcept;

    // The number of processors, asked of the system information once (1 when unknown).
    int32_t GetProcessorCount() noexcept;

    // The three interfaces share one count; these pick the principal one.
    void AddRef() const noexcept { static_cast<const IAsynchronizer*>(this)->AddRef(); }
    void Release() noexcept { static_cast<IAsynchronizer*>(this)->Release(); }

private:
    // Where a submission goes.
    enum class ERoute {
        Main,      // main event manager, main handler
        Pool,      // pool event manager, pool dispatcher
        MainPool,  // main event manager, pool dispatcher (polled calls and step tasks with handles)
    };
    // Submits rWork (see the class comment of IAsynchronizer). *ppOut (when not null): the delayed
    // event's waker, the idle waker, or null when the work was dropped.
    void Submit(ISleepWaker** ppOut, ERoute eRoute, SAsyncWork&& rWork, int32_t nDelayMs) noexcept;
    // Retires the main event manager and installs pHandler (may be null) with a new one.
    void InstallMainHandler(TRef<IEventHandler> pHandler) noexcept;
    // Takes the main-thread queue out and empties it.
    void DropMainQueue() noexcept;

    TRef<CAsyncMainQueue> m_pMainQueue;          // null after SetMainHandler, Shutdown
    TRef<CAsyncIdleWaker> m_pIdleWaker;
    TRef<ISimpleThreadPoll> m_pPool;             // "AsynchronizerPoll"; null after Shutdown
    TRef<CAsyncItemExecutor> m_pItemExecutor;
    TRef<IEventManager> m_pPoolManager;          // "AsynchronizerEvents"; null after Shutdown
    TRef<CAsyncPoolDispatcher> m_pDispatcher;
    TRef<IEventManager> m_pMainManager;          // "Asynchronizer"; null without a main handler
    TRef<IEventHandler> m_pMainHandler;          // the main manager's handler (not counted there)
    CRateMeter m_MainSubmissionMeter;
    CRateMeter m_PoolSubmissionMeter;
    TRef<IOrlimSmartHashBank> m_pSynchronizer;   // narrow name -> CAsyncNameStatistics
    TRef<IOrlimSmartHashBank> m_pNamedPools;     // wide name -> ISimpleThreadPoll; null after Shutdown
    int32_t m_nProcessorCount = -1;              // -1 until first needed
};

// Binds the executor as the kernel's built-in (the kernel builds it at Init and calls its
// Shutdown before it waits for threads).
void RegisterAsynchronizer() noexcept;

// ThreadPool.h: CSimpleThreadPoll (786), the thread pool that steps many clients on a self-adjusting
// set of worker threads, and CSimpleThreadPollJob (1376), the handle that runs one client on it.
#pragma once
#include <atomic>
#include "kernel/IClassInfo.h"
#include "kernel/IThreadPool.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

class ISimpleThreadMonitor;
class CPoolJob;
class CPoolWorker;

// The pool. Jobs wait in ready queues (one first-in first-out queue per priority, the highest
// priority taken first) or in the delayed list (ordered by due time) until a worker takes them.
// A queued job wakes the most recently idled worker itself; a scheduler thread, started by the
// first AddJob, moves due jobs from the delayed list to the ready queues, starts workers between
// the minimum and the maximum when jobs wait that the busy workers do not get to, and retires
// workers idle for 60 s or more, keeping two of them.
//
// Locks: the pool's object lock guards all pool state and every job's flags. Client steps, thread
// creation, worker destruction and the thread monitor are called outside it; thread wakes are
// sent under it (lock order: pool, then the thread object). A worker's own lock guards only its
// idle timer and is never held while taking the pool lock.
//
// Ending: StopAll, RemoveJob and the destructor wait for a running step by polling every 1 ms with
// the lock released; called on that job's own step (its handle released there), they leave the
// final call to the turn under way instead of waiting for it, and the handle hands its reference
// to the pool to the kernel's delayed-release queue (kept for good once the kernel shuts down), so
// that the pool never goes on one of its own threads. The destructor stops every job,
// then ends the scheduler and every worker thread and waits for them; the last reference must not
// be released from one of the pool's own threads.
class CSimpleThreadPoll final
    : public TLockableObject<ISimpleThreadPoll, TClassInfo<IID_SimpleThreadPoll, 0, 457>>,
      private ISimpleThreadCallback {
public:
    CSimpleThreadPoll() noexcept;
    ~CSimpleThreadPoll() override;

    // Answers 786 and 1 with the pool and 19 with the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    void NewJob(ISimpleThreadPollJob** ppOut) override;
    int32_t AddJob(ISimpleThreadCallback* pCallback, void* pObject, int32_t nPriority) override;
    int32_t RemoveJob(ISimpleThreadCallback* pCallback, void* pObject) override;
    int32_t WakeJob(ISimpleThreadCallback* pCallback, void* pObject) override;
    int32_t Configure(int32_t nMinThreads, int32_t nMaxThreads, const char* szName, bool bCreateByName) override;
    void GetStatus(IWideString** ppOut) override;
    int32_t StopAll() override;
    int32_t DisableAllJobs() override;

    /// @name For the job handle, its waker and the workers of this pool
    /// @{
    // AddJob that also hands out the new job's record (one reference) when a job was made. With
    // bQueue false the job is not queued: it sleeps until its first wake, which makes its first call.
    int32_t AddJobRecord(ISimpleThreadCallback* pCallback, void* pObject, int32_t nPriority,
                         TRef<CPoolJob>* ppJob, bool bQueue = true) noexcept;
    // RemoveJob; without bWait a job whose step runs right now is left alone and 1 returned.
    int32_t RemoveJobRecord(ISimpleThreadCallback* pCallback, void* pObject, bool bWait) noexcept;
    // RemoveJob without waiting for nCount jobs (ppCallbacks[i], ppObjects[i]) under one lock:
    // pbGone[i] is false for a job whose step runs right now (left alone), true otherwise.
    void RemoveJobsIfIdle(ISimpleThreadCallback* const* ppCallbacks, void* const* ppObjects, int32_t nCount,
                          bool* pbGone) noexcept;
    // Wakes the job of pJob (algorithm of WakeJob); steps it on the calling thread instead when
    // the thread offers an inline step (TakeInlineStepOffer) and the job allows one and is idle.
    void WakeJobRecord(CPoolJob* pJob) noexcept;
    // Lets the job of pJob be stepped inline by a wake (SetInlineSteps).
    void SetJobInline(CPoolJob* pJob, bool bAllow) noexcept;
    // True once pJob has had its final call.
    bool IsJobStopped(CPoolJob* pJob) noexcept;
    // True while pJob's turn runs on the calling thread.
    bool IsJobRunningHere(CPoolJob* pJob) noexcept;
    // One step of pWorker: takes the next job and steps it. The worker's step result.
    int32_t RunWorkerStep(CPoolWorker* pWorker) noexcept;
    /// @}

    // The priorities a job may have; a priority outside is brought to the nearest end, so that a
    // stray value cannot reach past the ready queues.
    static constexpr int32_t kMinPriority = 0;
    static constexpr int32_t kMaxPriority = 255;
    // The most jobs one RemoveJobsIfIdle call removes.
    static constexpr int32_t kRemoveBatch = 64;
    // An inline step that took this long (100 ns) moves its job to the workers for good.
    static constexpr Time100ns kInlineSlowStep = 50000;  // 5 ms

private:
    // The scheduler thread's step.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    // A first-in first-out queue of one priority, linked through the job records.
    struct SReadyQueue {
        CPoolJob* pHead = nullptr;
        CPoolJob* pTail = nullptr;
    };

    /// @name Helpers; "Locked" ones need the pool lock held by the caller
    /// @{
    // Appends pJob to the ready queue of its priority unless it is queued already, and sends an
    // idle worker its way when none is on its way yet.
    void QueueLocked(CPoolJob* pJob) noexcept;
    // Unlinks pJob from its ready queue (it must be queued).
    void UnlinkReadyLocked(CPoolJob* pJob) noexcept;
    // Takes pJob out of the delayed list when it is there, then files it under its due time unless
    // that is negative, and wakes the scheduler when the job is due before it would look anyway.
    void PutDelayedLocked(CPoolJob* pJob) noexcept;
    // Takes pJob out of the delayed list when it is there.
    void RemoveDelayedLocked(CPoolJob* pJob) noexcept;
    void WakeJobLocked(CPoolJob* pJob) noexcept;
    void WakeSchedulerLocked() noexcept;
    // Wakes the most recently idled worker for the queued jobs unless a woken worker is on its way
    // already (it passes the wake on when it finds more work); otherwise, when no worker can come,
    // calls the scheduler so that it may add one.
    void DispatchLocked() noexcept;
    // The job registered for (pCallback, pObject), borrowed, or null.
    CPoolJob* FindJobLocked(ISimpleThreadCallback* pCallback, void* pObject) const noexcept;
    // Files pJob in the jobs index (one reference); false when out of memory.
    bool IndexJobLocked(CPoolJob* pJob) noexcept;
    // Takes pJob out of the jobs index; the caller receives the index's reference.
    TRef<CPoolJob> UnindexJobLocked(CPoolJob* pJob) noexcept;
    // The next alive job of the ready queues (highest priority first), dropping dead entries.
    TRef<CPoolJob> PickJobLocked() noexcept;
    // Queues the alive jobs of the delayed list that are due at tNow; the scheduler's result so far.
    int32_t PromoteDueJobsLocked(Time100ns tNow) noexcept;
    // How many workers the scheduler adds now (0 or more); may lower *pnResult to the time (ms) of
    // its next look at the queues.
    int32_t WorkersToAddLocked(Time100ns tNow, int32_t* pnResult) noexcept;
    // Wakes idle workers (most recently idle first) while jobs wait for one. True when one was woken.
    bool WakeIdleWorkersLocked() noexcept;
    // Takes the workers that must retire out of the pool; returns them in a new array (one reference
    // each, rnRetired of them) for the caller to release after the lock and delete[]; null when none.
    CPoolWorker** RetireIdleWorkersLocked(int32_t& rnRetired) noexcept;
    // Removes pWorker from the workers list; the caller receives the list's reference.
    TRef<CPoolWorker> RemoveWorkerLocked(CPoolWorker* pWorker) noexcept;
    // Steps pJob (taken by the calling worker, or by a waking thread with bInline) until it leaves
    // the thread. Lock held on entry and on return; released around every client call. Inline, a
    // step that asks for a worker, or a turn that keeps asking past the stay, queues the job for
    // one; a step that took kInlineSlowStep or more ends the job's inline steps for good.
    void RunJobLocked(CPoolJob* pJob, bool bInline) noexcept;
    // Waits, releasing the lock every 1 ms, until pJob's step has ended; then makes its final call
    // (outside the lock) unless it had it. On the thread that steps pJob right now it returns at
    // once: that turn makes the final call.
    void FinishJobLocked(CPoolJob* pJob) noexcept;
    /// @}

    // A new worker whose thread runs already; null when it cannot be made. Outside the lock.
    TRef<CPoolWorker> MakeWorker() noexcept;
    void StartWorker(CPoolWorker* pWorker) noexcept;
    // A new thread object, made by class name when configured so; outside the lock.
    TRef<ISimpleThreadOnThread> MakeThreadObject() noexcept;
    // Makes sure the scheduler thread exists (made and started outside the lock).
    void EnsureScheduler() noexcept;
    // A copy of the configured name (caller frees it with delete[]), or null.
    char* CopyName() noexcept;

    int32_t m_nMinThreads = 1;
    int32_t m_nMaxThreads = 4;
    char* m_szName = nullptr;             // own copy; names the scheduler and every worker thread
    bool m_bCreateByName = false;
    int32_t m_nPeakWorkers = 0;           // the most workers that ever existed at once

    // Jobs by (callback, object): a chained hash table through the records, one reference each.
    CPoolJob** m_ppJobBuckets = nullptr;
    int32_t m_nJobBuckets = 0;            // a power of two (0 before the first job)
    int32_t m_nJobs = 0;

    // Jobs waiting for their due time (or for a wake): a binary heap ordered by delayed-list key,
    // then record address; each record knows its place. One reference each.
    CPoolJob** m_ppDelayed = nullptr;
    int32_t m_nDelayed = 0;
    int32_t m_nDelayedCapacity = 0;

    // Workers (one reference each, in the order they were made) and the idle ones among them, in
    // the order in which they became idle (not counted: the workers list holds them).
    CPoolWorker** m_ppWorkers = nullptr;
    int32_t m_nWorkers = 0;
    int32_t m_nWorkersCapacity = 0;
    CPoolWorker** m_ppIdle = nullptr;
    int32_t m_nIdle = 0;
    int32_t m_nIdleCapacity = 0;          // kept at least the number of workers

    // Ready queues by priority (each queued record holds one reference of the queue's).
    SReadyQueue m_Ready[kMaxPriority + 1];
    int32_t m_nTopReady = -1;             // no queue above this index holds an entry
    int32_t m_nQueued = 0;                // entries in all ready queues, dead jobs' included
    int32_t m_nProcessing = 0;            // jobs being stepped right now
    int64_t m_nDequeued = 0;              // entries that ever left the ready queues

    // Hand-off and growth. A job that is queued wakes one idle worker directly; while that worker
    // is on its way no other is woken (it passes the wake on when work remains). Workers are added
    // only when jobs wait, nobody idle can take them and the busy workers did not take as many jobs
    // in kGrowAfter as were waiting at its start.
    bool m_bWakeInFlight = false;         // a woken idle worker has not taken its first look yet
    int32_t m_nStarting = 0;              // workers made whose first step has not run yet
    bool m_bGrowthMarked = false;         // the scheduler watches the queues' progress
    Time100ns m_tGrowthMark = 0;          // when it began to watch
    int32_t m_nMarkQueued = 0;            // entries waiting then
    int64_t m_nMarkDequeued = 0;          // m_nDequeued then
    bool m_bSchedulerWoken = false;       // a wake of the scheduler is pending
    Time100ns m_tSchedulerDue = INT64_MAX;  // when the scheduler looks again by itself

    TRef<ISimpleThreadOnThread> m_pScheduler;  // made by the first AddJob
    std::atomic<bool> m_bSchedulerMade{false}; // m_pScheduler was set (it stays until destruction)
    TRef<ISimpleThreadMonitor> m_pMonitor;     // the shared thread monitor; null when there is none
    CPeriodTimer m_RetireTimer;           // started at construction; restarted by each retirement test
    bool m_bDestroying = false;           // set by the destructor: scheduler and worker steps do nothing
};

// The handle of one job (1376). Its job is (callback, the handle itself); it holds the pool, and
// after Start the job's record and its waker. Its lock guards those references and the priority;
// it calls the pool under it (lock order: handle, then pool).
class CSimpleThreadPollJob final : public TLockableObject<ISimpleThreadPollJob, IThreadPriority> {
public:
    // Binds the handle to pPool (keeps a reference).
    explicit CSimpleThreadPollJob(CSimpleThreadPoll* pPool) noexcept;
    // Detaches the waker and removes the job from the pool as RemoveJob does.
    ~CSimpleThreadPollJob() override;

    // Answers 1376, 1375, 1374, 1359 and 1 with the handle and 16 with its priority part.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t Wake() override;
    void GetWaker(ISleepWaker** ppOut) override;
    int32_t Start(ISimpleThreadCallback* pCallback, const char* szName) override;
    int32_t WaitNextCall() override;
    bool IsStopped() override;
    void SetInlineSteps(bool bAllow) override;
    int32_t StartIdle(ISimpleThreadCallback* pCallback) override;

    // IThreadPriority slot 2: stores nIndex for the job of the next Start unless it is -1. XRES_OK.
    int32_t SetPriority(int32_t nIndex) override;
    // IThreadPriority slot 3: the stored priority.
    int32_t GetPriority() override;

private:
    TRef<ISimpleThreadPoll> m_pPool;      // always a CSimpleThreadPoll
    TRef<CPoolJob> m_pJob;                // null before Start
    TRef<ISleepWaker> m_pWaker;           // the job's waker (a CPoolJobWaker); null before Start
    ISimpleThreadCallback* m_pCallback = nullptr;  // the job's callback, not counted
    int32_t m_nPriority = EThreadPriority_Normal;
    bool m_bInlineSteps = false;          // SetInlineSteps; given to the job at Start
    // Start and StartIdle: adds the job, queued for its first call or not.
    int32_t StartJob(ISimpleThreadCallback* pCallback, bool bQueue);
};

// Binds the constructor of 786.
void RegisterThreadPoolClasses() noexcept;

// ThreadPool.h: CSimpleThreadPoll (786), the thread pool that steps many clients on a self-adjusting
// set of worker threads, and CSimpleThreadPollJob (1376), the handle that runs one client on it.
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/IThreadPool.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

class IOrlimSmartArray;
class IOrlimSmartHashBank;
class IOrlimSmartSortedList;
class ISimpleThreadMonitor;
class CPoolJob;
class CPoolJobKey;
class CPoolWorker;

// The pool. Jobs wait in ready queues (one first-in first-out queue per priority, the highest
// priority taken first) or in the delayed list (ordered by due time) until a worker takes them.
// A scheduler thread, started by the first AddJob, moves due jobs from the delayed list to the ready
// queues, starts workers on demand between the minimum and the maximum, wakes idle workers as
// demand grows and retires workers idle for 60 s or more, keeping two of them.
//
// Locks: the pool's object lock guards all pool state and every job's flags. Client steps, thread
// creation, worker destruction and the thread monitor are called outside it. A worker's own lock
// guards only its idle timer and is never held while taking the pool lock. The containers' locks
// are taken under the pool lock (pool, then container).
//
// Ending: StopAll, RemoveJob and the destructor wait for a running step by polling every 1 ms with
// the lock released, so they must not run on that job's own step. The destructor stops every job,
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
    // AddJob that also hands out the new job's record (one reference) when a job was made.
    int32_t AddJobRecord(ISimpleThreadCallback* pCallback, void* pObject, int32_t nPriority,
                         TRef<CPoolJob>* ppJob) noexcept;
    // Wakes the job of pJob (algorithm of WakeJob).
    void WakeJobRecord(CPoolJob* pJob) noexcept;
    // True once pJob has had its final call.
    bool IsJobStopped(CPoolJob* pJob) noexcept;
    // One step of pWorker: takes the next job and steps it. The worker's step result.
    int32_t RunWorkerStep(CPoolWorker* pWorker) noexcept;
    /// @}

    // The priorities a job may have; a priority outside is brought to the nearest end, so that a
    // stray value cannot grow the array of ready queues without bound.
    static constexpr int32_t kMinPriority = 0;
    static constexpr int32_t kMaxPriority = 255;

private:
    // The scheduler thread's step.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    /// @name Helpers; "Locked" ones need the pool lock held by the caller
    /// @{
    // Appends pJob to the ready queue of its priority unless it is queued already.
    void QueueLocked(CPoolJob* pJob) noexcept;
    // Takes pJob out of the delayed list when it is there, then files it under its due time unless
    // that is negative, and wakes the scheduler.
    void PutDelayedLocked(CPoolJob* pJob) noexcept;
    // Takes pJob out of the delayed list when it is there.
    void RemoveDelayedLocked(CPoolJob* pJob) noexcept;
    void WakeJobLocked(CPoolJob* pJob) noexcept;
    void WakeSchedulerLocked() noexcept;
    // The job registered for (pCallback, pObject), with a reference, or null.
    TRef<CPoolJob> FindJobLocked(ISimpleThreadCallback* pCallback, void* pObject) noexcept;
    // The next alive job of the ready queues (highest priority first), dropping dead entries.
    TRef<CPoolJob> PickJobLocked() noexcept;
    // Queues the alive jobs of the delayed list that are due; the scheduler's result so far.
    int32_t PromoteDueJobsLocked() noexcept;
    // The number of workers the queued and running jobs call for, within the limits.
    int32_t TargetWorkersLocked() noexcept;
    int32_t WorkerCountLocked() noexcept;
    int32_t IdleCountLocked() noexcept;
    // Wakes idle workers (most recently idle first) while jobs wait for one. True when one was woken.
    bool WakeIdleWorkersLocked() noexcept;
    // Takes the workers that must retire out of the pool and returns them (one reference each) for
    // the caller to release after the lock; null when none retires.
    TRef<IOrlimSmartArray> RetireIdleWorkersLocked() noexcept;
    // Waits, releasing the lock every 1 ms, until pJob's step has ended; then makes its final call
    // (outside the lock) unless it had it.
    void FinishJobLocked(CPoolJob* pJob) noexcept;
    /// @}

    // A new worker whose thread runs already; null when it cannot be made. Outside the lock.
    TRef<CPoolWorker> MakeWorker() noexcept;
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
    TRef<IOrlimSmartHashBank> m_pJobs;    // job records, each its own key and value
    TRef<IOrlimSmartSortedList> m_pDelayed;  // jobs waiting for their due time (or for a wake)
    TRef<IOrlimSmartHashBank> m_pWorkers; // worker records keyed by themselves
    TRef<IOrlimSmartArray> m_pIdleWorkers;   // in the order in which they became idle
    TRef<IOrlimSmartArray> m_pReadyQueues;   // index = priority; each an array used as a queue
    int32_t m_nQueued = 0;                // entries in all ready queues, dead jobs' included
    int32_t m_nProcessing = 0;            // jobs being stepped right now
    TRef<ISimpleThreadOnThread> m_pScheduler;  // made by the first AddJob
    TRef<ISimpleThreadMonitor> m_pMonitor;     // the shared thread monitor; null when there is none
    CPeriodTimer m_RetireTimer;           // started at construction; restarted by each retirement test
    TRef<CPoolJobKey> m_pProbe;           // lookup key, its pointers rewritten under the lock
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
};

// Binds the constructor of 786.
void RegisterThreadPoolClasses() noexcept;

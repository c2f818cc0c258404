// IThreadPool.h: the thread pool (ISimpleThreadPoll, 786), its job handle (ISimpleThreadPollJob,
// 1376) and the parallel-for over thread objects (IHyperThreadingOnSimpleThread, 42).
#pragma once
#include "kernel/IOSThread.h"
#include "kernel/ISimpleThread.h"

class IWideString;
class ISimpleThreadPollJob;

// A pool steps many clients (ISimpleThreadCallback) on a small, self-adjusting set of worker
// threads, by the same step protocol as a thread object of their own: -2 once, -1 per step, -3
// once at the end, with the same step results (a wait in ms, 0 meaning 10 ms; -2 until woken; -3
// stop; any other negative value again at once). The pool passes a null thread to every call.
//
// A job is identified by the pair (callback, object); the object is only part of the identity and
// is never called. The pool holds no reference to either: the client keeps them valid until
// RemoveJob or StopAll has returned for its job. Client steps run outside the pool's lock, so a
// step may call WakeJob, AddJob or RemoveJob of another job; it must not remove its own job or
// call StopAll (those wait for the running step). Every slot may be called from any thread.
class ISimpleThreadPoll : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SimpleThreadPoll;

    // Slot 2: a new job handle bound to this pool (priority 3, no job until its Start), with one
    // reference; null when out of memory.
    virtual void NewJob(ISimpleThreadPollJob** ppOut) = 0;
    // Slot 3: adds the job (pCallback, pObject) at priority nPriority (higher runs first); its first
    // call comes from the next free worker. 0 when a new job was made; -1 when pCallback is null or
    // the pair already has a job (which is then neither changed nor woken).
    [[nodiscard]] virtual int32_t AddJob(ISimpleThreadCallback* pCallback, void* pObject, int32_t nPriority) = 0;
    // Slot 4: removes the job of the pair, waiting for a step that runs and making the final call
    // (-3) when the job has not had it yet; returns after that. 0; -1 when the pair has no job.
    [[nodiscard]] virtual int32_t RemoveJob(ISimpleThreadCallback* pCallback, void* pObject) = 0;
    // Slot 5: wakes the job of the pair: it is stepped again at once (a wake during its step makes
    // it step again when that step ends). Nothing when the pair has no job. Always 0.
    virtual int32_t WakeJob(ISimpleThreadCallback* pCallback, void* pObject) = 0;
    // Slot 6: stores the worker limits (a minimum below 1 becomes 1, a maximum below the minimum
    // becomes the minimum), the name of the pool's threads (copied; null for none) and whether
    // workers make their thread objects by class name. Starts or stops no thread. Always 0.
    virtual int32_t Configure(int32_t nMinThreads, int32_t nMaxThreads, const char* szName,
                              bool bCreateByName) = 0;
    // Slot 7: the one-line status "jobs: %i, threads: %i, max-threads: %i, active-threads: %i,
    // processing: %i (%i), queue: %i" as a new wide string with one reference (null when out of
    // memory).
    virtual void GetStatus(IWideString** ppOut) = 0;
    // Slot 8: ends every job: each gets its final call (after a step that runs has ended) unless
    // it had it already, and the pool forgets them all. Not from a job's own step. Always 0.
    virtual int32_t StopAll() = 0;
    // Slot 9: marks every job not alive: none is stepped again; a job that is running gets its final
    // call when its step ends; the others get it from RemoveJob or StopAll. Always 0.
    virtual int32_t DisableAllJobs() = 0;
};

// A handle that runs one client as a job of its pool, so that a component can hold it as it
// would hold a thread object of its own: it answers 1376, 1375 (ISimpleThread), 1374, 1359
// (ISleepWaker) and 1 with this interface and 16 (IThreadPriority, the priority of the job that
// the next Start makes; default 3) with a second one. Releasing the last reference removes the job
// from the pool as RemoveJob does (waiting for a running step and making the final call), so it
// must not be released from the job's own step; a waker handed out before keeps existing but
// wakes nothing from then on.
class ISimpleThreadPollJob : public ISimpleThread {
public:
    static constexpr InterfaceId kIid = IID_SimpleThreadPollJob;

    // Slot 2 (ISleepWaker::Wake): wakes the job as ISimpleThreadPoll::WakeJob does. 0 (also before
    // Start).
    // Slot 3 (GetWaker): the job's waker with a reference added (its Wake wakes the job), or null
    // before Start.
    // Slot 4 (Start): adds the job (pCallback, this handle) to the pool at the handle's priority,
    // as AddJob does, and makes the waker. szName is not used: the pool's threads carry the pool's
    // name. 0; -1 when the handle already has a job or pCallback is null (the first job stays).
    // Slot 5 (WaitNextCall): not served by a pool job: XRES_NOTIMPL.
    // Slot 6 (IsStopped): true once the job has had its final call.

    // Slot 7: with bAllow, a wake that comes from a thread offering inline steps (a socket waiter
    // thread that saw the job's socket ready, while another waiter thread stands by for the other
    // sockets) steps the job right there when it is idle, instead of queueing it for a worker. Its
    // steps must then be short: one that took long moves the job to the pool's workers for good,
    // and a step may ask for a worker first (RequestPoolForNextStep). Off by default; may be set
    // before or after Start.
    virtual void SetInlineSteps(bool bAllow) = 0;
    // Slot 8: Start without the first step: the job sleeps until its first wake, which makes the
    // first call and the first step (inline when a socket waiter offers it and SetInlineSteps allows
    // it). For a client that has already done its first work and waits for its sockets. 0; -1 as
    // Start.
    [[nodiscard]] virtual int32_t StartIdle(ISimpleThreadCallback* pCallback) = 0;
};

// ---- parallel-for ------------------------------------------------------------------------------

// The work of one parallel run. No id and no count: the caller of Run keeps it alive until Run
// returns. Called on several threads at once, outside every lock of the running object.
class IParallelItemCallback {
public:
    // Slot 0: runs item nIndex of the current run with the context given to Run. The result is
    // the item's result (a negative value marks a failed item).
    [[nodiscard]] virtual int32_t RunItem(int32_t nIndex, void* pContext) = 0;

protected:
    ~IParallelItemCallback() = default;
};

// Runs n independent items, numbered 0 to n-1, on worker threads (thread objects that stay alive
// between runs and sleep until woken) and, normally, on the calling thread, and returns when every
// item has finished. Each item runs exactly once. Runs on one object are serialised: a second Run
// from another thread waits for the first. Not from inside an item of the same object.
class IHyperThreadingOnSimpleThread : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HyperThreadingOnSimpleThread;

    // Slot 2: runs items 0 to nCount-1 (a negative count counts as 0) through pCallback with
    // pContext. nThreads: negative means GetThreadCount(), 0 one thread per item, positive the
    // number of threads including the calling thread. bWaitOnly: the caller runs no item and only
    // waits. szName names new worker threads. The first negative item result in index order, else
    // the last item's result; 0 for an empty run; -1 for every item when pCallback is null.
    [[nodiscard]] virtual int32_t Run(int32_t nCount, IParallelItemCallback* pCallback, void* pContext,
                        const char* szName, int32_t nThreads, bool bWaitOnly) = 0;
    // Slot 3: the number of logical processors, at least 1 (1 when the system information object
    // cannot be had); asked once and then kept.
    virtual int32_t GetThreadCount() = 0;
};

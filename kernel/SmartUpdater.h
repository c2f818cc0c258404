// SmartUpdater.h: CSmartUpdater (783), the background updater, and its worker record.
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ISmartUpdater.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

class IOrlimSmartArray;
class CSmartUpdater;
class CUpdaterDeferredRelease;

// One worker: a thread object (31) whose client is this record. The record is owned by the
// updater's workers array, or, once retired, by whoever lets it go (the delayed-release queue, or
// its own step). Destroying it releases the thread object, which stops the thread and waits for it
// (the final step call reaches this record meanwhile, so the thread goes first in the destructor).
//
// Every member except m_pThread and m_pUpdater is guarded by the updater's lock. m_pUpdater is set
// at construction and cleared only by the worker's own thread (when the updater dies under that
// thread's step), so the step reads it without a lock.
class CSmartUpdaterWorker final : public TObject<IObject>, private ISimpleThreadCallback {
public:
    explicit CSmartUpdaterWorker(CSmartUpdater* pUpdater) noexcept;
    ~CSmartUpdaterWorker() override;

    // Answers 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // Makes the thread object and starts it with szName. False when no thread object can be made.
    [[nodiscard]] bool StartThread(const char* szName) noexcept;
    // Wakes the thread from its idle sleep.
    void Wake() noexcept;
    // True when this record's step is on the calling thread's stack.
    bool IsCurrentThread() const noexcept;

    /// @name Guarded by the updater's lock
    /// @{
    TRef<ISmartUpdaterItem> m_pItem;  // the item being updated; null between items
    bool m_bRequeue = false;          // the item goes back into a queue after its update
    bool m_bIdle = false;             // set by the worker when it found nothing, cleared by a wake
    bool m_bRetired = false;          // out of the workers array: takes no more items
    // Set when the record is retired while the updater lives: keeps the updater alive for a step
    // that may still be under way. Released with the record, so no cycle outlives the retirement.
    TRef<ISmartUpdater> m_pKeepUpdater;
    /// @}
    // Set by the worker's own thread only: the reference that destroys the record at the end of its
    // current step (a worker stopped from inside its own update cannot be released there).
    TRef<CSmartUpdaterWorker> m_pReleaseAfterStep;
    // Cleared by the worker's own thread only: the updater died under its step.
    CSmartUpdater* m_pUpdater;

private:
    // The thread's step: ESimpleThreadCall_Next runs CSmartUpdater::WorkerStep; other codes give 0.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    TRef<ISimpleThreadOnThread> m_pThread;  // set by StartThread, released first by the destructor
};

// The updater. One lock (the object lock) guards the queues, the busy count, the period timer, the
// configuration and the workers' flags; items are updated outside it on the workers' threads.
//
// Lock order: the updater, then the queues' own locks (the arrays lock themselves), then a thread
// object's lock (Wake). Item references are never released under the updater's lock: an operation
// that takes entries out holds them (or a clone of the emptied queue, which shares them) in a
// CUpdaterDeferredRelease until the lock is left, or holds its own reference to the item.
//
// Worker lifetime: active workers are in m_pWorkers. StopWorkers (and the destructor) takes them
// out and releases them, waiting for their threads; Configure retires surplus workers to the
// delayed-release queue with a reference to the updater, so their last step still finds it. A
// worker stopped from inside its own update is released by its own step when the update returns.
class CSmartUpdater final : public TLockableObject<ISmartUpdater, TClassInfo<IID_SmartUpdater, 0, 456>> {
public:
    CSmartUpdater() noexcept;
    // ClearQueues, then the workers stop, then the name and the arrays go.
    ~CSmartUpdater() override;

    // 783 and 1: the principal interface; 19 the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // ISmartUpdater: see the interface.
    int32_t SetName(INarrowString* pName) override;
    int32_t Enqueue(ISmartUpdaterItem* pItem) override;
    int32_t Remove(ISmartUpdaterItem* pItem) override;
    int32_t EnqueueUrgent(ISmartUpdaterItem* pItem) override;
    int32_t GetQueuedCount() override;
    int32_t Restart(Time100ns tPeriod, int32_t nThreads, int32_t nLimit) override;
    int32_t StopWorkers() override;
    int32_t Configure(Time100ns tPeriod, int32_t nThreads, int32_t nLimit) override;
    int32_t ClearQueues() override;

    // One worker step (ESimpleThreadCall_Next): takes an item and updates it, or moves the pending
    // queue when the period has run, or marks the worker idle. The wait before the next step.
    int32_t WorkerStep(CSmartUpdaterWorker* pWorker) noexcept;

    /// @name For tests
    /// @{
    int32_t WorkerCount() noexcept;
    int32_t BusyCount() noexcept;
    // Entries of the pending (0), urgent (1) or ready (2) queue.
    int32_t QueueCount(int32_t nQueue) noexcept;
    // Appends pItem to queue nQueue as above, without trimming or waking. The array's result;
    // XRES_INVALIDARG for another queue number or a null item.
    [[nodiscard]] int32_t AppendForTest(int32_t nQueue, ISmartUpdaterItem* pItem) noexcept;
    /// @}

    static constexpr int32_t kIdleWaitMs = 100;  // an idle worker looks again after this

private:
    // The object lock must be held for the helpers below.

    // Removes the oldest entries (urgent, then ready, then pending) until pending + urgent + ready
    // + busy is at most limit - 1, so that the append that follows keeps the total within the limit.
    void TrimLocked(CUpdaterDeferredRelease& rDeferred) noexcept;
    // Trims and appends pItem to the pending queue.
    int32_t EnqueueLocked(ISmartUpdaterItem* pItem, CUpdaterDeferredRelease& rDeferred) noexcept;
    // Wakes up to nCount idle workers (-1: all), clearing their idle flags.
    void WakeIdleLocked(int32_t nCount) noexcept;
    // Appends pItem to pQueue; the array's result.
    static int32_t AppendTo(IOrlimSmartArray* pQueue, ISmartUpdaterItem* pItem) noexcept;
    // Takes the first entry of pQueue with the queue's reference, or null.
    static TRef<ISmartUpdaterItem> PopFront(IOrlimSmartArray* pQueue) noexcept;
    static int32_t CountOf(IOrlimSmartArray* pQueue) noexcept;
    // The pending (0), urgent (1) or ready (2) queue; null for another number.
    IOrlimSmartArray* QueueByNumber(int32_t nQueue) const noexcept;

    // Lets go of retired workers after the lock: a worker whose step is on this thread's stack is
    // left to release itself when the step ends; the others go to the delayed-release queue when
    // bDelayed (and one exists), else they are released here, waiting for their threads.
    static void ReleaseWorkers(IOrlimSmartArray* pWorkers, bool bDelayed) noexcept;
    // StopWorkers; bDestroying when the updater is dying (then no worker may keep it alive).
    void StopWorkersInt(bool bDestroying) noexcept;

    TRef<IOrlimSmartArray> m_pPending;
    TRef<IOrlimSmartArray> m_pUrgent;
    TRef<IOrlimSmartArray> m_pReady;
    TRef<IOrlimSmartArray> m_pWorkers;  // CSmartUpdaterWorker records, in creation order
    CPeriodTimer m_PeriodTimer;         // paces the pending-to-ready moves
    Time100ns m_tPeriod = -1;           // negative: no moves
    int32_t m_nLimit = -1;              // below 1: no limit
    int32_t m_nBusy = 0;                // items being updated now
    TRef<INarrowString> m_sName;        // the worker threads' name; "Smart Updater" at first
};

// Binds CSmartUpdater to its class-table row.
void RegisterSmartUpdaterClasses() noexcept;

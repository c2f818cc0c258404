// SmartUpdater.cpp: the background updater's queues, workers and schedule.
#include "kernel/SmartUpdater.h"

#include <utility>

#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IDelayedRelease.h"

namespace {
constexpr const char* kDefaultName = "Smart Updater";

// The worker whose step runs on this thread, if any: a worker must never be released (and so
// joined) from its own thread.
thread_local const CSmartUpdaterWorker* t_pCurrentWorker = nullptr;

CSmartUpdaterWorker* WorkerAt(IOrlimSmartArray* pWorkers, int32_t nIndex) noexcept {
    // The array holds the record, so the borrowed pointer stays valid while the caller holds the
    // updater's lock (the workers array is changed only under it).
    TRef<IObject> p = pWorkers->At(nIndex);
    return static_cast<CSmartUpdaterWorker*>(p.Get());
}
}  // namespace

// Entries held back from release until the updater's lock is left: popped items (a few in place,
// more in an overflow array) and clones of emptied queues, which share the items they held.
// Declared before the lock guard, so its destructor runs after the guard's.
class CUpdaterDeferredRelease {
public:
    CUpdaterDeferredRelease() noexcept = default;
    // Releases the held items in the order they were taken out, then the clones.
    ~CUpdaterDeferredRelease() {
        for (int32_t i = 0; i < m_nItems; ++i) m_rgpItems[i].Reset();
        if (m_pOverflow) {
            for (;;) {
                IObject* p = nullptr;
                m_pOverflow->PopFirst(&p);
                if (!p) break;
                p->Release();
            }
        }
        for (int32_t i = 0; i < m_nClones; ++i) m_rgpClones[i].Reset();
    }
    CUpdaterDeferredRelease(const CUpdaterDeferredRelease&) = delete;
    CUpdaterDeferredRelease& operator=(const CUpdaterDeferredRelease&) = delete;

    // True when one more item can be held; makes the overflow array when the places are full.
    bool CanHold() noexcept {
        if (m_nItems < kPlaces) return true;
        if (!m_pOverflow) (void)CreateInstanceById(m_pOverflow);
        return bool(m_pOverflow);
    }
    // Takes over pItem's reference; CanHold must have said yes.
    void Hold(TRef<ISmartUpdaterItem>&& pItem) noexcept {
        if (m_nItems < kPlaces) {
            m_rgpItems[m_nItems++] = std::move(pItem);
        } else if (m_pOverflow) {
            // The array adds its own reference, so dropping ours here destroys nothing.
            (void)m_pOverflow->Add(pItem.Get());
        }
    }
    // Keeps a clone of pQueue (which shares its items). False when the clone cannot be made.
    bool KeepClone(IOrlimSmartArray* pQueue) noexcept {
        if (m_nClones >= kClones) return false;
        TRef<IOrlimSmartArray> pClone = pQueue->CloneArray();
        if (!pClone) return false;
        m_rgpClones[m_nClones++] = std::move(pClone);
        return true;
    }

private:
    static constexpr int32_t kPlaces = 8;
    static constexpr int32_t kClones = 3;
    TRef<ISmartUpdaterItem> m_rgpItems[kPlaces];
    int32_t m_nItems = 0;
    TRef<IOrlimSmartArray> m_pOverflow;
    TRef<IOrlimSmartArray> m_rgpClones[kClones];
    int32_t m_nClones = 0;
};

// ---- the worker --------------------------------------------------------------------------------

CSmartUpdaterWorker::CSmartUpdaterWorker(CSmartUpdater* pUpdater) noexcept : m_pUpdater(pUpdater) {}

CSmartUpdaterWorker::~CSmartUpdaterWorker() {
    // First, while every member still lives: stopping the thread waits for its current step and
    // makes the final call, both of which reach this record.
    m_pThread.Reset();
    m_pItem.Reset();
    // Last: may destroy the updater, which no step of this worker can reach any more.
    m_pKeepUpdater.Reset();
}

IObject* CSmartUpdaterWorker::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

bool CSmartUpdaterWorker::StartThread(const char* szName) noexcept {
    if (!CreateInstanceById(m_pThread)) return false;
    (void)m_pThread->Start(this, szName);
    return true;
}

void CSmartUpdaterWorker::Wake() noexcept {
    if (m_pThread) (void)m_pThread->Wake();
}

bool CSmartUpdaterWorker::IsCurrentThread() const noexcept { return t_pCurrentWorker == this; }

int32_t CSmartUpdaterWorker::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    CSmartUpdater* pUpdater = m_pUpdater;
    if (!pUpdater) return ESimpleThreadWait_Stop;
    const CSmartUpdaterWorker* pSaved = t_pCurrentWorker;
    t_pCurrentWorker = this;
    const int32_t nResult = pUpdater->WorkerStep(this);
    t_pCurrentWorker = pSaved;
    if (m_pReleaseAfterStep) {
        // Stopped from inside its own update: this release destroys the record (the thread object
        // sees that it was released by its own thread and leaves it alone). Touch nothing after.
        TRef<CSmartUpdaterWorker> pSelf = std::move(m_pReleaseAfterStep);
        pSelf.Reset();
        return ESimpleThreadWait_Stop;
    }
    return nResult;
}

// ---- life --------------------------------------------------------------------------------------

CSmartUpdater::CSmartUpdater() noexcept {
    (void)CreateInstanceById(m_pPending);
    (void)CreateInstanceById(m_pUrgent);
    (void)CreateInstanceById(m_pReady);
    (void)CreateInstanceById(m_pWorkers);
}

CSmartUpdater::~CSmartUpdater() {
    (void)ClearQueues();
    StopWorkersInt(true);
    // Items that the stopped workers queued again meanwhile go with the queues (no lock is held).
}

IObject* CSmartUpdater::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SmartUpdater:
        case IID_Object:
            return Iface<ISmartUpdater>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CSmartUpdater::SetName(INarrowString* pName) {
    TRef<INarrowString> pOld;
    {
        CAutoLock lock(ObjectLock());
        pOld = std::move(m_sName);
        m_sName.Assign(pName);
    }
    return XRES_OK;
}

// ---- queue helpers -----------------------------------------------------------------------------

int32_t CSmartUpdater::CountOf(IOrlimSmartArray* pQueue) noexcept { return pQueue ? pQueue->Count() : 0; }

int32_t CSmartUpdater::AppendTo(IOrlimSmartArray* pQueue, ISmartUpdaterItem* pItem) noexcept {
    return pQueue ? pQueue->Add(pItem) : XRES_FAIL;
}

TRef<ISmartUpdaterItem> CSmartUpdater::PopFront(IOrlimSmartArray* pQueue) noexcept {
    IObject* p = nullptr;
    if (pQueue) pQueue->PopFirst(&p);
    // Only items go into the queues: the pointer is an ISmartUpdaterItem as it was given.
    return TRef<ISmartUpdaterItem>::Adopt(static_cast<ISmartUpdaterItem*>(p));
}

void CSmartUpdater::TrimLocked(CUpdaterDeferredRelease& rDeferred) noexcept {
    AssertObjectLockHeld();
    if (m_nLimit < 1) return;
    int32_t nTotal = CountOf(m_pPending.Get()) + CountOf(m_pUrgent.Get()) + CountOf(m_pReady.Get()) + m_nBusy;
    // Oldest first: urgent, then ready, then pending.
    IOrlimSmartArray* rgpOrder[] = {m_pUrgent.Get(), m_pReady.Get(), m_pPending.Get()};
    for (IOrlimSmartArray* pQueue : rgpOrder) {
        while (nTotal > m_nLimit - 1 && CountOf(pQueue) > 0) {
            // Without room to hold the entry until the lock is left, the queue stays a little
            // over its limit rather than release an item under the lock.
            if (!rDeferred.CanHold()) return;
            TRef<ISmartUpdaterItem> pItem = PopFront(pQueue);
            rDeferred.Hold(std::move(pItem));
            --nTotal;
        }
    }
}

int32_t CSmartUpdater::EnqueueLocked(ISmartUpdaterItem* pItem, CUpdaterDeferredRelease& rDeferred) noexcept {
    AssertObjectLockHeld();
    TrimLocked(rDeferred);
    return AppendTo(m_pPending.Get(), pItem);
}

void CSmartUpdater::WakeIdleLocked(int32_t nCount) noexcept {
    AssertObjectLockHeld();
    if (!m_pWorkers || nCount == 0) return;
    const int32_t nWorkers = m_pWorkers->Count();
    for (int32_t i = 0; i < nWorkers && nCount != 0; ++i) {
        CSmartUpdaterWorker* pWorker = WorkerAt(m_pWorkers.Get(), i);
        if (!pWorker || !pWorker->m_bIdle) continue;
        pWorker->m_bIdle = false;
        pWorker->Wake();
        if (nCount > 0) --nCount;
    }
}

// ---- queue slots -------------------------------------------------------------------------------

int32_t CSmartUpdater::Enqueue(ISmartUpdaterItem* pItem) {
    // A null entry would reach a worker as an item to call.
    if (!pItem) return XRES_INVALIDARG;
    CUpdaterDeferredRelease deferred;
    CAutoLock lock(ObjectLock());
    return EnqueueLocked(pItem, deferred) < 0 ? XRES_FAIL : XRES_OK;
}

int32_t CSmartUpdater::EnqueueUrgent(ISmartUpdaterItem* pItem) {
    if (!pItem) return XRES_INVALIDARG;
    CUpdaterDeferredRelease deferred;
    CAutoLock lock(ObjectLock());
    TrimLocked(deferred);
    if (AppendTo(m_pUrgent.Get(), pItem) < 0) return XRES_FAIL;
    WakeIdleLocked(1);
    return XRES_OK;
}

int32_t CSmartUpdater::Remove(ISmartUpdaterItem* pItem) {
    if (!pItem) return XRES_OK;
    // Our own reference keeps the item alive until the lock is left, so the queues' releases
    // below never destroy it under the lock.
    TRef<ISmartUpdaterItem> pKeep(pItem);
    CAutoLock lock(ObjectLock());
    for (IOrlimSmartArray* pQueue : {m_pPending.Get(), m_pUrgent.Get(), m_pReady.Get()}) {
        if (pQueue) (void)pQueue->RemoveMatching(pItem, nullptr);
    }
    const int32_t nWorkers = CountOf(m_pWorkers.Get());
    for (int32_t i = 0; i < nWorkers; ++i) {
        CSmartUpdaterWorker* pWorker = WorkerAt(m_pWorkers.Get(), i);
        if (pWorker && pWorker->m_pItem == pItem) pWorker->m_bRequeue = false;
    }
    return XRES_OK;
}

int32_t CSmartUpdater::GetQueuedCount() {
    CAutoLock lock(ObjectLock());
    return CountOf(m_pPending.Get()) + CountOf(m_pUrgent.Get()) + CountOf(m_pReady.Get());
}

int32_t CSmartUpdater::ClearQueues() {
    int32_t nResult = XRES_OK;
    CUpdaterDeferredRelease deferred;
    CAutoLock lock(ObjectLock());
    for (IOrlimSmartArray* pQueue : {m_pPending.Get(), m_pUrgent.Get(), m_pReady.Get()}) {
        if (!pQueue || pQueue->Count() == 0) continue;
        // The clone shares the items: emptying the queue releases none of them here.
        if (!deferred.KeepClone(pQueue)) {
            nResult = XRES_FAIL;
            continue;
        }
        (void)pQueue->Clear();
    }
    const int32_t nWorkers = CountOf(m_pWorkers.Get());
    for (int32_t i = 0; i < nWorkers; ++i) {
        if (CSmartUpdaterWorker* pWorker = WorkerAt(m_pWorkers.Get(), i)) pWorker->m_bRequeue = false;
    }
    return nResult;
}

// ---- workers -----------------------------------------------------------------------------------

void CSmartUpdater::ReleaseWorkers(IOrlimSmartArray* pWorkers, bool bDelayed) noexcept {
    if (!pWorkers) return;
    TRef<IDelayedRelease> pQueue;
    if (bDelayed) (void)CreateInstanceById(pQueue);
    for (;;) {
        IObject* p = nullptr;
        pWorkers->PopLast(&p);
        if (!p) break;
        TRef<CSmartUpdaterWorker> pWorker = TRef<CSmartUpdaterWorker>::Adopt(static_cast<CSmartUpdaterWorker*>(p));
        if (pWorker->IsCurrentThread()) {
            // Its step is on this very stack: releasing it here would wait for this thread.
            pWorker->m_pReleaseAfterStep = std::move(pWorker);
            continue;
        }
        // The queue lets go of it on the kernel's thread at its next run.
        if (pQueue) (void)pQueue->ReleaseAtNextTick(static_cast<IObject*>(pWorker.Get()));
        pWorker.Reset();
    }
}

void CSmartUpdater::StopWorkersInt(bool bDestroying) noexcept {
    TRef<IOrlimSmartArray> pOld;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pWorkers || m_pWorkers->Count() == 0) return;
        // The clone takes the records; emptying ours then releases nothing to zero.
        pOld = m_pWorkers->CloneArray();
        if (!pOld) return;
        (void)m_pWorkers->Clear();
        const int32_t nOld = pOld->Count();
        for (int32_t i = 0; i < nOld; ++i) {
            CSmartUpdaterWorker* pWorker = WorkerAt(pOld.Get(), i);
            if (!pWorker) continue;
            pWorker->m_bRetired = true;
            if (!pWorker->IsCurrentThread()) continue;
            // This thread's own worker outlives this call (it is let go when its step ends). A
            // dying updater cannot be kept alive, so the worker forgets it; otherwise it keeps a
            // reference for the rest of its step.
            if (bDestroying) {
                pWorker->m_pUpdater = nullptr;
            } else {
                pWorker->m_pKeepUpdater.Assign(this);
            }
        }
    }
    // Outside the lock: each release stops a thread and waits for its current update.
    ReleaseWorkers(pOld.Get(), false);
}

int32_t CSmartUpdater::StopWorkers() {
    StopWorkersInt(false);
    return XRES_OK;
}

int32_t CSmartUpdater::Configure(Time100ns tPeriod, int32_t nThreads, int32_t nLimit) {
    int32_t nResult = XRES_OK;
    TRef<IOrlimSmartArray> pRetired;
    TRef<CSmartUpdaterWorker> pFailed;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pWorkers) return XRES_FAIL;
        m_PeriodTimer.m_tStart = TIME_UNSET;
        const int32_t nWanted = nThreads < 1 ? 1 : nThreads;
        const char* szName = m_sName ? m_sName->m_pChars : kDefaultName;
        while (m_pWorkers->Count() < nWanted) {
            CSmartUpdaterWorker* pNew = new (std::nothrow) CSmartUpdaterWorker(this);
            TRef<CSmartUpdaterWorker> pWorker(pNew);
            if (!pWorker || m_pWorkers->Add(static_cast<IObject*>(pWorker.Get())) < 0) {
                nResult = XRES_FAIL;
                break;
            }
            if (!pWorker->StartThread(szName)) {
                // No thread was made, so this record can go at once; it is released after the lock.
                IObject* pLast = nullptr;
                m_pWorkers->PopLast(&pLast);
                if (pLast) pLast->Release();  // the array's reference; ours keeps it alive
                pFailed = std::move(pWorker);
                nResult = XRES_FAIL;
                break;
            }
        }
        const int32_t nCount = m_pWorkers->Count();
        if (nCount > nWanted) {
            // The clone takes the records; trimming ours to the first nWanted then releases
            // nothing to zero, and the clone is cut down to the surplus.
            pRetired = m_pWorkers->CloneArray();
            if (pRetired) {
                for (int32_t i = nWanted; i < nCount; ++i) {
                    CSmartUpdaterWorker* pWorker = WorkerAt(pRetired.Get(), i);
                    if (!pWorker) continue;
                    pWorker->m_bRetired = true;
                    // A surplus worker may be in the middle of an update: its last step must
                    // still find this updater.
                    pWorker->m_pKeepUpdater.Assign(this);
                }
                (void)m_pWorkers->RemoveRange(nWanted, nCount - nWanted);
                (void)pRetired->RemoveRange(0, nWanted);
            } else {
                nResult = XRES_FAIL;
            }
        }
        m_nLimit = nLimit;
        m_tPeriod = tPeriod;
        WakeIdleLocked(-1);
    }
    // Never destroyed in the caller's thread: the delayed-release queue lets them go.
    ReleaseWorkers(pRetired.Get(), true);
    return nResult;
}

int32_t CSmartUpdater::Restart(Time100ns tPeriod, int32_t nThreads, int32_t nLimit) {
    StopWorkersInt(false);
    return Configure(tPeriod, nThreads, nLimit);
}

// ---- the worker step ---------------------------------------------------------------------------

int32_t CSmartUpdater::WorkerStep(CSmartUpdaterWorker* pWorker) noexcept {
    TRef<ISmartUpdaterItem> pItem;
    CUpdaterDeferredRelease deferred;
    {
        CAutoLock lock(ObjectLock());
        if (pWorker->m_bRetired) return ESimpleThreadWait_Stop;
        bool bUrgent = true;
        pItem = PopFront(m_pUrgent.Get());
        if (!pItem) {
            bUrgent = false;
            pItem = PopFront(m_pReady.Get());
        }
        if (!pItem) {
            if (m_tPeriod >= 0 && m_PeriodTimer.IsElapsed(m_tPeriod, true)) {
                // The period has run: everything pending becomes ready, in order.
                const int32_t nMoved = CountOf(m_pPending.Get());
                for (int32_t i = 0; i < nMoved; ++i) (void)m_pReady->Add(m_pPending->At(i).Get());
                if (nMoved > 0) {
                    // The ready queue holds every item now, so emptying pending destroys none.
                    (void)m_pPending->Clear();
                    WakeIdleLocked(nMoved);
                }
            }
            pWorker->m_bIdle = true;
            return kIdleWaitMs;
        }
        pWorker->m_pItem = pItem;
        pWorker->m_bRequeue = !bUrgent;
        ++m_nBusy;
    }

    const int32_t nResult = pItem->Update();

    if (!pWorker->m_pUpdater) {
        // This updater died under the update, on this thread: nothing of it may be touched.
        pWorker->m_pItem.Reset();
        return ESimpleThreadWait_Stop;
    }
    {
        CAutoLock lock(ObjectLock());
        if (m_nBusy > 0) --m_nBusy;
        // Remove and ClearQueues clear the flag meanwhile; urgent items never carry it.
        if (nResult >= 0 && pWorker->m_bRequeue && pWorker->m_pItem) {
            if (nResult == ESmartUpdate_Again) {
                if (AppendTo(m_pReady.Get(), pItem.Get()) >= 0) WakeIdleLocked(1);
            } else {
                (void)EnqueueLocked(pItem.Get(), deferred);
            }
        }
        pWorker->m_bRequeue = false;
        // pItem still holds the item, so this drops nothing to zero under the lock.
        pWorker->m_pItem.Reset();
    }
    return ESimpleThreadWait_Again;
}

// ---- tests -------------------------------------------------------------------------------------

int32_t CSmartUpdater::WorkerCount() noexcept {
    CAutoLock lock(ObjectLock());
    return CountOf(m_pWorkers.Get());
}

int32_t CSmartUpdater::BusyCount() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nBusy;
}

IOrlimSmartArray* CSmartUpdater::QueueByNumber(int32_t nQueue) const noexcept {
    switch (nQueue) {
        case 0:
            return m_pPending.Get();
        case 1:
            return m_pUrgent.Get();
        case 2:
            return m_pReady.Get();
        default:
            return nullptr;
    }
}

int32_t CSmartUpdater::QueueCount(int32_t nQueue) noexcept {
    CAutoLock lock(ObjectLock());
    return CountOf(QueueByNumber(nQueue));
}

int32_t CSmartUpdater::AppendForTest(int32_t nQueue, ISmartUpdaterItem* pItem) noexcept {
    CAutoLock lock(ObjectLock());
    IOrlimSmartArray* pQueue = QueueByNumber(nQueue);
    if (!pQueue || !pItem) return XRES_INVALIDARG;
    return AppendTo(pQueue, pItem);
}

void RegisterSmartUpdaterClasses() noexcept {
    BindRegisteredClass(IID_SmartUpdater, 0, ConstructClass<CSmartUpdater>);
}

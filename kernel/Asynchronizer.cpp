// Asynchronizer.cpp: the executor's submission, pool dispatch, item execution, main-thread queue,
// named pools and shutdown.
#include "kernel/Asynchronizer.h"

#include <cstring>
#include <utility>

#include "core/IComparator.h"
#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IWideString.h"
#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/IBoxedValues.h"
#include "kernel/IDelegate.h"
#include "kernel/IOSThread.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/ISystemInfo.h"
#include "kernel/KernelBuiltins.h"
#include "kernel/StringRef.h"
#include "kernel/ThreadPool.h"

namespace {

// The executor's pool: at least one worker, up to 512; its workers make their thread objects by
// class name.
constexpr int32_t kPoolMinThreads = 1;
constexpr int32_t kPoolMaxThreads = 512;
constexpr const char* kPoolName = "AsynchronizerPoll";
constexpr const char* kPoolManagerName = "AsynchronizerEvents";
constexpr const char* kMainManagerName = "Asynchronizer";

// The step result that ends an item (and its pool job).
constexpr int32_t kItemDone = ESimpleThreadWait_Stop;

// A new hash bank whose keys compare with the comparator of nComparatorId; null when the bank
// cannot be created. A bank without its comparator would compare key addresses, so a missing
// comparator also gives null.
TRef<IOrlimSmartHashBank> NewHashBank(InterfaceId nComparatorId) noexcept {
    TRef<IOrlimSmartHashBank> pBank;
    if (!CreateInstanceById(pBank)) return nullptr;
    TRef<IObject> pComparator = TRef<IObject>::Adopt(g_pServices ? g_pServices->CreateInstance(nComparatorId) : nullptr);
    IKeyComparator* pKeys = QueryAs<IKeyComparator>(pComparator.Get());
    if (!pKeys) return nullptr;
    (void)pBank->SetHasher(pKeys);
    return pBank;
}

// The value filed under pKey, with a reference.
TRef<IObject> BankGet(IOrlimSmartHashBank* pBank, IObject* pKey) noexcept {
    TRef<IObject> pValue;
    if (pBank && pKey) {
        if (IBankReader* pReader = pBank->Reader()) pReader->Get(pValue.Receive(), pKey);
    }
    return pValue;
}

int32_t BankPut(IOrlimSmartHashBank* pBank, IObject* pKey, IObject* pValue) noexcept {
    IBankWriter* pWriter = pBank ? pBank->Writer() : nullptr;
    return pWriter ? pWriter->Put(pKey, pValue) : XRES_FAIL;
}

// The narrow name of a delegate (IDelegateName), or null.
const char* DelegateNameOf(IDelegate* pDelegate) noexcept {
    IDelegateName* pName = QueryAs<IDelegateName>(pDelegate);
    return pName ? pName->GetName() : nullptr;
}

}  // namespace

// ---- meters -------------------------------------------------------------------------------------

// Each event is one item: size 1, so that the meter has a rate to show.
void CountAsyncEvent(CRateMeter& rMeter) noexcept { rMeter.Add(1, false, TIME_UNSET); }

void CountAsyncEventAt(CRateMeter& rMeter, Time100ns tNow) noexcept { rMeter.AddAt(1, false, tNow); }

Time100ns AsyncNow() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

void GetAsyncMeterText(CRateMeter& rMeter, TRef<IWideString>& rOut) noexcept {
    rOut = rMeter.GetText(false, false, true);
}

// ---- CAsyncNameStatistics, CAsyncQueueItem ------------------------------------------------------

IObject* CAsyncNameStatistics::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

IObject* CAsyncQueueItem::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

CAsyncQueueItem* CAsyncQueueItem::FromEvent(IMediaEvent* pEvent) noexcept {
    IDelegateEvent* pShape = QueryEventShape<IDelegateEvent>(pEvent, IID_DelegateEvent);
    if (!pShape) return nullptr;
    TRef<IObject> pItem;
    pShape->GetQueueItem(pItem.Receive());
    // The event keeps its own reference, so the borrowed pointer stays valid while the caller
    // holds the event. Another component's 1386 event carries something else: not ours to run.
    return dynamic_cast<CAsyncQueueItem*>(pItem.Get());
}

// ---- CAsyncItemExecutor -------------------------------------------------------------------------

CAsyncItemExecutor::CAsyncItemExecutor() noexcept {
    CreateInstanceById(m_pEventFactory);
    m_pStatistics = NewHashBank(IID_OrlimStringComparator);
}

CAsyncItemExecutor::~CAsyncItemExecutor() {
    // Runners still filed as finished (the dispatcher takes them at its stop; this is the rest).
    CAsyncItemRunner* pRunner = TakeFinished();
    while (pRunner) {
        CAsyncItemRunner* pNext = pRunner->m_pNextFinished;
        pRunner->m_pNextFinished = nullptr;
        static_cast<IObject*>(pRunner)->Release();
        pRunner = pNext;
    }
}

IObject* CAsyncItemExecutor::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

TRef<IMediaEvent> CAsyncItemExecutor::MakeItemEvent(SAsyncWork&& rWork, Time100ns tSubmitted) noexcept {
    if (!m_pEventFactory) return nullptr;
    TRef<CAsyncQueueItem> pItem(new (std::nothrow) CAsyncQueueItem());
    if (!pItem) return nullptr;
    pItem->m_Work = std::move(rWork);
    pItem->m_tSubmitted = tSubmitted;
    TRef<IMediaEvent> pEvent;
    m_pEventFactory->NewDelegateEvent(pEvent.Receive(), static_cast<IObject*>(pItem.Get()));
    return pEvent;
}

TRef<CAsyncNameStatistics> CAsyncItemExecutor::FindStatisticsLocked(const char* szName, bool bCreate) noexcept {
    if (!szName || !*szName || !m_pStatistics) return nullptr;
    CNarrowStringRef sName(szName);
    if (!sName) return nullptr;
    TRef<IObject> pFound = BankGet(m_pStatistics.Get(), sName.Get());
    if (pFound) return TRef<CAsyncNameStatistics>(static_cast<CAsyncNameStatistics*>(pFound.Get()));
    if (!bCreate) return nullptr;
    TRef<CAsyncNameStatistics> pRecord(new (std::nothrow) CAsyncNameStatistics());
    if (!pRecord || BankPut(m_pStatistics.Get(), sName.Get(), pRecord.Get()) < 0) return nullptr;
    return pRecord;
}

TRef<CAsyncNameStatistics> CAsyncItemExecutor::StatisticsOfLocked(IDelegate* pDelegate) noexcept {
    CDelegateBase* pBase = CDelegateBase::FromDelegate(pDelegate);
    if (pBase && pBase->m_pNameRecordOwner == this && pBase->m_pNameRecord) {
        return TRef<CAsyncNameStatistics>(static_cast<CAsyncNameStatistics*>(pBase->m_pNameRecord.Get()));
    }
    const char* szName = pBase ? pBase->m_szName : DelegateNameOf(pDelegate);
    if (!szName || !*szName) return nullptr;

    SNameCacheEntry& rEntry =
        m_NameCache[(reinterpret_cast<uintptr_t>(szName) >> 3) & uintptr_t(kNameCacheSize - 1)];
    TRef<CAsyncNameStatistics> pRecord;
    if (rEntry.szName == szName && std::strcmp(rEntry.szText, szName) == 0) {
        pRecord = TRef<CAsyncNameStatistics>(rEntry.pRecord);
    } else {
        pRecord = FindStatisticsLocked(szName, true);
        const size_t nLength = std::strlen(szName);
        if (pRecord && nLength < sizeof(rEntry.szText)) {
            rEntry.szName = szName;
            rEntry.pRecord = pRecord.Get();
            std::memcpy(rEntry.szText, szName, nLength + 1);
        }
    }
    if (pBase && pRecord) {
        pBase->m_pNameRecord = TRef<IObject>(static_cast<IObject*>(pRecord.Get()));
        pBase->m_pNameRecordOwner = this;
    }
    return pRecord;
}

void CAsyncItemExecutor::NoteDispatched(CAsyncQueueItem* pItem, Time100ns tNow) noexcept {
    IDelegate* pWork = nullptr;
    if (pItem) pWork = pItem->m_Work.pDelegate ? pItem->m_Work.pDelegate.Get() : pItem->m_Work.pStepTask.Get();
    CAutoLock lock(ObjectLock());
    ++m_nRunning;
    if (!pWork) return;
    TRef<CAsyncNameStatistics> pRecord = StatisticsOfLocked(pWork);
    if (!pRecord) return;
    pRecord->m_nPriority = pItem->m_Work.nPriority;
    ++pRecord->m_nWaiting;
    CountAsyncEventAt(pRecord->m_InvocationMeter, tNow);
    // Kept in the item so that its execution needs no second lookup (and for a step task, so that
    // every step finds it).
    pItem->m_pStatistics = std::move(pRecord);
}

void CAsyncItemExecutor::AddFinished(CAsyncItemRunner* pRunner) noexcept {
    static_cast<IObject*>(pRunner)->AddRef();
    CAsyncItemRunner* pHead = m_pFinished.load(std::memory_order_relaxed);
    do {
        pRunner->m_pNextFinished = pHead;
    } while (!m_pFinished.compare_exchange_weak(pHead, pRunner, std::memory_order_release, std::memory_order_relaxed));
}

void CAsyncItemExecutor::AddFinishedChain(CAsyncItemRunner* pFirst) noexcept {
    if (!pFirst) return;
    CAsyncItemRunner* pLast = pFirst;
    while (pLast->m_pNextFinished) pLast = pLast->m_pNextFinished;
    CAsyncItemRunner* pHead = m_pFinished.load(std::memory_order_relaxed);
    do {
        pLast->m_pNextFinished = pHead;
    } while (!m_pFinished.compare_exchange_weak(pHead, pFirst, std::memory_order_release, std::memory_order_relaxed));
}

CAsyncItemRunner* CAsyncItemExecutor::TakeFinished() noexcept {
    return m_pFinished.exchange(nullptr, std::memory_order_acquire);
}

void CAsyncItemExecutor::CountCompletedLocked(bool bPoolItem) noexcept {
    CountAsyncEvent(m_CompletionMeter);
    if (bPoolItem) --m_nRunning;
}

void CAsyncItemExecutor::RunDelegate(CAsyncQueueItem* pItem, bool bPoolItem, bool bLast) noexcept {
    TRef<IDelegate> pDelegate = std::move(pItem->m_Work.pDelegate);
    // A pool item found (or made) its record when it was dispatched; a main-thread item looks it up
    // now. Main-thread items are not counted as waiting, so only a pool item leaves that count.
    TRef<CAsyncNameStatistics> pRecord = std::move(pItem->m_pStatistics);
    if (!pRecord && !bPoolItem) {
        CAutoLock lock(ObjectLock());
        pRecord = StatisticsOfLocked(pDelegate.Get());
    }
    if (pRecord) {
        ++pRecord->m_nRunning;
        if (bPoolItem) --pRecord->m_nWaiting;
    }
    (void)pDelegate->Invoke();
    if (pRecord) --pRecord->m_nRunning;
    if (bLast) {
        CAutoLock lock(ObjectLock());
        CountCompletedLocked(bPoolItem);
    }
    // pDelegate and pRecord go here, outside every lock.
}

bool CAsyncItemExecutor::RunStep(CAsyncQueueItem* pItem, int32_t* pnResult) noexcept {
    CAsyncNameStatistics* pRecord = pItem->m_pStatistics.Get();
    {
        CAutoLock lock(ObjectLock());
        if (pRecord) {
            if (!pItem->m_bFirstStepDone) {
                ++pRecord->m_nRunning;
                --pRecord->m_nWaiting;
            }
            ++pRecord->m_nCycling;
            CountAsyncEvent(pRecord->m_StepMeter);
        }
        pItem->m_bFirstStepDone = true;
    }
    int32_t nResult = pItem->m_Work.pStepTask->Invoke();
    if (pRecord) {
        CAutoLock lock(ObjectLock());
        --pRecord->m_nCycling;
    }
    if (pItem->m_Work.pHandle && pItem->m_Work.pHandle->IsDone()) nResult = kItemDone;
    if (pnResult) *pnResult = nResult;
    if (nResult != kItemDone) return false;

    TRef<IDelegate> pStepTask = std::move(pItem->m_Work.pStepTask);
    TRef<CAsyncOperation> pHandle = std::move(pItem->m_Work.pHandle);
    TRef<CAsyncNameStatistics> pOldRecord = std::move(pItem->m_pStatistics);
    if (pOldRecord) {
        CAutoLock lock(ObjectLock());
        --pOldRecord->m_nRunning;
    }
    return true;
}

int32_t CAsyncItemExecutor::Execute(IMediaEvent* pEvent, int32_t* pnResult, bool bPoolItem) noexcept {
    CAsyncQueueItem* pItem = CAsyncQueueItem::FromEvent(pEvent);
    if (!pItem) return 1;
    // The event holds the item; keep it for the whole run all the same, since the work may drop the
    // last reference to whoever holds the event.
    TRef<CAsyncQueueItem> pKeep(pItem);
    SAsyncWork& rWork = pItem->m_Work;

    if (rWork.pArgument && rWork.pCallback) {
        TRef<IAsyncCallback> pCallback = std::move(rWork.pCallback);
        pCallback->OnAsyncCall(std::move(rWork.pArgument));
    }
    rWork.pArgument.Reset();
    rWork.pCallback.Reset();

    if (rWork.pDelegate) {
        // A delegate alone (every submission but a hand-made item) completes in the same lock scope.
        const bool bLast = !rWork.pCancelTarget && !rWork.pStepTask;
        RunDelegate(pItem, bPoolItem, bLast);
        if (bLast) return 1;
    }

    if (rWork.pCancelTarget) {
        TRef<ICancelable> pTarget = std::move(rWork.pCancelTarget);
        (void)pTarget->Cancel();
    }

    if (rWork.pStepTask && !RunStep(pItem, pnResult)) return 1;

    CAutoLock lock(ObjectLock());
    CountCompletedLocked(bPoolItem);
    return 1;
}

// ---- CAsyncItemRunner ---------------------------------------------------------------------------

CAsyncItemRunner::CAsyncItemRunner(CAsyncItemExecutor* pExecutor, TRef<IMediaEvent> pEvent, int32_t nPriority,
                                   TRef<ISleepWakerHolder> pWakerHolder) noexcept
    : m_pExecutor(pExecutor), m_pEvent(std::move(pEvent)), m_nPriority(nPriority),
      m_pWakerHolder(std::move(pWakerHolder)) {}

CAsyncItemRunner::~CAsyncItemRunner() {
    // Normally released by the clean-up already (nothing is left, and the last reference needs no
    // lock to see it); otherwise the job's release makes its final call here.
    if (m_pJob || m_pDirectPool || m_pWakerHolder) (void)ReleaseJob(true);
}

IObject* CAsyncItemRunner::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

void CAsyncItemRunner::Start(ISimpleThreadPoll* pPool) noexcept {
    if (!pPool) return;
    TRef<ISleepWakerHolder> pHolder;
    {
        CAutoLock lock(ObjectLock());
        pHolder = m_pWakerHolder;
    }
    if (!pHolder) {
        // Nobody can wake this item: the runner itself is the job, without handle or waker. The job
        // runs at the item's priority (the pool's ready queues are by priority).
        {
            CAutoLock lock(ObjectLock());
            m_pDirectPool = TRef<ISimpleThreadPoll>(pPool);
        }
        // As on a job handle, -1 leaves the default priority.
        const int32_t nPriority = m_nPriority == -1 ? int32_t(EThreadPriority_Normal) : m_nPriority;
        if (pPool->AddJob(this, static_cast<IObject*>(this), nPriority) != XRES_OK) {
            CAutoLock lock(ObjectLock());
            m_pDirectPool.Reset();
        }
        return;
    }
    TRef<ISimpleThreadPollJob> pJob;
    pPool->NewJob(pJob.Receive());
    if (!pJob) return;
    if (IThreadPriority* pPriority = QueryAs<IThreadPriority>(pJob.Get())) (void)pPriority->SetPriority(m_nPriority);
    {
        CAutoLock lock(ObjectLock());
        m_pJob = pJob;
    }
    (void)pJob->Start(this, nullptr);
    TRef<ISleepWaker> pWaker;
    pJob->GetWaker(pWaker.Receive());
    (void)pHolder->SetSleepWaker(pWaker.Get());
}

bool CAsyncItemRunner::ReleaseJob(bool bWait) noexcept {
    TRef<ISimpleThreadPollJob> pJob;
    TRef<ISimpleThreadPoll> pDirectPool;
    {
        CAutoLock lock(ObjectLock());
        pJob = m_pJob;
        pDirectPool = m_pDirectPool;
    }
    ISimpleThreadCallback* pCallback = this;
    if (pDirectPool || pJob) {
        ISimpleThreadPoll* pPool = pDirectPool.Get();
        void* pObject = static_cast<IObject*>(this);
        if (!pPool) {
            // The handle's job is (this runner, the handle); its pool is the runner's pool.
            pObject = static_cast<ISimpleThreadPollJob*>(pJob.Get());
        }
        if (!bWait && pPool) {
            // Not waiting for a step that is about to end: the next clean-up takes it.
            if (auto* pOurs = dynamic_cast<CSimpleThreadPoll*>(pPool)) {
                if (pOurs->RemoveJobRecord(pCallback, pObject, false) == 1) return false;
            } else {
                (void)pPool->RemoveJob(pCallback, pObject);
            }
        } else if (pPool) {
            (void)pPool->RemoveJob(pCallback, pObject);
        }
    }
    TRef<ISleepWakerHolder> pHolder;
    {
        CAutoLock lock(ObjectLock());
        pJob = std::move(m_pJob);
        pDirectPool = std::move(m_pDirectPool);
        pHolder = std::move(m_pWakerHolder);
    }
    // The handle's release removes its job from the pool (waiting for a running step, making the
    // final call); the holder's wakes would reach a dead job from now on.
    pJob.Reset();
    if (pHolder) (void)pHolder->SetSleepWaker(nullptr);
    return true;
}

ISimpleThreadPoll* CAsyncItemRunner::DirectPool() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pDirectPool.Get();
}

void CAsyncItemRunner::ForgetJob() noexcept {
    TRef<ISimpleThreadPoll> pPool;
    CAutoLock lock(ObjectLock());
    pPool = std::move(m_pDirectPool);
    // The pool goes after the lock (the local is destroyed after the guard, declared first).
}

int32_t CAsyncItemRunner::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    // The event is touched only here: the pool never makes two calls of one job at once (its
    // final call, from a worker, RemoveJob or StopAll, comes after every step has ended), so it
    // needs no lock.
    TRef<CAsyncItemRunner> pKeep(this);
    if (nCode == ESimpleThreadCall_Last) {
        // The job will not be stepped again: an unfinished item (a step task stopped by Shutdown)
        // is dropped now, which also ends the cycle a polled call's step task keeps with the
        // executor. Then the runner waits for the clean-up.
        TRef<IMediaEvent> pDropped = std::move(m_pEvent);
        pDropped.Reset();
        if (!m_bFinishedFiled.exchange(true)) m_pExecutor->AddFinished(this);
        return ESimpleThreadWait_Again;
    }
    if (nCode != ESimpleThreadCall_Next || !m_pEvent) return ESimpleThreadWait_Again;

    int32_t nResult = kItemDone;
    (void)m_pExecutor->Execute(m_pEvent.Get(), &nResult, true);
    if (nResult == kItemDone) {
        // The item is released here, on the worker; the job's final call that follows files the
        // runner for the clean-up.
        TRef<IMediaEvent> pDone = std::move(m_pEvent);
    }
    return nResult;
}

// ---- CAsyncPoolDispatcher -----------------------------------------------------------------------

CAsyncPoolDispatcher::CAsyncPoolDispatcher(CAsyncItemExecutor* pExecutor, ISimpleThreadPoll* pPool) noexcept
    : m_pExecutor(pExecutor), m_pPool(pPool) {}

CAsyncPoolDispatcher::~CAsyncPoolDispatcher() { Stop(); }

IObject* CAsyncPoolDispatcher::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_EventHandler:
        case IID_Object:
            return Iface<IEventHandler>();
        default:
            return nullptr;
    }
}

void CAsyncPoolDispatcher::LinkRunnerLocked(CAsyncItemRunner* pRunner) noexcept {
    static_cast<IObject*>(pRunner)->AddRef();
    pRunner->m_pPrevRunner = m_pLastRunner;
    pRunner->m_pNextRunner = nullptr;
    if (m_pLastRunner) {
        m_pLastRunner->m_pNextRunner = pRunner;
    } else {
        m_pFirstRunner = pRunner;
    }
    m_pLastRunner = pRunner;
    ++m_nRunners;
}

void CAsyncPoolDispatcher::UnlinkRunnerLocked(CAsyncItemRunner* pRunner) noexcept {
    if (pRunner->m_pPrevRunner) {
        pRunner->m_pPrevRunner->m_pNextRunner = pRunner->m_pNextRunner;
    } else {
        m_pFirstRunner = pRunner->m_pNextRunner;
    }
    if (pRunner->m_pNextRunner) {
        pRunner->m_pNextRunner->m_pPrevRunner = pRunner->m_pPrevRunner;
    } else {
        m_pLastRunner = pRunner->m_pPrevRunner;
    }
    pRunner->m_pPrevRunner = nullptr;
    pRunner->m_pNextRunner = nullptr;
    --m_nRunners;
    // The caller holds a reference of its own (the finished list's); the list's goes here.
    static_cast<IObject*>(pRunner)->Release();
}

int32_t CAsyncPoolDispatcher::OnEvent(TRef<IMediaEvent> pEvent) {
    if (!pEvent) return XRES_OK;
    int32_t nPriority = 3;
    TRef<ISleepWakerHolder> pHolder;
    CAsyncQueueItem* pItem = CAsyncQueueItem::FromEvent(pEvent.Get());
    // An item submitted just now shares its submission's clock reading; a delayed one is due now.
    const Time100ns tNow = pItem && pItem->m_tSubmitted != TIME_UNSET ? pItem->m_tSubmitted : AsyncNow();
    if (pItem) {
        pHolder = std::move(pItem->m_Work.pWakerHolder);
        nPriority = pItem->m_Work.nPriority;
    }
    TRef<CAsyncItemRunner> pRunner(new (std::nothrow) CAsyncItemRunner(m_pExecutor.Get(), std::move(pEvent), nPriority,
                                                                        std::move(pHolder)));
    TRef<CAsyncItemRunner> pRefused;  // released after the lock
    {
        CAutoLock lock(ObjectLock());
        CleanUpLocked();
        if (m_bStopped || !m_pPool || !pRunner) {
            pRefused = std::move(pRunner);
        } else {
            m_pExecutor->NoteDispatched(pItem, tNow);
            CountAsyncEventAt(m_DispatchMeter, tNow);
            LinkRunnerLocked(pRunner.Get());
            pRunner->Start(m_pPool.Get());
        }
    }
    return XRES_OK;
}

void CAsyncPoolDispatcher::DropRunnerLocked(CAsyncItemRunner* pRunner) noexcept {
    if (pRunner->m_pPrevRunner || pRunner->m_pNextRunner || m_pFirstRunner == pRunner) UnlinkRunnerLocked(pRunner);
    // The finished list's reference, now the runner's last, goes here; it holds no item.
    static_cast<IObject*>(pRunner)->Release();
}

void CAsyncPoolDispatcher::CleanUpLocked(bool bWait) noexcept {
    // After Stop the runners belong to its walk, which ends their jobs outside this lock and still
    // follows their links: a finished one dropped here would be released under it. Stop releases
    // the finished list itself.
    if (m_bStopped) return;
    CAsyncItemRunner* pChain = m_pExecutor->TakeFinished();
    if (!pChain) return;
    // Runners that are their own jobs on the pool go in batches, one pool lock per batch.
    auto* pOurs = dynamic_cast<CSimpleThreadPoll*>(m_pPool.Get());
    CAsyncItemRunner* pDeferred = nullptr;
    auto Defer = [&pDeferred](CAsyncItemRunner* pRunner) {
        // Its worker is still leaving the job: kept for the next clean-up.
        pRunner->m_pNextFinished = pDeferred;
        pDeferred = pRunner;
    };
    constexpr int32_t kBatch = CSimpleThreadPoll::kRemoveBatch;
    while (pChain) {
        CAsyncItemRunner* batch[kBatch];
        ISimpleThreadCallback* callbacks[kBatch];
        void* objects[kBatch];
        bool gone[kBatch];
        int32_t nBatch = 0;
        while (pChain && nBatch < kBatch) {
            CAsyncItemRunner* pRunner = pChain;
            pChain = pRunner->m_pNextFinished;
            pRunner->m_pNextFinished = nullptr;
            if (pOurs && pRunner->DirectPool() == m_pPool.Get()) {
                batch[nBatch] = pRunner;
                callbacks[nBatch] = pRunner->JobCallback();
                objects[nBatch] = pRunner->JobObject();
                ++nBatch;
            } else if (pRunner->ReleaseJob(bWait)) {
                DropRunnerLocked(pRunner);
            } else {
                Defer(pRunner);
            }
        }
        if (nBatch == 0) continue;
        pOurs->RemoveJobsIfIdle(callbacks, objects, nBatch, gone);
        for (int32_t i = 0; i < nBatch; ++i) {
            if (gone[i]) {
                batch[i]->ForgetJob();
                DropRunnerLocked(batch[i]);
            } else if (bWait && batch[i]->ReleaseJob(true)) {
                DropRunnerLocked(batch[i]);
            } else {
                Defer(batch[i]);
            }
        }
    }
    m_pExecutor->AddFinishedChain(pDeferred);
}

int32_t CAsyncPoolDispatcher::RunnerCountLocked() noexcept { return m_nRunners; }

void CAsyncPoolDispatcher::Stop() noexcept {
    CAsyncItemRunner* pRunners = nullptr;
    TRef<ISimpleThreadPoll> pPool;
    {
        CAutoLock lock(ObjectLock());
        m_bStopped = true;
        // The list's references move to the local chain.
        pRunners = m_pFirstRunner;
        m_pFirstRunner = nullptr;
        m_pLastRunner = nullptr;
        m_nRunners = 0;
        pPool = std::move(m_pPool);
    }
    // Each release waits for a running step and makes the final call of a job that had none.
    while (pRunners) {
        CAsyncItemRunner* pNext = pRunners->m_pNextRunner;
        pRunners->m_pPrevRunner = nullptr;
        pRunners->m_pNextRunner = nullptr;
        (void)pRunners->ReleaseJob(true);
        static_cast<IObject*>(pRunners)->Release();
        pRunners = pNext;
    }
    // The finished list refers to runners whose jobs are gone now.
    CAsyncItemRunner* pFinished = m_pExecutor->TakeFinished();
    while (pFinished) {
        CAsyncItemRunner* pNext = pFinished->m_pNextFinished;
        pFinished->m_pNextFinished = nullptr;
        static_cast<IObject*>(pFinished)->Release();
        pFinished = pNext;
    }
    // The pool (when this was its last reference) goes here.
}

// ---- CAsyncMainQueue, CAsyncIdleWaker -----------------------------------------------------------

CAsyncMainQueue::CAsyncMainQueue(ISleepWaker* pWaker) noexcept : m_pWaker(pWaker) { CreateInstanceById(m_pQueue); }

IObject* CAsyncMainQueue::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_EventHandler:
        case IID_Object:
            return Iface<IEventHandler>();
        default:
            return nullptr;
    }
}

int32_t CAsyncMainQueue::OnEvent(TRef<IMediaEvent> pEvent) {
    CAutoLock lock(ObjectLock());
    if (m_pQueue) (void)m_pQueue->PostEvent(std::move(pEvent));
    if (m_pWaker) (void)m_pWaker->Wake();
    return XRES_OK;
}

TRef<IMediaEvent> CAsyncMainQueue::Pop() noexcept {
    TRef<IMediaEvent> pEvent;
    if (m_pQueue) m_pQueue->PopEvent(pEvent.Receive(), nullptr);
    return pEvent;
}

void CAsyncMainQueue::Clear() noexcept {
    if (m_pQueue) (void)m_pQueue->Clear();
}

IObject* CAsyncIdleWaker::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SleepWaker:
        case IID_Object:
            return Iface<ISleepWaker>();
        default:
            return nullptr;
    }
}

int32_t CAsyncIdleWaker::Wake() {
    TRef<ISleepWaker> pTarget;
    {
        CAutoLock lock(ObjectLock());
        pTarget = m_pTarget;
    }
    return pTarget ? pTarget->Wake() : 0;
}

// ---- CAsynchronizer: construction, submission ---------------------------------------------------

CAsynchronizer::CAsynchronizer() noexcept {
    if (CreateInstanceById(m_pPool)) (void)m_pPool->Configure(kPoolMinThreads, kPoolMaxThreads, kPoolName, true);
    m_pItemExecutor = TRef<CAsyncItemExecutor>(new (std::nothrow) CAsyncItemExecutor());
    if (m_pItemExecutor) {
        m_pDispatcher =
            TRef<CAsyncPoolDispatcher>(new (std::nothrow) CAsyncPoolDispatcher(m_pItemExecutor.Get(), m_pPool.Get()));
    }
    if (m_pDispatcher && CreateInstanceById(m_pPoolManager)) {
        (void)m_pPoolManager->Start(m_pDispatcher.Get(), kPoolManagerName, false, nullptr);
    }
    m_pSynchronizer = NewHashBank(IID_OrlimStringComparator);
    m_pNamedPools = NewHashBank(IID_OrlimUStringComparator);
    m_pIdleWaker = TRef<CAsyncIdleWaker>(new (std::nothrow) CAsyncIdleWaker());
    TRef<IEvent> pEvent;
    CreateInstanceById(pEvent);
    (void)SetMainWaker(TRef<ISleepWaker>(pEvent.Get()));
}

CAsynchronizer::~CAsynchronizer() {
    Shutdown();
    InstallMainHandler(nullptr);
}

IObject* CAsynchronizer::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Asynchronizer:
        case IID_HttpPageProvider:
        case IID_Object:
            return Iface<IAsynchronizer>();
        default:
            return ClassInfoFor(nId);
    }
}

void CAsynchronizer::Submit(ISleepWaker** ppOut, ERoute eRoute, SAsyncWork&& rWork, int32_t nDelayMs) noexcept {
    if (ppOut) *ppOut = nullptr;
    TRef<IEventManager> pManager;
    TRef<IEventHandler> pTarget;
    TRef<ISleepWaker> pIdle;
    // One clock reading counts the item on every meter it passes now.
    const Time100ns tNow = AsyncNow();
    {
        CAutoLock lock(ObjectLock());
        if (eRoute == ERoute::Main) {
            CountAsyncEventAt(m_MainSubmissionMeter, tNow);
            pManager = m_pMainManager;
            pTarget = m_pMainHandler;
        } else {
            CountAsyncEventAt(m_PoolSubmissionMeter, tNow);
            pManager = eRoute == ERoute::Pool ? m_pPoolManager : m_pMainManager;
            if (m_pDispatcher) pTarget = TRef<IEventHandler>(m_pDispatcher.Get());
        }
        if (m_pIdleWaker) pIdle = TRef<ISleepWaker>(m_pIdleWaker.Get());
    }
    if (!pManager || !pTarget || !m_pItemExecutor) return;
    TRef<IMediaEvent> pEvent = m_pItemExecutor->MakeItemEvent(std::move(rWork), nDelayMs == 0 ? tNow : TIME_UNSET);
    if (!pEvent) return;
    if (nDelayMs != 0) {
        TRef<ISleepWaker> pWaker;
        pManager->PostDelayedEvent(pWaker.Receive(), pEvent.Get(), nDelayMs);
        if (ppOut) *ppOut = pWaker.Detach();
    } else {
        (void)pTarget->OnEvent(std::move(pEvent));
        if (ppOut) *ppOut = pIdle.Detach();
    }
}

void CAsynchronizer::AsynchronizeCallInMain(ISleepWaker** ppOut, TRef<IObject> pArgument,
                                            TRef<IAsyncCallback> pCallback, int32_t nDelayMs) {
    SAsyncWork work;
    work.pArgument = std::move(pArgument);
    work.pCallback = std::move(pCallback);
    Submit(ppOut, ERoute::Main, std::move(work), nDelayMs);
}

void CAsynchronizer::AsynchronizeInMain(ISleepWaker** ppOut, TRef<IDelegate> pDelegate, int32_t nDelayMs) {
    if (!pDelegate) {
        if (ppOut) *ppOut = nullptr;
        return;
    }
    SAsyncWork work;
    work.pDelegate = std::move(pDelegate);
    Submit(ppOut, ERoute::Main, std::move(work), nDelayMs);
}

void CAsynchronizer::AsynchronizeCall(ISleepWaker** ppOut, TRef<IObject> pArgument, TRef<IAsyncCallback> pCallback,
                                      int32_t nDelayMs, int32_t nPriority) {
    SAsyncWork work;
    work.pArgument = std::move(pArgument);
    work.pCallback = std::move(pCallback);
    work.nPriority = nPriority;
    Submit(ppOut, ERoute::Pool, std::move(work), nDelayMs);
}

void CAsynchronizer::Asynchronize(ISleepWaker** ppOut, TRef<IDelegate> pDelegate, int32_t nDelayMs, int32_t nPriority) {
    if (!pDelegate) {
        if (ppOut) *ppOut = nullptr;
        return;
    }
    SAsyncWork work;
    work.pDelegate = std::move(pDelegate);
    work.nPriority = nPriority;
    Submit(ppOut, ERoute::Pool, std::move(work), nDelayMs);
}

int32_t CAsynchronizer::ExecuteItem(TRef<IMediaEvent> pEvent) {
    if (m_pItemExecutor && pEvent) (void)m_pItemExecutor->Execute(pEvent.Get(), nullptr, false);
    return 1;
}

// ---- CAsynchronizer: main-thread queue ----------------------------------------------------------

void CAsynchronizer::DropMainQueue() noexcept {
    TRef<CAsyncMainQueue> pQueue;
    {
        CAutoLock lock(ObjectLock());
        pQueue = std::move(m_pMainQueue);
    }
    if (pQueue) pQueue->Clear();
}

void CAsynchronizer::InstallMainHandler(TRef<IEventHandler> pHandler) noexcept {
    TRef<IEventManager> pOldManager;
    TRef<IEventHandler> pOldHandler;
    {
        CAutoLock lock(ObjectLock());
        pOldManager = std::move(m_pMainManager);
        pOldHandler = std::move(m_pMainHandler);
    }
    if (pOldManager) {
        // Items already in the old manager reach the old handler first; then the manager is retired.
        (void)pOldManager->WaitUntilEmpty();
        (void)pOldManager->Start(nullptr, nullptr, false, nullptr);
        pOldManager.Reset();
    }
    pOldHandler.Reset();
    if (!pHandler) return;

    TRef<IEventManager> pManager;
    if (!CreateInstanceById(pManager)) return;
    (void)pManager->Start(pHandler.Get(), kMainManagerName, false, nullptr);
    CAutoLock lock(ObjectLock());
    m_pMainHandler = std::move(pHandler);
    m_pMainManager = std::move(pManager);
}

int32_t CAsynchronizer::SetMainWaker(TRef<ISleepWaker> pWaker) {
    InstallMainHandler(nullptr);
    DropMainQueue();
    if (!pWaker) return XRES_OK;
    TRef<CAsyncMainQueue> pQueue(new (std::nothrow) CAsyncMainQueue(pWaker.Get()));
    if (!pQueue || !pQueue->IsValid()) return XRES_OK;
    {
        CAutoLock lock(ObjectLock());
        m_pMainQueue = pQueue;
    }
    InstallMainHandler(TRef<IEventHandler>(pQueue.Get()));
    return XRES_OK;
}

int32_t CAsynchronizer::SetMainHandler(TRef<IEventHandler> pHandler) {
    DropMainQueue();
    InstallMainHandler(std::move(pHandler));
    return XRES_OK;
}

int32_t CAsynchronizer::ProcessMainQueue() {
    TRef<CAsyncMainQueue> pQueue;
    {
        CAutoLock lock(ObjectLock());
        pQueue = m_pMainQueue;
    }
    if (!pQueue) return -1;
    TRef<IMediaEvent> pEvent = pQueue->Pop();
    if (!pEvent) return 1;
    if (m_pItemExecutor) (void)m_pItemExecutor->Execute(pEvent.Get(), nullptr, false);
    return 0;
}

int32_t CAsynchronizer::StopMainQueue() {
    TRef<CAsyncMainQueue> pQueue;
    {
        CAutoLock lock(ObjectLock());
        pQueue = m_pMainQueue;
    }
    if (pQueue) pQueue->Clear();
    return XRES_OK;
}

// ---- CAsynchronizer: pools, processor count, shutdown -------------------------------------------

void CAsynchronizer::GetThreadPool(ISimpleThreadPoll** ppOut, TRef<IWideString> pName, int32_t nMinThreads,
                                   int32_t nMaxThreads) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pName) MakeEmptyWideString(pName);
    if (!pName) return;
    if (nMaxThreads < 1) {
        // Asked outside the executor's lock: the system information may take a while the first time.
        nMaxThreads = 0;
        TRef<ISystemInfo> pInfo;
        if (CreateInstanceById(pInfo)) nMaxThreads = pInfo->GetProcessorCount();
        if (nMaxThreads < 1) nMaxThreads = 4;
    }
    if (nMinThreads < 1) nMinThreads = 1;
    if (nMaxThreads < nMinThreads) nMaxThreads = nMinThreads;

    CAutoLock lock(ObjectLock());
    if (m_pNamedPools) {
        TRef<IObject> pFound = BankGet(m_pNamedPools.Get(), pName.Get());
        if (ISimpleThreadPoll* pPool = QueryAs<ISimpleThreadPoll>(pFound.Get())) {
            pPool->AddRef();
            *ppOut = pPool;
            return;
        }
    }
    TRef<ISimpleThreadPoll> pPool;
    if (!CreateInstanceById(pPool)) return;
    CNarrowStringRef sName;
    NarrowFromWide(sName, 65001, pName.Get());
    (void)pPool->Configure(nMinThreads, nMaxThreads, sName ? sName.Chars() : "", false);
    // After Shutdown the bank is gone: the caller still gets a pool, which nobody keeps.
    if (m_pNamedPools) (void)BankPut(m_pNamedPools.Get(), pName.Get(), pPool.Get());
    *ppOut = pPool.Detach();
}

int32_t CAsynchronizer::GetProcessorCount() noexcept {
    {
        CAutoLock lock(ObjectLock());
        if (m_nProcessorCount >= 0) return m_nProcessorCount;
    }
    int32_t nCount = 1;
    TRef<ISystemInfo> pInfo;
    if (CreateInstanceById(pInfo)) {
        nCount = pInfo->GetProcessorCount();
        if (nCount < 1) nCount = 1;
    }
    CAutoLock lock(ObjectLock());
    if (m_nProcessorCount < 0) m_nProcessorCount = nCount;
    return m_nProcessorCount;
}

void CAsynchronizer::Shutdown() {
    DropMainQueue();

    TRef<ISimpleThreadPoll> pPool;
    TRef<IOrlimSmartHashBank> pNamedPools;
    TRef<CAsyncPoolDispatcher> pDispatcher;
    {
        CAutoLock lock(ObjectLock());
        pPool = std::move(m_pPool);
        pNamedPools = std::move(m_pNamedPools);
        pDispatcher = m_pDispatcher;
    }
    if (pPool) (void)pPool->StopAll();
    if (pNamedPools) {
        TRef<IEnumerator> pValues;
        pNamedPools->GetValueEnumerator(pValues.Receive());
        while (pValues && pValues->MoveNext()) {
            IObject* pValue = nullptr;  // borrowed from the enumerator's snapshot
            pValues->GetCurrent(&pValue);
            if (ISimpleThreadPoll* pNamed = QueryAs<ISimpleThreadPoll>(pValue)) (void)pNamed->StopAll();
        }
    }
    // The dispatcher refuses items from now on (an item falling due in a manager meanwhile would
    // otherwise start a job on the stopped pool), ends its runners' jobs and lets go of the pool,
    // so that the pool's release below ends its threads.
    if (pDispatcher) pDispatcher->Stop();

    TRef<IEventManager> pPoolManager;
    TRef<IEventManager> pMainManager;
    {
        CAutoLock lock(ObjectLock());
        pPoolManager = std::move(m_pPoolManager);
        pMainManager = std::move(m_pMainManager);
    }
    // Releasing the managers ends their threads; then the pools go.
    pPoolManager.Reset();
    pMainManager.Reset();
    pNamedPools.Reset();
    pPool.Reset();
}

// ---- registration -------------------------------------------------------------------------------

namespace {

IObject* CreateAsynchronizer() {
    CAsynchronizer* p = new (std::nothrow) CAsynchronizer();
    if (!p) return nullptr;
    IObject* pObject = static_cast<IAsynchronizer*>(p);
    pObject->AddRef();
    return pObject;
}

void ShutdownAsynchronizer(IObject* pObject) {
    if (IAsynchronizer* p = QueryAs<IAsynchronizer>(pObject)) p->Shutdown();
}

}  // namespace

void RegisterAsynchronizer() noexcept {
    BindKernelBuiltin(EKernelBuiltin_Asynchronizer, &CreateAsynchronizer, &ShutdownAsynchronizer);
}

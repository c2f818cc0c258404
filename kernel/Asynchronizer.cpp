// Asynchronizer.cpp: the executor's submission, pool dispatch, item execution, main-thread queue,
// named pools and shutdown.
#include "kernel/Asynchronizer.h"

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
    CreateInstanceById(m_pFinished);
}

IObject* CAsyncItemExecutor::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

TRef<IMediaEvent> CAsyncItemExecutor::MakeItemEvent(SAsyncWork&& rWork) noexcept {
    if (!m_pEventFactory) return nullptr;
    TRef<CAsyncQueueItem> pItem(new (std::nothrow) CAsyncQueueItem());
    if (!pItem) return nullptr;
    pItem->m_Work = std::move(rWork);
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

TRef<CAsyncNameStatistics> CAsyncItemExecutor::StatisticsOf(IDelegate* pDelegate) noexcept {
    const char* szName = DelegateNameOf(pDelegate);
    if (!szName || !*szName) return nullptr;
    CAutoLock lock(ObjectLock());
    return FindStatisticsLocked(szName, true);
}

void CAsyncItemExecutor::NoteDispatched(CAsyncQueueItem* pItem) noexcept {
    IDelegate* pWork = pItem->m_Work.pDelegate ? pItem->m_Work.pDelegate.Get() : pItem->m_Work.pStepTask.Get();
    const char* szName = DelegateNameOf(pWork);
    if (!szName || !*szName) return;
    TRef<CAsyncNameStatistics> pRecord;
    {
        CAutoLock lock(ObjectLock());
        pRecord = FindStatisticsLocked(szName, true);
        if (pRecord) {
            pRecord->m_nPriority = pItem->m_Work.nPriority;
            ++pRecord->m_nWaiting;
            CountAsyncEvent(pRecord->m_InvocationMeter);
        }
    }
    // Kept in the item so that its execution needs no second lookup (and for a step task, so that
    // every step finds it).
    pItem->m_pStatistics = std::move(pRecord);
}

void CAsyncItemExecutor::AddRunning(int32_t nDelta) noexcept {
    CAutoLock lock(ObjectLock());
    m_nRunning += nDelta;
}

void CAsyncItemExecutor::AddFinished(IObject* pKey) noexcept {
    if (m_pFinished && pKey) (void)m_pFinished->Add(pKey);
}

TRef<IObject> CAsyncItemExecutor::PopFinished() noexcept {
    TRef<IObject> pKey;
    if (m_pFinished) m_pFinished->PopLast(pKey.Receive());
    return pKey;
}

void CAsyncItemExecutor::RunDelegate(CAsyncQueueItem* pItem, bool bPoolItem) noexcept {
    TRef<IDelegate> pDelegate = std::move(pItem->m_Work.pDelegate);
    // A pool item found (or made) its record when it was dispatched; a main-thread item looks it up
    // now. Main-thread items are not counted as waiting, so only a pool item leaves that count.
    TRef<CAsyncNameStatistics> pRecord = std::move(pItem->m_pStatistics);
    if (!pRecord && !bPoolItem) pRecord = StatisticsOf(pDelegate.Get());
    if (pRecord) {
        CAutoLock lock(ObjectLock());
        ++pRecord->m_nRunning;
        if (bPoolItem) --pRecord->m_nWaiting;
    }
    (void)pDelegate->Invoke();
    if (pRecord) {
        CAutoLock lock(ObjectLock());
        --pRecord->m_nRunning;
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

    if (rWork.pDelegate) RunDelegate(pItem, bPoolItem);

    if (rWork.pCancelTarget) {
        TRef<ICancelable> pTarget = std::move(rWork.pCancelTarget);
        (void)pTarget->Cancel();
    }

    if (rWork.pStepTask && !RunStep(pItem, pnResult)) return 1;

    CAutoLock lock(ObjectLock());
    CountAsyncEvent(m_CompletionMeter);
    if (bPoolItem) --m_nRunning;
    return 1;
}

// ---- CAsyncItemRunner ---------------------------------------------------------------------------

CAsyncItemRunner::CAsyncItemRunner(CAsyncItemExecutor* pExecutor, TRef<IMediaEvent> pEvent, int32_t nPriority,
                                   TRef<ISleepWakerHolder> pWakerHolder) noexcept
    : m_pExecutor(pExecutor), m_pEvent(std::move(pEvent)), m_nPriority(nPriority),
      m_pWakerHolder(std::move(pWakerHolder)) {}

CAsyncItemRunner::~CAsyncItemRunner() {
    // Normally released by the clean-up already; the job's release makes its final call here.
    ReleaseJob();
}

IObject* CAsyncItemRunner::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

bool CAsyncItemRunner::MakeKey() noexcept {
    TRef<IOrlimPointer> pKey;
    if (!CreateInstanceById(pKey)) return false;
    (void)pKey->SetValue(this);
    m_pKey = TRef<IObject>(pKey.Get());
    return true;
}

void CAsyncItemRunner::Start(ISimpleThreadPoll* pPool) noexcept {
    TRef<ISimpleThreadPollJob> pJob;
    if (pPool) pPool->NewJob(pJob.Receive());
    if (!pJob) return;
    // The job runs at the item's priority (the pool's ready queues are by priority).
    if (IThreadPriority* pPriority = QueryAs<IThreadPriority>(pJob.Get())) (void)pPriority->SetPriority(m_nPriority);
    TRef<ISleepWakerHolder> pHolder;
    {
        CAutoLock lock(ObjectLock());
        m_pJob = pJob;
        pHolder = m_pWakerHolder;
    }
    (void)pJob->Start(this, nullptr);
    if (pHolder) {
        TRef<ISleepWaker> pWaker;
        pJob->GetWaker(pWaker.Receive());
        (void)pHolder->SetSleepWaker(pWaker.Get());
    }
}

void CAsyncItemRunner::ReleaseJob() noexcept {
    TRef<ISimpleThreadPollJob> pJob;
    TRef<ISleepWakerHolder> pHolder;
    {
        CAutoLock lock(ObjectLock());
        pJob = std::move(m_pJob);
        pHolder = std::move(m_pWakerHolder);
    }
    // The job's release removes it from the pool (waiting for a running step, making the final
    // call); the holder's wakes would reach a dead job from now on.
    pJob.Reset();
    if (pHolder) (void)pHolder->SetSleepWaker(nullptr);
}

int32_t CAsyncItemRunner::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    TRef<CAsyncItemRunner> pKeep(this);
    TRef<IMediaEvent> pEvent;
    {
        CAutoLock lock(ObjectLock());
        pEvent = m_pEvent;
    }
    if (nCode == ESimpleThreadCall_Last) {
        // The job will not be stepped again: an unfinished item (a step task stopped by Shutdown)
        // is dropped now, which also ends the cycle a polled call's step task keeps with the
        // executor.
        TRef<IMediaEvent> pDropped;
        {
            CAutoLock lock(ObjectLock());
            pDropped = std::move(m_pEvent);
        }
        return ESimpleThreadWait_Again;
    }
    if (nCode != ESimpleThreadCall_Next || !pEvent) return ESimpleThreadWait_Again;

    int32_t nResult = kItemDone;
    (void)m_pExecutor->Execute(pEvent.Get(), &nResult, true);
    if (nResult == kItemDone) {
        // The item is released before the key is filed: whoever cleans this runner up waits for
        // this step, so nothing the item's release does may wait for that clean-up.
        {
            CAutoLock lock(ObjectLock());
            m_pEvent.Reset();
        }
        pEvent.Reset();
        m_pExecutor->AddFinished(m_pKey.Get());
    }
    return nResult;
}

// ---- CAsyncPoolDispatcher -----------------------------------------------------------------------

CAsyncPoolDispatcher::CAsyncPoolDispatcher(CAsyncItemExecutor* pExecutor, ISimpleThreadPoll* pPool) noexcept
    : m_pExecutor(pExecutor), m_pPool(pPool), m_pRunners(NewHashBank(IID_OrlimSmartPointerComparator)) {}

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

int32_t CAsyncPoolDispatcher::OnEvent(TRef<IMediaEvent> pEvent) {
    if (!pEvent) return XRES_OK;
    int32_t nPriority = 3;
    TRef<ISleepWakerHolder> pHolder;
    if (CAsyncQueueItem* pItem = CAsyncQueueItem::FromEvent(pEvent.Get())) {
        m_pExecutor->NoteDispatched(pItem);
        pHolder = std::move(pItem->m_Work.pWakerHolder);
        nPriority = pItem->m_Work.nPriority;
    }
    TRef<CAsyncItemRunner> pRunner(new (std::nothrow) CAsyncItemRunner(m_pExecutor.Get(), std::move(pEvent), nPriority,
                                                                        std::move(pHolder)));
    if (pRunner && !pRunner->MakeKey()) pRunner.Reset();

    TRef<CAsyncItemRunner> pRefused;  // released after the lock
    {
        CAutoLock lock(ObjectLock());
        CleanUpLocked();
        if (m_bStopped || !m_pPool || !pRunner) {
            pRefused = std::move(pRunner);
        } else {
            CountAsyncEvent(m_DispatchMeter);
            m_pExecutor->AddRunning(1);
            (void)BankPut(m_pRunners.Get(), pRunner->Key(), static_cast<IObject*>(pRunner.Get()));
            pRunner->Start(m_pPool.Get());
        }
    }
    return XRES_OK;
}

void CAsyncPoolDispatcher::CleanUpLocked() noexcept {
    for (;;) {
        TRef<IObject> pKey = m_pExecutor->PopFinished();
        if (!pKey) break;
        TRef<IObject> pValue = BankGet(m_pRunners.Get(), pKey.Get());
        if (!pValue) continue;
        auto* pRunner = static_cast<CAsyncItemRunner*>(pValue.Get());
        pRunner->ReleaseJob();
        if (m_pRunners) (void)m_pRunners->Remove(pKey.Get());
        // pValue, now the runner's last reference, goes here; the runner holds no item any more.
    }
}

int32_t CAsyncPoolDispatcher::RunnerCountLocked() noexcept { return m_pRunners ? m_pRunners->Count() : 0; }

void CAsyncPoolDispatcher::TakeAllRunnersLocked(TRef<IOrlimSmartArray>& rRunners) noexcept {
    if (!m_pRunners) return;
    CreateInstanceById(rRunners);
    TRef<IEnumerator> pValues;
    m_pRunners->GetValueEnumerator(pValues.Receive());
    while (rRunners && pValues && pValues->MoveNext()) {
        IObject* pRunner = nullptr;  // borrowed from the enumerator's snapshot
        pValues->GetCurrent(&pRunner);
        (void)rRunners->Add(pRunner);
    }
    (void)m_pRunners->Clear();
}

void CAsyncPoolDispatcher::Stop() noexcept {
    TRef<IOrlimSmartArray> pRunners;
    TRef<ISimpleThreadPoll> pPool;
    {
        CAutoLock lock(ObjectLock());
        m_bStopped = true;
        TakeAllRunnersLocked(pRunners);
        pPool = std::move(m_pPool);
    }
    // The finished list refers to runners that are gone now.
    while (m_pExecutor->PopFinished()) {
    }
    const int32_t nCount = pRunners ? pRunners->Count() : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pRunner = pRunners->At(i);
        if (pRunner) static_cast<CAsyncItemRunner*>(pRunner.Get())->ReleaseJob();
    }
    // The runners, then the pool (when this was its last reference), go here.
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
    {
        CAutoLock lock(ObjectLock());
        if (eRoute == ERoute::Main) {
            CountAsyncEvent(m_MainSubmissionMeter);
            pManager = m_pMainManager;
            pTarget = m_pMainHandler;
        } else {
            CountAsyncEvent(m_PoolSubmissionMeter);
            pManager = eRoute == ERoute::Pool ? m_pPoolManager : m_pMainManager;
            if (m_pDispatcher) pTarget = TRef<IEventHandler>(m_pDispatcher.Get());
        }
        if (m_pIdleWaker) pIdle = TRef<ISleepWaker>(m_pIdleWaker.Get());
    }
    if (!pManager || !pTarget || !m_pItemExecutor) return;
    TRef<IMediaEvent> pEvent = m_pItemExecutor->MakeItemEvent(std::move(rWork));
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

// AsynchronizerPolls.cpp: polled calls, step tasks with handles, time-outs, parallel selectors and
// the statistics of named blocking waits.
#include "kernel/AsynchronizerPolls.h"

#include <utility>

#include "core/IOrlimSmartArray.h"
#include "kernel/Asynchronizer.h"
#include "kernel/Delegate.h"
#include "kernel/StringRef.h"

namespace {

// The poll interval when none (0 or less) is given, in ms.
constexpr int32_t kDefaultPollMs = 10;
// A polled delegate's answer: ask again at once.
constexpr int32_t kPollAgainAtOnce = 1;
// The priority of a time-out's cancel item.
constexpr int32_t kTimeoutPriority = 1;

}  // namespace

// ---- polled calls -------------------------------------------------------------------------------

void InvokeWithValue(IDelegate* pDelegate, int32_t nValue) noexcept {
    if (!pDelegate) return;
    if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pDelegate)) pBase->m_nValue = nValue;
    (void)pDelegate->Invoke();
}

int32_t SAsyncPollStep::operator()() {
    if (pHandle && pHandle->IsDone()) {
        InvokeWithValue(pCompletion.Get(), XRES_CANCELLED);
        return ESimpleThreadWait_Stop;
    }
    if (tDeadline > 0 && pServices && tDeadline < pServices->GetTime()) {
        InvokeWithValue(pCompletion.Get(), XRES_TIMEOUT);
        return ESimpleThreadWait_Stop;
    }
    const int32_t nResult = pPolled->Invoke();
    if (nResult == XRES_WOULDBLOCK) return nIntervalMs;
    if (nResult == kPollAgainAtOnce) return ESimpleThreadWait_Again;
    InvokeWithValue(pCompletion.Get(), nResult);
    return ESimpleThreadWait_Stop;
}

void CAsynchronizer::AsynchronizePoll(IAsyncOperation** ppOut, TRef<IDelegate> pCompletion, const char* szName,
                                      TRef<IDelegate> pPolled, int32_t nPollMs, int32_t nTimeoutMs,
                                      int32_t nPriority) {
    if (ppOut) *ppOut = nullptr;
    if (!pCompletion || !pPolled) return;
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    if (!pHandle) return;

    SAsyncPollStep step;
    step.pCompletion = std::move(pCompletion);
    step.pPolled = std::move(pPolled);
    step.pHandle = pHandle;
    step.pServices = Services();
    step.nIntervalMs = nPollMs > 0 ? nPollMs : kDefaultPollMs;
    step.tDeadline = -1;
    if (nTimeoutMs > 0 && step.pServices) step.tDeadline = step.pServices->GetTime() + Time100ns(nTimeoutMs) * kTimeUnitsPerMs;

    TRef<CIntResultDelegate> pStepTask =
        MakeDelegate<int32_t()>(szName, static_cast<IAsynchronizer*>(this), std::move(step));
    if (pStepTask) {
        SAsyncWork work;
        work.pStepTask = TRef<IDelegate>(pStepTask->AsDelegate());
        work.pWakerHolder = TRef<ISleepWakerHolder>(static_cast<ISleepWakerHolder*>(pHandle.Get()));
        work.nPriority = nPriority;
        Submit(nullptr, ERoute::MainPool, std::move(work), 0);
    }
    if (ppOut) *ppOut = pHandle.Detach()->AsAsyncOperation();
}

void CAsynchronizer::AsynchronizeWithHandle(IAsyncOperation** ppOut, const char* /*szName*/,
                                            TRef<IDelegate> pStepTask, int32_t nTimeoutMs, int32_t nPriority) {
    if (ppOut) *ppOut = nullptr;
    if (!pStepTask) return;
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    if (!pHandle) return;

    SAsyncWork work;
    work.pStepTask = std::move(pStepTask);
    work.pHandle = pHandle;
    work.pWakerHolder = TRef<ISleepWakerHolder>(static_cast<ISleepWakerHolder*>(pHandle.Get()));
    work.nPriority = nPriority;
    Submit(nullptr, ERoute::MainPool, std::move(work), 0);
    if (nTimeoutMs > 0) {
        TRef<ISleepWaker> pTimeout;
        SetTimeout(pTimeout.Receive(), TRef<ICancelable>(pHandle->AsAsyncOperation()), nTimeoutMs);
    }
    if (ppOut) *ppOut = pHandle.Detach()->AsAsyncOperation();
}

void CAsynchronizer::SetTimeout(ISleepWaker** ppOut, TRef<ICancelable> pTarget, int32_t nMs) {
    if (ppOut) *ppOut = nullptr;
    if (nMs <= 0 || !pTarget) return;
    SAsyncWork work;
    work.pCancelTarget = std::move(pTarget);
    work.nPriority = kTimeoutPriority;
    Submit(ppOut, ERoute::Pool, std::move(work), nMs);
}

// ---- parallel selectors -------------------------------------------------------------------------

CAsyncSelectorRun::CAsyncSelectorRun(IAsynchronizer* pExecutor, int32_t nCount, TRef<IDelegate> pCompletion,
                                     int32_t nPriority) noexcept
    : m_pExecutor(pExecutor), m_nCount(nCount), m_nRemaining(nCount), m_pCompletion(std::move(pCompletion)),
      m_nPriority(nPriority) {}

IObject* CAsyncSelectorRun::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

bool CAsyncSelectorRun::Prepare(IDelegate* pSelector) noexcept {
    if (!CreateInstanceById(m_pClones)) return false;
    TRef<CAsyncSelectorRun> pSelf(this);
    TRef<CIntArgumentDelegate> pChain = MakeDelegate<int32_t(int32_t)>(
        "CAsynchronizer::AsynchronizeSelectorMulti", m_pExecutor.Get(), [pSelf](int32_t nResult) -> int32_t {
            pSelf->OnItemDone(nResult);
            return XRES_OK;
        });
    if (!pChain) return false;
    m_pChain = TRef<IDelegate>(pChain->AsDelegate());

    for (int32_t n = m_nCount - 1; n >= 0; --n) {
        TRef<IDelegate> pClone;
        pSelector->Clone(pClone.Receive());
        if (!pClone) return false;
        // Each clone reports through a chain delegate of its own: two items finishing at once on
        // two workers would otherwise both write the one delegate's value, and one result could be
        // lost. The chain clones share the run state through their callable.
        TRef<IDelegate> pItemChain;
        m_pChain->Clone(pItemChain.Receive());
        if (!pItemChain) return false;
        if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pClone.Get())) {
            pBase->m_pHolder = TRef<IObject>(pItemChain.Get());
            pBase->m_nValue = n;
        }
        if (m_pClones->Add(pClone.Get()) < 0) return false;
    }
    return true;
}

TRef<IDelegate> CAsyncSelectorRun::TakeNextLocked() noexcept {
    TRef<IObject> pNext;
    if (m_pClones) m_pClones->PopLast(pNext.Receive());
    return QueryRef<IDelegate>(pNext.Get());
}

void CAsyncSelectorRun::Start(int32_t nChains) noexcept {
    CAutoLock lock(ObjectLock());
    for (int32_t i = 0; i < nChains; ++i) {
        TRef<IDelegate> pNext = TakeNextLocked();
        if (!pNext) break;
        CAutoUnlock unlock(ObjectLock());
        m_pExecutor->Asynchronize(nullptr, std::move(pNext), 0, m_nPriority);
    }
}

void CAsyncSelectorRun::OnItemDone(int32_t nResult) noexcept {
    // Keeps the state alive until the step ends: clearing m_pChain may drop the last other holder.
    TRef<CAsyncSelectorRun> pKeep(this);
    TRef<IDelegate> pChain;  // released after the lock
    CAutoLock lock(ObjectLock());
    if (nResult < 0) m_nLastError = nResult;
    --m_nRemaining;
    if (m_nRemaining > 0) {
        TRef<IDelegate> pNext = TakeNextLocked();
        if (pNext) {
            CAutoUnlock unlock(ObjectLock());
            m_pExecutor->Asynchronize(nullptr, std::move(pNext), 0, m_nPriority);
        }
    } else if (m_nRemaining == 0) {
        pChain = std::move(m_pChain);
        const int32_t nLastError = m_nLastError;
        TRef<IDelegate> pCompletion = std::move(m_pCompletion);
        CAutoUnlock unlock(ObjectLock());
        InvokeWithValue(pCompletion.Get(), nLastError);
    }
}

void CAsyncSelectorRun::Abandon(int32_t nResult) noexcept {
    TRef<IDelegate> pChain;
    TRef<IOrlimSmartArray> pClones;
    TRef<IDelegate> pCompletion;
    {
        CAutoLock lock(ObjectLock());
        pChain = std::move(m_pChain);
        pClones = std::move(m_pClones);
        pCompletion = std::move(m_pCompletion);
        m_nRemaining = 0;
    }
    InvokeWithValue(pCompletion.Get(), nResult);
}

void CAsynchronizer::AsynchronizeSelectorMulti(TRef<IDelegate> pSelector, int32_t nCount, TRef<IDelegate> pCompletion,
                                               int32_t nThreads, int32_t nPriority) {
    if (nCount <= 0 || !pSelector) {
        InvokeWithValue(pCompletion.Get(), 0);
        return;
    }
    if (nThreads < 0) nThreads = GetProcessorCount();
    if (nThreads == 0) nThreads = nCount;
    const int32_t nChains = nCount < nThreads ? nCount : nThreads;

    TRef<CAsyncSelectorRun> pRun(
        new (std::nothrow) CAsyncSelectorRun(static_cast<IAsynchronizer*>(this), nCount, std::move(pCompletion), nPriority));
    if (!pRun) return;
    if (!pRun->Prepare(pSelector.Get())) {
        // Out of memory before any item started: the completion learns of it, and the state lets
        // go of its chain delegate (which holds the state).
        pRun->Abandon(XRES_FAIL);
        return;
    }
    pRun->Start(nChains);
}

// ---- named blocking waits -----------------------------------------------------------------------

void CAsynchronizer::MarkSynchronized(const char* szName, bool bEntering) {
    if (!szName || !*szName) return;
    CNarrowStringRef sName(szName);
    if (!sName) return;
    CAutoLock lock(ObjectLock());
    if (!m_pSynchronizer) return;
    TRef<IObject> pFound;
    if (IBankReader* pReader = m_pSynchronizer->Reader()) pReader->Get(pFound.Receive(), sName.Get());
    auto* pRecord = static_cast<CAsyncNameStatistics*>(pFound.Get());
    if (!pRecord) {
        TRef<CAsyncNameStatistics> pNew(new (std::nothrow) CAsyncNameStatistics());
        IBankWriter* pWriter = m_pSynchronizer->Writer();
        if (!pNew || !pWriter || pWriter->Put(sName.Get(), pNew.Get()) < 0) return;
        pFound = TRef<IObject>(pNew.Get());
        pRecord = pNew.Get();
    }
    pRecord->m_nRunning += bEntering ? 1 : -1;
    if (bEntering) CountAsyncEvent(pRecord->m_InvocationMeter);
}

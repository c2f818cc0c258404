// AsyncOperation.cpp: the asynchronous operation handle and its completion targets.
#include "kernel/AsyncOperation.h"

#include <atomic>
#include <utility>

#include "kernel/IAsynchronizer.h"

int32_t CAsyncTarget::Fire() const {
    IObject* p = m_pObject.Get();
    if (!p) return XRES_OK;
    // m_pObject was stored from a pointer of exactly the interface m_eCall names, so the cast back
    // gives that same sub-object.
    switch (m_eCall) {
    case EAsyncTargetCall::Invoke:
        return static_cast<IDelegate*>(p)->Invoke();
    case EAsyncTargetCall::Cancel:
        return static_cast<ICancelable*>(p)->Cancel();
    case EAsyncTargetCall::Wake:
        return static_cast<ISleepWaker*>(p)->Wake();
    }
    return XRES_OK;
}

TRef<CAsyncOperation> CAsyncOperation::Make() noexcept {
    return TRef<CAsyncOperation>(new (std::nothrow) CAsyncOperation());
}

TRef<CAsyncOperation> CAsyncOperation::MakeWithCompletion(const CAsyncTarget& completion) noexcept {
    return TRef<CAsyncOperation>(new (std::nothrow) CAsyncOperation(completion));
}

TRef<CAsyncOperation> CAsyncOperation::MakeWithSecond(const CAsyncTarget& second) noexcept {
    return TRef<CAsyncOperation>(new (std::nothrow) CAsyncOperation(SSecondTarget{}, second));
}

CAsyncOperation* CAsyncOperation::FromCancelable(ICancelable* p) noexcept {
    return dynamic_cast<CAsyncOperation*>(p);
}

IObject* CAsyncOperation::QueryInterface(InterfaceId nId) {
    switch (nId) {
    case IID_Object:
    case IID_Cancelable:
    case IID_AsyncOperation:
        return Iface<IAsyncOperation>();
    case IID_SleepWaker:
        return Iface<ISleepWaker>();
    case IID_SleepWakerHolder:
        return Iface<ISleepWakerHolder>();
    default:
        return nullptr;
    }
}

int32_t CAsyncOperation::Cancel() {
    CAsyncTarget completion, second, third;
    {
        CAutoLock lock(ObjectLock());
        if (m_nPending > 0) {
            --m_nPending;
            return XRES_OK;
        }
        m_bDone = true;
        completion = m_Completion;
        second = m_Second;
        third = m_Third;
    }
    // Outside the lock: a target may call back into this handle (SetTargets, IsDone, Cancel).
    (void)completion.Fire();  // a target's own result says nothing about the handle
    (void)second.Fire();
    (void)third.Fire();
    return XRES_OK;
}

int32_t CAsyncOperation::Wake() {
    TRef<ISleepWaker> pWaker;
    CAsyncTarget completion;
    {
        CAutoLock lock(ObjectLock());
        pWaker = m_pSleepWaker;
        completion = m_Completion;
    }
    if (pWaker) (void)pWaker->Wake();
    // A completion target that is itself a waker (a chained handle, an event) is woken too.
    if (ISleepWaker* pTargetWaker = QueryAs<ISleepWaker>(completion.Object())) (void)pTargetWaker->Wake();
    return XRES_OK;
}

int32_t CAsyncOperation::SetSleepWaker(ISleepWaker* pWaker) {
    TRef<ISleepWaker> pNew(pWaker);
    {
        CAutoLock lock(ObjectLock());
        std::swap(m_pSleepWaker, pNew);
    }
    // pNew now holds the old waker, released here outside the lock.
    return XRES_OK;
}

void CAsyncOperation::GetSleepWaker(ISleepWaker** ppOut) {
    if (!ppOut) return;
    TRef<ISleepWaker> pWaker;
    {
        CAutoLock lock(ObjectLock());
        pWaker = m_pSleepWaker;
    }
    *ppOut = pWaker.Detach();
}

bool CAsyncOperation::IsDone() noexcept {
    CAutoLock lock(ObjectLock());
    return m_bDone;
}

int32_t CAsyncOperation::AddPending() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nPending++;
}

bool CAsyncOperation::SetTargets(const CAsyncTarget& completion, const CAsyncTarget& second, int32_t nLevel) {
    CAsyncTarget oldCompletion = completion, oldSecond = second;
    {
        CAutoLock lock(ObjectLock());
        if (nLevel < m_nLevel) return false;
        std::swap(m_Completion, oldCompletion);
        std::swap(m_Second, oldSecond);
        m_bDone = false;
    }
    // The old targets are released here, outside the lock (their release may destroy them).
    return true;
}

void CAsyncOperation::SetThirdTarget(const CAsyncTarget& third) {
    CAsyncTarget oldThird = third;
    {
        CAutoLock lock(ObjectLock());
        std::swap(m_Third, oldThird);
    }
}

void CAsyncOperation::ClearTargets() {
    CAsyncTarget oldCompletion, oldSecond, oldThird;
    {
        CAutoLock lock(ObjectLock());
        std::swap(m_Completion, oldCompletion);
        std::swap(m_Second, oldSecond);
        std::swap(m_Third, oldThird);
    }
}

namespace {

// What a job started by AsyncRunWithTimeout and its cancellation share: whichever claims the
// state first (the job starting, or the handle completing) wins, so a job either runs or is
// reported cancelled, never both.
class CAsyncRunState final : public TObject<IObject> {
public:
    CAsyncRunState(TRef<IDelegate> pJob, TRef<IDelegate> pCancelled) noexcept
        : m_pJob(std::move(pJob)), m_pCancelled(std::move(pCancelled)) {}
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }

    enum : int32_t { EPending = 0, EStarted = 1, ECancelled = 2 };

    // True when the state moved from pending to nState.
    bool Claim(int32_t nState) noexcept {
        int32_t nExpected = EPending;
        return m_nState.compare_exchange_strong(nExpected, nState, std::memory_order_acq_rel);
    }
    // Takes the cancellation delegate out (it is invoked at most once).
    TRef<IDelegate> TakeCancelled() noexcept { return std::move(m_pCancelled); }
    // Takes the job out: by its item when it starts, or by the cancellation, which lets go of it
    // at once. The item of a delayed job stays queued until its time (or the executor's end)
    // holding only this state, not the caller's job and what that holds.
    TRef<IDelegate> TakeJob() noexcept {
        CAutoLock lock(m_csTimeout);
        return std::move(m_pJob);
    }

    // Keeps the waker of the handle's time-out, or, when the job has already ended, wakes it.
    void SetTimeoutWaker(TRef<ISleepWaker> pWaker) noexcept {
        {
            CAutoLock lock(m_csTimeout);
            if (!m_bEnded) {
                m_pTimeout = std::move(pWaker);
                return;
            }
        }
        if (pWaker) (void)pWaker->Wake();
    }
    // The job has run, or was cancelled before it started: its time-out has nothing left to do,
    // and ends now. Until then it would hold the handle and what its targets hold (and, with the
    // executor stopped, for good: the time-out's item, the handle and the job's item hold each
    // other).
    void JobEnded() noexcept {
        TRef<ISleepWaker> pWaker;
        {
            CAutoLock lock(m_csTimeout);
            m_bEnded = true;
            pWaker = std::move(m_pTimeout);
        }
        if (pWaker) (void)pWaker->Wake();
    }

private:
    std::atomic<int32_t> m_nState{EPending};
    TRef<IDelegate> m_pJob;         // m_csTimeout
    TRef<IDelegate> m_pCancelled;  // touched only by the one who claimed ECancelled, or started
    CCriticalSection m_csTimeout;
    bool m_bEnded = false;          // m_csTimeout
    TRef<ISleepWaker> m_pTimeout;   // m_csTimeout
};

}  // namespace

void AsyncRunWithTimeout(ICancelable** ppOut, TRef<IDelegate> pJob, int32_t nTimeoutMs, int32_t nDelayMs,
                         TRef<IDelegate> pCancelled) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pJob) return;
    TRef<IAsynchronizer> pExecutor;
    if (!CreateInstanceById(pExecutor)) return;

    TRef<CAsyncRunState> pState(new (std::nothrow) CAsyncRunState(pJob, std::move(pCancelled)));
    if (!pState) return;
    IDelegateName* pJobName = QueryAs<IDelegateName>(pJob.Get());
    const char* szName = pJobName ? pJobName->GetName() : nullptr;

    // The job submitted in place of pJob: it runs pJob only when the handle was not completed first.
    TRef<CPlainDelegate> pRun = MakeDelegate<void()>(szName, nullptr, [pState]() {
        if (!pState->Claim(CAsyncRunState::EStarted)) return;
        // Never to be told of a cancel now: what the cancellation delegate holds goes at once.
        (void)pState->TakeCancelled();
        if (TRef<IDelegate> pRunning = pState->TakeJob()) (void)pRunning->Invoke();
        pState->JobEnded();
    });
    // The handle's completion: reports the cancel to the caller when the job has not started.
    TRef<CPlainDelegate> pOnCancel = MakeDelegate<void()>("AsyncRunWithTimeout", nullptr, [pState]() {
        if (!pState->Claim(CAsyncRunState::ECancelled)) return;
        // The job will never run: it, and the time-out, let go of what they hold now.
        (void)pState->TakeJob();
        pState->JobEnded();
        TRef<IDelegate> pNotify = pState->TakeCancelled();
        if (!pNotify) return;
        if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pNotify.Get())) pBase->m_nValue = XRES_CANCELLED;
        (void)pNotify->Invoke();
    });
    if (!pRun || !pOnCancel) return;
    TRef<CAsyncOperation> pHandle = CAsyncOperation::MakeWithCompletion(pOnCancel);
    if (!pHandle) return;

    TRef<ISleepWaker> pWaker;
    pExecutor->Asynchronize(pWaker.Receive(), TRef<IDelegate>(pRun->AsDelegate()), nDelayMs, 3);
    // Waking the handle makes a delayed job due at once.
    if (pWaker) (void)pHandle->SetSleepWaker(pWaker.Get());
    if (nTimeoutMs > 0) {
        TRef<ISleepWaker> pTimeoutWaker;
        pExecutor->SetTimeout(pTimeoutWaker.Receive(), TRef<ICancelable>(pHandle->AsAsyncOperation()), nTimeoutMs);
        pState->SetTimeoutWaker(std::move(pTimeoutWaker));
    }
    *ppOut = TRef<ICancelable>(pHandle->AsAsyncOperation()).Detach();
}

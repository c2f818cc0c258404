// UdpHandshake.cpp: the executor task that steps a reliable-UDP handshake.
#include "net/UdpHandshake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISleepWakerHolder.h"
#include "net/ISocketStreamStatic.h"
#include "net/InetSocketBase.h"

namespace {

// The step task's priority: that of the executor's other socket work.
constexpr int32_t kHandshakePriority = 3;

// What the task shares with its steps. Only the task's steps touch it (the pool never runs two
// steps of one job at once), except bEnded, which the submitting thread reads.
struct SHandshakeRun {
    TRef<IObject> pOwner;
    IUdpHandshake* pHandshake = nullptr;  // part of pOwner
    TRef<IInetSocket> pWatched[2];
    TRef<IDelegate> pCompletion;
    std::atomic<bool> bEnded{false};
};

void SetWakers(TRef<IInetSocket> (&watched)[2], ISleepWaker* pWaker) noexcept {
    for (TRef<IInetSocket>& pSocket : watched) {
        ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket.Get());
        if (pHolder) (void)pHolder->SetSleepWaker(pWaker);
    }
}

Time100ns Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

// The handle of an asynchronous connect: cancelling it keeps a name resolution that has not
// started from running, and ends a handshake under way (which would otherwise keep its caller's
// stop waiting until the time-out).
class CUdpConnectHandle final : public TLockableObject<ICancelable> {
public:
    CUdpConnectHandle(TRef<IObject> pOwner, IUdpConnector* pConnector) noexcept
        : m_pOwner(std::move(pOwner)), m_pConnector(pConnector) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Cancelable || nId == IID_Object ? Iface<ICancelable>() : nullptr;
    }
    // The resolution's job handle, given once it exists.
    void SetJob(TRef<ICancelable> pJob) noexcept {
        CAutoLock lock(ObjectLock());
        m_pJob = std::move(pJob);
    }
    int32_t Cancel() override {
        m_pConnector->CancelConnect();
        TRef<ICancelable> pJob;
        {
            CAutoLock lock(ObjectLock());
            pJob = m_pJob;
        }
        return pJob ? pJob->Cancel() : XRES_OK;
    }

private:
    TRef<ICancelable> m_pJob;
    const TRef<IObject> m_pOwner;  // keeps m_pConnector alive
    IUdpConnector* const m_pConnector;
};

}  // namespace

int32_t RunUdpConnect(IObject* pOwner, IUdpConnector* pConnector, ICancelable** ppHandle, IDelegate* pCompletion,
                      const char16_t* pHost, int32_t nPort, int32_t nTimeoutMs) noexcept {
    // The handle is made first, so that a connect that has started (and will complete) always
    // has one.
    if (ppHandle) *ppHandle = nullptr;
    if (!pOwner || !pConnector) return XRES_FAIL;
    TRef<CUdpConnectHandle> pHandle(new (std::nothrow) CUdpConnectHandle(TRef<IObject>(pOwner), pConnector));
    if (!pHandle) return XRES_FAIL;
    char szHost[1024];
    NarrowFromWide(pHost, szHost, sizeof(szHost));
    uint32_t nAddress = 0;
    if (pHost && KnownHostAddress(szHost, &nAddress)) {
        const int32_t nStart = nAddress == 0 ? XRES_FAIL : pConnector->StartHandshake(nAddress, nPort, pCompletion);
        if (nStart < 0) CompleteUdpConnect(pCompletion, nStart);
    } else {
        TRef<IDelegate> pTarget(pCompletion);
        const bool bNullHost = pHost == nullptr;
        // A job that never ran reports why: its time ran out, or its handle was cancelled.
        const Time100ns tStart = Now();
        auto pCancelled = MakeDelegate<int32_t(int32_t)>(
            "CUdpHandshake::Resolve", nullptr, [pTarget, tStart, nTimeoutMs](int32_t) -> int32_t {
                const bool bTimedOut = nTimeoutMs > 0 && Now() - tStart >= Time100ns(nTimeoutMs) * 10000 - 10000;
                CompleteUdpConnect(pTarget.Get(), bTimedOut ? XRES_TIMEOUT : XRES_CANCELLED);
                return XRES_OK;
            });
        if (!pCancelled) return XRES_FAIL;
        // The name is resolved on the resolver's threads; the handshake starts once it is known.
        TRef<ICancelable> pJob;
        AsyncResolveThen(
            pJob.Receive(), "CUdpHandshake::Resolve", pOwner, bNullHost ? nullptr : szHost,
            bNullHost ? nullptr : DefaultHostResolver(), nTimeoutMs,
            [pConnector, pTarget, bNullHost, nPort](uint32_t nResolved) {
                int32_t nResult = XRES_INVALIDARG;
                if (!bNullHost) nResult = nResolved == 0 ? XRES_FAIL : pConnector->StartHandshake(nResolved, nPort, pTarget.Get());
                if (nResult < 0) CompleteUdpConnect(pTarget.Get(), nResult);
            },
            TRef<IDelegate>(pCancelled.Get()));
        if (!pJob) return XRES_FAIL;
        pHandle->SetJob(pJob);
    }
    if (ppHandle) *ppHandle = static_cast<ICancelable*>(pHandle.Detach());
    return XRES_OK;
}

void CompleteUdpConnect(IDelegate* pCompletion, int32_t nResult) noexcept {
    if (!pCompletion) return;
    if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pCompletion)) pBase->m_nValue = nResult;
    (void)pCompletion->Invoke();
}

int32_t RunUdpHandshake(IObject* pOwner, IUdpHandshake* pHandshake, IInetSocket* const* ppWatched, int32_t nWatched,
                        IDelegate* pCompletion, ISleepWaker** ppWaker) noexcept {
    if (ppWaker) *ppWaker = nullptr;
    if (!pOwner || !pHandshake || nWatched < 0 || nWatched > 2) return XRES_FAIL;
    TRef<IAsynchronizer> pExecutor;
    if (!CreateInstanceById(pExecutor)) return XRES_FAIL;
    std::shared_ptr<SHandshakeRun> pRun;
    try {
        pRun = std::make_shared<SHandshakeRun>();
    } catch (...) {
        return XRES_FAIL;
    }
    pRun->pOwner = TRef<IObject>(pOwner);
    pRun->pHandshake = pHandshake;
    // The task's own references, and this thread's for setting the wakers below.
    TRef<IInetSocket> watched[2];
    for (int32_t i = 0; i < nWatched; ++i) {
        pRun->pWatched[i] = TRef<IInetSocket>(ppWatched[i]);
        watched[i] = TRef<IInetSocket>(ppWatched[i]);
    }
    pRun->pCompletion = TRef<IDelegate>(pCompletion);
    auto pStep = MakeDelegate<int32_t()>("CUdpHandshake::Step", nullptr, [pRun]() -> int32_t {
        if (pRun->bEnded.load(std::memory_order_acquire)) return ESimpleThreadWait_Stop;
        int32_t nWaitMs = 0;
        const int32_t nOutcome = pRun->pHandshake->StepHandshake(&nWaitMs);
        if (nOutcome == XRES_WOULDBLOCK) return nWaitMs > 0 ? nWaitMs : 1;
        // Over: the sockets stop waking this task (which also ends the references they held to
        // it), the socket starts its connected work or closes, and the caller hears of it.
        pRun->bEnded.store(true, std::memory_order_release);
        SetWakers(pRun->pWatched, nullptr);
        const int32_t nResult = pRun->pHandshake->EndHandshake(nOutcome);
        TRef<IDelegate> pCompletion = std::move(pRun->pCompletion);
        CompleteUdpConnect(pCompletion.Get(), nResult);
        pCompletion.Reset();
        for (TRef<IInetSocket>& pSocket : pRun->pWatched) pSocket.Reset();
        pRun->pOwner.Reset();
        return ESimpleThreadWait_Stop;
    });
    if (!pStep) return XRES_FAIL;
    TRef<IAsyncOperation> pHandle;
    pExecutor->AsynchronizeWithHandle(pHandle.Receive(), "CUdpHandshake::Step", TRef<IDelegate>(pStep->AsDelegate()), 0,
                                      kHandshakePriority);
    if (!pHandle) return XRES_FAIL;
    TRef<ISleepWaker> pWaker = QueryRef<ISleepWaker>(pHandle.Get());
    // A datagram that came before the wakers were set is read by the look that follows: the
    // task's first one, or the one this wake asks for.
    if (pWaker && !pRun->bEnded.load(std::memory_order_acquire)) {
        SetWakers(watched, pWaker.Get());
        // The task may have ended meanwhile and taken the wakers off before they were set.
        if (pRun->bEnded.load(std::memory_order_acquire)) SetWakers(watched, nullptr);
        (void)pWaker->Wake();
    }
    if (ppWaker) *ppWaker = pWaker.Detach();
    return XRES_OK;
}

int32_t RunUdpHandshakeHere(IUdpHandshake* pHandshake, int32_t nLookMs) noexcept {
    for (;;) {
        int32_t nWaitMs = 0;
        const int32_t nOutcome = pHandshake->StepHandshake(&nWaitMs);
        if (nOutcome != XRES_WOULDBLOCK) return pHandshake->EndHandshake(nOutcome);
        const int32_t nSleepMs = std::min(nWaitMs, nLookMs);
        if (g_pServices) {
            g_pServices->Sleep(nSleepMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(nSleepMs));
        }
    }
}

// InetSocketBase.cpp: resolution, connection by host name and the sleep-waker link of every socket.
#include "net/InetSocketBase.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/IOrlimServices.h"
#include "net/ISocketStreamStatic.h"


void NarrowFromWide(const char16_t* pText, char* pOut, int32_t nCapacity) noexcept {
    if (!pOut || nCapacity <= 0) return;
    int32_t n = 0;
    for (const char16_t* p = pText; p && *p; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        char buf[4];
        int32_t k;
        if (c < 0x80) {
            buf[0] = char(c);
            k = 1;
        } else if (c < 0x800) {
            buf[0] = char(0xC0 | (c >> 6));
            buf[1] = char(0x80 | (c & 0x3F));
            k = 2;
        } else if (c < 0x10000) {
            buf[0] = char(0xE0 | (c >> 12));
            buf[1] = char(0x80 | ((c >> 6) & 0x3F));
            buf[2] = char(0x80 | (c & 0x3F));
            k = 3;
        } else {
            buf[0] = char(0xF0 | (c >> 18));
            buf[1] = char(0x80 | ((c >> 12) & 0x3F));
            buf[2] = char(0x80 | ((c >> 6) & 0x3F));
            buf[3] = char(0x80 | (c & 0x3F));
            k = 4;
        }
        if (n + k >= nCapacity) break;
        for (int32_t i = 0; i < k; ++i) pOut[n++] = buf[i];
    }
    pOut[n] = 0;
}

CInetSocketBase::CInetSocketBase() noexcept {
    (void)CreateInstanceById(m_pAdapter);
    (void)CreateInstanceById(m_pManager);
}

CInetSocketBase::~CInetSocketBase() {
    {
        CAutoLock lock(m_csResolver);
        m_pPendingResolve.reset();
    }
    m_pManager.Reset();
    m_pAdapter.Reset();
}

IObject* CInetSocketBase::QueryBaseInterface(InterfaceId nId) noexcept {
    switch (nId) {
        case IID_Object:
        case IID_InetSocket:
        case IID_InetConnection:
        case IID_InetConnection2:
        case IID_InetSocketBase:
            return Iface<IInetSocket>();
        case IID_SocketAcceptor:
            return Iface<ISocketAcceptor>();
        case IID_SleepWakerHolder:
            return Iface<ISleepWakerHolder>();
        case IID_Cancelable:
            return Iface<ICancelable>();
        case IID_ConnectionLimits:
            return Iface<IConnectionLimits>();
        default:
            return nullptr;
    }
}

int32_t CInetSocketBase::SetConnectionLimits(const SDeadHostsLimits* pLimits) {
    CAutoLock lock(m_csLimits);
    m_bOwnLimits = pLimits != nullptr;
    m_Limits = pLimits ? *pLimits : SDeadHostsLimits{};
    return XRES_OK;
}

int32_t CInetSocketBase::AdmitPeer(IOrlimDeadHostsCache* pCache, const char16_t* pPeer) noexcept {
    if (!pCache) return XRES_OK;
    bool bOwn;
    SDeadHostsLimits limits;
    {
        CAutoLock lock(m_csLimits);
        bOwn = m_bOwnLimits;
        limits = m_Limits;
    }
    return pCache->OnConnectLimited(pPeer, bOwn ? &limits : nullptr);
}

bool CInetSocketBase::IsPeerAllowed(IOrlimDeadHostsCache* pCache, const char16_t* pPeer) noexcept {
    if (!pCache) return true;
    {
        CAutoLock lock(m_csLimits);
        if (m_bOwnLimits && !m_Limits.AnyOn()) return true;
    }
    return pCache->IsAllowed(pPeer, true);
}

void CInetSocketBase::CancelPendingResolve() noexcept {
    std::shared_ptr<CHostLookup> pPending;
    {
        CAutoLock lock(m_csResolver);
        pPending = std::move(m_pPendingResolve);
    }
    if (pPending) pPending->Cancel();
}

int32_t CInetSocketBase::Cancel() {
    CancelPendingResolve();
    return XRES_OK;
}

uint32_t CInetSocketBase::GetIPByHost(const char* szHost) {
    if (!szHost) return 0;
    CancelPendingResolve();
    return ResolveHostWithin(szHost, kResolveTimeoutMs);
}

uint32_t CInetSocketBase::ResolveHostWithin(const char* szHost, int32_t nTimeoutMs) noexcept {
    if (!szHost) return 0;
    uint32_t nAddress = 0;
    if (KnownHostAddress(szHost, &nAddress)) return nAddress;
    const HostResolveFn pfnResolve = ResolveHostInt();
    if (!pfnResolve) return 0;
    // On the resolver's threads, never on one of the executor's, which the caller may hold: the
    // wait ends by its own deadline, or when the socket is cancelled.
    std::shared_ptr<CHostLookup> pLookup;
    try {
        pLookup = std::make_shared<CHostLookup>();
    } catch (...) {
        return 0;
    }
    if (!pLookup->Start(szHost, pfnResolve)) return 0;
    {
        CAutoLock lock(m_csResolver);
        m_pPendingResolve = pLookup;
    }
    nAddress = pLookup->Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 1)));
    {
        CAutoLock lock(m_csResolver);
        if (m_pPendingResolve == pLookup) m_pPendingResolve.reset();
    }
    StoreResolvedHost(szHost, nAddress);
    return nAddress;
}

bool KnownHostAddress(const char* szHost, uint32_t* pnAddress) noexcept {
    uint32_t nAddress = 0;
    if (!szHost) return false;
    if (!ParseIPv4Text(szHost, &nAddress)) {
        // Names resolved in the last two minutes come from the connection factory's host cache.
        TRef<ISocketStreamStatic> pHostCache;
        if (CreateInstanceById(pHostCache)) nAddress = pHostCache->LookupHostCache(szHost);
        if (nAddress == 0) return false;
    }
    if (pnAddress) *pnAddress = nAddress;
    return true;
}

void StoreResolvedHost(const char* szHost, uint32_t nAddress) noexcept {
    if (!szHost || nAddress == 0) return;
    TRef<ISocketStreamStatic> pHostCache;
    if (CreateInstanceById(pHostCache)) (void)pHostCache->StoreHostCache(szHost, nAddress);
}

int32_t CInetSocketBase::ConnectHost(const char16_t* pHost, int32_t nPort) {
    if (!pHost) return XRES_INVALIDARG;
    char szHost[1024];
    NarrowFromWide(pHost, szHost, sizeof(szHost));
    // Through the interface, so that a class may redirect the resolution.
    const uint32_t nAddress = static_cast<IInetSocket*>(this)->GetIPByHost(szHost);
    if (nAddress == 0 || nAddress == 0xFFFFFFFFu) return XRES_FAIL;
    return Connect(nAddress, nPort, ESockType_Stream, 0);
}

int32_t CInetSocketBase::AsyncConnect(ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost,
                                      int32_t nPort, int32_t nTimeoutMs) {
    return RunAsyncConnect(static_cast<IInetSocket*>(this), ppHandle, pCompletion, pHost, nPort, nTimeoutMs);
}

namespace {

// What a resolve-then-run job shares with its lookup's end and its cancellation: the handle to
// wake when the lookup ends, and the lookup itself until the job has run or been cancelled.
struct SResolveThen {
    std::mutex lock;
    TRef<ICancelable> pHandle;
    std::shared_ptr<CHostLookup> pLookup;

    // The lookup has ended: the job is due now.
    void Wake() noexcept {
        TRef<ICancelable> pDue;
        {
            std::lock_guard<std::mutex> guard(lock);
            pDue = pHandle;
        }
        if (CAsyncOperation* pOperation = CAsyncOperation::FromCancelable(pDue.Get())) (void)pOperation->Wake();
    }
    // The process stops (the resolver has closed): the job is cancelled here and now, its caller
    // told so, rather than made due on an executor that may run nothing more; its cancellation
    // lets go of what the job and the handle hold of each other and of the caller.
    void CancelAtStop() noexcept {
        TRef<ICancelable> pDue;
        {
            std::lock_guard<std::mutex> guard(lock);
            pDue = pHandle;
        }
        if (pDue) (void)pDue->Cancel();
    }
    // The lookup has ended, or could not start: the job is due now, or cancelled at the stop.
    void Ended() noexcept {
        if (CHostResolver::Instance().IsClosed()) {
            CancelAtStop();
        } else {
            Wake();
        }
    }
    // The job runs or is cancelled: the address found (0 when none yet), and the lookup let go;
    // *pnFailure (may be null) gets why there is no address (CHostLookup::Failure).
    uint32_t Finish(int32_t* pnFailure = nullptr) noexcept {
        std::shared_ptr<CHostLookup> pDone;
        {
            std::lock_guard<std::mutex> guard(lock);
            pDone = std::move(pLookup);
            pHandle.Reset();
        }
        const uint32_t nAddress = pDone ? pDone->Result() : 0;
        if (pnFailure) *pnFailure = nAddress != 0 ? XRES_OK : pDone ? pDone->Failure() : XRES_NAMEFAILED;
        return nAddress;
    }
};

}  // namespace

std::u16string DottedIPv4Text(uint32_t nAddress) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&nAddress);
    const std::string text =
        std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
    return std::u16string(text.begin(), text.end());
}

void AsyncResolveThen(ICancelable** ppOut, const char* szJobName, IObject* pJobTarget, const char* szHost,
                      HostResolveFn pfnResolve, int32_t nTimeoutMs, std::function<void(uint32_t)> then,
                      TRef<IDelegate> pCancelled) noexcept {
    if (!then) {
        if (ppOut) *ppOut = nullptr;
        return;
    }
    std::function<void(uint32_t, int32_t)> thenWithFailure;
    try {
        thenWithFailure = [then](uint32_t nAddress, int32_t) { then(nAddress); };
    } catch (...) {
        if (ppOut) *ppOut = nullptr;
        return;
    }
    AsyncResolveThen(ppOut, szJobName, pJobTarget, szHost, pfnResolve, nTimeoutMs, std::move(thenWithFailure),
                     std::move(pCancelled));
}

void AsyncResolveThen(ICancelable** ppOut, const char* szJobName, IObject* pJobTarget, const char* szHost,
                      HostResolveFn pfnResolve, int32_t nTimeoutMs, std::function<void(uint32_t, int32_t)> then,
                      TRef<IDelegate> pCancelled) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!then) return;
    uint32_t nKnown = 0;
    const bool bKnown = KnownHostAddress(szHost, &nKnown);
    std::shared_ptr<SResolveThen> pState;
    std::string sHost;
    try {
        pState = std::make_shared<SResolveThen>();
        if (!bKnown && szHost && pfnResolve) {
            pState->pLookup = std::make_shared<CHostLookup>();
            sHost = szHost;
        }
    } catch (...) {
        return;
    }
    auto pJob = MakeDelegate<int32_t()>(szJobName, pJobTarget, [pState, then, bKnown, nKnown, sHost]() -> int32_t {
        int32_t nFailure = XRES_OK;
        const uint32_t nAddress = bKnown ? nKnown : pState->Finish(&nFailure);
        if (!bKnown) StoreResolvedHost(sHost.c_str(), nAddress);
        then(nAddress, nFailure);
        return XRES_OK;
    });
    auto pOnCancel = MakeDelegate<int32_t(int32_t)>(szJobName, nullptr, [pState, pCancelled](int32_t) -> int32_t {
        (void)pState->Finish();
        if (!pCancelled) return XRES_OK;
        if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pCancelled.Get())) pBase->m_nValue = XRES_CANCELLED;
        (void)pCancelled->Invoke();
        return XRES_OK;
    });
    if (!pJob || !pOnCancel) return;
    // An unknown name's job waits (holding no thread) until its lookup ends and wakes it; past the
    // time-out the handle cancels it first, and without one it runs after the resolution's bound
    // and finds no address.
    const bool bLookup = bool(pState->pLookup);
    const int32_t nDelayMs = !bLookup ? 0 : nTimeoutMs > 0 ? nTimeoutMs + 1000 : kResolveTimeoutMs;
    TRef<ICancelable> pHandle;
    AsyncRunWithTimeout(pHandle.Receive(), TRef<IDelegate>(pJob.Get()), nTimeoutMs, nDelayMs,
                        TRef<IDelegate>(pOnCancel.Get()));
    if (!pHandle) return;
    if (bLookup) {
        std::shared_ptr<CHostLookup> pLookup;
        {
            std::lock_guard<std::mutex> guard(pState->lock);
            pState->pHandle = pHandle;
            pLookup = pState->pLookup;
        }
        // A lookup refused for lack of room ends at once: the job runs now and finds no address.
        std::weak_ptr<SResolveThen> pWeak = pState;
        if (!pLookup || !pLookup->Start(szHost, pfnResolve, [pWeak] {
                if (std::shared_ptr<SResolveThen> p = pWeak.lock()) p->Ended();
            })) {
            pState->Ended();
        }
    }
    *ppOut = pHandle.Detach();
}

int32_t RunAsyncConnect(IInetSocket* pSocket, ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost,
                        int32_t nPort, int32_t nTimeoutMs) {
    if (ppHandle) *ppHandle = nullptr;
    if (!pSocket) return XRES_FAIL;
    std::u16string sHost = pHost ? std::u16string(pHost) : std::u16string();
    const bool bNullHost = pHost == nullptr;
    TRef<IDelegate> pTarget(pCompletion);
    // Writes the result into the completion's value and invokes it once.
    auto complete = [pTarget](int32_t nResult) {
        if (!pTarget) return;
        if (CDelegateBase* p = CDelegateBase::FromDelegate(pTarget.Get())) p->m_nValue = nResult;
        (void)pTarget->Invoke();
    };
    // A name is resolved first, on the resolver's threads: the connect job then takes an executor
    // thread only to connect to the address found.
    CInetSocketBase* pBase = dynamic_cast<CInetSocketBase*>(pSocket);
    const HostResolveFn pfnResolve = pBase ? pBase->ResolveHostInt() : nullptr;
    char szHost[1024];
    NarrowFromWide(pHost, szHost, sizeof(szHost));
    const bool bResolve = !bNullHost && pfnResolve && !KnownHostAddress(szHost, nullptr);
    // A job that never ran reports why: its time ran out, or its handle was cancelled. A result of
    // 0 here would read as a connected socket. With a name to look up, the job runs once the lookup
    // has ended: a time that runs out before is the name server's, not the target's.
    const Time100ns tStart = g_pServices ? g_pServices->GetTime() : 0;
    auto pCancelled = MakeDelegate<int32_t(int32_t)>(
        "CInetSocketBase::AsyncConnect", nullptr, [complete, tStart, nTimeoutMs, bResolve](int32_t) -> int32_t {
            const Time100ns tNow = g_pServices ? g_pServices->GetTime() : 0;
            const bool bTimedOut = nTimeoutMs > 0 && tNow - tStart >= Time100ns(nTimeoutMs) * 10000 - 10000;
            complete(!bTimedOut ? XRES_CANCELLED : bResolve ? XRES_NAMETIMEOUT : XRES_TIMEOUT);
            return XRES_OK;
        });
    if (!pCancelled) return XRES_FAIL;
    TRef<ICancelable> pHandle;
    if (bResolve) {
        AsyncResolveThen(
            pHandle.Receive(), "CInetSocketBase::AsyncConnect", pSocket, szHost, pfnResolve, nTimeoutMs,
            std::function<void(uint32_t, int32_t)>([pSocket, nPort, complete](uint32_t nAddress, int32_t nFailure) {
                int32_t nResult = nFailure < 0 ? nFailure : XRES_FAIL;
                if (nAddress != 0 && nAddress != 0xFFFFFFFFu) {
                    try {
                        nResult = pSocket->ConnectHost(DottedIPv4Text(nAddress).c_str(), nPort);
                    } catch (...) {
                        nResult = XRES_FAIL;
                    }
                }
                complete(nResult);
            }),
            TRef<IDelegate>(pCancelled.Get()));
    } else {
        // The delegate's target object keeps the socket alive until the job has run.
        auto pJob = MakeDelegate<int32_t()>("CInetSocketBase::AsyncConnect", pSocket,
                                            [pSocket, sHost, bNullHost, nPort, complete]() -> int32_t {
                                                const int32_t nResult =
                                                    pSocket->ConnectHost(bNullHost ? nullptr : sHost.c_str(), nPort);
                                                complete(nResult);
                                                return nResult;
                                            });
        if (!pJob) return XRES_FAIL;
        AsyncRunWithTimeout(pHandle.Receive(), TRef<IDelegate>(pJob.Get()), nTimeoutMs, 0,
                            TRef<IDelegate>(pCancelled.Get()));
    }
    if (!pHandle) return XRES_FAIL;
    if (ppHandle) *ppHandle = pHandle.Detach();
    return XRES_OK;
}

int32_t CInetSocketBase::SetSleepWaker(ISleepWaker* pWaker) {
    CAutoLock lock(ObjectLock());
    if (!m_pManager || !m_pAdapter || !SupportsSleepWaker()) return XRES_NOTAPPLICABLE;
    (void)m_pAdapter->SetSleepWaker(pWaker);
    if (m_nSleepWakerHandle != 0) m_pManager->EnableWake(m_nSleepWakerHandle, pWaker != nullptr);
    return XRES_OK;
}

void CInetSocketBase::GetSleepWaker(ISleepWaker** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pAdapter) m_pAdapter->GetSleepWaker(ppOut);
}

void CInetSocketBase::RegisterSleepWaker(int64_t nHandle, ISocketWaiterFactory* pFactory) noexcept {
    CAutoLock lock(ObjectLock());
    if (!m_pManager || nHandle == m_nSleepWakerHandle) return;
    if (m_nSleepWakerHandle != 0) {
        m_pManager->RemoveSocket(m_nSleepWakerHandle);
        m_nSleepWakerHandle = 0;
    }
    if (nHandle == 0 || !m_pAdapter) return;
    TRef<ISleepWaker> pHeld;
    m_pAdapter->GetSleepWaker(pHeld.Receive());
    m_pManager->AddSocket(nHandle, QueryAs<ISleepWaker>(m_pAdapter.Get()), pFactory, bool(pHeld));
    m_nSleepWakerHandle = nHandle;
}

void CInetSocketBase::UnregisterSleepWaker() noexcept {
    CAutoLock lock(ObjectLock());
    if (m_pManager && m_nSleepWakerHandle != 0) m_pManager->RemoveSocket(m_nSleepWakerHandle);
    m_nSleepWakerHandle = 0;
}

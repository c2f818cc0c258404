// InetSocketBase.cpp: resolution, connection by host name and the sleep-waker link of every socket.
#include "net/InetSocketBase.h"

#include <memory>

#include "kernel/AsyncOperation.h"
#include "kernel/WaitEvent.h"
#include "kernel/Delegate.h"
#include "kernel/IOrlimServices.h"
#include "net/ISocketStreamStatic.h"

namespace {

// How long a resolution may take before its waiter gets 0.
constexpr int32_t kResolveTimeoutMs = 15000;

// What a resolver job hands back to the thread that waits for it. Shared by the job, its cancel
// path and the waiter, so whichever ends last frees it.
struct SResolveResult {
    uint32_t nAddress = 0;
    CWaitEvent Done;
};

}  // namespace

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
    TRef<ICancelable> pPending;
    {
        CAutoLock lock(m_csResolver);
        pPending = std::move(m_pPendingResolve);
    }
    pPending.Reset();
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
    TRef<ICancelable> pPending;
    {
        CAutoLock lock(m_csResolver);
        pPending = std::move(m_pPendingResolve);
    }
    if (pPending) (void)pPending->Cancel();
}

int32_t CInetSocketBase::Cancel() {
    CancelPendingResolve();
    return XRES_OK;
}

uint32_t CInetSocketBase::GetIPByHost(const char* szHost) {
    if (!szHost) return 0;
    CancelPendingResolve();
    uint32_t nAddress = 0;
    if (ParseIPv4Text(szHost, &nAddress)) return nAddress;
    // Names resolved in the last two minutes come from the connection factory's host cache.
    TRef<ISocketStreamStatic> pHostCache;
    if (CreateInstanceById(pHostCache)) {
        nAddress = pHostCache->LookupHostCache(szHost);
        if (nAddress != 0) return nAddress;
    }

    // The host text is copied: the job may outlive the caller's buffer when the caller gives up.
    auto pResult = std::make_shared<SResolveResult>();
    std::string sHost(szHost);
    auto pJob = MakeDelegate<int32_t()>("CInetSocket::AsyncIPByHost", Iface<IInetSocket>(),
                                        [this, pResult, sHost]() -> int32_t {
                                            pResult->nAddress = ResolveHostInt(sHost.c_str());
                                            (void)pResult->Done.Set();
                                            return XRES_OK;
                                        });
    // Cancelled or timed out before it ran: the waiter wakes with 0.
    auto pCancelled = MakeDelegate<int32_t(int32_t)>("CInetSocket::AsyncIPByHost", nullptr,
                                                     [pResult](int32_t) -> int32_t {
                                                         (void)pResult->Done.Set();
                                                         return XRES_OK;
                                                     });
    if (!pJob || !pCancelled) return 0;
    TRef<ICancelable> pHandle;
    AsyncRunWithTimeout(pHandle.Receive(), TRef<IDelegate>(pJob.Get()), kResolveTimeoutMs, 0,
                        TRef<IDelegate>(pCancelled.Get()));
    if (!pHandle) {
        // No executor (before the kernel's start-up, or after its shutdown): resolve here.
        nAddress = ResolveHostInt(szHost);
        if (nAddress != 0 && pHostCache) (void)pHostCache->StoreHostCache(szHost, nAddress);
        return nAddress;
    }
    {
        CAutoLock lock(m_csResolver);
        m_pPendingResolve = pHandle;
    }
    (void)pResult->Done.WaitNamedDirect("CInetSocketBase::GetIPByHost");
    {
        CAutoLock lock(m_csResolver);
        if (m_pPendingResolve == pHandle) m_pPendingResolve.Reset();
    }
    if (pResult->nAddress != 0 && pHostCache) (void)pHostCache->StoreHostCache(szHost, pResult->nAddress);
    return pResult->nAddress;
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
    // The delegate's target object keeps the socket alive until the job has run.
    auto pJob = MakeDelegate<int32_t()>("CInetSocketBase::AsyncConnect", pSocket,
                                        [pSocket, sHost, bNullHost, nPort, complete]() -> int32_t {
                                            const int32_t nResult =
                                                pSocket->ConnectHost(bNullHost ? nullptr : sHost.c_str(), nPort);
                                            complete(nResult);
                                            return nResult;
                                        });
    // A job that never ran reports why: its time ran out, or its handle was cancelled. A result of
    // 0 here would read as a connected socket.
    const Time100ns tStart = g_pServices ? g_pServices->GetTime() : 0;
    auto pCancelled = MakeDelegate<int32_t(int32_t)>(
        "CInetSocketBase::AsyncConnect", nullptr, [complete, tStart, nTimeoutMs](int32_t) -> int32_t {
            const Time100ns tNow = g_pServices ? g_pServices->GetTime() : 0;
            const bool bTimedOut = nTimeoutMs > 0 && tNow - tStart >= Time100ns(nTimeoutMs) * 10000 - 10000;
            complete(bTimedOut ? XRES_TIMEOUT : XRES_CANCELLED);
            return XRES_OK;
        });
    if (!pJob || !pCancelled) return XRES_FAIL;
    TRef<ICancelable> pHandle;
    AsyncRunWithTimeout(pHandle.Receive(), TRef<IDelegate>(pJob.Get()), nTimeoutMs, 0, TRef<IDelegate>(pCancelled.Get()));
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

// OrlimVPNClient.cpp: the tunnel client's thread step, its two completions and Accept.
#include "forwarding/OrlimVPNClient.h"

#include <algorithm>

#include "core/IInetURL.h"
#include "core/IWideString.h"
#include "forwarding/NatServerURLCompletion.h"
#include "kernel/Delegate.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/KernelLog.h"
#include "kernel/StringRef.h"
#include "net/IInetSocket.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISocketStreamStatic.h"

namespace {

constexpr const char* kDelegateName = "COrlimVPNClient::CallSimpleThread";

// {45F5C66A-0559-4A18-89F3-5224EC6EF982} in the in-memory GUID layout.
constexpr uint8_t kNatClientHelloGuid[16] = {0x6A, 0xC6, 0xF5, 0x45, 0x59, 0x05, 0x18, 0x4A,
                                             0x89, 0xF3, 0x52, 0x24, 0xEC, 0x6E, 0xF9, 0x82};

// A tunnel's idle time (100 ns), or TIME_UNSET when the socket cannot tell.
Time100ns IdleTime(IInetSocket* pSocket) {
    if (IOrlimRUDPSocket2* p2 = QueryAs<IOrlimRUDPSocket2>(pSocket)) return p2->GetIdleTime();
    if (IOrlimRUDPSocket* p1 = QueryAs<IOrlimRUDPSocket>(pSocket)) return p1->GetIdleTime();
    return TIME_UNSET;
}

void CloseSocket(IInetSocket* pSocket) {
    if (pSocket) (void)pSocket->Close();
}

}  // namespace

std::string BuildNatClientHello(const std::u16string& deviceUid, const std::optional<std::u16string>& sessionId,
                                bool bPrimary) {
    std::string hello(reinterpret_cast<const char*>(kNatClientHelloGuid), sizeof(kNatClientHelloGuid));
    hello += nat::Utf8(deviceUid);
    hello.push_back('\0');
    if (sessionId) hello += nat::Utf8(*sessionId);
    hello.push_back('\0');
    hello += bPrimary ? "portforward" : "portforward~";
    hello.push_back('\0');
    return hello;
}

COrlimVPNClient::STarget::~STarget() {
    for (TRef<IInetSocket>& p : waiting) CloseSocket(p.Get());
    for (TRef<IInetSocket>& p : ready) CloseSocket(p.Get());
}

COrlimVPNClient::COrlimVPNClient() noexcept {
    m_Callback.m_pOwner = this;
    try {
        m_pAnchor = std::make_shared<nat::TWeakAnchor<COrlimVPNClient>>(this, m_Lifetime.m_nRefs);
    } catch (...) {
        // Without memory for the anchor nothing is asked or connected (RequestNatServerLocked,
        // ConnectLocked).
    }
}

COrlimVPNClient::~COrlimVPNClient() {
    // From here on no completion reaches us; Stop cancels what is still on its way.
    if (m_pAnchor) m_pAnchor->Clear();
    (void)Stop();
    m_pBalancerClient.Reset();
}

IObject* COrlimVPNClient::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimVPNClient:
        case IID_SocketAcceptor:
        case IID_Object:
            return Iface<IOrlimVPNClient>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        case IID_ClassInfo:
            return Iface<IClassInfo>();
        default:
            return nullptr;
    }
}

int32_t COrlimVPNClient::SetBalancerClient(IOrlimVPNBalancerClient* pBalancerClient) {
    TRef<IOrlimVPNBalancerClient> pOld;
    {
        CAutoLock lock(ObjectLock());
        pOld = std::move(m_pBalancerClient);
        m_pBalancerClient = TRef<IOrlimVPNBalancerClient>(pBalancerClient);
    }
    return XRES_OK;
}

int32_t COrlimVPNClient::Start() {
    (void)Stop();
    TRef<ISimpleThreadOnThread> pThread;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pBalancerClient) return XRES_FAIL;
        if (!CreateInstanceById(m_pThread)) return XRES_FAIL;
        m_nState = EVPNClientState_Connecting;
        pThread = m_pThread;
    }
    // Started outside the lock: the first step takes it.
    if (pThread->Start(&m_Callback, "OrlimVPNClient") < 0) {
        (void)Stop();
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t COrlimVPNClient::Stop() {
    TRef<ISimpleThreadOnThread> pThread;
    std::vector<TTarget> oldTargets;
    TRef<CAsyncOperation> pPending;
    {
        CAutoLock lock(ObjectLock());
        pThread = std::move(m_pThread);
        m_nState = EVPNClientState_Stopped;
    }
    // The thread's last step may be waiting for the lock: it is stopped (and waited for) without it.
    pThread.Reset();
    {
        CAutoLock lock(ObjectLock());
        oldTargets.swap(m_Targets);
        pPending = std::move(m_pPendingRequest);
        m_nState = EVPNClientState_Stopped;
    }
    if (pPending) {
        (void)pPending->Cancel();
        pPending->ClearTargets();
    }
    // Tunnels are closed here, not when the last holder of their target lets it go: a connect
    // completion still queued may hold a target for a while.
    for (const TTarget& pTarget : oldTargets) {
        std::vector<TRef<CAsyncOperation>> connecting;
        std::vector<TRef<IInetSocket>> sockets;
        {
            CAutoLock lock(ObjectLock());
            connecting.swap(pTarget->connecting);
            sockets.swap(pTarget->waiting);
            for (TRef<IInetSocket>& p : pTarget->ready) sockets.push_back(std::move(p));
            pTarget->ready.clear();
        }
        for (const TRef<CAsyncOperation>& pConnect : connecting) {
            (void)pConnect->Cancel();
            pConnect->ClearTargets();
        }
        for (TRef<IInetSocket>& p : sockets) CloseSocket(p.Get());
    }
    oldTargets.clear();
    return XRES_OK;
}

int32_t COrlimVPNClient::GetState() {
    CAutoLock lock(ObjectLock());
    return m_nState;
}

void COrlimVPNClient::WakeLocked() noexcept {
    if (m_pThread) (void)m_pThread->Wake();
}

int32_t COrlimVPNClient::CThreadCallback::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    nat::TSelfRef<COrlimVPNClient> pSelf(m_pOwner, m_pOwner->m_Lifetime.m_nRefs);
    if (!pSelf) return ESimpleThreadWait_UntilWoken;
    return pSelf->Step();
}

int32_t COrlimVPNClient::Step() noexcept {
    std::vector<TTarget> dropped;  // destroyed after the lock is released (they close tunnels)
    std::vector<TRef<IInetSocket>> closed;
    int32_t nResult = 5000;
    {
    CAutoLock lock(ObjectLock());

    // Tunnels the NAT server (or the network) closed are dropped.
    for (const TTarget& pTarget : m_Targets) {
        for (size_t i = pTarget->waiting.size(); i-- > 0;) {
            if (pTarget->waiting[i]->IsConnected()) continue;
            closed.push_back(pTarget->waiting[i]);
            TakeOutOfWaiting(*pTarget, i);
        }
        for (size_t i = pTarget->ready.size(); i-- > 0;) {
            if (pTarget->ready[i]->IsConnected()) continue;
            closed.push_back(pTarget->ready[i]);
            pTarget->ready.erase(pTarget->ready.begin() + ptrdiff_t(i));
        }
    }

    // A NAT server is asked for while the newest target has no tunnel on the way.
    if (!m_pPendingRequest && m_pBalancerClient && m_tRequestRetry.IsElapsed(kRetry, false)) {
        m_tRequestRetry.m_tStart = TIME_UNSET;
        if (m_Targets.empty() || m_Targets.front()->IsEmpty()) {
            RequestNatServerLocked();
            nResult = ESimpleThreadWait_Again;
        }
    }

    // Targets live 60 s from their creation.
    for (size_t i = m_Targets.size(); i-- > 0;) {
        if (!m_Targets[i]->tExpiry.IsElapsed(kTargetLife, false)) continue;
        dropped.push_back(m_Targets[i]);
        m_Targets.erase(m_Targets.begin() + ptrdiff_t(i));
    }

    // One tunnel on the way per target; a failed one waits 5 s.
    for (size_t i = 0; i < m_Targets.size(); ++i) {
        const TTarget pTarget = m_Targets[i];
        if (!pTarget->IsEmpty() || !pTarget->tRetry.IsElapsed(kRetry, false)) continue;
        pTarget->tRetry.m_tStart = TIME_UNSET;
        ConnectLocked(pTarget, i == 0);
        nResult = ESimpleThreadWait_Again;
    }

    // Waiting tunnels on which the NAT server sent a user's first bytes become ready; tunnels idle
    // for more than 20 s are given up (the next step opens a fresh one).
    bool bHadWaiting = false;
    for (const TTarget& pTarget : m_Targets) {
        for (size_t i = 0; i < pTarget->waiting.size();) {
            bHadWaiting = true;
            IInetSocket* pSocket = pTarget->waiting[i].Get();
            int32_t nAvailable = 0;
            const int32_t nPoll = pSocket->PollRead(&nAvailable, true);
            if (nPoll >= 0 && nAvailable >= 1) {
                pTarget->ready.push_back(pTarget->waiting[i]);
                TakeOutOfWaiting(*pTarget, i);
                nResult = ESimpleThreadWait_Again;
                continue;
            }
            const Time100ns tIdle = IdleTime(pSocket);
            if (IsIdleTooLong(tIdle)) {
                closed.push_back(pTarget->waiting[i]);
                TakeOutOfWaiting(*pTarget, i);
                continue;
            }
            ++i;
        }
    }
    if (m_bNoSleepWaker && bHadWaiting && nResult != ESimpleThreadWait_Again) nResult = 50;
    }
    for (TRef<IInetSocket>& p : closed) CloseSocket(p.Get());
    return nResult;
}

void COrlimVPNClient::TakeOutOfWaiting(STarget& target, size_t nIndex) noexcept {
    TRef<IInetSocket> pSocket = target.waiting[nIndex];
    if (ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket.Get())) (void)pHolder->SetSleepWaker(nullptr);
    target.waiting.erase(target.waiting.begin() + ptrdiff_t(nIndex));
}

void COrlimVPNClient::RequestNatServerLocked() noexcept {
    AssertObjectLockHeld();
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    if (!pHandle || !m_pAnchor) return;
    TRef<INatServerURLCompletion> pCompletion = CNatServerURLCompletion::Make(
        kDelegateName, [pAnchor = m_pAnchor, pHandle](IWideString* pSessionId, IWideString* pDeviceUid, IWideString* pURL) {
            if (auto pSelf = pAnchor->Lock()) pSelf->OnRequestCompleted(pHandle, pSessionId, pDeviceUid, pURL);
        });
    if (!pCompletion) return;
    // Set before the call: the balancer client may answer within it.
    m_pPendingRequest = pHandle;
    TRef<IOrlimVPNBalancerClient> pBalancer = m_pBalancerClient;
    TRef<IAsyncOperation> pReturned;
    pBalancer->RequestNatServerURL(pReturned.Receive(), pCompletion.Get(), -1);
    if (pReturned && m_pPendingRequest == pHandle) {
        (void)pHandle->SetTargets(nullptr, CAsyncTarget(static_cast<ICancelable*>(pReturned.Get())), 0);
    }
}

void COrlimVPNClient::OnRequestCompleted(const TRef<CAsyncOperation>& pHandle, IWideString* pSessionId,
                                         IWideString* pDeviceUid, IWideString* pURL) noexcept {
    bool bLogNoSession = false;
    std::u16string url;
    {
        CAutoLock lock(ObjectLock());
        if (m_pPendingRequest != pHandle) return;  // asked before a Stop
        m_pPendingRequest.Reset();
        pHandle->ClearTargets();
        if (!pURL) {
            (void)m_tRequestRetry.Restart();
        } else {
            url = nat::Text(pURL);
            const std::u16string uid = nat::Text(pDeviceUid);
            std::optional<std::u16string> session;
            if (pSessionId) session = nat::Text(pSessionId);
            auto it = std::find_if(m_Targets.begin(), m_Targets.end(), [&](const TTarget& t) {
                return t->sNatServerURL == url && t->sDeviceUid == uid;
            });
            if (it != m_Targets.end()) {
                // Known: it moves to the front, keeping its expiry.
                TTarget pTarget = *it;
                pTarget->sSessionId = session;
                m_Targets.erase(it);
                m_Targets.insert(m_Targets.begin(), pTarget);
            } else {
                auto pTarget = std::make_shared<STarget>();
                pTarget->sNatServerURL = url;
                pTarget->sDeviceUid = uid;
                pTarget->sSessionId = session;
                (void)pTarget->tExpiry.Restart();
                // The newest target so far stays 60 s more beside the new one.
                if (!m_Targets.empty()) (void)m_Targets.front()->tExpiry.Restart();
                m_Targets.insert(m_Targets.begin(), pTarget);
            }
            if ((!session || session->empty()) && !m_bNoSessionLogged) {
                m_bNoSessionLogged = true;
                bLogNoSession = true;
            }
        }
        WakeLocked();
    }
    if (bLogNoSession) {
        const std::u16string line = u"COrlimVPNClient::CallSimpleThread - the balancer gave no session id with " + url +
                                    u": NAT servers refuse hellos without one";
        KernelLogRaw(line.c_str(), int32_t(line.size()), true);
    }
}

void COrlimVPNClient::ConnectLocked(const TTarget& pTarget, bool bPrimary) noexcept {
    AssertObjectLockHeld();
    TRef<IInetURL2> pURL;
    TRef<ISocketStreamStatic> pFactory;
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    if (!pHandle || !m_pAnchor || !CreateInstanceById(pURL) || !CreateInstanceById(pFactory) ||
        pURL->Parse(nat::Wide(pTarget->sNatServerURL).Get()) < 0) {
        (void)pTarget->tRetry.Restart();
        if (m_pBalancerClient) (void)m_pBalancerClient->MarkNatServerFailed(nat::Wide(pTarget->sNatServerURL).Get());
        return;
    }
    TRef<IWideString> pHost;
    pURL->GetHost(pHost.Receive());
    const int32_t nPort = pURL->GetPort();
    pTarget->connecting.push_back(pHandle);
    auto pCompletion = MakeDelegate<TRef<IObject>(IObject*)>(
        kDelegateName, nullptr,
        [pAnchor = m_pAnchor, pHandle, pTarget, bPrimary](CObjectFunctionDelegate& self, IObject* pSocket) {
            if (auto pSelf = pAnchor->Lock()) {
                pSelf->OnConnected(pHandle, pTarget, bPrimary, self.m_nValue, pSocket);
            } else if (IInetSocket* pLate = QueryAs<IInetSocket>(pSocket)) {
                (void)pLate->Close();  // connected after the client went: nobody takes the tunnel
            }
            return TRef<IObject>();
        });
    if (!pCompletion) {
        std::erase(pTarget->connecting, pHandle);
        return;
    }
    TRef<IAsyncOperation> pConnect;
    const std::u16string host = nat::Text(pHost.Get());
    pFactory->AsyncConnectSocket(pConnect.Receive(), pCompletion->AsDelegate(), host.c_str(), nPort, -1, u"xttpx",
                                 nullptr);
    if (!pConnect) {
        std::erase(pTarget->connecting, pHandle);
        return;
    }
    if (std::find(pTarget->connecting.begin(), pTarget->connecting.end(), pHandle) != pTarget->connecting.end()) {
        (void)pHandle->SetTargets(nullptr, CAsyncTarget(static_cast<ICancelable*>(pConnect.Get())), 0);
    }
}

void COrlimVPNClient::OnConnected(const TRef<CAsyncOperation>& pHandle, const TTarget& pTarget, bool bPrimary,
                                  int32_t nResult, IObject* pSocketObject) noexcept {
    TRef<IInetSocket> pSocket(QueryAs<IInetSocket>(pSocketObject));
    TRef<IInetSocket> pDiscard;
    // The handle links to the factory's handle, which holds this completion (and the completion
    // holds the handle): the link is cut so that neither keeps the other.
    pHandle->ClearTargets();
    {
        CAutoLock lock(ObjectLock());
        std::erase(pTarget->connecting, pHandle);
        if (nResult >= 0 && pSocket) {
            (void)pSocket->SetBlocking(false);
            const std::string hello = BuildNatClientHello(pTarget->sDeviceUid, pTarget->sSessionId, bPrimary);
            int32_t nWritten = 0;
            nResult = pSocket->Write(hello.data(), int32_t(hello.size()), &nWritten);
            if (nResult >= 0 && nWritten != int32_t(hello.size())) nResult = XRES_FAIL;
        } else if (nResult >= 0) {
            nResult = XRES_FAIL;
        }
        if (nResult < 0) {
            (void)pTarget->tRetry.Restart();
            if (m_pBalancerClient) (void)m_pBalancerClient->MarkNatServerFailed(nat::Wide(pTarget->sNatServerURL).Get());
            pDiscard = std::move(pSocket);
        } else if (m_pThread) {
            pTarget->waiting.push_back(pSocket);
            TRef<ISleepWaker> pWaker;
            m_pThread->GetWaker(pWaker.Receive());
            ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket.Get());
            if (!pHolder || !pWaker || pHolder->SetSleepWaker(pWaker.Get()) < 0) m_bNoSleepWaker = true;
            if (m_nState == EVPNClientState_Connecting) m_nState = EVPNClientState_Ready;
        } else {
            pDiscard = std::move(pSocket);  // stopped meanwhile
        }
        WakeLocked();
    }
    CloseSocket(pDiscard.Get());
}

int32_t COrlimVPNClient::Accept(IInetSocket** ppSocket) {
    if (!ppSocket) return XRES_INVALIDARG;
    TRef<IInetSocket> pOld = TRef<IInetSocket>::Adopt(*ppSocket);
    *ppSocket = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pThread) return XRES_FAIL;
    for (const TTarget& pTarget : m_Targets) {
        if (pTarget->ready.empty()) continue;
        *ppSocket = pTarget->ready.front().Detach();
        pTarget->ready.erase(pTarget->ready.begin());
        WakeLocked();  // a replacement tunnel is opened
        return XRES_OK;
    }
    return XRES_WOULDBLOCK;
}

void COrlimVPNClient::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    std::u16string text;
    {
        CAutoLock lock(ObjectLock());
        text = m_nState == EVPNClientState_Stopped ? u"stopped" : m_nState == EVPNClientState_Connecting ? u"connecting" : u"ready";
        if (m_bNoSleepWaker) text += u", nosleepwaker";
        if (!m_Targets.empty() && (!m_Targets.front()->sSessionId || m_Targets.front()->sSessionId->empty())) {
            text += u", nosessionid";
        }
        for (const TTarget& pTarget : m_Targets) {
            text += u", {" + pTarget->sNatServerURL + u" (c: " + nat::Decimal(int64_t(pTarget->connecting.size())) +
                    u", w: " + nat::Decimal(int64_t(pTarget->waiting.size()));
            bool bFirst = true;
            for (const TRef<IInetSocket>& pSocket : pTarget->waiting) {
                const Time100ns tIdle = IdleTime(pSocket.Get());
                if (tIdle == TIME_UNSET) continue;
                text += bFirst ? u" " : u", ";
                bFirst = false;
                text += u"{" + nat::Decimal(tIdle / 10000) + u" ms}";
            }
            text += u", r: " + nat::Decimal(int64_t(pTarget->ready.size())) + u")}";
        }
    }
    *ppOut = nat::Wide(text).Detach();
}

// ForwardConnectionLoops.cpp: the destinations a forwarded connection refuses: the agent's own
// HTTP listeners named by a peer, and connects that go round through the agent's own forwards.
#include "forwarding/ForwardConnection.h"

#include <algorithm>
#include <chrono>

#include "forwarding/ForwardLoops.h"
#include "forwarding/ForwardPort.h"
#include "forwarding/ForwardText.h"
#include "forwarding/ForwarderDestinations.h"

using namespace forwarding;

int32_t CForwardConnection::RefuseDestination(CForwardPort* pForward, const std::u16string& host,
                                              const std::u16string& port, const std::u16string& why) {
    int32_t nPeerPort = 0;
    const std::u16string peer = GetPeer(&nPeerPort);
    LogForward(pForward ? pForward->Log() : nullptr,
               u"Forward: Refused destination " + host + u":" + port + u" named by " + peer + u":" + Decimal(nPeerPort) +
                   (why.empty() ? std::u16string(u": a listener of this agent")
                                : u": it may be a listener of this agent (" + why + u")"),
               2);
    SetState(EForwardState_ConnectionFail);
    m_nConnectPhase = 0;
    Kill(u"Refused destination " + host + u":" + port);
    return XRES_REJECTED;
}

int32_t CForwardConnection::RefuseLoop(const std::u16string& host, const std::u16string& port,
                                       const std::u16string& why) {
    CForwardPort* pEntry = m_pEntry.Get();
    // A loop refuses every client of the forward alike: one line says so, and each connection's
    // own closing line carries the reason.
    if (pEntry && pEntry->TakeLoopMessage()) {
        int32_t nPeerPort = 0;
        const std::u16string peer = GetPeer(&nPeerPort);
        LogForward(pEntry->Log(),
                   u"Forward: Refused destination " + host + u":" + port + u" of the forward on local port " +
                       Decimal(pEntry->Listen()) + u" for " + peer + u":" + Decimal(nPeerPort) + u": " + why +
                       u" (said once for this forward)",
                   2);
    }
    SetState(EForwardState_ConnectionFail);
    m_nConnectPhase = 0;
    Kill(u"Refused destination " + host + u":" + port + u": " + why);
    return XRES_REJECTED;
}

int32_t CForwardConnection::JudgeNamedLoop(CForwardPort* pForward, const std::u16string& host,
                                           const std::u16string& port) {
    const std::shared_ptr<CForwardLoops> pLoops = pForward->Loops();
    if (!pLoops) return XRES_OK;
    const std::shared_ptr<const std::vector<SForwardRoute>> pRoutes = pLoops->Routes();
    for (size_t i = 0; i < pRoutes->size(); ++i) {
        if ((*pRoutes)[i].pForward != pForward) continue;
        // A header that names this forward (or a forward that leads back to it) would have the
        // peer's next header read here again, and so on for every header it sends.
        const std::u16string why = FindForwardLoop(*pRoutes, i, host, port);
        return why.empty() ? XRES_OK : RefuseLoop(host, port, why);
    }
    return XRES_OK;  // a forward the last program replaced: its connections run on as they were
}

namespace {

// The chain of a connection pEntry accepted: the next hop of pBefore, or (null) a chain of its own;
// null without memory.
std::shared_ptr<SForwardChain> NextChain(const SForwardChain* pBefore, CForwardPort* pEntry) {
    try {
        std::shared_ptr<SForwardChain> pChain = std::make_shared<SForwardChain>();
        if (pBefore) {
            *pChain = *pBefore;
            ++pChain->nHops;
        } else {
            pChain->pClientGone = std::make_shared<std::atomic<bool>>(false);
        }
        pChain->forwards.push_back(pEntry->Id());
        pChain->ports.push_back(pEntry->Listen());
        return pChain;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void CForwardConnection::JoinDatagramChain(const std::shared_ptr<const SForwardChain>& pBefore) {
    CForwardPort* pEntry = m_pEntry.Get();
    const std::shared_ptr<CForwardLoops> pLoops = pEntry ? pEntry->Loops() : nullptr;
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pOutgoing;
    }
    if (!pLoops || !pSocket) return;
    std::shared_ptr<SForwardChain> pChain = NextChain(pBefore.get(), pEntry);
    if (!pChain) return;
    {
        CAutoLock lock(ObjectLock());
        m_pChain = std::move(pChain);
        m_pChainLoops = pLoops;
        m_bChainRoot = !pBefore;
    }
    (void)NoteChainHop(pSocket.Get());
}

int32_t CForwardConnection::JoinChain(CForwardPort* pForward, int32_t* pnWaitMs) {
    CForwardPort* pEntry = m_pEntry ? m_pEntry.Get() : pForward;
    if (!pEntry->IsProgrammable()) {
        const std::u16string loop = pEntry->GetLoop();
        if (!loop.empty()) return RefuseLoop(pForward->Host(), pForward->Port(), loop);
    }
    const std::shared_ptr<CForwardLoops> pLoops = pEntry->Loops();
    // Tunnels (a NAT-client forward's incoming sides, a NAT-server forward's outgoing ones) are no
    // connections of this machine's own: they are not followed.
    if (!pLoops || m_pBank || pEntry->IsNatClient() || !m_pIncoming) return XRES_OK;
    bool bPending = false;
    const std::shared_ptr<const SForwardChain> pBefore = pLoops->Chains().Find(m_pIncoming.Get(), &bPending);
    if (!pBefore && bPending) {
        // A connect of the agent's own to this listener is under way: this connection may be its
        // hop, accepted before the connect was seen done. Looked at again soon, for a while.
        const auto tNow = std::chrono::steady_clock::now();
        if (m_tChainWait == std::chrono::steady_clock::time_point{}) m_tChainWait = tNow;
        if (tNow - m_tChainWait < std::chrono::milliseconds(kChainWaitMs)) {
            *pnWaitMs = 1;
            return XRES_WOULDBLOCK;
        }
    }
    std::shared_ptr<SForwardChain> pChain = NextChain(pBefore.get(), pEntry);
    if (!pChain) return XRES_OK;  // without memory this hop is not known: the chain's other hops still count
    if (pBefore) {
        const std::u16string why = WhyChainRefuses(*pBefore, pEntry->Id());
        if (!why.empty()) return RefuseLoop(pForward->Host(), pForward->Port(), why);
    }
    CAutoLock lock(ObjectLock());
    m_pChain = std::move(pChain);
    m_pChainLoops = pLoops;
    m_bChainRoot = !pBefore;
    return XRES_OK;
}

bool CForwardConnection::NoteChainHop(IInetSocket* pSocket) {
    std::shared_ptr<const SForwardChain> pChain;
    std::shared_ptr<CForwardLoops> pLoops;
    {
        CAutoLock lock(ObjectLock());
        pChain = m_pChain;
        pLoops = m_pChainLoops;
    }
    // A tunnel from the waiting bank is no socket of this machine's own.
    if (!pChain || !pLoops || m_pBank) return true;
    if (!m_bChainRoot && pChain->pClientGone->load()) return false;
    std::vector<uint64_t> keys;
    pLoops->Chains().Add(pSocket, pChain, &keys);
    bool bGone = false;
    {
        // Finish takes the keys under the same lock once the connection is no longer alive.
        CAutoLock lock(ObjectLock());
        try {
            if (IsAlive()) m_chainKeys.insert(m_chainKeys.end(), keys.begin(), keys.end());
            else bGone = true;
        } catch (...) {
            bGone = true;
        }
    }
    if (bGone) pLoops->Chains().Remove(keys, pChain.get());
    return true;
}

void CForwardConnection::NotePendingConnect(uint32_t nAddress, int32_t nPort) {
    std::shared_ptr<CForwardLoops> pLoops;
    {
        CAutoLock lock(ObjectLock());
        pLoops = m_pChainLoops;
    }
    if (!pLoops || m_pBank || nPort <= 0) return;
    // Only a connect to a forward's port at an address of this machine can be a hop: the clients
    // of a forward to the same port elsewhere never wait for its connects.
    const std::shared_ptr<const std::vector<SForwardRoute>> pRoutes = pLoops->Routes();
    const bool bForwardPort = std::any_of(pRoutes->begin(), pRoutes->end(), [nPort](const SForwardRoute& r) {
        return (r.nListen > 0 && r.nListen == nPort) || (r.nListenMag >= 1 && r.nListenMag == nPort);
    });
    if (!bForwardPort || !IsOwnIPv4Address(nAddress)) return;
    pLoops->Chains().AddPending(nPort);
    const int32_t nOld = m_nPendingPort.exchange(nPort);
    if (nOld > 0) pLoops->Chains().RemovePending(nOld);
    // A Kill that came meanwhile has cleared what was noted before: this is cleared here.
    if (!IsAlive()) ClearPendingConnect();
}

void CForwardConnection::ClearPendingConnect() {
    const int32_t nPort = m_nPendingPort.exchange(0);
    if (nPort <= 0) return;
    std::shared_ptr<CForwardLoops> pLoops;
    {
        CAutoLock lock(ObjectLock());
        pLoops = m_pChainLoops;
    }
    if (pLoops) pLoops->Chains().RemovePending(nPort);
}

void CForwardConnection::LeaveChain() {
    ClearPendingConnect();
    std::shared_ptr<const SForwardChain> pChain;
    std::shared_ptr<CForwardLoops> pLoops;
    std::vector<uint64_t> keys;
    bool bRoot = false;
    {
        CAutoLock lock(ObjectLock());
        pChain = m_pChain;
        pLoops = m_pChainLoops;
        keys.swap(m_chainKeys);
        bRoot = m_bChainRoot;
    }
    if (!pChain) return;
    // The client's own connection has gone: its chain makes no new hop from now on, and the hops
    // it has end one after the other as their incoming sides close.
    if (bRoot) pChain->pClientGone->store(true);
    if (pLoops && !keys.empty()) pLoops->Chains().Remove(keys, pChain.get());
}

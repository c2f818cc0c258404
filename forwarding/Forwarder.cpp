// Forwarder.cpp: the port forwarder: applying the program's forwards, the acceptor and pinger
// steps, statistics, problems and stopping.
#include "forwarding/Forwarder.h"

#include <algorithm>
#include <chrono>

#include "core/IEnumerator.h"
#include "core/IOrlimToStringConverter.h"
#include "core/IOrlimXMLTag.h"
#include "files/IXMLLog.h"
#include "forwarding/ForwardConnection.h"
#include "forwarding/ForwardLoops.h"
#include "forwarding/ForwardPort.h"
#include "forwarding/ForwardText.h"
#include "forwarding/ForwarderDestinations.h"
#include "forwarding/OrlimVPNWaitingBank.h"
#include "kernel/AsynchronizerPage.h"
#include "kernel/InlineStep.h"
#include "net/RoutedTargetJudge.h"

#include <thread>

using namespace forwarding;

namespace {

constexpr Time100ns kFirstCheckDelay = 50000000;  // 5 s after every apply
constexpr Time100ns kIdleSweepPeriod = 10000000;   // 1 s: idle connections are looked at this often
constexpr int32_t kIdleSweepMs = 1000;             // the acceptor's wait when no listener needs polling
constexpr int32_t kMaxAcceptPollMs = 80;           // the longest wait between polls of listeners
constexpr int32_t kInlineAcceptRounds = 8;         // a waiter thread takes at most this many per forward
constexpr int32_t kInlineAcceptsPerReap = 32;      // the acceptor thread reaps after this many taken inline

// Calls fnVisit for every child element of pNode named exactly "forward", in document order.
template <class FVisit>
void ForEachForwardElement(IOrlimXMLTag* pNode, FVisit&& fnVisit) {
    TRef<IEnumerator> pChildren;
    pNode->GetChildTagEnumerator(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        TRef<IObject> pChild(pChildren->Current());  // borrowed: shared here
        IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(pChild.Get());
        TRef<IWideString> pName;
        if (pTag) pTag->GetName(pName.Receive());
        if (ToText(pName.Get()) == u"forward") fnVisit(pTag);
    }
}

std::u16string Fixed8Text(int32_t nFixed8) {
    TRef<IOrlimToStringConverter> pConverter;
    if (!CreateInstanceById(pConverter)) return Decimal(nFixed8 / 256);
    TRef<IWideString> pText;
    pConverter->Fixed8ToText(pText.Receive(), nFixed8);
    return ToText(pText.Get());
}

}  // namespace

// The listeners' waker. It wakes the acceptor thread; a socket waiter thread that saw a listener
// ready and offers an inline step (another waiter thread standing by) takes the connections itself
// instead, and wakes the acceptor thread only when more may wait or the dead connections are to be
// reaped. Detach (from Stop) waits for a burst under way; from then on it only wakes the thread.
class CForwardAcceptWaker final : public TLockableObject<ISleepWaker> {
public:
    CForwardAcceptWaker(CForwarder* pForwarder, TRef<ISleepWaker> pThreadWaker) noexcept
        : m_pForwarder(pForwarder), m_pThreadWaker(std::move(pThreadWaker)) {}

    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SleepWaker || nId == IID_Object ? Iface<ISleepWaker>() : nullptr;
    }
    int32_t Wake() override {
        CForwarder* pForwarder = nullptr;
        {
            CAutoLock lock(ObjectLock());
            if (m_pForwarder && !m_bBursting) {
                if (TakeInlineStepOffer()) {
                    m_bBursting = true;
                    pForwarder = m_pForwarder;
                } else {
                    NoteInlineStepWanted();
                }
            }
        }
        bool bWakeThread = true;
        if (pForwarder) {
            {
                CInlineStepScope scope;
                bWakeThread = pForwarder->AcceptBurst();
            }
            CAutoLock lock(ObjectLock());
            m_bBursting = false;
        }
        if (bWakeThread && m_pThreadWaker) (void)m_pThreadWaker->Wake();
        return 0;
    }
    void Detach() noexcept {
        CAutoLock lock(ObjectLock());
        m_pForwarder = nullptr;
        while (m_bBursting) {
            CAutoUnlock unlock(ObjectLock());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    CForwarder* m_pForwarder;  // not counted; null once detached
    bool m_bBursting = false;  // a waiter thread takes connections right now
    const TRef<ISleepWaker> m_pThreadWaker;
};

TRef<CForwarder> CForwarder::Create(IXMLLog* pLog) {
    TRef<CForwarder> p(new (std::nothrow) CForwarder(pLog));
    if (!p) return nullptr;
    if (!p->Init()) {
        p->Stop();
        return nullptr;
    }
    return p;
}

CForwarder::CForwarder(IXMLLog* pLog) : m_pLog(pLog) {}

CForwarder::~CForwarder() {
    Stop();
    m_pPinger.Reset();
}

bool CForwarder::Init() {
    try {
        m_pOwnListeners = std::make_shared<CForwardOwnListeners>();
        m_pLoops = std::make_shared<CForwardLoops>();
    } catch (...) {
        return false;
    }
    // A routing answer, whoever's routing server gives it, never leads a connect of this process
    // to one of the agent's own listeners (on UDP the second reliable-UDP protocol's listener
    // holds the next port too).
    const std::weak_ptr<CForwardOwnListeners> pWeakOwn = m_pOwnListeners;
    m_nRoutedJudge = AddRoutedTargetJudge([pWeakOwn](uint32_t nAddress, int32_t nPort, bool bUdp) {
        const std::shared_ptr<CForwardOwnListeners> pOwn = pWeakOwn.lock();
        if (!pOwn) return false;
        const bool bOwnPort = pOwn->IsOwnPort(nPort, false) || (bUdp && nPort > 1 && pOwn->IsOwnPort(nPort - 1, false));
        return bOwnPort && IsOwnIPv4Address(nAddress);
    });
    if (m_nRoutedJudge == 0) return false;
    // What the kernel does not let this process see of where its connections go is said once.
    const std::u16string limits = ConnectedJudgementLimits();
    if (!limits.empty()) LogForward(m_pLog.Get(), limits, 1);
    if (CreateInstanceById(m_pRandom)) m_pRandom->Seed(-1);
    if (!CreateInstanceById(m_pPool)) return false;
    (void)m_pPool->Configure(4, 128, "Forward Process", false);
    m_AcceptMeter.SetWindow(100000000);
    if (!CreateInstanceById(m_pBank)) {
        // The bank is this library's own class: without the registration it is made directly.
        m_pBank = MakeObject<COrlimVPNWaitingBank, IOrlimVPNWaitingBank>();
    }
    CreateInstanceById(m_pPingerEvent);
    if (!m_pBank || !CreateInstanceById(m_pAcceptor) || !CreateInstanceById(m_pPinger)) return false;
    m_pAcceptorRaw = m_pAcceptor.Get();
    (void)m_pAcceptor->Start(this, "Forward Acceptor");
    TRef<ISleepWaker> pThreadWaker;
    m_pAcceptor->GetWaker(pThreadWaker.Receive());
    m_pAcceptWaker = TRef<CForwardAcceptWaker>(new (std::nothrow) CForwardAcceptWaker(this, pThreadWaker));
    m_pAcceptorWaker = m_pAcceptWaker ? TRef<ISleepWaker>(m_pAcceptWaker.Get()) : pThreadWaker;
    (void)m_pPinger->Start(this, "Forward Pinger");
    return true;
}

IObject* CForwarder::QueryInterface(InterfaceId nId) {
    return nId == IID_ProblemReporter || nId == IID_Object ? Iface<IProblemReporter>() : nullptr;
}

// ---- Apply --------------------------------------------------------------------------------------

int32_t CForwarder::ApplySettings(IOrlimXMLTag* pNode, CForwardCheckStore* pStore) {
    if (m_bStopped.load()) return XRES_OK;
    // One apply at a time: the list changes in two steps.
    std::lock_guard<std::mutex> apply(m_ApplyMutex);
    std::vector<TRef<CForwardPort>> dropped;  // killed outside the lock: their kills log
    std::vector<TRef<CForwardPort>> fresh;
    {
        CAutoLock lock(ObjectLock());
        if (pNode) {
            const int64_t nTimeoutMs = pNode->GetAttributeInt64(u"checkTimeout");
            m_tCheckTimeout = nTimeoutMs >= 1 ? nTimeoutMs * 10000 : 1200000000;
            ForEachForwardElement(pNode, [&](IOrlimXMLTag* pTag) {
                TRef<CForwardPort> pForward(new (std::nothrow) CForwardPort(m_pRandom, m_pLog));
                if (!pForward) return;
                if (pForward->ReadSettings(pTag, pStore) < 0) {
                    dropped.push_back(std::move(pForward));
                    return;
                }
                if (pForward->IsProgrammable()) pForward->SetForwarder(this);
                pForward->SetOwnListeners(m_pOwnListeners);
                pForward->SetLoops(m_pLoops);
                if (m_pAcceptorWaker) pForward->SetAcceptWaker(m_pAcceptorWaker.Get());
                fresh.push_back(std::move(pForward));
            });
            // A running forward that is the same as a new one, and listens alike, stays with its
            // listeners and connections; the new instance goes. One that differs only in where or
            // how it listens is replaced: its listeners move to the new forward, and its
            // connections, which the new forward counts as its own, run on.
            std::vector<TRef<CForwardPort>> kept;
            for (TRef<CForwardPort>& rNew : fresh) {
                auto it = std::find_if(m_Forwards.begin(), m_Forwards.end(), [&rNew](const TRef<CForwardPort>& p) {
                    return CForwardPort::IsSameForward(p.Get(), rNew.Get()) &&
                           CForwardPort::HasSameListeners(p.Get(), rNew.Get());
                });
                if (it == m_Forwards.end()) continue;
                dropped.push_back(std::move(rNew));
                rNew = std::move(*it);
                m_Forwards.erase(it);
                kept.push_back(rNew);
            }
            for (TRef<CForwardPort>& rOld : m_Forwards) dropped.push_back(std::move(rOld));
            // Until the replaced forwards are killed only the kept ones run, so a new forward
            // never starts to listen while an old one still holds its port.
            m_Forwards = std::move(kept);
        }
        m_tCheckPeriod = kFirstCheckDelay;
        m_CheckTimer.Restart();
    }
    // Killed outside the forwarder's lock: a kill waits for the forward's threads, and those may be
    // in a step that asks the forwarder (a child forward's target lookup).
    for (TRef<CForwardPort>& p : dropped) p->Kill();
    if (pNode) {
        CAutoLock lock(ObjectLock());
        m_Forwards = std::move(fresh);
        // Before any of them accepts: where each one's target leads among them.
        NoteLoopsLocked();
        // Each forward begins to listen now, not at the acceptor's next step: that step may be a
        // second away, or later while the acceptor is busy with the connections it takes.
        if (!m_bStopped.load()) {
            for (const TRef<CForwardPort>& p : m_Forwards) p->StartListening();
        }
    }
    return XRES_OK;
}

void CForwarder::NoteLoopsLocked() {
    std::shared_ptr<std::vector<SForwardRoute>> pRoutes;
    try {
        pRoutes = std::make_shared<std::vector<SForwardRoute>>();
        for (const TRef<CForwardPort>& p : m_Forwards) pRoutes->push_back(p->Route());
    } catch (...) {
        return;  // without memory the routes of the last apply stay; the chains still guard
    }
    for (size_t i = 0; i < m_Forwards.size(); ++i) {
        const SForwardRoute& route = (*pRoutes)[i];
        const bool bOwnTarget = !route.bProgrammable && !route.bNatClient && !route.bNatServer;
        m_Forwards[i]->SetLoop(bOwnTarget ? FindForwardLoop(*pRoutes, i, route.host, route.port) : std::u16string());
    }
    if (m_pLoops) m_pLoops->SetRoutes(std::move(pRoutes));
}

std::vector<std::u16string> CForwarder::FindLoops(IOrlimXMLTag* pNode) {
    std::vector<std::u16string> loops;
    if (!pNode) return loops;
    try {
        std::vector<SForwardRoute> routes;
        ForEachForwardElement(pNode, [&](IOrlimXMLTag* pTag) {
            SForwardRoute route;
            if (ReadForwardRoute(pTag, &route)) routes.push_back(std::move(route));
        });
        loops = FindProgramLoops(routes);
    } catch (...) {
        loops.clear();  // without memory the program is not refused: its forwards refuse what goes round
    }
    return loops;
}

void CForwarder::SetOwnListenPorts(const std::vector<int32_t>& ports) {
    if (m_pOwnListeners) m_pOwnListeners->SetPorts(ports);
}

std::vector<int32_t> CForwarder::GetOwnListenPorts() {
    return m_pOwnListeners ? m_pOwnListeners->Ports() : std::vector<int32_t>();
}

TRef<CForwardPort> CForwarder::FindForwardByTarget(const std::u16string& host, const std::u16string& port) {
    CAutoLock lock(ObjectLock());
    for (const TRef<CForwardPort>& p : m_Forwards) {
        if (!p->IsProgrammable() && p->Host() == host && p->Port() == port) return p;
    }
    return nullptr;
}

int32_t CForwarder::GetConnectionCount() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_Connections.size());
}

std::vector<TRef<CForwardPort>> CForwarder::GetForwards() {
    CAutoLock lock(ObjectLock());
    return m_Forwards;
}

std::vector<std::u16string> CForwarder::GetListenFailures(int32_t nWaitMs) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
    TRef<ISleepWaker> pWaker;
    {
        CAutoLock lock(ObjectLock());
        pWaker = m_pAcceptorWaker;
    }
    // The acceptor starts a new forward's listen thread: it need not finish a wait first.
    if (pWaker) (void)pWaker->Wake();
    try {
        for (;;) {
            const bool bLast = m_bStopped.load() || std::chrono::steady_clock::now() >= tEnd;
            std::vector<std::u16string> why;
            bool bSettled = true;
            for (const TRef<CForwardPort>& pForward : GetForwards()) {
                if (pForward->GetListenFailures(why)) continue;
                bSettled = false;
                if (bLast) why.push_back(u"Forward: port " + Decimal(pForward->Listen()) + u" has not listened yet");
            }
            if (bSettled || bLast) return why;
            // The listen threads change their listeners' state without telling anyone but their
            // forward (whose event their own wait takes), so settling is looked at every few ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (...) {
        return {};  // without memory for the list nothing is named; the log names the failures
    }
}

Time100ns CForwarder::GetCheckPeriod() {
    CAutoLock lock(ObjectLock());
    return m_tCheckPeriod;
}

bool CForwarder::Belongs(CForwardConnection* pConnection, CForwardPort* pForward) {
    TRef<CForwardPort> pOwn = pConnection->GetForward();
    return CForwardPort::IsSameForward(pOwn.Get(), pForward) ||
           (pOwn && pOwn->Parent() && CForwardPort::IsSameForward(pOwn->Parent(), pForward));
}

// ---- Threads ------------------------------------------------------------------------------------

int32_t CForwarder::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    if (m_bStopped.load()) return 100;
    return pThread == m_pAcceptorRaw.load() ? AcceptorStep() : PingerStep();
}

int32_t CForwarder::AcceptorStep() {
    bool bActivity = false, bAllWake = true;
    std::vector<TRef<CForwardConnection>> reaped;  // released after the lock
    // At most one per forward, so a handful: room is made before the lock.
    std::vector<TRef<CForwardConnection>> accepted;
    {
        CAutoLock lock(ObjectLock());
        try {
            accepted.reserve(m_Forwards.size());
        } catch (...) {
            return 10;  // out of memory: the connections wait in their listeners
        }
        for (const TRef<CForwardPort>& pForward : m_Forwards) {
            const std::u16string& host = pForward->Host();
            const bool bNatServer = pForward->IsNatServer() || (!host.empty() && host.back() == u'^');
            TRef<CForwardConnection> pConnection = pForward->AcceptConnection(bNatServer ? m_pBank.Get() : nullptr);
            if (pConnection) accepted.push_back(std::move(pConnection));
        }
        for (const TRef<CForwardPort>& pForward : m_Forwards) {
            if (!pForward->ListenersWakeAcceptor()) bAllWake = false;
        }
        // Idle connections sleep until their sockets wake them: the sweep wakes those that passed
        // their idle limit, so that their step ends them.
        if (m_IdleSweep.IsElapsed(kIdleSweepPeriod, true)) {
            const Time100ns tNow = g_pServices ? g_pServices->GetTime() : 0;
            for (const TRef<CForwardConnection>& pConnection : m_Connections) pConnection->WakeIfIdle(tNow);
        }
        for (size_t i = m_Connections.size(); i-- > 0;) {
            if (m_Connections[i]->IsAlive()) continue;
            reaped.push_back(std::move(m_Connections[i]));
            m_Connections.erase(m_Connections.begin() + ptrdiff_t(i));
            bActivity = true;
        }
    }
    if (!accepted.empty()) {
        StartAccepted(accepted);
        bActivity = true;
    }
    // A job is stopped outside the lock: stopping waits for a step that runs, and a step may ask
    // the forwarder (a programmable connection looking up its target).
    for (TRef<CForwardConnection>& pConnection : reaped) {
        pConnection->StopJob();
        if (TRef<CForwardPort> pForward = pConnection->GetForward()) pForward->ForgetDirectUDPPeer(pConnection.Get());
    }
    if (bActivity) {
        m_nAcceptorWaitMs = 0;
        return ESimpleThreadWait_Again;
    }
    // Listeners that wake the acceptor need no polling: then the wait only paces the idle sweep.
    // Others (the reliable-UDP and NAT-client listeners) are polled, every 10 ms after an accept
    // and less often the longer none comes, up to kMaxAcceptPollMs.
    if (bAllWake) return kIdleSweepMs;
    m_nAcceptorWaitMs = std::min(kMaxAcceptPollMs, m_nAcceptorWaitMs <= 0 ? 10 : m_nAcceptorWaitMs * 2);
    return m_nAcceptorWaitMs;
}

void CForwarder::StartAccepted(std::vector<TRef<CForwardConnection>>& accepted) {
    // The first step of a plain TCP connection (its connect, and the bytes that came with the
    // connection when it is done at once) runs here, on the thread that took the connection,
    // outside the lock: its bytes need not wait for a pool thread. Nothing in it waits.
    for (const TRef<CForwardConnection>& pConnection : accepted) {
        if (pConnection->CanStepBeforeJob()) pConnection->StepBeforeJob();
    }
    CAutoLock lock(ObjectLock());
    for (TRef<CForwardConnection>& pConnection : accepted) {
        if (m_bStopped.load()) {
            pConnection->Kill(u"Kill all connections");
            continue;
        }
        try {
            m_Connections.push_back(pConnection);
        } catch (...) {
            pConnection->Kill(u"Kill all connections");
            continue;
        }
        m_AcceptMeter.Add(1);
        // One that ended in its first step is only reaped.
        if (pConnection->IsAlive()) (void)pConnection->StartJob(m_pPool.Get());
    }
}

bool CForwarder::AcceptBurst() {
    if (m_bStopped.load()) return false;
    std::vector<TRef<CForwardConnection>> accepted;
    bool bMore = false;
    {
        CAutoLock lock(ObjectLock());
        try {
            accepted.reserve(m_Forwards.size() * size_t(kInlineAcceptRounds));
        } catch (...) {
            return true;  // out of memory: the acceptor thread takes them
        }
        // Every connection waiting in a listener that wakes: the waiter reports a listener once
        // per arrival burst, so none may be left behind (the last round leaves that to the thread).
        for (int32_t nRound = 0; nRound < kInlineAcceptRounds; ++nRound) {
            bool bAny = false;
            for (const TRef<CForwardPort>& pForward : m_Forwards) {
                const std::u16string& host = pForward->Host();
                const bool bNatServer = pForward->IsNatServer() || (!host.empty() && host.back() == u'^');
                TRef<CForwardConnection> pConnection = pForward->AcceptConnection(bNatServer ? m_pBank.Get() : nullptr);
                if (!pConnection) continue;
                accepted.push_back(std::move(pConnection));  // room was made
                bAny = true;
            }
            if (!bAny) break;
            if (nRound + 1 == kInlineAcceptRounds) bMore = true;
        }
        m_nInlineAccepts += int32_t(accepted.size());
        if (m_nInlineAccepts >= kInlineAcceptsPerReap) {
            m_nInlineAccepts = 0;
            bMore = true;  // the acceptor thread reaps the connections that have ended
        }
    }
    if (!accepted.empty()) StartAccepted(accepted);
    return bMore;
}

int32_t CForwarder::PingerStep() {
    size_t nForwards = 0;
    {
        CAutoLock lock(ObjectLock());
        Time100ns tToDue = 0;
        if (!m_CheckTimer.IsElapsed(m_tCheckPeriod, true, nullptr, &tToDue)) {
            // The pinger sleeps until the pass is due, but looks again at least every second:
            // the clock may be set forward.
            return int32_t(std::clamp<Time100ns>(tToDue / 10000, 10, 1000));
        }
        const double r = m_pRandom ? m_pRandom->NextUnit() : 0.5;
        m_tCheckPeriod = Time100ns(double(m_tCheckTimeout) * (0.8 + 0.4 * r));
        nForwards = m_Forwards.size();
    }
    for (size_t i = 0;; ++i) {
        TRef<CForwardPort> pForward;
        bool bDone = false;
        {
            CAutoLock lock(ObjectLock());
            if (i >= m_Forwards.size() || m_bStopped.load()) break;
            pForward = m_Forwards[i];
            for (const TRef<CForwardConnection>& pConnection : m_Connections) {
                if (Belongs(pConnection.Get(), pForward.Get()) && pConnection->IsTransferring()) {
                    pForward->SetCheckResult(true);
                    bDone = true;
                    break;
                }
            }
            for (size_t j = 0; !bDone && j < i; ++j) {
                CForwardPort* pEarlier = m_Forwards[j].Get();
                if (pEarlier->Port() == pForward->Port() && pEarlier->GetCheckMode() == pForward->GetCheckMode() &&
                    pEarlier->Host() == pForward->Host()) {
                    pForward->SetCheckResult(pEarlier->GetCheckStatus());
                    bDone = true;
                }
            }
        }
        if (!bDone) pForward->RunCheck();
        // Checks are spread out: a pause after every forward, on an event Stop sets.
        if (m_pPingerEvent) (void)m_pPingerEvent->Wait(2000);
    }
    (void)nForwards;
    return 0;
}

// ---- Statistics and problems --------------------------------------------------------------------

void CForwarder::GetStatistics(IOrlimXMLTag** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pRoot = NewPageElement(u"forwarder");
    if (!pRoot) return;
    std::vector<TRef<CForwardPort>> forwards;
    std::vector<TRef<CForwardConnection>> connections;
    int32_t nFps = 0;
    TRef<IWideString> pPoolStatus;
    {
        CAutoLock lock(ObjectLock());
        forwards = m_Forwards;
        connections = m_Connections;
        m_AcceptMeter.GetRates(&nFps, nullptr, nullptr, false);
    }
    if (m_pPool) m_pPool->GetStatus(pPoolStatus.Receive());
    // The elements are built on copies outside the lock: a forward's and a connection's status
    // take their own locks and the sockets'.
    int32_t nSessions = 0;
    int64_t nBandwidth = 0;
    for (const TRef<CForwardPort>& pForward : forwards) {
        TRef<IOrlimXMLTag> pElement = pForward->GetStatusXml();
        if (!pElement) continue;
        int64_t nBits = 0, nFpsSum = 0;
        int32_t nCount = 0;
        for (auto it = connections.begin(); it != connections.end();) {
            if (!Belongs(it->Get(), pForward.Get())) {
                ++it;
                continue;
            }
            if (TRef<IOrlimXMLTag> pChild = (*it)->GetStatusXml(&nBits, &nFpsSum)) AddPageChild(pElement.Get(), pChild.Get());
            ++nCount;
            it = connections.erase(it);
        }
        SetInt(pElement.Get(), u"sessions", nCount);
        SetText(pElement.Get(), u"fps", Fixed8Text(int32_t(std::min<int64_t>(nFpsSum, 0x7FFFFFFF))));
        SetInt(pElement.Get(), u"kbps", int32_t(nBits / 1000));
        nBandwidth += nBits;
        nSessions += nCount;
        AddPageChild(pRoot.Get(), pElement.Get());
    }
    if (!connections.empty()) {
        if (TRef<IOrlimXMLTag> pLost = NewPageElement(u"lost")) {
            for (const TRef<CForwardConnection>& p : connections) {
                if (TRef<IOrlimXMLTag> pChild = p->GetStatusXml(nullptr, nullptr)) AddPageChild(pLost.Get(), pChild.Get());
            }
            AddPageChild(pRoot.Get(), pLost.Get());
        }
    }
    SetInt(pRoot.Get(), u"sessions", nSessions);
    SetInt64(pRoot.Get(), u"bandwidth64", nBandwidth);
    SetText(pRoot.Get(), u"fps", Fixed8Text(nFps));
    if (pPoolStatus) SetPageAttribute(pRoot.Get(), u"poolStatistics", pPoolStatus.Get());
    if (m_pBank) {
        TRef<IOrlimXMLTag> pBank;
        m_pBank->GetStatistics(pBank.Receive(), nullptr);
        if (pBank) AddPageChild(pRoot.Get(), pBank.Get());
    }
    *ppOut = pRoot.Detach();
}

int32_t CForwarder::GetProblem(IWideString** ppText) {
    std::vector<TRef<CForwardPort>> forwards;
    {
        CAutoLock lock(ObjectLock());
        forwards = m_Forwards;
    }
    int32_t nResult = 0;
    for (const TRef<CForwardPort>& p : forwards) {
        if (nResult < 0) break;
        const int32_t n = p->GetProblem(ppText);
        if (n != 0) nResult = n;
    }
    return nResult;
}

// ---- Stopping -----------------------------------------------------------------------------------

void CForwarder::KillAllConnections() {
    std::vector<TRef<CForwardPort>> forwards;
    std::vector<TRef<CForwardConnection>> connections;
    {
        CAutoLock lock(ObjectLock());
        forwards.swap(m_Forwards);
        connections = m_Connections;
    }
    for (TRef<CForwardPort>& p : forwards) p->Kill();
    for (TRef<CForwardConnection>& p : connections) p->Kill(u"Kill all connections");
    // The pool's jobs stop outside the lock, so a connection step that runs can finish.
    if (m_pPool) (void)m_pPool->StopAll();
    for (TRef<CForwardConnection>& p : connections) p->StopJob();
    std::vector<TRef<CForwardConnection>> released;
    {
        CAutoLock lock(ObjectLock());
        released.swap(m_Connections);
    }
}

void CForwarder::Stop() {
    if (m_bStopped.exchange(true)) return;
    if (m_nRoutedJudge != 0) RemoveRoutedTargetJudge(m_nRoutedJudge);
    m_nRoutedJudge = 0;
    // A waiter thread taking connections right now ends first; none takes any after.
    if (m_pAcceptWaker) m_pAcceptWaker->Detach();
    if (m_pPingerEvent) (void)m_pPingerEvent->Set();
    m_pAcceptor.Reset();
    m_pAcceptorRaw = nullptr;
    KillAllConnections();
    m_pPinger.Reset();
    m_pPool.Reset();
}

// OrlimVPNTable.cpp: sessions, their checks with the authorization service, and the pages.
#include "forwarding/OrlimVPNTable.h"

#include <algorithm>

#include "core/IOrlimXMLTag.h"
#include "forwarding/NatSupport.h"
#include "kernel/Delegate.h"
#include "kernel/IOrlimServices.h"

namespace {

constexpr int32_t kRejected = -65;

Time100ns ClockNow() { return g_pServices ? g_pServices->GetTime() : 0; }

// Whether a scan of period tPeriod is due at tNow, the step's one reading of the clock, restarting
// the scan's timer at that same time when it is (a never-started timer is due). The scan then
// takes the sessions older than tNow less the period: exactly those the restarted period no longer
// covers. A second reading for the timer could fall after the clock was set forward (or simply
// later) and restart the period while the older reading finds nothing due: those sessions would
// wait a whole period more.
bool ScanDueAt(CPeriodTimer& rTimer, Time100ns tPeriod, Time100ns tNow) noexcept {
    bool bDue = rTimer.m_tStart == TIME_UNSET;
    if (!bDue) {
        // Either way round: a clock set back counts as time gone by, as it does for the timer.
        const Time100ns tElapsed = tNow >= rTimer.m_tStart ? tNow - rTimer.m_tStart : rTimer.m_tStart - tNow;
        bDue = tElapsed >= tPeriod;
    }
    if (bDue) rTimer.m_tStart = tNow;
    return bDue;
}

std::optional<std::u16string> Opt(IWideString* p) {
    if (!p) return std::nullopt;
    return nat::Text(p);
}

std::u16string ServiceKey(const std::u16string& uid, const std::optional<std::u16string>& service) {
    return uid + u":" + service.value_or(u"");
}

std::u16string SessionKey(const std::u16string& uid, const std::optional<std::u16string>& service,
                          const std::optional<std::u16string>& session) {
    std::u16string key = ServiceKey(uid, service);
    if (session) key += u":" + *session;
    return key;
}

}  // namespace

COrlimVPNTable::COrlimVPNTable() noexcept { m_Callback.m_pOwner = this; }

COrlimVPNTable::~COrlimVPNTable() {
    TRef<ISimpleThreadOnThread> pThread;
    TDeliveries deliveries;
    {
        CAutoLock lock(ObjectLock());
        pThread = std::move(m_pGcThread);
    }
    pThread.Reset();
    {
        CAutoLock lock(ObjectLock());
        for (auto& [key, p] : m_Sessions) {
            for (TRef<IDelegate>& w : p->waiters) deliveries.emplace_back(std::move(w), XRES_CANCELLED);
            p->waiters.clear();
        }
    }
    Deliver(deliveries);
}

IObject* COrlimVPNTable::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimVPNTable:
        case IID_HttpPageProvider:
        case IID_Object:
            return Iface<IOrlimVPNTable>();
        case IID_ClassInfo:
            return Iface<IClassInfo>();
        default:
            return nullptr;
    }
}

void COrlimVPNTable::Deliver(TDeliveries& deliveries) noexcept {
    for (auto& [pWaiter, nResult] : deliveries) {
        if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pWaiter.Get())) pBase->m_nValue = nResult;
        (void)pWaiter->Invoke();
    }
    deliveries.clear();
}

void COrlimVPNTable::Unindex(const TSession& p) noexcept {
    auto range = m_Working.equal_range(p->sServiceKey);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == p) {
            m_Working.erase(it);
            break;
        }
    }
    m_KeepAliveIndex.erase({p->tKeepAlive, p.get()});
    m_Garbage.erase({p->tLastAction, p.get()});
}

void COrlimVPNTable::Index(const TSession& p) noexcept {
    if (p->nOpenCount >= 1) {
        m_Working.emplace(p->sServiceKey, p);
        m_KeepAliveIndex.insert({p->tKeepAlive, p.get()});
    } else {
        m_Garbage.insert({p->tLastAction, p.get()});
    }
}

void COrlimVPNTable::Forget(const TSession& p, int32_t nResult, TDeliveries& deliveries) noexcept {
    Unindex(p);
    m_Checking.erase(p->sSessionKey);
    for (TRef<IDelegate>& w : p->waiters) deliveries.emplace_back(std::move(w), nResult);
    p->waiters.clear();
    m_Sessions.erase(p->sSessionKey);
}

int32_t COrlimVPNTable::OpenSession(IWideString* pUid, IWideString* pService, IWideString* pSessionId,
                                    IDelegate* pCompletion, IWideString* pFrom) {
    TDeliveries deliveries;
    int32_t nResult = XRES_OK;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bStarted) {
            m_bStarted = true;
            (void)m_tGarbageScan.Restart();
            (void)m_tRecheckScan.Restart();
            if (CreateInstanceById(m_pGcThread)) (void)m_pGcThread->Start(&m_Callback, "Auth Service GC");
        }
        const std::u16string uid = nat::Text(pUid);
        const std::optional<std::u16string> service = Opt(pService), session = Opt(pSessionId);
        const std::u16string key = SessionKey(uid, service, session);
        const Time100ns tNow = ClockNow();
        TSession p;
        bool bNew = false;
        auto it = m_Sessions.find(key);
        if (it != m_Sessions.end()) {
            p = it->second;
            Unindex(p);
        } else {
            p = std::make_shared<SSession>();
            p->sUid = uid;
            p->sService = service;
            p->sSessionId = session;
            p->sServiceKey = ServiceKey(uid, service);
            p->sSessionKey = key;
            p->tKeepAlive = tNow;
            m_Sessions.emplace(key, p);
            bNew = true;
        }
        p->sFrom = Opt(pFrom);
        p->tLastAction = tNow;
        ++p->nOpenCount;
        Index(p);
        if (bNew) {
            m_mNewSessions.Add(0);
            m_Checking.emplace(key, p);
            if (m_pGcThread) (void)m_pGcThread->Wake();
        }
        if (m_Checking.count(key)) {
            if (pCompletion) p->waiters.emplace_back(pCompletion);
            nResult = XRES_INCOMPLETE;
        } else if (pCompletion) {
            deliveries.emplace_back(TRef<IDelegate>(pCompletion), XRES_OK);
        }
    }
    Deliver(deliveries);
    return nResult;
}

int32_t COrlimVPNTable::CloseSession(IWideString* pUid, IWideString* pService, IWideString* pSessionId) {
    CAutoLock lock(ObjectLock());
    if (!m_bStarted) return XRES_FAIL;
    auto it = m_Sessions.find(SessionKey(nat::Text(pUid), Opt(pService), Opt(pSessionId)));
    if (it != m_Sessions.end() && it->second->nOpenCount >= 1) {
        const TSession p = it->second;
        Unindex(p);
        --p->nOpenCount;
        p->tLastAction = ClockNow();
        Index(p);
    }
    return 1;
}

int32_t COrlimVPNTable::IsSessionOpen(IWideString* pUid, IWideString* pService) {
    CAutoLock lock(ObjectLock());
    if (!m_bStarted) return XRES_FAIL;
    m_mOpenQueries.Add(0);
    auto range = m_Working.equal_range(ServiceKey(nat::Text(pUid), Opt(pService)));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->nOpenCount >= 1) return XRES_OK;
    }
    return XRES_NOTFOUND;
}

int32_t COrlimVPNTable::Configure(INatAuthExchange* pExchange, const NatTableSettings* pSettings) {
    TRef<ISimpleThreadOnThread> pStopped;
    {
        CAutoLock lock(ObjectLock());
        m_pExchange = TRef<INatAuthExchange>(pExchange);
        if (pSettings) {
            // Periods of 0 or less would make the thread step without pause.
            m_nCloseAfterMS = std::max(pSettings->m_nCloseAfterMS, kMinPeriodMs);
            m_nRecheckMS = std::max(pSettings->m_nRecheckMS, kMinPeriodMs);
            m_sGid = Opt(pSettings->m_sGid);
            m_sUrl = Opt(pSettings->m_sUrl);
        }
        if (!m_pExchange) pStopped = std::move(m_pGcThread);
    }
    pStopped.Reset();
    return XRES_FAIL;
}

TRef<IOrlimXMLTag> COrlimVPNTable::ItemElement(const SSession& s, bool bWithTimes) noexcept {
    TRef<IOrlimXMLTag> pItem = nat::NewElement(u"item");
    nat::SetAttribute(pItem.Get(), u"uid", s.sUid);
    nat::SetAttribute(pItem.Get(), u"service", s.sService);
    nat::SetAttribute(pItem.Get(), u"sessionid", s.sSessionId);
    nat::SetAttribute(pItem.Get(), u"from", s.sFrom);
    nat::SetAttribute(pItem.Get(), u"rc", nat::Decimal(s.nOpenCount));
    if (bWithTimes) {
        const Time100ns tNow = ClockNow();
        nat::SetAttribute(pItem.Get(), u"lastAction", nat::DurationText(tNow - s.tLastAction));
        nat::SetAttribute(pItem.Get(), u"keepAlive", nat::DurationText(tNow - s.tKeepAlive));
    }
    return pItem;
}

int32_t COrlimVPNTable::CThreadCallback::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
    return m_pOwner->Step();
}

int32_t COrlimVPNTable::Step() noexcept {
    // Two steps at once would each send the sessions under check and apply each answer to whatever
    // is under check when it comes back: an answer to an older request (a session the service still
    // accepted) would then confirm a later re-check that the service rejects.
    CAutoLock step(m_csStep);
    TRef<IOrlimXMLTag> pClose, pCheck;
    TRef<INatAuthExchange> pExchange;
    std::map<std::u16string, TSession> pending;
    TDeliveries deliveries;
    int32_t nResult;
    int32_t nPeriod;
    {
        CAutoLock lock(ObjectLock());
        nResult = std::min(m_nCloseAfterMS, m_nRecheckMS);
        nPeriod = nResult;
        pExchange = m_pExchange;
        const Time100ns tNow = ClockNow();
        if (ScanDueAt(m_tGarbageScan, Time100ns(m_nCloseAfterMS) * 10000, tNow)) {
            const Time100ns tCut = tNow - Time100ns(m_nCloseAfterMS) * 10000;
            std::vector<TSession> expired;
            for (const auto& [tAction, pRaw] : m_Garbage) {
                if (tAction >= tCut) break;
                expired.push_back(m_Sessions.at(pRaw->sSessionKey));
            }
            if (!expired.empty()) {
                pClose = nat::NewElement(u"natClose");
                nat::SetAttribute(pClose.Get(), u"gid", m_sGid);
                for (const TSession& p : expired) {
                    nat::AddChild(pClose.Get(), ItemElement(*p, false).Get());
                    Forget(p, XRES_CANCELLED, deliveries);
                }
            }
        }
        if (ScanDueAt(m_tRecheckScan, Time100ns(m_nRecheckMS) * 10000, tNow)) {
            const Time100ns tCut = tNow - Time100ns(m_nRecheckMS) * 10000;
            std::vector<TSession> due;
            for (const auto& [tCheck, pRaw] : m_KeepAliveIndex) {
                if (tCheck >= tCut) break;
                due.push_back(m_Sessions.at(pRaw->sSessionKey));
            }
            for (const TSession& p : due) {
                Unindex(p);
                p->tKeepAlive = tNow;
                Index(p);
                m_Checking.emplace(p->sSessionKey, p);
            }
        }
        if (!m_Checking.empty()) {
            pCheck = nat::NewElement(u"natCheck");
            nat::SetAttribute(pCheck.Get(), u"gid", m_sGid);
            nat::SetAttribute(pCheck.Get(), u"url", m_sUrl);
            for (const auto& [key, p] : m_Checking) {
                nat::AddChild(pCheck.Get(), ItemElement(*p, false).Get());
                pending.emplace(key, p);
            }
        }
    }
    Deliver(deliveries);
    if (pClose && pExchange) {
        TRef<IOrlimXMLTag> pIgnored;
        pExchange->Exchange(pIgnored.Receive(), pClose.Get());
    }
    if (!pCheck) return nResult;
    nResult = ESimpleThreadWait_Again;
    if (!pExchange) return nPeriod;  // nobody to ask: the sessions wait a period
    TRef<IOrlimXMLTag> pAnswer;
    pExchange->Exchange(pAnswer.Receive(), pCheck.Get());
    if (!pAnswer || nat::Name(pAnswer.Get()) != u"response") return 1000;  // asked again a second later
    {
        CAutoLock lock(ObjectLock());
        for (const TRef<IOrlimXMLTag>& pItem : nat::Children(pAnswer.Get())) {
            if (nat::Name(pItem.Get()) != u"item") continue;
            const std::u16string key =
                SessionKey(nat::Attribute(pItem.Get(), u"uid").value_or(u""),
                           nat::Attribute(pItem.Get(), u"service").value_or(u""), nat::Attribute(pItem.Get(), u"sessionid"));
            if (nat::Attribute(pItem.Get(), u"state") != std::u16string(u"ok")) continue;
            auto it = m_Checking.find(key);
            if (it == m_Checking.end()) continue;
            const TSession p = it->second;
            m_Checking.erase(it);
            Unindex(p);
            Index(p);
            for (const TRef<IDelegate>& w : p->waiters) deliveries.emplace_back(w, XRES_OK);
            pending.erase(key);
        }
        for (const auto& [key, p] : pending) {
            // Confirmed or forgotten meanwhile (by another step's answer): not rejected.
            auto it = m_Checking.find(key);
            if (it == m_Checking.end() || it->second != p) continue;
            m_mRejected.Add(0);
            Forget(p, kRejected, deliveries);
        }
    }
    Deliver(deliveries);
    return nResult;
}

void COrlimVPNTable::GetStatistics(IOrlimXMLTag** ppOut, bool bWithItems) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pRoot = nat::NewElement(u"natStatistics");
    if (!pRoot) return;
    CAutoLock lock(ObjectLock());
    if (m_bStarted) {
        TRef<IOrlimXMLTag> pWorking = nat::NewElement(u"working");
        nat::SetAttribute(pWorking.Get(), u"stat", nat::Text(m_mOpenQueries.GetText(false, false, true).Get()));
        nat::SetAttribute(pWorking.Get(), u"nItems", nat::Decimal(int64_t(m_Working.size())));
        TRef<IOrlimXMLTag> pChecking = nat::NewElement(u"checking");
        nat::SetAttribute(pChecking.Get(), u"stat", nat::Text(m_mNewSessions.GetText(false, false, true).Get()));
        nat::SetAttribute(pChecking.Get(), u"stat-err", nat::Text(m_mRejected.GetText(false, false, true).Get()));
        nat::SetAttribute(pChecking.Get(), u"nItems", nat::Decimal(int64_t(m_Checking.size())));
        TRef<IOrlimXMLTag> pGarbage = nat::NewElement(u"garbage");
        nat::SetAttribute(pGarbage.Get(), u"nItems", nat::Decimal(int64_t(m_Garbage.size())));
        if (bWithItems) {
            for (const auto& [key, p] : m_Working) nat::AddChild(pWorking.Get(), ItemElement(*p, true).Get());
            for (const auto& [key, p] : m_Checking) nat::AddChild(pChecking.Get(), ItemElement(*p, true).Get());
            for (const auto& [t, p] : m_Garbage) nat::AddChild(pGarbage.Get(), ItemElement(*p, true).Get());
        }
        nat::AddChild(pRoot.Get(), pWorking.Get());
        nat::AddChild(pRoot.Get(), pChecking.Get());
        nat::AddChild(pRoot.Get(), pGarbage.Get());
    }
    *ppOut = pRoot.Detach();
}

int32_t COrlimVPNTable::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (!ppBody) return XRES_OK;
    const std::u16string path = nat::RequestPath(pParams);
    if (path != u"/vpntable/statistics" && path != u"/vpntable/sessions") return XRES_OK;
    TRef<IOrlimXMLTag> pPage;
    GetStatistics(pPage.Receive(), path == u"/vpntable/sessions");
    nat::AnswerXml(ppBody, pParams, pPage.Get());
    return XRES_OK;
}

int32_t COrlimVPNTable::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    nat::PathList(ppPaths, {u"/vpntable/statistics", u"/vpntable/sessions"});
    return XRES_OK;
}

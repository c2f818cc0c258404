// OrlimRoutingTable.cpp: registrations, sessions, device links, their clean-up and documents.
#include "forwarding/OrlimRoutingTable.h"

#include <algorithm>

#include "core/IOrlimXMLTag.h"
#include "forwarding/NatSupport.h"
#include "forwarding/RoutingRecords.h"
#include "kernel/IOrlimServices.h"

namespace {

constexpr Time100ns kNoEntries = INT64_MAX;

Time100ns ClockNow() { return g_pServices ? g_pServices->GetTime() : 0; }

std::optional<std::u16string> Opt(IWideString* p) {
    if (!p) return std::nullopt;
    return nat::Text(p);
}

// deviceuid "@" useruid; no useruid without "@".
void SplitUid(const std::u16string& uid, std::u16string& device, std::optional<std::u16string>& user) {
    const size_t nAt = uid.find(u'@');
    if (nAt == std::u16string::npos) {
        device = uid;
        user.reset();
    } else {
        device = uid.substr(0, nAt);
        user = uid.substr(nAt + 1);
    }
}

}  // namespace

COrlimRoutingTable::COrlimRoutingTable() noexcept {
    m_Callback.m_pOwner = this;
    m_mRegistrations.SetWindow(100000000LL);
}

COrlimRoutingTable::~COrlimRoutingTable() {
    TRef<ISimpleThreadOnThread> pThread;
    {
        CAutoLock lock(ObjectLock());
        pThread = std::move(m_pThread);
    }
    pThread.Reset();
}

IObject* COrlimRoutingTable::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimRoutingTable:
        case IID_RoutingRegistry:
        case IID_Object:
            return Iface<IOrlimRoutingTable>();
        case IID_HttpPageProvider:
            return Iface<IHttpPageProvider>();
        case IID_ClassInfo:
            return Iface<IClassInfo>();
        default:
            return nullptr;
    }
}

void COrlimRoutingTable::ResortLocked(SSession* pSession) noexcept {
    m_SessionsByTime.erase({pSession->tSortKey, pSession});
    pSession->tSortKey = kNoEntries;
    for (const SEntry& e : pSession->entries) pSession->tSortKey = std::min(pSession->tSortKey, e.tLastAction);
    m_SessionsByTime.insert({pSession->tSortKey, pSession});
}

void COrlimRoutingTable::RemoveSessionLocked(SSession* pSession) noexcept {
    m_SessionsByTime.erase({pSession->tSortKey, pSession});
    m_Sessions.erase(pSession->sUserUid);  // destroys it
}

int32_t COrlimRoutingTable::Register(IWideString* pUid, IWideString* pService, IWideString* pGid, IWideString* pURL,
                                     IWideString* pInfo, IWideString* pFrom) {
    CAutoLock lock(ObjectLock());
    if (!m_pThread && CreateInstanceById(m_pThread)) (void)m_pThread->Start(&m_Callback, "RoutingTable GC");
    if (!pUid || !pGid) return XRES_FAIL;
    m_mRegistrations.Add(0);
    std::u16string device;
    std::optional<std::u16string> user;
    SplitUid(nat::Text(pUid), device, user);
    if (!user) return XRES_FAIL;
    const Time100ns tNow = ClockNow();
    const std::u16string gid = nat::Text(pGid);
    const std::optional<std::u16string> service = Opt(pService);

    auto it = m_Sessions.find(*user);
    SSession* pSession = it == m_Sessions.end() ? nullptr : it->second.get();
    SEntry fresh{gid, Opt(pURL), device, service, Opt(pFrom), tNow, tNow};
    if (pSession) {
        auto entry = std::find_if(pSession->entries.begin(), pSession->entries.end(), [&](const SEntry& e) {
            return e.sDeviceUid == device && e.sGid == gid && e.sService == service;
        });
        if (entry != pSession->entries.end()) {
            entry->tLastAction = tNow;
            if (pURL) entry->sURL = nat::Text(pURL);
            if (pFrom) entry->sFrom = nat::Text(pFrom);
        } else {
            pSession->entries.push_back(fresh);
        }
        if (pInfo) pSession->sInfo = nat::Text(pInfo);
        ResortLocked(pSession);
    } else {
        auto pNew = std::make_unique<SSession>();
        pNew->sUserUid = *user;
        pNew->sInfo = Opt(pInfo);
        pNew->tSortKey = tNow;
        pNew->entries.push_back(fresh);
        pNew->tCreated = tNow;
        m_SessionsByTime.insert({pNew->tSortKey, pNew.get()});
        m_Sessions.emplace(*user, std::move(pNew));
    }
    auto link = m_DeviceLinks.find(device);
    if (link != m_DeviceLinks.end()) {
        m_DeviceLinksByTime.erase({link->second.tTime, device});
        m_DeviceLinks.erase(link);
    }
    m_DeviceLinks[device] = SLink{*user, tNow};
    m_DeviceLinksByTime.insert({tNow, device});
    return XRES_OK;
}

int32_t COrlimRoutingTable::Unregister(IWideString* pUid, IWideString* pService, IWideString* pGid) {
    if (!pUid || !pGid) return XRES_FAIL;
    std::u16string device;
    std::optional<std::u16string> user;
    SplitUid(nat::Text(pUid), device, user);
    if (!user) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    auto it = m_Sessions.find(*user);
    if (it == m_Sessions.end()) return XRES_FAIL;
    SSession* pSession = it->second.get();
    const std::u16string gid = nat::Text(pGid);
    const std::optional<std::u16string> service = Opt(pService);
    auto entry = std::find_if(pSession->entries.begin(), pSession->entries.end(), [&](const SEntry& e) {
        return e.sDeviceUid == device && e.sGid == gid && e.sService == service;
    });
    if (entry == pSession->entries.end()) return 1;
    pSession->entries.erase(entry);
    if (!pSession->entries.empty()) {
        ResortLocked(pSession);
        return 1;
    }
    RemoveSessionLocked(pSession);
    return 0;
}

void COrlimRoutingTable::GetNatClientNatServers(INatClientNatServers** ppOut, IWideString* pUid, IWideString* pService) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pUid) return;
    std::u16string device;
    std::optional<std::u16string> user;
    SplitUid(nat::Text(pUid), device, user);
    const std::optional<std::u16string> service = Opt(pService);
    std::vector<TRef<CRoutingRecord>> records;
    std::optional<std::u16string> info;
    {
        CAutoLock lock(ObjectLock());
        if (!user) {
            auto link = m_DeviceLinks.find(device);
            if (link == m_DeviceLinks.end()) return;
            user = link->second.sUserUid;
        }
        auto it = m_Sessions.find(*user);
        if (it == m_Sessions.end()) return;
        const SSession& session = *it->second;
        const Time100ns tCut = ClockNow() - Time100ns(m_nTimeoutMS) * 10000;
        for (const SEntry& e : session.entries) {
            if (e.sService != service || e.tLastAction < tCut) continue;
            TRef<CRoutingRecord> pRecord(new (std::nothrow) CRoutingRecord());
            if (!pRecord) continue;
            pRecord->m_sUid = session.sUserUid;
            pRecord->m_sDeviceUid = e.sDeviceUid;
            pRecord->m_sGid = e.sGid;
            pRecord->m_sURL = e.sURL;
            pRecord->m_nTime = nat::UnixMsOfClock(e.tLastAction);
            pRecord->m_nCreated = nat::UnixMsOfClock(e.tCreated);
            records.push_back(std::move(pRecord));
        }
        info = session.sInfo;
    }
    if (records.empty()) return;
    *ppOut = CNatClientNatServers::Make(std::move(records), std::move(info)).Detach();
}

void COrlimRoutingTable::WriteSessionItem(IOrlimXMLTag* pParent, const SSession& session, bool bForStatistics) noexcept {
    TRef<IOrlimXMLTag> pItem = nat::NewElement(u"item");
    if (!pItem) return;
    const Time100ns tNow = ClockNow();
    nat::SetAttribute(pItem.Get(), u"useruid", session.sUserUid);
    nat::SetAttribute(pItem.Get(), u"info", session.sInfo);
    if (bForStatistics) {
        nat::SetAttribute(pItem.Get(), u"created64", nat::Decimal(nat::UnixMsOfClock(session.tCreated)));
    } else if (session.tSortKey != kNoEntries) {
        nat::SetAttribute(pItem.Get(), u"lastAction", nat::DurationText(tNow - session.tSortKey));
    }
    std::vector<const SEntry*> entries;
    for (const SEntry& e : session.entries) entries.push_back(&e);
    if (bForStatistics) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const SEntry* a, const SEntry* b) { return a->tLastAction > b->tLastAction; });
    }
    for (const SEntry* e : entries) {
        TRef<IOrlimXMLTag> pUrl = nat::NewElement(u"url");
        nat::SetAttribute(pUrl.Get(), u"deviceuid", e->sDeviceUid);
        nat::SetAttribute(pUrl.Get(), u"service", e->sService);
        nat::SetAttribute(pUrl.Get(), u"gid", e->sGid);
        nat::SetAttribute(pUrl.Get(), u"url", e->sURL);
        nat::SetAttribute(pUrl.Get(), u"from", e->sFrom);
        if (bForStatistics) {
            nat::SetAttribute(pUrl.Get(), u"time64", nat::Decimal(nat::UnixMsOfClock(e->tLastAction)));
            nat::SetAttribute(pUrl.Get(), u"created64", nat::Decimal(nat::UnixMsOfClock(e->tCreated)));
        } else {
            nat::SetAttribute(pUrl.Get(), u"lastAction", nat::DurationText(tNow - e->tLastAction));
        }
        nat::AddChild(pItem.Get(), pUrl.Get());
    }
    nat::AddChild(pParent, pItem.Get());
}

void COrlimRoutingTable::GetStatistics(IOrlimXMLTag** ppOut, IWideString* pFilter, int32_t nLimit) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pStatistics = nat::NewElement(u"statistics");
    if (!pStatistics) return;
    const std::u16string filter = nat::Text(pFilter);
    CAutoLock lock(ObjectLock());
    int32_t nEvents256 = 0;
    m_mRegistrations.GetRates(&nEvents256, nullptr, nullptr, false);
    nat::SetAttribute(pStatistics.Get(), u"count", nat::Decimal(int64_t(m_Sessions.size())));
    nat::SetAttribute(pStatistics.Get(), u"register-fps", nat::Fixed8Text(nEvents256));
    if (!filter.empty()) {
        int32_t nListed = 0;
        for (const auto& [user, pSession] : m_Sessions) {
            bool bListed = filter == u"*" || filter == user;
            for (const SEntry& e : pSession->entries) bListed = bListed || e.sDeviceUid == filter;
            if (!bListed) continue;
            WriteSessionItem(pStatistics.Get(), *pSession, true);
            if (nLimit > 0 && ++nListed >= nLimit) break;
        }
    }
    *ppOut = pStatistics.Detach();
}

int32_t COrlimRoutingTable::SetTimeout(int32_t nMs) {
    CAutoLock lock(ObjectLock());
    // A period of 0 or less would make the clean-up thread step without pause under the lock.
    m_nTimeoutMS = std::max(nMs, kMinTimeoutMs);
    if (m_pThread) (void)m_pThread->Wake();
    return XRES_OK;
}

int32_t COrlimRoutingTable::Clear() {
    CAutoLock lock(ObjectLock());
    m_SessionsByTime.clear();
    m_Sessions.clear();
    return XRES_OK;
}

void COrlimRoutingTable::GetTableStatistics(IOrlimXMLTag** ppOut, bool bWithItems) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pRoot = nat::NewElement(u"natStatistics");
    TRef<IOrlimXMLTag> pTable = nat::NewElement(u"table");
    if (!pRoot || !pTable) return;
    CAutoLock lock(ObjectLock());
    CWideStringRef stat = m_mRegistrations.GetText(false, false, true);
    nat::SetAttribute(pRoot.Get(), u"stat", nat::Text(stat.Get()));
    nat::SetAttribute(pTable.Get(), u"nItems", nat::Decimal(int64_t(m_SessionsByTime.size())));
    if (bWithItems) {
        for (const auto& [tKey, pSession] : m_SessionsByTime) WriteSessionItem(pTable.Get(), *pSession, false);
    }
    nat::AddChild(pRoot.Get(), pTable.Get());
    *ppOut = pRoot.Detach();
}

int32_t COrlimRoutingTable::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (!ppBody) return XRES_OK;
    const std::u16string path = nat::RequestPath(pParams);
    if (path != u"/routingtable/statistics" && path != u"/routingtable/sessions") return XRES_OK;
    TRef<IOrlimXMLTag> pPage;
    GetTableStatistics(pPage.Receive(), path == u"/routingtable/sessions");
    nat::AnswerXml(ppBody, pParams, pPage.Get());
    return XRES_OK;
}

int32_t COrlimRoutingTable::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    nat::PathList(ppPaths, {u"/routingtable/statistics", u"/routingtable/sessions"});
    return XRES_OK;
}

int32_t COrlimRoutingTable::CThreadCallback::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
    (void)pThread;
    return m_pOwner->Collect();
}

int32_t COrlimRoutingTable::Collect() noexcept {
    CAutoLock lock(ObjectLock());
    const int32_t nResult = m_nTimeoutMS;
    const Time100ns tPeriod = Time100ns(m_nTimeoutMS) * 10000;
    if (m_tCollect.m_tStart != TIME_UNSET && !m_tCollect.IsElapsed(tPeriod, false)) return nResult;
    (void)m_tCollect.Restart();
    const Time100ns tCut = ClockNow() - tPeriod;
    std::vector<SSession*> emptied, shortened;
    for (const auto& [tKey, pSession] : m_SessionsByTime) {
        if (tKey >= tCut) break;
        std::erase_if(pSession->entries, [tCut](const SEntry& e) { return e.tLastAction < tCut; });
        (pSession->entries.empty() ? emptied : shortened).push_back(pSession);
    }
    for (SSession* p : emptied) RemoveSessionLocked(p);
    for (SSession* p : shortened) ResortLocked(p);
    while (!m_DeviceLinksByTime.empty() && m_DeviceLinksByTime.begin()->first < tCut) {
        m_DeviceLinks.erase(m_DeviceLinksByTime.begin()->second);
        m_DeviceLinksByTime.erase(m_DeviceLinksByTime.begin());
    }
    return nResult;
}

// OrlimRoutingClientMulti.cpp: the routing client cache.
#include "forwarding/OrlimRoutingClientMulti.h"

#include <algorithm>
#include <vector>

#include "forwarding/OrlimRoutingClient.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IOrlimServices.h"
#include "net/INatClientNatServers.h"

COrlimRoutingClientMulti::COrlimRoutingClientMulti() noexcept {
    m_pRefusals = std::shared_ptr<CRoutingRefusalLog>(new (std::nothrow) CRoutingRefusalLog());
    try {
        m_pAnchor = std::make_shared<nat::TWeakAnchor<COrlimRoutingClientMulti>>(this, m_Lifetime.m_nRefs);
    } catch (...) {
        // Without an anchor no clean-up is scheduled: calls clean up.
    }
}

COrlimRoutingClientMulti::~COrlimRoutingClientMulti() {
    if (m_pAnchor) m_pAnchor->Clear();
    m_Index.clear();
    m_Entries.clear();  // each client stops its rows
}

IObject* COrlimRoutingClientMulti::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimRoutingClientMulti:
        case IID_Object:
            return Iface<IOrlimRoutingClientMulti>();
        case IID_ClassInfo:
            return Iface<IClassInfo>();
        default:
            return nullptr;
    }
}

int32_t COrlimRoutingClientMulti::EntryCount() noexcept {
    CAutoLock lock(ObjectLock());
    return int32_t(m_Entries.size());
}

bool COrlimRoutingClientMulti::HasEntry(const std::u16string& server) noexcept {
    CAutoLock lock(ObjectLock());
    return m_Index.count(server) != 0;
}

void COrlimRoutingClientMulti::GetNatClientNatServersM(INatClientNatServers** ppOut, IWideString* pUid,
                                                       IWideString* pServer, IWideString* pService) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pUid || !pServer) return;
    TRef<IOrlimRoutingClient> pClient;
    std::vector<TRef<IOrlimRoutingClient>> removed;  // released after the lock: they stop their rows
    try {
        const std::u16string server = nat::Text(pServer);
        CAutoLock lock(ObjectLock());
        auto it = m_Index.find(server);
        if (it != m_Index.end()) {
            m_Entries.splice(m_Entries.begin(), m_Entries, it->second);
            pClient = it->second->pClient;
            (void)it->second->tLastUse.Restart();
        } else if (CreateInstanceById(pClient)) {
            COrlimRoutingClient* pOurs = dynamic_cast<COrlimRoutingClient*>(pClient.Get());
            // A client that cannot be held to a peer-named server's terms is not used for one.
            if (pOurs) pOurs->LimitAsPeerNamed(m_pRefusals);
            if (pOurs && pClient->SetRoutingServer(pServer) >= 0) {
                m_Entries.push_front(SEntry{server, pClient, CPeriodTimer()});
                (void)m_Entries.front().tLastUse.Restart();
                try {
                    m_Index.emplace(server, m_Entries.begin());
                } catch (...) {
                    m_Entries.pop_front();
                    throw;
                }
            } else {
                removed.push_back(std::move(pClient));
            }
        }
        ExpireLocked(removed);
        ScheduleCollectLocked();
    } catch (...) {
        // Out of memory: no client for this call.
        pClient.Reset();
    }
    removed.clear();
    if (pClient) pClient->GetNatClientNatServers(ppOut, pUid, pService);
}

void COrlimRoutingClientMulti::ExpireLocked(std::vector<TRef<IOrlimRoutingClient>>& rRemoved) noexcept {
    while (!m_Entries.empty() &&
           (m_Entries.size() > kMaxEntries || m_Entries.back().tLastUse.IsElapsed(kIdleLife, false))) {
        try {
            rRemoved.push_back(std::move(m_Entries.back().pClient));
        } catch (...) {
            // Released here, under the lock: a peer-named client has no worker to wait for.
            m_Entries.back().pClient.Reset();
        }
        m_Index.erase(m_Entries.back().sServer);
        m_Entries.pop_back();
    }
}

void COrlimRoutingClientMulti::ScheduleCollectLocked() noexcept {
    if (m_bCollectScheduled || m_Entries.empty()) return;
    const Time100ns tIdle = m_Entries.back().tLastUse.GetElapsed(false);
    const int64_t nDueMs = std::max<int64_t>(0, (kIdleLife - tIdle) / 10000) + 100;
    TRef<IAsynchronizer> pExecutor;
    if (!m_pAnchor) return;  // the next call cleans up
    auto pJob = MakeDelegate<void()>("COrlimRoutingClientMulti::GetNatClientNatServersM", nullptr,
                                     [pAnchor = m_pAnchor] {
                                         if (auto pSelf = pAnchor->Lock()) pSelf->Collect();
                                     });
    if (!pJob || !CreateInstanceById(pExecutor)) return;
    m_bCollectScheduled = true;
    pExecutor->Asynchronize(nullptr, TRef<IDelegate>(pJob->AsDelegate()), int32_t(std::min<int64_t>(nDueMs, INT32_MAX)), 3);
}

void COrlimRoutingClientMulti::Collect() noexcept {
    std::vector<TRef<IOrlimRoutingClient>> removed;
    {
        CAutoLock lock(ObjectLock());
        m_bCollectScheduled = false;
        ExpireLocked(removed);
        ScheduleCollectLocked();
    }
    removed.clear();
}

// OrlimRoutingClientMulti.cpp: the routing client cache.
#include "forwarding/OrlimRoutingClientMulti.h"

#include <vector>

#include "forwarding/NatSupport.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IOrlimServices.h"
#include "net/INatClientNatServers.h"

COrlimRoutingClientMulti::COrlimRoutingClientMulti() noexcept { (void)m_tCollect.Restart(); }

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

void COrlimRoutingClientMulti::GetNatClientNatServersM(INatClientNatServers** ppOut, IWideString* pUid,
                                                       IWideString* pServer, IWideString* pService) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pUid || !pServer) return;
    const std::u16string server = nat::Text(pServer);
    TRef<IOrlimRoutingClient> pClient;
    {
        CAutoLock lock(ObjectLock());
        auto it = m_Entries.find(server);
        if (it != m_Entries.end()) {
            pClient = it->second.pClient;
            (void)it->second.tLastUse.Restart();
        } else if (CreateInstanceById(pClient)) {
            if (pClient->SetRoutingServer(pServer) >= 0) {
                SEntry entry;
                entry.pClient = pClient;
                (void)entry.tLastUse.Restart();
                m_Entries.emplace(server, std::move(entry));
            } else {
                pClient.Reset();
            }
        }
        if (m_tCollect.IsElapsed(kIdleLife, true)) {
            TRef<IAsynchronizer> pExecutor;
            TRef<IObject> pHolder(Iface<IOrlimRoutingClientMulti>());
            auto pJob = MakeDelegate<void()>("COrlimRoutingClientMulti::GetNatClientNatServersM", pHolder.Get(),
                                             [this] { CollectIdle(); });
            if (pJob && CreateInstanceById(pExecutor)) pExecutor->Asynchronize(nullptr, TRef<IDelegate>(pJob->AsDelegate()), 0, 3);
        }
    }
    if (pClient) pClient->GetNatClientNatServers(ppOut, pUid, pService);
}

void COrlimRoutingClientMulti::CollectIdle() noexcept {
    std::vector<TRef<IOrlimRoutingClient>> removed;  // released after the lock: they stop threads
    CAutoLock lock(ObjectLock());
    for (auto it = m_Entries.begin(); it != m_Entries.end();) {
        if (it->second.tLastUse.IsElapsed(kIdleLife, false)) {
            removed.push_back(std::move(it->second.pClient));
            it = m_Entries.erase(it);
        } else {
            ++it;
        }
    }
    CAutoUnlock unlock(ObjectLock());
    removed.clear();
}

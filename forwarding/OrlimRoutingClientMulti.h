// OrlimRoutingClientMulti.h: COrlimRoutingClientMulti ("OrlimRoutingClientMulti", 1445), the
// routing client cache that resolves "#" + host + ":" + port strings into routing clients.
#pragma once
#include <map>
#include <string>

#include "forwarding/IOrlimRoutingClient.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"
#include "net/IOrlimRoutingClientMulti.h"

// The object lock guards the entries and the clean-up pacing; it is never held while a routing
// client asks its server, so queries for different servers (and for the same one) run in
// parallel. Entries unused for 10 minutes are removed by a clean-up on the executor, started at
// most once per 10 minutes by the first query after the period.
class COrlimRoutingClientMulti final
    : public TLockableObject<IOrlimRoutingClientMulti, TClassInfo<IID_OrlimRoutingClientMulti, 0, 1165>> {
public:
    static constexpr Time100ns kIdleLife = 6000000000LL;  // 10 minutes

    COrlimRoutingClientMulti() noexcept;
    IObject* QueryInterface(InterfaceId nId) override;
    void GetNatClientNatServersM(INatClientNatServers** ppOut, IWideString* pUid, IWideString* pServer,
                                 IWideString* pService) override;

    // The number of cached clients (for tests and pages).
    int32_t EntryCount() noexcept;

private:
    struct SEntry {
        TRef<IOrlimRoutingClient> pClient;
        CPeriodTimer tLastUse;
    };
    void CollectIdle() noexcept;

    std::map<std::u16string, SEntry> m_Entries;  // case-sensitive keys
    CPeriodTimer m_tCollect;
};

// OrlimRoutingClientMulti.h: COrlimRoutingClientMulti ("OrlimRoutingClientMulti", 1445), the
// routing client cache that resolves "#" + host + ":" + port strings into routing clients.
#pragma once
#include <list>
#include <string>
#include <unordered_map>

#include <memory>
#include <vector>

#include "forwarding/IOrlimRoutingClient.h"
#include "forwarding/NatSupport.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"
#include "net/IOrlimRoutingClientMulti.h"

// The routing server strings come from the peers of programmable forwards, who choose host and
// port: every client made here is on the terms of a peer-named server (no redirect, small
// answers, a deadline, no worker thread; COrlimRoutingClient::LimitAsPeerNamed) and tells the
// answers it refuses to one refusal log that outlives them (m_pRefusals), the cache holds
// at most kMaxEntries clients (the least recently used goes first), and a client unused for
// kIdleLife goes, by a clean-up on the executor that is due then, whether or not calls come.
//
// The object lock guards the entries and the clean-up's schedule; it is never held while a
// routing client asks its server, so queries for different servers (and for the same one) run in
// parallel.
class CRoutingRefusalLog;

class COrlimRoutingClientMulti final
    : public TLockableObject<IOrlimRoutingClientMulti, TClassInfo<IID_OrlimRoutingClientMulti, 0, 1165>> {
public:
    static constexpr Time100ns kIdleLife = 600000000LL;  // 60 s
    static constexpr size_t kMaxEntries = 256;

    COrlimRoutingClientMulti() noexcept;
    ~COrlimRoutingClientMulti() override;
    IObject* QueryInterface(InterfaceId nId) override;
    void GetNatClientNatServersM(INatClientNatServers** ppOut, IWideString* pUid, IWideString* pServer,
                                 IWideString* pService) override;

    // The number of cached clients (for tests and pages).
    int32_t EntryCount() noexcept;
    // Whether a client for the string is cached (for tests).
    bool HasEntry(const std::u16string& server) noexcept;
    // The object as an IObject (what the clean-up's reference takes).
    IObject* Principal() noexcept { return Iface<IOrlimRoutingClientMulti>(); }

private:
    struct SEntry {
        std::u16string sServer;
        TRef<IOrlimRoutingClient> pClient;
        CPeriodTimer tLastUse;
    };
    using CEntries = std::list<SEntry>;  // the most recently used first

    // Moves the entries unused for kIdleLife (and those past kMaxEntries) into rRemoved. Caller
    // holds the lock; rRemoved is released after it.
    void ExpireLocked(std::vector<TRef<IOrlimRoutingClient>>& rRemoved) noexcept;
    // Schedules the clean-up for when the least recently used entry turns idle, unless one is
    // scheduled or there is nothing to clean. Caller holds the lock.
    void ScheduleCollectLocked() noexcept;
    void Collect() noexcept;

    CEntries m_Entries;
    std::unordered_map<std::u16string, CEntries::iterator> m_Index;  // case-sensitive keys
    bool m_bCollectScheduled = false;
    // Shared by every client made here, so that a burst of refusals outlives the client that met it.
    std::shared_ptr<CRoutingRefusalLog> m_pRefusals;
    // What the scheduled clean-up holds: it never keeps the cache alive.
    std::shared_ptr<nat::TWeakAnchor<COrlimRoutingClientMulti>> m_pAnchor;
};

// OrlimVPNWaitingBank.h: the waiting bank (class "OrlimVPNWaitingBank"), where the NAT-server side
// parks the tunnels NAT clients open until a user's connection takes one.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "forwarding/IOrlimVPNWaitingBank.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"
#include "net/IInetSocket.h"

// The key of a host text: the text without one leading "udpn." or else "udp." (case-sensitive).
std::u16string WaitingBankKey(const char16_t* pHost);

// The forwarder makes one and keeps it for its life. One lock (the object lock) guards the map and
// the parking counter; no call blocks or calls out while holding it except the sockets' own
// IsConnected and GetIdleTime, which take only the socket's lock. Every slot may be called from any
// thread.
class COrlimVPNWaitingBank final
    : public TLockableObject<IOrlimVPNWaitingBank, TClassInfo<IID_OrlimVPNWaitingBank, 0, 1164>> {
public:
    // The most tunnels parked under one key: a peer that opens tunnels faster than users take them
    // (or opens them to exhaust the forwarder) is refused beyond it.
    static constexpr size_t kMaxTunnelsPerKey = 64;
    // A tunnel idle longer than this (100 ns) is dead and dropped by the next purge.
    static constexpr Time100ns kMaxIdle = 600000000;

    COrlimVPNWaitingBank() noexcept = default;
    ~COrlimVPNWaitingBank() override;

    IObject* QueryInterface(InterfaceId nId) override;

    void GetStatistics(IOrlimXMLTag** ppOut, IOrlimXMLTag* pParent) override;
    int32_t Add(const char16_t* pHost, IInetConnection* pSocket) override;
    bool Remove(const char16_t* pHost, IInetConnection* pSocket) override;
    bool Contains(const char16_t* pHost, IInetConnection* pSocket) override;
    void TakeFirst(IInetConnection** ppOut, const char16_t* pHost) override;

private:
    struct SParkedTunnel {
        int64_t nId = 0;
        TRef<IInetConnection> pSocket;
        CPeriodTimer tParked;
    };
    using CTunnelList = std::vector<SParkedTunnel>;

    static bool IsParkedTunnelAlive(IInetConnection* pSocket) noexcept;
    // Drops the dead tunnels of a list; the caller holds the lock. The dropped references go into
    // rDropped, to be released after the lock.
    void PurgeLocked(CTunnelList& rList, std::vector<TRef<IInetConnection>>& rDropped);

    int64_t m_nNextId = 0;
    std::map<std::u16string, CTunnelList> m_Hosts;  // key -> tunnels, oldest first
    bool m_bFullLogged = false;                      // the refusal beyond the cap is logged once
};

// IOrlimVPNWaitingBank.h: the waiting bank (1444, also answered for 1084) in which the NAT-server
// side parks the tunnels NAT clients open, keyed by the device UID of their hello.
#pragma once
#include "kernel/IObject.h"

class IOrlimXMLTag;
class IInetConnection;

// Keys: a host text without a leading "udpn." or, failing that, "udp." (case-sensitive), so a
// host written with either prefix and without it share one key. A tunnel is alive while its socket
// reports connected and (for a reliable-UDP socket) it has been idle at most 60 s; dead tunnels are
// dropped by TakeFirst and GetStatistics (their sockets are released, never closed). At most 64
// tunnels wait under one key: more are refused (the socket is not parked). One lock serialises
// every slot; none blocks. Every slot may be called from any thread.
class IOrlimVPNWaitingBank : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimVPNWaitingBank;

    // Slot 2: the statistics: pParent when given, else a new element "nat-server-bank", with one
    // "host" child per key ("globalID", "n", and a "socket" child per tunnel with "id", "age-sec",
    // "action-sec", "comments"). *ppOut receives it with a reference (null when out of memory).
    virtual void GetStatistics(IOrlimXMLTag** ppOut, IOrlimXMLTag* pParent) = 0;
    // Slot 3: parks pSocket (reference kept) under pHost's key as the newest tunnel. XRES_OK;
    // XRES_INVALIDARG for a null host or socket; XRES_QUEUEFULL, with nothing parked, when the key
    // already holds the most tunnels allowed.
    virtual int32_t Add(const char16_t* pHost, IInetConnection* pSocket) = 0;
    // Slot 4: takes pSocket (by identity) out of pHost's key; drops the key when its list is then
    // empty. True when it was parked there.
    virtual bool Remove(const char16_t* pHost, IInetConnection* pSocket) = 0;
    // Slot 5: true while pSocket is parked under pHost's key.
    virtual bool Contains(const char16_t* pHost, IInetConnection* pSocket) = 0;
    // Slot 6: drops the key's dead tunnels, then takes out the oldest one into *ppOut (with the
    // bank's reference); null when none waits.
    virtual void TakeFirst(IInetConnection** ppOut, const char16_t* pHost) = 0;
};

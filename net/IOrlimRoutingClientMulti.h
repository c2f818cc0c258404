// IOrlimRoutingClientMulti.h: the routing client cache (1445), which the connection factory asks
// for the NAT servers of a "#" target.
#pragma once
#include "kernel/IObject.h"

class INatClientNatServers;
class IWideString;

// Keeps one routing client per routing server string ("#" + host + ":" + port) while it is used.
// Every slot may be called from any thread; a query blocks while the routing server is asked.
class IOrlimRoutingClientMulti : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimRoutingClientMulti;

    // Slot 2: *ppOut = the NAT servers the routing server pServer knows for pUid and pService (may
    // be null): an empty answer when the server does not answer; null for a null uid or server, or
    // a server string that is not "#" + host + ":" + port.
    virtual void GetNatClientNatServersM(INatClientNatServers** ppOut, IWideString* pUid, IWideString* pServer,
                                         IWideString* pService) = 0;

protected:
    IOrlimRoutingClientMulti() = default;
    ~IOrlimRoutingClientMulti() = default;
};

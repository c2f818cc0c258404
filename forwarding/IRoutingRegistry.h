// IRoutingRegistry.h: the part the routing client and the routing table share (1434).
#pragma once
#include "kernel/IObject.h"

class INatClientNatServers;
class IOrlimXMLTag;
class IWideString;

// Registrations of (uid, service, gid) with optional url, info and from, and queries for the NAT
// servers a device is registered with. Every slot may be called from any thread.
class IRoutingRegistry : public IObject {
public:
    static constexpr InterfaceId kIid = IID_RoutingRegistry;

    // Slot 2: registers; uid and gid are required, the rest may be null. The client queues the
    // registration and answers XRES_FAIL always; the table answers XRES_OK or XRES_FAIL.
    virtual int32_t Register(IWideString* pUid, IWideString* pService, IWideString* pGid, IWideString* pURL,
                             IWideString* pInfo, IWideString* pFrom) = 0;
    // Slot 3: removes a registration (the client: queued, XRES_FAIL always; the table: XRES_FAIL on
    // bad input or without a session, 0 when the session ended, 1 otherwise).
    virtual int32_t Unregister(IWideString* pUid, IWideString* pService, IWideString* pGid) = 0;
    // Slot 4: *ppOut = the NAT servers of a device or user for a service (see the implementations
    // for when the answer is empty or null).
    virtual void GetNatClientNatServers(INatClientNatServers** ppOut, IWideString* pUid, IWideString* pService) = 0;
    // Slot 5: *ppOut = a new "statistics" element: "count", "register-fps" and, for a filter, the
    // sessions that match it (at most nLimit when nLimit > 0).
    virtual void GetStatistics(IOrlimXMLTag** ppOut, IWideString* pFilter, int32_t nLimit) = 0;

protected:
    IRoutingRegistry() = default;
    ~IRoutingRegistry() = default;
};

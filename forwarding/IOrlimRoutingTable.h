// IOrlimRoutingTable.h: the routing table (1432), the server side of the routing exchanges.
#pragma once
#include "forwarding/IRoutingRegistry.h"

// Registrations grouped by user (uid = deviceuid "@" useruid), with their expiry, and the answers
// a routing server gives. Answers IRoutingRegistry (1434) with this interface and IHttpPageProvider
// (169) with "/routingtable/statistics" and "/routingtable/sessions". Every slot may be called
// from any thread.
class IOrlimRoutingTable : public IRoutingRegistry {
public:
    static constexpr InterfaceId kIid = IID_OrlimRoutingTable;

    // Slots 2-5 are those of IRoutingRegistry.
    // Slot 6: the life of an entry without action, in ms (at least 1000 is used). XRES_OK.
    virtual int32_t SetTimeout(int32_t nMs) = 0;
    // Slot 7: forgets every session (device links stay). XRES_OK.
    virtual int32_t Clear() = 0;
    // Slot 8: *ppOut = a new "natStatistics" element (the admin page), with the sessions when
    // bWithItems.
    virtual void GetTableStatistics(IOrlimXMLTag** ppOut, bool bWithItems) = 0;

protected:
    IOrlimRoutingTable() = default;
    ~IOrlimRoutingTable() = default;
};

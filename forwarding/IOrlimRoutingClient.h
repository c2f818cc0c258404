// IOrlimRoutingClient.h: the routing client (1433): registrations kept on a grid of routing
// servers, and queries for the NAT servers of a device.
#pragma once
#include "forwarding/IRoutingRegistry.h"

class IOrlimSmartHashBank;

// The size of the grid: server positions per row and rows.
struct RoutingDimensions {
    int32_t m_nCopies = 1;
    int32_t m_nRows = 1;
};

// A uid selects one row by its hash; registrations go to every read-write server of the row (sent
// by the row's "RoutingClient" thread), queries to one server of the row at a time, in rotation.
// Every slot may be called from any thread; the queries block their caller.
class IOrlimRoutingClient : public IRoutingRegistry {
public:
    static constexpr InterfaceId kIid = IID_OrlimRoutingClient;

    // Slots 2-5 are those of IRoutingRegistry.
    // Slot 6: resizes the grid, creating missing rows and emptying no position that stays.
    virtual void SetDimensions(const RoutingDimensions& dimensions) = 0;
    // Slot 7: fills position nY of row nX with a server. XRES_OK; XRES_FAIL when the row does not
    // exist or nY is outside the row.
    [[nodiscard]] virtual int32_t AddServer(int32_t nY, int32_t nX, IWideString* pURL, bool bReadWrite,
                                            IWideString* pGid) = 0;
    // Slot 8: reads the grid ("roaming") and the NAT server table ("natservers") of a configuration.
    virtual void LoadConfig(IOrlimXMLTag* pConfig) = 0;
    // Slot 9: one row with the one server "http://" + host + ":" + port for "#" + host + ":" +
    // port. AddServer's result; XRES_FAIL for any other form.
    [[nodiscard]] virtual int32_t SetRoutingServer(IWideString* pAddress) = 0;
    // Slot 10: replaces the gid -> NAT server URL table with a copy of pServers (wide strings).
    virtual void SetNatServers(IOrlimSmartHashBank* pServers) = 0;
    // Slot 11: *ppOut = the NAT server URL of a gid, or null.
    virtual void GetNatServerURL(IWideString** ppOut, IWideString* pGid) = 0;

protected:
    IOrlimRoutingClient() = default;
    ~IOrlimRoutingClient() = default;
};

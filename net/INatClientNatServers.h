// INatClientNatServers.h: the answer to a query for the NAT servers of a device (1446).
#pragma once
#include "kernel/IObject.h"

class IEnumerator;
class IWideString;

// Immutable: the records (IRoutingRecord) newest "time64" first, and the info text of the answer.
// Any thread.
class INatClientNatServers : public IObject {
public:
    static constexpr InterfaceId kIid = IID_NatClientNatServers;

    // Slot 2: a new enumerator over the records (IRoutingRecord items), newest first.
    virtual void GetServers(IEnumerator** ppOut) = 0;
    // Slot 3: the answer's info with a reference added; null when it had none.
    virtual void GetInfo(IWideString** ppOut) = 0;

protected:
    INatClientNatServers() = default;
    ~INatClientNatServers() = default;
};

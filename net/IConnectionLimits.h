// IConnectionLimits.h: the connection limits of one listening socket.
#pragma once
#include "kernel/IObject.h"
#include "net/IOrlimDeadHostsCache.h"

// Answered by every socket that can listen (TCP and both reliable-UDP protocols). The dead-hosts
// cache counts the peers of every listener; the limits it refuses them by belong to the listener
// they came to, so a firewalled listener's tight limits never reach the peers of another.
// Any thread.
class IConnectionLimits : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ConnectionLimits;

    // Slot 2: the limits this listener's peers meet from now on (copied). Null puts back the
    // cache's own limits (IOrlimDeadHostsCache::SetLimits), which a listener meets until it is
    // given its own; limits that are all off refuse nobody. XRES_OK.
    virtual int32_t SetConnectionLimits(const SDeadHostsLimits* pLimits) = 0;
};

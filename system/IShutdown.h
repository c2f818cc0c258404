// IShutdown.h: rebooting, powering off and logging off the machine (1286).
#pragma once
#include "kernel/IObject.h"

class IShutdown : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Shutdown;
    // Slots 2-4: 0 when the request was accepted, -1 otherwise. bForce: at once, without an
    // orderly stop of the services.
    virtual int32_t Reboot(bool bForce) = 0;
    virtual int32_t PowerOff(bool bForce) = 0;
    virtual int32_t LogOff(bool bForce) = 0;
};

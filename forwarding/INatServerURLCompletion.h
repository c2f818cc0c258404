// INatServerURLCompletion.h: the completion a NAT server request hands its answer to.
#pragma once
#include "kernel/IDelegate.h"

class IWideString;

// A delegate that carries the three answers of a NAT server request: the balancer client sets
// them with SetNatServerAnswer and then calls Invoke (once). Reached only through a typed pointer.
// Invoked without any lock of the balancer client held, so its body may take the lock of the
// object that asked (the tunnel client), which itself calls the balancer client under that lock.
class INatServerURLCompletion : public IDelegate {
public:
    static constexpr InterfaceId kIid = IID_None;

    // Slot 4: stores the session id, the device UID and the NAT server URL of the answer (each may
    // be null; references added) for the next Invoke. XRES_OK.
    virtual int32_t SetNatServerAnswer(IWideString* pSessionId, IWideString* pDeviceUid, IWideString* pURL) = 0;

protected:
    INatServerURLCompletion() = default;
    ~INatServerURLCompletion() = default;
};

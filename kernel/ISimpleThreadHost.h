// ISimpleThreadHost.h: the thread host, which runs a delegate as the step of a thread.
#pragma once
#include "kernel/IObject.h"

class IDelegate;
class ISimpleThread;

// Runs a delegate as the step of a thread: the thread calls the host, the host invokes the
// delegate, and the delegate's int result is the step result (milliseconds to sleep, -2 until
// woken, -3 to stop, any other negative value to run again at once). The thread is named after
// the delegate (IDelegateName). Releasing the host releases the thread, which (as its last
// reference) stops it and waits for it. Any thread, except the delegate's own step.
class ISimpleThreadHost : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SimpleThreadHost;

    // Slot 2: detaches the thread attached before (if any: see CSimpleThreadHost), keeps a
    // reference to pThread and to pTarget (either may be null; the caller holds its own
    // references for the call) and, when both are set, starts pThread with the host as its
    // client under the delegate's name. XRES_OK.
    virtual int32_t Attach(ISimpleThread* pThread, IDelegate* pTarget) = 0;
};

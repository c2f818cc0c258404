// ServiceDispatcher.h: the service side of the service-manager stand-in: the dispatcher that runs
// the service body, the control handler and the status reports.
#pragma once
#include <cstdint>

// Controls delivered to a service.
enum : int32_t {
    EServiceControl_Stop = 1,
    EServiceControl_Shutdown = 5,
};

using PfnServiceMain = void (*)(void* pContext);
using PfnServiceControl = void (*)(int32_t nControl, void* pContext);

// One dispatcher per process. Run works only in a process the stand-in started (its supervisor
// names the service in the environment); elsewhere it fails at once, as a dispatcher does when
// the process was started from a console. In a process started as a service, DeliverControl
// (called by the console signal thread for SIGTERM) queues a control that Run's thread hands to
// the registered handler; a control that comes before Run or before the handler is installed waits
// for them, so a stop sent during start-up is not lost.
// Every function may be called from any thread; one mutex guards the dispatcher's state.
class CServiceDispatcher {
public:
    // True when the stand-in started this process as a service.
    static bool StartedAsService() noexcept;
    // Runs pfnMain(pContext) on a thread of its own and relays controls on the calling thread until
    // it returns. XRES_OK; XRES_FAIL at once when this process was not started as a service or the
    // thread could not be made.
    static int32_t Run(PfnServiceMain pfnMain, void* pContext) noexcept;
    // Installs the control handler (null removes it). XRES_OK.
    static int32_t RegisterControlHandler(PfnServiceControl pfnHandler, void* pContext) noexcept;
    // Queues a control for the handler. True when this process was started as a service (the
    // control is then relayed once Run runs and a handler is installed).
    static bool DeliverControl(int32_t nControl) noexcept;
    // Records the service's state (EServiceState_) for the manager. XRES_OK; XRES_FAIL when this
    // process is no service or the record cannot be written.
    static int32_t SetStatus(int32_t nState) noexcept;
};

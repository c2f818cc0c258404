// IApplication.h: the application interface (36) that the process entry runs.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// Two kinds are registered: kind 0 is the service runner, which decides whether the process runs a
// service command, a service or a console program, and kind 1 is the node agent itself, which the
// runner finds and runs. Implementations add virtual operations of their own after Run; nothing
// calls them through this interface.
class IApplication : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Application;

    // Slot 2: runs until the application is asked to close (through the close notifier) and
    // returns the process exit code. pCommandLine is the whole command-line text. Called once, on
    // the process's main thread.
    virtual int32_t Run(IWideString* pCommandLine) = 0;
};

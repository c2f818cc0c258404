// IAutoRestarter.h: the crash handler and self-restarter (61) and the callback that receives its
// crash reports.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IWinCommandLine;
class IEnumerator;

// Receives the one-line report of a crash on the crashing thread. No id and no count: the owner
// keeps it alive while it is set.
class IProblemListener {
public:
    // Slot 0: the report text ("(eip=...) name ...").
    virtual void OnProblem(IWideString* pText) = 0;

protected:
    ~IProblemListener() = default;
};

// One shared instance. Every slot returns 0.
class IAutoRestarter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_AutoRestarter;
    // Slot 2: installs the crash handler and builds the restart line from the command line (may be
    // null) and the extra arguments (wide strings; the enumerator is released); a crash restarts
    // the program only while bEnabled is set.
    virtual int32_t Enable(IWinCommandLine* pCommandLine, IEnumerator* pExtraArguments, bool bEnabled) = 0;
    // Slot 3: takes the handler away again.
    virtual int32_t Disable() = 0;
    // Slot 4: the listener of crash reports (borrowed).
    virtual int32_t SetProblemListener(IProblemListener* pListener) = 0;
    // Slot 5: restarts the program: in a console, starts the restart line and ends this process;
    // as a service, starts the service-restart process and ends this one when bTerminate is set.
    virtual int32_t SelfRestart(bool bTerminate) = 0;
};

// IProblemReporter.h: the one-question health report (170) that the application and its port
// forwarder answer and the admin self-analysis page asks.
#pragma once
#include "kernel/IObject.h"

class IWideString;

class IProblemReporter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ProblemReporter;

    // Slot 2: 0 when all is well; a negative result code with *ppText describing a problem; a
    // positive value with *ppText describing a lesser problem. *ppText may stay null.
    virtual int32_t GetProblem(IWideString** ppText) = 0;
};

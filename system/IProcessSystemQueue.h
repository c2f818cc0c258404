// IProcessSystemQueue.h: one step of the system's message queue for the main loop (1116).
#pragma once
#include "kernel/IObject.h"

class IProcessSystemQueue : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ProcessSystemQueue;
    // Slot 2: 1 when the queue was empty; 0 after one message was dispatched.
    virtual int32_t PumpMessages() = 0;
};

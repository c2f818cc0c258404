// IProcessPriority.h: the priority of the whole process (65).
#pragma once
#include "kernel/IObject.h"

class IWideString;

class IProcessPriority : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ProcessPriority;
    // Slot 2: by name: "idle", "belownormal", "normal", "abovenormal", "high", "realtime" (exact).
    // SetPriorityClass's result; -1 for a null or unknown name.
    virtual int32_t SetPriorityByName(IWideString* pName) = 0;
    // Slot 3: by index: 0 idle, 1 above normal, 2 normal, 3 below normal, 4 high, 5 realtime
    // (any other: normal). 0, or -1 when the system refused.
    virtual int32_t SetPriorityClass(int32_t nIndex) = 0;
};

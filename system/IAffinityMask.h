// IAffinityMask.h: binding the process to one processor (64).
#pragma once
#include "kernel/IObject.h"

class IAffinityMask : public IObject {
public:
    static constexpr InterfaceId kIid = IID_AffinityMask;
    // Slot 2: binds the process to CPU number nCpu (0-31) alone. 0, or -1 for a number of 32 or more,
    // a processor the system does not have, or a refusal.
    virtual int32_t SetAffinity(int32_t nCpu) = 0;
};

// IDelayedRelease.h: keeps objects alive for a while after their owners let them go (40).
#pragma once
#include "kernel/IObject.h"

class IDelayedRelease : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DelayedRelease;
    // Slot 2: keeps pObject (adds a reference) for nMs from now. 1.
    virtual int32_t KeepAlive(IObject* pObject, int32_t nMs) = 0;
    // Slot 3: keeps pObject without a due time. The list's Add result; 1 when disabled or null.
    virtual int32_t Hold(IObject* pObject) = 0;
    // Slot 4: releases pObject at the next run and asks the kernel for a run at its next tick. 1.
    virtual int32_t ReleaseAtNextTick(IObject* pObject) = 0;
    // Slot 5: releases what is due, outside the queue's lock. 0.
    virtual int32_t ProcessDue() = 0;
    // Slot 6: enables or disables the queue; disabling drops what is held at once. 0.
    virtual int32_t Enable(bool bEnable) = 0;
};

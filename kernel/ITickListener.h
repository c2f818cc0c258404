// ITickListener.h: what the kernel calls every 4 s on its tick.
#pragma once
#include "kernel/IObject.h"

class ITickListener : public IObject {
public:
    static constexpr InterfaceId kIid = IID_TickListener;
    // Slot 2: called on every kernel tick, on the kernel thread or on a creating thread before it
    // exists; must not assume a particular thread.
    virtual void OnTick() = 0;
};

// ITickHook.h: an optional object the kernel calls on every tick (52); no class implements it.
#pragma once
#include "kernel/IObject.h"

class ITickHook : public IObject {
public:
    static constexpr InterfaceId kIid = IID_TickHook;
    // Slot 2: not used by the kernel.
    virtual int32_t Reserved() = 0;
    // Slot 3: called on every kernel tick after the factories and the registry.
    virtual void OnKernelTick() = 0;
};

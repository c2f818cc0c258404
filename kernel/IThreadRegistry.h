// IThreadRegistry.h: the list of every OS thread object that exists (41).
#pragma once
#include "kernel/IObject.h"

class IOSThread;

class IThreadRegistry : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ThreadRegistry;
    // Slot 2: registers a thread object (not counted). 0.
    virtual int32_t Register(IOSThread* pThread) = 0;
    // Slot 3: stores the name pointer (owned by the thread) for the first entry of pThread. 0; -1
    // when it is not registered.
    [[nodiscard]] virtual int32_t SetName(IOSThread* pThread, const char* szName) = 0;
    // Slot 4: removes the first entry of pThread. 0; -1 when it is not registered.
    [[nodiscard]] virtual int32_t Unregister(IOSThread* pThread) = 0;
    // Slot 5: waits (polling every 10 ms) until no thread is registered, at most tTimeout when not 0
    // and never more than 30 s. 0 when empty, -1 when threads remain. pContext is not used.
    [[nodiscard]] virtual int32_t WaitUntilEmpty(void* pContext, Time100ns tTimeout) = 0;
    // Slot 6: takes and releases the registry's lock (the kernel's own forwarder runs its tick). 0.
    virtual int32_t Sync() = 0;
};

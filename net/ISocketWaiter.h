// ISocketWaiter.h: a waiter that watches up to 63 sockets for readability (1440) and the factory
// that makes waiters for one platform's sockets (1441).
#pragma once
#include "kernel/IObject.h"

// Made only by a waiter factory. Every slot may be called from any thread; once RemoveSocket has
// returned, no Wait still covers the removed socket and none reports its context.
class ISocketWaiter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SocketWaiter;

    // Slot 2: waits up to nTimeoutMs for one watched socket to become readable: true with its
    // context in *pnContext; false on time-out or wake.
    [[nodiscard]] virtual bool Wait(int32_t nTimeoutMs, uint64_t* pnContext) = 0;
    // Slot 3: watches socket nHandle with the context (not 0); the slot index + 1, or 0 when every
    // slot is taken. A running Wait sees it from its next call.
    [[nodiscard]] virtual int32_t AddSocket(int64_t nHandle, uint64_t nContext) = 0;
    // Slot 4: stops watching the socket of slot nSlot (AddSocket's result).
    virtual void RemoveSocket(int32_t nSlot) = 0;
    // Slot 5: makes a running or the next Wait return at once.
    virtual void Wake() = 0;
};

class ISocketWaiterFactory : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SocketWaiterFactory;

    // Slot 2: the platform name that groups sockets (a static text).
    virtual const char16_t* GetPlatformName() = 0;
    // Slot 3: how many sockets one waiter watches.
    virtual int32_t GetWaiterCapacity() = 0;
    // Slot 4: a new waiter with one reference into *ppOut (null when it cannot be made).
    virtual void CreateWaiter(ISocketWaiter** ppOut) = 0;
};

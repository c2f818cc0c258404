// IInetSocketSleepWakerManager.h: the process-wide manager that wakes a socket's sleep waker when
// data arrives (1439).
#pragma once
#include "kernel/IObject.h"

class ISleepWaker;
class ISocketWaiterFactory;

// Sockets are grouped by their factory's platform name; each group runs waiter threads
// "InetSocketSleepWaker", each watching up to the factory's capacity. Every slot may be called
// from any thread; the wakes run on the waiter threads outside every lock of the manager.
class IInetSocketSleepWakerManager : public IObject {
public:
    static constexpr InterfaceId kIid = IID_InetSocketSleepWakerManager;

    // Slot 2: registers socket nHandle with its waker (a reference is kept) and the factory of its
    // platform; with bEnable the socket is watched at once. A registered handle or 0 is ignored.
    virtual void AddSocket(int64_t nHandle, ISleepWaker* pContext, ISocketWaiterFactory* pFactory, bool bEnable) = 0;
    // Slot 3: turns watching of a registered socket on or off.
    virtual void EnableWake(int64_t nHandle, bool bEnable) = 0;
    // Slot 4: forgets a registered socket; once it returns its waker is not called any more.
    virtual void RemoveSocket(int64_t nHandle) = 0;
};

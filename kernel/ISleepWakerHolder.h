// ISleepWakerHolder.h: the holder of a sleep waker (1368): whatever an object wakes when something
// it watches happens.
#pragma once
#include "kernel/IObject.h"

class ISleepWaker;

// Sockets answer it so that a polled reader is woken as soon as data arrives; asynchronous
// operation handles and the waker adapter answer it to forward their wakes.
class ISleepWakerHolder : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SleepWakerHolder;

    // Slot 2: replaces the waker (a reference is kept on the new one and the old one is released;
    // null disconnects). XRES_OK; objects that cannot hold one answer a negative code
    // (XRES_NOTAPPLICABLE, or -1 for a socket stream without a socket).
    [[nodiscard]] virtual int32_t SetSleepWaker(ISleepWaker* pWaker) = 0;
    // Slot 3: the held waker with a reference added, or null.
    virtual void GetSleepWaker(ISleepWaker** ppOut) = 0;
};

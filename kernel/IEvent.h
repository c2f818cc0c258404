// IEvent.h: the sleep waker (1359) and the auto-reset event (29).
#pragma once
#include "kernel/IObject.h"

// Something that cuts a thread's sleep short. Any thread.
class ISleepWaker : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SleepWaker;
    // Slot 2: wakes the sleeper (for an event: sets it). The event's SetEvent result.
    virtual int32_t Wake() = 0;
};

// An unnamed auto-reset event: not signalled at creation; a Set lets exactly one waiter through
// (or the next Wait) and the event resets itself. Any thread.
class IEvent : public ISleepWaker {
public:
    static constexpr InterfaceId kIid = IID_Event;
    // Slot 2 is Wake, which sets the event.
    int32_t Set() { return Wake(); }
    // Slot 3: sleeps the calling thread nMs milliseconds without looking at the event.
    virtual void Sleep(int32_t nMs) = 0;
    // Slot 4: the same as slot 5 (kept for the slot order).
    virtual int32_t WaitEvent(int32_t nMs) = 0;
    // Slot 5: waits for the event, nMs < 0 without limit: 0 when the time ran out, 3 when it was
    // signalled (or the wait failed).
    [[nodiscard]] virtual int32_t Wait(int32_t nMs) = 0;
};

enum : int32_t { EEventWait_TimedOut = 0, EEventWait_Signalled = 3 };

// Win32Event.h: CWin32Event, the kernel's auto-reset event object (29, also the sleep waker 1359).
#pragma once
#include "kernel/IEvent.h"
#include "kernel/ObjectBase.h"
#include "platform/AutoResetEvent.h"

// An unnamed auto-reset event, not signalled at creation. One pointer answers 29, 1359 and 1, so
// ISleepWaker::Wake is Set. Every method may be called from any thread.
class CWin32Event final : public TObject<IEvent> {
public:
    CWin32Event() noexcept = default;

    // Answers 29, 1359 and 1 with the same pointer.
    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: sets the event. 1 when set (as the system's SetEvent reports success), 0 when the
    // event could not be set.
    int32_t Wake() override;
    // Slot 3: sleeps nMs milliseconds without looking at the event; 0 yields, a negative nMs
    // returns at once.
    void Sleep(int32_t nMs) override;
    // Slot 4: Wait through the object's table.
    int32_t WaitEvent(int32_t nMs) override;
    // Slot 5: waits for the event, nMs < 0 without limit. EEventWait_TimedOut (0) when the time
    // ran out; EEventWait_Signalled (3) when signalled or when the wait failed.
    int32_t Wait(int32_t nMs) override;

private:
    CAutoResetEvent m_Event;
};

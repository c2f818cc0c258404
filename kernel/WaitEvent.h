// WaitEvent.h: a kernel event held by value, whose waits the executor lists by name.
#pragma once
#include "kernel/IEvent.h"
#include "kernel/IObject.h"

// A kernel event (29) held by value, with waits that the executor's statistics page lists by name
// while they block. Set may be called from any thread; the waits block the calling thread.
class CWaitEvent {
public:
    // Creates the event; without a kernel the waits fail at once.
    CWaitEvent() noexcept;
    ~CWaitEvent();
    CWaitEvent(const CWaitEvent&) = delete;
    CWaitEvent& operator=(const CWaitEvent&) = delete;

    // Sets the event (lets one waiter through). The event's Set result; XRES_FAIL without an event.
    [[nodiscard]] int32_t Set() noexcept;
    // Reports the wait under szName to the executor (MarkSynchronized), waits without limit on the
    // event (slot 5), reports its end and returns the wait's result (EEventWait_Signalled);
    // XRES_FAIL without an event.
    [[nodiscard]] int32_t WaitNamed(const char* szName) noexcept;
    // The same through the event's other wait slot (slot 4).
    int32_t WaitNamedDirect(const char* szName) noexcept;
    // The event (borrowed), null when it could not be made.
    IEvent* GetEvent() const noexcept;

private:
    int32_t WaitNamedInt(const char* szName, bool bDirect) noexcept;

    TRef<IEvent> m_pEvent;
};

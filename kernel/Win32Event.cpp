// Win32Event.cpp: the event object over the platform's auto-reset event.
#include "kernel/Win32Event.h"

#include <chrono>
#include <thread>

IObject* CWin32Event::QueryInterface(InterfaceId nId) {
    if (nId == IID_Event || nId == IID_SleepWaker || nId == IID_Object) return Iface<IEvent>();
    return nullptr;
}

int32_t CWin32Event::Wake() { return m_Event.Set() == XRES_OK ? 1 : 0; }

void CWin32Event::Sleep(int32_t nMs) {
    // 0 gives the rest of the time slice away. A negative time would be a sleep without end (the
    // unsigned reading of the time); no caller wants that, so it does not sleep at all.
    if (nMs == 0) std::this_thread::yield();
    if (nMs <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
}

int32_t CWin32Event::WaitEvent(int32_t nMs) { return Wait(nMs); }

int32_t CWin32Event::Wait(int32_t nMs) {
    // A failed wait counts as signalled: callers treat 3 as "go on" and never spin on a failure.
    return m_Event.Wait(nMs) == XRES_TIMEOUT ? EEventWait_TimedOut : EEventWait_Signalled;
}

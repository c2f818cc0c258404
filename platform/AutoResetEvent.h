// AutoResetEvent.h: an auto-reset event over a mutex and a condition variable on CLOCK_MONOTONIC.
#pragma once
#include <pthread.h>
#include <cstdint>

// Not signalled at creation. Set lets exactly one waiter through, or the next Wait when nobody
// waits, and the event resets itself; several Sets before one Wait count as one. Set and Wait may
// be called from any thread. Time-outs are measured on the monotonic clock, so a change of the
// wall clock neither shortens nor stretches a wait.
class CAutoResetEvent {
public:
    CAutoResetEvent() noexcept;
    ~CAutoResetEvent();
    CAutoResetEvent(const CAutoResetEvent&) = delete;
    CAutoResetEvent& operator=(const CAutoResetEvent&) = delete;

    // Signals the event. XRES_OK; XRES_FAIL when the event could not be set up.
    [[nodiscard]] int32_t Set() noexcept;
    // Waits until the event is signalled and resets it; nMs < 0 waits without limit. XRES_OK when
    // signalled; XRES_TIMEOUT when nMs ran out; XRES_FAIL when the wait itself failed.
    // Not noexcept: a wait is a cancellation point, and a cancelled thread unwinds through it.
    [[nodiscard]] int32_t Wait(int32_t nMs);

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;  // bound to CLOCK_MONOTONIC
    bool m_bSignalled = false;  // guarded by m_mutex
    bool m_bValid = false;      // false when the mutex or the condition could not be set up
};

// AutoResetEvent.cpp: the auto-reset event over pthread primitives.
#include "platform/AutoResetEvent.h"

#include <cerrno>
#include <ctime>

#include "platform/Deadline.h"
#include "platform/XResult.h"

namespace {
// Unlocks the event's mutex on every way out of a wait, including the unwinding of a cancelled
// thread (pthread_cond_*wait re-acquires the mutex before the thread unwinds).
class CMutexHold {
public:
    explicit CMutexHold(pthread_mutex_t& m) noexcept : m_m(m) { pthread_mutex_lock(&m_m); }
    ~CMutexHold() { pthread_mutex_unlock(&m_m); }
    CMutexHold(const CMutexHold&) = delete;
    CMutexHold& operator=(const CMutexHold&) = delete;

private:
    pthread_mutex_t& m_m;
};

}  // namespace

CAutoResetEvent::CAutoResetEvent() noexcept {
    const bool bMutex = pthread_mutex_init(&m_mutex, nullptr) == 0;
    pthread_condattr_t attr;
    bool bCond = false;
    if (pthread_condattr_init(&attr) == 0) {
        bCond = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&m_cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    m_bValid = bMutex && bCond;
}

CAutoResetEvent::~CAutoResetEvent() {
    if (!m_bValid) return;
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

int32_t CAutoResetEvent::Set() noexcept {
    if (!m_bValid) return XRES_FAIL;
    CMutexHold hold(m_mutex);
    m_bSignalled = true;
    // One waiter is enough: it resets the flag, so a broadcast would only wake the others for nothing.
    pthread_cond_signal(&m_cond);
    return XRES_OK;
}

int32_t CAutoResetEvent::Wait(int32_t nMs) {
    if (!m_bValid) return XRES_FAIL;
    const timespec tsDeadline = nMs > 0 ? MonotonicDeadlineAfter(nMs) : timespec{};
    CMutexHold hold(m_mutex);
    // The loop absorbs spurious wake-ups and wake-ups whose signal another waiter took first.
    while (!m_bSignalled) {
        if (nMs == 0) return XRES_TIMEOUT;
        const int nError = nMs < 0 ? pthread_cond_wait(&m_cond, &m_mutex)
                                   : pthread_cond_timedwait(&m_cond, &m_mutex, &tsDeadline);
        if (nError == ETIMEDOUT) {
            if (m_bSignalled) break;  // set just as the time ran out: take it
            return XRES_TIMEOUT;
        }
        if (nError != 0) return XRES_FAIL;
    }
    m_bSignalled = false;
    return XRES_OK;
}

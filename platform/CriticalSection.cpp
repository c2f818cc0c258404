// CriticalSection.cpp: the contended paths of the re-entrant lock.
#include "platform/CriticalSection.h"

#include "platform/Futex.h"

namespace {

// Rounds of spinning before a thread sleeps: long enough to outlast a short critical section on
// another core, short enough to cost little when the holder is itself waiting.
constexpr int kSpinRounds = 100;

}  // namespace

void CCriticalSection::EnterContended() noexcept {
    for (int i = 0; i < kSpinRounds; ++i) {
        uint32_t nState = m_nState.load(std::memory_order_relaxed);
        if (nState == 0 &&
            m_nState.compare_exchange_weak(nState, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
        SpinPause();
    }
    // Mark the lock as having a sleeper before sleeping, so that the holder's Leave wakes us. Whoever
    // takes it through this exchange keeps state 2: another thread may still be asleep on it.
    uint32_t nState = m_nState.exchange(2, std::memory_order_acquire);
    while (nState != 0) {
        FutexWait(m_nState, 2);
        nState = m_nState.exchange(2, std::memory_order_acquire);
    }
}

void CCriticalSection::WakeOne() noexcept { FutexWakeOne(m_nState); }

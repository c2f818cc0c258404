// Futex.h: sleeping on and waking a 32-bit word shared by the threads of this process.
#pragma once
#include <atomic>
#include <cstdint>

// Puts the calling thread to sleep while *pWord still holds nExpected. Returns at once when the
// word holds something else; may also return without a wake (a signal, a spurious wake-up), so
// callers look at the word again.
void FutexWait(std::atomic<uint32_t>& word, uint32_t nExpected) noexcept;

// Wakes at most one thread sleeping in FutexWait on the word.
void FutexWakeOne(std::atomic<uint32_t>& word) noexcept;

// Tells the processor that the caller is spinning on a word another thread will change.
inline void SpinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

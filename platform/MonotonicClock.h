// MonotonicClock.h: the high-resolution monotonic counter behind the kernel clock.
#pragma once
#include <cstdint>

// A counter that never goes back and does not follow changes of the wall clock (CLOCK_MONOTONIC).
// Any thread.
class CMonotonicClock {
public:
    CMonotonicClock() = delete;

    // The counter now, in counts of Frequency() per second (nanoseconds).
    static int64_t Counter() noexcept;
    // The same counter as the kernel's scheduler tick last saw it (CLOCK_MONOTONIC_COARSE): it
    // steps once every few milliseconds and costs far less to read than Counter().
    static int64_t CoarseCounter() noexcept;
    // Counts per second of Counter(): 1,000,000,000.
    static constexpr int64_t Frequency() noexcept { return 1000000000; }
};

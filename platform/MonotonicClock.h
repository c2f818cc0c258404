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
    // Counts per second of Counter(): 1,000,000,000.
    static constexpr int64_t Frequency() noexcept { return 1000000000; }
};

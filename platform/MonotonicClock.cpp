// MonotonicClock.cpp: CLOCK_MONOTONIC read in nanoseconds.
#include "platform/MonotonicClock.h"

#include <ctime>

int64_t CMonotonicClock::Counter() noexcept {
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail with a valid clock id and a valid pointer.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * Frequency() + int64_t(ts.tv_nsec);
}

int64_t CMonotonicClock::CoarseCounter() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * Frequency() + int64_t(ts.tv_nsec);
}

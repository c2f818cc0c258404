// Deadline.cpp: absolute deadlines on the monotonic clock.
#include "platform/Deadline.h"

timespec MonotonicDeadlineAfter(int32_t nMs) noexcept {
    if (nMs < 0) nMs = 0;
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail with a valid clock id and a valid pointer.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += nMs / 1000;
    ts.tv_nsec += long(nMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Deadline.h: absolute deadlines on the monotonic clock, as the timed waits of pthread condition
// variables bound to CLOCK_MONOTONIC take them.
#pragma once
#include <cstdint>
#include <ctime>

// The CLOCK_MONOTONIC time nMs milliseconds from now, normalised (0 <= tv_nsec < 1e9). A negative
// nMs counts as 0. Any thread.
timespec MonotonicDeadlineAfter(int32_t nMs) noexcept;

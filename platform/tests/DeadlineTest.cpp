// DeadlineTest.cpp: monotonic deadlines lie the asked time ahead and are normalised.
#include <gtest/gtest.h>

#include <climits>

#include "platform/Deadline.h"

namespace {

int64_t ToNs(const timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ToNs(ts);
}

TEST(DeadlineTest, LiesTheAskedTimeAheadAndIsNormalised) {
    const struct {
        int32_t nMs;
        int64_t nExpectedNs;
    } kCases[] = {
        {0, 0},
        {1, 1000000},
        {999, 999000000},  // the nanoseconds carry into the seconds for most start times
        {1500, 1500000000},
        {INT32_MAX, int64_t(INT32_MAX) * 1000000},  // no overflow of the seconds
        {-5, 0},                                     // a negative time counts as none
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.nMs);
        const int64_t nBefore = NowNs();
        const timespec ts = MonotonicDeadlineAfter(c.nMs);
        const int64_t nAfter = NowNs();
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1000000000L);
        EXPECT_GE(ToNs(ts), nBefore + c.nExpectedNs);
        EXPECT_LE(ToNs(ts), nAfter + c.nExpectedNs);
    }
}

}  // namespace

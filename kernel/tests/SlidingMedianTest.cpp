// SlidingMedianTest.cpp: tests of the median of the last few values.
#include <gtest/gtest.h>

#include "kernel/SlidingMedian.h"

TEST(SlidingMedianTest, SlidingMedian) {
    CSlidingMedian median;
    EXPECT_EQ(INT32_MIN, median.GetMedian());
    for (int32_t v : {5, 1, 9, 7}) median.Add(v);
    EXPECT_EQ(7, median.GetMedian());  // 1, 9, 7 kept
    EXPECT_EQ(7, median.GetMedian());  // cached
    median.Add(0);                     // 9, 7, 0
    EXPECT_EQ(7, median.GetMedian());
    median.Add(-5);                    // 7, 0, -5
    EXPECT_EQ(0, median.GetMedian());

    // A larger capacity keeps more; an even count takes the upper middle value.
    median.SetCapacity(4);
    median.Add(100);  // 7, 0, -5, 100
    EXPECT_EQ(7, median.GetMedian());
    // A smaller capacity drops the oldest at the next call.
    median.SetCapacity(1);
    EXPECT_EQ(100, median.GetMedian());
    median.SetCapacity(0);
    EXPECT_EQ(INT32_MIN, median.GetMedian());
    median.SetCapacity(-3);
    median.Add(1);
    EXPECT_EQ(INT32_MIN, median.GetMedian());
}

// TimecodeTest.cpp: tests of broadcast timecodes as times.
#include <gtest/gtest.h>

#include "kernel/Timecode.h"

TEST(TimecodeTest, TimecodeToTime) {
    struct Case {
        const char* szWhat;
        uint8_t tc[4];
        Time100ns t;
    };
    const Case kCases[] = {
        {"25 frames per second", {1, 2, 3, 0x45}, 37232000000},
        {"frames ignored (10)", {1, 2, 3, 0x85}, 37230000000},
        {"frames ignored (00)", {1, 2, 3, 0x05}, 37230000000},
        // 7 frames at 30 per second: 7,000,000 / 3 truncated.
        {"30 frames per second", {0, 0, 1, 0xC7}, 10000000 + 2333333},
        {"largest fields", {255, 255, 255, 0x7F}, (255 * 3600 + 255 * 60 + 255) * int64_t(10000000) + 63 * 400000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.t, TimecodeToTime(c.tc));
    }
}

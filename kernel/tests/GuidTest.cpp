// GuidTest.cpp: tests of GUID comparison.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/Guid.h"

TEST(GuidTest, GuidEquality) {
    const GUID a{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* szWhat;
        GUID b;
        bool bEqual;
    };
    const Case kCases[] = {
        {"same", a, true},
        {"first word", {0x12345679, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}, false},
        {"second word", {0x12345678, 0x9ABD, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}, false},
        {"third word", {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 5, 5, 6, 7, 8}}, false},
        {"last byte", {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 9}}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.bEqual ? 1 : 0, IsEqualGuid(a, c.b));
        EXPECT_EQ(c.bEqual, GuidEquals(a, c.b));
        EXPECT_EQ(!c.bEqual, GuidNotEquals(a, c.b));
    }
}

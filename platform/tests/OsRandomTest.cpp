// OsRandomTest.cpp: the operating system's random source: arguments, sizes past one request, and
// draws that do not repeat.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/OsRandom.h"
#include "platform/XResult.h"

TEST(OsRandomTest, FillsEveryByteAndRefusesBadArguments) {
    // More than one getrandom request serves (they may come back short above 256 bytes).
    std::vector<unsigned char> bytes(100000, 0);
    ASSERT_EQ(XRES_OK, COsRandom::Fill(bytes.data(), int32_t(bytes.size())));
    std::set<unsigned char> seen(bytes.begin(), bytes.end());
    EXPECT_EQ(256u, seen.size()) << "100000 random bytes cover every value";
    EXPECT_EQ(XRES_OK, COsRandom::Fill(nullptr, 0));
    EXPECT_EQ(XRES_INVALIDARG, COsRandom::Fill(nullptr, 4));
    EXPECT_EQ(XRES_INVALIDARG, COsRandom::Fill(bytes.data(), -1));
}

TEST(OsRandomTest, DrawsDoNotRepeat) {
    std::set<uint32_t> values;
    for (int i = 0; i < 64; ++i) {
        int32_t nResult = XRES_FAIL;
        values.insert(COsRandom::Next32(&nResult));
        ASSERT_EQ(XRES_OK, nResult);
    }
    EXPECT_GE(values.size(), 63u);
}

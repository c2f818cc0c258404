// ArithTest.cpp: tests of the hash, byte blocks, integer arithmetic and fixed-point functions.
#include "kernel/Arith.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Hashing

TEST(ArithTest, HashBytesMatchesStoredValues) {
    // Containers persist and compare these values: they must never change.
    EXPECT_EQ(0u, HashBytes("", 0));
    EXPECT_EQ(0x006F4B826C73AE58u, HashBytes("abc", 3));
    EXPECT_EQ(0x1BA57D6B8C42u, HashBytes("ab", 2));
    EXPECT_EQ(0x1B5D45E61E58u, HashBytes("ba", 2));
}

TEST(ArithTest, HashElementsAreSignExtendedAndTakenLastFirst) {
    const char kByte80[] = {char(0x80)};
    const int32_t kPlus128[] = {128};
    const int32_t kMinus128[] = {-128};
    const int16_t kShortMinus128[] = {-128};
    // A byte 0x80 is -128, not 128.
    EXPECT_NE(HashInts(kPlus128, 1), HashBytes(kByte80, 1));
    EXPECT_EQ(HashInts(kMinus128, 1), HashBytes(kByte80, 1));
    EXPECT_EQ(HashInts(kMinus128, 1), HashShorts(kShortMinus128, 1));
    EXPECT_EQ(0x9C1B80092725CE27u, HashInts(kMinus128, 1));

    const int32_t kInts[] = {-1, 2, -3};
    const int16_t kShorts[] = {-1, 2, -3};
    EXPECT_EQ(0x5E78E2B73F573ACDu, HashInts(kInts, 3));
    EXPECT_EQ(HashInts(kInts, 3), HashShorts(kShorts, 3));
    EXPECT_EQ(0u, HashInts(kInts, 0));
}

TEST(ArithTest, HashPointerHashesTheAddressValue) {
    const void* const pOne = reinterpret_cast<const void*>(uintptr_t(1));
    const int32_t kOne[] = {1};
    EXPECT_EQ(0x124EA49Du, HashPointer(pOne));
    EXPECT_EQ(HashInts(kOne, 1), HashPointer(pOne));
    const void* const apPair[] = {pOne, nullptr};
    const int32_t kPair[] = {1, 0};
    EXPECT_EQ(HashInts(kPair, 2), HashPointers(apPair, 2));
}

// ---------------------------------------------------------------------------------------------
// Byte blocks

TEST(ArithTest, MoveBytesHandlesOverlapBothWays) {
    char ab[] = "0123456789";
    MoveBytes(ab + 2, ab, 6);  // destination above the source: must copy backward
    EXPECT_STREQ("0101234589", ab);
    char ac[] = "0123456789";
    MoveBytes(ac, ac + 3, 7);  // destination below: forward
    EXPECT_STREQ("3456789789", ac);
    char ad[] = "abc";
    MoveBytes(ad, "xyz", 0);
    MoveBytes(ad, "xyz", -1);
    EXPECT_STREQ("abc", ad);
}

TEST(ArithTest, FillPattern32RepeatsLittleEndianWithTail) {
    unsigned char ab[9];
    std::memset(ab, 0xEE, sizeof ab);
    FillPattern32(ab, 7, 0x44332211u);
    const unsigned char kExpected[] = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(kExpected, ab, sizeof ab));
    // Starting at an odd address changes nothing: the pattern runs from the first byte.
    FillPattern32(ab + 1, 3, 0x44332211u);
    EXPECT_EQ(0x11, ab[1]);
    EXPECT_EQ(0x33, ab[3]);
    FillPattern32(ab, 9, 0);
    for (unsigned char b : ab) EXPECT_EQ(0, b);
}

TEST(ArithTest, CompareBytesIsUnsignedAndReturnsSign) {
    struct Case {
        const char* szWhat;
        unsigned char a[3], b[3];
        int32_t n, nExpected;
    };
    const Case kCases[] = {
        {"equal", {1, 2, 3}, {1, 2, 3}, 3, 0},
        {"first byte larger", {9, 0, 0}, {1, 5, 5}, 3, 1},
        {"last byte smaller", {1, 2, 3}, {1, 2, 200}, 3, -1},
        // 0x80 is above 0x01 when bytes are compared unsigned.
        {"high bit compares high", {0x80, 0, 0}, {0x01, 0, 0}, 1, 1},
        {"difference past n ignored", {1, 2, 3}, {1, 2, 4}, 2, 0},
        {"zero length", {1, 0, 0}, {2, 0, 0}, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, CompareBytes(c.a, c.b, c.n));
    }
}

TEST(ArithTest, CopyRowsAndFillRowsFollowTheirStrides) {
    const char kSrc[] = "ab..cd..ef..";
    char aDst[13] = "------------";
    CopyRows(aDst, kSrc, 2, 3, 3, 4);
    EXPECT_STREQ("ab-cd-ef----", aDst);
    unsigned char aFill[8] = {};
    FillRows(aFill, 0x0A0B0C0Du, 3, 2, 4);
    const unsigned char kExpected[] = {0x0D, 0x0C, 0x0B, 0, 0x0D, 0x0C, 0x0B, 0};
    EXPECT_EQ(0, std::memcmp(kExpected, aFill, 8));
}

TEST(ArithTest, RowOffsetCountsFromTheBottomForAnOddNumberOfSigns) {
    struct Case {
        const char* szWhat;
        int32_t nStride, nRow, nHeight, nExpected;
    };
    const Case kCases[] = {
        {"top-down", 10, 2, 5, 20},
        {"bottom-up image", 10, 1, -5, 30},
        {"negative stride", -10, 1, 5, 30},
        {"two signs cancel", -10, 1, -5, 10},
        {"three signs", -10, -1, -5, 30},
        {"last row of a bottom-up image", 10, 4, -5, 0},
        {"row 0 top-down", 10, 0, 5, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, RowOffset(c.nStride, c.nRow, c.nHeight));
    }
}

TEST(ArithTest, NormalizeBottomUpFlipsOnlyNegativeHeights) {
    int32_t nStride = 10;
    int32_t nHeight = -5;
    EXPECT_EQ(1040, NormalizeBottomUp(1000, &nStride, &nHeight));
    EXPECT_EQ(-10, nStride);
    EXPECT_EQ(5, nHeight);
    EXPECT_EQ(1000, NormalizeBottomUp(1000, &nStride, &nHeight));
    EXPECT_EQ(-10, nStride);
    EXPECT_EQ(5, nHeight);
}

// ---------------------------------------------------------------------------------------------
// Logarithms, divisors and roots

TEST(ArithTest, Log2IntRoundsAsAsked) {
    struct Case {
        int64_t v;
        bool bRoundUp;
        int32_t nExpected;
    };
    const Case kCases[] = {
        {5, true, 3},  {5, false, 2},  {1, true, 0},  {0, false, 0},   {-7, true, 0},
        {8, true, 3},  {8, false, 3},  {9, true, 4},  {1023, false, 9}, {int64_t(1) << 30, true, 30},
        {(int64_t(1) << 30) + 1, true, 31},  // beyond what callers use, still exact
        {INT64_MAX, false, 62},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.v << (c.bRoundUp ? " up" : " down"));
        EXPECT_EQ(c.nExpected, Log2Int(c.v, c.bRoundUp));
    }
}

TEST(ArithTest, Log2Ceil64) {
    struct Case {
        int64_t v;
        int32_t nExpected;
    };
    const Case kCases[] = {
        {1, 0}, {2, 1}, {3, 2}, {0, 0}, {-5, 0}, {1024, 10}, {1025, 11},
        {0x3FFFFFFFFFFFFFFELL, 62},
        // Above the largest handled value the result is 0.
        {0x3FFFFFFFFFFFFFFFLL, 0}, {INT64_MAX, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(c.nExpected, Log2Ceil64(c.v));
    }
}

TEST(ArithTest, GcdOfMagnitudes) {
    struct Case {
        int32_t a, b, nExpected;
    };
    const Case kCases[] = {
        {0, 5, 0}, {5, 0, 0}, {-12, 18, 6}, {12, -18, 6}, {1920, 1080, 120}, {7, 13, 1}, {INT32_MIN, 6, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
        EXPECT_EQ(c.nExpected, Gcd(c.a, c.b));
        EXPECT_EQ(int64_t(c.nExpected), Gcd64(c.a, c.b));
    }
    EXPECT_EQ(int64_t(1) << 40, Gcd64(int64_t(3) << 40, int64_t(5) << 40));
}

TEST(ArithTest, ReduceRatioOnlyForPositivePairs) {
    struct Case {
        const char* szWhat;
        int32_t nNum, nDen, nNumAfter, nDenAfter;
    };
    const Case kCases[] = {
        {"screen ratio", 1920, 1080, 16, 9},
        {"negative left alone", -4, 6, -4, 6},
        {"zero left alone", 0, 6, 0, 6},
        {"already reduced", 3, 7, 3, 7},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nNum = c.nNum, nDen = c.nDen;
        ReduceRatio(&nNum, &nDen);
        EXPECT_EQ(c.nNumAfter, nNum);
        EXPECT_EQ(c.nDenAfter, nDen);
    }
}

TEST(ArithTest, ISqrtFloorsAndCaps) {
    struct Case {
        int32_t v, nExpected;
    };
    const Case kCases[] = {
        {-5, 0}, {0, 0}, {1, 1}, {3, 1}, {4, 2}, {35, 5}, {36, 6}, {37, 6}, {48, 6}, {49, 7}, {50, 7},
        {1073610755, 32765}, {1073610756, 32766},
        // The cap: the search never goes past 32,766, and INT32_MAX must not overflow v + 1.
        {1073676289, 32766}, {INT32_MAX, 32766},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(c.nExpected, ISqrt(c.v));
    }
    for (int32_t v = 0; v < 5000; ++v) {
        const int32_t r = ISqrt(v);
        ASSERT_TRUE(r * r <= v && (r + 1) * (r + 1) > v) << v;
    }
}

TEST(ArithTest, NextPowerOfTwo) {
    struct Case {
        int64_t v, nExpected, nExpectedFrom16;
    };
    const Case kCases[] = {
        {0, 1, 16}, {1, 1, 16}, {2, 2, 16}, {3, 4, 16}, {16, 16, 16}, {17, 32, 32}, {116, 128, 128}, {1024, 1024, 1024},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(c.nExpected, NextPowerOfTwo(c.v));
        EXPECT_EQ(c.nExpectedFrom16, NextPowerOfTwoFrom16(c.v));
    }
}

// ---------------------------------------------------------------------------------------------
// Multiply and divide

TEST(ArithTest, DivSaturate) {
    struct Case {
        const char* szWhat;
        int64_t a;
        int32_t b, nLimit, nExpected;
    };
    const Case kCases[] = {
        {"division by zero gives the limit", 10, 0, 99, 99},
        {"too large", int64_t(1) << 40, 1, 7, 7},
        {"too small", -(int64_t(1) << 40), 1, 7, -7},
        {"in range truncates", 7, -2, 9, -3},
        {"int32 bounds pass", INT32_MIN, 1, 5, INT32_MIN},
        // INT64_MIN / -1 would trap; its quotient is far above INT32_MAX.
        {"INT64_MIN by -1", INT64_MIN, -1, 3, 3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, DivSaturate(c.a, c.b, c.nLimit));
    }
    EXPECT_EQ(5, MulDivSaturate(65536, 65536, 1, 5));
    EXPECT_EQ(-5, MulDivSaturate(-65536, 65536, 1, 5));
    EXPECT_EQ(1000000, MulDivSaturate(1000000, 1000000, 1000000, 5));
}

TEST(ArithTest, MulDivRoundsHalfAwayFromZero) {
    struct Case {
        int32_t a, b, c;
        int64_t nExpected;
    };
    const Case kCases[] = {
        {7, 1, 2, 4}, {-7, 1, 2, -4}, {0, 5, 2, 0}, {5, 1, 3, 2}, {4, 1, 3, 1}, {-5, 1, 3, -2},
        {INT32_MAX, INT32_MAX, 1, int64_t(INT32_MAX) * INT32_MAX},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.a << "*" << c.b << "/" << c.c);
        EXPECT_EQ(c.nExpected, MulDivRound(c.a, c.b, c.c));
    }
    EXPECT_EQ(4, MulDivRoundSaturate(7, 1, 2));
    EXPECT_EQ(-4, MulDivRoundSaturate(-7, 1, 2));
    EXPECT_EQ(0, MulDivRoundSaturate(INT32_MAX, INT32_MAX, 1));  // overflow gives 0
    EXPECT_EQ(0, MulDivRoundSaturate(7, 1, 0));
    EXPECT_EQ(int64_t(1) << 31, MulDivInt(1 << 30, 4, 2));
    EXPECT_EQ(66, MulDivWide(10, 20, 3));
    EXPECT_EQ(-66, MulDivWide(-10, 20, 3));
}

TEST(ArithTest, MulDiv64KeepsTheFullProduct) {
    struct Case {
        int64_t a;
        int32_t b, c;
        int64_t nExpected;
    };
    const Case kCases[] = {
        {-10000000000LL, 3, 7, -4285714285LL},
        {10000000000LL, 3, 7, 4285714285LL},
        {0, 5, 7, 0},
        // The product needs 94 bits here.
        {INT64_MAX, INT32_MAX, INT32_MAX, INT64_MAX},
        {1000000000000000000LL, 1000000000, 2000000000, 500000000000000000LL},
        // A clock of 3,579,545 ticks a second, ten days of ticks turned into 100-ns units.
        {3579545LL * 864000, 10000000, 3579545, 8640000000000LL},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.a << "*" << c.b << "/" << c.c);
        EXPECT_EQ(c.nExpected, MulDiv64(c.a, c.b, c.c));
    }
}

TEST(ArithTest, MulDiv64AgreesWithWideArithmetic) {
    // Pseudo-random operands over the whole range; the exact quotient comes from 128-bit math.
    uint64_t nState = 0x9E3779B97F4A7C15u;
    auto Next = [&nState] {
        nState = nState * 6364136223846793005u + 1442695040888963407u;
        return nState;
    };
    for (int32_t i = 0; i < 20000; ++i) {
        const int64_t a = int64_t(Next()) >> (Next() % 64);
        const int32_t b = int32_t(Next() >> 33) | 1;
        const int32_t c = int32_t(Next() >> 33) | 1;
        const unsigned __int128 m = a < 0 ? (unsigned __int128)(0u - uint64_t(a)) : (unsigned __int128)uint64_t(a);
        const unsigned __int128 q = m * uint64_t(b) / uint64_t(c);
        if (q > (unsigned __int128)INT64_MAX) continue;  // the quotient itself does not fit
        const int64_t nExpected = a < 0 ? -int64_t(q) : int64_t(q);
        ASSERT_EQ(nExpected, MulDiv64(a, b, c)) << a << "*" << b << "/" << c;
    }
}

TEST(ArithTest, MulAddDiv64AddsBeforeDividing) {
    EXPECT_EQ(5, MulAddDiv64(10, 3, 5, 7));
    EXPECT_EQ(-5, MulAddDiv64(-10, 3, 5, 7));
    EXPECT_EQ(INT64_MAX, MulAddDiv64(INT64_MAX, 2, 0, 2));
    // Rounding to nearest by adding half the divisor.
    EXPECT_EQ(4, MulAddDiv64(7, 1, 1, 2));
}

TEST(ArithTest, MulDiv64ScaledHalvesLargeOperands) {
    struct Case {
        const char* szWhat;
        int64_t a, b, c, nExpected;
    };
    const Case kCases[] = {
        {"small operands", 10, 4, 2, 20},
        {"b negative", 10, -4, 2, -20},
        {"both negative", 10, -4, -2, 20},
        {"c zero", 10, 4, 0, 0},
        {"both above 31 bits", 10, int64_t(1) << 40, int64_t(1) << 41, 5},
        {"c halved to zero", 10, int64_t(1) << 40, 1, 0},
        // A large negative b is scaled like a large positive one.
        {"large negative b", 10, -(int64_t(1) << 40), int64_t(1) << 41, -5},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, MulDiv64Scaled(c.a, c.b, c.c));
    }
}

TEST(ArithTest, DivideBy10IsExactOverItsRange) {
    uint32_t nRemainder = 0;
    EXPECT_EQ(262143u, DivideBy10(2621439u, &nRemainder));
    EXPECT_EQ(9u, nRemainder);
    EXPECT_EQ(4u, DivideBy10(42u, nullptr));
    for (uint32_t a = 0; a < 2621440u; ++a) {
        const uint32_t q = DivideBy10(a, &nRemainder);
        ASSERT_EQ(a / 10, q) << a;
        ASSERT_EQ(a % 10, nRemainder) << a;
    }
}

// ---------------------------------------------------------------------------------------------
// 16.16 fixed point

TEST(ArithTest, Fixed16Trigonometry) {
    struct Case {
        const char* szWhat;
        void (*pfn)(int32_t*, const int32_t*);
        int32_t nIn, nExpected;
    };
    const Case kCases[] = {
        {"cos 0", Fixed16Cos, 0, 65536},
        {"sin quarter turn", Fixed16Sin, 16384, 65536},
        {"sin 0", Fixed16Sin, 0, 0},
        {"sin half turn truncates to 0", Fixed16Sin, 32768, 0},
        {"sin minus quarter", Fixed16Sin, -16384, -65536},
        {"cos half turn", Fixed16Cos, 32768, -65536},
        {"cos near INT32_MAX does not wrap", Fixed16Cos, INT32_MAX - 16383, 0},
        // tan of an eighth turn is 0.999... in double and truncates.
        {"tan eighth turn", Fixed16Tan, 8192, 65535},
        {"tan quarter turn saturates", Fixed16Tan, 16384, INT32_MAX},
        {"exp 0", Fixed16Exp, 0, 65536},
        {"exp 1", Fixed16Exp, 65536, 178145},
        {"log 1", Fixed16Log, 65536, 0},
        {"log of 0 is minus infinity", Fixed16Log, 0, INT32_MIN},
        {"log of a negative value", Fixed16Log, -5, INT32_MIN},
        {"exp curve 0", Fixed16ExpCurve, 0, 0},
        {"exp curve 1.0", Fixed16ExpCurve, 65536, 65529},
        {"exp curve 0.5", Fixed16ExpCurve, 32768, 15180},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nOut = 12345;
        c.pfn(&nOut, &c.nIn);
        EXPECT_EQ(c.nExpected, nOut);
    }
}

TEST(ArithTest, Fixed16Atan2GivesTurns) {
    struct Case {
        int32_t y, x, nExpected;
    };
    const Case kCases[] = {
        {65536, 0, 16384}, {0, 65536, 0}, {0, -65536, 32768}, {-65536, 0, -16384}, {65536, 65536, 8192},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.y << "," << c.x);
        int32_t nOut = 0;
        Fixed16Atan2(&nOut, &c.y, &c.x);
        EXPECT_EQ(c.nExpected, nOut);
    }
}

TEST(ArithTest, Fixed4Arithmetic) {
    EXPECT_EQ(96, Fixed4Mul(32, 48));
    EXPECT_EQ(int32_t((int64_t(1) << 40) >> 4), Fixed4Mul(1 << 20, 1 << 20));
    EXPECT_EQ(32, Fixed4Div(6, 3));
    EXPECT_EQ(32, Fixed4DivInverse(3, 6));
    EXPECT_EQ(-32, Fixed4Div(-6, 3));
}

// ---------------------------------------------------------------------------------------------
// Size and curve helpers

TEST(ArithTest, PickBlockSize) {
    struct Case {
        int32_t nSize;
        bool bAllowLarge, bAllow320;
        int32_t nOut, nSizeAfter;
    };
    const Case kCases[] = {
        {1000, true, false, 512, 512}, {1000, false, true, 256, 256}, {512, true, true, 512, 512},
        {400, true, false, 384, 384},  {400, false, false, 256, 256}, {350, true, true, 320, 320},
        {350, true, false, 256, 256},  {350, false, true, 256, 256},  {300, true, true, 256, 256},
        {200, true, true, 192, 192},   {150, false, false, 128, 128},
        // Below 128 the size is kept and not written back.
        {100, true, true, 100, 100},   {0, true, true, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.nSize << " large=" << c.bAllowLarge << " 320=" << c.bAllow320);
        int32_t nOut = -1;
        int32_t nSize = c.nSize;
        PickBlockSize(&nOut, &nSize, c.bAllowLarge, c.bAllow320);
        EXPECT_EQ(c.nOut, nOut);
        EXPECT_EQ(c.nSizeAfter, nSize);
    }
}

TEST(ArithTest, PowerOfTwoHelpers) {
    struct Case {
        int32_t n, nAtMost256, nFourThirds;
    };
    const Case kCases[] = {
        {-1, 0, 0}, {0, 0, 0}, {1, 1, 1}, {3, 2, 4}, {96, 64, 128}, {100, 64, 128}, {255, 128, 256}, {256, 256, 256},
        {1000, 256, 256},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.n);
        int32_t nOut = -1;
        PowerOfTwoAtMost256(&nOut, &c.n);
        EXPECT_EQ(c.nAtMost256, nOut);
        PowerOfTwoForFourThirds(&nOut, &c.n);
        EXPECT_EQ(c.nFourThirds, nOut);
    }
}

TEST(ArithTest, BuildCurveTablePassesThroughTheMidValue) {
    struct Case {
        const char* szWhat;
        int32_t nMid16;
        std::vector<int32_t> expected;
    };
    const Case kCases[] = {
        {"mid 0.5 is linear", 32768, {0, 25, 50, 75}},
        {"mid 0.25 is quadratic", 16384, {0, 6, 25, 56}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::vector<int32_t> values(5, -1);
        BuildCurveTable(values.data(), 4 * 65536 + 100, 100 * 65536, c.nMid16);
        EXPECT_EQ(c.expected, std::vector<int32_t>(values.begin(), values.begin() + 4));
        EXPECT_EQ(-1, values[4]);  // n entries only
    }
    int32_t nUntouched = -1;
    BuildCurveTable(&nUntouched, 65535, 100 * 65536, 32768);  // n = 0: nothing written
    EXPECT_EQ(-1, nUntouched);
}

}  // namespace

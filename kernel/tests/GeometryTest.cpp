// GeometryTest.cpp: tests of colour mixing, rational numbers, aspect ratios and geometry.
#include <gtest/gtest.h>

#include <string>

#include "kernel/Geometry.h"

namespace {

bool SameRect(const SRect& a, const SRect& b) {
    return a.nLeft == b.nLeft && a.nTop == b.nTop && a.nRight == b.nRight && a.nBottom == b.nBottom;
}
std::string RectText(const SRect& r) {
    return "{" + std::to_string(r.nLeft) + "," + std::to_string(r.nTop) + "," + std::to_string(r.nRight) + "," +
           std::to_string(r.nBottom) + "}";
}
#define EXPECT_RECT(expected, actual) EXPECT_TRUE(SameRect(expected, actual)) << RectText(actual)
#define EXPECT_POINT(ex, ey, actual)  \
    do {                              \
        const SPoint p_ = (actual);   \
        EXPECT_EQ(ex, p_.x);          \
        EXPECT_EQ(ey, p_.y);          \
    } while (0)

}  // namespace

// ---------------------------------------------------------------------------------------------
// Colours and images
// ---------------------------------------------------------------------------------------------

TEST(GeometryTest, MixAndScaleArgb) {
    struct Case {
        const char* szWhat;
        uint32_t a, b;
        int32_t t;
        uint32_t nMixed;
    };
    const Case kCases[] = {
        {"half way", 0xFF000000, 0xFFFFFFFF, 128, 0xFF7F7F7F},
        {"255 gives the second exactly", 0x12345678, 0x9ABCDEF0, 255, 0x9ABCDEF0},
        {"0 gives the first", 0x12345678, 0x9ABCDEF0, 0, 0x12345678},
        {"negative weight", 0x12345678, 0x9ABCDEF0, -7, 0x12345678},
        // Channels stay apart: no carry from one into the next.
        {"channels do not carry", 0x00FF00FF, 0xFF00FF00, 64, 0x3FBF3FBF},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nMixed, MixArgb(c.a, c.b, c.t));
    }
    EXPECT_EQ(0u, ScaleArgb(0xFFFFFFFF, 0));
    EXPECT_EQ(0xFFFFFFFFu, ScaleArgb(0xFFFFFFFF, 300));
    EXPECT_EQ(0x7F7F7F7Fu, ScaleArgb(0xFFFFFFFF, 128));
    EXPECT_EQ(0x40004000u, ScaleArgb(0x80008000, 128));
}

TEST(GeometryTest, FillYuv420RectClipsAndHalvesTheChroma) {
    // 8 x 6 pixels: luma stride 10, chroma planes 4 x 3 with stride 6, each plane followed by guard bytes.
    SYuv420Image image{0, 8, 6, 10, 6, 60, 80};
    std::vector<uint8_t> buffer(100, 0xEE);
    const uint8_t yuv[3] = {1, 2, 3};
    // Partly outside the image on the left and bottom.
    FillYuv420Rect(buffer.data(), yuv, image, SRect{-3, 2, 5, 99});
    for (int32_t y = 0; y < 6; ++y) {
        for (int32_t x = 0; x < 10; ++x) {
            const bool bInside = x < 5 && y >= 2;
            EXPECT_EQ(bInside ? 1 : 0xEE, buffer[size_t(y * 10 + x)]) << x << "," << y;
        }
    }
    for (int32_t nPlane = 0; nPlane < 2; ++nPlane) {
        for (int32_t y = 0; y < 3; ++y) {
            for (int32_t x = 0; x < 6; ++x) {
                // Clipped {0, 2, 5, 6} halves to {0, 1, 2, 3}.
                const bool bInside = x < 2 && y >= 1;
                EXPECT_EQ(bInside ? 2 + nPlane : 0xEE, buffer[size_t(60 + nPlane * 20 + y * 6 + x)]);
            }
        }
    }
    // Entirely outside: nothing changes.
    std::vector<uint8_t> untouched(100, 0xEE);
    FillYuv420Rect(untouched.data(), yuv, image, SRect{8, 0, 20, 6});
    FillYuv420Rect(nullptr, yuv, image, SRect{0, 0, 8, 6});
    EXPECT_EQ(std::vector<uint8_t>(100, 0xEE), untouched);
}

// ---------------------------------------------------------------------------------------------
// Rationals
// ---------------------------------------------------------------------------------------------

TEST(GeometryTest, RatioReductions) {
    struct Case {
        const char* szWhat;
        SRatio r;
        int32_t nMax;
        SRatio limited, simplified;
    };
    const Case kCases[] = {
        {"reduced", {6, 4}, 0, {3, 2}, {3, 2}},
        {"limited by halving", {1920, 1080}, 100, {16, 9}, {16, 9}},
        // Reduced to 5/3 first, then halved once to fit 4.
        {"halved beyond the limit", {1000, 600}, 4, {2, 1}, {2, 1}},
        // Only SimplifyAspect reduces a ratio with a negative part.
        {"negative part", {-6, 4}, 0, {-6, 4}, {-3, 2}},
        {"zero part", {0, 5}, 0, {0, 5}, {0, 5}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const SRatio a = ReduceRatioLimited(c.r, c.nMax);
        EXPECT_EQ(c.limited.nNum, a.nNum);
        EXPECT_EQ(c.limited.nDen, a.nDen);
        const SRatio b = SimplifyAspect(c.r, c.nMax);
        EXPECT_EQ(c.simplified.nNum, b.nNum);
        EXPECT_EQ(c.simplified.nDen, b.nDen);
    }
}

TEST(GeometryTest, FitAspect) {
    struct Case {
        const char* szWhat;
        SSize size;
        SRatio r;
        SSize inside, outside;
    };
    const Case kCases[] = {
        {"4:3 in 16:9", {1920, 1080}, {4, 3}, {1440, 1080}, {1920, 1440}},
        {"16:9 in 4:3", {1440, 1080}, {16, 9}, {1440, 810}, {1920, 1080}},
        {"same ratio", {1600, 900}, {16, 9}, {1600, 900}, {1600, 900}},
        // A ratio with a zero part is no ratio: the size stays.
        {"zero numerator", {100, 100}, {0, 1}, {100, 100}, {100, 100}},
        {"zero denominator", {100, 100}, {1, 0}, {100, 100}, {100, 100}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const SSize in = FitAspectInside(c.size, c.r);
        EXPECT_EQ(c.inside.nWidth, in.nWidth);
        EXPECT_EQ(c.inside.nHeight, in.nHeight);
        const SSize out = FitAspectOutside(c.size, c.r);
        EXPECT_EQ(c.outside.nWidth, out.nWidth);
        EXPECT_EQ(c.outside.nHeight, out.nHeight);
    }
}

TEST(GeometryTest, RatioArithmetic) {
    struct Case {
        const char* szWhat;
        SRatio a, b;
        SRatio sum, difference;
    };
    const Case kCases[] = {
        {"equal denominators are not reduced", {3, 4}, {1, 4}, {4, 4}, {2, 4}},
        {"least common multiple", {1, 2}, {1, 3}, {5, 6}, {1, 6}},
        {"shared factor", {1, 4}, {1, 6}, {5, 12}, {1, 12}},
        {"zero denominator", {1, 0}, {1, 3}, {0, 0}, {0, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const SRatio s = AddRatio(c.a, c.b);
        EXPECT_EQ(c.sum.nNum, s.nNum);
        EXPECT_EQ(c.sum.nDen, s.nDen);
        const SRatio d = SubtractRatio(c.a, c.b);
        EXPECT_EQ(c.difference.nNum, d.nNum);
        EXPECT_EQ(c.difference.nDen, d.nDen);
    }
    // Multiplying reduces and limits by the larger part of a.
    SRatio m = MulDivRatio(SRatio{2, 3}, SRatio{3, 4}, true);
    EXPECT_EQ(1, m.nNum);
    EXPECT_EQ(2, m.nDen);
    m = MulDivRatio(SRatio{2, 3}, SRatio{3, 4}, false);  // {3 x 3, 2 x 4} = 9/8
    EXPECT_EQ(2, m.nNum);  // halved twice to fit the limit 3
    EXPECT_EQ(2, m.nDen);
    // Products beyond 32 bits are reduced before they are stored.
    m = MulDivRatio(SRatio{100000, 100000}, SRatio{100000, 100000}, true);
    EXPECT_EQ(1, m.nNum);
    EXPECT_EQ(1, m.nDen);

    EXPECT_TRUE(RatioLess(SRatio{1, 3}, SRatio{1, 2}));
    EXPECT_FALSE(RatioLess(SRatio{2, 4}, SRatio{1, 2}));
    EXPECT_TRUE(RatioLessOrEqual(SRatio{2, 4}, SRatio{1, 2}));
    EXPECT_TRUE(RatioEqual(SRatio{2, 4}, SRatio{1, 2}));
    EXPECT_TRUE(RatioEqual(SRatio{0, 0}, SRatio{0, 0}));
    EXPECT_FALSE(RatioEqual(SRatio{2, 3}, SRatio{1, 2}));
    // Cross products of large parts do not overflow.
    EXPECT_TRUE(RatioLess(SRatio{INT32_MAX - 1, INT32_MAX}, SRatio{INT32_MAX, INT32_MAX}));
}

// ---------------------------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------------------------

TEST(GeometryTest, VectorsAndAreas) {
    EXPECT_EQ(6, VectorLength(SPoint{6, 0}));
    EXPECT_EQ(5, VectorLength(SPoint{3, 4}));
    EXPECT_EQ(5, VectorLength(SPoint{-3, -4}));
    EXPECT_EQ(32766, VectorLength(SPoint{INT32_MAX, INT32_MAX}));  // capped, no overflow
    EXPECT_EQ(6, SizeArea(SSize{-2, 3}));
    EXPECT_EQ(int64_t(100000) * 100000, SizeArea(SSize{100000, 100000}));
    EXPECT_EQ(12, RectArea(SRect{4, 1, 1, 5}));

    struct Case {
        int32_t nTurns;
        SPoint expected;
    };
    const Case kCases[] = {{0, {2, 5}}, {1, {-5, 2}}, {2, {-2, -5}}, {3, {5, -2}}, {4, {2, 5}}, {-1, {5, -2}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.nTurns);
        EXPECT_POINT(c.expected.x, c.expected.y, RotateVector(SPoint{2, 5}, c.nTurns));
        const SSize s = RotateSize(SSize{2, 5}, c.nTurns);
        EXPECT_EQ((c.nTurns & 1) ? 5 : 2, s.nWidth);
    }
}

TEST(GeometryTest, PolarScaleAndIntersect) {
    const SPoint east = PolarToPoint(1000, 0);
    EXPECT_NEAR(1000, east.x, 1);
    EXPECT_NEAR(0, east.y, 1);
    const SPoint north = PolarToPoint(1000, 16384);
    EXPECT_NEAR(0, north.x, 1);
    EXPECT_NEAR(1000, north.y, 1);

    EXPECT_POINT(6, 8, ScaleVectorTo(10, SPoint{3, 4}));
    EXPECT_POINT(-6, 8, ScaleVectorTo(10, SPoint{-3, 4}));
    EXPECT_POINT(0, 0, ScaleVectorTo(10, SPoint{0, 0}));

    EXPECT_POINT(3, 5, IntersectLines(SPoint{0, 5}, SPoint{1, 0}, SPoint{3, 0}, SPoint{0, 1}));
    EXPECT_POINT(2, 2, IntersectLines(SPoint{0, 0}, SPoint{1, 1}, SPoint{4, 0}, SPoint{-1, 1}));
    EXPECT_POINT(INT32_MIN, INT32_MIN, IntersectLines(SPoint{0, 0}, SPoint{1, 1}, SPoint{4, 0}, SPoint{2, 2}));
    EXPECT_POINT(INT32_MIN, INT32_MIN, IntersectLines(SPoint{0, 0}, SPoint{0, 0}, SPoint{4, 0}, SPoint{1, 2}));
}

TEST(GeometryTest, Ranges) {
    struct Case {
        const char* szWhat;
        SRange a, b;
        bool bOverlap;
        SRange before, after;
    };
    const Case kCases[] = {
        {"inner inside", {0, 10}, {3, 5}, true, {0, 3}, {5, 10}},
        {"touching ends do not overlap", {0, 10}, {10, 12}, false, {0, 0}, {0, 0}},
        {"apart", {0, 10}, {20, 30}, false, {0, 0}, {0, 0}},
        {"partial", {0, 10}, {8, 15}, true, {0, 8}, {15, 10}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.bOverlap, RangesOverlap(c.a, c.b));
        EXPECT_EQ(c.bOverlap, RangesOverlap(SRange64{c.a.nStart, c.a.nEnd}, SRange64{c.b.nStart, c.b.nEnd}));
        SRange before{7, 7}, after{7, 7};
        SplitRange(c.a, c.b, &before, &after);
        EXPECT_EQ(c.before.nStart, before.nStart);
        EXPECT_EQ(c.before.nEnd, before.nEnd);
        EXPECT_EQ(c.after.nStart, after.nStart);
        EXPECT_EQ(c.after.nEnd, after.nEnd);
    }
    const SRange64 r = IntersectRanges(SRange64{0, int64_t(1) << 40}, SRange64{int64_t(1) << 35, int64_t(1) << 41});
    EXPECT_EQ(int64_t(1) << 35, r.nStart);
    EXPECT_EQ(int64_t(1) << 40, r.nEnd);

    EXPECT_EQ(10, InterpolateRange(SRange{10, 20}, SRatio{1, 0}));
    EXPECT_EQ(15, InterpolateRange(SRange{10, 20}, SRatio{1, 2}));
    EXPECT_EQ(20, InterpolateRange(SRange{10, 20}, SRatio{3, 3}));
    EXPECT_EQ(0, InterpolateRange(SRange{INT32_MIN + 1, INT32_MAX}, SRatio{1, 2}));  // 64-bit span
    EXPECT_POINT(5, 15, RectPointAt(SRect{0, 10, 10, 20}, SRatio{1, 2}));
}

TEST(GeometryTest, RectangleSetOperations) {
    EXPECT_RECT((SRect{2, 2, 5, 4}), IntersectRects(SRect{0, 0, 5, 4}, SRect{2, 2, 9, 9}));
    // No overlap: collapses to a's top-left corner.
    EXPECT_RECT((SRect{0, 0, 0, 0}), IntersectRects(SRect{0, 0, 5, 4}, SRect{6, 6, 9, 9}));
    EXPECT_RECT((SRect{0, 0, 9, 9}), UnionRects(SRect{0, 0, 5, 4}, SRect{6, 6, 9, 9}));
    EXPECT_RECT((SRect{-1, 0, 5, 8}), ExtendRect(SRect{0, 0, 5, 4}, SPoint{-1, 8}));
    EXPECT_TRUE(RectsOverlap(SRect{0, 0, 5, 4}, SRect{4, 3, 9, 9}));
    EXPECT_FALSE(RectsOverlap(SRect{0, 0, 5, 4}, SRect{5, 0, 9, 9}));  // touching edges

    // A 4 x 4 rectangle placed at (-1, 8) in bounds {0, 0, 10, 10}: the clipped part is {0, 8, 3, 10};
    // in the rectangle's own frame (top-left 100, 100) that is {101, 100, 104, 102}.
    SRect rect{100, 100, 104, 104};
    SPoint at{-1, 8};
    ClipRectMove(SRect{0, 0, 10, 10}, &rect, &at);
    EXPECT_POINT(0, 8, at);
    EXPECT_RECT((SRect{101, 100, 104, 102}), rect);

    SRect top, left, right, bottom;
    SplitAroundRect(SRect{0, 0, 10, 10}, SRect{2, 3, 6, 7}, &top, &left, &right, &bottom);
    EXPECT_RECT((SRect{0, 0, 10, 3}), top);
    EXPECT_RECT((SRect{0, 3, 2, 7}), left);
    EXPECT_RECT((SRect{6, 3, 10, 7}), right);
    EXPECT_RECT((SRect{0, 7, 10, 10}), bottom);
    // Inner outside outer: the top band is outer, the others are cleared.
    SplitAroundRect(SRect{0, 0, 10, 10}, SRect{20, 20, 30, 30}, &top, &left, &right, &bottom);
    EXPECT_RECT((SRect{0, 0, 10, 10}), top);
    EXPECT_RECT((SRect{0, 0, 0, 0}), left);
    EXPECT_RECT((SRect{0, 0, 0, 0}), right);
    EXPECT_RECT((SRect{0, 0, 0, 0}), bottom);
}

TEST(GeometryTest, MapPointsBetweenRectangles) {
    struct Case {
        const char* szWhat;
        SRect from;
        SPoint pt;
        SRect to;
        SPoint expected;
    };
    const Case kCases[] = {
        {"corner", {0, 0, 10, 10}, {10, 10}, {100, 100, 120, 140}, {120, 140}},
        // 1 x 2 / 3 = 0.67 and 2 x 2 / 3 = 1.33.
        {"rounded", {0, 0, 3, 3}, {1, 2}, {0, 0, 2, 2}, {1, 1}},
        // -1 x 3 / 2 = -1.5 rounds away from zero.
        {"half away from zero", {0, 0, 2, 2}, {-1, 1}, {0, 0, 3, 3}, {-2, 2}},
        {"degenerate from", {5, 5, 5, 9}, {7, 7}, {100, 200, 300, 400}, {100, 200}},
        {"mirrored target", {0, 0, 10, 10}, {2, 0}, {10, 0, 0, 10}, {8, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_POINT(c.expected.x, c.expected.y, MapPoint(c.from, c.pt, c.to));
    }
    EXPECT_RECT((SRect{10, 20, 30, 40}), MapRect(SRect{1, 2, 3, 4}, SRect{0, 0, 10, 10}, SRect{0, 0, 100, 100}));
    EXPECT_RECT((SRect{1, 2, 3, 4}), MapRectTwice(SRect{1, 2, 3, 4}, SRect{0, 0, 10, 10}, SRect{0, 0, 100, 100},
                                                  SRect{0, 0, 100, 100}, SRect{0, 0, 10, 10}));
}

TEST(GeometryTest, RotateRectangles) {
    struct Case {
        int32_t nTurns;
        SRect expected;
    };
    // {2, 1, 5, 2}: 3 wide, 1 high, rotated about (2, 1).
    const Case kCases[] = {{0, {2, 1, 5, 2}}, {1, {1, 1, 2, 4}}, {2, {-1, 0, 2, 1}}, {3, {2, -2, 3, 1}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.nTurns);
        EXPECT_RECT(c.expected, RotateRect(SRect{2, 1, 5, 2}, c.nTurns));
    }
    // About an origin: a quarter turn maps (2, 1) to (-1, 2) and (5, 2) to (-2, 5).
    EXPECT_RECT((SRect{-2, 2, -1, 5}), RotateRectInFrame(SRect{2, 1, 5, 2}, SPoint{0, 0}, 1));
    for (int32_t nTurns = -2; nTurns <= 5; ++nTurns) {
        SCOPED_TRACE(nTurns);
        const SRect r{2, 1, 5, 7};
        const SPoint origin{10, -3};
        EXPECT_RECT(r, RotateRectBack(RotateRectInFrame(r, origin, nTurns), origin, nTurns));
    }
}

TEST(GeometryTest, MergeRects) {
    struct Case {
        const char* szWhat;
        std::vector<SRect> in;
        int32_t nSlack;
        std::vector<SRect> out;
    };
    const Case kCases[] = {
        {"inside another", {{1, 1, 2, 2}, {0, 0, 5, 5}}, 0, {{0, 0, 5, 5}}},
        {"two halves make a whole", {{0, 0, 5, 10}, {5, 0, 10, 10}}, 0, {{0, 0, 10, 10}}},
        {"apart", {{0, 0, 2, 2}, {5, 5, 7, 7}}, 0, {{0, 0, 2, 2}, {5, 5, 7, 7}}},
        // The union covers 49, the two 8: merged only with a slack of 41.
        {"apart with slack", {{0, 0, 2, 2}, {5, 5, 7, 7}}, 41, {{0, 0, 7, 7}}},
        {"order kept", {{20, 20, 21, 21}, {1, 1, 2, 2}, {0, 0, 5, 5}, {30, 30, 31, 31}}, 0,
         {{20, 20, 21, 21}, {0, 0, 5, 5}, {30, 30, 31, 31}}},
        {"empty", {}, 0, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::vector<SRect> rects = c.in;
        const int32_t n = MergeRects(rects.data(), int32_t(rects.size()), c.nSlack);
        ASSERT_EQ(int32_t(c.out.size()), n);
        for (int32_t i = 0; i < n; ++i) EXPECT_RECT(c.out[size_t(i)], rects[size_t(i)]);
    }
    // More than the on-stack flags hold.
    std::vector<SRect> many;
    for (int32_t i = 0; i < 100; ++i) many.push_back(SRect{i * 10, 0, i * 10 + 2, 2});
    many.push_back(SRect{-1, -1, 2000, 3});
    EXPECT_EQ(1, MergeRects(many.data(), int32_t(many.size()), 0));
}

TEST(GeometryTest, SteppersAndScaling) {
    const SStepper s = StepperInit(10, 3, 5);
    EXPECT_EQ(10, s.nPosition);
    EXPECT_EQ(-1, s.nDirection);
    EXPECT_EQ(3, s.nError);
    EXPECT_EQ(7, s.nDistance);
    EXPECT_EQ(5, s.nSteps);
    EXPECT_EQ(0, StepperInit(4, 4, 1).nDirection);

    // 1.5: left and top truncate, right and bottom round outward.
    EXPECT_RECT((SRect{1, -1, 5, -5}), ScaleRect24_8(SRect{1, -1, 3, -3}, 384));
    EXPECT_RECT((SRect{2, 4, 6, 8}), ScaleRect24_8(SRect{1, 2, 3, 4}, 512));
    EXPECT_POINT(1, -1, ScalePoint24_8(SPoint{3, -3}, 128));

    // The identity matrix with an offset.
    EXPECT_POINT(13, -4, TransformPoint(SPoint{3, 6}, SPoint{10, -10}, 65536, 0, 0, 65536));
    EXPECT_POINT(13, -4, RotateScalePoint(SPoint{3, 6}, SPoint{10, -10}, 0, 65536, 65536));
    // Twice the size.
    EXPECT_POINT(6, 12, RotateScalePoint(SPoint{3, 6}, SPoint{0, 0}, 0, 131072, 131072));
    // With equal scales the inverse undoes a rotation and scale up to the rounding of 16.16
    // arithmetic.
    const SPoint offset{50, -20};
    for (int32_t nAngle : {0, 8192, 16384, 40000}) {
        SCOPED_TRACE(nAngle);
        const SPoint p{1000, -700};
        const SPoint there = RotateScalePoint(p, offset, nAngle, 131072, 131072);
        const SPoint back = InverseRotateScalePoint(there, offset, nAngle, 131072, 131072);
        EXPECT_NEAR(p.x, back.x, 4);
        EXPECT_NEAR(p.y, back.y, 4);
    }
    // A zero scale divides nothing by zero.
    EXPECT_POINT(0, 0, InverseRotateScalePoint(SPoint{5, 5}, SPoint{0, 0}, 0, 0, 0));
}

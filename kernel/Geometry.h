// Geometry.h: colour mixing, rational numbers and aspect ratios, points, sizes, rectangles and ranges.
#pragma once
#include <cstdint>

// None of the free functions allocates, locks or fails loudly unless its comment says so. Products
// are taken in 64 bits; divisions truncate toward zero unless a rounding is named; results that
// leave the int32 range are clamped to it.

/// @name Value types
/// In packed 64-bit arguments the first field is the low half.
/// @{
struct SPoint {
    int32_t x, y;
};
struct SSize {
    int32_t nWidth, nHeight;
};
// Right and bottom are exclusive.
struct SRect {
    int32_t nLeft, nTop, nRight, nBottom;
};
// End is exclusive.
struct SRange {
    int32_t nStart, nEnd;
};
struct SRange64 {
    int64_t nStart, nEnd;
};
struct SRatio {
    int32_t nNum, nDen;
};
// A YUV 4:2:0 image: the luma plane starts at byte 0 of the image, the U and V planes at the given
// byte offsets. Strides are in bytes.
struct SYuv420Image {
    int32_t nReserved;  // not used here
    int32_t nWidth, nHeight;
    int32_t nLumaStride, nChromaStride;
    int32_t nUOffset, nVOffset;
};
// Integer line stepping (Bresenham-style) from a start towards an end.
struct SStepper {
    int32_t nPosition;   // the start
    int32_t nDirection;  // sign(end - start): -1, 0 or 1
    int32_t nError;      // |end - start| / 2
    int32_t nDistance;   // |end - start|
    int32_t nSteps;
};
/// @}

/// @name Colours and images
/// ARGB: alpha in bits 24-31, red 16-23, green 8-15, blue 0-7. Weights run from 0 to 256.
/// @{
// t <= 0: a; t >= 255: b; else each channel (a x (256 - t) + b x t) >> 8.
uint32_t MixArgb(uint32_t a, uint32_t b, int32_t t) noexcept;
// t <= 0: 0; t >= 255: c; else each channel x t >> 8.
uint32_t ScaleArgb(uint32_t c, int32_t t) noexcept;
// Clips rect to the image, fills it in the luma plane with yuv[0], and the half-size rectangle
// (coordinates / 2) in the U and V planes with yuv[1] and yuv[2]. Nothing for a null image.
void FillYuv420Rect(uint8_t* pImage, const uint8_t yuv[3], const SYuv420Image& image, const SRect& rect) noexcept;
/// @}

/// @name Rational numbers and aspect ratios
/// A ratio with a zero denominator is no number: the functions below return their rule's
/// neutral answer for it (said at each) instead of dividing by zero.
/// @{
// Reduced by the Gcd when both parts are positive; with nMax > 0, both parts halved until
// neither exceeds nMax.
SRatio ReduceRatioLimited(SRatio r, int32_t nMax) noexcept;
// Reduced by the Gcd; with nMax > 0, halved until neither part exceeds nMax and reduced again.
SRatio SimplifyAspect(SRatio r, int32_t nMax) noexcept;
// The largest size of ratio r (width / height) inside size: height' = width x den / num, and when
// that exceeds the height, width' = height x num / den with the height kept. Size unchanged when a
// part of r is 0.
SSize FitAspectInside(SSize size, SRatio r) noexcept;
// The smallest size of ratio r that covers size (the same with the test reversed).
SSize FitAspectOutside(SSize size, SRatio r) noexcept;
// Equal denominators: the numerators added or subtracted. Otherwise over the least common multiple
// l of the denominators: {l x a.num / a.den +- l x b.num / b.den, l}. Not reduced. {0, 0} when a
// denominator is 0.
SRatio AddRatio(SRatio a, SRatio b) noexcept;
SRatio SubtractRatio(SRatio a, SRatio b) noexcept;
// bMultiply: {a.num x b.num, a.den x b.den}; otherwise {a.den x b.num, a.num x b.den}; then reduced
// and limited (ReduceRatioLimited) by the larger part of a.
SRatio MulDivRatio(SRatio a, SRatio b, bool bMultiply) noexcept;
// Comparisons by cross products (denominators taken as positive); equal also when both parts match.
bool RatioLessOrEqual(SRatio a, SRatio b) noexcept;
bool RatioLess(SRatio a, SRatio b) noexcept;
bool RatioEqual(SRatio a, SRatio b) noexcept;
/// @}

/// @name Points, sizes, rectangles and ranges
/// Quarter turns may be any integer; they count modulo 4 (negative ones turn the other way).
/// @{
// ISqrt(x^2 + y^2), so capped at 32,766.
int32_t VectorLength(SPoint v) noexcept;
// |width x height|.
int64_t SizeArea(SSize size) noexcept;
int64_t RectArea(const SRect& rect) noexcept;
// Width and height swapped for an odd number of quarter turns.
SSize RotateSize(SSize size, int32_t nQuarterTurns) noexcept;
// 1: (-y, x); 2: (-x, -y); 3: (y, -x).
SPoint RotateVector(SPoint v, int32_t nQuarterTurns) noexcept;
// (radius x cos / 65,536, radius x sin / 65,536) of a 16.16 angle (65,536 = one turn).
SPoint PolarToPoint(int32_t nRadius, int32_t nAngle16) noexcept;
// v scaled to the length (x x length / |v|, y x length / |v| in floating point, truncated);
// (0, 0) for a zero vector.
SPoint ScaleVectorTo(int32_t nLength, SPoint v) noexcept;
// The crossing point of the lines p + s x d and q + t x e (truncated); (INT_MIN, INT_MIN) when
// they are parallel or a direction is zero.
SPoint IntersectLines(SPoint p, SPoint d, SPoint q, SPoint e) noexcept;
// {max(starts), min(ends)}; the overlap tests say whether that is not empty.
SRange IntersectRanges(SRange a, SRange b) noexcept;
SRange64 IntersectRanges(SRange64 a, SRange64 b) noexcept;
bool RangesOverlap(SRange a, SRange b) noexcept;
bool RangesOverlap(SRange64 a, SRange64 b) noexcept;
// When they overlap: {range.start, inner.start} into *pBefore and {inner.end, range.end} into
// *pAfter; otherwise both become {0, 0}.
void SplitRange(SRange range, SRange inner, SRange* pBefore, SRange* pAfter) noexcept;
// start when t's denominator is 0, else start + (end - start) x num / den.
int32_t InterpolateRange(SRange range, SRatio t) noexcept;
// The point at fraction t of the way from the top-left to the bottom-right corner.
SPoint RectPointAt(const SRect& rect, SRatio t) noexcept;
// Larger left and top, smaller right and bottom; a negative width or height collapses the result
// to {a.left, a.top, a.left, a.top}.
SRect IntersectRects(const SRect& a, const SRect& b) noexcept;
// The smallest rectangle holding both (corners compared; an empty rectangle counts as well).
SRect UnionRects(const SRect& a, const SRect& b) noexcept;
// The smallest rectangle holding rect and the point taken as a corner.
SRect ExtendRect(const SRect& rect, SPoint pt) noexcept;
// Places *pRect with its top-left corner at *pPoint, intersects it with bounds, stores the clipped
// top-left corner into *pPoint and the clipped rectangle, moved back into *pRect's own frame,
// into *pRect.
void ClipRectMove(const SRect& bounds, SRect* pRect, SPoint* pPoint) noexcept;
// The intersection has a positive width and height.
bool RectsOverlap(const SRect& a, const SRect& b) noexcept;
// Maps a point linearly from one rectangle to another, rounded half away from zero; the top-left
// corner of to when from has no width or no height.
SPoint MapPoint(const SRect& from, SPoint pt, const SRect& to) noexcept;
// Both corners mapped; MapRectTwice maps through (from1, to1), then (from2, to2).
SRect MapRect(const SRect& rect, const SRect& from, const SRect& to) noexcept;
SRect MapRectTwice(const SRect& rect, const SRect& from1, const SRect& to1, const SRect& from2,
                   const SRect& to2) noexcept;
// Rotated about its own top-left corner.
SRect RotateRect(const SRect& rect, int32_t nQuarterTurns) noexcept;
// Rotated about a frame's origin: its top-left corner's offset from the origin turns with
// RotateVector and its extent with RotateRect. RotateRectBack undoes it.
SRect RotateRectInFrame(const SRect& rect, SPoint origin, int32_t nQuarterTurns) noexcept;
SRect RotateRectBack(const SRect& rect, SPoint origin, int32_t nQuarterTurns) noexcept;
// Each rectangle in turn is removed when it lies inside another one, or when its union with another
// one has an area of at most the sum of both areas + nSlack (the other one then becomes the
// union); the array is compacted in order. Returns the new count (0 for a null array or count < 1).
int32_t MergeRects(SRect* pRects, int32_t nCount, int32_t nSlack) noexcept;
// The bands of outer around inner (inner clipped to outer first): the full-width top and bottom
// bands and the left and right bands beside inner. When the clipped inner is empty the top band is
// outer and the others are {0, 0, 0, 0}.
void SplitAroundRect(const SRect& outer, const SRect& inner, SRect* pTop, SRect* pLeft, SRect* pRight,
                     SRect* pBottom) noexcept;
SStepper StepperInit(int32_t nStart, int32_t nEnd, int32_t nSteps) noexcept;
// 24.8 scale factors (256 = 1.0): left and top x factor / 256 truncated; right and bottom rounded
// outward (+-255 by the sign of the product, before the division).
SRect ScaleRect24_8(const SRect& rect, int32_t nFactor) noexcept;
// Each coordinate x factor / 256.
SPoint ScalePoint24_8(SPoint pt, int32_t nFactor) noexcept;
// The 16.16 matrix: x' = (x m11 + y m21 + offset.x x 65,536) / 65,536,
// y' = (offset.y x 65,536 + x m12 + y m22) / 65,536.
SPoint TransformPoint(SPoint pt, SPoint offset, int32_t m11, int32_t m12, int32_t m21, int32_t m22) noexcept;
// TransformPoint with m11 = cos A, m21 = sin A, m12 = -sin B, m22 = cos B (each product >> 16) of
// a 16.16 angle and 16.16 scales.
SPoint RotateScalePoint(SPoint pt, SPoint offset, int32_t nAngle16, int32_t nScaleA16, int32_t nScaleB16) noexcept;
// RotateScalePoint of pt - offset with offset 0, the negated angle and the scales 2^32 / A and
// 2^32 / B (a zero scale gives a zero inverse scale).
SPoint InverseRotateScalePoint(SPoint pt, SPoint offset, int32_t nAngle16, int32_t nScaleA16,
                               int32_t nScaleB16) noexcept;
/// @}

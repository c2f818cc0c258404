// Geometry.cpp: colour mixing, rational numbers, aspect ratios and geometry.
#include "kernel/Geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel/Arith.h"

namespace {

int32_t Clamp32(int64_t v) noexcept {
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : int32_t(v));
}
int64_t Abs64(int64_t v) noexcept { return v < 0 ? -v : v; }

// The quarter turns 0 to 3 of any count.
int32_t QuarterTurns(int32_t n) noexcept { return n & 3; }

// n / d rounded half away from zero (d != 0).
int64_t DivRoundHalfAway(int64_t n, int64_t d) noexcept {
    const bool bNegative = (n < 0) != (d < 0);
    const int64_t nAbs = Abs64(n), dAbs = Abs64(d);
    const int64_t q = (nAbs + dAbs / 2) / dAbs;
    return bNegative ? -q : q;
}

// Each 8-bit channel of an ARGB value through fn.
template <class F>
uint32_t PerChannel(F&& fn) noexcept {
    uint32_t nResult = 0;
    for (int32_t nShift = 0; nShift < 32; nShift += 8) nResult |= (uint32_t(fn(nShift)) & 0xFFu) << nShift;
    return nResult;
}

// Gcd reduction and halving in 64 bits, for products of two ratio parts.
void ReduceLimited64(int64_t* pNum, int64_t* pDen, int64_t nMax) noexcept {
    if (*pNum > 0 && *pDen > 0) {
        const int64_t g = Gcd64(*pNum, *pDen);
        if (g > 1) {
            *pNum /= g;
            *pDen /= g;
        }
    }
    if (nMax > 0) {
        while (*pNum > nMax || *pDen > nMax) {
            *pNum /= 2;
            *pDen /= 2;
        }
    }
}

SRect NormalizedRect(int32_t x, int32_t y, int64_t dx, int64_t dy) noexcept {
    return SRect{Clamp32(x + std::min<int64_t>(0, dx)), Clamp32(y + std::min<int64_t>(0, dy)),
                 Clamp32(x + std::max<int64_t>(0, dx)), Clamp32(y + std::max<int64_t>(0, dy))};
}

bool RectInside(const SRect& inner, const SRect& outer) noexcept {
    return inner.nLeft >= outer.nLeft && inner.nTop >= outer.nTop && inner.nRight <= outer.nRight &&
           inner.nBottom <= outer.nBottom;
}

int32_t Sin16(int32_t nAngle) noexcept {
    int32_t n = 0;
    Fixed16Sin(&n, &nAngle);
    return n;
}
int32_t Cos16(int32_t nAngle) noexcept {
    int32_t n = 0;
    Fixed16Cos(&n, &nAngle);
    return n;
}

// TransformPoint with 64-bit matrix entries (the inverse scales exceed 32 bits).
SPoint Transform64(SPoint pt, SPoint offset, int64_t m11, int64_t m12, int64_t m21, int64_t m22) noexcept {
    const __int128 x = __int128(pt.x) * m11 + __int128(pt.y) * m21 + __int128(offset.x) * 65536;
    const __int128 y = __int128(offset.y) * 65536 + __int128(pt.x) * m12 + __int128(pt.y) * m22;
    auto clamp = [](__int128 v) { return Clamp32(int64_t(std::clamp<__int128>(v, INT64_MIN, INT64_MAX))); };
    return SPoint{clamp(x / 65536), clamp(y / 65536)};
}

SPoint RotateScale64(SPoint pt, SPoint offset, int32_t nAngle16, int64_t nScaleA, int64_t nScaleB) noexcept {
    const int64_t nSin = Sin16(nAngle16), nCos = Cos16(nAngle16);
    return Transform64(pt, offset, (nCos * nScaleA) >> 16, (-nSin * nScaleB) >> 16, (nSin * nScaleA) >> 16,
                       (nCos * nScaleB) >> 16);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Colours and images
// ---------------------------------------------------------------------------------------------

uint32_t MixArgb(uint32_t a, uint32_t b, int32_t t) noexcept {
    if (t <= 0) return a;
    if (t >= 255) return b;
    return PerChannel([&](int32_t nShift) {
        return (((a >> nShift) & 0xFFu) * uint32_t(256 - t) + ((b >> nShift) & 0xFFu) * uint32_t(t)) >> 8;
    });
}

uint32_t ScaleArgb(uint32_t c, int32_t t) noexcept {
    if (t <= 0) return 0;
    if (t >= 255) return c;
    return PerChannel([&](int32_t nShift) { return (((c >> nShift) & 0xFFu) * uint32_t(t)) >> 8; });
}

void FillYuv420Rect(uint8_t* pImage, const uint8_t yuv[3], const SYuv420Image& image, const SRect& rect) noexcept {
    if (!pImage || !yuv) return;
    const SRect clipped = IntersectRects(rect, SRect{0, 0, image.nWidth, image.nHeight});
    const int32_t nWidth = clipped.nRight - clipped.nLeft;
    const int32_t nHeight = clipped.nBottom - clipped.nTop;
    if (nWidth <= 0 || nHeight <= 0) return;
    FillRows(pImage + int64_t(clipped.nTop) * image.nLumaStride + clipped.nLeft, yuv[0] * 0x01010101u, nWidth,
             nHeight, image.nLumaStride);
    // Chroma planes are half size in both directions.
    const int32_t nLeft = clipped.nLeft / 2, nTop = clipped.nTop / 2;
    const int32_t nChromaWidth = clipped.nRight / 2 - nLeft;
    const int32_t nChromaHeight = clipped.nBottom / 2 - nTop;
    if (nChromaWidth <= 0 || nChromaHeight <= 0) return;
    const int64_t nStart = int64_t(nTop) * image.nChromaStride + nLeft;
    FillRows(pImage + image.nUOffset + nStart, yuv[1] * 0x01010101u, nChromaWidth, nChromaHeight, image.nChromaStride);
    FillRows(pImage + image.nVOffset + nStart, yuv[2] * 0x01010101u, nChromaWidth, nChromaHeight, image.nChromaStride);
}

// ---------------------------------------------------------------------------------------------
// Rationals
// ---------------------------------------------------------------------------------------------

SRatio ReduceRatioLimited(SRatio r, int32_t nMax) noexcept {
    int64_t nNum = r.nNum, nDen = r.nDen;
    ReduceLimited64(&nNum, &nDen, nMax);
    return SRatio{int32_t(nNum), int32_t(nDen)};
}

SRatio SimplifyAspect(SRatio r, int32_t nMax) noexcept {
    auto reduce = [](SRatio x) {
        const int32_t g = Gcd(x.nNum, x.nDen);
        return g > 1 ? SRatio{x.nNum / g, x.nDen / g} : x;
    };
    r = reduce(r);
    if (nMax > 0) {
        while (r.nNum > nMax || r.nDen > nMax) r = SRatio{r.nNum / 2, r.nDen / 2};
        r = reduce(r);
    }
    return r;
}

SSize FitAspectInside(SSize size, SRatio r) noexcept {
    if (r.nNum == 0 || r.nDen == 0) return size;
    const int64_t nHeight = int64_t(size.nWidth) * r.nDen / r.nNum;
    if (nHeight > size.nHeight) return SSize{Clamp32(int64_t(size.nHeight) * r.nNum / r.nDen), size.nHeight};
    return SSize{size.nWidth, Clamp32(nHeight)};
}

SSize FitAspectOutside(SSize size, SRatio r) noexcept {
    if (r.nNum == 0 || r.nDen == 0) return size;
    const int64_t nHeight = int64_t(size.nWidth) * r.nDen / r.nNum;
    if (nHeight < size.nHeight) return SSize{Clamp32(int64_t(size.nHeight) * r.nNum / r.nDen), size.nHeight};
    return SSize{size.nWidth, Clamp32(nHeight)};
}

static SRatio CombineRatios(SRatio a, SRatio b, int32_t nSign) noexcept {
    if (a.nDen == 0 || b.nDen == 0) return SRatio{0, 0};
    if (a.nDen == b.nDen) return SRatio{Clamp32(int64_t(a.nNum) + nSign * int64_t(b.nNum)), a.nDen};
    const int64_t l = int64_t(a.nDen) * b.nDen / Gcd(a.nDen, b.nDen);
    const int64_t nNum = l * a.nNum / a.nDen + nSign * (l * b.nNum / b.nDen);
    return SRatio{Clamp32(nNum), Clamp32(l)};
}

SRatio AddRatio(SRatio a, SRatio b) noexcept { return CombineRatios(a, b, 1); }
SRatio SubtractRatio(SRatio a, SRatio b) noexcept { return CombineRatios(a, b, -1); }

SRatio MulDivRatio(SRatio a, SRatio b, bool bMultiply) noexcept {
    int64_t nNum = bMultiply ? int64_t(a.nNum) * b.nNum : int64_t(a.nDen) * b.nNum;
    int64_t nDen = bMultiply ? int64_t(a.nDen) * b.nDen : int64_t(a.nNum) * b.nDen;
    ReduceLimited64(&nNum, &nDen, std::max(a.nNum, a.nDen));
    return SRatio{Clamp32(nNum), Clamp32(nDen)};
}

// a.num / a.den against b.num / b.den with positive denominators: a.num x b.den against b.num x a.den.
static int32_t CompareRatios(SRatio a, SRatio b) noexcept {
    int64_t an = a.nNum, ad = a.nDen, bn = b.nNum, bd = b.nDen;
    if (ad < 0) an = -an, ad = -ad;
    if (bd < 0) bn = -bn, bd = -bd;
    const __int128 l = __int128(an) * bd, r = __int128(bn) * ad;
    return l < r ? -1 : (l > r ? 1 : 0);
}

bool RatioLessOrEqual(SRatio a, SRatio b) noexcept {
    return (a.nNum == b.nNum && a.nDen == b.nDen) || CompareRatios(a, b) <= 0;
}
bool RatioLess(SRatio a, SRatio b) noexcept { return CompareRatios(a, b) < 0; }
bool RatioEqual(SRatio a, SRatio b) noexcept {
    return (a.nNum == b.nNum && a.nDen == b.nDen) || CompareRatios(a, b) == 0;
}

// ---------------------------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------------------------

int32_t VectorLength(SPoint v) noexcept {
    const int64_t nSquare = int64_t(v.x) * v.x + int64_t(v.y) * v.y;
    return ISqrt(nSquare > INT32_MAX ? INT32_MAX : int32_t(nSquare));
}

int64_t SizeArea(SSize size) noexcept { return Abs64(int64_t(size.nWidth) * size.nHeight); }

int64_t RectArea(const SRect& rect) noexcept {
    return Abs64((int64_t(rect.nRight) - rect.nLeft) * (int64_t(rect.nBottom) - rect.nTop));
}

SSize RotateSize(SSize size, int32_t nQuarterTurns) noexcept {
    return (nQuarterTurns & 1) ? SSize{size.nHeight, size.nWidth} : size;
}

SPoint RotateVector(SPoint v, int32_t nQuarterTurns) noexcept {
    // Negating INT_MIN has no int32 answer: it clamps to INT_MAX.
    const int32_t nx = Clamp32(-int64_t(v.x)), ny = Clamp32(-int64_t(v.y));
    switch (QuarterTurns(nQuarterTurns)) {
        case 1: return SPoint{ny, v.x};
        case 2: return SPoint{nx, ny};
        case 3: return SPoint{v.y, nx};
        default: return v;
    }
}

SPoint PolarToPoint(int32_t nRadius, int32_t nAngle16) noexcept {
    return SPoint{Clamp32(int64_t(nRadius) * Cos16(nAngle16) / 65536), Clamp32(int64_t(nRadius) * Sin16(nAngle16) / 65536)};
}

SPoint ScaleVectorTo(int32_t nLength, SPoint v) noexcept {
    if (v.x == 0 && v.y == 0) return SPoint{0, 0};
    const double dLength = std::sqrt(double(v.x) * v.x + double(v.y) * v.y);
    auto scale = [&](int32_t c) {
        const double d = std::trunc(double(c) * nLength / dLength);
        return d >= double(INT32_MAX) ? INT32_MAX : (d <= double(INT32_MIN) ? INT32_MIN : int32_t(d));
    };
    return SPoint{scale(v.x), scale(v.y)};
}

SPoint IntersectLines(SPoint p, SPoint d, SPoint q, SPoint e) noexcept {
    const __int128 nCross = __int128(d.x) * e.y - __int128(d.y) * e.x;
    if (nCross == 0) return SPoint{INT32_MIN, INT32_MIN};
    // p + s x d with s = ((q - p) x e) / (d x e).
    const __int128 nNum = __int128(int64_t(q.x) - p.x) * e.y - __int128(int64_t(q.y) - p.y) * e.x;
    auto coordinate = [&](int32_t nBase, int32_t nDir) {
        const __int128 v = __int128(nBase) + __int128(nDir) * nNum / nCross;
        return Clamp32(int64_t(std::clamp<__int128>(v, INT64_MIN, INT64_MAX)));
    };
    return SPoint{coordinate(p.x, d.x), coordinate(p.y, d.y)};
}

SRange IntersectRanges(SRange a, SRange b) noexcept {
    return SRange{std::max(a.nStart, b.nStart), std::min(a.nEnd, b.nEnd)};
}
SRange64 IntersectRanges(SRange64 a, SRange64 b) noexcept {
    return SRange64{std::max(a.nStart, b.nStart), std::min(a.nEnd, b.nEnd)};
}
bool RangesOverlap(SRange a, SRange b) noexcept {
    const SRange r = IntersectRanges(a, b);
    return r.nStart < r.nEnd;
}
bool RangesOverlap(SRange64 a, SRange64 b) noexcept {
    const SRange64 r = IntersectRanges(a, b);
    return r.nStart < r.nEnd;
}

void SplitRange(SRange range, SRange inner, SRange* pBefore, SRange* pAfter) noexcept {
    const bool bOverlap = RangesOverlap(range, inner);
    if (pBefore) *pBefore = bOverlap ? SRange{range.nStart, inner.nStart} : SRange{0, 0};
    if (pAfter) *pAfter = bOverlap ? SRange{inner.nEnd, range.nEnd} : SRange{0, 0};
}

int32_t InterpolateRange(SRange range, SRatio t) noexcept {
    if (t.nDen == 0) return range.nStart;
    return Clamp32(range.nStart + (int64_t(range.nEnd) - range.nStart) * t.nNum / t.nDen);
}

SPoint RectPointAt(const SRect& rect, SRatio t) noexcept {
    return SPoint{InterpolateRange(SRange{rect.nLeft, rect.nRight}, t), InterpolateRange(SRange{rect.nTop, rect.nBottom}, t)};
}

SRect IntersectRects(const SRect& a, const SRect& b) noexcept {
    const SRect r{std::max(a.nLeft, b.nLeft), std::max(a.nTop, b.nTop), std::min(a.nRight, b.nRight),
                  std::min(a.nBottom, b.nBottom)};
    if (r.nRight < r.nLeft || r.nBottom < r.nTop) return SRect{a.nLeft, a.nTop, a.nLeft, a.nTop};
    return r;
}

SRect UnionRects(const SRect& a, const SRect& b) noexcept {
    return SRect{std::min(a.nLeft, b.nLeft), std::min(a.nTop, b.nTop), std::max(a.nRight, b.nRight),
                 std::max(a.nBottom, b.nBottom)};
}

SRect ExtendRect(const SRect& rect, SPoint pt) noexcept {
    return SRect{std::min(rect.nLeft, pt.x), std::min(rect.nTop, pt.y), std::max(rect.nRight, pt.x),
                 std::max(rect.nBottom, pt.y)};
}

void ClipRectMove(const SRect& bounds, SRect* pRect, SPoint* pPoint) noexcept {
    if (!pRect || !pPoint) return;
    // The offset from the rectangle's own frame to the placed one.
    const int64_t dx = int64_t(pPoint->x) - pRect->nLeft, dy = int64_t(pPoint->y) - pRect->nTop;
    const SRect placed{pPoint->x, pPoint->y, Clamp32(pRect->nRight + dx), Clamp32(pRect->nBottom + dy)};
    const SRect clipped = IntersectRects(placed, bounds);
    *pPoint = SPoint{clipped.nLeft, clipped.nTop};
    *pRect = SRect{Clamp32(clipped.nLeft - dx), Clamp32(clipped.nTop - dy), Clamp32(clipped.nRight - dx),
                   Clamp32(clipped.nBottom - dy)};
}

bool RectsOverlap(const SRect& a, const SRect& b) noexcept {
    return std::max(a.nLeft, b.nLeft) < std::min(a.nRight, b.nRight) &&
           std::max(a.nTop, b.nTop) < std::min(a.nBottom, b.nBottom);
}

SPoint MapPoint(const SRect& from, SPoint pt, const SRect& to) noexcept {
    const int64_t nFromWidth = int64_t(from.nRight) - from.nLeft, nFromHeight = int64_t(from.nBottom) - from.nTop;
    if (nFromWidth == 0 || nFromHeight == 0) return SPoint{to.nLeft, to.nTop};
    const int64_t nToWidth = int64_t(to.nRight) - to.nLeft, nToHeight = int64_t(to.nBottom) - to.nTop;
    return SPoint{Clamp32(to.nLeft + DivRoundHalfAway((int64_t(pt.x) - from.nLeft) * nToWidth, nFromWidth)),
                  Clamp32(to.nTop + DivRoundHalfAway((int64_t(pt.y) - from.nTop) * nToHeight, nFromHeight))};
}

SRect MapRect(const SRect& rect, const SRect& from, const SRect& to) noexcept {
    const SPoint a = MapPoint(from, SPoint{rect.nLeft, rect.nTop}, to);
    const SPoint b = MapPoint(from, SPoint{rect.nRight, rect.nBottom}, to);
    return SRect{a.x, a.y, b.x, b.y};
}

SRect MapRectTwice(const SRect& rect, const SRect& from1, const SRect& to1, const SRect& from2,
                   const SRect& to2) noexcept {
    return MapRect(MapRect(rect, from1, to1), from2, to2);
}

SRect RotateRect(const SRect& rect, int32_t nQuarterTurns) noexcept {
    const int64_t w = int64_t(rect.nRight) - rect.nLeft, h = int64_t(rect.nBottom) - rect.nTop;
    int64_t dx = w, dy = h;
    switch (QuarterTurns(nQuarterTurns)) {
        case 1: dx = -h, dy = w; break;
        case 2: dx = -w, dy = -h; break;
        case 3: dx = h, dy = -w; break;
        default: break;
    }
    return NormalizedRect(rect.nLeft, rect.nTop, dx, dy);
}

SRect RotateRectInFrame(const SRect& rect, SPoint origin, int32_t nQuarterTurns) noexcept {
    const SPoint offset{Clamp32(int64_t(rect.nLeft) - origin.x), Clamp32(int64_t(rect.nTop) - origin.y)};
    const SPoint turned = RotateVector(offset, nQuarterTurns);
    const SRect r = RotateRect(rect, nQuarterTurns);
    // RotateRect turned the extent about the top-left corner; move that corner to its turned place.
    const int64_t mx = int64_t(origin.x) + turned.x - rect.nLeft, my = int64_t(origin.y) + turned.y - rect.nTop;
    return SRect{Clamp32(r.nLeft + mx), Clamp32(r.nTop + my), Clamp32(r.nRight + mx), Clamp32(r.nBottom + my)};
}

SRect RotateRectBack(const SRect& rect, SPoint origin, int32_t nQuarterTurns) noexcept {
    return RotateRectInFrame(rect, origin, 4 - QuarterTurns(nQuarterTurns));
}

int32_t MergeRects(SRect* pRects, int32_t nCount, int32_t nSlack) noexcept {
    if (!pRects || nCount < 1) return 0;
    // One removal flag per rectangle; the survivors are compacted in order at the end.
    bool removed[64];
    bool* pRemoved = nCount <= 64 ? removed : new (std::nothrow) bool[size_t(nCount)];
    if (!pRemoved) return nCount;  // without memory nothing is merged
    std::fill(pRemoved, pRemoved + nCount, false);
    for (int32_t i = 0; i < nCount; ++i) {
        for (int32_t j = 0; j < nCount; ++j) {
            if (j == i || pRemoved[j]) continue;
            if (RectInside(pRects[i], pRects[j])) {
                pRemoved[i] = true;
                break;
            }
            const SRect u = UnionRects(pRects[i], pRects[j]);
            if (RectArea(u) <= RectArea(pRects[i]) + RectArea(pRects[j]) + nSlack) {
                pRects[j] = u;
                pRemoved[i] = true;
                break;
            }
        }
    }
    int32_t nOut = 0;
    for (int32_t i = 0; i < nCount; ++i) {
        if (!pRemoved[i]) pRects[nOut++] = pRects[i];
    }
    if (pRemoved != removed) delete[] pRemoved;
    return nOut;
}

void SplitAroundRect(const SRect& outer, const SRect& inner, SRect* pTop, SRect* pLeft, SRect* pRight,
                     SRect* pBottom) noexcept {
    const SRect in = IntersectRects(inner, outer);
    const SRect none{0, 0, 0, 0};
    const bool bEmpty = in.nRight <= in.nLeft || in.nBottom <= in.nTop;
    if (pTop) *pTop = bEmpty ? outer : SRect{outer.nLeft, outer.nTop, outer.nRight, in.nTop};
    if (pLeft) *pLeft = bEmpty ? none : SRect{outer.nLeft, in.nTop, in.nLeft, in.nBottom};
    if (pRight) *pRight = bEmpty ? none : SRect{in.nRight, in.nTop, outer.nRight, in.nBottom};
    if (pBottom) *pBottom = bEmpty ? none : SRect{outer.nLeft, in.nBottom, outer.nRight, outer.nBottom};
}

SStepper StepperInit(int32_t nStart, int32_t nEnd, int32_t nSteps) noexcept {
    const int64_t nDelta = int64_t(nEnd) - nStart;
    const int32_t nDistance = Clamp32(Abs64(nDelta));
    return SStepper{nStart, nDelta > 0 ? 1 : (nDelta < 0 ? -1 : 0), nDistance / 2, nDistance, nSteps};
}

SRect ScaleRect24_8(const SRect& rect, int32_t nFactor) noexcept {
    auto down = [&](int32_t v) { return Clamp32(int64_t(v) * nFactor / 256); };
    auto outward = [&](int32_t v) {
        const int64_t p = int64_t(v) * nFactor;
        return Clamp32((p >= 0 ? p + 255 : p - 255) / 256);
    };
    return SRect{down(rect.nLeft), down(rect.nTop), outward(rect.nRight), outward(rect.nBottom)};
}

SPoint ScalePoint24_8(SPoint pt, int32_t nFactor) noexcept {
    return SPoint{Clamp32(int64_t(pt.x) * nFactor / 256), Clamp32(int64_t(pt.y) * nFactor / 256)};
}

SPoint TransformPoint(SPoint pt, SPoint offset, int32_t m11, int32_t m12, int32_t m21, int32_t m22) noexcept {
    return Transform64(pt, offset, m11, m12, m21, m22);
}

SPoint RotateScalePoint(SPoint pt, SPoint offset, int32_t nAngle16, int32_t nScaleA16, int32_t nScaleB16) noexcept {
    return RotateScale64(pt, offset, nAngle16, nScaleA16, nScaleB16);
}

SPoint InverseRotateScalePoint(SPoint pt, SPoint offset, int32_t nAngle16, int32_t nScaleA16,
                               int32_t nScaleB16) noexcept {
    const int64_t nInverseA = nScaleA16 == 0 ? 0 : (int64_t(1) << 32) / nScaleA16;
    const int64_t nInverseB = nScaleB16 == 0 ? 0 : (int64_t(1) << 32) / nScaleB16;
    const SPoint moved{Clamp32(int64_t(pt.x) - offset.x), Clamp32(int64_t(pt.y) - offset.y)};
    return RotateScale64(moved, SPoint{0, 0}, Clamp32(-int64_t(nAngle16)), nInverseA, nInverseB);
}

// Arith.cpp: hash, byte blocks, integer arithmetic and fixed-point functions.
#include "kernel/Arith.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// One step of the one-at-a-time hash; the multiply by 1025 is (h << 10) + h.
inline uint64_t HashStep(uint64_t h, uint64_t nElement) {
    h = (h + nElement) * 1025u;
    return h ^ (h >> 6);
}

inline uint64_t HashFinish(uint64_t h) {
    h *= 9u;
    h ^= h >> 11;
    return h * 32769u;
}

// Truncates toward zero into int32; out-of-range values saturate and NaN gives INT32_MIN, so
// a quarter-turn tangent or the logarithm of 0 never reaches an undefined conversion.
int32_t TruncToInt32(double d) {
    if (std::isnan(d)) return INT32_MIN;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return int32_t(d);
}

constexpr double kFixedOne = 65536.0;
constexpr double kTurnToRadians = 6.283185307179586 / 65536.0;  // 2 pi / 65,536
constexpr double kRadiansToTurn = 10430.378350470453;           // 65,536 / 2 pi

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hashing

uint64_t HashBytes(const char* pData, int32_t n) noexcept {
    uint64_t h = 0;
    for (int32_t i = n - 1; i >= 0; --i) h = HashStep(h, uint64_t(int64_t(static_cast<signed char>(pData[i]))));
    return HashFinish(h);
}

uint64_t HashShorts(const int16_t* pData, int32_t n) noexcept {
    uint64_t h = 0;
    for (int32_t i = n - 1; i >= 0; --i) h = HashStep(h, uint64_t(int64_t(pData[i])));
    return HashFinish(h);
}

uint64_t HashInts(const int32_t* pData, int32_t n) noexcept {
    uint64_t h = 0;
    for (int32_t i = n - 1; i >= 0; --i) h = HashStep(h, uint64_t(int64_t(pData[i])));
    return HashFinish(h);
}

uint64_t HashPointers(const void* const* pData, int32_t n) noexcept {
    uint64_t h = 0;
    for (int32_t i = n - 1; i >= 0; --i) h = HashStep(h, uint64_t(reinterpret_cast<uintptr_t>(pData[i])));
    return HashFinish(h);
}

uint64_t HashPointer(const void* p) noexcept { return HashPointers(&p, 1); }

// ---------------------------------------------------------------------------------------------
// Byte blocks

void CopyBytes(void* pDst, const void* pSrc, int32_t n) noexcept {
    if (n > 0) std::memcpy(pDst, pSrc, size_t(n));
}

void MoveBytes(void* pDst, const void* pSrc, int32_t n) noexcept {
    // memmove copies in the direction that keeps an overlapping source intact.
    if (n > 0) std::memmove(pDst, pSrc, size_t(n));
}

void FillPattern32(void* pDst, int32_t n, uint32_t nPattern) noexcept {
    if (n <= 0) return;
    if (nPattern == 0) {
        std::memset(pDst, 0, size_t(n));
        return;
    }
    unsigned char* pOut = static_cast<unsigned char*>(pDst);
    const unsigned char abPattern[4] = {static_cast<unsigned char>(nPattern), static_cast<unsigned char>(nPattern >> 8),
                                        static_cast<unsigned char>(nPattern >> 16),
                                        static_cast<unsigned char>(nPattern >> 24)};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) std::memcpy(pOut + i, abPattern, 4);
    for (int32_t k = 0; i < n; ++i, ++k) pOut[i] = abPattern[k];
}

int32_t CompareBytes(const void* pA, const void* pB, int32_t n) noexcept {
    if (n <= 0) return 0;
    const int nResult = std::memcmp(pA, pB, size_t(n));  // memcmp compares as unsigned char
    return nResult < 0 ? -1 : (nResult > 0 ? 1 : 0);
}

void CopyRows(void* pDst, const void* pSrc, int32_t n, int32_t nRows, int32_t nDstStride,
              int32_t nSrcStride) noexcept {
    char* pOut = static_cast<char*>(pDst);
    const char* pIn = static_cast<const char*>(pSrc);
    for (int32_t nRow = 0; nRow < nRows; ++nRow) {
        CopyBytes(pOut, pIn, n);
        pOut += nDstStride;
        pIn += nSrcStride;
    }
}

void FillRows(void* pDst, uint32_t nPattern, int32_t n, int32_t nRows, int32_t nStride) noexcept {
    char* pOut = static_cast<char*>(pDst);
    for (int32_t nRow = 0; nRow < nRows; ++nRow) {
        FillPattern32(pOut, n, nPattern);
        pOut += nStride;
    }
}

int32_t RowOffset(int32_t nStride, int32_t nRow, int32_t nHeight) noexcept {
    // Magnitudes in 64 bits so that INT32_MIN has one; the product is cut to 32 bits on purpose.
    const int64_t nAbsStride = nStride < 0 ? -int64_t(nStride) : nStride;
    const int64_t nAbsRow = nRow < 0 ? -int64_t(nRow) : nRow;
    const int64_t nAbsHeight = nHeight < 0 ? -int64_t(nHeight) : nHeight;
    const uint64_t nLines = (nStride ^ nRow ^ nHeight) < 0 ? uint64_t(nAbsHeight - nAbsRow - 1) : uint64_t(nAbsRow);
    return int32_t(uint32_t(nLines * uint64_t(nAbsStride)));
}

int64_t NormalizeBottomUp(int64_t nBase, int32_t* pStride, int32_t* pHeight) noexcept {
    if (*pHeight >= 0) return nBase;
    const int64_t nHeight = -int64_t(*pHeight);
    const int64_t nOldStride = *pStride;
    *pHeight = int32_t(nHeight);
    *pStride = int32_t(-nOldStride);
    return nBase + (nHeight - 1) * nOldStride;
}

// ---------------------------------------------------------------------------------------------
// Logarithms, divisors and roots

int32_t Log2Int(int64_t v, bool bRoundUp) noexcept {
    if (v <= 1) return 0;
    int32_t k = 0;
    if (bRoundUp) {
        // Exact for every positive value, not only up to 2^30.
        while (k < 63 && (int64_t(1) << k) < v) ++k;
        return k;
    }
    while (v > 1) {
        v >>= 1;
        ++k;
    }
    return k;
}

int32_t Log2Ceil64(int64_t v) noexcept {
    if (v <= 1 || v > 0x3FFFFFFFFFFFFFFELL) return 0;
    int32_t k = 0;
    while ((int64_t(1) << k) < v) ++k;
    return k;
}

int32_t Gcd(int32_t a, int32_t b) noexcept {
    // Magnitudes as unsigned so that INT32_MIN has one.
    uint32_t x = a < 0 ? 0u - uint32_t(a) : uint32_t(a);
    uint32_t y = b < 0 ? 0u - uint32_t(b) : uint32_t(b);
    if (x == 0 || y == 0) return 0;
    while (y != 0) {
        const uint32_t r = x % y;
        x = y;
        y = r;
    }
    return int32_t(x);
}

int64_t Gcd64(int64_t a, int64_t b) noexcept {
    uint64_t x = a < 0 ? 0u - uint64_t(a) : uint64_t(a);
    uint64_t y = b < 0 ? 0u - uint64_t(b) : uint64_t(b);
    if (x == 0 || y == 0) return 0;
    while (y != 0) {
        const uint64_t r = x % y;
        x = y;
        y = r;
    }
    return int64_t(x);
}

void ReduceRatio(int32_t* pNum, int32_t* pDen) noexcept {
    if (*pNum <= 0 || *pDen <= 0) return;
    const int32_t nGcd = Gcd(*pNum, *pDen);
    *pNum /= nGcd;
    *pDen /= nGcd;
}

int32_t ISqrt(int32_t v) noexcept {
    static const int32_t kSquares[] = {0, 1, 4, 9, 16, 25, 36};
    if (v <= 36) {
        int32_t nRoot = 0;
        for (int32_t i = 1; i < 7; ++i) {
            if (kSquares[i] <= v) nRoot = i;
        }
        return nRoot;
    }
    // Binary search over [lo, hi) keeping lo^2 <= v; hi never exceeds 32,767, which caps the result
    // at 32,766. v + 1 is taken in 64 bits so that INT32_MAX does not wrap.
    int64_t lo = 0;
    int64_t hi = int64_t(v) + 1 < 32767 ? int64_t(v) + 1 : 32767;
    while (hi - lo > 1) {
        const int64_t mid = (lo + hi) / 2;
        if (mid * mid <= v) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return int32_t(lo);
}

int64_t NextPowerOfTwo(int64_t v) noexcept {
    int64_t n = 1;
    while (n < v && n < (int64_t(1) << 62)) n <<= 1;
    return n < v ? INT64_MAX : n;
}

int64_t NextPowerOfTwoFrom16(int64_t v) noexcept { return NextPowerOfTwo(v < 16 ? 16 : v); }

// ---------------------------------------------------------------------------------------------
// Multiply and divide

int32_t DivSaturate(int64_t a, int32_t b, int32_t nLimit) noexcept {
    if (b == 0) return nLimit;
    // INT64_MIN / -1 traps on x86; its true quotient 2^63 is far above INT32_MAX.
    if (b == -1 && a == INT64_MIN) return nLimit;
    const int64_t q = a / b;
    if (q > INT32_MAX) return nLimit;
    if (q < INT32_MIN) return -nLimit;
    return int32_t(q);
}

int32_t MulDivSaturate(int32_t a, int32_t b, int32_t c, int32_t nLimit) noexcept {
    return DivSaturate(int64_t(a) * b, c, nLimit);
}

int64_t MulDivRound(int32_t a, int32_t b, int32_t c) noexcept {
    const int64_t nSign = a > 0 ? 1 : (a < 0 ? -1 : 0);
    return (int64_t(a) * b + (nSign * c) / 2) / c;
}

int32_t MulDivRoundSaturate(int32_t a, int32_t b, int32_t c) noexcept {
    const int64_t nSign = a > 0 ? 1 : (a < 0 ? -1 : 0);
    return DivSaturate(int64_t(a) * b + (nSign * c) / 2, c, 0);
}

int64_t MulDivInt(int32_t a, int32_t b, int32_t c) noexcept { return int64_t(a) * b / c; }

int64_t MulDivWide(int64_t a, int64_t b, int64_t c) noexcept {
    const int64_t nProduct = int64_t(uint64_t(a) * uint64_t(b));  // wraps instead of undefined overflow
    if (c == -1) return int64_t(0u - uint64_t(nProduct));
    return nProduct / c;
}

int64_t MulDiv64(int64_t a, int32_t b, int32_t c) noexcept {
    // |a| x b = hi x 2^32 + (lo mod 2^32) fits 96 bits; dividing hi first leaves a remainder below
    // c, so the second division sees at most 63 bits.
    const uint64_t m = a < 0 ? 0u - uint64_t(a) : uint64_t(a);
    const uint64_t nB = uint64_t(uint32_t(b));
    const uint64_t nC = uint64_t(uint32_t(c));
    const uint64_t lo = (m & 0xFFFFFFFFu) * nB;
    const uint64_t hi = (m >> 32) * nB + (lo >> 32);
    const uint64_t qHi = hi / nC;
    const uint64_t r = hi % nC;
    const uint64_t qLo = ((r << 32) + (lo & 0xFFFFFFFFu)) / nC;
    const uint64_t q = (qHi << 32) + qLo;
    return a < 0 ? int64_t(0u - q) : int64_t(q);
}

int64_t MulAddDiv64(int64_t a, int32_t b, int64_t nAdd, int32_t d) noexcept {
    // |a| x b needs at most 95 bits; a 128-bit intermediate holds it and the addend exactly.
    const uint64_t m = a < 0 ? 0u - uint64_t(a) : uint64_t(a);
    const __int128 nProduct = __int128(m) * b + nAdd;
    const __int128 q = nProduct / d;
    const uint64_t nQ = uint64_t(q);
    return a < 0 ? int64_t(0u - nQ) : int64_t(nQ);
}

int64_t MulDiv64Scaled(int64_t a, int64_t b, int64_t c) noexcept {
    // Compare magnitudes so that a large negative b or c is scaled down as well; the arithmetic
    // shift keeps the sign while it halves.
    auto Exceeds = [](int64_t v) { return v > INT32_MAX || v < -int64_t(INT32_MAX); };
    while (Exceeds(b) || Exceeds(c)) {
        b >>= 1;
        c >>= 1;
    }
    if (c == 0) return 0;
    const int32_t nAbsB = int32_t(b < 0 ? -b : b);
    const int32_t nAbsC = int32_t(c < 0 ? -c : c);
    const int64_t nResult = MulDiv64(a, nAbsB, nAbsC);
    return ((b < 0) != (c < 0)) ? int64_t(0u - uint64_t(nResult)) : nResult;
}

uint32_t DivideBy10(uint32_t a, uint32_t* pRemainder) noexcept {
    // 205/2048 and 819/8192 together approximate 1/10 closely enough below 2,621,440.
    const uint32_t q = (((205u * a) >> 10) + 819u * a) >> 13;
    if (pRemainder) *pRemainder = a - 10u * q;
    return q;
}

// ---------------------------------------------------------------------------------------------
// 16.16 fixed point

void Fixed16Sin(int32_t* pResult, const int32_t* pAngle) noexcept {
    *pResult = TruncToInt32(std::sin(double(*pAngle) * kTurnToRadians) * kFixedOne);
}

void Fixed16Cos(int32_t* pResult, const int32_t* pAngle) noexcept {
    // A quarter turn ahead, in 64 bits so that angles near INT32_MAX do not wrap.
    *pResult = TruncToInt32(std::sin(double(int64_t(*pAngle) + 16384) * kTurnToRadians) * kFixedOne);
}

void Fixed16Tan(int32_t* pResult, const int32_t* pAngle) noexcept {
    *pResult = TruncToInt32(std::tan(double(*pAngle) * kTurnToRadians) * kFixedOne);
}

void Fixed16Atan2(int32_t* pResult, const int32_t* pY, const int32_t* pX) noexcept {
    *pResult = TruncToInt32(std::atan2(double(*pY) / kFixedOne, double(*pX) / kFixedOne) * kRadiansToTurn);
}

void Fixed16Exp(int32_t* pResult, const int32_t* pX) noexcept {
    *pResult = TruncToInt32(std::exp(double(*pX) / kFixedOne) * kFixedOne);
}

void Fixed16Log(int32_t* pResult, const int32_t* pX) noexcept {
    *pResult = TruncToInt32(std::log(double(*pX) / kFixedOne) * kFixedOne);
}

void Fixed16ExpCurve(int32_t* pResult, const int32_t* pX) noexcept {
    // 157,148 / 65,536 is ln 11 in 16.16, and 6,553 / 65,536 about a tenth.
    const int32_t nScaled = int32_t(int64_t(*pX) * 157148 / 65536);
    int32_t nExp = 0;
    Fixed16Exp(&nExp, &nScaled);
    *pResult = int32_t(int64_t(nExp) * 6553 / 65536 - 6553);
}

int32_t Fixed4Mul(int32_t a, int32_t b) noexcept { return int32_t((int64_t(a) * b) >> 4); }

int64_t Fixed4Div(int64_t a, int32_t b) noexcept { return a * 16 / b; }

int64_t Fixed4DivInverse(int64_t a, int64_t b) noexcept { return b * 16 / a; }

// ---------------------------------------------------------------------------------------------
// Size and curve helpers

void PickBlockSize(int32_t* pOut, int32_t* pSize, bool bAllowLarge, bool bAllow320) noexcept {
    const int32_t nSize = *pSize;
    int32_t nChoice;
    if (nSize >= 512) {
        nChoice = bAllowLarge ? 512 : 256;
    } else if (nSize >= 384) {
        nChoice = bAllowLarge ? 384 : 256;
    } else if (nSize >= 320) {
        nChoice = (bAllowLarge && bAllow320) ? 320 : 256;
    } else if (nSize >= 256) {
        nChoice = 256;
    } else if (nSize >= 192) {
        nChoice = 192;
    } else if (nSize >= 128) {
        nChoice = 128;
    } else {
        *pOut = nSize;
        return;
    }
    *pOut = nChoice;
    *pSize = nChoice;
}

void PowerOfTwoAtMost256(int32_t* pOut, const int32_t* pN) noexcept {
    const int32_t n = *pN;
    if (n <= 0) {
        *pOut = 0;
        return;
    }
    int32_t nPower = 256;
    while (nPower > n) nPower >>= 1;
    *pOut = nPower;
}

void PowerOfTwoForFourThirds(int32_t* pOut, const int32_t* pN) noexcept {
    const int32_t nScaled = int32_t(uint32_t(*pN) * 4u) / 3;
    PowerOfTwoAtMost256(pOut, &nScaled);
}

void BuildCurveTable(int32_t* pValues, int32_t nCount16, int32_t nScale16, int32_t nMidValue16) noexcept {
    const int32_t n = nCount16 / 65536;
    if (n < 1) return;
    const double dScale = double(nScale16) / kFixedOne;
    // k makes (0.5)^k equal midValue.
    const double dExponent = std::log(double(nMidValue16) / kFixedOne) / std::log(0.5);
    pValues[0] = 0;
    for (int32_t i = 1; i < n; ++i) {
        pValues[i] = TruncToInt32(std::trunc(dScale * std::exp(std::log(double(i) / double(n)) * dExponent)));
    }
}

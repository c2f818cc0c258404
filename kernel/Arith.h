// Arith.h: the program's hash, byte-block helpers, integer arithmetic and 16.16 fixed-point functions.
#pragma once
#include <cstdint>

// Free functions with no state: none allocates, none locks, none reports errors. Counts and sizes
// are signed 32-bit unless a 64-bit width is named. Divisions truncate toward zero unless a rounding
// is named; a divisor of 0 is the caller's fault except where a function gives its own rule.

/// @name Hashing
/// One-at-a-time hash with a 64-bit accumulator, walking the elements from the LAST to the first.
/// Containers store and compare these values, so the element order and the sign extension of the
/// elements are part of the value and must not change. n <= 0 gives 0.
/// @{
uint64_t HashBytes(const char* pData, int32_t n) noexcept;        // each byte sign-extended
uint64_t HashShorts(const int16_t* pData, int32_t n) noexcept;    // each value sign-extended
uint64_t HashInts(const int32_t* pData, int32_t n) noexcept;      // each value sign-extended
uint64_t HashPointers(const void* const* pData, int32_t n) noexcept;  // each 64-bit address
uint64_t HashPointer(const void* p) noexcept;                     // HashPointers of the one value
/// @}

/// @name Byte blocks
/// @{
// Plain copy of n bytes; the regions must not overlap. Nothing for n < 1.
void CopyBytes(void* pDst, const void* pSrc, int32_t n) noexcept;
// Overlap-safe copy: forward when pDst < pSrc, else backward from the last byte. Nothing for n < 1.
void MoveBytes(void* pDst, const void* pSrc, int32_t n) noexcept;
// Fills n bytes with the little-endian pattern repeated from pDst on; 1 to 3 tail bytes take the
// pattern's low bytes in order. Pattern 0 zero-fills.
void FillPattern32(void* pDst, int32_t n, uint32_t nPattern) noexcept;
// -1, 0 or +1 by the first differing byte, compared unsigned.
[[nodiscard]] int32_t CompareBytes(const void* pA, const void* pB, int32_t n) noexcept;
// CopyBytes of n bytes for each of nRows rows, advancing each pointer by its stride (bytes).
void CopyRows(void* pDst, const void* pSrc, int32_t n, int32_t nRows, int32_t nDstStride,
              int32_t nSrcStride) noexcept;
// FillPattern32 of n bytes for each of nRows rows, advancing by nStride bytes.
void FillRows(void* pDst, uint32_t nPattern, int32_t n, int32_t nRows, int32_t nStride) noexcept;
// Byte offset of a row in an image that may be stored bottom-up. When stride, row and height carry
// an odd number of minus signs: (|height| - |row| - 1) x |stride|; otherwise |stride| x |row|.
// Computed in 32 bits (wraps).
int32_t RowOffset(int32_t nStride, int32_t nRow, int32_t nHeight) noexcept;
// Turns a bottom-up image (negative *pHeight) into a top-down one: negates *pHeight and *pStride
// and returns the address of the first row in memory order, base + (|height| - 1) x old stride.
// A top-down image comes back unchanged with base.
int64_t NormalizeBottomUp(int64_t nBase, int32_t* pStride, int32_t* pHeight) noexcept;
/// @}

/// @name Logarithms, divisors and roots
/// @{
// bRoundUp: smallest k with 2^k >= v; otherwise floor(log2 v). 0 for v <= 1 either way.
int32_t Log2Int(int64_t v, bool bRoundUp) noexcept;
// Smallest k with 2^k >= v; 0 for v <= 1 and for v > 0x3FFFFFFFFFFFFFFE.
int32_t Log2Ceil64(int64_t v) noexcept;
// Greatest common divisor of |a| and |b| (Euclid); 0 when either is 0.
int32_t Gcd(int32_t a, int32_t b) noexcept;
int64_t Gcd64(int64_t a, int64_t b) noexcept;
// Divides both by their Gcd when both are positive; leaves them otherwise.
void ReduceRatio(int32_t* pNum, int32_t* pDen) noexcept;
// floor(sqrt(v)); 0 for v <= 0; capped at 32,766.
int32_t ISqrt(int32_t v) noexcept;
// Smallest power of two that is not below v (1 for v <= 1), in 64 bits.
int64_t NextPowerOfTwo(int64_t v) noexcept;
// NextPowerOfTwo, but at least 16: the size rule of power-of-two memory blocks.
int64_t NextPowerOfTwoFrom16(int64_t v) noexcept;
/// @}

/// @name Multiply and divide
/// @{
// b = 0: nLimit; q = a / b; q above INT32_MAX: nLimit; q below INT32_MIN: -nLimit; else q.
int32_t DivSaturate(int64_t a, int32_t b, int32_t nLimit) noexcept;
// DivSaturate(a x b in 64 bits, c, nLimit).
int32_t MulDivSaturate(int32_t a, int32_t b, int32_t c, int32_t nLimit) noexcept;
// (a x b + (sign(a) x c) / 2) / c: rounds half away from zero by the sign of a (for positive c).
int64_t MulDivRound(int32_t a, int32_t b, int32_t c) noexcept;
// DivSaturate(a x b + (sign(a) x c) / 2, c, 0): 0 on overflow or when c is 0.
int32_t MulDivRoundSaturate(int32_t a, int32_t b, int32_t c) noexcept;
// a x b / c with a 64-bit product.
int64_t MulDivInt(int32_t a, int32_t b, int32_t c) noexcept;
// a x b / c in 64-bit arithmetic; the product wraps when it does not fit.
int64_t MulDivWide(int64_t a, int64_t b, int64_t c) noexcept;
// a x b / c without overflow for positive 31-bit b and c: |a| x b is kept in 96 bits and divided
// in two steps, then the result takes a's sign. Used for clock ticks and byte-rate conversions.
int64_t MulDiv64(int64_t a, int32_t b, int32_t c) noexcept;
// (|a| x b + nAdd) / d with a wide intermediate, given a's sign.
int64_t MulAddDiv64(int64_t a, int32_t b, int64_t nAdd, int32_t d) noexcept;
// Halves b and c together while either magnitude exceeds INT32_MAX; 0 when c is then 0; else
// MulDiv64(a, |b|, |c|), negated when b and c differ in sign.
int64_t MulDiv64Scaled(int64_t a, int64_t b, int64_t c) noexcept;
// a / 10 by multiply and shift, the remainder into *pRemainder when it is not null. Exact for
// 0 <= a < 2,621,440 (the number-to-text conversion of small values uses it).
uint32_t DivideBy10(uint32_t a, uint32_t* pRemainder) noexcept;
/// @}

/// @name 16.16 fixed point
/// A 16.16 value v stands for v / 65,536. Angles use 65,536 = one full turn (2 pi). Results
/// truncate toward zero; a result beyond the int32 range saturates, and an undefined one (the
/// logarithm of a non-positive value is -infinity) gives INT32_MIN.
/// @{
void Fixed16Sin(int32_t* pResult, const int32_t* pAngle) noexcept;
void Fixed16Cos(int32_t* pResult, const int32_t* pAngle) noexcept;
void Fixed16Tan(int32_t* pResult, const int32_t* pAngle) noexcept;
// The angle of (x, y) in turns x 65,536 (a quarter turn is 16,384).
void Fixed16Atan2(int32_t* pResult, const int32_t* pY, const int32_t* pX) noexcept;
void Fixed16Exp(int32_t* pResult, const int32_t* pX) noexcept;
void Fixed16Log(int32_t* pResult, const int32_t* pX) noexcept;
// About (11^x - 1) / 10: maps 0 to 0 and 1.0 to about 1.0.
void Fixed16ExpCurve(int32_t* pResult, const int32_t* pX) noexcept;
// 28.4 fixed point: (a x b) >> 4 with a 64-bit product.
int32_t Fixed4Mul(int32_t a, int32_t b) noexcept;
// a x 16 / b.
int64_t Fixed4Div(int64_t a, int32_t b) noexcept;
// b x 16 / a.
int64_t Fixed4DivInverse(int64_t a, int64_t b) noexcept;
/// @}

/// @name Size and curve helpers
/// @{
// Picks a block size from *pSize: >= 512 gives 512 (256 without bAllowLarge); 384..511 gives 384
// (256 without bAllowLarge); 320..383 gives 320 with both flags, else 256; 256..319 gives 256;
// 192..255 gives 192; 128..191 gives 128; below 128 the size itself. The choice goes to *pOut and,
// from 128 up, also back to *pSize.
void PickBlockSize(int32_t* pOut, int32_t* pSize, bool bAllowLarge, bool bAllow320) noexcept;
// 0 when *pN <= 0; else the largest power of two from 256 down to 1 that is <= *pN.
void PowerOfTwoAtMost256(int32_t* pOut, const int32_t* pN) noexcept;
// PowerOfTwoAtMost256 of (4 x n) / 3, computed in 32 bits (wraps).
void PowerOfTwoForFourThirds(int32_t* pOut, const int32_t* pN) noexcept;
// Fills n = integer part of nCount16 values: values[0] = 0 and values[i] = integer part of
// scale x (i / n)^k, k chosen so that the curve passes through midValue x scale at i / n = 0.5.
// The three arguments are 16.16 values; pValues must hold n entries (nothing is written for n < 1).
void BuildCurveTable(int32_t* pValues, int32_t nCount16, int32_t nScale16, int32_t nMidValue16) noexcept;
/// @}

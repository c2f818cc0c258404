// NumberText.cpp: integer-to-text and text-to-integer conversion, hex, C-string helpers and address parsing.
#include "kernel/NumberText.h"

#include <cstring>
#include <new>

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimStringConstructor.h"
#include "core/IWideString.h"
#include "kernel/Arith.h"
#include "kernel/IOrlimServices.h"
#include "kernel/MemoryBlock.h"
#include "kernel/StringRef.h"

namespace {

// Upper-case digits first, lower-case digits from index 16 (EFormatFlags_LowerCase).
constexpr char16_t kDigits[] = u"0123456789ABCDEF0123456789abcdef";

inline bool IsBlank(char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\n'; }

// The value of a digit 0-9, A-F or a-f; 99 for anything else.
inline uint32_t DigitValue(char16_t ch) {
    if (ch >= u'0' && ch <= u'9') return uint32_t(ch - u'0');
    if (ch >= u'A' && ch <= u'F') return uint32_t(ch - u'A' + 10);
    if (ch >= u'a' && ch <= u'f') return uint32_t(ch - u'a' + 10);
    return 99;
}

inline void SetOut(int32_t* p, int32_t n) {
    if (p) *p = n;
}

// One step of the one-at-a-time hash and its finish (the same as the kernel's hash, walked here
// from the first element to the last, as the string objects hash their text).
inline uint64_t HashStep(uint64_t h, uint64_t nElement) {
    h = (h + nElement) * 1025u;
    return h ^ (h >> 6);
}
inline uint64_t HashFinish(uint64_t h) {
    h *= 9u;
    h ^= h >> 11;
    return h * 32769u;
}

inline int32_t ResolveLength(const char16_t* pText, int32_t nLength) {
    if (!pText) return 0;
    return nLength < 0 ? WideStrLen(pText) : nLength;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Integer to text

uint64_t DivModBase(const uint64_t* pValue, uint32_t nBase, uint32_t* pRemainder) noexcept {
    if (nBase == 0 || !pValue) return 0;
    const uint64_t nValue = *pValue;
    uint64_t nQuotient;
    uint32_t nRemainder;
    if (nBase == 10 && nValue < 1048576u) {
        nQuotient = DivideBy10(uint32_t(nValue), &nRemainder);
    } else if (nValue <= UINT32_MAX) {
        // 32-bit division is cheaper than 64-bit; powers of two are shifts.
        const uint32_t n32 = uint32_t(nValue);
        switch (nBase) {
            case 2: nQuotient = n32 >> 1; nRemainder = n32 & 1u; break;
            case 8: nQuotient = n32 >> 3; nRemainder = n32 & 7u; break;
            case 16: nQuotient = n32 >> 4; nRemainder = n32 & 15u; break;
            default: nQuotient = n32 / nBase; nRemainder = n32 % nBase; break;
        }
    } else {
        switch (nBase) {
            case 2: nQuotient = nValue >> 1; nRemainder = uint32_t(nValue & 1u); break;
            case 8: nQuotient = nValue >> 3; nRemainder = uint32_t(nValue & 7u); break;
            case 16: nQuotient = nValue >> 4; nRemainder = uint32_t(nValue & 15u); break;
            default: nQuotient = nValue / nBase; nRemainder = uint32_t(nValue % nBase); break;
        }
    }
    if (pRemainder) *pRemainder = nRemainder;
    return nQuotient;
}

int32_t WriteDigits(uint64_t nValue, int32_t nBase, char16_t* pBuffer, int32_t nBufferLength,
                    int32_t nFlags) noexcept {
    if (!pBuffer || nBufferLength < 1 || nBase < 2) return -1;
    const char16_t* pTable = (nFlags & EFormatFlags_LowerCase) ? kDigits + 16 : kDigits;
    int32_t nPos = nBufferLength;
    // pBuffer[0] stays free: the layout needs room for a sign or the NUL.
    if (nBase == 10) {
        // The common base divides by a constant, which the compiler turns into a multiply.
        do {
            if (nPos <= 1) return -1;
            const uint64_t nQuotient = nValue / 10;
            pBuffer[--nPos] = char16_t(u'0' + (nValue - nQuotient * 10));
            nValue = nQuotient;
        } while (nValue != 0);
        return nBufferLength - nPos;
    }
    do {
        if (nPos <= 1) return -1;
        uint32_t nDigit = 0;
        nValue = DivModBase(&nValue, uint32_t(nBase), &nDigit);
        pBuffer[--nPos] = nDigit > 15 ? u'?' : pTable[nDigit];
    } while (nValue != 0);
    return nBufferLength - nPos;
}

int32_t PadNumberField(char16_t* pBuffer, int32_t nBufferLength, int32_t nWidth, int32_t nFlags, bool bNegative,
                       int32_t nDigits) noexcept {
    if (nDigits < 0 || !pBuffer) return -1;
    char16_t chSign = 0;
    if (bNegative) chSign = u'-';
    else if (nFlags & EFormatFlags_Plus) chSign = u'+';
    else if (nFlags & EFormatFlags_Space) chSign = u' ';
    const int32_t nSign = chSign ? 1 : 0;
    if (int64_t(nBufferLength) < int64_t(nDigits) + nSign + 1) return -1;

    // The field never reaches the buffer's last position: the NUL goes there at the latest.
    const int32_t nField = nWidth < nBufferLength ? nWidth : nBufferLength - 1;
    const int32_t nPad = nField - nSign - nDigits;
    const char16_t* pDigits = pBuffer + nBufferLength - nDigits;
    int32_t nResult;
    if (nPad > 0 && !(nFlags & EFormatFlags_Left)) {
        // The digits move down (or stay), never up, so a forward overlap-safe move suffices; they
        // move before the sign and padding are written over their old place.
        std::memmove(pBuffer + nSign + nPad, pDigits, size_t(nDigits) * sizeof(char16_t));
        if (nSign) pBuffer[0] = chSign;
        const char16_t chPad = (nFlags & EFormatFlags_ZeroPad) ? u'0' : u' ';
        for (int32_t i = 0; i < nPad; ++i) pBuffer[nSign + i] = chPad;
        nResult = nField;
    } else {
        std::memmove(pBuffer + nSign, pDigits, size_t(nDigits) * sizeof(char16_t));
        if (nSign) pBuffer[0] = chSign;
        nResult = nSign + nDigits;
        if ((nFlags & EFormatFlags_Left) && nPad > 0) {
            for (int32_t i = 0; i < nPad; ++i) pBuffer[nResult + i] = u' ';
            nResult = nField;
        }
    }
    pBuffer[nResult] = 0;
    return nResult;
}

int32_t UInt64ToText(uint64_t nValue, char16_t* pBuffer, int32_t nBufferLength, int32_t nBase, int32_t nWidth,
                     int32_t nFlags) noexcept {
    const int32_t nDigits = WriteDigits(nValue, nBase, pBuffer, nBufferLength, nFlags);
    if (nDigits < 0) return -1;
    return PadNumberField(pBuffer, nBufferLength, nWidth, nFlags, false, nDigits);
}

int32_t Int64ToText(int64_t nValue, char16_t* pBuffer, int32_t nBufferLength, int32_t nBase, int32_t nWidth,
                    int32_t nFlags) noexcept {
    const bool bNegative = nValue < 0;
    // Negating in unsigned arithmetic gives INT64_MIN its true magnitude 2^63.
    const uint64_t nMagnitude = bNegative ? uint64_t(0) - uint64_t(nValue) : uint64_t(nValue);
    const int32_t nDigits = WriteDigits(nMagnitude, nBase, pBuffer, nBufferLength, nFlags);
    if (nDigits < 0) return -1;
    return PadNumberField(pBuffer, nBufferLength, nWidth, nFlags, bNegative, nDigits);
}

int32_t IntToText(int32_t nValue, char16_t* pBuffer, int32_t nBufferLength, int32_t nBase, int32_t nWidth,
                  int32_t nFlags) noexcept {
    return Int64ToText(nValue, pBuffer, nBufferLength, nBase, nWidth, nFlags);
}

int32_t UIntToText(uint32_t nValue, char16_t* pBuffer, int32_t nBufferLength, int32_t nBase, int32_t nWidth,
                   int32_t nFlags) noexcept {
    return UInt64ToText(nValue, pBuffer, nBufferLength, nBase, nWidth, nFlags);
}

// ---------------------------------------------------------------------------------------------
// Text to integer

uint64_t TextToUInt64Base(const char16_t* pText, int32_t nLength, int32_t nBase, int32_t* pnStatus,
                          int32_t* pnConsumed) noexcept {
    SetOut(pnConsumed, 0);
    if (!pText || nBase < 0 || nBase == 1 || nBase > 16) {
        SetOut(pnStatus, -1);
        return 0;
    }
    const int32_t n = ResolveLength(pText, nLength);
    int32_t i = 0;
    while (i < n && pText[i] == u' ') ++i;
    if (nBase == 0) {
        if (i + 1 < n && pText[i] == u'0' && (pText[i + 1] == u'x' || pText[i + 1] == u'X')) {
            nBase = 16;
            i += 2;
        } else if (i + 1 < n && pText[i] == u'0' && pText[i + 1] >= u'0' && pText[i + 1] <= u'7') {
            nBase = 8;
            i += 1;
        } else {
            nBase = 10;
        }
    }
    const uint64_t nBase64 = uint64_t(nBase);
    uint64_t nValue = 0;
    int32_t nDigits = 0;
    int32_t nStatus = 0;
    for (; i < n; ++i) {
        const char16_t ch = pText[i];
        const uint32_t nDigit = DigitValue(ch);
        if (nDigit < uint32_t(nBase)) {
            // Exact overflow test: value * base + digit must stay within 64 bits.
            if (nValue > (UINT64_MAX - nDigit) / nBase64) {
                SetOut(pnStatus, -1);
                SetOut(pnConsumed, i);
                return 0;
            }
            nValue = nValue * nBase64 + nDigit;
            ++nDigits;
            continue;
        }
        if (!IsBlank(ch)) nStatus = -1;
        break;
    }
    SetOut(pnConsumed, i);
    if (nDigits == 0) {
        SetOut(pnStatus, -1);
        return 0;
    }
    SetOut(pnStatus, nStatus);
    return nValue;
}

uint64_t TextToUInt64(const char16_t* pText, int32_t nLength, int32_t* pnStatus, int32_t* pnConsumed) noexcept {
    return TextToUInt64Base(pText, nLength, 0, pnStatus, pnConsumed);
}

int64_t TextToInt64(const char16_t* pText, int32_t nLength, int32_t* pnStatus, int32_t* pnConsumed) noexcept {
    SetOut(pnConsumed, 0);
    if (!pText) {
        SetOut(pnStatus, -1);
        return 0;
    }
    const int32_t n = ResolveLength(pText, nLength);
    int32_t i = 0;
    while (i < n && pText[i] == u' ') ++i;
    bool bNegative = false;
    if (i < n && pText[i] == u'-') {
        bNegative = true;
        ++i;
    }
    int32_t nStatus = 0;
    int32_t nConsumed = 0;
    const uint64_t nMagnitude = TextToUInt64(pText + i, n - i, &nStatus, &nConsumed);
    SetOut(pnConsumed, i + nConsumed);
    const uint64_t nLimit = bNegative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (nStatus != 0 || nMagnitude > nLimit) {
        SetOut(pnStatus, -1);
        return 0;
    }
    SetOut(pnStatus, 0);
    return bNegative ? int64_t(uint64_t(0) - nMagnitude) : int64_t(nMagnitude);
}

int32_t TextToInt(const char16_t* pText, int32_t nLength, int32_t* pnStatus, int32_t* pnConsumed) noexcept {
    int32_t nStatus = 0;
    const int64_t nValue = TextToInt64(pText, nLength, &nStatus, pnConsumed);
    // Out of range is an error with or without a status pointer: a truncated value is never returned.
    if (nStatus != 0 || nValue < INT32_MIN || nValue > INT32_MAX) {
        SetOut(pnStatus, -1);
        return 0;
    }
    SetOut(pnStatus, 0);
    return int32_t(nValue);
}

uint32_t TextToUInt(const char16_t* pText, int32_t nLength, int32_t* pnStatus, int32_t* pnConsumed) noexcept {
    int32_t nStatus = 0;
    const uint64_t nValue = TextToUInt64(pText, nLength, &nStatus, pnConsumed);
    if (nValue > UINT32_MAX) {
        SetOut(pnStatus, -1);
        return 0;
    }
    SetOut(pnStatus, nStatus);
    return uint32_t(nValue);
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal

INarrowString** BytesToHexString(INarrowString** ppOut, const uint8_t* pData, int32_t n) noexcept {
    if (!ppOut) return ppOut;
    *ppOut = nullptr;
    if (!pData || n <= 0 || n > INT32_MAX / 2) return ppOut;
    TRef<IOrlimStringConstructor> pConstructor;
    if (!CreateInstanceById(pConstructor)) return ppOut;
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Small inputs stay on the stack; larger ones take one scratch block.
    char szLocal[256];
    char* pOut = szLocal;
    if (2 * n > int32_t(sizeof(szLocal))) {
        pOut = new (std::nothrow) char[size_t(2) * size_t(n)];
        if (!pOut) return ppOut;
    }
    for (int32_t i = 0; i < n; ++i) {
        pOut[2 * i] = kHex[pData[i] >> 4];
        pOut[2 * i + 1] = kHex[pData[i] & 15];
    }
    pConstructor->CreateNarrow(ppOut, pOut, 2 * n);
    if (pOut != szLocal) delete[] pOut;
    return ppOut;
}

bool HexToBytes(const char* pszText, CMemoryBlock* pOut) noexcept {
    if (!pOut) return false;
    pOut->Erase(0, 0);
    if (!pszText || !*pszText) return false;
    bool bAny = false;
    int32_t nFirst = -1;
    for (const char* p = pszText; *p; ++p) {
        const int32_t nCode = static_cast<unsigned char>(*p);
        const int32_t nValue = (nCode >= 0x3A && nCode <= 0x46) ? nCode - 55 : nCode - 48;
        if (nValue < 0 || nValue > 15) continue;  // skipped on its own: the pairing goes on after it
        if (nFirst < 0) {
            nFirst = nValue;
            continue;
        }
        const uint8_t nByte = uint8_t(16 * nFirst + nValue);
        if (!pOut->Append(&nByte, 1)) return bAny;
        bAny = true;
        nFirst = -1;
    }
    return bAny;
}

// ---------------------------------------------------------------------------------------------
// Splitting

IOrlimSmartArray** SplitTrimmedNarrow(IOrlimSmartArray** ppOut, INarrowString* pText, char chSeparator,
                                      bool bFirstOnly) noexcept {
    if (!ppOut) return ppOut;
    *ppOut = nullptr;
    if (!pText) return ppOut;
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return ppOut;
    const char* pChars = pText->m_pChars;
    const int32_t n = pText->m_nLength;
    int32_t nStart = 0;
    while (nStart <= n) {
        int32_t nEnd = nStart;
        while (nEnd < n && pChars[nEnd] != chSeparator) ++nEnd;
        // After the first cut, firstOnly takes the whole remainder as the second piece.
        if (bFirstOnly && nStart > 0) nEnd = n;
        if (nEnd > nStart) {
            TRef<INarrowString> pPiece;
            GetNarrowSubstring(pPiece, pChars, n, nStart, nEnd - nStart);
            TRef<INarrowString> pTrimmed;
            if (pPiece) TrimNarrowString(pTrimmed, pPiece->m_pChars, pPiece->m_nLength);
            if (pTrimmed && pTrimmed->m_nLength > 0) (void)pArray->Add(pTrimmed.Get());  // Add takes its own reference
        }
        nStart = nEnd + 1;
    }
    *ppOut = pArray.Detach();
    return ppOut;
}

// ---------------------------------------------------------------------------------------------
// C strings

void CopyWideToBlock(CMemoryBlock* pBlock, const char16_t* pText, int32_t nCount, bool bTerminate) noexcept {
    if (!pBlock) return;
    if (!pText) nCount = 0;
    else if (nCount < 0) nCount = WideStrLen(pText);
    const int64_t nUnits = int64_t(nCount) + (bTerminate ? 1 : 0);
    if (nUnits * 2 > INT32_MAX) return;
    if (!pBlock->Resize(int32_t(nUnits * 2))) return;
    char16_t* pDst = reinterpret_cast<char16_t*>(pBlock->m_pData);
    if (nCount > 0) std::memcpy(pDst, pText, size_t(nCount) * sizeof(char16_t));
    if (bTerminate) pDst[nCount] = 0;
}

int32_t WideStrLen(const char16_t* pszText) noexcept {
    if (!pszText) return 0;
    const char16_t* p = pszText;
    while (*p) ++p;
    return int32_t(p - pszText);
}

int32_t StrLen(const char* pszText) noexcept { return pszText ? int32_t(std::strlen(pszText)) : 0; }

int32_t CopyCString(char* pszDst, const char* pszSrc) noexcept {
    if (!pszDst || !pszSrc) return 0;
    const int32_t n = StrLen(pszSrc);
    std::memcpy(pszDst, pszSrc, size_t(n) + 1);
    return n;
}

void CopyCStringPadded(char* pDst, const char* pszSrc, int32_t n) noexcept {
    if (!pDst || !pszSrc || n <= 0) return;
    int32_t i = 0;
    for (; i < n && pszSrc[i]; ++i) pDst[i] = pszSrc[i];
    for (; i < n; ++i) pDst[i] = 0;
}

void CopyWideCString(char16_t* pszDst, const char16_t* pszSrc) noexcept {
    if (!pszDst || !pszSrc) return;
    const int32_t n = WideStrLen(pszSrc);
    std::memcpy(pszDst, pszSrc, (size_t(n) + 1) * sizeof(char16_t));
}

namespace {

inline char FoldAscii(char ch) { return (ch >= 'a' && ch <= 'z') ? char(ch - 0x20) : ch; }
inline char16_t FoldWide(char16_t ch) {
    if ((ch >= u'a' && ch <= u'z') || (ch >= 0x0430 && ch <= 0x044F)) return char16_t(ch - 0x20);
    return ch;
}

// The shared walk of the narrow comparisons; nMax < 0 means no limit.
int32_t CompareNarrowImpl(const char* a, const char* b, int64_t nMax, bool bNoCase) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    for (int64_t i = 0; nMax < 0 || i < nMax; ++i) {
        const char ca = bNoCase ? FoldAscii(a[i]) : a[i];
        const char cb = bNoCase ? FoldAscii(b[i]) : b[i];
        if (ca != cb) return int32_t(static_cast<signed char>(ca)) - int32_t(static_cast<signed char>(cb));
        if (ca == 0) break;
    }
    return 0;
}

int32_t CompareWideImpl(const char16_t* a, const char16_t* b, bool bNoCase) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    for (int64_t i = 0;; ++i) {
        const char16_t ca = bNoCase ? FoldWide(a[i]) : a[i];
        const char16_t cb = bNoCase ? FoldWide(b[i]) : b[i];
        if (ca != cb) return int32_t(ca) - int32_t(cb);
        if (ca == 0) return 0;
    }
}

}  // namespace

int32_t CompareCStrings(const char* a, const char* b) noexcept { return CompareNarrowImpl(a, b, -1, false); }

int32_t CompareCStringsN(const char* a, const char* b, int32_t n) noexcept {
    return CompareNarrowImpl(a, b, n < 0 ? 0 : n, false);
}

int32_t CompareCStringsNoCase(const char* a, const char* b) noexcept { return CompareNarrowImpl(a, b, -1, true); }

int32_t CompareWideCStrings(const char16_t* a, const char16_t* b) noexcept { return CompareWideImpl(a, b, false); }

int32_t CompareWideCStringsNoCase(const char16_t* a, const char16_t* b) noexcept {
    return CompareWideImpl(a, b, true);
}

uint64_t HashCString(const char* pszText) noexcept {
    if (!pszText || !*pszText) return 0;
    uint64_t h = 0;
    for (const char* p = pszText; *p; ++p) h = HashStep(h, uint32_t(int32_t(static_cast<signed char>(*p))));
    return HashFinish(h);
}

uint64_t HashWideCString(const char16_t* pszText) noexcept {
    if (!pszText || !*pszText) return 0;
    uint64_t h = 0;
    for (const char16_t* p = pszText; *p; ++p) h = HashStep(h, uint64_t(*p));
    return HashFinish(h);
}

// ---------------------------------------------------------------------------------------------
// Addresses and rectangles

namespace {

// Splits a NUL-terminated text at chSeparator (empty parts kept) into at most nMax (start, length)
// pairs; returns the number of parts, which may exceed nMax (the extra ones are only counted).
int32_t SplitParts(const char16_t* pszText, char16_t chSeparator, int32_t* pStarts, int32_t* pLengths,
                   int32_t nMax) {
    int32_t nParts = 0;
    int32_t nStart = 0;
    for (int32_t i = 0;; ++i) {
        if (pszText[i] == chSeparator || pszText[i] == 0) {
            if (nParts < nMax) {
                pStarts[nParts] = nStart;
                pLengths[nParts] = i - nStart;
            }
            ++nParts;
            if (pszText[i] == 0) break;
            nStart = i + 1;
        }
    }
    return nParts;
}

}  // namespace

uint32_t ParseIPv4Address(const char16_t* pszText) noexcept {
    if (!pszText) return 0;
    if (CompareWideCStrings(pszText, u"localhost") == 0) return 0x0100007Fu;
    for (const char16_t* p = pszText; *p; ++p) {
        if (!((*p >= u'0' && *p <= u'9') || *p == u'.')) return 0;
    }
    int32_t rgStart[4];
    int32_t rgLength[4];
    if (SplitParts(pszText, u'.', rgStart, rgLength, 4) != 4) return 0;
    uint32_t nAddress = 0;
    for (int32_t i = 0; i < 4; ++i) {
        int32_t nStatus = -1;
        const int32_t nPart = TextToInt(pszText + rgStart[i], rgLength[i], &nStatus, nullptr);
        if (nStatus != 0 || nPart < 0 || nPart > 255) return 0;
        nAddress |= uint32_t(nPart) << (8 * i);
    }
    return nAddress;
}

bool IsPrivateAddressText(IWideString* pText) noexcept {
    if (!pText || pText->m_nLength <= 0) return false;
    static constexpr const char16_t* kPrefixes[] = {u"127.0.", u"192.168.", u"172.16.", u"10."};
    for (const char16_t* pszPrefix : kPrefixes) {
        const int32_t n = WideStrLen(pszPrefix);
        if (pText->m_nLength >= n && std::memcmp(pText->m_pChars, pszPrefix, size_t(n) * sizeof(char16_t)) == 0)
            return true;
    }
    return false;
}

int32_t ParseRect(const char16_t* pszText, int32_t* pRect, bool bSizesToEdges) noexcept {
    int32_t rgValues[4] = {0, 0, 0, 0};
    int32_t nStatus = 0;
    int32_t rgStart[4];
    int32_t rgLength[4];
    if (pszText && SplitParts(pszText, u',', rgStart, rgLength, 4) == 4) {
        for (int32_t i = 0; i < 4 && nStatus == 0; ++i)
            rgValues[i] = TextToInt(pszText + rgStart[i], rgLength[i], &nStatus, nullptr);
        if (bSizesToEdges) {
            // Edges in 64 bits, saturated: a width near INT32_MAX must not wrap to a negative edge.
            for (int32_t i = 2; i < 4; ++i) {
                int64_t nEdge = int64_t(rgValues[i - 2]) + rgValues[i];
                if (nEdge > INT32_MAX) nEdge = INT32_MAX;
                if (nEdge < INT32_MIN) nEdge = INT32_MIN;
                rgValues[i] = int32_t(nEdge);
            }
        }
    }
    if (pRect) std::memcpy(pRect, rgValues, sizeof(rgValues));
    return nStatus;
}

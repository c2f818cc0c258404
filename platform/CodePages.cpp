// CodePages.cpp: UTF-8/7/16/32 codecs, single-byte page tables, the iconv path and UTF-16 case tables.
#include "platform/CodePages.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/XResult.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr char kUnmappable = '?';

constexpr bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool IsSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// ---------------------------------------------------------------------------------------------
// Output

// Collects converted units or bytes. Writes only below the capacity and keeps counting past it,
// so one pass both fills a buffer and tells how much the whole result needs. A null destination
// has capacity 0: the sink only counts.
template <class T>
class TSink {
public:
    TSink(T* pDst, int32_t nCapacity) noexcept : m_pDst(pDst), m_nCapacity(pDst ? nCapacity : 0) {}

    void Put(T value) noexcept {
        if (m_nCount < m_nCapacity) m_pDst[m_nCount] = value;
        ++m_nCount;
    }
    // The count of the whole result, or XRES_TOOLARGE when it did not fit the destination (or
    // would not fit an int32 count).
    int32_t Result() const noexcept {
        if (m_nCount > INT32_MAX) return XRES_TOOLARGE;
        if (m_pDst && m_nCount > m_nCapacity) return XRES_TOOLARGE;
        return int32_t(m_nCount);
    }

private:
    T* m_pDst;
    int64_t m_nCapacity;
    int64_t m_nCount = 0;  // 64-bit: five bytes per unit of a 2^31-unit input overflows 32 bits
};

using CWideSink = TSink<char16_t>;
using CByteSink = TSink<char>;

// Passes a stream of decoded UTF-16 units to a sink, replacing every surrogate that is not part
// of a high-low pair with U+FFFD, so decoders whose format carries raw units (UTF-16, UTF-7)
// still yield well-formed text.
class CPairedUnits {
public:
    explicit CPairedUnits(CWideSink& sink) noexcept : m_Sink(sink) {}

    void Put(char16_t u) noexcept {
        if (m_chHigh) {
            if (IsLowSurrogate(u)) {
                m_Sink.Put(m_chHigh);
                m_Sink.Put(u);
                m_chHigh = 0;
                return;
            }
            m_Sink.Put(kReplacement);
            m_chHigh = 0;
        }
        if (IsHighSurrogate(u)) {
            m_chHigh = u;
        } else {
            m_Sink.Put(IsLowSurrogate(u) ? kReplacement : u);
        }
    }
    // Ends a run of units: a high surrogate still waiting for its partner becomes U+FFFD.
    void Flush() noexcept {
        if (m_chHigh) m_Sink.Put(kReplacement);
        m_chHigh = 0;
    }

private:
    CWideSink& m_Sink;
    char16_t m_chHigh = 0;  // a high surrogate waiting for its low half, or 0
};

// Writes a code point as UTF-16.
inline void PutCodePoint(CWideSink& sink, uint32_t cp) noexcept {
    if (cp < 0x10000) {
        sink.Put(char16_t(cp));
    } else {
        cp -= 0x10000;
        sink.Put(char16_t(0xD800 + (cp >> 10)));
        sink.Put(char16_t(0xDC00 + (cp & 0x3FF)));
    }
}

// Reads the code point at pSrc[i] and moves i past it; a lone surrogate gives -1.
inline int32_t NextCodePoint(const char16_t* pSrc, int32_t nUnits, int32_t& i) noexcept {
    const uint32_t u = pSrc[i++];
    if (!IsSurrogate(u)) return int32_t(u);
    if (IsHighSurrogate(u) && i < nUnits && IsLowSurrogate(pSrc[i])) {
        const uint32_t low = pSrc[i++];
        return int32_t(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

void DecodeUtf8(const uint8_t* p, int32_t n, CWideSink& sink) noexcept {
    int32_t i = 0;
    while (i < n) {
        const uint8_t b0 = p[i];
        if (b0 < 0x80) {
            sink.Put(b0);
            ++i;
            continue;
        }
        // The number of continuation bytes and the range allowed for the first of them; the
        // narrowed ranges after E0, ED, F0 and F4 refuse overlong forms, encoded surrogates and
        // code points above U+10FFFF at the earliest byte that shows them.
        int32_t nMore;
        uint8_t nLow = 0x80, nHigh = 0xBF;
        uint32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            nMore = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            nMore = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) nLow = 0xA0;
            if (b0 == 0xED) nHigh = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            nMore = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) nLow = 0x90;
            if (b0 == 0xF4) nHigh = 0x8F;
        } else {
            // A continuation byte without a lead, C0, C1 (always overlong) or F5 to FF.
            sink.Put(kReplacement);
            ++i;
            continue;
        }
        int32_t j = i + 1;
        bool bComplete = true;
        for (int32_t k = 0; k < nMore; ++k, ++j) {
            if (j >= n || p[j] < nLow || p[j] > nHigh) {
                bComplete = false;
                break;
            }
            cp = (cp << 6) | (p[j] & 0x3F);
            nLow = 0x80;
            nHigh = 0xBF;
        }
        // An ill-formed or truncated sequence gives one U+FFFD for the bytes that were valid so
        // far; the byte that broke it starts the next character.
        if (bComplete) {
            PutCodePoint(sink, cp);
        } else {
            sink.Put(kReplacement);
        }
        i = j;
    }
}

void EncodeUtf8(const char16_t* pSrc, int32_t n, CByteSink& sink) noexcept {
    int32_t i = 0;
    while (i < n) {
        if (pSrc[i] < 0x80) {
            sink.Put(char(pSrc[i++]));
            continue;
        }
        int32_t cp = NextCodePoint(pSrc, n, i);
        if (cp < 0) cp = kReplacement;
        if (cp < 0x800) {
            sink.Put(char(0xC0 | (cp >> 6)));
        } else if (cp < 0x10000) {
            sink.Put(char(0xE0 | (cp >> 12)));
            sink.Put(char(0x80 | ((cp >> 6) & 0x3F)));
        } else {
            sink.Put(char(0xF0 | (cp >> 18)));
            sink.Put(char(0x80 | ((cp >> 12) & 0x3F)));
            sink.Put(char(0x80 | ((cp >> 6) & 0x3F)));
        }
        sink.Put(char(0x80 | (cp & 0x3F)));
    }
}

// ---------------------------------------------------------------------------------------------
// UTF-7: ASCII text where runs of other characters are written as '+', the base64 of their
// UTF-16 units and '-'.

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 digit, or -1.
constexpr int32_t Base64Value(uint8_t b) {
    if (b >= 'A' && b <= 'Z') return b - 'A';
    if (b >= 'a' && b <= 'z') return b - 'a' + 26;
    if (b >= '0' && b <= '9') return b - '0' + 52;
    if (b == '+') return 62;
    if (b == '/') return 63;
    return -1;
}

// Characters written as themselves: letters, digits, "'(),-./:?", space, tab, CR and LF. Every
// other character, '+' included, goes into a base64 run; mail gateways mangle the rest.
constexpr bool IsUtf7Direct(char16_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '\'': case '(': case ')': case ',': case '-': case '.': case '/': case ':': case '?':
        case ' ': case '\t': case '\r': case '\n':
            return true;
        default:
            return false;
    }
}

void DecodeUtf7(const uint8_t* p, int32_t n, CWideSink& sink) noexcept {
    CPairedUnits units(sink);
    int32_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b != '+') {
            units.Put(b < 0x80 ? char16_t(b) : kReplacement);
            ++i;
            continue;
        }
        ++i;
        if (i < n && p[i] == '-') {  // "+-" is a plain '+'
            units.Put(u'+');
            ++i;
            continue;
        }
        uint32_t nBits = 0;     // bits not yet used, right-aligned
        int32_t nBitCount = 0;  // how many of them
        int32_t nDigits = 0;
        while (i < n) {
            const int32_t v = Base64Value(p[i]);
            if (v < 0) break;
            nBits = (nBits << 6) | uint32_t(v);
            nBitCount += 6;
            ++nDigits;
            ++i;
            if (nBitCount >= 16) {
                nBitCount -= 16;
                units.Put(char16_t(nBits >> nBitCount));
                nBits &= (1u << nBitCount) - 1;
            }
        }
        units.Flush();
        // A run must end on its last unit: a whole leftover digit, non-zero padding bits, or a
        // '+' followed by nothing it can encode are ill-formed.
        if (nBitCount >= 6 || nBits != 0 || nDigits == 0) sink.Put(kReplacement);
        if (i < n && p[i] == '-') ++i;  // the '-' that closes a run is not text
    }
    units.Flush();
}

void EncodeUtf7(const char16_t* pSrc, int32_t n, CByteSink& sink) noexcept {
    uint32_t nBits = 0;
    int32_t nBitCount = 0;
    bool bInRun = false;
    auto closeRun = [&]() {
        if (nBitCount > 0) sink.Put(kBase64Digits[(nBits << (6 - nBitCount)) & 0x3F]);
        // Always closed with '-': the decoder then never mistakes the next byte for a digit.
        sink.Put('-');
        nBits = 0;
        nBitCount = 0;
        bInRun = false;
    };
    int32_t i = 0;
    while (i < n) {
        const char16_t c = pSrc[i];
        if (IsUtf7Direct(c)) {
            if (bInRun) closeRun();
            sink.Put(char(c));
            ++i;
            continue;
        }
        if (c == u'+' && !bInRun) {
            sink.Put('+');
            sink.Put('-');
            ++i;
            continue;
        }
        // Lone surrogates are written as U+FFFD; a pair is written as its two units.
        char16_t rgUnits[2];
        int32_t nUnits = 1;
        const int32_t nStart = i;
        const int32_t cp = NextCodePoint(pSrc, n, i);
        if (cp < 0) {
            rgUnits[0] = kReplacement;
        } else {
            rgUnits[0] = pSrc[nStart];
            if (i - nStart == 2) {
                rgUnits[1] = pSrc[nStart + 1];
                nUnits = 2;
            }
        }
        if (!bInRun) {
            sink.Put('+');
            bInRun = true;
        }
        for (int32_t k = 0; k < nUnits; ++k) {
            nBits = (nBits << 16) | rgUnits[k];
            nBitCount += 16;
            while (nBitCount >= 6) {
                nBitCount -= 6;
                sink.Put(kBase64Digits[(nBits >> nBitCount) & 0x3F]);
            }
            nBits &= (1u << nBitCount) - 1;
        }
    }
    if (bInRun) closeRun();
}

// ---------------------------------------------------------------------------------------------
// UTF-16 and UTF-32 as bytes

void DecodeUtf16(const uint8_t* p, int32_t n, bool bBigEndian, CWideSink& sink) noexcept {
    CPairedUnits units(sink);
    int32_t i = 0;
    for (; i + 1 < n; i += 2) {
        units.Put(bBigEndian ? char16_t((p[i] << 8) | p[i + 1]) : char16_t(p[i] | (p[i + 1] << 8)));
    }
    units.Flush();
    if (i < n) sink.Put(kReplacement);  // half a unit at the end
}

void EncodeUtf16(const char16_t* pSrc, int32_t n, bool bBigEndian, CByteSink& sink) noexcept {
    int32_t i = 0;
    while (i < n) {
        const int32_t nStart = i;
        const bool bLone = NextCodePoint(pSrc, n, i) < 0;
        for (int32_t k = nStart; k < i; ++k) {
            const char16_t u = bLone ? kReplacement : pSrc[k];
            sink.Put(char(bBigEndian ? u >> 8 : u & 0xFF));
            sink.Put(char(bBigEndian ? u & 0xFF : u >> 8));
        }
    }
}

// The bit position of each of the four bytes of a UTF-32 unit, in stream order.
using CByteShifts = std::array<uint8_t, 4>;
constexpr CByteShifts kUtf32LE = {0, 8, 16, 24};
constexpr CByteShifts kUtf32BE = {24, 16, 8, 0};
constexpr CByteShifts kUcs4_2143 = {16, 24, 0, 8};
constexpr CByteShifts kUcs4_3412 = {8, 0, 24, 16};

void DecodeUtf32(const uint8_t* p, int32_t n, const CByteShifts& shifts, CWideSink& sink) noexcept {
    int32_t i = 0;
    for (; i + 3 < n; i += 4) {
        uint32_t cp = 0;
        for (int32_t k = 0; k < 4; ++k) cp |= uint32_t(p[i + k]) << shifts[k];
        if (cp > 0x10FFFF || IsSurrogate(cp)) {
            sink.Put(kReplacement);
        } else {
            PutCodePoint(sink, cp);
        }
    }
    if (i < n) sink.Put(kReplacement);  // a partial unit at the end
}

void EncodeUtf32(const char16_t* pSrc, int32_t n, const CByteShifts& shifts, CByteSink& sink) noexcept {
    int32_t i = 0;
    while (i < n) {
        int32_t cp = NextCodePoint(pSrc, n, i);
        if (cp < 0) cp = kReplacement;
        for (int32_t k = 0; k < 4; ++k) sink.Put(char((uint32_t(cp) >> shifts[k]) & 0xFF));
    }
}

// ---------------------------------------------------------------------------------------------
// Single-byte pages by table. Bytes 00 to 7F are ASCII in every one of them; the tables give
// bytes 80 to FF, with U+FFFD where the page defines no character.

// 1251: Windows Cyrillic.
constexpr char16_t kCp1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// 1252: Windows Western European (also read for ISO 8859-1).
constexpr char16_t kCp1252[128] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// 866: DOS Cyrillic.
constexpr char16_t kCp866[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

// 20866: KOI8-R.
constexpr char16_t kKoi8R[128] = {
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524,
    0x252C, 0x2534, 0x253C, 0x2580, 0x2584, 0x2588, 0x258C, 0x2590,
    0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248,
    0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7,
    0x2550, 0x2551, 0x2552, 0x0451, 0x2553, 0x2554, 0x2555, 0x2556,
    0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E,
    0x255F, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565,
    0x2566, 0x2567, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x00A9,
    0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
    0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E,
    0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432,
    0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,
    0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E,
    0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
    0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,
};

// 28592: ISO 8859-2, Central European.
constexpr char16_t kIso8859_2[128] = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087,
    0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x008D, 0x008E, 0x008F,
    0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
    0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F,
    0x00A0, 0x0104, 0x02D8, 0x0141, 0x00A4, 0x013D, 0x015A, 0x00A7,
    0x00A8, 0x0160, 0x015E, 0x0164, 0x0179, 0x00AD, 0x017D, 0x017B,
    0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7,
    0x00B8, 0x0161, 0x015F, 0x0165, 0x017A, 0x02DD, 0x017E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// 28598: ISO 8859-8, Hebrew.
constexpr char16_t kIso8859_8[128] = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087,
    0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x008D, 0x008E, 0x008F,
    0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
    0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F,
    0x00A0, 0xFFFD, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00D7, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00F7, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0xFFFD,
    0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
    0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
    0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
    0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x2017,
    0x05D0, 0x05D1, 0x05D2, 0x05D3, 0x05D4, 0x05D5, 0x05D6, 0x05D7,
    0x05D8, 0x05D9, 0x05DA, 0x05DB, 0x05DC, 0x05DD, 0x05DE, 0x05DF,
    0x05E0, 0x05E1, 0x05E2, 0x05E3, 0x05E4, 0x05E5, 0x05E6, 0x05E7,
    0x05E8, 0x05E9, 0x05EA, 0xFFFD, 0xFFFD, 0x200E, 0x200F, 0xFFFD,
};
// The encoder's view of a table: (character, byte) pairs sorted by character.
struct SByteOfChar {
    char16_t ch;
    uint8_t nByte;
};
using CReverseTable = std::array<SByteOfChar, 128>;

constexpr CReverseTable BuildReverse(const char16_t (&rgTable)[128]) {
    CReverseTable rev{};
    for (int32_t i = 0; i < 128; ++i) rev[i] = {rgTable[i], uint8_t(0x80 + i)};
    // Sorted once at compile time; an insertion sort is plenty for 128 rows.
    for (int32_t i = 1; i < 128; ++i) {
        const SByteOfChar e = rev[i];
        int32_t j = i - 1;
        while (j >= 0 && rev[j].ch > e.ch) {
            rev[j + 1] = rev[j];
            --j;
        }
        rev[j + 1] = e;
    }
    return rev;
}

struct SSingleBytePage {
    int32_t nCodePage;
    const char16_t* pTable;
    const CReverseTable* pReverse;
};

constexpr CReverseTable kRevCp1251 = BuildReverse(kCp1251);
constexpr CReverseTable kRevCp1252 = BuildReverse(kCp1252);
constexpr CReverseTable kRevCp866 = BuildReverse(kCp866);
constexpr CReverseTable kRevKoi8R = BuildReverse(kKoi8R);
constexpr CReverseTable kRevIso8859_2 = BuildReverse(kIso8859_2);
constexpr CReverseTable kRevIso8859_8 = BuildReverse(kIso8859_8);

constexpr SSingleBytePage kSingleBytePages[] = {
    {1251, kCp1251, &kRevCp1251},           {1252, kCp1252, &kRevCp1252},
    {866, kCp866, &kRevCp866},              {20866, kKoi8R, &kRevKoi8R},
    {28592, kIso8859_2, &kRevIso8859_2},    {28598, kIso8859_8, &kRevIso8859_8},
};

const SSingleBytePage* FindSingleBytePage(int32_t nCodePage) noexcept {
    for (const SSingleBytePage& page : kSingleBytePages) {
        if (page.nCodePage == nCodePage) return &page;
    }
    return nullptr;
}

void DecodeSingleByte(const SSingleBytePage& page, const uint8_t* p, int32_t n, CWideSink& sink) noexcept {
    for (int32_t i = 0; i < n; ++i) sink.Put(p[i] < 0x80 ? char16_t(p[i]) : page.pTable[p[i] - 0x80]);
}

void EncodeSingleByte(const SSingleBytePage& page, const char16_t* pSrc, int32_t n, CByteSink& sink) noexcept {
    int32_t i = 0;
    while (i < n) {
        if (pSrc[i] < 0x80) {
            sink.Put(char(pSrc[i++]));
            continue;
        }
        const int32_t cp = NextCodePoint(pSrc, n, i);  // a pair or a lone surrogate is one '?'
        char chOut = kUnmappable;
        if (cp > 0 && cp < 0x10000 && cp != kReplacement) {
            const CReverseTable& rev = *page.pReverse;
            const auto it = std::lower_bound(rev.begin(), rev.end(), char16_t(cp),
                                             [](const SByteOfChar& e, char16_t c) { return e.ch < c; });
            if (it != rev.end() && it->ch == cp) chOut = char(it->nByte);
        }
        sink.Put(chOut);
    }
}

// ---------------------------------------------------------------------------------------------
// Further Windows pages through iconv. The double-byte pages are the reason this path exists;
// the single-byte ones cost nothing more.

struct SIconvPage {
    int32_t nCodePage;
    const char* szName;  // the iconv name
    bool bDoubleByte;
};

constexpr SIconvPage kIconvPages[] = {
    {437, "CP437", false},   {850, "CP850", false},   {874, "CP874", false},
    {932, "CP932", true},    {936, "CP936", true},    {949, "CP949", true},
    {950, "CP950", true},    {1250, "CP1250", false}, {1253, "CP1253", false},
    {1254, "CP1254", false}, {1256, "CP1256", false}, {1257, "CP1257", false},
    {21866, "KOI8-U", false}, {28591, "ISO-8859-1", false}, {28605, "ISO-8859-15", false},
};
constexpr int32_t kIconvPageCount = int32_t(sizeof(kIconvPages) / sizeof(kIconvPages[0]));

// What is learnt of an iconv page once: whether this machine's iconv has it, and for double-byte
// pages which bytes are lead bytes.
struct SIconvPageState {
    std::once_flag once;
    bool bAvailable = false;
    uint8_t rgLeadBits[32] = {};  // bit b set: byte b is a lead byte
};
SIconvPageState g_rgIconvStates[kIconvPageCount];

int32_t FindIconvPage(int32_t nCodePage) noexcept {
    for (int32_t i = 0; i < kIconvPageCount; ++i) {
        if (kIconvPages[i].nCodePage == nCodePage) return i;
    }
    return -1;
}

// A conversion descriptor, closed on every path. iconv_t is not safe for use by two threads at
// once, so each conversion opens its own.
class CIconv {
public:
    CIconv(const char* szTo, const char* szFrom) noexcept : m_cd(iconv_open(szTo, szFrom)) {}
    ~CIconv() {
        if (IsOpen()) iconv_close(m_cd);
    }
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;

    bool IsOpen() const noexcept { return m_cd != iconv_t(-1); }
    // iconv(3) with errno kept in nErrno; returns false when the call failed.
    bool Convert(char** ppIn, size_t* pnIn, char** ppOut, size_t* pnOut, int& nErrno) noexcept {
        errno = 0;
        const size_t r = iconv(m_cd, ppIn, pnIn, ppOut, pnOut);
        nErrno = errno;
        return r != size_t(-1);
    }

private:
    iconv_t m_cd;
};

void LearnIconvPage(int32_t nIndex) noexcept {
    SIconvPageState& state = g_rgIconvStates[nIndex];
    const SIconvPage& page = kIconvPages[nIndex];
    CIconv probe("UTF-16LE", page.szName);
    state.bAvailable = probe.IsOpen();
    if (!state.bAvailable || !page.bDoubleByte) return;
    // A lead byte alone is an incomplete character: iconv answers EINVAL for it, where a
    // character of its own converts and an undefined byte gives EILSEQ.
    for (int32_t b = 0x80; b < 0x100; ++b) {
        CIconv cd("UTF-16LE", page.szName);
        if (!cd.IsOpen()) return;
        char chIn = char(b);
        char rgOut[8];
        char* pIn = &chIn;
        char* pOut = rgOut;
        size_t nIn = 1, nOut = sizeof(rgOut);
        int nErrno = 0;
        if (!cd.Convert(&pIn, &nIn, &pOut, &nOut, nErrno) && nErrno == EINVAL) {
            state.rgLeadBits[b >> 3] |= uint8_t(1u << (b & 7));
        }
    }
}

const SIconvPageState* IconvPageState(int32_t nIndex) noexcept {
    SIconvPageState& state = g_rgIconvStates[nIndex];
    std::call_once(state.once, LearnIconvPage, nIndex);
    return &state;
}

int32_t DecodeIconv(const SIconvPage& page, const char* pSrc, int32_t n, CWideSink& sink) noexcept {
    CIconv cd("UTF-16LE", page.szName);
    if (!cd.IsOpen()) return XRES_NOTIMPL;
    CPairedUnits units(sink);
    char* pIn = const_cast<char*>(pSrc);  // iconv's signature; the input is only read
    size_t nIn = size_t(n);
    char rgOut[1024];
    while (nIn > 0) {
        char* pOut = rgOut;
        size_t nOut = sizeof(rgOut);
        int nErrno = 0;
        const bool bOk = cd.Convert(&pIn, &nIn, &pOut, &nOut, nErrno);
        const auto* pBytes = reinterpret_cast<const uint8_t*>(rgOut);
        for (const uint8_t* q = pBytes; q + 1 < reinterpret_cast<const uint8_t*>(pOut); q += 2) {
            units.Put(char16_t(q[0] | (q[1] << 8)));
        }
        if (bOk || nErrno == E2BIG) continue;
        // An undefined byte (EILSEQ) or a lead byte cut off by the end (EINVAL): one U+FFFD,
        // and decoding goes on with the next byte.
        units.Flush();
        sink.Put(kReplacement);
        ++pIn;
        --nIn;
    }
    units.Flush();
    return XRES_OK;
}

int32_t EncodeIconv(const SIconvPage& page, const char16_t* pSrc, int32_t n, CByteSink& sink) noexcept {
    CIconv cd(page.szName, "UTF-16LE");
    if (!cd.IsOpen()) return XRES_NOTIMPL;
    constexpr int32_t kChunkUnits = 256;
    char rgIn[2 * kChunkUnits];
    char rgOut[4 * kChunkUnits];
    int32_t i = 0;
    while (i < n) {
        // A chunk of whole code points in UTF-16LE bytes; a lone surrogate ends the chunk and is
        // written as '?' after it.
        int32_t nUnits = 0;
        bool bLoneAfter = false;
        while (i < n && nUnits + 2 <= kChunkUnits) {
            const int32_t nStart = i;
            if (NextCodePoint(pSrc, n, i) < 0) {
                bLoneAfter = true;
                break;
            }
            for (int32_t k = nStart; k < i; ++k, ++nUnits) {
                rgIn[2 * nUnits] = char(pSrc[k] & 0xFF);
                rgIn[2 * nUnits + 1] = char(pSrc[k] >> 8);
            }
        }
        char* pIn = rgIn;
        size_t nIn = size_t(2 * nUnits);
        while (nIn > 0) {
            char* pOut = rgOut;
            size_t nOut = sizeof(rgOut);
            int nErrno = 0;
            const bool bOk = cd.Convert(&pIn, &nIn, &pOut, &nOut, nErrno);
            for (const char* q = rgOut; q < pOut; ++q) sink.Put(*q);
            if (bOk || nErrno == E2BIG) continue;
            // A character the page cannot hold: one '?' for it, a pair counting as one.
            sink.Put(kUnmappable);
            const auto u = char16_t(uint8_t(pIn[0]) | (uint8_t(pIn[1]) << 8));
            const size_t nSkip = IsHighSurrogate(u) && nIn >= 4 ? 4 : 2;
            pIn += nSkip;
            nIn -= std::min(nSkip, nIn);
        }
        if (bLoneAfter) sink.Put(kUnmappable);
    }
    // Return a shifting page to its initial state; the pages here are stateless, so this writes
    // nothing, but it keeps the contract of iconv.
    char* pOut = rgOut;
    size_t nOut = sizeof(rgOut);
    int nErrno = 0;
    (void)cd.Convert(nullptr, nullptr, &pOut, &nOut, nErrno);
    for (const char* q = rgOut; q < pOut; ++q) sink.Put(*q);
    return XRES_OK;
}

// ---------------------------------------------------------------------------------------------
// Case mapping of the Basic Multilingual Plane (simple one-to-one Unicode mappings, Unicode 14).
// A run maps first, first + step, ... up to last by adding delta.

struct SCaseRun {
    char16_t nFirst;
    char16_t nLast;
    int32_t nDelta;
    int32_t nStep;  // 1: every unit of the range; 2: every other unit (upper/lower pairs)
};

constexpr SCaseRun kUpperRuns[] = {
    {0x0061, 0x007A, -32, 1}, {0x00B5, 0x00B5, 743, 1}, {0x00E0, 0x00F6, -32, 1}, {0x00F8, 0x00FE, -32, 1},
    {0x00FF, 0x00FF, 121, 1}, {0x0101, 0x012F, -1, 2}, {0x0131, 0x0131, -232, 1}, {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2}, {0x014B, 0x0177, -1, 2}, {0x017A, 0x017E, -1, 2}, {0x017F, 0x017F, -300, 1},
    {0x0180, 0x0180, 195, 1}, {0x0183, 0x0185, -1, 2}, {0x0188, 0x0188, -1, 1}, {0x018C, 0x018C, -1, 1},
    {0x0192, 0x0192, -1, 1}, {0x0195, 0x0195, 97, 1}, {0x0199, 0x0199, -1, 1}, {0x019A, 0x019A, 163, 1},
    {0x019E, 0x019E, 130, 1}, {0x01A1, 0x01A5, -1, 2}, {0x01A8, 0x01A8, -1, 1}, {0x01AD, 0x01AD, -1, 1},
    {0x01B0, 0x01B0, -1, 1}, {0x01B4, 0x01B6, -1, 2}, {0x01B9, 0x01B9, -1, 1}, {0x01BD, 0x01BD, -1, 1},
    {0x01BF, 0x01BF, 56, 1}, {0x01C5, 0x01C5, -1, 1}, {0x01C6, 0x01C6, -2, 1}, {0x01C8, 0x01C8, -1, 1},
    {0x01C9, 0x01C9, -2, 1}, {0x01CB, 0x01CB, -1, 1}, {0x01CC, 0x01CC, -2, 1}, {0x01CE, 0x01DC, -1, 2},
    {0x01DD, 0x01DD, -79, 1}, {0x01DF, 0x01EF, -1, 2}, {0x01F2, 0x01F2, -1, 1}, {0x01F3, 0x01F3, -2, 1},
    {0x01F5, 0x01F5, -1, 1}, {0x01F9, 0x021F, -1, 2}, {0x0223, 0x0233, -1, 2}, {0x023C, 0x023C, -1, 1},
    {0x023F, 0x0240, 10815, 1}, {0x0242, 0x0242, -1, 1}, {0x0247, 0x024F, -1, 2}, {0x0250, 0x0250, 10783, 1},
    {0x0251, 0x0251, 10780, 1}, {0x0252, 0x0252, 10782, 1}, {0x0253, 0x0253, -210, 1}, {0x0254, 0x0254, -206, 1},
    {0x0256, 0x0257, -205, 1}, {0x0259, 0x0259, -202, 1}, {0x025B, 0x025B, -203, 1}, {0x025C, 0x025C, 42319, 1},
    {0x0260, 0x0260, -205, 1}, {0x0261, 0x0261, 42315, 1}, {0x0263, 0x0263, -207, 1}, {0x0265, 0x0265, 42280, 1},
    {0x0266, 0x0266, 42308, 1}, {0x0268, 0x0268, -209, 1}, {0x0269, 0x0269, -211, 1}, {0x026A, 0x026A, 42308, 1},
    {0x026B, 0x026B, 10743, 1}, {0x026C, 0x026C, 42305, 1}, {0x026F, 0x026F, -211, 1}, {0x0271, 0x0271, 10749, 1},
    {0x0272, 0x0272, -213, 1}, {0x0275, 0x0275, -214, 1}, {0x027D, 0x027D, 10727, 1}, {0x0280, 0x0280, -218, 1},
    {0x0282, 0x0282, 42307, 1}, {0x0283, 0x0283, -218, 1}, {0x0287, 0x0287, 42282, 1}, {0x0288, 0x0288, -218, 1},
    {0x0289, 0x0289, -69, 1}, {0x028A, 0x028B, -217, 1}, {0x028C, 0x028C, -71, 1}, {0x0292, 0x0292, -219, 1},
    {0x029D, 0x029D, 42261, 1}, {0x029E, 0x029E, 42258, 1}, {0x0345, 0x0345, 84, 1}, {0x0371, 0x0373, -1, 2},
    {0x0377, 0x0377, -1, 1}, {0x037B, 0x037D, 130, 1}, {0x03AC, 0x03AC, -38, 1}, {0x03AD, 0x03AF, -37, 1},
    {0x03B1, 0x03C1, -32, 1}, {0x03C2, 0x03C2, -31, 1}, {0x03C3, 0x03CB, -32, 1}, {0x03CC, 0x03CC, -64, 1},
    {0x03CD, 0x03CE, -63, 1}, {0x03D0, 0x03D0, -62, 1}, {0x03D1, 0x03D1, -57, 1}, {0x03D5, 0x03D5, -47, 1},
    {0x03D6, 0x03D6, -54, 1}, {0x03D7, 0x03D7, -8, 1}, {0x03D9, 0x03EF, -1, 2}, {0x03F0, 0x03F0, -86, 1},
    {0x03F1, 0x03F1, -80, 1}, {0x03F2, 0x03F2, 7, 1}, {0x03F3, 0x03F3, -116, 1}, {0x03F5, 0x03F5, -96, 1},
    {0x03F8, 0x03F8, -1, 1}, {0x03FB, 0x03FB, -1, 1}, {0x0430, 0x044F, -32, 1}, {0x0450, 0x045F, -80, 1},
    {0x0461, 0x0481, -1, 2}, {0x048B, 0x04BF, -1, 2}, {0x04C2, 0x04CE, -1, 2}, {0x04CF, 0x04CF, -15, 1},
    {0x04D1, 0x052F, -1, 2}, {0x0561, 0x0586, -48, 1}, {0x10D0, 0x10FA, 3008, 1}, {0x10FD, 0x10FF, 3008, 1},
    {0x13F8, 0x13FD, -8, 1}, {0x1C80, 0x1C80, -6254, 1}, {0x1C81, 0x1C81, -6253, 1}, {0x1C82, 0x1C82, -6244, 1},
    {0x1C83, 0x1C84, -6242, 1}, {0x1C85, 0x1C85, -6243, 1}, {0x1C86, 0x1C86, -6236, 1}, {0x1C87, 0x1C87, -6181, 1},
    {0x1C88, 0x1C88, 35266, 1}, {0x1D79, 0x1D79, 35332, 1}, {0x1D7D, 0x1D7D, 3814, 1}, {0x1D8E, 0x1D8E, 35384, 1},
    {0x1E01, 0x1E95, -1, 2}, {0x1E9B, 0x1E9B, -59, 1}, {0x1EA1, 0x1EFF, -1, 2}, {0x1F00, 0x1F07, 8, 1},
    {0x1F10, 0x1F15, 8, 1}, {0x1F20, 0x1F27, 8, 1}, {0x1F30, 0x1F37, 8, 1}, {0x1F40, 0x1F45, 8, 1},
    {0x1F51, 0x1F57, 8, 2}, {0x1F60, 0x1F67, 8, 1}, {0x1F70, 0x1F71, 74, 1}, {0x1F72, 0x1F75, 86, 1},
    {0x1F76, 0x1F77, 100, 1}, {0x1F78, 0x1F79, 128, 1}, {0x1F7A, 0x1F7B, 112, 1}, {0x1F7C, 0x1F7D, 126, 1},
    {0x1F80, 0x1F87, 8, 1}, {0x1F90, 0x1F97, 8, 1}, {0x1FA0, 0x1FA7, 8, 1}, {0x1FB0, 0x1FB1, 8, 1},
    {0x1FB3, 0x1FB3, 9, 1}, {0x1FBE, 0x1FBE, -7205, 1}, {0x1FC3, 0x1FC3, 9, 1}, {0x1FD0, 0x1FD1, 8, 1},
    {0x1FE0, 0x1FE1, 8, 1}, {0x1FE5, 0x1FE5, 7, 1}, {0x1FF3, 0x1FF3, 9, 1}, {0x214E, 0x214E, -28, 1},
    {0x2170, 0x217F, -16, 1}, {0x2184, 0x2184, -1, 1}, {0x24D0, 0x24E9, -26, 1}, {0x2C30, 0x2C5F, -48, 1},
    {0x2C61, 0x2C61, -1, 1}, {0x2C65, 0x2C65, -10795, 1}, {0x2C66, 0x2C66, -10792, 1}, {0x2C68, 0x2C6C, -1, 2},
    {0x2C73, 0x2C73, -1, 1}, {0x2C76, 0x2C76, -1, 1}, {0x2C81, 0x2CE3, -1, 2}, {0x2CEC, 0x2CEE, -1, 2},
    {0x2CF3, 0x2CF3, -1, 1}, {0x2D00, 0x2D25, -7264, 1}, {0x2D27, 0x2D27, -7264, 1}, {0x2D2D, 0x2D2D, -7264, 1},
    {0xA641, 0xA66D, -1, 2}, {0xA681, 0xA69B, -1, 2}, {0xA723, 0xA72F, -1, 2}, {0xA733, 0xA76F, -1, 2},
    {0xA77A, 0xA77C, -1, 2}, {0xA77F, 0xA787, -1, 2}, {0xA78C, 0xA78C, -1, 1}, {0xA791, 0xA793, -1, 2},
    {0xA794, 0xA794, 48, 1}, {0xA797, 0xA7A9, -1, 2}, {0xA7B5, 0xA7C3, -1, 2}, {0xA7C8, 0xA7CA, -1, 2},
    {0xA7D1, 0xA7D1, -1, 1}, {0xA7D7, 0xA7D9, -1, 2}, {0xA7F6, 0xA7F6, -1, 1}, {0xAB53, 0xAB53, -928, 1},
    {0xAB70, 0xABBF, -38864, 1}, {0xFF41, 0xFF5A, -32, 1},
};

constexpr SCaseRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1}, {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1}, {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1}, {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1}, {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1}, {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1}, {0x018F, 0x018F, 202, 1}, {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1}, {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1}, {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1}, {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2}, {0x01A6, 0x01A6, 218, 1}, {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1}, {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2}, {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1}, {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2}, {0x023A, 0x023A, 10795, 1}, {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1}, {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1}, {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2}, {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 116, 1}, {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1}, {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1}, {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1}, {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1}, {0x03FA, 0x03FA, 1, 1}, {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1}, {0x0460, 0x0480, 1, 2}, {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2}, {0x04D0, 0x052E, 1, 2}, {0x0531, 0x0556, 48, 1}, {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1}, {0x13A0, 0x13EF, 38864, 1}, {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1}, {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2}, {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1}, {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1}, {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1}, {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1}, {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1}, {0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2}, {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2}, {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2}, {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2}, {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1}, {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 32, 1},
};
template <size_t N>
char16_t MapByRuns(const SCaseRun (&rgRuns)[N], char16_t ch) noexcept {
    // The last run starting at or before ch.
    const SCaseRun* pEnd = rgRuns + N;
    const SCaseRun* it =
        std::upper_bound(rgRuns, pEnd, ch, [](char16_t c, const SCaseRun& run) { return c < run.nFirst; });
    if (it == rgRuns) return ch;
    --it;
    if (ch > it->nLast || (ch - it->nFirst) % it->nStep != 0) return ch;
    return char16_t(ch + it->nDelta);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int32_t CCodePages::Resolve(int32_t nCodePage) noexcept {
    return nCodePage == ECodePage_Ansi ? ECodePage_Utf8 : nCodePage;
}

bool CCodePages::IsSupported(int32_t nCodePage) noexcept {
    return MaxBytesPerUnit(nCodePage) > 0;
}

int32_t CCodePages::MaxBytesPerUnit(int32_t nCodePage) noexcept {
    nCodePage = Resolve(nCodePage);
    switch (nCodePage) {
        case ECodePage_Utf8:
            return 3;  // a pair takes four bytes for its two units
        case ECodePage_Utf7:
            return 5;  // "+AOk-": shift, three digits, end of run
        case ECodePage_Utf16LE:
        case ECodePage_Utf16BE:
            return 2;
        case ECodePage_Utf32LE:
        case ECodePage_Utf32BE:
        case ECodePage_Ucs4_2143:
        case ECodePage_Ucs4_3412:
            return 4;  // a lone surrogate becomes a whole U+FFFD
        default:
            break;
    }
    if (FindSingleBytePage(nCodePage)) return 1;
    const int32_t nIndex = FindIconvPage(nCodePage);
    if (nIndex < 0 || !IconvPageState(nIndex)->bAvailable) return 0;
    return kIconvPages[nIndex].bDoubleByte ? 2 : 1;
}

int32_t CCodePages::ToUtf16(int32_t nCodePage, const char* pSrc, int32_t nBytes, char16_t* pDst,
                            int32_t nCapacity) noexcept {
    if (nBytes < 0 || nCapacity < 0 || (!pSrc && nBytes > 0)) return XRES_INVALIDARG;
    nCodePage = Resolve(nCodePage);
    CWideSink sink(pDst, nCapacity);
    const auto* p = reinterpret_cast<const uint8_t*>(pSrc);
    switch (nCodePage) {
        case ECodePage_Utf8: DecodeUtf8(p, nBytes, sink); return sink.Result();
        case ECodePage_Utf7: DecodeUtf7(p, nBytes, sink); return sink.Result();
        case ECodePage_Utf16LE: DecodeUtf16(p, nBytes, false, sink); return sink.Result();
        case ECodePage_Utf16BE: DecodeUtf16(p, nBytes, true, sink); return sink.Result();
        case ECodePage_Utf32LE: DecodeUtf32(p, nBytes, kUtf32LE, sink); return sink.Result();
        case ECodePage_Utf32BE: DecodeUtf32(p, nBytes, kUtf32BE, sink); return sink.Result();
        case ECodePage_Ucs4_2143: DecodeUtf32(p, nBytes, kUcs4_2143, sink); return sink.Result();
        case ECodePage_Ucs4_3412: DecodeUtf32(p, nBytes, kUcs4_3412, sink); return sink.Result();
        default: break;
    }
    if (const SSingleBytePage* pPage = FindSingleBytePage(nCodePage)) {
        DecodeSingleByte(*pPage, p, nBytes, sink);
        return sink.Result();
    }
    const int32_t nIndex = FindIconvPage(nCodePage);
    if (nIndex < 0 || !IconvPageState(nIndex)->bAvailable) return XRES_NOTIMPL;
    const int32_t nResult = DecodeIconv(kIconvPages[nIndex], pSrc, nBytes, sink);
    return nResult < 0 ? nResult : sink.Result();
}

int32_t CCodePages::FromUtf16(int32_t nCodePage, const char16_t* pSrc, int32_t nUnits, char* pDst,
                              int32_t nCapacity) noexcept {
    if (nUnits < 0 || nCapacity < 0 || (!pSrc && nUnits > 0)) return XRES_INVALIDARG;
    nCodePage = Resolve(nCodePage);
    CByteSink sink(pDst, nCapacity);
    switch (nCodePage) {
        case ECodePage_Utf8: EncodeUtf8(pSrc, nUnits, sink); return sink.Result();
        case ECodePage_Utf7: EncodeUtf7(pSrc, nUnits, sink); return sink.Result();
        case ECodePage_Utf16LE: EncodeUtf16(pSrc, nUnits, false, sink); return sink.Result();
        case ECodePage_Utf16BE: EncodeUtf16(pSrc, nUnits, true, sink); return sink.Result();
        case ECodePage_Utf32LE: EncodeUtf32(pSrc, nUnits, kUtf32LE, sink); return sink.Result();
        case ECodePage_Utf32BE: EncodeUtf32(pSrc, nUnits, kUtf32BE, sink); return sink.Result();
        case ECodePage_Ucs4_2143: EncodeUtf32(pSrc, nUnits, kUcs4_2143, sink); return sink.Result();
        case ECodePage_Ucs4_3412: EncodeUtf32(pSrc, nUnits, kUcs4_3412, sink); return sink.Result();
        default: break;
    }
    if (const SSingleBytePage* pPage = FindSingleBytePage(nCodePage)) {
        EncodeSingleByte(*pPage, pSrc, nUnits, sink);
        return sink.Result();
    }
    const int32_t nIndex = FindIconvPage(nCodePage);
    if (nIndex < 0 || !IconvPageState(nIndex)->bAvailable) return XRES_NOTIMPL;
    const int32_t nResult = EncodeIconv(kIconvPages[nIndex], pSrc, nUnits, sink);
    return nResult < 0 ? nResult : sink.Result();
}

bool CCodePages::IsDbcsLeadByte(int32_t nCodePage, uint8_t nByte) noexcept {
    const int32_t nIndex = FindIconvPage(Resolve(nCodePage));
    if (nIndex < 0 || !kIconvPages[nIndex].bDoubleByte) return false;
    const SIconvPageState* pState = IconvPageState(nIndex);
    return (pState->rgLeadBits[nByte >> 3] >> (nByte & 7)) & 1;
}

char16_t CCodePages::ToUpperUnit(char16_t ch) noexcept {
    if (ch < 0x80) return (ch >= 'a' && ch <= 'z') ? char16_t(ch - 32) : ch;
    return MapByRuns(kUpperRuns, ch);
}

char16_t CCodePages::ToLowerUnit(char16_t ch) noexcept {
    if (ch < 0x80) return (ch >= 'A' && ch <= 'Z') ? char16_t(ch + 32) : ch;
    return MapByRuns(kLowerRuns, ch);
}

int32_t CCodePages::ToUpperUtf16(char16_t* pText, int32_t nUnits) noexcept {
    if (!pText || nUnits < 0) return 0;
    for (int32_t i = 0; i < nUnits; ++i) pText[i] = ToUpperUnit(pText[i]);
    return nUnits;
}

int32_t CCodePages::ToLowerUtf16(char16_t* pText, int32_t nUnits) noexcept {
    if (!pText || nUnits < 0) return 0;
    for (int32_t i = 0; i < nUnits; ++i) pText[i] = ToLowerUnit(pText[i]);
    return nUnits;
}

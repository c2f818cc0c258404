// CodePages.h: conversions between code-page byte text and UTF-16, lead-byte tests and UTF-16 case mapping.
#pragma once
#include <cstdint>

// Windows code page numbers with a meaning of their own here.
enum : int32_t {
    ECodePage_Ansi = 0,           // the system ANSI page: UTF-8 on this platform
    ECodePage_Utf16LE = 1200,
    ECodePage_Utf16BE = 1201,
    ECodePage_Utf32LE = 12000,
    ECodePage_Utf32BE = 12001,
    ECodePage_Utf7 = 65000,
    ECodePage_Utf8 = 65001,
    ECodePage_Ucs4_2143 = 65500,  // UCS-4 with octet order 2143 (00 00 3C 00 is '<')
    ECodePage_Ucs4_3412 = 65501,  // UCS-4 with octet order 3412 (00 3C 00 00 is '<')
};

// Converts text between the byte form of a code page and UTF-16, without the C locale or any
// other process-wide state, so every method may be called from any thread at once.
//
// Our own code handles UTF-8, UTF-7, UTF-16 and UTF-32 in both byte orders, and the single-byte
// pages 1251, 1252, 866, 20866 (KOI8-R), 28592 (ISO 8859-2) and 28598 (ISO 8859-8) through
// tables; a few further Windows pages, among them the double-byte pages 932, 936, 949 and 950,
// go through iconv. Code page 0 is UTF-8.
//
// Decoding turns every ill-formed sequence (for UTF-8: each maximal ill-formed subpart, such as
// overlong forms, encoded surrogates, bytes above F4 and truncated sequences) and every byte a
// page does not define into U+FFFD. Encoding writes U+FFFD (in the Unicode forms) or '?' (in the
// other pages) for each lone surrogate, and '?' for each character a page cannot hold; a
// surrogate pair counts as one character.
//
// Output is bounded: nothing is ever written at or beyond pDst[nCapacity]. With pDst null the
// methods measure instead and return the number of units or bytes the whole result needs.
class CCodePages {
public:
    CCodePages() = delete;

    // The code page that nCodePage stands for: 65001 for 0, else nCodePage itself.
    static int32_t Resolve(int32_t nCodePage) noexcept;
    // True when the code page converts here (both directions).
    static bool IsSupported(int32_t nCodePage) noexcept;
    // The largest number of bytes one UTF-16 unit can take when encoded in the code page (UTF-7's
    // "+AOk-" for a lone U+00E9 is five); 0 for an unsupported page. A buffer of this many bytes
    // per input unit always holds FromUtf16's result.
    static int32_t MaxBytesPerUnit(int32_t nCodePage) noexcept;

    // Decodes nBytes bytes at pSrc into at most nCapacity UTF-16 units at pDst. No byte sequence
    // yields more units than it has bytes. Returns the number of units of the whole result
    // (written, or needed when pDst is null); XRES_TOOLARGE when it does not fit in nCapacity
    // (the first nCapacity units are then written); XRES_NOTIMPL for an unsupported code page;
    // XRES_INVALIDARG for a negative count or capacity or a null pSrc with nBytes > 0.
    [[nodiscard]] static int32_t ToUtf16(int32_t nCodePage, const char* pSrc, int32_t nBytes, char16_t* pDst,
                                         int32_t nCapacity) noexcept;
    // Encodes nUnits UTF-16 units at pSrc into at most nCapacity bytes at pDst. Results and codes
    // as ToUtf16, counted in bytes.
    [[nodiscard]] static int32_t FromUtf16(int32_t nCodePage, const char16_t* pSrc, int32_t nUnits, char* pDst,
                                           int32_t nCapacity) noexcept;

    // True when nByte is the first byte of a two-byte character of a double-byte page (932, 936,
    // 949, 950); false for every byte of every other page, UTF-8 and unknown pages included.
    static bool IsDbcsLeadByte(int32_t nCodePage, uint8_t nByte) noexcept;

    // Maps nUnits UTF-16 units in place to upper (lower) case by the simple one-to-one Unicode
    // case mapping of the Basic Multilingual Plane, the same on every machine and in every locale;
    // surrogates and characters without a mapping stay as they are. Returns nUnits (0 for a null
    // pointer or a negative count).
    static int32_t ToUpperUtf16(char16_t* pText, int32_t nUnits) noexcept;
    static int32_t ToLowerUtf16(char16_t* pText, int32_t nUnits) noexcept;
    // One unit mapped as above.
    static char16_t ToUpperUnit(char16_t ch) noexcept;
    static char16_t ToLowerUnit(char16_t ch) noexcept;
};

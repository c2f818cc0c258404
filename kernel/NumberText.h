// NumberText.h: integer-to-text and text-to-integer conversion, hex, C-string helpers and address parsing.
#pragma once
#include <cstdint>

#include "kernel/StringBuilder.h"  // EFormatFlags

class CMemoryBlock;
class IWideString;
class INarrowString;
class IOrlimSmartArray;

// Free functions with no state; none locks. They allocate nothing except where a string object is
// returned. Wide texts are UTF-16 (char16_t). A NUL-terminated text ends at its first 0 unit.

/// @name Integer to text
/// Each writes the digits of the value in nBase (2 to 36; digit values above 15 show as '?') into
/// pBuffer, then lays the field out from pBuffer[0]: sign, padding to nWidth, digits, NUL. They
/// return the length written (the NUL not counted), or -1 when the buffer is too small for the
/// sign, the digits, one spare position and the NUL, or for a base below 2. A field never extends
/// past the buffer: a width of nBufferLength or more is cut to nBufferLength - 1 so the NUL fits.
/// The smallest signed values are written with their true magnitude (2^31, 2^63).
/// @{
[[nodiscard]] int32_t Int64ToText(int64_t nValue, char16_t* pBuffer, int32_t nBufferLength, int32_t nBase, int32_t nWidth,
                    int32_t nFlags) noexcept;
int32_t IntToText(int32_t nValue, char16_t* pBuffer, int32_t nBufferLength, int32_t nBase, int32_t nWidth,
                  int32_t nFlags) noexcept;
int32_t UInt64ToText(uint64_t nValue, char16_t* pBuffer, int32_t nBufferLength, int32_t nBase, int32_t nWidth,
                     int32_t nFlags) noexcept;
int32_t UIntToText(uint32_t nValue, char16_t* pBuffer, int32_t nBufferLength, int32_t nBase, int32_t nWidth,
                   int32_t nFlags) noexcept;

// *pValue / nBase, the remainder into *pRemainder. Base 0 gives 0 and writes nothing. Base 10 below
// 1,048,576 avoids the division instruction.
uint64_t DivModBase(const uint64_t* pValue, uint32_t nBase, uint32_t* pRemainder) noexcept;
// Writes the digits of nValue right-aligned so that the last digit lands on the buffer's last
// position; at least one digit ("0" for 0). Returns the digit count, or -1 when nBufferLength < 1,
// nBase < 2, or the digits would reach pBuffer[0] (one spare position is always kept).
[[nodiscard]] int32_t WriteDigits(uint64_t nValue, int32_t nBase, char16_t* pBuffer, int32_t nBufferLength,
                    int32_t nFlags) noexcept;
// Lays out the nDigits digits that stand at the end of the buffer: "-" when bNegative, else "+"
// with EFormatFlags_Plus, else " " with EFormatFlags_Space; then padding to nWidth ('0' after the
// sign with EFormatFlags_ZeroPad, spaces otherwise, or spaces after the digits with
// EFormatFlags_Left); then a NUL. Returns the length, -1 when nDigits < 0 or the buffer cannot hold
// sign, digits and NUL.
[[nodiscard]] int32_t PadNumberField(char16_t* pBuffer, int32_t nBufferLength, int32_t nWidth, int32_t nFlags, bool bNegative,
                       int32_t nDigits) noexcept;
/// @}

/// @name Text to integer
/// The text is (pointer, length); a negative length means up to the NUL. *pnStatus (when given)
/// receives 0 or -1; *pnConsumed (when given) the index just after what was parsed. Leading spaces
/// (U+0020) are skipped. A space, a tab or a line feed ends the number without error; any other
/// character that is not a digit of the base ends it with status -1 (the value read so far is
/// returned by the unsigned parsers). No digit at all, a null text, and overflow give status -1
/// and the value 0: overflow is detected before it happens, never by a wrapped value.
/// @{
// nBase 0 detects the radix: "0x"/"0X" hexadecimal, "0" then a digit 0-7 octal, else decimal.
// Bases other than 0 and 2 to 16 give status -1.
uint64_t TextToUInt64Base(const char16_t* pText, int32_t nLength, int32_t nBase, int32_t* pnStatus,
                          int32_t* pnConsumed) noexcept;
// TextToUInt64Base with base 0.
uint64_t TextToUInt64(const char16_t* pText, int32_t nLength, int32_t* pnStatus, int32_t* pnConsumed) noexcept;
// Leading spaces, an optional "-", then TextToUInt64. A magnitude above INT64_MAX (above 2^63 with
// "-") gives 0 and status -1; so does any error of the digits.
[[nodiscard]] int64_t TextToInt64(const char16_t* pText, int32_t nLength, int32_t* pnStatus, int32_t* pnConsumed) noexcept;
// TextToInt64 limited to the int32 range: outside it, 0 and status -1.
[[nodiscard]] int32_t TextToInt(const char16_t* pText, int32_t nLength, int32_t* pnStatus, int32_t* pnConsumed) noexcept;
// TextToUInt64 limited to 32 bits: 2^32 or more gives 0 and status -1.
uint32_t TextToUInt(const char16_t* pText, int32_t nLength, int32_t* pnStatus, int32_t* pnConsumed) noexcept;
/// @}

/// @name Hexadecimal
/// @{
// Two upper-case hex digits per byte, high nibble first, as a new narrow string object (one
// reference for the caller in *ppOut; an old value is overwritten). Null for null data, n <= 0, or
// when no string constructor is available. Returns ppOut.
INarrowString** BytesToHexString(INarrowString** ppOut, const uint8_t* pData, int32_t n) noexcept;
// Empties the block, then appends one byte per pair of hex digits of the NUL-terminated text; a
// character that is not a hex digit is skipped on its own. True when at least one byte was made.
bool HexToBytes(const char* pszText, CMemoryBlock* pOut) noexcept;
/// @}

/// @name Splitting
/// @{
// A new array (one reference for the caller in *ppOut; an old value is overwritten) of the narrow
// strings between the separators of the text, each trimmed of leading and trailing spaces and
// tabs; empty pieces are left out. With bFirstOnly the text is cut at the first separator only
// (at most two pieces). Null for a null text or when no array can be made. Returns ppOut.
IOrlimSmartArray** SplitTrimmedNarrow(IOrlimSmartArray** ppOut, INarrowString* pText, char chSeparator,
                                      bool bFirstOnly) noexcept;
/// @}

/// @name C strings
/// The copy functions trust the caller for the destination's size, except where n is given.
/// @{
// The block's content becomes nCount units of pText (-1: up to the NUL), plus a 0 unit when
// bTerminate; its length is (nCount + 1 when bTerminate) x 2 bytes. Nothing for a null block.
void CopyWideToBlock(CMemoryBlock* pBlock, const char16_t* pText, int32_t nCount, bool bTerminate) noexcept;
// Units before the NUL; 0 for null.
int32_t WideStrLen(const char16_t* pszText) noexcept;
int32_t StrLen(const char* pszText) noexcept;
// Copies with the NUL and returns the length; a null pointer copies nothing and returns 0.
int32_t CopyCString(char* pszDst, const char* pszSrc) noexcept;
// Copies at most n characters, stopping at the NUL, and zero-fills the rest of the n (no
// terminator when the source has n characters or more). Null pointers do nothing.
void CopyCStringPadded(char* pDst, const char* pszSrc, int32_t n) noexcept;
// Copies with the NUL; null pointers do nothing.
void CopyWideCString(char16_t* pszDst, const char16_t* pszSrc) noexcept;
// Both null: 0; only a null: -1; only b null: 1; else the difference of the first differing
// characters as signed chars (0 when equal).
[[nodiscard]] int32_t CompareCStrings(const char* a, const char* b) noexcept;
// The same over at most n characters.
int32_t CompareCStringsN(const char* a, const char* b, int32_t n) noexcept;
// The same with a-z folded to A-Z.
int32_t CompareCStringsNoCase(const char* a, const char* b) noexcept;
// The null rules above; the difference of the first differing units as unsigned 16-bit values.
int32_t CompareWideCStrings(const char16_t* a, const char16_t* b) noexcept;
// The same with a-z and U+0430-U+044F folded down by 0x20.
int32_t CompareWideCStringsNoCase(const char16_t* a, const char16_t* b) noexcept;
// The one-at-a-time hash over the characters, first to last, each sign-extended to 32 bits and
// added as an unsigned 32-bit value (the narrow string objects' hash); 0 for null.
uint64_t HashCString(const char* pszText) noexcept;
// The same over UTF-16 units taken as unsigned values (the wide string objects' hash).
uint64_t HashWideCString(const char16_t* pszText) noexcept;
/// @}

/// @name Addresses and rectangles
/// @{
// "a.b.c.d" (each part parsed with radix detection, 0 to 255; a leading 0 means octal) with the
// first part in the lowest byte; "localhost" gives 127.0.0.1. 0 for null or any failure.
uint32_t ParseIPv4Address(const char16_t* pszText) noexcept;
// True when the text is not empty and begins with "127.0.", "192.168.", "172.16." or "10.".
bool IsPrivateAddressText(IWideString* pText) noexcept;
// "left,top,width,height" (each with radix detection); with bSizesToEdges the last two become
// left + width and top + height. The values go to pRect when it is not null. Returns the status of
// the last parse (parsing stops at the first failure); a text with other than 4 parts gives status
// 0 and four zeros.
[[nodiscard]] int32_t ParseRect(const char16_t* pszText, int32_t* pRect, bool bSizesToEdges) noexcept;
/// @}

// IOrlimStringConverter.h: the shared code-page converter (121) between narrow byte text and UTF-16.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class INarrowString;

// One shared instance, created by id 121 with kind 0 (the kernel keeps it cached). It keeps no
// state beyond its string constructor, so any number of threads may call it at once.
//
// Code pages are Windows code page numbers: 0 the system ANSI page (UTF-8 here), 65001 UTF-8,
// 65000 UTF-7, 1200 and 1201 UTF-16 little- and big-endian, 1251, 1252, 866, 20866, 28592, 28598
// and other single-byte pages. Invalid input decodes to U+FFFD; characters a page cannot hold
// encode as '?'.
//
// String results go into ppOut with one reference owned by the caller (any old value of *ppOut is
// overwritten, not released). Text arguments are (pointer, length) pairs; a negative length means
// up to the first NUL. String objects and pointers passed in are borrowed for the call. No slot
// returns a result code: a null input gives a null result, and text the platform cannot convert
// (an unknown code page) gives a string of length 0.
class IOrlimStringConverter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimStringConverter;

    // Slot 2: the narrow string object decoded from nCodePage; null for a null object.
    virtual void ToWide(IWideString** ppOut, int32_t nCodePage, INarrowString* pString) = 0;
    // Slot 3: nLength bytes decoded from nCodePage; null for a null pointer; the cached empty
    // wide string for length 0.
    virtual void ToWideChars(IWideString** ppOut, int32_t nCodePage, const char* pBytes, int32_t nLength) = 0;
    // Slot 4: the wide string object encoded in nCodePage; null for a null object.
    virtual void ToNarrow(INarrowString** ppOut, int32_t nCodePage, IWideString* pString) = 0;
    // Slot 5: nLength UTF-16 units encoded in nCodePage; null for a null pointer; a new empty
    // narrow string for length 0.
    virtual void ToNarrowChars(INarrowString** ppOut, int32_t nCodePage, const char16_t* pText,
                               int32_t nLength) = 0;
    // Slot 6: 1 when nByte cannot begin a character of nCodePage (a UTF-8 continuation byte
    // 0x80-0xBF; in other pages any byte that is not a double-byte lead byte), 0 when it can.
    virtual int32_t IsNonLeadByte(int32_t nCodePage, uint8_t nByte) = 0;
    // Slot 7: a copy of the narrow string object with 'A'-'Z' lowered; null for a null object.
    virtual void ToLower(INarrowString** ppOut, INarrowString* pString) = 0;
    // Slot 8: a copy of the narrow string object with 'a'-'z' raised; null for a null object.
    virtual void ToUpper(INarrowString** ppOut, INarrowString* pString) = 0;
    // Slot 9: a lower-case copy of the wide string object (letters beyond ASCII too); null for null.
    virtual void ToLowerW(IWideString** ppOut, IWideString* pString) = 0;
    // Slot 10: an upper-case copy of the wide string object (letters beyond ASCII too); null for null.
    virtual void ToUpperW(IWideString** ppOut, IWideString* pString) = 0;
    // Slot 11: nLength bytes with 'A'-'Z' lowered, other bytes unchanged; null for a null pointer.
    virtual void ToLowerChars(INarrowString** ppOut, const char* pBytes, int32_t nLength) = 0;
    // Slot 12: nLength bytes with 'a'-'z' raised, other bytes unchanged; null for a null pointer.
    virtual void ToUpperChars(INarrowString** ppOut, const char* pBytes, int32_t nLength) = 0;
    // Slot 13: nLength UTF-16 units lowered; null for a null pointer.
    virtual void ToLowerWChars(IWideString** ppOut, const char16_t* pText, int32_t nLength) = 0;
    // Slot 14: nLength UTF-16 units raised; null for a null pointer.
    virtual void ToUpperWChars(IWideString** ppOut, const char16_t* pText, int32_t nLength) = 0;

protected:
    IOrlimStringConverter() = default;
    ~IOrlimStringConverter() = default;
};

// IOrlimStringConstructor.h: the string constructor (120), the one service that makes string objects.
#pragma once
#include <cstdarg>
#include "core/IStatusComment.h"
#include "core/IWideString.h"

class IOrlimSmartArray;
class IOrlimSmartSimpleBank;

// A run of narrow bytes given as one record (slot 2).
struct SNarrowSpan {
    const char* pData;
    int32_t nSize;  // bytes
};

// A run of UTF-16 units given as one record (slot 4).
struct SWideSpan {
    const void* pData;
    int32_t nSize;  // bytes, not units; negative: up to the first NUL unit
};

// One row of a replacement table (slot 53); the table ends with a row whose pattern is null.
struct SStringReplaceRow {
    const char16_t* pszPattern;      // NUL-terminated
    const char16_t* pszReplacement;  // NUL-terminated
};

// One shared instance serves the whole program (share mode 2); every slot is reentrant and takes
// no lock. Conventions of every slot:
// - A text is a pair (pointer, int32 length); a negative length means up to the first NUL, and a
//   null pointer then has length 0. Positions, counts and results are in characters (bytes for
//   narrow, UTF-16 units for wide).
// - A slot that makes a string writes one counted reference (owned by the caller) into *ppOut and
//   returns ppOut. A null input object gives null, a degenerate request gives the cached empty
//   string of the matching width, finders give -1. No slot returns a result code.
// - Narrow characters compare as signed bytes, wide ones as unsigned 16-bit units.
class IOrlimStringConstructor : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimStringConstructor;

    // Slot 2: a narrow copy of span.nSize bytes (a negative size: up to the NUL).
    virtual INarrowString** CreateNarrowFromSpan(INarrowString** ppOut, const SNarrowSpan& span) = 0;
    // Slot 3: a narrow copy of the text; a new object also for length 0.
    virtual INarrowString** CreateNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) = 0;
    // Slot 4: a wide copy of span.nSize / 2 units (a negative size: up to the NUL).
    virtual IWideString** CreateWideFromSpan(IWideString** ppOut, const SWideSpan& span) = 0;
    // Slot 5: a wide copy of the text; a new object also for length 0.
    virtual IWideString** CreateWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) = 0;
    // Slot 6: slot 5 with length -1.
    virtual IWideString** CreateWideZ(IWideString** ppOut, const char16_t* pszText) = 0;
    // Slot 7: the text up to its first NUL among the first nMax units, else nMax units.
    virtual IWideString** CreateWideMax(IWideString** ppOut, const char16_t* pText, int32_t nMax) = 0;
    // Slot 8: the cached empty narrow string.
    virtual INarrowString** EmptyNarrow(INarrowString** ppOut) = 0;
    // Slot 9: the cached empty wide string.
    virtual IWideString** EmptyWide(IWideString** ppOut) = 0;
    // Slot 10: nCount copies of ch (a negative count gives the empty string).
    virtual INarrowString** FillNarrow(INarrowString** ppOut, char ch, int32_t nCount) = 0;
    // Slot 11: nCount copies of ch (a negative count gives the empty string).
    virtual IWideString** FillWide(IWideString** ppOut, char16_t ch, int32_t nCount) = 0;
    // Slot 12: the narrow format run through the formatter in wide (code page 0 both ways).
    virtual INarrowString** FormatArgsNarrow(INarrowString** ppOut, const char* pszFormat, va_list args) = 0;
    // Slot 13: the wide format run through the string builder's formatter.
    virtual IWideString** FormatArgs(IWideString** ppOut, const char16_t* pszFormat, va_list args) = 0;
    // Slot 14: slot 12 with variable arguments.
    virtual INarrowString** FormatNarrow(INarrowString** ppOut, const char* pszFormat, ...) = 0;
    // Slot 15: slot 13 with variable arguments.
    virtual IWideString** Format(IWideString** ppOut, const char16_t* pszFormat, ...) = 0;
    // Slot 16: a followed by b; the empty string when the total is below 1.
    virtual INarrowString** ConcatNarrow(INarrowString** ppOut, const char* pA, int32_t nA, const char* pB,
                                         int32_t nB) = 0;
    // Slot 17: a followed by b; the empty string when the total is below 1.
    virtual IWideString** ConcatWide(IWideString** ppOut, const char16_t* pA, int32_t nA, const char16_t* pB,
                                     int32_t nB) = 0;
    // Slot 18: nCount characters from nStart (start clamped to the text, a negative count to the end).
    virtual INarrowString** SubstringNarrow(INarrowString** ppOut, const char* pText, int32_t nLength,
                                            int32_t nStart, int32_t nCount) = 0;
    // Slot 19: the wide twin of slot 18.
    virtual IWideString** SubstringWide(IWideString** ppOut, const char16_t* pText, int32_t nLength,
                                        int32_t nStart, int32_t nCount) = 0;
    // Slot 20: the insert placed before position nPos; the empty string when nPos is outside
    // [0, length] or the text is null.
    virtual INarrowString** InsertNarrow(INarrowString** ppOut, const char* pText, int32_t nLength, int32_t nPos,
                                         const char* pInsert, int32_t nInsert) = 0;
    // Slot 21: the wide twin of slot 20.
    virtual IWideString** InsertWide(IWideString** ppOut, const char16_t* pText, int32_t nLength, int32_t nPos,
                                     const char16_t* pInsert, int32_t nInsert) = 0;
    // Slot 22: the text without nCount characters from nPos (-1: to the end). Removing nothing
    // (a count of 0, or nPos at the end) gives a copy of the text; a position outside [0, length],
    // a count below -1, or removing everything gives the empty string.
    virtual INarrowString** RemoveNarrow(INarrowString** ppOut, const char* pText, int32_t nLength, int32_t nPos,
                                         int32_t nCount) = 0;
    // Slot 23: the wide twin of slot 22.
    virtual IWideString** RemoveWide(IWideString** ppOut, const char16_t* pText, int32_t nLength, int32_t nPos,
                                     int32_t nCount) = 0;
    // Slot 24: at the first difference (a's character) - (b's character), else length a - length b.
    virtual int32_t CompareNarrow(const char* pA, int32_t nA, const char* pB, int32_t nB) = 0;
    // Slot 25: the wide twin of slot 24.
    virtual int32_t CompareWide(const char16_t* pA, int32_t nA, const char16_t* pB, int32_t nB) = 0;
    // Slot 26: the first index >= nStart holding ch, else -1.
    [[nodiscard]] virtual int32_t FindCharNarrow(const char* pText, int32_t nLength, char ch, int32_t nStart) = 0;
    // Slot 27: the wide twin of slot 26.
    virtual int32_t FindCharWide(const char16_t* pText, int32_t nLength, char16_t ch, int32_t nStart) = 0;
    // Slot 28: the last index <= nStart holding ch (nStart -1: from the last character), else -1.
    [[nodiscard]] virtual int32_t FindLastCharNarrow(const char* pText, int32_t nLength, char ch, int32_t nStart) = 0;
    // Slot 29: the wide twin of slot 28.
    virtual int32_t FindLastCharWide(const char16_t* pText, int32_t nLength, char16_t ch, int32_t nStart) = 0;
    // Slot 30: the first index >= nStart whose character is in the set, else -1.
    [[nodiscard]] virtual int32_t FindAnyOfNarrow(const char* pText, int32_t nLength, const char* pSet, int32_t nStart,
                                    int32_t nSetLength) = 0;
    // Slot 31: the wide twin of slot 30.
    virtual int32_t FindAnyOfWide(const char16_t* pText, int32_t nLength, const char16_t* pSet, int32_t nStart,
                                  int32_t nSetLength) = 0;
    // Slot 32: the last index <= nStart (-1: from the end) whose character is in the set, else -1.
    [[nodiscard]] virtual int32_t FindLastAnyOfNarrow(const char* pText, int32_t nLength, const char* pSet, int32_t nStart,
                                        int32_t nSetLength) = 0;
    // Slot 33: the wide twin of slot 32.
    virtual int32_t FindLastAnyOfWide(const char16_t* pText, int32_t nLength, const char16_t* pSet,
                                      int32_t nStart, int32_t nSetLength) = 0;
    // Slot 34: the first index >= nStart where the pattern occurs, else -1 (also for an empty pattern).
    [[nodiscard]] virtual int32_t FindNarrow(const char* pText, int32_t nLength, const char* pPattern, int32_t nStart,
                               int32_t nPatternLength) = 0;
    // Slot 35: the wide twin of slot 34.
    virtual int32_t FindWide(const char16_t* pText, int32_t nLength, const char16_t* pPattern, int32_t nStart,
                             int32_t nPatternLength) = 0;
    // Slot 36: the text without leading spaces and tabs (a new object even when none were there).
    virtual INarrowString** TrimLeftNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) = 0;
    // Slot 37: the wide twin of slot 36.
    virtual IWideString** TrimLeftWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) = 0;
    // Slot 38: a new array of the pieces between separator units (n separators, n + 1 pieces);
    // null for a null text.
    virtual IOrlimSmartArray** SplitWide(IOrlimSmartArray** ppOut, const char16_t* pText, int32_t nLength,
                                         char16_t chSeparator) = 0;
    // Slot 39: the wide strings of the array joined by the separator unit; null for a null array.
    virtual IWideString** JoinWide(IWideString** ppOut, IOrlimSmartArray* pArray, char16_t chSeparator) = 0;
    // Slot 40: the text without trailing spaces and tabs.
    virtual INarrowString** TrimRightNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) = 0;
    // Slot 41: the wide twin of slot 40.
    virtual IWideString** TrimRightWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) = 0;
    // Slot 42: the text without spaces and tabs at either end.
    virtual INarrowString** TrimNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) = 0;
    // Slot 43: the wide twin of slot 42.
    virtual IWideString** TrimWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) = 0;
    // Slot 44: the first (or, with bAll, every non-overlapping) occurrence of the pattern replaced.
    virtual INarrowString** ReplaceNarrow(INarrowString** ppOut, const char* pText, int32_t nLength,
                                          const char* pPattern, int32_t nPatternLength, const char* pReplacement,
                                          int32_t nReplacementLength, bool bAll) = 0;
    // Slot 45: the wide twin of slot 44.
    virtual IWideString** ReplaceWide(IWideString** ppOut, const char16_t* pText, int32_t nLength,
                                      const char16_t* pPattern, int32_t nPatternLength,
                                      const char16_t* pReplacement, int32_t nReplacementLength, bool bAll) = 0;
    // Slot 46: 2 x nCount spaces.
    virtual IWideString** Indent(IWideString** ppOut, int32_t nCount) = 0;
    // Slot 47: the object's registered class name (or "unknown"), with " [status comment]" when
    // bWithComment and the object has one; null for a null object.
    virtual IWideString** DescribeObject(IWideString** ppOut, IObject* pObject, bool bWithComment) = 0;
    // Slot 48: CRLF-terminated lines saying where the object stands in its stream, each indented
    // by Indent(nIndent). Takes over the reference passed in pObject and releases it.
    virtual IWideString** FormatPosition(IWideString** ppOut, IObject* pObject, int32_t nIndent) = 0;
    // Slot 49: 0 when the pattern stands at nPos (INT32_MIN: at the end), -1 for a null pattern or
    // a negative position, 1 when the pattern runs past the end, else the first difference.
    [[nodiscard]] virtual int32_t CompareAtNarrow(const char* pText, int32_t nLength, const char* pPattern,
                                    int32_t nPatternLength, int32_t nPos) = 0;
    // Slot 50: the wide twin of slot 49.
    virtual int32_t CompareAtWide(const char16_t* pText, int32_t nLength, const char16_t* pPattern,
                                  int32_t nPatternLength, int32_t nPos) = 0;
    // Slot 51: true when the text begins with "msisdn-".
    virtual bool IsMsisdn(IWideString* pText) = 0;
    // Slot 52: true when the text has the shape of an e-mail address.
    virtual bool IsEmailAddress(IWideString* pText) = 0;
    // Slot 53: the text with every match of a table row's pattern replaced by the row's replacement;
    // the input object itself (one more reference) when no row matches; null for a null text.
    virtual IWideString** ReplaceByTable(IWideString** ppOut, IWideString* pText,
                                         const SStringReplaceRow* pTable) = 0;
    // Slot 54: the object's IStatusComment text, or null.
    virtual IWideString** GetStatusComment(IWideString** ppOut, IObject* pObject) = 0;
    // Slot 55: the text with every "\uXXXX" decoded to its UTF-16 unit. Takes over the reference
    // passed in pText and releases it.
    virtual IWideString** DecodeUnicodeEscapes(IWideString** ppOut, IWideString* pText) = 0;
    // Slot 56: a new array of the lines of the text (split at LF, one CR before it dropped); null
    // for a null text.
    virtual IOrlimSmartArray** SplitLines(IOrlimSmartArray** ppOut, IWideString* pText) = 0;
    // Slot 57: a new simple bank of the "key<chKey>value<chPair>..." pairs of the text, keys and
    // values trimmed of the units in pszTrimSet; null for a null text or a zero separator.
    virtual IOrlimSmartSimpleBank** SplitToBank(IOrlimSmartSimpleBank** ppOut, IWideString* pText,
                                                char16_t chPairSeparator, char16_t chKeySeparator,
                                                const char16_t* pszTrimSet) = 0;
    // Slot 58: the text without the units of pszTrimSet at either end; the object itself (one more
    // reference) when the set is null; null for a null text.
    virtual IWideString** TrimChars(IWideString** ppOut, IWideString* pText, const char16_t* pszTrimSet) = 0;

protected:
    IOrlimStringConstructor() = default;
    ~IOrlimStringConstructor() = default;
};

// StringRef.h: the everyday string variables (CWideStringRef, CNarrowStringRef) and the string facades.
#pragma once
#include <cstdarg>
#include "core/IOrlimStringConstructor.h"
#include "core/IWideString.h"
#include "kernel/IObject.h"

class CNarrowStringRef;

// One counted reference to an immutable wide string object, or null. Null stands for "no string
// at all"; the concatenations treat it as the empty text. Copying adds a reference (the new one is
// added before the old one is released, so assigning a string to itself is safe); destruction
// releases. A variable is not itself thread-safe; the string it holds may be shared freely.
//
// It is a TRef<IWideString>, so it goes wherever a TRef<IWideString>& out slot is asked for.
class CWideStringRef : public TRef<IWideString> {
public:
    CWideStringRef() noexcept = default;
    CWideStringRef(std::nullptr_t) noexcept {}
    // Shares p (adds a reference).
    explicit CWideStringRef(IWideString* p) noexcept : TRef<IWideString>(p) {}
    CWideStringRef(const CWideStringRef& other) noexcept : TRef<IWideString>(other) {}
    CWideStringRef(CWideStringRef&& other) noexcept : TRef<IWideString>(std::move(other)) {}
    CWideStringRef(TRef<IWideString>&& other) noexcept : TRef<IWideString>(std::move(other)) {}
    // A new string of the NUL-terminated text (AssignCStr).
    explicit CWideStringRef(const char16_t* pszText) noexcept { AssignCStr(pszText); }
    CWideStringRef& operator=(const CWideStringRef& other) noexcept {
        AssignRef(other);
        return *this;
    }
    CWideStringRef& operator=(CWideStringRef&& other) noexcept {
        TRef<IWideString>::operator=(std::move(other));
        return *this;
    }
    CWideStringRef& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    // Takes over a reference already counted for us.
    static CWideStringRef Adopt(IWideString* p) noexcept { return CWideStringRef(TRef<IWideString>::Adopt(p)); }

    /// @name Reading (a null reference reads as the empty text)
    /// @{
    const char16_t* Chars() const noexcept { return Get() ? Get()->m_pChars : u""; }
    int32_t Length() const noexcept { return Get() ? Get()->m_nLength : 0; }
    bool IsEmpty() const noexcept { return Length() == 0; }
    /// @}

    /// @name Assignment
    /// @{
    // Copies other's reference: adds the new one before releasing the old.
    void CopyConstruct(const CWideStringRef& other) noexcept { TRef<IWideString>::Assign(other.Get()); }
    void AssignRef(const CWideStringRef& other) noexcept { TRef<IWideString>::Assign(other.Get()); }
    // A null text leaves the reference null; otherwise a new string of (pText, nLength; negative:
    // up to the NUL). The new string is made before the old one is released, so pText may point
    // into the string held now.
    void Assign(const char16_t* pText, int32_t nLength) noexcept;
    // A new string of the NUL-terminated text; a null text gives an empty string, not null.
    void AssignCStr(const char16_t* pszText) noexcept;
    // The same as AssignCStr.
    void AssignText(const char16_t* pszText) noexcept { AssignCStr(pszText); }
    // The decimal text of the number.
    void AssignInt(int32_t n) noexcept;
    void AssignUInt(uint32_t n) noexcept;
    void AssignInt64(int64_t n) noexcept;
    void AssignUInt64(uint64_t n) noexcept;
    // A one-unit string.
    void AssignChar(char16_t ch) noexcept;
    /// @}

    /// @name Comparison and conversion
    /// @{
    // Both null: 0; this null and pOther not: 1; this set and pOther null: -1; otherwise
    // CompareWideStrings of the two texts.
    [[nodiscard]] int32_t Compare(IWideString* pOther) const noexcept;
    // Null stays null; otherwise the held text encoded in nCodePage.
    void ToNarrow(CNarrowStringRef& rOut, int32_t nCodePage) const noexcept;
    /// @}

    /// @name Concatenation: rOut = the held text followed by the other text
    /// A null other object, reference or text gives this same string with one more reference.
    /// @{
    void ConcatChar(CWideStringRef& rOut, char16_t ch) const noexcept;
    void ConcatObject(CWideStringRef& rOut, IWideString* pOther) const noexcept;
    void Concat(CWideStringRef& rOut, const CWideStringRef& other) const noexcept;
    void ConcatCStr(CWideStringRef& rOut, const char16_t* pszText) const noexcept;
    void ConcatInt(CWideStringRef& rOut, int32_t n) const noexcept;
    void ConcatUInt(CWideStringRef& rOut, uint32_t n) const noexcept;
    void ConcatInt64(CWideStringRef& rOut, int64_t n) const noexcept;
    void ConcatUInt64(CWideStringRef& rOut, uint64_t n) const noexcept;
    /// @}
};

// The same for narrow string objects; a null reference counts as the empty narrow string.
class CNarrowStringRef : public TRef<INarrowString> {
public:
    CNarrowStringRef() noexcept = default;
    CNarrowStringRef(std::nullptr_t) noexcept {}
    explicit CNarrowStringRef(INarrowString* p) noexcept : TRef<INarrowString>(p) {}
    CNarrowStringRef(const CNarrowStringRef& other) noexcept : TRef<INarrowString>(other) {}
    CNarrowStringRef(CNarrowStringRef&& other) noexcept : TRef<INarrowString>(std::move(other)) {}
    CNarrowStringRef(TRef<INarrowString>&& other) noexcept : TRef<INarrowString>(std::move(other)) {}
    // A new string of the NUL-terminated text; a null text leaves it null (Assign).
    explicit CNarrowStringRef(const char* pszText) noexcept { Assign(pszText); }
    CNarrowStringRef& operator=(const CNarrowStringRef& other) noexcept {
        AssignRef(other);
        return *this;
    }
    CNarrowStringRef& operator=(CNarrowStringRef&& other) noexcept {
        TRef<INarrowString>::operator=(std::move(other));
        return *this;
    }
    CNarrowStringRef& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    static CNarrowStringRef Adopt(INarrowString* p) noexcept {
        return CNarrowStringRef(TRef<INarrowString>::Adopt(p));
    }

    const char* Chars() const noexcept { return Get() ? Get()->m_pChars : ""; }
    int32_t Length() const noexcept { return Get() ? Get()->m_nLength : 0; }
    bool IsEmpty() const noexcept { return Length() == 0; }

    void CopyConstruct(const CNarrowStringRef& other) noexcept { TRef<INarrowString>::Assign(other.Get()); }
    void AssignRef(const CNarrowStringRef& other) noexcept { TRef<INarrowString>::Assign(other.Get()); }
    // A new string of the NUL-terminated text; a null text leaves the reference null. The new
    // string is made before the old one is released.
    void Assign(const char* pszText) noexcept;
    // A new string of the NUL-terminated text (null gives null, as Assign).
    void AssignText(const char* pszText) noexcept { Assign(pszText); }
    // The decimal text of the number, in UTF-8.
    void AssignInt(int32_t n) noexcept;
    void AssignUInt(uint32_t n) noexcept;
    void AssignInt64(int64_t n) noexcept;
    void AssignUInt64(uint64_t n) noexcept;
    void AssignChar(char ch) noexcept;

    // Both null: 0; this null and pOther not: 1; this set and pOther null: -1; otherwise
    // CompareNarrowStrings of the two texts.
    [[nodiscard]] int32_t Compare(INarrowString* pOther) const noexcept;

    void ConcatChar(CNarrowStringRef& rOut, char ch) const noexcept;
    void ConcatObject(CNarrowStringRef& rOut, INarrowString* pOther) const noexcept;
    void Concat(CNarrowStringRef& rOut, const CNarrowStringRef& other) const noexcept;
    void ConcatCStr(CNarrowStringRef& rOut, const char* pszText) const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Facades: each takes the shared service by id (120 the string constructor, 121 the converter,
// 123 the number-text service), calls one slot with the arguments unchanged and releases the
// service. String results replace the value of rOut (the old value is released); without the
// service rOut becomes null and the finders and CompareAt give -1. The rules for negative lengths,
// empty results and bounds are those of the service slot (IOrlimStringConstructor.h).
// ---------------------------------------------------------------------------------------------

/// @name Narrow strings (string constructor)
/// @{
void MakeEmptyNarrowString(TRef<INarrowString>& rOut) noexcept;
void MakeNarrowStringFromChars(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept;
void MakeNarrowString(TRef<INarrowString>& rOut, const char* pszText) noexcept;
void MakeFilledNarrowString(TRef<INarrowString>& rOut, char ch, int32_t nCount) noexcept;
void FormatNarrowStringV(TRef<INarrowString>& rOut, const char* pszFormat, va_list args) noexcept;
void FormatNarrowString(TRef<INarrowString>& rOut, const char* pszFormat, ...) noexcept;
void ConcatNarrowChars(TRef<INarrowString>& rOut, const char* pA, int32_t nA, const char* pB, int32_t nB) noexcept;
void GetNarrowSubstring(TRef<INarrowString>& rOut, const char* pText, int32_t nLength, int32_t nStart,
                        int32_t nCount) noexcept;
void InsertIntoNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength, int32_t nPos,
                            const char* pInsert, int32_t nInsert) noexcept;
void RemoveFromNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength, int32_t nPos,
                            int32_t nCount) noexcept;
int32_t FindCharInNarrowString(const char* pText, int32_t nLength, char ch, int32_t nStart) noexcept;
int32_t FindLastCharInNarrowString(const char* pText, int32_t nLength, char ch, int32_t nStart) noexcept;
int32_t FindAnyOfInNarrowString(const char* pText, int32_t nLength, const char* pSet, int32_t nStart,
                                int32_t nSetLength) noexcept;
int32_t FindLastAnyOfInNarrowString(const char* pText, int32_t nLength, const char* pSet, int32_t nStart,
                                    int32_t nSetLength) noexcept;
int32_t FindInNarrowString(const char* pText, int32_t nLength, const char* pPattern, int32_t nStart,
                           int32_t nPatternLength) noexcept;
void TrimNarrowStringLeft(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept;
void TrimNarrowStringRight(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept;
void TrimNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept;
void ReplaceInNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength, const char* pPattern,
                           int32_t nPatternLength, const char* pReplacement, int32_t nReplacementLength,
                           bool bAll) noexcept;
int32_t CompareNarrowStringAt(const char* pText, int32_t nLength, const char* pPattern, int32_t nPatternLength,
                              int32_t nPos) noexcept;
/// @}

/// @name Wide strings (string constructor)
/// @{
void MakeEmptyWideString(TRef<IWideString>& rOut) noexcept;
void MakeWideStringFromChars(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept;
void MakeWideString(TRef<IWideString>& rOut, const char16_t* pszText) noexcept;
void MakeFilledWideString(TRef<IWideString>& rOut, char16_t ch, int32_t nCount) noexcept;
void FormatWideStringV(TRef<IWideString>& rOut, const char16_t* pszFormat, va_list args) noexcept;
void FormatWideString(TRef<IWideString>& rOut, const char16_t* pszFormat, ...) noexcept;
void ConcatWideChars(TRef<IWideString>& rOut, const char16_t* pA, int32_t nA, const char16_t* pB,
                     int32_t nB) noexcept;
void GetWideSubstring(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength, int32_t nStart,
                      int32_t nCount) noexcept;
void InsertIntoWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength, int32_t nPos,
                          const char16_t* pInsert, int32_t nInsert) noexcept;
void RemoveFromWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength, int32_t nPos,
                          int32_t nCount) noexcept;
int32_t FindCharInWideString(const char16_t* pText, int32_t nLength, char16_t ch, int32_t nStart) noexcept;
int32_t FindLastCharInWideString(const char16_t* pText, int32_t nLength, char16_t ch, int32_t nStart) noexcept;
int32_t FindAnyOfInWideString(const char16_t* pText, int32_t nLength, const char16_t* pSet, int32_t nStart,
                              int32_t nSetLength) noexcept;
int32_t FindLastAnyOfInWideString(const char16_t* pText, int32_t nLength, const char16_t* pSet, int32_t nStart,
                                  int32_t nSetLength) noexcept;
int32_t FindInWideString(const char16_t* pText, int32_t nLength, const char16_t* pPattern, int32_t nStart,
                         int32_t nPatternLength) noexcept;
int32_t CompareWideStringAt(const char16_t* pText, int32_t nLength, const char16_t* pPattern,
                            int32_t nPatternLength, int32_t nPos) noexcept;
// A new array of the pieces between separator units.
void SplitWideString(TRef<IOrlimSmartArray>& rOut, const char16_t* pText, int32_t nLength,
                     char16_t chSeparator) noexcept;
// The wide strings of the array joined by the separator unit.
void JoinWideStrings(TRef<IWideString>& rOut, IOrlimSmartArray* pArray, char16_t chSeparator) noexcept;
void ReplaceWideByTable(TRef<IWideString>& rOut, IWideString* pText, const SStringReplaceRow* pTable) noexcept;
void TrimWideStringLeft(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept;
void TrimWideStringRight(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept;
void TrimWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept;
void ReplaceInWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength,
                         const char16_t* pPattern, int32_t nPatternLength, const char16_t* pReplacement,
                         int32_t nReplacementLength, bool bAll) noexcept;
/// @}

/// @name Comparisons without a service
/// Negative lengths are taken up to the NUL; at the first difference (a's unit) - (b's unit),
/// else length a - length b. Narrow bytes compare as signed 8-bit values, wide units as unsigned.
/// @{
int32_t CompareWideStrings(const char16_t* pA, int32_t nA, const char16_t* pB, int32_t nB) noexcept;
int32_t CompareNarrowStrings(const char* pA, int32_t nA, const char* pB, int32_t nB) noexcept;
/// @}

/// @name Code pages and case (string converter)
/// @{
void WideToNarrowString(TRef<INarrowString>& rOut, const char16_t* pText, int32_t nCodePage,
                        int32_t nLength) noexcept;
void NarrowToWideString(TRef<IWideString>& rOut, const char* pBytes, int32_t nCodePage, int32_t nLength) noexcept;
void ToLowerNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept;
void ToUpperNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept;
void ToLowerWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept;
void ToUpperWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept;
/// @}

/// @name Numbers (number-text service)
/// @{
void IntToWideString(TRef<IWideString>& rOut, int32_t n) noexcept;
void UIntToWideString(TRef<IWideString>& rOut, uint32_t n) noexcept;
void Int64ToWideString(TRef<IWideString>& rOut, int64_t n) noexcept;
void UInt64ToWideString(TRef<IWideString>& rOut, uint64_t n) noexcept;
void UIntToWideStringRadix(TRef<IWideString>& rOut, uint32_t n, int32_t nRadix) noexcept;
void UInt64ToWideStringRadix(TRef<IWideString>& rOut, uint64_t n, int32_t nRadix) noexcept;
// The duration text of nValue (100-ns units).
void DurationToWideString(TRef<IWideString>& rOut, int64_t nValue) noexcept;
// The NUL-terminated text parsed by the service's parser (a temporary wide string of the text is
// made for it). The slot's status (0 parsed, negative not a number) goes to *pnStatus and the
// unparsed rest to *pRest when they are given.
int32_t ParseInt(const char16_t* pszText, int32_t* pnStatus, TRef<IWideString>* pRest = nullptr) noexcept;
uint32_t ParseUInt(const char16_t* pszText, int32_t* pnStatus, TRef<IWideString>* pRest = nullptr) noexcept;
int64_t ParseInt64(const char16_t* pszText, int32_t* pnStatus, TRef<IWideString>* pRest = nullptr) noexcept;
uint64_t ParseUInt64(const char16_t* pszText, int32_t* pnStatus, TRef<IWideString>* pRest = nullptr) noexcept;
// nRadix 0 detects the radix ("0x" hexadecimal, a leading "0" octal, else decimal).
uint64_t ParseIntegerRadix(const char16_t* pszText, int32_t nRadix, int32_t* pnStatus) noexcept;
/// @}

// ---------------------------------------------------------------------------------------------
// Wrappers, narrow and wide twins. Those taking a "this" reference require it to be non-null.
// ---------------------------------------------------------------------------------------------

void NarrowFromWideChars(TRef<INarrowString>& rOut, int32_t nCodePage, const char16_t* pszText) noexcept;
void WideFromNarrowChars(TRef<IWideString>& rOut, int32_t nCodePage, const char* pszText) noexcept;
void NarrowFromWide(TRef<INarrowString>& rOut, int32_t nCodePage, IWideString* pText) noexcept;
void WideFromNarrow(TRef<IWideString>& rOut, int32_t nCodePage, INarrowString* pText) noexcept;
void NarrowFromWideRef(TRef<INarrowString>& rOut, int32_t nCodePage, const CWideStringRef& text) noexcept;
void WideFromNarrowRef(TRef<IWideString>& rOut, int32_t nCodePage, const CNarrowStringRef& text) noexcept;

// Decimal text in UTF-8.
void IntToNarrowString(TRef<INarrowString>& rOut, int32_t n) noexcept;
void UIntToNarrowString(TRef<INarrowString>& rOut, uint32_t n) noexcept;
void Int64ToNarrowString(TRef<INarrowString>& rOut, int64_t n) noexcept;
void UInt64ToNarrowString(TRef<INarrowString>& rOut, uint64_t n) noexcept;

void CharToNarrowString(TRef<INarrowString>& rOut, char ch) noexcept;
void CharToWideString(TRef<IWideString>& rOut, char16_t ch) noexcept;

// The reference's text parsed by the number-text service (status not reported; the narrow ones
// decode the text as UTF-8 first); 0 for a null reference. The radix is detected as ParseInt does:
// "0x" hexadecimal, a leading "0" octal ("010" gives 8), else decimal.
int32_t ParseNarrowInt(const CNarrowStringRef& text) noexcept;
uint32_t ParseNarrowUInt(const CNarrowStringRef& text) noexcept;
int64_t ParseNarrowInt64(const CNarrowStringRef& text) noexcept;
uint64_t ParseNarrowUInt64(const CNarrowStringRef& text) noexcept;
int32_t ParseWideInt(const CWideStringRef& text) noexcept;
uint32_t ParseWideUInt(const CWideStringRef& text) noexcept;
int64_t ParseWideInt64(const CWideStringRef& text) noexcept;
uint64_t ParseWideUInt64(const CWideStringRef& text) noexcept;

// The first character, unsigned (0 for an empty string).
uint8_t FirstNarrowChar(const CNarrowStringRef& text) noexcept;
char16_t FirstWideChar(const CWideStringRef& text) noexcept;

// rOut = the held text followed by the decimal number or the character.
void ConcatNarrowStringInt(CNarrowStringRef& rOut, const CNarrowStringRef& text, int32_t n) noexcept;
void ConcatNarrowStringUInt(CNarrowStringRef& rOut, const CNarrowStringRef& text, uint32_t n) noexcept;
void ConcatNarrowStringInt64(CNarrowStringRef& rOut, const CNarrowStringRef& text, int64_t n) noexcept;
void ConcatNarrowStringUInt64(CNarrowStringRef& rOut, const CNarrowStringRef& text, uint64_t n) noexcept;
void ConcatNarrowStringChar(CNarrowStringRef& rOut, const CNarrowStringRef& text, char ch) noexcept;
void ConcatWideStringInt(CWideStringRef& rOut, const CWideStringRef& text, int32_t n) noexcept;
void ConcatWideStringUInt(CWideStringRef& rOut, const CWideStringRef& text, uint32_t n) noexcept;
void ConcatWideStringInt64(CWideStringRef& rOut, const CWideStringRef& text, int64_t n) noexcept;
void ConcatWideStringUInt64(CWideStringRef& rOut, const CWideStringRef& text, uint64_t n) noexcept;
void ConcatWideStringChar(CWideStringRef& rOut, const CWideStringRef& text, char16_t ch) noexcept;
// rOut = the held text followed by the string object (wide: a null object gives text itself with
// one more reference).
void ConcatNarrowStrings(CNarrowStringRef& rOut, const CNarrowStringRef& text, INarrowString* pOther) noexcept;
void ConcatWideStrings(CWideStringRef& rOut, const CWideStringRef& text, IWideString* pOther) noexcept;
// rOut = the held text followed by the NUL-terminated text (wide: a null text gives text itself
// with one more reference).
void ConcatNarrowStringChars(CNarrowStringRef& rOut, const CNarrowStringRef& text, const char* pszOther) noexcept;
void ConcatWideStringChars(CWideStringRef& rOut, const CWideStringRef& text, const char16_t* pszOther) noexcept;

// Comparisons of the held text against a string object or a NUL-terminated text (a null object
// or text reads as the empty text): equal (0), less (negative), less or equal (below 1).
bool NarrowStringEquals(const CNarrowStringRef& text, INarrowString* pOther) noexcept;
bool NarrowStringEqualsChars(const CNarrowStringRef& text, const char* pszOther) noexcept;
bool NarrowStringLess(const CNarrowStringRef& text, INarrowString* pOther) noexcept;
bool NarrowStringLessChars(const CNarrowStringRef& text, const char* pszOther) noexcept;
bool NarrowStringLessOrEqual(const CNarrowStringRef& text, INarrowString* pOther) noexcept;
bool NarrowStringLessOrEqualChars(const CNarrowStringRef& text, const char* pszOther) noexcept;
bool WideStringEquals(const CWideStringRef& text, IWideString* pOther) noexcept;
bool WideStringEqualsChars(const CWideStringRef& text, const char16_t* pszOther) noexcept;
bool WideStringLess(const CWideStringRef& text, IWideString* pOther) noexcept;
bool WideStringLessChars(const CWideStringRef& text, const char16_t* pszOther) noexcept;
bool WideStringLessOrEqual(const CWideStringRef& text, IWideString* pOther) noexcept;
bool WideStringLessOrEqualChars(const CWideStringRef& text, const char16_t* pszOther) noexcept;

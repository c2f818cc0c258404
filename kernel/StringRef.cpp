// StringRef.cpp: the string reference classes, the facades over the string services and the wrappers.
#include "kernel/StringRef.h"

#include "core/IOrlimSmartArray.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IOrlimStringConverter.h"
#include "kernel/IStringNumber.h"

namespace {

constexpr int32_t kUtf8 = 65001;

// Runs one slot of the shared service S that makes a string: the service is taken by id (kind 0)
// and released again, and the result replaces rOut only after it was made, so the arguments may
// point into the string rOut holds. Without the service rOut becomes null.
template <class S, class I, class F>
void Produce(TRef<I>& rOut, F&& fnSlot) noexcept {
    TRef<S> pService;
    I* pResult = nullptr;
    if (CreateInstanceById(pService)) fnSlot(pService.Get(), &pResult);
    rOut = TRef<I>::Adopt(pResult);
}

// Runs one slot of the string constructor that returns a number; nFallback without the service.
template <class F>
int32_t Ask(int32_t nFallback, F&& fnSlot) noexcept {
    TRef<IOrlimStringConstructor> pService;
    if (!CreateInstanceById(pService)) return nFallback;
    return fnSlot(pService.Get());
}

using Ctor = IOrlimStringConstructor;
using Conv = IOrlimStringConverter;
using Num = IStringNumber;

template <class TChar>
int32_t LengthOf(const TChar* p, int32_t n) noexcept {
    if (!p) return 0;
    if (n >= 0) return n;
    int32_t i = 0;
    while (i < INT32_MAX && p[i]) ++i;
    return i;
}

template <class TUnit, class TChar>
int32_t CompareUnits(const TChar* pA, int32_t nA, const TChar* pB, int32_t nB) noexcept {
    nA = LengthOf(pA, nA);
    nB = LengthOf(pB, nB);
    const int32_t n = nA < nB ? nA : nB;
    for (int32_t i = 0; i < n; ++i) {
        if (pA[i] != pB[i]) return int32_t(TUnit(pA[i])) - int32_t(TUnit(pB[i]));
    }
    return nA - nB;
}

// A wide number text in UTF-8, for the narrow number wrappers.
void ToUtf8(TRef<INarrowString>& rOut, const TRef<IWideString>& pWide) noexcept {
    if (!pWide) {
        rOut = nullptr;
        return;
    }
    WideToNarrowString(rOut, pWide->m_pChars, kUtf8, pWide->m_nLength);
}

// Parses through a temporary wide string of the text; status -1 and value 0 without the service.
template <class T, class F>
T ParseText(const char16_t* pszText, int32_t* pnStatus, TRef<IWideString>* pRest, F&& fnSlot) noexcept {
    T value = 0;
    int32_t nStatus = -1;
    TRef<IWideString> pRestOut;
    TRef<Num> pService;
    if (CreateInstanceById(pService)) {
        CWideStringRef text;
        text.Assign(pszText, -1);
        nStatus = fnSlot(pService.Get(), text.Get(), &value, pRest ? pRestOut.Receive() : nullptr);
    }
    if (pnStatus) *pnStatus = nStatus;
    if (pRest) *pRest = std::move(pRestOut);
    return value;
}

// The text of a number from the number-text service, null without it.
template <class F>
TRef<IWideString> NumberText(F&& fnSlot) noexcept {
    TRef<IWideString> p;
    Produce<Num>(p, fnSlot);
    return p;
}

}  // namespace

// ---- CWideStringRef -----------------------------------------------------------------------------

void CWideStringRef::Assign(const char16_t* pText, int32_t nLength) noexcept {
    if (!pText) {
        Reset();
        return;
    }
    MakeWideStringFromChars(*this, pText, nLength);
}

void CWideStringRef::AssignCStr(const char16_t* pszText) noexcept { MakeWideString(*this, pszText); }

void CWideStringRef::AssignInt(int32_t n) noexcept { IntToWideString(*this, n); }
void CWideStringRef::AssignUInt(uint32_t n) noexcept { UIntToWideString(*this, n); }
void CWideStringRef::AssignInt64(int64_t n) noexcept { Int64ToWideString(*this, n); }
void CWideStringRef::AssignUInt64(uint64_t n) noexcept { UInt64ToWideString(*this, n); }
void CWideStringRef::AssignChar(char16_t ch) noexcept { CharToWideString(*this, ch); }

int32_t CWideStringRef::Compare(IWideString* pOther) const noexcept {
    if (!Get()) return pOther ? 1 : 0;
    if (!pOther) return -1;
    return CompareWideStrings(Get()->m_pChars, Get()->m_nLength, pOther->m_pChars, pOther->m_nLength);
}

void CWideStringRef::ToNarrow(CNarrowStringRef& rOut, int32_t nCodePage) const noexcept {
    if (!Get()) {
        rOut = nullptr;
        return;
    }
    WideToNarrowString(rOut, Get()->m_pChars, nCodePage, Get()->m_nLength);
}

void CWideStringRef::ConcatChar(CWideStringRef& rOut, char16_t ch) const noexcept {
    ConcatWideChars(rOut, Chars(), Length(), &ch, 1);
}

void CWideStringRef::ConcatObject(CWideStringRef& rOut, IWideString* pOther) const noexcept {
    if (!pOther) {
        rOut.CopyConstruct(*this);
        return;
    }
    ConcatWideChars(rOut, Chars(), Length(), pOther->m_pChars, pOther->m_nLength);
}

void CWideStringRef::Concat(CWideStringRef& rOut, const CWideStringRef& other) const noexcept {
    ConcatObject(rOut, other.Get());
}

void CWideStringRef::ConcatCStr(CWideStringRef& rOut, const char16_t* pszText) const noexcept {
    if (!pszText) {
        rOut.CopyConstruct(*this);
        return;
    }
    ConcatWideChars(rOut, Chars(), Length(), pszText, -1);
}

void CWideStringRef::ConcatInt(CWideStringRef& rOut, int32_t n) const noexcept {
    ConcatObject(rOut, NumberText([n](Num* s, IWideString** pp) { s->IntToText(pp, n); }).Get());
}
void CWideStringRef::ConcatUInt(CWideStringRef& rOut, uint32_t n) const noexcept {
    ConcatObject(rOut, NumberText([n](Num* s, IWideString** pp) { s->UIntToText(pp, n); }).Get());
}
void CWideStringRef::ConcatInt64(CWideStringRef& rOut, int64_t n) const noexcept {
    ConcatObject(rOut, NumberText([n](Num* s, IWideString** pp) { s->Int64ToText(pp, n); }).Get());
}
void CWideStringRef::ConcatUInt64(CWideStringRef& rOut, uint64_t n) const noexcept {
    ConcatObject(rOut, NumberText([n](Num* s, IWideString** pp) { s->UInt64ToText(pp, n); }).Get());
}

// ---- CNarrowStringRef ---------------------------------------------------------------------------

void CNarrowStringRef::Assign(const char* pszText) noexcept {
    if (!pszText) {
        Reset();
        return;
    }
    MakeNarrowStringFromChars(*this, pszText, -1);
}

void CNarrowStringRef::AssignInt(int32_t n) noexcept { IntToNarrowString(*this, n); }
void CNarrowStringRef::AssignUInt(uint32_t n) noexcept { UIntToNarrowString(*this, n); }
void CNarrowStringRef::AssignInt64(int64_t n) noexcept { Int64ToNarrowString(*this, n); }
void CNarrowStringRef::AssignUInt64(uint64_t n) noexcept { UInt64ToNarrowString(*this, n); }
void CNarrowStringRef::AssignChar(char ch) noexcept { CharToNarrowString(*this, ch); }

int32_t CNarrowStringRef::Compare(INarrowString* pOther) const noexcept {
    if (!Get()) return pOther ? 1 : 0;
    if (!pOther) return -1;
    return CompareNarrowStrings(Get()->m_pChars, Get()->m_nLength, pOther->m_pChars, pOther->m_nLength);
}

void CNarrowStringRef::ConcatChar(CNarrowStringRef& rOut, char ch) const noexcept {
    ConcatNarrowChars(rOut, Chars(), Length(), &ch, 1);
}

void CNarrowStringRef::ConcatObject(CNarrowStringRef& rOut, INarrowString* pOther) const noexcept {
    if (!pOther) {
        rOut.CopyConstruct(*this);
        return;
    }
    ConcatNarrowChars(rOut, Chars(), Length(), pOther->m_pChars, pOther->m_nLength);
}

void CNarrowStringRef::Concat(CNarrowStringRef& rOut, const CNarrowStringRef& other) const noexcept {
    ConcatObject(rOut, other.Get());
}

void CNarrowStringRef::ConcatCStr(CNarrowStringRef& rOut, const char* pszText) const noexcept {
    if (!pszText) {
        rOut.CopyConstruct(*this);
        return;
    }
    ConcatNarrowChars(rOut, Chars(), Length(), pszText, -1);
}

// ---- Narrow facades -----------------------------------------------------------------------------

void MakeEmptyNarrowString(TRef<INarrowString>& rOut) noexcept {
    Produce<Ctor>(rOut, [](Ctor* s, INarrowString** pp) { s->EmptyNarrow(pp); });
}
void MakeNarrowStringFromChars(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, INarrowString** pp) { s->CreateNarrow(pp, pText, nLength); });
}
void MakeNarrowString(TRef<INarrowString>& rOut, const char* pszText) noexcept {
    MakeNarrowStringFromChars(rOut, pszText, -1);
}
void MakeFilledNarrowString(TRef<INarrowString>& rOut, char ch, int32_t nCount) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, INarrowString** pp) { s->FillNarrow(pp, ch, nCount); });
}
void FormatNarrowStringV(TRef<INarrowString>& rOut, const char* pszFormat, va_list args) noexcept {
    TRef<Ctor> pService;
    INarrowString* pResult = nullptr;
    if (CreateInstanceById(pService)) pService->FormatArgsNarrow(&pResult, pszFormat, args);
    rOut = TRef<INarrowString>::Adopt(pResult);
}
void FormatNarrowString(TRef<INarrowString>& rOut, const char* pszFormat, ...) noexcept {
    va_list args;
    va_start(args, pszFormat);
    FormatNarrowStringV(rOut, pszFormat, args);
    va_end(args);
}
void ConcatNarrowChars(TRef<INarrowString>& rOut, const char* pA, int32_t nA, const char* pB, int32_t nB) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, INarrowString** pp) { s->ConcatNarrow(pp, pA, nA, pB, nB); });
}
void GetNarrowSubstring(TRef<INarrowString>& rOut, const char* pText, int32_t nLength, int32_t nStart,
                        int32_t nCount) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, INarrowString** pp) { s->SubstringNarrow(pp, pText, nLength, nStart, nCount); });
}
void InsertIntoNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength, int32_t nPos,
                            const char* pInsert, int32_t nInsert) noexcept {
    Produce<Ctor>(rOut,
                  [=](Ctor* s, INarrowString** pp) { s->InsertNarrow(pp, pText, nLength, nPos, pInsert, nInsert); });
}
void RemoveFromNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength, int32_t nPos,
                            int32_t nCount) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, INarrowString** pp) { s->RemoveNarrow(pp, pText, nLength, nPos, nCount); });
}
int32_t FindCharInNarrowString(const char* pText, int32_t nLength, char ch, int32_t nStart) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindCharNarrow(pText, nLength, ch, nStart); });
}
int32_t FindLastCharInNarrowString(const char* pText, int32_t nLength, char ch, int32_t nStart) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindLastCharNarrow(pText, nLength, ch, nStart); });
}
int32_t FindAnyOfInNarrowString(const char* pText, int32_t nLength, const char* pSet, int32_t nStart,
                                int32_t nSetLength) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindAnyOfNarrow(pText, nLength, pSet, nStart, nSetLength); });
}
int32_t FindLastAnyOfInNarrowString(const char* pText, int32_t nLength, const char* pSet, int32_t nStart,
                                    int32_t nSetLength) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindLastAnyOfNarrow(pText, nLength, pSet, nStart, nSetLength); });
}
int32_t FindInNarrowString(const char* pText, int32_t nLength, const char* pPattern, int32_t nStart,
                           int32_t nPatternLength) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindNarrow(pText, nLength, pPattern, nStart, nPatternLength); });
}
void TrimNarrowStringLeft(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, INarrowString** pp) { s->TrimLeftNarrow(pp, pText, nLength); });
}
void TrimNarrowStringRight(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, INarrowString** pp) { s->TrimRightNarrow(pp, pText, nLength); });
}
void TrimNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, INarrowString** pp) { s->TrimNarrow(pp, pText, nLength); });
}
void ReplaceInNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength, const char* pPattern,
                           int32_t nPatternLength, const char* pReplacement, int32_t nReplacementLength,
                           bool bAll) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, INarrowString** pp) {
        s->ReplaceNarrow(pp, pText, nLength, pPattern, nPatternLength, pReplacement, nReplacementLength, bAll);
    });
}
int32_t CompareNarrowStringAt(const char* pText, int32_t nLength, const char* pPattern, int32_t nPatternLength,
                              int32_t nPos) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->CompareAtNarrow(pText, nLength, pPattern, nPatternLength, nPos); });
}

// ---- Wide facades -------------------------------------------------------------------------------

void MakeEmptyWideString(TRef<IWideString>& rOut) noexcept {
    Produce<Ctor>(rOut, [](Ctor* s, IWideString** pp) { s->EmptyWide(pp); });
}
void MakeWideStringFromChars(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->CreateWide(pp, pText, nLength); });
}
void MakeWideString(TRef<IWideString>& rOut, const char16_t* pszText) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->CreateWideZ(pp, pszText); });
}
void MakeFilledWideString(TRef<IWideString>& rOut, char16_t ch, int32_t nCount) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->FillWide(pp, ch, nCount); });
}
void FormatWideStringV(TRef<IWideString>& rOut, const char16_t* pszFormat, va_list args) noexcept {
    TRef<Ctor> pService;
    IWideString* pResult = nullptr;
    if (CreateInstanceById(pService)) pService->FormatArgs(&pResult, pszFormat, args);
    rOut = TRef<IWideString>::Adopt(pResult);
}
void FormatWideString(TRef<IWideString>& rOut, const char16_t* pszFormat, ...) noexcept {
    va_list args;
    va_start(args, pszFormat);
    FormatWideStringV(rOut, pszFormat, args);
    va_end(args);
}
void ConcatWideChars(TRef<IWideString>& rOut, const char16_t* pA, int32_t nA, const char16_t* pB,
                     int32_t nB) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->ConcatWide(pp, pA, nA, pB, nB); });
}
void GetWideSubstring(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength, int32_t nStart,
                      int32_t nCount) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->SubstringWide(pp, pText, nLength, nStart, nCount); });
}
void InsertIntoWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength, int32_t nPos,
                          const char16_t* pInsert, int32_t nInsert) noexcept {
    Produce<Ctor>(rOut,
                  [=](Ctor* s, IWideString** pp) { s->InsertWide(pp, pText, nLength, nPos, pInsert, nInsert); });
}
void RemoveFromWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength, int32_t nPos,
                          int32_t nCount) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->RemoveWide(pp, pText, nLength, nPos, nCount); });
}
int32_t FindCharInWideString(const char16_t* pText, int32_t nLength, char16_t ch, int32_t nStart) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindCharWide(pText, nLength, ch, nStart); });
}
int32_t FindLastCharInWideString(const char16_t* pText, int32_t nLength, char16_t ch, int32_t nStart) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindLastCharWide(pText, nLength, ch, nStart); });
}
int32_t FindAnyOfInWideString(const char16_t* pText, int32_t nLength, const char16_t* pSet, int32_t nStart,
                              int32_t nSetLength) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindAnyOfWide(pText, nLength, pSet, nStart, nSetLength); });
}
int32_t FindLastAnyOfInWideString(const char16_t* pText, int32_t nLength, const char16_t* pSet, int32_t nStart,
                                  int32_t nSetLength) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindLastAnyOfWide(pText, nLength, pSet, nStart, nSetLength); });
}
int32_t FindInWideString(const char16_t* pText, int32_t nLength, const char16_t* pPattern, int32_t nStart,
                         int32_t nPatternLength) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->FindWide(pText, nLength, pPattern, nStart, nPatternLength); });
}
int32_t CompareWideStringAt(const char16_t* pText, int32_t nLength, const char16_t* pPattern,
                            int32_t nPatternLength, int32_t nPos) noexcept {
    return Ask(-1, [=](Ctor* s) { return s->CompareAtWide(pText, nLength, pPattern, nPatternLength, nPos); });
}
void SplitWideString(TRef<IOrlimSmartArray>& rOut, const char16_t* pText, int32_t nLength,
                     char16_t chSeparator) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IOrlimSmartArray** pp) { s->SplitWide(pp, pText, nLength, chSeparator); });
}
void JoinWideStrings(TRef<IWideString>& rOut, IOrlimSmartArray* pArray, char16_t chSeparator) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->JoinWide(pp, pArray, chSeparator); });
}
void ReplaceWideByTable(TRef<IWideString>& rOut, IWideString* pText, const SStringReplaceRow* pTable) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->ReplaceByTable(pp, pText, pTable); });
}
void TrimWideStringLeft(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->TrimLeftWide(pp, pText, nLength); });
}
void TrimWideStringRight(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->TrimRightWide(pp, pText, nLength); });
}
void TrimWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) { s->TrimWide(pp, pText, nLength); });
}
void ReplaceInWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength,
                         const char16_t* pPattern, int32_t nPatternLength, const char16_t* pReplacement,
                         int32_t nReplacementLength, bool bAll) noexcept {
    Produce<Ctor>(rOut, [=](Ctor* s, IWideString** pp) {
        s->ReplaceWide(pp, pText, nLength, pPattern, nPatternLength, pReplacement, nReplacementLength, bAll);
    });
}

// ---- Comparisons without a service --------------------------------------------------------------

int32_t CompareWideStrings(const char16_t* pA, int32_t nA, const char16_t* pB, int32_t nB) noexcept {
    return CompareUnits<uint16_t>(pA, nA, pB, nB);
}

int32_t CompareNarrowStrings(const char* pA, int32_t nA, const char* pB, int32_t nB) noexcept {
    return CompareUnits<int8_t>(pA, nA, pB, nB);
}

// ---- Converter facades --------------------------------------------------------------------------

void WideToNarrowString(TRef<INarrowString>& rOut, const char16_t* pText, int32_t nCodePage,
                        int32_t nLength) noexcept {
    Produce<Conv>(rOut, [=](Conv* s, INarrowString** pp) { s->ToNarrowChars(pp, nCodePage, pText, nLength); });
}
void NarrowToWideString(TRef<IWideString>& rOut, const char* pBytes, int32_t nCodePage, int32_t nLength) noexcept {
    Produce<Conv>(rOut, [=](Conv* s, IWideString** pp) { s->ToWideChars(pp, nCodePage, pBytes, nLength); });
}
void ToLowerNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept {
    Produce<Conv>(rOut, [=](Conv* s, INarrowString** pp) { s->ToLowerChars(pp, pText, nLength); });
}
void ToUpperNarrowString(TRef<INarrowString>& rOut, const char* pText, int32_t nLength) noexcept {
    Produce<Conv>(rOut, [=](Conv* s, INarrowString** pp) { s->ToUpperChars(pp, pText, nLength); });
}
void ToLowerWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept {
    Produce<Conv>(rOut, [=](Conv* s, IWideString** pp) { s->ToLowerWChars(pp, pText, nLength); });
}
void ToUpperWideString(TRef<IWideString>& rOut, const char16_t* pText, int32_t nLength) noexcept {
    Produce<Conv>(rOut, [=](Conv* s, IWideString** pp) { s->ToUpperWChars(pp, pText, nLength); });
}

// ---- Number facades -----------------------------------------------------------------------------

void IntToWideString(TRef<IWideString>& rOut, int32_t n) noexcept {
    Produce<Num>(rOut, [=](Num* s, IWideString** pp) { s->IntToText(pp, n); });
}
void UIntToWideString(TRef<IWideString>& rOut, uint32_t n) noexcept {
    Produce<Num>(rOut, [=](Num* s, IWideString** pp) { s->UIntToText(pp, n); });
}
void Int64ToWideString(TRef<IWideString>& rOut, int64_t n) noexcept {
    Produce<Num>(rOut, [=](Num* s, IWideString** pp) { s->Int64ToText(pp, n); });
}
void UInt64ToWideString(TRef<IWideString>& rOut, uint64_t n) noexcept {
    Produce<Num>(rOut, [=](Num* s, IWideString** pp) { s->UInt64ToText(pp, n); });
}
void UIntToWideStringRadix(TRef<IWideString>& rOut, uint32_t n, int32_t nRadix) noexcept {
    Produce<Num>(rOut, [=](Num* s, IWideString** pp) { s->UIntToTextRadix(pp, n, nRadix, 0); });
}
void UInt64ToWideStringRadix(TRef<IWideString>& rOut, uint64_t n, int32_t nRadix) noexcept {
    Produce<Num>(rOut, [=](Num* s, IWideString** pp) { s->UInt64ToTextRadix(pp, n, nRadix, 0); });
}
void DurationToWideString(TRef<IWideString>& rOut, int64_t nValue) noexcept {
    Produce<Num>(rOut, [=](Num* s, IWideString** pp) { s->FormatDuration(pp, nValue, true, false); });
}

int32_t ParseInt(const char16_t* pszText, int32_t* pnStatus, TRef<IWideString>* pRest) noexcept {
    return ParseText<int32_t>(pszText, pnStatus, pRest, [](Num* s, IWideString* p, int32_t* pv, IWideString** pp) {
        return s->ParseInt(p, pv, pp);
    });
}
uint32_t ParseUInt(const char16_t* pszText, int32_t* pnStatus, TRef<IWideString>* pRest) noexcept {
    return ParseText<uint32_t>(pszText, pnStatus, pRest,
                               [](Num* s, IWideString* p, uint32_t* pv, IWideString** pp) {
                                   return s->ParseUInt(p, pv, pp);
                               });
}
int64_t ParseInt64(const char16_t* pszText, int32_t* pnStatus, TRef<IWideString>* pRest) noexcept {
    return ParseText<int64_t>(pszText, pnStatus, pRest, [](Num* s, IWideString* p, int64_t* pv, IWideString** pp) {
        return s->ParseInt64(p, pv, pp);
    });
}
uint64_t ParseUInt64(const char16_t* pszText, int32_t* pnStatus, TRef<IWideString>* pRest) noexcept {
    return ParseText<uint64_t>(pszText, pnStatus, pRest,
                               [](Num* s, IWideString* p, uint64_t* pv, IWideString** pp) {
                                   return s->ParseUInt64(p, pv, pp);
                               });
}
uint64_t ParseIntegerRadix(const char16_t* pszText, int32_t nRadix, int32_t* pnStatus) noexcept {
    uint64_t nValue = 0;
    int32_t nStatus = -1;
    TRef<Num> pService;
    if (CreateInstanceById(pService)) {
        CWideStringRef text;
        text.Assign(pszText, -1);
        nValue = pService->ParseIntegerRadix(text.Get(), nRadix, &nStatus);
    }
    if (pnStatus) *pnStatus = nStatus;
    return nValue;
}

// ---- Wrappers -----------------------------------------------------------------------------------

void NarrowFromWideChars(TRef<INarrowString>& rOut, int32_t nCodePage, const char16_t* pszText) noexcept {
    WideToNarrowString(rOut, pszText, nCodePage, -1);
}
void WideFromNarrowChars(TRef<IWideString>& rOut, int32_t nCodePage, const char* pszText) noexcept {
    NarrowToWideString(rOut, pszText, nCodePage, -1);
}
void NarrowFromWide(TRef<INarrowString>& rOut, int32_t nCodePage, IWideString* pText) noexcept {
    Produce<Conv>(rOut, [=](Conv* s, INarrowString** pp) { s->ToNarrow(pp, nCodePage, pText); });
}
void WideFromNarrow(TRef<IWideString>& rOut, int32_t nCodePage, INarrowString* pText) noexcept {
    Produce<Conv>(rOut, [=](Conv* s, IWideString** pp) { s->ToWide(pp, nCodePage, pText); });
}
void NarrowFromWideRef(TRef<INarrowString>& rOut, int32_t nCodePage, const CWideStringRef& text) noexcept {
    NarrowFromWide(rOut, nCodePage, text.Get());
}
void WideFromNarrowRef(TRef<IWideString>& rOut, int32_t nCodePage, const CNarrowStringRef& text) noexcept {
    WideFromNarrow(rOut, nCodePage, text.Get());
}

void IntToNarrowString(TRef<INarrowString>& rOut, int32_t n) noexcept {
    CWideStringRef wide;
    IntToWideString(wide, n);
    ToUtf8(rOut, wide);
}
void UIntToNarrowString(TRef<INarrowString>& rOut, uint32_t n) noexcept {
    CWideStringRef wide;
    UIntToWideString(wide, n);
    ToUtf8(rOut, wide);
}
void Int64ToNarrowString(TRef<INarrowString>& rOut, int64_t n) noexcept {
    CWideStringRef wide;
    Int64ToWideString(wide, n);
    ToUtf8(rOut, wide);
}
void UInt64ToNarrowString(TRef<INarrowString>& rOut, uint64_t n) noexcept {
    CWideStringRef wide;
    UInt64ToWideString(wide, n);
    ToUtf8(rOut, wide);
}

void CharToNarrowString(TRef<INarrowString>& rOut, char ch) noexcept { MakeNarrowStringFromChars(rOut, &ch, 1); }
void CharToWideString(TRef<IWideString>& rOut, char16_t ch) noexcept { MakeWideStringFromChars(rOut, &ch, 1); }

int32_t ParseNarrowInt(const CNarrowStringRef& text) noexcept {
    CWideStringRef wide;
    WideFromNarrow(wide, kUtf8, text.Get());
    return ParseWideInt(wide);
}
uint32_t ParseNarrowUInt(const CNarrowStringRef& text) noexcept {
    CWideStringRef wide;
    WideFromNarrow(wide, kUtf8, text.Get());
    return ParseWideUInt(wide);
}
int64_t ParseNarrowInt64(const CNarrowStringRef& text) noexcept {
    CWideStringRef wide;
    WideFromNarrow(wide, kUtf8, text.Get());
    return ParseWideInt64(wide);
}
uint64_t ParseNarrowUInt64(const CNarrowStringRef& text) noexcept {
    CWideStringRef wide;
    WideFromNarrow(wide, kUtf8, text.Get());
    return ParseWideUInt64(wide);
}
int32_t ParseWideInt(const CWideStringRef& text) noexcept {
    TRef<Num> pService;
    return CreateInstanceById(pService) ? pService->TextToInt(text.Get(), nullptr) : 0;
}
uint32_t ParseWideUInt(const CWideStringRef& text) noexcept {
    TRef<Num> pService;
    return CreateInstanceById(pService) ? pService->TextToUInt(text.Get(), nullptr) : 0;
}
int64_t ParseWideInt64(const CWideStringRef& text) noexcept {
    TRef<Num> pService;
    return CreateInstanceById(pService) ? pService->TextToInt64(text.Get(), nullptr) : 0;
}
uint64_t ParseWideUInt64(const CWideStringRef& text) noexcept {
    TRef<Num> pService;
    return CreateInstanceById(pService) ? pService->TextToUInt64(text.Get(), nullptr) : 0;
}

uint8_t FirstNarrowChar(const CNarrowStringRef& text) noexcept {
    return text.Length() > 0 ? uint8_t(text.Chars()[0]) : 0;
}
char16_t FirstWideChar(const CWideStringRef& text) noexcept { return text.Length() > 0 ? text.Chars()[0] : 0; }

void ConcatNarrowStringInt(CNarrowStringRef& rOut, const CNarrowStringRef& text, int32_t n) noexcept {
    CNarrowStringRef number;
    IntToNarrowString(number, n);
    text.ConcatObject(rOut, number.Get());
}
void ConcatNarrowStringUInt(CNarrowStringRef& rOut, const CNarrowStringRef& text, uint32_t n) noexcept {
    CNarrowStringRef number;
    UIntToNarrowString(number, n);
    text.ConcatObject(rOut, number.Get());
}
void ConcatNarrowStringInt64(CNarrowStringRef& rOut, const CNarrowStringRef& text, int64_t n) noexcept {
    CNarrowStringRef number;
    Int64ToNarrowString(number, n);
    text.ConcatObject(rOut, number.Get());
}
void ConcatNarrowStringUInt64(CNarrowStringRef& rOut, const CNarrowStringRef& text, uint64_t n) noexcept {
    CNarrowStringRef number;
    UInt64ToNarrowString(number, n);
    text.ConcatObject(rOut, number.Get());
}
void ConcatNarrowStringChar(CNarrowStringRef& rOut, const CNarrowStringRef& text, char ch) noexcept {
    text.ConcatChar(rOut, ch);
}
void ConcatWideStringInt(CWideStringRef& rOut, const CWideStringRef& text, int32_t n) noexcept {
    text.ConcatInt(rOut, n);
}
void ConcatWideStringUInt(CWideStringRef& rOut, const CWideStringRef& text, uint32_t n) noexcept {
    text.ConcatUInt(rOut, n);
}
void ConcatWideStringInt64(CWideStringRef& rOut, const CWideStringRef& text, int64_t n) noexcept {
    text.ConcatInt64(rOut, n);
}
void ConcatWideStringUInt64(CWideStringRef& rOut, const CWideStringRef& text, uint64_t n) noexcept {
    text.ConcatUInt64(rOut, n);
}
void ConcatWideStringChar(CWideStringRef& rOut, const CWideStringRef& text, char16_t ch) noexcept {
    text.ConcatChar(rOut, ch);
}
// A null narrow object reads as the empty text: the result is a new copy of the held text.
void ConcatNarrowStrings(CNarrowStringRef& rOut, const CNarrowStringRef& text, INarrowString* pOther) noexcept {
    ConcatNarrowChars(rOut, text.Chars(), text.Length(), pOther ? pOther->m_pChars : "",
                      pOther ? pOther->m_nLength : 0);
}
void ConcatWideStrings(CWideStringRef& rOut, const CWideStringRef& text, IWideString* pOther) noexcept {
    text.ConcatObject(rOut, pOther);
}
void ConcatNarrowStringChars(CNarrowStringRef& rOut, const CNarrowStringRef& text, const char* pszOther) noexcept {
    ConcatNarrowChars(rOut, text.Chars(), text.Length(), pszOther ? pszOther : "", -1);
}
void ConcatWideStringChars(CWideStringRef& rOut, const CWideStringRef& text, const char16_t* pszOther) noexcept {
    text.ConcatCStr(rOut, pszOther);
}

namespace {

int32_t CompareHeldNarrow(const CNarrowStringRef& text, const char* pOther, int32_t nOther) noexcept {
    return CompareNarrowStrings(text.Chars(), text.Length(), pOther ? pOther : "", pOther ? nOther : 0);
}
int32_t CompareHeldWide(const CWideStringRef& text, const char16_t* pOther, int32_t nOther) noexcept {
    return CompareWideStrings(text.Chars(), text.Length(), pOther ? pOther : u"", pOther ? nOther : 0);
}
inline const char* CharsOf(INarrowString* p) noexcept { return p ? p->m_pChars : nullptr; }
inline int32_t LengthOf(INarrowString* p) noexcept { return p ? p->m_nLength : 0; }
inline const char16_t* CharsOf(IWideString* p) noexcept { return p ? p->m_pChars : nullptr; }
inline int32_t LengthOf(IWideString* p) noexcept { return p ? p->m_nLength : 0; }

}  // namespace

bool NarrowStringEquals(const CNarrowStringRef& text, INarrowString* pOther) noexcept {
    return CompareHeldNarrow(text, CharsOf(pOther), LengthOf(pOther)) == 0;
}
bool NarrowStringEqualsChars(const CNarrowStringRef& text, const char* pszOther) noexcept {
    return CompareHeldNarrow(text, pszOther, -1) == 0;
}
bool NarrowStringLess(const CNarrowStringRef& text, INarrowString* pOther) noexcept {
    return CompareHeldNarrow(text, CharsOf(pOther), LengthOf(pOther)) < 0;
}
bool NarrowStringLessChars(const CNarrowStringRef& text, const char* pszOther) noexcept {
    return CompareHeldNarrow(text, pszOther, -1) < 0;
}
bool NarrowStringLessOrEqual(const CNarrowStringRef& text, INarrowString* pOther) noexcept {
    return CompareHeldNarrow(text, CharsOf(pOther), LengthOf(pOther)) < 1;
}
bool NarrowStringLessOrEqualChars(const CNarrowStringRef& text, const char* pszOther) noexcept {
    return CompareHeldNarrow(text, pszOther, -1) < 1;
}
bool WideStringEquals(const CWideStringRef& text, IWideString* pOther) noexcept {
    return CompareHeldWide(text, CharsOf(pOther), LengthOf(pOther)) == 0;
}
bool WideStringEqualsChars(const CWideStringRef& text, const char16_t* pszOther) noexcept {
    return CompareHeldWide(text, pszOther, -1) == 0;
}
bool WideStringLess(const CWideStringRef& text, IWideString* pOther) noexcept {
    return CompareHeldWide(text, CharsOf(pOther), LengthOf(pOther)) < 0;
}
bool WideStringLessChars(const CWideStringRef& text, const char16_t* pszOther) noexcept {
    return CompareHeldWide(text, pszOther, -1) < 0;
}
bool WideStringLessOrEqual(const CWideStringRef& text, IWideString* pOther) noexcept {
    return CompareHeldWide(text, CharsOf(pOther), LengthOf(pOther)) < 1;
}
bool WideStringLessOrEqualChars(const CWideStringRef& text, const char16_t* pszOther) noexcept {
    return CompareHeldWide(text, pszOther, -1) < 1;
}

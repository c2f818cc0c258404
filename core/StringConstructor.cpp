// StringConstructor.cpp: the string constructor's creation, editing, search and text-helper slots.
#include "core/StringConstructor.h"

#include <cstring>
#include <new>

#include "core/IOrlimSmartArray.h"
#include "core/IComparator.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimSmartSimpleBank.h"
#include "core/IOrlimToStringConverter.h"
#include "core/IStream.h"
#include "core/StringObjects.h"
#include "kernel/Allocation.h"
#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimStringConverter.h"
#include "kernel/IStringNumber.h"
#include "kernel/StringBuilder.h"

namespace {

// The two widths share every algorithm. Narrow bytes compare as signed 8-bit values, wide units as
// unsigned 16-bit values.
template <class TChar> struct TWidth;
template <> struct TWidth<char> {
    using IString = INarrowString;
    using CString = CNarrowString;
    using Unit = int8_t;
};
template <> struct TWidth<char16_t> {
    using IString = IWideString;
    using CString = CWideString;
    using Unit = uint16_t;
};
template <class TChar> using TStringRef = TRef<typename TWidth<TChar>::IString>;

// The length of a text argument: a negative length means up to the first NUL, and a null pointer
// has length 0 whatever length comes with it (nothing is ever read through a null pointer).
template <class TChar>
int32_t TextLength(const TChar* pText, int32_t nLength) noexcept {
    if (!pText) return 0;
    if (nLength >= 0) return nLength;
    int32_t n = 0;
    while (n < INT32_MAX && pText[n]) ++n;
    return n;
}

template <class TChar>
inline int32_t UnitDifference(TChar a, TChar b) noexcept {
    using Unit = typename TWidth<TChar>::Unit;
    return int32_t(Unit(a)) - int32_t(Unit(b));
}

inline bool IsBlank(int32_t c) noexcept { return c == ' ' || c == '\t'; }

// Hands a result to the caller's out slot (overwriting, not releasing, what was there).
template <class I>
I** Out(I** ppOut, TRef<I>&& r) noexcept {
    if (!ppOut) return nullptr;  // nowhere to put it: r releases the result
    *ppOut = r.Detach();
    return ppOut;
}

// A new string object of nLength characters, still to be filled, with one reference held by the
// result; null when the length cannot be served.
template <class TChar>
typename TWidth<TChar>::CString* NewBlank(int64_t nLength) noexcept {
    if (nLength < 0 || nLength > INT32_MAX) return nullptr;
    return TWidth<TChar>::CString::Create(int32_t(nLength));
}

template <class TChar>
TStringRef<TChar> Hold(typename TWidth<TChar>::CString* p) noexcept {
    using IString = typename TWidth<TChar>::IString;
    return TStringRef<TChar>(p ? static_cast<IString*>(p) : nullptr);
}

// A new string object holding a plain copy of nLength characters (a new object also for 0).
template <class TChar>
TStringRef<TChar> MakeCopy(const TChar* pText, int32_t nLength) noexcept {
    auto* p = NewBlank<TChar>(nLength);
    if (p && nLength > 0) std::memcpy(p->WritableChars(), pText, size_t(nLength) * sizeof(TChar));
    return Hold<TChar>(p);
}

// Copies through the kernel's memory operations, which count the bytes copied.
template <class TChar>
inline void CountedCopy(TChar* pDst, const TChar* pSrc, int32_t nChars) noexcept {
    if (nChars > 0) KernelCopyMemory(pDst, pSrc, nChars * int32_t(sizeof(TChar)));
}

// The cached empty string of the width, with a new reference.
TStringRef<char> Empty(COrlimStringConstructor* pThis, const char*) noexcept {
    INarrowString* p = nullptr;
    pThis->EmptyNarrow(&p);
    return TStringRef<char>::Adopt(p);
}
TStringRef<char16_t> Empty(COrlimStringConstructor* pThis, const char16_t*) noexcept {
    IWideString* p = nullptr;
    pThis->EmptyWide(&p);
    return TStringRef<char16_t>::Adopt(p);
}
template <class TChar>
TStringRef<TChar> EmptyOf(COrlimStringConstructor* pThis) noexcept {
    return Empty(pThis, static_cast<const TChar*>(nullptr));
}

// Publishes a kept empty string once: the first thread to store it wins, a loser releases its own.
template <class I, class C>
TRef<I> KeptEmpty(std::atomic<I*>& rSlot) noexcept {
    I* p = rSlot.load(std::memory_order_acquire);
    if (!p) {
        C* pNew = C::Create(0);
        if (!pNew) return TRef<I>();
        I* pMine = pNew;
        pMine->AddRef();  // the constructor's own reference, kept until it dies
        I* pExpected = nullptr;
        if (rSlot.compare_exchange_strong(pExpected, pMine, std::memory_order_acq_rel)) {
            p = pMine;
        } else {
            pMine->Release();
            p = pExpected;
        }
    }
    return TRef<I>(p);
}

// ---- Algorithms shared by the twins -----------------------------------------------------------

template <class TChar>
TStringRef<TChar> ConcatImpl(COrlimStringConstructor* pThis, const TChar* pA, int32_t nA, const TChar* pB,
                             int32_t nB) noexcept {
    nA = TextLength(pA, nA);
    nB = TextLength(pB, nB);
    const int64_t nTotal = int64_t(nA) + nB;
    if (nTotal < 1) return EmptyOf<TChar>(pThis);
    auto* p = NewBlank<TChar>(nTotal);
    if (!p) return nullptr;
    CountedCopy(p->WritableChars(), pA, nA);
    CountedCopy(p->WritableChars() + nA, pB, nB);
    return Hold<TChar>(p);
}

// Start clamped to [0, L]; a count >= 0 limits the rest, a negative count means to the end.
template <class TChar>
TStringRef<TChar> SubstringImpl(COrlimStringConstructor* pThis, const TChar* pText, int32_t nLength,
                                int32_t nStart, int32_t nCount) noexcept {
    nLength = TextLength(pText, nLength);
    if (nStart < 0) nStart = 0;
    if (nStart > nLength) nStart = nLength;
    int32_t nRest = nLength - nStart;
    if (nCount >= 0 && nCount < nRest) nRest = nCount;
    if (nRest == 0) return EmptyOf<TChar>(pThis);
    return MakeCopy(pText + nStart, nRest);
}

template <class TChar>
TStringRef<TChar> InsertImpl(COrlimStringConstructor* pThis, const TChar* pText, int32_t nLength, int32_t nPos,
                             const TChar* pInsert, int32_t nInsert) noexcept {
    nLength = TextLength(pText, nLength);
    if (!pText || nPos < 0 || nPos > nLength) return EmptyOf<TChar>(pThis);
    nInsert = TextLength(pInsert, nInsert);
    auto* p = NewBlank<TChar>(int64_t(nLength) + nInsert);
    if (!p) return nullptr;
    TChar* pOut = p->WritableChars();
    CountedCopy(pOut, pText, nPos);
    CountedCopy(pOut + nPos, pInsert, nInsert);
    CountedCopy(pOut + nPos + nInsert, pText + nPos, nLength - nPos);
    return Hold<TChar>(p);
}

// Removing nothing (a count of 0, or a position at the very end) keeps the text: callers compute
// counts from positions they found, and a count that comes out 0 must not wipe the whole text.
// A position outside [0, L] or a count below -1 is a request that cannot be met: the empty string.
template <class TChar>
TStringRef<TChar> RemoveImpl(COrlimStringConstructor* pThis, const TChar* pText, int32_t nLength, int32_t nPos,
                             int32_t nCount) noexcept {
    nLength = TextLength(pText, nLength);
    if (nPos < 0 || nPos > nLength || nCount < -1) return EmptyOf<TChar>(pThis);
    if (nCount == -1 || int64_t(nPos) + nCount >= nLength) nCount = nLength - nPos;
    const int32_t nResult = nLength - nCount;
    if (nResult == 0) return EmptyOf<TChar>(pThis);
    auto* p = NewBlank<TChar>(nResult);
    if (!p) return nullptr;
    TChar* pOut = p->WritableChars();
    CountedCopy(pOut, pText, nPos);
    CountedCopy(pOut + nPos, pText + nPos + nCount, nLength - nPos - nCount);
    return Hold<TChar>(p);
}

template <class TChar>
int32_t CompareImpl(const TChar* pA, int32_t nA, const TChar* pB, int32_t nB) noexcept {
    nA = TextLength(pA, nA);
    nB = TextLength(pB, nB);
    const int32_t n = nA < nB ? nA : nB;
    for (int32_t i = 0; i < n; ++i) {
        if (pA[i] != pB[i]) return UnitDifference(pA[i], pB[i]);
    }
    return nA - nB;
}

template <class TChar>
int32_t FindCharImpl(const TChar* pText, int32_t nLength, TChar ch, int32_t nStart) noexcept {
    nLength = TextLength(pText, nLength);
    for (int32_t i = nStart < 0 ? 0 : nStart; i < nLength; ++i) {
        if (pText[i] == ch) return i;
    }
    return -1;
}

// nStart -1 (or past the end) starts from the last character; below -1 finds nothing.
template <class TChar>
int32_t FindLastCharImpl(const TChar* pText, int32_t nLength, TChar ch, int32_t nStart) noexcept {
    nLength = TextLength(pText, nLength);
    if (nStart == -1 || nStart >= nLength) nStart = nLength - 1;
    for (int32_t i = nStart; i >= 0; --i) {
        if (pText[i] == ch) return i;
    }
    return -1;
}

template <class TChar>
bool InSet(TChar ch, const TChar* pSet, int32_t nSet) noexcept {
    for (int32_t j = 0; j < nSet; ++j) {
        if (pSet[j] == ch) return true;
    }
    return false;
}

template <class TChar>
int32_t FindAnyOfImpl(const TChar* pText, int32_t nLength, const TChar* pSet, int32_t nStart,
                      int32_t nSet) noexcept {
    nLength = TextLength(pText, nLength);
    nSet = TextLength(pSet, nSet);
    for (int32_t i = nStart < 0 ? 0 : nStart; i < nLength; ++i) {
        if (InSet(pText[i], pSet, nSet)) return i;
    }
    return -1;
}

template <class TChar>
int32_t FindLastAnyOfImpl(const TChar* pText, int32_t nLength, const TChar* pSet, int32_t nStart,
                          int32_t nSet) noexcept {
    nLength = TextLength(pText, nLength);
    nSet = TextLength(pSet, nSet);
    if (nStart == -1 || nStart >= nLength) nStart = nLength - 1;
    for (int32_t i = nStart; i >= 0; --i) {
        if (InSet(pText[i], pSet, nSet)) return i;
    }
    return -1;
}

// Knuth-Morris-Pratt. pTable[i] is the length of the longest proper prefix of the pattern that is
// also a suffix of its first i + 1 characters.
template <class TChar>
void BuildPrefixTable(const TChar* pPattern, int32_t nPattern, int32_t* pTable) noexcept {
    pTable[0] = 0;
    for (int32_t i = 1; i < nPattern; ++i) {
        int32_t k = pTable[i - 1];
        while (k > 0 && pPattern[i] != pPattern[k]) k = pTable[k - 1];
        pTable[i] = pPattern[i] == pPattern[k] ? k + 1 : 0;
    }
}

template <class TChar>
int32_t ScanWithTable(const TChar* pText, int32_t nLength, const TChar* pPattern, int32_t nPattern,
                      int32_t nStart, const int32_t* pTable) noexcept {
    int32_t k = 0;  // pattern characters matched so far
    for (int32_t i = nStart; i < nLength; ++i) {
        while (k > 0 && pText[i] != pPattern[k]) k = pTable[k - 1];
        if (pText[i] == pPattern[k]) ++k;
        if (k == nPattern) return i - nPattern + 1;
    }
    return -1;
}

template <class TChar>
int32_t FindImpl(const TChar* pText, int32_t nLength, const TChar* pPattern, int32_t nStart,
                 int32_t nPattern) noexcept {
    nLength = TextLength(pText, nLength);
    nPattern = TextLength(pPattern, nPattern);
    if (nPattern == 0) return -1;
    if (nStart < 0) nStart = 0;
    if (nStart > nLength || nLength - nStart < nPattern) return -1;
    constexpr int32_t kStackTable = 100;
    if (nPattern < kStackTable) {
        int32_t table[kStackTable];
        BuildPrefixTable(pPattern, nPattern, table);
        return ScanWithTable(pText, nLength, pPattern, nPattern, nStart, table);
    }
    int32_t* pTable = nPattern <= INT32_MAX / 4 ? static_cast<int32_t*>(KernelAlloc(nPattern * 4)) : nullptr;
    if (!pTable) {
        // No memory for the table: a plain scan gives the same answer, only slower.
        for (int32_t i = nStart; i <= nLength - nPattern; ++i) {
            if (std::memcmp(pText + i, pPattern, size_t(nPattern) * sizeof(TChar)) == 0) return i;
        }
        return -1;
    }
    BuildPrefixTable(pPattern, nPattern, pTable);
    const int32_t nFound = ScanWithTable(pText, nLength, pPattern, nPattern, nStart, pTable);
    KernelFree(pTable);
    return nFound;
}

// Only spaces and tabs are trimmed; a new object even when nothing was removed.
template <class TChar>
TStringRef<TChar> TrimLeftImpl(COrlimStringConstructor* pThis, const TChar* pText, int32_t nLength) noexcept {
    nLength = TextLength(pText, nLength);
    for (int32_t i = 0; i < nLength; ++i) {
        if (!IsBlank(pText[i])) return MakeCopy(pText + i, nLength - i);
    }
    return EmptyOf<TChar>(pThis);
}

template <class TChar>
TStringRef<TChar> TrimRightImpl(COrlimStringConstructor* pThis, const TChar* pText, int32_t nLength) noexcept {
    nLength = TextLength(pText, nLength);
    for (int32_t j = nLength - 1; j >= 0; --j) {
        if (!IsBlank(pText[j])) return MakeCopy(pText, j + 1);
    }
    return EmptyOf<TChar>(pThis);
}

template <class TChar>
TStringRef<TChar> TrimImpl(COrlimStringConstructor* pThis, const TChar* pText, int32_t nLength) noexcept {
    nLength = TextLength(pText, nLength);
    int32_t i = 0;
    while (i < nLength && IsBlank(pText[i])) ++i;
    if (i == nLength) return EmptyOf<TChar>(pThis);
    int32_t j = nLength - 1;
    while (IsBlank(pText[j])) --j;  // stops at i at the latest
    return SubstringImpl(pThis, pText, nLength, i, j - i + 1);
}

// Occurrences do not overlap: after a match at f the next search starts at f + M. The result is
// counted before it is allocated, and the copy pass finds exactly the matches the count found.
template <class TChar>
TStringRef<TChar> ReplaceImpl(COrlimStringConstructor* pThis, const TChar* pText, int32_t nLength,
                              const TChar* pPattern, int32_t nPattern, const TChar* pReplacement,
                              int32_t nReplacement, bool bAll) noexcept {
    nLength = TextLength(pText, nLength);
    nPattern = TextLength(pPattern, nPattern);
    nReplacement = TextLength(pReplacement, nReplacement);
    int64_t nResult = nLength;
    if (nPattern != nReplacement) {
        bool bFound = false;
        for (int32_t f = FindImpl(pText, nLength, pPattern, 0, nPattern); f >= 0;
             f = FindImpl(pText, nLength, pPattern, f + nPattern, nPattern)) {
            bFound = true;
            nResult += int64_t(nReplacement) - nPattern;
            if (!bAll) break;
        }
        if (!bFound) return nLength == 0 ? EmptyOf<TChar>(pThis) : MakeCopy(pText, nLength);
    }
    if (nResult == 0) return EmptyOf<TChar>(pThis);
    auto* p = NewBlank<TChar>(nResult);
    if (!p) return nullptr;
    TChar* pOut = p->WritableChars();
    int32_t nFrom = 0;
    for (int32_t f = FindImpl(pText, nLength, pPattern, 0, nPattern); f >= 0;
         f = FindImpl(pText, nLength, pPattern, nFrom, nPattern)) {
        CountedCopy(pOut, pText + nFrom, f - nFrom);
        pOut += f - nFrom;
        CountedCopy(pOut, pReplacement, nReplacement);
        pOut += nReplacement;
        nFrom = f + nPattern;
        if (!bAll) break;
    }
    CountedCopy(pOut, pText + nFrom, nLength - nFrom);
    return Hold<TChar>(p);
}

// 0 when the pattern stands at nPos of the text; INT32_MIN for nPos means "at the end".
template <class TChar>
int32_t CompareAtImpl(const TChar* pText, int32_t nLength, const TChar* pPattern, int32_t nPattern,
                      int32_t nPos) noexcept {
    if (!pPattern) return -1;
    nLength = TextLength(pText, nLength);
    nPattern = TextLength(pPattern, nPattern);
    if (nPos == INT32_MIN) {
        if (nLength < nPattern) return -1;
        nPos = nLength - nPattern;
    }
    if (nPos < 0) return -1;
    if (nPos > nLength) nPos = nLength;
    const int32_t nFit = nPattern < nLength - nPos ? nPattern : nLength - nPos;
    for (int32_t i = 0; i < nFit; ++i) {
        if (pText[nPos + i] != pPattern[i]) return UnitDifference(pText[nPos + i], pPattern[i]);
    }
    return nPattern > nLength - nPos ? 1 : 0;
}

template <class TChar>
TStringRef<TChar> FillImpl(COrlimStringConstructor* pThis, TChar ch, int32_t nCount) noexcept {
    if (nCount <= 0) return EmptyOf<TChar>(pThis);
    auto* p = NewBlank<TChar>(nCount);
    if (!p) return nullptr;
    TChar* pOut = p->WritableChars();
    for (int32_t i = 0; i < nCount; ++i) pOut[i] = ch;
    return Hold<TChar>(p);
}

// A wide string object of the builder's text; the empty text gives a new empty object.
TRef<IWideString> FromBuilder(const CStringBuilder& builder) noexcept {
    return MakeCopy<char16_t>(builder.GetChars(), builder.GetChars() ? builder.GetLength() : 0);
}

}  // namespace

// ---- Object -------------------------------------------------------------------------------------

COrlimStringConstructor::~COrlimStringConstructor() {
    if (INarrowString* p = m_pEmptyNarrow.exchange(nullptr)) p->Release();
    if (IWideString* p = m_pEmptyWide.exchange(nullptr)) p->Release();
}

IObject* COrlimStringConstructor::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimStringConstructor:
        case IID_Object:
            return Iface<IOrlimStringConstructor>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---- Creation -----------------------------------------------------------------------------------

INarrowString** COrlimStringConstructor::CreateNarrowFromSpan(INarrowString** ppOut, const SNarrowSpan& span) {
    return CreateNarrow(ppOut, span.pData, span.nSize);
}

INarrowString** COrlimStringConstructor::CreateNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) {
    const int32_t n = TextLength(pText, nLength);
    return Out(ppOut, MakeCopy(pText, n));
}

IWideString** COrlimStringConstructor::CreateWideFromSpan(IWideString** ppOut, const SWideSpan& span) {
    // The size is in bytes: an odd last byte is not a whole unit and is left out.
    return CreateWide(ppOut, static_cast<const char16_t*>(span.pData), span.nSize < 0 ? -1 : span.nSize / 2);
}

IWideString** COrlimStringConstructor::CreateWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) {
    const int32_t n = TextLength(pText, nLength);
    return Out(ppOut, MakeCopy(pText, n));
}

IWideString** COrlimStringConstructor::CreateWideZ(IWideString** ppOut, const char16_t* pszText) {
    return CreateWide(ppOut, pszText, -1);
}

IWideString** COrlimStringConstructor::CreateWideMax(IWideString** ppOut, const char16_t* pText, int32_t nMax) {
    int32_t n = 0;
    if (pText) {
        while (n < nMax && pText[n]) ++n;
    }
    return Out(ppOut, MakeCopy(pText, n));
}

INarrowString** COrlimStringConstructor::EmptyNarrow(INarrowString** ppOut) {
    return Out(ppOut, KeptEmpty<INarrowString, CNarrowString>(m_pEmptyNarrow));
}

IWideString** COrlimStringConstructor::EmptyWide(IWideString** ppOut) {
    return Out(ppOut, KeptEmpty<IWideString, CWideString>(m_pEmptyWide));
}

INarrowString** COrlimStringConstructor::FillNarrow(INarrowString** ppOut, char ch, int32_t nCount) {
    return Out(ppOut, FillImpl(this, ch, nCount));
}

IWideString** COrlimStringConstructor::FillWide(IWideString** ppOut, char16_t ch, int32_t nCount) {
    return Out(ppOut, FillImpl(this, ch, nCount));
}

// ---- Formatting ---------------------------------------------------------------------------------

IWideString** COrlimStringConstructor::FormatArgs(IWideString** ppOut, const char16_t* pszFormat, va_list args) {
    if (!pszFormat) return Out(ppOut, TRef<IWideString>());
    CStringBuilder builder;
    builder.AppendFormatV(pszFormat, args);
    return Out(ppOut, FromBuilder(builder));
}

IWideString** COrlimStringConstructor::Format(IWideString** ppOut, const char16_t* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    FormatArgs(ppOut, pszFormat, args);
    va_end(args);
    return ppOut;
}

// The narrow format is decoded from the ANSI code page, formatted in wide and encoded back.
INarrowString** COrlimStringConstructor::FormatArgsNarrow(INarrowString** ppOut, const char* pszFormat,
                                                          va_list args) {
    TRef<INarrowString> pResult;
    TRef<IOrlimStringConverter> pConverter;
    if (pszFormat && CreateInstanceById(pConverter)) {
        TRef<IWideString> pFormat;
        pConverter->ToWideChars(pFormat.Receive(), 0, pszFormat, -1);
        if (pFormat) {
            CStringBuilder builder;
            builder.AppendFormatV(pFormat->m_pChars, args);
            pConverter->ToNarrowChars(pResult.Receive(), 0, builder.GetChars() ? builder.GetChars() : u"",
                                      builder.GetChars() ? builder.GetLength() : 0);
        }
    }
    return Out(ppOut, std::move(pResult));
}

INarrowString** COrlimStringConstructor::FormatNarrow(INarrowString** ppOut, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    FormatArgsNarrow(ppOut, pszFormat, args);
    va_end(args);
    return ppOut;
}

// ---- Editing ------------------------------------------------------------------------------------

INarrowString** COrlimStringConstructor::ConcatNarrow(INarrowString** ppOut, const char* pA, int32_t nA,
                                                      const char* pB, int32_t nB) {
    return Out(ppOut, ConcatImpl(this, pA, nA, pB, nB));
}

IWideString** COrlimStringConstructor::ConcatWide(IWideString** ppOut, const char16_t* pA, int32_t nA,
                                                  const char16_t* pB, int32_t nB) {
    return Out(ppOut, ConcatImpl(this, pA, nA, pB, nB));
}

INarrowString** COrlimStringConstructor::SubstringNarrow(INarrowString** ppOut, const char* pText, int32_t nLength,
                                                         int32_t nStart, int32_t nCount) {
    return Out(ppOut, SubstringImpl(this, pText, nLength, nStart, nCount));
}

IWideString** COrlimStringConstructor::SubstringWide(IWideString** ppOut, const char16_t* pText, int32_t nLength,
                                                     int32_t nStart, int32_t nCount) {
    return Out(ppOut, SubstringImpl(this, pText, nLength, nStart, nCount));
}

INarrowString** COrlimStringConstructor::InsertNarrow(INarrowString** ppOut, const char* pText, int32_t nLength,
                                                      int32_t nPos, const char* pInsert, int32_t nInsert) {
    return Out(ppOut, InsertImpl(this, pText, nLength, nPos, pInsert, nInsert));
}

IWideString** COrlimStringConstructor::InsertWide(IWideString** ppOut, const char16_t* pText, int32_t nLength,
                                                  int32_t nPos, const char16_t* pInsert, int32_t nInsert) {
    return Out(ppOut, InsertImpl(this, pText, nLength, nPos, pInsert, nInsert));
}

INarrowString** COrlimStringConstructor::RemoveNarrow(INarrowString** ppOut, const char* pText, int32_t nLength,
                                                      int32_t nPos, int32_t nCount) {
    return Out(ppOut, RemoveImpl(this, pText, nLength, nPos, nCount));
}

IWideString** COrlimStringConstructor::RemoveWide(IWideString** ppOut, const char16_t* pText, int32_t nLength,
                                                  int32_t nPos, int32_t nCount) {
    return Out(ppOut, RemoveImpl(this, pText, nLength, nPos, nCount));
}

// ---- Comparison and search ----------------------------------------------------------------------

int32_t COrlimStringConstructor::CompareNarrow(const char* pA, int32_t nA, const char* pB, int32_t nB) {
    return CompareImpl(pA, nA, pB, nB);
}

int32_t COrlimStringConstructor::CompareWide(const char16_t* pA, int32_t nA, const char16_t* pB, int32_t nB) {
    return CompareImpl(pA, nA, pB, nB);
}

int32_t COrlimStringConstructor::FindCharNarrow(const char* pText, int32_t nLength, char ch, int32_t nStart) {
    return FindCharImpl(pText, nLength, ch, nStart);
}

int32_t COrlimStringConstructor::FindCharWide(const char16_t* pText, int32_t nLength, char16_t ch, int32_t nStart) {
    return FindCharImpl(pText, nLength, ch, nStart);
}

int32_t COrlimStringConstructor::FindLastCharNarrow(const char* pText, int32_t nLength, char ch, int32_t nStart) {
    return FindLastCharImpl(pText, nLength, ch, nStart);
}

int32_t COrlimStringConstructor::FindLastCharWide(const char16_t* pText, int32_t nLength, char16_t ch,
                                                  int32_t nStart) {
    return FindLastCharImpl(pText, nLength, ch, nStart);
}

int32_t COrlimStringConstructor::FindAnyOfNarrow(const char* pText, int32_t nLength, const char* pSet,
                                                 int32_t nStart, int32_t nSetLength) {
    return FindAnyOfImpl(pText, nLength, pSet, nStart, nSetLength);
}

int32_t COrlimStringConstructor::FindAnyOfWide(const char16_t* pText, int32_t nLength, const char16_t* pSet,
                                               int32_t nStart, int32_t nSetLength) {
    return FindAnyOfImpl(pText, nLength, pSet, nStart, nSetLength);
}

int32_t COrlimStringConstructor::FindLastAnyOfNarrow(const char* pText, int32_t nLength, const char* pSet,
                                                     int32_t nStart, int32_t nSetLength) {
    return FindLastAnyOfImpl(pText, nLength, pSet, nStart, nSetLength);
}

int32_t COrlimStringConstructor::FindLastAnyOfWide(const char16_t* pText, int32_t nLength, const char16_t* pSet,
                                                   int32_t nStart, int32_t nSetLength) {
    return FindLastAnyOfImpl(pText, nLength, pSet, nStart, nSetLength);
}

int32_t COrlimStringConstructor::FindNarrow(const char* pText, int32_t nLength, const char* pPattern,
                                            int32_t nStart, int32_t nPatternLength) {
    return FindImpl(pText, nLength, pPattern, nStart, nPatternLength);
}

int32_t COrlimStringConstructor::FindWide(const char16_t* pText, int32_t nLength, const char16_t* pPattern,
                                          int32_t nStart, int32_t nPatternLength) {
    return FindImpl(pText, nLength, pPattern, nStart, nPatternLength);
}

int32_t COrlimStringConstructor::CompareAtNarrow(const char* pText, int32_t nLength, const char* pPattern,
                                                 int32_t nPatternLength, int32_t nPos) {
    return CompareAtImpl(pText, nLength, pPattern, nPatternLength, nPos);
}

int32_t COrlimStringConstructor::CompareAtWide(const char16_t* pText, int32_t nLength, const char16_t* pPattern,
                                               int32_t nPatternLength, int32_t nPos) {
    return CompareAtImpl(pText, nLength, pPattern, nPatternLength, nPos);
}

// ---- Trimming and replacing ---------------------------------------------------------------------

INarrowString** COrlimStringConstructor::TrimLeftNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) {
    return Out(ppOut, TrimLeftImpl(this, pText, nLength));
}

IWideString** COrlimStringConstructor::TrimLeftWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) {
    return Out(ppOut, TrimLeftImpl(this, pText, nLength));
}

INarrowString** COrlimStringConstructor::TrimRightNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) {
    return Out(ppOut, TrimRightImpl(this, pText, nLength));
}

IWideString** COrlimStringConstructor::TrimRightWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) {
    return Out(ppOut, TrimRightImpl(this, pText, nLength));
}

INarrowString** COrlimStringConstructor::TrimNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) {
    return Out(ppOut, TrimImpl(this, pText, nLength));
}

IWideString** COrlimStringConstructor::TrimWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) {
    return Out(ppOut, TrimImpl(this, pText, nLength));
}

INarrowString** COrlimStringConstructor::ReplaceNarrow(INarrowString** ppOut, const char* pText, int32_t nLength,
                                                       const char* pPattern, int32_t nPatternLength,
                                                       const char* pReplacement, int32_t nReplacementLength,
                                                       bool bAll) {
    return Out(ppOut, ReplaceImpl(this, pText, nLength, pPattern, nPatternLength, pReplacement,
                                  nReplacementLength, bAll));
}

IWideString** COrlimStringConstructor::ReplaceWide(IWideString** ppOut, const char16_t* pText, int32_t nLength,
                                                   const char16_t* pPattern, int32_t nPatternLength,
                                                   const char16_t* pReplacement, int32_t nReplacementLength,
                                                   bool bAll) {
    return Out(ppOut, ReplaceImpl(this, pText, nLength, pPattern, nPatternLength, pReplacement,
                                  nReplacementLength, bAll));
}

IWideString** COrlimStringConstructor::TrimChars(IWideString** ppOut, IWideString* pText,
                                                 const char16_t* pszTrimSet) {
    if (!pText) return Out(ppOut, TRef<IWideString>());
    if (!pszTrimSet) return Out(ppOut, TRef<IWideString>(pText));
    const int32_t nSet = TextLength(pszTrimSet, -1);
    const char16_t* p = pText->m_pChars;
    const int32_t nLength = pText->m_nLength;
    int32_t i = 0;
    while (i < nLength && InSet(p[i], pszTrimSet, nSet)) ++i;
    int32_t j = nLength - 1;
    while (j >= i && InSet(p[j], pszTrimSet, nSet)) --j;
    return Out(ppOut, SubstringImpl(this, p, nLength, i, j - i + 1));
}

// ---- Splitting and joining ----------------------------------------------------------------------

IOrlimSmartArray** COrlimStringConstructor::SplitWide(IOrlimSmartArray** ppOut, const char16_t* pText,
                                                      int32_t nLength, char16_t chSeparator) {
    TRef<IOrlimSmartArray> pArray;
    if (pText && CreateInstanceById(pArray)) {
        nLength = TextLength(pText, nLength);
        int32_t nFrom = 0;
        for (;;) {
            int32_t nEnd = FindCharImpl(pText, nLength, chSeparator, nFrom);
            if (nEnd < 0) nEnd = nLength;
            TRef<IWideString> pPiece = MakeCopy(pText + nFrom, nEnd - nFrom);
            if (!pPiece || pArray->Add(pPiece.Get()) < 0) {
                pArray = nullptr;  // a list with a piece missing would be a wrong answer
                break;
            }
            if (nEnd == nLength) break;
            nFrom = nEnd + 1;
        }
    }
    return Out(ppOut, std::move(pArray));
}

// The items are taken once into a local snapshot, so the length counted is the length copied even
// when another thread changes the array meanwhile. An item that is not a wide string reads as the
// empty text.
IWideString** COrlimStringConstructor::JoinWide(IWideString** ppOut, IOrlimSmartArray* pArray,
                                                char16_t chSeparator) {
    if (!pArray) return Out(ppOut, TRef<IWideString>());
    const int32_t nCount = pArray->Count();
    if (nCount <= 0) return Out(ppOut, MakeCopy<char16_t>(u"", 0));
    TRef<IObject>* pItems = new (std::nothrow) TRef<IObject>[size_t(nCount)];
    if (!pItems) return Out(ppOut, TRef<IWideString>());
    int64_t nTotal = nCount - 1;
    for (int32_t i = 0; i < nCount; ++i) {
        pItems[i] = pArray->At(i);
        if (IWideString* pItem = QueryAs<IWideString>(pItems[i].Get())) nTotal += pItem->m_nLength;
    }
    CWideString* p = NewBlank<char16_t>(nTotal);
    if (p) {
        char16_t* pOut = p->WritableChars();
        for (int32_t i = 0; i < nCount; ++i) {
            if (i > 0) *pOut++ = chSeparator;
            if (IWideString* pItem = QueryAs<IWideString>(pItems[i].Get())) {
                CountedCopy(pOut, pItem->m_pChars, pItem->m_nLength);
                pOut += pItem->m_nLength;
            }
        }
    }
    delete[] pItems;
    return Out(ppOut, Hold<char16_t>(p));
}

IOrlimSmartArray** COrlimStringConstructor::SplitLines(IOrlimSmartArray** ppOut, IWideString* pText) {
    if (!pText) return Out(ppOut, TRef<IOrlimSmartArray>());
    TRef<IOrlimSmartArray> pLines;
    SplitWide(pLines.Receive(), pText->m_pChars, pText->m_nLength, u'\n');
    if (pLines) {
        const int32_t nCount = pLines->Count();
        for (int32_t i = 0; i < nCount; ++i) {
            TRef<IObject> pItem = pLines->At(i);
            IWideString* pLine = QueryAs<IWideString>(pItem.Get());
            if (pLine && pLine->m_nLength > 0 && pLine->m_pChars[pLine->m_nLength - 1] == u'\r') {
                TRef<IWideString> pCut = MakeCopy(pLine->m_pChars, pLine->m_nLength - 1);
                if (pCut) (void)pLines->SetAt(i, pCut.Get());  // the index was just read: cannot be out of range
            }
        }
    }
    return Out(ppOut, std::move(pLines));
}

IOrlimSmartSimpleBank** COrlimStringConstructor::SplitToBank(IOrlimSmartSimpleBank** ppOut, IWideString* pText,
                                                             char16_t chPairSeparator, char16_t chKeySeparator,
                                                             const char16_t* pszTrimSet) {
    TRef<IOrlimSmartSimpleBank> pBank;
    if (pText && chPairSeparator && chKeySeparator && CreateInstanceById(pBank)) {
        // Keys are compared case-sensitively by the wide string comparator.
        TRef<IObject> pComparatorObject = TRef<IObject>::Adopt(CreateInstanceRaw(IID_OrlimUStringComparator, 0));
        IKeyComparator* pComparator = QueryAs<IKeyComparator>(pComparatorObject.Get());
        IBankWriter* pWriter = QueryAs<IBankWriter>(pBank.Get());
        if (pWriter && pComparator) {
            (void)pBank->SetComparator(pComparator);  // always XRES_OK
            TRef<IOrlimSmartArray> pPairs;
            SplitWide(pPairs.Receive(), pText->m_pChars, pText->m_nLength, chPairSeparator);
            const int32_t nPairs = pPairs ? pPairs->Count() : 0;
            for (int32_t i = 0; i < nPairs; ++i) {
                TRef<IObject> pItem = pPairs->At(i);
                IWideString* pPair = QueryAs<IWideString>(pItem.Get());
                if (!pPair) continue;
                TRef<IOrlimSmartArray> pParts;
                SplitWide(pParts.Receive(), pPair->m_pChars, pPair->m_nLength, chKeySeparator);
                if (!pParts || pParts->Count() < 2) continue;
                TRef<IObject> pKeyPart = pParts->At(0);
                TRef<IObject> pValuePart = pParts->At(1);
                TRef<IWideString> pKey, pValue;
                TrimChars(pKey.Receive(), QueryAs<IWideString>(pKeyPart.Get()), pszTrimSet);
                TrimChars(pValue.Receive(), QueryAs<IWideString>(pValuePart.Get()), pszTrimSet);
                if (pKey) (void)pWriter->Put(pKey.Get(), pValue.Get());  // Put always returns 0
            }
        } else {
            pBank = nullptr;
        }
    }
    return Out(ppOut, std::move(pBank));
}

// ---- Text helpers -------------------------------------------------------------------------------

IWideString** COrlimStringConstructor::Indent(IWideString** ppOut, int32_t nCount) {
    if (nCount > INT32_MAX / 2) return Out(ppOut, TRef<IWideString>());
    return Out(ppOut, FillImpl<char16_t>(this, u' ', nCount * 2));
}

IWideString** COrlimStringConstructor::GetStatusComment(IWideString** ppOut, IObject* pObject) {
    TRef<IWideString> pComment;
    if (IStatusComment* pStatus = QueryAs<IStatusComment>(pObject)) pStatus->GetStatusComment(pComment.Receive());
    return Out(ppOut, std::move(pComment));
}

IWideString** COrlimStringConstructor::DescribeObject(IWideString** ppOut, IObject* pObject, bool bWithComment) {
    if (!pObject) return Out(ppOut, TRef<IWideString>());
    TRef<IWideString> pName;
    IClassInfo* pInfo = QueryAs<IClassInfo>(pObject);
    const char* pszClass = pInfo ? pInfo->GetClassName() : nullptr;
    if (pszClass) {
        TRef<IOrlimStringConverter> pConverter;
        if (CreateInstanceById(pConverter)) pConverter->ToWideChars(pName.Receive(), 0, pszClass, -1);
    }
    if (!pName && pszClass) {
        // No converter: registered class names are ASCII, so widening each byte is exact for them.
        CStringBuilder builder;
        for (const char* q = pszClass; *q; ++q) builder.AppendChar(char16_t(uint8_t(*q)));
        pName = FromBuilder(builder);
    }
    if (!pName && !pszClass) CreateWideZ(pName.Receive(), u"unknown");
    if (bWithComment && pName) {
        TRef<IWideString> pComment;
        GetStatusComment(pComment.Receive(), pObject);
        if (pComment) {
            CStringBuilder builder(pName->m_pChars, pName->m_nLength);
            builder.Append(u" [", 2);
            builder.Append(pComment->m_pChars, pComment->m_nLength);
            builder.AppendChar(u']');
            pName = FromBuilder(builder);
        }
    }
    return Out(ppOut, std::move(pName));
}

namespace {

void AppendIndent(CStringBuilder& builder, int32_t nIndent) noexcept {
    if (nIndent > 0) builder.AppendSpaces(nIndent > INT32_MAX / 2 ? INT32_MAX : nIndent * 2);
}

// "<time text> (<milliseconds>)"; the time text is left out without a converter.
void AppendTimeSpan(CStringBuilder& builder, IOrlimToStringConverter* pConverter, int64_t tSpan) noexcept {
    if (pConverter) {
        TRef<IWideString> pText;
        pConverter->TimeToText(pText.Receive(), tSpan, u"d ", false, true);
        if (pText) builder.Append(pText->m_pChars, pText->m_nLength);
    }
    builder.Append(u" (", 2);
    builder.AppendInt64(tSpan / kTimeUnitsPerMs);
    builder.AppendChar(u')');
}

void AppendTimeLine(CStringBuilder& builder, ITimePosition* pTime, int32_t nIndent) noexcept {
    const int64_t tPosition = pTime->GetPosition();
    const int64_t tTotal = pTime->GetTotal();
    AppendIndent(builder, nIndent);
    builder.Append(u"time", 4);
    if (tTotal > 0 && tPosition >= 0) {
        // Tenths of a percent; the product is taken in 128 bits so that long spans cannot wrap.
        const int64_t nPerMille = int64_t((__int128(tPosition) + 1) * 1000 / tTotal);
        builder.Append(u" (", 2);
        builder.AppendInt64(nPerMille / 10);
        builder.AppendChar(u'.');
        builder.AppendInt64(nPerMille % 10);
        builder.Append(u"%)", 2);
    }
    builder.Append(u": ", 2);
    TRef<IOrlimToStringConverter> pConverter;
    (void)CreateInstanceById(pConverter);  // without it the time texts are left out
    if (tPosition < 0) {
        builder.Append(u"unknown", 7);
    } else {
        AppendTimeSpan(builder, pConverter.Get(), tPosition);
    }
    builder.Append(u" / ", 3);
    if (tTotal < -1) {
        builder.Append(u"unknown", 7);
    } else {
        AppendTimeSpan(builder, pConverter.Get(), tTotal);
    }
    builder.Append(u"\r\n", 2);
}

}  // namespace

IWideString** COrlimStringConstructor::FormatPosition(IWideString** ppOut, IObject* pObject, int32_t nIndent) {
    TRef<IObject> pHeld = TRef<IObject>::Adopt(pObject);  // the caller's reference, released at the end
    CStringBuilder builder;
    if (ITimePosition* pTime = QueryAs<ITimePosition>(pObject)) AppendTimeLine(builder, pTime, nIndent);
    if (ISamplePosition* pSample = QueryAs<ISamplePosition>(pObject)) {
        const int64_t nSample = pSample->GetPosition();
        if (nSample >= 0) {
            AppendIndent(builder, nIndent);
            builder.Append(u"sample: ", 8);
            builder.AppendInt64(nSample);
            builder.AppendChar(u'/');
            builder.AppendInt64(pSample->GetTotal());
            builder.Append(u"\r\n", 2);
        }
    }
    if (ISeekableStream* pStream = QueryAs<ISeekableStream>(pObject)) {
        AppendIndent(builder, nIndent);
        builder.Append(u"bin: ", 5);
        builder.AppendInt64(pStream->GetPosition() >> 10);
        builder.AppendChar(u'/');
        builder.AppendInt64(pStream->GetSize() >> 10);
        builder.Append(u"\r\n", 2);
    }
    if (IPercentPosition* pPercent = QueryAs<IPercentPosition>(pObject)) {
        const int64_t nDone = pPercent->GetPosition();
        const int64_t nWhole = pPercent->GetTotal();
        if (nDone >= 0 && nWhole > 0) {
            AppendIndent(builder, nIndent);
            builder.Append(u"percent: ", 9);
            builder.AppendInt64(MulDiv64Scaled(nDone, 100, nWhole));
            builder.Append(u"%\r\n", 3);
        }
    }
    return Out(ppOut, FromBuilder(builder));
}

bool COrlimStringConstructor::IsMsisdn(IWideString* pText) {
    return pText && CompareAtImpl<char16_t>(pText->m_pChars, pText->m_nLength, u"msisdn-", 7, 0) == 0;
}

bool COrlimStringConstructor::IsEmailAddress(IWideString* pText) {
    if (!pText) return false;
    const char16_t* p = pText->m_pChars;
    const int32_t nLength = pText->m_nLength;
    const int32_t nAt = FindCharImpl(p, nLength, u'@', 0);
    if (nAt <= 0) return false;
    const int32_t nDot = FindCharImpl(p, nLength, u'.', nAt + 1);
    if (nDot <= nAt + 1) return false;
    if (FindCharImpl(p, nLength, u'@', nDot + 1) >= 0) return false;
    if (nDot >= nLength - 1) return false;
    for (const char16_t* q = p; *q; ++q) {
        const char16_t c = *q;
        const bool bAllowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                              c == u'-' || c == u'.' || c == u'@' || c == u'_';
        if (!bAllowed) return false;
    }
    return true;
}

// A row matches at a position when all of its pattern's units equal the text's units from there;
// the text's terminating NUL differs from every pattern unit, so no comparison runs past the end.
// A row with an empty pattern never matches (it would match nothing and never move on).
IWideString** COrlimStringConstructor::ReplaceByTable(IWideString** ppOut, IWideString* pText,
                                                      const SStringReplaceRow* pTable) {
    if (!pText) return Out(ppOut, TRef<IWideString>());
    const char16_t* p = pText->m_pChars;
    const int32_t nLength = pText->m_nLength;
    CStringBuilder builder;
    bool bBuilding = false;
    int32_t nPos = 0;
    while (nPos < nLength) {
        const SStringReplaceRow* pMatch = nullptr;
        int32_t nMatched = 0;
        for (const SStringReplaceRow* pRow = pTable; pRow && pRow->pszPattern; ++pRow) {
            const char16_t* pszPattern = pRow->pszPattern;
            if (!pszPattern[0] || pszPattern[0] != p[nPos]) continue;
            int32_t k = 1;
            while (pszPattern[k] && pszPattern[k] == p[nPos + k]) ++k;
            if (!pszPattern[k]) {
                pMatch = pRow;
                nMatched = k;
                break;
            }
        }
        if (pMatch) {
            if (!bBuilding) {
                builder.Append(p, nPos);
                bBuilding = true;
            }
            if (pMatch->pszReplacement) builder.Append(pMatch->pszReplacement, -1);
            nPos += nMatched;
        } else {
            if (bBuilding) builder.AppendChar(p[nPos]);
            ++nPos;
        }
    }
    if (!bBuilding) return Out(ppOut, TRef<IWideString>(pText));
    return Out(ppOut, FromBuilder(builder));
}

// Every "\u" is followed by up to four hexadecimal digits, parsed by the number-text service; the
// low 16 bits become one unit and the six characters (fewer at the end) are consumed.
IWideString** COrlimStringConstructor::DecodeUnicodeEscapes(IWideString** ppOut, IWideString* pText) {
    TRef<IWideString> pHeld = TRef<IWideString>::Adopt(pText);  // the caller's reference, released at the end
    if (!pText) return Out(ppOut, TRef<IWideString>());
    TRef<IStringNumber> pNumbers;
    (void)CreateInstanceById(pNumbers);  // without it every escape decodes to 0
    CStringBuilder builder;
    const char16_t* pRest = pText->m_pChars;
    int32_t nRest = pText->m_nLength;
    for (int32_t nAt = FindImpl<char16_t>(pRest, nRest, u"\\u", 0, 2); nAt >= 0;
         nAt = FindImpl<char16_t>(pRest, nRest, u"\\u", 0, 2)) {
        builder.Append(pRest, nAt);
        const int32_t nDigits = nRest - nAt - 2 < 4 ? nRest - nAt - 2 : 4;
        uint64_t nValue = 0;
        if (pNumbers) {
            TRef<IWideString> pDigits = MakeCopy(pRest + nAt + 2, nDigits);
            int32_t nStatus = 0;
            if (pDigits) nValue = pNumbers->ParseIntegerRadix(pDigits.Get(), 16, &nStatus);
        }
        builder.AppendChar(char16_t(nValue & 0xFFFF));
        const int32_t nConsumed = nAt + 2 + nDigits;
        pRest += nConsumed;
        nRest -= nConsumed;
    }
    builder.Append(pRest, nRest);
    return Out(ppOut, FromBuilder(builder));
}

// ---- Registration -------------------------------------------------------------------------------

void RegisterStringConstructorClasses() noexcept {
    BindRegisteredClass(IID_OrlimStringConstructor, 0, ConstructClass<COrlimStringConstructor>);
}

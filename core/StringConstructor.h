// StringConstructor.h: COrlimStringConstructor (120), the shared service that makes string objects.
#pragma once
#include <atomic>
#include "core/IOrlimStringConstructor.h"
#include "core/IPercentPosition.h"
#include "core/ISamplePosition.h"
#include "core/ITimePosition.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// The one shared instance lives from kernel start to kernel shutdown (share mode 2). It keeps no
// per-call state and takes no lock: every slot reads its inputs and makes new objects. Its only
// members are the two cached empty strings, each published once by a compare-and-swap, so two
// threads that ask for one at the same time end up with the same object.
class COrlimStringConstructor final
    : public TLockableObject<IOrlimStringConstructor, TClassInfo<IID_OrlimStringConstructor, 0, 237>> {
public:
    COrlimStringConstructor() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;

    INarrowString** CreateNarrowFromSpan(INarrowString** ppOut, const SNarrowSpan& span) override;
    INarrowString** CreateNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) override;
    IWideString** CreateWideFromSpan(IWideString** ppOut, const SWideSpan& span) override;
    IWideString** CreateWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) override;
    IWideString** CreateWideZ(IWideString** ppOut, const char16_t* pszText) override;
    IWideString** CreateWideMax(IWideString** ppOut, const char16_t* pText, int32_t nMax) override;
    INarrowString** EmptyNarrow(INarrowString** ppOut) override;
    IWideString** EmptyWide(IWideString** ppOut) override;
    INarrowString** FillNarrow(INarrowString** ppOut, char ch, int32_t nCount) override;
    IWideString** FillWide(IWideString** ppOut, char16_t ch, int32_t nCount) override;
    INarrowString** FormatArgsNarrow(INarrowString** ppOut, const char* pszFormat, va_list args) override;
    IWideString** FormatArgs(IWideString** ppOut, const char16_t* pszFormat, va_list args) override;
    INarrowString** FormatNarrow(INarrowString** ppOut, const char* pszFormat, ...) override;
    IWideString** Format(IWideString** ppOut, const char16_t* pszFormat, ...) override;
    INarrowString** ConcatNarrow(INarrowString** ppOut, const char* pA, int32_t nA, const char* pB,
                                 int32_t nB) override;
    IWideString** ConcatWide(IWideString** ppOut, const char16_t* pA, int32_t nA, const char16_t* pB,
                             int32_t nB) override;
    INarrowString** SubstringNarrow(INarrowString** ppOut, const char* pText, int32_t nLength, int32_t nStart,
                                    int32_t nCount) override;
    IWideString** SubstringWide(IWideString** ppOut, const char16_t* pText, int32_t nLength, int32_t nStart,
                                int32_t nCount) override;
    INarrowString** InsertNarrow(INarrowString** ppOut, const char* pText, int32_t nLength, int32_t nPos,
                                 const char* pInsert, int32_t nInsert) override;
    IWideString** InsertWide(IWideString** ppOut, const char16_t* pText, int32_t nLength, int32_t nPos,
                             const char16_t* pInsert, int32_t nInsert) override;
    INarrowString** RemoveNarrow(INarrowString** ppOut, const char* pText, int32_t nLength, int32_t nPos,
                                 int32_t nCount) override;
    IWideString** RemoveWide(IWideString** ppOut, const char16_t* pText, int32_t nLength, int32_t nPos,
                             int32_t nCount) override;
    int32_t CompareNarrow(const char* pA, int32_t nA, const char* pB, int32_t nB) override;
    int32_t CompareWide(const char16_t* pA, int32_t nA, const char16_t* pB, int32_t nB) override;
    int32_t FindCharNarrow(const char* pText, int32_t nLength, char ch, int32_t nStart) override;
    int32_t FindCharWide(const char16_t* pText, int32_t nLength, char16_t ch, int32_t nStart) override;
    int32_t FindLastCharNarrow(const char* pText, int32_t nLength, char ch, int32_t nStart) override;
    int32_t FindLastCharWide(const char16_t* pText, int32_t nLength, char16_t ch, int32_t nStart) override;
    int32_t FindAnyOfNarrow(const char* pText, int32_t nLength, const char* pSet, int32_t nStart,
                            int32_t nSetLength) override;
    int32_t FindAnyOfWide(const char16_t* pText, int32_t nLength, const char16_t* pSet, int32_t nStart,
                          int32_t nSetLength) override;
    int32_t FindLastAnyOfNarrow(const char* pText, int32_t nLength, const char* pSet, int32_t nStart,
                                int32_t nSetLength) override;
    int32_t FindLastAnyOfWide(const char16_t* pText, int32_t nLength, const char16_t* pSet, int32_t nStart,
                              int32_t nSetLength) override;
    int32_t FindNarrow(const char* pText, int32_t nLength, const char* pPattern, int32_t nStart,
                       int32_t nPatternLength) override;
    int32_t FindWide(const char16_t* pText, int32_t nLength, const char16_t* pPattern, int32_t nStart,
                     int32_t nPatternLength) override;
    INarrowString** TrimLeftNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) override;
    IWideString** TrimLeftWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) override;
    IOrlimSmartArray** SplitWide(IOrlimSmartArray** ppOut, const char16_t* pText, int32_t nLength,
                                 char16_t chSeparator) override;
    IWideString** JoinWide(IWideString** ppOut, IOrlimSmartArray* pArray, char16_t chSeparator) override;
    INarrowString** TrimRightNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) override;
    IWideString** TrimRightWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) override;
    INarrowString** TrimNarrow(INarrowString** ppOut, const char* pText, int32_t nLength) override;
    IWideString** TrimWide(IWideString** ppOut, const char16_t* pText, int32_t nLength) override;
    INarrowString** ReplaceNarrow(INarrowString** ppOut, const char* pText, int32_t nLength, const char* pPattern,
                                  int32_t nPatternLength, const char* pReplacement, int32_t nReplacementLength,
                                  bool bAll) override;
    IWideString** ReplaceWide(IWideString** ppOut, const char16_t* pText, int32_t nLength, const char16_t* pPattern,
                              int32_t nPatternLength, const char16_t* pReplacement, int32_t nReplacementLength,
                              bool bAll) override;
    IWideString** Indent(IWideString** ppOut, int32_t nCount) override;
    IWideString** DescribeObject(IWideString** ppOut, IObject* pObject, bool bWithComment) override;
    IWideString** FormatPosition(IWideString** ppOut, IObject* pObject, int32_t nIndent) override;
    int32_t CompareAtNarrow(const char* pText, int32_t nLength, const char* pPattern, int32_t nPatternLength,
                            int32_t nPos) override;
    int32_t CompareAtWide(const char16_t* pText, int32_t nLength, const char16_t* pPattern, int32_t nPatternLength,
                          int32_t nPos) override;
    bool IsMsisdn(IWideString* pText) override;
    bool IsEmailAddress(IWideString* pText) override;
    IWideString** ReplaceByTable(IWideString** ppOut, IWideString* pText, const SStringReplaceRow* pTable) override;
    IWideString** GetStatusComment(IWideString** ppOut, IObject* pObject) override;
    IWideString** DecodeUnicodeEscapes(IWideString** ppOut, IWideString* pText) override;
    IOrlimSmartArray** SplitLines(IOrlimSmartArray** ppOut, IWideString* pText) override;
    IOrlimSmartSimpleBank** SplitToBank(IOrlimSmartSimpleBank** ppOut, IWideString* pText, char16_t chPairSeparator,
                                        char16_t chKeySeparator, const char16_t* pszTrimSet) override;
    IWideString** TrimChars(IWideString** ppOut, IWideString* pText, const char16_t* pszTrimSet) override;

private:
    ~COrlimStringConstructor() override;

    // The cached empty strings: null until first asked for, then kept (one reference each) until
    // the constructor dies. Published once by compare-and-swap.
    std::atomic<INarrowString*> m_pEmptyNarrow{nullptr};
    std::atomic<IWideString*> m_pEmptyWide{nullptr};
};

// Binds COrlimStringConstructor to its class-table row.
void RegisterStringConstructorClasses() noexcept;

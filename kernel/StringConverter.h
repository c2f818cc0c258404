// StringConverter.h: COrlimStringConverter, the shared converter between code-page text and UTF-16.
#pragma once
#include "core/IOrlimStringConstructor.h"
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimStringConverter.h"
#include "kernel/ObjectBase.h"

// Registered as "OrlimStringConverter" under 121, kind 0, share mode 1: the kernel's caching
// factory keeps one instance for the whole program. Answers 121 and 1 with IOrlimStringConverter,
// 19 and 21 with its class information.
//
// Every result string is made by the string constructor, taken once when the converter is built
// and held until it is destroyed. The constructor does not keep the converter, so the two shared
// instances form no cycle. Each conversion takes one scratch buffer from the kernel, sized from
// the input length alone, and frees it before returning.
//
// Nothing changes after construction, so every slot may run on any number of threads at once and
// no slot takes the object lock. Without a string constructor (none bound) every slot gives null,
// as it does when the kernel has no memory for the scratch buffer.
class COrlimStringConverter final
    : public TLockableObject<IOrlimStringConverter, TClassInfo<IID_OrlimStringConverter, 0, 818>> {
public:
    COrlimStringConverter() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    void ToWide(IWideString** ppOut, int32_t nCodePage, INarrowString* pString) override;
    // Unknown code pages give a new string of length 0. Ill-formed bytes become U+FFFD.
    void ToWideChars(IWideString** ppOut, int32_t nCodePage, const char* pBytes, int32_t nLength) override;
    void ToNarrow(INarrowString** ppOut, int32_t nCodePage, IWideString* pString) override;
    // Unknown code pages give a new string of length 0. Characters the page cannot hold become '?'
    // (U+FFFD in the Unicode forms for lone surrogates).
    void ToNarrowChars(INarrowString** ppOut, int32_t nCodePage, const char16_t* pText, int32_t nLength) override;
    // Code page 0 is UTF-8 here and answers as 65001 does.
    int32_t IsNonLeadByte(int32_t nCodePage, uint8_t nByte) override;
    void ToLower(INarrowString** ppOut, INarrowString* pString) override;
    void ToUpper(INarrowString** ppOut, INarrowString* pString) override;
    void ToLowerW(IWideString** ppOut, IWideString* pString) override;
    void ToUpperW(IWideString** ppOut, IWideString* pString) override;
    void ToLowerChars(INarrowString** ppOut, const char* pBytes, int32_t nLength) override;
    void ToUpperChars(INarrowString** ppOut, const char* pBytes, int32_t nLength) override;
    void ToLowerWChars(IWideString** ppOut, const char16_t* pText, int32_t nLength) override;
    void ToUpperWChars(IWideString** ppOut, const char16_t* pText, int32_t nLength) override;

private:
    // The narrow ASCII case slots: every byte in [chFrom, chFrom + 25] moves by nDelta.
    void MapAsciiCase(INarrowString** ppOut, const char* pBytes, int32_t nLength, char chFrom, int32_t nDelta);
    // The wide case slots, upper or lower.
    void MapWideCase(IWideString** ppOut, const char16_t* pText, int32_t nLength, bool bUpper);

    TRef<IOrlimStringConstructor> m_pConstructor;  // taken at construction; null when none is bound
};

// Binds COrlimStringConverter to its class table row.
void RegisterStringConverterClasses() noexcept;

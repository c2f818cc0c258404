// StringComparators.cpp: the string comparators' rules, MakeSmartBank and their registration.
#include "core/StringComparators.h"

#include "core/StringObjects.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimStringConverter.h"

namespace {

// Narrow: the byte as a signed 8-bit value.
inline int32_t NarrowValue(char c) noexcept { return int32_t(int8_t(c)); }
// Narrow, no case: 'a'-'z' become capitals first.
inline int32_t NarrowFolded(char c) noexcept {
    if (c >= 'a' && c <= 'z') c = char(c - 0x20);
    return int32_t(int8_t(c));
}
// Wide: the unit as an unsigned 16-bit value.
inline int32_t WideValue(char16_t c) noexcept { return int32_t(uint16_t(c)); }
// Wide, no case: 'a'-'z' and U+0430-U+044F become capitals first; nothing else is folded.
inline int32_t WideFolded(char16_t c) noexcept {
    if ((c >= u'a' && c <= u'z') || (c >= 0x0430 && c <= 0x044F)) c = char16_t(c - 0x20);
    return int32_t(uint16_t(c));
}

// The null rules, then the walk up to the first NUL of either text. Both texts end with a NUL at
// their length, so the walk stays inside both.
template <class IString, class TChar, int32_t (*Value)(TChar)>
int32_t CompareTexts(IObject* pA, IObject* pB) noexcept {
    IString* pStringA = QueryAs<IString>(pA);
    IString* pStringB = QueryAs<IString>(pB);
    if (!pStringB) return pStringA ? -1 : 0;
    if (!pStringA) return 1;
    const TChar* a = pStringA->m_pChars;
    const TChar* b = pStringB->m_pChars;
    for (int32_t i = 0;; ++i) {
        const int32_t va = Value(a[i]);
        const int32_t vb = Value(b[i]);
        if (va != vb) return vb - va;
        if (va == 0) return 0;
    }
}

}  // namespace

int32_t SNarrowCaseRule::Compare(IObject* pA, IObject* pB) noexcept {
    return CompareTexts<INarrowString, char, NarrowValue>(pA, pB);
}

uint64_t SNarrowCaseRule::Hash(IObject* pA) noexcept {
    INarrowString* p = QueryAs<INarrowString>(pA);
    return p ? p->GetHash() : 0;
}

int32_t SWideCaseRule::Compare(IObject* pA, IObject* pB) noexcept {
    return CompareTexts<IWideString, char16_t, WideValue>(pA, pB);
}

uint64_t SWideCaseRule::Hash(IObject* pA) noexcept {
    IWideString* p = QueryAs<IWideString>(pA);
    return p ? p->GetHash() : 0;
}

int32_t SNarrowNoCaseRule::Compare(IObject* pA, IObject* pB) noexcept {
    return CompareTexts<INarrowString, char, NarrowFolded>(pA, pB);
}

// The hash of the text lowered in A-Z, the converter's narrow lower-casing. Without a converter
// the same lowering is done here, so the hash never depends on whether the converter is there.
uint64_t SNarrowNoCaseRule::Hash(IObject* pA) noexcept {
    INarrowString* p = QueryAs<INarrowString>(pA);
    if (!p) return 0;
    TRef<IOrlimStringConverter> pConverter;
    if (CreateInstanceById(pConverter)) {
        TRef<INarrowString> pLower;
        pConverter->ToLowerChars(pLower.Receive(), p->m_pChars, p->m_nLength);
        if (pLower) return pLower->GetHash();
    }
    // Same steps as HashNarrowText over the lowered bytes, up to the first NUL.
    uint64_t h = 0;
    for (const char* q = p->m_pChars; *q; ++q) {
        char c = *q;
        if (c >= 'A' && c <= 'Z') c = char(c + 0x20);
        h += uint64_t(uint32_t(int32_t(int8_t(c))));
        h *= 1025;
        h ^= h >> 6;
    }
    h *= 9;
    h ^= h >> 11;
    return h * 32769;
}

int32_t SWideNoCaseRule::Compare(IObject* pA, IObject* pB) noexcept {
    return CompareTexts<IWideString, char16_t, WideFolded>(pA, pB);
}

// The hash of the text after the platform's full Unicode lower-casing (the converter). Without a
// converter only what Compare folds is lowered, which still keeps equal strings on equal hashes.
uint64_t SWideNoCaseRule::Hash(IObject* pA) noexcept {
    IWideString* p = QueryAs<IWideString>(pA);
    if (!p) return 0;
    TRef<IOrlimStringConverter> pConverter;
    if (CreateInstanceById(pConverter)) {
        TRef<IWideString> pLower;
        pConverter->ToLowerWChars(pLower.Receive(), p->m_pChars, p->m_nLength);
        if (pLower) return pLower->GetHash();
    }
    uint64_t h = 0;
    for (const char16_t* q = p->m_pChars; *q; ++q) {
        char16_t c = *q;
        if ((c >= u'A' && c <= u'Z') || (c >= 0x0410 && c <= 0x042F)) c = char16_t(c + 0x20);
        h += uint64_t(uint16_t(c));
        h *= 1025;
        h ^= h >> 6;
    }
    h *= 9;
    h ^= h >> 11;
    return h * 32769;
}

void MakeSmartBank(TRef<IOrlimSmartBank>& rOut, IObject* pComparator) noexcept {
    if (!CreateInstanceById(rOut)) return;
    if (IKeyComparator* pKeyComparator = QueryAs<IKeyComparator>(pComparator)) {
        (void)rOut->SetComparator(pKeyComparator);  // SetComparator of a bank always succeeds
    }
}

void RegisterStringComparatorClasses() noexcept {
    BindRegisteredClass(IID_OrlimStringComparator, 0, ConstructClass<COrlimStringComparator>);
    BindRegisteredClass(IID_OrlimUStringComparator, 0, ConstructClass<COrlimUStringComparator>);
    BindRegisteredClass(IID_OrlimStringNoCaseComparator, 0, ConstructClass<COrlimStringNoCaseComparator>);
    BindRegisteredClass(IID_OrlimUStringNoCaseComparator, 0, ConstructClass<COrlimUStringNoCaseComparator>);
}

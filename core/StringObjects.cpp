// StringObjects.cpp: the wide and narrow string objects and their text hash.
#include "core/StringObjects.h"

#include <cstring>
#include "kernel/Allocation.h"

namespace {

// The one-at-a-time steps over values already widened as the caller wants them.
inline uint64_t HashStep(uint64_t h, uint64_t nValue) noexcept {
    h += nValue;
    h *= 1025;
    return h ^ (h >> 6);
}
inline uint64_t HashFinish(uint64_t h) noexcept {
    h *= 9;
    h ^= h >> 11;
    return h * 32769;
}

// 1 when the first text sorts before the second (first differing unit smaller, or a proper
// prefix), 0 when equal, -1 when after. TUnit is the type the units compare as.
template <class TUnit, class TChar>
int32_t OrderTexts(const TChar* pA, int32_t nA, const TChar* pB, int32_t nB) noexcept {
    const int32_t n = nA < nB ? nA : nB;
    for (int32_t i = 0; i < n; ++i) {
        const TUnit a = static_cast<TUnit>(pA[i]);
        const TUnit b = static_cast<TUnit>(pB[i]);
        if (a != b) return a < b ? 1 : -1;
    }
    if (nA == nB) return 0;
    return nA < nB ? 1 : -1;
}

// Sizes the block of an object of nHeader bytes followed by nLength + 1 characters of nCharSize
// bytes; -1 when that does not fit a 32-bit block size.
int32_t StringBlockSize(std::size_t nHeader, int32_t nLength, std::size_t nCharSize) noexcept {
    if (nLength < 0) return -1;
    const uint64_t nBytes = uint64_t(nHeader) + (uint64_t(nLength) + 1) * nCharSize;
    if (nBytes > uint64_t(INT32_MAX)) return -1;
    return static_cast<int32_t>(nBytes);
}

}  // namespace

uint64_t HashWideText(const char16_t* pszText) noexcept {
    if (!pszText) return 0;
    uint64_t h = 0;
    for (const char16_t* p = pszText; *p; ++p) h = HashStep(h, uint64_t(uint16_t(*p)));
    return HashFinish(h);
}

uint64_t HashNarrowText(const char* pszText) noexcept {
    if (!pszText) return 0;
    uint64_t h = 0;
    // Sign-extended to 32 bits, then taken as an unsigned 32-bit number: 0x80 adds 0xFFFFFF80.
    for (const char* p = pszText; *p; ++p) h = HashStep(h, uint64_t(uint32_t(int32_t(int8_t(*p)))));
    return HashFinish(h);
}

// ---- CWideString --------------------------------------------------------------------------------

CWideString::CWideString(int32_t nLength) noexcept {
    // The units live right after the object in the same block (Create sized it).
    char16_t* pChars = reinterpret_cast<char16_t*>(reinterpret_cast<char*>(this) + sizeof(CWideString));
    pChars[nLength] = 0;
    m_pChars = pChars;
    m_nLength = nLength;
}

CWideString* CWideString::Create(int32_t nLength) noexcept {
    static_assert(sizeof(CWideString) % alignof(char16_t) == 0);
    const int32_t nSize = StringBlockSize(sizeof(CWideString), nLength, sizeof(char16_t));
    if (nSize < 0) return nullptr;
    void* pBlock = KernelAlloc(nSize);
    if (!pBlock) return nullptr;
    return new (pBlock) CWideString(nLength);
}

void CWideString::operator delete(void* p) noexcept { KernelFree(p); }

IObject* CWideString::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_WideString:
        case IID_Object:
            return Iface<CWideStringFacet>();
        case IID_Value:
            return Iface<CStringValueFacet>();
        case IID_Cloneable:
            return Iface<ICloneable>();
        default:
            return nullptr;
    }
}

bool CWideString::Equals(IObject* pOther) {
    IWideString* pWide = QueryAs<IWideString>(pOther);
    if (!pWide) return false;
    if (pWide == static_cast<IWideString*>(this)) return true;
    if (pWide->m_nLength != m_nLength) return false;
    return std::memcmp(pWide->m_pChars, m_pChars, size_t(m_nLength) * sizeof(char16_t)) == 0;
}

void CWideString::Clone(IObject** ppOut) {
    if (!ppOut) return;
    IObject* pSelf = Iface<CWideStringFacet>();
    pSelf->AddRef();
    *ppOut = pSelf;
}

int32_t CWideString::Compare(IObject* pOther) {
    IWideString* pWide = QueryAs<IWideString>(pOther);
    if (!pWide) return -1;
    return OrderTexts<uint16_t>(m_pChars, m_nLength, pWide->m_pChars, pWide->m_nLength);
}

uint64_t CWideString::TextHash() noexcept { return HashWideText(m_pChars); }

// ---- CNarrowString ------------------------------------------------------------------------------

CNarrowString::CNarrowString(int32_t nLength) noexcept {
    char* pChars = reinterpret_cast<char*>(this) + sizeof(CNarrowString);
    pChars[nLength] = 0;
    m_pChars = pChars;
    m_nLength = nLength;
}

CNarrowString* CNarrowString::Create(int32_t nLength) noexcept {
    const int32_t nSize = StringBlockSize(sizeof(CNarrowString), nLength, sizeof(char));
    if (nSize < 0) return nullptr;
    void* pBlock = KernelAlloc(nSize);
    if (!pBlock) return nullptr;
    return new (pBlock) CNarrowString(nLength);
}

void CNarrowString::operator delete(void* p) noexcept { KernelFree(p); }

IObject* CNarrowString::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_NarrowString:
        case IID_Object:
            return Iface<CNarrowStringFacet>();
        case IID_Value:
            return Iface<CStringValueFacet>();
        case IID_Cloneable:
            return Iface<ICloneable>();
        default:
            return nullptr;
    }
}

int32_t CNarrowString::Compare(IObject* pOther) {
    INarrowString* pNarrow = QueryAs<INarrowString>(pOther);
    if (!pNarrow) return -1;
    return OrderTexts<int8_t>(m_pChars, m_nLength, pNarrow->m_pChars, pNarrow->m_nLength);
}

void CNarrowString::Clone(IObject** ppOut) {
    if (!ppOut) return;
    IObject* pSelf = Iface<CNarrowStringFacet>();
    pSelf->AddRef();
    *ppOut = pSelf;
}

uint64_t CNarrowString::TextHash() noexcept { return HashNarrowText(m_pChars); }

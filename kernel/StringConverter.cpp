// StringConverter.cpp: COrlimStringConverter: code-page conversions and case mapping into string objects.
#include "kernel/StringConverter.h"

#include <cstring>
#include <string>

#include "kernel/Allocation.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "platform/CodePages.h"

namespace {

// A negative length means up to the first NUL.
int32_t TextLength(const char* p, int32_t nLength) noexcept {
    if (nLength >= 0) return nLength;
    const size_t n = strlen(p);
    return n > size_t(INT32_MAX) ? INT32_MAX : int32_t(n);
}

int32_t TextLength(const char16_t* p, int32_t nLength) noexcept {
    if (nLength >= 0) return nLength;
    const size_t n = std::char_traits<char16_t>::length(p);
    return n > size_t(INT32_MAX) ? INT32_MAX : int32_t(n);
}

// A scratch buffer of nCount elements from the kernel, freed on every path. Null when the size
// does not fit a block or memory runs out.
template <class T>
class TScratch {
public:
    explicit TScratch(int64_t nCount) noexcept {
        const int64_t nBytes = nCount * int64_t(sizeof(T));
        if (nCount > 0 && nBytes <= INT32_MAX) m_p = static_cast<T*>(KernelAlloc(int32_t(nBytes)));
    }
    ~TScratch() { KernelFree(m_p); }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;

    T* Get() const noexcept { return m_p; }

private:
    T* m_p = nullptr;
};

}  // namespace

COrlimStringConverter::COrlimStringConverter() noexcept {
    EnsureInstance(m_pConstructor);
}

IObject* COrlimStringConverter::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimStringConverter:
        case IID_Object:
            return Iface<IOrlimStringConverter>();
        default:
            return ClassInfoFor(nId);
    }
}

void COrlimStringConverter::ToWide(IWideString** ppOut, int32_t nCodePage, INarrowString* pString) {
    if (!ppOut) return;
    if (!pString) {
        *ppOut = nullptr;
        return;
    }
    ToWideChars(ppOut, nCodePage, pString->m_pChars, pString->m_nLength);
}

void COrlimStringConverter::ToWideChars(IWideString** ppOut, int32_t nCodePage, const char* pBytes,
                                        int32_t nLength) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pBytes || !m_pConstructor) return;
    const int32_t n = TextLength(pBytes, nLength);
    if (n == 0) {
        m_pConstructor->EmptyWide(ppOut);
        return;
    }
    // n units always suffice (no byte sequence yields more units than bytes); one more for the NUL.
    TScratch<char16_t> buffer(int64_t(n) + 1);
    if (!buffer.Get()) return;
    int32_t nUnits = CCodePages::ToUtf16(nCodePage, pBytes, n, buffer.Get(), n);
    if (nUnits < 0) nUnits = 0;  // an unknown code page: a new empty string
    buffer.Get()[nUnits] = 0;
    m_pConstructor->CreateWide(ppOut, buffer.Get(), nUnits);
}

void COrlimStringConverter::ToNarrow(INarrowString** ppOut, int32_t nCodePage, IWideString* pString) {
    if (!ppOut) return;
    if (!pString) {
        *ppOut = nullptr;
        return;
    }
    ToNarrowChars(ppOut, nCodePage, pString->m_pChars, pString->m_nLength);
}

void COrlimStringConverter::ToNarrowChars(INarrowString** ppOut, int32_t nCodePage, const char16_t* pText,
                                          int32_t nLength) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pText || !m_pConstructor) return;
    const int32_t n = TextLength(pText, nLength);
    // Sized for the page's longest form of a unit: three bytes in UTF-8, but five in UTF-7
    // ("+AOk-") and four in UTF-32, so a fixed three would cut those texts short. The capacity
    // handed to the encoder leaves the last byte free for the NUL.
    const int64_t nCapacity = int64_t(n) * CCodePages::MaxBytesPerUnit(nCodePage);
    if (n == 0 || nCapacity == 0) {
        // Nothing to convert, or an unknown code page: a new empty string, as a failed
        // conversion gives.
        m_pConstructor->CreateNarrow(ppOut, "", 0);
        return;
    }
    TScratch<char> buffer(nCapacity + 1);
    if (!buffer.Get()) return;
    int32_t nBytes = CCodePages::FromUtf16(nCodePage, pText, n, buffer.Get(), int32_t(nCapacity));
    if (nBytes < 0) nBytes = 0;
    buffer.Get()[nBytes] = 0;
    m_pConstructor->CreateNarrow(ppOut, buffer.Get(), nBytes);
}

int32_t COrlimStringConverter::IsNonLeadByte(int32_t nCodePage, uint8_t nByte) {
    // UTF-8: only continuation bytes continue a character. Other pages: only the lead byte of a
    // double-byte character begins one that continues.
    if (CCodePages::Resolve(nCodePage) == ECodePage_Utf8) return (nByte & 0xC0) == 0x80 ? 1 : 0;
    return CCodePages::IsDbcsLeadByte(nCodePage, nByte) ? 0 : 1;
}

void COrlimStringConverter::ToLower(INarrowString** ppOut, INarrowString* pString) {
    if (!ppOut) return;
    if (!pString) {
        *ppOut = nullptr;
        return;
    }
    ToLowerChars(ppOut, pString->m_pChars, pString->m_nLength);
}

void COrlimStringConverter::ToUpper(INarrowString** ppOut, INarrowString* pString) {
    if (!ppOut) return;
    if (!pString) {
        *ppOut = nullptr;
        return;
    }
    ToUpperChars(ppOut, pString->m_pChars, pString->m_nLength);
}

void COrlimStringConverter::ToLowerW(IWideString** ppOut, IWideString* pString) {
    if (!ppOut) return;
    if (!pString) {
        *ppOut = nullptr;
        return;
    }
    ToLowerWChars(ppOut, pString->m_pChars, pString->m_nLength);
}

void COrlimStringConverter::ToUpperW(IWideString** ppOut, IWideString* pString) {
    if (!ppOut) return;
    if (!pString) {
        *ppOut = nullptr;
        return;
    }
    ToUpperWChars(ppOut, pString->m_pChars, pString->m_nLength);
}

void COrlimStringConverter::ToLowerChars(INarrowString** ppOut, const char* pBytes, int32_t nLength) {
    MapAsciiCase(ppOut, pBytes, nLength, 'A', 'a' - 'A');
}

void COrlimStringConverter::ToUpperChars(INarrowString** ppOut, const char* pBytes, int32_t nLength) {
    MapAsciiCase(ppOut, pBytes, nLength, 'a', 'A' - 'a');
}

void COrlimStringConverter::ToLowerWChars(IWideString** ppOut, const char16_t* pText, int32_t nLength) {
    MapWideCase(ppOut, pText, nLength, false);
}

void COrlimStringConverter::ToUpperWChars(IWideString** ppOut, const char16_t* pText, int32_t nLength) {
    MapWideCase(ppOut, pText, nLength, true);
}

void COrlimStringConverter::MapAsciiCase(INarrowString** ppOut, const char* pBytes, int32_t nLength, char chFrom,
                                         int32_t nDelta) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pBytes || !m_pConstructor) return;
    const int32_t n = TextLength(pBytes, nLength);
    if (n == 0) {
        m_pConstructor->EmptyNarrow(ppOut);
        return;
    }
    TScratch<char> buffer(n);
    if (!buffer.Get()) return;
    char* p = buffer.Get();
    // Only ASCII letters move: the bytes of other letters mean different things in every page.
    for (int32_t i = 0; i < n; ++i) {
        const char ch = pBytes[i];
        p[i] = (ch >= chFrom && ch <= chFrom + 25) ? char(ch + nDelta) : ch;
    }
    m_pConstructor->CreateNarrow(ppOut, p, n);
}

void COrlimStringConverter::MapWideCase(IWideString** ppOut, const char16_t* pText, int32_t nLength, bool bUpper) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pText || !m_pConstructor) return;
    const int32_t n = TextLength(pText, nLength);
    if (n == 0) {
        m_pConstructor->EmptyWide(ppOut);
        return;
    }
    TScratch<char16_t> buffer(n);
    if (!buffer.Get()) return;
    memcpy(buffer.Get(), pText, size_t(n) * sizeof(char16_t));
    const int32_t nMapped =
        bUpper ? CCodePages::ToUpperUtf16(buffer.Get(), n) : CCodePages::ToLowerUtf16(buffer.Get(), n);
    m_pConstructor->CreateWide(ppOut, buffer.Get(), nMapped);
}

void RegisterStringConverterClasses() noexcept {
    BindRegisteredClass(IID_OrlimStringConverter, 0, ConstructClass<COrlimStringConverter>);
}

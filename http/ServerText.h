// ServerText.h: small text and object helpers shared by the HTTP server's files.
#pragma once
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "http/IHttpHeader.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace httpserver {

// The units of p; the empty text for null.
inline std::u16string ToText(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}
inline std::string ToBytes(INarrowString* p) {
    return p ? std::string(p->m_pChars, size_t(p->m_nLength)) : std::string();
}

// A new wide string holding text (null only when memory runs out).
inline TRef<IWideString> MakeText(const std::u16string& text) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    return p;
}
inline TRef<IWideString> MakeText(const char16_t* psz) {
    TRef<IWideString> p;
    MakeWideString(p, psz);
    return p;
}

// ASCII bytes widened unit by unit (for texts the server writes itself).
inline std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Wide text narrowed unit by unit: header values hold one unit per received byte (0x80-0xFF sign
// extended), so the low byte of each unit is the byte that arrived.
inline std::string Narrow(const std::u16string& s) {
    std::string r;
    r.reserve(s.size());
    for (char16_t ch : s) r.push_back(char(ch & 0xFF));
    return r;
}

// Text in code page nCodePage (65001 UTF-8) from bytes, and back.
inline TRef<IWideString> DecodeBytes(const uint8_t* pData, int32_t nSize, int32_t nCodePage) {
    TRef<IWideString> p;
    if (nSize <= 0) {
        MakeEmptyWideString(p);
        return p;
    }
    NarrowToWideString(p, reinterpret_cast<const char*>(pData), nCodePage, nSize);
    return p;
}
inline std::string EncodeText(IWideString* pText, int32_t nCodePage) {
    if (!pText || pText->m_nLength == 0) return std::string();
    TRef<INarrowString> p;
    WideToNarrowString(p, pText->m_pChars, nCodePage, pText->m_nLength);
    return ToBytes(p.Get());
}

// A new data buffer holding the bytes (null when it cannot be made).
inline TRef<IOrlimDataBuffer> MakeBuffer(const void* pData, int32_t nSize) {
    TRef<IOrlimDataBuffer> p;
    if (!CreateInstanceById(p)) return p;
    if (nSize > 0 && p->Assign(SConstByteSpan{static_cast<const uint8_t*>(pData), nSize}) < 0) p.Reset();
    return p;
}
inline TRef<IOrlimDataBuffer> MakeBuffer(const std::string& bytes) {
    return MakeBuffer(bytes.data(), int32_t(bytes.size()));
}

// The value of header pName in pHeader as text ("" when absent), and whether it is present.
inline bool HeaderValue(IHttpHeader* pHeader, const char16_t* pszName, std::u16string* pValue) {
    if (pValue) pValue->clear();
    if (!pHeader) return false;
    TRef<IWideString> pName = MakeText(pszName);
    TRef<IWideString> p;
    pHeader->Get(p.Receive(), pName.Get());
    if (!p) return false;
    if (pValue) *pValue = ToText(p.Get());
    return true;
}
inline void HeaderSet(IHttpHeader* pHeader, const char16_t* pszName, const std::u16string& value) {
    if (!pHeader) return;
    (void)pHeader->Set(MakeText(pszName).Get(), MakeText(value).Get(), 0);
}
inline void HeaderRemove(IHttpHeader* pHeader, const char16_t* pszName) {
    if (pHeader) (void)pHeader->Remove(MakeText(pszName).Get());
}
inline void HeaderAdd(IHttpHeader* pHeader, const char16_t* pszName, const std::u16string& value) {
    if (pHeader) (void)pHeader->Add(MakeText(pszName).Get(), MakeText(value).Get(), 0);
}

// Decimal digits only: Content-Length and the numbers of a Range are never octal or hex. -1 for
// an empty text, a non-digit or a value above 2^62.
inline int64_t ParseDecimal(const std::u16string& text) {
    if (text.empty()) return -1;
    int64_t n = 0;
    for (char16_t ch : text) {
        if (ch < u'0' || ch > u'9') return -1;
        if (n > (int64_t(1) << 58)) return -1;
        n = n * 10 + (ch - u'0');
    }
    return n;
}

}  // namespace httpserver

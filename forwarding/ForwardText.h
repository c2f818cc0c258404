// ForwardText.h: small text helpers shared by the forwarder, its forwards and its connections.
#pragma once
#include <string>

#include "core/IWideString.h"
#include "kernel/StringRef.h"

class IXMLLog;
class IOrlimXMLTag;

namespace forwarding {

// The units of p; the empty text for null.
inline std::u16string ToText(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}
// A new wide string holding text (null only when memory runs out).
inline TRef<IWideString> MakeText(const std::u16string& text) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    return p;
}
// ASCII or decimal text widened unit by unit.
inline std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::u16string Decimal(int64_t n) { return Widen(std::to_string(n)); }
// Program text in the system code page (UTF-8), for the bytes of control headers.
std::string ToSystemCodePage(const std::u16string& text);
// Header bytes made into text one unit per byte, as the header reader does.
std::u16string BytesToUnits(const std::string& bytes);
// The decimal value of text, or -1 when it is not a plain non-negative number below 2^31.
int32_t ParsePort(const std::u16string& text);
// A forward's port text as a number: ParsePort, with "rdp" for 3389.
inline int32_t TargetPort(const std::u16string& port) { return ParsePort(port == u"rdp" ? u"3389" : port); }

// Gives pLog the message with nLevel (-1: no level attribute); nothing for a null log.
void LogForward(IXMLLog* pLog, const std::u16string& text, int32_t nLevel);

// The attribute szName of pTag as text; bPresent (may be null) says whether it was there.
std::u16string GetAttributeText(IOrlimXMLTag* pTag, const char16_t* szName, bool* pbPresent = nullptr);
// A boolean attribute: true only for the exact text "true".
bool IsTrue(IOrlimXMLTag* pTag, const char16_t* szName);
// A text attribute; fallback when it is absent or empty.
std::u16string TextOr(IOrlimXMLTag* pTag, const char16_t* szName, const std::u16string& fallback);
// An integer attribute whose text is parsed; nDefault when it is absent or not a number.
int32_t IntOr(IOrlimXMLTag* pTag, const char16_t* szName, int32_t nDefault);
// Attribute helpers for the status elements.
void SetText(IOrlimXMLTag* pTag, const char16_t* szName, const std::u16string& value);
void SetInt(IOrlimXMLTag* pTag, const char16_t* szName, int32_t nValue);
void SetInt64(IOrlimXMLTag* pTag, const char16_t* szName, int64_t nValue);

}  // namespace forwarding

// CommandText.h: the commands' conversions between string objects, UTF-16 text and UTF-8 bytes.
#pragma once
#include <string>
#include <string_view>

#include "core/IWideString.h"
#include "kernel/StringRef.h"

namespace agenttext {

// The text of a string object; empty for null.
inline std::u16string Text(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}
// A new string object of the text; null when memory runs out.
inline CWideStringRef Wide(std::u16string_view s) {
    CWideStringRef r;
    r.Assign(s.data(), int32_t(s.size()));
    return r;
}
// The UTF-8 bytes of the text.
inline std::string Utf8(std::u16string_view s) {
    TRef<INarrowString> p;
    WideToNarrowString(p, s.data(), 65001, int32_t(s.size()));
    return p ? std::string(p->m_pChars, size_t(p->m_nLength)) : std::string();
}
inline std::string Utf8(IWideString* p) { return p ? Utf8(std::u16string_view(p->m_pChars, size_t(p->m_nLength))) : ""; }
// The text of UTF-8 bytes.
inline std::u16string FromUtf8(std::string_view s) {
    TRef<IWideString> p;
    NarrowToWideString(p, s.data(), 65001, int32_t(s.size()));
    return Text(p.Get());
}

}  // namespace agenttext

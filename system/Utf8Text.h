// Utf8Text.h: the program's wide strings as UTF-8 and back, for the system library's log lines, file
// names and command lines.
#pragma once
#include <string>

#include "core/IWideString.h"
#include "kernel/StringRef.h"

// The UTF-8 text of the string; empty for null.
inline std::string Utf8OfWide(IWideString* p) {
    if (!p) return {};
    TRef<INarrowString> pNarrow;
    WideToNarrowString(pNarrow, p->m_pChars, 65001, p->m_nLength);
    return pNarrow ? std::string(pNarrow->m_pChars, size_t(pNarrow->m_nLength)) : std::string();
}

// A new wide string of the UTF-8 text; null when memory runs out.
inline TRef<IWideString> WideOfUtf8(const std::string& s) {
    TRef<IWideString> p;
    NarrowToWideString(p, s.data(), 65001, int32_t(s.size()));
    return p;
}
